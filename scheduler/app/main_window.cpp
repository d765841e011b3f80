#include "scheduler/app/main_window.h"
#include "scheduler/app/about_box.h"
#include "scheduler/app/task_sheet.h"
#include "shared/help_launcher.h"
#include "shared/wx/keys.h"
#include "shared/wx/text.h"
#include "shared/wx/windows.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/taskbar.h>
#include <wx/treelist.h>

namespace kv::sched::gui {
namespace {

constexpr int kTimerId = 1;
constexpr int kExitPollId = 2;
enum { ID_ADD = 1000, ID_DELETE = 1001, ID_EXIT = 1004, ID_HIDE = 1005, ID_OPTIONS = 1007, ID_HELP = 1008, ID_ABOUT = 1009 };
// Menu commands; wxWidgets takes ids below 0x7FFF only (a larger one fails
// its assertion when the menu is built).
enum { ID_RUN = 2001, ID_STOP = 2002, ID_DISABLE = 2003, ID_TRAY_OPEN = 2004, ID_TRAY_EXIT = 2005 };

class TaskData final : public wxClientData {
 public:
  explicit TaskData(int id) : id(id) {}
  int id;
};

wxIcon IconOf(const wxBitmap& bmp) {
  wxIcon icon;
  icon.CopyFromBitmap(bmp);
  return icon;
}

wxBitmap StatusBitmap(TaskStatus s) {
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
  dc.SelectObject(wxNullBitmap);
  bmp.SetMask(new wxMask(bmp, *wxWHITE));
  return bmp;
}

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
  wxMenu* CreatePopupMenu() override {
    auto* m = new wxMenu;
    m->Append(ID_TRAY_OPEN, "&Open");
    m->Append(ID_TRAY_EXIT, "&Exit");
    return m;
  }

 private:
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
      exitPoll_(this, kExitPollId) {
  if (const char* f = getenv("KVQSCHED_ROWS_FILE")) rowsFile_ = f;
  SetIcon(IconOf(StatusBitmap(TaskStatus::Pending)));

  auto* panel = new wxPanel(this);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  list_ = new wxTreeListCtrl(panel, 1006, wxDefaultPosition, wxSize(560, 360), wxTL_MULTIPLE);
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
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { runner_.RunNow(SingleSelectedTask()); }, ID_RUN);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { runner_.StopTask(SingleSelectedTask(), false); }, ID_STOP);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { runner_.ToggleDisabled(SingleSelectedTask()); }, ID_DISABLE);
  list_->Bind(wxEVT_TREELIST_ITEM_CONTEXT_MENU, &MainWindow::OnContextMenu, this);
  Bind(wxEVT_CHAR_HOOK, &MainWindow::OnCharHook, this);
  kv::wxui::BindMnemonics(this);
  Bind(wxEVT_CLOSE_WINDOW, &MainWindow::OnClose, this);
  Bind(wxEVT_TIMER, &MainWindow::OnTimer, this, kTimerId);
  Bind(wxEVT_TIMER, &MainWindow::OnExitPoll, this, kExitPollId);

  model_.onRowChanged = [this](int id) { FillRow(id); };
  model_.onRowAdded = [this](int id) { AddRow(id); };
  model_.onRowRemoved = [this](int id) { RemoveRow(id); };
  // Shown after the current event, never from inside a run's start.
  runner_.onError = [this](const std::string& text) {
    CallAfter([this, text] { ShowBox(this, text, "Error", wxOK | wxICON_ERROR); });
  };

  if (wxTaskBarIcon::IsAvailable()) {
    tray_ = std::make_unique<TrayIcon>(this);
  }
  Centre();
  timer_.StartOnce(static_cast<int>(delays_.first.count()));
}

MainWindow::~MainWindow() {
  timer_.Stop();
  exitPoll_.Stop();
  model_.onRowChanged = nullptr;
  model_.onRowAdded = nullptr;
  model_.onRowRemoved = nullptr;
  runner_.onError = nullptr;
  if (tray_) tray_->RemoveIcon();
}

void MainWindow::BuildList() {
  auto* images = new wxImageList(16, 16, true, kStatusCount);
  for (int i = 0; i < kStatusCount; ++i) images->Add(StatusBitmap(static_cast<TaskStatus>(i)));
  list_->AssignImageList(images);
  // The run columns as wide as the widest date with its seconds in this
  // font, the status as wide as its longest text (beside its icon).
  const int pad = FromDIP(24);
  int date = 0;
  for (int month = 1; month <= 12; ++month)
    date = std::max(date, list_->GetTextExtent(wxString::FromUTF8(FormatListDate(FromCivil({2026, month, 28, 20, 58, 58})))).x);
  int status = list_->GetTextExtent("Status").x;
  for (int s = 0; s < kStatusCount; ++s)
    status = std::max(status, list_->GetTextExtent(StatusText(static_cast<TaskStatus>(s))).x);
  list_->AppendColumn("Tasks", FromDIP(210), wxALIGN_LEFT);
  list_->AppendColumn("Status", status + pad + FromDIP(16), wxALIGN_CENTER);
  list_->AppendColumn("Last Run", date + pad, wxALIGN_CENTER);
  list_->AppendColumn("Next Run", date + pad, wxALIGN_CENTER);
  int total = 0;
  for (unsigned c = 0; c < list_->GetColumnCount(); ++c) total += list_->GetColumnWidth(c);
  list_->SetMinSize(wxSize(total + FromDIP(24), list_->GetMinSize().y));
  for (const auto& row : model_.rows()) AddRow(row.id);
}

wxTreeListItem MainWindow::FindItem(int id) const {
  for (wxTreeListItem it = list_->GetFirstChild(list_->GetRootItem()); it.IsOk(); it = list_->GetNextSibling(it)) {
    auto* d = static_cast<TaskData*>(list_->GetItemData(it));
    if (d && d->id == id) return it;
  }
  return wxTreeListItem();
}

int MainWindow::ItemTask(const wxTreeListItem& item) const {
  if (!item.IsOk()) return 0;
  wxTreeListItem top = item;
  if (!list_->GetItemData(top)) top = list_->GetItemParent(item);
  auto* d = top.IsOk() ? static_cast<TaskData*>(list_->GetItemData(top)) : nullptr;
  return d ? d->id : 0;
}

std::vector<int> MainWindow::SelectedTasks() const {
  wxTreeListItems sel;
  list_->GetSelections(sel);
  std::vector<int> ids;
  // In list order, each task once.
  for (wxTreeListItem it = list_->GetFirstChild(list_->GetRootItem()); it.IsOk(); it = list_->GetNextSibling(it)) {
    const int id = ItemTask(it);
    for (const auto& s : sel) {
      if (ItemTask(s) == id) {
        ids.push_back(id);
        break;
      }
    }
  }
  return ids;
}

int MainWindow::SingleSelectedTask() const {
  wxTreeListItems sel;
  list_->GetSelections(sel);
  return sel.size() == 1 ? ItemTask(sel[0]) : 0;
}

void MainWindow::AddRow(int id) {
  const RowView v = model_.View(id);
  const int image = static_cast<int>(v.status);
  wxTreeListItem item =
      list_->AppendItem(list_->GetRootItem(), wxString::FromUTF8(v.name), image, image, new TaskData(id));
  list_->AppendItem(item, wxString::FromUTF8(v.projectFile));
  FillRow(id);
}

void MainWindow::RemoveRow(int id) {
  wxTreeListItem item = FindItem(id);
  if (item.IsOk()) list_->DeleteItem(item);
  WriteRowsFile();
}

void MainWindow::FillRow(int id) {
  wxTreeListItem item = FindItem(id);
  if (!item.IsOk()) return;
  const RowView v = model_.View(id);
  list_->SetItemText(item, 0, wxString::FromUTF8(v.name));
  list_->SetItemImage(item, static_cast<int>(v.status), static_cast<int>(v.status));
  list_->SetItemText(item, 1, v.statusText);
  list_->SetItemText(item, 2, wxString::FromUTF8(v.lastRun));
  list_->SetItemText(item, 3, wxString::FromUTF8(v.nextRun));
  wxTreeListItem child = list_->GetFirstChild(item);
  if (child.IsOk()) list_->SetItemText(child, 0, wxString::FromUTF8(v.projectFile));
  WriteRowsFile();
}

void MainWindow::WriteRowsFile() const {
  if (rowsFile_.empty()) return;
  std::string text;
  for (wxTreeListItem it = list_->GetFirstChild(list_->GetRootItem()); it.IsOk(); it = list_->GetNextSibling(it)) {
    for (unsigned c = 0; c < 4; ++c) text += list_->GetItemText(it, c).utf8_string() + (c < 3 ? "\t" : "\n");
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
  timer_.StartOnce(static_cast<int>(delays_.period.count()));
  runner_.DueCheck();
}

void MainWindow::OnAdd() {
  TaskSheet dlg(this, TaskFields{}, nullptr, model_.clock());
  if (dlg.ShowModal() == wxID_OK) {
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
  for (size_t i = 0; i < refused.size(); ++i)
    kv::wxui::CaptionWideMessageBox(this, "Task is running.", "Stop the task first.", wxOK);
  wxTreeListItem first = list_->GetFirstChild(list_->GetRootItem());
  if (first.IsOk()) {
    list_->UnselectAll();
    list_->Select(first);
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

void MainWindow::OnContextMenu(wxTreeListEvent& e) {
  wxTreeListItems sel;
  list_->GetSelections(sel);
  const wxTreeListItem item = e.GetItem();
  if (sel.size() != 1 || !item.IsOk() || sel[0] != item || !list_->GetItemData(item)) return;
  const TaskStatus s = model_.Status(ItemTask(item));
  const bool running = s == TaskStatus::Running, queued = s == TaskStatus::Queued;
  const bool disabled = s == TaskStatus::Disabled, pending = s == TaskStatus::Pending;
  wxMenu menu;
  menu.Append(ID_RUN, "&Run")->Enable(!running && !queued);
  menu.Append(ID_STOP, "&Stop")->Enable(running || pending || queued);
  menu.AppendSeparator();
  wxMenuItem* dis = menu.AppendCheckItem(ID_DISABLE, "&Disable");
  dis->Enable(!running && !queued);
  dis->Check(disabled);
  PopupMenu(&menu);
}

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
  const bool inList = FindFocus() && (FindFocus() == list_ || list_->IsDescendant(FindFocus()));
  if (inList && key == WXK_INSERT) {
    OnAdd();
    return;
  }
  if (inList && key == WXK_DELETE) {
    OnDelete();
    return;
  }
  if (inList && (key == WXK_LEFT || key == WXK_RIGHT) && !e.HasAnyModifiers() && MoveInTree(key == WXK_RIGHT))
    return;
  e.Skip();
}

bool MainWindow::MoveInTree(bool right) {
  wxTreeListItems sel;
  list_->GetSelections(sel);
  if (sel.size() != 1) return false;
  const wxTreeListItem item = sel[0];
  const wxTreeListItem child = list_->GetFirstChild(item);
  wxTreeListItem target;
  if (right) {
    if (!child.IsOk()) return true;
    if (!list_->IsExpanded(item)) {
      list_->Expand(item);
      return true;
    }
    target = child;
  } else {
    if (child.IsOk() && list_->IsExpanded(item)) {
      list_->Collapse(item);
      return true;
    }
    target = list_->GetItemParent(item);
    if (!target.IsOk() || target == list_->GetRootItem()) return true;
  }
  list_->UnselectAll();
  list_->Select(target);
  list_->EnsureVisible(target);
  return true;
}

void MainWindow::HideToTray() {
  if (tray_) {
    tray_->SetIcon(IconOf(StatusBitmap(TaskStatus::Pending)), "KvMailer Scheduler");
    Hide();
  } else {
    Iconize(true);  // no notification area here
  }
}

void MainWindow::Reappear() {
  if (tray_) tray_->RemoveIcon();
  kv::wxui::BringToFront(this);
}

void MainWindow::StartClosing() {
  Close(false);
}

void MainWindow::OnClose(wxCloseEvent& e) {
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
  timer_.Stop();
  runner_.StopForExit();
  if (e.CanVeto()) e.Veto();
  exitPoll_.Start(100);
}

void MainWindow::OnExitPoll(wxTimerEvent&) {
  if (runner_.busy()) return;
  exitPoll_.Stop();
  Destroy();
}

}  // namespace kv::sched::gui
