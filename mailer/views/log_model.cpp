/*
 * Holds log lines in memory below a character limit and appends them to a file that one writer at
 * a time may lock. LogBuffer counts code points while its text is UTF-8 bytes, so cuts go through
 * CharOffset. SendLogFile writes a line at once or adds it to gathered_; Sync runs before the file
 * closes, writing is switched or gathering ends, which keeps lines in order. The other functions
 * are stateless helpers for folders, names and files.
 */
#include "mailer/views/log_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/com/bstr.h"
#include "platform/text/text.h"
#include "shared/sending_settings.h"

namespace kv::mailer::views {

size_t CharCount(std::string_view utf8) {
  size_t n = 0;
  // A byte of the form 10xxxxxx continues a character and any other begins one, so "é" (C3 A9)
  // counts as 1.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// In "aéb" character 2 is at byte 3, because "é" takes bytes 1 and 2.
size_t CharOffset(std::string_view utf8, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return utf8.size();
}

namespace {
// The first `chars` characters of a UTF-8 text.
std::string_view FirstChars(std::string_view utf8, size_t chars) { return utf8.substr(0, CharOffset(utf8, chars)); }
}  // namespace

void LogBuffer::Append(std::string text, LogColour colour) {
  Line line{std::move(text), colour, 0};
  line.chars = CharCount(line.text);
  // A line that alone would fill the window is cut, so the loop below ends
  // with the window holding that line only.
  if (line.chars + 2 >= limit_) {
    // With a limit of 10, a line of 8 characters is cut to 7, and 7 + 2 = 9 stays below it. A
    // limit of 3 or less keeps no text.
    const size_t keep = limit_ > 3 ? limit_ - 3 : 0;
    line.text.resize(FirstChars(line.text, keep).size());
    line.chars = keep;
  }
  // With a limit of 10 and one line of 3 characters held (5 with its break), another of 3 would
  // make exactly 10, so the older one goes first.
  while (!lines_.empty() && chars_ + line.chars + 2 >= limit_) {
    chars_ -= lines_.front().chars + 2;
    lines_.pop_front();
    ++dropped_;
  }
  chars_ += line.chars + 2;
  lines_.push_back(std::move(line));
  pending_ = true;
}

void LogBuffer::Clear() {
  dropped_ += lines_.size();
  lines_.clear();
  chars_ = 0;
  pending_ = true;
}

bool SendLogFile::Open(const std::string& path) {
  // Closing first sends lines still gathered to the old file, not to the new one.
  Close();
  path_ = path;
  kv::sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.ok()) return false;
  // One writer: another start of the program logs on screen only.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The last line already ended with CR LF, so these two pairs show as two empty lines.
  if (st.st_size > 0 && !kv::sys::WriteAll(fd.get(), "\r\n\r\n")) return false;
  // The descriptor is kept only after every check has passed; until then IsOpen() is false and
  // Write discards its lines.
  fd_ = std::move(fd);
  return true;
}

void SendLogFile::Close() {
  Sync();
  fd_.reset();
}

void SendLogFile::Write(std::string_view utf8Text) {
  if (!fd_.ok() || !writeToFile_) return;
  // Plain ASCII is the same in every ANSI character set: most lines of a run
  // need no conversion.
  const bool ascii = std::all_of(utf8Text.begin(), utf8Text.end(), [](char c) { return (c & 0x80) == 0; });
  std::string bytes = ascii ? std::string(utf8Text) : kv::text::ToAnsi(kv::Utf8ToUtf16(utf8Text));
  bytes += "\r\n";
  if (gathering_) {
    gathered_ += bytes;
    if (gathered_.size() >= kGatherLimit) Sync();
    return;
  }
  // A failed write (a full disk) leaves the screen log going.
  (void)kv::sys::WriteAll(fd_.get(), bytes);
}

void SendLogFile::Sync() {
  if (gathered_.empty()) return;
  if (fd_.ok()) (void)kv::sys::WriteAll(fd_.get(), gathered_);
  // Cleared even when the write failed or no file is open: the lines are not tried again and the
  // memory does not grow.
  gathered_.clear();
}

void SendLogFile::SetGathering(bool on) {
  if (!on) Sync();
  gathering_ = on;
}

void SendLogFile::SetWriteToFile(bool on) {
  Sync();
  writeToFile_ = on;
}

bool SendLogFile::DeleteAndReopen() {
  Close();
  if (path_.empty()) return false;
  ::unlink(path_.c_str());
  return Open(path_);
}

std::string LogFolder(const std::string& logDirSetting, const std::string& programDir) {
  if (!logDirSetting.empty()) return logDirSetting;
  return kv::shared::DefaultLogDir(programDir);
}

std::vector<ColouredLine> SyntaxErrorLines(const std::string& language, const std::string& source, int line,
                                           int column, const std::string& message) {
  return {
      {"Syntax error[Language: " + language + "; Source: " + source + "; Line " + std::to_string(line) + ", Col " +
           std::to_string(column) + "]:",
       kBlack},
      {message, kDarkRed},
      {"--", kBlack},
  };
}

int BoundedRefreshSeconds(long seconds) {
  // The clamp works on long before the cast, so a number too large for int cannot wrap into the
  // range.
  return static_cast<int>(std::clamp<long>(seconds, kMinRefreshSeconds, kMaxRefreshSeconds));
}

std::string ServerLogSaveName(const std::string& documentTitle) {
  // "Spring.v2.doc" gives "Spring.csv". Without a dot, find returns npos and substr keeps the
  // whole title.
  return documentTitle.substr(0, documentTitle.find('.')) + ".csv";
}

bool CopyFileReplacing(const std::string& from, const std::string& to, std::string* error) {
  kv::sys::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  const int rc = kv::sys::ReplaceFileWith(to, [&](int out) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!kv::sys::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) return false;
    }
  });
  if (rc != 0 && error) *error = std::strerror(rc);
  return rc == 0;
}

bool ClearFailureFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return false;
  // O_EXCL makes this fail if a file has appeared at the path since the unlink, instead of opening
  // that one.
  kv::sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  return fd.ok();
}

}  // namespace kv::mailer::views
