// The clock controller model through its registers: the boot loader's clock state decodes to the
// firmware's frequencies, PLL settings take effect at their load, lock is regained, and the power-off
// and software-reset controls end the run with their cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_program.h"
#include "board_run.h"
#include "cpu.h"
#include "io.h"
#include "sim.h"
#include "soc/rct.h"

namespace rct_test {

constexpr uint32_t CORE_PLL = RCT_BASE + 0x000;
constexpr uint32_t CORE_FRAC = RCT_BASE + 0x004;
constexpr uint32_t SD_DIV = RCT_BASE + 0x00c;
constexpr uint32_t VOUT_PLL = RCT_BASE + 0x014;
[[maybe_unused]] constexpr uint32_t VOUT_FRAC = RCT_BASE + 0x018;
constexpr uint32_t VOUT_PREDIV = RCT_BASE + 0x01c;
constexpr uint32_t SENSOR_PLL = RCT_BASE + 0x024;
[[maybe_unused]] constexpr uint32_t SENSOR_FRAC = RCT_BASE + 0x028;
constexpr uint32_t PLL_LOCK = RCT_BASE + 0x02c;
constexpr uint32_t SENSOR_POSTDIV = RCT_BASE + 0x030;
constexpr uint32_t SYS_CONFIG = RCT_BASE + 0x034;
constexpr uint32_t UART_DIV = RCT_BASE + 0x038;
constexpr uint32_t SPI_DIV = RCT_BASE + 0x03c;
constexpr uint32_t HOST_PORT_DIV = RCT_BASE + 0x048;
constexpr uint32_t SENSOR_PREDIV = RCT_BASE + 0x04c;
constexpr uint32_t POWER = RCT_BASE + 0x050;
constexpr uint32_t SOFT_RESET = RCT_BASE + 0x068;
constexpr uint32_t AUDIO_DIV = RCT_BASE + 0x09c;
constexpr uint32_t VOUT_POSTDIV = RCT_BASE + 0x0a0;
constexpr uint32_t CORE_ANALOG1 = RCT_BASE + 0x104;
constexpr uint32_t SENSOR_CLK_CTRL = RCT_BASE + 0x0bc;

void board() {
  board_config cfg;
  board_create(cfg);
}

// The firmware's own read-out of the core clock, written out here independently of the model.
uint32_t firmware_core_freq() {
  // 27 MHz times the multiplier and the second factor, divided by the output divider and a fixed
  // 2, each field being stored less one. A control word of 0x0f100100 gives 27 MHz x 16 x 1 / 1 /
  // 2 = 216 MHz. The product is formed in 32 bits before any division, so multiplier times factor
  // must stay below 160.
  uint32_t ctrl = readl(CORE_PLL);
  if (readl(CORE_FRAC) & 0x7fffffff) return 0;
  uint32_t mult = ((ctrl >> 24) & 0x7f) + 1 + ((readl(CORE_ANALOG1) >> 6) & 1);
  uint32_t sdiv = ((ctrl >> 12) & 0xf) + 1;
  uint32_t sout = ((ctrl >> 16) & 0xf) + 1;
  return 27000000u * mult * sdiv / sout / 2;
}

TEST(Rct, BootLoaderStateDecodesToTheFirmwareClocks) {
  board();
  EXPECT_EQ(firmware_core_freq(), 216000000u);
  EXPECT_EQ(firmware_core_freq() / 2, 108000000u);   // APB
  // Each peripheral clock is its source over the divider read back: 432 MHz / 10 for SD and 27 MHz
  // / 2 for the UART, while SPI takes the APB clock undivided.
  EXPECT_EQ(2 * firmware_core_freq() / (readl(SD_DIV) & 0xffff), 43200000u);
  EXPECT_EQ(27000000u / readl(UART_DIV), 13500000u);
  EXPECT_EQ(firmware_core_freq() / 2 / readl(SPI_DIV), 108000000u);
  EXPECT_EQ(readl(AUDIO_DIV), 0x00010006u);
  EXPECT_EQ(readl(PLL_LOCK) & 0x40, 0x40u) << "core PLL locked";
  EXPECT_EQ(rct_core_hz(), 216000000u);
  EXPECT_EQ(rct_apb_hz(), 108000000u);
}

// A PLL's registers take effect together when its control word is written with the load bit.
struct pll_case {
  const char* name;
  uint32_t ctrl, frac, pre, post;   // the PLL's words; pre/post unused for the core
  int pll;                          // 0 core, 1 video output, 2 sensor
  uint32_t hz;
};
void PrintTo(const pll_case& c, std::ostream* os) { *os << c.name; }

uint32_t model_hz(int pll) { return pll == 0 ? rct_core_hz() : pll == 1 ? rct_vout_hz() : rct_sensor_hz(); }

class RctPll : public testing::TestWithParam<pll_case> {};

TEST_P(RctPll, SettingsTakeEffectAtTheLoad) {
  const pll_case& tc = GetParam();
  board();
  uint32_t ctrl_reg = tc.pll == 0 ? CORE_PLL : tc.pll == 1 ? VOUT_PLL : SENSOR_PLL;
  // The fraction word directly follows the control word in all three PLLs: 0x004 after 0x000,
  // 0x018 after 0x014, 0x028 after 0x024.
  uint32_t frac_reg = ctrl_reg + 4;
  // The dividers are written before the baseline frequency is sampled, so the comparison before
  // the load covers the control and fraction words alone. The core has no such dividers and skips
  // this.
  if (tc.pll == 1) {
    writel(VOUT_PREDIV, tc.pre);
    writel(VOUT_POSTDIV, tc.post);
  } else if (tc.pll == 2) {
    writel(SENSOR_PREDIV, tc.pre);
    writel(SENSOR_POSTDIV, tc.post);
  }
  uint32_t before = model_hz(tc.pll);
  // Same settings with bit 0, the load bit, held clear: the model may store the words but must
  // keep running at the old rate.
  writel(ctrl_reg, tc.ctrl & ~1u);
  writel(frac_reg, tc.frac);
  EXPECT_EQ(model_hz(tc.pll), before) << "nothing changes before the load";
  writel(ctrl_reg, tc.ctrl | 1u);
  EXPECT_EQ(model_hz(tc.pll), tc.hz);
  EXPECT_EQ(readl(ctrl_reg), tc.ctrl | 1u);
}

// Worked rows. Sensor24 has 0x1f for 32, an output divider of 2 and a post-divider of 0x12: 27 MHz
// x 32 / 2 / 18 = 24 MHz. Vout74_25 is fractional (bit 3), and 0xc0000000 read as a signed
// fraction is minus a quarter: 27 MHz x 13.75 x 4 / 2 / 10 = 74.25 MHz. The core rows have a fixed
// halving where the other PLLs have their post-divider, so CoreFractional gives 27 MHz x 15.5 / 2
// = 209.25 MHz.
INSTANTIATE_TEST_SUITE_P(
    Rows, RctPll,
    testing::Values(pll_case{"Core216", 0x0f100100, 0, 0, 0, 0, 216000000},
                    pll_case{"Core162", 0x0b100100, 0, 0, 0, 0, 162000000},
                    pll_case{"CoreFeedbackAndOutputDividers", 0x0f131100, 0, 0, 0, 0, 108000000},
                    // The fraction counts only in fractional mode: minus one half.
                    pll_case{"CoreFractional", 0x0f100108, 0x80000000, 0, 0, 0, 209250000},
                    pll_case{"CoreFractionIgnoredInIntegerMode", 0x0f100100, 0x80000000, 0, 0, 0, 216000000},
                    pll_case{"Sensor27", 0x0f110100, 0, 0x00010001, 0x00010008, 2, 27000000},
                    pll_case{"Sensor24", 0x1f110100, 0, 0x00010001, 0x00010012, 2, 24000000},
                    pll_case{"Sensor9990009", 0x13111108, 0xfae296e3, 0x00010001, 0x00010036, 2, 9990009},
                    pll_case{"Vout27", 0x09111100, 0, 0x00010001, 0x0001000a, 1, 27000000},
                    pll_case{"Vout74_25", 0x0d113108, 0xc0000000, 0x00010001, 0x0001000a, 1, 74250000},
                    pll_case{"Vout148_5", 0x15110100, 0, 0x00010001, 0x00010002, 1, 148500000}),
    [](const testing::TestParamInfo<pll_case>& info) { return std::string(info.param.name); });

TEST(Rct, PllRegainsLockAfterALoad) {
  board();
  // The settings go in first without the load bit, so the lock seen on the next line also shows
  // that a plain write does not disturb it.
  writel(SENSOR_PLL, 0x0b031100);
  EXPECT_EQ(readb(PLL_LOCK) & 0x08, 0x08) << "locked before";
  writel(SENSOR_PLL, 0x0b031101);
  EXPECT_EQ(readb(PLL_LOCK) & 0x08, 0) << "a load drops the lock";
  EXPECT_EQ(readb(PLL_LOCK) & 0x40, 0x40) << "other PLLs keep theirs";
  // No board_run_for here: the driver polls in a tight loop, so the lock has to come back while
  // the register is being read, within both the poll count and 25 us of simulated time.
  sim_time_t start = sim_now();
  int polls = 0;
  while (!(readb(PLL_LOCK) & 0x08) && polls < 432000) polls++;   // the driver's bound: core / 500
  EXPECT_LT(polls, 432000);
  EXPECT_LE(sim_now() - start, 25 * SIM_US);
}

TEST(Rct, StoredRegistersReadBackAndStrapsAreReadOnly) {
  board();
  writel(HOST_PORT_DIV, 7);
  EXPECT_EQ(readl(HOST_PORT_DIV), 7u);
  // The byte and halfword writes check that narrow accesses are stored as well as full words.
  writeb(SENSOR_CLK_CTRL, 1);
  EXPECT_EQ(readb(SENSOR_CLK_CTRL), 1);
  writew(RCT_BASE + 0x044, 0x800);
  EXPECT_EQ(readl(RCT_BASE + 0x044), 0x800u);
  EXPECT_EQ(readl(SYS_CONFIG), 0x20u | 2u << 16) << "NAND boot, the fitted NAND's 2048-byte pages, the board 0x303";
  // The straps change through the model's own call, standing for the board's wiring; the
  // firmware's write of 0 after it must leave 0x900 in place.
  rct_set_sys_config(0x900);
  writel(SYS_CONFIG, 0);
  EXPECT_EQ(readl(SYS_CONFIG), 0x900u);
}

// Power and reset controls written by firmware: the run ends with the cause, or goes on.
struct stop_case {
  const char* name;
  // Address and value pairs, written in this order. The order matters for SoftwareReset, which
  // takes the reset bit from 0 to 1.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  // BOARD_STOP_TIME_LIMIT stands for a control that stops nothing: the run simply uses up its
  // time.
  board_stop_cause cause;
};
void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

// A board program receives just three words, so the case reaches it through this pointer, which
// must be set before the board is powered on.
const stop_case* g_case = nullptr;
void stop_program(uint32_t, uint32_t, uint32_t) {
  for (const auto& [addr, value] : g_case->writes) writel(addr, value);
  // The program must not return. If none of the writes ends the run, it idles here until the time
  // given to board_run_for is used up.
  for (;;) cpu_relax();
}
BOARD_PROGRAM(rct_stop_test, stop_program);

class RctStop : public testing::TestWithParam<stop_case> {};

TEST_P(RctStop, RunEndsWithItsCause) {
  g_case = &GetParam();
  board();
  board_power_on("rct_stop_test", 0, 0, 0);
  EXPECT_EQ(board_run_for(SIM_MS), g_case->cause);
  // The second run tells a lasting stop from a passing one: a stopped board repeats its cause, and
  // one that merely ran out of time can be given another millisecond.
  if (g_case->cause == BOARD_STOP_TIME_LIMIT) {
    EXPECT_EQ(board_run_for(SIM_MS), BOARD_STOP_TIME_LIMIT) << "and keeps running";
  } else {
    EXPECT_EQ(board_run_for(SIM_MS), g_case->cause) << "a run that ended stays ended";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, RctStop,
    testing::Values(stop_case{"PowerOff", {{POWER, 0x20}}, BOARD_STOP_POWER_OFF},
                    stop_case{"UsbPhyPowerOnly", {{POWER, 0x06}, {POWER, 0x00}}, BOARD_STOP_TIME_LIMIT},
                    stop_case{"SoftwareReset", {{SOFT_RESET, 0}, {SOFT_RESET, 1}}, BOARD_STOP_RESET},
                    // The watchdog driver's write allows the watchdog reset; it resets nothing itself.
                    stop_case{"WatchdogResetAllow", {{SOFT_RESET, 2}}, BOARD_STOP_TIME_LIMIT},
                    stop_case{"ResetBitCleared", {{SOFT_RESET, 0}}, BOARD_STOP_TIME_LIMIT}),
    [](const testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

TEST(Rct, UsbPhyPowerBitsAreSeenByOtherBlocks) {
  board();
  EXPECT_FALSE(rct_usb_phy_powered());
  // Bits 1 and 2 are changed by read-modify-write, since the same register holds the power-off bit
  // used in the PowerOff case.
  writel(POWER, readl(POWER) | 0x6);
  EXPECT_TRUE(rct_usb_phy_powered());
  writel(POWER, readl(POWER) & ~0x6u);
  EXPECT_FALSE(rct_usb_phy_powered());
}

}   // namespace rct_test
