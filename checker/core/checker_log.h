// The checker's log: a view (the window's read-only edit, or none when
// headless) and a log file that receives every line.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace kv::checker {

// The log view as the window provides it. Calls come from the check worker;
// the window forwards them to its own thread without blocking.
class ILogView {
 public:
  virtual ~ILogView() = default;
  virtual size_t TextLength() = 0;
  virtual void Append(const std::string& text) = 0;  // also scrolls to the end
  virtual void Clear() = 0;
};

class CCheckerLog {
 public:
  // The view stops taking lines at this many characters; the file takes all.
  static constexpr size_t kViewLimit = 32767;

  CCheckerLog();
  ~CCheckerLog();
  CCheckerLog(const CCheckerLog&) = delete;
  CCheckerLog& operator=(const CCheckerLog&) = delete;

  void AttachView(ILogView* view) { view_ = view; }
  // Opens (creating) the file for appending; a file that is not empty first
  // gets a blank line so that runs stand apart.
  bool OpenLogFile(const std::string& path);
  void CloseLogFile();
  void WriteLog(const std::string& text);      // the text and CRLF
  void WriteLogLine(const std::string& text);  // "[" date and time "] " text
  void ClearLog();
  const std::string& Path() const { return path_; }
  // The text inside the brackets; the local date and time in the user's
  // locale by default (tests give a fixed one).
  void SetTimeText(std::function<std::string()> f) { timeText_ = std::move(f); }
  // While *flag is true, lines are dropped (view and file alike).
  void SetMuteFlag(const std::atomic<bool>* flag) { muted_ = flag; }

 private:
  ILogView* view_ = nullptr;
  int fd_ = -1;
  std::string path_;
  std::function<std::string()> timeText_;
  const std::atomic<bool>* muted_ = nullptr;
  std::mutex mu_;
};

std::string LocalDateTimeText();

}  // namespace kv::checker
