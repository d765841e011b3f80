/*
 * Gives each GUI test its own settings home, fills it so that the program starts without
 * questions, and removes its hold on it afterwards. SetUp must run first, since the project, log
 * and settings paths all derive from the sandbox it creates. A test then usually writes a project,
 * starts the program and waits for the main window, whose id the key presses need. Settings pass
 * between test and program through the shared store, not through memory.
 */
#include "mailer/tests/gui_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kv::mailer::test {

void MailerGui::SetUp() {
  home_ = std::make_unique<kv::xtest::Sandbox>("mailer-gui");
  dir_ = home_->dir();
  work_ = home_->workDir();
  std::filesystem::create_directories(dir_ + "/logs");
  ::setenv("ODBCSYSINI", dir_.c_str(), 1);
  // The Access driver is registered here, so no warning stops the start.
  std::ofstream(dir_ + "/odbcinst.ini") << "[MDBTools]\nDriver=libmdbodbc.so\n";
  kv::shared::SharedSettings s;
  ASSERT_TRUE(s.WriteText(kv::shared::setting::HostName, "localhost"));  // no first-run notice
  ASSERT_TRUE(s.WriteNumber(kv::shared::setting::SkipWizard, 1));         // no start-up choice
}

void MailerGui::TearDown() {
  // The program runs in the home's work folder and logs into the home, so it is ended before the
  // home is released.
  app_.Kill();
  ::unsetenv("ODBCSYSINI");
  home_.reset();
}

std::string MailerGui::Setting(const kv::shared::SharedSetting& which) {
  kv::shared::SharedSettings s;
  return s.Text(which, "<absent>");
}

// The recipients file has a fixed name, so a second call in the same test replaces the recipients
// of the first project too.
std::string MailerGui::MakeProject(const std::string& name, const std::string& csvText,
                                   const std::map<std::string, std::string>& tags) {
  const std::string csv = work_ + "/recipients.csv";
  std::ofstream(csv) << csvText;
  std::string xml = kv::xtest::ReadFile(KV_BIN_DIR "/kv_new.xml");
  // Fills the first empty element of that name: "subject" with "Hello" turns <subject></subject>
  // into <subject>Hello</subject>. A tag that is missing or already filled fails the test but
  // leaves the XML as it was. The value goes in as it stands, so it must already be escaped.
  auto fill = [&xml](const std::string& tag, const std::string& value) {
    const std::string empty = "<" + tag + "></" + tag + ">";
    const auto at = xml.find(empty);
    EXPECT_NE(at, std::string::npos) << tag;
    if (at != std::string::npos) xml.replace(at, empty.size(), "<" + tag + ">" + value + "</" + tag + ">");
  };
  fill("connection_string", csv);
  for (const auto& [tag, value] : tags) fill(tag, value);
  const std::string path = work_ + "/" + name;
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // path is returned.
  std::ofstream(path) << xml;
  return path;
}

// A failed ASSERT leaves only this function; the calling test runs on with the failure recorded.
void MailerGui::SendTo(int port) {
  kv::shared::SharedSettings s;
  ASSERT_TRUE(s.WriteText(kv::shared::setting::HostName, "127.0.0.1"));
  ASSERT_TRUE(s.WriteNumber(kv::shared::setting::SmtpPort, static_cast<DWORD>(port)));
  ASSERT_TRUE(s.WriteText(kv::shared::setting::LogDir, dir_ + "/logs"));
}

void MailerGui::StartMailer(const std::vector<std::string>& args) {
  app_ = kv::xtest::Program(KV_BIN_DIR "/KvMailer", args, work_, dir_ + "/mailer.log");
}

std::optional<int> MailerGui::ExitDiscarding(const std::string& main) {
  kv::xtest::Press(main, {"alt+f", "x"});
  // Either the question comes or the program ends: on a loaded machine the
  // question may take a while, so wait for one of the two.
  std::string question;
  kv::xtest::WaitFor([&] {
    question = kv::xtest::FindWindow("^Korvo Mailer$");
    return !question.empty() || !app_.Alive();
  });
  // "n" declines to save; without an answer the program would stay open and the wait below would
  // run out.
  if (!question.empty()) kv::xtest::Press(question, {"n"});
  return app_.Wait();
}

std::string WaitMain(const std::string& pattern, std::chrono::milliseconds timeout) {
  // Taken before the window search, so that the time spent there counts against the wait for the
  // size.
  const auto end = std::chrono::steady_clock::now() + timeout;
  const std::string main = kv::xtest::WaitWindow(pattern, timeout);
  if (main.empty()) return main;
  const auto screen = kv::xtest::DisplaySize();
  // With 40 s allowed and the window found after 38 s, 2000 ms are left and the wait below raises
  // them to 5000. The whole call can therefore outlast `timeout`.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // A window that never fills it is left to the test's own checks.
  kv::xtest::WaitFor([&] { return kv::xtest::Geometry(main) == screen; },
                     std::max(left, std::chrono::milliseconds(5000)));
  return main;
}

// MakeProject inserts these values unescaped, hence the &lt; and &gt; around the name field;
// `subject` and `plain` need the same care.
std::map<std::string, std::string> ShopMailing(const std::string& subject, const std::string& plain) {
  return {{"project_id", "4d2c0b1e-e2e0-4c52-9a55-0123456789ab"},
          {"sender_name", "Shop"},
          {"sender_email", "shop@example.test"},
          {"receipt_name", "&lt;%[Name]%&gt;"},
          {"receipt_db_field", "Email"},
          {"subject", subject},
          {"plain_text", plain}};
}

}  // namespace kv::mailer::test
