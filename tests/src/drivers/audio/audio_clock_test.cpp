// Audio clocking: every entry of the audio PLL table gives its master clock by the PLL's formula; the
// nine sample rates program a PLL and a bit-clock divider that run the I2S block at the rate; the
// reference falls back to the first row when unknown; a repeated request programs nothing; the I2S
// format and clock words follow the configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "io.h"
#include "tests/src/drivers/periph/periph_harness.h"
#include "sim.h"
#include "soc/i2s.h"
#include "soc/rct.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/drivers/soc/rct.h"

namespace {

constexpr uint32_t RCT = 0x70170000u;
constexpr uint32_t I2S = 0x6000a000u;

// The PLL's output by the formula: ref x (INT + 1 + FRAC / 2^32) x (SDIV + 1) / (SOUT + 1) / pre / post,
// the fraction signed.
double pll_formula(uint32_t ref, const audio_pll_entry& e) {
  double m = ((e.ctrl >> 24) & 0x7f) + 1 + static_cast<int32_t>(e.frac) / 4294967296.0;
  double sdiv = ((e.ctrl >> 12) & 0xf) + 1, sout = ((e.ctrl >> 16) & 0xf) + 1;
  return ref * m * sdiv / sout / (e.prediv & 0xffff) / (e.postdiv & 0xffff);
}

TEST(AudioPllTable, EveryEntryGivesItsMasterClockFromItsReference) {
  for (int r = 0; r < AUDIO_PLL_REFS; r++)
    for (int c = 0; c < AUDIO_MCLKS; c++) {
      const audio_pll_entry& e = audio_pll_entry_at(r, c);
      EXPECT_NEAR(pll_formula(audio_pll_ref_hz[r], e), audio_mclk_hz[c], 0.01)
          << "reference " << audio_pll_ref_hz[r] << " master clock " << audio_mclk_hz[c];
      EXPECT_EQ(e.ctrl & 1u, 0u) << "the load bit is the programming's last step";
    }
  const audio_pll_entry& a = audio_pll_entry_at(2, 2);
  EXPECT_EQ(a.prediv, 0x00010011u);
  EXPECT_EQ(a.postdiv, 0x00010001u);
  EXPECT_EQ(a.frac, 0x7949801eu);
  EXPECT_EQ(a.ctrl, 0x0e031108u);
  const audio_pll_entry& b = audio_pll_entry_at(0, 0);
  EXPECT_EQ(b.prediv, 0x0001000bu);
  EXPECT_EQ(b.frac, 0x098ead66u);
  EXPECT_EQ(b.ctrl, 0x1d031108u);
}

struct rate_case {
  uint32_t rate;
  uint8_t frame_bits;
  uint16_t clock_word;   // with bit 10, which the codec start-up sets
};
constexpr rate_case RATES[] = {
    {8000, 32, 0x7c3},  {11025, 32, 0x7c3}, {12000, 32, 0x7c3}, {16000, 32, 0x7c3},
    {22050, 32, 0x7c3}, {24000, 32, 0x7c3}, {32000, 32, 0x7c3}, {44100, 32, 0x7c3},
    {48000, 32, 0x7c3}, {48000, 64, 0x7c1}, {8000, 64, 0x7c1},
};

struct rate_result {
  uint32_t mclk_model, mclk_nominal, clock_word, i2s_rate, pll_ctrl, pll_frac, pll_pre;
  bool locked;
};
rate_case g_case;
rate_result g_result;

int mclk_index_of(uint32_t hz) {
  for (int i = 0; i < AUDIO_MCLKS; i++)
    if (audio_mclk_hz[i] == hz) return i;
  return -1;
}

TEST(AudioClock, EachSampleRateRunsTheI2sBlockAtThatRateFrom256TimesItsMasterClock) {
  for (const rate_case& rc : RATES) {
    SCOPED_TRACE(testing::Message() << rc.rate << " Hz, " << int(rc.frame_bits) << "-bit frames");
    int index = mclk_index_of(256 * rc.rate);
    ASSERT_GE(index, 0);
    EXPECT_EQ(audio_mclk_hz[index], 256 * rc.rate);
    // Each rate on a fresh board, as the audio start-up brings it up.
    ASSERT_EXIT(
        {
          g_case = rc;
          periph_boot([] {
            audio_if_cfg.sample_rate = g_case.rate;
            audio_if_cfg.frame_bits = g_case.frame_bits;
            audio_if_cfg.divider_index = 1;
            audio_if_cfg.pll_request->source = 0;
            audio_if_cfg.pll_request->mclk_index = static_cast<uint8_t>(mclk_index_of(256 * g_case.rate));
            aud_adda_init();
            audio_hw_init();
            i2s_rx_enable();
            g_result.mclk_model = rct_audio_hz();
            g_result.mclk_nominal = audio_get_mclk_freq();
            g_result.clock_word = readl(I2S + 0x20);
            g_result.i2s_rate = i2s_model_sample_rate();
            g_result.pll_ctrl = readl(RCT + 0x54);
            g_result.pll_frac = readl(RCT + 0x58);
            g_result.pll_pre = readl(RCT + 0x5c);
            g_result.locked = rct_audio_pll_locked();
          });
          drv_run_ms(1000);
          const audio_pll_entry& e = audio_pll_entry_at(2, mclk_index_of(256 * g_case.rate));
          bool ok = g_result.mclk_model == 256 * g_case.rate && g_result.mclk_nominal == 256 * g_case.rate &&
                    g_result.clock_word == g_case.clock_word && g_result.i2s_rate == g_case.rate &&
                    g_result.pll_ctrl == (e.ctrl | 1u) && g_result.pll_frac == e.frac && g_result.pll_pre == e.prediv &&
                    g_result.locked;
          if (!ok)
            fprintf(stderr, "mclk %u nominal %u clock 0x%x rate %u ctrl 0x%08x frac 0x%08x pre 0x%08x locked %d\n",
                    g_result.mclk_model, g_result.mclk_nominal, g_result.clock_word, g_result.i2s_rate,
                    g_result.pll_ctrl, g_result.pll_frac, g_result.pll_pre, g_result.locked);
          exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

uint32_t g_pre;
sim_time_t g_first, g_second, g_third;

TEST(AudioClock, AnUnknownReferencePrintsAndUsesTheFirstRow) {
  periph_boot([] {
    rct_set_alt_ref_freq(26000000);
    audio_pll_set(1, 0);
    g_pre = readl(RCT + 0x5c);
  });
  drv_run_ms(200);
  EXPECT_TRUE(drv_printed("Unsupport Audio PLL Source CLK Rate"));
  EXPECT_EQ(g_pre, audio_pll_entry_at(0, 0).prediv);
}

TEST(AudioClock, ApplyProgramsOnlyWhatChanged) {
  periph_boot([] {
    audio_if_cfg.pll_request->source = 0;
    audio_if_cfg.pll_request->mclk_index = 2;
    sim_time_t t0 = sim_now();
    audio_pll_apply();
    sim_time_t t1 = sim_now();
    audio_pll_apply();
    sim_time_t t2 = sim_now();
    // Source 2: a changed alternative reference is not a reason to program again.
    rct_set_alt_ref_freq(24000000);
    audio_if_cfg.pll_request->source = 2;
    audio_pll_apply();
    sim_time_t t3 = sim_now();
    rct_set_alt_ref_freq(96000000);
    audio_pll_apply();
    g_first = t1 - t0;
    g_second = t2 - t1;
    g_third = sim_now() - t3;
    g_pre = readl(RCT + 0x5c);
  });
  drv_run_ms(200);
  EXPECT_GE(g_first, 5 * SIM_MS) << "the programming waits a millisecond at each of five steps";
  EXPECT_LT(g_second, SIM_MS);
  EXPECT_LT(g_third, SIM_MS);
  EXPECT_EQ(g_pre, audio_pll_entry_at(1, 2).prediv) << "source 2 programmed once, from the 24 MHz row";
}

// The reference the audio PLL sees at each clock change during one programming.
std::vector<uint32_t>* g_refs = new std::vector<uint32_t>;
void record_ref(void*) { g_refs->push_back(rct_audio_ref_hz()); }
std::vector<uint32_t> g_rising, g_falling;

TEST(AudioClock, ARisingReferenceSwitchesAfterTheProgrammingAFallingOneBefore) {
  periph_boot([] {
    rct_on_clock_change(record_ref, nullptr);
    audio_pll_set(0, 2);
    rct_set_alt_ref_freq(95904096);
    g_refs->clear();
    audio_pll_set(1, 2);   // 27 MHz -> 95.9 MHz: rising
    g_rising = *g_refs;
    g_refs->clear();
    audio_pll_set(0, 2);   // back to the crystal: falling
    g_falling = *g_refs;
  });
  drv_run_ms(200);
  ASSERT_GE(g_rising.size(), 2u);
  ASSERT_GE(g_falling.size(), 2u);
  // Rising: the PLL takes the new row on the old reference, then the select bytes move.
  EXPECT_EQ(g_rising.front(), RCT_REF_HZ);
  EXPECT_NE(g_rising.back(), RCT_REF_HZ);
  // Falling: the select bytes move first, so the PLL is never fed the new row from the old reference.
  EXPECT_EQ(g_falling.front(), RCT_REF_HZ);
  EXPECT_EQ(g_falling.back(), RCT_REF_HZ);
}

TEST(AudioClock, APllThatNeverLocksIsReprogrammed2000TimesAndReported) {
  static sim_time_t took;
  static uint32_t mclk;
  periph_boot([] {
    rct_model_audio_pll_never_locks(true);
    sim_time_t t0 = sim_now();
    audio_pll_set(0, 3);
    took = sim_now() - t0;
    mclk = audio_get_mclk_freq();
  });
  drv_run_ms(40000);
  EXPECT_TRUE(drv_printed("audio pll lock fail!!!!!!!!!!!"));
  // Each programming waits five times at least a millisecond (each under two ticks): the first and 2000 more.
  EXPECT_GE(took, 2001 * 5 * SIM_MS);
  EXPECT_LT(took, 2001 * 10 * SIM_MS);
  EXPECT_EQ(mclk, 11289600u) << "the nominal clock is recorded all the same";
}

struct format_case {
  uint8_t frame_bits, wide, format, divider, clock_mode;
  uint32_t width, offset, wide_reg, slots, clock, reg08;
};
constexpr format_case FORMATS[] = {
    {64, 0, 0, 2, 0, 15, 15, 0, 0, 0x3c2, 0x28},  {32, 0, 0, 2, 1, 15, 0, 0, 0, 0x3c5, 0x20},
    {64, 1, 1, 2, 0, 23, 7, 1, 0, 0x3c2, 0x28},   {64, 1, 3, 8, 0, 23, 0, 1, 0, 0x3d1, 0x28},
    {64, 0, 6, 0, 0, 15, 15, 0, 64, 0x3c0, 0x28},
};
format_case g_fmt;
uint32_t g_regs[7];

TEST(I2s, FormatAndClockWordsFollowTheConfiguration) {
  for (const format_case& fc : FORMATS) {
    SCOPED_TRACE(testing::Message() << "format " << int(fc.format) << ", " << int(fc.frame_bits) << "-bit frames");
    ASSERT_EXIT(
        {
          g_fmt = fc;
          periph_boot([] {
            audio_if_cfg.frame_bits = g_fmt.frame_bits;
            audio_if_cfg.wide = g_fmt.wide;
            audio_if_cfg.format = g_fmt.format;
            audio_if_cfg.divider_index = g_fmt.divider;
            audio_if_cfg.clock_mode = g_fmt.clock_mode;
            i2s_init();
            i2s_set_clk_bit10();
            i2s_set_clock();   // bit 10 survives a rewrite
            uint32_t offs[] = {0x0c, 0x10, 0x50, 0x14, 0x20, 0x08, 0x44};
            for (int i = 0; i < 7; i++) g_regs[i] = readl(I2S + offs[i]);
          });
          drv_run_ms(300);
          bool ok = g_regs[0] == g_fmt.width && g_regs[1] == g_fmt.offset && g_regs[2] == g_fmt.wide_reg &&
                    g_regs[3] == g_fmt.slots && g_regs[4] == (g_fmt.clock | 0x400) && g_regs[5] == g_fmt.reg08 &&
                    g_regs[6] == 8;
          if (!ok)
            fprintf(stderr, "width %u offset %u wide %u slots %u clock 0x%x reg08 0x%x thr %u\n", g_regs[0], g_regs[1],
                    g_regs[2], g_regs[3], g_regs[4], g_regs[5], g_regs[6]);
          exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(I2s, DisablingAReceiverThatKeepsReceivingDrains256WordsAndReports) {
  static uint32_t left;
  periph_boot([] {
    aud_adda_init();
    audio_hw_init();
    i2s_rx_enable();
    dly_tsk(5);   // the receive FIFO fills up
    i2s_model_rx_flood(true);
    i2s_rx_disable();
    left = i2s_model_rx_fill();
  });
  drv_run_ms(1000);
  ASSERT_GT(left, 0u);
  char text[64];
  snprintf(text, sizeof text, "ERROR!! I2S_RX_FIFO_CNTR_REG: 0x%x", left);
  EXPECT_TRUE(drv_printed(text));
}

TEST(I2s, DisablingAQuietReceiverEmptiesItsFifoWithoutAReport) {
  static uint32_t left;
  periph_boot([] {
    aud_adda_init();
    audio_hw_init();
    i2s_rx_enable();
    dly_tsk(5);
    i2s_rx_disable();
    left = i2s_model_rx_fill();
  });
  drv_run_ms(1000);
  EXPECT_EQ(left, 0u);
  for (const std::string& l : drv_prints()) EXPECT_EQ(l.find("I2S_RX_FIFO"), std::string::npos) << l;
}

}   // namespace
