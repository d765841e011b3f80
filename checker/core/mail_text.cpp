#include "checker/core/mail_text.h"

namespace kv::checker {

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

static std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpaceChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view CMailText::HeaderBlock() const {
  size_t p = text_.find("\r\n\r\n");
  return p == std::string::npos ? std::string_view(text_) : std::string_view(text_).substr(0, p);
}

std::string_view CMailText::Body() const {
  size_t p = text_.find("\r\n\r\n");
  return p == std::string::npos ? std::string_view() : std::string_view(text_).substr(p + 4);
}

std::string CMailText::GetHeaderField(std::string_view name, int index) const {
  if (index < 0) return {};
  std::string block = "\r\n" + std::string(HeaderBlock());
  std::string upper = ToUpper(block);
  std::string key = "\r\n" + ToUpper(name) + ":";
  size_t pos = 0;
  size_t hit = std::string::npos;
  for (int i = 0; i <= index; ++i) {
    hit = upper.find(key, pos);
    if (hit == std::string::npos) return {};
    pos = hit + key.size();
  }
  // RFC 5322 section 2.2.3: a CRLF followed by white space folds the value.
  size_t start = hit + key.size();
  size_t end = start;
  for (;;) {
    size_t crlf = block.find("\r\n", end);
    if (crlf == std::string::npos) {
      end = block.size();
      break;
    }
    if (crlf + 2 < block.size() && (block[crlf + 2] == ' ' || block[crlf + 2] == '\t')) {
      end = crlf + 2;
      continue;
    }
    end = crlf;
    break;
  }
  std::string value;
  value.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    if (block[i] == '\r' && i + 1 < end && block[i + 1] == '\n') {
      ++i;
      continue;
    }
    value.push_back(block[i] == '\t' ? ' ' : block[i]);
  }
  return std::string(Trim(value));
}

}  // namespace kv::checker
