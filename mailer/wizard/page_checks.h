// The checks and texts of the wizard's pages, apart from any window: the
// record source of a chosen table, the wildcard rewrite of Access views, the
// CSV page's file and delimiter, the sender check, the preselections of the
// data-source and charset lists, and the results written into the project.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/core/codepage_table.h"
#include "mailer/document/prompts.h"
#include "mailer/wizard/navigation.h"

namespace kv::mailer::wizard {

// ---- Select Data Table ------------------------------------------------

inline constexpr std::u16string_view kInitialSqlText = u"SELECT <fields> FROM <table>";
inline constexpr std::u16string_view kSelectTableText = u"Please, select a table from the list";
inline constexpr std::u16string_view kSqlEmptyText = u"SQL string is empty";

// The SELECT text that opens table or view `name`. A name of letters,
// digits and underscores stays bare; any other is quoted with the driver's
// identifier quote `quote` (the quote doubled inside the name), or, for a
// driver without one, put in brackets with "]" doubled.
std::u16string RecordSourceFor(std::u16string_view name, std::u16string_view quote);

// The view text with every "*" inside a double-quoted LIKE pattern turned
// into "%" (Access views keep Jet's wildcards; ODBC speaks ANSI's). Single
// quoted patterns and "?" stay as they are.
std::u16string RewriteLikePatterns(std::u16string_view text);

// ---- CSV Source File ----------------------------------------------------

inline constexpr std::u16string_view kCsvNameMissingText = u"Please, specify .csv filename.";
inline constexpr std::u16string_view kDelimiterMissingText = u"Please, enter the field delimiter.";

// The delimiter of the combo's text: trimmed; "Tab" in any letter case is
// the tab character, any other text its first character; nullopt for a text
// that is empty after trimming.
std::optional<char16_t> ParseDelimiter(std::u16string_view text);

// A new CSV file's name completed: a name without a folder goes into
// `currentDir`; a file name without an extension gets ".csv".
std::string CompleteNewCsvPath(const std::string& name, const std::string& currentDir);

struct CsvPageValues {
  bool createNew = false;
  std::string fileName;
  std::u16string delimiterText = u",";
  bool firstRowHeader = true;
};

enum class CsvFocus { None, FileName, Delimiter };
struct CsvCheck {
  std::optional<PageId> next;  // nullopt: the page stays
  CsvFocus focus = CsvFocus::None;
};

// The CSV page's Next: checks the name (and for a new file completes it in
// `values`, asks before emptying an existing file and creates it empty),
// checks that an existing file is there, and puts the delimiter and the
// header choice into the provider. Messages go through `prompter`.
CsvCheck CheckCsvFile(CsvPageValues& values, const std::string& currentDir, IKvDataProvider* provider,
                      IPrompter& prompter);

// ---- Message Information -----------------------------------------------

struct MessageValues {
  std::u16string senderName;
  std::u16string senderEmail;
  std::u16string receiptName;
  std::u16string recipientField;
  std::u16string replyToName;
  std::u16string replyToEmail;
  std::u16string subject;
  bool returnReceipt = false;
};

enum class SenderFocus { None, Name, Email };
struct SenderCheck {
  bool ok = false;
  std::u16string message;
  SenderFocus focus = SenderFocus::None;
};
SenderCheck ValidateSender(const MessageValues& values);

// The message page's hint below its fields; its example is the form that
// merges a field's value.
inline constexpr std::string_view kFieldHintExample = "<%[Name]%>";
inline constexpr std::string_view kFieldHintText =
    "You can write a database field into the To and Subject texts between the script delimiters, "
    "for example <%[Name]%>.";

// ---- lists --------------------------------------------------------------

inline constexpr std::u16string_view kPreferredDsnPrefix = u"Korvo Mailer";

// The entry to select in a sorted list: the first that begins with `prefix`
// (ASCII case ignored), else the first; nullopt for an empty list.
std::optional<size_t> PreselectByPrefix(const std::vector<std::u16string>& names, std::u16string_view prefix,
                                        bool firstWhenNone = true);

// The charset list's selection, by index into the table's order: in
// properties mode the entry named `projectCharset`, in wizard mode the entry
// of `ansiCodePage`; the last match wins; nullopt when none matches.
std::optional<size_t> PreselectCharset(const CodePageTable& table, bool propertiesMode,
                                       std::string_view projectCharset, int ansiCodePage);

// ---- results --------------------------------------------------------------

struct GeneralValues {
  std::string charsetDescription;  // the charset list's text
  bool allow8BitHeaders = false;
  std::u16string language;  // the language list's text
};

inline constexpr std::u16string_view kBuiltInLanguage = u"KvMailer";
inline constexpr std::u16string_view kOtherOpenDelim = u"<?";
inline constexpr std::u16string_view kOtherCloseDelim = u"?>";

// Mail merge information: the open project's message values as the message
// page shows them (the recipient field is the project's `ReceiptDbField`).
HRESULT ReadMessageValues(IKvProject* project, MessageValues* out);

// File New's Finish: a new project "untitled" over `provider` with the
// pages' values. A failed engine call leaves its error object.
HRESULT CreateProjectFromWizard(IKvProject* project, IKvDataProvider* provider, const MessageValues& message,
                                const GeneralValues& general, const CodePageTable& codePages);
// The pages' values into an open project (also Mail merge information's OK).
HRESULT StoreWizardValues(IKvProject* project, const MessageValues& message, const GeneralValues& general,
                          const CodePageTable& codePages);

}  // namespace kv::mailer::wizard
