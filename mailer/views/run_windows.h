// What a run shows in the main frame's windows, fed by SendFeedback: the
// send progress window, the status bar's progress pane and sending mode,
// and the Send Log of the output bar. The engine's events come in bursts;
// the windows are repainted once per burst, at most once per interval
// (run_pacing.h), on a timer of their own. What only the frame can do
// (show the output bar, refresh the preview, stop the run) comes through
// RunWindowsHooks.
#pragma once
#include <wx/event.h>
#include <wx/timer.h>

#include <functional>
#include <optional>
#include <string>

#include "mailer/core/send_feedback.h"
#include "mailer/views/run_pacing.h"

class wxWindow;

namespace kv::mailer {

class MailerStatusBar;
class OutputBar;
class ProgressWindow;

struct RunWindowsHooks {
  // The frame: the progress window's owner; a run's feedback is shown only
  // while it is.
  wxWindow* frame = nullptr;
  MailerStatusBar* status = nullptr;
  OutputBar* output = nullptr;
  // The number of worker bars the progress window shows.
  std::function<int()> threadCount;
  // The progress window's Stop.
  std::function<void()> stop;
  std::function<void()> showOutputBar;
  std::function<void()> refreshPreview;
  // The status bar's clock text.
  std::function<std::string()> clock;
  // A run began (true) or ended (false).
  std::function<void(bool sending)> sendingChanged;
};

class RunWindows final : public wxEvtHandler, public ISendFeedbackView {
 public:
  explicit RunWindows(RunWindowsHooks hooks);
  ~RunWindows() override;

  ProgressWindow* progress() const { return progress_; }
  // The progress window shown and raised, when there is one.
  void RaiseProgress();
  // The frame closes: the progress window goes, the timer stops.
  void Close();

  // ISendFeedbackView
  bool FrameVisible() const override;
  bool HasProgressWindow() const override { return progress_ != nullptr; }
  void CreateProgressWindow() override;
  void SetProgressCaption(const std::string& caption) override;
  void ResetProgressBars(int32_t recordCount) override;
  void ShowProgressWindow(bool show) override;
  void SetRetryLabel(const std::string& text) override;
  int32_t StepOverallBar() override;
  void SetThreadBar(int thread, int32_t position, int32_t total) override;
  void ShowOutputBar() override;
  void SetStatusBarMode(bool sending) override;
  void SetStatusProgress(int32_t position, int32_t total) override;
  void ResetStatusProgress() override;
  void ClearSendLog() override;
  void AppendSendLog(const std::string& text, LogColour colour, bool timed) override;
  std::string SendLogFileProblem() const override;
  void RefreshPreviewIfActive() override;

 private:
  void ScheduleFlush();
  void FlushWindows();

  RunWindowsHooks hooks_;
  ProgressWindow* progress_ = nullptr;
  // The burst's flush when the last one was too recent.
  wxTimer flushTimer_;
  views::FlushPacer pacer_;
  // The update interval of menu and tool bar states before the run.
  std::optional<long> runUpdateInterval_;
  bool statusProgressDirty_ = false;
  int32_t statusPosition_ = 0, statusTotal_ = 0;
};

}  // namespace kv::mailer
