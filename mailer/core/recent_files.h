// The File menu's list of the last projects opened or saved: at most four,
// the latest first, kept in the settings store (Recent File List\File1 to
// File4) across starts.
#pragma once
#include <string>
#include <vector>

#include "shared/sending_settings.h"

namespace kv::mailer {

class RecentFiles {
 public:
  static constexpr size_t kMax = 4;

  explicit RecentFiles(kv::shared::SharedSettings& settings) : settings_(settings) {}

  // Reads the list from the settings store; empty and repeated entries are
  // left out.
  void Load();
  // `path` to the front (once); the oldest beyond four goes. Stored at once.
  void Add(const std::string& path);
  // Removes entry `index` (0-based); stored at once.
  void Remove(size_t index);
  const std::vector<std::string>& paths() const { return paths_; }
  // The menu text of entry `index`: "&1 path", the path's own '&' doubled.
  std::string Label(size_t index) const;

 private:
  void Store();

  kv::shared::SharedSettings& settings_;
  std::vector<std::string> paths_;
};

}  // namespace kv::mailer
