// The watchdog model: armed as the driver arms it, it resets the board when not restarted in time,
// also after the CPU has halted; restarts in time keep it quiet; its modes and status behave.
#include <gtest/gtest.h>

#include <string>

#include "board_program.h"
#include "board_run.h"
#include "cpu.h"
#include "io.h"
#include "sim.h"
#include "soc/rct.h"
#include "soc/wdt.h"

namespace wdt_test {

constexpr uint32_t WDT_COUNTER = WDT_BASE + 0x00;
constexpr uint32_t WDT_RELOAD = WDT_BASE + 0x04;
constexpr uint32_t WDT_RESTART = WDT_BASE + 0x08;
constexpr uint32_t WDT_CONTROL = WDT_BASE + 0x0c;
constexpr uint32_t WDT_STATUS = WDT_BASE + 0x10;
constexpr uint32_t WDT_STATUS_CLR = WDT_BASE + 0x14;
constexpr uint32_t WDT_RESET_WIDTH = WDT_BASE + 0x18;
constexpr uint32_t RCT_SOFT_RESET = RCT_BASE + 0x068;
constexpr uint32_t RCT_WDT_RESET = RCT_BASE + 0x078;
constexpr uint32_t RESTART_KEY = 0x4755;
constexpr uint32_t TICKS_PER_MS = 108000;

void board() {
  board_config cfg;
  board_create(cfg);
}

// Arming as the driver does it; allow_reset stands for the reset-mode writes to the clock controller.
void arm(uint32_t ms, uint32_t control, bool allow_reset) {
  writel(WDT_RELOAD, ms * TICKS_PER_MS);
  writel(WDT_RESTART, RESTART_KEY);
  if (allow_reset) {
    writel(RCT_WDT_RESET, 1);
    writel(RCT_SOFT_RESET, 2);
  }
  writel(WDT_CONTROL, control);
}

struct mode_case {
  const char* name;
  uint32_t control;
  bool allow_reset;
  board_stop_cause cause_in_12ms;
  uint64_t timeouts;
};
void PrintTo(const mode_case& c, std::ostream* os) { *os << c.name; }

const mode_case* g_mode = nullptr;
sim_time_t g_armed_at = 0;
void mode_program(uint32_t, uint32_t, uint32_t) {
  arm(5, g_mode->control, g_mode->allow_reset);
  g_armed_at = sim_now();
  for (;;) cpu_relax();
}
BOARD_PROGRAM(wdt_mode_test, mode_program);

class WdtMode : public testing::TestWithParam<mode_case> {};

// Armed for 5 ms and never restarted.
TEST_P(WdtMode, TimeOutDoesWhatTheModeSays) {
  g_mode = &GetParam();
  board();
  board_power_on("wdt_mode_test", 0, 0, 0);
  EXPECT_EQ(board_run_for(12 * SIM_MS), g_mode->cause_in_12ms);
  EXPECT_EQ(wdt_timeouts(), g_mode->timeouts);
  if (g_mode->cause_in_12ms == BOARD_STOP_WATCHDOG) {
    EXPECT_NEAR(static_cast<double>(sim_now()), static_cast<double>(g_armed_at + 5 * SIM_MS), 200.0);
  }
  EXPECT_EQ(readl(WDT_STATUS) & 1, g_mode->timeouts ? 1u : 0u);
  writel(WDT_STATUS_CLR, 1);
  EXPECT_EQ(readl(WDT_STATUS) & 1, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, WdtMode,
                         testing::Values(mode_case{"ResetMode", 3, true, BOARD_STOP_WATCHDOG, 1},
                                         // Without the clock controller's permission the time-out only sets the status.
                                         mode_case{"ResetModeNotAllowed", 3, false, BOARD_STOP_TIME_LIMIT, 2},
                                         mode_case{"InterruptMode", 5, true, BOARD_STOP_TIME_LIMIT, 2},
                                         mode_case{"Off", 0, true, BOARD_STOP_TIME_LIMIT, 0}),
                         [](const testing::TestParamInfo<mode_case>& info) { return std::string(info.param.name); });

// The system monitor's pattern: restarted every 2 ms of a 5 ms time-out, then silent.
sim_time_t g_last_kick = 0;
sim_time_t g_kick_until = 0;
void kick_program(uint32_t, uint32_t, uint32_t) {
  arm(5, 3, true);
  g_last_kick = sim_now();
  for (;;) {
    cpu_relax();
    if (sim_now() < g_kick_until && sim_now() - g_last_kick >= 2 * SIM_MS) {
      writel(WDT_RESTART, RESTART_KEY);
      g_last_kick = sim_now();
    }
  }
}
BOARD_PROGRAM(wdt_kick_test, kick_program);

TEST(Wdt, RestartsInTimeKeepItQuietThenSilenceResets) {
  board();
  g_kick_until = 50 * SIM_MS;
  board_power_on("wdt_kick_test", 0, 0, 0);
  EXPECT_EQ(board_run_until(50 * SIM_MS), BOARD_STOP_TIME_LIMIT);
  EXPECT_EQ(wdt_timeouts(), 0u);
  EXPECT_EQ(board_run_for(10 * SIM_MS), BOARD_STOP_WATCHDOG);
  EXPECT_NEAR(static_cast<double>(sim_now()), static_cast<double>(g_last_kick + 5 * SIM_MS), 200.0);
}

void halt_program(uint32_t, uint32_t, uint32_t) {
  arm(5, 3, true);
  g_armed_at = sim_now();
  cpu_halt("test: fatal fault");
}
BOARD_PROGRAM(wdt_halt_test, halt_program);

TEST(Wdt, CountsOnWhileTheCpuIsHaltedAndResetsTheBoard) {
  board();
  board_power_on("wdt_halt_test", 0, 0, 0);
  EXPECT_EQ(board_run_for(2 * SIM_MS), BOARD_STOP_TIME_LIMIT);
  EXPECT_TRUE(cpu_halted());
  EXPECT_EQ(board_run_for(10 * SIM_MS), BOARD_STOP_WATCHDOG);
  EXPECT_NEAR(static_cast<double>(sim_now()), static_cast<double>(g_armed_at + 5 * SIM_MS), 200.0);
}

// Register behaviour from the runner: restart only with the key, no counting while disarmed, the
// counter reading out the time left, the 8-bit pulse width.
TEST(Wdt, RestartKeyCounterAndPulseWidth) {
  board();
  writel(WDT_RELOAD, 5000 * TICKS_PER_MS);   // 540,000,000 ticks
  EXPECT_EQ(readl(WDT_COUNTER), 0u);
  writel(WDT_RESTART, 0x1234);
  EXPECT_EQ(readl(WDT_COUNTER), 0u) << "only the key restarts";
  writel(WDT_RESTART, RESTART_KEY);
  EXPECT_EQ(readl(WDT_COUNTER), 540000000u);
  board_run_for(5 * SIM_MS);
  EXPECT_EQ(readl(WDT_COUNTER), 540000000u) << "disarmed: a restart reloads but does not arm";
  writel(WDT_CONTROL, 5);
  board_run_for(1000 * SIM_MS);
  EXPECT_NEAR(static_cast<double>(readl(WDT_COUNTER) / TICKS_PER_MS), 4000.0, 1.0);
  writel(WDT_CONTROL, 0);
  EXPECT_EQ(readl(WDT_CONTROL), 0u);
  writel(WDT_RESET_WIDTH, 0x1ff);
  EXPECT_EQ(readl(WDT_RESET_WIDTH), 0xffu);
  EXPECT_EQ(wdt_timeouts(), 0u);
}

}   // namespace wdt_test
