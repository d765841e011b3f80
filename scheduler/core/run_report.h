// The plain-text report of one run, built from the sending client's events
// and stored in the task's history:
//
//   Retry 1 of 3:
//   ---------------------
//   Built:		 10 e-mails
//   Sent successfully:	 8 e-mails
//   Failed:		 2 e-mails
//
//   Failed to send mail: "..."
//   ---------------------        (before the next pass)
//   ...
//   The results file "..." could not be written ...   (only when so)
//   ---------------------        (end mark)
//
// A run that cannot start gets "ERROR:", the description and a line of 24
// dashes instead, followed by the counts (0) and the end mark.
#pragma once
#include <cstdint>
#include <string>

namespace kv::sched {

class RunReport {
 public:
  // A new run: report, failure list and counts emptied.
  void Reset();
  void OnSendStart(int retryCount, int pass, uint32_t records);
  // Every non-zero result adds a failure line with the event's text.
  void OnProgressTotal(int result, const std::string& message);
  // The run could not start: the report becomes the error block.
  void SetError(const std::string& description);
  // The last pass's counts, its failures and the end mark; before the end
  // mark, on a line of its own, why the run's results file is missing or
  // incomplete, as the engine tells it at the run's end ("" when it was
  // written whole).
  void Complete(const std::string& resultsError = "");
  const std::string& text() const { return report_; }

 private:
  void AppendPassResult();

  std::string report_;
  std::string failures_;
  uint32_t failed_ = 0;
  uint32_t built_ = 0;
};

}  // namespace kv::sched
