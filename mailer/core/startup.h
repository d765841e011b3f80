// The mailer's start-up steps that need no window: the engine objects, the
// command line, the ODBC and Access-driver checks, the settings written and
// read at start, the start-up choice, the file association check and the
// hand-off of a project path between two starts of the program.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/document/prompts.h"
#include "shared/sending_settings.h"

namespace kv::mailer {

// The name by which two starts of the mailer find each other.
inline constexpr const char* kInstanceName = "KvMailer";
inline constexpr const char* kProgramName = "KvMailer";

// The three engine objects that live as long as the program.
struct EngineObjects {
  ComPtr<IKvProject> project;
  ComPtr<IKvSmtpClient> client;
  ComPtr<IKvScriptManager> scripts;
  // Calls the project's Close and releases the three; safe to call twice.
  void Release();
};

// Runs DllRegisterServer of the engine and editor libraries in `programDir`;
// every failure is ignored (a library that is already registered still
// works).
void RegisterLibraries(const std::string& programDir);

enum class EngineStatus { Ok, ProjectFailed, ClientFailed };
struct EngineResult {
  EngineStatus status = EngineStatus::Ok;
  HRESULT hr = S_OK;
  std::string message;  // what to show: the fixed text, or the engine's error report
};
// Registers the libraries, creates the project and the client by class
// identifier and connects them.
EngineResult CreateEngine(const std::string& programDir, EngineObjects* objects);
// Creates the script manager and connects it to the project.
EngineResult CreateScriptManager(EngineObjects* objects);

// The standard report of a failed engine call: the error object's
// description, else the system's text for the code, else "Unspecified error.".
std::string EngineErrorText(HRESULT hr);

struct CommandLine {
  std::string path;           // the project to open; empty for none
  std::vector<std::string> ignored;  // switches this program does not take
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The ODBC driver manager, loaded at start and kept to the end.
class OdbcLibrary {
 public:
  OdbcLibrary() = default;
  ~OdbcLibrary();
  OdbcLibrary(const OdbcLibrary&) = delete;
  OdbcLibrary& operator=(const OdbcLibrary&) = delete;
  bool Load(const std::string& soname = "libodbc.so.2");
  void Free();
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// The Access database check: an MDBTools driver registered in odbcinst.ini
// (a section named MDBTools or whose Driver is the mdbtools library).
bool IniHasAccessDriver(const std::string& odbcinstText);
// The odbcinst.ini unixODBC reads: $ODBCSYSINI/$ODBCINSTINI, else /etc.
std::string OdbcinstIniPath();
bool CheckAccessDriver();

// General\ExePath := the program's real path.
bool WriteExePath(kv::shared::SharedSettings& settings, const std::string& exePath);

struct ServerSettings {
  std::string hostName;  // General\HostName, default "localhost"
  std::string lastDir;   // General\LastDir, empty when absent
  std::string rootPath;  // the relay's home folder (RootPath, else the user's)
};
ServerSettings ReadServerSettings(const kv::shared::SharedSettings& settings);
// Puts the host into the client and goes to the last folder (when it
// exists).
void ApplyServerSettings(const ServerSettings& s, IKvSmtpClient* client);

enum class ShellCommand { FileNew, FileOpen };
struct StartupChoice {
  ShellCommand command = ShellCommand::FileNew;
  std::string path;
  bool wizardSkipped = false;
};
StartupChoice RunStartupChoice(const std::string& commandLinePath, const kv::shared::SharedSettings& settings,
                               IPrompter& prompter);

// What the running instance does with a request handed over by a later
// start.
enum class HandoffAction { RaiseOnly, Open, Drop };
HandoffAction DecideHandoff(const std::string& request, bool sending);

}  // namespace kv::mailer
