// Starting the local relay before a send to "localhost", and the process
// list.
//
// The relay holds the named mutex "KorvoMailer_SMTPServer" for its whole
// life, so a held mutex means it runs; a process name proves nothing, since
// any program may carry it. The relay program lies beside the other
// programs, as every companion does; its home folder (SMTPServer\RootPath,
// else the user's data folder) is its own business.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "shared/machine_settings.h"

namespace kv::shared {

// Starts a program detached, with no arguments, not waited for.
class IProgramStarter {
 public:
  virtual ~IProgramStarter() = default;
  virtual bool Start(const std::string& program, std::string* error) = 0;
};

// The real one: kv::sys::SpawnDetached.
class DetachedProgramStarter final : public IProgramStarter {
 public:
  bool Start(const std::string& program, std::string* error) override;
};

// What the sending configuration asks of the relay.
class IRelayStarter {
 public:
  virtual ~IRelayStarter() = default;
  // 1: the send may go on (relay running, started, or not installed).
  // 0: the relay has no DNS server yet; its configuration program was started
  //    instead (or could not be: *message says so) and the send must not start.
  virtual int EnsureRelayRunning(std::string* message) = 0;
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
  // The relay program that is started ("" when none is installed).
  std::string RelayProgramPath() const { return options_.relayProgram; }

 private:
  Options options_;
  IProgramStarter& starter_;
  CMachineSettings machine_;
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
