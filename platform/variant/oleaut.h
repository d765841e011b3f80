// Variant services in the manner of OLE Automation: comparison, arithmetic,
// type changes, and the locale-dependent formatting and parsing of numbers,
// currency and dates. Locale data (separators, date order, month names,
// currency format, collation) comes from ICU.
//
// The "user default locale" is process-wide and injectable: it starts as the
// environment's locale (LC_ALL / LC_MESSAGES / LANG as ICU reads them) and
// SetUserLocale replaces it, so tests pin "en_US" or "de_DE".
//
// Differences from the original platform, on purpose:
// - VT_DECIMAL has no storage in Variant; conversions to or from it fail with
//   DISP_E_BADVARTYPE.
// - Short dates always show a four-digit year; no-break spaces that ICU puts
//   into time and currency patterns are written as plain spaces.
// - Only the LCIDs below are known; any other LCID means the user locale.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/variant.h"

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LCID_EN_US = 0x0409;
constexpr LCID LCID_DE_DE = 0x0407;
constexpr LCID LCID_EN_GB = 0x0809;
constexpr LCID LCID_FR_FR = 0x040C;

constexpr ULONG NORM_IGNORECASE = 0x00000001;

// VarCmp results (returned as the HRESULT).
constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;

// VariantChangeType flags.
constexpr WORD VARIANT_NOVALUEPROP = 0x01;
constexpr WORD VARIANT_ALPHABOOL = 0x02;
constexpr WORD VARIANT_LOCALBOOL = 0x10;

// VarBstrFromDate flags.
constexpr ULONG VAR_TIMEVALUEONLY = 0x01;
constexpr ULONG VAR_DATEVALUEONLY = 0x02;

constexpr HRESULT OLE_E_CANTCONVERT = MakeHresult(0x8004000C);

// Smallest and largest OLE date serials (1 Jan 100 and 31 Dec 9999, 23:59:59).
constexpr double kOleDateMin = -657434.0;
constexpr double kOleDateMax = 2958465.99999;

namespace kv::variant {

// Locale data as the variant services use it. Immutable after creation;
// instances live for the whole process.
class LocaleData;

// Replaces the user default locale by an ICU locale name ("en_US", "de_DE");
// an empty name goes back to the environment's locale.
void SetUserLocale(std::string_view icuName);
// The ICU name of the current user default locale.
std::string UserLocaleName();

// Pins the user locale for a scope (tests).
class ScopedUserLocale {
 public:
  explicit ScopedUserLocale(std::string_view icuName) : previous_(UserLocaleName()) { SetUserLocale(icuName); }
  ~ScopedUserLocale() { SetUserLocale(previous_); }
  ScopedUserLocale(const ScopedUserLocale&) = delete;
  ScopedUserLocale& operator=(const ScopedUserLocale&) = delete;

 private:
  std::string previous_;
};

// A blank as the platform's character typing sees it (a space character:
// space, tab, CR, LF, VT, FF and the other Unicode spaces).
bool IsBlank(char16_t c);
// Upper-cases in place, one code point at a time with the simple (length
// keeping) mapping, as CharUpper does.
void CharUpperInPlace(std::u16string& s);
std::u16string CharUpper(std::u16string_view s);

}  // namespace kv::variant

HRESULT VarCmp(const Variant& left, const Variant& right, LCID lcid, ULONG flags);
HRESULT VarAdd(const Variant& left, const Variant& right, Variant* result);
HRESULT VarSub(const Variant& left, const Variant& right, Variant* result);
HRESULT VarMul(const Variant& left, const Variant& right, Variant* result);
HRESULT VarDiv(const Variant& left, const Variant& right, Variant* result);
HRESULT VarNeg(const Variant& in, Variant* result);

// Converts `src` to `vt` into `dest` (dest may be src). Uses the user locale.
HRESULT VariantChangeType(Variant* dest, const Variant& src, WORD flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(Variant* dest, const Variant& src, LCID lcid, WORD flags, VARTYPE vt);

HRESULT VarBstrFromR8(double value, LCID lcid, ULONG flags, Bstr* out);
HRESULT VarBstrFromDate(DATE value, LCID lcid, ULONG flags, Bstr* out);
HRESULT VarBstrFromCy(CY value, LCID lcid, ULONG flags, Bstr* out);
HRESULT VarDateFromStr(std::u16string_view text, LCID lcid, ULONG flags, DATE* out);
HRESULT VarR8FromStr(std::u16string_view text, LCID lcid, ULONG flags, double* out);
HRESULT VarCyFromStr(std::u16string_view text, LCID lcid, ULONG flags, CY* out);
HRESULT VarI4FromStr(std::u16string_view text, LCID lcid, ULONG flags, LONG* out);
HRESULT VarCyFromR8(double value, CY* out);
HRESULT VarR8FromCy(CY value, double* out);

// Formats a value as currency in the user locale. numDigits -1 and the other
// tristates -2 mean the locale's default; only the defaults and -1/0 for
// `useParens` are honoured.
HRESULT VarFormatCurrency(const Variant& in, int numDigits, int includeLeadingDigit, int useParens,
                          int groupDigits, ULONG flags, Bstr* out);
