// The listener in this process, over real sockets on 127.0.0.1.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay/server/smtp_server.h"
#include "relay/server/tests/test_util.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;

// A non-loopback IPv4 address of this machine, or "" when it has none.
std::string LocalNonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

class Server : public ::testing::Test {
 protected:
  MemoryQueueStore store{60, nullptr};
  std::mutex logMu;
  std::vector<std::string> logLines;
  RelaySettings settings;
  bool Logged(const std::string& text) {
    std::lock_guard lk(logMu);
    return std::find(logLines.begin(), logLines.end(), text) != logLines.end();
  }
  // What the server says before it closes or goes quiet for `quiet`.
  static std::string Greeting(kv::net::Socket& s, std::chrono::milliseconds quiet) {
    std::string got;
    char buf[512];
    kv::net::NetError err;
    long n;
    while ((n = s.Receive(buf, sizeof buf, quiet, &err)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.find("\r\n") != std::string::npos) break;
    }
    return got;
  }
};

// The listener's port is chosen by the kernel: settings port 0 is not
// accepted by the settings reader, so the tests set it directly.
std::unique_ptr<SmtpRelayServer> Listening(RelaySettings s, QueueStore& store, LogFn log,
                                           std::chrono::milliseconds timeout) {
  s.listenPort = 0;
  auto srv = std::make_unique<SmtpRelayServer>(s, store, std::move(log), timeout);
  std::string err;
  EXPECT_EQ(srv->Start(&err), 0) << err;
  return srv;
}

// With every slot held by an idle session, a further client is told 421 at
// once and closed; the held sessions go on as before.
TEST_F(Server, SurplusConnectionGets421AndIsClosedWhileHeldSessionsGoOn) {
  settings.maxIn = 2;
  auto srv = Listening(settings, store, [this](const std::string& l) {
    std::lock_guard lk(logMu);
    logLines.push_back(l);
  }, 30000ms);
  kv::net::Socket held[2], surplus;
  kv::net::NetError err;
  for (auto& h : held) {
    ASSERT_TRUE(h.Connect("127.0.0.1", srv->port(), 2000ms, &err)) << err.text;
    EXPECT_EQ(Greeting(h, 20s).substr(0, 4), "220 ");
  }
  ASSERT_TRUE(surplus.Connect("127.0.0.1", srv->port(), 2000ms, &err)) << err.text;
  // Well before any session's 30-second time-out.
  EXPECT_EQ(Greeting(surplus, 20s), "421 Too Many Connections - Closing Connection\r\n");
  char byte;
  EXPECT_EQ(surplus.Receive(&byte, 1, 20s, &err), 0) << "the connection stays open: " << err.text;
  EXPECT_TRUE(test::WaitFor([&] { return Logged("Max client connections reached"); }, 20s));
  EXPECT_TRUE(test::WaitFor([&] { return srv->ActiveConnections() == 2; }, 20s));
  for (auto& h : held) {
    ASSERT_TRUE(h.SendAll("NOOP\r\n", 2000ms, &err)) << err.text;
    EXPECT_EQ(Greeting(h, 20s), "250 Requested Mail Action OK, Completed\r\n");
  }
  for (auto& h : held) h.Close();
  EXPECT_TRUE(test::WaitFor([&] { return srv->ActiveConnections() == 0; }, 20s));
}

TEST_F(Server, SilentClientIsDroppedAfterTheTimeout) {
  auto srv = Listening(settings, store, nullptr, 300ms);
  kv::net::Socket c;
  kv::net::NetError err;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv->port(), 2000ms, &err));
  EXPECT_EQ(Greeting(c, 20s).substr(0, 4), "220 ");
  EXPECT_TRUE(test::WaitFor([&] { return srv->ActiveConnections() == 0; }, 20s));
}

// One whole dialogue; the reply lines the client got (greeting included).
std::vector<std::string> Dialogue(const std::string& host, uint16_t port, const std::vector<std::string>& lines) {
  std::vector<std::string> replies;
  kv::net::Socket c;
  kv::net::NetError err;
  if (!c.Connect(host, port, 2000ms, &err)) return {"connect: " + err.text};
  kv::net::LineReader r(c, 4096);
  auto reply = [&] {
    std::string line;
    while (r.ReadLine(&line, 5000ms, &err) == kv::net::LineReader::Result::Line) {
      replies.push_back(line);
      if (line.size() < 4 || line[3] != '-') return true;
    }
    return false;
  };
  if (!reply()) return replies;
  for (const auto& l : lines) {
    c.SendAll(l + "\r\n", 2000ms, &err);
    // The message's own lines get no reply of their own.
    if (replies.back().substr(0, 3) == "354" && l != ".") continue;
    if (!reply()) break;
  }
  return replies;
}

TEST_F(Server, PermittedNetworksAdmitClientsAndOnlyLoopbackNamesResultsFiles) {
  std::string ip = LocalNonLoopbackAddress();
  if (ip.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  const std::string results = test::MakeTempDir("results");
  const std::vector<std::string> message = {"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<r@c>", "DATA",
                                            "X-Log: " + results + "/r.csv", "", "hi", ".", "QUIT"};
  struct Case {
    const char* what;
    std::string networks, host;
    std::string greeting;
    std::string resultsPath;  // of the stored entry, when one is stored
  } cases[] = {
      {"default list, remote client", "", ip, "554", ""},
      {"list without the client", "127.0.0.0/8 10.255.255.0/24", ip, "554", ""},
      {"client's network listed", "127.0.0.0/8, " + ip + "/32", ip, "220", ""},
      {"loopback client", "127.0.0.0/8, " + ip + "/32", "127.0.0.1", "220", results + "/r.csv"},
  };
  for (const auto& c : cases) {
    MemoryQueueStore fresh{60, nullptr};
    RelaySettings s = settings;
    s.listenAddress = "";  // every IPv4 address
    if (!c.networks.empty()) s.permittedNetworks = c.networks;
    s.resultsFolder = results;
    auto srv = Listening(s, fresh, nullptr, 5000ms);
    auto replies = Dialogue(c.host, srv->port(), message);
    ASSERT_FALSE(replies.empty()) << c.what;
    EXPECT_EQ(replies[0].substr(0, 3), c.greeting) << c.what << ": " << replies[0];
    if (c.greeting != "220") {
      EXPECT_EQ(replies.size(), 1u) << c.what;
      EXPECT_TRUE(fresh.List().empty()) << c.what;
      continue;
    }
    EXPECT_EQ(replies.back().substr(0, 3), "221") << c.what;
    ASSERT_EQ(fresh.List().size(), 1u) << c.what;
    QueueHeader h;
    fresh.Get(fresh.List()[0], &h, nullptr);
    EXPECT_EQ(h.resultsPath, c.resultsPath) << c.what;
  }
}

TEST_F(Server, TricklingClientIsCutAtTheLineDeadlineWhileOthersAreServed) {
  // Line deadline 2 s; the slow client sends a byte every 600 ms, so each
  // byte comes well within any per-read time-out of that length, and its
  // line would take 37 s.
  auto srv = Listening(settings, store, [this](const std::string& l) {
    std::lock_guard lk(logMu);
    logLines.push_back(l);
  }, 2000ms);
  kv::net::Socket slow;
  kv::net::NetError err;
  ASSERT_TRUE(slow.Connect("127.0.0.1", srv->port(), 2000ms, &err));
  EXPECT_EQ(Greeting(slow, 20s).substr(0, 4), "220 ");
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> ended{false};
  std::thread trickle([&] {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "NOOP ";
    text += "\r\n";
    for (char ch : text) {
      kv::net::NetError e;
      if (!slow.SendAll(std::string(1, ch), 1000ms, &e)) break;
      char buf[256];
      long n = slow.Receive(buf, sizeof buf, 600ms, &e);
      // The 421, the close, or a reset when a byte crossed the close.
      if (n > 0 || n == 0 || e.code != kv::net::WSAETIMEDOUT) {
        ended = true;
        break;
      }
    }
  });
  // Meanwhile a client in time is served.
  auto replies = Dialogue("127.0.0.1", srv->port(), {"HELO c", "NOOP", "QUIT"});
  EXPECT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies.back().substr(0, 3), "221");
  trickle.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  // The session logs its reply after sending it: the client may see the
  // 421 first.
  EXPECT_TRUE(test::WaitFor([&] { return Logged("Response: No command line in time"); }, 20s));
  EXPECT_TRUE(test::WaitFor([&] { return srv->ActiveConnections() == 0; }, 20s));
}

TEST_F(Server, SessionTimeIsBoundedForAClientAlwaysInTime) {
  RelaySettings s = settings;
  s.sessionTimeout = 1;  // second
  auto srv = Listening(s, store, [this](const std::string& l) {
    std::lock_guard lk(logMu);
    logLines.push_back(l);
  }, 60000ms);  // lines are never late
  kv::net::Socket c;
  kv::net::NetError err;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv->port(), 2000ms, &err));
  EXPECT_EQ(Greeting(c, 20s).substr(0, 4), "220 ");
  const auto t0 = std::chrono::steady_clock::now();
  // A NOOP every 50 ms, each answered, until the relay ends the session (a
  // NOOP sent as it closes may make the close a reset: either ends it).
  // Without the limit the session would last the 60 s of the loop.
  int answered = 0;
  while (std::chrono::steady_clock::now() - t0 < 60s && !Logged("Response: Session time limit reached")) {
    if (!c.SendAll("NOOP\r\n", 1000ms, &err)) break;
    char buf[256];
    long n = c.Receive(buf, sizeof buf, 300ms, &err);
    if (n == 0) break;  // closed by the relay
    if (n > 0 && std::string(buf, 3) == "250") ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(answered, 2);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("Response: Session time limit reached"); }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(test::WaitFor([&] { return srv->ActiveConnections() == 0; }, 20s));
}

TEST_F(Server, StopEndsOpenSessions) {
  auto srv = Listening(settings, store, nullptr, 60000ms);
  kv::net::Socket c;
  kv::net::NetError err;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv->port(), 2000ms, &err));
  EXPECT_EQ(Greeting(c, 20s).substr(0, 4), "220 ");
  auto t0 = std::chrono::steady_clock::now();
  srv->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(srv->ActiveConnections(), 0u);
}

}  // namespace
}  // namespace kv::relay
