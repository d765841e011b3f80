// The wizard's Select Data Table page for a database: a table from the
// catalog or an SQL text, opened as the record set.
#pragma once
#include <wx/imaglist.h>

#include "mailer/wizard/source_lists.h"
#include "mailer/wizard/wizard_page.h"

class wxListCtrl;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

namespace kv::mailer::wizard_ui {

class TablePage final : public WizardPage {
 public:
  TablePage(NewProjectWizard* sheet, wxWindow* parent);

  void Activate() override;
  std::optional<wizard::PageId> Next() override;
  void BeforeBack() override;
  void FocusFirst() override;

 private:
  void Mode(bool sql);

  wxRadioButton *table_, *sql_;
  wxStaticText* label_;
  wxListCtrl* list_;
  wxImageList images_;
  wxTextCtrl* text_;
  wxStaticText* busy_;
  wizard::TableList tables_;
};

}  // namespace kv::mailer::wizard_ui
