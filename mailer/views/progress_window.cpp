/*
 * Keeps the latest counts of a send run in plain fields and moves the gauges only when Flush()
 * runs. Step() and SetWorkerBar() record a value and set a dirty flag, and Flush() passes the
 * dirty ones to Apply(). ResetBars() belongs before a run, because it sets the total that Step()
 * counts towards and clears the worker bars. The retry label and the caption do not wait for
 * Flush() and change at once.
 */
#include "mailer/views/progress_window.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>

#include "mailer/core/texts.h"
#include "shared/wx/text.h"
#include "mailer/views/progress_layout.h"

namespace kv::mailer {
namespace {
constexpr int kIdHide = 1044;
constexpr int kIdStop = 1045;
constexpr int kIdOverall = 1035;
constexpr int kIdRetryLabel = 1163;

// wxGauge ranges are int; a range of 0 shows an empty bar.
void Apply(wxGauge* g, int32_t position, int32_t total) {
  // A total of 0 becomes a range of 1, so position 0 still draws an empty bar. The range is set
  // before the value: going from 5 of 10 to 15 of 20, the 15 would lie outside the old range.
  const int range = std::max<int32_t>(total, 1);
  if (g->GetRange() != range) g->SetRange(range);
  // Position 12 of 10 is shown as 10, and -1 as 0.
  const int pos = std::clamp<int32_t>(position, 0, range);
  if (g->GetValue() != pos) g->SetValue(pos);
}
}  // namespace

ProgressWindow::ProgressWindow(wxWindow* owner, int workerBars)
    : wxDialog(owner, wxID_ANY, texts::kSendingMail, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxCLOSE_BOX) {
  auto* body = new wxBoxSizer(wxVERTICAL);

  auto* overallBox = new wxStaticBoxSizer(wxVERTICAL, this, "Overall progress");
  overallGauge_ = new wxGauge(overallBox->GetStaticBox(), kIdOverall, 1, wxDefaultPosition,
                              ConvertDialogToPixels(wxSize(240, 10)), wxGA_HORIZONTAL | wxGA_SMOOTH);
  overallBox->Add(overallGauge_, 0, wxEXPAND | wxALL, 4);
  body->Add(overallBox, 0, wxEXPAND | wxBOTTOM, 8);

  auto* threadBox = new wxStaticBoxSizer(wxVERTICAL, this, "Thread progress");
  wxWindow* box = threadBox->GetStaticBox();
  retry_ = new wxStaticText(box, kIdRetryLabel, "");
  threadBox->Add(retry_, 0, wxALL, 4);
  auto* columns = new wxBoxSizer(wxHORIZONTAL);
  int id = kIdOverall;
  for (const views::BarColumn& c : views::ProgressColumns(workerBars)) {
    auto* col = new wxBoxSizer(wxVERTICAL);
    // Only the width and height of the label rectangle are used; the sizer places the columns.
    // Four workers give labels of 60 by 8 dialog units.
    const wxSize labelSize = ConvertDialogToPixels(wxSize(c.label.right - c.label.left, c.label.bottom - c.label.top));
    col->Add(new wxStaticText(box, wxID_ANY, wxui::ToWx(c.text), wxDefaultPosition, labelSize, wxALIGN_CENTRE_HORIZONTAL),
             0, wxEXPAND);
    Bar b;
    // The toolkit draws a vertical bar at its theme's thickness: only the
    // height is given, and the bar is centred in its column.
    b.gauge = new wxGauge(box, ++id, 1, wxDefaultPosition,
                          wxSize(-1, ConvertDialogToPixels(wxSize(0, c.bar.bottom - c.bar.top)).y),
                          wxGA_VERTICAL | wxGA_SMOOTH);
    b.gauge->SetValue(0);
    col->Add(b.gauge, 0, wxALIGN_CENTRE_HORIZONTAL | wxTOP, 2);
    columns->Add(col, 0, wxRIGHT, 0);
    // The index in workers_ is the worker index, so worker 0 has the column labelled 1.
    workers_.push_back(b);
  }
  threadBox->Add(columns, 0, wxALL, 4);
  body->Add(threadBox, 1, wxEXPAND);

  auto* buttons = new wxBoxSizer(wxVERTICAL);
  auto* hide = new wxButton(this, kIdHide, "&Hide");
  auto* stop = new wxButton(this, kIdStop, "&Stop");
  hide->SetDefault();
  buttons->Add(hide, 0, wxEXPAND | wxBOTTOM, 6);
  buttons->Add(stop, 0, wxEXPAND);

  auto* outer = new wxBoxSizer(wxHORIZONTAL);
  outer->Add(body, 1, wxEXPAND | wxALL, 10);
  outer->Add(buttons, 0, wxTOP | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(outer);
  // Hidden only after the fit, so the dialog keeps room for the label's row; sizers leave hidden
  // windows out of their size.
  retry_->Hide();

  hide->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); });
  stop->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    SetTitle(views::kTerminating);
    if (onStop) onStop();
  });
  // Closing only hides: the window is kept for the next run.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
    if (e.CanVeto()) {
      Hide();
      e.Veto();
    } else {
      e.Skip();
    }
  });
}

void ProgressWindow::ResetBars(int32_t recordCount) {
  records_ = recordCount;
  overall_ = 0;
  overallDirty_ = true;
  for (Bar& b : workers_) {
    b.position = 0;
    b.total = 0;
    b.dirty = true;
  }
  // Applied at once, so the bars of the previous run do not stay visible until the next Flush().
  Flush();
}

int32_t ProgressWindow::Step() {
  ++overall_;
  overallDirty_ = true;
  return overall_;
}

void ProgressWindow::SetWorkerBar(int worker, int32_t position, int32_t total) {
  if (worker < 0 || worker >= static_cast<int>(workers_.size())) return;
  Bar& b = workers_[worker];
  b.position = position;
  b.total = total;
  b.dirty = true;
}

// An empty text hides the label. IsShown() tells the label's own state, even while the whole
// dialog is hidden, so the comparison also holds after Hide.
void ProgressWindow::SetRetryLabel(const std::string& text) {
  // Laid out again only when the text changes.
  if (retry_->GetLabel() == wxui::ToWx(text) && retry_->IsShown() == !text.empty()) return;
  retry_->SetLabel(wxui::ToWx(text));
  retry_->Show(!text.empty());
  Layout();
}

void ProgressWindow::Flush() {
  if (overallDirty_) Apply(overallGauge_, overall_, records_);
  overallDirty_ = false;
  for (Bar& b : workers_) {
    if (b.dirty) Apply(b.gauge, b.position, b.total);
    b.dirty = false;
  }
}

}  // namespace kv::mailer
