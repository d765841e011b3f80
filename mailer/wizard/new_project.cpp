#include "mailer/wizard/new_project.h"

#include <wx/docview.h>

#include "mailer/document/engine_errors.h"
#include "mailer/src/app.h"
#include "mailer/src/document.h"
#include "mailer/wizard/wizard_sheet.h"
#include "mailer/src/wx_prompter.h"
#include "shared/wx/text.h"
#include "platform/com/create.h"
#include "platform/text/text.h"

namespace kv::mailer {
namespace {

class WizardNewHost final : public document::NewProjectHost {
 public:
  WizardNewHost(MailerApp& app, wxWindow* parent, bool atStartup)
      : app_(app), parent_(parent), atStartup_(atStartup) {}

  bool TakeWizardSkipped() override {
    const bool skipped = app_.wizardSkipped();
    app_.setWizardSkipped(false);
    return skipped;
  }
  bool HasDocument() override { return Document() != nullptr; }
  bool SaveModified() override {
    wxDocument* d = Document();
    return !d || d->OnSaveModified();
  }
  bool RunWizard() override {
    ComPtr<IKvDataProvider> provider;
    HRESULT hr = kv::CreateInstance(CLSID_KvDataProvider, &provider);
    if (FAILED(hr)) {
      ShowError(document::EngineErrorText(hr));
      return false;
    }
    NewProjectWizard wizard(parent_, app_, provider, false);
    if (!wizard.Run()) {
      provider->CloseDb();
      return false;
    }
    provider_ = provider;
    message_ = wizard.MessageResults();
    general_ = wizard.GeneralResults();
    return true;
  }
  HRESULT ApplyWizard() override {
    applied_ = true;
    const HRESULT hr =
        wizard::CreateProjectFromWizard(app_.project(), provider_.get(), message_, general_, app_.codePages());
    // The views show the new project as a newly opened one.
    if (SUCCEEDED(hr)) app_.session().Adopted();
    return hr;
  }
  bool MainWindowExists() override { return !atStartup_; }
  void SetModified(bool modified) override {
    if (wxDocument* d = Document()) d->Modify(modified);
  }
  void FrameworkNew() override {
    wxDocument* d = Document();
    if (applied_ && d) {
      // The single document stays and shows the project the wizard made.
      d->SetTitle("Untitled");
      d->SetDocumentSaved(false);
      d->SetFilename(wxEmptyString, true);
      d->UpdateAllViews();
      return;
    }
    if (applied_) app_.documentHooks().keepProjectOnNextNew = true;
    app_.docManager()->CreateNewDocument();
  }
  void ShowError(std::u16string_view text) override {
    app_.prompter().Message(kv::Utf16ToUtf8(text), MsgButtons::Ok, MsgIcon::Error);
  }

 private:
  wxDocument* Document() const { return app_.docManager()->GetCurrentDocument(); }
  MailerApp& app_;
  wxWindow* parent_;
  ComPtr<IKvDataProvider> provider_;
  wizard::MessageValues message_;
  wizard::GeneralValues general_;
  bool atStartup_;
  bool applied_ = false;
};

}  // namespace

document::NewOutcome RunNewProject(MailerApp& app, wxWindow* parent, bool atStartup) {
  WizardNewHost host(app, parent, atStartup);
  return document::RunFileNew(host);
}

bool RunSourceChangeWizard(MailerApp& app, wxWindow* parent, ComPtr<IKvDataProvider>* out) {
  ComPtr<IKvDataProvider> provider;
  const HRESULT hr = kv::CreateInstance(CLSID_KvDataProvider, &provider);
  if (FAILED(hr)) {
    app.prompter().Message(kv::Utf16ToUtf8(document::EngineErrorText(hr)), MsgButtons::Ok, MsgIcon::Error);
    return false;
  }
  app.setDataSourceChange(true);
  NewProjectWizard wizard(parent, app, provider, true);
  const bool finished = wizard.Run();
  app.setDataSourceChange(false);
  if (!finished) {
    provider->CloseDb();
    return false;
  }
  *out = provider;
  return true;
}

void RunFieldTypes(MailerApp& app, wxWindow* parent, const wxString& caption) {
  ComPtr<IKvDataProvider> provider;
  const HRESULT hr = app.project()->get_DataProvider(provider.ReleaseAndGetAddressOf());
  if (FAILED(hr) || !provider) {
    app.prompter().Message(kv::Utf16ToUtf8(document::EngineErrorText(FAILED(hr) ? hr : E_FAIL)), MsgButtons::Ok,
                           MsgIcon::Error);
    return;
  }
  ShowFieldTypesSheet(parent, app, provider.get(), caption);
}

void RunMergeInformation(MailerApp& app, wxWindow* frame) {
  wizard::MessageValues message;
  wizard::GeneralValues general;
  {
    NewProjectWizard sheet(frame, app, NewProjectWizard::PropertiesMode{});
    if (!sheet.Run()) return;
    message = sheet.MessageResults();
    general = sheet.GeneralResults();
  }
  // What the editors hold goes into the project before anything is stored
  // (the reload below would store it too).
  HRESULT hr = app.session().StoreTexts();
  if (SUCCEEDED(hr)) hr = wizard::StoreWizardValues(app.project(), message, general, app.codePages());
  wxDocument* d = app.docManager()->GetCurrentDocument();
  if (d) d->Modify(true);
  // Updating the views configures both editors again for the script
  // language and lets the properties bar show the project's values.
  if (d) d->UpdateAllViews();
  if (FAILED(hr))
    app.prompter().Message(kv::Utf16ToUtf8(document::EngineErrorText(hr)), MsgButtons::Ok, MsgIcon::Error);
}

}  // namespace kv::mailer
