// Starting the local relay before a send to "localhost", and the process
// list.
//
// The relay holds the named mutex "KorvoMailer_SMTPServer" for its whole
// life, so a held mutex means it runs; a process name proves nothing, since
// any program may carry it. The relay program lies beside the other
// programs, as every companion does; its home folder (SMTPServer\RootPath,
// else the user's data folder) is its own business.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/followed_start.h"
#include "shared/machine_settings.h"

namespace kv::shared {

// Starts a program detached, with no arguments, not waited for.
class IProgramStarter {
 public:
  virtual ~IProgramStarter() = default;
  virtual bool Start(const std::string& program, std::string* error) = 0;
  // The same, its start followed (kv::sys::FollowedStart): for the relay.
  virtual std::optional<kv::sys::FollowedStart> StartFollowed(const std::string& program, std::string* error) = 0;
};

// The real one: kv::sys::SpawnDetached and kv::sys::FollowedStart::Spawn.
class DetachedProgramStarter final : public IProgramStarter {
 public:
  bool Start(const std::string& program, std::string* error) override;
  std::optional<kv::sys::FollowedStart> StartFollowed(const std::string& program, std::string* error) override;
};

// How the start of a relay went, as the relay told its starter.
enum class RelayStartOutcome {
  Pending,     // not known yet
  Running,     // it runs and listens
  NoListener,  // it runs, but could not open its port (Reason() says why)
  Served,      // it ended because another relay serves its queue, or runs in this session
  Failed,      // it could not start (Reason() says why)
  TimedOut,    // it said nothing within the limit: taken as running, as a relay nobody follows
};

// Follows one relay start until the relay says it runs or ends, for at most
// a limit. Never blocks longer than the wait it is given, so a window polls
// it from a timer.
class RelayStartWatch {
 public:
  // The limit is generous: a relay reads its settings, takes its locks and
  // opens its port in milliseconds, seconds on a loaded machine.
  static constexpr std::chrono::seconds kDefaultLimit{30};

  RelayStartWatch(kv::sys::FollowedStart start, std::chrono::milliseconds limit = kDefaultLimit);
  // A start that failed before the relay ran (the program could not be
  // started): Failed at once, with `reason`.
  static RelayStartWatch Failed(std::string reason);

  // Waits up to `wait` (bounded by the limit) for news.
  RelayStartOutcome Poll(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  RelayStartOutcome outcome() const { return outcome_; }
  // The relay's own words: what it wrote on its standard error (why it could
  // not start or listen), without the trailing line break.
  std::string Reason() const;
  // What the mailer and the scheduler tell the user: empty while pending and
  // when the relay runs or another serves its queue; the failure to show
  // (the send must not start) for Failed; a warning for NoListener.
  std::string Message() const;
  // The relay's line (shared/relay_start_report.h), once it has come.
  std::string Report() const { return start_ ? start_->report() : std::string(); }
  // The relay process (-1 when none was started).
  int pid() const { return start_ ? start_->pid() : -1; }

 private:
  RelayStartWatch() = default;
  std::optional<kv::sys::FollowedStart> start_;
  std::chrono::steady_clock::time_point deadline_;
  RelayStartOutcome outcome_ = RelayStartOutcome::Pending;
  std::string failure_;  // without a process: why it could not be started
};

// Texts of the followed start.
inline constexpr const char* kRelayNotStartedText = "Couldn't launch the SMTP server; nothing was sent.";
inline constexpr const char* kRelayEndedSilentlyText = "The server ended without saying why.";
inline constexpr const char* kRelayNoListenerText =
    "The SMTP server runs, but it cannot accept messages: its listening port could not be opened.";

// What the sending configuration asks of the relay.
class IRelayStarter {
 public:
  virtual ~IRelayStarter() = default;
  // 1: the send may go on (relay running, started, or not installed).
  // 0: the relay has no DNS server yet; its configuration program was started
  //    instead (or could not be: *message says so) and the send must not start.
  virtual int EnsureRelayRunning(std::string* message) = 0;
  // The relay start made by the last EnsureRelayRunning that answered 1, if
  // any: the caller follows it before the send begins, and the send does not
  // begin when it failed. Handed out once.
  virtual std::shared_ptr<RelayStartWatch> TakeRelayStart() { return nullptr; }
};

inline constexpr const char* kRelayProgramName = "RelaySrv";
inline constexpr const char* kRelayConfigProgramName = "RelayCfg";

class RelayStarter final : public IRelayStarter {
 public:
  struct Options {
    std::string relayProgram;         // full path of the relay program; empty: no relay installed
    std::string configProgram;        // full path of the relay configuration program
    std::string configFailureText;    // shown when it cannot be started
    std::string mutexName = "KorvoMailer_SMTPServer";
  };
  // The mailer's: RelaySrv and RelayCfg beside the running program.
  static Options MailerOptions(const CMachineSettings& machine = CMachineSettings());
  // The scheduler's: the same with its own failure text.
  static Options SchedulerOptions(const CMachineSettings& machine = CMachineSettings());

  RelayStarter(Options options, IProgramStarter& starter, CMachineSettings machine = CMachineSettings())
      : options_(std::move(options)), starter_(starter), machine_(std::move(machine)) {}

  int EnsureRelayRunning(std::string* message) override;
  std::shared_ptr<RelayStartWatch> TakeRelayStart() override { return std::move(started_); }
  // The relay program that is started ("" when none is installed).
  std::string RelayProgramPath() const { return options_.relayProgram; }

 private:
  Options options_;
  IProgramStarter& starter_;
  CMachineSettings machine_;
  std::shared_ptr<RelayStartWatch> started_;
};

// The relay program beside the running program.
std::string RelayProgramBesideUs();

// The relay's home folder (queue, LOGS, its log), ending with '/':
// SMTPServer\RootPath when it is set, else the relay folder in the user's
// data folder. The relay resolves its home the same way.
std::string RelayHome(const CMachineSettings& machine = CMachineSettings());
// The same from the stored RootPath text.
std::string RelayHome(const std::string& rootPathSetting);

// The running processes: full executable path (or the name when the path is
// not readable) and the identifier, one entry each, in the same order. Both
// lists are cleared first; false when the list could not be read.
bool ListProcesses(std::vector<std::string>* names, std::vector<uint32_t>* ids);

}  // namespace kv::shared
