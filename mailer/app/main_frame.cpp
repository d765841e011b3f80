/*
 * Builds the main window and ties its parts to the session and the engine. Menus, tool bars and
 * edit bindings come from CommandTable, while the message, preview and data pages sit in a
 * notebook that the docking manager surrounds with bars. Changes in the project arrive through the
 * session's subscription and are spread by DocumentChanged; in the other direction the session
 * calls SaveEditorTexts before the project is read. Engine events go through the sink to feedback_
 * and on to run_. Many hooks are handed out before the objects they use exist, so the order of
 * construction matters, and tear-down has to cut the links back to the frame.
 */
#include "mailer/app/main_frame.h"

#include <unistd.h>
#include <wx/artprov.h>
#include <wx/aui/auibar.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/utils.h>

#include <climits>
#include <ctime>

#include "mailer/core/commands.h"
#include "mailer/core/server_log.h"
#include "mailer/core/startup.h"
#include "mailer/core/status_panes.h"
#include "mailer/core/texts.h"
#include "mailer/document/source_openers.h"
#include "mailer/editing/csv_edit_page.h"
#include "mailer/app/dialogs.h"
#include "mailer/app/loop_probe.h"
#include "mailer/editing/editing_ui.h"
#include "mailer/editing/filter_dialog.h"
#include "mailer/editing/insert_dialogs.h"
#include "mailer/app/mailing.h"
#include "mailer/views/message_view.h"
#include "mailer/options/options_dialogs.h"
#include "mailer/preview/preview_page.h"
#include "mailer/views/props_bar_window.h"
#include "mailer/wizard/new_project.h"
#include "mailer/views/output_bar.h"
#include "mailer/ui/tab_page.h"
#include "mailer/views/run_windows.h"
#include "mailer/views/status_bar.h"
#include "mailer/app/wx_prompter.h"
#include "shared/wx/text.h"
#include "platform/com/connection.h"
#include "platform/sys/sys.h"
#include "shared/help_launcher.h"
#include "shared/wx/windows.h"

namespace kv::mailer {
namespace {

constexpr int kClockTimer = 1;
// During a run the idle-time updates (status panes, menu and tool bar
// states) run at most this often: the engine's events wake the loop
// hundreds of times a second, and each wake would otherwise end in a round
// of them over the whole window (a keyboard state query to the X server
// among them).
constexpr long kRunIdleIntervalMs = 250;
constexpr int kClockPeriodMs = 30000;
constexpr const char* kPropertiesPane = "properties";
constexpr const char* kOutputPane = "output";
constexpr const char* kMainBarPane = "mainbar";
constexpr const char* kEditBarPane = "editbar";

// The null for other commands also serves as a test: BuildMenus binds the show and hide handlers
// only to ids that have a pane name here.
const char* PaneNameOf(int viewCommand) {
  switch (viewCommand) {
    case cmd::kViewMainToolbar: return kMainBarPane;
    case cmd::kViewEditToolbar: return kEditBarPane;
    case cmd::kViewPropertiesBar: return kPropertiesPane;
    case cmd::kViewOutputBar: return kOutputPane;
    default: return nullptr;
  }
}

wxBitmap Art(const std::string& art, const wxArtClient& client) {
  // A command without art gets the null bitmap and no lookup takes place.
  return art.empty() ? wxNullBitmap : wxArtProvider::GetBitmap(wxui::ToWx(art), client, wxSize(16, 16));
}

std::string ClockNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return ClockText(tm.tm_hour, tm.tm_min);
}

}  // namespace

MainFrame::MainFrame(wxDocManager* manager, document::Session& session, FrameServices services)
    : wxDocParentFrame(manager, nullptr, wxID_ANY, texts::kAppTitle, wxDefaultPosition, wxSize(1000, 700),
                       wxDEFAULT_FRAME_STYLE, "Korvo Mailer Main Window"),
      session_(session),
      services_(std::move(services)),
      clock_(this, kClockTimer),
      idlePacer_(kRunIdleIntervalMs),
      runInfo_(session) {
  // Every repaint inside the frame (a log line, a gauge step) repaints the
  // frame's own background and docking borders as well, and each time the
  // frame is asked for its font and colours; on GTK the theme's defaults are
  // looked up anew at every question. Fixed once here they are plain values
  // (set as the frame's own, so no child takes them over).
  SetOwnFont(GetFont());
  SetOwnBackgroundColour(GetBackgroundColour());
  SetOwnForegroundColour(GetForegroundColour());
  // 1-2: status bar, idle set.
  status_ = new MailerStatusBar(this);
  SetStatusBar(status_);
  status_->onPaneDoubleClick = [this](int id) { OnPaneDoubleClick(id); };
  status_->SetMode(false, ClockNow());
  // 3: the clock.
  clock_.Start(kClockPeriodMs);
  // 4-7: docking bars.
  aui_.SetManagedWindow(this);
  BuildToolbars();
  OutputBarHooks bar;
  bar.commandTarget = this;
  // feedback_ is created further down. The lambda looks it up when called, so the output bar must
  // not ask for the sending state while it is being constructed.
  bar.sending = [this] { return feedback_->sending(); };
  bar.showBar = [this] { ShowOutputBar(); };
  // The script language is read only from an open project; without one the answer is an empty
  // string.
  bar.scriptLanguage = [this] { return session_.IsOpen() ? kv::Utf16ToUtf8(session_.ScriptLanguage()) : ""; };
  bar.projectId = [this] { return kv::Utf16ToUtf8(session_.ProjectId()); };
  bar.prompter = services_.prompter;
  bar.logDirSetting = [this] { return services_.settings->Text(kv::shared::setting::LogDir); };
  bar.rootPath = services_.rootPath;
  bar.documentTitle = [this] {
    wxDocument* d = CurrentDocument();
    return d ? wxui::FromWx(d->GetTitle()) : std::string();
  };
  output_ = new OutputBar(this, std::move(bar));
  RunWindowsHooks run;
  run.frame = this;
  run.status = status_;
  run.output = output_;
  run.threadCount = [this] { return services_.settings->Number(kv::shared::setting::ThreadCount); };
  // mailing_ does not exist yet; BuildMenus creates it through BindMailingCommands. A stop can
  // therefore be asked for only after that.
  run.stop = [this] { mailing_->Stop(); };
  run.showOutputBar = [this] { ShowOutputBar(); };
  run.refreshPreview = [this] { RefreshPreviewIfActive(); };
  run.clock = [] { return ClockNow(); };
  // probe_ is null unless the benchmark's variable is set, hence the test.
  run.sendingChanged = [this](bool sending) {
    if (probe_) probe_->SetRunning(sending);
  };
  run_ = std::make_unique<RunWindows>(std::move(run));
  // The feedback works on *run_ and runInfo_, so the run windows must be there first.
  feedback_ = std::make_unique<SendFeedback>(*run_, runInfo_);
  // The bar starts hidden; ShowOutputBar or the View command brings it up.
  aui_.AddPane(output_, wxAuiPaneInfo().Name(kOutputPane).Bottom().Caption("Output").BestSize(-1, 180).Hide());
  props_ = new PropsBarWindow(this, this, session_, *services_.prompter);
  propertiesBar_ = props_;
  // The best size is also the minimum, so docking cannot squeeze the fields below it.
  aui_.AddPane(propertiesBar_, wxAuiPaneInfo().Name(kPropertiesPane).Top().Row(1).CaptionVisible(false)
                                   .BestSize(props_->GetBestSize()).MinSize(props_->GetBestSize()));
  // 8: menus with the tool bars' images.
  BuildMenus();
  BuildPages();
  aui_.Update();
  // A repaint inside a log window (the Send Log following a run) repaints
  // the frame beneath it as well: its background and all the docking
  // borders and captions, hidden under the log. Stopped above the docking
  // manager's own handler.
  coveredPaint_.Bind(wxEVT_PAINT, [this](wxPaintEvent& e) {
    if (!RepaintCoveredByLog()) {
      e.Skip();
      return;
    }
    // A paint event that is kept from the other handlers still needs a paint DC; without one the
    // area may stay invalid and the event come again.
    wxPaintDC dc(this);
  });
  coveredPaint_.Bind(wxEVT_ERASE_BACKGROUND, [this](wxEraseEvent& e) {
    if (!RepaintCoveredByLog()) e.Skip();
  });
  // The handler pushed last sees events first, so this has to follow SetManagedWindow, which puts
  // the docking manager's handler in place.
  PushEventHandler(&coveredPaint_);
  // 9: run feedback from the engine.
  ConnectEvents();
  probe_ = LoopProbe::FromEnvironment();

  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    // The clock sits in the last field, whatever the number of fields.
    status_->SetStatusText(wxui::ToWx(ClockNow()), status_->GetFieldsCount() - 1);
    // A log whose lines waited while it was off screen catches up.
    output_->Flush();
  }, kClockTimer);
  Bind(wxEVT_IDLE, &MainFrame::OnIdleUpdate, this);
  Bind(wxEVT_CLOSE_WINDOW, &MainFrame::OnClose, this);
  // The editors hold the message texts while the user types; the session
  // asks for them before anything reads the project.
  session_.SetTextKeeper([this] { return SaveEditorTexts(); });
  subscription_ = session_.Subscribe([this](document::SessionChange c) {
    switch (c) {
      // When the editors are already loaded this is the same project with changed texts, which
      // Reload is told so that the message pages can tell it from a new one.
      case document::SessionChange::TextsChanged: DocumentChanged(session_.editorsLoaded()); break;
      case document::SessionChange::Closed: DocumentChanged(false); break;
      case document::SessionChange::FieldsChanged: RefillRecipientFields(); break;
      // Another project: nothing of the old one's list stays.
      case document::SessionChange::Opened: props_->model().FillFieldList({}); break;
      default: break;
    }
  });
  // The subscription reports later changes only, so the first title is set by hand.
  UpdateTitle();
}

// The subscription and the text keeper capture this frame, and the session lives on after it, so
// both are dropped before anything else goes. The pushed handler is a member and must be off the
// window before it is destroyed; it comes off before UnInit, the reverse of the order in which the
// two were put on.
MainFrame::~MainFrame() {
  session_.Unsubscribe(subscription_);
  session_.SetTextKeeper(nullptr);
  DisconnectEvents();
  RemoveEventHandler(&coveredPaint_);
  aui_.UnInit();
}

void MainFrame::BuildMenus() {
  auto* bar = new wxMenuBar;
  for (const std::string& title : MenuTitles()) {
    auto* menu = new wxMenu;
    // The whole table is gone through for each title, so MenuTitles sets the order of the menus
    // and the table the order within a menu.
    for (const CommandSpec& c : CommandTable()) {
      if (c.menu != title) continue;
      if (c.kind == ItemKind::Separator) {
        menu->AppendSeparator();
        continue;
      }
      auto* item = new wxMenuItem(menu, c.id, wxui::ToWx(c.text), wxui::ToWx(c.help),
                                  c.kind == ItemKind::Check ? wxITEM_CHECK : wxITEM_NORMAL);
      if (c.kind == ItemKind::Normal && !c.art.empty()) item->SetBitmap(Art(c.art, wxART_MENU));
      menu->Append(item);
    }
    bar->Append(menu, wxui::ToWx(title));
    if (!fileMenu_) fileMenu_ = menu;  // the first menu is File
  }
  SetMenuBar(bar);
  for (size_t i = 0; i < RecentFiles::kMax; ++i)
    Bind(wxEVT_MENU, [this, i](wxCommandEvent&) { OnRecentFile(i); }, cmd::kFileRecent1 + static_cast<int>(i));
  RefreshRecentFiles();

  for (const CommandSpec& c : CommandTable()) {
    // Edit commands share one pair of handlers that route by id to the active page, and the bar
    // commands share another. Commands of neither kind get their handlers one by one below.
    if (IsEditCommand(c.id)) {
      Bind(wxEVT_MENU, &MainFrame::OnEditCommand, this, c.id);
      Bind(wxEVT_UPDATE_UI, &MainFrame::OnEditUpdate, this, c.id);
    } else if (PaneNameOf(c.id)) {
      Bind(wxEVT_MENU, &MainFrame::OnViewBar, this, c.id);
      Bind(wxEVT_UPDATE_UI, &MainFrame::OnViewBarUpdate, this, c.id);
    }
  }
  // Creates mailing_, which the handlers bound further down and the run windows' stop hook rely
  // on.
  BindMailingCommands();
  BindInsertCommands();
  OptionsServices options;
  options.settings = services_.settings;
  options.programDir = services_.programDir;
  options.currentDocument = [this] { return CurrentDocument(); };
  // Passed as a function, so the options dialogs get the client the session has when they ask.
  options.client = [this] { return session_.client(); };
  BindOptionsCommands(this, std::move(options));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { RunNewProject(services_.newProject(), this); }, cmd::kFileNew);
  // The CSV editor's button names its own caption and owner.
  Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
    auto* owner = dynamic_cast<wxWindow*>(e.GetEventObject());
    if (e.GetString().empty()) RunFieldTypes(services_.newProject(), this);
    else RunFieldTypes(services_.newProject(), owner ? owner : this, e.GetString());
  }, cmd::kDbFieldTypes);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { RunMergeInformation(services_.newProject(), this); }, cmd::kMailMergeInfo);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->ChangeSource(); }, cmd::kDbChange);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    FileQuestion q;
    q.open = true;
    q.defaultExt = texts::kProjectExt;
    q.filter = texts::kProjectFilter;
    q.folder = services_.settings->Text(kv::shared::setting::LastDir, "");
    // A cancelled dialog gives no path, and the open project stays.
    if (auto path = services_.prompter->AskFile(q)) services_.openProject(*path);
  }, cmd::kFileOpen);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    // Without a current document there is nothing to save and the command has no effect.
    if (wxDocument* d = m_docManager->GetCurrentDocument()) d->Save();
  }, cmd::kFileSave);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    if (wxDocument* d = m_docManager->GetCurrentDocument()) d->SaveAs();
  }, cmd::kFileSaveAs);
  // Close goes through OnClose, so unsaved work can still keep the program open.
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { Close(); }, cmd::kAppExit);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    AboutDialog dlg(this, kv::sys::ExecutableDir() + "/" + kProgramName);
    dlg.ShowModal();
  }, cmd::kAppAbout);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    wxui::ShowHelpOrError(this, kv::shared::help::kIndex, kv::shared::MailerHelpOptions(), texts::kAppTitle);
  }, cmd::kHelpIndex);
}

namespace {
// The commands whose enable rule is the mailing commands' own.
struct RuledCommand {
  int id;
  document::MailCommand command;
};
// An entry gives a command its enable rule, not its action, which is bound elsewhere. Insert
// Field, Insert IF and Attach File are left out because ReadCommandState marks them unavailable;
// BindInsertCommands lifts that mark for them.
constexpr RuledCommand kRuled[] = {
    {cmd::kFileNew, document::MailCommand::New},
    {cmd::kFileOpen, document::MailCommand::Open},
    {cmd::kFileSave, document::MailCommand::Save},
    {cmd::kFileSaveAs, document::MailCommand::SaveAs},
    {cmd::kMailSend, document::MailCommand::SendMail},
    {cmd::kMailTestRun, document::MailCommand::TestRun},
    {cmd::kMailStop, document::MailCommand::Stop},
    {cmd::kMailListRestrictions, document::MailCommand::ListRestrictions},
    {cmd::kMailMergeInfo, document::MailCommand::MergeInfo},
    {cmd::kMailProcessResults, document::MailCommand::ProcessResults},
    {cmd::kMailOptions, document::MailCommand::ProgramOptions},
    {cmd::kDbRefresh, document::MailCommand::RefreshDatabase},
    {cmd::kDbFieldTypes, document::MailCommand::FieldTypes},
    {cmd::kDbFilter, document::MailCommand::SetFilter},
    {cmd::kDbChange, document::MailCommand::ChangeSource},
    {cmd::kToolsRelayConfig, document::MailCommand::LaunchRelayConfig},
    {cmd::kToolsChecker, document::MailCommand::LaunchChecker},
    {cmd::kToolsScheduler, document::MailCommand::LaunchScheduler},
    {cmd::kHelpGettingStarted, document::MailCommand::GettingStarted},
    {cmd::kHelpSupport, document::MailCommand::Support},
};
}  // namespace

// Packs the frame's state into hooks and hands them to mailing_, so that the mailing commands need
// no knowledge of the frame. It runs from BuildMenus, before the pages exist; the hooks therefore
// look up members when called and keep no copies of them.
void MainFrame::BindMailingCommands() {
  MailingWindow window;
  window.parent = this;
  window.storeMessage = [this]() -> HRESULT {
    // The editors' texts, then the properties bar's fields.
    if (const HRESULT hr = session_.StoreTexts(); FAILED(hr)) return hr;
    // With true the bar writes its fields to the project; SyncPropertiesBar passes false for the
    // other direction.
    return props_->model().SyncProject(true, ActiveViewKind());
  };
  window.showProgress = [this] { run_->RaiseProgress(); };
  window.csvPage = [this] { return editData_; };
  window.showCsvTab = [this](bool shown) {
    SetEditDataPage(shown);
    // SetEditDataPage leaves an existing page as it is, so the grid has to be loaded again to show
    // the present data. After a removal editData_ is null and nothing is loaded.
    if (editData_) editData_->LoadGrid();
  };
  window.previewActive = [this] { return ActiveViewKind() == views::ActiveView::Preview; };
  window.renderPreview = [this] { RefreshPreviewIfActive(); };
  window.showRecipient = [this] { SyncPropertiesBar(); };
  MailingServices services;
  services.session = &session_;
  services.prompter = services_.prompter;
  services.settings = services_.settings;
  services.programDir = services_.programDir;
  services.currentDocument = [this] { return CurrentDocument(); };
  services.newProject = services_.newProject;
  mailing_ = std::make_unique<MailingCommands>(std::move(services), std::move(window));
  for (const RuledCommand& r : kRuled) {
    Bind(wxEVT_UPDATE_UI, [this, c = r.command](wxUpdateUIEvent& e) {
      // The state is read from the session at each update event, so a change of project, run or
      // page needs no notice to the menus.
      e.Enable(document::IsCommandEnabled(c, ReadCommandState(session_, ActiveViewKind() == views::ActiveView::Editor)));
    }, r.id);
  }
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Run(document::RunKind::Send); }, cmd::kMailSend);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Run(document::RunKind::Test); }, cmd::kMailTestRun);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Stop(); }, cmd::kMailStop);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Refresh(); }, cmd::kDbRefresh);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { RunSetFilterCommand(this, session_, [this] { RefreshPreviewIfActive(); }); }, cmd::kDbFilter);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Launch(kv::shared::kRelayConfigProgramName); },
       cmd::kToolsRelayConfig);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Launch("ravelin"); }, cmd::kToolsChecker);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Launch("KvqSched"); }, cmd::kToolsScheduler);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->OpenWebPage(texts::kGettingStartedPage); },
       cmd::kHelpGettingStarted);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->OpenWebPage(texts::kSupportPage); }, cmd::kHelpSupport);
}

void MainFrame::BuildToolbars() {
  const long style = wxAUI_TB_DEFAULT_STYLE | wxAUI_TB_GRIPPER | wxAUI_TB_HORIZONTAL;
  mainBar_ = new wxAuiToolBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, style);
  editBar_ = new wxAuiToolBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, style);
  for (const CommandSpec& c : CommandTable()) {
    wxAuiToolBar* bar = c.toolbar == Toolbar::Main ? mainBar_ : c.toolbar == Toolbar::Edit ? editBar_ : nullptr;
    if (!bar) continue;
    // The menu text doubles as label and tool tip once cleaned: "&Open...\tCtrl+O" loses the
    // accelerator after the tab, then the ampersand, then the dots, and leaves "Open".
    wxString label = wxui::ToWx(c.text).BeforeFirst('\t');
    label.Replace("&", "");
    label.Replace("...", "");
    bar->AddTool(c.id, label, Art(c.art, wxART_TOOLBAR), label);
  }
  // Realize lays out the tools, so it follows the last AddTool and comes before the bar is handed
  // to the docking manager.
  mainBar_->Realize();
  editBar_->Realize();
  aui_.AddPane(mainBar_, wxAuiPaneInfo().Name(kMainBarPane).Caption(texts::kMainToolbar).ToolbarPane().Top()
                             .Row(0).Position(0));
  aui_.AddPane(editBar_, wxAuiPaneInfo().Name(kEditBarPane).Caption(texts::kEditToolbar).ToolbarPane().Top()
                             .Row(0).Position(1));
}

void MainFrame::BuildPages() {
  tabs_ = new wxNotebook(this, wxID_ANY);
  auto* images = new wxImageList(16, 16);
  for (const char* art : {wxART_NORMAL_FILE, wxART_FIND, wxART_REPORT_VIEW, wxART_HELP_PAGE})
    images->Add(wxArtProvider::GetBitmap(art, wxART_OTHER, wxSize(16, 16)));
  // AssignImageList passes ownership to the notebook, so the list is not deleted here.
  tabs_->AssignImageList(images);
  // Images: 0 plain, 1 preview, 2 data, 3 HTML.
  tabs_->AddPage(new MessagePage(tabs_, session_, MessagePage::Body::Plain), texts::kPagePlain, true, 0);
  tabs_->AddPage(new MessagePage(tabs_, session_, MessagePage::Body::Html), texts::kPageHtml, false, 3);
  PreviewPageHooks preview;
  preview.prompter = services_.prompter;
  preview.settings = services_.settings;
  preview.codePages = services_.codePages;
  preview.dialogParent = this;
  // The output and properties bars are looked up when the preview asks for them.
  preview.outputBar = [this] { return output_; };
  preview.propertiesBar = [this] { return props_; };
  preview.saveEditorTexts = [this] { return SaveEditorTexts(); };
  preview.activeView = [this] { return ActiveViewKind(); };
  preview.showProgress = [this] { run_->RaiseProgress(); };
  preview.configureSingleMessage = [this] { return mailing_ && mailing_->ConfigureSingleMessage(); };
  tabs_->AddPage(new PreviewPage(tabs_, session_, std::move(preview)), texts::kPagePreview, false, 1);
  // Bound after the pages are in, so page changes while they are being added do not activate a
  // page. Later ones also reload the properties bar, whose fields depend on the kind of page.
  tabs_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& e) {
    if (TabPage* p = ActivePage()) p->OnActivate();
    SyncPropertiesBar();
    e.Skip();
  });
  aui_.AddPane(tabs_, wxAuiPaneInfo().Name("client").CenterPane());
}

// Brings the page to the wanted state and may be called again with the same value without effect,
// as DocumentChanged does on each change of the texts.
void MainFrame::SetEditDataPage(bool present) {
  if (present && !editData_) {
    editData_ = new EditDataPage(tabs_, session_);
    tabs_->AddPage(editData_, texts::kPageEditData, false, 2);
  } else if (!present && editData_) {
    const int index = tabs_->FindPage(editData_);
    if (index != wxNOT_FOUND) tabs_->DeletePage(index);
    // DeletePage destroys the window, so the pointer is cleared at once; the csvPage hook hands it
    // out.
    editData_ = nullptr;
  }
}

TabPage* MainFrame::ActivePage() const {
  // Null before BuildPages has run, as well as for a page that is not a TabPage; callers have to
  // expect it.
  return tabs_ ? dynamic_cast<TabPage*>(tabs_->GetCurrentPage()) : nullptr;
}

void MainFrame::ConnectEvents() {
  // The frame binds the engine's events: the sink is advised on the client itself.
  if (!session_.client()) return;
  sink_ = SendEventSink::Create(feedback_.get());
  // A failed advise leaves the program without run feedback but running.
  if (FAILED(kv::AtlAdvise(session_.client(), static_cast<IUnknown*>(static_cast<IDispatch*>(sink_.get())),
                           _IKvSmtpClientEvents::iid, &cookie_)))
    cookie_ = 0;
}

// The sink is detached from feedback_ first, so that an event still arriving during the unadvise
// has no receiver. OnClose calls this and the destructor does again; the cleared sink and cookie
// make the second call do nothing.
void MainFrame::DisconnectEvents() {
  if (sink_) sink_->Detach();
  if (cookie_ && session_.client()) kv::AtlUnadvise(session_.client(), _IKvSmtpClientEvents::iid, cookie_);
  cookie_ = 0;
  sink_ = nullptr;
}

void MainFrame::OnClose(wxCloseEvent& e) {
  // Clear closes the documents and returns false when one of them refuses, for instance because
  // the user cancelled the question about saving. A close that cannot be vetoed skips this step.
  if (e.CanVeto() && !m_docManager->Clear(false)) {
    e.Veto();
    return;
  }
  // Tear-down, in order: progress window, timers, LastDir, events.
  run_->Close();
  clock_.Stop();
  output_->StopTimers();
  char cwd[PATH_MAX];
  // File Open starts in this folder next time. If the current directory cannot be read, the stored
  // one stays.
  if (::getcwd(cwd, sizeof cwd)) services_.settings->WriteText(kv::shared::setting::LastDir, cwd);
  DisconnectEvents();
  // The prompter is used beyond this frame and must not keep it as the parent of its dialogs.
  services_.prompter->SetParent(nullptr);
  Destroy();
}

void MainFrame::ShowMaximised() {
  Maximize(true);
  Show(true);
  Raise();
  if (!IsMaximized()) {
    // No window manager to maximise it: take the work area of the display.
    const int d = wxDisplay::GetFromWindow(this);
    // If the window lies on no display, the first one is used.
    SetSize(wxDisplay(d == wxNOT_FOUND ? 0u : static_cast<unsigned>(d)).GetClientArea());
  }
}

void MainFrame::BringToFront() {
  wxui::BringToFront(this);
  // A modal dialog of ours in front stays in front.
  for (wxWindow* w : wxTopLevelWindows) {
    // The dialogs are raised in the order of the list, so of several nested ones the one created
    // last ends in front.
    if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) d->Raise();
  }
}

void MainFrame::UpdateTitle() {
  wxDocument* doc = m_docManager ? m_docManager->GetCurrentDocument() : nullptr;
  SetTitle(doc ? doc->GetUserReadableName() + " - " + texts::kAppTitle : wxString(texts::kAppTitle));
}

void MainFrame::DocumentChanged(bool sameProject) {
  UpdateTitle();
  // Done before the loop, so that a page added here is told of the document too and a removed one
  // is no longer visited.
  SetEditDataPage(session_.IsOpen() && session_.SourceType() == dtCsv);
  for (size_t i = 0; i < tabs_->GetPageCount(); ++i) {
    // Message pages are picked out first because they need to know whether the project is the
    // same; the other tab pages get the plain notice.
    if (auto* m = dynamic_cast<MessagePage*>(tabs_->GetPage(i)))
      m->Reload(sameProject);
    else if (auto* p = dynamic_cast<TabPage*>(tabs_->GetPage(i)))
      p->OnDocumentChanged();
  }
  RefillRecipientFields();
}

void MainFrame::RefillRecipientFields() {
  // With no project the bar empties itself (SyncProject); with a closed
  // record set the list keeps what it holds.
  if (session_.IsOpen()) {
    if (auto names = session_.FieldNames()) props_->model().FillFieldList(*names);
  }
  SyncPropertiesBar();
}

// The Edit data page counts as Other. None is left for the case that no tab page is active.
views::ActiveView MainFrame::ActiveViewKind() const {
  TabPage* page = ActivePage();
  if (!page) return views::ActiveView::None;
  if (dynamic_cast<MessagePage*>(page)) return views::ActiveView::Editor;
  if (dynamic_cast<PreviewPage*>(page)) return views::ActiveView::Preview;
  return views::ActiveView::Other;
}

void MainFrame::SyncPropertiesBar() {
  const views::ActiveView active = ActiveViewKind();
  const bool editor = ProjectOpen() && active == views::ActiveView::Editor;
  props_->Report(props_->model().SyncProject(false, active));
  // The fields can be edited only with a project open and a message page in front; with the
  // preview or the data page active they are disabled.
  props_->EnableFields(editor);
}

// Writes the text of both message bodies to the session, whichever page is in front. A page
// without an editor has nothing to store and is passed over. The first failure ends the loop, so a
// later page may then be left unstored.
HRESULT MainFrame::SaveEditorTexts() {
  for (size_t i = 0; i < tabs_->GetPageCount(); ++i) {
    auto* page = dynamic_cast<MessagePage*>(tabs_->GetPage(i));
    if (!page || !page->editor()) continue;
    const HRESULT hr = page->body() == MessagePage::Body::Plain ? session_.StorePlainText(page->Text())
                                                                 : session_.StoreHtmlText(page->Text());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

void MainFrame::BindInsertCommands() {
  for (auto [id, command] : {std::pair{cmd::kMailInsertField, document::MailCommand::InsertField},
                             std::pair{cmd::kMailInsertIf, document::MailCommand::InsertIf},
                             std::pair{cmd::kMailAttachFile, document::MailCommand::AttachFile}}) {
    Bind(wxEVT_UPDATE_UI, [this, c = command](wxUpdateUIEvent& e) {
      document::CommandState state = ReadCommandState(session_, ActiveViewKind() == views::ActiveView::Editor);
      // The insert dialogs are part of the program.
      state.unavailable.reset(static_cast<size_t>(c));
      e.Enable(document::IsCommandEnabled(c, state));
    }, id);
  }
  // Insert IF and Attach File: the dialog's statement goes in at the caret,
  // wrapped in the language's delimiters outside a script block.
  auto insert = [this](auto run) {
    auto* page = dynamic_cast<MessagePage*>(ActivePage());
    if (!page) return;
    const auto statement = run(this, InsertContext{&session_});
    if (!statement) return;
    const HRESULT hr = page->InsertStatement(*statement);
    if (FAILED(hr)) services_.prompter->Message(EngineErrorText(hr), MsgButtons::Ok, MsgIcon::Error);
  };
  // The helper is captured by value because the local variable is gone when the menu event comes.
  Bind(wxEVT_MENU, [insert](wxCommandEvent&) {
    insert([](wxWindow* w, const InsertContext& c) { return RunInsertIfDialog(w, c); });
  }, cmd::kMailInsertIf);
  Bind(wxEVT_MENU, [insert](wxCommandEvent&) {
    insert([](wxWindow* w, const InsertContext& c) { return RunAttachFileDialog(w, c); });
  }, cmd::kMailAttachFile);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { ShowFieldList(); }, cmd::kMailInsertField);
}

namespace {
// The active message page as the field list's target.
class PageInsertTarget final : public IInsertTarget {
 public:
  explicit PageInsertTarget(MessagePage* page) : page_(page) {}
  bool IsCaretInScript() override { return page_->CaretInScript(); }
  // The field goes into the engine's editor control, through its interface.
  void ReplaceSelection(const std::u16string& text) override {
    // With no editor control on the page the insertion is dropped.
    if (IKvTextEdit* e = page_->editor()) e->ReplaceSel(Bstr(text));
  }

 private:
  MessagePage* page_;
};
}  // namespace

void MainFrame::ShowFieldList() {
  if (!fieldList_) {
    // The window is created once and kept. It asks for its target through this function, so
    // insertions follow the page that is active then, and a null answer means there is no message
    // page to insert into.
    fieldList_ = new FieldListWindow(this, InsertContext{&session_}, [this]() -> IInsertTarget* {
      auto* page = dynamic_cast<MessagePage*>(ActivePage());
      if (!page) return nullptr;
      // The frame owns the target, and the pointer returned stays valid until the next request
      // replaces it.
      fieldTarget_ = std::make_unique<PageInsertTarget>(page);
      return fieldTarget_.get();
    });
  }
  // The list is refilled at each showing because the fields may have changed since the window was
  // made.
  fieldList_->Refill();
  // Its top-left corner at the bottom-left corner of the tool bar's Insert
  // Field button, keeping its size.
  wxPoint at = ClientToScreen(wxPoint(0, 0));
  if (editBar_) {
    const wxRect r = editBar_->GetToolRect(cmd::kMailInsertField);
    // If the button has no rectangle in the bar, the position stays at the top left of the frame's
    // client area.
    if (!r.IsEmpty()) at = editBar_->ClientToScreen(r.GetBottomLeft());
  }
  fieldList_->ShowAt(at, fieldList_->GetSize());
}

bool MainFrame::ProjectOpen() const { return session_.IsOpen(); }

// Takes all recent entries out and inserts the present ones anew, which keeps the labels in step
// with their positions. It may be called with any number of entries in the menu, none included.
void MainFrame::RefreshRecentFiles() {
  if (!fileMenu_) return;
  for (size_t i = 0; i < RecentFiles::kMax; ++i) {
    if (wxMenuItem* old = fileMenu_->FindItem(cmd::kFileRecent1 + static_cast<int>(i))) fileMenu_->Destroy(old);
  }
  if (recentSeparator_) {
    // The separator is removed through its stored pointer, since separators have no id of their
    // own to find them by. Clearing the pointer keeps the next call from destroying it twice.
    fileMenu_->Destroy(recentSeparator_);
    recentSeparator_ = nullptr;
  }
  const RecentFiles& recent = *services_.recentFiles;
  // With no recent files there is no second separator either.
  if (recent.paths().empty()) return;
  // Above Exit, after the separator that precedes it, with one of their own.
  size_t at = fileMenu_->GetMenuItemCount();
  size_t exitPos = 0;
  if (fileMenu_->FindChildItem(cmd::kAppExit, &exitPos)) at = exitPos;
  // With Exit at position 8 and two files, the files go to 8 and 9 and the new separator to 10,
  // which moves Exit to 11. Without an Exit item everything is added at the end.
  for (size_t i = 0; i < recent.paths().size(); ++i)
    fileMenu_->Insert(at + i, cmd::kFileRecent1 + static_cast<int>(i), wxui::ToWx(recent.Label(i)), wxui::ToWx(recent.paths()[i]));
  recentSeparator_ = fileMenu_->InsertSeparator(at + recent.paths().size());
}

void MainFrame::OnRecentFile(size_t index) {
  RecentFiles& recent = *services_.recentFiles;
  if (index >= recent.paths().size()) return;
  // Copied, because opening a project can change the list that holds it.
  const std::string path = recent.paths()[index];
  // A file that is gone has been reported by the open; it leaves the list.
  if (!services_.openProject(path) && ::access(path.c_str(), F_OK) != 0) {
    recent.Remove(index);
    RefreshRecentFiles();
  }
}

void MainFrame::OnEditCommand(wxCommandEvent& e) {
  TabPage* page = ActivePage();
  // Without an active page the target is null; the routing gets that and the project state and
  // decides from them.
  RouteEditCommand(e.GetId(), ProjectOpen(), page ? page->EditTarget() : nullptr);
}

void MainFrame::OnEditUpdate(wxUpdateUIEvent& e) {
  TabPage* page = ActivePage();
  e.Enable(EditCommandEnabled(e.GetId(), ProjectOpen(), page ? page->EditTarget() : nullptr));
}

void MainFrame::OnViewBar(wxCommandEvent& e) {
  wxAuiPaneInfo& pane = aui_.GetPane(PaneNameOf(e.GetId()));
  // An unknown pane name gives a pane that is not OK, and there is then nothing to show or hide.
  if (!pane.IsOk()) return;
  pane.Show(!pane.IsShown());
  // Changing the pane's flag has no effect on the screen until the manager lays out again.
  aui_.Update();
}

void MainFrame::OnViewBarUpdate(wxUpdateUIEvent& e) {
  const wxAuiPaneInfo& pane = aui_.GetPane(PaneNameOf(e.GetId()));
  e.Check(pane.IsOk() && pane.IsShown());
}

void MainFrame::OnIdleUpdate(wxIdleEvent& e) {
  // Applies during a run only; otherwise the panes are refreshed at each idle event. The event is
  // skipped on both paths so that other idle handlers still get it.
  if (feedback_->sending() && !idlePacer_.Due(wxGetLocalTimeMillis().GetValue())) {
    e.Skip();
    return;
  }
  TabPage* page = ActivePage();
  int line = 0, column = 0;
  // A page without a caret clears the pane, so no position from the page before it remains.
  status_->SetPane(pane::kPosition, page && page->CaretPos(&line, &column) ? wxui::ToWx(PositionText(line, column)) : "");
  status_->SetPane(pane::kCapsLock, wxGetKeyState(WXK_CAPITAL) ? "CAP" : "");
  auto* editor = dynamic_cast<MessagePage*>(page);
  status_->SetPane(pane::kInsert, editor && editor->Overtype() ? "OVR" : "");
  e.Skip();
}

void MainFrame::OnPaneDoubleClick(int paneId) {
  if (paneId == pane::kProgress) run_->RaiseProgress();
}

void MainFrame::ShowOutputBar() {
  wxAuiPaneInfo& pane = aui_.GetPane(kOutputPane);
  if (!pane.IsShown()) {
    pane.Show();
    aui_.Update();
    // Lines that waited while the bar was hidden are written once it has its place on the screen.
    // If the bar is already shown, nothing is done.
    output_->Flush();
  }
}

void MainFrame::RefreshPreviewIfActive() {
  // OnActivate is the call the preview also gets when its tab is chosen, so a refresh takes the
  // same path. On other pages nothing happens, as the preview is activated when the user turns to
  // it.
  if (auto* p = dynamic_cast<PreviewPage*>(ActivePage())) p->OnActivate();
}

// Tests the bounding box of all the damaged areas, not each area, so damage both under and outside
// the log gives false and a normal repaint. The box is in client coordinates and is moved to the
// screen for the comparison: with the client area at (100, 50), a box at (10, 20) is looked up at
// (110, 70) with its size unchanged.
bool MainFrame::RepaintCoveredByLog() const {
  const wxRect box = GetUpdateRegion().GetBox();
  // With nothing to repaint or no output bar yet, the event takes its normal way.
  if (box.IsEmpty() || !output_) return false;
  return output_->LogCovers(wxRect(ClientToScreen(box.GetTopLeft()), box.GetSize()));
}

}  // namespace kv::mailer
