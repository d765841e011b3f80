#include "relay/dns/dns_resolver.h"

#include <arpa/inet.h>
#include <strings.h>

#include <chrono>

#include "platform/net/net.h"

namespace kv::dns {

namespace {

bool IsDottedIpv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// DNS names compare without regard to ASCII case (RFC 4343).
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int DnsResolver::query(const std::string& server, const std::string& name, int qtype) {
  lastError_.clear();
  lastDnsError_ = DnsError::None;
  std::vector<uint8_t> message;
  if (name.empty() || !BuildQuery(name, qtype, &message)) {
    lastError_ = "not a domain name: \"" + name + "\"";
    return kBadName;
  }
  if (server.empty()) {
    lastError_ = "no DNS server given";
    return kNoConnection;
  }

  net::NetError err;
  std::string address = server;
  if (!IsDottedIpv4(server)) {
    std::vector<std::string> addrs;
    address.clear();
    if (net::Resolve(server, &addrs, &err)) {
      for (const auto& a : addrs) {
        if (IsDottedIpv4(a)) {
          address = a;
          break;
        }
      }
    }
    if (address.empty()) {
      lastError_ = "cannot resolve DNS server " + server + (err ? ": " + err.text : "");
      return kNoConnection;
    }
  }

  const std::chrono::milliseconds timeout(timeoutMs_ > 0 ? timeoutMs_ : 0);
  net::Socket sock;
  if (!sock.Connect(address, port_, timeout, &err)) {
    lastError_ = "cannot connect to " + address + ":" + std::to_string(port_) + ": " + err.text;
    return kNoConnection;
  }
  std::string_view wire(reinterpret_cast<const char*>(message.data()), message.size());
  if (!sock.SendAll(wire, timeout, &err)) {
    lastError_ = "sending the query failed: " + err.text;
    return kNoResponse;
  }

  // The whole reply, length prefix and body, must arrive within the time-out
  // so that a server trickling bytes cannot hold a delivery thread.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
  };
  unsigned char prefix[2];
  if (!sock.ReceiveExact(reinterpret_cast<char*>(prefix), 2, left(), &err)) {
    lastError_ = "no reply: " + err.text;
    return kNoResponse;
  }
  size_t length = (size_t{prefix[0]} << 8) | prefix[1];
  std::vector<uint8_t> reply(length);
  size_t got = 0;
  while (got < length) {
    long n = sock.Receive(reinterpret_cast<char*>(reply.data() + got), length - got, left(), &err);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  sock.Close();
  reply.resize(got);  // a short reply is decoded as far as it arrived

  DnsResponse parsed;
  DnsError perr = ParseResponse(reply, &parsed);
  if (perr != DnsError::None) {
    lastDnsError_ = perr;
    lastError_ = DnsErrorText(perr);
    if (perr == DnsError::ServerFailure) lastError_ += " (RCODE " + std::to_string(parsed.rcode) + ")";
    if (got < length) {
      lastError_ += " (" + std::to_string(got) + " of " + std::to_string(length) + " bytes arrived)";
    }
    return kBadResponse;
  }
  authoritative_ = parsed.authoritative;
  announced_ = parsed.announcedRecords;
  records_ = std::move(parsed.records);
  queriedName_ = name;
  position_ = 0;
  return kOk;
}

int DnsResolver::authoritativeLookup(const std::string& server, const std::string& name, int qtype) {
  if (query(server, name, kTypeANY) != kOk) return kLookupFailed;
  int queries = 1;
  for (;;) {
    if (queries >= kMaxLookupQueries) return kLookupFailed;
    if (authoritative_) return 0;
    resetIterator();
    for (;;) {
      std::string host, address;
      if (nextNameServer(&host, &address) != 0) return kServersExhausted;
      // nextNameServer moved the iterator; a failed query keeps the table and
      // the iterator, so the next name server of this table comes next.
      int rc = query(address.empty() ? host : address, name, qtype);
      ++queries;
      if (rc == kOk) break;
      if (queries >= kMaxLookupQueries) return kLookupFailed;
    }
  }
}

int DnsResolver::nextNameServer(std::string* name, std::string* address) {
  while (position_ < records_.size() && records_[position_].type != kTypeNS) ++position_;
  if (position_ >= records_.size()) return 1;
  const DnsRecord& ns = records_[position_++];
  *name = ns.data1;
  address->clear();
  for (const auto& r : records_) {
    if (r.type == kTypeA && SameName(r.owner, ns.data1)) {
      *address = r.data1;
      break;
    }
  }
  return 0;
}

int DnsResolver::nextMx(std::string* name, std::string* address) {
  address->clear();
  while (position_ < records_.size() && records_[position_].type != kTypeMX) ++position_;
  if (position_ >= records_.size()) return 1;
  const DnsRecord& mx = records_[position_++];
  *name = mx.data1;
  for (const auto& r : records_) {
    if (r.type == kTypeA && SameName(r.owner, mx.data1)) {
      *address = r.data1;
      break;
    }
  }
  return 0;
}

}  // namespace kv::dns
