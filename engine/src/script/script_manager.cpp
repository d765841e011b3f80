/*
 * Holds a message text, a script language and a project, and on Parse turns the text into a merged
 * text inside the parser object it owns. The language picks the path: the built-in one goes
 * straight to the parser, JavaScript runs block by block with its output set between the literal
 * parts, and PHP runs the text as one script. On both script paths the output then goes through
 * the parser as a second pass. A non-empty text needs the project set before Parse. One mutex
 * guards the text, language, project and error position and is held for the whole merge, so
 * readers of these on other threads wait until it ends.
 */
#include "engine/src/script/script_manager.h"

#include "engine/src/records/lists.h"
#include "engine/src/records/transfer.h"
#include "engine/src/script/php_engine.h"
#include "engine/src/script/script_object.h"
#include "engine/src/script/script_site.h"
#include "platform/com/create.h"

namespace kv::engine {

namespace {

// Serves both as a language name and as the ProgID prefix under which get_ScriptPlugin looks up
// other languages.
constexpr std::u16string_view kBuiltInLanguage = u"KvMailer";
// These stand in for delimiters the project leaves empty, and they are what the parser is given
// for the second pass over script output.
constexpr std::u16string_view kOpen = u"<%";
constexpr std::u16string_view kClose = u"%>";

// "JScript" is the name that script settings carry for JavaScript;
// "JavaScript" is accepted as well.
constexpr BuiltInEngine kEngines[] = {
    {u"JScript", true},
    {u"JavaScript", false},
    {u"PHPScript", true, true},
};

bool Installed(const BuiltInEngine& e) { return !e.php || script::PhpAvailable(); }

// Literal text between script blocks: braces are written as =7B and =7D,
// which the merge pass turns back.
void AppendLiteralText(std::u16string* out, std::u16string_view s) {
  for (char16_t c : s) {
    // For example, "a{b}" becomes "a=7Bb=7D". Script output does not pass through here, so braces
    // that a script writes reach the parser as they are.
    if (c == u'{') {
      out->append(u"=7B");
    } else if (c == u'}') {
      out->append(u"=7D");
    } else {
      out->push_back(c);
    }
  }
}

// A script block's output after literal text: a leading "%" (which can only
// be written text) must not complete a "<" of the literal text.
void AppendScriptOutput(std::u16string* out, const std::u16string& s) {
  // With "a<" collected so far and "%b" as output, plain joining would give "a<%b" and open a
  // block in the second pass. The result is instead a< followed by a block that holds only the
  // string "%", and then b.
  if (!s.empty() && s.front() == u'%' && !out->empty() && out->back() == u'<') {
    out->append(u"<%\"%\"%>");
    out->append(s, 1);
  } else {
    out->append(s);
  }
}

// Line (0-based) and column (0-based, UTF-16 units) of a position in a text.
void LineAndColumn(std::u16string_view text, size_t pos, LONG* line, LONG* col) {
  LONG n = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i)
    if (text[i] == u'\n') {
      ++n;
      lineStart = i + 1;
    }
  *line = n;
  *col = static_cast<LONG>(pos - lineStart);
}

}  // namespace

const BuiltInEngine* FindBuiltInEngine(std::u16string_view name) {
  for (const auto& e : kEngines)
    if (name == e.name && Installed(e)) return &e;
  return nullptr;
}

KvScriptManagerImpl::KvScriptManagerImpl() {
  auto list = StrCollImpl::Create();
  TransferWriter w;
  // The count starts at 1 for the built-in language and must equal the number of strings written
  // below, so both loops use the same condition. With PHP available it is 3, otherwise 2.
  uint32_t n = 1;
  for (const auto& e : kEngines) n += e.listed && Installed(e) ? 1 : 0;
  w.U32(n);
  w.Str(kBuiltInLanguage);
  for (const auto& e : kEngines)
    if (e.listed && Installed(e)) w.Str(std::u16string_view(e.name));
  list->Load(w.ToStream().get());
  engines_ = list;
  HRESULT hr = CreateEngineObject(CLSID_KvParser, &parser_);
  if (FAILED(hr)) throw EngineError{hr};
}

HRESULT KvScriptManagerImpl::get_Text(Bstr* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = text_.str();
  return S_OK;
}

HRESULT KvScriptManagerImpl::put_Text(const Bstr& v) {
  std::lock_guard lock(mutex_);
  text_ = v.str();
  return S_OK;
}

HRESULT KvScriptManagerImpl::get_Engines(IStrColl** out) {
  if (!out) return E_POINTER;
  return engines_.CopyTo(out);
}

HRESULT KvScriptManagerImpl::get_DefaultEngine(Bstr* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = engine_.str();
  return S_OK;
}

HRESULT KvScriptManagerImpl::put_DefaultEngine(const Bstr& v) {
  std::lock_guard lock(mutex_);
  engine_ = v.str();
  return S_OK;
}

HRESULT KvScriptManagerImpl::get_Project(IKvProject** out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  return project_.CopyTo(out);
}

HRESULT KvScriptManagerImpl::putref_Project(IKvProject* p) {
  // Declared before the lock, so it is destroyed after it: the former project is released with the
  // mutex already free.
  ComPtr<IKvProject> old;
  std::lock_guard lock(mutex_);
  old = std::move(project_);
  project_ = p;
  return S_OK;
}

HRESULT KvScriptManagerImpl::get_Parser(IKvParser** out) {
  if (!out) return E_POINTER;
  return parser_.CopyTo(out);
}

HRESULT KvScriptManagerImpl::get_ErrorLine(LONG* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = errorLine_;
  return S_OK;
}

HRESULT KvScriptManagerImpl::get_ErrorCol(LONG* out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  *out = errorCol_;
  return S_OK;
}

HRESULT KvScriptManagerImpl::get_ScriptPlugin(IKvScriptPlugin** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return EngineMethod([&] {
    SetErrorInfo(0, nullptr);
    std::lock_guard lock(mutex_);
    if (engine_.empty()) RaiseEngineError(E_FAIL, msg::ScriptNoEngine);
    ComPtr<IKvScriptPlugin> plugin;
    if (engine_ == kBuiltInLanguage) {
      ComPtr<IKvParser> parser;
      HRESULT hr = CreateEngineObject(CLSID_KvParser, &parser);
      RaiseEngineError(hr, hr);
      hr = parser.As(&plugin);
      RaiseEngineError(hr, hr);
    } else {
      CLSID clsid;
      // For JScript this looks up "KvMailer.JScript".
      HRESULT hr = CLSIDFromProgID(std::u16string(kBuiltInLanguage) + u"." + engine_.str(), &clsid);
      if (FAILED(hr)) RaiseEngineError(E_FAIL, hr);
      hr = kv::CreateInstance(clsid, &plugin);
      if (FAILED(hr) || !plugin) RaiseEngineError(E_FAIL, FAILED(hr) ? hr : E_FAIL);
    }
    VARIANT_BOOL open = VARIANT_FALSE;
    // Without an open project the plugin keeps the scope keywords it was created with.
    if (project_ && SUCCEEDED(project_->get_IsProjectOpen(&open)) && FromVariantBool(open)) {
      Bstr o, c;
      project_->get_ScriptOpenDelim(&o);
      project_->get_ScriptCloseDelim(&c);
      plugin->put_ScopeKeyword1(o);
      plugin->put_ScopeKeyword2(c);
    }
    *out = plugin.Detach();
  });
}

void KvScriptManagerImpl::SetScopeKeywords(const Bstr& open, const Bstr& close) {
  ComPtr<IKvScriptPlugin> plugin;
  if (SUCCEEDED(parser_.As(&plugin))) {
    plugin->put_ScopeKeyword1(open);
    plugin->put_ScopeKeyword2(close);
  }
}

HRESULT KvScriptManagerImpl::Parse() {
  std::lock_guard lock(mutex_);
  errorLine_ = 0;
  errorCol_ = 0;
  // A stale error object must not describe a failure of this merge.
  SetErrorInfo(0, nullptr);
  return EngineMethod([&] { return ParseLocked(); });
}

// Expects mutex_ to be held by the caller, as Parse does.
HRESULT KvScriptManagerImpl::ParseLocked() {
  if (text_.empty()) {
    parser_->Parse(Bstr(u""));
    return S_OK;
  }
  if (!project_) RaiseEngineError(msg::DpDbClosed, msg::DpDbClosed);
  ComPtr<IKvDataProvider> provider;
  project_->get_DataProvider(provider.ReleaseAndGetAddressOf());
  provider_ = provider;
  parser_->putref_DataProvider(provider.get());

  if (engine_.empty()) {
    Bstr language;
    project_->get_ScriptLanguage(&language);
    // The project's language is stored as the default engine, so later merges keep it even when
    // the project's setting changes.
    engine_ = language.str();
  }
  if (engine_.empty()) RaiseEngineError(msg::ScriptNoEngine, msg::ScriptNoEngine);

  Bstr open, close;
  project_->get_ScriptOpenDelim(&open);
  project_->get_ScriptCloseDelim(&close);
  // Scanning needs delimiters: a project without them uses the defaults.
  std::u16string openDelim = open.empty() ? std::u16string(kOpen) : open.str();
  std::u16string closeDelim = close.empty() ? std::u16string(kClose) : close.str();

  if (engine_ == kBuiltInLanguage) {
    SetScopeKeywords(Bstr(openDelim), Bstr(closeDelim));
    HRESULT hr = parser_->Parse(text_);
    if (FAILED(hr)) {
      // The error position is where the merged text stopped.
      ComPtr<IErrorInfo> info;
      // GetErrorInfo takes the error object off the thread, so it is put back below for the caller
      // to read.
      GetErrorInfo(0, info.ReleaseAndGetAddressOf());
      Bstr parsed;
      parser_->get_ParsedText(&parsed);
      LineAndColumn(parsed.view(), parsed.length(), &errorLine_, &errorCol_);
      SetErrorInfo(0, info.get());
      return hr;
    }
    return S_OK;
  }
  const BuiltInEngine* engine = FindBuiltInEngine(engine_.view());
  if (!engine) RaiseEngineError(msg::ScriptNoEngine, msg::ScriptNoEngine);
  // PHP gets the text without a search for delimiters, so the project's own play no part here.
  if (engine->php) return RunWholeText();
  return RunScripts(openDelim, closeDelim);
}

HRESULT KvScriptManagerImpl::RunWholeText() {
  // Results of an earlier record must not survive a failure of this one.
  parser_->Parse(Bstr(u""));
  SetErrorInfo(0, nullptr);

  auto mailer = KvScriptObjectImpl::Create();
  mailer->SetMaxOutput(limits_.maxOutput);
  KvScriptSite site(mailer.get());
  ComPtr<IKvFields> fields;
  if (provider_ && FAILED(provider_->get_Fields(fields.ReleaseAndGetAddressOf()))) {
    // Failing to get the fields does not stop the merge: the script runs without them, and the
    // error object is cleared so that it cannot describe a later failure.
    fields = nullptr;
    SetErrorInfo(0, nullptr);
  }
  mailer->SetFields(fields.get());

  // What the script echoes is written text, like mailer->write.
  script::PhpEcho echo = [&mailer](std::u16string_view text) {
    // A failed write returns false, which makes the PHP engine end the script. Capturing by
    // reference works because RunPhp joins its thread before it returns.
    return SUCCEEDED(mailer->write(Bstr(std::u16string(text))));
  };
  script::ScriptError error;
  if (!script::RunPhp(text_.view(), site.GetItem(u"mailer"), limits_.engine, echo, &error)) {
    // An engine that could not start is raised as an error of its own and leaves the error
    // position at 0, as there is no script line to point to.
    if (error.engineFailed) RaiseEngineError(msg::ScriptInitFailed, msg::ScriptInitFailed);
    // PHP names the line of a failure (1-based), never its column.
    site.OnScriptError(error);
    errorLine_ = site.ErrorLine();
    errorCol_ = site.ErrorCol();
    return SCRIPT_E_REPORTED;
  }
  // The project's delimiters mark scripts in the source text only; what a script writes is parsed
  // with the default ones.
  SetScopeKeywords(Bstr(kOpen), Bstr(kClose));
  return parser_->Parse(Bstr(mailer->Output()));
}

HRESULT KvScriptManagerImpl::RunScripts(const std::u16string& open, const std::u16string& close) {
  // Results of an earlier record must not survive a failure of this one.
  parser_->Parse(Bstr(u""));
  SetErrorInfo(0, nullptr);

  auto mailer = KvScriptObjectImpl::Create();
  mailer->SetMaxOutput(limits_.maxOutput);
  KvScriptSite site(mailer.get());
  ComPtr<IKvFields> fields;
  if (provider_ && FAILED(provider_->get_Fields(fields.ReleaseAndGetAddressOf()))) {
    fields = nullptr;
    SetErrorInfo(0, nullptr);
  }
  mailer->SetFields(fields.get());

  // One engine runs all blocks of the text in order.
  auto engine = script::JsEngine::Create(limits_.engine);
  if (!engine || !engine->AddNamedItem("mailer", site.GetItem(u"mailer")))
    RaiseEngineError(msg::ScriptInitFailed, msg::ScriptInitFailed);

  const std::u16string_view text = text_.view();
  std::u16string result;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(open, pos);
    if (at == std::u16string_view::npos) break;
    // Cleared for each block, so that Output() below holds the text of this block alone.
    mailer->ClearOutput();
    AppendLiteralText(&result, text.substr(pos, at - pos));
    size_t start = at + open.size();
    // This is a plain text search that knows nothing of script syntax: a close delimiter inside a
    // string of the script ends the block too.
    size_t end = text.find(close, start);
    if (end == std::u16string_view::npos) {
      engine.reset();
      RaiseEngineError(msg::ScriptUnmatchedTag, msg::ScriptUnmatchedTag);
    }
    script::ScriptError error;
    if (!engine->Run(text.substr(start, end - start), &error)) {
      engine.reset();
      // The script's position within the text: its first line continues the
      // line of the open delimiter.
      LONG line, col;
      LineAndColumn(text, start, &line, &col);
      if (error.line == 0) {
        error.column += col;
      }
      error.line += line;
      site.OnScriptError(error);
      errorLine_ = site.ErrorLine();
      errorCol_ = site.ErrorCol();
      return SCRIPT_E_REPORTED;
    }
    AppendScriptOutput(&result, mailer->Output());
    // Checks the running total of literal text and the output of all blocks so far, since the
    // mailer's own output starts afresh with each block.
    if (result.size() > limits_.maxOutput)
      RaiseEngineErrorText(E_OUTOFMEMORY, msg::ScriptTitle, u"The scripts' output is larger than allowed");
    pos = end + close.size();
  }
  engine.reset();
  // The rest after the last block, or the whole text when it has no block; it may be empty.
  AppendLiteralText(&result, text.substr(pos));

  SetScopeKeywords(Bstr(kOpen), Bstr(kClose));
  return parser_->Parse(Bstr(std::move(result)));
}

}  // namespace kv::engine

KV_ENGINE_CLASS(KvScriptManager, kv::engine::KvScriptManagerImpl);
