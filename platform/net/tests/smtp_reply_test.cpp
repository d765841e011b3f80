/*
 * Checks how SMTP replies are read, at three levels. The table of wire bytes goes through a socket
 * pair: a thread writes one end, a line reader on the other feeds ReadSmtpReply, and the code, the
 * error and the number of lines handed over are compared. The parser is also fed lines directly,
 * without their line ends, and JudgeSmtpReply gets raw buffers that may stop short of a whole
 * reply.
 */
#include "platform/net/smtp_reply.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::net::LineReader;
using kv::net::ReadSmtpReply;
using kv::net::SmtpReplyError;
using kv::net::SmtpReplyLimits;
using kv::net::SmtpReplyParser;
using kv::net::Socket;

// The code is 0 whenever an error is expected, even if earlier lines carried a valid one, as in
// "451-wait" followed by the close.
struct Case {
  const char* what;
  std::string wire;
  int code;
  SmtpReplyError error;
  size_t lines;  // lines handed to the caller
};

std::vector<Case> Cases() {
  std::string endless;
  // Eight lines exceed the five that Limits() allows, so the count ends the read; with fewer, the
  // close would end it as kClosed.
  for (int i = 0; i < 8; ++i) endless += "250-more\r\n";
  return {
      {"single line", "220 mx ready\r\n", 220, SmtpReplyError::kNone, 1},
      {"multi-line", "250-mx\r\n250-PIPELINING\r\n250 8BITMIME\r\n", 250, SmtpReplyError::kNone, 3},
      {"code alone", "354\r\n", 354, SmtpReplyError::kNone, 1},
      {"bare LF ends a line too", "221 bye\n", 221, SmtpReplyError::kNone, 1},
      {"the final line's code counts", "250-a\r\n251 b\r\n", 251, SmtpReplyError::kNone, 2},
      {"not a number", "hello there\r\n", 0, SmtpReplyError::kMalformed, 1},
      {"two digits", "25 ok\r\n", 0, SmtpReplyError::kMalformed, 1},
      {"four digits", "2500 ok\r\n", 0, SmtpReplyError::kMalformed, 1},
      {"empty line", "\r\n", 0, SmtpReplyError::kMalformed, 1},
      {"continuation, then the connection ends", "451-wait\r\n", 0, SmtpReplyError::kClosed, 1},
      {"nothing", "", 0, SmtpReplyError::kClosed, 0},
      {"a last line without its end", "250 ok", 250, SmtpReplyError::kNone, 1},
      {"line over the bound", "250 " + std::string(40, 'x') + "\r\n", 0, SmtpReplyError::kTooLong, 0},
      {"endless continuation", endless, 0, SmtpReplyError::kTooManyLines, 5},
  };
}

// "250 " and 40 more characters make 44, which is over this bound; the other lines in the table
// fit.
constexpr size_t kMaxLine = 32;
SmtpReplyLimits Limits() { return SmtpReplyLimits{5}; }

// The wire bytes through a socket pair, written whole or one byte at a time.
kv::net::SmtpReply ReadOver(const std::string& wire, bool byteByByte, std::vector<std::string>* lines) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Socket reading(fds[0]);
  std::thread writer([&] {
    if (byteByByte) {
      for (char c : wire) {
        (void)!::write(fds[1], &c, 1);
        // A stream socket may merge bytes that are written quickly; the pause gives the reader a
        // chance to receive them one by one.
        std::this_thread::sleep_for(100us);
      }
    } else if (!wire.empty()) {
      (void)!::write(fds[1], wire.data(), wire.size());
    }
    ::close(fds[1]);
  });
  LineReader reader(reading, kMaxLine);
  auto reply = ReadSmtpReply(reader, 5s, [&](const std::string& l) { lines->push_back(l); }, Limits());
  // The reader may give up while the thread is still writing. The thread uses locals by reference,
  // and a write after the reading end is closed would raise SIGPIPE, so it has to finish before
  // this function returns.
  writer.join();
  return reply;
}

TEST(SmtpReply, ReadWholeAndOneByteAtATime) {
  for (const auto& c : Cases()) {
    for (bool byteByByte : {false, true}) {
      std::vector<std::string> lines;
      auto reply = ReadOver(c.wire, byteByByte, &lines);
      EXPECT_EQ(reply.code, c.code) << c.what << (byteByByte ? " (bytes)" : "");
      EXPECT_EQ(reply.error, c.error) << c.what << (byteByByte ? " (bytes)" : "");
      EXPECT_EQ(lines.size(), c.lines) << c.what << (byteByByte ? " (bytes)" : "");
    }
  }
}

// An error sticks: after "x" even a good line gives kError, and only Reset makes the parser usable
// for the next reply.
TEST(SmtpReply, ParserNeedsTheFinalLineAndStopsAfterAnError) {
  SmtpReplyParser p;
  EXPECT_EQ(p.Feed("250-a"), SmtpReplyParser::Step::kNeedMore);
  EXPECT_EQ(p.Feed("250 b"), SmtpReplyParser::Step::kDone);
  EXPECT_EQ(p.code(), 250);
  EXPECT_EQ(p.lines(), 2u);
  p.Reset();
  EXPECT_EQ(p.Feed("x"), SmtpReplyParser::Step::kError);
  EXPECT_EQ(p.Feed("250 ok"), SmtpReplyParser::Step::kError);  // until Reset
  p.Reset();
  EXPECT_EQ(p.Feed("250 ok"), SmtpReplyParser::Step::kDone);
}

// A buffer judged without waiting: a code no server may send (RFC 5321 4.2:
// first digit 2 to 5) is an error, never a code a step could take for its
// success.
TEST(SmtpReply, JudgedBufferTakesOnlyCodesAServerMaySend) {
  using Step = SmtpReplyParser::Step;
  // Only a line ended by LF counts here, so "220 half" needs more, while ReadSmtpReply accepts
  // "250 ok" once the connection has ended. Bytes after the final line, such as "rest", do not
  // change the result.
  struct {
    const char* buf;
    Step step;
    int code;
  } cases[] = {
      {"250 ok\r\n", Step::kDone, 250},
      {"200\n", Step::kDone, 200},
      {"599 x\r\n", Step::kDone, 599},
      {"250-a\r\n251 b\r\nrest", Step::kDone, 251},
      {"250-a\r\n", Step::kNeedMore, 0},
      {"220 half", Step::kNeedMore, 0},
      {"", Step::kNeedMore, 0},
      {"000 no\r\n", Step::kError, 0},
      {"099 no\r\n", Step::kError, 0},
      {"199 no\r\n", Step::kError, 0},
      {"600 no\r\n", Step::kError, 0},
      {"999 no\r\n", Step::kError, 0},
      {"garbage\r\n", Step::kError, 0},
      {"\r\n", Step::kError, 0},
      {"250-so far\r\nno code\r\n", Step::kError, 0},
      {"250-so far\r\n000 no\r\n", Step::kError, 0},
  };
  for (const auto& c : cases) {
    int code = 0;
    EXPECT_EQ(kv::net::JudgeSmtpReply(c.buf, &code), c.step) << c.buf;
    EXPECT_EQ(code, c.code) << c.buf;
  }
}

}  // namespace
