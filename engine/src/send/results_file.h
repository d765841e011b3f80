// The results file of a send: one line per address with its SmtpErrorEnum
// code, text in the ANSI code page, no byte-order mark. The engine writes
// "address,code" ended by CR LF, the address as a line field
// (platform/text/line_field.h: in double quotes when it holds a comma,
// with escapes for a line break or quote, so one record is always one
// line); the local relay appends its delivery outcomes to the same file in
// the same form. Both sides write whole lines with O_APPEND while holding
// an exclusive flock on the file, so lines never interleave and the relay's
// appends are kept also while a run has the file open.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "platform/sys/file_write.h"

namespace kv::engine {

// "address,code\r\n" as bytes of the ANSI code page, the address as a
// line field.
std::string FormatResultLine(std::u16string_view address, int code);

class ResultsFile {
 public:
  ResultsFile() = default;
  ~ResultsFile() { Close(); }
  ResultsFile(const ResultsFile&) = delete;
  ResultsFile& operator=(const ResultsFile&) = delete;

  // Creates the file at `path` or empties an existing one (a plain file
  // only). False, with errno kept in error(), when that is not possible.
  bool Create(const std::string& path);
  bool IsOpen() const { return fd_.ok(); }
  // Appends one whole line under the lock; false when the lock was not
  // free within `lockWait` or the write failed, with errno kept in error()
  // (EWOULDBLOCK for the lock). A line that fails is not in the file at
  // all, not even in part.
  bool AppendLine(std::u16string_view address, int code,
                  std::chrono::milliseconds lockWait = std::chrono::milliseconds(5000));
  void Close();
  int error() const { return error_; }

 private:
  sys::UniqueFd fd_;
  int error_ = 0;
};

}  // namespace kv::engine
