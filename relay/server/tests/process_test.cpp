#include "platform/sys/sys.h"
#include "relay/server/relay_process.h"
#include "relay/server/tests/relay_fixture.h"

namespace kv::relay {
namespace {

using namespace std::chrono_literals;
using test::RegDword;
using test::RegString;
using test::RelayProgram;
using test::WaitFor;
using test::WriteRelaySettings;

using RelayProcess = RelayProgram;

TEST_F(RelayProcess, IncompleteSettingsEndWithTheMessageAndCode1) {
  const std::vector<std::vector<std::string>> settings = {
      {},                                                                  // no section at all
      {RegString("RootPath", "/tmp")},                                     // no DNS servers
      {RegString("RootPath", "/tmp"), RegDword("NumberDNSNames", 2), RegString("DNSName0", "127.0.0.1")},
      {RegDword("NumberDNSNames", 1), RegString("DNSName0", "127.0.0.1")},  // no root
  };
  for (const auto& s : settings) {
    if (!s.empty()) WriteRelaySettings(settingsDir, s);
    pid_t p = Start();
    EXPECT_EQ(Finish(p, 10s), 1);
    EXPECT_NE(Output().find(kNotConfiguredText), std::string::npos) << Output();
    // Nothing else was started: no busy event.
    EXPECT_EQ(kv::sys::WaitNamedEvent(kRelayBusyEventName, 0ms), kv::sys::WaitResult::NoSuchEvent);
  }
}

TEST_F(RelayProcess, SecondInstanceEndsAtOnceAndTheFirstStopsCleanlyOnSigterm) {
  WriteRelaySettings(settingsDir, CompleteSettings());
  pid_t first = Start("first.out");
  ASSERT_TRUE(WaitFor([] { return kv::sys::NamedMutex::IsHeld(kRelayMutexName); }, 10s)) << Output("first.out");
  // Once running, the busy event exists and is signalled.
  ASSERT_TRUE(WaitFor([] { return kv::sys::WaitNamedEvent(kRelayBusyEventName, 0ms) == kv::sys::WaitResult::Signalled; },
                      10s));
  pid_t second = Start("second.out");
  EXPECT_EQ(Finish(second, 10s), 0);
  EXPECT_EQ(Output("second.out"), "");
  EXPECT_EQ(test::WaitExit(first, 0ms), -1) << "the first relay still runs";
  EXPECT_TRUE(test::Exists(root + "Que"));

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(Finish(first, 10s), 0);
  EXPECT_FALSE(kv::sys::NamedMutex::IsHeld(kRelayMutexName));
  EXPECT_EQ(kv::sys::WaitNamedEvent(kRelayBusyEventName, 0ms), kv::sys::WaitResult::NoSuchEvent);
}

TEST_F(RelayProcess, SigintAlsoEndsIt) {
  WriteRelaySettings(settingsDir, CompleteSettings());
  pid_t p = Start();
  ASSERT_TRUE(WaitFor([] { return kv::sys::NamedMutex::IsHeld(kRelayMutexName); }, 10s)) << Output();
  ASSERT_EQ(::kill(p, SIGINT), 0);
  EXPECT_EQ(Finish(p, 10s), 0);
}

}  // namespace
}  // namespace kv::relay
