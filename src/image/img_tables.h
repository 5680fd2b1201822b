// The image kernel's tables, written by tools/imgtables at build time.
#pragma once

#include "idsp/img_dsp.h"

constexpr int IMG_COLOUR_STYLES = 3;
// The RGB-to-YUV base of each colour style (BT.601 studio range in 1/1024 units; offsets in 8-bit
// steps).
extern const img_rgb_to_yuv_t img_table_rgb2yuv[IMG_COLOUR_STYLES];

// The image-quality tables as the kernel loads them (img_load_colour_tables and the others), the
// build's own beside them.
// The colour-style table: per style a colour matrix, a tone curve and a conversion, the still mode's
// after the three styles', then the statistics windows by source.
constexpr uint32_t IMG_COLOUR_TABLE_BYTES = 0x1A70;
constexpr uint32_t IMG_CT_WB_GAINS = 0x1A, IMG_CT_COLOUR_RECORD = 0x20;
constexpr uint32_t IMG_CT_RGB2RGB = 0x38, IMG_CT_RGB2RGB_STILL = 0x6E;              // 0x12 each
constexpr uint32_t IMG_CT_TONE = 0x80, IMG_CT_TONE_STILL = 0x128C;                  // 0x604 each
constexpr uint32_t IMG_CT_RGB2YUV = 0x1890, IMG_CT_RGB2YUV_STILL = 0x18D8;          // 0x18 each
constexpr uint32_t IMG_CT_WINDOW_1_6_16 = 0x1914, IMG_CT_WINDOW_3_4_8_9 = 0x1964;   // AE/AWB, 20 bytes
constexpr uint32_t IMG_CT_WINDOW_5_10 = 0x198C, IMG_CT_WINDOW_11_12 = 0x19B4, IMG_CT_WINDOW_13_14 = 0x1A04;
constexpr uint32_t IMG_CT_AF_AFTER = 0x28;   // each source's AF window follows its AE/AWB one
// The 3A parameter table: the AE control record's first byte, the enables, the AE table and curve,
// the two AE values, the sensor's EV table word, the video EV index, the AF table.
constexpr uint32_t IMG_AAA_PARAM_BYTES = 0x9D8, IMG_AAA_PARAM_EXTRA_AT = 0x446, IMG_AAA_PARAM_EXTRA = 0x18;
constexpr uint32_t IMG_AP_ENABLE = 1, IMG_AP_AE_TABLE = 0x0C, IMG_AP_AE_CURVE = 0x46C, IMG_AP_AE_VALUES = 0x53E;
constexpr uint32_t IMG_AP_EV_TABLE = 0x544, IMG_AP_VIDEO_EV = 0x548, IMG_AP_AF_TABLE = 0x96E;
// The filter tables: the three video image-quality sets, and the still set.
constexpr uint32_t IMG_VIDEO_FILTER_BYTES = 0x2C5B, IMG_STILL_FILTER_BYTES = 0xEC9;
extern const uint8_t img_colour_table_build[IMG_COLOUR_TABLE_BYTES];
extern const uint8_t img_aaa_param_build[IMG_AAA_PARAM_BYTES];

// The 3A's exposure-step multipliers (Q10): up = 1024 x 2^(i/N), down = 1024 x 2^(-i/N).
extern const uint32_t aaa_up16[97], aaa_down16[97];
extern const uint16_t aaa_up32[97], aaa_down32[97];
extern const uint16_t aaa_up64[193], aaa_down64[193];
extern const uint32_t aaa_up128[769], aaa_down128[769];
