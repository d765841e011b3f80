/*
 * Carries text between UTF-16 and wxString by way of UTF-8, sends message and engine error texts
 * to the prompter in the services, and draws the letter images in memory.
 */
#include "mailer/wizard/wizard_page.h"

#include <unistd.h>
#include <wx/brush.h>
#include <wx/dcmemory.h>
#include <wx/font.h>
#include <wx/pen.h>

#include <climits>

#include "mailer/document/engine_errors.h"
#include "platform/text/text.h"
#include "shared/wx/text.h"

namespace kv::mailer::wizard_ui {

wxString W16(std::u16string_view s) { return wxui::ToWx(kv::Utf16ToUtf8(s)); }
std::u16string U16(const wxString& s) { return kv::Utf8ToUtf16(wxui::FromWx(s)); }

void ShowText(const WizardServices& services, std::u16string_view text, MsgIcon icon) {
  services.prompter().Message(kv::Utf16ToUtf8(text), MsgButtons::Ok, icon);
}
void ShowEngineError(const WizardServices& services, HRESULT hr) { ShowText(services, document::EngineErrorText(hr)); }

std::string CurrentDir() {
  char cwd[PATH_MAX];
  // getcwd returns null when the path does not fit the buffer or the directory is gone; "." then
  // stands in as a relative path.
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

wxBitmap KindImage(const wxColour& colour, const wxString& letter) {
  wxBitmap bmp(16, 16);
  wxMemoryDC dc(bmp);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  dc.SetBrush(wxBrush(colour));
  dc.SetPen(wxPen(colour.ChangeLightness(70)));
  dc.DrawRoundedRectangle(1, 1, 14, 14, 3);
  dc.SetTextForeground(*wxWHITE);
  wxFont f = wxNORMAL_FONT->Bold();
  f.SetPixelSize(wxSize(0, 10));
  dc.SetFont(f);
  const wxSize t = dc.GetTextExtent(letter);
  // Centred by the measured extent: a letter 6 wide and 12 high starts at (5, 2).
  dc.DrawText(letter, (16 - t.x) / 2, (16 - t.y) / 2);
  // The bitmap has to leave the DC before it is returned for use elsewhere.
  dc.SelectObject(wxNullBitmap);
  return bmp;
}

}  // namespace kv::mailer::wizard_ui
