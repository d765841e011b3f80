#include "mailer/editing/csv_edit_page.h"

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dcclient.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include <algorithm>

#include "mailer/core/texts.h"
#include "mailer/core/commands.h"
#include "mailer/editing/column_name_dialog.h"
#include "mailer/editing/editing_ui.h"
#include "shared/wx/keys.h"
#include "shared/wx/text.h"
#include "platform/com/bstr.h"
#include "shared/help_launcher.h"
#include "shared/wx/windows.h"

namespace kv::mailer {

namespace ed = kv::mailer::editing;

namespace {

enum : int {
  kIdGrid = 1176,
  kIdAddColumn = 1082,
  kIdDeleteColumn = 1083,
  kIdRenameColumn = 1084,
  kIdAppendRow = 1091,
  kIdInsertRow = 1088,
  kIdDuplicateRow = 1090,
  kIdDeleteRow = 1089,
  kIdFieldTypes = 1092,
};

// The main frame's menu command that a key stands for (0: none).
int FrameCommandOf(const wxKeyEvent& e) {
  static const std::vector<std::pair<wxAcceleratorEntry, int>> table = [] {
    std::vector<std::pair<wxAcceleratorEntry, int>> t;
    for (const CommandSpec& c : CommandTable()) {
      if (c.id == 0 || c.text.find('\t') == std::string::npos) continue;
      if (std::unique_ptr<wxAcceleratorEntry> a{wxAcceleratorEntry::Create(wxui::ToWx(c.text))}) t.emplace_back(*a, c.id);
    }
    return t;
  }();
  const int mods = e.GetModifiers() & (wxMOD_ALT | wxMOD_CONTROL | wxMOD_SHIFT);
  int key = e.GetKeyCode();
  if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
  for (const auto& [accel, id] : table)
    if (accel.GetKeyCode() == key && (accel.GetFlags() & (wxACCEL_ALT | wxACCEL_CTRL | wxACCEL_SHIFT)) == mods)
      return id;
  return 0;
}

}  // namespace

// The grid's table: every read goes to the controller, which reads the
// provider's cursor; a written cell is committed through the page.
class CsvGridTable final : public wxGridTableBase {
 public:
  explicit CsvGridTable(EditDataPage& page) : page_(page) {}
  int GetNumberRows() override { return page_.controller() ? page_.controller()->RowCount() : 0; }
  int GetNumberCols() override { return page_.controller() ? page_.controller()->ColCount() : 0; }
  wxString GetValue(int row, int col) override {
    return page_.controller() ? WxU(page_.controller()->CellText(row, col)) : wxString();
  }
  void SetValue(int row, int col, const wxString& value) override { page_.CommitCell(row, col, value); }
  bool IsEmptyCell(int, int) override { return false; }
  wxString GetColLabelValue(int col) override {
    return page_.controller() ? WxU(page_.controller()->ColumnName(col)) : wxString();
  }
  wxString GetRowLabelValue(int) override { return wxString(); }

 private:
  EditDataPage& page_;
};

EditDataPage::EditDataPage(wxWindow* parent, document::Session& session) : TabPage(parent), session_(session) {
  grid_ = new wxGrid(this, kIdGrid);
  table_ = new CsvGridTable(*this);
  grid_->SetTable(table_, true);
  grid_->SetRowLabelSize(ConvertDialogToPixels(wxSize(7, 0)).x);
  grid_->SetColLabelAlignment(wxALIGN_CENTRE, wxALIGN_CENTRE);
  grid_->SetDefaultColSize(std::max(grid_->GetDefaultColSize(), ConvertDialogToPixels(wxSize(50, 0)).x));
  // Tab and Shift+Tab move between the page's controls.
  grid_->SetTabBehaviour(wxGrid::Tab_Leave);

  auto* side = new wxBoxSizer(wxVERTICAL);
  auto add = [this](wxWindow* parent, wxSizer* box, int id, const char* label) {
    auto* b = new wxButton(parent, id, wxString::FromUTF8(label));
    buttons_[id] = b;
    box->Add(b, 0, wxEXPAND | wxALL, 3);
    b->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) {
      using C = ed::CsvGridController;
      switch (id) {
        case kIdAddColumn: Run(&C::AddColumn); break;
        case kIdDeleteColumn: Run(&C::DeleteColumns); break;
        case kIdRenameColumn: Run(&C::RenameColumn); break;
        case kIdAppendRow: Run(&C::AppendRow); break;
        case kIdInsertRow: Run(&C::InsertRow); break;
        case kIdDuplicateRow: Run(&C::DuplicateRow); break;
        case kIdDeleteRow: Run(&C::DeleteRows); break;
        case kIdFieldTypes: {
          // The Database menu's Field Types command, owned by this page
          // under its own caption; the grid stays as it is.
          wxCommandEvent e(wxEVT_MENU, cmd::kDbFieldTypes);
          e.SetString("Korvo Mailer - Field types");
          e.SetEventObject(this);
          if (wxWindow* top = wxGetTopLevelParent(this)) top->GetEventHandler()->ProcessEvent(e);
          break;
        }
        default: break;
      }
    });
  };
  auto* columns = new wxStaticBoxSizer(wxVERTICAL, this, "Columns");
  add(columns->GetStaticBox(), columns, kIdAddColumn, "&Add column");
  add(columns->GetStaticBox(), columns, kIdDeleteColumn, "Delete &column");
  add(columns->GetStaticBox(), columns, kIdRenameColumn, "&Rename column");
  side->Add(columns, 0, wxEXPAND | wxBOTTOM, 8);
  auto* rows = new wxStaticBoxSizer(wxVERTICAL, this, "Rows");
  add(rows->GetStaticBox(), rows, kIdAppendRow, "Appe&nd row");
  add(rows->GetStaticBox(), rows, kIdInsertRow, "&Insert row");
  add(rows->GetStaticBox(), rows, kIdDuplicateRow, "D&uplicate row");
  add(rows->GetStaticBox(), rows, kIdDeleteRow, "Delete ro&w");
  side->Add(rows, 0, wxEXPAND | wxBOTTOM, 8);
  auto* types = new wxBoxSizer(wxVERTICAL);
  add(this, types, kIdFieldTypes, "Field &types...");
  side->Add(types, 0, wxEXPAND);

  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  sizer->Add(grid_, 1, wxEXPAND);
  sizer->Add(side, 0, wxALL, ConvertDialogToPixels(wxSize(7, 0)).x);
  SetSizer(sizer);
  EnableButtons();

  // The grid tells of every cell it changed; the commit already happened in
  // the table, so only the document's state follows.
  grid_->Bind(wxEVT_GRID_CELL_CHANGED, [this](wxGridEvent& e) {
    e.Skip();
    grid_->ForceRefresh();
  });
  Bind(wxEVT_CHAR_HOOK, &EditDataPage::OnCharHook, this);
  Bind(wxEVT_HELP, [this](wxHelpEvent&) {
    wxui::ShowHelpOrError(this, kv::shared::help::kCsvDb, kv::shared::MailerHelpOptions(), texts::kAppTitle);
  });
}

EditDataPage::~EditDataPage() {
  // The grid's table reads through the controller: the grid (and with it
  // the table) goes first.
  delete grid_;
  grid_ = nullptr;
  table_ = nullptr;
}

void EditDataPage::LoadGrid() {
  if (grid_->IsCellEditControlEnabled()) grid_->DisableCellEditControl();
  const int oldRows = grid_->GetNumberRows(), oldCols = grid_->GetNumberCols();
  // The controller reads through the provider: it goes first.
  controller_.reset();
  provider_.reset();
  provider_ = ed::CsvProviderOf(session_);
  if (provider_) controller_ = std::make_unique<ed::CsvGridController>(*provider_, static_cast<ed::EditorHost&>(*this));
  ed::Outcome out;
  if (controller_) out = controller_->Load();
  // The grid takes the new shape in counts; the table gives the contents.
  grid_->BeginBatch();
  const int rows = table_->GetNumberRows(), cols = table_->GetNumberCols();
  if (oldRows > 0) {
    wxGridTableMessage m(table_, wxGRIDTABLE_NOTIFY_ROWS_DELETED, 0, oldRows);
    grid_->ProcessTableMessage(m);
  }
  if (oldCols > 0) {
    wxGridTableMessage m(table_, wxGRIDTABLE_NOTIFY_COLS_DELETED, 0, oldCols);
    grid_->ProcessTableMessage(m);
  }
  if (cols > 0) {
    wxGridTableMessage m(table_, wxGRIDTABLE_NOTIFY_COLS_APPENDED, cols);
    grid_->ProcessTableMessage(m);
  }
  if (rows > 0) {
    wxGridTableMessage m(table_, wxGRIDTABLE_NOTIFY_ROWS_APPENDED, rows);
    grid_->ProcessTableMessage(m);
  }
  grid_->EndBatch();
  FitColumns();
  out.changes.clear();
  Apply(out);
  gridModified_ = false;
  if (IsShownOnScreen()) grid_->SetFocus();
}

bool EditDataPage::EndEditAndModified() {
  if (grid_->IsCellEditControlEnabled()) grid_->SaveEditControlValue();
  if (grid_->IsCellEditControlEnabled()) grid_->DisableCellEditControl();
  return gridModified_;
}

void EditDataPage::OnActivate() {
  // The properties bar shows the project's header texts again: the frame's
  // update of the document does that for every page.
  if (grid_->GetNumberRows() > 0 && grid_->GetNumberCols() > 0) grid_->SetFocus();
}

void EditDataPage::OnCharHook(wxKeyEvent& e) {
  const int key = e.GetKeyCode();
  // Alt with a letter presses the page's button of that mnemonic before the
  // menu bar sees it: "Field &types..." and the Tools menu share the T.
  if (wxui::ActivateMnemonic(this, e)) return;
  // The frame's accelerators come first, so that the grid does not swallow
  // them; the editing keys go on to an open cell editor instead.
  const int id = FrameCommandOf(e);
  const bool editingKey = key == WXK_INSERT || key == WXK_DELETE || key == 'A' || key == 'C' || key == 'V' ||
                          key == 'X' || key == 'Y' || key == 'Z';
  wxWindow* frame = wxGetTopLevelParent(this);
  if (id == 0 || !frame || (editingKey && grid_->IsCellEditControlEnabled())) {
    e.Skip();
    return;
  }
  wxUpdateUIEvent state(id);
  state.SetEventObject(frame);
  frame->GetEventHandler()->ProcessEvent(state);
  if (state.GetSetEnabled() && !state.GetEnabled()) {
    // A disabled command uses the key up, but the editing keys go on to
    // the grid (Ctrl+A selects its cells).
    if (editingKey) e.Skip();
    return;
  }
  wxCommandEvent command(wxEVT_MENU, id);
  command.SetEventObject(frame);
  frame->GetEventHandler()->ProcessEvent(command);
}

void EditDataPage::CommitCell(int row, int col, const wxString& text) {
  if (!controller_) return;
  ed::Outcome out;
  inCommit_ = true;
  const bool ok = controller_->CommitCell(row, col, U16(text), &out);
  inCommit_ = false;
  gridModified_ = true;
  if (ok) MarkModified();
  // A refused commit: the table shows the provider's text again.
  grid_->RefreshBlock(row, col, row, col);
}

std::optional<ed::CellRange> EditDataPage::Selection() const {
  const int rows = grid_->GetNumberRows(), cols = grid_->GetNumberCols();
  if (rows == 0 || cols == 0) return std::nullopt;
  std::optional<ed::CellRange> r;
  for (const wxGridBlockCoords& b : grid_->GetSelectedBlocks()) {
    ed::CellRange c{b.GetTopRow(), b.GetLeftCol(), b.GetBottomRow(), b.GetRightCol()};
    if (!r) {
      r = c;
    } else {
      r->top = std::min(r->top, c.top);
      r->left = std::min(r->left, c.left);
      r->bottom = std::max(r->bottom, c.bottom);
      r->right = std::max(r->right, c.right);
    }
  }
  if (!r && grid_->GetGridCursorRow() >= 0 && grid_->GetGridCursorCol() >= 0)
    r = ed::CellRange{grid_->GetGridCursorRow(), grid_->GetGridCursorCol(), grid_->GetGridCursorRow(),
                      grid_->GetGridCursorCol()};
  return r;
}

void EditDataPage::Run(ed::Outcome (ed::CsvGridController::*command)(const std::optional<ed::CellRange>&)) {
  if (!controller_) return;
  EndEditAndModified();
  const ed::Outcome out = (controller_.get()->*command)(Selection());
  Apply(out);
}

void EditDataPage::Apply(const ed::Outcome& out) {
  grid_->BeginBatch();
  for (const ed::GridChange& c : out.changes) {
    int message;
    switch (c.kind) {
      case ed::GridChange::RowsInserted: message = wxGRIDTABLE_NOTIFY_ROWS_INSERTED; break;
      case ed::GridChange::RowsDeleted: message = wxGRIDTABLE_NOTIFY_ROWS_DELETED; break;
      case ed::GridChange::ColsInserted: message = wxGRIDTABLE_NOTIFY_COLS_INSERTED; break;
      case ed::GridChange::ColsDeleted: message = wxGRIDTABLE_NOTIFY_COLS_DELETED; break;
      default: continue;  // headers and cells are read again on the refresh below
    }
    wxGridTableMessage m(table_, message, c.pos, c.count);
    grid_->ProcessTableMessage(m);
  }
  grid_->EndBatch();
  if (out.select) {
    const ed::CellRange& s = *out.select;
    grid_->ClearSelection();
    if (s.top < grid_->GetNumberRows() && s.left < grid_->GetNumberCols()) {
      grid_->SetGridCursor(s.top, s.left);
      if (s.bottom > s.top || s.right > s.left) grid_->SelectBlock(s.top, s.left, s.bottom, s.right);
      grid_->MakeCellVisible(s.top, s.left);
    }
  }
  grid_->ForceRefresh();
  if (out.modified) MarkModified();
  if (out.fieldsChanged) RefillRecipientField(out.addedField);
  EnableButtons();
}

void EditDataPage::ApplyCellChanges(const ed::Outcome& out) {
  if (!out.changes.empty()) gridModified_ = true;
  Apply(out);
}

void EditDataPage::EnableButtons() {
  const ed::ButtonStates b = ed::EnableButtons(grid_->GetNumberCols(), grid_->GetNumberRows());
  buttons_[kIdAddColumn]->Enable(controller_ != nullptr && b.addColumn);
  buttons_[kIdDeleteColumn]->Enable(b.deleteColumn);
  buttons_[kIdRenameColumn]->Enable(b.renameColumn);
  buttons_[kIdAppendRow]->Enable(b.appendRow);
  buttons_[kIdFieldTypes]->Enable(b.fieldTypes);
  buttons_[kIdInsertRow]->Enable(b.insertRow);
  buttons_[kIdDuplicateRow]->Enable(b.duplicateRow);
  buttons_[kIdDeleteRow]->Enable(b.deleteRow);
}

// Each column as wide as its header and the texts of its first records (a
// large file is not read through for it), no narrower than the default and
// no wider than a limit; the user may still drag it wider.
void EditDataPage::FitColumns() {
  constexpr int kFitRows = 200;
  const int cols = grid_->GetNumberCols();
  if (cols == 0) return;
  const int rows = std::min(grid_->GetNumberRows(), kFitRows);
  wxClientDC cells(grid_->GetGridWindow());
  cells.SetFont(grid_->GetDefaultCellFont());
  wxClientDC labels(grid_->GetGridColLabelWindow());
  labels.SetFont(grid_->GetLabelFont());
  const int pad = FromDIP(14);
  const int lo = grid_->GetDefaultColSize();
  const int hi = std::max(lo, FromDIP(400));
  grid_->BeginBatch();
  for (int c = 0; c < cols; ++c) {
    int w = labels.GetMultiLineTextExtent(table_->GetColLabelValue(c)).x;
    for (int r = 0; r < rows; ++r) w = std::max(w, cells.GetMultiLineTextExtent(table_->GetValue(r, c)).x);
    grid_->SetColSize(c, std::clamp(w + pad, lo, hi));
  }
  grid_->EndBatch();
}

void EditDataPage::MarkModified() {
  if (session_.IsOpen()) session_.SetModified(true);
}

void EditDataPage::RefillRecipientField(const std::u16string& added) {
  if (!session_.IsOpen()) return;
  const std::vector<std::u16string> names = session_.FieldNames().value_or(std::vector<std::u16string>{});
  if (auto next = ed::RecipientFieldAfter(session_.RecipientField(), names, added))
    session_.SetRecipientField(*next);
  // The recipient-field list of the properties bar lists the new fields.
  session_.FieldsEdited();
}

// ---- EditorHost ----------------------------------------------------------

std::optional<std::u16string> EditDataPage::AskColumnName(const std::u16string& title, const std::u16string& prompt,
                                                           const std::u16string& preset) {
  ColumnNameDialog dlg(this, kv::Utf16ToUtf8(title), kv::Utf16ToUtf8(prompt), kv::Utf16ToUtf8(preset));
  if (dlg.ShowModal() != wxID_OK) return std::nullopt;
  return kv::Utf8ToUtf16(dlg.name());
}

ed::Answer EditDataPage::Ask(const std::u16string& question) { return AskYesNoCancel(this, question); }

void EditDataPage::Notify(const std::u16string& text, bool error) {
  const long style = wxOK | (error ? wxICON_ERROR : wxICON_INFORMATION);
  if (inCommit_) {
    // Inside the grid's end of edit: shown once the grid is done.
    CallAfter([this, text, style] { ShowMessage(this, text, style); });
    return;
  }
  ShowMessage(this, text, style);
}

void EditDataPage::ShowSelection(const ed::CellRange& range) {
  grid_->ClearSelection();
  grid_->SelectBlock(range.top, range.left, range.bottom, range.right);
  grid_->Update();
}

// ---- Edit commands ---------------------------------------------------------

void EditDataPage::Copy() {
  if (!controller_) return;
  EndEditAndModified();
  auto range = Selection();
  if (!range) return;
  if (wxTheClipboard->Open()) {
    wxTheClipboard->SetData(new wxTextDataObject(WxU(controller_->CopyText(*range))));
    wxTheClipboard->Close();
  }
}

void EditDataPage::Cut() {
  if (!controller_) return;
  Copy();
  Clear();
}

void EditDataPage::Paste() {
  if (!controller_) return;
  EndEditAndModified();
  wxString text;
  if (wxTheClipboard->Open()) {
    if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) || wxTheClipboard->IsSupported(wxDF_TEXT)) {
      wxTextDataObject data;
      if (wxTheClipboard->GetData(data)) text = data.GetText();
    }
    wxTheClipboard->Close();
  }
  const int row = grid_->GetGridCursorRow(), col = grid_->GetGridCursorCol();
  if (text.empty() || row < 0 || col < 0) return;
  ApplyCellChanges(controller_->Paste(U16(text), ed::Cell{row, col}));
}

void EditDataPage::Clear() {
  if (!controller_) return;
  EndEditAndModified();
  auto range = Selection();
  if (!range) return;
  ApplyCellChanges(controller_->Erase(*range));
}

}  // namespace kv::mailer
