// Internal: the locale data behind the variant services.
#pragma once
#include <memory>
#include <string>

#include "platform/variant/oleaut.h"

namespace kv::variant {

enum class DateOrder { MDY, DMY, YMD };

class LocaleData {
 public:
  std::string name;
  std::u16string decimal;  // decimal separator
  std::u16string group;    // grouping separator
  std::u16string minus;
  DateOrder order = DateOrder::MDY;
  std::u16string datePattern;  // short date, four-digit year ("M/d/yyyy")
  std::u16string timePattern;  // long time ("h:mm:ss a")
  std::u16string am, pm;
  std::u16string months[12];       // upper case, for matching
  std::u16string shortMonths[12];  // upper case, trailing dot removed
  std::u16string currencySymbol;
  std::u16string cyPosPrefix, cyPosSuffix, cyNegPrefix, cyNegSuffix;
  int cyDigits = 2;
  int groupSize = 3;

  // Compares two texts with the locale's collation; <0, 0, >0.
  int Compare(std::u16string_view a, std::u16string_view b, bool ignoreCase) const;

  ~LocaleData();

  // Owned icu::Collator objects (kept opaque to spare callers the ICU headers).
  void* caseColl_ = nullptr;    // icu::Collator*, tertiary strength
  void* noCaseColl_ = nullptr;  // icu::Collator*, secondary strength
};

// The data for an LCID (LOCALE_USER_DEFAULT and unknown LCIDs: the user locale).
const LocaleData& LocaleFor(LCID lcid);
const LocaleData& LocaleByName(const std::string& icuName);

}  // namespace kv::variant
