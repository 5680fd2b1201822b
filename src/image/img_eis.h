// The image kernel's stabiliser: what moves the capture window within the margin kept around the
// recorded picture. Built so far: its state and status (a board without a stabiliser keeps both zero),
// the window's margin when the output window fits, and the rounding of an offset to the pixels the
// window can move by (even pixels keep the Bayer phase) with the pattern a window origin gives.
#pragma once

#include <cstdint>

struct img_eis_window {
  int32_t x, y, width, height;
};

// The stabilised window inside a full window that fits: a margin of width / 20 and height / 20, each
// rounded down to an even number, on every side; the margin is also the largest offset.
void img_eis_fit_window(const img_eis_window& full, img_eis_window* stab, int32_t* max_x, int32_t* max_y);

// An offset component (8.8 fixed point) in whole pixels: to the nearest even pixel (a tie goes toward
// zero), or to the nearest pixel (a tie away from zero) where the Bayer pattern follows the origin.
int32_t img_eis_round_even(int32_t offset_88);
int32_t img_eis_round_pixel(int32_t offset_88);
// The Bayer pattern of a window origin moved by (x, y) pixels, from the parities of their magnitudes:
// both even 2, x odd and y even 1, x even and y odd 0, both odd 3.
uint8_t img_eis_pattern(int32_t x, int32_t y);

// The stabiliser's state: whether it runs, whether this board has one, its kind (EIS from a gyro, DIS
// from the DSP's motion estimate), a window change running, the requests, the DSP's no-delay commands
// in use, the ADC rate, the mode saved while it pauses, an enable refused.
struct img_eis_state_t {
  uint8_t running, configured, use_gyro, changing, enable_req, disable_req, dsp_channels, adc_rate, saved_mode;
  uint32_t saved_vsync;
  uint8_t unsupported;
};
extern img_eis_state_t img_eis_state;

// The status record: byte 0 running, byte 2 changing, byte 3 the DSP's commands in use, i16 at 4 and 6
// the algorithm's last output (x, y), i16 at 8 and 10 the offset applied to the capture window (both 0
// while no stabiliser has run). -1 for a null record.
constexpr uint32_t IMG_EIS_STATUS_BYTES = 12;
int img_eis_get_status(uint8_t* out);
// Whether this board has a stabiliser.
uint8_t img_eis_get_state();
