// The program options, results processing and list restrictions in the
// real KvMailer under Xvfb, with real X input: the options sheet refuses a
// thread count out of range and writes nothing, then writes the host, the
// time-out and the threads; the Remote SMTP Server Settings dialog stores
// the port, the retries and the login at once, and keeps the login through
// authentication turned off and on again; a send reaches the recording
// sink with AUTH; Process results turns the run's results file into a list
// of the sent addresses (CR LF); List Restrictions sets it as the
// do-not-send list and the next run skips those recipients.
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "mailer/tests/gui_fixture.h"
#include "shared/smtp_credentials.h"
#include "tests/peers/peer.h"

namespace kv::mailer {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace kv::xtest;

// The text of a message box: its label is selectable, so it is copied to
// the clipboard and read back from there.
std::string MessageText(const std::string& window) {
  std::string text = CopiedText([&] { Keys(window, {"shift+Tab", "ctrl+a", "ctrl+c"}); });
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OptionsGui : public MailerGui {
 protected:
  void SetUp() override {
    MailerGui::SetUp();
    ASSERT_TRUE(kv::shared::SharedSettings().WriteText(kv::shared::setting::LogDir, dir_ + "/logs"));
  }

  // A project over three recipients.
  std::string MakeProject(const std::string& name) {
    return MailerGui::MakeProject(name, "Email,Name\nann@example.test,Ann\nbob@example.test,Bob\ncy@example.test,Cy\n",
                                  {{"sender_email", "me@example.test"},
                                   {"receipt_db_field", "Email"},
                                   {"subject", "Hello"},
                                   {"plain_text", "Dear &lt;%Name%&gt;"}});
  }

  // A user value, or "<absent>".
  std::string UserNumber(const kv::shared::SharedSetting& v) {
    const DWORD n = kv::shared::CUserProfile().GetProfileInt(v.section, v.name, 0xFFFFFFFF);
    return n == 0xFFFFFFFF ? "<absent>" : std::to_string(n);
  }
  std::string MachineNumber(const kv::shared::SharedSetting& v) {
    const DWORD n = kv::shared::CMachineSettings().GetInt(v.section, v.name, 0xFFFFFFFF);
    return n == 0xFFFFFFFF ? "<absent>" : std::to_string(n);
  }

  // Opens a Mail menu item by its mnemonic and waits for its window.
  std::string MailCommand(const std::string& main, const std::string& key, const std::string& title) {
    Keys(main, {"alt+m", key});
    return WaitWindow(title);
  }

  // Sends (Send Mail, confirmed) and waits for the results file to hold
  // `lines` lines.
  void SendAndWait(const std::string& main, const std::string& results, size_t lines) {
    Keys(main, {"ctrl+m"});
    const std::string confirm = WaitWindow("^Korvo Mailer$");
    ASSERT_FALSE(confirm.empty()) << "no send confirmation";
    Keys(confirm, {"Return"});
    EXPECT_TRUE(WaitFor([&] { return Count(ReadFile(results), "\n") >= lines; }, std::chrono::seconds(60)))
        << ReadFile(results);
    // The run has ended once its progress window is gone; give the engine
    // the moment to close the file.
    EXPECT_TRUE(WaitGone("^Sending mail\\.\\.\\.$")) << ScreenForFailure("options_send_end");
    std::this_thread::sleep_for(1s);
  }
};

TEST_F(OptionsGui, RemoteServerSendProcessResultsAndRestrictTheNextRun) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--user", "bob", "--password", "s3cret", "--reject", "ann@example.test"}));

  const std::string project = MakeProject("Retry.kvq");
  StartMailer({project});
  const std::string main = WaitMain("^Retry.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "main window did not appear";
  // Typing in the Plain page, not yet saved: the options' OK reloads the
  // views and must not lose it.
  Click(main, 500, 400);
  Press(main, {"ctrl+End"});
  Type(main, " typed before the options");

  // Program options: remote server, time-out 1200 (beyond its spin range,
  // written all the same), threads 25 (refused).
  std::string sheet = MailCommand(main, "o", "^Korvo Mailer Options$");
  ASSERT_FALSE(sheet.empty()) << "options sheet did not open";
  Keys(sheet, {"alt+r", "alt+m", "ctrl+a"});
  Type(sheet, "127.0.0.1");
  Keys(sheet, {"alt+t", "ctrl+a"});
  Type(sheet, "1200");
  Keys(sheet, {"alt+h", "ctrl+a"});
  Type(sheet, "25");
  Keys(sheet, {"Return"});
  const std::string refused = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(refused.empty()) << "no validation message for 25 threads";
  EXPECT_EQ(MessageText(refused), "Please enter an integer between 1 and 20.");
  EXPECT_EQ(MachineNumber(kv::shared::setting::ConnectionTimeout), "<absent>") << "written despite the refusal";
  EXPECT_EQ(UserNumber(kv::shared::setting::ThreadCount), "<absent>");
  EXPECT_EQ(kv::shared::SharedSettings().Text(kv::shared::setting::HostName), "localhost");
  Keys(refused, {"Escape"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  // The refused field is selected: typing replaces it.
  Type(sheet, "4");

  // Settings...: port of the sink, one retry at once, AUTH as bob. The
  // dialog writes on its own OK.
  Keys(sheet, {"alt+s"});
  const std::string remote = WaitWindow("^Remote SMTP Server Settings$");
  ASSERT_FALSE(remote.empty()) << "Remote SMTP Server Settings did not open";
  Keys(remote, {"alt+a", "alt+l", "ctrl+a"});
  Type(remote, "bob");
  Keys(remote, {"alt+p", "ctrl+a"});
  Type(remote, "s3cret");
  Keys(remote, {"alt+s", "ctrl+a"});
  Type(remote, std::to_string(sink.port()));
  Keys(remote, {"alt+n", "ctrl+a"});
  Type(remote, "1");
  Keys(remote, {"alt+i", "ctrl+a"});
  Type(remote, "0");
  Keys(remote, {"Return"});
  ASSERT_TRUE(WaitGone("^Remote SMTP Server Settings$"));
  EXPECT_EQ(MachineNumber(kv::shared::setting::SmtpPort), std::to_string(sink.port()));
  EXPECT_EQ(MachineNumber(kv::shared::setting::AuthType), "1");
  EXPECT_EQ(MachineNumber(kv::shared::setting::SendRetries), "1");
  EXPECT_EQ(MachineNumber(kv::shared::setting::ResendInterval), "0");
  std::string user, password;
  EXPECT_EQ(kv::shared::LoadSmtpCredentials(kv::shared::CMachineSettings(), "127.0.0.1", &user, &password),
            kv::shared::CredentialsStatus::Loaded);
  EXPECT_EQ(user, "bob");
  EXPECT_EQ(password, "s3cret");
  EXPECT_EQ(home_->SettingsText("machine.reg").find("s3cret"), std::string::npos) << "password in the clear";

  // Authentication off: AuthType 0, the stored pair kept. On again: the
  // kept pair shows in the fields and OK stores it unchanged.
  for (const char* auth : {"0", "1"}) {
    SCOPED_TRACE(auth);
    Keys(sheet, {"alt+s"});
    const std::string again = WaitWindow("^Remote SMTP Server Settings$");
    ASSERT_FALSE(again.empty()) << "Remote SMTP Server Settings did not open";
    Keys(again, {"alt+a", "Return"});
    ASSERT_TRUE(WaitGone("^Remote SMTP Server Settings$"));
    EXPECT_EQ(MachineNumber(kv::shared::setting::AuthType), auth);
    user.clear();
    password.clear();
    EXPECT_EQ(kv::shared::LoadSmtpCredentials(kv::shared::CMachineSettings(), "127.0.0.1", &user, &password),
              kv::shared::CredentialsStatus::Loaded);
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(password, "s3cret");
  }

  Keys(sheet, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer Options$"));
  EXPECT_EQ(kv::shared::SharedSettings().Text(kv::shared::setting::HostName), "127.0.0.1");
  EXPECT_EQ(MachineNumber(kv::shared::setting::ConnectionTimeout), "1200");
  EXPECT_EQ(UserNumber(kv::shared::setting::ThreadCount), "4");
  Keys(main, {"ctrl+s"});
  EXPECT_TRUE(WaitFor([&] { return ReadFile(project).find("typed before the options") != std::string::npos; }))
      << ReadFile(project);

  // A send through the sink with AUTH: Ann is refused, Bob and Cy land.
  const std::string results = dir_ + "/logs/Retry_results.csv";
  SendAndWait(main, results, 3);
  ASSERT_EQ(sink.Messages().size(), 2u) << ReadFile(results);
  const auto events = sink.Events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("\"auth_user\": \"bob\"") != std::string::npos; }))
      << "the sink saw no login";

  // Process results: the sent addresses, from the preset report, into a list.
  const std::string list = work_ + "/sent.csv";
  const std::string process = MailCommand(main, "p", "^Process Results...$");
  ASSERT_FALSE(process.empty()) << "Process Results did not open";
  Keys(process, {"alt+s", "alt+w"});
  Type(process, list);
  Keys(process, {"alt+p"});
  const std::string done = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(done.empty()) << "no outcome message";
  EXPECT_EQ(MessageText(done), "Results successfully processed.");
  Keys(done, {"Escape"});
  ASSERT_TRUE(WaitGone("^Process Results...$"));
  const std::string sent = ReadFile(list);
  EXPECT_TRUE(sent == "bob@example.test\r\ncy@example.test\r\n" || sent == "cy@example.test\r\nbob@example.test\r\n")
      << sent;

  // List Restrictions: the list as do-not-send; the next run skips Bob and Cy.
  const std::string lists = MailCommand(main, "l", "^Advanced Email List Management$");
  ASSERT_FALSE(lists.empty()) << "List Restrictions did not open";
  Keys(lists, {"alt+n", "ctrl+a"});
  Type(lists, list);
  Keys(lists, {"alt+s"});
  ASSERT_TRUE(WaitGone("^Advanced Email List Management$"));
  fs::remove(results);
  SendAndWait(main, results, 3);
  EXPECT_EQ(sink.Messages().size(), 2u) << "a restricted recipient was sent to";
  const std::string second = ReadFile(results);
  EXPECT_NE(second.find("bob@example.test,1"), std::string::npos) << second;
  EXPECT_NE(second.find("cy@example.test,1"), std::string::npos) << second;

  Keys(main, {"alt+f", "x"});
  app_.Wait();
}

// List Restrictions: Browse fills the send-only list with the chosen file;
// set, it is what the dialog shows when opened again; Clear empties it and
// Set leaves no list.
TEST_F(OptionsGui, ListRestrictionsBrowseAndClear) {
  const std::string list = work_ + "/only.csv";
  std::ofstream(list) << "ann@example.test\r\n";
  StartMailer({MakeProject("Lists.kvq")});
  const std::string main = WaitMain("^Lists.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "main window did not appear";
  // The send-only list's text as the user copies it, with an "x" typed at
  // its end (an empty field copies nothing).
  auto sendOnly = [](const std::string& dialog) {
    Keys(dialog, {"alt+o", "End"});
    Type(dialog, "x");
    return CopiedText([&] { Keys(dialog, {"ctrl+a", "ctrl+c"}); });
  };

  std::string lists = MailCommand(main, "l", "^Advanced Email List Management$");
  ASSERT_FALSE(lists.empty()) << "List Restrictions did not open";
  Keys(lists, {"alt+b"});
  const std::string chooser = WaitWindow("^Open$");
  ASSERT_FALSE(chooser.empty()) << "no file chooser";
  Type(chooser, list);
  Keys(chooser, {"Return"});
  ASSERT_TRUE(WaitGone("^Open$"));
  Keys(lists, {"alt+s"});
  ASSERT_TRUE(WaitGone("^Advanced Email List Management$"));

  lists = MailCommand(main, "l", "^Advanced Email List Management$");
  ASSERT_FALSE(lists.empty()) << "List Restrictions did not open again";
  EXPECT_EQ(sendOnly(lists), list + "x");
  Keys(lists, {"alt+l", "alt+s"});
  ASSERT_TRUE(WaitGone("^Advanced Email List Management$"));

  lists = MailCommand(main, "l", "^Advanced Email List Management$");
  ASSERT_FALSE(lists.empty()) << "List Restrictions did not open a third time";
  EXPECT_EQ(sendOnly(lists), "x");
  Keys(lists, {"Escape"});
  ASSERT_TRUE(WaitGone("^Advanced Email List Management$"));
  EXPECT_EQ(ExitDiscarding(main), std::optional<int>(0)) << Log();
}

// Proxy Settings writes on its own OK even when the sheet is cancelled: HTTP
// 1.1 turns the unset port into 80, the password is stored protected. The
// Mail Options page stores the log folder without its trailing slash.
TEST_F(OptionsGui, ProxyWritesOnItsOwnOkAndMailOptionsStoreTheLogFolder) {
  StartMailer();
  const std::string main = WaitMain("^Untitled - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "main window did not appear";

  std::string sheet = MailCommand(main, "o", "^Korvo Mailer Options$");
  ASSERT_FALSE(sheet.empty()) << "options sheet did not open";
  Keys(sheet, {"alt+x"});
  const std::string proxy = WaitWindow("^Proxy Settings$");
  ASSERT_FALSE(proxy.empty()) << "Proxy Settings did not open";
  Keys(proxy, {"alt+t", "alt+h", "ctrl+a"});
  Type(proxy, "127.0.0.1");
  Keys(proxy, {"alt+n", "alt+u", "ctrl+a"});
  Type(proxy, "pat");
  Keys(proxy, {"alt+w", "ctrl+a"});
  Type(proxy, "pr0xy-pw");
  Keys(proxy, {"Return"});
  ASSERT_TRUE(WaitGone("^Proxy Settings$"));
  Keys(sheet, {"Escape"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer Options$"));
  EXPECT_EQ(MachineNumber(kv::shared::setting::ProxyType), "4");
  EXPECT_EQ(MachineNumber(kv::shared::setting::ProxyPort), "80");
  const kv::shared::CMachineSettings m;
  EXPECT_EQ(m.GetString("RemoteSMTP", "ProxyHost", ""), "127.0.0.1");
  EXPECT_EQ(m.GetString("RemoteSMTP", "ProxyUser", ""), "pat");
  EXPECT_EQ(kv::shared::ReadProxyPassword(m), "pr0xy-pw");
  EXPECT_EQ(home_->SettingsText("machine.reg").find("pr0xy-pw"), std::string::npos) << "password in the clear";

  // Mail Options: the folder typed with a trailing slash.
  sheet = MailCommand(main, "o", "^Korvo Mailer Options$");
  ASSERT_FALSE(sheet.empty()) << "options sheet did not open again";
  Keys(sheet, {"ctrl+Page_Down", "ctrl+Page_Down", "alt+l", "ctrl+a"});
  Type(sheet, dir_ + "/newlogs/");
  Keys(sheet, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer Options$"));
  EXPECT_EQ(kv::shared::SharedSettings().Text(kv::shared::setting::LogDir), dir_ + "/newlogs");

  Keys(main, {"alt+f", "x"});
  app_.Wait();
}

}  // namespace
}  // namespace kv::mailer
