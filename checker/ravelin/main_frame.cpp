/*
 * Builds the main window and connects it to the controller, which receives the button, menu and
 * close events and calls back through the view methods to change labels, show messages, pick files
 * or end the program. Worker reports are queued with CallAfter(), so controls are touched on the
 * window's thread alone. Hiding swaps the window for a notification-area icon, and Restore() swaps
 * it back. The window is destroyed through EndProgram(), which sets ending_ so that later close
 * events pass straight through.
 */
#include "checker/ravelin/main_frame.h"

#include <wx/accel.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcmemory.h>
#include <wx/filedlg.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/textctrl.h>

#include "checker/ravelin/about_box.h"
#include "checker/ravelin/setup_page.h"
#include "platform/sys/sys.h"
#include "shared/help_launcher.h"
#include "shared/wx/keys.h"
#include "shared/wx/text.h"
#include "shared/wx/windows.h"

namespace kv::checker::ui {
namespace {

// Command ids of the window (the dialog's own numbers where it has them).
enum : int {
  kIdStartStop = 3,
  kIdPause = 4,
  kIdHelp = 1026,
  kIdHide = 1027,
  kIdClose = 10002,  // the dialog's 2 is wxID_OK's neighbour; any free id does
  kIdLoadConfig = 57601,
  kIdSaveConfig = 57603,
  kIdSaveAs = 57604,
  kIdExit = 57665,
  kIdAbout = 57664,
  kIdRestore = 10065,
  kIdClearLog = 1014,
  kIdClearExclusion = 1015,
};

// The notification-area icon, present only while the window is hidden.
class TrayIcon : public wxTaskBarIcon {
 public:
  explicit TrayIcon(MainFrame* frame) : frame_(frame) {
    Bind(wxEVT_TASKBAR_LEFT_UP, [this](wxTaskBarIconEvent&) { frame_->Restore(); });
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { frame_->Restore(); }, kIdRestore);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) {
      // Exit is posted as a click on Close, so it follows the same path as the button. Queuing it
      // lets this menu handler return first; ending the program destroys the icon that is running
      // it.
      wxCommandEvent close(wxEVT_BUTTON, kIdClose);
      frame_->GetEventHandler()->AddPendingEvent(close);
    }, kIdExit);
  }

 protected:
  // Called for each opening of the menu; wxWidgets deletes the returned menu afterwards, so it
  // must be a new one.
  wxMenu* CreatePopupMenu() override {
    auto* menu = new wxMenu;
    menu->Append(kIdRestore, "&Restore");
    menu->Append(kIdExit, "&Exit");
    return menu;
  }

 private:
  // Not owned. The frame removes the icon before it goes away itself.
  MainFrame* frame_;
};

}  // namespace

wxIcon ProgramIcon(int size) {
  wxBitmap bmp(size, size, 32);
  {
    // The inner block ends the DC's life, which releases the bitmap before it is copied into the
    // icon.
    wxMemoryDC dc(bmp);
    dc.SetBackground(wxBrush(wxColour(0, 90, 160)));
    dc.Clear();
    // For size 32 the margin m is 4: the envelope is 24 by 16 at (4, 8), and the two flap lines
    // meet at (16, 18).
    const int m = size / 8;
    // At size 16 the division gives 0, so the maximum keeps a line one pixel wide.
    dc.SetPen(wxPen(wxColour(40, 40, 40), std::max(1, size / 32)));
    dc.SetBrush(wxBrush(wxColour(250, 250, 245)));
    dc.DrawRectangle(m, size / 4, size - 2 * m, size / 2);
    dc.DrawLine(m, size / 4, size / 2, size / 2 + m / 2);
    dc.DrawLine(size - m, size / 4, size / 2, size / 2 + m / 2);
    dc.SetPen(wxPen(wxColour(230, 60, 40), std::max(2, size / 12)));
    dc.DrawLine(size - m, size - m, size / 2, size - m);
  }
  wxIcon icon;
  icon.CopyFromBitmap(bmp);
  return icon;
}

// The order matters: the controls come first because the controller works on this view and the
// setup page, then worker and controller are joined, and Init() runs once the page callbacks are
// set.
MainFrame::MainFrame()
    : wxFrame(nullptr, wxID_ANY, app::text::kTitle, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxMAXIMIZE_BOX)) {
  wxIconBundle icons;
  icons.AddIcon(ProgramIcon(16));
  icons.AddIcon(ProgramIcon(32));
  icons.AddIcon(ProgramIcon(48));
  SetIcons(icons);

  auto* panel = new wxPanel(this);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  notebook_ = new wxNotebook(panel, 1000);
  setup_ = new SetupPage(notebook_);
  notebook_->AddPage(setup_, "Setup", true);
  notebook_->AddPage(MakeResultsPage(notebook_), "Results");
  top->Add(notebook_, 1, wxEXPAND | wxALL, FromDIP(8));

  auto* buttons = new wxBoxSizer(wxVERTICAL);
  startStop_ = new wxButton(panel, kIdStartStop, app::text::kStart);
  pause_ = new wxButton(panel, kIdPause, app::text::kPause);
  auto* hide = new wxButton(panel, kIdHide, "H&ide");
  auto* help = new wxButton(panel, kIdHelp, "&Help");
  auto* close = new wxButton(panel, kIdClose, "&Close");
  for (wxButton* b : {startStop_, pause_, hide, help})
    buttons->Add(b, 0, wxEXPAND | wxBOTTOM, FromDIP(4));
  // The stretching space pushes Close to the bottom, away from the other buttons.
  buttons->AddStretchSpacer();
  buttons->Add(close, 0, wxEXPAND);
  top->Add(buttons, 0, wxEXPAND | wxTOP | wxBOTTOM | wxRIGHT, FromDIP(8));
  panel->SetSizer(top);
  MakeMenus();

  auto* frameSizer = new wxBoxSizer(wxVERTICAL);
  frameSizer->Add(panel, 1, wxEXPAND);
  SetSizerAndFit(frameSizer);
  Centre();

  // The worker's reports come from its thread: CallAfter queues them for
  // this window's thread, where the controller drops an abandoned run's.
  worker_ = std::make_unique<app::CheckWorker>([this](std::function<void()> f) { CallAfter(std::move(f)); });
  controller_ = std::make_unique<app::CheckerController>(this, setup_, worker_.get(),
                                                        [] { return kv::shared::HelpBase(); });
  // Worker and controller refer to each other, so the second link can be set only after both
  // exist.
  worker_->SetController(controller_.get());
  setup_->onBrowseExclusion = [this] { controller_->BrowseExclusionList(); };
  setup_->onBrowseLog = [this] { controller_->BrowseLogFile(); };
  setup_->onResetUnsubscribe = [this] { controller_->ResetUnsubscribeWords(); };
  setup_->onResetBounced = [this] { controller_->ResetBouncedWords(); };
  setup_->onShowPage = [this] { notebook_->SetSelection(0); };
  controller_->Init();

  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { controller_->StartStop(); }, kIdStartStop);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { controller_->PauseResume(); }, kIdPause);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnHide(); }, kIdHide);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { controller_->Help(); }, kIdHelp);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { controller_->Close(); }, kIdClose);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { controller_->Close(); }, kIdClose);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { controller_->Close(); }, kIdExit);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { controller_->LoadConfig(); }, kIdLoadConfig);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { controller_->SaveConfig(); }, kIdSaveConfig);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { controller_->SaveConfigAs(); }, kIdSaveAs);
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { ShowAbout(); }, kIdAbout);
  // A close event has three outcomes: it passes on when the program is already ending, shuts down
  // at once when it cannot be refused, and otherwise asks the controller. Without Skip() the
  // default handler does not destroy the window, so that is left to EndProgram().
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
    if (ending_) {
      e.Skip();
      return;
    }
    if (!e.CanVeto()) {  // the session ends: no choice
      // The run is stopped before the window it reports to is destroyed.
      controller_->Shutdown();
      EndProgram();
      return;
    }
    // The close box is Close: ignored while a run is under way or paused.
    if (!controller_->Close()) e.Veto();
  });

  // This hook sees keys before the focused control does. A return without Skip() consumes the key,
  // so a text field does not act on a mnemonic or page switch as well.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (kv::wxui::ActivateMnemonic(this, e)) return;
    // Ctrl+Tab and Ctrl+Page Down / Up switch the pages from any field.
    const int key = e.GetKeyCode();
    if ((e.GetModifiers() & wxMOD_CONTROL) &&
        (key == WXK_TAB || key == WXK_PAGEDOWN || key == WXK_PAGEUP)) {
      // Page Up and Ctrl+Shift+Tab go back; Page Down and Ctrl+Tab go forward.
      const bool back = key == WXK_PAGEUP || (key == WXK_TAB && (e.GetModifiers() & wxMOD_SHIFT));
      notebook_->AdvanceSelection(!back);
      notebook_->GetCurrentPage()->SetFocus();  // its first field
      return;
    }
    e.Skip();
  });

}

// Runs while controller and worker still exist, since members are destroyed after this body. After
// a forced close Shutdown() is called here a second time, so it has to bear that.
MainFrame::~MainFrame() {
  RemoveTrayIcon();
  controller_->Shutdown();
}

// Called from the constructor before controller_ is set. The button handlers capture this and read
// controller_ at the click, so they must not run before the constructor has made it.
wxPanel* MainFrame::MakeResultsPage(wxWindow* parent) {
  auto* page = new wxPanel(parent);
  auto* s = new wxBoxSizer(wxVERTICAL);
  const int gap = FromDIP(6);
  s->Add(new wxStaticText(page, wxID_ANY, "Log file:"), 0, wxALL, gap);
  logView_ = new wxTextCtrl(page, 1009, "", wxDefaultPosition, wxSize(FromDIP(460), FromDIP(260)),
                            wxTE_MULTILINE | wxTE_READONLY);  // long lines wrap: nothing hidden
  logView_->SetName("log_view");
  s->Add(logView_, 1, wxEXPAND | wxLEFT | wxRIGHT, gap);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* clearLog = new wxButton(page, kIdClearLog, "Clear &Log");
  auto* clearList = new wxButton(page, kIdClearExclusion, "Clear &Exclusion List");
  row->Add(clearLog, 0, wxRIGHT, gap);
  row->Add(clearList);
  s->Add(row, 0, wxALL, gap);
  page->SetSizer(s);
  clearLog->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { controller_->ClearLog(); });
  clearList->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { controller_->ClearExclusionList(); });
  return page;
}

void MainFrame::MakeMenus() {
  auto* file = new wxMenu;
  // The part after the tab is the shortcut; wxWidgets both shows it and makes it work through the
  // menu bar.
  file->Append(kIdLoadConfig, "&Load Config\tCtrl+O");
  file->Append(kIdSaveConfig, "&Save Config\tCtrl+S");
  file->Append(kIdSaveAs, "Save &As...");
  file->AppendSeparator();
  file->Append(kIdExit, "E&xit\tAlt+F4");
  auto* help = new wxMenu;
  help->Append(kIdAbout, "About Ravelin...");
  auto* bar = new wxMenuBar;
  bar->Append(file, "&File");
  bar->Append(help, "&Help");
  SetMenuBar(bar);
}

void MainFrame::SetStartStop(const std::string& label) { startStop_->SetLabel(label); }

void MainFrame::SetPause(const std::string& label, bool enabled) {
  pause_->SetLabel(label);
  pause_->Enable(enabled);
}

void MainFrame::ShowMessage(const std::string& text) {
  wxMessageBox(kv::wxui::MessageText(text), app::text::kTitle, wxOK | wxICON_EXCLAMATION, this);
}

void MainFrame::ShowRunError(const std::string& text) {
  wxMessageBox(kv::wxui::MessageText(text), app::text::kErrorCaption, wxOK | wxICON_EXCLAMATION, this);
}

bool MainFrame::AskYesNo(const std::string& question) {
  return wxMessageBox(kv::wxui::MessageText(question), app::text::kTitle, wxYES_NO | wxICON_QUESTION, this) == wxYES;
}

// Cancel gives nullopt, which keeps it apart from a chosen path. Saving asks before overwriting,
// and opening accepts existing files only.
std::optional<std::string> MainFrame::ChooseFile(app::FileDialog which) {
  const app::FileDialogSpec spec = app::DialogSpec(which);
  const long style = spec.save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : (wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  // The Setup page's Browse buttons own their dialogs; the File menu's the window.
  wxWindow* owner = which == app::FileDialog::ExclusionList || which == app::FileDialog::LogFile
                        ? static_cast<wxWindow*>(setup_)
                        : static_cast<wxWindow*>(this);
  wxFileDialog dlg(owner, spec.save ? "Save As" : "Open", "", spec.defaultName, spec.wildcard, style);
  dlg.SetName("file_dialog");
  if (dlg.ShowModal() != wxID_OK) return std::nullopt;
  return app::WithDefaultExtension(kv::wxui::FromWx(dlg.GetPath()), spec.defaultExt);
}

void MainFrame::AppendLog(const std::string& text) {
  logView_->AppendText(kv::wxui::ToWx(text));  // also scrolls to the last line
}

void MainFrame::ClearLog() { logView_->Clear(); }

void MainFrame::OpenUrl(const std::string& url) {
  // No error is shown when the page cannot be opened.
  kv::sys::OpenDocument(url);
}

// The flag is set before anything else, so a repeated call does nothing. Destroy() on a frame
// defers the deletion until pending events are handled, which lets a controller method that called
// this return normally.
void MainFrame::EndProgram() {
  if (ending_) return;
  ending_ = true;
  RemoveTrayIcon();
  Destroy();
}

void MainFrame::OnHide() {
  if (wxTaskBarIcon::IsAvailable()) {
    // One icon object at most: a second Hide reuses it instead of leaving another in the
    // notification area.
    if (!tray_) tray_ = new TrayIcon(this);
    // This call makes the icon visible, with the title as its tooltip.
    tray_->SetIcon(ProgramIcon(32), app::text::kTitle);
    Hide();
  } else {
    Iconize(true);  // no notification area on this desktop
  }
}

void MainFrame::RemoveTrayIcon() {
  if (!tray_) return;
  tray_->RemoveIcon();
  // Destroy() defers the deletion. That is needed because a click on the icon gets here through
  // Restore(), inside the icon's own event handler.
  tray_->Destroy();
  // Lets the next OnHide() create a new icon and makes repeated removal harmless.
  tray_ = nullptr;
}

// The window comes back before the icon goes, so the user is not left without both. It also works
// when the window was not hidden, as there is then no icon to remove.
void MainFrame::Restore() {
  kv::wxui::BringToFront(this);
  RemoveTrayIcon();
}

void MainFrame::ShowAbout() {
  // The address is joined without a separator, so HelpBase() has to end with one. The box can live
  // on the stack because ShowModal() returns only after it is closed.
  AboutBox box(this, kv::shared::HelpBase() + "index.html");
  box.ShowModal();
}

}  // namespace kv::checker::ui
