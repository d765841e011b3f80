// The text of one fetched message (CRLF line ends) and its header lookups.
#pragma once
#include <string>
#include <string_view>

namespace kv::checker {

class CMailText {
 public:
  CMailText() = default;
  explicit CMailText(std::string text) : text_(std::move(text)) {}
  void SetText(std::string text) { text_ = std::move(text); }
  const std::string& Text() const { return text_; }
  void Clear() { text_.clear(); }

  // The text up to the first blank line; the whole text when there is none.
  std::string_view HeaderBlock() const;
  // The text after the first blank line; empty when there is none.
  std::string_view Body() const;
  // The value of the index-th (from 0) header field of that name (names
  // compare without case), unfolded, tabs as spaces, trimmed; empty when none.
  std::string GetHeaderField(std::string_view name, int index) const;

 private:
  std::string text_;
};

// Helpers shared by the checks (ASCII case rules, C-locale white space).
std::string ToLower(std::string_view s);
std::string_view Trim(std::string_view s);
bool IsSpaceChar(char c);

}  // namespace kv::checker
