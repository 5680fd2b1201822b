// PWM and motor pattern driver on the PWM model: period words from levels, the generator pairs, the
// refusals before start-up and for unknown outputs, and the motor divider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io.h"
#include "periph_harness.h"
#include "soc/pwm.h"
#include "src/drivers/periph/pwm.h"

namespace {

// Filled by the boot bodies in the order they run and compared whole afterwards, so each test
// needs it empty at its start.
std::vector<uint32_t> g_out;

TEST(Pwm, LevelsGiveThePeriodWordAndReadBackAsOnTicksMinusOne) {
  periph_boot([] {
    // The word holds the on ticks less one in its upper half and the off ticks less one in its
    // lower: 30 and 70 give 0x001d and 0x0045. Level 40 keeps the total of 100, so it gives 0x0027
    // and 0x003b.
    pwm_config_levels(0, 30, 70, 100);
    g_out.push_back(readl(PWM0_BASE));
    pwm_set_lvl(0, 40);
    g_out.push_back(readl(PWM0_BASE));
    g_out.push_back(pwm_get_lvl(0));
    pwm_config_levels(3, 30, 70, 100);
    pwm_set_lvl(3, 10);
    // Here the on field starts at bit 10 instead: level 10 of 100 gives 9 << 10 with 89 below it.
    g_out.push_back(readl(PWM_MOTOR_BASE + 0x310));
    g_out.push_back(pwm_get_lvl(4));   // the pair's generator
    pwm_enable(3);
  });
  drv_run_ms(100);
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0x001d0045, 0x0027003b, 39, (9u << 10) | 89u, 9}));
  // Only output 3 was configured and enabled, yet the wave is read at output 4, since both run
  // from one generator.
  pwm_model_wave w = pwm_model_output(4);
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.on_ticks, 10u);
  EXPECT_EQ(w.off_ticks, 90u);
}

TEST(Pwm, UnknownOutputChangesNothing) {
  periph_boot([] {
    pwm_enable(5);
    // An unknown output reads as 0xffff, whereas a read before start-up gives 0, as the next test
    // shows.
    g_out.push_back(pwm_get_lvl(7));
  });
  drv_run_ms(100);
  EXPECT_TRUE(drv_printed("Unknow PWM ID"));
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0xffff}));
  for (int o = 0; o < 5; o++) EXPECT_FALSE(pwm_model_output(o).enabled);
}

TEST(Pwm, OperationsBeforeInitSayWhoCalledAndDoNothing) {
  periph_options opt;
  // Leaving out the drivers stage is what keeps pwm_init from having run.
  opt.drivers = false;
  periph_boot(
      [] {
        pwm_enable(0);
        pwm_set_lvl(0, 3);
        g_out.push_back(pwm_get_lvl(0));
      },
      opt);
  drv_run_ms(100);
  EXPECT_TRUE(drv_printed("pwm_enable() called before pwm_init() is done"));
  EXPECT_TRUE(drv_printed("pwm_set_lvl() called before pwm_init() is done"));
  EXPECT_TRUE(drv_printed("pwm_get_lvl() called before pwm_init() is done"));
  EXPECT_EQ(g_out, (std::vector<uint32_t>{0}));
}

TEST(Pwm, InvertedOutputDrivesTheComplementaryPin) {
  periph_boot([] {
    pwm_cfg c{0, 50, 50, 100, 2, 1, 0, 1};
    pwm_config(1, &c);
    pwm_enable(1);
  });
  drv_run_ms(100);
  EXPECT_TRUE(pwm_model_output(1).complementary);
  EXPECT_TRUE(pwm_model_output(1).enabled);
}

// Output 0's control register holds the pulse divider less one in bits 1-31: a wider divider would
// lose its top bit and run the output at another rate, so the whole configuration is refused.
TEST(Pwm, PulseDividerWiderThanOutput0sRegisterIsRefusedAndChangesNothing) {
  // The body is a plain function pointer, so its lambda cannot capture; statics carry the values
  // out.
  static pwm_cfg kept, after;
  static pwm_model_wave before;
  periph_boot([] {
    pwm_config_clocks(0, 2, 3, 0);
    pwm_get_config(0, &kept);
    before = pwm_model_output(0);
    // The last argument changes along with the divider, so a configuration applied in part would
    // show in sync_to_vin. The largest divider is 2147483648, as 31 bits hold it less one.
    pwm_config_clocks(0, 2, PWM0_PULSE_DIV_MAX + 1u, 1);
    pwm_get_config(0, &after);
  });
  drv_run_ms(100);
  EXPECT_TRUE(drv_printed("pwm_config(): pulse divider 2147483649 does not fit output 0"));
  EXPECT_EQ(before.pulse_div, 3u);
  EXPECT_EQ(pwm_model_output(0).pulse_div, 3u);
  EXPECT_FALSE(pwm_model_output(0).sync_to_vin);
  EXPECT_EQ(after.pulse_div, kept.pulse_div);
  EXPECT_EQ(after.sync_to_vin, kept.sync_to_vin);
}

struct divider_case {
  uint32_t rate;
  uint32_t divider;
};
// The values fit base over rate, rounded to nearest, less one, within 0 to 4095: 13183 / 6592
// rounds to 2 and gives 1, and 13183 / 100 rounds to 132 and gives 131. At 2 * 13183 + 1 the
// quotient falls just under a half and rounds to 0, which ends at 4095 like a rate of 0.
TEST(Motor, DividerFromTheRate) {
  for (divider_case c : {divider_case{13183, 0}, {1, 4095}, {2 * 13183 + 1, 4095}, {6592, 1}, {100, 131}, {0, 4095}})
    EXPECT_EQ(motor_divider(13183, c.rate), c.divider) << c.rate;
}

TEST(Motor, ConfigWritesDividerPatternAndStartKeepsTheControlBits) {
  periph_boot([] {
    static motor_pattern p{8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    motor_config(2, &p, 13183, 1, 0x12, 0x34);
    motor_start(2, 0x0001);
    // Must be read before motor_stop, as the model is seen stopped by the time the test looks at
    // it.
    g_out.push_back(motor_model_get(2).running);
    motor_stop(2);
  });
  drv_run_ms(100);
  ASSERT_EQ(g_out, (std::vector<uint32_t>{1}));
  motor_model_unit u = motor_model_get(2);
  EXPECT_EQ(u.divider, 0u);
  EXPECT_EQ(u.length, 8u);
  // The length is 8, but the tenth pattern word is written too.
  EXPECT_EQ(u.pattern[9], 10u);
  EXPECT_FALSE(u.running);
  // 0x34 sits from bit 24 and 0x12 from bit 16, with bit 31 set as well; starting and stopping
  // have left them in place.
  EXPECT_EQ(u.control, 0xb4120000u);
}

}   // namespace
