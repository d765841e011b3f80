// CR LF / LF line reader over a Socket with a bound on the line length.
#include <algorithm>

#include "platform/net/net.h"
#include "platform/net/wait.h"

namespace kv::net {

namespace {
constexpr size_t kChunk = 4096;
// Piece mode reads in larger blocks: message text comes in bulk.
constexpr size_t kPieceChunk = 16384;
}  // namespace

LineReader::LineReader(Source source, size_t maxLine) : source_(std::move(source)), max_(maxLine) {}

long LineReader::Receive(char* buf, size_t max, std::chrono::milliseconds timeout, NetError* err) {
  if (s_) return s_->Receive(buf, max, timeout, err);
  return source_ ? source_(buf, max, timeout, err) : 0;
}

void LineReader::Compact() {
  if (pos_ == 0) return;
  buf_.erase(0, pos_);
  pos_ = 0;
}

LineReader::Result LineReader::ReadLine(std::string* line, std::chrono::milliseconds timeout, NetError* err) {
  Deadline dl(timeout);
  if (err) *err = {};
  Compact();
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
    long n = Receive(buf_.data() + old, kChunk, dl.RemainingForCall(), err);
    buf_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) return Result::Error;
    if (n == 0) closed_ = true;
  }
}

LineReader::Result LineReader::ReadPiece(size_t max, std::string* piece, bool* ended, std::chrono::milliseconds timeout,
                                         NetError* err) {
  Deadline dl(timeout);
  if (err) *err = {};
  max = std::max<size_t>(max, 1);
  for (;;) {
    // Only what is buffered after pos_ is looked at; it is compacted only
    // before a read, so a piece costs no move of the bytes after it.
    const size_t avail = buf_.size() - pos_;
    const size_t end = buf_.find("\r\n", pos_);
    if (end != std::string::npos && end - pos_ <= max) {
      piece->assign(buf_, pos_, end - pos_);
      *ended = true;
      pos_ = end + 2;
      return Result::Line;
    }
    // A piece of a longer line. A CR right after it may begin the line end,
    // so then it waits for the byte after that CR.
    if (end != std::string::npos || avail > max + 1 || (avail == max + 1 && buf_[pos_ + max] != '\r')) {
      piece->assign(buf_, pos_, max);
      *ended = false;
      pos_ += max;
      return Result::Line;
    }
    if (closed_) return Result::Closed;
    if (dl.Expired()) {
      closed_ = true;
      if (err) *err = NetError{WSAETIMEDOUT, WinsockErrorText(WSAETIMEDOUT)};
      return Result::Error;
    }
    Compact();
    const size_t old = buf_.size();
    buf_.resize(old + kPieceChunk);
    const long n = Receive(buf_.data() + old, kPieceChunk, dl.RemainingForCall(), err);
    buf_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) {
      closed_ = true;
      return Result::Error;
    }
    if (n == 0) closed_ = true;
  }
}

std::string LineReader::TakeBuffered() {
  Compact();
  std::string out;
  out.swap(buf_);
  return out;
}

}  // namespace kv::net
