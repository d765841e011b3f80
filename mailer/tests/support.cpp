/*
 * Makes a uniquely named folder for a test under KV_TEST_TMP, or /tmp when unset.
 */
#include "mailer/tests/support.h"

#include <stdlib.h>

#include <filesystem>

namespace kv::mailer::test {

std::string ScratchDir(const std::string& name) {
  const char* base = getenv("KV_TEST_TMP");
  std::string root = std::string(base ? base : "/tmp");
  std::filesystem::create_directories(root);
  std::string templ = root + "/mailer-" + name + ".XXXXXX";
  // mkdtemp overwrites the X's in templ's own buffer, so templ becomes the real path.
  if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed under " << root;
  return templ;
}

}  // namespace kv::mailer::test
