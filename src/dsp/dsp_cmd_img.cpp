/*
 * Turns image-processing settings into DSP command records and hands them to send. A builder
 * creates a cmd_rec with its command code and size, puts the parameters at fixed byte offsets from
 * 4 up, and passes the record with a list of named fields to send, whose result it returns.
 * Commands with a single parameter mostly go through one_byte or one_word. Lookup tables for
 * vignette and gamma don't travel in the record: publish copies them into payload buffers first,
 * and the record carries their DSP addresses. The payload buffers and the vignette set index
 * outlive a call, so calls that use them must not overlap.
 */
#include "dsp_cmd_img.h"

#include <cstring>

#include "dsp_cmd_rec.h"
#include "dsp_core.h"
#include "io.h"
#include "src/system/memmap.h"

using dsp_cmd_detail::cmd_rec;
using dsp_cmd_detail::field;
using dsp_cmd_detail::send;

namespace {

// Reads byte by byte, so p needs no 16-bit alignment and the result doesn't depend on the CPU's
// byte order. The bytes 0x34, 0x12 give 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Copies a table into its buffer, cleans it from the cache and answers its DSP address.
uint32_t publish(uint8_t* buf, const uint8_t* from, uint32_t bytes) {
  // buf must have room for the given number of bytes and from must supply as many; neither is
  // checked here.
  memcpy(buf, from, bytes);
  // The clean has to come after the copy and before the command is sent. Otherwise the new bytes
  // could still sit in the cache while the DSP reads old memory.
  cache_clean_range(buf, bytes);
  // Two translations: the CPU pointer becomes a physical address, which becomes the address the
  // DSP uses.
  return dsp_addr(dram_phys(buf));
}

// Is 0 or 1. Set 0 uses the payload slots DSP_PAYLOAD_VIGNETTE + 0 to 3 and set 1 the slots + 4 to
// 7, so successive commands name different buffers. It is read and flipped without a lock.
int g_vignette_set;   // the set the next command fills

// Builds an 8-byte command whose parameter is the byte at offset 4; offsets 5 to 7 are not written
// here. The field list is a plain local, not static as in the other builders, because its name
// changes from call to call.
int one_byte(uint32_t code, const char* title, bool d, const char* name, uint8_t v) {
  cmd_rec c(code, 8);
  c.put8(4, v);
  const field F[] = {{name, 4, 1, false}};
  return send(c, title, d, F, 1);
}

// Same shape as one_byte, but the value takes the whole word at offsets 4 to 7, so nothing of a
// 32-bit parameter is cut off.
int one_word(uint32_t code, const char* title, bool d, const char* name, uint32_t v) {
  cmd_rec c(code, 8);
  c.put32(4, v);
  const field F[] = {{name, 4, 4, false}};
  return send(c, title, d, F, 1);
}

}   // namespace

int dsp_cmd_interrupt_setup(uint8_t vin_int, uint8_t second) {
  cmd_rec c(DSP_CMD_INTERRUPT_SETUP, 8);
  c.put8(4, vin_int);
  c.put8(5, second);
  // The field list doesn't decide what goes into the record: the second byte is already stored at
  // offset 5, though only vin_int is listed.
  static const field F[] = {{"vin_int", 4, 1, false}};
  return send(c, "interrupt setup command", true, F, 1);
}

int dsp_cmd_hd_echo_setup(uint8_t enable) {
  return one_byte(DSP_CMD_HD_ECHO_SETUP, "hd echo setup command", true, "enable", enable);
}

int dsp_cmd_system_info_setup(const system_info_setup_req* req) {
  cmd_rec c(DSP_CMD_SYSTEM_INFO_SETUP, 8);
  c.put8(4, req->preview_type);
  c.put8(5, req->slow_shutter_possible);
  c.put8(6, req->lcd_rotate);
  static const field F[] = {
      {"preview_type", 4, 1, false}, {"slow_shutter_possible", 5, 1, false}, {"lcd_rotate", 6, 1, false}};
  return send(c, "system info setup command", true, F, 3);
}

int dsp_cmd_vout_switch_in_eis(uint8_t enable) {
  return one_byte(DSP_CMD_VOUT_SWITCH_IN_EIS, "vout switch in eis", true, "enable", enable);
}

int dsp_cmd_sensor_input_setup(const sensor_input_setup_req* req) {
  cmd_rec c(DSP_CMD_SENSOR_INPUT_SETUP, 16);
  c.put8(4, req->sensor_id);
  c.put8(5, req->field_format);
  c.put8(6, req->sensor_resolution);
  c.put8(7, req->sensor_pattern);
  // The eight entries land at offsets 8 to 15, which fills the 16-byte record to its end.
  for (uint32_t i = 0; i < 8; i++) c.put8(8 + i, req->first_line_field[i]);
  static const field F[] = {
      {"sensor_id", 4, 1, false},           {"field_format", 5, 1, false},        {"sensor_resolution", 6, 1, false},
      {"sensor_pattern", 7, 1, false},      {"first_line_field_0", 8, 1, false},  {"first_line_field_1", 9, 1, false},
      {"first_line_field_2", 10, 1, false}, {"first_line_field_3", 11, 1, false}, {"first_line_field_4", 12, 1, false},
      {"first_line_field_5", 13, 1, false}, {"first_line_field_6", 14, 1, false}, {"first_line_field_7", 15, 1, false}};
  return send(c, "sensor input setup command", true, F, 12);
}

int dsp_cmd_rgb_gain_adjust(const rgb_gain_req* req) {
  cmd_rec c(DSP_CMD_RGB_GAIN_ADJUST, 20);
  c.put32(4, req->r_gain);
  c.put32(8, req->g_even_gain);
  c.put32(12, req->g_odd_gain);
  c.put32(16, req->b_gain);
  static const field F[] = {
      {"r_gain", 4, 4, false}, {"g_even_gain", 8, 4, false}, {"g_odd_gain", 12, 4, false}, {"b_gain", 16, 4, false}};
  return send(c, "RGB gain adjustment command", true, F, 4);
}

// Publishes four gain tables, then sends a command that points to them. Each gain pointer must
// supply DSP_VIGNETTE_TABLE_BYTES bytes. The tables are copied, so the caller may reuse its own
// once this returns.
int dsp_cmd_vignette_compensation(const vignette_req* req) {
  int set = g_vignette_set;
  uint32_t addr[4];
  for (int i = 0; i < 4; i++) {
    // For set 1 and table 2 the slot is DSP_PAYLOAD_VIGNETTE + 6.
    uint8_t* t = dsp_payload_buf(DSP_PAYLOAD_VIGNETTE + 4 * set + i);
    // A missing buffer or a null gain table ends the call before anything is sent. The set index
    // has not been flipped yet, so tables already copied are simply overwritten by the next call,
    // which fills the same set.
    if (!t || !req->gain[i]) return -1;
    addr[i] = publish(t, req->gain[i], DSP_VIGNETTE_TABLE_BYTES);
  }
  // Flips only once all four tables are in place, so that the next call writes to the other set
  // and leaves alone the tables this command is about to name.
  g_vignette_set ^= 1;
  cmd_rec c(DSP_CMD_VIGNETTE_COMPENSATION, 28);
  c.put8(4, req->enable);
  c.put8(5, req->tile_size);
  c.put8(6, req->num_tiles_horizontal);
  c.put8(7, req->num_tiles_vertical);
  // The addresses go to offsets 8, 12, 16 and 20 in the order of req->gain: red, green even, green
  // odd, blue.
  for (uint32_t i = 0; i < 4; i++) c.put32(8 + 4 * i, addr[i]);
  c.put8(24, req->lookup_shift);
  static const field F[] = {{"enable", 4, 1, false},
                            {"tile_size", 5, 1, true},
                            {"num_tiles_horizontal", 6, 1, true},
                            {"num_tiles_vertical", 7, 1, true},
                            {"tile_gain_addr_red", 8, 4, false},
                            {"tile_gain_addr_green_even", 12, 4, false},
                            {"tile_gain_addr_green_odd", 16, 4, false},
                            {"tile_gain_addr_blue", 20, 4, false},
                            {"lookup_shift", 24, 1, false}};
  return send(c, "vignette compensation command", true, F, 9);
}

int dsp_cmd_luma_sharpen_setup(uint8_t strength) {
  return one_byte(DSP_CMD_LUMA_SHARPEN_SETUP, "luma sharpen setup command", true, "strength", strength);
}

// matrix must hold 18 bytes, nine 16-bit values with the low byte first.
int dsp_cmd_rgb_to_rgb_setup(const uint8_t* matrix) {
  cmd_rec c(DSP_CMD_RGB_TO_RGB_SETUP, 24);
  // Value i goes to offset 4 + 2 * i: value 4 lands at 12 and value 8 at 20. The field list names
  // just these and value 0, but all nine are in the record.
  for (uint32_t i = 0; i < 9; i++) c.put16(4 + 2 * i, le16(matrix + 2 * i));
  static const field F[] = {
      {"matrix_values[0]", 4, 2, false}, {"matrix_values[4]", 12, 2, false}, {"matrix_values[8]", 20, 2, false}};
  return send(c, "RGB to RGB setup command", true, F, 3);
}

// m must hold 24 bytes: nine matrix values followed by the y, u and v offsets, each 16 bits with
// the low byte first.
int dsp_cmd_rgb_to_yuv_setup(const uint8_t* m) {
  cmd_rec c(DSP_CMD_RGB_TO_YUV_SETUP, 28);
  // One loop serves both parts because the offsets follow the matrix directly. Index 9, the y
  // offset, lands at 4 + 18 = 22, and index 11 at 26 fills the record's last two bytes.
  for (uint32_t i = 0; i < 12; i++) c.put16(4 + 2 * i, le16(m + 2 * i));
  static const field F[] = {{"matrix_values[0]", 4, 2, false},  {"matrix_values[4]", 12, 2, false},
                            {"matrix_values[8]", 20, 2, false}, {"y_offset", 22, 2, false},
                            {"u_offset", 24, 2, false},         {"v_offset", 26, 2, false}};
  return send(c, "RGB to YUV setup command", true, F, 6);
}

// curves is one block of three tables, red, green and blue, each DSP_TONE_CURVE_BYTES long with no
// gap between them. Unlike the vignette tables, these have one set of buffers, which each call
// rewrites in place.
int dsp_cmd_gamma_curve_setup(const uint8_t* curves) {
  uint32_t addr[3];
  for (int i = 0; i < 3; i++) {
    uint8_t* t = dsp_payload_buf(DSP_PAYLOAD_TONE + i);
    // Nothing is sent on this path, but curves handled in earlier rounds have already replaced the
    // contents of their buffers.
    if (!t) return -1;
    addr[i] = publish(t, curves + i * DSP_TONE_CURVE_BYTES, DSP_TONE_CURVE_BYTES);
  }
  cmd_rec c(DSP_CMD_GAMMA_CURVE_SETUP, 16);
  for (uint32_t i = 0; i < 3; i++) c.put32(4 + 4 * i, addr[i]);
  static const field F[] = {{"tone_curve_addr_red", 4, 4, false},
                            {"tone_curve_addr_green", 8, 4, false},
                            {"tone_curve_addr_blue", 12, 4, false}};
  return send(c, "gamma curve lookup table setup command", true, F, 3);
}

int dsp_cmd_noise_filter_setup(uint8_t strength) {
  return one_byte(DSP_CMD_NOISE_FILTER_SETUP, "noise filter setup command", true, "strength", strength);
}

int dsp_cmd_bad_pixel_correct_setup(const bad_pixel_correct_req* req) {
  // The DSP reads the map from memory: it must be there, not in the cache.
  if (req->bad_pixel_input_addr && req->bad_pixel_buf_size)
    cache_clean_range(dram_ptr(req->bad_pixel_input_addr), req->bad_pixel_buf_size);
  cmd_rec c(DSP_CMD_BAD_PIXEL_CORRECT_SETUP, 76);
  c.put32(4, req->dynamic_bad_pixel_enable);
  c.put32(8, dsp_addr(req->bad_pixel_input_addr));
  c.put32(12, req->bad_pixel_buf_size);
  c.put32(16, req->bad_pixel_input_pitch);
  c.put32(20, req->window_offset_vertical);
  c.put32(24, req->window_offset_horizontal);
  c.put32(28, req->window_width);
  c.put32(32, req->window_height);
  // The 32 threshold bytes fill offsets 36 to 67, right up to the table address at 68. They are
  // sent but not named in the field list.
  for (uint32_t i = 0; i < 32; i++) c.put8(36 + i, req->hot_pixel_thresholds[i]);
  c.put32(68, dsp_addr(req->k7t_thresh_tables_addr));
  c.put16(72, req->shift0_to_4);
  c.put8(74, req->shift5);
  c.put8(75, req->mode);
  static const field F[] = {{"dynamic_bad_pixel_enable", 4, 1, false},
                            {"bad_pixel_input_addr", 8, 4, false},
                            {"bad_pixel_buf_size", 12, 4, true},
                            {"bad_pixel_input_pitch", 16, 4, true},
                            {"window_offset_vertical", 20, 4, true},
                            {"window_offset_horizontal", 24, 4, true},
                            {"window_width", 28, 4, true},
                            {"window_height", 32, 4, true},
                            {"k7t_thresh_tables_addr", 68, 4, false},
                            {"shift0_to_4", 72, 2, false},
                            {"shift5", 74, 1, false},
                            {"mode", 75, 1, false}};
  return send(c, "bad pixel correct setup command", true, F, 12);
}

int dsp_cmd_video_fin_fout_setup(const video_fin_fout_setup_req* req) {
  cmd_rec c(DSP_CMD_VIDEO_FIN_FOUT_SETUP, 8);
  // Both durations are 16-bit and share the word at offset 4.
  c.put16(4, req->fade_in_duration);
  c.put16(6, req->fade_out_duration);
  static const field F[] = {{"fade_in_duration", 4, 2, true}, {"fade_out_duration", 6, 2, true}};
  return send(c, "video fin fout setup command", true, F, 2);
}

int dsp_cmd_cfa_leakage_filter_setup(const cfa_leakage_filter_req* req) {
  cmd_rec c(DSP_CMD_CFA_LEAKAGE_FILTER_SETUP, 16);
  c.put8(4, req->alpha_rr);
  c.put8(5, req->alpha_rb_duration);
  c.put8(6, req->alpha_br);
  c.put8(7, req->alpha_bb);
  c.put16(8, req->saturation_level);
  c.put16(10, req->threah_k0);
  c.put8(12, req->threah_k1);
  static const field F[] = {{"alpha_rr", 4, 1, false},  {"alpha_rb_duration", 5, 1, false}, {"alpha_br", 6, 1, false},
                            {"alpha_bb", 7, 1, false},  {"saturation_level", 8, 2, false},  {"threah_k0", 10, 2, false},
                            {"threah_k1", 12, 1, false}};
  return send(c, "CFA domain leakage filter setup command", true, F, 7);
}

int dsp_cmd_mctf_strength_setup(const mctf_strength_req* req) {
  cmd_rec c(DSP_CMD_MCTF_STRENGTH_SETUP, 24);
  // One pass fills three tables of four bytes side by side: alpha_table at 4 to 7, threshold_1 at
  // 8 to 11 and threshold_2 at 12 to 15. For i = 2 the offsets are 6, 10 and 14.
  for (uint32_t i = 0; i < 4; i++) {
    c.put8(4 + i, req->alpha_table[i]);
    c.put8(8 + i, req->threshold_1[i]);
    c.put8(12 + i, req->threshold_2[i]);
  }
  c.put8(16, req->mv_coh);
  c.put8(17, req->edge_1);
  c.put8(18, req->edge_2);
  c.put8(19, req->edge_3);
  c.put8(20, req->edge_4);
  c.put8(21, req->selection_mode);
  static const field F[] = {{"mv_coh", 16, 1, false}, {"edge_1", 17, 1, false}, {"edge_2", 18, 1, false},
                            {"edge_3", 19, 1, false}, {"edge_4", 20, 1, false}, {"selection_mode", 21, 1, false}};
  return send(c, "MCTF strength parameters setup command", true, F, 6);
}

int dsp_cmd_slow_shutter_upsampling(uint8_t rate) {
  return one_byte(DSP_CMD_SLOW_SHUTTER_UPSAMPLING, "Set slow shutter upsampling rate command", false,
                  "slow_shutter_upsampling_rate", rate);
}

int dsp_cmd_sensor_repeat_frame(uint32_t count) {
  return one_word(DSP_CMD_SENSOR_REPEAT_FRAME, "Set sensor repeat frame command", false, "repeat frame", count);
}

int dsp_cmd_enable_second_stream(const second_stream_req* req) {
  cmd_rec c(DSP_CMD_ENABLE_SECOND_STREAM, 16);
  c.put32(4, req->primary_stream_channel);
  // The channel takes a full word, while the four sizes after it are packed as 16-bit values up to
  // offset 15, the end of the record.
  c.put16(8, req->output_width);
  c.put16(10, req->output_height);
  c.put16(12, req->encode_width);
  c.put16(14, req->encode_height);
  static const field F[] = {{"primary_stream_channel", 4, 4, false},
                            {"output_width", 8, 2, true},
                            {"output_height", 10, 2, true},
                            {"encode_width", 12, 2, true},
                            {"encode_height", 14, 2, true}};
  return send(c, "enable second stream command", true, F, 5);
}

int dsp_cmd_cfa_noise_filter_setup(const cfa_noise_filter_req* req) {
  cmd_rec c(DSP_CMD_CFA_NOISE_FILTER_SETUP, 32);
  // The enable flag takes a whole word here, which keeps the six weights and thresholds after it
  // on 4-byte offsets.
  c.put32(4, req->enable);
  c.put32(8, req->center_weight_red);
  c.put32(12, req->center_weight_green);
  c.put32(16, req->center_weight_blue);
  c.put32(20, req->thresh_red);
  c.put32(24, req->thresh_green);
  c.put32(28, req->thresh_blue);
  static const field F[] = {{"enable", 4, 4, false},
                            {"center_weight_red", 8, 4, false},
                            {"center_weight_green", 12, 4, false},
                            {"center_weight_blue", 16, 4, false},
                            {"thresh_red", 20, 4, false},
                            {"thresh_green", 24, 4, false},
                            {"thresh_blue", 28, 4, false}};
  return send(c, "cfa noise filter setup command", true, F, 7);
}

int dsp_cmd_digital_gain_sat_level(uint32_t level) {
  return one_word(DSP_CMD_DIGITAL_GAIN_SAT_LEVEL, "digital gain sat. level command", true, "level", level);
}

int dsp_cmd_chroma_median_filter_setup(uint32_t enable) {
  return one_word(DSP_CMD_CHROMA_MEDIAN_FILTER_SETUP, "chroma median filter setup command", true, "enable", enable);
}

int dsp_cmd_luma_direction_filter_setup(uint32_t strength) {
  return one_word(DSP_CMD_LUMA_DIRECTION_FILTER_SETUP, "luma direction filter setup command", true, "strength",
                  strength);
}

int dsp_cmd_luma_sharpness_setup(const luma_sharpness_req* req) {
  cmd_rec c(DSP_CMD_LUMA_SHARPNESS_SETUP, 44);
  c.put32(4, req->first);
  // The six coefficients take offsets 8 to 28, one word each, so the next free word is 32. Of
  // these the field list names only the first and the last.
  for (uint32_t i = 0; i < 6; i++) c.put32(8 + 4 * i, req->lp_coef[i]);
  c.put32(32, req->alpha_max_pos);
  c.put32(36, req->alpha_max_neg);
  c.put32(40, req->thresh_gradient);
  static const field F[] = {{"lp_coef[0]", 8, 4, false},
                            {"lp_coef[5]", 28, 4, false},
                            {"alpha_max_pos", 32, 4, false},
                            {"alpha_max_neg", 36, 4, false},
                            {"thresh_gradient", 40, 4, false}};
  return send(c, "luma sharpeness setup command", true, F, 5);
}

int dsp_cmd_main_resampler_bandwidth(uint8_t strength_luma, uint8_t strength_chroma) {
  cmd_rec c(DSP_CMD_MAIN_RESAMPLER_BANDWIDTH, 8);
  c.put8(4, strength_luma);
  c.put8(5, strength_chroma);
  static const field F[] = {{"strength_luma", 4, 1, false}, {"strength_chroma", 5, 1, false}};
  return send(c, "main resampler bandwidth command", true, F, 2);
}

int dsp_cmd_cfa_resampler_bandwidth(uint8_t strength) {
  return one_byte(DSP_CMD_CFA_RESAMPLER_BANDWIDTH, "CFA resampler bandwidth command", true, "strength", strength);
}
