/*
 * Converts texts between the engine's UTF-16 and wxWidgets strings, going through UTF-8 both ways,
 * and builds the message boxes, name lists and button rows that dialogs share.
 */
#include "mailer/editing/editing_ui.h"

#include <wx/button.h>
#include <wx/msgdlg.h>

#include "mailer/core/texts.h"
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
    // Any answer other than Yes or No, such as closing the box, counts as Cancel.
    default: return editing::Answer::Cancel;
  }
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
  // Realize arranges the buttons added so far, so it comes after the last AddButton. The dialog
  // owns the buttons; the caller must put the returned sizer into a layout.
  row->Realize();
  return row;
}

}  // namespace kv::mailer
