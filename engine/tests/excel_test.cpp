// Workbooks as recipient sources: the table list, tables by defined name and
// by address, field names and types, the cursor, and damaged or foreign
// files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/KvEngineLib.h"
#include "engine/src/excel/workbook.h"
#include "engine/src/module.h"
#include "platform/variant/oleaut.h"

namespace fs = std::filesystem;
using namespace kv::engine;

namespace {

const std::string kWorkbook = KV_TEST_DATA_DIR "/data/customers.xls";
// Prices in currency formats; its second sheet was active when it was saved.
const std::string kMoney = KV_TEST_DATA_DIR "/data/money.xls";
// One sheet, two cells: Email, a@x.test.
const std::string kSmall = KV_TEST_DATA_DIR "/data/small.xls";
// Two sheets named Twin, and two defined names Recipients, one on each.
const std::string kTwins = KV_TEST_DATA_DIR "/data/twins.xls";

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Where the data of the `nth` BIFF record of `type` starts, in a fixture
// whose workbook stream follows the compound file's header in one piece (as
// xlwt writes small workbooks); npos when there is none.
size_t RecordData(const std::string& file, uint16_t type, int nth = 0) {
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(file[at]) | (static_cast<uint8_t>(file[at + 1]) << 8));
  };
  for (size_t at = 512; at + 4 <= file.size();) {
    const uint16_t t = u16(at), len = u16(at + 2);
    if (t == 0 && len == 0) break;
    if (t == type && nth-- == 0) return at + 4;
    at += 4 + len;
  }
  return std::string::npos;
}

// `file` with the little-endian value `v` of `bytes` bytes at `at`.
std::string Patched(std::string file, size_t at, uint32_t v, int bytes = 4) {
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos || at + bytes > file.size()) return file;
  for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<char>(v >> (8 * i));
  return file;
}

std::vector<std::u16string> NamesOf(IKvFields* fields) {
  LONG n = 0;
  fields->get_Count(&n);
  std::vector<std::u16string> names;
  for (LONG i = 1; i <= n; ++i) {
    ComPtr<IKvField> f;
    fields->get_Item(Variant::I4(i), f.ReleaseAndGetAddressOf());
    Bstr name;
    if (f) f->get_Name(&name);
    names.push_back(name.str());
  }
  return names;
}

class ExcelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::variant::SetUserLocale("en_US");
    ASSERT_EQ(CreateEngineObject(CLSID_ExcelDb, &db_), S_OK);
  }
  std::vector<std::u16string> FieldNames() {
    ComPtr<IKvFields> fields;
    db_->get_Fields(fields.ReleaseAndGetAddressOf());
    return NamesOf(fields.get());
  }
  // The open workbook's tables: name and range.
  std::vector<std::pair<std::u16string, std::u16string>> Tables() {
    ComPtr<IXTables> tables;
    db_->get_Tables(tables.ReleaseAndGetAddressOf());
    LONG n = 0;
    tables->get_Count(&n);
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (LONG i = 1; i <= n; ++i) {
      ComPtr<IXTable> t;
      tables->get_Item(Variant::I4(i), t.ReleaseAndGetAddressOf());
      Bstr name, range;
      t->get_Name(&name);
      t->get_Range(&range);
      out.emplace_back(name.str(), range.str());
    }
    return out;
  }
  LONG Records() {
    LONG n = -1;
    db_->get_RecordCount(&n);
    return n;
  }
  Variant Value(const char16_t* name) {
    ComPtr<IKvFields> fields;
    db_->get_Fields(fields.ReleaseAndGetAddressOf());
    ComPtr<IKvField> f;
    EXPECT_EQ(fields->get_Item(Variant::Str(Bstr(name)), f.ReleaseAndGetAddressOf()), S_OK);
    Variant v;
    if (f) f->get_Value(&v);
    return v;
  }
  VARTYPE Type(const char16_t* name) {
    ComPtr<IKvFields> fields;
    db_->get_Fields(fields.ReleaseAndGetAddressOf());
    ComPtr<IKvField> f;
    fields->get_Item(Variant::Str(Bstr(name)), f.ReleaseAndGetAddressOf());
    VARTYPE t = 0;
    if (f) f->get_Type(&t);
    return t;
  }
  ComPtr<IExcelDb> db_;
};

TEST_F(ExcelTest, ListsDefinedNamesThenUsedRanges) {
  ASSERT_EQ(db_->OpenDb(Bstr::FromUtf8(kWorkbook), VARIANT_TRUE), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  VARIANT_BOOL open = VARIANT_FALSE;
  db_->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_TRUE);
  ComPtr<IXTables> tables;
  ASSERT_EQ(db_->get_Tables(tables.ReleaseAndGetAddressOf()), S_OK);
  LONG n = 0;
  tables->get_Count(&n);
  struct Want {
    const char16_t* name;
    const char16_t* range;
    VARIANT_BOOL isRange;
  };
  // The empty sheet has no used range.
  const Want want[] = {{u"Customers", u"Data!$A$1:$D$20", VARIANT_FALSE},
                       {u"Wide", u"Offset!$C$3:$F$5", VARIANT_FALSE},
                       {u"UsedRange1", u"Data!$A$1:$D$20", VARIANT_TRUE},
                       {u"UsedRange2", u"Offset!$C$3:$F$5", VARIANT_TRUE}};
  ASSERT_EQ(n, static_cast<LONG>(std::size(want)));
  for (LONG i = 1; i <= n; ++i) {
    ComPtr<IXTable> t;
    ASSERT_EQ(tables->get_Item(Variant::I4(i), t.ReleaseAndGetAddressOf()), S_OK);
    Bstr name, range;
    VARIANT_BOOL isRange = 0;
    t->get_Name(&name);
    t->get_Range(&range);
    t->get_IsRange(&isRange);
    EXPECT_EQ(name.str(), want[i - 1].name);
    EXPECT_EQ(range.str(), want[i - 1].range);
    EXPECT_EQ(isRange, want[i - 1].isRange);
  }
}

TEST_F(ExcelTest, OpensADefinedNameWithHeaderAndTypesItsColumns) {
  ASSERT_EQ(db_->OpenDb(Bstr::FromUtf8(kWorkbook), VARIANT_TRUE), S_OK);
  ASSERT_EQ(db_->OpenTable(Bstr(u"Customers"), VARIANT_TRUE, VARIANT_FALSE), S_OK)
      << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  LONG count = 0;
  db_->get_RecordCount(&count);
  EXPECT_EQ(count, 19);
  EXPECT_EQ(FieldNames(), (std::vector<std::u16string>{u"Name", u"Amount", u"Joined", u"Code"}));
  EXPECT_EQ(Type(u"Name"), VT_BSTR);
  EXPECT_EQ(Type(u"Amount"), VT_R8);   // an empty cell does not change the type
  EXPECT_EQ(Type(u"Joined"), VT_DATE);
  EXPECT_EQ(Type(u"Code"), VT_BSTR);   // numbers and one text
  Variant name = Value(u"Name");
  EXPECT_EQ(name.bstrVal, u"Person 1");
  Variant amount = Value(u"Amount");
  ASSERT_EQ(amount.vt, VT_R8);
  EXPECT_DOUBLE_EQ(amount.dblVal, 10.5);
  Variant joined = Value(u"Joined");
  ASSERT_EQ(joined.vt, VT_DATE);
  EXPECT_DOUBLE_EQ(joined.date, 43831.0);  // 2020-01-01
  ASSERT_EQ(db_->MoveNext(), S_OK);
  EXPECT_EQ(Value(u"Name").bstrVal, u"Jürgen Čapek");

  // The cursor: -1 before the first record, the count after the last.
  LONG pos = 0;
  db_->MoveLast();
  db_->get_AbsolutePosition(&pos);
  EXPECT_EQ(pos, 18);
  db_->MoveNext();
  db_->get_AbsolutePosition(&pos);
  EXPECT_EQ(pos, 19);
  VARIANT_BOOL eof = VARIANT_FALSE;
  db_->get_EOF(&eof);
  EXPECT_EQ(eof, VARIANT_TRUE);
  db_->MoveFirst();
  db_->MovePrev();
  db_->get_AbsolutePosition(&pos);
  EXPECT_EQ(pos, -1);
  VARIANT_BOOL bof = VARIANT_FALSE;
  db_->get_BOF(&bof);
  EXPECT_EQ(bof, VARIANT_TRUE);
  db_->put_AbsolutePosition(4);
  db_->get_AbsolutePosition(&pos);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(Value(u"Amount").vt, VT_BSTR);  // the empty cell: an empty text that does not convert
}

TEST_F(ExcelTest, OpensAnAddressWithAndWithoutHeader) {
  ASSERT_EQ(db_->OpenDb(Bstr::FromUtf8(kWorkbook), VARIANT_TRUE), S_OK);
  ASSERT_EQ(db_->OpenTable(Bstr(u"Data!$A$1:$D$20"), VARIANT_TRUE, VARIANT_TRUE), S_OK);
  LONG count = 0;
  db_->get_RecordCount(&count);
  EXPECT_EQ(count, 19);
  EXPECT_EQ(FieldNames().size(), 4u);

  ASSERT_EQ(db_->OpenTable(Bstr(u"Offset!C3:F5"), VARIANT_FALSE, VARIANT_TRUE), S_OK);
  db_->get_RecordCount(&count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(FieldNames(), (std::vector<std::u16string>{u"C", u"D", u"E", u"F"}));
  EXPECT_EQ(Value(u"C").dblVal, 22.0);

  // Unknown names and addresses.
  EXPECT_EQ(db_->OpenTable(Bstr(u"NoSuchName"), VARIANT_TRUE, VARIANT_FALSE), E_FAIL);
  EXPECT_EQ(kv::TakeErrorDescription(), u"Unable to get 'name' object");
  EXPECT_EQ(db_->OpenTable(Bstr(u"Nowhere!A1:B2"), VARIANT_TRUE, VARIANT_TRUE), E_FAIL);
  EXPECT_EQ(kv::TakeErrorDescription(), u"Unable to get selected range of cells");
  VARIANT_BOOL tableOpen = VARIANT_TRUE;
  db_->get_IsTableOpen(&tableOpen);
  EXPECT_EQ(tableOpen, VARIANT_FALSE);
  EXPECT_EQ(db_->MoveNext(), E_FAIL);
}

TEST_F(ExcelTest, ReopeningReadsTheRightSheetAgain) {
  // The same sheet of a workbook opened a second time: the new workbook
  // must be switched to that sheet again, not read from its first one.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(db_->OpenDb(Bstr::FromUtf8(kWorkbook), VARIANT_TRUE), S_OK);
    ASSERT_EQ(db_->OpenTable(Bstr(u"Offset!C3:F5"), VARIANT_FALSE, VARIANT_TRUE), S_OK);
    EXPECT_EQ(Value(u"C").dblVal, 22.0) << "round " << round;
    ASSERT_EQ(db_->CloseDb(), S_OK);
  }
}

TEST_F(ExcelTest, CurrencyColumnsFromTheCellsNumberFormats) {
  ASSERT_EQ(db_->OpenDb(Bstr::FromUtf8(kMoney), VARIANT_TRUE), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  ASSERT_EQ(db_->OpenTable(Bstr(u"Prices!$A$1:$E$5"), VARIANT_TRUE, VARIANT_TRUE), S_OK)
      << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  EXPECT_EQ(FieldNames(), (std::vector<std::u16string>{u"Item", u"Price", u"Euro", u"Mixed", u"Plain"}));
  const std::pair<const char16_t*, VARTYPE> types[] = {
      {u"Item", VT_BSTR},
      {u"Price", VT_CY},   // built-in dollar format, integers and fractions
      {u"Euro", VT_CY},    // a format of the workbook's own with the euro sign
      {u"Mixed", VT_BSTR}, // money and one plain number
      {u"Plain", VT_R8},   // a locale tag without a symbol is no money
  };
  for (auto& [name, want] : types) EXPECT_EQ(Type(name), want) << kv::Utf16ToUtf8(name);

  // Row by row: the amounts as currency values.
  const int64_t price[] = {100000, 205000, 300000, 410000};
  for (size_t i = 0; i < std::size(price); ++i) {
    SCOPED_TRACE(i);
    Variant v = Value(u"Price");
    ASSERT_EQ(v.vt, VT_CY);
    EXPECT_EQ(v.cyVal.int64, price[i]);
    Variant mixed = Value(u"Mixed");
    EXPECT_EQ(mixed.vt, VT_BSTR);  // a text column gives texts
    db_->MoveNext();
  }
  db_->MoveFirst();
  Variant euro = Value(u"Euro");
  ASSERT_EQ(euro.vt, VT_CY);
  EXPECT_EQ(euro.cyVal.int64, 15000);
}

TEST_F(ExcelTest, AddressWithoutASheetIsOnTheSheetActiveWhenSaved) {
  ASSERT_EQ(db_->OpenDb(Bstr::FromUtf8(kMoney), VARIANT_TRUE), S_OK);
  ASSERT_EQ(db_->OpenTable(Bstr(u"$A$1:$B$3"), VARIANT_TRUE, VARIANT_TRUE), S_OK)
      << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  EXPECT_EQ(FieldNames(), (std::vector<std::u16string>{u"Item", u"Price"}));  // Prices, not Notes
  EXPECT_EQ(Value(u"Item").bstrVal, u"Item 1");
  // A sheet part still names its sheet.
  ASSERT_EQ(db_->OpenTable(Bstr(u"Notes!A1:B2"), VARIANT_FALSE, VARIANT_TRUE), S_OK);
  EXPECT_EQ(Value(u"A").bstrVal, u"see");
}

// A range is cut to the rows and columns its sheet holds: a whole-sheet
// range gives the sheet's records, with no empty ones after them, and a
// range past the sheet's cells gives none (keeping its first column as the
// field). A range naming cells past the format's 65,536 rows or 256 columns
// names nothing in any workbook and is refused.
TEST(ExcelRanges, CutToTheSheetOrRefusedBeyondTheFormat) {
  kv::variant::SetUserLocale("en_US");
  ComPtr<IKvDataProvider> dp;
  ASSERT_EQ(CreateEngineObject(CLSID_KvDataProvider, &dp), S_OK);
  ASSERT_EQ(dp->OpenDb(Bstr::FromUtf8(kSmall), dtDXl), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  ASSERT_EQ(dp->put_xlTableAsRange(VARIANT_TRUE), S_OK);
  constexpr LONG kRefused = -1;
  struct Case {
    const char16_t* range;
    bool header;
    LONG records;
    std::vector<std::u16string> fields;
    const char16_t* first;  // the first record's first cell
  };
  const Case cases[] = {
      {u"$A$1:$XFD$1048576", true, kRefused, {}, nullptr},
      {u"Sheet1!A1:IW1", true, kRefused, {}, nullptr},
      {u"Sheet1!A1:A65537", false, kRefused, {}, nullptr},
      {u"$A$1:$IV$65536", true, 1, {u"Email"}, u"a@x.test"},
      {u"Sheet1!$A$1:$IV$65536", false, 2, {u"A"}, u"Email"},
      {u"Sheet1!A2:C20", false, 1, {u"A"}, u"a@x.test"},
      {u"Sheet1!C5:D9", true, 0, {u""}, nullptr},
      {u"Sheet1!C5:D9", false, 0, {u"C"}, nullptr},
      {u"Sheet1!A1:A2", true, 1, {u"Email"}, u"a@x.test"},
  };
  for (const Case& c : cases) {
    const std::string label = kv::Utf16ToUtf8(c.range) + (c.header ? " with header" : "");
    ASSERT_EQ(dp->put_FirstRowHeader(ToVariantBool(c.header)), S_OK);
    const HRESULT hr = dp->OpenRst(Bstr(c.range));
    VARIANT_BOOL open = VARIANT_FALSE;
    dp->get_IsRstOpen(&open);
    if (c.records == kRefused) {
      EXPECT_EQ(hr, E_FAIL) << label;
      EXPECT_EQ(kv::TakeErrorDescription(), u"Unable to get selected range of cells") << label;
      EXPECT_EQ(open, VARIANT_FALSE) << label;
      continue;
    }
    ASSERT_EQ(hr, S_OK) << label << ": " << kv::Utf16ToUtf8(kv::TakeErrorDescription());
    EXPECT_EQ(open, VARIANT_TRUE) << label;
    LONG count = -1;
    dp->get_RecordCount(&count);
    EXPECT_EQ(count, c.records) << label;
    ComPtr<IKvFields> fields;
    dp->get_Fields(fields.ReleaseAndGetAddressOf());
    EXPECT_EQ(NamesOf(fields.get()), c.fields) << label;
    if (c.first) {
      ComPtr<IKvField> f;
      ASSERT_EQ(fields->get_Item(Variant::I4(1), f.ReleaseAndGetAddressOf()), S_OK) << label;
      Variant v;
      f->get_Value(&v);
      EXPECT_EQ(v.bstrVal.str(), c.first) << label;
    }
    // The cursor walks exactly those records.
    LONG walked = 0;
    for (VARIANT_BOOL eof = VARIANT_FALSE; dp->get_EOF(&eof) == S_OK && eof != VARIANT_TRUE && walked <= count;
         dp->MoveNext())
      ++walked;
    EXPECT_EQ(walked, count) << label;
  }
}

TEST_F(ExcelTest, OfTwoSheetsOrNamesAlikeTheFirstIsUsed) {
  ASSERT_EQ(db_->OpenDb(Bstr::FromUtf8(kTwins), VARIANT_TRUE), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  const auto tables = Tables();
  // The list keeps the first of two names alike.
  const std::vector<std::pair<std::u16string, std::u16string>> want = {
      {u"Recipients", u"Twin!$A$1:$A$2"}, {u"UsedRange1", u"Twin!$A$1:$A$2"}, {u"UsedRange2", u"Twin!$A$1:$A$3"}};
  ASSERT_EQ(tables, want);
  struct Case {
    std::u16string table;
    VARIANT_BOOL asRange;
  };
  // Both listed ranges name the sheet Twin: the first sheet of that name,
  // whose two rows cut the longer range. The defined name is the listed one.
  const Case cases[] = {{tables[1].second, VARIANT_TRUE}, {tables[2].second, VARIANT_TRUE},
                        {u"twin!A1:A3", VARIANT_TRUE}, {u"Recipients", VARIANT_FALSE}};
  for (const Case& c : cases) {
    ASSERT_EQ(db_->OpenTable(Bstr(c.table), VARIANT_TRUE, c.asRange), S_OK) << kv::Utf16ToUtf8(c.table);
    EXPECT_EQ(Records(), 1) << kv::Utf16ToUtf8(c.table);
    EXPECT_EQ(Value(u"Email").bstrVal.str(), u"first@x.test") << kv::Utf16ToUtf8(c.table);
  }
}

TEST(ExcelNames, CurrencyFormats) {
  const std::pair<const char16_t*, bool> cases[] = {
      {u"\"$\"#,##0.00_);(\"$\"#,##0.00)", true},
      {u"$#,##0", true},
      {u"#,##0.00 [$\u20AC-407]", true},
      {u"[$\u00A3-809]#,##0.00", true},
      {u"#,##0 \\\u00A5", true},
      {u"[$USD] #,##0", true},
      {u"[$-409]0.00", false},
      {u"[$-F800]dddd, mmmm dd, yyyy", false},
      {u"[Red]0.00;[Blue]-0.00", false},
      {u"0.00%", false},
      {u"General", false},
      {u"yyyy-mm-dd", false},
      {u"[$", false},
  };
  for (auto& [format, want] : cases) EXPECT_EQ(xls::IsCurrencyFormat(format), want) << kv::Utf16ToUtf8(format);
  for (uint16_t i : {5, 6, 7, 8, 42, 44}) EXPECT_TRUE(xls::IsBuiltInCurrencyFormat(i)) << i;
  for (uint16_t i : {0, 2, 4, 9, 14, 41, 43, 164}) EXPECT_FALSE(xls::IsBuiltInCurrencyFormat(i)) << i;
}

TEST(ExcelNames, ColumnLettersAndAddresses) {
  const std::pair<uint32_t, const char16_t*> letters[] = {{0, u"A"}, {25, u"Z"}, {26, u"AA"}, {27, u"AB"}, {51, u"AZ"},
                                                          {52, u"BA"}};
  for (auto& [n, want] : letters) EXPECT_EQ(xls::ColumnLetters(n), want) << n;
  EXPECT_EQ(xls::FormatArea(0, 0, 19, 3), u"$A$1:$D$20");
  EXPECT_EQ(xls::FormatArea(4, 2, 4, 2), u"$C$5");
  EXPECT_EQ(xls::QuoteSheetName(u"My Sheet"), u"'My Sheet'");
  EXPECT_EQ(xls::QuoteSheetName(u"Data"), u"Data");
  std::u16string sheet;
  uint32_t r1, c1, r2, c2;
  ASSERT_TRUE(xls::ParseAddress(u"'It''s here'!$B$2:$AA$10", &sheet, &r1, &c1, &r2, &c2));
  EXPECT_EQ(sheet, u"It's here");
  EXPECT_EQ(r1, 1u);
  EXPECT_EQ(c1, 1u);
  EXPECT_EQ(r2, 9u);
  EXPECT_EQ(c2, 26u);
  // The last cell the format holds, and the cells past it.
  ASSERT_TRUE(xls::ParseAddress(u"A1:$IV$65536", &sheet, &r1, &c1, &r2, &c2));
  EXPECT_EQ(r2, 65535u);
  EXPECT_EQ(c2, 255u);
  for (const char16_t* bad : {u"", u"Data!", u"A0", u"A1:", u"A1:B", u"1A", u"ABCD1", u"IW1", u"A65537", u"A1:IW2",
                              u"$A$1:$XFD$1048576"})
    EXPECT_FALSE(xls::ParseAddress(bad, &sheet, &r1, &c1, &r2, &c2)) << kv::Utf16ToUtf8(bad);
}

TEST_F(ExcelTest, ForeignAndDamagedFilesFailCleanly) {
  char tmpl[] = "/tmp/kvxlsXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  struct Case {
    std::string name, bytes;
    uint32_t code;
  };
  const std::string good = ReadAll(kWorkbook);
  const std::string small = ReadAll(kSmall);
  // The sheet's page setup record turned into a second size record, the
  // same as the first: rows 0 to 2, columns 0 to 1.
  const size_t setup = RecordData(small, 0x00A1);
  const std::string twoSizes = Patched(
      Patched(Patched(Patched(small, setup - 4, 0x0200, 2), setup, 0), setup + 4, 2), setup + 8, 0x00010000);
  std::string noStream = good;
  // Rename the Workbook stream in the directory: not a workbook of ours.
  for (size_t i = 0; i + 16 < noStream.size(); ++i)
    if (noStream.compare(i, 16, std::string("W\0o\0r\0k\0b\0o\0o\0k\0", 16)) == 0) noStream[i] = 'X';
  const Case cases[] = {
      {"new.xlsx", std::string("PK\x03\x04", 4) + std::string(200, 'z'), 0xC5011002},
      {"biff4.xls", std::string("\x09\x04\x06\x00\x00\x00\x10\x00", 8), 0xC5011002},
      {"nostream.xls", noStream, 0xC5011002},
      {"text.xls", "just some text\n", 0xC5011001},
      {"half.xls", good.substr(0, good.size() / 2), 0xC5011001},
      // Damage the cell reader finds on the way: a cell naming the third of
      // two shared strings, a string table claiming 2^31 strings, a sheet
      // claiming more rows or columns than a workbook has, a sheet size cut
      // short or given twice, a cell record cut short, a record claiming more
      // bytes than the format allows and the stream holds, a number format
      // whose text claims 31,279 characters, a shared string running past
      // the table.
      {"sstindex.xls", Patched(small, RecordData(small, 0x00FD, 1) + 6, 2), 0xC5011001},
      {"sstcount.xls", Patched(small, RecordData(small, 0x00FC) + 4, 0x7FFFFFFF), 0xC5011001},
      {"rows.xls", Patched(small, RecordData(small, 0x0200) + 4, 0x7FFFFFFF), 0xC5011001},
      {"rows65537.xls", Patched(small, RecordData(small, 0x0200) + 4, 65537), 0xC5011001},
      {"columns.xls", Patched(small, RecordData(small, 0x0200) + 10, 257, 2), 0xC5011001},
      {"shortsize.xls", Patched(small, RecordData(small, 0x0200) - 2, 0, 2), 0xC5011001},
      {"twosizes.xls", twoSizes, 0xC5011001},
      {"longrecord.xls", Patched(small, RecordData(small, 0x000D) - 2, 9000, 2), 0xC5011001},
      {"longformat.xls", Patched(small, RecordData(small, 0x041E) + 2, 31279, 2), 0xC5011001},
      {"longshared.xls", Patched(small, RecordData(small, 0x00FC) + 16, 200, 2), 0xC5011001},
      // The container's root entry claiming a name of 10,262 bytes.
      {"longname.xls", Patched(small, small.find(std::string("R\0o\0o\0t\0", 8)) + 64, 0x2816, 2), 0xC5011001},
      {"shortcell.xls", Patched(small, RecordData(small, 0x00FD, 1) - 2, 4, 2), 0xC5011001},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    std::ofstream(p, std::ios::binary) << c.bytes;
    EXPECT_EQ(db_->OpenDb(Bstr::FromUtf8(p.string()), VARIANT_TRUE), E_FAIL) << c.name;
    const std::u16string text = kv::TakeErrorDescription();
    const std::u16string want = c.code == 0xC5011002
                                    ? u"Workbook has wrong type, try to convert it to standard Excel workbook"
                                    : u"Unable to open specified workbook";
    EXPECT_EQ(text, want) << c.name;
    VARIANT_BOOL open = VARIANT_TRUE;
    db_->get_IsDbOpen(&open);
    EXPECT_EQ(open, VARIANT_FALSE) << c.name;  // never left half open
    // The data provider passes the failure on and stays closed.
    ComPtr<IKvDataProvider> dp;
    ASSERT_EQ(CreateEngineObject(CLSID_KvDataProvider, &dp), S_OK);
    EXPECT_EQ(dp->OpenDb(Bstr::FromUtf8(p.string()), dtDXl), E_FAIL) << c.name;
    EXPECT_EQ(kv::TakeErrorDescription(), want) << c.name;
    int32_t kind = -1;
    dp->get_DatabaseType(&kind);
    EXPECT_EQ(kind, 0) << c.name;
  }
  EXPECT_EQ(db_->OpenDb(Bstr::FromUtf8((dir / "missing.xls").string()), VARIANT_TRUE), E_FAIL);
  EXPECT_EQ(kv::TakeErrorDescription(), u"The system cannot find the file specified.");
  fs::remove_all(dir);
}

TEST(ExcelReader, EveryTruncationAndManyCorruptionsFailWithoutCrashing) {
  const std::string good = ReadAll(kWorkbook);
  xls::Workbook wb;
  ASSERT_EQ(xls::ReadWorkbookBytes(good, &wb), xls::ReadError::None);
  EXPECT_EQ(wb.biffVersion, 8);
  for (size_t n = 0; n < good.size(); n += 7) xls::ReadWorkbookBytes(std::string_view(good).substr(0, n), &wb);
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    for (int k = 0; k < 4; ++k) {
      seed = seed * 1103515245u + 12345u;
      bad[(seed >> 8) % bad.size()] = static_cast<char>(seed >> 24);
    }
    xls::ReadWorkbookBytes(bad, &wb);
  }
  SUCCEED();
}

}  // namespace
