// The video output controller driver, its standard modes, the LCD panel and TV encoder drivers, on the
// controller, encoder, panel and clock models: what each mode programs, queued writes, the look-up
// table and colour conversion, the reset handshake, and the frame interrupt's rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../periph/periph_harness.h"
#include "io.h"
#include "chips/lcd_panel.h"
#include "soc/intc.h"
#include "soc/spi.h"
#include "soc/tve.h"
#include "soc/vin.h"
#include "soc/vout.h"
#include "src/drivers/periph/spi.h"
#include "src/drivers/vout/dve.h"
#include "src/drivers/vout/ili8960c.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"

namespace {

// What a task body found, in order, for the host side to check after the run. The bodies capture
// nothing, so results leave them through this and through statics. It is not cleared between
// tests: the checks on its whole content need it empty at the start, as with one test a process.
std::vector<uint32_t> g_out;

// Column in the upper half, row in the lower: pos(110, 25) is 0x006e0019. The row must stay below
// 65536 or it would spill into the column.
uint32_t pos(uint32_t col, uint32_t row) { return (col << 16) | row; }
uint32_t reg(uint32_t off) { return vout_model_reg(off); }

// ---- Timing words per mode ----

struct timing_case {
  // One row of expected register contents. Totals are given as counts and sync and area words as
  // the positions the registers hold, so the test subtracts one from the totals alone.
  const char* what;
  bool tv;   // through the TV encoder, else the LCD panel
  uint32_t mode;
  uint32_t h_total, v_top, v_bottom;
  uint32_t hsync[2], vsync0[2];
  // Wider than the 32-bit words it is compared with, so that -1 cannot be mistaken for a register
  // value.
  int64_t vsync1[2];   // -1: not written
  // First and last column, then first and last row, both ends included. For LCD mode 0x22 that is
  // 1200 - 241 + 1 = 960 clocks and 257 - 18 + 1 = 240 rows.
  uint32_t act[4];
};

// The area widths count controller clocks, not pixels: NTSC has 1713 - 274 + 1 = 1440 clocks for
// 720 pixels, and LCD mode 0x24 has 1440 for 360. For the interlaced modes the rows are those of
// one field, such as 560 - 21 + 1 = 540 for 1080i.
const timing_case TIMINGS[] = {
    {"lcd 0x22", false, 0x22, 1716, 263, 263, {0, 1}, {0, 1715}, {-1, -1}, {241, 1200, 18, 257}},
    {"lcd 0x24", false, 0x24, 1716, 263, 263, {0, 1}, {0, 1715}, {-1, -1}, {241, 1680, 21, 261}},
    {"lcd 0x25", false, 0x25, 1728, 313, 313, {0, 1}, {0, 1727}, {-1, -1}, {241, 1680, 23, 311}},
    {"lcd 0x26", false, 0x26, 1716, 263, 263, {0, 1}, {0, 1715}, {-1, -1}, {241, 1520, 21, 261}},
    {"lcd 0x29", false, 0x29, 1728, 313, 313, {0, 1}, {0, 1727}, {-1, -1}, {241, 1200, 23, 262}},
    // The standard 480/576-line interlaced timing first, then the panel's own totals, syncs and area.
    {"lcd 5", false, 5, 858, 263, 263, {0, 2}, {0, 857}, {429, 428 + 858}, {120, 839, 22, 261}},
    {"lcd 6", false, 6, 864, 313, 313, {0, 2}, {0, 863}, {432, 431 + 864}, {120, 839, 24, 311}},
    {"tv 1 720p59.94", true, 1, 1650, 750, 750, {0, 1}, {0, 1650}, {-1, -1}, {260, 1539, 25, 744}},
    {"tv 2 480p", true, 2, 858, 525, 525, {0, 1}, {0, 858}, {-1, -1}, {122, 841, 36, 518}},
    {"tv 3 1080i59.94", true, 3, 2200, 563, 563, {44, 87}, {0, 1}, {0, 1}, {192, 2111, 21, 560}},
    {"tv 4 576p", true, 4, 864, 625, 625, {0, 1}, {0, 864}, {-1, -1}, {132, 851, 44, 619}},
    {"tv 5 NTSC", true, 5, 1716, 263, 263, {0, 1}, {0, 1}, {0, 1}, {274, 1713, 22, 261}},
    {"tv 6 PAL", true, 6, 1728, 313, 313, {0, 1}, {0, 1}, {0, 1}, {286, 1725, 23, 311}},
    {"tv 7 720p50", true, 7, 1980, 750, 750, {0, 1}, {0, 1980}, {-1, -1}, {260, 1539, 25, 744}},
    {"tv 8 1080i50", true, 8, 2640, 563, 563, {44, 87}, {0, 1}, {0, 1}, {192, 2111, 21, 560}},
};

// Set before the boot, because the task body cannot capture the test's parameter.
const timing_case* g_case;

int set_mode(const timing_case& c) { return c.tv ? tve_set_mode(0, c.mode, 0, 0) : lcd_set_mode(0, c.mode, 0); }

class ModeTiming : public testing::TestWithParam<timing_case> {};

TEST_P(ModeTiming, ProgramsTheFrameSyncAndActiveAreaWordsOfItsTable) {
  g_case = &GetParam();
  periph_boot([] {
    g_out.push_back(static_cast<uint32_t>(vout_reset(0)));
    g_out.push_back(static_cast<uint32_t>(set_mode(*g_case)));
  });
  // Runs the simulated time in which the task does its work; nothing in g_out may be read before
  // it returns.
  drv_run_ms(50);
  const timing_case& c = GetParam();
  // Both calls must have answered 0, and two entries show that the task got to its end. Without
  // that the register checks below would judge a half-programmed controller.
  ASSERT_EQ(g_out, (std::vector<uint32_t>{0, 0}));
  // Totals are stored less one: LCD mode 0x22 with 1716 clocks and 263 lines gives (1715 << 16) |
  // 262 = 0x06b30106.
  EXPECT_EQ(reg(0x408), ((c.h_total - 1) << 16) | (c.v_top - 1));
  EXPECT_EQ(reg(0x49c), c.v_bottom - 1);
  // Start in the lower half and end in the upper, the other way round from the total and area
  // words, which put the horizontal value on top.
  EXPECT_EQ(reg(0x40c), c.hsync[0] | (c.hsync[1] << 16));
  EXPECT_EQ(reg(0x410), c.vsync0[0] | (c.vsync0[1] << 16));
  // For LCD mode 5 the second field's sync runs from 429 to 428 + 858 = 1286, so the word is
  // 0x050601ad.
  if (c.vsync1[0] >= 0)
    EXPECT_EQ(reg(0x414), static_cast<uint32_t>(c.vsync1[0]) | (static_cast<uint32_t>(c.vsync1[1]) << 16));
  else
    EXPECT_EQ(reg(0x414), 0u) << "no bottom-field sync in a progressive mode";
  EXPECT_EQ(reg(0x418), pos(c.act[0], c.act[2]));
  EXPECT_EQ(reg(0x41c), pos(c.act[1], c.act[3]));
}

// GoogleTest takes just letters, digits and underscores in these names, and they must be unique:
// "tv 1 720p59.94" becomes tv_1_720p59_94.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTiming, testing::ValuesIn(TIMINGS), [](const auto& info) {
  std::string n = info.param.what;
  // The cast matters because isalnum is undefined for negative values of a plain char.
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// ---- The frame interrupt's rate on the simulated clock ----

struct rate_case {
  const char* what;
  bool tv;
  uint32_t mode;
  double hz;   // fields a second
};

// The two 50.02 rows are deliberate: with the test's tolerance of 0.006 they are distinct from the
// 50.0 of the TV modes, just as 59.94 is from 60.
const rate_case RATES[] = {
    {"lcd_0x22", false, 0x22, 59.94}, {"lcd_0x24", false, 0x24, 59.94}, {"lcd_0x26", false, 0x26, 59.94},
    {"lcd_0x25", false, 0x25, 50.02}, {"lcd_0x29", false, 0x29, 50.02}, {"tv_1", true, 1, 59.94},
    {"tv_2", true, 2, 59.94},         {"tv_3", true, 3, 59.94},         {"tv_4", true, 4, 50.0},
    {"tv_5_ntsc", true, 5, 59.94},    {"tv_6_pal", true, 6, 50.0},      {"tv_7", true, 7, 50.0},
    {"tv_8", true, 8, 50.0},
};
const rate_case* g_rate;
uint64_t g_rises0, g_rises1;
sim_time_t g_t0, g_t1;

class FrameRate : public testing::TestWithParam<rate_case> {};

TEST_P(FrameRate, TheFrameInterruptComesOncePerFieldAtTheModesRate) {
  g_rate = &GetParam();
  periph_boot([] {
    vout_reset(0);
    if (g_rate->tv)
      tve_set_mode(0, g_rate->mode, 0, 0);
    else
      lcd_set_mode(0, g_rate->mode, 0);
    vout_start(0, 0);
    dly_tsk(100);   // the clock and the first fields settle
    // Count and time stamp are both taken at the latest interrupt, here and after the wait, so the
    // span covers whole fields. Dividing by the nominal two seconds could be one field off, an
    // error of about 0.5 Hz against a tolerance of 0.006.
    g_rises0 = intc_stats(VOUT_MODEL_IRQ_LINE).rises;
    g_t0 = intc_stats(VOUT_MODEL_IRQ_LINE).last_rise;
    dly_tsk(2000);
    g_rises1 = intc_stats(VOUT_MODEL_IRQ_LINE).rises;
    g_t1 = intc_stats(VOUT_MODEL_IRQ_LINE).last_rise;
  });
  // Covers the boot, the 100 ms of settling and the 2000 ms of measuring; a shorter run would
  // leave the second pair of values at zero.
  drv_run_ms(2300);
  // Also guards the division below: without new interrupts the time span would be zero. At 50 Hz
  // about 100 fields are due, so 50 is a loose lower bound.
  ASSERT_GT(g_rises1, g_rises0 + 50);
  double rate = static_cast<double>(g_rises1 - g_rises0) / (static_cast<double>(g_t1 - g_t0) / SIM_S);
  printf("%s: %.4f fields a second\n", GetParam().what, rate);
  EXPECT_NEAR(rate, GetParam().hz, 0.006) << GetParam().what;
  // Counted from the boot and not just over the measured span, so an extra or missing interrupt
  // while starting up would show as well.
  EXPECT_EQ(vout_model_fields(), intc_stats(VOUT_MODEL_IRQ_LINE).rises);
}

INSTANTIATE_TEST_SUITE_P(Modes, FrameRate, testing::ValuesIn(RATES),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(FrameRate, NoFrameInterruptWhileTheOutputIsHeldInReset) {
  periph_boot([] {
    vout_reset(0);
    lcd_set_mode(0, 0x22, 0);
    // The mode is fully programmed by now, so about twelve fields would pass in this time if the
    // reset did not hold the output.
    dly_tsk(200);
    g_out.push_back(static_cast<uint32_t>(intc_stats(VOUT_MODEL_IRQ_LINE).rises));
    vout_start(0, 0);
    dly_tsk(100);
    g_out.push_back(static_cast<uint32_t>(intc_stats(VOUT_MODEL_IRQ_LINE).rises));
    vout_reset(0);
    // The counter keeps its total across the reset, so the fields of the running phase are taken
    // off to leave those that came while held.
    uint32_t held = static_cast<uint32_t>(intc_stats(VOUT_MODEL_IRQ_LINE).rises);
    dly_tsk(100);
    g_out.push_back(static_cast<uint32_t>(intc_stats(VOUT_MODEL_IRQ_LINE).rises) - held);
  });
  drv_run_ms(600);
  ASSERT_EQ(g_out.size(), 3u);
  EXPECT_EQ(g_out[0], 0u);
  EXPECT_NEAR(g_out[1], 6, 1);   // 100 ms at 59.94 Hz
  EXPECT_EQ(g_out[2], 0u);
}

TEST(FrameRate, TheStatusPolarityBitFollowsTheFieldOfATwoFieldMode) {
  periph_boot([] {
    vout_reset(0);
    tve_set_mode(0, 5, 0, 0);
    vout_start(0, 0);
    int seen[2] = {0, 0};
    // Samples the status about once a millisecond for 200 ms. At 16.7 ms a field that is some
    // twelve fields, so each polarity should be seen about 100 times; asking for more than 50
    // leaves room for where the sampling begins.
    for (int i = 0; i < 200; i++) {
      seen[(readl(0x60008404) >> 4) & 1]++;
      dly_tsk(1);
    }
    g_out.push_back(seen[0] > 50 && seen[1] > 50);
    g_out.push_back((readl(0x60008404) >> 5) & 1);   // the look-up table is ready
  });
  drv_run_ms(1000);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{1, 1}));
}

// The output held in reset, set to follow the input, and started in step with it: vout_start's answer
// in g_out, the times before and after it.
void synchronised_start(sim_time_t* before, sim_time_t* after) {
  // The reset has to come first, since it is vout_start that releases the output again.
  vout_reset(0);
  uint32_t* c = vout_get_ctrl_shadow(0);
  *c |= (1u << 24) | (1u << 25);
  // Bits 24 and 25 are among those this call takes over from its argument, so the change made in
  // the shadow reaches the control register before the start.
  vout_set_ctrl_fields(0, c);
  *before = sim_now();
  // The second argument asks for the start in step with the input. It blocks the task until enough
  // input fields came or the time ran out, so the input must already be running or scheduled.
  g_out.push_back(static_cast<uint32_t>(vout_start(0, 1)));
  *after = sim_now();
}

TEST(VoutStart, ASynchronisedStartWithoutInputFieldsTimesOutLeavingTheOutputInResetAndQueuing) {
  static sim_time_t t0, t1;
  periph_boot([] {
    synchronised_start(&t0, &t1);
    // Bits 30 and 31 together: 1 means that bit 30, the reset request, is still set.
    g_out.push_back(reg(0x400) >> 30);
    vout_set_bg_color(0, 0x50, 0x80, 0x80);
    // The output never left reset, yet the background write is queued as after a normal start, so
    // it would wait for a flush.
    g_out.push_back(static_cast<uint32_t>(vout_queue_count()));
    g_out.push_back(intc_stats(VOUT_MODEL_IRQ_LINE).rises == 0);
  });
  drv_run_ms(1500);
  // The first 0 is vout_start's own answer: a time-out is not reported as a failure, and a caller
  // has to look at the reset bits to notice it.
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0, 1, 1, 1}));
  EXPECT_NEAR(static_cast<double>(t1 - t0) / SIM_MS, 1000, 5);
}

// A running interlaced input: a field every 16.7 ms from the sensor port, alternating top and bottom.
uint32_t g_field_seq, g_fields_at_start;
// One input field as a simulation event that schedules its successor. The number is raised before
// use, so the first field is 1 and the odd ones carry the flag. The 32 lines of 10 us take 320 us,
// well inside the 16683 us to the next field.
void next_field(void*, uint64_t) {
  vin_source_frame f;
  f.width = 64;
  f.height = 32;
  f.format = VIN_FMT_BAYER16;
  f.interlaced = true;
  f.seq = ++g_field_seq;
  f.field = g_field_seq & 1;
  f.start = sim_now();
  f.line_time = 10 * SIM_US;
  vin_model_source_frame(VIN_PORT_SENSOR, f);
  // The limit just ends the chain of events: 400 fields last about 6.7 s, far beyond the 400 ms
  // this test runs.
  if (g_field_seq < 400) sim_schedule_in(16683 * SIM_US, next_field, nullptr);
}

// With the input running, the synchronised start releases the output from reset at the fifth field
// that shows the field flag (each field counted once, its interrupt acknowledged), says so ("fid 5,
// vout 0x..."), and returns long before its time-out; the output then runs and interrupts.
TEST(VoutStart, ASynchronisedStartWithARunningInputReleasesTheResetAtTheFifthFlaggedField) {
  static sim_time_t t0, t1;
  static uint32_t ctrl_after;
  // Restarts the numbering so that the first field is odd; the expected count of nine depends on
  // it.
  g_field_seq = 0;
  periph_boot([] {
    writel(VIN_BASE, (1u << 7) | (VIN_PORT_SENSOR << 16));   // the block enabled on the sensor port
    // Scheduled before the synchronised start, because that call blocks and nothing after it could
    // set the input going in time.
    sim_schedule_in(SIM_MS, next_field, nullptr);
    synchronised_start(&t0, &t1);
    // Taken right after the return, before another field can arrive, so it names the field that
    // released the output.
    g_fields_at_start = g_field_seq;
    // The control word goes into the expected message below, so the text is matched without fixing
    // the register value here.
    ctrl_after = *vout_get_ctrl_shadow(0);
    g_out.push_back(reg(0x400) >> 30);
  });
  // Long enough for the boot (~20 ms) and a start within the 250 ms asked below; not for the 1000 ms
  // time-out, past which the unprogrammed output's short fields would only be more events to simulate.
  drv_run_ms(400);
  ASSERT_EQ(g_out.size(), 2u);
  EXPECT_EQ(g_out[0], 0u);
  EXPECT_EQ(g_out[1], 0u) << "reset request and done cleared";
  // Five flagged fields (every other one) after the first: about 160 ms, far from the 1000 ms time-out.
  double ms = static_cast<double>(t1 - t0) / SIM_MS;
  // Fields 1, 3, 5, 7 and 9 show the flag: the output starts at the ninth field, not at the first.
  EXPECT_EQ(g_fields_at_start, 9u);
  // From the first field to the ninth are eight intervals of 16.683 ms, about 133 ms. A start at
  // the first flagged field would fall below the lower bound.
  EXPECT_GT(ms, 100);
  EXPECT_LT(ms, 250);
  char text[48];
  snprintf(text, sizeof text, "fid 5, vout 0x%x", ctrl_after);
  // Exactly one, so the message may not be repeated for each field counted.
  EXPECT_EQ(drv_count_printed(text), 1) << text;
  EXPECT_GT(intc_stats(VOUT_MODEL_IRQ_LINE).rises, 0u) << "the output runs";
}

// ---- Queued writes ----

TEST(VoutQueue, WindowWritesGoAtOnceAfterResetAndOnlyAtTheFlushOnceStarted) {
  periph_boot([] {
    vout_reset(0);
    // Window positions are relative to this area, so it must be set before the window.
    vout_set_active_area(0, 100, 1000, 20, 600);
    vout_set_video_window(0, 640, 480, 10, 5);
    g_out.push_back(reg(0x420));
    g_out.push_back(reg(0x424));
    // From here on the driver queues its writes. The registers read before the flush must
    // therefore still hold the values written directly after the reset.
    vout_start(0, 0);
    vout_set_video_window(0, 320, 240, 0, 0);
    vout_set_bg_color(0, 5, 0x80, 0x80);
    vout_enable_layers(0, VOUT_EN_VIDEO);
    g_out.push_back(reg(0x420));
    g_out.push_back(reg(0x428));
    g_out.push_back(static_cast<uint32_t>(vout_queue_count()));
    // Without a running frame interrupt handler to do it, the test flushes by hand.
    vout_flush_queue();
    g_out.push_back(reg(0x420));
    g_out.push_back(reg(0x424));
    g_out.push_back(reg(0x428));
    g_out.push_back(reg(0x45c));
    g_out.push_back(static_cast<uint32_t>(vout_queue_count()));
  });
  drv_run_ms(50);
  ASSERT_EQ(g_out.size(), 10u);
  // The area starts at (100, 20) and the window is offset by (10, 5), giving (110, 25). The end is
  // inclusive: 110 + 640 - 1 = 749 and 25 + 480 - 1 = 504.
  EXPECT_EQ(g_out[0], pos(110, 25));
  EXPECT_EQ(g_out[1], pos(749, 504));
  EXPECT_EQ(g_out[2], pos(110, 25)) << "queued: not there before the flush";
  EXPECT_EQ(g_out[3], 0x00108080u) << "queued: the reset's black";
  EXPECT_EQ(g_out[4], 7u);   // window start and end, background, four layer words
  // Bit 15 of the start word was clear in the first write and is set once the flushed writes, the
  // layer enable among them, have gone out.
  EXPECT_EQ(g_out[5], pos(100, 20) | 0x8000u);
  EXPECT_EQ(g_out[6], pos(419, 259));
  EXPECT_EQ(g_out[7], 0x000a8080u) << "a Y of 10 or less becomes 10";
  EXPECT_EQ(g_out[8], 0u);
  EXPECT_EQ(g_out[9], 0u);
}

TEST(VoutQueue, AFullQueueIsWrittenOutBeforeItTakesMoreSoNoWriteIsLost) {
  periph_boot([] {
    vout_reset(0);
    vout_start(0, 0);
    // One register and rising values show how far the writes got. The queue holds 100: the write
    // of 100 finds it full, 0 to 99 go out and the register shows 99. The values 100 to 129 stay
    // as 30 entries until the flush leaves 129.
    for (uint32_t i = 0; i < 130; i++) vout_write_reg(0, 0x428, i);
    g_out.push_back(reg(0x428));
    g_out.push_back(static_cast<uint32_t>(vout_queue_count()));
    vout_flush_queue();
    g_out.push_back(reg(0x428));
  });
  drv_run_ms(50);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{99, 30, 129}));
}

TEST(VoutQueue, OsdWindowOnATwoFieldModeHalvesAnEvenVerticalZoomAndKeepsTheRowEnd) {
  periph_boot([] {
    vout_reset(0);
    vout_set_active_area(0, 100, 1539, 20, 600);
    // Points at the driver's own mode record. Changing it in place stands in for setting a mode,
    // and the window call below works from these fields.
    vout_mode_info* mi = vout_get_mode_info(0);
    for (int interlaced = 0; interlaced < 2; interlaced++) {
      mi->height = 480;
      // Fewer lines in a field than in the picture is what marks the mode as two-field.
      mi->field_lines = interlaced ? 240 : 480;
      mi->kind = 2;   // pixel-repetition shift 1
      vout_set_osd_window(0, VOUT_LAYER_OSD1, 100, 50, 0, 4, 6, 1, 2);
      g_out.push_back(reg(0x45c));
      g_out.push_back(reg(0x460));
      g_out.push_back(reg(0x464));
    }
    vout_set_osd_window(0, 3, 1, 1, 0, 0, 0, 1, 1);   // no such layer: nothing written
    g_out.push_back(reg(0x468));
  });
  drv_run_ms(50);
  ASSERT_EQ(g_out.size(), 7u);
  // The register holds the zoom less one from bit 4 up, so zoom 2 reads 0x10 and the halved zoom
  // reads 0. Each pass adds three values: 0 to 2 are progressive, 3 to 5 two-field.
  EXPECT_EQ(g_out[0], 0x10u) << "progressive: vertical zoom 2";
  EXPECT_EQ(g_out[3], 0x00u) << "two fields: zoom 1 in the register";
  // The repetition shift doubles the column offset, 100 + 4 x 2 = 108, but not the row offset, 20
  // + 6 = 26.
  EXPECT_EQ(g_out[1], pos(108, 26));
  // The width becomes 100 x 2 = 200 clocks and the height 50 x 2 = 100 rows, ending at column 307
  // and row 125. The two-field pass must give the same end although its register zoom is halved.
  EXPECT_EQ(g_out[2], pos(108 + 200 - 1, 26 + 100 - 1));
  EXPECT_EQ(g_out[4], g_out[1]);
  EXPECT_EQ(g_out[5], g_out[2]) << "the same row end";
  EXPECT_EQ(g_out[6], 0u);
}

// ---- Look-up table and colour conversion ----

TEST(VoutColour, LookUpTableEntriesFromRgbAndYuvWaitForTheReadyBit) {
  periph_boot([] {
    vout_model_set_clut_busy(3);
    // Static keeps the 1 KB of tables off the task's stack and leaves the unset blend factors at
    // zero.
    static uint8_t colours[256][3];
    static uint8_t blend[256];
    for (int i = 0; i < 256; i++) colours[i][0] = colours[i][1] = colours[i][2] = 0;
    // memcpy and not a string copy, since the colours below contain zero bytes.
    memcpy(colours[1], "\xff\xff\xff", 3);
    memcpy(colours[2], "\xff\x00\x00", 3);
    memcpy(colours[3], "\x00\x00\xff", 3);
    blend[0] = 0;
    blend[1] = 15;
    blend[2] = 8;
    blend[3] = 0x1f;   // only the low 4 bits
    g_out.push_back(static_cast<uint32_t>(vout_load_clut(0, colours, blend, 0)));
    // An entry takes four bytes, so entries 0 to 3 are at 0x800 to 0x80c and entry 4 at 0x810.
    for (uint32_t off = 0x800; off < 0x810; off += 4) g_out.push_back(reg(off));
    memcpy(colours[4], "\x51\x5a\xf0", 3);
    g_out.push_back(static_cast<uint32_t>(vout_load_clut(0, colours, blend, 1)));
    g_out.push_back(reg(0x810));
  });
  drv_run_ms(200);
  ASSERT_EQ(g_out.size(), 7u);
  EXPECT_EQ(g_out[0], 0u);
  EXPECT_EQ(g_out[1], 0x00108080u) << "black: Y 16, Cb and Cr 128";
  // The blend factor sits in the top four bits, then Y, Cb and Cr in a byte each. Entry 3 was
  // given 0x1f and must read back as 0xf, without a stray bit.
  EXPECT_EQ(g_out[2], 0xf0eb8080u) << "white: Y clamped to 235";
  // Red: Y = 0.299 x 255 = 76, Cb = (0 - 76) x 0.5647 + 128 = 85, Cr = (255 - 76) x 0.7129 + 128 = 255
  // clamped to 240.
  EXPECT_EQ(g_out[3], 0x804c55f0u);
  // Blue: Y = 29, Cb = (255 - 29) x 0.5647 + 128 = 255 -> 240, Cr = (0 - 29) x 0.7129 + 128 = 107.
  EXPECT_EQ(g_out[4], 0xf01df06bu);
  EXPECT_EQ(g_out[5], 0u);
  // Entry 4 has no blend factor set, so its top byte is 0 and the three colour bytes follow
  // unchanged.
  EXPECT_EQ(g_out[6], 0x00515af0u) << "YUV taken as it is";
}

TEST(VoutColour, PresetsWriteTheirMatrixAndClampWordsAndTheScanConvertsThroughThem) {
  periph_boot([] {
    vout_reset(0);
    // The arguments after the channel are path, matrix and clamp. Path 2 has its nine words at
    // 0x690: six for the matrix, then three clamps.
    vout_set_csc_preset(0, 2, 0, 4);
    for (uint32_t off = 0x690; off <= 0x6b0; off += 4) g_out.push_back(reg(off));
    vout_set_csc_preset(0, 0, 4, 3);
    for (uint32_t off = 0x66c; off <= 0x68c; off += 4) g_out.push_back(reg(off));
    // Paths 0 and 1 use the same words at 0x66c, so this replaces the clamps just read for path 0.
    vout_set_csc_preset(0, 1, 0, 1);
    for (uint32_t off = 0x684; off <= 0x68c; off += 4) g_out.push_back(reg(off));
    vout_set_csc(0, 3, nullptr, nullptr);   // no such path
  });
  drv_run_ms(50);
  // Matrix coefficients are packed two to a word, lower half first, with 0x400 for one; in the
  // identity they fall on the first, third and fifth word. A clamp word has the upper limit on
  // top: 0x00eb0010 is 16 to 235, 0x03ac0040 is 64 to 940.
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0x1ea70400, 0x04001d35, 0x000006ed, 0x00000400, 0x0084057b, 0x7f507f22,
                                          0x00eb0010, 0x00eb0010, 0x00eb0010,
                                          // path 0 matrix 4 = identity, clamp 3
                                          0x400, 0, 0x400, 0, 0x400, 0, 0x00eb0010, 0x00f00010, 0x00f00010,
                                          // path 1 clamp 1
                                          0x03ac0040, 0x03c00040, 0x03c00040}));
}

TEST(VoutColour, TheAnalogConversionClampsAndScalesWhatTheControllerScans) {
  periph_boot([] {
    vout_reset(0);
    tve_set_mode(0, 2, 0, 0);   // 480p: path 1 matrix 1 (8 to 10 bits), clamp 1 (64-940, 64-960)
    vout_start(0, 0);
    vout_set_bg_color(0, 0xff, 0x80, 0x10);
    // The output has been started, so the background is still in the queue and the scan would show
    // the earlier colour without this.
    vout_flush_queue();
  });
  drv_run_ms(100);
  vout_scan scan;
  std::string why;
  ASSERT_TRUE(vout_model_scan(0, &scan, &why)) << why;
  // The size follows from the mode's active area: 841 - 122 + 1 = 720 columns and 518 - 36 + 1 =
  // 483 rows.
  EXPECT_EQ(scan.columns, 720);
  EXPECT_EQ(scan.rows, 483);
  // Y 255 -> 1020 clamped to 940; Cb 128 -> 512; Cr 16 -> 64.
  EXPECT_EQ(scan.samples[0], (vout_sample{940, 512, 64}));
}

// ---- Reset handshake and control bits ----

TEST(VoutReset, ResetDoneAtTheLastAllowedReadSucceedsAndNeverFailsAfterTheBoundWithBit4Set) {
  periph_boot([] {
    vout_model_set_reset_delay(2000);
    // The reads are counted as a difference, so those made during the boot do not matter.
    uint64_t r0 = vout_model_ctrl_reads();
    g_out.push_back(static_cast<uint32_t>(vout_reset(0)));
    g_out.push_back(static_cast<uint32_t>(vout_model_ctrl_reads() - r0));
    // With -1 the model never reports the reset done. The driver must give up after as many reads,
    // 2002, as the slowest successful reset took, which shows that the first case was right at the
    // bound.
    vout_model_set_reset_delay(-1);
    r0 = vout_model_ctrl_reads();
    g_out.push_back(static_cast<uint32_t>(vout_reset(0)));
    g_out.push_back(static_cast<uint32_t>(vout_model_ctrl_reads() - r0));
    g_out.push_back(reg(0x400) & 0x10);
    g_out.push_back(static_cast<uint32_t>(vout_reset(1)));
  });
  drv_run_ms(100);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0, 2002, static_cast<uint32_t>(-1), 2002, 0x10, static_cast<uint32_t>(-1)}));
  EXPECT_TRUE(drv_printed("VOUT0 init failed"));
}

TEST(VoutReset, ControlFieldsTestPatternsAndRefusals) {
  periph_boot([] {
    vout_reset(0);
    uint32_t all = 0xffffffff;
    // All ones show which bits the call takes over: 0 to 5, 11, 12 and 15 to 29 follow the
    // argument, the others must not.
    vout_set_ctrl_fields(0, &all);
    g_out.push_back(*vout_get_ctrl_shadow(0));
    g_out.push_back(reg(0x400));
    vout_test_pattern bad{4, 1, 2, {1, 2, 3, 4}};
    // Saved first, because a refused pattern must leave the register as it was and not half
    // written.
    uint32_t before = reg(0x438);
    g_out.push_back(static_cast<uint32_t>(vout_set_test_pattern(0, &bad)));
    g_out.push_back(reg(0x438) == before);
    vout_test_pattern b{8, 1, 1, {0x1, 0x2, 0x3, 0x4}};
    g_out.push_back(static_cast<uint32_t>(vout_set_test_pattern(0, &b)));
    g_out.push_back(reg(0x438));
    g_out.push_back(reg(0x458));
    g_out.push_back(static_cast<uint32_t>(vout_set_sync(0, 3, 1, 2)));
    g_out.push_back(static_cast<uint32_t>(vout_set_osd_mode(0, 3)));
    g_out.push_back(static_cast<uint32_t>(vout_set_osd_mode(0, 1)));
    g_out.push_back(reg(0x438) >> 11 & 1);
  });
  drv_run_ms(50);
  ASSERT_EQ(g_out.size(), 11u);
  // Bits 30-31 keep the shadow's reset value; 6-10 and 13-14 are not among the fields.
  EXPECT_EQ(g_out[0], 0x40000000u | 0x3fff9800u | 0x3fu);
  EXPECT_EQ(g_out[1], g_out[0]);
  EXPECT_EQ(g_out[2], static_cast<uint32_t>(-1));
  EXPECT_EQ(g_out[3], 1u);
  EXPECT_EQ(g_out[4], 0u);
  // The square size is stored less one from bit 19 up, so 8 becomes 7.
  EXPECT_EQ(g_out[5], (7u << 19) | (1u << 26) | (1u << 27));
  // The last of the four colours, read back to show that all of them were written.
  EXPECT_EQ(g_out[6], 4u);
  EXPECT_EQ(g_out[7], static_cast<uint32_t>(-1));
  EXPECT_EQ(g_out[8], static_cast<uint32_t>(-1));
  EXPECT_EQ(g_out[9], 0u);
  EXPECT_EQ(g_out[10], 1u);
  EXPECT_TRUE(drv_printed("The selected pattern does not exist"));
  EXPECT_TRUE(drv_printed("Unknown mode: 3"));
  EXPECT_TRUE(drv_printed("unsupport mode!"));
}

// ---- Standard modes ----

TEST(VoutStdModes, Format22ProgramsWhatFormat6DoesFormat12OnlyTheShadowAndNineNothing) {
  static std::vector<uint32_t> regs6, regs22;
  periph_boot([] {
    // Takes all 173 words from 0x400 to 0x6b0, so a difference in a register nobody thought of
    // shows up too.
    auto snap = [](std::vector<uint32_t>& v) {
      for (uint32_t off = 0x400; off <= 0x6b0; off += 4) v.push_back(reg(off));
    };
    vout_reset(0);
    vout_set_std_mode(0, 6, 0, 0);
    snap(regs6);
    g_out.push_back(std::string(vout_get_mode_info(0)->name) == "Digital TV 625I");
    // Format 22 must start from the same state as format 6. Without this reset, registers left
    // over from format 6 would hide what format 22 fails to write.
    vout_reset(0);
    vout_set_std_mode(0, 22, 0, 0);
    snap(regs22);
    vout_reset(0);
    uint32_t ctrl = reg(0x400);
    g_out.push_back(static_cast<uint32_t>(vout_set_std_mode(0, 12, 0, 0)));
    g_out.push_back(reg(0x400) == ctrl);
    g_out.push_back(*vout_get_ctrl_shadow(0));
    g_out.push_back(static_cast<uint32_t>(vout_set_std_mode(0, 9, 0, 0)));
    g_out.push_back(static_cast<uint32_t>(vout_set_std_mode(0, 17, 0, 0)));
    g_out.push_back(static_cast<uint32_t>(vout_set_std_mode(0, 18, 0, 1)));
    g_out.push_back(static_cast<uint32_t>(vout_setup_digital_output(0, 1, 0)));
    g_out.push_back(*vout_get_ctrl_shadow(0) & 0x20000f);
    g_out.push_back(static_cast<uint32_t>(vout_setup_bt656_output(0, 0)));
  });
  drv_run_ms(100);
  EXPECT_EQ(regs6, regs22);
  ASSERT_EQ(g_out.size(), 10u);
  EXPECT_EQ(g_out[0], 1u);
  EXPECT_EQ(g_out[1], 0u);
  EXPECT_EQ(g_out[2], 1u) << "format 12 writes no control word";
  // Works out to 0x440e000d: the mask keeps the reset value's bit 30, and the format's own bits
  // are added. The register itself stayed unchanged, so shadow and register differ after this
  // format.
  EXPECT_EQ(g_out[3], (0x40000000u & 0xe15e7ff0u) | 0x040e000du);
  EXPECT_EQ(g_out[4], 0u);
  EXPECT_EQ(g_out[5], static_cast<uint32_t>(-1));
  EXPECT_EQ(g_out[6], 0u);
  EXPECT_EQ(g_out[7], 0u);
  EXPECT_EQ(g_out[8], 0x200002u) << "data mode 1: bits 0-3 = 2 and bit 21";
  EXPECT_EQ(g_out[9], static_cast<uint32_t>(-1));
  EXPECT_TRUE(drv_printed("Format 17 is not supported"));
  EXPECT_TRUE(drv_printed("Not available for 480p bt656 8bits mode"));
  EXPECT_TRUE(drv_printed("The 656 format is not supported"));
}

TEST(VoutStdModes, APanelTimingWithAnUnsupportedStandardAndTheBackgroundColours) {
  periph_boot([] {
    vout_reset(0);
    vout_lcd_timing_t t{};
    t.std_timing = 1;
    t.data_mode = 3;
    g_out.push_back(static_cast<uint32_t>(vout_setup_lcd_timing(0, &t)));
    // The first three colours must reach the register as given, while a background of 0 must leave
    // the black 0x108080 there.
    for (uint32_t bg : {0xeb8080u, 0x29f06eu, 0x108080u, 0u}) {
      vout_lcd_timing_t p{};
      p.data_mode = 2;
      // The totals are stored less one elsewhere in the driver, so they are given real values here
      // and not left at zero.
      p.h_total = 100, p.v_total_top = p.v_total_bottom = 10;
      p.bg_color = bg;
      vout_setup_lcd_timing(0, &p);
      g_out.push_back(reg(0x428));
    }
  });
  drv_run_ms(50);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{static_cast<uint32_t>(-1), 0xeb8080, 0x29f06e, 0x108080, 0x108080}));
  EXPECT_TRUE(drv_printed("The format 3 is not supported"));
}

// ---- The panel and the encoder ----

TEST(Ili8960c, TheRegisterTableGoesOverSpiAsPackedWordsAndBrightnessSetsTwoRegisters) {
  periph_boot([] {
    spi_model_clear_frames();
    lcd_set_mode(0, 0x22, 0);
    // Mode 0x22 sends 25 words; the record is cleared again so that the later checks see just the
    // test's own writes.
    g_out.push_back(static_cast<uint32_t>(spi_model_frames().size()));
    spi_model_clear_frames();
    ili8960c_write_reg(0x4512);
    ili8960c_set_brightness(9, 7);
    // The arguments are value, register, width and shift. One bit at position 1 turns the table's
    // 0x2b01 into 0x2b03, which is both sent and kept in entry 21. The next call is refused
    // because 4 bits at position 5 pass the end of the byte, the one after because the table has
    // no register 0x77.
    g_out.push_back(static_cast<uint32_t>(ili8960c_update_reg_bits(1, 0x2b, 1, 1)));
    g_out.push_back(static_cast<uint32_t>(ili8960c_update_reg_bits(1, 0x2b, 4, 5)));
    g_out.push_back(static_cast<uint32_t>(ili8960c_update_reg_bits(1, 0x77, 1, 0)));
    // The channel is put above the 16-bit word, so 0x18512 is 0x8512 on channel 1. Four words for
    // five calls and two registers of brightness show that the refused updates sent nothing.
    for (const spi_frame_record& f : spi_model_frames()) g_out.push_back(f.tx | (f.channel << 16));
    g_out.push_back(ili8960c_table()[21]);
    g_out.push_back(static_cast<uint32_t>(lcd_set_mode(0, 0x23, 0)));
    g_out.push_back(static_cast<uint32_t>(lcd_call_spare10(0, 0xabcd)));
    g_out.push_back(static_cast<uint32_t>(lcd_set_mode(1, 0x22, 0)));
  });
  drv_run_ms(200);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{25, 0, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), 0x18512, 0x10340,
                                          0x10d55, 0x12b03, 0x2b03, static_cast<uint32_t>(-1), 0xab,
                                          static_cast<uint32_t>(-1)}));
  // The word 0x4512 was sent as 0x8512: bit 6 of the register number travels in bit 15. Register
  // 0x45 in the panel shows that both sides agree on this; numbers below 0x40 go out unchanged.
  EXPECT_EQ(lcd_panel_reg(0x45), 0x12);
  EXPECT_EQ(lcd_panel_reg(0x03), 0x40);
  EXPECT_EQ(lcd_panel_reg(0x0d), 0x55);
  // Written by the mode's table and not by the test, and like 0x45 a register number with bit 6
  // set.
  EXPECT_EQ(lcd_panel_reg(0x5a), 0x02);
  EXPECT_EQ(spi_channel_config(1)->frame_size & 0xf, 15);
  EXPECT_TRUE(drv_printed("reg param invalid"));
}

TEST(Ili8960c, AFieldShiftedPastTheValueByteNeverChangesTheRegisterOfItsEntry) {
  periph_boot([] {
    spi_model_clear_frames();
    g_out.push_back(static_cast<uint32_t>(ili8960c_update_reg_bits(0xff, 0x2b, 4, 4)));
    g_out.push_back(ili8960c_table()[21]);
    // The neighbouring entry is read to show that it is untouched. If 0xff << 4 = 0xff0 were
    // merged without cutting it to a byte, 0x2b01 would become 0x2ff1, a write to register 0x2f,
    // which this entry belongs to.
    g_out.push_back(ili8960c_table()[22]);
    for (const spi_frame_record& f : spi_model_frames()) g_out.push_back(f.tx);
  });
  drv_run_ms(100);
  // 0xff << 4 keeps its low byte 0xf0 over bits 0-3 of 0x01: register 0x2b, value 0xf1.
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0, 0x2bf1, 0x2f61, 0x2bf1}));
}

TEST(Ili8960c, AModeChangeWritesTheTableAgainWithEntry21ResetAndTheModeInformation) {
  periph_boot([] {
    // Clears bit 0, so entry 21 differs from its initial 0x01. The mode change then has to bring
    // 0x01 back, or a setting of one mode would leak into the next.
    ili8960c_update_reg_bits(0, 0x2b, 1, 0);
    g_out.push_back(lcd_panel_reg(0x2b));
    lcd_set_mode(0, 0x26, 7);
    g_out.push_back(lcd_panel_reg(0x2b));
    vout_mode_info* mi = vout_get_mode_info(0);
    g_out.push_back(mi->mode);
    g_out.push_back(mi->width);
    g_out.push_back(mi->height);
    g_out.push_back(mi->kind);
    // The 7 is the format argument of lcd_set_mode, handed on unchanged.
    g_out.push_back(mi->format);
    g_out.push_back(std::string(mi->name) == "AUO_ili8960c_UPS052_NTSC");
    g_out.push_back(reg(0x438) & 0x7ff);
  });
  drv_run_ms(200);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0x00, 0x01, 0x26, 320, 240, 4, 7, 1, 0x300}));
  EXPECT_TRUE(drv_printed("init_ili8960c_320_240"));
}

TEST(Dve, NtscWithTheVariantAndTheFormatSwitch) {
  periph_boot([] {
    g_out.push_back(static_cast<uint32_t>(tve_set_mode(0, 5, 0, 1)));
    g_out.push_back(reg(0xa8));
    g_out.push_back(reg(0xac));
    g_out.push_back(reg(0xc8));
    g_out.push_back(reg(0xd0) & 1);
    g_out.push_back(reg(0xbc));
    g_out.push_back(reg(0x164));
    g_out.push_back(tve_model_standard());
    g_out.push_back(static_cast<uint32_t>(tve_set_mode(0, 8, 0, 0)));
    vout_mode_info* mi = vout_get_mode_info(0);
    g_out.push_back(std::string(mi->name) == "Analog TV 1080I");
    // The rate counts whole pictures: 1080i50 has 50 fields a second and reports 25.
    g_out.push_back(mi->rate);
    tve_set_mode(0, 1, 3, 0);
    // A marker value: format 2 must leave this register alone, so 0x1234 survives, while format 1
    // sets it to 0.
    vout_write_reg(0, 0x430, 0x1234);
    g_out.push_back(static_cast<uint32_t>(tve_set_format(0, 2)));
    g_out.push_back(reg(0x430));
    tve_set_format(0, 1);
    g_out.push_back(reg(0x430));
    // An unsupported mode answers -1 and leaves bit 30 and bit 4 of the control word set. The PAL
    // mode set next must still succeed from that state.
    g_out.push_back(static_cast<uint32_t>(tve_set_mode(0, 9, 0, 0)));
    g_out.push_back(reg(0x400) & 0xc0000010);
    tve_set_mode(0, 6, 0, 0);
    g_out.push_back(tve_model_standard());
    g_out.push_back(reg(0x430));
    g_out.push_back(reg(0x4ac) & 0xfff);
  });
  drv_run_ms(200);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0, 0x7e, 0x7e, 0, 0, 0x08, 0x54, TVE_NTSC, 0, 1, 25, 0, 0x1234, 0,
                                          static_cast<uint32_t>(-1), 0x40000010, TVE_PAL, 0x040b781a, 0x458}));
  EXPECT_TRUE(drv_printed("Unsupported TVE mode"));
}

}   // namespace
