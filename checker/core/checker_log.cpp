/*
 * Sends each log line to a view, to an open file or to both; either may be absent. WriteLogLine
 * puts the time stamp in front and hands over to WriteLog, which drops the line while the mute
 * flag is set. The mutex covers the file descriptor during opening, closing and writing, while the
 * view is called outside it.
 */
#include "checker/core/checker_log.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/sys/file_write.h"

namespace kv::checker {

std::string LocalDateTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return {};
  char buf[128];
  size_t n = 0;
  // The user's regional form of the date and the time.
  if (locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0))) {
    n = strftime_l(buf, sizeof buf, "%x %X", &tm, loc);
    freelocale(loc);
  } else {
    n = std::strftime(buf, sizeof buf, "%x %X", &tm);
  }
  // A result that does not fit the buffer gives n = 0 and so an empty text, for which WriteLogLine
  // leaves out the brackets.
  return std::string(buf, n);
}

CCheckerLog::CCheckerLog() : timeText_(LocalDateTimeText) {}

CCheckerLog::~CCheckerLog() { CloseLogFile(); }

bool CCheckerLog::OpenLogFile(const std::string& path) {
  std::lock_guard lk(mu_);
  // The earlier file is given up first, so a failed open leaves no log file at all.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = path;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) sys::WriteAll(fd, "\r\n\r\n");
  return true;
}

void CCheckerLog::CloseLogFile() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
}

void CCheckerLog::WriteLog(const std::string& text) {
  if (muted_ != nullptr && *muted_) return;
  std::string line = text + "\r\n";
  // A line that would reach the limit is skipped whole, but a shorter one after it may still fit.
  if (view_ != nullptr && view_->TextLength() + line.size() < kViewLimit) view_->Append(line);
  std::lock_guard lk(mu_);
  if (fd_ >= 0) sys::WriteAll(fd_, line);
}

void CCheckerLog::WriteLogLine(const std::string& text) {
  std::string stamp = timeText_ ? timeText_() : std::string();
  WriteLog(stamp.empty() ? text : "[" + stamp + "] " + text);
}

void CCheckerLog::ClearLog() {
  if (view_ != nullptr) view_->Clear();
}

}  // namespace kv::checker
