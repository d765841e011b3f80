// The wizard's lists against unixODBC with private odbc.ini/odbcinst.ini
// files and the SQLite driver: the data sources (a long description among
// them), and the tables and views of the provider's open connection, each
// opened through the record source the table page builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "engine/KvEngineInProcess.h"
#include "mailer/wizard/page_checks.h"
#include "mailer/wizard/source_lists.h"
#include "platform/com/dispatch.h"
#include "platform/text/text.h"
#include "platform/variant/oleaut.h"
#include "tests/peers/peer.h"

// The driver and unixODBC's installer library keep caches that are never
// freed; keeping them loaded lets the leak checker name them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsqlite3odbc\nleak:libodbcinst\n"; }

namespace kv::mailer::wizard {
namespace {

using kv::test::SqliteOdbc;

const char* kSql =
    "CREATE TABLE recipients (email TEXT, name TEXT);"
    "INSERT INTO recipients VALUES ('ann@example.test', 'Ann');"
    "CREATE TABLE \"Order Details\" (id INTEGER, email TEXT);"
    "INSERT INTO \"Order Details\" VALUES (7, 'od@example.test');"
    "CREATE TABLE \"we\"\"ird]\" (b INTEGER);"
    "CREATE VIEW named AS SELECT name FROM recipients;";

class SourceLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    odbc_.reset(new SqliteOdbc({{"zeta", "zeta.sqlite", kSql}, {"alpha", "alpha.sqlite", ""}}));
    if (!odbc_->ready()) return;
    // A data source with a description far beyond the classic 80 characters.
    std::ofstream(odbc_->dir() + "/odbc.ini", std::ios::app)
        << "\n[Korvo Mailer demo]\nDescription = " << std::string(300, 'd') << "\nDriver = SQLite3\nDatabase = "
        << odbc_->dir() << "/zeta.sqlite\n";
  }
  static void TearDownTestSuite() { odbc_.reset(); }
  void SetUp() override {
    KV_REQUIRE_PEER("odbc_sqlite");
    ASSERT_TRUE(odbc_->ready());
    kv::variant::SetUserLocale("en_US");
  }
  static inline std::unique_ptr<SqliteOdbc> odbc_;
};

TEST_F(SourceLists, DataSourcesAreListedSortedOnceWithTheMailersPreselected) {
  const DataSourceList list = FillDataSourceList();
  EXPECT_EQ(list.error, u"");
  EXPECT_EQ(list.names, (std::vector<std::u16string>{u"Korvo Mailer demo", u"alpha", u"zeta"}));
  EXPECT_EQ(PreselectByPrefix(list.names, kPreferredDsnPrefix), 0u);
}

TEST_F(SourceLists, TablesAndViewsOfTheOpenConnectionOpenByTheirRecordSource) {
  ComPtr<IKvDataProvider> p;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &p), S_OK);
  ASSERT_EQ(p->OpenDb(Bstr(u"Provider=MSDASQL;Data Source=Korvo Mailer demo"), dtAdo), S_OK)
      << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  TableList list;
  ASSERT_EQ(FillTableList(p.get(), &list), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
  std::vector<std::u16string> names;
  for (const auto& t : list.tables) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Order Details", u"named", u"recipients", u"we\"ird]"}));
  EXPECT_EQ(list.quote, u"\"");
  const auto view = std::find_if(list.tables.begin(), list.tables.end(), [](const auto& t) { return t.view; });
  ASSERT_NE(view, list.tables.end());
  EXPECT_EQ(view->name, u"named");
  for (const auto& t : list.tables) {
    SCOPED_TRACE(kv::Utf16ToUtf8(t.name));
    EXPECT_EQ(p->OpenRst(Bstr(RecordSourceFor(t.name, list.quote))), S_OK) << kv::Utf16ToUtf8(kv::TakeErrorDescription());
    VARIANT_BOOL open = VARIANT_FALSE;
    p->get_IsRstOpen(&open);
    EXPECT_EQ(open, VARIANT_TRUE);
  }
  // Closed again, the catalog cannot be read.
  p->CloseDb();
  EXPECT_TRUE(FAILED(FillTableList(p.get(), &list)));
  EXPECT_NE(kv::TakeErrorDescription(), u"");
  EXPECT_TRUE(list.tables.empty());
}

}  // namespace
}  // namespace kv::mailer::wizard
