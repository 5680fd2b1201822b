// Auto white balance: the tiles whose gain pair (G/R, G/B) falls in one of the tuning's white zones
// are the scene's white; their zone means, weighted by how many tiles each zone found, give the red
// and blue gains that make them grey, and the applied gains move towards those at a speed set by how
// much the scene changed. Each tile's gains are first corrected by the unit's calibration against the
// reference unit, so that one tuning serves every unit.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aaa.h"
#include "src/system/printk.h"

awb_kernel_view awb_kernel;
awb_state_t awb_state;

namespace {

constexpr uint16_t UNITY = 1024;
constexpr uint8_t CONTROL_WEIGHTS[12] = {1, 1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1};
constexpr uint16_t NO_WHITE_FALLBACK = 61;

const aaa_tuning& T() { return *aaa_kernel.tuning; }

awb_gains gains_of(const uint16_t t[3]) {
  if (!t[0] || !t[2]) return {UNITY, UNITY, UNITY};
  return {static_cast<uint16_t>(uint32_t{t[1]} * 1024 / t[0]), UNITY,
          static_cast<uint16_t>(uint32_t{t[1]} * 1024 / t[2])};
}

// The correction of this unit against the reference: unity without calibration values.
void calibration_correction() {
  awb_state_t& st = awb_state;
  bool missing = false;
  for (const auto& t : awb_kernel.cal)
    for (uint16_t v : t) missing |= v == 0;
  if (missing) {
    printk("----*****---- WB calibration value error ----*****----");
    st.cal1 = st.cal2 = st.k1 = st.k2 = {UNITY, UNITY, UNITY};
    return;
  }
  st.k1 = gains_of(awb_kernel.cal[0]);
  st.k2 = gains_of(awb_kernel.cal[1]);
  awb_gains g1 = gains_of(awb_kernel.cal[2]), g2 = gains_of(awb_kernel.cal[3]);
  st.cal1 = {static_cast<uint16_t>(uint32_t{g1.r} * 1024 / st.k1.r), UNITY,
             static_cast<uint16_t>(uint32_t{g1.b} * 1024 / st.k1.b)};
  st.cal2 = {static_cast<uint16_t>(uint32_t{g2.r} * 1024 / st.k2.r), UNITY,
             static_cast<uint16_t>(uint32_t{g2.b} * 1024 / st.k2.b)};
}

// The factor between the two calibration lights' corrections for a tile gain.
uint32_t factor(uint32_t g, uint32_t k_low, uint32_t k_high, uint32_t c_low, uint32_t c_high) {
  if (k_high <= k_low) return c_low;
  if (g <= k_low) return c_low;
  if (g >= k_high) return c_high;
  return ((g - k_low) * c_high + (k_high - g) * c_low) / (k_high - k_low);
}

bool inside(const awb_zone& z, int32_t gr, int32_t gb) {
  if (gr < z.gr_min || gr > z.gr_max || gb < z.gb_min || gb > z.gb_max) return false;
  auto line = [&](int k) { return z.line[k][1] + z.line[k][0] * gr / 1024; };
  return line(0) <= gb && gb <= line(1) && line(2) <= gb && gb <= line(3);
}

uint32_t diff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// The colour-temperature trim of a red gain, 128 = 1.0, between the break points.
void trim(awb_gains* g) {
  const awb_state_t& st = awb_state;
  const uint8_t* t = awb_kernel.trims;
  auto mix = [](uint32_t a, uint32_t b, uint32_t x, uint32_t x0, uint32_t x1) {
    return x1 > x0 ? (a * (x1 - x) + b * (x - x0)) / (x1 - x0) : a;
  };
  uint32_t r = g->r, tr, tb;
  if (r <= st.p[0].r) {
    tr = t[0], tb = t[1];
  } else if (r <= st.p[1].r) {
    tr = mix(t[0], t[2], r, st.p[0].r, st.p[1].r), tb = mix(t[1], t[3], r, st.p[0].r, st.p[1].r);
  } else if (r <= st.p[2].r) {
    tr = t[2], tb = t[3];
  } else if (r <= st.p[3].r) {
    tr = mix(t[2], t[4], r, st.p[2].r, st.p[3].r), tb = mix(t[3], t[5], r, st.p[2].r, st.p[3].r);
  } else {
    tr = t[4], tb = t[5];
  }
  if (!tr) tr = 128;
  if (!tb) tb = 128;
  g->r = static_cast<uint16_t>(uint32_t{g->r} * tr / 128);
  g->b = static_cast<uint16_t>(uint32_t{g->b} * tb / 128);
}

}   // namespace

namespace {
uint8_t g_method_override;

// One calibration measurement: the mean colour of the 24 central tiles of the 12-column grid whose
// three colours are all non-zero, as its ratios to green, into the ring.
constexpr uint8_t CAL_TILES[] = {27, 28, 29, 30, 31, 32, 39, 40, 41, 42, 43, 44,
                                 51, 52, 53, 54, 55, 56, 63, 64, 65, 66, 67, 68};
void calibration_capture() {
  awb_state_t& st = awb_state;
  const awb_kernel_view& k = awb_kernel;
  uint64_t r = 0, g = 0, b = 0;
  uint32_t n = 0;
  for (uint8_t i : CAL_TILES) {
    if (i >= k.tiles || !k.r || !k.g || !k.b || !k.r[i] || !k.g[i] || !k.b[i]) continue;
    r += k.r[i];
    g += k.g[i];
    b += k.b[i];
    n++;
  }
  awb_gains e{};
  if (n && g) {
    e.r = static_cast<uint16_t>(std::min<uint64_t>(r * 1024 / g, 0xffff));
    e.g = UNITY;
    e.b = static_cast<uint16_t>(std::min<uint64_t>(b * 1024 / g, 0xffff));
  }
  st.ring[st.ring_pos % 5] = e;
  st.ring_pos = static_cast<uint16_t>((st.ring_pos + 1) % 5);
}
}   // namespace

void awb_set_method(uint8_t method) { g_method_override = method; }
uint8_t awb_method() {
  if (g_method_override) return g_method_override;
  return aaa_kernel.tuning ? T().awb_method : 0;
}

void awb_get_avg_gains(uint8_t out[6]) {
  uint32_t sum[3] = {};
  for (const awb_gains& e : awb_state.ring) {
    sum[0] += e.r;
    sum[1] += e.g;
    sum[2] += e.b;
  }
  for (int c = 0; c < 3; c++) {
    out[2 * c] = static_cast<uint8_t>(sum[c] / 5);
    out[2 * c + 1] = static_cast<uint8_t>(sum[c] / 5 >> 8);
  }
}

void awb_reset() {
  awb_state = {};
  awb_state.convergence = 1;
  awb_state.reinit = 1;
  awb_state.saved_preset = 15;
  awb_state.saved_mode = 0x14;
  awb_state.saved_scene = 0xff;
  awb_state.speed = 1;
  awb_state.last_distance = 120000;
  awb_state.last = {UNITY, UNITY, UNITY};
  awb_state.still_average = 1;
}

void awb_still_init() {
  awb_state.still_done = 0;
  awb_state.still_count = 0;
  awb_state.still_no_white = 0;
}

void awb_init() {
  awb_state_t& st = awb_state;
  const aaa_tuning& t = T();
  memcpy(st.zones, t.zones, sizeof st.zones);
  for (int z = 0; z < 12; z++)
    if (st.zones[z].weight > 0) st.zones[z].weight = static_cast<int8_t>(CONTROL_WEIGHTS[z]);
  const awb_gains* p = t.presets;
  for (int c = 0; c < 3; c++) {
    auto at = [&](const awb_gains& g) { return c == 0 ? g.r : c == 1 ? g.g : g.b; };
    uint16_t v[4] = {static_cast<uint16_t>((3 * at(p[1]) + 2 * at(p[2])) / 5),
                     static_cast<uint16_t>((3 * at(p[2]) + 2 * at(p[1])) / 5),
                     static_cast<uint16_t>((at(p[4]) + at(p[5])) / 2), at(p[5])};
    for (int k = 0; k < 4; k++) (c == 0 ? st.p[k].r : c == 1 ? st.p[k].g : st.p[k].b) = v[k];
  }
  // A light source the user chose restricts the search to its zones.
  const uint8_t preset = awb_kernel.wb_mode >= 1 && awb_kernel.wb_mode <= 14 ? awb_kernel.wb_mode : t.awb_preset;
  // A new preset's gains are the kernel's at once, and the AWB's last ones.
  if (preset != st.saved_preset) {
    st.reapply = 0;
    st.saved_preset = preset;
    st.preset = preset;
    st.last = p[preset < 15 ? preset : 0];
    if (awb_kernel.set_gains) awb_kernel.set_gains(st.last);
  }
  if (aaa_kernel.video_mode != st.saved_mode) st.reinit = 1;
  st.large = 2 * (diff(p[3].r, p[1].r) + diff(p[1].b, p[3].b)) / 3;
  st.normal = 2 * (diff(p[2].r, p[1].r) + diff(p[1].b, p[2].b)) / 3;
  memset(st.tile_zone, 0, sizeof st.tile_zone);
  memset(st.tile_weight, 0, sizeof st.tile_weight);
  st.skip = 0;
  calibration_correction();
}

int awb_white_check(int first, int count, uint16_t gains[3]) {
  awb_state_t& st = awb_state;
  const awb_kernel_view& k = awb_kernel;
  uint32_t n[12] = {}, w_sum[12] = {};
  uint64_t r_sum[12] = {}, b_sum[12] = {};
  bool any = false;
  for (uint32_t t = 0; t < k.tiles && t < 96; t++) {
    st.tile_zone[t] = 0;
    st.tile_weight[t] = 0;
    if (!k.r[t] || !k.g[t] || !k.b[t]) continue;
    uint32_t gr = uint32_t{k.g[t]} * 1024 / k.r[t], gb = uint32_t{k.g[t]} * 1024 / k.b[t];
    st.tile_gr[t] = gr;
    st.tile_gb[t] = gb;
    uint32_t fr = factor(gr, st.k1.r, st.k2.r, st.cal1.r, st.cal2.r);
    uint32_t fb = factor(gb, st.k2.b, st.k1.b, st.cal2.b, st.cal1.b);
    int32_t cr = static_cast<int32_t>(gr * fr / 1024), cb = static_cast<int32_t>(gb * fb / 1024);
    uint32_t y = k.luma14[t] >> 6;
    uint8_t w = T().luma_weight[y / 4 < 64 ? y / 4 : 63];
    if (!w) continue;
    int best = -1, best_weight = 0;
    bool rejected = false;
    for (int z = first; z < first + count && z < 12; z++) {
      const awb_zone& zone = st.zones[z];
      bool tested = zone.weight > 0 || (zone.weight == -1 && aaa_kernel.ae_luma_chk < 0);
      if (!tested || !inside(zone, cr, cb)) continue;
      if (zone.weight < 0) {
        rejected = true;
        break;
      }
      if (zone.weight > best_weight) {
        best = z;
        best_weight = zone.weight;
      }
    }
    if (rejected || best < 0) continue;
    st.tile_zone[t] = static_cast<uint8_t>(best + 1);
    st.tile_weight[t] = w;
    n[best]++;
    w_sum[best] += w;
    r_sum[best] += uint64_t{w} * gr;
    b_sum[best] += uint64_t{w} * gb;
    any = true;
  }
  if (!any) return 1;
  uint64_t c_sum = 0, cr_sum = 0, cb_sum = 0;
  for (int z = 0; z < 12; z++) {
    if (!n[z]) continue;
    uint64_t mr = r_sum[z] / w_sum[z], mb = b_sum[z] / w_sum[z], a = w_sum[z] / n[z];
    uint64_t c = uint64_t{n[z]} * n[z] * static_cast<uint64_t>(st.zones[z].weight) * a;
    c_sum += c;
    cr_sum += c * mr;
    cb_sum += c * mb;
  }
  if (!c_sum) return 1;
  gains[0] = static_cast<uint16_t>(cr_sum / c_sum);
  gains[1] = UNITY;
  gains[2] = static_cast<uint16_t>(cb_sum / c_sum);
  return 0;
}

int awb_region_refine(uint16_t gains[3]) {
  const aaa_kernel_view& k = aaa_kernel;
  const awb_kernel_view& w = awb_kernel;
  if (k.region_awb != 1 || !k.regions || !k.regions->count || !w.r || !w.g || !w.b || !w.tiles) return 0;
  if (k.tile_w <= 0 || k.tile_h <= 0 || !k.rows || !k.columns || k.rows * k.columns > w.tiles) return 0;
  for (uint32_t t = 0; t < w.tiles; t++)
    if (!w.r[t] || !w.g[t] || !w.b[t]) return 0;
  uint64_t r_sum = 0, b_sum = 0;
  uint32_t n = 0;
  for (uint16_t i = 0; i < std::min<uint16_t>(k.regions->count, AE_REGIONS); i++) {
    int32_t c0, c1, r0, r1;
    aaa_region_tiles(k.regions->r[i], true, &c0, &c1, &r0, &r1);
    uint64_t gr = 0, gb = 0;
    for (int32_t y = r0; y < r1; y++)
      for (int32_t x = c0; x < c1; x++) {
        const uint32_t t = static_cast<uint32_t>(y * k.columns + x);
        gr += uint32_t{w.g[t]} * 1024 / w.r[t];
        gb += uint32_t{w.g[t]} * 1024 / w.b[t];
      }
    const uint64_t tiles = static_cast<uint64_t>((c1 - c0) * (r1 - r0));
    if (!(gr / tiles) || !(gb / tiles)) continue;
    r_sum += gr / tiles;
    b_sum += gb / tiles;
    n++;
  }
  if (!n) return 0;
  uint64_t r = r_sum / n, b = b_sum / n;
  if (k.region_awb_scale[1]) {
    r = r * k.region_awb_scale[0] / k.region_awb_scale[1];
    b = b * k.region_awb_scale[2] / k.region_awb_scale[1];
  }
  gains[0] = static_cast<uint16_t>(std::min<uint64_t>(r, 0xffff));
  gains[1] = UNITY;
  gains[2] = static_cast<uint16_t>(std::min<uint64_t>(b, 0xffff));
  return 1;
}

namespace {

constexpr uint8_t FLASH_PRESET = 8;
constexpr uint8_t STILL_FLASH_MAX = 200, MEASURED_FLASH_MAX = 99;

bool flash_value(uint8_t v, uint8_t max) { return v >= 1 && v <= max; }

// Gains relative to green scaled to the current green (the form the applied gains take).
awb_gains on_green(const awb_gains& m, const awb_gains& cur) {
  return {static_cast<uint16_t>(uint32_t{cur.g} * m.r / 1024), cur.g,
          static_cast<uint16_t>(uint32_t{cur.g} * m.b / 1024)};
}

void still_is(const awb_gains& g) {
  awb_state.still = g;
  awb_state.still_done = 1;
}

// A still frame (capture phase 2 or 4): the measurement averaged over the still's frames, or under a
// flash the flash preset (mixed with the measurement in a warm light); the video's gains stay.
void still_frame(awb_result* res, const awb_gains& meas, const awb_gains& cur) {
  awb_state_t& st = awb_state;
  st.stability = 0;
  st.skip = 0;
  if (!res->still_request || st.still_done) return;
  const awb_gains g = on_green(meas, cur);
  const uint8_t flash = aaa_kernel.still_flash;
  if (!flash_value(flash, STILL_FLASH_MAX)) {
    if (st.still_count < 8) st.still_history[st.still_count++] = g;
    if (st.still_count < st.still_average) return;
    uint32_t sum[3] = {};
    for (int h = 0; h < st.still_count; h++) {
      sum[0] += st.still_history[h].r;
      sum[1] += st.still_history[h].g;
      sum[2] += st.still_history[h].b;
    }
    still_is({static_cast<uint16_t>(sum[0] / st.still_count), static_cast<uint16_t>(sum[1] / st.still_count),
              static_cast<uint16_t>(sum[2] / st.still_count)});
    printk("----------- AWB : %d,%d,%d", st.still.r, st.still.g, st.still.b);
    return;
  }
  const awb_gains& p = T().presets[FLASH_PRESET];
  if (g.r < st.p[0].r) {
    still_is({static_cast<uint16_t>((2 * p.r + g.r) / 3), static_cast<uint16_t>((2 * p.g + g.g) / 3),
              static_cast<uint16_t>((2 * p.b + g.b) / 3)});
  } else {
    still_is(p);
  }
}

// The preflash's frame (pipeline mode 3, capture phase 3): a weak flash's measurement taken as the
// still's, times the white balance of the flash table's entry the flash setting took.
void measurement_frame(const awb_gains& meas, const awb_gains& cur, bool white) {
  awb_state_t& st = awb_state;
  st.still_done = 1;
  const uint8_t flash = aaa_kernel.still_flash;
  if (flash_value(flash, MEASURED_FLASH_MAX)) {
    awb_gains g = on_green(meas, cur);
    const aaa_tuning& t = T();
    const int e = ae_flash_entry_used;
    if (white && e >= 0 && e < static_cast<int>(AE_FLASH_ENTRIES) && e < t.flash.count) {
      const awb_gains& f = t.flash.entry[e].wb;
      g = {static_cast<uint16_t>(uint32_t{g.r} * f.r / 1024), static_cast<uint16_t>(uint32_t{g.g} * f.g / 1024),
           static_cast<uint16_t>(uint32_t{g.b} * f.b / 1024)};
    }
    st.still = g;
  }
  printk("-------FLASH : %d, AWB : %d,%d,%d", flash, st.still.r, st.still.g, st.still.b);
}

}   // namespace

// The video path: a measurement from the white tiles (or, after 61 frames without white, the preset),
// then the applied gains moved towards it at the speed the change asks for. A still's frames (capture
// phase 2 or 4) measure the still's gains instead, the preflash's frame (mode 3, phase 3) the gains
// under the flash.
void awb_run(awb_result* res) {
  awb_state_t& st = awb_state;
  const aaa_kernel_view& ak = aaa_kernel;
  res->changed = 0;
  res->still_done = st.still_done;
  res->still = st.still;
  if (ak.video_mode != st.saved_mode || st.reinit) {
    st.reinit = 0;
    st.saved_mode = ak.video_mode;
    st.skip = st.reapply < 12 ? 0 : 5;
    res->changed = 1;
    return;
  }
  if (ak.pipeline_mode == 2 || ak.pipeline_mode == 4) return;
  const bool still = ak.capture_phase == 2 || ak.capture_phase == 4;
  const bool measurement = ak.pipeline_mode == 3 && ak.capture_phase == 3;
  if (measurement) {
    st.skip = 0;
  } else if (still && st.still_sync) {
    st.still_sync = 0;
    st.skip = 0;
  } else if (!still) {
    st.still_sync = 1;
  }
  if (st.skip) {
    st.skip--;
    return;
  }
  awb_gains cur = res->video;
  if (!cur.r || !cur.g || !cur.b) cur = {UNITY, UNITY, UNITY};
  const aaa_tuning& t = T();
  const uint8_t method = awb_method();
  if (method == 4) {
    calibration_capture();
    st.skip = 4;
    return;
  }
  if (method != 2) return;   // of the measurements, the white check and the calibration capture are built
  // Under a weak flash the preflash's measurement searches the tuning's still zones.
  const bool flash_range = measurement && flash_value(ak.still_flash, STILL_FLASH_MAX - 1);
  const uint8_t* range = st.preset     ? t.zone_range[st.preset < 15 ? st.preset : 0]
                         : flash_range ? t.still_range
                                       : t.zone_range[0];
  uint16_t m[3] = {0, 0, 0};
  bool white = awb_white_check(range[0], range[1], m) == 0;
  uint32_t skip = uint32_t{t.awb_skip} * (ak.current_fps ? ak.current_fps : 30) / 30;
  st.skip = static_cast<uint8_t>(skip);
  awb_gains meas;
  if (!white && still) {
    // A still without white: after more than three such frames it takes the current gains.
    st.skip = 0;
    if (res->still_request && !st.still_done && ++st.still_no_white > 3) still_is(cur);
    res->still_done = st.still_done;
    res->still = st.still;
    return;
  }
  if (!white && measurement) {
    meas = t.presets[FLASH_PRESET];
  } else if (!white) {
    st.skip = 4;
    if (++st.no_white < NO_WHITE_FALLBACK) {
      if (st.reapply >= 3) return;
      res->video = t.presets[st.preset < 15 ? st.preset : 0];
      res->changed = 1;
      meas = cur;
    } else {
      st.no_white = 0;
      meas = t.presets[st.preset < 15 ? st.preset : 0];
    }
  } else {
    st.no_white = 0;
    meas = {m[0], UNITY, m[2]};
  }
  // The distance to the last gains: a growing one clears the convergence.
  uint32_t d = diff(st.last.r, meas.r) + diff(st.last.b, meas.b);
  if (d > st.last_distance) st.convergence = 0;
  st.last_distance = d;
  bool big = diff(st.last.r, meas.r) > 30 || diff(st.last.b, meas.b) > 30;
  st.last = meas;
  if (big && !st.convergence) st.stability = 0;
  trim(&meas);
  if (still || measurement) {
    if (still) {
      uint16_t g[3] = {meas.r, meas.g, meas.b};
      if (awb_region_refine(g)) meas = {g[0], g[1], g[2]};
      still_frame(res, meas, cur);
    } else {
      measurement_frame(meas, cur, white);
    }
    res->still_done = st.still_done;
    res->still = st.still;
    return;
  }
  st.still_done = 0;
  st.still_count = 0;
  st.still_no_white = 0;
  res->still_done = 0;
  // Video: the speed, then the step towards the measurement.
  uint32_t d2 = diff(uint32_t{cur.r} * 1024 / cur.g, meas.r) + diff(uint32_t{cur.b} * 1024 / cur.g, meas.b);
  st.scaled_prev = st.last_d2 * 12 / 10;
  int speed = st.speed;
  if (d2 <= 79) {
    st.stability = 0;
    if (speed > 63) {
      st.last_d2 = d2;
      return;
    }
    speed = speed + 3 > 64 ? 64 : speed + 3;
    st.reapply = 12;
  } else if (t.awb_speed == 128) {
    bool first = !st.convergence;
    if (d > st.large) {
      if (first)
        st.stability = 100, st.convergence = 1, speed = 9, st.skip = 4;
      else
        speed = 4;
    } else if (d > st.normal) {
      if (first)
        st.stability = 70, st.convergence = 1, speed = 6, st.skip = 4;
      else
        speed = 3;
    } else if (d > 3 * st.normal / 4) {
      if (first)
        st.stability = 40, st.convergence = 1, speed = 4, st.skip = 4;
      else
        speed = 2;
    } else if (d > st.normal / 2) {
      if (first)
        st.stability = 20, st.convergence = 1, speed = 3, st.skip = 4;
      else
        speed = 2;
    } else {
      st.convergence = 0;
      if (d2 > st.scaled_prev) {
        st.stability = 0;
      } else if (d2 == st.scaled_prev && ++st.equal_count > 10) {
        st.stability += 41;
      } else {
        st.stability++;
      }
      if (st.stability >= 180) {
        speed = 8;
        st.stability = 200;
      } else if (st.stability >= 140) {
        speed = 5;
        st.stability = 180;
      } else if (st.stability >= 100) {
        speed = 4;
      } else if (st.stability >= 60) {
        speed = 3;
      } else {
        speed = 2;
      }
    }
  } else {
    speed = t.awb_speed;
  }
  if (st.last_d2 < 120 && speed < 64) speed++;
  if (st.reapply < 12) {
    speed = st.reapply < 3 ? 32 : speed + (11 - st.reapply) * (32 - speed) / 8;
    st.stability = 200;
    st.skip = 4;
    st.reapply++;
  }
  st.speed = static_cast<int16_t>(speed);
  st.last_d2 = d2;
  res->video.r =
      static_cast<uint16_t>((speed * (uint32_t{cur.g} * meas.r / 1024) + (64 - speed) * uint32_t{cur.r}) / 64);
  res->video.b =
      static_cast<uint16_t>((speed * (uint32_t{cur.g} * meas.b / 1024) + (64 - speed) * uint32_t{cur.b}) / 64);
  res->video.g = cur.g;
  res->changed = 1;
  if (st.debug)
    printk("----awb_first_flg:%d, new_speed:%d, awb:%d,%d,%d", st.reapply, speed, res->video.r, res->video.g,
           res->video.b);
}

int awb_dump_cmd(quvsh_env*, int argc, char** argv) {
  if (argc < 4 || strcmp(argv[3], "video") != 0) return -1;
  awb_state.debug = !awb_state.debug;
  return 0;
}
