// The new-project wizard's roads between its pages: which wizard buttons a
// page offers when it becomes active, which page follows a successful Next,
// where Back leads and what it closes first. Pages are named by their dialog
// numbers, the numbers the help topics and the project's documentation use.
#pragma once
#include <cstdint>
#include <optional>

namespace kv::mailer::wizard {

enum class PageId : int {
  DataSource = 103,
  TableSelect = 104,
  Message = 105,
  CsvFile = 160,
  FieldTypes = 171,
  Workbook = 198,
  General = 210,
};

// The kind of source chosen on the first page.
enum class SourceChoice { OdbcDsn, FileDsn, Access, Excel, Csv };

// What the roads depend on.
struct NavState {
  SourceChoice choice = SourceChoice::OdbcDsn;
  bool excelDirect = true;    // the Direct Excel box (workbooks read directly)
  bool csvCreateNew = false;  // "Create new CSV file" on the CSV page
  bool changeMode = false;    // Data Source Change runs the wizard
  int32_t dbType = 0;         // the provider's DatabaseType
};

struct WizardButtons {
  bool back = false;
  bool next = false;
  bool finish = false;
  bool operator==(const WizardButtons&) const = default;
};

WizardButtons ButtonsFor(PageId page, const NavState& state);

// The page shown after a successful Next; nullopt for the last page.
std::optional<PageId> NextAfter(PageId page, const NavState& state);

// What leaving a page backwards closes on the provider first.
enum class BackClose { Nothing, RecordSet, Database };
struct BackStep {
  std::optional<PageId> to;  // nullopt: the page stays
  BackClose close = BackClose::Nothing;
  bool operator==(const BackStep&) const = default;
};
BackStep BackFrom(PageId page, const NavState& state);

// The help topic identifier of a page (for page 103: of the focused
// control's choice, or the page's own topic when `control` is none).
int HelpTopicFor(PageId page, const NavState& state);
int HelpTopicForSourceChoice(std::optional<SourceChoice> focused);

}  // namespace kv::mailer::wizard
