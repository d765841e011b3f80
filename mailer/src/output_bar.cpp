/*
 * Queues log lines in memory and writes them to read-only text controls in batches. Append only
 * records a line, and it shows once Flush has joined neighbouring lines of one colour and written
 * them. The bar's own Flush does this for its three notebook pages in turn.
 */
#include "mailer/src/output_bar.h"

#include <wx/datetime.h>
#include <wx/notebook.h>
#include <wx/sizer.h>

#include "mailer/src/wx_text.h"

namespace kv::mailer {

LogView::LogView(wxWindow* parent, int id)
    : wxTextCtrl(parent, id, "", wxDefaultPosition, wxDefaultSize,
                 wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_DONTWRAP) {}

void LogView::Append(const std::string& text, LogColour colour, bool timed) {
  std::string line;
  if (timed) line = "[" + Utf8(wxDateTime::Now().Format("%x %X")) + "] ";
  line += text;
  pending_.push_back({std::move(line), colour});
  ++lines_;
}

void LogView::Flush() {
  if (pending_.empty()) return;
  Freeze();
  size_t i = 0;
  // Each pass takes the longest run of one colour, so red, red, black costs two writes. The inner
  // loop takes at least one line, so the outer loop ends.
  while (i < pending_.size()) {
    const LogColour c = pending_[i].colour;
    std::string run;
    for (; i < pending_.size() && pending_[i].colour == c; ++i) {
      run += pending_[i].text;
      run += '\n';
    }
    SetDefaultStyle(wxTextAttr(wxColour(c.r, c.g, c.b)));
    AppendText(Wx(run));
  }
  pending_.clear();
  Thaw();
}

void LogView::ClearAll() {
  pending_.clear();
  lines_ = 0;
  Clear();
}

OutputBar::OutputBar(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
  book_ = new wxNotebook(this, wxID_ANY);
  sendLog_ = new LogView(book_, 1);
  syntaxLog_ = new LogView(book_, 2);
  serverLog_ = new LogView(book_, 3);
  book_->AddPage(sendLog_, "Send Log", true);
  book_->AddPage(syntaxLog_, "Syntax");
  book_->AddPage(serverLog_, "Server Log");
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(book_, 1, wxEXPAND);
  SetSizer(s);
}

void OutputBar::Flush() {
  sendLog_->Flush();
  syntaxLog_->Flush();
  serverLog_->Flush();
}

}  // namespace kv::mailer
