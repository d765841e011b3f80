// Legacy archives imported into the engine's own project and data provider.
#include "mailer/document/legacy_import.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine/KvEngineInProcess.h"
#include "mailer/document/source_openers.h"
#include "mailer/document/tests/legacy_writer.h"
#include "platform/variant/oleaut.h"

namespace fs = std::filesystem;

namespace kv::mailer::document {
namespace {

using test::Archive;
using test::ArchiveFields;

// Reads a string property through a pointer to its getter. EXPECT is used because googletest's
// ASSERT macros need a function returning void; after a failed call the test goes on with whatever
// v holds.
std::u16string Get(IKvProject* p, HRESULT (IKvProject::*getter)(Bstr*)) {
  Bstr v;
  EXPECT_EQ((p->*getter)(&v), S_OK);
  return v.str();
}

// googletest builds a new fixture for each test, so every test starts with its own temporary
// directory, its own project object and the provider obtained from that project.
class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kvlegXXXXXX";
    dir_ = mkdtemp(tmpl);
    // The variable belongs to the whole process, and the last argument lets each SetUp overwrite
    // the value left by the test before. It is set before the engine object is created.
    setenv("KORVO_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
    kv::variant::SetUserLocale("en_US");
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    ASSERT_EQ(project_->get_DataProvider(provider_.ReleaseAndGetAddressOf()), S_OK);
    // Deliberately distinct from the utf-8 that AnsiWebCharset is expected to give in the last
    // test, so finding it in a project points to env_ as its origin.
    env_.charset = u"iso-8859-2";
  }
  void TearDown() override {
    // The source and the project are closed before the directory holding their files is deleted.
    provider_->CloseDb();
    project_->Close();
    fs::remove_all(dir_);
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned. Binary mode keeps the CR LF pairs and archive bytes
    // as given.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Archives contain zero bytes; building the string from iterators keeps them, where a C string
  // would stop at the first.
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    return WriteFile(name, std::string(bytes.begin(), bytes.end()));
  }
  bool ProjectOpen() {
    // Starting from VARIANT_FALSE, a getter that fails without writing counts as closed.
    VARIANT_BOOL open = VARIANT_FALSE;
    project_->get_IsProjectOpen(&open);
    return open != VARIANT_FALSE;
  }
  bool DbOpen() {
    VARIANT_BOOL open = VARIANT_FALSE;
    provider_->get_IsDbOpen(&open);
    return open != VARIANT_FALSE;
  }
  std::vector<std::u16string> Fields() {
    auto names = FieldNames(provider_.get());
    // A closed record set turns into an empty list, so a comparison with expected names fails
    // normally and no empty optional is dereferenced.
    return names ? *names : std::vector<std::u16string>{};
  }

  fs::path dir_;
  ComPtr<IKvProject> project_;
  // The project's own provider, fetched once in SetUp. Imports go through project_, and the tests
  // watch their effect on the source here.
  ComPtr<IKvDataProvider> provider_;
  LegacyImportEnv env_;
};

// A CSV archive in every body form: the members, the built-in language with
// braces as its delimiters, the charset, and the CSV source with the
// archive's delimiter (version 1 archives hold none: ",").
TEST_F(LegacyImport, CsvArchiveBecomesAProjectWithItsSource) {
  // The two files differ in delimiter and in row count. After the header, semi.csv has 2 records
  // and comma.csv has 1, so a wrong delimiter or a source left from an earlier case shows in the
  // checks below.
  const std::string semi = WriteFile("semi.csv", "email;name\r\nann@example.test;Ann\r\nbob@example.test;Bob\r\n");
  const std::string comma = WriteFile("comma.csv", "email,name\r\nann@example.test,Ann\r\n");
  struct Case {
    uint32_t version;
    bool compress;
    std::string csv;
    int16_t delimiter;
    long records;
  } cases[] = {{15, false, semi, ';', 2}, {15, true, semi, ';', 2}, {2, true, semi, ';', 2}, {1, false, comma, ',', 1},
               {0, true, comma, ',', 1}};
  // The cases share one project that is not closed in between, so each import after the first also
  // has to replace an open project and its source.
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + (c.compress ? " compressed" : " stored"));
    ArchiveFields f;
    f.version = c.version;
    f.csvPath = c.csv;
    // Versions 0 and 1 read only the old field, version 2 reads both and later ones only the new
    // field. Setting both lets one expectation serve every case.
    f.oldReceipt = f.receipt = 1;
    const std::string file = WriteFile("project.kvp", Archive(f, c.compress));
    const ImportResult r = ImportLegacyFile(project_.get(), file, env_);
    ASSERT_TRUE(r.ok()) << kv::Utf16ToUtf8(r.message);
    EXPECT_TRUE(ProjectOpen());
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_ProjectId), u"{PROJ-1}");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_SenderName), u"Ann Sender");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_SenderEmail), u"ann@example.test");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_ReceiptDbField), u"email");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_Subject), u"Hello {name}");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_ReplyToEmail), u"reply@example.test");
    // A version 0 archive holds no filter, so the property must come out empty.
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_Filter), c.version > 0 ? u"city = 'Oslo'" : u"");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_PlainText), u"Dear {name},\r\nhello.\r\n");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_HtmlText), u"<p>Dear {name}</p>");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_ScriptLanguage), u"KvMailer");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_ScriptOpenDelim), u"{");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_ScriptCloseDelim), u"}");
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_Charset), u"iso-8859-2");
    VARIANT_BOOL receipt = VARIANT_FALSE;
    project_->get_RequestReturnReceipt(&receipt);
    EXPECT_EQ(receipt, VARIANT_TRUE);

    int32_t type = 0;
    provider_->get_DatabaseType(&type);
    EXPECT_EQ(type, dtCsv);
    int16_t delimiter = 0;
    provider_->get_CsvDelimiter(&delimiter);
    EXPECT_EQ(delimiter, c.delimiter);
    VARIANT_BOOL header = VARIANT_FALSE;
    provider_->get_FirstRowHeader(&header);
    EXPECT_EQ(header, VARIANT_TRUE);
    LONG count = 0;
    provider_->get_RecordCount(&count);
    // The header row is not counted: three lines in semi.csv make two records.
    EXPECT_EQ(count, c.records);
    EXPECT_EQ(Fields(), (std::vector<std::u16string>{u"email", u"name"}));
  }
}

// The imported project saves as a current project file and reopens with
// its members and source.
TEST_F(LegacyImport, ImportedProjectSavesAndReopens) {
  ArchiveFields f;
  f.csvPath = WriteFile("r.csv", "email;name\r\nann@example.test;Ann\r\n");
  ASSERT_TRUE(ImportLegacyArchive(project_.get(), Archive(f, true), env_).ok());
  const std::string saved = (dir_ / "converted.kvq").string();
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(saved)), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  // Both are closed so that the values checked after Open have to come from the saved file and not
  // from the import.
  project_->Close();
  provider_->CloseDb();
  ASSERT_EQ(project_->Open(Bstr::FromUtf8(saved)), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  EXPECT_EQ(Get(project_.get(), &IKvProject::get_Subject), u"Hello {name}");
  EXPECT_EQ(Get(project_.get(), &IKvProject::get_ScriptOpenDelim), u"{");
  EXPECT_EQ(Get(project_.get(), &IKvProject::get_PlainText), u"Dear {name},\r\nhello.\r\n");
  // The reopened project is asked for its provider again instead of relying on the pointer held
  // since SetUp.
  ComPtr<IKvDataProvider> dp;
  project_->get_DataProvider(dp.ReleaseAndGetAddressOf());
  int32_t type = 0;
  dp->get_DatabaseType(&type);
  EXPECT_EQ(type, dtCsv);
}

// A damaged archive imports nothing and leaves the project closed, even
// when another project was open before.
TEST_F(LegacyImport, DamagedArchiveLeavesTheProjectClosed) {
  ArchiveFields f;
  f.csvPath = WriteFile("r.csv", "email\r\nann@example.test\r\n");
  const std::vector<uint8_t> whole = Archive(f, true);
  // Both cuts keep the leading 8 bytes of magic, so the expected error is Truncated and not
  // NotAnArchive. The 20 bytes of the second are the magic plus three 4-byte fields: version, body
  // size and stored size.
  const std::vector<std::vector<uint8_t>> damaged = {
      std::vector<uint8_t>(whole.begin(), whole.end() - 1),             // truncated
      std::vector<uint8_t>(whole.begin(), whole.begin() + 20),          // header only
  };
  for (const auto& bytes : damaged) {
    // Each round needs a project that is open beforehand; otherwise the check that it is closed
    // afterwards would prove nothing.
    ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
    project_->put_Subject(Bstr(u"the project open before"));
    const ImportResult r = ImportLegacyArchive(project_.get(), bytes, env_);
    EXPECT_EQ(r.status, ImportResult::Status::ArchiveRefused);
    EXPECT_EQ(r.message, LegacyErrorText(LegacyError::Truncated));
    EXPECT_FALSE(ProjectOpen());
    EXPECT_FALSE(DbOpen());
  }
  const ImportResult missing = ImportLegacyFile(project_.get(), (dir_ / "nosuch.kvp").string(), env_);
  // A file that is not there reports the same status as a damaged archive, so only the message
  // tells the two apart.
  EXPECT_EQ(missing.status, ImportResult::Status::ArchiveRefused);
  EXPECT_NE(missing.message.find(u"cannot open"), std::u16string::npos);
}

// Sources that cannot be opened: the engine's text is reported and the
// message members stay in the project.
TEST_F(LegacyImport, UnopenableSourceKeepsTheMembers) {
  // None of the files named in these cases is created, and the last source is neither a DSN= nor a
  // FileDSN= text, so every opening has to fail. An empty wantInMessage means that any message
  // will do, as long as there is one.
  struct Case {
    const char* name;
    int32_t kind;
    std::string source, csvPath;
    std::u16string wantInMessage;
  } cases[] = {
      {"missing CSV file", 2, "", (dir_ / "gone.csv").string(), u""},
      {"missing file data source", 0, "FileDSN=" + (dir_ / "gone.dsn").string(), "",
       u"The system cannot open the file."},
      {"Access database", 1, (dir_ / "old.mdb").string(), "", u""},
      {"ODBC source of unknown form", 0, "Driver=SQLite3", "", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveFields f;
    f.kind = c.kind;
    f.source = c.source;
    f.csvPath = c.csvPath;
    const ImportResult r = ImportLegacyArchive(project_.get(), Archive(f, false), env_);
    EXPECT_EQ(r.status, ImportResult::Status::SourceFailed);
    EXPECT_FALSE(r.message.empty());
    if (!c.wantInMessage.empty()) {
      EXPECT_NE(r.message.find(c.wantInMessage), std::u16string::npos);
    }
    // The project stays open with its subject although the source failed, so a user could still
    // keep the imported message.
    EXPECT_TRUE(ProjectOpen());
    EXPECT_EQ(Get(project_.get(), &IKvProject::get_Subject), u"Hello {name}");
    EXPECT_FALSE(DbOpen());
  }
}

// A workbook archive opens the workbook directly with the archive's table
// and header flag; an archive without a data source closes the source of
// the project opened before.
TEST_F(LegacyImport, WorkbookAndNoSource) {
  ArchiveFields f;
  f.kind = 3;
  f.source = std::string(KV_SOURCE_DIR) + "/engine/tests/data/customers.xls";
  f.table = "Customers";  // a defined name
  f.firstRowHeader = 1;
  // The flags are the reverse of those in the second import below, so values left over from this
  // one would be noticed there.
  f.tableAsRange = 0;
  ImportResult r = ImportLegacyArchive(project_.get(), Archive(f, true), env_);
  ASSERT_TRUE(r.ok()) << kv::Utf16ToUtf8(r.message);
  int32_t type = 0;
  provider_->get_DatabaseType(&type);
  EXPECT_EQ(type, dtDXl);
  EXPECT_EQ(Fields(), (std::vector<std::u16string>{u"Name", u"Amount", u"Joined", u"Code"}));

  f.kind = 3;
  // The range covers rows 3 to 5. With no header row all three are data, which gives the 3 records
  // expected below.
  f.table = "Offset!C3:F5";
  f.tableAsRange = 1;
  f.firstRowHeader = 0;
  r = ImportLegacyArchive(project_.get(), Archive(f, false), env_);
  ASSERT_TRUE(r.ok()) << kv::Utf16ToUtf8(r.message);
  // Each variable starts at the opposite of its expected value, so a getter that writes nothing
  // makes the test fail.
  VARIANT_BOOL range = VARIANT_FALSE, header = VARIANT_TRUE;
  provider_->get_xlTableAsRange(&range);
  provider_->get_FirstRowHeader(&header);
  EXPECT_EQ(range, VARIANT_TRUE);
  EXPECT_EQ(header, VARIANT_FALSE);
  LONG count = 0;
  provider_->get_RecordCount(&count);
  EXPECT_EQ(count, 3);

  // Kind 9 stands for no data source. The workbook from the import before is still open at this
  // point, so DbOpen() turning false shows that the import closed it.
  f.kind = 9;
  r = ImportLegacyArchive(project_.get(), Archive(f, false), env_);
  ASSERT_TRUE(r.ok()) << kv::Utf16ToUtf8(r.message);
  EXPECT_FALSE(DbOpen());
  EXPECT_EQ(Get(project_.get(), &IKvProject::get_Subject), u"Hello {name}");
}

// Without a charset for the ANSI code page the project keeps its own.
TEST_F(LegacyImport, CharsetOnlyWhenKnown) {
  ArchiveFields f;
  // Without a data source the import cannot fail on opening one, which leaves the charset as the
  // only matter under test.
  f.kind = 9;
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  // Taken from a newly created project, this is the value the import must leave in place when its
  // environment names no charset.
  const std::u16string templateCharset = Get(project_.get(), &IKvProject::get_Charset);
  LegacyImportEnv none;
  ASSERT_TRUE(ImportLegacyArchive(project_.get(), Archive(f, false), none).ok());
  EXPECT_EQ(Get(project_.get(), &IKvProject::get_Charset), templateCharset);
  // Checks the charset lookup on its own; the import above was given an environment without one.
  EXPECT_EQ(AnsiWebCharset(), std::optional<std::u16string>(u"utf-8"));
}

}  // namespace
}  // namespace kv::mailer::document
