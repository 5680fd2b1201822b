// The image kernel's tables, written by tools/imgtables at build time.
#pragma once

#include "idsp/img_dsp.h"

constexpr int IMG_COLOUR_STYLES = 3;
// The RGB-to-YUV base of each colour style (BT.601 studio range in 1/1024 units; offsets in 8-bit
// steps).
extern const img_rgb_to_yuv_t img_table_rgb2yuv[IMG_COLOUR_STYLES];

// The 3A's exposure-step multipliers (Q10): up = 1024 x 2^(i/N), down = 1024 x 2^(-i/N).
extern const uint32_t aaa_up16[97], aaa_down16[97];
extern const uint16_t aaa_up32[97], aaa_down32[97];
extern const uint16_t aaa_up64[193], aaa_down64[193];
extern const uint32_t aaa_up128[769], aaa_down128[769];
