/*
 * Gives access to settings described by SharedSetting entries and keeps their values in range.
 * SharedSettings sends each read or write to the user's profile or the machine-wide store
 * according to the entry's root, and the Bounded functions and RelayInboundLimit replace unusable
 * numbers. The proxy password has its own pair of functions, which must agree on the stored form:
 * StoreProxyPassword seals and writes it as binary, ReadProxyPassword unseals it.
 */
#include "shared/sending_settings.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"

namespace kv::shared {

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<SharedSetting>& SharedSettingsTable() {
  using namespace setting;
  static const std::vector<SharedSetting> table = {
      HostName,   LastDir,     ExePath,       SkipWizard,     DontCheckExtension, DisableDuplicates,
      ConcatLines, WrapTextAt, LogDir,        CheckEmailOnSend, ThreadCount,      ThreadPriority,
      HelpURL,    RootPath,    DNSName0,      MaxIn,          ListenPort,         ConnectionTimeout,
      AuthType,   CredentialsId, SendRetries, ResendInterval, SmtpPort,           ProxyType,
      ProxyHost,  ProxyPort,   ProxyUser,     ProxyPwd};
  return table;
}

DWORD SharedSettings::Number(const SharedSetting& s) const {
  return s.root == SettingRoot::User ? user_.GetProfileInt(s.section, s.name, s.numberDefault)
                                     : machine_.GetInt(s.section, s.name, s.numberDefault);
}

std::string SharedSettings::Text(const SharedSetting& s, const std::string& def) const {
  // The setting's own default wins; def counts only when textDefault is null.
  const std::string d = s.textDefault ? s.textDefault : def;
  return s.root == SettingRoot::User ? user_.GetProfileString(s.section, s.name, d)
                                     : machine_.GetString(s.section, s.name, d);
}

bool SharedSettings::WriteNumber(const SharedSetting& s, DWORD value, std::string* error) {
  return s.root == SettingRoot::User ? user_.WriteProfileInt(s.section, s.name, value, error)
                                     : machine_.WriteInt(s.section, s.name, value, error);
}

bool SharedSettings::WriteText(const SharedSetting& s, const std::string& value, std::string* error) {
  return s.root == SettingRoot::User ? user_.WriteProfileString(s.section, s.name, value, error)
                                     : machine_.WriteString(s.section, s.name, value, error);
}

// A value out of range is replaced by the default, not moved to the nearest bound: 21 gives 10,
// not 20.
DWORD BoundedThreadCount(DWORD v) { return v >= 1 && v <= 20 ? v : 10; }
DWORD BoundedSendRetries(DWORD v) { return v >= 1 && v <= 10 ? v : 1; }
DWORD RelayInboundLimit(DWORD maxIn) { return maxIn >= 1 && maxIn <= 32000 ? maxIn : 20; }
uint16_t BoundedListenPort(DWORD v) {
  // The range is tested before the narrowing cast, since 65536 cast first would turn into 0.
  return static_cast<uint16_t>(v >= 1 && v <= 65535 ? v : setting::kDefaultRelayListenPort);
}

std::string DefaultLogDir(const std::string&) { return kv::sys::UserDataDir() + "/logs"; }

// False for a file that does not exist yet; nothing is created to find out.
bool ResultsFileWrittenByUser(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) == 0;
}

std::string ReadProxyPassword(const CMachineSettings& machine) {
  auto v = machine.GetValue(setting::ProxyPwd.section, setting::ProxyPwd.name);
  if (!v) return "";
  // A password stored as text is returned as it stands; only binary values are unsealed.
  if (v->type == kv::settings::REG_SZ || v->type == kv::settings::REG_EXPAND_SZ) return v->text;
  if (v->type != kv::settings::REG_BINARY || v->bytes.empty()) return "";
  std::vector<uint8_t> plain;
  // A value that cannot be unsealed reads like a missing password, so the caller cannot tell the
  // two apart.
  if (!kv::sys::Unprotect(v->bytes, kv::sys::ProtectScope::Machine, &plain)) return "";
  std::string out(plain.begin(), plain.end());
  // explicit_bzero is used because a plain memset on a buffer about to be freed may be optimised
  // away. The returned string still holds the password.
  explicit_bzero(plain.data(), plain.size());
  return out;
}

bool StoreProxyPassword(CMachineSettings& machine, const std::string& password, std::string* error) {
  // An empty password removes the entry, which ReadProxyPassword then reads back as "".
  if (password.empty()) return machine.DeleteValue(setting::ProxyPwd.section, setting::ProxyPwd.name, error);
  std::vector<uint8_t> plain(password.begin(), password.end());
  std::vector<uint8_t> sealed;
  std::string why;
  const bool ok = kv::sys::Protect(plain, kv::sys::ProtectScope::Machine, &sealed, &why);
  // Wiped before the result is looked at, so the failure path leaves no readable copy in this
  // buffer either.
  explicit_bzero(plain.data(), plain.size());
  if (!ok) {
    if (error) *error = "The proxy password could not be protected: " + why;
    return false;
  }
  return machine.WriteBinary(setting::ProxyPwd.section, setting::ProxyPwd.name, sealed, error);
}

}  // namespace kv::shared
