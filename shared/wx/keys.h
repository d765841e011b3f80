// Keyboard habits of a dialog that GTK does not give a wxWidgets window on
// its own: Alt and the underlined letter of a label moves to the field after
// the label (GTK knows no label-to-field link here), and Enter in a composite
// field (date and time pickers) presses the default button.
#pragma once
#include <wx/event.h>
#include <wx/string.h>

class wxWindow;
class wxTopLevelWindow;

namespace kv::wxui {

// The mnemonic letter of a label ("&Project file:" gives 'P'), upper case;
// 0 when none ("&&" is a plain ampersand).
wxChar MnemonicOf(const wxString& label);

// Alt+letter over `top`'s shown, enabled controls: presses the button,
// selects the radio button, toggles the check box, or focuses the control
// after the label (its text selected). False when no control has that
// mnemonic or the key is no Alt+letter.
bool ActivateMnemonic(wxWindow* top, const wxKeyEvent& e);

// Binds ActivateMnemonic to `top`'s key hook; other keys pass on.
void BindMnemonics(wxTopLevelWindow* top);

// Presses the default button (else OK) of `dialog` when Enter without
// modifiers arrives while the focus is inside `field`.
void EnterPressesDefault(wxTopLevelWindow* dialog, wxWindow* field);

}  // namespace kv::wxui
