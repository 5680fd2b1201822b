// Where the DSP model meets the video output: at every frame the DSP hands the picture and OSD planes
// named by the VOUT 0 set-up record to the video output, and holds the output while the record's reset
// byte is 1. Kept in one place so that the video output model plugs in here.
#pragma once

#include <cstdint>

// The planes the DSP hands on for one frame (ARM addresses; 0 none).
struct dsp_vout_planes {
  uint32_t y_addr, uv_addr;
  uint16_t pitch, width, height;
  uint32_t osd_addr[2];
  uint16_t osd_width[2], osd_height[2], osd_pitch[2];
  uint8_t format, frame_rate;
};

// The video output's side: called once per DSP frame with the planes, unless the output is held.
using dsp_vout_sink = void (*)(const dsp_vout_planes* planes);
void dsp_vout_link_set_sink(dsp_vout_sink sink);

// Run by the DSP model at the end of each frame, with the DSP record's ARM address.
void dsp_vout_link_frame(uint32_t record);

// Test interface: frames handed on, frames held in reset.
struct dsp_vout_link_stats {
  uint64_t handed, held;
  dsp_vout_planes last;
};
dsp_vout_link_stats dsp_vout_link_get_stats();
