// ODBC sources of the data provider through unixODBC and psqlODBC, against a
// PostgreSQL server started for the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "engine/src/errors.h"
#include "engine/src/module.h"
#include "engine/src/project/project.h"
#include "engine/tests/support/data_helpers.h"
#include "platform/variant/oleaut.h"
#include "tests/peers/peer.h"

using namespace kv::test;
using kv::engine::MessageTableText;
namespace msg = kv::engine::msg;
using Names = std::vector<std::u16string>;
using Rows = std::vector<std::vector<std::u16string>>;

namespace {
// One server and one ODBC configuration for the binary (unixODBC caches
// what it reads from its ini files for a while).
class PostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_.reset(new PostgresOdbc("pg-secret", {"pg"}, {"pgnopw"})); }
  static void TearDownTestSuite() { pg_.reset(); }
  void SetUp() override {
    KV_REQUIRE_PEER("postgres");
    KV_REQUIRE_PEER("odbc_postgres");
    ASSERT_TRUE(pg_->ready());
  }
  kv::variant::ScopedUserLocale locale_{"en_US"};
  static inline std::unique_ptr<PostgresOdbc> pg_;
};

TEST_F(PostgresTest, ReadsRecordsAndKeepsPasswordsOut) {
  auto p = NewProvider();
  ASSERT_EQ(p->OpenDb(Bstr(u"DSN=pg"), dtAdo), S_OK) << kv::Utf16ToUtf8(TakeError());
  ASSERT_EQ(p->OpenRst(Bstr(u"SELECT email, name, city FROM recipients ORDER BY id")), S_OK)
      << kv::Utf16ToUtf8(TakeError());
  LONG n = 0;
  p->get_RecordCount(&n);
  EXPECT_EQ(n, 3);
  auto rows = AllRecords(p.get());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], u"ann@example.test");
  EXPECT_EQ(rows[1][2], u"K\u00F6ln");
  Bstr name;
  ASSERT_EQ(p->get_DatabaseName(&name), S_OK);
  EXPECT_EQ(name.str().find(u"pg-secret"), std::u16string::npos) << name.ToUtf8();

  // Bad SQL: the command-error HRESULT, and the server's own text.
  HRESULT hr = p->OpenRst(Bstr(u"SELECT email FROM recipients WHERE"));
  EXPECT_EQ(hr, MakeHresult(0x80040E14));
  std::u16string e = TakeError();
  EXPECT_NE(e.find(u"syntax error"), std::u16string::npos) << kv::Utf16ToUtf8(e);
  hr = p->OpenRst(Bstr(u"SELECT nosuch FROM recipients"));
  EXPECT_TRUE(FAILED(hr));
  e = TakeError();
  EXPECT_NE(e.find(u"column \"nosuch\" does not exist"), std::u16string::npos) << kv::Utf16ToUtf8(e);
}

TEST_F(PostgresTest, PasswordMustBePutAgainAfterCloseDb) {
  auto p = NewProvider();
  p->put_User(Bstr(u"peers"));
  p->put_Password(Bstr(u"pg-secret"));
  ASSERT_EQ(p->OpenDb(Bstr(u"DSN=pgnopw"), dtAdo), S_OK) << kv::Utf16ToUtf8(TakeError());
  p->CloseDb();
  EXPECT_TRUE(FAILED(p->OpenDb(Bstr(u"DSN=pgnopw"), dtAdo)));
  std::u16string e = TakeError();
  EXPECT_NE(e.find(u"password"), std::u16string::npos) << kv::Utf16ToUtf8(e);
  p->put_User(Bstr(u"peers"));
  p->put_Password(Bstr(u"pg-secret"));
  EXPECT_EQ(p->OpenDb(Bstr(u"DSN=pgnopw"), dtAdo), S_OK);
}

// A project whose source needs a password opens again after a save, as the
// scheduler opens it unattended: the project file keeps the whole connection
// text, enciphered; nothing readable carries the password.
TEST_F(PostgresTest, ProjectNeedingAPasswordReopensAfterSave) {
  struct Case {
    const char* name;
    const char16_t* connection;
    bool putCredentials;  // User and Password put on the provider first
  };
  const Case cases[] = {
      {"credentials_put_on_the_provider", u"DSN=pgnopw", true},
      {"password_inside_the_text", u"DSN=pgnopw;UID=peers;PWD=pg-secret", false},
  };
  const std::string settings = ScratchPath("pg_settings");
  ::setenv("KORVO_SETTINGS_DIR", settings.c_str(), 1);
  kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IKvProject> project;
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project), S_OK);
    ComPtr<IKvDataProvider> p;
    ASSERT_EQ(project->get_DataProvider(p.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(project->CreateNew(Bstr(u"")), S_OK);
    if (c.putCredentials) {
      p->put_User(Bstr(u"peers"));
      p->put_Password(Bstr(u"pg-secret"));
    }
    ASSERT_EQ(p->OpenDb(Bstr(c.connection), dtAdo), S_OK) << kv::Utf16ToUtf8(TakeError());
    ASSERT_EQ(p->OpenRst(Bstr(u"SELECT email, name FROM recipients ORDER BY id")), S_OK)
        << kv::Utf16ToUtf8(TakeError());
    const std::string file = ScratchPath(std::string("pg_") + c.name + ".kvq");
    ASSERT_EQ(project->Save(Bstr::FromUtf8(file)), S_OK) << kv::Utf16ToUtf8(TakeError());
    EXPECT_EQ(ReadBytes(file).find("pg-secret"), std::string::npos) << "the password stored readable";
    ASSERT_EQ(project->Close(), S_OK);

    // Another project object, as another program would open the file.
    ComPtr<IKvProject> again;
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &again), S_OK);
    ASSERT_EQ(again->Open(Bstr::FromUtf8(file)), S_OK) << kv::Utf16ToUtf8(TakeError());
    ComPtr<IKvDataProvider> q;
    ASSERT_EQ(again->get_DataProvider(q.ReleaseAndGetAddressOf()), S_OK);
    auto rows = AllRecords(q.get());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], u"ann@example.test");
    Bstr name;
    ASSERT_EQ(q->get_DatabaseName(&name), S_OK);
    EXPECT_EQ(name.str().find(u"pg-secret"), std::u16string::npos) << name.ToUtf8();
    EXPECT_NE(name.str().find(u"pgnopw"), std::u16string::npos) << name.ToUtf8();

    // Saved again from the reopened source, it still opens.
    ASSERT_EQ(again->Save(Bstr::FromUtf8(file)), S_OK);
    ASSERT_EQ(again->Close(), S_OK);
    ASSERT_EQ(again->Open(Bstr::FromUtf8(file)), S_OK) << kv::Utf16ToUtf8(TakeError());
    again->Close();
  }
  ::unsetenv("KORVO_SETTINGS_DIR");
}

// A value too long for a field fails its record only: the move onto it
// reports the limit, and the records on either side read whole.
TEST_F(PostgresTest, RecordTooLongForAFieldIsReportedAndTheNextReadWhole) {
  auto p = NewProvider();
  ASSERT_EQ(p->OpenDb(Bstr(u"DSN=pg"), dtAdo), S_OK) << kv::Utf16ToUtf8(TakeError());
  ASSERT_EQ(p->OpenRst(Bstr(u"SELECT id, CASE WHEN id = 2 THEN repeat('x', 8388608) "
                            u"ELSE repeat('\u00F6', 3000000) END AS note FROM generate_series(1, 3) AS id ORDER BY id")),
            S_OK)
      << kv::Utf16ToUtf8(TakeError());
  const std::u16string long3M(3000000, u'\u00F6');
  auto texts = CurrentTexts(p.get());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[1] == long3M);
  EXPECT_TRUE(FAILED(p->MoveNext()));
  EXPECT_EQ(TakeDescription(), u"String too long: the value of the field note is longer than 8388607 characters, "
                               u"the most a field can hold");
  EXPECT_EQ(Position(p.get()), 1);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"<error>", u"<error>"}));
  TakeError();
  ASSERT_EQ(p->MoveNext(), S_OK) << kv::Utf16ToUtf8(TakeError());
  EXPECT_EQ(Position(p.get()), 2);
  texts = CurrentTexts(p.get());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], u"3");
  EXPECT_TRUE(texts[1] == long3M);
}

}  // namespace
