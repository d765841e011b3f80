/*
 * Sorts UTF-16 code units into the classes the tokenizer splits text by. ASCII is answered from a
 * table built at compile time and everything else from ICU character properties. The whole-word
 * test uses the same classes, so both agree on what a letter or digit is.
 */
#include "editor/core/chars.h"

#include <unicode/uchar.h>

namespace kv::edit {

namespace {
struct AsciiTable {
  CharClass cls[128];
  constexpr AsciiTable() : cls{} {
    for (int c = 0; c < 128; ++c) {
      // Tested before the control range, because 9 to 13 are also below 32 and would otherwise
      // become Other.
      if (c == ' ' || (c >= 9 && c <= 13))
        cls[c] = CharClass::Space;
      else if (c < 32 || c == 127)
        cls[c] = CharClass::Other;
      else if (c >= '0' && c <= '9')
        cls[c] = CharClass::Digit;
      else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        cls[c] = CharClass::Letter;
      else
        cls[c] = CharClass::Punct;
    }
  }
};
constexpr AsciiTable kAscii;
}  // namespace

CharClass ClassOf(char16_t c) {
  if (c < 128) return kAscii.cls[c];
  UChar32 u = c;
  if (u_isUWhiteSpace(u) || u_isblank(u)) return CharClass::Space;
  if (u_isdigit(u)) return CharClass::Digit;
  if (u_isalpha(u)) return CharClass::Letter;
  // Surrogate halves belong to the characters they build: letters are by
  // far the most common there, and they must not break a word.
  if (U16_IS_SURROGATE(c)) return CharClass::Letter;
  int8_t t = u_charType(u);
  switch (t) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return CharClass::Punct;
    // Combining marks end up here: they neither separate tokens nor join the word being collected.
    default:
      return CharClass::Other;
  }
}

bool IsWordChar(char16_t c) {
  CharClass k = ClassOf(c);
  // ClassOf gives Punct for an underscore, so colouring splits foo_bar into two words while a
  // whole-word search takes it as one.
  return k == CharClass::Letter || k == CharClass::Digit || c == u'_';
}

}  // namespace kv::edit
