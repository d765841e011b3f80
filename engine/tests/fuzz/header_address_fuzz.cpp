// Fuzz target: display names and addresses as the message writer puts them
// in To. The input is split at its first zero byte into a name and an
// address. Whatever they hold, a name written as it stands must be encoded
// words alone (no special, no line break that is not a fold), and an address
// as the writer and the envelope give it must hold outside its quoted parts
// nothing that separates or brackets addresses, and one '@' at most.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/src/mime/mime.h"

namespace {

void CheckName(std::string_view name) {
  if (!kv::engine::IsEncodedWordRun(name)) return;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (std::string_view(",;:<>\"@()[]\\").find(c) != std::string_view::npos) std::abort();
    if (c == '\r' && !(i + 2 < name.size() && name[i + 1] == '\n' && (name[i + 2] == ' ' || name[i + 2] == '\t')))
      std::abort();
    if (c == '\n' && (i == 0 || name[i - 1] != '\r')) std::abort();
  }
}

void CheckAddress(std::string_view address) {
  const std::string wire = kv::engine::WireAddress(address);
  bool quoted = false;
  int ats = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    const char c = wire[i];
    if (quoted) {
      if (c == '\\') {
        if (++i == wire.size()) std::abort();
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '@') {
      ++ats;
    } else if (std::string_view(",;:<>() \t\r\n\\[]").find(c) != std::string_view::npos) {
      // Only an address literal after the '@' ("[IPv6:...]") holds any of
      // these: its brackets and colons.
      const size_t open = wire.rfind("@[");
      const bool inLiteral = open != std::string::npos && i > open && wire.back() == ']';
      if (!(inLiteral && (c == ':' || c == '[' || c == ']'))) std::abort();
    }
  }
  if (quoted || ats > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  CheckName(input.substr(0, zero));
  CheckAddress(zero == std::string_view::npos ? input : input.substr(zero + 1));
  return 0;
}
