// The image kernel's stabiliser: what moves the capture window within the margin kept around the
// recorded picture. Built so far: the window's margin when the output window fits, and the rounding of
// an offset to the pixels the window can move by (even pixels keep the Bayer phase) with the pattern a
// window origin gives.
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
