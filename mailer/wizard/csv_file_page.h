// The wizard's CSV Source File page: an existing file or a new one, its
// delimiter and header row.
#pragma once
#include "mailer/wizard/wizard_page.h"

class wxCheckBox;
class wxComboBox;
class wxRadioButton;
class wxTextCtrl;

namespace kv::mailer::wizard_ui {

class CsvPage final : public WizardPage {
 public:
  CsvPage(NewProjectWizard* sheet, wxWindow* parent);

  void Activate() override;
  void FocusFirst() override;
  std::optional<wizard::PageId> Next() override;

 private:
  void Mode(bool createNew);
  void Browse();

  wxRadioButton *existing_, *create_;
  wxTextCtrl* file_;
  wxComboBox* delimiter_;
  wxCheckBox* header_;
};

}  // namespace kv::mailer::wizard_ui
