/*
 * Shows a source's fields in a list, lets the user pick another type in a row's cell and writes
 * the changes back through the provider. Fill reads the rows and decides whether editing is
 * allowed, Chosen records each pick in rows_, and Apply hands rows_ to ApplyFieldTypes. List row n
 * and rows_[n] must stay the same field, since both Chosen and the display rely on that. The
 * wizard page and the stand-alone dialog each own such a panel and differ only in what starts Fill
 * and Apply.
 */
#include "mailer/wizard/field_types_page.h"

#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include <algorithm>

#include "mailer/wizard/source_steps.h"
#include "mailer/core/texts.h"
#include "shared/help_launcher.h"
#include "shared/wx/keys.h"
#include "shared/wx/windows.h"

namespace kv::mailer {
namespace wizard_ui {

using wizard::PageId;

FieldTypesPanel::FieldTypesPanel(wxWindow* parent, const WizardServices& services)
    : wxPanel(parent), services_(services) {
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Field names and types");
  wxWindow* b = box->GetStaticBox();
  list_ = new wxDataViewListCtrl(b, wxID_ANY, wxDefaultPosition, wxSize(360, 220), wxDV_SINGLE);
  // One image for each TypeIndex value, in that order, because Fill uses a row's class as the
  // subscript.
  images_ = {KindImage(wxColour(90, 90, 90), "S"), KindImage(wxColour(40, 100, 170), "N"),
             KindImage(wxColour(60, 140, 60), "D"), KindImage(wxColour(190, 130, 20), "C"),
             KindImage(wxColour(150, 60, 150), "?")};
  list_->AppendIconTextColumn("Name", wxDATAVIEW_CELL_INERT, 250);
  wxArrayString names;
  // The choices come from the table that VartypeToWrite searches, so a picked name is found there.
  // "Other" can be shown but not picked.
  for (auto n : wizard::kChoosableTypes) names.Add(W16(n));
  typeRenderer_ = new wxDataViewChoiceRenderer(names, wxDATAVIEW_CELL_EDITABLE, wxALIGN_CENTER);
  typeColumn_ = new wxDataViewColumn("Type", typeRenderer_, 1, 106, wxALIGN_CENTER);
  list_->AppendColumn(typeColumn_, "string");
  box->Add(list_, 1, wxEXPAND | wxALL, 4);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(box, 1, wxEXPAND | wxALL, 8);
  SetSizer(s);
  list_->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    const int w = list_->GetClientSize().x;
    if (w > 0) {
      // Whole-number division rounds down, so the two columns never exceed the client width: 355
      // gives 248 and 106.
      list_->GetColumn(0)->SetWidth(w * 7 / 10);
      typeColumn_->SetWidth(w * 3 / 10);
    }
    e.Skip();
  });
  list_->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent& e) { EditType(e.GetItem()); });
  list_->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    // F2 without a selection falls through to Skip and keeps its usual effect; with one it is used
    // up here.
    if (e.GetKeyCode() == WXK_F2 && list_->GetSelection().IsOk()) {
      EditType(list_->GetSelection());
      return;
    }
    e.Skip();
  });
  list_->Bind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, [this](wxDataViewEvent& e) { Chosen(e.GetItem()); });
  // Once the drop-down has closed, the keys move the list's cursor again.
  list_->Bind(wxEVT_DATAVIEW_ITEM_EDITING_DONE, [this](wxDataViewEvent& e) {
    e.Skip();
    const wxDataViewItem item = e.GetItem();
    // The focus moves after this event has been handled, when the event object is gone, so the
    // item is copied into the lambda.
    CallAfter([this, item] { FocusRow(item); });
  });
  // Types of other sources are shown only.
  list_->Bind(wxEVT_DATAVIEW_ITEM_START_EDITING, [this](wxDataViewEvent& e) {
    if (!editable_) e.Veto();
  });
}

void FieldTypesPanel::Fill(IKvDataProvider* provider) {
  // Only the bare pointer is kept, with no reference added, so the provider must stay alive until
  // the last Apply.
  provider_ = provider;
  list_->DeleteAllItems();
  rows_.clear();
  editable_ = wizard::TypesEditable(wizard::SourceType(provider_));
  // Without a provider the list stays empty and the user sees the error for E_POINTER. After a
  // failed read, the rows that did arrive are still listed below.
  const HRESULT hr = provider_ ? wizard::ReadFieldTypes(provider_, &rows_) : E_POINTER;
  if (FAILED(hr)) ShowEngineError(services_, hr);
  for (const wizard::FieldTypeRow& row : rows_) {
    // Keeps the subscript within the images: -1 becomes 0, and 9 becomes 4, the last one.
    const size_t image = std::min<size_t>(static_cast<size_t>(std::max(row.index, 0)), images_.size() - 1);
    wxVector<wxVariant> values;
    values.push_back(wxVariant(wxDataViewIconText(W16(row.name), wxBitmapBundle(images_[image]))));
    values.push_back(wxVariant(W16(row.typeName)));
    list_->AppendItem(values);
  }
  FocusRow(rows_.empty() ? wxDataViewItem() : list_->RowToItem(0));
}

bool FieldTypesPanel::Apply() {
  // Nothing to write counts as success, so the wizard can move on from a source whose types are
  // only shown.
  if (!provider_ || !editable_) return true;
  const wizard::ApplyResult r = wizard::ApplyFieldTypes(provider_, rows_);
  if (!r.ok) {
    ShowText(services_, r.message);
    FocusRow(list_->GetSelection());  // back to the types to mend
  }
  return r.ok;
}

void FieldTypesPanel::FocusRow(const wxDataViewItem& item) {
  list_->SetFocus();
  if (!item.IsOk()) return;
  list_->Select(item);
  list_->SetCurrentItem(item);
}

void FieldTypesPanel::EditType(const wxDataViewItem& item) {
  if (editable_ && item.IsOk()) list_->EditItem(item, typeColumn_);
}

// Stores the pick in typeName and leaves index alone, which is how a change is noticed later. A
// row read as String, set to Date and then back to String matches its index again and is not
// written.
void FieldTypesPanel::Chosen(const wxDataViewItem& item) {
  const int row = list_->ItemToRow(item);
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  wizard::FieldTypeRow& r = rows_[static_cast<size_t>(row)];
  const std::u16string chosen = U16(list_->GetTextValue(static_cast<unsigned>(row), 1));
  bool known = false;
  for (auto n : wizard::kChoosableTypes) known = known || chosen == n;
  if (known) {
    r.typeName = chosen;
  } else if (chosen != r.typeName) {
    // Restores the text only when it differs, so a further change event raised by this call finds
    // nothing left to restore.
    list_->SetTextValue(W16(r.typeName), static_cast<unsigned>(row), 1);
  }
}

FieldTypesPage::FieldTypesPage(NewProjectWizard* sheet, wxWindow* parent)
    : WizardPage(sheet, parent, PageId::FieldTypes, "Korvo Mailer - Field list") {
  panel_ = new FieldTypesPanel(this, sheet->services());
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(panel_, 1, wxEXPAND);
  SetSizer(s);
}

void FieldTypesPage::Activate() {
  WizardPage::Activate();
  // Each activation reads the types again, so picks that were not written are dropped.
  panel_->Fill(provider());
}

std::optional<PageId> FieldTypesPage::Next() {
  // An empty result means no page to go to; Apply has already shown the reason.
  if (!panel_->Apply()) return std::nullopt;
  return WizardPage::Next();
}

}  // namespace wizard_ui

void ShowFieldTypesSheet(wxWindow* parent, const WizardServices& services, IKvDataProvider* provider,
                         const wxString& caption) {
  wxDialog dlg(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  auto* panel = new wizard_ui::FieldTypesPanel(&dlg, services);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(panel, 1, wxEXPAND);
  auto* buttons = dlg.CreateSeparatedButtonSizer(wxOK | wxCANCEL | wxHELP);
  s->Add(buttons, 0, wxEXPAND | wxALL, 8);
  dlg.SetSizerAndFit(s);
  // The list has to be filled before ShowModal, which returns only when the dialog closes.
  panel->Fill(provider);
  wxui::BindMnemonics(&dlg);
  // Shared by the Help button and the help event. It holds the dialog by reference, which works
  // because the handlers are bound to that same dialog and end with it.
  auto help = [&dlg] {
    wxui::ShowHelpOrError(&dlg, kv::shared::help::kFieldTypes, kv::shared::MailerHelpOptions(), texts::kAppTitle);
  };
  dlg.Bind(
      wxEVT_BUTTON, [help](wxCommandEvent&) { help(); }, wxID_HELP);
  dlg.Bind(wxEVT_HELP, [help](wxHelpEvent&) { help(); });
  // OK writes the changed types; the sheet closes whatever the outcome.
  if (dlg.ShowModal() == wxID_OK) panel->Apply();
}

}  // namespace kv::mailer
