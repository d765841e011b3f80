// Number, currency and date texts in the user's locale.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <unicode/uchar.h>

#include "platform/variant/locale_data.h"
#include "platform/variant/numparse.h"

namespace kv::variant {
namespace {

bool StartsWith(std::u16string_view s, size_t at, std::u16string_view p) {
  // An empty p must not match, or an empty separator would be found everywhere. The subtraction is
  // unsigned, so at must not exceed s.size().
  return !p.empty() && s.size() - at >= p.size() && s.compare(at, p.size(), p) == 0;
}

bool IsSpaceLike(std::u16string_view g) { return g == u" " || g == u"\u00A0" || g == u"\u202F"; }

void AppendAscii(std::u16string& out, std::string_view a) {
  for (char c : a) out += static_cast<char16_t>(c);
}

}  // namespace

// Reads a number the way the platform's string-to-number conversions do:
// blanks around it, a sign before or a minus after, parentheses for a
// negative value, the locale's currency symbol, grouping separators in the
// integer part, the locale's decimal separator, an exponent, and the &H / &O
// forms of hexadecimal and octal integers.
bool ParseNumber(std::u16string_view s, const LocaleData& loc, ParsedNumber* out) {
  // The result is collected here and moved to out only on success, so a rejected text leaves out
  // untouched.
  ParsedNumber r;
  size_t i = 0, n = s.size();
  auto skipBlanks = [&] {
    while (i < n && IsBlank(s[i])) ++i;
  };
  // Called at each place where the symbol may stand, so with "$" the texts "$-5", "-$5", "($5)"
  // and "5 $" are all read.
  auto skipCurrency = [&] {
    if (StartsWith(s, i, loc.currencySymbol)) {
      i += loc.currencySymbol.size();
      skipBlanks();
    }
  };
  skipBlanks();
  if (i + 1 < n && s[i] == u'&' && (s[i + 1] == u'H' || s[i + 1] == u'h' || s[i + 1] == u'O' || s[i + 1] == u'o')) {
    int base = (s[i + 1] == u'H' || s[i + 1] == u'h') ? 16 : 8;
    i += 2;
    uint64_t v = 0;
    size_t start = i;
    for (; i < n; ++i) {
      int d;
      char16_t c = s[i];
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else break;
      // Only 8 and 9 in an octal number get here; they reject the whole text instead of ending the
      // number.
      if (d >= base) return false;
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      // Testing after each digit keeps v within 32 bits before the next multiplication, so the
      // 64-bit value cannot overflow however long the text is.
      if (v > 0xFFFFFFFFull) return false;
    }
    if (i == start) return false;
    skipBlanks();
    if (i != n) return false;
    // Like the platform, &H values are 32-bit two's complement when they fit
    // 16 bits as signed values they stay positive.
    int64_t sv = static_cast<int64_t>(v);
    // &HFFFFFFFF is 4294967295; less 2^32 it becomes -1, stored as the digit "1" with the negative
    // flag.
    if (v > 0x7FFFFFFF) sv = static_cast<int64_t>(v) - 0x100000000LL;
    r.negative = sv < 0;
    r.digits = std::to_string(sv < 0 ? -sv : sv);
    r.exp10 = 0;
    *out = std::move(r);
    return true;
  }
  bool parens = false;
  skipCurrency();
  if (i < n && s[i] == u'(') {
    parens = true;
    ++i;
    skipBlanks();
    skipCurrency();
  }
  if (i < n && (s[i] == u'+' || s[i] == u'-' || StartsWith(s, i, loc.minus))) {
    // Any sign other than plus is a minus here, including a locale minus that is not the ASCII
    // hyphen.
    r.negative = s[i] != u'+';
    i += (s[i] == u'+' || s[i] == u'-') ? 1 : loc.minus.size();
    skipBlanks();
    skipCurrency();
  }
  bool any = false;
  // FromIcu has turned no-break spaces in the locale data into plain ones, while the text may hold
  // any of the three, so all are accepted when the group is a space.
  const bool spaceGroup = IsSpaceLike(loc.group);
  // Integer part with grouping separators.
  while (i < n) {
    char16_t c = s[i];
    if (c >= u'0' && c <= u'9') {
      r.digits += static_cast<char>(c);
      any = true;
      ++i;
    } else if (any && StartsWith(s, i, loc.decimal)) {
      break;
    } else if (any && StartsWith(s, i, loc.group) && i + loc.group.size() < n && s[i + loc.group.size()] >= u'0' &&
               s[i + loc.group.size()] <= u'9') {
      // A separator is skipped only between digits. Group sizes are not checked, so in en_US
      // "1,23,4" reads as 1234, while the comma in "1," stays unread and the text is rejected at
      // the end.
      i += loc.group.size();
    } else if (any && spaceGroup && (c == u' ' || c == 0x00A0 || c == 0x202F) && i + 1 < n && s[i + 1] >= u'0' &&
               s[i + 1] <= u'9') {
      ++i;
    } else {
      break;
    }
  }
  if (StartsWith(s, i, loc.decimal)) {
    i += loc.decimal.size();
    while (i < n && s[i] >= u'0' && s[i] <= u'9') {
      r.digits += static_cast<char>(s[i]);
      // Each decimal digit joins the same digit string and lowers the exponent by one: "1,234.50"
      // in en_US gives the digits "123450" and exp10 -2.
      --r.exp10;
      any = true;
      ++i;
    }
  }
  if (!any) return false;
  if (i < n && (s[i] == u'e' || s[i] == u'E' || s[i] == u'd' || s[i] == u'D')) {
    // Looks ahead with j, so that a letter without digits after it is left unread at i.
    size_t j = i + 1;
    bool eneg = false;
    if (j < n && (s[j] == u'+' || s[j] == u'-')) {
      eneg = s[j] == u'-';
      ++j;
    }
    if (j < n && s[j] >= u'0' && s[j] <= u'9') {
      int e = 0;
      while (j < n && s[j] >= u'0' && s[j] <= u'9') {
        // Further digits are read but no longer added, which keeps e below 1000000 and the int
        // from overflowing.
        if (e < 100000) e = e * 10 + (s[j] - u'0');
        ++j;
      }
      r.exp10 += eneg ? -e : e;
      i = j;
    }
  }
  skipBlanks();
  skipCurrency();
  // A trailing minus is read only when there was none in front, so "5-" is -5 and "-5-" fails on
  // the unread character.
  if (!r.negative && i < n && (s[i] == u'-' || StartsWith(s, i, loc.minus))) {
    r.negative = true;
    i += s[i] == u'-' ? 1 : loc.minus.size();
    skipBlanks();
  }
  if (parens) {
    // Parentheses already mean a negative value, so a minus inside them, as in "(-5)", is an
    // error.
    if (i >= n || s[i] != u')' || r.negative) return false;
    r.negative = true;
    ++i;
    skipBlanks();
  }
  if (i != n) return false;
  // Drop leading zeros so that digit counts mean magnitude.
  size_t nz = r.digits.find_first_not_of('0');
  r.digits = nz == std::string::npos ? std::string() : r.digits.substr(nz);
  *out = std::move(r);
  return true;
}

double ParsedNumber::ToDouble() const {
  if (digits.empty()) return negative ? -0.0 : 0.0;
  // The digits and exponent form a text without a decimal point, which from_chars reads whatever
  // the locale: "1250" with exp10 -2 becomes "1250e-2", or 12.5.
  std::string t = digits + "e" + std::to_string(exp10);
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow gives zero; overflow gives infinity (the caller checks).
    v = exp10 < 0 ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -v : v;
}

// value * 10^shift rounded half to even; false on overflow of int64.
bool ParsedNumber::ToScaledInt(int shift, int64_t* out) const {
  int e = exp10 + shift;
  if (digits.empty()) {
    *out = 0;
    return true;
  }
  std::string whole = digits;
  std::string frac;
  if (e >= 0) {
    // An int64 has at most 19 digits, so a longer number is refused before the zeros are appended;
    // a huge exponent then costs no memory.
    if (whole.size() + static_cast<size_t>(e) > 19) return false;
    whole.append(static_cast<size_t>(e), '0');
  } else {
    size_t cut = static_cast<size_t>(-e);
    if (cut >= whole.size()) {
      // The leading zeros keep the place value of the dropped digits. With shift 4, 0.000007 gives
      // the fraction "07", which rounds to 0; a bare "7" would round up to 1.
      frac = std::string(cut - whole.size(), '0') + whole;
      whole.clear();
    } else {
      frac = whole.substr(whole.size() - cut);
      whole.resize(whole.size() - cut);
    }
  }
  if (whole.size() > 19) return false;
  unsigned __int128 v = 0;
  for (char c : whole) v = v * 10 + static_cast<unsigned>(c - '0');
  // Round half to even on the dropped fraction.
  if (!frac.empty()) {
    int first = frac[0] - '0';
    bool restNonZero = frac.find_first_not_of('0', 1) != std::string::npos;
    // With shift 4, 1.23455 splits into 12345 and "5"; the tie goes up to the even 12346. 1.23445
    // stays at 12344, and any nonzero digit after the 5 would round it up.
    if (first > 5 || (first == 5 && (restNonZero || (v & 1)))) ++v;
  }
  // The negative range reaches one further than the positive one, so -9223372036854775808 is
  // accepted while the same positive number is not.
  unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(INT64_MAX) + 1) : INT64_MAX;
  if (v > limit) return false;
  *out = negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

// %.15G with the locale's decimal separator and minus sign.
std::u16string FormatDouble(double v, const LocaleData& loc, int precision) {
  char buf[64];
  if (v == 0) v = 0;  // no "-0"
  std::snprintf(buf, sizeof buf, "%.*G", precision, v);
  std::u16string out;
  // Only a minus at the very start is replaced; the one in an exponent, as in "1.5E-07", stays
  // ASCII.
  for (const char* p = buf; *p; ++p) {
    if (*p == '.') out += loc.decimal;
    else if (*p == '-' && p == buf) out += loc.minus;
    else out += static_cast<char16_t>(*p);
  }
  return out;
}

std::u16string FormatCy(CY v, const LocaleData& loc) {
  int64_t x = v.int64;
  bool neg = x < 0;
  // Negating in 128 bits keeps the smallest int64 from overflowing.
  unsigned __int128 a = neg ? static_cast<unsigned __int128>(-static_cast<__int128>(x)) : static_cast<unsigned __int128>(x);
  uint64_t whole = static_cast<uint64_t>(a / 10000), frac = static_cast<uint64_t>(a % 10000);
  std::u16string out;
  if (neg) out += loc.minus;
  AppendAscii(out, std::to_string(whole));
  if (frac) {
    char f[8];
    // Four digits with leading zeros keep the place value: 10500 has the remainder 500, written
    // "0500" and trimmed to "05", which gives 1.05.
    std::snprintf(f, sizeof f, "%04u", static_cast<unsigned>(frac));
    std::string fs(f);
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += loc.decimal;
    AppendAscii(out, fs);
  }
  return out;
}

std::u16string FormatCurrency(CY v, const LocaleData& loc, int digits, bool parens) {
  if (digits < 0) digits = loc.cyDigits;
  // A CY holds four decimal places, so more cannot be shown; the loop below also relies on this
  // limit to give the right divisor.
  if (digits > 4) digits = 4;
  __int128 x = v.int64;
  bool neg = x < 0;
  if (neg) x = -x;
  // Round half away from zero to the shown digits.
  int64_t div = 1;
  for (int i = digits; i < 4; ++i) div *= 10;
  // For 12350 (1.235) and two digits, div is 100 and (12350 + 50) / 100 gives 124, shown as 1.24.
  // The sign was removed first, so negative amounts round the same way.
  __int128 units = (x + div / 2) / div;  // in 10^-digits
  int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  // An amount that rounds to zero loses its sign: -0.004 with two digits is shown as zero without
  // a minus or parentheses.
  if (units == 0) neg = false;
  std::string whole = std::to_string(static_cast<uint64_t>(units / scale));
  std::u16string body;
  int g = loc.groupSize;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A separator goes in wherever the count of digits still to come is a multiple of the group
    // size: "1234567" gets one before the 2 and one before the 5.
    if (i > 0 && g > 0 && (whole.size() - i) % static_cast<size_t>(g) == 0) body += loc.group;
    body += static_cast<char16_t>(whole[i]);
  }
  if (digits > 0) {
    std::string f = std::to_string(static_cast<uint64_t>(units % scale));
    body += loc.decimal;
    AppendAscii(body, std::string(static_cast<size_t>(digits) - f.size(), '0') + f);
  }
  if (!neg) return loc.cyPosPrefix + body + loc.cyPosSuffix;
  // The parentheses stand for the sign, so the positive affixes are used inside them.
  if (parens) return u"(" + loc.cyPosPrefix + body + loc.cyPosSuffix + u")";
  return loc.cyNegPrefix + body + loc.cyNegSuffix;
}

// ---- Dates ------------------------------------------------------------

namespace {

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last. The count works in 400-year eras of 146097 days; the constant 719468 moves day
  // 0 from 0000-03-01 to 1970-01-01.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* y, unsigned* m, unsigned* d) {
  // The reverse of DaysFromCivil, through the same March-based years and eras; the last step moves
  // January and February back to the next calendar year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

constexpr int64_t kOleEpochFrom1970 = -25569;  // 1899-12-30

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned DaysInMonth(int y, unsigned m) {
  static const unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be from 1 to 12, as it indexes the table. February has 29 days in 2000 but 28 in 1900.
  return m == 2 && IsLeap(y) ? 29 : k[m - 1];
}

void AppendNum(std::u16string& out, int v, int width) {
  // The width is a minimum: 5 with width 2 gives "05", and a longer number is not cut.
  char b[16];
  std::snprintf(b, sizeof b, "%0*d", width, v);
  AppendAscii(out, b);
}

struct Parts {
  int y;
  unsigned mo, d;
  int h, mi, s;
};

// Formats with a date/time pattern: d dd M MM MMM MMMM y.. h hh H HH m mm s ss a, '..' quoted.
void FormatPattern(std::u16string& out, const std::u16string& p, const Parts& t, const LocaleData& loc) {
  for (size_t i = 0; i < p.size();) {
    char16_t c = p[i];
    size_t j = i;
    while (j < p.size() && p[j] == c) ++j;
    // Each pass takes a run of one repeated character, whose length picks the form: "M" gives 3,
    // "MM" gives 03, and longer runs a month name.
    int run = static_cast<int>(j - i);
    switch (c) {
      case u'd': AppendNum(out, static_cast<int>(t.d), run >= 2 ? 2 : 1); break;
      case u'M':
      case u'L':
        if (run >= 3) {
          const std::u16string& name = run >= 4 ? loc.months[t.mo - 1] : loc.shortMonths[t.mo - 1];
          out += name;
        } else {
          AppendNum(out, static_cast<int>(t.mo), run);
        }
        break;
      case u'y': AppendNum(out, t.y, run == 2 ? 2 : 4); break;
      case u'h': AppendNum(out, t.h % 12 == 0 ? 12 : t.h % 12, run >= 2 ? 2 : 1); break;
      case u'H': AppendNum(out, t.h, run >= 2 ? 2 : 1); break;
      case u'm': AppendNum(out, t.mi, run >= 2 ? 2 : 1); break;
      case u's': AppendNum(out, t.s, run >= 2 ? 2 : 1); break;
      case u'a': out += t.h < 12 ? loc.am : loc.pm; break;
      case u'\'': {
        // Quoted text ends at its own closing quote, so j is set again here. Two quotes in a row
        // stand for one apostrophe, and a missing closing quote takes the rest of the pattern.
        size_t k = i + 1;
        if (k < p.size() && p[k] == u'\'') {
          out += u'\'';
          j = k + 1;
          break;
        }
        while (k < p.size() && p[k] != u'\'') out += p[k++];
        j = k < p.size() ? k + 1 : k;
        break;
      }
      default:
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) break;  // unsupported field: left out
        out.append(p, i, static_cast<size_t>(run));
        break;
    }
    i = j;
  }
}

}  // namespace

bool DateToParts(double date, int* y, unsigned* mo, unsigned* d, int* h, int* mi, int* s) {
  // Written as a negated test so that NaN, which fails every comparison, is rejected as well.
  if (!(date >= kOleDateMin && date < kOleDateMax + 0.00001)) return false;
  double days = std::trunc(date);
  // The fraction counts forward from midnight for negative dates too: -1.25 is day -1 at 06:00, so
  // 1899-12-29 06:00.
  double frac = std::fabs(date - days);
  // Rounds to the nearest second, since most times have no exact binary fraction and cutting off
  // could show a second too few.
  int64_t secs = std::llround(frac * 86400.0);
  int64_t dd = static_cast<int64_t>(days);
  if (secs >= 86400) {
    secs -= 86400;
    dd += date < 0 ? -1 : 1;
  }
  CivilFromDays(dd + kOleEpochFrom1970, y, mo, d);
  *h = static_cast<int>(secs / 3600);
  *mi = static_cast<int>(secs / 60 % 60);
  *s = static_cast<int>(secs % 60);
  return true;
}

bool PartsToDate(int y, unsigned mo, unsigned d, int h, int mi, int s, double* out) {
  // The month is tested before DaysInMonth is called, because that function uses it as an index.
  if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return false;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  double days = static_cast<double>(DaysFromCivil(y, mo, d) - kOleEpochFrom1970);
  // Before day zero the time is subtracted, to match how DateToParts reads it: 1899-12-29 06:00 is
  // day -1 and 0.25, stored as -1.25.
  double frac = (h * 3600 + mi * 60 + s) / 86400.0;
  *out = days >= 0 ? days + frac : days - frac;
  return true;
}

std::u16string FormatDate(double date, const LocaleData& loc, ULONG flags, bool* ok) {
  Parts t{};
  *ok = DateToParts(date, &t.y, &t.mo, &t.d, &t.h, &t.mi, &t.s);
  std::u16string out;
  if (!*ok) return out;
  bool hasTime = t.h || t.mi || t.s;
  // Day zero means that no date was given, so such a value shows as a time alone. A midnight time
  // is left out after a date, but shown when there is no date to show.
  bool hasDate = std::trunc(date) != 0;
  bool showDate = (flags & VAR_TIMEVALUEONLY) == 0 && (hasDate || (flags & VAR_DATEVALUEONLY));
  bool showTime = (flags & VAR_DATEVALUEONLY) == 0 && (hasTime || !showDate);
  if (showDate) FormatPattern(out, loc.datePattern, t, loc);
  if (showTime) {
    if (showDate) out += u' ';
    FormatPattern(out, loc.timePattern, t, loc);
  }
  return out;
}

// Reads a date and/or time: numbers separated by the usual date separators
// (read in the locale's date order, with the other orders tried when the
// first does not give a valid date), month names, and a time of h:mm[:ss]
// with an optional AM/PM marker.
bool ParseDate(std::u16string_view s, const LocaleData& loc, double* out) {
  struct Num {
    int v;
    int len;
  };
  Num nums[3];
  int nnum = 0;
  int month = 0;  // from a month name
  int tparts[3] = {0, 0, 0};
  int ntime = 0;
  int ampm = 0;  // 1 am, 2 pm
  // Set after a colon, while the next number of the time is still due; a separator or the end of
  // the text in this state is an error.
  bool inTime = false;
  size_t i = 0, n = s.size();
  if (n > 256) return false;
  auto isLetter = [](char16_t c) { return u_isalpha(c); };
  while (i < n) {
    char16_t c = s[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c >= u'0' && c <= u'9') {
      int v = 0, len = 0;
      while (i < n && s[i] >= u'0' && s[i] <= u'9') {
        // Digits past the ninth are only counted, so v cannot overflow before the length test
        // rejects the number.
        if (len < 9) v = v * 10 + (s[i] - u'0');
        ++len;
        ++i;
      }
      if (len > 4) return false;
      size_t k = i;
      while (k < n && IsBlank(s[k])) ++k;
      bool colonNext = k < n && s[k] == u':';
      if (inTime || colonNext) {
        if (ntime >= 3) return false;
        tparts[ntime++] = v;
        inTime = colonNext;
        if (colonNext) i = k + 1;
        continue;
      }
      // A number followed directly by AM/PM is an hour.
      if (k < n && isLetter(s[k])) {
        size_t e = k;
        while (e < n && isLetter(s[e])) ++e;
        std::u16string w = CharUpper(s.substr(k, e - k));
        if (w == CharUpper(loc.am) || w == CharUpper(loc.pm) || w == u"AM" || w == u"PM" || w == u"A" || w == u"P") {
          if (ntime) return false;
          tparts[ntime++] = v;
          // Only the number is consumed; the marker stays for the letter branch, which accepts it
          // because ntime is no longer zero. In "5 March" the word is no marker, so 5 is kept as a
          // date number.
          continue;
        }
      }
      if (nnum >= 3) return false;
      nums[nnum++] = {v, len};
      continue;
    }
    if (isLetter(c)) {
      size_t e = i;
      while (e < n && isLetter(s[e])) ++e;
      std::u16string w = CharUpper(s.substr(i, e - i));
      i = e;
      if (i < n && s[i] == u'.') ++i;  // "Jan." and the like
      if (w == CharUpper(loc.am) || w == u"AM" || w == u"A") {
        if (ampm || !ntime) return false;
        ampm = 1;
        continue;
      }
      if (w == CharUpper(loc.pm) || w == u"PM" || w == u"P") {
        if (ampm || !ntime) return false;
        ampm = 2;
        continue;
      }
      int found = 0;
      // The locale's names are tried first, then the English ones in full or by their first three
      // letters.
      for (int m = 0; m < 12 && !found; ++m)
        if (w == loc.months[m] || w == loc.shortMonths[m]) found = m + 1;
      if (!found) {
        static const char16_t* en[] = {u"JANUARY", u"FEBRUARY", u"MARCH",     u"APRIL",   u"MAY",      u"JUNE",
                                       u"JULY",    u"AUGUST",   u"SEPTEMBER", u"OCTOBER", u"NOVEMBER", u"DECEMBER"};
        for (int m = 0; m < 12 && !found; ++m) {
          std::u16string_view full(en[m]);
          if (w == full || (w.size() == 3 && full.substr(0, 3) == w)) found = m + 1;
        }
      }
      if (!found || month) return false;
      month = found;
      continue;
    }
    if (c == u'/' || c == u'-' || c == u'.' || c == u',') {
      if (inTime) return false;
      ++i;
      continue;
    }
    return false;
  }
  if (inTime) return false;
  int h = 0, mi = 0, sec = 0;
  if (ntime) {
    h = tparts[0];
    mi = ntime > 1 ? tparts[1] : 0;
    sec = ntime > 2 ? tparts[2] : 0;
    if (ampm) {
      if (h < 1 || h > 12) return false;
      // 12 AM is hour 0 and 12 PM stays 12; other PM hours gain 12, so 3 PM is 15.
      if (ampm == 1 && h == 12) h = 0;
      if (ampm == 2 && h != 12) h += 12;
    }
  }
  if (nnum == 0 && !month) {
    if (!ntime) return false;
    // A time alone is put on day zero, so the result is just the fraction: "6:00" gives 0.25.
    return PartsToDate(1899, 12, 30, h, mi, sec, out);
  }
  // Years of one or two digits fall between 1930 and 2029: "29" is 2029 and "30" is 1930. Longer
  // ones are taken as written.
  auto year = [](const Num& x) { return x.len <= 2 ? (x.v < 30 ? 2000 + x.v : 1900 + x.v) : x.v; };
  auto tryDate = [&](int y, int mo, int d) {
    // PartsToDate writes out only when the date is valid, so a failed try leaves nothing behind
    // and another order can follow.
    return mo >= 1 && d >= 1 && PartsToDate(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, sec, out);
  };
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&now, &tmv);
  const int thisYear = tmv.tm_year + 1900;
  if (month) {
    // "March 2024" gives the first of that month; "5 March" gives that day in the current year.
    if (nnum == 1) return nums[0].v > 31 || nums[0].len > 2 ? tryDate(year(nums[0]), month, 1)
                                                             : tryDate(thisYear, month, nums[0].v);
    if (nnum == 2) {
      // A first number that cannot be a day is the year, as in "2024 March 5"; otherwise the day
      // comes first, as in "5 March 2024".
      if (nums[0].len > 2 || nums[0].v > 31) return tryDate(year(nums[0]), month, nums[1].v);
      return tryDate(year(nums[1]), month, nums[0].v);
    }
    return false;
  }
  if (nnum == 1) return false;
  if (nnum == 2) {
    const Num& a = nums[0];
    const Num& b = nums[1];
    // Month and day in the locale's order; else month and year.
    bool dayFirst = loc.order == DateOrder::DMY;
    // In a month-first locale "25/12" fails as month 25 and is then read as 25 December. "3/2024"
    // fails both ways and becomes 1 March 2024 below.
    if (dayFirst ? tryDate(thisYear, b.v, a.v) : tryDate(thisYear, a.v, b.v)) return true;
    if (dayFirst ? tryDate(thisYear, a.v, b.v) : tryDate(thisYear, b.v, a.v)) return true;
    if (b.len > 2 || b.v > 31) return tryDate(year(b), a.v, 1);
    if (a.len > 2 || a.v > 31) return tryDate(year(a), b.v, 1);
    return false;
  }
  const Num &a = nums[0], &b = nums[1], &c = nums[2];
  // A first number of three or more digits can only be the year, so no other order is tried after
  // it. In a YMD locale a short one may still be a day or month: "5/6/2024" ends as 6 May 2024.
  if (a.len > 2 || loc.order == DateOrder::YMD) {
    if (tryDate(year(a), b.v, c.v)) return true;
    if (tryDate(year(a), c.v, b.v)) return true;
    if (a.len > 2) return false;
  }
  if (loc.order == DateOrder::DMY) {
    if (tryDate(year(c), b.v, a.v)) return true;
    return tryDate(year(c), a.v, b.v);
  }
  // The locale's order wins when both are valid; "31/1/2024" has no month 31, so the second try
  // reads it as 31 January.
  if (tryDate(year(c), a.v, b.v)) return true;
  return tryDate(year(c), b.v, a.v);
}

}  // namespace kv::variant
