// Delivery without outside peers: address helpers, SMTP reply reading from a
// fake exchanger, failed attempts and give-up with an in-memory queue, and a
// dispatcher that must not spin on a message that keeps failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/net/net.h"
#include "relay/server/delivery.h"
#include "relay/server/disk_queue_store.h"
#include "relay/server/tests/test_util.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryHelpers, RecipientDomain) {
  struct {
    const char* address;
    const char* want;
  } cases[] = {
      {"bob@example.test", "example.test"},
      {"<bob@example.test>", "example.test"},
      {"a@b@c.test", "b@c.test"},
      {"nobody", ""},
      {"bob@", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RecipientDomain(c.address), c.want) << c.address;
  EXPECT_EQ(RecipientDomain("x@" + std::string(300, 'd')).size(), 255u);
}

TEST(DeliveryHelpers, ResultAddressQuotesLikeTheEngine) {
  EXPECT_EQ(ResultAddress("bob@example.test"), "bob@example.test");
  // Quotes inside a quoted field are escaped, so the field ends where it
  // should when it is read back.
  EXPECT_EQ(ResultAddress("\"smith, bob\"@example.test"), "\"\\\"smith, bob\\\"@example.test\"");
  EXPECT_EQ(ResultAddress("a@b\r\nBcc: c@d"), "\"a@b\\r\\nBcc: c@d\"");
  EXPECT_EQ(ResultAddress("a,b@example.test"), "\"a,b@example.test\"");
}

TEST(DeliveryHelpers, GiveUpResultCode) {
  const std::pair<uint32_t, int> cases[] = {{0, 1}, {1, 6}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 1}, {99, 1}};
  for (auto [type, code] : cases) EXPECT_EQ(GiveUpResultCode(type), code) << type;
}

// Answers one connection with fixed text, then closes.
class CannedServer {
 public:
  explicit CannedServer(std::string text) : text_(std::move(text)) {
    net::NetError err;
    EXPECT_TRUE(listener_.Start("127.0.0.1", 0,
                                [this](net::Socket& s) {
                                  net::NetError e;
                                  s.SendAll(text_, 5s, &e);
                                  s.ShutdownWrite();
                                  char buf[64];
                                  s.Receive(buf, sizeof buf, 2s, &e);
                                },
                                &err));
  }
  uint16_t port() const { return listener_.BoundPort(); }

 private:
  std::string text_;
  net::Listener listener_;
};

TEST(DeliveryHelpers, ReadReplyCode) {
  struct {
    const char* what;
    std::string text;
    int want;
    size_t logLines;
  } cases[] = {
      {"single line", "220 mx ready\r\n", 220, 1},
      {"multi-line", "250-mx\r\n250-PIPELINING\r\n250 8BITMIME\r\n", 250, 3},
      {"code alone", "354\r\n", 354, 1},
      {"not a number", "hello there\r\n", 0, 1},
      {"continuation, then the connection ends", "451-wait\r\n", 0, 1},
      {"nothing", "", 0, 0},
      {"line over 512 bytes", "250 " + std::string(600, 'x') + "\r\n", 0, 0},
      {"endless continuation", [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "250-more\r\n";
         return s;
       }(),
       0, 100},
  };
  for (const auto& c : cases) {
    CannedServer server(c.text);
    net::Socket s;
    net::NetError err;
    ASSERT_TRUE(s.Connect("127.0.0.1", server.port(), 5s, &err)) << err.text;
    net::LineReader reader(s, 512);
    std::vector<std::string> logged;
    EXPECT_EQ(ReadReplyCode(reader, 5s, [&](const std::string& t) { logged.push_back(t); }), c.want) << c.what;
    EXPECT_EQ(logged.size(), c.logLines) << c.what;
    if (!logged.empty()) {
      EXPECT_EQ(logged[0].substr(0, 2), "- ") << c.what;
    }
  }
}

// Settings, a memory queue with a clock the test turns, a results folder.
class DeliveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base = test::MakeTempDir("delivery");
    ASSERT_FALSE(base.empty());
    base = std::filesystem::canonical(base).string();
    settings.rootPath = base + "/root/";
    settings.resultsFolder = base + "/results";
    std::filesystem::create_directories(settings.resultsFolder);
    std::filesystem::create_directories(settings.rootPath);
    settings.retryInterval = 0;
  }
  void TearDown() override { std::filesystem::remove_all(base); }

  std::function<void(const std::string&)> Logger() {
    return [this](const std::string& t) {
      std::lock_guard lk(logMu);
      log.push_back(t);
    };
  }
  bool Logged(const std::string& text) {
    std::lock_guard lk(logMu);
    return std::find(log.begin(), log.end(), text) != log.end();
  }
  // A log line that holds every one of `parts`.
  bool LoggedWith(std::initializer_list<std::string> parts) {
    std::lock_guard lk(logMu);
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return l.find(p) != std::string::npos; });
    });
  }
  std::string Log() {
    std::lock_guard lk(logMu);
    std::string all;
    for (const auto& l : log) all += l + "\n";
    return all;
  }
  // Claims every due entry, then runs one delivery of each.
  void DeliverAllDue(DeliveryDispatcher& d) {
    std::vector<std::unique_ptr<QueueEntry>> due;
    while (auto e = queue.NextDue()) due.push_back(std::move(e));
    ASSERT_FALSE(due.empty());
    for (auto& e : due) d.deliverMessage(std::move(e));
  }
  std::string Results(const std::string& name) { return test::ReadFile(settings.resultsFolder + "/" + name); }

  std::string base;
  RelaySettings settings;
  std::atomic<uint32_t> now{1000000};
  MemoryQueueStore queue{0, [this] { return now.load(); }};
  std::mutex logMu;
  std::vector<std::string> log;
};

TEST_F(DeliveryFixture, WithoutDnsServersEveryAttemptFailsThenTheMessageIsGivenUp) {
  settings.maxRetries = 3;
  const std::string pid = "1f2e3d4c-0000-1111-2222-333344445555";
  queue.Put(pid + ".1", {0, 0, 0, "bob@example.test", "me@here.test", settings.resultsFolder + "/one.csv"},
            "Subject: x\r\n\r\nhi\r\n.\r\n");
  queue.Put(pid + ".2", {0, 0, 0, "a,b@example.test", "me@here.test", settings.resultsFolder + "/two.csv"},
            "Subject: y\r\n\r\nhi\r\n.\r\n");
  DeliveryDispatcher d(settings, queue, Logger(), {}, [this] { return now.load(); });
  for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
    DeliverAllDue(d);
    QueueHeader h;
    std::string msg;
    ASSERT_TRUE(queue.Get(pid + ".1", &h, &msg));
    EXPECT_EQ(h.attempts, attempt);
    EXPECT_EQ(h.failureType, 1u);
    EXPECT_TRUE(Logged("Retrying mail, retries count: " + std::to_string(attempt)));
  }
  EXPECT_TRUE(Logged("Fatal error: Domain not found"));
  EXPECT_EQ(Results("one.csv"), "");
  DeliverAllDue(d);
  EXPECT_TRUE(queue.List().empty());
  EXPECT_TRUE(Logged("Max retries reached. Deleting failed mail"));
  // Each outcome lands in the results file its own message named.
  EXPECT_EQ(Results("one.csv"), "bob@example.test,6\r\n");
  EXPECT_EQ(Results("two.csv"), "\"a,b@example.test\",6\r\n");
  std::string failures = test::ReadFile(settings.FailureDir() + pid + ".csv");
  EXPECT_NE(failures.find(",bob@example.test,Domain not found\r\n"), std::string::npos) << failures;
  EXPECT_NE(failures.find(",a,b@example.test,Domain not found\r\n"), std::string::npos) << failures;
}

// A message given up leaves the queue only once its failure line is on disk.
// While the line cannot be written (a folder stands where the failure file
// goes, which stops root as well) the entry stays queued with its counters,
// nothing is booked, the log names the recipient and the reason, and the
// entry is not tried again before the retry spacing. Once the file can be
// written, the failure line and the result line are written once and the
// entry goes. Both stores keep the entry the same way.
TEST_F(DeliveryFixture, AGivenUpMessageStaysQueuedUntilItsFailureLineIsWritten) {
  settings.maxRetries = 2;
  const std::string pid = "5e4d3c2b-0000-1111-2222-333344445555";
  const std::string name = pid + ".4";
  const std::string failureFile = settings.FailureDir() + pid + ".csv";
  const QueueHeader stored{now.load(), 2, 2, "bob@example.test", "me@here.test", settings.resultsFolder + "/r.csv"};
  const std::string message = "Subject: x\r\n\r\nhi\r\n.\r\n";
  Clock clock = [this] { return now.load(); };
  for (bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "disk queue" : "memory queue");
    std::unique_ptr<DiskQueueStore> disk;
    QueueStore* store = &queue;
    if (onDisk) {
      std::string bytes;
      ASSERT_EQ(EncodeQueueHeader(stored, &bytes), HeaderError::None);
      std::filesystem::create_directories(settings.rootPath + "Que");
      test::WriteFile(settings.rootPath + "Que/" + name, bytes + message);
      disk = std::make_unique<DiskQueueStore>(settings.rootPath, 0, clock, nullptr);
      store = disk.get();
    } else {
      queue.Put(name, stored, message);
    }
    std::filesystem::create_directories(failureFile);
    DeliveryDispatcher d(settings, *store, Logger(), {}, clock);
    auto pick = [&] { return store->NextDue(); };

    auto e = pick();
    ASSERT_TRUE(e);
    EXPECT_EQ(d.deliverMessage(std::move(e)), DeliveryOutcome::Requeued);
    EXPECT_EQ(store->List(), std::vector<std::string>{name});
    EXPECT_EQ(Results("r.csv"), "");
    EXPECT_TRUE(LoggedWith({"bob@example.test", failureFile, std::strerror(EISDIR), "stays queued"})) << Log();
    // Tried again after the retry spacing (RetryInterval is 0 here: 5 s),
    // not at once, and still as it was stored.
    EXPECT_FALSE(pick());
    now += 4;
    EXPECT_FALSE(pick());
    now += 1;
    e = pick();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->header(), stored);
    EXPECT_EQ(d.deliverMessage(std::move(e)), DeliveryOutcome::Requeued);
    EXPECT_EQ(store->List(), std::vector<std::string>{name});

    std::filesystem::remove(failureFile);
    now += 5;
    e = pick();
    ASSERT_TRUE(e);
    EXPECT_EQ(d.deliverMessage(std::move(e)), DeliveryOutcome::GivenUp);
    EXPECT_TRUE(store->List().empty());
    const std::string failures = test::ReadFile(failureFile);
    EXPECT_NE(failures.find(",bob@example.test,User not found\r\n"), std::string::npos) << failures;
    EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 1) << failures;
    EXPECT_EQ(Results("r.csv"), "bob@example.test,7\r\n");
    std::filesystem::remove(failureFile);
    std::filesystem::remove(settings.resultsFolder + "/r.csv");
  }
}

TEST_F(DeliveryFixture, MaxRetriesZeroGivesUpAtOnceWithCodeOne) {
  settings.maxRetries = 0;
  queue.Put(".7", {0, 0, 0, "", "me@here.test", settings.resultsFolder + "/r.csv"}, ".\r\n");
  DeliveryDispatcher d(settings, queue, Logger());
  DeliverAllDue(d);
  EXPECT_TRUE(Logged("Field [To:] was blank. Filled with [From:] value"));
  EXPECT_EQ(Results("r.csv"), "me@here.test,1\r\n");
  std::string failures = test::ReadFile(settings.FailureDir() + ".csv");
  EXPECT_NE(failures.find(",me@here.test,\r\n"), std::string::npos) << failures;
  EXPECT_TRUE(queue.List().empty());
}

TEST_F(DeliveryFixture, ResultsFileOutsideTheResultsFolderIsNotWritten) {
  settings.maxRetries = 0;
  const std::string outside = base + "/elsewhere.csv";
  queue.Put(".8", {0, 0, 0, "bob@example.test", "me@here.test", outside}, ".\r\n");
  DeliveryDispatcher d(settings, queue, Logger());
  DeliverAllDue(d);
  EXPECT_FALSE(test::Exists(outside));
  // The outcome is not lost without a word: the log keeps it.
  EXPECT_TRUE(Logged("Result line dropped, the results file is outside the results folder: " + outside +
                     " (bob@example.test,1)"));
}

// A results file the relay cannot write (another user's, read-only): the
// outcome stays in the log, with the reason (in a child that is an ordinary
// user, so that the file's mode binds it).
TEST_F(DeliveryFixture, AResultsFileThatCannotBeWrittenLeavesTheLineAndTheReasonInTheLog) {
  settings.maxRetries = 0;
  const std::string results = settings.resultsFolder + "/locked.csv";
  test::WriteFile(results, "");
  ::chmod(results.c_str(), 0444);
  queue.Put(".8", {0, 0, 0, "bob@example.test", "me@here.test", results}, ".\r\n");
  ASSERT_TRUE(test::GiveToOrdinaryUser(base));
  EXPECT_EQ(test::AsOrdinaryUser([&] {
              DeliveryDispatcher d(settings, queue, Logger());
              auto e = queue.NextDue();
              if (!e) return std::string("nothing due");
              if (d.deliverMessage(std::move(e)) != DeliveryOutcome::GivenUp) return std::string("not given up");
              const std::string want = "Result line not written: " + results + ": " + std::strerror(EACCES) +
                                       " (bob@example.test,1)";
              return Logged(want) ? std::string() : "not logged: " + want + "\n" + Log();
            }),
            "");
  EXPECT_EQ(test::ReadFile(results), "");
}

TEST_F(DeliveryFixture, ResultsFileInTheMailersLogFolderAsItIsNowIsWritten) {
  // The user moved the mailer's log folder after the relay started.
  const std::string logs = base + "/logs";
  std::filesystem::create_directories(logs);
  std::string current = base + "/old-logs";
  settings.mailerLogDir = [&current] { return current; };
  settings.maxRetries = 0;
  queue.Put(".8", {0, 0, 0, "bob@example.test", "me@here.test", logs + "/News_results.csv"}, ".\r\n");
  current = logs;
  DeliveryDispatcher d(settings, queue, Logger());
  DeliverAllDue(d);
  EXPECT_EQ(test::ReadFile(logs + "/News_results.csv"), "bob@example.test,1\r\n");
}

TEST_F(DeliveryFixture, RetryIntervalZeroDoesNotSpin) {
  settings.maxRetries = 268435455;  // "0 for unlimited"
  queue.Put(".1", {0, 0, 0, "bob@example.test", "me@here.test", ""}, ".\r\n");
  DeliveryDispatcher d(settings, queue, Logger(), {}, [this] { return now.load(); });
  DeliveryDispatcher::Timing t;
  t.idlePause = 20ms;
  t.minRetrySpacingSeconds = 5;
  d.setTiming(t);
  ASSERT_EQ(d.start(), 0);
  auto attempts = [&] {
    QueueHeader h;
    std::string m;
    return queue.Get(".1", &h, &m) ? h.attempts : 999u;
  };
  for (int i = 0; i < 3000 && attempts() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(attempts(), 1u);
  std::this_thread::sleep_for(300ms);  // fifteen idle pauses at the same second
  EXPECT_EQ(attempts(), 1u);
  now += 5;
  for (int i = 0; i < 3000 && attempts() == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(attempts(), 2u);
  d.stop();
  EXPECT_EQ(d.running(), 0u);
}


TEST_F(DeliveryFixture, AnIdleDispatcherTakesANewMessageAtOnce) {
  settings.maxRetries = 10;
  DeliveryDispatcher d(settings, queue, Logger(), {}, [this] { return now.load(); });
  DeliveryDispatcher::Timing t;
  t.idlePause = std::chrono::hours(1);  // only a new message can wake it
  d.setTiming(t);
  ASSERT_EQ(d.start(), 0);
  std::this_thread::sleep_for(50ms);  // the first look finds nothing
  std::string err;
  auto in = queue.Begin(&err);
  ASSERT_TRUE(in);
  in->Append(".\r\n", &err);
  std::vector<std::string> names;
  ASSERT_TRUE(in->Commit("me@here.test", {"bob@example.test"}, "", "", &names, &err)) << err;
  auto attempts = [&] {
    QueueHeader h;
    std::string m;
    return queue.Get(names.at(0), &h, &m) ? h.attempts : 999u;
  };
  for (int i = 0; i < 3000 && attempts() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(attempts(), 1u);  // tried (no DNS server: failed attempt)
  d.stop();
}

}  // namespace
}  // namespace kv::relay
