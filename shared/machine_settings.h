// Settings of the mailer family on the settings store:
//   CMachineSettings  machine-wide values, HKEY_LOCAL_MACHINE\Software\<company>\<product>\<section>
//   CUserProfile      per-user values,     HKEY_CURRENT_USER\Software\<company>\<product>\<section>
// Every call opens the key it needs, does one read or write and lets it go;
// nothing stays open between calls. Readers open keys for reading only, so a
// user who may not write the machine-wide file still reads every value; a
// missing or mistyped value gives the reader's default.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/types.h"
#include "platform/settings/settings.h"

namespace kv::shared {

inline constexpr const char* kCompanyKey = "Korvo Software";
inline constexpr const char* kProductKey = "Korvo Mailer";

class CMachineSettings {
 public:
  // An empty product means the application's name.
  explicit CMachineSettings(std::string company = kCompanyKey, std::string product = kProductKey,
                            const std::string& applicationName = kProductKey);

  const std::string& company() const { return company_; }
  const std::string& product() const { return product_; }
  // "Software\<company>\<product>" and the path of one section below it.
  std::string ProductPath() const;
  std::string SectionPath(const std::string& section) const;

  // The value's four bytes: a DWORD, or the first four bytes of a binary
  // value; the default otherwise.
  DWORD GetInt(const std::string& section, const std::string& entry, DWORD def) const;
  // A string value; the default when missing or of another type.
  std::string GetString(const std::string& section, const std::string& entry, const std::string& def) const;
  // A binary value; false (and *out emptied) when missing or of another type.
  bool GetBinary(const std::string& section, const std::string& entry, std::vector<uint8_t>* out) const;
  // The value as stored (any type); nullopt when missing.
  std::optional<kv::settings::Value> GetValue(const std::string& section, const std::string& entry) const;

  // Writers create the section when needed; false with the reason in *error
  // when the write did not land.
  bool WriteInt(const std::string& section, const std::string& entry, DWORD value, std::string* error = nullptr);
  bool WriteString(const std::string& section, const std::string& entry, const std::string& value,
                   std::string* error = nullptr);
  bool WriteBinary(const std::string& section, const std::string& entry, const std::vector<uint8_t>& data,
                   std::string* error = nullptr);
  bool DeleteValue(const std::string& section, const std::string& entry, std::string* error = nullptr);
  bool DeleteSection(const std::string& section, std::string* error = nullptr);

 private:
  kv::settings::Hive hive_ = kv::settings::Hive::LocalMachine;
  std::string company_;
  std::string product_;

  friend class CUserProfile;
};

// The application profile of the current user (sections General, Threads,
// ...): DWORD integers and string texts.
class CUserProfile {
 public:
  explicit CUserProfile(std::string company = kCompanyKey, std::string product = kProductKey);

  std::string SectionPath(const std::string& section) const;
  DWORD GetProfileInt(const std::string& section, const std::string& entry, DWORD def) const;
  std::string GetProfileString(const std::string& section, const std::string& entry, const std::string& def) const;
  bool WriteProfileInt(const std::string& section, const std::string& entry, DWORD value,
                       std::string* error = nullptr);
  bool WriteProfileString(const std::string& section, const std::string& entry, const std::string& value,
                          std::string* error = nullptr);

 private:
  std::string company_;
  std::string product_;
};

// The text of a settings-store error number, for messages.
std::string SettingsErrorText(LONG error);

}  // namespace kv::shared
