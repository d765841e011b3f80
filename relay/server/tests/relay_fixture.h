// A relay program started by a test, with its own settings and runtime
// folders, listening on a free high port of 127.0.0.1.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "relay/server/tests/test_util.h"
#include "tests/peers/peer.h"

namespace kv::relay::test {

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
  pid_t Start(const std::string& outName = "relay.out") {
    pid_t p = Spawn({std::string(KV_BIN_DIR) + "/RelaySrv"},
                    {"KORVO_SETTINGS_DIR=" + settingsDir, "KORVO_RUNTIME_DIR=" + runtimeDir,
                     "KORVO_DATA_DIR=" + base + "/data"},
                    base + "/" + outName);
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
  uint16_t port = 0;
  std::vector<pid_t> pids;
};

}  // namespace kv::relay::test
