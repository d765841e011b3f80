// The scheduler's tasks as the main window shows them: one row per task of
// the schedule document with its displayed status, the due-time rule, and
// every change of the document (add, edit, delete, disable, the start and the
// end of a run), each saved at once.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scheduler/core/sched_time.h"
#include "scheduler/core/schedule_doc.h"

namespace kv::sched {

// Shown only, never stored (apart from Disabled, which the file keeps); the
// value is also the row's image index.
enum class TaskStatus { Running = 0, Pending, Stopped, Queued, Suspended, Disabled, Interrupted };
const char* StatusText(TaskStatus s);
constexpr int kStatusCount = 7;

// What the due-time rule reads of a task.
struct TaskTimes {
  bool cyclic = false;
  SchedTime start = kZeroDate;
  SchedTime lastStart = kZeroDate;
  SchedTime lastFinish = kZeroDate;
  SchedSpan period = 0;
  int attempts = 0;
};

// A non-cyclic task whose last start has no finish after it: the program
// ended while it was sending. It is not started again by itself, so a
// mailing never goes out twice; the user may run it by hand.
bool IsInterrupted(const TaskTimes& t);

// The next run of a task, or nullopt when it will not run again by itself:
//   start not earlier than now     -> start
//   never started                  -> start
//   cyclic                         -> later of last start and last finish, plus the period
//   interrupted                    -> none
//   non-cyclic, run since its start -> none (until the start is moved past the last finish)
//   otherwise                      -> start
std::optional<SchedTime> ComputeNextRun(const TaskTimes& t, SchedTime now);

// A task's settings as the property page edits them.
struct TaskFields {
  std::string name;
  std::string projectFile;
  SchedTime start = kZeroDate;  // seconds 0
  bool cyclic = false;
  SchedSpan period = 0;
};

// What the history page shows.
struct TaskHistory {
  int attempts = 0;
  SchedTime lastStart = kZeroDate;
  SchedTime lastFinish = kZeroDate;
  std::string log;
};

// The texts of a row.
struct RowView {
  int id = 0;
  TaskStatus status = TaskStatus::Stopped;
  std::string name, projectFile, statusText, lastRun, nextRun;
};

class TaskModel {
 public:
  struct Row {
    int id;
    TaskStatus status;
  };

  TaskModel(ScheduleDocument& doc, std::string path, IClock& clock);

  // Makes one row per task element; a task whose layout cannot be read
  // still gets its row.
  void LoadRows();
  const std::vector<Row>& rows() const { return rows_; }
  bool HasRow(int id) const;
  TaskStatus Status(int id) const;
  void SetStatus(int id, TaskStatus status);
  // The status a task that neither runs nor waits shows: Disabled,
  // Interrupted or Stopped.
  TaskStatus RestingStatus(int id) const;
  RowView View(int id) const;

  bool ReadTimes(int id, TaskTimes* out) const;
  bool ReadFields(int id, TaskFields* fields, TaskHistory* history) const;

  // The start of a run: last start = `when`, attempts + 1, saved. False
  // (nothing to run) when the task cannot be found or the save fails.
  bool RecordStart(int id, SchedTime when);
  // The end of a run: last finish and report, saved. False when the task
  // is gone or a step fails; the document keeps what was written.
  bool RecordFinish(int id, SchedTime when, const std::string& report);

  // A new task (status Stopped); nullopt when the element could not be made.
  // A failed save is not reported: the document keeps the task.
  std::optional<int> AddTask(const TaskFields& fields);
  bool EditTask(int id, const TaskFields& fields);
  // Removes the task's element and row; false when it is not found or the
  // save fails (the row goes either way once the element is gone).
  bool RemoveTask(int id);
  // Keeps the disabled mark in the file.
  bool SetDisabledMark(int id, bool disabled);

  bool Save(std::string* error = nullptr);
  IClock& clock() { return clock_; }
  const std::string& path() const { return path_; }
  ScheduleDocument& document() { return doc_; }

  // Row notices for the window.
  std::function<void(int id)> onRowChanged;
  std::function<void(int id)> onRowAdded;
  std::function<void(int id)> onRowRemoved;

 private:
  Row* FindRow(int id);
  const Row* FindRow(int id) const;
  void AppendRow(int id, TaskStatus status);
  void Changed(int id);
  bool WriteFields(XmlNode task, const TaskFields& fields);

  ScheduleDocument& doc_;
  std::string path_;
  IClock& clock_;
  std::vector<Row> rows_;                        // in list order
  std::unordered_map<int, size_t> rowIndex_;     // task id -> its place in rows_
};

}  // namespace kv::sched
