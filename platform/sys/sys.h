// Process-level services: named mutex and manual-reset event, the process
// list, detached program start, opening documents, and data protection.
//
// Named objects are flock()s on files in the runtime folder
// $KORVO_RUNTIME_DIR (default $XDG_RUNTIME_DIR/korvo-mailer, else
// /tmp/korvo-mailer-UID, mode 0700). A lock dies with its process.
// A manual-reset event is "reset" (not signalled) while its owner holds an
// exclusive lock on its file, and signalled otherwise; a waiter polls for a
// shared lock until its time-out and goes on at once when the file does not
// exist.
#pragma once
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::sys {

std::string RuntimeDir();   // created 0700 on first use

// True for the errors that say this machine is short of something right now
// (descriptors, memory, disk space, socket buffers) rather than that the
// operation itself is wrong: a local, temporary failure, to be tried again
// once something has been freed.
inline bool IsResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOSPC || err == ENOBUFS;
}

// One holder per name across the machine's processes.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  // Tries to take the mutex without waiting. False when another process (or
  // another NamedMutex object) holds it; `error` gets a reason on failure to
  // create the lock file.
  bool TryLock(const std::string& name, std::string* error = nullptr);
  // The same over the lock file `path` itself (created 0600 when missing,
  // never through a symbolic link): one holder per file, whichever runtime
  // folder the holders' sessions have. For a program whose data lives in a
  // folder of its own (a queue, a schedule), so that two copies started from
  // different sessions cannot both work on it.
  bool TryLockFile(const std::string& path, std::string* error = nullptr);
  void Unlock();
  bool Held() const { return fd_ >= 0; }
  // True when some process holds the named mutex now.
  static bool IsHeld(const std::string& name);
  // The process that holds the named mutex now: the holder writes its PID
  // into the lock file, and the PID counts only while that process has the
  // file open (a stale or forged number names nobody). nullopt when nobody
  // holds it or the holder is not known (yet).
  static std::optional<int> HolderPid(const std::string& name);

 private:
  int fd_ = -1;
};

// The owner's side of a named manual-reset event.
class NamedEventOwner {
 public:
  NamedEventOwner() = default;
  ~NamedEventOwner();
  NamedEventOwner(const NamedEventOwner&) = delete;
  NamedEventOwner& operator=(const NamedEventOwner&) = delete;
  // Creates the event's file, signalled.
  bool Create(const std::string& name, std::string* error = nullptr);
  void Reset();   // waiters now block
  void Set();     // waiters go on
  void Close();   // removes the file; waiters go on at once

 private:
  std::string path_;
  int fd_ = -1;
  bool reset_ = false;
};

enum class WaitResult { Signalled, TimedOut, NoSuchEvent };
// Waits until the named event is signalled, for at most `timeout`.
// Never spins: polls at most every 20 ms.
WaitResult WaitNamedEvent(const std::string& name, std::chrono::milliseconds timeout);

struct ProcessInfo {
  int pid = 0;
  std::string name;  // executable base name (from /proc/PID/exe, else comm)
  std::string exe;   // full path when readable
};
std::vector<ProcessInfo> ListProcesses();

// Starts a program in a new session without waiting for it (posix_spawn with
// POSIX_SPAWN_SETSID), with `workDir` as its current folder when not empty.
// Returns the PID, or nullopt with the reason in `error`.
std::optional<int> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workDir = "", std::string* error = nullptr);
// Opens a document or a web page with xdg-open, not waited for.
bool OpenDocument(const std::string& pathOrUrl, std::string* error = nullptr);

// The folder of the running executable (for companions and data files).
std::string ExecutableDir();

// Data protection (the substitute of the platform's protect/unprotect):
// libsodium secretbox with a random key kept in a 0600 file, created on first
// use: user scope in the user's settings folder, machine scope in the
// settings folder itself. The result carries a version byte and the nonce.
enum class ProtectScope { User, Machine };
bool Protect(const std::vector<uint8_t>& plain, ProtectScope scope, std::vector<uint8_t>* out,
             std::string* error = nullptr);
// False when the data was not made by Protect or the key does not open it.
bool Unprotect(const std::vector<uint8_t>& sealed, ProtectScope scope, std::vector<uint8_t>* out,
               std::string* error = nullptr);
// True when `data` looks like Protect's output (version byte and length).
bool LooksProtected(const std::vector<uint8_t>& data);

}  // namespace kv::sys
