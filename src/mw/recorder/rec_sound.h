// The sound recorder's operations beside its implementation record (mw_sound_recorder_rec): the
// encoder's buffer sizing, start and stop, its audio setting for an external source, and its state
// functions (what tests drive directly).
#pragma once

#include <cstdint>

#include "rec.h"

struct rec_aenc_t;

// The mux manager's start command of a sound context.
constexpr uint32_t MMGR_SOUND_START = 0x40030031;

struct rec_sound_setup_t {
  uint8_t instance;
  uint32_t format_id;
  rec_aenc_t* audio;
  uint32_t *bits, *threshold, *descs;   // out: the audio object's sizes
  uint32_t stream;
};
// Free space against the muxer's estimate (the core's capture-space flag), five seconds of audio
// buffers, the audio object and the encoder set up; mode 1 (recording) reports to the mux manager
// about every 1024th of the rate in frames, other modes every frame. 0.
int rec_sound_setup(int mode, rec_sound_setup_t* r);
// Without space: the no-space event to every recorder and the card-full event to the recorder of
// rec_id, -1. Else the encoder started, 0.
int rec_sound_start(rec_aenc_t* a, uint32_t threshold, uint8_t rec_id);
// The encoder stopped after its fade (its end of stream closes the file), 0.
int rec_sound_stop(rec_aenc_t* a);

struct rec_sound_aenc_req {
  uint32_t rate, channels, bits_size;
};
void rec_aenc_set_sound(const rec_sound_aenc_req* req, rec_aenc_t* a, uint8_t* sub);

int recsoundfctl_vorecord_to_idle(uint32_t request, uint32_t flags, int inst);
int rec_sound_stm_handle(uint32_t code, uint32_t param1, int inst);

// The last sound file the recorder closed, for the console and tests.
struct rec_sound_report_t {
  uint32_t files;
  char16_t last[64];
};
extern rec_sound_report_t rec_sound_report;
