// A message handed over with bare line ends, passed on by the delivery to an
// exchanger that reads a bare CR or LF as a line end (as lenient mail servers
// do): it must arrive as the one message the client sent, with its envelope.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/net/net.h"
#include "relay/server/delivery.h"
#include "relay/server/smtp_session.h"
#include "relay/server/tests/test_util.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;

// Accepts every command; records each message it takes with its envelope,
// and every byte it received.
class LenientExchanger {
 public:
  struct Message {
    std::string sender;
    std::vector<std::string> recipients;
    std::string body;
  };
  LenientExchanger() {
    net::NetError err;
    // Port 0 lets the system pick a free port, which port() then reports. Starting here, in the
    // constructor's body, means that the members Serve uses exist before the first connection
    // comes.
    EXPECT_TRUE(listener_.Start("127.0.0.1", 0, [this](net::Socket& s) { Serve(s); }, &err)) << err.text;
  }
  ~LenientExchanger() { listener_.Stop(); }
  uint16_t port() const { return listener_.BoundPort(); }
  std::vector<Message> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  std::string received() {
    std::lock_guard lk(mu_);
    return raw_;
  }
  // Waits until `n` connections have ended (everything they sent is read).
  bool WaitServed(int n) {
    // The count runs over the exchanger's whole life, so a caller passes the total so far: 2 after
    // its second connection, not 1 again.
    return test::WaitFor([&] { return served_.load() >= n; }, 10000ms);
  }

 private:
  void Serve(net::Socket& s) {
    // Counts the connection on every way out of Serve, and only after its bytes and messages are
    // recorded.
    struct Done {
      std::atomic<int>& n;
      ~Done() { ++n; }
    } done{served_};
    net::NetError err;
    auto say = [&](const char* t) { s.SendAll(t, 5s, &err); };
    say("220 lenient\r\n");
    std::string buf;
    Message current;
    bool data = false;
    char chunk[4096];
    for (;;) {
      long n = s.Receive(chunk, sizeof chunk, 5s, &err);
      // A closed, failed or silent connection ends the session here; a message without its final
      // "." is dropped.
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      {
        std::lock_guard lk(mu_);
        raw_.append(chunk, static_cast<size_t>(n));
      }
      // CR LF, a bare CR and a bare LF all end a line here.
      for (;;) {
        size_t end = buf.find_first_of("\r\n");
        // A CR at the very end of the buffer waits for the next byte, as it may be half of a CR LF
        // split between two reads. Ending the line at once would turn the LF that follows into an
        // extra empty line. The wait also guarantees that buf[end + 1] below exists.
        if (end == std::string::npos || (buf[end] == '\r' && end + 1 == buf.size())) break;
        size_t next = end + (buf[end] == '\r' && buf[end + 1] == '\n' ? 2 : 1);
        std::string line = buf.substr(0, end);
        buf.erase(0, next);
        if (data) {
          if (line == ".") {
            std::lock_guard lk(mu_);
            // Stored before the reply goes out, so a client that has seen "250 taken" can count on
            // finding the message. The reset lets another MAIL on the same connection start
            // afresh.
            messages_.push_back(current);
            current = {};
            data = false;
            say("250 taken\r\n");
          } else {
            // Every line end becomes "\n": "a\r\nb\r" followed by more text is kept as "a\nb\n".
            // Leading dots stay as received.
            current.body += line + "\n";
          }
        } else if (line.rfind("MAIL", 0) == 0) {
          current.sender = line.substr(line.find('<'));
          say("250 ok\r\n");
        } else if (line.rfind("RCPT", 0) == 0) {
          current.recipients.push_back(line.substr(line.find('<')));
          say("250 ok\r\n");
        } else if (line == "DATA") {
          data = true;
          say("354 go\r\n");
        } else if (line == "QUIT") {
          say("221 bye\r\n");
          return;
        } else {
          say("250 ok\r\n");
        }
      }
    }
  }
  net::Listener listener_;
  std::mutex mu_;
  std::vector<Message> messages_;
  std::string raw_;
  std::atomic<int> served_{0};
};

// Plays a client that sends its whole script without waiting for replies, so a session runs in the
// test's own thread with no socket.
class ScriptIo : public SessionIo {
 public:
  explicit ScriptIo(std::string input)
      : input_(std::move(input)), reader_([this](char* buf, size_t max, std::chrono::milliseconds, net::NetError*) {
          // copy() takes at most what is left and gives 0 once the script is used up, like a read
          // from a closed connection. The lambda holds `this`, so the object must not be copied or
          // moved.
          const size_t n = input_.copy(buf, max, pos_);
          pos_ += n;
          return static_cast<long>(n);
        }) {}
  bool ReadPiece(size_t max, std::string* text, bool* ended, Deadline) override {
    return reader_.ReadPiece(max, text, ended, std::chrono::milliseconds(-1), nullptr) ==
           net::LineReader::Result::Line;
  }
  bool Send(std::string_view) override { return true; }

 private:
  std::string input_;
  size_t pos_ = 0;
  net::LineReader reader_;
};

// "\r\n" passes, while "\n\r" and a CR that ends the string count as bare.
bool HasBareBreak(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) return true;
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  }
  return false;
}

class Smuggling : public ::testing::Test {
 protected:
  void SetUp() override { settings.deliveryPort = mx.port(); }
  // Delivers every entry of `queue` to the exchanger.
  void DeliverAll(MemoryQueueStore& queue) {
    DeliveryDispatcher d(settings, queue, nullptr);
    while (auto e = queue.NextDue()) {
      QueueHeader h = e->header();
      EXPECT_EQ(d.smtpTransaction(*e, "mx.test", "127.0.0.1", h.recipient, h.sender), kTransactionDelivered);
      std::string err;
      e->Remove(&err);
      // The delivery may return while the exchanger is still reading, so wait before the tests
      // look at its records. This expects one connection per queue entry.
      ASSERT_TRUE(mx.WaitServed(++connections));
    }
  }
  int connections = 0;
  RelaySettings settings;
  LenientExchanger mx;
};

// Leaves out the closing dot: the "\r\n.\r\n" that callers append ends the forged message if the
// exchanger was fooled, and the real one otherwise.
std::string Smuggled(const std::string& sep) {
  return "MAIL FROM:<evil@x.test>" + sep + "RCPT TO:<victim@y.test>" + sep + "DATA" + sep + "Subject: forged" + sep +
         sep + "forged" + sep;
}

TEST_F(Smuggling, TheExchangerIsFooledByARawMessage) {
  // What a relay that passes bare line ends on would deliver.
  MemoryQueueStore queue{60, [] { return 1000u; }};
  // Put directly into the queue, past SmtpSession, so the bare LFs stay. The exchanger ends the
  // first message at "\n.\n", takes the forged MAIL as a command and ends a second message at the
  // last dot. Without this proof the next test could pass with an exchanger that nothing fools.
  queue.Put(".1", {0, 0, 0, "r@c.test", "a@b.test", ""},
            "Subject: real\r\n\r\nhello\n.\n" + Smuggled("\n") + "\r\n.\r\n");
  DeliverAll(queue);
  ASSERT_EQ(mx.messages().size(), 2u);
  EXPECT_EQ(mx.messages()[1].sender, "<evil@x.test>");
}

TEST_F(Smuggling, EachShapeArrivesAsTheOneMessageTheClientSent) {
  // Each shape has a bare CR or LF on at least one side of the dot; "\r\n.\r\n" is absent because
  // it is the genuine end of a message.
  const char* shapes[] = {"\n.\n", "\r\n.\n", "\n.\r\n", "\r.\r", "\r\n.\r", "\n.\r", "\r.\n"};
  size_t expected = 0;
  for (const char* shape : shapes) {
    // The shape's last character, so "\r\n.\r" gives "\r". Each shape is tried with forged lines
    // ended that way and with CR LF, 14 rounds in all.
    const std::string eol(1, std::string(shape).back());
    for (const std::string& sep : {eol, std::string("\r\n")}) {
      MemoryQueueStore queue{60, [] { return 1000u; }};
      const std::string script = "HELO c\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<r@c.test>\r\nDATA\r\n"
                                 "Subject: real\r\n\r\nhello" +
                                 std::string(shape) + Smuggled(sep) + "\r\n.\r\nQUIT\r\n";
      ScriptIo io(script);
      SessionConfig cfg;
      cfg.store = &queue;
      SmtpSession(io, cfg).Run();
      DeliverAll(queue);
      ++expected;
      auto got = mx.messages();
      const std::string what = ::testing::PrintToString(std::string(shape)) + " sep " + ::testing::PrintToString(sep);
      // The exchanger is shared by all rounds while the queue is new in each, so the total must
      // grow by exactly one; a forged message would make it grow by two.
      ASSERT_EQ(got.size(), expected) << what;
      EXPECT_EQ(got.back().sender, "<a@b.test>") << what;
      EXPECT_EQ(got.back().recipients, std::vector<std::string>{"<r@c.test>"}) << what;
      // The forged command must survive as a line of the body, neither obeyed nor lost. The "\n"
      // fits both separators because the exchanger stores every line end that way.
      EXPECT_NE(got.back().body.find("MAIL FROM:<evil@x.test>\n"), std::string::npos) << what;
    }
  }
  // No bare CR or LF reached the exchanger, in commands or in messages.
  EXPECT_FALSE(HasBareBreak(mx.received()));
}

}  // namespace
}  // namespace kv::relay
