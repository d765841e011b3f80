// The Setup page: the settings' controls, bound to the controller through
// ISetupFields; its buttons call the controller.
#pragma once
#include <wx/panel.h>

#include <functional>
#include <utility>
#include <vector>

#include "checker/app/setup_exchange.h"

class wxTextCtrl;
class wxSpinButton;
class wxCheckBox;

namespace kv::checker::ui {

class SetupPage : public wxPanel, public app::ISetupFields {
 public:
  explicit SetupPage(wxWindow* parent);

  // The buttons' handlers are set by the frame.
  std::function<void()> onBrowseExclusion, onBrowseLog, onResetUnsubscribe, onResetBounced;
  // Called before a field takes the focus, so that its page shows.
  std::function<void()> onShowPage;

  std::string Get(app::Field f) const override;
  void Set(app::Field f, const std::string& value) override;
  void Focus(app::Field f) override;
  void Beep() override;

 private:
  wxTextCtrl* Edit(app::Field f) const;

  wxTextCtrl* interval_;
  wxSpinButton* spin_;
  wxTextCtrl* exclusion_;
  wxTextCtrl* logFile_;
  wxTextCtrl* server_;
  wxTextCtrl* login_;
  wxTextCtrl* password_;
  wxTextCtrl* words_;
  wxCheckBox* removeAll_;
  wxTextCtrl* bounced_;
};

}  // namespace kv::checker::ui
