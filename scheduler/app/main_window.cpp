/*
 * Shows the task list and turns buttons, menu commands, keys and tray clicks into calls on the
 * task model and the runner. Changes come back through the model's row callbacks, which update the
 * list's data model and rewrite the optional rows file. A one-shot timer that re-arms itself
 * drives the due checks; two polling timers follow a relay start and the end of a run at exit.
 * Closing takes two steps: OnClose stops the work and keeps the window, and OnExitPoll destroys it
 * once the runner is idle.
 */
#include "scheduler/app/main_window.h"
#include "scheduler/app/about_box.h"
#include "scheduler/app/task_list_model.h"
#include "scheduler/app/task_sheet.h"
#include "shared/help_launcher.h"
#include "shared/wx/keys.h"
#include "shared/wx/text.h"
#include "shared/wx/windows.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <unordered_set>

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/taskbar.h>

namespace kv::sched::gui {
namespace {

// The three timers have this window as their owner, so the id alone routes a tick to its handler.
constexpr int kTimerId = 1;
constexpr int kExitPollId = 2;
constexpr int kRelayPollId = 3;
enum { ID_ADD = 1000, ID_DELETE = 1001, ID_EXIT = 1004, ID_HIDE = 1005, ID_OPTIONS = 1007, ID_HELP = 1008, ID_ABOUT = 1009 };
// Menu commands; wxWidgets takes ids below 0x7FFF only (a larger one fails
// its assertion when the menu is built).
enum { ID_RUN = 2001, ID_STOP = 2002, ID_DISABLE = 2003, ID_TRAY_OPEN = 2004, ID_TRAY_EXIT = 2005 };

wxIcon IconOf(const wxBitmap& bmp) {
  wxIcon icon;
  icon.CopyFromBitmap(bmp);
  return icon;
}

wxBitmap StatusBitmap(TaskStatus s) {
  // Indexed by the numeric value of TaskStatus, so the rows must stay in the enum's order and
  // number kStatusCount: the status with value 2 gets {128, 128, 128}, a grey.
  static const unsigned char kColours[kStatusCount][3] = {
      {0, 160, 0}, {0, 90, 200}, {128, 128, 128}, {230, 140, 0}, {200, 200, 0}, {70, 70, 70}, {200, 0, 0}};
  const auto* c = kColours[static_cast<int>(s)];
  wxBitmap bmp(16, 16);
  wxMemoryDC dc(bmp);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  dc.SetBrush(wxBrush(wxColour(c[0], c[1], c[2])));
  dc.SetPen(*wxBLACK_PEN);
  dc.DrawCircle(8, 8, 6);
  // The bitmap must leave the device context before a mask is made from it. The mask then turns
  // the white background transparent, which leaves the circle of radius 6 in the 16 by 16 picture.
  dc.SelectObject(wxNullBitmap);
  bmp.SetMask(new wxMask(bmp, *wxWHITE));
  return bmp;
}

// Passes tray clicks and the two popup commands on to the window. Exit goes through StartClosing,
// so the question about a running task is asked here as it is for the Exit button.
class TrayIcon final : public wxTaskBarIcon {
 public:
  explicit TrayIcon(MainWindow* owner) : owner_(owner) {
    // GTK reports a click on the icon as its activation, which arrives as
    // a left button press; other ports send the release.
    Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent&) { owner_->Reappear(); });
    Bind(wxEVT_TASKBAR_LEFT_UP, [this](wxTaskBarIconEvent&) { owner_->Reappear(); });
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { owner_->Reappear(); }, ID_TRAY_OPEN);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { owner_->StartClosing(); }, ID_TRAY_EXIT);
  }
  // wxTaskBarIcon deletes the menu it gets from here, so each popup needs a new one.
  wxMenu* CreatePopupMenu() override {
    auto* m = new wxMenu;
    m->Append(ID_TRAY_OPEN, "&Open");
    m->Append(ID_TRAY_EXIT, "&Exit");
    return m;
  }

 private:
  // Not owned: the window holds this icon in tray_ and so outlives it.
  MainWindow* owner_;
};

void ShowBox(wxWindow* parent, const std::string& text, const wxString& caption, long style) {
  kv::wxui::CaptionWideMessageBox(parent, kv::wxui::MessageText(text), caption, style);
}

}  // namespace

MainWindow::MainWindow(TaskModel& model, TaskRunner& runner, TimerDelays delays)
    : wxFrame(nullptr, wxID_ANY, "Korvo Mailer Scheduler", wxDefaultPosition, wxSize(720, 420),
              wxDEFAULT_FRAME_STYLE & ~wxMAXIMIZE_BOX),
      model_(model),
      runner_(runner),
      delays_(delays),
      timer_(this, kTimerId),
      exitPoll_(this, kExitPollId),
      relayPoll_(this, kRelayPollId) {
  // Left empty when the variable is unset, which makes WriteRowsFile do nothing.
  if (const char* f = getenv("KVQSCHED_ROWS_FILE")) rowsFile_ = f;
  SetIcon(IconOf(StatusBitmap(TaskStatus::Pending)));

  auto* panel = new wxPanel(this);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  list_ = new wxDataViewCtrl(panel, 1006, wxDefaultPosition, wxSize(560, 360), wxDV_MULTIPLE);
  top->Add(list_, 1, wxEXPAND | wxALL, 8);
  auto* buttons = new wxBoxSizer(wxVERTICAL);
  struct B {
    int id;
    const char* text;
  };
  for (const B& b : {B{ID_ADD, "&Add task..."}, B{ID_DELETE, "&Delete task"}, B{ID_OPTIONS, "Task &options..."},
                     B{ID_HIDE, "&Hide"}, B{ID_EXIT, "E&xit"}, B{ID_HELP, "H&elp"},
                     B{ID_ABOUT, "A&bout..."}}) {
    buttons->Add(new wxButton(panel, b.id, b.text), 0, wxEXPAND | wxBOTTOM, 6);
  }
  top->Add(buttons, 0, wxTOP | wxRIGHT, 8);
  panel->SetSizer(top);
  BuildList();
  // Wide enough for the columns at the default size.
  const wxSize best = panel->GetBestSize();
  if (best.x > GetClientSize().x) SetClientSize(wxSize(best.x, GetClientSize().y));

  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAdd(); }, ID_ADD);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnDelete(); }, ID_DELETE);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOptions(); }, ID_OPTIONS);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { HideToTray(); }, ID_HIDE);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { StartClosing(); }, ID_EXIT);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnHelp(); }, ID_HELP);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAbout(); }, ID_ABOUT);
  // The three menu commands look up the selection when they arrive instead of carrying an id from
  // the time the menu was opened.
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { runner_.RunNow(SingleSelectedTask()); }, ID_RUN);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { runner_.StopTask(SingleSelectedTask(), false); }, ID_STOP);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { runner_.ToggleDisabled(SingleSelectedTask()); }, ID_DISABLE);
  list_->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, &MainWindow::OnContextMenu, this);
  Bind(wxEVT_CHAR_HOOK, &MainWindow::OnCharHook, this);
  kv::wxui::BindMnemonics(this);
  Bind(wxEVT_CLOSE_WINDOW, &MainWindow::OnClose, this);
  Bind(wxEVT_TIMER, &MainWindow::OnTimer, this, kTimerId);
  Bind(wxEVT_TIMER, &MainWindow::OnExitPoll, this, kExitPollId);
  Bind(wxEVT_TIMER, &MainWindow::OnRelayPoll, this, kRelayPollId);

  // Set after BuildList, because all three handlers use the rows_ it creates.
  model_.onRowChanged = [this](int id) { FillRow(id); };
  model_.onRowAdded = [this](int id) { AddRow(id); };
  model_.onRowRemoved = [this](int id) { RemoveRow(id); };
  // Shown after the current event, never from inside a run's start.
  runner_.onError = [this](const std::string& text) {
    CallAfter([this, text] { ShowBox(this, text, "Error", wxOK | wxICON_ERROR); });
  };
  // Polls every 50 ms until OnRelayPoll finds that nothing waits for the relay any more.
  runner_.onRelayWait = [this] { relayPoll_.Start(50); };

  // Without a notification area tray_ stays null, and HideToTray and Reappear test for that.
  if (wxTaskBarIcon::IsAvailable()) {
    tray_ = std::make_unique<TrayIcon>(this);
  }
  Centre();
  // One shot for the first delay; OnTimer arms each later one with the period.
  timer_.StartOnce(static_cast<int>(delays_.first.count()));
}

MainWindow::~MainWindow() {
  timer_.Stop();
  exitPoll_.Stop();
  relayPoll_.Stop();
  // The model and the runner are only referenced here and can outlive the window, so the callbacks
  // that captured this have to be cleared before it goes.
  runner_.onRelayWait = nullptr;
  model_.onRowChanged = nullptr;
  model_.onRowAdded = nullptr;
  model_.onRowRemoved = nullptr;
  runner_.onError = nullptr;
  if (tray_) tray_->RemoveIcon();
}

void MainWindow::BuildList() {
  std::vector<wxIcon> icons;
  // Icons are stored by status value, in the same order as the colours in StatusBitmap.
  for (int i = 0; i < kStatusCount; ++i) icons.push_back(IconOf(StatusBitmap(static_cast<TaskStatus>(i))));
  // Every row's texts first, then the control takes them all at once.
  std::vector<RowView> views;
  views.reserve(model_.rows().size());
  for (const auto& row : model_.rows()) views.push_back(model_.View(row.id));
  rows_ = new TaskListModel(std::move(icons));
  rows_->Fill(views);
  // AssociateModel takes a reference of its own, so the creator's can be dropped right after it.
  // From then on rows_ is a plain pointer that stays valid as long as the control keeps the model.
  list_->AssociateModel(rows_);
  rows_->DecRef();  // the control holds it
  // The run columns as wide as the widest date with its seconds in this
  // font, the status as wide as its longest text (beside its icon).
  const int pad = FromDIP(24);
  int date = 0;
  // Measures one date in each month and keeps the widest, since the text's width can differ from
  // month to month in a proportional font.
  for (int month = 1; month <= 12; ++month)
    date = std::max(date, list_->GetTextExtent(wxString::FromUTF8(FormatListDate(FromCivil({2026, month, 28, 20, 58, 58})))).x);
  int status = list_->GetTextExtent("Status").x;
  for (int s = 0; s < kStatusCount; ++s)
    status = std::max(status, list_->GetTextExtent(StatusText(static_cast<TaskStatus>(s))).x);
  constexpr auto kInert = wxDATAVIEW_CELL_INERT;
  constexpr int kResizable = wxDATAVIEW_COL_RESIZABLE;
  list_->AppendIconTextColumn("Tasks", 0, kInert, FromDIP(210), wxALIGN_LEFT, kResizable);
  list_->AppendTextColumn("Status", 1, kInert, status + pad + FromDIP(16), wxALIGN_CENTER, kResizable);
  list_->AppendTextColumn("Last Run", 2, kInert, date + pad, wxALIGN_CENTER, kResizable);
  list_->AppendTextColumn("Next Run", 3, kInert, date + pad, wxALIGN_CENTER, kResizable);
  int total = 0;
  // The sum of the actual column widths becomes the list's minimum width, so the sizer cannot
  // squeeze the columns out of view.
  for (unsigned c = 0; c < list_->GetColumnCount(); ++c) total += list_->GetColumn(c)->GetWidth();
  list_->SetMinSize(wxSize(total + FromDIP(24), list_->GetMinSize().y));
  WriteRowsFile();
}

// A task's own row and its project row give the same id, so the set merges them: with both rows of
// task 7 selected the result is {7}.
std::vector<int> MainWindow::SelectedTasks() const {
  wxDataViewItemArray sel;
  list_->GetSelections(sel);
  std::unordered_set<int> selected;
  for (const auto& item : sel) selected.insert(TaskListModel::TaskOf(item));
  std::vector<int> ids;
  // In list order, each task once.
  for (int id : rows_->order())
    if (selected.count(id)) ids.push_back(id);
  return ids;
}

// Gives 0, meaning no task, for an empty or multiple selection. Rows are counted, not tasks, so a
// task row selected together with its own project row also gives 0.
int MainWindow::SingleSelectedTask() const {
  wxDataViewItemArray sel;
  list_->GetSelections(sel);
  return sel.size() == 1 ? TaskListModel::TaskOf(sel[0]) : 0;
}

void MainWindow::AddRow(int id) {
  rows_->Append(model_.View(id));
  WriteRowsFile();
}

void MainWindow::RemoveRow(int id) {
  rows_->Remove(id);
  WriteRowsFile();
}

void MainWindow::FillRow(int id) {
  if (!rows_->Has(id)) return;
  // Whether the row is open is the control's knowledge, so it is asked here and handed to the data
  // model.
  rows_->Update(model_.View(id), list_->IsExpanded(TaskListModel::TaskItem(id)));
  WriteRowsFile();
}

// Writes the whole list, one line per task with name, status, last run and next run separated by
// tabs. The text goes to a temporary file that is then renamed over the old one, so a reader finds
// either the former list or the new one, not a half-written file.
void MainWindow::WriteRowsFile() const {
  if (rowsFile_.empty()) return;
  std::string text;
  for (int id : rows_->order()) {
    const RowView* v = rows_->View(id);
    text += v->name + "\t" + v->statusText + "\t" + v->lastRun + "\t" + v->nextRun + "\n";
  }
  const std::string tmp = rowsFile_ + ".tmp";
  if (FILE* f = fopen(tmp.c_str(), "w")) {
    fputs(text.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), rowsFile_.c_str());
  }
}

void MainWindow::OnTimer(wxTimerEvent&) {
  if (closing_) return;
  // Armed before the check, so the period counts from the check's start and not from its end.
  // While closing, the return above leaves the timer unarmed and the chain of ticks ends.
  timer_.StartOnce(static_cast<int>(delays_.period.count()));
  runner_.DueCheck();
}

void MainWindow::OnAdd() {
  // A new task has no history yet, hence the null pointer; OnOptions passes the stored one.
  TaskSheet dlg(this, TaskFields{}, nullptr, model_.clock());
  if (dlg.ShowModal() == wxID_OK) {
    // No row is added here: AddRow does that when the model reports the new task through
    // onRowAdded.
    if (!model_.AddTask(dlg.result())) ShowBox(this, "Unable to add new record", "Error", wxOK | wxICON_ERROR);
  }
  list_->SetFocus();
}

void MainWindow::OnDelete() {
  const std::vector<int> ids = SelectedTasks();
  if (ids.empty()) {
    kv::wxui::CaptionWideMessageBox(this, "Select tasks", "Tasks deletion", wxOK);
    return;
  }
  if (kv::wxui::CaptionWideMessageBox(this, "Delete selected task(s) ?", "Confirm",
                                      wxYES_NO | wxCANCEL | wxICON_QUESTION) != wxYES)
    return;
  std::vector<int> refused;
  runner_.DeleteTasks(ids, &refused);
  // One box for each entry, so three refused tasks bring three messages in a row.
  for (size_t i = 0; i < refused.size(); ++i)
    kv::wxui::CaptionWideMessageBox(this, "Task is running.", "Stop the task first.", wxOK);
  // Moves the selection to the first remaining task. The test is needed because front() on an
  // empty list is undefined.
  if (!rows_->order().empty()) {
    list_->UnselectAll();
    list_->Select(TaskListModel::TaskItem(rows_->order().front()));
  }
  list_->SetFocus();
}

void MainWindow::OnOptions() {
  const int id = SingleSelectedTask();
  if (id == 0) {
    kv::wxui::CaptionWideMessageBox(this, "Select a task", "Task options", wxOK);
    return;
  }
  if (runner_.IsBusyWith(id)) {
    kv::wxui::CaptionWideMessageBox(this, "Task is running", "Stop the task first", wxOK);
    return;
  }
  TaskFields fields;
  TaskHistory history;
  if (!model_.ReadFields(id, &fields, &history)) return;
  TaskSheet dlg(this, fields, &history, model_.clock());
  // The box appears only when the edit failed and the document no longer finds the task, for
  // instance because it went away while the sheet was open.
  if (dlg.ShowModal() == wxID_OK && !model_.EditTask(id, dlg.result()) && !model_.document().FindTask(id))
    ShowBox(this, "Edit failed", "Error", wxOK | wxICON_ERROR);
  list_->SetFocus();
}

void MainWindow::OnHelp() {
  // The scheduler's page: "scheduler" stands in for any topic it has no name for.
  kv::wxui::ShowHelpOrError(this, 0, kv::shared::SchedulerHelpOptions(), "Korvo Mailer Scheduler");
}

void MainWindow::OnAbout() {
  AboutBox box(this, GetIcon());
  box.ShowModal();
}

// The menu opens only on a task row that is the sole selected row, so SingleSelectedTask finds the
// same task when a command arrives. A queued task gets Stop alone; a disabled one gets Run and a
// ticked Disable, with Stop greyed.
void MainWindow::OnContextMenu(wxDataViewEvent& e) {
  wxDataViewItemArray sel;
  list_->GetSelections(sel);
  const wxDataViewItem item = e.GetItem();
  if (sel.size() != 1 || !item.IsOk() || sel[0] != item || TaskListModel::IsProjectRow(item)) return;
  const TaskStatus s = model_.Status(TaskListModel::TaskOf(item));
  const bool running = s == TaskStatus::Running, queued = s == TaskStatus::Queued;
  const bool disabled = s == TaskStatus::Disabled, pending = s == TaskStatus::Pending;
  wxMenu menu;
  menu.Append(ID_RUN, "&Run")->Enable(!running && !queued);
  menu.Append(ID_STOP, "&Stop")->Enable(running || pending || queued);
  menu.AppendSeparator();
  wxMenuItem* dis = menu.AppendCheckItem(ID_DISABLE, "&Disable");
  dis->Enable(!running && !queued);
  dis->Check(disabled);
  // PopupMenu returns after the menu has been dismissed, so the menu may live on the stack.
  PopupMenu(&menu);
}

// Sees a key before the focused control does. A key handled here returns without Skip and goes no
// further; the rest reach the control through the Skip at the end.
void MainWindow::OnCharHook(wxKeyEvent& e) {
  const int key = e.GetKeyCode();
  if (key == WXK_ESCAPE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
    // A dialog of its own handles these; the main window hides, never closes.
    if (wxGetTopLevelParent(static_cast<wxWindow*>(e.GetEventObject())) == this) {
      HideToTray();
      return;
    }
  }
  if (key == WXK_F1) {
    OnHelp();
    return;
  }
  // The focus can sit on an inner window of the list control, so its descendants count as the list
  // too.
  const bool inList = FindFocus() && (FindFocus() == list_ || list_->IsDescendant(FindFocus()));
  if (inList && key == WXK_INSERT) {
    OnAdd();
    return;
  }
  if (inList && key == WXK_DELETE) {
    OnDelete();
    return;
  }
  // Arrows with a modifier stay with the control, as do those that MoveInTree declines by
  // returning false.
  if (inList && (key == WXK_LEFT || key == WXK_RIGHT) && !e.HasAnyModifiers() && MoveInTree(key == WXK_RIGHT))
    return;
  e.Skip();
}

// Returns true when the key is used up, even if nothing moves, and false when the selection is not
// exactly one row. From a collapsed task, Right expands it, a second Right selects its project
// row, Left returns to the task and another Left collapses it.
bool MainWindow::MoveInTree(bool right) {
  wxDataViewItemArray sel;
  list_->GetSelections(sel);
  if (sel.size() != 1) return false;
  const wxDataViewItem item = sel[0];
  const int id = TaskListModel::TaskOf(item);
  const bool taskRow = !TaskListModel::IsProjectRow(item);
  wxDataViewItem target;
  if (right) {
    if (!taskRow) return true;  // the project row has no child
    if (!list_->IsExpanded(item)) {
      list_->Expand(item);
      return true;
    }
    target = TaskListModel::ProjectItem(id);
  } else {
    if (taskRow && list_->IsExpanded(item)) {
      list_->Collapse(item);
      return true;
    }
    if (taskRow) return true;  // a task row's parent is the list itself
    target = TaskListModel::TaskItem(id);
  }
  // The list allows multiple selection, where Select adds to what is selected, so the old row has
  // to be cleared first.
  list_->UnselectAll();
  list_->Select(target);
  list_->EnsureVisible(target);
  return true;
}

void MainWindow::HideToTray() {
  if (tray_) {
    // The icon is put up before the window hides, so there is a way back by the time it is gone.
    tray_->SetIcon(IconOf(StatusBitmap(TaskStatus::Pending)), "KvMailer Scheduler");
    Hide();
  } else {
    Iconize(true);  // no notification area here
  }
}

// Also called when a second start hands over to this instance, so the window may be visible
// already and the tray icon absent.
void MainWindow::Reappear() {
  if (tray_) tray_->RemoveIcon();
  kv::wxui::BringToFront(this);
}

void MainWindow::StartClosing() {
  // False allows a veto, so OnClose can still keep the window when the user answers No.
  Close(false);
}

void MainWindow::OnClose(wxCloseEvent& e) {
  // A further close request during shutdown changes nothing: the question is not asked again and
  // the exit poll goes on.
  if (closing_) {
    if (e.CanVeto()) e.Veto();
    return;
  }
  if (runner_.busy()) {
    if (kv::wxui::CaptionWideMessageBox(this, "Stop the task and exit application?", "Task is running",
                                        wxYES_NO | wxICON_QUESTION) != wxYES) {
      if (e.CanVeto()) e.Veto();
      return;
    }
    runner_.StopTask(SingleSelectedTask(), true);
  }
  // Nothing new starts now; the window goes once the stopped run's
  // completion has been recorded.
  closing_ = true;
  // Stopping the timer does not take back a tick already on its way; the closing_ test in OnTimer
  // catches that one.
  timer_.Stop();
  runner_.StopForExit();
  // The veto keeps the window, and with it the callbacks and timers, alive until the runner has
  // finished.
  if (e.CanVeto()) e.Veto();
  exitPoll_.Start(100);
}

// Also while closing: a run stopped while it waited ends here.
void MainWindow::OnRelayPoll(wxTimerEvent&) {
  runner_.PollRelayStart();
  // Checked after the poll, since that call may be the one that ends the wait.
  if (!runner_.WaitingForRelay()) relayPoll_.Stop();
}

void MainWindow::OnExitPoll(wxTimerEvent&) {
  // An idle runner lets the window go at the first tick, about 100 ms after OnClose; a busy one is
  // asked again at each tick, with no upper limit on the wait.
  if (runner_.busy()) return;
  exitPoll_.Stop();
  Destroy();
}

}  // namespace kv::sched::gui
