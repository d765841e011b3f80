// The relay's DNS client: one TCP connection per query (RFC 1035 4.2.2), the
// reply decoded into a record table that callers walk with two iterators,
// one for name servers and one for mail exchangers (they share a position).
// One resolver belongs to one thread; it writes no log, its callers do.
//
// All resolvers of the process share their connections' budget: at most
// kMaxConnectionsPerServer queries run at once against one server (a burst
// of deliveries would otherwise overflow its listen queue and every lookup
// would wait for SYN retransmissions). Resolvers asking one server the same
// question at the same time share one exchange, but never one that was sent
// before they asked: nothing is cached, every answer is at least as fresh as
// the question.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/dns/dns_message.h"

namespace kv::dns {

class DnsResolver {
 public:
  // Results of query().
  static constexpr int kOk = 0;
  static constexpr int kNoConnection = 1;  // no server text, unknown host, connect failed
  static constexpr int kNoResponse = 2;    // no length prefix (closed, time-out)
  static constexpr int kBadName = 4;       // name missing, empty or not a domain name
  static constexpr int kBadResponse = 5;   // reply malformed, to another query, or an error RCODE
  // Results of authoritativeLookup().
  static constexpr int kServersExhausted = 1;
  static constexpr int kLookupFailed = 3;
  // Queries authoritativeLookup() makes at most.
  static constexpr int kMaxLookupQueries = 10;
  // Connections to one server (address and port) open at once, process-wide.
  static constexpr int kMaxConnectionsPerServer = 8;

  DnsResolver() = default;
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;
  DnsResolver(DnsResolver&&) = default;
  DnsResolver& operator=(DnsResolver&&) = default;

  // Asks `server` (dotted IPv4, or a host name resolved to its first IPv4
  // address) for `name` of `qtype`. On kOk the record table holds the reply
  // and the iterator is at its start; on any failure table and iterator stay
  // as they were and lastError() tells why.
  int query(const std::string& server, const std::string& name, int qtype);

  // Follows name-server referrals from `server` until a server answers with
  // authority: 0 an authoritative reply is in the table; kServersExhausted
  // the referred name servers ran out; kLookupFailed the first query failed
  // or kMaxLookupQueries queries were made.
  int authoritativeLookup(const std::string& server, const std::string& name, int qtype);

  // From the iterator on: the next NS record's host into *name and the
  // address of that host from an A record of the table (or ""). 0 found,
  // 1 none left. The iterator moves past the record.
  int nextNameServer(std::string* name, std::string* address);
  // From the iterator on: the next MX record's exchange into *name and its
  // address from an A record of the table (or ""), in reply order; the
  // preference is not used to choose. 0 found, 1 none left (*name unchanged,
  // *address cleared).
  int nextMx(std::string* name, std::string* address);
  void resetIterator() { position_ = 0; }

  void setTimeout(int milliseconds) { timeoutMs_ = milliseconds; }
  int timeout() const { return timeoutMs_; }
  // Port of every server asked (53 unless set otherwise).
  void setPort(uint16_t port) { port_ = port; }
  uint16_t port() const { return port_; }

  // The record count the last reply's header announced (0 before any).
  int recordCount() const { return announced_; }
  bool authoritative() const { return authoritative_; }
  const std::vector<DnsRecord>& records() const { return records_; }
  const std::string& queriedName() const { return queriedName_; }
  // Why the last failed query failed (connection text or decoding error).
  const std::string& lastError() const { return lastError_; }
  DnsError lastDnsError() const { return lastDnsError_; }
  // True when a query of the last query() or authoritativeLookup() failed
  // because this machine ran short of descriptors or memory: that failure
  // says nothing about the domain or the server.
  bool shortOfResources() const { return shortage_; }

 private:
  // query() without resetting shortOfResources().
  int ask(const std::string& server, const std::string& name, int qtype);

  bool authoritative_ = false;
  int announced_ = 0;
  std::vector<DnsRecord> records_;
  size_t position_ = 0;
  std::string queriedName_;
  int timeoutMs_ = 15000;
  uint16_t port_ = 53;
  std::string lastError_;
  DnsError lastDnsError_ = DnsError::None;
  bool shortage_ = false;
};

}  // namespace kv::dns
