/*
 * Renders a mailing's current record for display and drives the controls around it. A render
 * merges the filter, the plain body and the HTML body in that order, rewrites content identifiers
 * into file addresses and writes the page to a private temporary folder; failures travel as
 * exceptions and become an error in the result. Record moves go through the data provider and
 * report whether a new render is due and which number to show. The Session overloads only unpack
 * the session and forward. Sending a single message is a fixed sequence of calls on a host
 * interface.
 */
#include "mailer/preview/preview.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "mailer/document/engine_errors.h"
#include "mailer/document/mail_commands.h"
#include "platform/text/text.h"
#include "shared/sending_settings.h"

namespace fs = std::filesystem;

namespace kv::mailer::preview {
namespace {

// A failed engine call, carried to the rendering's error path.
struct EngineFailure {
  HRESULT hr;
};
// A failure that is not an engine call's, with its text.
struct LocalFailure {
  std::string text;
};

// Any success code passes, S_FALSE included, because FAILED looks only at the sign of the HRESULT.
// Neither failure struct derives from std::exception, so Render needs a separate catch for each.
void Check(HRESULT hr) {
  if (FAILED(hr)) throw EngineFailure{hr};
}

// Compares against false because VARIANT_TRUE is -1, and any non-zero value has to count as true.
bool IsTrue(VARIANT_BOOL v) { return v != VARIANT_FALSE; }

std::string AnsiToUtf8(std::string_view ansi) { return kv::Utf16ToUtf8(kv::text::FromAnsi(ansi)); }

// Where a merge that failed stopped, counted as the script manager counts
// it for the merge language: lines and columns of the text merged so far.
void StopPosition(std::u16string_view merged, long* line, long* col) {
  long n = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i < merged.size(); ++i)
    if (merged[i] == u'\n') {
      ++n;
      lineStart = i + 1;
    }
  *line = n;
  *col = static_cast<long>(merged.size() - lineStart);
}

// stat follows symbolic links, so a dangling link is not a file here. Whatever exists and is not a
// directory passes, and a relative path is resolved against the working directory.
bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A byte that can continue a content identifier: "cid:img1" is not a
// reference to "img1" when it goes on as "cid:img10".
bool ContinuesIdentifier(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 of a non-ASCII identifier
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so without the first test a NUL byte
  // would count as part of an identifier.
  return c != '\0' && std::strchr("-_.@%+$!*=~^{|}`", c) != nullptr;
}

}  // namespace

HRESULT MergeHeader(const document::Session& session, const ParserFactory& parsers, const CharsetCheck& charset,
                    MergedHeader* out) {
  return MergeHeader(session.project(), parsers, charset, out);
}

// Fills the recipient address, recipient name and subject for the current record. The address is
// read straight from the database field, while name and subject are templates that go through a
// new parser. A failing getter ends the call with its HRESULT, and the fields filled so far stay
// in *out.
HRESULT MergeHeader(IKvProject* project, const ParserFactory& parsers, const CharsetCheck& charset,
                    MergedHeader* out) {
  if (!project || !out) return E_POINTER;
  *out = MergedHeader{};
  ComPtr<IKvDataProvider> provider;
  HRESULT hr = project->get_DataProvider(provider.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  if (!provider) return E_POINTER;
  ComPtr<IKvParser> parser;
  if (FAILED(hr = parsers(&parser))) return hr;
  if (!parser) return E_POINTER;

  Bstr fieldName;
  if (FAILED(hr = project->get_ReceiptDbField(&fieldName))) return hr;
  // With no receipt field configured the address stays empty, and that is not an error.
  if (!fieldName.empty()) {
    Bstr text;
    if (FAILED(hr = document::CurrentFieldText(provider.get(), fieldName, &text))) return hr;
    out->address = kv::Utf16ToUtf8(text.view());
  }
  // The parser must have its data provider before the first merge below, since the templates draw
  // on the current record.
  if (FAILED(hr = parser->putref_DataProvider(provider.get()))) return hr;

  // Takes the getter as a member pointer so that name and subject share one path. Only a failing
  // getter is returned as an error; a template that does not parse yields kParsingError as the
  // field's text, and the call still succeeds.
  auto merge = [&](HRESULT (IKvProject::*get)(Bstr*), std::string* into) -> HRESULT {
    Bstr templ;
    if (const HRESULT h = (project->*get)(&templ); FAILED(h)) return h;
    std::string ansi;
    Bstr parsed;
    if (SUCCEEDED(parser->Parse(templ)) && SUCCEEDED(parser->get_ParsedText(&parsed))) {
      ansi = kv::text::ToAnsi(parsed.view());
    } else {
      kv::TakeErrorDescription();
      ansi = std::string(kParsingError);
    }
    *into = AnsiToUtf8(charset ? charset(ansi).text : ansi);
    return S_OK;
  };
  if (FAILED(hr = merge(&IKvProject::get_ReceiptName, &out->name))) return hr;
  return merge(&IKvProject::get_Subject, &out->subject);
}

HRESULT CreateParserThroughCom(ComPtr<IKvParser>* out) { return kv::CreateInstance(CLSID_KvParser, out); }

RenderOptions OptionsFromSettings(const kv::shared::SharedSettings& settings) {
  RenderOptions o;
  DWORD wrap = settings.Number(kv::shared::setting::WrapTextAt);
  // The cap keeps the later cast to int16_t in RenderRecord within range: a setting of 40000
  // becomes 32767 instead of a negative width.
  o.wrapTextAt = static_cast<int>(wrap > 32767u ? 32767u : wrap);
  o.concatLines = settings.Number(kv::shared::setting::ConcatLines) != 0;
  return o;
}

std::string FileUri(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(path)), ec);
  // If the path cannot be made absolute, it is used as given rather than failing the render.
  if (ec) p = fs::path(std::string(path));
  const std::string s = p.string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Replaces each "cid:" reference whose identifier is in links and leaves the others as they are.
// The search is case-sensitive and covers the whole text, not just attributes.
std::string LinkContentIds(std::string_view html, const std::vector<ContentLink>& links) {
  static constexpr std::string_view kCid = "cid:";
  std::string out;
  out.reserve(html.size());
  size_t at = 0;
  while (true) {
    size_t hit = html.find(kCid, at);
    if (hit == std::string_view::npos) break;
    const size_t idStart = hit + kCid.size();
    const ContentLink* link = nullptr;
    for (const ContentLink& l : links) {
      if (l.contentId.empty() || html.compare(idStart, l.contentId.size(), l.contentId) != 0) continue;
      const size_t end = idStart + l.contentId.size();
      // A listed identifier that is a mere prefix is passed over and the search goes on. With "a"
      // and "a.b" listed, "cid:a.b" rejects "a" because a dot follows, then matches "a.b",
      // whatever their order in the list.
      if (end < html.size() && ContinuesIdentifier(static_cast<unsigned char>(html[end]))) continue;
      link = &l;
      break;
    }
    if (!link) {
      // Copies up to and including "cid:" and resumes behind it, so an unknown reference cannot be
      // found again and the loop always advances.
      out.append(html.substr(at, idStart - at));
      at = idStart;
      continue;
    }
    out.append(html.substr(at, hit - at));
    out += FileUri(link->path);  // percent-encoded: never holds "cid:" itself
    at = idStart + link->contentId.size();
  }
  out.append(html.substr(at));
  return out;
}

// The policy lets the page load images, fonts and media from file and data addresses, and styles
// from files or inline; everything else falls under default-src 'none', so scripts and network
// resources are not loaded.
std::string WithLocalOnlyPolicy(std::string_view html) {
  static constexpr std::string_view kPolicy =
      "<meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src file: data:; "
      "style-src 'unsafe-inline' file:; font-src file: data:; media-src file: data:\">";
  // After a leading doctype, so that the document keeps its mode.
  size_t i = 0;
  // A UTF-8 byte order mark is skipped only to find the doctype behind it.
  if (html.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < html.size() && (html[i] == ' ' || html[i] == '\t' || html[i] == '\r' || html[i] == '\n')) ++i;
  size_t insertAt = 0;
  if (html.size() - i >= 9 && kv::text::EqualsNoCaseAscii(html.substr(i, 9), "<!doctype")) {
    size_t close = html.find('>', i);
    // For "<!DOCTYPE html><html>" this gives 15, just past the doctype. Without a doctype, or with
    // one that is never closed, insertAt stays 0 and the policy goes at the very front.
    if (close != std::string_view::npos) insertAt = close + 1;
  }
  std::string out;
  out.reserve(html.size() + kPolicy.size());
  out.append(html.substr(0, insertAt));
  out.append(kPolicy);
  out.append(html.substr(insertAt));
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file:// address without its fragment and query, percent-escapes
// decoded; nullopt for any other scheme.
std::optional<std::string> LocalFileOf(std::string_view url) {
  static constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() || !kv::text::EqualsNoCaseAscii(url.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  url.remove_prefix(kScheme.size());
  url = url.substr(0, url.find_first_of("#?"));
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    // An escape is decoded only when two hex digits follow; a stray percent sign is copied as it
    // stands.
    if (url[i] == '%' && i + 2 < url.size() && HexValue(url[i + 1]) >= 0 && HexValue(url[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(url[i + 1]) * 16 + HexValue(url[i + 2]));
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

}  // namespace

// Both addresses are decoded before they are compared, so differently escaped spellings of one
// path match, and so does a jump to a fragment within the page. The paths themselves are compared
// byte for byte, without resolving dots or links. "about:blank" passes even when there is no
// preview yet.
bool IsPreviewAddress(std::string_view url, std::string_view previewUrl) {
  if (url == "about:blank") return true;
  if (previewUrl.empty()) return false;
  const std::optional<std::string> file = LocalFileOf(url);
  const std::optional<std::string> preview = LocalFileOf(previewUrl);
  return file && preview && !preview->empty() && *file == *preview;
}

// ---- rendering ----------------------------------------------------------

PreviewRenderer::PreviewRenderer(ParserFactory parsers, CharsetCheck charset)
    : parsers_(std::move(parsers)), charset_(std::move(charset)) {}

// folder_ is set only once mkdtemp has succeeded, so the removal touches nothing but the folder
// created here. File system errors go into ec instead of being thrown from the destructor.
PreviewRenderer::~PreviewRenderer() {
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

// The folder is created on the first call and reused for later records, so htmlPath_ stays the
// same while the file behind it is replaced.
void PreviewRenderer::WriteHtml(const std::string& html) {
  if (folder_.empty()) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "kvpreview-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why the template is a modifiable
    // string.
    if (!::mkdtemp(tmpl.data()))
      throw LocalFailure{"Cannot create the preview's folder: " + std::string(std::strerror(errno))};
    folder_ = tmpl;
    htmlPath_ = (fs::path(folder_) / std::string(kHtmlFileName)).string();
  }
  // Deleted and created anew for every record.
  if (::unlink(htmlPath_.c_str()) != 0 && errno != ENOENT)
    throw LocalFailure{"Cannot replace the preview file " + htmlPath_ + ": " + std::strerror(errno)};
  // O_EXCL makes the open fail if anything has appeared at the path since the unlink, a symbolic
  // link included. Mode 0600 limits the file to its owner.
  int fd = ::open(htmlPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw LocalFailure{"Cannot create the preview file " + htmlPath_ + ": " + std::strerror(errno)};
  size_t done = 0;
  int err = 0;
  while (done < html.size()) {
    // write may accept fewer bytes than asked: if 4096 of 10000 are taken, the next round
    // continues at offset 4096. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, html.data() + done, html.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // err already holds a write error at this point, so a failing close cannot replace the first
  // cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw LocalFailure{"Cannot write the preview file " + htmlPath_ + ": " + std::strerror(err)};
}

RenderResult PreviewRenderer::Render(const document::Session& session, const RenderOptions& options) {
  return Render(session.project(), session.scripts(), options, session.IsSending());
}

// Sets the navigation flags first, so they hold even when nothing is rendered. With no open record
// set, or no current record, the result returns early with the state it was constructed with.
// Otherwise it ends as Rendered or Failed.
RenderResult PreviewRenderer::Render(IKvProject* project, IKvScriptManager* manager, const RenderOptions& options,
                                     bool sending) {
  RenderResult r;
  ComPtr<IKvDataProvider> provider;
  if (project) project->get_DataProvider(provider.ReleaseAndGetAddressOf());
  VARIANT_BOOL rst = VARIANT_FALSE;
  const bool open = provider && SUCCEEDED(provider->get_IsRstOpen(&rst)) && IsTrue(rst);
  Bstr filter;
  if (project) project->get_Filter(&filter);
  r.navigationEnabled = open && !sending;
  r.skipBoxEnabled = open && !sending && !filter.empty();

  if (!open) return r;
  VARIANT_BOOL bof = VARIANT_FALSE, eof = VARIANT_FALSE;
  if (FAILED(provider->get_BOF(&bof)) || FAILED(provider->get_EOF(&eof)) || IsTrue(bof) || IsTrue(eof)) {
    kv::TakeErrorDescription();
    return r;
  }

  r.clearSyntax = true;
  std::string sourceName = "filter";
  // Cleared for each render; otherwise a filter failure without a parse position would report that
  // of an earlier record.
  filterStop_ = {0, 0};
  try {
    // sourceName is passed by reference and advanced by RenderRecord from "filter" to "plain" to
    // "HTML", so after a throw it names the stage that failed.
    RenderRecord(project, manager, options, sending, r, sourceName);
    r.state = RenderResult::State::Rendered;
    return r;
  } catch (const EngineFailure& f) {
    r.error = RenderError{kv::Utf16ToUtf8(kv::mailer::document::EngineErrorText(f.hr)), sourceName, 1, 1};
  } catch (const LocalFailure& f) {
    r.error = RenderError{f.text, sourceName, 1, 1};
  } catch (const std::exception&) {
    r.error = RenderError{kv::Utf16ToUtf8(kv::mailer::document::kUnspecifiedError), sourceName, 1, 1};
  }
  // The position: the filter's own when the filter failed, the script
  // manager's for a body.
  if (r.error->source == "filter") {
    r.error->line = filterStop_.first + 1;
    r.error->column = filterStop_.second + 1;
  } else if (manager) {
    LONG line = 0, col = 0;
    manager->get_ErrorLine(&line);
    manager->get_ErrorCol(&col);
    r.error->line = line + 1;
    r.error->column = col + 1;
  }
  r.state = RenderResult::State::Failed;
  // A failure in the HTML stage comes after the plain stage has filled parts of r, so these are
  // reset. syntaxLines and charsetWarning keep what was collected before the failure.
  r.boldHeading.clear();
  r.plainText.clear();
  r.attachments.clear();
  r.htmlPath.clear();
  r.matches = true;
  r.skipped = false;
  return r;
}

void PreviewRenderer::RenderRecord(IKvProject* project, IKvScriptManager* manager, const RenderOptions& options,
                                   bool sending, RenderResult& r, std::string& sourceName) {
  ComPtr<IKvDataProvider> provider;
  Check(project->get_DataProvider(provider.ReleaseAndGetAddressOf()));
  if (!manager) throw LocalFailure{"No script manager is set for the preview"};

  // The filter, on a parser of its own.
  ComPtr<IKvParser> filterParser;
  Check(parsers_(&filterParser));
  Bstr language;
  Check(project->get_ScriptLanguage(&language));
  Check(manager->put_DefaultEngine(language));
  Check(filterParser->putref_DataProvider(provider.get()));
  Bstr filter;
  Check(project->get_Filter(&filter));
  if (!filter.empty()) {
    HRESULT hr = filterParser->Parse(filter);
    if (FAILED(hr)) {
      Bstr so_far;
      filterParser->get_ParsedText(&so_far);
      StopPosition(so_far.view(), &filterStop_.first, &filterStop_.second);
      throw EngineFailure{hr};
    }
    Bstr parsed;
    Check(filterParser->get_ParsedText(&parsed));
    // Only a merged result of exactly "1" counts as a match; "01" or " 1" does not. A record that
    // does not match is still rendered, under a heading that says so.
    r.matches = parsed == u"1";
  }

  // A conflict adds two syntax lines and sets the warning, but the render goes on with the text
  // the callback returned.
  auto checkCharset = [&](const Bstr& text, const char* which) {
    std::string ansi = kv::text::ToAnsi(text.view());
    if (!charset_) return ansi;
    CharsetOutcome c = charset_(ansi);
    if (!c.fits) {
      r.syntaxLines.push_back(std::string("Message character set conflict (") + which +
                              "), detected encoding: " + c.detected);
      r.syntaxLines.push_back("--");
      r.charsetWarning = true;
    }
    return c.text;
  };

  std::vector<ContentLink> links;
  // Runs once after each body's parse, because the list belongs to the parser's latest run. Both
  // runs add to the same links, so an identifier used in the plain body takes precedence over the
  // same one in the HTML body. r.attachments receives every entry, repeated ones too.
  auto listAttachments = [&](IKvParser* parser, std::string_view body) {
    ComPtr<IKvAttachments> list;
    Check(parser->get_Attachments(list.ReleaseAndGetAddressOf()));
    LONG count = 0;
    if (list) Check(list->get_Count(&count));
    // The collection is indexed from 1 to count inclusive.
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<IKvAttachment> item;
      Check(list->get_Item(i, item.ReleaseAndGetAddressOf()));
      Bstr path, cid;
      Check(item->get_Path(&path));
      Check(item->get_ContentId(&cid));
      std::string p = path.ToUtf8();
      std::string id = cid.ToUtf8();
      if (!id.empty()) {
        bool known = false;
        for (const ContentLink& l : links) known = known || l.contentId == id;
        if (!known) links.push_back({id, p});  // the first one wins
      }
      r.attachments.push_back({p, IsFile(p), body});
    }
  };

  // The plain body.
  sourceName = "plain";
  ComPtr<IKvParser> parser;
  Check(manager->get_Parser(parser.ReleaseAndGetAddressOf()));
  if (!parser) throw LocalFailure{"The script manager has no parser"};
  Check(parser->put_WrapText(static_cast<int16_t>(options.wrapTextAt)));
  Check(parser->put_ConcatLines(options.concatLines ? VARIANT_TRUE : VARIANT_FALSE));
  Bstr text;
  Check(project->get_PlainText(&text));
  Check(manager->put_Text(text));
  Check(manager->Parse());
  VARIANT_BOOL skipped = VARIANT_FALSE;
  Check(parser->get_IsSkipped(&skipped));
  r.skipped = IsTrue(skipped);
  Bstr merged;
  Check(parser->get_ParsedText(&merged));
  std::string plain = r.matches ? std::string() : std::string(kFilterHeadingPlain);
  plain += AnsiToUtf8(checkCharset(merged, "plain"));
  listAttachments(parser.get(), kSourcePlain);

  // The HTML body.
  sourceName = "HTML";
  // The same parser object serves both bodies, so the plain body's wrapping and line joining must
  // be switched off before the HTML is parsed.
  Check(parser->put_WrapText(0));
  Check(parser->put_ConcatLines(VARIANT_FALSE));
  Check(project->get_HtmlText(&text));
  Check(manager->put_Text(text));
  Check(manager->Parse());
  Check(parser->get_IsSkipped(&skipped));
  r.skipped = r.skipped || IsTrue(skipped);
  listAttachments(parser.get(), kSourceHtml);

  std::string html = r.matches ? std::string() : std::string(kFilterHeadingHtml);
  if (r.skipped) {
    // The SKIP heading goes first and alone in bold; a filter heading below
    // it is then in normal weight.
    r.boldHeading = std::string(kSkipHeadingPlain);
    html += kSkipHeadingHtml;
  } else if (!r.matches) {
    r.boldHeading = std::string(kFilterHeadingPlain);
    // The heading was put in front of plain above and now stands in boldHeading, so it is cut off
    // here to avoid showing it twice. This relies on plain still beginning with exactly that text.
    plain.erase(0, kFilterHeadingPlain.size());
  }
  r.plainText = std::move(plain);
  Check(parser->get_ParsedText(&merged));
  // The file is written in UTF-8, as its head declares.
  html += AnsiToUtf8(checkCharset(merged, "HTML"));
  html = LinkContentIds(html, links);
  // An empty page is written as an empty file, without the policy.
  WriteHtml(html.empty() ? html : WithLocalOnlyPolicy(html));
  r.htmlPath = htmlPath_;
  r.activateSyntaxPage = r.charsetWarning && !sending;
}

// ---- navigation -----------------------------------------------------------

namespace {

// Turns the zero-based position into the number shown to the user: position 0 shows as 1. A
// negative position or a failed query shows as 0.
long Shown(IKvDataProvider* provider) {
  LONG pos = -2;
  if (FAILED(provider->get_AbsolutePosition(&pos))) kv::TakeErrorDescription();
  return pos >= 0 ? static_cast<long>(pos) + 1 : 0;
}

// A failed query reads as false, so Navigate then treats the move as an ordinary one and asks for
// a render.
bool Flag(IKvDataProvider* provider, HRESULT (IKvDataProvider::*get)(VARIANT_BOOL*)) {
  VARIANT_BOOL v = VARIANT_FALSE;
  return SUCCEEDED((provider->*get)(&v)) && IsTrue(v);
}

}  // namespace

std::optional<long> RecordPosition(const document::Session& session) {
  return RecordPosition(session.provider().get());
}

long RecordCount(const document::Session& session) { return RecordCount(session.provider().get()); }

NavOutcome Navigate(const document::Session& session, NavButton button) {
  return Navigate(session.provider().get(), button);
}

NavOutcome GoTo(const document::Session& session, std::string_view typed) {
  return GoTo(session.provider().get(), typed);
}

NavOutcome FinishSearch(const document::Session& session, long saved, long found) {
  return FinishSearch(session.provider().get(), saved, found);
}

// nullopt means that the position could not be read; a negative position from the provider is
// passed on as a value.
std::optional<long> RecordPosition(IKvDataProvider* provider) {
  LONG pos = -1;
  if (!provider || FAILED(provider->get_AbsolutePosition(&pos))) return std::nullopt;
  return pos;
}

std::optional<long> RecordPosition(IKvProject* project) {
  ComPtr<IKvDataProvider> provider;
  if (!project || FAILED(project->get_DataProvider(provider.ReleaseAndGetAddressOf()))) return std::nullopt;
  return RecordPosition(provider.get());
}

long RecordCount(IKvDataProvider* provider) {
  LONG count = 0;
  if (provider) provider->get_RecordCount(&count);
  return count;
}

NavOutcome Navigate(IKvDataProvider* provider, NavButton button) {
  NavOutcome o;
  if (!provider) return o;
  LONG count = 0;
  switch (button) {
    case NavButton::First:
    case NavButton::Last:
      o.hr = provider->get_RecordCount(&count);
      // On an empty record set no move is attempted and render stays false.
      if (SUCCEEDED(o.hr) && count > 0) {
        o.hr = button == NavButton::First ? provider->MoveFirst() : provider->MoveLast();
        o.render = SUCCEEDED(o.hr);
      }
      break;
    case NavButton::Previous:
      o.hr = provider->MovePrev();
      // Stepping back from the first record lands before it, so the cursor is put back on the
      // first one. The record on display has not changed, hence no render; Next does the same at
      // the other end.
      if (SUCCEEDED(o.hr) && Flag(provider, &IKvDataProvider::get_BOF)) {
        o.hr = provider->MoveFirst();
      } else {
        o.render = SUCCEEDED(o.hr);
      }
      break;
    case NavButton::Next:
      o.hr = provider->MoveNext();
      if (SUCCEEDED(o.hr) && Flag(provider, &IKvDataProvider::get_EOF)) {
        o.hr = provider->MoveLast();
      } else {
        o.render = SUCCEEDED(o.hr);
      }
      break;
  }
  o.shown = Shown(provider);
  return o;
}

// Reads leading white space, one optional sign and digits, and ignores what follows: " +12abc"
// gives 12. Text without digits gives 0, which GoTo refuses because record numbers start at 1.
long ParseRecordNumber(std::string_view typed) {
  size_t i = 0;
  while (i < typed.size() && (typed[i] == ' ' || (typed[i] >= '\t' && typed[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < typed.size() && (typed[i] == '+' || typed[i] == '-')) negative = typed[i++] == '-';
  long v = 0;
  bool overflow = false;
  for (; i < typed.size() && typed[i] >= '0' && typed[i] <= '9'; ++i) {
    const int d = typed[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. The condition is the exact
    // limit: v * 10 + d fits just when v is at most (LONG_MAX - d) / 10.
    if (overflow || v > (LONG_MAX - d) / 10) {
      overflow = true;  // saturates, never wraps
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return negative ? LONG_MIN : LONG_MAX;
  return negative ? -v : v;
}

NavOutcome GoTo(IKvDataProvider* provider, std::string_view typed) {
  NavOutcome o;
  if (!provider) return o;
  const long number = ParseRecordNumber(typed);
  LONG count = 0;
  o.hr = provider->get_RecordCount(&count);
  // A number outside 1 to count leaves the cursor where it is and is not an error; shown then
  // carries the actual record back to the caller. Typing 5 sets position 4.
  if (SUCCEEDED(o.hr) && number >= 1 && number <= static_cast<long>(count)) {
    o.hr = provider->put_AbsolutePosition(static_cast<LONG>(number - 1));
    o.render = SUCCEEDED(o.hr);
  }
  o.shown = Shown(provider);
  return o;
}

SearchParams SearchFor(NavButton button) {
  switch (button) {
    case NavButton::First: return {true, -1};
    case NavButton::Next: return {true, 0};
    case NavButton::Previous: return {false, 0};
    case NavButton::Last: return {false, 1};
  }
  return {};
}

NavOutcome FinishSearch(IKvDataProvider* provider, long saved, long found) {
  NavOutcome o;
  if (!provider) return o;
  // Equal positions mean the search reached no other record, so the cursor returns to the saved
  // one and no render is requested. A negative saved position is not restored, as it names no
  // record.
  if (found == saved) {
    if (saved >= 0) o.hr = provider->put_AbsolutePosition(static_cast<LONG>(saved));
  } else {
    o.render = true;
  }
  o.shown = Shown(provider);
  return o;
}

// ---- Send This Message -----------------------------------------------------

std::optional<std::string_view> CheckSendToAddress(std::string_view typed,
                                                   const std::function<bool(std::string_view)>& isValidEmail) {
  // Without a checker every address is refused.
  if (isValidEmail && isValidEmail(typed)) return std::nullopt;
  return kInvalidAddressText;
}

// Each early return leaves the later host calls unmade, so the order matters: nothing is stored or
// configured until the user has confirmed and no other sending is running. During a running one
// only its progress is shown. Engine failures are displayed through fail before Failed is
// returned, whereas NotConfigured returns without a message from here.
SendThisOutcome RunSendThisMessage(SendThisHost& host) {
  auto fail = [&](HRESULT hr) {
    host.ShowError(kv::Utf16ToUtf8(kv::mailer::document::EngineErrorText(hr)));
    return SendThisOutcome::Failed;
  };
  if (!host.ProjectOpen()) return SendThisOutcome::NoProject;
  if (!host.Confirm(kSendThisQuestion)) return SendThisOutcome::Cancelled;
  if (host.IsSending()) {
    host.ShowProgress();
    return SendThisOutcome::ProgressShown;
  }
  // The project first holds what the editors and the bar show, so that the
  // dialog offers the current reply address.
  if (HRESULT hr = host.StoreMessage(); FAILED(hr)) return fail(hr);
  std::optional<std::string> address = host.AskRecipient(host.ReplyToEmail());
  // Closed without Go: nothing is sent, and the client is left as it was.
  if (!address) return SendThisOutcome::NotSent;
  if (!host.ConfigureSingleMessage()) return SendThisOutcome::NotConfigured;
  // The address is set after the single-message configuration and before SendMail, so a failure
  // here means that nothing is sent.
  if (HRESULT hr = host.SetTestEmail(*address); FAILED(hr)) return fail(hr);
  if (HRESULT hr = host.SendMail(false); FAILED(hr)) return fail(hr);
  return SendThisOutcome::Sent;
}

}  // namespace kv::mailer::preview
