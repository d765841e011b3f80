// The real KvMailer under Xvfb, driven with real X input (xdotool): it
// starts maximised, Help/About opens and closes from the keyboard, a second
// start hands its project over (the first opens it, the second ends with
// 0), a second start without a path only raises the first, File/Exit ends
// it and stores the last folder; and the installed program starts from its
// install folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "mailer/core/run_program.h"
#include "mailer/tests/gui_fixture.h"
#include "shared/help_launcher.h"

namespace kv::mailer {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace kv::xtest;

TEST_F(MailerGui, StartsMaximisedShowsAboutTakesAHandOffAndExits) {
  const std::string program = KV_BIN_DIR "/KvMailer";
  const std::string project = MakeProject("Spring mailing.kvq");
  const std::string cwd = work_;

  StartMailer();
  const std::string main = WaitMain("^Untitled - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "main window did not appear";
  // Maximised: the whole 1024x768 screen of the test display.
  // (The window manager may map it first and maximise it a moment later.)
  WaitFor([&] { return Geometry(main).first == 1024; });
  const auto [w, h] = Geometry(main);
  EXPECT_EQ(w, 1024);
  EXPECT_GE(h, 700);
  EXPECT_EQ(Setting(kv::shared::setting::ExePath), fs::canonical(program).string());

  // Help/About with the menu's mnemonics, closed with Return (OK).
  Keys(main, {"alt+h", "a"});
  const std::string about = WaitWindow("^About Korvo Mailer$");
  ASSERT_FALSE(about.empty()) << "About box did not open";
  Keys(about, {"Return"});
  EXPECT_TRUE(WaitGone("^About Korvo Mailer$"));

  // A second start with a path hands it over and ends with 0; the first
  // opens the project and stores its folder as the last one.
  Program second(program, {project}, dir_);
  EXPECT_EQ(second.Wait(), std::optional<int>(0));
  EXPECT_FALSE(WaitWindow("^Spring mailing.kvq - Korvo Mailer$").empty()) << "the project was not opened";
  EXPECT_EQ(Setting(kv::shared::setting::LastDir), fs::canonical(cwd).string());

  // Without a path: only raises the first.
  Program third(program, {}, dir_);
  EXPECT_EQ(third.Wait(), std::optional<int>(0));
  EXPECT_FALSE(WaitWindow("^Spring mailing.kvq - Korvo Mailer$").empty());

  // A path that does not exist: the running instance reports the open
  // error and keeps its project.
  Program fourth(program, {work_ + "/missing.kvq"}, dir_);
  EXPECT_EQ(fourth.Wait(), std::optional<int>(0));
  const std::string error = WaitWindow("^Korvo Mailer$");
  EXPECT_FALSE(error.empty()) << "no open error shown";
  if (!error.empty()) Keys(error, {"Return"});
  EXPECT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_FALSE(WaitWindow("^Spring mailing.kvq - Korvo Mailer$").empty());

  // A hostile file (its root element with 200,000 attributes) is refused
  // at once with the open error, and the window stays usable.
  std::string hostile = "<kvproject version=\"2\"";
  for (int i = 0; i < 200000; ++i) hostile += " a" + std::to_string(i) + "=\"1\"";
  hostile += "/>";
  std::ofstream(work_ + "/hostile.kvq", std::ios::binary) << hostile;
  Program fifth(program, {work_ + "/hostile.kvq"}, dir_);
  EXPECT_EQ(fifth.Wait(), std::optional<int>(0));
  // The error box, beside the main window (which has no project now and
  // bears the same title).
  auto others = [&] {
    std::vector<std::string> out;
    for (const std::string& w : Lines(Xdo({"search", "--onlyvisible", "--name", "^Korvo Mailer$"})))
      if (w != main) out.push_back(w);
    return out;
  };
  std::vector<std::string> boxes;
  EXPECT_TRUE(WaitFor([&] { return !(boxes = others()).empty(); })) << "no open error for the hostile file";
  StepShot("hostile_refused");
  if (!boxes.empty()) Keys(boxes.front(), {"Return"});
  EXPECT_TRUE(WaitFor([&] { return others().empty(); }));

  // File/Exit from the keyboard ends the program normally.
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// cmake --install into a temporary prefix; the installed program starts
// from there, with its libraries and data files beside it.
TEST_F(MailerGui, InstalledProgramStartsFromItsPrefix) {
  const std::string prefix = dir_ + "/prefix";
  const ProgramResult install =
      RunProgram({"cmake", "--install", KV_BUILD_DIR, "--prefix", prefix}, std::chrono::seconds(120));
  ASSERT_EQ(install.exitCode, 0) << install.output;
  const std::string dir = prefix + "/lib/korvo-mailer";
  for (const char* f : {"KvMailer", "libkvengine.so", "libkvedit.so", "libkvplatform.so", "kv_new.xml",
                        "kv_doc.xsd", "kv_doc.xslt"})
    EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
  EXPECT_TRUE(fs::exists(prefix + "/share/mime/packages/korvo-mailer.xml"));
  std::ifstream entry(prefix + "/share/applications/korvo-mailer.desktop");
  std::stringstream text;
  text << entry.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"" + dir + "/KvMailer\" %f"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("MimeType=application/x-kvmailer-project;"), std::string::npos);

  app_ = Program(prefix + "/bin/KvMailer", {}, dir_);
  const std::string main = WaitMain("^Untitled - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "the installed program showed no window";
  // It registered its own engine from its own folder.
  EXPECT_EQ(Setting(kv::shared::setting::ExePath), fs::canonical(dir + "/KvMailer").string());
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0));
}

// Help pages go to a stand-in for xdg-open that notes what it was asked to
// open, first on PATH for the program started meanwhile.
class HelpRecorder {
 public:
  explicit HelpRecorder(const std::string& dir) : log_(dir + "/opened.txt") {
    const std::string bin = dir + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_ << "'\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  }
  ~HelpRecorder() { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::vector<std::string> Opened() const { return Lines(ReadFile(log_)); }

 private:
  std::string log_;
  std::string oldPath_;
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The very first start: the first-run notice (a remote server without a
// host is refused, then the internal server is chosen and stored), the
// start-up choice whose F1 and "&Help!" both open its help page, and Skip.
TEST_F(MailerGui, FirstRunNoticeAndStartupChoiceWithItsHelp) {
  fs::remove(home_->settingsDir() + "/user.reg");  // nothing stored yet
  HelpRecorder help(dir_);
  StartMailer();
  const std::string notice = WaitWindow("^Notice:$");
  ASSERT_FALSE(notice.empty()) << "no first-run notice" << Log();
  Press(notice, {"alt+r"});
  const std::string empty = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(empty.empty()) << "an empty host was not refused";
  Press(empty, {"Return"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_EQ(home_->SettingsText("user.reg").find("HostName"), std::string::npos) << "stored despite the refusal";
  Press(notice, {"alt+i"});
  ASSERT_TRUE(WaitGone("^Notice:$"));
  EXPECT_EQ(Setting(kv::shared::setting::HostName), "localhost");

  const std::string choice = WaitWindow("^Korvo Mailer$");
  ASSERT_FALSE(choice.empty()) << "no start-up choice";
  const std::string page = kv::shared::HelpTopic(kv::shared::help::kQuickStart).value() + ".html";
  Press(choice, {"F1"});
  ASSERT_TRUE(WaitFor([&] { return help.Opened().size() == 1; })) << "F1 opened no help";
  EXPECT_TRUE(EndsWith(help.Opened()[0], "/" + page)) << help.Opened()[0];
  Press(choice, {"alt+h"});
  ASSERT_TRUE(WaitFor([&] { return help.Opened().size() == 2; })) << "\"Help!\" opened no help";
  EXPECT_EQ(help.Opened()[1], help.Opened()[0]);
  Press(choice, {"alt+s"});
  const std::string main = WaitMain("^Untitled - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << "no main window after Skip" << Log();
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

// Another program holds the .kvq type: the start asks whether the mailer
// should take it; Yes makes it the type's default application and stores
// the answer's check box.
TEST_F(MailerGui, AssociationQuestionTakesTheTypeFromAnotherProgram) {
  fs::create_directories(dir_ + "/data/applications");
  std::ofstream(dir_ + "/data/applications/other-app.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=true %f\nMimeType=application/x-kvmailer-project;\n";
  const std::string mimeapps = dir_ + "/config/mimeapps.list";
  std::ofstream(mimeapps) << "[Default Applications]\napplication/x-kvmailer-project=other-app.desktop\n";
  StartMailer();
  const std::string main = WaitMain("^Untitled - Korvo Mailer$");
  ASSERT_FALSE(main.empty()) << Log();
  const std::string question = WaitWindow("^Korvo Mailer$", 60s);
  ASSERT_FALSE(question.empty()) << "no association question" << ReadFile(mimeapps);
  Press(question, {"alt+y"});
  ASSERT_TRUE(WaitGone("^Korvo Mailer$"));
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(mimeapps).find("application/x-kvmailer-project=korvo-mailer.desktop") != std::string::npos;
  })) << ReadFile(mimeapps);
  EXPECT_TRUE(WaitFor([&] { return home_->SettingsText("user.reg").find("\"DontCheckExtension\"=dword:00000000") !=
                                   std::string::npos; }))
      << home_->SettingsText("user.reg");
  Keys(main, {"alt+f", "x"});
  EXPECT_EQ(app_.Wait(), std::optional<int>(0)) << Log();
}

}  // namespace
}  // namespace kv::mailer
