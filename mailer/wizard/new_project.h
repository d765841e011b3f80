// The commands that run the new-project wizard and the field types sheet:
// File New (through document::RunFileNew) and Field Types of the Database menu.
#pragma once
#include <wx/docview.h>
#include <wx/window.h>

#include <functional>

#include "engine/KvEngineLib.h"
#include "mailer/document/mail_commands.h"
#include "mailer/wizard/wizard_sheet.h"

namespace kv::mailer {

// What the commands use of the program.
struct NewProjectServices {
  WizardServices wizard;
  wxDocManager* docManager = nullptr;
  // Whether the user skipped the start-up wizard; asking clears it.
  std::function<bool()> takeWizardSkipped;
  // The old document's close and the next new document keep the project
  // (File New hands a project the wizard made to the framework's New).
  std::function<void()> keepProjectOnNextNew;
  // Set while Data Source Change runs the wizard.
  std::function<void(bool)> setDataSourceChange;
};

// File New; `atStartup` when the program's first document is made (a
// cancelled wizard then still gives an empty project).
document::NewOutcome RunNewProject(const NewProjectServices& services, wxWindow* parent, bool atStartup = false);
// The Field Types sheet on the project's source (the Database menu's caption
// unless another is given).
void RunFieldTypes(const NewProjectServices& services, wxWindow* parent, const wxString& caption = "Field types");
// Mail merge information on the open project: OK stores the message and
// general values, marks the document modified and updates the views.
void RunMergeInformation(const NewProjectServices& services, wxWindow* frame);
// Data Source Change's wizard on a new provider, the program's source-change
// flag set meanwhile: true on Finish, with the new provider in *out.
bool RunSourceChangeWizard(const NewProjectServices& services, wxWindow* parent, ComPtr<IKvDataProvider>* out);

}  // namespace kv::mailer
