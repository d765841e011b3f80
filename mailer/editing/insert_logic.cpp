/*
 * Composes the statements behind the insert dialogs and works out which of their controls are
 * enabled, without touching a window. PluginFor supplies the plug-in for a language, and the
 * Compose functions check the entries, turn them into arguments and let the plug-in write the
 * statement. Failed engine calls become a Status with a text. A DialogResult has close set only
 * when a statement was produced; otherwise it may carry a message. File checks and questions to
 * the user come in as functions from the caller.
 */
#include "mailer/editing/insert_logic.h"

#include <sys/stat.h>

#include "mailer/document/engine_errors.h"

namespace kv::mailer::editing {

namespace {

Status Check(HRESULT hr) {
  if (SUCCEEDED(hr)) return Status::Ok();
  return Status::Error(document::EngineErrorText(hr));
}

// Positions 8 and 9 of the comparison list are the tests that take no comparison text.
bool IsEmptyTest(int comparison) { return comparison == 8 || comparison == 9; }

}  // namespace

// The language must be set first, since the manager then hands out the plug-in of its default
// engine. The setting stays in the manager after the call.
Status PluginFor(IKvScriptManager* manager, const std::u16string& language, ComPtr<IKvScriptPlugin>* out) {
  if (!manager) return Check(E_POINTER);
  if (Status s = Check(manager->put_DefaultEngine(Bstr(language))); !s) return s;
  if (Status s = Check(manager->get_ScriptPlugin(out->ReleaseAndGetAddressOf())); !s) return s;
  if (!*out) return Check(E_FAIL);
  return Status::Ok();
}

Status PluginFor(const document::Session& session, const std::u16string& language, ComPtr<IKvScriptPlugin>* out) {
  return PluginFor(session.scripts(), language, out);
}

std::optional<std::u16string> QuotedLiteral(std::u16string_view text) {
  if (text.find_first_of(u"\r\n") != std::u16string_view::npos) return std::nullopt;
  // A final backslash would escape the closing quote and leave the literal open, so such text is
  // refused. Line breaks are refused as well.
  if (!text.empty() && text.back() == u'\\') return std::nullopt;
  std::u16string s = u"\"";
  for (char16_t c : text) {
    // The text say "Hi" becomes "say \"Hi\"".
    if (c == u'"') s += u'\\';
    s += c;
  }
  s += u'"';
  return s;
}

// The output is cleared first and filled only on success, so a failure never leaves half a text.
// Outside a script block the field text is put between the plug-in's two delimiters.
Status FieldListText(IKvScriptPlugin* plugin, const std::u16string& field, bool caretInScript, std::u16string* text) {
  text->clear();
  if (field.empty()) return Status::Ok();
  if (!plugin) return Check(E_POINTER);
  Bstr result;
  if (Status s = Check(plugin->InsertField(Bstr(field), &result)); !s) return s;
  std::u16string t = result.str();
  if (!caretInScript) {
    Bstr open, close;
    if (Status s = Check(plugin->get_ScopeKeyword1(&open)); !s) return s;
    if (Status s = Check(plugin->get_ScopeKeyword2(&close)); !s) return s;
    t = open.str() + t + close.str();
  }
  *text = std::move(t);
  return Status::Ok();
}

IfControls IfDialogControls(bool filterMode, const IfEntries& e, bool hasFields) {
  IfControls c;
  c.compareText = !IsEmptyTest(e.comparison);
  if (filterMode) {
    c.thenRadios = c.thenText = c.thenField = false;
    c.elseRadios = c.elseText = c.elseField = false;
  } else {
    c.thenText = e.thenIsText;
    c.thenField = !e.thenIsText;
    c.elseText = e.elseIsText;
    c.elseField = !e.elseIsText;
  }
  c.insert = hasFields;
  return c;
}

FieldTypeOf ProviderFieldTypes(IKvDataProvider* provider) {
  // The returned function keeps its own reference to the provider. A null provider is reported
  // when the function is called, not here.
  ComPtr<IKvDataProvider> p(provider);
  return [p](const std::u16string& name, VARTYPE* type) -> Status {
    if (!p) return Check(E_POINTER);
    ComPtr<IKvFields> fields;
    if (Status s = Check(p->get_Fields(fields.ReleaseAndGetAddressOf())); !s) return s;
    if (!fields) return Check(E_FAIL);
    ComPtr<IKvField> field;
    if (Status s = Check(fields->get_Item(Variant::Str(name), field.ReleaseAndGetAddressOf())); !s) return s;
    if (!field) return Check(E_FAIL);
    return Check(field->get_Type(type));
  };
}

DialogResult ComposeIf(const IfEntries& e, bool filterMode, IKvScriptPlugin* plugin, const FieldTypeOf& typeOf) {
  DialogResult r;
  // This check must stay ahead of the plug-in check, because the dialog passes a null plug-in when
  // the text is missing.
  if (e.compareText.empty() && !IsEmptyTest(e.comparison)) {
    r.message = std::u16string(kEnterComparisonText);
    r.focusCompare = true;
    return r;
  }
  if (e.comparison < 0 || e.comparison >= static_cast<int>(kComparisons.size()) || !plugin) {
    r.message = document::EngineErrorText(E_INVALIDARG);
    return r;
  }
  // The case word is written only for text fields.
  int16_t caseFlag = e.caseSensitive ? 1 : 0;
  VARTYPE type = VT_EMPTY;
  if (Status s = typeOf ? typeOf(e.field, &type) : Check(E_POINTER); !s) {
    r.message = s.message;
    return r;
  }
  // The flag is 1 or 0 for a text field, and -1 for other types, where case has no meaning.
  if (type != VT_BSTR) caseFlag = -1;

  // Typed text becomes a quoted literal, and a field goes through the plug-in. In filter mode both
  // parts are made from an empty field name, as only the condition is kept.
  auto part = [&](bool isText, const std::u16string& text, const std::u16string& field,
                  std::u16string* out) -> Status {
    if (!filterMode && isText) {
      std::optional<std::u16string> q = QuotedLiteral(text);
      if (!q) return Status::Error(std::u16string(kUnwritableText));
      *out = std::move(*q);
      return Status::Ok();
    }
    Bstr b;
    if (Status s = Check(plugin->InsertField(Bstr(filterMode ? std::u16string() : field), &b)); !s) return s;
    *out = b.str();
    return Status::Ok();
  };
  std::u16string thenPart, elsePart;
  Status s = part(e.thenIsText, e.thenText, e.thenField, &thenPart);
  if (s) s = part(e.elseIsText, e.elseText, e.elseField, &elsePart);
  if (!s) {
    r.message = s.message;
    return r;
  }
  const std::u16string compare = IsEmptyTest(e.comparison) ? std::u16string() : e.compareText;
  Bstr statement;
  // The plug-in counts comparisons from one and the dialog from zero, so position 8 is sent as 9.
  s = Check(plugin->InsertIf(Bstr(e.field), e.comparison + 1, Bstr(compare), Variant::I2(caseFlag),
                             Variant::Str(thenPart), Variant::Str(elsePart), &statement));
  if (!s) {
    r.message = s.message;
    return r;
  }
  r.close = true;
  r.statement = statement.str();
  return r;
}

AttachControls AttachDialogControls(const AttachEntries& e, bool hasFields) {
  AttachControls c;
  c.path = c.browse = e.fromFile;
  c.field = !e.fromFile;
  // Attaching from a file keeps OK enabled even with an empty path; that is dealt with on
  // accepting.
  c.ok = e.fromFile || hasFields;
  c.contentId = e.isInline;
  return c;
}

bool FileExists(const std::u16string& path) {
  struct stat st;
  // An empty path counts as missing without asking the system.
  return !path.empty() && ::stat(kv::Utf16ToUtf8(path).c_str(), &st) == 0;
}

DialogResult ComposeAttach(const AttachEntries& e, IKvScriptPlugin* plugin, const PathExists& exists,
                           const AskQuestion& ask) {
  DialogResult r;
  std::u16string file;
  if (e.fromFile) {
    std::optional<std::u16string> q = QuotedLiteral(e.path);
    if (!q) {
      r.message = std::u16string(kUnwritableFileName);
      return r;
    }
    // The question is asked only when the file is not found. Any answer but Yes returns with close
    // unset and no message, so the dialog stays open silently.
    if (!(exists && exists(e.path)) && !(ask && ask(std::u16string(kFileMissingQuestion)) == Answer::Yes))
      return r;
    file = std::move(*q);
  } else {
    file = e.field;
  }
  // A Content-Id typed earlier is dropped when the inline box is no longer checked.
  const std::u16string cid = e.isInline ? e.contentId : std::u16string();
  if (!plugin) {
    r.message = document::EngineErrorText(E_POINTER);
    return r;
  }
  Bstr statement;
  if (Status s = Check(plugin->InsertAttach(Bstr(file), Variant::Str(cid), &statement)); !s) {
    r.message = s.message;
    return r;
  }
  r.close = true;
  r.statement = statement.str();
  return r;
}

}  // namespace kv::mailer::editing
