// The client networks that may hand mail to the relay: a list of IPv4 and
// IPv6 networks in the usual address/prefix form ("127.0.0.0/8",
// "192.168.10.0/24", "::1/128"); an address without a prefix is that one
// host. Entries are separated by commas, semicolons or white space.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::relay {

// The list used when the settings name none: this machine only.
inline constexpr const char* kDefaultPermittedNetworks = "127.0.0.0/8, ::1/128";

struct IpNetwork {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // IPv4 in the first four bytes; host bits cleared
  int prefix = 0;                     // bits of `address` that count
  bool operator==(const IpNetwork&) const = default;
};

// One entry; false when it is not an address with an optional prefix in
// range (0 to 32 for IPv4, 0 to 128 for IPv6).
bool ParseIpNetwork(std::string_view text, IpNetwork* out);

class ClientNetworks {
 public:
  // Parses `list`; entries that cannot be read are left out and named in
  // *rejected.
  static ClientNetworks Parse(std::string_view list, std::vector<std::string>* rejected);
  // True when `address` (dotted IPv4 or IPv6 text, as a socket reports its
  // peer) lies in one of the networks.
  bool Contains(std::string_view address) const;
  const std::vector<IpNetwork>& networks() const { return networks_; }

 private:
  std::vector<IpNetwork> networks_;
};

}  // namespace kv::relay
