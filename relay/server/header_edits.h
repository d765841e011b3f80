// The edits the relay makes to the header of a message it takes in (RFC 5322
// 2.2 header lines, up to the first empty line): the project identifier is
// read from X-Mailer ("PID{...}", the line kept), the results file from
// X-Log and X-RecNum lines are dropped (with their folded parts), and a
// Message-ID is added right before the end of a header that has none. The
// body passes untouched.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace kv::relay {

class HeaderEdits {
 public:
  // Receives what is stored: a text, then CR LF when `withEnd`.
  using StoreFn = std::function<void(std::string_view text, bool withEnd)>;
  // `makeId` gives the Message-ID's value (with its angle brackets).
  HeaderEdits(StoreFn store, std::function<std::string()> makeId);

  // One stored line or a piece of a long one, in order: `lineStart` when it
  // begins a line, `ended` when it ends one (the line end not included).
  void Feed(std::string_view text, bool lineStart, bool ended);
  // The end of the data: a message that is all header still gets its
  // Message-ID.
  void Finish();

  // From X-Mailer's "PID{...}"; empty when there is none (not yet checked).
  const std::string& projectId() const { return projectId_; }
  // The text after X-Log's ": ", empty when the line had none or was longer
  // than one piece (not yet checked).
  const std::string& resultsPath() const { return resultsPath_; }

 private:
  void AddMessageId();

  StoreFn store_;
  std::function<std::string()> makeId_;
  std::string projectId_, resultsPath_;
  bool inHeader_ = true, dropping_ = false, sawMessageId_ = false;
};

}  // namespace kv::relay
