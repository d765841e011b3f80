// RelayCfg itself under Xvfb, driven with real X input (xdotool): a DNS
// server added and applied (machine.reg holds it, the check asks a resolving
// and a silent server), the relay launched (it listens on its port), the
// queue statistics of messages sent to it read off the Statistics page, the
// relay stopped (its process ends cleanly), and the sheet cancelled.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/sys/sys.h"
#include "relay/config/core/queue_count.h"
#include "relay/config/core/relay_control.h"
#include "relay/server/relay_process.h"
#include "relay/server/tests/relay_fixture.h"
#include "relay/config/tests/installed_relay.h"
#include "relay/config/tests/x_selection.h"
#include "relay/config/tests/silent_server.h"
#include "tests/peers/peer.h"
#include "tests/xsession/x_session.h"

namespace kv::relaycfg {
namespace {

using test::SilentServer;
using kv::test::ProcessAlive;

using namespace kv::xtest;
using kv::relay::test::RegDword;
using kv::relay::test::RegString;

// Keys and typing at the pace this sheet was proven with on a loaded
// machine: well over the quarter second GTK shows a button activated from
// the keyboard pressed.
constexpr auto kKeyGap = 500ms;
constexpr auto kTyping = 60ms;

std::string Shot(const std::string& name) { return ScreenForFailure("relaycfg-" + name); }

bool Listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class RelayCfgGui : public test::InstalledRelay {
 protected:
  void TearDown() override {
    if (app > 0) {
      ::kill(app, SIGKILL);
      kv::relay::test::WaitExit(app, 5s);
    }
    InstalledRelay::TearDown();
  }
  pid_t app = -1;
};

TEST_F(RelayCfgGui, ConfigureLaunchWatchAndStopTheRelay) {
  KV_REQUIRE_PEER("dnsmasq");
  ASSERT_TRUE(HaveDisplay()) << "run under xvfb-run";
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start({})) << dns.Logs();
  SilentServer silent("127.0.0.2", dns.port());
  ASSERT_TRUE(silent.ok());
  kv::test::XSelection selection;
  ASSERT_TRUE(selection.ok());

  // The relay listens on a high port, asks dnsmasq's port, and delivers to a
  // port where nobody listens, so that what it gets stays queued.
  const kv::test::ClosedPort delivery;
  const int deliveryPort = delivery.port();
  kv::relay::test::WriteRelaySettings(
      settingsDir, {RegString("RootPath", root), RegDword("NumberDNSNames", 0), RegDword("ListenPort", port),
                    RegDword("DnsPort", static_cast<unsigned>(dns.port())),
                    RegDword("DeliveryPort", static_cast<unsigned>(deliveryPort)), RegDword("LogSizeInMB", 1),
                    RegString("ResultsFolder", resultsDir)});
  // The check's test names: one the zone knows, one left empty (replaced).
  kv::relay::test::WriteFile(settingsDir + "/user.reg",
                             "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_CURRENT_USER\\Software\\Korvo Software\\RelayCfg\\General]\r\n"
                             "\"PredefinedHostCount\"=dword:00000002\r\n"
                             "\"PredefinedHostName1\"=\"mx1.example.test\"\r\n");

  app = kv::relay::test::Spawn({std::string(KV_BIN_DIR) + "/RelayCfg"},
                               {"KORVO_SETTINGS_DIR=" + settingsDir, "KORVO_RUNTIME_DIR=" + runtimeDir,
                                "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"},
                               base + "/relaycfg.out");
  const std::string sheet = WaitWindow("^SMTP Server Configuration Utility$");
  ASSERT_FALSE(sheet.empty()) << ReadFile(base + "/relaycfg.out");
  // The programs' icon on the window.
  const kv::test::ShellResult icon = kv::test::RunProgram({"/usr/bin/xprop", "-id", sheet, "_NET_WM_ICON"});
  EXPECT_NE(icon.out.find("Icon ("), std::string::npos) << icon.out << icon.err;

  // Two servers typed into the address field (which has the focus), each
  // added with Alt+A, then Apply (Alt+P).
  Type(sheet, "127.0.0.1", kTyping);
  Keys(sheet, {"alt+a", "End"}, kKeyGap);
  Keys(sheet, std::vector<std::string>(9, "BackSpace"), kKeyGap);
  Type(sheet, "127.0.0.2", kTyping);
  Keys(sheet, {"alt+a", "alt+p"}, kKeyGap);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string reg = ReadFile(settingsDir + "/machine.reg");
        return reg.find("\"NumberDNSNames\"=dword:00000002") != std::string::npos &&
               reg.find("\"DNSName0\"=\"127.0.0.1\"") != std::string::npos &&
               reg.find("\"DNSName1\"=\"127.0.0.2\"") != std::string::npos;
      },
      20s))
      << ReadFile(settingsDir + "/machine.reg") << Shot("apply");

  // Apply checks the saved list: dnsmasq was asked, the silent server was
  // connected to (twice: both names failed there), and the window ends
  // with "Done.".
  const std::string done = WaitWindow("^Done\\.$");
  ASSERT_FALSE(done.empty());
  EXPECT_NE(ReadFile(dns.File("dnsmasq.log")).find("mx1.example.test"), std::string::npos) << dns.Logs();
  EXPECT_TRUE(WaitFor([&] { return silent.connections() == 2; })) << silent.connections();
  // The empty test name was replaced, and written back.
  EXPECT_NE(ReadFile(settingsDir + "/user.reg").find("\"PredefinedHostName2\"=\"b.root-servers.net\""),
            std::string::npos);
  Keys(done, {"Escape"}, kKeyGap);
  ASSERT_TRUE(WaitGone("^Done\\.$"));

  // Launch Server: the relay runs, holds its lock, listens on its port.
  Keys(sheet, {"alt+l"}, kKeyGap);
  std::string box = WaitWindow("^RelayCfg$");
  ASSERT_FALSE(box.empty()) << Shot("launch") << Xdo({"search", "--name", "."});
  ASSERT_TRUE(WaitFor([] { return RunningRelayPid().has_value(); }));
  const int relayPid = *RunningRelayPid();
  EXPECT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(relayPid) + "/exe")
                  .string()
                  .ends_with("/RelaySrv"));
  EXPECT_TRUE(WaitFor([&] { return Listens(port); }));
  Keys(box, {"Return"}, kKeyGap);
  ASSERT_TRUE(WaitGone("^RelayCfg$"));

  // Three messages of two projects.
  const char* send =
      "import smtplib, sys\n"
      "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
      "for pid in sys.argv[2:]:\n"
      "    s.sendmail('a@example.test', ['b@example.test'],\n"
      "               'From: a@example.test\\r\\nTo: b@example.test\\r\\n'\n"
      "               'X-Mailer: test PID{%s}\\r\\nSubject: t\\r\\n\\r\\nbody\\r\\n' % pid)\n"
      "s.quit()\n";
  const auto sent = kv::test::RunProgram(
      {"/usr/bin/python3", "-c", send, std::to_string(port), "aaaa-1111", "aaaa-1111", "bbbb-2222"});
  ASSERT_TRUE(sent.ok()) << sent.err;
  ASSERT_TRUE(WaitFor([&] { return CountQueue(root).value_or(QueueCounts{}).items == 3; }));

  // Statistics page (Ctrl+PgDn three times; on Server Log, Tab first leaves
  // the log view, which keeps Ctrl+PgDn for itself): its fields read by Tab.
  Keys(sheet, {"ctrl+Next", "ctrl+Next", "Tab", "ctrl+Next", "alt+r"}, kKeyGap);
  std::vector<std::string> fields;
  // Read-only fields select nothing on focus: Shift+End selects their text.
  // A placeholder of the test's holds the selection first, so that the
  // field's text is read once the field has taken the selection over,
  // however long a loaded program takes.
  const std::string placeholderFile = base + "/placeholder.txt";
  kv::relay::test::WriteFile(placeholderFile, "placeholder");
  for (int i = 0; i < 4; ++i) {
    Program placeholder("/usr/bin/xclip", {"-quiet", "-selection", "primary", "-i", placeholderFile}, "",
                        "/dev/null");
    ASSERT_TRUE(WaitFor([&] { return selection.Primary() == std::optional<std::string>("placeholder"); }))
        << Shot("placeholder");
    if (i > 0) Keys(sheet, {"Tab"}, kKeyGap);
    Keys(sheet, {"Home", "shift+End"}, kKeyGap);
    std::optional<std::string> field;
    WaitFor([&] { return (field = selection.Primary()) && *field != "placeholder"; }, 60s);
    fields.push_back(field && *field != "placeholder" ? *field : "");
  }
  const std::string seen = [&] {
    std::string s;
    for (const auto& f : fields) s += "[" + f + "]";
    return s;
  }();
  EXPECT_NE(seen.find("[2][3][Running]"), std::string::npos) << "fields: " << seen << Shot("stats");

  // Stop Server (back on General): the relay ends through its clean path.
  Keys(sheet, {"ctrl+Prior", "Tab", "ctrl+Prior", "ctrl+Prior", "alt+s"}, kKeyGap);
  box = WaitWindow("^RelayCfg$");
  ASSERT_FALSE(box.empty()) << Shot("stop");
  EXPECT_FALSE(kv::sys::NamedMutex::IsHeld(kv::relay::kRelayMutexName));
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(relayPid); }));
  EXPECT_EQ(kv::sys::WaitNamedEvent(kv::relay::kRelayBusyEventName, 0ms), kv::sys::WaitResult::NoSuchEvent);
  EXPECT_EQ(CountQueue(root).value_or(QueueCounts{}).items, 3u);  // the queue is kept
  Keys(box, {"Return"}, kKeyGap);
  ASSERT_TRUE(WaitGone("^RelayCfg$"));

  // Esc cancels the sheet and ends the program.
  Keys(sheet, {"Escape"}, kKeyGap);
  EXPECT_EQ(kv::relay::test::WaitExit(app, 20s), 0) << ReadFile(base + "/relaycfg.out");
  app = -1;
}

}  // namespace
}  // namespace kv::relaycfg
