// The image kernel's tables, written by tools/imgtables at build time.
#pragma once

#include "idsp/img_dsp.h"

constexpr int IMG_COLOUR_STYLES = 3;
// The RGB-to-YUV base of each colour style (BT.601 studio range in 1/1024 units; offsets in 8-bit
// steps).
extern const img_rgb_to_yuv_t img_table_rgb2yuv[IMG_COLOUR_STYLES];
