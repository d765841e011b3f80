// Starting, finding and stopping the real relay program by its lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sys/sys.h"
#include "relay/config/core/relay_control.h"
#include "relay/server/relay_process.h"
#include "relay/config/tests/installed_relay.h"
#include "relay/server/tests/relay_fixture.h"

namespace kv::relaycfg {
namespace {

using namespace std::chrono_literals;
using kv::relay::test::RegDword;
using kv::relay::test::RegString;
using kv::relay::test::WaitFor;
using kv::relay::test::WriteRelaySettings;

class RelayControl : public test::InstalledRelay {
 protected:
  template <class W>
  WatchState Follow(const W& watch) {
    WatchState s;
    while ((s = watch.Poll()) == WatchState::Pending) std::this_thread::sleep_for(20ms);
    return s;
  }
};

TEST_F(RelayControl, LaunchFindAndStopByTheLock) {
  WriteRelaySettings(settingsDir, CompleteSettings());
  EXPECT_EQ(RelaySettingsProblem(), "");
  EXPECT_FALSE(IsRelayRunning(root));
  std::string error;
  EXPECT_EQ(RequestRelayStop(nullptr, &error), StopRequest::NotRunning);

  const auto pid = LaunchRelay(root, &error);
  ASSERT_TRUE(pid) << error;
  ASSERT_EQ(Follow(LaunchWatch(*pid, 20s)), WatchState::Done);
  EXPECT_TRUE(IsRelayRunning(root));
  EXPECT_FALSE(IsRelayRunning(""));  // no root folder: no relay of ours
  EXPECT_EQ(RunningRelayPid(), *pid);

  // A second launch: that relay ends at once and leaves the first running,
  // which counts as launched.
  const auto second = LaunchRelay(root, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(Follow(LaunchWatch(*second, 20s)), WatchState::Done);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(*second); }, 10s));
  EXPECT_EQ(RunningRelayPid(), *pid);

  int stopped = 0;
  ASSERT_EQ(RequestRelayStop(&stopped, &error), StopRequest::Signalled) << error;
  EXPECT_EQ(stopped, *pid);
  ASSERT_EQ(Follow(StopWatch(20s)), WatchState::Done);
  EXPECT_FALSE(IsRelayRunning(root));
  // It ended through its normal path: the busy event is gone with it.
  EXPECT_EQ(kv::sys::WaitNamedEvent(kv::relay::kRelayBusyEventName, 0ms), kv::sys::WaitResult::NoSuchEvent);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(*pid); }, 10s));
}

// A relay whose port another program holds runs on (it delivers what is
// queued) and says it has no listener; once it ends, the file it may leave
// behind does not make the next relay look the same.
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
  const auto pid = LaunchRelay(root, &error);
  ASSERT_TRUE(pid) << error;
  EXPECT_EQ(Follow(LaunchWatch(*pid, 20s)), WatchState::NoListener);
  EXPECT_TRUE(IsRelayRunning(root));

  // Killed: the event's file stays, but no relay holds it.
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(*pid); }, 10s));
  ::close(taken);
  const auto next = LaunchRelay(root, &error);
  ASSERT_TRUE(next) << error;
  EXPECT_EQ(Follow(LaunchWatch(*next, 20s)), WatchState::Done);
  ASSERT_EQ(RequestRelayStop(nullptr, &error), StopRequest::Signalled) << error;
  ASSERT_EQ(Follow(StopWatch(20s)), WatchState::Done);
  EXPECT_EQ(kv::sys::WaitNamedEvent(kv::relay::kRelayNoListenerEventName, 0ms), kv::sys::WaitResult::Signalled);
}

TEST_F(RelayControl, ALaunchThatEndsWithoutTheLockFails) {
  // No DNS servers: the relay refuses to run.
  WriteRelaySettings(settingsDir, {RegString("RootPath", root), RegDword("ListenPort", port)});
  EXPECT_EQ(RelaySettingsProblem(), kv::relay::kNotConfiguredText);
  std::string error;
  const auto pid = LaunchRelay(root, &error);
  ASSERT_TRUE(pid) << error;
  EXPECT_EQ(Follow(LaunchWatch(*pid, 20s)), WatchState::Failed);

  // No relay program in the folder, or no folder at all.
  EXPECT_FALSE(LaunchRelay(base + "/elsewhere", &error));
  EXPECT_FALSE(LaunchRelay("", &error));
  EXPECT_FALSE(LaunchRelay("relative/root", &error));
  EXPECT_EQ(RelayProgramPath("/opt/relay"), "/opt/relay/RelaySrv");
  EXPECT_EQ(RelayProgramPath("/opt/relay/"), "/opt/relay/RelaySrv");
}

}  // namespace
}  // namespace kv::relaycfg
