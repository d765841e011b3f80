/*
 * Builds the property sheet and its four pages and carries edits from the controls to the
 * configuration store. Each of the three editable pages loads a page_ model in its constructor,
 * and edits enable the sheet's Apply button through SetModified. OK and Apply both pass through
 * ApplyPages, which lets the visited pages save; a failed save shows a warning and keeps the sheet
 * open. The General page also runs DNS checks, whose callbacks return to the window's thread
 * through CallAfter, and forwards launching and stopping to launchFlow_, polled by a timer while
 * it is busy.
 */
#include "relay/config/app/sheet.h"

#include <wx/accel.h>
#include <wx/bookctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "relay/config/core/queue_count.h"
#include "relay/config/core/resolv_conf.h"
#include "shared/help_launcher.h"
#include "shared/wx/keys.h"
#include "shared/wx/text.h"
#include "shared/wx/windows.h"

namespace kv::relaycfg {

using kv::wxui::FromWx;
using kv::wxui::ToWx;

namespace {

constexpr const char* kCaption = "RelayCfg";
constexpr const char* kRunning = "Running";
constexpr const char* kStopped = "Stopped";

void Warn(wxWindow* parent, const wxString& text, const wxString& caption = kCaption) {
  wxMessageBox(text, caption, wxOK | wxICON_WARNING, parent);
}

// Typed characters outside `allowed` are dropped. Keys with Alt or Ctrl
// pass on, so that mnemonics and shortcuts work from the field (a
// wxTextValidator would swallow them).
void AllowChars(wxTextCtrl* edit, const wxString& allowed) {
  edit->Bind(wxEVT_CHAR, [allowed](wxKeyEvent& e) {
    const wxChar c = e.GetUnicodeKey();
    // A character is dropped simply by not calling Skip. Control characters such as Backspace lie
    // below WXK_SPACE and pass, as does Delete; a plain "a" in a digits field meets none of the
    // conditions and is lost. Pasted text does not come through as typed characters, so this
    // filter does not replace checking the value later.
    if (e.HasModifiers() || c == WXK_NONE || c < WXK_SPACE || c == WXK_DELETE || allowed.Find(c) != wxNOT_FOUND)
      e.Skip();
  });
}

wxTextCtrl* DigitsEdit(wxWindow* parent, int id) {
  auto* t = new wxTextCtrl(parent, id, "", wxDefaultPosition, wxSize(80, -1));
  // Limits the length, not the range: ten digits can still spell 9999999999, which is more than 32
  // bits hold.
  t->SetMaxLength(10);
  AllowChars(t, "0123456789");
  return t;
}

}  // namespace

// ---- General -----------------------------------------------------------------

CPropPage1::CPropPage1(wxWindow* parent, CPropSheet* sheet, ConfigStore& store)
    : wxPanel(parent), sheet_(sheet), store_(store), page_(store), timer_(this), launchFlow_(page_, relay_, *this) {
  // Has to come first, because the root path field and the server list below are filled from the
  // loaded model.
  page_.Load();

  root_ = new wxTextCtrl(this, ID_ROOT, ToWx(page_.rootPath()), wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  address_ = new wxTextCtrl(this, ID_ADDRESS, "", wxDefaultPosition, wxSize(160, -1));
  // Fifteen characters are the longest dotted IPv4 address, 255.255.255.255.
  address_->SetMaxLength(15);
  AllowChars(address_, "0123456789.");
  auto* add = new wxButton(this, ID_ADD, "&Add");
  list_ = new wxListBox(this, ID_LIST, wxDefaultPosition, wxSize(-1, 120));
  auto* remove = new wxButton(this, ID_REMOVE, "&Remove");
  auto* retrieve = new wxButton(this, ID_RETRIEVE, "Retrieve &DNS");
  launch_ = new wxButton(this, ID_LAUNCH, "&Launch Server");
  stop_ = new wxButton(this, ID_STOP, "&Stop Server");
  status_ = new wxStaticText(this, ID_STATUS, kStopped);

  auto* rootRow = new wxBoxSizer(wxHORIZONTAL);
  rootRow->Add(new wxStaticText(this, wxID_ANY, "Root path:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  rootRow->Add(root_, 1);

  auto* dns = new wxStaticBoxSizer(wxVERTICAL, this, "DNS servers");
  auto* addRow = new wxBoxSizer(wxHORIZONTAL);
  addRow->Add(address_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  addRow->Add(add);
  auto* listRow = new wxBoxSizer(wxHORIZONTAL);
  auto* listButtons = new wxBoxSizer(wxVERTICAL);
  listButtons->Add(remove, 0, wxEXPAND | wxBOTTOM, 6);
  listButtons->Add(retrieve, 0, wxEXPAND);
  listRow->Add(list_, 1, wxEXPAND | wxRIGHT, 6);
  listRow->Add(listButtons);
  dns->Add(addRow, 0, wxEXPAND | wxALL, 6);
  dns->Add(listRow, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);

  auto* server = new wxStaticBoxSizer(wxHORIZONTAL, this, "SMTP server");
  server->Add(launch_, 0, wxALL, 6);
  server->Add(stop_, 0, wxTOP | wxBOTTOM | wxRIGHT, 6);
  server->AddStretchSpacer();
  server->Add(status_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);

  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(rootRow, 0, wxEXPAND | wxALL, 10);
  top->Add(dns, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
  top->Add(server, 0, wxEXPAND | wxALL, 10);
  SetSizer(top);

  FillList();
  // launchFlow_ was given this page as its view in the initializer list, so it is first asked for
  // the status here, once the label and the buttons exist.
  launchFlow_.ShowStatus();

  add->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAdd(); });
  remove->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnRemove(); });
  retrieve->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnRetrieve(); });
  launch_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { launchFlow_.Launch(); });
  stop_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { launchFlow_.Stop(); });
  // Picking a server copies it to the address field; ChangeValue does so without sending a text
  // event.
  list_->Bind(wxEVT_LISTBOX, [this](wxCommandEvent& e) { address_->ChangeValue(e.GetString()); });
  // The timer runs only between SetBusy(true) and SetBusy(false), so Poll is called just while a
  // launch or stop is under way.
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { launchFlow_.Poll(); });
  // The page is built before the sheet is shown, so setting the focus waits for the event loop.
  CallAfter([this] { address_->SetFocus(); });
}

// Both must end before the members go: the timer's handler and the check's callbacks use this
// page.
CPropPage1::~CPropPage1() {
  timer_.Stop();
  check_.Stop();
}

// Rebuilds the list in model order, so that a row number is also the index OnRemove passes to the
// model. Clearing loses the selection, and callers that want one must set it afterwards.
void CPropPage1::FillList() {
  list_->Clear();
  for (const auto& s : page_.servers()) list_->Append(ToWx(s));
}

void CPropPage1::SetStatus(bool running) { status_->SetLabel(running ? kRunning : kStopped); }

void CPropPage1::Changed() { sheet_->SetModified(); }

void CPropPage1::OnAdd() {
  switch (page_.Add(FromWx(address_->GetValue()))) {
    case GeneralPage::AddResult::Ignored:
      break;
    case GeneralPage::AddResult::Invalid:
      Warn(this, kInvalidAddressText);
      break;
    case GeneralPage::AddResult::Duplicate:
      Warn(this, kDuplicateServerText);
      break;
    case GeneralPage::AddResult::Added:
      FillList();
      // The new server is taken to be the last row, so that one is selected.
      list_->SetSelection(static_cast<int>(list_->GetCount()) - 1);
      Changed();
      break;
  }
}

void CPropPage1::OnRemove() {
  const int sel = list_->GetSelection();
  if (sel == wxNOT_FOUND || !page_.Remove(static_cast<size_t>(sel))) return;
  FillList();
  // Keeps the selection at the same place, or on the new last row if the last one went: removing
  // row 2 of three leaves two rows, and min(2, 1) selects row 1. An emptied list gets no
  // selection.
  if (!list_->IsEmpty()) list_->SetSelection(std::min(sel, static_cast<int>(list_->GetCount()) - 1));
  Changed();
}

// The servers found go only to the check window. The page's own list stays as it is until the user
// presses Add or Replace there.
void CPropPage1::OnRetrieve() {
  std::vector<std::string> servers;
  if (!ReadSystemNameServers(&servers)) {
    wxMessageBox("Sorry, but this feature is not available on this system.", "DNSList", wxOK | wxICON_INFORMATION,
                 this);
    return;
  }
  RunDnsCheck(servers, true);
}

// Returns true when nothing was changed, so an untouched page does not hold up OK or Apply. With
// `check` set, the saved servers are checked, but only after the save has succeeded.
bool CPropPage1::Apply(bool check) {
  if (!page_.modified()) return true;
  std::string message;
  if (!page_.Save(&message)) {
    Warn(this, ToWx(message));
    return false;
  }
  if (check) RunDnsCheck(page_.servers(), false);
  return true;
}

void CPropPage1::RunDnsCheck(const std::vector<std::string>& servers, bool addAndReplace) {
  if (servers.empty()) return;
  // Read anew for each run, so a check uses the settings stored at that time.
  const CheckSettings settings = LoadCheckSettings(store_);
  // The window is created at the first check and reused. Its callbacks keep `this`, and they
  // change only the model and the list; saving still needs OK or Apply.
  if (checkDialog_ == nullptr) {
    checkDialog_ = new DnsCheckDialog(
        sheet_,
        [this](const std::vector<std::string>& list) {
          page_.AddMissing(list);
          FillList();
          Changed();
        },
        [this](const std::vector<std::string>& list) {
          page_.Replace(list);
          FillList();
          Changed();
        });
  }
  // A check still running is ended first; whatever it still reports is
  // recognised by its generation and dropped.
  check_.Stop();
  // Stopping the thread does not take back events it has already queued through CallAfter. Raising
  // the number makes those stale: a status queued under generation 1 is ignored once the counter
  // stands at 2.
  const unsigned generation = ++checkGeneration_;
  // The rows must exist before the thread starts, or an early status would have no row to go to.
  checkDialog_->Begin(servers, addAndReplace);
  check_.Start(
      servers, settings,
      [this, generation](size_t index, const std::string& status) {
        // The callback runs on the check thread, where controls must not be touched. The index and
        // the status text are captured by value, because the event is handled after the callback
        // has returned.
        CallAfter([this, generation, index, status] {
          if (generation == checkGeneration_ && checkDialog_) checkDialog_->SetStatus(index, status);
        });
      },
      [this, generation] {
        CallAfter([this, generation] {
          if (generation != checkGeneration_) return;
          // A thread cannot join itself, so its last callback only queues this step and the join
          // happens on the window's thread. An outdated run returns above without joining, as the
          // newer run has already called Stop.
          check_.Join();
          if (checkDialog_) checkDialog_->Finish();
        });
      });
}

ILaunchView::Answer CPropPage1::Ask(const std::string& question, bool warning) {
  switch (wxMessageBox(ToWx(question), launch_text::kConfirmCaption,
                       wxYES_NO | wxCANCEL | (warning ? wxICON_WARNING : wxICON_QUESTION), this)) {
    case wxYES:
      return Answer::Yes;
    case wxNO:
      return Answer::No;
    // Dismissing the box without choosing Yes or No counts as Cancel.
    default:
      return Answer::Cancel;
  }
}

void CPropPage1::ShowInfo(const std::string& text) {
  wxMessageBox(ToWx(text), kCaption, wxOK | wxICON_INFORMATION, this);
}

void CPropPage1::ShowWarning(const std::string& text) { Warn(this, ToWx(text)); }

// Calls have to come in pairs, because wxWidgets counts busy cursors and each begin needs its end.
// Both buttons stay disabled meanwhile, so a second launch or stop cannot start while the first is
// being polled.
void CPropPage1::SetBusy(bool busy) {
  launch_->Enable(!busy);
  stop_->Enable(!busy);
  if (busy) {
    wxBeginBusyCursor();
    timer_.Start(100);
  } else {
    timer_.Stop();
    wxEndBusyCursor();
  }
}

// ---- Failed Messages ---------------------------------------------------------

CPropPage2::CPropPage2(wxWindow* parent, CPropSheet* sheet, ConfigStore& store)
    : wxPanel(parent), sheet_(sheet), page_(store) {
  page_.Load();
  // Each label before its field: Alt and the label's letter moves to the
  // field that follows it.
  auto* attemptsLabel = new wxStaticText(this, wxID_ANY, "&Most attempts:");
  attempts_ = DigitsEdit(this, ID_ATTEMPTS);
  days_ = DigitsEdit(this, ID_DAYS);
  hours_ = DigitsEdit(this, ID_HOURS);
  minutes_ = DigitsEdit(this, ID_MINUTES);
  // ChangeValue sends no text event, and the handlers are bound only at the end of the
  // constructor, so filling in the stored values does not mark the sheet as modified.
  attempts_->ChangeValue(ToWx(page_.attempts));
  days_->ChangeValue(ToWx(page_.interval.days));
  hours_->ChangeValue(ToWx(page_.interval.hours));
  minutes_->ChangeValue(ToWx(page_.interval.minutes));

  auto* grid = new wxFlexGridSizer(2, 6, 10);
  grid->Add(attemptsLabel, 0, wxALIGN_CENTER_VERTICAL);
  auto* attemptsRow = new wxBoxSizer(wxHORIZONTAL);
  attemptsRow->Add(attempts_, 0, wxRIGHT, 6);
  attemptsRow->Add(new wxStaticText(this, wxID_ANY, "0 for unlimited"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(attemptsRow);
  grid->Add(new wxStaticText(this, wxID_ANY, "Time between attempts:"), 0, wxALIGN_CENTER_VERTICAL);
  auto* intervalRow = new wxBoxSizer(wxHORIZONTAL);
  for (auto [edit, label] : {std::pair{days_, "days"}, {hours_, "hours"}, {minutes_, "minutes"}}) {
    intervalRow->Add(edit, 0, wxRIGHT, 4);
    intervalRow->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
  }
  grid->Add(intervalRow);
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(grid, 0, wxALL, 10);
  SetSizer(top);

  for (auto* edit : {attempts_, days_, hours_, minutes_})
    edit->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { sheet_->SetModified(); });
}

// The fields are copied to the model only here, as text, and Save decides whether they are
// acceptable. After a refusal the fields keep what was typed, ready to be corrected.
bool CPropPage2::Apply() {
  page_.attempts = FromWx(attempts_->GetValue());
  page_.interval = {FromWx(days_->GetValue()), FromWx(hours_->GetValue()), FromWx(minutes_->GetValue())};
  std::string message;
  if (!page_.Save(&message)) {
    Warn(this, ToWx(message));
    return false;
  }
  return true;
}

// ---- Server Log ----------------------------------------------------------------

CPropPage3::CPropPage3(wxWindow* parent, CPropSheet* sheet, ConfigStore& store, std::string rootPath)
    : wxPanel(parent), sheet_(sheet), page_(store), rootPath_(std::move(rootPath)) {
  page_.Load();
  view_ = new wxTextCtrl(this, ID_VIEW, "", wxDefaultPosition, wxSize(460, 200),
                         wxTE_MULTILINE | wxTE_READONLY);  // long lines wrap: nothing hidden
  auto* refresh = new wxButton(this, ID_REFRESH, "&Refresh");
  auto* clear = new wxButton(this, ID_CLEAR, "&Clear");
  enable_ = new wxCheckBox(this, ID_ENABLE, "&Enable log");
  // The control's lower bound is 1, so the later casts of its value to an unsigned type never see
  // a negative number.
  size_ = new wxSpinCtrl(this, ID_SIZE, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                         1, static_cast<int>(kMaxLogSize), static_cast<int>(page_.size));
  enable_->SetValue(page_.enabled);
  // The size can be edited only while logging is on; the checkbox handler below keeps the two in
  // step.
  size_->Enable(page_.enabled);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(refresh, 0, wxRIGHT, 6);
  buttons->Add(clear);
  auto* sizeRow = new wxBoxSizer(wxHORIZONTAL);
  sizeRow->Add(enable_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 16);
  sizeRow->Add(new wxStaticText(this, wxID_ANY, "Log size (MB):"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  sizeRow->Add(size_);
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(view_, 1, wxEXPAND | wxALL, 10);
  top->Add(buttons, 0, wxLEFT | wxRIGHT, 10);
  top->Add(sizeRow, 0, wxALL, 10);
  SetSizer(top);

  refresh->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnRefresh(); });
  clear->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnClear(); });
  enable_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
    page_.enabled = enable_->GetValue();
    size_->Enable(page_.enabled);
    sheet_->SetModified();
  });
  size_->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent&) {
    page_.size = static_cast<uint32_t>(size_->GetValue());
    sheet_->SetModified();
  });
  // Typing in the field sends text events, while the arrows send spin events. Both are handled so
  // that either way of editing enables Apply.
  size_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
    page_.size = static_cast<uint32_t>(size_->GetValue());
    sheet_->SetModified();
  });
}

void CPropPage3::OnRefresh() {
  if (rootPath_.empty()) return;
  const auto tail = ReadLogTail(RelayLogPath(rootPath_));
  // If the log cannot be read, the text already shown stays.
  if (!tail) return;
  wxString text = wxString::FromUTF8(*tail);
  // FromUTF8 returns an empty string for bytes that are not valid UTF-8. An empty result from a
  // tail that has bytes therefore means another encoding, and the text is decoded as Latin-1,
  // which has a character for every byte. A tail that really is empty stays empty.
  if (text.empty() && !tail->empty()) text = wxString(tail->data(), wxConvISO8859_1, tail->size());
  view_->ChangeValue(text);
  // Scrolls to the end, where the last lines of the log are.
  view_->ShowPosition(view_->GetLastPosition());
}

void CPropPage3::OnClear() {
  if (rootPath_.empty()) return;
  std::string error;
  // The view is emptied only after the file has been cleared, so a failure leaves the old text on
  // screen next to the warning.
  if (!ClearLog(RelayLogPath(rootPath_), &error)) {
    Warn(this, ToWx(error));
    return;
  }
  view_->Clear();
}

bool CPropPage3::Apply() {
  // Reads the control once more, so that what gets saved is the number it holds now, whichever
  // events came before. The checkbox needs no such step, since its handler already keeps the model
  // current.
  page_.size = static_cast<uint32_t>(size_->GetValue());
  std::string message;
  if (!page_.Save(&message)) {
    Warn(this, ToWx(message));
    return false;
  }
  return true;
}

// ---- Statistics -----------------------------------------------------------------

CPropPage4::CPropPage4(wxWindow* parent, CPropPage1* general) : wxPanel(parent), general_(general) {
  auto field = [this](int id) { return new wxTextCtrl(this, id, "", wxDefaultPosition, wxSize(120, -1), wxTE_READONLY); };
  projects_ = field(ID_PROJECTS);
  items_ = field(ID_ITEMS);
  status_ = field(ID_STATUS);
  auto* refresh = new wxButton(this, ID_REFRESH, "&Refresh");

  auto* grid = new wxFlexGridSizer(2, 6, 10);
  grid->Add(new wxStaticText(this, wxID_ANY, "Projects in queue:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(projects_);
  grid->Add(new wxStaticText(this, wxID_ANY, "Total items in queue:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(items_);
  grid->Add(new wxStaticText(this, wxID_ANY, "Server status:"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(status_);
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(grid, 0, wxALL, 10);
  top->Add(refresh, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetSizer(top);
  refresh->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Refresh_(); });
}

void CPropPage4::Refresh_() {
  status_->ChangeValue(general_->StatusText());
  // Blanked before counting, so that a failed count leaves empty fields and not the figures of an
  // earlier refresh. Without a root path the status is blanked as well.
  projects_->ChangeValue("");
  items_->ChangeValue("");
  if (general_->rootPath().empty()) {
    status_->ChangeValue("");
    return;
  }
  if (const auto counts = CountQueue(general_->rootPath())) {
    projects_->ChangeValue(wxString::Format("%zu", counts->projects));
    items_->ChangeValue(wxString::Format("%zu", counts->items));
  }
}

// ---- the sheet -----------------------------------------------------------------

CPropSheet::CPropSheet(ConfigStore& store) : store_(store) {
  // The style decides which book control Create makes, so it must be set first.
  SetSheetStyle(wxPROPSHEET_NOTEBOOK);
  Create(nullptr, wxID_ANY, "SMTP Server Configuration Utility");
  CreateButtons(wxOK | wxCANCEL | wxAPPLY | wxHELP);
  wxBookCtrlBase* book = GetBookCtrl();
  // Made before the log and statistics pages, which take the root path and the page itself from
  // it.
  general_ = new CPropPage1(book, this, store_);
  failed_ = new CPropPage2(book, this, store_);
  log_ = new CPropPage3(book, this, store_, general_->rootPath());
  stats_ = new CPropPage4(book, general_);
  // The order of the pages fixes their indexes, 0 to 3. visited_, the page-changed handler and
  // ApplyPages all rely on these numbers.
  book->AddPage(general_, "General", true);
  book->AddPage(failed_, "Failed Messages");
  book->AddPage(log_, "Server Log");
  book->AddPage(stats_, "Statistics");
  LayoutDialog();

  // "Apply" shares its usual mnemonic with the General page's "Add".
  if (auto* apply = FindWindow(wxID_APPLY)) {
    apply->SetLabel("A&pply");
    // Nothing has been edited yet; SetModified enables the button at the first change.
    apply->Disable();
  }
  book->Bind(wxEVT_BOOKCTRL_PAGE_CHANGED, [this](wxBookCtrlEvent& e) {
    e.Skip();
    const int sel = e.GetSelection();
    if (sel >= 0 && sel < 4) visited_[sel] = true;
    // The statistics are counted again each time the tab is opened, so they are not left over from
    // an earlier visit.
    if (sel == 3) stats_->Refresh_();
  });
  // The sheet is not modal (a modal one would take the keyboard and mouse
  // from the check window): OK, Cancel, Esc and the close box destroy it,
  // and the program ends with it.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    // The sheet closes only if every page that was asked to save did so; otherwise it stays open
    // for a correction.
    if (ApplyPages(true)) Destroy();
  }, wxID_OK);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Destroy(); }, wxID_CANCEL);
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    // After a failure the button stays enabled, so that Apply can be tried again.
    if (ApplyPages(false)) SetModified(false);
  }, wxID_APPLY);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnHelp(); }, wxID_HELP);
  wxAcceleratorEntry f1(wxACCEL_NORMAL, WXK_F1, wxID_HELP);
  SetAcceleratorTable(wxAcceleratorTable(1, &f1));
  // The F1 accelerator arrives as a menu event and the Help button as a button event, so the same
  // id is bound for both.
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { OnHelp(); }, wxID_HELP);
  kv::wxui::BindMnemonics(this);
  kv::wxui::SetProgramIcon(this);
}

CPropSheet::~CPropSheet() {
  // The check thread reports to windows that are about to go.
  general_->StopCheck();
  kv::shared::CloseHelpViewer();
}

// The state is kept nowhere but in the button, and ApplyPages does not look at it: the Failed
// Messages and Server Log pages save whenever they were visited, edited or not.
void CPropSheet::SetModified(bool modified) {
  if (auto* apply = FindWindow(wxID_APPLY)) apply->Enable(modified);
}

bool CPropSheet::ApplyPages(bool closing) {
  bool ok = true;
  // A check started by OK would end with the program at once.
  if (visited_[0] && general_->modified()) ok = general_->Apply(!closing) && ok;
  if (visited_[1]) ok = failed_->Apply() && ok;
  if (visited_[2]) ok = log_->Apply() && ok;
  return ok;
}

void CPropSheet::OnHelp() {
  kv::wxui::ShowHelpOrError(this, kv::shared::help::kRelayCfg, kv::shared::RelayConfigHelpOptions(), kCaption);
}

}  // namespace kv::relaycfg
