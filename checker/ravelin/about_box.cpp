/*
 * Builds a modal-style dialog in its constructor: the drawn program icon on the left, name,
 * version line and link on the right, and an OK button below. The version line takes its date from
 * the running executable's file, and a click on the link hands its address to the system's opener.
 */
#include "checker/ravelin/about_box.h"

#include <sys/stat.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "checker/app/setup_exchange.h"
#include "checker/ravelin/main_frame.h"
#include "shared/wx/text.h"
#include "platform/sys/sys.h"

namespace kv::checker::ui {
namespace {

// The last-write time of the running program's file; 0 when unknown.
int64_t ProgramFileTime() {
  struct stat st {};
  // The link follows the program file even when it was replaced since.
  return stat("/proc/self/exe", &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

}  // namespace

// The controls belong to the dialog and the nested sizers to the top one, so nothing is deleted
// here.
AboutBox::AboutBox(wxWindow* parent, const std::string& linkUrl)
    : wxDialog(parent, wxID_ANY, "About Korvo Ravelin...") {
  const int gap = FromDIP(10);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  wxBitmap icon;
  icon.CopyFromIcon(ProgramIcon(32));
  row->Add(new wxStaticBitmap(this, wxID_ANY, icon), 0, wxALL, gap);
  auto* texts = new wxBoxSizer(wxVERTICAL);
  texts->Add(new wxStaticText(this, wxID_ANY, "Korvo Ravelin"), 0, wxBOTTOM, FromDIP(4));
  texts->Add(new wxStaticText(this, 1025, kv::wxui::ToWx(app::AboutVersionText(ProgramFileTime()))), 0, wxBOTTOM, FromDIP(4));
  auto* link = new wxHyperlinkCtrl(this, 1024, kv::wxui::ToWx(linkUrl), kv::wxui::ToWx(linkUrl));
  link->SetNormalColour(wxColour(0, 0, 204));
  link->SetVisitedColour(wxColour(85, 26, 139));
  link->SetHoverColour(wxColour(204, 0, 0));
  link->SetToolTip(kv::wxui::ToWx(linkUrl));
  // The desktop's browser opens the address.
  link->Bind(wxEVT_HYPERLINK, [link](wxHyperlinkEvent& e) {
    // The event is not skipped, so the control's own handling does not open the address a second
    // time.
    kv::sys::OpenDocument(kv::wxui::FromWx(e.GetURL()));
    // Set by hand, since that default handling is bypassed.
    link->SetVisited(true);
  });
  texts->Add(link);
  row->Add(texts, 1, wxTOP | wxRIGHT | wxBOTTOM, gap);
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(row, 1, wxEXPAND);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  top->Add(ok, 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, gap);
  // Must follow the last Add(), as the window size is computed from the sizer's contents.
  SetSizerAndFit(top);
  // There is no Cancel button, so Esc is mapped to OK.
  SetEscapeId(wxID_OK);
  Centre();
}

}  // namespace kv::checker::ui
