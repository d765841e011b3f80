// The sending settings shared by the mailer, its options, the scheduler and
// the relay configuration program: one table of names, roots, value types and
// defaults, read and written through CUserProfile (per user) and
// CMachineSettings (machine-wide). The bounds that several readers apply sit
// beside the table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/types.h"
#include "shared/machine_settings.h"

namespace kv::shared {

enum class SettingRoot { User, Machine };
enum class SettingType { Dword, Text, Binary };

struct SharedSetting {
  SettingRoot root;
  const char* section;
  const char* name;
  SettingType type;
  DWORD numberDefault;      // Dword values
  const char* textDefault;  // Text values; nullptr: the reader supplies it
};

namespace setting {
using enum SettingRoot;
using enum SettingType;
// Per-user, application profile.
inline constexpr SharedSetting HostName{User, "General", "HostName", Text, 0, "localhost"};
inline constexpr SharedSetting LastDir{User, "General", "LastDir", Text, 0, nullptr};
inline constexpr SharedSetting ExePath{User, "General", "ExePath", Text, 0, ""};
inline constexpr SharedSetting SkipWizard{User, "General", "SkipWizard", Dword, 0, nullptr};
inline constexpr SharedSetting DontCheckExtension{User, "General", "DontCheckExtension", Dword, 0, nullptr};
inline constexpr SharedSetting DisableDuplicates{User, "General", "DisableDuplicates", Dword, 0, nullptr};
inline constexpr SharedSetting ConcatLines{User, "General", "ConcatLines", Dword, 0, nullptr};
inline constexpr SharedSetting WrapTextAt{User, "General", "WrapTextAt", Dword, 70, nullptr};
inline constexpr SharedSetting LogDir{User, "General", "LogDir", Text, 0, nullptr};
inline constexpr SharedSetting CheckEmailOnSend{User, "General", "CheckEmailOnSend", Dword, 0, nullptr};
inline constexpr SharedSetting ThreadCount{User, "Threads", "ThreadCount", Dword, 10, nullptr};
inline constexpr SharedSetting ThreadPriority{User, "Threads", "ThreadPriority", Dword, 5, nullptr};
// Machine-wide.
inline constexpr SharedSetting HelpURL{Machine, "General", "HelpURL", Text, 0, nullptr};
inline constexpr SharedSetting RootPath{Machine, "SMTPServer", "RootPath", Text, 0, ""};
inline constexpr SharedSetting DNSName0{Machine, "SMTPServer", "DNSName0", Text, 0, ""};
inline constexpr SharedSetting MaxIn{Machine, "SMTPServer", "MaxIn", Dword, 255, nullptr};
// The relay listens on ListenPort, by default on a port an ordinary user may
// bind (the relay's own default is the same); a stored 25 is honoured.
inline constexpr DWORD kDefaultRelayListenPort = 2525;
inline constexpr SharedSetting ListenPort{Machine, "SMTPServer", "ListenPort", Dword, kDefaultRelayListenPort,
                                          nullptr};
inline constexpr SharedSetting ConnectionTimeout{Machine, "SMTPServer", "ConnectionTimeout", Dword, 60, nullptr};
inline constexpr SharedSetting AuthType{Machine, "RemoteSMTP", "AuthType", Dword, 0, nullptr};
inline constexpr SharedSetting CredentialsId{Machine, "RemoteSMTP", "Id", Binary, 0, nullptr};
inline constexpr SharedSetting SendRetries{Machine, "RemoteSMTP", "SendRetries", Dword, 3, nullptr};
inline constexpr SharedSetting ResendInterval{Machine, "RemoteSMTP", "ResendInterval", Dword, 60, nullptr};
inline constexpr SharedSetting SmtpPort{Machine, "RemoteSMTP", "SmtpPort", Dword, 0, nullptr};
inline constexpr SharedSetting ProxyType{Machine, "RemoteSMTP", "ProxyType", Dword, 0, nullptr};
inline constexpr SharedSetting ProxyHost{Machine, "RemoteSMTP", "ProxyHost", Text, 0, "localhost"};
inline constexpr SharedSetting ProxyPort{Machine, "RemoteSMTP", "ProxyPort", Dword, 0, nullptr};
inline constexpr SharedSetting ProxyUser{Machine, "RemoteSMTP", "ProxyUser", Text, 0, ""};
inline constexpr SharedSetting ProxyPwd{Machine, "RemoteSMTP", "ProxyPwd", Binary, 0, nullptr};
}  // namespace setting

// Every shared value, in table order.
const std::vector<SharedSetting>& SharedSettingsTable();

// The host text that selects the local relay (exact, case-sensitive).
inline constexpr const char* kLocalRelayHost = "localhost";
inline constexpr const char* kRelayMutexName = "KorvoMailer_SMTPServer";

// Values of AuthType.
inline constexpr DWORD kAuthNone = 0;
inline constexpr DWORD kAuthSmtp = 1;
inline constexpr DWORD kAuthPop3BeforeSmtp = 2;

// Reads and writes the table's values on the settings store.
class SharedSettings {
 public:
  SharedSettings() = default;
  SharedSettings(CUserProfile user, CMachineSettings machine) : user_(std::move(user)), machine_(std::move(machine)) {}

  DWORD Number(const SharedSetting& s) const;
  // A text value; `def` stands in when the table has no fixed default.
  std::string Text(const SharedSetting& s, const std::string& def = "") const;
  bool WriteNumber(const SharedSetting& s, DWORD value, std::string* error = nullptr);
  bool WriteText(const SharedSetting& s, const std::string& value, std::string* error = nullptr);

  const CUserProfile& user() const { return user_; }
  CMachineSettings& machine() { return machine_; }
  const CMachineSettings& machine() const { return machine_; }

 private:
  CUserProfile user_;
  CMachineSettings machine_;
};

// Bounds applied where the values are used.
DWORD BoundedThreadCount(DWORD v);   // 1..20 kept, anything else 10
DWORD BoundedSendRetries(DWORD v);   // 1..10 kept, anything else 1
// The relay's inbound connection limit as its listener applies it: 1..32000
// kept, anything else 20.
DWORD RelayInboundLimit(DWORD maxIn);
uint16_t BoundedListenPort(DWORD v);  // 1..65535 kept, anything else setting::kDefaultRelayListenPort

// The log and results folder when LogDir is missing or empty: "logs" in the
// user's data folder (kv::sys::UserDataDir), never the program's folder,
// which a user of a system-wide install cannot write. `programDir` is no
// longer used.
std::string DefaultLogDir(const std::string& programDir = "");

// Whether `path` is a results file this user's run can have written: a
// regular file the user may write. A missing file, or one the user cannot
// write (another user's, left in a shared folder), was not written by the
// user's last run, whatever it holds.
bool ResultsFileWrittenByUser(const std::string& path);

// The proxy password: a binary value is protected data (machine scope); a
// string value written earlier in clear text is taken as it is. Empty when
// missing or when the protected value cannot be opened.
std::string ReadProxyPassword(const CMachineSettings& machine);
// Stores the proxy password protected (machine scope); an empty password
// removes the value. False with the reason when nothing was stored.
bool StoreProxyPassword(CMachineSettings& machine, const std::string& password, std::string* error);

}  // namespace kv::shared
