// The builders of the set-up commands not built with the codecs (0x1001, 0x100a-0x100c), the sensor
// input and image commands (0x2xxx, with the second stream 0x2125) and the extended image filters
// (0xf0xx). Tables the DSP reads (tone curves, vignette gains) are copied into DSP-visible buffers and
// cleaned from the cache before their addresses go out.
#pragma once

#include <cstdint>

constexpr uint32_t DSP_CMD_INTERRUPT_SETUP = 0x1001;
constexpr uint32_t DSP_CMD_HD_ECHO_SETUP = 0x100a;
constexpr uint32_t DSP_CMD_SYSTEM_INFO_SETUP = 0x100b;
constexpr uint32_t DSP_CMD_VOUT_SWITCH_IN_EIS = 0x100c;
constexpr uint32_t DSP_CMD_SENSOR_INPUT_SETUP = 0x2001;
constexpr uint32_t DSP_CMD_RGB_GAIN_ADJUST = 0x2002;
constexpr uint32_t DSP_CMD_VIGNETTE_COMPENSATION = 0x2003;
constexpr uint32_t DSP_CMD_LUMA_SHARPEN_SETUP = 0x2005;
constexpr uint32_t DSP_CMD_RGB_TO_RGB_SETUP = 0x2006;
constexpr uint32_t DSP_CMD_RGB_TO_YUV_SETUP = 0x2007;
constexpr uint32_t DSP_CMD_GAMMA_CURVE_SETUP = 0x2008;
constexpr uint32_t DSP_CMD_NOISE_FILTER_SETUP = 0x2009;
constexpr uint32_t DSP_CMD_BAD_PIXEL_CORRECT_SETUP = 0x200a;
constexpr uint32_t DSP_CMD_VIDEO_FIN_FOUT_SETUP = 0x200b;
constexpr uint32_t DSP_CMD_CFA_LEAKAGE_FILTER_SETUP = 0x200c;
constexpr uint32_t DSP_CMD_MCTF_STRENGTH_SETUP = 0x200d;
constexpr uint32_t DSP_CMD_SLOW_SHUTTER_UPSAMPLING = 0x200e;
constexpr uint32_t DSP_CMD_SENSOR_REPEAT_FRAME = 0x200f;
constexpr uint32_t DSP_CMD_ENABLE_SECOND_STREAM = 0x2125;
constexpr uint32_t DSP_CMD_CFA_NOISE_FILTER_SETUP = 0xf001;
constexpr uint32_t DSP_CMD_DIGITAL_GAIN_SAT_LEVEL = 0xf002;
constexpr uint32_t DSP_CMD_CHROMA_MEDIAN_FILTER_SETUP = 0xf003;
constexpr uint32_t DSP_CMD_LUMA_DIRECTION_FILTER_SETUP = 0xf004;
constexpr uint32_t DSP_CMD_LUMA_SHARPNESS_SETUP = 0xf005;
constexpr uint32_t DSP_CMD_MAIN_RESAMPLER_BANDWIDTH = 0xf006;
constexpr uint32_t DSP_CMD_CFA_RESAMPLER_BANDWIDTH = 0xf007;

constexpr uint32_t DSP_TONE_CURVE_BYTES = 512;        // 256 u16, one per colour
constexpr uint32_t DSP_VIGNETTE_TABLE_BYTES = 2048;   // one per colour plane

struct system_info_setup_req {
  uint8_t preview_type, slow_shutter_possible, lcd_rotate;
};
struct sensor_input_setup_req {
  uint8_t sensor_id, field_format, sensor_resolution, sensor_pattern;
  uint8_t first_line_field[8];
};
struct rgb_gain_req {
  uint32_t r_gain, g_even_gain, g_odd_gain, b_gain;
};
struct vignette_req {
  uint8_t enable, tile_size, num_tiles_horizontal, num_tiles_vertical;
  const uint8_t* gain[4];   // red, green even, green odd, blue: 2,048 bytes each
  uint8_t lookup_shift;
};
struct bad_pixel_correct_req {
  uint8_t dynamic_bad_pixel_enable;
  uint32_t bad_pixel_input_addr, bad_pixel_buf_size, bad_pixel_input_pitch;
  uint32_t window_offset_vertical, window_offset_horizontal, window_width, window_height;
  uint8_t hot_pixel_thresholds[32];
  uint32_t k7t_thresh_tables_addr;
  uint16_t shift0_to_4;
  uint8_t shift5, mode;
};
struct video_fin_fout_setup_req {
  uint16_t fade_in_duration, fade_out_duration;
};
struct cfa_leakage_filter_req {
  uint8_t alpha_rr, alpha_rb_duration, alpha_br, alpha_bb;
  uint16_t saturation_level, threah_k0;
  uint8_t threah_k1;
};
struct mctf_strength_req {
  uint8_t alpha_table[4], threshold_1[4], threshold_2[4];
  uint8_t mv_coh, edge_1, edge_2, edge_3, edge_4, selection_mode;
};
struct second_stream_req {
  uint32_t primary_stream_channel;
  uint16_t output_width, output_height, encode_width, encode_height;
};
struct cfa_noise_filter_req {
  uint8_t enable, center_weight_red, center_weight_green, center_weight_blue;
  uint16_t thresh_red, thresh_green, thresh_blue;
};
struct luma_sharpness_req {
  uint8_t first;   // the DSP's first parameter (not logged)
  uint8_t lp_coef[6];
  uint8_t alpha_max_pos, alpha_max_neg;
  uint16_t thresh_gradient;
};

int dsp_cmd_interrupt_setup(uint8_t vin_int, uint8_t second);
int dsp_cmd_hd_echo_setup(uint8_t enable);
int dsp_cmd_system_info_setup(const system_info_setup_req* req);
int dsp_cmd_vout_switch_in_eis(uint8_t enable);
int dsp_cmd_sensor_input_setup(const sensor_input_setup_req* req);
int dsp_cmd_rgb_gain_adjust(const rgb_gain_req* req);
// Alternates between two sets of gain tables, so that the DSP reads the previous set while this one
// is written. -1 when the tables cannot be allocated.
int dsp_cmd_vignette_compensation(const vignette_req* req);
int dsp_cmd_luma_sharpen_setup(uint8_t strength);
// The matrices are read byte by byte (little-endian pairs): nine values, then for YUV three offsets.
int dsp_cmd_rgb_to_rgb_setup(const uint8_t* matrix);
int dsp_cmd_rgb_to_yuv_setup(const uint8_t* matrix_and_offsets);
// Three curves of 256 little-endian u16 at offsets 0, 512 and 1,024: red, green, blue.
int dsp_cmd_gamma_curve_setup(const uint8_t* curves);
int dsp_cmd_noise_filter_setup(uint8_t strength);
int dsp_cmd_bad_pixel_correct_setup(const bad_pixel_correct_req* req);
int dsp_cmd_video_fin_fout_setup(const video_fin_fout_setup_req* req);
int dsp_cmd_cfa_leakage_filter_setup(const cfa_leakage_filter_req* req);
int dsp_cmd_mctf_strength_setup(const mctf_strength_req* req);
int dsp_cmd_slow_shutter_upsampling(uint8_t rate);
int dsp_cmd_sensor_repeat_frame(uint32_t count);
int dsp_cmd_enable_second_stream(const second_stream_req* req);
int dsp_cmd_cfa_noise_filter_setup(const cfa_noise_filter_req* req);
int dsp_cmd_digital_gain_sat_level(uint32_t level);
int dsp_cmd_chroma_median_filter_setup(uint32_t enable);
int dsp_cmd_luma_direction_filter_setup(uint32_t strength);
int dsp_cmd_luma_sharpness_setup(const luma_sharpness_req* req);
int dsp_cmd_main_resampler_bandwidth(uint8_t strength_luma, uint8_t strength_chroma);
int dsp_cmd_cfa_resampler_bandwidth(uint8_t strength);
