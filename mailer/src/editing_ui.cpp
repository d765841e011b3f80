/*
 * Small helpers between the wxWidgets interface and the engine's project. Text crosses from UTF-16
 * to wxString and back by way of UTF-8. The project queries reach the data through its provider
 * and turn failures into null, false or an empty list, so callers need no error codes.
 */
#include "mailer/src/editing_ui.h"

#include <wx/msgdlg.h>

#include "mailer/core/texts.h"
#include "mailer/docs/source_openers.h"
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
    // Closing the box without choosing an answer also counts as Cancel.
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
  // A missing or closed project is simply not a CSV one, and the provider is not asked for.
  if (!project || FAILED(project->get_IsProjectOpen(&open)) || open != VARIANT_TRUE) return false;
  auto dp = ProjectProvider(project);
  int32_t type = 0;
  return dp && SUCCEEDED(dp->get_DatabaseType(&type)) && type == dtCsv;
}

std::vector<std::u16string> ProjectFieldNames(IKvProject* project) {
  auto dp = ProjectProvider(project);
  auto names = docs::FieldNames(dp.get());
  return names ? std::move(*names) : std::vector<std::u16string>{};
}

wxArrayString ToWxArray(const std::vector<std::u16string>& names) {
  wxArrayString a;
  for (const auto& n : names) a.Add(WxU(n));
  return a;
}

}  // namespace kv::mailer
