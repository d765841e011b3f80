// Where the configuration program keeps what it reads and writes: the
// relay's machine-wide section (SMTPServer) and the program's own per-user
// profile (Software\Korvo Software\RelayCfg\General). The pages work over
// this interface; the program uses the settings store, tests a table in
// memory that can refuse writes.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/types.h"
#include "platform/settings/settings.h"

namespace kv::relaycfg {

inline constexpr const char* kProgramName = "RelayCfg";

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  // The relay's section, machine-wide.
  virtual bool RelayKeyExists() const = 0;
  // Every value of the section; empty when it does not exist or cannot be read.
  virtual std::vector<kv::settings::Value> RelayValues() const = 0;
  // Creates the section when it is missing (ERROR_SUCCESS when it exists).
  virtual LONG CreateRelayKey() = 0;
  // Writes the values in one go: all of them land or none does.
  virtual LONG WriteRelayValues(const std::vector<kv::settings::Value>& values) = 0;

  // The program's profile, per user.
  virtual std::optional<DWORD> ProfileNumber(const std::string& name) const = 0;
  virtual std::optional<std::string> ProfileText(const std::string& name) const = 0;
  virtual LONG WriteProfileNumber(const std::string& name, DWORD value) = 0;
  virtual LONG WriteProfileText(const std::string& name, const std::string& value) = 0;
};

// The settings store ($KORVO_SETTINGS_DIR: machine.reg and user.reg).
std::unique_ptr<ConfigStore> SettingsConfigStore();

// A store in memory for tests; `refuse` makes every write of the relay's
// section fail with ERROR_ACCESS_DENIED (`refuseCreate` the creation of the
// section as well).
class MemoryConfigStore final : public ConfigStore {
 public:
  bool RelayKeyExists() const override { return relayKey; }
  std::vector<kv::settings::Value> RelayValues() const override;
  LONG CreateRelayKey() override;
  LONG WriteRelayValues(const std::vector<kv::settings::Value>& values) override;
  std::optional<DWORD> ProfileNumber(const std::string& name) const override;
  std::optional<std::string> ProfileText(const std::string& name) const override;
  LONG WriteProfileNumber(const std::string& name, DWORD value) override;
  LONG WriteProfileText(const std::string& name, const std::string& value) override;

  // Value names are compared as the settings store compares them (ignoring
  // ASCII case) by storing them upper-cased.
  void Put(const kv::settings::Value& v);
  std::optional<kv::settings::Value> Get(const std::string& name) const;

  bool relayKey = false;
  bool refuse = false;
  bool refuseCreate = false;
  int relayWrites = 0;  // successful WriteRelayValues calls
  std::map<std::string, kv::settings::Value> relay;
  std::map<std::string, DWORD> profileNumbers;
  std::map<std::string, std::string> profileTexts;
};

// Values of a section read the way the relay reads them: a number is a
// DWORD or the first four bytes of a binary value; a text is a string value.
std::optional<uint32_t> FindNumber(const std::vector<kv::settings::Value>& values, const std::string& name);
std::optional<std::string> FindText(const std::vector<kv::settings::Value>& values, const std::string& name);

}  // namespace kv::relaycfg
