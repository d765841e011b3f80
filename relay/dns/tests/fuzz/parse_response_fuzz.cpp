// Fuzz target: any bytes as a DNS reply. Decoding must end with either a
// typed error and no records, or records whose names fit a domain name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::dns;
  DnsResponse resp;
  DnsError e = ParseResponse(std::span<const uint8_t>(data, size), &resp);
  if (e != DnsError::None) {
    if (!resp.records.empty()) std::abort();
    return 0;
  }
  if (resp.records.size() != static_cast<size_t>(resp.announcedRecords)) std::abort();
  for (const auto& r : resp.records) {
    if (r.owner.size() > kMaxNameLength + 1) std::abort();
    if (r.type != kTypeHINFO && r.type != kTypeMINFO && r.data1.size() > kMaxNameLength + 1) std::abort();
    if (r.data1.size() > 255 || r.data2.size() > 255) std::abort();
  }
  return 0;
}
