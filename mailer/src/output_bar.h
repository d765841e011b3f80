// The output bar docked at the bottom of the main frame: the Send Log,
// Syntax and Server Log pages, each a LogView. A LogView keeps appended
// lines and writes them in colour runs at Flush(), so a burst of engine
// events costs one update of the window.
#pragma once
// Before any toolkit header: GLib defines TRUE and FALSE as macros.
#include "platform/com/types.h"
#include <wx/panel.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

#include "mailer/core/send_feedback.h"

class wxNotebook;

namespace kv::mailer {

class LogView final : public wxTextCtrl {
 public:
  LogView(wxWindow* parent, int id);
  // `timed`: "[" + local date and time + "] " before the text.
  void Append(const std::string& text, LogColour colour, bool timed);
  void Flush();
  void ClearAll();
  // Everything shown and waiting, for tests and the log file.
  size_t lineCount() const { return lines_; }

 private:
  struct Pending {
    std::string text;
    LogColour colour;
  };
  std::vector<Pending> pending_;
  size_t lines_ = 0;
};

class OutputBar final : public wxPanel {
 public:
  explicit OutputBar(wxWindow* parent);
  LogView* sendLog() const { return sendLog_; }
  LogView* syntaxLog() const { return syntaxLog_; }
  LogView* serverLog() const { return serverLog_; }
  void Flush();

 private:
  wxNotebook* book_;
  LogView* sendLog_;
  LogView* syntaxLog_;
  LogView* serverLog_;
};

}  // namespace kv::mailer
