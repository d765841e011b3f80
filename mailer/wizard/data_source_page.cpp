/*
 * Lets the user pick a kind of data source and opens it on the provider. Choose() records the kind
 * in the shared navigation state, and Next() switches on it, asks for a file where one is needed,
 * builds the connection text and opens the source. CSV opens nothing here and simply moves on.
 * What the machine offers, such as ODBC, an Access driver or the Excel reader, decides which
 * controls can be used.
 */
#include "mailer/wizard/data_source_page.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <vector>

#include "mailer/wizard/source_steps.h"
#include "mailer/document/login_dialog.h"
#include "mailer/document/source_openers.h"
#include "mailer/wizard/source_lists.h"
#include "platform/com/bstr.h"
#include "platform/com/create.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace kv::mailer::wizard_ui {

using wizard::PageId;
using wizard::SourceChoice;

DataSourcePage::DataSourcePage(NewProjectWizard* sheet, wxWindow* parent)
    : WizardPage(sheet, parent, PageId::DataSource, "Korvo Mailer - Data Source") {
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Data source types");
  wxWindow* b = box->GetStaticBox();
  odbc_ = new wxRadioButton(b, wxID_ANY, "Use &ODBC user or system data source", wxDefaultPosition, wxDefaultSize,
                            wxRB_GROUP);
  fileDsn_ = new wxRadioButton(b, wxID_ANY, "Use ODBC &file data source (*.dsn)");
  access_ = new wxRadioButton(b, wxID_ANY, "Use MS &Access Database file (*.mdb)");
  excel_ = new wxRadioButton(b, wxID_ANY, "Use MS &Excel sheet (*.xls)");
  csv_ = new wxRadioButton(b, wxID_ANY, "Use &comma separated values (CSV) file (*.csv)");
  for (wxRadioButton* r : {odbc_, fileDsn_, access_, excel_, csv_}) box->Add(r, 0, wxALL, 4);
  label_ = new wxStaticText(b, wxID_ANY, "Select Data So&urce:");
  // The control sorts its own entries, so their positions can differ from the order in which they
  // were added.
  dsn_ = new wxChoice(b, wxID_ANY, wxDefaultPosition, wxSize(280, -1), 0, nullptr, wxCB_SORT);
  manage_ = new wxButton(b, wxID_ANY, "&Manage...");
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(dsn_, 1, wxRIGHT, 6);
  row->Add(manage_, 0);
  direct_ = new wxCheckBox(b, wxID_ANY, "Use &Direct Excel connection");
  box->Add(label_, 0, wxLEFT | wxTOP, 4);
  box->Add(row, 0, wxEXPAND | wxALL, 4);
  box->Add(direct_, 0, wxALL, 4);
  busy_ = new wxStaticText(this, wxID_ANY, "Establishing database connection, please wait...");
  busy_->Hide();
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(box, 1, wxEXPAND | wxALL, 8);
  s->Add(busy_, 0, wxALL, 8);
  SetSizer(s);

  // The engine reads .xls workbooks itself: the direct road is there
  // whenever its reader can be created.
  ComPtr<IExcelDb> reader;
  // Creating the reader is only a probe: the object is released when the constructor ends, and
  // just the outcome is kept.
  readerAvailable_ = SUCCEEDED(kv::CreateInstance(CLSID_ExcelDb, &reader));
  direct_->SetValue(readerAvailable_);
  // Disabled until Excel is clicked. It keeps its tick meanwhile, so it comes up already set when
  // the reader is available.
  direct_->Disable();
  const bool odbc = services().odbcLoaded();
  // Excel and CSV are left out of this list and stay selectable without ODBC.
  for (wxWindow* w : std::initializer_list<wxWindow*>{odbc_, fileDsn_, manage_, dsn_, label_}) w->Enable(odbc);
  access_->Enable(services().accessDriverPresent());
  // Picks the first kind that can be used: ODBC, then Access, then CSV, which is not disabled
  // here.
  wxRadioButton* pre = odbc ? odbc_ : services().accessDriverPresent() ? access_ : csv_;
  pre->SetValue(true);
  // SetValue sends no event, so the choice is recorded by hand. Passing false keeps the enabled
  // states set just above.
  Choose(pre, false);
  if (odbc && !wizard::OdbcAdministratorPath()) {
    manage_->Disable();
    manage_->SetToolTip(
        "No ODBC administrator program is installed here: add data sources to ~/.odbc.ini (user) or "
        "/etc/odbc.ini (system).");
  }
  for (wxRadioButton* r : {odbc_, fileDsn_, access_, excel_, csv_})
    r->Bind(wxEVT_RADIOBUTTON, [this, r](wxCommandEvent&) { Choose(r, true); });
  manage_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Manage(); });
}

void DataSourcePage::Activate() {
  WizardPage::Activate();
  // The list is read again at each activation, so sources added in the meantime appear, and the
  // preselection is made afresh.
  if (services().odbcLoaded()) FillList();
}

std::optional<PageId> DataSourcePage::Next() {
  nav().excelDirect = direct_->GetValue();
  HRESULT hr = S_OK;
  FileQuestion q;
  q.open = true;
  std::optional<std::string> path;
  // Shares the question and the path with the cases below. Once it has returned true, the path is
  // set and may be dereferenced.
  auto ask = [&](const char* filter) {
    q.filter = filter;
    path = services().prompter().AskFile(q);
    return path.has_value();
  };
  WxLoginPrompt login(this);
  switch (nav().choice) {
    case SourceChoice::OdbcDsn: {
      const auto spec = document::ConnectionFor(document::SourceKind::OdbcDsn, U16(dsn_->GetStringSelection()));
      Busy(true);
      hr = document::OpenAdoSource(provider(), spec.text, login);
      break;
    }
    case SourceChoice::FileDsn: {
      // Cancelling returns before the busy notice is shown, so there is nothing to hide.
      if (!ask("ODBC Data Sources (*.dsn)|*.dsn|All files (*.*)|*.*||")) return std::nullopt;
      const document::FileDsnResult dsn = document::ReadFileDsn(*path);
      // The file could not be used, so its own message is shown and the provider is never called.
      if (dsn.error != ERROR_SUCCESS) {
        ShowText(services(), dsn.message);
        return std::nullopt;
      }
      Busy(true);
      hr = document::OpenAdoSource(provider(),
                                   document::ConnectionFor(document::SourceKind::OdbcFileDsn, dsn.text).text, login);
      break;
    }
    case SourceChoice::Access:
      if (!ask("Microsoft Access Databases (*.mdb)|*.mdb|All files (*.*)|*.*||")) return std::nullopt;
      Busy(true);
      hr = document::OpenAccessSource(
          provider(), document::ConnectionFor(document::SourceKind::Access, kv::Utf8ToUtf16(*path)).text);
      break;
    case SourceChoice::Excel: {
      if (!ask("Microsoft Excel Files (*.xls)|*.xls|All files (*.*)|*.*||")) return std::nullopt;
      // The tick box decides between the built-in reader and ODBC, and the returned database type
      // goes along to OpenSource so that the two agree.
      const auto spec = document::ConnectionFor(
          nav().excelDirect ? document::SourceKind::ExcelDirect : document::SourceKind::ExcelOdbc,
          kv::Utf8ToUtf16(*path));
      Busy(true);
      hr = wizard::OpenSource(provider(), spec.text, spec.dbType);
      break;
    }
    // The result stays S_OK, so control falls through to the ordinary step to the next page.
    case SourceChoice::Csv: break;
  }
  // The notice goes away before an error is shown, whatever the outcome.
  Busy(false);
  if (FAILED(hr)) {
    ShowEngineError(services(), hr);
    // Closing after a failure keeps a partly opened source from staying on the provider when the
    // user tries again.
    wizard::CloseSource(provider());
    return std::nullopt;
  }
  return WizardPage::Next();
}

int DataSourcePage::HelpTopic() {
  // Help follows the keyboard focus, not the chosen kind. The ODBC controls share one topic, and
  // focus elsewhere passes an empty choice.
  wxWindow* focus = wxWindow::FindFocus();
  std::optional<SourceChoice> c;
  if (focus == odbc_ || focus == fileDsn_ || focus == dsn_ || focus == manage_) c = SourceChoice::OdbcDsn;
  if (focus == access_) c = SourceChoice::Access;
  if (focus == excel_) c = SourceChoice::Excel;
  if (focus == csv_) c = SourceChoice::Csv;
  return wizard::HelpTopicForSourceChoice(c);
}

void DataSourcePage::Choose(wxRadioButton* r, bool click) {
  nav().choice = r == odbc_      ? SourceChoice::OdbcDsn
                 : r == fileDsn_ ? SourceChoice::FileDsn
                 : r == access_  ? SourceChoice::Access
                 : r == excel_   ? SourceChoice::Excel
                                 : SourceChoice::Csv;
  // The constructor's call ends here, since it has already set the enabled states from what is
  // installed.
  if (!click) return;
  const bool dsn = r == odbc_;
  dsn_->Enable(dsn);
  label_->Enable(dsn);
  // Managing sources applies to both ODBC kinds, while the list of names above serves only the
  // first. The button also needs an administrator program to start.
  manage_->Enable((r == odbc_ || r == fileDsn_) && wizard::OdbcAdministratorPath().has_value());
  if (r == excel_) {
    if (readerAvailable_) direct_->Enable();
  } else {
    direct_->Disable();
  }
}

void DataSourcePage::FillList() {
  const wizard::DataSourceList list = wizard::FillDataSourceList();
  dsn_->Clear();
  for (const auto& n : list.names) dsn_->Append(W16(n));
  std::vector<std::u16string> sorted;
  // Read back from the control so that the index found matches its sorted order. If b and a were
  // added, the control shows a, b, and an index into the original names would select the wrong
  // one.
  for (unsigned i = 0; i < dsn_->GetCount(); ++i) sorted.push_back(U16(dsn_->GetString(i)));
  if (auto pick = wizard::PreselectByPrefix(sorted, wizard::kPreferredDsnPrefix))
    dsn_->SetSelection(static_cast<int>(*pick));
  // Reported last, so any names that were found are already in the list.
  if (!list.error.empty()) ShowText(services(), list.error);
}

void DataSourcePage::Manage() {
  const auto admin = wizard::OdbcAdministratorPath();
  if (!admin) return;
  std::string error;
  if (!kv::sys::SpawnDetached(*admin, {}, CurrentDir(), &error)) ShowText(services(), kv::Utf8ToUtf16(error));
  FillList();
}

void DataSourcePage::Busy(bool shown) {
  busy_->Show(shown);
  Layout();
  // Paints at once, because the open call that follows keeps the event loop from drawing the
  // notice until it returns.
  if (shown) busy_->Update();
}

}  // namespace kv::mailer::wizard_ui
