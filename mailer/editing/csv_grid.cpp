/*
 * Carries out the grid's commands on the CSV provider and answers each with an Outcome: the
 * changes in the order they happened, the range to select, and flags for a modified document or
 * changed fields. rows_ and cols_ hold the shape the grid sees; Load fills them, and they move
 * only after the provider accepted a change, so the page can replay the list on a table that
 * already reports the new counts. Cell reads share a one-row cache that is dropped whenever
 * records or the set of columns change. User questions and errors go through the host.
 */
#include "mailer/editing/csv_grid.h"

#include <algorithm>

#include "platform/variant/oleaut.h"

namespace kv::mailer::editing {

namespace {

// Blanks inside the text stay. For "  First name " b is 2 and e is 11, so ten characters are
// taken; a text of blanks alone gives an empty string.
std::u16string Trim(std::u16string_view s) {
  constexpr std::u16string_view kBlanks = u" \t\r\n\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::u16string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return std::u16string(s.substr(b, e - b + 1));
}

// Names that differ only in case count as the same, so "Email" and "EMAIL" cannot both be columns.
bool SameName(std::u16string_view a, std::u16string_view b) {
  return kv::variant::CharUpper(a) == kv::variant::CharUpper(b);
}

// The text is plain ASCII, so widening it char by char yields valid UTF-16.
std::u16string FieldNumberName(int n) {
  std::string s = "Field" + std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

// Appending needs only a column, so the first record can be added to an empty table; the other row
// commands need a row to work on.
ButtonStates EnableButtons(int dataCols, int dataRows) {
  ButtonStates b;
  b.addColumn = true;
  b.deleteColumn = b.renameColumn = b.appendRow = b.fieldTypes = dataCols > 0;
  b.insertRow = b.duplicateRow = b.deleteRow = dataRows > 0;
  return b;
}

// No value means the current field still exists and stays. Otherwise the added column wins, then
// the first name; an empty string is a real answer that clears the field. With "Email" deleted
// from a file that keeps "Name" and "City", the result is "Name".
std::optional<std::u16string> RecipientFieldAfter(const std::u16string& current,
                                                  const std::vector<std::u16string>& names,
                                                  const std::u16string& added) {
  if (!current.empty())
    for (const auto& n : names)
      if (SameName(n, current)) return std::nullopt;
  if (!added.empty()) return added;
  return names.empty() ? std::u16string() : names.front();
}

Outcome CsvGridController::Load() {
  Forget();
  Outcome out;
  if (provider_.IsOpen()) {
    cols_ = provider_.FieldCount();
    // Records without any field have no cell to show.
    rows_ = cols_ > 0 ? provider_.RecordCount() : 0;
  } else {
    rows_ = cols_ = 0;
  }
  // The page's LoadGrid clears this list and sends its own row and column messages, because only
  // it knows the grid's old counts.
  out.changes.push_back({GridChange::Reset});
  if (rows_ > 0 && cols_ > 0) out.select = CellRange{0, 0, 0, 0};
  return out;
}

std::u16string CsvGridController::ColumnName(int col) {
  if (col < 0 || col >= cols_) return {};
  return provider_.FieldName(col);
}

std::u16string CsvGridController::CellText(int row, int col) {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return {};
  // The size test also rejects a row cached under another column count.
  if (cachedRow_ != row || cache_.size() != static_cast<size_t>(cols_)) {
    // One row is read at a time: the grid asks for the cells of a row one
    // after the other, and the cursor is moved once for all of them.
    const int saved = provider_.Position();
    cache_.assign(cols_, std::u16string());
    const bool moved = provider_.SetPosition(row).ok;
    if (moved)
      for (int c = 0; c < cols_; ++c)
        if (!provider_.Text(c, &cache_[c])) cache_[c].clear();  // a null value shows empty
    // The cursor is shared with the rest of the program, so painting a cell must not leave it on
    // another record.
    provider_.SetPosition(saved);
    cachedRow_ = moved ? row : -1;  // a row that could not be read is read again next time
  }
  return cache_[col];
}

bool CsvGridController::Report(const Status& s) {
  if (!s) host_.Notify(s.message, true);
  return s.ok;
}

// Each step runs only if the one before succeeded, so s keeps the first failure, and out is then
// left untouched. Failing to move the cursor back is shown, but the value is already stored, so
// the commit still counts as done. A null out is allowed.
bool CsvGridController::CommitCell(int row, int col, const std::u16string& text, Outcome* out) {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return false;
  Forget();
  const int saved = provider_.Position();
  Status s = provider_.SetPosition(row);
  if (s) s = provider_.Edit();
  if (s) s = provider_.SetValue(col, text);
  if (s) s = provider_.Update();
  // The preview and the search keep their record whatever happened here.
  Status back = provider_.SetPosition(saved);
  if (!Report(s)) return false;
  Report(back);
  if (out) {
    out->modified = true;
    out->changes.push_back({GridChange::CellsChanged, row, 1});
  }
  return true;
}

std::vector<std::u16string> CsvGridController::Names() {
  std::vector<std::u16string> names;
  for (int c = 0; c < cols_; ++c) names.push_back(provider_.FieldName(c));
  return names;
}

// Repeats until the name is valid or the user cancels; name is written only on success. The column
// numbered except is left out of the duplicate test, so a rename may change just the case of its
// own name; -1 tests against every column.
bool CsvGridController::AskName(const std::u16string& title, const std::u16string& prompt,
                                const std::u16string& preset, int except, std::u16string* name) {
  const std::vector<std::u16string> names = Names();
  std::u16string shown = preset;
  for (;;) {
    std::optional<std::u16string> answer = host_.AskColumnName(title, prompt, shown);
    if (!answer) return false;
    std::u16string n = Trim(*answer);
    // The untrimmed answer is offered again, so the user corrects their own text and not the
    // preset.
    shown = *answer;
    if (n.empty()) {
      host_.Notify(std::u16string(kInvalidColumnName), false);
      continue;
    }
    bool taken = false;
    for (int c = 0; c < static_cast<int>(names.size()); ++c)
      if (c != except && SameName(names[c], n)) taken = true;
    if (taken) {
      host_.Notify(std::u16string(kDuplicateColumnName), false);
      continue;
    }
    *name = std::move(n);
    return true;
  }
}

// Guards the commands that index by selection: the range must be ordered and lie within the
// current counts. With no rows, every range fails.
bool CsvGridController::Proper(const std::optional<CellRange>& r) const {
  return r && r->top >= 0 && r->left >= 0 && r->top <= r->bottom && r->left <= r->right && r->bottom < rows_ &&
         r->right < cols_;
}

// The selection is ignored, as a new column goes to the right end. A file with a header row asks
// for the name; otherwise one is generated.
Outcome CsvGridController::AddColumn(const std::optional<CellRange>&) {
  Outcome out;
  std::u16string name;
  if (provider_.FirstRowHeader()) {
    if (!AskName(u"Add column", u"Enter column name to append", u"", -1, &name)) return out;
  } else {
    // The number starts at the grid's column count, the selector column
    // included, and rises until the name is free.
    const std::vector<std::u16string> names = Names();
    // With three columns the first try is "Field4"; if that is taken, "Field5" follows.
    for (int n = cols_ + 1;; ++n) {
      name = FieldNumberName(n);
      if (std::none_of(names.begin(), names.end(), [&](const auto& x) { return SameName(x, name); })) break;
    }
  }
  Forget();
  if (!Report(provider_.InsertField(name))) return out;
  ++cols_;
  out.changes.push_back({GridChange::ColsInserted, cols_ - 1, 1});
  // rows_ was held at 0 while there was no column. The column is reported before the rows, so the
  // grid has a column when they arrive.
  if (cols_ == 1) {
    // The records come into view with their first field.
    rows_ = provider_.RecordCount();
    if (rows_ > 0) out.changes.push_back({GridChange::RowsInserted, 0, rows_});
  }
  if (rows_ > 0) out.select = CellRange{0, cols_ - 1, 0, cols_ - 1};
  out.modified = true;
  out.fieldsChanged = true;
  out.addedField = name;
  return out;
}

Outcome CsvGridController::DeleteColumns(const std::optional<CellRange>& selection) {
  Outcome out;
  if (cols_ == 0) return out;
  if (!Proper(selection)) {
    host_.Notify(std::u16string(kSelectColumnsToDelete), false);
    return out;
  }
  const CellRange r = *selection;
  // The selection may span a few rows only; whole columns are highlighted so that the question
  // shows what would go.
  host_.ShowSelection({0, r.left, std::max(rows_ - 1, 0), r.right});
  std::u16string q = u"Delete selected column";
  if (r.right > r.left) q += u"s";
  q += u" ?";
  const Answer a = host_.Ask(q);
  out.modified = true;
  if (a == Answer::Yes) {
    Forget();
    // The columns to the right move left after each delete, so the same index is used each time:
    // for 2 to 4, index 2 is deleted three times. A failure ends the loop, and the deletes already
    // made stay in the list.
    for (int k = r.left; k <= r.right; ++k) {
      if (!Report(provider_.DeleteField(r.left))) break;
      --cols_;
      out.changes.push_back({GridChange::ColsDeleted, r.left, 1});
    }
    // Without a column no record has a cell to show, so the rows leave the grid too, as in Load.
    if (cols_ == 0 && rows_ > 0) {
      out.changes.push_back({GridChange::RowsDeleted, 0, rows_});
      rows_ = 0;
    }
  }
  // The old range is pulled back inside the new shape: after deleting columns 2 to 4 of five, two
  // remain and both edges become 1.
  if (cols_ > 0 && rows_ > 0)
    out.select = CellRange{std::min(r.top, rows_ - 1), std::min(r.left, cols_ - 1), std::min(r.bottom, rows_ - 1),
                           std::min(r.right, cols_ - 1)};
  out.fieldsChanged = true;
  return out;
}

Outcome CsvGridController::RenameColumn(const std::optional<CellRange>& selection) {
  Outcome out;
  if (cols_ == 0) return out;
  // The range may cover several rows, but just one column.
  if (!Proper(selection) || selection->left != selection->right) {
    host_.Notify(std::u16string(kSelectOneColumnToRename), false);
    return out;
  }
  const int col = selection->left;
  host_.ShowSelection({0, col, std::max(rows_ - 1, 0), col});
  std::u16string name;
  if (!AskName(u"Rename column", u"Enter new column name", provider_.FieldName(col), col, &name)) return out;
  if (!Report(provider_.RenameField(col, name))) return out;
  // Needs no grid message: the page reads the labels again when it refreshes. Cell texts and
  // counts are unchanged, so the cached row can stay.
  out.changes.push_back({GridChange::HeaderChanged, col, 1});
  out.modified = true;
  out.fieldsChanged = true;
  return out;
}

// A negative position appends. The reported row is taken before the count rises: with three rows,
// -1 reports row 3 and rows_ becomes 4.
bool CsvGridController::InsertRecordAt(int at, Outcome* out) {
  Forget();
  if (!Report(provider_.InsertRecord(at))) return false;
  const int pos = at < 0 ? rows_ : at;
  ++rows_;
  out->changes.push_back({GridChange::RowsInserted, pos, 1});
  out->modified = true;
  return true;
}

Outcome CsvGridController::AppendRow(const std::optional<CellRange>& selection) {
  Outcome out;
  if (cols_ == 0) return out;
  // The new row lands below the selection, so the old range still fits and the user's place is
  // kept.
  const CellRange range = rows_ > 0 && Proper(selection) ? *selection : CellRange{};
  if (InsertRecordAt(-1, &out)) out.select = range;
  return out;
}

Outcome CsvGridController::InsertRow(const std::optional<CellRange>& selection) {
  Outcome out;
  if (cols_ == 0) return out;
  if (rows_ == 0) {
    if (InsertRecordAt(-1, &out)) out.select = CellRange{};
    return out;
  }
  const CellRange range = Proper(selection) ? *selection : CellRange{};
  // One record is inserted, however many rows are selected. The range keeps its numbers, so its
  // top row is now the new record.
  if (InsertRecordAt(range.top, &out)) out.select = range;
  return out;
}

Outcome CsvGridController::DuplicateRow(const std::optional<CellRange>& selection) {
  Outcome out;
  if (cols_ == 0) return out;
  if (rows_ == 0) {
    if (InsertRecordAt(-1, &out)) out.select = CellRange{};
    return out;
  }
  if (!Proper(selection) || selection->top != selection->bottom) {
    host_.Notify(std::u16string(kSelectOneRowToDuplicate), false);
    return out;
  }
  const CellRange range = *selection;
  const int r = range.top;
  // Read before the insert, since afterwards row r is the new, still unfilled record.
  std::vector<std::u16string> texts;
  for (int c = 0; c < cols_; ++c) texts.push_back(CellText(r, c));
  if (!InsertRecordAt(r, &out)) return out;
  out.select = range;
  // The copy stands above the duplicated row; the cursor is left on it.
  Status s = provider_.SetPosition(r);
  if (s) s = provider_.Edit();
  for (int c = 0; s && c < cols_; ++c) s = provider_.SetValue(c, texts[c]);
  if (s) s = provider_.Update();
  // Dropped before Report, as a message box may let the grid repaint and read cells again.
  Forget();
  Report(s);
  return out;
}

Outcome CsvGridController::DeleteRows(const std::optional<CellRange>& selection) {
  Outcome out;
  if (rows_ == 0) return out;
  if (!Proper(selection)) {
    host_.Notify(std::u16string(kSelectRowsToDelete), false);
    return out;
  }
  const CellRange r = *selection;
  host_.ShowSelection({r.top, 0, r.bottom, cols_ - 1});
  std::u16string q = u"Delete selected row";
  if (r.bottom > r.top) q += u"s";
  q += u" ?";
  const Answer a = host_.Ask(q);
  out.modified = true;
  if (a == Answer::Yes) {
    Forget();
    // As with columns, later records move up, so r.top is deleted again and again.
    for (int k = r.top; k <= r.bottom; ++k) {
      if (!Report(provider_.DeleteRecord(r.top))) break;
      --rows_;
      out.changes.push_back({GridChange::RowsDeleted, r.top, 1});
    }
  }
  // Only the rows need clamping: deleting rows 8 and 9 of ten leaves eight, and both edges become
  // 7.
  if (rows_ > 0)
    out.select = CellRange{std::min(r.top, rows_ - 1), r.left, std::min(r.bottom, rows_ - 1), r.right};
  return out;
}

// Cells are parted by tabs and each row ends with a line feed, in the form SplitClipboardBlock
// reads back. A cell is quoted if it holds a tab or line break or starts with a quote; a quote
// further in needs none. The two characters "x are written as """x".
std::u16string CsvGridController::CopyText(const CellRange& range) {
  std::u16string text;
  const int bottom = std::min(range.bottom, rows_ - 1), right = std::min(range.right, cols_ - 1);
  for (int r = std::max(range.top, 0); r <= bottom; ++r) {
    for (int c = std::max(range.left, 0); c <= right; ++c) {
      if (c > std::max(range.left, 0)) text += u'\t';
      std::u16string cell = CellText(r, c);
      if (cell.find_first_of(u"\t\r\n") != std::u16string::npos || (!cell.empty() && cell[0] == u'"')) {
        text += u'"';
        for (char16_t ch : cell) {
          if (ch == u'"') text += u'"';
          text += ch;
        }
        text += u'"';
      } else {
        text += cell;
      }
    }
    text += u'\n';
  }
  return text;
}

// Rows may differ in length. A line break at the very end adds no extra row, so a copied block
// comes back with the same shape, while an empty line yields a row with one empty cell.
std::vector<std::vector<std::u16string>> SplitClipboardBlock(const std::u16string& text) {
  std::vector<std::vector<std::u16string>> rows;
  std::vector<std::u16string> row;
  const size_t n = text.size();
  size_t i = 0;
  auto atEnd = [&](size_t k) { return k >= n || text[k] == u'\t' || text[k] == u'\r' || text[k] == u'\n'; };
  while (i < n) {
    std::u16string cell;
    bool quoted = false;
    if (text[i] == u'"') {
      // A quoted cell: doubled quotes stand for one; taken only when the
      // closing quote ends the cell, else the text counts as it stands.
      std::u16string q;
      // k runs ahead while i stays on the opening quote. If the quoted form does not hold, as in
      // "ab"c, the cell is read again from i with its quotes kept.
      size_t k = i + 1;
      bool closed = false;
      while (k < n) {
        if (text[k] == u'"') {
          if (k + 1 < n && text[k + 1] == u'"') {
            q += u'"';
            k += 2;
            continue;
          }
          closed = true;
          ++k;
          break;
        }
        q += text[k++];
      }
      if (closed && atEnd(k)) {
        cell = std::move(q);
        i = k;
        quoted = true;
      }
    }
    if (!quoted)
      while (!atEnd(i)) cell += text[i++];
    row.push_back(std::move(cell));
    if (i >= n) break;
    if (text[i] == u'\t') {
      ++i;
      // A tab as the last character still has an empty cell behind it, which the loop would no
      // longer reach.
      if (i == n) row.emplace_back();
      continue;
    }
    // A line break ends the row; CR LF counts once.
    if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n') ++i;
    ++i;
    rows.push_back(std::move(row));
    row.clear();
  }
  if (!row.empty()) rows.push_back(std::move(row));
  return rows;
}

// The grid is not extended: whatever falls past the last row or column is dropped. A block of
// three by three pasted at row 4, column 1 of a grid with six rows and three columns fills rows 4
// to 5 and columns 1 to 2, and that part is selected.
Outcome CsvGridController::Paste(const std::u16string& text, Cell at) {
  Outcome out;
  if (at.row < 0 || at.col < 0 || at.row >= rows_ || at.col >= cols_) return out;
  const auto block = SplitClipboardBlock(text);
  int lastRow = at.row, lastCol = at.col;
  for (size_t i = 0; i < block.size(); ++i) {
    const int r = at.row + static_cast<int>(i);
    if (r >= rows_) break;
    for (size_t j = 0; j < block[i].size(); ++j) {
      const int c = at.col + static_cast<int>(j);
      if (c >= cols_) break;
      lastRow = std::max(lastRow, r);
      lastCol = std::max(lastCol, c);
      // Equal cells are not written, so pasting the same text does not mark the document as
      // modified.
      if (CellText(r, c) == block[i][j]) continue;
      // The first refused cell ends the paste; out still lists the cells stored before it, so the
      // page can mark the document.
      if (!CommitCell(r, c, block[i][j], &out)) return out;
    }
  }
  out.select = CellRange{at.row, at.col, lastRow, lastCol};
  return out;
}

Outcome CsvGridController::Erase(const CellRange& range) {
  Outcome out;
  const int bottom = std::min(range.bottom, rows_ - 1), right = std::min(range.right, cols_ - 1);
  for (int r = std::max(range.top, 0); r <= bottom; ++r)
    for (int c = std::max(range.left, 0); c <= right; ++c) {
      // A null value also reads as empty, so it is skipped and stays null. No range is set in out,
      // which leaves the user's selection as it was.
      if (CellText(r, c).empty()) continue;
      if (!CommitCell(r, c, u"", &out)) return out;
    }
  return out;
}

}  // namespace kv::mailer::editing
