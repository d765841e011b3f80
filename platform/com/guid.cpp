/*
 * Converts GUIDs to and from text and makes random ones. The UTF-16 versions go through the narrow
 * ones, so the text format is defined in one place, and malformed input gives nullopt.
 */
#include "platform/com/guid.h"

#include <uuid/uuid.h>

#include <cstdio>

#include "platform/com/bstr.h"

std::string GUID::ToString() const {
  // The text takes 38 characters and the terminator one more.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2, Data3,
                Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
  return buf;
}

std::u16string GUID::ToU16String() const { return kv::Utf8ToUtf16(ToString()); }

std::optional<GUID> GUID::Parse(std::string_view s) {
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    // Without the braces both accepted forms share the offsets used below.
    s = s.substr(1, 36);
  }
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  // Reads n hex digits at pos; a misplaced dash fails here because HexVal gives -1 for it.
  auto field = [&](size_t pos, size_t n, uint64_t* v) {
    *v = 0;
    for (size_t i = 0; i < n; ++i) {
      int d = kv::detail::HexVal(s[pos + i]);
      if (d < 0) return false;
      *v = *v * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  GUID g;
  uint64_t v;
  if (!field(0, 8, &v)) return std::nullopt;
  g.Data1 = static_cast<uint32_t>(v);
  if (!field(9, 4, &v)) return std::nullopt;
  g.Data2 = static_cast<uint16_t>(v);
  if (!field(14, 4, &v)) return std::nullopt;
  g.Data3 = static_cast<uint16_t>(v);
  if (!field(19, 2, &v)) return std::nullopt;
  g.Data4[0] = static_cast<uint8_t>(v);
  if (!field(21, 2, &v)) return std::nullopt;
  g.Data4[1] = static_cast<uint8_t>(v);
  // Reads the pairs at offsets 24 to 34 into Data4[2] to Data4[7].
  for (int i = 0; i < 6; ++i) {
    if (!field(24 + 2 * static_cast<size_t>(i), 2, &v)) return std::nullopt;
    g.Data4[2 + i] = static_cast<uint8_t>(v);
  }
  return g;
}

std::optional<GUID> GUID::Parse(std::u16string_view s) {
  std::string narrow;
  narrow.reserve(s.size());
  for (char16_t c : s) {
    // Must precede the cast, which would cut U+0130 down to 0x30, a valid '0'.
    if (c > 0x7f) return std::nullopt;
    narrow.push_back(static_cast<char>(c));
  }
  return Parse(std::string_view(narrow));
}

GUID GUID::Create() {
  uuid_t u;
  uuid_generate_random(u);
  GUID g;
  // uuid_t is in network (big-endian) order; GUID's first three fields are
  // integers.
  g.Data1 = (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
  // Bytes 0x12, 0x34 give 0x1234 whatever the machine's byte order.
  g.Data2 = static_cast<uint16_t>((u[4] << 8) | u[5]);
  g.Data3 = static_cast<uint16_t>((u[6] << 8) | u[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = u[8 + i];
  return g;
}
