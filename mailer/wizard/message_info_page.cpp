/*
 * Collects the sender, recipient field, reply-to, subject and receipt option of a message. A new
 * project gets its recipient choices from the provider in Activate; in properties mode
 * LoadFromProject fills all controls from the open project. Next copies the controls into values_
 * through Read, checks the sender and picks the following page. Callers of values() therefore see
 * what the last Next or Apply read, not later typing.
 */
#include "mailer/wizard/message_info_page.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gbsizer.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "mailer/document/source_openers.h"

namespace kv::mailer::wizard_ui {

using wizard::PageId;

MessageInfoPage::MessageInfoPage(NewProjectWizard* sheet, wxWindow* parent)
    : WizardPage(sheet, parent, PageId::Message, "Korvo Mailer - Message Information") {
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Information");
  wxWindow* b = box->GetStaticBox();
  // Three columns: the labels, then two halves; the subject spans both.
  auto* g = new wxGridBagSizer(6, 6);
  // Creates a text box, stores it in the member passed in and returns it, so that it can be added
  // to a sizer in the same call.
  auto edit = [&](wxTextCtrl** out) {
    *out = new wxTextCtrl(b, wxID_ANY, "", wxDefaultPosition, wxSize(180, -1));
    return *out;
  };
  auto label = [&](const char* text) { return new wxStaticText(b, wxID_ANY, text); };
  g->Add(label("From:"), wxGBPosition(0, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
  auto* nameCol = new wxBoxSizer(wxVERTICAL);
  // Tab order in wxWidgets follows creation order, so the controls are created in the order the
  // user should walk through them: the name, then the address, row by row.
  nameCol->Add(label("Enter your &name..."));
  nameCol->Add(edit(&senderName_), 0, wxEXPAND);
  auto* mailCol = new wxBoxSizer(wxVERTICAL);
  mailCol->Add(label("and &e-mail address"));
  mailCol->Add(edit(&senderEmail_), 0, wxEXPAND);
  g->Add(nameCol, wxGBPosition(0, 1), wxDefaultSpan, wxEXPAND);
  g->Add(mailCol, wxGBPosition(0, 2), wxDefaultSpan, wxEXPAND);
  g->Add(label("&To:"), wxGBPosition(1, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
  auto* toCol = new wxBoxSizer(wxVERTICAL);
  toCol->Add(label("Enter the recepient name..."));
  toCol->Add(edit(&receiptName_), 0, wxEXPAND);
  auto* fieldCol = new wxBoxSizer(wxVERTICAL);
  fieldCol->Add(label("Choose the field in the database that contain the recepient e-mail addresses"));
  // The list and the note share one cell, and ShowRecipientList shows one of them at a time.
  recipient_ = new wxChoice(b, wxID_ANY);
  note_ = new wxStaticText(b, wxID_ANY,
                           "Note: You can enter in the recipient's name and email address later using fields "
                           "from your database.");
  // Wrapping keeps the long note from forcing its column wide.
  note_->Wrap(280);
  fieldCol->Add(recipient_, 0, wxEXPAND);
  fieldCol->Add(note_, 0, wxEXPAND);
  g->Add(toCol, wxGBPosition(1, 1), wxDefaultSpan, wxEXPAND);
  g->Add(fieldCol, wxGBPosition(1, 2), wxDefaultSpan, wxEXPAND);
  g->Add(label("&Reply-To:"), wxGBPosition(2, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
  auto* rnCol = new wxBoxSizer(wxVERTICAL);
  rnCol->Add(label("Enter the reply-to name..."));
  rnCol->Add(edit(&replyName_), 0, wxEXPAND);
  auto* reCol = new wxBoxSizer(wxVERTICAL);
  reCol->Add(label("and e-mail address"));
  reCol->Add(edit(&replyEmail_), 0, wxEXPAND);
  g->Add(rnCol, wxGBPosition(2, 1), wxDefaultSpan, wxEXPAND);
  g->Add(reCol, wxGBPosition(2, 2), wxDefaultSpan, wxEXPAND);
  g->Add(label("&Subject:"), wxGBPosition(3, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
  auto* sCol = new wxBoxSizer(wxVERTICAL);
  sCol->Add(label("Enter the subject of the e-mail message"));
  sCol->Add(edit(&subject_), 0, wxEXPAND);
  // One row high and two columns wide, covering columns 1 and 2, the same two that grow with the
  // window.
  g->Add(sCol, wxGBPosition(3, 1), wxGBSpan(1, 2), wxEXPAND);
  g->AddGrowableCol(1);
  g->AddGrowableCol(2);
  box->Add(g, 1, wxEXPAND | wxALL, 4);
  receipt_ = new wxCheckBox(b, wxID_ANY,
                            "Request a &Return Receipt from all e-mail recipients            (the receipt is sent "
                            "to the Reply-To address)");
  box->Add(receipt_, 0, wxALL, 4);
  // The label helper takes a C string, so the text goes through a temporary std::string, which
  // lives until the call is over.
  box->Add(label(std::string(wizard::kFieldHintText).c_str()), 0, wxALL, 4);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(box, 1, wxEXPAND | wxALL, 8);
  SetSizer(s);
}

void MessageInfoPage::Activate() {
  WizardPage::Activate();
  // Properties mode skips this part because LoadFromProject has filled the list, and filling it
  // again would replace the project's recipient field with the first one.
  if (!sheet_->propertiesMode()) {
    recipient_->Clear();
    // If no names can be had, the list stays empty and the note takes its place.
    if (auto names = document::FieldNames(provider()))
      for (const auto& n : *names) recipient_->Append(W16(n));
    if (recipient_->GetCount() > 0) recipient_->SetSelection(0);
  }
  ShowRecipientList();
}

void MessageInfoPage::LoadFromProject() {
  IKvProject* project = services().project();
  wizard::MessageValues v;
  HRESULT hr = wizard::ReadMessageValues(project, &v);
  // The error is shown and loading goes on with whatever values were read, so no control keeps
  // text from before.
  if (FAILED(hr)) ShowEngineError(services(), hr);
  // ChangeValue sets the text without sending a text event, unlike SetValue, so loading doesn't
  // look like typing.
  senderName_->ChangeValue(W16(v.senderName));
  senderEmail_->ChangeValue(W16(v.senderEmail));
  receiptName_->ChangeValue(W16(v.receiptName));
  replyName_->ChangeValue(W16(v.replyToName));
  replyEmail_->ChangeValue(W16(v.replyToEmail));
  subject_->ChangeValue(W16(v.subject));
  receipt_->SetValue(v.returnReceipt);
  // Remembered even when the list has no such field, since Read needs it if nothing is selected.
  projectRecipient_ = v.recipientField;
  recipient_->Clear();
  if (auto names = services().session().FieldNames()) {
    for (const auto& n : *names) recipient_->Append(W16(n));
    // Without a match the list stays unselected, and Read then returns the remembered name.
    if (auto pick = wizard::PreselectByPrefix(*names, v.recipientField, false))
      recipient_->SetSelection(static_cast<int>(*pick));
  }
  ShowRecipientList();
}

// Goes by the list's count, so it has to run after the list is filled. Layout is needed because a
// sizer gives no space to a hidden control until it is laid out again.
void MessageInfoPage::ShowRecipientList() {
  const bool any = recipient_->GetCount() > 0;
  recipient_->Show(any);
  note_->Show(!any);
  Layout();
}

std::optional<PageId> MessageInfoPage::Next() {
  // Read before the check, so values_ holds the current input even when the check fails.
  values_ = Read();
  const wizard::SenderCheck r = wizard::ValidateSender(values_);
  if (!r.ok) {
    // The message comes first and the focus after it, so the cursor ends up in the box the check
    // named.
    ShowText(services(), r.message, MsgIcon::None);
    (r.focus == wizard::SenderFocus::Name ? senderName_ : senderEmail_)->SetFocus();
    return std::nullopt;
  }
  // In properties mode a page id is still returned because Apply tests only whether there is one;
  // an empty result would count as a failed check.
  return sheet_->propertiesMode() ? std::optional<PageId>(PageId::General) : WizardPage::Next();
}

wizard::MessageValues MessageInfoPage::Read() const {
  wizard::MessageValues v;
  v.senderName = U16(senderName_->GetValue());
  v.senderEmail = U16(senderEmail_->GetValue());
  v.receiptName = U16(receiptName_->GetValue());
  // An unselected list gives an empty name, which for a new project means that no recipient field
  // was chosen.
  v.recipientField = recipient_->GetSelection() >= 0 ? U16(recipient_->GetStringSelection()) : std::u16string();
  // A project whose source lists no such field keeps its own.
  if (sheet_->propertiesMode() && recipient_->GetSelection() < 0) v.recipientField = projectRecipient_;
  v.replyToName = U16(replyName_->GetValue());
  v.replyToEmail = U16(replyEmail_->GetValue());
  v.subject = U16(subject_->GetValue());
  v.returnReceipt = receipt_->GetValue();
  return v;
}

}  // namespace kv::mailer::wizard_ui
