#include "mailer/app/app.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/splash.h>

#include <cerrno>
#include <iostream>

#include "mailer/core/checks.h"
#include "mailer/core/shell_association.h"
#include "mailer/core/texts.h"
#include "mailer/app/document.h"
#include "mailer/app/main_frame.h"
#include "mailer/wizard/new_project.h"
#include "mailer/app/wx_prompter.h"
#include "shared/wx/text.h"
#include "platform/com/errtext.h"
#include "platform/sys/event_queue.h"
#include "platform/text/text.h"
#include "platform/sys/sys.h"
#include "shared/help_launcher.h"

namespace kv::mailer {
namespace {

constexpr auto kHandoffTimeout = std::chrono::seconds(10);

// The splash picture: the program's name on a plain field.
wxBitmap SplashBitmap() {
  wxBitmap bmp(360, 120);
  wxMemoryDC dc(bmp);
  dc.SetBackground(wxBrush(wxColour(0, 0, 128)));
  dc.Clear();
  dc.SetTextForeground(*wxWHITE);
  wxFont font = wxFontInfo(20).Bold();
  dc.SetFont(font);
  const wxString title = texts::kAppTitle;
  const wxSize ext = dc.GetTextExtent(title);
  dc.DrawText(title, (360 - ext.x) / 2, (120 - ext.y) / 2);
  dc.SelectObject(wxNullBitmap);
  return bmp;
}

std::string RealProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return kv::sys::ExecutableDir() + "/" + kProgramName;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int& MailerApp::ExitStatus() {
  static int status = -1;
  return status;
}

MailerApp::MailerApp() { SetAppName(texts::kAppTitle); }

MailerApp::~MailerApp() { ReleaseAll(); }

bool MailerApp::OnInit() {
  SetAppDisplayName(texts::kAppTitle);
  SetExitOnFrameDelete(true);
  programDir_ = kv::sys::ExecutableDir();
  prompter_ = std::make_unique<WxPrompter>(programDir_);

  // Engine events arrive on this thread's queue; the main loop drains it.
  auto queue = kv::sys::EventQueue::ForCurrentThread();
  drainTimer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { DrainEngineEvents(); });
  queue->SetWakeHook([this] { CallAfter([this] { DrainEngineEvents(); }); });

  const bool ok = StartUp();
  if (!ok && ExitStatus() < 0) ExitStatus() = 1;
  return ok;
}

bool MailerApp::StartUp() {
  // Engine objects.
  const EngineResult engine = CreateEngine(programDir_, &engine_);
  if (engine.status != EngineStatus::Ok) {
    prompter_->Message(engine.message, MsgButtons::Ok, MsgIcon::Error);
    return false;
  }
  session_ = std::make_unique<document::Session>(engine_.project.get(), engine_.client.get(), nullptr);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(wxui::FromWx(argv[i]));
  const CommandLine cmdLine = ParseCommandLine(args);

  // One instance per user: a later start hands its path over and ends.
  if (!HandOff(cmdLine.path)) return false;

  new wxSplashScreen(SplashBitmap(), wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_TIMEOUT, 750, nullptr, wxID_ANY,
                     wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE | wxSTAY_ON_TOP | wxFRAME_NO_TASKBAR);

  accessDriver_ = CheckAccessDriver();
  if (!accessDriver_) prompter_->Message(texts::kNoDao, MsgButtons::Ok, MsgIcon::Warning);
  if (!odbc_.Load()) prompter_->Message(texts::kNoOdbc, MsgButtons::Ok, MsgIcon::Warning);

  const EngineResult scripts = CreateScriptManager(&engine_);
  if (scripts.status != EngineStatus::Ok) {
    prompter_->Message(scripts.message, MsgButtons::Ok, MsgIcon::Error);
    return false;
  }
  session_->SetScripts(engine_.scripts.get());

  const std::string exePath = RealProgramPath();
  WriteExePath(settings_, exePath);

  if (FirstRunNoticeDue(settings_)) {
    ServerSetupLogic logic(settings_, *prompter_);
    prompter_->ShowServerSetup(logic);
  }

  docManager_ = new wxDocManager;
  docManager_->SetMaxDocsOpen(1);
  docHooks_.session = session_.get();
  docHooks_.prompter = prompter_.get();
  docHooks_.storeLastDir = [this] {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) settings_.WriteText(kv::shared::setting::LastDir, cwd);
  };
  new MailerTemplate(docManager_, docHooks_);
  recent_.Load();

  // The desktop's association of .kvq files: xdg-mime is slow, so the
  // registration runs on a worker and the question, when there is one, comes
  // once its answer is in (over the main window if that is shown by then).
  RunShellTask([this, exePath] {
    XdgShellAssociation shell;
    const std::string owner = RegisterShellTypes(shell, exePath);
    CallAfter([this, owner] { OnShellOwner(owner); });
  });

  const ServerSettings server = ReadServerSettings(settings_);
  ApplyServerSettings(server, engine_.client.get());
  rootPath_ = server.rootPath;

  const StartupChoice choice = RunStartupChoice(cmdLine.path, settings_, *prompter_);
  wizardSkipped_ = choice.wizardSkipped;

  FrameServices services;
  services.settings = &settings_;
  services.prompter = prompter_.get();
  services.recentFiles = &recent_;
  services.rootPath = rootPath_;
  services.programDir = programDir_;
  services.codePages = [this]() -> const CodePageTable& { return codePages(); };
  services.newProject = [this] { return newProjectServices(); };
  services.openProject = [this](const std::string& path) { return OpenProject(path); };
  auto* frame = new MainFrame(docManager_, *session_, std::move(services));
  SetTopWindow(frame);
  frame_ = frame;
  docHooks_.frame = frame;
  docHooks_.titleChanged = [frame] { frame->UpdateTitle(); };
  docHooks_.fileUsed = [this, frame](const std::string& path) {
    // The list holds full paths: a later start may begin in another folder.
    char full[PATH_MAX];
    recent_.Add(::realpath(path.c_str(), full) ? std::string(full) : path);
    frame->RefreshRecentFiles();
  };
  frame->Bind(wxEVT_DESTROY, [this, frame](wxWindowDestroyEvent& e) {
    if (e.GetEventObject() == frame) {
      frame_ = nullptr;
      docHooks_.frame = nullptr;
      docHooks_.titleChanged = nullptr;
      docHooks_.fileUsed = nullptr;
    }
    e.Skip();
  });
  prompter_->SetParent(frame);
  bool opened = false;
  if (choice.command == ShellCommand::FileOpen) {
    opened = OpenProject(choice.path);
  } else {
    // The start-up's File New: the wizard, unless the user skips it.
    RunNewProject(newProjectServices(), frame, true);
    opened = docManager_->GetCurrentDocument() != nullptr;
  }
  if (!opened) {
    prompter_->SetParent(nullptr);
    frame->Destroy();
    return false;
  }
  frame->ShowMaximised();
  return true;
}

bool MailerApp::HandOff(const std::string& path) {
  instance_ = std::make_unique<kv::sys::SingleInstance>();
  std::string error;
  // The later start waits for the answer until this program's loop takes
  // its request; one that gave up waiting was told nothing opened, so its
  // request is dropped.
  const bool first = instance_->ClaimDeferred(
      kInstanceName,
      [this](std::shared_ptr<kv::sys::PendingRequest> request) {
        CallAfter([this, request] {
          if (request->Take()) OnHandoffRequest(request->text());
        });
      },
      &error);
  if (first) return true;
  instance_.reset();
  if (!error.empty()) {
    // No lock to be had (runtime folder unusable): run without the hand-off.
    std::cerr << "KvMailer: " << error << "\n";
    return true;
  }
  std::string handError;
  if (!kv::sys::SingleInstance::Hand(kInstanceName, path, kHandoffTimeout, &handError))
    std::cerr << "KvMailer: the running instance did not take the request: " << handError << "\n";
  ExitStatus() = 0;
  return false;
}

void MailerApp::DrainEngineEvents() {
  // A run's events come by the thousand each second, and every turn of the
  // main loop that handles some ends in a round of idle updates over the
  // whole window. Draining at most every kDrainIntervalMs hands them over
  // in batches (events posted meanwhile do not wake the loop again: the
  // queue is not empty).
  constexpr long kDrainIntervalMs = 20;
  const wxLongLong now = wxGetLocalTimeMillis();
  const wxLongLong since = now - lastDrainMs_;
  if (since >= 0 && since < kDrainIntervalMs) {
    if (!drainTimer_.IsRunning()) drainTimer_.StartOnce(static_cast<int>(kDrainIntervalMs - since.ToLong()));
    return;
  }
  drainTimer_.Stop();
  lastDrainMs_ = now;
  if (auto q = kv::sys::EventQueue::ForCurrentThread()) q->Drain();
}

void MailerApp::RunShellTask(std::function<void()> task) {
  if (shellThread_.joinable()) shellThread_.join();
  shellThread_ = std::thread(std::move(task));
}

void MailerApp::OnShellOwner(const std::string& owner) {
  if (released_) return;
  if (AskToTakeAssociation(settings_, owner, *prompter_)) {
    RunShellTask([] {
      XdgShellAssociation shell;
      shell.SetDefaultHandler(kDesktopId);
    });
  }
}

void MailerApp::OnHandoffRequest(const std::string& request) {
  if (!frame_) return;
  frame_->BringToFront();
  if (DecideHandoff(request, IsSending()) == HandoffAction::Open) OpenProject(request);
}

bool MailerApp::IsSending() const { return session_ && session_->IsSending(); }

NewProjectServices MailerApp::newProjectServices() {
  return NewProjectServices{
      .wizard = WizardServices(*session_, *prompter_, [this]() -> const CodePageTable& { return codePages(); },
                               odbc_.loaded(), accessDriver_),
      .docManager = docManager_,
      .takeWizardSkipped =
          [this] {
            const bool skipped = wizardSkipped_;
            wizardSkipped_ = false;
            return skipped;
          },
      .keepProjectOnNextNew = [this] { docHooks_.keepProjectOnNextNew = true; },
      .setDataSourceChange = [this](bool on) { dataSourceChange_ = on; },
  };
}

bool MailerApp::OpenProject(const std::string& path) {
  if (!docManager_) return false;
  // A path that cannot be read is reported before the open project is
  // closed for it, so the user keeps what is open.
  if (::access(path.c_str(), R_OK) != 0) {
    prompter_->Message(path + "\n" + kv::text::Utf16ToUtf8(kv::Win32ErrorText(errno == ENOENT ? 2 : 5)),
                       MsgButtons::Ok, MsgIcon::Error);
    return false;
  }
  wxDocument* doc = docManager_->CreateDocument(wxui::ToWx(path), wxDOC_SILENT);
  if (!doc) return false;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) settings_.WriteText(kv::shared::setting::LastDir, cwd);
  return true;
}

int MailerApp::OnExit() {
  ReleaseAll();
  return wxApp::OnExit();
}

void MailerApp::ReleaseAll() {
  // Runs at exit and again from the destructor: what is released once is
  // never released twice.
  if (released_) return;
  released_ = true;
  instance_.reset();
  if (shellThread_.joinable()) shellThread_.join();
  kv::shared::CloseHelpViewer();
  if (docManager_) {
    delete docManager_;
    docManager_ = nullptr;
  }
  odbc_.Free();
  if (session_) session_->Release();
  engine_.Release();
  if (auto q = kv::sys::EventQueue::ForCurrentThread()) q->SetWakeHook({});
  drainTimer_.Stop();
}

wxIMPLEMENT_APP_NO_MAIN(MailerApp);

}  // namespace kv::mailer
