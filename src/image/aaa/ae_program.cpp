// The exposure programs: every exposure index mapped to a shutter index, an analog gain, a digital
// gain and an iris value. The shutter stays on whole multiples of the mains flicker period while the
// gain trades against time; past the flicker-safe range the program goes on with ever shorter times
// at unity gain (the extension). Two programs overlap by half a doubling at each change of shutter,
// giving the same exposure wherever both realise an index, so that the AE can move between them.
#include <cstring>

#include "aaa.h"

ae_program ae_programs[2];
uint16_t ae_program_iris[AE_PROGRAM_CAPACITY];
ae_program_info ae_program_built;

namespace {

constexpr int BANDS = 4;
struct band_table {
  uint16_t analog[AE_BAND_POSITIONS];
  uint16_t dgain[AE_BAND_POSITIONS];
};
band_table g_bands[BANDS];

// A run of indices on one shutter index while the gain position rises by one an index.
struct segment {
  uint8_t programs;   // bit 0 program 1, bit 1 program 2
  uint16_t shutter;
  int first, last, position;
};

uint8_t limit_of(uint8_t l) { return l < 9 || l > 36 ? 36 : l; }
uint8_t extra_of(uint8_t e) { return e > 24 ? 24 : e; }

// Band k copies N x Lk / 6 + 1 entries of the sensor's map below unity, then holds the lowest
// analog gain and grows the digital gain a step a position.
void build_bands(const ae_gain_map& map, const ae_band_limits& lim, uint32_t n, uint32_t t) {
  const int g = static_cast<int>(map.entries) - 1;
  for (int k = 0; k < BANDS; k++) {
    band_table& b = g_bands[k];
    memset(&b, 0, sizeof b);
    int copied = static_cast<int>(n * limit_of(lim.limit[k]) / 6);
    int lowest = static_cast<int>(t) - copied;
    for (int j = 0; j <= copied; j++) {
      int p = static_cast<int>(t) - j, e = g - j;
      if (p < 0 || e < 0) break;
      b.analog[p] = map.analog[e];
      b.dgain[p] = map.dgain[e];
    }
    if (lowest < 0) continue;
    for (int p = lowest - 1, j = 0; p >= 0; p--, j++) {
      uint32_t up = ae_step_up(128, 128 * static_cast<uint32_t>(j) / n);
      b.analog[p] = b.analog[lowest];
      b.dgain[p] = static_cast<uint16_t>(uint32_t{b.dgain[lowest]} * up / 1024);
    }
  }
}

int first_usable(const ae_band_limits& lim, uint32_t n, uint32_t t, int k) {
  return static_cast<int>(t) - static_cast<int>(n * (limit_of(lim.limit[k]) + extra_of(lim.extra[k])) / 6) - 1;
}

// The band an exposure takes its gains from.
int band_of(uint16_t shutter, uint32_t nominal_fps, const ae_shutter_times& s) {
  if (nominal_fps == 120) return 3;
  if (nominal_fps == 60 && shutter >= s.s60) return 0;
  if (shutter >= s.s30) return 1;
  return 2;   // longer than 1/30 s (longer than 1/15 s has no band of its own: the longest one serves)
}

}   // namespace

int ae_build_program(uint32_t id, const ae_gain_map& map, const ae_band_limits& lim, uint32_t n,
                     const ae_shutter_times& s, uint32_t nominal_fps, uint8_t iris) {
  if (n == 0 || map.entries == 0) return -1;
  int total_max = 0;
  for (int k = 0; k < BANDS; k++) {
    int v = limit_of(lim.limit[k]) + extra_of(lim.extra[k]);
    if (v > total_max) total_max = v;
  }
  const int N = static_cast<int>(n), T = N * total_max / 6 + 1;
  build_bands(map, lim, n, static_cast<uint32_t>(T));
  const int g0 = first_usable(lim, n, T, 0), g1 = first_usable(lim, n, T, 1), g2 = first_usable(lim, n, T, 2),
            g3 = first_usable(lim, n, T, 3);
  const int g12 = g1 < g2 ? g1 : g2, D = g1 + N - g12;
  const int b01 = g0 < g1 ? g0 : g1, D1 = g0 + N - b01, b012 = b01 < g2 ? b01 : g2, D0 = b01 + N - b012;
  const int low = T - 3 * N / 2 + 1;

  segment seg[4];
  int segs = 0, count = 0;
  uint16_t ext_start = 0;
  uint8_t ext_prog = 1;
  uint16_t a = 0, b = 0, c = 0;
  // The families: 1/120 s multiples (30, 60, 120) and 1/100 s multiples (25, 50, 100).
  auto four = [&](uint16_t t1, uint16_t t2, uint16_t t3, uint16_t t4) {
    seg[0] = {2, t1, 0, D + N / 2 - 1, g12};
    seg[1] = {1, t2, D, D + T - g1, g1};
    seg[2] = {2, t3, D + T - g1 - N / 2 + 1, D + T - g1 + N, low};
    seg[3] = {1, t4, D + T - g1 + N / 2 + 1, D + T - g1 + 2 * N, low};
    segs = 4;
    count = D + T - g1 + 2 * N + 1;
    b = c = static_cast<uint16_t>(D);
  };
  switch (id) {
    case 30:
      four(s.s15, s.s30, s.s60, s.s120);
      ext_start = s.s120;
      break;
    case 25:
      four(static_cast<uint16_t>(s.s25 - N), s.s25, s.s50, s.s100);
      ext_start = s.s100;
      break;
    case 50:
      four(s.s25, s.s50, s.s100, 0);
      segs = 3;
      count = D + T - g1 + N + 1;
      ext_start = s.s100;
      ext_prog = 2;
      break;
    case 60:
    case 100: {
      bool sixty = id == 60;
      seg[0] = {1, sixty ? s.s15 : s.s25, 0, D0 + N / 2 - 1, b012};
      seg[1] = {2, sixty ? s.s30 : s.s50, D0, D0 + D1 + N / 2 - 1, b01};
      seg[2] = {1, sixty ? s.s60 : s.s100, D0 + D1, D0 + D1 + T - g0, g0};
      seg[3] = {2, s.s120, D0 + D1 + T - g0 - N / 2 + 1, D0 + D1 + T - g0 + N, low};
      segs = sixty ? 4 : 3;
      count = D0 + D1 + T - g0 + (sixty ? N : 0) + 1;
      ext_start = sixty ? s.s120 : s.s100;
      ext_prog = sixty ? 2 : 1;
      b = static_cast<uint16_t>(D0 + D1);
      c = static_cast<uint16_t>(D0);
      break;
    }
    case 120:
      seg[0] = {3, s.s120, 0, T - g3, g3};
      segs = 1;
      count = T - g3 + 1;
      ext_start = s.s120;
      ext_prog = 3;
      break;
    default: return -1;
  }
  int ext = s.s_max > ext_start + 1 ? s.s_max - ext_start - 1 : 0;
  if (count + ext > static_cast<int>(AE_PROGRAM_CAPACITY)) ext = static_cast<int>(AE_PROGRAM_CAPACITY) - count;
  if (ext < 0) return -1;

  memset(ae_programs, 0, sizeof ae_programs);
  for (int k = 0; k < segs; k++) {
    const segment& sg = seg[k];
    int band = band_of(sg.shutter, nominal_fps, s);
    for (int i = sg.first; i <= sg.last && i < count; i++) {
      int p = sg.position + (i - sg.first);
      if (i < 0 || p < 0 || p >= static_cast<int>(AE_BAND_POSITIONS)) continue;
      for (int prog = 0; prog < 2; prog++) {
        if (!(sg.programs & (1 << prog))) continue;
        ae_programs[prog].shutter[i] = sg.shutter;
        ae_programs[prog].gain[i] = g_bands[band].analog[p];
        ae_programs[prog].dgain[i] = g_bands[band].dgain[p];
      }
    }
  }
  for (int k = 0; k < ext; k++) {
    for (int prog = 0; prog < 2; prog++) {
      if (!(ext_prog & (1 << prog))) continue;
      ae_programs[prog].shutter[count + k] = static_cast<uint16_t>(ext_start + 1 + k);
      ae_programs[prog].gain[count + k] = g_bands[0].analog[T];
      ae_programs[prog].dgain[count + k] = g_bands[0].dgain[T];
    }
  }
  for (uint32_t i = 0; i < AE_PROGRAM_CAPACITY; i++) ae_program_iris[i] = iris;

  ae_program_info& info = ae_program_built;
  info.resolution = static_cast<uint8_t>(n);
  info.min_a = a;
  info.min_b = b;
  info.min_c = c;
  info.count = static_cast<uint16_t>(count);
  info.extension = static_cast<uint16_t>(ext);
  info.full_range = static_cast<uint16_t>(count + ext - 1);
  info.max_video = static_cast<uint16_t>(count + ext - 1 - (ext > 2 * N ? 2 * N : 0));
  info.extension_program = ext_prog;
  info.band_moving = n == 128 ? 4 : 2;
  info.band_settled = n == 128 ? 32 : 8;
  return 0;
}
