#include "checker/tests/support/mailbox.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::checker::test {

int MaildirFiles(const std::string& peerDir, const std::string& user) {
  namespace fs = std::filesystem;
  int n = 0;
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(peerDir + "/home/" + user + "/Maildir" + sub, ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++n;
  }
  return n;
}

std::string ReadFixture(const std::string& name) {
  std::ifstream f(std::string(KV_TEST_DATA_DIR) + "/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return out;
}

}  // namespace kv::checker::test
