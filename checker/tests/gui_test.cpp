// The real ravelin under Xvfb, driven with real X input (xdotool): the Setup
// page filled by keyboard, a check of a dovecot mailbox with a returned
// message, an unsubscribe request and an ordinary message, the log read
// back from the Results page through the clipboard, a second start that
// hands over to the first, File/Save As, and Close.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "checker/core/config_file.h"
#include "checker/tests/support/mailbox.h"
#include "tests/peers/peer.h"

extern char** environ;

namespace kv::checker {
namespace {

using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Polls `done` every 100 ms for up to `limit`: the machine may be loaded.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

kv::test::ShellResult Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return kv::test::RunProgram(args, "", std::chrono::seconds(20));
}

class RavelinGui : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER("pop3");
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    const char* base = std::getenv("KV_TEST_TMP");
    dir_ = std::string(base ? base : "/tmp") + "/ravelin_gui";
    std::filesystem::remove_all(dir_);
    for (const char* sub : {"/settings", "/runtime", "/work"}) std::filesystem::create_directories(dir_ + sub);
    // The program and this test share the settings folder: the password's
    // protection key lives there.
    setenv("KORVO_SETTINGS_DIR", (dir_ + "/settings").c_str(), 1);
    setenv("KORVO_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!WaitExit(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        WaitExit(std::chrono::seconds(5));
      }
    }
  }

  pid_t Spawn() {
    const std::string program = std::string(KV_BIN_DIR) + "/ravelin";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  }

  // Reaps the program; its exit status in *status.
  bool WaitExit(std::chrono::seconds limit, int* status = nullptr) {
    int st = 0;
    bool done = WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
    if (done) {
      pid_ = -1;
      if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return done;
  }

  std::string FindWindow(const std::string& title) {
    auto r = Xdo({"search", "--onlyvisible", "--name", "^" + title + "$"});
    std::string id = r.out.substr(0, r.out.find('\n'));
    return r.ok() ? id : std::string();
  }

  // Keys separated by spaces, pressed one after another.
  void Key(const std::string& keys) {
    std::vector<std::string> args = {"key", "--delay", "80"};
    std::istringstream in(keys);
    for (std::string k; in >> k;) args.push_back(k);
    ASSERT_TRUE(Xdo(args).ok()) << keys;
  }
  void Type(const std::string& text) { ASSERT_TRUE(Xdo({"type", "--delay", "30", text}).ok()) << text; }
  // Alt and the label's letter, then the value over what the field held.
  void Fill(const std::string& mnemonic, const std::string& value) {
    Key("alt+" + mnemonic);
    Key("ctrl+a");
    Type(value);
  }

  std::string Clipboard() {
    auto r = kv::test::RunProgram({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, "", std::chrono::seconds(10));
    return r.ok() ? r.out : std::string();
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(RavelinGui, SetupByKeyboardRunsTheCheckShowsTheLogAndSavesTheConfiguration) {
  kv::test::Peer server("pop3");
  ASSERT_TRUE(server.Start({"bob", "s3cret"}));
  for (const char* f : {"01-unsubscribe-subject.eml", "03-returned-copy.eml", "06-ordinary.eml"})
    ASSERT_TRUE(server.Pop3AddMessage("bob", test::ReadFixture(f)));
  ASSERT_EQ(test::MaildirFiles(server.dir(), "bob"), 3);

  pid_ = Spawn();
  ASSERT_GT(pid_, 0);
  std::string window;
  ASSERT_TRUE(WaitFor([&] { return !(window = FindWindow("Korvo Ravelin")).empty(); }, std::chrono::seconds(60)))
      << "the window did not appear";
  ASSERT_TRUE(Xdo({"windowfocus", "--sync", window}).ok());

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
  ASSERT_EQ(FindWindow("Korvo Ravelin"), window);
  ASSERT_TRUE(Xdo({"windowfocus", "--sync", window}).ok());

  Key("alt+s");  // Start
  const std::string list = work + "/exlist.csv";
  auto entries = [&] { return Lower(Slurp(list)); };
  bool done = WaitFor([&] {
    return Slurp(work + "/ravelin.log").find("Log Finished") != std::string::npos &&
           test::MaildirFiles(server.dir(), "bob") == 1;
  });
  ASSERT_TRUE(done) << "log file:\n" << Slurp(work + "/ravelin.log") << "\nserver:\n" << server.Logs();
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
  EXPECT_NE(shown.find("Connecting to '127.0.0.1' ..."), std::string::npos) << shown;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Key("Down Down Down Return");
    opened = WaitFor([&] { return !FindWindow("Save As").empty(); }, std::chrono::seconds(10));
    if (!opened) Key("Escape");
  }
  ASSERT_TRUE(opened) << "no Save As dialog";
  Type(saved);
  // Return closes a completion popup first when one shows.
  ASSERT_TRUE(WaitFor([&] {
    if (FindWindow("Save As").empty()) return true;
    Key("Return");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return FindWindow("Save As").empty();
  }));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(saved); })) << "not saved";
  EXPECT_EQ(Slurp(saved).find("s3cret"), std::string::npos) << "the password is stored protected";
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
  ASSERT_TRUE(Xdo({"windowfocus", "--sync", window}).ok());
  Key("alt+c");
  int status = -1;
  ASSERT_TRUE(WaitExit(std::chrono::seconds(30), &status)) << "Close did not end the program";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kv::checker
