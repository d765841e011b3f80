/*
 * Turns a root folder and a project identifier into a path, reads that file into a capped list of
 * lines, and lays the lines out as coloured text. The steps share no state: each one's result is
 * the next one's input, and no path means there is nothing to read. A file that cannot be opened
 * and an empty one both give an empty list, so the page then shows a count of zero.
 */
#include "mailer/core/server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace kv::mailer {

bool IsProjectGuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

std::optional<std::string> FailureFilePath(const std::string& rootPath, const std::string& projectId) {
  // Only hex digits and dashes get through, so the identifier cannot add a slash or a dot to the
  // path built below.
  if (rootPath.empty() || !IsProjectGuid(projectId)) return std::nullopt;
  std::string path = rootPath;
  if (path.back() != '/') path += '/';
  return path + "LOGS/" + projectId + ".csv";
}

std::vector<std::string> ReadFailureFile(const std::string& path, const FailureFileLimits& limits) {
  std::vector<std::string> lines;
  // O_RDONLY and no flock: the relay's appends go on during the read; a line
  // being written at this moment shows complete at the next refresh.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return lines;
  std::string line;
  char buf[8192];
  auto finish = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The limit is tested here as well as after each read, because one buffer can hold more line
    // ends than there are places left.
    if (lines.size() < limits.maxLines) lines.push_back(std::move(line));
    line.clear();
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) break;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        finish();
      } else if (line.size() < limits.maxLineBytes) {
        line += buf[i];
      }
    }
    if (lines.size() >= limits.maxLines) break;
  }
  // A last line without a newline still counts; after a final newline the text is empty and adds
  // no extra entry.
  if (!line.empty()) finish();
  ::close(fd);
  return lines;
}

std::vector<ColouredLine> ServerLogPage(const std::vector<std::string>& failures) {
  std::vector<ColouredLine> out;
  out.push_back({"List of messages local SMTP server failed to deliver (all attempts failed)", kDarkRed});
  out.push_back({"", kDarkRed});
  for (const std::string& l : failures) out.push_back({l, kBlack});
  out.push_back({"", kDarkGreen});
  char buf[64];
  std::snprintf(buf, sizeof buf, "Number of failed messages: %zu", failures.size());
  out.push_back({buf, kDarkGreen});
  return out;
}

}  // namespace kv::mailer
