// The wizard's Message Information page, also the Message Properties tab of
// Mail merge information: sender, recipient field, reply-to, subject.
#pragma once
#include "mailer/wizard/page_checks.h"
#include "mailer/wizard/wizard_page.h"

class wxCheckBox;
class wxChoice;
class wxStaticText;
class wxTextCtrl;

namespace kv::mailer::wizard_ui {

class MessageInfoPage final : public WizardPage {
 public:
  MessageInfoPage(NewProjectWizard* sheet, wxWindow* parent);

  void Activate() override;
  // Properties mode: the open project's values, and its provider's fields
  // with the project's recipient field selected.
  void LoadFromProject();
  // Properties mode's OK: the sender checks; false keeps the sheet open.
  bool Apply() { return Next().has_value(); }
  const wizard::MessageValues& values() const { return values_; }

 private:
  void ShowRecipientList();
  std::optional<wizard::PageId> Next() override;
  wizard::MessageValues Read() const;

  wxTextCtrl *senderName_, *senderEmail_, *receiptName_, *replyName_, *replyEmail_, *subject_;
  wxChoice* recipient_;
  wxStaticText* note_;
  wxCheckBox* receipt_;
  wizard::MessageValues values_;
  std::u16string projectRecipient_;
};

}  // namespace kv::mailer::wizard_ui
