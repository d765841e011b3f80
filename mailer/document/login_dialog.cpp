/*
 * Builds a modal login prompt with one or two edits, as the layout for the requested mode decides,
 * and hands the typed text over as UTF-16. WxLoginPrompt creates a dialog for each question and
 * drops it on return, so no typed text passes from one prompt to the next. Taking a value empties
 * its edit, and the destructor empties whatever is left.
 */
#include "mailer/document/login_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "shared/wx/text.h"
#include "platform/text/text.h"

namespace kv::mailer {
namespace {
enum : int {
  kIdFirst = 1128,
  kIdSecond = 1201,
  kIdFirstLabel = 1148,
  kIdSecondLabel = 1149,
};

wxString Wx16(const std::u16string& s) { return wxui::ToWx(kv::text::Utf16ToUtf8(s)); }

// The edit's text as UTF-16, the edit emptied after.
std::u16string TakeText(wxTextCtrl* edit) {
  std::u16string text = kv::text::Utf8ToUtf16(wxui::FromWx(edit->GetValue()));
  // ChangeValue, unlike SetValue, sends no text-changed event.
  edit->ChangeValue(wxEmptyString);
  return text;
}
}  // namespace

CDbLoginDlg::CDbLoginDlg(wxWindow* parent, document::LoginMode mode)
    : wxDialog(parent, wxID_ANY, Wx16(document::LayoutFor(mode).title)), mode_(mode) {
  const document::LoginDialogLayout layout = document::LayoutFor(mode);
  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(new wxStaticText(this, kIdFirstLabel, Wx16(layout.firstLabel)), 0, wxBOTTOM, 4);
  first_ = new wxTextCtrl(this, kIdFirst, wxEmptyString, wxDefaultPosition, wxSize(260, -1),
                          layout.firstMasked ? wxTE_PASSWORD : 0);
  body->Add(first_, 0, wxEXPAND | wxBOTTOM, 8);
  if (layout.secondShown) {
    body->Add(new wxStaticText(this, kIdSecondLabel, Wx16(layout.secondLabel)), 0, wxBOTTOM, 4);
    // Created only when the layout shows it; otherwise second_ stays null, which the destructor
    // checks for.
    second_ = new wxTextCtrl(this, kIdSecond, wxEmptyString, wxDefaultPosition, wxSize(260, -1), wxTE_PASSWORD);
    body->Add(second_, 0, wxEXPAND | wxBOTTOM, 8);
  }
  auto* buttons = new wxStdDialogButtonSizer;
  auto* ok = new wxButton(this, wxID_OK, "&OK");
  ok->SetDefault();
  buttons->AddButton(ok);
  buttons->AddButton(new wxButton(this, wxID_CANCEL, "&Cancel"));
  buttons->Realize();
  body->Add(buttons, 0, wxEXPAND | wxTOP, 4);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(body, 1, wxEXPAND | wxALL, 12);
  SetSizerAndFit(outer);
  CentreOnParent();
  first_->SetFocus();
}

CDbLoginDlg::~CDbLoginDlg() {
  // Whatever was typed and not taken is not left in the edits.
  first_->ChangeValue(wxEmptyString);
  if (second_) second_->ChangeValue(wxEmptyString);
}

// On Cancel *out is untouched. With a single edit its text is the password and out->login keeps
// the caller's value.
bool CDbLoginDlg::Ask(document::LoginCredentials* out) {
  if (ShowModal() != wxID_OK) return false;
  if (mode_ == document::LoginMode::LoginAndPassword) {
    out->login = TakeText(first_);
    // Relies on LayoutFor showing the second edit for LoginAndPassword.
    out->password = TakeText(second_);
  } else {
    out->password = TakeText(first_);
  }
  return true;
}

bool WxLoginPrompt::Ask(document::LoginMode mode, document::LoginCredentials* out) {
  CDbLoginDlg dlg(parent_, mode);
  return dlg.Ask(out);
}

}  // namespace kv::mailer
