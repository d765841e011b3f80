// CSV sources of the data provider: reading, typing, the cursor, editing
// and saving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/src/data/csv.h"
#include "engine/src/errors.h"
#include "engine/tests/support/data_helpers.h"
#include "platform/text/text.h"
#include "platform/variant/oleaut.h"

using namespace kv::test;
using kv::engine::MessageTableText;
using kv::variant::ScopedUserLocale;
namespace msg = kv::engine::msg;
using Rows = std::vector<std::vector<std::u16string>>;
using Names = std::vector<std::u16string>;

namespace {

class CsvTest : public ::testing::Test {
 protected:
  ScopedUserLocale locale_{"en_US"};

  ComPtr<IKvDataProvider> Open(const std::string& bytes, int16_t delimiter = 44, bool header = true,
                               std::string* pathOut = nullptr) {
    std::string path = ScratchPath("data.csv");
    WriteBytes(path, bytes);
    if (pathOut) *pathOut = path;
    auto p = NewProvider();
    p->put_CsvDelimiter(delimiter);
    p->put_FirstRowHeader(header ? VARIANT_TRUE : VARIANT_FALSE);
    HRESULT hr = p->OpenDb(Bstr::FromUtf8(path), dtCsv);
    EXPECT_EQ(hr, S_OK) << kv::Utf16ToUtf8(TakeError());
    return p;
  }
};

// A failed open leaves the provider closed: no source, kind 0.
void ExpectClosed(IKvDataProvider* p) {
  VARIANT_BOOL open = VARIANT_TRUE;
  p->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
  int32_t kind = -1;
  p->get_DatabaseType(&kind);
  EXPECT_EQ(kind, 0);
}

struct ReadCase {
  const char* name;
  std::string bytes;
  int16_t delimiter;
  bool header;
  Names names;
  Rows rows;
};

class CsvReadTest : public CsvTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(CsvReadTest, NamesAndCells) {
  const ReadCase& c = GetParam();
  auto p = Open(c.bytes, c.delimiter, c.header);
  EXPECT_EQ(FieldNames(p.get()), c.names);
  EXPECT_EQ(AllRecords(p.get()), c.rows);
  LONG n = -1;
  EXPECT_EQ(p->get_RecordCount(&n), S_OK);
  EXPECT_EQ(n, static_cast<LONG>(c.rows.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, CsvReadTest,
    ::testing::Values(
        ReadCase{"LongerLineAddsNamedFields", "a,b\r\n1,2,3,4\r\n5\r\n", 44, true,
                 {u"a", u"b", u"Field3", u"Field4"}, {{u"1", u"2", u"3", u"4"}, {u"5", u"", u"", u""}}},
        ReadCase{"NoHeader", "x,y\r\n1,2\r\n", 44, false, {u"Field1", u"Field2"}, {{u"x", u"y"}, {u"1", u"2"}}},
        ReadCase{"QuotedDelimiterAndLineBreak", "n,t\r\n\"a,b\",\"l1\r\nl2\"\r\nc,d\r\n", 44, true, {u"n", u"t"},
                 {{u"a,b", u"l1\r\nl2"}, {u"c", u"d"}}},
        ReadCase{"DoubledQuoteIsNoEscape", "n\r\n\"a\"\"b\"\r\n", 44, true, {u"n"}, {{u"ab"}}},
        // Parts of one field are joined where the field starts; the cells
        // after it, on the same line and the next, stay whole.
        ReadCase{"PartsJoinedLeaveLaterCellsWhole",
                 "\"h\"\"1\",h2,h3\r\nab\"c\"\"d\"e,\"x\"\"y\",z\r\n\"p\"q\"r\",,\"s\"\r\n", 44, true,
                 {u"h1", u"h2", u"h3"}, {{u"abcde", u"xy", u"z"}, {u"pqr", u"", u"s"}}},
        ReadCase{"LineBreakKindsAndEmptyLines", "n,m\n\n1,2\r\r3,4\r\n\r\n5,6", 44, true, {u"n", u"m"},
                 {{u"1", u"2"}, {u"3", u"4"}, {u"5", u"6"}}},
        ReadCase{"Semicolon", "a;b\r\nc,d;x\r\n", 59, true, {u"a", u"b"}, {{u"c,d", u"x"}}},
        ReadCase{"DelimiterAbove127SplitsNothing", "a\xA7" "b\r\n1\xA7" "2\r\n", 0xA7, true, {u"a\u00A7" u"b"},
                 {{u"1\u00A7" u"2"}}},
        ReadCase{"EmptyHeaderNameGetsDefault", "a,,c\r\n1,2,3\r\n", 44, true, {u"a", u"Field2", u"c"},
                 {{u"1", u"2", u"3"}}},
        ReadCase{"HeaderOnly", "a,b\r\n", 44, true, {u"a", u"b"}, {}},
        ReadCase{"QuotedEmptyCellAloneIsARecord", "n\r\n\"\"\r\nx\r\n", 44, true, {u"n"}, {{u""}, {u"x"}}},
        ReadCase{"Utf8Text", "name\r\nK\xC3\xB6ln\r\n", 44, true, {u"name"}, {{u"K\u00F6ln"}}},
        // Valid UTF-8 sequences that clearly outnumber a stray byte make the
        // file UTF-8: the stray byte reads as U+FFFD, the other characters
        // stay right.
        ReadCase{"Utf8WithStrayByte", "name\r\nK\xC3\xB6ln\r\nZ\xC3\xBCrich\r\n\xC3\x89vry\r\nM\xFCnchen\r\n", 44, true,
                 {u"name"}, {{u"K\u00F6ln"}, {u"Z\u00FCrich"}, {u"\u00C9vry"}, {u"M\uFFFDnchen"}}},
        // Bytes above 127 and no valid UTF-8 sequence: a Latin-1 or
        // Windows-1252 export, read as Windows-1252 byte for byte, the five
        // unassigned bytes as their C1 controls.
        ReadCase{"Latin1Export", "Email,Name\r\nr@x.test,Ren\xE9" "e M\xFCller\r\n", 44, true, {u"Email", u"Name"},
                 {{u"r@x.test", u"Ren\u00E9" u"e M\u00FCller"}}},
        ReadCase{"Windows1252Export", "n\xE4me\r\n\x80\x81\x8D\x8F\x90\x9D\x9F\x85\r\n", 44, true, {u"n\u00E4me"},
                 {{u"\u20AC\u0081\u008D\u008F\u0090\u009D\u0178\u2026"}}},
        // An overlong form or an encoded surrogate is no valid sequence.
        ReadCase{"InvalidSequencesOnly", "n\r\n\xC0\xAF\xED\xA0\x80\r\n", 44, true, {u"n"},
                 {{u"\u00C0\u00AF\u00ED\u00A0\u20AC"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The code page of a file without a byte-order mark while the ANSI code
// page is UTF-8: the whole file is weighed, so a few valid-looking UTF-8
// pairs among Windows-1252 text ("Weiß“" ends in DF 93, a valid pair) do
// not make it UTF-8, and a stray byte in a UTF-8 file does not make it
// Windows-1252.
TEST(CsvCodePage, TheWholeFileIsWeighed) {
  using kv::engine::csv::Table;
  kv::text::SetAnsiCharsetForTesting("UTF-8");
  std::string rows;
  for (int i = 1; i < 200000; ++i) rows += "r" + std::to_string(i) + "@x.test,Ren\xE9" "e\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    Table::CodePage want;
    size_t row;  // the record whose Name is checked, and its text
    std::u16string cell;
    size_t row2;
    std::u16string cell2;
  };
  const Case cases[] = {
      {"clean UTF-8", "Email,Name\r\na@x.test,K\xC3\xB6ln\r\nb@x.test,\xE5\xB1\xB1\xE7\x94\xB0\r\n", Table::CodePage::kUtf8,
       0, u"K\u00F6ln", 1, u"\u5C71\u7530"},
      {"UTF-8 with one stray byte",
       "Email,Name\r\na@x.test,K\xC3\xB6ln\r\nb@x.test,M\xFCnchen\r\nc@x.test,Z\xC3\xBCrich \xE2\x82\xAC\r\n",
       Table::CodePage::kUtf8, 1, u"M\uFFFDnchen", 2, u"Z\u00FCrich \u20AC"},
      {"Windows-1252 with one valid-looking pair",
       "Email,Name\r\nb@x.test,Ren\xE9" "e\r\nc@x.test,\x84Wei\xDF\x93\r\n", Table::CodePage::kWindows1252, 0,
       u"Ren\u00E9" u"e", 1, u"\u201EWei\u00DF\u201C"},
      {"Windows-1252 with several valid-looking pairs",
       "Email,Name\r\na@x.test,\x84Gro\xDF\x93\r\nb@x.test,\xAB" "CAF\xC9\xBB\r\nc@x.test,\xC4\x96 Ende\r\n",
       Table::CodePage::kWindows1252, 0, u"\u201EGro\u00DF\u201C", 1, u"\u00AB" u"CAF\u00C9\u00BB"},
      {"the only pair on line 200,000", "Email,Name\r\n" + rows + "z@x.test,Wei\xDF\x93\r\n",
       Table::CodePage::kWindows1252, 0, u"Ren\u00E9" u"e", 199999, u"Wei\u00DF\u201C"},
      {"ASCII only", "Email,Name\r\na@x.test,Ann\r\n", Table::CodePage::kUtf8, 0, u"Ann", 0, u"Ann"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    ASSERT_EQ(kv::engine::csv::Read(c.bytes, u',', true, &t), kv::engine::csv::ReadStatus::kOk);
    EXPECT_EQ(t.codePage(), c.want);
    EXPECT_EQ(kv::Utf16ToUtf8(t.cell(c.row, 1)), kv::Utf16ToUtf8(c.cell));
    EXPECT_EQ(kv::Utf16ToUtf8(t.cell(c.row2, 1)), kv::Utf16ToUtf8(c.cell2));
  }
  kv::text::SetAnsiCharsetForTesting("");
}

struct TypeCase {
  const char* name;
  std::string column;  // the cells after the header, one per line
  VARTYPE want;
};

class CsvTypeTest : public CsvTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CsvTypeTest, InferredFromEveryNonEmptyCell) {
  auto p = Open("h,other\r\n" + GetParam().column + "\r\n");
  ASSERT_FALSE(FieldTypes(p.get()).empty());
  EXPECT_EQ(FieldTypes(p.get())[0], GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Columns, CsvTypeTest,
    ::testing::Values(TypeCase{"Numbers", "12345.5,x\r\n-3,x\r\n,x", VT_R8},
                      TypeCase{"Dates", "1/2/2024,x\r\n2024-03-04,x", VT_DATE},
                      TypeCase{"CurrencySymbolStillReadsAsNumber", "$12.50,x\r\n$3.00,x", VT_R8},
                      TypeCase{"OneTextMakesString", "12,x\r\nabc,x", VT_BSTR},
                      TypeCase{"AllEmpty", ",x\r\n,x", VT_BSTR}),
    [](const auto& info) { return std::string(info.param.name); });

// A leading zero does not survive the number typing: the column reads as
// numbers, and 01234 shows as 1234. This is how the source types columns.
TEST_F(CsvTest, LeadingZeroIsLostToNumberTyping) {
  auto p = Open("zip,city\r\n01234,A\r\n99999,B\r\n");
  ASSERT_EQ(FieldTypes(p.get()).size(), 2u);
  EXPECT_EQ(FieldTypes(p.get())[0], VT_R8);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"1234", u"A"}));
}

TEST_F(CsvTest, DoubleByteCodePageTrailByteIsNoDelimiter) {
  kv::text::SetAnsiCharsetForTesting("shift_jis");
  // KATAKANA SO is 0x83 0x5C in Shift_JIS: its trail byte is a backslash.
  auto p = Open("a\\b\r\n\x83\x5C" "x\\y\r\n", '\\');
  kv::text::SetAnsiCharsetForTesting("");
  EXPECT_EQ(FieldNames(p.get()), (Names{u"a", u"b"}));
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"\u30BDx", u"y"}));
}

// The cells keep the code page the file was read in, whatever it is when
// they are asked for, and a changed cell reads back as it was set.
TEST_F(CsvTest, CellsKeepTheirCodePageAndEditsReadBack) {
  kv::text::SetAnsiCharsetForTesting("windows-1252");
  kv::engine::csv::Table t;
  auto status = kv::engine::csv::Read(std::string_view("a,b\r\nK\xF6ln,x\r\n\xE9t\xE9,y\r\n"), u',', true, &t);
  kv::text::SetAnsiCharsetForTesting("");
  ASSERT_EQ(status, kv::engine::csv::ReadStatus::kOk);
  EXPECT_EQ(t.cell(0, 0), u"K\u00F6ln");
  EXPECT_EQ(t.cell(1, 0), u"\u00E9t\u00E9");
  // Longer than the file's text, then shorter in the same room, then empty.
  t.setCell(0, 1, u"\u00FCber lang");
  EXPECT_EQ(t.cell(0, 1), u"\u00FCber lang");
  t.setCell(0, 1, u"kurz");
  EXPECT_EQ(t.cell(0, 1), u"kurz");
  t.setCell(1, 0, u"");
  EXPECT_TRUE(t.cellEmpty(1, 0));
  t.insertColumn(1, u"mid", VT_BSTR);
  t.insertRow(0);
  // Saved in the code page the file was read in, whatever it is now.
  EXPECT_EQ(kv::engine::csv::Write(t, u',', true), "a,mid,b\r\n,,\r\nK\xF6ln,,kurz\r\n,,y\r\n");
}

TEST_F(CsvTest, FieldLimit) {
  for (size_t len : {size_t{8192}, size_t{8193}}) {
    std::string path = ScratchPath("long.csv");
    WriteBytes(path, "h\r\n\"" + std::string(len, 'x') + "\"\r\n");
    auto p = NewProvider();
    HRESULT hr = p->OpenDb(Bstr::FromUtf8(path), dtCsv);
    int32_t kind = -1;
    p->get_DatabaseType(&kind);
    if (len == 8192) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(kind, dtCsv);
    } else {
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpStringTooLong));
      EXPECT_EQ(kind, 0);
    }
  }
}

// Wide files: a record of more fields than a source holds is refused while
// it is read (a line of a million commas, a million named columns); a file
// at the limit opens with every field. None of them costs more than its
// size in time or memory.
TEST_F(CsvTest, FieldCountLimit) {
  const size_t most = kv::engine::csv::Limits{}.maxFields;
  const std::string tooMany = "The file has a record of more than " + std::to_string(most) +
                              " fields; a CSV data source holds at most " + std::to_string(most) + " fields.";
  auto names = [](size_t n) {
    std::string line;
    for (size_t i = 0; i < n; ++i) line += (i ? ",c" : "c") + std::to_string(i);
    return line;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool header;
    bool opens;
  };
  const Case cases[] = {
      {"5 MB line of commas", std::string(5u << 20, ',') + "\r\n", false, false},
      {"a million named fields", names(1000000) + "\r\nx\r\n", true, false},
      {"a record wider than its header", "a,b\r\n" + std::string(most, ',') + "\r\n", true, false},
      {"just over in the last record", "a\r\n1\r\n" + std::string(most, ';') + "\r\n", false, false},
      {"at the limit", names(most) + "\r\n" + std::string(most - 1, ',') + "\r\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = ScratchPath("wide.csv");
    WriteBytes(path, c.bytes);
    auto p = NewProvider();
    p->put_CsvDelimiter(std::string_view(c.name).find("last") != std::string_view::npos ? 59 : 44);
    p->put_FirstRowHeader(c.header ? VARIANT_TRUE : VARIANT_FALSE);
    const HRESULT hr = p->OpenDb(Bstr::FromUtf8(path), dtCsv);
    int32_t kind = -1;
    p->get_DatabaseType(&kind);
    if (c.opens) {
      ASSERT_EQ(hr, S_OK) << kv::Utf16ToUtf8(TakeError());
      EXPECT_EQ(FieldNames(p.get()).size(), most);
      EXPECT_EQ(kind, dtCsv);
    } else {
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(kv::Utf16ToUtf8(TakeDescription()), tooMany);
      EXPECT_EQ(kind, 0);
    }
  }
}

// Files that cannot be opened leave the provider closed, and say why.
TEST_F(CsvTest, OpenFailures) {
  struct Case {
    const char* name;
    std::string bytes;  // "" with write=false: no file
    bool write;
    HRESULT hr;
    std::u16string description;
  };
  const Case cases[] = {
      {"missing", "", false, E_FAIL, kv::SystemMessageText(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))},
      {"line breaks only", "\r\n\n\r", true, E_FAIL, MessageTableText(msg::XlNoFields)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = ScratchPath("f.csv");
    if (c.write) WriteBytes(path, c.bytes);
    auto p = NewProvider();
    EXPECT_EQ(p->OpenDb(Bstr::FromUtf8(path), dtCsv), c.hr);
    EXPECT_EQ(TakeDescription(), c.description);
    ExpectClosed(p.get());
  }
}

// A FIFO, a device or a folder is no file to read: the open fails at once
// with the text of a file that cannot be opened. Should the open wait on
// the FIFO, a writer that comes and goes lets it on, so that the test fails
// instead of hanging.
TEST_F(CsvTest, NoPlainFileFailsTheOpenAtOnce) {
  const std::string fifo = ScratchPath("waiting.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = ScratchPath("folder.csv");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::mutex m;
  std::condition_variable cv;
  bool ended = false, released = false;
  std::thread guard([&] {
    std::unique_lock lk(m);
    if (cv.wait_for(lk, std::chrono::seconds(30), [&] { return ended; })) return;
    while (!cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return ended; })) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
        released = true;
      }
    }
  });
  const std::u16string cannotOpen = kv::SystemMessageText(HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES));
  for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto p = NewProvider();
    EXPECT_EQ(p->OpenDb(Bstr::FromUtf8(path), dtCsv), HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_EQ(TakeDescription(), cannotOpen);
    ExpectClosed(p.get());
  }
  {
    std::lock_guard lk(m);
    ended = true;
  }
  cv.notify_all();
  guard.join();
  EXPECT_FALSE(released) << "the open waited on the FIFO";
}

// A quote still open at the end of the file would take every record after
// it into one field: the open fails, names the line (as an editor counts
// them, from 1) where the quote opened, and loads nothing.
TEST_F(CsvTest, UnclosedQuoteFailsTheOpenAndNamesItsLine) {
  struct Case {
    const char* name;
    std::string bytes;
    int line;
  };
  const Case cases[] = {
      {"one record's quote", "Email,Name\r\na@x.test,Ann\r\nb@x.test,\"Bob\r\nc@x.test,Cy\r\nd@x.test,Di\r\n", 3},
      {"after a closed field of three lines", "n,t\r\n\"l1\r\nl2\r\nl3\",x\r\ny,\"open\r\n", 5},
      {"LF and CR line ends", "n\nx\ry\n\"z", 4},
      {"in the header", "\"a,b\r\n1,2\r\n", 1},
      {"a doubled quote, then no closing one", "n\r\n\"a\"\"b\r\n", 2},
      {"longer than a field may be", "n\r\n\"" + std::string(10000, 'x'), 2},
  };
  const std::string good = ScratchPath("good.csv");
  WriteBytes(good, "x,y\r\n1,2\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = ScratchPath("quote.csv");
    WriteBytes(path, c.bytes);
    auto p = NewProvider();
    ASSERT_EQ(p->OpenDb(Bstr::FromUtf8(good), dtCsv), S_OK);
    EXPECT_EQ(p->OpenDb(Bstr::FromUtf8(path), dtCsv), E_FAIL);
    EXPECT_EQ(kv::Utf16ToUtf8(TakeDescription()),
              "The quote that opens a field on line " + std::to_string(c.line) +
                  " of the file is never closed: the file ends inside that field.");
    ExpectClosed(p.get());
    LONG n = -1;
    EXPECT_EQ(p->get_RecordCount(&n), E_FAIL);
    TakeError();
  }
}

// A file of zero bytes (what the new-project wizard creates) opens without
// an error, with no fields and no records, and the source stays closed; an
// earlier source's fields are gone.
TEST_F(CsvTest, ZeroByteFileOpensClosedWithoutFields) {
  std::string path = ScratchPath("data.csv");
  auto p = Open("a,b\r\n1,2\r\n", 44, true, &path);
  ASSERT_EQ(FieldNames(p.get()).size(), 2u);
  p->CloseDb();
  WriteBytes(path, "");
  EXPECT_EQ(p->OpenDb(Bstr::FromUtf8(path), dtCsv), S_OK);
  EXPECT_EQ(TakeError(), u"");
  VARIANT_BOOL open = VARIANT_TRUE;
  p->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
  p->get_IsRstOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
  int32_t kind = -1;
  p->get_DatabaseType(&kind);
  EXPECT_EQ(kind, dtCsv);
  EXPECT_TRUE(FieldNames(p.get()).empty());
  // A closed source has no record count to give.
  LONG n = -1;
  EXPECT_EQ(p->get_RecordCount(&n), E_FAIL);
  EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpDbClosed));
  // Nothing can be edited on it, and closing it is fine.
  EXPECT_EQ(p->csvInsertField(Bstr(u"x"), Variant::I4(-1)), E_FAIL);
  TakeError();
  EXPECT_EQ(p->CloseDb(), S_OK);
}

TEST_F(CsvTest, CursorPositionsAndNoCurrentRecord) {
  auto p = Open("n\r\na\r\nb\r\nc\r\n");
  EXPECT_EQ(Position(p.get()), 0);
  p->MoveLast();
  EXPECT_EQ(Position(p.get()), 2);
  EXPECT_EQ(p->MoveNext(), S_OK);
  EXPECT_TRUE(IsEof(p.get()));
  EXPECT_EQ(Position(p.get()), -3);
  IKvFields* raw = nullptr;
  p->get_Fields(&raw);
  auto fields = ComPtr<IKvFields>::Adopt(raw);
  IKvField* f = nullptr;
  ASSERT_EQ(fields->get_Item(Variant::I4(1), &f), S_OK);
  auto field = ComPtr<IKvField>::Adopt(f);
  Variant v;
  EXPECT_EQ(field->get_Value(&v), E_FAIL);
  EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpNoCurrentRecord));
  EXPECT_EQ(p->MoveNext(), S_OK);  // stays at EOF
  EXPECT_EQ(Position(p.get()), -3);

  p->MoveFirst();
  p->MovePrev();
  EXPECT_TRUE(IsBof(p.get()));
  EXPECT_EQ(Position(p.get()), -2);
  p->MoveNext();
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"a"}));

  // Positions put: inside, beyond the records (ignored), negative (BOF).
  EXPECT_EQ(p->put_AbsolutePosition(2), S_OK);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"c"}));
  p->put_AbsolutePosition(3);
  EXPECT_EQ(Position(p.get()), 2);
  p->put_AbsolutePosition(-7);
  EXPECT_EQ(Position(p.get()), -2);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"<error>"}));
}

TEST_F(CsvTest, SourceAndDatabaseName) {
  std::string path;
  auto p = Open("n\r\na\r\n", 44, true, &path);
  Bstr name, source;
  EXPECT_EQ(p->get_DatabaseName(&name), S_OK);
  EXPECT_EQ(name.ToUtf8(), path);
  p->get_Source(&source);
  std::string file = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(source.ToUtf8(), file.substr(0, file.rfind('.')));
  VARIANT_BOOL db = VARIANT_FALSE, rst = VARIANT_FALSE;
  p->get_IsDbOpen(&db);
  p->get_IsRstOpen(&rst);
  EXPECT_EQ(db, VARIANT_TRUE);
  EXPECT_EQ(rst, VARIANT_TRUE);
  EXPECT_EQ(p->OpenRst(Bstr(u"ignored")), S_OK);
  EXPECT_EQ(p->CloseDb(), S_OK);
  p->get_IsDbOpen(&db);
  EXPECT_EQ(db, VARIANT_FALSE);
}

// Members that need an open source or record set, on a closed provider.
TEST_F(CsvTest, ClosedProviderMembers) {
  auto p = NewProvider();
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT message;
  };
  LONG l;
  VARIANT_BOOL b;
  Bstr s;
  const Case cases[] = {
      {"MoveFirst", [&] { return p->MoveFirst(); }, msg::DpRstClosed},
      {"MovePrev", [&] { return p->MovePrev(); }, msg::DpRstClosed},
      {"Edit", [&] { return p->Edit(); }, msg::DpRstClosed},
      {"Update", [&] { return p->Update(); }, msg::DpRstClosed},
      {"csvSaveFile", [&] { return p->csvSaveFile(Variant()); }, msg::DpRstClosed},
      {"csvInsertRecord", [&] { return p->csvInsertRecord(Variant()); }, msg::DpRstClosed},
      {"csvDeleteField", [&] { return p->csvDeleteField(0); }, msg::DpRstClosed},
      {"DatabaseName", [&] { return p->get_DatabaseName(&s); }, msg::DpDbClosed},
      {"Refresh", [&] { return p->Refresh(); }, msg::DpDbClosed},
      {"OpenRst", [&] { return p->OpenRst(Bstr(u"x")); }, msg::DpDbClosed},
      {"BOF", [&] { return p->get_BOF(&b); }, msg::DpDbClosed},
      {"EOF", [&] { return p->get_EOF(&b); }, msg::DpDbClosed},
      {"RecordCount", [&] { return p->get_RecordCount(&l); }, msg::DpDbClosed},
      {"AbsolutePosition", [&] { return p->get_AbsolutePosition(&l); }, msg::DpDbClosed},
      {"OpenDb unknown kind", [&] { return p->OpenDb(Bstr(u"x"), 3); }, msg::DpUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), E_FAIL);
    EXPECT_EQ(TakeError(), MessageTableText(c.message) + u"|Korvo Mailer Data Provider\r\n");
  }
  EXPECT_EQ(p->AddNew(), S_OK);
  EXPECT_EQ(p->CloseRst(), S_OK);
  EXPECT_EQ(p->CloseDb(), S_OK);
  EXPECT_EQ(p->get_Source(&s), S_OK);
  EXPECT_EQ(s, u"");
}

// Records 0 to 4 with record 2 current.
TEST_F(CsvTest, InsertAndDeleteRecordsKeepTheCurrentRecord) {
  auto p = Open("n\r\nr0\r\nr1\r\nr2\r\nr3\r\nr4\r\n");
  p->put_AbsolutePosition(2);
  EXPECT_EQ(p->csvInsertRecord(Variant::I4(1)), S_OK);
  EXPECT_EQ(Position(p.get()), 3);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"r2"}));
  EXPECT_EQ(p->csvDeleteRecord(3), S_OK);  // r2 itself
  EXPECT_EQ(Position(p.get()), 2);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"r1"}));
  EXPECT_EQ(p->csvDeleteRecord(5), E_FAIL);
  EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpNoCurrentRecord));
  // Appending moves the cursor one record on.
  EXPECT_EQ(p->csvInsertRecord(Variant()), S_OK);
  EXPECT_EQ(Position(p.get()), 3);
  EXPECT_EQ(AllRecords(p.get()), (Rows{{u"r0"}, {u""}, {u"r1"}, {u"r3"}, {u"r4"}, {u""}}));
}

TEST_F(CsvTest, InsertIntoEmptySourceLandsOnTheNewRecord) {
  auto p = Open("a,b\r\n");
  EXPECT_TRUE(IsEof(p.get()));
  EXPECT_EQ(p->csvInsertRecord(Variant::I4(-1)), S_OK);
  EXPECT_EQ(Position(p.get()), 0);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"", u""}));
}

TEST_F(CsvTest, FieldEditing) {
  auto p = Open("a,b\r\n1,2\r\n");
  EXPECT_EQ(p->csvInsertField(Bstr(u"c"), Variant()), S_OK);
  EXPECT_EQ(FieldNames(p.get()), (Names{u"a", u"b", u"c"}));
  ASSERT_EQ(FieldTypes(p.get()).size(), 3u);
  EXPECT_EQ(FieldTypes(p.get())[2], VT_BSTR);
  EXPECT_EQ(p->csvRenameField(Bstr(u"B2"), 1), S_OK);
  EXPECT_EQ(FieldNames(p.get()), (Names{u"a", u"B2", u"c"}));
  // A name another field has is refused, and nothing changes.
  EXPECT_TRUE(FAILED(p->csvRenameField(Bstr(u"A"), 2)));
  TakeError();
  EXPECT_EQ(p->csvDeleteField(0), S_OK);
  EXPECT_EQ(FieldNames(p.get()), (Names{u"B2", u"c"}));
  p->MoveFirst();
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"2", u""}));
  for (LONG bad : {-1, 2}) {
    EXPECT_EQ(p->csvDeleteField(bad), E_FAIL);
    EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpFieldNotFound));
    EXPECT_EQ(p->csvRenameField(Bstr(u"x"), bad), E_FAIL);
    EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpFieldNotFound));
  }
  // Inserted inside the list, the field takes that place in names and cells.
  EXPECT_EQ(p->csvInsertField(Bstr(u"mid"), Variant::I4(1)), S_OK);
  EXPECT_EQ(FieldNames(p.get()), (Names{u"B2", u"mid", u"c"}));
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"2", u"", u""}));
}

TEST_F(CsvTest, DeletingOneOfTwoSameNamedColumnsKeepsCellsAligned) {
  auto p = Open("Name,NAME,x\r\n1,2,3\r\n");
  EXPECT_EQ(p->csvDeleteField(0), S_OK);
  EXPECT_EQ(FieldNames(p.get()), (Names{u"NAME", u"x"}));
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"2", u"3"}));
}

TEST_F(CsvTest, EditAndUpdateWriteFieldTextsIntoTheRow) {
  auto p = Open("a,b\r\n1,x\r\n");
  EXPECT_EQ(p->Edit(), S_OK);
  IKvFields* raw = nullptr;
  p->get_Fields(&raw);
  auto fields = ComPtr<IKvFields>::Adopt(raw);
  IKvField* f = nullptr;
  fields->get_Item(Variant::Str(Bstr(u"b")), &f);
  auto field = ComPtr<IKvField>::Adopt(f);
  EXPECT_EQ(field->put_Value(Variant::Str(Bstr(u"new, \"value\""))), S_OK);
  EXPECT_EQ(p->Update(), S_OK);
  p->MoveNext();
  p->MoveFirst();
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"1", u"new, \"value\""}));
  p->MoveNext();
  EXPECT_EQ(p->Edit(), E_FAIL);
  EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpNoCurrentRecord));
  EXPECT_EQ(p->Update(), E_FAIL);
  EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpNoCurrentRecord));
}

// Saving after one cell was edited changes that cell and nothing else:
// formatted numbers, dates, currency, quoted and empty cells keep the text
// the file holds, byte for byte.
TEST_F(CsvTest, SaveAfterOneEditKeepsEveryOtherCellAsWritten) {
  std::string path;
  const std::string before =
      "Email,City,Amount,Joined,Price,Note,Code\r\n"
      "ann@example.test,London,300.00,2024-01-05,$1.50,\"Hello, world\",007\r\n"
      "bob@example.test,Paris,1e3,05/01/2024,$2.00,,010\r\n";
  auto p = Open(before, 44, true, &path);
  EXPECT_EQ(FieldTypes(p.get())[2], VT_R8);  // the numbers are typed, and their text is kept
  IKvFields* raw = nullptr;
  p->get_Fields(&raw);
  auto fields = ComPtr<IKvFields>::Adopt(raw);
  IKvField* f = nullptr;
  ASSERT_EQ(fields->get_Item(Variant::Str(Bstr(u"City")), &f), S_OK);
  auto city = ComPtr<IKvField>::Adopt(f);
  ASSERT_EQ(p->Edit(), S_OK);
  ASSERT_EQ(city->put_Value(Variant::Str(Bstr(u"Londres"))), S_OK);
  ASSERT_EQ(p->Update(), S_OK);
  // Moving on and back, and an Update with nothing put, change nothing more.
  p->MoveNext();
  ASSERT_EQ(p->Edit(), S_OK);
  ASSERT_EQ(p->Update(), S_OK);
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  std::string want = before;
  want.replace(want.find("London"), 6, "Londres");
  EXPECT_EQ(ReadBytes(path), want);
}

// Puts `value` into the field `name` of record `row` and updates the record.
void SetCell(IKvDataProvider* p, LONG row, const char16_t* name, std::u16string_view value) {
  ASSERT_EQ(p->put_AbsolutePosition(row), S_OK);
  IKvFields* raw = nullptr;
  ASSERT_EQ(p->get_Fields(&raw), S_OK);
  auto fields = ComPtr<IKvFields>::Adopt(raw);
  IKvField* f = nullptr;
  ASSERT_EQ(fields->get_Item(Variant::Str(Bstr(name)), &f), S_OK);
  auto field = ComPtr<IKvField>::Adopt(f);
  ASSERT_EQ(p->Edit(), S_OK);
  ASSERT_EQ(field->put_Value(Variant::Str(Bstr(std::u16string(value)))), S_OK);
  ASSERT_EQ(p->Update(), S_OK);
}

// Whatever the file holds, a save changes no byte of a line nobody edited;
// the edited line is written in the file's own code page, its cells that
// were not set keeping their bytes.
TEST_F(CsvTest, SaveKeepsEveryLineNobodyEditedByteForByte) {
  struct Case {
    const char* name;
    std::string before;
    LONG row;
    const char16_t* field;
    std::u16string value;
    std::string from, to;  // the edit in the file's bytes
  };
  const Case cases[] = {
      {"Latin-1 export",
       "Email,Name,Note\r\n"
       "a@x.test,Ren\xE9" "e M\xFCller,caf\xE9\r\n"
       "b@x.test,Fran\xE7ois,\x80\x81\x8D\x8F\x90\x9D\r\n"
       "c@x.test,\"Sm\xF8rrebr\xF8\"\"d\",\"x,y\"\r\n",
       1, u"Name", u"Zo\u00EB", "Fran\xE7ois", "Zo\xEB"},
      {"UTF-8 with a stray byte in another line",
       "Email,Name\r\n"
       "a@x.test,K\xC3\xB6ln \xFF\r\n"
       "b@x.test,\xE2\x82\xAC 5\r\n"
       "c@x.test,M\xFCnchen\r\n"
       "d@x.test,\xC3\x89vry \xC3\xA0 Z\xC3\xBCrich\r\n",
       1, u"Name", u"Zo\u00EB", "\xE2\x82\xAC 5", "Zo\xC3\xAB"},
      {"UTF-8 with a stray byte in the edited line's other cell",
       "Email,Name\r\n"
       "a@x.test,K\xC3\xB6ln \xC3\xA0 Z\xC3\xBCrich\r\n"
       "b@x.test,M\xFCnchen\r\n",
       1, u"Email", u"bb@x.test", "b@x.test", "bb@x.test"},
      {"UTF-8 with its byte-order mark",
       "\xEF\xBB\xBF" "Email,Name\r\n"
       "a@x.test,K\xC3\xB6ln\r\n"
       "b@x.test,Zo\r\n",
       1, u"Name", u"\u00C9mile", "Zo", "\xC3\x89mile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    auto p = Open(c.before, 44, true, &path);
    SetCell(p.get(), c.row, c.field, c.value);
    ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
    std::string want = c.before;
    want.replace(want.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(ReadBytes(path), want);
  }
  // The mark is no part of the first field's name.
  {
    auto marked = Open("\xEF\xBB\xBF" "Email,Name\r\na@x.test,Zo\r\n");
    EXPECT_EQ(FieldNames(marked.get()), (Names{u"Email", u"Name"}));
  }
  // Every line ends with CR LF, whatever line break it had; the bytes before
  // the line break stay (the quotes kept too).
  std::string path;
  auto p = Open("n,m\n\"1\",2\r\"3\",4\n5,\"6\"", 44, true, &path);
  SetCell(p.get(), 1, u"m", u"x");
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  EXPECT_EQ(ReadBytes(path), "n,m\r\n\"1\",2\r\n3,x\r\n5,\"6\"\r\n");
  // A header with fewer names than the longest record is written with the
  // names made up for the rest, so that they stay once that record is gone.
  p = Open("a,b\r\n1,2,3\r\n4,5\r\n", 44, true, &path);
  ASSERT_EQ(p->csvDeleteRecord(0), S_OK);
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  EXPECT_EQ(ReadBytes(path), "a,b,Field3\r\n4,5\r\n");
  p = Open(ReadBytes(path));
  EXPECT_EQ(FieldNames(p.get()), (Names{u"a", u"b", u"Field3"}));
}

// Renaming a field writes the header anew and leaves the records as they
// are; adding or removing a field, or another delimiter, writes every line
// anew, still in the file's code page, and cells keep their bytes.
TEST_F(CsvTest, FieldChangesRewriteLinesInTheFilesCodePage) {
  std::string path;
  auto p = Open("Name,City\r\n\"Ren\xE9" "e\",K\xF6ln\r\n", 44, true, &path);
  ASSERT_EQ(p->csvRenameField(Bstr(u"Ort"), 1), S_OK);
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  EXPECT_EQ(ReadBytes(path), "Name,Ort\r\n\"Ren\xE9" "e\",K\xF6ln\r\n");
  ASSERT_EQ(p->csvInsertField(Bstr(u"N\u00F6te"), Variant::I4(-1)), S_OK);
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  EXPECT_EQ(ReadBytes(path), "Name,Ort,N\xF6te\r\nRen\xE9" "e,K\xF6ln,\r\n");
  // Read with commas, saved with semicolons.
  ASSERT_EQ(p->CloseDb(), S_OK);
  ASSERT_EQ(p->OpenDb(Bstr::FromUtf8(path), dtCsv), S_OK);
  ASSERT_EQ(p->put_CsvDelimiter(59), S_OK);
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  EXPECT_EQ(ReadBytes(path), "Name;Ort;N\xF6te\r\nRen\xE9" "e;K\xF6ln;\r\n");
  ASSERT_EQ(p->csvDeleteField(2), S_OK);
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  EXPECT_EQ(ReadBytes(path), "Name;Ort\r\nRen\xE9" "e;K\xF6ln\r\n");
}

TEST_F(CsvTest, SaveThenReopenGivesTheSameRecords) {
  std::string path;
  auto p = Open("id,\"a,b\",c\r\n1,x,y\r\n", 44, true, &path);
  const Rows cells = {
      {u"1", u"comma, inside", u"line\r\nbreak"},
      {u"", u"lone\rCR", u"lone\nLF"},
      {u"", u"", u""},
      {u"  spaced  ", u"semi;colon", u"\u00E9t\u00E9"},
  };
  // Fill the rows through the editing members.
  for (size_t r = 1; r < cells.size(); ++r) p->csvInsertRecord(Variant());
  IKvFields* raw = nullptr;
  p->get_Fields(&raw);
  auto fields = ComPtr<IKvFields>::Adopt(raw);
  p->MoveFirst();
  for (const auto& row : cells) {
    for (size_t i = 0; i < row.size(); ++i) {
      IKvField* f = nullptr;
      ASSERT_EQ(fields->get_Item(Variant::I4(static_cast<int32_t>(i + 1)), &f), S_OK);
      ComPtr<IKvField>::Adopt(f)->put_Value(Variant::Str(row[i]));
    }
    ASSERT_EQ(p->Update(), S_OK);
    p->MoveNext();
  }
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  auto q = NewProvider();
  ASSERT_EQ(q->OpenDb(Bstr::FromUtf8(path), dtCsv), S_OK);
  EXPECT_EQ(FieldNames(q.get()), (Names{u"id", u"a,b", u"c"}));
  EXPECT_EQ(AllRecords(q.get()), cells);
}

TEST_F(CsvTest, SaveOneColumnWithEmptyCellsKeepsEveryRecord) {
  std::string path;
  auto p = Open("n\r\nx\r\n", 44, true, &path);
  p->csvInsertRecord(Variant());
  p->csvInsertRecord(Variant::I4(0));
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  EXPECT_EQ(ReadBytes(path), "n\r\n\"\"\r\nx\r\n\"\"\r\n");
  auto q = NewProvider();
  ASSERT_EQ(q->OpenDb(Bstr::FromUtf8(path), dtCsv), S_OK);
  EXPECT_EQ(AllRecords(q.get()), (Rows{{u""}, {u"x"}, {u""}}));
}

// The reader has no escape for a quote character, so a quote typed into a
// cell cannot come back; the cell is still written quoted so that the
// records around it keep their shape.
TEST_F(CsvTest, QuoteInsideACellKeepsTheRecordsButNotTheQuote) {
  std::string path;
  auto p = Open("a,b\r\nx,y\r\nz,w\r\n", 44, true, &path);
  IKvFields* raw = nullptr;
  p->get_Fields(&raw);
  auto fields = ComPtr<IKvFields>::Adopt(raw);
  IKvField* f = nullptr;
  fields->get_Item(Variant::I4(1), &f);
  ComPtr<IKvField>::Adopt(f)->put_Value(Variant::Str(Bstr(u"say \"hi\", then go")));
  p->Update();
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  EXPECT_EQ(ReadBytes(path), "a,b\r\n\"say \"\"hi\"\", then go\",y\r\nz,w\r\n");
  auto q = NewProvider();
  ASSERT_EQ(q->OpenDb(Bstr::FromUtf8(path), dtCsv), S_OK);
  EXPECT_EQ(AllRecords(q.get()), (Rows{{u"say hi, then go", u"y"}, {u"z", u"w"}}));
}

// A text the file's code page cannot hold refuses the save: the error
// names the record (or the field name), the field and the character; the
// file keeps every byte, and the table keeps the text, so that the user
// can change it and save again. A file read as UTF-8 holds any text.
TEST_F(CsvTest, SaveRefusesTextTheCodePageCannotHold) {
  const std::string latin = "Email,Name\r\na@x.test,Ann\r\nb@x.test,Ren\xE9" "e\r\n";
  struct Case {
    const char* name;
    const char* ansi;
    std::string before;
    LONG row;  // -1: rename field 1 (Name)
    std::u16string value;
    std::string error;  // "" when the save succeeds
  };
  const Case cases[] = {
      {"Polish letters into Windows-1252", "UTF-8", latin, 1, u"\u0141ukasz \u017B" u"ak",
       "The CSV file cannot be saved: the character \"\u0141\" (U+0141) in record 2, field \"Name\" has no place in "
       "the file's code page, Windows-1252. The file was left as it was; change that text and save again."},
      {"Japanese into Windows-1252", "UTF-8", latin, 0, u"\u5C71\u7530\u592A\u90CE",
       "The CSV file cannot be saved: the character \"\u5C71\" (U+5C71) in record 1, field \"Name\" has no place in "
       "the file's code page, Windows-1252. The file was left as it was; change that text and save again."},
      {"a character beyond the first plane", "UTF-8", latin, 1, u"Zo\u00EB \U0001F600",
       "The CSV file cannot be saved: the character \"\U0001F600\" (U+1F600) in record 2, field \"Name\" has no "
       "place in the file's code page, Windows-1252. The file was left as it was; change that text and save again."},
      {"a field name", "UTF-8", latin, -1, u"\u0141\u00F3d\u017A",
       "The CSV file cannot be saved: the character \"\u0141\" (U+0141) in the name of field 2, \"\u0141\u00F3d\u017A\" has "
       "no place in the file's code page, Windows-1252. The file was left as it was; change that text and save "
       "again."},
      {"Japanese into an ISO-8859-2 file", "iso-8859-2", "Email,Name\r\na@x.test,\xA3\xF3" "d\xBC\r\n", 0,
       u"\u0141ukasz \u5C71",
       "The CSV file cannot be saved: the character \"\u5C71\" (U+5C71) in record 1, field \"Name\" has no place in "
       "the file's code page, iso-8859-2. The file was left as it was; change that text and save again."},
      {"Polish letters into an ISO-8859-2 file", "iso-8859-2", "Email,Name\r\na@x.test,\xA3\xF3" "d\xBC\r\n", 0,
       u"\u0141ukasz \u017B" u"ak", ""},
      {"Windows-1252 letters into Windows-1252", "UTF-8", latin, 1, u"Zo\u00EB \u20AC", ""},
      {"Japanese into UTF-8", "UTF-8", "Email,Name\r\na@x.test,K\xC3\xB6ln\r\n", 0, u"\u5C71\u7530\U0001F600", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::text::SetAnsiCharsetForTesting(c.ansi);
    std::string path;
    auto p = Open(c.before, 44, true, &path);
    if (c.row >= 0)
      SetCell(p.get(), c.row, u"Name", c.value);
    else
      ASSERT_EQ(p->csvRenameField(Bstr(c.value), 1), S_OK);
    const std::string other = ScratchPath("other.csv");
    if (c.error.empty()) {
      EXPECT_EQ(p->csvSaveFile(Variant()), S_OK) << kv::Utf16ToUtf8(TakeError());
      auto q = NewProvider();
      ASSERT_EQ(q->OpenDb(Bstr::FromUtf8(path), dtCsv), S_OK);
      ASSERT_EQ(q->put_AbsolutePosition(c.row), S_OK);
      EXPECT_EQ(CurrentTexts(q.get())[1], c.value);
    } else {
      EXPECT_EQ(p->csvSaveFile(Variant()), E_FAIL);
      EXPECT_EQ(kv::Utf16ToUtf8(TakeDescription()), c.error);
      EXPECT_EQ(ReadBytes(path), c.before);
      // Nor is the text written under another name.
      EXPECT_EQ(p->csvSaveFile(Variant::Str(Bstr::FromUtf8(other))), E_FAIL);
      EXPECT_EQ(access(other.c_str(), F_OK), -1);
      TakeError();
      // The table still holds the text; once it is changed, the save goes through.
      if (c.row >= 0) {
        ASSERT_EQ(p->put_AbsolutePosition(c.row), S_OK);
        EXPECT_EQ(CurrentTexts(p.get())[1], c.value);
        SetCell(p.get(), c.row, u"Name", u"Lukasz");
      } else {
        EXPECT_EQ(FieldNames(p.get())[1], c.value);
        ASSERT_EQ(p->csvRenameField(Bstr(u"Lodz"), 1), S_OK);
      }
      EXPECT_EQ(p->csvSaveFile(Variant()), S_OK) << kv::Utf16ToUtf8(TakeError());
      EXPECT_NE(ReadBytes(path), c.before);
    }
    kv::text::SetAnsiCharsetForTesting("");
  }
}

// What the program writes into a Windows-1252 file reads back as written,
// even where its text makes a valid-looking UTF-8 pair ("Weiß“").
TEST_F(CsvTest, SavedWindows1252TextReadsBackAsWritten) {
  kv::text::SetAnsiCharsetForTesting("UTF-8");
  std::string path;
  auto p = Open("Email,Name\r\na@x.test,Ann\r\nb@x.test,Ren\xE9" "e\r\n", 44, true, &path);
  SetCell(p.get(), 0, u"Name", u"\u201EHaus Wei\u00DF\u201C");
  ASSERT_EQ(p->csvSaveFile(Variant()), S_OK);
  EXPECT_EQ(ReadBytes(path), "Email,Name\r\na@x.test,\x84Haus Wei\xDF\x93\r\nb@x.test,Ren\xE9" "e\r\n");
  auto q = NewProvider();
  ASSERT_EQ(q->OpenDb(Bstr::FromUtf8(path), dtCsv), S_OK);
  EXPECT_EQ(AllRecords(q.get()),
            (Rows{{u"a@x.test", u"\u201EHaus Wei\u00DF\u201C"}, {u"b@x.test", u"Ren\u00E9" u"e"}}));
  kv::text::SetAnsiCharsetForTesting("");
}

TEST_F(CsvTest, SaveFormsAndFailures) {
  std::string path;
  auto p = Open("a;b\r\n", 59, true, &path);
  std::string other = ScratchPath("copy.csv");
  EXPECT_EQ(p->csvSaveFile(Variant::Str(Bstr::FromUtf8(other))), S_OK);
  EXPECT_EQ(ReadBytes(other), "a;b\r\n");
  // Without a header line only the records are written.
  p->put_FirstRowHeader(VARIANT_FALSE);
  p->csvInsertRecord(Variant());
  EXPECT_EQ(p->csvSaveFile(Variant::Str(Bstr::FromUtf8(other))), S_OK);
  EXPECT_EQ(ReadBytes(other), ";\r\n");
  // An existing file keeps its permissions.
  chmod(other.c_str(), 0640);
  EXPECT_EQ(p->csvSaveFile(Variant::Str(Bstr::FromUtf8(other))), S_OK);
  struct stat st;
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A new file follows the umask.
  const std::string fresh = ScratchPath("fresh.csv");
  const mode_t old = umask(077);
  EXPECT_EQ(p->csvSaveFile(Variant::Str(Bstr::FromUtf8(fresh))), S_OK);
  umask(old);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that does not exist.
  EXPECT_EQ(p->csvSaveFile(Variant::Str(Bstr(u"/nonexistent-folder/x.csv"))), HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_EQ(TakeError(), u"");
  // The source's own file was never touched.
  EXPECT_EQ(ReadBytes(path), "a;b\r\n");
}

TEST_F(CsvTest, RefreshDiscardsChangesAndReportsAFailedReopen) {
  std::string path;
  auto p = Open("n\r\na\r\n", 44, true, &path);
  p->csvInsertRecord(Variant());
  EXPECT_EQ(p->Refresh(), S_OK);
  LONG n = 0;
  p->get_RecordCount(&n);
  EXPECT_EQ(n, 1);
  WriteBytes(path, "\r\n");
  EXPECT_EQ(p->Refresh(), E_FAIL);
  EXPECT_EQ(TakeDescription(), MessageTableText(msg::XlNoFields));
  VARIANT_BOOL open = VARIANT_TRUE;
  p->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
}

TEST_F(CsvTest, LateBoundMembers) {
  std::string path = ScratchPath("late.csv");
  WriteBytes(path, "a,b\r\n1,2\r\n3,4\r\n");
  auto p = NewProvider();
  auto call = [&](const char16_t* name, WORD flags, std::vector<Variant> args, Variant* out) {
    DISPID id = 0;
    EXPECT_EQ(p->GetIDsOfNames(name, &id), S_OK) << kv::Utf16ToUtf8(name);
    return p->Invoke(id, flags, args, out);
  };
  Variant r;
  EXPECT_EQ(call(u"opendb", DISPATCH_METHOD, {Variant::Str(Bstr::FromUtf8(path)), Variant::I4(dtCsv)}, &r), S_OK);
  EXPECT_EQ(call(u"RecordCount", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 2);
  EXPECT_EQ(call(u"MoveNext", DISPATCH_METHOD, {}, &r), S_OK);
  EXPECT_EQ(call(u"AbsolutePosition", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.lVal, 1);
  EXPECT_EQ(call(u"EOF", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BOOL);
  EXPECT_EQ(r.boolVal, VARIANT_FALSE);
  EXPECT_EQ(call(u"CsvDelimiter", DISPATCH_PROPERTYPUT, {Variant::I4(59)}, nullptr), S_OK);
  EXPECT_EQ(call(u"CsvDelimiter", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.iVal, 59);
  EXPECT_EQ(call(u"csvInsertRecord", DISPATCH_METHOD, {}, &r), S_OK);
  EXPECT_EQ(call(u"Fields", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_DISPATCH);
  // Text properties through late binding carry the provider's value.
  EXPECT_EQ(call(u"DatabaseName", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(r.bstrVal.ToUtf8(), path);
  EXPECT_EQ(call(u"Source", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  const std::string file = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(r.bstrVal.ToUtf8(), file.substr(0, file.rfind('.')));
  DISPID id;
  EXPECT_EQ(p->GetIDsOfNames(u"NoSuchMember", &id), DISP_E_UNKNOWNNAME);
  // Every member answers to its dispatch identifier.
  const std::pair<const char16_t*, DISPID> ids[] = {
      {u"OpenDb", 1}, {u"Refresh", 12}, {u"csvRenameField", 18}, {u"User", 20}, {u"FirstRowHeader", 23},
      {u"Fields", 30}, {u"adoConnection", 33}, {u"RecordCount", 35}, {u"xlTrackRange", 38}};
  for (auto [name, want] : ids) {
    EXPECT_EQ(p->GetIDsOfNames(name, &id), S_OK);
    EXPECT_EQ(id, want);
  }
}

// Late-bound calls outside the good path: argument counts, conversions,
// get against put, unknown identifiers.
TEST_F(CsvTest, LateBoundCallChecks) {
  std::string path = ScratchPath("checks.csv");
  WriteBytes(path, "a,b\r\n1,2\r\n3,4\r\n");
  auto p = NewProvider();
  auto id = [&](const char16_t* name) {
    DISPID d = DISPID_UNKNOWN;
    EXPECT_EQ(p->GetIDsOfNames(name, &d), S_OK) << kv::Utf16ToUtf8(name);
    return d;
  };
  const Variant file = Variant::Str(Bstr::FromUtf8(path));
  const Variant word = Variant::Str(Bstr(u"word"));
  const Variant one = Variant::I4(1);
  const Variant missing = Variant::Error(DISP_E_PARAMNOTFOUND);
  struct Case {
    const char16_t* name;
    WORD flags;
    std::vector<Variant> args;
    HRESULT want;
  };
  const Case cases[] = {
      {u"OpenDb", DISPATCH_METHOD, {file}, DISP_E_BADPARAMCOUNT},
      {u"OpenDb", DISPATCH_METHOD, {file, Variant::I4(dtCsv), one}, DISP_E_BADPARAMCOUNT},
      {u"OpenDb", DISPATCH_METHOD, {file, word}, DISP_E_TYPEMISMATCH},
      {u"OpenDb", DISPATCH_METHOD, {file, Variant::I4(dtCsv)}, S_OK},
      {u"OpenRst", DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT},
      {u"OpenRst", DISPATCH_METHOD, {file, one}, DISP_E_BADPARAMCOUNT},
      {u"MoveNext", DISPATCH_METHOD, {one, one}, S_OK},  // extra arguments are ignored
      {u"MoveFirst", DISPATCH_PROPERTYGET, {}, S_OK},    // a method answers a get too
      {u"csvSaveFile", DISPATCH_METHOD, {file, file}, DISP_E_BADPARAMCOUNT},
      {u"csvInsertField", DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT},
      {u"csvInsertField", DISPATCH_METHOD, {word, one, one}, DISP_E_BADPARAMCOUNT},
      {u"csvInsertField", DISPATCH_METHOD, {word, missing}, S_OK},
      {u"csvInsertField", DISPATCH_METHOD, {word, word}, DISP_E_TYPEMISMATCH},
      {u"csvDeleteField", DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT},
      {u"csvDeleteField", DISPATCH_METHOD, {word}, DISP_E_TYPEMISMATCH},
      {u"csvRenameField", DISPATCH_METHOD, {word}, DISP_E_BADPARAMCOUNT},
      {u"csvRenameField", DISPATCH_METHOD, {word, word}, DISP_E_TYPEMISMATCH},
      {u"csvInsertRecord", DISPATCH_METHOD, {one, one}, DISP_E_BADPARAMCOUNT},
      {u"csvInsertRecord", DISPATCH_METHOD, {word}, DISP_E_TYPEMISMATCH},
      {u"csvInsertRecord", DISPATCH_METHOD, {}, S_OK},
      {u"csvDeleteRecord", DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT},
      {u"csvDeleteRecord", DISPATCH_METHOD, {word}, DISP_E_TYPEMISMATCH},
      {u"User", DISPATCH_PROPERTYPUT, {}, DISP_E_BADPARAMCOUNT},
      {u"User", DISPATCH_PROPERTYPUT, {word, word}, DISP_E_BADPARAMCOUNT},
      {u"User", DISPATCH_PROPERTYPUTREF, {word}, S_OK},
      {u"CsvDelimiter", DISPATCH_PROPERTYPUT, {word}, DISP_E_TYPEMISMATCH},
      {u"FirstRowHeader", DISPATCH_PROPERTYPUT, {word}, DISP_E_TYPEMISMATCH},
      {u"xlTrackRange", DISPATCH_PROPERTYPUT, {}, DISP_E_BADPARAMCOUNT},
      {u"AbsolutePosition", DISPATCH_PROPERTYPUT, {word}, DISP_E_TYPEMISMATCH},
      {u"AbsolutePosition", DISPATCH_PROPERTYPUT, {one, one}, DISP_E_BADPARAMCOUNT},
      {u"RecordCount", DISPATCH_PROPERTYPUT, {one}, S_OK},  // a read-only property answers a put as a get
      {u"User", DISPATCH_PROPERTYGET, {one}, S_OK},         // a get ignores arguments
  };
  for (const auto& c : cases) {
    std::vector<Variant> args = c.args;
    Variant r;
    EXPECT_EQ(p->Invoke(id(c.name), c.flags, args, &r), c.want) << kv::Utf16ToUtf8(c.name) << " flags " << c.flags;
  }
  // Values through put and get, with and without a place for the result.
  std::vector<Variant> args = {Variant::Str(Bstr(u"ann"))};
  EXPECT_EQ(p->Invoke(id(u"User"), DISPATCH_PROPERTYPUT, args, nullptr), S_OK);
  std::vector<Variant> none;
  Variant r;
  EXPECT_EQ(p->Invoke(id(u"user"), DISPATCH_PROPERTYGET, none, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(r.bstrVal.str(), u"ann");
  args = {Variant::Str(Bstr(u"0"))};
  EXPECT_EQ(p->Invoke(id(u"FirstRowHeader"), DISPATCH_PROPERTYPUT, args, nullptr), S_OK);
  EXPECT_EQ(p->Invoke(id(u"FirstRowHeader"), DISPATCH_PROPERTYGET, none, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BOOL);
  EXPECT_EQ(r.boolVal, VARIANT_FALSE);
  EXPECT_EQ(p->Invoke(id(u"RecordCount"), DISPATCH_PROPERTYGET, none, nullptr), S_OK);
  EXPECT_EQ(p->Invoke(id(u"DatabaseType"), DISPATCH_PROPERTYGET, none, &r), S_OK);
  ASSERT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, dtCsv);
  EXPECT_EQ(p->Invoke(id(u"xlDatabase"), DISPATCH_PROPERTYGET, none, &r), S_OK);
  ASSERT_EQ(r.vt, VT_DISPATCH);
  EXPECT_EQ(r.punkVal, nullptr);
  // A failed get leaves the result alone.
  EXPECT_EQ(p->Invoke(id(u"CloseDb"), DISPATCH_METHOD, none, nullptr), S_OK);
  r = Variant::I4(7);
  EXPECT_TRUE(FAILED(p->Invoke(id(u"RecordCount"), DISPATCH_PROPERTYGET, none, &r)));
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 7);
  EXPECT_EQ(p->Invoke(999, DISPATCH_METHOD, none, &r), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(p->Invoke(0, DISPATCH_PROPERTYGET, none, &r), DISP_E_MEMBERNOTFOUND);
  TakeDescription();
}

}  // namespace
