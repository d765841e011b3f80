// The filter dialog without a window: the stored form of a filter, reading
// it back, the build menu's insertions and the check on accepting.
//
// A filter is stored as a whole merge-language statement that yields "1"
// for a record to send:  <%IF cond THEN "1" ELSE "0" END IF%>  (the digits
// exchanged for "exclude the matching entries"). The dialog shows only the
// condition.
#pragma once
#include <string>
#include <string_view>

#include "engine/KvEngineLib.h"

namespace kv::mailer::editing {

struct StoredFilter {
  std::u16string condition;
  bool exclude = false;
  bool operator==(const StoredFilter&) const = default;
};

// The stored form; an empty (or blank) condition stores an empty filter.
std::u16string ComposeFilter(std::u16string_view condition, bool exclude, std::u16string_view open = u"<%",
                             std::u16string_view close = u"%>");

// Takes a stored filter apart. The condition ends at the statement's last
// THEN, so a condition whose string literals hold "THEN" comes back whole.
// A text without IF and THEN gives an empty condition (include).
StoredFilter ReadStoredFilter(std::u16string_view expression);

// The condition of an IF statement that the insert-condition dialog built
// in its filter mode (IF <condition> THEN ... END IF).
std::u16string ConditionOfIfStatement(std::u16string_view statement);

// The build menu: "&First Filter" while the editor holds no condition, the
// AND and OR entries once it does.
struct BuildMenuState {
  bool first = false;
  bool andWith = false;
  bool orWith = false;
  bool operator==(const BuildMenuState&) const = default;
};
BuildMenuState BuildMenu(std::u16string_view editorText);

enum class Joiner { First, And, Or };
// The text put in at the editor's selection for a built condition.
std::u16string ConditionInsertion(Joiner joiner, std::u16string_view condition);

inline constexpr std::u16string_view kAttachmentsNotAllowed = u"Attachments not allowed here";

struct FilterCheck {
  bool ok = false;
  std::u16string filter;   // the project's new filter when ok (empty for none)
  std::u16string message;  // the message box text when refused
};
// Accepting: the editor's condition becomes the stored form, which must
// parse (with a new KvParser over the project's provider) and attach
// nothing.
FilterCheck AcceptFilter(std::u16string_view editorText, bool exclude, IKvParser* parser, IKvDataProvider* provider);

}  // namespace kv::mailer::editing
