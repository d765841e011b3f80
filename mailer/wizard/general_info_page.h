// The wizard's General Information page, also the General tab of Mail merge
// information: the merge encoding, 8-bit headers and the script language.
#pragma once
#include "mailer/wizard/page_checks.h"
#include "mailer/wizard/wizard_page.h"

class wxButton;
class wxCheckBox;
class wxChoice;

namespace kv::mailer::wizard_ui {

class GeneralInfoPage final : public WizardPage {
 public:
  GeneralInfoPage(NewProjectWizard* sheet, wxWindow* parent);

  void Activate() override;
  // Finish: the values stay readable for the command that ran the wizard.
  bool Finish() override { return true; }
  wizard::GeneralValues values() const;

 private:
  ComPtr<IKvScriptPlugin> Plugin(HRESULT* hr);
  void UpdatePlugin();
  void ShowPluginProperties();

  wxChoice* charset_;
  wxCheckBox* eightBit_;
  wxChoice* language_;
  wxButton* properties_;
  std::u16string projectLanguage_;
};

}  // namespace kv::mailer::wizard_ui
