/*
 * Converts a colour scheme between named fields, an array of sixteen and the stored bytes, and
 * picks the colour pair for a style. Encoding goes through ToArray and decoding through FromArray,
 * so both must list the fields in the same order. Changing that order in one alone would swap
 * colours on a load, and changing it in both would misread values saved earlier.
 */
#include "editor/core/colors.h"

namespace kv::edit {

std::array<COLORREF, 16> ColorScheme::ToArray() const {
  return {back,       fore,       keywordBack,   keywordFore,   operatorBack, operatorFore,
          scopeBack,  scopeFore,  commentBack,   commentFore,   stringBack,   stringFore,
          numberBack, numberFore, attributeBack, attributeFore};
}

ColorScheme ColorScheme::FromArray(const std::array<COLORREF, 16>& a) {
  ColorScheme c;
  COLORREF* f[16] = {&c.back,       &c.fore,       &c.keywordBack,   &c.keywordFore,   &c.operatorBack, &c.operatorFore,
                     &c.scopeBack,  &c.scopeFore,  &c.commentBack,   &c.commentFore,   &c.stringBack,   &c.stringFore,
                     &c.numberBack, &c.numberFore, &c.attributeBack, &c.attributeFore};
  for (size_t i = 0; i < 16; ++i) *f[i] = a[i];
  return c;
}

COLORREF ColorScheme::Back(Style s) const {
  switch (s) {
    case kScope: return scopeBack;
    case kKeyword: return keywordBack;
    case kOperator: return operatorBack;
    case kComment: return commentBack;
    case kString: return stringBack;
    case kNumber: return numberBack;
    case kAttribute: return attributeBack;
    // A style without a case here is drawn as plain text.
    default: return back;
  }
}

COLORREF ColorScheme::Fore(Style s) const {
  switch (s) {
    case kScope: return scopeFore;
    case kKeyword: return keywordFore;
    case kOperator: return operatorFore;
    case kComment: return commentFore;
    case kString: return stringFore;
    case kNumber: return numberFore;
    case kAttribute: return attributeFore;
    default: return fore;
  }
}

std::vector<uint8_t> EncodeColors(const ColorScheme& c) {
  std::vector<uint8_t> out;
  out.reserve(kColorsValueSize);
  // Lowest byte first: keywordFore 0xFF0000 is written as 00 00 FF 00.
  for (COLORREF v : c.ToArray())
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  return out;
}

std::optional<ColorScheme> DecodeColors(const std::vector<uint8_t>& bytes) {
  // The exact size keeps the index i * 4 + b, at most 63, inside the vector.
  if (bytes.size() != kColorsValueSize) return std::nullopt;
  std::array<COLORREF, 16> a{};
  for (size_t i = 0; i < 16; ++i)
    for (size_t b = 0; b < 4; ++b) a[i] |= static_cast<COLORREF>(bytes[i * 4 + b]) << (8 * b);
  return ColorScheme::FromArray(a);
}

}  // namespace kv::edit
