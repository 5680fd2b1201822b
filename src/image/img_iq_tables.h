// The image-quality tables: loaded once a run from the calibration or parameter data, the build's own
// (tools/imgtables) in use until then.
#pragma once

#include <cstdint>

#include "img_tables.h"

enum img_iq_table : uint8_t { IMG_IQ_COLOUR, IMG_IQ_AAA, IMG_IQ_VIDEO_FILTER, IMG_IQ_STILL_FILTER, IMG_IQ_TABLES };

struct img_iq_tables_t {
  uint8_t colour[IMG_COLOUR_TABLE_BYTES];
  uint8_t aaa[IMG_AAA_PARAM_BYTES];
  uint8_t aaa_extra[IMG_AAA_PARAM_EXTRA];
  uint8_t loaded[IMG_IQ_TABLES];
};
extern img_iq_tables_t img_iq_tables;

// The build's tables in the kernel, nothing loaded (part of img_mgr_init, after the records' and the
// colours' start values).
void img_iq_tables_init();
// Each: 0 when loaded (a null source: nothing, 0), -1 when the table was loaded before this run.
int img_load_colour_tables(const void* source);
int img_load_aaa_params(const void* source);
int img_load_video_filter_table(const void* source);   // the three video image-quality sets
int img_load_still_filter_table(const void* source);   // the still set
// The 3A parameter table's fields into the kernel (the EV table word only when it is not 0).
void img_load_aaa_defaults(const uint8_t* table);
// The video source's AE/AWB window from the colour-style table as the video window and its full-window
// default; unless force is 1 also the colour record, matrices, tone curves and conversions of both
// modes, with the still and video exposures back at their start and the slow shutter and the colour
// style cleared.
void img_apply_colour_defaults(const uint8_t* table, int force);
