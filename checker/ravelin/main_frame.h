// The checker's main window: the Setup and Results pages on a notebook, the
// Start/Stop, Pause, Hide, Help and Close buttons, the File and Help menus,
// and the notification-area icon. It only binds controls: the logic is
// app::CheckerController, and the worker's reports arrive through CallAfter.
#pragma once
#include <wx/frame.h>

#include <memory>

#include "checker/app/check_worker.h"
#include "checker/app/checker_controller.h"

class wxButton;
class wxPanel;
class wxNotebook;
class wxTextCtrl;
class wxTaskBarIcon;

namespace kv::checker::ui {

class SetupPage;

class MainFrame : public wxFrame, public app::ICheckerView {
 public:
  MainFrame();
  ~MainFrame() override;

  // Brings the window forward, also out of the notification area (a second
  // start of the program asks for this).
  void Restore();
  app::CheckerController& Controller() { return *controller_; }

 private:
  // ICheckerView (the window's thread only)
  void SetStartStop(const std::string& label) override;
  void SetPause(const std::string& label, bool enabled) override;
  void ShowMessage(const std::string& text) override;
  void ShowRunError(const std::string& text) override;
  bool AskYesNo(const std::string& question) override;
  std::optional<std::string> ChooseFile(app::FileDialog which) override;
  void AppendLog(const std::string& text) override;
  void ClearLog() override;
  void OpenUrl(const std::string& url) override;
  void EndProgram() override;

  wxPanel* MakeResultsPage(wxWindow* parent);
  void MakeMenus();
  void OnHide();
  void RemoveTrayIcon();
  void ShowAbout();

  wxNotebook* notebook_ = nullptr;
  SetupPage* setup_ = nullptr;
  wxTextCtrl* logView_ = nullptr;
  wxButton* startStop_ = nullptr;
  wxButton* pause_ = nullptr;
  wxTaskBarIcon* tray_ = nullptr;
  bool ending_ = false;

  std::unique_ptr<app::CheckWorker> worker_;
  std::unique_ptr<app::CheckerController> controller_;
};

// The program's icon, drawn (an envelope with a returning arrow).
wxIcon ProgramIcon(int size);

}  // namespace kv::checker::ui
