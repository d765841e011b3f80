// The relay's life: single instance, settings, busy event, relay log, queue,
// SMTP listener; then it waits until it is told to stop and ends cleanly.
#pragma once
#include <functional>
#include <ostream>
#include <string>

namespace kv::relay {

inline constexpr const char* kRelayMutexName = "KorvoMailer_SMTPServer";
inline constexpr const char* kRelayBusyEventName = "KorvoMailer_SMTPServer_Busy";
inline constexpr const char* kNotConfiguredText = "SMTP server not configured properly";
// Told (on stderr and in the relay log, followed by the home folder) by a
// relay that ends because another one holds the lock of its home.
inline constexpr const char* kAnotherRelayOnTheQueueText =
    "Another relay is already running on the queue, this one ends: ";

struct RelayProcessOptions {
  std::string programDir;             // anchors the default results folder
  std::function<void()> waitForStop;  // returns when the relay should end
  std::ostream* errors = nullptr;     // where start-up failures are told
  // Told once how the start went, with one of the words of
  // shared/relay_start_report.h: the relay runs (with or without its
  // listener), or another relay runs or serves this queue. Not called when
  // the relay ends because it cannot start; `errors` then says why.
  std::function<void(const char* outcome)> started;
};

// One relay runs per session (the named mutex kRelayMutexName) and per home
// folder (a lock on RelaySettings::HomeLockPath, whatever the session): a
// second one ends before it touches the queue.
// Returns the process exit code: 0 normally and when another relay already
// runs, 1 when the settings are incomplete or a lock cannot be taken. Why it
// could not start goes to `errors` and, where its home can be written, to
// its log.
int RunRelay(const RelayProcessOptions& options);

}  // namespace kv::relay
