/*
 * Checks the scheduler's conversions between times and text, and its cut to the whole minute.
 * Points in time and periods share one number of seconds, so a period reads as the date that far
 * after 1899-12-30. The tests are tables or single calls with no shared fixture.
 */
#include <gtest/gtest.h>

#include "scheduler/core/sched_time.h"
#include "scheduler/tests/support.h"

namespace kv::sched {
namespace {

using test::At;

TEST(SchedTime, IsoRoundTripsAndPeriodsAsDates) {
  struct Case {
    SchedTime t;
    const char* iso;
  };
  // 30 hours is one day and 6 hours past the zero date, hence 1899-12-31T06:00:00.
  const Case cases[] = {
      {kZeroDate, "1899-12-30T00:00:00"},
      {kDay, "1899-12-31T00:00:00"},                          // a one-day period
      {2 * kHour, "1899-12-30T02:00:00"},                     // a two-hour period
      {kDay + 2 * kHour + 30 * kMinute, "1899-12-31T02:30:00"},
      {30 * kHour, "1899-12-31T06:00:00"},                    // 1.25 days
      {At(2001, 1, 22, 10, 30), "2001-01-22T10:30:00"},
      {At(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59"},
      {-kDay, "1899-12-29T00:00:00"},
  };
  // Each row is checked both ways, so its text must be exactly what FormatIso writes; other
  // accepted spellings belong in the parse test.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIso(c.t), c.iso);
    EXPECT_EQ(ParseIso(c.iso), c.t) << c.iso;
  }
}

TEST(SchedTime, ParseAcceptsDateFormsAndRefusesGarbage) {
  // Fractions round to the nearest second (.600 gives :01, .4 gives :00), and a zone suffix is
  // accepted without shifting the time.
  const std::pair<const char*, std::optional<SchedTime>> cases[] = {
      {"2001-01-22", At(2001, 1, 22, 0, 0)},
      {"2001-01-22T10:30", At(2001, 1, 22, 10, 30)},
      {"2001-01-22T10:30:00.600", At(2001, 1, 22, 10, 30, 1)},
      {"2001-01-22T10:30:00.4", At(2001, 1, 22, 10, 30, 0)},
      {"2001-01-22T10:30:00Z", At(2001, 1, 22, 10, 30)},
      {"2001-01-22T10:30:00+02:00", At(2001, 1, 22, 10, 30)},
      {"", std::nullopt},
      {"2001-02-29T00:00:00", std::nullopt},
      {"2001-13-01T00:00:00", std::nullopt},
      {"2001-01-22T24:00:00", std::nullopt},
      {"2001-01-22 10:30:00", std::nullopt},
      {"2001-01-22T10:30:00junk", std::nullopt},
      {"22/Jan/2001", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseIso(text), want) << text;
}

TEST(SchedTime, ListFormatAndMinutes) {
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(FormatListDate(At(2001, 1, 22, 10, 30)), "22/Jan/2001 10:30:00");
  EXPECT_EQ(FormatListDate(At(2026, 12, 5, 7, 4, 9)), "05/Dec/2026 07:04:09");
  EXPECT_EQ(TruncateToMinute(At(2026, 1, 1, 10, 30, 59)), At(2026, 1, 1, 10, 30));
  // Before zero the cut still goes down to the earlier minute; plain integer division would give
  // 0.
  EXPECT_EQ(TruncateToMinute(-1), -60);
}

}  // namespace
}  // namespace kv::sched
