/*
 * Loads test fixtures byte for byte; a file that cannot be opened gives an empty string.
 */
#include "checker/tests/support/mailbox.h"

#include <fstream>
#include <sstream>

namespace kv::checker::test {

std::string ReadFixture(const std::string& name) {
  std::ifstream f(std::string(KV_TEST_DATA_DIR) + "/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kv::checker::test
