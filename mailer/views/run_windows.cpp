#include "mailer/views/run_windows.h"

#include <wx/time.h>
#include <wx/window.h>

#include "mailer/views/output_bar.h"
#include "mailer/views/progress_layout.h"
#include "mailer/views/progress_window.h"
#include "mailer/views/status_bar.h"
#include "shared/wx/text.h"

namespace kv::mailer {
namespace {

// While engine events keep coming, the window is updated at most this often
// (milliseconds): gauges, status bar and Send Log change once per interval,
// however many records finished meanwhile.
constexpr int64_t kFlushIntervalMs = 100;
// During a run menu and tool bar states are asked for at most this often.
constexpr long kRunUpdateIntervalMs = 250;

int64_t NowMs() { return wxGetLocalTimeMillis().GetValue(); }

}  // namespace

RunWindows::RunWindows(RunWindowsHooks hooks)
    : hooks_(std::move(hooks)), flushTimer_(this), pacer_(kFlushIntervalMs) {
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { FlushWindows(); });
}

RunWindows::~RunWindows() { flushTimer_.Stop(); }

void RunWindows::RaiseProgress() {
  if (progress_) {
    progress_->Show();
    progress_->Raise();
  }
}

void RunWindows::Close() {
  if (progress_) {
    progress_->Destroy();
    progress_ = nullptr;
  }
  flushTimer_.Stop();
}

bool RunWindows::FrameVisible() const { return hooks_.frame->IsShown(); }

void RunWindows::CreateProgressWindow() {
  progress_ = new ProgressWindow(hooks_.frame, views::ProgressBarCount(hooks_.threadCount()));
  progress_->onStop = hooks_.stop;
}

void RunWindows::SetProgressCaption(const std::string& caption) {
  if (progress_ && progress_->GetTitle() != wxui::ToWx(caption)) progress_->SetTitle(wxui::ToWx(caption));
}

void RunWindows::ResetProgressBars(int32_t recordCount) {
  if (progress_) progress_->ResetBars(recordCount);
}

void RunWindows::ShowProgressWindow(bool show) {
  if (!progress_) return;
  if (show) {
    progress_->Flush();
    progress_->Show();
  } else {
    progress_->Hide();
  }
}

void RunWindows::SetRetryLabel(const std::string& text) {
  if (progress_) progress_->SetRetryLabel(text);
}

int32_t RunWindows::StepOverallBar() {
  ScheduleFlush();
  return progress_ ? progress_->Step() : 0;
}

void RunWindows::SetThreadBar(int thread, int32_t position, int32_t total) {
  if (!progress_) return;
  progress_->SetWorkerBar(thread, position, total);
  ScheduleFlush();
}

void RunWindows::ShowOutputBar() { hooks_.showOutputBar(); }

void RunWindows::SetStatusBarMode(bool sending) {
  // Menu and tool bar states are asked for less often while a run goes on.
  if (sending && !runUpdateInterval_) {
    runUpdateInterval_ = wxUpdateUIEvent::GetUpdateInterval();
    wxUpdateUIEvent::SetUpdateInterval(kRunUpdateIntervalMs);
  } else if (!sending && runUpdateInterval_) {
    wxUpdateUIEvent::SetUpdateInterval(*runUpdateInterval_);
    runUpdateInterval_.reset();
  }
  if (hooks_.sendingChanged) hooks_.sendingChanged(sending);
  hooks_.status->SetMode(sending, hooks_.clock());
  statusProgressDirty_ = false;
}

void RunWindows::SetStatusProgress(int32_t position, int32_t total) {
  statusPosition_ = position;
  statusTotal_ = total;
  statusProgressDirty_ = true;
  ScheduleFlush();
}

void RunWindows::ResetStatusProgress() {
  statusProgressDirty_ = false;
  hooks_.status->ResetProgress();
}

void RunWindows::ClearSendLog() { hooks_.output->sendLog()->ClearAll(); }

std::string RunWindows::SendLogFileProblem() const {
  views::SendLogFile* file = hooks_.output->sendLog()->logFile();
  if (file && (file->IsOpen() || !file->writeToFile())) return "";
  return hooks_.output->SendLogPath();
}

void RunWindows::AppendSendLog(const std::string& text, LogColour colour, bool timed) {
  hooks_.output->sendLog()->Append(text, colour, timed);
  ScheduleFlush();
}

void RunWindows::RefreshPreviewIfActive() { hooks_.refreshPreview(); }

void RunWindows::ScheduleFlush() {
  // After the events waiting now: one repaint for the whole burst; while
  // bursts follow each other closely, one per interval.
  const std::optional<int64_t> after = pacer_.Schedule(NowMs());
  if (!after) return;
  if (*after == 0) {
    CallAfter([this] { FlushWindows(); });
  } else {
    flushTimer_.StartOnce(static_cast<int>(*after));
  }
}

void RunWindows::FlushWindows() {
  if (!pacer_.Begin(NowMs())) return;  // the timer's and the CallAfter's flush of one burst
  if (statusProgressDirty_ && hooks_.status->sending()) hooks_.status->SetProgress(statusPosition_, statusTotal_);
  statusProgressDirty_ = false;
  if (progress_) progress_->Flush();
  hooks_.output->Flush();
}

}  // namespace kv::mailer
