// The settings store: the registry substitute. Text files in the .reg syntax
// ("Windows Registry Editor Version 5.00" first line written, accepted but
// not required when read), UTF-8:
//   user.reg    holds HKEY_CURRENT_USER
//   machine.reg holds HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT
// in $KORVO_SETTINGS_DIR, default $XDG_CONFIG_HOME/korvo-mailer
// (~/.config/korvo-mailer). Files are mode 0600. Every write is a
// read-modify-write under flock(LOCK_EX) on a lock file, landing by rename of
// a fsynced temporary file, so several processes can share the files without
// losing a write. Key paths use "\" and compare case-insensitively, as do
// value names. The empty value name is the key's default value ("@=").
// A rewrite never loses what a file held: values of any size are read (up to
// a 64 MB file), and every line the reader cannot take (a comment, a
// malformed entry, a header it does not know and the lines below it) is
// written back as it stood; only a value or key removed on purpose goes.
// Functions return Win32 error numbers (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
// ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_ACCESS_DENIED, ...):
//   ERROR_INVALID_HANDLE     the key is not open
//   ERROR_INVALID_PARAMETER  a path with an empty part or a line break, a value
//                            name with a line break, a value too long to store
//   ERROR_INVALID_DATA       a typed query found a value of another type
//   ERROR_CANTREAD           the hive file cannot be read (writes refuse too,
//                            rather than replace a file they could not read)
//   ERROR_CANTWRITE / ERROR_ACCESS_DENIED  the write did not land
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/types.h"

namespace kv::settings {

enum class Hive { ClassesRoot, CurrentUser, LocalMachine };

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

struct Value {
  std::string name;            // "" is the default value
  DWORD type = REG_NONE;
  std::string text;            // REG_SZ / REG_EXPAND_SZ, UTF-8
  DWORD dword = 0;             // REG_DWORD
  std::vector<uint8_t> bytes;  // REG_BINARY (and any hex(n): type)
};

// The folder holding user.reg and machine.reg (created 0700 on first write).
std::string SettingsDir();

// A key handle: a hive and a path ("Software\\Korvo Software\\Korvo Mailer").
// Holding a key takes no lock; every call reads or writes the file anew.
class Key {
 public:
  Key() = default;
  // Opens an existing key (ERROR_FILE_NOT_FOUND when it does not exist).
  // `write` records the intent only: a key opened for reading refuses writes
  // with ERROR_ACCESS_DENIED.
  static LONG Open(Hive hive, const std::string& path, bool write, Key* out);
  // Opens or creates a key and its missing parents.
  static LONG Create(Hive hive, const std::string& path, Key* out);

  bool IsOpen() const { return open_; }
  Hive hive() const { return hive_; }
  const std::string& path() const { return path_; }

  LONG QueryValue(const std::string& name, Value* out) const;
  LONG QueryString(const std::string& name, std::string* out) const;  // REG_SZ or REG_EXPAND_SZ
  LONG QueryDword(const std::string& name, DWORD* out) const;
  LONG QueryBinary(const std::string& name, std::vector<uint8_t>* out) const;
  // Convenience readers with a default for a missing or mistyped value.
  std::string GetString(const std::string& name, const std::string& def = "") const;
  DWORD GetDword(const std::string& name, DWORD def = 0) const;

  LONG SetString(const std::string& name, const std::string& value);
  LONG SetDword(const std::string& name, DWORD value);
  LONG SetBinary(const std::string& name, const std::vector<uint8_t>& value);
  LONG SetValue(const Value& value);
  LONG DeleteValue(const std::string& name);

  // Direct subkeys' names / this key's values, in file order.
  LONG EnumKeys(std::vector<std::string>* names) const;
  LONG EnumValues(std::vector<Value>* values) const;

  // Opens or creates a subkey of this key.
  LONG OpenSubKey(const std::string& sub, bool write, Key* out) const;
  LONG CreateSubKey(const std::string& sub, Key* out) const;

 private:
  Hive hive_ = Hive::CurrentUser;
  std::string path_;
  bool open_ = false;
  bool write_ = false;
};

// Deletes a key and everything below it (ERROR_FILE_NOT_FOUND when absent).
LONG DeleteTree(Hive hive, const std::string& path);
// True when the key exists.
bool KeyExists(Hive hive, const std::string& path);

// Several changes applied at once under one lock and one rename of the hive's
// file (used by registration, which writes many keys).
class Transaction {
 public:
  explicit Transaction(Hive hive);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void CreateKey(const std::string& path);
  void SetValue(const std::string& path, const Value& value);
  void DeleteTree(const std::string& path);
  // Writes everything; ERROR_SUCCESS or the error of the failed write (then
  // nothing was written and the changes stay queued). Deleting an absent
  // tree is not an error here.
  LONG Commit();

 private:
  struct Op;
  Hive hive_;
  std::unique_ptr<std::vector<Op>> ops_;
};

// Value builders.
Value StringValue(const std::string& name, const std::string& text);
Value DwordValue(const std::string& name, DWORD v);
Value BinaryValue(const std::string& name, std::vector<uint8_t> bytes);

}  // namespace kv::settings
