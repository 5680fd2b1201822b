// The DSP's status path: the result-queue reader, the encode and decode message copies, the IAV state,
// the three interrupt handlers, the tasks "iav_vdsp" and "iav_vout", the 4 ms command watchdog, the
// getters the rest of the system reads, and iav_init, the start of the whole DSP interface.
#pragma once

#include <cstdint>

#include "dsp_types.h"
#include "kernel.h"

struct dsp_msg_queue_t {
  uint32_t msg_size;
  uint32_t queue_size;
  uint8_t* rp;
  uint8_t* start;
  uint8_t* end;
};
extern dsp_msg_queue_t dsp_msg_queue;

struct dsp_enc_msg_t {
  uint32_t num_cmds, aaa_data_fifo, aaa_data_size, h264_bits_fifo, h264_bits_size, jpeg_bits_fifo, jpeg_bits_size;
  uint32_t raw_pic_addr, thumbnail_pic_y_addr, thumbnail_pic_uv_addr, thumbnail_pic_y_pitch;
  uint32_t encode_y_pic_addr, encode_uv_pic_addr, encode_yuv_pitch;
  uint32_t preview_y_pic_addr, preview_uv_pic_addr, preview_yuv_pitch;
  uint32_t total_pic_encoded_h264_mode, total_pic_encoded_jpeg_mode, total_thumbnail_encoded_jpeg_mode;
  uint8_t encode_op_mode, pre_encode_op_mode, state, pre_state;
  uint8_t capture_state, pad[3];
  uint32_t h264_pic_counter, jpeg_pic_counter, thumb_pic_counter, total_still_pic_counter, over_thresh_flg;
  uint32_t pts_value, error_code, fade_in_out_gain, raw_pic_pitch, raw_pic_width, raw_pic_height;
};
static_assert(sizeof(dsp_enc_msg_t) == 132);

struct dsp_dec_msg_t {
  uint32_t num_cmds, latest_clock_counter, latest_pts, jpeg_frame_count, yuv422_y_addr, yuv422_uv_addr;
  uint32_t h264_bits_fifo, jpeg_bits_fifo;
  uint8_t state, pre_state, pad[2];
  uint32_t error_status, total_error_count, decode_count, decoded_pic_number, bits_fifo_length;
  uint32_t jpeg_thumbnail_size, jpeg_rescale_pitch;
  uint16_t jpeg_rescale_width, jpeg_rescale_height;
  uint32_t jpeg_rescale_y_addr, jpeg_rescale_uv_addr, jpeg_y_addr, jpeg_uv_addr, jpeg_pitch, jpeg_width, jpeg_height;
  uint32_t jpeg_capture_count;
};
static_assert(sizeof(dsp_dec_msg_t) == 100);

extern dsp_enc_msg_t dsp_enc_msg;
extern dsp_dec_msg_t dsp_dec_msg;

struct dsp_ctl_t {
  uint32_t dec_obj_select;
  uint32_t op_mode;
  uint32_t enc_pause_pts;
  uint32_t audio_sync_pts;
  uint32_t timer_mode_period;
  uint32_t last_raw_addr;
  uint32_t last_enc_addr;
  // The DSP's raw-picture counter: it reports every raw picture at the same address.
  uint32_t raw_pic_count;
};
extern dsp_ctl_t dsp_ctl;

constexpr int IAV_KINDS = 13;

struct iav_state_t {
  uint8_t wd_state, wd_fast_timer, timer_mode_entered, cyclic_running, one_frame_delay;
  int16_t cyclic_id;
  uint8_t pts_win1_on;
  uint32_t pts_win1_hi, pts_win1_lo;
  uint8_t pts_win2_on;
  uint32_t pts_win2_hi, pts_win2_lo;
  uint32_t last_dec_err_reported;
  uint32_t vdsp_count, aux_count, dec_count, enc_msg_count, dec_msg_count;
  uint32_t enc_started;
  uint32_t timer_mode_req;
  uint32_t switch_req;
  uint32_t leaving_enc;
  uint32_t leaving_dec;
  uint32_t audio_sync_req, audio_sync_window;
  int32_t illegal_signal_queue;
  int32_t wd_countdown;
  int32_t obj[11];   // object ids bound to kinds 0-10 (7 and 10 kept for the shell print only)
  uint32_t prev_aaa_addr;
  uint32_t aaa_blocks;   // statistics blocks the encode messages have brought
  uint32_t pts_jump_count;
  int32_t wd_reload;
  // The MJPEG-with-H.264 capture is on: JPEG pictures coded while H.264 is encoded go into the
  // picture-encode object (stills beside the stream), not among the video frames.
  uint8_t mjpeg_h264;
};
extern iav_state_t iav_state;

// Event flags and their bits.
constexpr FLGPTN VDSP_FLAG_MSG = 0x1;
constexpr FLGPTN VOUT_FLAG_MSG = 0x10;
constexpr FLGPTN IAV_EVENT_EOS = 0x8;
constexpr FLGPTN DSP_FLAG_SWITCH_DONE = 0x20;
constexpr FLGPTN DSP_FLAG_TIMER_MODE = 0x40;

// IAV messages.
constexpr uint32_t VIDEO_DATA_READY = 0x50000000u;
constexpr uint32_t IMAGE_DATA_READY = 0x50000001u;
constexpr uint32_t RAW_ADDR_READY = 0x50000002u;
constexpr uint32_t YUV_ENC_ADDR_READY = 0x50000003u;
constexpr uint32_t JPEG_IMAGE_DATA_READY = 0x50000004u;
constexpr uint32_t MJPEG_DATA_READY = 0x50000005u;
constexpr uint32_t VIDEO_UNSAVED_OVER_THRESHOLD = 0x50000009u;
constexpr uint32_t IMAGE_UNSAVED_OVER_THRESHOLD = 0x5000000au;
constexpr uint32_t MJPEG_UNSAVED_OVER_THRESHOLD = 0x5000000bu;
constexpr uint32_t DECODE_DATA_LOW = 0x5000000du;
constexpr uint32_t AUDIO_DECODE_DATA_LOW = 0x50000010u;
constexpr uint32_t RJPEG_SESSION_COMPLETE = 0x50000011u;
constexpr uint32_t PTS_WINDOW_REACHED = 0x50000022u;
constexpr uint32_t PTS_WINDOW2_REACHED = 0x50000023u;
constexpr uint32_t VIDEO_ENCODE_PAUSED = 0x50000040u;
constexpr uint32_t ILLEGAL_SIGNAL_TIMER_MODE = 0x50000041u;
constexpr uint32_t DECODE_ERROR = 0x50000050u;

void iav_init(uint32_t dsp_base, uint32_t dsp_size, uint32_t pool_size);
// Whether iav_init has run: the DSP interface exists (the start-up skips it with "iav=disable").
bool iav_started();
void dsp_msg_queue_init(void* start, uint32_t size, uint32_t msg_size);
void dsp_msg_copies_clear();
ID iav_vdsp_flag();
ID iav_vout_flag();
ID iav_event_flag_id();

// The interrupt handlers and the translations, reachable for tests.
void dsp_isr_vdsp(uintptr_t);
void dsp_isr_dec(uintptr_t);
void dsp_isr_aux(uintptr_t);
void dsp_enc_msg_handler(int vid_obj, int pic_obj);
void dsp_dec_msg_handler(int vid_obj, int pic_obj);

// Getters and settings.
uint8_t dsp_get_op_mode();
void dsp_set_op_mode(uint32_t word);
uint8_t dsp_get_enc_op_mode();
uint8_t dsp_get_enc_state();
uint8_t dsp_get_dec_state();
uint8_t dsp_get_capture_state();
uint32_t dsp_get_aaa_data_addr();
// How many statistics blocks the encode messages have brought (it wraps): a new one since a read
// moved dsp_get_aaa_data_addr on.
uint32_t dsp_get_aaa_block_count();
uint32_t dsp_get_dec_latest_pts_nolock();
uint32_t dsp_get_dec_latest_pts();
uint32_t dsp_get_dec_pic_count();
uint32_t dsp_get_raw_pic_addr();
uint32_t dsp_get_raw_pic_count();
uint32_t dsp_get_h264_pic_total();
uint32_t dsp_get_jpeg_pic_total();
uint32_t dsp_get_enc_pts();
uint32_t dsp_get_enc_pause_pts();
uint32_t dsp_get_fade_gain();
uint32_t dsp_get_dec_error_total();
// Multi-word getters: the outputs are written only in the mode the value belongs to.
void dsp_get_dec_pts_clock(uint32_t* pts, uint32_t* clock);
void dsp_get_raw_pic_info(uint32_t* addr, uint32_t* pitch, uint32_t* width, uint32_t* height);
void dsp_get_thumbnail_pic_info(uint32_t* y, uint32_t* uv, uint32_t* pitch);
void dsp_get_thumbnail_addr(uint32_t* y, uint32_t* uv);
void dsp_get_encode_pic_info(uint32_t* y, uint32_t* uv, uint32_t* pitch);
void dsp_get_preview_pic_info(uint32_t* y, uint32_t* uv, uint32_t* pitch);
void dsp_get_dec_yuv_addr(uint32_t* y, uint32_t* uv);
void dsp_get_dec_jpeg_info(uint32_t* y, uint32_t* uv, uint32_t* pitch, uint32_t* width, uint32_t* height);
struct dsp_rescale_info {
  uint32_t pitch;
  uint16_t width, height;
  uint32_t y_addr, uv_addr;
};
int dsp_get_dec_rescale_info(dsp_rescale_info* out);
void iav_req_audio_sync_start();
void iav_req_audio_sync_start_at(uint32_t pts, uint32_t window);
void iav_set_pts_window(uint32_t pts, uint32_t width, int on);
void iav_set_pts_window2(uint32_t pts, uint32_t width, int on);
void iav_register_illegal_signal_queue(int queue);
void dsp_set_dec_obj_select(uint32_t word);
int iav_set_dsp_obj(int kind, int id);
void iav_set_wd_period(int which, uint32_t ms);
void iav_set_wd_state(uint8_t state);
void iav_set_wd_timer_fast(uint8_t flag);
void iav_set_event(FLGPTN bits);
int iav_wait_event(FLGPTN bits);
void iav_clear_counters();
// The current message copy, every field (the decode copy in DECODE_MODE, else the encode copy), and
// the decoder's clock, time stamp, errors and picture total (in DECODE_MODE only).
void iav_print_status();
void dsp_print_dec_status();
// For the sound player's interrupt handler: tells the audio-decode memory queue that the decoder is
// short of data when its free descriptors are at or below the slot's threshold (descriptor type).
void iav_check_audio_dec_low();
// The DSP interface's build: its text, version word and build time (seconds since 1970).
constexpr const char* IAV_BUILD_TEXT = "IAV DSP interface";
constexpr uint32_t IAV_BUILD_VERSION = 0x00010000u;   // 1.0: major in the high half
void iav_build_info(const char** text, uint32_t* version, uint32_t* time);
// Bit n of the middleware's event flag, once the middleware has named that flag (-1 before).
void iav_set_mw_event_flag(ID flag);
int mw_set_event_bit(uint32_t n);
// Closes the video-encode stream by hand, as if the DSP had ended it: an end descriptor at the
// object's write position, the frame counts cleared and the end of stream announced.
void iav_detect_enc_busy();
uint32_t iav_frame_irq_count();
const char* dsp_op_mode_name(uint32_t mode);
