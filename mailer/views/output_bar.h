// The output bar docked at the bottom of the main frame: the Send Log,
// Syntax and Server Log pages, each a LogView (log_view.h), with their
// context menus, the refresh interval dialog, the log files' commands and
// the timer that reads the Server Log again.
#pragma once
#include <wx/panel.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <string>

#include "mailer/core/send_feedback.h"
#include "mailer/document/prompts.h"
#include "mailer/views/log_view.h"

class wxNotebook;
class wxMenu;

namespace kv::mailer {

// What the bar asks of the main window.
struct OutputBarHooks {
  // Receives the Process Results command and its enable query.
  wxWindow* commandTarget = nullptr;
  std::function<bool()> sending;
  std::function<void()> showBar;
  // The open project's script language and identifier ("" without one).
  std::function<std::string()> scriptLanguage;
  std::function<std::string()> projectId;
  // The log files' questions and file dialogs.
  IPrompter* prompter = nullptr;
  // The log folder as the settings name it now (General\LogDir; "" for the
  // default).
  std::function<std::string()> logDirSetting;
  // The relay's root folder (the Server Log's files).
  std::string rootPath;
  // The current document's title, the Server Log's save name ("" without).
  std::function<std::string()> documentTitle;
};

class OutputBar final : public wxPanel {
 public:
  OutputBar(wxWindow* parent, OutputBarHooks hooks);
  LogView* sendLog() const { return sendLog_; }
  LogView* syntaxLog() const { return syntaxLog_; }
  LogView* serverLog() const { return serverLog_; }
  void Flush();
  // A script error on the Syntax page; the page comes to the front unless
  // a run is going on, and the bar is shown.
  void ReportSyntaxError(const std::string& message, const std::string& source, int line, int column);
  // The Syntax page to the front and the bar shown.
  void ShowSyntaxPage();
  int refreshSeconds() const { return refreshSeconds_; }
  // The send log file's path: General\LogDir (or the default) + "/kvmailer.log".
  std::string SendLogPath() const;
  // Whether a shown log page covers all of `screenBox` (screen coordinates).
  bool LogCovers(const wxRect& screenBox) const;

  // The Server Log page read again from the relay's failure file of the
  // open project, while its logging is enabled; the timer does it every
  // refreshSeconds().
  void RefreshServerLog();
  bool serverLogEnabled() const { return serverLogEnabled_; }
  // The frame closes.
  void StopTimers() { serverLogTimer_.Stop(); }

  // The menu commands, also for tests through the program.
  void SaveSendLogAs();
  void ClearSendLog();
  void ToggleWriteToFile();
  void RefreshServerLogOnce();
  void SetRefreshTime();
  void SaveServerLogAs();
  void ClearServerLog();

 private:
  void PopupFor(LogView* view, wxMouseEvent& e);
  std::optional<std::string> FailureFile() const;

  OutputBarHooks hooks_;
  wxNotebook* book_;
  LogView* sendLog_;
  LogView* syntaxLog_;
  LogView* serverLog_;
  int refreshSeconds_ = 10;
  bool serverLogEnabled_ = true;
  wxTimer serverLogTimer_;
};

}  // namespace kv::mailer
