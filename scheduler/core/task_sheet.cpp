#include "scheduler/core/task_sheet.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

namespace kv::sched {

PageCheck ValidateTaskProperties(const TaskPageInput& in, SchedTime now, bool adding, TaskFields* out) {
  if (in.name.empty()) return {PageField::Name, "Please enter task name"};
  if (in.projectFile.empty()) return {PageField::ProjectFile, "Please enter Korvo Mailer project name"};
  // The seconds of now, so that a start within the current minute is not in
  // the past.
  const SchedTime start = TruncateToMinute(in.pickedStart) + (now - TruncateToMinute(now));
  // An edited cyclic task may keep a start in the past: its next run follows
  // its last run, or it is due at the next check when it never ran.
  if (start < now && (adding || !in.cyclic))
    return {PageField::Start,
            "Please re-enter the starting date/time,\nKorvo Mailer can not schedule an event in the past"};
  TaskFields f;
  f.name = in.name;
  f.projectFile = in.projectFile;
  f.start = TruncateToMinute(in.pickedStart);
  f.cyclic = in.cyclic;
  if (f.cyclic) {
    f.period = static_cast<SchedSpan>(in.days) * kDay + static_cast<SchedSpan>(in.hours) * kHour +
               static_cast<SchedSpan>(in.minutes) * kMinute;
    if (f.period == 0) f.cyclic = false;
  }
  *out = f;
  return {};
}

PeriodParts SplitPeriod(SchedSpan period) {
  if (period < 0) period = 0;
  PeriodParts p;
  p.days = static_cast<unsigned>(period / kDay);
  p.hours = static_cast<unsigned>((period % kDay) / kHour);
  p.minutes = static_cast<unsigned>((period % kHour) / kMinute);
  return p;
}

std::string FormatHistoryDate(SchedTime t) {
  const CivilTime c = ToCivil(t);
  struct tm tm {};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // The weekday of the civil date (the zero date was a Saturday).
  const int64_t days = (t >= 0 ? t / kDay : (t - kDay + 1) / kDay);
  tm.tm_wday = static_cast<int>(((days + 6) % 7 + 7) % 7);
  char buf[128];
  const size_t n = strftime(buf, sizeof buf, "%A, %B %d, %Y, %I:%M %p", &tm);
  std::string s(buf, n);
  // Locales without AM and PM leave a trailing space.
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

HistoryTexts MakeHistoryTexts(const TaskFields& fields, const TaskHistory& history) {
  HistoryTexts h;
  h.name = fields.name;
  h.projectFile = fields.projectFile;
  h.initialStart = FormatHistoryDate(fields.start);
  h.cyclic = fields.cyclic;
  const PeriodParts p = SplitPeriod(fields.period);
  h.days = std::to_string(p.days);
  h.hours = std::to_string(p.hours);
  h.minutes = std::to_string(p.minutes);
  h.attempts = std::to_string(history.attempts);
  if (history.attempts == 0) {
    h.lastStarted = h.lastFinished = "None";
    return h;
  }
  h.lastStarted = FormatHistoryDate(history.lastStart);
  h.lastFinished = FormatHistoryDate(history.lastFinish);
  // The report keeps line feeds; a carriage return before one is dropped so
  // that the text control shows no stray characters.
  h.results.reserve(history.log.size());
  for (char ch : history.log)
    if (ch != '\r') h.results += ch;
  return h;
}

std::string AboutVersionText(const std::string& version, int build, const FileDay& written) {
  char buf[96];
  snprintf(buf, sizeof buf, "\nBuild number: %i\nDate: %02i/%02i/%4i", build, written.month, written.day,
           written.year);
  return "Version " + version + buf;
}

bool FileWriteDay(const std::string& path, FileDay* out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  struct tm tm {};
  const time_t t = st.st_mtime;
  if (!gmtime_r(&t, &tm)) return false;
  *out = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  return true;
}

}  // namespace kv::sched
