// The IAV command API calls the DSP core uses and the video encode requests built so far: each checks
// the operation mode and the encoder state, then issues its commands through the builders.
#pragma once

#include <cstdint>

#include "dsp_cmd.h"
#include "dsp_cmd_ctl.h"
#include "dsp_cmd_dec.h"

struct timer_mode_req {
  uint8_t timer_scaler;
  uint8_t no_wait;
};

int dsp_wait_ucode();
void dsp_get_chip_version(uint8_t out[2]);
uint32_t dsp_get_chip_id();
void dsp_boot_hook();
int dsp_chip_select();
int set_video_timer_mode(const timer_mode_req* req);
int stop_video_encode(const h264_encode_stop_req* recs, int n);
int stop_video_encode_main();
int set_video_preproc(const video_preproc_req* req);
// The last pre-processing request again (-1 before any).
int set_video_preproc_again();
// The video capture window of the last pre-processing set-up: false when none was sent yet.
bool iav_video_capture_size(uint16_t* width, uint16_t* height);
// The video preprocessing record last sent (false before the first).
bool iav_video_preproc(video_preproc_req* out);
int set_video_encode_info(const h264_encode_setup_req* recs, int n);
// Interval capture: start_video_encode with byte 'interval' 1 starts it with the stream; each call
// then captures 'count' pictures while the capture is idle; stop_video_encode ends it.
constexpr uint32_t INTERVAL_START = 1, INTERVAL_CAPTURE = 2, INTERVAL_END = 3;
int start_interval_capture(uint32_t count);
bool iav_interval_capture_active();
// Out of timer mode and back: waits for VIDEO_MODE, sends the timer-mode command, waits for TIMER_MODE
// (each wait bounded).
int dsp_timer_mode_cycle(const timer_mode_req* req);
int set_jpeg_encode_setup_default(const jpeg_encode_setup_req* setup);
int set_raw_encode_obj(int id);
// AAA snapshots: the pieces of the current statistics block copied into the next of four slots of the
// snapshot area (cleared when slot 0 comes round again); -1 without a block. The area in ENCODE_MODE,
// else none.
constexpr uint32_t AAA_SNAPSHOT_BYTES = 0x2700;
constexpr uint32_t AAA_SNAPSHOT_SLOTS = 4;
int aaa_snapshot();
uint8_t* get_aaa_snapshot_area();
int start_video_encode(const h264_encode_req* recs, int n);
int set_jpeg_encode_setup(const jpeg_encode_setup_req* setup, int to_default);
int start_still_capture(const still_capture_req* req, int second_pass);
int start_mjpeg_capture(const mjpeg_capture_req* req);
int stop_jpeg();
// Whether an operation-mode word passes the encode (0 or 5) or decode (1 or 6) gate.
bool iav_gate_enc();
bool iav_gate_dec();

// Decode requests (playback). stop_h264_decode(flag): 0 stops from any busy state, 1 only a decoder
// that is neither idle nor H.264-idle; set_video_trick_play(operation): 2 pause, 3 resume, 4 step.
int set_h264_decode_setup(const h264_decode_setup_req* setup);
int set_h264_decode_cfg(const h264_decode_cfg_req* req);
int start_h264_decode(const h264_decode_req* req);
int stop_h264_decode(int flag);
int stop_decode(int flag);
int set_h264_playback_speed(const h264_playback_speed_req* req);
int set_video_trick_play(int operation);
int start_rescale_postproc(const rescale_postproc_req* req);
int set_jpeg_decode_setup(const jpeg_decode_setup_req* setup);
int start_jpeg_decode(const jpeg_decode_req* req);
int start_raw_pic_decode(const raw_pic_decode_req* req);
int set_jpeg_decode_freeze(uint8_t if_freeze);
int set_multi_scene_setup(const multi_scene_setup_req* req);
int start_multi_scene_decode(const multi_scene_decode_req* req);
int set_capture_video_picture(const capture_video_picture_req* req);
int capture_video_picture();
int set_capture_still_picture(const capture_still_picture_req* req);
int capture_still_picture();
uint8_t iav_get_play_state();   // 1 playing, 2 paused

// Set-up and encode-time requests.
int enable_second_stream(const second_stream_req* req);
int set_osd_blend(const osd_blend_req* req);
int osd_insert(const osd_insert_req* req);
int adjust_frame_rate(const adjust_frame_rate_req* req);
int set_sensor_repeat_frame(uint32_t count);
// The slow-shutter upsampling rate (1: none): the encoder keeps its rate while the sensor runs that
// many times slower. Only in the encode mode, else -1.
int set_slow_shutter_upsampling(uint8_t rate);
int set_video_fin_fout_setup(const video_fin_fout_setup_req* req);
// The fade's types: back to the full picture, fade in, fade out.
enum : uint8_t { FADE_RESET = 0, FADE_IN = 1, FADE_OUT = 2 };
int start_video_fin_fout(uint8_t type);
int set_hd_echo_setup(uint8_t enable);
int set_system_info_setup(const system_info_setup_req* req);
int set_vout_switch_in_encoding(uint8_t enable);   // in ENCODE_MODE or while the mode is unknown
int set_rate_control(uint8_t sel);
int set_video_bitrate_realtime(uint32_t scale);   // 0x100 leaves the rate unchanged
int set_mctf_strength(const mctf_strength_req* req);
int set_frame_skip(const frame_skip_req* req);
int start_mjpeg_h264_capture(uint32_t enable);
int start_jpeg_h264_capture(uint32_t enable);
int start_still_process_from_memory(const still_process_from_memory_req* req);
// A still processed again from the current raw picture (the DSP's, of the latest capture): the raw
// samples from the raw picture's address, moved on by the AAA snapshot slot in use (1 half the
// width, 2 half of width x height, 3 both), the whole raw size in, half of it out as the main,
// encoded and screen-nail pictures; -1 without a raw picture.
struct still_from_raw_req {
  uint8_t input_format, bayer_pattern, resolution;
  uint16_t thumbnail_w, thumbnail_h, input_center_x, input_center_y;
  uint32_t thumbnail_active_h;
};
int start_still_from_raw(const still_from_raw_req* req);

// Hooks the players and the demuxers call on play changes and after committing a frame to a
// decoder's ring (its first and last byte, 1); they do nothing. Requests of later chip versions end
// in iav_unsupported.
int iav_nop();
int iav_nop2(uint32_t first, uint32_t last, uint32_t n);
int iav_unsupported();   // -1
