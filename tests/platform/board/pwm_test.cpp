// The PWM and motor-pattern model through its registers: the waveform each output drives from its
// period and control words, the generator pairs, the motor units' programming.
#include <gtest/gtest.h>

#include "board_run.h"
#include "io.h"
#include "soc/pwm.h"

namespace pwm_test {

void board() {
  board_config cfg;
  board_create(cfg);
}

TEST(PwmModel, OutputZeroDrivesItsPeriodWordWhenEnabled) {
  board();
  writel(PWM0_BASE + 0x00, 0x0027003b);   // on 40, off 60
  // The pulse divider sits above bit 0 and is stored less one, so dividing by 2 writes 1 << 1; bit
  // 0 asks for the sync to VIN checked below.
  writel(PWM0_BASE + 0x08, (2u - 1u) << 1 | 1u);
  pwm_model_wave w = pwm_model_output(0);
  EXPECT_FALSE(w.enabled);
  writel(PWM0_BASE + 0x04, 1);
  w = pwm_model_output(0);
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.on_ticks, 40u);
  EXPECT_EQ(w.off_ticks, 60u);
  EXPECT_TRUE(w.sync_to_vin);
  EXPECT_EQ(w.pulse_div, 2u);
  EXPECT_EQ(readl(PWM0_BASE + 0x00), 0x0027003bu) << "the period word reads back";
}

TEST(PwmModel, GeneratorsServeTheirOutputPairs) {
  board();
  // Both counts are stored less one here too, but packed ten bits apart: 9 gives 10 ticks on, 89
  // gives 90 ticks off.
  writel(PWM_MOTOR_BASE + 0x310, (9u << 10) | 89u);
  writel(PWM_MOTOR_BASE + 0x314, (1u << 31) | 1u);
  for (int out : {3, 4}) {
    pwm_model_wave w = pwm_model_output(out);
    EXPECT_TRUE(w.enabled);
    EXPECT_EQ(w.on_ticks, 10u);
    EXPECT_EQ(w.off_ticks, 90u);
    EXPECT_TRUE(w.complementary);
  }
  EXPECT_FALSE(pwm_model_output(1).enabled);
}

TEST(PwmModel, MotorUnitKeepsDividerPatternAndControl) {
  board();
  uint32_t base = PWM_MOTOR_BASE + 0x100;   // unit 1
  writel(base + 0x00, (8u << 16) | 4095u);
  // The ten pattern words fill 0x04 to 0x28, right up to the control word at 0x2c. Each gets its
  // own value, so a slipped index would show in pattern[9].
  for (uint32_t i = 0; i < 10; i++) writel(base + 0x04 + 4 * i, 0x100u + i);
  writel(base + 0x2c, 0x81000001u);
  motor_model_unit u = motor_model_get(1);
  EXPECT_EQ(u.divider, 4095u);
  EXPECT_EQ(u.length, 8u);
  EXPECT_EQ(u.pattern[9], 0x109u);
  EXPECT_TRUE(u.running);
  // Clearing the low half stops the unit, and the high half has to survive as 0x81000000.
  writel(base + 0x2c, readl(base + 0x2c) & 0xffff0000u);
  EXPECT_FALSE(motor_model_get(1).running);
  EXPECT_EQ(motor_model_get(1).control, 0x81000000u);
  EXPECT_FALSE(motor_model_get(0).running);
}

}   // namespace pwm_test
