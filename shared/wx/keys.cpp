/*
 * Handles keys in a top-level window's key hook, before the focused control gets them. Alt with a
 * letter or digit is matched against the '&' marks in the labels below the window, and the control
 * found is operated according to its kind. A second hook lets Return inside one given field press
 * the default button. Both hooks skip an event they do not use, so that normal handling goes on,
 * and both keep plain pointers that must stay valid while the hook is bound.
 */
#include "shared/wx/keys.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include <cwctype>

namespace kv::wxui {

// A doubled "&&" stands for a plain ampersand and is stepped over: "A && &B" gives 'B'. A label
// without a mark, or with one only at its very end, gives 0.
wxChar MnemonicOf(const wxString& label) {
  for (size_t i = 0; i + 1 < label.size(); ++i) {
    if (label[i] != '&') continue;
    if (label[i + 1] == '&') {
      ++i;
      continue;
    }
    return static_cast<wxChar>(std::towupper(static_cast<wint_t>(label[i + 1])));
  }
  return 0;
}

namespace {

// SetValue on a check box or radio button raises no event, so the handlers would miss the change
// without this one.
void Send(wxControl* control, wxEventType type, int value) {
  wxCommandEvent e(type, control->GetId());
  e.SetEventObject(control);
  e.SetInt(value);
  control->ProcessWindowEvent(e);
}

void FocusField(wxWindow* field) {
  field->SetFocus();
  if (auto* text = dynamic_cast<wxTextCtrl*>(field); text && !text->IsMultiLine()) text->SelectAll();
}

// The first shown, enabled control after a label among its siblings.
bool FocusAfter(wxWindow* label) {
  for (wxWindow* next = label->GetNextSibling(); next; next = next->GetNextSibling()) {
    if (next->IsShown() && next->IsEnabled() && next->AcceptsFocus()) {
      FocusField(next);
      return true;
    }
  }
  return false;
}

// Searches depth first in child order, and the first match wins. Hidden windows are passed over
// with all they contain, as are child windows that are top-level themselves.
bool Activate(wxWindow* w, wxChar key) {
  for (wxWindow* child : w->GetChildren()) {
    if (child->IsTopLevel() || !child->IsShown()) continue;
    auto* control = dynamic_cast<wxControl*>(child);
    if (control && control->IsEnabled() && MnemonicOf(control->GetLabel()) == key) {
      if (auto* radio = dynamic_cast<wxRadioButton*>(control)) {
        radio->SetValue(true);
        radio->SetFocus();
        Send(radio, wxEVT_RADIOBUTTON, 1);
      } else if (auto* check = dynamic_cast<wxCheckBox*>(control)) {
        check->SetValue(!check->GetValue());
        check->SetFocus();
        Send(check, wxEVT_CHECKBOX, check->GetValue() ? 1 : 0);
      } else if (dynamic_cast<wxButton*>(control)) {
        Send(control, wxEVT_BUTTON, 0);
      } else if (dynamic_cast<wxStaticText*>(control)) {
        // A label with nothing to focus after it does not use up the key: the search goes on to
        // the next sibling.
        if (!FocusAfter(control)) continue;
      } else {
        FocusField(control);
      }
      return true;
    }
    if (Activate(child, key)) return true;
  }
  return false;
}

// Climbs the parents from w, which counts as inside itself. A null w, as when no window has the
// focus, gives false.
bool Inside(const wxWindow* w, const wxWindow* ancestor) {
  for (; w; w = w->GetParent())
    if (w == ancestor) return true;
  return false;
}

}  // namespace

bool ActivateMnemonic(wxWindow* top, const wxKeyEvent& e) {
  if (e.GetModifiers() != wxMOD_ALT) return false;
  int key = e.GetKeyCode();
  // MnemonicOf gives upper case, so the key is brought to the same form: 'a' (97) less 32 is 'A'
  // (65).
  if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
  if (!((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9'))) return false;
  return Activate(top, static_cast<wxChar>(key));
}

void BindMnemonics(wxTopLevelWindow* top) {
  top->Bind(wxEVT_CHAR_HOOK, [top](wxKeyEvent& e) {
    if (!ActivateMnemonic(top, e)) e.Skip();
  });
}

void EnterPressesDefault(wxTopLevelWindow* dialog, wxWindow* field) {
  dialog->Bind(wxEVT_CHAR_HOOK, [dialog, field](wxKeyEvent& e) {
    const int key = e.GetKeyCode();
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !e.HasAnyModifiers() &&
        Inside(wxWindow::FindFocus(), field)) {
      auto* button = dynamic_cast<wxButton*>(dialog->GetDefaultItem());
      // Without a default item that is a button, the one with the OK identifier is pressed
      // instead.
      if (!button) button = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK));
      if (button && button->IsEnabled()) {
        Send(button, wxEVT_BUTTON, 0);
        return;
      }
    }
    e.Skip();
  });
}

}  // namespace kv::wxui
