/*
 * Starts the relay, asks it to stop and follows both, with the relay's named lock as the shared
 * evidence of whether it runs. LaunchRelay checks the folder and the program, spawns it and hands
 * the start to a LaunchWatch. RequestRelayStop signals the lock's holder, and a StopWatch then
 * waits for the lock to come free. The caller polls either watch until its state is no longer
 * Pending.
 */
#include "relay/config/core/relay_control.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/sys/sys.h"
#include "relay/server/relay_process.h"
#include "relay/server/relay_settings.h"
#include "shared/relay_start_report.h"
#include "shared/relay_starter.h"

namespace kv::relaycfg {

// The path in the root folder is returned without a test that it can be executed, so LaunchRelay
// checks the result itself.
std::string RelayProgramPath(const std::string& rootPath) {
  const std::string beside = kv::shared::RelayProgramBesideUs();
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  if (rootPath.empty()) return "";
  if (rootPath.back() == '/') return rootPath + kv::shared::kRelayProgramName;
  return rootPath + "/" + kv::shared::kRelayProgramName;
}

// The root only has to be non-empty: a lock holder that serves a different root counts as running
// too.
bool IsRelayRunning(const std::string& rootPath) {
  return !rootPath.empty() && kv::sys::NamedMutex::IsHeld(kv::relay::kRelayMutexName);
}

std::optional<int> RunningRelayPid() { return kv::sys::NamedMutex::HolderPid(kv::relay::kRelayMutexName); }

std::optional<LaunchWatch> LaunchRelay(const std::string& rootPath, std::string* error,
                                       std::chrono::milliseconds limit) {
  // A relative root would name a different folder depending on this program's current directory.
  if (rootPath.empty() || rootPath.front() != '/') {
    if (error) *error = "the relay's root folder is not an absolute path";
    return std::nullopt;
  }
  const std::string program = RelayProgramPath(rootPath);
  if (::access(program.c_str(), X_OK) != 0) {
    if (error) *error = "the relay program is missing: " + program;
    return std::nullopt;
  }
  std::error_code made;
  // A folder that already exists leaves `made` clear, and a failure is reported there instead of
  // thrown.
  std::filesystem::create_directories(rootPath, made);
  if (made) {
    if (error) *error = "cannot create the relay's folder " + rootPath + ": " + made.message();
    return std::nullopt;
  }
  std::optional<kv::sys::FollowedStart> start = kv::sys::FollowedStart::Spawn(program, {}, rootPath, error);
  if (!start) return std::nullopt;
  return LaunchWatch(std::move(*start), limit);
}

std::string RelaySettingsProblem() {
  kv::relay::RelaySettings settings;
  auto source = kv::relay::MachineSettingsSource();
  if (kv::relay::ReadRelaySettings(*source, kv::sys::ExecutableDir(), &settings) != 0)
    return kv::relay::kNotConfiguredText;
  return "";
}

// Held by shared_ptr so that copies of a LaunchWatch follow the same start; a std::function, which
// needs a copyable callable, can then carry one.
LaunchWatch::LaunchWatch(kv::sys::FollowedStart start, std::chrono::milliseconds limit)
    : watch_(std::make_shared<kv::shared::RelayStartWatch>(std::move(start), limit)) {}

WatchReport LaunchWatch::Poll() const {
  using kv::shared::RelayStartOutcome;
  switch (watch_->Poll()) {
    case RelayStartOutcome::Pending:
      return WatchState::Pending;
    case RelayStartOutcome::Running:
      return WatchState::Done;
    case RelayStartOutcome::NoListener:
      return {WatchState::NoListener, watch_->Reason()};
    case RelayStartOutcome::Served:
      // Another relay of this session runs: it is the one the page shows,
      // and the start counts as done, as it always has.
      if (watch_->Report() == kv::shared::relay_report::kAlreadyRunning) return WatchState::Done;
      return {WatchState::Served, watch_->Reason()};
    case RelayStartOutcome::Failed:
      return {WatchState::Failed, watch_->Reason()};
    case RelayStartOutcome::TimedOut: {
      // Silent for the whole limit: it counts as launched only when it
      // holds the relay's lock.
      if (RunningRelayPid() == watch_->pid()) return WatchState::Done;
      // Reached when the lock is free (nullopt equals no PID) or held by a process other than the
      // one started here.
      std::string reason = "The server did not say in time whether it runs.";
      if (!watch_->Reason().empty()) reason += "\n" + watch_->Reason();
      return {WatchState::Failed, reason};
    }
  }
  return WatchState::Failed;
}

StopRequest RequestRelayStop(int* pid, std::string* error) {
  if (!kv::sys::NamedMutex::IsHeld(kv::relay::kRelayMutexName)) return StopRequest::NotRunning;
  // The holder writes its PID right after taking the lock: give it a moment.
  std::optional<int> holder;
  // At most 50 rounds of 10 ms, about half a second. The lock is tested again in each, so a relay
  // that ends meanwhile gives NotRunning instead of Failed.
  for (int i = 0; i < 50 && !(holder = RunningRelayPid()); ++i) {
    if (!kv::sys::NamedMutex::IsHeld(kv::relay::kRelayMutexName)) return StopRequest::NotRunning;
    struct timespec ts {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  if (!holder) {
    if (error) *error = "the relay's process is not known";
    return StopRequest::Failed;
  }
  // Set before the signal, so the caller has the PID even when kill fails, for example for lack of
  // permission.
  if (pid) *pid = *holder;
  if (::kill(*holder, SIGTERM) != 0) {
    if (error) *error = std::strerror(errno);
    return StopRequest::Failed;
  }
  return StopRequest::Signalled;
}

StopWatch::StopWatch(std::chrono::milliseconds limit) : deadline_(std::chrono::steady_clock::now() + limit) {}

WatchReport StopWatch::Poll() const {
  // The lock is tested before the deadline, so a relay that has ended counts as stopped even when
  // this poll comes late.
  if (!kv::sys::NamedMutex::IsHeld(kv::relay::kRelayMutexName)) return WatchState::Done;
  return std::chrono::steady_clock::now() >= deadline_ ? WatchState::Failed : WatchState::Pending;
}

}  // namespace kv::relaycfg
