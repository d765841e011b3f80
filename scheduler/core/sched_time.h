// Times of the scheduler: local wall-clock times counted in whole seconds
// from the zero date, 30 December 1899 00:00:00 (the epoch of OLE Automation
// dates). Whole seconds keep "later of", "plus the period" and "not later
// than now" exact, where the fractional day counts of OLE dates drift.
// A period is a span of seconds; as a date it is the zero date plus the span
// (one day is 31 December 1899 00:00:00).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kv::sched {

using SchedTime = int64_t;   // seconds since the zero date, local time
using SchedSpan = int64_t;   // seconds

constexpr SchedTime kZeroDate = 0;
constexpr SchedSpan kMinute = 60;
constexpr SchedSpan kHour = 3600;
constexpr SchedSpan kDay = 86400;

struct CivilTime {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;
};

SchedTime FromCivil(const CivilTime& c);
CivilTime ToCivil(SchedTime t);

// ISO 8601 local date and time without zone: "2001-01-22T10:30:00".
std::string FormatIso(SchedTime t);
// Reads "YYYY-MM-DD", optionally followed by "THH:MM[:SS[.fff]]" and a zone
// designator (ignored: the values are local times); fractions are rounded to
// the nearest second. nullopt for anything else or an impossible date.
std::optional<SchedTime> ParseIso(const std::string& text);

// The task list's form: "%d/%b/%Y %H:%M:%S" (22/Jan/2001 10:30:00).
std::string FormatListDate(SchedTime t);

// The time with its seconds set to 0.
inline SchedTime TruncateToMinute(SchedTime t) {
  SchedTime r = t % kMinute;
  if (r < 0) r += kMinute;
  return t - r;
}

// The scheduler's clock: the current local time.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual SchedTime Now() = 0;
};

class SystemClock final : public IClock {
 public:
  SchedTime Now() override;
};

}  // namespace kv::sched
