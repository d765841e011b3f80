/*
 * Builds the main frame's status bar from one of two pane tables, idle or sending, and lays a
 * gauge over the progress pane. SetMode rebuilds the fields and records the mode in sending_,
 * which later calls use to turn a pane id into a field index. The mouse handlers go the other way,
 * from a point to a field index and then to that pane's id or tip.
 */
#include "mailer/views/status_bar.h"

#include <algorithm>
#include <vector>

#include "mailer/core/status_panes.h"
#include "shared/wx/text.h"

namespace kv::mailer {

MailerStatusBar::MailerStatusBar(wxWindow* parent) : wxStatusBar(parent, wxID_ANY) {
  // The bar repaints with every step of its gauge during a run, and each
  // time asks for its font and colours; on GTK the theme's defaults are
  // looked up anew at every question. Fixed once, as the bar's own.
  SetOwnFont(GetFont());
  SetOwnBackgroundColour(GetBackgroundColour());
  SetOwnForegroundColour(GetForegroundColour());
  gauge_ = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL | wxGA_SMOOTH);
  gauge_->Hide();
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    PlaceGauge();
    e.Skip();
  });
  auto dclick = [this](wxMouseEvent& e) {
    wxPoint p = e.GetPosition();
    // A click on the gauge carries the gauge's own coordinates: with the gauge at x 200, a click
    // at 5 is 205 on the bar, which PaneAt expects.
    if (e.GetEventObject() == gauge_) p += gauge_->GetPosition();
    const int index = PaneAt(p);
    if (index >= 0 && onPaneDoubleClick) onPaneDoubleClick(PaneSet(sending_)[index].id);
  };
  Bind(wxEVT_LEFT_DCLICK, dclick);
  gauge_->Bind(wxEVT_LEFT_DCLICK, dclick);
  Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
    const int index = PaneAt(e.GetPosition());
    if (index != lastTipPane_) {
      lastTipPane_ = index;
      SetToolTip(index >= 0 ? wxui::ToWx(PaneSet(sending_)[index].tip) : wxString());
    }
    e.Skip();
  });
  SetMode(false, "");
}

void MailerStatusBar::SetMode(bool sending, const std::string& clock) {
  sending_ = sending;
  const auto& set = PaneSet(sending);
  std::vector<int> widths;
  for (const PaneSpec& p : set) {
    if (p.fixedWidth != 0) {
      widths.push_back(p.fixedWidth);
    } else {
      // The wider of text and sample sets the width, so a value as long as the sample fits.
      widths.push_back(std::max(GetTextExtent(wxui::ToWx(p.text)).x, GetTextExtent(wxui::ToWx(p.sample)).x) + 24);
    }
  }
  SetFieldsCount(static_cast<int>(set.size()), widths.data());
  for (size_t i = 0; i < set.size(); ++i) SetStatusText(wxui::ToWx(set[i].text), static_cast<int>(i));
  SetStatusText("", PaneIndex(sending, pane::kInsert));
  SetStatusText("", PaneIndex(sending, pane::kPosition));
  SetStatusText(wxui::ToWx(clock), ClockPaneIndex(sending));
  // PaneAt gives -1 or an index, so -2 matches neither: the next mouse move sets the tip anew,
  // even over the same index, which may now be another pane.
  lastTipPane_ = -2;
  gauge_->Show(sending);
  if (sending) {
    SetStatusText("", PaneIndex(sending, pane::kProgress));
    gauge_->SetValue(0);
  }
  PlaceGauge();
}

void MailerStatusBar::SetPane(int paneId, const wxString& text) {
  const int index = PaneIndex(sending_, paneId);
  if (index >= 0 && GetStatusText(index) != text) SetStatusText(text, index);
}

wxString MailerStatusBar::Pane(int paneId) const {
  const int index = PaneIndex(sending_, paneId);
  return index >= 0 ? GetStatusText(index) : wxString();
}

void MailerStatusBar::SetProgress(int32_t position, int32_t total) {
  if (total <= 0) total = 1;
  if (position > total) position = total;
  // The range goes first, as the new position may lie beyond the old range.
  if (gauge_->GetRange() != total) gauge_->SetRange(total);
  if (gauge_->GetValue() != position) gauge_->SetValue(position);
}

void MailerStatusBar::ResetProgress() { gauge_->SetValue(0); }

int MailerStatusBar::PaneAt(const wxPoint& p) const {
  for (int i = 0; i < GetFieldsCount(); ++i) {
    wxRect r;
    if (GetFieldRect(i, r) && r.Contains(p)) return i;
  }
  return -1;
}

void MailerStatusBar::PlaceGauge() {
  const int index = PaneIndex(sending_, pane::kProgress);
  wxRect r;
  if (index >= 0 && GetFieldRect(index, r)) gauge_->SetSize(r.Deflate(1));
}

}  // namespace kv::mailer
