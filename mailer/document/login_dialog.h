// "Password Required": the login prompt of the data-source openers
// (document::OpenAdoSource, document::OpenAccessSource). It always starts empty, so
// a password given earlier is never shown again, and nothing it is given is
// logged.
#pragma once
#include <wx/dialog.h>

#include "mailer/document/source_openers.h"

class wxTextCtrl;

namespace kv::mailer {

class CDbLoginDlg final : public wxDialog {
 public:
  CDbLoginDlg(wxWindow* parent, document::LoginMode mode);
  ~CDbLoginDlg() override;
  // Shows the dialog; on OK the typed values go to *out and both edits are
  // emptied. False for Cancel.
  bool Ask(document::LoginCredentials* out);

 private:
  document::LoginMode mode_;
  wxTextCtrl* first_;
  wxTextCtrl* second_ = nullptr;
};

// The openers' LoginPrompt over the dialog, owned by `parent`.
class WxLoginPrompt final : public document::LoginPrompt {
 public:
  explicit WxLoginPrompt(wxWindow* parent) : parent_(parent) {}
  bool Ask(document::LoginMode mode, document::LoginCredentials* out) override;

 private:
  wxWindow* parent_;
};

}  // namespace kv::mailer
