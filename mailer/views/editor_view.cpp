/*
 * Carries the script syntax of a project's language from its plug-in into a text control, and uses
 * the delimiters again when a statement is inserted. ConfigureEditor finds the plug-in through the
 * script manager, reads its syntax as a whole and copies it over before the control loads its
 * settings. InsertStatement tests the caret with the control's own delimiters but wraps with the
 * plug-in's, so the control should be configured for that plug-in first.
 */
#include "mailer/views/editor_view.h"

#include <algorithm>

namespace kv::mailer::views {

// Everything is gathered in locals and moved to `out` only after the last call has succeeded, so a
// failure part way leaves the caller's syntax as it was.
HRESULT ReadScriptSyntax(IKvScriptPlugin* plugin, ScriptSyntax* out) {
  if (!plugin || !out) return E_POINTER;
  ScriptSyntax s;
  VARIANT_BOOL cs = VARIANT_FALSE;
  Bstr open, close, comments, single;
  HRESULT hr;
  if (FAILED(hr = plugin->get_CaseSensitive(&cs))) return hr;
  if (FAILED(hr = plugin->get_ScopeKeyword1(&open))) return hr;
  if (FAILED(hr = plugin->get_ScopeKeyword2(&close))) return hr;
  if (FAILED(hr = plugin->get_Comments(&comments))) return hr;
  if (FAILED(hr = plugin->get_SingleLineComments(&single))) return hr;
  ComPtr<IStrColl> words;
  if (FAILED(hr = plugin->get_Keywords(words.ReleaseAndGetAddressOf()))) return hr;
  if (words) {
    LONG n = 0;
    if (FAILED(hr = words->get_Count(&n))) return hr;
    // Items are numbered from 1 to n inclusive. The line feed goes before every word but the
    // first, so "If" and "Then" become two lines with nothing after the second.
    for (LONG i = 1; i <= n; ++i) {
      Bstr w;
      if (FAILED(hr = words->get_Item(i, &w))) return hr;
      if (i > 1) s.keywords += u'\n';
      s.keywords += w.str();
    }
  }
  s.caseSensitive = cs != VARIANT_FALSE;
  s.scopeOpen = open.str();
  s.scopeClose = close.str();
  s.comments = comments.str();
  s.singleLineComments = single.str();
  *out = std::move(s);
  return S_OK;
}

// `out` must not be null: it is cleared before any check, so each return without a plug-in leaves
// it null.
HRESULT PluginForProject(IKvProject* project, IKvScriptManager* scripts, ComPtr<IKvScriptPlugin>* out) {
  *out = nullptr;
  if (!project || !scripts) return S_OK;
  Bstr language;
  HRESULT hr = project->get_ScriptLanguage(&language);
  if (FAILED(hr)) return hr;
  // The plug-in is asked for without naming a language, so the manager has to be switched first.
  // The switch outlasts this call.
  if (FAILED(hr = scripts->put_DefaultEngine(language))) return hr;
  // A language whose plug-in cannot be had configures nothing.
  if (FAILED(scripts->get_ScriptPlugin(out->ReleaseAndGetAddressOf()))) *out = nullptr;
  return S_OK;
}

namespace {
// A null project or a failed query counts as not open.
bool ProjectOpen(IKvProject* project) {
  VARIANT_BOOL open = VARIANT_FALSE;
  return project && SUCCEEDED(project->get_IsProjectOpen(&open)) && open != VARIANT_FALSE;
}
}  // namespace

HRESULT ConfigureEditor(IKvTextEdit* edit, IKvProject* project, IKvScriptManager* scripts) {
  if (!edit) return E_POINTER;
  HRESULT hr;
  if (ProjectOpen(project)) {
    ComPtr<IKvScriptPlugin> plugin;
    if (FAILED(hr = PluginForProject(project, scripts, &plugin))) return hr;
    ScriptSyntax s;
    // A plug-in whose syntax cannot be read is treated like a missing one: the control keeps its
    // syntax and still loads its settings below.
    if (plugin && SUCCEEDED(ReadScriptSyntax(plugin.get(), &s))) {
      if (FAILED(hr = edit->put_CaseSensitive(s.caseSensitive ? VARIANT_TRUE : VARIANT_FALSE))) return hr;
      if (FAILED(hr = edit->put_ScopeKeywords1(Bstr(s.scopeOpen)))) return hr;
      if (FAILED(hr = edit->put_ScopeKeywords2(Bstr(s.scopeClose)))) return hr;
      if (FAILED(hr = edit->put_Comments(Bstr(s.comments)))) return hr;
      if (FAILED(hr = edit->put_SingleLineComments(Bstr(s.singleLineComments)))) return hr;
      if (FAILED(hr = edit->put_Keywords(Bstr(s.keywords)))) return hr;
    }
  }
  if (FAILED(hr = edit->put_RegistryPath(Bstr(kScriptEditorPath)))) return hr;
  return edit->LoadSettings();
}

HRESULT LoadBody(IKvTextEdit* edit, const Bstr& text, bool enabled) {
  if (!edit) return E_POINTER;
  HRESULT hr;
  if (FAILED(hr = edit->ClearUndoBuffer())) return hr;
  if (FAILED(hr = edit->SetSel(0, 0))) return hr;
  if (FAILED(hr = edit->put_Text(text))) return hr;
  return edit->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
}

// Walks the blocks pair by pair from the start. With "<%" and "%>", the text "a<%b%>c<%d" opens at
// 1, closes at 4, opens again at 7 and finds no further close, so the result is true.
bool IsCaretInScript(std::u16string_view text, std::u16string_view open, std::u16string_view close) {
  if (open.empty() || close.empty()) return false;
  size_t p = text.find(open);
  while (p != std::u16string_view::npos) {
    // Searching behind the opening delimiter keeps it from being taken for its own close when both
    // are the same string.
    const size_t c = text.find(close, p + open.size());
    if (c == std::u16string_view::npos) return true;
    p = text.find(open, c + close.size());
  }
  return false;
}

HRESULT IsCaretInScript(IKvTextEdit* edit, bool* inside) {
  if (!edit || !inside) return E_POINTER;
  *inside = false;
  // Only the text before the start of the selection counts. A negative start is taken as 0 and one
  // past the end as the text's length, which keeps substr in range.
  LONG start = 0, end = 0;
  Bstr text, open, close;
  HRESULT hr;
  if (FAILED(hr = edit->GetSel(&start, &end))) return hr;
  if (FAILED(hr = edit->get_Text(&text))) return hr;
  if (FAILED(hr = edit->get_ScopeKeywords1(&open))) return hr;
  if (FAILED(hr = edit->get_ScopeKeywords2(&close))) return hr;
  // GetSel counts a line break as two, as Text holds it.
  const size_t cut = start < 0 ? 0 : std::min<size_t>(static_cast<size_t>(start), text.length());
  *inside = IsCaretInScript(text.view().substr(0, cut), open.view(), close.view());
  return S_OK;
}

std::u16string StatementAtCaret(std::u16string_view statement, bool caretInScript, std::u16string_view open,
                                std::u16string_view close) {
  if (caretInScript) return std::u16string(statement);
  std::u16string s(open);
  s += statement;
  s += close;
  return s;
}

HRESULT InsertStatement(IKvTextEdit* edit, IKvScriptPlugin* plugin, std::u16string_view statement) {
  if (!edit || !plugin) return E_POINTER;
  bool inside = false;
  HRESULT hr = IsCaretInScript(edit, &inside);
  if (FAILED(hr)) return hr;
  Bstr open, close;
  if (!inside) {
    if (FAILED(hr = plugin->get_ScopeKeyword1(&open))) return hr;
    if (FAILED(hr = plugin->get_ScopeKeyword2(&close))) return hr;
  }
  return edit->ReplaceSel(Bstr(StatementAtCaret(statement, inside, open.view(), close.view())));
}

HRESULT PluginForProject(const document::Session& session, ComPtr<IKvScriptPlugin>* out) {
  return PluginForProject(session.project(), session.scripts(), out);
}

HRESULT ConfigureEditor(IKvTextEdit* edit, const document::Session& session) {
  return ConfigureEditor(edit, session.project(), session.scripts());
}

}  // namespace kv::mailer::views
