// Test support: private settings and runtime folders for one test, and a
// client that records every property the configuration sets.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/smtp_client_config.h"

namespace kv::shared::test {

// Points KORVO_SETTINGS_DIR and KORVO_RUNTIME_DIR at fresh folders under the
// test's scratch folder for its lifetime, then restores them.
class SettingsSandbox {
 public:
  SettingsSandbox();
  ~SettingsSandbox();
  SettingsSandbox(const SettingsSandbox&) = delete;
  SettingsSandbox& operator=(const SettingsSandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string settingsDir() const { return dir_ + "/settings"; }
  std::string runtimeDir() const { return dir_ + "/run"; }
  // Points KORVO_SETTINGS_DIR elsewhere (restored at destruction).
  void UseSettingsDir(const std::string& path);

 private:
  std::string dir_;
  std::optional<std::string> oldSettings_, oldRuntime_;
};

// Records each put as property -> value text ("true"/"false" for booleans,
// decimal for numbers); get_HostName returns the last put host.
class RecordingClient final : public ISmtpClientSettingsTarget {
 public:
  std::map<std::string, std::string> values;
  std::vector<std::string> order;  // property names in put order
  std::string refuse;              // a property whose put fails with E_INVALIDARG

  std::optional<std::string> Get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }

  HRESULT put_HostName(const std::string& v) override { return Put("HostName", v); }
  HRESULT get_HostName(std::string* out) override {
    *out = values["HostName"];
    return S_OK;
  }
  HRESULT put_User(const std::string& v) override { return Put("User", v); }
  HRESULT put_Password(const std::string& v) override { return Put("Password", v); }
  HRESULT put_DisableDuplicates(bool v) override { return Put("DisableDuplicates", v); }
  HRESULT put_ConcatLines(bool v) override { return Put("ConcatLines", v); }
  HRESULT put_WrapText(int16_t v) override { return Put("WrapText", v); }
  HRESULT put_Charset(const std::string& v) override { return Put("Charset", v); }
  HRESULT put_EncodeHeaders(bool v) override { return Put("EncodeHeaders", v); }
  HRESULT put_ProcessAllRecords(bool v) override { return Put("ProcessAllRecords", v); }
  HRESULT put_ThreadCount(int16_t v) override { return Put("ThreadCount", v); }
  HRESULT put_ThreadPriority(int32_t v) override { return Put("ThreadPriority", v); }
  HRESULT put_Timeout(int16_t v) override { return Put("Timeout", v); }
  HRESULT put_RetryCount(int16_t v) override { return Put("RetryCount", v); }
  HRESULT put_ResendDelay(int32_t v) override { return Put("ResendDelay", v); }
  HRESULT put_SmtpPort(int16_t v) override { return Put("SmtpPort", v); }
  HRESULT put_ProxyType(int32_t v) override { return Put("ProxyType", v); }
  HRESULT put_ProxyHost(const std::string& v) override { return Put("ProxyHost", v); }
  HRESULT put_ProxyPort(int16_t v) override { return Put("ProxyPort", v); }
  HRESULT put_ProxyUser(const std::string& v) override { return Put("ProxyUser", v); }
  HRESULT put_ProxyPwd(const std::string& v) override { return Put("ProxyPwd", v); }
  HRESULT put_LogFile(const std::string& v) override { return Put("LogFile", v); }

 private:
  HRESULT Put(const std::string& name, const std::string& v) {
    if (name == refuse) return E_INVALIDARG;
    values[name] = v;
    order.push_back(name);
    return S_OK;
  }
  HRESULT Put(const std::string& name, bool v) { return Put(name, std::string(v ? "true" : "false")); }
  HRESULT Put(const std::string& name, int64_t v) { return Put(name, std::to_string(v)); }
  HRESULT Put(const std::string& name, int32_t v) { return Put(name, static_cast<int64_t>(v)); }
  HRESULT Put(const std::string& name, int16_t v) { return Put(name, static_cast<int64_t>(v)); }
};

// Records the programs it is asked to start; fails when told to. A relay it
// "starts" has already told what `relayReport` says, after writing
// `relayErrors` on its standard error; an empty report is a relay that
// ended without one. A silent relay says nothing and runs on (the starter
// keeps its pipes open) until `Release`.
class FakeStarter final : public IProgramStarter {
 public:
  std::vector<std::string> started;
  bool fail = false;
  std::string relayReport = "running";
  std::string relayErrors;
  bool relaySilent = false;
  std::vector<std::shared_ptr<kv::sys::UniqueFd>> silentEnds;
  void Release() { silentEnds.clear(); }
  bool Start(const std::string& program, std::string* error) override {
    started.push_back(program);
    if (fail && error) *error = "cannot start";
    return !fail;
  }
  std::optional<kv::sys::FollowedStart> StartFollowed(const std::string& program, std::string* error) override {
    if (!Start(program, error)) return std::nullopt;
    int err[2], report[2];
    if (pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
    if (pipe2(report, O_CLOEXEC) != 0) {
      close(err[0]);
      close(err[1]);
      return std::nullopt;
    }
    if (relaySilent) {
      silentEnds.push_back(std::make_shared<kv::sys::UniqueFd>(err[1]));
      silentEnds.push_back(std::make_shared<kv::sys::UniqueFd>(report[1]));
    } else {
      kv::sys::WriteAll(err[1], relayErrors);
      if (!relayReport.empty()) kv::sys::WriteAll(report[1], relayReport + "\n");
      close(err[1]);
      close(report[1]);
    }
    return kv::sys::FollowedStart(-1, kv::sys::UniqueFd(err[0]), kv::sys::UniqueFd(report[0]));
  }
};

// Records the POP3 logins it is asked for.
class FakePop3 final : public IPop3LoginBeforeSend {
 public:
  struct Call {
    std::string host, user, password;
  };
  std::vector<Call> calls;
  bool Login(const std::string& host, const std::string& user, const std::string& password) override {
    calls.push_back({host, user, password});
    return true;
  }
};

}  // namespace kv::shared::test
