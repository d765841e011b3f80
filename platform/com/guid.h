// GUID laid out as COM lays it out: a 32-bit, two 16-bit fields and eight
// bytes. Text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case on
// output, either case accepted on input.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <functional>

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  constexpr bool operator==(const GUID& o) const {
    if (Data1 != o.Data1 || Data2 != o.Data2 || Data3 != o.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (Data4[i] != o.Data4[i]) return false;
    return true;
  }
  bool IsNull() const { return *this == GUID{}; }

  // "{...}" in upper case, as the registry and the project files carry it.
  std::string ToString() const;
  std::u16string ToU16String() const;
  // Accepts the braced form, and the bare 36-character form.
  static std::optional<GUID> Parse(std::string_view text);
  static std::optional<GUID> Parse(std::u16string_view text);
  // A new random (version 4) GUID.
  static GUID Create();
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace kv::detail {
constexpr int HexVal(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
constexpr uint64_t HexField(std::string_view s, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = HexVal(s[pos + i]);
    if (d < 0) throw "bad hex digit in GUID literal";
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}
}  // namespace kv::detail

// Compile-time GUID from "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
consteval GUID MakeGuid(std::string_view s) {
  if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-')
    throw "malformed GUID literal";
  using kv::detail::HexField;
  GUID g{};
  g.Data1 = static_cast<uint32_t>(HexField(s, 1, 8));
  g.Data2 = static_cast<uint16_t>(HexField(s, 10, 4));
  g.Data3 = static_cast<uint16_t>(HexField(s, 15, 4));
  g.Data4[0] = static_cast<uint8_t>(HexField(s, 20, 2));
  g.Data4[1] = static_cast<uint8_t>(HexField(s, 22, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(HexField(s, 25 + 2 * i, 2));
  return g;
}

constexpr GUID GUID_NULL{};

template <>
struct std::hash<GUID> {
  size_t operator()(const GUID& g) const noexcept {
    uint64_t h = g.Data1 ^ (uint64_t(g.Data2) << 32) ^ (uint64_t(g.Data3) << 48);
    for (int i = 0; i < 8; ++i) h = h * 1099511628211ull ^ g.Data4[i];
    return static_cast<size_t>(h);
  }
};
