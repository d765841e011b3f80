// The real ravelin under Xvfb, driven with real X input (xdotool): the Setup
// page filled by keyboard, a check of a dovecot mailbox with a returned
// message, an unsubscribe request and an ordinary message, the log read
// back from the Results page through the clipboard, a second start that
// hands over to the first, File/Save As, and Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "checker/core/config_file.h"
#include "checker/tests/support/keyboard.h"
#include "checker/tests/support/mailbox.h"
#include "tests/peers/peer.h"
#include "tests/xsession/x_session.h"

namespace kv::checker {
namespace {

using namespace kv::xtest;
using test::Fill;
using test::Key;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class RavelinGui : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER("pop3");
    ASSERT_TRUE(HaveDisplay()) << "runs under xvfb-run";
    // The program and this test share the settings folder: the password's
    // protection key lives there.
    home_ = std::make_unique<Sandbox>("ravelin_gui");
    dir_ = home_->dir();
  }
  void TearDown() override {
    app_.Stop();
    home_.reset();
  }

  std::unique_ptr<Sandbox> home_;
  std::string dir_;
  Program app_;
};

TEST_F(RavelinGui, SetupByKeyboardRunsTheCheckShowsTheLogAndSavesTheConfiguration) {
  kv::test::Peer server("pop3");
  ASSERT_TRUE(server.Start({"bob", "s3cret"}));
  for (const char* f : {"01-unsubscribe-subject.eml", "03-returned-copy.eml", "06-ordinary.eml"})
    ASSERT_TRUE(server.Pop3AddMessage("bob", test::ReadFixture(f)));
  ASSERT_EQ(test::MaildirFiles(server.dir(), "bob"), 3);

  app_ = Program(std::string(KV_BIN_DIR) + "/ravelin");
  ASSERT_TRUE(app_.started());
  const std::string window = WaitWindow("^Korvo Ravelin$", 60s);
  ASSERT_FALSE(window.empty()) << "the window did not appear";
  ASSERT_TRUE(Focus(window));

  const std::string work = dir_ + "/work";
  const std::string serverText = "127.0.0.1:" + std::to_string(server.port());
  Fill("b", "0");
  Fill("e", work + "/exlist.csv");
  Fill("l", work + "/ravelin.log");
  Fill("o", serverText);
  Fill("n", "bob");
  Fill("w", "s3cret");

  // A second start hands over to the first one and ends with 0.
  auto second = kv::test::RunProgram({std::string(KV_BIN_DIR) + "/ravelin"}, "", std::chrono::seconds(30));
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(FindWindow("^Korvo Ravelin$"), window);
  ASSERT_TRUE(Focus(window));

  Key("alt+s");  // Start
  const std::string list = work + "/exlist.csv";
  auto entries = [&] { return Lower(ReadFile(list)); };
  bool done = WaitFor([&] {
    return ReadFile(work + "/ravelin.log").find("Log Finished") != std::string::npos &&
           test::MaildirFiles(server.dir(), "bob") == 1;
  });
  ASSERT_TRUE(done) << "log file:\n" << ReadFile(work + "/ravelin.log") << "\nserver:\n" << server.Logs();
  const std::string got = entries();
  EXPECT_NE(got.find("ann.reader@example.org,remove"), std::string::npos) << got;
  EXPECT_NE(got.find("carl.gone@lost.example.com,bounce"), std::string::npos) << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << "two entries: " << got;

  // The Results page shows the run's log: copied out of the view.
  Key("ctrl+Next");
  std::string shown;
  ASSERT_TRUE(WaitFor([&] {
    Key("ctrl+a");
    Key("ctrl+c");
    shown = Clipboard();
    return shown.find("Log Finished") != std::string::npos;
  })) << shown;
  EXPECT_NE(shown.find("Connecting to '" + serverText + "' ..."), std::string::npos) << shown;
  EXPECT_NE(shown.find("3 messages on server"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Found 'unsubscribe' in subject line, email 'Ann.Reader@example.org' appended"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Processing message 3 of 3 ..."), std::string::npos) << shown;

  // File, Save As: the dialog takes a full path in its name field.
  const std::string saved = work + "/ravelin.cfg";
  // The menu opens from F10; a key that came before it was up is retried.
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    Key("F10");
    WaitMenu(std::chrono::seconds(10));
    Key("Down Down Down Return");
    opened = WaitFor([&] { return !FindWindow("^Save As$").empty(); });
    if (!opened) Key("Escape");
  }
  ASSERT_TRUE(opened) << "no Save As dialog";
  ASSERT_TRUE(TypeText(saved));
  // Return closes a completion popup first when one shows.
  ASSERT_TRUE(WaitFor([&] {
    if (FindWindow("^Save As$").empty()) return true;
    Key("Return");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return FindWindow("^Save As$").empty();
  }));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(saved); })) << "not saved";
  EXPECT_EQ(ReadFile(saved).find("s3cret"), std::string::npos) << "the password is stored protected";
  CheckerSettings reopened;
  reopened.unsubscribeWords.clear();
  std::string error;
  ASSERT_TRUE(LoadConfigFile(saved, &reopened, &error)) << error;
  EXPECT_EQ(reopened.interval, 0);
  EXPECT_FALSE(reopened.removeAllMessages);
  EXPECT_EQ(reopened.exclusionListFile, work + "/exlist.csv");
  EXPECT_EQ(reopened.logFile, work + "/ravelin.log");
  EXPECT_EQ(reopened.server, serverText);
  EXPECT_EQ(reopened.login, "bob");
  EXPECT_EQ(reopened.password, "s3cret");
  EXPECT_EQ(reopened.unsubscribeWords, "remove;unsubscribe");

  // Close (the run has ended): the program ends.
  ASSERT_TRUE(Focus(window));
  Key("alt+c");
  const auto status = app_.Wait(30s);
  ASSERT_TRUE(status) << "Close did not end the program";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace kv::checker
