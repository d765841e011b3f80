/*
 * Parses a text list of IPv4 and IPv6 networks and tells whether a client address lies in one of
 * them. List entries and client addresses go through the same parser into a 16-byte array, where
 * IPv4 fills the first four bytes and the rest stay zero. Networks are stored with their host bits
 * cleared, and matching relies on that because it masks only the client's side.
 */
#include "relay/server/client_networks.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace kv::relay {
namespace {

// The address bytes of `text`; false when it is neither form.
bool ParseAddress(std::string_view text, bool* v6, std::array<uint8_t, 16>* out) {
  // INET6_ADDRSTRLEN counts the terminating zero, so a text that passes leaves room for the one
  // inet_pton needs; a string_view need not have its own.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  out->fill(0);
  in_addr a4{};
  if (::inet_pton(AF_INET, buf, &a4) == 1) {
    *v6 = false;
    std::memcpy(out->data(), &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, buf, &a6) == 1) {
    *v6 = true;
    std::memcpy(out->data(), &a6, 16);
    return true;
  }
  return false;
}

bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& net, int prefix) {
  int whole = prefix / 8;
  if (std::memcmp(a.data(), net.data(), static_cast<size_t>(whole)) != 0) return false;
  int rest = prefix % 8;
  // Also keeps a /128 from reading index 16, one past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) == net[static_cast<size_t>(whole)];
}

}  // namespace

bool ParseIpNetwork(std::string_view text, IpNetwork* out) {
  IpNetwork n;
  std::string_view addr = text, bits;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    bits = text.substr(slash + 1);
  }
  if (!ParseAddress(addr, &n.v6, &n.address)) return false;
  const int maxBits = n.v6 ? 128 : 32;
  // An address without a slash stands for that single host.
  n.prefix = maxBits;
  if (slash != std::string_view::npos) {
    int p = -1;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), p);
    // from_chars stops at the first non-digit, so the end check rejects "8x"; it accepts a minus
    // sign, hence p < 0.
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || p < 0 || p > maxBits) return false;
    n.prefix = p;
  }
  // Clear the host bits so that "10.1.2.3/8" means 10.0.0.0/8.
  for (int i = 0; i < 16; ++i) {
    // With prefix 20, byte 2 has keep 4 and mask 0xF0, while byte 3 has keep -4 and becomes 0.
    int keep = n.prefix - 8 * i;
    if (keep >= 8) continue;
    n.address[static_cast<size_t>(i)] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  *out = n;
  return true;
}

ClientNetworks ClientNetworks::Parse(std::string_view list, std::vector<std::string>* rejected) {
  ClientNetworks c;
  constexpr std::string_view seps = ", ;\t\r\n";
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find_first_of(seps, i);
    if (j == std::string_view::npos) j = list.size();
    // Neighbouring separators, as in "a, b", leave an empty item, which is skipped and not
    // reported as rejected.
    if (j > i) {
      std::string_view item = list.substr(i, j - i);
      IpNetwork n;
      if (ParseIpNetwork(item, &n))
        c.networks_.push_back(n);
      else if (rejected)
        rejected->emplace_back(item);
    }
    i = j + 1;
  }
  return c;
}

bool ClientNetworks::Contains(std::string_view address) const {
  bool v6 = false;
  std::array<uint8_t, 16> a{};
  if (!ParseAddress(address, &v6, &a)) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (v6 && std::memcmp(a.data(), kMapped, 12) == 0) {
    // An IPv4 client seen through an IPv6 socket (::ffff:a.b.c.d).
    std::memmove(a.data(), a.data() + 12, 4);
    std::memset(a.data() + 4, 0, 12);
    v6 = false;
  }
  for (const auto& n : networks_)
    if (n.v6 == v6 && PrefixMatches(a, n.address, n.prefix)) return true;
  return false;
}

}  // namespace kv::relay
