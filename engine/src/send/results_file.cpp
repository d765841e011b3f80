#include "engine/src/send/results_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/text/text.h"

namespace kv::engine {
namespace {

// Takes the exclusive lock, waiting at most `wait`.
bool LockExclusive(int fd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string FormatResultLine(std::u16string_view address, int code) {
  std::u16string text;
  if (address.find(u',') != std::u16string_view::npos) {
    text = u"\"";
    text += address;
    text += u"\"";
  } else {
    text = address;
  }
  std::string line = kv::text::ToAnsi(text);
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = EINVAL;
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  // Empty it under the lock, so an append of the relay that is under way
  // is not cut in half.
  if (!LockExclusive(fd, std::chrono::milliseconds(5000)) || ::ftruncate(fd, 0) != 0) {
    error_ = errno ? errno : EAGAIN;
    ::close(fd);
    return false;
  }
  ::flock(fd, LOCK_UN);
  fd_ = fd;
  return true;
}

bool ResultsFile::AppendLine(std::u16string_view address, int code, std::chrono::milliseconds lockWait) {
  if (fd_ < 0) return false;
  std::string line = FormatResultLine(address, code);
  if (!LockExclusive(fd_, lockWait)) return false;
  bool ok = WriteAll(fd_, line);
  ::flock(fd_, LOCK_UN);
  return ok;
}

void ResultsFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kv::engine
