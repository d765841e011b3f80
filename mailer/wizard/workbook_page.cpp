/*
 * Lets the user pick a named table or a cell range of a workbook and opens that choice on the
 * sheet's provider. Activate refills both lists from the provider, Mode swaps the visible controls
 * when a radio button is chosen, and Next turns the state of the controls into a WorkbookChoice.
 * The wizard moves on only if that choice opens; otherwise the user gets a message and stays on
 * the page.
 */
#include "mailer/wizard/workbook_page.h"

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "mailer/wizard/source_lists.h"

namespace kv::mailer::wizard_ui {

using wizard::PageId;

WorkbookPage::WorkbookPage(NewProjectWizard* sheet, wxWindow* parent)
    : WizardPage(sheet, parent, PageId::Workbook, "Korvo Mailer - Select Data Table") {
  table_ = new wxRadioButton(this, wxID_ANY, "Select a &table from table list", wxDefaultPosition, wxDefaultSize,
                             wxRB_GROUP);
  range_ = new wxRadioButton(this, wxID_ANY, "Set &range of cells as table");
  label_ = new wxStaticText(this, wxID_ANY, "T&able list:");
  list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(380, 180), wxLC_REPORT | wxLC_SINGLE_SEL);
  images_.Create(16, 16, true, 1);
  // This is image 0, the index FillLists gives to the rows it inserts.
  images_.Add(KindImage(wxColour(40, 100, 170), "T"));
  // SetImageList leaves ownership with the caller, so the images are a member and not a local of
  // the constructor.
  list_->SetImageList(&images_, wxIMAGE_LIST_SMALL);
  list_->InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, 240);
  list_->InsertColumn(1, "Range", wxLIST_FORMAT_LEFT, 120);
  rangeText_ = new wxComboBox(this, wxID_ANY, "", wxDefaultPosition, wxSize(300, -1), 0, nullptr, wxCB_SORT);
  example_ = new wxStaticText(this, wxID_ANY, "Example: Sheet1!$A$1:$D$20 or Sheet1!A1:AE40");
  track_ = new wxCheckBox(this, wxID_ANY, "&Verify range on each data source open and refresh");
  header_ = new wxCheckBox(this, wxID_ANY, "Use first row as &header");
  header_->SetValue(true);
  // Matches the table mode selected below: SetValue on a radio button sends no event, so Mode does
  // not run for the initial state.
  for (wxWindow* w : std::initializer_list<wxWindow*>{rangeText_, example_, track_}) w->Hide();
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(table_, 0, wxALL, 4);
  s->Add(range_, 0, wxALL, 4);
  s->Add(label_, 0, wxLEFT | wxTOP, 4);
  s->Add(list_, 1, wxEXPAND | wxALL, 4);
  s->Add(rangeText_, 0, wxEXPAND | wxALL, 4);
  s->Add(example_, 0, wxALL, 4);
  s->Add(track_, 0, wxALL, 4);
  s->Add(header_, 0, wxALL, 4);
  SetSizer(s);
  table_->SetValue(true);
  table_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(false); });
  range_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(true); });
}

void WorkbookPage::Activate() {
  WizardPage::Activate();
  list_->DeleteAllItems();
  rangeText_->Clear();
  const HRESULT hr = FillLists();
  if (FAILED(hr)) ShowEngineError(services(), hr);
  // The combo box sorts its entries, so this picks the first in sorted order, not the first the
  // provider listed.
  if (rangeText_->GetCount() > 0) rangeText_->SetSelection(0);
}

std::optional<PageId> WorkbookPage::Next() {
  wizard::WorkbookChoice choice;
  if (table_->GetValue()) {
    // Starting at -1 makes the search include row 0; with single selection the first hit is the
    // only one.
    const long item = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (item < 0) {
      ShowText(services(), u"Please, select a table", MsgIcon::None);
      return std::nullopt;
    }
    choice.source = U16(list_->GetItemText(item, 0));
  } else {
    choice.source = U16(rangeText_->GetValue());
    if (choice.source.empty()) {
      ShowText(services(), u"Please, select a range", MsgIcon::None);
      return std::nullopt;
    }
    choice.range = true;
    choice.trackRange = track_->GetValue();
  }
  choice.firstRowHeader = header_->GetValue();
  // Opening comes before WizardPage::Next, so a failure returns nullopt with the user's input
  // still in the controls for another try.
  if (const HRESULT hr = wizard::OpenWorkbookChoice(provider(), choice); FAILED(hr)) {
    ShowEngineError(services(), hr);
    return std::nullopt;
  }
  return WizardPage::Next();
}

void WorkbookPage::BeforeBack() { rangeText_->ChangeValue(""); }

HRESULT WorkbookPage::FillLists() {
  std::vector<wizard::WorkbookEntry> entries;
  const HRESULT hr = wizard::FillWorkbookList(provider(), &entries);
  // Runs even when hr is a failure, so entries delivered before the error are still shown;
  // Activate reports the error afterwards.
  for (const wizard::WorkbookEntry& e : entries) {
    if (e.isRange) {
      rangeText_->Append(W16(e.range));
    } else {
      const long at = list_->InsertItem(list_->GetItemCount(), W16(e.name), 0);
      list_->SetItem(at, 1, W16(e.range));
    }
  }
  return hr;
}

void WorkbookPage::Mode(bool range) {
  label_->SetLabel(range ? "Enter the r&ange or choose from the list:" : "T&able list:");
  list_->Show(!range);
  for (wxWindow* w : std::initializer_list<wxWindow*>{rangeText_, example_, track_}) w->Show(range);
  // Hidden windows take no room in a sizer, so the space must be shared out again after the swap.
  Layout();
}

}  // namespace kv::mailer::wizard_ui
