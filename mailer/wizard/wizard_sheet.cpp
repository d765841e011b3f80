#include "mailer/wizard/wizard_sheet.h"

#include <unistd.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dataview.h>
#include <wx/dcmemory.h>
#include <wx/gbsizer.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "mailer/core/texts.h"
#include "mailer/document/engine_errors.h"
#include "mailer/document/source_openers.h"
#include "mailer/document/login_dialog.h"
#include "mailer/src/wx_prompter.h"
#include "shared/wx/text.h"
#include "mailer/wizard/field_types.h"
#include "mailer/wizard/source_lists.h"
#include "platform/com/bstr.h"
#include "platform/com/create.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"
#include "shared/help_launcher.h"
#include "shared/wx/keys.h"
#include "shared/wx/windows.h"

namespace kv::mailer {

using wizard::PageId;
using wizard::SourceChoice;

namespace {

wxString W16(std::u16string_view s) { return wxui::ToWx(kv::Utf16ToUtf8(s)); }
std::u16string U16(const wxString& s) { return kv::Utf8ToUtf16(wxui::FromWx(s)); }

void ShowText(const WizardServices& services, std::u16string_view text, MsgIcon icon = MsgIcon::Error) {
  services.prompter().Message(kv::Utf16ToUtf8(text), MsgButtons::Ok, icon);
}
void ShowEngineError(const WizardServices& services, HRESULT hr) { ShowText(services, document::EngineErrorText(hr)); }

std::string CurrentDir() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

// A small square image with a letter, for lists that show kinds.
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
  dc.DrawText(letter, (16 - t.x) / 2, (16 - t.y) / 2);
  dc.SelectObject(wxNullBitmap);
  return bmp;
}

}  // namespace

// ---- pages ------------------------------------------------------------

namespace wizard_ui {

class WizardPage : public wxPanel {
 public:
  WizardPage(NewProjectWizard* sheet, wxWindow* parent, PageId id, const char* caption)
      : wxPanel(parent), sheet_(sheet), id_(id), caption_(caption) {}
  PageId id() const { return id_; }
  const wxString& caption() const { return caption_; }
  virtual void Activate() { sheet_->SetButtons(wizard::ButtonsFor(id_, sheet_->nav())); }
  // The page after a successful Next; nullopt keeps the page.
  virtual std::optional<PageId> Next() { return wizard::NextAfter(id_, sheet_->nav()); }
  // Finish on this page: true ends the wizard.
  virtual bool Finish() { return Next().has_value(); }
  virtual void BeforeBack() {}
  virtual int HelpTopic() { return wizard::HelpTopicFor(id_, sheet_->nav()); }
  // Where the keyboard starts on the page.
  virtual void FocusFirst() { SetFocus(); }

 protected:
  const WizardServices& services() { return sheet_->services(); }
  IKvDataProvider* provider() { return sheet_->provider(); }
  wizard::NavState& nav() { return sheet_->nav(); }
  NewProjectWizard* sheet_;

 private:
  PageId id_;
  wxString caption_;
};

// Data Source: the kind of source, and opening it.
class DataSourcePage final : public WizardPage {
 public:
  DataSourcePage(NewProjectWizard* sheet, wxWindow* parent)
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
    readerAvailable_ = SUCCEEDED(kv::CreateInstance(CLSID_ExcelDb, &reader));
    direct_->SetValue(readerAvailable_);
    direct_->Disable();
    const bool odbc = services().odbcLoaded();
    for (wxWindow* w : std::initializer_list<wxWindow*>{odbc_, fileDsn_, manage_, dsn_, label_}) w->Enable(odbc);
    access_->Enable(services().accessDriverPresent());
    wxRadioButton* pre = odbc ? odbc_ : services().accessDriverPresent() ? access_ : csv_;
    pre->SetValue(true);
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

  void Activate() override {
    WizardPage::Activate();
    if (services().odbcLoaded()) FillList();
  }

  std::optional<PageId> Next() override {
    nav().excelDirect = direct_->GetValue();
    HRESULT hr = S_OK;
    FileQuestion q;
    q.open = true;
    std::optional<std::string> path;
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
        if (!ask("ODBC Data Sources (*.dsn)|*.dsn|All files (*.*)|*.*||")) return std::nullopt;
        const document::FileDsnResult dsn = document::ReadFileDsn(*path);
        if (dsn.error != ERROR_SUCCESS) {
          ShowText(services(), dsn.message);
          return std::nullopt;
        }
        Busy(true);
        hr = document::OpenAdoSource(provider(), document::ConnectionFor(document::SourceKind::OdbcFileDsn, dsn.text).text, login);
        break;
      }
      case SourceChoice::Access:
        if (!ask("Microsoft Access Databases (*.mdb)|*.mdb|All files (*.*)|*.*||")) return std::nullopt;
        Busy(true);
        hr = document::OpenAccessSource(provider(),
                                    document::ConnectionFor(document::SourceKind::Access, kv::Utf8ToUtf16(*path)).text);
        break;
      case SourceChoice::Excel: {
        if (!ask("Microsoft Excel Files (*.xls)|*.xls|All files (*.*)|*.*||")) return std::nullopt;
        const auto spec = document::ConnectionFor(
            nav().excelDirect ? document::SourceKind::ExcelDirect : document::SourceKind::ExcelOdbc, kv::Utf8ToUtf16(*path));
        Busy(true);
        hr = provider()->OpenDb(Bstr(spec.text), spec.dbType);
        break;
      }
      case SourceChoice::Csv: break;
    }
    Busy(false);
    if (FAILED(hr)) {
      ShowEngineError(services(), hr);
      provider()->CloseDb();
      return std::nullopt;
    }
    return WizardPage::Next();
  }

  int HelpTopic() override {
    wxWindow* focus = wxWindow::FindFocus();
    std::optional<SourceChoice> c;
    if (focus == odbc_ || focus == fileDsn_ || focus == dsn_ || focus == manage_) c = SourceChoice::OdbcDsn;
    if (focus == access_) c = SourceChoice::Access;
    if (focus == excel_) c = SourceChoice::Excel;
    if (focus == csv_) c = SourceChoice::Csv;
    return wizard::HelpTopicForSourceChoice(c);
  }

 private:
  void Choose(wxRadioButton* r, bool click) {
    nav().choice = r == odbc_     ? SourceChoice::OdbcDsn
                   : r == fileDsn_ ? SourceChoice::FileDsn
                   : r == access_  ? SourceChoice::Access
                   : r == excel_   ? SourceChoice::Excel
                                   : SourceChoice::Csv;
    if (!click) return;
    const bool dsn = r == odbc_;
    dsn_->Enable(dsn);
    label_->Enable(dsn);
    manage_->Enable((r == odbc_ || r == fileDsn_) && wizard::OdbcAdministratorPath().has_value());
    if (r == excel_) {
      if (readerAvailable_) direct_->Enable();
    } else {
      direct_->Disable();
    }
  }

  void FillList() {
    const wizard::DataSourceList list = wizard::FillDataSourceList();
    dsn_->Clear();
    for (const auto& n : list.names) dsn_->Append(W16(n));
    std::vector<std::u16string> sorted;
    for (unsigned i = 0; i < dsn_->GetCount(); ++i) sorted.push_back(U16(dsn_->GetString(i)));
    if (auto pick = wizard::PreselectByPrefix(sorted, wizard::kPreferredDsnPrefix))
      dsn_->SetSelection(static_cast<int>(*pick));
    if (!list.error.empty()) ShowText(services(), list.error);
  }

  void Manage() {
    const auto admin = wizard::OdbcAdministratorPath();
    if (!admin) return;
    std::string error;
    if (!kv::sys::SpawnDetached(*admin, {}, CurrentDir(), &error)) ShowText(services(), kv::Utf8ToUtf16(error));
    FillList();
  }

  void Busy(bool shown) {
    busy_->Show(shown);
    Layout();
    if (shown) busy_->Update();
  }

  wxRadioButton *odbc_, *fileDsn_, *access_, *excel_, *csv_;
  wxStaticText* label_;
  wxChoice* dsn_;
  wxButton* manage_;
  wxCheckBox* direct_;
  wxStaticText* busy_;
  bool readerAvailable_ = false;
};

// CSV Source File.
class CsvPage final : public WizardPage {
 public:
  CsvPage(NewProjectWizard* sheet, wxWindow* parent)
      : WizardPage(sheet, parent, PageId::CsvFile, "Korvo Mailer - CSV Source File") {
    existing_ = new wxRadioButton(this, wxID_ANY, "&Open existing CSV file", wxDefaultPosition, wxDefaultSize,
                                  wxRB_GROUP);
    create_ = new wxRadioButton(this, wxID_ANY, "Create ne&w CSV file");
    auto* fileLabel = new wxStaticText(this, wxID_ANY, "CSV fi&le name:");
    file_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(300, -1));
    auto* browse = new wxButton(this, wxID_ANY, "&Browse...");
    const wxString items[] = {",", "Tab", ";", "|"};
    auto* delimiterLabel = new wxStaticText(this, wxID_ANY, "&Delimiter:");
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
    existing_->SetValue(true);
    existing_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(false); });
    create_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(true); });
    browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Browse(); });
  }

  void Activate() override {
    nav().csvCreateNew = create_->GetValue();
    WizardPage::Activate();
  }

  void FocusFirst() override { file_->SetFocus(); }

  std::optional<PageId> Next() override {
    wizard::CsvPageValues v;
    v.createNew = create_->GetValue();
    v.fileName = wxui::FromWx(file_->GetValue());
    v.delimiterText = U16(delimiter_->GetValue());
    v.firstRowHeader = header_->GetValue();
    const wizard::CsvCheck r = wizard::CheckCsvFile(v, CurrentDir(), provider(), services().prompter());
    file_->ChangeValue(wxui::ToWx(v.fileName));
    if (r.focus == wizard::CsvFocus::FileName) file_->SetFocus();
    if (r.focus == wizard::CsvFocus::Delimiter) delimiter_->SetFocus();
    if (!r.next) return std::nullopt;
    const HRESULT hr = provider()->OpenDb(Bstr::FromUtf8(v.fileName), dtCsv);
    if (FAILED(hr)) {
      ShowEngineError(services(), hr);
      return std::nullopt;
    }
    nav().csvCreateNew = v.createNew;
    return r.next;
  }

 private:
  void Mode(bool createNew) {
    nav().csvCreateNew = createNew;
    sheet_->SetButtons(wizard::ButtonsFor(id(), nav()));
  }
  void Browse() {
    FileQuestion q;
    q.open = existing_->GetValue();
    q.defaultExt = "csv";
    q.fileName = wxui::FromWx(file_->GetValue());
    q.filter =
        "Text files (*.csv; *.tdt; *.txt)|*.csv;*.tdt;*.txt|Comma-delimited files (*.csv)|*.csv|Tab-delimited files "
        "(*.tdt)|*.tdt|All files (*.*)|*.*||";
    q.overwritePrompt = !q.open;
    if (auto path = services().prompter().AskFile(q)) file_->ChangeValue(wxui::ToWx(*path));
  }

  wxRadioButton *existing_, *create_;
  wxTextCtrl* file_;
  wxComboBox* delimiter_;
  wxCheckBox* header_;
};

// Select Data Table of a database.
class TablePage final : public WizardPage {
 public:
  TablePage(NewProjectWizard* sheet, wxWindow* parent)
      : WizardPage(sheet, parent, PageId::TableSelect, "Korvo Mailer - Select Data Table") {
    table_ = new wxRadioButton(this, wxID_ANY, "Select a &table from table list", wxDefaultPosition, wxDefaultSize,
                               wxRB_GROUP);
    sql_ = new wxRadioButton(this, wxID_ANY, "Use &SQL script");
    label_ = new wxStaticText(this, wxID_ANY, "T&able list:");
    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(380, 200), wxLC_REPORT | wxLC_SINGLE_SEL);
    images_.Create(16, 16, true, 3);
    images_.Add(KindImage(wxColour(40, 100, 170), "T"));
    images_.Add(KindImage(wxColour(40, 100, 170), "T"));
    images_.Add(KindImage(wxColour(60, 140, 60), "V"));
    list_->SetImageList(&images_, wxIMAGE_LIST_SMALL);
    list_->InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, 250);
    list_->InsertColumn(1, "Type", wxLIST_FORMAT_LEFT, 110);
    text_ = new wxTextCtrl(this, wxID_ANY, W16(wizard::kInitialSqlText), wxDefaultPosition, wxSize(380, 200),
                           wxTE_MULTILINE);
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
    table_->SetValue(true);
    table_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(false); });
    sql_->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Mode(true); });
  }

  void Activate() override {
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
      list_->SetItemData(at, i++);
    }
    if (list_->GetItemCount() > 0) {
      list_->SetItemState(0, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    }
    Layout();
  }

  std::optional<PageId> Next() override {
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
      if (source.empty()) {
        ShowText(services(), wizard::kSqlEmptyText, MsgIcon::None);
        return std::nullopt;
      }
    }
    busy_->Show();
    Layout();
    busy_->Update();
    const HRESULT hr = provider()->OpenRst(Bstr(source));
    busy_->Hide();
    if (FAILED(hr)) {
      ShowEngineError(services(), hr);
      return std::nullopt;
    }
    return WizardPage::Next();
  }

  void BeforeBack() override { text_->ChangeValue(W16(wizard::kInitialSqlText)); }
  void FocusFirst() override { (table_->GetValue() ? static_cast<wxWindow*>(list_) : text_)->SetFocus(); }

 private:
  void Mode(bool sql) {
    label_->SetLabel(sql ? "S&QL text" : "Table &list");
    text_->Show(sql);
    list_->Show(!sql);
    Layout();
  }

  wxRadioButton *table_, *sql_;
  wxStaticText* label_;
  wxListCtrl* list_;
  wxImageList images_;
  wxTextCtrl* text_;
  wxStaticText* busy_;
  wizard::TableList tables_;
};

// The field list with its types: a flat two-column list, the name with its
// type's image and the type, which is chosen in its own cell from a
// drop-down for sources whose types can change (a double click, Return or
// F2 on the row opens it).
class FieldTypesPanel final : public wxPanel {
 public:
  FieldTypesPanel(wxWindow* parent, const WizardServices& services) : wxPanel(parent), services_(services) {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Field names and types");
    wxWindow* b = box->GetStaticBox();
    list_ = new wxDataViewListCtrl(b, wxID_ANY, wxDefaultPosition, wxSize(360, 220), wxDV_SINGLE);
    images_ = {KindImage(wxColour(90, 90, 90), "S"), KindImage(wxColour(40, 100, 170), "N"),
               KindImage(wxColour(60, 140, 60), "D"), KindImage(wxColour(190, 130, 20), "C"),
               KindImage(wxColour(150, 60, 150), "?")};
    list_->AppendIconTextColumn("Name", wxDATAVIEW_CELL_INERT, 250);
    wxArrayString names;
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
        list_->GetColumn(0)->SetWidth(w * 7 / 10);
        typeColumn_->SetWidth(w * 3 / 10);
      }
      e.Skip();
    });
    list_->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent& e) { EditType(e.GetItem()); });
    list_->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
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
      CallAfter([this, item] { FocusRow(item); });
    });
    // Types of other sources are shown only.
    list_->Bind(wxEVT_DATAVIEW_ITEM_START_EDITING, [this](wxDataViewEvent& e) {
      if (!editable_) e.Veto();
    });
  }

  void Fill(IKvDataProvider* provider) {
    provider_ = provider;
    list_->DeleteAllItems();
    rows_.clear();
    int32_t type = 0;
    if (provider_) provider_->get_DatabaseType(&type);
    editable_ = wizard::TypesEditable(type);
    const HRESULT hr = provider_ ? wizard::ReadFieldTypes(provider_, &rows_) : E_POINTER;
    if (FAILED(hr)) ShowEngineError(services_, hr);
    for (const wizard::FieldTypeRow& row : rows_) {
      const size_t image = std::min<size_t>(static_cast<size_t>(std::max(row.index, 0)), images_.size() - 1);
      wxVector<wxVariant> values;
      values.push_back(wxVariant(wxDataViewIconText(W16(row.name), wxBitmapBundle(images_[image]))));
      values.push_back(wxVariant(W16(row.typeName)));
      list_->AppendItem(values);
    }
    FocusRow(rows_.empty() ? wxDataViewItem() : list_->RowToItem(0));
  }

  // Writes the changed types; false after the failure was shown.
  bool Apply() {
    if (!provider_ || !editable_) return true;
    const wizard::ApplyResult r = wizard::ApplyFieldTypes(provider_, rows_);
    if (!r.ok) {
      ShowText(services_, r.message);
      FocusRow(list_->GetSelection());  // back to the types to mend
    }
    return r.ok;
  }

 private:
  // The keyboard in the list, its cursor and selection on `item`.
  void FocusRow(const wxDataViewItem& item) {
    list_->SetFocus();
    if (!item.IsOk()) return;
    list_->Select(item);
    list_->SetCurrentItem(item);
  }
  void EditType(const wxDataViewItem& item) {
    if (editable_ && item.IsOk()) list_->EditItem(item, typeColumn_);
  }
  // The type chosen in a row's cell; a name that is none of the choices
  // puts the row's own back.
  void Chosen(const wxDataViewItem& item) {
    const int row = list_->ItemToRow(item);
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
    wizard::FieldTypeRow& r = rows_[static_cast<size_t>(row)];
    const std::u16string chosen = U16(list_->GetTextValue(static_cast<unsigned>(row), 1));
    bool known = false;
    for (auto n : wizard::kChoosableTypes) known = known || chosen == n;
    if (known) {
      r.typeName = chosen;
    } else if (chosen != r.typeName) {
      list_->SetTextValue(W16(r.typeName), static_cast<unsigned>(row), 1);
    }
  }

  WizardServices services_;
  IKvDataProvider* provider_ = nullptr;
  wxDataViewListCtrl* list_;
  wxDataViewChoiceRenderer* typeRenderer_;
  wxDataViewColumn* typeColumn_;
  std::vector<wxBitmap> images_;
  std::vector<wizard::FieldTypeRow> rows_;
  bool editable_ = false;
};

class FieldTypesPage final : public WizardPage {
 public:
  FieldTypesPage(NewProjectWizard* sheet, wxWindow* parent)
      : WizardPage(sheet, parent, PageId::FieldTypes, "Korvo Mailer - Field list") {
    panel_ = new FieldTypesPanel(this, sheet->services());
    auto* s = new wxBoxSizer(wxVERTICAL);
    s->Add(panel_, 1, wxEXPAND);
    SetSizer(s);
  }
  void Activate() override {
    WizardPage::Activate();
    panel_->Fill(provider());
  }
  std::optional<PageId> Next() override {
    if (!panel_->Apply()) return std::nullopt;
    return WizardPage::Next();
  }

 private:
  FieldTypesPanel* panel_;
};

// Select Data Table of a workbook read directly.
class WorkbookPage final : public WizardPage {
 public:
  WorkbookPage(NewProjectWizard* sheet, wxWindow* parent)
      : WizardPage(sheet, parent, PageId::Workbook, "Korvo Mailer - Select Data Table") {
    table_ = new wxRadioButton(this, wxID_ANY, "Select a &table from table list", wxDefaultPosition, wxDefaultSize,
                               wxRB_GROUP);
    range_ = new wxRadioButton(this, wxID_ANY, "Set &range of cells as table");
    label_ = new wxStaticText(this, wxID_ANY, "T&able list:");
    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(380, 180), wxLC_REPORT | wxLC_SINGLE_SEL);
    images_.Create(16, 16, true, 1);
    images_.Add(KindImage(wxColour(40, 100, 170), "T"));
    list_->SetImageList(&images_, wxIMAGE_LIST_SMALL);
    list_->InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, 240);
    list_->InsertColumn(1, "Range", wxLIST_FORMAT_LEFT, 120);
    rangeText_ = new wxComboBox(this, wxID_ANY, "", wxDefaultPosition, wxSize(300, -1), 0, nullptr, wxCB_SORT);
    example_ = new wxStaticText(this, wxID_ANY, "Example: Sheet1!$A$1:$D$20 or Sheet1!A1:AE40");
    track_ = new wxCheckBox(this, wxID_ANY, "&Verify range on each data source open and refresh");
    header_ = new wxCheckBox(this, wxID_ANY, "Use first row as &header");
    header_->SetValue(true);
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

  void Activate() override {
    WizardPage::Activate();
    list_->DeleteAllItems();
    rangeText_->Clear();
    const HRESULT hr = FillLists();
    if (FAILED(hr)) ShowEngineError(services(), hr);
    if (rangeText_->GetCount() > 0) rangeText_->SetSelection(0);
  }

  std::optional<PageId> Next() override {
    std::u16string source;
    HRESULT hr = S_OK;
    if (table_->GetValue()) {
      const long item = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
      if (item < 0) {
        ShowText(services(), u"Please, select a table", MsgIcon::None);
        return std::nullopt;
      }
      source = U16(list_->GetItemText(item, 0));
      hr = provider()->put_xlTableAsRange(VARIANT_FALSE);
    } else {
      source = U16(rangeText_->GetValue());
      if (source.empty()) {
        ShowText(services(), u"Please, select a range", MsgIcon::None);
        return std::nullopt;
      }
      hr = provider()->put_xlTableAsRange(VARIANT_TRUE);
      if (SUCCEEDED(hr)) hr = provider()->put_xlTrackRange(track_->GetValue() ? VARIANT_TRUE : VARIANT_FALSE);
    }
    if (SUCCEEDED(hr)) hr = provider()->put_FirstRowHeader(header_->GetValue() ? VARIANT_TRUE : VARIANT_FALSE);
    if (SUCCEEDED(hr)) hr = provider()->OpenRst(Bstr(source));
    if (FAILED(hr)) {
      ShowEngineError(services(), hr);
      return std::nullopt;
    }
    return WizardPage::Next();
  }

  void BeforeBack() override { rangeText_->ChangeValue(""); }

 private:
  HRESULT FillLists() {
    IDispatch* raw = nullptr;
    HRESULT hr = provider()->get_xlDatabase(&raw);
    if (FAILED(hr)) return hr;
    auto disp = ComPtr<IDispatch>::Adopt(raw);
    auto book = disp ? disp.As<IExcelDb>() : ComPtr<IExcelDb>();
    if (!book) return E_NOINTERFACE;
    IXTables* t = nullptr;
    if (FAILED(hr = book->get_Tables(&t))) return hr;
    auto tables = ComPtr<IXTables>::Adopt(t);
    LONG count = 0;
    if (FAILED(hr = tables->get_Count(&count))) return hr;
    for (LONG i = 1; i <= count; ++i) {
      IXTable* x = nullptr;
      if (FAILED(hr = tables->get_Item(Variant::I4(i), &x))) return hr;
      auto table = ComPtr<IXTable>::Adopt(x);
      VARIANT_BOOL isRange = VARIANT_FALSE;
      Bstr name, range;
      if (FAILED(hr = table->get_IsRange(&isRange)) || FAILED(hr = table->get_Name(&name)) ||
          FAILED(hr = table->get_Range(&range)))
        return hr;
      if (isRange == VARIANT_TRUE) {
        rangeText_->Append(W16(range.view()));
      } else {
        const long at = list_->InsertItem(list_->GetItemCount(), W16(name.view()), 0);
        list_->SetItem(at, 1, W16(range.view()));
      }
    }
    return S_OK;
  }
  void Mode(bool range) {
    label_->SetLabel(range ? "Enter the r&ange or choose from the list:" : "T&able list:");
    list_->Show(!range);
    for (wxWindow* w : std::initializer_list<wxWindow*>{rangeText_, example_, track_}) w->Show(range);
    Layout();
  }

  wxRadioButton *table_, *range_;
  wxStaticText* label_;
  wxListCtrl* list_;
  wxImageList images_;
  wxComboBox* rangeText_;
  wxStaticText* example_;
  wxCheckBox* track_;
  wxCheckBox* header_;
};

// Message Information.
class MessageInfoPage final : public WizardPage {
 public:
  MessageInfoPage(NewProjectWizard* sheet, wxWindow* parent)
      : WizardPage(sheet, parent, PageId::Message, "Korvo Mailer - Message Information") {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Information");
    wxWindow* b = box->GetStaticBox();
    // Three columns: the labels, then two halves; the subject spans both.
    auto* g = new wxGridBagSizer(6, 6);
    auto edit = [&](wxTextCtrl** out) {
      *out = new wxTextCtrl(b, wxID_ANY, "", wxDefaultPosition, wxSize(180, -1));
      return *out;
    };
    auto label = [&](const char* text) { return new wxStaticText(b, wxID_ANY, text); };
    g->Add(label("From:"), wxGBPosition(0, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
    auto* nameCol = new wxBoxSizer(wxVERTICAL);
    nameCol->Add(label("Enter your &name..."));
    nameCol->Add(edit(&senderName_), 0, wxEXPAND);
    auto* mailCol = new wxBoxSizer(wxVERTICAL);
    mailCol->Add(label("and &e-mail address"));
    mailCol->Add(edit(&senderEmail_), 0, wxEXPAND);
    g->Add(nameCol, wxGBPosition(0, 1), wxDefaultSpan, wxEXPAND);
    g->Add(mailCol, wxGBPosition(0, 2), wxDefaultSpan, wxEXPAND);
    g->Add(label("&To:"), wxGBPosition(1, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
    auto* toCol = new wxBoxSizer(wxVERTICAL);
    toCol->Add(label("Enter the recepient name..."));
    toCol->Add(edit(&receiptName_), 0, wxEXPAND);
    auto* fieldCol = new wxBoxSizer(wxVERTICAL);
    fieldCol->Add(label("Choose the field in the database that contain the recepient e-mail addresses"));
    recipient_ = new wxChoice(b, wxID_ANY);
    note_ = new wxStaticText(b, wxID_ANY,
                             "Note: You can enter in the recipient's name and email address later using fields "
                             "from your database.");
    note_->Wrap(280);
    fieldCol->Add(recipient_, 0, wxEXPAND);
    fieldCol->Add(note_, 0, wxEXPAND);
    g->Add(toCol, wxGBPosition(1, 1), wxDefaultSpan, wxEXPAND);
    g->Add(fieldCol, wxGBPosition(1, 2), wxDefaultSpan, wxEXPAND);
    g->Add(label("&Reply-To:"), wxGBPosition(2, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
    auto* rnCol = new wxBoxSizer(wxVERTICAL);
    rnCol->Add(label("Enter the reply-to name..."));
    rnCol->Add(edit(&replyName_), 0, wxEXPAND);
    auto* reCol = new wxBoxSizer(wxVERTICAL);
    reCol->Add(label("and e-mail address"));
    reCol->Add(edit(&replyEmail_), 0, wxEXPAND);
    g->Add(rnCol, wxGBPosition(2, 1), wxDefaultSpan, wxEXPAND);
    g->Add(reCol, wxGBPosition(2, 2), wxDefaultSpan, wxEXPAND);
    g->Add(label("&Subject:"), wxGBPosition(3, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
    auto* sCol = new wxBoxSizer(wxVERTICAL);
    sCol->Add(label("Enter the subject of the e-mail message"));
    sCol->Add(edit(&subject_), 0, wxEXPAND);
    g->Add(sCol, wxGBPosition(3, 1), wxGBSpan(1, 2), wxEXPAND);
    g->AddGrowableCol(1);
    g->AddGrowableCol(2);
    box->Add(g, 1, wxEXPAND | wxALL, 4);
    receipt_ = new wxCheckBox(b, wxID_ANY,
                              "Request a &Return Receipt from all e-mail recipients            (the receipt is sent "
                              "to the Reply-To address)");
    box->Add(receipt_, 0, wxALL, 4);
    box->Add(label(std::string(wizard::kFieldHintText).c_str()), 0, wxALL, 4);
    auto* s = new wxBoxSizer(wxVERTICAL);
    s->Add(box, 1, wxEXPAND | wxALL, 8);
    SetSizer(s);
  }

  void Activate() override {
    WizardPage::Activate();
    if (!sheet_->propertiesMode()) {
      recipient_->Clear();
      if (auto names = document::FieldNames(provider()))
        for (const auto& n : *names) recipient_->Append(W16(n));
      if (recipient_->GetCount() > 0) recipient_->SetSelection(0);
    }
    ShowRecipientList();
  }

  // Properties mode: the open project's values, and its provider's fields
  // with the project's recipient field selected.
  void LoadFromProject() {
    IKvProject* project = services().project();
    wizard::MessageValues v;
    HRESULT hr = wizard::ReadMessageValues(project, &v);
    if (FAILED(hr)) ShowEngineError(services(), hr);
    senderName_->ChangeValue(W16(v.senderName));
    senderEmail_->ChangeValue(W16(v.senderEmail));
    receiptName_->ChangeValue(W16(v.receiptName));
    replyName_->ChangeValue(W16(v.replyToName));
    replyEmail_->ChangeValue(W16(v.replyToEmail));
    subject_->ChangeValue(W16(v.subject));
    receipt_->SetValue(v.returnReceipt);
    projectRecipient_ = v.recipientField;
    recipient_->Clear();
    if (auto names = services().session().FieldNames()) {
      for (const auto& n : *names) recipient_->Append(W16(n));
      if (auto pick = wizard::PreselectByPrefix(*names, v.recipientField, false))
        recipient_->SetSelection(static_cast<int>(*pick));
    }
    ShowRecipientList();
  }

  // Properties mode's OK: the sender checks; false keeps the sheet open.
  bool Apply() { return Next().has_value(); }

 private:
  void ShowRecipientList() {
    const bool any = recipient_->GetCount() > 0;
    recipient_->Show(any);
    note_->Show(!any);
    Layout();
  }

  std::optional<PageId> Next() override {
    values_ = Read();
    const wizard::SenderCheck r = wizard::ValidateSender(values_);
    if (!r.ok) {
      ShowText(services(), r.message, MsgIcon::None);
      (r.focus == wizard::SenderFocus::Name ? senderName_ : senderEmail_)->SetFocus();
      return std::nullopt;
    }
    return sheet_->propertiesMode() ? std::optional<PageId>(PageId::General) : WizardPage::Next();
  }

 public:
  const wizard::MessageValues& values() const { return values_; }

 private:
  wizard::MessageValues Read() const {
    wizard::MessageValues v;
    v.senderName = U16(senderName_->GetValue());
    v.senderEmail = U16(senderEmail_->GetValue());
    v.receiptName = U16(receiptName_->GetValue());
    v.recipientField = recipient_->GetSelection() >= 0 ? U16(recipient_->GetStringSelection()) : std::u16string();
    // A project whose source lists no such field keeps its own.
    if (sheet_->propertiesMode() && recipient_->GetSelection() < 0) v.recipientField = projectRecipient_;
    v.replyToName = U16(replyName_->GetValue());
    v.replyToEmail = U16(replyEmail_->GetValue());
    v.subject = U16(subject_->GetValue());
    v.returnReceipt = receipt_->GetValue();
    return v;
  }

  wxTextCtrl *senderName_, *senderEmail_, *receiptName_, *replyName_, *replyEmail_, *subject_;
  wxChoice* recipient_;
  wxStaticText* note_;
  wxCheckBox* receipt_;
  wizard::MessageValues values_;
  std::u16string projectRecipient_;
};

// General Information.
class GeneralInfoPage final : public WizardPage {
 public:
  GeneralInfoPage(NewProjectWizard* sheet, wxWindow* parent)
      : WizardPage(sheet, parent, PageId::General, "Korvo Mailer - General Information") {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Information");
    wxWindow* b = box->GetStaticBox();
    auto* charsetLabel = new wxStaticText(b, wxID_ANY, "Default merge &encoding:");
    charset_ = new wxChoice(b, wxID_ANY, wxDefaultPosition, wxSize(300, -1));
    eightBit_ = new wxCheckBox(b, wxID_ANY, "Allo&w 8-bit characters in headers");
    auto* languageLabel =
        new wxStaticText(b, wxID_ANY, "Select scripting l&anguage (only installed languages are available)");
    language_ = new wxChoice(b, wxID_ANY, wxDefaultPosition, wxSize(200, -1));
    properties_ = new wxButton(b, wxID_ANY, "&Properties...");
    properties_->Disable();
    box->Add(charsetLabel, 0, wxALL, 4);
    box->Add(charset_, 0, wxALL, 4);
    box->Add(eightBit_, 0, wxALL, 4);
    box->Add(languageLabel, 0, wxALL, 4);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(language_, 0, wxRIGHT, 6);
    row->Add(properties_, 0);
    box->Add(row, 0, wxALL, 4);
    auto* s = new wxBoxSizer(wxVERTICAL);
    s->Add(box, 1, wxEXPAND | wxALL, 8);
    SetSizer(s);
    language_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { UpdatePlugin(); });
    properties_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowPluginProperties(); });
  }

  void Activate() override {
    WizardPage::Activate();
    const bool props = sheet_->propertiesMode();
    const document::Session& session = services().session();
    std::string projectCharset;
    std::u16string projectLanguage;
    if (props) {
      projectCharset = kv::Utf16ToUtf8(session.Charset());
      projectLanguage = session.ScriptLanguage();
      projectLanguage_ = projectLanguage;
      eightBit_->SetValue(!session.EncodeHeaders());
    }
    charset_->Clear();
    for (const auto& [description, entry] : services().codePages()) charset_->Append(wxui::ToWx(description));
    if (auto pick = wizard::PreselectCharset(services().codePages(), props, projectCharset, kv::text::AnsiCodePage()))
      charset_->SetSelection(static_cast<int>(*pick));
    language_->Clear();
    std::vector<std::u16string> languages;
    if (const HRESULT hr = session.ScriptLanguages(&languages); FAILED(hr)) ShowEngineError(services(), hr);
    for (const auto& name : languages) language_->Append(W16(name));
    if (!props) {
      if (language_->GetCount() > 0) language_->SetSelection(0);
    } else if (auto pick = wizard::PreselectByPrefix(languages, projectLanguage, false)) {
      language_->SetSelection(static_cast<int>(*pick));
    }
    UpdatePlugin();
  }

  // Finish: the values stay readable for the command that ran the wizard.
  bool Finish() override { return true; }

  wizard::GeneralValues values() const {
    wizard::GeneralValues g;
    g.charsetDescription = wxui::FromWx(charset_->GetStringSelection());
    g.allow8BitHeaders = eightBit_->GetValue();
    g.language = U16(language_->GetStringSelection());
    // A language not installed here stays the project's.
    if (sheet_->propertiesMode() && language_->GetSelection() < 0) g.language = projectLanguage_;
    return g;
  }

 private:
  ComPtr<IKvScriptPlugin> Plugin(HRESULT* hr) {
    IKvScriptManager* m = services().scripts();
    *hr = m->put_DefaultEngine(Bstr(U16(language_->GetStringSelection())));
    IKvScriptPlugin* raw = nullptr;
    if (SUCCEEDED(*hr)) *hr = m->get_ScriptPlugin(&raw);
    return SUCCEEDED(*hr) ? ComPtr<IKvScriptPlugin>::Adopt(raw) : ComPtr<IKvScriptPlugin>();
  }
  void UpdatePlugin() {
    properties_->Disable();
    if (language_->GetSelection() < 0) return;
    HRESULT hr = S_OK;
    auto plugin = Plugin(&hr);
    VARIANT_BOOL has = VARIANT_FALSE;
    // A plug-in that cannot say has no properties to show.
    if (plugin && SUCCEEDED(plugin->get_HasProperties(&has))) properties_->Enable(has == VARIANT_TRUE);
    if (FAILED(hr)) ShowEngineError(services(), hr);
  }
  void ShowPluginProperties() {
    HRESULT hr = S_OK;
    auto plugin = Plugin(&hr);
    // No window handle fits the plug-in's 16-bit argument here: the
    // plug-in's own dialog has no owner rather than a wrong one.
    if (plugin) hr = plugin->ShowProperties(0);
    if (FAILED(hr)) ShowEngineError(services(), hr);
  }

  wxChoice* charset_;
  wxCheckBox* eightBit_;
  wxChoice* language_;
  wxButton* properties_;
  std::u16string projectLanguage_;
};

}  // namespace wizard_ui

using namespace wizard_ui;

// ---- the sheet ------------------------------------------------------------

NewProjectWizard::NewProjectWizard(wxWindow* parent, const WizardServices& services, ComPtr<IKvDataProvider> provider,
                                   bool changeMode)
    : wxDialog(parent, wxID_ANY, "Wizard", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      services_(services),
      provider_(std::move(provider)) {
  nav_.changeMode = changeMode;
  book_ = new wxSimplebook(this);
  std::vector<WizardPage*> pages = {new DataSourcePage(this, book_), new CsvPage(this, book_),
                                    new TablePage(this, book_)};
  message_ = new MessageInfoPage(this, book_);
  pages.push_back(message_);
  pages.push_back(new FieldTypesPage(this, book_));
  pages.push_back(new WorkbookPage(this, book_));
  general_ = new GeneralInfoPage(this, book_);
  pages.push_back(general_);
  for (WizardPage* p : pages) {
    index_[p->id()] = static_cast<int>(book_->GetPageCount());
    pages_[p->id()] = p;
    book_->AddPage(p, p->caption());
  }
  // Only Next and Finish carry mnemonics: the pages' own texts use the
  // letters of Back, Cancel and Help ("&Browse...", "&comma separated",
  // "first row as &header"), and Escape cancels.
  // (Stock identifiers would bring the toolkit's mnemonics back.)
  auto* help = new wxButton(this, wxID_ANY, "Help");
  back_ = new wxButton(this, wxID_ANY, "< Back");
  next_ = new wxButton(this, wxID_ANY, "&Next >");
  finish_ = new wxButton(this, wxID_ANY, "&Finish");
  auto* cancel = new wxButton(this, wxID_ANY, "Cancel");
  SetEscapeId(cancel->GetId());
  cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); });
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(help, 0);
  buttons->AddStretchSpacer();
  buttons->Add(back_, 0, wxRIGHT, 4);
  buttons->Add(next_, 0, wxRIGHT, 4);
  buttons->Add(finish_, 0, wxRIGHT, 12);
  buttons->Add(cancel, 0);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(book_, 1, wxEXPAND | wxALL, 6);
  s->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
  s->Add(buttons, 0, wxEXPAND | wxALL, 8);
  SetSizerAndFit(s);
  SetMinSize(GetSize());
  wxui::BindMnemonics(this);
  back_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnBack(); });
  next_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnNext(); });
  finish_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnFinish(); });
  help->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnHelp(); });
  Bind(wxEVT_HELP, [this](wxHelpEvent&) { OnHelp(); });
}

NewProjectWizard::NewProjectWizard(wxWindow* parent, const WizardServices& services, PropertiesMode)
    : wxDialog(parent, wxID_ANY, "Mail Merge Information", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      services_(services),
      propertiesMode_(true) {
  tabs_ = new wxNotebook(this, wxID_ANY);
  message_ = new MessageInfoPage(this, tabs_);
  general_ = new GeneralInfoPage(this, tabs_);
  pages_[PageId::Message] = message_;
  pages_[PageId::General] = general_;
  tabs_->AddPage(message_, "Message Properties", true);
  tabs_->AddPage(general_, "General", false);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(tabs_, 1, wxEXPAND | wxALL, 6);
  s->Add(CreateSeparatedButtonSizer(wxOK | wxCANCEL | wxHELP), 0, wxEXPAND | wxALL, 8);
  SetSizer(s);
  message_->LoadFromProject();
  message_->Activate();
  general_->Activate();
  Fit();
  SetMinSize(GetSize());
  wxui::BindMnemonics(this);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnPropertiesOk(); }, wxID_OK);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnHelp(); }, wxID_HELP);
  Bind(wxEVT_HELP, [this](wxHelpEvent&) { OnHelp(); });
}

NewProjectWizard::~NewProjectWizard() = default;

void NewProjectWizard::OnPropertiesOk() {
  if (!message_->Apply()) {
    tabs_->SetSelection(0);
    return;
  }
  EndModal(wxID_OK);
}

bool NewProjectWizard::Run() {
  if (propertiesMode_) {
    CentreOnParent();
    return ShowModal() == wxID_OK;
  }
  ShowPage(PageId::DataSource);
  CentreOnParent();
  return ShowModal() == wxID_OK;
}

void NewProjectWizard::SetButtons(const wizard::WizardButtons& b) {
  if (propertiesMode_) return;  // a property sheet: OK, Cancel and Help only
  back_->Enable(b.back);
  next_->Enable(b.next);
  next_->Show(b.next || !b.finish);
  finish_->Enable(b.finish);
  finish_->Show(b.finish);
  Layout();
  (b.next ? next_ : b.finish ? finish_ : back_)->SetDefault();
}

void NewProjectWizard::UpdateDbType() {
  int32_t t = 0;
  if (provider_) provider_->get_DatabaseType(&t);
  nav_.dbType = t;
}

void NewProjectWizard::ShowPage(PageId id) {
  current_ = id;
  UpdateDbType();
  book_->ChangeSelection(static_cast<size_t>(index_[id]));
  SetTitle(pages_[id]->caption());
  pages_[id]->Activate();
  pages_[id]->FocusFirst();
}

void NewProjectWizard::OnNext() {
  if (!next_->IsEnabled()) return;
  wxBusyCursor wait;
  const std::optional<PageId> next = pages_[current_]->Next();
  if (next) ShowPage(*next);
}

void NewProjectWizard::OnBack() {
  if (!back_->IsEnabled()) return;
  UpdateDbType();
  const wizard::BackStep step = wizard::BackFrom(current_, nav_);
  if (!step.to) return;
  pages_[current_]->BeforeBack();
  if (step.close == wizard::BackClose::RecordSet) provider_->CloseRst();
  if (step.close == wizard::BackClose::Database) provider_->CloseDb();
  ShowPage(*step.to);
}

void NewProjectWizard::OnFinish() {
  if (!finish_->IsEnabled()) return;
  wxBusyCursor wait;
  if (pages_[current_]->Finish()) EndModal(wxID_OK);
}

void NewProjectWizard::OnHelp() {
  if (tabs_) current_ = tabs_->GetSelection() == 1 ? PageId::General : PageId::Message;
  wxui::ShowHelpOrError(this, pages_[current_]->HelpTopic(), kv::shared::MailerHelpOptions(), texts::kAppTitle);
}

wizard::MessageValues NewProjectWizard::MessageResults() const { return message_->values(); }
wizard::GeneralValues NewProjectWizard::GeneralResults() const { return general_->values(); }

// ---- the Field Types sheet ----------------------------------------------------

void ShowFieldTypesSheet(wxWindow* parent, const WizardServices& services, IKvDataProvider* provider,
                         const wxString& caption) {
  wxDialog dlg(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  auto* panel = new FieldTypesPanel(&dlg, services);
  auto* s = new wxBoxSizer(wxVERTICAL);
  s->Add(panel, 1, wxEXPAND);
  auto* buttons = dlg.CreateSeparatedButtonSizer(wxOK | wxCANCEL | wxHELP);
  s->Add(buttons, 0, wxEXPAND | wxALL, 8);
  dlg.SetSizerAndFit(s);
  panel->Fill(provider);
  wxui::BindMnemonics(&dlg);
  auto help = [&dlg] {
    wxui::ShowHelpOrError(&dlg, kv::shared::help::kFieldTypes, kv::shared::MailerHelpOptions(), texts::kAppTitle);
  };
  dlg.Bind(wxEVT_BUTTON, [help](wxCommandEvent&) { help(); }, wxID_HELP);
  dlg.Bind(wxEVT_HELP, [help](wxHelpEvent&) { help(); });
  // OK writes the changed types; the sheet closes whatever the outcome.
  if (dlg.ShowModal() == wxID_OK) panel->Apply();
}

}  // namespace kv::mailer
