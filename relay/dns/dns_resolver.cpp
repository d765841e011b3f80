#include "relay/dns/dns_resolver.h"

#include <arpa/inet.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/net/net.h"

namespace kv::dns {

namespace {

// DNS names compare without regard to ASCII case (RFC 4343).
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One query's exchange with a server: the reply body as it arrived.
struct Exchange {
  int rc = DnsResolver::kOk;
  std::string error;
  bool shortage = false;  // failed for lack of descriptors or memory here
  std::vector<uint8_t> reply;
  size_t announced = 0;  // the length prefix
};

Exchange Talk(const std::string& address, uint16_t port, const std::vector<uint8_t>& message,
              std::chrono::steady_clock::time_point deadline) {
  Exchange ex;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
  };
  net::NetError err;
  net::Socket sock;
  if (!sock.Connect(address, port, left(), &err)) {
    ex.rc = DnsResolver::kNoConnection;
    ex.error = "cannot connect to " + address + ":" + std::to_string(port) + ": " + err.text;
    ex.shortage = net::IsLocalShortage(err);
    return ex;
  }
  // Length prefix and query go out in one write.
  std::string_view wire(reinterpret_cast<const char*>(message.data()), message.size());
  if (!sock.SendAll(wire, left(), &err)) {
    ex.rc = DnsResolver::kNoResponse;
    ex.error = "sending the query failed: " + err.text;
    return ex;
  }
  // The whole reply, length prefix and body, must arrive within the time-out
  // so that a server trickling bytes cannot hold a delivery thread.
  unsigned char prefix[2];
  if (!sock.ReceiveExact(reinterpret_cast<char*>(prefix), 2, left(), &err)) {
    ex.rc = DnsResolver::kNoResponse;
    ex.error = "no reply: " + err.text;
    return ex;
  }
  ex.announced = (size_t{prefix[0]} << 8) | prefix[1];
  ex.reply.resize(ex.announced);
  size_t got = 0;
  while (got < ex.announced) {
    long n = sock.Receive(reinterpret_cast<char*>(ex.reply.data() + got), ex.announced - got, left(), &err);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  sock.Close();
  ex.reply.resize(got);  // a short reply is decoded as far as it arrived
  return ex;
}

// The process-wide budget of connections per server, and the sharing of
// identical questions asked at the same time.
class QueryGate {
 public:
  static QueryGate& Instance() {
    static QueryGate gate;
    return gate;
  }

  Exchange Run(const std::string& address, uint16_t port, const std::vector<uint8_t>& message,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string server = address + ":" + std::to_string(port);
    const std::string key = server + "\n" + std::string(message.begin(), message.end());
    std::unique_lock lk(mu_);
    // A batch not sent yet takes one more asker.
    if (auto it = questions_.find(key); it != questions_.end() && it->second.pending) {
      std::shared_ptr<Batch> b = it->second.pending;
      if (!cv_.wait_until(lk, deadline, [&] { return b->done; })) return TimedOut();
      return b->result;
    }
    // Otherwise this asker sends the next one, after the exchange in flight
    // (which was sent before it asked) and within the server's budget.
    auto b = std::make_shared<Batch>();
    auto finish = [&](Exchange result) {
      b->result = std::move(result);
      b->done = true;
      auto it = questions_.find(key);
      if (it != questions_.end() && it->second.pending == b) it->second.pending.reset();
      Forget(key);
      cv_.notify_all();
      return b->result;
    };
    Question& q = questions_[key];
    if (q.inFlight) {
      q.pending = b;
      if (!cv_.wait_until(lk, deadline, [&] { return !questions_[key].inFlight; })) return finish(TimedOut());
      questions_[key].pending.reset();  // from now on nobody joins this batch
    }
    questions_[key].inFlight = true;
    if (!cv_.wait_until(lk, deadline, [&] { return active_[server] < DnsResolver::kMaxConnectionsPerServer; })) {
      questions_[key].inFlight = false;
      return finish(TimedOut());
    }
    ++active_[server];
    lk.unlock();
    Exchange result = Talk(address, port, message, deadline);
    lk.lock();
    if (--active_[server] == 0) active_.erase(server);
    questions_[key].inFlight = false;
    return finish(std::move(result));
  }

 private:
  struct Batch {
    bool done = false;
    Exchange result;
  };
  struct Question {
    bool inFlight = false;
    std::shared_ptr<Batch> pending;  // askers waiting for the next exchange
  };
  static Exchange TimedOut() {
    Exchange ex;
    ex.rc = DnsResolver::kNoResponse;
    ex.error = "no reply: " + net::WinsockErrorText(net::WSAETIMEDOUT);
    return ex;
  }
  void Forget(const std::string& key) {
    auto it = questions_.find(key);
    if (it != questions_.end() && !it->second.inFlight && !it->second.pending) questions_.erase(it);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Question> questions_;
  std::map<std::string, int> active_;
};

}  // namespace

int DnsResolver::query(const std::string& server, const std::string& name, int qtype) {
  shortage_ = false;
  return ask(server, name, qtype);
}

int DnsResolver::ask(const std::string& server, const std::string& name, int qtype) {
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
  std::string address;
  if (!net::ResolveIpv4(server, &address, &err)) {
    lastError_ = "cannot resolve DNS server " + server + (err ? ": " + err.text : "");
    shortage_ = shortage_ || net::IsLocalShortage(err);
    return kNoConnection;
  }

  const std::chrono::milliseconds timeout(timeoutMs_ > 0 ? timeoutMs_ : 0);
  Exchange ex = QueryGate::Instance().Run(address, port_, message, timeout);
  if (ex.rc != kOk) {
    lastError_ = ex.error;
    shortage_ = shortage_ || ex.shortage;
    return ex.rc;
  }
  const std::vector<uint8_t>& reply = ex.reply;
  const size_t got = reply.size(), length = ex.announced;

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
  shortage_ = false;
  if (ask(server, name, kTypeANY) != kOk) return kLookupFailed;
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
      int rc = ask(address.empty() ? host : address, name, qtype);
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
