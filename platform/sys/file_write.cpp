/*
 * Puts file content on disk so that a name shows either the old or the complete new content, and
 * appends lines so that writers sharing a file do not mix them. Replacing and creating share one
 * path: a temporary file is opened, then given its mode, filled, fsynced and closed, and only then
 * does it get its final name, by rename or by link, before the folder is fsynced. The append path
 * works in place instead, under a flock held from measuring the file to undoing a partial write.
 * Results travel through errno, so its value is saved wherever a later close or unlink could
 * overwrite it.
 */
#include "platform/sys/file_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kv::sys {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Ownership is given up before closing, so the destructor cannot close the same number again, even
// when the close reports an error. An object that holds nothing counts as success.
bool UniqueFd::Close() {
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

// Empty parts are left out, so each entry still to be written has bytes in it and a result of 0
// means no progress, not an empty request. If all parts are empty, the call succeeds without
// touching the file.
bool WriteAllGather(int fd, std::initializer_list<std::string_view> parts) {
  if (parts.size() > kMaxGatherParts) {
    errno = EINVAL;
    return false;
  }
  iovec iov[kMaxGatherParts];
  size_t count = 0;
  for (std::string_view p : parts)
    if (!p.empty()) iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  size_t first = 0;
  while (first < count) {
    const ssize_t n = ::writev(fd, iov + first, static_cast<int>(count - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // A short write: skip the parts written whole, then the written front of
    // the next one.
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // With parts of 5 and 10 bytes and 8 written, the loop above passes the first part and leaves
    // 3, so the second entry now starts 3 bytes in with 7 to go.
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) { return WriteAllGather(fd, {data}); }

bool FsyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return false;
  if (::fsync(fd.get()) != 0) return false;
  return true;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result can be opened as a folder in
// each case.
std::string DirOf(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : path.substr(0, pos);
}

mode_t CurrentUmask() {
  // Linux reports it in /proc (since 4.7); umask() itself can only be read by
  // setting it, which races with other threads creating files.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  // The fallback has to set a mask to learn the old one; until the next call restores it, files
  // created by other threads get 022.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

namespace {

constexpr std::string_view kTemplateEnd = "XXXXXX";

// Opens the temporary file: a fixed name is truncated (no links followed), an
// empty one or a template becomes a unique name made exclusively.
UniqueFd OpenTemp(const std::string& path, const std::string& fixed, std::string* tmp) {
  if (!fixed.empty() && !std::string_view(fixed).ends_with(kTemplateEnd)) {
    *tmp = fixed;
    return UniqueFd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
  *tmp = fixed.empty() ? path + "." + std::string(kTemplateEnd) : fixed;
  // mkostemp replaces the X's inside the string itself, so the caller's tmp ends up holding the
  // real name needed for the later rename or unlink.
  return UniqueFd(::mkostemp(tmp->data(), O_CLOEXEC));
}

int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Writes the temporary file whole and durable; on failure it is removed, the
// step is named and the errno is returned.
int FillTemp(UniqueFd& fd, const std::string& tmp, mode_t mode, const std::function<bool(int)>& fill,
             ReplaceStep* step) {
  int e = 0;
  // The file is opened with at most 0600 when new, and fchmod, unlike open, ignores the umask, so
  // the mode given here is exactly what the file gets.
  if (::fchmod(fd.get(), mode) != 0) {
    e = ErrnoOr(EIO);
    *step = ReplaceStep::kCreate;
  } else if (!fill(fd.get())) {
    e = ErrnoOr(EIO);
    *step = ReplaceStep::kWrite;
  } else if (::fsync(fd.get()) != 0) {
    e = ErrnoOr(EIO);
    *step = ReplaceStep::kFlush;
  }
  // The close runs even after an earlier failure, but its error counts only if nothing failed
  // before, so the caller learns the first cause.
  if (!fd.Close() && e == 0) {
    e = ErrnoOr(EIO);
    *step = ReplaceStep::kClose;
  }
  if (e != 0) ::unlink(tmp.c_str());
  return e;
}

}  // namespace

int ReplaceFileWith(const std::string& path, const std::function<bool(int fd)>& fill, const ReplaceOptions& options) {
  ReplaceStep ignored = ReplaceStep::kNone;
  ReplaceStep* step = options.failedStep ? options.failedStep : &ignored;
  *step = ReplaceStep::kCreate;
  // An empty path would otherwise yield a temporary file named from the suffix alone in the
  // current folder.
  if (path.empty()) return ENOENT;
  // For example, 0666 under a umask of 022 becomes 0644. An existing plain file's mode then
  // replaces this result whole, without the umask.
  mode_t mode = options.applyUmask ? options.mode & ~CurrentUmask() : options.mode;
  struct stat st {};
  if (options.keepMode && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  std::string tmp;
  UniqueFd fd = OpenTemp(path, options.tempPath, &tmp);
  if (!fd.ok()) return errno;
  // Cleared so that a fill that returns false without setting errno is reported as EIO and not as
  // some older error.
  errno = 0;
  if (int e = FillTemp(fd, tmp, mode, fill, step); e != 0) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    *step = ReplaceStep::kRename;
    return e;
  }
  if (!FsyncDir(DirOf(path))) {
    *step = ReplaceStep::kSyncFolder;
    return errno;
  }
  *step = ReplaceStep::kNone;
  return 0;
}

int ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  return ReplaceFileWith(path, [data](int fd) { return WriteAll(fd, data); }, options);
}

int CreateFileOnce(const std::string& path, std::string_view data, mode_t mode) {
  if (path.empty()) return ENOENT;
  std::string tmp;
  UniqueFd fd = OpenTemp(path, {}, &tmp);
  if (!fd.ok()) return errno;
  errno = 0;
  ReplaceStep step = ReplaceStep::kNone;
  if (int e = FillTemp(fd, tmp, mode, [data](int f) { return WriteAll(f, data); }, &step); e != 0) return e;
  // Unlike rename, link refuses a name that exists, which is what lets just one of several racing
  // callers succeed. The temporary name is removed either way; on success the content lives on
  // under the new name.
  const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (!linked) return linkErr;
  return FsyncDir(DirOf(path)) ? 0 : errno;
}

UniqueFd OpenPlainFileForReading(const std::string& path, struct stat* st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.ok()) return fd;
  // errno is set after the close, which could change it.
  auto fail = [&fd](int error) {
    fd.reset();
    errno = error;
    return UniqueFd();
  };
  struct stat own {};
  if (st == nullptr) st = &own;
  if (::fstat(fd.get(), st) != 0) return fail(errno);
  if (!S_ISREG(st->st_mode)) return fail(S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Only O_NONBLOCK is taken out; the other status flags are written back as they were read.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

bool LockExclusive(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The lock is tried before the deadline is checked, so a wait of zero still makes one attempt.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

UniqueFd OpenLineFile(int dirFd, const std::string& name) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.ok()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

bool AppendWholeLine(int fd, std::string_view line, std::chrono::milliseconds wait, bool durable) {
  errno = 0;
  if (!LockExclusive(fd, wait)) {
    if (errno == 0 || errno == EINTR) errno = EWOULDBLOCK;
    return false;
  }
  // The size is read under the lock, so it marks where this line begins.
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  const bool ok = WriteAll(fd, line) && (!durable || ::fdatasync(fd) == 0);
  const int err = errno;
  // If a 50-byte line stops after 30 bytes in a 100-byte file, the size is 130 and is cut back to
  // 100. A line written whole whose fdatasync failed is cut too. This must happen before the
  // unlock, or another writer's line could be cut off with it.
  if (!ok && sized) {
    struct stat after {};
    if (::fstat(fd, &after) == 0 && after.st_size > before.st_size) {
      const int cut = ::ftruncate(fd, before.st_size);
      (void)cut;  // nothing more can be done about it; the failure is reported
    }
  }
  ::flock(fd, LOCK_UN);
  errno = err;
  return ok;
}

bool AppendLineLocked(int dirFd, const std::string& name, std::string_view line, std::chrono::milliseconds wait,
                      bool durable) {
  UniqueFd fd = OpenLineFile(dirFd, name);
  if (!fd.ok()) return false;
  if (AppendWholeLine(fd.get(), line, wait, durable)) return true;
  const int err = errno;
  fd.reset();
  errno = err;
  return false;
}

}  // namespace kv::sys
