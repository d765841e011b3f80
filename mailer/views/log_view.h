// A log window of the output bar: keeps appended lines in a
// views::LogBuffer (the oldest dropped before the window reaches 65,535
// characters) and writes them in colour runs at Flush(), so a burst of
// engine events costs one update of the window. A LogView with a log file
// copies every line into it at once.
#pragma once
// Before any toolkit header: GLib defines TRUE and FALSE as macros.
#include "platform/com/types.h"
#include <wx/textctrl.h>

#include <ctime>
#include <memory>
#include <string>

#include "mailer/core/send_feedback.h"
#include "mailer/views/log_model.h"

namespace kv::mailer {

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
  // The time stamp of the second the last timed line came in: a run's lines
  // share it instead of each formatting the clock again.
  time_t stampSecond_ = -1;
  std::string stamp_;
};

}  // namespace kv::mailer
