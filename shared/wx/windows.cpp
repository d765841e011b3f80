#include "shared/wx/windows.h"

#include <wx/artprov.h>
#include <wx/iconbndl.h>
#include <wx/msgdlg.h>
// after msgdlg.h, which it builds on
#include <wx/generic/msgdlgg.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

#include "shared/wx/text.h"

namespace kv::wxui {

void ShowHelpOrError(wxWindow* parent, int topicId, const kv::shared::HelpOptions& options, const wxString& caption) {
  std::string message;
  if (!kv::shared::ShowHelpPage(topicId, options, &message))
    wxMessageBox(ToWx(message), caption, wxOK | wxICON_ERROR, parent);
}

namespace {

class CaptionWideDialog final : public wxGenericMessageDialog {
 public:
  using wxGenericMessageDialog::wxGenericMessageDialog;

 protected:
  // Below the text: a strut as wide as the caption in a title bar's bold
  // face, with room for the title bar's own buttons.
  void AddMessageDialogDetails(wxSizer* sizer) override {
    wxFont font = GetFont();
    font.MakeBold();
    int width = 0;
    int height = 0;
    GetTextExtent(GetTitle(), &width, &height, nullptr, nullptr, &font);
    sizer->Add(width + FromDIP(120), 0);
  }
};

}  // namespace

int CaptionWideMessageBox(wxWindow* parent, const wxString& text, const wxString& caption, long style) {
  // The icon wxMessageBox would add.
  if (!(style & wxICON_NONE) && !(style & wxICON_MASK)) style |= (style & wxYES) ? wxICON_QUESTION : wxICON_INFORMATION;
  CaptionWideDialog box(parent, text, caption, style);
  switch (box.ShowModal()) {
    case wxID_YES:
      return wxYES;
    case wxID_NO:
      return wxNO;
    case wxID_CANCEL:
      return wxCANCEL;
    default:
      return wxOK;
  }
}

void SetProgramIcon(wxTopLevelWindow* window) {
  const wxIconBundle icons = wxArtProvider::GetIconBundle("mail-send", wxART_FRAME_ICON);
  if (!icons.IsEmpty()) window->SetIcons(icons);
}

void BringToFront(wxTopLevelWindow* window) {
  window->Show();
  if (window->IsIconized()) window->Iconize(false);
  window->Raise();
}

}  // namespace kv::wxui
