// The system's name servers, from resolv.conf (resolv.conf(5)).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kv::relaycfg {

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";
// resolv.conf is a few lines; anything beyond this is not read.
inline constexpr size_t kMaxResolvConfBytes = 64 * 1024;

// The address of every "nameserver" line, in order, without repeats. Only
// IPv4 addresses are kept: the relay's resolver speaks IPv4 alone. Comment
// lines start with '#' or ';'.
std::vector<std::string> ParseResolvConf(std::string_view text);

// Reads the file and parses it; false when it cannot be read.
bool ReadSystemNameServers(std::vector<std::string>* out, const std::string& path = kResolvConfPath);

}  // namespace kv::relaycfg
