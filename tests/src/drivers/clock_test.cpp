// Clocks and timers on the clock-controller and timer models: the frequency queries, the PLL tables
// checked against what the clock-controller model makes of the registers, the video-output fine
// adjustment, the system tick, the clock-change list and the hardware timer ids.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "board_stop.h"
#include "bus.h"
#include "drv_harness.h"
#include "io.h"
#include "soc/rct.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/soc/uart.h"

namespace {

// Checks the clock driver from two sides: what its queries return, and what the registers or the
// clock-controller model say after it has programmed them. Most tests hand a body to boot, which
// runs it on a simulated board for a bounded time. The bodies go in as plain function pointers and
// so cannot capture, which is why inputs and results pass through statics and globals. The checks
// on those results come after the run, so the time given must be long enough for the body to
// finish.
constexpr uint32_t RCT = 0x70170000u;

// A stand-in for the video-output controller's two registers the clock driver reads: channel 0's
// control word (the display not started by the boot loader) and its status.
struct vout_regs {
  uint32_t ctrl0 = 0x80000000u;
};
vout_regs g_vout;
// An offset other than 0x400 reads 0, so the status word is 0 too. The block is mapped at
// 0x60008000, which puts the control word at 0x60008400, the address boot probes.
uint32_t vout_read(void* m, uint32_t off, int) { return off == 0x400 ? static_cast<vout_regs*>(m)->ctrl0 : 0; }
void vout_write(void* m, uint32_t off, uint32_t v, int) {
  if (off == 0x400) static_cast<vout_regs*>(m)->ctrl0 = v;
}
const bus_ops VOUT_OPS = {vout_read, vout_write};

void boot(void (*body)(VP_INT), uint64_t ms = 50, bool tick = true, bool realtime = false) {
  drv_options o;
  o.tick = tick;
  o.realtime = realtime;
  drv_boot(body, 0, o);
  if (!bus_owner(0x60008400u)) bus_map(0x60008000u, 0x1000, &VOUT_OPS, &g_vout, "vout-test");
  drv_run_ms(ms);
}

// Sets the core PLL (integer mode) from the firmware side, as the clock utility would.
void set_core_int(uint32_t int_field) { writel(RCT + 0x000, (int_field << 24) | 0x00100101u); }

TEST(Clocks, QueriesAfterStartUpDeriveFromTheCrystal) {
  static std::vector<uint32_t> got;
  boot([](VP_INT) {
    rct_init();
    rct_set_uart_clk();
    rct_set_spi_clk();
    rct_set_sd_clk();
    rct_set_aux_freq(13183);
    got = {rct_get_core_freq(),    rct_get_apb_freq(),  rct_get_flash_freq(),  rct_get_idsp_freq(),
           rct_get_sd_freq(),      rct_get_uart_freq(), rct_get_spi_freq(),    rct_get_aux_freq(),
           rct_get_cec_ref_freq(), readl(RCT + 0x040),  rct_get_sensor_freq(), rct_get_alt_ref_freq()};
  });
  // In the order of got. The aux clock asked for 13183 Hz gets divider 2048, read back from RCT +
  // 0x040, and 27000000 / 2048 = 13183.6 truncates to 13183.
  std::vector<uint32_t> want = {216000000, 108000000,       216000000, 216000000, 48000000, 13500000,
                                108000000, 27000000 / 2048, 27000000,  2048,      27000000, 27000000};
  EXPECT_EQ(got, want);
  EXPECT_EQ(rct_core_hz(), 216000000u) << "the clock-controller model agrees on the core clock";
}

TEST(Clocks, CorePllWithAFractionReadsZero) {
  static uint32_t with_frac, without;
  boot([](VP_INT) {
    // One low fraction bit is enough to make the query give 0 rather than a rounded frequency. The
    // integer field stays as it was, so the second reading is the full 216 MHz again.
    writel(RCT + 0x004, 1);
    with_frac = rct_get_core_freq();
    writel(RCT + 0x004, 0x80000000u);   // bit 31 is not part of the fraction test
    without = rct_get_core_freq();
  });
  EXPECT_EQ(with_frac, 0u);
  EXPECT_EQ(without, 216000000u);
}

// The divider goes by bands of core frequency, not by an exact quotient: 216 and 229.5 MHz both
// take 9, while 243 MHz takes 11.
struct sd_case {
  uint32_t int_field;   // core = 27 MHz x (INT + 1) / 2
  uint32_t divider;
};
class SdDivider : public testing::TestWithParam<sd_case> {};
// Carries the case into the body, which cannot capture it; it must be set before boot runs.
const sd_case* g_sd;
uint32_t g_sd_reg;
TEST_P(SdDivider, ChosenByCoreFrequency) {
  g_sd = &GetParam();
  boot([](VP_INT) {
    set_core_int(g_sd->int_field);
    // Seeds an old divider of 3 and a pattern in bits 16 to 23. The expected word shows that the
    // divider is replaced, the pattern is kept and bit 24 is set.
    writel(RCT + 0x00c, 0x00ab0000u | 0x3);
    rct_set_sd_clk();
    g_sd_reg = readl(RCT + 0x00c);
  });
  EXPECT_EQ(g_sd_reg, 0x01ab0000u | GetParam().divider);
}
// Each case named by its input: unnamed, CTest would name it by the bytes of the record.
INSTANTIATE_TEST_SUITE_P(Cases, SdDivider,
                         testing::Values(sd_case{15, 9},     // 216 MHz
                                         sd_case{9, 6},      // 135 MHz
                                         sd_case{8, 5},      // 121.5 MHz
                                         sd_case{11, 7},     // 162 MHz
                                         sd_case{13, 8},     // 189 MHz
                                         sd_case{16, 9},     // 229.5 MHz: below 230
                                         sd_case{17, 11},    // 243 MHz
                                         sd_case{19, 12}),   // 270 MHz
                         [](const testing::TestParamInfo<sd_case>& i) {
                           return "int_" + std::to_string(i.param.int_field);
                         });

TEST(Clocks, UartDivisorsRoundToTheNearest) {
  // The divisor is clock / (16 x baud): 13500000 / 1843200 = 7.32 gives 7, and at 9600 baud 87.89
  // gives 88. A baud rate of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(uart_divisor(13500000, 115200), 7u);
  EXPECT_EQ(uart_divisor(13500000, 9600), 88u);
  EXPECT_EQ(uart_divisor(13500000, 0), 0u);
  EXPECT_EQ(uart_divisor(27000000, 115200), 15u);   // 14.65
}

// Every listed sensor frequency: the row the driver programs gives that frequency by the PLL formula
// as the clock-controller model computes it, within a hertz; unlisted ones fall back to 27 MHz.
TEST(Clocks, SensorClockRowsGiveTheirFrequencies) {
  // Each pair holds the frequency the driver recorded and the one the model works out from the
  // registers, so a wrong table row shows up even when the driver's own record looks right.
  static std::vector<std::pair<uint32_t, uint32_t>> got;
  static const uint32_t keys[] = {27000000, 9990009,  10000000, 13500000, 23976024,  24000000, 37125000,
                                  48000000, 74175824, 74250000, 99180720, 148351648, 216000000};
  boot(
      [](VP_INT) {
        for (uint32_t hz : keys) {
          rct_set_sensor_freq(hz);
          dly_tsk(1);
          got.emplace_back(rct_get_sensor_freq(), rct_sensor_hz());
        }
        rct_set_sensor_freq(12345);
        got.emplace_back(rct_get_sensor_freq(), rct_sensor_hz());
      },
      200);
  // An assertion rather than an expectation, because the loop below indexes got: a body cut short
  // by the time limit would leave it too short.
  ASSERT_EQ(got.size(), std::size(keys) + 1);
  for (size_t i = 0; i < std::size(keys); i++) {
    EXPECT_EQ(got[i].first, keys[i]);
    EXPECT_NEAR(static_cast<double>(got[i].second), static_cast<double>(keys[i]), 1.0) << keys[i];
  }
  EXPECT_EQ(got.back().first, 0u) << "an unlisted frequency records 0";
  EXPECT_EQ(got.back().second, 27000000u) << "and programs the 27 MHz fallback";
}

TEST(Clocks, SensorClockProgramsTheTunedRowsAsTheyAre) {
  static uint32_t ctrl, post, pre, frac;
  boot([](VP_INT) {
    rct_set_sensor_freq(24000000);
    ctrl = readl(RCT + 0x024);
    post = readl(RCT + 0x030);
    pre = readl(RCT + 0x04c);
    frac = readl(RCT + 0x028);
  });
  // By the PLL formula: the top byte 0x1f gives a multiplier of 32, bits 16 to 19 divide by 2 and
  // the post-divider is 0x12 = 18, so 27 MHz x 32 / 2 / 18 = 24 MHz.
  EXPECT_EQ(ctrl, 0x1f110101u);
  EXPECT_EQ(post, 0x00010012u);
  EXPECT_EQ(pre, 0x00010001u);
  EXPECT_EQ(frac, 0u);
  rct_pll_setting r = rct_sensor_clk_row(9990009);
  EXPECT_EQ(r.ctrl, 0x13111108u);
  // The fraction is signed: 0xfae296e3 is about -0.01998, which takes the multiplier from 20 down
  // to 19.98002. With a post-divider of 54 that gives about 9.99001 MHz.
  EXPECT_EQ(r.frac, 0xfae296e3u);
  EXPECT_EQ(r.postdiv, 0x00010036u);
}

TEST(Clocks, VideoOutputRowsGiveTheirFrequencies) {
  static const uint32_t keys[] = {27000000, 13486513, 13500000, 24545430,  26973027,  27027000,
                                  54000000, 74175824, 74250000, 108000000, 148351648, 148500000};
  static std::vector<uint32_t> model_hz;
  boot(
      [](VP_INT) {
        for (uint32_t hz : keys) {
          rct_set_vout_freq(hz);
          model_hz.push_back(rct_vout_hz());
        }
      },
      300);
  ASSERT_EQ(model_hz.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); i++)
    EXPECT_NEAR(static_cast<double>(model_hz[i]), static_cast<double>(keys[i]), 1.0) << keys[i];
}

TEST(Clocks, VideoOutputFromTheAlternativeReference) {
  static uint32_t ctrl, frac, pre, post, b0ac, b0b8, b0bc;
  static uint32_t ctrl27;
  boot(
      [](VP_INT) {
        // The row depends on both reference and output, so the reference and the source are set
        // before the frequency is asked for.
        rct_set_alt_ref_freq(95904096);
        rct_set_vout_clk_src(1);
        rct_set_vout_freq(27000000);
        ctrl = readl(RCT + 0x014);
        frac = readl(RCT + 0x018);
        pre = readl(RCT + 0x01c);
        post = readl(RCT + 0x0a0);
        b0ac = readb(RCT + 0x0ac);
        b0b8 = readb(RCT + 0x0b8);
        b0bc = readb(RCT + 0x0bc);
        // Source 1 stays selected here; only the reference changes, and the frequency is then set
        // again to have a row programmed for it.
        rct_set_alt_ref_freq(27000000);
        rct_set_vout_freq(27000000);
        ctrl27 = readl(RCT + 0x014);
      },
      100);
  EXPECT_EQ(ctrl, 0x0811110bu);
  EXPECT_EQ(frac, 0x024dd2f2u);
  EXPECT_EQ(pre, 0x00010004u);
  EXPECT_EQ(post, 0x00010008u);
  EXPECT_EQ(b0ac, 1u);
  EXPECT_EQ(b0b8, 0u);
  EXPECT_EQ(b0bc, 0u);
  EXPECT_EQ(ctrl27, 0x09111101u) << "an alternative reference at 27 MHz uses the 27 MHz row";
  // Every alternative-reference row gives its output from its reference.
  for (uint32_t ref : {24000000u, 95904096u, 96000000u}) {
    for (uint32_t out : {26973027u, 27000000u, 27027000u, 74175824u, 74250000u}) {
      rct_pll_setting r{};
      ASSERT_TRUE(rct_vout_altref_row(ref, out, &r));
      // The multiplier is bits 24 to 30 plus one, and bit 3 adds the fraction as a signed count of
      // 1/2^32. For 95904096 Hz to 27 MHz it is 9 + 0.009, the two factors of 2 cancel, and the
      // dividers 4 and 8 give 95904096 x 9.009 / 32 = 27 MHz.
      double m = ((r.ctrl >> 24) & 0x7f) + 1 + ((r.ctrl & 8) ? static_cast<int32_t>(r.frac) / 4294967296.0 : 0);
      double hz = ref * m * (((r.ctrl >> 12) & 0xf) + 1) / (((r.ctrl >> 16) & 0xf) + 1) / (r.prediv & 0xffff) /
                  (r.postdiv & 0xffff);
      EXPECT_NEAR(hz, out, 1.0) << ref << " -> " << out;
    }
  }
  // A 27 MHz reference has no row in this table, so the lookup reports false, in line with the
  // ordinary 27 MHz row seen above.
  EXPECT_FALSE(rct_vout_altref_row(27000000, 27000000, nullptr));
}

struct adjust_case {
  // Sign and magnitude, not two's complement: bit 31 is the sign and the rest counts 1/2^32 of the
  // multiplier. The base for 74.25 MHz is 13.75, so 0x40000000 adds 0.25 and makes 14, integer
  // field 13 with no fraction. 0xc0000001 takes off 0.25 and one step more, leaving just under
  // 13.5: field 12, fraction 0x7fffffff.
  uint32_t delta;
  uint32_t want_int;
  uint32_t want_frac;
  int want_result;
};
class VoutAdjust : public testing::TestWithParam<adjust_case> {};
const adjust_case* g_adj;
uint32_t g_adj_ctrl, g_adj_frac;
int g_adj_result;
TEST_P(VoutAdjust, MovesTheMultiplierOfTheLastProgrammedRow) {
  g_adj = &GetParam();
  boot([](VP_INT) {
    rct_set_vout_freq(74250000);
    rct_adjust_vout_pll(0x00000100);   // an earlier adjustment is not the base of the next
    g_adj_result = rct_adjust_vout_pll(g_adj->delta);
    g_adj_ctrl = readl(RCT + 0x014);
    g_adj_frac = readl(RCT + 0x018);
  });
  EXPECT_EQ(g_adj_result, GetParam().want_result);
  // This delta is minus zero. Only its result is checked, and the zeros in its case for the
  // integer and fraction are not expected register values.
  if (GetParam().delta == 0x80000000u) return;
  EXPECT_EQ(g_adj_ctrl >> 24, GetParam().want_int);
  // The bits below the integer field stay as the row set them, including bit 3, which keeps the
  // fraction switched on even when it comes to 0.
  EXPECT_EQ(g_adj_ctrl & 0x00ffffffu, 0x00113109u);
  EXPECT_EQ(g_adj_frac, GetParam().want_frac);
}
INSTANTIATE_TEST_SUITE_P(Cases, VoutAdjust,
                         testing::Values(adjust_case{0x40000000u, 13, 0, 0},
                                         adjust_case{0xc0000001u, 12, 0x7fffffffu, 0},
                                         adjust_case{0x7fffffffu, 13, 0x3fffffffu, 0},
                                         adjust_case{0x80000000u, 0, 0, 0}),
                         [](const testing::TestParamInfo<adjust_case>& i) {
                           char name[32];
                           snprintf(name, sizeof name, "delta_%08x", i.param.delta);
                           return std::string(name);
                         });

TEST(Clocks, AdjustmentRefusedOnTheExternalClock) {
  static int r;
  boot([](VP_INT) {
    rct_set_vout_clk_src(3);
    r = rct_adjust_vout_pll(5);
  });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(drv_printed("Not supported for the external cloc"));
}

// 0x001 and 0x101 differ only in bit 8, and their results only in 0x8000.
struct media_case {
  uint32_t config, want;
};
class BootMedia : public testing::TestWithParam<media_case> {};
TEST_P(BootMedia, FromTheSystemConfiguration) {
  static uint32_t got;
  static uint32_t cfg;
  // Assigned apart from the declaration: an initialiser on a static would run for the first case
  // only, and later cases would reuse its value.
  cfg = GetParam().config;
  boot([](VP_INT) {
    rct_set_sys_config(cfg);
    got = rct_get_boot_media();
  });
  EXPECT_EQ(got, GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Cases, BootMedia,
                         testing::Values(media_case{0x900, 0x8004}, media_case{0x001, 2}, media_case{0x000, 1},
                                         media_case{0x101, 0x8002}),
                         [](const testing::TestParamInfo<media_case>& i) {
                           char name[32];
                           snprintf(name, sizeof name, "config_%03x", i.param.config);
                           return std::string(name);
                         });

TEST(Clocks, UsbPhyPowerAtTheCoreClock) {
  static uint32_t at216, at162, at200;
  static bool powered;
  boot(
      [](VP_INT) {
        rct_usb_phy_power_on();
        at216 = readl(RCT + 0x07c);
        // Sampled while the PHY is on, because the body ends by switching it off and the check
        // after the run sees that state.
        powered = rct_usb_phy_powered();
        set_core_int(11);
        rct_usb_phy_power_on();
        at162 = readl(RCT + 0x07c);
        // 27 MHz x 15 / 2. The fields checked for it are the same as at 216 MHz, unlike those at
        // 162 MHz.
        writel(RCT + 0x000, 0x0e100101u);   // 202.5 MHz
        rct_usb_phy_power_on();
        at200 = readl(RCT + 0x07c);
        rct_usb_phy_power_off();
      },
      100);
  EXPECT_EQ(at216 & 0x001f00ffu, 0x00100012u);
  EXPECT_EQ(at162 & 0x001f00ffu, 0x0001001bu);
  EXPECT_EQ(at200 & 0x001f00ffu, 0x00100012u);
  EXPECT_TRUE(powered);
  EXPECT_FALSE(rct_usb_phy_powered());
  EXPECT_TRUE(drv_printed("need external clock for usb phy"));
}

// Calls drv_boot and drv_run_ms directly because boot drops the stop cause that drv_run_ms
// returns.
TEST(Power, PowerOffEndsTheRunWithItsCause) {
  drv_options o;
  drv_boot(
      [](VP_INT) {
        dly_tsk(5);
        rct_power_off();
        // Keeps the body from returning, so the run ends by the power-off or by the 100 ms limit.
        for (;;) dly_tsk(1);
      },
      0, o);
  EXPECT_EQ(drv_run_ms(100), BOARD_STOP_POWER_OFF);
}

TEST(Power, RebootEndsTheRunWithReset) {
  drv_options o;
  drv_boot(
      [](VP_INT) {
        dly_tsk(5);
        rct_reboot();
        for (;;) dly_tsk(1);
      },
      0, o);
  EXPECT_EQ(drv_run_ms(100), BOARD_STOP_RESET);
  EXPECT_STREQ(board_stop_cause_name(BOARD_STOP_RESET), "reset");
}

// ---- Tick and timers ----

// The simulated time between the system time reading t and t + 1000, each taken right at its tick.
sim_time_t g_second;
uint32_t g_ticks;
void tick_body(VP_INT) {
  SYSTIM a, b;
  // Lines the task up with a tick before the first reading. Without it the start could fall
  // anywhere within a millisecond, far outside the 50 microseconds the tests allow.
  dly_tsk(1);
  get_tim(&a);
  sim_time_t s0 = sim_now();
  do {
    dly_tsk(1);
    get_tim(&b);
  } while (b < a + 1000);
  g_second = sim_now() - s0;
  g_ticks = timer_tick_count();
}

TEST(Tick, OneSimulatedSecondIsAThousandTicks) {
  boot(tick_body, 1100);
  EXPECT_NEAR(static_cast<double>(g_second), 1e9, 50e3);
  // The 1000 measured ticks plus one to three for lining up at the start.
  EXPECT_GE(g_ticks, 1001u);
  EXPECT_LE(g_ticks, 1003u);
}

TEST(Tick, OneSimulatedSecondIsAThousandTicksInRealTime) {
  auto start = std::chrono::steady_clock::now();
  boot(tick_body, 1050, true, true);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NEAR(static_cast<double>(g_second), 1e9, 50e3);
  // Only a lower bound, since a busy host can make the run slower but must not make it faster.
  EXPECT_GE(wall, 0.9) << "real time: the simulated second took a wall second";
}

TEST(Tick, StaysOneMillisecondAfterACoreClockChange) {
  static SYSTIM before, after;
  static sim_time_t t0, t1;
  boot(
      [](VP_INT) {
        set_core_int(11);   // 162 MHz
        // Writing the PLL register tells nobody, so the change is announced by hand for the tick
        // timer to reload. With the old reload of 108000 at an 81 MHz APB clock, a tick would last
        // 1.33 ms and 500 of them about 667 ms.
        clk_change_notify(CLK_CHANGE_CORE, rct_get_core_freq());
        dly_tsk(2);   // the reloaded period starts at the next underflow
        get_tim(&before);
        t0 = sim_now();
        do {
          dly_tsk(1);
          get_tim(&after);
        } while (after < before + 500);
        t1 = sim_now();
      },
      600);
  EXPECT_NEAR(static_cast<double>(t1 - t0), 500e6, 2e6);
  // The APB clock is half the core clock, so one millisecond is 81000 counts.
  EXPECT_EQ(readl(0x7000b004u), 162000000u / 2 / 1000);
}

// Calls in the order they happened, as name and argument, event, and for note_a the value.
std::vector<std::string> g_notes;
void note_a(uintptr_t arg, uint32_t ev, uint32_t v) {
  g_notes.push_back("a" + std::to_string(arg) + ":" + std::to_string(ev) + ":" + std::to_string(v));
}
void note_b(uintptr_t arg, uint32_t ev, uint32_t) {
  g_notes.push_back("b" + std::to_string(arg) + ":" + std::to_string(ev));
}

TEST(ClockChange, CallbacksWithASharedMaskBitInSlotOrder) {
  static std::vector<int> results;
  boot(
      [](VP_INT) {
        // timer_init took the first slot.
        results.push_back(clk_change_register(note_a, 1, 0x1));
        results.push_back(clk_change_register(note_b, 2, 0x2));
        // A null callback is refused and uses up no slot: all five registrations after it still
        // succeed.
        results.push_back(clk_change_register(nullptr, 3, 0x1));
        for (int i = 0; i < 5; i++) results.push_back(clk_change_register(note_b, 10 + i, 0x4));
        // One slot for timer_init, two above and five from the loop make eight, so this one finds
        // the list full.
        results.push_back(clk_change_register(note_b, 99, 0x1));
        clk_change_notify(0x2, 7);
        clk_change_notify(0x1, 8);
      },
      10, true);
  EXPECT_EQ(results, (std::vector<int>{0, 0, -1, 0, 0, 0, 0, 0, -1}));
  // The callbacks registered with mask 0x4 share no bit with either event and leave no note.
  EXPECT_EQ(g_notes, (std::vector<std::string>{"b2:2", "a1:1:8"}));
}

TEST(Timers, IdsOneAndTwoAreTimersTwoAndThree) {
  static std::vector<int> r;
  static uint32_t ctrl_on, ctrl_off, t2c, t2r, t3c;
  boot([](VP_INT) {
    // Keeps the low four bits, which belong to the first timer, and clears the rest so that the
    // enable bits seen later come from this test.
    writel(0x7000b030u, readl(0x7000b030u) & 0xf);
    r.push_back(timer_set(1, 0xffffffffu, 0xffffffffu));
    r.push_back(timer_set(2, 1000, 2000));
    r.push_back(timer_set(3, 5, 5));
    r.push_back(timer_set(0, 5, 5));
    r.push_back(timer_enable(1));
    r.push_back(timer_enable(2));
    r.push_back(timer_enable(3));
    ctrl_on = readl(0x7000b030u);
    r.push_back(timer_disable(2));
    r.push_back(timer_disable(-1));
    ctrl_off = readl(0x7000b030u);
    t2r = readl(0x7000b014u);
    t3c = readl(0x7000b024u);
    // Read last, so that the counter has had time to move off its starting value.
    t2c = readl(0x7000b010u);
  });
  EXPECT_EQ(r, (std::vector<int>{0, 0, -1, -1, 0, 0, -1, 0, -1}));
  EXPECT_EQ(ctrl_on & 0x110u, 0x110u);
  // Disabling id 2 clears 0x100 and leaves 0x010, the bit of id 1, set.
  EXPECT_EQ(ctrl_off & 0x110u, 0x010u);
  EXPECT_EQ(t2r, 0xffffffffu);
  // The third argument of timer_set lands in the reload register, the second being the starting
  // count.
  EXPECT_EQ(t3c, 2000u);
  EXPECT_LT(t2c, 0xffffffffu) << "timer 2 runs free";
}

// An alarm on either timer id sets that timer's own flag, and only that one.
class TimerAlarm : public ::testing::TestWithParam<int> {};

TEST_P(TimerAlarm, SetsItsOwnTimerFlag) {
  static ER er, other_er;
  static FLGPTN p, other_p;
  static int id;
  id = GetParam();
  boot([](VP_INT) {
    // 108000 counts at 108 MHz; the reload of 0 makes it a single alarm.
    timer_set(id, 108000, 0);   // 1 ms at the APB clock, once
    timer_enable(id);
    // The wait is bounded at 10 ms, so an alarm that never comes fails the test instead of hanging
    // the body.
    er = twai_flg(timer_flag_id(id), 1, TWF_ORW, &p, 10);
    // 3 - id is the other id, 2 for 1 and 1 for 2. Polling does not wait, so a clear flag gives
    // E_TMOUT at once.
    other_er = pol_flg(timer_flag_id(3 - id), 1, TWF_ORW, &other_p);
  });
  EXPECT_EQ(er, E_OK) << "timer id " << id << "'s alarm fired";
  EXPECT_EQ(p, 1u);
  EXPECT_EQ(other_er, E_TMOUT) << "the other timer's flag stays clear";
}

INSTANTIATE_TEST_SUITE_P(Ids, TimerAlarm, ::testing::Values(1, 2));

}   // namespace
