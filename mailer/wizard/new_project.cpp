/*
 * Runs the wizard sheets and carries their results into the engine's project and the wx document.
 * For File New the control is inverted: document::RunFileNew decides the steps and calls back into
 * a host object, which keeps the wizard's provider and page values from one call to the next.
 * Source change and merge information run their sheet directly and act on its result at once.
 * Where no provider can be had, the user gets a message and the command ends.
 */
#include "mailer/wizard/new_project.h"

#include <wx/docview.h>

#include "mailer/wizard/source_steps.h"
#include "mailer/document/engine_errors.h"
#include "mailer/wizard/field_types_page.h"
#include "shared/wx/text.h"
#include "platform/com/create.h"
#include "platform/text/text.h"

namespace kv::mailer {
namespace {

// Refers to the services without owning them, so an instance must not outlive them; RunNewProject
// keeps it on its own stack for one command. The applied_ flag links ApplyWizard to the later
// FrameworkNew.
class WizardNewHost final : public document::NewProjectHost {
 public:
  WizardNewHost(const NewProjectServices& services, wxWindow* parent, bool atStartup)
      : services_(services), parent_(parent), atStartup_(atStartup) {}

  // The callback is optional, and calling an empty std::function throws; the test in front makes a
  // missing one count as "not skipped".
  bool TakeWizardSkipped() override { return services_.takeWizardSkipped && services_.takeWizardSkipped(); }
  bool HasDocument() override { return Document() != nullptr; }
  bool SaveModified() override {
    wxDocument* d = Document();
    // With no document there is nothing to save, so the command may go on; otherwise the answer of
    // wxDocument's own save prompt decides.
    return !d || d->OnSaveModified();
  }
  bool RunWizard() override {
    ComPtr<IKvDataProvider> provider;
    HRESULT hr = kv::CreateInstance(CLSID_KvDataProvider, &provider);
    if (FAILED(hr)) {
      ShowError(document::EngineErrorText(hr));
      return false;
    }
    NewProjectWizard wizard(parent_, services_.wizard, provider, false);
    if (!wizard.Run()) {
      wizard::CloseSource(provider.get());
      return false;
    }
    // The results are kept only after Finish. ApplyWizard therefore relies on an earlier RunWizard
    // that returned true; until then provider_ is null.
    provider_ = provider;
    message_ = wizard.MessageResults();
    general_ = wizard.GeneralResults();
    return true;
  }
  HRESULT ApplyWizard() override {
    applied_ = true;
    const HRESULT hr =
        wizard::CreateProjectFromWizard(services_.wizard.project(), provider_.get(), message_, general_,
                                        services_.wizard.codePages());
    // The views show the new project as a newly opened one.
    if (SUCCEEDED(hr)) services_.wizard.session().Adopted();
    return hr;
  }
  bool MainWindowExists() override { return !atStartup_; }
  void SetModified(bool modified) override {
    if (wxDocument* d = Document()) d->Modify(modified);
  }
  // Without an applied wizard this is the framework's plain New. With one and an open document,
  // that document is reused and relabelled; with one and no document, a new document is made
  // around the project.
  void FrameworkNew() override {
    wxDocument* d = Document();
    if (applied_ && d) {
      // The single document stays and shows the project the wizard made.
      d->SetTitle("Untitled");
      // While the saved flag is off, wxDocument's Save goes through Save As instead of writing
      // straight to a file.
      d->SetDocumentSaved(false);
      d->SetFilename(wxEmptyString, true);
      d->UpdateAllViews();
      return;
    }
    // Has to come before CreateNewDocument, because the request to keep the project concerns the
    // very next new document.
    if (applied_ && services_.keepProjectOnNextNew) services_.keepProjectOnNextNew();
    services_.docManager->CreateNewDocument();
  }
  void ShowError(std::u16string_view text) override {
    services_.wizard.prompter().Message(kv::Utf16ToUtf8(text), MsgButtons::Ok, MsgIcon::Error);
  }

 private:
  wxDocument* Document() const { return services_.docManager->GetCurrentDocument(); }
  const NewProjectServices& services_;
  wxWindow* parent_;
  ComPtr<IKvDataProvider> provider_;
  wizard::MessageValues message_;
  wizard::GeneralValues general_;
  bool atStartup_;
  bool applied_ = false;
};

}  // namespace

document::NewOutcome RunNewProject(const NewProjectServices& services, wxWindow* parent, bool atStartup) {
  WizardNewHost host(services, parent, atStartup);
  return document::RunFileNew(host);
}

bool RunSourceChangeWizard(const NewProjectServices& services, wxWindow* parent, ComPtr<IKvDataProvider>* out) {
  ComPtr<IKvDataProvider> provider;
  const HRESULT hr = kv::CreateInstance(CLSID_KvDataProvider, &provider);
  if (FAILED(hr)) {
    services.wizard.prompter().Message(kv::Utf16ToUtf8(document::EngineErrorText(hr)), MsgButtons::Ok,
                                       MsgIcon::Error);
    return false;
  }
  if (services.setDataSourceChange) services.setDataSourceChange(true);
  NewProjectWizard wizard(parent, services.wizard, provider, true);
  const bool finished = wizard.Run();
  // Cleared before the result is looked at, so both returns below leave the flag off. A failed
  // provider creation returns before it is ever set.
  if (services.setDataSourceChange) services.setDataSourceChange(false);
  if (!finished) {
    wizard::CloseSource(provider.get());
    return false;
  }
  *out = provider;
  return true;
}

void RunFieldTypes(const NewProjectServices& services, wxWindow* parent, const wxString& caption) {
  ComPtr<IKvDataProvider> provider;
  const HRESULT hr = wizard::ProjectProvider(services.wizard.project(), &provider);
  // The call can succeed and still give no provider; E_FAIL then serves as the code from which the
  // message is made.
  if (FAILED(hr) || !provider) {
    services.wizard.prompter().Message(kv::Utf16ToUtf8(document::EngineErrorText(FAILED(hr) ? hr : E_FAIL)),
                                       MsgButtons::Ok, MsgIcon::Error);
    return;
  }
  ShowFieldTypesSheet(parent, services.wizard, provider.get(), caption);
}

void RunMergeInformation(const NewProjectServices& services, wxWindow* frame) {
  wizard::MessageValues message;
  wizard::GeneralValues general;
  {
    // The inner block copies the values out and destroys the sheet before the project is touched;
    // a cancelled sheet leaves project and document as they were.
    NewProjectWizard sheet(frame, services.wizard, NewProjectWizard::PropertiesMode{});
    if (!sheet.Run()) return;
    message = sheet.MessageResults();
    general = sheet.GeneralResults();
  }
  // What the editors hold goes into the project before anything is stored
  // (the reload below would store it too).
  HRESULT hr = services.wizard.session().StoreTexts();
  if (SUCCEEDED(hr))
    hr = wizard::StoreWizardValues(services.wizard.project(), message, general, services.wizard.codePages());
  wxDocument* d = services.docManager->GetCurrentDocument();
  // Done even when hr is a failure, since StoreWizardValues may have written several values before
  // the one that failed.
  if (d) d->Modify(true);
  // Updating the views configures both editors again for the script
  // language and lets the properties bar show the project's values.
  if (d) d->UpdateAllViews();
  if (FAILED(hr))
    services.wizard.prompter().Message(kv::Utf16ToUtf8(document::EngineErrorText(hr)), MsgButtons::Ok,
                                       MsgIcon::Error);
}

}  // namespace kv::mailer
