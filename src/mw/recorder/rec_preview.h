// The preview YUV processor and the still quality selection (rec_preview.cpp).
#pragma once

#include <cstdint>

#include "kernel.h"

// The picture handed to every processing function: 38 words left at zero, then the preview
// picture's Y and UV addresses and pitch and the video output's width and height.
struct rec_preview_picture_t {
  uint32_t zero[38];
  uint32_t y, uv, pitch;
  uint32_t width, height;
};
static_assert(sizeof(rec_preview_picture_t) == 43 * 4, "the picture record's layout");
// A registration record: its first word is the processing function.
struct rec_preview_reg_t {
  void (*fn)(rec_preview_picture_t* picture);
};
constexpr int REC_PREVIEW_SLOTS = 4;
struct rec_preview_proc_t {
  ID task, mutex;
  uint8_t any_enabled;
  uint8_t enabled[REC_PREVIEW_SLOTS];
  const rec_preview_reg_t* procs[REC_PREVIEW_SLOTS];
  rec_preview_picture_t picture;
  // For tests: the task's passes and the functions it called.
  uint32_t wakes, calls;
};
extern rec_preview_proc_t rec_preview_proc;

// The AF tile read-out (sensor-image command 0xB600087D): tile width, height, columns, rows, the
// count, then three arrays of 40 values (the first one is what the quality looks at).
struct rec_af_tiles_t {
  uint16_t tile_w, tile_h, cols, rows, count;
  uint16_t values[40], second[40], third[40];
};

// The default still-request function: the quality for the budget from the statistics (on entry
// *quality holds the picture table's quality, kept when there are no statistics or no picture size),
// the table's count (12) and the quality table; 0.
int rec_still_quality_default(uint32_t budget, uint8_t* quality, uint8_t* count, uint8_t** table);
// Its steps: the activity's map onto 5578-9002, the quality of a key, the whole choice.
uint32_t rec_still_activity_map(uint32_t activity);
uint8_t rec_still_quality_of_key(uint16_t key);
uint8_t rec_still_quality_pick(uint32_t budget, const uint16_t* values, uint32_t count, uint32_t width, uint32_t height,
                               uint8_t table_quality);
