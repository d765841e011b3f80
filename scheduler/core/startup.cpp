#include "scheduler/core/startup.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace kv::sched {

const char kCreateQuestionTail[] =
    "\n\nCreate new schedule database?\n\nPresss Yes to create new database file.\nPress No to exit the application.";
const char kCreateQuestionCaption[] = "Schedule database file was not found";
const char kLoadFailedText[] = "Unable to load database.\n\rProgram stopped.";
const char kScheduleInUseCaption[] = "Scheduler already running";

std::string ScheduleInUseText(const std::string& schedulePath) {
  return "Another scheduler is already running with the schedule file\n" + schedulePath +
         "\n(it may have been started from another session).\n\nThis copy ends without running any task.";
}

std::string ScheduleLockFailedText(const std::string& reason) {
  return "Unable to lock the schedule file: " + reason + "\n\rProgram stopped.";
}

namespace {

// The schedule's folder, private to the user, made when missing (the file
// itself comes later, after the user's answer).
void MakeScheduleFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::path(path).parent_path();
  if (dir.empty() || fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

}  // namespace

ClaimOutcome ClaimSchedule(kv::sys::NamedMutex& lock, const std::string& schedulePath, std::string* error) {
  MakeScheduleFolder(schedulePath);
  std::string why;
  if (lock.TryLockFile(schedulePath + ".lock", &why)) return ClaimOutcome::Claimed;
  if (why.empty()) return ClaimOutcome::InUse;
  *error = why;
  return ClaimOutcome::Failed;
}

OpenOutcome OpenSchedule(ScheduleDocument& doc, const std::string& path,
                         const std::function<bool(const std::string& question)>& ask, std::string* error) {
  std::string reason;
  if (doc.Load(path, &reason)) return OpenOutcome::Opened;
  if (!ask(reason + kCreateQuestionTail)) return OpenOutcome::Declined;

  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::path(path).parent_path();
  fs::create_directories(dir, ec);
  if (!dir.empty()) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  // Copied and replaced under one hold of the save lock, so that no other
  // save lands between the copy and the replacement unkept.
  ScheduleSaveLock lock;
  std::string ignored;
  const bool locked = lock.Acquire(path, &ignored);
  // The unreadable file stays beside the new one.
  struct stat st = {};
  if (::stat(path.c_str(), &st) == 0) fs::copy_file(path, path + ".bad", fs::copy_options::overwrite_existing, ec);

  if (!doc.LoadXml(kNewScheduleText, &reason)) {
    *error = kLoadFailedText;
    return OpenOutcome::Failed;
  }
  if (locked) doc.Save(path, lock, &ignored);
  return OpenOutcome::Opened;
}

}  // namespace kv::sched
