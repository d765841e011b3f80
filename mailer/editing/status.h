// The outcome of a step that can fail: success, or the user's text for the
// failure.
#pragma once
#include <string>
#include <utility>

#include "mailer/document/prompts.h"

namespace kv::mailer::editing {

// An answer to a question with Yes, No and Cancel: the prompts' own.
using kv::mailer::Answer;

struct Status {
  bool ok = true;
  std::u16string message;  // the failure's text for the user

  static Status Ok() { return {}; }
  static Status Error(std::u16string text) { return {false, std::move(text)}; }
  explicit operator bool() const { return ok; }
};

}  // namespace kv::mailer::editing
