// The mailer's application object: the start-up sequence, the engine
// objects that live as long as the program, the single-instance hand-off and
// the shut-down.
#pragma once
#include <wx/app.h>
#include <wx/docview.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mailer/core/codepage_table.h"
#include "mailer/core/recent_files.h"
#include "mailer/core/startup.h"
#include "mailer/document/session.h"
#include "mailer/app/document.h"
#include "platform/sys/single_instance.h"
#include "shared/sending_settings.h"

namespace kv::mailer {

class MainFrame;
class WxPrompter;
struct NewProjectServices;

class MailerApp final : public wxApp {
 public:
  MailerApp();
  ~MailerApp() override;

  bool OnInit() override;
  int OnExit() override;
  // Command-line parsing is the start-up's own (a project path; switches
  // ignored), not the toolkit's.
  void OnInitCmdLine(wxCmdLineParser&) override {}
  bool OnCmdLineParsed(wxCmdLineParser&) override { return true; }

  // The open mailing: project, client, script manager and data source.
  document::Session& session() { return *session_; }
  DocumentHooks& documentHooks() { return docHooks_; }
  const std::string& rootPath() const { return rootPath_; }
  // Built at the first use (it asks the converter about every code page),
  // not before the main window is shown.
  const CodePageTable& codePages() const {
    if (!codePages_) codePages_ = BuildCodePageTable();
    return *codePages_;
  }
  const std::string& programDir() const { return programDir_; }
  kv::shared::SharedSettings& settings() { return settings_; }
  RecentFiles& recentFiles() { return recent_; }
  WxPrompter& prompter() { return *prompter_; }
  wxDocManager* docManager() const { return docManager_; }
  bool wizardSkipped() const { return wizardSkipped_; }
  void setWizardSkipped(bool v) { wizardSkipped_ = v; }
  // Set while File New hands a project the wizard made to the framework's
  // New: the old document's close and the new document keep it.
  bool dataSourceChange() const { return dataSourceChange_; }
  void setDataSourceChange(bool v) { dataSourceChange_ = v; }
  bool accessDriverPresent() const { return accessDriver_; }
  bool odbcLoaded() const { return odbc_.loaded(); }
  bool IsSending() const;
  // What the new-project wizard and its commands use of the program.
  NewProjectServices newProjectServices();

  // Opens a project as a document (asking to save a modified one first) and
  // stores the current folder as General\LastDir; false when it did not open.
  bool OpenProject(const std::string& path);

  // The exit status main() returns: 0 after a hand-off to the running
  // instance.
  static int& ExitStatus();

 private:
  bool StartUp();
  bool HandOff(const std::string& path);
  void OnHandoffRequest(const std::string& request);
  void ReleaseAll();
  // Runs desktop-integration work off the main thread, one task at a time.
  void RunShellTask(std::function<void()> task);
  void OnShellOwner(const std::string& owner);

  std::string programDir_;
  mutable std::optional<CodePageTable> codePages_;
  EngineObjects engine_;
  std::unique_ptr<document::Session> session_;
  DocumentHooks docHooks_;
  OdbcLibrary odbc_;
  kv::shared::SharedSettings settings_;
  RecentFiles recent_{settings_};
  std::unique_ptr<WxPrompter> prompter_;
  std::unique_ptr<kv::sys::SingleInstance> instance_;
  wxDocManager* docManager_ = nullptr;
  MainFrame* frame_ = nullptr;  // the main window while it exists
  std::string rootPath_;
  bool wizardSkipped_ = false;
  bool dataSourceChange_ = false;
  bool accessDriver_ = false;
  bool released_ = false;
  std::thread shellThread_;
  // The engine's events are drained at most once per kDrainIntervalMs while
  // they keep coming (DrainEngineEvents).
  void DrainEngineEvents();
  wxTimer drainTimer_;
  wxLongLong lastDrainMs_ = 0;

};

wxDECLARE_APP(MailerApp);

}  // namespace kv::mailer
