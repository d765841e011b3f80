/*
 * Builds the mailer's main window and keeps it in step with the project and a running mailing. The
 * command table drives the menus, the tool bars and many of the bindings, and handlers pass the
 * work on to MailingCommands, a dialog or the active tab page. Engine events come in through sink_
 * and feedback_, which call the run feedback methods; frequent changes are gathered there until
 * ScheduleFlush brings one Flush. A new document goes through DocumentChanged. Events are
 * connected after the window's parts exist and disconnected before they go.
 */
#include "mailer/src/main_frame.h"

#include <unistd.h>
#include <wx/artprov.h>
#include <wx/aui/auibar.h>
#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/utils.h>

#include <climits>
#include <ctime>

#include "mailer/core/commands.h"
#include "mailer/core/server_log.h"
#include "mailer/core/status_panes.h"
#include "mailer/core/texts.h"
#include "mailer/docs/source_openers.h"
#include "mailer/src/app.h"
#include "mailer/src/csv_edit_page.h"
#include "mailer/src/dialogs.h"
#include "mailer/src/loop_probe.h"
#include "mailer/src/editing_ui.h"
#include "mailer/src/filter_dialog.h"
#include "mailer/src/insert_dialogs.h"
#include "mailer/src/mailing.h"
#include "mailer/src/message_view.h"
#include "mailer/src/options_dialogs.h"
#include "mailer/src/preview_page.h"
#include "mailer/src/props_bar.h"
#include "mailer/src/new_project.h"
#include "mailer/src/output_bar.h"
#include "mailer/src/pages.h"
#include "mailer/src/progress_window.h"
#include "mailer/src/status_bar.h"
#include "mailer/src/wx_prompter.h"
#include "mailer/src/wx_text.h"
#include "mailer/views/progress_layout.h"
#include "platform/com/connection.h"
#include "platform/sys/sys.h"
#include "shared/help_launcher.h"

namespace kv::mailer {
namespace {

// The three timers share this window as owner, so their events are told apart by these ids, which
// must differ.
constexpr int kClockTimer = 1;
constexpr int kServerLogTimer = 2;
constexpr int kFlushTimer = 3;
// While engine events keep coming, the window is updated at most this often
// (milliseconds): gauges, status bar and Send Log change once per interval,
// however many records finished meanwhile.
constexpr long kFlushIntervalMs = 50;
// The clock shows hours and minutes, so two ticks a minute keep it at most about half a minute
// behind.
constexpr int kClockPeriodMs = 30000;
constexpr int kServerLogSeconds = 10;
// The docking manager finds a pane by these names. AddPane and PaneNameOf must use the same ones,
// or the View commands miss their bar.
constexpr const char* kPropertiesPane = "properties";
constexpr const char* kOutputPane = "output";
constexpr const char* kMainBarPane = "mainbar";
constexpr const char* kEditBarPane = "editbar";

// Null means that the command does not toggle a bar. BuildMenus binds OnViewBar and
// OnViewBarUpdate only to ids that have a name here, so those handlers pass the result on
// untested.
const char* PaneNameOf(int viewCommand) {
  switch (viewCommand) {
    case cmd::kViewMainToolbar: return kMainBarPane;
    case cmd::kViewEditToolbar: return kEditBarPane;
    case cmd::kViewPropertiesBar: return kPropertiesPane;
    case cmd::kViewOutputBar: return kOutputPane;
    default: return nullptr;
  }
}

// An empty name gives the null bitmap, that is, an item without an image.
wxBitmap Art(const std::string& art, const wxArtClient& client) {
  return art.empty() ? wxNullBitmap : wxArtProvider::GetBitmap(Wx(art), client, wxSize(16, 16));
}

}  // namespace

// The numbered steps have an order: feedback_ already holds a reference to this unfinished frame,
// so engine events are connected only when the status bar, output bar and pages exist.
MainFrame::MainFrame(wxDocManager* manager, MailerApp& app)
    : wxDocParentFrame(manager, nullptr, wxID_ANY, texts::kAppTitle, wxDefaultPosition, wxSize(1000, 700),
                       wxDEFAULT_FRAME_STYLE, "Korvo Mailer Main Window"),
      app_(app),
      clock_(this, kClockTimer),
      serverLogTimer_(this, kServerLogTimer),
      flushTimer_(this, kFlushTimer),
      runInfo_(app.client(), app.project()),
      feedback_(*this, runInfo_) {
  // 1-2: status bar, idle set.
  status_ = new MailerStatusBar(this);
  SetStatusBar(status_);
  status_->onPaneDoubleClick = [this](int id) { OnPaneDoubleClick(id); };
  // Runs before probe_ is set further down; SetStatusBarMode tests for that.
  SetStatusBarMode(false);
  // 3: the clock.
  clock_.Start(kClockPeriodMs);
  // 4-7: docking bars.
  aui_.SetManagedWindow(this);
  BuildToolbars();
  output_ = new OutputBar(this, *this);
  // Starts hidden. The View command or ShowOutputBar brings it up.
  aui_.AddPane(output_, wxAuiPaneInfo().Name(kOutputPane).Bottom().Caption("Output").BestSize(-1, 180).Hide());
  props_ = new PropsBarWindow(this, this, app_.project());
  propertiesBar_ = props_;
  aui_.AddPane(propertiesBar_, wxAuiPaneInfo().Name(kPropertiesPane).Top().Row(1).CaptionVisible(false)
                                   .BestSize(props_->GetBestSize()).MinSize(props_->GetBestSize()));
  // 8: menus with the tool bars' images.
  BuildMenus();
  BuildPages();
  // Panes added to the manager take their places on screen only with Update.
  aui_.Update();
  // 9: run feedback from the engine.
  ConnectEvents();
  probe_ = LoopProbe::FromEnvironment();
  // 10 * 1000 = 10000 ms, until SetServerLogInterval sets another period.
  serverLogTimer_.Start(kServerLogSeconds * 1000);

  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    // The clock is in the last field, whose index is the field count less one.
    status_->SetStatusText(Wx(ClockNow()), status_->GetFieldsCount() - 1);
    // A log whose lines waited while it was off screen catches up.
    output_->Flush();
  }, kClockTimer);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Flush(); }, kFlushTimer);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { RefreshServerLog(); }, kServerLogTimer);
  Bind(wxEVT_IDLE, &MainFrame::OnIdleUpdate, this);
  Bind(wxEVT_CLOSE_WINDOW, &MainFrame::OnClose, this);
  UpdateTitle();
}

MainFrame::~MainFrame() {
  // The sink reports to feedback_, a member of this frame, so it is cut off before the members go.
  // After OnClose this second call finds nothing left to do.
  DisconnectEvents();
  // wxAuiManager has to let go of its window before that window is destroyed.
  aui_.UnInit();
}

void MainFrame::BuildMenus() {
  auto* bar = new wxMenuBar;
  // The whole table is searched once for each title, so the items and separators of a menu stand
  // in table order.
  for (const std::string& title : MenuTitles()) {
    auto* menu = new wxMenu;
    for (const CommandSpec& c : CommandTable()) {
      if (c.menu != title) continue;
      if (c.kind == ItemKind::Separator) {
        menu->AppendSeparator();
        continue;
      }
      auto* item = new wxMenuItem(menu, c.id, Wx(c.text), Wx(c.help),
                                  c.kind == ItemKind::Check ? wxITEM_CHECK : wxITEM_NORMAL);
      // The image is set before Append, because some wxWidgets ports do not take it up afterwards.
      // Check items get none.
      if (c.kind == ItemKind::Normal && !c.art.empty()) item->SetBitmap(Art(c.art, wxART_MENU));
      menu->Append(item);
    }
    bar->Append(menu, Wx(title));
  }
  SetMenuBar(bar);

  // One pass binds the commands that share a handler: edit commands and bar toggles. The others
  // are bound one by one below or in the Bind methods.
  for (const CommandSpec& c : CommandTable()) {
    if (IsEditCommand(c.id)) {
      Bind(wxEVT_MENU, &MainFrame::OnEditCommand, this, c.id);
      Bind(wxEVT_UPDATE_UI, &MainFrame::OnEditUpdate, this, c.id);
    } else if (PaneNameOf(c.id)) {
      Bind(wxEVT_MENU, &MainFrame::OnViewBar, this, c.id);
      Bind(wxEVT_UPDATE_UI, &MainFrame::OnViewBarUpdate, this, c.id);
    }
  }
  // Creates mailing_, which the handler for kDbChange below uses when it fires.
  BindMailingCommands();
  BindInsertCommands();
  BindOptionsCommands(this, app_);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { RunNewProject(app_, this); }, cmd::kFileNew);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { RunFieldTypes(app_, this); }, cmd::kDbFieldTypes);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { RunMergeInformation(app_, this); }, cmd::kMailMergeInfo);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->ChangeSource(); }, cmd::kDbChange);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    FileQuestion q;
    q.open = true;
    q.defaultExt = texts::kProjectExt;
    q.filter = texts::kProjectFilter;
    // The dialog starts in the folder that OnClose stored at the end of an earlier session. A
    // cancelled dialog gives no path, and nothing is opened.
    q.folder = app_.settings().Text(kv::shared::setting::LastDir, "");
    if (auto path = app_.prompter().AskFile(q)) app_.OpenProject(*path);
  }, cmd::kFileOpen);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    if (wxDocument* d = m_docManager->GetCurrentDocument()) d->Save();
  }, cmd::kFileSave);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    if (wxDocument* d = m_docManager->GetCurrentDocument()) d->SaveAs();
  }, cmd::kFileSaveAs);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { Close(); }, cmd::kAppExit);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    AboutDialog dlg(this, kv::sys::ExecutableDir() + "/" + kProgramName);
    dlg.ShowModal();
  }, cmd::kAppAbout);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    std::string message;
    if (!kv::shared::ShowHelpPage(kv::shared::help::kIndex, kv::shared::MailerHelpOptions(), &message))
      app_.prompter().Message(message, MsgButtons::Ok, MsgIcon::Error);
  }, cmd::kHelpIndex);
}

namespace {
// The commands whose enable rule is the mailing commands' own.
struct RuledCommand {
  int id;
  docs::MailCommand command;
};
// Each id here gets its enabled state from docs::IsCommandEnabled. The three insert commands are
// left out because ReadCommandState marks them unavailable; BindInsertCommands gives them a
// handler that lifts the mark.
constexpr RuledCommand kRuled[] = {
    {cmd::kFileNew, docs::MailCommand::New},
    {cmd::kFileOpen, docs::MailCommand::Open},
    {cmd::kFileSave, docs::MailCommand::Save},
    {cmd::kFileSaveAs, docs::MailCommand::SaveAs},
    {cmd::kMailSend, docs::MailCommand::SendMail},
    {cmd::kMailTestRun, docs::MailCommand::TestRun},
    {cmd::kMailStop, docs::MailCommand::Stop},
    {cmd::kMailListRestrictions, docs::MailCommand::ListRestrictions},
    {cmd::kMailMergeInfo, docs::MailCommand::MergeInfo},
    {cmd::kMailProcessResults, docs::MailCommand::ProcessResults},
    {cmd::kMailOptions, docs::MailCommand::ProgramOptions},
    {cmd::kDbRefresh, docs::MailCommand::RefreshDatabase},
    {cmd::kDbFieldTypes, docs::MailCommand::FieldTypes},
    {cmd::kDbFilter, docs::MailCommand::SetFilter},
    {cmd::kDbChange, docs::MailCommand::ChangeSource},
    {cmd::kToolsRelayConfig, docs::MailCommand::LaunchRelayConfig},
    {cmd::kToolsChecker, docs::MailCommand::LaunchChecker},
    {cmd::kToolsScheduler, docs::MailCommand::LaunchScheduler},
    {cmd::kHelpGettingStarted, docs::MailCommand::GettingStarted},
    {cmd::kHelpSupport, docs::MailCommand::Support},
};
}  // namespace

void MainFrame::BindMailingCommands() {
  // Must come before any menu event, since the handlers use mailing_ without a test.
  mailing_ = std::make_unique<MailingCommands>(app_, this);
  for (const RuledCommand& r : kRuled) {
    // The command is copied into the handler, which runs long after the loop. The state is read
    // again at each update, so the items follow the project and the run without being told.
    Bind(wxEVT_UPDATE_UI, [this, c = r.command](wxUpdateUIEvent& e) {
      e.Enable(docs::IsCommandEnabled(c, ReadCommandState(app_, ActiveViewKind() == views::ActiveView::Editor)));
    }, r.id);
  }
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Run(docs::RunKind::Send); }, cmd::kMailSend);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Run(docs::RunKind::Test); }, cmd::kMailTestRun);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Stop(); }, cmd::kMailStop);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { mailing_->Refresh(); }, cmd::kDbRefresh);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { RunSetFilterCommand(this); }, cmd::kDbFilter);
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
    // A command that belongs to neither bar gives null and is passed over.
    wxAuiToolBar* bar = c.toolbar == Toolbar::Main ? mainBar_ : c.toolbar == Toolbar::Edit ? editBar_ : nullptr;
    if (!bar) continue;
    // Turns menu text into a label and tooltip: "&Open...\tCtrl+O" loses the shortcut after the
    // tab, then the "&", then the dots, and leaves "Open".
    wxString label = Wx(c.text).BeforeFirst('\t');
    label.Replace("&", "");
    label.Replace("...", "");
    bar->AddTool(c.id, label, Art(c.art, wxART_TOOLBAR), label);
  }
  // Realize works out the bar's size from its tools, so it follows the last AddTool and precedes
  // AddPane.
  mainBar_->Realize();
  editBar_->Realize();
  // Both bars go in row 0 at positions 0 and 1, so they start side by side.
  aui_.AddPane(mainBar_, wxAuiPaneInfo().Name(kMainBarPane).Caption(texts::kMainToolbar).ToolbarPane().Top()
                             .Row(0).Position(0));
  aui_.AddPane(editBar_, wxAuiPaneInfo().Name(kEditBarPane).Caption(texts::kEditToolbar).ToolbarPane().Top()
                             .Row(0).Position(1));
}

void MainFrame::BuildPages() {
  tabs_ = new wxNotebook(this, wxID_ANY);
  auto* images = new wxImageList(16, 16);
  // The order of this list fixes the image numbers that AddPage is given here and in
  // SetEditDataPage.
  for (const char* art : {wxART_NORMAL_FILE, wxART_FIND, wxART_REPORT_VIEW, wxART_HELP_PAGE})
    images->Add(wxArtProvider::GetBitmap(art, wxART_OTHER, wxSize(16, 16)));
  // Assign, not Set: the notebook now owns the list and deletes it.
  tabs_->AssignImageList(images);
  // Images: 0 plain, 1 preview, 2 data, 3 HTML.
  tabs_->AddPage(new MessagePage(tabs_, MessagePage::Body::Plain), texts::kPagePlain, true, 0);
  tabs_->AddPage(new MessagePage(tabs_, MessagePage::Body::Html), texts::kPageHtml, false, 3);
  tabs_->AddPage(new PreviewPage(tabs_), texts::kPagePreview, false, 1);
  // Bound after the three pages are added, so building them does not run it. Skip lets the
  // notebook's own handling go on.
  tabs_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& e) {
    if (TabPage* p = ActivePage()) p->OnActivate();
    SyncPropertiesBar();
    e.Skip();
  });
  aui_.AddPane(tabs_, wxAuiPaneInfo().Name("client").CenterPane());
}

void MainFrame::SetEditDataPage(bool present) {
  // Calling this again with the same value changes nothing, so DocumentChanged can call it for
  // every document.
  if (present && !editData_) {
    editData_ = new EditDataPage(tabs_);
    tabs_->AddPage(editData_, texts::kPageEditData, false, 2);
  } else if (!present && editData_) {
    const int index = tabs_->FindPage(editData_);
    // DeletePage also destroys the page window, so the pointer is cleared right after.
    if (index != wxNOT_FOUND) tabs_->DeletePage(index);
    editData_ = nullptr;
  }
}

TabPage* MainFrame::ActivePage() const {
  // Null before the tabs are built, without a selected page, or for a page that is not a TabPage;
  // callers must test the result.
  return tabs_ ? dynamic_cast<TabPage*>(tabs_->GetCurrentPage()) : nullptr;
}

void MainFrame::ConnectEvents() {
  if (!app_.client()) return;
  // cookie_ identifies the connection for the later unadvise. It is 0 when there is none, and
  // DisconnectEvents goes by that.
  sink_ = SendEventSink::Create(&feedback_);
  // A failed advise leaves the program without run feedback but running.
  if (FAILED(kv::AtlAdvise(app_.client(), static_cast<IUnknown*>(static_cast<IDispatch*>(sink_.get())),
                           _IKvSmtpClientEvents::iid, &cookie_)))
    cookie_ = 0;
}

void MainFrame::DisconnectEvents() {
  // The sink is detached first, and also when the advise failed and there is no connection to end.
  // Both members are cleared at the end, so the calls from OnClose and the destructor can follow
  // each other.
  if (sink_) sink_->Detach();
  if (cookie_ && app_.client()) kv::AtlUnadvise(app_.client(), _IKvSmtpClientEvents::iid, cookie_);
  cookie_ = 0;
  sink_ = nullptr;
}

void MainFrame::OnClose(wxCloseEvent& e) {
  // Clear(false) lets the user save or cancel, and a refusal keeps the window open. When the close
  // cannot be vetoed the documents are not asked about here and the tear-down goes on.
  if (e.CanVeto() && !m_docManager->Clear(false)) {
    e.Veto();
    return;
  }
  // Tear-down, in order: progress window, timers, LastDir, events.
  if (progress_) {
    progress_->Destroy();
    // The feedback methods test this pointer, so one that still runs finds no window instead of a
    // destroyed one.
    progress_ = nullptr;
  }
  // A timer event must not reach the frame while its parts are being taken down.
  clock_.Stop();
  serverLogTimer_.Stop();
  flushTimer_.Stop();
  char cwd[PATH_MAX];
  // The process's working directory is what is remembered as the last folder. If it cannot be
  // read, the old setting stays.
  if (::getcwd(cwd, sizeof cwd)) app_.settings().WriteText(kv::shared::setting::LastDir, cwd);
  DisconnectEvents();
  // Later messages must not take this frame as their parent.
  app_.prompter().SetParent(nullptr);
  // Destroy puts off the deletion of a frame until waiting events are done, so the handler can
  // still return normally.
  Destroy();
}

void MainFrame::ShowMaximised() {
  Maximize(true);
  Show(true);
  Raise();
  if (!IsMaximized()) {
    // No window manager to maximise it: take the work area of the display.
    const int d = wxDisplay::GetFromWindow(this);
    // When the window lies on no display, the first one (index 0) is used.
    SetSize(wxDisplay(d == wxNOT_FOUND ? 0u : static_cast<unsigned>(d)).GetClientArea());
  }
}

void MainFrame::BringToFront() {
  if (IsIconized()) Iconize(false);
  Show(true);
  Raise();
  // A modal dialog of ours in front stays in front.
  for (wxWindow* w : wxTopLevelWindows) {
    // Raised after the frame, or the frame would cover a dialog that blocks it.
    if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) d->Raise();
  }
}

void MainFrame::UpdateTitle() {
  wxDocument* doc = m_docManager ? m_docManager->GetCurrentDocument() : nullptr;
  // A document named "Spring" gives "Spring - " followed by the program title; without a document
  // the title stands alone.
  SetTitle(doc ? doc->GetUserReadableName() + " - " + texts::kAppTitle : wxString(texts::kAppTitle));
}

void MainFrame::DocumentChanged() {
  UpdateTitle();
  // Comes before the loop, so that a data page just added is told of the document too and one just
  // removed is not.
  SetEditDataPage(IsCsvProject(app_.project()));
  for (size_t i = 0; i < tabs_->GetPageCount(); ++i) {
    if (auto* p = dynamic_cast<TabPage*>(tabs_->GetPage(i))) p->OnDocumentChanged();
  }
  // The recipient field combo lists the data source's fields.
  std::vector<std::u16string> fields;
  ComPtr<IKvDataProvider> dp;
  if (ProjectOpen() && SUCCEEDED(app_.project()->get_DataProvider(dp.ReleaseAndGetAddressOf())) && dp) {
    if (auto names = docs::FieldNames(dp.get())) fields = std::move(*names);
  }
  // Called with an empty list as well, which is the case without an open project or provider, so
  // the former source's fields do not remain. The list is filled before SyncPropertiesBar loads
  // the project's values.
  props_->model().FillFieldList(fields);
  SyncPropertiesBar();
}

views::ActiveView MainFrame::ActiveViewKind() const {
  TabPage* page = ActivePage();
  if (!page) return views::ActiveView::None;
  if (dynamic_cast<MessagePage*>(page)) return views::ActiveView::Editor;
  if (dynamic_cast<PreviewPage*>(page)) return views::ActiveView::Preview;
  // The data page, for one, ends here: it is a tab page but neither editor nor preview.
  return views::ActiveView::Other;
}

void MainFrame::SyncPropertiesBar() {
  const views::ActiveView active = ActiveViewKind();
  const bool editor = ProjectOpen() && active == views::ActiveView::Editor;
  // `false` loads the bar from the project, the opposite of what StoreMessage does before a run.
  // Report receives the result of the call.
  props_->Report(props_->model().SyncProject(false, active));
  // The fields can be edited only while a project is open and a message editor is in front.
  props_->EnableFields(editor);
}

// Writes the plain and HTML editors to the project; the mailing host calls it before a run. It
// stops at the first failure, and texts stored before that stay stored.
HRESULT MainFrame::SaveEditorTexts() {
  IKvProject* project = app_.project();
  for (size_t i = 0; i < tabs_->GetPageCount(); ++i) {
    auto* page = dynamic_cast<MessagePage*>(tabs_->GetPage(i));
    // A page without an editor has no text of its own to give, so it is skipped and the project
    // keeps what it has.
    if (!page || !page->editor()) continue;
    const Bstr text(page->Text());
    const HRESULT hr =
        page->body() == MessagePage::Body::Plain ? project->put_PlainText(text) : project->put_HtmlText(text);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

void MainFrame::BindInsertCommands() {
  for (auto [id, command] : {std::pair{cmd::kMailInsertField, docs::MailCommand::InsertField},
                             std::pair{cmd::kMailInsertIf, docs::MailCommand::InsertIf},
                             std::pair{cmd::kMailAttachFile, docs::MailCommand::AttachFile}}) {
    Bind(wxEVT_UPDATE_UI, [this, c = command](wxUpdateUIEvent& e) {
      // A fresh copy for each event: the bit cleared below is that of this command alone and does
      // not alter what other handlers see.
      docs::CommandState state = ReadCommandState(app_, ActiveViewKind() == views::ActiveView::Editor);
      // The insert dialogs are part of the program.
      state.unavailable.reset(static_cast<size_t>(c));
      e.Enable(docs::IsCommandEnabled(c, state));
    }, id);
  }
  // Insert IF and Attach File: the dialog's statement goes in at the caret,
  // wrapped in the language's delimiters outside a script block.
  auto insert = [this](auto run) {
    auto* page = dynamic_cast<MessagePage*>(ActivePage());
    // Tested before the dialog opens, so the user is not asked for a statement that has nowhere to
    // go.
    if (!page) return;
    const auto statement = run(this, AppInsertContext());
    // A dialog that returns no statement leaves the text unchanged.
    if (!statement) return;
    const HRESULT hr = page->InsertStatement(*statement);
    if (FAILED(hr)) app_.prompter().Message(EngineErrorText(hr), MsgButtons::Ok, MsgIcon::Error);
  };
  // `insert` is copied into the handlers because it is a local that ends with this method, while
  // they live on with the frame.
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
  // The page is borrowed, so the target must not be used after its tab is gone.
  explicit PageInsertTarget(MessagePage* page) : page_(page) {}
  bool IsCaretInScript() override { return page_->CaretInScript(); }
  void ReplaceSelection(const std::u16string& text) override {
    // Without an editor the text is dropped silently.
    if (IKvTextEdit* e = page_->editor()) e->ReplaceSel(Bstr(text));
  }

 private:
  MessagePage* page_;
};
}  // namespace

void MainFrame::ShowFieldList() {
  // The window is created at the first use and kept. It asks for its target through the callback,
  // so text goes to the page that is active at that moment and not to the one that was active
  // here.
  if (!fieldList_) {
    fieldList_ = new FieldListWindow(this, AppInsertContext(), [this]() -> IInsertTarget* {
      auto* page = dynamic_cast<MessagePage*>(ActivePage());
      if (!page) return nullptr;
      // The member owns the target, because the callback returns a plain pointer. That pointer
      // holds until the next request replaces the object.
      fieldTarget_ = std::make_unique<PageInsertTarget>(page);
      return fieldTarget_.get();
    });
  }
  fieldList_->Refill();
  // Its top-left corner at the bottom-left corner of the tool bar's Insert
  // Field button, keeping its size.
  wxPoint at = ClientToScreen(wxPoint(0, 0));
  if (editBar_) {
    const wxRect r = editBar_->GetToolRect(cmd::kMailInsertField);
    if (!r.IsEmpty()) at = editBar_->ClientToScreen(r.GetBottomLeft());
  }
  fieldList_->ShowAt(at, fieldList_->GetSize());
}

bool MainFrame::ProjectOpen() const {
  VARIANT_BOOL open = VARIANT_FALSE;
  // The tests run from left to right: no project, a failed getter and a false value all count as
  // not open.
  return app_.project() && SUCCEEDED(app_.project()->get_IsProjectOpen(&open)) && open == VARIANT_TRUE;
}

void MainFrame::OnEditCommand(wxCommandEvent& e) {
  TabPage* page = ActivePage();
  RouteEditCommand(e.GetId(), ProjectOpen(), page ? page->EditTarget() : nullptr);
}

void MainFrame::OnEditUpdate(wxUpdateUIEvent& e) {
  TabPage* page = ActivePage();
  // Finds the target in the same way as OnEditCommand, so that an item is enabled for the very
  // control it would act on.
  e.Enable(EditCommandEnabled(e.GetId(), ProjectOpen(), page ? page->EditTarget() : nullptr));
}

void MainFrame::OnViewBar(wxCommandEvent& e) {
  // A reference to the manager's own record, so Show changes that record and Update then applies
  // it. An unknown name gives a pane whose IsOk is false.
  wxAuiPaneInfo& pane = aui_.GetPane(PaneNameOf(e.GetId()));
  if (!pane.IsOk()) return;
  pane.Show(!pane.IsShown());
  aui_.Update();
}

void MainFrame::OnViewBarUpdate(wxUpdateUIEvent& e) {
  const wxAuiPaneInfo& pane = aui_.GetPane(PaneNameOf(e.GetId()));
  // Read from the pane itself, so the check mark is also right after ShowOutputBar opened the bar.
  e.Check(pane.IsOk() && pane.IsShown());
}

// Caret, Caps Lock and overtype are polled when the program is idle instead of being reported by
// the editors. Pages without a caret or an overtype mode get empty panes, and Skip lets other idle
// handling run.
void MainFrame::OnIdleUpdate(wxIdleEvent& e) {
  TabPage* page = ActivePage();
  int line = 0, column = 0;
  // CaretPos fills line and column only if it returns true, and the text is built in that case
  // alone.
  status_->SetPane(pane::kPosition, page && page->CaretPos(&line, &column) ? Wx(PositionText(line, column)) : "");
  status_->SetPane(pane::kCapsLock, wxGetKeyState(WXK_CAPITAL) ? "CAP" : "");
  auto* editor = dynamic_cast<MessagePage*>(page);
  status_->SetPane(pane::kInsert, editor && editor->Overtype() ? "OVR" : "");
  e.Skip();
}

void MainFrame::OnPaneDoubleClick(int paneId) {
  // Before the first run there is no progress window, and a double click does nothing.
  if (paneId == pane::kProgress && progress_) {
    progress_->Show();
    progress_->Raise();
  }
}

std::string MainFrame::ClockNow() const {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills our own tm, not the C library's shared one.
  localtime_r(&t, &tm);
  return ClockText(tm.tm_hour, tm.tm_min);
}

void MainFrame::SetServerLogInterval(int seconds) {
  serverLogTimer_.Stop();
  // Timers count in milliseconds: 5 seconds gives 5000. The new period starts now, whatever was
  // left of the old one.
  serverLogTimer_.Start(seconds * 1000);
}

// Reads the whole failure file again at each tick and rebuilds the page from it, so nothing has to
// track which lines are new.
void MainFrame::RefreshServerLog() {
  if (!serverLogEnabled_ || app_.rootPath().empty()) return;
  LogView* view = output_->serverLog();
  // Cleared before the path is known, so a closed project leaves an empty page and not the log of
  // the last one.
  view->ClearAll();
  std::string projectId;
  if (ProjectOpen()) {
    Bstr id;
    if (SUCCEEDED(app_.project()->get_ProjectId(&id))) projectId = kv::Utf16ToUtf8(id.view());
  }
  const auto path = FailureFilePath(app_.rootPath(), projectId);
  if (!path) return;  // no project, or an identifier that cannot name a file
  for (const ColouredLine& l : ServerLogPage(ReadFailureFile(*path))) view->Append(l.text, l.colour, false);
  // One flush after the loop brings all the lines to the screen together.
  view->Flush();
}

// ---- run feedback -------------------------------------------------------

bool MainFrame::FrameVisible() const { return IsShown(); }

// The number of worker bars comes from the thread count setting at this moment; a later change to
// the setting does not alter a window that already exists.
void MainFrame::CreateProgressWindow() {
  const int bars = views::ProgressBarCount(app_.settings().Number(kv::shared::setting::ThreadCount));
  progress_ = new ProgressWindow(this, bars);
  progress_->onStop = [this] { mailing_->Stop(); };
}

void MainFrame::SetProgressCaption(const std::string& caption) {
  // The title is set only when it differs, which spares needless repaints while events come
  // quickly.
  if (progress_ && progress_->GetTitle() != Wx(caption)) progress_->SetTitle(Wx(caption));
}

void MainFrame::ResetProgressBars(int32_t recordCount) {
  if (progress_) progress_->ResetBars(recordCount);
}

void MainFrame::ShowProgressWindow(bool show) {
  if (!progress_) return;
  if (show) {
    // Flushed before it is shown, so the window opens with current values and not those of its
    // last repaint.
    progress_->Flush();
    progress_->Show();
  } else {
    progress_->Hide();
  }
}

void MainFrame::SetRetryLabel(const std::string& text) {
  if (progress_) progress_->SetRetryLabel(text);
}

int32_t MainFrame::StepOverallBar() {
  // The flush runs later, from the event loop or the timer, so it already sees the step made on
  // the next line.
  ScheduleFlush();
  return progress_ ? progress_->Step() : 0;
}

void MainFrame::SetThreadBar(int thread, int32_t position, int32_t total) {
  if (!progress_) return;
  progress_->SetWorkerBar(thread, position, total);
  ScheduleFlush();
}

void MainFrame::ShowOutputBar() {
  wxAuiPaneInfo& pane = aui_.GetPane(kOutputPane);
  if (!pane.IsShown()) {
    pane.Show();
    aui_.Update();
    // Lines that waited while the bar was hidden are drawn once it is on screen. A bar already
    // shown is left to the normal flush.
    output_->Flush();
  }
}

void MainFrame::SetStatusBarMode(bool sending) {
  if (probe_) probe_->SetRunning(sending);
  status_->SetMode(sending, ClockNow());
  // Progress still waiting belongs to the mode just left and must not be drawn over the new one.
  statusProgressDirty_ = false;
}

void MainFrame::SetStatusProgress(int32_t position, int32_t total) {
  // The values are only stored, and the last one wins: positions 10, 11 and 12 of 100 within one
  // interval are drawn once, as 12 of 100.
  statusPosition_ = position;
  statusTotal_ = total;
  statusProgressDirty_ = true;
  ScheduleFlush();
}

void MainFrame::ResetStatusProgress() {
  // Forgotten before the reset, or the next Flush would bring the old position back.
  statusProgressDirty_ = false;
  status_->ResetProgress();
}

void MainFrame::ClearSendLog() { output_->sendLog()->ClearAll(); }

// An empty result means no problem: the file is open, or writing to a file is switched off.
// Otherwise the result is the path of the log that is not being written.
std::string MainFrame::SendLogFileProblem() const {
  views::SendLogFile* file = output_->sendLog()->logFile();
  if (file && (file->IsOpen() || !file->writeToFile())) return "";
  return output_->SendLogPath();
}

void MainFrame::AppendSendLog(const std::string& text, LogColour colour, bool timed) {
  output_->sendLog()->Append(text, colour, timed);
  ScheduleFlush();
}

void MainFrame::RefreshPreviewIfActive() {
  // The same call that a tab change makes; other pages are left alone, as the preview is activated
  // anyway when its tab is chosen.
  if (auto* p = dynamic_cast<PreviewPage*>(ActivePage())) p->OnActivate();
}

void MainFrame::ScheduleFlush() {
  // One flush is enough for everything that changes before it runs, so further requests are
  // ignored until then.
  if (flushPending_) return;
  flushPending_ = true;
  // After the events waiting now: one repaint for the whole burst; while
  // bursts follow each other closely, one per interval.
  const wxLongLong since = wxGetLocalTimeMillis() - lastFlushMs_;
  // With the last flush 20 ms ago the timer waits 50 - 20 = 30 ms; from 50 ms on the flush follows
  // the waiting events directly. A negative value means that the clock was set back: an hour back
  // would otherwise make the wait more than an hour.
  if (since >= kFlushIntervalMs || since < 0) {
    CallAfter([this] { Flush(); });
  } else {
    flushTimer_.StartOnce(static_cast<int>(kFlushIntervalMs - since.ToLong()));
  }
}

void MainFrame::Flush() {
  if (!flushPending_) return;  // the timer's and the CallAfter's flush of one burst
  // Cleared before the drawing, so that a change arriving meanwhile can schedule the next flush.
  flushPending_ = false;
  lastFlushMs_ = wxGetLocalTimeMillis();
  // The run may have ended since the position was stored; it is then not drawn, and the mark is
  // dropped either way.
  if (statusProgressDirty_ && status_->sending()) status_->SetProgress(statusPosition_, statusTotal_);
  statusProgressDirty_ = false;
  if (progress_) progress_->Flush();
  output_->Flush();
}

}  // namespace kv::mailer
