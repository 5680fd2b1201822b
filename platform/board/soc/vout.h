// The video-output controller (register page 0x60008000, channel 0's registers from 0x400): it scans
// a video layer (or a test pattern) and two OSD layers (8-bit indices through its colour look-up table,
// blended by the entry's blend value) over a background colour into the active area of the programmed
// frame, converts the colours for its outputs, and raises its frame interrupt (line 1) when the scan
// reaches line 1 of every field, at the pixel clock the clock controller gives it. The on-chip TV
// encoder's registers (0x80-0x180) live in the same page (soc/tve.h); the LCD panel (chips/lcd_panel.h)
// takes the digital output.
//
// Timing: a field lasts frame width x field lines pixel clocks. In a two-field mode (control bit 21)
// the frame size's height gives field 0's lines and the second field size field 1's, and each field
// ends on a half line: a mode programmed 263 / 263 scans 262.5 + 262.5 = 525 lines a frame, 313 / 313
// gives 625 and 563 / 563 gives 1125, as the television standards count them.
//
// The controller composes a picture only when asked (a screenshot): scanning costs nothing otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

constexpr uint32_t VOUT_BASE = 0x60008000u;
constexpr int VOUT_MODEL_IRQ_LINE = 1;

void vout_attach();
void vout_register_verbs();   // "screenshot lcd|tv|hdmi NAME"

// ---- What the DSP hands over (a frame record) ----
// Each frame the DSP gives the controller the picture of its video layer and the two OSD planes. The
// controller keeps the record and reads the planes from DRAM when it scans (a screenshot), as a real
// scan-out reads its buffers; no stage reaches into another's state. Addresses are physical DRAM
// addresses (0xc0000000 up); the DSP's own form (the low 28 bits) is taken as well. A plane that does
// not lie inside DRAM shows as absent.
enum vout_frame_format : uint8_t {
  VOUT_FRAME_NONE = 0,     // no picture: the video layer shows the background
  VOUT_FRAME_YUV420 = 1,   // Y plane, then a plane of interleaved Cb, Cr at half width and half height
  VOUT_FRAME_YUV422 = 2,   // Y plane, then a plane of interleaved Cb, Cr at half width and full height
};
struct vout_osd_plane {
  uint32_t addr = 0;   // 0: no plane; one byte a pixel, an index into the colour look-up table
  uint16_t width = 0, height = 0, pitch = 0;
};
struct vout_frame_record {
  uint16_t width = 0, height = 0;   // the picture
  uint8_t format = VOUT_FRAME_NONE;
  uint32_t y_addr = 0, uv_addr = 0;
  uint16_t pitch = 0;      // bytes a line, both planes
  vout_osd_plane osd[2];   // OSD 1, OSD 2
  // On a two-field output: 1 when both fields scan the same plane rows (a plane of field height,
  // line-doubled), 0 when the planes are whole frames whose even rows go to the first field and odd
  // rows to the second. A progressive output ignores it.
  uint8_t osd_progressive = 0;
  sim_time_t time = 0;   // when the DSP finished it
};
void vout_model_present(const vout_frame_record& frame);
// Run when the scan reaches line 1 of a field, just before the frame interrupt: the DSP's decode mode
// times its frames by it, so that its status message is in place when the interrupt is taken.
using vout_line1_hook = void (*)(void* ctx);
void vout_model_set_line1_hook(vout_line1_hook hook, void* ctx);
const vout_frame_record& vout_model_frame();
// Run before each scan (a screenshot), so that a stage that writes its picture only when it is looked
// at (the DSP's preview) puts the picture of the record on show into its planes first.
using vout_scan_hook = void (*)(void* ctx);
void vout_model_set_scan_hook(vout_scan_hook hook, void* ctx);

// ---- Composition ----
// Layers: the background, then the video layer inside its window (or the test pattern over the whole
// active area), then the OSD layers by their level (OSD 1 first on equal levels). An OSD pixel mixes
// with what lies below by its look-up-table entry's blend value b (0-15), per component:
// (b x osd + (15 - b) x below + 7) / 15.
// Test patterns: pattern A draws eight vertical bars over the active width (white, yellow, cyan, green,
// magenta, red, blue, black, the 75% colour bars); pattern B a checkerboard of squares of its size in
// columns and rows, parameter 0's colour at the top left and parameter 1's beside it (0xYYCbCr).
// Each sample then goes through the analog and digital outputs' colour conversion: out_i =
// ((c_i0 Y + c_i1 Cb + c_i2 Cr + 512) >> 10) + offset_i, clamped to the component's range.
using vout_sample = std::array<uint16_t, 3>;
struct vout_scan {
  int columns = 0, rows = 0;   // the active area of one field
  std::vector<vout_sample> samples;
};
// False with a reason when the controller shows nothing (held in reset, no active area).
bool vout_model_scan(int field, vout_scan* out, std::string* why);
// The same scan through the HDMI path's colour conversion (0x690-0x6b0) instead of the analog one.
bool vout_model_scan_hdmi(int field, vout_scan* out, std::string* why);
bool vout_model_interlaced();   // control bit 21: two fields a frame
// Studio-range Y, Cb, Cr to full-range R, G, B (BT.601), as a display shows them.
void vout_ycc_to_rgb(int y, int cb, int cr, uint8_t* rgb);

// A picture as an output shows it: RGB, 3 bytes a pixel, row after row.
struct vout_picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};
// Writes a picture as a PNG file (libpng). False with a reason.
bool vout_write_png(const vout_picture& pic, const std::string& path, std::string* why);
// Where the "screenshot" verb writes NAME.png ("" = the current directory).
void vout_set_screenshot_dir(const std::string& dir);
// Composes an output ("lcd", "tv" or "hdmi") and writes it as DIR/NAME.png.
bool vout_screenshot(const std::string& output, const std::string& name, std::string* why);

// ---- Test interface ----
uint32_t vout_model_reg(uint32_t offset);   // a register as the controller holds it
uint64_t vout_model_fields();               // frame interrupts raised since attach
// Reads of the control register before reset-done shows after a reset request (-1: never).
void vout_model_set_reset_delay(int reads);
// Reads of the status register that show the look-up table busy after each table write.
void vout_model_set_clut_busy(int reads);
uint64_t vout_model_ctrl_reads();
