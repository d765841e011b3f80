/*
 * Reads and writes the relay's section and the user's profile through two backends: one opens its
 * key in the settings store anew for every call, the other keeps maps in memory. Both hand out the
 * section as a flat list of values. FindNumber and FindText search such a list, so a caller can
 * take one snapshot and pick several values from it without further reads.
 */
#include "relay/config/core/config_store.h"

#include <strings.h>

#include <cctype>

#include "relay/server/relay_settings.h"

namespace kv::relaycfg {
namespace {

using kv::settings::Hive;
using kv::settings::Key;
using kv::settings::Value;

const std::string kProfilePath = std::string("Software\\Korvo Software\\") + kProgramName + "\\General";

// The cast to unsigned char matters: toupper is undefined for a negative char, which a byte above
// 0x7F may be.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class SettingsStore final : public ConfigStore {
 public:
  bool RelayKeyExists() const override { return kv::settings::KeyExists(Hive::LocalMachine, relay::kSmtpServerKey); }
  std::vector<Value> RelayValues() const override {
    std::vector<Value> out;
    Key key;
    if (Key::Open(Hive::LocalMachine, relay::kSmtpServerKey, false, &key) == ERROR_SUCCESS) key.EnumValues(&out);
    return out;
  }
  LONG CreateRelayKey() override {
    Key key;
    return Key::Create(Hive::LocalMachine, relay::kSmtpServerKey, &key);
  }
  // Creating the key is part of the same transaction, so a missing section is no obstacle, and
  // Commit's result covers the key and the values together.
  LONG WriteRelayValues(const std::vector<Value>& values) override {
    kv::settings::Transaction tx(Hive::LocalMachine);
    tx.CreateKey(relay::kSmtpServerKey);
    for (const auto& v : values) tx.SetValue(relay::kSmtpServerKey, v);
    return tx.Commit();
  }
  std::optional<DWORD> ProfileNumber(const std::string& name) const override {
    Key key;
    DWORD v = 0;
    // A failed open and a failed query both end as nullopt, so callers fall back to their default
    // without learning which of the two happened.
    if (Key::Open(Hive::CurrentUser, kProfilePath, false, &key) != ERROR_SUCCESS ||
        key.QueryDword(name, &v) != ERROR_SUCCESS)
      return std::nullopt;
    return v;
  }
  std::optional<std::string> ProfileText(const std::string& name) const override {
    Key key;
    std::string v;
    if (Key::Open(Hive::CurrentUser, kProfilePath, false, &key) != ERROR_SUCCESS ||
        key.QueryString(name, &v) != ERROR_SUCCESS)
      return std::nullopt;
    return v;
  }
  LONG WriteProfileNumber(const std::string& name, DWORD value) override {
    Key key;
    // Create rather than Open, so that the first write also makes the profile key. When that
    // fails, its code is returned and no value is set.
    LONG rc = Key::Create(Hive::CurrentUser, kProfilePath, &key);
    return rc == ERROR_SUCCESS ? key.SetDword(name, value) : rc;
  }
  LONG WriteProfileText(const std::string& name, const std::string& value) override {
    Key key;
    LONG rc = Key::Create(Hive::CurrentUser, kProfilePath, &key);
    return rc == ERROR_SUCCESS ? key.SetString(name, value) : rc;
  }
};

}  // namespace

std::unique_ptr<ConfigStore> SettingsConfigStore() { return std::make_unique<SettingsStore>(); }

std::vector<Value> MemoryConfigStore::RelayValues() const {
  std::vector<Value> out;
  // Values put into the map while relayKey is false stay hidden until the section is created. The
  // list follows the map's text order, so DNSName10 comes before DNSName2.
  if (!relayKey) return out;
  for (const auto& [name, v] : relay) out.push_back(v);
  return out;
}

LONG MemoryConfigStore::CreateRelayKey() {
  // An existing section succeeds even under `refuse`. A caller that creates first and writes
  // second therefore gets past this step and meets the refusal in WriteRelayValues.
  if (relayKey) return ERROR_SUCCESS;
  if (refuse || refuseCreate) return ERROR_ACCESS_DENIED;
  relayKey = true;
  return ERROR_SUCCESS;
}

LONG MemoryConfigStore::WriteRelayValues(const std::vector<Value>& values) {
  // The refusal comes before any change, which keeps the all-or-nothing rule. Otherwise the values
  // are merged by name, and those not listed stay as they were.
  if (refuse) return ERROR_ACCESS_DENIED;
  relayKey = true;
  for (const auto& v : values) Put(v);
  ++relayWrites;
  return ERROR_SUCCESS;
}

std::optional<DWORD> MemoryConfigStore::ProfileNumber(const std::string& name) const {
  auto it = profileNumbers.find(Upper(name));
  if (it == profileNumbers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MemoryConfigStore::ProfileText(const std::string& name) const {
  auto it = profileTexts.find(Upper(name));
  if (it == profileTexts.end()) return std::nullopt;
  return it->second;
}

LONG MemoryConfigStore::WriteProfileNumber(const std::string& name, DWORD value) {
  profileNumbers[Upper(name)] = value;
  return ERROR_SUCCESS;
}

LONG MemoryConfigStore::WriteProfileText(const std::string& name, const std::string& value) {
  profileTexts[Upper(name)] = value;
  return ERROR_SUCCESS;
}

// Only the map key is upper-cased; the stored value keeps its name as spelled. relayKey is left
// alone here.
void MemoryConfigStore::Put(const Value& v) { relay[Upper(v.name)] = v; }

std::optional<Value> MemoryConfigStore::Get(const std::string& name) const {
  auto it = relay.find(Upper(name));
  if (it == relay.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> FindNumber(const std::vector<Value>& values, const std::string& name) {
  for (const auto& v : values) {
    // The first value with a matching name decides: if its type does not fit, the search ends with
    // nullopt.
    if (strcasecmp(v.name.c_str(), name.c_str()) != 0) continue;
    if (v.type == kv::settings::REG_DWORD) return v.dword;
    // The bytes are read lowest first: 2C 01 00 00 gives 0x2C + 0x01 * 256 = 300. Each is widened
    // to uint32_t before the shift, so a top byte of 0x80 or more does not overflow a signed int.
    if (v.type != kv::settings::REG_SZ && v.type != kv::settings::REG_EXPAND_SZ && v.bytes.size() >= 4)
      return uint32_t(v.bytes[0]) | uint32_t(v.bytes[1]) << 8 | uint32_t(v.bytes[2]) << 16 |
             uint32_t(v.bytes[3]) << 24;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> FindText(const std::vector<Value>& values, const std::string& name) {
  for (const auto& v : values) {
    if (strcasecmp(v.name.c_str(), name.c_str()) != 0) continue;
    if (v.type == kv::settings::REG_SZ || v.type == kv::settings::REG_EXPAND_SZ) return v.text;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kv::relaycfg
