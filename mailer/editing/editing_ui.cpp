#include "mailer/editing/editing_ui.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>

#include <cwctype>

#include "mailer/core/texts.h"
#include "mailer/document/source_openers.h"
#include "mailer/src/wx_text.h"
#include "platform/com/bstr.h"

namespace kv::mailer {

wxString WxU(const std::u16string& s) { return Wx(kv::Utf16ToUtf8(s)); }
std::u16string U16(const wxString& s) { return kv::Utf8ToUtf16(Utf8(s)); }

int ShowMessage(wxWindow* parent, const std::u16string& text, long style) {
  wxMessageDialog dlg(parent, WxU(text), texts::kAppTitle, style);
  return dlg.ShowModal();
}

editing::Answer AskYesNoCancel(wxWindow* parent, const std::u16string& question) {
  switch (ShowMessage(parent, question, wxYES_NO | wxCANCEL | wxICON_QUESTION)) {
    case wxID_YES: return editing::Answer::Yes;
    case wxID_NO: return editing::Answer::No;
    default: return editing::Answer::Cancel;
  }
}

ComPtr<IKvDataProvider> ProjectProvider(IKvProject* project) {
  ComPtr<IKvDataProvider> dp;
  if (!project || FAILED(project->get_DataProvider(dp.ReleaseAndGetAddressOf()))) return nullptr;
  return dp;
}

bool IsCsvProject(IKvProject* project) {
  VARIANT_BOOL open = VARIANT_FALSE;
  if (!project || FAILED(project->get_IsProjectOpen(&open)) || open != VARIANT_TRUE) return false;
  auto dp = ProjectProvider(project);
  int32_t type = 0;
  return dp && SUCCEEDED(dp->get_DatabaseType(&type)) && type == dtCsv;
}

std::vector<std::u16string> ProjectFieldNames(IKvProject* project) {
  auto dp = ProjectProvider(project);
  auto names = document::FieldNames(dp.get());
  return names ? std::move(*names) : std::vector<std::u16string>{};
}

wxArrayString ToWxArray(const std::vector<std::u16string>& names) {
  wxArrayString a;
  for (const auto& n : names) a.Add(WxU(n));
  return a;
}

wxSizer* DialogButtons(wxDialog* dialog, const char* okLabel) {
  auto* row = new wxStdDialogButtonSizer;
  auto* ok = new wxButton(dialog, wxID_OK, wxString::FromUTF8(okLabel));
  ok->SetDefault();
  row->AddButton(ok);
  row->AddButton(new wxButton(dialog, wxID_CANCEL, "&Cancel"));
  row->AddButton(new wxButton(dialog, wxID_HELP, "&Help"));
  row->Realize();
  return row;
}

namespace {

// The mnemonic letter of a control's label, upper case; 0 when none.
wxChar MnemonicOf(const wxString& label) {
  for (size_t i = 0; i + 1 < label.size(); ++i) {
    if (label[i] != '&') continue;
    if (label[i + 1] == '&') {
      ++i;
      continue;
    }
    return static_cast<wxChar>(std::towupper(static_cast<wint_t>(label[i + 1])));
  }
  return 0;
}

bool Activate(wxWindow* w, wxChar key) {
  for (wxWindow* child : w->GetChildren()) {
    if (child->IsTopLevel() || !child->IsShown()) continue;
    auto* control = dynamic_cast<wxControl*>(child);
    if (control && control->IsEnabled() && MnemonicOf(control->GetLabel()) == key) {
      if (auto* button = dynamic_cast<wxButton*>(control)) {
        wxCommandEvent e(wxEVT_BUTTON, button->GetId());
        e.SetEventObject(button);
        button->ProcessWindowEvent(e);
      } else if (auto* radio = dynamic_cast<wxRadioButton*>(control)) {
        radio->SetValue(true);
        radio->SetFocus();
        wxCommandEvent e(wxEVT_RADIOBUTTON, radio->GetId());
        e.SetEventObject(radio);
        e.SetInt(1);
        radio->ProcessWindowEvent(e);
      } else if (auto* check = dynamic_cast<wxCheckBox*>(control)) {
        check->SetValue(!check->GetValue());
        check->SetFocus();
        wxCommandEvent e(wxEVT_CHECKBOX, check->GetId());
        e.SetEventObject(check);
        e.SetInt(check->GetValue() ? 1 : 0);
        check->ProcessWindowEvent(e);
      } else if (dynamic_cast<wxStaticText*>(control)) {
        for (wxWindow* next = control->GetNextSibling(); next; next = next->GetNextSibling()) {
          if (next->IsShown() && next->IsEnabled() && next->AcceptsFocus()) {
            next->SetFocus();
            break;
          }
        }
      } else {
        control->SetFocus();
      }
      return true;
    }
    if (Activate(child, key)) return true;
  }
  return false;
}

}  // namespace

bool ActivateMnemonic(wxWindow* top, const wxKeyEvent& e) {
  if (e.GetModifiers() != wxMOD_ALT) return false;
  int key = e.GetKeyCode();
  if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
  if (!((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9'))) return false;
  return Activate(top, static_cast<wxChar>(key));
}

}  // namespace kv::mailer
