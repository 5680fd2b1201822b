// The PC-camera recorder's operations beside its implementation record (mw_pccam_recorder_rec).
#pragma once

#include <cstdint>

#include "rec.h"

struct rec_av_ctx_t;
struct rec_vfmt_t;

// 1 when the output is not a file on storage or the card has room for the stream's estimate
// (width x height x frames per second x 2 bytes a second, in KB); 0 otherwise, with the text. The
// core's capture-space flag keeps the answer.
int rec_pccam_check_space(uint32_t stream, rec_vfmt_t* f, uint32_t fps);
// The IAV buffers sized by the time the pool holds at the stream's rates, then the movie's encoder
// set-up; -1 when the pool holds less than 3 s.
int rec_setup_pccam_encode(rec_av_ctx_t* c);
int mw_pccam_rec_state(uint32_t request, uint32_t flags, rec_av_ctx_t* c);
int rec_pccam_stm_handle(uint32_t code, uint32_t param1, int inst);

// ---- motion JPEG (rec_pccam_mjpeg.cpp) ----
struct mmgr_ctx_t;
// Instance bits: the context has the first pictures; the context has ended.
constexpr uint32_t REC_IFLG_PCCAM_FIRST = 0x10000, REC_IFLG_PCCAM_MJPEG_DONE = 0x20000;
// The mode word of the capture by the instance's content: 1 video and sound, 2 video only, 3 sound only.
constexpr uint32_t REC_PCCAM_WITH_SOUND = 1, REC_PCCAM_VIDEO_ONLY = 2, REC_PCCAM_SOUND_ONLY = 3;
// Kind 3 of MW_REC_SET_FILE_FORMAT (the format id and name) and MW_REC_SET_STREAM (the stream).
void rec_pccam_mjpeg_output(uint32_t cmd, const uintptr_t* words);
uint32_t rec_pccam_mjpeg_stream();
void rec_pccam_mjpeg_quality(uint32_t q);
// The transition to motion JPEG waits for the capture's start (MW_REC_START_MJPEG) from here on.
void rec_pccam_mjpeg_expect(bool on);
// The picture object sized by the time the IAV pool holds at w x h and fps, the JPEG set-up, its
// notices to the mux manager and the capture started, with sound the microphone's object and
// encoder beside it; -1 when the pool has no room, the DSP refuses or the sound cannot be coded.
int rec_setup_pccam_mjpeg(rec_av_ctx_t* c, uint32_t w, uint32_t h, uint32_t fps, bool sound);
// false when the output's format writes pictures alone (the dummy muxer): sound would stay in its
// object for ever.
bool rec_pccam_mjpeg_takes_sound();
int mmgr_setup_pccam_mjpeg(rec_av_ctx_t* c, uint32_t w, uint32_t h, uint32_t rate_class);
// MW_REC_START_MJPEG: the capture and its context, while the transition waits for them (else 0).
int rec_pccam_start_mjpeg(rec_av_ctx_t* c, uint32_t w, uint32_t h, uint32_t fps, uint32_t rate_class);
bool rec_pccam_mjpeg_ctx(const mmgr_ctx_t* ctx);
int rec_pccam_mjpeg_mux(uint32_t code, uint32_t param, mmgr_ctx_t* ctx);
// Ends the capture: the context has written the pictures up to the end mark; the object deleted.
int rec_pccam_stop(uint32_t mode);
