// Video-input block model. A reset request (control bit 31, written alone) holds the block in reset for
// a short while; then control reads bit 30 (reset done) until the next control write. Frames are taken
// from the port the input select names while the enable bit is set; each taken frame start sets the
// vertical-sync bit and the field flag (status bit 6: the field of an interlaced input, 1 for every
// progressive frame) and pulses line 2; the window's last line coming in hands the record on.
//
// Trigger pulse 0 (0x1c) is the strobe on GPIO 9, the board's trigger line, which the pin carries while
// it is given to its hardware function: armed by bit 28, it goes high value 1 (bits 0-15) lines after
// each frame start of the sensor port and low again value 2 (bits 16-27) lines after it, and idles
// low. Bit 29 is kept but changes nothing (no still sets it). Trigger pulse 1 (0x20) would drive
// GPIO 10, which this board gives to the sensor's reset: it is storage. The other registers are
// storage the block's timing logic would act on electrically.
#include "vin.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "board_trace.h"
#include "bus.h"
#include "gpio.h"
#include "intc.h"
#include "regs.h"

namespace {

// Register map.
constexpr uint32_t VIN_CONTROL = 0x00;
constexpr uint32_t VIN_STATUS = 0x08;
constexpr uint32_t VIN_CAP_START = 0x2c;
constexpr uint32_t VIN_CAP_END = 0x30;
constexpr uint32_t VIN_TRIGGER0 = 0x1c;
constexpr uint32_t TRIGGER_ARMED = 1u << 28;
constexpr uint32_t TRIGGER_LINE_MASK = 0xfff;
constexpr int TRIGGER0_GPIO = 9;
constexpr uint32_t VIN_PAGE_SIZE = 0x1000;

constexpr uint32_t CONTROL_RESET = 1u << 31;
constexpr uint32_t CONTROL_RESET_DONE = 1u << 30;
constexpr uint32_t CONTROL_ENABLE = 1u << 7;
constexpr int CONTROL_INPUT_SHIFT = 16;
constexpr uint32_t CONTROL_INPUT_MASK = 0x3;

constexpr uint32_t STATUS_VSYNC = 1u << 0;
constexpr uint32_t STATUS_SHORT_FRAME = 1u << 4;
constexpr uint32_t STATUS_SHORT_LINE = 1u << 5;
constexpr uint32_t STATUS_FIELD = 1u << 6;

constexpr uint32_t WINDOW_X_MASK = 0x1fff;   // 13 bits
constexpr uint32_t WINDOW_Y_MASK = 0xfff;    // 12 bits

// The reset sequencer's time from the request to done.
constexpr sim_time_t VIN_RESET_TIME = 2 * SIM_US;

struct vin_model {
  std::array<uint32_t, VIN_PAGE_WORDS> regs{};
  sim_event_id reset_event = 0;
  sim_event_id done_event = 0;
  vin_frame pending;   // taken at its start, handed on when its window is in
  vin_frame last;
  uint32_t captured = 0;
  vin_consumer consumer;
  sim_event_id strobe_event[2] = {0, 0};   // the trigger pulse's rise and fall in this frame
};

vin_model g_vin;

uint32_t& reg(uint32_t offset) { return g_vin.regs[offset / 4]; }

bool running() {
  uint32_t c = reg(VIN_CONTROL);
  return (c & CONTROL_ENABLE) && !(c & CONTROL_RESET);
}

void strobe(void*, uint64_t level) {
  g_vin.strobe_event[level ? 0 : 1] = 0;
  gpio_model_set_input(TRIGGER0_GPIO, level != 0);
}

// A rewritten trigger register takes effect at the next frame start; disarmed, the strobe drops now.
void strobe_stop() {
  for (sim_event_id& e : g_vin.strobe_event)
    if (e) {
      sim_cancel(e);
      e = 0;
    }
  gpio_model_set_input(TRIGGER0_GPIO, false);
}

// At a frame start of the sensor port: the armed pulse over its lines.
void strobe_frame(const vin_source_frame& f) {
  const uint32_t t = reg(VIN_TRIGGER0);
  if (!(t & TRIGGER_ARMED)) return;
  const uint32_t from = t & 0xffff, to = (t >> 16) & TRIGGER_LINE_MASK;
  if (to <= from) return;
  strobe_stop();
  g_vin.strobe_event[0] = sim_schedule_at(f.start + from * f.line_time, strobe, nullptr, 1);
  g_vin.strobe_event[1] = sim_schedule_at(f.start + to * f.line_time, strobe, nullptr, 0);
}

void reset_done(void*, uint64_t) {
  g_vin.reset_event = 0;
  reg(VIN_CONTROL) = CONTROL_RESET_DONE;
}

void frame_done(void*, uint64_t) {
  g_vin.done_event = 0;
  g_vin.pending.done = sim_now();
  g_vin.captured++;
  g_vin.last = g_vin.pending;
  board_trace(TRACE_MODEL, 0x76696e00u, g_vin.last.seq);
  if (g_vin.consumer.on_frame) g_vin.consumer.on_frame(g_vin.consumer.ctx, g_vin.last);
}

// The colour order seen from a window that starts (x, y) samples into a frame of order o.
vin_bayer_order shifted(vin_bayer_order o, uint32_t x, uint32_t y) {
  if (o == VIN_BAYER_NONE) return o;
  // Index bits: bit 0 = the first line starts with green, bit 1 = red is on the first line.
  static constexpr vin_bayer_order BY_BITS[4] = {VIN_BAYER_BGGR, VIN_BAYER_GBRG, VIN_BAYER_RGGB, VIN_BAYER_GRBG};
  int bits = o == VIN_BAYER_RGGB ? 2 : o == VIN_BAYER_GRBG ? 3 : o == VIN_BAYER_GBRG ? 1 : 0;
  if (x & 1u) bits ^= 1;
  if (y & 1u) bits ^= 3;   // the next line: green first becomes colour first, and red and blue swap lines
  return BY_BITS[bits];
}

uint32_t vin_read(void*, uint32_t offset, int size) {
  return reg_read_lane(reg(reg_word_offset(offset) & (VIN_PAGE_WORDS * 4 - 1)), offset, size);
}

void vin_write(void*, uint32_t offset, uint32_t value, int size) {
  uint32_t off = reg_word_offset(offset);
  if (off >= VIN_PAGE_WORDS * 4) return;
  uint32_t v = reg_merge_lane(reg(off), offset, value, size);
  switch (off) {
    case VIN_CONTROL:
      if (g_vin.reset_event) {
        sim_cancel(g_vin.reset_event);
        g_vin.reset_event = 0;
      }
      if (v & CONTROL_RESET) {
        reg(VIN_CONTROL) = CONTROL_RESET;
        reg(VIN_STATUS) = 0;
        if (g_vin.done_event) {
          sim_cancel(g_vin.done_event);
          g_vin.done_event = 0;
        }
        g_vin.reset_event = sim_schedule_in(VIN_RESET_TIME, reset_done, nullptr);
      } else {
        reg(VIN_CONTROL) = v & ~CONTROL_RESET_DONE;
      }
      break;
    case VIN_STATUS: break;   // read-only
    case VIN_TRIGGER0:
      reg(off) = v;
      if (!(v & TRIGGER_ARMED)) strobe_stop();
      break;
    default: reg(off) = v; break;
  }
}

const bus_ops g_vin_ops = {vin_read, vin_write};

}   // namespace

void vin_attach() {
  if (g_vin.reset_event) sim_cancel(g_vin.reset_event);
  if (g_vin.done_event) sim_cancel(g_vin.done_event);
  vin_consumer keep = g_vin.consumer;
  for (sim_event_id e : g_vin.strobe_event)
    if (e) sim_cancel(e);
  g_vin = vin_model{};
  g_vin.consumer = keep;
  bus_map(VIN_BASE, VIN_PAGE_SIZE, &g_vin_ops, &g_vin, "vin");
  gpio_model_set_input(TRIGGER0_GPIO, false);   // the strobe's idle level
}

void vin_model_source_frame(uint32_t port, const vin_source_frame& f) {
  if (!running() || ((reg(VIN_CONTROL) >> CONTROL_INPUT_SHIFT) & CONTROL_INPUT_MASK) != port) return;
  if (f.width == 0 || f.height == 0) return;
  uint32_t start = reg(VIN_CAP_START), end = reg(VIN_CAP_END);
  uint32_t x0 = (start >> 16) & WINDOW_X_MASK, y0 = start & WINDOW_Y_MASK;
  uint32_t x1 = (end >> 16) & WINDOW_X_MASK, y1 = end & WINDOW_Y_MASK;
  uint32_t status = STATUS_VSYNC | ((!f.interlaced || f.field) ? STATUS_FIELD : 0);
  // A window that runs past what the source delivers gets what there is, and says so.
  if (x1 >= f.width) {
    status |= STATUS_SHORT_LINE;
    x1 = f.width - 1;
  }
  if (y1 >= f.height) {
    status |= STATUS_SHORT_FRAME;
    y1 = f.height - 1;
  }
  reg(VIN_STATUS) = status;
  if (port == VIN_PORT_SENSOR) strobe_frame(f);
  // Pixels come in pairs: a Bayer colour pair, the four bytes of a UYVY pair, or the two samples of a
  // UYVY pair on the 16-bit bus.
  const bool byte_samples = f.format == VIN_FMT_UYVY && !f.pixel_samples;
  uint32_t unit = byte_samples ? 4 : 2;
  x0 -= x0 % unit;
  uint32_t w = x1 >= x0 ? (x1 - x0 + 1) / unit * unit : 0;
  uint32_t h = y1 >= y0 ? y1 - y0 + 1 : 0;
  intc_pulse_line(VIN_INTC_LINE);
  board_trace(TRACE_MODEL, 0x76696e73u, f.seq);
  if (w == 0 || h == 0) return;

  vin_frame r;
  r.width = byte_samples ? w / 2 : w;
  r.height = h;
  r.format = f.format;
  r.bayer = f.format == VIN_FMT_BAYER16 ? shifted(f.bayer, x0, y0) : VIN_BAYER_NONE;
  r.bytes_per_line = r.width * 2;
  r.seq = g_vin.captured + 1;
  r.field = f.field;
  r.interlaced = f.interlaced;
  r.time = f.start;
  r.port = port;
  r.src_x = f.pixel_samples ? 2 * x0 : x0;
  r.src_y = y0;
  for (uint32_t place = 0; place < 4; place++) {
    // The window's quad place 'place' lies at the source's place moved by the window's origin.
    uint32_t from = ((place >> 1) ^ (y0 & 1)) << 1 | ((place & 1) ^ (x0 & 1));
    uint32_t v = reg(VIN_BLACK_LEVEL + 4 * from) & 0x7fff;
    r.black[place] = static_cast<int16_t>(v & 0x4000 ? static_cast<int32_t>(v) - 0x8000 : static_cast<int32_t>(v));
  }
  r.source = f;
  if (g_vin.done_event) sim_cancel(g_vin.done_event);
  g_vin.pending = r;
  sim_time_t in = f.start + static_cast<sim_time_t>(y0 + h) * f.line_time;
  g_vin.done_event = sim_schedule_at(std::max(in, sim_now()), frame_done, nullptr);
  if (g_vin.consumer.on_start) g_vin.consumer.on_start(g_vin.consumer.ctx, r);
}

void vin_model_set_consumer(const vin_consumer& c) { g_vin.consumer = c; }

namespace {
bool render_window(const vin_frame& f, uint32_t y0, uint32_t lines, void* out, size_t stride, uint32_t* looks,
                   const uint32_t* held) {
  uint32_t samples = f.format == VIN_FMT_UYVY ? f.width * 2 : f.width;
  if (looks && f.source.render_looks)
    return f.source.render_looks(f.source, f.src_x, f.src_y + y0, samples, lines, out, stride, looks, held);
  if (looks) std::fill(looks, looks + lines, 0u);
  return f.source.render(f.source, f.src_x, f.src_y + y0, samples, lines, out, stride);
}
}   // namespace

bool vin_frame_render(const vin_frame& f, void* out, size_t stride, uint32_t* looks, const uint32_t* held) {
  if (!f.source.render || stride < f.bytes_per_line) return false;
  return render_window(f, 0, f.height, out, stride, looks, held);
}

bool vin_frame_render_lines(const vin_frame& f, uint32_t y0, uint32_t lines, void* out, size_t stride,
                            uint32_t* looks) {
  if (!f.source.render || stride < f.bytes_per_line || y0 > f.height || lines > f.height - y0) return false;
  return render_window(f, y0, lines, out, stride, looks, nullptr);
}

uint32_t vin_model_reg(uint32_t offset) { return reg(reg_word_offset(offset) & (VIN_PAGE_WORDS * 4 - 1)); }
uint64_t vin_model_frames_captured() { return g_vin.captured; }
const vin_frame& vin_model_last_frame() { return g_vin.last; }
