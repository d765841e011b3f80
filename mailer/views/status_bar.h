// The main frame's status bar: the idle and sending pane sets of
// mailer/core/status_panes.h, a progress bar in the "Overall progress" pane,
// per-pane tips, and a double-click notification with the pane's id.
#pragma once
#include <wx/gauge.h>
#include <wx/statusbr.h>

#include <functional>
#include <string>

namespace kv::mailer {

class MailerStatusBar final : public wxStatusBar {
 public:
  explicit MailerStatusBar(wxWindow* parent);

  void SetMode(bool sending, const std::string& clock);
  bool sending() const { return sending_; }
  // Writes a pane's text; a pane the mode does not show is ignored.
  void SetPane(int paneId, const wxString& text);
  wxString Pane(int paneId) const;
  void SetProgress(int32_t position, int32_t total);
  void ResetProgress();
  int32_t progressValue() const { return gauge_ ? gauge_->GetValue() : 0; }

  std::function<void(int paneId)> onPaneDoubleClick;

 private:
  int PaneAt(const wxPoint& p) const;
  void PlaceGauge();

  bool sending_ = false;
  wxGauge* gauge_ = nullptr;
  int lastTipPane_ = -2;
};

}  // namespace kv::mailer
