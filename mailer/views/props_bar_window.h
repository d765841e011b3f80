// The message properties bar docked at the top of the main frame: From and
// Reply-To displays, To (name) and Subject edits, the recipient field
// combo (or the merged address while the preview is active) and the three
// insert buttons. The window only binds controls; views::PropsBar holds the
// rules.
#pragma once
#include <wx/panel.h>

#include "mailer/document/prompts.h"
#include "mailer/document/session.h"
#include "mailer/views/props_bar.h"
#include "platform/com/types.h"

class wxButton;
class wxChoice;
class wxStaticText;
class wxTextCtrl;

namespace kv::mailer {

class PropsBarWindow final : public wxPanel, public views::IPropsBarView {
 public:
  // `commandTarget` receives the buttons' commands as menu commands;
  // `prompter` shows the failures of the bar's work.
  PropsBarWindow(wxWindow* parent, wxWindow* commandTarget, document::Session& session, IPrompter& prompter);

  views::PropsBar& model() { return model_; }
  // Shows the merged address in place of the combo (the preview).
  void ShowMergedAddress(bool merged);
  // A failed engine call inside the bar's work reaches the user here.
  void Report(HRESULT hr);

  // views::IPropsBarView
  void SetFieldList(const std::vector<std::u16string>& names) override;
  void SelectField(int index) override;
  std::u16string FieldText() const override;
  void SetNameText(const std::u16string& text) override;
  void SetSubjectText(const std::u16string& text) override;
  void SetMergedAddress(const std::u16string& text) override;
  std::u16string NameText() const override;
  std::u16string SubjectText() const override;
  void SetFromDisplay(const std::u16string& text) override;
  void SetReplyToDisplay(const std::u16string& text) override;
  void EnableFields(bool enable) override;

 private:
  IPrompter& prompter_;
  wxStaticText* from_;
  wxStaticText* replyTo_;
  wxTextCtrl* name_;
  wxTextCtrl* subject_;
  wxChoice* field_;
  wxTextCtrl* merged_;
  wxButton* buttons_[3];
  views::PropsBar model_;
};

}  // namespace kv::mailer
