/*
 * Holds the wizard's page order as plain functions of the page and a NavState, with no windows
 * involved. NextAfter goes by what the user chose, while BackFrom goes mainly by the type of the
 * open source and also says what to close on the way. The two describe the same routes in opposite
 * directions, so a change to one needs its counterpart in the other.
 */
#include "mailer/wizard/navigation.h"

#include "engine/KvEngineLib.h"
#include "shared/help_launcher.h"

namespace kv::mailer::wizard {

WizardButtons ButtonsFor(PageId page, const NavState& s) {
  switch (page) {
    case PageId::DataSource: return {false, true, false};
    case PageId::CsvFile:
      // With changeMode set, creating a new CSV file gets the same buttons as General, the last
      // page. An existing file still leads on to its field types.
      if (s.changeMode && s.csvCreateNew) return {true, false, true};
      return {true, true, false};
    case PageId::TableSelect:
    case PageId::FieldTypes:
      if (s.changeMode) return {true, false, true};
      return {true, true, false};
    case PageId::Workbook:
    case PageId::Message: return {true, true, false};
    case PageId::General: return {true, false, true};
  }
  // Reached only by a value outside the listed pages, as each case returns.
  return {};
}

std::optional<PageId> NextAfter(PageId page, const NavState& s) {
  switch (page) {
    case PageId::DataSource:
      if (s.choice == SourceChoice::Csv) return PageId::CsvFile;
      // Excel without excelDirect takes the same way as the database sources, through TableSelect.
      if (s.choice == SourceChoice::Excel && s.excelDirect) return PageId::Workbook;
      return PageId::TableSelect;
    // A newly created file skips the field types page, and Back from Message skips it too.
    case PageId::CsvFile: return s.csvCreateNew ? PageId::Message : PageId::FieldTypes;
    case PageId::TableSelect:
    case PageId::FieldTypes: return PageId::Message;
    case PageId::Workbook: return PageId::FieldTypes;
    case PageId::Message: return PageId::General;
    case PageId::General: return std::nullopt;
  }
  return std::nullopt;
}

BackStep BackFrom(PageId page, const NavState& s) {
  switch (page) {
    case PageId::DataSource: return {};
    case PageId::CsvFile: return {PageId::DataSource, BackClose::Nothing};
    case PageId::TableSelect:
    // Example for dtDXl: Back from Message closes nothing, from FieldTypes closes the record set,
    // and from Workbook closes the database, so each step undoes one stage of opening.
    case PageId::Workbook: return {PageId::DataSource, BackClose::Database};
    case PageId::FieldTypes:
      if (s.dbType == dtDXl) return {PageId::Workbook, BackClose::RecordSet};
      if (s.dbType == dtCsv) return {PageId::CsvFile, BackClose::Database};
      // NextAfter leads to FieldTypes only from CsvFile and Workbook, so other source types have
      // no step back here.
      return {};
    case PageId::Message:
      if (s.dbType == dtAdo) return {PageId::TableSelect, BackClose::RecordSet};
      if (s.dbType == dtDXl) return {PageId::FieldTypes, BackClose::Nothing};
      if (s.dbType == dtCsv) return {s.csvCreateNew ? PageId::CsvFile : PageId::FieldTypes, BackClose::Nothing};
      return {PageId::TableSelect, BackClose::Nothing};
    case PageId::General: return {PageId::Message, BackClose::Nothing};
  }
  return {};
}

int HelpTopicForSourceChoice(std::optional<SourceChoice> focused) {
  namespace h = kv::shared::help;
  // Tested before the switch, since reading an empty optional is undefined.
  if (!focused) return h::kDatabases;
  switch (*focused) {
    case SourceChoice::OdbcDsn:
    case SourceChoice::FileDsn: return h::kOdbcDb;
    case SourceChoice::Access: return h::kAccessDb;
    case SourceChoice::Excel: return h::kExcelDb;
    case SourceChoice::Csv: return h::kCsvDb;
  }
  return h::kDatabases;
}

int HelpTopicFor(PageId page, const NavState& s) {
  namespace h = kv::shared::help;
  switch (page) {
    case PageId::DataSource: return h::kDatabases;
    // Anything but Access gets the ODBC topic, including Excel when it is not read directly.
    case PageId::TableSelect: return s.choice == SourceChoice::Access ? h::kAccessDb : h::kOdbcDb;
    case PageId::Message: return h::kMergeInfo;
    case PageId::CsvFile: return h::kCsvDb;
    case PageId::FieldTypes: return h::kFieldTypes;
    case PageId::Workbook: return h::kExcelDb;
    case PageId::General: return h::kMergeInfoGeneral;
  }
  return h::kIndex;
}

}  // namespace kv::mailer::wizard
