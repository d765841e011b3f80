// The insert dialogs without a window: the field list, Insert IF and Attach
// File. The statement texts come from the script plug-in of the project's
// language (IKvScriptPlugin); the dialogs only choose its arguments.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/KvEngineLib.h"
#include "mailer/document/session.h"
#include "mailer/editing/status.h"

namespace kv::mailer::editing {

// Sets the script manager's language and gives its plug-in.
Status PluginFor(IKvScriptManager* manager, const std::u16string& language, ComPtr<IKvScriptPlugin>* out);
// The same with the session's script manager.
Status PluginFor(const document::Session& session, const std::u16string& language, ComPtr<IKvScriptPlugin>* out);

// A text as a string literal of the merge language: in double quotes, each
// double quote written as \" so that the text cannot end the literal. The
// language has no way to write a line break or a final backslash in a
// literal: nullopt then.
std::optional<std::u16string> QuotedLiteral(std::u16string_view text);

// Field list: the text a chosen field inserts; wrapped in the plug-in's
// delimiters when the caret is outside a script block. Empty when no field
// is chosen.
Status FieldListText(IKvScriptPlugin* plugin, const std::u16string& field, bool caretInScript, std::u16string* text);

// Insert IF.
inline constexpr std::array<std::u16string_view, 10> kComparisons = {
    u"Equals",    u"Not Equal to", u"Less Than", u"Greater Than", u"Less Than or Equal", u"Greater Than or Equal",
    u"Contains", u"Does Not Contain", u"IsEmpty",  u"Is Not Empty"};
inline constexpr std::u16string_view kEnterComparisonText = u"Please enter some comparison text";
inline constexpr std::u16string_view kBuiltInLanguage = u"KvMailer";

struct IfEntries {
  std::u16string field;
  int comparison = 0;  // index into kComparisons; the plug-in's operator is index + 1
  std::u16string compareText;
  bool caseSensitive = false;
  bool thenIsText = true;
  std::u16string thenText, thenField;
  bool elseIsText = true;
  std::u16string elseText, elseField;
};

// Which controls of the IF dialog are enabled.
struct IfControls {
  bool compareText = true;
  bool thenRadios = true, thenText = true, thenField = false;
  bool elseRadios = true, elseText = true, elseField = false;
  bool insert = true;
  bool operator==(const IfControls&) const = default;
};
IfControls IfDialogControls(bool filterMode, const IfEntries& e, bool hasFields);

// The outcome of pressing Insert: close with the statement, or stay open
// with the user's entries and show `message`.
struct DialogResult {
  bool close = false;
  std::u16string statement;
  std::u16string message;
  bool focusCompare = false;  // IF: the focus goes to the compare text
};

// The type (VARTYPE) of a field of the project's source, by name.
using FieldTypeOf = std::function<Status(const std::u16string& name, VARTYPE* type)>;
FieldTypeOf ProviderFieldTypes(IKvDataProvider* provider);

// In filter mode only the condition matters: THEN and ELSE are the
// plug-in's field text for no field.
DialogResult ComposeIf(const IfEntries& e, bool filterMode, IKvScriptPlugin* plugin, const FieldTypeOf& typeOf);

// Attach File.
struct AttachEntries {
  bool fromFile = true;  // else the file named by a data field
  std::u16string path;
  std::u16string field;
  bool isInline = false;
  std::u16string contentId;
};

struct AttachControls {
  bool ok = true, path = true, browse = true, field = false, contentId = false;
  bool operator==(const AttachControls&) const = default;
};
AttachControls AttachDialogControls(const AttachEntries& e, bool hasFields);

inline constexpr std::u16string_view kFileMissingQuestion = u"File does not exist. Insert anyway ?";
inline constexpr std::u16string_view kUnwritableFileName =
    u"This file name cannot be written in an attachment statement: it holds a line break or ends with a backslash.";
inline constexpr std::u16string_view kUnwritableText =
    u"This text cannot be inserted: it holds a line break or ends with a backslash.";

using PathExists = std::function<bool(const std::u16string& path)>;
using AskQuestion = std::function<Answer(const std::u16string& question)>;
bool FileExists(const std::u16string& path);

DialogResult ComposeAttach(const AttachEntries& e, IKvScriptPlugin* plugin, const PathExists& exists,
                           const AskQuestion& ask);

}  // namespace kv::mailer::editing
