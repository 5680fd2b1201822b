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
};
struct h264_encode_stop_req {
  uint8_t stream, flag, stop_method;
};
struct video_preproc_req {
  uint8_t input_format, sensor_id, keep_states;
  uint16_t vin_frame_rate;   // the frame-rate code
  uint16_t vidcap_w, vidcap_h, main_w, main_h, encode_w, encode_h, preview_w, preview_h;
};

int dsp_cmd_h264_encode_setup(const h264_encode_setup_req* req);
int dsp_cmd_h264_encode(const h264_encode_req* req);
int dsp_cmd_h264_encode_stop(const h264_encode_stop_req* req);
int dsp_cmd_video_preproc(const video_preproc_req* req);
int dsp_cmd_jpeg_decode_setup_reset_idsp();
int dsp_cmd_reset_operation();
int dsp_cmd_vout_restart();
int dsp_cmd_vin_timer_mode(uint8_t timer_scaler);
int dsp_cmd_chip_select(uint8_t chip_type);
int dsp_cmd_generic(const uint32_t* words, uint32_t n);
