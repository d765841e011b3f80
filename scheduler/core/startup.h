// Opening the schedule at start-up: claim the file for this scheduler, then
// load it, or, when it is missing or cannot be read, ask the user and start a
// new empty schedule. A file that could not be read is moved to
// "schedule.xml.bad" (".bad.2", ".bad.3"... when an earlier one is there)
// before the new one is saved, so its tasks are never lost; the
// "schedule.xml.bak" of the last good schedule stays as it is.
#pragma once
#include <functional>
#include <string>

#include "platform/sys/sys.h"
#include "scheduler/core/schedule_doc.h"

namespace kv::sched {

// One scheduler per schedule file. The single-instance lock of the program
// lives in the session's runtime folder, so a scheduler started from another
// session (cron, su, a login without XDG_RUNTIME_DIR) would run beside the
// first and send its due mailings a second time. A running scheduler
// therefore also holds an exclusive lock on "<schedule>.lock" beside the
// file for as long as it runs; the kernel drops it with the process, so no
// stale lock blocks a later start. Creates the file's folder when missing.
enum class ClaimOutcome { Claimed, InUse, Failed };
ClaimOutcome ClaimSchedule(kv::sys::NamedMutex& lock, const std::string& schedulePath, std::string* error);

extern const char kScheduleInUseCaption[];  // "Scheduler already running"
// What a second scheduler on the same file tells the user before it ends.
std::string ScheduleInUseText(const std::string& schedulePath);
// Why a scheduler that could not take the lock ends.
std::string ScheduleLockFailedText(const std::string& reason);

extern const char kCreateQuestionTail[];   // "\n\nCreate new schedule database?..."
extern const char kCreateQuestionCaption[];  // "Schedule database file was not found"
extern const char kLoadFailedText[];       // "Unable to load database.\n\rProgram stopped."

enum class OpenOutcome { Opened, Declined, Failed };


// `ask` gets the question (the reason first) and answers Yes with true.
OpenOutcome OpenSchedule(ScheduleDocument& doc, const std::string& path,
                         const std::function<bool(const std::string& question)>& ask, std::string* error);

}  // namespace kv::sched
