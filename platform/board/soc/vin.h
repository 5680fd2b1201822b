// The chip's video-input block (register page 0x60009000) and the frame records it passes on.
//
// Sources (the image sensor on the parallel port, the video decoder on the BT.656 port) hand the block
// one source-frame record at every frame or field start. While the block is out of reset, enabled and
// its input select names that port, it raises interrupt line 2, sets its vertical-sync and field bits,
// and, once the last line of its capture window has come in, hands its consumer a frame record: the
// window's size, the pixel format, the time of the frame start. Pixels exist only when a consumer asks
// for them (vin_frame_render): an idle camera renders nothing, and a frame rendered late shows exactly
// what it showed at its time, because the record carries the source's snapshot of that instant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim.h"

constexpr uint32_t VIN_BASE = 0x60009000u;
constexpr uint32_t VIN_PAGE_WORDS = 64;
constexpr int VIN_INTC_LINE = 2;

enum vin_pixel_format : uint32_t {
  VIN_FMT_NONE = 0,
  // Raw Bayer: one little-endian 16-bit sample per pixel holding a 10-bit value (0-1023), in the colour
  // order the record's bayer field gives for the top-left pixel pair.
  VIN_FMT_BAYER16 = 1,
  // 8-bit YCbCr 4:2:2 in BT.656 order: Cb Y0 Cr Y1 for each pair of pixels.
  VIN_FMT_UYVY = 2,
};

// Colour order of the first two lines: RGGB means the first line runs R G R G, the second G B G B.
enum vin_bayer_order : uint32_t {
  VIN_BAYER_NONE = 0,
  VIN_BAYER_RGGB = 1,
  VIN_BAYER_GRBG = 2,
  VIN_BAYER_GBRG = 3,
  VIN_BAYER_BGGR = 4,
};

// The two input ports, numbered as the control word's input select (bits 16-17) chooses them.
constexpr uint32_t VIN_PORT_BT656 = 0;    // the video decoder
constexpr uint32_t VIN_PORT_SENSOR = 1;   // the image sensor

constexpr size_t VIN_SOURCE_STATE_BYTES = 320;

// What a source delivers at a frame (or field) start. width counts samples of the delivered line:
// pixels for Bayer, bytes for UYVY (two per pixel), as the block's window registers count them.
struct vin_source_frame {
  uint32_t width = 0;
  uint32_t height = 0;
  vin_pixel_format format = VIN_FMT_NONE;
  vin_bayer_order bayer = VIN_BAYER_NONE;
  uint32_t seq = 0;     // the source's frame (or field) counter
  uint32_t field = 0;   // interlaced: 0 top field, 1 bottom field; progressive: 0
  bool interlaced = false;
  // UYVY on the 16-bit bus (a component source): each sample is a pixel's luma byte with one of its
  // chroma bytes, so width and the window count pixels; render still takes the line's byte offsets.
  bool pixel_samples = false;
  sim_time_t start = 0;       // the frame start (vertical sync)
  sim_time_t line_time = 0;   // ns per delivered line: line n is complete at start + (n + 1) x line_time
  // Renders delivered lines [y0, y0 + h) and samples [x0, x0 + w) (x0 and w even) into out, one line
  // per stride bytes. Returns false when the range lies outside the frame.
  bool (*render)(const vin_source_frame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out,
                 size_t stride) = nullptr;
  // The same render, saying too which lines repeat one another: looks[i] is delivered line y0 + i's
  // look, and lines (of any of the source's frames) whose samples [x0, x0 + w) were rendered with one
  // nonzero look hold the same samples (a chart band's rows under steady light, while the band looks
  // the same); 0 is a line of its own. A consumer compares two lines' looks instead of their samples.
  // held (or null) is the look each line at out holds already, from a render before: a line of that
  // look is left as it is. Null: the source does not say.
  bool (*render_looks)(const vin_source_frame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out,
                       size_t stride, uint32_t* looks, const uint32_t* held) = nullptr;
  // The source's snapshot of what this frame shows (exposure, gain, flip, the scene): its own business.
  alignas(8) unsigned char state[VIN_SOURCE_STATE_BYTES] = {};
};

// A captured frame (or field) as the block hands it on. Trivially copyable: a consumer may keep it and
// render it later.
struct vin_frame {
  uint32_t width = 0;    // pixels of the capture window
  uint32_t height = 0;   // lines of the capture window
  vin_pixel_format format = VIN_FMT_NONE;
  vin_bayer_order bayer = VIN_BAYER_NONE;   // of the window's first pixel pair
  uint32_t bytes_per_line = 0;              // width x 2 in both formats: the stride vin_frame_render packs to
  uint32_t seq = 0;                         // the block's own count of captured frames, from 1
  uint32_t field = 0;
  bool interlaced = false;
  sim_time_t time = 0;   // frame start of the source
  sim_time_t done = 0;   // when the window's last line came in
  uint32_t port = 0;
  // Where the window lies in the source frame: src_x in the source's samples (in bytes for any UYVY),
  // src_y in lines.
  uint32_t src_x = 0;
  uint32_t src_y = 0;
  // The black-level registers at the frame start, for the places of the window's 2x2 quads (top left,
  // top right, bottom left, bottom right): each added to the samples of its place, in 1/16 of a
  // sample step, after the sensor's pedestal is removed.
  int16_t black[4] = {};
  vin_source_frame source;
  // A video decoder's top field the consumer wove with the bottom field that followed it: that
  // field's record, whose lines are the picture's odd lines (the block itself hands on fields).
  bool woven = false;
  vin_source_frame bottom;
};

// Needs the interrupt controller attached first.
void vin_attach();

// A source delivers a frame at the current simulated time (f.start should be sim_now()).
void vin_model_source_frame(uint32_t port, const vin_source_frame& f);

// The consumer of captured frames (the DSP). One at a time; null fn removes it. on_start runs at the
// frame start the block accepts (with the record as it will be handed on), on_frame when the window's
// last line is in. Either may be null. Both run as board events: change model state only.
struct vin_consumer {
  void (*on_start)(void* ctx, const vin_frame& f) = nullptr;
  void (*on_frame)(void* ctx, const vin_frame& f) = nullptr;
  void* ctx = nullptr;
};
void vin_model_set_consumer(const vin_consumer& c);

// Pixels of a captured frame: height lines of bytes_per_line bytes each, stride bytes apart
// (stride >= bytes_per_line). Costs host time only. False for a record with no source. looks, when
// not null, takes each line's look (height of them; all 0 from a source that does not say); held,
// when not null, is the look each line at out holds (the looks of a render before into out, the lines
// unchanged since): a line of the look it holds is not rendered again.
bool vin_frame_render(const vin_frame& f, void* out, size_t stride, uint32_t* looks = nullptr,
                      const uint32_t* held = nullptr);
// Lines [y0, y0 + lines) of the window only, the first at out: the same samples the whole frame has
// there, and the same looks. False when the range leaves the window.
bool vin_frame_render_lines(const vin_frame& f, uint32_t y0, uint32_t lines, void* out, size_t stride,
                            uint32_t* looks = nullptr);
inline size_t vin_frame_bytes(const vin_frame& f) { return static_cast<size_t>(f.bytes_per_line) * f.height; }

// The four black-level registers (0x4c-0x58, 15-bit two's complement): one per place of the source
// frame's 2x2 quads, top left, top right, bottom left, bottom right.
constexpr uint32_t VIN_BLACK_LEVEL = 0x4c;

// Test interface.
uint32_t vin_model_reg(uint32_t offset);   // a register word as stored
uint64_t vin_model_frames_captured();      // frames whose window came in complete
const vin_frame& vin_model_last_frame();   // the latest one handed on (a zero record before any)
