// The in-memory form of one hive file and its .reg text reader and writer.
// Pure functions over strings; the file handling lives in settings.cpp.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings/settings.h"

namespace kv::settings::detail {

// Bounds on outside input. A new value whose entry (one logical line,
// continuation lines joined) would pass kMaxEntryBytes is refused. The reader
// skips entries past kMaxReadEntryBytes, twice as much, since rewriting an
// entry read from another tool can double it (a lone "\" is written "\\"):
// a value once accepted is never dropped by a later rewrite.
constexpr size_t kMaxEntryBytes = size_t{1} << 20;
constexpr size_t kMaxReadEntryBytes = 2 * kMaxEntryBytes + 64;
constexpr size_t kMaxFileBytes = size_t{64} << 20;

constexpr std::string_view kHeaderLine = "Windows Registry Editor Version 5.00";

struct Section {
  std::string path;  // full path with the root, "HKEY_CURRENT_USER\\Software\\..."
  std::string folded;
  std::vector<Value> values;
};

// The sections of one file, in file order. A key exists when it has a section
// or any section lies below it.
struct Store {
  std::vector<Section> sections;

  bool KeyExists(std::string_view full) const;
  Section* Find(std::string_view full);
  const Section* Find(std::string_view full) const;
  // The section of `full`, appended at the end when missing.
  Section& Ensure(const std::string& full);
  // Appends sections for `full` and each missing ancestor below `root`.
  void CreateKey(const std::string& root, const std::string& full);
  // Removes `full` and every section below it; false when nothing was there.
  bool DeleteTree(std::string_view full);
  std::vector<std::string> SubKeys(std::string_view full) const;
};

// ASCII case folding: key and value names compare case-insensitively.
std::string Fold(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

const Value* FindValue(const std::vector<Value>& values, std::string_view name);
// Sets `v`, keeping the first spelling and position of an existing name.
void PutValue(std::vector<Value>& values, const Value& v);
bool RemoveValue(std::vector<Value>& values, std::string_view name);

// Parses .reg text. Malformed lines are skipped; never fails.
Store Parse(std::string_view text);
// Serialises one value entry ("name"=data, no line end; long hex lists are
// wrapped over continuation lines).
std::string FormatValue(const Value& v);
// False when a new value's entry would pass kMaxEntryBytes.
bool Storable(const Value& v);
std::string Format(const Store& store);

}  // namespace kv::settings::detail
