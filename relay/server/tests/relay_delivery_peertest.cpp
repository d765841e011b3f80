// The relay program end to end: a message handed over by SMTP is queued,
// delivered through dnsmasq to the recording sink, and its result line is
// appended to the results file named in its X-Log header.
#include <map>
#include <sstream>

#include "platform/net/net.h"
#include "platform/sys/sys.h"
#include "relay/server/disk_queue_store.h"
#include "relay/server/relay_process.h"
#include "relay/server/tests/relay_fixture.h"
#include "relay/server/tests/slow_exchanger.h"
#include "tests/peers/peer.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;
using test::RegDword;
using test::RegString;
using test::WaitFor;

class RelayDelivery : public test::RelayProgram {
 protected:
  // Queues `count` messages, one to each of r0@example.test, r1@..., as the
  // relay stores them, before a relay is started.
  void QueueOnDisk(int count, const std::string& resultsFile) {
    DiskQueueStore store(root, 60, SystemSeconds, nullptr);
    for (int i = 0; i < count; ++i) {
      std::string err;
      auto in = store.Begin(&err);
      ASSERT_TRUE(in) << err;
      ASSERT_TRUE(in->Append("Subject: m" + std::to_string(i) + "\r\n\r\nbody\r\n.\r\n", &err)) << err;
      std::vector<std::string> names;
      ASSERT_TRUE(in->Commit("me@here.test", {Recipient(i)}, kPid, resultsFile, &names, &err)) << err;
    }
  }
  // The settings that find example.test's exchanger through `dns` and
  // deliver to `mx`, retrying after a second, with `extra`.
  void WriteSettingsFor(const kv::test::Peer& dns, const test::SlowExchanger& mx, const std::string& extra) {
    auto values = CompleteSettings();
    values.push_back(RegDword("DnsPort", static_cast<unsigned>(dns.port())));
    values.push_back(RegDword("DeliveryPort", mx.port()));
    values.push_back(RegDword("RetryInterval", 1));
    values.push_back(extra);
    test::WriteRelaySettings(settingsDir, values);
  }
  static std::string Recipient(int i) { return "r" + std::to_string(i) + "@example.test"; }
  size_t QueueEntries() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "Que", ec))
      if (e.is_regular_file()) ++n;
    return n;
  }
  // Every one of `count` recipients was taken exactly once and booked once
  // with code 0 in `resultsFile`, and nothing was given up.
  void ExpectEachDeliveredOnce(int count, const test::SlowExchanger& mx, const std::string& resultsFile) {
    std::map<std::string, int> want;
    for (int i = 0; i < count; ++i) want[Recipient(i)] = 1;
    EXPECT_EQ(mx.taken(), want);
    std::map<std::string, int> booked;
    std::istringstream lines(test::ReadFile(resultsFile));
    for (std::string line; std::getline(lines, line);) ++booked[line];
    std::map<std::string, int> wantBooked;
    for (int i = 0; i < count; ++i) wantBooked[Recipient(i) + ",0\r"] = 1;
    EXPECT_EQ(booked, wantBooked);
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(root + "LOGS/" + kPid + ".csv", ec))
        << test::ReadFile(root + "LOGS/" + kPid + ".csv");
  }
  const std::string kPid = "6f1c2d3e-aaaa-bbbb-cccc-0123456789ab";
};

TEST_F(RelayDelivery, QueuedMessageIsDeliveredAndBookedInItsResultsFile) {
  KV_REQUIRE_PEER("dnsmasq");
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start());
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--reject", "gone@example.test"}));

  auto values = CompleteSettings();
  values.push_back(RegDword("DnsPort", static_cast<unsigned>(dns.port())));
  values.push_back(RegDword("DeliveryPort", static_cast<unsigned>(sink.port())));
  values.push_back(RegDword("MaxRetries", 1));  // a refused recipient is given up at its next pick
  values.push_back(RegDword("RetryInterval", 1));
  test::WriteRelaySettings(settingsDir, values);
  pid_t relay = Start();
  ASSERT_TRUE(WaitFor([&] {
    net::Socket s;
    net::NetError e;
    return s.Connect("127.0.0.1", port, 200ms, &e);
  }, 10s)) << Output();

  const std::string resultsFile = std::filesystem::canonical(resultsDir).string() + "/run.csv";
  test::WriteFile(resultsFile, "someone@else.test,7\n");  // the engine's own lines
  const std::string pid = "6f1c2d3e-aaaa-bbbb-cccc-0123456789ab";
  std::string msg = "From: me@here.test\r\nX-Mailer: KvMailer PID{" + pid + "}\r\nX-Log: " + resultsFile +
                    "\r\nSubject: hi\r\n\r\nbody\r\n";
  ASSERT_EQ(test::HandOver(port, {"bob@example.test", "gone@example.test"}, msg).substr(0, 3), "250");

  const std::string failureFile = root + "LOGS/" + pid + ".csv";
  ASSERT_TRUE(WaitFor([&] {
    return sink.Messages().size() == 1 && test::Exists(failureFile) &&
           test::ReadFile(resultsFile).find("gone@example.test") != std::string::npos;
  }, 30s)) << test::ReadFile(root + "RelaySrv.log");
  std::string results = test::ReadFile(resultsFile);
  EXPECT_NE(results.find("\nbob@example.test,0\r\n"), std::string::npos) << results;
  EXPECT_NE(results.find("\ngone@example.test,7\r\n"), std::string::npos) << results;
  EXPECT_EQ(results.substr(0, 20), "someone@else.test,7\n");
  EXPECT_NE(test::ReadFile(failureFile).find(",gone@example.test,User not found\r\n"), std::string::npos);
  EXPECT_NE(sink.Messages()[0].bytes.find("body\r\n"), std::string::npos);

  ASSERT_EQ(::kill(relay, SIGTERM), 0);
  EXPECT_EQ(Finish(relay, 20s), 0);
}

// One relay per queue. A relay started from a session with another runtime
// folder (cron, su, a login without XDG_RUNTIME_DIR) does not see the first
// one's named mutex, but finds the lock of the home held: it says so and
// ends before it touches the queue (a reception's file in Que/tmp/ stays),
// and each message is delivered once, by the first relay. The lock dies with
// its holder: once the first relay is killed a new one takes over.
TEST_F(RelayDelivery, ASecondRelayOnTheSameHomeEndsWithoutTouchingTheQueue) {
  KV_REQUIRE_PEER("dnsmasq");
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start());
  test::SlowExchanger mx(std::chrono::milliseconds(300));
  WriteSettingsFor(dns, mx, RegDword("MaxOut", 2));  // ten messages take a while
  const std::string resultsFile = std::filesystem::canonical(resultsDir).string() + "/once.csv";
  QueueOnDisk(10, resultsFile);

  pid_t first = Start("first.out");
  auto started = [] { return kv::sys::WaitNamedEvent(kRelayBusyEventName, 0ms) == kv::sys::WaitResult::Signalled; };
  ASSERT_TRUE(WaitFor(started, 20s)) << Output("first.out");
  test::WriteFile(root + "Que/tmp/spool-under-way", "half a message");
  const std::string otherRuntime = base + "/run2";
  std::filesystem::create_directories(otherRuntime);
  ::chmod(otherRuntime.c_str(), 0700);
  pid_t second = Start("second.out", {"KORVO_RUNTIME_DIR=" + otherRuntime});
  EXPECT_EQ(Finish(second, 20s), 0) << Output("second.out");
  EXPECT_NE(Output("second.out").find(std::string(kAnotherRelayOnTheQueueText) + root), std::string::npos)
      << Output("second.out");
  EXPECT_TRUE(test::Exists(root + "Que/tmp/spool-under-way"));

  ASSERT_TRUE(WaitFor([&] { return mx.accepted() >= 10 && QueueEntries() == 0; }, 120s))
      << mx.accepted() << " taken\n" << test::ReadFile(root + "RelaySrv.log");
  ExpectEachDeliveredOnce(10, mx, resultsFile);
  EXPECT_NE(test::ReadFile(root + "RelaySrv.log").find(kAnotherRelayOnTheQueueText), std::string::npos);

  ::kill(first, SIGKILL);
  Finish(first, 10s);
  pid_t third = Start("third.out", {"KORVO_RUNTIME_DIR=" + otherRuntime});
  ::setenv("KORVO_RUNTIME_DIR", otherRuntime.c_str(), 1);  // to see its busy event
  EXPECT_TRUE(WaitFor(started, 20s)) << Output("third.out");
  ASSERT_EQ(::kill(third, SIGTERM), 0);
  EXPECT_EQ(Finish(third, 20s), 0) << Output("third.out");
}

// Few descriptors: RelaySrv under a limit of 40 open files, 60 messages due
// at once and an exchanger that holds each for a second. Running out of
// descriptors is a local shortage: no attempt is counted (with MaxRetries 1
// a counted attempt would give the message up at its next pick), the
// dispatcher lets fewer deliveries run, and every message is delivered once
// and booked once with code 0.
TEST_F(RelayDelivery, WithFewDescriptorsEveryMessageIsDeliveredOnceAndNoneIsGivenUp) {
  KV_REQUIRE_PEER("dnsmasq");
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start());
  test::SlowExchanger mx(std::chrono::milliseconds(1000));
  WriteSettingsFor(dns, mx, RegDword("MaxRetries", 1));
  const std::string resultsFile = std::filesystem::canonical(resultsDir).string() + "/few.csv";
  QueueOnDisk(60, resultsFile);

  pid_t relay = Start("relay.out", {}, 40);
  WaitFor([&] { return (mx.accepted() >= 60 && QueueEntries() == 0) || test::WaitExit(relay, 0ms) != -1; }, 240s);
  EXPECT_EQ(QueueEntries(), 0u) << Output() << test::ReadFile(root + "RelaySrv.log");
  ExpectEachDeliveredOnce(60, mx, resultsFile);
  ASSERT_EQ(::kill(relay, SIGTERM), 0) << "the relay ended:\n" << Output();
  EXPECT_EQ(Finish(relay, 20s), 0) << Output();
}

}  // namespace
}  // namespace kv::relay
