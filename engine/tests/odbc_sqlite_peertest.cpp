// ODBC sources of the data provider through unixODBC and SQLite
// (libsqliteodbc).
#include <map>
#include <memory>
#include <gtest/gtest.h>

#include "engine/src/errors.h"
#include "engine/src/module.h"
#include "engine/src/send/smtp_client.h"
#include "engine/tests/support/data_helpers.h"
#include "platform/com/connection.h"
#include "platform/variant/oleaut.h"
#include "tests/peers/peer.h"

using namespace kv::test;
using namespace std::chrono_literals;
using kv::engine::MessageTableText;
namespace msg = kv::engine::msg;
using Names = std::vector<std::u16string>;
using Rows = std::vector<std::vector<std::u16string>>;

// The driver and unixODBC's installer library (which the driver loads) keep
// caches that are never freed; the leak checker reports them once the
// libraries are unloaded. Keeping them loaded lets the reports name them,
// and they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsqlite3odbc\nleak:libodbcinst\n"; }

namespace {

const char* kSql =
    "CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40), score DOUBLE, born DATE, note TEXT);"
    "INSERT INTO people VALUES (1, 'Ann', 1.5, '1980-02-03', NULL);"
    "INSERT INTO people VALUES (2, 'Bob', 20, '1990-12-31', 'x;y');"
    "INSERT INTO people VALUES (3, 'Cyd', -3.25, NULL, 'K\xC3\xB6ln');";

// Long text cells: one over the longest text a field can carry
// (8,388,607 characters), then multi-megabyte ones of ASCII, of two- and
// three-byte UTF-8, and of characters outside the BMP (surrogate pairs).
const char* kBigSql =
    "CREATE TABLE big (id INTEGER PRIMARY KEY, email TEXT, note TEXT);"
    "INSERT INTO big VALUES (1, 'a@x.test', 'short');"
    "INSERT INTO big VALUES (2, 'b@x.test', printf('%.*c', 8388608, 'x'));"
    "INSERT INTO big VALUES (3, 'c@x.test', printf('%.*c', 4194304, 'y'));"
    "INSERT INTO big VALUES (4, 'd@x.test', replace(printf('%.*c', 2097152, 'z'), 'z', '\xC3\xB6\xE2\x82\xAC'));"
    "INSERT INTO big VALUES (5, 'e@x.test', replace(printf('%.*c', 1048576, 'z'), 'z', 'a\xF0\x9F\x98\x80" "b'));";

// unixODBC caches what it reads from its ini files for a while, so every
// test of this binary shares one configuration.
class SqliteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { odbc_.reset(new SqliteOdbc({{"people", "people.sqlite", kSql}})); }
  static void TearDownTestSuite() { odbc_.reset(); }
  void SetUp() override {
    KV_REQUIRE_PEER("odbc_sqlite");
    ASSERT_TRUE(odbc_->ready());
    db_ = odbc_->dir() + "/people.sqlite";
  }
  // A database file of its own, for tests that change or remove it.
  std::string OwnDb(const std::string& name) {
    std::string file = odbc_->dir() + "/" + name;
    EXPECT_TRUE(odbc_->AddSqliteDsn("unused_" + name, file, kSql));
    return file;
  }
  ComPtr<IKvDataProvider> Open(const std::u16string& text, const std::u16string& sql) {
    auto p = NewProvider();
    HRESULT hr = p->OpenDb(Bstr(text), dtAdo);
    EXPECT_EQ(hr, S_OK) << kv::Utf16ToUtf8(TakeError());
    if (!sql.empty()) {
      hr = p->OpenRst(Bstr(sql));
      EXPECT_EQ(hr, S_OK) << kv::Utf16ToUtf8(TakeError());
    }
    return p;
  }
  // The connection text of the database of long cells (kBigSql), made once.
  std::u16string BigTable() {
    const std::string file = odbc_->dir() + "/big.sqlite";
    if (!bigMade_) {
      bigMade_ = odbc_->AddSqliteDsn("unused_big", file, kBigSql);
      EXPECT_TRUE(bigMade_);
    }
    return u"DRIVER={SQLite3};Database=" + Bstr::FromUtf8(file).str();
  }
  kv::variant::ScopedUserLocale locale_{"en_US"};
  static inline std::unique_ptr<SqliteOdbc> odbc_;
  static inline bool bigMade_ = false;
  std::string db_;
};

TEST_F(SqliteTest, RecordsFieldsAndTypes) {
  auto p = Open(u"DSN=people", u"SELECT id, name, score, born, note FROM people ORDER BY id");
  EXPECT_EQ(FieldNames(p.get()), (Names{u"id", u"name", u"score", u"born", u"note"}));
  // ADO type numbers: integer 3, varchar 200 (kept), double 5, date 133 -> 7,
  // long text 201/203 -> 8.
  auto types = FieldTypes(p.get());
  ASSERT_EQ(types.size(), 5u);
  EXPECT_EQ(types[0], 3);
  EXPECT_EQ(types[2], VT_R8);
  EXPECT_EQ(types[3], VT_DATE);
  EXPECT_EQ(AllRecords(p.get()), (Rows{{u"1", u"Ann", u"1.5", u"2/3/1980", u""},
                                       {u"2", u"Bob", u"20", u"12/31/1990", u"x;y"},
                                       {u"3", u"Cyd", u"-3.25", u"", u"K\u00F6ln"}}));
  LONG n = 0;
  EXPECT_EQ(p->get_RecordCount(&n), S_OK);
  EXPECT_EQ(n, 3);
}

TEST_F(SqliteTest, CursorLikeTheOtherSources) {
  auto p = Open(u"DSN=people", u"SELECT name FROM people ORDER BY id");
  EXPECT_EQ(Position(p.get()), 0);
  p->MoveLast();
  EXPECT_EQ(Position(p.get()), 2);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"Cyd"}));
  EXPECT_EQ(p->MoveNext(), S_OK);
  EXPECT_TRUE(IsEof(p.get()));
  EXPECT_EQ(Position(p.get()), -3);
  EXPECT_EQ(p->MoveNext(), S_OK);  // refused by the cursor, still S_OK
  EXPECT_EQ(TakeError(), u"");
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"<error>"}));
  EXPECT_EQ(p->put_AbsolutePosition(1), S_OK);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"Bob"}));
  p->MoveFirst();
  p->MovePrev();
  EXPECT_TRUE(IsBof(p.get()));
  EXPECT_EQ(Position(p.get()), -2);
  // Editing is for CSV sources only.
  EXPECT_EQ(p->Edit(), E_FAIL);
  EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpNotSupported));
  EXPECT_EQ(p->Update(), E_FAIL);
  EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpNotSupported));
  Bstr src;
  p->get_Source(&src);
  EXPECT_EQ(src, u"SELECT name FROM people ORDER BY id");
}

TEST_F(SqliteTest, OpenDbAgainWithoutCloseDb) {
  auto p = Open(u"DSN=people", u"SELECT name FROM people ORDER BY id");
  ASSERT_EQ(p->OpenDb(Bstr(u"DSN=people"), dtAdo), S_OK);
  VARIANT_BOOL open = VARIANT_TRUE;
  p->get_IsRstOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
  ASSERT_EQ(p->OpenRst(Bstr(u"SELECT name FROM people ORDER BY id DESC")), S_OK);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"Cyd"}));
}

TEST_F(SqliteTest, EmptyResult) {
  auto p = Open(u"DSN=people", u"SELECT name FROM people WHERE id > 100");
  EXPECT_TRUE(IsBof(p.get()));
  EXPECT_TRUE(IsEof(p.get()));
  LONG n = -1;
  p->get_RecordCount(&n);
  EXPECT_EQ(n, 0);
}

TEST_F(SqliteTest, ConnectionTextForms) {
  const std::u16string db = Bstr::FromUtf8(db_).str();
  const std::u16string forms[] = {
      u"Provider=MSDASQL.1;Persist Security Info=False;Data Source=people",
      u"Provider=MSDASQL.1;Extended Properties=\"DSN=people;\"",
      u"DRIVER={SQLite3};Database=" + db,
  };
  for (const auto& text : forms) {
    SCOPED_TRACE(kv::Utf16ToUtf8(text));
    auto p = Open(text, u"SELECT count(*) AS n FROM people");
    EXPECT_EQ(CurrentTexts(p.get()), (Names{u"3"}));
    Bstr name;
    EXPECT_EQ(p->get_DatabaseName(&name), S_OK);
    EXPECT_FALSE(name.empty());
    IDispatch* conn = nullptr;
    EXPECT_EQ(p->get_adoConnection(&conn), S_OK);
    ASSERT_NE(conn, nullptr);
    auto c = ComPtr<IDispatch>::Adopt(conn);
    DISPID id;
    ASSERT_EQ(c->GetIDsOfNames(u"ConnectionString", &id), S_OK);
    std::vector<Variant> args;
    Variant v;
    EXPECT_EQ(c->Invoke(id, DISPATCH_PROPERTYGET, args, &v), S_OK);
    EXPECT_EQ(v.bstrVal, name);
  }
}

// Texts that would load a library of the text's choosing, or write files,
// are refused before the driver manager sees them.
TEST_F(SqliteTest, RefusedConnectionTexts) {
  const std::u16string texts[] = {
      u"DRIVER=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so;Database=/tmp/x.db",
      u"DRIVER={libsqlite3odbc.so};Database=/tmp/x.db",
      u"DSN=people;SAVEFILE=/tmp/kv-saved.dsn",
      u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/tmp/people.mdb",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(kv::Utf16ToUtf8(text));
    auto p = NewProvider();
    EXPECT_EQ(p->OpenDb(Bstr(text), dtAdo), E_FAIL);
    EXPECT_NE(TakeDescription(), u"");
    int32_t kind = -1;
    p->get_DatabaseType(&kind);
    EXPECT_EQ(kind, 0);
  }
}

TEST_F(SqliteTest, DriverErrorsKeepTheDriversText) {
  auto p = NewProvider();
  EXPECT_TRUE(FAILED(p->OpenDb(Bstr(u"DSN=nosuchdsn"), dtAdo)));
  std::u16string e = TakeError();
  EXPECT_NE(e.find(u"Data source name not found"), std::u16string::npos) << kv::Utf16ToUtf8(e);

  p = Open(u"DSN=people", u"");
  HRESULT hr = p->OpenRst(Bstr(u"SELECT * FROM nosuchtable"));
  EXPECT_TRUE(FAILED(hr));
  e = TakeError();
  EXPECT_NE(e.find(u"no such table: nosuchtable"), std::u16string::npos) << kv::Utf16ToUtf8(e);
  VARIANT_BOOL open = VARIANT_TRUE;
  p->get_IsRstOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
  // Statements that change data are not run.
  EXPECT_EQ(p->OpenRst(Bstr(u"DELETE FROM people")), E_FAIL);
  TakeError();
  EXPECT_EQ(p->OpenRst(Bstr(u"SELECT 1; DELETE FROM people")), E_FAIL);
  TakeError();
  ASSERT_EQ(p->OpenRst(Bstr(u"SELECT count(*) FROM people")), S_OK);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"3"}));
}

TEST_F(SqliteTest, RefreshReopensAndCloseDbForgetsCredentials) {
  auto p = Open(u"DSN=people", u"SELECT name FROM people ORDER BY id");
  p->MoveLast();
  EXPECT_EQ(p->Refresh(), S_OK);
  EXPECT_EQ(Position(p.get()), 0);
  VARIANT_BOOL open = VARIANT_FALSE;
  p->get_IsRstOpen(&open);
  EXPECT_EQ(open, VARIANT_TRUE);
  p->put_User(Bstr(u"ann"));
  p->CloseDb();
  Bstr user;
  p->get_User(&user);
  EXPECT_TRUE(user.empty());
  int32_t kind = -1;
  p->get_DatabaseType(&kind);
  EXPECT_EQ(kind, 0);
  // The file went away: the refresh fails and says so.
  std::string own = OwnDb("refresh.sqlite");
  p = Open(u"DRIVER={SQLite3};Database=" + Bstr::FromUtf8(own).str() + u";NoCreat=1", u"SELECT name FROM people");
  ASSERT_EQ(std::remove(own.c_str()), 0);
  EXPECT_TRUE(FAILED(p->Refresh()));
  EXPECT_NE(TakeDescription(), u"");
  p->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
}

std::u16string Repeat(std::u16string_view unit, size_t times) {
  std::u16string s;
  s.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// The note of the current record, read through the fields.
std::u16string Note(IKvDataProvider* p) {
  ComPtr<IKvFields> fields;
  ComPtr<IKvField> field;
  Bstr text;
  if (FAILED(p->get_Fields(fields.ReleaseAndGetAddressOf())) ||
      FAILED(fields->get_Item(Variant::Str(std::u16string(u"note")), field.ReleaseAndGetAddressOf())) ||
      FAILED(field->get_Text(&text)))
    return u"<error>";
  return text.str();
}

const std::u16string kTooLong =
    u"String too long: the value of the field note is longer than 8388607 characters, the most a field can hold";

// A record with a value too long for a field cannot be read: the move onto
// it fails with the reason, the cursor is on it (its position) with no
// record in the fields, and the next move reads the next record. Long
// values below the limit come back whole, whatever their characters.
TEST_F(SqliteTest, RecordTooLongForAFieldIsReportedAndLongValuesReadWhole) {
  auto p = Open(BigTable(), u"SELECT id, email, note FROM big ORDER BY id");
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"1", u"a@x.test", u"short"}));
  EXPECT_TRUE(FAILED(p->MoveNext()));
  EXPECT_EQ(TakeDescription(), kTooLong);
  EXPECT_EQ(Position(p.get()), 1);
  EXPECT_FALSE(IsEof(p.get()));
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"<error>", u"<error>", u"<error>"}));
  TakeError();

  ASSERT_EQ(p->MoveNext(), S_OK) << kv::Utf16ToUtf8(TakeError());
  EXPECT_EQ(Position(p.get()), 2);
  EXPECT_TRUE(Note(p.get()) == Repeat(u"y", 4194304));
  ASSERT_EQ(p->MoveNext(), S_OK) << kv::Utf16ToUtf8(TakeError());
  EXPECT_TRUE(Note(p.get()) == Repeat(u"\u00F6\u20AC", 2097152));
  ASSERT_EQ(p->MoveNext(), S_OK) << kv::Utf16ToUtf8(TakeError());
  const std::u16string mixed = Note(p.get());
  EXPECT_EQ(mixed.size(), 4194304u);
  EXPECT_TRUE(mixed == Repeat(u"a\U0001F600b", 1048576)) << kv::Utf16ToUtf8(mixed.substr(0, 8));
  ASSERT_EQ(p->MoveNext(), S_OK);
  EXPECT_TRUE(IsEof(p.get()));

  // Placing the cursor on the record fails the same way; away from it, the
  // record set reads as before.
  EXPECT_TRUE(FAILED(p->put_AbsolutePosition(1)));
  EXPECT_EQ(TakeDescription(), kTooLong);
  EXPECT_EQ(Position(p.get()), 1);
  ASSERT_EQ(p->put_AbsolutePosition(0), S_OK);
  EXPECT_EQ(CurrentTexts(p.get()), (Names{u"1", u"a@x.test", u"short"}));
  LONG n = 0;
  EXPECT_EQ(p->get_RecordCount(&n), S_OK);
  EXPECT_EQ(n, 5);
}

// The host's sink for a run: the progress notices (code, text) and the end.
class RunSink final : public ComObject<RunSink, _IKvSmtpClientEvents> {
 public:
  HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, WORD, std::vector<Variant>& args, Variant*) override {
    namespace dk = dispid::KvSmtpClientEvents;
    if (id == dk::OnProgressTotal && args.size() == 3) notices.emplace_back(args[1].iVal, args[2].bstrVal.str());
    if (id == dk::OnSendComplete) ++completions;
    return S_OK;
  }
  std::vector<std::pair<int, std::u16string>> notices;
  int completions = 0;
};

// A mailing over the table: the record that cannot be read fails with its
// number and the reason, the others are sent, and the run does not end at it.
TEST_F(SqliteTest, MailingReportsTheUnreadableRecordAndSendsTheRest) {
  using namespace kv::engine;
  SetProjectDataDirForTesting(KV_BIN_DIR);
  auto p = Open(BigTable(), u"SELECT id, email, note FROM big ORDER BY id");
  ComPtr<IKvProject> project;
  ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project), S_OK);
  ASSERT_EQ(project->CreateNew(Bstr(u"")), S_OK);
  ASSERT_EQ(project->putref_DataProvider(p.get()), S_OK);
  project->put_ReceiptDbField(Bstr(u"email"));
  project->put_SenderEmail(Bstr(u"me@x.test"));
  project->put_PlainText(Bstr(u"Hello <%[email]%>"));
  auto client = KvSmtpClientImpl::Create();
  auto sink = RunSink::Create();
  DWORD cookie = 0;
  ASSERT_EQ(kv::AtlAdvise(static_cast<IKvSmtpClient*>(client.get()), static_cast<IDispatch*>(sink.get()),
                          _IKvSmtpClientEvents::iid, &cookie),
            S_OK);
  ASSERT_EQ(client->putref_Project(project.get()), S_OK);
  client->put_ThreadCount(1);
  client->put_RetryCount(1);
  client->put_HostName(Bstr(u"127.0.0.1"));
  // A test run composes every message and opens no connection.
  ASSERT_EQ(client->SendMail(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(client->EventQueue()->RunUntil([&] { return sink->completions == 1; }, 120s));
  std::vector<std::pair<int, std::u16string>> want = {
      {seSuccess, u"a@x.test,\tMessage sent"},
      {seParse, u",\tRecord 2 could not be read from the data source: " + kTooLong},
      {seSuccess, u"c@x.test,\tMessage sent"},
      {seSuccess, u"d@x.test,\tMessage sent"},
      {seSuccess, u"e@x.test,\tMessage sent"}};
  EXPECT_EQ(sink->notices, want);
  client.Reset();
  project.Reset();
}

}  // namespace

// The catalog of the provider's open connection: tables and views with the
// driver's types, the identifier quote, and a closed connection refused.
TEST_F(SqliteTest, CatalogListsTablesAndViewsOfTheOpenConnection) {
  const std::string file = odbc_->dir() + "/catalog.sqlite";
  ASSERT_TRUE(odbc_->AddSqliteDsn("catalog", file,
                                  std::string(kSql) +
                                      "CREATE TABLE \"Order Details\" (a INTEGER);"
                                      "CREATE TABLE \"we\"\"ird]\" (b INTEGER);"
                                      "CREATE VIEW grown AS SELECT name FROM people WHERE score > 1;"));
  auto p = Open(u"DSN=catalog", u"");
  IDispatch* raw = nullptr;
  ASSERT_EQ(p->get_adoConnection(&raw), S_OK);
  auto conn = ComPtr<IDispatch>::Adopt(raw);
  auto catalog = conn.As<IKvCatalog>();
  ASSERT_TRUE(catalog);
  LONG n = 0;
  ASSERT_EQ(catalog->ReadTables(&n), S_OK) << kv::Utf16ToUtf8(TakeError());
  std::map<std::u16string, std::u16string> got;
  for (LONG i = 0; i < n; ++i) {
    Bstr name, type;
    ASSERT_EQ(catalog->get_TableName(i, &name), S_OK);
    ASSERT_EQ(catalog->get_TableType(i, &type), S_OK);
    got[name.str()] = type.str();
  }
  EXPECT_EQ(got[u"people"], u"TABLE");
  EXPECT_EQ(got[u"Order Details"], u"TABLE");
  EXPECT_EQ(got[u"we\"ird]"], u"TABLE");
  EXPECT_EQ(got[u"grown"], u"VIEW");
  Bstr name;
  EXPECT_EQ(catalog->get_TableName(n, &name), E_INVALIDARG);
  Bstr quote;
  EXPECT_EQ(catalog->get_IdentifierQuote(&quote), S_OK);
  EXPECT_EQ(quote.str(), u"\"");

  // A quoted name with its quote doubled opens the table.
  EXPECT_EQ(p->OpenRst(Bstr(u"SELECT * FROM \"we\"\"ird]\"")), S_OK) << kv::Utf16ToUtf8(TakeError());
  EXPECT_EQ(FieldNames(p.get()), (Names{u"b"}));

  p->CloseDb();
  EXPECT_EQ(catalog->ReadTables(&n), E_FAIL);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(TakeDescription(), MessageTableText(msg::DpDbClosed));
}
