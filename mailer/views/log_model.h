// The log windows of the output bar without a window: the lines a window
// holds (coloured, the oldest dropped before the window would reach
// 65,535 characters), the send log file that keeps every Send Log line, and
// the small rules of the bar's menus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailer/core/send_feedback.h"
#include "mailer/core/server_log.h"
#include "platform/sys/file_write.h"
#include "shared/sending_settings.h"

namespace kv::mailer::views {

// A log window never holds this many characters or more.
inline constexpr size_t kLogWindowLimit = 65535;

// Characters of a UTF-8 text as a text window counts them (code points).
size_t CharCount(std::string_view utf8);
// The byte offset of character `chars` of a UTF-8 text (its size when the
// text is shorter).
size_t CharOffset(std::string_view utf8, size_t chars);

// The lines of one log window, newest last. The oldest go while the
// window would reach its limit; a window draws from lines() and, after
// drawing, marks them shown, so a burst of lines costs one update. Each line
// counts its characters plus two for its line break.
class LogBuffer {
 public:
  explicit LogBuffer(size_t limit = kLogWindowLimit) : limit_(limit) {}

  struct Line {
    std::string text;
    LogColour colour;
    size_t chars = 0;  // CharCount(text)
  };
  // Appends a line; the oldest lines go first while the window would reach
  // the limit. A single line that alone reaches it is cut to fit.
  void Append(std::string text, LogColour colour);
  void Clear();

  // The window shows the lines as they are now: nothing is pending.
  void MarkShown() { pending_ = false; }
  // Lines came or went since the window last showed them.
  bool pending() const { return pending_; }

  const std::deque<Line>& lines() const { return lines_; }
  // The number of lines() [0] counted from the buffer's start: every line
  // dropped or cleared since counts, so a place kept by number stays on its
  // line while older lines go.
  size_t firstNumber() const { return dropped_; }
  // Characters held, counting two per line break.
  size_t size() const { return chars_; }

 private:
  size_t limit_;
  std::deque<Line> lines_;
  size_t chars_ = 0;
  size_t dropped_ = 0;
  bool pending_ = false;
};

// The send log file: every Send Log line in the system's ANSI character
// set, CR LF after each, a run of two empty lines between the lines of
// successive program starts. One writer at a time: a second program start
// gets no file and logs on screen only.
class SendLogFile {
 public:
  SendLogFile() = default;
  SendLogFile(const SendLogFile&) = delete;
  SendLogFile& operator=(const SendLogFile&) = delete;
  ~SendLogFile() { Close(); }
  // Opens (creating, never truncating) and appends the separator when the
  // file already holds lines. False when it cannot be opened.
  bool Open(const std::string& path);
  // Writes the lines still gathered, then closes.
  void Close();
  bool IsOpen() const { return fd_.ok(); }
  const std::string& path() const { return path_; }
  // Writes text + CR LF when the file is open and writing is on (gathered
  // in memory until Sync while gathering is on).
  void Write(std::string_view utf8Text);
  bool writeToFile() const { return writeToFile_; }
  // The lines written while writing was on reach the file first.
  void SetWriteToFile(bool on);
  // Deletes the file and opens a new empty one under the same path (no
  // separator). False when the new file cannot be opened.
  bool DeleteAndReopen();
  // Gathering: lines wait in memory until Sync (or until kGatherLimit bytes
  // wait, or the file is closed or switched off), so that a burst of lines
  // costs one write to the file instead of one per line.
  static constexpr size_t kGatherLimit = 64 * 1024;
  void SetGathering(bool on);
  void Sync();
  size_t gathered() const { return gathered_.size(); }

 private:
  kv::sys::UniqueFd fd_;
  std::string path_;
  bool writeToFile_ = true;
  bool gathering_ = false;
  std::string gathered_;
};

inline constexpr const char* kSendLogFileName = "kvmailer.log";
// General\LogDir, or the program's folder + "/logs" when it is missing.
std::string LogFolder(const std::string& logDirSetting, const std::string& programDir);

// The three lines of a syntax error on the Syntax page.
std::vector<ColouredLine> SyntaxErrorLines(const std::string& language, const std::string& source, int line,
                                           int column, const std::string& message);

// The Server Log refresh interval held to 1..3600 seconds (an empty box
// gives 0 and so 1).
inline constexpr int kMinRefreshSeconds = 1;
inline constexpr int kMaxRefreshSeconds = 3600;
int BoundedRefreshSeconds(long seconds);

// The Server Log's Save As name: the document's title up to its first "."
// plus ".csv".
std::string ServerLogSaveName(const std::string& documentTitle);

// Copies `from` over `to` (a temporary file beside `to`, then rename).
// False with the reason when nothing was written.
bool CopyFileReplacing(const std::string& from, const std::string& to, std::string* error);

// The Server Log's Clear: deletes the relay's failure file and leaves an
// empty one in its place; nothing when there was no file. The path must be
// FailureFilePath's.
bool ClearFailureFile(const std::string& path);

}  // namespace kv::mailer::views
