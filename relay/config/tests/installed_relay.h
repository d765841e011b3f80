// A relay installed for a test: the relay program in its root folder (as
// the installation puts it, where the configuration program launches it
// from), its settings and runtime folders private (RelayProgram); a relay
// still running at the end is killed and the folders go.
#pragma once
#include <signal.h>

#include <filesystem>
#include <string>

#include "relay/config/core/relay_control.h"
#include "relay/server/tests/relay_fixture.h"

namespace kv::relaycfg::test {

class InstalledRelay : public kv::relay::test::RelayProgram {
 protected:
  void SetUp() override {
    RelayProgram::SetUp();
    std::filesystem::create_directories(root);
    std::filesystem::create_symlink(std::string(KV_BIN_DIR) + "/RelaySrv", root + "RelaySrv");
  }
  void TearDown() override {
    if (auto pid = RunningRelayPid()) ::kill(*pid, SIGKILL);
    RelayProgram::TearDown();
    std::filesystem::remove_all(base);
  }
};

}  // namespace kv::relaycfg::test
