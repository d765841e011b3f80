// The relay program end to end: a message handed over by SMTP is queued,
// delivered through dnsmasq to the recording sink, and its result line is
// appended to the results file named in its X-Log header.
#include <cerrno>
#include <cstring>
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
  // One message to `recipient` queued on disk as the relay stores it; the
  // name of its entry.
  std::string QueueOneOnDisk(const std::string& recipient, const std::string& resultsFile) {
    DiskQueueStore store(root, 60, SystemSeconds, nullptr);
    std::string err;
    auto in = store.Begin(&err);
    EXPECT_TRUE(in) << err;
    if (!in) return {};
    EXPECT_TRUE(in->Append("Subject: to " + recipient + "\r\n\r\nbody\r\n.\r\n", &err)) << err;
    std::vector<std::string> names;
    EXPECT_TRUE(in->Commit("me@here.test", {recipient}, kPid, resultsFile, &names, &err)) << err;
    return names.empty() ? std::string() : names[0];
  }
  // The settings that find example.test's exchanger through `dns` and
  // deliver to the sink, retrying after a second.
  void WriteSettingsForSink(const kv::test::Peer& dns, const kv::test::Peer& sink) {
    auto values = CompleteSettings();
    values.push_back(RegDword("DnsPort", static_cast<unsigned>(dns.port())));
    values.push_back(RegDword("DeliveryPort", static_cast<unsigned>(sink.port())));
    values.push_back(RegDword("RetryInterval", 1));
    test::WriteRelaySettings(settingsDir, values);
  }
  bool Listening() {
    net::Socket s;
    net::NetError e;
    return s.Connect("127.0.0.1", port, 200ms, &e);
  }
  // Messages the sink took for `recipient`.
  static int TakenFor(const kv::test::Peer& sink, const std::string& recipient) {
    int n = 0;
    for (const auto& e : sink.Events())
      if (e.find("\"event\": \"message\"") != std::string::npos && e.find("\"" + recipient + "\"") != std::string::npos)
        ++n;
    return n;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  std::string RelayLog() { return test::ReadFile(root + "RelaySrv.log"); }
  // Every failed attempt at the message the sink refuses is one more scan of
  // the queue (the relay tries a failed message again at most every 5 s).
  bool RefusedTried(int attempts) {
    return RelayLog().find("Retrying mail, retries count: " + std::to_string(attempts)) != std::string::npos;
  }
  static std::string Recipient(int i) { return "r" + std::to_string(i) + "@example.test"; }
  // Gives a file or folder its mode back however the test ends, so that its
  // folder can be removed.
  struct ModeAtEnd {
    std::string path;
    mode_t mode;
    ~ModeAtEnd() { ::chmod(path.c_str(), mode); }
  };
  const std::string kRefused = "refused@example.test";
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

// A queue folder the relay cannot write (mode 0555; the relay runs as an
// ordinary user, so that the mode binds it): the messages queued before are
// delivered and booked once each, however many scans pass, though their
// files stay; the log says once for each which file could not be deleted,
// and once that the folder cannot be written. New mail is refused at MAIL
// with a temporary failure meanwhile. Once the folder can be written again
// the delivered files go, and new mail is taken and delivered.
TEST_F(RelayDelivery, DeliveredMessagesWhoseFilesCannotBeDeletedAreNotDeliveredAgain) {
  KV_REQUIRE_PEER("dnsmasq");
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start());
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--reject", kRefused}));
  WriteSettingsForSink(dns, sink);
  const std::string resultsFile = std::filesystem::canonical(resultsDir).string() + "/kept.csv";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(QueueOneOnDisk(Recipient(i), resultsFile));
  QueueOneOnDisk(kRefused, resultsFile);
  ASSERT_EQ(::chmod((root + "Que").c_str(), 0555), 0);
  ModeAtEnd writable{root + "Que", 0755};
  ordinaryUser = true;
  pid_t relay = Start();
  ASSERT_TRUE(WaitFor([&] { return Listening(); }, 20s)) << Output();

  const std::string message =
      "From: me@here.test\r\nX-Mailer: KvMailer PID{" + kPid + "}\r\nSubject: new\r\n\r\nbody\r\n";
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(test::HandOver(port, {"new@example.test"}, message),
              "MAIL FROM:<me@here.test>: 451 Requested Action Aborted - Error In Processing");

  ASSERT_TRUE(WaitFor([&] { return RefusedTried(3); }, 120s)) << RelayLog();
  std::string log = RelayLog();
  const std::string results = test::ReadFile(resultsFile);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TakenFor(sink, Recipient(i)), 1) << Recipient(i);
    EXPECT_EQ(Count(results, Recipient(i) + ",0\r\n"), 1u) << results;
    EXPECT_EQ(Count(log, "Cannot delete que file " + names[i] + ":"), 1u) << log;
  }
  EXPECT_EQ(Count(log, "Queue folder cannot be written"), 1u) << log;
  EXPECT_EQ(Count(log, "MAIL command - queue folder cannot be written"), 2u) << log;
  EXPECT_EQ(QueueEntries(), 4u);

  ASSERT_EQ(::chmod((root + "Que").c_str(), 0755), 0);
  ASSERT_TRUE(WaitFor([&] { return QueueEntries() == 1; }, 60s)) << RelayLog();
  for (const auto& name : names) EXPECT_FALSE(test::Exists(root + "Que/" + name)) << name;
  ASSERT_EQ(test::HandOver(port, {"new@example.test"}, message), "250 Mail Received OK");
  ASSERT_TRUE(WaitFor([&] { return TakenFor(sink, "new@example.test") == 1 && QueueEntries() == 1; }, 60s))
      << RelayLog();
  log = RelayLog();
  EXPECT_EQ(Count(log, "Queue folder cannot be written"), 1u) << log;
  EXPECT_EQ(Count(log, "Queue folder can be written again"), 1u) << log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TakenFor(sink, Recipient(i)), 1) << Recipient(i);

  ASSERT_EQ(::kill(relay, SIGTERM), 0);
  EXPECT_EQ(Finish(relay, 20s), 0) << Output();
}

// A queue file the relay cannot open for update (mode 0444, the relay an
// ordinary user) is named in the log with the reason once, however many
// scans pass, and is delivered once it can be opened.
TEST_F(RelayDelivery, AQueueFileThatCannotBeOpenedIsNamedOnceAndDeliveredWhenItCanBe) {
  KV_REQUIRE_PEER("dnsmasq");
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start());
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--reject", kRefused}));
  WriteSettingsForSink(dns, sink);
  const std::string resultsFile = std::filesystem::canonical(resultsDir).string() + "/locked.csv";
  const std::string locked = QueueOneOnDisk(Recipient(0), resultsFile);
  QueueOneOnDisk(kRefused, resultsFile);
  const std::string lockedPath = root + "Que/" + locked;
  ASSERT_EQ(::chmod(lockedPath.c_str(), 0444), 0);
  ModeAtEnd writable{lockedPath, 0600};
  ordinaryUser = true;
  pid_t relay = Start();
  ASSERT_TRUE(WaitFor([&] { return Listening(); }, 20s)) << Output();

  ASSERT_TRUE(WaitFor([&] { return RefusedTried(3); }, 120s)) << RelayLog();
  const std::string log = RelayLog();
  EXPECT_EQ(Count(log, "Cannot open que file: "), 1u) << log;
  EXPECT_EQ(Count(log, "Que/" + locked + ": " + std::strerror(EACCES)), 1u) << log;
  EXPECT_EQ(TakenFor(sink, Recipient(0)), 0);

  ASSERT_EQ(::chmod(lockedPath.c_str(), 0600), 0);
  ASSERT_TRUE(WaitFor([&] { return TakenFor(sink, Recipient(0)) == 1 && !test::Exists(lockedPath); }, 60s))
      << RelayLog();
  EXPECT_EQ(Count(test::ReadFile(resultsFile), Recipient(0) + ",0\r\n"), 1u);

  ASSERT_EQ(::kill(relay, SIGTERM), 0);
  EXPECT_EQ(Finish(relay, 20s), 0) << Output();
}

}  // namespace
}  // namespace kv::relay
