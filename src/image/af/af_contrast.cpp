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
  uint8_t prev_speed_level;
  uint32_t speed_factor;
  uint16_t prev_debug;
  uint8_t printer;   // 0 none, 1 continuous, 2 single
  uint32_t position, target;
  int8_t dir;
  uint32_t step;
  uint8_t filter_base[4];
};

struct af_log_t {
  uint32_t* entries;
  void* raw;
  uint32_t count;
  bool running;
  uint32_t saves;
};

af_contrast_ctrl_t g_c;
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
  uint8_t calib[0x300];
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
    for (int k = 0; k < 2; k++)
      for (int j = 0; j < 2; j++) {
        const uint16_t base = g_filter.fv[k][j];
        g_work.fv[k][j] = static_cast<uint16_t>(base > s ? base - s : 0);
      }
    send_filter();
  }
  // The requested state.
  const uint8_t req = requested_state(info);
  if (req != c.requested || tiles_changed) {
    c.restart[0] = c.restart[1] = 1;
    c.requested = req;
  }
  if (c.restart[0] && c.restart[1]) {
    c.restart[0] = c.restart[1] = 0;
    c.top = c.requested;
    const uint8_t bit = c.top == 1 ? 1 : c.top == 2 ? 2 : (c.top == 3 || c.top == 4) ? 4 : 0;
    c.sub = bit && (c.caf_enables & bit) ? 0 : SUB_IDLE;
  }
  if (info->speed_level != c.prev_speed_level) {
    c.prev_speed_level = info->speed_level;
    c.speed_factor = af_contrast_speed_factor(info->speed_level);
  }
  debug_code(info);
  frame_stats(info, g);
  // The searches of the top states are not built: the lens stays.
  info->focus_target = c.target;
  info->focus_speed = static_cast<uint16_t>(c.focus_per_frame);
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
