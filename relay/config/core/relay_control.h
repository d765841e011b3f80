// Finding, starting and stopping the relay. The relay holds its named lock
// ("KorvoMailer_SMTPServer") for its whole life and writes its PID into it,
// so the lock alone tells whether it runs and which process it is; a process
// name proves nothing, any program may carry one.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "shared/relay_starter.h"

namespace kv::relaycfg {

// The relay program: the one beside this program, as installed; else the
// one in the relay's root folder ("" for an empty root).
std::string RelayProgramPath(const std::string& rootPath);

// True when the root path is set and some process holds the relay's lock.
bool IsRelayRunning(const std::string& rootPath);

// The running relay's PID (the holder of its lock).
std::optional<int> RunningRelayPid();


// Whether the relay's settings would let it start; "" when they would, else
// the relay's own complaint.
std::string RelaySettingsProblem();

// NoListener: the relay runs but could not open its listening port.
// Served: another relay serves the queue of its home folder.
enum class WatchState { Pending, Done, Failed, NoListener, Served };

// Where a start or a stop being followed stands, with the relay's own words
// when it says why it could not start or listen.
struct WatchReport {
  WatchReport(WatchState s = WatchState::Pending, std::string r = {}) : state(s), reason(std::move(r)) {}
  WatchState state;
  std::string reason;
};

// Follows a relay just started, by what it tells its starter: Done once it
// has read its settings, holds its locks and listens, or when it ended
// because another relay of this session runs; NoListener when it runs
// without its port; Served when another relay holds the lock of its home;
// Failed when it ended without saying it runs (its standard error is the
// reason), or said nothing within the limit and does not hold the lock.
class LaunchWatch {
 public:
  LaunchWatch(kv::sys::FollowedStart start, std::chrono::milliseconds limit);
  WatchReport Poll() const;
  int pid() const { return watch_->pid(); }

 private:
  std::shared_ptr<kv::shared::RelayStartWatch> watch_;
};

// Starts the relay program in its root folder (made when missing), detached,
// and follows its start for at most `limit`; nullopt with the reason in
// *error when it cannot be started.
std::optional<LaunchWatch> LaunchRelay(
    const std::string& rootPath, std::string* error,
    std::chrono::milliseconds limit = kv::shared::RelayStartWatch::kDefaultLimit);

// Asks the relay to stop: SIGTERM to the process its lock names, which ends
// through its normal path (deliveries finish, the queue stays whole).
enum class StopRequest { NotRunning, Signalled, Failed };
StopRequest RequestRelayStop(int* pid, std::string* error);

// Follows a relay asked to stop: Done once its lock is free, Failed when the
// time ran out.
class StopWatch {
 public:
  explicit StopWatch(std::chrono::milliseconds limit);
  WatchReport Poll() const;

 private:
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace kv::relaycfg
