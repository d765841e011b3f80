/*
 * Shows a run's progress as one overall gauge and one gauge per worker. Step and SetWorkerBar only
 * store numbers and mark a bar dirty; Flush moves the gauges, so many updates between two flushes
 * cost one redraw. Call ResetBars before a run's first Step: it sets the record count the overall
 * gauge is measured against and puts the step count back to 0.
 */
#include "mailer/src/progress_window.h"

#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

#include "mailer/core/texts.h"
#include "mailer/src/wx_text.h"

namespace kv::mailer {
namespace {
constexpr int kIdRetryLabel = 1163;

// wxGauge ranges are int; a range of 0 shows an empty bar.
void Apply(wxGauge* g, int32_t position, int32_t total) {
  // The floor of 1 keeps clamp's upper bound above its lower one, as clamp requires. Position 0 of
  // total 0 becomes 0 of 1, an empty bar.
  const int range = std::max<int32_t>(total, 1);
  // The range goes first, so the new position never exceeds the range the gauge holds.
  if (g->GetRange() != range) g->SetRange(range);
  const int pos = std::clamp<int32_t>(position, 0, range);
  if (g->GetValue() != pos) g->SetValue(pos);
}
}  // namespace

ProgressWindow::ProgressWindow(wxWindow* owner, int workerBars)
    : wxDialog(owner, wxID_ANY, texts::kSendingMail, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  retry_ = new wxStaticText(this, kIdRetryLabel, "");
  body->Add(retry_, 0, wxBOTTOM, 6);
  body->Add(new wxStaticText(this, wxID_ANY, "Overall progress"));
  overallGauge_ = new wxGauge(this, wxID_ANY, 1, wxDefaultPosition, wxSize(360, -1));
  body->Add(overallGauge_, 0, wxEXPAND | wxBOTTOM, 8);
  auto* grid = new wxFlexGridSizer(2, 2, 6);
  grid->AddGrowableCol(1);
  for (int i = 0; i < workerBars; ++i) {
    grid->Add(new wxStaticText(this, wxID_ANY, wxString::Format("Thread %d", i + 1)), 0, wxALIGN_CENTER_VERTICAL);
    Bar b;
    b.gauge = new wxGauge(this, wxID_ANY, 1, wxDefaultPosition, wxSize(-1, 12));
    grid->Add(b.gauge, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
    workers_.push_back(b);
  }
  body->Add(grid, 1, wxEXPAND);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(body, 1, wxEXPAND | wxALL, 12);
  SetSizerAndFit(outer);
  retry_->Hide();
  // Closing only hides: the window is kept for the next run.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
    // A close that cannot be vetoed must go on to the default handling.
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
  Flush();
}

int32_t ProgressWindow::Step() {
  ++overall_;
  overallDirty_ = true;
  return overall_;
}

void ProgressWindow::SetWorkerBar(int worker, int32_t position, int32_t total) {
  // Workers count from 0 although their labels start at 1; a number without a bar is ignored.
  if (worker < 0 || worker >= static_cast<int>(workers_.size())) return;
  Bar& b = workers_[worker];
  b.position = position;
  b.total = total;
  b.dirty = true;
}

void ProgressWindow::SetRetryLabel(const std::string& text) {
  retry_->SetLabel(Wx(text));
  retry_->Show(!text.empty());
  // Showing or hiding the label changes the space the sizers have to share out.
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
