// The CSV editor's grid without a window: the table a grid reads (straight
// from the provider's cursor, keeping one row of texts at most), and the
// editor's commands, each committed through the provider at once. The grid
// shows a column or row only after the provider made it, and a change the
// provider refuses never reaches the grid, so the two cannot drift apart.
//
// Coordinates are 0-based data cells: row r is record r, column c is field c.
// The window's fixed header row and selector column are not counted.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "mailer/editing/csv_provider.h"

namespace kv::mailer::editing {

struct Cell {
  int row = 0, col = 0;
  bool operator==(const Cell&) const = default;
};

struct CellRange {
  int top = 0, left = 0, bottom = 0, right = 0;
  bool operator==(const CellRange&) const = default;
};

// What the grid window must apply, in order.
struct GridChange {
  enum Kind { Reset, RowsInserted, RowsDeleted, ColsInserted, ColsDeleted, HeaderChanged, CellsChanged };
  Kind kind;
  int pos = 0, count = 0;
  bool operator==(const GridChange&) const = default;
};

// The enabled state of the editor's buttons.
struct ButtonStates {
  bool addColumn = true;
  bool deleteColumn = false, renameColumn = false, appendRow = false, fieldTypes = false;  // a data column
  bool insertRow = false, duplicateRow = false, deleteRow = false;                        // a data row
  bool operator==(const ButtonStates&) const = default;
};
ButtonStates EnableButtons(int dataCols, int dataRows);

// The editor's questions and messages (dialogs in the program, scripted in
// tests).
class EditorHost {
 public:
  virtual ~EditorHost() = default;
  // The column-name prompt; nullopt when cancelled.
  virtual std::optional<std::u16string> AskColumnName(const std::u16string& title, const std::u16string& prompt,
                                                      const std::u16string& preset) = 0;
  // A question with Yes, No and Cancel.
  virtual Answer Ask(const std::u16string& question) = 0;
  // A message box: a notice, or a failure's text when `error`.
  virtual void Notify(const std::u16string& text, bool error) = 0;
  // Shows a selection before a question about it.
  virtual void ShowSelection(const CellRange& range) = 0;
};

// What a command changed, for the window to apply.
struct Outcome {
  std::vector<GridChange> changes;
  std::optional<CellRange> select;  // the selection to show; its first cell is the focus cell
  bool modified = false;            // the document is modified
  bool fieldsChanged = false;       // the recipient-field list is refilled
  std::u16string addedField;        // Add column: the new field's name
};

// Messages of the commands.
inline constexpr std::u16string_view kSelectOneRowToDuplicate = u"Please, select a single cell or row to duplicate.";
inline constexpr std::u16string_view kSelectRowsToDelete = u"Please, select at least one row to delete.";
inline constexpr std::u16string_view kSelectColumnsToDelete = u"Please, select at least one column to delete.";
inline constexpr std::u16string_view kSelectOneColumnToRename = u"Please, select only one column to rename.";
inline constexpr std::u16string_view kInvalidColumnName = u"Invalid column name";
inline constexpr std::u16string_view kDuplicateColumnName = u"Duplicate column name";

class CsvGridController {
 public:
  CsvGridController(CsvProvider& provider, EditorHost& host) : provider_(provider), host_(host) {}

  // Takes the shape of the source again (LoadGrid); the selection becomes
  // cell (0, 0). A closed source shows nothing.
  Outcome Load();

  // The table the grid reads.
  int RowCount() const { return rows_; }
  int ColCount() const { return cols_; }
  std::u16string ColumnName(int col);
  // A cell's text, read through the cursor, which is left where it was.
  std::u16string CellText(int row, int col);
  ButtonStates Buttons() const { return EnableButtons(cols_, rows_); }

  // Commits one cell (the end of a cell edit); false when the provider
  // refused it: the cell shows the provider's text again and the failure
  // was reported. The cursor stays where it was.
  bool CommitCell(int row, int col, const std::u16string& text, Outcome* out = nullptr);

  Outcome AddColumn(const std::optional<CellRange>& selection);
  Outcome DeleteColumns(const std::optional<CellRange>& selection);
  Outcome RenameColumn(const std::optional<CellRange>& selection);
  Outcome AppendRow(const std::optional<CellRange>& selection);
  Outcome InsertRow(const std::optional<CellRange>& selection);
  Outcome DuplicateRow(const std::optional<CellRange>& selection);
  Outcome DeleteRows(const std::optional<CellRange>& selection);

  // Clipboard: cells joined by tabs, rows ended by line feeds; a cell that
  // holds a tab, a line break or starts with a double quote is quoted with
  // its quotes doubled.
  std::u16string CopyText(const CellRange& range);
  // Pastes a block at `at`, clipped to the grid, committing each changed
  // cell; stops at the first refused commit.
  Outcome Paste(const std::u16string& text, Cell at);
  // Clears the text of every cell of the range (Erase; Cut after a copy).
  Outcome Erase(const CellRange& range);

 private:
  bool Proper(const std::optional<CellRange>& r) const;
  void Forget() { cachedRow_ = -1; }
  std::vector<std::u16string> Names();
  bool AskName(const std::u16string& title, const std::u16string& prompt, const std::u16string& preset,
               int except, std::u16string* name);
  bool Report(const Status& s);
  bool InsertRecordAt(int at, Outcome* out);

  CsvProvider& provider_;
  EditorHost& host_;
  int rows_ = 0, cols_ = 0;
  int cachedRow_ = -1;
  std::vector<std::u16string> cache_;
};

// What the project's recipient field becomes after the field list changed:
// kept while `current` is still a field (nullopt), else the added field,
// else the first field (empty when none is left).
std::optional<std::u16string> RecipientFieldAfter(const std::u16string& current,
                                                  const std::vector<std::u16string>& names,
                                                  const std::u16string& added = {});

// Splits a clipboard block into rows of cells (the format of CopyText).
std::vector<std::vector<std::u16string>> SplitClipboardBlock(const std::u16string& text);

}  // namespace kv::mailer::editing
