// Calendar: seconds since 1970-01-01 00:00:00 to and from the broken-down record, and its text form.
// No time zone or daylight rule is applied.
#pragma once

#include <cstdint>

struct calendar_time {
  int32_t sec;
  int32_t min;
  int32_t hour;
  int32_t mday;
  int32_t mon;    // 0-11
  int32_t year;   // full year
  int32_t wday;   // 0 = Sunday
  int32_t yday;
  int32_t isdst;
};

uint32_t calendar_mktime(const calendar_time* t);
int calendar_from_secs(const uint32_t* seconds, int32_t offset, calendar_time* out);
// A static buffer, overwritten by the next call; null for a null record.
const char* calendar_asctime(const calendar_time* t);
bool calendar_is_leap(int32_t year);
// Day of the week of a date, as calendar_from_secs gives it.
int32_t calendar_weekday(int32_t year, int32_t mon, int32_t mday);
