// Delivery through dnsmasq (zone example.test: MX 20 mx2 = 127.0.0.2 listed
// before MX 10 mx1 = 127.0.0.1; nomx with an A record only) to the recording
// SMTP sink on 127.0.0.1, and to a small exchanger of the test's own.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "platform/net/net.h"
#include "relay/server/delivery.h"
#include "relay/server/tests/slow_exchanger.h"
#include "relay/server/tests/test_util.h"
#include "tests/peers/peer.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;

const std::string kPid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const std::string kStored = "Subject: hello\r\nFrom: me@here.test\r\n\r\nfirst line\r\n..dotted\r\n.\r\n";
const std::string kReceived = "Subject: hello\r\nFrom: me@here.test\r\n\r\nfirst line\r\n.dotted\r\n";

class DeliveryPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER("dnsmasq");
    KV_REQUIRE_PEER("smtp_sink");
    base = test::MakeTempDir("dpeer");
    ASSERT_FALSE(base.empty());
    base = std::filesystem::canonical(base).string();
    settings.rootPath = base + "/root/";
    settings.resultsFolder = base + "/results";
    std::filesystem::create_directories(settings.resultsFolder);
    std::filesystem::create_directories(settings.rootPath);
    settings.dnsServers = {"127.0.0.1"};
  }
  void TearDown() override {
    if (!base.empty()) std::filesystem::remove_all(base);
  }
  void StartDns(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(dns.Start(args));
    settings.dnsPort = static_cast<uint16_t>(dns.port());
  }
  void StartSink(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(sink.Start(args));
    settings.deliveryPort = static_cast<uint16_t>(sink.port());
  }
  void Queue(const std::string& name, const std::string& recipient, const std::string& results = "r.csv") {
    queue.Put(name, {0, 0, 0, recipient, "me@here.test", settings.resultsFolder + "/" + results}, kStored);
  }
  std::unique_ptr<DeliveryDispatcher> Dispatcher() {
    auto d = std::make_unique<DeliveryDispatcher>(settings, queue, [this](const std::string& t) {
      std::lock_guard lk(logMu);
      log.push_back(t);
    });
    return d;
  }
  void DeliverOnce(DeliveryDispatcher& d) {
    auto e = queue.NextDue();
    ASSERT_TRUE(e);
    d.deliverMessage(std::move(e));
  }
  QueueHeader Header(const std::string& name) {
    QueueHeader h;
    std::string m;
    EXPECT_TRUE(queue.Get(name, &h, &m)) << name;
    return h;
  }
  size_t Count(const std::string& text) {
    std::lock_guard lk(logMu);
    return static_cast<size_t>(std::count(log.begin(), log.end(), text));
  }
  std::string Log() {
    std::lock_guard lk(logMu);
    std::string s;
    for (const auto& l : log) s += l + "\n";
    return s;
  }
  std::string Results(const std::string& name = "r.csv") {
    return test::ReadFile(settings.resultsFolder + "/" + name);
  }

  std::string base;
  RelaySettings settings;
  MemoryQueueStore queue{0, SystemSeconds};
  kv::test::Peer dns{"dnsmasq"};
  kv::test::Peer sink{"smtp_sink"};
  std::mutex logMu;
  std::vector<std::string> log;
};

TEST_F(DeliveryPeers, AcceptedMessageReachesTheLowestPreferenceExchanger) {
  StartDns();
  StartSink();
  Queue(kPid + ".1", "bob@example.test");
  auto d = Dispatcher();
  DeliverOnce(*d);
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u) << Log();
  EXPECT_EQ(messages[0].bytes, kReceived);
  EXPECT_EQ(Results(), "bob@example.test,0\r\n");
  EXPECT_TRUE(queue.List().empty());
  // mx1 (preference 10) although mx2 (20) is listed first; mx2 never tried.
  EXPECT_EQ(Count("MX Record found: mx2.example.test, IP=127.0.0.2"), 1u) << Log();
  EXPECT_EQ(Count("Connected to: 127.0.0.1"), 1u) << Log();
  EXPECT_EQ(Count("Connection failed: 127.0.0.2"), 0u) << Log();
  for (const char* line : {"HELO KvMailer", "MAIL FROM: <me@here.test>", "RCPT TO:<bob@example.test>", "DATA",
                           "Send data finished OK"})
    EXPECT_EQ(Count(line), 1u) << line << "\n" << Log();
  ASSERT_FALSE(sink.Events().empty());
  EXPECT_NE(sink.Events().back().find("\"rcpt_tos\": [\"bob@example.test\"]"), std::string::npos);
}

// The message goes out in large writes read from the entry in blocks: lines
// that cross a block's end, dot-stuffed lines starting right at one and a
// message ending just past one reach the exchanger as they are stored.
TEST_F(DeliveryPeers, LargeMessageArrivesWholeAcrossReadBlocks) {
  StartDns();
  StartSink();
  constexpr size_t kBlock = 64 * 1024;
  std::string stored = "Subject: big\r\nFrom: me@here.test\r\n\r\n";
  std::string received = stored;
  auto add = [&](const std::string& line) {
    stored += line + "\r\n";
    received += (line.starts_with("..") ? line.substr(1) : line) + "\r\n";
  };
  size_t n = 0;
  for (size_t boundary = kBlock; boundary <= 3 * kBlock; boundary += kBlock) {
    // Lines of changing length up to a little before the boundary...
    for (; stored.size() + 400 < boundary; ++n) add(std::string(1 + n * 37 % 300, static_cast<char>('a' + n % 26)));
    // ...then one that ends exactly there, so that the next line (stuffed)
    // starts the block, and one that crosses the next boundary's CR LF.
    add(std::string(boundary - stored.size() - 2, 'y'));
    add("..dotted at " + std::to_string(boundary));
  }
  for (; stored.size() + 400 < 4 * kBlock; ++n) add(std::string(1 + n * 37 % 300, 'x'));
  add(std::string(4 * kBlock - stored.size() - 1, 'z'));  // its CR the block's last byte
  stored += ".\r\n";
  queue.Put(kPid + ".9", {0, 0, 0, "bob@example.test", "me@here.test", ""}, stored);
  auto d = Dispatcher();
  DeliverOnce(*d);
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u) << Log();
  EXPECT_EQ(messages[0].bytes.size(), received.size());
  EXPECT_TRUE(messages[0].bytes == received);
  EXPECT_EQ(Count("Total bytes sent: " + std::to_string(stored.size())), 1u);
  EXPECT_TRUE(queue.List().empty());
}

TEST_F(DeliveryPeers, RefusedRecipientEndsInTheFailureFile) {
  StartDns();
  StartSink({"--reject", "bad@example.test"});
  settings.maxRetries = 1;
  Queue(kPid + ".4", "bad@example.test");
  auto d = Dispatcher();
  DeliverOnce(*d);
  QueueHeader h = Header(kPid + ".4");
  EXPECT_EQ(h.attempts, 1u);
  EXPECT_EQ(h.failureType, 2u);
  EXPECT_EQ(Count("Fatal error: User not found"), 1u) << Log();
  EXPECT_EQ(Results(), "");
  DeliverOnce(*d);
  EXPECT_TRUE(queue.List().empty());
  EXPECT_EQ(Results(), "bad@example.test,7\r\n");
  std::string failures = test::ReadFile(settings.FailureDir() + kPid + ".csv");
  EXPECT_NE(failures.find(",bad@example.test,User not found\r\n"), std::string::npos) << failures;
  EXPECT_TRUE(sink.Messages().empty());
}

TEST_F(DeliveryPeers, TemporaryFailureIsRetriedAndDelivered) {
  StartDns();
  StartSink({"--tempfail", "1", "--tempfail-at", "rcpt"});
  MemoryQueueStore store(1, SystemSeconds);  // RetryInterval 1 s
  store.Put(kPid + ".2", {0, 0, 0, "later@example.test", "me@here.test", settings.resultsFolder + "/r.csv"},
            kStored);
  DeliveryDispatcher d(settings, store, [this](const std::string& t) {
    std::lock_guard lk(logMu);
    log.push_back(t);
  });
  DeliveryDispatcher::Timing t;
  t.idlePause = 100ms;
  t.minRetrySpacingSeconds = 0;
  d.setTiming(t);
  ASSERT_EQ(d.start(), 0);
  for (int i = 0; i < 150 && !store.List().empty(); ++i) std::this_thread::sleep_for(100ms);
  d.stop();
  EXPECT_TRUE(store.List().empty()) << Log();
  EXPECT_EQ(Count("Retrying mail, retries count: 1"), 1u) << Log();
  ASSERT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(Results(), "later@example.test,0\r\n");
}

TEST_F(DeliveryPeers, UnknownDomainAtEveryServerIsDomainNotFound) {
  StartDns();
  settings.dnsServers = {"127.0.0.1", "localhost"};
  Queue(".3", "x@nobody.example.test");
  auto d = Dispatcher();
  DeliverOnce(*d);
  QueueHeader h = Header(".3");
  EXPECT_EQ(h.failureType, 1u);
  EXPECT_EQ(Count("Non-authoritative lookup failed: nobody.example.test, DNS=127.0.0.1"), 1u) << Log();
  EXPECT_EQ(Count("Authoritative lookup failed: nobody.example.test, DNS=127.0.0.1"), 1u) << Log();
  EXPECT_EQ(Count("Non-authoritative lookup failed: nobody.example.test, DNS=localhost"), 1u) << Log();
  EXPECT_EQ(Count("Authoritative lookup failed: nobody.example.test, DNS=localhost"), 1u) << Log();
  EXPECT_EQ(Count("Fatal error: Domain not found"), 1u);
}

TEST_F(DeliveryPeers, UnreachableExchangerFallsBackToTheNextOne) {
  StartDns({"--mx-host=fb.test,dead.fb.test,5", "--mx-host=fb.test,mx1.example.test,10",
            "--host-record=dead.fb.test,127.0.0.3", "--local=/fb.test/"});
  StartSink();
  Queue(".5", "carol@fb.test");
  auto d = Dispatcher();
  DeliverOnce(*d);
  EXPECT_EQ(sink.Messages().size(), 1u) << Log();
  EXPECT_EQ(Count("Connection failed: 127.0.0.3"), 1u) << Log();
  EXPECT_EQ(Count("Connected to: 127.0.0.1"), 1u) << Log();
  EXPECT_EQ(Results(), "carol@fb.test,0\r\n");
}

TEST_F(DeliveryPeers, DomainWithoutExchangerGetsTheMailAtItsOwnAddress) {
  StartDns();
  StartSink();
  Queue(".6", "dave@nomx.example.test");
  auto d = Dispatcher();
  DeliverOnce(*d);
  EXPECT_EQ(Count("MX Record not found. Trying to perform authoritative lookup"), 1u) << Log();
  EXPECT_EQ(sink.Messages().size(), 1u) << Log();
  EXPECT_EQ(Results(), "dave@nomx.example.test,0\r\n");
}

TEST_F(DeliveryPeers, MaxOutOneDeliversOneAtATime) {
  StartDns();
  // The first message's session lasts until the dispatcher has found the
  // second one waiting for it.
  test::SlowExchanger mx([this] { return Count("Max number of output connections reached") > 0; });
  settings.deliveryPort = mx.port();
  settings.maxOut = 1;
  Queue(".10", "a@example.test");
  Queue(".11", "b@example.test");
  auto d = Dispatcher();
  DeliveryDispatcher::Timing t;
  t.idlePause = 50ms;
  d->setTiming(t);
  ASSERT_EQ(d->start(), 0);
  for (int i = 0; i < 100 && !queue.List().empty(); ++i) std::this_thread::sleep_for(100ms);
  d->stop();
  EXPECT_TRUE(queue.List().empty()) << Log();
  EXPECT_EQ(mx.accepted(), 2);
  EXPECT_EQ(mx.most(), 1);
  EXPECT_GE(Count("Max number of output connections reached"), 1u);
  EXPECT_EQ(Results(), "a@example.test,0\r\nb@example.test,0\r\n");
}

}  // namespace
}  // namespace kv::relay

namespace kv::relay {
namespace {

// An exchanger that answers from a script: for each connection in turn, the
// delay before the greeting and before each reply (HELO, MAIL, RCPT, DATA,
// the end of the message), or kUntilClosed: that reply waits until the
// relay has given up and closed the connection. Every command line it reads
// is noted per connection; connections past the script's end are answered
// at once.
class ScriptedExchanger {
 public:
  enum Stage { kGreeting, kHelo, kMail, kRcpt, kData, kEnd, kStages };
  using Delays = std::array<std::chrono::milliseconds, kStages>;
  static constexpr std::chrono::milliseconds kUntilClosed{-1};
  explicit ScriptedExchanger(std::vector<Delays> script) : script_(std::move(script)) {
    net::NetError err;
    EXPECT_TRUE(listener_.Start("127.0.0.1", 0, [this](net::Socket& s) { Serve(s); }, &err)) << err.text;
  }
  ~ScriptedExchanger() { listener_.Stop(); }
  uint16_t port() const { return listener_.BoundPort(); }
  int accepted() const { return accepted_; }
  std::vector<std::string> commands(size_t connection) {
    std::lock_guard lk(mu_);
    return connection < commands_.size() ? commands_[connection] : std::vector<std::string>{};
  }

 private:
  void Serve(net::Socket& s) {
    size_t n;
    {
      std::lock_guard lk(mu_);
      n = commands_.size();
      commands_.emplace_back();
    }
    Delays delays{};
    if (n < script_.size()) delays = script_[n];
    net::NetError err;
    net::LineReader r(s, 1000);
    auto note = [&](const std::string& line) {
      std::lock_guard lk(mu_);
      commands_[n].push_back(line);
    };
    auto say = [&](Stage stage, const char* t) {
      if (delays[stage] == kUntilClosed) {
        std::string line;
        while (r.ReadLine(&line, 60s, &err) == net::LineReader::Result::Line) note(line);
      } else {
        std::this_thread::sleep_for(delays[stage]);
      }
      s.SendAll(t, 5s, &err);
    };
    say(kGreeting, "220 scripted\r\n");
    std::string line;
    bool data = false;
    while (r.ReadLine(&line, 5s, &err) == net::LineReader::Result::Line) {
      if (data) {
        if (line != ".") continue;
        data = false;
        ++accepted_;
        say(kEnd, "250 queued\r\n");
        continue;
      }
      note(line);
      if (line.starts_with("HELO")) {
        say(kHelo, "250 hello\r\n");
      } else if (line.starts_with("MAIL")) {
        say(kMail, "250 sender ok\r\n");
      } else if (line.starts_with("RCPT")) {
        say(kRcpt, "250 recipient ok\r\n");
      } else if (line == "DATA") {
        say(kData, "354 go on\r\n");
        data = true;
      } else {
        say(kHelo, "500 what\r\n");
      }
    }
  }
  std::vector<Delays> script_;
  net::Listener listener_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
  std::atomic<int> accepted_{0};
};

// A greeting or a reply that comes after the time-out ends the attempt as a
// remote server error (never "user not found", never a reply taken for the
// next command's); the next attempt delivers. A slow reply within the
// time-out delivers at once.
TEST_F(DeliveryPeers, LateGreetingOrReplyIsRetriedNeverMisFailed) {
  using Stage = ScriptedExchanger::Stage;
  // A late reply comes only once the relay has given up, however long its
  // time-out takes on a loaded machine; every reply in time comes at once,
  // far within it. Each slow reply comes well within the time-out; all of
  // them together (6 s and more) do not.
  const auto timeout = 5000ms, late = ScriptedExchanger::kUntilClosed;
  const auto slow = 1000ms;
  struct {
    const char* what;
    int stage;
    std::chrono::milliseconds delay;
    std::vector<std::string> firstCommands;  // what the exchanger read on the first connection
    const char* logLine;
  } cases[] = {
      {"late greeting", Stage::kGreeting, late, {}, "No greeting from: 127.0.0.1"},
      {"late HELO reply", Stage::kHelo, late, {"HELO KvMailer"}, "No reply to: HELO KvMailer"},
      {"late RCPT reply", Stage::kRcpt, late,
       {"HELO KvMailer", "MAIL FROM: <me@here.test>", "RCPT TO:<bob@example.test>"},
       "No reply to: RCPT TO:<bob@example.test>"},
      {"late DATA reply", Stage::kData, late,
       {"HELO KvMailer", "MAIL FROM: <me@here.test>", "RCPT TO:<bob@example.test>", "DATA"},
       "No reply to: DATA"},
      {"late reply to the message", Stage::kEnd, late,
       {"HELO KvMailer", "MAIL FROM: <me@here.test>", "RCPT TO:<bob@example.test>", "DATA"},
       "No reply to the message"},
  };
  StartDns();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(logMu);
      log.clear();
    }
    ScriptedExchanger::Delays first{};
    first[static_cast<size_t>(c.stage)] = c.delay;
    ScriptedExchanger mx({first});
    settings.deliveryPort = mx.port();
    settings.maxRetries = 3;
    const std::string name = kPid + ".20";
    Queue(name, "bob@example.test", "late.csv");
    auto d = Dispatcher();
    DeliveryDispatcher::Timing t;
    t.smtpTimeout = timeout;
    d->setTiming(t);

    DeliverOnce(*d);
    QueueHeader h = Header(name);
    EXPECT_EQ(h.attempts, 1u) << Log();
    EXPECT_EQ(h.failureType, 4u) << Log();
    EXPECT_EQ(mx.commands(0), c.firstCommands) << Log();
    EXPECT_EQ(Count(c.logLine), 1u) << Log();
    EXPECT_EQ(Count("Fatal error: Remote server transaction failed"), 1u) << Log();
    EXPECT_EQ(Results("late.csv"), "");

    DeliverOnce(*d);  // the exchanger answers in time now
    EXPECT_TRUE(queue.List().empty()) << Log();
    EXPECT_EQ(Results("late.csv"), "bob@example.test,0\r\n");
    std::filesystem::remove(settings.resultsFolder + "/late.csv");
  }

  // Slow at every step, yet within the time-out: delivered at the first try.
  ScriptedExchanger::Delays slowAll;
  slowAll.fill(slow);
  ScriptedExchanger mx({slowAll});
  settings.deliveryPort = mx.port();
  Queue(kPid + ".21", "bob@example.test", "slow.csv");
  auto d = Dispatcher();
  DeliveryDispatcher::Timing t;
  t.smtpTimeout = timeout;
  d->setTiming(t);
  DeliverOnce(*d);
  EXPECT_TRUE(queue.List().empty()) << Log();
  EXPECT_EQ(mx.accepted(), 1);
  EXPECT_EQ(Results("slow.csv"), "bob@example.test,0\r\n");
}

}  // namespace
}  // namespace kv::relay
