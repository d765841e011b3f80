// The message editor views without a window: how a view configures its
// editor control for the project's script language, loads a body into it,
// and where the caret stands relative to the language's script blocks.
// The control is reached through its COM interface only (IKvTextEdit), so
// the tests drive these rules over a stand-in control.
#pragma once
#include <string>
#include <string_view>

#include "editor/KvEditLib.h"
#include "engine/KvEngineLib.h"
#include "mailer/document/session.h"

namespace kv::mailer::views {

// Where both editors keep their colours and find history in the settings
// store.
inline constexpr std::u16string_view kScriptEditorPath = u"Software\\Korvo Software\\Korvo Mailer\\ScriptEditor";

// What a script language tells the editor about its syntax.
struct ScriptSyntax {
  bool caseSensitive = false;
  std::u16string scopeOpen, scopeClose;  // the script-block delimiters
  std::u16string comments, singleLineComments;
  std::u16string keywords;  // one per line, no line feed after the last
};
HRESULT ReadScriptSyntax(IKvScriptPlugin* plugin, ScriptSyntax* out);

// Points the script manager at the project's language and gives its
// plug-in; null (with S_OK) when the language has none.
HRESULT PluginForProject(IKvProject* project, IKvScriptManager* scripts, ComPtr<IKvScriptPlugin>* out);
// The same for the session's project and script manager.
HRESULT PluginForProject(const document::Session& session, ComPtr<IKvScriptPlugin>* out);

// With a project open, the control takes the syntax of the project's
// language (every property, empty ones included, so nothing of a previous
// language stays); without a plug-in it keeps what it had. In every case the
// control then reads its colours from kScriptEditorPath. A refused call ends
// the configuration with its HRESULT.
HRESULT ConfigureEditor(IKvTextEdit* edit, IKvProject* project, IKvScriptManager* scripts);
// The same for the session's project and script manager.
HRESULT ConfigureEditor(IKvTextEdit* edit, const document::Session& session);

// A body put into the control as the view loads it: the undo buffer cleared,
// the caret at the start, the text, then the enabled state. A put of the
// whole text is no edit of the user's: the control neither records it for
// Undo nor reports it as a change.
HRESULT LoadBody(IKvTextEdit* edit, const Bstr& text, bool enabled);

// Whether the caret, after `beforeCaret`, stands inside an open script
// block: an opening delimiter with no closing one after it. Never inside
// when either delimiter is empty.
bool IsCaretInScript(std::u16string_view beforeCaret, std::u16string_view open, std::u16string_view close);
// The same for the control's caret (the start of its selection) and its own
// delimiters.
HRESULT IsCaretInScript(IKvTextEdit* edit, bool* inside);

// The statement an insert dialog composed, as it goes in at the caret:
// wrapped in the delimiters unless the caret is already inside a block.
std::u16string StatementAtCaret(std::u16string_view statement, bool caretInScript, std::u16string_view open,
                                std::u16string_view close);
// Replaces the control's selection with `statement`, wrapped as above in the
// plug-in's delimiters.
HRESULT InsertStatement(IKvTextEdit* edit, IKvScriptPlugin* plugin, std::u16string_view statement);

}  // namespace kv::mailer::views
