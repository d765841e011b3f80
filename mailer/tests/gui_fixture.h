// The real KvMailer under Xvfb (tests/xsession drives it): a fixture with a
// private settings home (settings store, runtime, XDG and ODBC folders) in
// which the program starts without a first-run notice or start-up choice,
// and projects over small CSV files made from the engine's own template.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shared/sending_settings.h"
#include "tests/xsession/x_session.h"

namespace kv::mailer::test {

class MailerGui : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A shared setting as the program stored it, or "<absent>".
  std::string Setting(const kv::shared::SharedSetting& which);
  // A project `name` in work/ over `csvText` (written to work/recipients.csv),
  // from the engine's template with each of `tags` (XML text) filled in.
  std::string MakeProject(const std::string& name, const std::string& csvText = "Email,Name\nann@example.test,Ann\n",
                          const std::map<std::string, std::string>& tags = {});
  // Sending straight to the SMTP server on 127.0.0.1:`port` (a recording
  // sink), which books every outcome in the results file in logs/.
  void SendTo(int port);
  // The program started in work/ with `args`, its output in mailer.log.
  void StartMailer(const std::vector<std::string>& args = {});
  std::string Log() const { return kv::xtest::ReadFile(dir_ + "/mailer.log"); }
  // File/Exit from `main`; No to the question whether to save the project
  // when it comes (it comes only for a modified one): the program's exit
  // status once it has ended.
  std::optional<int> ExitDiscarding(const std::string& main);

  std::unique_ptr<kv::xtest::Sandbox> home_;
  std::string dir_;   // the home's folder
  std::string work_;  // its work/ folder
  kv::xtest::Program app_;
};

// The main window whose title matches `pattern` once it fills the display:
// the program shows it, then sizes it to the display (there is no window
// manager to maximise it), and a click placed before that lands elsewhere.
// "" when no such window came within `timeout`.
std::string WaitMain(const std::string& pattern, std::chrono::milliseconds timeout = kv::xtest::kWindowTimeout);

// The header of a mailing from "Shop" <shop@example.test> to the Email
// field, named by the Name field, with `subject` and the plain text `plain`.
std::map<std::string, std::string> ShopMailing(const std::string& subject, const std::string& plain);

}  // namespace kv::mailer::test
