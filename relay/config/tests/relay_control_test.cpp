// Starting, finding and stopping the real relay program by its lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/sys/sys.h"
#include "relay/config/core/relay_control.h"
#include "relay/config/core/relay_launch.h"
#include "relay/server/relay_process.h"
#include "relay/config/tests/installed_relay.h"
#include "relay/server/tests/relay_fixture.h"

namespace kv::relaycfg {
namespace {

using namespace std::chrono_literals;
using kv::relay::test::RegDword;
using kv::relay::test::RegString;
using kv::relay::test::WaitFor;
using kv::test::ProcessAlive;
using kv::relay::test::WriteRelaySettings;

class RelayControl : public test::InstalledRelay {
 protected:
  template <class W>
  WatchReport FollowReport(const W& watch) {
    WatchReport r;
    while ((r = watch.Poll()).state == WatchState::Pending) std::this_thread::sleep_for(20ms);
    return r;
  }
  template <class W>
  WatchState Follow(const W& watch) {
    return FollowReport(watch).state;
  }
};

TEST_F(RelayControl, LaunchFindAndStopByTheLock) {
  WriteRelaySettings(settingsDir, CompleteSettings());
  EXPECT_EQ(RelaySettingsProblem(), "");
  EXPECT_FALSE(IsRelayRunning(root));
  std::string error;
  EXPECT_EQ(RequestRelayStop(nullptr, &error), StopRequest::NotRunning);

  const auto launched = LaunchRelay(root, &error);
  ASSERT_TRUE(launched) << error;
  ASSERT_EQ(Follow(*launched), WatchState::Done);
  const int pid = launched->pid();
  EXPECT_TRUE(IsRelayRunning(root));
  EXPECT_FALSE(IsRelayRunning(""));  // no root folder: no relay of ours
  EXPECT_EQ(RunningRelayPid(), pid);
  // It said so once its busy event was there.
  EXPECT_EQ(kv::sys::WaitNamedEvent(kv::relay::kRelayBusyEventName, 0ms), kv::sys::WaitResult::Signalled);

  // A second launch: that relay ends at once and leaves the first running,
  // which counts as launched.
  const auto second = LaunchRelay(root, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(Follow(*second), WatchState::Done);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(second->pid()); }, 10s));
  EXPECT_EQ(RunningRelayPid(), pid);

  int stopped = 0;
  ASSERT_EQ(RequestRelayStop(&stopped, &error), StopRequest::Signalled) << error;
  EXPECT_EQ(stopped, pid);
  ASSERT_EQ(Follow(StopWatch(20s)), WatchState::Done);
  EXPECT_FALSE(IsRelayRunning(root));
  // It ended through its normal path: the busy event is gone with it.
  EXPECT_EQ(kv::sys::WaitNamedEvent(kv::relay::kRelayBusyEventName, 0ms), kv::sys::WaitResult::NoSuchEvent);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(pid); }, 10s));
}

// A relay whose port another program holds runs on (it delivers what is
// queued) and says it has no listener, and why; the next relay, with the
// port free again, listens.
TEST_F(RelayControl, ALaunchWhosePortIsTakenIsFollowedAsRunningWithoutItsListener) {
  WriteRelaySettings(settingsDir, CompleteSettings());
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  std::string error;
  const auto launched = LaunchRelay(root, &error);
  ASSERT_TRUE(launched) << error;
  const WatchReport report = FollowReport(*launched);
  EXPECT_EQ(report.state, WatchState::NoListener);
  EXPECT_NE(report.reason.find("cannot listen on port " + std::to_string(port)), std::string::npos) << report.reason;
  EXPECT_TRUE(IsRelayRunning(root));

  ::kill(launched->pid(), SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(launched->pid()); }, 10s));
  ::close(taken);
  const auto next = LaunchRelay(root, &error);
  ASSERT_TRUE(next) << error;
  EXPECT_EQ(Follow(*next), WatchState::Done);
  ASSERT_EQ(RequestRelayStop(nullptr, &error), StopRequest::Signalled) << error;
  ASSERT_EQ(Follow(StopWatch(20s)), WatchState::Done);
}

// A relay that cannot start says why, and the launch hands its words on:
// incomplete settings, a lock file it cannot open (a folder in its place
// stops root too), and no folder to make its home in. Where the home can be
// written, its log says the same.
TEST_F(RelayControl, ALaunchThatCannotStartFailsWithTheRelaysReason) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    std::function<void()> prepare;
    std::string reason;  // in the relay's words
    bool logged;
  };
  auto settingsWith = [&](std::vector<std::string> extra) {
    auto s = CompleteSettings();
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
  };
  const std::string file = base + "/a-file";
  const Case cases[] = {
      {"no DNS servers",
       {RegString("RootPath", root), RegDword("ListenPort", port), RegDword("LogSizeInMB", 1)},
       [] {},
       kv::relay::kNotConfiguredText,
       true},
      {"lock file unusable", CompleteSettings(),
       [&] { std::filesystem::create_directories(root + "RelaySrv.lock"); },
       "cannot open " + root + "RelaySrv.lock: Is a directory", true},
      {"home under a file", settingsWith({RegString("RootPath", file + "/relay")}),
       [&] { std::ofstream(file) << "x"; },
       "cannot create " + file + "/relay/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRelaySettings(settingsDir, c.settings);
    c.prepare();
    std::string error;
    const auto launched = LaunchRelay(root, &error);
    ASSERT_TRUE(launched) << error;
    const WatchReport report = FollowReport(*launched);
    EXPECT_EQ(report.state, WatchState::Failed);
    EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
    EXPECT_EQ(kv::relay::test::ReadFile(root + "RelaySrv.log").find(c.reason) != std::string::npos, c.logged)
        << kv::relay::test::ReadFile(root + "RelaySrv.log");
    EXPECT_FALSE(IsRelayRunning(root));
    std::filesystem::remove_all(root + "RelaySrv.lock");
    std::filesystem::remove(root + "RelaySrv.log");
  }
}

// Another relay holds the lock of the home (started from another session,
// which this one's named lock does not show): the queue is served, and the
// launch says so rather than failing.
TEST_F(RelayControl, ALaunchBesideARelayOfAnotherSessionFindsTheQueueServed) {
  WriteRelaySettings(settingsDir, CompleteSettings());
  kv::sys::NamedMutex other;
  ASSERT_TRUE(other.TryLockFile(root + "RelaySrv.lock"));
  std::string error;
  const auto launched = LaunchRelay(root, &error);
  ASSERT_TRUE(launched) << error;
  const WatchReport report = FollowReport(*launched);
  EXPECT_EQ(report.state, WatchState::Served);
  EXPECT_NE(report.reason.find(kv::relay::kAnotherRelayOnTheQueueText), std::string::npos) << report.reason;
  EXPECT_FALSE(IsRelayRunning(root));
}

// RelayCfg's Launch Server over the real relay: the box holds the relay's
// reason.
TEST_F(RelayControl, LaunchServerShowsTheRelaysReason) {
  struct View final : ILaunchView {
    Answer Ask(const std::string&, bool) override { return Answer::Yes; }
    void ShowInfo(const std::string& text) override { boxes.push_back("info: " + text); }
    void ShowWarning(const std::string& text) override { boxes.push_back("warning: " + text); }
    void SetStatus(bool r) override { running = r; }
    void SetBusy(bool) override {}
    std::vector<std::string> boxes;
    bool running = true;
  };
  WriteRelaySettings(settingsDir, CompleteSettings());
  std::filesystem::create_directories(root + "RelaySrv.lock");
  MemoryConfigStore store;
  store.relayKey = true;
  store.Put(kv::settings::StringValue("RootPath", root));
  GeneralPage page(store);
  page.Load();
  RealRelayControl relay;
  View view;
  RelayLaunch flow(page, relay, view);
  flow.Launch();
  ASSERT_TRUE(WaitFor([&] {
    flow.Poll();
    return !flow.Busy();
  }, 30s));
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0], std::string("warning: ") + launch_text::kCouldNotLaunch +
                               "\n\nSMTP Server Error: cannot open " + root + "RelaySrv.lock: Is a directory");
  EXPECT_FALSE(view.running);
}

TEST_F(RelayControl, ALaunchWithoutAProgramOrFolderFails) {
  std::string error;

  // No relay program in the folder, or no folder at all.
  EXPECT_FALSE(LaunchRelay(base + "/elsewhere", &error));
  EXPECT_FALSE(LaunchRelay("", &error));
  EXPECT_FALSE(LaunchRelay("relative/root", &error));
  EXPECT_EQ(RelayProgramPath("/opt/relay"), "/opt/relay/RelaySrv");
  EXPECT_EQ(RelayProgramPath("/opt/relay/"), "/opt/relay/RelaySrv");
}

}  // namespace
}  // namespace kv::relaycfg
