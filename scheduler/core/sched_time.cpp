/*
 * Converts between calendar fields, text and SchedTime, a count of seconds from 1899-12-30 00:00
 * that carries no time zone. Conversions go through a day number relative to 1970, shifted by
 * kEpochDays. FromCivil does no range checks, so ParseIso validates its fields before calling it.
 * SystemClock puts local wall-clock time on the same scale.
 */
#include "scheduler/core/sched_time.h"

#include <ctype.h>
#include <stdio.h>
#include <time.h>

namespace kv::sched {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the days before the month, counted from March: 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. The last constant moves day 0 from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year stays in its
  // own year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*m <= 2));
}

// This is -25569, so 1970-01-01 is day 25569 on the SchedTime scale.
const int64_t kEpochDays = DaysFromCivil(1899, 12, 30);

// The month must be 1 to 12, as it indexes the table. 1900 has a 28-day February, 2000 a 29-day
// one.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` digits at *p.
bool Digits(const char*& p, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    // The terminating null is not a digit, so a short string stops here. On failure p and *out are
    // unchanged.
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    v = v * 10 + (p[i] - '0');
  }
  p += n;
  *out = v;
  return true;
}

}  // namespace

SchedTime FromCivil(const CivilTime& c) {
  return (DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) - kEpochDays) * kDay +
         c.hour * kHour + c.minute * kMinute + c.second;
}

CivilTime ToCivil(SchedTime t) {
  CivilTime c;
  // Rounds down for times before the epoch: -1 gives day -1 and 23:59:59, where plain division
  // would give day 0 and a negative second.
  const int64_t days = FloorDiv(t, kDay);
  int64_t secs = t - days * kDay;
  CivilFromDays(days + kEpochDays, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / kHour);
  secs %= kHour;
  c.minute = static_cast<int>(secs / kMinute);
  c.second = static_cast<int>(secs % kMinute);
  return c;
}

std::string FormatIso(SchedTime t) {
  const CivilTime c = ToCivil(t);
  char buf[48];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::optional<SchedTime> ParseIso(const std::string& text) {
  const char* p = text.c_str();
  CivilTime c;
  if (!Digits(p, 4, &c.year) || *p++ != '-' || !Digits(p, 2, &c.month) || *p++ != '-' || !Digits(p, 2, &c.day))
    return std::nullopt;
  // The month is tested before DaysInMonth uses it as an index.
  if (c.year < 100 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month))
    return std::nullopt;
  int64_t roundUp = 0;
  if (*p == 'T') {
    ++p;
    if (!Digits(p, 2, &c.hour) || *p++ != ':' || !Digits(p, 2, &c.minute)) return std::nullopt;
    if (*p == ':') {
      ++p;
      if (!Digits(p, 2, &c.second)) return std::nullopt;
      if (*p == '.') {
        ++p;
        if (!isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
        // The first fractional digit decides the rounding. The second is added after conversion,
        // so 23:59:59.5 carries into the next day.
        roundUp = *p >= '5';
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
      }
    }
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
    if (*p == 'Z') {
      ++p;
    } else if (*p == '+' || *p == '-') {
      // The offset is checked for form only; 10:00+02:00 yields 10:00, just as a Z changes
      // nothing.
      int zh = 0, zm = 0;
      ++p;
      if (!Digits(p, 2, &zh) || *p++ != ':' || !Digits(p, 2, &zm)) return std::nullopt;
    }
  }
  if (*p != '\0') return std::nullopt;
  return FromCivil(c) + roundUp;
}

std::string FormatListDate(SchedTime t) {
  const CivilTime c = ToCivil(t);
  struct tm tm = {};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  char buf[96];
  // %b takes the month name from the current C locale.
  if (strftime(buf, sizeof buf, "%d/%b/%Y %H:%M:%S", &tm) == 0) return "";
  return buf;
}

SchedTime SystemClock::Now() {
  const time_t now = time(nullptr);
  struct tm tm = {};
  // Local time follows daylight saving, so Now() can step back an hour when it ends.
  localtime_r(&now, &tm);
  return FromCivil({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

}  // namespace kv::sched
