// The stabiliser's state and status, its window arithmetic (the output windows, the margin of a
// fitting window, the offsets' rounding), the enable and disable rules and the window change they queue.
#include "img_eis.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "src/system/printk.h"

img_eis_state_t img_eis_state;
img_eis_ctrl_t img_eis_ctrl;
uint8_t img_eis_steps[3];
img_eis_io_t img_eis_io;

namespace {

constexpr int32_t MARGIN_PART = 20;   // a twentieth of the window on every side
constexpr int64_t ONE = 256;          // 8.8 fixed point

}   // namespace

void img_eis_fit_window(const img_eis_window& full, img_eis_window* stab, int32_t* max_x, int32_t* max_y) {
  const int32_t mx = (full.width / MARGIN_PART) & ~1, my = (full.height / MARGIN_PART) & ~1;
  if (stab) *stab = {full.x + mx, full.y + my, full.width - 2 * mx, full.height - 2 * my};
  if (max_x) *max_x = mx;
  if (max_y) *max_y = my;
}

int32_t img_eis_round_even(int32_t offset_88) {
  const int64_t a = std::llabs(int64_t{offset_88});
  int64_t q = a / (2 * ONE) * 2;   // the even pixel at or below
  if (a - q * ONE > ONE) q += 2;   // past halfway to the next even pixel
  return static_cast<int32_t>(offset_88 < 0 ? -q : q);
}

int32_t img_eis_round_pixel(int32_t offset_88) {
  const int64_t a = std::llabs(int64_t{offset_88});
  const int64_t q = (a + ONE / 2) / ONE;
  return static_cast<int32_t>(offset_88 < 0 ? -q : q);
}

uint8_t img_eis_pattern(int32_t x, int32_t y) {
  const bool xo = std::abs(x) % 2 != 0, yo = std::abs(y) % 2 != 0;
  return xo ? (yo ? 3 : 1) : (yo ? 0 : 2);
}

int img_eis_get_status(uint8_t* out) {
  if (!out) return -1;
  memset(out, 0, IMG_EIS_STATUS_BYTES);
  out[0] = img_eis_state.running;
  out[2] = img_eis_state.changing;
  out[3] = img_eis_state.dsp_channels;
  const img_eis_ctrl_t& c = img_eis_ctrl;
  const int16_t words[4] = {c.result_x, c.result_y, static_cast<int16_t>(c.offset_x), static_cast<int16_t>(c.offset_y)};
  memcpy(out + 4, words, sizeof words);
  return 0;
}

uint8_t img_eis_get_state() { return img_eis_state.configured; }

// ---- the output windows ----

namespace {

struct output_row {
  uint8_t type;
  uint16_t modes;   // bit m: mode m
  img_eis_window w;
};
constexpr uint16_t M(int a) { return static_cast<uint16_t>(1u << a); }
const output_row OUTPUT[] = {
    {4, M(0), {0, 0, 1920, 1080}},
    {4, M(1) | M(2) | M(5) | M(6), {0, 0, 1280, 720}},
    {4, M(3) | M(7), {160, 0, 960, 720}},
    {4, M(4), {96, 54, 1728, 972}},
    {4, M(10) | M(11), {0, 0, 960, 540}},
    {6, M(1) | M(2) | M(5) | M(6) | M(10) | M(11), {2, 46, 1280, 720}},
    {6, M(3) | M(7), {162, 46, 960, 720}},
    {7, M(0), {0, 0, 1920, 1080}},
    {7, M(1) | M(2) | M(5) | M(6) | M(10) | M(11), {0, 0, 1280, 720}},
    {7, M(3) | M(7), {160, 0, 960, 720}},
    {7, M(4), {96, 54, 1728, 972}},
};

// The rates of modes that report none, by type: modes at 30, 25, 60 and 50 frames a second.
struct rate_row {
  uint8_t type;
  uint16_t at30, at25, at60, at50;
};
const rate_row RATES[] = {
    {4, M(0) | M(1) | M(2) | M(3) | M(8), M(4) | M(5) | M(6) | M(7) | M(9), M(10), M(11)},
    {6, M(2) | M(3) | M(8), M(6) | M(7) | M(9), M(1) | M(10), M(5) | M(11)},
    {7, M(0) | M(2) | M(3) | M(8), M(4) | M(6) | M(7) | M(9), M(1) | M(10), M(5) | M(11)},
};

bool same(const img_eis_window& a, const img_eis_window& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}   // namespace

bool img_eis_output_window(uint8_t type, uint8_t mode, img_eis_window* out) {
  if (mode >= 16) return false;
  for (const output_row& r : OUTPUT)
    if (r.type == type && (r.modes & M(mode))) {
      if (out) *out = r.w;
      return true;
    }
  return false;
}

uint32_t img_eis_default_rate(uint8_t type, uint8_t mode) {
  const uint16_t bit = mode < 16 ? M(mode) : 0;
  for (const rate_row& r : RATES) {
    if (r.type != type) continue;
    if (r.at30 & bit) return 30;
    if (r.at25 & bit) return 25;
    if (r.at50 & bit) return 50;
    return 60;
  }
  return 60;
}

// ---- the MCTF strength record ----

void img_eis_mctf_record(uint8_t strength, uint8_t mask, uint8_t* out) {
  static const uint8_t BASE[IMG_EIS_MCTF_BYTES] = {0x40, 0x6E, 0xAA, 0xD2, 6,    6,    8,    8,    0x32,
                                                   0x32, 0x2D, 0x28, 0,    0x20, 0x27, 0x2E, 0x36, 0};
  memcpy(out, BASE, sizeof BASE);
  out[12] = strength;
  out[17] = static_cast<uint8_t>(mask | 0xF0);
}

namespace {
// The strength and selection byte last sent (the stabiliser's own until a tuner sends others).
uint8_t g_mctf_strength = 3, g_mctf_selection = 0xF7;
}   // namespace

int img_eis_set_mctf(uint8_t strength, uint8_t mask) {
  uint8_t rec[IMG_EIS_MCTF_BYTES];
  img_eis_mctf_record(strength, mask, rec);
  g_mctf_strength = rec[12];
  g_mctf_selection = rec[17];
  return img_eis_io.mctf ? img_eis_io.mctf(rec) : 0;
}

void img_eis_get_mctf(uint8_t* strength, uint8_t* selection) {
  if (strength) *strength = g_mctf_strength;
  if (selection) *selection = g_mctf_selection;
}

// ---- enable, disable and the window change ----

namespace {

constexpr uint32_t REC_STABILISER = 0xBA002033, REC_WINDOW = 0xBA00202F;
constexpr uint8_t DIS_DELAY_FRAMES = 10;
constexpr uint32_t TIMER_MS_TICKS = 108000, TIMER_CONTROL = 5u << 8;
constexpr uint8_t NOT_PAUSED = 0xff;   // no mode saved by a pause
constexpr uint8_t MCTF_STRENGTH = 3, MCTF_MASK = 7;

int recorder(uint32_t cmd, uint32_t a, uint32_t b) { return img_eis_io.recorder ? img_eis_io.recorder(cmd, a, b) : 0; }

// The windows for the zoom step in use: with a fitting output window the stabilised window keeps its
// margin on every side and the margin is the largest offset.
void compute_windows() {
  img_eis_ctrl_t& c = img_eis_ctrl;
  if (c.window_fits) {
    img_eis_fit_window(c.full, &c.stab, &c.max_x, &c.max_y);
  } else {
    c.stab = c.full;
    c.max_x = c.max_y = 0;
  }
}

void queue_change(bool enable) {
  img_eis_state_t& s = img_eis_state;
  img_eis_ctrl_t& c = img_eis_ctrl;
  compute_windows();
  const bool paused = s.saved_mode == 0 || s.saved_mode == 1;
  uint8_t first_two;
  if (!enable) {
    c.target = c.window_change_req ? c.output : c.full;
    first_two = c.window_change_req || c.window_fits ? IMG_EIS_STEP_DONE : 0;
    s.disable_req = 1;
  } else {
    c.target = c.stab;
    first_two = (c.window_fits || c.window_change_req) && !paused ? IMG_EIS_STEP_DONE : 0;
    c.window_change_req = 0;
    s.enable_req = 1;
  }
  img_eis_steps[0] = img_eis_steps[1] = first_two;
  img_eis_steps[2] = 0;
  s.changing = 1;
}

// Starts a step; the recorder's window takes the new size at the next frame.
uint8_t start_step(int i) {
  img_eis_ctrl_t& c = img_eis_ctrl;
  switch (i) {
    case 0:
      if (img_eis_io.resize) img_eis_io.resize(c.target);
      recorder(REC_WINDOW, 0, 0);
      return 1;
    case 1: return IMG_EIS_STEP_DONE;
    default:
      c.capture = c.target;
      if (img_eis_io.capture_window) img_eis_io.capture_window(c.capture);
      if (img_eis_state.use_gyro && c.pattern_channel && img_eis_io.pattern)
        img_eis_io.pattern(img_eis_pattern(c.target.x, c.target.y));
      if (img_eis_io.bad_pixel_window) img_eis_io.bad_pixel_window(c.target.x, c.target.y);
      return IMG_EIS_STEP_DONE;
  }
}

}   // namespace

void img_eis_configure(uint8_t use_gyro) {
  img_eis_state = {};
  img_eis_state.configured = 1;
  img_eis_state.use_gyro = use_gyro ? 1 : 0;
  img_eis_state.dsp_channels = use_gyro ? 0x09 : 0x18;
  img_eis_state.saved_mode = NOT_PAUSED;
  img_eis_ctrl = {};
  img_eis_ctrl.sign_x = img_eis_ctrl.sign_y = 1;
  img_eis_ctrl.dis_delay = DIS_DELAY_FRAMES;
  memset(img_eis_steps, IMG_EIS_STEP_DONE, sizeof img_eis_steps);
}

void img_eis_setup_mode(uint8_t type, uint8_t mode, uint32_t rate, const img_eis_window& full) {
  img_eis_ctrl_t& c = img_eis_ctrl;
  c.sensor_type = type;
  c.sensor_mode = mode;
  // A sensor type the table does not know (this board's 28) records its zoom step 0's window: it fits.
  if (type != 4 && type != 6 && type != 7)
    c.output = full;
  else
    img_eis_output_window(type, mode, &c.output);
  c.frame_rate = rate ? rate : img_eis_default_rate(type, mode);
  c.full = full;
  c.window_fits = type != 6 && mode != 3 && mode != 7 && same(c.output, full);
  compute_windows();
}

void img_eis_enable() {
  img_eis_state_t& s = img_eis_state;
  const img_eis_ctrl_t& c = img_eis_ctrl;
  if (!s.configured || s.running || s.changing) return;
  const uint8_t m = c.sensor_mode;
  if (s.use_gyro) {
    if (m == 8 || m == 9) {
      printk("current mode doesn't support EIS!");
      s.unsupported = 1;
      return;
    }
  } else {
    if (c.frame_rate != 30 || m == 0 || m == 4 || m == 8 || m == 9) {
      printk("current mode doesn't support DIS!");
      s.unsupported = 1;
      return;
    }
    recorder(REC_STABILISER, 1, 1);
    img_eis_ctrl.dis_delay = DIS_DELAY_FRAMES;
    if (img_eis_io.timer) img_eis_io.timer(TIMER_MS_TICKS, TIMER_CONTROL);
  }
  s.unsupported = 0;
  queue_change(true);
}

void img_eis_disable() {
  img_eis_state_t& s = img_eis_state;
  s.saved_mode = NOT_PAUSED;
  if (!s.running || s.changing) return;
  if (!s.use_gyro) recorder(REC_STABILISER, 0, 0);
  img_eis_ctrl.offset_x = img_eis_ctrl.offset_y = 0;
  queue_change(false);
}

void img_eis_request_window_change() {
  img_eis_state_t& s = img_eis_state;
  img_eis_ctrl_t& c = img_eis_ctrl;
  if (s.running || s.changing) {
    printk("@@ please turn of EIS first!!");
    return;
  }
  if (c.window_change_req || c.window_fits) return;
  c.window_change_req = 1;
  queue_change(false);
}

void img_eis_step_window_change() {
  img_eis_state_t& s = img_eis_state;
  if (!s.changing) return;
  for (int i = 0; i < 3; i++) {
    uint8_t& st = img_eis_steps[i];
    if (st == IMG_EIS_STEP_DONE) continue;
    st = st == 0 ? start_step(i) : IMG_EIS_STEP_DONE;
    if (st != IMG_EIS_STEP_DONE) return;
  }
  if (s.enable_req) {
    s.running = 1;
    img_eis_set_mctf(MCTF_STRENGTH, MCTF_MASK);
  }
  if (s.disable_req) s.running = 0;
  s.enable_req = s.disable_req = 0;
  s.changing = 0;
  if (img_eis_io.changed) img_eis_io.changed();
}

namespace {

// A window change running is waited out, a frame period at a time, for at most IMG_EIS_SWITCH_FRAMES.
bool wait_out_change() {
  const uint32_t rate = img_eis_ctrl.frame_rate ? img_eis_ctrl.frame_rate : 30;
  for (int i = 0; img_eis_state.changing; i++) {
    if (i == IMG_EIS_SWITCH_FRAMES || !img_eis_io.wait_change) {
      printk("stabiliser: the window change did not end");
      return false;
    }
    img_eis_io.wait_change(1000 / rate + 1);
  }
  return true;
}

}   // namespace

int img_eis_switch(bool on, int32_t recorder_state) {
  // No recorder (a negative answer) has no preview either: no frames would end a change.
  const int32_t st = recorder_state & 0xff;
  if (recorder_state < 0 || st == 0 || st == 7 || st == 8) return -1;
  if (!wait_out_change()) return -1;
  if (on)
    img_eis_enable();
  else
    img_eis_disable();
  return wait_out_change() ? 0 : -1;
}

int img_eis_apply_offset(int32_t x_88, int32_t y_88) {
  const img_eis_state_t& s = img_eis_state;
  img_eis_ctrl_t& c = img_eis_ctrl;
  if (!s.running) {
    printk("EIS disable !!!, vin: %d", static_cast<int>(c.vin_frames));
    return -1;
  }
  if (s.changing) {
    printk("EIS change capwin !!!");
    return -1;
  }
  int32_t ox, oy;
  if (!(s.use_gyro && c.zoom_step == 0 && c.pattern_channel)) {
    ox = img_eis_round_even(x_88);
    oy = img_eis_round_even(y_88);
  } else {
    ox = img_eis_round_pixel(x_88);
    oy = img_eis_round_pixel(y_88);
    // While the frame rate runs below the mode's (or a slow-shutter change runs) the offset keeps the
    // last one's parity: a change of it goes one pixel back towards the unrounded offset.
    if (c.slow_rate) {
      if ((ox ^ c.offset_x) & 1) ox += int64_t{ox} * 256 > x_88 ? -1 : 1;
      if ((oy ^ c.offset_y) & 1) oy += int64_t{oy} * 256 > y_88 ? -1 : 1;
    }
  }
  // The window never leaves the margin (an even number of pixels): past it the capture would read
  // outside the full window.
  ox = std::clamp(ox * c.sign_x, -c.max_x, c.max_x);
  oy = std::clamp(oy * c.sign_y, -c.max_y, c.max_y);
  if (s.use_gyro && c.zoom_step == 0 && c.pattern_channel && img_eis_io.pattern)
    img_eis_io.pattern(img_eis_pattern(ox, oy));
  c.offset_x = ox;
  c.offset_y = oy;
  c.capture = {c.stab.x + ox, c.stab.y + oy, c.stab.width, c.stab.height};
  if (img_eis_io.capture_window) img_eis_io.capture_window(c.capture);
  return 0;
}
