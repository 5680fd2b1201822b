// The TLV320AIC3101 driver and the codec control layer on the codec model: the register file after the
// start-up, converters that never come up, the rate table, outputs, bypass and notch, and the lock
// whose bounded wait lets the next caller through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chips/tlv320aic3101.h"
#include "tests/src/drivers/periph/periph_harness.h"
#include "sim.h"
#include "soc/i2c.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/drivers/audio/tlv320aic3101.h"

namespace {

// Page 0 after the start-up (audio_hw_init: the codec's initialisation and the sample-rate
// configuration), every register not named here 0.
struct reg_value {
  uint8_t reg, value;
};
// The test copies these pairs over an array of 128 zeros, so a register missing from the list must
// read 0. A changed start-up sequence needs its final register values here, not its order of
// writes.
constexpr reg_value AFTER_INIT[] = {
    {2, 0x66},  {7, 0x0a},  {9, 0x08},  {12, 0x3a}, {14, 0x80}, {15, 0x7f}, {16, 0x7f}, {19, 0x7c},
    {21, 0x80}, {22, 0x84}, {24, 0x78}, {25, 0x40}, {26, 0x80}, {27, 0x80}, {29, 0x80}, {30, 0x80},
    {34, 0xdd}, {35, 0xdd}, {37, 0xc0}, {40, 0x02}, {42, 0x84}, {47, 0x80}, {51, 0x9d}, {64, 0x80},
    {65, 0x9d}, {82, 0x80}, {86, 0x0c}, {92, 0x80}, {93, 0x0c},
};

void start_audio() {
  aud_adda_init();
  audio_hw_init();
}

TEST(Tlv320aic3101, RegisterFileAfterTheStartUpEqualsTheInitialisationSet) {
  // Static because the boot body is a lambda without captures: it can hand results to the checks
  // only through objects of static storage. The other tests here do the same.
  static uint32_t initialised;
  periph_boot([] {
    start_audio();
    initialised = tlv320aic3101_initialised;
  });
  drv_run_ms(1000);
  EXPECT_EQ(initialised, 1u);
  uint8_t expected[128] = {};
  for (const reg_value& r : AFTER_INIT) expected[r.reg] = r.value;
  // Registers 36 and 94 hold the chip's converter status rather than settings, so they are left
  // out of the comparison; the printed flag lines below are checked instead.
  for (int r = 0; r < 128; r++)
    if (r != 36 && r != 94) {
      EXPECT_EQ(tlv320aic3101_model_reg(0, uint8_t(r)), expected[r]) << "register " << r;
    }
  EXPECT_TRUE(drv_printed("TLV320AIC3101 ADC flag (0x44)"));
  EXPECT_TRUE(drv_printed("TLV320AIC3101 DAC flag (0xc0)"));
  EXPECT_TRUE(drv_printed("IIS flag (0x00)"));
  EXPECT_EQ(drv_count_printed("TLV320AIC3101 init fail [1]!!!"), 0);
  // One reset means the first attempt succeeded and the rate configuration found the codec
  // initialised. Had it not, the rate configuration would have reset it again, as the next test
  // shows.
  EXPECT_EQ(tlv320aic3101_model_soft_resets(), 1u);
}

TEST(Tlv320aic3101, ConvertersThatNeverComeUpGetThreeAttemptsAndTheNextRateSetUpTriesAgain) {
  static uint32_t after_init;
  static sim_time_t took;
  static uint64_t resets_after_init;
  periph_boot([] {
    // 100 is far more than three attempts can use up, so none succeeds. Setting it back to 0
    // before the rate set-up lets that one through.
    tlv320aic3101_model_fail_power_ups(100);
    sim_time_t t0 = sim_now();
    tlv320aic3101_init();
    took = sim_now() - t0;
    after_init = tlv320aic3101_initialised;
    resets_after_init = tlv320aic3101_model_soft_resets();
    tlv320aic3101_model_fail_power_ups(0);
    tlv320aic3101_sfreq_conf();
  });
  drv_run_ms(2000);
  EXPECT_EQ(after_init, 0u);
  EXPECT_EQ(resets_after_init, 3u);
  // The floor is 3 * 225 + 2 * 2 = 679 ms of simulated time, which leaves room in the 2000 ms run
  // for the later rate set-up.
  EXPECT_GE(took, 3 * 225 * SIM_MS + 2 * 2 * SIM_MS);
  EXPECT_EQ(drv_count_printed("TLV320AIC3101 init fail [1]!!!"), 1);
  EXPECT_EQ(drv_count_printed("TLV320AIC3101 init fail [2]!!!"), 1);
  // The third failure prints no message of its own; it shows only in the flag staying 0.
  EXPECT_EQ(drv_count_printed("TLV320AIC3101 init fail [3]!!!"), 0);
  EXPECT_EQ(drv_count_printed("TLV320AIC3101 DAC flag (0x00)"), 3);
  EXPECT_TRUE(drv_printed("tlv320aic3101_sfreq_conf() to reset "));
  // Three resets from the failed initialisation plus one from the rate set-up.
  EXPECT_EQ(tlv320aic3101_model_soft_resets(), 4u);
  EXPECT_EQ(tlv320aic3101_initialised, 1u);
}

TEST(Tlv320aic3101, TwoFailedAttemptsAndASuccessfulThirdLeaveItInitialised) {
  static uint32_t flag;
  periph_boot([] {
    // Two failures use up attempts 1 and 2, so success comes on the last attempt allowed, with one
    // soft reset for each.
    tlv320aic3101_model_fail_power_ups(2);
    tlv320aic3101_init();
    flag = tlv320aic3101_initialised;
  });
  drv_run_ms(2000);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(drv_count_printed("TLV320AIC3101 init fail [2]!!!"), 1);
  EXPECT_EQ(tlv320aic3101_model_soft_resets(), 3u);
}

TEST(Tlv320aic3101, RateTableAndOversampling) {
  struct rate_case {
    uint32_t rate;
    uint8_t cfg0, cfg1;
    int over;
    uint32_t supported;
  };
  // An unsupported rate, here 96000 and 0, gives 0xff in both configuration bytes, -1 for the
  // oversampling and 48000 as the rate to use instead.
  static const rate_case CASES[] = {
      {48000, 2, 1, 256, 48000}, {44100, 3, 1, 256, 44100},      {32000, 6, 1, 256, 32000},  {24000, 7, 1, 256, 24000},
      {22050, 8, 1, 256, 22050}, {16000, 11, 1, 256, 16000},     {12000, 12, 1, 256, 12000}, {11025, 13, 1, 256, 11025},
      {8000, 14, 1, 256, 8000},  {96000, 0xff, 0xff, -1, 48000}, {0, 0xff, 0xff, -1, 48000},
  };
  static std::vector<std::string> bad;
  periph_boot([] {
    aud_adda_init();
    for (const rate_case& c : CASES) {
      // The starting values match no expected result, so a lookup that leaves its output unwritten
      // is caught. The flag must become 0 even for an unsupported rate.
      uint8_t cfg[2] = {0, 0}, flag = 7;
      aud_adda_get_sfreq_cfg(c.rate, cfg);
      int over = aud_adda_get_oversampling(c.rate);
      uint32_t sup = aud_adda_get_supported_sfreq(c.rate, &flag);
      if (cfg[0] != c.cfg0 || cfg[1] != c.cfg1 || over != c.over || sup != c.supported || flag != 0)
        bad.push_back(std::to_string(c.rate));
    }
    uint8_t config = 0x5a;
    aud_adda_get_config(&config);
    if (config != 0x5a) bad.push_back("get_config changed the caller's byte");
  });
  drv_run_ms(100);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(bad.empty()) << bad.front();
}

TEST(Tlv320aic3101, OutputMasksBypassAndNotch) {
  static std::vector<std::string> after;
  static std::string bypass_trace, notch_off_trace;
  periph_boot([] {
    start_audio();
    auto regs = [] {
      char b[64];
      snprintf(b, sizeof b, "%02x %02x %02x", tlv320aic3101_model_reg(0, 65), tlv320aic3101_model_reg(0, 86),
               tlv320aic3101_model_reg(0, 93));
      after.push_back(b);
    };
    // The masks run one after another on the same board, so each starts from the registers the
    // last one left. Mask 4 turns 9d 04 04 into 94 0d 0d: bits 0 and 3 (0x09) are cleared in
    // register 65 and set in 86 and 93.
    aud_adda_set_output(1);
    regs();
    aud_adda_set_output(4);
    regs();
    // Clearing the trace here limits the text stored as after[3] to the bus traffic of mask 2.
    i2c_model_clear_trace();
    aud_adda_set_output(2);
    regs();
    after.push_back(i2c_model_trace_text());
    aud_adda_set_output(0xf);
    regs();
    i2c_model_clear_trace();
    tlv320aic3101_set_bypass(2);
    bypass_trace = i2c_model_trace_text();
    aud_adda_bypass_on();
    char b[64];
    snprintf(b, sizeof b, "%02x %02x %02x %02x", tlv320aic3101_model_reg(0, 88), tlv320aic3101_model_reg(0, 91),
             tlv320aic3101_model_reg(0, 63), tlv320aic3101_model_reg(0, 67));
    after.push_back(b);
    tlv320aic3101_set_notch(1);
    i2c_model_clear_trace();
    tlv320aic3101_set_notch(0);
    notch_off_trace = i2c_model_trace_text();
  });
  drv_run_ms(1000);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[0], "9d 04 04");
  EXPECT_EQ(after[1], "94 0d 0d");
  EXPECT_EQ(after[2], "94 0d 0d");
  EXPECT_EQ(after[3], "") << "mask bit 1 writes nothing";
  EXPECT_EQ(after[4], "94 ff ff") << "mask 0xf ends with register 65's bits 0 and 3 clear, 86's and 93's set";
  EXPECT_EQ(after[5], "80 80 80 80");
  EXPECT_EQ(bypass_trace, "");
  EXPECT_TRUE(drv_printed("tlv320aic3101_set_bypass has wrong parameter !!!"));
  // Each write is start, address byte 0x30 (device 0x18, writing), register, value, stop. No page
  // is selected first, so switching the notch on must have gone back to page 0, or these writes
  // would land in page 1.
  EXPECT_EQ(notch_off_trace, "S 30 0c 00 P S 30 6b 00 P");
  EXPECT_EQ(tlv320aic3101_model_reg(0, 0), 0u) << "the notch ends on page 0";
  // Switching off wrote nothing to page 1, so these values are still those written when the notch
  // was switched on.
  EXPECT_EQ(tlv320aic3101_model_reg(1, 1), 0x7du);
  EXPECT_EQ(tlv320aic3101_model_reg(1, 27), 0x7du);
  EXPECT_EQ(tlv320aic3101_model_reg(1, 52), 0x4bu);
  EXPECT_TRUE(drv_printed("Enable Notch Filter"));
  EXPECT_TRUE(drv_printed("Disable Notch Filter"));
}

// A holder that keeps the flag 50 ms: the next caller is let through at 10 ms with the message, and
// the flag is free once both are done.
sim_time_t g_waiter_through;
uint32_t g_flag_after;

void holder(VP_INT) {
  FLGPTN got;
  // The lock is free while bit 0 is set: this wait takes it and set_flg gives it back. The 50 ms
  // hold outlasts the caller's 10 ms bound.
  twai_flg(aud_adda_flag_id(), 1, TWF_ANDW, &got, TMO_FEVR);
  dly_tsk(50);
  set_flg(aud_adda_flag_id(), 1);
}

TEST(AudAdda, ALockHeldTooLongLetsTheNextCallerThroughAtTheBound) {
  periph_boot([] {
    aud_adda_init();
    T_CTSK c{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(holder), 5, 4096, nullptr};
    acre_tsk(&c);   // a higher priority: it takes the flag at once
    // The clock starts once the holder sleeps with the lock taken, so the time measured is the
    // caller's wait alone.
    sim_time_t t0 = sim_now();
    aud_adda_mute();
    g_waiter_through = sim_now() - t0;
    // 100 ms outlasts the holder's 50 ms, so the flag is read after both tasks have finished with
    // it.
    dly_tsk(100);
    T_RFLG r;
    ref_flg(aud_adda_flag_id(), &r);
    g_flag_after = r.flgptn;
  });
  drv_run_ms(500);
  EXPECT_GE(g_waiter_through, 10 * SIM_MS);
  // Staying under 20 ms shows that the bound let the caller through, not the holder's release at
  // 50 ms.
  EXPECT_LT(g_waiter_through, 20 * SIM_MS);
  EXPECT_EQ(drv_count_printed("Wait aud adda Flag TimeOut"), 1);
  EXPECT_EQ(g_flag_after, 1u);
  EXPECT_FALSE(drv_printed("Set aud adda Flag Fail"));
}

TEST(AudAdda, CallersOneAfterAnotherNeverWait) {
  static sim_time_t took;
  periph_boot([] {
    aud_adda_init();
    sim_time_t t0 = sim_now();
    for (int i = 0; i < 5; i++) {
      aud_adda_clock_changed();
      aud_adda_path_setup();
      aud_adda_rate_update();
      aud_adda_format_update();
      aud_adda_ext_setup();
      codec_set_input_gain(3);
    }
    took = sim_now() - t0;
  });
  drv_run_ms(100);
  // These are 30 calls in under 1 ms. A single call that failed to give the lock back would cost
  // the next one its 10 ms wait.
  EXPECT_LT(took, SIM_MS);
  EXPECT_FALSE(drv_printed("Wait aud adda Flag TimeOut"));
}

}   // namespace
