// Variant services: formatting and parsing in a pinned locale, type changes,
// comparison and arithmetic.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/variant/oleaut.h"

using kv::variant::ScopedUserLocale;

namespace {

// Converts results to UTF-8 so that they can be compared with, and printed beside, the plain char
// literals in the case tables.
std::string U8(const Bstr& b) { return b.ToUtf8(); }
// The tables hold their input as UTF-8, which allows rows such as "12,50 €"; the parsers take
// UTF-16.
std::u16string W(const char* s) { return kv::Utf8ToUtf16(s); }
Variant S(const char16_t* s) { return Variant::Str(std::u16string(s)); }

// 2003-01-02 is serial 37623.
constexpr double kJan2nd2003 = 37623.0;

// Shared by the number and the date test: `value` is a plain double in the first and a date serial
// in the second.
struct FormatCase {
  const char* locale;
  double value;
  const char* want;
};

// 0.1 + 0.2 is stored as 0.30000000000000004, and rounding to 15 significant digits gives "0.3".
// The same limit decides when an exponent appears: 123456789012345 has 15 digits and stays plain,
// while 1e15 would need 16 and becomes "1E+15". No grouping separator is written, so German
// 1234567.5 is "1234567,5".
TEST(VariantFormat, DoublesUseFifteenDigitsAndTheLocaleSeparator) {
  const FormatCase cases[] = {
      {"en_US", 5, "5"},          {"en_US", 1.5, "1.5"},       {"de_DE", 1.5, "1,5"},
      {"en_US", -0.25, "-0.25"},  {"en_US", 0.1 + 0.2, "0.3"}, {"en_US", 1e15, "1E+15"},
      {"en_US", 123456789012345, "123456789012345"},           {"en_US", 0.00001, "1E-05"},
      {"de_DE", 1234567.5, "1234567,5"},                       {"en_US", 0, "0"},
  };
  for (const auto& c : cases) {
    // Must be set up before the call, because the conversion is asked for LOCALE_USER_DEFAULT and
    // takes its separators from whatever that is at the moment.
    ScopedUserLocale loc(c.locale);
    Bstr out;
    // ASSERT rather than EXPECT: after a failed conversion there is no text worth comparing, so
    // the test ends here.
    ASSERT_EQ(VarBstrFromR8(c.value, LOCALE_USER_DEFAULT, 0, &out), S_OK);
    EXPECT_EQ(U8(out), c.want) << c.locale << " " << c.value;
  }
}

// The whole part of a serial counts days from 12/30/1899 and the fraction is the time of day. A
// zero fraction leaves the time out and a zero day leaves the date out, so 0 itself prints as
// midnight. For negative serials the fraction still counts forward: -1.25 is day -1, 12/29/1899,
// plus a quarter of a day, 6:00 AM. Serial 37986 is 363 days after January 2, which gives December
// 31.
TEST(VariantFormat, DatesShowDateTimeOrBoth) {
  const FormatCase cases[] = {
      {"en_US", kJan2nd2003, "1/2/2003"},
      {"de_DE", kJan2nd2003, "02.01.2003"},
      {"en_US", kJan2nd2003 + 0.5, "1/2/2003 12:00:00 PM"},
      {"en_US", kJan2nd2003 + 0.25 + 1.0 / 86400, "1/2/2003 6:00:01 AM"},
      {"de_DE", kJan2nd2003 + 0.75, "02.01.2003 18:00:00"},
      {"en_US", 0.5, "12:00:00 PM"},
      {"en_US", 0, "12:00:00 AM"},
      {"en_US", 2, "1/1/1900"},
      {"en_US", -1.25, "12/29/1899 6:00:00 AM"},
      {"en_US", 37986, "12/31/2003"},
  };
  for (const auto& c : cases) {
    ScopedUserLocale loc(c.locale);
    Bstr out;
    ASSERT_EQ(VarBstrFromDate(c.value, LOCALE_USER_DEFAULT, 0, &out), S_OK);
    EXPECT_EQ(U8(out), c.want) << c.locale << " " << c.value;
  }
  Bstr out;
  // A serial of 1e9 days lies millions of years ahead, far past the four-digit years that a DATE
  // covers. The formatter must report it as a bad argument, not as an overflow.
  EXPECT_EQ(VarBstrFromDate(1e9, LOCALE_USER_DEFAULT, 0, &out), E_INVALIDARG);
}

// Grouping separators are dropped wherever they stand, without a check for groups of three, which
// is why German "1.5" reads as 15. Parentheses negate, "&H10" is hexadecimal, and blanks and the
// locale's currency sign are skipped. Text that is no number is a type mismatch, whereas "1e400"
// is well formed but too large for a double and so counts as overflow.
TEST(VariantParse, NumbersFollowTheLocale) {
  struct Case {
    const char* locale;
    const char* text;
    HRESULT hr;
    double want;
  } cases[] = {
      {"en_US", "5", S_OK, 5},
      {"en_US", " 1.5 ", S_OK, 1.5},
      {"en_US", "1,234.5", S_OK, 1234.5},
      {"en_US", "-2e3", S_OK, -2000},
      {"en_US", "(3)", S_OK, -3},
      {"en_US", "$12.50", S_OK, 12.5},
      {"en_US", "&H10", S_OK, 16},
      {"en_US", "1.2.3", DISP_E_TYPEMISMATCH, 0},
      {"en_US", "", DISP_E_TYPEMISMATCH, 0},
      {"en_US", "abc", DISP_E_TYPEMISMATCH, 0},
      {"en_US", "1e400", DISP_E_OVERFLOW, 0},
      {"de_DE", "1,5", S_OK, 1.5},
      {"de_DE", "1.234,5", S_OK, 1234.5},
      // The point is the German grouping separator.
      {"de_DE", "1.5", S_OK, 15},
      {"de_DE", "12,50 €", S_OK, 12.5},
  };
  for (const auto& c : cases) {
    ScopedUserLocale loc(c.locale);
    // No row expects -99, so a parser that returned S_OK without storing a result would be caught.
    double d = -99;
    EXPECT_EQ(VarR8FromStr(W(c.text), LOCALE_USER_DEFAULT, 0, &d), c.hr) << c.locale << " " << c.text;
    // In rows that expect an error `want` is only a filler; the output is not examined.
    if (c.hr == S_OK) {
      EXPECT_DOUBLE_EQ(d, c.want) << c.locale << " " << c.text;
    }
  }
}

// A CY is an integer count of ten-thousandths, so parsing scales by 10,000 and then rounds:
// "0.00005" becomes 0.5 and goes to 0, "-0.00015" becomes -1.5 and goes to -2. Integers follow the
// same rule, 2.5 to 2 and 3.5 to 4.
TEST(VariantParse, CurrencyAndIntegersRoundHalfToEven) {
  ScopedUserLocale loc("en_US");
  CY cy;
  ASSERT_EQ(VarCyFromStr(u"1234.56785", LOCALE_USER_DEFAULT, 0, &cy), S_OK);
  EXPECT_EQ(cy.int64, 12345678);  // ...785 rounds to even 8
  ASSERT_EQ(VarCyFromStr(u"0.00005", LOCALE_USER_DEFAULT, 0, &cy), S_OK);
  EXPECT_EQ(cy.int64, 0);
  ASSERT_EQ(VarCyFromStr(u"-0.00015", LOCALE_USER_DEFAULT, 0, &cy), S_OK);
  EXPECT_EQ(cy.int64, -2);
  // Scaled by 10,000 this is 1e24, while a 64-bit integer ends near 9.2e18.
  EXPECT_EQ(VarCyFromStr(u"1e20", LOCALE_USER_DEFAULT, 0, &cy), DISP_E_OVERFLOW);
  LONG l;
  ASSERT_EQ(VarI4FromStr(u"2.5", LOCALE_USER_DEFAULT, 0, &l), S_OK);
  EXPECT_EQ(l, 2);
  ASSERT_EQ(VarI4FromStr(u"3.5", LOCALE_USER_DEFAULT, 0, &l), S_OK);
  EXPECT_EQ(l, 4);
  // The two ends of the range are not symmetric: -2147483648 still fits in 32 bits, but 2147483648
  // is one more than the maximum.
  ASSERT_EQ(VarI4FromStr(u"-2147483648", LOCALE_USER_DEFAULT, 0, &l), S_OK);
  EXPECT_EQ(l, INT32_MIN);
  EXPECT_EQ(VarI4FromStr(u"2147483648", LOCALE_USER_DEFAULT, 0, &l), DISP_E_OVERFLOW);
  EXPECT_EQ(VarI4FromStr(u"x", LOCALE_USER_DEFAULT, 0, &l), DISP_E_TYPEMISMATCH);
}

// The locale decides how an ambiguous date is read: "01/02/2003" is January 2 in en_US and
// February 1, 30 days later at 37653, in de_DE. The other order is a fallback, so "13/01/2003"
// gives January 13, serial 37623 + 11 = 37634, but "02/30/2003" fits neither order and fails. A
// bare number such as "37986" is refused, although the same value as a double converts to a date.
TEST(VariantParse, DatesFollowTheLocaleOrder) {
  struct Case {
    const char* locale;
    const char* text;
    HRESULT hr;
    double want;
  } cases[] = {
      {"en_US", "01/02/2003", S_OK, kJan2nd2003},
      {"en_US", "1/2/03", S_OK, kJan2nd2003},
      {"en_US", "2003-01-02", S_OK, kJan2nd2003},
      {"en_US", "January 2, 2003", S_OK, kJan2nd2003},
      {"en_US", "2 Jan 2003", S_OK, kJan2nd2003},
      {"en_US", "1/2/2003 6:00 PM", S_OK, kJan2nd2003 + 0.75},
      {"en_US", "1/2/2003 18:00:00", S_OK, kJan2nd2003 + 0.75},
      {"en_US", "12:00 PM", S_OK, 0.5},
      // Not a valid month/day: the other order is tried.
      {"en_US", "13/01/2003", S_OK, 37634},
      {"en_US", "02/30/2003", DISP_E_TYPEMISMATCH, 0},
      {"en_US", "hello", DISP_E_TYPEMISMATCH, 0},
      {"en_US", "37986", DISP_E_TYPEMISMATCH, 0},
      {"en_US", "1/2/2003 25:00", DISP_E_TYPEMISMATCH, 0},
      {"de_DE", "02.01.2003", S_OK, kJan2nd2003},
      {"de_DE", "01/02/2003", S_OK, 37653},  // 1 February
      {"de_DE", "2. Januar 2003", S_OK, kJan2nd2003},
      {"de_DE", "02.01.2003 18:00", S_OK, kJan2nd2003 + 0.75},
      {"en_US", "12/29/1899 6:00 AM", S_OK, -1.25},
  };
  for (const auto& c : cases) {
    ScopedUserLocale loc(c.locale);
    DATE d = -99;
    EXPECT_EQ(VarDateFromStr(W(c.text), LOCALE_USER_DEFAULT, 0, &d), c.hr) << c.locale << " " << c.text;
    if (c.hr == S_OK) {
      // Times are binary fractions of a day, so exact equality is too strict; 1e-9 of a day is
      // under a tenth of a millisecond.
      EXPECT_NEAR(d, c.want, 1e-9) << c.locale << " " << c.text;
    }
  }
}

// Amounts are raw ten-thousandths: 12345000 is 1234.50. Rounding to cents goes away from zero at
// the half, unlike the parsers' half to even: 50 is 0.005 and prints as "$0.01", where half to
// even would give "$0.00".
TEST(VariantFormat, CurrencyUsesTheLocaleFormat) {
  struct Case {
    const char* locale;
    int64_t cy;
    const char* want;
  } cases[] = {
      {"en_US", 12345000, "$1,234.50"},
      {"en_US", -12345000, "-$1,234.50"},
      {"en_US", 5, "$0.00"},
      {"en_US", 50, "$0.01"},
      {"de_DE", 12345000, "1.234,50 €"},
      {"de_DE", -10000, "-1,00 €"},
      {"en_US", 10000000000000, "$1,000,000,000.00"},
  };
  for (const auto& c : cases) {
    ScopedUserLocale loc(c.locale);
    Bstr out;
    // -1 for the digits and -2 for the three switches ask for the locale's own settings, so the
    // row's locale alone decides the layout.
    ASSERT_EQ(VarFormatCurrency(Variant::Cy(CY{c.cy}), -1, -2, -2, -2, 0, &out), S_OK);
    EXPECT_EQ(U8(out), c.want) << c.locale << " " << c.cy;
  }
  ScopedUserLocale loc("en_US");
  Bstr out;
  EXPECT_EQ(VarFormatCurrency(Variant::Null(), -1, -2, -2, -2, 0, &out), DISP_E_TYPEMISMATCH);
}

// Empty and Null part ways here: Empty converts to "" or 0, Null is a type mismatch. True becomes
// -1, not 1. Currency rounds to integers half to even, so 25000 (2.5) gives 2 and -35000 (-3.5)
// gives -4. The float 0.1f must print as "0.1", without the extra digits that widening it to
// double would expose.
TEST(VariantChange, BetweenTheEngineTypes) {
  ScopedUserLocale loc("en_US");
  struct Case {
    Variant in;
    VARTYPE vt;
    HRESULT hr;
    const char* text;  // the result converted back to a string, for comparison
  } cases[] = {
      {S(u"12.5"), VT_R8, S_OK, "12.5"},
      {S(u"12.5"), VT_CY, S_OK, "12.5"},
      {S(u"12.5"), VT_I4, S_OK, "12"},
      {S(u"13.5"), VT_I2, S_OK, "14"},
      {S(u"70000"), VT_I2, DISP_E_OVERFLOW, ""},
      {S(u"x"), VT_R8, DISP_E_TYPEMISMATCH, ""},
      {S(u"1/2/2003"), VT_DATE, S_OK, "1/2/2003"},
      {S(u"true"), VT_BOOL, S_OK, "True"},
      {S(u"0"), VT_BOOL, S_OK, "False"},
      {Variant::R8(37623), VT_DATE, S_OK, "1/2/2003"},
      {Variant::Date(37623.5), VT_R8, S_OK, "37623.5"},
      {Variant::Bool(true), VT_I4, S_OK, "-1"},
      {Variant::I4(-3), VT_BSTR, S_OK, "-3"},
      {Variant::Cy(CY{15000}), VT_BSTR, S_OK, "1.5"},
      {Variant::R4(0.1f), VT_BSTR, S_OK, "0.1"},
      {Variant::Empty(), VT_BSTR, S_OK, ""},
      {Variant::Empty(), VT_I4, S_OK, "0"},
      {Variant::Null(), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
      {Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {Variant::Error(5), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
      {S(u"1"), static_cast<VARTYPE>(200), DISP_E_BADVARTYPE, ""},
      {S(u"1"), VT_DECIMAL, DISP_E_BADVARTYPE, ""},
      {Variant::R8(1e10), VT_I4, DISP_E_OVERFLOW, ""},
      {Variant::R8(1e10), VT_DATE, DISP_E_OVERFLOW, ""},
      {Variant::Cy(CY{25000}), VT_I4, S_OK, "2"},
      {Variant::Cy(CY{-35000}), VT_I4, S_OK, "-4"},
  };
  for (const auto& c : cases) {
    Variant out;
    HRESULT hr = VariantChangeType(&out, c.in, 0, c.vt);
    EXPECT_EQ(hr, c.hr) << "vt " << c.in.vt << " -> " << c.vt << " want " << c.text;
    if (hr != S_OK) continue;
    // The text alone could not tell the types apart: "12.5" is the expected text for both VT_R8
    // and VT_CY.
    EXPECT_EQ(out.vt, c.vt);
    Variant s;
    ASSERT_EQ(VariantChangeType(&s, out, 0, VT_BSTR), S_OK);
    EXPECT_EQ(U8(s.bstrVal), c.text);
  }
  // In place.
  Variant v = S(u"7");
  // Source and destination are the same object, so the conversion has to finish reading the string
  // before it overwrites the variant with the integer.
  ASSERT_EQ(VariantChangeType(&v, v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 7);
}

TEST(VariantChange, StringsToNumbersInGerman) {
  ScopedUserLocale loc("de_DE");
  Variant out;
  ASSERT_EQ(VariantChangeType(&out, S(u"1.234,5"), 0, VT_R8), S_OK);
  EXPECT_DOUBLE_EQ(out.dblVal, 1234.5);
  // `out` still holds the double from the step before; a conversion has to replace an earlier
  // value of another type.
  ASSERT_EQ(VariantChangeType(&out, Variant::R8(0.5), 0, VT_BSTR), S_OK);
  EXPECT_EQ(U8(out.bstrVal), "0,5");
}

// String order is linguistic, not by code unit: 'a' is above 'B' and 'é' above 'e' in code order,
// yet "apple" sorts before "Banana" and "éclair" before "ezra". Mixed numeric types compare by
// value, so currency 10001 (1.0001) is greater than 1.0. Empty equals both "" and 0, while Null
// gives VARCMP_NULL, which is a result and not an error.
TEST(VariantCompare, NumbersStringsAndCase) {
  ScopedUserLocale loc("en_US");
  struct Case {
    Variant a, b;
    ULONG flags;
    HRESULT want;
  } cases[] = {
      {Variant::I4(1), Variant::R8(1.0), 0, VARCMP_EQ},
      {Variant::I4(2), Variant::R8(1.5), 0, VARCMP_GT},
      {Variant::Cy(CY{10000}), Variant::I4(1), 0, VARCMP_EQ},
      {Variant::Cy(CY{10001}), Variant::R8(1.0), 0, VARCMP_GT},
      {Variant::Bool(true), Variant::I4(0), 0, VARCMP_LT},
      {Variant::Date(2), Variant::Date(3), 0, VARCMP_LT},
      {S(u"Paris"), S(u"paris"), NORM_IGNORECASE, VARCMP_EQ},
      {S(u"Paris"), S(u"paris"), 0, VARCMP_GT},
      {S(u"apple"), S(u"Banana"), 0, VARCMP_LT},
      {S(u"\u00E9clair"), S(u"ezra"), 0, VARCMP_LT},
      {S(u"x"), Variant::I4(5), 0, VARCMP_GT},
      {Variant::Empty(), S(u""), 0, VARCMP_EQ},
      {Variant::Empty(), Variant::I4(0), 0, VARCMP_EQ},
      {Variant::Null(), Variant::I4(0), 0, VARCMP_NULL},
      {Variant::Error(1), Variant::I4(0), 0, DISP_E_TYPEMISMATCH},
      {Variant::UI1(200), Variant::I2(-1), 0, VARCMP_GT},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VarCmp(c.a, c.b, LOCALE_USER_DEFAULT, c.flags), c.want) << c.a.vt << " vs " << c.b.vt;
}

// Two strings concatenate under Add but are read as numbers under Sub. An I2 sum that outgrows its
// type widens to I4, division of integers gives a double, and Null makes the result Null with
// S_OK. Multiplying currencies must divide the scale out once: 15000 * 20000 / 10000 = 30000,
// which is 3. A double product beyond the range is an overflow error, not infinity.
TEST(VariantArithmetic, TypesOfResults) {
  ScopedUserLocale loc("en_US");
  enum K { Add, Sub, Mul, Div };
  struct Case {
    K op;
    Variant a, b;
    HRESULT hr;
    VARTYPE vt;
    const char* text;
  } cases[] = {
      {Add, S(u"ab"), S(u"cd"), S_OK, VT_BSTR, "abcd"},
      {Add, Variant::Empty(), S(u"cd"), S_OK, VT_BSTR, "cd"},
      {Add, Variant::R8(1.5), S(u"2"), S_OK, VT_R8, "3.5"},
      {Add, Variant::R8(1.5), S(u"x"), DISP_E_TYPEMISMATCH, VT_EMPTY, ""},
      {Add, Variant::I2(32767), Variant::I2(1), S_OK, VT_I4, "32768"},
      {Add, Variant::I4(1), Variant::Null(), S_OK, VT_NULL, ""},
      {Add, Variant::Date(37623), Variant::R8(1), S_OK, VT_DATE, "1/3/2003"},
      {Sub, Variant::Date(37624), Variant::Date(37623), S_OK, VT_R8, "1"},
      {Add, Variant::Cy(CY{15000}), Variant::Cy(CY{10000}), S_OK, VT_CY, "2.5"},
      {Mul, Variant::Cy(CY{15000}), Variant::Cy(CY{20000}), S_OK, VT_CY, "3"},
      {Mul, Variant::Cy(CY{15000}), Variant::I4(3), S_OK, VT_CY, "4.5"},
      {Div, Variant::I4(7), Variant::I4(2), S_OK, VT_R8, "3.5"},
      {Div, Variant::R8(1), Variant::R8(0), DISP_E_DIVBYZERO, VT_EMPTY, ""},
      {Div, Variant::Cy(CY{10000}), Variant::I4(0), DISP_E_DIVBYZERO, VT_EMPTY, ""},
      {Mul, Variant::R8(1e308), Variant::R8(10), DISP_E_OVERFLOW, VT_EMPTY, ""},
      {Sub, S(u"5"), S(u"2"), S_OK, VT_R8, "3"},
      {Mul, Variant::Error(1), Variant::I4(2), DISP_E_TYPEMISMATCH, VT_EMPTY, ""},
  };
  for (const auto& c : cases) {
    Variant out;
    HRESULT hr = c.op == Add ? VarAdd(c.a, c.b, &out)
                 : c.op == Sub ? VarSub(c.a, c.b, &out)
                 : c.op == Mul ? VarMul(c.a, c.b, &out)
                               : VarDiv(c.a, c.b, &out);
    EXPECT_EQ(hr, c.hr) << c.op << " " << c.text;
    if (hr != S_OK) continue;
    EXPECT_EQ(out.vt, c.vt) << c.op << " " << c.text;
    // Null has no string form, since converting it is a type mismatch, so for such a row the type
    // check is the whole test.
    if (out.vt == VT_NULL) continue;
    Variant s;
    ASSERT_EQ(VariantChangeType(&s, out, 0, VT_BSTR), S_OK);
    EXPECT_EQ(U8(s.bstrVal), c.text);
  }
}

// Negation widens where the type cannot hold the result: 32768 does not fit I2 and becomes I4, and
// the unsigned UI1 becomes I2. I8 has no wider integer to move to, so INT64_MIN overflows.
TEST(VariantArithmetic, Negation) {
  Variant out;
  ASSERT_EQ(VarNeg(Variant::I2(-32768), &out), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 32768);
  ASSERT_EQ(VarNeg(Variant::Cy(CY{5}), &out), S_OK);
  EXPECT_EQ(out.cyVal.int64, -5);
  ASSERT_EQ(VarNeg(Variant::R8(2.5), &out), S_OK);
  EXPECT_EQ(out.dblVal, -2.5);
  ASSERT_EQ(VarNeg(Variant::UI1(3), &out), S_OK);
  EXPECT_EQ(out.vt, VT_I2);
  EXPECT_EQ(out.iVal, -3);
  EXPECT_EQ(VarNeg(Variant::I8(INT64_MIN), &out), DISP_E_OVERFLOW);
  EXPECT_EQ(VarNeg(Variant::Error(0), &out), DISP_E_TYPEMISMATCH);
}

TEST(VariantText, BlanksAndUpperCase) {
  // The list goes beyond ASCII to the no-break, em and ideographic spaces; int(c) prints the code
  // of a failing character as a number.
  for (char16_t c : {u' ', u'\t', u'\r', u'\n', u'\u00A0', u'\u2003', u'\u3000'}) EXPECT_TRUE(kv::variant::IsBlank(c)) << int(c);
  for (char16_t c : {u'a', u'0', u'_', u'\u00E9'}) EXPECT_FALSE(kv::variant::IsBlank(c)) << int(c);
  // The sharp s stays as it is, because its full upper case "SS" would lengthen the string.
  EXPECT_EQ(kv::variant::CharUpper(u"Stra\u00DFe \u00E9t\u00E9 city"), u"STRA\u00DFE \u00C9T\u00C9 CITY");
  // This letter is a surrogate pair in UTF-16, so upper-casing has to work on whole code points
  // and not on single units.
  EXPECT_EQ(kv::variant::CharUpper(u"\U00010428"), u"\U00010400");  // Deseret keeps its length
}

}  // namespace
