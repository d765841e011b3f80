// Finding, starting and stopping the relay. The relay holds its named lock
// ("KorvoMailer_SMTPServer") for its whole life and writes its PID into it,
// so the lock alone tells whether it runs and which process it is; a process
// name proves nothing, any program may carry one.
#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace kv::relaycfg {

// The relay program: the one beside this program, as installed; else the
// one in the relay's root folder ("" for an empty root).
std::string RelayProgramPath(const std::string& rootPath);

// True when the root path is set and some process holds the relay's lock.
bool IsRelayRunning(const std::string& rootPath);

// The running relay's PID (the holder of its lock).
std::optional<int> RunningRelayPid();

// True while process `pid` exists and has not ended (a zombie has).
bool ProcessAlive(int pid);

// Starts the relay program in its root folder (made when missing), detached
// and not waited for. The PID, or nullopt with the reason in *error.
std::optional<int> LaunchRelay(const std::string& rootPath, std::string* error);

// Whether the relay's settings would let it start; "" when they would, else
// the relay's own complaint.
std::string RelaySettingsProblem();

// NoListener: the relay runs but could not open its listening port.
enum class WatchState { Pending, Done, Failed, NoListener };

// Follows a relay just started: Done once it holds the relay's lock with
// its settings read and its port open, or when it ended because another
// relay runs; NoListener when it runs without its port; Failed when it
// ended otherwise or the time ran out.
class LaunchWatch {
 public:
  LaunchWatch(int pid, std::chrono::milliseconds limit);
  WatchState Poll() const;

 private:
  int pid_;
  std::chrono::steady_clock::time_point deadline_;
};

// Asks the relay to stop: SIGTERM to the process its lock names, which ends
// through its normal path (deliveries finish, the queue stays whole).
enum class StopRequest { NotRunning, Signalled, Failed };
StopRequest RequestRelayStop(int* pid, std::string* error);

// Follows a relay asked to stop: Done once its lock is free, Failed when the
// time ran out.
class StopWatch {
 public:
  explicit StopWatch(std::chrono::milliseconds limit);
  WatchState Poll() const;

 private:
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace kv::relaycfg
