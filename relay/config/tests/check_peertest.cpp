// The DNS check against real servers: dnsmasq answers, a listener that
// accepts and never answers stays silent, a closed port refuses.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "relay/config/core/dns_check.h"
#include "relay/config/tests/silent_server.h"
#include "tests/peers/peer.h"

namespace kv::relaycfg {
namespace {

using test::SilentServer;

TEST(DnsCheckPeers, AnsweringSilentAndClosedServers) {
  KV_REQUIRE_PEER("dnsmasq");
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start({})) << dns.Logs();
  // dnsmasq listens on 127.0.0.1 only; the silent one takes the same port
  // on 127.0.0.2, since one port serves every server of a check.
  SilentServer silent("127.0.0.2", dns.port());
  ASSERT_TRUE(silent.ok());

  CheckSettings s;
  s.port = static_cast<uint16_t>(dns.port());
  // The answering server has a time-out no loaded machine comes near; only
  // the silent one's cases below use short ones.
  s.timeoutMs = 60000;
  s.hosts = {"", "mx1.example.test"};
  EXPECT_EQ(CheckServer("127.0.0.1", s), "Success");
  // A refusal (names outside its zone) and an unknown name are answers too.
  s.hosts = {"a.root-servers.net"};
  EXPECT_EQ(CheckServer("127.0.0.1", s), "Success");
  s.hosts = {"nothing.example.test"};
  EXPECT_EQ(CheckServer("127.0.0.1", s), "Success");
  s.hosts = {};
  EXPECT_EQ(CheckServer("127.0.0.1", s), "");

  // The silent server with the default 500 ms: every name is tried.
  s.timeoutMs = CheckSettings{}.timeoutMs;
  s.hosts = {"a.root-servers.net", "b.root-servers.net"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CheckServer("127.0.0.2", s), "Connection failed (timed-out or terminated)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  CheckSettings closed = s;
  const kv::test::ClosedPort dead;
  closed.port = static_cast<uint16_t>(dead.port());
  EXPECT_EQ(CheckServer("127.0.0.1", closed), "Invalid DNS server address");

  // The check thread: "Wait..." then the status of each server, in order,
  // then its end. Each name may wait 2 s: ample for the answering server,
  // and the silent one's two names take 4 s.
  s.timeoutMs = 2000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<size_t, std::string>> reports;
  bool finished = false;
  DnsCheck check;
  check.Start({"127.0.0.1", "127.0.0.2"}, s,
              [&](size_t i, const std::string& status) {
                std::lock_guard lk(mu);
                reports.emplace_back(i, status);
              },
              [&] {
                std::lock_guard lk(mu);
                finished = true;
                cv.notify_all();
              });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return finished; }));
  }
  check.Join();
  const std::vector<std::pair<size_t, std::string>> want = {
      {0, "Wait..."}, {0, "Success"}, {1, "Wait..."}, {1, "Connection failed (timed-out or terminated)"}};
  EXPECT_EQ(reports, want);
}

TEST(DnsCheckPeers, StoppingACheckEndsItAfterTheQueryInProgress) {
  SilentServer quiet("127.0.0.1", 0);
  ASSERT_TRUE(quiet.ok());
  CheckSettings s;
  s.port = static_cast<uint16_t>(quiet.port());
  s.timeoutMs = 2000;
  s.hosts = {"a.root-servers.net", "b.root-servers.net", "c.root-servers.net"};
  std::atomic<int> reports{0};
  std::atomic<bool> finished{false};
  DnsCheck check;
  check.Start(std::vector<std::string>(20, "127.0.0.1"), s, [&](size_t, const std::string&) { ++reports; },
              [&] { finished = true; });
  // Stopped once the first query waits: the query in progress takes at most
  // 6 s, the whole check would take two minutes, and a third server's
  // reports would come only after 12 s.
  for (int i = 0; i < 30000 && quiet.connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(quiet.connections(), 1u);
  const auto start = std::chrono::steady_clock::now();
  check.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(finished);
  EXPECT_LE(reports.load(), 4);
}

}  // namespace
}  // namespace kv::relaycfg
