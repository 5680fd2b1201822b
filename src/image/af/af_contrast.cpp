// The contrast auto focus: per frame the filter set-up, the timing and the requested state, the
// statistics of the tile groups, and the focus log. The log keeps its 3600 entries in one aligned
// buffer taken on request and writes them as text lines to the card when the logged command ends;
// the file is written from the Image Manager's task, so a save stalls that frame's 3A.
#include "af_contrast.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/drivers/periph/lens.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/img_frame.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// The kinds: 8 and 9 (margin 4 and 15), 10, 11 and every other kind.
constexpr af_contrast_kind_t KINDS[] = {
    {8, 8, 0x33300001, {6, 6, 7, 7}, 680, 8, 4, 'A', 6, 6, 4, 12, 30},
    {9, 9, 0x33300001, {6, 6, 7, 7}, 680, 8, 15, 'A', 6, 6, 4, 12, 30},
    {10, 10, 0x33300000, {6, 6, 7, 7}, 680, 10, 5, 'B', 16, 6, 4, 10, 30},
    {11, 11, 0x05500001, {6, 6, 7, 7}, 0, 8, 4, 'A', 6, 6, 4, 12, 30},
};
constexpr af_contrast_kind_t GENERAL = {0, 255, 0x01000001, {3, 3, 3, 3}, 10000, 100, 0, 'C', 16, 8, 1, 12, 30};

constexpr uint16_t PREV_RATE_NONE = 0x3ffe;
constexpr uint8_t STATE_NONE = 6, SUB_IDLE = 15;
constexpr uint16_t DEBUG_PRINTERS = 0xbabe, DEBUG_LOG = 0xbee0, DEBUG_SAF_PRINTER = 0xdade;
constexpr uint32_t EXPOSURE_UNIT = 166;
constexpr uint32_t EXPOSURE_DELAY = 4;   // frames between a new exposure and the first statistics of it

// Tile weights, 5 rows of 8, by the weight selector.
constexpr uint8_t WEIGHTS[4][AF_TILES] = {
    {1, 1, 1, 2, 2, 1, 1, 1, 1, 2, 2, 4, 4, 2, 2, 1, 1, 2, 3, 4,
     4, 3, 2, 1, 1, 2, 3, 4, 4, 3, 2, 1, 1, 1, 1, 2, 2, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 0, 0, 0, 0, 0, 3, 4,
     4, 3, 0, 0, 0, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1,
     1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0,  0,  0,  0, 0, 0,  0,  0,  0,  1,  2,  3, 4, 5, 6, 0, 0, 7, 8, 9,
     10, 11, 12, 0, 0, 13, 14, 15, 16, 17, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The statistics of one tile group.
struct af_group_t {
  uint32_t count, sum[3], sq[2], diff[3], max[2];
  uint32_t mean[3];
};

struct af_contrast_ctrl_t {
  uint32_t config;
  bool first_frame;
  uint8_t top, requested, restart[2];
  uint8_t sub, sub_prev, sub_next;
  uint8_t caf_enables;
  uint8_t group;   // 3 centre, 1 whole
  uint32_t tiles, tile_area, prev_ratio;
  uint16_t prev_rate, step_time;
  uint32_t focus_per_frame, zoom_per_frame;
  uint8_t low_light;
  uint16_t exposure[2];
  uint32_t exposure_units, exposure_count;
  uint32_t exposure_hold;   // frames before the statistics show the exposure now set
  uint8_t prev_speed_level;
  uint32_t speed_factor;
  uint16_t prev_debug;
  uint8_t printer;   // 0 none, 1 continuous, 2 single
  uint32_t position, target;
  int8_t dir;
  uint32_t step;
  uint8_t filter_base[4];
  uint8_t prev_cmd_class, prev_cmd;
  uint32_t filter_shift_cut;   // s: the filter shifts' reduction by the tile size
};

struct af_log_t {
  uint32_t* entries;
  void* raw;
  uint32_t count;
  bool running;
  uint32_t saves;
};

// One history sample as the evaluation reads it.
struct af_sample_t {
  uint32_t valid, position, sq_w[2], sq_c[2], luma_w, luma_c, dluma_w, dluma_c, mean_w[2], mean_c[2], dmean_w[2],
      dmean_c[2];
};
constexpr uint32_t HISTORY_MAX = 64;
constexpr uint32_t RING_FULL = 48, RING_WATCH = 64, RING_RESEARCH = 16;

// The running search: the history ring, its maximum, the bounds met and the plan of the next step.
struct af_search_t {
  af_sample_t ring[HISTORY_MAX];
  uint32_t ring_len;
  int32_t index;   // of the newest sample, -1 when empty
  uint32_t samples;
  uint32_t max, max_pos, first;
  int32_t max_index;
  uint32_t rises;
  bool reached[2];   // near, far
  bool reversed;
  uint32_t start, travelled, span;
  uint32_t turn[2];      // the full search's two last turning positions
  bool full_peak;        // the last full search ended on a peak
  uint32_t settle;       // frames left before the next sample shows the lens where it stands
  bool exposure_moved;   // the exposure changed since the search's samples were taken
  uint32_t threshold, step;
  uint32_t noted;   // the watch's filter-2 value
  uint32_t watch_frames, watch_over;
  uint16_t scene;
  uint8_t result;   // 1 peak, 2 best position, 0 none yet
  bool done;        // single focus ended
  uint32_t frames;
};

af_contrast_ctrl_t g_c;
af_search_t g_s;
af_log_t g_log;
const af_contrast_kind_t* g_kind = &GENERAL;
lens_info g_lens;
img_af_filter_config_t g_filter, g_work;
af_group_t g_groups[2];   // [0] whole, [1] centre
uint16_t g_prev_f[AF_TILES][3];
uint32_t g_f1, g_f2, g_luma, g_f2_prev;
uint8_t g_sensor_type;

// The filter setting of the first frame: 8, or 6 on the sensor of type 0x12.
uint16_t filter_setting() { return g_sensor_type == 0x12 ? 6 : 8; }

uint32_t isqrt(uint32_t v) {
  uint32_t r = 0, bit = 1u << 30;
  while (bit > v) bit >>= 2;
  while (bit) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}
uint32_t log2_floor(uint32_t v) {
  uint32_t n = 0;
  while (v > 1) {
    v >>= 1;
    n++;
  }
  return n;
}

void send_filter() {
  img_af_set_filter(&g_work);
  img_af_get_filter(&g_work);
}

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The frame's statistics in the two groups of the selected weights.
void frame_stats(const af_frame_info* info, const img_af_tile_geometry_t& g) {
  memset(g_groups, 0, sizeof g_groups);
  if (!info->stats) return;
  const uint8_t* w = WEIGHTS[info->weight_sel & 3];
  const uint32_t n = g_c.tiles < AF_TILES ? g_c.tiles : AF_TILES;
  const uint32_t area = uint32_t{g.tile_width} * g.tile_height + 1;
  for (uint32_t t = 0; t < n; t++) {
    const uint8_t* p = info->stats->bytes + IMG_AAA_AF_OFFSET + 8 * t;
    const uint32_t v[3] = {(uint32_t{rd16(p)} << 8) / area, rd16(p + 2), rd16(p + 4)};
    for (int gi = 0; gi < 2; gi++) {
      const bool in = gi == 0 ? w[t] != 0 : w[t] > 2;
      if (!in) continue;
      af_group_t& gr = g_groups[gi];
      gr.count++;
      for (int k = 0; k < 3; k++) {
        gr.sum[k] += v[k];
        gr.diff[k] += static_cast<uint32_t>(std::abs(static_cast<int>(v[k]) - static_cast<int>(g_prev_f[t][k])));
      }
      for (int k = 0; k < 2; k++) {
        gr.sq[k] += (v[k + 1] * v[k + 1]) >> g_kind->shifts[gi == 0 ? k : 2 + k];
        if (v[k + 1] > gr.max[k]) gr.max[k] = v[k + 1];
      }
    }
    for (int k = 0; k < 3; k++) g_prev_f[t][k] = static_cast<uint16_t>(v[k]);
  }
  for (af_group_t& gr : g_groups) {
    const uint32_t c = gr.count ? gr.count : 1;
    for (int k = 0; k < 3; k++) gr.mean[k] = gr.sum[k] / c;
  }
  const af_group_t& sel = g_groups[g_c.group == 3 ? 1 : 0];
  g_f2_prev = g_f2;
  g_f1 = sel.sq[0];
  g_f2 = sel.sq[1];
  g_luma = sel.mean[0];
}

// The requested top state of the frame's command.
uint8_t requested_state(const af_frame_info* info) {
  if (info->cmd_class == 1 && (info->cmd == 2 || info->cmd == 4)) return 2;
  if ((info->cmd_class == 1 && info->cmd == 1) || (info->cmd_class == 5 && info->cmd == 5))
    return info->lens_busy == 2 ? 3 : info->lens_busy == 1 ? 4 : 1;
  return g_c.requested;
}

void log_release() {
  if (g_log.raw) rel_align_buf(g_log.raw, 1);
  g_log.raw = nullptr;
  g_log.entries = nullptr;
  g_log.running = false;
  g_log.count = 0;
}

void debug_code(const af_frame_info* info) {
  if (info->debug_code == g_c.prev_debug) return;
  g_c.prev_debug = info->debug_code;
  if (info->debug_code == DEBUG_PRINTERS) {
    g_c.printer = info->debug_sub == DEBUG_SAF_PRINTER ? 2 : 1;
  } else if (info->debug_code == DEBUG_LOG) {
    if (g_log.raw) return;
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, AF_LOG_ENTRIES * AF_LOG_WORDS * 4, 8, 1) < 0 || !aligned) {
      printk("cannot allocate memory!(AF_log)\n");
      return;
    }
    g_log.entries = static_cast<uint32_t*>(aligned);
    g_log.raw = raw;
    g_log.count = 0;
    g_log.running = false;
    printk("dump AF data ready\n");
  } else {
    g_c.printer = 0;
    log_release();
  }
}

// Writes the log as "d:\log_N.txt": one line of 16 numbers a frame. A line is formatted into a
// buffer that holds 16 numbers of any width and written whole (a number wider than its column only
// makes its line longer).
void log_save() {
  char name8[32];
  snprintf(name8, sizeof name8, "d:\\log_%u.txt", static_cast<unsigned>(g_log.saves));
  char16_t name16[32];
  mw_str_to_wstr(name8, name16);
  const bool wide = ff_is_unicode() == 1;
  FF_FILE* f = wide ? ff_fopen(name16, u"w") : ff_fopen(name8, "w");
  g_log.running = false;
  if (!f) {
    printk("cannot creat af log file\n");
    return;
  }
  char line[16 * 12 + 2];
  for (uint32_t e = 0; e < g_log.count; e++) {
    const uint32_t* v = g_log.entries + e * AF_LOG_WORDS;
    auto s = [&](int i) { return static_cast<int>(v[i]); };
    const int n =
        snprintf(line, sizeof line, "%5d %8d %5d %8d %8d %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d\n", s(0), s(1),
                 s(2), s(3), s(4), s(5), s(6), s(7), s(8), s(9), s(10), s(11), s(12), s(13), s(14), s(15));
    if (n > 0) ff_fwrite(line, 1, static_cast<size_t>(n), f);
  }
  ff_fclose(f);
  g_log.saves++;
  printk("save af log file\n");
}

// ---- the searches ----
//
// A search samples the focus measure (the selected group's filter-2 sum of squares) only where the
// lens stands still: after each move it waits the statistics' delay, so each sample's position is the
// one its picture was taken at. The thresholds are the planner's base in thousandths of the highest
// measure seen; a fall of more than that after a rise passes the peak.

constexpr uint32_t STAT_DELAY = 3;   // frames between a move's end and the first picture of it
constexpr uint32_t WATCH_EVERY = 4, WATCH_RUN = 2;
constexpr uint32_t SAF_CONFIRM = 500;
constexpr uint32_t FLAT_PART = 16;   // a change under 1/16 of the maximum is flat
constexpr uint8_t SUB_WATCH_START = 5, SUB_FULL_RESET = 1, SUB_FINE_RESET = 3, SUB_DONE = 6, SUB_RESEARCH_RESET = 8;
constexpr uint16_t NO_CALIB_VALUE = 0x7ffd;

uint32_t unit() { return g_lens.step_unit ? g_lens.step_unit : 1; }
uint32_t udiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// A move that ends within a frame: the distance a step time.
uint32_t move_speed(uint32_t target, uint32_t position) {
  const uint32_t v = udiff(target, position) * (g_c.step_time ? g_c.step_time : 30);
  return v > 0xffff ? 0xffff : v;
}

struct bounds_t {
  uint32_t lo, hi;
};
bounds_t g_bounds;

void set_bounds(const af_frame_info* info) {
  const af_contrast_range_t r = af_contrast_set_range(info, info->range_sel);
  g_bounds = {r.near_pos < r.far_pos ? r.near_pos : r.far_pos, r.near_pos < r.far_pos ? r.far_pos : r.near_pos};
}

void move_to(int64_t t) {
  const uint32_t v = t < g_bounds.lo ? g_bounds.lo : t > g_bounds.hi ? g_bounds.hi : static_cast<uint32_t>(t);
  g_c.target = v;
  if (v != g_c.position) g_s.settle = STAT_DELAY;
}

void history_reset(uint32_t len) {
  memset(g_s.ring, 0, sizeof g_s.ring);
  g_s.ring_len = len;
  g_s.index = -1;
  g_s.samples = g_s.rises = 0;
  g_s.max = g_s.first = 0;
  g_s.max_index = -1;
  g_s.max_pos = g_c.position;
}

void history_append() {
  const af_sample_t* prev = g_s.index >= 0 ? &g_s.ring[g_s.index] : nullptr;
  const int32_t idx = static_cast<int32_t>((g_s.index + 1) % static_cast<int32_t>(g_s.ring_len));
  af_sample_t& e = g_s.ring[idx];
  const af_group_t &w = g_groups[0], &c = g_groups[1];
  e = af_sample_t{};
  e.valid = 1;
  e.position = g_c.position;
  e.sq_w[0] = w.sq[0];
  e.sq_w[1] = w.sq[1];
  e.sq_c[0] = c.sq[0];
  e.sq_c[1] = c.sq[1];
  e.luma_w = w.mean[0];
  e.luma_c = c.mean[0];
  for (int k = 0; k < 2; k++) {
    e.mean_w[k] = w.mean[k + 1];
    e.mean_c[k] = c.mean[k + 1];
  }
  if (prev && prev->valid) {
    uint32_t steps = udiff(e.position, prev->position) / unit();
    if (steps < 1) steps = 1;
    e.dluma_w = udiff(e.luma_w, prev->luma_w) / steps;
    e.dluma_c = udiff(e.luma_c, prev->luma_c) / steps;
    for (int k = 0; k < 2; k++) {
      e.dmean_w[k] = udiff(e.mean_w[k], prev->mean_w[k]) / steps;
      e.dmean_c[k] = udiff(e.mean_c[k], prev->mean_c[k]) / steps;
    }
  }
  g_s.index = idx;
  g_s.samples++;
  if (g_s.samples == 1) {
    g_s.first = g_s.max = g_f2;
    g_s.max_pos = g_c.position;
    g_s.max_index = idx;
  } else if (g_f2 > g_s.max) {
    g_s.max = g_f2;
    g_s.max_pos = g_c.position;
    g_s.max_index = idx;
    g_s.rises++;
  }
}

const af_sample_t* sample_at(int32_t idx) {
  if (idx < 0 || g_s.samples == 0) return nullptr;
  const auto len = static_cast<int32_t>(g_s.ring_len);
  const af_sample_t& e = g_s.ring[(idx % len + len) % len];
  return e.valid ? &e : nullptr;
}

// The peak between its neighbours: the maximum's position moved towards the neighbour that fell less.
uint32_t interpolated_peak() {
  const af_sample_t* c = sample_at(g_s.max_index);
  if (!c || g_s.samples < 3) return g_s.max_pos;
  const af_sample_t* a =
      g_s.max_index == g_s.index - static_cast<int32_t>(g_s.samples) + 1 ? nullptr : sample_at(g_s.max_index - 1);
  const af_sample_t* b = g_s.max_index == g_s.index ? nullptr : sample_at(g_s.max_index + 1);
  // Only neighbours on both sides of the peak place it between them.
  if (!a || !b || (a->position < c->position) == (b->position < c->position)) return g_s.max_pos;
  const int32_t step = static_cast<int32_t>(udiff(a->position, b->position) / 2);
  const int32_t off = af_contrast_peak_offset(a->sq_c[1], c->sq_c[1], b->sq_c[1], step);
  const int64_t towards_b = b->position > c->position ? 1 : -1;
  return static_cast<uint32_t>(int64_t{c->position} + towards_b * off);
}

// ---- the planners: the threshold and the step of the phase that runs ----

enum af_phase : uint8_t { PH_FULL, PH_FINE, PH_WATCH, PH_SINGLE_FULL, PH_SINGLE_FINE };

uint32_t threshold_of(uint32_t base, uint32_t minimum) {
  const uint32_t t = static_cast<uint32_t>(uint64_t{g_s.max} * base / 1000);
  return t > minimum ? t : minimum;
}

// The distance-dependent gain of planner A (in 1/0x400) by the position's distance from the far end.
uint32_t zone_gain(uint32_t position) {
  const uint32_t d = udiff(g_bounds.hi, position);
  return d < 0x220 ? 0x300 : d < 0x308 ? 0x200 : 0x1c0;
}

bool flat_slope() {
  const af_sample_t* n = sample_at(g_s.index);
  const af_sample_t* p = sample_at(g_s.index - 1);
  if (!n || !p || g_s.samples < 2) return true;
  return udiff(n->sq_c[1], p->sq_c[1]) * FLAT_PART < g_s.max;
}

void plan(af_phase ph) {
  const uint32_t u = unit(), s = g_c.filter_shift_cut;
  const char planner = g_kind->planner;
  const af_sample_t* n = sample_at(g_s.index);
  const uint32_t d1 = n ? n->dluma_w : 0, d2 = n ? n->dluma_c : 0;
  uint32_t step = u;
  switch (ph) {
    case PH_FULL:
      g_s.threshold = threshold_of(planner == 'A' ? g_kind->p4 + s : s + 32, 12);
      if (planner == 'A') {
        step = (flat_slope() ? 0x80u : 0x40u) * zone_gain(g_c.position) / 0x400;
      } else if (planner == 'B') {
        step = g_kind->p1 / g_kind->p2 * u / 8;
        if (g_s.rises) step /= 2;
      } else {
        const uint32_t span = g_bounds.hi > g_bounds.lo ? g_bounds.hi - g_bounds.lo : 1;
        const uint32_t by_place = u + 8 * u * udiff(g_bounds.hi, g_c.position) / span;
        const uint32_t by_motion = 2 * d2 + 6 * d1 + u;
        step = by_place > by_motion ? by_place : by_motion;
      }
      break;
    case PH_FINE:
      g_s.threshold = threshold_of(s + 30, 10);
      step = u + 2 * (d1 + d2);
      break;
    case PH_WATCH: {
      const uint32_t b = g_c.exposure_count + s + 35;
      g_s.threshold = static_cast<uint32_t>(uint64_t{g_s.noted} * b / 1000);
      break;
    }
    case PH_SINGLE_FULL:   // steps in quarter step units
      g_s.threshold = threshold_of(planner == 'C' ? 45 : 65, 30);
      step = (planner == 'C' ? 8 : 12) * u / 4;
      break;
    case PH_SINGLE_FINE:
      g_s.threshold = threshold_of(planner == 'C' ? 40 : 60, 30);
      step = 4 * u / 4;
      break;
  }
  g_c.step = step > u ? step : u;
}

void status_line(const char* tag) {
  if (g_c.printer == 1)
    printk("V2: %d, V3: %d, V4: %d, V5: %d, V6: %d, V7: %d, rec: %d, f-step: %d, fp: %d(%s)", static_cast<int>(g_f1),
           static_cast<int>(g_f2), static_cast<int>(g_s.max), static_cast<int>(g_s.threshold), static_cast<int>(g_luma),
           static_cast<int>(g_s.rises), static_cast<int>(g_s.samples), static_cast<int>(g_c.step),
           static_cast<int>(g_c.position), tag);
  else if (g_c.printer == 2)
    printk("fv: %d, fv_max: %d, af_TH: %d, agc: %d, bt: %d, fpos: %d(%s)", static_cast<int>(g_f2),
           static_cast<int>(g_s.max), static_cast<int>(g_s.threshold), static_cast<int>(g_c.exposure_units),
           static_cast<int>(g_s.frames), static_cast<int>(g_c.position), tag);
}

// A frame the searches may sample: the lens stands, the zoom rests, the exposure rests and the
// statistics show them.
bool sampling_frame(const af_frame_info* info) {
  if (info->lens_busy || info->zoom_moving || g_c.exposure_hold) return false;
  if (g_s.settle) {
    g_s.settle--;
    return false;
  }
  return true;
}

// The measures grow with the exposure (the filter responses with the picture's contrast), so samples
// taken under another exposure do not compare with the next: a search whose exposure moved while it
// held samples starts its phase again where the lens stands, once the statistics show the exposure.
bool exposure_restart() {
  const bool moved = g_s.exposure_moved && g_s.samples > 0;
  g_s.exposure_moved = false;
  if (moved) printk("AF: exposure moved, search again from %d", static_cast<int>(g_c.position));
  return moved;
}

// The next step in the search direction, turning at a bound. False once both bounds were met.
bool step_on() {
  int64_t next = int64_t{g_c.position} + int64_t{g_c.dir} * g_c.step;
  if (next <= g_bounds.lo || next >= g_bounds.hi) {
    const bool at_bound = g_c.position == (g_c.dir > 0 ? g_bounds.hi : g_bounds.lo);
    if (at_bound) {
      g_s.reached[g_c.dir > 0 ? 1 : 0] = true;
      if (g_s.reached[0] && g_s.reached[1]) return false;
      g_c.dir = static_cast<int8_t>(-g_c.dir);
      next = int64_t{g_c.position} + int64_t{g_c.dir} * g_c.step;
    }
  }
  move_to(next);
  return true;
}

enum climb_result { CLIMB_ON, CLIMB_PEAK, CLIMB_BOUNDS, CLIMB_AT_START };

// One sample of a climb: the peak passed (a fall past the threshold after a rise), a wrong start (a
// fall before any rise: back to the start and the other way, once), or the next step.
climb_result climb_step(af_phase ph) {
  history_append();
  plan(ph);
  const bool fell = g_s.max > g_f2 && g_s.max - g_f2 > g_s.threshold;
  if (fell && g_s.rises >= 1) return CLIMB_PEAK;
  if (fell && !g_s.reversed) {
    g_s.reversed = true;
    g_c.dir = static_cast<int8_t>(-g_c.dir);
    move_to(g_s.max_pos);
    return CLIMB_ON;
  }
  if (fell) return CLIMB_AT_START;   // both ways fall: the start was the peak
  return step_on() ? CLIMB_ON : CLIMB_BOUNDS;
}

void start_watch() {
  history_reset(RING_WATCH);
  g_c.step = unit();
  g_s.noted = g_f2;
  g_s.watch_frames = g_s.watch_over = 0;
  g_c.sub = SUB_WATCH_START + 1;
}

void end_search(uint32_t target, uint8_t result, uint8_t next) {
  move_to(target);
  g_s.result = result;
  g_c.sub_next = next;
  g_c.sub = next;
}

void caf(const af_frame_info* info) {
  af_contrast_ctrl_t& c = g_c;
  const uint32_t u = unit();
  switch (c.sub) {
    case 0:
      c.group = 3;
      c.dir = 1;
      c.sub = SUB_FINE_RESET;
      break;
    case 1:
      history_reset(RING_FULL);
      g_s.start = c.position;
      g_s.reached[0] = g_s.reached[1] = g_s.reversed = false;
      g_s.full_peak = false;
      c.sub = 2;
      break;
    case 2: {
      if (!sampling_frame(info)) break;
      if (exposure_restart()) {
        c.sub = SUB_FULL_RESET;
        break;
      }
      const climb_result r = climb_step(PH_FULL);
      status_line("C-FSP");
      if (r == CLIMB_PEAK) {
        // The peak lies within a step of the highest sample: the fine search starts there, on the way
        // the climb went (a measure may rise again a little past the peak, so the fine search does not
        // start from where the climb ended).
        g_s.turn[0] = g_s.max_pos;
        g_s.turn[1] = c.position;
        g_s.full_peak = true;
        move_to(g_s.max_pos);
        c.sub = SUB_FINE_RESET;
      } else if (r == CLIMB_BOUNDS || r == CLIMB_AT_START) {
        end_search(g_s.max_pos, r == CLIMB_AT_START ? 1 : 2, SUB_WATCH_START);
      }
      break;
    }
    case 3: {
      history_reset(RING_FULL);
      const uint32_t min_span = g_kind->min_fine_span * u;
      const uint32_t from_turns = g_s.full_peak ? udiff(g_s.turn[0], g_s.turn[1]) * 2 / 3 : 0;
      g_s.span = g_s.full_peak ? (from_turns > min_span ? from_turns : min_span) : 2 * min_span;
      g_s.start = c.position;
      g_s.travelled = 0;
      g_s.reversed = false;
      g_s.reached[0] = g_s.reached[1] = false;
      c.sub = 4;
      break;
    }
    case 4:
    case 9: {
      if (!sampling_frame(info)) break;
      if (exposure_restart()) {
        c.sub = c.sub == 4 ? SUB_FINE_RESET : SUB_RESEARCH_RESET;
        break;
      }
      const uint32_t before = c.position;
      const climb_result r = climb_step(PH_FINE);
      status_line("C-IFS");
      g_s.travelled += udiff(c.target, before);
      if (r == CLIMB_PEAK || r == CLIMB_AT_START) {
        end_search(r == CLIMB_PEAK ? interpolated_peak() : g_s.max_pos, 1, SUB_WATCH_START);
      } else if (r == CLIMB_BOUNDS || g_s.travelled > g_s.span) {
        // Still climbing at the span's end: the peak is further off, a full search finds it.
        const bool climbing = g_s.max_index == g_s.index && g_s.rises > 0;
        if (climbing && r != CLIMB_BOUNDS) {
          g_c.target = c.position;
          c.sub = SUB_FULL_RESET;
        } else {
          end_search(g_s.max_pos, 2, SUB_WATCH_START);
        }
      }
      break;
    }
    case 5:
      if (!sampling_frame(info)) break;
      start_watch();
      g_s.scene = info->scene_word;
      break;
    case 6: {
      if (++g_s.watch_frames % WATCH_EVERY) break;
      if (!sampling_frame(info)) break;
      if (g_s.exposure_moved) {
        // A new exposure alone is no new focus: the watch takes the measure under it.
        g_s.exposure_moved = false;
        g_s.noted = g_f2;
        g_s.watch_over = 0;
      }
      history_append();
      plan(PH_WATCH);
      status_line("C-WT");
      const bool scene = udiff(info->scene_word, g_s.scene) > g_kind->scene_limit;
      const bool outside = c.position < g_bounds.lo || c.position > g_bounds.hi;
      g_s.watch_over = udiff(g_f2, g_s.noted) > g_s.threshold ? g_s.watch_over + 1 : 0;
      if (scene || outside || g_s.watch_over >= WATCH_RUN) c.sub = SUB_FINE_RESET;
      break;
    }
    case 8:
      history_reset(RING_RESEARCH);
      g_s.span = 2 * g_kind->min_fine_span * u;
      g_s.start = c.position;
      g_s.travelled = 0;
      g_s.reversed = false;
      c.sub = 9;
      break;
    case 12:
      if (g_s.settle) {
        g_s.settle--;
        break;
      }
      c.sub = c.sub_next;
      break;
    case SUB_IDLE: {
      const uint32_t r = c.position % u;
      if (r) move_to(r < u / 2 ? c.position - r : c.position + (u - r));
      break;
    }
    default: break;
  }
}

void saf(af_frame_info* info) {
  af_contrast_ctrl_t& c = g_c;
  switch (c.sub) {
    case 0:
      history_reset(RING_FULL);
      g_s.reached[0] = g_s.reached[1] = g_s.reversed = false;
      g_s.done = false;
      g_s.frames = 0;
      c.group = 3;
      // Towards the side with more room.
      c.dir = static_cast<int8_t>(c.position > g_bounds.lo + (g_bounds.hi - g_bounds.lo) / 2 ? -1 : 1);
      c.sub = 1;
      break;
    case 1: {
      if (!sampling_frame(info)) break;
      if (exposure_restart()) {
        c.sub = 0;
        break;
      }
      const climb_result r = climb_step(PH_SINGLE_FULL);
      status_line("S-FSP");
      if (r == CLIMB_PEAK) {
        printk("Fpt: %d, Fpn: %d(S)", static_cast<int>(g_s.max_pos), static_cast<int>(c.position));
        g_s.turn[0] = g_s.max_pos;
        g_s.turn[1] = c.position;
        move_to(g_s.max_pos);   // as the continuous search does
        history_reset(RING_FULL);
        g_s.reversed = false;
        g_s.travelled = 0;
        g_s.span = 2 * udiff(g_s.turn[0], g_s.turn[1]) + 2 * unit();
        c.sub = 3;
      } else if (r != CLIMB_ON) {
        end_search(g_s.max_pos, r == CLIMB_AT_START ? 1 : 2, 4);
      }
      break;
    }
    case 3: {
      if (!sampling_frame(info)) break;
      if (exposure_restart()) {
        // The full search's peak stands: the fine search around it starts again.
        history_reset(RING_FULL);
        g_s.reversed = false;
        g_s.travelled = 0;
        break;
      }
      const uint32_t before = c.position;
      const climb_result r = climb_step(PH_SINGLE_FINE);
      status_line("S-IFS");
      g_s.travelled += udiff(c.target, before);
      if (r == CLIMB_PEAK || r == CLIMB_AT_START) {
        const uint32_t at = r == CLIMB_PEAK ? interpolated_peak() : g_s.max_pos;
        printk("Fpt: %d(F)", static_cast<int>(at));
        end_search(at, 1, 4);
      } else if (r == CLIMB_BOUNDS || g_s.travelled > g_s.span) {
        end_search(g_s.max_pos, 2, 4);
      }
      break;
    }
    case 4:
      if (!sampling_frame(info)) break;
      info->saf_result = g_s.result == 1 && g_s.max > SAF_CONFIRM ? 1 : 0;
      printk(" sf time: %d(t)", static_cast<int>(g_s.frames));
      g_s.done = true;
      c.sub = SUB_DONE;
      break;
    default: break;
  }
  if (!g_s.done) g_s.frames++;
}

// The manual sweep: one step unit a frame between the range's bounds, turning at each.
void sweep() {
  if (g_s.settle) {
    g_s.settle--;
    return;
  }
  const uint32_t u = unit();
  int64_t next = int64_t{g_c.position} + int64_t{g_c.dir} * u;
  if (next <= g_bounds.lo || next >= g_bounds.hi) {
    next = g_c.dir > 0 ? g_bounds.hi : g_bounds.lo;
    g_c.dir = static_cast<int8_t>(-g_c.dir);
    g_s.settle = 1;
  }
  move_to(next);
}

// Zoom tracking: the focus follows the lens's calibrated curve, interpolated between the
// calibration points around the zoom position.
void track_zoom(const af_frame_info* info) {
  uint8_t calib[LENS_CALIB_BYTES] = {};
  if (lens_get_calib_data(calib) < 0) return;
  const uint32_t points = calib[0] < LENS_CALIB_POINTS ? calib[0] : LENS_CALIB_POINTS;
  uint32_t prev_zoom = 0, prev_focus = NO_CALIB_VALUE;
  for (uint32_t i = 0; i < points; i++) {
    uint32_t zoom = 0, focus = 0;
    memcpy(&zoom, calib + 0x204 + 4 * i, 4);
    const int beyond = lens_calib_lookup(i, info->zoom_pos, &focus);
    if (beyond < 0 || focus == NO_CALIB_VALUE) continue;
    if (zoom >= info->zoom_pos) {
      if (prev_focus == NO_CALIB_VALUE || zoom == prev_zoom) {
        move_to(focus);
      } else {
        const int64_t f = int64_t{prev_focus} + (int64_t{focus} - prev_focus) * (int64_t{info->zoom_pos} - prev_zoom) /
                                                    (int64_t{zoom} - prev_zoom);
        move_to(f);
      }
      return;
    }
    prev_zoom = zoom;
    prev_focus = focus;
  }
  if (prev_focus != NO_CALIB_VALUE) move_to(prev_focus);
}

void run_top(af_frame_info* info) {
  set_bounds(info);
  switch (g_c.top) {
    case 1:
      caf(info);
      info->active = 1;
      break;
    case 2:
      saf(info);
      info->active = g_s.done ? 0 : 1;
      break;
    case 3:
    case 4:
      if (info->zoom_moving) track_zoom(info);
      info->active = 1;
      break;
    case 5:
      sweep();
      info->active = 1;
      break;
    default: info->active = 0; break;
  }
}

}   // namespace

// ---- kinds and laws ----

const af_contrast_kind_t* af_contrast_kind() { return g_kind; }

af_contrast_range_t af_contrast_set_range(const af_frame_info* info, uint8_t selector) {
  const uint32_t n = info->limit_near, f = info->limit_far, n2 = info->limit_near2, f2 = info->limit_far2;
  const uint32_t m = g_kind->margin;
  const uint32_t fm = f > m ? f - m : 0;
  if (g_kind == &GENERAL) return {n, f};
  switch (selector) {
    case 1: return {n2, fm};
    case 2: return {f, f};
    case 3: return {n, f2};
    default: return {n, fm};
  }
}

int32_t af_contrast_peak_offset(uint32_t a, uint32_t c, uint32_t b, int32_t step) {
  const int64_t d1 = std::llabs(static_cast<int64_t>(a) - c), d2 = std::llabs(static_cast<int64_t>(b) - c);
  const int64_t offset = int64_t{step} * (d1 - d2) * 10 / (2 * (d1 + d2) + 1);
  const int32_t sp = static_cast<int32_t>(offset >= 0 ? (offset + 5) / 10 : (offset - 5) / 10);
  printk("BK: %d, FW: %d, F_sp: %d(%d)", static_cast<int>(d1), static_cast<int>(d2), sp, static_cast<int>(offset));
  return sp;
}

uint32_t af_contrast_speed_factor(uint8_t level) { return level >= 1 && level <= 10 ? 20u * level - 19 : 0; }
uint32_t af_contrast_speed_now() { return g_c.speed_factor; }

af_contrast_status_t af_contrast_status() {
  return {g_c.top, g_c.sub, g_s.result, g_s.max, g_s.max_pos, g_s.threshold, g_c.step, g_c.target};
}

// ---- entry points ----

void af_contrast_init(af_frame_info* info) {
  log_release();
  g_c = af_contrast_ctrl_t{};
  g_c.first_frame = true;
  g_c.prev_rate = PREV_RATE_NONE;
  g_c.prev_speed_level = 255;
  g_c.dir = 1;
  g_c.group = 3;
  g_c.top = g_c.requested = STATE_NONE;
  g_c.sub = g_c.sub_prev = g_c.sub_next = SUB_IDLE;
  memset(g_prev_f, 0, sizeof g_prev_f);
  memset(&g_lens, 0, sizeof g_lens);
  lens_get_info(&g_lens);
  uint8_t calib[LENS_CALIB_BYTES];
  lens_get_calib_data(calib);
  sensor_status_t st{};
  sensor_get_status(&st);
  g_sensor_type = st.header[1];
  g_kind = &GENERAL;
  for (const af_contrast_kind_t& k : KINDS)
    if (g_lens.kind >= k.first && g_lens.kind <= k.last) g_kind = &k;
  g_c.config = g_kind->config;
  if (info) info->config = g_c.config;
}

int af_contrast_frame(af_frame_info* info) {
  if (!info) return -1;
  af_contrast_ctrl_t& c = g_c;
  img_af_tile_geometry_t g{};
  img_af_get_geometry(info->cmd_class, &g);
  if (c.first_frame) {
    c.first_frame = false;
    c.tile_area = uint32_t{g.tile_width} * g.tile_height;
    img_af_get_filter(&g_filter);
    const uint16_t s = filter_setting();
    g_filter.fv[0][0] = g_filter.fv[0][1] = g_filter.fv[1][0] = g_filter.fv[1][1] = s;
    img_af_set_filter(&g_filter);
    img_af_get_filter(&g_work);
    c.prev_ratio = 1;
  }
  c.caf_enables = info->caf_enables;
  const uint32_t tiles = uint32_t{g.columns} * g.rows;
  const bool tiles_changed = tiles != c.tiles;
  c.tiles = tiles;
  // Exposure bookkeeping.
  c.exposure[0] = c.exposure[1];
  c.exposure[1] = info->exposure_word;
  c.exposure_units = c.exposure[1] / EXPOSURE_UNIT;
  const uint32_t per = c.exposure_units / g_kind->history_constant;
  c.exposure_count = per > 1 ? per : 1;
  if (c.exposure[0] != c.exposure[1]) {
    c.exposure_hold = EXPOSURE_DELAY;
    g_s.exposure_moved = true;
  } else if (c.exposure_hold) {
    c.exposure_hold--;
  }
  uint16_t shutter = 0;
  sensor_get_shutter_index(&shutter);
  // Timing by frame rate.
  if (info->frame_rate != c.prev_rate) {
    c.prev_rate = info->frame_rate;
    c.step_time = info->frame_rate == 60 || info->frame_rate == 30 || info->frame_rate == 15 ? info->frame_rate : 30;
    c.focus_per_frame = g_lens.focus_speed / c.step_time;
    c.zoom_per_frame = g_lens.zoom_speed / c.step_time;
    sensor_properties_t p{};
    sensor_get_properties(&p);
    const uint16_t limit = info->frame_rate == 60 ? p.v[5] : info->frame_rate == 30 ? p.v[7] : p.v[9];
    c.low_light =
        info->frame_rate == 120 || info->frame_rate == 240
            ? 0
            : (info->frame_rate == 60 || info->frame_rate == 30 || info->frame_rate == 15 ? shutter < limit : 1);
  }
  c.position = c.target = info->drv_position;
  // The filter shifts follow the tile size.
  const uint32_t area = uint32_t{g.tile_width} * g.tile_height;
  const uint32_t r = ((c.tile_area + 1) * 10 / (area + 1) + 5) / 10;
  if (r != c.prev_ratio) {
    c.prev_ratio = r;
    const uint32_t s = log2_floor(isqrt(r));
    c.filter_shift_cut = s;
    for (int k = 0; k < 2; k++)
      for (int j = 0; j < 2; j++) {
        const uint16_t base = g_filter.fv[k][j];
        g_work.fv[k][j] = static_cast<uint16_t>(base > s ? base - s : 0);
      }
    send_filter();
  }
  // The requested state, taken when a command arrives (the busy word follows the lens's motion after).
  const bool new_cmd = info->cmd_class != c.prev_cmd_class || info->cmd != c.prev_cmd;
  c.prev_cmd_class = info->cmd_class;
  c.prev_cmd = info->cmd;
  const uint8_t req = new_cmd ? requested_state(info) : c.requested;
  if (req != c.requested || tiles_changed) {
    c.restart[0] = c.restart[1] = 1;
    c.requested = req;
  }
  if (c.restart[0] && c.restart[1]) {
    c.restart[0] = c.restart[1] = 0;
    c.top = c.requested;
    const uint8_t bit = c.top == 1 ? 1 : c.top == 2 ? 2 : (c.top == 3 || c.top == 4) ? 4 : 0;
    c.sub = bit && (c.caf_enables & bit) ? 0 : SUB_IDLE;
    g_s = af_search_t{};
    g_s.index = -1;
  }
  if (info->speed_level != c.prev_speed_level) {
    c.prev_speed_level = info->speed_level;
    c.speed_factor = af_contrast_speed_factor(info->speed_level);
  }
  debug_code(info);
  frame_stats(info, g);
  run_top(info);
  info->focus_target = c.target;
  info->focus_speed = static_cast<uint16_t>(c.target != c.position ? move_speed(c.target, c.position) : 0);
  af_contrast_dump(info->cmd_class, info->cmd);
  return 0;
}

// ---- the focus log ----

void af_contrast_dump(uint8_t cmd_class, uint8_t cmd) {
  if (!g_log.entries) return;
  const bool caf = cmd_class == 5 && cmd == 5, saf = cmd_class == 1 && cmd == 2;
  if (caf || saf) {
    if (!g_log.running) {
      printk(caf ? "start dump caf data\n" : "start dump saf data\n");
      g_log.count = 0;
      g_log.running = true;
    }
    if (g_log.count >= AF_LOG_ENTRIES) return;
    uint32_t* e = g_log.entries + g_log.count * AF_LOG_WORDS;
    const af_group_t& w = g_groups[0];
    const af_group_t& ce = g_groups[1];
    const uint32_t v[AF_LOG_WORDS] = {g_c.sub,      g_f2,       g_c.step,   w.sq[0],         w.sq[1],   ce.sq[0],
                                      ce.sq[1],     w.mean[0],  ce.mean[0], w.diff[0],       w.diff[1], w.diff[2],
                                      g_c.position, g_c.target, g_c.top,    g_c.speed_factor};
    memcpy(e, v, sizeof v);
    g_log.count++;
    return;
  }
  if (g_log.running) log_save();
}

uint32_t af_contrast_log_count() { return g_log.count; }
bool af_contrast_log_held() { return g_log.entries != nullptr; }
