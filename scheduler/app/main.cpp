// KvqSched: runs saved mailing projects at set times. One instance per user
// (a second start brings the first one's window back and ends) and one per
// schedule file (a second one started from another session says so and
// ends), one engine project and sending client for every run, the schedule
// file in the user's settings folder.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "platform/sys/event_queue.h"
#include "platform/sys/single_instance.h"
#include "platform/sys/sys.h"
#include "scheduler/core/engine_backend.h"
#include "scheduler/core/startup.h"
#include "scheduler/core/task_runner.h"
#include "scheduler/app/main_window.h"
#include "shared/relay_starter.h"
#include "shared/wx/text.h"

#include <wx/app.h>
#include <wx/msgdlg.h>

namespace kv::sched::gui {
namespace {

constexpr char kInstanceName[] = "KvqSched";

void ErrorBox(const std::string& text) {
  wxMessageBox(kv::wxui::MessageText(text), "Error", wxOK | wxICON_ERROR);
}

// Tests shorten the due-check timer: KVQSCHED_TIMER_MS="first,period".
TimerDelays DelaysFromEnvironment() {
  TimerDelays d;
  if (const char* v = getenv("KVQSCHED_TIMER_MS")) {
    long first = 0, period = 0;
    if (sscanf(v, "%ld,%ld", &first, &period) == 2 && first > 0 && period > 0) {
      d.first = std::chrono::milliseconds(first);
      d.period = std::chrono::milliseconds(period);
    }
  }
  return d;
}

class SchedulerApp;
std::atomic<SchedulerApp*> g_app{nullptr};
std::unique_ptr<kv::sys::SingleInstance> g_instance;

class SchedulerApp final : public wxApp {
 public:
  void Reappear() {
    if (window_) window_->Reappear();
  }

  bool OnInit() override;
  int OnExit() override;

 private:
  // Held for the whole run: no other scheduler works on this schedule file.
  kv::sys::NamedMutex scheduleLock_;
  std::shared_ptr<kv::sys::EventQueue> queue_;
  std::unique_ptr<EngineBackend> backend_;
  std::unique_ptr<ScheduleDocument> doc_;
  SystemClock clock_;
  std::unique_ptr<TaskModel> model_;
  kv::shared::DetachedProgramStarter starter_;
  std::unique_ptr<kv::shared::RelayStarter> relay_;
  kv::shared::Pop3LoginBeforeSend pop3_;
  kv::shared::ConfigureEnvironment env_;
  std::unique_ptr<TaskRunner> runner_;
  MainWindow* window_ = nullptr;
};

bool SchedulerApp::OnInit() {
  SetAppName("KvqSched");
  std::string error;
  const std::string path = DefaultSchedulePath();
  // Before anything reads or writes the file.
  switch (ClaimSchedule(scheduleLock_, path, &error)) {
    case ClaimOutcome::Claimed:
      break;
    case ClaimOutcome::InUse: {
      const std::string text = ScheduleInUseText(path);
      fprintf(stderr, "KvqSched: %s\n", text.c_str());
      wxMessageBox(kv::wxui::MessageText(text), kScheduleInUseCaption, wxOK | wxICON_INFORMATION);
      return false;
    }
    case ClaimOutcome::Failed: {
      const std::string text = ScheduleLockFailedText(error);
      fprintf(stderr, "KvqSched: %s\n", text.c_str());
      ErrorBox(text);
      return false;
    }
  }
  g_app = this;
  // The engine's events arrive on this thread's queue; the main loop drains it.
  queue_ = kv::sys::EventQueue::ForCurrentThread();
  queue_->SetWakeHook([this, q = queue_] { CallAfter([q] { q->Drain(); }); });

  if (!RegisterEngineLibrary("", &error) || !(backend_ = EngineBackend::Create(&error))) {
    ErrorBox(kEngineInitError);
    return false;
  }

  doc_ = std::make_unique<ScheduleDocument>();
  const OpenOutcome opened = OpenSchedule(*doc_, path, [](const std::string& question) {
    return wxMessageBox(wxString::FromUTF8(question), kCreateQuestionCaption, wxYES_NO | wxICON_QUESTION) == wxYES;
  }, &error);
  if (opened == OpenOutcome::Declined) return false;
  if (opened == OpenOutcome::Failed) {
    ErrorBox(error);
    return false;
  }

  model_ = std::make_unique<TaskModel>(*doc_, path, clock_);
  model_->LoadRows();
  // The relay root folder is read once, when the window opens.
  relay_ = std::make_unique<kv::shared::RelayStarter>(kv::shared::RelayStarter::SchedulerOptions(), starter_);
  env_.relay = relay_.get();
  env_.pop3 = &pop3_;
  env_.programDir = kv::sys::ExecutableDir();
  runner_ = std::make_unique<TaskRunner>(*model_, *backend_, env_);
  backend_->Connect(runner_.get());

  window_ = new MainWindow(*model_, *runner_, DelaysFromEnvironment());
  window_->Show();
  SetTopWindow(window_);
  return true;
}

int SchedulerApp::OnExit() {
  if (backend_) backend_->Connect(nullptr);
  runner_.reset();
  model_.reset();
  doc_.reset();
  scheduleLock_.Unlock();
  backend_.reset();
  if (queue_) queue_->SetWakeHook({});
  g_app = nullptr;
  if (g_instance) g_instance->Release();
  return wxApp::OnExit();
}

}  // namespace
}  // namespace kv::sched::gui

wxIMPLEMENT_APP_NO_MAIN(kv::sched::gui::SchedulerApp);

int main(int argc, char** argv) {
  using namespace kv::sched::gui;
  // A second start hands over to the first one (which shows its window) and
  // ends; no window of its own is made.
  g_instance = std::make_unique<kv::sys::SingleInstance>();
  std::string error;
  const bool first = g_instance->Claim(kInstanceName, [](const std::string&) {
    if (SchedulerApp* app = g_app.load()) app->CallAfter([app] { app->Reappear(); });
  }, &error);
  if (!first) {
    g_instance.reset();
    if (error.empty()) return kv::sys::SingleInstance::Hand(kInstanceName, "", std::chrono::milliseconds(5000)) ? 0 : 1;
    // No lock to be had (no runtime folder): run without the hand-over.
  }
  const int rc = wxEntry(argc, argv);
  g_instance.reset();
  return rc;
}
