#include "shared/wx/windows.h"

#include <wx/artprov.h>
#include <wx/iconbndl.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>

#include "shared/wx/text.h"

namespace kv::wxui {

void ShowHelpOrError(wxWindow* parent, int topicId, const kv::shared::HelpOptions& options, const wxString& caption) {
  std::string message;
  if (!kv::shared::ShowHelpPage(topicId, options, &message))
    wxMessageBox(ToWx(message), caption, wxOK | wxICON_ERROR, parent);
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
