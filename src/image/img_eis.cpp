// The stabiliser's state and status, and its window arithmetic: the margin of a fitting window and the
// offsets' rounding.
#include "img_eis.h"

#include <cstdlib>
#include <cstring>

img_eis_state_t img_eis_state;

namespace {

constexpr int32_t MARGIN_PART = 20;   // a twentieth of the window on every side
constexpr int64_t ONE = 256;          // 8.8 fixed point

}   // namespace

void img_eis_fit_window(const img_eis_window& full, img_eis_window* stab, int32_t* max_x, int32_t* max_y) {
  const int32_t mx = (full.width / MARGIN_PART) & ~1, my = (full.height / MARGIN_PART) & ~1;
  if (stab) *stab = {full.x + mx, full.y + my, full.width - 2 * mx, full.height - 2 * my};
  if (max_x) *max_x = mx;
  if (max_y) *max_y = my;
}

int32_t img_eis_round_even(int32_t offset_88) {
  const int64_t a = std::llabs(int64_t{offset_88});
  int64_t q = a / (2 * ONE) * 2;   // the even pixel at or below
  if (a - q * ONE > ONE) q += 2;   // past halfway to the next even pixel
  return static_cast<int32_t>(offset_88 < 0 ? -q : q);
}

int32_t img_eis_round_pixel(int32_t offset_88) {
  const int64_t a = std::llabs(int64_t{offset_88});
  const int64_t q = (a + ONE / 2) / ONE;
  return static_cast<int32_t>(offset_88 < 0 ? -q : q);
}

uint8_t img_eis_pattern(int32_t x, int32_t y) {
  const bool xo = std::abs(x) % 2 != 0, yo = std::abs(y) % 2 != 0;
  return xo ? (yo ? 3 : 1) : (yo ? 0 : 2);
}

int img_eis_get_status(uint8_t* out) {
  if (!out) return -1;
  memset(out, 0, IMG_EIS_STATUS_BYTES);
  out[0] = img_eis_state.running;
  out[2] = img_eis_state.changing;
  out[3] = img_eis_state.dsp_channels;
  return 0;
}

uint8_t img_eis_get_state() { return img_eis_state.configured; }
