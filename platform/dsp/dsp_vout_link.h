// Where the DSP model meets the video output: at every frame the DSP hands the picture and OSD planes
// named by the VOUT 0 set-up record to the video-output controller, and holds the output while the
// record's reset byte is 1. Kept in one place, so that the meeting of the two models is this file.
#pragma once

#include <cstdint>

#include "dsp_decode.h"
#include "soc/vin.h"

// The encode mode's preview: the video input's latest frame, shown at the record's picture size
// (the whole capture window scaled to it) under the fade in force.
struct dsp_vout_preview {
  vin_frame input;
  uint32_t fade_gain;
  // The picture is made at the frame's end, not when the output is looked at: while H.264 is
  // encoded the firmware may read it (the recording's thumbnail), and the encoder renders the frame
  // anyway.
  bool now;
};
// Where the preview picture lies: the first of the decode mode's frame buffers, the DSP's working
// memory that encode mode leaves free.
constexpr uint32_t DSP_PREVIEW_FRAME = DSP_DEC_FRAME_BASE;

// Run by the DSP model at the end of each frame, with the DSP record's ARM address and, in decode
// mode, the decoded picture on show, or in encode mode the preview while the video input runs (each
// takes the place of the record's picture; null: none). The preview is made only when the output is
// looked at (vout_model_set_scan_hook): a picture nobody scans costs nothing.
void dsp_vout_link_frame(uint32_t record, const dsp_decode_picture* decoded, const dsp_vout_preview* preview);
// The preview picture last made into DRAM (ARM addresses; pitch in bytes): false while none was
// made since the preview began (the encode message then reports none).
bool dsp_vout_link_preview_planes(uint32_t* y, uint32_t* uv, uint32_t* pitch);
// A new board: no preview on show.
void dsp_vout_link_reset();

// Test interface: frames handed on, frames held in reset, line-1 interrupts raised in the video
// output's place.
struct dsp_vout_link_stats {
  uint64_t handed, held, stand_in_irqs;
};
dsp_vout_link_stats dsp_vout_link_get_stats();
