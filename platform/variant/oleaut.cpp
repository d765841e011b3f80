// Variant comparison, arithmetic and type changes.
#include "platform/variant/oleaut.h"

#include <cmath>
#include <limits>

#include "platform/variant/locale_data.h"
#include "platform/variant/numparse.h"

using kv::variant::LocaleData;
using kv::variant::LocaleFor;
using kv::variant::ParsedNumber;

namespace {

// Converts variants between types and compares, adds, subtracts, multiplies, divides and negates
// them, and offers typed helpers between text and numbers, dates or currency. Type changes meet in
// ChangeType, which sends strings to FromString, text output to ToString and integer targets to
// ToIntegerType. The four binary operators share Arith, which first turns remaining string
// operands into doubles through ChangeType and then picks a date, currency, floating or integer
// path. Results travel through an out pointer and the HRESULT reports failure, except that VarCmp
// returns its ordering as the HRESULT itself. Locale data is looked up at the public entry points
// or in Arith and handed down by reference.
constexpr int64_t kCyScale = 10000;

bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// The integer value of an integer-typed variant (UI8 above INT64_MAX is
// reported through `big`).
int64_t IntOf(const Variant& v, bool* big = nullptr) {
  if (big) *big = false;
  switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_I2: return v.iVal;
    case VT_I4: case VT_INT: return v.lVal;
    case VT_I8: return v.llVal;
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: case VT_UINT: return v.ulVal;
    case VT_UI8:
      if (v.ullVal > static_cast<uint64_t>(INT64_MAX) && big) *big = true;
      return static_cast<int64_t>(v.ullVal);
    // True counts as -1, so True + True in Arith gives -2, and True compares as less than 0.
    case VT_BOOL: return v.boolVal ? -1 : 0;
    default: return 0;
  }
}

// Rounds half to even, as the platform's conversions to integers do.
double RoundEven(double d) { return std::nearbyint(d); }

// Says whether x can be stored in vt without loss. Types that are not integers give false, so an
// unexpected target ends in the caller's overflow path instead of a bad cast.
bool FitsInt(VARTYPE vt, int64_t x) {
  switch (vt) {
    case VT_I1: return x >= INT8_MIN && x <= INT8_MAX;
    case VT_I2: return x >= INT16_MIN && x <= INT16_MAX;
    case VT_I4: case VT_INT: return x >= INT32_MIN && x <= INT32_MAX;
    case VT_I8: return true;
    case VT_UI1: return x >= 0 && x <= UINT8_MAX;
    case VT_UI2: return x >= 0 && x <= UINT16_MAX;
    case VT_UI4: case VT_UINT: return x >= 0 && x <= static_cast<int64_t>(UINT32_MAX);
    case VT_UI8: return x >= 0;
    default: return false;
  }
}

// Narrows with plain casts, so x must already have passed FitsInt for the same vt; otherwise high
// bits would be dropped silently.
Variant MakeInt(VARTYPE vt, int64_t x) {
  Variant r;
  r.vt = vt;
  switch (vt) {
    case VT_I1: r.cVal = static_cast<int8_t>(x); break;
    case VT_I2: r.iVal = static_cast<int16_t>(x); break;
    case VT_I4: case VT_INT: r.lVal = static_cast<int32_t>(x); break;
    case VT_I8: r.llVal = x; break;
    case VT_UI1: r.bVal = static_cast<uint8_t>(x); break;
    case VT_UI2: r.uiVal = static_cast<uint16_t>(x); break;
    case VT_UI4: case VT_UINT: r.ulVal = static_cast<uint32_t>(x); break;
    case VT_UI8: r.ullVal = static_cast<uint64_t>(x); break;
    default: break;
  }
  return r;
}

// Rounds first and checks the range afterwards. The rounding uses nearbyint, which follows the
// current floating-point mode, so 2.5 becomes 2 and 3.5 becomes 4 under the default mode.
bool DoubleToInt64(double d, int64_t* out) {
  double r = RoundEven(d);
  // The upper bound is exclusive because 2^63 is a double but not an int64, and INT64_MAX itself
  // has no exact double. Written as a negated test so that NaN, which fails each comparison, is
  // rejected before the cast.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
  *out = static_cast<int64_t>(r);
  return true;
}

// Scales to ten-thousandths and rounds to a whole count: 1.23456 becomes 12345.6, then 12346,
// which stands for 1.2346. NaN and values outside int64 after scaling give overflow and leave out
// untouched.
HRESULT CyFromDouble(double d, CY* out) {
  double s = RoundEven(d * kCyScale);
  if (!(s >= -9223372036854775808.0 && s < 9223372036854775808.0)) return DISP_E_OVERFLOW;
  out->int64 = static_cast<int64_t>(s);
  return S_OK;
}

// Reads a variant as a double. Currency is divided by its scale, UI8 is read unsigned to keep
// values above INT64_MAX positive, and the rest goes through IntOf, which makes Empty 0 and True
// -1. 64-bit sources can lose low digits beyond 2^53.
double DoubleOf(const Variant& v) {
  switch (v.vt) {
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_DATE: return v.date;
    case VT_CY: return static_cast<double>(v.cyVal.int64) / kCyScale;
    case VT_UI8: return static_cast<double>(v.ullVal);
    default: return static_cast<double>(IntOf(v));
  }
}

// Empty and strings are deliberately outside this set: ChangeType, Arith and VarCmp each test for
// them separately because they need their own treatment.
bool IsNumberLike(VARTYPE vt) {
  return IsIntegerType(vt) || vt == VT_R4 || vt == VT_R8 || vt == VT_CY || vt == VT_DATE || vt == VT_BOOL;
}

// Integer cast of a number-like value to an integer type.
HRESULT ToIntegerType(const Variant& src, VARTYPE vt, Variant* out) {
  int64_t x;
  // Integer sources skip the double path, since a double cannot hold every 64-bit integer exactly.
  if (IsIntegerType(src.vt) || src.vt == VT_BOOL) {
    bool big = false;
    x = IntOf(src, &big);
    // x has wrapped to a negative number here, so it must not reach FitsInt; only an unsigned
    // 64-bit target can take the value.
    if (big) {
      if (vt != VT_UI8) return DISP_E_OVERFLOW;
      *out = src;
      return S_OK;
    }
  } else if (src.vt == VT_CY) {
    // Currency is rounded through its decimal digits, not through a double, so ties are exact. A
    // stored 25000 becomes digits "25000" with exponent -4, that is 2.5, and rounds to 2.
    ParsedNumber p;
    int64_t c = src.cyVal.int64;
    p.negative = c < 0;
    // The magnitude is taken by unsigned subtraction because negating INT64_MIN as a signed value
    // would overflow.
    p.digits = std::to_string(c < 0 ? uint64_t{0} - static_cast<uint64_t>(c) : static_cast<uint64_t>(c));
    p.exp10 = -4;
    if (!p.ToScaledInt(0, &x)) return DISP_E_OVERFLOW;
  } else {
    if (!DoubleToInt64(DoubleOf(src), &x)) return DISP_E_OVERFLOW;
  }
  // The range is checked on the rounded value: 255.4 fits a UI1 as 255, while 255.5 rounds to 256
  // and overflows.
  if (!FitsInt(vt, x)) return DISP_E_OVERFLOW;
  *out = MakeInt(vt, x);
  return S_OK;
}

// Dates have their own parser and booleans try the known words first; what is left is read once as
// a ParsedNumber and then fitted to vt. Text that cannot be read gives a type mismatch, and a
// readable number that is too large gives overflow.
HRESULT FromString(const Bstr& text, const LocaleData& loc, WORD flags, VARTYPE vt, Variant* out) {
  std::u16string_view s = text.view();
  if (vt == VT_DATE) {
    double d;
    if (!kv::variant::ParseDate(s, loc, &d)) return DISP_E_TYPEMISMATCH;
    *out = Variant::Date(d);
    return S_OK;
  }
  if (vt == VT_BOOL) {
    std::u16string u = kv::variant::CharUpper(s);
    size_t a = 0, b = u.size();
    while (a < b && kv::variant::IsBlank(u[a])) ++a;
    while (b > a && kv::variant::IsBlank(u[b - 1])) --b;
    // The view points into u, the upper-cased copy, so u has to stay alive and unchanged while t
    // is in use. Blanks around the word are cut off and case is ignored, so " true " matches.
    std::u16string_view t(u.data() + a, b - a);
    if (t == u"TRUE" || t == u"#TRUE#") {
      *out = Variant::Bool(true);
      return S_OK;
    }
    if (t == u"FALSE" || t == u"#FALSE#") {
      *out = Variant::Bool(false);
      return S_OK;
    }
    (void)flags;
  }
  ParsedNumber p;
  if (!kv::variant::ParseNumber(s, loc, &p)) return DISP_E_TYPEMISMATCH;
  switch (vt) {
    case VT_R8: case VT_R4: {
      double d = p.ToDouble();
      if (!std::isfinite(d)) return DISP_E_OVERFLOW;
      if (vt == VT_R4) {
        // Checked before the cast, because converting a double beyond the float range is undefined
        // behaviour.
        if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        *out = Variant::R4(static_cast<float>(d));
      } else {
        *out = Variant::R8(d);
      }
      return S_OK;
    }
    case VT_CY: {
      int64_t x;
      // Shifting by four places yields ten-thousandths straight from the decimal digits: "1.23455"
      // becomes 12345.5 and rounds to the even 12346, with no binary rounding in between.
      if (!p.ToScaledInt(4, &x)) return DISP_E_OVERFLOW;
      *out = Variant::Cy(CY{x});
      return S_OK;
    }
    // Any nonzero digit makes the value true, without rounding to an integer first, so "0.5" is
    // true.
    case VT_BOOL:
      *out = Variant::Bool(!p.digits.empty());
      return S_OK;
    default: {
      int64_t x;
      if (!p.ToScaledInt(0, &x) || !FitsInt(vt, x)) return DISP_E_OVERFLOW;
      *out = MakeInt(vt, x);
      return S_OK;
    }
  }
}

// Number and date text follows loc, while the boolean words are fixed. Types without a text form,
// such as Null and Error, end in a type mismatch.
HRESULT ToString(const Variant& src, const LocaleData& loc, Bstr* out) {
  switch (src.vt) {
    case VT_EMPTY: *out = Bstr(u""); return S_OK;
    case VT_BSTR: *out = src.bstrVal; out->mutable_str(); return S_OK;
    // Precision 15 for doubles and 7 for floats matches roughly what each type can hold; asking
    // for more would expose binary noise such as the tail of 0.1.
    case VT_R8: *out = Bstr(kv::variant::FormatDouble(src.dblVal, loc, 15)); return S_OK;
    case VT_R4: *out = Bstr(kv::variant::FormatDouble(src.fltVal, loc, 7)); return S_OK;
    case VT_CY: *out = Bstr(kv::variant::FormatCy(src.cyVal, loc)); return S_OK;
    case VT_BOOL: *out = Bstr(src.boolVal ? u"True" : u"False"); return S_OK;
    case VT_DATE: {
      bool ok;
      std::u16string t = kv::variant::FormatDate(src.date, loc, 0, &ok);
      if (!ok) return DISP_E_OVERFLOW;
      *out = Bstr(std::move(t));
      return S_OK;
    }
    // Handled apart from the other integers because IntOf returns a signed value and would show
    // numbers above INT64_MAX as negative.
    case VT_UI8: {
      std::string t = std::to_string(src.ullVal);
      *out = Bstr(std::u16string(t.begin(), t.end()));
      return S_OK;
    }
    default:
      if (IsIntegerType(src.vt)) {
        std::string t = std::to_string(IntOf(src));
        std::u16string w;
        // to_string writes an ASCII '-', which is replaced by the locale's own minus sign; the
        // digits are widened one by one.
        for (char c : t) w += c == '-' ? loc.minus : std::u16string(1, static_cast<char16_t>(c));
        *out = Bstr(std::move(w));
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
  }
}

// Builds the result in a local variant and assigns it to dest only at the end. This lets dest be
// the same object as src, as Arith uses it, and leaves dest unchanged on failure.
HRESULT ChangeType(Variant* dest, const Variant& src, const LocaleData& loc, WORD flags, VARTYPE vt) {
  if (!dest) return E_INVALIDARG;
  if ((vt & (VT_ARRAY | VT_BYREF)) || vt == VT_VARIANT) return DISP_E_BADVARTYPE;
  // A matching type is copied as it is, with no range check. This comes before the switch, so Null
  // to Null or Error to Error succeeds although the cases below would refuse them.
  if (src.vt == vt) {
    if (dest != &src) *dest = src;
    return S_OK;
  }
  Variant r;
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_EMPTY: break;
    case VT_NULL:
      // Only Empty can become Null here; a Null source has already returned above.
      if (src.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
      r = Variant::Null();
      break;
    case VT_ERROR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return DISP_E_TYPEMISMATCH;
    case VT_DECIMAL:
      return DISP_E_BADVARTYPE;
    case VT_BSTR: {
      Bstr b;
      hr = ToString(src, loc, &b);
      if (FAILED(hr)) return hr;
      r = Variant::Str(std::move(b));
      break;
    }
    case VT_BOOL: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: {
      if (src.vt == VT_BSTR) {
        hr = FromString(src.bstrVal, loc, flags, vt, &r);
        if (FAILED(hr)) return hr;
        break;
      }
      // Works on a copy so that Empty can be replaced by an integer zero, and the branches below
      // then see only number-like values.
      Variant num = src;
      if (src.vt == VT_EMPTY) num = Variant::I4(0);
      else if (!IsNumberLike(src.vt)) return DISP_E_TYPEMISMATCH;
      if (vt == VT_BOOL) {
        // Currency is tested on its raw count. Other types are nonzero without rounding, so 0.5
        // converts to True.
        r = Variant::Bool(num.vt == VT_CY ? num.cyVal.int64 != 0 : DoubleOf(num) != 0 || IntOf(num) != 0);
      } else if (vt == VT_R8) {
        r = Variant::R8(DoubleOf(num));
      } else if (vt == VT_R4) {
        double d = DoubleOf(num);
        if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        r = Variant::R4(static_cast<float>(d));
      } else if (vt == VT_DATE) {
        double d = DoubleOf(num);
        // The negated form also rejects NaN, which would pass a test written as d < min or d >
        // max.
        if (!(d >= kOleDateMin && d <= kOleDateMax)) return DISP_E_OVERFLOW;
        r = Variant::Date(d);
      } else if (vt == VT_CY) {
        CY c;
        if (IsIntegerType(num.vt) || num.vt == VT_BOOL) {
          int64_t x = IntOf(num);
          // The limit is divided instead of multiplying x, since the product could overflow. The
          // largest whole amount accepted is 922337203685477.
          if (x > INT64_MAX / kCyScale || x < INT64_MIN / kCyScale) return DISP_E_OVERFLOW;
          c.int64 = x * kCyScale;
        } else {
          hr = CyFromDouble(DoubleOf(num), &c);
          if (FAILED(hr)) return hr;
        }
        r = Variant::Cy(c);
      } else {
        hr = ToIntegerType(num, vt, &r);
        if (FAILED(hr)) return hr;
      }
      break;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
  if (src.vt == VT_NULL && vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
  *dest = std::move(r);
  return S_OK;
}

// ---- Comparison --------------------------------------------------------

HRESULT CmpResult(int c) { return c < 0 ? VARCMP_LT : c > 0 ? VARCMP_GT : VARCMP_EQ; }

// Compares two number-like values exactly where both are integers or
// currency, in double precision otherwise.
int CompareNumbers(const Variant& a, const Variant& b) {
  bool ai = IsIntegerType(a.vt) || a.vt == VT_BOOL || a.vt == VT_EMPTY;
  bool bi = IsIntegerType(b.vt) || b.vt == VT_BOOL || b.vt == VT_EMPTY;
  if (ai && bi) {
    bool abig = false, bbig = false;
    int64_t x = IntOf(a, &abig), y = IntOf(b, &bbig);
    if (abig || bbig) {
      // Both values lie above INT64_MAX, so the signed x and y have wrapped and the unsigned
      // fields are compared. When just one side is that large, it is greater than whatever an
      // int64 can hold.
      if (abig && bbig) return a.ullVal < b.ullVal ? -1 : a.ullVal > b.ullVal;
      return abig ? 1 : -1;
    }
    return x < y ? -1 : x > y;
  }
  // Brings a value to ten-thousandths for an exact comparison; 128 bits leave room for an int64
  // times 10000. It refuses UI8 and real types, and the caller then falls back to doubles.
  auto scaled = [](const Variant& v, bool isInt, __int128* out) {
    if (v.vt == VT_CY) {
      *out = v.cyVal.int64;
      return true;
    }
    if (isInt && v.vt != VT_UI8) {
      *out = static_cast<__int128>(IntOf(v)) * kCyScale;
      return true;
    }
    return false;
  };
  __int128 x, y;
  // Example: currency 1.5 is 15000 and the integer 1 becomes 10000, so the currency is greater.
  // When neither side is currency, scaled is not called at all.
  if ((a.vt == VT_CY || b.vt == VT_CY) && scaled(a, ai, &x) && scaled(b, bi, &y)) return x < y ? -1 : x > y;
  double p = DoubleOf(a), q = DoubleOf(b);
  return p < q ? -1 : p > q;
}

// ---- Arithmetic --------------------------------------------------------

enum class Op { Add, Sub, Mul, Div };

// Orders integer types by the signed result type that holds them: UI2 ranks with I4 because 65535
// does not fit I2, and UI4 ranks with I8 for the same reason. Booleans and Empty count as 16-bit.
int IntRank(VARTYPE vt) {
  switch (vt) {
    case VT_UI1: return 1;
    case VT_I1: case VT_I2: case VT_BOOL: case VT_EMPTY: return 2;
    case VT_UI2: case VT_I4: case VT_INT: return 3;
    case VT_UI4: case VT_UINT: case VT_I8: case VT_UI8: return 4;
    default: return 2;
  }
}
// The inverse used for results: integer arithmetic yields only UI1, I2, I4 or I8, whatever the
// operand types were.
VARTYPE RankType(int r) { return r == 1 ? VT_UI1 : r == 2 ? VT_I2 : r == 3 ? VT_I4 : VT_I8; }

// The common exit for floating results: infinity and NaN become an overflow error, and float and
// date targets get their own range check before out is written.
HRESULT FinishDouble(double d, VARTYPE vt, Variant* out) {
  if (!std::isfinite(d)) return DISP_E_OVERFLOW;
  if (vt == VT_R4) {
    if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
    *out = Variant::R4(static_cast<float>(d));
  } else if (vt == VT_DATE) {
    if (!(d >= kOleDateMin && d <= kOleDateMax)) return DISP_E_OVERFLOW;
    *out = Variant::Date(d);
  } else {
    *out = Variant::R8(d);
  }
  return S_OK;
}

// The order of the steps decides the result type: Null first, then string joining, dates,
// currency, other real arithmetic and finally integers. Each step relies on the earlier ones
// having taken their cases out.
HRESULT Arith(Op op, const Variant& l0, const Variant& r0, Variant* out) {
  if (!out) return E_INVALIDARG;
  // The operators take no LCID, so string operands are read with the user locale's separators.
  const LocaleData& loc = LocaleFor(LOCALE_USER_DEFAULT);
  // Null wins over the other operand, even one that could not take part in arithmetic; an Error
  // operand is the exception and gives a type mismatch.
  if (l0.vt == VT_NULL || r0.vt == VT_NULL) {
    if (l0.vt == VT_ERROR || r0.vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
    *out = Variant::Null();
    return S_OK;
  }
  // Two strings, or a string and Empty, are joined: "1" + "2" gives "12". A string and a number do
  // not match here and are added as doubles, so "1" + 2 gives 3.
  if (op == Op::Add && (l0.vt == VT_BSTR || l0.vt == VT_EMPTY) && (r0.vt == VT_BSTR || r0.vt == VT_EMPTY) &&
      (l0.vt == VT_BSTR || r0.vt == VT_BSTR)) {
    std::u16string s = l0.vt == VT_BSTR ? l0.bstrVal.str() : std::u16string();
    if (r0.vt == VT_BSTR) s += r0.bstrVal.str();
    *out = Variant::Str(std::move(s));
    return S_OK;
  }
  // Strings take part as doubles.
  Variant l = l0, r = r0;
  for (Variant* v : {&l, &r}) {
    if (v->vt == VT_BSTR) {
      // Source and destination are the same local copy; the caller's operands stay as they were.
      HRESULT hr = ChangeType(v, *v, loc, 0, VT_R8);
      if (FAILED(hr)) return hr;
    } else if (!(IsNumberLike(v->vt) || v->vt == VT_EMPTY)) {
      return v->vt == VT_DECIMAL ? DISP_E_BADVARTYPE : DISP_E_TYPEMISMATCH;
    }
  }
  const bool lDate = l.vt == VT_DATE, rDate = r.vt == VT_DATE;
  // Dates are day counts. A date plus or minus a number is a date, while the difference of two
  // dates is a plain number of days. Multiplication and division of dates go on to the floating
  // path.
  if ((lDate || rDate) && (op == Op::Add || op == Op::Sub)) {
    double a = DoubleOf(l), b = DoubleOf(r);
    double d = op == Op::Add ? a + b : a - b;
    return FinishDouble(d, (op == Op::Sub && lDate && rDate) ? VT_R8 : VT_DATE, out);
  }
  const bool anyReal = l.vt == VT_R8 || r.vt == VT_R8 || l.vt == VT_R4 || r.vt == VT_R4 || lDate || rDate;
  if ((l.vt == VT_CY || r.vt == VT_CY) && !anyReal) {
    // An integer operand is raised to the currency scale so that both sides share one unit: 2
    // becomes 20000. The 128-bit type keeps sums and scaled integers from overflowing before the
    // check at the end.
    __int128 a = l.vt == VT_CY ? l.cyVal.int64 : static_cast<__int128>(IntOf(l)) * kCyScale;
    __int128 b = r.vt == VT_CY ? r.cyVal.int64 : static_cast<__int128>(IntOf(r)) * kCyScale;
    __int128 c;
    switch (op) {
      case Op::Add: c = a + b; break;
      case Op::Sub: c = a - b; break;
      case Op::Mul: {
        // Both in 1/10000: the product is in 1/10^8; round half to even.
        if (l.vt == VT_CY && r.vt == VT_CY) {
          // One factor of 10000 is divided out again: 1.5 * 2.5 is 15000 * 25000 / 10000 = 37500,
          // which stands for 3.75.
          double d = static_cast<double>(a) * static_cast<double>(b) / (kCyScale * 1.0);
          c = static_cast<__int128>(RoundEven(d));
        } else {
          // With an integer on one side, its unscaled value is used, because the scaled one would
          // make the product 10000 times too large: 1.5 * 2 is 15000 * 2 = 30000.
          c = l.vt == VT_CY ? a * IntOf(r) : b * IntOf(l);
        }
        break;
      }
      case Op::Div: {
        if (b == 0) return DISP_E_DIVBYZERO;
        double d = static_cast<double>(a) / static_cast<double>(b);
        // The two scales cancel in the quotient, so currency divided by currency is a plain ratio
        // and is returned as a double.
        if (l.vt == VT_CY && r.vt == VT_CY) return FinishDouble(d, VT_R8, out);
        // Currency over an integer stays in ten-thousandths: 1.5 / 4 is 15000 / 4 = 3750, or
        // 0.375. An integer over currency needs the scale put back: 3 / 1.5 is 30000 / 15000 = 2,
        // then 20000.
        double v = l.vt == VT_CY ? static_cast<double>(a) / static_cast<double>(IntOf(r)) : d * kCyScale;
        c = static_cast<__int128>(RoundEven(v));
        break;
      }
    }
    if (c > INT64_MAX || c < INT64_MIN) return DISP_E_OVERFLOW;
    *out = Variant::Cy(CY{static_cast<int64_t>(c)});
    return S_OK;
  }
  // Division lands here even for two integers, so 1 / 2 gives 0.5. UI8 is computed in doubles as
  // well, because IntOf cannot represent its upper half.
  if (anyReal || op == Op::Div || l.vt == VT_CY || r.vt == VT_CY || l.vt == VT_UI8 || r.vt == VT_UI8) {
    double a = DoubleOf(l), b = DoubleOf(r);
    if (op == Op::Div && b == 0) return DISP_E_DIVBYZERO;
    double d = op == Op::Add ? a + b : op == Op::Sub ? a - b : op == Op::Mul ? a * b : a / b;
    VARTYPE vt = VT_R8;
    // The result stays a float when the other operand is a float or an integer of at most 16 bits,
    // which a float holds exactly. With a 32-bit integer the result is a double.
    if ((l.vt == VT_R4 || r.vt == VT_R4) && l.vt != VT_R8 && r.vt != VT_R8 && !lDate && !rDate &&
        IntRank(l.vt == VT_R4 ? r.vt : l.vt) <= 2)
      vt = VT_R4;
    return FinishDouble(d, vt, out);
  }
  // Integers (and booleans, empty): the wider type, promoted on overflow.
  int rank = std::max(IntRank(l.vt), IntRank(r.vt));
  if (l.vt == VT_BOOL && r.vt == VT_BOOL && op != Op::Add) rank = 2;
  // 128 bits hold the sum, difference or product of two int64 values exactly, so the overflow test
  // can follow the calculation.
  __int128 a = IntOf(l), b = IntOf(r);
  __int128 c = op == Op::Add ? a + b : op == Op::Sub ? a - b : a * b;
  // Starts at the wider operand's type and climbs until the value fits: 300 * 300 in I2 is 90000
  // and becomes I4, and the bytes 5 - 10 give -5 as I2.
  for (; rank <= 4; ++rank) {
    if (c >= INT64_MIN && c <= INT64_MAX && FitsInt(RankType(rank), static_cast<int64_t>(c))) {
      *out = MakeInt(RankType(rank), static_cast<int64_t>(c));
      return S_OK;
    }
  }
  // Beyond int64 the result becomes a double instead of failing.
  return FinishDouble(static_cast<double>(c), VT_R8, out);
}

}  // namespace

HRESULT VariantChangeTypeEx(Variant* dest, const Variant& src, LCID lcid, WORD flags, VARTYPE vt) {
  return ChangeType(dest, src, LocaleFor(lcid), flags, vt);
}

HRESULT VariantChangeType(Variant* dest, const Variant& src, WORD flags, VARTYPE vt) {
  return ChangeType(dest, src, LocaleFor(LOCALE_USER_DEFAULT), flags, vt);
}

// The ordering comes back as VARCMP_LT, EQ, GT or NULL, all of them success codes. VARCMP_LT
// equals S_OK, so callers must compare with the constants and not treat S_OK as equal.
HRESULT VarCmp(const Variant& left, const Variant& right, LCID lcid, ULONG flags) {
  const Variant& a = left;
  const Variant& b = right;
  // Tested before the type check, so Null against an otherwise unsupported type still gives
  // VARCMP_NULL.
  if (a.vt == VT_NULL || b.vt == VT_NULL) return VARCMP_NULL;
  auto comparable = [](VARTYPE vt) { return vt == VT_BSTR || vt == VT_EMPTY || IsNumberLike(vt); };
  if (!comparable(a.vt) || !comparable(b.vt)) return a.vt == VT_DECIMAL || b.vt == VT_DECIMAL ? DISP_E_BADVARTYPE
                                                                                              : DISP_E_TYPEMISMATCH;
  const bool as = a.vt == VT_BSTR, bs = b.vt == VT_BSTR;
  if (as || bs) {
    // Empty against a string counts as the empty string; a number is less
    // than any string.
    if (as && bs)
      return CmpResult(LocaleFor(lcid).Compare(a.bstrVal.view(), b.bstrVal.view(), (flags & NORM_IGNORECASE) != 0));
    if (a.vt == VT_EMPTY) return b.bstrVal.empty() ? VARCMP_EQ : VARCMP_LT;
    if (b.vt == VT_EMPTY) return a.bstrVal.empty() ? VARCMP_EQ : VARCMP_GT;
    // The text is not parsed: the number 10 is less than the string "2".
    return as ? VARCMP_GT : VARCMP_LT;
  }
  return CmpResult(CompareNumbers(a, b));
}

HRESULT VarAdd(const Variant& l, const Variant& r, Variant* out) { return Arith(Op::Add, l, r, out); }
HRESULT VarSub(const Variant& l, const Variant& r, Variant* out) { return Arith(Op::Sub, l, r, out); }
HRESULT VarMul(const Variant& l, const Variant& r, Variant* out) { return Arith(Op::Mul, l, r, out); }
HRESULT VarDiv(const Variant& l, const Variant& r, Variant* out) { return Arith(Op::Div, l, r, out); }

HRESULT VarNeg(const Variant& in, Variant* out) {
  if (!out) return E_INVALIDARG;
  switch (in.vt) {
    case VT_NULL: *out = Variant::Null(); return S_OK;
    case VT_EMPTY: *out = Variant::I2(0); return S_OK;
    case VT_R8: *out = Variant::R8(-in.dblVal); return S_OK;
    case VT_R4: *out = Variant::R4(-in.fltVal); return S_OK;
    case VT_DATE: return FinishDouble(-in.date, VT_DATE, out);
    case VT_CY:
      // INT64_MIN has no positive counterpart in int64, so negating it would overflow.
      if (in.cyVal.int64 == INT64_MIN) return DISP_E_OVERFLOW;
      *out = Variant::Cy(CY{-in.cyVal.int64});
      return S_OK;
    // True is -1 as a number, so its negation is 1, which needs an integer type.
    case VT_BOOL: *out = Variant::I2(static_cast<int16_t>(in.boolVal ? 1 : 0)); return S_OK;
    case VT_BSTR: {
      Variant d;
      HRESULT hr = VariantChangeType(&d, in, 0, VT_R8);
      if (FAILED(hr)) return hr;
      *out = Variant::R8(-d.dblVal);
      return S_OK;
    }
    default:
      break;
  }
  if (!IsIntegerType(in.vt)) return in.vt == VT_DECIMAL ? DISP_E_BADVARTYPE : DISP_E_TYPEMISMATCH;
  bool big = false;
  int64_t x = IntOf(in, &big);
  // Both cases must leave before -x is computed below: a large UI8 has wrapped, and -INT64_MIN is
  // undefined.
  if (big || x == INT64_MIN) return DISP_E_OVERFLOW;
  int rank = IntRank(in.vt);
  if (in.vt == VT_UI1) rank = 2;  // the negation of a byte is a 16-bit integer
  // Widens only when needed: the I2 value -32768 negates to 32768, which does not fit I2 and is
  // returned as I4.
  for (; rank <= 4; ++rank)
    if (FitsInt(RankType(rank), -x)) {
      *out = MakeInt(RankType(rank), -x);
      return S_OK;
    }
  return DISP_E_OVERFLOW;
}

HRESULT VarBstrFromR8(double value, LCID lcid, ULONG, Bstr* out) {
  if (!out) return E_INVALIDARG;
  *out = Bstr(kv::variant::FormatDouble(value, LocaleFor(lcid), 15));
  return S_OK;
}

HRESULT VarBstrFromCy(CY value, LCID lcid, ULONG, Bstr* out) {
  if (!out) return E_INVALIDARG;
  *out = Bstr(kv::variant::FormatCy(value, LocaleFor(lcid)));
  return S_OK;
}

HRESULT VarBstrFromDate(DATE value, LCID lcid, ULONG flags, Bstr* out) {
  if (!out) return E_INVALIDARG;
  bool ok;
  std::u16string t = kv::variant::FormatDate(value, LocaleFor(lcid), flags, &ok);
  // A date that cannot be formatted is reported as an invalid argument here, whereas ToString
  // reports the same failure as an overflow.
  if (!ok) return E_INVALIDARG;
  *out = Bstr(std::move(t));
  return S_OK;
}

HRESULT VarDateFromStr(std::u16string_view text, LCID lcid, ULONG, DATE* out) {
  if (!out) return E_INVALIDARG;
  double d;
  if (!kv::variant::ParseDate(text, LocaleFor(lcid), &d)) return DISP_E_TYPEMISMATCH;
  *out = d;
  return S_OK;
}

HRESULT VarR8FromStr(std::u16string_view text, LCID lcid, ULONG, double* out) {
  if (!out) return E_INVALIDARG;
  ParsedNumber p;
  if (!kv::variant::ParseNumber(text, LocaleFor(lcid), &p)) return DISP_E_TYPEMISMATCH;
  double d = p.ToDouble();
  if (!std::isfinite(d)) return DISP_E_OVERFLOW;
  *out = d;
  return S_OK;
}

HRESULT VarCyFromStr(std::u16string_view text, LCID lcid, ULONG, CY* out) {
  if (!out) return E_INVALIDARG;
  ParsedNumber p;
  if (!kv::variant::ParseNumber(text, LocaleFor(lcid), &p)) return DISP_E_TYPEMISMATCH;
  int64_t x;
  // Works on the decimal digits and never passes through a double, so large amounts keep all four
  // decimals.
  if (!p.ToScaledInt(4, &x)) return DISP_E_OVERFLOW;
  out->int64 = x;
  return S_OK;
}

HRESULT VarI4FromStr(std::u16string_view text, LCID lcid, ULONG, LONG* out) {
  if (!out) return E_INVALIDARG;
  ParsedNumber p;
  if (!kv::variant::ParseNumber(text, LocaleFor(lcid), &p)) return DISP_E_TYPEMISMATCH;
  int64_t x;
  // Rounding comes before the range check: "2147483647.4" is accepted as 2147483647, while
  // "2147483647.5" rounds to 2147483648 and overflows.
  if (!p.ToScaledInt(0, &x) || x < INT32_MIN || x > INT32_MAX) return DISP_E_OVERFLOW;
  *out = static_cast<LONG>(x);
  return S_OK;
}

HRESULT VarCyFromR8(double value, CY* out) {
  if (!out) return E_INVALIDARG;
  return CyFromDouble(value, out);
}

HRESULT VarR8FromCy(CY value, double* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<double>(value.int64) / kCyScale;
  return S_OK;
}

HRESULT VarFormatCurrency(const Variant& in, int numDigits, int, int useParens, int, ULONG, Bstr* out) {
  if (!out) return E_INVALIDARG;
  Variant c;
  // Going through currency first limits the value to four decimals and to the currency range,
  // whatever numDigits asks for. Strings are read in the user locale, the same one used for the
  // output.
  HRESULT hr = VariantChangeType(&c, in, 0, VT_CY);
  if (FAILED(hr)) return hr;
  const LocaleData& loc = LocaleFor(LOCALE_USER_DEFAULT);
  *out = Bstr(kv::variant::FormatCurrency(c.cyVal, loc, numDigits, useParens == -1));
  return S_OK;
}
