// The engine's in-memory mail message and the writer that turns it into the
// text sent after DATA: header block, multipart structure, encoded bodies.
//
// Everything here is bytes: header values are wire bytes (ASCII, encoded
// words, or the ANSI charset for unencoded texts), and every body is carried
// in the bytes of its own charset, so lengths are real byte lengths and
// nothing is converted on the way to the socket.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::engine {

// Transfer-encoding kinds of a part.
namespace mime_encoding {
constexpr int kAutomatic = 0;
constexpr int k7bit = 1;
constexpr int k8bit = 2;
constexpr int kQuotedPrintable = 3;
constexpr int kBase64 = 4;
constexpr int kNone = 5;  // body already final, no Content-Transfer-Encoding
}  // namespace mime_encoding

// Multipart kinds of a message.
namespace mime_multipart {
constexpr int kAutomatic = 0;
constexpr int kMixed = 1;
constexpr int kAlternative = 2;
constexpr int kRelated = 3;
}  // namespace mime_multipart

struct CMailAddress {
  std::string name;  // may be empty; may already be an encoded word
  std::string address;
};

struct CMimeTextPart {
  std::string contentType;  // "text/plain", "text/html" or a prepared multipart type
  std::string charset;      // charset parameter of text/ types
  std::string contentId;    // Content-ID when not empty
  int transferEncoding = mime_encoding::kAutomatic;
  std::string body;         // bytes of `charset`
};

struct CMimeAttachment {
  std::string contentType;  // empty: from the file name's extension
  std::string charset;      // only for text/ types
  std::string contentId;    // empty: an ordinary attachment
  int transferEncoding = mime_encoding::kAutomatic;
  std::string path;         // read when the message is written
  std::string displayName;  // empty: the file-name part of the path
  bool isInline = false;
};

// Header pairs in insertion order; names compare exactly, case included.
class CHeaderList {
 public:
  using Pair = std::pair<std::string, std::string>;
  void Add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
  // Deletes the first pair of that name; false when there was none.
  bool Remove(std::string_view name);
  // Index of the first pair of that name, or -1.
  int FindKey(std::string_view name) const;
  size_t size() const { return pairs_.size(); }
  const Pair& operator[](size_t i) const { return pairs_[i]; }
  const std::vector<Pair>& pairs() const { return pairs_; }
  void clear() { pairs_.clear(); }

 private:
  std::vector<Pair> pairs_;
};

struct MailDateTime {
  int year = 1970;
  int month = 1;      // 1..12
  int day = 1;        // 1..31
  int dayOfWeek = 4;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class AttachmentCache;

// A written message in pieces: the message's own bytes and, spliced between
// them, encoded attachment bodies shared with the attachment cache, so that
// a body encoded once is sent with message after message without being
// copied into each. A sending worker keeps one for all its messages:
// Clear() keeps the capacity of the text and of the splice list.
struct WrittenMessage {
  struct Splice {
    size_t at = 0;                        // offset in `text` the body goes before
    std::string_view bytes;               // the body, owned by `owner`
    std::shared_ptr<const void> owner;    // keeps `bytes` alive
  };
  std::string text;
  std::vector<Splice> splices;  // by increasing `at`

  void Clear() {
    text.clear();
    splices.clear();
  }
  size_t Size() const;
  // The pieces in order (empty pieces left out); `f` takes a string_view.
  template <class F>
  void ForEachPiece(F&& f) const {
    size_t from = 0;
    for (const Splice& s : splices) {
      if (s.at > from) f(std::string_view(text).substr(from, s.at - from));
      if (!s.bytes.empty()) f(s.bytes);
      from = s.at;
    }
    if (text.size() > from) f(std::string_view(text).substr(from));
  }
  // The whole message as one text.
  std::string Joined() const;
};

// Why a message could not be written: an attachment that could not be read.
struct MimeWriteError {
  std::string path;
  int errorNumber = 0;  // errno, or EFBIG for a file over the size limit
  std::string Text() const;
};

class CMailMessage {
 public:
  // A file larger than this cannot be attached: the whole message is built
  // in memory.
  static constexpr uint64_t kMaxAttachmentBytes = 256u << 20;

  // Clears everything and takes the local date, time and zone offset.
  CMailMessage();

  CMailAddress from;
  CMailAddress to;       // the primary recipient
  CMailAddress replyTo;
  std::string subject;   // already encoded when it needs to be
  std::vector<CMimeTextPart> textParts;
  std::vector<CMailAddress> moreTo;  // further recipients shown in To
  std::vector<CMailAddress> bcc;     // only for RCPT commands
  std::vector<CMimeAttachment> attachments;
  CHeaderList headers;
  MailDateTime localTime;
  int multipartKind = mime_multipart::kAutomatic;
  std::string messageId;
  int zoneOffset = 0;  // +-hhmm as a decimal number: +200, -330
  // Where attachments encoded for earlier messages are kept (a send run's
  // own); null reads and encodes every file for this message alone. The
  // written text is the same either way.
  AttachmentCache* attachmentCache = nullptr;

  // Writes the whole message into `out` (cleared first; its capacity is
  // kept, so a caller that reuses one string allocates once). Attachments
  // are read now (or taken from `attachmentCache` while their files are
  // unchanged); one that cannot be read fails the whole message: false,
  // with the file and the reason in `error`, and `out` is not to be sent.
  bool WriteMessage(std::string& out, MimeWriteError* error = nullptr);
  // The same bytes, with the bodies taken from `attachmentCache` shared
  // instead of copied (`out` is cleared first, its capacity kept).
  bool WriteMessage(WrittenMessage& out, MimeWriteError* error = nullptr);
  // Adds the standard headers (X-Priority, Importance, Date, Subject, To,
  // From, Reply-To) to the header list. Called by WriteMessage.
  void WriteHeaders();

  // The offset for a zone bias in minutes west of UTC (the bias of the
  // zone plus the bias of standard or daylight time in force).
  static int ZoneOffsetFromBias(int biasMinutes);

 private:
  // Both WriteMessage forms: with `splices` the cached bodies are spliced,
  // without it they are copied into `out`.
  bool Write(std::string& out, std::vector<WrittenMessage::Splice>* splices, MimeWriteError* error);
};

// A new Message-ID value (without its angle brackets), unique across
// messages, processes and machines: a unique text, '@' and the domain of
// `senderAddress`, or this host's name when that has no usable domain.
std::string NewMessageId(std::string_view senderAddress);
// True for a domain usable on the right of a Message-ID: dot-separated
// labels of letters, digits and '-'.
bool IsMessageIdDomain(std::string_view domain);

// Header values that the per-message composition adds before writing:
// a new Message-ID (`NewMessageId` of the From address),
// X-Mailer with the project's identifier, Disposition-Notification-To to
// the From address when a receipt is requested, and X-Log naming the results
// file for the local relay (an empty `logFile` adds no X-Log).
void AddCompositionHeaders(CMailMessage& message, std::string_view projectId, bool requestReceipt,
                           std::string_view logFile);

// Kind 1..4 for these bytes: base64 when less than 90 % is printable (or
// when a zero byte is present), else quoted-printable for lines over 76
// characters, else 8bit for any 8-bit byte, else 7bit.
int ChooseTransferEncoding(const char* bytes, size_t size);
// Appends `data` encoded by `kind` (0 chooses) and dot-stuffed for SMTP to
// `out`; returns the encoding's name ("" for a kind it does not know, which
// appends nothing).
const char* ApplyTransferEncoding(int kind, std::string_view data, std::string& out);
// The pieces, each appending to `out`. Line ends (CR LF, lone CR, lone LF)
// come out as CR LF.
void EncodeQuotedPrintable(std::string& out, std::string_view text);
void WrapLongLines(std::string& out, std::string_view text, size_t width);
void ReplaceNonAscii(std::string& out, std::string_view text);
// Doubles a '.' at the start of [from, end) of `s` and after every CR LF.
void DotStuff(std::string& s, size_t from);

// An address as the envelope and the headers write it (RFC 5321 section
// 4.1.2, RFC 5322 section 3.4.1): unchanged when its local part is a
// dot-atom or already a quoted string; otherwise the local part in double
// quotes with its quotes and backslashes escaped, so that a comma or an
// angle bracket in it cannot read as a second address. A text without a
// usable domain is quoted whole. Line breaks are kept (the SMTP client
// refuses them, the header writer blanks them).
std::string WireAddress(std::string_view address);

// True when `text` is nothing but RFC 2047 encoded words
// ("=?charset?B|Q?encoded-text?=", the text restricted as in a phrase,
// section 5) separated by blanks, TABs or folds: such a display name is
// written as it is, any other one as a quoted string.
bool IsEncodedWordRun(std::string_view text);

// Header text as RFC 2047 encoded words ("=?charset?B?...?=") when it holds
// a character above 127 and `charset` is known; otherwise the text in the
// ANSI charset, unchanged. Long texts become several words of at most 75
// characters each, every word holding whole characters, folded onto
// continuation lines.
std::string EncodeHeaderText(std::u16string_view text, const std::string& charset);

// The media type for a file name from the system's type table
// (/etc/mime.types), by its last extension, case ignored;
// "application/octet-stream" when unknown.
std::string ContentTypeForFile(std::string_view fileName);

// A boundary of the form "KorvoMailerMsgPart123X456_000_XXXXXXXX" from the
// millisecond tick count, never the same twice in one process.
std::string MakeBoundary();

}  // namespace kv::engine
