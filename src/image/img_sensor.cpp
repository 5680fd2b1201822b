// The sensor-image module QUVO_SENSOR_IMG: each command word either runs an image-kernel operation
// in the caller's task or becomes one request to the Image Manager. The words are one table of cases;
// a posting case names its request and how a and b are cut to the request's value widths.
#include <cstring>
#include <iterator>

#include "aaa/aaa.h"
#include "aaa/aaa_link.h"
#include "img_bpc.h"
#include "img_colour.h"
#include "img_dzoom.h"
#include "img_eis.h"
#include "img_frame.h"
#include "img_iq_tables.h"
#include "img_kernel.h"
#include "img_mgr.h"
#include "img_raw_encode.h"
#include "img_requests.h"
#include "img_sensor.h"
#include "img_sensor_cal.h"
#include "img_still_seq.h"
#include "img_shading.h"
#include "img_tuning.h"
#include "img_vin.h"
#include "tune/img_dzscan.h"
#include "tune/gyro_cal.h"
#include "tune/lens_cal.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/vin/ov5653.h"
#include "src/mw/mw.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

uint32_t img_aaa_param_word = 4;

namespace {

uint32_t g_enable;

// How an argument is cut before it is posted.
enum img_width : uint8_t { W_NONE, W_U8, W_U16, W_S16, W_U32 };

uint32_t cut(img_width w, uintptr_t v) {
  switch (w) {
    case W_U8: return static_cast<uint8_t>(v);
    case W_U16: return static_cast<uint16_t>(v);
    case W_S16: return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
    case W_U32: return static_cast<uint32_t>(v);
    default: return 0;
  }
}

struct img_cmd_case {
  mw_cmd_t word;
  uint32_t code;                         // posting cases: the request
  img_width wa, wb;                      // value widths of a and b (values only)
  uint16_t copy1;                        // bytes taken from the caller for the first block (0: its size)
  const char* note;                      // printed before posting
  int (*op)(uintptr_t a, uintptr_t b);   // direct cases
};

// A posting case: values go into the request as its form has them, blocks are copied from a (the
// first block, or the only one when p1 carries a block) or b (the block beside a value in p1).
int post(const img_cmd_case& c, uintptr_t a, uintptr_t b) {
  const img_req_form* f = img_req_form_of(c.code);
  if (!f) return -1;
  if (c.note) printk("%s", c.note);
  if (f->p1 != IMG_ARG_BLOCK && f->p2 != IMG_ARG_BLOCK) {
    uint32_t p1 = f->p1 == IMG_ARG_VALUE ? cut(c.wa, a) : 0;
    uint32_t p2 = f->p2 == IMG_ARG_VALUE ? cut(c.wb, b) : 0;
    return img_post(c.code, p1, p2);
  }
  if (f->p1 == IMG_ARG_BLOCK) {
    uint32_t n1 = c.copy1 ? c.copy1 : f->size1;
    return img_post_blocks(c.code, 0, reinterpret_cast<const void*>(a), n1, reinterpret_cast<const void*>(b), f->size2);
  }
  return img_post_blocks(c.code, cut(c.wa, a), nullptr, 0, reinterpret_cast<const void*>(b), f->size2);
}

int op_none(uintptr_t, uintptr_t) { return -1; }
int op_set_aaa_param(uintptr_t a, uintptr_t) {
  img_aaa_param_word = static_cast<uint32_t>(a) < 4 ? 4 : static_cast<uint32_t>(a);
  return 0;
}
int op_get_aaa_param(uintptr_t a, uintptr_t) {
  if (!a) return -1;
  *reinterpret_cast<uint32_t*>(a) = img_aaa_param_word;
  return 0;
}
// The AE switch-off takes an EV step of -4..4 and carries it as 0..8.
int op_ae_off(uintptr_t a, uintptr_t) {
  auto v = static_cast<int32_t>(a);
  if (v < -4 || v > 4) return -1;
  return img_post(IMGR_AE_OFF, static_cast<uint32_t>(v + 4), 0);
}
// Any request by its code with p1 = b. Codes that carry blocks are refused: their p1 would be a
// caller's word the Image Manager gives to the pool as a block, and 0x32 would read its record at
// p2 = 0.
int op_post_any(uintptr_t a, uintptr_t b) {
  auto code = static_cast<uint32_t>(a);
  const img_req_form* f = img_req_form_of(code);
  if (f && (f->p1 == IMG_ARG_BLOCK || f->p1 == IMG_ARG_RECORD || f->p2 == IMG_ARG_BLOCK || f->p2 == IMG_ARG_RECORD))
    return -1;
  return img_post(code, static_cast<uint32_t>(b), 0);
}

int op_get_mode(uintptr_t a, uintptr_t) {
  if (!a) return -1;
  *reinterpret_cast<uint8_t*>(a) = img_kernel_state.mode;
  return 0;
}
int op_set_raw_target(uintptr_t a, uintptr_t) { return img_set_raw_target(static_cast<uint32_t>(a)); }
int op_vin_info(uintptr_t a, uintptr_t) { return img_get_vin_info(reinterpret_cast<img_vin_info_t*>(a)); }
int op_dump_video_raw(uintptr_t, uintptr_t) { return img_dump_video_raw(); }
int op_dump_still_raw(uintptr_t, uintptr_t) { return img_dump_still_raw(); }
int op_dump_video_frame(uintptr_t, uintptr_t) { return img_dump_raw_frame(1); }
int op_dump_still_frame(uintptr_t, uintptr_t) { return img_dump_raw_frame(2); }
int op_awb_calibrate(uintptr_t a, uintptr_t) { return img_awb_calibrate(reinterpret_cast<uint8_t*>(a)); }
int op_vignette_calibrate(uintptr_t a, uintptr_t) { return img_vignette_calibrate(reinterpret_cast<uint8_t*>(a)); }
int op_black_level_calibrate(uintptr_t a, uintptr_t) {
  return img_black_level_calibrate(reinterpret_cast<uint8_t*>(a));
}
int op_raw_encode(uintptr_t a, uintptr_t) { return img_raw_encode_from_file(reinterpret_cast<uint8_t*>(a)); }
int op_bpc_load(uintptr_t a, uintptr_t) { return img_bpc_load(static_cast<int>(a)); }
int op_bpc_save(uintptr_t a, uintptr_t) { return img_save_bad_pixel(static_cast<uint8_t>(a)); }
// The bad-pixel map's address of a page into b (its answer not passed on).
int op_bpc_map_addr(uintptr_t a, uintptr_t b) {
  if (!b) return -1;
  img_get_bad_pixel_map_addr(static_cast<int>(a), reinterpret_cast<uint32_t*>(b));
  return 0;
}
int op_get_aaa_window(uintptr_t a, uintptr_t b) {
  return b ? img_get_aaa_window(static_cast<int>(a), reinterpret_cast<uint8_t*>(b)) : -1;
}
// The latest statistics into the caller's buffer, and into the kernel's for what reads them there.
int op_stat_fetch(uintptr_t a, uintptr_t) {
  auto* buf = reinterpret_cast<img_aaa_stat_buf_t*>(a);
  if (!buf) return -1;
  if (img_aaa_stat_fetch(buf) == 0) img_aaa_stats = *buf;
  return 0;
}
int op_sensor_query(uintptr_t, uintptr_t) { return sensor_query(); }
int op_select_source(uintptr_t a, uintptr_t b) {
  return quvo_img_select_video_source(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
}
// Read-outs into the caller's a (or b): -1 for a null address.
template <typename T>
int put(uintptr_t to, const T& v) {
  if (!to) return -1;
  memcpy(reinterpret_cast<void*>(to), &v, sizeof v);
  return 0;
}
template <typename T>
int take(uintptr_t from, T* v) {
  if (!from) return -1;
  memcpy(v, reinterpret_cast<const void*>(from), sizeof *v);
  return 0;
}
int op_get_ae_control(uintptr_t a, uintptr_t) { return img_get_ae_control(reinterpret_cast<img_ae_control_t*>(a)); }
int op_get_dgain2(uintptr_t a, uintptr_t) { return put(a, img_aaa.dgain2); }
int op_get_awb_mode(uintptr_t a, uintptr_t) { return put(a, img_aaa.awb_mode); }
int op_get_wb_gain(uintptr_t, uintptr_t b) { return put(b, img_aaa.wb_current); }
int op_awb_summary(uintptr_t a, uintptr_t) { return img_awb_stat_summary(reinterpret_cast<img_awb_summary_t*>(a)); }
int op_set_colour_record(uintptr_t a, uintptr_t) { return take(a, &img_aaa.colour_record); }
int op_get_colour_record(uintptr_t a, uintptr_t) { return put(a, img_aaa.colour_record); }
int op_get_exposure_current(uintptr_t a, uintptr_t) {
  return img_get_exposure(img_kernel_state.mode, reinterpret_cast<img_exposure_rec*>(a));
}
int op_get_exposure_still(uintptr_t a, uintptr_t) {
  return img_get_exposure(IMG_MODE_STILL, reinterpret_cast<img_exposure_rec*>(a));
}
int op_get_af_control(uintptr_t a, uintptr_t) { return img_get_aaa_blob(IMG_AF_CONTROL, reinterpret_cast<void*>(a)); }
int op_get_ev_limit(uintptr_t a, uintptr_t) { return put(a, img_aaa.ev_limit); }
int op_set_ev_limit(uintptr_t a, uintptr_t) {
  img_aaa.ev_limit = static_cast<uint16_t>(a);
  return 0;
}
int op_get_aaa_enable(uintptr_t a, uintptr_t) { return img_get_aaa_enable(reinterpret_cast<img_aaa_enable_t*>(a)); }
int op_get_ae_values(uintptr_t a, uintptr_t) { return put(a, img_aaa.ae_values); }
int op_set_ae_option(uintptr_t a, uintptr_t) {
  img_aaa.ae_option = static_cast<uint8_t>(a);
  return 0;
}
int op_get_ae_option(uintptr_t a, uintptr_t) { return put(a, img_aaa.ae_option); }
int op_set_wb_scale(uintptr_t a, uintptr_t) { return img_set_wb_scale(static_cast<uint16_t>(a)); }
int op_get_wb_scale(uintptr_t a, uintptr_t) { return put(a, img_get_wb_scale()); }
int op_ext_ids(uintptr_t a, uintptr_t) { return img_set_ext_ids(reinterpret_cast<const uint8_t*>(a)); }
template <int WHICH>
int op_ext_switch(uintptr_t a, uintptr_t) {
  return img_ext_switch(WHICH, static_cast<uint8_t>(a));
}
int op_ext_register(uintptr_t a, uintptr_t) {
  return img_ext_register(reinterpret_cast<const img_ext_functions_t*>(a));
}
int op_ext_call(uintptr_t a, uintptr_t) { return img_ext_call(reinterpret_cast<const uint32_t*>(a)); }
int op_get_stat_debug(uintptr_t a, uintptr_t) { return img_get_stat_debug(reinterpret_cast<uint8_t*>(a)); }
int op_get_table_a(uintptr_t a, uintptr_t) { return img_get_ext_tables(reinterpret_cast<uint8_t*>(a), nullptr); }
int op_get_tables_ab(uintptr_t a, uintptr_t b) {
  return a && b ? img_get_ext_tables(reinterpret_cast<uint8_t*>(a), reinterpret_cast<uint8_t*>(b)) : -1;
}
int op_load_colour(uintptr_t a, uintptr_t) { return img_load_colour_tables(reinterpret_cast<const void*>(a)); }
int op_load_aaa(uintptr_t a, uintptr_t) { return img_load_aaa_params(reinterpret_cast<const void*>(a)); }
int op_load_video_filter(uintptr_t a, uintptr_t) {
  return img_load_video_filter_table(reinterpret_cast<const void*>(a));
}
int op_load_still_filter(uintptr_t a, uintptr_t) {
  return img_load_still_filter_table(reinterpret_cast<const void*>(a));
}
// The AE's dark-scene boost-off byte: a = 0 reads it into b, else sets it from *b.
int op_boost_off(uintptr_t a, uintptr_t b) {
  if (!b) return -1;
  ae_set_boost_off(static_cast<uint8_t>(a) != 0, reinterpret_cast<uint8_t*>(b));
  return 0;
}
int op_get_ct_shift(uintptr_t a, uintptr_t) { return put(a, img_aaa.ct_shift); }
int op_set_colour_style(uintptr_t a, uintptr_t) {
  img_set_colour_style(static_cast<uint8_t>(a));
  return 0;
}
int op_get_colour_style(uintptr_t a, uintptr_t) { return img_get_colour_style(reinterpret_cast<uint8_t*>(a)); }
int op_set_aux_colour(uintptr_t a, uintptr_t) { return img_set_aux_colour_record(reinterpret_cast<const uint8_t*>(a)); }
int op_get_aux_colour(uintptr_t a, uintptr_t) { return img_get_aux_colour_record(reinterpret_cast<uint8_t*>(a)); }
int op_set_black_level(uintptr_t a, uintptr_t) { return img_set_black_level(reinterpret_cast<const uint8_t*>(a)); }
int op_tile_summary(uintptr_t a, uintptr_t) { return img_tile_summary(reinterpret_cast<uint8_t*>(a)); }
int op_af_tile_stats(uintptr_t a, uintptr_t) { return img_af_tile_stats(reinterpret_cast<img_af_tile_stats_t*>(a)); }
int op_dzoom_status(uintptr_t a, uintptr_t) { return img_dzoom_get_status(reinterpret_cast<img_dzoom_status_t*>(a)); }
int op_dzoom_words(uintptr_t a, uintptr_t) { return img_dzoom_get_words(reinterpret_cast<img_dzoom_words_t*>(a)); }
int op_dzoom_request(uintptr_t a, uintptr_t) {
  return img_dzoom_post_request(reinterpret_cast<const img_dzoom_req_t*>(a));
}
int op_dzoom_stop(uintptr_t, uintptr_t) { return img_dzoom_stop(); }
// The lens read-outs hand on the lens driver's own records: the lens information (both forms: the
// calibrations take the optics, the focus tuning the zoom and focus parameters of the one record),
// the zoom status (16 bytes; the zoom position is the word at 4), the focus status, the iris status.
// The fixed lens answers with its fixed values, which say it has no zoom, focus or iris to move.
int op_lens_iris_range(uintptr_t a, uintptr_t) {
  uint8_t range[10] = {};
  img_get_lens_info(range);
  return put(a, range);
}
template <typename T, auto get>
int op_lens_record(uintptr_t a, uintptr_t) {
  T record{};
  get(&record);
  return put(a, record);
}
// {zoom, focus} in motor steps; a lens that cannot tell stands at 0, 0.
int op_lens_position(uintptr_t a, uintptr_t) {
  uint32_t pos[2] = {};
  if (lens_get_position(&pos[0], &pos[1]) != 0) pos[0] = pos[1] = 0;
  return put(a, pos);
}
// The zoom scan runs in the caller's task (the scan application's) until its steps are done or a
// stage reboots the board: {input mode, LCD mode, current settings}.
int op_dzscan(uintptr_t a, uintptr_t) {
  if (!a) return -1;
  const auto* p = reinterpret_cast<const uint8_t*>(a);
  return img_dzscan_test(p[0], p[1], p[2]);
}
// The calibrations run in the caller's (the calibration framework's) task.
int op_lens_calibrate(uintptr_t a, uintptr_t b) {
  return img_lens_calibrate(static_cast<uint8_t>(a), reinterpret_cast<img_cal_request*>(b));
}

// The colour adjustment (8 bytes) and the still burst record (6 bytes) as they are kept.
int op_get_colour_adjust(uintptr_t a, uintptr_t) { return put(a, img_colour.adjust); }
int op_get_burst(uintptr_t a, uintptr_t) { return put(a, img_burst_record); }
int op_still_summary(uintptr_t a, uintptr_t) { return img_still_summary(reinterpret_cast<img_still_summary_t*>(a)); }
int op_register_aaa(uintptr_t a, uintptr_t) {
  return img_register_aaa_callbacks(reinterpret_cast<const img_aaa_callbacks_t*>(a));
}
// A byte and a 14-byte block no request of the Image Manager takes: refused, nothing posted.
int op_refused(uintptr_t, uintptr_t) { return -1; }
int op_aaa_config_word(uintptr_t a, uintptr_t) {
  aaa_outside.config_word = static_cast<int16_t>(a);
  return 0;
}
// The sensor's auxiliary value of an index into the u16 at b (the driver fills it where it has one).
int aux_value(uint32_t index, uint16_t* out) {
  uint32_t first = index, second = *out;
  const int r = sensor_get_aux_info(&first, &second);
  *out = static_cast<uint16_t>(second);
  return r;
}
int op_sensor_aux(uintptr_t a, uintptr_t b) {
  if (!b) return -1;
  aux_value(static_cast<uint8_t>(a), reinterpret_cast<uint16_t*>(b));
  return 0;
}
// The current mode's AE index (a byte) and its auxiliary value.
int op_ae_index_aux(uintptr_t a, uintptr_t b) {
  if (!a || !b) return -1;
  const uint8_t mode = img_kernel_state.mode;
  const uint8_t index = static_cast<uint8_t>(mode < std::size(img_aaa.ev_word) ? img_aaa.ev_word[mode] : 0);
  *reinterpret_cast<uint8_t*>(a) = index;
  return aux_value(index, reinterpret_cast<uint16_t*>(b));
}
int op_agc_by_index(uintptr_t a, uintptr_t) { return img_set_agc_by_index(static_cast<uint16_t>(a)); }
int op_gain_area(uintptr_t a, uintptr_t) { return img_get_gain_area(reinterpret_cast<uint8_t*>(a)); }
// The histograms: a = {n, out count, out bins} for the luma, {n, out count, out red, green, blue} for
// the colours, in words of an address's width.
int op_luma_histogram(uintptr_t a, uintptr_t) {
  if (!a) return -1;
  const auto* w = reinterpret_cast<const uintptr_t*>(a);
  return img_luma_histogram(static_cast<uint8_t>(w[0]), reinterpret_cast<uint32_t*>(w[1]),
                            reinterpret_cast<uint32_t*>(w[2]));
}
int op_colour_histograms(uintptr_t a, uintptr_t) {
  if (!a) return -1;
  const auto* w = reinterpret_cast<const uintptr_t*>(a);
  return img_colour_histograms(static_cast<uint8_t>(w[0]), reinterpret_cast<uint32_t*>(w[1]),
                               reinterpret_cast<uint32_t*>(w[2]), reinterpret_cast<uint32_t*>(w[3]),
                               reinterpret_cast<uint32_t*>(w[4]));
}
int op_af_windows(uintptr_t a, uintptr_t) { return img_af_window_values(reinterpret_cast<uint32_t*>(a)); }
// 402 bytes of the video-source record that nothing writes: they read as zeros.
constexpr uint32_t IMG_SOURCE_SPARE_BYTES = 402;
int op_source_spare(uintptr_t a, uintptr_t) {
  if (!a) return -1;
  memset(reinterpret_cast<void*>(a), 0, IMG_SOURCE_SPARE_BYTES);
  return 0;
}
int op_raw_buffer_addr(uintptr_t a, uintptr_t) { return put(a, img_get_raw_buffer_record().a); }
int op_get_flash_offset(uintptr_t a, uintptr_t) { return put(a, img_flash_offset); }
int op_set_flash_offset(uintptr_t a, uintptr_t) {
  img_flash_offset = static_cast<uint32_t>(a);
  return 0;
}
// The zoom to position a, the lens information's upper zoom position its limit.
int op_zoom_position(uintptr_t a, uintptr_t) {
  lens_info li{};
  lens_get_info(&li);
  lens_zoom_to(static_cast<uint16_t>(a), li.ranges[4]);
  return 0;
}
int op_set_source_word(uintptr_t a, uintptr_t) {
  aaa_outside.source_word = static_cast<int16_t>(a);
  return 0;
}
int op_get_source_word(uintptr_t a, uintptr_t) { return put(a, aaa_outside.source_word); }
int op_aaa_call(uintptr_t a, uintptr_t b) {
  aaa_call(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
  return 0;
}
int op_aaa_command(uintptr_t a, uintptr_t) {
  aaa_command(static_cast<uint32_t>(a));
  return 0;
}
// The switch is kept for every mode; the DSP takes it when it can (outside its encode mode at the start).
int op_shading_enable(uintptr_t a, uintptr_t) {
  img_set_lens_shading_enable(static_cast<uint8_t>(a));
  return 0;
}
int op_set_flip(uintptr_t a, uintptr_t) { return img_set_flip(static_cast<uint32_t>(a)); }
int op_kernel_start(uintptr_t, uintptr_t) {
  img_kernel_start();
  return 0;
}
int op_aaa_hook(uintptr_t, uintptr_t) {
  img_aaa_command_hook();
  return 0;
}
int op_init_still_exif(uintptr_t, uintptr_t) {
  img_init_still_exif();
  return 0;
}
// The stabilisation switch runs in the caller's task and waits there for the window change.
int op_stabiliser_switch(uintptr_t a, uintptr_t) {
  constexpr mw_cmd_t REC_GET_STATE = 0xBA002003;
  const int32_t state =
      mw_recorder_func(REC_GET_STATE, static_cast<uintptr_t>(static_cast<uint32_t>(mw_cur_recorder)), 0);
  return img_eis_switch(static_cast<uint8_t>(a) != 0, state);
}
int op_gyro_info(uintptr_t a, uintptr_t) { return img_gyro_info(reinterpret_cast<uint8_t*>(a)); }
int op_gyro_calibrate(uintptr_t a, uintptr_t b) {
  return img_gyro_calibrate(static_cast<uint8_t>(a), reinterpret_cast<img_cal_request*>(b));
}

#define POST(w, code, wa, wb) \
  { w, code, wa, wb, 0, nullptr, nullptr }
#define POSTN(w, code, n) \
  { w, code, W_NONE, W_NONE, n, nullptr, nullptr }
#define DIRECT(w, op) \
  { w, 0, W_NONE, W_NONE, 0, nullptr, op }

const img_cmd_case g_cases[] = {
    POST(0xB6000810, IMGR_SENSOR_POWER, W_U8, W_NONE),
    DIRECT(0xB6000812, op_vin_info),
    DIRECT(0xB6000813, op_dump_video_raw),
    DIRECT(0xB6000814, op_dump_still_raw),
    DIRECT(0xB6000815, op_dump_video_frame),
    DIRECT(0xB6000816, op_dump_still_frame),
    DIRECT(0xB6000820, op_load_colour),
    DIRECT(0xB6000821, op_load_aaa),
    DIRECT(0xB6000822, op_load_video_filter),
    DIRECT(0xB6000823, op_load_still_filter),
    POST(0xB6000824, IMGR_BLACK_LEVEL, W_NONE, W_NONE),
    POST(0xB6000825, IMGR_BAD_PIXEL, W_U8, W_NONE),
    DIRECT(0xB6000826, op_bpc_map_addr),
    DIRECT(0xB6000827, op_boost_off),
    DIRECT(0xB6000828, op_awb_calibrate),
    POST(0xB6000829, IMGR_LENS_SHADING_REC, W_U8, W_NONE),
    POST(0xB600082A, IMGR_NOISE_LEVEL, W_U8, W_NONE),
    POST(0xB600082B, IMGR_RGB2RGB, W_U8, W_NONE),
    {0xB600082C, IMGR_IMG_GAMMA, W_U8, W_NONE, 0, "snd_mqueue IMGR_IMG_GAMMA", nullptr},
    POST(0xB600082D, IMGR_RGB2YUV, W_U8, W_NONE),
    POST(0xB600082E, IMGR_COLOUR_ADJUST, W_NONE, W_NONE),
    POST(0xB600082F, IMGR_BRIGHTNESS, W_S16, W_NONE),
    POST(0xB6000830, IMGR_CONTRAST, W_U16, W_NONE),
    POST(0xB6000831, IMGR_SATURATION, W_U16, W_NONE),
    POST(0xB6000832, IMGR_HUE, W_S16, W_NONE),
    POST(0xB6000833, IMGR_COLOUR_EFFECT, W_U8, W_NONE),
    POST(0xB6000834, IMGR_LUMA_SHARPNESS, W_NONE, W_NONE),
    POST(0xB6000835, IMGR_CFA_NOISE_FILTER, W_NONE, W_NONE),
    POST(0xB6000836, IMGR_DGAIN_SAT_LEVEL, W_U16, W_NONE),
    POST(0xB6000837, IMGR_CHROMA_MEDIAN, W_U8, W_NONE),
    POST(0xB6000838, IMGR_LUMA_DIR_FILTER, W_U8, W_NONE),
    POST(0xB6000839, IMGR_RESAMPLER_BW, W_NONE, W_NONE),
    POST(0xB600083A, IMGR_CFA_LEAKAGE, W_NONE, W_NONE),
    POST(0xB600083B, IMGR_RAW_CAPTURE_PARAMS, W_NONE, W_NONE),
    DIRECT(0xB6000840, op_bpc_load),
    DIRECT(0xB6000841, op_bpc_save),
    DIRECT(0xB6000844, op_get_aaa_window),
    DIRECT(0xB6000845, op_get_colour_adjust),
    POST(0xB6000847, IMGR_BURST, W_NONE, W_NONE),
    DIRECT(0xB6000848, op_get_burst),
    DIRECT(0xB6000849, op_select_source),
    POST(0xB600084A, IMGR_LENS_SHADING, W_NONE, W_NONE),
    DIRECT(0xB600084B, op_raw_encode),
    DIRECT(0xB600084D, op_set_aaa_param),
    DIRECT(0xB600084E, op_get_aaa_param),
    DIRECT(0xB600084F, op_set_black_level),
    POST(0xB6000850, IMGR_SET_MODE, W_U8, W_U16),
    DIRECT(0xB6000851, op_get_mode),
    POST(0xB6000852, IMGR_AAA_STAT_SWITCH, W_U8, W_NONE),
    DIRECT(0xB6000853, op_stat_fetch),
    DIRECT(0xB6000854, op_still_summary),
    POSTN(0xB6000855, IMGR_SPARE_BYTE, 1),
    DIRECT(0xB6000856, op_register_aaa),
    POST(0xB6000857, IMGR_AAA_ENABLE, W_NONE, W_NONE),
    POST(0xB6000858, IMGR_AE_CONTROL, W_NONE, W_NONE),
    DIRECT(0xB6000859, op_get_ae_control),
    DIRECT(0xB600085A, op_refused),
    DIRECT(0xB600085B, op_aaa_config_word),
    DIRECT(0xB600085C, op_ae_off),
    POST(0xB600085D, IMGR_SHUTTER, W_U16, W_NONE),
    DIRECT(0xB600085E, op_sensor_aux),
    POST(0xB600085F, IMGR_AGC_INDEX, W_U16, W_NONE),
    DIRECT(0xB6000860, op_ae_index_aux),
    POST(0xB6000861, IMGR_DGAIN_2, W_S16, W_NONE),
    DIRECT(0xB6000862, op_get_dgain2),
    POST(0xB6000863, IMGR_AE_TABLE, W_NONE, W_NONE),
    POST(0xB6000864, IMGR_AWB_MODE, W_U8, W_NONE),
    DIRECT(0xB6000865, op_get_awb_mode),
    POST(0xB6000866, IMGR_WB_GAIN, W_U8, W_NONE),
    DIRECT(0xB6000867, op_get_wb_gain),
    DIRECT(0xB6000868, op_awb_summary),
    DIRECT(0xB6000869, op_set_colour_record),
    DIRECT(0xB600086A, op_get_colour_record),
    POST(0xB600086B, IMGR_COLOR_TEMP_SHIFT, W_U32, W_NONE),
    DIRECT(0xB600086C, op_get_ct_shift),
    POST(0xB600086D, IMGR_AWB_TABLE, W_NONE, W_NONE),
    DIRECT(0xB600086E, op_get_exposure_current),
    DIRECT(0xB600086F, op_get_exposure_still),
    DIRECT(0xB6000870, op_agc_by_index),
    POST(0xB6000871, IMGR_AE_TILES, W_U8, W_NONE),
    POST(0xB6000872, IMGR_AE_CURVE, W_NONE, W_NONE),
    DIRECT(0xB6000873, op_set_aux_colour),
    DIRECT(0xB6000874, op_get_aux_colour),
    DIRECT(0xB6000875, op_gain_area),
    DIRECT(0xB6000876, op_tile_summary),
    DIRECT(0xB6000877, op_luma_histogram),
    DIRECT(0xB6000878, op_colour_histograms),
    POST(0xB6000879, IMGR_AF_CONTROL, W_NONE, W_NONE),
    DIRECT(0xB600087A, op_get_af_control),
    POST(0xB600087B, IMGR_AF_TILES, W_U8, W_NONE),
    POST(0xB600087C, IMGR_AF_TABLE, W_NONE, W_NONE),
    DIRECT(0xB600087D, op_af_tile_stats),
    DIRECT(0xB600087E, op_af_windows),
    DIRECT(0xB6000881, op_get_ev_limit),
    DIRECT(0xB6000882, op_set_ev_limit),
    POST(0xB6000883, IMGR_AAA_DEBUG_STAT, W_NONE, W_NONE),
    DIRECT(0xB6000884, op_get_stat_debug),
    DIRECT(0xB6000885, op_get_aaa_enable),
    DIRECT(0xB6000886, op_get_ae_values),
    DIRECT(0xB6000887, op_set_ae_option),
    DIRECT(0xB6000888, op_get_ae_option),
    DIRECT(0xB6000889, op_set_colour_style),
    DIRECT(0xB600088A, op_get_colour_style),
    DIRECT(0xB600088B, op_source_spare),
    DIRECT(0xB600088C, op_raw_buffer_addr),
    DIRECT(0xB600088D, op_get_flash_offset),
    DIRECT(0xB600088E, op_set_flash_offset),
    POSTN(0xB6000890, IMGR_LENS_INIT, 10),
    POST(0xB6000891, IMGR_LENS_PARK, W_NONE, W_NONE),
    DIRECT(0xB6000892, op_lens_iris_range),
    POST(0xB6000893, IMGR_IRIS, W_U16, W_NONE),
    DIRECT(0xB6000894, (op_lens_record<lens_iris_status, lens_get_iris_status>)),
    DIRECT(0xB6000895, (op_lens_record<lens_info, lens_get_info>)),
    POST(0xB6000896, IMGR_ZOOM_MOVE, W_NONE, W_NONE),
    POST(0xB6000897, IMGR_ZOOM_STOP, W_NONE, W_NONE),
    POST(0xB6000898, IMGR_ZOOM_HOME, W_NONE, W_NONE),
    DIRECT(0xB6000899, (op_lens_record<lens_zoom_status, lens_get_zoom_status>)),
    DIRECT(0xB600089A, (op_lens_record<lens_info, lens_get_info>)),
    DIRECT(0xB600089B, (op_lens_record<lens_focus_status, lens_get_focus_status>)),
    DIRECT(0xB600089C, op_lens_position),
    POST(0xB600089D, IMGR_FOCUS_MOVE, W_NONE, W_NONE),
    POST(0xB600089E, IMGR_FOCUS_STOP, W_NONE, W_NONE),
    DIRECT(0xB600089F, op_none),
    POST(0xB60008A0, IMGR_FOCUS_HOME, W_NONE, W_NONE),
    POST(0xB60008A1, IMGR_FLASH_MODE, W_U8, W_NONE),
    DIRECT(0xB60008A2, op_dzoom_words),
    DIRECT(0xB60008A3, op_dzoom_request),
    DIRECT(0xB60008A4, op_dzoom_stop),
    DIRECT(0xB60008A5, op_dzoom_status),
    POST(0xB60008A6, IMGR_SENSOR_REINIT, W_U8, W_NONE),
    DIRECT(0xB60008A7, op_zoom_position),
    DIRECT(0xB60008A9, op_lens_calibrate),
    DIRECT(0xB60008D1, op_stabiliser_switch),
    DIRECT(0xB60008D2, op_gyro_info),
    DIRECT(0xB60008D3, op_gyro_calibrate),
    POST(0xB60008AA, IMGR_NOP_3, W_NONE, W_NONE),
    DIRECT(0xB60008AB, op_set_source_word),
    DIRECT(0xB60008AC, op_get_source_word),
    DIRECT(0xB60008AD, op_aaa_call),
    POST(0xB60008B0, IMGR_SLOW_SHUTTER, W_U8, W_U8),
    POST(0xB60008B1, IMGR_SENSOR_CLK_OFF, W_NONE, W_NONE),
    POST(0xB60008B2, IMGR_SENSOR_CLK_ON, W_NONE, W_NONE),
    DIRECT(0xB60008B3, op_sensor_query),
    DIRECT(0xB60008B4, op_vignette_calibrate),
    DIRECT(0xB60008B5, op_shading_enable),
    DIRECT(0xB60008B6, op_black_level_calibrate),
    DIRECT(0xB60008B7, op_set_wb_scale),
    DIRECT(0xB60008B8, op_get_wb_scale),
    DIRECT(0xB60008B9, op_set_flip),
    DIRECT(0xB60008C0, op_get_table_a),
    DIRECT(0xB60008C1, op_ext_switch<1>),
    DIRECT(0xB60008C2, op_ext_switch<2>),
    DIRECT(0xB60008C3, op_get_tables_ab),
    DIRECT(0xB60008C4, op_ext_call),
    DIRECT(0xB60008C5, op_ext_register),
    POST(0xB60008C6, IMGR_TABLE_A, W_NONE, W_NONE),
    POST(0xB60008C7, IMGR_TABLE_AB, W_NONE, W_NONE),
    DIRECT(0xB60008C8, op_ext_ids),
    DIRECT(0xB60008E0, op_post_any),
    DIRECT(0xB60008F0, op_dzscan),
    DIRECT(0xB6000900, op_kernel_start),
    DIRECT(0xB6000901, op_set_raw_target),
    DIRECT(0xB6000902, op_aaa_hook),
    DIRECT(0xB6000903, op_init_still_exif),
    DIRECT(0xB6001601, op_aaa_command),
};

const img_cmd_case* case_of(mw_cmd_t word) {
  for (const img_cmd_case& c : g_cases)
    if (c.word == word) return &c;
  return nullptr;
}

int sensor_init() {
  g_enable = 0;
  img_mgr_init();
  return 0;
}
int sensor_enable(uintptr_t, uintptr_t) {
  g_enable = 1;
  return 0;
}
int sensor_disable(uintptr_t, uintptr_t) {
  g_enable = 0;
  return 0;
}
int sensor_param(uintptr_t id, uintptr_t) {
  printk("QUVO_SENSOR_IMG didn't have parameter %d", static_cast<int>(id));
  return -1;
}
int sensor_status() {
  printk("QUVO_SENSOR_IMG didn't implement status()");
  return -1;
}
int sensor_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  const img_cmd_case* c = case_of(cmd);
  if (!c) {
    printk("QUVO_SENSOR_IMG: unknown command %X", cmd);
    return -1;
  }
  return c->op ? c->op(a, b) : post(*c, a, b);
}

}   // namespace

const mw_impl_ops_t img_sensor_rec = {
    sensor_init, {sensor_enable, sensor_disable, sensor_param, sensor_param}, sensor_func, sensor_status};
