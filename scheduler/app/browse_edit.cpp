/*
 * Keeps a text field and its browse button in step: the button is enabled only while the panel is
 * enabled and the field editable, and OnButtonPressed tests both conditions again before it opens
 * the dialog. A click and Alt+Enter both end there, and the chosen path is written back without a
 * text-changed event.
 */
#include "scheduler/app/browse_edit.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

namespace kv::sched::gui {

BrowseEdit::BrowseEdit(wxWindow* parent, wxWindowID id, const wxString& value)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER) {
  text_ = new wxTextCtrl(this, wxID_ANY, value);
  button_ = new wxButton(this, wxID_ANY, "...", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
  button_->SetToolTip("Browse for the project file (Alt+Enter)");
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(text_, 1, wxALIGN_CENTER_VERTICAL);
  row->Add(button_, 0, wxLEFT | wxEXPAND, 2);
  SetSizer(row);

  button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnButtonPressed(); });
  // Alt+Enter presses the button; a plain Enter still reaches the dialog's
  // default button.
  text_->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    const int key = e.GetKeyCode();
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && e.GetModifiers() == wxMOD_ALT) {
      if (text_->IsEnabled() && editable_) OnButtonPressed();
      // Returning without Skip swallows Alt+Enter even when the field is read-only, so it does not
      // go on to the default button.
      return;
    }
    e.Skip();
  });
}

wxString BrowseEdit::GetValue() const { return text_->GetValue(); }

// ChangeValue sends no wxEVT_TEXT, so a value set by code is not reported as typing.
void BrowseEdit::SetValue(const wxString& value) { text_->ChangeValue(value); }

void BrowseEdit::SetEditable(bool editable) {
  editable_ = editable;
  text_->SetEditable(editable);
  UpdateButton();
}

void BrowseEdit::SetFocus() { text_->SetFocus(); }

bool BrowseEdit::Enable(bool enable) {
  // The panel's own state has to change first, since UpdateButton reads IsEnabled().
  const bool changed = wxPanel::Enable(enable);
  UpdateButton();
  return changed;
}

void BrowseEdit::UpdateButton() { button_->Enable(IsEnabled() && editable_); }

void BrowseEdit::OnButtonPressed() {
  if (!IsEnabled() || !editable_) return;
  wxString dir, name;
  const wxFileName current(text_->GetValue());
  // With "/home/a/x.kvq" the dialog opens in "/home/a" with "x.kvq" filled in; an empty or
  // relative path leaves both empty.
  if (current.IsOk() && current.IsAbsolute()) {
    dir = current.GetPath();
    name = current.GetFullName();
  }
  wxFileDialog dlg(this, "Open", dir, name, "Korvo Mailer Project Files (*.kvq)|*.kvq|All files (*.*)|*.*",
                   wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dlg.ShowModal() != wxID_OK) return;
  // The focus comes back to where it was (the field or the button) with
  // the window; moving it here could race keys the user already typed.
  text_->ChangeValue(dlg.GetPath());
  text_->SetInsertionPointEnd();
}

}  // namespace kv::sched::gui
