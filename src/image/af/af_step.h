// The auto focus of stepping-motor lenses (lens kinds '@' and 'A'): a hill-climbing contrast search.
// Continuous focus searches, then watches the scene and searches again when it changes; single focus
// makes one full search on request. It never drives the motors: each frame it reads the AF tiles and
// the lens positions from the exchange record and writes back a focus target and speed.
#pragma once

#include <cstdint>

#include "af_frame.h"

void af_step_init();
int af_step_frame(af_frame_info* info);

// The square-root laws (double-precision square root, results truncated), continuous at their joints.
uint16_t af_step_k_peak_caf(uint32_t fv_max);
uint32_t af_step_scale_caf(uint32_t c0, uint32_t fv);
uint32_t af_step_k_peak_saf(uint32_t base, uint32_t fv_max);
uint32_t af_step_peak_threshold(uint32_t fv_max, uint32_t k_peak);

// The search history: a ring of 128 samples; the position a new maximum is credited with is the one
// recorded 'delay' + 1 samples earlier (the statistics lag the motor), or the current one when that
// sample is not valid.
constexpr uint32_t AF_STEP_HISTORY = 128;
struct af_step_sample {
  uint32_t raw, fv, position, valid;
};
struct af_step_history_t {
  af_step_sample entry[AF_STEP_HISTORY];
  uint32_t index;   // of the next sample
};
void af_step_history_reset(af_step_history_t* h);
void af_step_history_append(af_step_history_t* h, uint32_t raw, uint32_t fv, uint32_t position);
uint32_t af_step_history_credited(const af_step_history_t* h, uint32_t delay, uint32_t current);

// The fine-search step and speed tables (40 entries each, walked from index 26): the lens's tuning
// data, which the lens hands over; null keeps one step unit at the lens's speed.
void af_step_set_tables(const uint16_t* speed, const uint16_t* step);

// The scan, a tuning aid: a sweep of the whole range from the near limit (0) or the far limit (1) and
// back, keeping the best position; the running mode becomes the scan's until it is stopped. The setter
// takes the scan states 0 (idle), 1 (sweep again), 3 (to the best position) and 18 (stop: the mode
// before the scan resumes); it ignores any other value.
void af_step_scan_start(int from_far);
void af_step_scan_set(uint8_t state);

// What the search stands at, for tuning code and tests.
struct af_step_status_t {
  uint8_t mode;     // 1 continuous, 2 single, 3 scan
  uint8_t state;    // of the running mode
  uint8_t result;   // of the last search: 1 peak, 2 no peak (best position), 0 none yet
  uint8_t window;   // window mode 0-3
  uint8_t restarts_window2;
  uint32_t fv, fv_max, best_position, target;
  uint16_t k_peak;
  uint32_t watch_threshold, watch_count;
  uint8_t reversals;
  int8_t dir;
};
af_step_status_t af_step_status();
