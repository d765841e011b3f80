// SMTP replies (RFC 5321 4.2): one or more lines "ddd-text" ended by a line
// "ddd text" or "ddd". A pure parser fed one line at a time, and a reader of
// one whole reply over the line reader (which bounds each line's length).
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/net/net.h"

namespace kv::net {

enum class SmtpReplyError {
  kNone,
  kMalformed,     // a line that does not begin with a three-digit code
  kTooManyLines,  // more continuation lines than the limit allows
  kTooLong,       // a line over the line reader's bound
  kClosed,        // the connection ended before the reply did
  kIo,            // a read failed or timed out (see the NetError)
};

// Limits of one reply. RFC 5321 sets none on the line count; a peer that
// goes on past this is taken for a broken one.
struct SmtpReplyLimits {
  size_t maxLines = 100;
};

class SmtpReplyParser {
 public:
  enum class Step { kNeedMore, kDone, kError };
  explicit SmtpReplyParser(SmtpReplyLimits limits = {}) : limits_(limits) {}
  // One line without its CR LF. After kDone or kError the parser must be
  // Reset() before the next reply.
  Step Feed(std::string_view line);
  void Reset() { *this = SmtpReplyParser(limits_); }
  // The code of the final line (valid after kDone).
  int code() const { return code_; }
  SmtpReplyError error() const { return error_; }
  size_t lines() const { return lines_; }

 private:
  SmtpReplyLimits limits_;
  int code_ = 0;
  size_t lines_ = 0;
  SmtpReplyError error_ = SmtpReplyError::kNone;
};

// RFC 5321 4.2: a server sends no code whose first digit is other than 2,
// 3, 4 or 5, and a client takes such a code as a fatal error of the step
// (never as its success).
constexpr bool IsSmtpReplyCode(int code) { return code >= 200 && code <= 599; }

// Judges the reply held whole or in part in `buf` (lines ended by LF, with
// or without a CR before it) without waiting for more: kNeedMore until its
// final line has come; kError when a line is no reply line or the final
// code is not one a server may send (IsSmtpReplyCode); else kDone with the
// final line's code in `*code`. Bytes after the final line are not looked at.
SmtpReplyParser::Step JudgeSmtpReply(std::string_view buf, int* code, SmtpReplyLimits limits = {});

struct SmtpReply {
  int code = 0;  // 0 when no whole reply was read
  SmtpReplyError error = SmtpReplyError::kNone;
  NetError net;  // with kIo and kTooLong
};

// Reads one whole reply; every line read goes to `onLine` (when set) as it
// comes. `timeout` bounds each line's wait.
SmtpReply ReadSmtpReply(LineReader& reader, std::chrono::milliseconds timeout,
                        const std::function<void(const std::string& line)>& onLine = {},
                        SmtpReplyLimits limits = {});

}  // namespace kv::net
