// The scheduler's run control: the due check of the timer, the run queue
// (first in, first out, each task at most once), the busy state, starting a
// task's project through the sending client, the run report from the
// client's events, and stopping. Everything runs on the window's thread; the
// client's events arrive there through its event queue.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scheduler/core/run_report.h"
#include "scheduler/core/task_model.h"
#include "shared/smtp_client_config.h"

namespace kv::sched {

// The one project and one sending client every run uses.
class ISendBackend {
 public:
  virtual ~ISendBackend() = default;
  // False with the engine's description when the project does not open.
  virtual bool OpenProject(const std::string& path, std::string* error) = 0;
  virtual void CloseProject() = 0;
  // What the sending configuration takes from the open project.
  virtual bool ReadProject(kv::shared::SendingProject* out, std::string* error) = 0;
  virtual kv::shared::ISmtpClientSettingsTarget& Client() = 0;
  // The description of the error a refused property put left.
  virtual std::string TakeErrorDescription() = 0;
  // Starts the real send (never a test run); returns at once.
  virtual bool SendMail(std::string* error) = 0;
  virtual void Stop() = 0;
  // At the run's end: why its results file is missing or incomplete; ""
  // when it was written whole.
  virtual std::string ResultsFileError() { return ""; }
};

// The events of the sending client, as the runner takes them.
class IRunEvents {
 public:
  virtual ~IRunEvents() = default;
  virtual void OnSendStart(int retryCount, int pass, int32_t records) = 0;
  virtual void OnProgressTotal(int thread, int result, const std::string& message) = 0;
  virtual void OnSendComplete() = 0;
};

// The due check's timer: the first check a minute after the window opens,
// then every ten seconds.
struct TimerDelays {
  std::chrono::milliseconds first{60000};
  std::chrono::milliseconds period{10000};
};

class TaskRunner final : public IRunEvents {
 public:
  TaskRunner(TaskModel& model, ISendBackend& backend, kv::shared::ConfigureEnvironment& env);

  // Timer: queues and starts every due task, in list order.
  void DueCheck();
  // Run command: only from Pending, Stopped or Interrupted; false when
  // nothing was started.
  bool RunNow(int id);
  // Starts a task (its start already recorded, the row Queued), or queues
  // it while another one runs.
  void RunTask(int id);
  // Stop command (`all` false) or the close path (`all` true). A queued
  // task only leaves the queue; the client is told to stop only for the
  // task that is sending, or always on the close path.
  void StopTask(int selectedId, bool all);
  // The close path: stops the send in progress and every queued task.
  // True while a run still has to end (the window waits for it).
  bool StopForExit();
  // Toggles Disabled (kept in the file); not for a running task.
  void ToggleDisabled(int id);
  // Deletes tasks in the given order; the running task is refused (its id
  // goes to `refused`). False when a lookup, removal or save failed (the
  // command ends there).
  bool DeleteTasks(const std::vector<int>& ids, std::vector<int>* refused);
  // The Task options command may not edit the running or a queued task.
  bool IsBusyWith(int id) const;

  bool busy() const { return busy_; }
  int currentTask() const { return currentId_; }
  const std::deque<int>& queue() const { return queue_; }
  const std::string& lastReport() const { return lastReport_; }

  // IRunEvents
  void OnSendStart(int retryCount, int pass, int32_t records) override;
  void OnProgressTotal(int thread, int result, const std::string& message) override;
  void OnSendComplete() override;

  // Messages for the user (the relay configuration program did not start).
  std::function<void(const std::string& text)> onError;

  // A run to the local relay that has just started it waits, without
  // blocking, until the relay says it runs or ends: the window calls
  // PollRelayStart from a timer while WaitingForRelay, and onRelayWait tells
  // it when a wait begins. A relay that could not start ends the run as one
  // that fails to start, with the relay's reason in its report.
  bool WaitingForRelay() const { return relayStart_ != nullptr; }
  void PollRelayStart();
  std::function<void()> onRelayWait;

 private:
  bool RemoveFromQueue(int id);
  void FailToStart(int id, const std::string& description);
  // The end of RunTask once the relay is known to run: the send itself.
  void BeginSend(int id);
  // The run's end; `resultsError` as RunReport::Complete takes it.
  void Complete(const std::string& resultsError = "");
  // A queued task that leaves the queue unrun: its recorded start gets a
  // finish, so it is not due again at once.
  void EndUnrun(int id);

  TaskModel& model_;
  ISendBackend& backend_;
  kv::shared::ConfigureEnvironment& env_;
  bool busy_ = false;
  int currentId_ = 0;
  std::deque<int> queue_;
  RunReport report_;
  std::string notes_;  // lines before the report (credentials, POP3 login)
  std::string lastReport_;
  std::string logFile_;  // the results file of the run being started
  std::shared_ptr<kv::shared::RelayStartWatch> relayStart_;
  bool relayStopped_ = false;  // Stop came while the run waited for the relay
};

}  // namespace kv::sched
