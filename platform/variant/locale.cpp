// Locale data from ICU: built once per locale name and kept for the life of
// the process, so that callers hold plain references without locking.
#include <unicode/coll.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/variant/locale_data.h"

namespace kv::variant {
namespace {

// Builds a LocaleData from ICU for a locale name and hands out references to it, along with the
// upper-casing and blank tests that the parsers share. LocaleFor turns an LCID into a name or into
// the user locale held in g_user, and LocaleByName looks the name up in the map, calling Build on
// a miss while it holds g_mutex. Cached objects are neither freed nor changed after Build, so a
// reference stays valid after SetUserLocale picks another locale. Where ICU fails, Build puts in
// plain fallback values or leaves the member defaults.
std::u16string FromIcu(const icu::UnicodeString& s) {
  std::u16string out(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<size_t>(s.length()));
  // No-break spaces in patterns and affixes are written as plain spaces.
  for (auto& c : out)
    if (c == 0x00A0 || c == 0x202F) c = u' ';
  return out;
}

// Widens the year of a short date pattern to four digits ("yy" -> "yyyy").
std::u16string WidenYear(const std::u16string& p) {
  // A run of any length becomes exactly four letters: "dd.MM.yy" gives "dd.MM.yyyy", and "yyyy"
  // stays as it is.
  std::u16string out;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == u'y') {
      size_t j = i;
      while (j < p.size() && p[j] == u'y') ++j;
      out += u"yyyy";
      i = j;
    } else {
      out += p[i++];
    }
  }
  return out;
}

DateOrder OrderOf(const std::u16string& p) {
  // A field that is not found gives npos, the largest value, and so counts as last. "dd.MM.yyyy"
  // has d at 0, M at 3 and y at 6, which makes it DMY.
  size_t y = p.find(u'y'), m = p.find(u'M'), d = p.find(u'd');
  if (y < m && y < d) return DateOrder::YMD;
  if (d < m) return DateOrder::DMY;
  return DateOrder::MDY;
}

// ParseDate upper-cases each word and steps over a dot after it, so stored names must have the
// same form: "janv." is kept as "JANV".
std::u16string UpperNoDot(std::u16string s) {
  CharUpperInPlace(s);
  while (!s.empty() && s.back() == u'.') s.pop_back();
  return s;
}

LocaleData* Build(const std::string& name) {
  auto* d = new LocaleData();
  d->name = name;
  icu::Locale loc(name.c_str());
  // ICU calls do nothing when the status passed in is already a failure, so st is reset before
  // each new group of calls.
  UErrorCode st = U_ZERO_ERROR;

  icu::DecimalFormatSymbols sym(loc, st);
  if (U_FAILURE(st)) {
    st = U_ZERO_ERROR;
    sym = icu::DecimalFormatSymbols(icu::Locale::getUS(), st);
  }
  d->decimal = FromIcu(sym.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
  d->group = FromIcu(sym.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol));
  d->minus = FromIcu(sym.getSymbol(icu::DecimalFormatSymbols::kMinusSignSymbol));
  d->currencySymbol = FromIcu(sym.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol));
  if (d->decimal.empty()) d->decimal = u".";
  if (d->minus.empty()) d->minus = u"-";

  std::unique_ptr<icu::DateFormat> df(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, loc));
  icu::UnicodeString pat;
  if (auto* sdf = dynamic_cast<icu::SimpleDateFormat*>(df.get())) sdf->toPattern(pat);
  d->datePattern = WidenYear(FromIcu(pat));
  if (d->datePattern.empty()) d->datePattern = u"M/d/yyyy";
  d->order = OrderOf(d->datePattern);
  std::unique_ptr<icu::DateFormat> tf(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, loc));
  // Clears the date pattern; otherwise a failed cast below would leave it to be taken as the time
  // pattern.
  pat.remove();
  if (auto* sdf = dynamic_cast<icu::SimpleDateFormat*>(tf.get())) sdf->toPattern(pat);
  d->timePattern = FromIcu(pat);
  if (d->timePattern.empty()) d->timePattern = u"h:mm:ss a";

  st = U_ZERO_ERROR;
  icu::DateFormatSymbols ds(loc, st);
  if (U_SUCCESS(st)) {
    int32_t n = 0;
    const icu::UnicodeString* ap = ds.getAmPmStrings(n);
    if (n >= 2) {
      d->am = FromIcu(ap[0]);
      d->pm = FromIcu(ap[1]);
    }
    const icu::UnicodeString* m = ds.getMonths(n);
    // The bound of 12 protects the arrays, as some calendars have a thirteenth month. Names that
    // ICU does not supply stay empty and cannot match a word in ParseDate.
    for (int i = 0; i < 12 && i < n; ++i) d->months[i] = UpperNoDot(FromIcu(m[i]));
    m = ds.getShortMonths(n);
    for (int i = 0; i < 12 && i < n; ++i) d->shortMonths[i] = UpperNoDot(FromIcu(m[i]));
  }
  if (d->am.empty()) d->am = u"AM";
  if (d->pm.empty()) d->pm = u"PM";

  st = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> cf(icu::NumberFormat::createCurrencyInstance(loc, st));
  if (auto* dec = dynamic_cast<icu::DecimalFormat*>(cf.get()); U_SUCCESS(st) && dec) {
    icu::UnicodeString a;
    d->cyPosPrefix = FromIcu(dec->getPositivePrefix(a));
    a.remove();
    d->cyPosSuffix = FromIcu(dec->getPositiveSuffix(a));
    a.remove();
    d->cyNegPrefix = FromIcu(dec->getNegativePrefix(a));
    a.remove();
    d->cyNegSuffix = FromIcu(dec->getNegativeSuffix(a));
    d->cyDigits = dec->getMinimumFractionDigits();
    d->groupSize = dec->getGroupingSize();
  } else {
    d->cyPosPrefix = u"$";
    d->cyNegPrefix = u"-$";
  }
  // With a size that is not positive, FormatCurrency would print no grouping separators.
  if (d->groupSize <= 0) d->groupSize = 3;

  st = U_ZERO_ERROR;
  icu::Collator* c = icu::Collator::createInstance(loc, st);
  if (U_FAILURE(st) || !c) {
    st = U_ZERO_ERROR;
    c = icu::Collator::createInstance(icu::Locale::getRoot(), st);
  }
  if (c) {
    // Tertiary strength tells "a" from "A"; secondary ignores case but still tells "a" from "á".
    // If no collator can be made, both pointers stay null and Compare falls back to code units.
    c->setStrength(icu::Collator::TERTIARY);
    icu::Collator* nc = c->clone();
    if (nc) nc->setStrength(icu::Collator::SECONDARY);
    d->caseColl_ = c;
    d->noCaseColl_ = nc;
  }
  return d;
}

std::mutex g_mutex;
// The map is allocated once and never deleted, so references stay usable even while static objects
// are being destroyed. Access it only with g_mutex held.
std::map<std::string, LocaleData*>& Cache() {
  static auto* m = new std::map<std::string, LocaleData*>();
  return *m;
}
// Null until the first LocaleFor that needs the user locale, or until SetUserLocale; it then
// points to a cached entry, so readers need no lock.
std::atomic<const LocaleData*> g_user{nullptr};

std::string EnvironmentLocale() {
  std::string n = icu::Locale::getDefault().getName();
  if (n.empty() || n == "c" || n == "C" || n == "en_US_POSIX") n = "en_US";
  return n;
}

}  // namespace

LocaleData::~LocaleData() {
  // The members are void pointers, so the cast back is needed for the collator's destructor to
  // run.
  delete static_cast<icu::Collator*>(caseColl_);
  delete static_cast<icu::Collator*>(noCaseColl_);
}

int LocaleData::Compare(std::u16string_view a, std::u16string_view b, bool ignoreCase) const {
  auto* c = static_cast<icu::Collator*>(ignoreCase ? noCaseColl_ : caseColl_);
  if (!c) return a.compare(b);
  UErrorCode st = U_ZERO_ERROR;
  UCollationResult r = c->compare(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()), st);
  if (U_FAILURE(st)) return a.compare(b);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

const LocaleData& LocaleByName(const std::string& icuName) {
  // The lock is held through Build, so two threads asking for the same new name build it once.
  // Build must not call back into this function, because std::mutex is not recursive.
  std::lock_guard lock(g_mutex);
  auto& m = Cache();
  auto it = m.find(icuName);
  if (it != m.end()) return *it->second;
  LocaleData* d = Build(icuName);
  m.emplace(icuName, d);
  return *d;
}

const LocaleData& LocaleFor(LCID lcid) {
  switch (lcid) {
    case LCID_EN_US: return LocaleByName("en_US");
    case LCID_DE_DE: return LocaleByName("de_DE");
    case LCID_EN_GB: return LocaleByName("en_GB");
    case LCID_FR_FR: return LocaleByName("fr_FR");
    case LOCALE_INVARIANT: return LocaleByName("en_US");
    default: break;
  }
  const LocaleData* u = g_user.load(std::memory_order_acquire);
  if (!u) {
    u = &LocaleByName(EnvironmentLocale());
    const LocaleData* expected = nullptr;
    // If another thread has set the user locale in the meantime, the exchange fails and that
    // thread's choice is used instead of being overwritten.
    if (!g_user.compare_exchange_strong(expected, u)) u = expected;
  }
  return *u;
}

void SetUserLocale(std::string_view icuName) {
  std::string n(icuName);
  // An empty name goes back to the locale of the environment.
  if (n.empty()) n = EnvironmentLocale();
  g_user.store(&LocaleByName(n), std::memory_order_release);
}

std::string UserLocaleName() { return LocaleFor(LOCALE_USER_DEFAULT).name; }

bool IsBlank(char16_t c) {
  if (c < 0x80) return c == u' ' || (c >= 0x09 && c <= 0x0D);
  return u_isspace(c);
}

void CharUpperInPlace(std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') s[i] = static_cast<char16_t>(c - 32);
      continue;
    }
    // A surrogate pair is mapped as one character and its second half is skipped. The mapping is
    // one to one, so the text keeps its length; "ß" stays "ß".
    if (U16_IS_LEAD(c) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1])) {
      UChar32 cp = U16_GET_SUPPLEMENTARY(c, s[i + 1]);
      UChar32 up = u_toupper(cp);
      if (up > 0xFFFF) {
        s[i] = U16_LEAD(up);
        s[i + 1] = U16_TRAIL(up);
      }
      ++i;
      continue;
    }
    UChar32 up = u_toupper(c);
    if (up <= 0xFFFF) s[i] = static_cast<char16_t>(up);
  }
}

std::u16string CharUpper(std::u16string_view s) {
  std::u16string r(s);
  CharUpperInPlace(r);
  return r;
}

}  // namespace kv::variant
