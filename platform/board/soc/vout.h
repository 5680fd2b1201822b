// The video-output controller (register page 0x60008000, channel 0's registers from 0x400): it scans
// a video layer and two OSD layers (8-bit indices through its colour look-up table, blended by the
// entry's blend value) over a background colour into the active area of the programmed frame, converts
// the colours for its outputs, draws test patterns, and raises its frame interrupt (line 1) when the
// scan reaches line 1 of every field, at the pixel clock the clock controller gives it. The on-chip TV
// encoder's registers (0x80-0x180) live in the same page (soc/tve.h).
//
// The controller composes a picture only when asked (a screenshot): scanning costs nothing otherwise.
// Modelled so far: the register page and the frame record the DSP hands over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

constexpr uint32_t VOUT_BASE = 0x60008000u;
constexpr int VOUT_MODEL_IRQ_LINE = 1;

void vout_attach();

// ---- What the DSP hands over (a frame record) ----
// Each frame the DSP gives the controller the picture of its video layer and the two OSD planes. The
// controller keeps the record and reads the planes from DRAM when it scans (a screenshot), as a real
// scan-out reads its buffers; no stage reaches into another's state. Addresses are physical DRAM
// addresses (0xc0000000 up); the DSP's own form (the low 28 bits) is taken as well.
enum vout_frame_format : uint8_t {
  VOUT_FRAME_NONE = 0,    // no picture: the video layer shows the background
  VOUT_FRAME_YUV420 = 1,  // Y plane, then a plane of interleaved Cb, Cr at half width and half height
  VOUT_FRAME_YUV422 = 2,  // Y plane, then a plane of interleaved Cb, Cr at half width and full height
};
struct vout_osd_plane {
  uint32_t addr = 0;  // 0: no plane; one byte a pixel, an index into the colour look-up table
  uint16_t width = 0, height = 0, pitch = 0;
};
struct vout_frame_record {
  uint16_t width = 0, height = 0;  // the picture
  uint8_t format = VOUT_FRAME_NONE;
  uint32_t y_addr = 0, uv_addr = 0;
  uint16_t pitch = 0;     // bytes a line, both planes
  vout_osd_plane osd[2];  // OSD 1, OSD 2
  sim_time_t time = 0;    // when the DSP finished it
};
void vout_model_present(const vout_frame_record& frame);
const vout_frame_record& vout_model_frame();

// ---- Test interface ----
uint32_t vout_model_reg(uint32_t offset);  // a register as the controller holds it
