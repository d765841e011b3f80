/*
 * Runs the kv::net sockets, listener, deadline and line reader against real kernel sockets and
 * checks results, timing and the Winsock-style codes in NetError. Tests that need a server start a
 * Listener on port 0, connect to BoundPort() and let the handler lambda play the peer; tests that
 * need just two ends use a socketpair. Handlers run outside the test thread, so what they saw
 * comes back through a promise, an atomic or a vector under a mutex. Wake-up tests block a call in
 * another thread and then cancel it, shut it down or stop the listener. Elapsed times get a firm
 * lower bound and a loose upper one, so that a slow machine does not fail them.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "platform/net/wait.h"

namespace {

using namespace std::chrono_literals;
using kv::net::LineReader;
using kv::net::Listener;
using kv::net::NetError;
using kv::net::Socket;
using Clock = std::chrono::steady_clock;

// Polls `cond` until it holds or thirty seconds pass (what it waits for
// takes milliseconds; the bound only ends a test that fails).
template <class F>
bool Eventually(F cond) {
  auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return cond();
}

// Lets a failed comparison print a word instead of a raw enum value. The switch has no default, so
// a compiler can warn when an enumerator is added; "?" covers a value outside the enum.
std::string LineName(LineReader::Result r) {
  switch (r) {
    case LineReader::Result::Line: return "Line";
    case LineReader::Result::Closed: return "Closed";
    case LineReader::Result::TooLong: return "TooLong";
    case LineReader::Result::Error: return "Error";
  }
  return "?";
}

// Handler body for the echo tests: returning from it ends the connection. It returns when the
// client closes, when no line comes within 5 s, when a line exceeds 1000 bytes or when a send
// fails. ReadLine strips the line end and the echo adds CR LF, so "world\n" goes back as
// "world\r\n".
void EchoLines(Socket& s) {
  LineReader lr(s, 1000);
  std::string line;
  while (lr.ReadLine(&line, 5s, nullptr) == LineReader::Result::Line)
    if (!s.SendAll(line + "\r\n", 5s, nullptr)) return;
}

// ---------------------------------------------------------------------------
// Errors and name resolution

TEST(NetErrors, ErrnoAndResolverErrorsMapToWinsockNumbers) {
  // EPIPE and ECONNRESET share one code and text: which of the two a send to a vanished peer gives
  // depends on timing, and callers should not have to tell them apart.
  struct Case {
    int err;
    int code;
    const char* text;
  } cases[] = {
      {ECONNREFUSED, kv::net::WSAECONNREFUSED, "Connection refused"},
      {ETIMEDOUT, kv::net::WSAETIMEDOUT, "Connection timed out"},
      {EHOSTUNREACH, kv::net::WSAEHOSTUNREACH, "No route to host"},
      {ENETUNREACH, kv::net::WSAENETUNREACH, "Network is unreachable"},
      {ECONNRESET, kv::net::WSAECONNRESET, "Connection reset by peer"},
      {EPIPE, kv::net::WSAECONNRESET, "Connection reset by peer"},
      {EADDRINUSE, kv::net::WSAEADDRINUSE, "Address already in use"},
  };
  for (const auto& c : cases) {
    NetError e = kv::net::ErrorFromErrno(c.err);
    EXPECT_EQ(e.code, c.code) << c.err;
    EXPECT_EQ(e.text, c.text) << c.err;
    // A NetError converts to true when it holds an error; errno 0, checked below, must convert to
    // false.
    EXPECT_TRUE(e);
  }
  EXPECT_FALSE(kv::net::ErrorFromErrno(0));
  // ENOSPC is not in the table: only some non-empty text is required for it, not a particular
  // wording.
  EXPECT_FALSE(kv::net::ErrorFromErrno(ENOSPC).text.empty());

  // Resolver failures have a number range of their own, apart from errno, so they go through a
  // separate mapping function.
  struct GaiCase {
    int gai;
    int code;
    const char* text;
  } gai[] = {
      {EAI_NONAME, kv::net::WSAHOST_NOT_FOUND, "Host not found"},
      {EAI_AGAIN, kv::net::WSATRY_AGAIN, "Nonauthoritative host not found"},
  };
  for (const auto& c : gai) {
    NetError e = kv::net::ErrorFromGai(c.gai);
    EXPECT_EQ(e.code, c.code) << c.gai;
    EXPECT_EQ(e.text, c.text) << c.gai;
  }
  EXPECT_EQ(kv::net::WinsockErrorText(kv::net::WSAETIMEDOUT), "Connection timed out");
}

// A shortage of this machine (descriptors, memory, buffers, disk) is told
// apart from a failure of the peer or the network, whichever way it came.
TEST(NetErrors, LocalShortagesAreToldApartFromPeerFailures) {
  for (int err : {EMFILE, ENFILE, ENOMEM, ENOBUFS, ENOSPC})
    EXPECT_TRUE(kv::net::IsLocalShortage(kv::net::ErrorFromErrno(err))) << err;
  // The resolver reports a lack of memory with its own number, which must count just as ENOMEM
  // does.
  EXPECT_TRUE(kv::net::IsLocalShortage(kv::net::ErrorFromGai(EAI_MEMORY)));
  // EAGAIN only says "not ready yet" and 0 is no error at all, so neither may pass for a shortage.
  for (int err : {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ECONNRESET, EACCES, EINVAL, EAGAIN, 0})
    EXPECT_FALSE(kv::net::IsLocalShortage(kv::net::ErrorFromErrno(err))) << err;
  EXPECT_FALSE(kv::net::IsLocalShortage(kv::net::ErrorFromGai(EAI_NONAME)));
  EXPECT_FALSE(kv::net::IsLocalShortage(kv::net::ErrorFromGai(EAI_AGAIN)));
}

TEST(NetResolve, NamesAndLiterals) {
  std::vector<std::string> addrs;
  NetError err;
  ASSERT_TRUE(kv::net::Resolve("localhost", &addrs, &err)) << err.text;
  ASSERT_FALSE(addrs.empty());
  // How many addresses localhost has, and in which order, depends on the machine, so each one is
  // only checked to be a loopback address.
  for (const auto& a : addrs) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;

  struct Case {
    const char* host;
    const char* want;
  } literals[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"10.1.2.3", "10.1.2.3"}};
  for (const auto& c : literals) {
    ASSERT_TRUE(kv::net::Resolve(c.host, &addrs, &err)) << c.host << ": " << err.text;
    // `addrs` still holds the result of the call before, so a size of 1 also shows that Resolve
    // replaces the vector's contents instead of appending to them.
    ASSERT_EQ(addrs.size(), 1u) << c.host;
    EXPECT_EQ(addrs[0], c.want);
  }
}

TEST(NetResolve, FirstIpv4Address) {
  // `code` is 0 where the lookup succeeds, so err must hold no error then. The two failures
  // differ: "::1" is a valid host without an IPv4 address, while the other name does not exist.
  struct Case {
    const char* host;
    bool ok;
    const char* want;
    int code;
  } cases[] = {
      {"10.1.2.3", true, "10.1.2.3", 0},  // a literal as it is
      {"localhost", true, "127.0.0.1", 0},
      {"::1", false, "", kv::net::WSANO_DATA},  // IPv6 only
      {"no-such-host.invalid", false, "", kv::net::WSAHOST_NOT_FOUND},
  };
  for (const auto& c : cases) {
    std::string address;
    NetError err;
    EXPECT_EQ(kv::net::ResolveIpv4(c.host, &address, &err), c.ok) << c.host;
    EXPECT_EQ(err.code, c.code) << c.host;
    if (c.ok) {
      EXPECT_EQ(address, c.want) << c.host;
    }
  }
  EXPECT_TRUE(kv::net::IsIpv4Literal("192.0.2.1"));
  // Three parts are not enough, although the classic inet_aton() would accept such a short form.
  EXPECT_FALSE(kv::net::IsIpv4Literal("192.0.2"));
  EXPECT_FALSE(kv::net::IsIpv4Literal("::1"));
}

TEST(NetResolve, UnknownHostsAreHostNotFound) {
  // The top-level domain "invalid" is reserved and never resolves, so these cases do not depend on
  // the network's names. Upper case and a trailing dot must make no difference, and an empty host
  // fails in the same way.
  for (const char* host : {"no-such-host.invalid", "A.B.INVALID.", "invalid", ""}) {
    std::vector<std::string> addrs;
    NetError err;
    EXPECT_FALSE(kv::net::Resolve(host, &addrs, &err)) << host;
    EXPECT_EQ(err.code, kv::net::WSAHOST_NOT_FOUND) << host;
    EXPECT_EQ(err.text, "Host not found") << host;

    Socket s;
    // Connect has to pass on the resolver's error unchanged and leave the socket closed; port 25
    // is never tried, as there is no address to try it on.
    EXPECT_FALSE(s.Connect(host, 25, 1s, &err)) << host;
    EXPECT_EQ(err.code, kv::net::WSAHOST_NOT_FOUND) << host;
    EXPECT_FALSE(s.IsOpen());
  }
}

// ---------------------------------------------------------------------------
// Time-outs

TEST(NetDeadline, ShortRemainderRoundsUpNeverToZero) {
  // A negative time-out means no limit: PollMs() then gives -1, which poll() takes as "wait for
  // ever", and the deadline never expires.
  kv::net::Deadline forever(-1ms);
  EXPECT_EQ(forever.PollMs(), -1);
  EXPECT_FALSE(forever.Expired());

  kv::net::Deadline now(0ms);
  EXPECT_EQ(now.PollMs(), 0);
  EXPECT_TRUE(now.Expired());

  // Well under a second left (and under a millisecond, just below): still a
  // positive wait, or a loop around poll() would spin.
  kv::net::Deadline soon(1ms);
  // The millisecond may have passed before PollMs() runs, so 0 is accepted too, but only if the
  // deadline has expired by then. With 0.4 ms left the answer must be 1.
  int ms = soon.PollMs();
  EXPECT_TRUE(ms == 1 || (ms == 0 && soon.Expired())) << ms;
  // Far from its end, so that no pause of a loaded machine brings it near.
  kv::net::Deadline later(700s);
  // The test thread would have to pause for 100 s between the two lines before this lower bound
  // failed.
  EXPECT_GT(later.PollMs(), 600'000);
  EXPECT_LE(later.PollMs(), 700'000);
}

// CPU time used so far by the calling thread, user and system added: 1 s and 250000 us make 1250
// ms. RUSAGE_THREAD leaves out the listener's threads, and system time has to count because a loop
// around poll() spends much of its time in the kernel.
double ThreadCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
}

TEST(NetTimeout, ReceiveFromSilentServerTimesOutWithoutSpinning) {
  Listener l;
  NetError err;
  // The server reads and never answers.
  ASSERT_TRUE(l.Start("127.0.0.1", 0, [](Socket& s) { char c; s.Receive(&c, 1, 10s, nullptr); }, &err)) << err.text;
  Socket c;
  ASSERT_TRUE(c.Connect("127.0.0.1", l.BoundPort(), 2s, &err)) << err.text;

  char buf[16];
  // Measured on this thread, since the Receive under test runs here.
  double cpu0 = ThreadCpuMs();
  auto t0 = Clock::now();
  EXPECT_EQ(c.Receive(buf, sizeof buf, 200ms, &err), -1);
  auto elapsed = Clock::now() - t0;
  double cpu = ThreadCpuMs() - cpu0;
  EXPECT_EQ(err.code, kv::net::WSAETIMEDOUT);
  EXPECT_EQ(err.text, "Connection timed out");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 3s);
  // A loop that spun for the whole 200 ms would use about 200 ms of CPU; a wait that sleeps uses
  // next to none.
  EXPECT_LT(cpu, 100.0) << "the wait burned CPU";

  // The connection is still usable after the time-out, so the same silent peer serves for the line
  // reader, which must report the time-out as Error and not as Closed.
  LineReader lr(c);
  std::string line;
  t0 = Clock::now();
  EXPECT_EQ(lr.ReadLine(&line, 150ms, &err), LineReader::Result::Error);
  EXPECT_EQ(err.code, kv::net::WSAETIMEDOUT);
  EXPECT_GE(Clock::now() - t0, 150ms);

  EXPECT_FALSE(c.ReceiveExact(buf, 4, 50ms, &err));
  EXPECT_EQ(err.code, kv::net::WSAETIMEDOUT);
  // Closing the client ends the handler's pending read before its 10 s are up.
  c.Close();
  l.Stop();
}

// ---------------------------------------------------------------------------
// Connecting

TEST(NetConnect, ClosedPortIsRefused) {
  // A socket bound but not listening holds the port, so nothing else can take
  // it while the test connects.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The bind asked for port 0, so the kernel chose one; getsockname() reads it back, in network
  // byte order.
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  uint16_t port = ntohs(a.sin_port);

  Socket s;
  NetError err;
  EXPECT_FALSE(s.Connect("127.0.0.1", port, 2s, &err));
  EXPECT_EQ(err.code, kv::net::WSAECONNREFUSED);
  EXPECT_EQ(err.text, "Connection refused");
  EXPECT_FALSE(s.IsOpen());
  // Closed only now: the port has to stay held until the connect has been refused.
  close(fd);
}

// A listener whose accept queue is full and never drained: a further
// connect to it waits (its SYNs are dropped) until cancelled or timed out.
class StuckListener {
 public:
  StuckListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Even with a backlog of 0 Linux queues a connection, so the constructor still has to fill the
    // queue itself.
    EXPECT_EQ(listen(fd_, 0), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // More connects than the queue holds. They are non-blocking, so those that do not fit stay
    // pending instead of hanging the constructor, and their results are ignored because "in
    // progress" is the normal answer.
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  // The fillers have to stay open for the object's whole life, because they are what keeps the
  // queue full; so they are closed only here.
  ~StuckListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(NetConnect, CancelEndsAConnectThatWaits) {
  StuckListener stuck;
  std::atomic<bool> cancel{false};
  auto started = Clock::now();
  auto result = std::async(std::launch::async, [&] {
    Socket s;
    NetError err;
    // The connect's own limit of 20 s lies well beyond the cancel at 300 ms and the 5 s wait
    // below, so only the cancel can end it in time.
    bool ok = s.Connect("127.0.0.1", stuck.port(), 20s, &err, &cancel);
    return std::make_pair(ok, err.code);
  });
  // Gives the other thread time to get into its wait; otherwise the cancel might be seen before
  // anything was tried, which is the second half of this test.
  std::this_thread::sleep_for(300ms);
  cancel = true;
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "the connect did not see the cancel";
  auto [ok, code] = result.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(code, kv::net::WSAESHUTDOWN);
  EXPECT_LT(Clock::now() - started, 10s);

  // Cancelled before it began: nothing is tried.
  Socket s;
  // `cancel` is still set from above, so this connect starts out cancelled.
  NetError err;
  EXPECT_FALSE(s.Connect("127.0.0.1", stuck.port(), 20s, &err, &cancel));
  EXPECT_EQ(err.code, kv::net::WSAESHUTDOWN);
  EXPECT_FALSE(s.IsOpen());
}

TEST(NetConnect, EchoOverIpv4AndIpv6WithPeerDetails) {
  struct Case {
    const char* bind;
    const char* connect;
    const char* peer;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      // Whatever order the resolver gives, the IPv4 address is reached.
      {"127.0.0.1", "localhost", "127.0.0.1"},
      {"::1", "::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " <- " + c.connect);
    Listener l;
    NetError err;
    std::promise<std::string> serverSaw;
    ASSERT_TRUE(l.Start(c.bind, 0, [&](Socket& s) {
      // A promise can be set only once, which fits here because each listener gets a single
      // connection.
      serverSaw.set_value(s.PeerAddress() + (s.PeerIsLoopback() ? " loop" : " far"));
      EchoLines(s);
    }, &err)) << err.text;
    ASSERT_NE(l.BoundPort(), 0);

    Socket s;
    ASSERT_TRUE(s.Connect(c.connect, l.BoundPort(), 2s, &err)) << err.text;
    EXPECT_EQ(s.PeerAddress(), c.peer);
    EXPECT_EQ(s.PeerPort(), l.BoundPort());
    EXPECT_TRUE(s.PeerIsLoopback());
    // get() waits for the handler, so the server's view of the peer is known before any data is
    // sent.
    EXPECT_EQ(serverSaw.get_future().get(), std::string(c.peer) + " loop");

    // One line ends in CR LF and the other in a bare LF. The handler's reader and this one must
    // both split them correctly.
    ASSERT_TRUE(s.SendAll("hello\r\nworld\n", 2s, &err)) << err.text;
    LineReader lr(s);
    std::string line;
    ASSERT_EQ(lr.ReadLine(&line, 2s, &err), LineReader::Result::Line) << err.text;
    EXPECT_EQ(line, "hello");
    ASSERT_EQ(lr.ReadLine(&line, 2s, &err), LineReader::Result::Line) << err.text;
    EXPECT_EQ(line, "world");
    // Closing only the write side makes EchoLines see the end of the input and return. The server
    // then closes its side, which is the Closed expected next.
    s.ShutdownWrite();
    EXPECT_EQ(lr.ReadLine(&line, 2s, &err), LineReader::Result::Closed);
  }
}

TEST(NetConnect, LargeSendArrivesWhole) {
  Listener l;
  NetError err;
  std::promise<std::string> got;
  ASSERT_TRUE(l.Start("127.0.0.1", 0, [&](Socket& s) {
    std::string all;
    char buf[65536];
    long n;
    while ((n = s.Receive(buf, sizeof buf, 5s, nullptr)) > 0) all.append(buf, static_cast<size_t>(n));
    got.set_value(std::move(all));
  }, &err));
  // 8 MB is more than the socket buffers normally take at once, so SendAll has to carry on after
  // partial writes while the handler drains the other end.
  std::string data(8 << 20, '\0');
  // The values run 0, 131, 11 and so on and repeat every 251 bytes. 251 is prime, so a lost or
  // doubled block of 4096 or 65536 bytes shifts the pattern and shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  Socket s;
  ASSERT_TRUE(s.Connect("127.0.0.1", l.BoundPort(), 2s, &err)) << err.text;
  ASSERT_TRUE(s.SendAll(data, 5s, &err)) << err.text;
  // Without this the handler's loop would end only by its 5 s time-out, not by the end of the
  // input.
  s.ShutdownWrite();
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
  EXPECT_TRUE(got.get_future().get() == data);
}

TEST(NetConnect, PiecesArriveInOrderAcrossPartialAndGatheredWrites) {
  // More pieces than one gathering write takes (64), empty ones among them,
  // and more bytes than the socket buffers hold, so that writes end inside
  // pieces and the sender waits for room.
  std::vector<std::string> texts;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    // Every seventh piece is empty, those with i % 50 == 1 have 400000 bytes and the rest are
    // below 1500: i = 0 gives 0, i = 1 gives 400000, i = 2 gives 74 and i = 41 gives 1517 % 1500 =
    // 17.
    const size_t size = i % 7 == 0 ? 0 : i % 50 == 1 ? 400000 : static_cast<size_t>(i * 37 % 1500);
    std::string t(size, '\0');
    // The content depends on the piece's number as well as the offset, so pieces that swap places
    // are noticed.
    for (size_t j = 0; j < size; ++j) t[j] = static_cast<char>((i * 7 + j * 13) % 251);
    want += t;
    texts.push_back(std::move(t));
  }
  // The views point into `texts`, so they are made only after the loop, when the vector no longer
  // grows and moves its strings.
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  for (bool more : {false, true}) {
    Listener l;
    NetError err;
    std::promise<std::string> got;
    ASSERT_TRUE(l.Start("127.0.0.1", 0, [&](Socket& s) {
      std::string all;
      char buf[65536];
      long n;
      while ((n = s.Receive(buf, sizeof buf, 5s, nullptr)) > 0) all.append(buf, static_cast<size_t>(n));
      got.set_value(std::move(all));
    }, &err));
    Socket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", l.BoundPort(), 2s, &err)) << err.text;
    ASSERT_TRUE(s.SendAllPieces(pieces, 5s, &err, more)) << err.text;
    // Nothing but empty pieces, or none: nothing to send, success.
    const std::string_view empty[] = {"", ""};
    // Sent on the same connection before the end of the stream, so a stray byte from either empty
    // call would spoil the comparison below.
    EXPECT_TRUE(s.SendAllPieces(empty, 5s, &err));
    EXPECT_TRUE(s.SendAllPieces({}, 5s, &err));
    s.ShutdownWrite();
    EXPECT_TRUE(got.get_future().get() == want) << "more " << more;
  }
}

TEST(NetConnect, SendToClosedPeerFailsWithoutSigpipe) {
  Listener l;
  NetError err;
  ASSERT_TRUE(l.Start("127.0.0.1", 0, [](Socket&) {}, &err));
  Socket s;
  ASSERT_TRUE(s.Connect("127.0.0.1", l.BoundPort(), 2s, &err));
  // Waits until the handler has returned and its connection is no longer counted, so that the
  // sends below go to a peer that has left.
  ASSERT_TRUE(Eventually([&] { return l.ActiveConnections() == 0; }));
  // The first sends may still be accepted by the kernel; the reset follows.
  std::string chunk(4096, 'x');
  bool failed = false;
  // An early send draws the reset and a later one fails on it; the 1 ms pauses give the reset time
  // to arrive. If SIGPIPE were not held back, the failing send would kill the test process instead
  // of returning false.
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !s.SendAll(chunk, 1s, &err);
    if (!failed) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(err.code, kv::net::WSAECONNRESET) << err.text;
}

// ---------------------------------------------------------------------------
// Line reader

struct LineCase {
  const char* name;
  size_t maxLine;
  std::string input;
  std::vector<std::pair<LineReader::Result, std::string>> want;  // ends with Closed
};

using R = LineReader::Result;

// In this mode a bare LF ends a line as CR LF does, while a lone CR is data. An overlong line
// gives one TooLong, its remainder is skipped and reading goes on: with a limit of 5,
// "123456\r\nok\r\n" gives TooLong and then "ok". Text without a line end before the close still
// counts as a last line, or as TooLong if it exceeds the limit.
const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"crlf", 100, "one\r\ntwo\r\n", {{R::Line, "one"}, {R::Line, "two"}, {R::Closed, ""}}},
      {"bare lf", 100, "a\nb\n", {{R::Line, "a"}, {R::Line, "b"}, {R::Closed, ""}}},
      {"empty lines", 100, "\r\n\n x\r\n", {{R::Line, ""}, {R::Line, ""}, {R::Line, " x"}, {R::Closed, ""}}},
      {"lone cr is data", 100, "a\rb\r\n", {{R::Line, "a\rb"}, {R::Closed, ""}}},
      {"exactly max", 5, "12345\r\n12345\n", {{R::Line, "12345"}, {R::Line, "12345"}, {R::Closed, ""}}},
      {"one over max", 5, "123456\r\nok\r\n", {{R::TooLong, ""}, {R::Line, "ok"}, {R::Closed, ""}}},
      {"long tail skipped", 4, std::string(10000, 'x') + "\r\nnext\n",
       {{R::TooLong, ""}, {R::Line, "next"}, {R::Closed, ""}}},
      {"two overlong", 3, "abcd\nefgh\r\nij\n", {{R::TooLong, ""}, {R::TooLong, ""}, {R::Line, "ij"}, {R::Closed, ""}}},
      {"partial last line", 100, "a\r\nlast", {{R::Line, "a"}, {R::Line, "last"}, {R::Closed, ""}}},
      {"overlong partial at close", 3, "abcdef", {{R::TooLong, ""}, {R::Closed, ""}}},
      {"nothing", 100, "", {{R::Closed, ""}}},
  };
  return cases;
}

// Feeds `input` through a socket pair, whole or one byte per write with a
// pause so that the reader sees it in pieces, and reads it back.
void RunLineCase(const LineCase& c, bool byteByByte) {
  SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : " (whole)"));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Socket reader(sv[0]);
  Socket writer(sv[1]);
  // Writes from a second thread so that the reader runs while the bytes are still arriving.
  std::thread w([&] {
    if (byteByByte) {
      for (char ch : c.input) {
        writer.SendAll(std::string_view(&ch, 1), 2s, nullptr);
        // The long input has 10007 bytes; at 300 us each the pauses alone would take 3 s, so
        // inputs above 1000 bytes go without.
        std::this_thread::sleep_for(std::chrono::microseconds(c.input.size() > 1000 ? 0 : 300));
      }
    } else {
      writer.SendAll(c.input, 2s, nullptr);
    }
    // Ends the input, so that the reader can report an unfinished last line and then Closed.
    writer.ShutdownWrite();
  });
  LineReader lr(reader, c.maxLine);
  for (const auto& [want, wantLine] : c.want) {
    std::string line;
    NetError err;
    R got = lr.ReadLine(&line, 5s, &err);
    EXPECT_EQ(LineName(got), LineName(want)) << err.text;
    if (want == R::Line) {
      EXPECT_EQ(line, wantLine);
    }
    if (want == R::TooLong) {
      EXPECT_EQ(err.code, kv::net::WSAEMSGSIZE);
    }
    // After one wrong result the later ones are out of step and would only add noise.
    if (got != want) break;
  }
  std::string line;
  EXPECT_EQ(lr.ReadLine(&line, 1s, nullptr), R::Closed) << "Closed must stay Closed";
  reader.Close();  // after a mismatch the writer may still be sending: stop it
  w.join();
}

TEST(NetLineReader, Table) {
  for (const auto& c : LineCases()) {
    RunLineCase(c, false);
    RunLineCase(c, true);
  }
}

TEST(NetLineReader, TakeBufferedReturnsBytesAfterTheLine) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Socket reader(sv[0]);
  Socket writer(sv[1]);
  ASSERT_TRUE(writer.SendAll("DATA\r\nraw", 2s, nullptr));
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end: 3 + 1 + 5 = 9 bytes.
  ASSERT_TRUE(writer.SendAll(std::string_view("raw\0bytes", 9), 2s, nullptr));
  writer.Close();
  LineReader lr(reader);
  std::string line;
  ASSERT_EQ(lr.ReadLine(&line, 2s, nullptr), R::Line);
  EXPECT_EQ(line, "DATA");
  // How much the reader took in beyond the line depends on how the two sends were read. The
  // buffered bytes come first in the stream, so they are taken before the socket is read on, and
  // only the joined result is checked.
  std::string rest = lr.TakeBuffered();
  char buf[64];
  long n;
  while ((n = reader.Receive(buf, sizeof buf, 2s, nullptr)) > 0) rest.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(rest, std::string("raw") + std::string("raw\0bytes", 9));
}

// ---------------------------------------------------------------------------
// Shutdown and the listener's threads

// A zero time-out takes what has arrived and never waits; a read that
// waits first returns what arrives later, times out, sees the peer close
// and is woken by a shutdown like any other.
TEST(NetReceive, ZeroTimeOutTakesOnlyWhatWaitsAndWaitFirstWaits) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Socket a(sv[0]);
  Socket b(sv[1]);
  char buf[16];
  NetError err;
  EXPECT_EQ(a.Receive(buf, sizeof buf, 0ms, &err), -1);
  EXPECT_EQ(err.code, kv::net::WSAETIMEDOUT);
  EXPECT_EQ(a.Receive(buf, sizeof buf, 0ms, &err, /*waitFirst=*/true), -1);
  EXPECT_EQ(err.code, kv::net::WSAETIMEDOUT);
  ASSERT_TRUE(b.SendAll("ab", 1s, &err));
  // On a local socket pair the bytes are in the receiver's queue once the send returns, so even a
  // zero time-out finds them.
  EXPECT_EQ(a.Receive(buf, sizeof buf, 0ms, &err), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");

  auto t0 = Clock::now();
  EXPECT_EQ(a.Receive(buf, sizeof buf, 100ms, &err, true), -1);
  EXPECT_EQ(err.code, kv::net::WSAETIMEDOUT);
  EXPECT_GE(Clock::now() - t0, 100ms);

  std::thread later([&] {
    // The delay lets the read below start on an empty socket, so it has to wait for the reply.
    std::this_thread::sleep_for(50ms);
    NetError e;
    b.SendAll("reply", 1s, &e);
  });
  EXPECT_EQ(a.Receive(buf, sizeof buf, 5s, &err, true), 5) << err.text;
  EXPECT_EQ(std::string(buf, 5), "reply");
  later.join();
  ASSERT_TRUE(b.SendAll("now", 1s, &err));
  EXPECT_EQ(a.Receive(buf, sizeof buf, 5s, &err, true), 3) << "data already there";

  auto woken = std::async(std::launch::async, [&] {
    NetError e;
    // There is no time limit, so only the Shutdown below can end this read.
    long n = a.Receive(buf, sizeof buf, -1ms, &e, true);
    return std::make_pair(n, e.code);
  });
  std::this_thread::sleep_for(50ms);
  a.Shutdown();
  ASSERT_EQ(woken.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(woken.get(), std::make_pair(-1L, kv::net::WSAESHUTDOWN));

  b.Close();
  // A fresh pair, since `a` has been shut down and can no longer show what a peer's close looks
  // like.
  int sv2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  Socket c(sv2[0]);
  close(sv2[1]);
  EXPECT_EQ(c.Receive(buf, sizeof buf, 2s, &err, true), 0) << "an orderly close";
}

TEST(NetShutdown, WakesAReceiveBlockedInAnotherThread) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Socket a(sv[0]);
  Socket b(sv[1]);
  auto result = std::async(std::launch::async, [&] {
    char c;
    NetError err;
    long n = a.Receive(&c, 1, -1ms, &err);
    return std::make_pair(n, err.code);
  });
  // Lets the other thread block in Receive first; a shutdown before that would not test the
  // waking.
  std::this_thread::sleep_for(50ms);
  a.Shutdown();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto [n, code] = result.get();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(code, kv::net::WSAESHUTDOWN);
  NetError err;
  // The shutdown lasts: a later call on the same socket fails with the same code instead of trying
  // to send.
  EXPECT_FALSE(a.SendAll("x", 1s, &err));
  EXPECT_EQ(err.code, kv::net::WSAESHUTDOWN);
}

TEST(NetListener, StopWakesBlockedHandlersAndJoinsThem) {
  // Each blocked handler records its error from its own thread, so the vector needs a lock.
  std::mutex mu;
  std::vector<int> handlerErrors;
  auto l = std::make_unique<Listener>();
  NetError err;
  ASSERT_TRUE(l->Start("127.0.0.1", 0, [&](Socket& s) {
    LineReader lr(s);
    std::string line;
    NetError e;
    lr.ReadLine(&line, -1ms, &e);  // blocks until Stop
    std::lock_guard lk(mu);
    handlerErrors.push_back(e.code);
  }, &err)) << err.text;

  std::vector<Socket> clients(3);
  for (auto& c : clients) ASSERT_TRUE(c.Connect("127.0.0.1", l->BoundPort(), 2s, &err)) << err.text;
  // All three handlers must be running before Stop(); a connection not yet accepted would record
  // no error and leave the vector short.
  ASSERT_TRUE(Eventually([&] { return l->ActiveConnections() == 3; })) << l->ActiveConnections();

  auto t0 = Clock::now();
  l->Stop();
  EXPECT_LT(Clock::now() - t0, 10s);  // handlers that were not woken would block for good
  EXPECT_EQ(l->ActiveConnections(), 0u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(handlerErrors, std::vector<int>(3, kv::net::WSAESHUTDOWN));
  }
  // The clients see the server side close.
  for (auto& c : clients) {
    char b;
    // The clients must see an orderly end, 0, and not a reset, which would give -1.
    EXPECT_EQ(c.Receive(&b, 1, 2s, &err), 0) << err.text;
  }
  l->Stop();  // again: nothing left to do
  l.reset();
}

TEST(NetListener, FinishedConnectionsAreReapedAndCounted) {
  Listener l;
  NetError err;
  std::atomic<int> served{0};
  ASSERT_TRUE(l.Start("127.0.0.1", 0, [&](Socket& s) {
    EchoLines(s);
    ++served;
  }, &err));
  // Each client closes at the end of its round, which lets EchoLines return and its handler
  // finish.
  for (int i = 0; i < 20; ++i) {
    Socket c;
    ASSERT_TRUE(c.Connect("127.0.0.1", l.BoundPort(), 2s, &err)) << err.text;
    ASSERT_TRUE(c.SendAll("ping\r\n", 2s, &err));
    LineReader lr(c);
    std::string line;
    ASSERT_EQ(lr.ReadLine(&line, 2s, &err), R::Line) << err.text;
    EXPECT_EQ(line, "ping");
  }
  // Both are polled because `served` goes up inside the handler, before the listener can count the
  // connection as gone.
  EXPECT_TRUE(Eventually([&] { return served.load() == 20 && l.ActiveConnections() == 0; }))
      << served.load() << " " << l.ActiveConnections();

  // The port is taken while listening, free again after Stop (SO_REUSEADDR).
  uint16_t port = l.BoundPort();
  Listener other;
  EXPECT_FALSE(other.Start("127.0.0.1", port, [](Socket&) {}, &err));
  EXPECT_EQ(err.code, kv::net::WSAEADDRINUSE);
  l.Stop();
  // The same object that failed to start above is used again, so a failed Start must leave a
  // listener that can be started.
  EXPECT_TRUE(other.Start("127.0.0.1", port, [](Socket&) {}, &err)) << err.text;
}

}  // namespace
