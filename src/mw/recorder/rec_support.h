// Small operations shared by the recorders and their state functions: defaults of the parameter
// records, GOP and frame-rate functions, the preview geometry, the pixel aspect and usability set-up,
// the stream description handed to the muxer, the free space of the recording drive, and the core
// services (hooks, raw-picture result, mux drain). Each guards what it writes with its core lock.
#pragma once

#include <cstdint>

#include "rec.h"

struct rec_av_ctx_t;
struct rec_venc_t;
struct rec_vfmt_t;
struct rec_vin_t;
struct rec_aenc_t;
struct rec_jpeg_tbl_t;
struct rec_still_t;
struct rec_mux_cfg_t;
struct rec_timing_t;

// ---- core services ----
struct rec_hook_t {
  int (*fn1)();
  uint32_t enable1;
  int (*fn2)();
  uint32_t enable2;
};
int rec_hook_register(const rec_hook_t* hook);
int rec_hook_unregister(const rec_hook_t* hook);
int rec_hook_call(int kind);
void rec_raw_result_publish(uint32_t a, uint32_t b, uint32_t c);
void rec_raw_result_get(uint32_t* a, uint32_t* b, uint32_t* c);
uint32_t rec_free_space_kb();
void rec_set_extra_limit(uint32_t n);
// The DSP's thumbnail picture {Y address, UV address, pitch} into the core's raw-picture parameters.
void rec_get_thumb_pic_info();
void rec_mux_busy_set();
void rec_mux_drain();

// ---- frame rates and GOP ----
double rec_frame_rate_lut(uint32_t code);
// Whole frames per second of a code: 30 for codes 0 and 1, 60 for 2 and 3, the code otherwise.
uint32_t rec_fps_of(uint32_t code);
// Time scale 180000 and the frame duration of a frame-rate code.
uint32_t rec_frame_duration(uint32_t code);
// The DSP's input-rate code for a recorder frame-rate code.
uint16_t rec_dsp_rate_code(uint32_t code);

struct rec_gop_req {
  uint32_t type, M, N, idr;
};
int rec_venc_set_gop(const rec_gop_req* req, rec_venc_t* v);
void rec_venc_set_misc(const uint8_t req[3], rec_venc_t* v);
struct rec_time_req {
  uint16_t value, ms;
};
void rec_set_frame_time(int which, const rec_time_req* req, rec_venc_t* v, rec_timing_t* t, rec_aenc_t* a);
// The DSP's video fade of the encoded pictures with the timing's lengths: 1 in, 2 out, 0 back to the
// full picture (5 and 7 are not fades).
void rec_set_img_mode(uint32_t value, const rec_timing_t* t);

// ---- defaults ----
void rec_venc_defaults(rec_venc_t* v);
void rec_jpeg_defaults(rec_jpeg_tbl_t* snail, rec_jpeg_tbl_t* pic, rec_timing_t* t, uint32_t* piv_req);
void rec_aenc_defaults(rec_aenc_t* a);
void rec_mux_defaults(rec_mux_cfg_t* m);
void rec_vin_defaults(rec_vin_t* v);
void rec_still_defaults(rec_still_t* s);
// The still's thumbnail size: a width that is a multiple of 32 up to 720 (and a height); otherwise
// 160 x 120 and -1. The first form (strict false) also wants the still options set, and clears them
// when it refuses.
int rec_still_set_thumb_size(rec_still_t* s, uint32_t w, uint32_t h, bool strict);
void rec_raw_defaults(uint8_t* raw, rec_jpeg_tbl_t* t);
// The raw capture's quality record: the pair the raw-quality command gives, after the object's id.
struct rec_raw_quality_t {
  uint32_t a, b;
};
void rec_raw_set_quality(uint8_t* raw, const rec_raw_quality_t& q);
rec_raw_quality_t rec_raw_quality(const uint8_t* raw);
void rec_mctf_defaults(uint8_t* form);
// The motion-compensated noise filter: an 18-byte strength record to the DSP, and the filter on or off.
void rec_mctf_send(const uint8_t* form);
void rec_mctf_switch(bool on);
void rec_jpeg_set_quality(int quality, rec_jpeg_tbl_t* t);
struct rec_aenc_req {
  uint32_t type, option, rate, channels;
};
void rec_aenc_set(const rec_aenc_req* req, rec_aenc_t* a);

// ---- the video source and the preview ----
struct rec_source_info {
  uint8_t mode;
  uint8_t interlace;
  uint16_t width, height;
  uint16_t frame_rate;
};
// The source's picture information from the YUV or the sensor image manager; false when neither
// answers.
bool rec_read_source_info(rec_source_info* out);
struct rec_vin_mode_req {
  uint16_t mode, option;
};
void rec_vin_check_mode(const rec_vin_mode_req* req);
struct rec_sar_t {
  uint8_t code;
  uint16_t w, h;
};
rec_sar_t rec_sar_for_size(uint32_t w, uint32_t h);
void rec_vui_setup(rec_av_ctx_t* c);
// The encoder configuration of 0xBA00200A, action 1: encode size, frame rate and preview.
struct rec_enc_cfg {
  uint8_t action;
  uint16_t width, height;
  uint8_t aspect;
  uint8_t scan;   // bits 0-6 frame-rate class, bit 7 interlace
  uint8_t stream;
};
int rec_vin_encode_setup(rec_av_ctx_t* c, const rec_enc_cfg* cfg, int stream);
int rec_preview_apply(rec_av_ctx_t* c);
int rec_vout_apply(rec_av_ctx_t* c);
// The stream description for the muxer: sizes, GOP, timing, audio, with the frame-rate adjustment.
void rec_stream_format_setup(rec_av_ctx_t* c, int stream, uint32_t audio_tag, uint32_t video_tag);
// The scan value of an encoder configuration's scan byte (1 progressive, 2 interlaced).
uint8_t rec_scan_value(uint8_t scan);
