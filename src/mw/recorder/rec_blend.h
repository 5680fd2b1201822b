// The movie recorder's G-blending: the areas of pictures the DSP mixes into the encoded video, each
// of up to three regions, handed over by command 0xBA002059 (after 0xBA002058 turned it on), checked
// against the encode size and the DSP's blending room, and sent with the OSD blend command at once
// while the encoder runs, or at the start of the next recording; a still's areas wait for the next
// still capture.
#pragma once

#include <cstdint>

#include "src/dsp/dsp_cmd_ctl.h"

struct rec_av_ctx_t;

// A region: its place in the picture, its width and height (made even) and the pitch of its three
// planes (Y, interleaved chroma of 4:2:0, alpha), which must lie in DRAM when it is enabled.
struct rec_blend_region {
  uint8_t enable;
  uint16_t x, y, pitch, width, height;
  const uint8_t* y_addr;
  const uint8_t* uv_addr;
  const uint8_t* alpha_addr;
};
// The command's record: mode 1-3 (main video areas 0-2), 4-6 (still areas 0-2); while the second
// stream records, mode 4 is the main stream's area and mode 5 the second stream's (the DSP mixes
// each into its own stream); count 0 switches the blending off.
struct rec_blend_set {
  uint32_t mode, count;
  const rec_blend_region* region[3];
};
constexpr int REC_BLEND_AREAS = 3;
constexpr uint32_t REC_BLEND_LIMIT = 75 * 32 * 32;   // pixels of the enabled regions of an area

int rec_blend_set_areas(rec_av_ctx_t* c, const rec_blend_set* set);
// kind 1: the regions against the encode size (-1 when core option 3 is off, else 1); kind 2: their
// total against the DSP's room (0 refused, 1 ok). At a still capture (still) modes 4 and 5 are the
// still's and its thumbnail's areas even while the second stream is set up.
int rec_blend_check(rec_av_ctx_t* c, int kind, int area, bool still = false);
int rec_blend_apply(rec_av_ctx_t* c, int area, bool still = false);
// At a recording's start: the areas handed over before it go to the DSP (mode 1, and 4 and 5 when
// the second stream records); any other is refused. 0 or -1.
int rec_blend_apply_pending(rec_av_ctx_t* c);
// At a still capture: the still areas (modes 4-6) handed over while no encoder ran go to the DSP,
// checked against the still picture; the video areas wait for the next recording. 0 or -1.
int rec_blend_apply_still(rec_av_ctx_t* c);
// At the end of a recording: the areas forgotten, the DSP's blending off.
void rec_blend_clear(rec_av_ctx_t* c);
// Whether the movie recorder's second stream is set up to record beside the main one (modes 4 and 5
// are then the two streams' areas).
bool rec_blend_two_streams();
