#include "mailer/views/output_bar.h"

#include <filesystem>

#include <sys/stat.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include "mailer/core/commands.h"
#include "mailer/core/server_log.h"
#include "mailer/core/texts.h"
#include "shared/wx/text.h"
#include "platform/sys/sys.h"

namespace kv::mailer {
namespace {
// The pages' menu commands.
enum MenuId {
  kCopy = wxID_HIGHEST + 1,
  kSelectAll,
  kWriteToFile,
  kProcessResults,
  kSaveSendLog,
  kClearSendLog,
  kEnableLogging,
  kRefresh,
  kSetRefreshTime,
  kSaveServerLog,
  kClearServerLog,
};

constexpr const char* kLogNotCreated = "Log file was not created";
constexpr const char* kDeleteLogFile = "Delete log file ?";
constexpr const char* kCsvFilter = "Comma-delimited files (*.csv)|*.csv|All files (*.*)|*.*||";

// "Set Refresh Time": the interval in seconds, 1 to 3600.
class RefreshTimeDialog final : public wxDialog {
 public:
  RefreshTimeDialog(wxWindow* parent, int seconds) : wxDialog(parent, wxID_ANY, "Set Refresh Time") {
    auto* s = new wxBoxSizer(wxVERTICAL);
    s->Add(new wxStaticText(this, wxID_ANY, "Refresh Time (in seconds)"), 0, wxALL, 10);
    spin_ = new wxSpinCtrl(this, 1124, wxString::Format("%d", seconds), wxDefaultPosition, wxDefaultSize,
                           wxSP_ARROW_KEYS, views::kMinRefreshSeconds, views::kMaxRefreshSeconds, seconds);
    s->Add(spin_, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    s->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(s);
    spin_->SetFocus();
  }
  int seconds() const { return views::BoundedRefreshSeconds(spin_->GetValue()); }

 private:
  wxSpinCtrl* spin_;
};

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

// ---- OutputBar ----------------------------------------------------------

OutputBar::OutputBar(wxWindow* parent, OutputBarHooks hooks) : wxPanel(parent, wxID_ANY), hooks_(std::move(hooks)) {
  book_ = new wxNotebook(this, wxID_ANY);
  sendLog_ = new LogView(book_, 1);
  syntaxLog_ = new LogView(book_, 2);
  serverLog_ = new LogView(book_, 3);
  book_->AddPage(sendLog_, "Send Log", true);
  book_->AddPage(syntaxLog_, "Syntax");
  book_->AddPage(serverLog_, "Server Log");
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(book_, 1, wxEXPAND);
  SetSizer(s);

  // The log folder is made when missing (with its parents: the default lies
  // in the user's data folder); a log file that cannot be opened leaves the
  // Send Log on screen only, and each run says so.
  const std::string path = SendLogPath();
  std::error_code made;
  std::filesystem::create_directories(
      views::LogFolder(hooks_.logDirSetting(), kv::sys::ExecutableDir()), made);
  sendLog_->SetLogFile(path);

  for (LogView* v : {sendLog_, syntaxLog_, serverLog_}) {
    // The press goes no further (it leaves the selection as it is); the
    // menu comes at the release.
    v->Bind(wxEVT_RIGHT_DOWN, [](wxMouseEvent&) {});
    v->Bind(wxEVT_RIGHT_UP, [this, v](wxMouseEvent& e) { PopupFor(v, e); });
  }
  serverLogTimer_.SetOwner(this);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { RefreshServerLog(); });
  serverLogTimer_.Start(refreshSeconds_ * 1000);
  book_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& e) {
    e.Skip();
    CallAfter([this] { Flush(); });
  });
}

std::string OutputBar::SendLogPath() const {
  return views::LogFolder(hooks_.logDirSetting(), kv::sys::ExecutableDir()) +
         "/" + views::kSendLogFileName;
}

void OutputBar::Flush() {
  // The Send Log takes its waiting lines only while it is on screen: a
  // window that nobody sees is not laid out line by line during a run. It
  // catches up when its page comes to the front or the bar is shown again
  // (and at the frame's clock tick).
  if (book_->GetCurrentPage() == sendLog_ && IsShownOnScreen()) sendLog_->Flush();
  // Its log file takes the burst's lines whether it is on screen or not.
  if (views::SendLogFile* f = sendLog_->logFile()) f->Sync();
  syntaxLog_->Flush();
  serverLog_->Flush();
}

void OutputBar::ReportSyntaxError(const std::string& message, const std::string& source, int line, int column) {
  const std::string language = hooks_.scriptLanguage();
  for (const ColouredLine& l : views::SyntaxErrorLines(language, source, line, column, message))
    syntaxLog_->Append(l.text, l.colour, false);
  syntaxLog_->Flush();
  if (!hooks_.sending()) book_->SetSelection(1);
  hooks_.showBar();
}

void OutputBar::ShowSyntaxPage() {
  book_->SetSelection(1);
  hooks_.showBar();
}

void OutputBar::PopupFor(LogView* view, wxMouseEvent& e) {
  wxMenu menu;
  menu.Append(kCopy, "&Copy");
  if (view != serverLog_) menu.Append(kSelectAll, "Select &All");
  if (view == sendLog_) {
    menu.AppendSeparator();
    menu.AppendCheckItem(kWriteToFile, "Write to &File");
    menu.Check(kWriteToFile, view->logFile() && view->logFile()->writeToFile());
    menu.AppendSeparator();
    menu.Append(kProcessResults, "&Process Results...");
    wxUpdateUIEvent ue(cmd::kMailProcessResults);
    ue.SetEventObject(hooks_.commandTarget);
    hooks_.commandTarget->ProcessWindowEvent(ue);
    menu.Enable(kProcessResults, !ue.GetSetEnabled() || ue.GetEnabled());
    menu.AppendSeparator();
    menu.Append(kSaveSendLog, "&Save Log As...");
    menu.Append(kClearSendLog, "&Clear Log");
  } else if (view == serverLog_) {
    menu.AppendSeparator();
    menu.AppendCheckItem(kEnableLogging, "Enable &Logging");
    menu.Check(kEnableLogging, serverLogEnabled_);
    menu.AppendSeparator();
    menu.Append(kRefresh, "&Refresh");
    menu.Append(kSetRefreshTime, "Set Refresh &Time...");
    menu.AppendSeparator();
    menu.Append(kSaveServerLog, "&Save Log As...");
    menu.Append(kClearServerLog, "&Clear Log");
  }
  menu.Enable(kCopy, view->HasSelection());
  if (menu.FindItem(kSelectAll)) menu.Enable(kSelectAll, !view->IsEmpty());
  const int chosen = view->GetPopupMenuSelectionFromUser(menu, e.GetPosition());
  switch (chosen) {
    case kCopy: view->CopySelection(); break;
    case kSelectAll: view->SelectAll(); break;
    case kWriteToFile: ToggleWriteToFile(); break;
    case kProcessResults: {
      wxCommandEvent c(wxEVT_MENU, cmd::kMailProcessResults);
      hooks_.commandTarget->GetEventHandler()->ProcessEvent(c);
      break;
    }
    case kSaveSendLog: SaveSendLogAs(); break;
    case kClearSendLog: ClearSendLog(); break;
    case kEnableLogging: serverLogEnabled_ = !serverLogEnabled_; break;
    case kRefresh: RefreshServerLogOnce(); break;
    case kSetRefreshTime: SetRefreshTime(); break;
    case kSaveServerLog: SaveServerLogAs(); break;
    case kClearServerLog: ClearServerLog(); break;
    default: break;
  }
}

void OutputBar::ToggleWriteToFile() {
  if (views::SendLogFile* f = sendLog_->logFile()) f->SetWriteToFile(!f->writeToFile());
}

void OutputBar::SaveSendLogAs() {
  IPrompter& prompter = *hooks_.prompter;
  const std::string path = SendLogPath();
  if (!FileExists(path)) {
    prompter.Message(kLogNotCreated, MsgButtons::Ok, MsgIcon::Information);
    return;
  }
  FileQuestion q;
  q.open = false;
  q.defaultExt = "log";
  q.fileName = "kvmailer";
  q.filter = texts::kLogFilter;
  q.overwritePrompt = true;
  const auto chosen = prompter.AskFile(q);
  if (!chosen) return;
  std::string error;
  if (!views::CopyFileReplacing(path, *chosen, &error))
    prompter.Message("The log could not be saved to " + *chosen + ": " + error, MsgButtons::Ok, MsgIcon::Error);
}

void OutputBar::ClearSendLog() {
  const Answer a = hooks_.prompter->Message(kDeleteLogFile, MsgButtons::YesNo, MsgIcon::Question);
  sendLog_->ClearAll();
  if (a == Answer::Yes) {
    if (views::SendLogFile* f = sendLog_->logFile()) f->DeleteAndReopen();
  }
}

void OutputBar::RefreshServerLogOnce() {
  const bool was = serverLogEnabled_;
  serverLogEnabled_ = true;
  RefreshServerLog();
  serverLogEnabled_ = was;
}

void OutputBar::RefreshServerLog() {
  if (!serverLogEnabled_ || hooks_.rootPath.empty()) return;
  serverLog_->ClearAll();
  const auto path = FailureFilePath(hooks_.rootPath, hooks_.projectId());
  if (!path) return;  // no project, or an identifier that cannot name a file
  for (const ColouredLine& l : ServerLogPage(ReadFailureFile(*path))) serverLog_->Append(l.text, l.colour, false);
  serverLog_->Flush();
}

bool OutputBar::LogCovers(const wxRect& screenBox) const {
  for (const LogView* v : {sendLog_, syntaxLog_, serverLog_}) {
    if (!v->IsShownOnScreen()) continue;
    if (wxRect(v->GetScreenPosition(), v->GetSize()).Contains(screenBox)) return true;
  }
  return false;
}

void OutputBar::SetRefreshTime() {
  RefreshTimeDialog dlg(this, refreshSeconds_);
  if (dlg.ShowModal() != wxID_OK) return;
  refreshSeconds_ = dlg.seconds();
  serverLogTimer_.Stop();
  serverLogTimer_.Start(refreshSeconds_ * 1000);
}

std::optional<std::string> OutputBar::FailureFile() const {
  const std::string id = hooks_.projectId();
  if (id.empty()) return std::nullopt;
  // Only a GUID-shaped identifier names a file under the relay's root.
  return FailureFilePath(hooks_.rootPath, id);
}

void OutputBar::SaveServerLogAs() {
  IPrompter& prompter = *hooks_.prompter;
  // As the Send Log's: no file to copy is said before asking where to, and
  // a copy that fails is said rather than passed over in silence.
  const auto path = FailureFile();
  if (!path || !FileExists(*path)) {
    prompter.Message(kLogNotCreated, MsgButtons::Ok, MsgIcon::Information);
    return;
  }
  const std::string title = hooks_.documentTitle();
  FileQuestion q;
  q.open = false;
  q.fileName = views::ServerLogSaveName(title);
  q.filter = kCsvFilter;
  q.overwritePrompt = true;
  const auto chosen = prompter.AskFile(q);
  if (!chosen) return;
  std::string error;
  if (!views::CopyFileReplacing(*path, *chosen, &error))
    prompter.Message("The log could not be saved to " + *chosen + ": " + error, MsgButtons::Ok, MsgIcon::Error);
}

void OutputBar::ClearServerLog() {
  if (const auto path = FailureFile()) views::ClearFailureFile(*path);
  serverLog_->ClearAll();
}

}  // namespace kv::mailer
