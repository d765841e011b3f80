/*
 * Offers the merge encoding, the 8-bit header option and the script language, and opens the
 * settings of the chosen language's plug-in. Activate fills both lists and preselects from the
 * open project in properties mode, or from defaults for a new one. UpdatePlugin then sets the
 * Properties button to suit the language. values() reads the controls directly, so it reflects
 * whatever is chosen at the time of the call.
 */
#include "mailer/wizard/general_info_page.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <vector>

#include "mailer/wizard/source_steps.h"
#include "platform/com/bstr.h"
#include "platform/text/text.h"
#include "shared/wx/text.h"

namespace kv::mailer::wizard_ui {

using wizard::PageId;

GeneralInfoPage::GeneralInfoPage(NewProjectWizard* sheet, wxWindow* parent)
    : WizardPage(sheet, parent, PageId::General, "Korvo Mailer - General Information") {
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Information");
  wxWindow* b = box->GetStaticBox();
  auto* charsetLabel = new wxStaticText(b, wxID_ANY, "Default merge &encoding:");
  charset_ = new wxChoice(b, wxID_ANY, wxDefaultPosition, wxSize(300, -1));
  eightBit_ = new wxCheckBox(b, wxID_ANY, "Allo&w 8-bit characters in headers");
  auto* languageLabel =
      new wxStaticText(b, wxID_ANY, "Select scripting l&anguage (only installed languages are available)");
  language_ = new wxChoice(b, wxID_ANY, wxDefaultPosition, wxSize(200, -1));
  properties_ = new wxButton(b, wxID_ANY, "&Properties...");
  properties_->Disable();
  box->Add(charsetLabel, 0, wxALL, 4);
  box->Add(charset_, 0, wxALL, 4);
  box->Add(eightBit_, 0, wxALL, 4);
  box->Add(languageLabel, 0, wxALL, 4);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(language_, 0, wxRIGHT, 6);
  row->Add(properties_, 0);
  box->Add(row, 0, wxALL, 4);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(box, 1, wxEXPAND | wxALL, 8);
  SetSizer(s);
  language_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { UpdatePlugin(); });
  properties_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowPluginProperties(); });
}

void GeneralInfoPage::Activate() {
  WizardPage::Activate();
  const bool props = sheet_->propertiesMode();
  const document::Session& session = services().session();
  std::string projectCharset;
  std::u16string projectLanguage;
  if (props) {
    projectCharset = kv::Utf16ToUtf8(session.Charset());
    projectLanguage = session.ScriptLanguage();
    // Kept for values(), which falls back to it when the list has no entry for the project's
    // language.
    projectLanguage_ = projectLanguage;
    // The two flags are opposites: the box allows raw 8-bit characters, while the session says
    // whether headers are encoded.
    eightBit_->SetValue(!session.EncodeHeaders());
  }
  charset_->Clear();
  // Entries go in with the order of codePages(), because the index PreselectCharset returns is
  // used as the list position.
  for (const auto& [description, entry] : services().codePages()) charset_->Append(wxui::ToWx(description));
  if (auto pick = wizard::PreselectCharset(services().codePages(), props, projectCharset, kv::text::AnsiCodePage()))
    charset_->SetSelection(static_cast<int>(*pick));
  language_->Clear();
  std::vector<std::u16string> languages;
  // A failure is shown but does not stop the page; the list then holds whatever names were
  // returned.
  if (const HRESULT hr = session.ScriptLanguages(&languages); FAILED(hr)) ShowEngineError(services(), hr);
  for (const auto& name : languages) language_->Append(W16(name));
  if (!props) {
    // A new project takes the first language. In properties mode a project language without a
    // match leaves the list unselected, so that it isn't silently replaced.
    if (language_->GetCount() > 0) language_->SetSelection(0);
  } else if (auto pick = wizard::PreselectByPrefix(languages, projectLanguage, false)) {
    language_->SetSelection(static_cast<int>(*pick));
  }
  // Setting a selection from code raises no choice event in wxWidgets, so the button must be
  // updated by hand.
  UpdatePlugin();
}

wizard::GeneralValues GeneralInfoPage::values() const {
  wizard::GeneralValues g;
  g.charsetDescription = wxui::FromWx(charset_->GetStringSelection());
  g.allow8BitHeaders = eightBit_->GetValue();
  g.language = U16(language_->GetStringSelection());
  // A language not installed here stays the project's.
  if (sheet_->propertiesMode() && language_->GetSelection() < 0) g.language = projectLanguage_;
  return g;
}

// Looks the plug-in up by the selected name on each call and keeps nothing, so the result can't
// belong to an earlier choice. The error code comes back through hr.
ComPtr<IKvScriptPlugin> GeneralInfoPage::Plugin(HRESULT* hr) {
  ComPtr<IKvScriptPlugin> plugin;
  *hr = wizard::LanguagePlugin(services().scripts(), U16(language_->GetStringSelection()), &plugin);
  return plugin;
}

void GeneralInfoPage::UpdatePlugin() {
  // Disabled first, so an early return or a failed lookup leaves the button off.
  properties_->Disable();
  if (language_->GetSelection() < 0) return;
  HRESULT hr = S_OK;
  auto plugin = Plugin(&hr);
  // A plug-in that cannot say has no properties to show.
  if (wizard::PluginHasProperties(plugin.get())) properties_->Enable();
  if (FAILED(hr)) ShowEngineError(services(), hr);
}

void GeneralInfoPage::ShowPluginProperties() {
  HRESULT hr = S_OK;
  auto plugin = Plugin(&hr);
  // Without a plug-in, hr still holds the lookup's error, and that is what gets shown.
  if (plugin) hr = wizard::ShowPluginProperties(plugin.get());
  if (FAILED(hr)) ShowEngineError(services(), hr);
}

}  // namespace kv::mailer::wizard_ui
