// The wizard's roads: buttons on activation, the page after Next, Back and
// what it closes, for every page, source kind and mode.
#include <gtest/gtest.h>

#include "engine/KvEngineLib.h"
#include "mailer/wizard/navigation.h"
#include "shared/help_launcher.h"

namespace kv::mailer::wizard {
namespace {

// The flags stand in the order Back, Next, Finish.
constexpr WizardButtons kNext{false, true, false};
constexpr WizardButtons kBackNext{true, true, false};
constexpr WizardButtons kBackFinish{true, false, true};

// A dbType of 0 stands for a provider with no source open, which is also what SourceType gives
// without an answer.
NavState State(SourceChoice c, bool direct, bool createNew, bool change, int32_t dbType) {
  NavState s;
  s.choice = c;
  s.excelDirect = direct;
  s.csvCreateNew = createNew;
  s.changeMode = change;
  s.dbType = dbType;
  return s;
}

// Each row puts one page and one state through ButtonsFor, NextAfter and BackFrom. An empty last
// column is a default BackStep, the answer where Back leads nowhere: on the first page, and on
// FieldTypes over a dtAdo source.
TEST(WizardNavigation, Table) {
  using P = PageId;
  using S = SourceChoice;
  struct Case {
    const char* name;
    P page;
    NavState state;
    WizardButtons buttons;
    std::optional<P> next;
    BackStep back;
  };
  // Back closes what the page it returns to, or the page it leaves, had opened. From Message to
  // TableSelect it drops the record set and keeps the database; from TableSelect to DataSource it
  // drops the database. A workbook takes the same two steps, from FieldTypes and then from
  // Workbook, while a CSV source is closed in one step on the way from FieldTypes to CsvFile. In
  // change mode the last page before Message offers Finish instead of Next, yet NextAfter still
  // names Message, so the button and the following page are separate answers. For "message: no
  // source" the type is 0, and Back has nothing to close.
  const Case cases[] = {
      {"source: odbc", P::DataSource, State(S::OdbcDsn, true, false, false, 0), kNext, P::TableSelect, {}},
      {"source: file dsn", P::DataSource, State(S::FileDsn, true, false, false, 0), kNext, P::TableSelect, {}},
      {"source: access", P::DataSource, State(S::Access, true, false, false, 0), kNext, P::TableSelect, {}},
      {"source: excel direct", P::DataSource, State(S::Excel, true, false, false, 0), kNext, P::Workbook, {}},
      {"source: excel odbc", P::DataSource, State(S::Excel, false, false, false, 0), kNext, P::TableSelect, {}},
      {"source: csv", P::DataSource, State(S::Csv, true, false, true, 0), kNext, P::CsvFile, {}},
      {"csv: existing", P::CsvFile, State(S::Csv, true, false, false, 0), kBackNext, P::FieldTypes,
       {P::DataSource, BackClose::Nothing}},
      {"csv: new", P::CsvFile, State(S::Csv, true, true, false, 0), kBackNext, P::Message,
       {P::DataSource, BackClose::Nothing}},
      {"csv: new, change", P::CsvFile, State(S::Csv, true, true, true, 0), kBackFinish, P::Message,
       {P::DataSource, BackClose::Nothing}},
      {"csv: existing, change", P::CsvFile, State(S::Csv, true, false, true, 0), kBackNext, P::FieldTypes,
       {P::DataSource, BackClose::Nothing}},
      {"table", P::TableSelect, State(S::OdbcDsn, true, false, false, dtAdo), kBackNext, P::Message,
       {P::DataSource, BackClose::Database}},
      {"table, change", P::TableSelect, State(S::OdbcDsn, true, false, true, dtAdo), kBackFinish, P::Message,
       {P::DataSource, BackClose::Database}},
      {"types: csv", P::FieldTypes, State(S::Csv, true, false, false, dtCsv), kBackNext, P::Message,
       {P::CsvFile, BackClose::Database}},
      {"types: workbook, change", P::FieldTypes, State(S::Excel, true, false, true, dtDXl), kBackFinish, P::Message,
       {P::Workbook, BackClose::RecordSet}},
      {"types: other source stays", P::FieldTypes, State(S::OdbcDsn, true, false, false, dtAdo), kBackNext,
       P::Message, {}},
      {"workbook", P::Workbook, State(S::Excel, true, false, true, dtDXl), kBackNext, P::FieldTypes,
       {P::DataSource, BackClose::Database}},
      {"message: ado", P::Message, State(S::OdbcDsn, true, false, false, dtAdo), kBackNext, P::General,
       {P::TableSelect, BackClose::RecordSet}},
      {"message: workbook", P::Message, State(S::Excel, true, false, false, dtDXl), kBackNext, P::General,
       {P::FieldTypes, BackClose::Nothing}},
      {"message: new csv", P::Message, State(S::Csv, true, true, false, dtCsv), kBackNext, P::General,
       {P::CsvFile, BackClose::Nothing}},
      {"message: existing csv", P::Message, State(S::Csv, true, false, false, dtCsv), kBackNext, P::General,
       {P::FieldTypes, BackClose::Nothing}},
      {"message: no source", P::Message, State(S::OdbcDsn, true, false, false, 0), kBackNext, P::General,
       {P::TableSelect, BackClose::Nothing}},
      {"general", P::General, State(S::Csv, true, false, false, dtCsv), kBackFinish, std::nullopt,
       {P::Message, BackClose::Nothing}},
  };
  for (const auto& c : cases) {
    // The checks below share their line numbers across all rows, so the trace is what names the
    // failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ButtonsFor(c.page, c.state), c.buttons);
    EXPECT_EQ(NextAfter(c.page, c.state), c.next);
    EXPECT_EQ(BackFrom(c.page, c.state), c.back);
  }
}

// The forward roads from the first page to Finish.
TEST(WizardNavigation, CompleteRoads) {
  // The state stays fixed along a road, with dbType 0 throughout, so the forward order has to
  // follow from the source choice and its two flags alone.
  struct Road {
    SourceChoice choice;
    bool direct, createNew;
    std::vector<PageId> pages;
  };
  using P = PageId;
  const Road roads[] = {
      {SourceChoice::OdbcDsn, true, false, {P::DataSource, P::TableSelect, P::Message, P::General}},
      {SourceChoice::Excel, true, false, {P::DataSource, P::Workbook, P::FieldTypes, P::Message, P::General}},
      {SourceChoice::Csv, true, false, {P::DataSource, P::CsvFile, P::FieldTypes, P::Message, P::General}},
      {SourceChoice::Csv, true, true, {P::DataSource, P::CsvFile, P::Message, P::General}},
  };
  // The walk asks for the page after the last one found until General answers nullopt. For a new
  // CSV file that gives DataSource, CsvFile, Message, General, with FieldTypes left out. A
  // NextAfter that ran in a circle would keep this loop from ending.
  for (const auto& r : roads) {
    NavState s = State(r.choice, r.direct, r.createNew, false, 0);
    std::vector<PageId> got{P::DataSource};
    while (auto next = NextAfter(got.back(), s)) got.push_back(*next);
    EXPECT_EQ(got, r.pages);
  }
}

// On TableSelect the topic depends on the source: Access has its own, and ODBC has another.
// FileDsn shares the ODBC topic. With no choice made, the general topic on databases is used.
TEST(WizardNavigation, HelpTopics) {
  namespace h = kv::shared::help;
  NavState access = State(SourceChoice::Access, true, false, false, 0);
  NavState odbc = State(SourceChoice::OdbcDsn, true, false, false, 0);
  EXPECT_EQ(HelpTopicFor(PageId::TableSelect, access), h::kAccessDb);
  EXPECT_EQ(HelpTopicFor(PageId::TableSelect, odbc), h::kOdbcDb);
  EXPECT_EQ(HelpTopicFor(PageId::FieldTypes, odbc), h::kFieldTypes);
  EXPECT_EQ(HelpTopicFor(PageId::General, odbc), h::kMergeInfoGeneral);
  EXPECT_EQ(HelpTopicForSourceChoice(SourceChoice::Csv), h::kCsvDb);
  EXPECT_EQ(HelpTopicForSourceChoice(SourceChoice::FileDsn), h::kOdbcDb);
  EXPECT_EQ(HelpTopicForSourceChoice(std::nullopt), h::kDatabases);
}

}  // namespace
}  // namespace kv::mailer::wizard
