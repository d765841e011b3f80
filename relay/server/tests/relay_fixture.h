// A relay program started by a test, with its own settings and runtime
// folders, listening on a free high port of 127.0.0.1.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/net/net.h"
#include "relay/server/tests/test_util.h"
#include "tests/peers/peer.h"

namespace kv::relay::test {

// The path of the build's program `name` that the ordinary user can run:
// the program itself when that user can reach it, else a copy, with the
// libraries beside it, in a folder below /tmp made once for the test
// process and removed at its end.
inline std::string ProgramForOrdinaryUser(const std::string& name) {
  const std::string own = std::string(KV_BIN_DIR) + "/" + name;
  if (!RunningAsRoot() || AsOrdinaryUser([&] { return ::access(own.c_str(), X_OK) == 0 ? "" : "no"; }).empty())
    return own;
  struct Copies {
    std::string dir;
    Copies() {
      std::string tmpl = "/tmp/kv-relay-programs-XXXXXX";
      if (!::mkdtemp(tmpl.data())) return;
      dir = tmpl;
      ::chmod(dir.c_str(), 0755);
    }
    ~Copies() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static Copies copies;
  if (copies.dir.empty()) return own;
  const std::string copy = copies.dir + "/" + name;
  std::error_code ec;
  if (std::filesystem::exists(copy, ec)) return copy;
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(KV_BIN_DIR, ec)) {
    const std::string file = e.path().filename().string();
    if (file != name && file.find(".so") == std::string::npos) continue;
    // A second link is enough (rights go with the path's folders); a copy
    // where the two are on different file systems.
    std::error_code linkError;
    fs::create_hard_link(e.path(), copies.dir + "/" + file, linkError);
    if (linkError) fs::copy_file(e.path(), copies.dir + "/" + file, fs::copy_options::overwrite_existing, ec);
  }
  return copy;
}

// One SMTP client dialogue with the relay on 127.0.0.1:`port`: `message`
// (ending with CR LF) for `rcpts`. Returns the relay's reply to the message,
// or the command and reply that failed.
inline std::string HandOver(uint16_t port, const std::vector<std::string>& rcpts, const std::string& message) {
  using namespace std::chrono_literals;
  net::Socket s;
  net::NetError err;
  if (!s.Connect("127.0.0.1", port, 10s, &err)) return "connect: " + err.text;
  net::LineReader r(s, 4096);
  std::string line;
  auto reply = [&] {
    while (r.ReadLine(&line, 10s, &err) == net::LineReader::Result::Line)
      if (line.size() < 4 || line[3] != '-') return line;
    return std::string("no reply");
  };
  reply();
  std::vector<std::string> cmds = {"HELO engine.test", "MAIL FROM:<me@here.test>"};
  for (const auto& rc : rcpts) cmds.push_back("RCPT TO:<" + rc + ">");
  cmds.push_back("DATA");
  for (const auto& c : cmds) {
    s.SendAll(c + "\r\n", 10s, &err);
    std::string got = reply();
    if (got[0] != '2' && got[0] != '3') return c + ": " + got;
  }
  s.SendAll(message + ".\r\n", 10s, &err);
  std::string last = reply();
  s.SendAll("QUIT\r\n", 10s, &err);
  return last;
}

class RelayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    base = MakeTempDir("prog");
    ASSERT_FALSE(base.empty());
    settingsDir = base + "/settings";
    runtimeDir = base + "/run";
    root = base + "/root/";
    resultsDir = base + "/results";
    std::filesystem::create_directories(runtimeDir);
    std::filesystem::create_directories(resultsDir);
    ::chmod(runtimeDir.c_str(), 0700);
    // The test process looks at the same named objects as the relay.
    ::setenv("KORVO_RUNTIME_DIR", runtimeDir.c_str(), 1);
    ::setenv("KORVO_SETTINGS_DIR", settingsDir.c_str(), 1);
    port = static_cast<uint16_t>(kv::test::FreePort());
  }
  void TearDown() override {
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      WaitExit(p, std::chrono::milliseconds(2000));
    }
  }
  std::vector<std::string> CompleteSettings() {
    return {RegString("RootPath", root), RegDword("NumberDNSNames", 1), RegString("DNSName0", "127.0.0.1"),
            RegDword("ListenPort", port), RegDword("LogSizeInMB", 1), RegString("ResultsFolder", resultsDir)};
  }
  // `extraEnv` goes after the fixture's own variables and wins over them;
  // `maxOpenFiles` above 0 is the relay's descriptor limit. With
  // `ordinaryUser` set the relay runs as an ordinary user, so that modes
  // bind it (see test_util.h), and everything in `base` is given to it first.
  pid_t Start(const std::string& outName = "relay.out", const std::vector<std::string>& extraEnv = {},
              rlim_t maxOpenFiles = 0) {
    std::vector<std::string> env = {"KORVO_SETTINGS_DIR=" + settingsDir, "KORVO_RUNTIME_DIR=" + runtimeDir,
                                    "KORVO_DATA_DIR=" + base + "/data"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    if (ordinaryUser) {
      EXPECT_TRUE(GiveToOrdinaryUser(base)) << base;
      EXPECT_EQ(AsOrdinaryUser([&] { return ::access(base.c_str(), R_OK | W_OK | X_OK) == 0 ? "" : "no access"; }),
                "")
          << "an ordinary user cannot reach " << base;
    }
    const std::string program = ordinaryUser ? ProgramForOrdinaryUser("RelaySrv") : std::string(KV_BIN_DIR) + "/RelaySrv";
    pid_t p = Spawn({program}, env, base + "/" + outName, maxOpenFiles, ordinaryUser);
    pids.push_back(p);
    return p;
  }
  int Finish(pid_t p, std::chrono::milliseconds timeout) {
    int rc = WaitExit(p, timeout);
    if (rc != -1) pids.erase(std::remove(pids.begin(), pids.end(), p), pids.end());
    return rc;
  }
  std::string Output(const std::string& outName = "relay.out") { return ReadFile(base + "/" + outName); }

  std::string base, settingsDir, runtimeDir, root, resultsDir;
  bool ordinaryUser = false;
  uint16_t port = 0;
  std::vector<pid_t> pids;
};

}  // namespace kv::relay::test
