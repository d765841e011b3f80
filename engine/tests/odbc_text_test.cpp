// Connection texts, count queries and query checks of the ODBC sources.
#include <gtest/gtest.h>

#include "engine/src/data/odbc.h"

using namespace kv::engine::odbc;

namespace {

// Stands in for the installed driver list. SQLite3 is in it, so DRIVER={SQLite3} passes, while
// Oracle 19 is not and is refused. It has no MDB Tools entry, which is what makes the Jet row
// fail.
const std::vector<std::u16string> kDrivers = {u"SQLite3", u"PostgreSQL Unicode", u"PostgreSQL ANSI"};

// Fill either want or wantError. An empty wantError selects the success branch, so a refusal row
// without an error part would be checked as a success.
struct TextCase {
  const char* name;
  std::u16string text;
  std::u16string user, password;
  std::u16string want;       // the ODBC string, or
  std::u16string wantError;  // a part of the refusal
};

class TranslateTest : public ::testing::TestWithParam<TextCase> {};

// Runs once for each row. A success must match the whole ODBC string, so attribute order, key
// spelling and the closing semicolon all count. A refusal is matched by a part of its message,
// which leaves the rest of the wording free.
TEST_P(TranslateTest, Translation) {
  const TextCase& c = GetParam();
  Translation t = TranslateConnectionText(c.text, c.user, c.password, kDrivers);
  if (c.wantError.empty()) {
    EXPECT_TRUE(t.ok) << kv::Utf16ToUtf8(t.error);
    EXPECT_EQ(kv::Utf16ToUtf8(t.odbc), kv::Utf16ToUtf8(c.want));
  } else {
    EXPECT_FALSE(t.ok);
    EXPECT_NE(t.error.find(c.wantError), std::u16string::npos) << kv::Utf16ToUtf8(t.error);
  }
}

// Provider and Persist Security Info disappear, Extended Properties is unfolded and User ID
// becomes UID: the ann row ends as DSN=people;DATABASE=crm;UID=ann;. Separate user and password
// arguments replace those in the text, and s;cret gets braces because its semicolon would
// otherwise end the value. Row names become test names, so they must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, TranslateTest,
    ::testing::Values(
        TextCase{"PlainDsn", u"DSN=people", u"", u"", u"DSN=people;", u""},
        TextCase{"AdoDataSource", u"Provider=MSDASQL.1;Persist Security Info=False;Data Source=people", u"", u"",
                 u"DSN=people;", u""},
        TextCase{"AdoExtendedProperties",
                 u"Provider=MSDASQL.1;Persist Security Info=False;User ID=ann;Extended Properties=\"DSN=people;"
                 u"DATABASE=crm;\"",
                 u"", u"", u"DSN=people;DATABASE=crm;UID=ann;", u""},
        TextCase{"UserAndPasswordReplace", u"DSN=people;UID=x;PWD=y", u"ann", u"s;cret", u"DSN=people;UID=ann;PWD={s;cret};",
                 u""},
        TextCase{"RegisteredDriverInBraces", u"DRIVER={SQLite3};Database=/tmp/a b.db", u"", u"",
                 u"DRIVER=SQLite3;DATABASE=/tmp/a b.db;", u""},
        TextCase{"DriverPathRefused", u"DRIVER=/tmp/evil.so;DSN=x", u"", u"", u"", u"library path"},
        TextCase{"DriverSoNameRefused", u"DRIVER={libsqlite3odbc.so}", u"", u"", u"", u"library path"},
        TextCase{"DriverPathInsideExtendedProperties", u"Provider=MSDASQL;Extended Properties=\"DRIVER=/x/y\"",
                 u"", u"", u"", u"library path"},
        TextCase{"UnregisteredDriver", u"DRIVER={Oracle 19};DBQ=x", u"", u"", u"", u"not installed"},
        TextCase{"SaveFileRefused", u"DSN=people;SAVEFILE=/tmp/x.dsn", u"", u"", u"", u"SAVEFILE"},
        TextCase{"FileDsnRefused", u"FILEDSN=/tmp/x.dsn", u"", u"", u"", u"FILEDSN"},
        TextCase{"JetWithoutMdbTools", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\db\\people.mdb", u"", u"",
                 u"", u"MDB Tools"},
        TextCase{"OtherProvider", u"Provider=SQLOLEDB;Data Source=srv", u"", u"", u"", u"SQLOLEDB"},
        TextCase{"ExcelDriverNotHere",
                 u"Provider=MSDASQL;DRIVER=Microsoft Excel Driver (*.xls);Extended Properties=\"DBQ=/tmp/b.xls;\"",
                 u"", u"", u"", u"Microsoft Excel Driver (*.xls)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranslateTest, JetGoesToMdbToolsWhenInstalled) {
  // With MDBTools in the list the provider is replaced by that driver and Data Source turns into
  // DBQ. Against kDrivers a Jet provider gives the refusal instead.
  Translation t = TranslateConnectionText(u"Provider=Microsoft.ACE.OLEDB.12.0;Data Source=/data/p.accdb", u"", u"",
                                          {u"SQLite3", u"MDBTools"});
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.odbc, u"DRIVER=MDBTools;DBQ=/data/p.accdb;");
}

TEST(ConnectionTextTest, PasswordsAreDropped) {
  // Both spellings, PWD and Password, go. The braced value {x;y} has to be removed as one unit; a
  // plain split at semicolons would leave y} behind. The result gains a closing semicolon that the
  // input lacks.
  EXPECT_EQ(WithoutPassword(u"DSN=a;UID=u;PWD={x;y};Password=z;PORT=5"), u"DSN=a;UID=u;PORT=5;");
}

// What a project keeps: the expanded text, with the password the connection
// was opened with when the driver left it out of the expanded text.
TEST(ConnectionTextTest, StoredTextKeepsThePasswordUsed) {
  struct Case {
    const char16_t* expanded;
    const char16_t* used;
    const char16_t* want;
  };
  // A password already present is not added twice. One that is missing goes to the end with its
  // braces kept, and Password=z is written as PWD=z. No password, or an empty one, adds nothing.
  const Case cases[] = {
      {u"DSN=pg;UID=u;PWD=s;PORT=5;", u"DSN=pg;UID=u;PWD=s;", u"DSN=pg;UID=u;PWD=s;PORT=5;"},
      {u"DSN=pg;UID=u;PORT=5;", u"DSN=pg;UID=u;PWD={a;b};", u"DSN=pg;UID=u;PORT=5;PWD={a;b};"},
      {u"DSN=pg;UID=u;", u"DSN=pg;UID=u;Password=z;", u"DSN=pg;UID=u;PWD=z;"},
      {u"DSN=pg;", u"DSN=pg;", u"DSN=pg;"},
      {u"DSN=pg;", u"DSN=pg;PWD=;", u"DSN=pg;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithPasswordOf(c.expanded, c.used), c.want) << kv::Utf16ToUtf8(c.expanded);
    // Adding the password must change nothing else: with passwords stripped, the stored text and
    // the expanded text are equal.
    EXPECT_EQ(WithoutPassword(WithPasswordOf(c.expanded, c.used)), WithoutPassword(c.expanded));
  }
}

TEST(ConnectionTextTest, ExcelDataSourceRewrite) {
  // The driver moves out of the quoted part, DSN and FIL are dropped, and DBQ and DriverId stay
  // inside the quotes in their order.
  EXPECT_EQ(RewriteExcelDsn(u"Provider=MSDASQL.1;Extended Properties=\"DSN=KORVO_MAILER_EXCEL_DSN;FIL=excel;"
                            u"DBQ=C:\\b.xls;DriverId=790\""),
            u"Provider=MSDASQL;DRIVER=Microsoft Excel Driver (*.xls);Extended Properties=\"DBQ=C:\\b.xls;"
            u"DriverId=790\"");
  // Other texts come back exactly as given, without even a closing semicolon.
  EXPECT_EQ(RewriteExcelDsn(u"DSN=people"), u"DSN=people");
}

TEST(CountQueryTest, Forms) {
  // Everything after the first from is kept as written, so a nested SELECT in the WHERE part
  // survives. An empty result means that no count query can be built from the text.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"SELECT Name, Mail FROM Customers where x=1", u"select count(*) from Customers where x=1"},
      {u"select * from [My Table]", u"select count(*) from [My Table]"},
      {u"SELECT a FROM t WHERE b IN (SELECT c FROM u)", u"select count(*) from t WHERE b IN (SELECT c FROM u)"},
      {u"select from t", u""},  // no column list between select and from
      {u"from t select x", u""},
      {u"Customers", u""},
  };
  for (auto& [src, want] : cases) EXPECT_EQ(CountQuery(src), want) << kv::Utf16ToUtf8(src);
}

TEST(SingleQueryTest, OnlyOneReadingStatement) {
  // A semicolon inside quotes or square brackets does not separate statements, and one at the end
  // may be followed by a comment. Leading comments and an opening parenthesis are passed over
  // before the first word is judged. Empty text is no query.
  const std::pair<std::u16string, bool> cases[] = {
      {u"SELECT * FROM t", true},
      {u"  -- note\n select 1;", true},
      {u"/* x */ (SELECT a FROM t)", true},
      {u"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {u"select 'a;b' from t", true},
      {u"select [a;b] from t", true},
      {u"SELECT * FROM t; DROP TABLE t", false},
      {u"select 1; -- trailing comment", true},
      {u"DELETE FROM t", false},
      {u"update t set a=1", false},
      {u"", false},
  };
  for (auto& [sql, want] : cases) EXPECT_EQ(IsSingleQuery(sql), want) << kv::Utf16ToUtf8(sql);
}

TEST(AdoTypeTest, SqlTypes) {
  // Pairs of ODBC type and ADO type number. Narrow and wide text stay apart: SQL_VARCHAR gives
  // 200, SQL_WVARCHAR 202.
  const std::pair<SQLSMALLINT, uint16_t> cases[] = {
      {SQL_VARCHAR, 200}, {SQL_WVARCHAR, 202}, {SQL_WLONGVARCHAR, 203}, {SQL_INTEGER, 3},
      {SQL_DOUBLE, 5},    {SQL_TYPE_TIMESTAMP, 135}, {SQL_TYPE_DATE, 133}, {SQL_NUMERIC, 131}, {SQL_BIT, 11},
  };
  for (auto [sql, ado] : cases) EXPECT_EQ(AdoTypeForSqlType(sql), ado) << sql;
}

}  // namespace
