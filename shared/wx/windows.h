// Window chores the programs share: the help page or a box saying why it
// could not open, and bringing the one running instance's window to the front.
#pragma once
#include <wx/string.h>

#include "shared/help_launcher.h"

class wxWindow;
class wxTopLevelWindow;

namespace kv::wxui {

// Opens the help page of `topicId`; when it cannot be opened, an error box
// over `parent` with `caption` says why.
void ShowHelpOrError(wxWindow* parent, int topicId, const kv::shared::HelpOptions& options, const wxString& caption);

// wxMessageBox's answer (wxOK, wxYES, wxNO, wxCANCEL) from a box at least as
// wide as its caption: a short text in a box of the toolkit's own cuts the
// caption in the title bar ("Task options" for "Select a task").
int CaptionWideMessageBox(wxWindow* parent, const wxString& text, const wxString& caption, long style);

// The programs' icon (the desktop theme's "mail-send", as the desktop entry
// names it) on a window that draws none of its own.
void SetProgramIcon(wxTopLevelWindow* window);

// Shown, not minimised, raised above the other windows: what a second start
// of a single-instance program asks of the first one's window.
void BringToFront(wxTopLevelWindow* window);

}  // namespace kv::wxui
