// RelayCfg's page commands as a user gives them, under Xvfb with real X
// input: Retrieve DNS (the system's name servers, here dnsmasq on 127.0.0.1,
// checked and added), the duplicate-address warning, Remove, the Failed
// Messages page's attempts and interval, the Server Log page's Refresh and
// Clear. The outcome is read from machine.reg, the relay's log file and the
// X selection.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "relay/config/core/pages.h"
#include "relay/config/tests/installed_relay.h"
#include "relay/config/tests/x_selection.h"
#include "relay/server/tests/relay_fixture.h"
#include "tests/peers/peer.h"
#include "tests/xsession/x_session.h"

namespace kv::relaycfg {
namespace {

using namespace kv::xtest;
using kv::relay::test::RegDword;
using kv::relay::test::RegString;

constexpr auto kKeyGap = 500ms;
constexpr auto kTyping = 60ms;

std::string Shot(const std::string& name) { return ScreenForFailure("relaycfg-paths-" + name); }

class RelayCfgPaths : public test::InstalledRelay {
 protected:
  void TearDown() override {
    if (app > 0) {
      ::kill(app, SIGKILL);
      kv::relay::test::WaitExit(app, 5s);
    }
    InstalledRelay::TearDown();
  }
  std::string MachineReg() { return ReadFile(settingsDir + "/machine.reg"); }
  bool RegHas(const std::string& line) { return MachineReg().find(line) != std::string::npos; }
  // The check window after Apply or Retrieve DNS, once the check is done.
  void CheckDone(const std::vector<std::string>& keys) {
    const std::string done = WaitWindow("^Done\\.$");
    ASSERT_FALSE(done.empty()) << Shot("check");
    Keys(done, keys, kKeyGap);
    ASSERT_TRUE(WaitGone("^Done\\.$")) << Shot("check-gone");
  }
  pid_t app = -1;
};

TEST_F(RelayCfgPaths, RetrieveDnsDuplicateRemoveFailedMessagesAndServerLog) {
  KV_REQUIRE_PEER("dnsmasq");
  ASSERT_TRUE(HaveDisplay()) << "run under xvfb-run";
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start({})) << dns.Logs();
  kv::test::XSelection selection;
  ASSERT_TRUE(selection.ok());

  kv::relay::test::WriteRelaySettings(
      settingsDir, {RegString("RootPath", root), RegDword("NumberDNSNames", 0), RegDword("ListenPort", port),
                    RegDword("DnsPort", static_cast<unsigned>(dns.port())), RegDword("LogSizeInMB", 1),
                    RegDword("MaxRetries", 3), RegDword("RetryInterval", 600), RegString("ResultsFolder", resultsDir)});
  kv::relay::test::WriteFile(settingsDir + "/user.reg",
                             "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_CURRENT_USER\\Software\\Korvo Software\\RelayCfg\\General]\r\n"
                             "\"PredefinedHostCount\"=dword:00000001\r\n"
                             "\"PredefinedHostName1\"=\"mx1.example.test\"\r\n");
  // The system's name servers: dnsmasq's address.
  const std::string resolv = base + "/resolv.conf";
  kv::relay::test::WriteFile(resolv, "# test\nnameserver 127.0.0.1\n");
  const std::string log = RelayLogPath(root);
  kv::relay::test::WriteFile(log, "[1] Server started\r\n[2] Delivery to mx1.example.test: marker-7731\r\n");

  app = kv::relay::test::Spawn({std::string(KV_BIN_DIR) + "/RelayCfg"},
                               {"KORVO_SETTINGS_DIR=" + settingsDir, "KORVO_RUNTIME_DIR=" + runtimeDir,
                                "KORVO_RESOLV_CONF=" + resolv, "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"},
                               base + "/relaycfg.out");
  const std::string sheet = WaitWindow("^SMTP Server Configuration Utility$");
  ASSERT_FALSE(sheet.empty()) << ReadFile(base + "/relaycfg.out");

  // Retrieve DNS: the check asks dnsmasq; Add puts it in the list.
  Keys(sheet, {"alt+d"}, kKeyGap);
  CheckDone({"alt+a"});
  EXPECT_NE(ReadFile(dns.File("dnsmasq.log")).find("mx1.example.test"), std::string::npos) << dns.Logs();

  // The same address typed again: the warning, and the list keeps one.
  Type(sheet, "127.0.0.1", kTyping);
  Keys(sheet, {"alt+a"}, kKeyGap);
  const std::string warning = WaitWindow("^RelayCfg$");
  ASSERT_FALSE(warning.empty()) << Shot("duplicate");
  Keys(warning, {"Return"}, kKeyGap);
  ASSERT_TRUE(WaitGone("^RelayCfg$"));

  // Another one added, Apply: both saved (the check runs again).
  Keys(sheet, {"End"}, kKeyGap);
  Keys(sheet, std::vector<std::string>(9, "BackSpace"), kKeyGap);
  Type(sheet, "127.0.0.2", kTyping);
  Keys(sheet, {"alt+a", "alt+p"}, kKeyGap);
  ASSERT_TRUE(WaitFor([&] { return RegHas("\"NumberDNSNames\"=dword:00000002"); })) << MachineReg() << Shot("apply");
  EXPECT_TRUE(RegHas("\"DNSName0\"=\"127.0.0.1\"")) << MachineReg();
  EXPECT_TRUE(RegHas("\"DNSName1\"=\"127.0.0.2\"")) << MachineReg();
  CheckDone({"Escape"});

  // Remove the selected (last added) one, Apply: one left.
  Keys(sheet, {"alt+r", "alt+p"}, kKeyGap);
  ASSERT_TRUE(WaitFor([&] { return RegHas("\"NumberDNSNames\"=dword:00000001"); })) << MachineReg() << Shot("remove");
  EXPECT_TRUE(RegHas("\"DNSName0\"=\"127.0.0.1\"")) << MachineReg();
  CheckDone({"Escape"});

  // Failed Messages: 7 attempts, 2 hours 30 minutes apart.
  Keys(sheet, {"ctrl+Next", "alt+m", "ctrl+a"}, kKeyGap);
  Type(sheet, "7", kTyping);
  for (const char* v : {"0", "2", "30"}) {
    Keys(sheet, {"Tab", "ctrl+a"}, kKeyGap);
    Type(sheet, v, kTyping);
  }
  Keys(sheet, {"alt+p"}, kKeyGap);
  ASSERT_TRUE(WaitFor([&] { return RegHas("\"MaxRetries\"=dword:00000007"); })) << MachineReg() << Shot("failed");
  EXPECT_TRUE(RegHas("\"RetryInterval\"=dword:00002328")) << MachineReg();  // 9000 seconds

  // Server Log: Refresh shows the log's end (read from the view, the first
  // field of the page), Clear empties the file.
  Keys(sheet, {"ctrl+Next", "alt+r"}, kKeyGap);
  Click(sheet, 300, 120);  // into the view, which fills the page's top
  Keys(sheet, {"ctrl+a"}, kKeyGap);
  std::string shown;
  EXPECT_TRUE(WaitFor([&] { return (shown = selection.Primary().value_or("")).find("marker-7731") != std::string::npos; }))
      << shown << Shot("log");
  EXPECT_NE(shown.find("[1] Server started"), std::string::npos) << shown;
  // From the view past Refresh to Clear (Alt+C only moves the focus: the
  // sheet's Cancel shares it).
  Keys(sheet, {"Tab", "Tab", "space"}, kKeyGap);
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(log) && std::filesystem::file_size(log) == 0; }))
      << ReadFile(log) << Shot("clear");

  // Esc cancels the sheet and ends the program; what was applied stays.
  Keys(sheet, {"Escape"}, kKeyGap);
  EXPECT_EQ(kv::relay::test::WaitExit(app, 20s), 0) << ReadFile(base + "/relaycfg.out");
  app = -1;
  EXPECT_TRUE(RegHas("\"MaxRetries\"=dword:00000007")) << MachineReg();
}

}  // namespace
}  // namespace kv::relaycfg
