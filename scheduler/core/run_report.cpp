/*
 * Builds the report text by appending to report_ as events arrive. Failure lines wait in
 * failures_, because a pass's counts are printed above them and are known only when the pass ends.
 * That end is seen either at the next OnSendStart or in Complete.
 */
#include "scheduler/core/run_report.h"

#include <stdio.h>

namespace kv::sched {
namespace {

const char kSeparator[] = "---------------------";  // 21 dashes

const char* Plural(unsigned long n) { return n == 1 ? "" : "s"; }

void ReplaceAll(std::string* s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (size_t p = s->find(from); p != std::string::npos; p = s->find(from, p + to.size())) s->replace(p, from.size(), to);
}

}  // namespace

void RunReport::Reset() {
  report_.clear();
  failures_.clear();
  failed_ = built_ = 0;
}

void RunReport::AppendPassResult() {
  // More failures than records built (which the engine should never
  // report) show as none sent rather than a wrapped-around count.
  const unsigned long sent = built_ >= failed_ ? built_ - failed_ : 0;
  char buf[160];
  snprintf(buf, sizeof buf, "Sent successfully:\t %lu e-mail%s\r\nFailed:\t\t %lu e-mail%s\r\n\r\n", sent,
           Plural(sent), static_cast<unsigned long>(failed_), Plural(failed_));
  report_ += buf;
}

void RunReport::OnSendStart(int retryCount, int pass, uint32_t records) {
  if (pass == 1) {
    report_.clear();
    failures_.clear();
  }
  // Closes the previous pass. It must run before the counters below are overwritten, because
  // AppendPassResult still needs the old ones: 10 built and 2 failed give 8 sent.
  if (!failures_.empty()) {
    AppendPassResult();
    report_ += failures_;
    report_ += kSeparator;
    report_ += "\n";
    failures_.clear();
  }
  failed_ = 0;
  built_ = records;
  char buf[160];
  snprintf(buf, sizeof buf, "Retry %d of %d:\n%s\nBuilt:\t\t %lu e-mail%s\r\n", pass, retryCount, kSeparator,
           static_cast<unsigned long>(records), Plural(records));
  report_ += buf;
}

void RunReport::OnProgressTotal(int result, const std::string& message) {
  if (static_cast<int16_t>(result) == 0) return;
  ++failed_;
  failures_ += "Failed to send mail: \"";
  failures_ += message;
  ReplaceAll(&failures_, "To:", "to");
  ReplaceAll(&failures_, ", Status: ", " with reason: \"");
  failures_ += "\"\r\n";
}

void RunReport::SetError(const std::string& description) {
  // Replaces the text but leaves the counters alone, so Complete prints zeros after it only if
  // Reset ran first.
  report_ = "ERROR:\r\n" + description + "\r\n------------------------\r\n";
}

void RunReport::Complete(const std::string& resultsError) {
  AppendPassResult();
  report_ += failures_;
  if (!resultsError.empty()) report_ += resultsError + "\r\n";
  report_ += kSeparator;
  failures_.clear();
}

}  // namespace kv::sched
