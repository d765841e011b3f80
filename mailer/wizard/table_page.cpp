/*
 * Lets the user name a record source, either from the tables of the open database or as typed SQL,
 * and opens it before the wizard moves on. Activate refills the list and keeps the same rows in
 * tables_, which Next reads back through the item data to build the query. The radio buttons call
 * Mode, which shows the list or the text box. Next stays on the page after an empty choice or a
 * failed open.
 */
#include "mailer/wizard/table_page.h"

#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "mailer/wizard/source_steps.h"
#include "mailer/wizard/page_checks.h"
#include "platform/com/bstr.h"

namespace kv::mailer::wizard_ui {

using wizard::PageId;

TablePage::TablePage(NewProjectWizard* sheet, wxWindow* parent)
    : WizardPage(sheet, parent, PageId::TableSelect, "Korvo Mailer - Select Data Table") {
  table_ = new wxRadioButton(this, wxID_ANY, "Select a &table from table list", wxDefaultPosition, wxDefaultSize,
                             wxRB_GROUP);
  sql_ = new wxRadioButton(this, wxID_ANY, "Use &SQL script");
  label_ = new wxStaticText(this, wxID_ANY, "T&able list:");
  list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(380, 200), wxLC_REPORT | wxLC_SINGLE_SEL);
  // Activate picks images by position, 0 for a table and 2 for a view, so the order of the three
  // Add calls matters. SetImageList leaves ownership with the page, hence the member.
  images_.Create(16, 16, true, 3);
  images_.Add(KindImage(wxColour(40, 100, 170), "T"));
  images_.Add(KindImage(wxColour(40, 100, 170), "T"));
  images_.Add(KindImage(wxColour(60, 140, 60), "V"));
  list_->SetImageList(&images_, wxIMAGE_LIST_SMALL);
  list_->InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, 250);
  list_->InsertColumn(1, "Type", wxLIST_FORMAT_LEFT, 110);
  text_ =
      new wxTextCtrl(this, wxID_ANY, W16(wizard::kInitialSqlText), wxDefaultPosition, wxSize(380, 200), wxTE_MULTILINE);
  text_->Hide();
  busy_ = new wxStaticText(this, wxID_ANY, "Opening recordset, please wait...");
  busy_->Hide();
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(table_, 0, wxALL, 4);
  s->Add(sql_, 0, wxALL, 4);
  s->Add(label_, 0, wxLEFT | wxTOP, 4);
  s->Add(list_, 1, wxEXPAND | wxALL, 4);
  s->Add(text_, 1, wxEXPAND | wxALL, 4);
  s->Add(busy_, 0, wxALL, 4);
  SetSizer(s);
  // SetValue sends no radio event, so Mode does not run here; the matching first state comes from
  // hiding text_ above.
  table_->SetValue(true);
  table_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(false); });
  sql_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(true); });
}

void TablePage::Activate() {
  busy_->Hide();
  WizardPage::Activate();
  list_->DeleteAllItems();
  const HRESULT hr = wizard::FillTableList(provider(), &tables_);
  if (FAILED(hr)) {
    ShowEngineError(services(), hr);
    return;
  }
  long i = 0;
  for (const auto& t : tables_.tables) {
    const long at = list_->InsertItem(i, W16(t.name), t.view ? 2 : 0);
    list_->SetItem(at, 1, W16(t.type));
    // The item data is the row's index in tables_.tables. Next goes through it instead of trusting
    // the row's position in the list.
    list_->SetItemData(at, i++);
  }
  if (list_->GetItemCount() > 0) {
    // The first row gets the focus but not the selection, so Next still asks for a table until the
    // user picks one.
    list_->SetItemState(0, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
  }
  Layout();
}

std::optional<PageId> TablePage::Next() {
  std::u16string source;
  if (table_->GetValue()) {
    const long item = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (item < 0) {
      ShowText(services(), wizard::kSelectTableText, MsgIcon::None);
      return std::nullopt;
    }
    const auto& t = tables_.tables[static_cast<size_t>(list_->GetItemData(item))];
    source = wizard::RecordSourceFor(t.name, tables_.quote);
  } else {
    source = U16(text_->GetValue());
    // Only a zero-length text is refused here; one made of spaces goes on to the engine.
    if (source.empty()) {
      ShowText(services(), wizard::kSqlEmptyText, MsgIcon::None);
      return std::nullopt;
    }
  }
  busy_->Show();
  Layout();
  // OpenTable blocks this thread, so a normal repaint would come too late. Update paints the
  // notice at once.
  busy_->Update();
  const HRESULT hr = wizard::OpenTable(provider(), source);
  busy_->Hide();
  if (FAILED(hr)) {
    ShowEngineError(services(), hr);
    return std::nullopt;
  }
  return WizardPage::Next();
}

// Going back drops the typed SQL; ChangeValue resets the text without sending a change event.
void TablePage::BeforeBack() { text_->ChangeValue(W16(wizard::kInitialSqlText)); }
void TablePage::FocusFirst() { (table_->GetValue() ? static_cast<wxWindow*>(list_) : text_)->SetFocus(); }

void TablePage::Mode(bool sql) {
  label_->SetLabel(sql ? "S&QL text" : "Table &list");
  text_->Show(sql);
  list_->Show(!sql);
  Layout();
}

}  // namespace kv::mailer::wizard_ui
