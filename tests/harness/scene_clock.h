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
    double cell = (right + 1 - left) / 34.0;
    // The clock stands on the chart's grey with a margin: a row whose first pixel is no grey (the
    // moving square at the picture's left edge, on the band above the clock) gives bounds at the
    // picture's edges, and cells there would read a clock the picture does not show.
    if (left < cell || w - 1 - right < cell) continue;
    auto at = [&](int i) { return row[left + static_cast<int>((i + 0.5) * cell)]; };
    int hi = at(0), lo = at(33);
    if (hi - lo < 100) continue;
    uint32_t v = 0;
    for (int i = 1; i < 33; i++) v = (v << 1) | (at(i) * 2 > hi + lo ? 1u : 0u);
    return v;
  }
  return ~0u;
}
