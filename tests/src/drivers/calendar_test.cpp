// The calendar conversions, and the RTC driver and cached clock on the RTC model: the hour-long cache,
// the day change, flash mode, the alarm, and a time set in one run read back in the next.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board_run.h"
#include "drv_harness.h"
#include "io.h"
#include "soc/rtc.h"
#include "src/drivers/soc/calendar.h"
#include "src/drivers/soc/rtc.h"
#include "tests/harness/scratch_dir.h"

namespace {

calendar_time date(int y, int mon, int mday, int h, int mi, int s) {
  calendar_time t{};
  t.year = y;
  t.mon = mon;
  t.mday = mday;
  t.hour = h;
  t.min = mi;
  t.sec = s;
  return t;
}

struct conv_case {
  uint32_t secs;
  int year, mon, mday, hour, min, sec, wday, yday;
};
class CalendarConv : public testing::TestWithParam<conv_case> {};
TEST_P(CalendarConv, BothWays) {
  const conv_case& c = GetParam();
  calendar_time t;
  memset(&t, 0x55, sizeof t);
  ASSERT_EQ(calendar_from_secs(&c.secs, 0, &t), 1);
  EXPECT_EQ(t.year, c.year);
  EXPECT_EQ(t.mon, c.mon);
  EXPECT_EQ(t.mday, c.mday);
  EXPECT_EQ(t.hour, c.hour);
  EXPECT_EQ(t.min, c.min);
  EXPECT_EQ(t.sec, c.sec);
  EXPECT_EQ(t.wday, c.wday);
  EXPECT_EQ(t.yday, c.yday);
  EXPECT_EQ(t.isdst, 0x55555555) << "isdst is left as it was";
  calendar_time d = date(c.year, c.mon, c.mday, c.hour, c.min, c.sec);
  EXPECT_EQ(calendar_mktime(&d), c.secs);
  EXPECT_EQ(calendar_weekday(c.year, c.mon, c.mday), c.wday);
}
// Each case named by its input: unnamed, CTest would name it by the bytes of the record.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalendarConv,
    testing::Values(conv_case{0, 1970, 0, 1, 0, 0, 0, 4, 0},
                    conv_case{951868800, 2000, 2, 1, 0, 0, 0, 3, 60},          // 2000-03-01, Wednesday
                    conv_case{1375711389, 2013, 7, 5, 14, 3, 9, 1, 216},       // 2013-08-05, Monday
                    conv_case{951782400, 2000, 1, 29, 0, 0, 0, 2, 59},         // leap day of a year divisible by 400
                    conv_case{4107542400u, 2100, 2, 1, 0, 0, 0, 1, 59},        // 2100 is not a leap year
                    conv_case{1078012800, 2004, 1, 29, 0, 0, 0, 0, 59},        // 2004-02-29, Sunday
                    conv_case{1230767999, 2008, 11, 31, 23, 59, 59, 3, 365},   // last second of a leap year
                    conv_case{1167609600, 2007, 0, 1, 0, 0, 0, 1, 0},
                    conv_case{2147483647, 2038, 0, 19, 3, 14, 7, 2, 18},
                    conv_case{4294967295u, 2106, 1, 7, 6, 28, 15, 0, 37}),
    [](const testing::TestParamInfo<conv_case>& i) { return "second_" + std::to_string(i.param.secs); });

TEST(Calendar, LeapYears) {
  struct {
    int year;
    bool leap;
  } cases[] = {{1970, false}, {1972, true}, {1900, false}, {2000, true}, {2100, false}, {2400, true}, {2013, false}};
  for (auto& c : cases) EXPECT_EQ(calendar_is_leap(c.year), c.leap) << c.year;
}

TEST(Calendar, NegativeOffsetCrossesIntoTheDayBefore) {
  uint32_t zero = 0;
  calendar_time t{};
  calendar_from_secs(&zero, -1, &t);
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.mon, 11);
  EXPECT_EQ(t.mday, 31);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.min, 59);
  EXPECT_EQ(t.sec, 59);
  EXPECT_EQ(t.wday, 3);
  uint32_t s = 86399;
  calendar_from_secs(&s, 1, &t);
  EXPECT_EQ(t.mday, 2);
  EXPECT_EQ(t.hour, 0);
}

TEST(Calendar, MktimeCountsNoYearsBefore1970) {
  calendar_time t = date(1969, 0, 1, 0, 0, 10);
  EXPECT_EQ(calendar_mktime(&t), 10u);
}

TEST(Calendar, Asctime) {
  calendar_time t = date(2013, 7, 5, 14, 3, 9);
  t.wday = 1;
  EXPECT_STREQ(calendar_asctime(&t), "Mon Aug 05 14:03:09 2013");
  t.mon = 12;
  EXPECT_STREQ(calendar_asctime(&t), "Mon ??? 05 14:03:09 2013");
  t.mon = 0;
  t.wday = 7;
  EXPECT_STREQ(calendar_asctime(&t), "??? Jan 05 14:03:09 2013");
  EXPECT_EQ(calendar_asctime(nullptr), nullptr);
}

// ---- RTC ----

void boot(void (*body)(VP_INT), uint64_t ms, const std::string& dir = "") {
  drv_options o;
  o.dir = dir;
  drv_boot(body, 0, o);
  drv_run_ms(ms);
}

uint32_t secs_of(const calendar_time& t) { return calendar_mktime(&t); }

TEST(Rtc, SetTimeReachesTheCounterAndReadsBack) {
  static calendar_time got;
  static int valid_before, valid_after;
  boot(
      [](VP_INT) {
        valid_before = rtc_is_time_valid();
        rtc_init();
        calendar_time t = date(2013, 7, 5, 14, 3, 9);
        rtc_set_time(&t);
        valid_after = rtc_is_time_valid();
        dly_tsk(2500);
        __rtc_get_time(&got);
      },
      2600);
  EXPECT_EQ(valid_before, 0) << "a new board has never held a time";
  EXPECT_EQ(valid_after, 1);
  EXPECT_EQ(secs_of(got), 1375711389u + 2);
  EXPECT_EQ(got.wday, 1);
  EXPECT_NEAR(rtc_model_seconds(), 1375711389.0 + 2.5, 1.0);
}

// The cache: within the hour the hardware is not read again, so a change behind the driver's back
// (standing for a reading the driver must not make) shows only once the cache is over an hour old.
// The system time is moved with set_tim rather than by running an hour of ticks.
void move_system_time(int64_t ms) {
  SYSTIM now;
  get_tim(&now);
  SYSTIM to = now + static_cast<SYSTIM>(ms);
  set_tim(&to);
}

TEST(Rtc, CacheIsTrustedForAnHourThenTheHardwareIsRead) {
  static uint32_t within, after, set_back;
  boot(
      [](VP_INT) {
        rtc_init();
        calendar_time t = date(2013, 7, 5, 10, 0, 0);
        rtc_set_time(&t);   // the cache is filled now
        rtc_model_set_seconds(secs_of(t) + 100000);
        calendar_time r;
        move_system_time(3599900);
        __rtc_get_time(&r);
        within = secs_of(r);
        move_system_time(101);
        __rtc_get_time(&r);
        after = secs_of(r);
        rtc_model_set_seconds(secs_of(t) + 200000);
        move_system_time(-5000);   // a system time set back: the cache counts as old
        __rtc_get_time(&r);
        set_back = secs_of(r);
      },
      100);
  EXPECT_EQ(within, 1375696800u + 3599);
  EXPECT_EQ(after, 1375696800u + 100000);
  EXPECT_EQ(set_back, 1375696800u + 200000);
}

TEST(Rtc, ADayChangeComesFromTheHardware) {
  static calendar_time r;
  boot(
      [](VP_INT) {
        rtc_init();
        calendar_time t = date(2013, 7, 5, 23, 59, 30);
        rtc_set_time(&t);
        rtc_model_set_seconds(secs_of(date(2013, 7, 6, 0, 0, 15)) + 7);
        dly_tsk(45000);
        __rtc_get_time(&r);
      },
      46000);
  // Not 00:00:15 from the cached reading: the hardware, moved on by 7 s behind the driver's back.
  EXPECT_EQ(r.mday, 6);
  EXPECT_EQ(r.hour, 0);
  EXPECT_NEAR(static_cast<double>(secs_of(r)), secs_of(date(2013, 7, 6, 0, 0, 22)) + 45.0, 1.0);
  EXPECT_EQ(r.wday, 2);
}

TEST(Rtc, FlashModeAddsTheStoredOffset) {
  static calendar_time r;
  static uint8_t block[PTB_BLOCK_SIZE];
  static uint8_t written[PTB_BLOCK_SIZE];
  static int writes;
  boot(
      [](VP_INT) {
        // Offset 1000 stored, counter at 500.
        memset(block, 0xa5, sizeof block);
        block[0x302] = 1000 & 0xff;
        block[0x303] = 1000 >> 8;
        block[0x38a] = 0;
        block[0x38b] = 0;
        static const rtc_ptb_access access = {[](uint8_t* b) {
                                                memcpy(b, block, PTB_BLOCK_SIZE);
                                                return 0;
                                              },
                                              [](const uint8_t* b) {
                                                memcpy(written, b, PTB_BLOCK_SIZE);
                                                writes++;
                                                return 0;
                                              }};
        rtc_set_ptb_access(&access);
        rtc_model_set_seconds(500);
        rtc_drv_select_mode(1);
        rtc_drv_get_time(&r);
        calendar_time t = date(2013, 7, 5, 14, 3, 9);
        rtc_model_set_seconds(200);
        rtc_drv_set_time(&t);
      },
      100);
  EXPECT_EQ(secs_of(r), 1500u);
  ASSERT_EQ(writes, 1);
  // The counter was loaded with the time itself, so the new offset is 0; the rest of the block is kept.
  EXPECT_EQ(written[0x302] | written[0x303] | written[0x38a] | written[0x38b], 0);
  EXPECT_EQ(written[0], 0xa5);
  EXPECT_EQ(written[0x304], 0xa5);
  EXPECT_EQ(written[0x389], 0xa5);
}

TEST(Rtc, FlashModeWithoutThePartitionTableFailsAndLeavesTheCacheInvalid) {
  static int er;
  boot(
      [](VP_INT) {
        rtc_set_ptb_access(nullptr);
        rtc_drv_select_mode(1);
        calendar_time t;
        er = rtc_drv_get_time(&t);
      },
      10);
  EXPECT_LT(er, 0);
  EXPECT_TRUE(drv_printed("rtc: ptb read failed (-1)!"));
}

TEST(Rtc, Alarm) {
  static int past, unarmed, ok, readback;
  static calendar_time a;
  boot(
      [](VP_INT) {
        rtc_init();
        calendar_time t = date(2013, 7, 5, 14, 3, 9);
        rtc_set_time(&t);
        unarmed = rtc_drv_get_alarm(&a);
        calendar_time before = date(2013, 7, 5, 14, 3, 8);
        past = rtc_drv_set_alarm(&before);
        calendar_time later = date(2013, 7, 5, 15, 0, 0);
        ok = rtc_drv_set_alarm(&later);
        readback = rtc_drv_get_alarm(&a);
      },
      100);
  EXPECT_EQ(unarmed, -1);
  EXPECT_EQ(past, -1);
  EXPECT_TRUE(drv_printed("SET ALARM TIME FAILED!!"));
  EXPECT_TRUE(drv_printed("NOT SET ALARM TIME!!"));
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(readback, 0);
  EXPECT_EQ(a.hour, 15);
  EXPECT_EQ(a.min, 0);
  EXPECT_EQ(rtc_drv_set_time(nullptr), -1);
  EXPECT_EQ(rtc_drv_get_time(nullptr), -1);
}

template <class F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Rtc, ClockSetInOneRunIsReadInTheNext) {
  static std::string dir = scratch_dir("drv_rtc");
  ASSERT_EQ(in_child([] {
              boot(
                  [](VP_INT) {
                    rtc_init();
                    calendar_time t = date(2013, 7, 5, 14, 3, 9);
                    rtc_set_time(&t);
                  },
                  10000, dir);
              board_finish();
              return 0;
            }),
            0);
  static calendar_time got;
  static int valid;
  boot(
      [](VP_INT) {
        rtc_init();
        valid = rtc_is_time_valid();
        __rtc_get_time(&got);
      },
      100, dir);
  EXPECT_EQ(valid, 1);
  // The first run went on for about ten seconds after setting the clock.
  EXPECT_NEAR(static_cast<double>(secs_of(got)), 1375711389.0 + 10, 1.0);
  std::filesystem::remove_all(dir);
}

}   // namespace
