// The builders of the encode-class, still-class and control commands not built with the codecs:
// 0x3002, 0x3005, 0x3006, 0x3008; 0x4002, 0x4003, 0x4007-0x400a, 0x4013, 0x4014, 0x4017, 0x4018; the
// debug and control class 0xff00-0xff0a with the no-delay buffer.
#pragma once

#include <cstdint>

#include "dsp_cmd.h"
#include "dsp_cmd_img.h"

constexpr uint32_t DSP_CMD_FAST_AAA_CAPTURE = 0x3002;
constexpr uint32_t DSP_CMD_H264_ENCODE_FROM_MEMORY = 0x3005;
constexpr uint32_t DSP_CMD_H264_BITS_FIFO_UPDATE = 0x3006;
constexpr uint32_t DSP_CMD_ADJUST_FRAME_RATE = 0x3008;
constexpr uint32_t DSP_CMD_STILL_PROCESS_FROM_MEMORY = 0x4002;
constexpr uint32_t DSP_CMD_JPEG_BITS_FIFO_UPDATE = 0x4003;
constexpr uint32_t DSP_CMD_VIDEO_FIN_FOUT = 0x4007;
constexpr uint32_t DSP_CMD_MJPEG_H264_CAPTURE = 0x4008;
constexpr uint32_t DSP_CMD_OSD_INSERT = 0x4009;
constexpr uint32_t DSP_CMD_JPEG_H264_CAPTURE = 0x400a;
constexpr uint32_t DSP_CMD_OSD_BLEND = 0x4013;
constexpr uint32_t DSP_CMD_INTERVAL_CAPTURE = 0x4014;
constexpr uint32_t DSP_CMD_ADJUST_PTS_RC = 0x4017;
constexpr uint32_t DSP_CMD_FRAME_SKIP = 0x4018;
constexpr uint32_t DSP_CMD_DEBUG_0 = 0xff00;
constexpr uint32_t DSP_CMD_DEBUG_1 = 0xff01;
constexpr uint32_t DSP_CMD_SPECIAL = 0xff03;
constexpr uint32_t DSP_CMD_AAA_STATISTICS_DEBUG1 = 0xff04;
constexpr uint32_t DSP_CMD_AAA_STATISTICS_DEBUG2 = 0xff05;
constexpr uint32_t DSP_CMD_BAD_PIXEL_MASK_CROP = 0xff06;
constexpr uint32_t DSP_CMD_SWITCH_VOUT_IN_ENCODING = 0xff07;
constexpr uint32_t DSP_CMD_NODELAY = 0xff08;
constexpr uint32_t DSP_CMD_RATE_CONTROL = 0xff09;
constexpr uint32_t DSP_CMD_BITRATE_SCALE = 0xff0a;

struct fast_aaa_capture_req {
  uint16_t input_image_width, input_image_height;
  uint32_t start_record_id;
  uint8_t start_stop;
};
struct h264_encode_from_memory_req {
  uint16_t vidcap_w, vidcap_h, vidcap_pitch, main_w, main_h, encode_w, encode_h, encode_x, encode_y;
  uint16_t preview_w, preview_h;
  uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
  uint8_t num_images;
  uint32_t h264_bits_fifo_start, h264_info_fifo_start;   // ARM addresses
};
struct adjust_frame_rate_req {
  uint32_t get_frame_num, drop_frame_num;
};
struct still_process_from_memory_req {
  uint8_t output_select, input_format, bayer_pattern, resolution;
  uint32_t input_address, input_chroma_address;   // ARM addresses
  uint16_t input_pitch, input_chroma_pitch, input_h, input_w;
  uint16_t main_w, main_h, encode_w, encode_h, encode_x, encode_y, preview_w, preview_h, thumbnail_w, thumbnail_h;
  uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
  uint32_t jpeg_bits_fifo_start, jpeg_info_fifo_start;
  uint16_t thumbnail_active_h;
};
struct osd_insert_req {
  uint32_t enable;
  uint32_t y_osd_addr_h264, uv_osd_addr_h264;   // ARM addresses
  uint16_t osd_width_h264, osd_pitch_h264, osd_height_h264, osd_vertical_position_h264;
  uint32_t y_osd_addr_mjpeg, uv_osd_addr_mjpeg;
  uint16_t osd_width_mjpeg, osd_pitch_mjpeg, osd_height_mjpeg, osd_vertical_position_mjpeg;
};
// An OSD blending area: Y and interleaved CbCr planes and an alpha plane (one byte a pixel, 0 keeps the
// picture, 255 shows the OSD) at one pitch; ARM addresses.
struct osd_blend_area {
  uint8_t enable;
  uint16_t width, pitch, height, start_x, start_y;
  uint32_t y_addr, uv_addr, alpha_addr;
};
struct osd_blend_req {
  uint8_t chan_id, stream_id, still_osd;
  osd_blend_area area[3];
  uint32_t alpha_addr_uv;   // the first area's own chroma alpha (0: its pixels' alpha)
};
struct adjust_pts_rc_req {
  uint8_t adjusted_new_frame_rate;
  uint32_t average_bitrate_primary, average_bitrate_secondary;
  uint8_t adjusted_new_frame_rate_mode, adjusted_new_frame_rate_secondary;
};
struct frame_skip_req {
  uint8_t skip_mode, skip_rate;
  uint32_t skip_num;
};
// One horizontal filter bank of the AF statistics debug commands.
struct aaa_filter_bank {
  uint8_t mode, stage1_enb, stage2_enb, stage3_enb;
  uint16_t gain[7], shift[4];
  uint16_t bias_off, vertical_thresh, fv_horizontal_shift, fv_vertical_shift, fv_horizontal_weight, fv_vertical_weight,
      horizontal_thresh;
};
// The statistics set-up's fields (its af_tile_strength unused) and the two banks: debug1 takes
// filter 0, debug2 filter 1.
struct aaa_statistics_debug_req {
  aaa_statistics_setup_req setup;
  uint8_t ae_awb_enb, histogram_enb, af_enb;
  aaa_filter_bank filter[2];
};

int dsp_cmd_fast_aaa_capture(const fast_aaa_capture_req* req);
int dsp_cmd_h264_encode_from_memory(const h264_encode_from_memory_req* req);
int dsp_cmd_h264_bits_fifo_update(uint32_t bits_output_fifo_end);
int dsp_cmd_adjust_frame_rate(const adjust_frame_rate_req* req);
int dsp_cmd_still_process_from_memory(const still_process_from_memory_req* req);
int dsp_cmd_jpeg_bits_fifo_update(uint32_t bits_fifo_end);
int dsp_cmd_video_fin_fout(uint8_t cmd);
int dsp_cmd_mjpeg_h264_capture(uint32_t enable);
int dsp_cmd_osd_insert(const osd_insert_req* req);
int dsp_cmd_jpeg_h264_capture(uint32_t enable);
int dsp_cmd_osd_blend(const osd_blend_req* req);
int dsp_cmd_interval_capture(uint32_t action, uint32_t num_of_frame);
int dsp_cmd_adjust_pts_rc(const adjust_pts_rc_req* req);
int dsp_cmd_frame_skip(const frame_skip_req* req);
int dsp_cmd_debug_0(uint32_t dram_addr);
int dsp_cmd_debug_1(uint32_t dram_addr);
int dsp_cmd_special(uint32_t p0, uint32_t p1, uint32_t p2);
// Sends debug1 (0xff04) then debug2 (0xff05); the OR of the two results.
int dsp_cmd_aaa_statistics_debug(const aaa_statistics_debug_req* req);
int dsp_cmd_bad_pixel_mask_crop(uint8_t enable, uint16_t offset_horiz, uint16_t offset_vert);
int dsp_cmd_switch_vout_in_encoding(uint8_t enable);
int dsp_cmd_rate_control(uint8_t sel);
int dsp_cmd_bitrate_scale(uint32_t scale);

// No-delay parameters: a 3 KB buffer the DSP reads every frame without a command.
constexpr uint8_t NODELAY_BAYER = 1, NODELAY_EIS_CROP = 2, NODELAY_WB_GAIN = 4, NODELAY_BAD_PIXEL = 8;
constexpr uint32_t DSP_NODELAY_BYTES = 3072;
int dsp_nodelay_enable(uint8_t mask);   // -1 when the buffer cannot be allocated: nothing is sent
int dsp_nodelay_disable(uint8_t mask);
uint32_t dsp_get_nodelay_buf();                           // ARM address, 0 before the first enable
int dsp_nodelay_set_bayer_pattern(const uint32_t* rec);   // 1 word
int dsp_nodelay_set_eis_crop(const uint32_t* rec);        // 6 words
int dsp_nodelay_set_wb_gain(const uint32_t* rec);         // r, second green, g odd row, b
int dsp_nodelay_set_bad_pixel(const uint32_t* rec);       // 4 words
int dsp_cmd_unsupported();
