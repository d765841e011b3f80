#include "engine/src/send/results_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/text/line_field.h"
#include "platform/text/text.h"

namespace kv::engine {

std::string FormatResultLine(std::u16string_view address, int code) {
  // A refused address may hold anything, a line break too: the field keeps
  // it on this line (kv::text::LineField).
  std::string line = kv::text::LineField(kv::text::ToAnsi(address));
  line += ',';
  line += std::to_string(code);
  // CR LF, the line end of every line file the programs share (the relay
  // appends to this file too).
  line += "\r\n";
  return line;
}

bool ResultsFile::Create(const std::string& path) {
  Close();
  error_ = 0;
  // O_NONBLOCK keeps a FIFO from stalling the open; only a plain file is used.
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  if (!fd.ok()) {
    error_ = errno;
    return false;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = EINVAL;
    return false;
  }
  ::fcntl(fd.get(), F_SETFL, O_APPEND);
  // Empty it under the lock, so an append of the relay that is under way
  // is not cut in half.
  errno = 0;
  if (!sys::LockExclusive(fd.get(), std::chrono::milliseconds(5000)) || ::ftruncate(fd.get(), 0) != 0) {
    error_ = errno ? errno : EAGAIN;
    return false;
  }
  ::flock(fd.get(), LOCK_UN);
  fd_ = std::move(fd);
  return true;
}

bool ResultsFile::AppendLine(std::u16string_view address, int code, std::chrono::milliseconds lockWait) {
  if (!fd_.ok()) return false;
  errno = 0;
  if (sys::AppendWholeLine(fd_.get(), FormatResultLine(address, code), lockWait)) return true;
  error_ = errno ? errno : EIO;
  return false;
}

void ResultsFile::Close() { fd_.reset(); }

}  // namespace kv::engine
