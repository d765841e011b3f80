// The CSV editor's grid over an in-memory source: reading through the
// cursor, commits, column and row commands, refusals and the clipboard.
#include "mailer/editing/csv_grid.h"

#include <gtest/gtest.h>

#include "mailer/editing/tests/fake_csv.h"
#include "mailer/editing/tests/scripted_host.h"

namespace kv::mailer::editing {
namespace {

using test::FakeCsv;
using test::ScriptedHost;
using Rows = std::vector<std::vector<std::u16string>>;
using Names = std::vector<std::u16string>;

// UTF-8 makes a failed comparison print readable text.
std::string U8(std::u16string_view s) { return kv::Utf16ToUtf8(s); }

// Four columns by four rows. The tests below count on these sizes and on the values in their
// places, such as Cid in row 2.
FakeCsv Sample() {
  return FakeCsv({u"Name", u"Mail", u"City", u"Age"}, {{u"Ann", u"ann@x.org", u"Oslo", u"31"},
                                                     {u"Bob", u"bob@x.org", u"Rome", u"42"},
                                                     {u"Cid", u"cid@x.org", u"Lima", u"27"},
                                                     {u"Dee", u"dee@x.org", u"Kyiv", u"55"}});
}

// The grid shows exactly what the source holds.
void ExpectInStep(CsvGridController& g, FakeCsv& f) {
  const int cols = static_cast<int>(f.names.size());
  ASSERT_EQ(g.ColCount(), cols);
  // A grid without columns shows no rows, even while the source still holds records.
  ASSERT_EQ(g.RowCount(), cols == 0 ? 0 : static_cast<int>(f.rows.size()));
  for (int c = 0; c < cols; ++c) EXPECT_EQ(U8(g.ColumnName(c)), U8(f.names[c]));
  for (int r = 0; r < g.RowCount(); ++r)
    for (int c = 0; c < cols; ++c) EXPECT_EQ(U8(g.CellText(r, c)), U8(f.rows[r][c])) << r << "," << c;
}

// The grid works on csv and host by reference, so both are declared before it and outlive it.
// Tests change csv directly to simulate the source and then compare the grid with it.
class GridTest : public ::testing::Test {
 protected:
  FakeCsv csv = Sample();
  ScriptedHost host;
  CsvGridController grid{csv, host};
  void SetUp() override { grid.Load(); }
};

TEST_F(GridTest, LoadShowsTheSourceAndReadsLeaveTheCursor) {
  // The starts cover a record at the front, one in the middle and both ends off the records, since
  // each must be restored.
  for (int start : {0, 2, kBof, kEof}) {
    SCOPED_TRACE(start);
    csv.SetPosition(start);
    Outcome o = grid.Load();
    EXPECT_EQ(o.changes, (std::vector<GridChange>{{GridChange::Reset}}));
    EXPECT_EQ(o.select, (CellRange{0, 0, 0, 0}));
    ExpectInStep(grid, csv);
    EXPECT_EQ(csv.Position(), start);
  }
  // One cursor move per row read, not per cell.
  grid.Load();
  // Clearing the log after Load leaves only the moves made by the cell reads to be counted.
  csv.log.clear();
  for (int c = 0; c < 4; ++c) grid.CellText(1, c);
  // Two moves serve four cells: one to row 1 and one back. Moving for each cell would make eight.
  EXPECT_EQ(std::count(csv.log.begin(), csv.log.end(), "SetPosition"), 2);
  // A closed source shows nothing.
  csv.open = false;
  grid.Load();
  EXPECT_EQ(grid.RowCount(), 0);
  EXPECT_EQ(grid.ColCount(), 0);
}

TEST_F(GridTest, CommitWritesThroughAndRestoresThePosition) {
  for (int start : {0, 3, kBof, kEof}) {
    SCOPED_TRACE(start);
    csv.SetPosition(start);
    Outcome o;
    EXPECT_TRUE(grid.CommitCell(2, 1, u"new@x.org", &o));
    EXPECT_TRUE(o.modified);
    EXPECT_EQ(U8(csv.rows[2][1]), "new@x.org");
    EXPECT_EQ(csv.Position(), start);
    EXPECT_EQ(U8(grid.CellText(2, 1)), "new@x.org");
    // The old text goes back into the source directly, so the next pass would notice a commit that
    // never reached the rows.
    csv.rows[2][1] = u"cid@x.org";
  }
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(GridTest, RefusedCommitIsUndoneAndReported) {
  // These are the steps of one commit. The source's rows change only in Update, so a refusal at
  // any of them must leave Ann in place.
  for (const char* step : {"SetPosition", "Edit", "SetValue", "Update"}) {
    SCOPED_TRACE(step);
    csv.SetPosition(1);
    grid.CellText(0, 0);  // the grid has read a row
    host.errors.clear();
    // Zero lets no further call succeed: the next call of this step fails and the entry is then
    // dropped. When SetPosition is the failing step, later moves therefore work again, and the
    // cursor must still end on 1.
    csv.failAfter[step] = 0;
    Outcome o;
    EXPECT_FALSE(grid.CommitCell(0, 0, u"Zed", &o));
    EXPECT_FALSE(o.modified);
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_FALSE(host.errors[0].empty());
    EXPECT_EQ(U8(grid.CellText(0, 0)), "Ann");
    EXPECT_EQ(csv.Position(), 1);
    ExpectInStep(grid, csv);
  }
}

// The first button needs nothing, the next four need a column, and the last three need a row as
// well.
TEST(EnableButtonsRules, Table) {
  struct Case {
    int cols, rows;
    ButtonStates want;
  } cases[] = {
      {0, 0, {true, false, false, false, false, false, false, false}},
      {2, 0, {true, true, true, true, true, false, false, false}},
      {2, 3, {true, true, true, true, true, true, true, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(EnableButtons(c.cols, c.rows), c.want) << c.cols << "x" << c.rows;
}

TEST_F(GridTest, AddColumnAsksUntilTheNameIsUsable) {
  // Each refused name leads to another prompt. The blank one is invalid, " mail " matches Mail
  // once trimmed and compared without letter case, City is taken, and " Zip code " is accepted
  // without its outer spaces.
  host.names = {u"  ", u" mail ", u"City", u" Zip code "};
  Outcome o = grid.AddColumn(std::nullopt);
  EXPECT_EQ(host.notices, (Names{u"Invalid column name", u"Duplicate column name", u"Duplicate column name"}));
  EXPECT_EQ(U8(host.prompts.front()), "Add column|Enter column name to append|");
  EXPECT_EQ(U8(csv.names.back()), "Zip code");
  EXPECT_EQ(U8(o.addedField), "Zip code");
  // A change holds its kind, the first index and the count: one column inserted at index 4, after
  // the four existing ones.
  EXPECT_EQ(o.changes, (std::vector<GridChange>{{GridChange::ColsInserted, 4, 1}}));
  EXPECT_EQ(o.select, (CellRange{0, 4, 0, 4}));
  EXPECT_TRUE(o.modified && o.fieldsChanged);
  ExpectInStep(grid, csv);

  // Cancel changes nothing.
  host.names = {std::nullopt};
  // A cancelled prompt ends the command, so the source keeps the five columns it had after Zip
  // code was added.
  o = grid.AddColumn(std::nullopt);
  EXPECT_TRUE(o.changes.empty());
  EXPECT_FALSE(o.modified);
  EXPECT_EQ(csv.names.size(), 5u);
}

TEST(GridNaming, SourceWithoutHeaderNumbersNewFields) {
  struct Case {
    Names names;
    const char* want;
  } cases[] = {
      {{u"Field1", u"Field2"}, "Field3"},            // the selector column counts
      {{u"A", u"Field3"}, "Field4"},                 // taken: the number rises
      {{u"field3", u"FIELD4", u"x"}, "Field5"},      // letter case ignored
      {{}, "Field1"},
  };
  // The first number tried is the column count plus one, and it rises while the name is taken.
  // With field3, FIELD4 and x the count is 3, so Field4 is tried, found taken, and Field5 is used.
  for (const Case& c : cases) {
    FakeCsv csv(c.names, {});
    csv.header = false;
    ScriptedHost host;
    CsvGridController grid(csv, host);
    grid.Load();
    Outcome o = grid.AddColumn(std::nullopt);
    // Without a header row the user is not asked for a name.
    EXPECT_TRUE(host.prompts.empty());
    EXPECT_EQ(U8(o.addedField), c.want);
    EXPECT_EQ(U8(csv.names.back()), c.want);
  }
}

TEST_F(GridTest, ColumnAppearsOnlyAfterTheSourceAddedIt) {
  // The name is accepted but the source refuses the field. The grid must still have its four
  // columns, or its indexes would point past the source's fields.
  csv.failAfter["InsertField"] = 0;
  host.names = {u"Zip"};
  Outcome o = grid.AddColumn(std::nullopt);
  EXPECT_TRUE(o.changes.empty());
  EXPECT_FALSE(o.modified);
  EXPECT_EQ(grid.ColCount(), 4);
  ASSERT_EQ(host.errors.size(), 1u);
  ExpectInStep(grid, csv);
}

TEST_F(GridTest, DeleteColumns) {
  // No selection: a message, nothing asked.
  Outcome o = grid.DeleteColumns(std::nullopt);
  EXPECT_EQ(host.notices, (Names{u"Please, select at least one column to delete."}));
  EXPECT_TRUE(host.asked.empty());

  // No: the data stays, the document counts as modified.
  host.answers = {Answer::No};
  o = grid.DeleteColumns(CellRange{1, 1, 2, 2});
  EXPECT_EQ(host.asked.back(), u"Delete selected columns ?");
  // A range is first row, first column, last row, last column. The selected cells in columns 1 and
  // 2 are widened to all four rows, so the user sees what would go while being asked.
  EXPECT_EQ(host.shown.back(), (CellRange{0, 1, 3, 2}));
  EXPECT_TRUE(o.modified);
  EXPECT_EQ(csv.names.size(), 4u);

  // Yes over two columns, then the last column alone.
  host.answers = {Answer::Yes};
  o = grid.DeleteColumns(CellRange{1, 2, 2, 3});
  EXPECT_EQ(csv.names, (Names{u"Name", u"Mail"}));
  // Both changes name index 2: once City is deleted, Age moves from 3 to 2. A view must therefore
  // apply the changes in order.
  EXPECT_EQ(o.changes, (std::vector<GridChange>{{GridChange::ColsDeleted, 2, 1}, {GridChange::ColsDeleted, 2, 1}}));
  EXPECT_EQ(o.select, (CellRange{1, 1, 2, 1}));  // moved onto the last column
  EXPECT_TRUE(o.fieldsChanged);
  ExpectInStep(grid, csv);

  host.answers = {Answer::Yes};
  // The range covers both columns that are left, so there is no cell to select afterwards.
  o = grid.DeleteColumns(CellRange{0, 0, 0, 1});
  EXPECT_EQ(host.asked.back(), u"Delete selected columns ?");
  EXPECT_EQ(grid.ColCount(), 0);
  EXPECT_EQ(grid.RowCount(), 0);
  EXPECT_FALSE(o.select);
  EXPECT_EQ(grid.Buttons(), EnableButtons(0, 0));
  ExpectInStep(grid, csv);

  // A new column brings the records back into view.
  host.names = {u"Note"};
  o = grid.AddColumn(std::nullopt);
  EXPECT_EQ(grid.RowCount(), 4);
  ExpectInStep(grid, csv);
}

TEST_F(GridTest, DeleteColumnsStopsAtARefusal) {
  // One deletion succeeds and the second is refused. The failure is then used up, so a loop that
  // went on would delete a third column; the three names left prove that it stopped.
  csv.failAfter["DeleteField"] = 1;
  host.answers = {Answer::Yes};
  grid.DeleteColumns(CellRange{0, 0, 0, 2});
  EXPECT_EQ(csv.names, (Names{u"Mail", u"City", u"Age"}));
  EXPECT_EQ(host.errors.size(), 1u);
  ExpectInStep(grid, csv);
}

TEST_F(GridTest, RenameColumn) {
  // The range spans columns 1 and 2, and a rename takes exactly one column. Several rows in one
  // column are accepted, as the next call shows.
  Outcome o = grid.RenameColumn(CellRange{0, 1, 0, 2});
  EXPECT_EQ(host.notices, (Names{u"Please, select only one column to rename."}));
  host.notices.clear();

  host.names = {u"", u"CITY", u" MAIL "};  // its own name in other letters is allowed
  o = grid.RenameColumn(CellRange{2, 1, 3, 1});
  // The last part of the prompt is the current name, offered as the starting text.
  EXPECT_EQ(U8(host.prompts.front()), "Rename column|Enter new column name|Mail");
  EXPECT_EQ(host.notices, (Names{u"Invalid column name", u"Duplicate column name"}));
  EXPECT_EQ(U8(csv.names[1]), "MAIL");
  EXPECT_EQ(o.changes, (std::vector<GridChange>{{GridChange::HeaderChanged, 1, 1}}));
  EXPECT_TRUE(o.modified && o.fieldsChanged);

  // A refused rename must leave the old header in the grid as well as in the source.
  csv.failAfter["RenameField"] = 0;
  host.names = {u"Other"};
  o = grid.RenameColumn(CellRange{0, 0, 0, 0});
  EXPECT_FALSE(o.modified);
  EXPECT_EQ(host.errors.size(), 1u);
  ExpectInStep(grid, csv);
}

TEST_F(GridTest, AppendAndInsertRows) {
  Outcome o = grid.AppendRow(CellRange{1, 1, 1, 2});
  // The new row goes behind the four existing ones, at index 4, while the selection stays where it
  // was.
  EXPECT_EQ(o.changes, (std::vector<GridChange>{{GridChange::RowsInserted, 4, 1}}));
  EXPECT_EQ(o.select, (CellRange{1, 1, 1, 2}));
  // The row goes above the first selected one, so Cid moves from row 2 to row 3.
  o = grid.InsertRow(CellRange{2, 0, 3, 0});
  EXPECT_EQ(o.changes, (std::vector<GridChange>{{GridChange::RowsInserted, 2, 1}}));
  EXPECT_EQ(U8(csv.rows[3][0]), "Cid");
  EXPECT_TRUE(csv.rows[2][0].empty());
  o = grid.InsertRow(std::nullopt);  // no selection: before the first row
  EXPECT_TRUE(csv.rows[0][0].empty());
  // Four rows at the start, one appended and two inserted.
  EXPECT_EQ(csv.rows.size(), 7u);
  ExpectInStep(grid, csv);

  csv.failAfter["InsertRecord"] = 0;
  o = grid.AppendRow(std::nullopt);
  EXPECT_TRUE(o.changes.empty());
  EXPECT_FALSE(o.modified);
  ExpectInStep(grid, csv);
}

TEST_F(GridTest, DuplicateRowPutsTheCopyAboveAndStaysOnIt) {
  // Two rows are selected, which is refused with a notice. Several columns within one row are
  // fine.
  Outcome o = grid.DuplicateRow(CellRange{1, 0, 2, 0});
  EXPECT_EQ(host.notices, (Names{u"Please, select a single cell or row to duplicate."}));
  EXPECT_TRUE(o.changes.empty());

  o = grid.DuplicateRow(CellRange{2, 1, 2, 3});
  // The copy takes index 2 and the original moves down to 3, so the unchanged selection now lies
  // on the copy.
  EXPECT_EQ(o.changes, (std::vector<GridChange>{{GridChange::RowsInserted, 2, 1}}));
  EXPECT_EQ(csv.rows[2], csv.rows[3]);
  EXPECT_EQ(U8(csv.rows[2][0]), "Cid");
  // The source's cursor is left on the copy, unlike after a commit, which puts it back.
  EXPECT_EQ(csv.Position(), 2);
  EXPECT_EQ(o.select, (CellRange{2, 1, 2, 3}));
  ExpectInStep(grid, csv);

  // The copy's values refused: the empty row stays in both.
  csv.failAfter["Update"] = 0;
  o = grid.DuplicateRow(CellRange{0, 0, 0, 0});
  EXPECT_EQ(host.errors.size(), 1u);
  // Five rows after the first duplicate, plus the blank one whose values were refused: the
  // insertion is not taken back.
  EXPECT_EQ(csv.rows.size(), 6u);
  ExpectInStep(grid, csv);

  // Without rows the command appends one.
  FakeCsv empty({u"A"}, {});
  ScriptedHost h;
  CsvGridController g(empty, h);
  g.Load();
  o = g.DuplicateRow(std::nullopt);
  EXPECT_EQ(empty.rows.size(), 1u);
  EXPECT_EQ(o.select, (CellRange{0, 0, 0, 0}));
}

TEST_F(GridTest, DeleteRows) {
  Outcome o = grid.DeleteRows(std::nullopt);
  EXPECT_EQ(host.notices, (Names{u"Please, select at least one row to delete."}));

  host.answers = {Answer::Cancel};
  o = grid.DeleteRows(CellRange{1, 1, 1, 1});
  // One row is asked about in the singular, several in the plural.
  EXPECT_EQ(host.asked.back(), u"Delete selected row ?");
  // The single cell is widened to its whole row, columns 0 to 3, before the question.
  EXPECT_EQ(host.shown.back(), (CellRange{1, 0, 1, 3}));
  EXPECT_TRUE(o.modified);
  EXPECT_EQ(csv.rows.size(), 4u);

  host.answers = {Answer::Yes};
  o = grid.DeleteRows(CellRange{2, 0, 3, 1});
  EXPECT_EQ(host.asked.back(), u"Delete selected rows ?");
  EXPECT_EQ(csv.rows.size(), 2u);
  EXPECT_EQ(U8(csv.rows[1][0]), "Bob");
  // Rows 2 and 3 are gone and row 1 is the last, so both ends of the selection's rows become 1
  // while its columns stay 0 to 1.
  EXPECT_EQ(o.select, (CellRange{1, 0, 1, 1}));  // moved onto the last row
  ExpectInStep(grid, csv);

  // Of the two rows one is deleted and the other refused, which leaves one. The grid must have
  // dropped exactly the row that the source dropped.
  csv.failAfter["DeleteRecord"] = 1;
  host.answers = {Answer::Yes};
  grid.DeleteRows(CellRange{0, 0, 1, 0});
  EXPECT_EQ(csv.rows.size(), 1u);
  EXPECT_EQ(host.errors.size(), 1u);
  ExpectInStep(grid, csv);
}

TEST(ClipboardBlock, SplitTable) {
  using Block = std::vector<std::vector<std::u16string>>;
  // Tabs part cells, and LF or CRLF parts rows. A line end after the last row adds no empty row,
  // but a tab at the end does add an empty cell. Inside quotes, tabs and line ends belong to the
  // cell and "" stands for one quote.
  struct Case {
    std::u16string text;
    Block want;
  } cases[] = {
      {u"a\tb\nc\td\n", {{u"a", u"b"}, {u"c", u"d"}}},
      {u"a\tb\r\nc\td", {{u"a", u"b"}, {u"c", u"d"}}},
      {u"one", {{u"one"}}},
      {u"a\t\tc", {{u"a", u"", u"c"}}},
      {u"a\t", {{u"a", u""}}},
      {u"\"x\ty\"\t\"say \"\"hi\"\"\"\n", {{u"x\ty", u"say \"hi\""}}},
      {u"\"two\nlines\"\tz", {{u"two\nlines", u"z"}}},
      {u"\"open\tb", {{u"\"open", u"b"}}},  // no closing quote: as it stands
      {u"\"a\"b\tc", {{u"\"a\"b", u"c"}}},  // text after the closing quote: as it stands
      {u"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitClipboardBlock(c.text), c.want) << U8(c.text);
}

TEST_F(GridTest, CopyPasteRoundTripCommitsEachChangedCell) {
  // The two texts need quoting when copied: one holds a line break, the other quotes. They are
  // written straight into the source, so the grid has to load again.
  csv.rows[0][2] = u"two\nlines";
  csv.rows[1][2] = u"\"quoted\"";
  grid.Load();
  const std::u16string copied = grid.CopyText(CellRange{0, 1, 1, 2});
  // The line break only puts the cell in quotes; each quote inside a cell is doubled as well.
  EXPECT_EQ(U8(copied), "ann@x.org\t\"two\nlines\"\nbob@x.org\t\"\"\"quoted\"\"\"\n");

  // Pasted one column on: only the cells whose text differs are committed.
  csv.rows[2][3] = u"bob@x.org";
  csv.updates = 0;
  Outcome o = grid.Paste(copied, Cell{2, 2});
  EXPECT_EQ(U8(csv.rows[2][2]), "ann@x.org");
  EXPECT_EQ(U8(csv.rows[2][3]), "two\nlines");
  EXPECT_EQ(U8(csv.rows[3][2]), "bob@x.org");
  EXPECT_EQ(U8(csv.rows[3][3]), "\"quoted\"");
  // All four target cells held other text, so each is committed with an Update of its own.
  EXPECT_EQ(csv.updates, 4);
  EXPECT_TRUE(o.modified);
  EXPECT_EQ(o.select, (CellRange{2, 2, 3, 3}));

  // Clipped to the grid.
  o = grid.Paste(u"x\ty\tz\nu\tv\tw\n", Cell{3, 2});
  // From row 3, column 2 only one row and two columns remain in the grid, so z and the whole
  // second line are dropped.
  EXPECT_EQ(U8(csv.rows[3][2]), "x");
  EXPECT_EQ(U8(csv.rows[3][3]), "y");
  EXPECT_EQ(o.select, (CellRange{3, 2, 3, 3}));
  ExpectInStep(grid, csv);
}

TEST_F(GridTest, PasteAndEraseStopAtARefusal) {
  // The first cell is written and the second refused. Because the failure is then used up, going
  // on would write r over Oslo.
  csv.failAfter["Update"] = 1;
  grid.Paste(u"p\tq\tr\n", Cell{0, 0});
  EXPECT_EQ(U8(csv.rows[0][0]), "p");
  EXPECT_EQ(U8(csv.rows[0][1]), "ann@x.org");
  EXPECT_EQ(U8(csv.rows[0][2]), "Oslo");
  EXPECT_EQ(host.errors.size(), 1u);
  ExpectInStep(grid, csv);

  // Erasing empties the cells and removes no row or column: rows 1 and 2 lose Name and Mail, while
  // Rome in column 2 stays.
  Outcome o = grid.Erase(CellRange{1, 0, 2, 1});
  for (int r = 1; r <= 2; ++r)
    for (int c = 0; c <= 1; ++c) EXPECT_TRUE(csv.rows[r][c].empty());
  EXPECT_EQ(U8(csv.rows[1][2]), "Rome");
  EXPECT_TRUE(o.modified);
}

// No value means that the current field stays. If it is no longer in the list, a column just added
// is preferred, and otherwise the first name is taken.
TEST(RecipientField, AfterTheListChanged) {
  const Names names = {u"Name", u"Mail"};
  struct Case {
    std::u16string current, added;
    std::optional<std::u16string> want;
  } cases[] = {
      {u"Mail", u"", std::nullopt},       // still there
      {u"mail", u"Zip", std::nullopt},    // letter case ignored
      {u"", u"Zip", u"Zip"},              // a new file: the first added column
      {u"Email", u"", u"Name"},           // renamed away: the first name
      {u"Email", u"Zip", u"Zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(RecipientFieldAfter(c.current, names, c.added), c.want) << U8(c.current);
  // With no columns left the result is an empty text rather than no value, so the old name is
  // cleared.
  EXPECT_EQ(RecipientFieldAfter(u"Mail", {}), std::u16string());
}

}  // namespace
}  // namespace kv::mailer::editing
