// The tuning tool's records: read from the layer's own state where it keeps one, else stored here as
// last set. Setters store first, then hand the setting to the DSP.
#include "img_tuning.h"

#include <cstring>

#include "aaa/aaa.h"
#include "idsp/img_dsp.h"
#include "img_bpc.h"
#include "img_frame.h"
#include "img_kernel.h"
#include "img_shading.h"
#include "io.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/dsp_types.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// Every member starts at zero, so a getter that reads one before its setter has run hands out
// zeros. In the members with two elements, index 0 is the still copy and 1 the video copy, the
// numbering pick() gives.
struct tuning_records {
  uint8_t stat_setup[80] = {};
  uint8_t vin_offsets[8] = {};
  img_shading_rec_t window[2] = {};   // the host's record (on the layer's own tables) until applied
  uint8_t p82b[2][18] = {}, p82c[2][1540] = {}, p82d[2][24] = {};
  uint8_t param8[8] = {};
  uint8_t luma_sharpness[11] = {};
  uint8_t cfa_noise[10] = {};
  uint16_t dgain_sat = 0;
  uint8_t chroma_median = 0, luma_dir = 0;
  uint8_t resampler[2] = {};
  uint8_t param9[9] = {};
  uint8_t raw_desc[20] = {};
};
tuning_records g_tune;
// The tables a host's window record brings, in DRAM for the DSP: four for the still record, four for
// the video one, gain 1 until a host writes them (taken from the cached pool at the first use).
uint8_t* g_window_tables;

// Low byte first, one byte at a time, so the target may sit at an odd offset. Bits above 16 are
// dropped, which put32 relies on: 0x12345678 goes out as 78 56 34 12.
void put16(uint8_t* p, uint32_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, v), put16(p + 2, v >> 16); }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// A one-value setting: kept, then sent as the DSP command's word.
template <typename T>
int store_and_send(T* kept, T value, int (*send)(const uint32_t*)) {
  *kept = value;
  // The senders read a full 32-bit word through the pointer, while T may be a single byte; the
  // value is widened here so that they do not read past it.
  uint32_t word = value;
  return send(&word);
}
// Just the low byte of the selector counts: 4 and 0x104 both give 0, the still copy, while 0, 1 or
// 5 give 1, the video copy.
int pick(int selector) { return (selector & 0xff) == IMG_TUNE_STILL ? 0 : 1; }

}   // namespace

// The record is cleared first, so a failed status read leaves 20 zero bytes along with the -1, and
// the bytes that carry no field stay zero.
int img_get_sensor_summary(uint8_t out[20]) {
  memset(out, 0, 20);
  sensor_status_t st{};
  if (sensor_get_status(&st) != 0) return -1;
  put16(out, SENSOR_CHIP_ID);
  put16(out + 2, st.full_width);
  put16(out + 4, st.full_height);
  out[6] = st.header[6];   // the Bayer pattern
  put32(out + 8, st.decimation_code);
  return 0;
}

int img_get_preview_planes(img_preview_planes_t* out) {
  uint32_t y = 0, uv = 0, pitch = 0;
  dsp_get_preview_pic_info(&y, &uv, &pitch);
  *out = img_preview_planes_t{};
  // A nonzero pitch protects the division below, and uv > y keeps the unsigned difference from
  // wrapping.
  bool shown = y && uv && y != DSP_NO_ADDR && uv != DSP_NO_ADDR && pitch && uv > y;
  if (!shown) return -1;
  *out = img_preview_planes_t{arm_addr(y), arm_addr(uv), pitch, (uv - y) / pitch};
  // The row count comes from the distance of the planes: with pitch 720 and chroma 345600 bytes
  // after luma there are 480 rows, so the chroma plane needs 720 * 240 bytes inside DRAM. When
  // this check fails *out is already filled, so a caller has to go by the return value.
  return dram_contains(dram_ptr(out->uv), pitch * (out->rows / 2)) ? 0 : -1;
}

// Succeeds even when a source has nothing to give: without a shown preview the first three words
// stay zero, without a sensor status the two size words do.
int img_get_picture_geometry(uint8_t out[32]) {
  memset(out, 0, 32);
  img_preview_planes_t p{};
  if (img_get_preview_planes(&p) == 0) {
    put16(out, p.pitch);
    put16(out + 2, p.rows);
    put16(out + 4, p.pitch);
  }
  sensor_status_t st{};
  if (sensor_get_status(&st) == 0) put16(out + 8, st.full_width), put16(out + 10, st.full_height);
  return 0;
}

// The five words are written whatever the lens driver answers; its result is passed on for the
// caller to judge.
int img_get_lens_info(uint8_t out[10]) {
  lens_iris_status s{};
  int r = lens_get_iris_status(&s);
  for (int i = 0; i < 5; i++) put16(out + 2 * i, s.values[i]);
  return r;
}

int img_get_aaa_state(uint8_t out[20]) { return img_get_aaa_state_sel(0, out); }
// The selector is not the one pick() takes: 2 chooses the second exposure record and any other
// value, 4 included, the first.
int img_get_aaa_state_sel(int selector, uint8_t out[20]) {
  memset(out, 0, 20);
  const img_aaa_state_t& a = img_aaa;
  // Copied straight from memory, so the order and size of what img_aaa holds from enable on is
  // part of the wire layout.
  memcpy(out, &a.enable, 8);
  memcpy(out + 8, a.running, 3);
  const img_exposure_rec& e = a.exposure[selector == 2 ? 1 : 0];
  put16(out + 12, static_cast<uint16_t>(e.shutter_index));
  put16(out + 14, e.gain_index);
  put16(out + 16, e.dgain);
  out[18] = a.awb_mode;
  return 0;
}

int img_get_aaa_statistics(uint8_t out[2560]) {
  memset(out, 0, 2560);
  // Static, so one buffer serves all callers and two calls must not overlap.
  static img_aaa_stat_buf_t buf;
  if (img_aaa_stat_fetch(&buf) != 0) return -1;
  memcpy(out, buf.bytes, sizeof buf.bytes);
  return 0;
}

// The live setup is laid over the stored record first, so a change made elsewhere in the layer
// shows up here. The structure must not outgrow the 80 bytes.
int img_get_aaa_stat_setup(uint8_t out[80]) {
  memcpy(g_tune.stat_setup, &img_aaa_stat_setup, sizeof img_aaa_stat_setup);
  memcpy(out, g_tune.stat_setup, 80);
  return 0;
}
int img_set_aaa_stat_setup(const uint8_t rec[80]) {
  memcpy(g_tune.stat_setup, rec, 80);
  int obj = img_aaa_stat_setup.obj_id;   // the statistics object stays the layer's own
  memcpy(&img_aaa_stat_setup, rec, sizeof img_aaa_stat_setup);
  img_aaa_stat_setup.obj_id = obj;
  // The three enables are passed as they stand, so the new setup goes along without switching any
  // statistics on or off.
  return img_aaa_stat_enable(img_aaa_stat_state.aeawb_enabled, img_aaa_stat_state.af_enabled,
                             img_aaa_stat_state.histogram_enabled);
}

// Gains scale red and blue to green, with 1024 as 1.0: sums of r 200, g 400, b 320 give 2048,
// 1024, 1280. Both the current and the video gains are replaced.
int img_set_wb_from_tile(uint32_t tile) {
  const img_aaa_state_t& a = img_aaa;
  uint32_t r = 0, g = 0, b = 0;
  auto add = [&](uint32_t t) {
    if (t < a.tile_count && a.tile_valid[t]) r += a.tile_r[t], g += a.tile_g[t], b += a.tile_b[t];
  };
  if (tile == 10001) {
    // The four tiles around the centre of the grid.
    uint32_t rows = a.grid[0], cols = a.grid[1];
    // On a grid of 8 rows and 12 columns this adds tiles 41, 42, 53 and 54.
    for (uint32_t dr = 0; dr < 2; dr++)
      for (uint32_t dc = 0; dc < 2; dc++) add((rows / 2 - 1 + dr) * cols + cols / 2 - 1 + dc);
  } else {
    add(tile);
  }
  // Also the way out for a tile number past the grid or a tile not marked valid: add() skips
  // those, and the sums stay zero.
  if (!r || !g || !b) return -1;
  img_wb_gains_t gains{static_cast<uint16_t>(1024ull * g / r), 1024, static_cast<uint16_t>(1024ull * g / b)};
  img_aaa.wb_current = gains;
  img_aaa.wb_video = gains;
  return 0;
}

int img_get_vin_offsets(uint8_t out[8]) { return memcpy(out, g_tune.vin_offsets, 8), 0; }
int img_set_vin_offsets(const uint8_t rec[8]) { return memcpy(g_tune.vin_offsets, rec, 8), 0; }

// With no page for the video mode the record is all zeros and the result still 0.
int img_get_bpc_record(uint8_t out[72]) {
  memset(out, 0, 72);
  int p = img_bpc_page_of(1);
  if (p >= 0) out[0] = img_bpc_corr[p].strength;
  return 0;
}

// The kernel's lens-shading record of the selector's mode is the 3A window record.
int img_get_aaa_window(int selector, uint8_t out[24]) {
  memcpy(out, pick(selector) == 0 ? &img_shading.still : &img_shading.video, 24);
  return 0;
}
const uint8_t* img_aaa_window_table(int selector, int n) {
  const img_shading_rec_t& r = pick(selector) == 0 ? img_shading.still : img_shading.video;
  uint32_t a = r.gain[n & 3];
  // The whole table has to fit, not just its first byte; the sum is done in 64 bits so that an
  // address near the top of the range cannot wrap past the check.
  return a >= DRAM_BASE && uint64_t{a} - DRAM_BASE + IMG_AAA_WINDOW_TABLE_BYTES <= DRAM_SIZE
             ? static_cast<const uint8_t*>(dram_ptr(a))
             : nullptr;
}
uint8_t* img_aaa_window_write_table(int selector, int n) {
  if (!g_window_tables) {
    VP mem = nullptr;
    if (get_mpl(MEM_POOL_CACHED, 8 * IMG_AAA_WINDOW_TABLE_BYTES, &mem) != E_OK || !mem) return nullptr;
    memset(mem, 0x80, 8 * IMG_AAA_WINDOW_TABLE_BYTES);
    g_window_tables = static_cast<uint8_t*>(mem);
  }
  // Still tables come first: selector 4 with n 2 is table 2, at byte 4096; a video selector with n
  // 1 is table 5, at byte 10240.
  return g_window_tables + (4 * pick(selector) + (n & 3)) * IMG_AAA_WINDOW_TABLE_BYTES;
}
// Bytes 8 to 23 of the host's record are ignored. Nothing reaches the shading yet: the host sets
// the record, fills the tables, then calls img_apply_aaa_window, which uses what was kept here.
int img_set_aaa_window_rec(int selector, const uint8_t rec[24]) {
  img_shading_rec_t& w = g_tune.window[pick(selector)];
  memcpy(&w, rec, 8);
  for (int n = 0; n < 4; n++) {
    uint8_t* t = img_aaa_window_write_table(selector, n);
    if (!t) return -1;
    w.gain[n] = dram_phys(t);
  }
  return 0;
}
int img_apply_aaa_window(int selector) {
  int still = pick(selector) == 0;
  return img_set_lens_shading(still ? IMG_MODE_STILL : IMG_MODE_VIDEO, &g_tune.window[still ? 0 : 1]);
}

int img_get_param82b(int selector, uint8_t out[18]) { return memcpy(out, g_tune.p82b[pick(selector)], 18), 0; }
int img_get_param82c(int selector, uint8_t out[1540]) { return memcpy(out, g_tune.p82c[pick(selector)], 1540), 0; }
int img_get_param82d(int selector, uint8_t out[24]) { return memcpy(out, g_tune.p82d[pick(selector)], 24), 0; }
int img_tune_cmd82b(int selector, const uint8_t rec[18]) { return memcpy(g_tune.p82b[pick(selector)], rec, 18), 0; }
int img_tune_cmd82c(int selector, const uint8_t rec[1540]) { return memcpy(g_tune.p82c[pick(selector)], rec, 1540), 0; }
int img_tune_cmd82d(int selector, const uint8_t rec[24]) { return memcpy(g_tune.p82d[pick(selector)], rec, 24), 0; }

int img_get_aaa_param8(uint8_t out[8]) { return memcpy(out, g_tune.param8, 8), 0; }
int img_set_aaa_param8(const uint8_t rec[8]) { return memcpy(g_tune.param8, rec, 8), 0; }

int img_get_luma_sharpness(uint8_t out[11]) { return memcpy(out, g_tune.luma_sharpness, 11), 0; }
int img_set_luma_sharpness_rec(const uint8_t rec[11]) {
  memcpy(g_tune.luma_sharpness, rec, 11);
  img_luma_sharpness_t s{};
  s.control = rec[0];
  memcpy(s.lp_coef, rec + 1, 6);
  s.alpha_max_pos = rec[7];
  s.alpha_max_neg = rec[8];
  // The threshold starts at odd offset 9, so it is put together from bytes rather than read as a
  // word.
  s.thresh_gradient = get16(rec + 9);
  return img_set_luma_sharpness(&s);
}

int img_get_cfa_noise_filter(uint8_t out[10]) { return memcpy(out, g_tune.cfa_noise, 10), 0; }
int img_set_cfa_noise_filter_rec(const uint8_t rec[10]) {
  memcpy(g_tune.cfa_noise, rec, 10);
  cfa_noise_filter_req f{rec[0], rec[1], rec[2], rec[3], get16(rec + 4), get16(rec + 6), get16(rec + 8)};
  return img_set_cfa_noise_filter(&f);
}

int img_get_dgain_sat_level(uint16_t* out) { return *out = g_tune.dgain_sat, 0; }
int img_set_dgain_sat_level_value(uint16_t level) {
  return store_and_send(&g_tune.dgain_sat, level, img_set_dgain_sat_level);
}
int img_get_chroma_median(uint8_t* out) { return *out = g_tune.chroma_median, 0; }
int img_set_chroma_median(uint8_t enable) {
  return store_and_send(&g_tune.chroma_median, enable, img_set_chroma_median_filter);
}
int img_get_luma_dir_filter(uint8_t* out) { return *out = g_tune.luma_dir, 0; }
int img_set_luma_dir_filter(uint8_t strength) {
  return store_and_send(&g_tune.luma_dir, strength, img_set_luma_direction_filter);
}
int img_get_resampler_bw(uint8_t out[2]) { return memcpy(out, g_tune.resampler, 2), 0; }
int img_set_resampler_bw(uint8_t luma, uint8_t chroma) {
  g_tune.resampler[0] = luma, g_tune.resampler[1] = chroma;
  // The pair is already stored at this point, so after a refusal the getter returns values that
  // were not sent to the DSP.
  if (luma > 20 || chroma > 20) {
    printk("Legal value is 0 - 20");
    return -1;
  }
  return img_set_main_resampler_bandwidth(luma, chroma);
}
int img_get_param9(uint8_t out[9]) { return memcpy(out, g_tune.param9, 9), 0; }
int img_set_cfa_leakage_rec(const uint8_t rec[9]) {
  memcpy(g_tune.param9, rec, 9);
  cfa_leakage_filter_req f{rec[0], rec[1], rec[2], rec[3], get16(rec + 4), get16(rec + 6), rec[8]};
  return img_set_cfa_leakage_filter(&f);
}

int img_set_raw_pic_desc(const uint8_t rec[20]) { return memcpy(g_tune.raw_desc, rec, 20), 0; }
int img_get_raw_pic_desc(uint8_t out[20]) { return memcpy(out, g_tune.raw_desc, 20), 0; }

// Points into the live parameter sets, not at a copy: a write through it changes them in place.
// Any table number but 0 gives the second set.
uint8_t* aaa_param_table(int table) { return reinterpret_cast<uint8_t*>(&iq_sets[table == 0 ? 0 : 1]); }

int img_set_exposure(int selector, const uint8_t rec[14]) {
  img_exposure_rec e{};
  // Copied into a structure of its own, so rec needs no alignment; the structure must not be
  // larger than the 14 bytes. No copy is kept in g_tune.
  memcpy(&e, rec, sizeof e);
  return img_apply_exposure(pick(selector) == 0 ? IMG_MODE_STILL : IMG_MODE_VIDEO, &e);
}
