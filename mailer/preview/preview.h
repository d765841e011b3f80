// The merge preview without any window: the rendering of the current
// record (filter, plain and HTML merge, headings, charset check, attachment
// list, the HTML file that the web view shows, the error and its position),
// the navigation buttons' rules, and the Send This Message decisions.
//
// Texts handed out are UTF-8; the HTML file holds the ANSI bytes (the
// locale's charset) as the charset check returned them.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/KvEngineLib.h"
#include "mailer/document/session.h"

namespace kv::shared {
class SharedSettings;
}

namespace kv::mailer::preview {

// Texts of the rendering.
inline constexpr std::string_view kFilterHeadingPlain = "---- MESSAGE SKIPPED: DOES NOT MEET FILTER CRITERIA ----\r\n";
inline constexpr std::string_view kFilterHeadingHtml =
    "<h2 align=center>---- MESSAGE SKIPPED: DOES NOT MEET FILTER CRITERIA ----</h2><br>";
inline constexpr std::string_view kSkipHeadingPlain = "---- MESSAGE SKIPPED BY 'SKIP' COMMAND ----\r\n";
inline constexpr std::string_view kSkipHeadingHtml = "<h2 align=center>---- MESSAGE SKIPPED BY 'SKIP' COMMAND ----</h2><br>";
inline constexpr std::string_view kStatusSuccess = "Success";
inline constexpr std::string_view kStatusFailed = "Failed";
inline constexpr std::string_view kSourcePlain = "Plain";
inline constexpr std::string_view kSourceHtml = "HTML";
// The name of the HTML file in the preview's private folder.
inline constexpr std::string_view kHtmlFileName = "kvqurl.htm";

// Creates a KvParser (through the COM layer in the program).
using ParserFactory = std::function<HRESULT(ComPtr<IKvParser>*)>;
// The factory of the program: KvParser by its class identifier.
HRESULT CreateParserThroughCom(ComPtr<IKvParser>* out);

// The application's message charset check: `text` in the ANSI code page;
// `fits` false when characters had to be replaced (or the project's charset
// is unknown), `text` the round trip through the project's charset.
struct CharsetOutcome {
  bool fits = true;
  std::string text;
  std::string detected;  // with !fits: the detected encoding's description
};
using CharsetCheck = std::function<CharsetOutcome(const std::string& ansiText)>;

// Per-user message shaping for the plain body.
struct RenderOptions {
  int wrapTextAt = 70;       // General\WrapTextAt
  bool concatLines = false;  // General\ConcatLines not 0
};
RenderOptions OptionsFromSettings(const kv::shared::SharedSettings& settings);

struct AttachmentRow {
  std::string path;
  bool exists = false;      // a file (not a folder) is at the path
  std::string_view source;  // kSourcePlain or kSourceHtml
  std::string_view Status() const { return exists ? kStatusSuccess : kStatusFailed; }
};

// An error that stopped the rendering, for the Syntax page.
struct RenderError {
  std::string description;
  std::string source;  // "filter", "plain" or "HTML"
  long line = 1;       // counted from 1
  long column = 1;     // counted from 1
};

struct RenderResult {
  enum class State {
    Empty,     // no open record set, or the cursor is at BOF or EOF
    Rendered,  // a record was rendered
    Failed,    // `error` says why; pages and list are empty
  };
  State state = State::Empty;
  // Enabling (rendering steps 2 and 3): the navigation buttons, the record
  // number edit and Send This Message; the skip box (untick it when false).
  bool navigationEnabled = false;
  bool skipBoxEnabled = false;
  // The Syntax page is emptied before anything is written to it (every
  // state but Empty).
  bool clearSyntax = false;
  // The plain page: `boldHeading` in bold, then `plainText` in normal weight.
  std::string boldHeading;
  std::string plainText;
  std::vector<AttachmentRow> attachments;
  // The file the web view navigates to; empty: navigate to an empty page.
  std::string htmlPath;
  bool matches = true;  // the filter matched (or there is none)
  bool skipped = false;  // SKIP in either body
  // Lines for the Syntax page (charset conflicts) and whether the page is
  // to be brought forward (a conflict was found and the client is idle;
  // the output bar is shown when hidden).
  std::vector<std::string> syntaxLines;
  bool charsetWarning = false;
  bool activateSyntaxPage = false;
  std::optional<RenderError> error;
};

// Renders the data source's current record. One per preview view: it owns
// the private folder (mkdtemp, mode 0700) that holds the HTML file (mode
// 0600), created at the first rendering and removed with the renderer.
class PreviewRenderer {
 public:
  PreviewRenderer(ParserFactory parsers, CharsetCheck charset);
  ~PreviewRenderer();
  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  // `manager` is the application's script manager, bound to `project`.
  // Call on one thread at a time and never while a record search runs.
  RenderResult Render(IKvProject* project, IKvScriptManager* manager, const RenderOptions& options, bool sending);
  // The same for the session's project and script manager, while the
  // session is or is not sending.
  RenderResult Render(const document::Session& session, const RenderOptions& options);

  // The HTML file's path ("" before the first rendering).
  const std::string& HtmlPath() const { return htmlPath_; }

 private:
  void RenderRecord(IKvProject* project, IKvScriptManager* manager, const RenderOptions& options, bool sending,
                    RenderResult& r, std::string& sourceName);
  void WriteHtml(const std::string& html);

  ParserFactory parsers_;
  CharsetCheck charset_;
  std::string folder_;
  std::string htmlPath_;
  std::pair<long, long> filterStop_{0, 0};  // where a failed filter stopped
};

// The message properties bar's values for the current record while the
// preview is active: the recipient field's text (nullopt when the project
// names no field: the edit keeps what it shows), the recipient name and
// the subject merged with a parser of their own and passed through the
// charset check (UTF-8). A template that fails to merge shows
// kParsingError; the other one is still merged.
inline constexpr std::string_view kParsingError = "!PARSING ERROR!";
struct MergedHeader {
  std::optional<std::string> address;
  std::string name;
  std::string subject;
};
// A failed engine call outside the two templates (the data source, the
// recipient field, the parser's creation) returns its HRESULT.
HRESULT MergeHeader(IKvProject* project, const ParserFactory& parsers, const CharsetCheck& charset,
                    MergedHeader* out);
// The same for the session's project.
HRESULT MergeHeader(const document::Session& session, const ParserFactory& parsers, const CharsetCheck& charset,
                    MergedHeader* out);

// The HTML as the web view gets it: every "cid:" + a remembered content id
// that ends there (the next character cannot continue an identifier)
// becomes the file:// URI of its attachment; ids are tried in the order
// given (first remembered first).
struct ContentLink {
  std::string contentId;
  std::string path;
};
std::string LinkContentIds(std::string_view html, const std::vector<ContentLink>& links);
// A file:// URI for a local path (made absolute against the working
// folder); every byte but unreserved ones and "/" is percent-encoded.
std::string FileUri(std::string_view path);
// The document's character set (UTF-8, the file's bytes: the web view
// would otherwise read them in its own default) and a content security
// policy, placed at the start of the document (after a leading doctype),
// where they come before any charset the message declares itself: no
// scripts, nothing from the network; local files, data: images and inline
// styles only.
std::string WithLocalOnlyPolicy(std::string_view html);
// Where the web view may go: the preview file `previewUrl` itself (a
// fragment or query after it changes nothing) or the empty page
// "about:blank". Every other address (another file, the network, data:,
// javascript:) is refused, so a message shown in the preview can never
// make it ask anything of anybody. Percent-escapes are compared decoded;
// the scheme in any case. An empty `previewUrl` allows the empty page only.
bool IsPreviewAddress(std::string_view url, std::string_view previewUrl);

// ---- navigation ---------------------------------------------------------

enum class NavButton { First, Previous, Next, Last };

struct NavOutcome {
  bool render = false;  // the current record is to be rendered
  long shown = 0;       // the record number to show (AbsolutePosition + 1)
  HRESULT hr = S_OK;    // a failed engine call (its error object is left)
};

// The current record's position (AbsolutePosition, 0-based); nullopt when
// the provider cannot say.
std::optional<long> RecordPosition(IKvDataProvider* provider);
// The same for the project's data provider.
std::optional<long> RecordPosition(IKvProject* project);
// The provider's record count; 0 when it cannot say.
long RecordCount(IKvDataProvider* provider);
// The same for the session's data source.
std::optional<long> RecordPosition(const document::Session& session);
long RecordCount(const document::Session& session);

// The buttons with the skip box unticked.
NavOutcome Navigate(IKvDataProvider* provider, NavButton button);
// "&Go" with the edit's text: an integer (leading blanks, a sign and digits
// as the C library reads them; anything else 0) in 1..RecordCount moves
// there and renders; anything else leaves the record and shows its number
// again.
NavOutcome GoTo(IKvDataProvider* provider, std::string_view typed);
// The same over the session's data source.
NavOutcome Navigate(const document::Session& session, NavButton button);
NavOutcome GoTo(const document::Session& session, std::string_view typed);
long ParseRecordNumber(std::string_view typed);

// The record search a button runs with the skip box ticked.
struct SearchParams {
  bool forward = true;
  int start = 0;  // 1: from the last record, -1: from the first, 0: one step from the current
};
SearchParams SearchFor(NavButton button);
// After the search: `saved` is the position before it, `found` what it
// reported. The saved position (nothing found, or the current record
// matched) moves the data source back there without rendering; another one
// is rendered.
NavOutcome FinishSearch(IKvDataProvider* provider, long saved, long found);
NavOutcome FinishSearch(const document::Session& session, long saved, long found);

// ---- Send This Message ---------------------------------------------------

inline constexpr std::string_view kSendThisQuestion =
    "This feature is intended to allow you to test the appearance of\nreceived messages.\n\nWhen you send your "
    "final mailing, this message will be sent again.\nYou can send this single one now if you wish, and review "
    "the message\nsent for accuracy.  Then you can be sure that the message sending\nprocess is correct and that "
    "the message you are sending looks like\nwhat you expect.  For best results, send to an email address of\n"
    "someone that will not be on the same computer you are sending from.";
inline constexpr std::string_view kSendToCaption = "Send current message to...";
inline constexpr std::string_view kSendToLabel = "Enter recepient &email:";
inline constexpr std::string_view kInvalidAddressText = "Please, enter valid email address";

// What Send This Message needs from the program.
class SendThisHost {
 public:
  virtual ~SendThisHost() = default;
  virtual bool ProjectOpen() = 0;
  // OK/Cancel question, question icon: true for OK.
  virtual bool Confirm(std::string_view text) = 0;
  virtual bool IsSending() = 0;
  virtual void ShowProgress() = 0;
  // Stores both editors' texts into the project and commits the properties
  // bar.
  virtual HRESULT StoreMessage() = 0;
  virtual std::string ReplyToEmail() = 0;
  // The send-to dialog opened with `initial`; nullopt when it was closed
  // without Go. Its Go uses CheckSendToAddress.
  virtual std::optional<std::string> AskRecipient(const std::string& initial) = 0;
  // The client in single-message mode (the current record, one thread);
  // false when it could not be configured (the host has said why).
  virtual bool ConfigureSingleMessage() = 0;
  virtual HRESULT SetTestEmail(const std::string& address) = 0;
  virtual HRESULT SendMail(bool testRun) = 0;
  virtual void ShowError(std::string_view text) = 0;
};

enum class SendThisOutcome { NoProject, Cancelled, ProgressShown, NotSent, NotConfigured, Failed, Sent };
SendThisOutcome RunSendThisMessage(SendThisHost& host);

// The send-to dialog's Go: nullopt when `typed` is accepted (the dialog
// closes with it), else the warning to show (the dialog stays).
std::optional<std::string_view> CheckSendToAddress(std::string_view typed,
                                                   const std::function<bool(std::string_view)>& isValidEmail);

}  // namespace kv::mailer::preview
