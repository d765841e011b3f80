// Fuzz target: the hive file reader must survive any bytes, whatever it reads
// (values, and the lines it keeps as they stood) must be written back in a
// form that reads the same, and nothing it kept may be lost on the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/settings/regfile.h"

namespace {

using namespace kv::settings::detail;

// Text types compare by their text (a text first read from a quoted string
// has no bytes; written as a hex list, it reads back with them).
bool SameValue(const kv::settings::Value& a, const kv::settings::Value& b) {
  using namespace kv::settings;
  if (a.name != b.name || a.type != b.type) return false;
  if (a.type == REG_SZ || a.type == REG_EXPAND_SZ || a.type == REG_MULTI_SZ) return a.text == b.text;
  if (a.type == REG_DWORD) return a.dword == b.dword;
  return a.bytes == b.bytes;
}

// The same keys, values (by name, type and data) and kept lines in the same order.
bool SameStore(const Store& a, const Store& b) {
  if (a.sections.size() != b.sections.size()) return false;
  for (size_t i = 0; i < a.sections.size(); ++i) {
    const Section& x = a.sections[i];
    const Section& y = b.sections[i];
    if (x.path != y.path || x.kept != y.kept || x.values.size() != y.values.size()) return false;
    for (size_t j = 0; j < x.values.size(); ++j) {
      if (!SameValue(x.values[j], y.values[j])) return false;
      if (y.FindValue(x.values[j].name) != &y.values[j]) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Store first = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string text = Format(first);
  Store second = Parse(text);
  if (!SameStore(first, second)) std::abort();
  if (Format(second) != text) std::abort();
  return 0;
}
