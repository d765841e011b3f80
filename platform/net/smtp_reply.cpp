/*
 * Turns SMTP reply lines into a status code or an error. One small parser holds the state of a
 * reply and has two users: one splits a buffer that may still be filling, the other pulls lines
 * from a reader until the parser finishes or the reading fails. Only the buffer path also refuses
 * codes outside 200 to 599; the reader path hands on whatever three digits came.
 */
#include "platform/net/smtp_reply.h"

namespace kv::net {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

SmtpReplyParser::Step SmtpReplyParser::Feed(std::string_view line) {
  // An error sticks: later lines are neither counted nor parsed until Reset().
  if (error_ != SmtpReplyError::kNone) return Step::kError;
  ++lines_;
  // RFC 5321 4.2: the code, then '-' on every line but the last, and a
  // space (or nothing) on the last.
  if (line.size() < 3 || !Digit(line[0]) || !Digit(line[1]) || !Digit(line[2]) ||
      (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    error_ = SmtpReplyError::kMalformed;
    return Step::kError;
  }
  if (line.size() > 3 && line[3] == '-') {
    // Only continuation lines meet the limit. With maxLines 8, an eighth line "250 ok" still
    // finishes the reply, while "250-ok" in its place fails.
    if (lines_ >= limits_.maxLines) {
      error_ = SmtpReplyError::kTooManyLines;
      return Step::kError;
    }
    return Step::kNeedMore;
  }
  code_ = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return Step::kDone;
}

SmtpReplyParser::Step JudgeSmtpReply(std::string_view buf, int* code, SmtpReplyLimits limits) {
  SmtpReplyParser parser(limits);
  size_t start = 0;
  for (;;) {
    const size_t lf = buf.find('\n', start);
    // An unended tail is not fed, since "25" may yet grow into "250". The parser is local, so the
    // next call starts over from the buffer's beginning.
    if (lf == std::string_view::npos) return SmtpReplyParser::Step::kNeedMore;
    std::string_view line = buf.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    switch (parser.Feed(line)) {
      case SmtpReplyParser::Step::kNeedMore:
        break;
      case SmtpReplyParser::Step::kDone:
        if (!IsSmtpReplyCode(parser.code())) return SmtpReplyParser::Step::kError;
        *code = parser.code();
        return SmtpReplyParser::Step::kDone;
      case SmtpReplyParser::Step::kError:
        return SmtpReplyParser::Step::kError;
    }
    start = lf + 1;
  }
}

SmtpReply ReadSmtpReply(LineReader& reader, std::chrono::milliseconds timeout,
                        const std::function<void(const std::string& line)>& onLine, SmtpReplyLimits limits) {
  SmtpReplyParser parser(limits);
  SmtpReply reply;
  std::string line;
  for (;;) {
    switch (reader.ReadLine(&line, timeout, &reply.net)) {
      case LineReader::Result::Line:
        break;
      case LineReader::Result::Closed:
        reply.error = SmtpReplyError::kClosed;
        return reply;
      case LineReader::Result::TooLong:
        reply.error = SmtpReplyError::kTooLong;
        return reply;
      case LineReader::Result::Error:
        reply.error = SmtpReplyError::kIo;
        return reply;
    }
    // Called before parsing, so a malformed line reaches the callback too.
    if (onLine) onLine(line);
    switch (parser.Feed(line)) {
      case SmtpReplyParser::Step::kNeedMore:
        continue;
      case SmtpReplyParser::Step::kDone:
        reply.code = parser.code();
        return reply;
      case SmtpReplyParser::Step::kError:
        reply.error = parser.error();
        return reply;
    }
  }
}

}  // namespace kv::net
