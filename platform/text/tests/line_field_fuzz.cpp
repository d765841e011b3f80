// Fuzz target: a shared line file's field reader must survive any line and
// never read past it; and any text written as a field must stay on one
// line and read back as itself, the rest of the line untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text/line_field.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string value;
  const size_t end = kv::text::ReadLineField(input, &value);
  if (end != std::string_view::npos && (end > input.size() || (end < input.size() && input[end] != ','))) std::abort();

  const std::string line = kv::text::LineField(input) + ",7";
  if (line.find_first_of("\r\n") != std::string::npos) std::abort();
  const size_t back = kv::text::ReadLineField(line, &value);
  if (back != line.size() - 2 || value != input) std::abort();
  return 0;
}
