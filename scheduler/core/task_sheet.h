// What the task property sheet computes: the OK check of its "Properties"
// page, the period as the page shows it, and the texts of the read-only
// "History" page. The window classes only copy these to and from controls.
#pragma once
#include <string>

#include "scheduler/core/sched_time.h"
#include "scheduler/core/task_model.h"

namespace kv::sched {

// The "Properties" page as read from its controls: the picker date and time
// (seconds ignored) and the period typed as days, hours and minutes (an
// empty field is 0; hours and minutes are not limited to a day or an hour).
struct TaskPageInput {
  std::string name, projectFile;
  SchedTime pickedStart = kZeroDate;
  bool cyclic = false;
  unsigned days = 0, hours = 0, minutes = 0;
};
enum class PageField { None, Name, ProjectFile, Start };
struct PageCheck {
  PageField field = PageField::None;  // where the focus goes when refused
  std::string message;                // empty: accepted
};

// The OK check. `now` to the second. A start within the current minute is
// not in the past; a start in the past is refused when adding, and when
// editing a task that is not cyclic. A cyclic task with a zero period is
// accepted as not cyclic. On success `out` holds the task with its start at
// seconds 0 and, when not cyclic, a zero period.
PageCheck ValidateTaskProperties(const TaskPageInput& in, SchedTime now, bool adding, TaskFields* out);

// A period as the page shows it: whole days, the remaining whole hours and
// the remaining whole minutes (30 hours: 1, 6, 0).
struct PeriodParts {
  unsigned days = 0, hours = 0, minutes = 0;
};
PeriodParts SplitPeriod(SchedSpan period);

// A date and time on the "History" page: the long date in the user's locale
// and the 12-hour time with AM or PM ("Monday, January 22, 2001, 10:30 AM").
std::string FormatHistoryDate(SchedTime t);

// The texts of the "History" page. The period fields and their group are
// shown only when `cyclic`; a task that never ran shows "None" twice, "0"
// attempts and no results.
struct HistoryTexts {
  std::string name, projectFile, initialStart;
  bool cyclic = false;
  std::string days, hours, minutes;
  std::string lastStarted, lastFinished, attempts, results;
};
HistoryTexts MakeHistoryTexts(const TaskFields& fields, const TaskHistory& history);

// The About box's version text: "Version 3.00\nBuild number: 0\nDate: 01/22/2001".
// The date is the program file's last-write day (UTC).
struct FileDay {
  int year = 0, month = 0, day = 0;
};
std::string AboutVersionText(const std::string& version, int build, const FileDay& written);
// The last-write day (UTC) of the file at `path`; false when it cannot be read.
bool FileWriteDay(const std::string& path, FileDay* out);

}  // namespace kv::sched
