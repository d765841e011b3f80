// Process list, relay starter details and help page addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"
#include "shared/help_launcher.h"
#include "shared/relay_starter.h"
#include "shared/sending_settings.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::shared {
namespace {

TEST(ListProcesses, HoldsThisProcessWithItsPath) {
  // The lists start with stale entries of unequal length. If ListProcesses appended instead of
  // replacing, the sizes would still differ by one and the check below would fail.
  std::vector<std::string> names{"stale"};
  std::vector<uint32_t> ids{1, 2};
  ASSERT_TRUE(ListProcesses(&names, &ids));
  ASSERT_EQ(names.size(), ids.size());
  // The two lists run in parallel: the position of this process's id is also the position of its
  // path.
  const auto it = std::find(ids.begin(), ids.end(), static_cast<uint32_t>(getpid()));
  ASSERT_NE(it, ids.end());
  const std::string& mine = names[it - ids.begin()];
  EXPECT_EQ(mine.front(), '/');
  // Ties the test to the name of its own executable; building it under a name without this text
  // breaks the check.
  EXPECT_NE(mine.find("shared_relay_help_test"), std::string::npos) << mine;
}

TEST(RelayStarter, OptionsOfTheCopies) {
  test::SettingsSandbox sandbox;
  CMachineSettings m;
  ASSERT_TRUE(m.WriteString("SMTPServer", "RootPath", "/srv/relay"));
  const auto mailer = RelayStarter::MailerOptions();
  // The relay program lies beside the programs whatever its home folder.
  EXPECT_EQ(mailer.relayProgram, kv::sys::ExecutableDir() + "/RelaySrv");
  EXPECT_EQ(mailer.configProgram, kv::sys::ExecutableDir() + "/RelayCfg");
  EXPECT_EQ(mailer.configFailureText, "Unable to run SMTP server configuration utility.");
  EXPECT_EQ(RelayStarter::SchedulerOptions().configFailureText,
            "Couldn't launch SMTP server configuration utility.");
  test::FakeStarter starter;
  EXPECT_EQ(RelayStarter(mailer, starter).RelayProgramPath(), kv::sys::ExecutableDir() + "/RelaySrv");
}

// The relay's home: RootPath when set (a slash added), else the user's data
// folder, never the program's folder.
TEST(RelayStarter, RelayHomeFromRootPathOrTheUsersDataFolder) {
  test::SettingsSandbox sandbox;
  CMachineSettings m;
  EXPECT_EQ(RelayHome(m), kv::sys::UserDataDir() + "/relay/") << "nothing written";
  // An empty RootPath counts as unset. Adding the slash to it would give "/", the root of the file
  // system, as the relay's home.
  ASSERT_TRUE(m.WriteString("SMTPServer", "RootPath", ""));
  EXPECT_EQ(RelayHome(m), kv::sys::UserDataDir() + "/relay/") << "empty";
  ASSERT_TRUE(m.WriteString("SMTPServer", "RootPath", "/srv/relay"));
  EXPECT_EQ(RelayHome(m), "/srv/relay/");
}

// A relative program path would make the started program depend on the
// current folder: nothing is started from it.
TEST(RelayStarter, RelativeProgramStartsNothing) {
  test::SettingsSandbox sandbox;
  CMachineSettings m;
  ASSERT_TRUE(m.WriteString("SMTPServer", "DNSName0", "192.0.2.1"));
  test::FakeStarter starter;
  RelayStarter::Options o;
  o.relayProgram = "relative/RelaySrv";
  RelayStarter r(o, starter);
  std::string message;
  EXPECT_EQ(r.EnsureRelayRunning(&message), 1);
  // FakeStarter notes each request before it decides whether to fail, so an empty list proves that
  // no start was even tried.
  EXPECT_TRUE(starter.started.empty());
}

TEST(Help, PageAddresses) {
  struct Case {
    int id;
    HelpOptions options;
    const char* want;
  };
  // The same topic with a fragment comes out differently: the mailer's options end the address at
  // "#general", the scheduler's add ".html" after it. An unknown number such as 99999 falls back
  // to the start page that the options name, index.html or scheduler.html.
  const Case cases[] = {
      {help::kIndex, MailerHelpOptions(), "B/index.html"},
      {help::kCsvDb, MailerHelpOptions(), "B/csv_db.html"},
      {help::kMergeInfoGeneral, MailerHelpOptions(), "B/merge_info.html#general"},
      {help::kMergeInfoGeneral, SchedulerHelpOptions(), "B/merge_info.html#general.html"},
      {99999, MailerHelpOptions(), "B/index.html"},
      {99999, SchedulerHelpOptions(), "B/scheduler.html"},
      {help::kRelayCfg, RelayConfigHelpOptions(), "B/relaycfg.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(HelpPageUrl("B/", c.id, c.options), c.want) << c.id;
  // HelpTopic gives the bare topic, with neither base nor extension. For a number without a topic
  // it gives no value and leaves the fallback page to HelpPageUrl.
  EXPECT_EQ(HelpTopic(help::kPop3ServerLogon), "pop3_server_logon");
  EXPECT_FALSE(HelpTopic(help::kIndex - 1));
}

TEST(Help, BaseFromSettingsOrBuiltIn) {
  test::SettingsSandbox sandbox;
  CMachineSettings m;
  // With no HelpURL written the base is the help folder beside the running program, as a file
  // address.
  EXPECT_EQ(HelpBase(m), BuiltInHelpBase());
  EXPECT_EQ(BuiltInHelpBase(), "file://" + kv::sys::ExecutableDir() + "/help/");
  ASSERT_TRUE(m.WriteString("General", "HelpURL", "https://help.example.test/kv/"));
  EXPECT_EQ(HelpBase(m), "https://help.example.test/kv/");
  // A text of 300 characters is refused as a whole: the built-in base comes back, not a shortened
  // text.
  ASSERT_TRUE(m.WriteString("General", "HelpURL", std::string(300, 'x')));
  EXPECT_EQ(HelpBase(m), BuiltInHelpBase());
}

}  // namespace
}  // namespace kv::shared
