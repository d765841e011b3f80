// A plain install used as a new user would: every program the user starts
// has its bin/ link and desktop entry; the installed RelayCfg, with nothing
// in the profile but the test's DNS and exchanger ports, gets a DNS server
// typed in and applied and its "Launch Server" pressed; the relay it starts
// (the one installed beside it) makes its home in the user's data folder,
// listens on its default port, takes a message and delivers it through
// dnsmasq to the SMTP sink.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/sys/sys.h"
#include "relay/config/core/relay_control.h"
#include "relay/server/relay_process.h"
#include "relay/server/relay_settings.h"
#include "tests/peers/peer.h"
#include "tests/xsession/x_session.h"

namespace kv::install {
namespace {

using namespace std::chrono_literals;
using namespace kv::xtest;

constexpr auto kKeyGap = 500ms;
constexpr auto kTyping = 60ms;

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

// Whether an ordinary program could bind `port` on 127.0.0.1 now.
bool Free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Installed : public ::testing::Test {
 protected:
  void TearDown() override {
    if (auto pid = kv::relaycfg::RunningRelayPid()) ::kill(*pid, SIGKILL);
  }
};

TEST_F(Installed, EveryProgramHasItsLinkAndEntryAndLaunchServerDelivers) {
  KV_REQUIRE_PEER("dnsmasq");
  KV_REQUIRE_PEER("smtp_sink");
  ASSERT_TRUE(HaveDisplay()) << "run under xvfb-run";
  Sandbox box("install");
  const std::string prefix = box.Path("prefix");
  const auto install = kv::test::RunProgram({"/usr/bin/cmake", "--install", KV_BUILD_DIR, "--prefix", prefix}, "",
                                            std::chrono::seconds(180));
  ASSERT_TRUE(install.ok()) << install.out << install.err;

  // Every program the user starts: a link in bin/ to the installed program
  // and a desktop entry that starts it.
  const std::string lib = prefix + "/lib/korvo-mailer";
  struct {
    const char* program;
    const char* entry;
  } programs[] = {{"KvMailer", "korvo-mailer.desktop"},
                  {"RelayCfg", "korvo-relaycfg.desktop"},
                  {"KvqSched", "korvo-kvqsched.desktop"},
                  {"ravelin", "korvo-ravelin.desktop"}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program);
    const std::string link = prefix + "/bin/" + p.program;
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::canonical(link), std::filesystem::canonical(lib + "/" + p.program));
    const std::string entry = ReadFile(prefix + "/share/applications/" + p.entry);
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=\"" + lib + "/" + p.program + "\""), std::string::npos) << entry;
  }
  EXPECT_TRUE(std::filesystem::exists(lib + "/RelaySrv"));

  // The peers: dnsmasq's zone sends example.test to 127.0.0.1, where the
  // sink takes the mail. Their ports are the only values the profile holds;
  // no RootPath, no ListenPort (unless another program holds the default
  // port on this shared machine).
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start({})) << dns.Logs();
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({})) << sink.Logs();
  int listenPort = kv::relay::kDefaultListenPort;
  std::string profile =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Korvo Software\\Korvo Mailer\\SMTPServer]\r\n";
  char line[96];
  std::snprintf(line, sizeof line, "\"DnsPort\"=dword:%08x\r\n\"DeliveryPort\"=dword:%08x\r\n", dns.port(),
                sink.port());
  profile += line;
  if (!Free(listenPort)) {
    listenPort = kv::test::FreePort();
    std::snprintf(line, sizeof line, "\"ListenPort\"=dword:%08x\r\n", listenPort);
    profile += line;
  }
  std::ofstream(box.settingsDir() + "/machine.reg", std::ios::binary) << profile;
  ::chmod((box.settingsDir() + "/machine.reg").c_str(), 0600);

  Program app(prefix + "/bin/RelayCfg", {}, box.workDir(), box.Path("relaycfg.out"));
  const std::string sheet = WaitWindow("^SMTP Server Configuration Utility$");
  ASSERT_FALSE(sheet.empty()) << ReadFile(box.Path("relaycfg.out"));

  // The DNS server typed into the address field, added (Alt+A), applied
  // (Alt+P); the check that follows ends with "Done.".
  Type(sheet, "127.0.0.1", kTyping);
  Keys(sheet, {"alt+a", "alt+p"}, kKeyGap);
  ASSERT_TRUE(WaitFor([&] { return box.SettingsText("machine.reg").find("\"DNSName0\"=\"127.0.0.1\"") !=
                                   std::string::npos; },
                      20s))
      << box.SettingsText("machine.reg") << ScreenForFailure("install-apply");
  const std::string done = WaitWindow("^Done\\.$", 60s);
  ASSERT_FALSE(done.empty()) << ScreenForFailure("install-check");
  Keys(done, {"Escape"}, kKeyGap);
  ASSERT_TRUE(WaitGone("^Done\\.$"));

  // Launch Server: the installed relay runs and says so.
  Keys(sheet, {"alt+l"}, kKeyGap);
  const std::string launched = WaitWindow("^RelayCfg$", 30s);
  ASSERT_FALSE(launched.empty()) << ScreenForFailure("install-launch");
  ASSERT_TRUE(WaitFor([] { return kv::relaycfg::RunningRelayPid().has_value(); }));
  const int relayPid = *kv::relaycfg::RunningRelayPid();
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(relayPid) + "/exe"),
            std::filesystem::canonical(lib + "/RelaySrv"));
  ASSERT_TRUE(WaitFor([&] { return Listens(listenPort); })) << "port " << listenPort;
  Keys(launched, {"Return"}, kKeyGap);
  ASSERT_TRUE(WaitGone("^RelayCfg$"));

  // Its home: the relay folder of the user's data folder.
  const std::string home = box.Path("data") + "/korvo-mailer/relay";
  EXPECT_TRUE(std::filesystem::is_directory(home + "/Que"));

  // A message handed over on the relay's port reaches the sink.
  const char* send =
      "import smtplib, sys\n"
      "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
      "s.sendmail('me@here.test', ['bob@example.test'],\n"
      "           'From: me@here.test\\r\\nTo: bob@example.test\\r\\nSubject: installed\\r\\n\\r\\nhello\\r\\n')\n"
      "s.quit()\n";
  const auto sent = kv::test::RunProgram({"/usr/bin/python3", "-c", send, std::to_string(listenPort)});
  ASSERT_TRUE(sent.ok()) << sent.err;
  ASSERT_TRUE(WaitFor([&] { return sink.Messages().size() == 1; }, 60s))
      << sink.Logs() << ReadFile(home + "/RelaySrv.log");
  EXPECT_NE(sink.Messages()[0].bytes.find("Subject: installed"), std::string::npos);

  // Stop Server, then Esc ends the program.
  Keys(sheet, {"alt+s"}, kKeyGap);
  const std::string stopped = WaitWindow("^RelayCfg$", 30s);
  ASSERT_FALSE(stopped.empty()) << ScreenForFailure("install-stop");
  Keys(stopped, {"Return"}, kKeyGap);
  ASSERT_TRUE(WaitGone("^RelayCfg$"));
  EXPECT_FALSE(kv::relaycfg::RunningRelayPid().has_value());
  Keys(sheet, {"Escape"}, kKeyGap);
  EXPECT_EQ(app.Wait(20s), std::optional<int>(0)) << ReadFile(box.Path("relaycfg.out"));
}

}  // namespace
}  // namespace kv::install
