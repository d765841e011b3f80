// The editor's sixteen colours and their stored form: the binary value
// "Colors" of 64 bytes, sixteen little-endian COLORREFs (0x00BBGGRR).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "editor/core/colorize.h"

namespace kv::edit {

using COLORREF = uint32_t;

struct ColorScheme {
  // In the order of the stored value.
  COLORREF back = 0xFFFFFF, fore = 0;
  COLORREF keywordBack = 0xC0C0C0, keywordFore = 0xFF0000;
  COLORREF operatorBack = 0xC0C0C0, operatorFore = 0xC00000;
  COLORREF scopeBack = 0xC0C0C0, scopeFore = 0;
  COLORREF commentBack = 0xC0C0C0, commentFore = 0x008000;
  COLORREF stringBack = 0xC0C0C0, stringFore = 0x800080;
  COLORREF numberBack = 0xC0C0C0, numberFore = 0x000080;
  COLORREF attributeBack = 0xC0C0C0, attributeFore = 0x008000;

  std::array<COLORREF, 16> ToArray() const;
  static ColorScheme FromArray(const std::array<COLORREF, 16>& a);
  // Back and fore colour of a style.
  COLORREF Back(Style s) const;
  COLORREF Fore(Style s) const;
  bool operator==(const ColorScheme&) const = default;
};

constexpr size_t kColorsValueSize = 64;
std::vector<uint8_t> EncodeColors(const ColorScheme& c);
// Nothing unless the value is exactly 64 bytes.
std::optional<ColorScheme> DecodeColors(const std::vector<uint8_t>& bytes);

}  // namespace kv::edit
