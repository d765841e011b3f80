/*
 * Builds the settings of a DNS check, turns query results into status texts and runs the check
 * over a server list on a background thread. The thread works on its own copies of the list and
 * the settings; the atomic cancel flag is what it shares with its owner. Start and Stop both join
 * an earlier thread before they return or go on.
 */
#include "relay/config/core/dns_check.h"

#include "relay/dns/dns_resolver.h"

namespace kv::relaycfg {

using kv::dns::DnsResolver;

std::string DefaultTestHost(int index) {
  // Index 1 gives a, 13 gives m and 14 wraps round to a; anything below 1 also gives a.
  const int i = index < 1 ? 0 : (index - 1) % 13;  // a. to m.root-servers.net
  return std::string(1, static_cast<char>('a' + i)) + ".root-servers.net";
}

CheckSettings LoadCheckSettings(ConfigStore& store) {
  CheckSettings s;
  DWORD count = store.ProfileNumber("PredefinedHostCount").value_or(0);
  if (count == 0 || count > kMaxHostCount) {
    count = kDefaultHostCount;
    // The result of writing back is not looked at: if it fails, this check still uses the default.
    store.WriteProfileNumber("PredefinedHostCount", count);
  }
  for (DWORD i = 1; i <= count; ++i) {
    const std::string name = "PredefinedHostName" + std::to_string(i);
    std::string host = store.ProfileText(name).value_or("");
    if (host.empty()) {
      host = DefaultTestHost(static_cast<int>(i));
      store.WriteProfileText(name, host);
    }
    s.hosts.push_back(host);
  }
  // A time-out that does not fit an int waits as long as an int allows.
  const DWORD timeout = store.ProfileNumber("LookupTimeout").value_or(kDefaultLookupTimeout);
  s.timeoutMs = timeout > 0x7fffffff ? 0x7fffffff : static_cast<int>(timeout);
  // The range is tested before the narrowing cast, which would otherwise turn 65616 into port 80.
  // A value out of range leaves the preset port.
  if (auto port = FindNumber(store.RelayValues(), "DnsPort"); port && *port >= 1 && *port <= 65535)
    s.port = static_cast<uint16_t>(*port);
  return s;
}

std::string CheckStatusText(int result, kv::dns::DnsError error) {
  switch (result) {
    case DnsResolver::kOk:
      return kStatusSuccess;
    case DnsResolver::kNoConnection:
      return kStatusInvalidServer;
    case DnsResolver::kNoResponse:
      return kStatusNoAnswer;
    case DnsResolver::kBadResponse:
      return error == kv::dns::DnsError::ServerFailure ? kStatusSuccess : kStatusUnknown;
    default:
      return kStatusUnknown;
  }
}

std::string CheckServer(const std::string& server, const CheckSettings& settings, const std::atomic<bool>* cancel) {
  DnsResolver resolver;
  resolver.setTimeout(settings.timeoutMs);
  resolver.setPort(settings.port);
  std::string status;
  for (const auto& host : settings.hosts) {
    if (host.empty()) continue;
    if (cancel && cancel->load()) break;
    const int rc = resolver.query(server, host, kv::dns::kTypeANY);
    // The text is replaced after each query, so a later host's failure hides an earlier one.
    status = CheckStatusText(rc, resolver.lastDnsError());
    if (status == kStatusSuccess) break;
  }
  return status;
}

void DnsCheck::Start(std::vector<std::string> servers, CheckSettings settings, Report report, Finished finished) {
  // Assigning to a std::thread that is still joinable ends the program, so the old one is joined
  // first. Stop leaves the flag set, hence the reset after it and before the new thread starts.
  Stop();
  cancel_ = false;
  thread_ = std::thread([this, servers = std::move(servers), settings = std::move(settings),
                         report = std::move(report), finished = std::move(finished)] {
    // After a cancel the remaining servers get no report, but `finished` is still called.
    for (size_t i = 0; i < servers.size() && !cancel_; ++i) {
      report(i, kStatusWait);
      report(i, CheckServer(servers[i], settings, &cancel_));
    }
    finished();
  });
}

void DnsCheck::Join() {
  // This must not be reached from `report` or `finished`: they run on the check thread, which
  // cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void DnsCheck::Stop() {
  // The flag goes first, or the join would wait for the whole list. Callbacks can still run during
  // that wait, so what they use must outlive this call.
  cancel_ = true;
  Join();
}

}  // namespace kv::relaycfg
