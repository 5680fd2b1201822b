// The scene clock camsim's sensor scene shows, read from a picture of it (a decoded frame, a screenshot).
#pragma once

#include <cstddef>
#include <cstdint>

// The scene clock (ms) a decoded 8-bit grey picture shows, found on the picture itself: on a row of
// the clock's band the white start cell's left edge and the black end cell's right edge against the
// chart's grey (a cell's width of it on each side) bound the 34 cells, whose centres give the 32
// bits. ~0u when no row holds it. The cells are told from the grey by fixed margins: the recordings
// read this way boot with the 3A off.
inline uint32_t scene_clock_of(const uint8_t* gray, int w, int h) {
  for (int y = h / 3; y < h * 5 / 6; y++) {
    const uint8_t* row = gray + static_cast<size_t>(y) * static_cast<size_t>(w);
    int bg = row[0];
    int left = 0, right = w - 1;
    while (left < w && row[left] < bg + 60) left++;
    while (right > left && row[right] > bg - 40) right--;
    if (right - left < 34 * 3) continue;
    const double coarse = (right + 1 - left) / 34.0;
    // The clock stands on the chart's grey with a margin: a row whose first pixel is no grey (the
    // moving square at the picture's left edge, on the band above the clock) gives bounds at the
    // picture's edges, and cells there would read a clock the picture does not show.
    if (left < coarse || w - 1 - right < coarse) continue;
    // The edges to a fraction of a pixel: a scaled picture blends a cell's edge into the pixels
    // beside it, each one the cell's share of it, and on a small picture a cell is under 4 pixels,
    // so an edge taken a pixel early puts a centre on the blend (the start cell's white read as the
    // clock's top bit).
    int hi = 0, lo = 255;
    for (int x = left; x < left + coarse; x++) hi = row[x] > hi ? row[x] : hi;
    for (int x = right; x > right - coarse; x--) lo = row[x] < lo ? row[x] : lo;
    if (hi - lo < 100) continue;
    auto share = [](int v, int from, int to) {
      const double s = static_cast<double>(v - from) / (to - from);
      return s < 0 ? 0.0 : s > 1 ? 1.0 : s;
    };
    int white = left, dark = right;
    while (white < right && row[white] < hi - (hi - bg) / 10) white++;
    while (dark > left && row[dark] > lo + (bg - lo) / 10) dark--;
    double edge_left = white, edge_right = dark + 1;
    for (int x = white - 1; x >= white - 3 && x >= 0; x--) edge_left -= share(row[x], bg, hi);
    for (int x = dark + 1; x <= dark + 3 && x < w; x++) edge_right += share(row[x], bg, lo);
    const double cell = (edge_right - edge_left) / 34.0;
    auto at = [&](int i) { return row[static_cast<int>(edge_left + (i + 0.5) * cell)]; };
    uint32_t v = 0;
    for (int i = 1; i < 33; i++) v = (v << 1) | (at(i) * 2 > hi + lo ? 1u : 0u);
    return v;
  }
  return ~0u;
}
