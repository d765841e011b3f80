// Starts every peer kind of the helper for real, checks that it answers on
// 127.0.0.1 and that nothing of it is left running once it is stopped.
#include "tests/peers/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using kv::test::Peer;
using kv::test::PeersAvailable;
using kv::test::RunProgram;
using kv::test::ShellResult;
using ::testing::HasSubstr;

// A plain blocking TCP client with a 10 s receive time-out.
class Client {
 public:
  // A failed connect is not reported here, only kept for connected(). The receive time-out makes a
  // peer that falls silent end a read early instead of hanging the test.
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }

  // Reads one byte per call so that nothing past the line end is taken from the socket; the next
  // call then needs no buffer. The "\r\n" stays in the result. A closed connection, an error or
  // the time-out gives what came so far, possibly "", and a line of more than 4096 bytes comes
  // back in pieces.
  std::string ReadLine() {
    std::string line;
    char c;
    while (line.size() < 4096 && recv(fd_, &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  // One SMTP reply, all its lines ("250-..." continues, "250 ..." ends).
  std::string ReadReply() {
    std::string all;
    for (;;) {
      std::string line = ReadLine();
      all += line;
      // The fourth character decides: "250-SIZE" goes on, "250 OK" ends the reply. A line too
      // short to have one, such as the "" of a closed or silent connection, ends it too, so the
      // loop cannot spin for ever.
      if (line.size() < 4 || line[3] != '-') return all;
    }
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test program. The result is dropped because a failed send shows up in the next
  // reply read.
  void Send(const std::string& text) { (void)send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The temporary Client closes its socket when the expression ends, so the probe leaves no
// connection open on the peer.
bool PortAccepts(int port) { return Client(port).connected(); }

// Stops the peer and checks that its whole process tree is gone and the port closed.
void StopAndExpectGone(Peer& peer) {
  // Port and process tree are noted before Stop: a child that outlived its parent could no longer
  // be found by walking down from the peer's PID.
  const int port = peer.port();
  const std::vector<pid_t> tree = peer.ProcessTree();
  // With an empty tree the loop below would check nothing and still pass. A failed ASSERT here
  // leaves only this function; the calling test goes on.
  ASSERT_FALSE(tree.empty()) << peer.kind() << " was not running before Stop";
  peer.Stop();
  EXPECT_FALSE(peer.running());
  for (pid_t p : tree) EXPECT_FALSE(kv::test::ProcessAlive(p)) << peer.kind() << " left pid " << p;
  EXPECT_FALSE(PortAccepts(port)) << peer.kind() << " port " << port << " still accepts";
}

// Written with CRLF line ends, as SMTP sends them, so that a stored message can be compared with
// this text byte for byte.
const std::string kMessage =
    "From: a@example.test\r\nTo: b@example.test\r\nSubject: via peer\r\n\r\nhello\r\n";

// One SMTP transaction with curl to 127.0.0.1:PORT (HOST names the target for
// proxies that resolve it themselves).
ShellResult CurlSend(int port, const std::vector<std::string>& extra, const std::string& host = "127.0.0.1",
                     const std::string& rcpt = "b@example.test") {
  // "-T -" uploads the message from stdin, and "-sS" hides the progress meter but keeps error
  // texts for the caller's failure message. The 15 s limit is well below RunProgram's default of
  // 60 s, so a stuck transfer ends with curl's own exit status.
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "15",
                                   "--url", "smtp://" + host + ":" + std::to_string(port),
                                   "--mail-from", "a@example.test", "--mail-rcpt", rcpt, "-T", "-"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProgram(argv, kMessage);
}

// FAIL() and GTEST_SKIP() return from the function they stand in, so the macro gets a void
// function of its own. EXPECT_FATAL_FAILURE cannot use a test's local variables, which this call
// does not need.
void RequireInCi() { KV_REQUIRE_PEER("no_such_peer"); }

// ------------------------------------------------------------ the helper ----

TEST(PeerHelper, MissingPeerFailsInCiInsteadOfSkipping) {
  const char* old = std::getenv("CI");
  // Copied before setenv, which may invalidate the pointer from getenv. After that, "old" only
  // tells whether CI was set at all, so that an unset variable is unset again rather than left
  // empty.
  const std::string saved = old ? old : "";
  setenv("CI", "true", 1);
  EXPECT_FATAL_FAILURE(RequireInCi(), "is not installed (CI)");
  if (old) setenv("CI", saved.c_str(), 1); else unsetenv("CI");

  const auto a = PeersAvailable("no_such_peer");
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.missing, HasSubstr("unknown peer kind 'no_such_peer'"));
}

TEST(PeerHelper, RefusesNamesOutsideTheLibrary) {
  // The second name starts with a real function name but carries a shell command, so a check of
  // the prefix alone would let it through. The others are a program, a shell builtin, a name with
  // a space and the empty name.
  for (const std::string fn : {"rm", "start_smtp_sink;id", "source", "peers check", ""}) {
    ShellResult r = kv::test::RunPeersFunction(fn, {});
    EXPECT_FALSE(r.ok()) << fn;
    EXPECT_THAT(r.err, HasSubstr("not a peers.sh function")) << fn;
  }
  // An unknown kind does not fail at construction; the error comes from Start.
  Peer unknown("telnetd");
  auto started = unknown.Start();
  EXPECT_FALSE(started);
  EXPECT_THAT(started.message(), HasSubstr("unknown peer kind"));
}

TEST(PeerHelper, ArgumentsReachTheFunctionUnparsed) {
  kv::test::PeerDir dir;
  // A shell would expand these; as positional parameters they stay literal.
  const std::string odd = dir.File("$(touch x); `id` *");
  ShellResult r = kv::test::RunPeersFunction("odbc_setup", {odd});
  ASSERT_TRUE(r.ok()) << r.err;
  // The file under the literal name shows that the argument arrived as one word, spaces, quotes
  // and all. Had the shell run the "touch x" in it, a file "x" could have appeared in the working
  // directory.
  EXPECT_TRUE(std::filesystem::exists(odd + "/odbcinst.ini"));
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST(PeerHelper, FailedStartReportsLogAndLeavesNothing) {
  KV_REQUIRE_PEER("smtp_sink");
  Peer sink("smtp_sink");
  // A value the option does not accept, so the sink ends before it serves. The text expected below
  // has to travel from the sink's error output into the message of Start.
  auto started = sink.Start({"--tempfail-at", "never"});
  ASSERT_FALSE(started);
  EXPECT_THAT(started.message(), HasSubstr("invalid choice"));
  EXPECT_FALSE(sink.running());
  EXPECT_EQ(sink.port(), 0);
}

// A closed port refuses connections, and no one else can bind it while the
// test holds it.
TEST(PeerHelper, ClosedPortRefusesAndStaysTaken) {
  kv::test::ClosedPort closed;
  ASSERT_GT(closed.port(), 0);
  EXPECT_FALSE(Client(closed.port()).connected());
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Linux lets two sockets share a port when both set SO_REUSEADDR and neither listens. Setting it
  // here makes the check stricter: the bind fails only if the holder of the port does not allow
  // sharing.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(closed.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST(PeerHelper, ExceptionStopsPeerAndRemovesFolder) {
  KV_REQUIRE_PEER("smtp_sink");
  // Declared outside the try block because they are checked after the peer has been destroyed.
  std::vector<pid_t> tree;
  std::string dir;
  int port = 0;
  try {
    Peer sink("smtp_sink");
    ASSERT_TRUE(sink.Start());
    tree = sink.ProcessTree();
    dir = sink.dir();
    port = sink.port();
    // Unwinding destroys the sink before the handler is entered, so the checks below already see
    // the work of its destructor.
    throw std::runtime_error("test body failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(tree.empty());
  for (pid_t p : tree) EXPECT_FALSE(kv::test::ProcessAlive(p)) << p;
  EXPECT_FALSE(PortAccepts(port));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Starts a sink, notes its PID and folder in NOTE, then dies on abort().
void StartSinkAndAbort(const std::string& note) {
  Peer sink("smtp_sink");
  // EXPECT_DEATH accepts a non-zero exit as well as a signal, so a failed start passes it too. The
  // test notices because the note is then missing.
  if (!sink.Start()) std::_Exit(3);
  {
    std::ofstream out(note);
    out << sink.pid() << "\n" << sink.dir() << "\n";
  }
  std::abort();
}

TEST(PeerHelper, CrashOfTheTestStopsPeer) {
  KV_REQUIRE_PEER("smtp_sink");
  // The "threadsafe" style would run the test again from its start in a new process, with another
  // scratch folder and thus another path for the note.
  GTEST_FLAG_SET(death_test_style, "fast");  // fork only: the child sees NOTE
  kv::test::PeerDir scratch;
  const std::string note = scratch.File("note");
  EXPECT_DEATH(StartSinkAndAbort(note), "");
  std::ifstream in(note);
  pid_t pid = 0;
  std::string dir;
  ASSERT_TRUE(in >> pid >> dir) << "the child did not start its sink";
  bool gone = false;
  // The sink ends some time after the crashed child, not together with it, so its PID is polled
  // every 50 ms for up to 100 rounds, about 5 s.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !kv::test::ProcessAlive(pid);
    if (!gone) usleep(50 * 1000);
  }
  EXPECT_TRUE(gone) << "sink pid " << pid << " outlived the crashed test";
  // Keeps a failed test from leaving the sink running.
  if (!gone) kill(pid, SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // no destructor ran in the crashed child
}

// ------------------------------------------------------------- SMTP sinks ----

TEST(SmtpSinkPeer, AuthRejectAndRecording) {
  KV_REQUIRE_PEER("smtp_sink");
  KV_REQUIRE_PEER("curl");
  Peer sink("smtp_sink");
  // The space in the password shows that an argument reaches the sink unsplit.
  ASSERT_TRUE(sink.Start({"--user", "bob", "--password", "s3cr et", "--reject", "bad@example.test"}));

  {
    Client c(sink.port());
    ASSERT_TRUE(c.connected());
    EXPECT_THAT(c.ReadReply(), ::testing::StartsWith("220 "));
    c.Send("EHLO test\r\n");
    EXPECT_THAT(c.ReadReply(), HasSubstr("AUTH"));
    c.Send("MAIL FROM:<a@example.test>\r\n");
    // With a user configured, MAIL before any login must be refused with 530.
    EXPECT_THAT(c.ReadReply(), ::testing::StartsWith("530"));
    c.Send("QUIT\r\n");
  }

  struct Case {
    std::string mechanism, password, rcpt;
    int curl_status;  // 0 sent, 67 login denied, 55 recipient refused
  };
  // These cases fix the totals checked below: three deliveries, two failed logins and one refused
  // recipient. The last case logs in correctly, so it counts only as a refusal.
  const std::vector<Case> cases = {
      {"LOGIN", "s3cr et", "b@example.test", 0},
      {"PLAIN", "s3cr et", "b@example.test", 0},
      {"CRAM-MD5", "s3cr et", "b@example.test", 0},
      {"CRAM-MD5", "wrong", "b@example.test", 67},
      {"LOGIN", "wrong", "b@example.test", 67},
      {"LOGIN", "s3cr et", "bad@example.test", 55},
  };
  for (const auto& c : cases) {
    // AUTH= pins curl to one mechanism; otherwise it would choose among those the sink offers, and
    // the cases would not test what they name.
    ShellResult r = CurlSend(sink.port(), {"--login-options", "AUTH=" + c.mechanism, "-u", "bob:" + c.password},
                             "127.0.0.1", c.rcpt);
    EXPECT_EQ(r.status, c.curl_status) << c.mechanism << " " << c.password << " " << c.rcpt << ": " << r.err;
  }

  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 3u);
  for (const auto& m : messages) EXPECT_EQ(m.bytes, kMessage) << m.name;
  const auto events = sink.Events();
  int delivered = 0, rejected = 0, failed_auth = 0;
  for (const auto& e : events) {
    if (e.find("\"event\": \"message\"") != std::string::npos) {
      ++delivered;
      EXPECT_THAT(e, HasSubstr("\"auth_user\": \"bob\""));
    }
    if (e.find("\"event\": \"reject_rcpt\"") != std::string::npos) ++rejected;
    if (e.find("\"ok\": false") != std::string::npos) ++failed_auth;
  }
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(rejected, 1);
  EXPECT_EQ(failed_auth, 2);
  StopAndExpectGone(sink);
}

TEST(SmtpSinkPeer, TempfailThenAccepts) {
  KV_REQUIRE_PEER("smtp_sink");
  KV_REQUIRE_PEER("curl");
  Peer sink("smtp_sink");
  // One temporary failure at RCPT: the first send fails and the second passes. Each CurlSend opens
  // its own connection, so the sink has to keep the count across connections.
  ASSERT_TRUE(sink.Start({"--tempfail", "1", "--tempfail-at", "rcpt"}));
  EXPECT_NE(CurlSend(sink.port(), {}).status, 0);
  EXPECT_EQ(CurlSend(sink.port(), {}).status, 0);
  EXPECT_EQ(sink.Messages().size(), 1u);
  const auto events = sink.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.front(), HasSubstr("\"event\": \"tempfail\""));
  StopAndExpectGone(sink);
}

TEST(PostfixSinkPeer, AnswersAndTakesSmtpSource) {
  KV_REQUIRE_PEER("postfix_sink");
  Peer sink("postfix_sink");
  ASSERT_TRUE(sink.Start());
  {
    Client c(sink.port());
    ASSERT_TRUE(c.connected());
    EXPECT_THAT(c.ReadReply(), ::testing::StartsWith("220 "));
  }
  ShellResult r = kv::test::RunPeersFunction("postfix_source_rate", {std::to_string(sink.port()), "2", "20"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("20 "));
  StopAndExpectGone(sink);
}

// ------------------------------------------------------------------ POP3 ----

TEST(Pop3Peer, ServesMaildirInOrder) {
  KV_REQUIRE_PEER("pop3");
  Peer pop("pop3");
  // The box is filled both before and after Start: 1 + 250 + 1 = 252 messages. The third must be
  // there before PASS, because a POP3 session lists the messages present at login.
  ASSERT_TRUE(pop.Pop3AddMessage("box", "Subject: first\r\n\r\none\r\n"));
  ASSERT_TRUE(pop.Pop3AddMessage("box", "Subject: second\r\n\r\ntwo\r\n", 250));
  ASSERT_TRUE(pop.Start({"box", "p@ss w0rd"})) << pop.Logs();
  ASSERT_TRUE(pop.Pop3AddMessage("box", "Subject: third\r\n\r\nthree\r\n"));

  Client c(pop.port());
  ASSERT_TRUE(c.connected());
  EXPECT_THAT(c.ReadLine(), ::testing::StartsWith("+OK"));
  c.Send("USER box\r\n");
  EXPECT_THAT(c.ReadLine(), ::testing::StartsWith("+OK"));
  c.Send("PASS p@ss w0rd\r\n");
  EXPECT_THAT(c.ReadLine(), ::testing::StartsWith("+OK"));
  c.Send("STAT\r\n");
  // The space after 252 keeps a longer number such as 2520 from matching.
  EXPECT_THAT(c.ReadLine(), ::testing::StartsWith("+OK 252 "));
  // Index 0 is "first", 1 to 250 are "second" and 251 is "third". POP3 numbers messages from 1,
  // hence RETR i + 1.
  std::vector<std::string> subjects(252, "second");
  subjects.front() = "first";
  subjects.back() = "third";
  for (size_t i = 0; i < subjects.size(); ++i) {
    const std::string& subject = subjects[i];
    c.Send("RETR " + std::to_string(i + 1) + "\r\n");
    std::string text;
    // A line with a single dot ends the message. The blank line after the headers reads as "\r\n",
    // so an empty string can only mean a closed or silent connection, and it stops the loop.
    for (std::string line = c.ReadLine(); !line.empty() && line != ".\r\n"; line = c.ReadLine()) text += line;
    EXPECT_THAT(text, HasSubstr("Subject: " + subject));
  }
  c.Send("QUIT\r\n");
  EXPECT_THAT(c.ReadLine(), ::testing::StartsWith("+OK"));
  StopAndExpectGone(pop);
}

// ------------------------------------------------------------------- DNS ----

TEST(DnsmasqPeer, AnswersMxAndAOverTcpAndUdp) {
  KV_REQUIRE_PEER("dnsmasq");
  KV_REQUIRE_PEER("dig");
  Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start());
  struct Case {
    std::string transport, type, name, expected;
  };
  // The last name exists but has no MX record, so dig succeeds and prints nothing. That differs
  // from the unknown name further down, which gives NXDOMAIN.
  const std::vector<Case> cases = {
      {"+tcp", "MX", "example.test", "10 mx1.example.test.\n20 mx2.example.test.\n"},
      {"+tcp", "A", "mx2.example.test", "127.0.0.2\n"},
      {"+notcp", "A", "mx1.example.test", "127.0.0.1\n"},
      {"+notcp", "MX", "nomx.example.test", ""},
  };
  for (const auto& c : cases) {
    ShellResult r = RunProgram({"/usr/bin/dig", c.transport, "+time=2", "+tries=1", "-p",
                                std::to_string(dns.port()), "@127.0.0.1", "+short", c.type, c.name});
    ASSERT_TRUE(r.ok()) << r.err;
    // dig +short prints answers in any order
    auto lines = [](const std::string& s) {
      std::vector<std::string> out;
      std::string::size_type pos = 0, nl;
      while ((nl = s.find('\n', pos)) != std::string::npos) {
        out.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(lines(r.out), lines(c.expected)) << c.transport << " " << c.type << " " << c.name;
  }
  // Without +short, since the status stands in the header that +short leaves out.
  ShellResult nx = RunProgram({"/usr/bin/dig", "+tcp", "+time=2", "+tries=1", "-p", std::to_string(dns.port()),
                               "@127.0.0.1", "A", "nothere.example.test"});
  EXPECT_THAT(nx.out, HasSubstr("status: NXDOMAIN"));
  StopAndExpectGone(dns);
}

// --------------------------------------------------------------- proxies ----

TEST(ProxyPeers, EachTunnelsSmtpToTheSink) {
  KV_REQUIRE_PEER("smtp_sink");
  KV_REQUIRE_PEER("curl");
  // A skip returns from the whole test, so one missing proxy skips the cases of the others too.
  for (const char* kind : {"microsocks", "dante", "socks4a", "tinyproxy"}) {
    KV_REQUIRE_PEER(kind);
  }
  Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start());
  const std::string sink_port = std::to_string(sink.port());

  struct Case {
    std::string kind;
    std::vector<std::string> start_args;
    std::string scheme;       // curl proxy URL before "127.0.0.1:PORT"
    std::string target_host;  // as the client names the sink
    bool tunnel;
  };
  // "pw%201" is the URL form of the password "pw 1". The socks4a case passes the name "localhost"
  // for the proxy to resolve, and tinyproxy is started with the sink's port as the one it may
  // CONNECT to.
  const std::vector<Case> cases = {
      {"microsocks", {}, "socks5://", "127.0.0.1", false},
      {"microsocks", {"bob", "pw 1"}, "socks5://bob:pw%201@", "127.0.0.1", false},
      {"dante", {}, "socks4://", "127.0.0.1", false},
      {"dante", {}, "socks5://", "127.0.0.1", false},
      {"socks4a", {}, "socks4a://", "localhost", false},
      {"tinyproxy", {sink_port}, "http://", "127.0.0.1", true},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.scheme);
    Peer proxy(c.kind);
    ASSERT_TRUE(proxy.Start(c.start_args));
    std::vector<std::string> extra = {"--proxy", c.scheme + "127.0.0.1:" + std::to_string(proxy.port())};
    if (c.tunnel) extra.push_back("--proxytunnel");
    ShellResult r = CurlSend(sink.port(), extra, c.target_host);
    EXPECT_EQ(r.status, 0) << r.err << proxy.Logs();
    // Only successful sends are counted, so the comparison at the end also catches a message that
    // got through from a client that should have been refused.
    if (r.ok()) ++sent;
    if (c.kind == "microsocks" && !c.start_args.empty()) {
      // credentials required: a client without them is refused
      EXPECT_NE(CurlSend(sink.port(), {"--proxy", "socks5://127.0.0.1:" + std::to_string(proxy.port())}).status, 0);
    }
    if (c.kind == "tinyproxy") {
      // CONNECT to a port that is not listed: 403
      const kv::test::ClosedPort unlisted;
      // "-p" asks the proxy for a CONNECT tunnel and %{http_connect} prints its answer to that
      // request. The exit status is not checked because the transfer is meant to fail. ClosedPort
      // holds its port, so it cannot be the sink's.
      ShellResult denied = RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_connect}",
                                       "--max-time", "5", "-p", "-x",
                                       "http://127.0.0.1:" + std::to_string(proxy.port()),
                                       "telnet://127.0.0.1:" + std::to_string(unlisted.port())});
      EXPECT_EQ(denied.out, "403");
    }
    StopAndExpectGone(proxy);
  }
  EXPECT_EQ(sink.Messages().size(), sent);
}

// ------------------------------------------------------------ ODBC, SQL ----

std::string IsqlQuery(const std::string& dsn, const std::string& sql) {
  ShellResult r = RunProgram({"/usr/bin/isql", "-v", "-b", "-d|", dsn}, sql + "\n");
  return r.out + r.err;
}

TEST(OdbcPeer, SqliteDsnAnswersIsql) {
  KV_REQUIRE_PEER("odbc_sqlite");
  // Has to outlive the queries: isql finds the data source through environment variables that this
  // object sets and its destructor puts back.
  kv::test::OdbcConfig odbc;
  ASSERT_TRUE(odbc.ready());
  ASSERT_TRUE(odbc.AddSqliteDsn("kv_sqlite", odbc.dir() + "/recipients.sqlite"));
  const std::string out = IsqlQuery("kv_sqlite", "SELECT email, city FROM recipients ORDER BY id");
  EXPECT_THAT(out, HasSubstr("ann@example.test|Oslo\n"));
  // The two bytes C3 B6 are "ö" in UTF-8, so the row also shows that non-ASCII text passes the
  // driver unchanged.
  EXPECT_THAT(out, HasSubstr("bob@example.test|K\xC3\xB6ln\n"));
  EXPECT_THAT(out, HasSubstr("cyd@example.test|Brno\n"));
  // a value with a line break would add lines of its own to odbc.ini
  EXPECT_FALSE(odbc.AddSqliteDsn("kv_x]\n[other", odbc.dir() + "/x.sqlite"));
  // No server is started in this test; the line break in the password alone must make the call
  // fail.
  EXPECT_FALSE(odbc.AddPostgresDsn("kv_pg", 5432, "db", "user", "pw\nDriver = /tmp/evil.so"));
}

TEST(OdbcPeer, PostgresDsnAnswersIsql) {
  KV_REQUIRE_PEER("postgres");
  KV_REQUIRE_PEER("odbc_postgres");
  Peer pg("postgres");
  // The password holds a space, a single quote and a double quote, so it must survive both the
  // server's setup and the entry in odbc.ini.
  ASSERT_TRUE(pg.Start({"kvdb", "kvuser", "pg 'pw\""}));
  kv::test::OdbcConfig odbc;
  ASSERT_TRUE(odbc.ready());
  ASSERT_TRUE(odbc.AddPostgresDsn("kv_pg", pg.port(), "kvdb", "kvuser", "pg 'pw\""));
  const std::string out = IsqlQuery("kv_pg", "SELECT email, city FROM recipients ORDER BY id");
  EXPECT_THAT(out, HasSubstr("bob@example.test|K\xC3\xB6ln\n"));
  // Writing a data source does not check the login, so this succeeds and the wrong password shows
  // only when isql connects. It also proves that the server asks for a password, which gives the
  // good login above its meaning.
  ASSERT_TRUE(odbc.AddPostgresDsn("kv_pg_bad", pg.port(), "kvdb", "kvuser", "wrong"));
  EXPECT_THAT(IsqlQuery("kv_pg_bad", "SELECT 1"), HasSubstr("password authentication failed"));
  StopAndExpectGone(pg);
}

}  // namespace
