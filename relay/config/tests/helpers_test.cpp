// The helpers beside the relay: queue counts, the system's name servers, and
// the check's settings from the profile.
#include <gtest/gtest.h>

#include <filesystem>

#include "relay/config/core/dns_check.h"
#include "relay/config/core/queue_count.h"
#include "relay/config/core/resolv_conf.h"
#include "relay/dns/dns_resolver.h"
#include "relay/server/tests/test_util.h"

namespace kv::relaycfg {
namespace {

using kv::relay::test::WriteFile;

// Gives a test its own temporary directory and removes it with its contents afterwards. The path
// is joined with a leading slash below, so it is used as one without a trailing slash.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override { dir = kv::relay::test::MakeTempDir("cfg"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(Folder, QueueCountsCompleteEntriesPerProject) {
  // No queue folder yet: nothing queued.
  auto counts = CountQueue(dir);
  // A missing Que folder has to give a count of zero rather than an empty result, which is why the
  // value is checked before it is read.
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->items, 0u);

  std::filesystem::create_directories(dir + "/Que/tmp");
  for (const char* name : {"A.1", "A.2", "B.3"}) WriteFile(dir + "/Que/" + name, "x");
  // The root now carries a trailing slash, and the count must come out the same. The part before
  // the dot is the project, so A.1, A.2 and B.3 make two projects and three items.
  counts = CountQueue(dir + "/");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->projects, 2u);
  EXPECT_EQ(counts->items, 3u);

  // Entries still being received, a folder, a symbolic link and a queue
  // folder of another spelling are not counted.
  WriteFile(dir + "/Que/tmp/7", "partial");
  WriteFile(dir + "/Que/tmp/spool-abc", "partial");
  std::filesystem::create_directories(dir + "/Que/C.4");
  // The link points to an entry that does count, so following it would raise the result to three
  // projects and four items.
  std::filesystem::create_symlink(dir + "/Que/A.1", dir + "/Que/D.5");
  // This needs a file system that tells case apart; otherwise QUE would be the same folder as Que
  // and E.6 would be counted.
  std::filesystem::create_directories(dir + "/QUE");
  WriteFile(dir + "/QUE/E.6", "x");
  counts = CountQueue(dir);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->projects, 2u);
  EXPECT_EQ(counts->items, 3u);

  // Names compare exactly; an entry of the empty project identifier counts
  // as a project of its own.
  for (const char* name : {"a.7", "8d3e-11.8", ".9", "noext"}) WriteFile(dir + "/Que/" + name, "x");
  counts = CountQueue(dir);
  ASSERT_TRUE(counts);
  // The projects are A, B, a, 8d3e-11, the empty one and noext. A name without a dot is thus a
  // project by itself and does not join the empty one.
  EXPECT_EQ(counts->projects, 6u);
  EXPECT_EQ(counts->items, 7u);
}

TEST(ResolvConf, NameServerLines) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // The rows cover commented lines, a tab with trailing blanks and a CR, IPv6 addresses (left
  // out), a last line without a newline, a repeated address (kept once) and text after the
  // address. The last two rows give nothing: a longer keyword, an indented line, a missing
  // address, an octet of 300, a leading zero and a host name.
  const Case cases[] = {
      {"", {}},
      {"nameserver 192.0.2.1\nnameserver 192.0.2.2\n", {"192.0.2.1", "192.0.2.2"}},
      {"# nameserver 10.0.0.1\n; nameserver 10.0.0.2\nsearch example.test\n", {}},
      {"nameserver\t127.0.0.53   \r\noptions edns0 trust-ad\n", {"127.0.0.53"}},
      {"nameserver ::1\nnameserver fe80::1%eth0\nnameserver 10.1.1.1", {"10.1.1.1"}},
      {"nameserver 10.0.0.1\nnameserver 10.0.0.1\n", {"10.0.0.1"}},
      {"nameserver 10.0.0.1 # office\nnameserver 10.0.0.2;x\n", {"10.0.0.1", "10.0.0.2"}},
      {"nameservers 10.0.0.1\n nameserver 10.0.0.2\nnameserver\nnameserver 10.0.0.300\n", {}},
      {"nameserver 010.0.0.1\nnameserver host.example.test\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResolvConf(c.text), c.want) << c.text;
}

TEST_F(Folder, ResolvConfFileIsReadBounded) {
  // The old entry shows that a failed read still empties the list, so a caller cannot go on with
  // servers from an earlier read.
  std::vector<std::string> servers{"stale"};
  EXPECT_FALSE(ReadSystemNameServers(&servers, dir + "/missing"));
  EXPECT_TRUE(servers.empty());

  WriteFile(dir + "/resolv.conf", "domain example.test\nnameserver 192.0.2.7\n");
  ASSERT_TRUE(ReadSystemNameServers(&servers, dir + "/resolv.conf"));
  EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.7"}));

  // Tests name another file through the environment.
  ::setenv("KORVO_RESOLV_CONF", (dir + "/resolv.conf").c_str(), 1);
  EXPECT_EQ(SystemResolvConfPath(), dir + "/resolv.conf");
  // Without a path argument the reader goes to the file the environment variable names.
  ASSERT_TRUE(ReadSystemNameServers(&servers));
  EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.7"}));
  ::unsetenv("KORVO_RESOLV_CONF");
  EXPECT_EQ(SystemResolvConfPath(), kResolvConfPath);

  // A huge file is read up to the limit; a line cut there is not taken.
  std::string big = "nameserver 192.0.2.1\n" + std::string(kMaxResolvConfBytes - 30, '#') + "\nnameserver 192.0.2.200\n";
  // The first line has 21 bytes, the filler is the limit less 30, and its newline adds one, so the
  // second server's line starts 8 bytes before the limit and only "nameserv" of it is read.
  WriteFile(dir + "/big.conf", big);
  ASSERT_TRUE(ReadSystemNameServers(&servers, dir + "/big.conf"));
  EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.1"}));
}

TEST(CheckSettings, ProfileValuesWithTheirReplacements) {
  {
    MemoryConfigStore store;
    const auto s = LoadCheckSettings(store);
    EXPECT_EQ(s.hosts, (std::vector<std::string>{"a.root-servers.net", "b.root-servers.net", "c.root-servers.net"}));
    EXPECT_EQ(s.timeoutMs, 500);
    EXPECT_EQ(s.port, 53);
    // Count and names are written back; the time-out is not.
    EXPECT_EQ(store.ProfileNumber("PredefinedHostCount"), 3u);
    // Profile names are numbered from 1, so PredefinedHostName3 is hosts[2].
    EXPECT_EQ(store.ProfileText("PredefinedHostName3"), "c.root-servers.net");
    EXPECT_FALSE(store.ProfileNumber("LookupTimeout"));
  }
  {
    MemoryConfigStore store;
    // A count of 11 is not cut down to 10 but replaced by the default of 3. The stored first name
    // stays, and the missing second and third are filled in by position.
    store.WriteProfileNumber("PredefinedHostCount", 11);
    store.WriteProfileText("PredefinedHostName1", "mx1.example.test");
    store.WriteProfileNumber("LookupTimeout", 1200);
    store.relayKey = true;
    // The port is taken from the relay's own values, whereas the names and the time-out come from
    // the profile.
    store.Put(kv::settings::DwordValue("DnsPort", 5353));
    const auto s = LoadCheckSettings(store);
    EXPECT_EQ(s.hosts, (std::vector<std::string>{"mx1.example.test", "b.root-servers.net", "c.root-servers.net"}));
    EXPECT_EQ(s.timeoutMs, 1200);
    EXPECT_EQ(s.port, 5353);
    EXPECT_EQ(store.ProfileNumber("PredefinedHostCount"), 3u);
  }
  {
    MemoryConfigStore store;
    store.WriteProfileNumber("PredefinedHostCount", 10);
    EXPECT_EQ(LoadCheckSettings(store).hosts.size(), 10u);
    // Ten is still accepted, and the default names run on by letter to j. This second load finds
    // the names that the first one wrote back.
    EXPECT_EQ(LoadCheckSettings(store).hosts[9], "j.root-servers.net");
  }
}

TEST(CheckSettings, StatusTexts) {
  using kv::dns::DnsError;
  using kv::dns::DnsResolver;
  EXPECT_EQ(CheckStatusText(DnsResolver::kOk, DnsError::None), "Success");
  // A server that answers with a failure has still answered, so the check counts it as working. A
  // truncated answer has the same result code but another text, so both arguments matter.
  EXPECT_EQ(CheckStatusText(DnsResolver::kBadResponse, DnsError::ServerFailure), "Success");
  EXPECT_EQ(CheckStatusText(DnsResolver::kNoConnection, DnsError::None), "Invalid DNS server address");
  EXPECT_EQ(CheckStatusText(DnsResolver::kNoResponse, DnsError::None), "Connection failed (timed-out or terminated)");
  EXPECT_EQ(CheckStatusText(DnsResolver::kBadResponse, DnsError::Truncated), "Unknown error");
  EXPECT_EQ(CheckStatusText(DnsResolver::kBadName, DnsError::None), "Unknown error");
}

}  // namespace
}  // namespace kv::relaycfg
