// The base of the wizard's pages and the small helpers they share: texts
// between UTF-16 and wxString, the error box, the kind images of the lists.
// Each page binds its controls to the wizard's core (mailer/wizard); the
// sheet (wizard_sheet.*) moves between them.
#pragma once
#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/panel.h>

#include <optional>
#include <string>
#include <string_view>

#include "mailer/document/prompts.h"
#include "mailer/wizard/navigation.h"
#include "mailer/wizard/wizard_sheet.h"
#include "platform/com/types.h"

namespace kv::mailer::wizard_ui {

wxString W16(std::u16string_view s);
std::u16string U16(const wxString& s);

void ShowText(const WizardServices& services, std::u16string_view text, MsgIcon icon = MsgIcon::Error);
void ShowEngineError(const WizardServices& services, HRESULT hr);

std::string CurrentDir();

// A small square image with a letter, for lists that show kinds.
wxBitmap KindImage(const wxColour& colour, const wxString& letter);

class WizardPage : public wxPanel {
 public:
  WizardPage(NewProjectWizard* sheet, wxWindow* parent, wizard::PageId id, const char* caption)
      : wxPanel(parent), sheet_(sheet), id_(id), caption_(caption) {}
  wizard::PageId id() const { return id_; }
  const wxString& caption() const { return caption_; }
  virtual void Activate() { sheet_->SetButtons(wizard::ButtonsFor(id_, sheet_->nav())); }
  // The page after a successful Next; nullopt keeps the page.
  virtual std::optional<wizard::PageId> Next() { return wizard::NextAfter(id_, sheet_->nav()); }
  // Finish on this page: true ends the wizard.
  virtual bool Finish() { return Next().has_value(); }
  virtual void BeforeBack() {}
  virtual int HelpTopic() { return wizard::HelpTopicFor(id_, sheet_->nav()); }
  // Where the keyboard starts on the page.
  virtual void FocusFirst() { SetFocus(); }

 protected:
  const WizardServices& services() { return sheet_->services(); }
  IKvDataProvider* provider() { return sheet_->provider(); }
  wizard::NavState& nav() { return sheet_->nav(); }
  NewProjectWizard* sheet_;

 private:
  wizard::PageId id_;
  wxString caption_;
};

}  // namespace kv::mailer::wizard_ui
