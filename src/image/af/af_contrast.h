// The contrast auto focus (AF types 5-63): the lens kind chooses the search range rule, the sums'
// shifts and the step planner; the DSP's two AF filters over the tiles give the focus measures; a
// focus log records up to 3600 frames of 16 values and writes them to the card.
//
// Per frame: the filter set-up and its tile-size normalisation, timing by frame rate, the requested
// state, the speed level and the debug codes; the statistics in two tile groups; then the top state's
// search: continuous focus (a fine search around the lens, a full search when the peak lies further,
// then the watch), single focus (a full then a fine search, the result byte), zoom tracking along the
// lens's calibrated curve, the manual sweep. The kind's planner gives each phase its threshold and
// step; a search samples only where the lens and the exposure stand still and the statistics show
// them, and starts its phase again when the exposure moved under its samples.
#pragma once

#include <cstdint>

#include "af_frame.h"

void af_contrast_init(af_frame_info* info);
int af_contrast_frame(af_frame_info* info);

// The kind's constants.
struct af_contrast_kind_t {
  uint8_t first, last;   // lens kinds
  uint32_t config;
  uint8_t shifts[4];   // whole f1, whole f2, centre f1, centre f2
  uint32_t p1, p2;
  uint32_t margin;   // at the far end
  char planner;      // 'A', 'B', 'C'
  uint32_t scene_limit, history_constant, p3, min_fine_span, p4;
};
const af_contrast_kind_t* af_contrast_kind();

// The search range by selector: near and far in use.
struct af_contrast_range_t {
  uint32_t near_pos, far_pos;
};
af_contrast_range_t af_contrast_set_range(const af_frame_info* info, uint8_t selector);

// The peak interpolation: c the peak sample's filter-2 sum of squares, a and b its neighbours' (a
// missing neighbour counts as c), step the search step: the offset in motor steps (rounded half away
// from zero).
int32_t af_contrast_peak_offset(uint32_t a, uint32_t c, uint32_t b, int32_t step);

// The speed factor of an AF speed level (0 outside 1-10).
uint32_t af_contrast_speed_factor(uint8_t level);
uint32_t af_contrast_speed_now();

// What the search stands at, for tuning code and tests.
struct af_contrast_status_t {
  uint8_t top, sub, result;
  uint32_t max, max_pos, threshold, step, target;
};
af_contrast_status_t af_contrast_status();

// The focus log.
constexpr uint32_t AF_LOG_ENTRIES = 3600, AF_LOG_WORDS = 16;
void af_contrast_dump(uint8_t cmd_class, uint8_t cmd);
uint32_t af_contrast_log_count();
bool af_contrast_log_held();
