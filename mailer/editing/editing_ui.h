// Small helpers shared by the CSV editor, the filter dialog and the insert
// dialogs: UTF-16 texts of the engine to and from the toolkit, message boxes
// owned by the window that asks, and the field names' list. What they read
// of the project is project_reads.h's.
#pragma once
#include <wx/arrstr.h>
#include <wx/event.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/window.h>

#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/editing/project_reads.h"
#include "mailer/editing/status.h"

namespace kv::mailer {

wxString WxU(const std::u16string& s);
std::u16string U16(const wxString& s);

// A message box owned by `parent` with the program's caption; `style` as
// wxMessageDialog takes it. Returns the dialog's answer (wxID_YES, ...).
int ShowMessage(wxWindow* parent, const std::u16string& text, long style);
editing::Answer AskYesNoCancel(wxWindow* parent, const std::u16string& question);

wxArrayString ToWxArray(const std::vector<std::u16string>& names);

// The dialog's button row in the platform's order: OK (with `okLabel`,
// the default button), "&Cancel" and "&Help".
wxSizer* DialogButtons(wxDialog* dialog, const char* okLabel);

}  // namespace kv::mailer
