/*
 * Builds the wizard page for a CSV source and turns its controls into a source opened on the
 * provider. The radio buttons keep the create-new flag in the shared navigation state, which
 * decides the wizard's buttons. Next() collects the controls, has them checked, opens the file and
 * only then returns the page to go to; an empty result means there is none. Browse() only fills in
 * the name box.
 */
#include "mailer/wizard/csv_file_page.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "mailer/wizard/source_steps.h"
#include "mailer/wizard/page_checks.h"
#include "platform/com/bstr.h"
#include "shared/wx/text.h"

namespace kv::mailer::wizard_ui {

using wizard::PageId;

CsvPage::CsvPage(NewProjectWizard* sheet, wxWindow* parent)
    : WizardPage(sheet, parent, PageId::CsvFile, "Korvo Mailer - CSV Source File") {
  // wxRB_GROUP starts a group that the next radio button joins, so the two exclude each other only
  // while they are created in this order.
  existing_ =
      new wxRadioButton(this, wxID_ANY, "&Open existing CSV file", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  create_ = new wxRadioButton(this, wxID_ANY, "Create ne&w CSV file");
  auto* fileLabel = new wxStaticText(this, wxID_ANY, "CSV fi&le name:");
  file_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(300, -1));
  auto* browse = new wxButton(this, wxID_ANY, "&Browse...");
  const wxString items[] = {",", "Tab", ";", "|"};
  auto* delimiterLabel = new wxStaticText(this, wxID_ANY, "&Delimiter:");
  // The box also accepts typed text, which is why Next() reads its text and not an index. The
  // count of 4 must match the items array.
  delimiter_ = new wxComboBox(this, wxID_ANY, ",", wxDefaultPosition, wxSize(90, -1), 4, items);
  delimiter_->SetSelection(0);
  header_ = new wxCheckBox(this, wxID_ANY, "Use first row as &header");
  header_->SetValue(true);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(existing_, 0, wxALL, 6);
  s->Add(create_, 0, wxALL, 6);
  s->Add(fileLabel, 0, wxLEFT | wxTOP, 6);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(file_, 1, wxRIGHT, 6);
  row->Add(browse, 0);
  s->Add(row, 0, wxEXPAND | wxALL, 6);
  auto* d = new wxBoxSizer(wxHORIZONTAL);
  d->Add(delimiterLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  d->Add(delimiter_, 0);
  s->Add(d, 0, wxALL, 6);
  s->Add(header_, 0, wxALL, 6);
  SetSizer(s);
  // SetValue sends no radio event, so Mode() does not run here; Activate() copies the flag later.
  existing_->SetValue(true);
  existing_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(false); });
  create_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(true); });
  browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Browse(); });
}

void CsvPage::Activate() {
  // Stored before the base class runs, so anything there that reads the navigation state sees this
  // page's current choice.
  nav().csvCreateNew = create_->GetValue();
  WizardPage::Activate();
}

void CsvPage::FocusFirst() { file_->SetFocus(); }

std::optional<PageId> CsvPage::Next() {
  wizard::CsvPageValues v;
  v.createNew = create_->GetValue();
  v.fileName = wxui::FromWx(file_->GetValue());
  v.delimiterText = U16(delimiter_->GetValue());
  v.firstRowHeader = header_->GetValue();
  const wizard::CsvCheck r = wizard::CheckCsvFile(v, CurrentDir(), provider(), services().prompter());
  // Written back whether or not the check passed, so the box shows the same name that is opened
  // below. ChangeValue sends no text event.
  file_->ChangeValue(wxui::ToWx(v.fileName));
  if (r.focus == wizard::CsvFocus::FileName) file_->SetFocus();
  if (r.focus == wizard::CsvFocus::Delimiter) delimiter_->SetFocus();
  if (!r.next) return std::nullopt;
  const HRESULT hr = wizard::OpenSource(provider(), kv::Utf8ToUtf16(v.fileName), dtCsv);
  if (FAILED(hr)) {
    ShowEngineError(services(), hr);
    return std::nullopt;
  }
  nav().csvCreateNew = v.createNew;
  return r.next;
}

void CsvPage::Mode(bool createNew) {
  nav().csvCreateNew = createNew;
  // The buttons are worked out from the navigation state, so the flag has to be set first.
  sheet_->SetButtons(wizard::ButtonsFor(id(), nav()));
}

void CsvPage::Browse() {
  FileQuestion q;
  // An existing file gets an open dialog; a new one gets a save dialog that asks before
  // overwriting. Cancelling leaves the name box as it was.
  q.open = existing_->GetValue();
  q.defaultExt = "csv";
  q.fileName = wxui::FromWx(file_->GetValue());
  q.filter =
      "Text files (*.csv; *.tdt; *.txt)|*.csv;*.tdt;*.txt|Comma-delimited files (*.csv)|*.csv|Tab-delimited files "
      "(*.tdt)|*.tdt|All files (*.*)|*.*||";
  q.overwritePrompt = !q.open;
  if (auto path = services().prompter().AskFile(q)) file_->ChangeValue(wxui::ToWx(*path));
}

}  // namespace kv::mailer::wizard_ui
