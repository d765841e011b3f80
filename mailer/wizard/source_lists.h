// The lists the wizard fills from the data sources: the ODBC user and
// system data sources of the driver manager (odbc.ini), the tables and
// views of the provider's open connection, and opening the chosen table.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KvEngineLib.h"

namespace kv::mailer::wizard {

// The data source names, sorted, each once. On a failure of the driver
// manager `error` holds its diagnostic text and `names` those read before.
struct DataSourceList {
  std::vector<std::u16string> names;
  std::u16string error;
};
DataSourceList FillDataSourceList();
// Longest data source name listed; a longer one is left out (no driver
// manager could open it by name).
inline constexpr size_t kMaxDsnChars = 1024;

struct TableEntry {
  std::u16string name;
  std::u16string type;  // "TABLE", "VIEW", ...
  bool view = false;
};
struct TableList {
  std::vector<TableEntry> tables;  // sorted by name, without system tables
  std::u16string quote;            // the driver's identifier quote
};
inline constexpr std::u16string_view kNoCatalogText = u"The database connection is not open.";
// Reads the catalog of the provider's open connection. A failed engine call
// leaves its error object and returns its code.
HRESULT FillTableList(IKvDataProvider* provider, TableList* out);

// A named table or a range of cells of the workbook the engine reads
// directly (the provider's open workbook database).
struct WorkbookEntry {
  std::u16string name;
  std::u16string range;  // "Sheet1!$A$1:$D$20"
  bool isRange = false;  // a range of cells, offered by its range alone
};
// Reads the tables and ranges of the provider's open workbook, in the
// workbook's order. A failed engine call leaves its error object and
// returns its code; `out` holds the entries read before it.
HRESULT FillWorkbookList(IKvDataProvider* provider, std::vector<WorkbookEntry>* out);

// What the Select Data Table page chose in a workbook.
struct WorkbookChoice {
  std::u16string source;  // the table's name or the range of cells
  bool range = false;     // `source` is a range of cells
  bool trackRange = false;
  bool firstRowHeader = true;
};
// Sets the provider's workbook options from `choice` and opens its record
// set; the code of the first engine call that failed.
HRESULT OpenWorkbookChoice(IKvDataProvider* provider, const WorkbookChoice& choice);

// Whether a catalog type is left out of the list.
bool IsSystemTableType(std::u16string_view type);

// Whether an ODBC administrator program is installed, and its path.
std::optional<std::string> OdbcAdministratorPath();

}  // namespace kv::mailer::wizard
