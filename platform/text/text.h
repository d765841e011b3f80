// Text conversions between UTF-16, UTF-8 and any charset, through iconv.
// The "ANSI code page" of the original platform is the locale's character
// set: nl_langinfo(CODESET) of the program's locale, or, while the program
// runs in the "C" locale, the one LC_ALL/LC_CTYPE/LANG name (the program's
// locale is never changed). Normally UTF-8.
// Windows code-page numbers map to iconv names through a fixed table.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::text {

std::u16string Utf8ToUtf16(std::string_view s);   // invalid input -> U+FFFD
std::string Utf16ToUtf8(std::u16string_view s);   // lone surrogates -> U+FFFD

// The locale's charset name as iconv knows it ("UTF-8" when unset or "C").
std::string AnsiCharset();
// Code-page number that stands for the ANSI code page (65001 for UTF-8).
int AnsiCodePage();
// Makes AnsiCharset() return `charset` in every thread; an empty name goes
// back to the locale. For tests.
void SetAnsiCharsetForTesting(const std::string& charset);

// Converts wide text to bytes of `charset` (an iconv or web charset name such
// as "utf-8", "iso-8859-1", "windows-1252", "shift_jis"). Characters that the
// charset cannot hold become `replacement` (default '?'), as the original
// WideCharToMultiByte did. Returns false only for an unknown charset.
bool FromUtf16(std::u16string_view s, const std::string& charset, std::string* out, char replacement = '?');
// Converts bytes of `charset` to wide text; invalid sequences -> U+FFFD.
// Returns false only for an unknown charset.
bool ToUtf16(std::string_view bytes, const std::string& charset, std::u16string* out);
// Shorthands over the ANSI code page.
std::string ToAnsi(std::u16string_view s);
std::u16string FromAnsi(std::string_view bytes);

// Windows-1252 as the system's own conversion reads it: every byte is one
// character, and the five bytes the code page leaves unassigned (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) stand for the C1 control characters of the same value,
// so any bytes convert to text and back unchanged (iconv refuses those five).
std::u16string Windows1252ToUtf16(std::string_view bytes);
// Characters outside the code page become `replacement` (a surrogate pair
// one replacement).
std::string Utf16ToWindows1252(std::u16string_view s, char replacement = '?');

// Windows code-page number <-> charset name ("windows-1252" <-> 1252,
// "utf-8" <-> 65001, "iso-8859-1" <-> 28591, "shift_jis" <-> 932, ...).
std::optional<std::string> CharsetForCodePage(int codePage);
std::optional<int> CodePageForCharset(std::string_view charset);
// True when iconv can convert to and from this charset.
bool IsCharsetSupported(const std::string& charset);

// Case-insensitive ASCII comparisons, used for keys, headers and commands.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b);
inline bool StartsWithNoCaseAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCaseAscii(s.substr(0, prefix.size()), prefix);
}
std::string ToLowerAscii(std::string_view s);
// Only A-Z change: the one case folding of e-mail addresses in every list
// and check of a send (other letters are compared as they are spelt).
std::u16string ToLowerAscii(std::u16string_view s);
std::string ToUpperAscii(std::string_view s);

}  // namespace kv::text
