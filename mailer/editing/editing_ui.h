// Small helpers shared by the CSV editor, the filter dialog and the insert
// dialogs: UTF-16 texts of the engine to and from the toolkit, message boxes
// owned by the window that asks, and the project's field names.
#pragma once
#include <wx/arrstr.h>
#include <wx/event.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/window.h>

#include <string>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/editing/status.h"

namespace kv::mailer {

wxString WxU(const std::u16string& s);
std::u16string U16(const wxString& s);

// A message box owned by `parent` with the program's caption; `style` as
// wxMessageDialog takes it. Returns the dialog's answer (wxID_YES, ...).
int ShowMessage(wxWindow* parent, const std::u16string& text, long style);
editing::Answer AskYesNoCancel(wxWindow* parent, const std::u16string& question);

// The field names of the project's data source (empty while none is open).
std::vector<std::u16string> ProjectFieldNames(IKvProject* project);
wxArrayString ToWxArray(const std::vector<std::u16string>& names);

// The project's data provider (null when it has none).
ComPtr<IKvDataProvider> ProjectProvider(IKvProject* project);
// A project is open and its data source is a CSV file ("Edit data" shows).
bool IsCsvProject(IKvProject* project);

// The dialog's button row in the platform's order: OK (with `okLabel`,
// the default button), "&Cancel" and "&Help".
wxSizer* DialogButtons(wxDialog* dialog, const char* okLabel);

}  // namespace kv::mailer
