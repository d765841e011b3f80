// Conversions through glibc iconv. Opening an iconv descriptor loads a gconv
// module and builds tables, so descriptors are kept per thread and reused.
#include "platform/text/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/com/bstr.h"
#include "platform/text/text_internal.h"

namespace kv::text {
namespace {

constexpr std::string_view kWide = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
// Charset names come from mail headers; anything longer or with other
// characters than these is no charset (and "//" suffixes would change what
// iconv does with unmappable characters).
constexpr size_t kMaxCharsetName = 64;
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

bool IsValidName(std::string_view s) {
  if (s.empty() || s.size() > kMaxCharsetName) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("-_.:+()", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

// iconv name for a charset, or "" when the name cannot be a charset.
std::string ResolveName(std::string_view charset) {
  charset = TrimAscii(charset);
  if (!IsValidName(charset)) return {};
  if (EqualsNoCaseAscii(charset, "utf-8")) return "UTF-8";
  return internal::IconvName(charset);
}

enum class Direction { kEncode, kDecode };  // wide -> charset, charset -> wide

struct Converter {
  iconv_t cd = kNoIconv;
  // Bytes 0x01..0x7F stand for the same ASCII characters, with no state:
  // runs of ASCII can be copied without iconv.
  bool asciiSafe = false;
};

// Converts all of [in, in + inLeft) into `out` after `*used` units. Returns
// 0 when done, else the iconv errno (EILSEQ, EINVAL) with `in` at the fault.
// A null `in` flushes the shift state.
template <class Str>
int Pump(iconv_t cd, char** in, size_t* inLeft, Str* out, size_t* used) {
  using Unit = typename Str::value_type;
  for (;;) {
    if (out->size() - *used < 8) out->resize(out->size() * 2 + 32);
    char* base = reinterpret_cast<char*>(out->data());
    char* o = base + *used * sizeof(Unit);
    size_t oLeft = (out->size() - *used) * sizeof(Unit);
    size_t r = iconv(cd, in, inLeft, &o, &oLeft);
    int err = errno;
    *used = static_cast<size_t>(o - base) / sizeof(Unit);
    if (r != static_cast<size_t>(-1)) return 0;
    if (err == E2BIG) {
      out->resize(out->size() * 2 + 32);
      continue;
    }
    return err == 0 ? EILSEQ : err;
  }
}

bool ProbeAscii(iconv_t cd, Direction dir) {
  std::u16string wide;
  std::string narrow;
  for (char16_t c = 1; c < 0x80; ++c) {
    wide.push_back(c);
    narrow.push_back(static_cast<char>(c));
  }
  bool same = false;
  size_t used = 0;
  if (dir == Direction::kEncode) {
    char* in = reinterpret_cast<char*>(wide.data());
    size_t inLeft = wide.size() * sizeof(char16_t);
    std::string out;
    if (Pump(cd, &in, &inLeft, &out, &used) == 0 && Pump(cd, nullptr, nullptr, &out, &used) == 0) {
      out.resize(used);
      same = out == narrow;
    }
  } else {
    char* in = narrow.data();
    size_t inLeft = narrow.size();
    std::u16string out;
    if (Pump(cd, &in, &inLeft, &out, &used) == 0) {
      out.resize(used);
      same = out == wide;
    }
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return same;
}

// Most recently used first; failed opens are kept too so that an unknown
// name from a message does not cost an iconv_open on every call.
class ConverterCache {
 public:
  ~ConverterCache() {
    for (Entry& e : entries_) {
      if (e.conv.cd != kNoIconv) iconv_close(e.conv.cd);
    }
  }

  // The converter stays open at least until the next call.
  Converter Get(const std::string& charset, Direction dir) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].dir == dir && entries_[i].charset == charset) {
        if (i != 0) std::rotate(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(i),
                                entries_.begin() + static_cast<ptrdiff_t>(i) + 1);
        return entries_[0].conv;
      }
    }
    Entry e{charset, dir, {}};
    std::string wide(kWide);
    e.conv.cd = dir == Direction::kEncode ? iconv_open(charset.c_str(), wide.c_str())
                                          : iconv_open(wide.c_str(), charset.c_str());
    if (e.conv.cd != kNoIconv) e.conv.asciiSafe = ProbeAscii(e.conv.cd, dir);
    if (entries_.size() >= kMaxEntries) {
      if (entries_.back().conv.cd != kNoIconv) iconv_close(entries_.back().conv.cd);
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), std::move(e));
    return entries_[0].conv;
  }

 private:
  static constexpr size_t kMaxEntries = 24;
  struct Entry {
    std::string charset;
    Direction dir;
    Converter conv;
  };
  std::vector<Entry> entries_;
};

ConverterCache& Cache() {
  thread_local ConverterCache cache;
  return cache;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Same result as kv::Utf16ToUtf8 (lone surrogates -> U+FFFD), written into
// a buffer sized for the worst case, with ASCII copied as it is.
std::string WideToUtf8(std::u16string_view s) {
  std::string out(s.size() * 3, '\0');
  char* o = out.data();
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    // Four ASCII units at a time while they last.
    while (i + 4 <= n) {
      uint64_t four;
      std::memcpy(&four, s.data() + i, sizeof four);
      if (four & 0xFF80FF80FF80FF80ull) break;
      o[0] = static_cast<char>(s[i]);
      o[1] = static_cast<char>(s[i + 1]);
      o[2] = static_cast<char>(s[i + 2]);
      o[3] = static_cast<char>(s[i + 3]);
      o += 4;
      i += 4;
    }
    if (i == n) break;
    char32_t cp = s[i];
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
      continue;
    }
    if (IsHigh(static_cast<char16_t>(cp)) && i + 1 < n && IsLow(s[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
    } else {
      if (cp < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (cp >> 12));
      } else {
        *o++ = static_cast<char>(0xF0 | (cp >> 18));
        *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      }
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// One byte per character for characters below `limit`.
std::string NarrowDirect(std::u16string_view s, char16_t limit, char replacement) {
  std::string out(s.size(), '\0');
  size_t o = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c < limit) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = replacement;
      if (IsHigh(c) && i + 1 < s.size() && IsLow(s[i + 1])) ++i;
    }
  }
  out.resize(o);
  return out;
}

std::u16string WidenDirect(std::string_view s, unsigned limit) {
  std::u16string out(s.size(), u'\0');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out[i] = c < limit ? static_cast<char16_t>(c) : u'\xFFFD';
  }
  return out;
}

// Writes the replacement in the charset's own form (which also returns a
// shift-state charset to the state where that byte means itself); the raw
// byte when the charset has no such character.
void EmitReplacement(iconv_t cd, char replacement, std::string* out, size_t* used) {
  unsigned char r = static_cast<unsigned char>(replacement);
  if (r < 0x80) {
    char16_t wide = r;
    char* in = reinterpret_cast<char*>(&wide);
    size_t inLeft = sizeof wide;
    size_t before = *used;
    if (Pump(cd, &in, &inLeft, out, used) == 0) return;
    *used = before;
  }
  if (*used == out->size()) out->resize(out->size() * 2 + 32);
  (*out)[(*used)++] = replacement;
}

std::mutex gAnsiMutex;
std::string gAnsiOverride;

// The charset the environment asks for, as setlocale(LC_CTYPE, "") would
// find it, without changing the program's locale.
std::string CharsetFromEnvironment() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (loc != static_cast<locale_t>(nullptr)) {
    std::string cs = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    if (cs.empty() || cs == "ANSI_X3.4-1968") return "UTF-8";
    return cs;
  }
  // The locale is not installed: take the charset out of its name
  // (language_TERRITORY.charset@modifier).
  const char* name = nullptr;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      name = v;
      break;
    }
  }
  if (!name) return "UTF-8";
  std::string_view n(name);
  size_t dot = n.find('.');
  if (dot == std::string_view::npos) return "UTF-8";
  std::string_view cs = n.substr(dot + 1);
  cs = cs.substr(0, cs.find('@'));
  if (EqualsNoCaseAscii(cs, "utf8") || EqualsNoCaseAscii(cs, "utf-8")) return "UTF-8";
  std::string charset(cs);
  if (!IsCharsetSupported(charset)) return "UTF-8";
  return charset;
}

}  // namespace

std::string_view TrimAscii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::u16string Utf8ToUtf16(std::string_view s) { return kv::Utf8ToUtf16(s); }
std::string Utf16ToUtf8(std::u16string_view s) { return kv::Utf16ToUtf8(s); }

bool FromUtf16(std::u16string_view s, const std::string& charset, std::string* out, char replacement) {
  std::string name = ResolveName(charset);
  if (name.empty()) return false;
  if (name == "UTF-8") {
    *out = WideToUtf8(s);
    return true;
  }
  if (name == "ISO-8859-1") {
    *out = NarrowDirect(s, 0x100, replacement);
    return true;
  }
  if (name == "ASCII") {
    *out = NarrowDirect(s, 0x80, replacement);
    return true;
  }
  Converter conv = Cache().Get(name, Direction::kEncode);
  if (conv.cd == kNoIconv) return false;

  std::string result;
  size_t used = 0;
  size_t i = 0;
  if (conv.asciiSafe) {
    while (i < s.size() && s[i] < 0x80) ++i;
    result.assign(s.begin(), s.begin() + static_cast<ptrdiff_t>(i));
    used = i;
    if (i == s.size()) {
      *out = std::move(result);
      return true;
    }
  }
  result.resize(used + (s.size() - i) * 2 + 16);
  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
  std::u16string_view rest = s.substr(i);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(rest.data()));
  size_t inLeft = rest.size() * sizeof(char16_t);
  while (inLeft > 0) {
    if (Pump(conv.cd, &in, &inLeft, &result, &used) == 0) break;
    // The character at `in` has no form in the charset (or is a lone
    // surrogate, or a pair cut short at the end).
    size_t skip = sizeof(char16_t);
    char16_t c, next;
    std::memcpy(&c, in, sizeof c);
    if (IsHigh(c) && inLeft >= 2 * sizeof(char16_t)) {
      std::memcpy(&next, in + sizeof c, sizeof next);
      if (IsLow(next)) skip = 2 * sizeof(char16_t);
    }
    skip = std::min(skip, inLeft);
    in += skip;
    inLeft -= skip;
    EmitReplacement(conv.cd, replacement, &result, &used);
  }
  Pump(conv.cd, nullptr, nullptr, &result, &used);
  result.resize(used);
  *out = std::move(result);
  return true;
}

bool ToUtf16(std::string_view bytes, const std::string& charset, std::u16string* out) {
  std::string name = ResolveName(charset);
  if (name.empty()) return false;
  if (name == "UTF-8") {
    *out = kv::Utf8ToUtf16(bytes);
    return true;
  }
  if (name == "ISO-8859-1") {
    *out = WidenDirect(bytes, 0x100);
    return true;
  }
  if (name == "ASCII") {
    *out = WidenDirect(bytes, 0x80);
    return true;
  }
  // "utf-16" without an order follows its byte-order mark (RFC 2781 4.3),
  // little-endian when there is none, as Windows writes it.
  std::string lower = ToLowerAscii(TrimAscii(charset));
  if ((lower == "utf-16" || lower == "unicode") && bytes.size() >= 2) {
    if (bytes[0] == '\xFF' && bytes[1] == '\xFE') {
      bytes.remove_prefix(2);
    } else if (bytes[0] == '\xFE' && bytes[1] == '\xFF') {
      bytes.remove_prefix(2);
      name = "UTF-16BE";
    }
  }
  Converter conv = Cache().Get(name, Direction::kDecode);
  if (conv.cd == kNoIconv) return false;

  std::u16string result;
  size_t used = 0;
  size_t i = 0;
  if (conv.asciiSafe) {
    // ESC, SO and SI switch character sets in the ISO 2022 family.
    auto plain = [](unsigned char c) { return c < 0x80 && c != 0x1B && c != 0x0E && c != 0x0F; };
    while (i < bytes.size() && plain(static_cast<unsigned char>(bytes[i]))) ++i;
    result.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(i));
    used = i;
    if (i == bytes.size()) {
      *out = std::move(result);
      return true;
    }
  }
  result.resize(used + (bytes.size() - i) + 16);
  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
  std::string_view rest = bytes.substr(i);
  char* in = const_cast<char*>(rest.data());
  size_t inLeft = rest.size();
  while (inLeft > 0) {
    int err = Pump(conv.cd, &in, &inLeft, &result, &used);
    if (err == 0) break;
    if (used == result.size()) result.resize(result.size() * 2 + 32);
    result[used++] = u'\xFFFD';
    if (err == EINVAL) break;  // a sequence cut short by the end of the input
    ++in;
    --inLeft;
  }
  // Charsets with combining marks (windows-1258) hold back the last
  // character until they know nothing follows.
  if (Pump(conv.cd, nullptr, nullptr, &result, &used) != 0) {
    if (used == result.size()) result.resize(result.size() + 1);
    result[used++] = u'\xFFFD';
  }
  result.resize(used);
  *out = std::move(result);
  return true;
}

bool IsCharsetSupported(const std::string& charset) {
  std::string name = ResolveName(charset);
  if (name.empty()) return false;
  return Cache().Get(name, Direction::kEncode).cd != kNoIconv &&
         Cache().Get(name, Direction::kDecode).cd != kNoIconv;
}

void SetAnsiCharsetForTesting(const std::string& charset) {
  std::lock_guard<std::mutex> lock(gAnsiMutex);
  gAnsiOverride = charset;
}

std::string AnsiCharset() {
  {
    std::lock_guard<std::mutex> lock(gAnsiMutex);
    if (!gAnsiOverride.empty()) return gAnsiOverride;
  }
  const char* current = nl_langinfo(CODESET);
  std::string cs = current ? current : "";
  if (!cs.empty() && cs != "ANSI_X3.4-1968") return cs;
  // The program runs in the "C" locale, normally because it never called
  // setlocale(); the user's choice is in the environment. Looking it up
  // loads locale files, so the answer is kept while the variables stay.
  thread_local std::string key, value;
  std::string now;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    now += v ? v : "";
    now += '\n';
  }
  if (value.empty() || now != key) {
    value = CharsetFromEnvironment();
    key = std::move(now);
  }
  return value;
}

int AnsiCodePage() {
  std::optional<int> cp = CodePageForCharset(AnsiCharset());
  return cp ? *cp : 65001;
}

std::string ToAnsi(std::u16string_view s) {
  std::string out;
  if (!FromUtf16(s, AnsiCharset(), &out)) out = kv::Utf16ToUtf8(s);
  return out;
}

std::u16string FromAnsi(std::string_view bytes) {
  std::u16string out;
  if (!ToUtf16(bytes, AnsiCharset(), &out)) out = kv::Utf8ToUtf16(bytes);
  return out;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + (u'a' - u'A'));
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + (u'a' - u'A'));
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::u16string ToLowerAscii(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  }
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

}  // namespace kv::text
