// Opening the schedule at start-up: load the file, or, when it is missing or
// cannot be read, ask the user and start a new empty schedule. A file that
// could not be read is kept as "schedule.xml.bad" (and, through the save,
// "schedule.xml.bak") before it is replaced, so its tasks are never lost.
#pragma once
#include <functional>
#include <string>

#include "scheduler/core/schedule_doc.h"

namespace kv::sched {

extern const char kCreateQuestionTail[];   // "\n\nCreate new schedule database?..."
extern const char kCreateQuestionCaption[];  // "Schedule database file was not found"
extern const char kLoadFailedText[];       // "Unable to load database.\n\rProgram stopped."

enum class OpenOutcome { Opened, Declined, Failed };

// `ask` gets the question (the reason first) and answers Yes with true.
OpenOutcome OpenSchedule(ScheduleDocument& doc, const std::string& path,
                         const std::function<bool(const std::string& question)>& ask, std::string* error);

}  // namespace kv::sched
