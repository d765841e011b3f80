// The message record and its writer.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "engine/src/mime/attachment_cache.h"
#include "engine/src/mime/mime.h"
#include "platform/sys/file_write.h"
#include "platform/text/text.h"

namespace kv::engine {
namespace {

// RFC 5322 section 2.1.1: a line is at most 998 characters without CR LF.
constexpr size_t kMaxHeaderLine = 998;
constexpr const char* kPreamble = "This is a multipart message in MIME format";
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// Appends one physical line, folded before a blank so that no line passes
// 998 characters; a run without any blank is split with an inserted one.
void AppendFoldedLine(std::string& out, std::string_view line, size_t used) {
  while (used + line.size() > kMaxHeaderLine) {
    size_t limit = kMaxHeaderLine - used;
    size_t cut = 0;
    for (size_t k = limit; k > 0; --k) {
      if (IsWsp(line[k])) {
        cut = k;
        break;
      }
    }
    out.append(line.substr(0, cut == 0 ? limit : cut));
    out += "\r\n";
    if (cut == 0) {
      out += ' ';
      line.remove_prefix(limit);
      used = 1;
    } else {
      line.remove_prefix(cut);
      used = 0;
    }
  }
  out.append(line);
}

// Appends "name: value\r\n". A header must stay one header whatever its value
// holds: a line end inside the value survives only as a fold (CR LF followed
// by a blank or TAB and more text); any other CR or LF becomes a blank, so no
// text can start a header of its own or end the header block.
void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  size_t lineStart = out.size();
  out.append(name);
  out += ": ";
  if (value.find_first_of("\r\n") == std::string_view::npos && out.size() - lineStart + value.size() <= kMaxHeaderLine) {
    out.append(value);
    out += "\r\n";
    return;
  }
  size_t used = out.size() - lineStart;
  size_t p = 0;
  bool first = true;
  while (p <= value.size()) {
    size_t q = value.find_first_of("\r\n", p);
    if (q == std::string_view::npos) q = value.size();
    std::string_view seg = value.substr(p, q - p);
    if (!first) {
      bool hasText = seg.find_first_not_of(" \t") != std::string_view::npos;
      if (hasText && IsWsp(seg.front())) {
        out += "\r\n";
        used = 0;
      } else if (!seg.empty()) {
        out += ' ';
        ++used;
      }
    }
    AppendFoldedLine(out, seg, used);
    size_t lastBreak = out.rfind('\n');
    used = lastBreak == std::string::npos || lastBreak < lineStart ? out.size() - lineStart : out.size() - lastBreak - 1;
    first = false;
    if (q == value.size()) break;
    p = q + 1;
    if (value[q] == '\r' && p < value.size() && value[p] == '\n') ++p;
  }
  out += "\r\n";
}

// A parameter or display-name text inside double quotes: line ends become
// blanks, quote and backslash are escaped (RFC 5322 section 3.2.4).
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      out += ' ';
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// A text that goes between angle brackets or into a part header.
std::string OneLine(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// Display name, then "<address>" when wanted. Names come from record data
// and project settings: unless a name is already nothing but encoded words,
// it goes out as one quoted string, so that no comma, angle bracket, colon
// or line break in it can make a second address or a group.
void AppendAddress(std::string& out, const CMailAddress& a, bool withAddress) {
  if (!a.name.empty()) {
    if (IsEncodedWordRun(a.name)) {
      out += a.name;
    } else {
      AppendQuoted(out, a.name);
    }
    out += ' ';
  }
  if (withAddress) {
    out += '<';
    out += OneLine(WireAddress(a.address));
    out += '>';
  }
}

const char* MultipartName(int kind) {
  switch (kind) {
    case mime_multipart::kMixed:
      return "mixed";
    case mime_multipart::kRelated:
      return "related";
    default:
      return "alternative";
  }
}

// Reads a whole file into `data`, with the identity of the file as it was
// opened; 0 or an errno value. Only a plain file is read: the name comes
// from record data and may name a FIFO, whose open would wait for a writer
// for good, or a device that never ends.
int ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity) {
  struct stat st {};
  sys::UniqueFd file = sys::OpenPlainFileForReading(path, &st);
  if (!file.ok()) return errno;
  const int fd = file.get();
  if (static_cast<uint64_t>(st.st_size) > CMailMessage::kMaxAttachmentBytes) return EFBIG;
  *identity = FileIdentity::Of(st);
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // The file may have grown since fstat: read on until its end.
      if (data.size() >= CMailMessage::kMaxAttachmentBytes) {
        char probe;
        ssize_t n = ::read(fd, &probe, 1);
        return n == 0 ? 0 : n < 0 ? errno : EFBIG;
      }
      data.resize(std::min<size_t>(data.size() + 65536, CMailMessage::kMaxAttachmentBytes));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return 0;
}

int ResolveKind(int kind, std::string_view data) {
  return kind == mime_encoding::kAutomatic ? ChooseTransferEncoding(data.data(), data.size()) : kind;
}

// The Content-Transfer-Encoding name of kinds 1 to 4; "" for any other.
const char* EncodingName(int kind) {
  static constexpr const char* kNames[] = {"", "7bit", "8bit", "quoted-printable", "base64"};
  return kind >= 1 && kind <= 4 ? kNames[kind] : "";
}

}  // namespace

namespace {

// RFC 5322 section 3.2.3 atext. Bytes above 127 count as well: RFC 6532
// lets UTF-8 in, and in any charset they are no specials.
bool IsAtext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// RFC 5322 section 3.2.3 dot-atom-text: atext runs joined by single dots.
bool IsDotAtom(std::string_view s) {
  size_t run = 0;
  for (char c : s) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (IsAtext(c)) {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0;
}

// An address literal of RFC 5321 section 4.1.3 ("[192.0.2.1]",
// "[IPv6:2001:db8::1]"): letters, digits, '.', ':' and '-' in brackets.
// RFC 5322 would take more, commas too, which is more than an address
// literal needs.
bool IsDomainLiteral(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// RFC 5321 section 4.1.2 Quoted-string: a quote, then printable ASCII or
// blanks, a quote or backslash only after a backslash, and a closing quote.
bool IsQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '"') return false;
    if (inner[i] == '\\' && ++i == inner.size()) return false;
    const auto u = static_cast<unsigned char>(inner[i]);
    if (u < 32 || u > 126) return false;
  }
  return true;
}

// `text` as a quoted string; a quote or backslash in it is escaped.
std::string QuotedLocalPart(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// RFC 2047 section 2 token (charset, encoding): no blank, control or
// especial; and, since the word stands in a phrase, ASCII atext only (no
// backslash either).
bool IsEncodedWordToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || !IsAtext(c) || std::strchr("/?=", c) != nullptr) return false;
  }
  return true;
}

// RFC 2047 section 5 (3): encoded text in a phrase holds only letters,
// digits and "!*+-/=_".
bool IsPhraseEncodedText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("!*+-/=_", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

// One "=?charset?encoding?encoded-text?=" word.
bool IsEncodedWord(std::string_view w) {
  if (w.size() < 8 || !w.starts_with("=?") || !w.ends_with("?=")) return false;
  w = w.substr(2, w.size() - 4);
  const size_t q1 = w.find('?');
  if (q1 == std::string_view::npos) return false;
  const size_t q2 = w.find('?', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  const std::string_view encoding = w.substr(q1 + 1, q2 - q1 - 1);
  return IsEncodedWordToken(w.substr(0, q1)) && encoding.size() == 1 &&
         std::strchr("BbQq", encoding[0]) != nullptr && IsPhraseEncodedText(w.substr(q2 + 1));
}

}  // namespace

bool IsEncodedWordRun(std::string_view text) {
  size_t p = 0;
  for (;;) {
    size_t end = p;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' && text[end] != '\n') ++end;
    if (!IsEncodedWord(text.substr(p, end - p))) return false;
    if (end == text.size()) return true;
    // Blanks, TABs and folds (CR LF before a blank or TAB) between words;
    // nothing may follow the last word.
    p = end;
    while (p < text.size()) {
      if (text[p] == ' ' || text[p] == '\t') {
        ++p;
      } else if (text.substr(p).starts_with("\r\n") && p + 2 < text.size() && (text[p + 2] == ' ' || text[p + 2] == '\t')) {
        p += 3;
      } else {
        break;
      }
    }
    if (p == text.size() || text[p] == '\r' || text[p] == '\n') return false;
  }
}

std::string WireAddress(std::string_view address) {
  if (address.empty()) return {};
  const size_t at = address.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (IsDotAtom(domain) || IsDomainLiteral(domain)) {
      if (IsDotAtom(local) || IsQuotedString(local)) return std::string(address);
      return QuotedLocalPart(local) + "@" + std::string(domain);
    }
  }
  // No domain that can stand as one: the whole text is one quoted local
  // part, so that it still reads as a single mailbox.
  if (IsDotAtom(address) || IsQuotedString(address)) return std::string(address);
  return QuotedLocalPart(address);
}

std::string MimeWriteError::Text() const {
  std::string reason = errorNumber == EFBIG ? "file too large to attach" : std::strerror(errorNumber);
  return "Cannot read attachment " + path + ": " + reason;
}

bool CHeaderList::Remove(std::string_view name) {
  int i = FindKey(name);
  if (i < 0) return false;
  pairs_.erase(pairs_.begin() + i);
  return true;
}

int CHeaderList::FindKey(std::string_view name) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].first == name) return static_cast<int>(i);
  }
  return -1;
}

int CMailMessage::ZoneOffsetFromBias(int bias) { return -(bias % 60) - (bias / 60) * 100; }

CMailMessage::CMailMessage() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  localTime = MailDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  // tm_gmtoff is east of UTC in seconds (daylight time included); the bias
  // counts minutes west.
  zoneOffset = ZoneOffsetFromBias(static_cast<int>(-tm.tm_gmtoff / 60));
}

void CMailMessage::WriteHeaders() {
  if (headers.FindKey("X-Priority") < 0) headers.Add("X-Priority", "3 (Normal)");
  if (headers.FindKey("Importance") < 0) headers.Add("Importance", "Normal");

  const MailDateTime& t = localTime;
  char date[96];
  std::snprintf(date, sizeof date, zoneOffset >= 0 ? "%s, %d %s %04d %02d:%02d:%02d +%4.4d" : "%s, %d %s %04d %02d:%02d:%02d %4.4d",
                kDays[(t.dayOfWeek % 7 + 7) % 7], t.day, kMonths[((t.month - 1) % 12 + 12) % 12], t.year, t.hour, t.minute,
                t.second, zoneOffset);
  headers.Remove("Date");
  headers.Add("Date", date);

  headers.Remove("Subject");
  headers.Add("Subject", subject);

  std::string value;
  AppendAddress(value, to, !to.address.empty());
  for (const CMailAddress& a : moreTo) {
    if (!value.empty()) value += ",\r\n\t";
    AppendAddress(value, a, true);
  }
  headers.Remove("To");
  headers.Add("To", std::move(value));

  value.clear();
  AppendAddress(value, from, true);
  headers.Remove("From");
  headers.Add("From", std::move(value));

  // Reply-To without an address is not a valid header (RFC 5322 section
  // 3.6.2 wants an address list): left out, replies then go to From.
  headers.Remove("Reply-To");
  if (!replyTo.address.empty()) {
    value.clear();
    AppendAddress(value, replyTo, true);
    headers.Add("Reply-To", std::move(value));
  }
}

size_t WrittenMessage::Size() const {
  size_t n = text.size();
  for (const Splice& s : splices) n += s.bytes.size();
  return n;
}

std::string WrittenMessage::Joined() const {
  std::string out;
  out.reserve(Size());
  ForEachPiece([&](std::string_view piece) { out += piece; });
  return out;
}

bool CMailMessage::WriteMessage(std::string& out, MimeWriteError* error) { return Write(out, nullptr, error); }

bool CMailMessage::WriteMessage(WrittenMessage& out, MimeWriteError* error) {
  out.Clear();
  return Write(out.text, &out.splices, error);
}

bool CMailMessage::Write(std::string& out, std::vector<WrittenMessage::Splice>* splices, MimeWriteError* error) {
  out.clear();
  const size_t parts = textParts.size();
  const size_t attached = attachments.size();
  size_t estimate = 2048;
  for (const CMimeTextPart& p : textParts) estimate += p.body.size() + p.body.size() / 16 + 256;
  out.reserve(estimate);

  std::string outer;
  headers.Remove("Content-Type");
  if (parts + attached >= 2) {
    if (multipartKind == mime_multipart::kAutomatic) {
      multipartKind = attached == 0 ? mime_multipart::kAlternative : mime_multipart::kMixed;
    }
    outer = MakeBoundary();
    headers.Add("Content-Type", std::string("multipart/") + MultipartName(multipartKind) + ";\r\n\tboundary=\"" + outer + "\"");
  }
  headers.Remove("MIME-Version");
  headers.Add("MIME-Version", "1.0");
  headers.Remove("Message-ID");
  if (!messageId.empty()) headers.Add("Message-ID", std::string("<").append(OneLine(messageId)).append(">"));
  WriteHeaders();

  const auto& pairs = headers.pairs();
  for (size_t i = pairs.size(); i-- > 0;) AppendHeader(out, pairs[i].first, pairs[i].second);

  if (!outer.empty()) {
    out += "\r\n";
    out += kPreamble;
    out += "\r\n";
  }

  std::string inner;
  if (attached > 0 && parts > 1 && !outer.empty()) {
    inner = MakeBoundary();
    out += "\r\n--" + outer + "\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"" + inner + "\"\r\n";
  }

  for (const CMimeTextPart& p : textParts) {
    if (!outer.empty() || !inner.empty()) {
      out += "\r\n--";
      out += inner.empty() ? outer : inner;
      out += "\r\n";
    }
    out += "Content-Type: ";
    out += OneLine(p.contentType);
    if (kv::text::StartsWithNoCaseAscii(p.contentType, "text/")) {
      out += ";\r\n\tcharset=";
      AppendQuoted(out, p.charset);
    }
    if (p.transferEncoding == mime_encoding::kNone) {
      if (!p.contentId.empty()) out += "\r\nContent-ID: <" + OneLine(p.contentId) + ">";
      out += "\r\n\r\n";
      out += p.body;
      continue;
    }
    // The kind is settled first so that the body can be encoded straight
    // into the output after its headers.
    int kind = ResolveKind(p.transferEncoding, p.body);
    out += "\r\nContent-Transfer-Encoding: ";
    out += EncodingName(kind);
    if (!p.contentId.empty()) out += "\r\nContent-ID: <" + OneLine(p.contentId) + ">";
    out += "\r\n\r\n";
    ApplyTransferEncoding(kind, p.body, out);
  }

  if (!inner.empty()) out += "\r\n--" + inner + "--\r\n";

  std::string data;
  for (const CMimeAttachment& a : attachments) {
    // The body comes from the cache while the file is unchanged; otherwise
    // the file is read, and its encoding kept for the next message.
    AttachmentCache::EncodedPtr cached;
    if (attachmentCache != nullptr) cached = attachmentCache->Find(a.path, a.transferEncoding);
    int kind = 0;
    if (cached) {
      kind = cached->kind;
    } else {
      FileIdentity identity;
      int err = ReadWholeFile(a.path, data, &identity);
      if (err != 0) {
        if (error != nullptr) *error = MimeWriteError{a.path, err};
        return false;
      }
      kind = ResolveKind(a.transferEncoding, data);
      if (attachmentCache != nullptr) {
        AttachmentCache::Encoded entry{identity, kind, {}};
        if (*EncodingName(kind) != '\0') {
          entry.text.reserve(data.size() / 3 * 4 + data.size() / 28 + 16);
          ApplyTransferEncoding(kind, data, entry.text);
        }
        cached = attachmentCache->Keep(a.path, a.transferEncoding, std::move(entry));
      }
    }
    if (!outer.empty()) out += "\r\n--" + outer + "\r\n";
    std::string_view shown = a.displayName;
    if (shown.empty()) {
      shown = a.path;
      size_t slash = shown.find_last_of("/\\");
      if (slash != std::string_view::npos) shown.remove_prefix(slash + 1);
    }
    std::string type = a.contentType.empty() ? ContentTypeForFile(shown) : OneLine(a.contentType);
    out += "Content-Type: ";
    out += type;
    if (kv::text::StartsWithNoCaseAscii(type, "text/")) {
      out += ";\r\n\tcharset=";
      AppendQuoted(out, a.charset);
    }
    out += ";\r\n\tname=";
    AppendQuoted(out, shown);
    out += "\r\n";
    if (cached) {
      if (splices == nullptr) out.reserve(out.size() + cached->text.size() + 512);
    } else {
      out.reserve(out.size() + data.size() / 3 * 4 + data.size() / 28 + 512);
    }
    const char* name = EncodingName(kind);
    if (*name != '\0') {
      out += "Content-Transfer-Encoding: ";
      out += name;
      out += "\r\n";
    }
    if (a.contentId.empty()) {
      out += "Content-Disposition: ";
      out += a.isInline ? "inline" : "attachment";
      out += ";\r\n\tfilename=";
      AppendQuoted(out, shown);
    } else {
      out += "Content-ID: <" + OneLine(a.contentId) + ">";
    }
    out += "\r\n\r\n";
    if (cached && splices != nullptr) {
      // Shared, not copied: the text stays the cache's for as long as the
      // written message holds it.
      splices->push_back({out.size(), cached->text, cached});
    } else if (cached) {
      out += cached->text;
    } else if (*name != '\0') {
      ApplyTransferEncoding(kind, data, out);
    }
  }

  if (!outer.empty()) out += "\r\n--" + outer + "--\r\n";
  return true;
}

bool IsMessageIdDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

namespace {

// The process id, asked of the system once per process: a child made by
// fork asks again (its id is cleared in the child as it starts).
std::atomic<unsigned long> cachedPid{0};

void ForgetPidInChild() { cachedPid.store(0, std::memory_order_relaxed); }

unsigned long ProcessId() {
  static const bool watched = ::pthread_atfork(nullptr, nullptr, &ForgetPidInChild) == 0;
  unsigned long pid = cachedPid.load(std::memory_order_relaxed);
  if (pid == 0 || !watched) {
    pid = static_cast<unsigned long>(::getpid());
    cachedPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// This host's name when it can stand as a domain, else "localhost"; read
// once per process.
const std::string& HostDomain() {
  static const std::string domain = [] {
    char host[256] = {};
    return ::gethostname(host, sizeof host - 1) == 0 && IsMessageIdDomain(host) ? std::string(host)
                                                                              : std::string("localhost");
  }();
  return domain;
}

}  // namespace

std::string NewMessageId(std::string_view senderAddress) {
  // The right-hand side: the sender's domain, else this host's name (RFC
  // 5322 section 3.6.4 asks for a domain the sender owns).
  std::string domain;
  const size_t at = senderAddress.rfind('@');
  if (at != std::string_view::npos && IsMessageIdDomain(senderAddress.substr(at + 1))) {
    domain = senderAddress.substr(at + 1);
  } else {
    domain = HostDomain();
  }
  // The left-hand side: time, process, a per-process sequence and a random
  // number drawn once, so that messages of parallel workers, of two runs in
  // one microsecond and of two machines never share one.
  static std::atomic<uint64_t> sequence{0};
  static const uint64_t salt = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  char left[96];
  std::snprintf(left, sizeof left, "%llx.%lx.%llx.%llx", static_cast<unsigned long long>(micros),
                ProcessId(), static_cast<unsigned long long>(++sequence),
                static_cast<unsigned long long>(salt));
  return std::string(left) + "@" + domain;
}

void AddCompositionHeaders(CMailMessage& message, std::string_view projectId, bool requestReceipt,
                           std::string_view logFile) {
  // Every composed message gets an identifier of its own: large providers
  // refuse mail without one.
  message.messageId = NewMessageId(message.from.address);
  message.headers.Add("X-Mailer", "Korvo Mailer-3.00 PID{" + std::string(projectId) + "}");
  if (requestReceipt) {
    std::string v;
    AppendQuoted(v, message.from.name);
    v += " <" + OneLine(WireAddress(message.from.address)) + ">";
    message.headers.Add("Disposition-Notification-To", std::move(v));
  }
  if (!logFile.empty()) message.headers.Add("X-Log", std::string(logFile));
}

}  // namespace kv::engine
