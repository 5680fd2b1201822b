// Calendar conversions (Gregorian, from 1970-01-01, a Thursday).
#include "calendar.h"

#include <cstdio>

namespace {

// Row 1 is for leap years. Entry m counts the days before month m, and the thirteenth entry is the
// length of the year.
constexpr uint16_t CUMULATIVE_DAYS[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
constexpr const char* WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int64_t SECS_PER_DAY = 86400;
constexpr int32_t EPOCH_YEAR = 1970;
constexpr int64_t EPOCH_WEEKDAY = 4;

// Rounds toward minus infinity where C++ division truncates toward zero: floor_div(-1, 365) is -1,
// not 0. The year search relies on this for negative day counts.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t leaps_through_end_of(int64_t y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); }
int year_length(int64_t y) { return calendar_is_leap(static_cast<int32_t>(y)) ? 366 : 365; }

// Days from 1970-01-01 to the first day of 'year' (negative before 1970).
int64_t days_before_year(int64_t year) {
  // Each year counts 365 days, plus the leap days between the epoch and the end of the previous
  // year. For 1973 that is 1095 + 1 = 1096.
  return (year - EPOCH_YEAR) * 365 + leaps_through_end_of(year - 1) - leaps_through_end_of(EPOCH_YEAR - 1);
}

int64_t weekday_of_days(int64_t days) {
  // The remainder takes the sign of the dividend, so days before the epoch need the correction: -5
  // gives -1, which becomes 6, a Saturday.
  int64_t w = (days + EPOCH_WEEKDAY) % 7;
  return w < 0 ? w + 7 : w;
}

}   // namespace

bool calendar_is_leap(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t calendar_mktime(const calendar_time* t) {
  if (!t) return 0;
  uint32_t days = 0;
  for (int32_t y = EPOCH_YEAR; y < t->year; y++) days += static_cast<uint32_t>(year_length(y));
  int mon = t->mon >= 0 && t->mon < 12 ? t->mon : 0;   // out of range would read outside the table
  days += CUMULATIVE_DAYS[calendar_is_leap(t->year)][mon] + static_cast<uint32_t>(t->mday - 1);
  // Fields other than the month are not range-checked. A second of 60 simply carries into the next
  // minute, and the sum wraps modulo 2^32.
  return days * 86400u + static_cast<uint32_t>(t->hour) * 3600u + static_cast<uint32_t>(t->min) * 60u +
         static_cast<uint32_t>(t->sec);
}

int calendar_from_secs(const uint32_t* seconds, int32_t offset, calendar_time* out) {
  if (!seconds || !out) return 0;
  int64_t days = *seconds / SECS_PER_DAY;
  int64_t rem = *seconds % SECS_PER_DAY;
  // The offset is in seconds. A negative one can take the day count below zero, which the year
  // search below accepts.
  rem += offset;
  while (rem < 0) {
    rem += SECS_PER_DAY;
    days--;
  }
  while (rem >= SECS_PER_DAY) {
    rem -= SECS_PER_DAY;
    days++;
  }
  out->hour = static_cast<int32_t>(rem / 3600);
  out->min = static_cast<int32_t>(rem % 3600 / 60);
  out->sec = static_cast<int32_t>(rem % 60);
  out->wday = static_cast<int32_t>(weekday_of_days(days));
  int64_t y = EPOCH_YEAR;
  // Each pass guesses the year as if all had 365 days, then takes off the real length of the years
  // skipped. Day 1460 first guesses 1974 and leaves -1; the next pass steps back to 1973 with day
  // 364, 31 December.
  while (days < 0 || days >= year_length(y)) {
    int64_t guess = y + floor_div(days, 365);
    days -= (guess - y) * 365 + leaps_through_end_of(guess - 1) - leaps_through_end_of(y - 1);
    y = guess;
  }
  out->year = static_cast<int32_t>(y);
  out->yday = static_cast<int32_t>(days);
  const uint16_t* cum = CUMULATIVE_DAYS[calendar_is_leap(out->year)];
  // Searches down from December for the last month starting on or before the day. Day 59 is 1
  // March in a common year but 29 February in a leap year.
  int mon = 11;
  while (mon > 0 && cum[mon] > days) mon--;
  out->mon = mon;
  out->mday = static_cast<int32_t>(days - cum[mon] + 1);
  return 1;
}

int32_t calendar_weekday(int32_t year, int32_t mon, int32_t mday) {
  int m = mon >= 0 && mon < 12 ? mon : 0;
  int64_t days = days_before_year(year) + CUMULATIVE_DAYS[calendar_is_leap(year)][m] + mday - 1;
  return static_cast<int32_t>(weekday_of_days(days));
}

const char* calendar_asctime(const calendar_time* t) {
  static char text[64];
  if (!t) return nullptr;
  const char* wd = t->wday >= 0 && t->wday < 7 ? WEEKDAYS[t->wday] : "???";
  const char* mo = t->mon >= 0 && t->mon < 12 ? MONTHS[t->mon] : "???";
  int n = snprintf(text, sizeof text, "%3s %3s %02d %02d:%02d:%02d %04d", wd, mo, t->mday, t->hour, t->min, t->sec,
                   t->year);
  // snprintf returns the length the full text needs, so a value of 64 or more means the text was
  // cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return nullptr;
  return text;
}
