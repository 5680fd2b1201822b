// The timer model through its registers: exact periods on the bus clock, reload and rest, the
// interrupt bit, a core-clock change, and the 1 ms tick as the firmware programs and serves it.
#include <gtest/gtest.h>

#include <vector>

#include "board_program.h"
#include "board_run.h"
#include "cpu.h"
#include "io.h"
#include "sim.h"
#include "soc/intc.h"
#include "soc/rct.h"
#include "soc/timer.h"

namespace timer_test {

constexpr uint32_t timer_reg(int n, uint32_t off) { return TIMER_BASE + 0x10 * (n - 1) + off; }
constexpr uint32_t COUNTER = 0x0, RELOAD = 0x4, MATCH1 = 0x8, MATCH2 = 0xc;
constexpr uint32_t TIMER_CTRL = TIMER_BASE + 0x30;
constexpr uint32_t INTC_IRQ_STATUS = INTC_BASE + 0x00;
constexpr uint32_t INTC_ENABLE = INTC_BASE + 0x10;
constexpr uint32_t INTC_ENABLE_CLR = INTC_BASE + 0x14;
constexpr uint32_t INTC_SENSE = INTC_BASE + 0x24;
constexpr uint32_t INTC_EVENT = INTC_BASE + 0x2c;
constexpr uint32_t INTC_EDGE_CLR = INTC_BASE + 0x38;
constexpr uint32_t RCT_CORE_PLL = RCT_BASE + 0x000;
constexpr uint32_t RCT_SENSOR_PLL = RCT_BASE + 0x024;
constexpr uint32_t APB_HZ = 108000000;
constexpr uint32_t TICKS_PER_MS = APB_HZ / 1000;

void board() {
  board_config cfg;
  board_create(cfg);
}

// The firmware's system-tick set-up: timer 1 for 1 ms with its interrupt, line 12 rising edge, unmasked.
void program_tick(uint32_t ticks) {
  writel(INTC_ENABLE_CLR, 1u << 12);
  writel(TIMER_CTRL, 0);
  writel(timer_reg(1, COUNTER), ticks);
  writel(timer_reg(1, RELOAD), ticks);
  writel(timer_reg(1, MATCH1), 0);
  writel(timer_reg(1, MATCH2), 0);
  writel(TIMER_CTRL, 5);
}
void route_line_rising(int line) {
  writel(INTC_SENSE, readl(INTC_SENSE) & ~(1u << line));
  writel(INTC_EVENT, readl(INTC_EVENT) | (1u << line));
  writel(INTC_ENABLE, 1u << line);
}

// The counter starts on the bus clock's next edge at or before the write, so the first period ends
// within one bus tick of 1 ms after it; from then on every period is exactly 1 ms.
constexpr sim_time_t ONE_TICK_NS = 10;

TEST(Timer, Timer1ProgrammedFor1msRaisesLine12AtExactMillisecondIntervals) {
  board();
  program_tick(TICKS_PER_MS);
  sim_time_t t0 = sim_now();   // the control write took effect at this instant
  route_line_rising(12);
  board_run_until(t0 + SIM_MS - ONE_TICK_NS);
  EXPECT_EQ(intc_stats(12).rises, 0u);
  board_run_until(t0 + SIM_MS + ONE_TICK_NS);
  ASSERT_EQ(intc_stats(12).rises, 1u);
  sim_time_t first = intc_stats(12).last_rise;
  for (uint64_t k = 2; k <= 25; k++) {
    sim_time_t due = first + (k - 1) * SIM_MS;
    if (k == 10) {   // another PLL taking new settings leaves the bus clock's phase alone
      writel(RCT_SENSOR_PLL, 0x0f110100);
      writel(RCT_SENSOR_PLL, 0x0f110101);
    }
    board_run_until(due - 1);
    EXPECT_EQ(intc_stats(12).rises, k - 1) << "not before " << k << " ms";
    board_run_until(due);
    ASSERT_EQ(intc_stats(12).rises, k);
    EXPECT_EQ(intc_stats(12).last_rise, due);
  }
  EXPECT_EQ(readl(INTC_IRQ_STATUS), 1u << 12) << "the edge stays latched until acknowledged";
  EXPECT_EQ(intc_stats(13).rises + intc_stats(14).rises, 0u);
}

// Counter read-outs: the count runs down at 108 MHz while enabled and holds while disabled.
TEST(Timer, CounterRunsDownAtTheBusClockAndHoldsWhenDisabled) {
  board();
  writel(timer_reg(2, COUNTER), 0xffffffff);
  writel(timer_reg(2, RELOAD), 0xffffffff);
  writel(TIMER_CTRL, 1u << 4);   // timer 2 on, no interrupt: the task statistics' free-running clock
  sim_time_t t0 = sim_now();
  board_run_until(t0 + SIM_MS);
  uint32_t after_1ms = readl(timer_reg(2, COUNTER));
  EXPECT_NEAR(static_cast<double>(0xffffffffu - after_1ms), TICKS_PER_MS, 2);
  board_run_until(t0 + 3 * SIM_MS);
  uint32_t after_3ms = readl(timer_reg(2, COUNTER));
  EXPECT_NEAR(static_cast<double>(after_1ms - after_3ms), 2 * TICKS_PER_MS, 2);
  writel(TIMER_CTRL, 0);
  uint32_t held = readl(timer_reg(2, COUNTER));
  board_run_for(5 * SIM_MS);
  EXPECT_EQ(readl(timer_reg(2, COUNTER)), held);
  EXPECT_EQ(readl(timer_reg(2, RELOAD)), 0xffffffffu);
  EXPECT_EQ(intc_stats(13).rises, 0u);
}

struct expiry_case {
  const char* name;
  uint32_t ctrl;   // timer 3's field
  uint32_t reload;
  uint64_t expiries_in_1ms;
  uint64_t rises_in_1ms;
};
void PrintTo(const expiry_case& c, std::ostream* os) { *os << c.name; }

class TimerExpiry : public testing::TestWithParam<expiry_case> {};

// Timer 3 loaded with 10 us: the reload decides whether it goes on, the interrupt bit whether line 14
// is raised; bit 1 of the field (set by the firmware's start-up) changes nothing.
TEST_P(TimerExpiry, ReloadAndInterruptBitDecide) {
  const expiry_case& tc = GetParam();
  board();
  route_line_rising(14);
  writel(timer_reg(3, COUNTER), 1080);
  writel(timer_reg(3, RELOAD), tc.reload);
  writel(TIMER_CTRL, tc.ctrl << 8);
  board_run_for(SIM_MS);
  EXPECT_EQ(timer_expiries(3), tc.expiries_in_1ms);
  EXPECT_EQ(intc_stats(14).rises, tc.rises_in_1ms);
  if (tc.reload == 0) {
    EXPECT_EQ(readl(timer_reg(3, COUNTER)), 0u) << "rests at 0";
    writel(timer_reg(3, COUNTER), 1080);   // a new count runs down once more
    board_run_for(SIM_MS);
    EXPECT_EQ(timer_expiries(3), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerExpiry,
                         testing::Values(expiry_case{"OneShotWithInterrupt", 0x5, 0, 1, 1},
                                         expiry_case{"PeriodicWithInterrupt", 0x7, 10800, 1 + 9, 1 + 9},
                                         expiry_case{"PeriodicWithoutInterrupt", 0x1, 10800, 1 + 9, 0},
                                         expiry_case{"Disabled", 0x6, 10800, 0, 0}),
                         [](const testing::TestParamInfo<expiry_case>& info) { return std::string(info.param.name); });

// A core-clock change slows the bus clock at once; the firmware's clock-change handler then writes the
// new tick count and the period is exactly 1 ms again.
TEST(Timer, PeriodFollowsTheCoreClock) {
  board();
  program_tick(TICKS_PER_MS);
  route_line_rising(12);
  board_run_for(SIM_MS / 2);
  writel(RCT_CORE_PLL, 0x0b100100);   // INT 11: 162 MHz core, 81 MHz bus
  writel(RCT_CORE_PLL, 0x0b100101);
  ASSERT_EQ(rct_apb_hz(), 81000000u);
  board_run_for(2 * SIM_MS);
  sim_time_t first = intc_stats(12).last_rise;
  uint64_t rises = intc_stats(12).rises;
  board_run_until(first + 4 * SIM_MS);   // 3 periods of 108000 ticks at 81 MHz
  EXPECT_EQ(intc_stats(12).rises, rises + 3);
  EXPECT_EQ(intc_stats(12).last_rise, first + 4 * SIM_MS);

  writel(timer_reg(1, RELOAD), 81000000 / 1000);
  writel(timer_reg(1, COUNTER), 81000000 / 1000);
  board_run_for(SIM_MS + ONE_TICK_NS);
  sim_time_t next = intc_stats(12).last_rise;
  board_run_until(next + 10 * SIM_MS);
  EXPECT_EQ(intc_stats(12).last_rise, next + 10 * SIM_MS);
}

// The firmware's tick: its handler masks line 12, acknowledges the edge, counts and unmasks. Over
// 100 ms it runs 100 times, each within a few instructions of the timer running down.
std::vector<sim_time_t> g_ticks;
void tick_vector(const cpu_exception_info*) {
  if (!(readl(INTC_IRQ_STATUS) & (1u << 12))) return;
  writel(INTC_ENABLE_CLR, 1u << 12);
  g_ticks.push_back(sim_now());
  writel(INTC_EDGE_CLR, 1u << 12);
  writel(INTC_ENABLE, 1u << 12);
}
sim_time_t g_tick_start = 0;
void tick_program(uint32_t, uint32_t, uint32_t) {
  cpu_set_vector(CPU_VEC_IRQ, tick_vector);
  program_tick(TICKS_PER_MS);
  g_tick_start = sim_now();
  route_line_rising(12);
  cpu_psr_write(cpu_psr_read() & ~PSR_I_BIT);
  for (;;) cpu_relax();
}
BOARD_PROGRAM(timer_tick_test, tick_program);

TEST(Timer, FirmwareTickHandlerRunsEveryMillisecond) {
  board();
  board_power_on("timer_tick_test", 0, 0, 0);
  board_run_for(SIM_MS / 10);
  ASSERT_NE(g_tick_start, 0u);
  board_run_until(g_tick_start + 100 * SIM_MS + SIM_MS / 2);
  ASSERT_EQ(g_ticks.size(), 100u);
  for (size_t i = 0; i < g_ticks.size(); i++) {
    sim_time_t due = g_tick_start + (i + 1) * SIM_MS;
    EXPECT_GE(g_ticks[i], due);
    EXPECT_LT(g_ticks[i], due + SIM_US) << "tick " << i;
  }
}

}   // namespace timer_test
