// The "Edit data" page: the CSV editor. A grid whose table reads straight
// from the project's CSV data provider (no copy of the records) through
// CsvGridController, which commits every change to the provider first; the
// column and row buttons; cut, copy, paste and erase for the Edit commands.
#pragma once
#include <wx/grid.h>

#include <map>
#include <memory>
#include <optional>

#include "mailer/document/session.h"
#include "mailer/editing/csv_grid.h"
#include "mailer/ui/tab_page.h"

class wxButton;

namespace kv::mailer {

class CsvGridTable;

class EditDataPage final : public TabPage, private editing::EditorHost, private IEditTarget {
 public:
  EditDataPage(wxWindow* parent, document::Session& session);
  ~EditDataPage() override;

  IEditTarget* EditTarget() override { return this; }
  void OnActivate() override;
  void OnDocumentChanged() override { LoadGrid(); }

  // Shows the provider's records again (initial update, Refresh Database,
  // Data Source Change); the grid's modified flag is cleared.
  void LoadGrid();
  // Ends an open cell edit; true when a cell was edited since the last load.
  bool EndEditAndModified();

  // For the table.
  editing::CsvGridController* controller() const { return controller_.get(); }
  void CommitCell(int row, int col, const wxString& text);

 private:
  // EditorHost
  std::optional<std::u16string> AskColumnName(const std::u16string& title, const std::u16string& prompt,
                                              const std::u16string& preset) override;
  editing::Answer Ask(const std::u16string& question) override;
  void Notify(const std::u16string& text, bool error) override;
  void ShowSelection(const editing::CellRange& range) override;
  // IEditTarget
  Kind kind() const override { return Kind::CsvEditor; }
  void Cut() override;
  void Copy() override;
  void Paste() override;
  void Clear() override;

  void OnCharHook(wxKeyEvent& e);
  std::optional<editing::CellRange> Selection() const;
  void Run(editing::Outcome (editing::CsvGridController::*command)(const std::optional<editing::CellRange>&));
  void Apply(const editing::Outcome& out);
  // Paste and Erase: cells changed as typed edits do.
  void ApplyCellChanges(const editing::Outcome& out);
  void EnableButtons();
  void FitColumns();
  void MarkModified();
  void RefillRecipientField(const std::u16string& added);

  document::Session& session_;
  wxGrid* grid_ = nullptr;
  CsvGridTable* table_ = nullptr;  // owned by the grid
  std::map<int, wxButton*> buttons_;
  std::unique_ptr<editing::CsvProvider> provider_;
  std::unique_ptr<editing::CsvGridController> controller_;
  bool gridModified_ = false;
  bool inCommit_ = false;
};

}  // namespace kv::mailer
