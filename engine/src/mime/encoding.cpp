// Transfer encodings of body parts, encoded words for headers, media types
// of attachments and boundaries.
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "engine/src/codec/base64.h"
#include "engine/src/mime/mime.h"
#include "platform/text/text.h"

namespace kv::engine {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kLineWidth = 76;

// Bytes that quoted-printable writes as they are (RFC 2045 section 6.7
// rule 2, with TAB; line ends are handled apart).
constexpr std::array<bool, 256> MakeQpLiteral() {
  std::array<bool, 256> t{};
  t['\t'] = true;
  for (int c = 0x20; c <= 0x7E; ++c) t[static_cast<size_t>(c)] = c != '=';
  return t;
}
constexpr std::array<bool, 256> kQpLiteral = MakeQpLiteral();

// TAB, CR, LF and 0x20..0x7E; every other byte counts as 8-bit.
constexpr std::array<uint8_t, 256> MakePrintable() {
  std::array<uint8_t, 256> t{};
  t['\t'] = t['\r'] = t['\n'] = 1;
  for (int c = 0x20; c <= 0x7E; ++c) t[static_cast<size_t>(c)] = 1;
  return t;
}
constexpr std::array<uint8_t, 256> kPrintable = MakePrintable();

constexpr bool IsBreakChar(char c) {
  return c == ' ' || c == '-' || c == ';' || c == '.' || c == ',' || c == '?' || c == '!';
}

// Calls `line(begin, length)` for every line of `text` and `lineEnd()`
// between lines. CR LF, a lone CR and a lone LF each end a line: bare line
// ends must never reach the SMTP stream, where some servers take "LF . LF"
// for the end of the data.
// The first CR or LF from `q` on, or `end`: eight bytes at a time are
// passed over while none of them is below 0x0E (a CR, an LF, a TAB...).
inline const char* FindLineEnd(const char* q, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  for (;;) {
    while (end - q >= 8) {
      uint64_t x;
      std::memcpy(&x, q, sizeof x);
      if (((x - 0x0E * kOnes) & ~x & kHighs) != 0) break;
      q += 8;
    }
    const char* stop = end - q >= 8 ? q + 8 : end;
    for (; q < stop; ++q)
      if (*q == '\r' || *q == '\n') return q;
    if (q == end) return end;
  }
}

template <class Line, class LineEnd>
void ForEachLine(std::string_view text, Line&& line, LineEnd&& lineEnd) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* q = FindLineEnd(p, end);
    line(p, static_cast<size_t>(q - p));
    if (q == end) return;
    lineEnd();
    p = q + 1;
    if (*q == '\r' && p < end && *p == '\n') ++p;
  }
}

inline char* PutEscape(char* w, unsigned char c) {
  w[0] = '=';
  w[1] = kHexDigits[c >> 4];
  w[2] = kHexDigits[c & 15];
  return w + 3;
}

// What quoted-printable does with each byte: written as it is, escaped as
// "=XX", a blank or TAB (as it is, but escaped at a line's end), or a line
// end (CR or LF).
enum QpClass : uint8_t { kQpLit, kQpEsc, kQpWsp, kQpCr, kQpLf };
constexpr std::array<uint8_t, 256> MakeQpClass() {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = kQpLiteral[c] ? kQpLit : kQpEsc;
  t[' '] = t['\t'] = kQpWsp;
  t['\r'] = kQpCr;
  t['\n'] = kQpLf;
  return t;
}
constexpr std::array<uint8_t, 256> kQpClass = MakeQpClass();

// Characters the byte at p[0] takes in quoted-printable, `end` the end of
// the text: a blank or TAB before a line end (or the text's end) is escaped.
inline size_t QpWidth(const unsigned char* p, const unsigned char* end) {
  switch (kQpClass[*p]) {
    case kQpLit: return 1;
    case kQpWsp: return p + 1 == end || kQpClass[p[1]] >= kQpCr ? 3 : 1;
    default: return 3;
  }
}

// Writes `text` as quoted-printable at `w` in one pass and returns the end:
// every byte outside the literal set as "=XX", and a blank or TAB at a
// line's end too; CR LF, a lone CR and a lone LF each as CR LF (bare line
// ends must never reach the SMTP stream, where some servers take "LF . LF"
// for the end of the data). A line longer than 76 characters is cut with
// soft line breaks "=" CR LF after 75 characters, earlier when that would
// split an escape; the last piece of a line may use all 76, which the few
// bytes after the 75th tell (the rest of the line fits when it takes at
// most 76 - 73 = 3 characters).
char* EncodeQpText(char* w, const unsigned char* p, const unsigned char* end) {
  size_t col = 0;
  while (p < end) {
    // Bytes written as they are, as many as the line has room for.
    const size_t room = col < kLineWidth - 1 ? kLineWidth - 1 - col : 0;
    const unsigned char* stop = p + std::min(static_cast<size_t>(end - p), room);
    const unsigned char* run = p;
    // Eight at a time while none of them is below 0x20 (a TAB, a line end),
    // above 0x7E or an '=', and a blank last among them is not followed by
    // a line end.
    for (constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull; stop - run >= 8;) {
      uint64_t x;
      std::memcpy(&x, run, sizeof x);
      const uint64_t eq = x ^ ('=' * kOnes);
      if ((((x - 0x20 * kOnes) & ~x) | ((x + kOnes) | x) | ((eq - kOnes) & ~eq)) & kHighs) break;
      if (run[7] == ' ' && (run + 8 == end || kQpClass[run[8]] >= kQpCr)) break;
      run += 8;
    }
    // A blank or TAB is one of them unless a line end follows it.
    while (run < stop && (kQpClass[*run] == kQpLit || (kQpClass[*run] == kQpWsp && run + 1 < end &&
                                                       kQpClass[run[1]] < kQpCr)))
      ++run;
    if (run != p) {
      std::memcpy(w, p, static_cast<size_t>(run - p));
      w += run - p;
      col += static_cast<size_t>(run - p);
      p = run;
      if (p == end) break;
    }
    const uint8_t k = kQpClass[*p];
    if (k >= kQpCr) {
      *w++ = '\r';
      *w++ = '\n';
      p += k == kQpCr && p + 1 < end && p[1] == '\n' ? 2 : 1;
      col = 0;
      continue;
    }
    const size_t s = k == kQpLit ? 1 : QpWidth(p, end);
    if (col + s > kLineWidth - 1) {
      // Does the rest of the line fit beside what is written?
      size_t rest = 0;
      for (const unsigned char* q = p; q < end && kQpClass[*q] < kQpCr && col + rest <= kLineWidth; ++q)
        rest += QpWidth(q, end);
      if (col + rest > kLineWidth) {
        *w++ = '=';
        *w++ = '\r';
        *w++ = '\n';
        col = 0;
      }
    }
    if (s == 1) {
      *w++ = static_cast<char>(*p);
    } else {
      w = PutEscape(w, *p);
    }
    col += s;
    ++p;
  }
  return w;
}

size_t Utf8Length(char16_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; }

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

using TypeTable = std::unordered_map<std::string, std::string>;

// The system's table, read once for the process.
const TypeTable& MediaTypes() {
  static const TypeTable table = [] {
    TypeTable t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > 4096) continue;
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      size_t p = line.find_first_not_of(" \t\r");
      if (p == std::string::npos) continue;
      size_t e = line.find_first_of(" \t\r", p);
      if (e == std::string::npos) continue;
      std::string type = line.substr(p, e - p);
      if (type.find('/') == std::string::npos) continue;
      for (;;) {
        p = line.find_first_not_of(" \t\r", e);
        if (p == std::string::npos) break;
        e = line.find_first_of(" \t\r", p);
        if (e == std::string::npos) e = line.size();
        t.emplace(kv::text::ToLowerAscii(std::string_view(line).substr(p, e - p)), type);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

int ChooseTransferEncoding(const char* bytes, size_t size) {
  if (size == 0) return mime_encoding::k7bit;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  // Counted without branches first: binary data (the usual attachment)
  // decides on the ratio alone.
  // The share can only fall as more 8-bit bytes are seen, so counting stops
  // as soon as it is below 90 % of the whole.
  size_t eightBit = 0;
  for (size_t block = 0; block < size; block += 4096) {
    size_t end = std::min(size, block + 4096);
    size_t printable = 0;
    for (size_t i = block; i < end; ++i) printable += kPrintable[b[i]];
    eightBit += (end - block) - printable;
    if ((size - eightBit) * 100 / size < 90) return mime_encoding::kBase64;
  }
  // A zero byte is allowed in no other encoding (RFC 2045 section 2.8):
  // such data would otherwise be cut or refused.
  if (std::memchr(bytes, 0, size) != nullptr) return mime_encoding::kBase64;
  const size_t printable = size - eightBit;
  // A line is measured at its end; text after the last end is not.
  bool longLine = false;
  size_t lineStart = 0;
  for (size_t i = 0; i < size && !longLine; ++i) {
    if (b[i] == '\r' || b[i] == '\n') {
      longLine = i - lineStart > kLineWidth;
      lineStart = i + 1;
    }
  }
  if (longLine) return mime_encoding::kQuotedPrintable;
  if (printable != size) return mime_encoding::k8bit;
  return mime_encoding::k7bit;
}

void ReplaceNonAscii(std::string& out, std::string_view text) {
  size_t start = out.size();
  out.append(text);
  for (size_t i = start; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) > 126) out[i] = '?';
  }
}

void WrapLongLines(std::string& out, std::string_view text, size_t width) {
  if (width == 0) width = kLineWidth;
  ForEachLine(
      text,
      [&](const char* p, size_t len) {
        while (len > width) {
          size_t cut = width;
          for (size_t k = width; k-- > 0;) {
            if (IsBreakChar(p[k])) {
              cut = k + 1;
              break;
            }
          }
          out.append(p, cut);
          out += "\r\n";
          p += cut;
          len -= cut;
        }
        out.append(p, len);
      },
      [&] { out += "\r\n"; });
}

void EncodeQuotedPrintable(std::string& out, std::string_view text) {
  // Written in place into room for the worst case: every byte an escape of
  // three, a line end of one byte two, and a soft break of three after
  // every 73 or more characters.
  const size_t start = out.size();
  out.resize(start + 3 * text.size() + text.size() / 8 + 16);
  char* const base = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char* w = EncodeQpText(base + start, p, p + text.size());
  out.resize(static_cast<size_t>(w - base));
}

void DotStuff(std::string& s, size_t from) {
  auto needs = [&](size_t i) { return i == from || (i >= from + 2 && s[i - 1] == '\n' && s[i - 2] == '\r'); };
  size_t count = 0;
  for (size_t i = from; i < s.size(); ++i) {
    const void* hit = std::memchr(s.data() + i, '.', s.size() - i);
    if (hit == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (needs(i)) ++count;
  }
  if (count == 0) return;
  size_t oldSize = s.size();
  s.resize(oldSize + count);
  // Move backwards so every byte is copied once.
  size_t dst = s.size();
  for (size_t i = oldSize; i-- > from && count > 0;) {
    s[--dst] = s[i];
    if (s[i] == '.' && needs(i)) {
      s[--dst] = '.';
      --count;
    }
  }
}

const char* ApplyTransferEncoding(int kind, std::string_view data, std::string& out) {
  if (kind == mime_encoding::kAutomatic) kind = ChooseTransferEncoding(data.data(), data.size());
  size_t start = out.size();
  const char* name = "";
  switch (kind) {
    case mime_encoding::k7bit: {
      std::string ascii;
      ReplaceNonAscii(ascii, data);
      WrapLongLines(out, ascii, kLineWidth);
      name = "7bit";
      break;
    }
    case mime_encoding::k8bit:
      out.reserve(out.size() + data.size() + data.size() / 32);
      ForEachLine(
          data, [&](const char* p, size_t len) { out.append(p, len); }, [&] { out += "\r\n"; });
      name = "8bit";
      break;
    case mime_encoding::kQuotedPrintable:
      out.reserve(out.size() + data.size() + data.size() / 8);
      EncodeQuotedPrintable(out, data);
      name = "quoted-printable";
      break;
    case mime_encoding::kBase64:
      // The alphabet holds no '.', so there is nothing to stuff.
      AppendBase64(out, data.data(), data.size(), kLineWidth);
      return "base64";
    default:
      return "";
  }
  DotStuff(out, start);
  return name;
}

std::string EncodeHeaderText(std::u16string_view text, const std::string& charset) {
  bool plain = true;
  for (char16_t c : text) plain = plain && c < 128;
  if (plain || !kv::text::IsCharsetSupported(charset)) return kv::text::ToAnsi(text);

  // RFC 2047 section 2: an encoded word is at most 75 characters.
  const std::string prefix = "=?" + charset + "?B?";
  const size_t room = prefix.size() + 2 < 75 ? 75 - prefix.size() - 2 : 4;
  const size_t maxBytes = std::max<size_t>(room / 4 * 3, 3);
  const bool utf8 = kv::text::EqualsNoCaseAscii(charset, "utf-8") || kv::text::EqualsNoCaseAscii(charset, "utf8");

  // Units of whole characters (a surrogate pair is one) with their sizes.
  std::vector<std::pair<size_t, size_t>> units;  // (length in UTF-16 units, bytes)
  std::string bytes;
  for (size_t i = 0; i < text.size();) {
    size_t n = IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) ? 2 : 1;
    size_t b;
    if (utf8) {
      b = n == 2 ? 4 : Utf8Length(text[i]);
    } else {
      kv::text::FromUtf16(text.substr(i, n), charset, &bytes);
      b = bytes.size();
    }
    units.emplace_back(n, b);
    i += n;
  }

  std::string out;
  size_t pos = 0;  // in UTF-16 units
  size_t u = 0;
  while (u < units.size()) {
    size_t take = 0;
    size_t len = 0;
    size_t sum = 0;
    while (u + take < units.size() && (take == 0 || sum + units[u + take].second <= maxBytes)) {
      sum += units[u + take].second;
      len += units[u + take].first;
      ++take;
    }
    // Stateful charsets (ISO-2022-JP) share escape sequences inside one
    // word, so the word's real size can only be smaller than the sum; still
    // check it and give characters back when it is not.
    for (;;) {
      kv::text::FromUtf16(text.substr(pos, len), charset, &bytes);
      if (bytes.size() <= maxBytes || take == 1) break;
      --take;
      len -= units[u + take].first;
    }
    if (!out.empty()) out += "\r\n ";
    out += prefix;
    AppendBase64(out, bytes.data(), bytes.size());
    out += "?=";
    pos += len;
    u += take;
  }
  return out;
}

std::string ContentTypeForFile(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < fileName.size()) {
    const TypeTable& table = MediaTypes();
    auto it = table.find(kv::text::ToLowerAscii(fileName.substr(dot + 1)));
    if (it != table.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string MakeBoundary() {
  static std::atomic<uint32_t> last{0};
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  auto tick = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
  // The tick count alone repeats within a millisecond; every boundary of
  // the process takes a value above the one before instead of waiting.
  uint32_t prev = last.load(std::memory_order_relaxed);
  uint32_t value;
  do {
    value = tick > prev ? tick : prev + 1;
  } while (!last.compare_exchange_weak(prev, value, std::memory_order_relaxed));
  char buf[64];
  std::snprintf(buf, sizeof buf, "KorvoMailerMsgPart123X456_000_%8.8X", value);
  return buf;
}

}  // namespace kv::engine
