#include <dirent.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/net/net.h"
#include "platform/sys/sys.h"
#include "relay/server/queue_store.h"
#include "relay/server/relay_process.h"
#include "relay/server/tests/relay_fixture.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;
using test::RegDword;
using test::RegString;
using test::RelayProgram;
using test::WaitFor;
using test::WriteRelaySettings;

using RelayProcess = RelayProgram;

TEST_F(RelayProcess, IncompleteSettingsEndWithTheMessageAndCode1) {
  const std::vector<std::vector<std::string>> settings = {
      {},                                                                  // no section at all
      {RegString("RootPath", "/tmp")},                                     // no DNS servers
      {RegString("RootPath", "/tmp"), RegDword("NumberDNSNames", 2), RegString("DNSName0", "127.0.0.1")},
  };
  for (const auto& s : settings) {
    if (!s.empty()) WriteRelaySettings(settingsDir, s);
    pid_t p = Start();
    EXPECT_EQ(Finish(p, 10s), 1);
    EXPECT_NE(Output().find(kNotConfiguredText), std::string::npos) << Output();
    // Nothing else was started: no busy event.
    EXPECT_EQ(kv::sys::WaitNamedEvent(kRelayBusyEventName, 0ms), kv::sys::WaitResult::NoSuchEvent);
  }
}

TEST_F(RelayProcess, SecondInstanceEndsAtOnceAndTheFirstStopsCleanlyOnSigterm) {
  WriteRelaySettings(settingsDir, CompleteSettings());
  pid_t first = Start("first.out");
  ASSERT_TRUE(WaitFor([] { return kv::sys::NamedMutex::IsHeld(kRelayMutexName); }, 10s)) << Output("first.out");
  // Once running, the busy event exists and is signalled.
  ASSERT_TRUE(WaitFor([] { return kv::sys::WaitNamedEvent(kRelayBusyEventName, 0ms) == kv::sys::WaitResult::Signalled; },
                      10s));
  pid_t second = Start("second.out");
  EXPECT_EQ(Finish(second, 10s), 0);
  EXPECT_EQ(Output("second.out"), "");
  EXPECT_EQ(test::WaitExit(first, 0ms), -1) << "the first relay still runs";
  EXPECT_TRUE(test::Exists(root + "Que"));

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(Finish(first, 10s), 0);
  EXPECT_FALSE(kv::sys::NamedMutex::IsHeld(kRelayMutexName));
  EXPECT_EQ(kv::sys::WaitNamedEvent(kRelayBusyEventName, 0ms), kv::sys::WaitResult::NoSuchEvent);
}

// Without RootPath (a plain install writes none) the relay's home is made in
// the user's data folder, whatever the program's folder allows.
TEST_F(RelayProcess, WithoutRootPathItsHomeIsInTheUsersDataFolder) {
  for (const char* stored : std::initializer_list<const char*>{"", nullptr}) {
    SCOPED_TRACE(stored ? "empty RootPath" : "no RootPath");
    std::vector<std::string> settings = {RegDword("NumberDNSNames", 1), RegString("DNSName0", "127.0.0.1"),
                                         RegDword("ListenPort", port), RegDword("LogSizeInMB", 1)};
    if (stored) settings.push_back(RegString("RootPath", stored));
    WriteRelaySettings(settingsDir, settings);
    pid_t p = Start();
    ASSERT_TRUE(WaitFor([] { return kv::sys::WaitNamedEvent(kRelayBusyEventName, 0ms) ==
                                    kv::sys::WaitResult::Signalled; },
                        10s))
        << Output();
    EXPECT_TRUE(test::Exists(base + "/data/relay/Que")) << Output();
    ASSERT_EQ(::kill(p, SIGTERM), 0);
    EXPECT_EQ(Finish(p, 10s), 0);
    std::filesystem::remove_all(base + "/data");
  }
}

TEST_F(RelayProcess, SigintAlsoEndsIt) {
  WriteRelaySettings(settingsDir, CompleteSettings());
  pid_t p = Start();
  ASSERT_TRUE(WaitFor([] { return kv::sys::NamedMutex::IsHeld(kRelayMutexName); }, 10s)) << Output();
  ASSERT_EQ(::kill(p, SIGINT), 0);
  EXPECT_EQ(Finish(p, 10s), 0);
}

// The body of test message `i`: about 80 KB, every fourth one about 300 KB
// (past what the relay holds in memory).
std::string KillTestBody(int i) {
  std::string b;
  const int lines = i % 4 == 3 ? 4200 : 1100;
  for (int l = 0; l < lines; ++l) b += "message " + std::to_string(i) + " line " + std::to_string(l) + std::string(50, '-') + "\r\n";
  return b;
}

TEST_F(RelayProcess, AcknowledgedMessagesSurviveAKillAndNoEntryIsPartial) {
  auto settings = CompleteSettings();
  settings.push_back(RegDword("MaxOut", 0));  // nothing leaves the queue
  WriteRelaySettings(settingsDir, settings);
  pid_t relay = Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        kv::net::Socket probe;
        kv::net::NetError err;
        return probe.Connect("127.0.0.1", port, 1s, &err);
      },
      20s))
      << Output();

  // One connection sends message after message, two recipients each; the
  // relay is killed while it takes them.
  std::atomic<int> acknowledged{0};
  std::atomic<bool> clientFailed{false};
  std::thread client([&] {
    kv::net::Socket s;
    kv::net::NetError err;
    if (!s.Connect("127.0.0.1", port, 10s, &err)) {
      clientFailed = true;
      return;
    }
    kv::net::LineReader lines(s);
    auto reply = [&]() -> std::string {
      std::string line;
      do {
        if (lines.ReadLine(&line, 30s, &err) != kv::net::LineReader::Result::Line) return {};
      } while (line.size() > 3 && line[3] == '-');
      return line.substr(0, 3);
    };
    auto say = [&](const std::string& text, const char* want) {
      return s.SendAll(text, 30s, &err) && reply() == want;
    };
    if (reply() != "220" || !say("HELO client.test\r\n", "250")) return;
    for (int i = 0; i < 1000; ++i) {
      if (!say("MAIL FROM:<a@b.test>\r\n", "250") || !say("RCPT TO:<r1@c.test>\r\n", "250") ||
          !say("RCPT TO:<r2@c.test>\r\n", "250") || !say("DATA\r\n", "354"))
        return;
      const std::string message = "Subject: m" + std::to_string(i) + "\r\n\r\n" + KillTestBody(i) + ".\r\n";
      if (!say(message, "250")) return;
      ++acknowledged;
    }
  });
  const bool enough = WaitFor([&] { return acknowledged.load() >= 13 || clientFailed.load(); }, 60s);
  ::kill(relay, SIGKILL);
  client.join();
  ASSERT_FALSE(clientFailed.load());
  ASSERT_TRUE(enough) << acknowledged.load() << " messages acknowledged\n" << Output();
  test::WaitExit(relay, 10s);
  const int acked = acknowledged.load();

  // Every entry in the queue is whole: its header reads back and its message
  // is one that was sent, with the Message-ID the relay adds.
  auto check = [&]() {
    std::map<int, int> entries;  // message number -> entries of it
    DIR* d = ::opendir((root + "Que").c_str());
    if (!d) {
      ADD_FAILURE() << "no queue folder";
      return entries;
    }
    while (dirent* e = ::readdir(d)) {
      if (e->d_type != DT_REG) continue;
      std::string bytes = test::ReadFile(root + "Que/" + e->d_name);
      QueueHeader h;
      size_t used = 0;
      EXPECT_EQ(DecodeQueueHeader(bytes, &h, &used), HeaderError::None) << e->d_name;
      std::string m = bytes.substr(used);
      int i = -1;
      std::sscanf(m.c_str(), "Subject: m%d\r\n", &i);
      const std::string head = "Subject: m" + std::to_string(i) + "\r\nMessage-ID: <";
      const size_t blank = m.find("\r\n\r\n");
      EXPECT_TRUE(i >= 0 && m.rfind(head, 0) == 0 && blank != std::string::npos &&
                  m.substr(blank + 4) == KillTestBody(i) + ".\r\n")
          << e->d_name << ": " << m.size() << " bytes, begins " << m.substr(0, 60);
      ++entries[i];
    }
    ::closedir(d);
    return entries;
  };
  auto entries = check();
  // Every acknowledged message has both entries; beyond them at most the
  // message whose reply the kill cut off.
  for (int i = 0; i < acked; ++i) EXPECT_EQ(entries[i], 2) << "message " << i;
  for (const auto& [i, n] : entries) EXPECT_LE(i, acked) << "message " << i << " was never sent whole";

  // A restarted relay discards what the kill left half-written and keeps the
  // queue as it was.
  relay = Start("second.out");
  ASSERT_TRUE(WaitFor([] { return kv::sys::NamedMutex::IsHeld(kRelayMutexName); }, 10s)) << Output("second.out");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_empty(root + "Que/tmp"); }, 10s));
  EXPECT_EQ(check(), entries);
}

}  // namespace
}  // namespace kv::relay
