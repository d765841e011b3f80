#include "mailer/views/log_view.h"

#include <wx/datetime.h>

#include "shared/wx/text.h"

namespace kv::mailer {

LogView::LogView(wxWindow* parent, int id)
    : wxTextCtrl(parent, id, "", wxDefaultPosition, wxDefaultSize,
                 wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_DONTWRAP | wxHSCROLL) {
  SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_TELETYPE)));
  // Escape in a log window does nothing (it never closes a dialog around it).
  Bind(wxEVT_CHAR_HOOK, [](wxKeyEvent& e) {
    if (e.GetKeyCode() != WXK_ESCAPE) e.Skip();
  });
}

bool LogView::SetLogFile(const std::string& path) {
  if (!file_) file_ = std::make_unique<views::SendLogFile>();
  return file_->Open(path);
}

void LogView::Append(const std::string& text, LogColour colour, bool timed) {
  std::string line;
  if (timed) {
    const time_t now = std::time(nullptr);
    if (now != stampSecond_) {
      stampSecond_ = now;
      stamp_ = "[" + wxui::FromWx(wxDateTime(now).Format("%x %X")) + "] ";
    }
    line = stamp_;
  }
  line += text;
  if (file_) file_->Write(line);
  buffer_.Append(std::move(line), colour);
}

void LogView::Flush() {
  if (!buffer_.pending()) return;
  const views::LogBuffer::Update u = buffer_.Take();
  // No Freeze/Thaw here: on GTK a frozen text control swaps its buffer out
  // and back, and the view then lays out every line it holds again. Without
  // it only the removed and appended lines change, and lines are laid out
  // as they come into view.
  if (u.clear) {
    Clear();
  } else if (u.removeChars > 0) {
    Remove(0, static_cast<long>(u.removeChars));
  }
  size_t i = 0;
  while (i < u.lines.size()) {
    const LogColour c = u.lines[i].colour;
    std::string run;
    for (; i < u.lines.size() && u.lines[i].colour == c; ++i) {
      run += u.lines[i].text;
      run += '\n';
    }
    SetDefaultStyle(wxTextAttr(wxColour(c.r, c.g, c.b)));
    AppendText(wxui::ToWx(run));
  }
}

void LogView::ClearAll() {
  buffer_.Clear();
  Clear();
  buffer_.Take();
}

}  // namespace kv::mailer
