#include "mailer/src/file_new.h"

#include <wx/docview.h>

#include "mailer/src/app.h"
#include "mailer/src/wx_prompter.h"
#include "platform/text/text.h"

namespace kv::mailer {
namespace {

// Whether this build has the new-project wizard.
constexpr bool kWizardBuilt = false;

// The wizard: true on Finish, with the new project made on the
// application's project (CreateNew, its data provider, the wizard's values).
bool RunNewProjectWizard(MailerApp&) { return false; }

class FrameNewProjectHost final : public docs::NewProjectHost {
 public:
  FrameNewProjectHost(MailerApp& app, bool mainWindowShown) : app_(app), shown_(mainWindowShown) {}

  bool TakeWizardSkipped() override {
    const bool skipped = app_.wizardSkipped();
    app_.setWizardSkipped(false);
    // Without a wizard, New goes the way of a skipped one: the framework's
    // New asks about the open project's changes itself.
    return skipped || !kWizardBuilt;
  }
  bool HasDocument() override { return Document() != nullptr; }
  bool SaveModified() override {
    wxDocument* d = Document();
    return !d || d->OnSaveModified();
  }
  bool RunWizard() override { return RunNewProjectWizard(app_); }
  HRESULT ApplyWizard() override {
    // The wizard has made the project; the framework's New keeps it.
    app_.setNewProjectPrepared(true);
    return S_OK;
  }
  bool MainWindowExists() override { return shown_; }
  void SetModified(bool modified) override {
    if (wxDocument* d = Document()) d->Modify(modified);
  }
  void FrameworkNew() override {
    if (!app_.docManager()->CreateNewDocument()) app_.setNewProjectPrepared(false);
  }
  void ShowError(std::u16string_view text) override {
    app_.prompter().Message(kv::text::Utf16ToUtf8(std::u16string(text)), MsgButtons::Ok, MsgIcon::Error);
  }

 private:
  wxDocument* Document() const { return app_.docManager()->GetCurrentDocument(); }

  MailerApp& app_;
  bool shown_;
};

}  // namespace

docs::NewOutcome RunFileNewCommand(MailerApp& app, bool mainWindowShown) {
  FrameNewProjectHost host(app, mainWindowShown);
  return docs::RunFileNew(host);
}

}  // namespace kv::mailer
