// The pages' logic over a store in memory (and once over the settings store
// itself): conversions, what is written, what is refused.
#include <gtest/gtest.h>

#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"
#include "relay/config/core/pages.h"
#include "relay/server/relay_settings.h"
#include "relay/server/tests/test_util.h"

namespace kv::relaycfg {
namespace {

using kv::settings::DwordValue;
using kv::settings::StringValue;
using kv::settings::Value;

TEST(RetryInterval, SecondsToFieldsAndBack) {
  struct Case {
    uint32_t seconds;
    IntervalFields fields;
    uint32_t back;  // what saving the fields writes
  };
  // The fields hold days, hours and whole minutes, so a round trip drops the seconds. 86399 is 23
  // h 59 min 59 s and comes back as 82800 + 3540 = 86340. The largest DWORD is 49710 days, 6
  // hours, 28 minutes and 15 seconds, and loses the 15.
  const Case cases[] = {
      {0, {"0", "0", "0"}, 0},
      {60, {"0", "0", "1"}, 60},
      {90061, {"1", "1", "1"}, 90060},  // 1 d 1 h 1 min 1 s: the second is lost
      {86399, {"0", "23", "59"}, 86340},
      {4294967295u, {"49710", "6", "28"}, 4294967280u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(SplitInterval(c.seconds), c.fields);
    EXPECT_EQ(JoinInterval(c.fields), c.back);
  }
}

TEST(RetryInterval, EmptyFieldsWriteNothingAndPartlyEmptyCountZero) {
  // No value at all is different from zero: the page then leaves the stored interval alone, while
  // three fields of "0" give an interval of 0.
  EXPECT_EQ(JoinInterval({"", "", ""}), std::nullopt);
  EXPECT_EQ(JoinInterval({"", "2", ""}), 7200u);
  EXPECT_EQ(JoinInterval({"1", "", ""}), 86400u);
  // More than a DWORD holds stops at the largest one instead of wrapping.
  EXPECT_EQ(JoinInterval({"99999999999", "0", "0"}), 4294967295u);
}

// The stored value 268435455 stands for unlimited and is shown as "0"; a stored 0 is shown the
// same way.
TEST(Attempts, ZeroMeansUnlimited) {
  EXPECT_EQ(AttemptsText(268435455), "0");
  EXPECT_EQ(AttemptsText(5), "5");
  EXPECT_EQ(AttemptsText(0), "0");
  // An empty text counts as "0". Numbers above 268435455 stop there and so also mean unlimited,
  // even the last one, which does not fit into 64 bits.
  const std::pair<std::string, uint32_t> cases[] = {
      {"0", 268435455}, {"", 268435455}, {"7", 7}, {"268435455", 268435455}, {"268435456", 268435455},
      {"99999999999999999999", 268435455}};
  for (const auto& [text, value] : cases) EXPECT_EQ(AttemptsValue(text), value) << text;
}

TEST(FailedMessagesPage, ShowsAndWritesTheStoredValues) {
  MemoryConfigStore store;
  store.relayKey = true;
  store.Put(DwordValue("MaxRetries", 268435455));
  store.Put(DwordValue("RetryInterval", 90061));
  FailedMessagesPage page(store);
  page.Load();
  EXPECT_EQ(page.attempts, "0");
  EXPECT_EQ(page.interval, (IntervalFields{"1", "1", "1"}));
  page.attempts = "12";
  std::string message;
  ASSERT_TRUE(page.Save(&message));
  EXPECT_EQ(store.Get("MaxRetries")->dword, 12u);
  // The interval was not edited, yet saving rewrites it from the fields, so the odd second of
  // 90061 is gone.
  EXPECT_EQ(store.Get("RetryInterval")->dword, 90060u);
}

TEST(FailedMessagesPage, NothingStoredWritesUnlimitedAttemptsButNoZeroInterval) {
  MemoryConfigStore store;
  store.relayKey = true;
  FailedMessagesPage page(store);
  page.Load();
  EXPECT_EQ(page.attempts, "");
  EXPECT_EQ(page.interval, IntervalFields{});
  // A caller that does not want the error text may pass null.
  ASSERT_TRUE(page.Save(nullptr));
  // The two empty inputs are treated differently: empty attempts are written as unlimited, an
  // empty interval is not written.
  EXPECT_EQ(store.Get("MaxRetries")->dword, 268435455u);
  EXPECT_FALSE(store.Get("RetryInterval").has_value());
}

TEST(FailedMessagesPage, WithoutTheSectionNothingIsWrittenAndARefusalIsReported) {
  MemoryConfigStore store;
  FailedMessagesPage page(store);
  page.Load();
  page.attempts = "3";
  // A missing section counts as success here, and the page does not create it. The general and log
  // pages do save into a store that has none yet.
  EXPECT_TRUE(page.Save(nullptr));
  EXPECT_EQ(store.relayWrites, 0);
  EXPECT_FALSE(store.relayKey);

  store.relayKey = true;
  store.refuse = true;
  std::string message;
  EXPECT_FALSE(page.Save(&message));
  // Finding the text from position 0 backwards is a test for the beginning, so details may follow
  // it.
  EXPECT_EQ(message.rfind(kCannotSetValueText, 0), 0u) << message;
}

TEST(GeneralPage, ReadsTheListInIndexOrderSkippingMissingAndCountedOutNames) {
  MemoryConfigStore store;
  store.relayKey = true;
  store.Put(StringValue("RootPath", "/opt/relay"));
  // A count of 4 covers the indexes 0 to 3.
  store.Put(DwordValue("NumberDNSNames", 4));
  store.Put(StringValue("DNSName3", "10.0.0.3"));
  store.Put(StringValue("dnsname0", "10.0.0.0"));  // names ignore case
  store.Put(StringValue("DNSName2", "dns.example.test"));
  store.Put(StringValue("DNSName4", "10.0.0.4"));     // beyond the count
  store.Put(StringValue("DNSName01", "10.0.0.99"));   // not a name %d writes
  store.Put(DwordValue("DNSName1", 5));               // not a text
  GeneralPage page(store);
  page.Load();
  EXPECT_EQ(page.rootPath(), "/opt/relay");
  // A plain install writes no RootPath: the relay's folder in the user's
  // data folder, where the relay makes its home.
  store.Put(StringValue("RootPath", ""));
  page.Load();
  // The page has to name the folder the relay itself would use, so it is compared with the relay's
  // own function as well as with the spelled-out path.
  EXPECT_EQ(page.rootPath(), kv::relay::RelayRoot(""));
  EXPECT_EQ(page.rootPath(), kv::sys::UserDataDir() + "/relay/");
  // The order follows the index and not the order of storing: 0, 2, 3. Index 1 holds a number and
  // is passed over without ending the list.
  EXPECT_EQ(page.servers(), (std::vector<std::string>{"10.0.0.0", "dns.example.test", "10.0.0.3"}));
  EXPECT_FALSE(page.modified());

  // A huge count costs nothing.
  store.Put(DwordValue("NumberDNSNames", 0xffffffff));
  page.Load();
  // DNSName4 now lies within the count and joins the three others, while DNSName01 stays out. The
  // load has to go by the names that exist; trying some four billion indexes would not end in
  // useful time.
  EXPECT_EQ(page.servers().size(), 4u);
}

TEST(GeneralPage, AddTakesOnlyNewIpv4Addresses) {
  MemoryConfigStore store;
  GeneralPage page(store);
  using R = GeneralPage::AddResult;
  const std::pair<std::string, R> cases[] = {
      {"", R::Ignored},           {"0.0.0.0", R::Ignored},       {"192.0.2.1", R::Added},
      {"192.0.2.1", R::Duplicate}, {"192.0.2.300", R::Invalid},  {"dns.example.test", R::Invalid},
      {"::1", R::Invalid},        {"1.2.3", R::Invalid},         {"192.0.2.1 ", R::Invalid},
      {"10.0.0.1", R::Added},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(page.Add(text), want) << text;
  EXPECT_EQ(page.servers(), (std::vector<std::string>{"192.0.2.1", "10.0.0.1"}));
  EXPECT_TRUE(page.modified());
  EXPECT_TRUE(page.Remove(0));
  // An index past the end is refused and leaves the list alone.
  EXPECT_FALSE(page.Remove(5));
  EXPECT_EQ(page.servers(), (std::vector<std::string>{"10.0.0.1"}));
}

TEST(GeneralPage, CheckWindowAddAndReplace) {
  MemoryConfigStore store;
  GeneralPage page(store);
  page.Add("10.0.0.1");
  // The address already listed keeps its place, and the new ones are appended in the order given.
  page.AddMissing({"10.0.0.2", "10.0.0.1", "10.0.0.3"});
  EXPECT_EQ(page.servers(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  // An empty replacement is ignored, so the list cannot be wiped this way.
  page.Replace({});
  EXPECT_EQ(page.servers().size(), 3u);
  page.Replace({"10.0.0.9"});
  EXPECT_EQ(page.servers(), (std::vector<std::string>{"10.0.0.9"}));
}

TEST(GeneralPage, SaveWritesTheListOnlyWhenChangedAndReportsRefusals) {
  MemoryConfigStore store;
  GeneralPage page(store);
  page.Load();
  ASSERT_TRUE(page.Save(nullptr));
  EXPECT_EQ(store.relayWrites, 0);  // unchanged: nothing written

  page.Add("10.0.0.1");
  page.Add("10.0.0.2");
  // The section does not exist yet, so saving has to create it first, and that step is the one
  // refused here.
  store.refuseCreate = true;
  std::string message;
  EXPECT_FALSE(page.Save(&message));
  EXPECT_EQ(message.rfind(kKeyNotAccessibleText, 0), 0u) << message;
  // A failed save keeps the change marked, otherwise the next save would skip the list as
  // unchanged.
  EXPECT_TRUE(page.modified());

  store.refuseCreate = false;
  store.relayKey = true;
  store.refuse = true;
  EXPECT_FALSE(page.Save(&message));
  EXPECT_EQ(message.rfind(kCannotSetValueText, 0), 0u) << message;
  EXPECT_TRUE(page.modified());
  // The store counts writes that went through, so the refused ones leave this at zero.
  EXPECT_EQ(store.relayWrites, 0);

  store.refuse = false;
  // The same page, without another edit, now writes the count and both names.
  ASSERT_TRUE(page.Save(&message));
  EXPECT_FALSE(page.modified());
  EXPECT_EQ(store.Get("NumberDNSNames")->dword, 2u);
  EXPECT_EQ(store.Get("DNSName0")->text, "10.0.0.1");
  EXPECT_EQ(store.Get("DNSName1")->text, "10.0.0.2");
}

TEST(ServerLogPage, SizeAndSwitch) {
  struct Case {
    std::optional<uint32_t> stored;
    bool enabled;
    uint32_t size;
  };
  // With nothing stored the log is on at 10. A stored 0 means off, and the size falls back to 10
  // so that the field has a usable value when the log is switched on again. 250 is brought down to
  // 100.
  const Case cases[] = {{std::nullopt, true, 10}, {0, false, 10}, {5, true, 5}, {250, true, 100}};
  for (const auto& c : cases) {
    MemoryConfigStore store;
    store.relayKey = true;
    if (c.stored) store.Put(DwordValue("LogSizeInMB", *c.stored));
    ServerLogPage page(store);
    page.Load();
    EXPECT_EQ(page.enabled, c.enabled);
    EXPECT_EQ(page.size, c.size);
  }
  MemoryConfigStore store;
  ServerLogPage page(store);
  page.Load();
  page.enabled = false;  // "Enable log" unticked
  ASSERT_TRUE(page.Save(nullptr));
  // Switching off is stored as size 0; there is no separate value for the switch.
  EXPECT_EQ(store.Get("LogSizeInMB")->dword, 0u);
  page.enabled = true;
  page.size = 7;
  // Without the section the failure is reported as the key not being accessible; once the section
  // exists, the same refusal becomes one about setting the value.
  store.relayKey = false;
  store.refuse = true;
  std::string message;
  EXPECT_FALSE(page.Save(&message));
  EXPECT_NE(message.find(kKeyNotAccessibleText), std::string::npos);
  store.relayKey = true;
  EXPECT_FALSE(page.Save(&message));
  EXPECT_EQ(message.rfind(kCannotSetValueText, 0), 0u) << message;
  // Neither refused save has put the 7 in place of the stored 0.
  EXPECT_EQ(store.Get("LogSizeInMB")->dword, 0u);
}

// Gives the log tests and the settings store test a temporary folder that is removed afterwards.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { dir = kv::relay::test::MakeTempDir("cfglog"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(LogFile, TailShowsWholeLinesFromTheEnd) {
  const std::string path = RelayLogPath(dir);
  EXPECT_EQ(path, dir + "/RelaySrv.log");
  // A missing file gives no value, whereas an empty one gives an empty text, as the check after
  // ClearLog shows.
  EXPECT_EQ(ReadLogTail(path), std::nullopt);

  // A short log is shown whole, first line included.
  kv::relay::test::WriteFile(path, "first\r\nsecond\r\n");
  EXPECT_EQ(ReadLogTail(path), "first\nsecond\n");

  // A long one from the first whole line of its last bytes.
  std::string log;
  for (int i = 0; i < 1000; ++i) log += "[line " + std::to_string(i) + "] some text\r\n";
  kv::relay::test::WriteFile(path, log);
  const auto tail = ReadLogTail(path);
  ASSERT_TRUE(tail);
  // The tail may be shorter than the limit, because the broken line at the cut is dropped and the
  // carriage returns are taken out.
  EXPECT_LE(tail->size(), kLogTailBytes);
  EXPECT_EQ(tail->rfind("[line ", 0), 0u) << tail->substr(0, 40);
  EXPECT_TRUE(tail->ends_with("[line 999] some text\n"));
  EXPECT_EQ(tail->find('\r'), std::string::npos);

  // One long line without a break is shown as it is.
  kv::relay::test::WriteFile(path, std::string(5000, 'x'));
  // There is no line start to move forward to, and dropping the broken line would leave nothing,
  // so the last bytes are returned as they are.
  EXPECT_EQ(ReadLogTail(path), std::string(kLogTailBytes, 'x'));

  std::string error;
  ASSERT_TRUE(ClearLog(path, &error)) << error;
  EXPECT_EQ(ReadLogTail(path), "");
  // Clearing a log that does not exist creates an empty one. It does not create a missing folder,
  // so the next call fails and has to fill in the error.
  ASSERT_TRUE(ClearLog(dir + "/new.log", &error));
  EXPECT_TRUE(kv::relay::test::Exists(dir + "/new.log"));
  EXPECT_FALSE(ClearLog(dir + "/missing/x.log", &error));
  EXPECT_FALSE(error.empty());
}

// The settings store itself: the list lands in machine.reg where the relay
// reads it.
TEST_F(LogFile, SettingsStoreWritesMachineWideValues) {
  ::setenv("KORVO_SETTINGS_DIR", (dir + "/settings").c_str(), 1);
  // The settings folder is set in the environment beforehand, so the store works in the test's
  // directory and not on the user's settings.
  auto store = SettingsConfigStore();
  EXPECT_FALSE(store->RelayKeyExists());
  GeneralPage page(*store);
  page.Load();
  page.Add("127.0.0.1");
  page.Add("192.0.2.53");
  std::string message;
  // The section was absent a moment ago, so this save also creates it.
  ASSERT_TRUE(page.Save(&message)) << message;
  const std::string reg = kv::relay::test::ReadFile(dir + "/settings/machine.reg");
  EXPECT_NE(reg.find("\"NumberDNSNames\"=dword:00000002"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"DNSName1\"=\"192.0.2.53\""), std::string::npos) << reg;
  // A second page over the same store shows that the list can be read back in the same order.
  GeneralPage again(*store);
  again.Load();
  EXPECT_EQ(again.servers(), page.servers());

  // Profile values belong to the user and land in user.reg, apart from the relay's values in
  // machine.reg. Their names ignore case too, as the next line reads this one in lower case.
  ASSERT_EQ(store->WriteProfileNumber("LookupTimeout", 700), ERROR_SUCCESS);
  EXPECT_EQ(store->ProfileNumber("lookuptimeout"), 700u);
  EXPECT_NE(kv::relay::test::ReadFile(dir + "/settings/user.reg").find("RelayCfg\\General"), std::string::npos);
  ::unsetenv("KORVO_SETTINGS_DIR");
}

}  // namespace
}  // namespace kv::relaycfg
