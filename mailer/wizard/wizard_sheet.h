// The new-project wizard (File New, Data Source Change) and Mail merge
// information: the pages (one file each, on `wizard_ui::WizardPage`) in a
// wxSimplebook, the sheet moving between them and finishing. The sheet owns
// the data provider the pages open and configure; the caller takes it after
// Finish.
#pragma once
#include <wx/dialog.h>

#include <functional>
#include <map>
#include <optional>

#include "engine/KvEngineLib.h"
#include "mailer/core/codepage_table.h"
#include "mailer/document/session.h"
#include "mailer/wizard/navigation.h"
#include "mailer/wizard/page_checks.h"

class wxButton;
class wxSimplebook;
class wxNotebook;

namespace kv::mailer {

class IPrompter;

// What the wizard's pages and the Field Types sheet use of the program.
class WizardServices {
 public:
  WizardServices(document::Session& session, IPrompter& prompter, std::function<const CodePageTable&()> codePages,
                 bool odbcLoaded, bool accessDriverPresent)
      : session_(&session),
        prompter_(&prompter),
        codePages_(std::move(codePages)),
        odbcLoaded_(odbcLoaded),
        accessDriverPresent_(accessDriverPresent) {}

  document::Session& session() const { return *session_; }
  IKvProject* project() const { return session_->project(); }
  IKvScriptManager* scripts() const { return session_->scripts(); }
  IPrompter& prompter() const { return *prompter_; }
  // Built at the first use.
  const CodePageTable& codePages() const { return codePages_(); }
  bool odbcLoaded() const { return odbcLoaded_; }
  bool accessDriverPresent() const { return accessDriverPresent_; }

 private:
  document::Session* session_;
  IPrompter* prompter_;
  std::function<const CodePageTable&()> codePages_;
  bool odbcLoaded_;
  bool accessDriverPresent_;
};

namespace wizard_ui {
class WizardPage;
class MessageInfoPage;
class GeneralInfoPage;
}  // namespace wizard_ui

class NewProjectWizard final : public wxDialog {
 public:
  // `changeMode`: Data Source Change runs the wizard, which ends as soon as
  // the data source is complete.
  NewProjectWizard(wxWindow* parent, const WizardServices& services, ComPtr<IKvDataProvider> provider,
                   bool changeMode);
  // Mail merge information: only the message and general pages, as a
  // property sheet (OK, Cancel, Help) filled from the open project; the
  // sheet's provider stays empty.
  struct PropertiesMode {};
  NewProjectWizard(wxWindow* parent, const WizardServices& services, PropertiesMode);
  ~NewProjectWizard() override;

  // Modal; true on Finish.
  bool Run();

  IKvDataProvider* provider() const { return provider_.get(); }
  const WizardServices& services() const { return services_; }
  wizard::NavState& nav() { return nav_; }
  bool propertiesMode() const { return propertiesMode_; }
  wizard::MessageValues MessageResults() const;
  wizard::GeneralValues GeneralResults() const;
  // Posts the buttons a page offers.
  void SetButtons(const wizard::WizardButtons& b);

 private:
  void ShowPage(wizard::PageId id);
  void OnNext();
  void OnBack();
  void OnFinish();
  void OnHelp();
  void UpdateDbType();
  void OnPropertiesOk();

  WizardServices services_;
  ComPtr<IKvDataProvider> provider_;
  wizard::NavState nav_;
  wxSimplebook* book_ = nullptr;
  std::map<wizard::PageId, wizard_ui::WizardPage*> pages_;
  std::map<wizard::PageId, int> index_;
  wizard::PageId current_ = wizard::PageId::DataSource;
  wizard_ui::MessageInfoPage* message_ = nullptr;
  wizard_ui::GeneralInfoPage* general_ = nullptr;
  wxButton* back_ = nullptr;
  wxButton* next_ = nullptr;
  wxButton* finish_ = nullptr;
  wxNotebook* tabs_ = nullptr;
  bool propertiesMode_ = false;
};

}  // namespace kv::mailer
