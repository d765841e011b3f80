// Internal: number and date text helpers shared by the variant services.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/variant/locale_data.h"

namespace kv::variant {

// A number read from text: value = (negative ? -1 : 1) * digits * 10^exp10.
struct ParsedNumber {
  bool negative = false;
  std::string digits;  // decimal digits without leading zeros ("" = zero)
  int exp10 = 0;
  double ToDouble() const;
  // value * 10^shift rounded half to even; false when it does not fit int64.
  bool ToScaledInt(int shift, int64_t* out) const;
};

bool ParseNumber(std::u16string_view s, const LocaleData& loc, ParsedNumber* out);
std::u16string FormatDouble(double v, const LocaleData& loc, int precision);
std::u16string FormatCy(CY v, const LocaleData& loc);
std::u16string FormatCurrency(CY v, const LocaleData& loc, int digits, bool parens);

bool DateToParts(double date, int* y, unsigned* mo, unsigned* d, int* h, int* mi, int* s);
bool PartsToDate(int y, unsigned mo, unsigned d, int h, int mi, int s, double* out);
std::u16string FormatDate(double date, const LocaleData& loc, ULONG flags, bool* ok);
bool ParseDate(std::u16string_view s, const LocaleData& loc, double* out);

}  // namespace kv::variant
