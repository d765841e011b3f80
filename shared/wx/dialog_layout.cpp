/*
 * Builds a dialog's button row and its outer frame from wxWidgets sizers.
 */
#include "shared/wx/dialog_layout.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>

#include "shared/wx/text.h"

namespace kv::wxui {

wxSizer* ButtonRow(wxWindow* parent, std::initializer_list<std::pair<int, const char*>> buttons, int defaultId) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // The spacer takes all spare width and so pushes the buttons to the right.
  row->AddStretchSpacer();
  for (const auto& [id, label] : buttons) {
    auto* b = new wxButton(parent, id, ToWx(label));
    if (id == defaultId) b->SetDefault();
    row->Add(b, 0, wxLEFT, 6);
  }
  return row;
}

void FinishDialog(wxDialog* d, wxSizer* body) {
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(body, 1, wxEXPAND | wxALL, 12);
  // Fitting comes first, because centring depends on the final size.
  d->SetSizerAndFit(outer);
  d->CentreOnParent();
}

}  // namespace kv::wxui
