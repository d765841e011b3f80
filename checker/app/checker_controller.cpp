#include "checker/app/checker_controller.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "checker/core/config_file.h"

namespace kv::checker::app {

CheckerController::CheckerController(ICheckerView* view, ISetupFields* fields, ICheckWorker* worker,
                                     std::function<std::string()> helpBase)
    : view_(view), fields_(fields), worker_(worker), helpBase_(std::move(helpBase)) {}

CheckerController::~CheckerController() { Shutdown(); }

void CheckerController::Init() {
  FromRecord(settings_, *fields_);
  ShowButtons();
}

void CheckerController::ShowButtons() {
  view_->SetStartStop(runActive_ && !paused_ ? text::kStop : text::kStart);
  view_->SetPause(paused_ ? text::kResume : text::kPause, runActive_);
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
  const bool stop = runActive_ && !paused_;
  EndWorker();
  // Nothing runs any more: the window can close again whatever comes next.
  runActive_ = false;
  paused_ = false;
  idle_ = true;
  startPending_ = false;
  ShowButtons();
  if (stop) return;

  // Start. A failed transfer has beeped and focused the interval field.
  if (!Transfer()) return;
  if (settings_.server.empty()) {
    view_->ShowMessage(text::kSpecifyServer);
    fields_->Focus(Field::Server);
    return;
  }
  idle_ = false;
  if (worker_->HasWorker())
    startPending_ = true;  // the previous worker is still ending
  else
    Launch();
}

void CheckerController::PauseResume() {
  if (paused_) {
    paused_ = false;
    worker_->Resume();
    ShowButtons();
    return;
  }
  if (!runActive_ || !worker_->HasWorker()) return;
  paused_ = true;
  worker_->Pause();
  ShowButtons();
}

bool CheckerController::Close() {
  if (!idle_) return false;
  currentConfig_.clear();
  Shutdown();  // a worker sleeping between runs ends with the program
  view_->EndProgram();
  return true;
}

void CheckerController::Shutdown() {
  liveGeneration_ = 0;
  startPending_ = false;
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
  if (runActive_) {
    view_->ShowMessage(text::kExclusionListInUse);
    return;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    view_->ShowMessage(FormatText(text::kUnableToDelete, {path}) + " (" + std::strerror(errno) + ")");
}

void CheckerController::OnRunButtons(uint64_t generation, bool running) {
  if (generation != liveGeneration_) return;
  runActive_ = running;
  idle_ = !running;
  if (!running && paused_) {
    // The run ended before the pause could hold it: nothing is left to
    // resume, and the next run must not start held.
    paused_ = false;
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
  if (startPending_) {
    startPending_ = false;
    Launch();
  }
}

}  // namespace kv::checker::app
