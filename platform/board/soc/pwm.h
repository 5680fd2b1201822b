// The chip's pulse-width modulators and the stepper-motor pattern units. Output 0 has its own page
// (0x70008000: period, enable, control, period copy); outputs 1-2 share generator A and outputs 3-4
// generator B on the page 0x70004000, which also holds three motor pattern units (unit u at 0x100 x u:
// clock divider and pattern length, five pairs of pattern words, control). The outputs drive the LCD
// backlight and the like, whose only observable is the waveform; the test interface reports it.
#pragma once

#include <cstdint>

constexpr uint32_t PWM0_BASE = 0x70008000u;
constexpr uint32_t PWM_MOTOR_BASE = 0x70004000u;
constexpr int PWM_MODEL_OUTPUTS = 5;
constexpr int MOTOR_MODEL_UNITS = 3;

void pwm_attach();

// Test interface: the waveform an output drives now.
struct pwm_model_wave {
  bool enabled;
  uint32_t on_ticks;   // high time, in PWM clock ticks
  uint32_t off_ticks;
  bool complementary;   // outputs 1-4: the pair's other pin drives the inverse
  bool sync_to_vin;     // output 0
  uint32_t pulse_div;   // output 0
};
pwm_model_wave pwm_model_output(int output);
// A motor unit as programmed: divider, pattern length, control word, and whether it runs.
struct motor_model_unit {
  uint32_t divider;
  uint32_t length;
  uint32_t pattern[10];
  uint32_t control;
  bool running;
};
motor_model_unit motor_model_get(int unit);
