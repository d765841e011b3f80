// Windows code-page numbers, the charset names mail and web pages use for
// them, and the iconv (glibc) names that convert them.
#include <algorithm>
#include <array>

#include "platform/text/text.h"
#include "platform/text/text_internal.h"

namespace kv::text {
namespace {

// Both views point at string literals and the table below is constexpr with static storage, so a
// row's address and its text stay valid for the whole run. `name` must be in lower case because
// lookups compare it exactly with lowered input; `iconv` is compared without regard to case, and
// different rows may share it.
struct CodePage {
  int number;
  std::string_view name;   // preferred charset name in mail headers
  std::string_view iconv;  // glibc iconv name
};

// The first row for a given name or iconv name wins when mapping back to a
// number (iso-2022-jp -> 50220, euc-kr -> 51949 ...).
constexpr CodePage kCodePages[] = {
    {37, "ibm037", "IBM037"},
    {437, "ibm437", "IBM437"},
    {500, "ibm500", "IBM500"},
    {708, "asmo-708", "ISO-8859-6"},
    {737, "ibm737", "CP737"},
    {775, "ibm775", "IBM775"},
    {850, "ibm850", "IBM850"},
    {852, "ibm852", "IBM852"},
    {855, "ibm855", "IBM855"},
    {857, "ibm857", "IBM857"},
    {858, "ibm00858", "IBM858"},
    {860, "ibm860", "IBM860"},
    {861, "ibm861", "IBM861"},
    {862, "dos-862", "IBM862"},
    {863, "ibm863", "IBM863"},
    {864, "ibm864", "IBM864"},
    {865, "ibm865", "IBM865"},
    {866, "cp866", "IBM866"},
    {869, "ibm869", "IBM869"},
    {874, "windows-874", "CP874"},
    {875, "cp875", "IBM875"},
    {932, "shift_jis", "CP932"},
    {936, "gb2312", "CP936"},
    {949, "ks_c_5601-1987", "CP949"},
    {950, "big5", "BIG5"},
    {1026, "ibm1026", "IBM1026"},
    {1047, "ibm01047", "IBM1047"},
    {1140, "ibm01140", "IBM1140"},
    {1141, "ibm01141", "IBM1141"},
    {1142, "ibm01142", "IBM1142"},
    {1143, "ibm01143", "IBM1143"},
    {1144, "ibm01144", "IBM1144"},
    {1145, "ibm01145", "IBM1145"},
    {1146, "ibm01146", "IBM1146"},
    {1147, "ibm01147", "IBM1147"},
    {1148, "ibm01148", "IBM1148"},
    {1149, "ibm01149", "IBM1149"},
    {1200, "utf-16", "UTF-16LE"},
    {1201, "utf-16be", "UTF-16BE"},
    {1250, "windows-1250", "CP1250"},
    {1251, "windows-1251", "CP1251"},
    {1252, "windows-1252", "CP1252"},
    {1253, "windows-1253", "CP1253"},
    {1254, "windows-1254", "CP1254"},
    {1255, "windows-1255", "CP1255"},
    {1256, "windows-1256", "CP1256"},
    {1257, "windows-1257", "CP1257"},
    {1258, "windows-1258", "CP1258"},
    {1361, "johab", "JOHAB"},
    {10000, "macintosh", "MACINTOSH"},
    {10007, "x-mac-cyrillic", "MAC-CYRILLIC"},
    {10017, "x-mac-ukrainian", "MACUKRAINIAN"},
    {10029, "x-mac-ce", "MAC-CENTRALEUROPE"},
    {10079, "x-mac-icelandic", "MAC-IS"},
    {12000, "utf-32", "UTF-32LE"},
    {12001, "utf-32be", "UTF-32BE"},
    {20127, "us-ascii", "ASCII"},
    {20866, "koi8-r", "KOI8-R"},
    {21866, "koi8-u", "KOI8-U"},
    {28591, "iso-8859-1", "ISO-8859-1"},
    {28592, "iso-8859-2", "ISO-8859-2"},
    {28593, "iso-8859-3", "ISO-8859-3"},
    {28594, "iso-8859-4", "ISO-8859-4"},
    {28595, "iso-8859-5", "ISO-8859-5"},
    {28596, "iso-8859-6", "ISO-8859-6"},
    {28597, "iso-8859-7", "ISO-8859-7"},
    {28598, "iso-8859-8", "ISO-8859-8"},
    {28599, "iso-8859-9", "ISO-8859-9"},
    {28603, "iso-8859-13", "ISO-8859-13"},
    {28605, "iso-8859-15", "ISO-8859-15"},
    {28606, "iso-8859-16", "ISO-8859-16"},
    {38598, "iso-8859-8-i", "ISO-8859-8"},
    {50220, "iso-2022-jp", "ISO-2022-JP"},
    {50221, "csiso2022jp", "ISO-2022-JP"},
    {50222, "iso-2022-jp", "ISO-2022-JP"},
    {50225, "iso-2022-kr", "ISO-2022-KR"},
    {50227, "x-cp50227", "ISO-2022-CN"},
    {51932, "euc-jp", "EUC-JP"},
    {51936, "euc-cn", "EUC-CN"},
    {51949, "euc-kr", "EUC-KR"},
    {52936, "hz-gb-2312", "HZ-GB-2312"},
    {54936, "gb18030", "GB18030"},
    {65000, "utf-7", "UTF-7"},
    {65001, "utf-8", "UTF-8"},
};

// Other spellings seen in mail headers and in locale names, mapped to the
// preferred name above.
struct Alias {
  // Must be in lower case: the comparison is exact and the input arrives lowered, so a capital
  // letter here would make the entry unreachable.
  std::string_view alias;
  // Looked up in kCodePages right away; an alias that pointed to another alias would not be
  // followed further.
  std::string_view name;
};
// These are tried before the code-page table, so an entry spelled like a row's own name would
// redirect that name to another row.
constexpr Alias kAliases[] = {
    {"utf8", "utf-8"},
    {"unicode-1-1-utf-8", "utf-8"},
    {"ascii", "us-ascii"},
    {"us", "us-ascii"},
    {"ansi_x3.4-1968", "us-ascii"},
    {"iso646-us", "us-ascii"},
    {"latin1", "iso-8859-1"},
    {"l1", "iso-8859-1"},
    {"iso8859-1", "iso-8859-1"},
    {"iso_8859-1", "iso-8859-1"},
    {"iso-8859-1:1987", "iso-8859-1"},
    {"latin2", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"},
    {"iso_8859-2", "iso-8859-2"},
    {"iso8859-15", "iso-8859-15"},
    {"iso_8859-15", "iso-8859-15"},
    {"latin-9", "iso-8859-15"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"cp874", "windows-874"},
    {"sjis", "shift_jis"},
    {"shift-jis", "shift_jis"},
    {"x-sjis", "shift_jis"},
    {"ms_kanji", "shift_jis"},
    {"csshiftjis", "shift_jis"},
    {"cp932", "shift_jis"},
    {"windows-31j", "shift_jis"},
    {"x-euc-jp", "euc-jp"},
    {"eucjp", "euc-jp"},
    {"gbk", "gb2312"},
    {"cp936", "gb2312"},
    {"x-gbk", "gb2312"},
    {"csgb2312", "gb2312"},
    {"chinese", "gb2312"},
    {"cn-big5", "big5"},
    {"x-x-big5", "big5"},
    {"cp950", "big5"},
    {"ks_c_5601", "ks_c_5601-1987"},
    {"ks_c_5601-1989", "ks_c_5601-1987"},
    {"ksc_5601", "ks_c_5601-1987"},
    {"korean", "ks_c_5601-1987"},
    {"cp949", "ks_c_5601-1987"},
    {"uhc", "ks_c_5601-1987"},
    {"euckr", "euc-kr"},
    {"gb18030-2000", "gb18030"},
    {"koi8r", "koi8-r"},
    {"koi", "koi8-r"},
    {"cskoi8r", "koi8-r"},
    {"unicode", "utf-16"},
    {"utf-16le", "utf-16"},
    {"unicodefffe", "utf-16be"},
    {"utf-32le", "utf-32"},
    {"ibm-437", "ibm437"},
    {"cp437", "ibm437"},
    {"cp850", "ibm850"},
    {"cp852", "ibm852"},
    {"ibm866", "cp866"},
    {"x-mac-roman", "macintosh"},
    {"mac", "macintosh"},
    {"cp1361", "johab"},
};

// Resolves a charset name that the caller has already trimmed and lowered, in three passes: alias,
// preferred name, iconv name. "latin1" becomes "iso-8859-1" in the first pass and finds row 28591
// in the second. The result points into the static table, not into the argument, so it outlives a
// temporary string passed in; null means no pass matched.
const CodePage* FindByName(std::string_view lower) {
  for (const Alias& a : kAliases) {
    if (a.alias == lower) {
      lower = a.name;
      break;
    }
  }
  // Preferred names are searched through the whole table before any iconv name. In a single mixed
  // pass "iso-8859-6" would stop at row 708, whose iconv name is the same, instead of reaching
  // 28596.
  for (const CodePage& cp : kCodePages) {
    if (cp.name == lower) return &cp;
  }
  // Catches iconv spellings that have no alias, such as "cp737" for row 737.
  for (const CodePage& cp : kCodePages) {
    if (EqualsNoCaseAscii(cp.iconv, lower)) return &cp;
  }
  return nullptr;
}

}  // namespace

// Not a strict inverse of CodePageForCharset, since rows can share a name: 50222 gives
// "iso-2022-jp", which maps back to 50220. An unlisted number gives nullopt, so the caller chooses
// the fallback.
std::optional<std::string> CharsetForCodePage(int codePage) {
  for (const CodePage& cp : kCodePages) {
    if (cp.number == codePage) return std::string(cp.name);
  }
  return std::nullopt;
}

// Surrounding blanks and letter case do not matter: " Latin1 " is trimmed and lowered before the
// lookup and gives 28591. An unknown name gives nullopt.
std::optional<int> CodePageForCharset(std::string_view charset) {
  const CodePage* cp = FindByName(ToLowerAscii(TrimAscii(charset)));
  if (!cp) return std::nullopt;
  return cp->number;
}

namespace {

// 0x80 to 0x9F of windows-1252; the rest of the bytes are their own code
// points.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

// Cannot fail: each byte gives exactly one UTF-16 unit, so the output is as long as the input. The
// five bytes without a character in this code page (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the
// control code of the same value, which Utf16ToWindows1252 turns back into the same byte.
std::u16string Windows1252ToUtf16(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed; without the cast 0x80 could be negative, fail the range test and
    // widen to 0xFF80.
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    out[i] = b >= 0x80 && b < 0xA0 ? k1252High[b - 0x80] : static_cast<char16_t>(b);
  }
  return out;
}

// The reverse of Windows1252ToUtf16, with `replacement` for each character the code page lacks.
// The output never has more bytes than the input has units.
std::string Utf16ToWindows1252(std::u16string_view s, char replacement) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    // Units 0x80 to 0x9F are left to the table search, because those byte values mean other
    // characters here: U+0080 is not in the table and is replaced, while U+0081 is and stays 0x81.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    // The position in the table is the byte's distance from 0x80: U+2122 stands at index 25, so it
    // becomes 0x99.
    const char16_t* hit = std::find(std::begin(k1252High), std::end(k1252High), c);
    if (hit != std::end(k1252High)) {
      out += static_cast<char>(0x80 + (hit - std::begin(k1252High)));
      continue;
    }
    out += replacement;
    // A surrogate pair is one character, so its low half is skipped and the pair yields one
    // replacement rather than two. An unpaired surrogate is replaced by itself, and the unit after
    // it is still converted.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) ++i;
  }
  return out;
}

namespace internal {

// Uses the same lookup as CodePageForCharset, so both agree on aliases: "gbk" leads to row 936 and
// gives "CP936".
std::string IconvName(std::string_view charset) {
  std::string lower = ToLowerAscii(TrimAscii(charset));
  if (const CodePage* cp = FindByName(lower)) return std::string(cp->iconv);
  // A name outside the tables is passed on in upper case rather than refused, so iconv can still
  // accept a charset not listed here.
  return ToUpperAscii(lower);
}

}  // namespace internal
}  // namespace kv::text
