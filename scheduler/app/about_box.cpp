/*
 * Lays out the About dialog: picture on the left, program name and version text beside it, OK
 * below. The day in the version text is looked up from the running executable's file each time the
 * box is constructed.
 */
#include "scheduler/core/task_sheet.h"
#include "scheduler/app/about_box.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>

#ifndef KV_BUILD_NUMBER
// Stands in when the build passes no number, so the file compiles without one.
#define KV_BUILD_NUMBER 0
#endif

namespace kv::sched::gui {
namespace {

constexpr char kVersion[] = "3.00";

}  // namespace

AboutBox::AboutBox(wxWindow* parent, const wxIcon& picture)
    : wxDialog(parent, wxID_ANY, "About Korvo Scheduler...") {
  FileDay written;
  FileWriteDay(wxStandardPaths::Get().GetExecutablePath().utf8_string(), &written);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(this, wxID_ANY, picture), 0, wxALL, 10);
  auto* texts = new wxBoxSizer(wxVERTICAL);
  texts->Add(new wxStaticText(this, wxID_ANY, "Korvo Mailer Scheduler"), 0, wxBOTTOM, 6);
  texts->Add(new wxStaticText(this, 1140, wxString::FromUTF8(AboutVersionText(kVersion, KV_BUILD_NUMBER, written))));
  row->Add(texts, 1, wxALL, 10);
  top->Add(row, 1, wxEXPAND);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  top->Add(ok, 0, wxALIGN_RIGHT | wxALL, 10);
  // Fitting comes before centring, because the centred position depends on the final size.
  SetSizerAndFit(top);
  CentreOnParent();
  ok->SetFocus();
}

}  // namespace kv::sched::gui
