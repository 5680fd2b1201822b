// The stabilisation algorithms' building blocks: histogram analysis, pan detection, the offset's
// accumulation and the gyro path's smoothing.
#include "dis_algo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gyro_params.h"
#include "src/system/printk.h"

namespace {

// The tuning bytes: the FIR table for 60 and for 30 frames a second.
constexpr int FIR_TABLE_60 = 0, FIR_TABLE_30 = 2;
constexpr int32_t MEDIAN_LIMIT = 4;   // pixels between the median and the most frequent bin
constexpr uint32_t PAN_RUN = 10;      // frames in one direction that make a slow pan
constexpr int64_t PAN_RATIO = 6, PAN_TRAVEL = 96;

// Each table's first eight taps; the other seven mirror them.
constexpr int32_t FIR_HALF[DIS_FIR_TABLES][8] = {
    {490, 1595, 2589, 4252, 5796, 7277, 8250, 8625},
    {-792, -45, 1133, 3291, 6157, 9098, 11315, 12140},
    {-1115, -1481, -1003, 1246, 5306, 10197, 14226, 15789},
    {-485, -2200, -2881, -1690, 2835, 9660, 15966, 18532},
};

int32_t tap(int table, int i) { return FIR_HALF[table][i < 8 ? i : DIS_FIR_TAPS - 1 - i]; }

}   // namespace

void dis_sort_desc(uint16_t* counts, uint8_t* index, int n) { sort_desc_exchange(counts, index, n); }

bool dis_estimate_axis(const uint16_t hist[DIS_BINS], int32_t* motion) {
  *motion = 0;
  uint32_t total = 0;
  for (int b = 0; b < DIS_BINS; b++) total += hist[b];
  if (total == 0) return false;
  uint16_t counts[DIS_BINS];
  uint8_t index[DIS_BINS];
  for (int b = 0; b < DIS_BINS; b++) {
    counts[b] = hist[b];
    index[b] = static_cast<uint8_t>(b);
  }
  dis_sort_desc(counts, index, DIS_BINS);
  // The median, from the most negative motion upward.
  uint32_t run = 0;
  int median = 32;
  for (int k = 0; k < DIS_BINS; k++) {
    const int b = (32 + k) % DIS_BINS;
    run += hist[b];
    if (run * 2 >= total) {
      median = b;
      break;
    }
  }
  const int32_t top = dis_bin_motion(index[0]);
  if (std::abs(dis_bin_motion(median) - top) > MEDIAN_LIMIT) return false;
  if (2u * counts[1] < counts[0]) {
    *motion = top;
    return true;
  }
  // The most frequent bins, a run of equal counts at a time, until they hold half the total.
  int taken = 0;
  run = 0;
  while (taken < DIS_BINS) {
    const uint16_t opened = counts[taken];
    while (taken < DIS_BINS && counts[taken] == opened) run += counts[taken++];
    if (run * 2 >= total || opened == 0) break;
  }
  if (taken == 1) {
    *motion = top;
    return true;
  }
  // Their motions in order, clusters split where neighbours lie more than a pixel apart.
  int32_t value[DIS_BINS];
  uint16_t count[DIS_BINS];
  for (int i = 0; i < taken; i++) {
    value[i] = dis_bin_motion(index[i]);
    count[i] = counts[i];
  }
  for (int i = 1; i < taken; i++)
    for (int j = i; j > 0 && value[j - 1] > value[j]; j--) {
      const int32_t v = value[j];
      value[j] = value[j - 1];
      value[j - 1] = v;
      const uint16_t c = count[j];
      count[j] = count[j - 1];
      count[j - 1] = c;
    }
  uint32_t best_sum = 0, sum = 0;
  uint16_t peak = 0;
  int32_t best_motion = value[0], peak_motion = value[0];
  for (int i = 0; i <= taken; i++) {
    if (i == taken || (i > 0 && value[i] - value[i - 1] > 1)) {
      if (sum > best_sum) {
        best_sum = sum;
        best_motion = peak_motion;
      }
      if (i == taken) break;
      sum = 0;
      peak = 0;
    }
    sum += count[i];
    if (count[i] > peak) {
      peak = count[i];
      peak_motion = value[i];
    }
  }
  *motion = best_motion;
  return true;
}

int8_t dis_pan_detect(const dis_pan_input& in) {
  const int32_t newest = in.motion ? in.motion[DIS_RING - 1] : 0;
  if (in.speed >= in.threshold) return newest > 0 ? 3 : -3;
  if (in.previous >= 2 && in.run_positive) return 2;
  if (in.previous <= -2 && in.run_negative) return -2;
  if (in.zoom_moving) return newest > 0 ? 2 : -2;
  if (in.motion && in.no_estimate) {
    int64_t s = 0, v = 0;
    bool have_prev = false;
    int32_t prev = 0;
    for (int i = 0; i < DIS_RING; i++) {
      if (in.no_estimate[i]) continue;
      s += in.motion[i];
      if (have_prev) v += std::llabs(int64_t{in.motion[i]} - prev);
      prev = in.motion[i];
      have_prev = true;
    }
    if (v < 1) v = 1;
    const int64_t as = s < 0 ? -s : s;
    if (as > PAN_RATIO * v && as > PAN_TRAVEL) return s > 0 ? 2 : -2;
  }
  if (in.run_positive > PAN_RUN) return 1;
  if (in.run_negative > PAN_RUN) return -1;
  return 0;
}

int32_t dis_offset_step(int32_t offset, int32_t motion, int8_t pan) {
  if (pan != 0) {
    const int32_t d = std::abs(motion) / 4;
    if (offset > 0) return offset > d ? offset - d : 0;
    if (offset < 0) return -offset > d ? offset + d : 0;
    return 0;
  }
  if (motion == 0) return offset;
  return static_cast<int32_t>(int64_t{offset} * 99 / 100 + motion);
}

int64_t dis_fir_sum(int table) {
  int64_t s = 0;
  for (int i = 0; i < DIS_FIR_TAPS; i++) s += tap(table, i);
  return s;
}

int32_t dis_fir(const int32_t ring[DIS_FIR_TAPS], int table) {
  if (table < 0 || table >= DIS_FIR_TABLES) table = 0;
  int64_t pos = 0, neg = 0;
  for (int i = 0; i < DIS_FIR_TAPS; i++) {
    const int64_t p = int64_t{tap(table, i)} * ring[i];
    if (p >= 0)
      pos += p;
    else
      neg -= p;
  }
  return static_cast<int32_t>((pos - neg) / dis_fir_sum(table));
}

int dis_fir_table_for(uint32_t frame_rate, int current) {
  return frame_rate == 60 ? FIR_TABLE_60 : frame_rate == 30 ? FIR_TABLE_30 : current;
}

int32_t eis_rate_to_motion(int32_t rate, const eis_axis_params& p, uint32_t period_unit, uint32_t zoom_factor) {
  const int64_t a = std::llabs(int64_t{rate});
  if (a <= p.dead_zone || p.divisor == 0 || p.divisor2 == 0) return 0;
  int64_t m = (a * p.sensitivity) >> 8;
  m = m * p.gain / p.divisor;
  m = m * period_unit;
  m = m * zoom_factor / p.divisor2;
  return static_cast<int32_t>(rate < 0 ? -m : m);
}

// ---- the DIS step ----

void dis_state_reset(dis_state_t* s) {
  if (s) *s = dis_state_t{};
}

namespace {

struct dis_test_hook {
  uint32_t a, b;
  volatile uint32_t enable;
  uint32_t frames;
} g_test;

// The test path's lines of one frame's histograms.
void print_test(const dis_stats_t* stats, const int32_t block[2], const bool none[2], const dis_state_t* s) {
  g_test.frames++;
  if (!stats || !stats->valid) return;
  for (int a = 0; a < 2; a++) {
    const uint16_t* h = stats->hist[a];
    uint16_t counts[DIS_BINS];
    uint8_t index[DIS_BINS];
    uint32_t total = 0;
    for (int b = 0; b < DIS_BINS; b++) {
      counts[b] = h[b];
      index[b] = static_cast<uint8_t>(b);
      total += h[b];
    }
    dis_sort_desc(counts, index, DIS_BINS);
    printk("VIN = %d, index: %2d %2d %2d %2d, value: %5d %5d %5d %5d", static_cast<int>(g_test.frames), index[0],
           index[1], index[2], index[3], counts[0], counts[1], counts[2], counts[3]);
    uint32_t run = 0;
    int median = 32;
    for (int k = 0; k < DIS_BINS; k++) {
      const int b = (32 + k) % DIS_BINS;
      run += h[b];
      if (run * 2 >= total) {
        median = b;
        break;
      }
    }
    printk("@@ Mode:%d, Med:%d", static_cast<int>(dis_bin_motion(index[0])), static_cast<int>(dis_bin_motion(median)));
    if (!none[a]) printk("**** No.%d histogram is successful!! ****", a);
  }
  printk("row_pos = %d, col_pos = %d, mv_x = %d, mv_y = %d, last_mov_2 = %d, last_mov = %d", static_cast<int>(g_test.a),
         static_cast<int>(g_test.b), static_cast<int>(block[0]), static_cast<int>(block[1]),
         static_cast<int>(s->axis[0].motion[DIS_RING - 2]), static_cast<int>(s->axis[0].motion[DIS_RING - 1]));
}

}   // namespace

void dis_set_test(const uint32_t* a, const uint32_t* b, const uint32_t* enable) {
  g_test.enable = 0;
  if (a) g_test.a = *a;
  if (b) g_test.b = *b;
  g_test.frames = 0;
  if (enable) g_test.enable = *enable;
}
bool dis_test_enabled() { return g_test.enable != 0; }

void dis_frame(dis_state_t* s, const dis_context& c, const dis_stats_t* stats, uint32_t speed[2]) {
  bool none[2] = {true, true};
  int32_t block[2] = {0, 0};
  if (stats && stats->valid) {
    // More blocks counted than the window holds: the DSP's record belongs to another window.
    uint32_t counted = 0;
    for (uint16_t b : stats->blocks) counted += b;
    const uint32_t blocks = static_cast<uint32_t>(std::max(c.window_w / 8, 0) * std::max(c.window_h / 8, 0));
    if (counted <= blocks)
      for (int a = 0; a < 2; a++) none[a] = !dis_estimate_axis(stats->hist[a], &block[a]);
  }
  const int32_t size[2] = {c.window_w, c.window_h}, grid[2] = {c.grid_w, c.grid_h};
  const int32_t limit[2] = {c.limit_x, c.limit_y};
  const uint32_t unit = dis_period_unit(c.frame_rate);
  int32_t camera[2] = {0, 0};
  for (int a = 0; a < 2; a++) {
    dis_axis_state& x = s->axis[a];
    speed[a] = 0;
    if (!none[a] && grid[a] > 0) {
      camera[a] = static_cast<int32_t>(x.ref - x.ref_prev - int64_t{block[a]} * size[a] * 256 / grid[a]);
      speed[a] = static_cast<uint32_t>(uint64_t(std::llabs(camera[a])) * DIS_SPEED_SCALE / unit);
    }
    memmove(x.no_estimate, x.no_estimate + 1, DIS_RING - 1);
    x.no_estimate[DIS_RING - 1] = none[a] ? 1 : 0;
  }
  // The test path shows the frame's histograms instead of moving the window.
  if (g_test.enable) {
    print_test(stats, block, none, s);
    return;
  }
  if (c.not_stabilised) return;
  int32_t out[2];
  for (int a = 0; a < 2; a++) {
    dis_axis_state& x = s->axis[a];
    const int32_t whole = camera[a] / 256;   // toward zero
    memmove(x.motion, x.motion + 1, sizeof x.motion - sizeof x.motion[0]);
    x.motion[DIS_RING - 1] = whole;
    // The runs count the frames the picture kept moving one way in the window (what the offset did
    // not take out): a pan the offset no longer follows, where a shake it follows leaves none.
    const int32_t left = none[a] ? 0 : -block[a];
    x.run_positive = left > 0 ? x.run_positive + 1 : 0;
    x.run_negative = left < 0 ? x.run_negative + 1 : 0;
    if (none[a]) {
      x.pan = 0;
    } else {
      const dis_pan_input in{speed[a],       DIS_PAN_THRESHOLD[a], x.pan,    x.run_positive,
                             x.run_negative, c.zoom_moving,        x.motion, x.no_estimate};
      x.pan = dis_pan_detect(in);
    }
    x.offset = std::clamp(dis_offset_step(x.offset, camera[a], x.pan), -limit[a], limit[a]);
    out[a] = x.offset;
  }
  int32_t applied[2] = {out[0] / 256, out[1] / 256};
  if (c.publish) c.publish(out[0], out[1], &applied[0], &applied[1]);
  for (int a = 0; a < 2; a++) {
    s->axis[a].ref_prev = s->axis[a].ref;
    s->axis[a].ref = applied[a] * 256;
  }
}

// ---- the gyro step ----

void eis_state_reset(eis_state_t* s) {
  if (s) *s = eis_state_t{};
}

void eis_frame(eis_state_t* s, const eis_context& c, const int32_t rate[2], uint32_t span, const int32_t last[2],
               uint32_t lead, uint32_t speed[2]) {
  s->fir_table = dis_fir_table_for(c.frame_rate, s->fir_table);
  const uint32_t unit = dis_period_unit(c.frame_rate);
  const uint32_t zoom = c.zoom_factor ? c.zoom_factor : 256;
  int32_t motion[2];
  for (int a = 0; a < 2; a++) {
    motion[a] = eis_rate_to_motion(rate[a], c.axis[a], span, zoom);
    // Over a frame's time, as the pan detector's thresholds count it.
    const int64_t per_frame = span ? int64_t{std::abs(motion[a])} * unit / span : 0;
    speed[a] = static_cast<uint32_t>(per_frame * DIS_SPEED_SCALE / unit);
  }
  s->still_frames = motion[0] == 0 && motion[1] == 0 ? s->still_frames + 1 : 0;
  if (!c.compensate) return;
  const int32_t limit[2] = {c.limit_x, c.limit_y};
  for (int a = 0; a < 2; a++) {
    // The path only counts against its own smoothing: far from 0 (a gyro's zero point a little off
    // walks it away for as long as the camera runs) path and ring move back together, so that it
    // never runs past the 32-bit range.
    if (std::abs(s->position[a]) > EIS_PATH_RECENTRE) {
      const int32_t back = s->position[a];
      s->position[a] = 0;
      for (int32_t& r : s->ring[a]) r -= back;
    }
    s->position[a] += motion[a];
    memmove(s->ring[a], s->ring[a] + 1, sizeof s->ring[a] - sizeof s->ring[a][0]);
    s->ring[a][DIS_RING - 1] = s->position[a];
    const int32_t smooth = dis_fir(s->ring[a] + DIS_RING - DIS_FIR_TAPS, s->fir_table);
    const int32_t ahead = eis_rate_to_motion(last[a], c.axis[a], lead, zoom);
    s->offset[a] = std::clamp(s->position[a] + ahead - smooth, -limit[a], limit[a]);
  }
  int32_t applied[2] = {s->offset[0] / 256, s->offset[1] / 256};
  if (c.publish) c.publish(s->offset[0], s->offset[1], &applied[0], &applied[1]);
}
