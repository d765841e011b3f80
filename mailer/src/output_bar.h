// The output bar docked at the bottom of the main frame: the Send Log,
// Syntax and Server Log pages, each a LogView, with their context menus.
// A LogView keeps appended lines in a views::LogBuffer (the oldest dropped
// before the window reaches 65,535 characters) and writes them in colour
// runs at Flush(), so a burst of engine events costs one update of the
// window. The Send Log copies every line into the send log file at once.
#pragma once
// Before any toolkit header: GLib defines TRUE and FALSE as macros.
#include "platform/com/types.h"
#include <wx/panel.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>

#include "mailer/core/send_feedback.h"
#include "mailer/views/log_model.h"

class wxNotebook;
class wxMenu;

namespace kv::mailer {

class MainFrame;

class LogView final : public wxTextCtrl {
 public:
  LogView(wxWindow* parent, int id);
  // `timed`: "[" + local date and time + "] " before the text.
  void Append(const std::string& text, LogColour colour, bool timed);
  void Flush();
  void ClearAll();
  size_t lineCount() const { return buffer_.lines().size(); }
  const views::LogBuffer& buffer() const { return buffer_; }
  // The file every appended line is copied into (the Send Log's).
  views::SendLogFile* logFile() { return file_.get(); }
  bool SetLogFile(const std::string& path);

 private:
  views::LogBuffer buffer_;
  std::unique_ptr<views::SendLogFile> file_;
};

class OutputBar final : public wxPanel {
 public:
  OutputBar(wxWindow* parent, MainFrame& frame);
  LogView* sendLog() const { return sendLog_; }
  LogView* syntaxLog() const { return syntaxLog_; }
  LogView* serverLog() const { return serverLog_; }
  void Flush();
  // A script error on the Syntax page; the page comes to the front unless
  // a run is going on, and the bar is shown.
  void ReportSyntaxError(const std::string& message, const std::string& source, int line, int column);
  int refreshSeconds() const { return refreshSeconds_; }
  // The send log file's path: General\LogDir (or the default) + "/kvmailer.log".
  std::string SendLogPath() const;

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

  MainFrame& frame_;
  wxNotebook* book_;
  LogView* sendLog_;
  LogView* syntaxLog_;
  LogView* serverLog_;
  int refreshSeconds_ = 10;
};

}  // namespace kv::mailer
