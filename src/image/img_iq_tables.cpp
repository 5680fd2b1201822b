// The image-quality tables, loaded once a run from the calibration or parameter data (the build's own
// until then): the colour-style table with its statistics windows by source, the 3A parameters, the
// video and still filter tables. A second load of a table is refused: what a run's picture was tuned
// with does not change under it.
#include "img_iq_tables.h"

#include <cstring>

#include "aaa/aaa.h"
#include "img_colour.h"
#include "img_frame.h"
#include "img_kernel.h"
#include "img_tables.h"
#include "img_vin.h"

// The loaded flags live beside the data, so img_iq_tables_init, which clears the whole record,
// also allows each table to be loaded once more. The two filter tables have only their flag here;
// their data goes straight into iq_sets.
img_iq_tables_t img_iq_tables;

namespace {

// The AE/AWB window of a source in the colour-style table; 0 for a source without one.
uint32_t window_of(uint8_t source) {
  // Sources that share a case share one window. Since 0 stands for none, a window at offset 0 of
  // the table could not be told from a missing one.
  switch (source) {
    case 1:
    case 6:
    case 16: return IMG_CT_WINDOW_1_6_16;
    case 3:
    case 4:
    case 8:
    case 9: return IMG_CT_WINDOW_3_4_8_9;
    case 5:
    case 10: return IMG_CT_WINDOW_5_10;
    case 11:
    case 12: return IMG_CT_WINDOW_11_12;
    case 13:
    case 14: return IMG_CT_WINDOW_13_14;
    default: return 0;
  }
}

template <typename T>
void take(T* to, const uint8_t* table, uint32_t at) {
  // The destination's type sets how many bytes are read, so changing a field's size changes what
  // is taken from the table. Copying by bytes also lets a field lie at an offset that is not
  // aligned for its type.
  memcpy(to, table + at, sizeof *to);
}

}   // namespace

void img_iq_tables_init() {
  // Clearing comes first, as it would wipe the copies. With no source selected window_of gives 0,
  // so the statistics windows are not set from here.
  img_iq_tables = {};
  memcpy(img_iq_tables.colour, img_colour_table_build, sizeof img_iq_tables.colour);
  memcpy(img_iq_tables.aaa, img_aaa_param_build, sizeof img_iq_tables.aaa);
  img_load_aaa_defaults(img_iq_tables.aaa);
  img_apply_colour_defaults(img_iq_tables.colour, 0);
}

void img_load_aaa_defaults(const uint8_t* t) {
  img_aaa.ae_control.exposure_mode = t[0];
  img_aaa_enable_t e;
  take(&e, t, IMG_AP_ENABLE);
  // The enables go through their setter, while the other fields are written straight into the
  // kernel's records.
  img_set_aaa_enable(&e);
  take(&img_aaa.ae_table, t, IMG_AP_AE_TABLE);
  take(&img_aaa.ae_curve, t, IMG_AP_AE_CURVE);
  take(&img_aaa.ae_values, t, IMG_AP_AE_VALUES);
  uint32_t ev_table = 0;
  take(&ev_table, t, IMG_AP_EV_TABLE);
  // 0 means no table in the kernel's word too, so copying it directly would drop an EV table
  // already set.
  if (ev_table) img_aaa.ev_table_word = ev_table;
  take(&img_aaa.video_ev, t, IMG_AP_VIDEO_EV);
  take(&img_aaa.af_table, t, IMG_AP_AF_TABLE);
}

void img_apply_colour_defaults(const uint8_t* t, int force) {
  // A source without a window, such as 2 or 7, leaves both windows as they were.
  if (uint32_t at = window_of(img_vin_source.source)) {
    take(&img_aaa.win_video, t, at);
    img_aaa.win_full = img_aaa.win_video;
  }
  // With source 5 and force 1, for example, only win_video and win_full change; exposures and
  // colour settings go on as they are.
  if (force == 1) return;
  take(&img_aaa.colour_record, t, IMG_CT_COLOUR_RECORD);
  take(&img_colour.rgb2rgb[0], t, IMG_CT_RGB2RGB);
  take(&img_colour.rgb2rgb[1], t, IMG_CT_RGB2RGB_STILL);
  // Entry 0 is the video's and entry 1 the still's; the matrix in use starts as the video's.
  img_colour.rgb2rgb_current = img_colour.rgb2rgb[0];
  take(&img_colour.curve[0], t, IMG_CT_TONE);
  take(&img_colour.curve[1], t, IMG_CT_TONE_STILL);
  img_colour.curve_set[0] = img_colour.curve_set[1] = true;
  take(&img_colour.base[0], t, IMG_CT_RGB2YUV);
  take(&img_colour.base[1], t, IMG_CT_RGB2YUV_STILL);
  // The fifth field is the digital gain, 1024 for 1.0; a 0 there would make img_set_wb_gain refuse
  // the gains. IMG_EXP_CURRENT keeps its record.
  const img_exposure_rec start = {0, 0, 0, 0, 1024, 0, 0, 0};
  img_aaa.exposure[IMG_EXP_VIDEO] = img_aaa.exposure[IMG_EXP_STILL] = start;
  img_aaa.slowshutter_state = 0;
  img_colour.style = 0;
}

int img_load_colour_tables(const void* source) {
  if (!source) return 0;
  // Tested before the copy, so a refused load changes nothing. A null source has already returned
  // 0, even when the table is loaded.
  if (img_iq_tables.loaded[IMG_IQ_COLOUR]) return -1;
  memcpy(img_iq_tables.colour, source, sizeof img_iq_tables.colour);
  img_iq_tables.loaded[IMG_IQ_COLOUR] = 1;
  img_apply_colour_defaults(img_iq_tables.colour, 0);
  return 0;
}

int img_load_aaa_params(const void* source) {
  if (!source) return 0;
  if (img_iq_tables.loaded[IMG_IQ_AAA]) return -1;
  const auto* s = static_cast<const uint8_t*>(source);
  memcpy(img_iq_tables.aaa, s, sizeof img_iq_tables.aaa);
  // The extra bytes lie further on in the same source, which must therefore reach to
  // IMG_AAA_PARAM_EXTRA_AT plus their size. Until a load they are zero.
  memcpy(img_iq_tables.aaa_extra, s + IMG_AAA_PARAM_EXTRA_AT, sizeof img_iq_tables.aaa_extra);
  img_iq_tables.loaded[IMG_IQ_AAA] = 1;
  img_load_aaa_defaults(img_iq_tables.aaa);
  return 0;
}

int img_load_video_filter_table(const void* source) {
  if (!source) return 0;
  if (img_iq_tables.loaded[IMG_IQ_VIDEO_FILTER]) return -1;
  // The sets are only replaced here; unlike the colour and 3A loads, nothing is applied to the
  // kernel's records.
  memcpy(iq_sets, source, IMG_VIDEO_FILTER_BYTES);
  img_iq_tables.loaded[IMG_IQ_VIDEO_FILTER] = 1;
  return 0;
}

int img_load_still_filter_table(const void* source) {
  if (!source) return 0;
  if (img_iq_tables.loaded[IMG_IQ_STILL_FILTER]) return -1;
  // The copy starts at the still set, so the sets before it keep what the video load or the build
  // gave them.
  memcpy(&iq_sets[IQ_STILL_SET], source, IMG_STILL_FILTER_BYTES);
  img_iq_tables.loaded[IMG_IQ_STILL_FILTER] = 1;
  return 0;
}
