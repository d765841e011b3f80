// The mailing commands of the real KvMailer under Xvfb, driven with real X
// input (xdotool) against the recording SMTP sink: a project over a CSV
// file, Test Run from the Mail menu (nothing sent, the results file
// written), Send Mail with the previous results saved through "Save Old
// Log..." (every message arrives once, the Send Log shows the statistics),
// then a new subject saved with Save As, File New, File Open of the copy,
// and File New cancelled at the save question.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mailer/tests/gui_fixture.h"
#include "shared/machine_settings.h"
#include "tests/peers/peer.h"

namespace kv::mailer {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace kv::xtest;

// The Send Log at the bottom of the maximised window; the Subject edit of
// the properties bar.
std::string CopySendLog(const std::string& main) { return CopyTextAt(main, 400, 660); }
std::string CopySubject(const std::string& main) { return CopyTextAt(main, 225, 130); }

using MailerSendGui = MailerGui;

TEST_F(MailerSendGui, TestRunSendMailSaveAsNewAndOpen) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));

  // The sink is the remote server: every outcome is booked in the results
  // file (a local relay books deliveries itself, later).
  ASSERT_NO_FATAL_FAILURE(SendTo(sink.port()));

  const std::string work = work_;
  const std::string project =
      MakeProject("Spring.kvq", "Email,Name\r\nann@example.test,Ann\r\nbob@example.test,Bob\r\ncy@example.test,Cy\r\n",
                  ShopMailing("Spring news", "Hello &lt;%[Name]%&gt;, spring is here."));
  StartMailer({project});
  std::string main = WaitMain("^Spring.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();

  // Test Run: the question, OK; every record is booked in the results
  // file and nothing reaches the sink.
  const std::string results = dir_ + "/logs/Spring_results.csv";
  Keys(main, {"alt+m", "t"});
  const std::string question = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(question.empty()) << "no test run question";
  Keys(question, {"Return"});
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(results)).size() == 3; })) << ReadFile(results);
  std::string sendLog;
  ASSERT_TRUE(WaitFor([&] {
    sendLog = CopySendLog(main);
    return sendLog.find("Log finished") != std::string::npos;
  })) << sendLog;
  EXPECT_NE(sendLog.find("3 messages in the data source"), std::string::npos) << sendLog;
  EXPECT_NE(sendLog.find("3 messages successfully parsed"), std::string::npos) << sendLog;
  EXPECT_TRUE(sink.Messages().empty());
  const std::string testResults = ReadFile(results);

  // Send Mail: the confirmation's "Save Old Log..." copies the test run's
  // results where the user says; then OK sends.
  Keys(main, {"alt+m", "s"});
  const std::string confirm = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(confirm.empty()) << "no send confirmation";
  Keys(confirm, {"alt+s"});
  const std::string saveOld = WaitWindow("^Save As$");
  ASSERT_FALSE(saveOld.empty()) << "Save Old Log asked for no file";
  Keys(saveOld, {"ctrl+a"});
  Type(saveOld, dir_ + "/old_results.csv");
  Keys(saveOld, {"Return"});
  ASSERT_TRUE(WaitGone("^Save As$"));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/old_results.csv") == testResults; }));
  const std::string confirmAgain = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(confirmAgain.empty()) << "the confirmation closed with Save Old Log";
  Keys(confirmAgain, {"Return"});

  ASSERT_TRUE(WaitFor([&] { return sink.Messages().size() >= 3; }, 60s)) << sink.Logs();
  ASSERT_TRUE(WaitFor([&] {
    sendLog = CopySendLog(main);
    return sendLog.find("Log finished") != std::string::npos;
  })) << sendLog;
  EXPECT_NE(sendLog.find("Start sending..."), std::string::npos) << sendLog;
  EXPECT_NE(sendLog.find("3 messages successfully sent"), std::string::npos) << sendLog;
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 3u);
  std::vector<std::string> to;
  for (const auto& m : messages) {
    EXPECT_NE(m.bytes.find("Subject: Spring news"), std::string::npos) << m.bytes;
    for (const char* who : {"ann@", "bob@", "cy@"})
      if (m.bytes.find(who) != std::string::npos) to.push_back(who);
  }
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"ann@", "bob@", "cy@"}));
  const auto lines = Lines(ReadFile(results));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(results);
  // The lines end in CR LF.
  for (const std::string& l : lines) EXPECT_EQ(l.substr(l.size() - 3), ",0\r") << l;

  // A new subject in the properties bar, Save As under a new name: the new
  // file holds it and the old one is as it was.
  EXPECT_EQ(CopySubject(main), "Spring news");
  Click(main, 225, 130);
  SendKeys({"ctrl+a"});
  Type(main, "Autumn news");
  Keys(main, {"alt+f", "a"});
  const std::string saveAs = WaitWindow("^Save As$");
  ASSERT_FALSE(saveAs.empty()) << "no Save As dialog";
  Keys(saveAs, {"ctrl+a"});
  Type(saveAs, work + "/Autumn.kvq");
  Keys(saveAs, {"Return"});
  main = WaitMain("^Autumn.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "not saved under the new name";
  EXPECT_NE(ReadFile(work + "/Autumn.kvq").find("<subject>Autumn news</subject>"), std::string::npos);
  EXPECT_NE(ReadFile(project).find("<subject>Spring news</subject>"), std::string::npos);
  EXPECT_EQ(Setting(kv::shared::setting::LastDir), fs::canonical(work).string());

  // File New: an empty project in place of the saved one.
  Keys(main, {"alt+f", "n"});
  main = WaitMain("^Untitled - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "File New made no new project";

  // File Open starts in the last folder: the bare name opens the saved
  // copy, which shows the new subject.
  Keys(main, {"alt+f", "o"});
  const std::string open = WaitWindow("^Open$");
  ASSERT_FALSE(open.empty()) << "no Open dialog";
  Keys(open, {"ctrl+l"});
  Type(open, "Autumn.kvq");
  Keys(open, {"Return"});
  main = WaitMain("^Autumn.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the saved project was not opened again";
  EXPECT_EQ(CopySubject(main), "Autumn news");

  // An edit, then File New cancelled at the save question: the project and
  // its unsaved edit stay, and the question comes again at Exit.
  Click(main, 225, 130);
  SendKeys({"ctrl+a"});
  Type(main, "Winter news");
  Keys(main, {"alt+f", "n"});
  std::string saveQuestion = WaitWindow("^(Korvo Mailer|KvMailer)$");
  ASSERT_FALSE(saveQuestion.empty()) << "File New asked nothing about the changed project";
  Keys(saveQuestion, {"Escape"});
  ASSERT_TRUE(WaitGone("^(Korvo Mailer|KvMailer)$"));
  main = WaitMain("^Autumn.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the project was replaced";
  EXPECT_EQ(CopySubject(main), "Winter news");
  Keys(main, {"alt+f", "x"});
  saveQuestion = WaitWindow("^(Korvo Mailer|KvMailer)$");
  ASSERT_FALSE(saveQuestion.empty()) << "the unsaved edit was marked clean";
  Keys(saveQuestion, {"alt+n"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
  EXPECT_NE(ReadFile(work + "/Autumn.kvq").find("<subject>Autumn news</subject>"), std::string::npos);
}

// A user who never chose a log folder: the results file and the send log
// land in the user's data folder, never in the program's folder (which a
// user of a system-wide install cannot write).
TEST_F(MailerSendGui, WithoutALogFolderResultsAndLogLandInTheUsersFolder) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::shared::SharedSettings s;
  ASSERT_TRUE(s.WriteText(kv::shared::setting::HostName, "127.0.0.1"));
  ASSERT_TRUE(s.WriteNumber(kv::shared::setting::SmtpPort, static_cast<DWORD>(sink.port())));
  ASSERT_EQ(Setting(kv::shared::setting::LogDir), "<absent>");

  const std::string project =
      MakeProject("Userfolder.kvq", "Email,Name\r\nann@example.test,Ann\r\nbob@example.test,Bob\r\n",
                  ShopMailing("Own folder", "Hello &lt;%[Name]%&gt;."));
  StartMailer({project});
  const std::string main = WaitMain("^Userfolder.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  Keys(main, {"alt+m", "s"});
  const std::string confirm = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(confirm.empty()) << "no send confirmation";
  Keys(confirm, {"Return"});
  ASSERT_TRUE(WaitFor([&] { return sink.Messages().size() >= 2; }, 60s)) << sink.Logs();

  const std::string logs = dir_ + "/data/korvo-mailer/logs";
  std::string sendLog;
  ASSERT_TRUE(WaitFor([&] {
    sendLog = ReadFile(logs + "/kvmailer.log");
    return sendLog.find("Log finished") != std::string::npos;
  })) << sendLog << Log();
  EXPECT_NE(sendLog.find("Saving results..."), std::string::npos) << sendLog;
  EXPECT_NE(sendLog.find("Done."), std::string::npos) << sendLog;
  EXPECT_EQ(sendLog.find("could not be written"), std::string::npos) << sendLog;
  const std::string results = ReadFile(logs + "/Userfolder_results.csv");
  EXPECT_EQ(Lines(results).size(), 2u) << results;
  EXPECT_FALSE(fs::exists(std::string(KV_BIN_DIR) + "/logs/Userfolder_results.csv"));
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// Send Mail to "localhost" with no relay running: the mailer starts the
// relay beside it, which cannot take the lock of its home (a folder in place
// of the lock file stops root too). The mailer shows its error box (the
// box's text, the relay's reason, is the starter's message, checked in
// shared/tests) and sends nothing: no results file, no send log; the relay's
// log has the reason.
TEST_F(MailerSendGui, ARelayThatCannotStartStopsTheSendWithItsReason) {
  kv::shared::SharedSettings s;
  ASSERT_TRUE(s.WriteText(kv::shared::setting::HostName, "localhost"));
  ASSERT_TRUE(s.WriteNumber(kv::shared::setting::ListenPort, static_cast<DWORD>(kv::test::FreePort())));
  ASSERT_TRUE(s.WriteText(kv::shared::setting::LogDir, dir_ + "/logs"));
  const std::string home = dir_ + "/relay/";
  fs::create_directories(home + "RelaySrv.lock");
  kv::shared::CMachineSettings machine;
  ASSERT_TRUE(machine.WriteString("SMTPServer", "RootPath", home));
  ASSERT_TRUE(machine.WriteInt("SMTPServer", "NumberDNSNames", 1));
  ASSERT_TRUE(machine.WriteString("SMTPServer", "DNSName0", "127.0.0.1"));
  ASSERT_TRUE(machine.WriteInt("SMTPServer", "LogSizeInMB", 1));

  const std::string project = MakeProject("Local.kvq", "Email,Name\r\nann@example.test,Ann\r\n",
                                          ShopMailing("Local", "Hello &lt;%[Name]%&gt;."));
  StartMailer({project});
  const std::string main = WaitMain("^Local.kvq - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  Keys(main, {"alt+m", "s"});
  const std::string confirm = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(confirm.empty()) << "no send confirmation";
  Keys(confirm, {"Return"});
  std::string box;
  ASSERT_TRUE(WaitFor([&] {
    box = FindWindow("^Korvo Mailer$");
    return !box.empty() && box != confirm;
  })) << "no error box";
  const std::string why = "cannot open " + home + "RelaySrv.lock: Is a directory";
  EXPECT_NE(ReadFile(home + "RelaySrv.log").find(why), std::string::npos) << ReadFile(home + "RelaySrv.log");
  Keys(box, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_FALSE(fs::exists(dir_ + "/logs/Local_results.csv"));
  EXPECT_EQ(ReadFile(dir_ + "/logs/kvmailer.log").find("Start sending"), std::string::npos);
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

}  // namespace
}  // namespace kv::mailer
