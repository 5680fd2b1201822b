// Region priority: the faces or boxes the kernel lists get the AE's attention. Their tiles' luma
// takes a growing share of the measured luma while the same list stays, the target follows the
// kernel's region factor, and once a list has stayed long enough the exposure is held on it.
#include <algorithm>
#include <cstdint>

#include "aaa.h"

namespace {

// floor(a / b) for a negative a too (a region may start left of the grid).
int32_t floor_div(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// a / b rounded, a remainder of half a tile or more up.
int32_t round_div(int32_t a, int32_t b) { return floor_div(2 * a + b, 2 * b); }

// A region's tiles along one axis, [first, end) within [0, tiles): inside (the tiles fully inside a
// region two tiles wide or more, the mostly covered ones of a narrower one) or touched (every tile
// it reaches); never empty.
void span(int32_t lo, int32_t hi, int32_t origin, int32_t tile, int32_t tiles, bool touched, int32_t* first,
          int32_t* end) {
  lo -= origin;
  hi -= origin;
  if (hi < lo) std::swap(lo, hi);
  if (touched) {
    *first = floor_div(lo, tile);
    *end = floor_div(hi, tile) + 1;
  } else if (hi - lo >= 2 * tile) {
    *first = floor_div(lo, tile) + 1;
    *end = floor_div(hi, tile);
  } else {
    *first = round_div(lo, tile);
    *end = round_div(hi, tile);
  }
  *first = std::clamp(*first, int32_t{0}, tiles - 1);
  *end = std::clamp(*end, *first + 1, tiles);
}

uint32_t region_mean(const ae_region& r, bool touched) {
  const aaa_kernel_view& k = aaa_kernel;
  int32_t c0, c1, r0, r1;
  aaa_region_tiles(r, touched, &c0, &c1, &r0, &r1);
  uint64_t sum = 0;
  for (int32_t y = r0; y < r1; y++)
    for (int32_t x = c0; x < c1; x++) sum += k.tile_luma[y * k.columns + x];
  return static_cast<uint32_t>(sum / static_cast<uint64_t>((c1 - c0) * (r1 - r0)));
}

// The regions the AE can map: a list, a grid with tiles.
uint16_t usable_regions() {
  const aaa_kernel_view& k = aaa_kernel;
  if (!k.regions || !k.tile_luma || k.tile_w <= 0 || k.tile_h <= 0 || !k.rows || !k.columns) return 0;
  return std::min<uint16_t>(k.regions->count, AE_REGIONS);
}

}   // namespace

void aaa_region_tiles(const ae_region& r, bool touched, int32_t* c0, int32_t* c1, int32_t* r0, int32_t* r1) {
  const aaa_kernel_view& k = aaa_kernel;
  span(r.x0, r.x1, k.grid_x, k.tile_w, k.columns, touched, c0, c1);
  span(r.y0, r.y1, k.grid_y, k.tile_h, k.rows, touched, r0, r1);
}

int ae_measure_region_luma(uint32_t luma[AE_REGIONS], uint32_t* id) {
  const uint16_t n = usable_regions();
  *id = n ? aaa_kernel.regions->id : 0;
  for (uint16_t i = 0; i < n; i++) luma[i] = region_mean(aaa_kernel.regions->r[i], false);
  return n;
}

uint32_t ae_measure_still_region_luma() {
  const uint16_t n = usable_regions();
  if (!n) return 0;
  uint64_t sum = 0;
  for (uint16_t i = 0; i < n; i++) sum += region_mean(aaa_kernel.regions->r[i], true);
  return static_cast<uint32_t>(sum / n);
}

int ae_region_step(uint32_t* M, uint32_t* target, uint8_t restart) {
  ae_state_t& st = ae_state;
  const aaa_kernel_view& k = aaa_kernel;
  const int32_t fps = k.frame_rate ? static_cast<int32_t>(k.frame_rate) : 30;
  const int32_t ceiling = static_cast<int32_t>(std::min<uint32_t>(st.region_limit * 128, 2048));
  // The weight reaches the ceiling in about a second and leaves it in four.
  const int32_t growth = std::max<int32_t>(1, ceiling * 30 / (31 * fps));
  const int32_t decay = std::max<int32_t>(1, ceiling * 30 / (121 * fps));
  uint32_t luma[AE_REGIONS], id = 0;
  const int n = ae_measure_region_luma(luma, &id);
  uint64_t sum = 0;
  for (int i = 0; i < n; i++) sum += luma[i];
  const uint32_t v = n ? static_cast<uint32_t>(sum / static_cast<uint64_t>(n) / 16) : 0;
  int result = 0;
  if (v == 0) {
    if (st.region_weight == 0 || st.region_luma == 0) {
      st.region_luma = 0;
      return 0;
    }
    st.region_weight = std::max<int32_t>(0, st.region_weight - decay);
  } else {
    // A restart (the feature just switched on) counts the list afresh.
    st.region_frames = !restart && id == st.region_id ? st.region_frames + 1 : 0;
    st.region_id = id;
    uint32_t& s = st.region_luma;
    if (s == 0) {
      s = v;
      result = 1;
    } else if (st.region_frames < 5 * fps / 30) {
      if (s > v / 2 && s < 2 * v)
        s = v;
      else if (s > v + 6)
        s -= 4;
      else if (s + 6 < v)
        s += 4;
      result = 1;
    } else {
      result = 2;
    }
    st.region_weight = std::min(st.region_weight + growth, ceiling);
  }
  const uint64_t w = static_cast<uint64_t>(st.region_weight);
  *M = static_cast<uint32_t>((w * st.region_luma + (2048 - w) * *M) / 2048);
  const uint64_t c = static_cast<uint64_t>(ceiling), t = *target;
  *target = static_cast<uint32_t>((c * t * k.region_factor / 128 + (2048 - c) * t) / 2048);
  return result;
}
