// The openers against a PostgreSQL server through unixODBC and psqlODBC: a
// refused login asks for credentials and retries, a file data source opens
// with a password that holds a separator, and a legacy archive
// opens its ODBC source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/KvEngineInProcess.h"
#include "mailer/document/legacy_import.h"
#include "mailer/document/source_openers.h"
#include "mailer/document/tests/legacy_writer.h"
#include "mailer/document/tests/scripted_provider.h"
#include "platform/variant/oleaut.h"
#include "tests/peers/peer.h"

// The driver manager's installer library keeps caches that are never freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libodbcinst\n"; }

namespace fs = std::filesystem;
using kv::test::PostgresOdbc;

namespace kv::mailer::document {
namespace {

// A password that would split a connection text if it were not braced. (The
// engine passes no "}" inside a braced value: not every driver reads "}}".)
const std::string kPassword = "pg;DSN=x";
const std::u16string kPassword16 = u"pg;DSN=x";

class OpenersPostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_.reset(new PostgresOdbc(kPassword, {}, {"pgnopw"})); }
  static void TearDownTestSuite() { pg_.reset(); }
  void SetUp() override {
    KV_REQUIRE_PEER("postgres");
    KV_REQUIRE_PEER("odbc_postgres");
    ASSERT_TRUE(pg_->ready());
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &provider_), S_OK);
  }
  void TearDown() override {
    if (provider_) provider_->CloseDb();
  }
  LONG Count() {
    LONG n = -1;
    provider_->get_RecordCount(&n);
    return n;
  }
  std::string WriteDsn(const std::string& name, const std::string& password) {
    const std::string path = pg_->odbcDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << "[ODBC]\r\nDRIVER=PostgreSQL Unicode\r\nServername=127.0.0.1\r\nPort="
                                          << pg_->port() << "\r\nDatabase=peers\r\nUsername=peers\r\nPassword="
                                          << password << "\r\n\r\n[Other]\r\nPort=1\r\n";
    return path;
  }

  kv::variant::ScopedUserLocale locale_{"en_US"};
  ComPtr<IKvDataProvider> provider_;
  static inline std::unique_ptr<PostgresOdbc> pg_;
};

TEST_F(OpenersPostgres, RefusedLoginAsksAndRetries) {
  const std::u16string text = ConnectionFor(SourceKind::OdbcDsn, u"pgnopw").text;
  test::ScriptedPrompt prompt;
  prompt.answers.push_back({true, u"peers", kPassword16});
  ASSERT_EQ(OpenAdoSource(provider_.get(), text, prompt), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0], LoginMode::LoginAndPassword);
  Bstr user;
  provider_->get_User(&user);
  EXPECT_EQ(user, u"peers");
  ASSERT_EQ(provider_->OpenRst(Bstr(u"SELECT email FROM recipients ORDER BY id")), S_OK);
  EXPECT_EQ(Count(), 3);
}

TEST_F(OpenersPostgres, WrongPasswordAndCancelReachTheCaller) {
  const std::u16string text = ConnectionFor(SourceKind::OdbcDsn, u"pgnopw").text;
  {
    test::ScriptedPrompt prompt;
    prompt.answers.push_back({false, u"", u""});
    EXPECT_EQ(OpenAdoSource(provider_.get(), text, prompt), kAuthFailed);
    const std::u16string e = kv::TakeErrorDescription();
    EXPECT_NE(e.find(u"no password supplied"), std::u16string::npos) << kv::Utf16ToUtf8(e);
    EXPECT_EQ(prompt.asked.size(), 1u);
  }
  {
    test::ScriptedPrompt prompt;
    prompt.answers.push_back({true, u"peers", u"wrong"});
    EXPECT_EQ(OpenAdoSource(provider_.get(), text, prompt), kAuthFailed);
    const std::u16string e = kv::TakeErrorDescription();
    EXPECT_NE(e.find(u"password authentication failed"), std::u16string::npos) << kv::Utf16ToUtf8(e);
    EXPECT_EQ(prompt.asked.size(), 1u);
    // The password is in no error text.
    EXPECT_EQ(e.find(u"wrong"), std::u16string::npos);
  }
  VARIANT_BOOL open = VARIANT_TRUE;
  provider_->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
}

TEST_F(OpenersPostgres, FileDataSourceWithBracedPassword) {
  const FileDsnResult dsn = ReadFileDsn(WriteDsn("pg.dsn", kPassword));
  ASSERT_EQ(dsn.error, ERROR_SUCCESS);
  test::ScriptedPrompt prompt;  // must not be needed
  ASSERT_EQ(OpenAdoSource(provider_.get(), ConnectionFor(SourceKind::OdbcFileDsn, dsn.text).text, prompt), S_OK)
      << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  EXPECT_TRUE(prompt.asked.empty());
  ASSERT_EQ(provider_->OpenRst(Bstr(u"SELECT email, name FROM recipients")), S_OK);
  EXPECT_EQ(Count(), 3);
}

// Legacy archives that name an ODBC data source or a file data source open
// it as the import's connection text says.
TEST_F(OpenersPostgres, LegacyArchiveOdbcSources) {
  char tmpl[] = "/tmp/kvlpgXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  setenv("KORVO_SETTINGS_DIR", (dir / "settings").c_str(), 1);
  kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
  ComPtr<IKvProject> project;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project), S_OK);
  const std::string dsnFile = WriteDsn("legacy.dsn", kPassword);
  struct Case {
    std::string source;
    bool ok;
  } cases[] = {{"FileDSN=" + dsnFile, true}, {"fileDSN=" + dsnFile, true}, {"DSN=pgnopw", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    test::ArchiveFields f;
    f.kind = 0;
    f.source = c.source;
    f.table = "SELECT email, name FROM recipients";
    const ImportResult r = ImportLegacyArchive(project.get(), test::Archive(f, true), LegacyImportEnv{});
    ComPtr<IKvDataProvider> dp;
    project->get_DataProvider(dp.ReleaseAndGetAddressOf());
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << kv::Utf16ToUtf8(r.message);
      LONG n = 0;
      dp->get_RecordCount(&n);
      EXPECT_EQ(n, 3);
    } else {
      // The data source holds no password: the import reports the refusal
      // and keeps the members.
      EXPECT_EQ(r.status, ImportResult::Status::SourceFailed);
      EXPECT_NE(r.message.find(u"no password supplied"), std::u16string::npos) << kv::Utf16ToUtf8(r.message);
      Bstr subject;
      project->get_Subject(&subject);
      EXPECT_EQ(subject, u"Hello {name}");
    }
    dp->CloseDb();
  }
  project->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kv::mailer::document
