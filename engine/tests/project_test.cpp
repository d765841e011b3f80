// The project document and its file: create, accessors, save, reopen,
// upgrade of older files, and the protection of the connection text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/KvEngineLib.h"
#include "engine/src/module.h"
#include "engine/src/project/connection_cipher.h"
#include "engine/src/project/file_bounds.h"
#include "engine/src/project/project.h"
#include "engine/tests/support/provider_stub.h"

namespace fs = std::filesystem;
using namespace kv::engine;

namespace {

// A data provider that records what the project asks of it.
class FakeProvider final : public kv::test::ProviderStub<FakeProvider> {
 public:
  // CloseDb and CloseRst do not clear these, so after a close they still show the last texts the
  // provider was opened with.
  std::u16string openedDb, openedRst;
  int32_t openedType = 0;
  // A test sets this to a failure code to make the next OpenDb refuse, with an error object as
  // well as the code.
  HRESULT openDbResult = S_OK;
  bool dbOpen = false, rstOpen = false;
  // The options outlive CloseDb. A test that wants to see them restored from a file has to put
  // other values here before it opens that file.
  int16_t delimiter = u',';
  VARIANT_BOOL firstRowHeader = VARIANT_TRUE, tableAsRange = VARIANT_FALSE, trackRange = VARIANT_FALSE;
  int32_t type = dtCsv;

  // The arguments are recorded before the result is decided, so a refused open still shows what
  // the project asked for. dbOpen and type change on success alone.
  HRESULT OpenDb(const Bstr& s, int32_t t) override {
    openedDb = s.str();
    openedType = t;
    if (FAILED(openDbResult)) {
      // The error object is set along with the code, because the tests check that both reach the
      // caller of the project's Open.
      kv::SetError(Bstr(u"Unsupported data source"), Bstr(u"Korvo Mailer Data Provider\r\n"));
      return openDbResult;
    }
    dbOpen = true;
    type = t;
    return S_OK;
  }
  // Drops the flag and nothing else. The text, the type and the options stay readable for later
  // checks.
  HRESULT CloseDb() override {
    dbOpen = false;
    return S_OK;
  }
  HRESULT OpenRst(const Bstr& s) override {
    openedRst = s.str();
    rstOpen = true;
    return S_OK;
  }
  HRESULT CloseRst() override {
    rstOpen = false;
    return S_OK;
  }
  HRESULT get_CsvDelimiter(int16_t* o) override {
    *o = delimiter;
    return S_OK;
  }
  HRESULT put_CsvDelimiter(int16_t v) override {
    delimiter = v;
    return S_OK;
  }
  HRESULT get_FirstRowHeader(VARIANT_BOOL* o) override {
    *o = firstRowHeader;
    return S_OK;
  }
  HRESULT put_FirstRowHeader(VARIANT_BOOL v) override {
    firstRowHeader = v;
    return S_OK;
  }
  HRESULT get_DatabaseName(Bstr* o) override {
    *o = Bstr(openedDb);
    return S_OK;
  }
  HRESULT get_Source(Bstr* o) override {
    *o = Bstr(openedRst);
    return S_OK;
  }
  HRESULT get_IsDbOpen(VARIANT_BOOL* o) override {
    *o = ToVariantBool(dbOpen);
    return S_OK;
  }
  HRESULT get_IsRstOpen(VARIANT_BOOL* o) override {
    *o = ToVariantBool(rstOpen);
    return S_OK;
  }
  HRESULT get_DatabaseType(int32_t* o) override {
    *o = type;
    return S_OK;
  }
  HRESULT get_xlTableAsRange(VARIANT_BOOL* o) override {
    *o = tableAsRange;
    return S_OK;
  }
  HRESULT put_xlTableAsRange(VARIANT_BOOL v) override {
    tableAsRange = v;
    return S_OK;
  }
  HRESULT get_xlTrackRange(VARIANT_BOOL* o) override {
    *o = trackRange;
    return S_OK;
  }
  HRESULT put_xlTrackRange(VARIANT_BOOL v) override {
    trackRange = v;
    return S_OK;
  }
};

// Binary mode keeps the bytes as they are on disk, so two reads can be compared exactly. A file
// that cannot be opened gives an empty string and no error.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::u16string ErrorDescription() { return kv::TakeErrorDescription(); }

// Gives each test its own folder, project object and fake provider. The project starts with no
// document, so a test calls CreateNew or Open before it relies on one.
class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kvprojXXXXXX";
    dir_ = mkdtemp(tmpl);
    // Set before the project object is created, so that settings are looked for in the test's own
    // folder. The folder "settings" is not created here, which matters to the tests that count the
    // entries of dir_.
    setenv("KORVO_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    SetProjectDataDirForTesting(KV_BIN_DIR);
    ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    provider_ = FakeProvider::Create();
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
    // project_ and provider_ without checking them.
    ASSERT_EQ(project_->putref_DataProvider(provider_.get()), S_OK);
  }
  // Removes the whole folder, including what Save wrote. The project and provider members are
  // released after this, when the fixture itself is destroyed.
  void TearDown() override { fs::remove_all(dir_); }

  // Takes the getter as a member pointer, so that one helper serves each text property. A failing
  // getter is reported but does not stop the test, and the caller then gets whatever the Bstr
  // holds.
  Bstr Get(HRESULT (IKvProject::*getter)(Bstr*)) {
    Bstr b;
    EXPECT_EQ((project_.get()->*getter)(&b), S_OK);
    return b;
  }

  fs::path dir_;
  ComPtr<IKvProject> project_;
  ComPtr<FakeProvider> provider_;
};

// Calls CreateNew twice on the same object, so the second call also shows that an open document
// can be replaced without a Close.
TEST_F(ProjectTest, NewProjectsGetTheirOwnIdentifier) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const std::u16string first = Get(&IKvProject::get_ProjectId).str();
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const std::u16string second = Get(&IKvProject::get_ProjectId).str();
  EXPECT_NE(first, second);
  // The 36 characters are 32 hexadecimal digits and 4 hyphens. The loop below accepts lower case
  // alone, so an identifier with "A" to "F" would fail.
  ASSERT_EQ(first.size(), 36u);
  for (char16_t c : first) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || c == u'-');
  // Starts at the opposite of the expected value, so a getter that returns without writing is
  // noticed. Other checks in these tests do the same.
  VARIANT_BOOL open = VARIANT_FALSE;
  project_->get_IsProjectOpen(&open);
  EXPECT_EQ(open, VARIANT_TRUE);
  LONG version = 0;
  project_->get_Version(&version);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(Get(&IKvProject::get_ScriptLanguage), u"KvMailer");
  EXPECT_EQ(Get(&IKvProject::get_ScriptOpenDelim), u"<%");
  EXPECT_EQ(Get(&IKvProject::get_ScriptCloseDelim), u"%>");
  // A new project leaves the data source closed.
  EXPECT_FALSE(provider_->dbOpen);
}

// Sets the members, saves, closes, disturbs the provider and opens again. What is read at the end
// can therefore have come from the file and not from values left in memory.
TEST_F(ProjectTest, EveryMemberSurvivesSaveAndOpen) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  // Pairs a setter with its getter, so that one table drives both the writing loop and the reading
  // loop.
  struct Text {
    HRESULT (IKvProject::*put)(const Bstr&);
    HRESULT (IKvProject::*get)(Bstr*);
    std::u16string value;
  };
  // The values are chosen to strain the XML: markup characters, letters outside ASCII, quotes,
  // "]]>", which would end a CDATA section, and CR LF pairs, which an XML parser turns into a bare
  // LF when they are written raw.
  const Text texts[] = {
      {&IKvProject::put_SenderName, &IKvProject::get_SenderName, u"Jürgen & Co <Sales>"},
      {&IKvProject::put_SenderEmail, &IKvProject::get_SenderEmail, u"sales@example.test"},
      {&IKvProject::put_ReceiptName, &IKvProject::get_ReceiptName, u"<%[First]%> <%[Last]%>"},
      {&IKvProject::put_ReceiptDbField, &IKvProject::get_ReceiptDbField, u"Email"},
      {&IKvProject::put_ReplyToName, &IKvProject::get_ReplyToName, u"Support"},
      {&IKvProject::put_ReplyToEmail, &IKvProject::get_ReplyToEmail, u"support@example.test"},
      {&IKvProject::put_Subject, &IKvProject::get_Subject, u"Hello <%[First]%> — €5 off"},
      {&IKvProject::put_Filter, &IKvProject::get_Filter, u"<% IF [Amount] > 100 THEN %>1<% END IF %>"},
      {&IKvProject::put_PlainText, &IKvProject::get_PlainText, u"Line one\r\nLine two ]]> \"quoted\"\r\n"},
      {&IKvProject::put_HtmlText, &IKvProject::get_HtmlText, u"<html><body><p>Hi &amp; bye</p></body></html>"},
      {&IKvProject::put_Charset, &IKvProject::get_Charset, u"iso-8859-2"},
      {&IKvProject::put_ScriptLanguage, &IKvProject::get_ScriptLanguage, u"JScript"},
      {&IKvProject::put_ScriptOpenDelim, &IKvProject::get_ScriptOpenDelim, u"{{"},
      {&IKvProject::put_ScriptCloseDelim, &IKvProject::get_ScriptCloseDelim, u"}}"},
  };
  for (const auto& t : texts) ASSERT_EQ((project_.get()->*t.put)(Bstr(t.value)), S_OK);
  // The two flags get opposite values, so a mix-up between them would show after reopening.
  project_->put_RequestReturnReceipt(VARIANT_TRUE);
  project_->put_EncodeHeaders(VARIANT_FALSE);
  // Read before Save, to prove below that opening a file restores its identifier and does not make
  // a new one.
  const std::u16string id = Get(&IKvProject::get_ProjectId).str();

  // An open CSV source is stored with its type, delimiter and flags.
  provider_->OpenDb(Bstr(u"/data/people.csv"), dtCsv);
  provider_->OpenRst(Bstr(u""));
  // Both options are moved away from the provider's starting values, "," and VARIANT_TRUE, so
  // finding them in the file shows that Save asked the provider.
  provider_->delimiter = u';';
  provider_->firstRowHeader = VARIANT_FALSE;
  const fs::path file = dir_ / "mailing.kvq";
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(file.string())), S_OK);

  // The saved file is valid against the schema and does not hold the
  // connection text in the clear.
  const std::string cmd = "xmllint --noout --schema " KV_BIN_DIR "/kv_doc.xsd " + file.string() + " 2>/dev/null";
  // xmllint ends with 0 when the file is valid. It has to be on the path: when the shell cannot
  // find it the result is not 0 either, and its message goes to /dev/null.
  EXPECT_EQ(system(cmd.c_str()), 0);
  const std::string saved = ReadFile(file);
  EXPECT_EQ(saved.find("people.csv"), std::string::npos);
  // dtCsv is stored as its number, 4. Other tests look for this same piece of text when they edit
  // a saved file.
  EXPECT_NE(saved.find("type=\"4\""), std::string::npos);
  EXPECT_NE(saved.find("csv_delimiter=\";\""), std::string::npos);

  // Closing the project also closes the data source, which the dbOpen check below confirms.
  ASSERT_EQ(project_->Close(), S_OK);
  VARIANT_BOOL open = VARIANT_TRUE;
  project_->get_IsProjectOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
  EXPECT_FALSE(provider_->dbOpen);

  // CloseDb left ";" and VARIANT_FALSE in place. Putting the starting values back means the checks
  // after Open pass only if Open writes the stored options to the provider.
  provider_->delimiter = u',';
  provider_->firstRowHeader = VARIANT_TRUE;
  // The streamed part is evaluated only when the assertion fails, so the error description is not
  // taken on success.
  ASSERT_EQ(project_->Open(Bstr::FromUtf8(file.string())), S_OK) << kv::Utf16ToUtf8(ErrorDescription());
  // Each text getter has to refuse a null result pointer with E_POINTER, even with a document
  // open.
  for (const auto& t : texts) EXPECT_EQ((project_.get()->*t.get)(nullptr), E_POINTER);
  for (const auto& t : texts) {
    Bstr b;
    (project_.get()->*t.get)(&b);
    EXPECT_EQ(b.str(), t.value);
  }
  EXPECT_EQ(Get(&IKvProject::get_ProjectId), id);
  VARIANT_BOOL flag = VARIANT_FALSE;
  project_->get_RequestReturnReceipt(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  // flag still holds VARIANT_TRUE from the getter above, so the expected VARIANT_FALSE has to be
  // written by this call.
  project_->get_EncodeHeaders(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  // The data source was reopened with the deciphered text and its options.
  EXPECT_EQ(provider_->openedDb, u"/data/people.csv");
  EXPECT_EQ(provider_->openedType, dtCsv);
  EXPECT_EQ(provider_->delimiter, u';');
  EXPECT_EQ(provider_->firstRowHeader, VARIANT_FALSE);
}

// Runs through the stages at which Open can fail, checking the reason given and whether a document
// is left. No document is open when the test begins.
TEST_F(ProjectTest, FailuresKeepTheirReasons) {
  // A missing file.
  EXPECT_EQ(project_->Open(Bstr::FromUtf8((dir_ / "none.kvq").string())), E_FAIL);
  // This is the Windows text for ERROR_FILE_NOT_FOUND, expected here on any platform.
  EXPECT_EQ(ErrorDescription(), u"The system cannot find the file specified.");

  // Not XML: the parser's reason, and no document.
  const fs::path junk = dir_ / "junk.kvq";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Open reads it. The same form is used for the other small files.
  std::ofstream(junk) << "KvMailer\x01\x02 this is not XML";
  EXPECT_EQ(project_->Open(Bstr::FromUtf8(junk.string())), E_FAIL);
  EXPECT_NE(ErrorDescription(), u"");
  VARIANT_BOOL open = VARIANT_TRUE;
  project_->get_IsProjectOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);

  // Version 0.
  const fs::path v0 = dir_ / "v0.kvq";
  // The attribute is present but "x" is no number, and the message covers both this and a missing
  // attribute.
  std::ofstream(v0) << "<kvproject version=\"x\"/>";
  EXPECT_EQ(project_->Open(Bstr::FromUtf8(v0.string())), E_FAIL);
  EXPECT_EQ(ErrorDescription(),
            u"The project file has no format version: the version attribute of <kvproject> is missing or not a "
            u"number.");

  // Not the schema's layout: the validator's reason, the document stays open.
  const fs::path bad = dir_ / "bad.kvq";
  // The root and the version are good, so this file gets as far as the schema check, where
  // <unknown/> is refused.
  std::ofstream(bad) << "<kvproject version=\"2\"><project_id/><unknown/></kvproject>";
  EXPECT_EQ(project_->Open(Bstr::FromUtf8(bad.string())), E_FAIL);
  EXPECT_NE(ErrorDescription(), u"");
  // open is VARIANT_FALSE from the check on the junk file, so VARIANT_TRUE must come from this
  // call: Open returned E_FAIL and still left a document.
  project_->get_IsProjectOpen(&open);
  EXPECT_EQ(open, VARIANT_TRUE);

  EXPECT_EQ(project_->SaveAs(Bstr(u"x.kvq")), E_NOTIMPL);
  // Any failure code will do for an empty path; the test does not tie callers to a particular one.
  EXPECT_TRUE(FAILED(project_->Save(Bstr(u""))));
}

// Covers two refusals of a database type, one with the provider willing and one with the provider
// refusing. In both, Open fails but the document can still be used.
TEST_F(ProjectTest, UnsupportedDatabaseTypeLeavesTheDocumentOpen) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const fs::path file = dir_ / "t3.kvq";
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(file.string())), S_OK);
  std::string text = ReadFile(file);
  // A new project saves type="4" although no source was ever opened, which gives the test
  // something to edit.
  const size_t at = text.find("type=\"4\"");
  ASSERT_NE(at, std::string::npos);
  // The text type="4" is 8 characters long and its replacement is too, so "at" still points to the
  // same place for the second edit below.
  text.replace(at, 8, "type=\"7\"");
  std::ofstream(file, std::ios::trunc) << text;
  // openDbResult is still S_OK at this point, so the refusal of type 7 comes from the project and
  // not from the fake provider.
  EXPECT_EQ(project_->Open(Bstr::FromUtf8(file.string())), E_FAIL);
  EXPECT_EQ(ErrorDescription(), u"Unsupported data source");
  VARIANT_BOOL open = VARIANT_FALSE;
  project_->get_IsProjectOpen(&open);
  EXPECT_EQ(open, VARIANT_TRUE);

  // A type the project accepts but the provider refuses: the provider's own
  // result and error object come back.
  text.replace(at, 8, "type=\"2\"");
  std::ofstream(file, std::ios::trunc) << text;
  // A failure code unlike E_FAIL. The error text is the same in both halves of the test, so the
  // code is what shows that the provider's own result was passed on.
  provider_->openDbResult = MakeHresult(0xC5001002);
  EXPECT_EQ(project_->Open(Bstr::FromUtf8(file.string())), MakeHresult(0xC5001002));
  EXPECT_EQ(ErrorDescription(), u"Unsupported data source");
  project_->get_IsProjectOpen(&open);
  EXPECT_EQ(open, VARIANT_TRUE);
}

// Opens a copy of the version 1 sample, checks the members after the upgrade, then saves under
// another name to check the layout written.
TEST_F(ProjectTest, VersionOneFilesAreUpgraded) {
  const fs::path file = dir_ / "old.kvq";
  fs::copy_file(KV_TEST_DATA_DIR "/data/project_v1.kvq", file);
  ASSERT_EQ(project_->Open(Bstr::FromUtf8(file.string())), S_OK) << kv::Utf16ToUtf8(ErrorDescription());
  LONG version = 0;
  project_->get_Version(&version);
  // The version reported is that of the document in memory after the upgrade, 2, although the file
  // on disk still says 1.
  EXPECT_EQ(version, 2);
  EXPECT_EQ(Get(&IKvProject::get_SenderName), u"Old Sender");
  EXPECT_EQ(Get(&IKvProject::get_Subject), u"Hello <%[Name]%>");
  EXPECT_EQ(Get(&IKvProject::get_ScriptLanguage), u"KvMailer");
  EXPECT_EQ(Get(&IKvProject::get_Charset), u"iso-8859-1");
  // A plain connection text that is not base64 is used as it stands.
  EXPECT_EQ(provider_->openedDb, u"/data/recipients.csv");
  EXPECT_EQ(provider_->delimiter, u';');
  // Saving writes the current layout, which the schema accepts.
  const fs::path saved = dir_ / "new.kvq";
  // A second name is used so that the old file can be examined at the end: opening it must upgrade
  // in memory without writing back.
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(saved.string())), S_OK);
  const std::string cmd = "xmllint --noout --schema " KV_BIN_DIR "/kv_doc.xsd " + saved.string() + " 2>/dev/null";
  EXPECT_EQ(system(cmd.c_str()), 0);
  EXPECT_NE(ReadFile(file).find("version=\"1\""), std::string::npos);  // the old file is untouched
}

// A connection text typed in plain form can consist of base64 characters alone. It has to be used
// as it stands when opened, and be stored in protected form by the next Save.
TEST_F(ProjectTest, PlainConnectionTextsThatLookLikeBase64SurviveAndAreThenProtected) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const fs::path file = dir_ / "dsn.kvq";
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(file.string())), S_OK);
  std::string text = ReadFile(file);
  // An empty element may be written as a start and end tag or as one self-closed tag. Both
  // spellings are handled, so the test does not depend on the choice.
  const std::string empty = "<connection_string></connection_string>";
  size_t at = text.find(empty);
  if (at == std::string::npos) {
    at = text.find("<connection_string/>");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("<connection_string/>").size(), "<connection_string>MyDSN</connection_string>");
  } else {
    text.replace(at, empty.size(), "<connection_string>MyDSN</connection_string>");
  }
  // Type 1 is dtAdo, as the check on openedType below shows. A data source name makes sense for
  // that type and not for a CSV file.
  text.replace(text.find("type=\"4\""), 8, "type=\"1\"");
  std::ofstream(file, std::ios::trunc) << text;

  // "abcd" and "DSN1" are the hard ones: four base64 characters decode to three bytes without any
  // error, so the reader needs more than a successful decode to tell a protected text from a plain
  // one.
  for (const char16_t* plain : {u"MyDSN", u"DSN1", u"abcd", u"Recipients"}) {
    EXPECT_EQ(ReadConnectionText(plain, ConnectionKeyText()), plain);
  }
  ASSERT_EQ(project_->Open(Bstr::FromUtf8(file.string())), S_OK);
  EXPECT_EQ(provider_->openedDb, u"MyDSN");
  EXPECT_EQ(provider_->openedType, dtAdo);
  // The source is open here, so Save writes the connection text afresh and protects it. With a
  // closed source the stored element is kept, as SaveWithTheSourceClosedKeepsTheDatabaseElement
  // shows.
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(file.string())), S_OK);
  const std::string saved = ReadFile(file);
  // The angle brackets limit the search to an element whose whole content is the plain text.
  EXPECT_EQ(saved.find(">MyDSN<"), std::string::npos);
  ASSERT_EQ(project_->Open(Bstr::FromUtf8(file.string())), S_OK);
  EXPECT_EQ(provider_->openedDb, u"MyDSN");
}

TEST_F(ProjectTest, SaveWithTheSourceClosedKeepsTheDatabaseElement) {
  const fs::path file = dir_ / "keep.kvq";
  fs::copy_file(KV_TEST_DATA_DIR "/data/project_v1.kvq", file);
  ASSERT_EQ(project_->Open(Bstr::FromUtf8(file.string())), S_OK);
  // The record set is closed before the database it belongs to. The project itself is not told, so
  // it has to ask the provider whether a source is open.
  provider_->CloseRst();
  provider_->CloseDb();
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(file.string())), S_OK);
  const std::string saved = ReadFile(file);
  // The text is still in plain form: with no source open Save carries the element over from the
  // opened file, and protection is not applied to it.
  EXPECT_NE(saved.find("<connection_string>/data/recipients.csv</connection_string>"), std::string::npos);
  EXPECT_NE(saved.find("csv_delimiter=\";\""), std::string::npos);
}

TEST_F(ProjectTest, AFailedSaveLeavesThePreviousFileIntact) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const fs::path file = dir_ / "intact.kvq";
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(file.string())), S_OK);
  const std::string before = ReadFile(file);
  // Makes the document differ from the saved file. If the failed Save touched intact.kvq, the
  // comparison below would show it.
  project_->put_Subject(Bstr(u"changed"));
  // The folder does not exist, so the failure comes while the new file is being created, before
  // any content could replace an old one.
  EXPECT_EQ(project_->Save(Bstr::FromUtf8((dir_ / "missing-folder" / "x.kvq").string())),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // The start of the text alone is compared, since the temporary folder's name changes from run to
  // run.
  EXPECT_TRUE(ErrorDescription().starts_with(u"cannot create a file in "));
  EXPECT_EQ(ReadFile(file), before);
  // No temporary file is left behind.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir_))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(ProjectTest, SaveKeepsTheFileModeAndANewFileFollowsTheUmask) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const fs::path file = dir_ / "mode.kvq";
  // The mask belongs to the whole process. It is restored right after Save and before the
  // assertion, because a failing ASSERT_EQ returns at once and would leave the mask in force for
  // later tests.
  const mode_t old = ::umask(027);
  const HRESULT created = project_->Save(Bstr::FromUtf8(file.string()));
  ::umask(old);
  ASSERT_EQ(created, S_OK);
  // 0640 is 0666 with the bits of 027 removed: the group loses write, and others lose everything.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
  // 0600 is narrower than a usual mask gives; under 022, for instance, a new file gets 0644.
  // Finding 0600 after the second Save shows the mode was carried over.
  fs::permissions(file, fs::perms(0600));
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(file.string())), S_OK);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  // Unlike the count in AFailedSaveLeavesThePreviousFileIntact this takes in folders too, so Save
  // must leave nothing in dir_ but mode.kvq.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ProjectTest, LineBreaksAndFlagsReadAsStored) {
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const fs::path file = dir_ / "lf.kvq";
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(file.string())), S_OK);
  std::string text = ReadFile(file);
  // A failing ASSERT_NE inside the lambda leaves the lambda, not the test. The test then goes on
  // with the text unedited and fails at a later check.
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  // The file gets bare LF line ends. The getter is expected to return CR LF, so "one\ntwo\n" comes
  // back as "one\r\ntwo\r\n".
  replace("<plain_text/>", "<plain_text>one\ntwo\n</plain_text>");
  replace("request_return_receipt=\"0\"", "request_return_receipt=\"TRUE\"");
  std::ofstream(file, std::ios::trunc) << text;
  ASSERT_EQ(project_->Open(Bstr::FromUtf8(file.string())), S_OK);
  EXPECT_EQ(Get(&IKvProject::get_PlainText), u"one\r\ntwo\r\n");
  struct FlagCase {
    const char* stored;
    VARIANT_BOOL want;
  };
  // "TRUE" and "1" read as true, while "yes" and "0" read as false. An unknown word is no error:
  // the file still opens.
  for (const FlagCase& c : {FlagCase{"TRUE", VARIANT_TRUE}, FlagCase{"1", VARIANT_TRUE}, FlagCase{"yes", VARIANT_FALSE},
                            FlagCase{"0", VARIANT_FALSE}}) {
    std::string t = ReadFile(file);
    size_t at = t.find("request_return_receipt=\"");
    // 24 is the length of request_return_receipt=" with its opening quote, so at + 24 is the first
    // character of the value. On the first pass the value is TRUE, and end - at - 24 is 4.
    size_t end = t.find('"', at + 24);
    t.replace(at + 24, end - at - 24, c.stored);
    std::ofstream(file, std::ios::trunc) << t;
    ASSERT_EQ(project_->Open(Bstr::FromUtf8(file.string())), S_OK);
    // 5 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that leaves the variable
    // alone fails in each case.
    VARIANT_BOOL v = 5;
    project_->get_RequestReturnReceipt(&v);
    EXPECT_EQ(v, c.want) << c.stored;
  }
  // Only exactly VARIANT_TRUE stores true.
  project_->put_RequestReturnReceipt(1);
  VARIANT_BOOL v = VARIANT_TRUE;
  project_->get_RequestReturnReceipt(&v);
  EXPECT_EQ(v, VARIANT_FALSE);
}

// Files far outside any project are refused before the parser and the
// validator work on them, and every refusal says in words what is wrong;
// nothing stays open.
TEST_F(ProjectTest, HostileAndForeignFilesAreRefusedInWords) {
  // The names are numbered a0, a1 and so on because XML forbids the same attribute twice on one
  // element. The text would be well-formed but for its size.
  auto attributes = [](size_t n) {
    std::string s = "<kvproject version=\"2\"";
    for (size_t i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=\"1\"";
    return s + "/>";
  };
  // The <d> elements sit inside the root, so nested(100) is 101 levels deep, well over the limit
  // of 64.
  auto nested = [](size_t n) {
    std::string s = "<kvproject version=\"2\">";
    for (size_t i = 0; i < n; ++i) s += "<d>";
    for (size_t i = 0; i < n; ++i) s += "</d>";
    return s + "</kvproject>";
  };
  std::string manyElements = "<kvproject version=\"2\">\n";
  for (int i = 0; i < 30000; ++i) manyElements += "<e/>";
  manyElements += "</kvproject>";
  struct Case {
    const char* name;
    std::string bytes;
    std::string description;  // the whole text, or its start when it ends in "..."
    // True for the files that parse as XML and are refused afterwards, for their root, layout or
    // entity reference. False for those refused by the limits or by the parser.
    bool documentStays;
  };
  const Case cases[] = {
      {"200,000 attributes on the root", attributes(200000),
       "The file is not a project file: an element on line 1 has more than 256 attributes.", false},
      {"nested 100 deep", nested(100),
       "The file is not a project file: its elements are nested more than 64 levels deep (line 1).", false},
      {"30,000 elements", manyElements,
       "The file is not a project file: it holds more than 20000 elements and attributes (line 2).", false},
      {"not XML", "KvMailer\x01\x02 this is not XML", "The file is not a well-formed XML document: line 1: ...",
       false},
      {"another kind of XML", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"1\"/></svg>",
       "The file is not a project file: it is an XML document of another kind (its root element is <svg>).", true},
      {"not the project's layout", "<kvproject version=\"2\"><project_id/><unknown/></kvproject>",
       "The file does not follow the layout of a project file: line 1: ...", true},
      {"an entity reference",
       "<!DOCTYPE kvproject [<!ENTITY e \"x\">]><kvproject version=\"2\"><project_id>&e;</project_id></kvproject>",
       "The file does not follow the layout of a project file: it uses an entity reference (&name;), which a "
       "project file never holds.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One name serves each case. Truncating on open keeps the tail of a longer earlier case out of
    // the file.
    const fs::path file = dir_ / "hostile.kvq";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(project_->Open(Bstr::FromUtf8(file.string())), E_FAIL);
    const std::string text = kv::Utf16ToUtf8(ErrorDescription());
    if (c.description.ends_with("...")) {
      // Cuts off the three dots and compares the start. The rest is the parser's or validator's
      // own wording, which may differ between library versions.
      EXPECT_TRUE(text.starts_with(c.description.substr(0, c.description.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.description);
    }
    // The validator's internal function names must not show through in a text meant for users.
    EXPECT_EQ(text.find("xmlSchema"), std::string::npos) << text;
    VARIANT_BOOL open = VARIANT_FALSE;
    project_->get_IsProjectOpen(&open);
    EXPECT_EQ(open, c.documentStays ? VARIANT_TRUE : VARIANT_FALSE);
  }

  // A file over the size limit is not read at all (a sparse file).
  const fs::path big = dir_ / "big.kvq";
  std::ofstream(big) << "<kvproject version=\"2\">";
  // Extends the file to one byte over the limit, the smallest size that has to be refused. The
  // added part reads as zeros and need not take up disk space.
  fs::resize_file(big, kProjectFileLimits.maxBytes + 1);
  EXPECT_EQ(project_->Open(Bstr::FromUtf8(big.string())), E_FAIL);
  EXPECT_EQ(kv::Utf16ToUtf8(ErrorDescription()),
            "File size is too big: the file holds " + std::to_string(kProjectFileLimits.maxBytes + 1) +
                " bytes, and a project file at most " + std::to_string(kProjectFileLimits.maxBytes) + ".");

  // The same project object still opens a good file afterwards.
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  const fs::path good = dir_ / "good.kvq";
  ASSERT_EQ(project_->Save(Bstr::FromUtf8(good.string())), S_OK);
  EXPECT_EQ(project_->Open(Bstr::FromUtf8(good.string())), S_OK) << kv::Utf16ToUtf8(ErrorDescription());
}

// The scan counts markup only: attributes inside comments, CDATA sections,
// processing instructions, a document type and quoted values are no
// attributes; a self-closed element adds no depth; the limits themselves
// pass.
TEST(ProjectFileBounds, CountsMarkupOnly) {
  // In order: bytes in the file, attributes on one element, levels of nesting, and elements and
  // attributes together. Small numbers let each limit be tested with one short line.
  const ProjectFileLimits small{1000, 2, 3, 12};
  struct Case {
    const char* name;
    std::string text;
    std::string fault;  // "" when the file passes
  };
  // The node limit counts both kinds: the twelve-node text has <a> with 2 attributes (3), <b> with
  // 1 (2) and seven plain <b/>, which makes 12 and passes. One more <b/> is refused. A self-closed
  // element still counts at its own level, so <d/> under three open elements is too deep. The
  // UTF-16 texts give their length, 10, because a plain literal would end at its first zero byte.
  const Case cases[] = {
      {"two attributes", "<a x='1' y=\"2\"/>", ""},
      {"three attributes", "<a x='1' y='2' z='3'/>",
       "The file is not a project file: an element on line 1 has more than 2 attributes."},
      {"equals inside values", "<a x='a=b=c' y=\"=>=\"/>", ""},
      {"comments, CDATA, PI, doctype",
       "<?xml version='1.0' encoding='UTF-8'?><!DOCTYPE a [<!ENTITY e 'x=1 y=2 z=3'>]>"
       "<a><!-- <b p=1 q=2 r=3> --><![CDATA[<c p=1 q=2 r=3>]]><?pi p=1 q=2 r=3?></a>",
       ""},
      {"three deep", "<a><b><c/></b></a>", ""},
      {"three deep with self-closed siblings", "<a><b/><b/><b><c/><c/></b></a>", ""},
      {"four deep", "<a>\n<b>\n<c>\n<d/></c></b></a>",
       "The file is not a project file: its elements are nested more than 3 levels deep (line 4)."},
      {"end tags give the depth back", "<a><b><c></c></b><b><c></c></b></a>", ""},
      {"twelve nodes", "<a x='1' y='2'><b x='1'/><b/><b/><b/><b/><b/><b/><b/></a>", ""},
      {"thirteen nodes", "<a x='1' y='2'><b x='1'/><b/><b/><b/><b/><b/><b/><b/><b/></a>",
       "The file is not a project file: it holds more than 12 elements and attributes (line 1)."},
      {"not well-formed is left to the parser", "<a x='1 <b", ""},
      {"UTF-8 declared, with a byte order mark", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><a/>", ""},
      {"ISO-8859-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a x='\xE9'/>", ""},
      {"windows-1252 declared", "<?xml version='1.0' encoding='windows-1252'?><a/>", ""},
      {"UTF-7 declared", "<?xml version='1.0' encoding='UTF-7'?><a>+ADw-b/+AD4-</a>",
       "The file is not a project file: it names the encoding \"UTF-7\", and project files are written in UTF-8."},
      {"UTF-16 with its byte order mark", std::string("\xFF\xFE<\0a\0/\0>\0", 10),
       "The file is not a project file: it is not written in UTF-8 (its first bytes are those of UTF-16, UTF-32 or "
       "EBCDIC)."},
      {"UTF-16 without one", std::string("<\0?\0x\0m\0l\0", 10),
       "The file is not a project file: it is not written in UTF-8 (its first bytes are those of UTF-16, UTF-32 or "
       "EBCDIC)."},
      {"an unclosed comment", "<a><!-- x=1 y=2 z=3", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckProjectFileBounds(c.text, small), c.fault) << c.name;
  // 1001 spaces hold no markup at all, so the size alone decides.
  EXPECT_EQ(CheckProjectFileBounds(std::string(1001, ' '), small),
            "File size is too big: the file holds 1001 bytes, and a project file at most 1000.");
}

// Tests the functions directly, with the key passed in, so neither the fixture nor the key setting
// is needed.
TEST(ConnectionCipher, RoundTripsAndFollowsTheKeySetting) {
  const std::u16string text = u"DSN=Customers;UID=mail;PWD=s3cr\u00e9t";
  const std::string stored = ProtectConnectionText(text, "one key");
  // Searches for the ASCII part of the word, so the result does not depend on how the accented
  // letter is encoded.
  EXPECT_EQ(stored.find("s3cr"), std::string::npos);
  EXPECT_EQ(ReadConnectionText(kv::Utf8ToUtf16(stored), "one key"), text);
  // Another key does not give the text back; the value is then kept as is.
  EXPECT_NE(ReadConnectionText(kv::Utf8ToUtf16(stored), "other key"), text);
  EXPECT_EQ(ReadConnectionText(u"", "one key"), u"");
  // RC4 against the published test vector (key "Key", text "Plaintext").
  uint8_t data[] = {'P', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'};
  const uint8_t key[] = {'K', 'e', 'y'};
  // Works in place: the nine bytes of data are replaced by nine bytes of cipher text. The key is
  // passed with its length, 3, and has no terminating zero.
  Rc4(key, 3, data, sizeof data);
  const uint8_t want[] = {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3};
  EXPECT_EQ(std::memcmp(data, want, sizeof want), 0);
}

}  // namespace
