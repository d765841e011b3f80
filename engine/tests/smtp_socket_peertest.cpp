// The SMTP client socket against real peers on 127.0.0.1: the recording SMTP
// sink, dante and microsocks (SOCKS4/5), the SOCKS4a stand-in and tinyproxy
// (HTTP CONNECT).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <cstdlib>
#include <fstream>

#include "engine/src/mime/mime.h"
#include "engine/src/smtp/smtp_socket.h"
#include "tests/peers/peer.h"

using namespace kv::engine;
using kv::test::Peer;
using ::testing::HasSubstr;

namespace {

// A message as the writer produces it: CR LF lines, a body line that starts
// with a dot already doubled, no terminating dot line.
const std::string kWritten =
    "From: Sender <sender@example.test>\r\n"
    "To: Rcpt <rcpt@example.test>\r\n"
    "Subject: peer test\r\n"
    "\r\n"
    "First line\r\n"
    "..a line that starts with a dot\r\n"
    "last line";
// What the sink stores: the dot unstuffed, the line end before the final dot
// kept as the message's last line end.
const std::string kStored =
    "From: Sender <sender@example.test>\r\n"
    "To: Rcpt <rcpt@example.test>\r\n"
    "Subject: peer test\r\n"
    "\r\n"
    "First line\r\n"
    ".a line that starts with a dot\r\n"
    "last line\r\n";

// Only from and to are filled, so a message sent with this envelope has exactly one recipient.
// MessageArrivesByteExact relies on that when it expects a one-element rcpt_tos list.
SmtpEnvelope Envelope() {
  SmtpEnvelope e;
  e.from = "sender@example.test";
  e.to = "rcpt@example.test";
  return e;
}

// Widens byte by byte without decoding, which is right for ASCII alone. Host names and credentials
// passed through here must therefore stay ASCII.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Narrows each UTF-16 unit to one char, so ASCII text comes through whole and anything above it
// would be cut to its low byte.
std::string Text(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Connects, sends kWritten and closes; returns SendMessage's result, or
// -100 when Connect failed.
int SendOne(CSmtpSocket& s, const std::string& host = "127.0.0.1") {
  // -100 is neither an SMTP code nor the -1 of SendMessage, so a failed assertion shows which of
  // the two steps went wrong.
  if (!s.Connect(U16(host))) return -100;
  int code = s.SendMessage(Envelope(), kWritten);
  // Closes whatever the result was, so that the caller can connect the same socket object again,
  // as the worker test does.
  s.Close();
  return code;
}

struct ProxyCase {
  // Becomes the suffix of the test name through the generator at the instantiation, so it may hold
  // only letters, digits and underscores, and must differ between cases.
  const char* name;
  const char* peer;                 // proxy peer kind, or "" for direct
  std::vector<std::string> args;    // proxy start arguments ({port} = the sink's port)
  int type;
  std::string user, password;       // proxy credentials
  std::string target;               // the SMTP host given to Connect
};

class ThroughProxy : public ::testing::TestWithParam<ProxyCase> {};

// Runs one delivery over each path and compares what arrives at the far end. The sink starts first
// because its port is needed both as the SMTP port and, for some proxies, as a start argument.
TEST_P(ThroughProxy, MessageArrivesByteExact) {
  const ProxyCase& c = GetParam();
  KV_REQUIRE_PEER("smtp_sink");
  Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start());
  // Declared outside the branch so that the proxy lives until the transfer is over and its log can
  // be printed. A null pointer marks the direct path, where the sink's log is printed instead.
  std::unique_ptr<Peer> proxy;
  CSmtpSocket s;
  // This stays the sink's port when a proxy is used as well: it names the target that the proxy is
  // asked for, while the proxy's own port goes into SetProxy.
  s.SetPort(static_cast<uint16_t>(sink.port()));
  s.SetTimeout(10);
  // Tests the first character, so the empty string means no proxy. The field must never be a null
  // pointer.
  if (*c.peer) {
    KV_REQUIRE_PEER(c.peer);
    proxy = std::make_unique<Peer>(c.peer);
    std::vector<std::string> args;
    // Takes a copy because the parameter is const and the placeholder is overwritten. Only an
    // argument that equals {port} as a whole is replaced; one that merely contained it would pass
    // through unchanged.
    for (auto a : c.args) {
      if (a == "{port}") a = std::to_string(sink.port());
      args.push_back(a);
    }
    ASSERT_TRUE(proxy->Start(args));
    s.SetProxy(c.type, u"127.0.0.1", static_cast<uint16_t>(proxy->port()), U16(c.user), U16(c.password));
  }
  ASSERT_EQ(SendOne(s, c.target), 0) << Text(s.LastReply()) << " error " << s.LastError() << "\n"
                                     << (proxy ? proxy->Logs() : sink.Logs());
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // Compares every byte, so a handshake that swallowed the start of the SMTP stream or left bytes
  // of its own in it would show up here, as would a dot that was not unstuffed.
  EXPECT_EQ(messages[0].bytes, kStored);
  auto events = sink.Events();
  ASSERT_FALSE(events.empty());
  // The match depends on the exact spacing of the sink's JSON and on the delivery being its last
  // event.
  EXPECT_THAT(events.back(), HasSubstr("\"rcpt_tos\": [\"rcpt@example.test\"]"));
}

// The name sink.invalid cannot be resolved by the client, since .invalid is reserved, so the
// socks4a case passes only when the name itself travels to the proxy, which maps it to 127.0.0.1.
// The space in "px pass" checks that the password is passed on as it is.
INSTANTIATE_TEST_SUITE_P(
    Paths, ThroughProxy,
    ::testing::Values(ProxyCase{"direct", "", {}, proxyNone, "", "", "127.0.0.1"},
                      ProxyCase{"socks4_dante", "dante", {}, proxySocks4, "", "", "127.0.0.1"},
                      ProxyCase{"socks4a_by_name", "socks4a", {"--map", "sink.invalid=127.0.0.1"}, proxySocks4a,
                                "", "", "sink.invalid"},
                      ProxyCase{"socks5_dante", "dante", {}, proxySocks5, "", "", "127.0.0.1"},
                      ProxyCase{"socks5_user_password", "microsocks", {"pxuser", "px pass"}, proxySocks5, "pxuser",
                                "px pass", "127.0.0.1"},
                      ProxyCase{"http_connect", "tinyproxy", {"{port}"}, proxyHttp11, "", "", "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ authentication ---

struct AuthCase {
  const char* name;
  std::vector<std::string> args;  // sink arguments after the credentials
  // The mechanism whose attempt must succeed; earlier attempts with another one may fail.
  const char* expectMechanism;
};

class Authentication : public ::testing::TestWithParam<AuthCase> {};

TEST_P(Authentication, MechanismLogsTheUserIn) {
  const AuthCase& c = GetParam();
  KV_REQUIRE_PEER("smtp_sink");
  Peer sink("smtp_sink");
  // The credentials come first and the arguments of the case are appended, so a case only has to
  // describe the mechanisms and prompts.
  std::vector<std::string> args = {"--user", "bob", "--password", "s3cret"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ASSERT_TRUE(sink.Start(args));
  CSmtpSocket s;
  s.SetPort(static_cast<uint16_t>(sink.port()));
  s.SetTimeout(10);
  s.SetCredentials(u"bob", u"s3cret");
  ASSERT_EQ(SendOne(s), 0) << Text(s.LastReply()) << sink.Logs();
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].bytes, kStored);
  std::string all;
  // The line break after each event keeps a search text from matching across the end of one event
  // and the start of the next.
  for (auto& e : sink.Events()) all += e + "\n";
  // Mechanism, user and result are searched as one run of text, so they must belong to the same
  // event. A refused LOGIN followed by an accepted CRAM-MD5 does not satisfy a case that expects
  // LOGIN.
  EXPECT_THAT(all, HasSubstr(std::string("\"mechanism\": \"") + c.expectMechanism + "\", \"user\": \"bob\", \"ok\": true"));
  EXPECT_THAT(all, HasSubstr("\"auth_user\": \"bob\""));
}

// The first case offers both mechanisms and expects LOGIN, which fixes the order in which the
// client tries them. The second offers CRAM-MD5 alone.
INSTANTIATE_TEST_SUITE_P(Mechanisms, Authentication,
                         ::testing::Values(
                             AuthCase{"login", {"--mechanisms", "LOGIN", "CRAM-MD5", "--login-prompts", "classic"},
                                      "LOGIN"},
                             AuthCase{"cram_md5_only", {"--mechanisms", "CRAM-MD5"}, "CRAM-MD5"},
                             // Prompts other than "Username:"/"Password:" end AUTH LOGIN
                             // (cancelled) and CRAM-MD5 follows on the same connection.
                             AuthCase{"login_unknown_prompts_then_cram_md5",
                                      {"--mechanisms", "LOGIN", "CRAM-MD5"}, "CRAM-MD5"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AuthenticationFailure, WrongPasswordTriesBothMechanismsAndFailsMailFromWith530) {
  KV_REQUIRE_PEER("smtp_sink");
  Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start(
      {"--user", "bob", "--password", "s3cret", "--mechanisms", "LOGIN", "CRAM-MD5", "--login-prompts", "classic"}));
  struct Case {
    std::u16string user, password;
  };
  // The second case puts line breaks and a command into the credentials:
  // they travel base64-encoded and never reach the server as a command.
  for (const Case& c : {Case{u"bob", u"wrong"}, Case{u"bob\r\nQUIT", u"x\r\nMAIL FROM: <evil@example.test>"}}) {
    CSmtpSocket s;
    s.SetPort(static_cast<uint16_t>(sink.port()));
    s.SetTimeout(10);
    s.SetCredentials(c.user, c.password);
    ASSERT_TRUE(s.Connect(u"127.0.0.1")) << Text(s.LastReply());
    EXPECT_TRUE(s.DialogueOpen()) << "a failed AUTH does not fail the hello";
    // The 530 is the server's answer to MAIL FROM. The client reacts to it with another round of
    // authentication, and as that fails too, the code is returned to the caller.
    EXPECT_EQ(s.SendMessage(Envelope(), kWritten), 530);
    // The last reply must be that of MAIL FROM and not the refusal of the AUTH attempts made in
    // between.
    EXPECT_EQ(Text(s.LastReply()).substr(0, 3), "530");
    s.Close();
  }
  EXPECT_TRUE(sink.Messages().empty());
  std::string all;
  for (auto& e : sink.Events()) all += e + "\n";
  // Each connection: LOGIN then CRAM-MD5 at the hello, both again at the
  // 530 of MAIL FROM; all of them refused.
  size_t attempts = 0;
  // The step past each hit is needed: without it find would return the same position again and the
  // loop would not end.
  for (size_t p = 0; (p = all.find("\"event\": \"auth\"", p)) != std::string::npos; ++p) ++attempts;
  // Two credential pairs, two rounds on each connection and two mechanisms in each round give 2 *
  // 2 * 2 = 8 attempts.
  EXPECT_EQ(attempts, 8u) << all;
  EXPECT_THAT(all, HasSubstr("\"mechanism\": \"LOGIN\""));
  EXPECT_EQ(all.find("\"ok\": true"), std::string::npos) << all;
  EXPECT_THAT(all, HasSubstr("\"mechanism\": \"CRAM-MD5\""));
}

// ------------------------------------------------------------- failures ---

TEST(ConnectFailure, DeadPortGivesConnectionRefused) {
  const kv::test::ClosedPort dead;
  CSmtpSocket s;
  s.SetPort(static_cast<uint16_t>(dead.port()));
  s.SetTimeout(5);
  EXPECT_FALSE(s.Connect(u"127.0.0.1"));
  EXPECT_EQ(s.LastError(), kv::net::WSAECONNREFUSED);
  EXPECT_EQ(s.LastProxyFailure(), 0);
  // No server was reached, so there is no reply text, and the failure has to be described from the
  // socket error alone.
  EXPECT_TRUE(s.LastReply().empty());
  // The argument is only the fallback for the case that no error was recorded. Here the refused
  // connection was, so it wins over WSAHOST_NOT_FOUND.
  EXPECT_EQ(s.FailureError(kv::net::WSAHOST_NOT_FOUND), kv::net::WSAECONNREFUSED);
  EXPECT_EQ(Text(s.FailureText(kv::net::WSAHOST_NOT_FOUND)), kv::net::WinsockErrorText(kv::net::WSAECONNREFUSED));
  // Without this the comparison above would also hold if both texts were empty.
  EXPECT_FALSE(s.FailureText(kv::net::WSAHOST_NOT_FOUND).empty());
}

struct RefusalCase {
  const char* name;
  const char* peer;
  std::vector<std::string> args;
  int type;
  std::string user, password;
  bool deadTarget;  // aim at a port where nothing listens
  // The kProxy... value expected from LastProxyFailure, which tells a refusal by the proxy apart
  // from a failed method negotiation.
  int failure;
  const char* text;
};

class ProxyRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The SMTP port is one where nothing listens, so a connection cannot succeed by accident. What
// differs between cases is the stage at which the proxy says no, and each must give its own value
// and text.
TEST_P(ProxyRefusal, GivesItsFailureValueAndText) {
  const RefusalCase& c = GetParam();
  KV_REQUIRE_PEER(c.peer);
  Peer proxy(c.peer);
  const kv::test::ClosedPort dead;
  const int deadPort = dead.port();
  std::vector<std::string> args;
  // The proxy is started with a port one above the one that will be requested: with a dead port of
  // 40000 it gets 40001, and the CONNECT to 40000 is answered with 403.
  for (auto a : c.args) args.push_back(a == "{other}" ? std::to_string(deadPort + 1) : a);
  ASSERT_TRUE(proxy.Start(args));
  CSmtpSocket s;
  s.SetPort(static_cast<uint16_t>(deadPort));
  s.SetTimeout(10);
  s.SetProxy(c.type, u"127.0.0.1", static_cast<uint16_t>(proxy.port()), U16(c.user), U16(c.password));
  EXPECT_FALSE(s.Connect(u"127.0.0.1"));
  EXPECT_EQ(s.LastProxyFailure(), c.failure) << Text(s.LastReply()) << proxy.Logs();
  EXPECT_THAT(Text(s.LastReply()), HasSubstr(c.text));
  // FailureText leaves out a closing line end, so this equality also requires the proxy texts to
  // be stored without one.
  EXPECT_EQ(s.FailureText(kv::net::WSAHOST_NOT_FOUND), s.LastReply()) << "the proxy's answer, not 'host not found'";
  EXPECT_FALSE(s.IsConnected());
}

// The last two cases run the same microsocks set-up. With a wrong password the method is agreed
// and the login fails, which is kProxyRefused; without credentials the client cannot offer the
// password method at all, which is kProxyNoMethod.
INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyRefusal,
    ::testing::Values(
        RefusalCase{"http_forbidden_port", "tinyproxy", {"{other}"}, proxyHttp11, "", "", false, kProxyRefused,
                    "The HTTP proxy refused the connection: HTTP/1.1 403"},
        RefusalCase{"socks4_dead_target", "dante", {}, proxySocks4, "", "", true, kProxyRefused,
                    "The SOCKS proxy refused the connection (reply 91)"},
        RefusalCase{"socks5_dead_target", "dante", {}, proxySocks5, "", "", true, kProxyRefused,
                    "The SOCKS5 proxy refused the connection"},
        RefusalCase{"socks5_wrong_password", "microsocks", {"pxuser", "right"}, proxySocks5, "pxuser", "wrong",
                    false, kProxyRefused, "did not accept the user name and password"},
        RefusalCase{"socks5_credentials_missing", "microsocks", {"pxuser", "right"}, proxySocks5, "", "", false,
                    kProxyNoMethod, "accepts none of the offered authentication methods"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectFailure, UnreachableProxyIsFailureOne) {
  const kv::test::ClosedPort dead;
  CSmtpSocket s;
  s.SetTimeout(5);
  s.SetProxy(proxySocks5, u"127.0.0.1", static_cast<uint16_t>(dead.port()), u"", u"");
  EXPECT_FALSE(s.Connect(u"127.0.0.1"));
  EXPECT_EQ(s.LastProxyFailure(), kProxyUnreachable);
  // The proxy failure value does not replace the socket error; both can be read after the same
  // failed Connect.
  EXPECT_EQ(s.LastError(), kv::net::WSAECONNREFUSED);
  // The expected text stops at the colon because the port differs from run to run.
  EXPECT_THAT(Text(s.LastReply()), HasSubstr("Cannot reach the proxy server 127.0.0.1:"));
}

// ------------------------------------------------------ message model ---

// The sink's copy of a written message: dots unstuffed, and the line end
// that comes before the final dot line kept.
std::string AsStored(const std::string& written) {
  std::string out;
  size_t pos = 0;
  // A doubled dot at the very start has no line break before it, so the search below would miss
  // it. Starting at 1 drops one of the two dots.
  if (written.rfind("..", 0) == 0) pos = 1;
  for (;;) {
    size_t next = written.find("\r\n..", pos);
    // Example: in "a\r\n..b" the match is at 1, so four bytes "a\r\n." are copied and pos becomes
    // 5, behind the second dot. The rest "b" and the closing line end give "a\r\n.b\r\n".
    if (next == std::string::npos) break;
    out.append(written, pos, next + 3 - pos);  // up to and including the first dot
    pos = next + 4;
  }
  out.append(written, pos);
  return out + "\r\n";
}

TEST(MessageModel, WrittenMessageWithAttachmentArrivesByteExact) {
  KV_REQUIRE_PEER("smtp_sink");
  Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start());
  const std::string attachment = sink.File("report.bin");
  {
    // The block around the stream closes the file before the message is written, so the attachment
    // is complete on disk when it is read. As 7 and 256 have no common factor, the pattern runs
    // through all 256 byte values.
    std::ofstream f(attachment, std::ios::binary);
    for (int i = 0; i < 5000; ++i) f.put(static_cast<char>(i * 7));
  }
  CMailMessage m;
  m.from = {"Sender", "sender@example.test"};
  m.to = {"Ann", "ann@example.test"};
  m.moreTo = {{"", "bob@example.test"}};
  m.bcc = {{"", "hidden@example.test"}};
  m.subject = "Report";
  // The lone dot line would end the DATA phase early if it were sent without doubling.
  m.textParts.push_back({"text/plain", "utf-8", "", mime_encoding::k8bit, ".starts with a dot\r\n.\r\nend\r\n"});
  CMimeAttachment a;
  a.path = attachment;
  m.attachments.push_back(a);

  std::string written;
  ASSERT_TRUE(CMailMessage(m).WriteMessage(written));  // a copy: the same bytes bar the boundary

  CSmtpSocket s;
  s.SetPort(static_cast<uint16_t>(sink.port()));
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  ASSERT_EQ(s.SendMessage(m), 0) << Text(s.LastReply());
  s.Close();
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The boundary differs between two writes; compare with it replaced.
  std::string stored = messages[0].bytes;
  // Returns the first quoted boundary, or an empty string when there is none. The 10 is the length
  // of the search text including its opening quote.
  auto boundaryOf = [](const std::string& text) {
    size_t p = text.find("boundary=\"");
    return p == std::string::npos ? std::string() : text.substr(p + 10, text.find('"', p + 10) - p - 10);
  };
  const std::string b1 = boundaryOf(written), b2 = boundaryOf(stored);
  // An empty b1 would be found at position 0 each time, and the replacement loop below would never
  // end.
  ASSERT_FALSE(b1.empty());
  ASSERT_FALSE(b2.empty());
  std::string want = AsStored(written);
  // Each round removes one occurrence and searches again from the start, which ends because the
  // new boundary does not contain the old one.
  for (size_t p; (p = want.find(b1)) != std::string::npos;) want.replace(p, b1.size(), b2);
  // The Date header is written anew as well.
  auto dropDate = [](std::string t) {
    size_t p = t.find("Date: ");
    return p == std::string::npos ? t : t.erase(p, t.find("\r\n", p) + 2 - p);
  };
  EXPECT_EQ(dropDate(stored), dropDate(want));
  EXPECT_NE(stored.find("\r\n.starts with a dot\r\n.\r\nend"), std::string::npos) << stored;
  // The envelope lists to, then moreTo, then bcc, so the hidden recipient gets the message through
  // RCPT TO.
  EXPECT_THAT(sink.Events().back(),
              HasSubstr("\"rcpt_tos\": [\"ann@example.test\", \"bob@example.test\", \"hidden@example.test\"]"));

  // An attachment that has gone fails the message before MAIL FROM.
  std::remove(attachment.c_str());
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  // The connection itself is good, so -1 here stands for a failure on the client's side and not
  // for a server reply. The count below confirms that no second message reached the sink.
  EXPECT_EQ(s.SendMessage(m), -1);
  EXPECT_THAT(Text(s.LastReply()), HasSubstr("Cannot read attachment"));
  s.Close();
  EXPECT_EQ(sink.Messages().size(), 1u);
}

// ------------------------------------------------- worker progress, stop ---

class FakeClient final : public SmtpSendingClient {
 public:
  bool StopRequested() const override { return stop.load(); }
  // The notice that reaches the limit is still recorded before the flag is set, and a stopAfter of
  // 0 never stops.
  void PostProgressThread(int16_t thread, int32_t sent, int32_t total) override {
    std::lock_guard lk(mu);
    notices.push_back({thread, sent, total});
    if (stopAfter > 0 && static_cast<int>(notices.size()) >= stopAfter) stop = true;
  }
  struct Notice {
    int16_t thread;
    int32_t sent, total;
    bool operator==(const Notice&) const = default;
  };
  std::atomic<bool> stop{false};
  int stopAfter = 0;
  std::mutex mu;
  std::vector<Notice> notices;
};

// A message of exactly `size` bytes in lines of 70 characters.
std::string MessageOf(size_t size) {
  // The header takes 18 bytes, and resize below cuts the last line wherever the size falls. A cut
  // between CR and LF, as with size 89, would leave a lone CR, which is turned into an x so that
  // the line end added at sending stays a proper one.
  std::string m = "Subject: sized\r\n\r\n";
  while (m.size() < size) m += std::string(70, 'x') + "\r\n";
  m.resize(size);
  if (m.back() == '\r') m.back() = 'x';
  return m;
}

TEST(WorkerSocket, PostsOneNoticePerPieceAndOneForTheMessage) {
  KV_REQUIRE_PEER("smtp_sink");
  Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start());
  FakeClient client;
  CSmtpWorkerSocket s(4, &client);
  EXPECT_EQ(s.Timeout(), 10);
  s.SetPort(static_cast<uint16_t>(sink.port()));
  ASSERT_EQ(SendOne(s), 0) << Text(s.LastReply());
  // A message of at most 1024 bytes: only the final notice.
  ASSERT_EQ(client.notices.size(), 1u);
  EXPECT_EQ(client.notices[0], (FakeClient::Notice{4, static_cast<int32_t>(kWritten.size()),
                                                   static_cast<int32_t>(kWritten.size())}));

  client.notices.clear();
  const std::string big = MessageOf(3000);
  ASSERT_TRUE(s.Connect(u"127.0.0.1"));
  ASSERT_EQ(s.SendMessage(Envelope(), big), 0) << Text(s.LastReply());
  s.Close();
  // Pieces of the 3000 bytes plus the terminating line, then the message.
  std::vector<FakeClient::Notice> want = {{4, 1024, 3005}, {4, 2048, 3005}, {4, 3005, 3005}, {4, 3000, 3000}};
  // The closing CR LF, dot, CR LF adds 5 bytes, so the total is 3005 while the message goes out.
  // The last notice returns to the bare length of 3000.
  EXPECT_EQ(client.notices, want);
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].bytes, big + "\r\n");
}

TEST(WorkerSocket, StopFlagOrMissingClientEndsTheTransfer) {
  KV_REQUIRE_PEER("smtp_sink");
  Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start());
  const std::string big = MessageOf(5000);

  FakeClient client;
  // 5005 bytes give several pieces, so the second notice comes at 2048, long before the end.
  client.stopAfter = 2;  // the stop arrives while the message goes out
  CSmtpWorkerSocket stopped(0, &client);
  stopped.SetPort(static_cast<uint16_t>(sink.port()));
  ASSERT_TRUE(stopped.Connect(u"127.0.0.1"));
  EXPECT_EQ(stopped.SendMessage(Envelope(), big), -1);
  stopped.Close();

  CSmtpWorkerSocket orphan;  // no client: nothing may go out
  EXPECT_EQ(orphan.ThreadIndex(), -1);
  orphan.SetPort(static_cast<uint16_t>(sink.port()));
  ASSERT_TRUE(orphan.Connect(u"127.0.0.1"));
  // Connecting needs no client, but sending does: the missing client is treated like a stop
  // request.
  EXPECT_EQ(orphan.SendMessage(Envelope(), big), -1);
  orphan.Close();

  // The final dot line was not sent on either connection, so the sink must not have stored a part
  // of the message.
  EXPECT_TRUE(sink.Messages().empty());
}

}  // namespace
