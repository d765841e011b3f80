/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and gives Bstr its UTF-8 entry
 * and exit through the same two functions. Malformed input becomes U+FFFD and the loop goes on, so
 * callers get no error and a damaged string does not survive a round trip.
 */
#include "platform/com/bstr.h"

namespace kv {

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  // The bound is tested before the byte is read, so a sequence cut off at the end fails here.
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      // Overlong forms and encoded surrogates are well shaped, so all three bytes become one
      // U+FFFD.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
      i += 4;
    } else {
      cp = 0xFFFD;
      // Skipping one byte lets decoding resume at the next: E2 82 41 gives U+FFFD, U+FFFD, "A".
      i += 1;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Only unpaired surrogates get here.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace kv

// Empty input gives an empty Bstr, not a null one.
Bstr Bstr::FromUtf8(std::string_view utf8) { return Bstr(kv::Utf8ToUtf16(utf8)); }
// A null Bstr gives "", losing the null flag.
std::string Bstr::ToUtf8() const { return kv::Utf16ToUtf8(s_); }
