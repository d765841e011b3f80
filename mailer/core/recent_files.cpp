/*
 * Keeps a short list of paths in memory and mirrors it to numbered entries of the user's settings.
 * Load replaces the list in memory, while Add and Remove change it and then write all the entries
 * back.
 */
#include "mailer/core/recent_files.h"

#include <algorithm>

namespace kv::mailer {
namespace {

constexpr const char* kNames[RecentFiles::kMax] = {"File1", "File2", "File3", "File4"};

kv::shared::SharedSetting Entry(size_t index) {
  return {kv::shared::SettingRoot::User, "Recent File List", kNames[index], kv::shared::SettingType::Text, 0, ""};
}

}  // namespace

void RecentFiles::Load() {
  paths_.clear();
  for (size_t i = 0; i < kMax; ++i) {
    const std::string path = settings_.Text(Entry(i));
    if (!path.empty() && std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
  }
}

void RecentFiles::Add(const std::string& path) {
  if (path.empty()) return;
  // Taking the path out first makes a known one move instead of appearing twice: A, B, C, D with C
  // added becomes C, A, B, D. With a new E it becomes E, A, B, C.
  paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
  paths_.insert(paths_.begin(), path);
  if (paths_.size() > kMax) paths_.resize(kMax);
  Store();
}

void RecentFiles::Remove(size_t index) {
  if (index >= paths_.size()) return;
  paths_.erase(paths_.begin() + static_cast<std::ptrdiff_t>(index));
  Store();
}

std::string RecentFiles::Label(size_t index) const {
  std::string label = "&" + std::to_string(index + 1) + " ";
  if (index >= paths_.size()) return label;
  for (char c : paths_[index]) {
    // Menu texts read a single '&' as the mnemonic mark, so "R&D" has to become "R&&D".
    if (c == '&') label += '&';
    label += c;
  }
  return label;
}

void RecentFiles::Store() {
  // A failed write leaves the list of this run as it is; the store keeps
  // the previous one.
  for (size_t i = 0; i < kMax; ++i) settings_.WriteText(Entry(i), i < paths_.size() ? paths_[i] : "");
}

}  // namespace kv::mailer
