/*
 * Checks how the relay turns stored settings into working values, which client addresses it
 * admits, and what it writes to its log and outcome files. Settings reach ReadRelaySettings
 * through an in-memory table that the cases edit before the read, and one case goes on to match
 * addresses against the network list that comes out. The log and outcome tests work on real files
 * in temporary folders and compare the bytes left on disk. A results path has to pass a folder
 * check before a line is appended, so the path cases run both the check and the append.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "platform/settings/settings.h"
#include "relay/server/client_networks.h"
#include "relay/server/relay_log.h"
#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"
#include "relay/server/relay_settings.h"
#include "relay/server/tests/test_util.h"
#include "shared/sending_settings.h"

namespace kv::relay {
namespace {

using test::Exists;
using test::MakeTempDir;
using test::ReadFile;
using test::WriteFile;

// ---------------------------------------------------------------- settings ---

class TableSource : public SettingsSource {
 public:
  // What Open answers; false plays a settings section that is not there, which the reader reports
  // as kSettingsKeyMissing.
  bool exists = true;
  std::map<std::string, uint32_t> numbers;
  std::map<std::string, std::string> texts;
  bool Open() override { return exists; }
  // A name that is not in the table gives nullopt rather than 0, so the reader can tell "not
  // stored" from a stored zero. The tests depend on that difference: no NumberDNSNames is an
  // error, while a stored 0 is accepted.
  std::optional<uint32_t> Number(const std::string& n) const override {
    auto it = numbers.find(n);
    return it == numbers.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  std::optional<std::string> Text(const std::string& n) const override {
    auto it = texts.find(n);
    return it == texts.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// The smallest table the tests read without an error bit that still names a server: a count of 1
// and the one name it calls for, DNSName0. Callers get their own copy, so an edit in one case
// cannot reach the next.
TableSource Complete() {
  TableSource s;
  s.texts = {{"RootPath", "/srv/relay"}, {"DNSName0", "127.0.0.1"}};
  s.numbers = {{"NumberDNSNames", 1}};
  return s;
}

// Each case makes one change to a complete table, so the bits that come back can be put down to
// that change. With the table emptied only the count is reported: without a count there is no
// telling how many names to look for, and a missing root is no error.
TEST(RelaySettings, ErrorBits) {
  struct Case {
    const char* what;
    std::function<void(TableSource&)> edit;
    uint32_t bits;
  } cases[] = {
      {"complete", [](TableSource&) {}, 0},
      {"no section", [](TableSource& s) { s.exists = false; }, kSettingsKeyMissing},
      {"no root: the user's relay folder", [](TableSource& s) { s.texts.erase("RootPath"); }, 0},
      {"no count", [](TableSource& s) { s.numbers.erase("NumberDNSNames"); }, kDnsCountMissing},
      {"two servers, one name", [](TableSource& s) { s.numbers["NumberDNSNames"] = 2; }, kDnsNameMissing},
      {"nothing", [](TableSource& s) { s.texts.clear(), s.numbers.clear(); },
       kDnsCountMissing},
      {"zero servers", [](TableSource& s) { s.numbers["NumberDNSNames"] = 0; }, 0},
  };
  for (auto& c : cases) {
    TableSource s = Complete();
    // The edit has to come before the read, since ReadRelaySettings takes its values from the
    // table as it stands at the call.
    c.edit(s);
    RelaySettings out;
    EXPECT_EQ(ReadRelaySettings(s, "/opt/kv/bin", &out), c.bits) << c.what;
  }
}

// The mailer hands mail over on the port the relay listens on by default.
static_assert(kDefaultListenPort == kv::shared::setting::kDefaultRelayListenPort);
// Unix systems by default keep ports below 1024 for privileged processes, hence the bound.
static_assert(kDefaultListenPort >= 1024, "an ordinary user may bind it");

// The first read shows the defaults, since the table holds only a root and one server. The second
// read goes into the same r with values that are adjusted, honoured or turned down.
TEST(RelaySettings, DefaultsAndAdjustments) {
  TableSource s = Complete();
  RelaySettings r;
  ASSERT_EQ(ReadRelaySettings(s, "/opt/kv/bin", &r), 0u);
  EXPECT_EQ(r.maxIn, 255u);
  EXPECT_EQ(r.maxOut, 255u);
  EXPECT_EQ(r.maxRetries, 255u);
  EXPECT_EQ(r.retryInterval, 60u);
  EXPECT_EQ(r.logSizeInMB, 0u);
  // The root was stored without a final slash and comes back with one; the queue, log and failure
  // paths below are built on that form.
  EXPECT_EQ(r.rootPath, "/srv/relay/");
  EXPECT_EQ(r.QueueDir(), "/srv/relay/Que/");
  EXPECT_EQ(r.RelayLogPath(), "/srv/relay/RelaySrv.log");
  EXPECT_EQ(r.FailureDir(), "/srv/relay/LOGS/");
  EXPECT_EQ(r.dnsServers, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(r.listenAddress, "127.0.0.1");
  EXPECT_EQ(r.listenPort, 2525) << "a port an ordinary user may bind";
  EXPECT_EQ(r.deliveryPort, 25);
  EXPECT_EQ(r.dnsPort, 53);
  EXPECT_EQ(r.resultsFolder, kv::sys::UserDataDir() + "/logs") << "never the program's folder";
  EXPECT_EQ(r.permittedNetworks, "127.0.0.0/8, ::1/128");
  EXPECT_EQ(r.maxMessageSize, 50u * 1024 * 1024);
  EXPECT_EQ(r.maxRecipients, 1000u);
  EXPECT_EQ(r.maxTransactionSize, 100u * 1024 * 1024);
  EXPECT_EQ(r.minFreeSpaceInMB, 100u);
  EXPECT_EQ(r.dataTimeout, 300u);
  EXPECT_EQ(r.sessionTimeout, 600u);

  s.texts["RootPath"] = "";
  // insert adds these beside the count that is already in the table. 250 MB is cut to the cap of
  // 100, 25 is taken as it is, and 70000 lies above 65535, the highest port number, so the port
  // stays 53.
  s.numbers.insert({{"LogSizeInMB", 250}, {"ListenPort", 25}, {"DnsPort", 70000}, {"MaxIn", 0}});
  ASSERT_EQ(ReadRelaySettings(s, "/opt/kv/bin", &r), 0u);
  EXPECT_EQ(r.rootPath, kv::sys::UserDataDir() + "/relay/") << "never the program's folder";
  EXPECT_EQ(r.logSizeInMB, 100u);
  EXPECT_EQ(r.listenPort, 25) << "a stored 25 is honoured";
  EXPECT_EQ(r.dnsPort, 53);  // out of range: default kept
  // A stored MaxIn of 0 does not shut the listener: it then allows 20 connections.
  EXPECT_EQ(r.ListenerMaxConnections(), 20u);
  // 32000 is the last value used as given. One more is not cut down to 32000 but falls back to 20,
  // the same answer as for 0.
  r.maxIn = 32000;
  EXPECT_EQ(r.ListenerMaxConnections(), 32000u);
  r.maxIn = 32001;
  EXPECT_EQ(r.ListenerMaxConnections(), 20u);
}

// Each case pairs an edit of the table with a check of the values read. The read must return 0 in
// every case, so none of these values counts as a settings error, not even the zeros or the list
// without entries.
TEST(RelaySettings, LimitsDeadlinesAndPermittedNetworks) {
  struct Case {
    const char* what;
    std::function<void(TableSource&)> edit;
    std::function<void(const RelaySettings&)> check;
  } cases[] = {
      {"values read",
       [](TableSource& s) {
         s.numbers.insert({{"MaxTransactionSize", 5000}, {"MinFreeSpaceInMB", 7}, {"DataTimeout", 40},
                           {"SessionTimeout", 90}});
         s.texts["PermittedNetworks"] = "10.0.0.0/8";
       },
       [](const RelaySettings& r) {
         EXPECT_EQ(r.maxTransactionSize, 5000u);
         EXPECT_EQ(r.minFreeSpaceInMB, 7u);
         EXPECT_EQ(r.dataTimeout, 40u);
         EXPECT_EQ(r.sessionTimeout, 90u);
         EXPECT_EQ(r.permittedNetworks, "10.0.0.0/8");
       }},
      {"zero keeps the default where zero would refuse everything",
       [](TableSource& s) {
         // Three of the zeros give way to the defaults, because a limit or deadline of zero would
         // leave no room for a message or a session. The free space floor keeps its zero, which
         // switches the floor off.
         s.numbers.insert({{"MaxTransactionSize", 0}, {"MinFreeSpaceInMB", 0}, {"DataTimeout", 0},
                           {"SessionTimeout", 0}});
       },
       [](const RelaySettings& r) {
         EXPECT_EQ(r.maxTransactionSize, 100u * 1024 * 1024);
         EXPECT_EQ(r.minFreeSpaceInMB, 0u);  // 0: no floor
         EXPECT_EQ(r.dataTimeout, 300u);
         EXPECT_EQ(r.sessionTimeout, 600u);
       }},
      {"an empty list means loopback only", [](TableSource& s) { s.texts["PermittedNetworks"] = " , "; },
       [](const RelaySettings& r) { EXPECT_EQ(r.permittedNetworks, kDefaultPermittedNetworks); }},
      {"the old open-relay switch admits nobody more",
       [](TableSource& s) { s.numbers["AllowRemoteClients"] = 1; },
       [](const RelaySettings& r) {
         // The list is parsed as read, so this shows the effect on clients and not just the text:
         // loopback is admitted and an outside address is not, although AllowRemoteClients is 1.
         auto nets = ClientNetworks::Parse(r.permittedNetworks, nullptr);
         EXPECT_TRUE(nets.Contains("127.0.0.1"));
         EXPECT_FALSE(nets.Contains("192.0.2.1"));
       }},
  };
  for (auto& c : cases) {
    TableSource s = Complete();
    c.edit(s);
    RelaySettings r;
    ASSERT_EQ(ReadRelaySettings(s, "/opt/kv/bin", &r), 0u) << c.what;
    // The check lambdas do not name their case; the trace adds the name to whatever fails inside
    // them.
    SCOPED_TRACE(c.what);
    c.check(r);
  }
}

// ---------------------------------------------------------- client networks ---

TEST(ClientNetworks, EntriesAndTheirPrefixes) {
  // An address without a slash stands for that one host, so its prefix is the full 32 or 128 bits.
  // Prefixes run from 0 to 32 for IPv4 and to 128 for IPv6, and after the slash there must be a
  // plain number with nothing behind it. For texts that are refused, v6 and prefix are only
  // fillers.
  struct Case {
    const char* text;
    bool ok;
    bool v6;
    int prefix;
  } cases[] = {
      {"127.0.0.0/8", true, false, 8},   {"192.168.1.7", true, false, 32}, {"10.1.2.3/0", true, false, 0},
      {"::1/128", true, true, 128},      {"fe80::/10", true, true, 10},    {"::1", true, true, 128},
      {"10.0.0.0/33", false, false, 0},  {"::/129", false, true, 0},       {"10.0.0.0/", false, false, 0},
      {"10.0.0.0/8x", false, false, 0},  {"10.0.0.0/-1", false, false, 0}, {"10.0.0", false, false, 0},
      {"host.example", false, false, 0}, {"", false, false, 0},            {"1.2.3.4/8/8", false, false, 0},
  };
  for (const auto& c : cases) {
    IpNetwork n;
    ASSERT_EQ(ParseIpNetwork(c.text, &n), c.ok) << c.text;
    // After a refusal nothing is read from n, so the test promises nothing about what a failed
    // parse leaves there.
    if (!c.ok) continue;
    EXPECT_EQ(n.v6, c.v6) << c.text;
    EXPECT_EQ(n.prefix, c.prefix) << c.text;
  }
  IpNetwork n;
  ASSERT_TRUE(ParseIpNetwork("10.1.2.3/8", &n));
  EXPECT_EQ(n.address[0], 10);
  EXPECT_EQ(n.address[1] | n.address[2] | n.address[3], 0);  // host bits cleared
}

TEST(ClientNetworks, Membership) {
  std::vector<std::string> rejected;
  // Commas, semicolons, spaces and tabs all separate entries here. An entry that does not parse is
  // handed back in rejected, in the order of the text, and does not spoil the ones around it: six
  // entries give two rejects and four networks.
  auto nets = ClientNetworks::Parse("127.0.0.0/8, 192.168.10.0/23;bogus ::1\t2001:db8::/32 300.1.1.1", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"bogus", "300.1.1.1"}));
  EXPECT_EQ(nets.networks().size(), 4u);
  struct {
    const char* address;
    bool in;
  } cases[] = {
      {"127.0.0.1", true},         {"127.255.255.254", true}, {"128.0.0.1", false},
      {"192.168.10.5", true},      {"192.168.11.255", true},  {"192.168.12.0", false},
      {"192.168.9.255", false},    {"::1", true},             {"::2", false},
      {"2001:db8:ffff::1", true},  {"2001:db9::1", false},    {"::ffff:192.168.10.1", true},
      {"::ffff:8.8.8.8", false},   {"", false},               {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nets.Contains(c.address), c.in) << c.address;
  // An IPv4 network never admits an IPv6 client, nor the other way round.
  auto all4 = ClientNetworks::Parse("0.0.0.0/0", nullptr);
  EXPECT_TRUE(all4.Contains("203.0.113.9"));
  EXPECT_FALSE(all4.Contains("2001:db8::1"));
  // Parse itself admits nobody for an empty list, not even loopback. The fallback to loopback is
  // made earlier, when the settings are read.
  EXPECT_FALSE(ClientNetworks::Parse("", nullptr).Contains("127.0.0.1"));
}

// --------------------------------------------------------------- relay log ---

TEST(RelayLog, OffWritesNothing) {
  std::string dir = MakeTempDir("log");
  // A limit of 0 MB turns the log off: Write then does not even create the file.
  RelayLog log(dir + "/RelaySrv.log", 0);
  log.Write("hello");
  int busyCalls = 0;
  // Trim first asks how many clients are connected, and reports through the second callback when
  // it starts and when it is done. Both reports come even with the log off.
  log.Trim([] { return size_t(0); }, [&](bool) { ++busyCalls; });
  EXPECT_FALSE(Exists(dir + "/RelaySrv.log"));
  EXPECT_EQ(busyCalls, 2);
}

TEST(RelayLog, LineFormat) {
  std::string dir = MakeTempDir("log");
  RelayLog log(dir + "/RelaySrv.log", 1);
  log.Write("Command: HELO x");
  std::string s = ReadFile(dir + "/RelaySrv.log");
  // The checks below take the first character and the last two, so a shorter text has to stop the
  // test here.
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s.front(), '[');
  EXPECT_NE(s.find("] Command: HELO x\r\n"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
}

// A log of `bytes` made of numbered lines.
std::string NumberedLines(size_t bytes) {
  std::string s;
  // Lines are added until the size is reached, so the text ends on a whole line and runs over by
  // less than one line, at most 72 bytes with numbers of up to five digits. The case of 4 MB less
  // 1000 bytes therefore stays under its limit.
  for (int i = 0; s.size() < bytes; ++i) s += "line " + std::to_string(i) + " " + std::string(60, 'x') + "\r\n";
  return s;
}

TEST(RelayLog, TrimKeepsWholeLinesOfTheLastHalfLimit) {
  constexpr size_t MB = 1048576;
  // What remains is half the limit in whole megabytes, rounded down: 4 gives 2, 3 gives 1, and 1
  // gives 0, which removes the log altogether. A log that has just reached its limit, as in the
  // case of 3, is trimmed already.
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
    // The two reports come as a pair also when the log is below its limit and nothing is cut.
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    if (!c.trimmed) {
      // Compared inside EXPECT_TRUE so that a failure does not print megabytes of log.
      EXPECT_TRUE(ReadFile(path) == original);
      continue;
    }
    if (c.keptAbout == 0) {
      EXPECT_FALSE(Exists(path)) << c.limit;
      continue;
    }
    std::string kept = ReadFile(path);
    EXPECT_LE(kept.size(), c.keptAbout);
    // The cut moves forward to the next line start, which costs less than one line of some 70
    // bytes; 200 leaves room for that and no more than a few lines.
    EXPECT_GT(kept.size(), c.keptAbout - 200);
    EXPECT_EQ(kept.rfind("line ", 0), 0u) << "starts with a whole line";
    // The kept text must be the very tail of the old log, byte for byte, so no line is changed or
    // lost after the cut.
    EXPECT_TRUE(original.compare(original.size() - kept.size(), kept.size(), kept) == 0);
    EXPECT_FALSE(Exists(dir + "/$RelaySrvNew$.log"));
  }
}

TEST(RelayLog, LimitAbove100CountsAs100) { EXPECT_EQ(RelayLog("/nonexistent/x.log", 250).limitMB(), 100u); }

TEST(RelayLog, NoTrimWhileAClientIsConnected) {
  std::string dir = MakeTempDir("trim");
  std::string path = dir + "/RelaySrv.log";
  // The log is over its limit of 1 MB, so the connected client is the only thing that holds the
  // trim back. It is put off before the busy report, which is why the count stays 0.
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
  // The LOGS folder does not exist yet; the first append makes it.
  ASSERT_TRUE(AppendFailureLine(dir, "PID.csv", "a@x.test", 2));
  ASSERT_TRUE(AppendFailureLine(dir, "PID.csv", "b@x.test", 9));
  std::string s = ReadFile(dir + "PID.csv");
  EXPECT_NE(s.find(",a@x.test,User not found\r\n"), std::string::npos);
  // A type without a text, such as 9, still gets its line, with the last field empty.
  EXPECT_NE(s.find(",b@x.test,\r\n"), std::string::npos);
  // The file name must not lead out of the folder: a name with a path in it and ".." itself are
  // refused.
  EXPECT_FALSE(AppendFailureLine(dir, "../evil.csv", "a", 1));
  EXPECT_FALSE(AppendFailureLine(dir, "..", "a", 1));
  // Indexed by failure type. Only 1 to 4 have a text; 0 and 5 stand for the values on either side.
  const char* reasons[] = {"", "Domain not found", "User not found", "Connection failed", "Remote server error", ""};
  for (uint32_t t = 0; t < 6; ++t) EXPECT_STREQ(FailureReason(t), reasons[t]);
}

TEST(OutcomeFiles, ResultsPathMustStayInTheAllowedFolder) {
  std::string base = MakeTempDir("results");
  std::string allowed = base + "/logs";
  std::filesystem::create_directories(allowed + "/sub");
  std::filesystem::create_directories(base + "/other");
  std::filesystem::create_directory_symlink(base + "/other", allowed + "/escape");
  // The link's target does not exist, so a write that followed the link would create it. The check
  // for other/x.csv after the loop would then find it.
  std::filesystem::create_symlink(base + "/other/x.csv", allowed + "/link.csv");
  std::filesystem::create_directory(allowed + "/dir.csv");
  // A path must be spelled plainly: "..", "." and a doubled slash are refused even where they
  // would lead back inside. The folder it names must exist and be reached without a link that
  // leads out. The case that adds "x/y.csv" directly to the folder's name gives a sibling called
  // logsx, which a bare comparison of prefixes would let through.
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
    // The append applies the same rule itself, so a caller that skips the check still cannot write
    // elsewhere.
    EXPECT_EQ(AppendResultLine(c.path, allowed, "a@x.test", 0), c.ok) << c.path;
  }
  EXPECT_FALSE(Exists(base + "/other/x.csv"));
  EXPECT_EQ(ReadFile(allowed + "/News_results.csv"), "a@x.test,0\r\n");
}

// The relay's own folder takes any results file; the mailer's log folder, as
// it stands at each check, takes only the names of results files.
TEST(ResultsFolders, TakeTheMailersLogFolderAsItStandsForResultsFilesOnly) {
  // Resolves links in the temporary path, so the folders expected below are in their final form.
  const std::string base = std::filesystem::canonical(MakeTempDir("folders")).string();
  const std::string own = base + "/own", logs = base + "/logs", later = base + "/later";
  for (const std::string& d : {own, logs, later}) std::filesystem::create_directories(d);
  std::string current = logs + "/";
  // The lambda refers to current and does not copy it, so a later assignment is seen by the next
  // check. current has to live as long as folders.
  const ResultsFolders folders(own, [&current] { return current; });
  // FolderFor returns the folder that admits the path, or an empty string for none. The mailer's
  // folder comes back without the final slash it was given with. In it a name must end in
  // _results.csv with something before that, so _results.csv alone is refused, while x.csv passes
  // in the relay's own folder.
  struct {
    std::string path;
    std::string folder;
  } cases[] = {
      {own + "/x.csv", own},
      {own + "/News_results.csv", own},
      {logs + "/News_results.csv", logs},
      {logs + "/sub/News_results.csv", ""},  // no such folder
      {logs + "/notes.txt", ""},
      {logs + "/.bashrc", ""},
      {logs + "/_results.csv", ""},
      {logs + "/../own/x_results.csv", ""},
      {later + "/News_results.csv", ""},
      {base + "/News_results.csv", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(folders.FolderFor(c.path), c.folder) << c.path;

  // The user picks another folder: the next check follows it.
  current = later;
  EXPECT_EQ(folders.FolderFor(later + "/News_results.csv"), later);
  EXPECT_EQ(folders.FolderFor(logs + "/News_results.csv"), "");
  EXPECT_EQ(ResultsFolders(own).FolderFor(later + "/News_results.csv"), "") << "no mailer folder";
  std::filesystem::remove_all(base);
}

TEST(ResultsFolders, MailerLogDirIsReadFromTheUsersSettingsEachTime) {
  const std::string dir = MakeTempDir("mailerlog");
  const char* old = ::getenv("KORVO_SETTINGS_DIR");
  // The value is copied before setenv, which may make the pointer from getenv invalid. Afterwards
  // old serves only to tell whether the variable was set at all.
  const std::string saved = old ? old : "";
  ::setenv("KORVO_SETTINGS_DIR", dir.c_str(), 1);

  TableSource src;
  src.texts = {{"RootPath", ""}};
  // A count of 0 needs no server names, so this short table reads without an error.
  src.numbers = {{"NumberDNSNames", 0}};
  RelaySettings r;
  ASSERT_EQ(ReadRelaySettings(src, "/opt/kv/bin", &r), 0u);
  // Calling an empty std::function throws, so the test stops here if the reader did not fill it
  // in.
  ASSERT_TRUE(r.mailerLogDir);
  EXPECT_EQ(r.mailerLogDir(), kv::sys::UserDataDir() + "/logs") << "the mailer's default";
  EXPECT_EQ(r.mailerLogDir(), kv::shared::DefaultLogDir());
  kv::settings::Key key;
  ASSERT_EQ(kv::settings::Key::Create(kv::settings::Hive::CurrentUser,
                                      "Software\\Korvo Software\\Korvo Mailer\\General", &key),
            ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("LogDir", "/home/ann/mail logs"), ERROR_SUCCESS);
  // r was not read again: the function it holds looks the folder up at each call, so a change by
  // the user takes effect in a running relay.
  EXPECT_EQ(r.mailerLogDir(), "/home/ann/mail logs");
  EXPECT_EQ(MailerLogDir("/opt/kv/bin"), "/home/ann/mail logs");

  // A variable that was not set is removed again and not left empty, since the tests after this
  // one share the environment.
  if (old)
    ::setenv("KORVO_SETTINGS_DIR", saved.c_str(), 1);
  else
    ::unsetenv("KORVO_SETTINGS_DIR");
  std::filesystem::remove_all(dir);
}

TEST(OutcomeFiles, ResultLinesStayWholeUnderConcurrentAppends) {
  std::string allowed = MakeTempDir("results");
  std::string path = allowed + "/r.csv";
  // Eight threads write 200 lines each into one file, which makes 1600 line ends if none is lost.
  // Two recipients run together would show as "@x.testuser".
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
  // A flock belongs to the open file and not to the process, so a lock taken through this
  // descriptor also shuts out an append that opens the file for itself.
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The append waits at most the 100 ms given, then gives up and returns false. Its line is not
  // kept for later: the file at the end holds only the line sent after the unlock.
  EXPECT_FALSE(AppendResultLine(path, allowed, "late@x.test", 0, std::chrono::milliseconds(100)));
  ::flock(fd, LOCK_UN);
  EXPECT_TRUE(AppendResultLine(path, allowed, "after@x.test", 0, std::chrono::milliseconds(100)));
  ::close(fd);
  EXPECT_EQ(ReadFile(path), "engine,0\nafter@x.test,0\r\n");
}

TEST(OutcomeFiles, ResultLinesTakeTheEnginesForm) {
  std::string allowed = MakeTempDir("results");
  std::string path = allowed + "/r.csv";
  // A comma in the recipient would split the field, so such a recipient is put in quotes; a plain
  // address is written bare.
  struct Case {
    std::string recipient;
    int code;
    std::string want;
  } cases[] = {
      {"a@x.test", 0, "a@x.test,0\r\n"},
      {"Smith, J <j@x.test>", 7, "\"Smith, J <j@x.test>\",7\r\n"},
      {"a\"b,c@x.test", 6, "\"a\\\"b,c@x.test\",6\r\n"},  // inner quotes are escaped, not doubled
  };
  // The cases share one file, so the expected text grows with each of them and also shows that an
  // append keeps the earlier lines.
  std::string want;
  for (const auto& c : cases) {
    EXPECT_TRUE(AppendResultLine(path, allowed, c.recipient, c.code)) << c.recipient;
    want += c.want;
  }
  EXPECT_EQ(ReadFile(path), want);
}

}  // namespace
}  // namespace kv::relay
