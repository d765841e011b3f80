// ravelin's run controls and Results page buttons as a user presses them,
// under Xvfb with real X input against dovecot: Pause holds a run and Resume
// lets it finish, Close is ignored while a run is under way or paused, Clear
// Log empties the view and leaves the log file, Clear Exclusion List asks and
// deletes the file. The outcome is read from the exclusion list, the log
// file, the messages left on the server and the clipboard. A relay between
// the program and dovecot holds a run while a key is pressed, so that the
// run is still under way when the window handles it, on any machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "checker/tests/support/holding_relay.h"
#include "checker/tests/support/keyboard.h"
#include "checker/tests/support/mailbox.h"
#include "tests/peers/peer.h"
#include "tests/xsession/x_session.h"

namespace kv::checker {
namespace {

using namespace kv::xtest;
using test::Fill;
using test::HoldingRelay;
using test::Key;

// The end of a log, for a failure message.
std::string Tail(const std::string& text) { return text.substr(text.size() - std::min<size_t>(text.size(), 300)); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RavelinPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_PEER("pop3");
    ASSERT_TRUE(HaveDisplay()) << "runs under xvfb-run";
    home_ = std::make_unique<Sandbox>("ravelin_paths");
    work_ = home_->dir() + "/work";
    ASSERT_TRUE(server_.Start({"bob", "s3cret"}));
  }
  void TearDown() override {
    app_.Stop();
    home_.reset();
  }

  // The program with its Setup page filled for the dovecot mailbox, reached
  // at `port` (the server's own when 0).
  void OpenAndSetUp(int port = 0) {
    app_ = Program(std::string(KV_BIN_DIR) + "/ravelin", {}, "", home_->dir() + "/ravelin.out");
    ASSERT_TRUE(app_.started());
    window_ = WaitWindow("^Korvo Ravelin$", 60s);
    ASSERT_FALSE(window_.empty()) << "the window did not appear";
    ASSERT_TRUE(Focus(window_));
    Fill("b", "0");
    Fill("e", List());
    Fill("l", LogFile());
    Fill("o", "127.0.0.1:" + std::to_string(port != 0 ? port : server_.port()));
    Fill("n", "bob");
    Fill("w", "s3cret");
  }
  std::string List() const { return work_ + "/exlist.csv"; }
  std::string LogFile() const { return work_ + "/ravelin.log"; }
  int OnServer() { return test::MaildirFiles(server_.dir(), "bob"); }
  // A window of the program other than the main one with the same title
  // (its message boxes carry the program's title).
  std::string WaitBox() {
    std::string box;
    WaitFor([&] {
      for (const std::string& w : Lines(Xdo({"search", "--onlyvisible", "--name", "^Korvo Ravelin$"})))
        if (w != window_) box = w;
      return !box.empty();
    });
    return box;
  }

  // What the Results page's view holds, as the user copies it (Ctrl+A,
  // Ctrl+C: the view has the focus since the page was shown); "" when no
  // copy came. The window handles the keys in the order they come, so a
  // copy that arrives tells that every key sent before it has been handled,
  // and its text is the view as the window had filled it by then.
  std::string ViewText() {
    if (!Focus(window_)) return "";  // the program has ended
    return CopiedText([] { Key("ctrl+a ctrl+c"); }, 5s);
  }
  // Copied until the view shows the run of `messages` requests under way:
  // its requests being processed, not its end. The window fills the view
  // in the order of the run's reports, the first of which tells it that the
  // run is under way and the last that it has ended.
  bool WaitUntilShownUnderWay(int messages) {
    return WaitFor([&] {
      const std::string view = ViewText();
      return view.find(" of " + std::to_string(messages) + " ...") != std::string::npos &&
             view.find("Log Finished") == std::string::npos;
    });
  }
  // Whether every request that the log says was taken up is done, as the
  // log and the list are now: its entry on the list and its line in the
  // log. A paused run holds only between two requests.
  bool RequestsDone(std::string* log, std::string* list) {
    *log = ReadFile(LogFile());
    *list = ReadFile(List());
    const size_t begun = Count(*log, "Processing message");
    return begun > 0 && Count(*log, "appended to exclusion list") == begun && Count(*list, ",remove") == begun;
  }

  std::unique_ptr<Sandbox> home_;
  std::string work_, window_;
  kv::test::Peer server_{"pop3"};
  Program app_;
};

TEST_F(RavelinPaths, PauseHoldsTheRunResumeFinishesItCloseWaitsForTheEnd) {
  // Unsubscribe requests, each put on the list and deleted. The program
  // reaches the server through a relay that holds the run while Pause and
  // Close are pressed: it waits for the header it asked for, and can
  // neither go on nor end before the window has handled the key.
  const int total = 1000;
  const std::string request = test::ReadFixture("01-unsubscribe-subject.eml");
  ASSERT_TRUE(server_.Pop3AddMessage("bob", request, total));
  HoldingRelay relay(server_.port());
  ASSERT_NE(relay.port(), 0);
  relay.HoldAt("TOP 5 ");
  OpenAndSetUp(relay.port());

  Key("alt+s");  // Start
  ASSERT_TRUE(WaitFor([&] { return relay.Holding(); })) << ReadFile(LogFile());
  Key("ctrl+Next");  // the Results page, whose view tells what the window knows of the run
  ASSERT_TRUE(WaitUntilShownUnderWay(total)) << ReadFile(LogFile());
  Key("alt+p");  // Pause
  ASSERT_TRUE(WaitUntilShownUnderWay(total)) << "Pause: " << ReadFile(LogFile());
  relay.Release();
  // Held once the fifth request, under way when Pause came, is done: the
  // log and the list stand still short of the end.
  std::string log, list;
  ASSERT_TRUE(WaitFor([&] { return RequestsDone(&log, &list); }, 60s)) << Tail(log);
  ASSERT_EQ(log.find("Log Finished"), std::string::npos) << "the run ended before Pause: " << Tail(log);
  const size_t held = Count(list, ",remove");
  EXPECT_LT(held, static_cast<size_t>(total));
  EXPECT_GE(held, 2u);
  EXPECT_EQ(held, 5u) << Tail(log);

  // Close is ignored while the run is paused (a copy of the view taken after
  // it tells that the window has handled it).
  Key("alt+c");
  ASSERT_TRUE(WaitUntilShownUnderWay(total)) << "Close: the program alive: " << app_.Alive();
  EXPECT_TRUE(app_.Alive());
  EXPECT_EQ(ReadFile(List()), list);
  EXPECT_EQ(ReadFile(LogFile()), log);

  // Resume: the run goes on to its end; every request is on the list once
  // and gone from the server.
  Key("alt+r");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("Log Finished") != std::string::npos; }, 120s))
      << ReadFile(LogFile()).substr(0, 2000);
  EXPECT_EQ(Count(ReadFile(List()), "Ann.Reader@example.org,remove"), static_cast<size_t>(total));
  EXPECT_NE(ReadFile(LogFile()).find("Processing message " + std::to_string(total) + " of " + std::to_string(total)),
            std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return OnServer() == 0; }, 30s)) << OnServer();

  // A second run, Close while it is under way (held at its third request):
  // ignored until it ends.
  const int second = 300;
  ASSERT_TRUE(server_.Pop3AddMessage("bob", request, second));
  relay.HoldAt("TOP 3 ");
  ASSERT_TRUE(Focus(window_));
  Key("alt+s");
  ASSERT_TRUE(WaitFor([&] { return relay.Holding(); })) << ReadFile(LogFile());
  ASSERT_TRUE(WaitUntilShownUnderWay(second)) << ReadFile(LogFile());
  Key("alt+c");
  ASSERT_TRUE(WaitUntilShownUnderWay(second)) << "Close: the program alive: " << app_.Alive();
  EXPECT_TRUE(app_.Alive());
  relay.Release();
  ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(LogFile()), "Log Finished") == 2; }, 120s));
  EXPECT_TRUE(app_.Alive()) << "Close during the run ended the program";
  EXPECT_EQ(Count(ReadFile(List()), ",remove"), static_cast<size_t>(total + second));
  ASSERT_TRUE(Focus(window_));
  Key("alt+c");
  EXPECT_EQ(app_.Wait(30s), std::optional<int>(0));
}

TEST_F(RavelinPaths, ClearLogEmptiesTheViewClearExclusionListDeletesTheFile) {
  ASSERT_TRUE(server_.Pop3AddMessage("bob", test::ReadFixture("03-returned-copy.eml")));
  OpenAndSetUp();
  Key("alt+s");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("Log Finished") != std::string::npos; }))
      << ReadFile(LogFile());
  ASSERT_NE(ReadFile(List()).find("carl.gone@lost.example.com,bounce"), std::string::npos);
  const std::string logFile = ReadFile(LogFile());

  // The Results page: the view holds the run's log.
  Key("ctrl+Next");
  std::string shown;
  ASSERT_TRUE(WaitFor([&] {
    Key("ctrl+a");
    Key("ctrl+c");
    shown = Clipboard();
    return shown.find("Log Finished") != std::string::npos;
  })) << shown;

  // Clear Log: the view is empty (nothing to copy: the clipboard keeps what
  // it held), the log file is as it was.
  const std::string marker = home_->dir() + "/marker.txt";
  std::ofstream(marker) << "marker";
  Program owner("/usr/bin/xclip", {"-quiet", "-selection", "clipboard", "-i", marker}, "", "/dev/null");
  ASSERT_TRUE(WaitFor([] { return Clipboard() == "marker"; }));
  ASSERT_TRUE(Focus(window_));
  Key("alt+l");
  std::this_thread::sleep_for(1s);
  Key("shift+Tab");  // back into the view
  Key("ctrl+a");
  Key("ctrl+c");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Clipboard(), "marker") << "the view still holds text";
  EXPECT_EQ(ReadFile(LogFile()), logFile);
  owner.Stop();

  // Clear Exclusion List: asked; No keeps the file, Yes deletes it.
  ASSERT_TRUE(Focus(window_));
  Key("alt+e");
  std::string box = WaitBox();
  ASSERT_FALSE(box.empty()) << ScreenForFailure("ravelin_clear_no");
  Press(box, {"alt+n"});
  ASSERT_TRUE(WaitFor(
      [] { return Lines(Xdo({"search", "--onlyvisible", "--name", "^Korvo Ravelin$"})).size() == 1; }, 20s));
  EXPECT_TRUE(std::filesystem::exists(List()));
  ASSERT_TRUE(Focus(window_));
  Key("alt+e");
  box = WaitBox();
  ASSERT_FALSE(box.empty()) << ScreenForFailure("ravelin_clear_yes");
  Press(box, {"alt+y"});
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(List()); }));
  EXPECT_TRUE(app_.Alive());
}

}  // namespace
}  // namespace kv::checker
