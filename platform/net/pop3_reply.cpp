/*
 * Turns lines from a buffered reader into one typed POP3 reply. ReadPop3Reply hands each whole
 * line to a Pop3ReplyParser, which keeps the status line and gathers the body until it reports the
 * end or an overrun. A failed read also ends the loop, and the lines gathered so far stay in the
 * reply. Bytes past the reply's end remain in the reader for the next call.
 */
#include "platform/net/pop3_reply.h"

namespace kv::net {

bool IsPositiveStatus(std::string_view line) {
  return line.size() >= 3 && line[0] == '+' && (line[1] == 'O' || line[1] == 'o') &&
         (line[2] == 'K' || line[2] == 'k');
}

Pop3ReplyParser::Step Pop3ReplyParser::Feed(std::string_view line) {
  if (!statusRead_) {
    statusRead_ = true;
    status_.assign(line);
    // Only a positive status is followed by lines.
    return multiLine_ && positive() ? Step::NeedMore : Step::Done;
  }
  // The line that holds only "." ends the reply; any other line that starts
  // with "." had one added by the server.
  if (line == ".") return Step::Done;
  // The line "..a" becomes ".a".
  if (!line.empty() && line[0] == '.') line.remove_prefix(1);
  const size_t separator = anyLine_ ? 2 : 0;
  // The last 2 counts this line's own end, which body_ does not hold. With a limit of 10, "abc"
  // needs 5 and "def" then 3+2+3+2 = 10, which fits; one more empty line needs 12 and fails.
  if (body_.size() + separator + line.size() + 2 > maxBody_) return Step::TooLarge;
  if (anyLine_) body_ += "\r\n";
  body_.append(line);
  // body_.empty() could not stand in for this flag: after an empty first line the body is still
  // empty, yet the next line needs its separator.
  anyLine_ = true;
  return Step::NeedMore;
}

Pop3Reply ReadPop3Reply(LineReader& reader, bool multiLine, size_t maxBody,
                        std::chrono::milliseconds timeout) {
  using Result = LineReader::Result;
  Pop3ReplyParser parser(multiLine, maxBody);
  Pop3Reply reply;
  std::string line;
  for (;;) {
    NetError err;
    const Result r = reader.ReadLine(&line, timeout, &err);
    if (r == Result::Line && !reader.LastLineEnded()) {
      // The close cut this line short: even a lone "." is no end.
      reply.status = Pop3ReplyStatus::Closed;
      reply.error = {WSAECONNABORTED, "The server closed the connection"};
      reply.cut = std::move(line);
    } else if (r == Result::Line) {
      const auto step = parser.Feed(line);
      if (step == Pop3ReplyParser::Step::NeedMore) continue;
      if (step == Pop3ReplyParser::Step::Done) {
        reply.status = parser.positive() ? Pop3ReplyStatus::Positive : Pop3ReplyStatus::Negative;
      } else {
        reply.status = Pop3ReplyStatus::TooLarge;
        reply.error = {WSAEMSGSIZE, "The server's reply exceeds the size limit"};
      }
    } else if (r == Result::Closed) {
      reply.status = Pop3ReplyStatus::Closed;
      reply.error = {WSAECONNABORTED, "The server closed the connection"};
    } else if (r == Result::TooLong) {
      reply.status = Pop3ReplyStatus::LineTooLong;
      reply.error = {WSAEMSGSIZE, "The server's reply holds a line over the length limit"};
    } else {
      reply.status = Pop3ReplyStatus::Failed;
      reply.error = err;
    }
    break;
  }
  reply.statusLine = parser.statusLine();
  reply.body = std::move(parser.body());
  return reply;
}

}  // namespace kv::net
