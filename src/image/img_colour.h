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

struct img_colour_state_t {
  img_colour_adjust_t adjust;
  uint8_t effect;
  img_rgb_to_yuv_t base[2];   // the style's conversion: video, still
  img_rgb_to_yuv_t made[2];   // with the adjustments and the effect
  img_rgb_to_yuv_t current;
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
int img_set_colour_adjust(const img_colour_adjust_t* adjust);
int img_set_brightness(int16_t v);
int img_set_contrast(uint16_t v);
int img_set_saturation(uint16_t v);
int img_set_hue(int16_t v);
