/*
 * Builds the bar's controls and connects them to the model. User edits call the model's handlers,
 * which read the controls back through the IPropsBarView overrides and write the project; a
 * failing result goes to Report(). W() and U() convert between the model's UTF-16 and wxString by
 * way of UTF-8. The three buttons bypass the model and send menu commands to the target window.
 */
#include "mailer/views/props_bar_window.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/docview.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "mailer/core/commands.h"
#include "mailer/core/startup.h"
#include "shared/wx/text.h"

namespace kv::mailer {
namespace {
wxString W(const std::u16string& s) { return wxui::ToWx(kv::Utf16ToUtf8(s)); }
std::u16string U(const wxString& s) { return kv::Utf8ToUtf16(wxui::FromWx(s)); }
}  // namespace

// model_ receives this panel before the controls exist. That works because the PropsBar
// constructor only stores the reference; a view call made there would use pointers not yet set.
PropsBarWindow::PropsBarWindow(wxWindow* parent, wxWindow* commandTarget, document::Session& session,
                               IPrompter& prompter)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL),
      prompter_(prompter),
      model_(*this, session, [&session] {
        // Runs after each successful write of an edit. The session is held by reference and must
        // outlive the panel.
        if (session.IsOpen()) session.SetModified(true);
      }) {
  // A long address is cut with an ellipsis and the control keeps its size, so new text does not
  // disturb the row.
  auto display = [this] {
    return new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                            wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE | wxBORDER_SUNKEN);
  };
  const long editStyle = wxTE_PROCESS_ENTER | wxBORDER_SUNKEN;
  from_ = display();
  replyTo_ = display();
  name_ = new wxTextCtrl(this, 1027, "", wxDefaultPosition, wxDefaultSize, editStyle);
  subject_ = new wxTextCtrl(this, 1003, "", wxDefaultPosition, wxDefaultSize, editStyle);
  field_ = new wxChoice(this, wxID_ANY);
  merged_ = new wxTextCtrl(this, 1028, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY | wxBORDER_SUNKEN);
  // The combo and the merged address share one grid cell; ShowMergedAddress() keeps exactly one of
  // them visible.
  merged_->Hide();
  const struct {
    int id;
    const char* text;
  } buttons[] = {{cmd::kMailInsertField, "Insert Field"},
                 {cmd::kMailInsertIf, "Insert {IF} Block"},
                 {cmd::kMailAttachFile, "Attach File"}};

  // Two halves side by side, each a label column and a field column, as
  // the bar's rows read: From / Reply-To, To (name) / To (email),
  // Subject / the insert buttons.
  auto* grid = new wxFlexGridSizer(4, wxSize(6, 3));
  grid->AddGrowableCol(1, 1);
  grid->AddGrowableCol(3, 1);
  const int label = wxALIGN_CENTER_VERTICAL;
  grid->Add(new wxStaticText(this, wxID_ANY, "From:"), 0, label);
  grid->Add(from_, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxStaticText(this, wxID_ANY, "Reply-To:"), 0, label);
  grid->Add(replyTo_, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxStaticText(this, wxID_ANY, "To (name):"), 0, label);
  grid->Add(name_, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "To (email):"), 0, label);
  auto* addr = new wxBoxSizer(wxHORIZONTAL);
  addr->Add(field_, 1, wxEXPAND);
  addr->Add(merged_, 1, wxEXPAND);
  grid->Add(addr, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "Subject:"), 0, label);
  grid->Add(subject_, 1, wxEXPAND);
  // Fills the label cell of the third row; without it the buttons would land in the narrow label
  // column.
  grid->AddSpacer(0);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  for (size_t i = 0; i < 3; ++i) {
    buttons_[i] = new wxButton(this, buttons[i].id, buttons[i].text);
    row->Add(buttons_[i], 0, wxRIGHT, 6);
    // The id is copied because the buttons table is gone once the constructor returns. The command
    // target must live as long as the buttons can be clicked.
    buttons_[i]->Bind(wxEVT_BUTTON, [commandTarget, id = buttons[i].id](wxCommandEvent&) {
      // The same command as the Mail menu's item.
      wxCommandEvent e(wxEVT_MENU, id);
      commandTarget->GetEventHandler()->ProcessEvent(e);
    });
  }
  grid->Add(row, 0);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(grid, 1, wxEXPAND | wxALL, 3);
  SetSizer(outer);

  // The text event comes with each change, so typing writes the project character by character.
  name_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { Report(model_.OnNameChanged()); });
  subject_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { Report(model_.OnSubjectChanged()); });
  field_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { Report(model_.OnFieldSelected()); });
  EnableFields(false);
}

void PropsBarWindow::Report(HRESULT hr) {
  if (SUCCEEDED(hr)) return;
  prompter_.Message(EngineErrorText(hr), MsgButtons::Ok, MsgIcon::Error);
}

void PropsBarWindow::ShowMergedAddress(bool merged) {
  field_->Show(!merged);
  merged_->Show(merged);
  // Showing or hiding a control does not rearrange the sizer by itself.
  Layout();
}

void PropsBarWindow::SetFieldList(const std::vector<std::u16string>& names) {
  wxArrayString items;
  for (const auto& n : names) items.Add(W(n));
  // Set() replaces the items and loses the selection, so the field has to be selected again
  // afterwards.
  field_->Set(items);
}

// SetSelection() sends no choice event, so a selection made by the model does not come back
// through OnFieldSelected().
void PropsBarWindow::SelectField(int index) { field_->SetSelection(index < 0 ? wxNOT_FOUND : index); }

// Without a selection this is an empty string.
std::u16string PropsBarWindow::FieldText() const { return U(field_->GetStringSelection()); }

// ChangeValue sends no change notification: what the program writes never
// goes back into the project.
void PropsBarWindow::SetNameText(const std::u16string& text) { name_->ChangeValue(W(text)); }
void PropsBarWindow::SetSubjectText(const std::u16string& text) { subject_->ChangeValue(W(text)); }
void PropsBarWindow::SetMergedAddress(const std::u16string& text) { merged_->ChangeValue(W(text)); }
std::u16string PropsBarWindow::NameText() const { return U(name_->GetValue()); }
std::u16string PropsBarWindow::SubjectText() const { return U(subject_->GetValue()); }
// SetLabelText() shows an ampersand in a name literally, where SetLabel() would take it as a
// mnemonic mark.
void PropsBarWindow::SetFromDisplay(const std::u16string& text) { from_->SetLabelText(W(text)); }
void PropsBarWindow::SetReplyToDisplay(const std::u16string& text) { replyTo_->SetLabelText(W(text)); }

void PropsBarWindow::EnableFields(bool enable) {
  for (wxButton* b : buttons_) b->Enable(enable);
  field_->Enable(enable);
  // Read-only edits, unlike disabled ones, still let the user select and copy the text.
  name_->SetEditable(enable);
  subject_->SetEditable(enable);
}

}  // namespace kv::mailer
