// A log window of the output bar: keeps appended lines in a
// views::LogBuffer (the oldest dropped before the window reaches 65,535
// characters) and draws only the lines in view, one row per line in a
// fixed-width font and the line's colour, so a burst of engine events costs
// one repaint of the visible rows at Flush(). Scrolling, following the end,
// the mouse selection and its copy are views::LogViewport's; this class
// binds them to the window, the keys and the clipboard. A LogView with a
// log file copies every line into it, gathered until the file is synced.
#pragma once
#include <wx/window.h>

#include <ctime>
#include <memory>
#include <string>

#include "mailer/core/send_feedback.h"
#include "mailer/views/log_model.h"
#include "mailer/views/log_viewport.h"

class wxDC;
class wxKeyEvent;
class wxMouseEvent;
class wxScrollWinEvent;

namespace kv::mailer {

class LogView final : public wxWindow {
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

  bool IsEmpty() const { return buffer_.lines().empty(); }
  bool HasSelection() const { return viewport_.HasSelection(); }
  void SelectAll();
  // The selected text to the clipboard (lines joined with '\n').
  void CopySelection();

  bool AcceptsFocusFromKeyboard() const override { return true; }

 private:
  void OnPaint();
  void OnSize();
  void OnKey(wxKeyEvent& e);
  void OnLeftDown(wxMouseEvent& e);
  void OnMotion(wxMouseEvent& e);
  void OnLeftUp(wxMouseEvent& e);
  void OnWheel(wxMouseEvent& e);
  void OnScroll(wxScrollWinEvent& e);
  void Measure();
  // The scroll bars from the viewport, then a repaint.
  void Changed();

  views::LogBuffer buffer_;
  views::LogViewport viewport_{buffer_};
  std::unique_ptr<views::SendLogFile> file_;
  // The time stamp of the second the last timed line came in: a run's lines
  // share it instead of each formatting the clock again.
  time_t stampSecond_ = -1;
  std::string stamp_;
};

}  // namespace kv::mailer
