// The editor's questions answered from a script, its messages recorded.
#pragma once
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mailer/editing/csv_grid.h"

namespace kv::mailer::editing::test {

// Each answer is taken from the front of its queue, so a test lists them in the order it expects
// the questions. The question is recorded before the queue is looked at, so it is kept even when
// no answer is left.
class ScriptedHost final : public EditorHost {
 public:
  std::deque<std::optional<std::u16string>> names;  // answers of the name prompt
  std::deque<Answer> answers;
  std::vector<std::u16string> asked, prompts, notices, errors;
  std::vector<CellRange> shown;

  std::optional<std::u16string> AskColumnName(const std::u16string& title, const std::u16string& prompt,
                                              const std::u16string& preset) override {
    prompts.push_back(title + u"|" + prompt + u"|" + preset);
    // A used-up script cancels the prompt, as does a queued nullopt, so an unplanned question
    // changes nothing by itself.
    if (names.empty()) return std::nullopt;
    auto a = names.front();
    names.pop_front();
    return a;
  }
  Answer Ask(const std::u16string& q) override {
    asked.push_back(q);
    if (answers.empty()) return Answer::Cancel;
    Answer a = answers.front();
    answers.pop_front();
    return a;
  }
  void Notify(const std::u16string& text, bool error) override { (error ? errors : notices).push_back(text); }
  void ShowSelection(const CellRange& r) override { shown.push_back(r); }
};

}  // namespace kv::mailer::editing::test
