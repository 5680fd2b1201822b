// The RTC model through its registers: keyed loads, the counter advancing with simulated time, the
// alarm flag, and the battery-backed state kept in the board directory from one run to the next.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "board_run.h"
#include "bus.h"
#include "io.h"
#include "sim.h"
#include "soc/rtc.h"
#include "tests/harness/scratch_dir.h"

namespace rtc_test {

constexpr uint32_t KEY0 = RTC_PAGE_BASE + 0x20, KEY1 = RTC_PAGE_BASE + 0x24, KEY2 = RTC_PAGE_BASE + 0x28,
                   ALARM_LOAD = RTC_PAGE_BASE + 0x2c, COUNT_LOAD = RTC_PAGE_BASE + 0x30, COUNT = RTC_PAGE_BASE + 0x34,
                   ALARM = RTC_PAGE_BASE + 0x38, STATUS = RTC_PAGE_BASE + 0x3c, STROBE = RTC_PAGE_BASE + 0x40;

void board(const std::string& dir = "") {
  board_config cfg;
  cfg.dir = dir;
  board_create(cfg);
}

// Lets simulated time pass even when no model has anything scheduled.
void nothing(void*, uint64_t) {}
void advance(sim_time_t d) {
  sim_schedule_in(d, nothing, nullptr);
  board_run_for(d);
}

void load(uint32_t count, uint32_t alarm, bool keys = true) {
  if (keys) {
    writel(KEY0, 0x50);
    writel(KEY1, 0x50);
    writel(KEY2, 0x50);
  }
  writel(ALARM_LOAD, alarm);
  writel(COUNT_LOAD, count);
  writel(STROBE, 1);
  writel(STROBE, 0);
}

TEST(RtcModel, MapsOnlyItsRegistersOfTheSharedPage) {
  board();
  EXPECT_STREQ(bus_owner(RTC_PAGE_BASE + 0x00), "adc") << "the page's start is the ADC's";
  EXPECT_STREQ(bus_owner(RTC_PAGE_BASE + 0x1c), "adc");
  EXPECT_STREQ(bus_owner(COUNT), "rtc");
  EXPECT_STREQ(bus_owner(STROBE), "rtc");
  EXPECT_EQ(bus_owner(RTC_PAGE_BASE + 0x44), nullptr);
}

TEST(RtcModel, CounterAdvancesWithSimulatedTimeFromTheLoadedValue) {
  board();
  EXPECT_EQ(readl(STATUS) & 2u, 0u) << "a board without kept state has lost its time";
  load(1375711389, 0);
  EXPECT_EQ(readl(COUNT), 1375711389u);
  EXPECT_EQ(readl(STATUS) & 2u, 2u);
  advance(2500 * SIM_MS);
  EXPECT_EQ(readl(COUNT), 1375711391u);
  advance(500 * SIM_MS);
  EXPECT_EQ(readl(COUNT), 1375711392u);
}

TEST(RtcModel, LoadWithoutTheWriteKeysIsRefused) {
  board();
  load(1000, 0);
  writel(KEY1, 0);
  load(5, 0, false);
  EXPECT_EQ(readl(COUNT), 1000u);
  EXPECT_EQ(rtc_model_refused_loads(), 1u);
}

TEST(RtcModel, BitThirtyOneOfTheLoadArmsTheAlarm) {
  board();
  load(100 | 0x80000000u, 160);
  EXPECT_EQ(readl(COUNT), 100u | 0x80000000u);
  EXPECT_EQ(readl(ALARM), 160u);
  load(200, 0);
  EXPECT_EQ(readl(COUNT), 200u) << "a load without bit 31 disarms";
}

// Runs 'fn' as a board run of its own process (one board per process), returns its exit status.
template <class F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

std::string fresh_dir(const char* name) { return scratch_dir(std::string("rtc_") + name); }

TEST(RtcModel, TimeSurvivesFromOneRunToTheNextInTheBoardDirectory) {
  std::string dir = fresh_dir("kept");
  ASSERT_EQ(in_child([&] {
              board(dir);
              load(951868800, 0);
              advance(90 * SIM_S + 700 * SIM_MS);
              board_finish();
              return readl(COUNT) == 951868890u ? 0 : 1;
            }),
            0);
  // The next run goes on from the kept count, the fraction of a second included.
  board(dir);
  EXPECT_EQ(readl(STATUS) & 2u, 2u);
  EXPECT_EQ(readl(COUNT), 951868890u);
  advance(300 * SIM_MS);
  EXPECT_EQ(readl(COUNT), 951868891u);
}

TEST(RtcModel, DamagedStateIsABatteryLossNotACrash) {
  std::string dir = fresh_dir("damaged");
  std::ofstream(dir + "/rtc.state") << "seconds 99999999999\nns 0\nalarm 0\narmed 0\nkept 1\n";
  board(dir);
  EXPECT_EQ(readl(COUNT), 0u);
  EXPECT_EQ(readl(STATUS) & 2u, 0u);
  load(42, 0);
  board_finish();
  std::ifstream in(dir + "/rtc.state");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "seconds 42");
}

}   // namespace rtc_test
