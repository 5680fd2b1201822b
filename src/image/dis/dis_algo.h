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

// ---- the DIS step ----

// The DSP's DIS statistics of a frame (284 bytes at its no-delay result buffer's 0x800): per axis a
// 64-bin histogram of block motion vectors, each vector the block's place in the frame before less its
// place in this one (so a picture moving right counts negative), five block counters, and the word the
// image kernel sets when the record is this frame's.
#pragma pack(push, 1)
struct dis_stats_t {
  uint8_t header[16];
  uint16_t hist[2][DIS_BINS];   // horizontal, vertical
  uint16_t blocks[5];
  uint16_t valid;
};
#pragma pack(pop)
static_assert(sizeof(dis_stats_t) == 284);

// What the step needs of the image kernel: the stabilised window and the size of the picture the DSP's
// vectors count pixels of, the offset limits (8.8), the frame rate, whether the mode is stabilised and
// the zoom moves, and the publication of an offset (8.8), which answers the offset actually applied
// (whole pixels).
struct dis_context {
  int32_t window_w, window_h, grid_w, grid_h;
  int32_t limit_x, limit_y;
  uint32_t frame_rate;
  bool not_stabilised, zoom_moving;
  void (*publish)(int32_t x_88, int32_t y_88, int32_t* applied_x, int32_t* applied_y);
};

// One axis's state across frames: the accumulated offset (8.8), the applied offset now and a frame
// before (8.8, the motion reference), the motion ring (whole pixels, newest last) with its no-estimate
// flags, the pan state and the runs of frames the picture moved either way in the window.
struct dis_axis_state {
  int32_t offset, ref, ref_prev;
  int32_t motion[DIS_RING];
  uint8_t no_estimate[DIS_RING];
  int8_t pan;
  uint32_t run_positive, run_negative;
};
struct dis_state_t {
  dis_axis_state axis[2];
};
void dis_state_reset(dis_state_t* s);

// The residual speed's scale: an axis at 12 or more (the horizontal pan threshold) moves some 375
// pixels a second.
constexpr uint32_t DIS_SPEED_SCALE = 32;
// The pan thresholds of the residual speed, horizontal and vertical.
constexpr uint32_t DIS_PAN_THRESHOLD[2] = {12, 24};

// The DIS step's test hook: three words, the third enabling it (written last by the shell's task).
// While enabled each step prints each axis's four most frequent bins, its most frequent bin and median,
// the estimate and the motions ("VIN = ...", "@@ Mode:...", "**** No.%d histogram is successful!! ****",
// "row_pos = ..."), and publishes no offset.
void dis_set_test(const uint32_t* a, const uint32_t* b, const uint32_t* enable);
bool dis_test_enabled();

// One DIS step on a frame's statistics (null or not valid: no estimate on either axis): the camera's
// motion per axis (the applied offset's change less the block motion scaled to the window), its pan
// state, the offset (decaying through a pan, else accumulating the motion), clamped and published; the
// residual speed of each axis goes to speed.
void dis_frame(dis_state_t* s, const dis_context& c, const dis_stats_t* stats, uint32_t speed[2]);

// ---- the gyro step ----

// What the gyro step needs of the image kernel: each axis's conversion, the frame rate (the FIR table
// follows 60 and 30), the zoom factor (zoom x 256 / 100; 256 at the wide end), the offset limits (8.8),
// whether the stabiliser compensates now (running and not changing its window), and the publication.
struct eis_context {
  eis_axis_params axis[2];
  uint32_t frame_rate, zoom_factor;
  int32_t limit_x, limit_y;
  bool compensate;
  void (*publish)(int32_t x_88, int32_t y_88, int32_t* applied_x, int32_t* applied_y);
};

// Per axis: the camera's path accumulated from the rates (8.8 pixels), its ring of the last positions
// (newest last) the FIR smooths, the offset last published; the frames both axes stood still, the FIR
// table in use.
struct eis_state_t {
  int32_t position[2];
  int32_t ring[2][DIS_RING];
  int32_t offset[2];
  uint32_t still_frames;
  int fir_table;
};
void eis_state_reset(eis_state_t* s);
// How far the path may run (8.8 pixels) before it and its ring are moved back to 0 together.
constexpr int32_t EIS_PATH_RECENTRE = 1 << 28;

// One gyro step: rate[a] the mean-corrected angular rate of the axis over the time span (in units of
// 1/256 ms: 256 x the milliseconds the rate was summed over) it stands for, lead the time (the same
// units) from the last sample to the frame the window moves for, during which the camera goes on turning
// at the last rate (last[a]). The path grows by each axis's motion; the offset is the path (carried on
// over the lead) less its 15-tap smoothing, the camera's shake without its slow movement, clamped and
// published. speed gets the residual speed of each axis. Nothing is published while not compensating.
void eis_frame(eis_state_t* s, const eis_context& c, const int32_t rate[2], uint32_t span, const int32_t last[2],
               uint32_t lead, uint32_t speed[2]);
