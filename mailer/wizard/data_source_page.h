// The wizard's Data Source page: the kind of source, and opening it.
#pragma once
#include "mailer/wizard/wizard_page.h"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxRadioButton;
class wxStaticText;

namespace kv::mailer::wizard_ui {

class DataSourcePage final : public WizardPage {
 public:
  DataSourcePage(NewProjectWizard* sheet, wxWindow* parent);

  void Activate() override;
  std::optional<wizard::PageId> Next() override;
  int HelpTopic() override;

 private:
  void Choose(wxRadioButton* r, bool click);
  void FillList();
  void Manage();
  void Busy(bool shown);

  // These pointers start with no value, so the constructor has to create the controls before
  // another method reads them. wxWidgets deletes child windows together with their parent, so the
  // page needs no destructor to free them.
  wxRadioButton *odbc_, *fileDsn_, *access_, *excel_, *csv_;
  wxStaticText* label_;
  wxChoice* dsn_;
  wxButton* manage_;
  wxCheckBox* direct_;
  wxStaticText* busy_;
  bool readerAvailable_ = false;
};

}  // namespace kv::mailer::wizard_ui
