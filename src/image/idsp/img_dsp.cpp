// The image-DSP parameter interface. A gate says when the DSP takes image commands: in its encode
// modes, and (for most) while the DSP interface builds its default command list, whose commands
// become part of the DSP's boot configuration.
#include "img_dsp.h"

#include <cstring>

#include "io.h"
#include "src/dsp/dsp_cmd.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/dsp_types.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/system/printk.h"

// Shared by the statistics calls below: the geometry calls mark a geometry as taken and record its
// tile count, img_aaa_stat_enable keeps what is switched on, and the fetch uses both to size its
// copies.
img_aaa_stat_state_t img_aaa_stat_state;
// The one set-up record, always sent whole. AE/AWB and AF each rewrite only their own fields, so
// the two geometries may come in either order, but obj_id is common to both: the geometry call
// made last names the buffer.
aaa_statistics_setup_req img_aaa_stat_setup;

namespace {

constexpr uint8_t OP_MODE_5 = 5;
constexpr uint8_t THIS_CHIP = 1;
// 2,560 is 0xA00, the size of one DSP statistics block, so an accepted buffer holds whole blocks.
constexpr uint32_t STAT_BUFFER_UNIT = 2560;
constexpr int STAT_STREAM_KIND = 6;
// These grid limits go with the fixed block layout: 12 x 8 tiles of 12 bytes fill 0x480 bytes, and
// 8 x 5 tiles of 8 bytes fill the 0x140 after them, up to the histogram at 0x5c0.
constexpr uint16_t AEAWB_MAX_COL = 12, AEAWB_MAX_ROW = 8, AF_MAX_COL = 8, AF_MAX_ROW = 5;
constexpr uint32_t AEAWB_TILE_BYTES = 12, AF_TILE_BYTES = 8;

enum img_gate : uint8_t { GATE_NONE, G1, G2, G3, G4 };

// Asks for the version anew on each call and leaves it in the shared state; only its first byte
// decides.
bool chip_is_ours() {
  dsp_get_chip_version(img_aaa_stat_state.chip_version);
  return img_aaa_stat_state.chip_version[0] == THIS_CHIP;
}

// G1 and G2 also open while the default list is being built, G3 and G4 do not; G2 and G3 add the
// chip check. GATE_NONE falls to the default case and is open in every mode.
bool open(img_gate g) {
  uint8_t mode = dsp_get_op_mode();
  bool encode = mode == ENCODE_MODE;
  bool list = dsp_default_mode_on();
  switch (g) {
    case G1: return encode || mode == OP_MODE_5 || list;
    case G2: return chip_is_ours() && (encode || list);
    case G3: return chip_is_ours() && encode;
    case G4: return encode || mode == OP_MODE_5;
    default: return true;
  }
}

// The DSP's 13-, 11- and 9-bit two's complement; false when v lies outside what the width holds.
bool fold(int16_t v, int limit, uint16_t* out) {
  // The range is symmetric, so with a limit of 4095 the value -4096 is refused as well. A negative
  // value wraps by twice limit + 1: -1 becomes -1 + 8192 = 8191, thirteen one bits. On refusal out
  // is not written.
  if (v < -limit || v > limit) return false;
  *out = static_cast<uint16_t>(v < 0 ? v + 2 * (limit + 1) : v);
  return true;
}

// Writes the low byte first, one byte at a time, so the target needs no alignment.
void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

// The state keeps its enables as AE/AWB, AF, histogram, while the command takes the histogram
// before AF; hence the order 0, 2, 1.
int setup_command() {
  const uint8_t* e = img_aaa_stat_state.enable;
  return dsp_cmd_aaa_statistics_setup(&img_aaa_stat_setup, e[0], e[2], e[1]);
}

// Geometry calls: the buffer a whole number of 2,560-byte units, the DSP able to take the set-up.
bool geometry_allowed(uint32_t obj) {
  // An empty buffer would pass the remainder test (0 % 2560 is 0), so lengths of 0 and below are
  // refused first. 5,120 bytes pass, 4,000 do not.
  int64_t len = iavobj_get_bits_buf_len(static_cast<int>(obj));
  if (len <= 0 || len % STAT_BUFFER_UNIT != 0) return false;
  return dsp_get_op_mode() == ENCODE_MODE || dsp_default_mode_on();
}

}   // namespace

// ---- image parameter commands ----

int img_set_bad_pixel_correct_setup(const bad_pixel_correct_req* rec) {
  // The pattern of most setters here: the pointer is tested before the gate, a null or a closed
  // gate gives -1 with nothing sent, and otherwise the result is that of the command builder.
  return rec && open(G1) ? dsp_cmd_bad_pixel_correct_setup(rec) : -1;
}
int img_set_bad_pixel_mask_crop(const img_bpc_mask_crop_t* rec) {
  return rec && open(G1) ? dsp_cmd_bad_pixel_mask_crop(rec->enable, rec->offset_horiz, rec->offset_vert) : -1;
}
int img_set_vignette_compensation(const vignette_req* rec) {
  return rec && open(G1) ? dsp_cmd_vignette_compensation(rec) : -1;
}
int img_set_rgb_gain(const rgb_gain_req* rec) { return rec && open(G1) ? dsp_cmd_rgb_gain_adjust(rec) : -1; }
// Unlike the RGB to YUV matrix, the nine values are not range-checked: each goes out as its full
// 16-bit two's complement.
int img_set_rgb_to_rgb(const int16_t matrix_values[9]) {
  if (!matrix_values || !open(G1)) return -1;
  uint8_t m[18];
  for (int i = 0; i < 9; i++) put16(m + 2 * i, static_cast<uint16_t>(matrix_values[i]));
  return dsp_cmd_rgb_to_rgb_setup(m);
}
int img_set_gamma_curve(const uint8_t* curves) { return curves && open(G2) ? dsp_cmd_gamma_curve_setup(curves) : -1; }

// The caller's record stays as it is: the DSP's form is made on a copy.
int img_set_rgb_to_yuv(const img_rgb_to_yuv_t* rec) {
  if (!rec || !open(G1)) return -1;
  // All twelve values are checked and folded here before any command is built, so one value out of
  // range means nothing is sent.
  uint16_t w[12];
  for (int i = 0; i < 9; i++)
    if (!fold(rec->matrix_values[i], 4095, &w[i])) {
      printk("Exceed rgb to yuv matrix_value range, please check it's value");
      return -1;
    }
  // A limit of 1023 makes this the 11-bit field: an offset of -16 becomes -16 + 2048 = 2032.
  if (!fold(rec->y_offset, 1023, &w[9])) {
    printk("Exceed rgb to yuv y_offset value, please check it's value");
    return -1;
  }
  // The chroma offsets are 9-bit: -128 becomes -128 + 512 = 384.
  if (!fold(rec->u_offset, 255, &w[10])) {
    printk("Exceed rgb to yuv u_offset value, please check it's value");
    return -1;
  }
  if (!fold(rec->v_offset, 255, &w[11])) {
    printk("Exceed rgb to yuv v_offset value, please check it's value");
    return -1;
  }
  uint8_t m[24];
  for (int i = 0; i < 12; i++) put16(m + 2 * i, w[i]);
  return dsp_cmd_rgb_to_yuv_setup(m);
}
// For a record already in the DSP's packed form: 24 bytes, twelve values low byte first. Neither
// the gate nor the ranges are checked on this path.
int img_set_rgb_to_yuv_raw(const uint8_t* rec) { return rec ? dsp_cmd_rgb_to_yuv_setup(rec) : -1; }

int img_set_noise_filter(uint32_t strength) {
  // The limit of 10 holds for this chip only; it is tested before the gate, so a value above it
  // fails in any mode.
  if (chip_is_ours() && strength > 10) return -1;
  return open(G1) ? dsp_cmd_noise_filter_setup(static_cast<uint8_t>(strength)) : -1;
}
int img_set_luma_sharpen(uint32_t strength) {
  if (strength > 5) return -1;
  return open(G1) ? dsp_cmd_luma_sharpen_setup(static_cast<uint8_t>(strength)) : -1;
}
int img_fast_aaa_capture(uint16_t input_image_width, uint16_t input_image_height) {
  // Static storage starts zeroed, so fields not set below are not stack leftovers.
  static fast_aaa_capture_req req;
  if (!open(G1)) return -1;
  req.input_image_width = input_image_width;
  req.input_image_height = input_image_height;
  return dsp_cmd_fast_aaa_capture(&req);
}
int img_set_cfa_leakage_filter(const cfa_leakage_filter_req* rec) {
  return rec && open(G1) ? dsp_cmd_cfa_leakage_filter_setup(rec) : -1;
}
int img_set_slow_shutter_upsampling(uint8_t rate) { return open(G1) ? dsp_cmd_slow_shutter_upsampling(rate) : -1; }
int img_set_cfa_noise_filter(const cfa_noise_filter_req* rec) {
  return rec && open(G1) ? dsp_cmd_cfa_noise_filter_setup(rec) : -1;
}
int img_set_dgain_sat_level(const uint32_t* level) {
  return level && open(G1) ? dsp_cmd_digital_gain_sat_level(*level) : -1;
}
int img_set_chroma_median_filter(const uint32_t* enable) {
  return enable && open(G1) ? dsp_cmd_chroma_median_filter_setup(*enable) : -1;
}
int img_set_luma_direction_filter(const uint32_t* strength) {
  return strength && open(G1) ? dsp_cmd_luma_direction_filter_setup(*strength) : -1;
}
int img_set_luma_sharpness(const img_luma_sharpness_t* rec) {
  if (!rec || !open(G1)) return -1;
  // The command's record is laid out differently from the caller's, so it is filled field by
  // field; the braces zero whatever is not copied.
  luma_sharpness_req req{};
  req.first = rec->control;
  memcpy(req.lp_coef, rec->lp_coef, sizeof req.lp_coef);
  req.alpha_max_pos = rec->alpha_max_pos;
  req.alpha_max_neg = rec->alpha_max_neg;
  req.thresh_gradient = rec->thresh_gradient;
  return dsp_cmd_luma_sharpness_setup(&req);
}
int img_set_main_resampler_bandwidth(uint32_t strength_luma, uint32_t strength_chroma) {
  if (!open(G1)) return -1;
  // The two strengths stand or fall together: one above 20 and neither is sent. The gate comes
  // first, so the message appears only when the DSP would have taken the command.
  if (strength_luma > 20 || strength_chroma > 20) {
    printk("Legal value is 0 - 20");
    return -1;
  }
  return dsp_cmd_main_resampler_bandwidth(static_cast<uint8_t>(strength_luma), static_cast<uint8_t>(strength_chroma));
}
int img_set_cfa_resampler_bandwidth(uint32_t strength) {
  if (!open(G1)) return -1;
  if (strength > 20) {
    printk("Legal value is 0 - 20");
    return -1;
  }
  return dsp_cmd_cfa_resampler_bandwidth(static_cast<uint8_t>(strength));
}
// The debug and special commands and the sensor input below pass no gate, so they go to the
// builder in any mode.
int img_dsp_debug0(const uint32_t* dram_addr) { return dram_addr ? dsp_cmd_debug_0(*dram_addr) : -1; }
int img_dsp_debug1(const uint32_t* dram_addr) { return dram_addr ? dsp_cmd_debug_1(*dram_addr) : -1; }
int img_dsp_special(uint32_t p0, uint32_t p1, uint32_t p2) { return dsp_cmd_special(p0, p1, p2); }
int img_set_sensor_input(const sensor_input_setup_req* rec) { return rec ? dsp_cmd_sensor_input_setup(rec) : -1; }
// G4 leaves out the default list, so this switch cannot become part of the boot configuration.
int img_set_vout_switch_in_eis(uint32_t enable) {
  return open(G4) ? dsp_cmd_vout_switch_in_eis(static_cast<uint8_t>(enable)) : -1;
}
int img_enable_no_delay(uint8_t mask) { return open(G2) ? dsp_nodelay_enable(mask) : -1; }
int img_disable_no_delay(uint8_t mask) { return open(G2) ? dsp_nodelay_disable(mask) : -1; }
int img_nodelay_bayer_pattern(uint32_t bayer_pattern) {
  return open(G3) ? dsp_nodelay_set_bayer_pattern(&bayer_pattern) : -1;
}
int img_nodelay_eis_bad_crop(const uint32_t rec[6]) { return rec && open(G3) ? dsp_nodelay_set_eis_crop(rec) : -1; }
int img_nodelay_wb_gain(const uint32_t rec[4]) {
  if (!rec || !open(G3)) return -1;
  // The builder takes the second green before the odd row's.
  const uint32_t w[4] = {rec[0], rec[2], rec[1], rec[3]};
  return dsp_nodelay_set_wb_gain(w);
}
int img_nodelay_bad_pixel(const uint32_t rec[4]) { return rec && open(G3) ? dsp_nodelay_set_bad_pixel(rec) : -1; }

// ---- AAA statistics ----

namespace {

void copy_aeawb(const img_aeawb_geometry_t& g) {
  aaa_statistics_setup_req& s = img_aaa_stat_setup;
  s.ae_awb_tile_num_col = g.num_col;
  s.ae_awb_tile_num_row = g.num_row;
  s.ae_awb_tile_col_start = g.col_start;
  s.ae_awb_tile_row_start = g.row_start;
  s.ae_awb_tile_width = g.tile_width;
  s.ae_awb_tile_height = g.tile_height;
  s.ae_awb_pix_min_value = g.pix_min_value;
  s.ae_awb_pix_max_value = g.pix_max_value;
  s.ae_awb_tile_rgb_shift = g.rgb_shift;
  s.ae_awb_tile_y_shift = g.y_shift;
  s.ae_awb_tile_min_max_shift = g.min_max_shift;
  // The fetch sizes its copy from this count, so it has to change together with the geometry.
  img_aaa_stat_state.aeawb_tiles = uint32_t{g.num_col} * g.num_row;
}

void copy_af(const img_af_geometry_t& g) {
  aaa_statistics_setup_req& s = img_aaa_stat_setup;
  s.af_tile_num_col = g.num_col;
  s.af_tile_num_row = g.num_row;
  s.af_tile_col_start = g.col_start;
  s.af_tile_row_start = g.row_start;
  s.af_tile_width = g.tile_width;
  s.af_tile_height = g.tile_height;
  s.af_tile_active_width = g.active_width;
  s.af_tile_active_height = g.active_height;
  s.af_tile_focus_value_shift = g.focus_value_shift;
  s.af_tile_y_shift = g.y_shift;
  // On another chip the field keeps the value it had.
  if (chip_is_ours()) s.af_tile_strength = g.strength;
  img_aaa_stat_state.af_tiles = uint32_t{g.num_col} * g.num_row;
}

// A geometry taken: its statistics buffer bound for the DSP, and the set-up sent again when those
// statistics are on.
int geometry_taken(uint32_t* info_set, uint32_t obj, uint32_t enabled) {
  *info_set = 1;
  // Stored before the bind and the send, so a command sent from here already names the new buffer.
  img_aaa_stat_setup.obj_id = static_cast<int>(obj);
  iav_bind_obj(STAT_STREAM_KIND, img_aaa_stat_setup.obj_id);
  // With the statistics off the geometry only waits in the record, to go out with the next set-up
  // command. If sending fails, it still counts as taken.
  return enabled ? setup_command() : 0;
}

}   // namespace

// Fills the record with the largest grids, 12 x 8 and 8 x 5, but sends nothing, binds no buffer
// and marks no geometry as taken: AE/AWB and AF still need their geometry call before they can be
// enabled.
void img_aaa_stat_init() {
  img_aaa_stat_setup = aaa_statistics_setup_req{};
  copy_aeawb({12, 8, 0, 0, 64, 64, 100, 16300, 6, 6, 0, 0, 0});
  copy_af({8, 5, 0, 0, 90, 96, 90, 96, 7, 12, 1, 0, 0});
}

int img_aaa_stat_setup_aeawb(const img_aeawb_geometry_t* rec) {
  if (!rec || !geometry_allowed(rec->buffer_obj)) return -1;
  if (rec->num_col > AEAWB_MAX_COL || rec->num_row > AEAWB_MAX_ROW) return -1;
  // Reached only after every check, so a refused geometry leaves the record and the tile count as
  // they were.
  copy_aeawb(*rec);
  return geometry_taken(&img_aaa_stat_state.aeawb_info_set, rec->buffer_obj, img_aaa_stat_state.aeawb_enabled);
}

int img_aaa_stat_setup_af(const img_af_geometry_t* rec) {
  if (!rec || !geometry_allowed(rec->buffer_obj)) return -1;
  if (rec->num_col > AF_MAX_COL || rec->num_row > AF_MAX_ROW) return -1;
  copy_af(*rec);
  return geometry_taken(&img_aaa_stat_state.af_info_set, rec->buffer_obj, img_aaa_stat_state.af_enabled);
}

// Handles each request by itself, then sends the set-up in any case, since switching off needs a
// command too. AE/AWB without a geometry is quietly taken as off, whereas AF reports it.
int img_aaa_stat_enable(uint32_t ae_awb, uint32_t af, uint32_t histogram) {
  img_aaa_stat_state_t& st = img_aaa_stat_state;
  if (!st.aeawb_info_set) ae_awb = 0;
  st.aeawb_enabled = ae_awb != 0;
  if (af == 0) {
    st.af_enabled = 0;
  } else if (af == 1 && st.af_info_set) {
    st.af_enabled = 1;
  } else {
    // Reached by a request of 1 without a geometry and by any value above 1; AF then keeps its
    // earlier state, and that state is what gets sent.
    printk("ERR: af statistics info is not setup, so af can not be enabled");
  }
  st.histogram_enabled = histogram != 0;
  st.enable[0] = static_cast<uint8_t>(ae_awb);
  st.enable[1] = static_cast<uint8_t>(st.af_enabled);
  st.enable[2] = static_cast<uint8_t>(histogram);
  return setup_command();
}

// The DSP's block keeps its parts at fixed places (the AF tiles at 0x480, the histogram at 0x5c0,
// within its 0xA00 bytes), as the DSP interface's own readers take them.
int img_aaa_stat_fetch(img_aaa_stat_buf_t* buf) {
  // An address of 0 or DSP_NO_ADDR means there is no block to read; the caller's buffer is then
  // left untouched.
  uint32_t block = dsp_get_aaa_data_addr();
  if (!buf || block == 0 || block == DSP_NO_ADDR) return -1;
  const auto* b = static_cast<const uint8_t*>(dram_ptr(block));
  const img_aaa_stat_state_t& st = img_aaa_stat_state;
  // The cap keeps the copy short of the AF part: 96 tiles of 12 bytes are 1,152, exactly 0x480.
  uint32_t ae = AEAWB_TILE_BYTES * (st.aeawb_tiles < 96 ? st.aeawb_tiles : 96);
  memcpy(buf->bytes, b, ae);
  // With AF off, this part of the caller's buffer keeps its old content; the AE/AWB tiles and the
  // histogram are copied whether enabled or not.
  if (st.af_enabled)
    memcpy(buf->bytes + IMG_AAA_AF_OFFSET, b + IMG_AAA_AF_OFFSET,
           AF_TILE_BYTES * (st.af_tiles < 40 ? st.af_tiles : 40));
  memcpy(buf->bytes + IMG_AAA_HIST_OFFSET, b + IMG_AAA_HIST_OFFSET, IMG_AAA_HIST_BYTES);
  return 0;
}

uint32_t img_aaa_stat_blocks() { return dsp_get_aaa_block_count(); }

// Sends both filter banks along with the current geometry and enables. af_enable goes into this
// command only: the stored AF state does not change, so a later set-up command carries the stored
// one again.
int img_set_af_filter(const img_af_filter_config_t* filter, uint8_t af_enable) {
  // The same condition as gate G2, written out.
  if (!filter || !chip_is_ours() || !(dsp_get_op_mode() == ENCODE_MODE || dsp_default_mode_on())) return -1;
  static aaa_statistics_debug_req dbg;
  dbg.ae_awb_enb = static_cast<uint8_t>(img_aaa_stat_state.aeawb_enabled);
  dbg.histogram_enb = static_cast<uint8_t>(img_aaa_stat_state.histogram_enabled);
  dbg.af_enb = af_enable;
  dbg.setup = img_aaa_stat_setup;
  for (int k = 0; k < 2; k++) {
    const img_af_filter_half& h = filter->filter[k];
    aaa_filter_bank& f = dbg.filter[k];
    f.mode = h.mode;
    f.stage1_enb = h.stage1_enb;
    f.stage2_enb = h.stage2_enb;
    f.stage3_enb = h.stage3_enb;
    memcpy(f.gain, h.gain, sizeof f.gain);
    memcpy(f.shift, h.shift, sizeof f.shift);
    f.bias_off = h.bias_off;
    f.vertical_thresh = h.vertical_thresh;
    // Each row of fv serves one bank, in the order horizontal shift, vertical shift, horizontal
    // weight, vertical weight.
    f.fv_horizontal_shift = filter->fv[k][0];
    f.fv_vertical_shift = filter->fv[k][1];
    f.fv_horizontal_weight = filter->fv[k][2];
    f.fv_vertical_weight = filter->fv[k][3];
    f.horizontal_thresh = filter->horizontal_thresh[k];
  }
  return dsp_cmd_aaa_statistics_debug(&dbg);
}
