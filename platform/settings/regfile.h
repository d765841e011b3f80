// The in-memory form of one hive file and its .reg text reader and writer.
// Pure functions over strings; the file handling lives in settings.cpp.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/settings/settings.h"

namespace kv::settings::detail {

// Bounds on outside input. A new value whose entry (one logical line,
// continuation lines joined) would pass kMaxEntryBytes is refused. The reader
// takes entries of any length: a file is read whole only up to kMaxFileBytes,
// which bounds the memory a hostile file can cost, and a value that another
// tool (or an older build) wrote larger than kMaxEntryBytes must survive the
// next rewrite.
constexpr size_t kMaxEntryBytes = size_t{1} << 20;
constexpr size_t kMaxFileBytes = size_t{64} << 20;

constexpr std::string_view kHeaderLine = "Windows Registry Editor Version 5.00";

// One key's section, or a run of lines the reader could not take.
//
// Nothing of a file is lost by a rewrite: a line that is no value, no header
// and no empty line (a comment, a malformed entry with all its continuation
// lines, text that is no .reg syntax at all) is kept byte for byte in `kept`
// of the section it was read in, and written back after that section's
// values. A header the store cannot take ("[-key]", "[]", an
// unclosed "[", text after the "]") starts an opaque section: empty path,
// header and following lines kept. Lines before the first header form an
// opaque section of their own. Opaque sections are no key: lookups never
// find them, and only a rewrite of the whole file touches them.
struct Section {
  std::string path;  // full path with the root, "HKEY_CURRENT_USER\\Software\\..."; "" when opaque
  std::string folded;
  // In file order; change them only through PutValue and RemoveValue, which
  // keep `names` in step.
  std::vector<Value> values;
  std::vector<std::string> kept;
  // Folded value name -> its place in `values`, so that a section of many
  // values reads in linear time.
  std::unordered_map<std::string, size_t> names;

  bool Opaque() const { return path.empty(); }
  const Value* FindValue(std::string_view name) const;
  // Sets `v`, keeping the first spelling and position of an existing name.
  void PutValue(Value v);
  bool RemoveValue(std::string_view name);
};

// The sections of one file, in file order. A key exists when it has a section
// or any section lies below it.
struct Store {
  std::vector<Section> sections;
  // Folded path -> place in `sections` (keys only, not opaque sections).
  std::unordered_map<std::string, size_t> index;

  bool KeyExists(std::string_view full) const;
  Section* Find(std::string_view full);
  const Section* Find(std::string_view full) const;
  // The section of `full`, appended at the end when missing.
  Section& Ensure(const std::string& full);
  // Appends sections for `full` and each missing ancestor below `root`.
  void CreateKey(const std::string& root, const std::string& full);
  // Removes `full` and every section below it (with the lines kept in them);
  // false when nothing was there.
  bool DeleteTree(std::string_view full);
  std::vector<std::string> SubKeys(std::string_view full) const;
};

// ASCII case folding: key and value names compare case-insensitively.
std::string Fold(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Parses .reg text; never fails. What is no value or key is kept (see
// Section), so that Format(Parse(text)) holds everything `text` held.
Store Parse(std::string_view text);
// Serialises one value entry ("name"=data, no line end; long hex lists are
// wrapped over continuation lines).
std::string FormatValue(const Value& v);
// False when a new value's entry would pass kMaxEntryBytes.
bool Storable(const Value& v);
std::string Format(const Store& store);

}  // namespace kv::settings::detail
