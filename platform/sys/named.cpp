// Named mutex and manual-reset event over flock() on files in the runtime
// folder. flock() locks belong to an open file description, so two objects
// in one process exclude each other just as two processes do, and the
// kernel drops a lock when its holder dies.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/sys/sys.h"
#include "platform/sys/sys_internal.h"

namespace kv::sys {
namespace {

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Creates `path` and any missing parents with mode 0700.
bool MakeDirs(const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = "empty folder name";
    return false;
  }
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = Errno("cannot create folder " + part, errno);
      return false;
    }
    if (pos == std::string::npos) return true;
  }
}

bool IsSeparator(char c) { return c == '/'; }

}  // namespace

namespace detail {

bool CheckPrivateDir(const std::string& dir, std::string* error) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    *error = Errno("cannot read folder " + dir, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "not a folder: " + dir;
    return false;
  }
  // A folder in a shared place such as /tmp could have been made by someone
  // else in advance to watch or steal our lock files.
  if (st.st_uid != geteuid()) {
    *error = "folder " + dir + " belongs to another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = "folder " + dir + " is writable by other users";
    return false;
  }
  return true;
}

bool PrivateDir(const std::string& dir, std::string* error) {
  return MakeDirs(dir, error) && CheckPrivateDir(dir, error);
}

bool RuntimeDirChecked(std::string* dir, std::string* error) {
  std::string path;
  if (const char* v = std::getenv("KORVO_RUNTIME_DIR"); v != nullptr && *v != '\0') {
    path = v;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x == '/') {
    path = std::string(x) + "/korvo-mailer";
  } else {
    path = "/tmp/korvo-mailer-" + std::to_string(geteuid());
  }
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  if (!PrivateDir(path, error)) return false;
  *dir = path;
  return true;
}

std::string FileNameFor(const std::string& name, const char* suffix, std::string* error) {
  if (name.empty()) {
    *error = "empty object name";
    return {};
  }
  // Letters, digits, '-' and '_' pass; everything else (notably '/', '\' and
  // a leading '.') becomes %XX, so a name can never leave the folder.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += suffix;
  if (out.size() > 240) {
    *error = "object name too long";
    return {};
  }
  return out;
}

}  // namespace detail

namespace {

// Full path of the object file, or "" with `error` set.
std::string ObjectPath(const std::string& name, const char* suffix, std::string* error) {
  std::string file = detail::FileNameFor(name, suffix, error);
  if (file.empty()) return {};
  std::string dir;
  if (!detail::RuntimeDirChecked(&dir, error)) return {};
  return dir + "/" + file;
}

int OpenObject(const std::string& path, bool create) {
  const int flags = O_CLOEXEC | O_NOFOLLOW | (create ? (O_RDWR | O_CREAT) : O_RDONLY);
  int fd;
  do {
    fd = open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

std::string RuntimeDir() {
  std::string dir, error;
  if (!detail::RuntimeDirChecked(&dir, &error)) return {};
  return dir;
}

// ---- NamedMutex ------------------------------------------------------------

NamedMutex::~NamedMutex() { Unlock(); }

bool NamedMutex::TryLock(const std::string& name, std::string* error) {
  Unlock();
  std::string why;
  const std::string path = ObjectPath(name, ".lock", &why);
  if (path.empty()) {
    SetError(error, why);
    return false;
  }
  return TryLockFile(path, error);
}

bool NamedMutex::TryLockFile(const std::string& path, std::string* error) {
  Unlock();
  if (path.empty()) {
    SetError(error, "empty lock file name");
    return false;
  }
  const int fd = OpenObject(path, true);
  if (fd < 0) {
    SetError(error, Errno("cannot open " + path, errno));
    return false;
  }
  if (FlockRetry(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err != EWOULDBLOCK) SetError(error, Errno("cannot lock " + path, err));
    return false;
  }
  // The file stays behind on Unlock: removing it would let a newcomer lock a
  // fresh file while an older waiter still locks the unlinked one.
  fd_ = fd;
  // The holder's PID, for the programs that must signal it (the relay's
  // configuration program stops the relay this way). Best effort: the lock
  // is what counts.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) {
    ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
    (void)ignored;
  }
  return true;
}

void NamedMutex::Unlock() {
  if (fd_ >= 0) {
    close(fd_);  // drops the lock
    fd_ = -1;
  }
}

bool NamedMutex::IsHeld(const std::string& name) {
  std::string why;
  const std::string path = ObjectPath(name, ".lock", &why);
  if (path.empty()) return false;
  const int fd = OpenObject(path, false);
  if (fd < 0) return false;
  const bool held = FlockRetry(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

namespace {

// True when process `pid` has a descriptor open on the file (dev, ino).
bool ProcessHasFileOpen(int pid, dev_t dev, ino_t ino) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::optional<int> NamedMutex::HolderPid(const std::string& name) {
  std::string why;
  const std::string path = ObjectPath(name, ".lock", &why);
  if (path.empty()) return std::nullopt;
  const int fd = OpenObject(path, false);
  if (fd < 0) return std::nullopt;
  std::optional<int> pid;
  struct stat st {};
  char buf[24] = {};
  if (FlockRetry(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && fstat(fd, &st) == 0) {
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    long value = 0;
    int digits = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && digits < 10; ++i, ++digits)
      value = value * 10 + (buf[i] - '0');
    if (digits > 0 && value > 0 && value <= 0x3fffffff && ProcessHasFileOpen(static_cast<int>(value), st.st_dev, st.st_ino))
      pid = static_cast<int>(value);
  }
  close(fd);
  return pid;
}

// ---- NamedEventOwner -------------------------------------------------------

NamedEventOwner::~NamedEventOwner() { Close(); }

bool NamedEventOwner::Create(const std::string& name, std::string* error) {
  Close();
  std::string why;
  const std::string path = ObjectPath(name, ".event", &why);
  if (path.empty()) {
    SetError(error, why);
    return false;
  }
  const int fd = OpenObject(path, true);
  if (fd < 0) {
    SetError(error, Errno("cannot create " + path, errno));
    return false;
  }
  fd_ = fd;
  path_ = path;
  reset_ = false;
  return true;
}

void NamedEventOwner::Reset() {
  if (fd_ < 0 || reset_) return;
  // Waiters hold their shared lock only for an instant; a bounded retry keeps
  // a second owner of the same name (which would hold it for good) from
  // hanging this one.
  for (int i = 0; i < 1000; ++i) {
    if (FlockRetry(fd_, LOCK_EX | LOCK_NB) == 0) {
      reset_ = true;
      return;
    }
    if (errno != EWOULDBLOCK) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void NamedEventOwner::Set() {
  if (fd_ < 0 || !reset_) return;
  FlockRetry(fd_, LOCK_UN);
  reset_ = false;
}

void NamedEventOwner::Close() {
  if (fd_ < 0) return;
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
  path_.clear();
  reset_ = false;
}

// ---- waiting ---------------------------------------------------------------

WaitResult WaitNamedEvent(const std::string& name, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(20);
  std::string why;
  const std::string path = ObjectPath(name, ".event", &why);
  if (path.empty()) return WaitResult::NoSuchEvent;
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Opened anew on every try: the owner may close (remove) the event while
    // we wait, and then we go on at once.
    const int fd = OpenObject(path, false);
    if (fd < 0) return WaitResult::NoSuchEvent;
    const bool got = FlockRetry(fd, LOCK_SH | LOCK_NB) == 0;
    close(fd);
    if (got) return WaitResult::Signalled;
    const auto now = Clock::now();
    if (now >= deadline) return WaitResult::TimedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
  }
}

}  // namespace kv::sys
