// Pulse-width modulation outputs 0-4 and the stepper-motor pattern generator.
#pragma once

#include <cstdint>

constexpr int PWM_OUTPUTS = 5;
constexpr int MOTOR_UNITS = 3;
constexpr uint32_t MOTOR_CLOCK_HZ = 13183;   // 27 MHz / 2048
constexpr uint32_t MOTOR_DIVIDER_MAX = 4095;
// Outputs 1-4: their generator's period word holds the off ticks less one in 10 bits.
constexpr long PWM_GEN_OFF_TICKS_MAX = 1024;
// Output 0: its control register holds the pulse divider less one in bits 1-31.
constexpr uint32_t PWM0_PULSE_DIV_MAX = 0x80000000u;

struct pwm_cfg {
  uint16_t reserved;
  uint16_t on_ticks;
  uint16_t off_ticks;
  uint16_t total_levels;
  uint32_t clk_div;      // 0 is taken as 1
  uint32_t pulse_div;    // output 0 only; 0 is taken as 1
  uint8_t sync_to_vin;   // output 0 only
  uint16_t inverted;     // 1: drive the complementary pin as well
};

void pwm_init();
// An output 0 configuration whose pulse divider is above PWM0_PULSE_DIV_MAX is refused (debug print,
// nothing changes): the control register would keep only part of it.
void pwm_config(int output, const pwm_cfg* cfg);
void pwm_get_config(int output, pwm_cfg* cfg);
void pwm_config_levels(int output, uint16_t on_ticks, uint16_t off_ticks, uint16_t total_levels);
void pwm_config_clocks(int output, uint32_t clk_div, uint32_t pulse_div, uint8_t sync_to_vin);
void pwm_enable(int output);
void pwm_disable(int output);
void pwm_set_lvl(int output, uint32_t level);
uint32_t pwm_get_lvl(int output);

// The pattern: the length byte in the first word, then five pairs of words.
struct motor_pattern {
  uint32_t length;
  uint32_t words[10];
};
void motor_init();
int motor_config(int unit, const motor_pattern* pattern, uint32_t rate, uint32_t bit31, uint32_t bits16_23,
                 uint32_t bits24_31);
int motor_start(int unit, uint32_t value);
int motor_stop(int unit);
// The divider a rate gives at the motor clock (test interface).
uint32_t motor_divider(uint32_t motor_hz, uint32_t rate);
