/*
 * Counts a folder's regular files and, through a set, the distinct names left once the last
 * extension is cut off. One pass over the directory gives both numbers, without opening an entry
 * or descending into subfolders.
 */
#include "relay/config/core/queue_count.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <set>

#include "relay/server/relay_settings.h"

namespace kv::relaycfg {

std::optional<QueueCounts> CountQueue(const std::string& rootPath) {
  kv::relay::RelaySettings settings;
  settings.rootPath = rootPath;
  if (settings.rootPath.empty() || settings.rootPath.back() != '/') settings.rootPath += '/';
  const std::string dir = settings.QueueDir();

  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return QueueCounts{};
    return std::nullopt;
  }
  QueueCounts counts;
  std::set<std::string> projects;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isFile = e->d_type == DT_REG;
    // Some file systems leave d_type unknown, so lstat is asked instead. It does not follow
    // symbolic links, so a link is skipped on either path.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFile = ::lstat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!isFile) continue;  // "tmp" and anything else that is no entry
    ++counts.items;
    // Only the last dot splits: "a.b.1" and "a.b.2" are two items of one project "a.b".
    const size_t dot = name.rfind('.');
    projects.insert(dot == std::string::npos ? name : name.substr(0, dot));
  }
  counts.projects = projects.size();
  return counts;
}

}  // namespace kv::relaycfg
