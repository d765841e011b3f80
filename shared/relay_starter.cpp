#include "shared/relay_starter.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/sys.h"
#include "platform/sys/user_data.h"
#include "shared/sending_settings.h"

namespace kv::shared {
namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool DetachedProgramStarter::Start(const std::string& program, std::string* error) {
  return kv::sys::SpawnDetached(program, {}, "", error).has_value();
}

std::string RelayProgramBesideUs() { return JoinPath(kv::sys::ExecutableDir(), kRelayProgramName); }

std::string RelayHome(const CMachineSettings& machine) {
  return RelayHome(machine.GetString(setting::RootPath.section, setting::RootPath.name, ""));
}

std::string RelayHome(const std::string& rootPathSetting) {
  std::string root = rootPathSetting;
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
  if (options_.relayProgram.empty()) return 1;
  if (kv::sys::NamedMutex::IsHeld(options_.mutexName)) return 1;

  const std::string dns = machine_.GetString(setting::DNSName0.section, setting::DNSName0.name, "");
  if (dns.empty() || dns == "0.0.0.0") {
    std::string why;
    if (!starter_.Start(options_.configProgram, &why) && message) *message = options_.configFailureText;
    return 0;
  }

  // Only a relay program named by its full path is started; a relative one
  // would depend on the current folder. When there is none, the send goes on
  // and its connections to the relay fail record by record.
  const std::string& program = options_.relayProgram;
  if (program.front() == '/' && IsExecutableFile(program)) {
    std::string ignored;
    starter_.Start(program, &ignored);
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
    names->push_back(p.exe.empty() ? p.name : p.exe);
    ids->push_back(static_cast<uint32_t>(p.pid));
  }
  return true;
}

}  // namespace kv::shared
