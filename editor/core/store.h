// The editor's settings in the settings store, under the key that the host
// names (a key of the current user): the value "Colors" there, and the find
// options and histories in its subkey "Find". Failures of the store leave
// the defaults and make saves do nothing.
#pragma once
#include <string>
#include <string_view>

#include "editor/core/colors.h"
#include "editor/core/find.h"

namespace kv::edit {

// Replaces `colors` with the stored ones when the value can be read.
void LoadColors(std::u16string_view registryPath, ColorScheme* colors);
void SaveColors(std::u16string_view registryPath, const ColorScheme& colors);

class FindStore {
 public:
  explicit FindStore(std::u16string_view registryPath);
  // Without a registry path nothing is read or written.
  bool Available() const { return !path_.empty(); }

  // "Word", "Case" and "Direction" (1 down, 0 up; down when missing).
  FindOptions LoadOptions() const;
  // "History" or "HistoryReplace" (empty when missing).
  std::u16string LoadText(const char* name) const;
  void SaveText(const char* name, std::u16string_view value);
  void SaveOptions(const FindOptions& opt, bool direction);

 private:
  std::string path_;  // "<registry path>\\Find", UTF-8
};

}  // namespace kv::edit
