// CR LF / LF line reader over a Socket with a bound on the line length.
#include "platform/net/net.h"
#include "platform/net/wait.h"

namespace kv::net {

namespace {
constexpr size_t kChunk = 4096;
}

LineReader::Result LineReader::ReadLine(std::string* line, std::chrono::milliseconds timeout, NetError* err) {
  Deadline dl(timeout);
  if (err) *err = {};
  for (;;) {
    size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      if (discarding_) {
        // End of an overlong line already reported: drop its tail and go on.
        buf_.erase(0, lf + 1);
        discarding_ = false;
        continue;
      }
      size_t len = (lf > 0 && buf_[lf - 1] == '\r') ? lf - 1 : lf;
      if (len > max_) {
        buf_.erase(0, lf + 1);
        if (err) *err = NetError{WSAEMSGSIZE, WinsockErrorText(WSAEMSGSIZE)};
        return Result::TooLong;
      }
      if (line) line->assign(buf_, 0, len);
      buf_.erase(0, lf + 1);
      lastLineEnded_ = true;
      return Result::Line;
    }
    if (discarding_) {
      buf_.clear();
    } else if (buf_.size() > max_ + 1 || (buf_.size() == max_ + 1 && buf_.back() != '\r')) {
      // Too long even before its end arrives: a CR as byte max_+1 might still
      // be the start of the line end, anything else cannot be.
      buf_.clear();
      discarding_ = true;
      if (err) *err = NetError{WSAEMSGSIZE, WinsockErrorText(WSAEMSGSIZE)};
      return Result::TooLong;
    }
    if (closed_) {
      if (buf_.empty() || discarding_) {
        buf_.clear();
        discarding_ = false;
        return Result::Closed;
      }
      // A last line without its terminator: hand it over once.
      if (line) line->swap(buf_);
      buf_.clear();
      lastLineEnded_ = false;
      return Result::Line;
    }
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    long n = s_.Receive(buf_.data() + old, kChunk, dl.RemainingForCall(), err);
    buf_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) return Result::Error;
    if (n == 0) closed_ = true;
  }
}

std::string LineReader::TakeBuffered() {
  std::string out;
  out.swap(buf_);
  return out;
}

}  // namespace kv::net
