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
