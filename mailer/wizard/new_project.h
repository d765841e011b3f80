// The commands that run the new-project wizard and the field types sheet:
// File New (through document::RunFileNew) and Field Types of the Database menu.
#pragma once
// Before any toolkit header: GLib defines TRUE and FALSE as macros.
#include "platform/com/types.h"
#include <wx/window.h>

#include "engine/KvEngineLib.h"
#include "mailer/document/mail_commands.h"

namespace kv::mailer {

class MailerApp;

// File New; `atStartup` when the program's first document is made (a
// cancelled wizard then still gives an empty project).
document::NewOutcome RunNewProject(MailerApp& app, wxWindow* parent, bool atStartup = false);
// The Field Types sheet on the project's source (the Database menu's caption
// unless another is given).
void RunFieldTypes(MailerApp& app, wxWindow* parent, const wxString& caption = "Field types");
// Mail merge information on the open project: OK stores the message and
// general values, marks the document modified and updates the views.
void RunMergeInformation(MailerApp& app, wxWindow* frame);
// Data Source Change's wizard on a new provider, the program's source-change
// flag set meanwhile: true on Finish, with the new provider in *out.
bool RunSourceChangeWizard(MailerApp& app, wxWindow* parent, ComPtr<IKvDataProvider>* out);

}  // namespace kv::mailer
