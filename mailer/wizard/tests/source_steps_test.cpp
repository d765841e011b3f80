// The engine calls of the wizard's steps through its library: the Select
// Data Table page's lists and choice over a workbook the engine reads
// directly (the tables and ranges in the workbook's order, a table opened
// by name with its header row, a range of cells opened as a range), the
// source opened and closed as Back asks, the language's plug-in; a
// provider without an open workbook, or none at all, reported, not
// crashed on.
#include <gtest/gtest.h>

#include "engine/KvEngineInProcess.h"
#include "mailer/wizard/source_lists.h"
#include "mailer/wizard/source_steps.h"
#include "platform/com/bstr.h"
#include "platform/variant/oleaut.h"

namespace kv::mailer::wizard {
namespace {

// The engine's own test workbook: two tables and their used ranges.
const std::string kWorkbook = KV_SOURCE_DIR "/engine/tests/data/customers.xls";

class WorkbookChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::variant::SetUserLocale("en_US");
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &provider_), S_OK);
  }
  LONG RecordCount() {
    LONG count = -1;
    provider_->get_RecordCount(&count);
    return count;
  }
  ComPtr<IKvDataProvider> provider_;
};

TEST_F(WorkbookChoiceTest, ListsTablesAndRangesAndOpensTheChoice) {
  ASSERT_EQ(provider_->OpenDb(Bstr::FromUtf8(kWorkbook), dtDXl), S_OK);
  std::vector<WorkbookEntry> entries;
  ASSERT_EQ(FillWorkbookList(provider_.get(), &entries), S_OK);
  const WorkbookEntry want[] = {{u"Customers", u"Data!$A$1:$D$20", false},
                                {u"Wide", u"Offset!$C$3:$F$5", false},
                                {u"UsedRange1", u"Data!$A$1:$D$20", true},
                                {u"UsedRange2", u"Offset!$C$3:$F$5", true}};
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i].name) << i;
    EXPECT_EQ(entries[i].range, want[i].range) << i;
    EXPECT_EQ(entries[i].isRange, want[i].isRange) << i;
  }

  // A table by name, its first row the header: 19 records.
  ASSERT_EQ(OpenWorkbookChoice(provider_.get(), {u"Customers", false, false, true}), S_OK);
  EXPECT_EQ(RecordCount(), 19);
  provider_->CloseRst();
  // The same cells as a range without a header row: the header is a record.
  ASSERT_EQ(OpenWorkbookChoice(provider_.get(), {u"Data!$A$1:$D$20", true, true, false}), S_OK);
  EXPECT_EQ(RecordCount(), 20);
  VARIANT_BOOL track = VARIANT_FALSE;
  provider_->get_xlTrackRange(&track);
  EXPECT_EQ(track, VARIANT_TRUE);
}

TEST_F(WorkbookChoiceTest, NoOpenWorkbookIsAnErrorCode) {
  std::vector<WorkbookEntry> entries;
  EXPECT_TRUE(FAILED(FillWorkbookList(provider_.get(), &entries)));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(FillWorkbookList(nullptr, &entries), E_POINTER);
  EXPECT_EQ(OpenWorkbookChoice(nullptr, {}), E_POINTER);
}

TEST_F(WorkbookChoiceTest, SourceOpenedAndClosedAsBackAsks) {
  EXPECT_EQ(SourceType(provider_.get()), 0);
  ASSERT_EQ(OpenSource(provider_.get(), kv::Utf8ToUtf16(kWorkbook), dtDXl), S_OK);
  EXPECT_EQ(SourceType(provider_.get()), dtDXl);
  ASSERT_EQ(OpenTable(provider_.get(), u"Customers"), S_OK);
  EXPECT_EQ(RecordCount(), 19);
  VARIANT_BOOL open = VARIANT_FALSE;
  CloseForBack(provider_.get(), BackClose::RecordSet);
  provider_->get_IsRstOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);
  provider_->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_TRUE);
  CloseForBack(provider_.get(), BackClose::Database);
  provider_->get_IsDbOpen(&open);
  EXPECT_EQ(open, VARIANT_FALSE);

  EXPECT_EQ(SourceType(nullptr), 0);
  EXPECT_EQ(OpenSource(nullptr, u"x", dtCsv), E_POINTER);
  EXPECT_EQ(OpenTable(nullptr, u"x"), E_POINTER);
  CloseForBack(nullptr, BackClose::Database);
  CloseSource(nullptr);
  ComPtr<IKvDataProvider> none;
  EXPECT_EQ(ProjectProvider(nullptr, &none), E_POINTER);
}

TEST(WizardScriptPlugin, TheLanguagesPluginAndItsProperties) {
  ComPtr<IKvScriptManager> manager;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvScriptManager, &manager), S_OK);
  ComPtr<IKvScriptPlugin> plugin;
  ASSERT_EQ(LanguagePlugin(manager.get(), u"KvMailer", &plugin), S_OK);
  EXPECT_TRUE(plugin);
  EXPECT_EQ(LanguagePlugin(nullptr, u"KvMailer", &plugin), E_POINTER);
  EXPECT_FALSE(PluginHasProperties(nullptr));
  EXPECT_EQ(ShowPluginProperties(nullptr), S_OK);
}

}  // namespace
}  // namespace kv::mailer::wizard
