// The relay's life: single instance, settings, busy event, relay log, queue,
// SMTP listener; then it waits until it is told to stop and ends cleanly.
#pragma once
#include <functional>
#include <ostream>
#include <string>

namespace kv::relay {

inline constexpr const char* kRelayMutexName = "KorvoMailer_SMTPServer";
inline constexpr const char* kRelayBusyEventName = "KorvoMailer_SMTPServer_Busy";
// Exists while a relay runs that could not open its listening port (it still
// delivers what is queued); made before the busy event, so that whoever sees
// the busy event knows whether the relay listens.
inline constexpr const char* kRelayNoListenerEventName = "KorvoMailer_SMTPServer_NoListener";
inline constexpr const char* kNotConfiguredText = "SMTP server not configured properly";

struct RelayProcessOptions {
  std::string programDir;             // anchors the default results folder
  std::function<void()> waitForStop;  // returns when the relay should end
  std::ostream* errors = nullptr;     // where start-up failures are told
};

// Returns the process exit code: 0 normally and when another relay already
// runs, 1 when the settings are incomplete.
int RunRelay(const RelayProcessOptions& options);

}  // namespace kv::relay
