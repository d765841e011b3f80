/*
 * Takes tasks one at a time from due to finished. DueCheck and RunNow record the start and hand
 * the id to RunTask, which queues it while another run is busy, or else opens and configures the
 * project. BeginSend then starts the send, at once or after PollRelayStart has seen the relay
 * settle. A completed send and a failed start both end in Complete, which stores the report and
 * starts the next queued id. There is no locking, so calls and events must come on one thread.
 */
#include "scheduler/core/task_runner.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kv::sched {

namespace {

const char kStoppedBeforeStart[] = "Stopped before the run started.";

// Creates the folder that will hold `file` (with its parents).
bool MakeFolderOf(const std::string& file, std::string* error) {
  const std::filesystem::path dir = std::filesystem::path(file).parent_path();
  // A bare file name has no folder part, so there is nothing to create.
  if (dir.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) {
    *error = "Unable to create the results folder \"" + dir.string() + "\": " + ec.message() + ".";
    return false;
  }
  return true;
}

}  // namespace

TaskRunner::TaskRunner(TaskModel& model, ISendBackend& backend, kv::shared::ConfigureEnvironment& env)
    : model_(model), backend_(backend), env_(env) {}

bool TaskRunner::RemoveFromQueue(int id) {
  const auto it = std::find(queue_.begin(), queue_.end(), id);
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

bool TaskRunner::IsBusyWith(int id) const {
  // currentId_ also covers a run waiting for the relay, whose row still says Queued.
  return id == currentId_ || model_.Status(id) == TaskStatus::Running ||
         std::find(queue_.begin(), queue_.end(), id) != queue_.end();
}

void TaskRunner::DueCheck() {
  const SchedTime now = TruncateToMinute(model_.clock().Now());
  // The ids are copied because RunTask can finish a failed start within the call, and the row
  // notices run outside code; the rows may change under the loop.
  std::vector<int> ids;
  for (const auto& row : model_.rows()) ids.push_back(row.id);
  for (int id : ids) {
    if (!model_.HasRow(id)) continue;
    const TaskStatus s = model_.Status(id);
    if (s == TaskStatus::Running || s == TaskStatus::Queued || s == TaskStatus::Disabled) continue;
    TaskTimes t;
    // A task that cannot be read ends the pass; the rest wait for the next.
    if (!model_.ReadTimes(id, &t)) return;
    const auto next = ComputeNextRun(t, model_.clock().Now());
    // Compares with the whole minute: a start of 10:05:00 is due at 10:05:07 but not at 10:04:58.
    // A cyclic task whose next run falls at 11:07:20 waits for the first check from 11:08.
    if (!next || *next > now) continue;
    if (!model_.RecordStart(id, now)) return;
    model_.SetStatus(id, TaskStatus::Queued);
    RunTask(id);
  }
}

bool TaskRunner::RunNow(int id) {
  const TaskStatus s = model_.Status(id);
  if (!model_.HasRow(id) ||
      (s != TaskStatus::Pending && s != TaskStatus::Stopped && s != TaskStatus::Interrupted))
    return false;
  if (!model_.RecordStart(id, TruncateToMinute(model_.clock().Now()))) return false;
  model_.SetStatus(id, TaskStatus::Queued);
  RunTask(id);
  // True means the start was recorded and passed on; the run may be waiting in the queue or have
  // failed to start already.
  return true;
}

void TaskRunner::RunTask(int id) {
  if (busy_) {
    if (std::find(queue_.begin(), queue_.end(), id) == queue_.end()) queue_.push_back(id);
    return;
  }
  // Set only after the queue test, as is the clearing of the report and notes below, so queueing a
  // task does not wipe the report of the run in progress.
  busy_ = true;
  report_.Reset();
  notes_.clear();

  ScheduleDocument& doc = model_.document();
  XmlNode task = doc.FindTask(id);
  XmlNode history = task ? doc.Select(task, "history") : nullptr;
  int attempts = 0;
  std::string projectFile;
  if (!history || !ScheduleDocument::GetFirstAttrInt(history, &attempts) ||
      !doc.GetText(task, "project_file", &projectFile)) {
    FailToStart(id, "");
    return;
  }

  std::string error;
  if (!backend_.OpenProject(projectFile, &error)) {
    FailToStart(id, error);
    return;
  }
  kv::shared::SendingProject project;
  if (!backend_.ReadProject(&project, &error)) {
    FailToStart(id, error);
    return;
  }
  // The count already includes this run, since RecordStart raised it. A negative count is raised
  // to 0 first, as the unsigned cast would turn -1 into 4294967295.
  const kv::shared::ConfigureResult cfg = kv::shared::ConfigureScheduledRun(
      backend_.Client(), project, {projectFile, static_cast<uint32_t>(std::max(attempts, 0))}, env_);
  for (const auto& w : cfg.warnings) notes_ += "WARNING: " + w + "\r\n";
  if (cfg.pop3 == kv::shared::Pop3LoginOutcome::LoggedIn) {
    notes_ += "POP3 login before sending: logged in.\r\n";
  } else if (cfg.pop3 == kv::shared::Pop3LoginOutcome::Failed) {
    notes_ += "POP3 login before sending failed: the server did not accept the login.\r\n";
  }
  if (cfg.status == kv::shared::ConfigureStatus::RelayNotConfigured) {
    if (!cfg.message.empty() && onError) onError(cfg.message);
    // The configuration program that could not be started is named in the
    // run's report as well: nobody may be at the screen.
    FailToStart(id, cfg.message);
    return;
  }
  if (cfg.status == kv::shared::ConfigureStatus::ClientRefused) {
    FailToStart(id, backend_.TakeErrorDescription());
    return;
  }
  logFile_ = cfg.logFile;
  if (cfg.relayStart) {
    // The relay just started: the send waits until it says it runs.
    currentId_ = id;
    relayStart_ = cfg.relayStart;
    relayStopped_ = false;
    // The first poll may settle the matter at once; relayStart_ is then empty and no wait is
    // announced.
    PollRelayStart();
    if (relayStart_ && onRelayWait) onRelayWait();
    return;
  }
  BeginSend(id);
}

void TaskRunner::PollRelayStart() {
  if (!relayStart_) return;
  const int id = currentId_;
  if (relayStopped_) {
    // Dropped before FailToStart, because Complete may start the next queued task, and that one
    // may set a relay watch of its own.
    relayStart_.reset();
    FailToStart(id, kStoppedBeforeStart);
    return;
  }
  const kv::shared::RelayStartOutcome outcome = relayStart_->Poll();
  if (outcome == kv::shared::RelayStartOutcome::Pending) return;
  const std::string message = relayStart_->Message();
  relayStart_.reset();
  if (outcome == kv::shared::RelayStartOutcome::Failed) {
    FailToStart(id, message);
    return;
  }
  // Running without its port: the send goes on (whatever listens there may
  // take it), and the report says what the relay said.
  if (!message.empty()) notes_ += "WARNING: " + message + "\r\n";
  BeginSend(id);
}

void TaskRunner::BeginSend(int id) {
  std::string error;
  // The engine skips a results file whose folder does not exist.
  if (!MakeFolderOf(logFile_, &error)) {
    FailToStart(id, error);
    return;
  }

  // Id and status are set before the send starts, since events are ignored while currentId_ is 0.
  currentId_ = id;
  model_.SetStatus(id, TaskStatus::Running);
  if (!backend_.SendMail(&error)) {
    FailToStart(id, error);
    return;
  }
}

void TaskRunner::FailToStart(int id, const std::string& description) {
  // Most failures come before the id is set, and Complete takes the task from currentId_.
  currentId_ = id;
  busy_ = false;
  report_.SetError(description);
  model_.SetStatus(id, TaskStatus::Stopped);
  Complete();
}

void TaskRunner::OnSendStart(int retryCount, int pass, int32_t records) {
  if (currentId_ == 0) return;
  report_.OnSendStart(retryCount, pass, static_cast<uint32_t>(records));
}

void TaskRunner::OnProgressTotal(int, int result, const std::string& message) {
  if (currentId_ == 0) return;
  report_.OnProgressTotal(result, message);
}

void TaskRunner::OnSendComplete() {
  // Only the completion of a run this runner started.
  if (currentId_ == 0) return;
  Complete(backend_.ResultsFileError());
}

void TaskRunner::Complete(const std::string& resultsError) {
  backend_.CloseProject();
  report_.Complete(resultsError);
  lastReport_ = notes_ + report_.text();
  const int id = currentId_;
  const SchedTime finish = model_.clock().Now();
  TaskTimes t;
  if (model_.RecordFinish(id, finish, lastReport_) && model_.ReadTimes(id, &t)) {
    // Pending is shown for a cyclic task after a failed start too, replacing the Stopped set by
    // FailToStart.
    model_.SetStatus(id, t.cyclic ? TaskStatus::Pending : TaskStatus::Stopped);
  }
  // Must be cleared before the next RunTask, which would otherwise put the id back in the queue.
  // If that task fails to start, its own Complete takes the following one.
  busy_ = false;
  currentId_ = 0;
  if (!queue_.empty()) {
    const int next = queue_.front();
    queue_.pop_front();
    RunTask(next);
  }
}

void TaskRunner::EndUnrun(int id) {
  // With start and finish both recorded, a non-cyclic task has no next run, and a cyclic one waits
  // a full period from now.
  model_.RecordFinish(id, model_.clock().Now(), kStoppedBeforeStart);
}

void TaskRunner::StopTask(int selectedId, bool all) {
  bool wasQueued = false;
  if (selectedId != 0 && model_.HasRow(selectedId) && model_.Status(selectedId) != TaskStatus::Disabled) {
    wasQueued = RemoveFromQueue(selectedId);
    if (wasQueued) EndUnrun(selectedId);
    model_.SetStatus(selectedId, TaskStatus::Stopped);
  }
  // A task taken from the queue was not sending, so the client is left alone.
  if (!all && wasQueued) return;
  // Stopping a task that is not sending must not stop another task's send.
  if (all || (busy_ && selectedId != 0 && selectedId == currentId_)) {
    // A run still waiting for the relay ends at the next poll.
    if (relayStart_) relayStopped_ = true;
    backend_.Stop();
  }
}

bool TaskRunner::StopForExit() {
  if (relayStart_) relayStopped_ = true;
  if (busy_) backend_.Stop();
  // Emptied here so that Complete, when the last run ends, finds nothing more to start.
  while (!queue_.empty()) {
    const int id = queue_.front();
    queue_.pop_front();
    EndUnrun(id);
    model_.SetStatus(id, TaskStatus::Stopped);
  }
  return busy_;
}

void TaskRunner::ToggleDisabled(int id) {
  if (!model_.HasRow(id)) return;
  const TaskStatus s = model_.Status(id);
  if (s == TaskStatus::Running || id == currentId_) return;
  if (s == TaskStatus::Disabled) {
    model_.SetDisabledMark(id, false);
    // Works only after the mark is cleared, as RestingStatus reads it from the document.
    model_.SetStatus(id, model_.RestingStatus(id));
    return;
  }
  while (RemoveFromQueue(id)) EndUnrun(id);
  model_.SetDisabledMark(id, true);
  model_.SetStatus(id, TaskStatus::Disabled);
}

bool TaskRunner::DeleteTasks(const std::vector<int>& ids, std::vector<int>* refused) {
  for (int id : ids) {
    if (id == currentId_ || model_.Status(id) == TaskStatus::Running) {
      if (refused) refused->push_back(id);
      continue;
    }
    // No finish is recorded here: the history goes with the element.
    while (RemoveFromQueue(id)) {
    }
    // Tasks deleted before a failure stay deleted.
    if (!model_.RemoveTask(id)) return false;
  }
  return true;
}

}  // namespace kv::sched
