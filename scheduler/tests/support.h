// Test support for the scheduler's core: a settable clock, a scratch folder,
// and a sending backend that records what the runner asks of it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scheduler/core/sched_time.h"
#include "scheduler/core/task_runner.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::sched::test {

class FakeClock final : public IClock {
 public:
  SchedTime now = FromCivil({2026, 3, 14, 10, 0, 30});
  SchedTime Now() override { return now; }
};

inline SchedTime At(int y, int mo, int d, int h, int mi, int s = 0) { return FromCivil({y, mo, d, h, mi, s}); }

// A fresh folder under the test's scratch folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("KV_TEST_TMP");
    std::filesystem::create_directories(base ? base : "/tmp");
    std::string tmpl = std::string(base ? base : "/tmp") + "/sched.XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Records the runner's calls; each step can be made to fail.
class FakeBackend final : public ISendBackend {
 public:
  std::vector<std::string> calls;  // "open <path>", "close", "send", "stop"
  std::string failOpen, failSend, failRead;
  kv::shared::SendingProject project{"utf-8", true, 5, ""};
  kv::shared::test::RecordingClient client;

  bool OpenProject(const std::string& path, std::string* error) override {
    calls.push_back("open " + path);
    if (!failOpen.empty()) *error = failOpen;
    return failOpen.empty();
  }
  void CloseProject() override { calls.push_back("close"); }
  bool ReadProject(kv::shared::SendingProject* out, std::string* error) override {
    if (!failRead.empty()) {
      *error = failRead;
      return false;
    }
    *out = project;
    return true;
  }
  kv::shared::ISmtpClientSettingsTarget& Client() override { return client; }
  std::string TakeErrorDescription() override { return "refused by the client"; }
  bool SendMail(std::string* error) override {
    calls.push_back("send");
    if (!failSend.empty()) *error = failSend;
    return failSend.empty();
  }
  void Stop() override { calls.push_back("stop"); }
  std::string resultsError;  // what the engine tells at a run's end
  std::string ResultsFileError() override { return resultsError; }
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
};

}  // namespace kv::sched::test
