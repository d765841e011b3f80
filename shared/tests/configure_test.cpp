// ConfigureSmtpClient against a recording client: the settings it copies,
// the credentials it hands out, the relay start for "localhost".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <variant>

#include "platform/sys/sys.h"
#include "shared/smtp_client_config.h"
#include "shared/smtp_credentials.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::shared {
namespace {

using Props = std::map<std::string, std::string>;

// The alternative held by the variant decides whether Apply writes a number or a text, which is
// why the tables spell out DWORD{...} or std::string(...).
struct SettingValue {
  SharedSetting setting;
  std::variant<DWORD, std::string> value;
};

// The host is the text the pair is stored under, which may differ on purpose from the HostName
// setting of the same case.
struct StoredPair {
  std::string host, user, password;
};

// A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
// failed but runs on with the settings written so far.
void Apply(SharedSettings& s, const std::vector<SettingValue>& values) {
  for (const auto& v : values) {
    std::string error;
    if (std::holds_alternative<DWORD>(v.value))
      ASSERT_TRUE(s.WriteNumber(v.setting, std::get<DWORD>(v.value), &error)) << error;
    else
      ASSERT_TRUE(s.WriteText(v.setting, std::get<std::string>(v.value), &error)) << error;
  }
}

// Run fills env_ with pointers to relay_ and pop3_, so these members must stay in place while a
// configuration uses env_. Tests that loop over a table replace client_ for each case and plant
// the stale credentials again where they need them.
class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Credentials an earlier configuration left in the client.
    client_.values["User"] = "stale user";
    // Both values are written straight into the map and not through a put. A configuration that
    // merely leaves the credentials alone is thereby told apart from one that clears them.
    client_.values["Password"] = "stale password";
  }
  // The relay starter is built anew on each call, because its options differ from case to case,
  // and env_ is pointed at the new one. A test that needs another starter than the fake one has to
  // fill env_ itself.
  ConfigureResult Run(const SendingProject& project, bool single, RelayStarter::Options relayOptions = {}) {
    relay_.emplace(relayOptions, starter_);
    env_.relay = &*relay_;
    env_.pop3 = &pop3_;
    env_.programDir = "/opt/kv";
    return ConfigureSmtpClient(client_, project, single, env_);
  }
  static void ExpectProps(const test::RecordingClient& c, const Props& want, const std::vector<std::string>& absent,
                          const std::string& name) {
    for (const auto& [k, v] : want) EXPECT_EQ(c.Get(k).value_or("<not set>"), v) << name << ": " << k;
    // Dereferencing the missing value in the message is harmless, since the streamed part is
    // evaluated only when the expectation fails, and then there is a value.
    for (const auto& k : absent) EXPECT_FALSE(c.Get(k)) << name << ": " << k << " = " << *c.Get(k);
  }

  test::SettingsSandbox sandbox_;
  test::RecordingClient client_;
  test::FakeStarter starter_;
  test::FakePop3 pop3_;
  std::optional<RelayStarter> relay_;
  ConfigureEnvironment env_;
};

// With 100 records the record count does not limit the threads, so ThreadCount and MaxIn decide
// unless a case brings its own project.
const SendingProject kProject{"iso-8859-2", true, 100, "Mailing 1.kvq"};
// These are put only for a remote host; for "localhost" the client must not receive them at all.
const std::vector<std::string> kRemoteOnly{"ResendDelay", "ProxyType", "ProxyHost", "ProxyPort", "ProxyUser",
                                           "ProxyPwd"};

// The thread count is the smallest of ThreadCount, the record count and MaxIn. A ThreadCount of 0
// or 25 falls back to 10, so 100 records give 10 threads, 3 records give 3, and MaxIn 4 gives 4.
// With an unknown record count (-1) MaxIn alone counts: 255 by default, and 20 when it is stored
// as 0.
TEST_F(ConfigureTest, SettingsReachTheClient) {
  using namespace setting;
  struct Case {
    const char* name;
    std::vector<SettingValue> settings;
    // Only the properties a case is about are listed; others are not compared, so a new property
    // does not break the existing rows.
    Props want;
    std::vector<std::string> absent = {};
    SendingProject project = kProject;
    bool single = false;
  };
  const std::string remote = "mail.example.test";
  // The client takes ports and the time-out as signed 16-bit numbers, and the two are narrowed
  // differently. Port 40000 keeps its bits and arrives as 40000 - 65536 = -25536, while a time-out
  // of 100000 is held at the largest value, 32767. Retries follow another rule: a remote host
  // without the setting gets 3, a stored 0 or 11 gives 1, and the local relay gets 1.
  const Case cases[] = {
      {"defaults: the local relay on the relay's default port, one pass",
       {},
       {{"HostName", "localhost"}, {"User", ""}, {"Password", ""}, {"DisableDuplicates", "false"},
        {"ConcatLines", "false"}, {"WrapText", "70"}, {"Charset", "iso-8859-2"}, {"EncodeHeaders", "true"},
        {"ProcessAllRecords", "true"}, {"ThreadCount", "10"}, {"ThreadPriority", "5"}, {"Timeout", "60"},
        {"RetryCount", "1"}, {"SmtpPort", "2525"}, {"LogFile", DefaultLogDir() + "/Mailing 1_results.csv"}},
       kRemoteOnly},
      {"the relay's ListenPort", {{ListenPort, DWORD{2525}}}, {{"SmtpPort", "2525"}, {"RetryCount", "1"}}},
      {"a stored ListenPort 25 is honoured", {{ListenPort, DWORD{25}}}, {{"SmtpPort", "25"}}},
      {"ListenPort out of range", {{ListenPort, DWORD{70000}}}, {{"SmtpPort", "2525"}}},
      {"ThreadCount 0", {{ThreadCount, DWORD{0}}}, {{"ThreadCount", "10"}}},
      {"ThreadCount 25", {{ThreadCount, DWORD{25}}}, {{"ThreadCount", "10"}}},
      {"ThreadCount 7", {{ThreadCount, DWORD{7}}}, {{"ThreadCount", "7"}}},
      {"fewer records than threads", {}, {{"ThreadCount", "3"}}, {}, {"utf-8", true, 3, "a.kvq"}},
      {"no records", {}, {{"ThreadCount", "0"}}, {}, {"utf-8", true, 0, "a.kvq"}},
      {"record count unknown: MaxIn", {}, {{"ThreadCount", "255"}}, {}, {"utf-8", true, -1, "a.kvq"}},
      {"MaxIn caps", {{MaxIn, DWORD{4}}}, {{"ThreadCount", "4"}}},
      {"MaxIn 0 is the relay's limit of 20, not zero threads", {{MaxIn, DWORD{0}}}, {{"ThreadCount", "10"}}},
      {"MaxIn 0, record count unknown", {{MaxIn, DWORD{0}}}, {{"ThreadCount", "20"}}, {},
       {"utf-8", true, -1, "a.kvq"}},
      {"single message", {{ThreadCount, DWORD{8}}}, {{"ThreadCount", "1"}, {"ProcessAllRecords", "false"}}, {},
       kProject, true},
      {"only 1 enables duplicates and line joining",
       {{DisableDuplicates, DWORD{2}}, {ConcatLines, DWORD{1}}},
       {{"DisableDuplicates", "false"}, {"ConcatLines", "true"}}},
      {"duplicates 1", {{DisableDuplicates, DWORD{1}}}, {{"DisableDuplicates", "true"}}},
      {"wrap width as stored", {{WrapTextAt, DWORD{0}}}, {{"WrapText", "0"}}},
      {"priority and time-out", {{ThreadPriority, DWORD{2}}, {ConnectionTimeout, DWORD{15}}},
       {{"ThreadPriority", "2"}, {"Timeout", "15"}}},
      {"time-out beyond 16 bits is held, not wrapped", {{ConnectionTimeout, DWORD{100000}}},
       {{"Timeout", "32767"}}},
      {"headers not encoded", {}, {{"EncodeHeaders", "false"}, {"Charset", ""}}, {}, {"", false, 5, "x.kvq"}},
      {"remote defaults",
       {{HostName, remote}},
       {{"HostName", remote}, {"User", ""}, {"Password", ""}, {"RetryCount", "3"}, {"ResendDelay", "60"},
        {"SmtpPort", "0"}, {"ProxyType", "0"}, {"ProxyPort", "0"}, {"ProxyHost", "localhost"}, {"ProxyUser", ""},
        {"ProxyPwd", ""}}},
      {"SendRetries 0", {{HostName, remote}, {SendRetries, DWORD{0}}}, {{"RetryCount", "1"}}},
      {"SendRetries 11", {{HostName, remote}, {SendRetries, DWORD{11}}}, {{"RetryCount", "1"}}},
      {"SendRetries 5", {{HostName, remote}, {SendRetries, DWORD{5}}}, {{"RetryCount", "5"}}},
      {"remote port, delay and proxy",
       {{HostName, remote}, {ResendInterval, DWORD{90}}, {SmtpPort, DWORD{587}}, {ProxyType, DWORD{2}},
        {ProxyHost, std::string("proxy.example.test")}, {ProxyPort, DWORD{1080}}, {ProxyUser, std::string("pu")},
        {ProxyPwd, std::string("clear text")}},
       {{"ResendDelay", "90"}, {"SmtpPort", "587"}, {"ProxyType", "2"}, {"ProxyHost", "proxy.example.test"},
        {"ProxyPort", "1080"}, {"ProxyUser", "pu"}, {"ProxyPwd", "clear text"}}},
      {"high port travels as its bit pattern", {{HostName, remote}, {SmtpPort, DWORD{40000}}},
       {{"SmtpPort", "-25536"}}},
      {"host in capitals is no relay here",
       {{HostName, std::string("LOCALHOST")}, {SendRetries, DWORD{4}}},
       {{"HostName", "LOCALHOST"}, {"RetryCount", "4"}, {"SmtpPort", "0"}}},
      {"results folder from LogDir", {{LogDir, std::string("/var/kv/results")}},
       {{"LogFile", "/var/kv/results/Mailing 1_results.csv"}}},
      {"empty LogDir means the default folder", {{LogDir, std::string("")}},
       {{"LogFile", DefaultLogDir() + "/Plain_results.csv"}}, {}, {"utf-8", true, 5, "Plain"}},
      {"LogDir with a trailing slash", {{LogDir, std::string("/var/kv/")}},
       {{"LogFile", "/var/kv/my.list_results.csv"}}, {}, {"utf-8", true, 5, "my.list.kvq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own sandbox, made before SharedSettings is used, so that values from one
    // row do not turn up as stored settings in the next.
    test::SettingsSandbox sandbox;
    client_ = test::RecordingClient();
    pop3_.calls.clear();
    // Called again by hand because the new client has lost the stale credentials; it has to follow
    // the replacement of client_.
    SetUp();
    SharedSettings s;
    Apply(s, c.settings);
    const ConfigureResult r = Run(c.project, c.single);
    EXPECT_EQ(r.status, ConfigureStatus::Ready);
    EXPECT_TRUE(r.warnings.empty());
    ExpectProps(client_, c.want, c.absent, c.name);
    // No row sets AuthType, so none may lead to a login.
    EXPECT_TRUE(pop3_.calls.empty());
  }
}

// Credentials go to the client only for the host text they were stored
// under and only in the mode that uses them; everything else clears what an
// earlier configuration left in the client.
TEST_F(ConfigureTest, Authentication) {
  using namespace setting;
  const std::string host = "mail.example.test";
  struct Case {
    const char* name;
    // This is the host the configuration looks up, while the stored pair names the host it was
    // saved for. The row with "MAIL" in capitals differs only in case and must yield no
    // credentials.
    std::string hostSetting;
    DWORD auth;
    std::optional<StoredPair> stored;
    std::string user, password;  // in the client afterwards
    // Counts the logins expected before sending. Even when the pair is used for one, the client's
    // own user and password end up empty.
    size_t pop3Calls;
  };
  // A pair counts only when both halves are there: "alice" with an empty password is not handed
  // out at all, not even the user name, and an empty user name means no POP3 login. A mode outside
  // the known ones, here 7, behaves like no authentication.
  const Case cases[] = {
      {"SMTP authentication with the stored pair", host, kAuthSmtp, StoredPair{host, "alice", "pw"}, "alice", "pw", 0},
      {"no authentication", host, kAuthNone, StoredPair{host, "alice", "pw"}, "", "", 0},
      {"stored under another host text", host, kAuthSmtp, StoredPair{"MAIL.example.test", "alice", "pw"}, "", "", 0},
      {"nothing stored", host, kAuthSmtp, std::nullopt, "", "", 0},
      {"empty password", host, kAuthSmtp, StoredPair{host, "alice", ""}, "", "", 0},
      {"POP3 before sending", host, kAuthPop3BeforeSmtp, StoredPair{host, "bob", "pop"}, "", "", 1},
      {"POP3 before sending without a pair", host, kAuthPop3BeforeSmtp, StoredPair{host, "", "pop"}, "", "", 0},
      {"unknown mode", host, 7, StoredPair{host, "alice", "pw"}, "", "", 0},
      {"local relay never gets the remote pair", "localhost", kAuthSmtp, StoredPair{"localhost", "alice", "pw"}, "",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SettingsSandbox sandbox;
    client_ = test::RecordingClient();
    pop3_.calls.clear();
    SetUp();
    SharedSettings s;
    Apply(s, {{HostName, c.hostSetting}, {AuthType, c.auth}});
    if (c.stored) {
      std::string error;
      ASSERT_TRUE(StoreSmtpCredentials(c.stored->host, c.stored->user, c.stored->password, &error)) << error;
    }
    const ConfigureResult r = Run(kProject, false);
    EXPECT_EQ(r.status, ConfigureStatus::Ready);
    // Get returns an optional, and one without a value is not equal to "", so the expected empty
    // texts require that the stale values were overwritten and not just dropped.
    EXPECT_EQ(client_.Get("User"), c.user);
    EXPECT_EQ(client_.Get("Password"), c.password);
    // An ASSERT, because the first call is read below and must exist.
    ASSERT_EQ(pop3_.calls.size(), c.pop3Calls);
    if (c.pop3Calls) {
      EXPECT_EQ(pop3_.calls[0].host, host);
      EXPECT_EQ(pop3_.calls[0].user, c.stored->user);
      EXPECT_EQ(pop3_.calls[0].password, c.stored->password);
    }
  }
}

TEST_F(ConfigureTest, UnreadableCredentialsWarnAndClear) {
  SharedSettings s;
  Apply(s, {{setting::HostName, std::string("h.example.test")}, {setting::AuthType, kAuthSmtp}});
  std::string error;
  // The pair has to be stored before the key file goes, so that the value is sealed with a key
  // that is no longer there when the configuration reads it.
  ASSERT_TRUE(StoreSmtpCredentials("h.example.test", "alice", "pw", &error)) << error;
  // Another protection key than the one that sealed the value.
  std::filesystem::remove(sandbox_.settingsDir() + "/user.key");
  const ConfigureResult r = Run(kProject, false);
  // Credentials that cannot be opened do not stop the run; it goes on without them and tells the
  // user through one warning.
  EXPECT_EQ(r.status, ConfigureStatus::Ready);
  ASSERT_EQ(r.warnings.size(), 1u);
  // Only the word is looked for, so the rest of the warning may be reworded freely.
  EXPECT_NE(r.warnings[0].find("credentials"), std::string::npos) << r.warnings[0];
  EXPECT_EQ(client_.Get("User"), "");
  EXPECT_EQ(client_.Get("Password"), "");
}

TEST_F(ConfigureTest, RefusedPutEndsTheConfiguration) {
  // The put chosen here lies in the middle of the sequence, so that there are later properties
  // whose absence can be checked.
  client_.refuse = "ThreadCount";
  const ConfigureResult r = Run(kProject, false);
  EXPECT_EQ(r.status, ConfigureStatus::ClientRefused);
  EXPECT_EQ(r.hr, E_INVALIDARG);
  EXPECT_EQ(r.refusedProperty, "ThreadCount");
  // Time-out and log file come after the thread count. Their absence shows that the first refusal
  // ends the sequence instead of being noted and passed over.
  EXPECT_FALSE(client_.Get("Timeout"));
  EXPECT_FALSE(client_.Get("LogFile"));
}

// "localhost": the relay is found by its lock and started from beside the
// programs, its start followed before the send; or its configuration program
// runs instead and the send is refused.
TEST_F(ConfigureTest, LocalRelay) {
  struct Case {
    const char* name;
    bool installed;     // the starter knows a relay program
    bool programThere;  // and the file is there
    bool holdLock;
    std::string dns;
    // Applies to whichever program the case starts, the relay or its configuration program.
    bool starterFails;
    ConfigureStatus status;
    std::vector<std::string> started;  // "relay" or "config"
    std::string message;
    // The relay started: what it tells, and how its start then ends.
    std::string report = "running";
    // No value means that no relay start is expected in the result, which differs from a start
    // that failed.
    std::optional<RelayStartOutcome> outcome = std::nullopt;
    std::string relayMessage = "";
  };
  const std::string notStarted = std::string(kRelayNotStartedText) + "\n\n";
  // A relay that does not start still leaves the status at Ready; the failure comes out later,
  // when the returned start is polled. Only a relay without a DNS server changes the status, and
  // then the configuration program is started in its place. An installed relay whose file is
  // missing is treated like no relay: nothing is started and the configuration goes through.
  const Case cases[] = {
      {"running", true, true, true, "192.0.2.53", false, ConfigureStatus::Ready, {}, ""},
      {"running, never configured", true, true, true, "", false, ConfigureStatus::Ready, {}, ""},
      {"not running", true, true, false, "192.0.2.53", false, ConfigureStatus::Ready, {"relay"}, "", "running",
       RelayStartOutcome::Running},
      {"not running, its queue served by another relay", true, true, false, "192.0.2.53", false,
       ConfigureStatus::Ready, {"relay"}, "", "served", RelayStartOutcome::Served},
      {"not running, it runs without its port", true, true, false, "192.0.2.53", false, ConfigureStatus::Ready,
       {"relay"}, "", "no-listener", RelayStartOutcome::NoListener, std::string(kRelayNoListenerText)},
      {"not running, it ends without a word", true, true, false, "192.0.2.53", false, ConfigureStatus::Ready,
       {"relay"}, "", "", RelayStartOutcome::Failed, notStarted + kRelayEndedSilentlyText},
      {"not running, the program does not start: no send", true, true, false, "192.0.2.53", true,
       ConfigureStatus::Ready, {"relay"}, "", "", RelayStartOutcome::Failed, notStarted + "cannot start"},
      {"not running, the relay program is missing", true, false, false, "192.0.2.53", false,
       ConfigureStatus::Ready, {}, ""},
      {"not configured", true, true, false, "", false, ConfigureStatus::RelayNotConfigured, {"config"}, ""},
      {"DNS server 0.0.0.0", true, true, false, "0.0.0.0", false, ConfigureStatus::RelayNotConfigured, {"config"},
       ""},
      {"configuration program does not start", true, true, false, "", true, ConfigureStatus::RelayNotConfigured,
       {"config"}, "Unable to run SMTP server configuration utility.\n\ncannot start"},
      {"no relay installed", false, false, false, "", false, ConfigureStatus::Ready, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SettingsSandbox sandbox;
    client_ = test::RecordingClient();
    // A new fake also empties the list of started programs, which is compared as a whole below.
    starter_ = test::FakeStarter();
    starter_.fail = c.starterFails;
    starter_.relayReport = c.report;
    SharedSettings s;
    Apply(s, {{setting::DNSName0, c.dns}});
    const std::string root = sandbox.dir() + "/relayroot";
    std::filesystem::create_directories(root);
    if (c.programThere) {
      // The stream is a temporary that is closed at the end of this statement, so the mode is set
      // on a finished file.
      std::ofstream(root + "/RelaySrv") << "#!/bin/sh\n";
      chmod((root + "/RelaySrv").c_str(), 0755);
    }
    // Declared outside the condition so that the lock lasts through the configuration and ends
    // with the case; taken inside the block it would be gone before Run.
    kv::sys::NamedMutex lock;
    if (c.holdLock) {
      ASSERT_TRUE(lock.TryLock(kRelayMutexName));
    }

    // The mailer's own options are the base and only the two paths are replaced, so its other
    // choices are tested as they are.
    RelayStarter::Options o = RelayStarter::MailerOptions();
    // An empty path stands for a machine without a relay, unlike a path whose file is missing.
    o.relayProgram = c.installed ? root + "/RelaySrv" : "";
    o.configProgram = "/opt/kv/RelayCfg";
    const ConfigureResult r = Run(kProject, false, o);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    // An ASSERT, because the outcome is dereferenced below on the strength of the start being
    // there.
    ASSERT_EQ(r.relayStart != nullptr, c.outcome.has_value());
    if (r.relayStart) {
      // The start is followed to its outcome first; the message compared next belongs to that
      // outcome.
      EXPECT_EQ(r.relayStart->Poll(std::chrono::seconds(10)), *c.outcome);
      EXPECT_EQ(r.relayStart->Message(), c.relayMessage);
    }
    std::vector<std::string> want;
    for (const auto& w : c.started) want.push_back(w == "relay" ? root + "/RelaySrv" : "/opt/kv/RelayCfg");
    // Comparing the whole list also catches a program started twice or one started in addition.
    EXPECT_EQ(starter_.started, want);
    EXPECT_EQ(client_.Get("HostName"), "localhost");
    if (c.status == ConfigureStatus::Ready) {
      EXPECT_EQ(client_.Get("ThreadCount"), "10");
      EXPECT_EQ(client_.Get("SmtpPort"), "2525");
    } else {
      // Nothing beyond the host and the cleared credentials is configured.
      EXPECT_EQ(client_.order, (std::vector<std::string>{"HostName", "User", "Password"}));
    }
  }
}

// The real relay program, started as the mailer starts it before a send to
// "localhost": one that cannot start stops the send with its own reason (its
// settings incomplete; its lock file not to be opened, a folder in its place
// stopping root too); one that finds its queue served by another relay
// (its home's lock held) lets the send go on.
TEST_F(ConfigureTest, TheRealRelayTellsWhyItDidNotStart) {
  // The two locks are separate: none of the cases holds the named one, so the mailer sees no
  // running relay and starts one. The lock file in the relay's root is then met by the started
  // program itself.
  struct Case {
    const char* name;
    bool complete;
    bool lockIsAFolder;
    bool lockHeld;
    RelayStartOutcome outcome;
    std::string reason;
  };
  const Case cases[] = {
      {"settings incomplete", false, false, false, RelayStartOutcome::Failed,
       "SMTP Server Error: SMTP server not configured properly"},
      {"lock file unusable", true, true, false, RelayStartOutcome::Failed, "RelaySrv.lock: Is a directory"},
      {"queue served by another relay", true, false, true, RelayStartOutcome::Served, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SettingsSandbox sandbox;
    client_ = test::RecordingClient();
    // The trailing slash is needed, as the lock file's name is appended directly further down.
    const std::string root = sandbox.dir() + "/relayroot/";
    std::filesystem::create_directories(root);
    CMachineSettings m;
    ASSERT_TRUE(m.WriteString("SMTPServer", "RootPath", root));
    ASSERT_TRUE(m.WriteString("SMTPServer", "DNSName0", "127.0.0.1"));
    // Without this number the mailer's check still passes, but the relay finds its settings
    // incomplete and has to say so itself.
    if (c.complete) {
      ASSERT_TRUE(m.WriteInt("SMTPServer", "NumberDNSNames", 1));
    }
    if (c.lockIsAFolder) std::filesystem::create_directories(root + "RelaySrv.lock");
    // Lives until the end of the case, so the lock is still held while the started relay looks for
    // it.
    kv::sys::NamedMutex other;
    if (c.lockHeld) {
      ASSERT_TRUE(other.TryLockFile(root + "RelaySrv.lock"));
    }

    // Run would use the fake starter, so this test builds its own and fills env_ by hand. The
    // starter is declared before the relay object that is given it and so outlives it.
    DetachedProgramStarter starter;
    RelayStarter::Options o = RelayStarter::MailerOptions();
    o.relayProgram = std::string(KV_BIN_DIR) + "/RelaySrv";
    RelayStarter relay(o, starter);
    env_.relay = &relay;
    env_.pop3 = &pop3_;
    env_.programDir = "/opt/kv";
    const ConfigureResult r = ConfigureSmtpClient(client_, kProject, false, env_);
    // Ready also for the relays that fail, because the configuration returns before the outcome of
    // the start is known.
    ASSERT_EQ(r.status, ConfigureStatus::Ready);
    ASSERT_TRUE(r.relayStart);
    // A real process has to start and report here, hence a longer limit than the ten seconds
    // allowed with the fake starter.
    EXPECT_EQ(r.relayStart->Poll(std::chrono::seconds(60)), c.outcome) << r.relayStart->Reason();
    // None of these may leave a relay running.
    if (r.relayStart->outcome() == RelayStartOutcome::Running ||
        r.relayStart->outcome() == RelayStartOutcome::NoListener)
      ::kill(r.relayStart->pid(), SIGKILL);
    if (c.outcome == RelayStartOutcome::Failed) {
      // Searching backwards from position 0 can match only at the very beginning, so this checks
      // that the message starts with the general text and a blank line.
      EXPECT_EQ(r.relayStart->Message().rfind(std::string(kRelayNotStartedText) + "\n\n", 0), 0u)
          << r.relayStart->Message();
      EXPECT_NE(r.relayStart->Message().find(c.reason), std::string::npos) << r.relayStart->Message();
    } else {
      // A queue served by another relay is no failure, so there is nothing to tell the user.
      EXPECT_EQ(r.relayStart->Message(), "");
    }
  }
}

// The scheduler's run: the same table with its own sequence. A remote host's
// port, the proxy and the time-out stay as the client holds them; the results
// file carries the attempt count.
TEST_F(ConfigureTest, ScheduledRun) {
  using namespace setting;
  struct Case {
    const char* name;
    std::vector<SettingValue> settings;
    // The project's path and the attempt together name the results file. The number is padded to
    // six digits: "/mail/News.kvq" with attempt 3 gives "News_000003_results.csv".
    struct {
      const char* projectFile;
      uint32_t attempt;
    } run;
    Props want;
    // Without a default here, each row has to state which properties must stay untouched, if only
    // by an empty list.
    std::vector<std::string> absent;
    SendingProject project = kProject;
  };
  const std::string remote = "mail.example.test";
  // A scheduled run does not put these for either kind of host, even when a proxy and a time-out
  // are stored, as the remote row shows.
  const std::vector<std::string> untouched{"Timeout", "ProxyType", "ProxyHost", "ProxyPort", "ProxyUser",
                                           "ProxyPwd"};
  // The list is taken by value, so adding to it leaves the shared one as it is. The local relay
  // needs the longer list, because ResendDelay is put for remote hosts only.
  auto plus = [](std::vector<std::string> a, std::initializer_list<std::string> b) {
    a.insert(a.end(), b);
    return a;
  };
  // The base name comes from the run's path and not from the project's own title: the default
  // project is "Mailing 1.kvq", yet its results file begins with "News". Only the last extension
  // goes, so "My Mailing.v2.kvq" keeps its ".v2".
  const Case cases[] = {
      {"defaults: the local relay, one pass, every record",
       {},
       {"/mail/News.kvq", 3},
       {{"HostName", "localhost"}, {"DisableDuplicates", "false"}, {"ConcatLines", "false"}, {"WrapText", "70"},
        {"Charset", "iso-8859-2"}, {"EncodeHeaders", "true"}, {"ProcessAllRecords", "true"}, {"ThreadCount", "10"},
        {"ThreadPriority", "5"}, {"RetryCount", "1"}, {"SmtpPort", "2525"},
        {"LogFile", DefaultLogDir() + "/News_000003_results.csv"}},
       plus(untouched, {"ResendDelay"})},
      {"the relay's ListenPort", {{ListenPort, DWORD{2525}}}, {"/mail/News.kvq", 1}, {{"SmtpPort", "2525"}},
       untouched},
      {"fourth run, LogDir set",
       {{LogDir, std::string("/var/kv/logs")}},
       {"/home/u/My Mailing.v2.kvq", 4},
       {{"LogFile", "/var/kv/logs/My Mailing.v2_000004_results.csv"}},
       {}},
      {"three records: three threads", {{ThreadCount, DWORD{10}}}, {"/p.kvq", 1}, {{"ThreadCount", "3"}}, {},
       {"utf-8", true, 3, "p.kvq"}},
      {"MaxIn caps", {{MaxIn, DWORD{4}}}, {"/p.kvq", 1}, {{"ThreadCount", "4"}}, {}},
      {"remote host: retries, delay and port like the mailer's, no proxy or time-out",
       {{HostName, remote}, {SendRetries, DWORD{5}}, {ResendInterval, DWORD{30}}, {SmtpPort, DWORD{587}},
        {ProxyType, DWORD{2}}, {ConnectionTimeout, DWORD{15}}},
       {"/p.kvq", 2},
       {{"HostName", remote}, {"RetryCount", "5"}, {"ResendDelay", "30"}, {"SmtpPort", "587"}},
       untouched},
      {"remote host without a port: the standard one", {{HostName, remote}}, {"/p.kvq", 2}, {{"SmtpPort", "0"}},
       untouched},
      {"remote SendRetries 11", {{HostName, remote}, {SendRetries, DWORD{11}}}, {"/p.kvq", 2},
       {{"RetryCount", "1"}, {"ResendDelay", "60"}}, {}},
      {"LOCALHOST in capitals is a remote host here", {{HostName, std::string("LOCALHOST")}}, {"/p.kvq", 2},
       {{"HostName", "LOCALHOST"}, {"RetryCount", "3"}, {"ResendDelay", "60"}, {"SmtpPort", "0"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SettingsSandbox sandbox;
    client_ = test::RecordingClient();
    SetUp();
    SharedSettings s;
    Apply(s, c.settings);
    relay_.emplace(RelayStarter::Options{}, starter_);
    env_.relay = &*relay_;
    env_.pop3 = &pop3_;
    env_.programDir = "/opt/kv";
    // The scheduler has its own entry point without a choice of a single message, so Run cannot be
    // used here.
    const ConfigureResult r = ConfigureScheduledRun(client_, c.project, {c.run.projectFile, c.run.attempt}, env_);
    EXPECT_EQ(r.status, ConfigureStatus::Ready);
    // The path returned to the caller must be the one the client was given, or the caller would
    // look for the results in another file.
    EXPECT_EQ(r.logFile, client_.Get("LogFile").value_or(""));
    ExpectProps(client_, c.want, c.absent, c.name);
  }
}

// The outcome of the POP3 login before sending comes back to the caller.
TEST_F(ConfigureTest, Pop3OutcomeIsReported) {
  using namespace setting;
  // The answer is set by the case instead of by a server, so a refused login can be tested without
  // one.
  struct FixedPop3 final : IPop3LoginBeforeSend {
    bool answer = false;
    bool Login(const std::string&, const std::string&, const std::string&) override { return answer; }
  };
  const std::string host = "mail.example.test";
  struct Case {
    const char* name;
    DWORD auth;
    bool stored;
    // In the last two rows the answer is true although no login is expected; a login made by
    // mistake would show as LoggedIn instead of NotTried.
    bool answer;
    Pop3LoginOutcome want;
  };
  const Case cases[] = {
      {"logged in", kAuthPop3BeforeSmtp, true, true, Pop3LoginOutcome::LoggedIn},
      {"refused", kAuthPop3BeforeSmtp, true, false, Pop3LoginOutcome::Failed},
      {"no pair stored", kAuthPop3BeforeSmtp, false, true, Pop3LoginOutcome::NotTried},
      {"SMTP authentication", kAuthSmtp, true, true, Pop3LoginOutcome::NotTried},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SettingsSandbox sandbox;
    SharedSettings s;
    Apply(s, {{HostName, host}, {AuthType, c.auth}});
    std::string error;
    if (c.stored) {
      ASSERT_TRUE(StoreSmtpCredentials(host, "bob", "pop", &error)) << error;
    }
    FixedPop3 pop3;
    pop3.answer = c.answer;
    env_.pop3 = &pop3;
    // The host is remote in each case, so no relay starter is needed.
    env_.relay = nullptr;
    client_ = test::RecordingClient();
    EXPECT_EQ(ConfigureScheduledRun(client_, kProject, {"/p.kvq", 1}, env_).pop3, c.want);
    // Both entry points must report the same outcome, and each gets a new client so that the
    // second does not build on what the first has put.
    client_ = test::RecordingClient();
    EXPECT_EQ(ConfigureSmtpClient(client_, kProject, false, env_).pop3, c.want);
  }
}

TEST(TitleWithoutExtension, Cases) {
  // Only the part from the last dot on is removed, so "a.b.kvq" becomes "a.b". A dot at the very
  // beginning starts no extension, which leaves ".kvq" whole instead of empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Mailing 1.kvq", "Mailing 1"}, {"a.b.kvq", "a.b"}, {"Plain", "Plain"}, {".kvq", ".kvq"}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(TitleWithoutExtension(in), want) << in;
  // The folder is dropped as well, and a dot in its name is no extension: "/a.b/plain" gives
  // "plain".
  const std::pair<const char*, const char*> paths[] = {
      {"/mail/News.kvq", "News"}, {"News.kvq", "News"}, {"/a.b/plain", "plain"}, {"/x/a.b.kvq", "a.b"}};
  for (const auto& [in, want] : paths) EXPECT_EQ(ProjectBaseName(in), want) << in;
}

}  // namespace
}  // namespace kv::shared
