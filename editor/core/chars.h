// Character classes of the editor's tokenizer: space (including blanks and
// line breaks), punctuation (every ASCII symbol counts, as do Unicode
// punctuation and symbols), digit, letter, and other (control characters
// that are not spaces).
#pragma once
#include <cstdint>

namespace kv::edit {

enum class CharClass : uint8_t { Space, Punct, Digit, Letter, Other };

CharClass ClassOf(char16_t c);
inline bool IsSeparator(CharClass c) { return c == CharClass::Space || c == CharClass::Punct; }
// A character that belongs to a word for whole-word searches.
bool IsWordChar(char16_t c);

}  // namespace kv::edit
