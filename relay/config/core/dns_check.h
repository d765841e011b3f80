// The DNS check: every server of a list is asked for a few test host names
// with the relay's own resolver (over TCP, with a short time-out), and each
// server gets one status text. It runs on a thread of its own and reports
// through callbacks, which the window turns into events of its own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay/config/core/config_store.h"
#include "relay/dns/dns_message.h"

namespace kv::relaycfg {

inline constexpr int kDefaultHostCount = 3;
inline constexpr int kMaxHostCount = 10;
inline constexpr int kDefaultLookupTimeout = 500;  // milliseconds

inline constexpr const char* kStatusWait = "Wait...";
inline constexpr const char* kStatusSuccess = "Success";
inline constexpr const char* kStatusInvalidServer = "Invalid DNS server address";
inline constexpr const char* kStatusNoAnswer = "Connection failed (timed-out or terminated)";
inline constexpr const char* kStatusUnknown = "Unknown error";

struct CheckSettings {
  std::vector<std::string> hosts;  // test host names, empty ones skipped
  int timeoutMs = kDefaultLookupTimeout;
  uint16_t port = 53;  // the relay's DnsPort
};

// The test host name that stands in for an empty one (index from 1): the
// public root servers' names.
std::string DefaultTestHost(int index);

// PredefinedHostCount (0 or above 10 becomes 3, written back),
// PredefinedHostName1.. (an empty one becomes the default, written back),
// LookupTimeout (never written) from the profile; DnsPort from the relay's
// section.
CheckSettings LoadCheckSettings(ConfigStore& store);

// The status a query's result shows. A server that answered counts as
// answering even when its answer was an error (a name it does not know, a
// refusal); only a reply that was not DNS at all is an unknown error.
std::string CheckStatusText(int result, kv::dns::DnsError error);

// One server: the test names in turn until one succeeds; the status of the
// last one tried ("" when none was tried). Stops early when *cancel is set.
std::string CheckServer(const std::string& server, const CheckSettings& settings,
                        const std::atomic<bool>* cancel = nullptr);

// The check thread. Its owner joins it: Join() once it has reported its end,
// or the destructor, which asks it to stop first (it stops after the query
// in progress, at most one time-out later).
class DnsCheck {
 public:
  using Report = std::function<void(size_t index, const std::string& status)>;
  using Finished = std::function<void()>;

  DnsCheck() = default;
  ~DnsCheck() { Stop(); }
  DnsCheck(const DnsCheck&) = delete;
  DnsCheck& operator=(const DnsCheck&) = delete;

  // Starts checking its own copy of `servers`; a check still running is
  // stopped first. `report` gets "Wait..." and then the status of each
  // server, `finished` is called last; both on the check thread.
  void Start(std::vector<std::string> servers, CheckSettings settings, Report report, Finished finished);
  bool Started() const { return thread_.joinable(); }
  // Waits for the thread (call after `finished`).
  void Join();
  // Asks the thread to stop and waits for it.
  void Stop();

 private:
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace kv::relaycfg
