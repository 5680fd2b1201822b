// The colour conversion works on the RGB-to-YUV matrix in 1/1024 units: contrast scales the Y row,
// saturation and hue turn the U and V rows as a pair (a rotation in the chroma plane), brightness
// moves the Y offset; the effects then change the chroma rows or turn the luma over.
#include "img_colour.h"

#include <cmath>
#include <cstring>

#include "img_frame.h"
#include "img_iq_tables.h"
#include "img_kernel.h"
#include "img_tables.h"

img_colour_state_t img_colour;

namespace {

constexpr int HUE_STEPS = 15;

// 2048 cos and sin of 2h degrees, h = -15..15.
struct hue_table {
  int16_t cos[2 * HUE_STEPS + 1], sin[2 * HUE_STEPS + 1];
};
const hue_table& hue() {
  static const hue_table t = [] {
    hue_table h{};
    for (int i = -HUE_STEPS; i <= HUE_STEPS; i++) {
      double rad = 2.0 * i * M_PI / 180.0;
      h.cos[i + HUE_STEPS] = static_cast<int16_t>(std::lround(2048 * std::cos(rad)));
      h.sin[i + HUE_STEPS] = static_cast<int16_t>(std::lround(2048 * std::sin(rad)));
    }
    return h;
  }();
  return t;
}

template <typename T>
T clamp(T v, T lo, T hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

bool neutral(const img_colour_adjust_t& a) {
  return a.brightness == 0 && a.contrast == 64 && a.saturation == 64 && a.hue == 0;
}

void adjust(img_rgb_to_yuv_t* m, const img_colour_adjust_t& adj) {
  if (neutral(adj)) return;
  int bright = clamp<int>(adj.brightness, -255, 255);
  int contrast = adj.contrast > 255 ? 255 : adj.contrast;
  int sat = adj.saturation > 255 ? 255 : adj.saturation;
  int h = clamp<int>(adj.hue, -HUE_STEPS, HUE_STEPS) + HUE_STEPS;
  int a = sat * hue().cos[h] / 2048, b = sat * hue().sin[h] / 2048;
  int16_t* y = m->matrix_values;
  int16_t* u = m->matrix_values + 3;
  int16_t* v = m->matrix_values + 6;
  for (int k = 0; k < 3; k++) {
    y[k] = static_cast<int16_t>(contrast * y[k] / 64);
    int uk = u[k], vk = v[k];
    u[k] = static_cast<int16_t>((a * uk + b * vk) / 64);
    v[k] = static_cast<int16_t>((-b * uk + a * vk) / 64);
  }
  m->y_offset = static_cast<int16_t>(m->y_offset + bright);
}

void scale_chroma(img_rgb_to_yuv_t* m, int num) {
  for (int k = 3; k < 9; k++) m->matrix_values[k] = static_cast<int16_t>(m->matrix_values[k] * num / 64);
}

void apply_effect(img_rgb_to_yuv_t* m, uint8_t effect, bool raw) {
  switch (effect) {
    case IMG_EFFECT_VIVID:
      if (!raw) scale_chroma(m, 80);
      break;
    case IMG_EFFECT_SEPIA:
      scale_chroma(m, 0);
      m->u_offset = static_cast<int16_t>(m->u_offset - 25);
      m->v_offset = static_cast<int16_t>(m->v_offset + 25);
      break;
    case IMG_EFFECT_NEGATIVE: {
      // The luma turned over about its full range: white comes out where black was. (Moving the
      // offset by only 145/1024 of the Y row's sum would leave every grey above the middle black.)
      int sum = m->matrix_values[0] + m->matrix_values[1] + m->matrix_values[2];
      for (int16_t& k : m->matrix_values) k = static_cast<int16_t>(-k);
      m->y_offset = static_cast<int16_t>(m->y_offset + sum * 255 / 1024);
      break;
    }
    case IMG_EFFECT_MONO: scale_chroma(m, 0); break;
    case IMG_EFFECT_STRONG: scale_chroma(m, 96); break;
    default: break;
  }
}

int make_and_send(uint8_t mode, const img_rgb_to_yuv_t* base, bool raw) {
  if (!base) return -1;
  img_rgb_to_yuv_t m = *base;
  adjust(&m, img_colour.adjust);
  apply_effect(&m, img_colour.effect, raw);
  img_colour.made[mode == IMG_MODE_STILL ? 1 : 0] = m;
  img_colour.current = m;
  return img_set_rgb_to_yuv(&img_colour.current);
}

int slot_of(uint8_t mode) { return mode == IMG_MODE_STILL ? 1 : 0; }

int send_curve(const img_tone_curve_t& given) {
  img_tone_curve_t& c = img_colour.curve_current;
  c = given;
  // Effect 1: a 64-step curve, each run of four entries at the value of its first.
  if (img_colour.effect == IMG_EFFECT_VIVID)
    for (auto& colour : c.curve)
      for (int e = 0; e < 256; e++) colour[e] = colour[e & ~3];
  uint8_t bytes[3 * 512];
  memcpy(bytes, c.curve, sizeof bytes);
  return img_set_gamma_curve(bytes);
}

// The effect and the adjustments apply to the mode the kernel is in: its conversion, and its tone
// curve once one was given.
int reapply() {
  int still = slot_of(img_kernel_state.mode);
  int r = img_set_rgb2yuv(still ? IMG_MODE_STILL : IMG_MODE_VIDEO, &img_colour.base[still]);
  if (img_colour.curve_set[still] && send_curve(img_colour.curve[still]) < 0) r = -1;
  return r;
}

}   // namespace

void img_colour_init() {
  img_colour = img_colour_state_t{};
  img_colour.adjust = {0, 64, 64, 0};
  img_colour.base[0] = img_colour.base[1] = img_table_rgb2yuv[0];
  img_colour.made[0] = img_colour.made[1] = img_colour.current = img_colour.base[0];
  const img_rgb2rgb_t identity = {{1024, 0, 0, 0, 1024, 0, 0, 0, 1024}};
  img_colour.rgb2rgb[0] = img_colour.rgb2rgb[1] = img_colour.rgb2rgb_current = identity;
}

int img_set_rgb2yuv(uint8_t mode, const img_rgb_to_yuv_t* base) { return make_and_send(mode, base, false); }
int img_set_rgb2yuv_raw(uint8_t mode, const img_rgb_to_yuv_t* base) { return make_and_send(mode, base, true); }

int img_set_tone_curve(uint8_t mode, const img_tone_curve_t* curve) {
  if (!curve) return -1;
  int slot = slot_of(mode);
  img_colour.curve[slot] = *curve;
  img_colour.curve_set[slot] = true;
  return send_curve(*curve);
}

int img_set_rgb2rgb(uint8_t mode, const img_rgb2rgb_t* matrix) {
  if (!matrix) return -1;
  img_colour.rgb2rgb[slot_of(mode)] = *matrix;
  img_colour.rgb2rgb_current = *matrix;
  return img_set_rgb_to_rgb(img_colour.rgb2rgb_current.m);
}

int img_set_colour_temp_shift(int32_t v) {
  img_aaa.ct_shift = v;
  // Warmer (v > 0): more of the red input, less of the blue; the kept matrix stays as it was.
  int16_t m[9];
  memcpy(m, img_colour.rgb2rgb_current.m, sizeof m);
  const int64_t warm = 1024 + int64_t{10} * v, cool = 1024 - int64_t{10} * v;
  for (int row = 0; row < 3; row++) {
    m[3 * row] = static_cast<int16_t>((m[3 * row] * warm) >> 10);
    m[3 * row + 2] = static_cast<int16_t>((m[3 * row + 2] * cool) >> 10);
  }
  return img_set_rgb_to_rgb(m);
}

int img_set_colour_style(uint8_t style) {
  if (style >= IMG_COLOUR_STYLES) style = 0;
  img_colour.style = style;
  const uint8_t* t = img_iq_tables.colour;
  memcpy(&img_colour.rgb2rgb[0], t + IMG_CT_RGB2RGB + sizeof(img_rgb2rgb_t) * style, sizeof(img_rgb2rgb_t));
  img_colour.rgb2rgb[1] = img_colour.rgb2rgb_current = img_colour.rgb2rgb[0];
  memcpy(&img_colour.curve[0], t + IMG_CT_TONE + sizeof(img_tone_curve_t) * style, sizeof(img_tone_curve_t));
  img_colour.curve_set[0] = true;
  memcpy(&img_colour.base[0], t + IMG_CT_RGB2YUV + sizeof(img_rgb_to_yuv_t) * style, sizeof(img_rgb_to_yuv_t));
  int r = img_set_rgb_to_rgb(img_colour.rgb2rgb_current.m);
  if (img_set_rgb2yuv(IMG_MODE_VIDEO, &img_colour.base[0]) < 0) r = -1;
  if (send_curve(img_colour.curve[0]) < 0) r = -1;
  return r;
}

int img_get_colour_style(uint8_t* out) {
  if (!out) return -1;
  *out = img_colour.style;
  return 0;
}

int img_set_aux_colour_record(const uint8_t* rec) {
  if (!rec) return -1;
  memcpy(img_colour.aux, rec, sizeof img_colour.aux);
  return 0;
}

int img_get_aux_colour_record(uint8_t* out) {
  if (!out) return -1;
  memcpy(out, img_colour.aux, sizeof img_colour.aux);
  return 0;
}

int img_send_colour_of_mode() {
  int slot = slot_of(img_kernel_state.mode);
  int r = img_set_rgb_to_rgb(img_colour.rgb2rgb_current.m);
  if (img_set_rgb2yuv(slot ? IMG_MODE_STILL : IMG_MODE_VIDEO, &img_colour.base[slot]) < 0) r = -1;
  if (img_colour.curve_set[slot] && send_curve(img_colour.curve[slot]) < 0) r = -1;
  return r;
}

int img_set_colour_effect(uint8_t effect) {
  img_colour.effect = effect;
  return reapply();
}
int img_set_colour_adjust(const img_colour_adjust_t* a) {
  if (!a) return -1;
  img_colour.adjust = *a;
  return reapply();
}
int img_set_brightness(int16_t v) {
  img_colour.adjust.brightness = v;
  return reapply();
}
int img_set_contrast(uint16_t v) {
  img_colour.adjust.contrast = v;
  return reapply();
}
int img_set_saturation(uint16_t v) {
  img_colour.adjust.saturation = v;
  return reapply();
}
int img_set_hue(int16_t v) {
  img_colour.adjust.hue = v;
  return reapply();
}
