/*
 * Turns request structures into binary command records for the DSP and sends them. Each builder
 * opens a record with its command code and byte size, puts the request's values at fixed byte
 * offsets, and hands it to send, whose result becomes its own. Most builders also pass a table of
 * names, offsets and widths that describes the same layout for the log, so a field that moves must
 * be changed in both places. The logging switches and the last result live in one shared state
 * object. Buffer addresses pass through dsp_addr before they enter a record.
 */
#include "dsp_cmd.h"

#include <cstring>

#include "dsp_cmd_rec.h"
#include "dsp_cmdq.h"
#include "dsp_core.h"
#include "iav_obj.h"
#include "io.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

dsp_cmd_state_t dsp_cmd_state;

using dsp_cmd_detail::cmd_rec;
using dsp_cmd_detail::field;
using dsp_cmd_detail::send;

// Any non-zero argument is stored as on.
void dsp_cmd_log_enable(int on) { dsp_cmd_state.log_on = on != 0; }
void dsp_cmd_trace_enable(int on) { dsp_cmd_state.trace_on = on != 0; }
// Either switch alone is enough to make logging active.
int dsp_cmd_log_active() { return dsp_cmd_state.log_on || dsp_cmd_state.trace_on ? 1 : 0; }

// The command word carries the stream number from bit 24 and the low bit of flag at bit 30: stream
// 1 with flag 1 adds 0x41000000. The parts are added, not ORed, so a stream number of 64 or more
// would run into the flag bit.
int dsp_cmd_h264_encode_setup(const h264_encode_setup_req* req) {
  uint32_t code = DSP_CMD_H264_ENCODE_SETUP + (uint32_t{req->stream} << 24) + ((req->flag & 1u) << 30);
  cmd_rec c(code, 76);
  c.put8(4, req->mode);
  c.put8(5, req->M);
  c.put8(6, req->N);
  c.put8(7, req->quality);
  c.put32(8, req->average_bitrate);
  c.put32(12, req->vbr_cntl);
  // Six settings share this word: three from bits 0, 8 and 16, then two bits at 24, two at 26 and
  // four at 28. The masks stop a large value from spilling into its neighbour. With en_panic_rc 1,
  // cpb_cmp_idc 2 and fast_rc_idc 3 the top byte is 0x39. The log table lists only the lowest
  // byte, vbr_setting.
  c.put32(16, req->vbr_setting | (uint32_t{req->allow_I_adv} << 8) | (uint32_t{req->cpb_buf_idc} << 16) |
                  (uint32_t{req->en_panic_rc & 3u} << 24) | (uint32_t{req->cpb_cmp_idc & 3u} << 26) |
                  (uint32_t{req->fast_rc_idc & 15u} << 28));
  // Only stream 0 with flag 0 supplies the buffer limits. For other combinations this builder puts
  // nothing at offsets 24 to 39, although the log table still lists those fields.
  if (req->stream == 0 && req->flag == 0) {
    c.put32(24, dsp_addr(static_cast<uint32_t>(iavobj_get_bits_base(req->obj_id))));
    c.put32(28, dsp_addr(static_cast<uint32_t>(iavobj_get_bits_limit(req->obj_id))));
    c.put32(32, dsp_addr(static_cast<uint32_t>(iavobj_get_desc_base(req->obj_id))));
    c.put32(36, dsp_addr(static_cast<uint32_t>(iavobj_get_desc_limit(req->obj_id))));
  }
  // Bit 7 is kept out of the rate, so only values up to 127 arrive whole.
  c.put8(41, req->vin_frame_rate & 0x7f);
  uint32_t vout = req->vout_frame_rate & 0x7f;
  // In mode 2, bit 7 marks output rates other than 0, 1 and 3. A rate of 30 (0x1e) is sent as
  // 0x9e. The test looks at the full request value, not the masked one.
  if (req->mode == 2 && req->vout_frame_rate != 0 && req->vout_frame_rate != 1 && req->vout_frame_rate != 3)
    vout |= 0x80;
  c.put8(42, vout);
  c.put32(48, req->idr_interval);
  // Each row gives a name, a byte offset and a width in bytes. The number of rows is passed by
  // hand in the send call below, so it must follow any added or removed row.
  static const field F[] = {{"mode", 4, 1, false},
                            {"M", 5, 1, true},
                            {"N", 6, 1, true},
                            {"quality", 7, 1, false},
                            {"average_bitrate", 8, 4, true},
                            {"vbr_cntl", 12, 4, false},
                            {"vbr_setting", 16, 1, false},
                            {"bits_fifo_base", 24, 4, false},
                            {"bits_fifo_limit", 28, 4, false},
                            {"info_fifo_base", 32, 4, false},
                            {"info_fifo_limit", 36, 4, false},
                            {"vin_frame_rate", 41, 1, false},
                            {"vout_frame_rate", 42, 1, false},
                            {"idr_interval", 48, 4, true}};
  return send(c, "h264 encode setup command", true, F, 14);
}

// Uses the same command word layout as the setup command: stream from bit 24, low bit of flag at
// bit 30.
int dsp_cmd_h264_encode(const h264_encode_req* req) {
  uint32_t code = DSP_CMD_H264_ENCODE + (uint32_t{req->stream} << 24) + ((req->flag & 1u) << 30);
  cmd_rec c(code, 88);
  c.put32(12, req->start_encode_frame_no);
  c.put32(16, req->encode_duration);
  // Two values share the word: is_flush occupies byte 20 and the single sony_avc bit lands in byte
  // 21, which is where the log table looks for it.
  c.put32(20, req->is_flush | (uint32_t{req->sony_avc & 1u} << 8));
  c.put8(24, req->enable_slow_shutter);
  c.put8(25, req->res_rate_min);
  // The casts keep the low eight bits, so a negative value travels as its two's complement byte:
  // -1 becomes 0xff.
  c.put8(26, static_cast<uint8_t>(req->alpha));
  c.put8(27, static_cast<uint8_t>(req->beta));
  c.put8(28, req->en_loop_filter);
  c.put8(29, req->max_upsampling_rate);
  c.put8(30, req->slow_shutter_upsampling_rate);
  c.put8(31, req->frame_cropping_flag);
  c.put16(32, req->frame_crop_left_offset);
  c.put16(34, req->frame_crop_right_offset);
  c.put16(36, req->frame_crop_top_offset);
  c.put16(38, req->frame_crop_bottom_offset);
  c.put8(40, req->num_ref_frame);
  c.put8(41, req->after_num_ref_frame[0]);
  c.put8(42, req->after_num_ref_frame[1]);
  c.put16(44, req->height_mjpeg_h264_simultaneous);
  c.put16(46, req->width_mjpeg_h264_simultaneous);
  // The VUI values from here to offset 71 are put into the record whether or not vui_enable is
  // set; that switch affects only the log.
  c.put16(48, req->vui_flags);
  c.put8(50, req->aspect_ratio_idc);
  c.put16(52, req->SAR_width);
  c.put16(54, req->SAR_height);
  c.put8(56, req->video_format);
  c.put8(57, req->colour_primaries);
  c.put8(58, req->transfer_characteristics);
  c.put8(59, req->matrix_coefficients);
  // The top field's type takes the low four bits and the bottom field's the high four: 1 and 2
  // give 0x21.
  c.put8(60, (req->chroma_sample_loc_type_top_field & 0xfu) | (req->chroma_sample_loc_type_bottom_field & 0xfu) << 4);
  // Four one-byte values are packed lowest first, so they land at offsets 64, 65, 66 and 67, as
  // the log table lists them.
  c.put32(64, req->max_bytes_per_pic_denom | uint32_t{req->max_bits_per_mb_denom} << 8 |
                  uint32_t{req->log2_max_mv_length_horizontal} << 16 |
                  uint32_t{req->log2_max_mv_length_vertical} << 24);
  c.put16(68, req->num_reorder_frames);
  c.put16(70, req->max_dec_frame_buffering);
  c.put8(72, req->piv_mode_sel);
  // Packed lowest byte first, giving offsets 76, 77 and 78; the top byte stays 0.
  c.put32(76,
          req->I_IDR_sp_rc_handle_mask | uint32_t{req->IDR_QP_adj_str} << 8 | uint32_t{req->IDR_class_adj_limit} << 16);
  c.put32(80, req->I_QP_adj_str | uint32_t{req->I_class_adj_limit} << 8 | uint32_t{req->firstGOPstartB} << 16 |
                  uint32_t{req->au_type} << 24);
  // The log follows the layout; the VUI lines (VUI_FIRST to VUI_END) only when the caller asks.
  static const field F[] = {{"bits_fifo_next", 4, 4, false},
                            {"info_fifo_next", 8, 4, false},
                            {"start_encode_frame_no", 12, 4, true},
                            {"encode_duration", 16, 4, true},
                            {"is_flush", 20, 1, false},
                            {"sony_avc", 21, 1, false},
                            {"enable_slow_shutter", 24, 1, false},
                            {"res_rate_min", 25, 1, true},
                            {"alpha", 26, 1, false},
                            {"beta", 27, 1, false},
                            {"en_loop_filter", 28, 1, false},
                            {"max_upsampling_rate", 29, 1, true},
                            {"slow_shutter_upsampling_rate", 30, 1, true},
                            {"frame_cropping_flag", 31, 1, false},
                            {"frame_crop_left_offset", 32, 2, true},
                            {"frame_crop_right_offset", 34, 2, true},
                            {"frame_crop_top_offset", 36, 2, true},
                            {"frame_crop_bottom_offset", 38, 2, true},
                            {"num_ref_frame", 40, 1, true},
                            {"height_mjpeg_h264_simultaneous", 44, 2, true},
                            {"width_mjpeg_h264_simultaneous", 46, 2, true},
                            {"vui_flags", 48, 2, false},
                            {"aspect_ratio_idc", 50, 1, false},
                            {"SAR_width", 52, 2, true},
                            {"SAR_height", 54, 2, true},
                            {"video_format", 56, 1, false},
                            {"colour_primaries", 57, 1, false},
                            {"transfer_characteristics", 58, 1, false},
                            {"matrix_coefficients", 59, 1, false},
                            {"chroma_sample_loc_type", 60, 1, false},
                            {"max_bytes_per_pic_denom", 64, 1, true},
                            {"max_bits_per_mb_denom", 65, 1, true},
                            {"log2_max_mv_length_horizontal", 66, 1, true},
                            {"log2_max_mv_length_vertical", 67, 1, true},
                            {"num_reorder_frames", 68, 2, true},
                            {"max_dec_frame_buffering", 70, 2, true},
                            {"piv_mode_sel", 72, 1, false},
                            {"I_IDR_sp_rc_handle_mask", 76, 1, false},
                            {"IDR_QP_adj_str", 77, 1, true},
                            {"IDR_class_adj_limit", 78, 1, true},
                            {"I_QP_adj_str", 80, 1, true},
                            {"I_class_adj_limit", 81, 1, true},
                            {"firstGOPstartB", 82, 1, false},
                            {"au_type", 83, 1, false}};
  // These are row indexes into the table: 21 is vui_flags and 36 is piv_mode_sel, the first row
  // after the VUI group. Adding or removing a row before or inside the group means adjusting them,
  // or the wrong lines are hidden.
  constexpr int N = sizeof F / sizeof F[0], VUI_FIRST = 21, VUI_END = 36;
  field shown[N];
  int n = 0;
  // Copies the wanted rows in their original order. Of the 44 rows, 15 belong to the VUI group, so
  // 29 remain when it is left out.
  for (int i = 0; i < N; i++)
    if (req->vui_enable || i < VUI_FIRST || i >= VUI_END) shown[n++] = F[i];
  return send(c, "h264 encode command", false, shown, n);
}

// The stream and flag go into the command word exactly as for the encode command, so a stop
// addresses the same stream and flag.
int dsp_cmd_h264_encode_stop(const h264_encode_stop_req* req) {
  uint32_t code = DSP_CMD_H264_ENCODE_STOP + (uint32_t{req->stream} << 24) + ((req->flag & 1u) << 30);
  cmd_rec c(code, 8);
  c.put32(4, req->stop_method);
  static const field F[] = {{"stop_method", 4, 4, false}};
  return send(c, "h264 encode_stop command", false, F, 1);
}

// Gives the factor that brings a high input rate down to 30 or 25 frames a second: 60 gives 2, 120
// gives 4, 240 gives 8, and 100 gives 4. Rates that are multiples of neither 60 nor 50 give 1.
uint32_t dsp_vin_decimation(uint32_t rate) {
  // 0 and 50 need this early exit: 0 is divisible by 60 and would give a factor of 0, and 50 would
  // give 2 although it is to stay undivided.
  if (rate == 0 || rate == 1 || rate == 50) return 1;
  // Tested before 50, which matters for common multiples: 300 gives 10 here, where the next line
  // would give 12.
  if (rate % 60 == 0) return rate / 30;
  if (rate % 50 == 0) return rate / 25;
  return 1;
}

int dsp_cmd_video_preproc(const video_preproc_req* req) {
  cmd_rec c(DSP_CMD_VIDEO_PREPROC, 64);
  uint32_t rate = req->vin_frame_rate;
  // The rate is split because only seven bits are used here; the rest goes to byte 59. A rate of
  // 240 is sent as 112 here and 1 there, and 1 x 128 + 112 is 240 again.
  c.put32(4, req->input_format | (uint32_t{req->sensor_id} << 8) | (uint32_t{req->keep_states} << 16) |
                 ((rate & 0x7f) << 24));
  c.put16(8, req->vidcap_w);
  c.put16(10, req->vidcap_h);
  c.put16(12, req->main_w);
  c.put16(14, req->main_h);
  c.put16(16, req->encode_w);
  c.put16(18, req->encode_h);
  c.put16(24, req->preview_w);
  c.put16(26, req->preview_h);
  c.put8(59, rate >> 7);
  const uint32_t factor = dsp_vin_decimation(rate);
  // This only warns. A rate such as 90 gets factor 1, and the command is still sent.
  if (factor == 1 && rate > 60) printk("video preprocessing command: Unsupported vin frame rate");
  c.put8(60, factor);
  static const field F[] = {{"input_format", 4, 1, false},    {"vidcap_w", 8, 2, true},
                            {"vidcap_h", 10, 2, true},        {"encode_w", 16, 2, true},
                            {"encode_h", 18, 2, true},        {"vin_frame_rate_ext", 59, 1, false},
                            {"vdsp_int_factor", 60, 1, false}};
  return send(c, "video preprocessing command", true, F, 7);
}

// The quantisation matrix goes to its payload buffer, cleaned from the cache before its address is
// sent; 0 when the buffer is missing (the builder then refuses its command).
uint32_t dsp_cmd_detail::qmatrix_from(const uint8_t* m) {
  // Also returns 0 for a missing matrix. The source must hold at least DSP_PAYLOAD_QMATRIX_BYTES
  // bytes, since the copy has a fixed length. After the copy the command no longer depends on the
  // caller's table.
  uint8_t* q = dsp_payload_buf(DSP_PAYLOAD_QMATRIX);
  if (!q || !m) return 0;
  memcpy(q, m, DSP_PAYLOAD_QMATRIX_BYTES);
  // The copy may still sit in the processor's cache, and the DSP would then read old memory
  // contents. The clean must therefore come after the copy and before the command is sent.
  cache_clean_range(q, DSP_PAYLOAD_QMATRIX_BYTES);
  return dsp_addr(dram_phys(q));
}

// A non-zero to_default leaves the four buffer addresses out, but the quantisation matrix is
// required in both cases.
int dsp_cmd_jpeg_encode_setup(const jpeg_encode_setup_req* req, int to_default) {
  cmd_rec c(DSP_CMD_JPEG_ENCODE_SETUP, 32);
  c.put8(4, req->chroma_format);
  if (!to_default) {
    c.put32(8, dsp_addr(static_cast<uint32_t>(iavobj_get_bits_base(req->obj_id))));
    c.put32(12, dsp_addr(static_cast<uint32_t>(iavobj_get_bits_limit(req->obj_id))));
    c.put32(16, dsp_addr(static_cast<uint32_t>(iavobj_get_desc_base(req->obj_id))));
    c.put32(20, dsp_addr(static_cast<uint32_t>(iavobj_get_desc_limit(req->obj_id))));
  }
  uint32_t qm = dsp_cmd_detail::qmatrix_from(req->qmatrix);
  // The failure is recorded in the shared state as well as returned, because send, the normal end
  // of a builder, is not reached.
  if (!qm) return dsp_cmd_state.last_result = -1;   // never a null table address to the DSP
  c.put32(24, qm);
  c.put8(28, req->frame_rate);
  static const field F[] = {{"chroma_format", 4, 1, false},    {"bits_fifo_base", 8, 4, false},
                            {"bits_fifo_limit", 12, 4, false}, {"info_fifo_base", 16, 4, false},
                            {"info_fifo_limit", 20, 4, false}, {"quant_matrix_addr", 24, 4, false},
                            {"frame_rate", 28, 1, true}};
  return send(c, "jpeg encode setup command", true, F, 7);
}

int dsp_cmd_still_capture(const still_capture_req* req) {
  cmd_rec c(DSP_CMD_STILL_CAPTURE, 80);
  c.put8(4, req->output_select);
  c.put8(5, req->input_format);
  c.put8(6, req->vsync_skip);
  c.put8(7, req->resume);
  c.put32(8, req->number_frames_to_capture);
  // The order of this list is the record layout. Entry i goes to offset 12 + 2 * i, so vidcap_w is
  // at 12 and thumbnail_h, the twelfth, at 34. Reordering entries would silently swap sizes.
  const uint16_t sizes[] = {req->vidcap_w,  req->vidcap_h,  req->main_w,      req->main_h,
                            req->encode_w,  req->encode_h,  req->encode_x,    req->encode_y,
                            req->preview_w, req->preview_h, req->thumbnail_w, req->thumbnail_h};
  for (uint32_t i = 0; i < 12; i++) c.put16(12 + 2 * i, sizes[i]);
  // Starts at 36, straight after the twelve 16-bit sizes, which end at byte 35.
  c.put32(36, req->input_center_x);
  c.put32(40, req->input_center_y);
  c.put32(44, req->zoom_factor_x);
  c.put32(48, req->zoom_factor_y);
  // Stored apart from the other thumbnail sizes, near the end of the 80-byte record.
  c.put16(76, req->thumbnail_active_h);
  static const field F[] = {{"output_select", 4, 1, false},
                            {"input_format", 5, 1, false},
                            {"vsync_skip", 6, 1, false},
                            {"resume", 7, 1, false},
                            {"number_frames_to_capture", 8, 4, true},
                            {"vidcap_w", 12, 2, true},
                            {"vidcap_h", 14, 2, true},
                            {"main_w", 16, 2, true},
                            {"main_h", 18, 2, true},
                            {"encode_w", 20, 2, true},
                            {"encode_h", 22, 2, true},
                            {"encode_x", 24, 2, true},
                            {"encode_y", 26, 2, true},
                            {"preview_w", 28, 2, true},
                            {"preview_h", 30, 2, true},
                            {"thumbnail_w", 32, 2, true},
                            {"thumbnail_h", 34, 2, true},
                            {"input_center_x", 36, 4, false},
                            {"input_center_y", 40, 4, false},
                            {"zoom_factor_x", 44, 4, false},
                            {"zoom_factor_y", 48, 4, false},
                            {"jpeg_bits_fifo_start", 52, 4, false},
                            {"jpeg_info_fifo_start", 56, 4, false},
                            {"thumbnail_active_h", 76, 2, true}};
  return send(c, "# still capture command", false, F, 24);
}

// Carries only the start frame, the duration and the two frame rate control bytes; no stream
// number enters the command word.
int dsp_cmd_mjpeg_capture(const mjpeg_capture_req* req) {
  cmd_rec c(DSP_CMD_MJPEG_CAPTURE, 24);
  c.put32(12, req->start_encode_frame_no);
  c.put32(16, req->encode_duration);
  c.put8(20, req->framerate_control_M);
  c.put8(21, req->framerate_control_N);
  static const field F[] = {{"bits_fifo_next", 4, 4, false},        {"info_fifo_next", 8, 4, false},
                            {"start_encode_frame_no", 12, 4, true}, {"encode_duration", 16, 4, true},
                            {"framerate_control_M", 20, 1, true},   {"framerate_control_N", 21, 1, true}};
  return send(c, "MJPEG capture command", false, F, 6);
}

// The command code is the whole message, so there is no field table.
int dsp_cmd_jpeg_stop() {
  cmd_rec c(DSP_CMD_JPEG_STOP, 4);
  return send(c, "jpeg stop command", false, nullptr, 0);
}

// Fills bytes 4 to 61 of a record the caller has opened, so that record must be at least 62 bytes
// long. The command code and anything from byte 62 on are left to the caller. The three enables
// are passed separately, not taken from the request.
void dsp_cmd_detail::put_aaa_setup(cmd_rec& c, const aaa_statistics_setup_req& s, uint8_t ae_awb_enb,
                                   uint8_t histogram_enb, uint8_t af_enb) {
  c.put32(4, ae_awb_enb | (uint32_t{histogram_enb} << 8) | (uint32_t{af_enb} << 16));
  // The results are kept in 64 signed bits so that a zero or negative one can be told from an
  // address. Such a result is sent as 0 and is never narrowed into a false address.
  int64_t base = iavobj_get_bits_base(s.obj_id), limit = iavobj_get_bits_limit(s.obj_id);
  c.put32(8, base > 0 ? dsp_addr(static_cast<uint32_t>(base)) : 0);
  c.put32(12, limit > 0 ? dsp_addr(static_cast<uint32_t>(limit)) : 0);
  const uint16_t a[] = {s.ae_awb_tile_num_col,   s.ae_awb_tile_num_row, s.ae_awb_tile_col_start,
                        s.ae_awb_tile_row_start, s.ae_awb_tile_width,   s.ae_awb_tile_height};
  // Six 16-bit values fill offsets 16 to 27, right up to the 32-bit pixel limit at 28.
  for (uint32_t i = 0; i < 6; i++) c.put16(16 + 2 * i, a[i]);
  c.put32(28, s.ae_awb_pix_min_value);
  c.put32(32, s.ae_awb_pix_max_value);
  // As above, the order is the layout: thirteen values run from offset 36 to 60. The list lengths
  // and the loop counts must change together.
  const uint16_t b[] = {s.ae_awb_tile_rgb_shift, s.ae_awb_tile_y_shift,   s.ae_awb_tile_min_max_shift,
                        s.af_tile_num_col,       s.af_tile_num_row,       s.af_tile_col_start,
                        s.af_tile_row_start,     s.af_tile_width,         s.af_tile_height,
                        s.af_tile_active_width,  s.af_tile_active_height, s.af_tile_focus_value_shift,
                        s.af_tile_y_shift};
  for (uint32_t i = 0; i < 13; i++) c.put16(36 + 2 * i, b[i]);
}

int dsp_cmd_aaa_statistics_setup(const aaa_statistics_setup_req* req, uint8_t ae_awb_enb, uint8_t histogram_enb,
                                 uint8_t af_enb) {
  cmd_rec c(DSP_CMD_AAA_STATISTICS_SETUP, 64);
  dsp_cmd_detail::put_aaa_setup(c, *req, ae_awb_enb, histogram_enb, af_enb);
  // The one field the shared helper does not write; it fills the last two bytes of the 64-byte
  // record.
  c.put16(62, req->af_tile_strength);
  static const field F[] = {{"ae_awb_enb", 4, 1, false},
                            {"histogram_enb", 5, 1, false},
                            {"af_enb", 6, 1, false},
                            {"data_fifo_base", 8, 4, false},
                            {"data_fifo_limit", 12, 4, false},
                            {"ae_awb_tile_num_col", 16, 2, true},
                            {"ae_awb_tile_num_row", 18, 2, true},
                            {"ae_awb_tile_col_start", 20, 2, true},
                            {"ae_awb_tile_row_start", 22, 2, true},
                            {"ae_awb_tile_width", 24, 2, true},
                            {"ae_awb_tile_height", 26, 2, true},
                            {"ae_awb_pix_min_value", 28, 4, true},
                            {"ae_awb_pix_max_value", 32, 4, true},
                            {"ae_awb_tile_rgb_shift", 36, 2, true},
                            {"ae_awb_tile_y_shift", 38, 2, true},
                            {"ae_awb_tile_min_max_shift", 40, 2, true},
                            {"af_tile_num_col", 42, 2, true},
                            {"af_tile_num_row", 44, 2, true},
                            {"af_tile_col_start", 46, 2, true},
                            {"af_tile_row_start", 48, 2, true},
                            {"af_tile_width", 50, 2, true},
                            {"af_tile_height", 52, 2, true},
                            {"af_tile_active_width", 54, 2, true},
                            {"af_tile_active_height", 56, 2, true},
                            {"af_tile_focus_value_shift", 58, 2, true},
                            {"af_tile_y_shift", 60, 2, true},
                            {"af_tile_strength", 62, 2, true}};
  return send(c, "AAA statistics setup command", true, F, 27);
}

// Sends a decode setup holding nothing but a background colour. Luma 0x10 with both chroma values
// at 0x80 is black in video-range YCbCr.
int dsp_cmd_jpeg_decode_setup_reset_idsp() {
  cmd_rec c(DSP_CMD_JPEG_DECODE_SETUP, 28);
  c.put8(24, 0x10);
  c.put8(25, 0x80);
  c.put8(26, 0x80);
  static const field F[] = {
      {"background_y", 24, 1, false}, {"background_cb", 25, 1, false}, {"background_cr", 26, 1, false}};
  return send(c, "jpeg decode setup command to reset idsp", false, F, 3);
}

int dsp_cmd_reset_operation() {
  cmd_rec c(DSP_CMD_RESET_OPERATION, 4);
  return send(c, "reset operation command", false, nullptr, 0, false, 1);
}

int dsp_cmd_vout_restart() {
  cmd_rec c(DSP_CMD_VOUT_RESTART, 4);
  return send(c, "video output restart command", true, nullptr, 0);
}

// The scaler is the only payload. A result of 1 from send gets its own message, since the mode
// then takes effect one sync later; the result is returned unchanged either way.
int dsp_cmd_vin_timer_mode(uint8_t timer_scaler) {
  cmd_rec c(DSP_CMD_VIN_TIMER_MODE, 8);
  c.put8(4, timer_scaler);
  static const field F[] = {{"timer_scaler", 4, 1, false}};
  int r = send(c, "vin timer mode command", false, F, 1, false, 2);
  if (r == 1) printk("timer mode cmd is delayed by one sync");
  return r;
}

int dsp_cmd_chip_select(uint8_t chip_type) {
  cmd_rec c(DSP_CMD_CHIP_SELECT, 8);
  c.put8(4, chip_type);
  static const field F[] = {{"chip_type", 4, 1, false}};
  return send(c, "chip select command", true, F, 1);
}

// Sends a ready-made command. Here n counts the words after the command code, so the array must
// hold n + 1 words; with n at 0 only the code is copied.
int dsp_cmd_generic(const uint32_t* words, uint32_t n) {
  // The record has 128 bytes, or 32 words: one for the code and 31 for the rest. At n = 31 the
  // last word goes to offset 124 and just fits. A larger n is refused before the array is read.
  if (n > 31) return -1;
  cmd_rec c(words[0], 128);
  for (uint32_t i = 1; i <= n; i++) c.put32(i * 4, words[i]);
  return send(c, "set generic command", false, nullptr, 0);
}
