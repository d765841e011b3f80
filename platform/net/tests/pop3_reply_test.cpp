// One POP3 reply read off the platform's line reader: every case fed whole
// and one byte at a time (a packet a byte), and every cut of a whole reply.
#include "platform/net/pop3_reply.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::net {
namespace {

using namespace std::chrono_literals;
using Status = Pop3ReplyStatus;

constexpr size_t kMaxLine = 64;
constexpr size_t kMaxBody = 100;

struct Case {
  const char* what;
  std::string wire;
  bool multiLine;
  Status status;
  std::string statusLine;
  std::string body;
  std::string next = "";  // the line after the reply, left for the next read
};

std::vector<Case> Cases() {
  const std::string twenty(20, 'y');
  const std::string line23(23, 'z');
  return {
      {"single line", "+OK ready\r\n", false, Status::Positive, "+OK ready", ""},
      {"lower case", "+ok\r\n", false, Status::Positive, "+ok", ""},
      {"negative", "-ERR no such message\r\n", false, Status::Negative, "-ERR no such message", ""},
      {"not a status", "hello\r\n", false, Status::Negative, "hello", ""},
      {"bare LF", "+OK 2 320\n", false, Status::Positive, "+OK 2 320", ""},
      {"single line leaves the next", "+OK\r\n+OK bye\r\n", false, Status::Positive, "+OK", "", "+OK bye"},
      {"list", "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n", true, Status::Positive, "+OK 2 messages",
       "1 120\r\n2 200"},
      {"empty list", "+OK\r\n.\r\n", true, Status::Positive, "+OK", ""},
      {"stuffed dots", "+OK\r\n..leading dot\r\n...\r\n.x\r\nend\r\n.\r\n", true, Status::Positive, "+OK",
       ".leading dot\r\n..\r\nx\r\nend"},
      {"empty lines kept", "+OK\r\nA\r\n\r\nB\r\n\r\n.\r\n", true, Status::Positive, "+OK", "A\r\n\r\nB\r\n"},
      {"bare LF lines", "+OK\n.a\nb\n.\n", true, Status::Positive, "+OK", "a\r\nb"},
      {"negative ends at once", "-ERR gone\r\n+OK next\r\n", true, Status::Negative, "-ERR gone", "", "+OK next"},
      {"multi-line leaves the next", "+OK\r\nA\r\n.\r\n+OK bye\r\n", true, Status::Positive, "+OK", "A",
       "+OK bye"},
      {"exactly at the size limit", "+OK\r\n" + line23 + "\r\n" + line23 + "\r\n" + line23 + "\r\n" + line23 +
                                        "\r\n.\r\n",
       true, Status::Positive, "+OK", line23 + "\r\n" + line23 + "\r\n" + line23 + "\r\n" + line23},
      {"over the size limit", "+OK\r\n" + twenty + "\r\n" + twenty + "\r\n" + twenty + "\r\n" + twenty + "\r\n" +
                                  twenty + "\r\n.\r\n",
       true, Status::TooLarge, "+OK", twenty + "\r\n" + twenty + "\r\n" + twenty + "\r\n" + twenty},
      {"status line over the line limit", "+OK " + std::string(80, 'x') + "\r\n", false, Status::LineTooLong, "",
       ""},
      {"list line over the line limit", "+OK\r\n1 2\r\n" + std::string(80, 'x') + "\r\n.\r\n", true,
       Status::LineTooLong, "+OK", "1 2"},
      {"closed mid reply", "+OK\r\n1 50\r\n", true, Status::Closed, "+OK", "1 50"},
      {"closed before the status", "", false, Status::Closed, "", ""},
      {"a status line the close cut", "+OK bye", false, Status::Closed, "", ""},
      {"a \".\" the close cut", "+OK\r\nA\r\n.", true, Status::Closed, "+OK", "A"},
  };
}

// `wire` from the other end of a socket pair, written whole (a stream) or a
// byte a packet (the reader then gets one byte a receive), then closed; or
// left open and silent with `hold`.
class Wire {
 public:
  Wire(const std::string& wire, bool byteByByte, bool hold = false) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, (byteByByte ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, fds), 0);
    reading_ = kv::net::Socket(fds[0]);
    writer_ = std::thread([this, wire, byteByByte, hold, fd = fds[1]] {
      kv::net::Socket writing(fd);
      kv::net::NetError err;
      if (byteByByte) {
        for (char c : wire)
          if (!writing.SendAll(std::string_view(&c, 1), 5s, &err)) break;
      } else if (!wire.empty()) {
        writing.SendAll(wire, 5s, &err);
      }
      if (hold) {
        std::unique_lock lock(mu_);
        released_.wait(lock, [this] { return done_; });
      }
    });
  }
  ~Wire() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    released_.notify_all();
    reading_.Close();  // a writer blocked on a full buffer fails at once
    writer_.join();
  }
  kv::net::Socket& socket() { return reading_; }

 private:
  kv::net::Socket reading_;
  std::thread writer_;
  std::mutex mu_;
  std::condition_variable released_;
  bool done_ = false;
};

TEST(Pop3Reply, ReadWholeAndOneByteAtATime) {
  for (const Case& c : Cases()) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (byteByByte ? " (a byte at a time)" : " (whole)"));
      Wire wire(c.wire, byteByByte);
      kv::net::LineReader reader(wire.socket(), kMaxLine);
      const Pop3Reply got = ReadPop3Reply(reader, c.multiLine, kMaxBody, 5s);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.statusLine, c.statusLine);
      EXPECT_EQ(got.body, c.body);
      const bool answered = c.status == Status::Positive || c.status == Status::Negative;
      EXPECT_EQ(got.error.code == 0, answered) << got.error.text;
      if (c.status == Status::LineTooLong || c.status == Status::TooLarge) {
        EXPECT_EQ(got.error.code, kv::net::WSAEMSGSIZE);
      }
      if (c.status == Status::Closed) {
        EXPECT_EQ(got.error.code, kv::net::WSAECONNABORTED);
      }
      if (answered) {
        // What came after the reply is left for the next read.
        std::string next;
        kv::net::NetError err;
        const auto r = reader.ReadLine(&next, 5s, &err);
        if (c.next.empty()) {
          EXPECT_EQ(r, kv::net::LineReader::Result::Closed) << next;
        } else {
          EXPECT_EQ(r, kv::net::LineReader::Result::Line);
          EXPECT_EQ(next, c.next);
        }
      }
    }
  }
}

// A reply the server's close cuts anywhere, even amid its last line, is
// never taken for a whole one.
TEST(Pop3Reply, EveryCutIsClosed) {
  for (const Case& c : Cases()) {
    const bool answered = c.status == Status::Positive || c.status == Status::Negative;
    if (!answered || !c.next.empty()) continue;
    for (size_t n = 0; n < c.wire.size(); ++n) {
      SCOPED_TRACE(std::string(c.what) + ", cut after " + std::to_string(n) + " bytes");
      Wire wire(c.wire.substr(0, n), false);
      kv::net::LineReader reader(wire.socket(), kMaxLine);
      const Pop3Reply got = ReadPop3Reply(reader, c.multiLine, kMaxBody, 5s);
      EXPECT_EQ(got.status, Status::Closed);
      EXPECT_EQ(got.error.code, kv::net::WSAECONNABORTED);
    }
  }
}

TEST(Pop3Reply, SilenceEndsWithATimeOut) {
  Wire wire("+OK partial", false, true);
  // The time-out is about the silence after the partial line: that line is
  // waiting before the read starts, however late the writer ran.
  char peek[16];
  for (auto end = std::chrono::steady_clock::now() + 30s;
       ::recv(wire.socket().fd(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) < 11 &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  kv::net::LineReader reader(wire.socket(), kMaxLine);
  const auto start = std::chrono::steady_clock::now();
  const Pop3Reply got = ReadPop3Reply(reader, true, kMaxBody, 200ms);
  EXPECT_EQ(got.status, Status::Failed);
  EXPECT_EQ(got.error.code, kv::net::WSAETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(reader.TakeBuffered(), "+OK partial");
}

TEST(Pop3Reply, ParserTakesNothingAfterADoneReply) {
  Pop3ReplyParser single(false, kMaxBody);
  EXPECT_EQ(single.Feed("+OK 1 2"), Pop3ReplyParser::Step::Done);
  EXPECT_TRUE(single.positive());
  Pop3ReplyParser negative(true, kMaxBody);
  EXPECT_EQ(negative.Feed("-ERR"), Pop3ReplyParser::Step::Done);
  EXPECT_FALSE(negative.positive());
  EXPECT_TRUE(negative.body().empty());
}

}  // namespace
}  // namespace kv::net
