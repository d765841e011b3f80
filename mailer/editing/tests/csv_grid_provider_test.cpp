// The grid over the engine's own provider and a CSV file: the changes made
// through the grid are what the saved file holds, and the cursor stays
// where the preview left it.
#include <gtest/gtest.h>

#include "mailer/editing/csv_grid.h"
#include "mailer/editing/tests/engine_support.h"
#include "mailer/editing/tests/scripted_host.h"

namespace kv::mailer::editing {
namespace {

using test::ScriptedHost;

// Reads the provider's own cursor, past the grid, so that a test can tell whether the grid moved
// it.
LONG Position(IKvDataProvider* p) {
  LONG pos = 0;
  EXPECT_EQ(p->get_AbsolutePosition(&pos), S_OK);
  return pos;
}

TEST(GridOverProvider, EditsReachTheSavedFile) {
  std::string path;
  auto provider = test::OpenCsv("Name,Mail,Age\r\nAnn,ann@x.org,31\r\nBob,bob@x.org,42\r\nCid,cid@x.org,27\r\n",
                                &path);
  ProviderCsv csv(provider);
  ScriptedHost host;
  CsvGridController grid(csv, host);
  grid.Load();
  ASSERT_EQ(grid.RowCount(), 3);
  ASSERT_EQ(grid.ColCount(), 3);
  EXPECT_EQ(kv::Utf16ToUtf8(grid.ColumnName(1)), "Mail");
  EXPECT_EQ(kv::Utf16ToUtf8(grid.CellText(2, 0)), "Cid");

  // Grid rows and columns count from 0, so this is Bob's Mail cell. The later steps rely on the
  // order: City must exist as column 3 before it is filled, and row 0 must hold Oslo before it is
  // duplicated.
  EXPECT_TRUE(grid.CommitCell(1, 1, u"robert@x.org"));
  host.names = {u"City"};
  grid.AddColumn(std::nullopt);
  EXPECT_TRUE(grid.CommitCell(0, 3, u"Oslo, Norway"));
  host.answers = {Answer::Yes};
  grid.DeleteRows(CellRange{2, 0, 2, 0});
  grid.DuplicateRow(CellRange{0, 0, 0, 0});
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(host.errors.empty()) << kv::Utf16ToUtf8(host.errors.front());

  ASSERT_EQ(provider->csvSaveFile(Variant()), S_OK);
  // Ann appears twice because of the duplicate, and Cid is gone. The comma in "Oslo, Norway"
  // forces the quotes, and Bob's line ends in a comma for his empty City.
  EXPECT_EQ(test::ReadFile(path),
            "Name,Mail,Age,City\r\n"
            "Ann,ann@x.org,31,\"Oslo, Norway\"\r\n"
            "Ann,ann@x.org,31,\"Oslo, Norway\"\r\n"
            "Bob,robert@x.org,42,\r\n");
}

TEST(GridOverProvider, ReadsAndCommitsKeepThePreviewsRecord) {
  auto provider = test::OpenCsv("Name\r\nAnn\r\nBob\r\nCid\r\n");
  ProviderCsv csv(provider);
  ScriptedHost host;
  CsvGridController grid(csv, host);
  grid.Load();
  struct Place {
    const char* name;
    void (*go)(IKvDataProvider*);
    LONG want;
  } places[] = {
      {"second", [](IKvDataProvider* p) { p->put_AbsolutePosition(1); }, 1},
      {"before the first", [](IKvDataProvider* p) { p->put_AbsolutePosition(-1); }, -2},
      {"after the last", [](IKvDataProvider* p) { p->MoveLast(), p->MoveNext(); }, -3},
  };
  // Here `want` is the position read back, not the one put: putting -1 reads as -2. The ASSERT
  // proves the starting place, so a later mismatch can only come from the grid's Load, read or
  // commit.
  for (const Place& pl : places) {
    SCOPED_TRACE(pl.name);
    pl.go(provider.get());
    ASSERT_EQ(Position(provider.get()), pl.want);
    grid.Load();
    EXPECT_EQ(kv::Utf16ToUtf8(grid.CellText(2, 0)), "Cid");
    EXPECT_EQ(Position(provider.get()), pl.want);
    EXPECT_TRUE(grid.CommitCell(0, 0, u"Anna"));
    EXPECT_EQ(Position(provider.get()), pl.want);
  }
  EXPECT_EQ(kv::Utf16ToUtf8(grid.CellText(0, 0)), "Anna");
}

}  // namespace
}  // namespace kv::mailer::editing
