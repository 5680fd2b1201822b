// The image-processing layer's one door to the DSP's image parameters: each setter checks that the
// DSP takes image commands now (its operation mode, or the default command list being built), checks
// its values, and hands the record to the DSP interface's command builder. Also the bookkeeping of the
// AAA statistics: their tile geometry, which of them are on, and the fetch of each frame's block.
//
// Every entry returns the builder's result (negative on failure), or -1 when its gate or a check
// refuses, in which case nothing is sent.
#pragma once

#include <cstdint>

#include "src/dsp/dsp_cmd_ctl.h"
#include "src/dsp/dsp_cmd_img.h"

// ---- records the callers hand in (little-endian, packed where they cross into the DSP's bytes) ----
#pragma pack(push, 1)
struct img_rgb_to_yuv_t {
  int16_t matrix_values[9];   // row by row
  int16_t y_offset, u_offset, v_offset;
};
struct img_bpc_mask_crop_t {
  uint8_t enable;
  uint16_t offset_horiz, offset_vert;
};
// The luma sharpness record: a control byte, the six low-pass coefficients, the two alpha limits and
// the gradient threshold (u16, unaligned).
struct img_luma_sharpness_t {
  uint8_t control;
  uint8_t lp_coef[6];
  uint8_t alpha_max_pos, alpha_max_neg;
  uint16_t thresh_gradient;
};
struct img_aeawb_geometry_t {
  uint16_t num_col, num_row, col_start, row_start, tile_width, tile_height;
  uint32_t pix_min_value, pix_max_value;
  uint16_t rgb_shift, y_shift, min_max_shift, reserved;
  uint32_t buffer_obj;   // the IAV object the DSP writes the statistics into
};
struct img_af_geometry_t {
  uint16_t num_col, num_row, col_start, row_start, tile_width, tile_height, active_width, active_height;
  uint16_t focus_value_shift, y_shift, strength, reserved;
  uint32_t buffer_obj;
};
// One horizontal filter of the AF statistics (the two halves of af_filter_config).
struct img_af_filter_half {
  uint8_t mode, stage1_enb, stage2_enb, stage3_enb;
  uint16_t gain[7], shift[4];
  uint16_t bias_off, vertical_thresh;
};
struct img_af_filter_config_t {
  img_af_filter_half filter[2];    // 0x00 and 0x1e
  uint16_t fv[2][4];               // 0x3c: per filter horizontal shift, vertical shift, the two weights
  uint16_t horizontal_thresh[2];   // 0x4c
};
#pragma pack(pop)
static_assert(sizeof(img_rgb_to_yuv_t) == 24 && sizeof(img_luma_sharpness_t) == 11 &&
              sizeof(img_af_filter_config_t) == 80 && sizeof(img_aeawb_geometry_t) == 32 &&
              sizeof(img_af_geometry_t) == 28);

// The statistics as the 3A reads them: AE/AWB tiles (12 bytes each), AF tiles (8 bytes each, written
// only while AF statistics are on), the histogram.
constexpr uint32_t IMG_AAA_AF_OFFSET = 0x480, IMG_AAA_HIST_OFFSET = 0x5c0, IMG_AAA_HIST_BYTES = 1024;
constexpr uint32_t IMG_AAA_STAT_BYTES = IMG_AAA_HIST_OFFSET + IMG_AAA_HIST_BYTES;   // 2,496
struct img_aaa_stat_buf_t {
  uint8_t bytes[IMG_AAA_STAT_BYTES];
};

struct img_aaa_stat_state_t {
  uint8_t chip_version[2];
  uint8_t enable[3];   // AE/AWB, AF, histogram: what the set-up command last carried
  uint32_t aeawb_info_set, af_info_set;
  uint32_t aeawb_enabled, af_enabled, histogram_enabled;
  uint32_t aeawb_tiles, af_tiles;
};
extern img_aaa_stat_state_t img_aaa_stat_state;
extern aaa_statistics_setup_req img_aaa_stat_setup;

// ---- image parameter commands ----
int img_set_bad_pixel_correct_setup(const bad_pixel_correct_req* rec);
int img_set_bad_pixel_mask_crop(const img_bpc_mask_crop_t* rec);
int img_set_vignette_compensation(const vignette_req* rec);
int img_set_rgb_gain(const rgb_gain_req* rec);
int img_set_rgb_to_rgb(const int16_t matrix_values[9]);
int img_set_gamma_curve(const uint8_t* curves);   // red, green, blue: 256 u16 each
int img_set_rgb_to_yuv(const img_rgb_to_yuv_t* rec);
int img_set_rgb_to_yuv_raw(const uint8_t* rec);   // already in the DSP's 13/11/9-bit form
int img_set_noise_filter(uint32_t strength);
int img_set_luma_sharpen(uint32_t strength);
int img_fast_aaa_capture(uint16_t input_image_width, uint16_t input_image_height);
int img_set_cfa_leakage_filter(const cfa_leakage_filter_req* rec);
int img_set_slow_shutter_upsampling(uint8_t rate);
int img_set_cfa_noise_filter(const cfa_noise_filter_req* rec);
int img_set_dgain_sat_level(const uint32_t* level);
int img_set_chroma_median_filter(const uint32_t* enable);
int img_set_luma_direction_filter(const uint32_t* strength);
int img_set_luma_sharpness(const img_luma_sharpness_t* rec);
int img_set_main_resampler_bandwidth(uint32_t strength_luma, uint32_t strength_chroma);
int img_set_cfa_resampler_bandwidth(uint32_t strength);
int img_dsp_debug0(const uint32_t* dram_addr);
int img_dsp_debug1(const uint32_t* dram_addr);
int img_dsp_special(uint32_t p0, uint32_t p1, uint32_t p2);
int img_set_sensor_input(const sensor_input_setup_req* rec);
int img_set_vout_switch_in_eis(uint32_t enable);
int img_enable_no_delay(uint8_t mask);
int img_disable_no_delay(uint8_t mask);
int img_nodelay_bayer_pattern(uint32_t bayer_pattern);
int img_nodelay_eis_bad_crop(const uint32_t rec[6]);
int img_nodelay_wb_gain(const uint32_t rec[4]);   // r, g odd row, the second green, b
int img_nodelay_bad_pixel(const uint32_t rec[4]);

// ---- AAA statistics ----
void img_aaa_stat_init();
int img_aaa_stat_setup_aeawb(const img_aeawb_geometry_t* rec);
int img_aaa_stat_setup_af(const img_af_geometry_t* rec);
int img_aaa_stat_enable(uint32_t ae_awb, uint32_t af, uint32_t histogram);
// 0, or -1 when the DSP has delivered no statistics.
int img_aaa_stat_fetch(img_aaa_stat_buf_t* buf);
// How many statistics blocks the DSP has brought (it wraps): a new one since a fetch moved it on.
uint32_t img_aaa_stat_blocks();
int img_set_af_filter(const img_af_filter_config_t* filter, uint8_t af_enable);
