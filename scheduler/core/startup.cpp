#include "scheduler/core/startup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/sys/file_write.h"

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

// Moves `from` to `to` unless a file has that name already (EEXIST then):
// a rename that replaces nothing, or, where the file system has no such
// rename, a second link and the old name removed, or, without links either,
// a whole copy made under the new name before the old one goes. 0 or the
// errno of the step that failed.
int MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : errno;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return errno;
  std::ifstream in(from, std::ios::binary);
  if (!in) return errno ? errno : EIO;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return EIO;
  if (const int e = kv::sys::CreateFileOnce(to, bytes, 0600); e != 0) return e;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

// The most unreadable schedules kept side by side (".bad" to ".bad.N").
constexpr int kMaxKeptSchedules = 1000;

// Moves the schedule file at `path` to the first free name of
// "<path>.bad", "<path>.bad.2"... without overwriting one; no file at `path`
// is success with nothing moved. False with the reason when it stays.
bool KeepUnreadableSchedule(const std::string& path, std::string* error) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = "Cannot keep the unreadable schedule file \"" + path + "\": " + strerror(errno) + ".";
    return false;
  }
  for (int n = 1; n <= kMaxKeptSchedules; ++n) {
    const std::string name = path + ".bad" + (n == 1 ? std::string() : "." + std::to_string(n));
    const int e = MoveWithoutReplacing(path, name);
    if (e == EEXIST) continue;
    if (e != 0) {
      *error = "Cannot keep the unreadable schedule file \"" + path + "\" as \"" + name + "\": " + strerror(e) + ".";
      return false;
    }
    kv::sys::FsyncDir(kv::sys::DirOf(path));
    return true;
  }
  *error = "Cannot keep the unreadable schedule file \"" + path + "\": " + strerror(EEXIST) + ".";
  return false;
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
  // Moved aside and replaced under one hold of the save lock, so that no
  // other save lands in between. The file that could not be read goes to a
  // name of its own, never into the ".bak": that one holds the last good
  // schedule, and the new schedule's saves leave it as it is.
  ScheduleSaveLock lock;
  std::string ignored;
  const bool locked = lock.Acquire(path, &ignored);
  if (!KeepUnreadableSchedule(path, error)) {
    *error += "\n\r";
    *error += "Program stopped.";
    return OpenOutcome::Failed;
  }

  if (!doc.LoadXml(kNewScheduleText, &reason)) {
    *error = kLoadFailedText;
    return OpenOutcome::Failed;
  }
  struct stat st = {};
  doc.KeepExistingBackup(::lstat((path + ".bak").c_str(), &st) == 0);
  if (locked) doc.Save(path, lock, &ignored);
  return OpenOutcome::Opened;
}

}  // namespace kv::sched
