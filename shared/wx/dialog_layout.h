// Layout steps the programs' dialogs share: a right-aligned row of buttons
// and the outer margin, fitting and centring every dialog ends with.
#pragma once
#include <initializer_list>
#include <utility>

class wxDialog;
class wxSizer;
class wxWindow;

namespace kv::wxui {

// Buttons (identifier, label with its mnemonic) right-aligned in a row;
// `defaultId` is the one Return presses.
wxSizer* ButtonRow(wxWindow* parent, std::initializer_list<std::pair<int, const char*>> buttons, int defaultId);

// Puts `body` inside the dialog's margin, fits the dialog and centres it on
// its parent.
void FinishDialog(wxDialog* d, wxSizer* body);

}  // namespace kv::wxui
