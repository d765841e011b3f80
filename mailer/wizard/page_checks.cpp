/*
 * Decides what the wizard's pages accept and turns their values into SQL text, list selections and
 * engine properties. The checks hand back a result that names the next page or the field to focus,
 * so the window code only has to follow it. Text comparisons ignore case for ASCII letters alone
 * and do not depend on the locale. The writers to the project stop at the first failed engine call
 * and return its code, and what was stored before it stays stored.
 */
#include "mailer/wizard/page_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "mailer/core/checks.h"
#include "platform/com/errtext.h"
#include "platform/text/text.h"

namespace kv::mailer::wizard {

namespace {

// ASCII only: a name with an accented letter does not count as bare and gets quoted by
// RecordSourceFor.
bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The length test keeps s[i] in range. An empty prefix matches every string.
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(s[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

// The result is a view into the caller's text and lives no longer than that text; a text of blanks
// alone gives an empty view.
std::u16string_view TrimBlanks(std::u16string_view s) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Doubles each `close` inside the name so that it cannot end the identifier early: a]b in brackets
// becomes [a]]b]. `close` must not be empty, as an empty one would match at every position without
// advancing i; RecordSourceFor switches to brackets for that case.
std::u16string Enclosed(std::u16string_view name, std::u16string_view open, std::u16string_view close) {
  std::u16string r(open);
  for (size_t i = 0; i < name.size();) {
    if (name.substr(i, close.size()) == close) {
      r += close;
      r += close;
      i += close.size();
    } else {
      r += name[i++];
    }
  }
  r += close;
  return r;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::u16string RecordSourceFor(std::u16string_view name, std::u16string_view quote) {
  // An empty name is not bare, so it takes the quoting path. Orders gives SELECT * FROM Orders,
  // while Order Items with no driver quote gives SELECT * FROM [Order Items].
  bool bare = !name.empty();
  for (char16_t c : name) bare = bare && IsWordChar(c);
  std::u16string sql = u"SELECT * FROM ";
  if (bare) return sql + std::u16string(name);
  if (quote.empty()) return sql + Enclosed(name, u"[", u"]");
  return sql + Enclosed(name, quote, quote);
}

std::u16string RewriteLikePatterns(std::u16string_view text) {
  // The wildcards and the pattern's delimiters are ASCII: the rewrite works
  // on the UTF-8 form and keeps every length.
  std::string s = kv::Utf16ToUtf8(text);
  // The lazy middle group ends at the nearest closing quote, so two patterns in one text are
  // matched separately. LIKE needs white space before it. The expression is compiled once and
  // shared by later calls.
  static const std::regex kLike("(\\sLIKE\\s*\")(.*?)(\")", std::regex::ECMAScript | std::regex::icase);
  std::string out = s;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kLike); it != std::sregex_iterator(); ++it) {
    const size_t at = static_cast<size_t>(it->position(0));
    // The search runs over s while the changes go into out. One byte replaces one byte, so
    // positions found in s hold in out: LIKE "A*" becomes LIKE "A%". Bytes of multi-byte UTF-8
    // characters never equal an asterisk.
    for (size_t i = 0; i < static_cast<size_t>(it->length(0)); ++i)
      if (out[at + i] == '*') out[at + i] = '%';
  }
  return kv::Utf8ToUtf16(out);
}

std::optional<char16_t> ParseDelimiter(std::u16string_view text) {
  std::u16string_view t = TrimBlanks(text);
  if (t.empty()) return std::nullopt;
  // With the length fixed at 3, the prefix test is a full comparison: "TAB" gives the tab
  // character, but "Table" gives T. A literal tab character is trimmed away as a blank above, so
  // it has to be entered as the word.
  if (t.size() == 3 && StartsWithNoCase(t, u"tab")) return u'\t';
  return t.front();
}

std::string CompleteNewCsvPath(const std::string& name, const std::string& currentDir) {
  std::string path = name;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    path = currentDir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
  }
  // By now the path holds a slash, so the search for a dot covers the file name alone. A dot in a
  // folder name does not count: /data.d/list becomes /data.d/list.csv.
  const size_t base = path.rfind('/') + 1;
  if (path.find('.', base) == std::string::npos) path += ".csv";
  return path;
}

// r starts with no next page, and `next` is copied into it only at the very end, so each early
// return keeps the page. The order matters: name and delimiter are checked before the file is
// touched, and the provider is set only once the file step has succeeded.
CsvCheck CheckCsvFile(CsvPageValues& v, const std::string& currentDir, IKvDataProvider* provider,
                      IPrompter& prompter) {
  CsvCheck r;
  if (v.fileName.empty()) {
    prompter.Message(kv::Utf16ToUtf8(kCsvNameMissingText), MsgButtons::Ok, MsgIcon::Warning);
    r.focus = CsvFocus::FileName;
    return r;
  }
  // An empty delimiter would split nothing: it is refused before any file
  // is created.
  const std::optional<char16_t> delimiter = ParseDelimiter(v.delimiterText);
  if (!delimiter) {
    prompter.Message(kv::Utf16ToUtf8(kDelimiterMissingText), MsgButtons::Ok, MsgIcon::Warning);
    r.focus = CsvFocus::Delimiter;
    return r;
  }
  PageId next = PageId::FieldTypes;
  if (v.createNew) {
    v.fileName = CompleteNewCsvPath(v.fileName, currentDir);
    // Any answer but Yes keeps the page and the file's content; the completed name stays in
    // v.fileName.
    if (FileExists(v.fileName) &&
        prompter.Message(v.fileName + " already exists.\nDo you want to replace it ?", MsgButtons::YesNoCancel,
                         MsgIcon::Warning) != Answer::Yes)
      return r;
    const int fd = ::open(v.fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      prompter.Message(std::string(std::strerror(errno)).substr(0, 256), MsgButtons::Ok, MsgIcon::Error);
      return r;
    }
    ::close(fd);
    // The file just created is empty, so the road skips the field types page.
    next = PageId::Message;
  } else if (!FileExists(v.fileName)) {
    prompter.Message(kv::Utf16ToUtf8(kv::SystemMessageText(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))), MsgButtons::Ok,
                     MsgIcon::Error);
    return r;
  }
  provider->put_CsvDelimiter(static_cast<int16_t>(*delimiter));
  provider->put_FirstRowHeader(v.firstRowHeader ? VARIANT_TRUE : VARIANT_FALSE);
  r.next = next;
  return r;
}

// Reports the first problem only, in the order name, missing e-mail, malformed e-mail, together
// with the field to focus.
SenderCheck ValidateSender(const MessageValues& v) {
  if (v.senderName.empty()) return {false, u"Please, enter your name", SenderFocus::Name};
  if (v.senderEmail.empty()) return {false, u"Please, enter your e-mail", SenderFocus::Email};
  if (!IsValidEmail(kv::Utf16ToUtf8(v.senderEmail)))
    return {false, u"Your e-mail is invalid, please enter correct e-mail address", SenderFocus::Email};
  return {true, u"", SenderFocus::None};
}

// Takes the first match in the order given. For "Alpha" and "korvo mailer test" with the prefix
// "Korvo Mailer" the result is 1; without a match it is 0, or nullopt when firstWhenNone is false.
std::optional<size_t> PreselectByPrefix(const std::vector<std::u16string>& names, std::u16string_view prefix,
                                        bool firstWhenNone) {
  for (size_t i = 0; i < names.size(); ++i)
    if (StartsWithNoCase(names[i], prefix)) return i;
  if (firstWhenNone && !names.empty()) return 0;
  return std::nullopt;
}

std::optional<size_t> PreselectCharset(const CodePageTable& table, bool propertiesMode,
                                       std::string_view projectCharset, int ansiCodePage) {
  std::optional<size_t> found;
  size_t i = 0;
  for (const auto& [description, entry] : table) {
    bool match = false;
    if (propertiesMode) {
      // Equal lengths are required first, which keeps index k valid in both strings.
      match = entry.charset.size() == projectCharset.size();
      for (size_t k = 0; match && k < projectCharset.size(); ++k)
        match = LowerAscii(static_cast<unsigned char>(entry.charset[k])) ==
                LowerAscii(static_cast<unsigned char>(projectCharset[k]));
    } else {
      match = entry.codePage == ansiCodePage;
    }
    // The loop goes on after a match, so a later entry with the same code page or name replaces an
    // earlier one. The index follows the table's iteration order, and the list has to be filled in
    // that order.
    if (match) found = i;
    ++i;
  }
  return found;
}

HRESULT StoreWizardValues(IKvProject* project, const MessageValues& m, const GeneralValues& g,
                          const CodePageTable& codePages) {
  HRESULT hr = S_OK;
  // Keeps the first failure in hr and returns false from then on, so the && chain below makes no
  // further engine calls after it.
  auto put = [&](HRESULT r) {
    if (SUCCEEDED(hr) && FAILED(r)) hr = r;
    return SUCCEEDED(hr);
  };
  put(project->put_SenderName(Bstr(m.senderName))) && put(project->put_SenderEmail(Bstr(m.senderEmail))) &&
      put(project->put_ReceiptName(Bstr(m.receiptName))) &&
      put(project->put_ReceiptDbField(Bstr(m.recipientField))) && put(project->put_Subject(Bstr(m.subject))) &&
      put(project->put_ReplyToName(Bstr(m.replyToName))) && put(project->put_ReplyToEmail(Bstr(m.replyToEmail))) &&
      put(project->put_RequestReturnReceipt(m.returnReceipt ? VARIANT_TRUE : VARIANT_FALSE));
  if (FAILED(hr)) return hr;
  const auto entry = codePages.find(g.charsetDescription);
  // A description that is not in the table leaves the project's charset as it is and is not an
  // error.
  if (entry != codePages.end() && !put(project->put_Charset(Bstr(kv::Utf8ToUtf16(entry->second.charset))))) return hr;
  // The two settings are opposites: allowing 8-bit headers means that headers are not encoded.
  if (!put(project->put_EncodeHeaders(g.allow8BitHeaders ? VARIANT_FALSE : VARIANT_TRUE))) return hr;
  put(project->put_ScriptLanguage(Bstr(g.language)));
  return hr;
}

HRESULT ReadMessageValues(IKvProject* project, MessageValues* out) {
  HRESULT hr = S_OK;
  // Does nothing once hr is a failure, so the calls below can stand in a plain row and still stop
  // at the first error. `out` is written only after all of them succeeded.
  auto get = [&](HRESULT (IKvProject::*getter)(Bstr*), std::u16string* value) {
    if (FAILED(hr)) return;
    Bstr b;
    hr = (project->*getter)(&b);
    if (SUCCEEDED(hr)) *value = b.str();
  };
  MessageValues v;
  get(&IKvProject::get_SenderName, &v.senderName);
  get(&IKvProject::get_SenderEmail, &v.senderEmail);
  get(&IKvProject::get_ReceiptName, &v.receiptName);
  get(&IKvProject::get_ReceiptDbField, &v.recipientField);
  get(&IKvProject::get_ReplyToName, &v.replyToName);
  get(&IKvProject::get_ReplyToEmail, &v.replyToEmail);
  get(&IKvProject::get_Subject, &v.subject);
  VARIANT_BOOL receipt = VARIANT_FALSE;
  if (SUCCEEDED(hr)) hr = project->get_RequestReturnReceipt(&receipt);
  if (FAILED(hr)) return hr;
  v.returnReceipt = receipt != VARIANT_FALSE;
  *out = std::move(v);
  return S_OK;
}

HRESULT CreateProjectFromWizard(IKvProject* project, IKvDataProvider* provider, const MessageValues& m,
                                const GeneralValues& g, const CodePageTable& codePages) {
  HRESULT hr = project->CreateNew(Bstr(u"untitled"));
  if (FAILED(hr)) return hr;
  hr = project->putref_DataProvider(provider);
  if (FAILED(hr)) return hr;
  hr = StoreWizardValues(project, m, g, codePages);
  if (FAILED(hr)) return hr;
  // Only a language other than the built-in one gets the other pair of delimiters; for the
  // built-in one the project's delimiters are not touched.
  if (g.language != kBuiltInLanguage) {
    hr = project->put_ScriptOpenDelim(Bstr(kOtherOpenDelim));
    if (SUCCEEDED(hr)) hr = project->put_ScriptCloseDelim(Bstr(kOtherCloseDelim));
  }
  return hr;
}

}  // namespace kv::mailer::wizard
