// The video-output controller model.
#include "vout.h"

#include <png.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "bus.h"
#include "chips/lcd_panel.h"
#include "events.h"
#include "hdmi.h"
#include "intc.h"
#include "io.h"
#include "rct.h"
#include "regs.h"
#include "tve.h"

namespace {

// ---- Register map (offsets from the page), written from the same description as the driver's ----
constexpr uint32_t VOUT_PAGE_SIZE = 0x1000;
constexpr uint32_t VOUT_CTRL = 0x400;
constexpr uint32_t VOUT_STATUS = 0x404;
constexpr uint32_t VOUT_FRAME_SIZE = 0x408;
constexpr uint32_t VOUT_ACT_START = 0x418;
constexpr uint32_t VOUT_ACT_END = 0x41c;
constexpr uint32_t VOUT_VWIN_START = 0x420;
constexpr uint32_t VOUT_VWIN_END = 0x424;
constexpr uint32_t VOUT_BG = 0x428;
constexpr uint32_t VOUT_OSD_FMT = 0x438;
constexpr uint32_t VOUT_PAT_B = 0x44c;
constexpr uint32_t VOUT_OSD1_ZOOM = 0x45c;
constexpr uint32_t VOUT_OSD1_START = 0x460;
constexpr uint32_t VOUT_OSD1_END = 0x464;
constexpr uint32_t VOUT_OSD2_ZOOM = 0x468;
constexpr uint32_t VOUT_OSD2_START = 0x46c;
constexpr uint32_t VOUT_OSD2_END = 0x470;
// Lines of the second field minus one; field_lines uses it for field 1 of an interlaced mode and
// ignores it otherwise.
constexpr uint32_t VOUT_FIELD2_SIZE = 0x49c;
constexpr uint32_t VOUT_CSC_A_MATRIX = 0x66c;
constexpr uint32_t VOUT_CSC_A_CLAMP = 0x684;
constexpr uint32_t VOUT_CSC_H_MATRIX = 0x690;
constexpr uint32_t VOUT_CSC_H_CLAMP = 0x6a8;
constexpr uint32_t VOUT_CLUT = 0x800, VOUT_CLUT_END = 0xc00;

constexpr uint32_t CTRL_RESET_REQ = 1u << 31;
constexpr uint32_t CTRL_RESET_DONE = 1u << 30;
constexpr uint32_t CTRL_INTERLACED = 1u << 21;
// Channel 0 after power-on: held in reset, so not started by a boot loader.
constexpr uint32_t CTRL_POWER_ON = CTRL_RESET_REQ;
constexpr uint32_t STATUS_CLUT_READY = 1u << 5;
constexpr uint32_t STATUS_FIELD = 1u << 4;   // the field being scanned (1 = the second)
constexpr uint32_t VWIN_ENABLE = 1u << 15;
constexpr uint32_t OSD_ENABLE = 1u << 12;
constexpr uint32_t FMT_PAT_ON = 1u << 26, FMT_PAT_KIND = 1u << 27;
constexpr int FMT_PAT_B_SHIFT = 19;

// Everything vout_attach resets by one assignment. The hooks live outside it, so they stay set
// across an attach.
struct vout_model {
  std::array<uint32_t, VOUT_PAGE_SIZE / 4> regs{};
  vout_frame_record frame;
  // Scan state.
  bool running = false;
  int field = 0;
  // Event ids, with 0 meaning nothing pending: each handler zeroes its own id on entry, so
  // stop_scan cancels only events still to come.
  sim_event_id next_field = 0, line1 = 0;
  uint64_t fields = 0;
  uint64_t ns_rem = 0;   // carry of the clocks-to-nanoseconds conversion
  // Reset handshake and look-up-table pacing.
  int reset_delay = 0, reset_reads_left = 0;
  // clut_busy is the configured number of busy status reads; clut_busy_left counts them down after
  // each look-up-table write.
  int clut_busy = 0, clut_busy_left = 0;
  uint64_t ctrl_reads = 0;
  std::string shot_dir;
};
vout_model g_vout;

// The mask wraps any offset into the page and the division drops the byte bits, so the index
// always stays inside regs.
uint32_t& reg(uint32_t offset) { return g_vout.regs[(offset & (VOUT_PAGE_SIZE - 1)) / 4]; }
uint32_t col_of(uint32_t w) { return (w >> 16) & 0xfff; }
uint32_t row_of(uint32_t w) { return w & 0x7ff; }

// Either bit holds the block in reset. Software has to write both as 0 to release it; clearing the
// request while writing reset done back keeps the scan stopped.
bool in_reset() { return reg(VOUT_CTRL) & (CTRL_RESET_REQ | CTRL_RESET_DONE); }

uint32_t frame_width() { return ((reg(VOUT_FRAME_SIZE) >> 16) & 0xfff) + 1; }
uint32_t field_lines(int field) {
  if (field == 1 && (reg(VOUT_CTRL) & CTRL_INTERLACED)) return (reg(VOUT_FIELD2_SIZE) & 0x7ff) + 1;
  return (reg(VOUT_FRAME_SIZE) & 0x7ff) + 1;
}

// Pixel clocks of one field: a two-field mode ends each field on a half line.
uint64_t field_clocks(int field) {
  // Example: 858 clocks by 263 lines, interlaced, gives 225654 - 429 = 225225 clocks, which is
  // 262.5 lines, so two such fields make 525.
  uint64_t w = frame_width(), lines = field_lines(field);
  if (reg(VOUT_CTRL) & CTRL_INTERLACED) return w * lines - w / 2;
  return w * lines;
}

// Carries the division's remainder into the next call, so rounding never accumulates into drift.
// At 27 MHz, fields of 225225 clocks come out as 8341666, 8341667 and 8341667 ns, exactly 25025000
// together. hz must not be 0; field_start checks that first.
sim_time_t clocks_to_ns(uint64_t clocks, uint32_t hz) {
  unsigned __int128 total = static_cast<unsigned __int128>(clocks) * SIM_S + g_vout.ns_rem;
  g_vout.ns_rem = static_cast<uint64_t>(total % hz);
  return static_cast<sim_time_t>(total / hz);
}

void stop_scan() {
  if (g_vout.next_field) sim_cancel(g_vout.next_field);
  if (g_vout.line1) sim_cancel(g_vout.line1);
  g_vout.next_field = g_vout.line1 = 0;
  g_vout.running = false;
}

vout_line1_hook g_line1_hook = nullptr;
void* g_line1_ctx = nullptr;

// Runs one line time after the field start. The hook comes before the interrupt pulse, so whatever
// it changes is in place when the line is raised.
void line1_reached(void*, uint64_t) {
  g_vout.line1 = 0;
  g_vout.fields++;
  if (g_line1_hook) g_line1_hook(g_line1_ctx);
  intc_pulse_line(VOUT_MODEL_IRQ_LINE);
}

// A field starts: the frame registers are taken as they stand now, so a change shows from the next
// field on.
void field_start(void*, uint64_t field) {
  g_vout.next_field = 0;
  uint32_t hz = rct_vout_hz();
  // Without a clock or in reset the chain of field events ends here, since nothing further is
  // scheduled. Clearing running lets the next control write outside reset start it again.
  if (hz == 0 || in_reset()) {
    g_vout.running = false;
    return;
  }
  g_vout.field = static_cast<int>(field);
  uint64_t line_ns = static_cast<uint64_t>(frame_width()) * SIM_S / hz;
  g_vout.line1 = sim_schedule_in(line_ns, line1_reached, nullptr);
  // Interlaced fields alternate 0, 1, 0; a progressive mode repeats field 0. The choice is made at
  // the field start, so a mode change in mid-field affects the field after next at the earliest.
  int next = (reg(VOUT_CTRL) & CTRL_INTERLACED) ? 1 - g_vout.field : 0;
  g_vout.next_field =
      sim_schedule_in(clocks_to_ns(field_clocks(g_vout.field), hz), field_start, nullptr, static_cast<uint64_t>(next));
}

void start_scan() {
  // Set before field_start, which clears it again when there is no clock; the other order would
  // leave a dead scan marked as running.
  g_vout.running = true;
  g_vout.ns_rem = 0;
  field_start(nullptr, 0);
}

// Stores the control word and starts or stops the scan to match. A write that leaves a running
// scan out of reset does not restart it, so the field timing goes on undisturbed.
void write_ctrl(uint32_t value) {
  bool was_reset = in_reset();
  if (value & CTRL_RESET_REQ) {
    // A reset request: reset done shows after the handshake's delay (or never, for a fault test).
    bool done_now = g_vout.reset_delay == 0;
    // Every write with the request bit set restarts the countdown, including a narrow write that
    // merely keeps the bit.
    g_vout.reset_reads_left = g_vout.reset_delay;
    value = done_now ? value | CTRL_RESET_DONE : value & ~CTRL_RESET_DONE;
  }
  reg(VOUT_CTRL) = value;
  if (in_reset()) {
    stop_scan();
  } else if (was_reset || !g_vout.running) {
    start_scan();
  }
}

// Control reads pace the reset handshake. With a delay of 2, the first two reads show reset done
// clear and the third sets it; a negative delay never sets it. The bit goes into the stored word,
// so later reads and in_reset see it too.
uint32_t read_ctrl() {
  g_vout.ctrl_reads++;
  uint32_t& c = reg(VOUT_CTRL);
  if ((c & CTRL_RESET_REQ) && !(c & CTRL_RESET_DONE) && g_vout.reset_reads_left >= 0) {
    if (g_vout.reset_reads_left == 0)
      c |= CTRL_RESET_DONE;
    else
      g_vout.reset_reads_left--;
  }
  return c;
}

// Builds the word afresh from the model's state; the stored word plays no part. With clut_busy at
// 3, three reads after a table write show not ready and the fourth shows ready.
uint32_t read_status() {
  uint32_t s = 0;
  if (g_vout.clut_busy_left > 0)
    g_vout.clut_busy_left--;
  else
    s |= STATUS_CLUT_READY;
  if (g_vout.running && g_vout.field == 1) s |= STATUS_FIELD;
  return s;
}

uint32_t vout_read(void*, uint32_t offset, int size) {
  uint32_t word = reg_word_offset(offset);
  uint32_t v;
  if (tve_owns(word))
    v = tve_read(word);
  else if (word == VOUT_CTRL)
    v = read_ctrl();
  else if (word == VOUT_STATUS)
    v = read_status();
  else
    v = reg(word);
  return reg_read_lane(v, offset, size);
}

void vout_write(void*, uint32_t offset, uint32_t value, int size) {
  uint32_t word = reg_word_offset(offset);
  if (tve_owns(word)) {
    tve_write(word, reg_merge_lane(tve_read(word), offset, value, size));
    return;
  }
  // Merges with the stored word rather than through read_ctrl, so a narrow write does not use up a
  // step of the reset countdown.
  uint32_t merged = reg_merge_lane(reg(word), offset, value, size);
  if (word == VOUT_CTRL) {
    write_ctrl(merged);
    return;
  }
  // Status is read-only: writes are dropped.
  if (word == VOUT_STATUS) return;
  reg(word) = merged;
  if (word >= VOUT_CLUT && word < VOUT_CLUT_END) g_vout.clut_busy_left = g_vout.clut_busy;
}

const bus_ops g_vout_ops = {vout_read, vout_write};

// ---- Composition ----

struct ycc {
  int y, cb, cr;
};
// Takes Y from bits 16-23, Cb from 8-15 and Cr from 0-7. The top byte is ignored, which lets
// look-up-table entries keep their blend factor there.
ycc unpack(uint32_t w) {
  return {static_cast<int>((w >> 16) & 0xff), static_cast<int>((w >> 8) & 0xff), static_cast<int>(w & 0xff)};
}

constexpr uint32_t BARS[8] = {0xeb8080, 0xd21092, 0xaaa610, 0x913622, 0x6acade, 0x515af0, 0x29f06e, 0x108080};

// A plane's bytes in DRAM, or null when the range lies outside.
const uint8_t* dram_bytes(uint32_t addr, size_t len) {
  if (addr == 0 || len == 0) return nullptr;
  if (addr < DRAM_BASE) addr |= DRAM_BASE;   // the DSP's view of DRAM
  // Compares len with the space left instead of adding it to the address, so a huge length cannot
  // wrap round and pass.
  if (addr - DRAM_BASE >= DRAM_SIZE || DRAM_SIZE - (addr - DRAM_BASE) < len) return nullptr;
  return static_cast<const uint8_t*>(dram_ptr(addr));
}

// Sign-extends a 13-bit two's complement value: 0x0fff is 4095, 0x1000 is -4096 and 0x1fff is -1.
// Higher bits are discarded.
int32_t s13(uint32_t v) {
  v &= 0x1fff;
  return v & 0x1000 ? static_cast<int32_t>(v) - 0x2000 : static_cast<int32_t>(v);
}

// Coefficients are in units of 1/1024, so 1024 stands for 1.0; offsets and clamp limits are in
// whole output steps.
struct csc {
  int32_t c[3][3];
  int32_t off[3];
  int32_t lo[3], hi[3];
};
// Six words hold twelve values, low half first: nine coefficients row by row, then the three
// offsets. Each clamp word has the lower limit in its low half and the upper limit in its high
// half.
csc load_csc(uint32_t matrix_reg, uint32_t clamp_reg) {
  int32_t v[12];
  for (int i = 0; i < 6; i++) {
    uint32_t w = reg(matrix_reg + 4 * i);
    v[2 * i] = s13(w & 0xffff);
    v[2 * i + 1] = s13(w >> 16);
  }
  csc k{};
  for (int i = 0; i < 9; i++) k.c[i / 3][i % 3] = v[i];
  for (int i = 0; i < 3; i++) {
    k.off[i] = v[9 + i];
    uint32_t cl = reg(clamp_reg + 4 * i);
    k.lo[i] = static_cast<int32_t>(cl & 0xffff);
    k.hi[i] = static_cast<int32_t>(cl >> 16);
    if (cl == 0) k.hi[i] = 0xffff;   // never programmed: nothing clamped
  }
  return k;
}

vout_sample convert(const csc& k, ycc p) {
  vout_sample out{};
  int32_t in[3] = {p.y, p.cb, p.cr};
  for (int i = 0; i < 3; i++) {
    // Half of 1024, so the shift rounds to nearest: a coefficient of 512 on an input of 101 gives
    // (51712 + 512) >> 10 = 51.
    int64_t acc = 512;
    for (int j = 0; j < 3; j++) acc += static_cast<int64_t>(k.c[i][j]) * in[j];
    int64_t v = (acc >> 10) + k.off[i];
    if (v < k.lo[i]) v = k.lo[i];
    if (v > k.hi[i]) v = k.hi[i];
    if (v < 0) v = 0;
    out[i] = static_cast<uint16_t>(v);
  }
  return out;
}

// b runs from 0 (only what lies below) to 15 (only the OSD), and the 7 rounds to nearest. Example:
// OSD 200 over 50 with b = 5 gives (1000 + 500 + 7) / 15 = 100.
int mix(int osd, int below, int b) { return (b * osd + (15 - b) * below + 7) / 15; }

// One OSD layer for the length of a scan. bytes stays null when the layer is off or its plane is
// unusable, and the pixel loop skips it on that alone.
struct osd_layer {
  uint32_t zoom, start, end;
  const vout_osd_plane* plane;
  const uint8_t* bytes;
};

}   // namespace

void vout_attach() {
  // Also clears the presented frame, the screenshot directory and the test delays, so those must
  // be set after attaching.
  g_vout = vout_model{};
  reg(VOUT_CTRL) = CTRL_POWER_ON;
  tve_reset();
  vout_register_verbs();
  bus_map(VOUT_BASE, VOUT_PAGE_SIZE, &g_vout_ops, &g_vout, "vout");
}

// Keeps a copy of the record, but the planes stay in DRAM and are read at scan time, so their
// contents must still be there then.
void vout_model_present(const vout_frame_record& frame) { g_vout.frame = frame; }
void vout_model_set_line1_hook(vout_line1_hook hook, void* ctx) {
  g_line1_hook = hook;
  g_line1_ctx = ctx;
}
const vout_frame_record& vout_model_frame() { return g_vout.frame; }
namespace {
vout_scan_hook g_scan_hook = nullptr;
void* g_scan_ctx = nullptr;
}   // namespace
void vout_model_set_scan_hook(vout_scan_hook hook, void* ctx) {
  g_scan_hook = hook;
  g_scan_ctx = ctx;
}
bool vout_model_interlaced() { return reg(VOUT_CTRL) & CTRL_INTERLACED; }

// Composes one field of the active area pixel by pixel: background, then test pattern or video,
// then the OSD layers, then colour conversion. The field argument chooses the picture rows and
// need not be the field now being scanned. On failure it returns false with the reason in why, if
// given.
static bool scan_through(int field, vout_scan* out, std::string* why, uint32_t matrix_reg, uint32_t clamp_reg) {
  if (in_reset() || !g_vout.running) {
    if (why) *why = "the video output is held in reset";
    return false;
  }
  // Start and end positions are both inclusive, hence the + 1 in each size; an end equal to its
  // start is one column or row.
  uint32_t c0 = col_of(reg(VOUT_ACT_START)), r0 = row_of(reg(VOUT_ACT_START));
  uint32_t c1 = col_of(reg(VOUT_ACT_END)), r1 = row_of(reg(VOUT_ACT_END));
  if (c1 < c0 || r1 < r0) {
    if (why) *why = "the video output has no active area";
    return false;
  }
  bool interlaced = vout_model_interlaced();
  int cols = static_cast<int>(c1 - c0 + 1), rows = static_cast<int>(r1 - r0 + 1);
  out->columns = cols;
  out->rows = rows;
  out->samples.assign(static_cast<size_t>(cols) * rows, vout_sample{});

  // Called before the frame record and the layer registers are read, so the hook can still present
  // a frame for this very scan. The active area and the interlace mode have already been taken.
  if (g_scan_hook) g_scan_hook(g_scan_ctx);
  const vout_frame_record& f = g_vout.frame;
  ycc bg = unpack(reg(VOUT_BG));
  uint32_t fmt = reg(VOUT_OSD_FMT);
  bool pattern = fmt & FMT_PAT_ON;
  bool pattern_b = fmt & FMT_PAT_KIND;
  uint32_t pat_size = ((fmt >> FMT_PAT_B_SHIFT) & 0x7f) + 1;
  ycc pat_colour[2] = {unpack(reg(VOUT_PAT_B)), unpack(reg(VOUT_PAT_B + 4))};

  // The video layer's picture.
  uint32_t vs = reg(VOUT_VWIN_START), ve = reg(VOUT_VWIN_END);
  bool video = (vs & VWIN_ENABLE) && f.format != VOUT_FRAME_NONE && f.width && f.height && f.pitch >= f.width;
  const uint8_t *ybuf = nullptr, *uvbuf = nullptr;
  if (video) {
    // 4:2:0 has one chroma row for two luma rows, rounded up: 481 lines need 241. Chroma rows use
    // the same pitch as luma, as Cb and Cr are interleaved.
    size_t uv_lines = f.format == VOUT_FRAME_YUV420 ? (f.height + 1) / 2 : f.height;
    ybuf = dram_bytes(f.y_addr, static_cast<size_t>(f.pitch) * f.height);
    uvbuf = dram_bytes(f.uv_addr, static_cast<size_t>(f.pitch) * uv_lines);
    video = ybuf && uvbuf && col_of(ve) >= col_of(vs) && row_of(ve) >= row_of(vs);
  }
  // Wraps when an end precedes its start, but video is false in that case and the sizes go unused.
  // Where they are used, both are at least 1, so the divisions below are sound.
  uint32_t win_w = col_of(ve) - col_of(vs) + 1, win_h = row_of(ve) - row_of(vs) + 1;

  // The OSD layers, lower level first.
  osd_layer layers[2] = {
      {reg(VOUT_OSD1_ZOOM), reg(VOUT_OSD1_START), reg(VOUT_OSD1_END), &f.osd[0], nullptr},
      {reg(VOUT_OSD2_ZOOM), reg(VOUT_OSD2_START), reg(VOUT_OSD2_END), &f.osd[1], nullptr},
  };
  for (osd_layer& l : layers) {
    const vout_osd_plane& p = *l.plane;
    if ((l.zoom & OSD_ENABLE) && p.width && p.height && p.pitch >= p.width && col_of(l.end) >= col_of(l.start) &&
        row_of(l.end) >= row_of(l.start))
      l.bytes = dram_bytes(p.addr, static_cast<size_t>(p.pitch) * p.height);
  }
  int order[2] = {0, 1};
  // Bits 8-11 of the zoom register are the layer's level. Equal levels keep OSD 2 on top.
  if (((layers[1].zoom >> 8) & 0xf) < ((layers[0].zoom >> 8) & 0xf)) order[0] = 1, order[1] = 0;

  csc k = load_csc(matrix_reg, clamp_reg);
  for (int y = 0; y < rows; y++) {
    uint32_t row = r0 + y;
    for (int x = 0; x < cols; x++) {
      uint32_t col = c0 + x;
      ycc p = bg;
      // A pattern takes the place of the video layer over the whole active area; the OSD layers
      // are still mixed over it.
      if (pattern) {
        if (pattern_b)
          p = pat_colour[((x / pat_size) + (y / pat_size)) & 1];
        else
          p = unpack(BARS[(static_cast<uint32_t>(x) * 8) / cols]);
      } else if (video && col >= col_of(vs) && col <= col_of(ve) && row >= row_of(vs) && row <= row_of(ve)) {
        // Nearest-sample scaling, rounded down: a 360-pixel picture in a 720-column window maps
        // column 719 to pixel 359, so px stays below the width.
        uint32_t px = (col - col_of(vs)) * f.width / win_w;
        uint32_t wy = row - row_of(vs);
        // A picture exactly twice the window's height is woven: window row 10 shows picture row 20
        // in field 0 and 21 in field 1. Any other height is scaled to the window, and both fields
        // show the same rows.
        uint32_t py = interlaced && f.height == 2 * win_h ? 2 * wy + field : wy * f.height / win_h;
        uint32_t uv_row = f.format == VOUT_FRAME_YUV420 ? py / 2 : py;
        // Two neighbouring pixels share a Cb, Cr pair: px 4 and 5 both read bytes 4 and 5 of the
        // chroma row.
        const uint8_t* uv = uvbuf + static_cast<size_t>(uv_row) * f.pitch + (px / 2) * 2;
        p = {ybuf[static_cast<size_t>(py) * f.pitch + px], uv[0], uv[1]};
      }
      for (int li : order) {
        const osd_layer& l = layers[li];
        if (!l.bytes) continue;
        if (col < col_of(l.start) || col > col_of(l.end) || row < row_of(l.start) || row > row_of(l.end)) continue;
        const vout_osd_plane& pl = *l.plane;
        uint32_t span = col_of(l.end) - col_of(l.start) + 1;
        uint32_t ox = (col - col_of(l.start)) * pl.width / span;
        // The field stores the repeat count minus one, so each plane row covers 1 to 16 lines.
        uint32_t vz = ((l.zoom >> 4) & 0xf) + 1;
        uint32_t dy = row - row_of(l.start);
        // The zoom counts lines of a field; a frame plane gives each field every other row.
        uint32_t oy = dy / vz;
        if (interlaced && !f.osd_progressive) oy = 2 * oy + static_cast<uint32_t>(field);
        // Vertical zoom does not depend on the window's height, so a tall window can run past the
        // plane's last row; what lies below shows through there.
        if (ox >= pl.width || oy >= pl.height) continue;
        // The plane byte indexes 256 table words, which exactly fill 0x800-0xbff. The entry's top
        // four bits are the blend factor.
        uint32_t entry = reg(VOUT_CLUT + 4 * l.bytes[static_cast<size_t>(oy) * pl.pitch + ox]);
        int b = static_cast<int>(entry >> 28);
        ycc o = unpack(entry);
        p = {mix(o.y, p.y, b), mix(o.cb, p.cb, b), mix(o.cr, p.cr, b)};
      }
      out->samples[static_cast<size_t>(y) * cols + x] = convert(k, p);
    }
  }
  return true;
}

// Same composition as the HDMI scan; only the conversion matrix and clamp registers differ.
bool vout_model_scan(int field, vout_scan* out, std::string* why) {
  return scan_through(field, out, why, VOUT_CSC_A_MATRIX, VOUT_CSC_A_CLAMP);
}
bool vout_model_scan_hdmi(int field, vout_scan* out, std::string* why) {
  return scan_through(field, out, why, VOUT_CSC_H_MATRIX, VOUT_CSC_H_CLAMP);
}

namespace {
uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
}   // namespace

// Studio-range Y, Cb, Cr to full-range R, G, B (BT.601), in 2^-16 units.
void vout_ycc_to_rgb(int y, int cb, int cr, uint8_t* rgb) {
  // 76309 is about 1.164 x 65536 and stretches 16-235 to 0-255: Y 235 with neutral chroma gives
  // (16711671 + 32768) >> 16 = 255. The 32768 rounds to nearest.
  int yy = 76309 * (y - 16), u = cb - 128, v = cr - 128;
  rgb[0] = clamp8((yy + 104597 * v + 32768) >> 16);
  rgb[1] = clamp8((yy - 25675 * u - 53279 * v + 32768) >> 16);
  rgb[2] = clamp8((yy + 132201 * u + 32768) >> 16);
}

// The library reports errors by longjmp: the jump target lives in a frame of its own that holds no
// object with a destructor, so nothing of the caller's can be clobbered.
static bool png_write_picture(png_structp png, png_infop info, FILE* fp, const vout_picture& pic) {
  // A library error in any call below lands here with a nonzero value; the caller then frees the
  // structures and closes the file.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, fp);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pic.width), static_cast<png_uint_32>(pic.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < pic.height; y++)
    png_write_row(png, const_cast<png_bytep>(pic.rgb.data() + static_cast<size_t>(y) * pic.width * 3));
  png_write_end(png, nullptr);
  return true;
}

bool vout_write_png(const vout_picture& pic, const std::string& path, std::string* why) {
  // The exact size check keeps every row pointer of png_write_picture inside the buffer.
  if (pic.width <= 0 || pic.height <= 0 || pic.rgb.size() != static_cast<size_t>(pic.width) * pic.height * 3) {
    if (why) *why = "empty picture";
    return false;
  }
  FILE* fp = fopen(path.c_str(), "wb");
  if (!fp) {
    if (why) *why = "cannot create " + path;
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info && png_write_picture(png, info, fp, pic);
  // Reached on success and failure alike; a structure that was never created is passed as a null
  // pointer.
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  // Closing flushes buffered data, so a full disk may show up only here and must count as a
  // failure.
  if (fclose(fp) != 0) ok = false;
  if (!ok && why) *why = "cannot write " + path;
  return ok;
}

void vout_set_screenshot_dir(const std::string& dir) { g_vout.shot_dir = dir; }

bool vout_screenshot(const std::string& output, const std::string& name, std::string* why) {
  vout_picture pic;
  bool ok;
  if (output == "lcd") {
    ok = lcd_panel_compose(&pic, why);
  } else if (output == "tv") {
    ok = tve_model_compose(&pic, why);
  } else if (output == "hdmi") {
    ok = hdmi_model_compose(&pic, why);
  } else {
    if (why) *why = "no output '" + output + "' (lcd, tv or hdmi)";
    return false;
  }
  if (!ok) return false;
  std::string path = (g_vout.shot_dir.empty() ? std::string() : g_vout.shot_dir + "/") + name + ".png";
  return vout_write_png(pic, path, why);
}

namespace {

// NAME becomes a file name in the screenshot directory: plain characters only, no path.
bool valid_name(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  // Refusing a leading dot rules out "." and ".." as well as hidden files.
  return n[0] != '.';
}

bool screenshot_verb(const std::string& args, std::string* error) {
  char out[16] = {}, name[80] = {}, extra[2] = {};
  // The third conversion exists to catch surplus text: any further word makes n 3 and the verb is
  // refused. Each width leaves room for the terminating zero.
  int n = sscanf(args.c_str(), "%15s %79s %1s", out, name, extra);
  std::string o = out;
  if (n != 2 || (o != "lcd" && o != "tv" && o != "hdmi")) {
    if (error) *error = "screenshot wants lcd|tv|hdmi NAME";
    return false;
  }
  if (!valid_name(name)) {
    if (error) *error = std::string("screenshot name '") + name + "' is not a plain file name";
    return false;
  }
  if (board_verb_checking()) return true;   // what the outputs show is known when the event fires
  return vout_screenshot(out, name, error);
}

}   // namespace

void vout_register_verbs() {
  board_register_verb("screenshot", screenshot_verb, "lcd|tv|hdmi NAME: write what the output shows as NAME.png");
}

// Reads the stored word without the side effects of a bus read: no handshake step, no count. For
// the status register that is not the live value read_status builds.
uint32_t vout_model_reg(uint32_t offset) {
  uint32_t word = offset & (VOUT_PAGE_SIZE - 1) & ~3u;
  return tve_owns(word) ? tve_read(word) : reg(word);
}
// Counts fields whose first line has completed, not field starts.
uint64_t vout_model_fields() { return g_vout.fields; }
// Takes effect at the next reset request: 0 completes at once, a negative number never does.
void vout_model_set_reset_delay(int reads) { g_vout.reset_delay = reads; }
void vout_model_set_clut_busy(int reads) { g_vout.clut_busy = reads; }
uint64_t vout_model_ctrl_reads() { return g_vout.ctrl_reads; }
