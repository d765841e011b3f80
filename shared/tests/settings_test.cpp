// Machine-wide settings helper, user profile and the shared settings table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/settings/settings.h"
#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"
#include "shared/machine_settings.h"
#include "shared/sending_settings.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::shared {
namespace {

using kv::settings::Hive;
using kv::settings::Key;

// The test framework builds a new fixture object for each test, so every test here starts with
// empty settings and none sees what another wrote.
class SettingsTest : public ::testing::Test {
 protected:
  test::SettingsSandbox sandbox_;
};

TEST_F(SettingsTest, MachineValuesRoundTripAndMissingOnesGiveTheDefault) {
  CMachineSettings m;
  EXPECT_EQ(m.SectionPath("RemoteSMTP"), "Software\\Korvo Software\\Korvo Mailer\\RemoteSMTP");
  EXPECT_EQ(m.GetInt("RemoteSMTP", "SendRetries", 3), 3u);
  EXPECT_EQ(m.GetString("RemoteSMTP", "ProxyHost", "localhost"), "localhost");
  // Starts with one element to show that a failed read empties the output instead of leaving old
  // bytes in it.
  std::vector<uint8_t> bytes{1};
  EXPECT_FALSE(m.GetBinary("RemoteSMTP", "Id", &bytes));
  EXPECT_TRUE(bytes.empty());

  std::string error;
  ASSERT_TRUE(m.WriteInt("RemoteSMTP", "SendRetries", 7, &error)) << error;
  ASSERT_TRUE(m.WriteString("RemoteSMTP", "ProxyHost", "proxy.example.test", &error)) << error;
  ASSERT_TRUE(m.WriteBinary("RemoteSMTP", "Id", {0, 1, 2, 255}, &error)) << error;
  EXPECT_EQ(m.GetInt("RemoteSMTP", "SendRetries", 3), 7u);
  EXPECT_EQ(m.GetString("RemoteSMTP", "ProxyHost", "localhost"), "proxy.example.test");
  ASSERT_TRUE(m.GetBinary("RemoteSMTP", "Id", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 2, 255}));
  // A number is read as the value's first four bytes; a text is no number.
  EXPECT_EQ(m.GetInt("RemoteSMTP", "Id", 9), 0xFF020100u);
  EXPECT_EQ(m.GetInt("RemoteSMTP", "ProxyHost", 9), 9u);
  // Numbers are not turned into text either: a string read of a number gives the caller's default.
  EXPECT_EQ(m.GetString("RemoteSMTP", "SendRetries", "d"), "d");

  ASSERT_TRUE(m.DeleteValue("RemoteSMTP", "ProxyHost", &error)) << error;
  EXPECT_EQ(m.GetString("RemoteSMTP", "ProxyHost", "localhost"), "localhost");
  ASSERT_TRUE(m.DeleteSection("RemoteSMTP", &error)) << error;
  EXPECT_EQ(m.GetInt("RemoteSMTP", "SendRetries", 3), 3u);
  EXPECT_TRUE(m.DeleteSection("RemoteSMTP", &error)) << "deleting what is gone is no failure";
}

TEST_F(SettingsTest, EmptyProductMeansTheApplicationsName) {
  // The second argument is the product and the third the application's name, which steps in only
  // because the product is empty.
  CMachineSettings m("Korvo Software", "", "Korvo Scheduler");
  EXPECT_EQ(m.product(), "Korvo Scheduler");
}

TEST_F(SettingsTest, UserAndMachineRootsAreSeparate) {
  SharedSettings s;
  std::string error;
  ASSERT_TRUE(s.WriteText(setting::HostName, "mail.example.test", &error)) << error;
  ASSERT_TRUE(s.WriteNumber(setting::MaxIn, 12, &error)) << error;
  // Opens the keys directly, not through SharedSettings, so that the test sees which root each
  // setting really went to: HostName to the user's, MaxIn to the machine's.
  Key k;
  ASSERT_EQ(Key::Open(Hive::CurrentUser, "Software\\Korvo Software\\Korvo Mailer\\General", false, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(k.GetString("HostName"), "mail.example.test");
  ASSERT_EQ(Key::Open(Hive::LocalMachine, "Software\\Korvo Software\\Korvo Mailer\\SMTPServer", false, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(k.GetDword("MaxIn"), 12u);
  // Proves that the user's setting was not also written under the machine root.
  EXPECT_FALSE(kv::settings::KeyExists(Hive::LocalMachine, "Software\\Korvo Software\\Korvo Mailer\\General"));
}

TEST_F(SettingsTest, TableDefaults) {
  SharedSettings s;
  struct Case {
    SharedSetting setting;
    DWORD number;
  };
  const Case numbers[] = {
      {setting::WrapTextAt, 70},     {setting::ThreadCount, 10},    {setting::ThreadPriority, 5},
      {setting::MaxIn, 255},         {setting::ListenPort, 2525},     {setting::ConnectionTimeout, 60},
      {setting::AuthType, 0},        {setting::SendRetries, 3},     {setting::ResendInterval, 60},
      {setting::SmtpPort, 0},        {setting::ProxyType, 0},       {setting::ProxyPort, 0},
      {setting::DisableDuplicates, 0}, {setting::ConcatLines, 0},
  };
  // Nothing has been written in this sandbox, so each number comes from the table. Changing a
  // default there means changing it here too.
  for (const auto& c : numbers) EXPECT_EQ(s.Number(c.setting), c.number) << c.setting.name;
  EXPECT_EQ(s.Text(setting::HostName), "localhost");
  EXPECT_EQ(s.Text(setting::ProxyHost), "localhost");
  EXPECT_EQ(s.Text(setting::ProxyUser), "");
  // The second argument is the fallback for a value that nobody has written.
  EXPECT_EQ(s.Text(setting::LogDir, "/opt/kv/logs"), "/opt/kv/logs");
  // Every entry of the table names a section and a value.
  for (const auto& e : SharedSettingsTable()) {
    EXPECT_NE(std::string(e.section), "");
    EXPECT_NE(std::string(e.name), "");
  }
}

TEST_F(SettingsTest, Bounds) {
  struct Case {
    DWORD in, threads, retries, inbound;
  };
  // The cases sit on both sides of each limit. A value out of range goes to a fixed fallback and
  // is not clamped to the nearest limit: 21 threads become 10, not 20; 11 retries become 1, not
  // 10; 32001 inbound connections become 20, not 32000. Zero takes the same fallbacks.
  const Case cases[] = {{0, 10, 1, 20},  {1, 1, 1, 1},       {5, 5, 5, 5},         {10, 10, 10, 10},
                        {11, 11, 1, 11}, {20, 20, 1, 20},    {21, 10, 1, 21},      {32000, 10, 1, 32000},
                        {32001, 10, 1, 20}, {0xFFFFFFFF, 10, 1, 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(BoundedThreadCount(c.in), c.threads) << c.in;
    EXPECT_EQ(BoundedSendRetries(c.in), c.retries) << c.in;
    EXPECT_EQ(RelayInboundLimit(c.in), c.inbound) << c.in;
  }
  EXPECT_EQ(BoundedListenPort(0), 2525);
  EXPECT_EQ(BoundedListenPort(25), 25);
  EXPECT_EQ(BoundedListenPort(2525), 2525);
  // 65536 is one more than a 16-bit port can hold. It gives the default 2525, as 0 does.
  EXPECT_EQ(BoundedListenPort(65536), 2525);
}

// Logs and results default to the user's data folder, never the program's.
TEST(LogFolder, DefaultIsInTheUsersDataFolder) {
  EXPECT_EQ(DefaultLogDir(), kv::sys::UserDataDir() + "/logs");
  // Even when the caller passes a program folder, the answer stays the user's data folder.
  EXPECT_EQ(DefaultLogDir("/usr/lib/korvo-mailer"), kv::sys::UserDataDir() + "/logs");
}

// Whether a results file can be this user's run's: the check is made by a
// child that runs as an ordinary user (as a user of a system-wide install
// does), against a file of its own and one of another user.
TEST(LogFolder, ResultsFileWrittenByUser) {
  // The process id in the name keeps test runs that go on at the same time out of each other's
  // files.
  const std::string dir = std::filesystem::temp_directory_path() / ("kv-results-" + std::to_string(::getpid()));
  // The mode set next, 0755 whatever the umask, lets the child reach the files after it has given
  // up root.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const std::string theirs = dir + "/theirs.csv", mine = dir + "/mine.csv";
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the modes change and the children start. The next line leaves an empty file in the same
  // way.
  std::ofstream(theirs) << "old@example.test,0\r\n";
  std::ofstream(mine) << "";
  ::chmod(theirs.c_str(), 0644);
  ::chmod(mine.c_str(), 0644);
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  // As root the test gives "mine" to the user the child will become, while "theirs" stays root's
  // and is only readable for others. Without root no file can be given away, so "theirs" is made
  // read-only instead and must be refused for that reason.
  if (root) {
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  } else {
    ::chmod(theirs.c_str(), 0444);
  }
  struct Case {
    std::string path;
    bool want;
  } cases[] = {{mine, true}, {theirs, false}, {dir + "/missing.csv", false}, {dir, false}, {"", false}};
  for (const auto& c : cases) {
    // Each case gets its own child, because a process that has given up root cannot take it back.
    // The child hands its answer over as the exit code: 1 for yes, 0 for no.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first: once setuid has dropped root, setgid would be refused. Code 3 is
      // neither answer, so a failed switch fails the comparison below. _exit ends the child
      // without running exit handlers or flushing buffers copied from the parent.
      if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
      ::_exit(ResultsFileWrittenByUser(c.path) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this comes before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.want ? 1 : 0) << c.path;
  }
  std::filesystem::remove_all(dir);
}

// Reading never opens for writing: it creates neither the hive file nor a
// missing section, and a write that cannot land reports why.
TEST_F(SettingsTest, ReadsCreateNothingAndFailedWritesAreReported) {
  CMachineSettings m;
  EXPECT_EQ(m.GetInt("SMTPServer", "MaxIn", 255), 255u);
  EXPECT_EQ(m.GetString("SMTPServer", "RootPath", "r"), "r");
  EXPECT_FALSE(std::filesystem::exists(sandbox_.settingsDir() + "/machine.reg"));
  // Creates the hive file with a different section, so that the next read meets a missing section
  // in an existing hive and not a missing file again.
  ASSERT_TRUE(m.WriteInt("General", "Other", 1));
  EXPECT_EQ(m.GetInt("SMTPServer", "MaxIn", 255), 255u);
  EXPECT_FALSE(kv::settings::KeyExists(Hive::LocalMachine, m.SectionPath("SMTPServer")));

  // A settings folder below a plain file cannot exist, whoever runs the test.
  const std::string blocker = sandbox_.dir() + "/file";
  std::ofstream(blocker) << "x";
  sandbox_.UseSettingsDir(blocker + "/settings");
  // Reading from a folder that cannot exist is no error: the default comes back. Only the write
  // has something to report.
  EXPECT_EQ(m.GetInt("SMTPServer", "MaxIn", 255), 255u);
  std::string error;
  EXPECT_FALSE(m.WriteInt("SMTPServer", "MaxIn", 41, &error));
  EXPECT_NE(error, "");
}

TEST_F(SettingsTest, ProxyPasswordProtectedOrPlain) {
  CMachineSettings m;
  EXPECT_EQ(ReadProxyPassword(m), "");
  std::string error;
  ASSERT_TRUE(StoreProxyPassword(m, "pr0xy pass", &error)) << error;
  // Fetched with its type because the type decides how the value is read back: a text is taken as
  // the password itself, while binary data has to be in protected form.
  auto v = m.GetValue("RemoteSMTP", "ProxyPwd");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, kv::settings::REG_BINARY);
  EXPECT_TRUE(kv::sys::LooksProtected(v->bytes));
  EXPECT_EQ(std::string(v->bytes.begin(), v->bytes.end()).find("pr0xy"), std::string::npos);
  EXPECT_EQ(ReadProxyPassword(m), "pr0xy pass");

  // Written earlier in clear text: taken as it is.
  ASSERT_TRUE(m.WriteString("RemoteSMTP", "ProxyPwd", "plain old"));
  EXPECT_EQ(ReadProxyPassword(m), "plain old");
  // Binary that is no protected data gives no password rather than garbage.
  ASSERT_TRUE(m.WriteBinary("RemoteSMTP", "ProxyPwd", {'a', 'b', 'c'}));
  // An unusable value reads just like a missing one, as an empty text, so a caller cannot tell the
  // two apart.
  EXPECT_EQ(ReadProxyPassword(m), "");
  // An empty password removes the value.
  ASSERT_TRUE(StoreProxyPassword(m, "", &error)) << error;
  EXPECT_FALSE(m.GetValue("RemoteSMTP", "ProxyPwd"));
}

}  // namespace
}  // namespace kv::shared
