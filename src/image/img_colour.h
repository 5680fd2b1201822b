// The image kernel's colour conversion: the RGB-to-YUV record of the video and the still mode made
// from the colour style's base with the user's adjustments (brightness, contrast, saturation, hue)
// and the colour effect, the current mode's record sent to the DSP.
#pragma once

#include <cstdint>

#include "idsp/img_dsp.h"

struct img_colour_adjust_t {
  int16_t brightness;
  uint16_t contrast;     // 64 = 1.0
  uint16_t saturation;   // 64 = 1.0
  int16_t hue;           // steps of 2 degrees
};

// Colour effects.
enum img_colour_effect : uint8_t {
  IMG_EFFECT_NONE = 0,
  IMG_EFFECT_VIVID = 1,   // more chroma (and a 64-step tone curve)
  IMG_EFFECT_SEPIA = 2,
  IMG_EFFECT_NEGATIVE = 3,
  IMG_EFFECT_MONO = 4,
  IMG_EFFECT_STRONG = 5,
};

// A tone curve as the DSP takes it: red, green and blue, 256 entries each (10-bit outputs at 1/255
// steps of the linear input), and four further bytes.
struct img_tone_curve_t {
  uint16_t curve[3][256];
  uint8_t more[4];
};
static_assert(sizeof(img_tone_curve_t) == 0x604);
// A colour-correction matrix on linear RGB, 1/1024, row by row.
struct img_rgb2rgb_t {
  int16_t m[9];
};
static_assert(sizeof(img_rgb2rgb_t) == 0x12);

struct img_colour_state_t {
  img_tone_curve_t curve[2];   // video, still: as given
  img_tone_curve_t curve_current;
  bool curve_set[2];   // a curve given for the mode, by a table or a caller (until then the DSP keeps its own)
  img_rgb2rgb_t rgb2rgb[2], rgb2rgb_current;
  img_colour_adjust_t adjust;
  uint8_t style;
  uint8_t effect;
  img_rgb_to_yuv_t base[2];   // the style's conversion: video, still
  img_rgb_to_yuv_t made[2];   // with the adjustments and the effect
  img_rgb_to_yuv_t current;
  uint8_t aux[10];   // kept beside the contrast settings for the tuning tools; the setters do not use it
};
extern img_colour_state_t img_colour;

// The kernel's start values: style 0's base for both modes, neutral adjustments, no effect.
void img_colour_init();
// Makes the mode's record from 'base' (mode 4 the still one, any other the video one), stores it and
// sends it as the current one.
int img_set_rgb2yuv(uint8_t mode, const img_rgb_to_yuv_t* base);
// The same for the raw encode, whose effect 1 is a tone curve only.
int img_set_rgb2yuv_raw(uint8_t mode, const img_rgb_to_yuv_t* base);
int img_set_colour_effect(uint8_t effect);
// Stores the mode's curve (mode 4 the still one, any other the video one) and sends it as the current
// one, in 64 steps under colour effect 1.
int img_set_tone_curve(uint8_t mode, const img_tone_curve_t* curve);
// Stores the mode's matrix and sends it as the current one.
int img_set_rgb2rgb(uint8_t mode, const img_rgb2rgb_t* matrix);
// The colour-temperature shift v: the current matrix's red column x (1024 + 10 v) / 1024 and its blue
// column x (1024 - 10 v) / 1024 sent; the matrix itself is kept as it is.
int img_set_colour_temp_shift(int32_t v);
// Style 0 to 2 of the colour-style table in use (another counts as 0): its matrix for both modes, its
// tone curve and conversion for the video mode, each sent.
int img_set_colour_style(uint8_t style);
int img_get_colour_style(uint8_t* out);
// The current matrix, and the current mode's conversion and tone curve, sent (a preview's start).
int img_send_colour_of_mode();
// The 10-byte record kept beside the contrast settings: stored, read back. -1 for a null one.
int img_set_aux_colour_record(const uint8_t* rec);
int img_get_aux_colour_record(uint8_t* out);
int img_set_colour_adjust(const img_colour_adjust_t* adjust);
int img_set_brightness(int16_t v);
int img_set_contrast(uint16_t v);
int img_set_saturation(uint16_t v);
int img_set_hue(int16_t v);
