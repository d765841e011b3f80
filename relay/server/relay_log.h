// The relay log with its size limit, and the two outcome files the relay
// appends to: the per-project failure file in LOGS and the sender's results
// file.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sys/file_write.h"

namespace kv::relay {

using LogFn = std::function<void(const std::string&)>;

class RelayLog {
 public:
  // `limitMB` 0 turns the log off; values above 100 count as 100.
  RelayLog(std::string path, uint32_t limitMB);
  RelayLog(const RelayLog&) = delete;
  RelayLog& operator=(const RelayLog&) = delete;

  // Appends "[<local date and time> <thread id>] text\r\n" when the log is on.
  void Write(std::string_view text);
  LogFn Writer() {
    return [this](const std::string& t) { Write(t); };
  }

  // Keeps the log within its limit: once it has reached the limit, only the
  // whole lines of its last half limit are kept. Does nothing while
  // `activeConnections` says a client is connected (the engine must not find
  // the relay busy in the middle of a session). `setBusy(true)` is called
  // before the trim and `setBusy(false)` after it.
  void Trim(const std::function<size_t()>& activeConnections, const std::function<void(bool)>& setBusy);

  const std::string& path() const { return path_; }
  uint32_t limitMB() const { return limitMB_; }

 private:
  void TrimLocked();
  std::string path_;
  uint32_t limitMB_;
  std::mutex mu_;
};

// The local date and time as "%c" writes it.
std::string LocalTimeText();

// Why the last delivery attempt of a queued message failed, as the queue file
// stores it (a number read from disk may be any value, so the functions below
// take the number and treat unknown ones as no failure).
enum class FailureType : uint32_t {
  None = 0,
  DomainNotFound = 1,
  UserNotFound = 2,
  ConnectionFailed = 3,
  RemoteServerError = 4,
};

// Reason text of a failure type (1 to 4), empty for any other.
const char* FailureReason(uint32_t failureType);

// Appends "<time>,<recipient>,<reason>\r\n" to folder/fileName, creating the
// folder and the file when missing. When it returns true the line is on disk;
// false when it could not be written (no part of it is left in the file),
// with the errno of the step that failed in *err.
bool AppendFailureLine(const std::string& folder, const std::string& fileName, const std::string& recipient,
                       uint32_t failureType, int* err = nullptr);

// True when `path` is an absolute path of a file inside `folder` (or below
// it), with no "." or ".." parts and no symbolic link on the way, so a path
// that a client sends us can only name a results file.
bool ResultsPathAllowed(const std::string& path, const std::string& folder);

// Where results files may lie: below the relay's ResultsFolder, and, for the
// names the mailer and the scheduler give results files ("..._results.csv"),
// below the folder they write them to. That folder is the user's LogDir,
// which the mailer's options change at any time: it is read again for each
// path the relay's own folder does not take, so a relay that is already
// running accepts the folder the user has just chosen. The name rule keeps
// a log folder chosen wide (a home folder) from opening its other files to
// the relay's appends.
class ResultsFolders {
 public:
  using FolderReader = std::function<std::string()>;
  ResultsFolders() = default;
  ResultsFolders(std::string configured, FolderReader mailerLogDir = {})
      : configured_(std::move(configured)), mailerLogDir_(std::move(mailerLogDir)) {}
  ResultsFolders(const char* configured) : configured_(configured) {}

  // The folder that takes a results file at `path` (as ResultsPathAllowed
  // checks it); empty when none does.
  std::string FolderFor(const std::string& path) const;
  bool Allows(const std::string& path) const { return !FolderFor(path).empty(); }

 private:
  std::string configured_;
  FolderReader mailerLogDir_;
};

// An address as the results file writes it (kv::text::LineField): in double
// quotes when it holds a comma, with escapes for a line break or a quote,
// else as it is; the engine writes its lines the same way.
std::string ResultAddress(std::string_view address);

// Appends "<recipient>,<code>\r\n" to the results file at `path`, which must
// pass ResultsPathAllowed: the line the engine writes to the same file, with
// the recipient in double quotes when it holds a comma. The line is written whole with O_APPEND under an
// exclusive flock, the lock the engine takes while it writes the file; when
// the lock is not free within `lockWait`, the line is dropped (false).
bool AppendResultLine(const std::string& path, const std::string& allowedFolder, const std::string& recipient,
                      int code, std::chrono::milliseconds lockWait = std::chrono::milliseconds(5000));
// The same in two steps, so that a delivery holds the file open before it
// asks the exchanger and its outcome can be booked whatever is short then:
// the results file at `path` opened for appending (an invalid descriptor
// when it cannot be, *err EACCES for a path ResultsPathAllowed refuses)...
sys::UniqueFd OpenResultsFile(const std::string& path, const std::string& allowedFolder, int* err = nullptr);
// ...and the line appended to it.
bool AppendResultLine(int fd, const std::string& recipient, int code,
                      std::chrono::milliseconds lockWait = std::chrono::milliseconds(5000));

}  // namespace kv::relay
