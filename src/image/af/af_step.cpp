// The stepping-lens auto focus. Each frame: the focus value from the AF tiles of the selected window,
// then the running mode's state: continuous (full search, fine search, watch, stability wait) or
// single (full search with the single-search laws). A search steps the focus target in one direction
// while the focus value stays within the peak threshold of its maximum, reverses when it drops further
// (the statistics lag the motor, so a maximum is credited to the position of some samples earlier),
// and turns at the near and far limits; after the required reversals the peak is found.
#include "af_step.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "src/drivers/periph/lens.h"
#include "src/image/img_frame.h"
#include "src/system/printk.h"

namespace {

// ---- tuning record ----

struct af_step_param_t {
  uint8_t rev_fine = 2;          // required reversals of the continuous fine search
  uint8_t rev_full_below = 2;    // of the continuous full search below the reference position
  uint8_t rev_full_beyond = 2;   // at or beyond it
  uint8_t sq_shift = 9;
  uint8_t saf_reversals = 2;
  uint16_t frame_rate = 30;
  uint16_t stat_delay = 2;
  uint16_t first_reversals = 4;   // of the first full search after state 0
  uint16_t k_first_run = 100;
  uint16_t x0e = 111;
  uint16_t x10 = 600;
  uint16_t saf_base = 200;
  uint16_t saf_base_slow = 200;
  uint16_t scan_turn = 3;
  uint16_t saf_step_pct = 90;
  uint16_t caf_step_pct = 90;
  uint16_t speed_pct = 90;
  uint16_t x1e = 90;
  uint16_t x20 = 200;
  uint16_t stable_range = 5;
};

constexpr uint32_t ROWS = 5, COLUMNS = 8;
// The four windows, tiles row by row in 5 rows of 8 (1 = used): 0 and 3 the centre block of rows 1-3,
// columns 2-5; 1 rows 1-3 columns 1-6 and columns 3-4 of rows 0 and 4; 2 every tile.
struct af_window_t {
  uint8_t used[AF_TILES];
};
constexpr af_window_t window_of(std::initializer_list<std::array<uint32_t, 4>> blocks) {
  af_window_t w{};
  for (const auto& [r0, r1, c0, c1] : blocks)
    for (uint32_t r = r0; r <= r1; r++)
      for (uint32_t col = c0; col <= c1; col++) w.used[r * COLUMNS + col] = 1;
  return w;
}
constexpr af_window_t WINDOWS[4] = {
    window_of({{1, 3, 2, 5}}),
    window_of({{1, 3, 1, 6}, {0, 0, 3, 4}, {4, 4, 3, 4}}),
    window_of({{0, ROWS - 1, 0, COLUMNS - 1}}),
    window_of({{1, 3, 2, 5}}),
};

// What differs between the two kinds.
struct af_step_kind_t {
  uint8_t kind;
  uint32_t speed_constant;
  uint32_t combined_units, combined_add;   // combined limit = unit x units + add
  bool near_at_0x20;                       // the near range end is lens_info 0x20 (else 0x24)
  uint16_t x20, x10;
  uint16_t thresholds[4];   // af_step_thresholds [1]..[4]
  uint8_t luma_limit_wide, luma_limit_tele;
  uint8_t full_reversals;
  uint16_t stable_range;
};
constexpr af_step_kind_t KINDS[] = {
    {'@', 5000000, 1780, 0x8000, true, 200, 600, {180, 300, 300, 600}, 2, 2, 4, 3},
    {'A', 4500000, 1943, 0, false, 20000, 300, {180, 180, 180, 780}, 2, 4, 3, 5},
};

constexpr uint32_t FV_MIN_START = 99999999;
constexpr uint32_t HISTORY_WATCH = 64;
constexpr uint32_t FINE_STEPS = 40, FINE_FIRST = 26;
static_assert(FINE_STEPS == LENS_AF_FINE_ENTRIES);

enum : uint8_t { MODE_CAF = 1, MODE_SAF = 2, MODE_SCAN = 3 };
enum : uint8_t { RESULT_NONE = 0, RESULT_PEAK = 1, RESULT_BEST = 2 };
enum : uint8_t { SIGNAL_LUMA = 0, SIGNAL_FV = 1, SIGNAL_SCENE = 2 };

struct af_step_ctrl_t {
  // mode bytes
  uint8_t caf_on, saf_on, saf_runs;
  int8_t dir;
  uint8_t near_reached, far_reached, peak_found, reversals, required;
  uint8_t mode, state, resume, result;
  uint8_t window, stat_mode, first_run, range_check, restarted_window2;
  uint16_t unit, step_time, countdown;
  // focus values
  uint32_t fv, prev_fv, raw, fv_max, fv_max_pos, fv_min, best_fv, best_pos;
  uint32_t prev_pass_max, prev_pass_pos, pass_max_pos[2];
  uint32_t turn_pos[2];
  // positions
  uint32_t pos, target, near_limit, far_limit, zoom, zoom_target;
  uint32_t lower_end, upper_end;
  uint16_t speed;
  // luminance
  uint32_t luma, prev_luma, luma_avg, mean_luma, dark_avg;
  uint32_t luma_change, fv_change;
  uint8_t changing_run, restart_count;
  uint8_t blind;      // frames whose statistics still show the lens where it was
  bool blind_steps;   // the search steps on through them (after a reversal), else it waits
  uint32_t fine_limit, fine_travelled, fine_peak;
  uint8_t fine_index;
  // thresholds
  uint16_t k_peak;
  uint32_t th, c;
  // watch
  uint32_t watch_fv_avg, watch_luma_avg, watch_t, watch_n, watch_run, watch_frames, watch_counted;
  bool watch_first;
  // stability wait
  uint8_t wait_signal, wait_next;
  uint16_t wait_frames, wait_seen;
  uint16_t ring_u16[HISTORY_WATCH];
  uint32_t ring_u32[HISTORY_WATCH];
  uint32_t ring_index;
  uint32_t stable_fv;
  uint16_t prev_scene;
};

af_step_param_t g_param;
af_step_ctrl_t g_ctl;
af_step_history_t g_history;
const af_step_kind_t* g_kind;
lens_info g_lens;
uint16_t g_focus_speed;
const uint16_t* g_fine_speed;
const uint16_t* g_fine_step;
// The lens's zoom calibration points (their zoom positions) and the zoom's last position.
constexpr uint32_t ZOOM_POINTS_MAX = 64;
uint32_t g_zoom_points[ZOOM_POINTS_MAX], g_zoom_point_count, g_prev_zoom;
int8_t g_zoom_dir = 1;

uint32_t pct_change(uint32_t now, uint32_t before) {
  uint32_t d = now > before ? now - before : before - now;
  uint32_t m = now < before ? now : before;
  return static_cast<uint32_t>(uint64_t{d} * 100 / (uint64_t{m} + 1));
}
uint32_t fps() { return g_param.frame_rate ? g_param.frame_rate : 1; }
uint32_t unit() { return g_ctl.unit ? g_ctl.unit : 1; }

// ---- focus value ----

uint16_t tile16(const uint8_t* t, int i) { return static_cast<uint16_t>(t[2 * i] | t[2 * i + 1] << 8); }

void focus_value(const af_frame_info* info) {
  af_step_ctrl_t& c = g_ctl;
  img_af_tile_geometry_t g{};
  img_af_get_geometry(0, &g);
  const uint32_t cols = g.columns < COLUMNS ? g.columns : COLUMNS, rows = g.rows < ROWS ? g.rows : ROWS;
  uint32_t n = 0, s1 = 0, luma_sum = 0;
  uint64_t s2 = 0;
  if (info->stats) {
    const uint8_t* base = info->stats->bytes + IMG_AAA_AF_OFFSET;
    const uint8_t* w = WINDOWS[c.window & 3].used;
    for (uint32_t r = 0; r < rows; r++)
      for (uint32_t col = 0; col < cols; col++) {
        const uint32_t i = r * COLUMNS + col;
        if (!w[i]) continue;
        const uint8_t* t = base + 8 * (r * cols + col);
        const uint32_t f2 = tile16(t, 2);
        n++;
        s2 += uint64_t{f2} * f2;
        s1 += f2;
        luma_sum += tile16(t, 0);
      }
  }
  const uint32_t tw = g.tile_width ? g.tile_width : 1, th = g.tile_height ? g.tile_height : 1;
  uint32_t k = 1440000 / th / tw;
  uint32_t cubic = 0;
  if (n > 0) {
    const uint64_t v = uint64_t{k} * s1 / (uint64_t{n} * 100);
    cubic = static_cast<uint32_t>((v * v * v) >> 15);
    c.mean_luma = luma_sum / n;
  }
  if (c.stat_mode == 2) {
    c.raw = 0;
  } else {
    const uint32_t shift = uint32_t{g.columns} * g.tile_width + 2u * g.col_start == 1920 ? 11 : 9;
    c.prev_luma = c.luma;
    c.luma = k * c.mean_luma / 100;
    c.dark_avg = (9 * c.dark_avg + c.luma) / 10;
    if (c.window == 2) k = k * 5 / (rows ? rows : 1);
    const uint64_t raw = uint64_t{k} * (s2 >> shift) / 100;
    c.raw = raw > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(raw);
  }
  c.prev_fv = c.fv;
  c.fv = c.saf_runs == 0 ? c.raw : cubic;
  c.luma_change = pct_change(c.luma, c.prev_luma);
  c.fv_change = pct_change(c.fv, c.prev_fv);
}

// ---- limits ----

// The near side: the side of the kind's near range end.
bool g_smaller_near = true;
// Whether a lies nearer than b.
bool nearer(uint32_t a, uint32_t b) { return g_smaller_near ? a < b : a > b; }
uint32_t toward_near(uint32_t p, uint32_t d) { return g_smaller_near ? (p > d ? p - d : 0) : p + d; }
uint32_t toward_far(uint32_t p, uint32_t d) { return g_smaller_near ? p + d : (p > d ? p - d : 0); }

void take_limits(const af_frame_info* info) {
  af_step_ctrl_t& c = g_ctl;
  const bool alt = info->limit_mode == 3;
  uint32_t near_l = alt ? info->limit_near2 : info->limit_near;
  uint32_t far_l = alt ? info->limit_far2 : info->limit_far;
  const uint32_t u = unit();
  if (!g_kind) return;
  if (g_kind->kind == '@') {
    const uint32_t combined = uint32_t{g_ctl.unit} * g_kind->combined_units + g_kind->combined_add;
    uint32_t f = toward_far(far_l, 30 * u);
    const uint32_t far_end = nearer(c.lower_end, c.upper_end) ? c.upper_end : c.lower_end;
    if (nearer(far_end, f)) f = far_end;
    const uint32_t combined_pos = combined > c.zoom ? combined - c.zoom : 0;
    if (f > combined_pos) f = combined_pos;
    uint32_t nl = toward_near(near_l, (c.mode == MODE_SAF ? 60 : 45) * u);
    const uint32_t near_end = nearer(c.lower_end, c.upper_end) ? c.lower_end : c.upper_end;
    if (nearer(nl, near_end)) nl = near_end;
    c.far_limit = f;
    c.near_limit = nl;
  } else {
    uint32_t f = far_l > 20 * u ? far_l - 20 * u : 0;
    if (f < c.lower_end) f = c.lower_end;
    uint32_t nl = near_l + 20 * u;
    if (nl > c.upper_end) nl = c.upper_end;
    c.far_limit = f;
    c.near_limit = nl;
  }
}

// ---- laws ----

void laws_caf(bool fine) {
  af_step_ctrl_t& c = g_ctl;
  c.k_peak = c.first_run ? g_param.k_first_run : af_step_k_peak_caf(c.fv_max);
  const uint32_t c0 = g_kind ? g_kind->thresholds[0] : 180;
  c.c = af_step_scale_caf(c0, fine ? c.fv : c.fv_max);
  if (c.c == 0) c.c = 1;
  c.th = af_step_peak_threshold(c.fv_max, c.k_peak);
}

void laws_saf(const af_frame_info* info) {
  af_step_ctrl_t& c = g_ctl;
  uint32_t b = g_param.saf_base, c0 = g_kind ? g_kind->thresholds[2] : 300;
  if (info->slow_scene) {
    b = g_param.saf_base_slow;
    c0 = 180;
  }
  c.c = af_step_scale_caf(c0, c.fv_max);
  if (info->slow_scene && c.c < 120) c.c = 120;
  if (c.c == 0) c.c = 1;
  c.k_peak = static_cast<uint16_t>(af_step_k_peak_saf(b, c.fv_max));
  c.th = af_step_peak_threshold(c.fv_max, c.k_peak);
}

uint32_t caf_step() {
  const uint32_t u = unit();
  const uint32_t s = g_param.caf_step_pct * (u * g_ctl.c / fps()) / 100;
  return s > u ? s : u;
}
uint32_t saf_step() {
  const uint32_t u = unit();
  const uint32_t s = g_param.saf_step_pct * (u * g_ctl.c / fps()) / 100;
  return s ? s : 1;
}
uint16_t move_speed() {
  if (!g_kind) return g_focus_speed;
  uint32_t s = g_kind->speed_constant / unit() / (g_ctl.c ? g_ctl.c : 1);
  return static_cast<uint16_t>(s > 0xffff ? 0xffff : (s ? s : 1));
}

// ---- the search ----

void search_reset() {
  af_step_ctrl_t& c = g_ctl;
  c.fv_max = 0;
  c.fv_min = FV_MIN_START;
  c.best_fv = 0;
  af_step_history_reset(&g_history);
  c.near_reached = c.far_reached = c.peak_found = 0;
  c.reversals = 0;
  c.prev_pass_max = 0;
}

void record_sample() {
  af_step_ctrl_t& c = g_ctl;
  af_step_history_append(&g_history, c.raw, c.fv, c.pos);
  if (c.fv > c.fv_max) {
    c.fv_max = c.fv;
    c.fv_max_pos = af_step_history_credited(&g_history, g_param.stat_delay, c.pos);
  }
  if (c.fv > c.best_fv) {
    c.best_fv = c.fv;
    c.best_pos = c.fv_max_pos;
  }
  if (c.fv < c.fv_min) c.fv_min = c.fv;
}

// The continuous full search looks again over its last samples: the pass's maximum among them.
void rescan() {
  af_step_ctrl_t& c = g_ctl;
  uint32_t per = unit() * c.c / fps();
  uint32_t n = 7000 / (per ? per : 1) + 2;
  if (n > AF_STEP_HISTORY) n = AF_STEP_HISTORY;
  uint32_t i = g_history.index;
  for (uint32_t k = 0; k < n; k++) {
    i = (i + AF_STEP_HISTORY - 1) % AF_STEP_HISTORY;
    const af_step_sample& s = g_history.entry[i];
    if (!s.valid) break;
    if (s.fv > c.fv_max) {
      c.fv_max = s.fv;
      const uint32_t back = (i + AF_STEP_HISTORY - g_param.stat_delay - 1) % AF_STEP_HISTORY;
      c.fv_max_pos = g_history.entry[back].valid ? g_history.entry[back].position : s.position;
    }
  }
}

// A reversal starts a new pass: its maximum is measured afresh from here.
void reverse() {
  af_step_ctrl_t& c = g_ctl;
  c.dir = static_cast<int8_t>(-c.dir);
  c.reversals++;
  c.turn_pos[0] = c.turn_pos[1];
  c.turn_pos[1] = c.pos;
  c.prev_pass_max = c.fv_max;
  c.pass_max_pos[0] = c.pass_max_pos[1];
  c.pass_max_pos[1] = c.fv_max_pos;
  c.fv_max = 0;
  c.fv_max_pos = c.pos;
  // The statistics still show the old way for the delay's frames and the frame the lens stood.
  c.blind = static_cast<uint8_t>(g_param.stat_delay + 2);
  c.blind_steps = true;
  af_step_history_reset(&g_history);
}

// The drop below the pass's maximum.
uint32_t drop_now() {
  const af_step_ctrl_t& c = g_ctl;
  return c.fv_max > c.fv ? c.fv_max - c.fv : 0;
}

// Whether this frame's statistics still show the way before a reversal (or a move to a new start):
// such a frame only steps on.
bool blind_frame() {
  af_step_ctrl_t& c = g_ctl;
  if (!c.blind) return false;
  c.blind--;
  return true;
}

void turn(uint8_t turn_state, uint16_t countdown) {
  g_ctl.resume = g_ctl.state;
  g_ctl.state = turn_state;
  g_ctl.countdown = countdown;
}

// One step: the target moves by 'step' in the search direction; at a limit the search notes it,
// reverses and turns. Returns false when both limits have been reached.
bool step_or_turn(uint32_t step, uint8_t turn_state, const char* near_msg, const char* far_msg) {
  af_step_ctrl_t& c = g_ctl;
  const uint32_t next = c.dir > 0 ? c.pos + step : (c.pos > step ? c.pos - step : 0);
  const bool heading_near = (c.dir < 0) == g_smaller_near;
  const bool at_near = heading_near && !nearer(c.near_limit, next);
  const bool at_far = !heading_near && !nearer(next, c.far_limit);
  if (!at_near && !at_far) {
    c.target = next;
    c.speed = move_speed();
    return true;
  }
  printk("%s", at_near ? near_msg : far_msg);
  (at_near ? c.near_reached : c.far_reached) = 1;
  c.target = at_near ? c.near_limit : c.far_limit;
  c.speed = move_speed();
  c.dir = static_cast<int8_t>(-c.dir);
  if (c.near_reached && c.far_reached) return false;
  turn(turn_state, 2);
  return true;
}

void out_of_range(const char* near_msg, const char* far_msg) {
  af_step_ctrl_t& c = g_ctl;
  if (!c.range_check) return;
  const uint32_t u = unit();
  if (nearer(c.pos, c.near_limit)) {
    printk("%s", near_msg);
    c.target = toward_far(c.near_limit, 4 * u);
  } else if (nearer(c.far_limit, c.pos)) {
    printk("%s", far_msg);
    c.target = toward_near(c.far_limit, 4 * u);
  }
}

// ---- stability wait ----

void wait_start(uint8_t signal, uint16_t frames, uint8_t next) {
  af_step_ctrl_t& c = g_ctl;
  c.wait_signal = signal;
  c.wait_frames = frames ? frames : 1;
  c.wait_seen = 0;
  c.wait_next = next;
  c.state = 12;
}

void state_wait(const af_frame_info* info) {
  af_step_ctrl_t& c = g_ctl;
  const uint32_t v = c.wait_signal == SIGNAL_LUMA ? c.luma_change
                     : c.wait_signal == SIGNAL_FV ? c.fv_change
                                                  : info->scene_word;
  c.ring_u16[c.ring_index] = static_cast<uint16_t>(v > 0xffff ? 0xffff : v);
  c.ring_u32[c.ring_index] = c.fv;
  c.ring_index = (c.ring_index + 1) % HISTORY_WATCH;
  if (++c.wait_seen < c.wait_frames) return;
  uint32_t lo = 0xffff, hi = 0;
  uint64_t sum = 0;
  const uint32_t n = c.wait_frames < HISTORY_WATCH ? c.wait_frames : HISTORY_WATCH;
  for (uint32_t k = 1; k <= n; k++) {
    const uint32_t i = (c.ring_index + HISTORY_WATCH - k) % HISTORY_WATCH;
    if (c.ring_u16[i] < lo) lo = c.ring_u16[i];
    if (c.ring_u16[i] > hi) hi = c.ring_u16[i];
    sum += c.ring_u32[i];
  }
  if (hi - lo >= (g_kind ? g_kind->stable_range : g_param.stable_range)) return;
  c.stable_fv = static_cast<uint32_t>(sum / n);
  c.state = c.wait_next;
}

// The zoom's tele half (past the middle of the lens's zoom range) takes its own scene-change limits:
// the luminance change of the kind's tele limit, and 5 percent of focus value where the wide half takes 7.
bool at_tele() {
  const uint32_t lo = g_lens.ranges[3], hi = g_lens.ranges[4];
  return hi > lo && g_ctl.zoom > lo + (hi - lo) / 2;
}
uint32_t luma_limit() { return !g_kind ? 2 : at_tele() ? g_kind->luma_limit_tele : g_kind->luma_limit_wide; }
uint32_t fv_limit() { return at_tele() ? 5 : 7; }

// The continuous restart check: true when it started a stability wait (the frame ends).
bool restart_check() {
  af_step_ctrl_t& c = g_ctl;
  if (c.luma_change >= 3) {
    if (++c.changing_run >= 2 && c.reversals > 0) c.reversals--;
  } else {
    c.changing_run = 0;
  }
  if (c.luma_change > luma_limit() || (c.fv_change > fv_limit() && fps() >= 60)) c.restart_count++;
  if (!c.restart_count) return false;
  c.restart_count = 0;
  wait_start(SIGNAL_LUMA, static_cast<uint16_t>(fps() / 4), 1);
  return true;
}

// ---- continuous focus ----

void watch_start() {
  af_step_ctrl_t& c = g_ctl;
  c.watch_fv_avg = c.fv;
  c.watch_luma_avg = c.luma;
  c.watch_t = 5;
  c.watch_n = 3;
  c.watch_run = c.watch_frames = c.watch_counted = 0;
  c.watch_first = true;
  c.first_run = 0;
  c.state = 11;
}

void watch() {
  af_step_ctrl_t& c = g_ctl;
  const uint32_t f = 5 * fps();
  c.watch_fv_avg = static_cast<uint32_t>(((uint64_t{f} - 1) * c.watch_fv_avg + c.fv) / f);
  c.watch_luma_avg = static_cast<uint32_t>(((uint64_t{f} - 1) * c.watch_luma_avg + c.luma) / f);
  const uint32_t fv_diff = pct_change(c.fv, c.watch_fv_avg);
  if (c.watch_first) {
    c.watch_first = false;
    return;
  }
  if (c.luma_change > luma_limit() || (c.fv_change > fv_limit() && fps() >= 30)) {
    wait_start(SIGNAL_LUMA, static_cast<uint16_t>(fps() / 4), 1);
    return;
  }
  if (fv_diff >= c.watch_t) {
    c.watch_counted++;
    if (++c.watch_run >= c.watch_n) {
      c.step_time = static_cast<uint16_t>(fps() / 4);
      c.state = 3;
      return;
    }
  } else {
    c.watch_run = 0;
  }
  if (++c.watch_frames >= fps()) {
    if (c.watch_counted && c.result == RESULT_PEAK) {
      c.watch_t = c.watch_t + 2 < 9 ? c.watch_t + 2 : 9;
      c.watch_n = c.watch_n + 1 < 5 ? c.watch_n + 1 : 5;
    } else if (!c.watch_counted) {
      c.watch_t = c.watch_t > 7 ? c.watch_t - 2 : 5;
      c.watch_n = c.watch_n > 4 ? c.watch_n - 1 : 3;
    }
    c.watch_frames = c.watch_counted = 0;
  }
}

// The full (state 2) and fine (state 4) continuous searches.
void caf_search(const af_frame_info* info, bool full) {
  af_step_ctrl_t& c = g_ctl;
  const char* nm = full ? "Detect NEAR Boundary (CAF: FS)" : "Detect NEAR Boundary (CAF: IF)";
  const char* fm = full ? "Detect FAR Boundary (CAF: FS)" : "Detect FAR Boundary (CAF: IF)";
  if (!full && restart_check()) return;
  take_limits(info);
  if (blind_frame()) {
    if (c.blind_steps && !c.peak_found) step_or_turn(caf_step(), 8, nm, fm);
    return;
  }
  record_sample();
  if (full) rescan();
  laws_caf(!full);
  if (full)
    c.required = c.first_run ? static_cast<uint8_t>(g_param.first_reversals)
                             : (c.pos >= info->limit_far2 ? g_param.rev_full_beyond : g_param.rev_full_below);
  const uint32_t drop = drop_now();
  if (drop <= c.th) {
    if (c.peak_found) return;
    if (!step_or_turn(caf_step(), 8, nm, fm)) {
      if (full && c.window != 2) {
        c.window = 2;
        c.restarted_window2++;
        c.state = 1;
        return;
      }
      c.target = c.best_pos;
      c.result = RESULT_BEST;
      c.state = full ? 3 : 10;
      c.blind = static_cast<uint8_t>(g_param.stat_delay + 2);
      c.blind_steps = false;
    }
    return;
  }
  reverse();
  if (c.reversals >= c.required) {
    c.peak_found = 1;
    c.target = c.pass_max_pos[1];
    c.result = RESULT_PEAK;
    c.state = full ? 3 : 10;
    c.blind = static_cast<uint8_t>(g_param.stat_delay + 2);
    c.blind_steps = false;
  }
}

void run_caf(const af_frame_info* info) {
  af_step_ctrl_t& c = g_ctl;
  switch (c.state) {
    case 0:
      if (info->scene_word == c.prev_scene) {
        c.window = 0;
        c.range_check = 1;
        c.first_run = 1;
        c.step_time = static_cast<uint16_t>(fps() / 4);
        c.state = 1;
      }
      break;
    case 1:
      search_reset();
      c.dir = c.dir ? c.dir : 1;
      laws_caf(false);
      c.state = 2;
      break;
    case 2:
      out_of_range("Out of NEAR Boundary (CAF)", "Out of FAR Boundary (CAF)");
      caf_search(info, true);
      break;
    case 3:
      af_step_history_reset(&g_history);
      c.near_reached = c.far_reached = c.peak_found = 0;
      c.reversals = 0;
      c.fv_max = 0;
      c.fv_min = FV_MIN_START;
      c.best_fv = 0;
      laws_caf(true);
      c.required = g_param.rev_fine;
      c.turn_pos[0] = c.turn_pos[1] = c.pos;
      c.blind = static_cast<uint8_t>(g_param.stat_delay + 2);   // the move to the peak shows late
      c.blind_steps = false;
      c.state = 4;
      break;
    case 4: caf_search(info, false); break;
    case 8:
      if (restart_check()) break;
      if (c.countdown) {
        c.countdown--;
        break;
      }
      // A turn waits for a steady picture: while the light changes a focus value means nothing.
      if (c.luma_change > 2) break;
      c.state = c.resume;
      break;
    case 10:
      // The watch starts from a picture taken where the lens stands.
      if (c.blind) {
        c.blind--;
        break;
      }
      watch_start();
      break;
    case 11: watch(); break;
    case 12: state_wait(info); break;
    default: break;
  }
}

// ---- single focus ----

void run_saf(const af_frame_info* info) {
  af_step_ctrl_t& c = g_ctl;
  switch (c.state) {
    case 0:
      c.window = info->saf_kind == 1 ? 3 : info->saf_kind == 2 ? 2 : 1;
      c.stat_mode = 3;
      c.dir = c.dir ? c.dir : 1;
      search_reset();
      c.result = RESULT_NONE;
      c.state = 2;
      break;
    case 2: {
      take_limits(info);
      if (blind_frame()) {
        step_or_turn(saf_step(), 5, "Detect NEAR Boundary (SAF: FS)", "Detect FAR Boundary (SAF: FS)");
        break;
      }
      record_sample();
      laws_saf(info);
      const uint32_t drop = drop_now();
      if (drop <= c.th) {
        if (!step_or_turn(saf_step(), 5, "Detect NEAR Boundary (SAF: FS)", "Detect FAR Boundary (SAF: FS)")) {
          const img_kernel_state_t& ks = img_kernel_state;
          if (g_kind && g_kind->kind == 'A' && ks.dark_scene && c.dark_avg < 2000) {
            uint32_t p = c.best_pos;
            lens_calib_lookup(4, c.zoom, &p);
            printk("NO peak found and DARK in SAF-FS(%d)!!", c.reversals);
            printk("!!!!!!!! GOTO 2m: %d, current point: %d, fv_max = %d", p, c.pos, c.fv_max);
            c.target = p;
          } else if (c.window != 2) {
            c.window = 2;
            c.restarted_window2++;
            search_reset();
            break;
          } else {
            printk("NO peak found in SAF-FS(%d)!!", c.reversals);
            c.target = c.best_pos;
          }
          c.result = RESULT_BEST;
          c.state = 6;
        }
        break;
      }
      const uint32_t pass_max = c.fv_max, pass_pos = c.fv_max_pos, before = c.prev_pass_max;
      reverse();
      if (c.reversals < g_param.saf_reversals) {
        turn(5, 2);
        break;
      }
      const bool one_limit = (c.near_reached != 0) != (c.far_reached != 0);
      const uint32_t m1 = c.pass_max_pos[0], m2 = c.pass_max_pos[1];
      c.fine_peak = one_limit || uint64_t{before} * 100 < uint64_t{pass_max} * 85 ? pass_pos : (m1 + m2) / 2;
      printk("Peak found in SAF-FS(%d)!!  M1: %d, M2: %d, r: %d)", c.reversals, m1, m2, c.reversals);
      printk("!!!!!!!! FOCUS point: %d, current point: %d, fv_max = %d", c.fine_peak, c.pos, pass_max);
      const uint32_t span =
          c.turn_pos[1] > c.turn_pos[0] ? c.turn_pos[1] - c.turn_pos[0] : c.turn_pos[0] - c.turn_pos[1];
      c.fine_limit = span * 3 / 2;
      c.result = RESULT_PEAK;
      c.state = 3;
      break;
    }
    case 3: {
      // The fine search walks through the peak the full search found, in the step table's small
      // steps, from a few steps before it.
      c.fv_max = 0;
      c.fv_min = FV_MIN_START;
      c.best_fv = 0;
      af_step_history_reset(&g_history);
      c.required = 1;
      c.fine_index = FINE_FIRST;
      c.fine_travelled = 0;
      const uint32_t back = 3 * unit();
      c.target = c.dir > 0 ? (c.fine_peak > back ? c.fine_peak - back : 0) : c.fine_peak + back;
      c.best_pos = c.fine_peak;
      c.speed = move_speed();
      c.blind = static_cast<uint8_t>(g_param.stat_delay + 2);
      c.blind_steps = false;
      if (c.fine_limit < 6 * unit()) c.fine_limit = 6 * unit();
      c.state = 4;
      break;
    }
    case 4: {
      take_limits(info);
      if (blind_frame()) break;
      record_sample();
      c.th = static_cast<uint32_t>(c.fv_max * 0.09);
      const uint32_t drop = drop_now();
      if (drop > c.th) {
        c.target = c.best_pos;
        c.speed = move_speed();
        c.state = 6;
        break;
      }
      const uint32_t i = c.fine_index < FINE_STEPS ? c.fine_index : FINE_STEPS - 1;
      const uint32_t step = g_fine_step && g_fine_step[i] ? g_fine_step[i] : unit();
      if (!step_or_turn(step, 5, "Detect NEAR Boundary (infocus(SAF))", "Detect FAR Boundary (infocus(SAF))")) {
        c.target = c.best_pos;
        c.state = 6;
        break;
      }
      if (c.state == 5) c.countdown = 4;
      if (g_fine_speed && g_fine_speed[i]) c.speed = g_fine_speed[i];
      c.fine_travelled += step;
      if (c.fine_travelled > c.fine_limit) {
        c.target = c.best_pos;
        c.state = 7;
      }
      break;
    }
    case 7:
    case 0x12:
      af_step_history_reset(&g_history);
      c.state = 6;
      break;
    case 5:
      if (c.countdown) {
        c.countdown--;
        break;
      }
      c.state = c.resume;
      break;
    case 6:
      c.saf_runs = 0;
      c.stat_mode = 0;
      break;
    default: break;
  }
}

// ---- zoom tracking ----

// The calibrated focus position at a zoom position: the lens's values at the calibration points
// around it, interpolated linearly; false without calibration data.
bool calibrated_focus(uint32_t zoom, uint32_t* out) {
  uint32_t prev_zoom = 0, prev_focus = 0;
  bool have_prev = false;
  for (uint32_t i = 0; i < g_zoom_point_count; i++) {
    uint32_t f = 0;
    if (lens_calib_lookup(i, zoom, &f) < 0) return false;
    const uint32_t z = g_zoom_points[i];
    if (z >= zoom) {
      if (!have_prev || z == prev_zoom) {
        *out = f;
      } else {
        const int64_t v =
            int64_t{prev_focus} + (int64_t{f} - prev_focus) * (int64_t{zoom} - prev_zoom) / (int64_t{z} - prev_zoom);
        *out = static_cast<uint32_t>(v);
      }
      return true;
    }
    prev_zoom = z;
    prev_focus = f;
    have_prev = true;
  }
  if (have_prev) *out = prev_focus;
  return have_prev;
}

// While the zoom moves, the focus follows the lens's curve to where the zoom will be next frame.
void track_zoom(const af_frame_info* info) {
  af_step_ctrl_t& c = g_ctl;
  if (info->zoom_pos != g_prev_zoom) g_zoom_dir = static_cast<int8_t>(info->zoom_pos > g_prev_zoom ? 1 : -1);
  g_prev_zoom = info->zoom_pos;
  if (!g_kind) return;
  const uint32_t zs = g_lens.zoom_speed ? g_lens.zoom_speed : 1;
  uint32_t step =
      static_cast<uint32_t>(uint64_t{g_kind->speed_constant} / (uint64_t{zs} * fps()) * g_param.speed_pct / 100);
  if (step < unit()) step = unit();
  const uint32_t lo = g_lens.ranges[3], hi = g_lens.ranges[4];
  int64_t next = int64_t{info->zoom_pos} + int64_t{g_zoom_dir} * step;
  if (next < lo) next = lo;
  if (hi > lo && next > hi) next = hi;
  uint32_t f = 0;
  if (calibrated_focus(static_cast<uint32_t>(next), &f)) c.target = f;
}

// ---- scan ----
//
// A sweep of the whole focus range in steps of two step units, from one limit to the other and back,
// keeping the highest focus value with the position its picture was taken at (the history's delay
// correction); at each end the sweep turns after a countdown. A tuning aid: nothing in the system
// starts it.

enum : uint8_t {
  SCAN_IDLE = 0,
  SCAN_AGAIN = 1,     // set: sweep again from the near limit
  SCAN_TO_BEST = 3,   // set: go to the best position found
  SCAN_GO_NEAR = 4,   // move to the near limit, then sweep far-ward
  SCAN_FARWARD = 5,
  SCAN_TURN_FAR = 6,
  SCAN_GO_FAR = 7,   // move to the far limit, then sweep near-ward
  SCAN_NEARWARD = 8,
  SCAN_TURN_NEAR = 9,
  SCAN_STOP = 18,   // set: the scan ends where it is
};
uint8_t g_scan_resume_mode;

void scan_sample() {
  af_step_ctrl_t& c = g_ctl;
  af_step_history_append(&g_history, c.raw, c.fv, c.pos);
  if (c.fv > c.fv_max) {
    c.fv_max = c.fv;
    c.fv_max_pos = af_step_history_credited(&g_history, g_param.stat_delay, c.pos);
  }
  printk("\t%3d %4d %5d %5d %5d %5d %5d %5d %5d %d %d", c.state, static_cast<int>(c.pos / unit()),
         static_cast<int>(c.fv), static_cast<int>(c.fv_max), static_cast<int>(c.fv_max_pos / unit()),
         static_cast<int>(c.raw), static_cast<int>(c.luma), static_cast<int>(c.near_limit / unit()),
         static_cast<int>(c.far_limit / unit()), c.dir, c.countdown);
}

void run_scan(const af_frame_info* info) {
  af_step_ctrl_t& c = g_ctl;
  take_limits(info);
  const uint32_t step = 2 * unit();
  switch (c.state) {
    case SCAN_AGAIN:
      c.fv_max = 0;
      c.fv_min = FV_MIN_START;
      af_step_history_reset(&g_history);
      c.state = SCAN_GO_NEAR;
      break;
    case SCAN_GO_NEAR:
    case SCAN_GO_FAR: {
      const uint32_t end = c.state == SCAN_GO_NEAR ? c.near_limit : c.far_limit;
      if (c.pos == end) {
        af_step_history_reset(&g_history);
        c.state = c.state == SCAN_GO_NEAR ? SCAN_FARWARD : SCAN_NEARWARD;
        c.dir = static_cast<int8_t>(c.state == SCAN_FARWARD ? 1 : -1);
      } else {
        c.target = end;
      }
      break;
    }
    case SCAN_FARWARD:
    case SCAN_NEARWARD: {
      scan_sample();
      const bool far = c.state == SCAN_FARWARD;
      const uint32_t next = far ? toward_far(c.pos, step) : toward_near(c.pos, step);
      const bool past = far ? !nearer(next, c.far_limit) : !nearer(c.near_limit, next);
      if (past) {
        c.target = far ? c.far_limit : c.near_limit;
        printk(far ? "return(far)" : "return(near)");
        c.countdown = g_param.scan_turn;
        c.state = far ? SCAN_TURN_FAR : SCAN_TURN_NEAR;
      } else {
        c.target = next;
      }
      break;
    }
    case SCAN_TURN_FAR:
    case SCAN_TURN_NEAR:
      if (c.countdown) {
        c.countdown--;
        break;
      }
      if (c.state == SCAN_TURN_FAR) {
        af_step_history_reset(&g_history);
        c.dir = -1;
        c.state = SCAN_NEARWARD;
      } else {
        printk("\tz_pos_max = %d, afv_max = %d", static_cast<int>(c.fv_max_pos / unit()), static_cast<int>(c.fv_max));
        c.state = SCAN_TO_BEST;
      }
      break;
    case SCAN_TO_BEST:
      c.target = c.fv_max_pos;
      c.best_pos = c.fv_max_pos;
      c.state = SCAN_IDLE;
      break;
    case SCAN_STOP:
      c.mode = g_scan_resume_mode ? g_scan_resume_mode : uint8_t{MODE_CAF};
      c.state = c.mode == MODE_CAF ? 0 : c.state;
      break;
    default: break;
  }
}

}   // namespace

// ---- laws ----

uint16_t af_step_k_peak_caf(uint32_t fv_max) {
  if (fv_max <= 1296) return 80;
  if (fv_max < 20736) return static_cast<uint16_t>(2880.0 / std::sqrt(static_cast<double>(fv_max)));
  return 20;
}
uint32_t af_step_scale_caf(uint32_t c0, uint32_t fv) {
  if (fv <= 1296) return c0;
  if (fv < 11664) return static_cast<uint32_t>(c0 * 36.0 / std::sqrt(static_cast<double>(fv)));
  return c0 / 3;
}
uint32_t af_step_k_peak_saf(uint32_t base, uint32_t fv_max) {
  uint32_t k;
  if (fv_max <= 1296)
    k = base;
  else if (fv_max < 5184)
    k = static_cast<uint32_t>(base * 36.0 / std::sqrt(static_cast<double>(fv_max)));
  else
    k = base / 2;
  return k ? k : 1;
}
uint32_t af_step_peak_threshold(uint32_t fv_max, uint32_t k_peak) {
  const uint64_t th = (uint64_t{fv_max} * k_peak) >> 10;
  return th < 5 ? 5 : static_cast<uint32_t>(th > 0xffffffffu ? 0xffffffffu : th);
}

// ---- history ----

void af_step_history_reset(af_step_history_t* h) {
  for (af_step_sample& s : h->entry) s.valid = 0;
  h->index = 0;
}
void af_step_history_append(af_step_history_t* h, uint32_t raw, uint32_t fv, uint32_t position) {
  h->entry[h->index % AF_STEP_HISTORY] = {raw, fv, position, 1};
  h->index = (h->index + 1) % AF_STEP_HISTORY;
}
uint32_t af_step_history_credited(const af_step_history_t* h, uint32_t delay, uint32_t current) {
  if (delay + 1 >= AF_STEP_HISTORY) return current;
  // The newest sample is at index - 1; the credited one delay + 1 samples before it.
  const uint32_t i = (h->index + 2 * AF_STEP_HISTORY - 1 - (delay + 1)) % AF_STEP_HISTORY;
  return h->entry[i].valid ? h->entry[i].position : current;
}

void af_step_set_tables(const uint16_t* speed, const uint16_t* step) {
  g_fine_speed = speed;
  g_fine_step = step;
}

// ---- entry points ----

void af_step_init() {
  af_step_ctrl_t& c = g_ctl;
  c = af_step_ctrl_t{};
  g_param = af_step_param_t{};
  c.caf_on = 1;
  c.mode = MODE_CAF;
  c.dir = 1;
  c.fv_min = FV_MIN_START;
  memset(&g_lens, 0, sizeof g_lens);
  lens_get_info(&g_lens);
  uint8_t calib[LENS_CALIB_BYTES] = {};
  lens_get_calib_data(calib);
  g_zoom_point_count = calib[0] < ZOOM_POINTS_MAX ? calib[0] : ZOOM_POINTS_MAX;
  for (uint32_t i = 0; i < g_zoom_point_count; i++) memcpy(&g_zoom_points[i], calib + 0x204 + 4 * i, 4);
  g_prev_zoom = g_lens.ranges[3];
  g_zoom_dir = 1;
  g_kind = nullptr;
  for (const af_step_kind_t& k : KINDS)
    if (k.kind == g_lens.kind) g_kind = &k;
  c.unit = g_lens.step_unit ? g_lens.step_unit : 1;
  g_focus_speed = g_lens.focus_speed;
  const uint32_t a = g_lens.ranges[7], b = g_lens.focus_end;
  c.lower_end = a < b ? a : b;
  c.upper_end = a < b ? b : a;
  // '@' has its near end at 0x20, 'A' at 0x24.
  const uint32_t near_end = g_lens.kind == 'A' ? b : a, far_end = g_lens.kind == 'A' ? a : b;
  g_smaller_near = near_end <= far_end;
  af_step_history_reset(&g_history);
  // The fine search's tables are the lens's tuning data.
  const uint16_t *fine_speed = nullptr, *fine_step = nullptr;
  if (lens_get_af_fine_tables(&fine_speed, &fine_step) != 0) fine_speed = fine_step = nullptr;
  af_step_set_tables(fine_speed, fine_step);
  if (!g_kind) return;   // a lens of neither kind gets no kind-dependent values
  g_param.x20 = g_kind->x20;
  g_param.x10 = g_kind->x10;
  g_param.rev_full_below = g_param.rev_full_beyond = g_kind->full_reversals;
  g_param.stable_range = g_kind->stable_range;
}

int af_step_frame(af_frame_info* info) {
  if (!info) return -1;
  af_step_ctrl_t& c = g_ctl;
  if (info->lens_busy == 3 || info->zoom_moving == 3) return 0;
  if (info->cmd_class == 1 && info->cmd == 4) {
    info->active = 0;
    return 0;
  }
  focus_value(info);
  if (info->lens_busy) return 0;
  c.pos = c.target = info->focus_pos;
  c.zoom = c.zoom_target = info->zoom_pos;
  c.speed = move_speed();
  info->active = 1;
  if (info->cmd_class == 1) {
    if (info->cmd == 2 && c.caf_on) {
      c.saf_on = 1;
      c.caf_on = 0;
      c.mode = MODE_SAF;
      c.state = 0;
      c.saf_runs = 0;
    } else if (info->cmd == 1 && c.saf_on) {
      c.caf_on = 1;
      c.saf_on = 0;
      c.mode = MODE_CAF;
      c.state = 3;
      if (c.window != 2) c.window = 0;
      c.step_time = static_cast<uint16_t>(fps() / 2);
      c.reversals = 0;
      c.stat_mode = 0;
    }
  }
  if (info->zoom_moving) {
    if (!c.saf_on && c.state != 0) {
      // Continuous focus keeps to the lens's curve while the zoom moves; the search waits.
      track_zoom(info);
      c.prev_scene = info->scene_word;
      if (c.target != info->focus_pos) {
        info->focus_target = c.target;
        info->focus_speed = c.speed;
      }
      return 0;
    }
    lens_af_hook();
  }
  g_prev_zoom = info->zoom_pos;
  if (info->frame_rate && info->frame_rate != g_param.frame_rate) g_param.frame_rate = info->frame_rate;
  if (c.mode == MODE_CAF) {
    run_caf(info);
  } else if (c.mode == MODE_SCAN) {
    run_scan(info);
  } else if (c.mode == MODE_SAF) {
    c.saf_runs++;
    run_saf(info);
    if (c.state == 6) {
      c.saf_runs = 0;
      info->active = 0;
      info->saf_result = c.result != RESULT_BEST && c.best_fv > 256 && c.mean_luma > 2000 ? 1 : 0;
    }
  }
  c.prev_scene = info->scene_word;
  if (c.target != info->focus_pos) {
    info->focus_target = c.target;
    info->focus_speed = c.speed;
  }
  if (c.zoom_target != info->zoom_pos) {
    info->zoom_target = c.zoom_target;
    info->zoom_speed = g_lens.zoom_speed;
    info->zoom_request = 1;
  }
  return 0;
}

void af_step_scan_start(int from_far) {
  af_step_ctrl_t& c = g_ctl;
  g_scan_resume_mode = c.mode;
  c.mode = MODE_SCAN;
  c.dir = 1;
  c.window = 0;
  c.fv_max = 0;
  c.fv_min = FV_MIN_START;
  c.near_reached = c.far_reached = 0;
  af_step_history_reset(&g_history);
  c.state = from_far ? SCAN_GO_FAR : SCAN_GO_NEAR;
}

void af_step_scan_set(uint8_t state) {
  if (state == SCAN_IDLE || state == SCAN_AGAIN || state == SCAN_TO_BEST || state == SCAN_STOP) g_ctl.state = state;
}

af_step_status_t af_step_status() {
  const af_step_ctrl_t& c = g_ctl;
  return {c.mode,     c.state,  c.result, c.window,  c.restarted_window2, c.fv,        c.fv_max,
          c.best_pos, c.target, c.k_peak, c.watch_t, c.watch_n,           c.reversals, c.dir};
}
