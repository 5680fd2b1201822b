// The video-input block (page 0x60009000): the thin register layer the source drivers (the image
// sensor, the video decoder), the image pipeline and the DSP interface use: reset, the control word,
// the capture window, the trigger pulses of still captures, the input configuration, four channel
// values, and the restart after a DSP hang. No operation reports an error.
#pragma once

#include <cstdint>

// Control configuration: byte 0 to bits 16 and up (the input select), byte 1 to bits 12 and up (the
// YUV mode), bytes 2-11 to bits 11, 10, 9, 8, 5, 4, 3, 2, 1 and 0, each 0 or 1.
struct vin_control_config {
  uint8_t bytes[12];
};
// Trigger pulse description: flag a to bit 29, flag b to bit 28, value 2 to bits 16-27, value 1 to
// bits 0-15.
struct vin_trigger {
  uint8_t flag_a;
  uint8_t flag_b;
  uint16_t value1;
  uint16_t value2;
};
// Timing record {a, b, c, d, e, f}: 0x24 = c; 0x38 = b | d << 16; 0x34 = a << 20 | f << 16 | e.
struct vin_timing {
  uint8_t a;
  uint16_t b, c, d, e;
  uint8_t f;
};

constexpr int VIN_RESET_POLLS = 2000;
constexpr int VIN_REG_WORDS = 64;

uint32_t vin_control_word(const vin_control_config& cfg);
void vin_reset();
int vin_set_control(const vin_control_config& cfg);
int vin_set_size_a(uint32_t a, uint32_t b);
int vin_set_size_b(uint32_t a, uint32_t b);
int vin_set_size_c(uint32_t a, uint32_t b);
int vin_set_second_window(uint32_t x, uint32_t y);
int vin_set_trigger0(const vin_trigger& t);
int vin_set_trigger1(const vin_trigger& t);
int vin_set_capture_window(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
int vin_get_capture_window(uint16_t* x0, uint16_t* y0, uint16_t* x1, uint16_t* y1);
int vin_enable();
int vin_disable();
int vin_set_timing(const vin_timing& t);
int vin_get_values(uint16_t out[4]);
int vin_set_channel_values(const uint16_t values[4]);
int vin_get_channel_values(uint16_t out[4]);
int vin_restart();
int vin_get_state(uint32_t* out);
int vin_set_input_config(uint32_t instance, uint32_t value);
uint32_t vin_get_input_config();
// The source drivers' start of a capture: the window (x, y, w, h) and the second window 20 short of
// its end, then enable, disable and enable again 10 ms apart, which the block needs to lock on.
void vin_start_window(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// The status register whole (bits 6-8 the state, bit 6 the field flag), for the DSP interface.
uint32_t vin_get_status();
// The field flag (status bit 6), for the DSP interface's shadow and the video output's start.
uint32_t vin_get_field_flag();
// The 64 register words, for the shell's report.
void vin_read_regs(uint32_t words[VIN_REG_WORDS]);
