/*
 * Converts between the condition a user edits and the whole statement a project stores, and
 * decides whether an edited condition may be stored. ComposeFilter and ReadStoredFilter are the
 * two directions, and they depend on the same fixed spelling of the THEN/ELSE tail. AcceptFilter
 * composes the statement, has the parser read it with the data provider attached, and refuses it
 * if it fails to parse or carries attachments. The remaining functions serve the build menu. No
 * state is kept between calls.
 */
#include "mailer/editing/filter_logic.h"

#include "mailer/document/engine_errors.h"

namespace kv::mailer::editing {

namespace {

constexpr std::u16string_view kBlanks = u" \t\r\n\v\f";

std::u16string_view Trim(std::u16string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::u16string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::u16string_view TrimRight(std::u16string_view s) {
  size_t e = s.find_last_not_of(kBlanks);
  return e == std::u16string_view::npos ? std::u16string_view() : s.substr(0, e + 1);
}

// The position of the THEN that ends a condition: the one that opens the
// stored tail when the text has it, else the last THEN; npos when none.
size_t ConditionEnd(std::u16string_view s) {
  size_t include = s.rfind(u"THEN \"1\" ELSE \"0\"");
  size_t exclude = s.rfind(u"THEN \"0\" ELSE \"1\"");
  if (include != std::u16string_view::npos || exclude != std::u16string_view::npos) {
    if (include == std::u16string_view::npos) return exclude;
    if (exclude == std::u16string_view::npos) return include;
    // With both tails present the later one ends the statement; the earlier one lies inside the
    // condition.
    return std::max(include, exclude);
  }
  return s.rfind(u"THEN");
}

}  // namespace

// The spacing of the tail matters, because ReadStoredFilter finds the digit at a fixed distance
// from THEN. The condition "x = 1" with exclude set becomes <%IF x = 1 THEN "0" ELSE "1" END IF%>.
std::u16string ComposeFilter(std::u16string_view condition, bool exclude, std::u16string_view open,
                             std::u16string_view close) {
  std::u16string_view cond = Trim(condition);
  if (cond.empty()) return {};
  std::u16string s(open);
  s += u"IF ";
  s += cond;
  s += exclude ? u" THEN \"0\" ELSE \"1\"" : u" THEN \"1\" ELSE \"0\"";
  s += u" END IF";
  s += close;
  return s;
}

StoredFilter ReadStoredFilter(std::u16string_view expression) {
  StoredFilter f;
  size_t ifPos = expression.find(u"IF");
  if (ifPos == std::u16string_view::npos) return f;
  // Skips the two letters of IF; one following blank goes next, and Trim removes the others.
  std::u16string_view rest = expression.substr(ifPos + 2);
  if (!rest.empty() && rest.front() == u' ') rest.remove_prefix(1);
  size_t then = ConditionEnd(rest);
  if (then == std::u16string_view::npos) return f;
  // "THEN", a blank and a double quote come before the digit that a record
  // matching the condition yields.
  f.exclude = !(then + 6 < rest.size() && rest[then + 6] == u'1');
  f.condition = std::u16string(Trim(rest.substr(0, then)));
  return f;
}

std::u16string ConditionOfIfStatement(std::u16string_view statement) {
  // The min keeps substr from throwing when the statement is shorter than three characters.
  std::u16string_view s = statement.substr(std::min<size_t>(3, statement.size()));  // "IF "
  size_t then = s.rfind(u"THEN");
  if (then != std::u16string_view::npos) s = s.substr(0, then);
  return std::u16string(Trim(s));
}

BuildMenuState BuildMenu(std::u16string_view editorText) {
  const bool empty = Trim(editorText).empty();
  return {empty, !empty, !empty};
}

std::u16string ConditionInsertion(Joiner joiner, std::u16string_view condition) {
  std::u16string s;
  // A joined condition starts on a new line, and its trailing blanks are dropped; a first
  // condition goes in unchanged.
  if (joiner == Joiner::And) s = u"\r\n AND ";
  if (joiner == Joiner::Or) s = u"\r\n OR ";
  s += joiner == Joiner::First ? condition : TrimRight(condition);
  return s;
}

FilterCheck AcceptFilter(std::u16string_view editorText, bool exclude, IKvParser* parser, IKvDataProvider* provider) {
  FilterCheck r;
  if (Trim(editorText).empty()) {
    r.ok = true;
    return r;
  }
  if (!parser) {
    r.message = u"Unknown exception during parsing the expression";
    return r;
  }
  // These delimiters stand unless the parser also offers IKvScriptPlugin and returns non-empty
  // ones.
  Bstr open(u"<%"), close(u"%>");
  ComPtr<IKvScriptPlugin> plugin;
  if (SUCCEEDED(ComPtr<IKvParser>(parser).As(&plugin))) {
    Bstr o, c;
    if (SUCCEEDED(plugin->get_ScopeKeyword1(&o)) && !o.empty()) open = o;
    if (SUCCEEDED(plugin->get_ScopeKeyword2(&c)) && !c.empty()) close = c;
  }
  const std::u16string filter = ComposeFilter(editorText, exclude, open.view(), close.view());
  parser->putref_DataProvider(provider);
  HRESULT hr = parser->Parse(Bstr(filter));
  // The error text is fetched before the next parser call, which could replace the pending error
  // information.
  std::u16string failure = FAILED(hr) ? document::EngineErrorText(hr) : std::u16string();
  parser->putref_DataProvider(nullptr);  // the parser holds no reference to it
  if (FAILED(hr)) {
    r.message = std::move(failure);
    return r;
  }
  ComPtr<IKvAttachments> attachments;
  LONG count = 0;
  if (FAILED(parser->get_Attachments(attachments.ReleaseAndGetAddressOf())) || !attachments ||
      FAILED(attachments->get_Count(&count))) {
    kv::TakeErrorDescription();
    r.message = u"Unknown exception during parsing the expression";
    return r;
  }
  // A statement can parse and still attach files, so a successful Parse alone is not enough.
  if (count > 0) {
    r.message = u"Error in expression:\n" + std::u16string(kAttachmentsNotAllowed);
    return r;
  }
  r.ok = true;
  r.filter = filter;
  return r;
}

}  // namespace kv::mailer::editing
