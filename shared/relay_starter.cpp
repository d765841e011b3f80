/*
 * Makes sure a local relay is available before a send and follows the start it makes.
 * EnsureRelayRunning checks the mutex, then the DNS setting, then starts either the configuration
 * program or the relay; in the latter case it leaves a RelayStartWatch in started_ for the caller
 * to take. The caller polls that watch until the outcome is no longer Pending and shows Message.
 * The process work is behind IProgramStarter, so the decisions here do not depend on how a program
 * is launched.
 */
#include "shared/relay_starter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"
#include "shared/relay_start_report.h"
#include "shared/sending_settings.h"

namespace kv::shared {
namespace {

// An empty directory gives the bare name, a relative path, which EnsureRelayRunning will not start
// as a relay.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The regular-file test is needed because directories usually carry the execute bit too. stat
// follows symbolic links, so a link to a program passes.
bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool DetachedProgramStarter::Start(const std::string& program, std::string* error) {
  return kv::sys::SpawnDetached(program, {}, "", error).has_value();
}

std::optional<kv::sys::FollowedStart> DetachedProgramStarter::StartFollowed(const std::string& program,
                                                                           std::string* error) {
  return kv::sys::FollowedStart::Spawn(program, {}, "", error);
}

// The limit runs from construction, not from the first Poll. The steady clock keeps changes of the
// system time from stretching or cutting it.
RelayStartWatch::RelayStartWatch(kv::sys::FollowedStart start, std::chrono::milliseconds limit)
    : start_(std::move(start)), deadline_(std::chrono::steady_clock::now() + limit) {}

RelayStartWatch RelayStartWatch::Failed(std::string reason) {
  // start_ stays empty, which makes Poll return at once and Reason use failure_.
  RelayStartWatch w;
  w.outcome_ = RelayStartOutcome::Failed;
  w.failure_ = std::move(reason);
  return w;
}

RelayStartOutcome RelayStartWatch::Poll(std::chrono::milliseconds wait) {
  // The first outcome other than Pending is final; later polls repeat it without touching the
  // process.
  if (outcome_ != RelayStartOutcome::Pending || !start_) return outcome_;
  const auto now = std::chrono::steady_clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
  using State = kv::sys::FollowedStart::State;
  // With wait 200 ms and 50 ms left this waits 50. Past the deadline left is negative and the wait
  // becomes 0, so a report that has already arrived is still seen before the start is called timed
  // out.
  const State state = start_->Poll(std::max(std::chrono::milliseconds(0), std::min(wait, left)));
  if (state == State::Reported) {
    namespace report = relay_report;
    const std::string& word = start_->report();
    if (word == report::kNoListener) {
      outcome_ = RelayStartOutcome::NoListener;
    } else if (word == report::kServed || word == report::kAlreadyRunning) {
      outcome_ = RelayStartOutcome::Served;
    } else {
      // kRunning, or a word of a later relay: it has said it runs.
      outcome_ = RelayStartOutcome::Running;
    }
  } else if (state == State::Ended) {
    // The process ended without a report line, so Reason finds the cause in its error output.
    outcome_ = RelayStartOutcome::Failed;
  } else if (std::chrono::steady_clock::now() >= deadline_) {
    outcome_ = RelayStartOutcome::TimedOut;
  }
  return outcome_;
}

std::string RelayStartWatch::Reason() const {
  std::string text = start_ ? start_->errorOutput() : failure_;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string RelayStartWatch::Message() const {
  const std::string reason = Reason();
  switch (outcome_) {
    case RelayStartOutcome::Failed:
      return std::string(kRelayNotStartedText) + "\n\n" + (reason.empty() ? kRelayEndedSilentlyText : reason);
    case RelayStartOutcome::NoListener:
      return reason.empty() ? kRelayNoListenerText : std::string(kRelayNoListenerText) + "\n\n" + reason;
    // TimedOut lands here too: it gives no message, and the send is not held back.
    default:
      return "";
  }
}

std::string RelayProgramBesideUs() { return JoinPath(kv::sys::ExecutableDir(), kRelayProgramName); }

std::string RelayHome(const CMachineSettings& machine) {
  return RelayHome(machine.GetString(setting::RootPath.section, setting::RootPath.name, ""));
}

std::string RelayHome(const std::string& rootPathSetting) {
  std::string root = rootPathSetting;
  // The result ends with '/' on both paths: a stored "/srv/relay" becomes "/srv/relay/".
  if (root.empty()) return kv::sys::UserDataDir() + "/relay/";
  if (root.back() != '/') root += '/';
  return root;
}

RelayStarter::Options RelayStarter::MailerOptions(const CMachineSettings&) {
  Options o;
  o.relayProgram = RelayProgramBesideUs();
  o.configProgram = JoinPath(kv::sys::ExecutableDir(), kRelayConfigProgramName);
  o.configFailureText = "Unable to run SMTP server configuration utility.";
  return o;
}

RelayStarter::Options RelayStarter::SchedulerOptions(const CMachineSettings& machine) {
  Options o = MailerOptions(machine);
  o.configFailureText = "Couldn't launch SMTP server configuration utility.";
  return o;
}

int RelayStarter::EnsureRelayRunning(std::string* message) {
  // Drops a watch nobody took, so TakeRelayStart cannot hand out the start of an earlier call.
  started_.reset();
  if (options_.relayProgram.empty()) return 1;
  // Checked before the DNS setting, so a relay that already runs is used even when that setting is
  // empty.
  if (kv::sys::NamedMutex::IsHeld(options_.mutexName)) return 1;

  const std::string dns = machine_.GetString(setting::DNSName0.section, setting::DNSName0.name, "");
  if (dns.empty() || dns == "0.0.0.0") {
    std::string why;
    // *message is written only when the configuration program could not be started; otherwise 0
    // comes back with *message unchanged.
    if (!starter_.Start(options_.configProgram, &why) && message)
      *message = why.empty() ? options_.configFailureText : options_.configFailureText + "\n\n" + why;
    return 0;
  }

  // Only a relay program named by its full path is started; a relative one
  // would depend on the current folder. When there is none (no relay is
  // installed) the send goes on and its connections to "localhost" fail
  // record by record. A relay that is there but cannot be started, or
  // cannot start, is followed through TakeRelayStart.
  const std::string& program = options_.relayProgram;
  if (program.front() == '/' && IsExecutableFile(program)) {
    std::string why;
    std::optional<kv::sys::FollowedStart> start = starter_.StartFollowed(program, &why);
    // A failed launch still answers 1. The caller learns of it from the watch, which is Failed
    // from the beginning.
    started_ = start ? std::make_shared<RelayStartWatch>(std::move(*start))
                     : std::make_shared<RelayStartWatch>(RelayStartWatch::Failed(why));
  }
  return 1;
}

bool ListProcesses(std::vector<std::string>* names, std::vector<uint32_t>* ids) {
  names->clear();
  ids->clear();
  const auto list = kv::sys::ListProcesses();
  // Our own process is always there: an empty list means /proc was unreadable.
  if (list.empty()) return false;
  names->reserve(list.size());
  ids->reserve(list.size());
  for (const auto& p : list) {
    // The two lists are filled together, so index i in both means the same process.
    names->push_back(p.exe.empty() ? p.name : p.exe);
    ids->push_back(static_cast<uint32_t>(p.pid));
  }
  return true;
}

}  // namespace kv::shared
