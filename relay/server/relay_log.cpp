/*
 * Writes the relay's log and cuts it back at its size limit, and appends delivery outcomes to
 * failure files and results files. Log writes and trims share one mutex, and each write opens the
 * file by path, so a trim can replace the file between two writes. A results path has to pass
 * ResolveResultsDir, which ties it to an allowed folder: FolderFor picks a folder that admits the
 * path, OpenResultsFile checks again and opens the file, and AppendResultLine adds the line.
 */
#include "relay/server/relay_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/sys/file_write.h"
#include "platform/text/line_field.h"

namespace kv::relay {
namespace {

constexpr uint64_t kMB = 1048576;

using sys::UniqueFd;
using sys::WriteAll;

}  // namespace

std::string LocalTimeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // The form of %c follows the program's locale. If the text did not fit, strftime would return 0
  // and the result would be empty.
  size_t n = std::strftime(buf, sizeof buf, "%c", &tm);
  return std::string(buf, n);
}

// Limits above 100 are cut to 100. A limit of 0 turns off both writing and trimming.
RelayLog::RelayLog(std::string path, uint32_t limitMB) : path_(std::move(path)), limitMB_(limitMB > 100 ? 100 : limitMB) {}

void RelayLog::Write(std::string_view text) {
  if (limitMB_ == 0) return;
  char tid[32];
  std::snprintf(tid, sizeof tid, "%lX", static_cast<unsigned long>(::syscall(SYS_gettid)));
  std::string line = "[";
  line += LocalTimeText();
  line += ' ';
  line += tid;
  line += "] ";
  line.append(text);
  line += "\r\n";
  std::lock_guard lk(mu_);
  // O_APPEND places the line at the current end of the file, and O_CREAT starts a new log after a
  // trim has removed the old one.
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.ok()) (void)WriteAll(fd.get(), line);
}

// Does nothing while connections are active. Both callbacks may be empty, and they run without mu_
// held, so they may write to the log themselves.
void RelayLog::Trim(const std::function<size_t()>& activeConnections, const std::function<void(bool)>& setBusy) {
  if (activeConnections && activeConnections() > 0) return;
  if (setBusy) setBusy(true);
  {
    std::lock_guard lk(mu_);
    TrimLocked();
  }
  if (setBusy) setBusy(false);
}

void RelayLog::TrimLocked() {
  if (limitMB_ == 0) return;
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The division rounds down, so a limit of 10 is reached at exactly 10485760 bytes.
  if (size / kMB < limitMB_) return;

  // Keep the whole lines of the last half limit: start after the first CR LF
  // at or after that point.
  uint64_t keep = (limitMB_ / 2) * kMB;
  // With a limit of 10 and a size of 11010048, keep is 5242880 and the search starts at 5767168. A
  // limit of 1 halves to 0, so pos equals size, no tail is found and the log is removed.
  uint64_t pos = size - (keep < size ? keep : size);
  // The tail replaces the log in one atomic replace; with no tail (or a tail
  // that could not be written) the log is simply removed and starts anew.
  std::vector<char> buf(4194304);
  // sawCr outlives each read, so a CR LF split between two buffers is still found.
  bool sawCr = false, found = false;
  uint64_t tailStart = size;
  while (!found && pos < size) {
    ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (sawCr && buf[i] == '\n') {
        tailStart = pos + i + 1;
        found = true;
        break;
      }
      sawCr = buf[i] == '\r';
    }
    pos += static_cast<uint64_t>(n);
  }
  if (found && tailStart < size) {
    auto copyTail = [&](int out) {
      for (uint64_t p = tailStart; p < size;) {
        ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(p));
        // An error or an early end of the file makes the copy fail instead of passing a shortened
        // tail off as complete.
        if (n <= 0) return false;
        if (!WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
        p += static_cast<uint64_t>(n);
      }
      return true;
    };
    sys::ReplaceOptions options;
    // The temporary file lies in the log's own folder because a rename replaces a file only within
    // one file system.
    options.tempPath = sys::DirOf(path_) + "/$RelaySrvNew$.log";
    if (sys::ReplaceFileWith(path_, copyTail, options) == 0) return;
  }
  ::unlink(path_.c_str());
}

const char* FailureReason(uint32_t failureType) {
  switch (static_cast<FailureType>(failureType)) {
    case FailureType::DomainNotFound: return "Domain not found";
    case FailureType::UserNotFound: return "User not found";
    case FailureType::ConnectionFailed: return "Connection failed";
    case FailureType::RemoteServerError: return "Remote server error";
    case FailureType::None: break;
  }
  // A number that is not a listed failure type also ends here, which leaves the reason column
  // empty.
  return "";
}

bool AppendFailureLine(const std::string& folder, const std::string& fileName, const std::string& recipient,
                       uint32_t failureType, int* err) {
  auto fail = [err](int e) {
    if (err) *err = e;
    return false;
  };
  // The name must be a single component, so that the file lands directly in the folder.
  if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." || fileName == "..")
    return fail(EINVAL);
  ::mkdir(folder.c_str(), 0755);
  // The result of mkdir is not looked at, since the folder usually exists already; this open tells
  // whether there is one to use.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return fail(errno);
  std::string line = LocalTimeText() + "," + recipient + "," + FailureReason(failureType) + "\r\n";
  // On disk before the caller lets go of the queue entry, which is the only
  // other record of this outcome.
  if (!sys::AppendLineLocked(dir.get(), fileName, line, std::chrono::milliseconds(5000), true)) return fail(errno);
  return true;
}

namespace {

// Checks a results path and gives the folder that holds it with every link
// resolved.
bool ResolveResultsDir(const std::string& path, const std::string& folder, std::string* realDir) {
  if (path.empty() || path[0] != '/' || folder.empty() || folder[0] != '/') return false;
  // A path that ends in '/' names a folder, not a file.
  if (path.size() >= PATH_MAX || path.back() == '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  // No "." or ".." parts and no empty parts.
  size_t start = 1;
  // Starts behind the leading '/' and takes one part at a time: "/a//b" fails on its empty second
  // part.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  // The folder that holds the file must be the allowed folder or lie below it.
  char real[PATH_MAX];
  char allowed[PATH_MAX];
  // realpath needs both folders to exist; the results file itself may still be missing.
  if (!::realpath(sys::DirOf(path).c_str(), real) || !::realpath(folder.c_str(), allowed)) return false;
  std::string r(real), a(allowed);
  // The character after the prefix must be '/', so "/var/log" admits "/var/log/x" but not
  // "/var/logs". The root is named apart because it already ends in the slash.
  bool inside = r == a || (r.size() > a.size() && r.compare(0, a.size(), a) == 0 && (a == "/" || r[a.size()] == '/'));
  if (!inside) return false;
  // The file itself may not be a link or anything but a plain file.
  struct stat st{};
  // lstat looks at a link itself rather than its target. A file that does not exist yet passes.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  *realDir = r;
  return true;
}

}  // namespace

std::string ResultAddress(std::string_view address) { return text::LineField(address); }

bool ResultsPathAllowed(const std::string& path, const std::string& folder) {
  std::string dir;
  return ResolveResultsDir(path, folder, &dir);
}

// The configured folder comes first and takes any file name. The mailer's log folder is tried
// next, and only for names with something before "_results.csv". An empty result means that
// neither admits the path.
std::string ResultsFolders::FolderFor(const std::string& path) const {
  if (!configured_.empty() && ResultsPathAllowed(path, configured_)) return configured_;
  static constexpr std::string_view kResultsSuffix = "_results.csv";
  // Without a '/' the npos + 1 wraps to 0, and the whole path counts as the name.
  const std::string_view name = std::string_view(path).substr(path.find_last_of('/') + 1);
  if (!mailerLogDir_ || name.size() <= kResultsSuffix.size() || !name.ends_with(kResultsSuffix)) return {};
  std::string dir = mailerLogDir_();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return !dir.empty() && ResultsPathAllowed(path, dir) ? dir : std::string();
}

sys::UniqueFd OpenResultsFile(const std::string& path, const std::string& allowedFolder, int* err) {
  auto fail = [err](int e) {
    if (err) *err = e;
    return UniqueFd();
  };
  std::string dirPath;
  // A path that breaks the rules is reported as EACCES, whichever rule it was.
  if (!ResolveResultsDir(path, allowedFolder, &dirPath)) return fail(EACCES);
  UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return fail(errno);
  // Opened relative to the resolved folder's descriptor, so the folder part of the path is not
  // walked a second time.
  UniqueFd fd = sys::OpenLineFile(dir.get(), path.substr(path.find_last_of('/') + 1));
  if (!fd.ok()) return fail(errno);
  return fd;
}

bool AppendResultLine(int fd, const std::string& recipient, int code, std::chrono::milliseconds lockWait) {
  return sys::AppendWholeLine(fd, ResultAddress(recipient) + "," + std::to_string(code) + "\r\n", lockWait);
}

bool AppendResultLine(const std::string& path, const std::string& allowedFolder, const std::string& recipient,
                      int code, std::chrono::milliseconds lockWait) {
  // The file is open for this one line only; the descriptor closes on return.
  UniqueFd fd = OpenResultsFile(path, allowedFolder);
  return fd.ok() && AppendResultLine(fd.get(), recipient, code, lockWait);
}

}  // namespace kv::relay
