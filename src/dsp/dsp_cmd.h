// DSP command builders: one function per command, packing the caller's record into the DSP's layout
// and handing it to the command queue (or, in default-list mode, to the default command list). The
// builders check neither mode nor state; the IAV command API does that.
#pragma once

#include <cstdint>

struct dsp_cmd_state_t {
  uint8_t nodelay_mask;
  int32_t last_result;
  uint32_t log_on;
  uint32_t trace_on;
  uint32_t decode_update_count;
};
extern dsp_cmd_state_t dsp_cmd_state;

// Command codes.
constexpr uint32_t DSP_CMD_H264_ENCODE_SETUP = 0x1002;
constexpr uint32_t DSP_CMD_JPEG_DECODE_SETUP = 0x1005;
constexpr uint32_t DSP_CMD_RESET_OPERATION = 0x1006;
constexpr uint32_t DSP_CMD_VOUT_RESTART = 0x1007;
constexpr uint32_t DSP_CMD_VIN_TIMER_MODE = 0x1008;
constexpr uint32_t DSP_CMD_CHIP_SELECT = 0x1009;
constexpr uint32_t DSP_CMD_VIDEO_PREPROC = 0x3001;
constexpr uint32_t DSP_CMD_H264_ENCODE = 0x3004;
constexpr uint32_t DSP_CMD_H264_ENCODE_STOP = 0x3007;
constexpr uint32_t DSP_CMD_JPEG_ENCODE_SETUP = 0x1003;
constexpr uint32_t DSP_CMD_AAA_STATISTICS_SETUP = 0x2004;
constexpr uint32_t DSP_CMD_STILL_CAPTURE = 0x4001;
constexpr uint32_t DSP_CMD_JPEG_STOP = 0x4005;
constexpr uint32_t DSP_CMD_MJPEG_CAPTURE = 0x4006;

void dsp_cmd_log_enable(int on);
void dsp_cmd_trace_enable(int on);
int dsp_cmd_log_active();

// Caller records.
struct h264_encode_setup_req {   // the first bytes of the 68-byte video encode set-up record
  uint8_t stream, flag, mode, M, N, quality;
  uint16_t vin_frame_rate, vout_frame_rate;
  uint32_t average_bitrate;
  uint32_t idr_interval;
  int obj_id;          // the video-encode IAV object
  uint32_t vbr_cntl;   // the variable rate's ceiling, bits/s
  uint8_t vbr_setting, allow_I_adv, cpb_buf_idc, en_panic_rc, cpb_cmp_idc, fast_rc_idc;
};
struct h264_encode_req {
  uint8_t stream, flag, interval;
  uint32_t start_encode_frame_no, encode_duration;
  uint8_t firstGOPstartB;   // the first GOP begins with its B pictures (shortened by M - 1)
  // The rest of the command, zero unless a caller wants it: flush and the alternative syntax, slow
  // shutter, deblocking, cropping, references, the simultaneous MJPEG size, the video usability
  // information (H.264 Annex E; logged only with vui_enable), the picture-in-video mode and the intra
  // pictures' rate-control adjustments.
  uint8_t is_flush, sony_avc;
  uint8_t enable_slow_shutter, res_rate_min;
  int8_t alpha, beta;   // deblocking offsets
  uint8_t en_loop_filter, max_upsampling_rate, slow_shutter_upsampling_rate;
  uint8_t frame_cropping_flag;
  uint16_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
  uint8_t num_ref_frame;
  uint8_t after_num_ref_frame[2];   // passed to the DSP unchanged
  uint16_t height_mjpeg_h264_simultaneous, width_mjpeg_h264_simultaneous;
  uint8_t vui_enable;
  uint16_t vui_flags;   // the VUI flag word as the DSP reads it (H264_VUI_* bits)
  uint8_t aspect_ratio_idc;
  uint16_t SAR_width, SAR_height;
  uint8_t video_format, colour_primaries, transfer_characteristics, matrix_coefficients;
  uint8_t chroma_sample_loc_type_top_field, chroma_sample_loc_type_bottom_field;   // 4 bits each
  uint8_t max_bytes_per_pic_denom, max_bits_per_mb_denom, log2_max_mv_length_horizontal, log2_max_mv_length_vertical;
  uint16_t num_reorder_frames, max_dec_frame_buffering;
  uint8_t piv_mode_sel;
  uint8_t I_IDR_sp_rc_handle_mask, IDR_QP_adj_str, IDR_class_adj_limit;
  uint8_t I_QP_adj_str, I_class_adj_limit, au_type;
};
// The VUI flag word of the h264 encode command.
constexpr uint16_t H264_VUI_ASPECT_RATIO_INFO = 1u << 1;
constexpr uint16_t H264_VUI_OVERSCAN_INFO = 1u << 2;
constexpr uint16_t H264_VUI_OVERSCAN_APPROPRIATE = 1u << 3;
constexpr uint16_t H264_VUI_VIDEO_SIGNAL_TYPE = 1u << 4;
constexpr uint16_t H264_VUI_VIDEO_FULL_RANGE = 1u << 5;
constexpr uint16_t H264_VUI_COLOUR_DESCRIPTION = 1u << 6;
constexpr uint16_t H264_VUI_CHROMA_LOC_INFO = 1u << 7;
constexpr uint16_t H264_VUI_TIMING_INFO = 1u << 8;
constexpr uint16_t H264_VUI_FIXED_FRAME_RATE = 1u << 9;
constexpr uint16_t H264_VUI_NAL_HRD = 1u << 10;
constexpr uint16_t H264_VUI_VCL_HRD = 1u << 11;
constexpr uint16_t H264_VUI_PIC_STRUCT = 1u << 13;
constexpr uint16_t H264_VUI_BITSTREAM_RESTRICTION = 1u << 14;
constexpr uint16_t H264_VUI_MV_OVER_PIC_BOUNDARIES = 1u << 15;
struct h264_encode_stop_req {
  uint8_t stream, flag, stop_method;
};
struct video_preproc_req {
  uint8_t input_format, sensor_id, keep_states;
  uint16_t vin_frame_rate;   // the frame-rate code
  uint16_t vidcap_w, vidcap_h, main_w, main_h, encode_w, encode_h, preview_w, preview_h;
};

// JPEG table record: chroma format, two option bytes, the 128-byte quantisation matrix from byte 3
// (64 luminance, then 64 chrominance values), the frame rate, the picture-encode object.
struct jpeg_encode_setup_req {
  uint8_t chroma_format, option1, option2;
  uint8_t qmatrix[128];
  uint8_t frame_rate;
  int obj_id;
};
struct still_capture_req {
  uint8_t output_select, input_format, vsync_skip, resume;
  uint32_t number_frames_to_capture;
  uint16_t vidcap_w, vidcap_h, main_w, main_h, encode_w, encode_h, encode_x, encode_y;
  uint16_t preview_w, preview_h;   // the screen-nail's size
  uint16_t thumbnail_w, thumbnail_h;
  uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
  uint8_t flush;   // 0 keeps what the picture object holds
  uint16_t thumbnail_active_h;
};
struct mjpeg_capture_req {
  uint32_t start_encode_frame_no, encode_duration;
  uint8_t framerate_control_M, framerate_control_N;
};

// The statistics set-up record (the command's fields from offset 16, in order) and the buffer's object.
struct aaa_statistics_setup_req {
  uint16_t ae_awb_tile_num_col, ae_awb_tile_num_row, ae_awb_tile_col_start, ae_awb_tile_row_start;
  uint16_t ae_awb_tile_width, ae_awb_tile_height;
  uint32_t ae_awb_pix_min_value, ae_awb_pix_max_value;
  uint16_t ae_awb_tile_rgb_shift, ae_awb_tile_y_shift, ae_awb_tile_min_max_shift;
  uint16_t af_tile_num_col, af_tile_num_row, af_tile_col_start, af_tile_row_start, af_tile_width, af_tile_height;
  uint16_t af_tile_active_width, af_tile_active_height, af_tile_focus_value_shift, af_tile_y_shift;
  uint16_t af_tile_strength;
  int obj_id;   // the statistics object
};
int dsp_cmd_aaa_statistics_setup(const aaa_statistics_setup_req* req, uint8_t ae_awb_enb, uint8_t histogram_enb,
                                 uint8_t af_enb);

int dsp_cmd_h264_encode_setup(const h264_encode_setup_req* req);
int dsp_cmd_jpeg_encode_setup(const jpeg_encode_setup_req* req, int to_default);
int dsp_cmd_still_capture(const still_capture_req* req);
int dsp_cmd_mjpeg_capture(const mjpeg_capture_req* req);
int dsp_cmd_jpeg_stop();
int dsp_cmd_h264_encode(const h264_encode_req* req);
int dsp_cmd_h264_encode_stop(const h264_encode_stop_req* req);
int dsp_cmd_video_preproc(const video_preproc_req* req);
// The DSP's interrupt factor for a video input rate code: the input's frames to each DSP frame.
uint32_t dsp_vin_decimation(uint32_t rate);
int dsp_cmd_jpeg_decode_setup_reset_idsp();
int dsp_cmd_reset_operation();
int dsp_cmd_vout_restart();
int dsp_cmd_vin_timer_mode(uint8_t timer_scaler);
int dsp_cmd_chip_select(uint8_t chip_type);
int dsp_cmd_generic(const uint32_t* words, uint32_t n);
