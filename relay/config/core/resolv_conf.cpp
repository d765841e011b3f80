/*
 * Takes name servers from a resolver configuration file. ReadSystemNameServers reads a bounded
 * part of it into memory and passes that to ParseResolvConf, which skips lines it cannot use
 * instead of failing. A true result with an empty list therefore means that the file was read but
 * gave no usable server.
 */
#include "relay/config/core/resolv_conf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kv::relaycfg {
namespace {

// Counting '\r' as blank keeps it out of the address in files with CR LF line ends.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The line is taken off `text` before it is examined, so each `continue` below still moves
    // forward and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    static constexpr std::string_view kKeyword = "nameserver";
    if (!line.starts_with(kKeyword)) continue;  // comments and other options too
    line.remove_prefix(kKeyword.size());
    if (line.empty() || !IsBlank(line.front())) continue;  // "nameservers", ...
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    size_t len = 0;
    while (len < line.size() && !IsBlank(line[len]) && line[len] != '#' && line[len] != ';') ++len;
    const std::string address(line.substr(0, len));
    in_addr a{};
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
    char norm[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, norm, sizeof norm);
    if (std::find(out.begin(), out.end(), norm) == out.end()) out.emplace_back(norm);
  }
  return out;
}

std::string SystemResolvConfPath() {
  const char* path = std::getenv("KORVO_RESOLV_CONF");
  return path != nullptr && *path != '\0' ? path : kResolvConfPath;
}

bool ReadSystemNameServers(std::vector<std::string>* out, const std::string& path) {
  // Cleared first, so a failure leaves an empty list and not the caller's earlier one.
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  bool ok = true;
  while (text.size() < kMaxResolvConfBytes) {
    // Asking for no more than the room left keeps `text` from growing past the limit.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxResolvConfBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An error partway discards what was read, so a partial list is not taken for the whole.
  if (!ok) return false;
  // A line cut by the limit is not taken.
  if (text.size() >= kMaxResolvConfBytes) text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n'));
  *out = ParseResolvConf(text);
  return true;
}

}  // namespace kv::relaycfg
