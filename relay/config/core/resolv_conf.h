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

// The file read for the system's name servers: kResolvConfPath, or the file
// that the environment variable KORVO_RESOLV_CONF names (tests, whose name
// servers run on 127.0.0.1).
std::string SystemResolvConfPath();

// Reads the file and parses it; false when it cannot be read.
bool ReadSystemNameServers(std::vector<std::string>* out, const std::string& path = SystemResolvConfPath());

}  // namespace kv::relaycfg
