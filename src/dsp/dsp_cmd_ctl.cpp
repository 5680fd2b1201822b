/*
 * Builds the encode, still, overlay and debug commands of the DSP, and keeps the buffer of
 * parameters the DSP reads without a command. A builder lays the caller's values out at fixed byte
 * offsets in a cmd_rec, turns ARM addresses into DSP addresses with dsp_addr, and returns what
 * send gives back. The no-delay functions take another path: enabling allocates one buffer on
 * first use and sends its address, and from then on the setters write into that buffer and send
 * nothing. Enabling therefore has to come before setting, and the mask in dsp_cmd_state decides
 * which setters are accepted.
 */
#include "dsp_cmd_ctl.h"

#include <cstring>

#include "dsp_cmd_rec.h"
#include "iav_obj.h"
#include "io.h"
#include "src/system/memmap.h"

using dsp_cmd_detail::cmd_rec;
using dsp_cmd_detail::field;
using dsp_cmd_detail::send;

namespace {

// Shared by the commands whose whole payload is one 32-bit word at offset 4, right after the space
// of the command code. The value goes out as given, so callers with an address convert it first.
// The flag d is passed to send unchanged: true from the 0xff00 class, false from the other
// callers.
int one_word(uint32_t code, const char* title, bool d, const char* name, uint32_t v, bool logged = true) {
  cmd_rec c(code, 8);
  c.put32(4, v);
  // Not static, because name and code differ from call to call: a static table would be filled
  // once and keep the first caller's name for all later commands.
  const field F[] = {{name, 4, 4, false}};
  // The false and 0 are spelled out just to reach logged, the last parameter; the other builders
  // here leave all three to their defaults.
  return send(c, title, d, F, 1, false, 0, logged);
}

// The one-byte form of the helper above. The record is still 8 bytes long, with the value at
// offset 4 and nothing written to offsets 5 to 7.
int one_byte(uint32_t code, const char* title, bool d, const char* name, uint8_t v) {
  cmd_rec c(code, 8);
  c.put8(4, v);
  const field F[] = {{name, 4, 1, false}};
  return send(c, title, d, F, 1);
}

}   // namespace

// The record id sits at offset 8 so that it stays 4-byte aligned behind the two 16-bit sizes, and
// start_stop takes the first byte of the last word.
int dsp_cmd_fast_aaa_capture(const fast_aaa_capture_req* req) {
  cmd_rec c(DSP_CMD_FAST_AAA_CAPTURE, 16);
  c.put16(4, req->input_image_width);
  c.put16(6, req->input_image_height);
  c.put32(8, req->start_record_id);
  c.put8(12, req->start_stop);
  // The offset and width of an entry must agree with the put call for the same value, and the
  // count given to send with the number of entries. The final flag is set here for the two sizes
  // and clear for the id and start_stop.
  static const field F[] = {{"input_image_width", 4, 2, true},
                            {"input_image_height", 6, 2, true},
                            {"start_record_id", 8, 4, false},
                            {"start_stop", 12, 1, false}};
  return send(c, "Fast AAA capture command", false, F, 4);
}

// The two fifo starts are ARM addresses in the request and are converted here, so a caller must
// not convert them beforehand. The other values are copied as they come.
int dsp_cmd_h264_encode_from_memory(const h264_encode_from_memory_req* req) {
  cmd_rec c(DSP_CMD_H264_ENCODE_FROM_MEMORY, 88);
  // The order of this array is the command's layout, not a free choice: moving an element moves
  // its field in the record.
  const uint16_t a[] = {req->vidcap_w, req->vidcap_h, req->vidcap_pitch, req->main_w,    req->main_h,   req->encode_w,
                        req->encode_h, req->encode_x, req->encode_y,     req->preview_w, req->preview_h};
  // Eleven halfwords from offset 4: encode_w, index 5, lands at 4 + 10 = 14, and preview_h, index
  // 10, at 24. They end at offset 25, so 26 and 27 stay unused and the next 32-bit field starts
  // aligned at 28.
  for (uint32_t i = 0; i < 11; i++) c.put16(4 + 2 * i, a[i]);
  c.put32(28, req->input_center_x);
  c.put32(32, req->input_center_y);
  c.put32(36, req->zoom_factor_x);
  c.put32(40, req->zoom_factor_y);
  c.put8(44, req->num_images);
  c.put32(48, dsp_addr(req->h264_bits_fifo_start));
  c.put32(52, dsp_addr(req->h264_info_fifo_start));
  // Names a selection of the fields. The main and preview sizes, the encode offsets, the centre
  // and the zoom factors are sent too but have no entry.
  static const field F[] = {{"vidcap_w", 4, 2, true},
                            {"vidcap_h", 6, 2, true},
                            {"vidcap_pitch", 8, 2, true},
                            {"encode_w", 14, 2, true},
                            {"encode_h", 16, 2, true},
                            {"num_images", 44, 1, true},
                            {"h264_bits_fifo_start", 48, 4, false},
                            {"h264_info_fifo_start", 52, 4, false}};
  return send(c, "h264 encode from memory command", false, F, 8);
}

// Takes the fifo end as an ARM address; dsp_addr is applied here, once.
int dsp_cmd_h264_bits_fifo_update(uint32_t end) {
  return one_word(DSP_CMD_H264_BITS_FIFO_UPDATE, "h264 encode bits fifo update command", false, "bits_output_fifo_end",
                  dsp_addr(end));
}

int dsp_cmd_adjust_frame_rate(const adjust_frame_rate_req* req) {
  cmd_rec c(DSP_CMD_ADJUST_FRAME_RATE, 12);
  c.put32(4, req->get_frame_num);
  c.put32(8, req->drop_frame_num);
  static const field F[] = {{"get_frame_num", 4, 4, true}, {"drop_frame_num", 8, 4, true}};
  return send(c, "adjust frame rate command", false, F, 2);
}

// Packs a still's source planes, its geometry and the two JPEG fifo starts into 72 bytes. All four
// addresses are ARM addresses and go through dsp_addr. The active thumbnail height stands apart
// from the other sizes, at offset 68 behind the fifo addresses.
int dsp_cmd_still_process_from_memory(const still_process_from_memory_req* req) {
  cmd_rec c(DSP_CMD_STILL_PROCESS_FROM_MEMORY, 72);
  c.put8(4, req->output_select);
  c.put8(5, req->input_format);
  c.put8(6, req->bayer_pattern);
  c.put8(7, req->resolution);
  c.put32(8, dsp_addr(req->input_address));
  c.put32(12, dsp_addr(req->input_chroma_address));
  // The input height comes before the input width, while the later pairs put the width first. The
  // array follows the record's order, so the pair must not be tidied into the usual order.
  const uint16_t a[] = {req->input_pitch, req->input_chroma_pitch, req->input_h,     req->input_w,    req->main_w,
                        req->main_h,      req->encode_w,           req->encode_h,    req->encode_x,   req->encode_y,
                        req->preview_w,   req->preview_h,          req->thumbnail_w, req->thumbnail_h};
  // Fourteen halfwords fill offsets 16 to 43, so the 32-bit centre follows at 44 without a gap.
  // For example encode_w, index 6, goes to 28 and thumbnail_w, index 12, to 40.
  for (uint32_t i = 0; i < 14; i++) c.put16(16 + 2 * i, a[i]);
  c.put32(44, req->input_center_x);
  c.put32(48, req->input_center_y);
  c.put32(52, req->zoom_factor_x);
  c.put32(56, req->zoom_factor_y);
  c.put32(60, dsp_addr(req->jpeg_bits_fifo_start));
  c.put32(64, dsp_addr(req->jpeg_info_fifo_start));
  c.put16(68, req->thumbnail_active_h);
  static const field F[] = {{"output_select", 4, 1, false}, {"input_format", 5, 1, false},
                            {"input_address", 8, 4, false}, {"input_chroma_address", 12, 4, false},
                            {"input_pitch", 16, 2, true},   {"input_h", 20, 2, true},
                            {"input_w", 22, 2, true},       {"encode_w", 28, 2, true},
                            {"encode_h", 30, 2, true},      {"thumbnail_w", 40, 2, true},
                            {"thumbnail_h", 42, 2, true},   {"thumbnail_active_h", 68, 2, true}};
  return send(c, "still processing from memory command", false, F, 12);
}

// The JPEG counterpart of the H.264 fifo update, with the same one-word layout and the same
// conversion from an ARM address.
int dsp_cmd_jpeg_bits_fifo_update(uint32_t end) {
  return one_word(DSP_CMD_JPEG_BITS_FIFO_UPDATE, "jpeg bits fifo update command", false, "bits_fifo_end",
                  dsp_addr(end));
}

int dsp_cmd_video_fin_fout(uint8_t cmd) {
  return one_byte(DSP_CMD_VIDEO_FIN_FOUT, "video fin fout command", false, "cmd", cmd);
}

int dsp_cmd_mjpeg_h264_capture(uint32_t enable) {
  return one_word(DSP_CMD_MJPEG_H264_CAPTURE, "MJPEG with h264 capture command", false, "enable", enable);
}

// After the enable word come two 16-byte groups of the same shape, H.264 at offset 8 and MJPEG at
// 24: Y address, UV address, width, pitch, height, vertical position. Together they fill the 40
// bytes exactly, so a field added to one group would shift everything behind it.
int dsp_cmd_osd_insert(const osd_insert_req* req) {
  cmd_rec c(DSP_CMD_OSD_INSERT, 40);
  c.put32(4, req->enable);
  c.put32(8, dsp_addr(req->y_osd_addr_h264));
  c.put32(12, dsp_addr(req->uv_osd_addr_h264));
  c.put16(16, req->osd_width_h264);
  c.put16(18, req->osd_pitch_h264);
  c.put16(20, req->osd_height_h264);
  c.put16(22, req->osd_vertical_position_h264);
  c.put32(24, dsp_addr(req->y_osd_addr_mjpeg));
  c.put32(28, dsp_addr(req->uv_osd_addr_mjpeg));
  c.put16(32, req->osd_width_mjpeg);
  c.put16(34, req->osd_pitch_mjpeg);
  c.put16(36, req->osd_height_mjpeg);
  c.put16(38, req->osd_vertical_position_mjpeg);
  static const field F[] = {{"enable", 4, 4, false},
                            {"y_osd_addr_h264", 8, 4, false},
                            {"uv_osd_addr_h264", 12, 4, false},
                            {"osd_width_h264", 16, 2, true},
                            {"osd_pitch_h264", 18, 2, true},
                            {"osd_height_h264", 20, 2, true},
                            {"osd_vertical_position_h264", 22, 2, true},
                            {"y_osd_addr_mjpeg", 24, 4, false},
                            {"uv_osd_addr_mjpeg", 28, 4, false},
                            {"osd_width_mjpeg", 32, 2, true},
                            {"osd_pitch_mjpeg", 34, 2, true},
                            {"osd_height_mjpeg", 36, 2, true},
                            {"osd_vertical_position_mjpeg", 38, 2, true}};
  return send(c, "OSD insert command", false, F, 13);
}

int dsp_cmd_jpeg_h264_capture(uint32_t enable) {
  return one_word(DSP_CMD_JPEG_H264_CAPTURE, "JPEG with h264 capture command", false, "enable", enable);
}

// Packs three blending areas, but the first has a layout of its own. Its enable byte shares the
// opening word with the channel, the stream and still_osd, its addresses come before its sizes,
// and the separate chroma alpha address stands between them. The second and third areas are
// uniform blocks with the sizes first.
int dsp_cmd_osd_blend(const osd_blend_req* req) {
  cmd_rec c(DSP_CMD_OSD_BLEND, 84);
  const osd_blend_area& a = req->area[0];
  c.put8(4, req->chan_id);
  c.put8(5, req->stream_id);
  c.put8(6, a.enable);
  c.put8(7, req->still_osd);
  c.put32(8, dsp_addr(a.y_addr));
  c.put32(12, dsp_addr(a.uv_addr));
  c.put32(16, dsp_addr(a.alpha_addr));
  c.put32(20, dsp_addr(req->alpha_addr_uv));
  c.put16(24, a.width);
  c.put16(26, a.pitch);   // the first area's second size word: its pitch
  c.put16(28, a.height);
  c.put16(30, a.start_x);
  c.put16(32, a.start_y);
  for (uint32_t i = 1; i < 3; i++) {
    const osd_blend_area& b = req->area[i];
    // Each block is 24 bytes: area[1] covers offsets 36 to 59 and area[2] 60 to 83, which ends
    // exactly at the record's 84 bytes. For area[2] the alpha address lands at 60 + 20 = 80.
    uint32_t at = i == 1 ? 36 : 60;
    c.put8(at, b.enable);
    // The byte at offset at + 1 is skipped so that the halfwords, and the addresses after them,
    // stay aligned.
    c.put16(at + 2, b.width);
    c.put16(at + 4, b.pitch);
    c.put16(at + 6, b.height);
    c.put16(at + 8, b.start_x);
    c.put16(at + 10, b.start_y);
    c.put32(at + 12, dsp_addr(b.y_addr));
    c.put32(at + 16, dsp_addr(b.uv_addr));
    c.put32(at + 20, dsp_addr(b.alpha_addr));
  }
  // The names count areas from one, so blend_area2 is area[1] and blend_area3 is area[2]. The
  // first area's pitch at offset 26 is sent but has no entry here.
  static const field F[] = {{"chan_id", 4, 1, false},
                            {"stream_id", 5, 1, false},
                            {"enable", 6, 1, false},
                            {"still_osd", 7, 1, false},
                            {"osd_addr_y", 8, 4, false},
                            {"osd_addr_uv", 12, 4, false},
                            {"alpha_addr_y", 16, 4, false},
                            {"alpha_addr_uv", 20, 4, false},
                            {"osd_width", 24, 2, true},
                            {"osd_height", 28, 2, true},
                            {"osd_start_x", 30, 2, true},
                            {"osd_start_y", 32, 2, true},
                            {"blend_area2_enable", 36, 1, false},
                            {"blend_area2_width", 38, 2, true},
                            {"blend_area2_pitch", 40, 2, true},
                            {"blend_area2_height", 42, 2, true},
                            {"blend_area2_start_x", 44, 2, true},
                            {"blend_area2_start_y", 46, 2, true},
                            {"blend_area2_y_addr", 48, 4, false},
                            {"blend_area2_uv_addr", 52, 4, false},
                            {"blend_area2_alpha_addr", 56, 4, false},
                            {"blend_area3_enable", 60, 1, false},
                            {"blend_area3_width", 62, 2, true},
                            {"blend_area3_pitch", 64, 2, true},
                            {"blend_area3_height", 66, 2, true},
                            {"blend_area3_start_x", 68, 2, true},
                            {"blend_area3_start_y", 70, 2, true},
                            {"blend_area3_y_addr", 72, 4, false},
                            {"blend_area3_uv_addr", 76, 4, false},
                            {"blend_area3_alpha_addr", 80, 4, false}};
  return send(c, "OSD blend command", false, F, 30);
}

int dsp_cmd_interval_capture(uint32_t action, uint32_t num_of_frame) {
  cmd_rec c(DSP_CMD_INTERVAL_CAPTURE, 12);
  c.put32(4, action);
  c.put32(8, num_of_frame);
  static const field F[] = {{"action", 4, 4, false}, {"num_of_frame", 8, 4, true}};
  return send(c, "interval capture command", false, F, 2);
}

// Primary and secondary rates travel in one record. The primary frame rate is a single byte at
// offset 4, and the bytes up to 8 are left free to keep the bitrates aligned.
int dsp_cmd_adjust_pts_rc(const adjust_pts_rc_req* req) {
  cmd_rec c(DSP_CMD_ADJUST_PTS_RC, 20);
  c.put8(4, req->adjusted_new_frame_rate);
  c.put32(8, req->average_bitrate_primary);
  c.put32(12, req->average_bitrate_secondary);
  // Only bit 0 of the mode counts, and the command carries it in bit 7 of the byte: 1 and 3 both
  // become 0x80, 0 and 2 become 0.
  c.put8(16, (req->adjusted_new_frame_rate_mode & 1u) << 7);
  c.put8(17, req->adjusted_new_frame_rate_secondary);
  static const field F[] = {{"adjusted_new_frame_rate", 4, 1, true},
                            {"average_bitrate_primary", 8, 4, true},
                            {"average_bitrate_secondary", 12, 4, true},
                            {"adjusted_new_frame_rate_mode", 16, 1, false},
                            {"adjusted_new_frame_rate_secondary", 17, 1, true}};
  return send(c, "adjust pts and rc command", false, F, 5);
}

// Offsets 6 and 7 are skipped so that the 32-bit skip_num starts aligned at 8.
int dsp_cmd_frame_skip(const frame_skip_req* req) {
  cmd_rec c(DSP_CMD_FRAME_SKIP, 12);
  c.put8(4, req->skip_mode);
  c.put8(5, req->skip_rate);
  c.put32(8, req->skip_num);
  static const field F[] = {{"skip_mode", 4, 1, false}, {"skip_rate", 5, 1, true}, {"skip_num", 8, 4, true}};
  return send(c, "adjust pts and rc command", false, F, 3);
}

// The argument is an ARM address, converted here like the fifo ends.
int dsp_cmd_debug_0(uint32_t dram_addr) {
  return one_word(DSP_CMD_DEBUG_0, "dsp debug_0 command", true, "dram_addr", dsp_addr(dram_addr));
}

int dsp_cmd_debug_1(uint32_t dram_addr) {
  return one_word(DSP_CMD_DEBUG_1, "dsp debug_1 command", true, "dram_addr", dsp_addr(dram_addr));
}

// The three words go out exactly as given. Unlike the debug commands, none is treated as an
// address, so no conversion takes place.
int dsp_cmd_special(uint32_t p0, uint32_t p1, uint32_t p2) {
  cmd_rec c(DSP_CMD_SPECIAL, 16);
  c.put32(4, p0);
  c.put32(8, p1);
  c.put32(12, p2);
  static const field F[] = {{"p0", 4, 4, false}, {"p1", 8, 4, false}, {"p2", 12, 4, false}};
  return send(c, "dsp special command", true, F, 3);
}

// Sends the same set-up twice, once with each filter bank, in two commands of identical layout.
// put_aaa_setup writes the common part of each record, and the bank follows from offset 62.
int dsp_cmd_aaa_statistics_debug(const aaa_statistics_debug_req* req) {
  int r = 0;
  for (int k = 0; k < 2; k++) {
    // The record is built afresh on each pass, so nothing of the first bank can remain in the
    // second command.
    const aaa_statistics_setup_req& s = req->setup;
    cmd_rec c(k == 0 ? DSP_CMD_AAA_STATISTICS_DEBUG1 : DSP_CMD_AAA_STATISTICS_DEBUG2, 104);
    dsp_cmd_detail::put_aaa_setup(c, s, req->ae_awb_enb, req->histogram_enb, req->af_enb);
    const aaa_filter_bank& f = req->filter[k];
    c.put8(62, f.mode);
    c.put8(63, f.stage1_enb);
    c.put8(64, f.stage2_enb);
    c.put8(65, f.stage3_enb);
    // The bank is contiguous: four bytes at 62, seven gains at 66 to 79, four shifts at 80 to 87,
    // then seven more halfwords at 88 to 101.
    for (uint32_t i = 0; i < 7; i++) c.put16(66 + 2 * i, f.gain[i]);
    for (uint32_t i = 0; i < 4; i++) c.put16(80 + 2 * i, f.shift[i]);
    // Ordered as in the record, which separates the two thresholds: vertical_thresh is index 1 at
    // offset 90, horizontal_thresh index 6 at 100.
    const uint16_t t[] = {f.bias_off,          f.vertical_thresh,      f.fv_horizontal_shift,
                          f.fv_vertical_shift, f.fv_horizontal_weight, f.fv_vertical_weight,
                          f.horizontal_thresh};
    for (uint32_t i = 0; i < 7; i++) c.put16(88 + 2 * i, t[i]);
    // Both tables use the same offsets; they are separate because the names carry the filter's
    // number.
    static const field F1[] = {{"af_horizontal_filter1_mode", 62, 1, false},
                               {"af_horizontal_filter1_bias_off", 88, 2, false},
                               {"af_horizontal_filter1_thresh", 100, 2, false}};
    static const field F2[] = {{"af_horizontal_filter2_mode", 62, 1, false},
                               {"af_horizontal_filter2_bias_off", 88, 2, false},
                               {"af_horizontal_filter2_thresh", 100, 2, false}};
    // A failed first send does not stop the second. With OR, a negative result from either keeps
    // the sum negative, since the sign bit survives.
    r |= send(c, k == 0 ? "AAA statistics debug1 command" : "AAA statistics debug2 command", true, k == 0 ? F1 : F2, 3);
  }
  return r;
}

// The offsets are 16-bit values at 6 and 8; the byte at 5 is skipped to align them.
int dsp_cmd_bad_pixel_mask_crop(uint8_t enable, uint16_t offset_horiz, uint16_t offset_vert) {
  cmd_rec c(DSP_CMD_BAD_PIXEL_MASK_CROP, 28);
  c.put8(4, enable);
  c.put16(6, offset_horiz);
  c.put16(8, offset_vert);
  static const field F[] = {{"enable", 4, 1, false}, {"offset_horiz", 6, 2, true}, {"offset_vert", 8, 2, true}};
  return send(c, "dsp bad pixel mask cropping", true, F, 3);
}

int dsp_cmd_switch_vout_in_encoding(uint8_t enable) {
  return one_byte(DSP_CMD_SWITCH_VOUT_IN_ENCODING, "switch vout in encoding command", true, "enable", enable);
}

int dsp_cmd_rate_control(uint8_t sel) {
  return one_byte(DSP_CMD_RATE_CONTROL, "dsp rate control command", true, "sel", sel);
}

// The one caller of one_word that turns logging off.
int dsp_cmd_bitrate_scale(uint32_t scale) { return one_word(DSP_CMD_BITRATE_SCALE, "", true, "", scale, false); }

// ---- No-delay parameters ----
namespace {

struct nodelay {
  // CPU pointer to the parameter buffer, null until the first successful enable. Disabling leaves
  // it in place, so the address already given to the DSP stays the same.
  uint8_t* buf = nullptr;
};
nodelay g_nd;

int send_nodelay(const char* title) {
  cmd_rec c(DSP_CMD_NODELAY, 16);
  c.put8(4, dsp_cmd_state.nodelay_mask);
  // The CPU pointer becomes an ARM address and then a DSP address. Without a buffer, as when
  // disable is called before any enable, the address goes out as 0.
  c.put32(8, g_nd.buf ? dsp_addr(dram_phys(g_nd.buf)) : 0);
  static const field F[] = {{"enable", 4, 1, false}, {"dram_address", 8, 4, false}};
  return send(c, title, true, F, 2);
}

// Writes n words into one parameter's place in the buffer, or prints the refusal and returns -1 if
// that parameter is not enabled. The places start 0x20 bytes apart and the longest record is 6
// words, 24 bytes, so they do not overlap; a record of more than 8 words would run into its
// neighbour.
int set_slot(uint8_t bit, uint32_t offset, const uint32_t* words, uint32_t n, const char* refusal) {
  if (!(dsp_cmd_state.nodelay_mask & bit) || !g_nd.buf) {
    printk("%s", refusal);
    return -1;
  }
  for (uint32_t i = 0; i < n; i++) {
    uint8_t* p = g_nd.buf + offset + 4 * i;
    // Stores the low byte first whatever the CPU's own order: 0x11223344 is written as 44 33 22
    // 11.
    for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(words[i] >> (8 * k));
  }
  return 0;
}

}   // namespace

// Adds bits to the mask and leaves the ones already set: with 1 enabled, a call with 4 sends 5.
// The buffer is allocated on the first call and reused afterwards.
int dsp_nodelay_enable(uint8_t mask) {
  if (!g_nd.buf) {
    void* raw = nullptr;
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &raw, DSP_NODELAY_BYTES, 32, 0) != 0) {
      // The DSP would read the parameters through a null address: nothing is enabled.
      printk("get turbo cmd buf failed");
      return -1;
    }
    g_nd.buf = static_cast<uint8_t*>(aligned);
    // Cleared before its address is sent, so the DSP starts from zeros rather than old memory
    // contents.
    memset(g_nd.buf, 0, DSP_NODELAY_BYTES);
  }
  // Changed only once the buffer exists, so a failed allocation leaves the mask as it was.
  dsp_cmd_state.nodelay_mask |= mask;
  return send_nodelay("enable no delay command");
}

// Clears just the given bits: a mask of 5 with 4 disabled becomes 1. The buffer keeps its
// contents, so a parameter enabled again starts with the values last written.
int dsp_nodelay_disable(uint8_t mask) {
  dsp_cmd_state.nodelay_mask &= static_cast<uint8_t>(~mask);
  return send_nodelay("disable no delay command");
}

// Gives the ARM address; the command itself carries the same address after dsp_addr.
uint32_t dsp_get_nodelay_buf() { return g_nd.buf ? dram_phys(g_nd.buf) : 0; }

int dsp_nodelay_set_bayer_pattern(const uint32_t* rec) {
  return set_slot(NODELAY_BAYER, 0x00, rec, 1, "Not enable dsp bayerpattern turbo command");
}

int dsp_nodelay_set_eis_crop(const uint32_t* rec) {
  return set_slot(NODELAY_EIS_CROP, 0x20, rec, 6, "Not enable dsp eis bad crop turbo command");
}

// Reorders into a local array, leaving the caller's record untouched: 10, 20, 30, 40 is stored as
// 10, 30, 20, 40.
int dsp_nodelay_set_wb_gain(const uint32_t* rec) {
  // The slot holds r, g odd row, second green, b: the caller's second word goes third.
  const uint32_t w[4] = {rec[0], rec[2], rec[1], rec[3]};
  return set_slot(NODELAY_WB_GAIN, 0x40, w, 4, "Not enable dsp wb gain turbo command");
}

int dsp_nodelay_set_bad_pixel(const uint32_t* rec) {
  return set_slot(NODELAY_BAD_PIXEL, 0x60, rec, 4, "Not enable dsp bad pixel correction command");
}

// Fails at once, without sending anything or touching dsp_cmd_state.
int dsp_cmd_unsupported() { return -1; }
