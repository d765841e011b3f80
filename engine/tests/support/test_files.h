// Scratch files for the engine's tests: a path in the test's temporary
// folder ($KV_TEST_TMP, else /tmp) named for the test file and the process,
// and whole-file reads and writes.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kv::engine::test {

// `tag` keeps the files of one test program apart from another's.
inline std::string TempPath(const std::string& tag, const std::string& name) {
  const char* dir = std::getenv("KV_TEST_TMP");
  std::string base = dir && *dir ? dir : "/tmp";
  ::mkdir(base.c_str(), 0700);
  return base + "/" + tag + "_" + std::to_string(::getpid()) + "_" + name;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// `text` as the bytes of UTF-16 in one byte order (without a mark), as an
// editor saves "Unicode" text.
inline std::string Utf16Bytes(std::u16string_view text, bool little) {
  std::string out;
  for (char16_t u : text) {
    const char lo = static_cast<char>(u & 0xff), hi = static_cast<char>(u >> 8);
    out += little ? lo : hi;
    out += little ? hi : lo;
  }
  return out;
}

// What a shell command writes on its standard output; `status` gets its
// pclose status (-1 when it could not be started).
inline std::string CommandOutput(const std::string& command, int* status) {
  std::string all;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return all;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  *status = ::pclose(p);
  return all;
}

}  // namespace kv::engine::test
