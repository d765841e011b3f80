// Projects reopen the data sources they name: a CSV file, an SQLite data
// source through unixODBC, and a workbook; a workbook source merges its
// records like a CSV source.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine/KvEngineLib.h"
#include "engine/src/module.h"
#include "engine/src/project/project.h"
#include "platform/variant/oleaut.h"
#include "tests/peers/peer.h"

namespace fs = std::filesystem;
using namespace kv::engine;

// The SQLite driver and unixODBC's installer library keep caches that are
// never freed; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsqlite3odbc\nleak:libodbcinst\n"; }

namespace {

// The provider belongs to the project. Tests open a source through the provider, and the project
// saves that source and opens it again on the same provider object.
class ProjectSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be an array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/kvsrcXXXXXX";
    dir_ = mkdtemp(tmpl);
    // Points the settings into the temporary directory. This has to happen before the project
    // object is created, so that the engine finds the variable from the start.
    setenv("KORVO_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    SetProjectDataDirForTesting(KV_BIN_DIR);
    kv::variant::SetUserLocale("en_US");
    ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    ASSERT_EQ(project_->get_DataProvider(provider_.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_TRUE(provider_);
  }
  void TearDown() override {
    // Close the source before its files are deleted; the CSV file and the workbook lie in this
    // directory.
    project_->Close();
    fs::remove_all(dir_);
  }

  // Saves the project with its open source, closes it and opens it again.
  void SaveAndReopen() {
    // The ASSERT checks leave this helper, not the calling test. After a failure the test goes on
    // and reports its own mismatches as well.
    const std::string file = (dir_ / "mailing.kvq").string();
    ASSERT_EQ(project_->Save(Bstr::FromUtf8(file)), S_OK);
    ASSERT_EQ(project_->Close(), S_OK);
    VARIANT_BOOL open = VARIANT_TRUE;
    // Closing the project must also close its source. If it stayed open, the merge after the
    // reopen would prove nothing.
    provider_->get_IsDbOpen(&open);
    ASSERT_EQ(open, VARIANT_FALSE);
    ASSERT_EQ(project_->Open(Bstr::FromUtf8(file)), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  }

  // Merges the template once for each record and returns the texts in record order. It moves the
  // shared cursor and leaves it behind the last record.
  std::vector<std::u16string> Merge(const char16_t* tmpl) {
    ComPtr<IKvParser> parser;
    EXPECT_EQ(CreateEngineObject(CLSID_KvParser, &parser), S_OK);
    parser->putref_DataProvider(provider_.get());
    std::vector<std::u16string> out;
    provider_->MoveFirst();
    // The bound ends the loop even if the end of the data is never reported, so at most 100
    // records are merged.
    for (int guard = 0; guard < 100; ++guard) {
      // Starts as true, so a getter that fails to set it ends the loop.
      VARIANT_BOOL eof = VARIANT_TRUE;
      provider_->get_EOF(&eof);
      if (eof == VARIANT_TRUE) break;
      EXPECT_EQ(parser->Parse(Bstr(tmpl)), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
      Bstr text;
      parser->get_ParsedText(&text);
      out.push_back(text.str());
      provider_->MoveNext();
    }
    return out;
  }

  fs::path dir_;
  ComPtr<IKvProject> project_;
  ComPtr<IKvDataProvider> provider_;
};

TEST_F(ProjectSources, CsvSourceIsReopened) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const fs::path csv = dir_ / "people.csv";
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before it is opened as a source.
  std::ofstream(csv) << "Name;Amount\r\nAnn;150\r\nBob;20\r\n";
  // The delimiter is set once, before opening, and not again after the reopen. The project file
  // has to carry it, or Name and Amount would not be found as separate fields.
  provider_->put_CsvDelimiter(u';');
  ASSERT_EQ(provider_->OpenDb(Bstr::FromUtf8(csv.string()), dtCsv), S_OK);
  ASSERT_EQ(provider_->OpenRst(Bstr(u"")), S_OK);
  SaveAndReopen();
  // 150 is above 100 and 20 is not, so Amount has to be compared as a number after the reopen.
  EXPECT_EQ(Merge(u"<%[Name]%>:<% IF [Amount] > 100 THEN %>big<% ELSE %>small<% END IF %>"),
            (std::vector<std::u16string>{u"Ann:big", u"Bob:small"}));
}

TEST_F(ProjectSources, WorkbookSourceIsReopenedAndMergesLikeCsv) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const fs::path xls = dir_ / "customers.xls";
  // Works on a copy, so the shared test data stays as it is.
  fs::copy_file(KV_TEST_DATA_DIR "/data/customers.xls", xls);
  // Without a header row the fields are named after their sheet columns, which is why the template
  // below asks for C, D and F.
  provider_->put_FirstRowHeader(VARIANT_FALSE);
  provider_->put_xlTableAsRange(VARIANT_TRUE);
  ASSERT_EQ(provider_->OpenDb(Bstr::FromUtf8(xls.string()), dtDXl), S_OK)
      << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  // Rows 3 to 5 give the three records expected below. The range has to survive the save as text.
  ASSERT_EQ(provider_->OpenRst(Bstr(u"Offset!$C$3:$F$5")), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  SaveAndReopen();
  int32_t type = 0;
  provider_->get_DatabaseType(&type);
  EXPECT_EQ(type, dtDXl);
  Bstr source;
  provider_->get_Source(&source);
  EXPECT_EQ(source, u"Offset!$C$3:$F$5");
  EXPECT_EQ(Merge(u"<%[C]%>-<%[F]%><% IF [D] > 30 THEN %>!<% END IF %>"),
            (std::vector<std::u16string>{u"22-25", u"32-35!", u"42-45!"}));

  // The provider's cursor convention holds for a workbook too.
  LONG pos = 0, count = 0;
  provider_->get_RecordCount(&count);
  EXPECT_EQ(count, 3);
  provider_->MoveFirst();
  // A step back from the first record stands before the data, reported as -2. A step past the last
  // one gives -3. Both are the ADO position values, not record numbers.
  provider_->MovePrev();
  provider_->get_AbsolutePosition(&pos);
  EXPECT_EQ(pos, -2);
  provider_->MoveLast();
  provider_->MoveNext();
  provider_->get_AbsolutePosition(&pos);
  EXPECT_EQ(pos, -3);
  // Record numbers start at 1, and setting one brings the cursor back from behind the end.
  provider_->put_AbsolutePosition(1);
  provider_->get_AbsolutePosition(&pos);
  EXPECT_EQ(pos, 1);
  // Workbook records are read-only.
  EXPECT_EQ(provider_->Edit(), E_FAIL);
  EXPECT_EQ(kv::TakeErrorDescription(), u"The provider does not support this method");
  ComPtr<IDispatch> reader;
  provider_->get_xlDatabase(reader.ReleaseAndGetAddressOf());
  EXPECT_TRUE(reader);
  // Refresh is allowed although editing is not, and it must leave the same three records.
  EXPECT_EQ(provider_->Refresh(), S_OK);
  provider_->get_RecordCount(&count);
  EXPECT_EQ(count, 3);
}

TEST_F(ProjectSources, WorkbookByDefinedNameWithHeader) {
  const fs::path xls = dir_ / "customers.xls";
  fs::copy_file(KV_TEST_DATA_DIR "/data/customers.xls", xls);
  ASSERT_EQ(provider_->OpenDb(Bstr::FromUtf8(xls.string()), dtDXl), S_OK);
  // Opens a name defined in the workbook instead of a cell range. The header option is left at its
  // default, and [Name] is found through the first row.
  ASSERT_EQ(provider_->OpenRst(Bstr(u"Customers")), S_OK);
  LONG count = 0;
  provider_->get_RecordCount(&count);
  EXPECT_EQ(count, 19);
  const auto merged = Merge(u"<%[Name]%>");
  ASSERT_EQ(merged.size(), 19u);
  // Index 1 is the second record. Its name has letters outside ASCII, so it checks the text
  // decoding too.
  EXPECT_EQ(merged[1], u"Jürgen Čapek");
  // A workbook of the wrong kind leaves the provider closed.
  const fs::path zip = dir_ / "new.xlsx";
  // Begins with the signature of a ZIP archive, as real .xlsx files do, but has no archive behind
  // it.
  std::ofstream(zip, std::ios::binary) << std::string("PK\x03\x04") + " not a workbook";
  // A valid workbook is still open at this point. The failed attempt must not fall back to it,
  // which the check of IsDbOpen below confirms.
  EXPECT_EQ(provider_->OpenDb(Bstr::FromUtf8(zip.string()), dtDXl), E_FAIL);
  EXPECT_EQ(kv::TakeErrorDescription(), u"Workbook has wrong type, try to convert it to standard Excel workbook");
  VARIANT_BOOL open = VARIANT_TRUE;
  provider_->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
}

TEST_F(ProjectSources, SqliteDataSourceIsReopened) {
  KV_REQUIRE_PEER("odbc_sqlite");
  kv::test::KeepSqliteOdbcDriverLoaded();
  kv::test::OdbcConfig odbc;
  ASSERT_TRUE(odbc.ready());
  // Creates the database and registers it under a data source name, so the project needs to store
  // no more than DSN=mailing to find it again.
  ASSERT_TRUE(odbc.AddSqliteDsn("mailing", odbc.dir() + "/mailing.sqlite",
                                "CREATE TABLE r (email TEXT, name TEXT);"
                                "INSERT INTO r VALUES ('ann@example.test', 'Ann');"
                                "INSERT INTO r VALUES ('bob@example.test', 'Bob');"));
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  ASSERT_EQ(provider_->OpenDb(Bstr(u"DSN=mailing"), dtAdo), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  // ORDER BY fixes the record order, which SQL otherwise leaves open and the merge check relies
  // on.
  ASSERT_EQ(provider_->OpenRst(Bstr(u"SELECT email, name FROM r ORDER BY name")), S_OK)
      << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  SaveAndReopen();
  // The outer angle brackets are literal. In <<%[email]%>> the first < is text, <% opens the
  // block, %> closes it and the last > is text again.
  EXPECT_EQ(Merge(u"<%[name]%> <<%[email]%>>"),
            (std::vector<std::u16string>{u"Ann <ann@example.test>", u"Bob <bob@example.test>"}));
  Bstr source;
  provider_->get_Source(&source);
  // The query must come back word for word, since the project runs it again on opening.
  EXPECT_EQ(source, u"SELECT email, name FROM r ORDER BY name");
}

}  // namespace
