// The SMTP client socket against scripted servers and proxies in this
// process: reply reading, the hello and authentication rules, envelope
// handling, and the bytes of every proxy handshake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/codec/base64.h"
#include "engine/src/mime/mime.h"
#include "engine/src/smtp/smtp_socket.h"
#include "engine/tests/support/fake_smtp_server.h"
#include "platform/net/net.h"

using namespace std::chrono_literals;
using namespace kv::engine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Keeps the low byte of each unit, which is enough for the ASCII replies that these tests compare.
std::string Text(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) r += static_cast<char>(c);
  return r;
}

std::string B64(std::string_view s) {
  std::string out;
  AppendBase64(out, s.data(), s.size(), 0);
  return out;
}

bool Send(kv::net::Socket& s, std::string_view bytes) { return kv::engine::test::SendBytes(s, bytes); }

// Waits up to five seconds for exactly n bytes. A failure gives an empty string, so a partial read
// is never handed back as data.
std::string ReadExact(kv::net::Socket& s, size_t n) {
  std::string buf(n, '\0');
  kv::net::NetError err;
  if (!s.ReceiveExact(buf.data(), n, 5s, &err)) return {};
  return buf;
}

using kv::engine::test::FakeServer;

// A socket that counts the calls of its hooks.
class CountingSocket : public CSmtpSocket {
 public:
  // The code is recorded before the decision, so a size of 1 means the first error. The hook asks
  // for a retry with 1 only when that first error is a 535; if another code came first, no retry
  // follows and the base class decides.
  int OnCommandError(int code, const std::u16string& reply) override {
    commandErrors.push_back(code);
    return retryAuthOnce && code == 535 && commandErrors.size() == 1 ? 1 : CSmtpSocket::OnCommandError(code, reply);
  }
  // Only records the code and leaves the decision to the base class, so the socket behaves as it
  // would without the count.
  int OnError(int code, const std::u16string& reply) override {
    errors.push_back(code);
    return CSmtpSocket::OnError(code, reply);
  }
  std::vector<int> commandErrors, errors;
  bool retryAuthOnce = false;
};

SmtpEnvelope Envelope() {
  SmtpEnvelope e;
  e.from = "from@example.test";
  e.to = "to@example.test";
  return e;
}

// ------------------------------------------------------------- replies ---

struct GreetingCase {
  const char* name;
  // The division matters: it forces the reader to put a reply together from several reads.
  std::vector<std::string> chunks;  // sent with short pauses between them
  bool connects;
  // For a refused greeting this is the server's text. For an accepted one it is the end of the
  // EHLO reply, because that is the last thing Connect reads here.
  const char* lastReplyHas;
  bool hangUp = false;  // close the connection after the chunks
  int timeout = 30;     // seconds: short only where the time-out is the case
};

class Greeting : public ::testing::TestWithParam<GreetingCase> {};

// The default greeting is cleared, so the client sees nothing but the chunks. On success LastReply
// must already be the EHLO answer; a greeting line left unread would have been taken for it.
TEST_P(Greeting, IsReadWholeAndJudgedByItsCode) {
  const GreetingCase& c = GetParam();
  FakeServer server;
  server.greeting.clear();
  server.preamble = [&](kv::net::Socket& s) {
    for (const auto& chunk : c.chunks) {
      // The pause lets each chunk go out before the next, so that they are likely to arrive as
      // separate reads and not merged by TCP.
      std::this_thread::sleep_for(20ms);
      if (!Send(s, chunk)) return false;
    }
    // A false result makes the server drop the connection; true lets it go on with the normal
    // dialogue.
    return !c.hangUp;
  };
  server.Start();
  CountingSocket s;
  s.SetPort(server.port());
  s.SetTimeout(c.timeout);
  EXPECT_EQ(s.Connect(u"127.0.0.1"), c.connects) << Text(s.LastReply());
  EXPECT_THAT(Text(s.LastReply()), HasSubstr(c.lastReplyHas));
  if (!c.connects) {
    EXPECT_FALSE(s.IsConnected());
    // One failed Connect reports one error, whether the cause was a bad code, a closed connection
    // or a time-out.
    EXPECT_EQ(s.errors.size(), 1u);
  }
}

// In multi_line the "220-" lines announce more to come, so the reader must wait for "220 last" in
// the second write. The two half-line cases differ in how they end: one by the server closing, the
// other by the two-second limit.
INSTANTIATE_TEST_SUITE_P(
    Replies, Greeting,
    ::testing::Values(
        GreetingCase{"multi_line", {"220-first\r\n220-second\r\n", "220 last\r\n"}, true, "250 8BITMIME"},
        GreetingCase{"code_split_across_reads", {"22", "0 ready", "\r\n"}, true, "250 8BITMIME"},
        GreetingCase{"refused_keeps_server_text", {"554 5.7.1 go away\r\n"}, false, "554 5.7.1 go away"},
        // A line without a three-digit code is no reply, never a success.
        GreetingCase{"no_code", {"hello there\r\n"}, false, "hello there"},
        GreetingCase{"closed_before_a_line_end", {"220 half"}, false, "220 half", true},
        GreetingCase{"no_line_end_times_out", {"220 half"}, false, "220 half", false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replies, MultiLineEhloReplyYields250) {
  FakeServer server;
  server.respond = [](const std::string& line) -> std::string {
    if (line.rfind("EHLO", 0) == 0) return "250-fake.test\r\n250-SIZE 1000\r\n250-AUTH LOGIN\r\n250 HELP\r\n";
    return FakeServer::DefaultReply(line);
  };
  server.Start();
  CSmtpSocket s;
  s.SetPort(server.port());
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  EXPECT_TRUE(s.Extended());
  // Every line is kept with its hyphens and line ends, although only the last line completes the
  // reply.
  EXPECT_EQ(Text(s.LastReply()), "250-fake.test\r\n250-SIZE 1000\r\n250-AUTH LOGIN\r\n250 HELP\r\n");
}

// The failure text the user sees carries the server's reply without the
// CR LF that ends it on the wire; the last reply itself stays whole.
TEST(Replies, FailureTextLeavesTheClosingLineEndOut) {
  struct Case {
    const char* name;
    // Empty means that the server keeps its default greeting and the refusal comes at RCPT
    // instead.
    std::string greeting;
    std::string rcptReply;
    std::string want;
  };
  const Case cases[] = {
      {"refused_greeting", "554 5.7.1 go away\r\n", "", "554 5.7.1 go away"},
      {"refused_recipient", "", "550 5.1.1 no such user\r\n", "550 5.1.1 no such user"},
      {"multi_line_keeps_inner_breaks", "", "550-5.1.1 first\r\n550 5.1.1 second\r\n",
       "550-5.1.1 first\r\n550 5.1.1 second"},
      {"bare_line_feed", "", "550 lf only\n", "550 lf only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    if (!c.greeting.empty()) server.greeting = c.greeting;
    server.respond = [&](const std::string& line) -> std::string {
      if (line.rfind("RCPT", 0) == 0) return c.rcptReply;
      return FakeServer::DefaultReply(line);
    };
    server.Start();
    CSmtpSocket s;
    s.SetPort(server.port());
    s.SetTimeout(5);
    // The first case fails here and skips the message; the others connect and fail in SendMessage.
    // Both ways lead to the same checks of the failure text.
    if (s.Connect(u"127.0.0.1")) {
      EXPECT_NE(s.SendMessage(Envelope(), "Subject: x\r\n\r\nbody"), 0);
    }
    // The reset error passed in is a fallback and must not appear, since the server gave a reply.
    // For "550 lf only\n" the single LF is removed just as CR LF is.
    EXPECT_EQ(Text(s.FailureText(kv::net::WSAECONNRESET)), c.want);
    EXPECT_EQ(Text(s.LastReply()).back(), '\n');
  }
}

// Zero means no waiting time, not an unlimited one: the server would answer, yet Connect fails
// with the time-out error.
TEST(Replies, TimeOutZeroEndsEveryWaitAtOnce) {
  FakeServer server;
  server.Start();
  CSmtpSocket s;
  s.SetPort(server.port());
  s.SetTimeout(0);
  EXPECT_FALSE(s.Connect(u"127.0.0.1"));
  EXPECT_EQ(s.LastError(), kv::net::WSAETIMEDOUT);
}

TEST(Replies, SilentServerTimesOutAndInterruptWakesTheWait) {
  FakeServer server;
  std::atomic<bool> release{false};
  server.greeting.clear();
  // Keeps the connection open without a greeting until the test releases it, so the client's wait
  // can end only by its time-out or by an interrupt.
  server.preamble = [&](kv::net::Socket&) {
    while (!release) std::this_thread::sleep_for(10ms);
    return false;
  };
  server.Start();
  CSmtpSocket s;
  s.SetPort(server.port());
  s.SetTimeout(1);
  EXPECT_FALSE(s.Connect(u"127.0.0.1"));
  EXPECT_EQ(s.LastError(), kv::net::WSAETIMEDOUT);

  // Another thread interrupts a wait of 30 seconds. An interrupt reaches
  // the connection open at the time, so the other thread repeats it until
  // the wait has ended, however late the connection opens.
  s.SetTimeout(30);
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    while (!returned) {
      std::this_thread::sleep_for(20ms);
      s.Interrupt();
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Connect(u"127.0.0.1"));
  // Ten seconds is far below the 30-second limit, so returning earlier shows that the interrupt
  // ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Must be set before the join, because the other thread loops until it sees this flag.
  returned = true;
  stopper.join();
  // Lets the waiting preamble leave its loop and hang up; without it the server side would go on
  // sleeping.
  release = true;
}

// ----------------------------------------------------- hello and AUTH ---

TEST(Hello, RejectedEhloFallsBackToHeloWithTheSameNameAndNoAuth) {
  FakeServer server;
  server.respond = [](const std::string& line) -> std::string {
    if (line.rfind("EHLO", 0) == 0) return "500 what\r\n";
    return FakeServer::DefaultReply(line);
  };
  server.Start();
  CSmtpSocket s;
  s.SetPort(server.port());
  s.SetHelloName("client.test");
  s.SetCredentials(u"bob", u"pw");
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  EXPECT_TRUE(s.DialogueOpen());
  EXPECT_FALSE(s.Extended());
  s.Close();
  // The list is compared as a whole, so it also proves that no AUTH was sent although credentials
  // were set: AUTH belongs to the extended dialogue, which HELO does not open.
  EXPECT_THAT(server.Lines(), ElementsAre("EHLO client.test", "HELO client.test", "QUIT"));
}

// The fake server answers each correct line with the next step, so the client gets to 235 only
// when prompt recognition, charset and base64 are right. Stopping at 235 means that no other
// mechanism follows.
TEST(Authentication, LoginAnswersPromptsInBase64AndStopsAt235) {
  FakeServer server;
  server.respond = [](const std::string& line) -> std::string {
    if (line == "AUTH LOGIN") return "334 " + B64("Username:") + "\r\n";
    // The literal is split before the last b because b is a hex digit: written in one piece, the
    // escape would run on into it. The two bytes C3 B6 are the UTF-8 form of the o with two dots.
    if (line == B64("b\xC3\xB6" "b")) return "334 " + B64("password:") + "\r\n";  // case ignored
    if (line == B64("pa ss\r\nQUIT")) return "235 ok\r\n";
    // If the client went on to another mechanism, it would be refused here and the extra line
    // would show in the list below.
    if (line.rfind("AUTH", 0) == 0) return "504 no\r\n";
    return FakeServer::DefaultReply(line);
  };
  server.Start();
  CSmtpSocket s;
  s.SetPort(server.port());
  s.SetHelloName("c");
  s.SetCredentials(u"b\u00F6b", u"pa ss\r\nQUIT");  // UTF-8 is the ANSI charset here
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  s.Close();
  // The line break inside the password travels inside the base64 text.
  EXPECT_THAT(server.Lines(),
              ElementsAre("EHLO c", "AUTH LOGIN", B64("b\xC3\xB6" "b"), B64("pa ss\r\nQUIT"), "QUIT"));
}

TEST(Authentication, CramMd5AnswerMatchesRfc2195) {
  // The challenge, the user tim and the password used here form the published example of RFC 2195,
  // so the expected digest does not come from the code under test.
  const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
  FakeServer server;
  server.respond = [&](const std::string& line) -> std::string {
    if (line == "AUTH LOGIN") return "504 unknown\r\n";
    if (line == "AUTH CRAM-MD5") return "334 " + B64(challenge) + "\r\n";
    if (line == B64("tim b913a602c7eda7a495b4e6e7334d3890")) return "235 welcome\r\n";
    // The right answer is 48 characters in base64, and one with a wrong digest is just as long.
    // This line refuses such an answer before the default reply could accept it.
    if (line.size() > 20) return "535 bad\r\n";
    return FakeServer::DefaultReply(line);
  };
  server.Start();
  CountingSocket s;
  s.SetPort(server.port());
  s.SetCredentials(u"tim", u"tanstaaftanstaaf");
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  // Connect has already logged in during the hello. The explicit call runs the whole sequence
  // again on the open connection, which is why the 504 for AUTH LOGIN is counted twice.
  EXPECT_EQ(s.Authenticate(), 0);
  EXPECT_THAT(s.commandErrors, ElementsAre(504, 504)) << "AUTH LOGIN refused at the hello and again";
  // A refused AUTH LOGIN is a command error only. OnError stays silent because the CRAM-MD5 that
  // follows succeeds.
  EXPECT_TRUE(s.errors.empty());
}

TEST(Authentication, UnknownLoginPromptIsCancelledBeforeCramMd5) {
  FakeServer server;
  server.respond = [](const std::string& line) -> std::string {
    if (line == "AUTH LOGIN") return "334 " + B64("Who are you?") + "\r\n";
    // A lone star is how a client cancels an AUTH exchange. The server's 501 has to be read before
    // the next AUTH, or it would be taken as the answer to that.
    if (line == "*") return "501 cancelled\r\n";
    if (line == "AUTH CRAM-MD5") return "334 " + B64("<1.2@x>") + "\r\n";
    if (line.rfind("EHLO", 0) == 0 || line == "QUIT") return FakeServer::DefaultReply(line);
    // Whatever remains is the CRAM-MD5 answer, which is accepted without checking the digest since
    // only the order of lines matters here.
    return "235 ok\r\n";
  };
  server.Start();
  CSmtpSocket s;
  s.SetPort(server.port());
  s.SetHelloName("c");
  s.SetCredentials(u"u", u"p");
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  s.Close();
  auto lines = server.Lines();
  // EHLO, AUTH LOGIN, the star, AUTH CRAM-MD5, its answer and QUIT make six. The user name and
  // password were not sent to the unknown prompt.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "AUTH LOGIN");
  EXPECT_EQ(lines[2], "*");
  EXPECT_EQ(lines[3], "AUTH CRAM-MD5");
}

TEST(Authentication, Retry535WhenTheHookAsksAndReportTheFinalFailure) {
  FakeServer server;
  server.respond = [](const std::string& line) -> std::string {
    if (line == "AUTH LOGIN") return "334 " + B64("Username:") + "\r\n";
    if (line == B64("u")) return "334 " + B64("Password:") + "\r\n";
    if (line == B64("p")) return "535 nope\r\n";
    if (line == "AUTH CRAM-MD5") return "535 no cram\r\n";
    return FakeServer::DefaultReply(line);
  };
  server.Start();
  CountingSocket s;
  s.retryAuthOnce = true;
  s.SetPort(server.port());
  s.SetCredentials(u"u", u"p");
  ASSERT_TRUE(s.Connect(u"127.0.0.1")) << "a failed AUTH leaves the hello successful";
  // The first 535 ends AUTH LOGIN and the hook asks for a retry, the second ends the retry, and
  // the third is the refusal of CRAM-MD5.
  EXPECT_THAT(s.commandErrors, ElementsAre(535, 535, 535));
  // The three refusals lead to a single final error, raised once no mechanism is left.
  EXPECT_THAT(s.errors, ElementsAre(535));
  int logins = 0;
  // The comparison gives 0 or 1, so the sum counts the matching lines.
  for (auto& l : server.Lines()) logins += l == "AUTH LOGIN";
  EXPECT_EQ(logins, 2) << "the hook's 1 started AUTH LOGIN once more";
  EXPECT_THAT(Text(s.LastReply()), HasSubstr("535 no cram"));
}

// ------------------------------------------------------------ envelope ---

TEST(Envelope, Mail530AuthenticatesOnceAndRepeatsMailFromOnce) {
  struct Case {
    bool acceptSecond;
    int want;
  };
  for (Case c : {Case{false, 530}, Case{true, 0}}) {
    FakeServer server;
    int mails = 0;
    server.respond = [&](const std::string& line) -> std::string {
      // The counter is raised for every MAIL line because it stands before the &&. The first
      // always gets 530, and the second gets 250 only in the accepting case.
      if (line.rfind("MAIL", 0) == 0) return (++mails == 2 && c.acceptSecond) ? "250 ok\r\n" : "530 auth first\r\n";
      if (line.rfind("AUTH", 0) == 0) return "504 no\r\n";
      return FakeServer::DefaultReply(line);
    };
    server.Start();
    CSmtpSocket s;
    s.SetPort(server.port());
    s.SetHelloName("c");
    s.SetCredentials(u"u", u"p");
    ASSERT_TRUE(s.Connect(u"127.0.0.1"));
    EXPECT_EQ(s.SendMessage(Envelope(), "Subject: x\r\n\r\nbody"), c.want);
    s.Close();
    // The first round of AUTH belongs to the hello, the second is the reaction to the 530. Both
    // fail with 504, and MAIL FROM is still repeated.
    std::vector<std::string> want = {"EHLO c", "AUTH LOGIN", "AUTH CRAM-MD5", "MAIL FROM: <from@example.test>",
                                     "AUTH LOGIN", "AUTH CRAM-MD5", "MAIL FROM: <from@example.test>"};
    auto lines = server.Lines();
    // Guards the range built below, which would run past the end of a shorter list.
    ASSERT_GE(lines.size(), want.size());
    // Only the start is compared, because what follows depends on the case: the recipient and data
    // when the second MAIL FROM is accepted, the closing otherwise.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
    EXPECT_EQ(server.Data().empty(), c.want != 0);
  }
}

struct RcptCase {
  const char* name;
  std::vector<std::string> replies;  // for to, moreTo[0], bcc[0]
  // Zero when the message went out, otherwise the reply code that SendMessage returns.
  int want;
  bool dataSent;
};

class Recipients : public ::testing::TestWithParam<RcptCase> {};

TEST_P(Recipients, AnyAcceptedRecipientCarriesTheMessage) {
  const RcptCase& c = GetParam();
  FakeServer server;
  size_t rcpt = 0;
  server.respond = [&](const std::string& line) -> std::string {
    // The replies are handed out in the order in which the recipients arrive. The checked access
    // throws if the client sent more RCPT lines than there are replies.
    if (line.rfind("RCPT", 0) == 0) return c.replies.at(rcpt++) + " r\r\n";
    return FakeServer::DefaultReply(line);
  };
  server.Start();
  CountingSocket s;
  s.SetPort(server.port());
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  SmtpEnvelope e = Envelope();
  e.moreTo = {"cc@example.test"};
  e.bcc = {"bcc@example.test"};
  EXPECT_EQ(s.SendMessage(e, "Subject: x\r\n\r\nbody"), c.want);
  s.Close();
  // Each address must be offered, even after the first was refused or accepted.
  EXPECT_EQ(rcpt, 3u);
  EXPECT_EQ(!server.Data().empty(), c.dataSent);
}

// One accepted recipient is enough, and 251 counts as accepted like 250. When none is, the result
// is the code of the last refusal, 553, and not that of the first.
INSTANTIATE_TEST_SUITE_P(Replies, Recipients,
                         ::testing::Values(RcptCase{"all_accepted", {"250", "250", "250"}, 0, true},
                                           RcptCase{"forwarded_251_counts", {"550", "251", "550"}, 0, true},
                                           RcptCase{"only_bcc_accepted", {"550", "550", "250"}, 0, true},
                                           RcptCase{"all_refused_last_code", {"550", "551", "553"}, 553, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Envelope, MissingSenderOrRecipientSendsNothing) {
  FakeServer server;
  server.Start();
  CSmtpSocket s;
  s.SetPort(server.port());
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  SmtpEnvelope noFrom = Envelope();
  noFrom.from.clear();
  SmtpEnvelope onlyBcc = Envelope();
  // A bcc address alone does not make an envelope valid; the main recipient is required, and -1
  // comes back before any command is sent.
  onlyBcc.to.clear();
  onlyBcc.bcc = {"b@example.test"};
  EXPECT_EQ(s.SendMessage(noFrom, "x"), -1);
  EXPECT_EQ(s.SendMessage(onlyBcc, "x"), -1);
  s.Close();
  // Both attempts ran on the open connection, so the absence of MAIL shows that the envelope is
  // checked before the dialogue starts.
  for (auto& l : server.Lines()) EXPECT_EQ(l.find("MAIL"), std::string::npos) << l;
}

TEST(Envelope, AddressWithALineBreakNeverReachesTheServer) {
  FakeServer server;
  server.Start();
  CountingSocket s;
  s.SetPort(server.port());
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  SmtpEnvelope badFrom = Envelope();
  // Placed between the angle brackets of MAIL FROM, this value would close the address and form a
  // second complete command on the next line.
  badFrom.from = "a@example.test>\r\nRCPT TO: <victim@example.test";
  // The 501 is made by the client itself, as the text about the line break shows. It has the form
  // of a server reply so that callers can treat it like a refusal.
  EXPECT_EQ(s.SendMessage(badFrom, "x"), 501);
  EXPECT_THAT(Text(s.LastReply()), HasSubstr("line break"));
  SmtpEnvelope badTo = Envelope();
  // A bare LF is rejected too, because a server may take it for a line end.
  badTo.to = "x@example.test>\nDATA";
  EXPECT_EQ(s.SendMessage(badTo, "x"), 501);
  s.Close();
  for (auto& l : server.Lines()) {
    EXPECT_EQ(l.find("victim"), std::string::npos) << l;
    EXPECT_NE(l, "DATA");
  }
}

TEST(Data, MessageBytesGoOutUnchangedWithTheDotLine) {
  FakeServer server;
  server.Start();
  CSmtpSocket s;
  s.SetPort(server.port());
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  // Already in written form: the dot is doubled, and the last line has no line end because the
  // closing sequence supplies it.
  const std::string written = "Subject: x\r\n\r\n..dot\r\nend";
  // SendData covers the data phase alone, without MAIL FROM or RCPT TO, which this fake server
  // allows.
  EXPECT_EQ(s.SendData(written), 0);
  // The server sees the lines as sent (it does not unstuff).
  EXPECT_EQ(server.Data(), "Subject: x\r\n\r\n..dot\r\nend\r\n");
  EXPECT_EQ(s.Quit(), 0);
  // After QUIT the dialogue counts as closed.
  EXPECT_FALSE(s.DialogueOpen());
}

// Lines of 70 characters and a shorter last one: exactly `size` bytes
// ending with CR LF, where `size` is at least 2.
std::string Lines(size_t size) {
  std::string out;
  while (out.size() < size) {
    const size_t left = size - out.size();
    // The last line takes up to 72 characters so that no remainder of one byte can be left, for
    // which left - 2 would wrap around. With 73 bytes left, one line of 71 finishes; with 100
    // left, a line of 70 is written and 28 remain, giving 26 characters and CR LF.
    const size_t line = left - 2 <= 72 ? left - 2 : 70;
    out.append(line, 'x').append("\r\n");
  }
  return out;
}

// A socket that records its progress notices and answers false at the
// `stopAt`-th one (1 for the first; 0 never).
class ProgressSocket : public CSmtpSocket {
 public:
  // The notice that gets the false answer is recorded as well, so the list holds stopAt entries at
  // the moment of the stop.
  bool OnProgress(std::string_view, int32_t sent, int32_t total) override {
    notices.emplace_back(sent, total);
    return stopAt == 0 || static_cast<int>(notices.size()) < stopAt;
  }
  std::vector<std::pair<int32_t, int32_t>> notices;
  int stopAt = 0;
};

using Notices = std::vector<std::pair<int32_t, int32_t>>;

// The notices a message of `length` bytes gets: one per 1024 bytes of the
// message and its closing line when that is longer than 1024 bytes, the
// last at the end, then one with the message length.
Notices NoticesFor(int32_t length) {
  Notices want;
  // The 5 bytes are the closing CR LF, dot and CR LF, which count towards the pieces though not
  // towards the message length.
  const int32_t total = length + 5;
  if (total > 1024) {
    // The end itself is left to the line below, so a total that is a multiple of 1024 is not
    // listed twice: a length of 2043 gives a total of 2048 and the notices 1024 and 2048, then the
    // final one with 2043.
    for (int32_t at = 1024; at < total; at += 1024) want.emplace_back(at, total);
    want.emplace_back(total, total);
  }
  want.emplace_back(length, length);
  return want;
}

TEST(Data, NoticesComeEvery1024BytesWhateverTheWriteSize) {
  // The helper is checked against lists written out by hand before it serves as the expectation.
  // 1019 + 5 is exactly 1024 and so gets the final notice only, while 1020 goes one byte over and
  // gets three.
  EXPECT_EQ(NoticesFor(3000), (Notices{{1024, 3005}, {2048, 3005}, {3005, 3005}, {3000, 3000}}));
  EXPECT_EQ(NoticesFor(1019), (Notices{{1019, 1019}}));
  EXPECT_EQ(NoticesFor(1020), (Notices{{1024, 1025}, {1025, 1025}, {1020, 1020}}));
  // A size of chunk - 5 fills one write exactly once the closing bytes are added, and chunk - 4
  // goes one byte beyond it.
  const size_t chunk = CSmtpSocket::kWriteChunk;
  // Sizes around one piece, around one write and over several writes.
  for (size_t size : {size_t{1019}, size_t{1020}, size_t{3000}, chunk - 5, chunk - 4, chunk, chunk + 1,
                      3 * chunk + 777}) {
    FakeServer server;
    server.Start();
    ProgressSocket s;
    s.SetPort(server.port());
    ASSERT_TRUE(s.Connect(u"127.0.0.1"));
    // The header is 18 bytes long, so the body lines make up the rest of the wanted size.
    const std::string message = "Subject: sized\r\n\r\n" + Lines(size - 18);
    ASSERT_EQ(message.size(), size);
    EXPECT_EQ(s.SendData(message), 0) << size;
    EXPECT_EQ(s.notices, NoticesFor(static_cast<int32_t>(size))) << size;
    EXPECT_EQ(server.Data(), message + "\r\n") << size;
    s.Close();
  }
}

// A sending worker's client that records the notices as they are posted,
// one list per post, and sets its stop flag after `stopAfterPosts` posts.
class BatchClient final : public SmtpSendingClient {
 public:
  bool StopRequested() const override { return stop; }
  // Forwards as a list of one, so that single notices and grouped ones are recorded by the same
  // code and both count towards the stop.
  void PostProgressThread(int16_t thread, int32_t sent, int32_t total) override {
    const int32_t one[] = {sent};
    PostProgressThreads(thread, one, total);
  }
  // Keeps each call as a list of its own, which lets the tests check the grouping as well as the
  // numbers. The post that reaches the limit is still recorded before the flag is set.
  void PostProgressThreads(int16_t thread, std::span<const int32_t> sent, int32_t total) override {
    Notices post;
    for (int32_t s : sent) post.emplace_back(s, total);
    posts.push_back(post);
    threads.push_back(thread);
    if (stopAfterPosts > 0 && static_cast<int>(posts.size()) >= stopAfterPosts) stop = true;
  }
  // Joins the posts in order, so the result can be compared with NoticesFor regardless of the
  // grouping.
  Notices All() const {
    Notices all;
    for (const auto& p : posts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  std::vector<Notices> posts;
  std::vector<int16_t> threads;
  int stopAfterPosts = 0;
  bool stop = false;
};

TEST(WorkerNotices, TheNoticesOfOneWriteArePostedTogetherInOrder) {
  const size_t chunk = CSmtpSocket::kWriteChunk;
  // Writes: the message in pieces of up to one write, then the closing
  // line; each post holds the notices that write completed.
  struct Case {
    size_t size;
    size_t posts;  // with the one after the server's reply
  };
  // For 3000 bytes one write completes 1024 and 2048, the closing line completes 3005, and the
  // last post follows the reply: three posts. For 3 * chunk + 777 the three full writes post once
  // each, the remaining 777 bytes complete no piece and post nothing, and the closing line and the
  // final notice make five.
  for (const Case& c : {Case{1019, 1}, Case{3000, 3}, Case{chunk, 3}, Case{3 * chunk + 777, 5}}) {
    FakeServer server;
    server.Start();
    BatchClient client;
    CSmtpWorkerSocket s(7, &client);
    s.SetPort(server.port());
    ASSERT_TRUE(s.Connect(u"127.0.0.1"));
    const std::string message = "Subject: sized\r\n\r\n" + Lines(c.size - 18);
    EXPECT_EQ(s.SendData(message), 0) << c.size;
    EXPECT_EQ(client.All(), NoticesFor(static_cast<int32_t>(c.size))) << c.size;
    EXPECT_EQ(client.posts.size(), c.posts) << c.size;
    // The index given to the constructor must come with every post, since the client tells its
    // workers apart by it.
    EXPECT_EQ(client.threads, std::vector<int16_t>(client.posts.size(), 7));
    EXPECT_EQ(server.Data(), message + "\r\n") << c.size;
    s.Close();
  }
}

TEST(WorkerNotices, AStopDuringAPostLeavesTheMessageUnfinished) {
  FakeServer server;
  server.Start();
  BatchClient client;
  client.stopAfterPosts = 1;  // the stop arrives while the first write's notices are posted
  CSmtpWorkerSocket s(0, &client);
  s.SetPort(server.port());
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  const std::string message = "Subject: sized\r\n\r\n" + Lines(3 * CSmtpSocket::kWriteChunk);
  EXPECT_EQ(s.SendData(message), -1);
  // The first write's notices went out; nothing after the stop.
  ASSERT_GE(client.posts.size(), 1u);
  // The first post is complete although the stop came during it: one notice for each piece that
  // the write contained.
  EXPECT_EQ(client.posts[0].size(), CSmtpSocket::kWriteChunk / CSmtpSocket::kPiece);
  // Here even the closing notice with the message length stays away, because the worker posts
  // nothing once the stop is set.
  EXPECT_EQ(client.posts.size(), 1u);
  s.Close();
  // The fake server notes this marker when it sees the final dot line; its absence shows that the
  // message was not ended.
  EXPECT_THAT(server.Lines(), ::testing::Not(::testing::Contains("<end of data>")));
}

TEST(Data, DotStuffedLinesArriveWholeAcrossWritesAndSharedPieces) {
  // A stuffed line whose two dots lie on either side of the first write's
  // end, and another one across the border of a shared piece.
  const size_t chunk = CSmtpSocket::kWriteChunk;
  std::string head = "Subject: dots\r\n\r\n";
  // Fills the head to one byte less than a write, so the first dot of "..first" becomes the last
  // byte of the first write and the second dot opens the next one.
  head += Lines(chunk - 1 - head.size());
  ASSERT_EQ(head.size(), chunk - 1);
  // The single dot at the end and the one at the start of the body form the pair of "..second"
  // only after the pieces have been joined.
  const std::string message = head + "..first\r\n" + Lines(2000) + ".";
  const auto body = std::make_shared<const std::string>(".second\r\n" + Lines(chunk) + "..third\r\n");
  WrittenMessage pieces;
  pieces.text = message + "\r\nafter\r\n";
  // The first value is a position in pieces.text at which the body is inserted. The text itself is
  // not changed, so both positions refer to it without the inserted bytes. The shared pointer
  // accompanies the view of the same string.
  pieces.splices.push_back({message.size(), *body, body});
  pieces.splices.push_back({pieces.text.size(), *body, body});  // the same body twice, the last at the end
  const std::string joined = message + *body + "\r\nafter\r\n" + *body;
  ASSERT_EQ(pieces.Joined(), joined);

  // The joined string and the pieces must give the same bytes and the same notices, so how a
  // message is stored cannot be seen from outside.
  for (bool split : {false, true}) {
    FakeServer server;
    server.Start();
    ProgressSocket s;
    s.SetPort(server.port());
    ASSERT_TRUE(s.Connect(u"127.0.0.1"));
    EXPECT_EQ(split ? s.SendData(pieces) : s.SendData(joined), 0);
    EXPECT_EQ(server.Data(), joined + "\r\n") << split;
    EXPECT_NE(server.Data().find("\r\n..first\r\n"), std::string::npos);
    EXPECT_NE(server.Data().find("\r\n..second\r\n"), std::string::npos);
    EXPECT_EQ(s.notices, NoticesFor(static_cast<int32_t>(joined.size()))) << split;
    EXPECT_EQ(s.Quit(), 0);
  }
}

TEST(Data, AStopBeforeTheLastNoticeLeavesTheMessageUnfinished) {
  const std::string message = "Subject: stopped\r\n\r\n" + Lines(3 * CSmtpSocket::kWriteChunk);
  const int inMessage = static_cast<int>(message.size() / 1024);  // notices before the closing line
  // Covers a stop at the first notice, in the middle, and at the last two before the closing line,
  // where little is left to send and completing the message by mistake would be easiest.
  for (int stopAt : {1, inMessage / 2, inMessage - 1, inMessage}) {
    FakeServer server;
    server.Start();
    ProgressSocket s;
    s.stopAt = stopAt;
    s.SetPort(server.port());
    ASSERT_TRUE(s.Connect(u"127.0.0.1"));
    EXPECT_EQ(s.SendData(message), -1) << stopAt;
    // The server is still waiting for data, so the connection can take no further command and the
    // dialogue counts as ended.
    EXPECT_FALSE(s.DialogueOpen());
    // No more notices after the stop but the final one with the length.
    ASSERT_EQ(s.notices.size(), static_cast<size_t>(stopAt) + 1) << stopAt;
    EXPECT_EQ(s.notices.back(), std::make_pair(int32_t(message.size()), int32_t(message.size())));
    s.Close();
    EXPECT_EQ(server.Data(), "") << "a stopped message was completed at notice " << stopAt;
  }
}

// --------------------------------------------------------------- proxies ---

// A fake proxy in front of the fake server: `handshake` reads the request
// (recorded as bytes) and answers; then the same connection speaks SMTP.
struct ProxyFixture {
  FakeServer server;
  std::mutex mu;
  std::string request;
  // Called from the preamble while the test's own thread is inside Connect, hence the lock here
  // and in Request.
  void Record(const std::string& bytes) {
    std::lock_guard lk(mu);
    request += bytes;
  }
  std::string Request() {
    std::lock_guard lk(mu);
    return request;
  }
};

// Builds strings from numbers so that zero bytes are kept, which a plain literal turned into a
// string would lose at the first one.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

struct Socks5Case {
  const char* name;
  std::string bound;  // ATYP and bound address + port after VER REP RSV
};

class Socks5Reply : public ::testing::TestWithParam<Socks5Case> {};

TEST_P(Socks5Reply, WholeReplyIsReadBeforeTheGreeting) {
  ProxyFixture f;
  f.server.greeting.clear();
  f.server.preamble = [&](kv::net::Socket& s) {
    // Without credentials the method offer is three bytes: version 5, a count of 1 and method 0.
    f.Record(ReadExact(s, 3));
    if (!Send(s, Bytes({5, 0}))) return false;
    std::string head = ReadExact(s, 5);  // VER CMD RSV ATYP LEN
    // The fifth byte is the length of the host name, to which the two port bytes are added. The
    // cast keeps a length above 127 from becoming negative.
    std::string rest = ReadExact(s, static_cast<unsigned char>(head[4]) + 2);
    f.Record(head + rest);
    // The reply and the greeting in one write.
    return Send(s, Bytes({5, 0, 0}) + GetParam().bound + "220 behind socks\r\n");
  };
  f.server.Start();
  CSmtpSocket s;
  s.SetPort(2525);
  s.SetProxy(proxySocks5, u"127.0.0.1", f.server.port(), u"", u"");
  // ".invalid" never resolves here: the proxy is given the name.
  ASSERT_TRUE(s.Connect(u"smtp.invalid")) << Text(s.LastReply());
  // Port 2525 is 0x09DD with the high byte first, and 12 is the length of "smtp.invalid".
  EXPECT_EQ(f.Request(), Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 12}) + "smtp.invalid" + Bytes({0x09, 0xDD}));
}

// The replies are 10, 20 and 22 bytes long in total. A client that took 10 bytes for granted would
// leave the rest of the longer ones in the stream and read it as the start of the greeting.
INSTANTIATE_TEST_SUITE_P(
    BoundAddress, Socks5Reply,
    ::testing::Values(Socks5Case{"ipv4", Bytes({1, 10, 0, 0, 1, 0x1F, 0x90})},
                      Socks5Case{"domain", Bytes({3, 13}) + "proxy.example" + Bytes({0x1F, 0x90})},
                      Socks5Case{"ipv6", Bytes({4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90})}),
    [](const auto& info) { return std::string(info.param.name); });

struct Socks5AuthCase {
  const char* name;
  int method;       // the proxy's choice
  int status;       // RFC 1929 status (method 2 only)
  bool credentials; // the client has proxy credentials
  int failure;
};

class Socks5Methods : public ::testing::TestWithParam<Socks5AuthCase> {};

// Plays a proxy that picks a method and, if asked, checks a login. Each way of failing has to give
// its own value, and the bytes sent by the client are compared as well.
TEST_P(Socks5Methods, MethodAndStatusGiveTheirFailureValues) {
  const Socks5AuthCase& c = GetParam();
  ProxyFixture f;
  f.server.greeting.clear();
  f.server.preamble = [&](kv::net::Socket& s) {
    std::string g = ReadExact(s, 2);
    f.Record(g + ReadExact(s, static_cast<unsigned char>(g[1])));
    if (!Send(s, Bytes({5, c.method}))) return false;
    // The login follows only when the proxy chose method 2 and the client has something to send;
    // without credentials the client gives up at the choice.
    if (c.method == 2 && c.credentials) {
      std::string v = ReadExact(s, 2);
      std::string user = ReadExact(s, static_cast<unsigned char>(v[1]));
      std::string plen = ReadExact(s, 1);
      std::string pass = ReadExact(s, static_cast<unsigned char>(plen[0]));
      f.Record(v + user + plen + pass);
      if (!Send(s, Bytes({1, c.status}))) return false;
      if (c.status != 0) return false;
    }
    if (c.failure != 0) return false;
    // The request for an IPv4 address has a fixed size: four bytes of header, four of address and
    // two of port.
    std::string req = ReadExact(s, 10);
    return Send(s, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 25}) + "220 in\r\n");
  };
  f.server.Start();
  CSmtpSocket s;
  s.SetProxy(proxySocks5, u"127.0.0.1", f.server.port(), c.credentials ? u"user" : u"", u"pw");
  EXPECT_EQ(s.Connect(u"127.0.0.1"), c.failure == 0) << Text(s.LastReply());
  EXPECT_EQ(s.LastProxyFailure(), c.failure);
  // With credentials two methods are offered, 2 before 0; without them only 0. The password alone
  // does not count as credentials when the user name is empty.
  std::string greeting = c.credentials ? Bytes({5, 2, 2, 0}) : Bytes({5, 1, 0});
  EXPECT_EQ(f.Request().substr(0, greeting.size()), greeting);
  if (c.method == 2 && c.credentials) {
    // Version 1, then each text preceded by its length: 4 for "user" and 2 for "pw".
    EXPECT_EQ(f.Request().substr(greeting.size()), Bytes({1, 4}) + "user" + Bytes({2}) + "pw");
  }
}

// A choice of 2 that was not offered is reported as missing credentials, and 0xFF as no common
// method. Method 1 is never offered either, and it gets the value for an unexpected choice.
INSTANTIATE_TEST_SUITE_P(
    Rfc1929, Socks5Methods,
    ::testing::Values(Socks5AuthCase{"no_auth", 0, 0, false, 0},
                      Socks5AuthCase{"user_password_accepted", 2, 0, true, 0},
                      Socks5AuthCase{"user_password_rejected", 2, 1, true, kProxyRefused},
                      Socks5AuthCase{"credentials_wanted_none_set", 2, 0, false, kProxyNeedsCredentials},
                      Socks5AuthCase{"no_acceptable_method", 0xFF, 0, true, kProxyNoMethod},
                      Socks5AuthCase{"gssapi_unexpected", 1, 0, false, kProxyUnexpectedMethod}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks4, RequestBytesForAddressAndForName) {
  struct Case {
    int type;
    const char16_t* host;
    std::string want;
  };
  for (const Case& c : {Case{proxySocks4, u"127.0.0.1", Bytes({4, 1, 0x09, 0xDD, 127, 0, 0, 1, 0})},
                        Case{proxySocks4a, u"127.0.0.1", Bytes({4, 1, 0x09, 0xDD, 127, 0, 0, 1, 0})},
                        Case{proxySocks4a, u"smtp.invalid",
                             Bytes({4, 1, 0x09, 0xDD, 0, 0, 0, 1, 0}) + "smtp.invalid" + Bytes({0})}}) {
    ProxyFixture f;
    f.server.greeting.clear();
    f.server.preamble = [&](kv::net::Socket& s) {
      char buf[512];
      kv::net::NetError err;
      size_t want = c.want.size();
      std::string got;
      // The request carries no length, so the loop reads until the expected number of bytes is
      // there. A shorter request ends in the time-out, and surplus bytes read along with it would
      // show up in the comparison.
      while (got.size() < want) {
        long n = s.Receive(buf, sizeof buf, 5s, &err);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
      }
      f.Record(got);
      // The reply is eight bytes long, and 90 in the second one means that the request was
      // granted. The greeting follows in the same write and must not be lost.
      return Send(s, Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "220 via socks4\r\n");
    };
    f.server.Start();
    CSmtpSocket s;
    s.SetPort(2525);
    s.SetProxy(c.type, u"127.0.0.1", f.server.port(), u"", u"");
    EXPECT_TRUE(s.Connect(c.host)) << Text(s.LastReply());
    EXPECT_EQ(f.Request(), c.want);
  }
}

// Plain SOCKS4 can carry only an address, so the client has to resolve the name itself. That fails
// before the proxy is contacted, which the connection count of zero confirms.
TEST(Socks4, UnresolvableNameFailsBeforeThePlainSocks4Proxy) {
  FakeServer server;
  server.Start();
  CSmtpSocket s;
  s.SetProxy(proxySocks4, u"127.0.0.1", server.port(), u"", u"");
  EXPECT_FALSE(s.Connect(u"smtp.invalid"));
  EXPECT_EQ(s.LastError(), kv::net::WSAHOST_NOT_FOUND);
  EXPECT_EQ(server.Connections(), 0);
}

struct HttpCase {
  const char* name;
  std::vector<std::string> answer;  // written in these pieces
  bool stands;
};

class HttpConnect : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpConnect, AnswerDecidesAndEarlyGreetingIsKept) {
  const HttpCase& c = GetParam();
  ProxyFixture f;
  f.server.greeting.clear();
  f.server.preamble = [&](kv::net::Socket& s) {
    kv::net::LineReader reader(s);
    std::string line;
    kv::net::NetError err;
    // Reads up to the blank line that ends the request. The lines are recorded with a bare LF,
    // which is why the expected text below has no CR.
    while (reader.ReadLine(&line, 5s, &err) == kv::net::LineReader::Result::Line && !line.empty())
      f.Record(line + "\n");
    for (const auto& piece : c.answer) {
      std::this_thread::sleep_for(10ms);
      if (!Send(s, piece)) return false;
    }
    // After a refusal the connection is closed; after success the same connection goes on as an
    // SMTP session.
    return c.stands;
  };
  f.server.Start();
  CSmtpSocket s;
  s.SetPort(25);
  s.SetProxy(proxyHttp11, u"127.0.0.1", f.server.port(), u"u", u"p");
  s.SetTimeout(5);
  EXPECT_EQ(s.Connect(u"127.0.0.1"), c.stands) << Text(s.LastReply());
  // Both a refusing status and an answer that cannot be used are reported as kProxyRefused.
  EXPECT_EQ(s.LastProxyFailure(), c.stands ? 0 : kProxyRefused);
  // dTpw is the base64 form of "u:p". The whole request is compared, so the order of the headers
  // is fixed too.
  EXPECT_EQ(f.Request(),
            "CONNECT 127.0.0.1:25 HTTP/1.1\nHost: 127.0.0.1:25\nAuthorization: Basic dTpw\n"
            "Proxy-Authorization: Basic dTpw\n");
  if (c.stands) {
    // Sending a message shows that the greeting was consumed at the right place, even when it came
    // in the same write as the proxy's answer.
    EXPECT_EQ(s.SendMessage(Envelope(), "Subject: x\r\n\r\nhi"), 0);
    s.Close();
    EXPECT_EQ(f.server.Data(), "Subject: x\r\n\r\nhi\r\n");
  }
}

// The accepted cases fix how loosely the status line is read: split at any byte, in lower case,
// and even without a status code. A 200 is still no success when the connection closes before the
// blank line.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpConnect,
    ::testing::Values(
        HttpCase{"ok_with_greeting_in_same_write", {"HTTP/1.1 200 Connection established\r\n\r\n220 hi\r\n"}, true},
        HttpCase{"ok_in_pieces_with_headers",
                 {"HTTP/1.0 20", "0 OK\r\nProxy-agent: x\r\n", "\r\n", "220 hi\r\n"},
                 true},
        HttpCase{"lower_case_and_no_blank", {"http/1.1\r\n\r\n220 hi\r\n"}, true},
        HttpCase{"auth_required_407", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, false},
        HttpCase{"not_http", {"SOCKS? no\r\n\r\n"}, false},
        HttpCase{"closed_before_blank_line", {"HTTP/1.1 200 OK\r\n"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpConnect, NameThatWouldBreakTheRequestIsNotSent) {
  FakeServer server;
  server.Start();
  CSmtpSocket s;
  s.SetProxy(proxyHttp11, u"127.0.0.1", server.port(), u"", u"");
  // The space and the line break in the name would split the request line and add a header. The
  // client refuses the name itself and reports it like a refusal by the proxy, with nothing
  // written to the server.
  EXPECT_FALSE(s.Connect(u"bad name.invalid\r\nX: y"));
  EXPECT_EQ(s.LastProxyFailure(), kProxyRefused);
  EXPECT_TRUE(server.Lines().empty());
}

}  // namespace
