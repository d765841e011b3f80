#include "mailer/editing/editing_ui.h"

#include <wx/button.h>
#include <wx/msgdlg.h>

#include "mailer/core/texts.h"
#include "mailer/document/source_openers.h"
#include "shared/wx/text.h"
#include "platform/com/bstr.h"

namespace kv::mailer {

wxString WxU(const std::u16string& s) { return wxui::ToWx(kv::Utf16ToUtf8(s)); }
std::u16string U16(const wxString& s) { return kv::Utf8ToUtf16(wxui::FromWx(s)); }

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

}  // namespace kv::mailer
