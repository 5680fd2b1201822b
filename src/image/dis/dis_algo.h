// The stabilisation algorithms' building blocks: the block-motion histogram analysis of digital
// stabilisation (one axis's motion from the DSP's 64-bin histogram), the pan detector, the offset's
// accumulation and its decay through a pan, and the gyro path's low-pass smoothing with its table by
// frame rate. Integer arithmetic only; the frame steps that hold the rings and publish the offset build
// on these.
#pragma once

#include <cstdint>

constexpr int DIS_BINS = 64;
// Bin b counts blocks moved by b pixels for b = 0..31 and by b - 64 for b = 32..63.
constexpr int32_t dis_bin_motion(int bin) { return bin < 32 ? bin : bin - 64; }

// The bins sorted by count, most first, carrying their indices: a gap-halving exchange sort (gap n / 2,
// halved down to 1, each gap repeated until a pass exchanges nothing).
void dis_sort_desc(uint16_t* counts, uint8_t* index, int n);

// One axis's motion from its histogram: false (no estimate) when the median and the most frequent bin
// lie more than 4 pixels apart or the histogram is empty; else the most frequent bin when it holds more
// than twice the second's count, else the cluster rule over the most frequent bins that make up half the
// total (the largest cluster of neighbouring motions, the first on a tie; its most frequent bin).
bool dis_estimate_axis(const uint16_t hist[DIS_BINS], int32_t* motion);

// The pan detector of one axis (-3..3): speed the residual speed, threshold 12 horizontal and 24
// vertical, previous the last state, runs the frames in a row moving positively and negatively, the
// motion ring (32 entries, newest last) with its no-estimate flags.
struct dis_pan_input {
  uint32_t speed, threshold;
  int8_t previous;
  uint32_t run_positive, run_negative;
  bool zoom_moving;
  const int32_t* motion;        // 32 entries, oldest first
  const uint8_t* no_estimate;   // 32 flags
};
int8_t dis_pan_detect(const dis_pan_input& in);
constexpr int DIS_RING = 32;

// The accumulated offset after a frame's motion: through a pan it decays toward 0 by |motion| / 4 and
// never crosses 0; otherwise a motion adds to 99 % of it, and no motion leaves it as it was.
int32_t dis_offset_step(int32_t offset, int32_t motion, int8_t pan);

// The gyro path's smoothing: the 15-tap low-pass of the ring (newest last) through table t, the
// positive and negative products summed apart, their difference over the tap sum, truncated toward 0.
constexpr int DIS_FIR_TAPS = 15, DIS_FIR_TABLES = 4;
int32_t dis_fir(const int32_t ring[DIS_FIR_TAPS], int table);
int64_t dis_fir_sum(int table);
// The table a frame rate selects (60: the 60-fps tuning byte, 30: the 30-fps one); any other rate
// keeps the current one.
int dis_fir_table_for(uint32_t frame_rate, int current);

// The gyro path's conversion of one axis's angular rate to pixel motion: 0 within the dead zone, else
// |rate| x sensitivity >> 8, x the axis gain / the axis divisor, x the frame period unit (256000 / frame
// rate), x the zoom factor / the second divisor, with the rate's sign. Divisors of 0 give 0.
struct eis_axis_params {
  int64_t sensitivity;
  uint16_t gain;
  int64_t divisor;
  uint32_t dead_zone;
  int64_t divisor2;
};
int32_t eis_rate_to_motion(int32_t rate, const eis_axis_params& p, uint32_t period_unit, uint32_t zoom_factor);
// The frame period unit of a frame rate (0 taken as 1).
constexpr uint32_t dis_period_unit(uint32_t frame_rate) { return 256000 / (frame_rate ? frame_rate : 1); }
