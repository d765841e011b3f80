// Writing files: an owned descriptor, a write that finishes or fails, an
// atomic replace and a locked whole-line append. Every durable file of the
// programs (queue, settings, configuration, logs, keys) goes through here.
//
// Replace follows the queue writes of the mail servers we take as models:
// temporary file in the target's folder -> write -> fsync -> rename ->
// fsync of the folder, each step checked. Until the rename succeeds the old
// file stays as it was; the temporary file is removed on any failure.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

struct stat;

namespace kv::sys {

// A file descriptor closed by its destructor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports the result: a deferred write error shows here.
  // errno holds the reason on failure.
  bool Close();

 private:
  int fd_ = -1;
};

// Writes every byte, going on after short writes and EINTR. False with errno
// set on failure (EIO when the file took no bytes).
bool WriteAll(int fd, std::string_view data);
// The same for several parts written one after the other, in one system call
// where the file takes them all (a record's header and a body shared by many
// files, without joining them first). At most kMaxGatherParts parts (EINVAL
// for more).
inline constexpr size_t kMaxGatherParts = 16;
bool WriteAllGather(int fd, std::initializer_list<std::string_view> parts);

// fsync of a folder, so that a rename or a new name in it is durable. False
// with errno set on failure.
bool FsyncDir(const std::string& dir);

// The folder part of a path ("." when there is none).
std::string DirOf(const std::string& path);

// The step of a replace that failed.
enum class ReplaceStep { kNone, kCreate, kWrite, kFlush, kClose, kRename, kSyncFolder };

struct ReplaceOptions {
  // Mode of the new file; with keepMode, an existing file's mode wins.
  mode_t mode = 0644;
  bool keepMode = true;
  // Name of the temporary file in the same folder. Empty: a unique name made
  // from the target's (target.XXXXXX, created exclusively). A name ending in
  // XXXXXX is a template for a unique name; any other is truncated and used.
  std::string tempPath;
  // A new file gets `mode` less the process's umask, as open() would give it.
  bool applyUmask = false;
  // When set, receives the step that failed (kNone on success). A failure at
  // kSyncFolder comes after the rename: the new content is in place.
  ReplaceStep* failedStep = nullptr;
};

// The process's file creation mask, read without changing it.
mode_t CurrentUmask();

// Replaces `path` with `data` atomically. 0 on success, else the errno of the
// step that failed; the old file is left in place when the failure came
// before the rename (a failed folder fsync after it is still reported).
int ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

// The same with the content written by `fill` into the temporary file's
// descriptor; `fill` returns false (errno set) to give up.
int ReplaceFileWith(const std::string& path, const std::function<bool(int fd)>& fill,
                    const ReplaceOptions& options = {});

// Creates `path` with `data` only if no file has that name yet: the content
// is written and fsynced under a temporary name, then linked to its name, so
// the file under the name is always whole. 0 when this call made the file,
// EEXIST when another got there first, else the errno of the failed step.
int CreateFileOnce(const std::string& path, std::string_view data, mode_t mode);

// Opens `path` for reading when it is a plain file (links followed), and
// only then: a name picked by a user may be a FIFO, whose open would wait
// for a writer for good, a terminal or a device. The open itself does not
// wait (O_NONBLOCK, O_NOCTTY); fstat then checks the type, and the
// descriptor is made blocking again for the reads. `st`, when given, gets
// the fstat of the opened file. Failure: an invalid descriptor and errno,
// the open's own, EISDIR for a folder, EINVAL for anything else that is not
// a plain file.
UniqueFd OpenPlainFileForReading(const std::string& path, struct stat* st = nullptr);

// Takes the exclusive flock of the open file `fd`, waiting at most `wait`.
// False when it is not had in time or cannot be taken.
bool LockExclusive(int fd, std::chrono::milliseconds wait);

// Opens the file `name` in the folder `dirFd` for appending, creating it with
// mode 0644; it must be a plain file (no links followed). An invalid
// descriptor and errno on failure (EINVAL for anything but a plain file).
UniqueFd OpenLineFile(int dirFd, const std::string& name);

// Appends `line` (a whole line with its end) to `fd` (from OpenLineFile)
// under an exclusive flock of the file, the lock every writer of a shared
// line file takes, waiting at most `wait` for it. A line that cannot be
// written whole (a full disk) is cut off again, so that the file never keeps
// half a line for the next one to run into. With `durable` the line is also
// on disk (fdatasync) when the call returns true. False with errno set when
// the lock is not had in time (EWOULDBLOCK) or the write fails.
bool AppendWholeLine(int fd, std::string_view line, std::chrono::milliseconds wait, bool durable = false);

// OpenLineFile, then AppendWholeLine.
bool AppendLineLocked(int dirFd, const std::string& name, std::string_view line, std::chrono::milliseconds wait,
                      bool durable = false);

}  // namespace kv::sys
