/*
 * Builds the text a data provider opens, then runs the opening with its error handling.
 * ConnectionFor turns a name, a path or a joined section into a provider string, taking braces
 * from OdbcAttributeValue and doubled quotes from AdoQuoted. The text from ReadFileDsn fits as the
 * value for its file kinds, and its own result fits the two openers. FieldNames has something to
 * read only after an opening has produced a record set. Nothing is kept here between calls: state
 * lives in the provider and in the thread's COM error object.
 */
#include "mailer/document/source_openers.h"

#include <cstdio>
#include <memory>

#include "platform/text/text.h"

namespace kv::mailer::document {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool NeedsBraces(std::u16string_view v) {
  // An empty value must leave here, because front() and back() are undefined on an empty view.
  if (v.empty()) return false;
  if (v.find_first_of(u";{}") != std::u16string_view::npos) return true;
  // A leading quote would start ADO quoting; blanks at either end are
  // trimmed away by the parsers.
  return v.front() == u'"' || v.front() == u'\'' || IsBlank(v.front()) || IsBlank(v.back());
}

// A value in braces whose inner closing braces are all doubled, as ODBC
// writes one.
bool IsWellBraced(std::u16string_view v) {
  // With fewer than two characters, size() - 2 below would wrap round. "{a}}b}" passes, its inner
  // "a}}b" holding one doubled brace; "{a}b}" fails on the single brace, and "{a}}" fails because
  // its inner "a}" ends on an unpaired one.
  if (v.size() < 2 || v.front() != u'{' || v.back() != u'}') return false;
  std::u16string_view inner = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != u'}') continue;
    if (i + 1 < inner.size() && inner[i + 1] == u'}') {
      // Steps over the second brace of the pair, so "}}}" counts as one pair and a single brace
      // and is refused.
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// `v` between `open` and `close`, each `close` inside doubled so that it
// stands for itself and cannot end the enclosure early.
std::u16string Enclosed(std::u16string_view v, char16_t open, char16_t close) {
  std::u16string out(1, open);
  for (char16_t c : v) {
    out += c;
    if (c == close) out += close;
  }
  out += close;
  return out;
}

// ADO quoting for the value of Extended Properties.
std::u16string AdoQuoted(std::u16string_view v) { return Enclosed(v, u'"', u'"'); }

// One line of an [ODBC] section as an attribute; nullopt for a line that
// cannot be one (a key holding a separator or a brace).
std::optional<std::u16string> SectionLine(std::u16string_view line) {
  const size_t eq = line.find(u'=');
  // Without "=" the position is npos and the key is the whole line, so "; note" is dropped by the
  // next test while a bare word passes unchanged.
  std::u16string_view key = line.substr(0, eq);
  if (key.find_first_of(u";{}") != std::u16string_view::npos) return std::nullopt;
  if (eq == std::u16string_view::npos) return std::u16string(line);
  // The trimmed value serves the decision and the bracing; a line that needs neither is returned
  // as written. "PWD=a;b" becomes "PWD={a;b}", while "PWD={a;b}" is kept, since bracing it again
  // would make its braces part of the value.
  std::u16string_view value = Trim(line.substr(eq + 1));
  if (IsWellBraced(value) || !NeedsBraces(value)) return std::u16string(line);
  return std::u16string(key) + u"=" + OdbcAttributeValue(value);
}

}  // namespace

LoginCredentials::~LoginCredentials() {
  // Through a volatile pointer the writes cannot be dropped as dead stores to memory that is about
  // to be released.
  volatile char16_t* p = password.data();
  for (size_t i = 0; i < password.size(); ++i) p[i] = u'\0';
}

LoginDialogLayout LayoutFor(LoginMode mode) {
  LoginDialogLayout l;
  l.title = u"Password Required";
  if (mode == LoginMode::LoginAndPassword) {
    l.firstLabel = u"&Login";
    l.firstMasked = false;
    l.secondShown = true;
    l.secondLabel = u"&Password";
  } else {
    // The defaults of LoginDialogLayout supply the rest of this mode: the first edit masked, the
    // second hidden.
    l.firstLabel = u"Enter database pass&word:";
  }
  return l;
}

std::u16string OdbcAttributeValue(std::u16string_view value) {
  // Braces already present count as ordinary characters: "{x}" becomes "{{x}}}". That is why
  // SectionLine asks IsWellBraced before it calls this.
  return NeedsBraces(value) ? Enclosed(value, u'{', u'}') : std::u16string(value);
}

ConnectionSpec ConnectionFor(SourceKind kind, std::u16string_view value) {
  switch (kind) {
    case SourceKind::OdbcDsn: return {u"Provider=MSDASQL;Data Source=" + OdbcAttributeValue(value), dtAdo};
    // A joined section holds several attributes, so it is quoted as a whole; braces would turn it
    // into a single value.
    case SourceKind::OdbcFileDsn: return {u"Provider=MSDASQL;Extended Properties=" + AdoQuoted(value), dtAdo};
    case SourceKind::Access:
      return {u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + OdbcAttributeValue(value), dtAdo};
    case SourceKind::ExcelOdbc:
      // Two layers, inner one first: the path is braced as an attribute value, then the whole
      // attribute is quoted. C:\a;b.xls gives Extended Properties="DBQ={C:\a;b.xls}".
      return {u"Provider=MSDASQL;DRIVER=Microsoft Excel Driver (*.xls);Extended Properties=" +
                  AdoQuoted(u"DBQ=" + OdbcAttributeValue(value)),
              dtAdo};
    case SourceKind::ExcelDirect: return {std::u16string(value), dtDXl};
    case SourceKind::Csv: return {std::u16string(value), dtCsv};
    case SourceKind::LegacyDsn: return {u"Provider=MSDASQL.1;Data Source=" + OdbcAttributeValue(value), dtAdo};
    case SourceKind::LegacyFileDsn:
      return {u"Provider=MSDASQL.1;Extended Properties=" + AdoQuoted(value), dtAdo};
  }
  // Reached only by a kind outside the enumerators; the text is then empty and the type is the
  // default dtAdo.
  return {};
}

std::u16string JoinFileDsnSection(std::string_view bytes) {
  std::u16string text;
  bool inSection = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    // The last line may lack its LF. It then runs to the end of the bytes, and pos moves past the
    // size, which ends the loop.
    if (nl == std::string_view::npos) nl = bytes.size();
    std::string_view raw = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!inSection) {
      inSection = raw == "[ODBC]";
      continue;
    }
    if (!raw.empty() && raw.front() == '[') break;
    if (raw.empty()) continue;
    // "[ODBC]", "DRIVER=SQLite3", "PWD=a;b" on three lines give "DRIVER=SQLite3;PWD={a;b};".
    // Without an [ODBC] line the result is empty, which ReadFileDsn still returns as a success.
    if (auto line = SectionLine(kv::text::FromAnsi(raw))) text += *line + u";";
  }
  return text;
}

FileDsnResult ReadFileDsn(const std::string& path) {
  FileDsnResult r;
  auto fail = [&](std::u16string detail) {
    r.error = ERROR_TOO_MANY_OPEN_FILES;  // "The system cannot open the file."
    r.message = kv::Win32ErrorText(r.error) + u"\n" + detail;
    r.text.clear();
    return r;
  };
  const std::u16string shown = kv::text::Utf8ToUtf16(path);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(shown);
  // One byte more than the limit is asked for, so a file of exactly 262144 bytes is accepted and a
  // longer one shows itself by filling the extra byte.
  std::string bytes(kMaxFileDsnBytes + 1, '\0');
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), f.get());
  // A short count from fread means either end of file or a failure, so this is settled before n is
  // relied on.
  if (std::ferror(f.get())) return fail(shown);
  if (n > kMaxFileDsnBytes) return fail(shown + u" is too large for a file data source.");
  bytes.resize(n);
  r.text = JoinFileDsnSection(bytes);
  return r;
}

HRESULT OpenAdoSource(IKvDataProvider* provider, const std::u16string& text, LoginPrompt& prompt) {
  if (!provider) return E_POINTER;
  HRESULT hr = provider->OpenDb(Bstr(text), dtAdo);
  if (SUCCEEDED(hr)) return hr;
  ComPtr<IErrorInfo> refused;
  // GetErrorInfo takes the object off the thread, so both exits without a retry put it back.
  // Holding it here also keeps COM calls made during the prompt from replacing it. After a retry
  // it is left out, so a second failure is not covered by the first one's text.
  GetErrorInfo(0, refused.ReleaseAndGetAddressOf());
  if (hr != kAuthFailed) {
    SetErrorInfo(0, refused.get());
    return hr;
  }
  LoginCredentials credentials;
  if (!prompt.Ask(LoginMode::LoginAndPassword, &credentials)) {
    SetErrorInfo(0, refused.get());
    return kAuthFailed;
  }
  provider->put_User(Bstr(credentials.login));
  provider->put_Password(Bstr(credentials.password));
  return provider->OpenDb(Bstr(text), dtAdo);
}

HRESULT OpenAccessSource(IKvDataProvider* provider, const std::u16string& text) {
  if (!provider) return E_POINTER;
  const HRESULT hr = provider->OpenDb(Bstr(text), dtAdo);
  if (hr == kAuthFailed) {
    kv::TakeErrorDescription();
    // Only the error text is replaced; the caller still receives kAuthFailed.
    kv::SetError(Bstr(u"This Access database is protected by a password. Password-protected Access databases "
                      u"cannot be opened here."),
                 Bstr(u"Korvo Mailer"));
  }
  return hr;
}

std::optional<std::vector<std::u16string>> FieldNames(IKvDataProvider* provider) {
  if (!provider) return std::nullopt;
  VARIANT_BOOL open = VARIANT_FALSE;
  if (FAILED(provider->get_IsRstOpen(&open)) || open == VARIANT_FALSE) return std::nullopt;
  ComPtr<IKvFields> fields;
  if (FAILED(provider->get_Fields(fields.ReleaseAndGetAddressOf())) || !fields) return std::nullopt;
  LONG count = 0;
  if (FAILED(fields->get_Count(&count))) return std::nullopt;
  std::vector<std::u16string> names;
  // The collection counts from 1. One failing item discards the whole list, so a partial list is
  // never returned, while a count of 0 gives an empty list and not nullopt.
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IKvField> field;
    Bstr name;
    if (FAILED(fields->get_Item(Variant::I4(static_cast<int32_t>(i)), field.ReleaseAndGetAddressOf())) || !field ||
        FAILED(field->get_Name(&name)))
      return std::nullopt;
    names.push_back(name.str());
  }
  return names;
}

}  // namespace kv::mailer::document
