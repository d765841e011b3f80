/*
 * Splits a message at its first blank line into header block and body, and passes field lookups to
 * the MIME reader with the header block alone, so text in the body is never taken for a field.
 */
#include "checker/core/mail_text.h"

#include "checker/core/mime_reader.h"

namespace kv::checker {

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpaceChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

// The view points into text_ and is valid only until the text is changed or destroyed.
std::string_view CMailText::HeaderBlock() const {
  size_t p = text_.find("\r\n\r\n");
  return p == std::string::npos ? std::string_view(text_) : std::string_view(text_).substr(0, p);
}

std::string_view CMailText::Body() const {
  size_t p = text_.find("\r\n\r\n");
  // Skips the four separator characters: in "A: b\r\n\r\nHi" p is 4 and the body starts at 8.
  return p == std::string::npos ? std::string_view() : std::string_view(text_).substr(p + 4);
}

std::string CMailText::GetHeaderField(std::string_view name, int index) const {
  return mime::HeaderField(HeaderBlock(), name, index);
}

}  // namespace kv::checker
