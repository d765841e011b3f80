/*
 * Brings up the engine objects and works out from the command line, the settings and the user what
 * the program opens first. CreateEngine has to run before CreateScriptManager, which connects its
 * object to the project already held in the same EngineObjects; Release takes that set down again.
 * The path found by ParseCommandLine is the kind RunStartupChoice puts ahead of any question, and
 * the values from ReadServerSettings go to ApplyServerSettings once a client exists. The driver
 * checks and the hand-off decision depend on none of this.
 */
#include "mailer/core/startup.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "mailer/core/texts.h"
#include "platform/com/create.h"
#include "platform/com/errtext.h"
#include "platform/text/text.h"
#include "shared/relay_starter.h"

namespace kv::mailer {

void EngineObjects::Release() {
  // The test skips Close when creation failed or when an earlier call has already cleared the
  // pointer.
  if (project) project->Close();
  project = nullptr;
  client = nullptr;
  scripts = nullptr;
}

void RegisterLibraries(const std::string& programDir) {
  for (const char* lib : {"libkvengine.so", "libkvedit.so"}) {
    const std::string path = programDir + "/" + lib;
    // A library or symbol that cannot be found gives null and is passed over, so one missing
    // library does not keep the other from being registered.
    if (void* fn = kv::LoadLibrarySymbol(path, "DllRegisterServer")) {
      reinterpret_cast<DllRegisterServerFn>(fn)();
    }
  }
}

std::string EngineErrorText(HRESULT hr) {
  std::u16string text = kv::TakeErrorDescription();
  if (text.empty()) text = kv::SystemMessageText(hr);
  if (text.empty()) return texts::kUnspecifiedError;
  return kv::text::Utf16ToUtf8(text);
}

EngineResult CreateEngine(const std::string& programDir, EngineObjects* o) {
  RegisterLibraries(programDir);
  EngineResult r;
  r.hr = kv::CreateInstance(CLSID_KvProject, &o->project);
  // A success code without an object is a failure too, so callers must test status and not hr
  // alone.
  if (FAILED(r.hr) || !o->project) {
    r.status = EngineStatus::ProjectFailed;
    r.message = texts::kEngineInitFailed;
    return r;
  }
  r.hr = kv::CreateInstance(CLSID_KvSmtpClient, &o->client);
  if (FAILED(r.hr) || !o->client) {
    r.status = EngineStatus::ClientFailed;
    r.message = EngineErrorText(r.hr);
    return r;
  }
  // If the connection fails, both objects stay in the struct and remain for Release to let go.
  r.hr = o->client->putref_Project(o->project.get());
  if (FAILED(r.hr)) {
    r.status = EngineStatus::ClientFailed;
    r.message = EngineErrorText(r.hr);
  }
  return r;
}

EngineResult CreateScriptManager(EngineObjects* o) {
  EngineResult r;
  r.hr = kv::CreateInstance(CLSID_KvScriptManager, &o->scripts);
  if (SUCCEEDED(r.hr) && o->scripts) r.hr = o->scripts->putref_Project(o->project.get());
  if (FAILED(r.hr) || !o->scripts) {
    r.status = EngineStatus::ClientFailed;
    // Creation may report success and yet give no object; E_FAIL then stands in so that the text
    // describes a failure. The hr field keeps the success code.
    r.message = EngineErrorText(FAILED(r.hr) ? r.hr : E_FAIL);
  }
  return r;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  for (const std::string& a : args) {
    if (a.empty()) continue;
    if (a[0] == '-') {
      // A switch: the toolkit's own (--display ...) or one of the automation
      // switches, which this program does not serve.
      c.ignored.push_back(a);
      continue;
    }
    // The first path wins and later ones are dropped without being listed: -x a.kvq b.kvq gives
    // the path a.kvq and one ignored switch.
    if (c.path.empty()) c.path = a;
  }
  return c;
}

OdbcLibrary::~OdbcLibrary() { Free(); }

bool OdbcLibrary::Load(const std::string& soname) {
  // Letting go of the old handle first keeps a second Load from leaking it; if the new load fails,
  // nothing is loaded.
  Free();
  // RTLD_NOW makes unresolved symbols fail here and not at a first call, and RTLD_LOCAL keeps the
  // library's symbols from serving libraries loaded later.
  handle_ = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle_ != nullptr;
}

void OdbcLibrary::Free() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

bool IniHasAccessDriver(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    // Passing over blank lines here also guarantees that the lowered text has a first character to
    // test.
    if (first == std::string::npos || line[first] == '#' || line[first] == ';') continue;
    const std::string lower = kv::text::ToLowerAscii(line.substr(first));
    if (lower[0] == '[') {
      // A matching section name is enough by itself, whatever the section contains.
      if (lower.find("mdbtools") != std::string::npos) return true;
      continue;
    }
    const auto eq = lower.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // The search starts at the equals sign, so only the value can match. "Driver64 =
    // /usr/lib/libmdbodbc.so" gives the key driver64 and counts; the same path under Description
    // does not.
    if ((key == "driver" || key == "driver64") && lower.find("libmdbodbc", eq) != std::string::npos) return true;
  }
  return false;
}

std::string OdbcinstIniPath() {
  const char* dir = std::getenv("ODBCSYSINI");
  const char* name = std::getenv("ODBCINSTINI");
  // Each variable falls back separately and an empty one counts as unset: with only
  // ODBCSYSINI=/opt/odbc the result is /opt/odbc/odbcinst.ini.
  return std::string(dir && *dir ? dir : "/etc") + "/" + (name && *name ? name : "odbcinst.ini");
}

bool CheckAccessDriver() {
  std::ifstream f(OdbcinstIniPath());
  if (!f) return false;
  std::string text;
  // The last, short read sets the stream's fail state although it delivered bytes, so the loop
  // goes by gcount and keeps them.
  char buf[4096];
  // odbcinst.ini is small; a runaway file is read no further than 1 MB.
  while (text.size() < (1u << 20) && f.read(buf, sizeof buf).gcount() > 0) text.append(buf, f.gcount());
  return IniHasAccessDriver(text);
}

bool WriteExePath(kv::shared::SharedSettings& settings, const std::string& exePath) {
  return settings.WriteText(kv::shared::setting::ExePath, exePath);
}

ServerSettings ReadServerSettings(const kv::shared::SharedSettings& settings) {
  ServerSettings s;
  s.hostName = settings.Text(kv::shared::setting::HostName);
  s.lastDir = settings.Text(kv::shared::setting::LastDir, "");
  s.rootPath = kv::shared::RelayHome(settings.Text(kv::shared::setting::RootPath));
  return s;
}

void ApplyServerSettings(const ServerSettings& s, IKvSmtpClient* client) {
  // Without a client the host is skipped, but the change of folder below still takes place.
  if (client) client->put_HostName(Bstr(kv::text::Utf8ToUtf16(s.hostName)));
  if (!s.lastDir.empty()) {
    struct stat st {};
    if (::stat(s.lastDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // The change applies to the whole process: relative paths used afterwards resolve from this
      // folder.
      if (::chdir(s.lastDir.c_str()) != 0) {
        // The folder went away between the check and the change: stay.
      }
    }
  }
}

StartupChoice RunStartupChoice(const std::string& commandLinePath, const kv::shared::SharedSettings& settings,
                               IPrompter& prompter) {
  StartupChoice c;
  const DWORD skip = settings.Number(kv::shared::setting::SkipWizard);
  // A path given at the start wins over both the setting and the question; the flag then only
  // reports the setting.
  if (!commandLinePath.empty()) {
    c.command = ShellCommand::FileOpen;
    c.path = commandLinePath;
    c.wizardSkipped = skip != 0;
    return c;
  }
  if (skip != 0) {
    c.wizardSkipped = true;
    return c;
  }
  switch (prompter.AskStartupChoice()) {
    // The defaults already mean a new project with the wizard, so only the flag separates this
    // answer from Skip.
    case StartupAnswer::CreateNew:
      break;
    case StartupAnswer::OpenExisting: {
      FileQuestion q;
      q.open = true;
      q.filter = texts::kProjectFilter;
      q.overwritePrompt = true;
      if (auto path = prompter.AskFile(q)) {
        c.command = ShellCommand::FileOpen;
        c.path = *path;
      } else {
        // Cancelling the file dialog ends like Skip: a new project without the wizard.
        c.wizardSkipped = true;
      }
      break;
    }
    case StartupAnswer::Skip:
      c.wizardSkipped = true;
      break;
  }
  return c;
}

HandoffAction DecideHandoff(const std::string& request, bool sending) {
  // Tested before the sending state, so a start without a path still raises the window during a
  // run; only a request with a path is dropped then.
  if (request.empty()) return HandoffAction::RaiseOnly;
  if (sending) return HandoffAction::Drop;
  return HandoffAction::Open;
}

}  // namespace kv::mailer

