// BSTR substitute: UTF-16 text with a null flag where a null string and an
// empty one must be told apart. Value semantics: there is nothing to free.
#pragma once
#include <string>
#include <string_view>
#include <utility>

class Bstr {
 public:
  Bstr() = default;  // the null string
  Bstr(std::u16string s) : s_(std::move(s)), null_(false) {}
  Bstr(std::u16string_view s) : s_(s), null_(false) {}
  Bstr(const char16_t* s) : null_(s == nullptr) {
    if (s) s_ = s;
  }
  static Bstr FromUtf8(std::string_view utf8);
  static Bstr Null() { return Bstr(); }

  bool IsNull() const { return null_; }
  bool empty() const { return s_.empty(); }
  size_t length() const { return s_.size(); }
  const std::u16string& str() const { return s_; }
  std::u16string& mutable_str() {
    null_ = false;
    return s_;
  }
  const char16_t* c_str() const { return s_.c_str(); }
  std::u16string_view view() const { return s_; }
  operator std::u16string_view() const { return s_; }
  std::string ToUtf8() const;

  // Null and empty compare equal, as the callers of the system treat a
  // missing string as the empty string.
  bool operator==(const Bstr& o) const { return s_ == o.s_; }
  bool operator==(std::u16string_view o) const { return s_ == o; }
  bool operator==(const std::u16string& o) const { return s_ == o; }
  bool operator==(const char16_t* o) const { return s_ == std::u16string_view(o ? o : u""); }

 private:
  std::u16string s_;
  bool null_ = true;
};

namespace kv {
// UTF-8 <-> UTF-16 without locale involvement; invalid input is replaced by
// U+FFFD and never stops the conversion.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
}  // namespace kv
