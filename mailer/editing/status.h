// The outcome of a step that can fail: success, or the user's text for the
// failure.
#pragma once
#include <string>
#include <utility>

namespace kv::mailer::editing {

// An answer to a question with Yes, No and Cancel.
enum class Answer { Yes, No, Cancel };

struct Status {
  bool ok = true;
  std::u16string message;  // the failure's text for the user

  static Status Ok() { return {}; }
  static Status Error(std::u16string text) { return {false, std::move(text)}; }
  explicit operator bool() const { return ok; }
};

}  // namespace kv::mailer::editing
