// Fuzz target: the hive file reader must survive any bytes, and whatever it
// reads must be written back in a form that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/settings/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::settings::detail;
  Store first = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string text = Format(first);
  Store second = Parse(text);
  if (Format(second) != text) std::abort();
  return 0;
}
