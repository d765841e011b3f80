// The listener in this process, over real sockets on 127.0.0.1.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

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

TEST_F(Server, SurplusConnectionIsClosedWithoutAReply) {
  settings.maxIn = 1;
  auto srv = Listening(settings, store, [this](const std::string& l) {
    std::lock_guard lk(logMu);
    logLines.push_back(l);
  }, 5000ms);
  kv::net::Socket first, second;
  kv::net::NetError err;
  ASSERT_TRUE(first.Connect("127.0.0.1", srv->port(), 2000ms, &err)) << err.text;
  EXPECT_EQ(Greeting(first, 2000ms).substr(0, 4), "220 ");
  ASSERT_TRUE(second.Connect("127.0.0.1", srv->port(), 2000ms, &err)) << err.text;
  EXPECT_EQ(Greeting(second, 2000ms), "");
  EXPECT_TRUE(test::WaitFor([&] { return Logged("Max client connections reached"); }, 2000ms));
  EXPECT_EQ(srv->ActiveConnections(), 1u);
  first.Close();
  EXPECT_TRUE(test::WaitFor([&] { return srv->ActiveConnections() == 0; }, 5000ms));
}

TEST_F(Server, SilentClientIsDroppedAfterTheTimeout) {
  auto srv = Listening(settings, store, nullptr, 300ms);
  kv::net::Socket c;
  kv::net::NetError err;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv->port(), 2000ms, &err));
  EXPECT_EQ(Greeting(c, 2000ms).substr(0, 4), "220 ");
  EXPECT_TRUE(test::WaitFor([&] { return srv->ActiveConnections() == 0; }, 5000ms));
}

TEST_F(Server, OnlyLoopbackClientsUnlessAllowed) {
  std::string ip = LocalNonLoopbackAddress();
  if (ip.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  for (bool allow : {false, true}) {
    RelaySettings s = settings;
    s.listenAddress = ip;
    s.allowRemoteClients = allow;
    auto srv = Listening(s, store, nullptr, 5000ms);
    kv::net::Socket c;
    kv::net::NetError err;
    ASSERT_TRUE(c.Connect(ip, srv->port(), 2000ms, &err)) << err.text;
    EXPECT_EQ(Greeting(c, 2000ms).substr(0, 4), allow ? "220 " : "554 ") << ip;
  }
}

TEST_F(Server, StopEndsOpenSessions) {
  auto srv = Listening(settings, store, nullptr, 60000ms);
  kv::net::Socket c;
  kv::net::NetError err;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv->port(), 2000ms, &err));
  EXPECT_EQ(Greeting(c, 2000ms).substr(0, 4), "220 ");
  auto t0 = std::chrono::steady_clock::now();
  srv->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(srv->ActiveConnections(), 0u);
}

}  // namespace
}  // namespace kv::relay
