// The wizard's Select Data Table page for a workbook the engine reads
// directly: a named table or a range of cells.
#pragma once
#include <wx/imaglist.h>

#include "mailer/wizard/wizard_page.h"

class wxCheckBox;
class wxComboBox;
class wxListCtrl;
class wxRadioButton;
class wxStaticText;

namespace kv::mailer::wizard_ui {

class WorkbookPage final : public WizardPage {
 public:
  WorkbookPage(NewProjectWizard* sheet, wxWindow* parent);

  void Activate() override;
  std::optional<wizard::PageId> Next() override;
  void BeforeBack() override;

 private:
  HRESULT FillLists();
  void Mode(bool range);

  wxRadioButton *table_, *range_;
  wxStaticText* label_;
  wxListCtrl* list_;
  wxImageList images_;
  wxComboBox* rangeText_;
  wxStaticText* example_;
  wxCheckBox* track_;
  wxCheckBox* header_;
};

}  // namespace kv::mailer::wizard_ui
