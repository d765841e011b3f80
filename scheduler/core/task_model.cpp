/*
 * Builds one row per task of the schedule document, works out when a task is next due, and writes
 * changes back to the file. A row holds just an id and a status; names, times and logs are read
 * from the document on each call, so there is no second copy to keep in step. Changes go to the
 * document first and are saved, then the row is adjusted and the window is told. LoadRows fills
 * the rows from the document and calls no row notice.
 */
#include "scheduler/core/task_model.h"

#include <algorithm>

namespace kv::sched {

const char* StatusText(TaskStatus s) {
  static const char* const kTexts[kStatusCount] = {"Running",   "Pending",  "Stopped",    "Queued",
                                                   "Suspended", "Disabled", "Interrupted"};
  const int i = static_cast<int>(s);
  return i >= 0 && i < kStatusCount ? kTexts[i] : "";
}

bool IsInterrupted(const TaskTimes& t) {
  // The comparison is strict, so a finish equal to the start counts as finished. A start of
  // 10:05:00 with a finish of 10:05:20 is complete; with a finish left from yesterday it is
  // interrupted.
  return !t.cyclic && t.lastStart > kZeroDate && t.lastFinish < t.lastStart;
}

// The order of the tests is part of the rule. The result may lie in the past, which the due check
// takes as due now. A cyclic task last started at 10:00 and finished at 10:07, with a period of
// one hour, gets 11:07.
std::optional<SchedTime> ComputeNextRun(const TaskTimes& t, SchedTime now) {
  if (t.start >= now) return t.start;
  if (t.lastStart == kZeroDate) return t.start;
  if (t.cyclic) return std::max(t.lastStart, t.lastFinish) + t.period;
  if (IsInterrupted(t)) return std::nullopt;
  // Compares the last finish with the start, so moving the start re-arms the task: finished at
  // 10:05 and moved to 12:00, it falls through to the last line once 12:00 has passed.
  if (t.attempts != 0 && t.lastFinish >= t.start) return std::nullopt;
  return t.start;
}

TaskModel::TaskModel(ScheduleDocument& doc, std::string path, IClock& clock)
    : doc_(doc), path_(std::move(path)), clock_(clock) {}

void TaskModel::LoadRows() {
  rows_.clear();
  rowIndex_.clear();
  for (XmlNode task : doc_.Tasks()) {
    int id = 0;
    // Of two elements with the same id the first keeps the row, since the index has one place per
    // id. Zero must stay out: the runner uses it for "no task".
    if (!ScheduleDocument::ReadFirstAttrInt(task, &id) || id <= 0 || HasRow(id)) continue;
    AppendRow(id, RestingStatus(id));
  }
}

void TaskModel::AppendRow(int id, TaskStatus status) {
  // Taken before the push, the size is the place the new row will get.
  rowIndex_[id] = rows_.size();
  rows_.push_back({id, status});
}

// The pointer is good only until rows_ grows or loses a row.
TaskModel::Row* TaskModel::FindRow(int id) {
  const auto it = rowIndex_.find(id);
  return it == rowIndex_.end() ? nullptr : &rows_[it->second];
}
const TaskModel::Row* TaskModel::FindRow(int id) const {
  const auto it = rowIndex_.find(id);
  return it == rowIndex_.end() ? nullptr : &rows_[it->second];
}
bool TaskModel::HasRow(int id) const { return FindRow(id) != nullptr; }

TaskStatus TaskModel::Status(int id) const {
  const Row* r = FindRow(id);
  // An unknown id also reads as Stopped; a caller that must tell the two apart asks HasRow.
  return r ? r->status : TaskStatus::Stopped;
}

void TaskModel::SetStatus(int id, TaskStatus status) {
  if (Row* r = FindRow(id)) {
    r->status = status;
    Changed(id);
  }
}

void TaskModel::Changed(int id) {
  if (onRowChanged) onRowChanged(id);
}

TaskStatus TaskModel::RestingStatus(int id) const {
  XmlNode task = doc_.FindTask(id);
  if (ScheduleDocument::IsDisabled(task)) return TaskStatus::Disabled;
  TaskTimes t;
  if (ReadTimes(id, &t) && IsInterrupted(t)) return TaskStatus::Interrupted;
  return TaskStatus::Stopped;
}

bool TaskModel::ReadTimes(int id, TaskTimes* out) const {
  XmlNode task = doc_.FindTask(id);
  if (!task) return false;
  // Filled locally and copied at the end, so a failed read leaves the caller's values untouched.
  TaskTimes t;
  XmlNode cyclic = doc_.Select(task, "cyclic_mode");
  XmlNode history = doc_.Select(task, "history");
  int enabled = 0;
  if (!cyclic || !history || !ScheduleDocument::GetFirstAttrInt(cyclic, &enabled) ||
      !ScheduleDocument::GetFirstAttrInt(history, &t.attempts))
    return false;
  t.cyclic = enabled != 0;
  SchedTime periodDate = kZeroDate;
  if (!doc_.GetDate(task, "start_time", &t.start) || !doc_.GetDate(cyclic, "period", &periodDate) ||
      !doc_.GetDate(task, ".//last_start_time", &t.lastStart) ||
      !doc_.GetDate(task, ".//last_finish_time", &t.lastFinish))
    return false;
  // The file keeps the period as a date counted from the zero date: one hour after kZeroDate means
  // a period of one hour. WriteFields does the reverse.
  t.period = periodDate - kZeroDate;
  *out = t;
  return true;
}

bool TaskModel::ReadFields(int id, TaskFields* fields, TaskHistory* history) const {
  XmlNode task = doc_.FindTask(id);
  TaskTimes t;
  if (!task || !ReadTimes(id, &t)) return false;
  TaskFields f;
  TaskHistory h;
  if (!doc_.GetText(task, "name", &f.name) || !doc_.GetText(task, "project_file", &f.projectFile) ||
      !doc_.GetText(task, ".//log", &h.log))
    return false;
  f.start = t.start;
  f.cyclic = t.cyclic;
  f.period = t.period;
  h.attempts = t.attempts;
  h.lastStart = t.lastStart;
  h.lastFinish = t.lastFinish;
  // Either target may be null when the caller wants just the other half.
  if (fields) *fields = f;
  if (history) *history = h;
  return true;
}

RowView TaskModel::View(int id) const {
  RowView v;
  v.id = id;
  v.status = Status(id);
  v.statusText = StatusText(v.status);
  XmlNode task = doc_.FindTask(id);
  if (task) {
    doc_.GetText(task, "name", &v.name);
    doc_.GetText(task, "project_file", &v.projectFile);
  }
  TaskTimes t;
  const bool times = ReadTimes(id, &t);
  v.lastRun = times && t.lastStart > kZeroDate ? FormatListDate(t.lastStart) : "None";
  if (v.lastRun.empty() || v.lastRun.find("Invalid") != std::string::npos) v.lastRun = "None";
  if (v.status == TaskStatus::Queued || v.status == TaskStatus::Running) {
    v.nextRun = "N/A";
  } else {
    const auto next = times ? ComputeNextRun(t, clock_.Now()) : std::nullopt;
    v.nextRun = next ? FormatListDate(*next) : "None";
  }
  return v;
}

bool TaskModel::Save(std::string* error) {
  std::string ignored;
  return doc_.Save(path_, error ? error : &ignored);
}

// Saved before anything is sent, so that a program ending in mid-run leaves a start without a
// later finish, which IsInterrupted recognizes at the next load.
bool TaskModel::RecordStart(int id, SchedTime when) {
  XmlNode task = doc_.FindTask(id);
  XmlNode history = task ? doc_.Select(task, "history") : nullptr;
  int attempts = 0;
  if (!history || !ScheduleDocument::GetFirstAttrInt(history, &attempts)) return false;
  if (!doc_.SetDate(task, ".//last_start_time", when) || !ScheduleDocument::SetFirstAttrInt(history, attempts + 1))
    return false;
  return Save();
}

bool TaskModel::RecordFinish(int id, SchedTime when, const std::string& report) {
  XmlNode task = doc_.FindTask(id);
  if (!task) return false;
  if (!doc_.SetDate(task, ".//last_finish_time", when) || !doc_.SetText(task, ".//log", report)) return false;
  return Save();
}

bool TaskModel::WriteFields(XmlNode task, const TaskFields& f) {
  XmlNode cyclic = doc_.Select(task, "cyclic_mode");
  if (!doc_.SetText(task, "name", f.name) || !doc_.SetText(task, "project_file", f.projectFile) ||
      !doc_.SetDate(task, "start_time", TruncateToMinute(f.start)) || !cyclic ||
      !ScheduleDocument::SetFirstAttrInt(cyclic, f.cyclic ? 1 : 0))
    return false;
  // A task that is not cyclic keeps the period already in its element.
  if (f.cyclic && !doc_.SetDate(cyclic, "period", kZeroDate + f.period)) return false;
  return true;
}

std::optional<int> TaskModel::AddTask(const TaskFields& fields) {
  int id = 0;
  XmlNode task = doc_.CreateTaskElement(&id);
  if (!task) return std::nullopt;
  if (!WriteFields(task, fields)) {
    // Takes the half-filled element out again, so a later save cannot write it.
    doc_.RemoveTask(task);
    return std::nullopt;
  }
  Save();
  AppendRow(id, TaskStatus::Stopped);
  if (onRowAdded) onRowAdded(id);
  return id;
}

bool TaskModel::EditTask(int id, const TaskFields& fields) {
  XmlNode task = doc_.FindTask(id);
  if (!task || !WriteFields(task, fields)) return false;
  const bool saved = Save();
  if (Row* r = FindRow(id)) {
    // An edit can change these two: an Interrupted task made cyclic becomes Stopped. Other
    // statuses belong to the runner or to the disabled mark and stay.
    if (r->status == TaskStatus::Stopped || r->status == TaskStatus::Interrupted) r->status = RestingStatus(id);
    Changed(id);
  }
  return saved;
}

bool TaskModel::RemoveTask(int id) {
  XmlNode task = doc_.FindTask(id);
  if (!task || !doc_.RemoveTask(task)) return false;
  const bool saved = Save();
  if (const auto it = rowIndex_.find(id); it != rowIndex_.end()) {
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(it->second));
    rowIndex_.erase(it);
    // Rows behind the erased one move up, so their places are renumbered: with place 1 of four
    // gone, 2 and 3 become 1 and 2.
    for (size_t i = 0; i < rows_.size(); ++i) rowIndex_[rows_[i].id] = i;
  }
  if (onRowRemoved) onRowRemoved(id);
  return saved;
}

bool TaskModel::SetDisabledMark(int id, bool disabled) {
  XmlNode task = doc_.FindTask(id);
  if (!task) return false;
  ScheduleDocument::SetDisabled(task, disabled);
  return Save();
}

}  // namespace kv::sched
