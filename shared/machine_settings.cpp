/*
 * Reads and writes typed values in the settings store, opening one key per call. Readers go
 * through ReadValue, which folds a failed open or query into nullopt, and the typed ones then
 * check the stored type before they use the value. Writers go through WriteSection, which creates
 * the key and runs the caller's lambda on it, while Report turns the store's result code into a
 * bool and a text. Both classes build their paths with Join and differ in the hive they pass.
 */
#include "shared/machine_settings.h"

#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/errtext.h"

namespace kv::shared {

using kv::settings::Hive;
using kv::settings::Key;
using kv::settings::Value;

namespace {

// An empty section adds no trailing backslash, so the result is the product key itself:
// "Software\A\B" rather than "Software\A\B\".
std::string Join(const std::string& company, const std::string& product, const std::string& section) {
  std::string p = "Software\\" + company + "\\" + product;
  if (!section.empty()) p += "\\" + section;
  return p;
}

// A missing key, a missing entry and a refused read all look the same to the caller, which is why
// readers can only answer with a default and not with a reason.
std::optional<Value> ReadValue(Hive hive, const std::string& path, const std::string& entry) {
  Key key;
  if (Key::Open(hive, path, false, &key) != ERROR_SUCCESS) return std::nullopt;
  Value v;
  if (key.QueryValue(entry, &v) != ERROR_SUCCESS) return std::nullopt;
  return v;
}

// Binary values are read lowest byte first: 10 27 00 00 (hex) gives 0x2710, that is 10000. Bytes
// after the fourth are ignored and fewer than four give nullopt. Each byte is widened to DWORD
// before its shift, so the top byte is not shifted into the sign bit of an int.
std::optional<DWORD> FourBytes(const Value& v) {
  if (v.type == kv::settings::REG_DWORD) return v.dword;
  if (v.type == kv::settings::REG_BINARY && v.bytes.size() >= 4)
    return DWORD(v.bytes[0]) | DWORD(v.bytes[1]) << 8 | DWORD(v.bytes[2]) << 16 | DWORD(v.bytes[3]) << 24;
  return std::nullopt;
}

// On success *error keeps whatever it held, so callers must go by the return value and not by an
// empty text.
bool Report(LONG rc, std::string* error) {
  if (rc == ERROR_SUCCESS) return true;
  if (error) *error = SettingsErrorText(rc);
  return false;
}

// fn has to return the store's result code. It runs only when the key could be created or opened,
// and always before this function returns, so the writers' lambdas may capture their arguments by
// reference.
template <class Fn>
bool WriteSection(Hive hive, const std::string& path, std::string* error, Fn&& fn) {
  Key key;
  if (!Report(Key::Create(hive, path, &key), error)) return false;
  return Report(fn(key), error);
}

}  // namespace

// Never returns an empty text: when the system has no words for the code, the number itself is
// given, so a message built from it still says something.
std::string SettingsErrorText(LONG error) {
  std::string text = kv::Utf16ToUtf8(kv::Win32ErrorText(error));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "settings error " + std::to_string(error);
  return text;
}

CMachineSettings::CMachineSettings(std::string company, std::string product, const std::string& applicationName)
    : company_(std::move(company)), product_(std::move(product)) {
  // Tests the member, because the parameter has already been moved from.
  if (product_.empty()) product_ = applicationName;
}

std::string CMachineSettings::ProductPath() const { return Join(company_, product_, ""); }
std::string CMachineSettings::SectionPath(const std::string& section) const {
  return Join(company_, product_, section);
}

DWORD CMachineSettings::GetInt(const std::string& section, const std::string& entry, DWORD def) const {
  auto v = ReadValue(hive_, SectionPath(section), entry);
  if (!v) return def;
  // A value of an unsuitable type also gives the default; a string "5" is not parsed as a number.
  return FourBytes(*v).value_or(def);
}

std::string CMachineSettings::GetString(const std::string& section, const std::string& entry,
                                        const std::string& def) const {
  auto v = ReadValue(hive_, SectionPath(section), entry);
  // Both string types are accepted, and no variables are expanded here for REG_EXPAND_SZ.
  if (!v || (v->type != kv::settings::REG_SZ && v->type != kv::settings::REG_EXPAND_SZ)) return def;
  return v->text;
}

bool CMachineSettings::GetBinary(const std::string& section, const std::string& entry,
                                 std::vector<uint8_t>* out) const {
  out->clear();
  auto v = ReadValue(hive_, SectionPath(section), entry);
  if (!v || v->type != kv::settings::REG_BINARY) return false;
  *out = std::move(v->bytes);
  return true;
}

std::optional<Value> CMachineSettings::GetValue(const std::string& section, const std::string& entry) const {
  return ReadValue(hive_, SectionPath(section), entry);
}

bool CMachineSettings::WriteInt(const std::string& section, const std::string& entry, DWORD value,
                                std::string* error) {
  return WriteSection(hive_, SectionPath(section), error, [&](Key& k) { return k.SetDword(entry, value); });
}

bool CMachineSettings::WriteString(const std::string& section, const std::string& entry, const std::string& value,
                                   std::string* error) {
  return WriteSection(hive_, SectionPath(section), error, [&](Key& k) { return k.SetString(entry, value); });
}

bool CMachineSettings::WriteBinary(const std::string& section, const std::string& entry,
                                   const std::vector<uint8_t>& data, std::string* error) {
  return WriteSection(hive_, SectionPath(section), error, [&](Key& k) { return k.SetBinary(entry, data); });
}

bool CMachineSettings::DeleteValue(const std::string& section, const std::string& entry, std::string* error) {
  Key key;
  // Opens instead of creating, so deleting from a section that does not exist leaves no empty
  // section behind and counts as success.
  LONG rc = Key::Open(hive_, SectionPath(section), true, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (!Report(rc, error)) return false;
  rc = key.DeleteValue(entry);
  // The not-found test comes first so that an entry already gone does not fill *error.
  return rc == ERROR_FILE_NOT_FOUND || Report(rc, error);
}

// Removes the section with everything below it. With an empty section the path is the product key,
// so the whole product's settings go.
bool CMachineSettings::DeleteSection(const std::string& section, std::string* error) {
  LONG rc = kv::settings::DeleteTree(hive_, SectionPath(section));
  return rc == ERROR_FILE_NOT_FOUND || Report(rc, error);
}

CUserProfile::CUserProfile(std::string company, std::string product)
    : company_(std::move(company)), product_(std::move(product)) {}

std::string CUserProfile::SectionPath(const std::string& section) const { return Join(company_, product_, section); }

DWORD CUserProfile::GetProfileInt(const std::string& section, const std::string& entry, DWORD def) const {
  auto v = ReadValue(Hive::CurrentUser, SectionPath(section), entry);
  if (!v) return def;
  return FourBytes(*v).value_or(def);
}

std::string CUserProfile::GetProfileString(const std::string& section, const std::string& entry,
                                           const std::string& def) const {
  auto v = ReadValue(Hive::CurrentUser, SectionPath(section), entry);
  if (!v || (v->type != kv::settings::REG_SZ && v->type != kv::settings::REG_EXPAND_SZ)) return def;
  return v->text;
}

bool CUserProfile::WriteProfileInt(const std::string& section, const std::string& entry, DWORD value,
                                   std::string* error) {
  return WriteSection(Hive::CurrentUser, SectionPath(section), error,
                      [&](Key& k) { return k.SetDword(entry, value); });
}

bool CUserProfile::WriteProfileString(const std::string& section, const std::string& entry,
                                      const std::string& value, std::string* error) {
  return WriteSection(Hive::CurrentUser, SectionPath(section), error,
                      [&](Key& k) { return k.SetString(entry, value); });
}

}  // namespace kv::shared
