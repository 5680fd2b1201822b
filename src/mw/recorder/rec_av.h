// The movie ("AV") recorder: the one instance record that holds every encoder, stream, audio, still
// and mux setting of the recording pipeline, its parameter records, and the operations its commands
// and state functions call.
#pragma once

#include <cstdint>

#include "rec.h"
#include "src/dsp/dsp_cmd_ctl.h"

struct mmgr_pool_t;

// A video encoder stream (main and second).
struct rec_venc_t {
  uint8_t profile;
  uint8_t gop_type;
  uint8_t M, N;
  uint8_t quality;
  uint8_t idr_interval;   // GOPs per IDR frame
  uint32_t avg_bitrate;
  uint32_t rate_word;   // quality bytes 0-15, minimum percent bits 16-22, maximum ratio (/64) bits 23-31
  uint8_t rate_mode;    // 1 CBR, 2 and 3 VBR forms
  uint8_t vbr_cal;
  uint16_t frame_rate, frame_rate_copy;   // frame-rate codes
  uint8_t single_ref;
  uint32_t extra_word;
  uint8_t options[5];
  uint8_t option_byte;
  uint32_t buffer_word;
  uint16_t frame_a, frame_b;
  uint8_t copy_flag;
  uint8_t misc[3];
  uint16_t width, height;
  uint8_t interlace;
  uint8_t adda_clock[2];   // the codec's clock setting for the sound's rate
};

// A video stream's format for the muxer.
struct rec_vfmt_t {
  uint32_t format_id;
  char16_t name[5];   // the file extension
  uint8_t rate_mode;
  uint32_t avg, min, max;
  uint32_t stream_value, stream_value2;
  uint16_t aspect_x, aspect_y;
  uint32_t time_scale, frame_duration;
  int32_t obj;   // video IAV object, -1 none
  uint8_t adjust[2];
  uint32_t split_mode, split_mode_copy;
  uint32_t size_limit_mb, size_limit_copy;
  uint32_t split_time;   // seconds
  uint32_t min_pictures;
  uint16_t width, height;
  uint8_t gop_m, gop_n, idr_interval;
  uint8_t interlace;
  uint32_t audio_tag, audio_channels, audio_rate, audio_samples;
  int32_t audio_obj;
  uint32_t video_tag;
  double frame_ticks;   // 90 kHz ticks per frame
};

// The preview and capture window of the video input.
struct rec_vin_t {
  uint8_t first;   // 0xFF until a mode is set
  uint8_t scan;
  uint8_t mode;
  uint16_t src_w, src_h;
  uint16_t win_x, win_y, win_w, win_h;
  uint16_t preview_w, preview_h;             // the DSP's preview picture
  uint16_t vout_x, vout_y, vout_w, vout_h;   // where it lies inside the output's video window
  uint32_t zoom_x, zoom_y;                   // 16.16
  uint8_t nf_strength, nf_option;
  uint8_t preview_flag;   // bit 7 preview, bits 0-6 the scan byte
  uint32_t word;
};

// Frame counts derived from the two time settings.
// The noise-filter strength that is the motion-compensated filter.
constexpr uint8_t MCTF_STRENGTH = 128;

struct rec_timing_t {
  uint16_t frames_a, frames_b;
  uint16_t ms_a, ms_b;
};

// Video usability information and options of the encoder.
struct rec_mux_cfg_t {
  int32_t words[2];
  uint8_t opt[8];
  uint16_t crop_x, crop_y, crop_w, crop_h;
  uint16_t option_bits;
  uint8_t colour[4];
  uint8_t seq[6];
  uint8_t aspect_code;
  uint16_t sar_w, sar_h;
  uint8_t video_format, timing_code;
  uint8_t crop_on, crop_bottom;
  uint8_t res_rate_min;
  uint8_t scan_mode;
  uint8_t mux_format;
};

struct rec_jpeg_tbl_t {
  uint8_t head[3];
  uint8_t q[128];
  uint8_t count;
  int32_t obj;
  uint8_t quality;   // what the table was built with
};

struct rec_aenc_t {
  uint8_t first;
  uint32_t type;
  uint32_t option;
  uint32_t rate[3];
  uint32_t channels[2];
  uint16_t fade_in, fade_out;
  uint8_t b5;
  int32_t obj;
};

struct rec_still_t {
  uint8_t type, b;
  uint32_t count;
  uint16_t width, height;
  uint16_t thumb_w, thumb_h;
  uint32_t zoom_x, zoom_y;
};

struct rec_ext_track_t {
  uint8_t state, owner, b2;
  uint32_t period, period2;
  uint32_t bits_size, desc_word, size2, word;   // bitstream and descriptor sizes (kind 4 of 0xBA002061)
  int32_t obj;
  int32_t inst;   // the external-data instance that produces the track while recording, -1 none
};
// The owner that registers a track of position records ("gps " in the movie); other owners' tracks
// go in as tracks of their own number.
constexpr uint8_t REC_EXT_OWNER_GPS = 1;

// Buffer sizes of the IAV objects.
struct rec_bufsz_t {
  uint32_t v_bits, v_desc, v_thres, v_w4, v_w5;
  uint32_t a_bits, a_desc, a_thres, a_w4, a_w5;
  uint32_t c_bits, c_thres, c_desc;
};

struct rec_file_kind_t {
  uint32_t format_id, stream_value;
  char16_t name[5];
};

struct rec_av_ctx_t {
  uint8_t used, rec_id, index;
  ID flag;
  uint8_t state;
  mmgr_pool_t* mux_pool;
  rec_venc_t* venc;   // [2]
  rec_vfmt_t* vfmt;   // [2]
  rec_vin_t* vin;
  rec_timing_t* timing;
  rec_mux_cfg_t* mux_cfg;
  rec_jpeg_tbl_t* snail_q;
  uint32_t* piv_request;
  rec_aenc_t* aenc;
  uint16_t* thumb;   // 6 half-words
  rec_jpeg_tbl_t* pic_q;
  rec_still_t* still;
  uint8_t* capture_buf;
  uint8_t* raw_capture;
  rec_jpeg_tbl_t* third_q;
  uint32_t* adjust;      // {kept, dropped}
  uint8_t* mctf_form1;   // 18 bytes
  // The instance's own fields.
  uint32_t entropy;
  uint8_t content;   // 0 video and audio, 1 video only, 2 audio only
  uint32_t mode_flags;
  uint8_t piv_busy, stop_encode, encoding, opt_2047, opt_2025, iav_reserve;
  rec_bufsz_t buf;
  rec_file_kind_t kinds[10];   // by kind number; 2, 4, 7, 8, 9 used
  uint32_t ratio_word;
  uint16_t thumb_w, thumb_h, thumb_c, thumb_d;
  uint8_t rec_thm, opt_203d;
  uint8_t prerec_stage;   // 17 while pre-recording runs
  uint8_t capture_flag, still_flag;
  // State 3 reached from the still preview (the image pipeline's still 3A has its result): the next
  // capture starts a still of its own, not the next picture of a burst.
  uint8_t still_locked;
  uint32_t prerec_limit_ms;
  uint32_t prerec_allowed;   // bytes of video the pre-recording buffer may hold unsaved
  uint8_t pp_mode[4];
  uintptr_t pp_fn[4];
  uint8_t pp_active;
  uint8_t opt_205d, piv_mode, one;
  uint16_t trick_num, trick_den;
  uint8_t opt_2021, ext_busy, car_mode;
  // Time lapse: armed by 0xBA002022 with 1 while no encoder runs, the next encoder start begins the
  // DSP's interval capture, and each later 0xBA002022 takes that many pictures.
  uint8_t interval;
  uint32_t monitors[6];
  uint8_t brate_form;
  uintptr_t vbr_cal_fn;
  uint8_t mctf_on;
  uint8_t vout_switch;   // the output switch during encoding is on
  uint8_t mctf_strength[18];
  uint8_t gblend_on;
  // G-blending: the three areas as the OSD blend command takes them, each area's check mode (1
  // geometry, 2 room, 3 both), the command mode that set it, and whether it waits for the recording.
  osd_blend_req blend_area[3];
  uint8_t blend_mode[3], blend_mode_of[3], blend_pending[3];
  uint32_t option_word;
  uint8_t sreq_enable, sreq_default;
  uint16_t sreq_id;
  uintptr_t sreq_fn;
  uint8_t opt_208b;
  uint8_t flip[2];
  rec_ext_track_t tracks[2];
  // State-machine and recording bookkeeping.
  uint8_t capture_mark;
  uint8_t monitors_running;
  uint8_t split_on_resume;
  uint8_t prerecorded;
  // Pause and resume: the encoders stopped with the file kept open; the pause record is the time
  // recorded so far (90 kHz), whose address the pause command hands out.
  uint8_t paused;
  uint64_t pause_record;
  uint32_t encoded_before;   // pictures the DSP encoded before the last resume
  // Still capture: the capture IAV object (-1 none), the skip counters of the capture's three stages,
  // the raw pictures still to come, the burst flag, when the YUV picture came (ms, 0 none) and the
  // captures issued.
  int32_t cap_obj;
  // The object was made for a picture that no capture's end follows (the record thumbnail's, a
  // shared file's second picture): it goes when that picture's context has ended.
  uint8_t cap_obj_spare;
  uint8_t skip_raw, skip_yuv, skip_jpeg, raw_left;
  uint8_t burst;
  uint32_t capture_time;
  uint32_t capture_count;
  // Pictures with the still options (append): the last one created a file the next one reopens, and
  // where that file's thumbnail length field and thumbnail reserve lie (the next picture's
  // thumbnail goes there).
  uint8_t photo_file_open;
  uint32_t photo_ifd1_len_pos, photo_thm_pos;
  // The record thumbnail's buffer (cached pool; a Y plane and a CbCr plane at a pitch, half of it
  // each), its picture's size and pitch, whether a recording holds it and a preview was copied in.
  uintptr_t thm_block;
  uint8_t* thm_buf;
  uint32_t thm_size;
  uint16_t thm_w, thm_h, thm_pitch;
  uint8_t thm_busy, thm_copied;
  // The photo recorder's picture contexts: the room the picture object has left for the next
  // picture and what that picture is expected to take (bytes), written as each picture is checked.
  uint32_t pic_room, pic_estimate;
  uint8_t first_pic;   // a capture has been issued since the preview started
  // The capture size of raw pictures (encoder configuration action 4), 0 x 0 when none is set.
  uint16_t raw_w, raw_h;
};

// The second encoder stream records beside the main one when it has been given a size (encoder
// configuration 0xBA00200A with stream id 1) and the recording has pictures.
inline bool rec_second_stream_on(const rec_av_ctx_t* c) {
  return c->content != 2 && c->venc[1].width && c->venc[1].height;
}

constexpr int REC_AV_INSTANCES = 1;
// The PC camera's instance keeps its own copies of the movie recorder's records; the movie contexts
// and operations reach it by this index.
constexpr int REC_PCCAM_INSTANCE = REC_AV_INSTANCES;
extern rec_av_ctx_t* rec_pccam_inst;
// The photo recorder's instance, likewise: its captures, state functions and picture contexts are
// its own (rec_photo.cpp), the parameter commands the movie recorder's on its records.
constexpr int REC_PHOTO_INSTANCE = REC_PCCAM_INSTANCE + 1;
extern rec_av_ctx_t* rec_photo_inst;
// An instance's records from the cached heap with their defaults, its event flag and a mux pool of
// the given contexts and records; -1 with the movie recorder's texts when the heap has no room.
int rec_av_records_init(rec_av_ctx_t& c, uint8_t n_ctx, uint8_t n_movie, uint8_t n_image, uint8_t n_sound);
extern rec_av_ctx_t* rec_av_pool;
rec_av_ctx_t* rec_av_inst(int inst);
// The movie recorder's time record: the time recorded so far (90 kHz) in the current or last
// recording, kept by the main stream's movie context as its pictures go into the files; the pause
// command hands out its address. Read directly, it asks nothing of the recorder; nullptr before
// the recorder exists.
const uint64_t* rec_av_time_record();

// The instance event flag.
int rec_av_wait(int inst, uint32_t mask);
int rec_av_setflags(int inst, uint32_t mask);
int rec_av_clear_flags(int inst, uint32_t mask);
int mw_rec_av_refer(int inst, uint32_t mask);
// Waits for the bits (10 s), clearing them; prints and goes on after a time-out.
void rec_av_take(rec_av_ctx_t* c, uint32_t mask);

// The movie parameter handler (0xBA002001-0xBA002092).
int32_t rec_av_func(uint32_t cmd, int inst, uintptr_t arg);

// ---- movie operations ----
int32_t rec_calc_vbr_calibration(const void* req);
struct rec_vbr_req {
  uint16_t width, height, frame_rate, reserved;
  uint32_t bitrate;
  uint8_t M, N, idr;
};
int rec_set_video_brate_realtime(uint32_t now, uint32_t cur, uint8_t encoding);
struct rec_rate_req {
  uint8_t mode;
  uint32_t avg, max, min;
};
int rec_set_rate_control(rec_av_ctx_t* c, rec_venc_t* v, rec_vfmt_t* f, const rec_rate_req* r, uint32_t packed);
int rec_setup_movie_encode(rec_av_ctx_t* c);
int rec_start_movie_encode(rec_av_ctx_t* c);
// Stop modes: 0 normal, 1 and 2 for a new file; the pre-recording stop keeps no file.
// Stop modes: a normal stop (its fade out, the encoder's end of stream drains the file), a lost
// source (the file ends at its last whole group of pictures, flushed at once) and an abort (no fade
// out; the file is closed, not deleted).
enum : int { REC_STOP_NORMAL = 0, REC_STOP_SOURCE_LOST = 1, REC_STOP_ABORT = 2 };
int rec_stop_movie_recorder(rec_av_ctx_t* c, int mode, bool pre);
// A recording ended at once for a reason (a stop mode above), back to preview; -1 when not recording.
int rec_av_stop_record_now(rec_av_ctx_t* c, int reason);
// The named bound on stop_video_encode's refusals before the stop gives up on the DSP.
constexpr int REC_STOP_ENCODE_RETRIES = 50;
int rec_check_movie_space(rec_av_ctx_t* c, int mode);
// Pause: the encoders stop, the file stays open and takes the next pictures after the resume as if
// the pause had not been (no gap in its times). Resume: the reserve checked, the encoders restarted.
int rec_pause_movie_recorder(rec_av_ctx_t* c);
// The extension tracks of a recording: each registered track with a state is produced by an
// external-data instance into an IAV object of its own, which the movie carries as an extra track.
// A track that cannot be made is left out (the recording goes on without it).
void rec_ext_tracks_setup(rec_av_ctx_t* c);
void rec_ext_tracks_run(rec_av_ctx_t* c);
void rec_ext_tracks_pause(rec_av_ctx_t* c);
void rec_ext_tracks_end(rec_av_ctx_t* c);
int rec_resume_movie_recorder(rec_av_ctx_t* c);

// The state function of the movie recorder, and one request under the instance's lock (reported).
int rec_av_stm_handle(uint32_t code, uint32_t param1, int inst);
int rec_av_stm_transit(rec_av_ctx_t* c, uint32_t req, uint32_t flags);
// The movie recorder's mux slot.
int mmgr_piv_data_ready2(uint32_t code, uint32_t param, int slot);
