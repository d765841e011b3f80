#include "checker/app/checker_controller.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "checker/core/config_file.h"

namespace kv::checker::app {

namespace {

struct Transition {
  RunState from;
  RunEvent event;
  RunState to;
};

using S = RunState;
using E = RunEvent;
constexpr Transition kTransitions[] = {
    {S::Idle, E::Reset, S::Idle},
    {S::WaitingForWorker, E::Reset, S::Idle},
    {S::Launched, E::Reset, S::Idle},
    {S::Running, E::Reset, S::Idle},
    {S::Paused, E::Reset, S::Idle},

    {S::Idle, E::Start, S::Launched},
    {S::Idle, E::StartLater, S::WaitingForWorker},
    {S::WaitingForWorker, E::WorkerEnded, S::Launched},

    {S::Running, E::Pause, S::Paused},
    {S::Paused, E::Resume, S::Running},

    // A worker with an interval reports each run: the next one begins
    // from Idle. A pause stays until Resume or the run's end.
    {S::Idle, E::RunBegins, S::Running},
    {S::Launched, E::RunBegins, S::Running},
    {S::Running, E::RunBegins, S::Running},
    {S::Paused, E::RunBegins, S::Paused},
    {S::Idle, E::RunEnds, S::Idle},
    {S::Launched, E::RunEnds, S::Idle},
    {S::Running, E::RunEnds, S::Idle},
    {S::Paused, E::RunEnds, S::Idle},
};

// The buttons of each state.
struct StateButtons {
  RunState state;
  const char* startStop;
  const char* pause;
  bool pauseEnabled;
};

constexpr StateButtons kButtons[] = {
    {S::Idle, text::kStart, text::kPause, false},
    {S::WaitingForWorker, text::kStart, text::kPause, false},
    {S::Launched, text::kStart, text::kPause, false},
    {S::Running, text::kStop, text::kPause, true},
    {S::Paused, text::kStart, text::kResume, true},
};

}  // namespace

std::optional<RunState> NextRunState(RunState from, RunEvent event) {
  for (const Transition& t : kTransitions)
    if (t.from == from && t.event == event) return t.to;
  return std::nullopt;
}

CheckerController::CheckerController(ICheckerView* view, ISetupFields* fields, ICheckWorker* worker,
                                     std::function<std::string()> helpBase)
    : view_(view), fields_(fields), worker_(worker), helpBase_(std::move(helpBase)) {}

CheckerController::~CheckerController() { Shutdown(); }

void CheckerController::Init() {
  FromRecord(settings_, *fields_);
  ShowButtons();
}

bool CheckerController::Apply(RunEvent event) {
  const std::optional<RunState> next = NextRunState(state_, event);
  if (!next) return false;
  state_ = *next;
  return true;
}

void CheckerController::ShowButtons() {
  for (const StateButtons& b : kButtons) {
    if (b.state != state_) continue;
    view_->SetStartStop(b.startStop);
    view_->SetPause(b.pause, b.pauseEnabled);
  }
}

void CheckerController::EndWorker() {
  liveGeneration_ = 0;  // whatever it still reports is dropped
  if (!worker_->HasWorker()) return;
  worker_->RequestStop();
  if (worker_->WorkerHasEnded()) {
    worker_->Join();
    workerGeneration_ = 0;
  }
  // Otherwise its end is reported (OnWorkerEnded) and joined then: a worker
  // still inside a connect or a name lookup never holds up the window.
}

void CheckerController::Launch() {
  const uint64_t generation = ++nextGeneration_;
  liveGeneration_ = workerGeneration_ = generation;
  worker_->Start(RunSettings(settings_), generation);
}

bool CheckerController::Transfer() {
  if (!ToRecord(*fields_, &settings_)) return false;
  worker_->SetSettings(RunSettings(settings_));
  return true;
}

void CheckerController::StartStop() {
  const bool stop = state_ == RunState::Running;
  EndWorker();
  // Nothing runs any more: the window can close again whatever comes next.
  Apply(RunEvent::Reset);
  ShowButtons();
  if (stop) return;

  // Start. A failed transfer has beeped and focused the interval field.
  if (!Transfer()) return;
  if (settings_.server.empty()) {
    view_->ShowMessage(text::kSpecifyServer);
    fields_->Focus(Field::Server);
    return;
  }
  if (worker_->HasWorker())
    Apply(RunEvent::StartLater);  // the previous worker is still ending
  else if (Apply(RunEvent::Start))
    Launch();
}

void CheckerController::PauseResume() {
  if (Apply(RunEvent::Resume)) {
    worker_->Resume();
    ShowButtons();
    return;
  }
  if (!worker_->HasWorker() || !Apply(RunEvent::Pause)) return;
  worker_->Pause();
  ShowButtons();
}

bool CheckerController::Close() {
  if (state_ != RunState::Idle) return false;
  currentConfig_.clear();
  Shutdown();  // a worker sleeping between runs ends with the program
  view_->EndProgram();
  return true;
}

void CheckerController::Shutdown() {
  liveGeneration_ = 0;
  if (state_ == RunState::WaitingForWorker) Apply(RunEvent::Reset);  // the waiting start is dropped
  if (!worker_->HasWorker()) return;
  worker_->RequestStop();
  worker_->Join();
  workerGeneration_ = 0;
}

void CheckerController::Help() { view_->OpenUrl(helpBase_() + text::kHelpPage); }

void CheckerController::LoadConfig() {
  std::optional<std::string> path = view_->ChooseFile(FileDialog::OpenConfig);
  if (path) LoadConfigPath(*path);
}

bool CheckerController::LoadConfigPath(const std::string& path) {
  CheckerSettings loaded = settings_;
  std::string error;
  if (!LoadConfigFile(path, &loaded, &error)) {
    view_->ShowMessage(error);
    return false;
  }
  settings_ = loaded;
  FromRecord(settings_, *fields_);
  worker_->SetSettings(RunSettings(settings_));
  currentConfig_ = path;
  return true;
}

bool CheckerController::SaveTo(const std::string& path) {
  std::string error;
  if (SaveConfigFile(path, settings_, &error)) return true;
  view_->ShowMessage(error);
  return false;
}

void CheckerController::SaveConfig() {
  if (!Transfer()) return;
  std::string path = currentConfig_;
  if (path.empty()) {
    std::optional<std::string> chosen = view_->ChooseFile(FileDialog::SaveConfig);
    if (!chosen) return;
    path = *chosen;
  }
  if (SaveTo(path)) currentConfig_ = path;
}

void CheckerController::SaveConfigAs() {
  if (!Transfer()) return;
  std::optional<std::string> chosen = view_->ChooseFile(FileDialog::SaveConfigAs);
  if (chosen) SaveTo(*chosen);
}

void CheckerController::Browse(FileDialog which, std::string CheckerSettings::*setting) {
  // A failed transfer must not let the refresh below overwrite what the
  // user typed.
  if (!Transfer()) return;
  std::optional<std::string> chosen = view_->ChooseFile(which);
  if (!chosen) return;
  settings_.*setting = *chosen;
  FromRecord(settings_, *fields_);
  worker_->SetSettings(RunSettings(settings_));
}

void CheckerController::BrowseExclusionList() { Browse(FileDialog::ExclusionList, &CheckerSettings::exclusionListFile); }
void CheckerController::BrowseLogFile() { Browse(FileDialog::LogFile, &CheckerSettings::logFile); }

void CheckerController::ResetWords(std::string CheckerSettings::*setting, const char* words) {
  if (!Transfer()) return;
  settings_.*setting = words;
  FromRecord(settings_, *fields_);
  worker_->SetSettings(RunSettings(settings_));
}

void CheckerController::ResetUnsubscribeWords() {
  ResetWords(&CheckerSettings::unsubscribeWords, kDefaultUnsubscribeWords);
}
void CheckerController::ResetBouncedWords() { ResetWords(&CheckerSettings::bouncedWords, kDefaultBouncedWords); }

void CheckerController::ClearLog() {
  view_->ClearLog();
  worker_->LogCleared();
}

void CheckerController::ClearExclusionList() {
  if (!view_->AskYesNo(text::kClearExclusionList)) return;
  const std::string& path = settings_.exclusionListFile;  // as last transferred
  if (path.empty()) return;
  // A run holds the file open and appends to it: removing it now would
  // lose the entries of messages that the run deletes from the server.
  if (RunActive()) {
    view_->ShowMessage(text::kExclusionListInUse);
    return;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    view_->ShowMessage(FormatText(text::kUnableToDelete, {path}) + " (" + std::strerror(errno) + ")");
}

void CheckerController::OnRunButtons(uint64_t generation, bool running) {
  if (generation != liveGeneration_) return;
  const bool wasPaused = state_ == RunState::Paused;
  Apply(running ? RunEvent::RunBegins : RunEvent::RunEnds);
  if (!running && wasPaused) {
    // The run ended before the pause could hold it: nothing is left to
    // resume, and the next run must not start held.
    worker_->Resume();
  }
  ShowButtons();
}

void CheckerController::OnRunError(uint64_t generation, const std::string& text) {
  if (generation == liveGeneration_) view_->ShowRunError(text);
}

void CheckerController::OnLogAppend(uint64_t generation, const std::string& text) {
  if (generation == liveGeneration_) view_->AppendLog(text);
}

void CheckerController::OnLogClear(uint64_t generation) {
  if (generation == liveGeneration_) view_->ClearLog();
}

void CheckerController::OnWorkerEnded(uint64_t generation) {
  if (generation == 0 || generation != workerGeneration_) return;
  worker_->Join();
  workerGeneration_ = 0;
  if (liveGeneration_ == generation) liveGeneration_ = 0;
  if (Apply(RunEvent::WorkerEnded)) Launch();
}

}  // namespace kv::checker::app
