/*
 * Builds a small modal form with a prompt, one text field and an OK/Cancel row. The typed text
 * comes back through name() as entered; the grid controller's AskName trims it, rejects empty or
 * taken names, and asks again with that same text.
 */
#include "mailer/editing/column_name_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "mailer/core/checks.h"
#include "shared/wx/dialog_layout.h"
#include "shared/wx/text.h"

namespace kv::mailer {
namespace {

// Control identifiers, as the rest of the program knows them.
enum : int {
  kIdColumnPrompt = 1084,
  kIdColumnName = 1083,
};

}  // namespace

ColumnNameDialog::ColumnNameDialog(wxWindow* parent, const std::string& caption, const std::string& prompt,
                                   const std::string& name)
    : wxDialog(parent, wxID_ANY, wxui::ToWx(caption)) {
  auto* body = new wxBoxSizer(wxVERTICAL);
  body->Add(new wxStaticText(this, kIdColumnPrompt, wxui::ToWx(prompt)), 0, wxBOTTOM, 6);
  name_ = new wxTextCtrl(this, kIdColumnName, wxui::ToWx(name));
  name_->SetMaxLength(kMaxColumnName);
  body->Add(name_, 0, wxEXPAND);
  body->Add(wxui::ButtonRow(this, {{wxID_OK, "&OK"}, {wxID_CANCEL, "&Cancel"}}, wxID_OK), 0, wxEXPAND | wxTOP, 12);
  wxui::FinishDialog(this, body);
  // Long prompts may widen the dialog beyond 360 pixels; the -1 leaves the height from the layout
  // as it is.
  SetSize(wxSize(std::max(GetSize().x, 360), -1));
}

std::string ColumnNameDialog::name() const { return wxui::FromWx(name_->GetValue()); }

}  // namespace kv::mailer
