#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "relay/server/relay_log.h"
#include "relay/server/relay_settings.h"
#include "relay/server/tests/test_util.h"

namespace kv::relay {
namespace {

using test::Exists;
using test::MakeTempDir;
using test::ReadFile;
using test::WriteFile;

// ---------------------------------------------------------------- settings ---

class TableSource : public SettingsSource {
 public:
  bool exists = true;
  std::map<std::string, uint32_t> numbers;
  std::map<std::string, std::string> texts;
  bool Open() override { return exists; }
  std::optional<uint32_t> Number(const std::string& n) const override {
    auto it = numbers.find(n);
    return it == numbers.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  std::optional<std::string> Text(const std::string& n) const override {
    auto it = texts.find(n);
    return it == texts.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

TableSource Complete() {
  TableSource s;
  s.texts = {{"RootPath", "/srv/relay"}, {"DNSName0", "127.0.0.1"}};
  s.numbers = {{"NumberDNSNames", 1}};
  return s;
}

TEST(RelaySettings, ErrorBits) {
  struct Case {
    const char* what;
    std::function<void(TableSource&)> edit;
    uint32_t bits;
  } cases[] = {
      {"complete", [](TableSource&) {}, 0},
      {"no section", [](TableSource& s) { s.exists = false; }, kSettingsKeyMissing},
      {"no root", [](TableSource& s) { s.texts.erase("RootPath"); }, kRootPathMissing},
      {"no count", [](TableSource& s) { s.numbers.erase("NumberDNSNames"); }, kDnsCountMissing},
      {"two servers, one name", [](TableSource& s) { s.numbers["NumberDNSNames"] = 2; }, kDnsNameMissing},
      {"nothing", [](TableSource& s) { s.texts.clear(), s.numbers.clear(); },
       kRootPathMissing | kDnsCountMissing},
      {"zero servers", [](TableSource& s) { s.numbers["NumberDNSNames"] = 0; }, 0},
  };
  for (auto& c : cases) {
    TableSource s = Complete();
    c.edit(s);
    RelaySettings out;
    EXPECT_EQ(ReadRelaySettings(s, "/opt/kv/bin", &out), c.bits) << c.what;
  }
}

TEST(RelaySettings, DefaultsAndAdjustments) {
  TableSource s = Complete();
  RelaySettings r;
  ASSERT_EQ(ReadRelaySettings(s, "/opt/kv/bin", &r), 0u);
  EXPECT_EQ(r.maxIn, 255u);
  EXPECT_EQ(r.maxOut, 255u);
  EXPECT_EQ(r.maxRetries, 255u);
  EXPECT_EQ(r.retryInterval, 60u);
  EXPECT_EQ(r.logSizeInMB, 0u);
  EXPECT_EQ(r.rootPath, "/srv/relay/");
  EXPECT_EQ(r.QueueDir(), "/srv/relay/Que/");
  EXPECT_EQ(r.RelayLogPath(), "/srv/relay/RelaySrv.log");
  EXPECT_EQ(r.FailureDir(), "/srv/relay/LOGS/");
  EXPECT_EQ(r.dnsServers, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(r.listenAddress, "127.0.0.1");
  EXPECT_EQ(r.listenPort, 25);
  EXPECT_EQ(r.deliveryPort, 25);
  EXPECT_EQ(r.dnsPort, 53);
  EXPECT_FALSE(r.allowRemoteClients);
  EXPECT_EQ(r.resultsFolder, "/opt/kv/bin/logs");

  s.texts["RootPath"] = "";
  s.numbers.insert({{"LogSizeInMB", 250}, {"ListenPort", 2525}, {"DnsPort", 70000}, {"MaxIn", 0}});
  ASSERT_EQ(ReadRelaySettings(s, "/opt/kv/bin", &r), 0u);
  EXPECT_EQ(r.rootPath, "/opt/kv/bin/");
  EXPECT_EQ(r.logSizeInMB, 100u);
  EXPECT_EQ(r.listenPort, 2525);
  EXPECT_EQ(r.dnsPort, 53);  // out of range: default kept
  EXPECT_EQ(r.ListenerMaxConnections(), 20u);
  r.maxIn = 32000;
  EXPECT_EQ(r.ListenerMaxConnections(), 32000u);
  r.maxIn = 32001;
  EXPECT_EQ(r.ListenerMaxConnections(), 20u);
}

// --------------------------------------------------------------- relay log ---

TEST(RelayLog, OffWritesNothing) {
  std::string dir = MakeTempDir("log");
  RelayLog log(dir + "/RelaySrv.log", 0);
  log.Write("hello");
  int busyCalls = 0;
  log.Trim([] { return size_t(0); }, [&](bool) { ++busyCalls; });
  EXPECT_FALSE(Exists(dir + "/RelaySrv.log"));
  EXPECT_EQ(busyCalls, 2);
}

TEST(RelayLog, LineFormat) {
  std::string dir = MakeTempDir("log");
  RelayLog log(dir + "/RelaySrv.log", 1);
  log.Write("Command: HELO x");
  std::string s = ReadFile(dir + "/RelaySrv.log");
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s.front(), '[');
  EXPECT_NE(s.find("] Command: HELO x\r\n"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
}

// A log of `bytes` made of numbered lines.
std::string NumberedLines(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += "line " + std::to_string(i) + " " + std::string(60, 'x') + "\r\n";
  return s;
}

TEST(RelayLog, TrimKeepsWholeLinesOfTheLastHalfLimit) {
  constexpr size_t MB = 1048576;
  struct Case {
    uint32_t limit;
    size_t size;
    bool trimmed;
    size_t keptAbout;  // bytes kept (0: log removed)
  } cases[] = {
      {4, 4 * MB + MB / 5, true, 2 * MB},
      {4, 4 * MB - 1000, false, 0},
      {1, MB + 100, true, 0},
      {3, 3 * MB, true, 1 * MB},
  };
  for (const auto& c : cases) {
    std::string dir = MakeTempDir("trim");
    std::string path = dir + "/RelaySrv.log";
    std::string original = NumberedLines(c.size);
    WriteFile(path, original);
    RelayLog log(path, c.limit);
    std::vector<bool> busy;
    log.Trim([] { return size_t(0); }, [&](bool b) { busy.push_back(b); });
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    if (!c.trimmed) {
      EXPECT_TRUE(ReadFile(path) == original);
      continue;
    }
    if (c.keptAbout == 0) {
      EXPECT_FALSE(Exists(path)) << c.limit;
      continue;
    }
    std::string kept = ReadFile(path);
    EXPECT_LE(kept.size(), c.keptAbout);
    EXPECT_GT(kept.size(), c.keptAbout - 200);
    EXPECT_EQ(kept.rfind("line ", 0), 0u) << "starts with a whole line";
    EXPECT_TRUE(original.compare(original.size() - kept.size(), kept.size(), kept) == 0);
    EXPECT_FALSE(Exists(dir + "/$RelaySrvNew$.log"));
  }
}

TEST(RelayLog, LimitAbove100CountsAs100) { EXPECT_EQ(RelayLog("/nonexistent/x.log", 250).limitMB(), 100u); }

TEST(RelayLog, NoTrimWhileAClientIsConnected) {
  std::string dir = MakeTempDir("trim");
  std::string path = dir + "/RelaySrv.log";
  WriteFile(path, NumberedLines(1048576 + 10));
  RelayLog log(path, 1);
  int busyCalls = 0;
  log.Trim([] { return size_t(1); }, [&](bool) { ++busyCalls; });
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(busyCalls, 0);
}

// ------------------------------------------------------ outcome files ---

TEST(OutcomeFiles, FailureLines) {
  std::string dir = MakeTempDir("fail") + "/LOGS/";
  ASSERT_TRUE(AppendFailureLine(dir, "PID.csv", "a@x.test", 2));
  ASSERT_TRUE(AppendFailureLine(dir, "PID.csv", "b@x.test", 9));
  std::string s = ReadFile(dir + "PID.csv");
  EXPECT_NE(s.find(",a@x.test,User not found\r\n"), std::string::npos);
  EXPECT_NE(s.find(",b@x.test,\r\n"), std::string::npos);
  EXPECT_FALSE(AppendFailureLine(dir, "../evil.csv", "a", 1));
  EXPECT_FALSE(AppendFailureLine(dir, "..", "a", 1));
  const char* reasons[] = {"", "Domain not found", "User not found", "Connection failed", "Remote server error", ""};
  for (uint32_t t = 0; t < 6; ++t) EXPECT_STREQ(FailureReason(t), reasons[t]);
}

TEST(OutcomeFiles, ResultsPathMustStayInTheAllowedFolder) {
  std::string base = MakeTempDir("results");
  std::string allowed = base + "/logs";
  std::filesystem::create_directories(allowed + "/sub");
  std::filesystem::create_directories(base + "/other");
  std::filesystem::create_directory_symlink(base + "/other", allowed + "/escape");
  std::filesystem::create_symlink(base + "/other/x.csv", allowed + "/link.csv");
  std::filesystem::create_directory(allowed + "/dir.csv");
  struct {
    std::string path;
    bool ok;
  } cases[] = {
      {allowed + "/News_results.csv", true},
      {allowed + "/sub/News_results.csv", true},
      {allowed + "/../other/x.csv", false},
      {allowed + "/./x.csv", false},
      {allowed + "//x.csv", false},
      {allowed + "/escape/x.csv", false},
      {allowed + "/link.csv", false},
      {allowed + "/dir.csv", false},
      {allowed + "/missing/x.csv", false},
      {allowed + "/x\r\n.csv", false},
      {base + "/other/x.csv", false},
      {allowed + "x/y.csv", false},
      {"logs/x.csv", false},
      {"", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResultsPathAllowed(c.path, allowed), c.ok) << c.path;
    EXPECT_EQ(AppendResultLine(c.path, allowed, "a@x.test", 0), c.ok) << c.path;
  }
  EXPECT_FALSE(Exists(base + "/other/x.csv"));
  EXPECT_EQ(ReadFile(allowed + "/News_results.csv"), "a@x.test,0\r\n");
}

TEST(OutcomeFiles, ResultLinesStayWholeUnderConcurrentAppends) {
  std::string allowed = MakeTempDir("results");
  std::string path = allowed + "/r.csv";
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(AppendResultLine(path, allowed, "user" + std::to_string(t) + "_" + std::to_string(i) + "@x.test", 7));
    });
  for (auto& t : ts) t.join();
  std::string s = ReadFile(path);
  size_t lines = 0, pos = 0;
  while ((pos = s.find("\r\n", pos)) != std::string::npos) ++lines, pos += 2;
  EXPECT_EQ(lines, 1600u);
  EXPECT_EQ(s.find("@x.testuser"), std::string::npos);
}

TEST(OutcomeFiles, LineIsDroppedWhileTheEngineHoldsTheResultsFile) {
  std::string allowed = MakeTempDir("results");
  std::string path = allowed + "/r.csv";
  WriteFile(path, "engine,0\n");
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(AppendResultLine(path, allowed, "late@x.test", 0, std::chrono::milliseconds(100)));
  ::flock(fd, LOCK_UN);
  EXPECT_TRUE(AppendResultLine(path, allowed, "after@x.test", 0, std::chrono::milliseconds(100)));
  ::close(fd);
  EXPECT_EQ(ReadFile(path), "engine,0\nafter@x.test,0\r\n");
}

}  // namespace
}  // namespace kv::relay
