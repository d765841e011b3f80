#include "shared/relay_starter.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/sys.h"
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

RelayStarter::Options RelayStarter::MailerOptions(const CMachineSettings& machine) {
  Options o;
  o.rootPath = machine.GetString(setting::RootPath.section, setting::RootPath.name, "");
  o.configProgram = JoinPath(kv::sys::ExecutableDir(), kRelayConfigProgramName);
  o.configFailureText = "Unable to run SMTP server configuration utility.";
  return o;
}

RelayStarter::Options RelayStarter::SchedulerOptions(const CMachineSettings& machine) {
  Options o = MailerOptions(machine);
  o.configFailureText = "Couldn't launch SMTP server configuration utility.";
  return o;
}

std::string RelayStarter::RelayProgramPath() const {
  if (options_.rootPath.empty()) return "";
  return JoinPath(options_.rootPath, kRelayProgramName);
}

int RelayStarter::EnsureRelayRunning(std::string* message) {
  if (options_.rootPath.empty()) return 1;
  if (kv::sys::NamedMutex::IsHeld(options_.mutexName)) return 1;

  const std::string dns = machine_.GetString(setting::DNSName0.section, setting::DNSName0.name, "");
  if (dns.empty() || dns == "0.0.0.0") {
    std::string why;
    if (!starter_.Start(options_.configProgram, &why) && message) *message = options_.configFailureText;
    return 0;
  }

  // Only a relay program that lies in the configured root folder is started;
  // a relative root would depend on the current folder. When there is none,
  // the send goes on and its connections to the relay fail record by record.
  const std::string program = RelayProgramPath();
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
