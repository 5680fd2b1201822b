// Where the DSP model meets the video output: at every frame the DSP hands the picture and OSD planes
// named by the VOUT 0 set-up record to the video-output controller, and holds the output while the
// record's reset byte is 1. Kept in one place, so that the meeting of the two models is this file.
#pragma once

#include <cstdint>

#include "dsp_decode.h"

// Run by the DSP model at the end of each frame, with the DSP record's ARM address and, in decode
// mode, the decoded picture on show (it takes the place of the record's picture; null: none).
void dsp_vout_link_frame(uint32_t record, const dsp_decode_picture* decoded);

// Test interface: frames handed on, frames held in reset, line-1 interrupts raised in the video
// output's place.
struct dsp_vout_link_stats {
  uint64_t handed, held, stand_in_irqs;
};
dsp_vout_link_stats dsp_vout_link_get_stats();
