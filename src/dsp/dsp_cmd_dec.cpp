/*
 * Builds the DSP's decode, playback and picture-capture commands by copying a request into a
 * cmd_rec at fixed offsets and handing it to send. Buffer ranges come from two sources: the set-up
 * and capture commands look them up through an IAV object, while the decode and fifo-update
 * commands take ARM addresses from the caller; both kinds pass through dsp_addr. The two capture
 * commands share a helper that divides the object's buffer, and they return early if they get no
 * quantisation table. The shared dsp_cmd_state records that failure and also counts the fifo
 * updates that were sent.
 */
#include "dsp_cmd_dec.h"

#include "dsp_cmd_rec.h"
#include "iav_obj.h"

using dsp_cmd_detail::cmd_rec;
using dsp_cmd_detail::field;
using dsp_cmd_detail::send;

namespace {

// Turns an object's buffer address into a DSP address, with 0 for none. The signed 64-bit input
// leaves room for negative results beside the full 32-bit address range; without the test, -1
// would be narrowed to 0xffffffff and converted as if it were an address.
uint32_t obj_addr(int64_t a) { return a > 0 ? dsp_addr(static_cast<uint32_t>(a)) : 0; }

}   // namespace

// The bitstream fifo is given by obj_id, not by address, so the object must have its buffer before
// this is called; otherwise both ends go out as 0. The fade pictures are ARM addresses from the
// caller. Twelve words from offset 4 fill the 52 bytes, with the fade-in group at 12 and a
// fade-out group of the same shape at 32.
int dsp_cmd_h264_decode_setup(const h264_decode_setup_req* req) {
  cmd_rec c(DSP_CMD_H264_DECODE_SETUP, 52);
  c.put32(4, obj_addr(iavobj_get_bits_base(req->obj_id)));
  c.put32(8, obj_addr(iavobj_get_bits_limit(req->obj_id)));
  c.put32(12, dsp_addr(req->fade_in_pic_addr));
  c.put32(16, req->fade_in_pic_pitch);
  c.put32(20, req->fade_in_alpha_start);
  c.put32(24, req->fade_in_alpha_step);
  c.put32(28, req->fade_in_total_frames);
  c.put32(32, dsp_addr(req->fade_out_pic_addr));
  c.put32(36, req->fade_out_pic_pitch);
  c.put32(40, req->fade_out_alpha_start);
  c.put32(44, req->fade_out_alpha_step);
  c.put32(48, req->fade_out_total_frames);
  static const field F[] = {{"bits_fifo_base", 4, 4, false},       {"bits_fifo_limit", 8, 4, false},
                            {"fade_in_pic_addr", 12, 4, false},    {"fade_in_pic_pitch", 16, 4, true},
                            {"fade_in_alpha_start", 20, 4, false}, {"fade_in_alpha_step", 24, 4, false},
                            {"fade_in_total_frames", 28, 4, true}, {"fade_out_pic_addr", 32, 4, false},
                            {"fade_out_pic_pitch", 36, 4, true},   {"fade_out_alpha_start", 40, 4, false},
                            {"fade_out_alpha_step", 44, 4, false}, {"fade_out_total_frames", 48, 4, true}};
  return send(c, "h264 decode setup command", false, F, 12);
}

// Finds its fifo through the object in the same way as the H.264 set-up. The background colour is
// three single bytes at 24 to 26, which leaves the last byte of the record unused.
int dsp_cmd_jpeg_decode_setup(const jpeg_decode_setup_req* req) {
  cmd_rec c(DSP_CMD_JPEG_DECODE_SETUP, 28);
  c.put32(4, obj_addr(iavobj_get_bits_base(req->obj_id)));
  c.put32(8, obj_addr(iavobj_get_bits_limit(req->obj_id)));
  c.put32(12, req->cross_fade_alpha_start);
  c.put32(16, req->cross_fade_alpha_step);
  c.put32(20, req->cross_fade_total_frames);
  c.put8(24, req->background_y);
  c.put8(25, req->background_cb);
  c.put8(26, req->background_cr);
  static const field F[] = {{"bits_fifo_base", 4, 4, false},          {"bits_fifo_limit", 8, 4, false},
                            {"cross_fade_alpha_start", 12, 4, false}, {"cross_fade_alpha_step", 16, 4, false},
                            {"cross_fade_total_frames", 20, 4, true}, {"background_y", 24, 1, false},
                            {"background_cb", 25, 1, false},          {"background_cr", 26, 1, false}};
  return send(c, "jpeg decode setup command", false, F, 8);
}

// Here the range to decode is passed as ARM addresses by the caller, unlike the set-up, which asks
// the object for the whole fifo. All seven fields are full words, so the record has no gaps.
int dsp_cmd_h264_decode(const h264_decode_req* req) {
  cmd_rec c(DSP_CMD_H264_DECODE, 32);
  c.put32(4, dsp_addr(req->bits_fifo_start));
  c.put32(8, dsp_addr(req->bits_fifo_end));
  c.put32(12, req->num_pics);
  c.put32(16, req->num_frame_decode);
  c.put32(20, req->first_frame_display);
  c.put32(24, req->fade_in_on);
  c.put32(28, req->fade_out_on);
  static const field F[] = {
      {"bits_fifo_start", 4, 4, false},  {"bits_fifo_end", 8, 4, false},       {"num_pics", 12, 4, true},
      {"num_frame_decode", 16, 4, true}, {"first_frame_display", 20, 4, true}, {"fade_in_on", 24, 4, false},
      {"fade_out_on", 28, 4, false}};
  return send(c, "h264 decode command", false, F, 7);
}

// Rotation and ycbcr_position are single bytes at 12 and 13; offsets 14 and 15 are skipped so that
// frame_duration starts aligned at 16. The word for already_decoded likewise uses only its first
// byte.
int dsp_cmd_jpeg_decode(const jpeg_decode_req* req) {
  cmd_rec c(DSP_CMD_JPEG_DECODE, 28);
  c.put32(4, dsp_addr(req->bits_fifo_start));
  c.put32(8, dsp_addr(req->bits_fifo_end));
  c.put8(12, req->rotation);
  c.put8(13, req->ycbcr_position);
  c.put32(16, req->frame_duration);
  c.put32(20, req->num_frame_decode);
  c.put8(24, req->already_decoded);
  static const field F[] = {{"bits_fifo_start", 4, 4, false}, {"bits_fifo_end", 8, 4, false},
                            {"rotation", 12, 1, false},       {"ycbcr_position", 13, 1, false},
                            {"frame_duration", 16, 4, true},  {"num_frame_decode", 20, 4, true},
                            {"already_decoded", 24, 1, false}};
  return send(c, "jpeg decode command", false, F, 7);
}

// Takes the picture by address and size, with no fifo range. The three halfwords at 8 to 13 are
// followed directly by four single bytes at 14 to 17, so the fields are tightly packed and the
// last two bytes of the record stay unused.
int dsp_cmd_raw_pic_decode(const raw_pic_decode_req* req) {
  cmd_rec c(DSP_CMD_RAW_PIC_DECODE, 20);
  c.put32(4, dsp_addr(req->raw_pic_addr));
  c.put16(8, req->input_width);
  c.put16(10, req->input_height);
  c.put16(12, req->input_pitch);
  c.put8(14, req->rotation);
  c.put8(15, req->bayer_pattern);
  c.put8(16, req->resolution);
  c.put8(17, req->already_decoded);
  static const field F[] = {{"raw_pic_addr", 4, 4, false}, {"input_width", 8, 2, true},
                            {"input_height", 10, 2, true}, {"input_pitch", 12, 2, true},
                            {"rotation", 14, 1, false},    {"bayer_pattern", 15, 1, false},
                            {"resolution", 16, 1, false},  {"already_decoded", 17, 1, false}};
  return send(c, "raw pic decode command", false, F, 8);
}

int dsp_cmd_rescale_postproc(const rescale_postproc_req* req) {
  cmd_rec c(DSP_CMD_RESCALE_POSTPROC, 36);
  // Listed in the record's order: the input centre, the window's offset, then its size. The loop
  // below depends on that order.
  const uint16_t a[] = {req->input_center_x,       req->input_center_y,    req->display_win_offset_x,
                        req->display_win_offset_y, req->display_win_width, req->display_win_height};
  // Six halfwords fill offsets 4 to 15, for example display_win_width, index 4, at 12, so the zoom
  // factors follow aligned at 16.
  for (uint32_t i = 0; i < 6; i++) c.put16(4 + 2 * i, a[i]);
  c.put32(16, req->zoom_factor_x);
  c.put32(20, req->zoom_factor_y);
  c.put8(24, req->apply_yuv);
  c.put8(25, req->apply_luma);
  c.put8(26, req->apply_noise);
  c.put8(27, req->pip_enable);
  c.put16(28, req->pip_x_offset);
  c.put16(30, req->pip_y_offset);
  c.put16(32, req->pip_x_size);
  c.put16(34, req->pip_y_size);
  static const field F[] = {{"input_center_x", 4, 2, true},       {"input_center_y", 6, 2, true},
                            {"display_win_offset_x", 8, 2, true}, {"display_win_offset_y", 10, 2, true},
                            {"display_win_width", 12, 2, true},   {"display_win_height", 14, 2, true},
                            {"zoom_factor_x", 16, 4, false},      {"zoom_factor_y", 20, 4, false},
                            {"apply_yuv", 24, 1, false},          {"apply_luma", 25, 1, false},
                            {"apply_noise", 26, 1, false},        {"pip_enable", 27, 1, false},
                            {"pip_x_offset", 28, 2, true},        {"pip_y_offset", 30, 2, true},
                            {"pip_x_size", 32, 2, true},          {"pip_y_size", 34, 2, true}};
  return send(c, "rescale postproc command", false, F, 16);
}

// Tells the DSP of new data between two ARM addresses and how many pictures it holds. Since it is
// sent so often, it passes no field table and a count of 0 along with logging switched off.
int dsp_cmd_decode_bits_fifo_update(uint32_t start, uint32_t end, uint32_t num_pics) {
  cmd_rec c(DSP_CMD_DECODE_BITS_UPDATE, 16);
  c.put32(4, dsp_addr(start));
  c.put32(8, dsp_addr(end));
  c.put32(12, num_pics);
  // Not logged: it goes out with every block of data a player writes.
  int r = send(c, "", false, nullptr, 0, false, 0, false);
  // Counts only updates that send accepted, that is, with a result of zero or more; a refused one
  // leaves the count as it was.
  if (r >= 0) dsp_cmd_state.decode_update_count++;
  return r;
}

// The 16-bit speed and the two bytes after it fill the payload word completely, so there is no
// room for another field without a longer record.
int dsp_cmd_h264_playback_speed(const h264_playback_speed_req* req) {
  cmd_rec c(DSP_CMD_H264_PLAYBACK_SPEED, 8);
  c.put16(4, req->speed);
  c.put8(6, req->scan_mode);
  c.put8(7, req->direction);
  static const field F[] = {{"speed", 4, 2, false}, {"scan_mode", 6, 1, false}, {"direction", 7, 1, false}};
  return send(c, "h264 playback speed command", false, F, 3);
}

int dsp_cmd_h264_trickplay(uint8_t mode) {
  cmd_rec c(DSP_CMD_H264_TRICKPLAY, 8);
  c.put8(4, mode);
  static const field F[] = {{"mode", 4, 1, false}};
  return send(c, "h264 trickplay command", false, F, 1);
}

int dsp_cmd_h264_decode_stop(uint8_t stop_flag) {
  cmd_rec c(DSP_CMD_H264_DECODE_STOP, 8);
  c.put8(4, stop_flag);
  static const field F[] = {{"stop_flag", 4, 1, false}};
  return send(c, "h264 decode stop command", false, F, 1);
}

// Packs a header word and up to six scene entries of 20 bytes each. Several fields share a word,
// so they are masked to their width first; a value too large for its field loses its upper bits
// instead of spilling into the next one.
int dsp_cmd_multi_scene_decode(const multi_scene_decode_req* req) {
  cmd_rec c(DSP_CMD_MULTI_SCENE_DECODE, 128);
  // Three byte-wide numbers, then end and fast_mode in four bits each. For example total_scenes 2,
  // start_scene_num 1, scene_num 2, end 1 and fast_mode 0 give 0x01020102.
  c.put32(4, req->total_scenes | (uint32_t{req->start_scene_num} << 8) | (uint32_t{req->scene_num} << 16) |
                 (uint32_t{req->end & 15u} << 24) | (uint32_t{req->fast_mode & 15u} << 28));
  // Six entries are all the record can hold: 8 + 6 * 20 = 128, its full size. A request for nine
  // scenes still carries 9 in the header, but only the first six entries are written.
  uint32_t n = req->total_scenes < 6 ? req->total_scenes : 6;
  for (uint32_t i = 0; i < n; i++) {
    const multi_scene_entry& e = req->scene[i];
    // Entries follow the header word without gaps: entry 0 starts at offset 8, entry 2 at 48, and
    // entry 5 at 108.
    uint32_t at = 8 + 20 * i;
    c.put16(at, e.offset_x);
    c.put16(at + 2, e.offset_y);
    c.put16(at + 4, e.width);
    c.put16(at + 6, e.height);
    c.put32(at + 8, dsp_addr(e.source_base));
    // The size has 24 bits, the type and the rotation four each: size 0x012345, type 1 and
    // rotation 3 become 0x31012345.
    c.put32(at + 12,
            (e.source_size & 0xffffffu) | (uint32_t{e.source_type & 15u} << 24) | (uint32_t{e.rotation & 15u} << 28));
    // Two four-bit fields in the low byte: thumbnail_id 5 with decode_only 1 gives 0x15.
    c.put32(at + 16, (e.thumbnail_id & 15u) | (uint32_t{e.decode_only & 15u} << 4));
  }
  // Names the first three bytes of the header word one by one. The names match because
  // total_scenes is in the lowest byte, and that holds as long as put32 stores the low byte first.
  // The entries are not listed.
  static const field F[] = {{"total_scenes", 4, 1, true}, {"start_scene_num", 5, 1, true}, {"scene_num", 6, 1, true}};
  return send(c, "multi scene decode command", false, F, 3);
}

namespace {
// A capture into the picture-encode object: the coded picture fills its buffer up to the last 51,200
// bytes, which take the thumbnail.
void capture_ranges(int obj_id, cmd_rec& c, uint32_t coded_at, uint32_t thumb_at) {
  int64_t base = iavobj_get_bits_base(obj_id), limit = iavobj_get_bits_limit(obj_id);
  // Tested on the signed 64-bit values, before narrowing, so that negative results are caught. In
  // that case none of the four fields is written.
  if (base <= 0 || limit <= base) return;
  uint32_t l = static_cast<uint32_t>(limit);
  c.put32(coded_at, dsp_addr(static_cast<uint32_t>(base)));
  c.put32(coded_at + 4, dsp_addr(l - DSP_CAPTURE_THUMB_BYTES));
  c.put32(thumb_at, dsp_addr(l - (DSP_CAPTURE_THUMB_BYTES - 1)));
  c.put32(thumb_at + 4, dsp_addr(l));
}
}   // namespace

// Captures a video picture with a thumbnail. The coded picture's range is at offset 4 and the
// thumbnail's at 24, with the quantisation table and the target size between them.
int dsp_cmd_capture_video_picture(const capture_video_picture_req* req) {
  cmd_rec c(DSP_CMD_CAPTURE_VIDEO_PICTURE, 40);
  capture_ranges(req->obj_id, c, 4, 24);
  uint32_t qm = dsp_cmd_detail::qmatrix_from(req->qmatrix);
  // Send is not reached on this path, so last_result is set by hand; the assignment also supplies
  // the returned -1.
  if (!qm) return dsp_cmd_state.last_result = -1;   // never a null table address to the DSP
  // Stored as qmatrix_from returns it, with no dsp_addr applied here.
  c.put32(12, qm);
  c.put16(16, req->target_pic_width);
  c.put16(18, req->target_pic_height);
  c.put8(20, req->pic_structure);
  // The letterbox strip has only one byte for its height in this command, so it can be at most
  // 255; the still-picture capture uses 16 bits.
  c.put8(32, req->thumbnail_letterbox_strip_height);
  c.put8(33, req->thumbnail_letterbox_strip_y);
  c.put8(34, req->thumbnail_letterbox_strip_cb);
  c.put8(35, req->thumbnail_letterbox_strip_cr);
  c.put16(36, req->thumbnail_width);
  c.put16(38, req->thumbnail_height);
  static const field F[] = {{"coded_pic_base", 4, 4, false},
                            {"coded_pic_limit", 8, 4, false},
                            {"quant_matrix_addr", 12, 4, false},
                            {"target_pic_width", 16, 2, true},
                            {"target_pic_height", 18, 2, true},
                            {"pic_structure", 20, 1, false},
                            {"thumbnail_pic_base", 24, 4, false},
                            {"thumbnail_pic_limit", 28, 4, false},
                            {"thumbnail_letterbox_strip_height", 32, 1, true},
                            {"thumbnail_letterbox_strip_y", 33, 1, false},
                            {"thumbnail_letterbox_strip_cb", 34, 1, false},
                            {"thumbnail_letterbox_strip_cr", 35, 1, false},
                            {"thumbnail_width", 36, 2, true},
                            {"thumbnail_height", 38, 2, true}};
  return send(c, "capture video picture command", false, F, 14);
}

int dsp_cmd_jpeg_decode_freeze(uint8_t if_freeze) {
  cmd_rec c(DSP_CMD_JPEG_DECODE_FREEZE, 8);
  c.put8(4, if_freeze);
  static const field F[] = {{"if_freeze", 4, 1, false}};
  return send(c, "JPEG decode freeze command", false, F, 1);
}

// Four one-byte settings fill the payload word at offsets 4 to 7, each copied without a range
// check.
int dsp_cmd_h264_decode_cfg(const h264_decode_cfg_req* req) {
  cmd_rec c(DSP_CMD_H264_DECODE_CFG, 8);
  c.put8(4, req->if_low_pow_mode);
  c.put8(5, req->if_default_mvmax);
  c.put8(6, req->if_half_clipped);
  c.put8(7, req->ver_mvmax);
  static const field F[] = {{"if_low_pow_mode", 4, 1, false},
                            {"if_default_mvmax", 5, 1, false},
                            {"if_half_clipped", 6, 1, false},
                            {"ver_mvmax", 7, 1, false}};
  return send(c, "H264 decode CFG command", false, F, 4);
}

// The still-picture form of the capture, with a different layout: the thumbnail range follows the
// coded range directly, at 12, the strip has a width as well as a height, and the table address
// comes last. Offsets must therefore not be carried over from the video version.
int dsp_cmd_capture_still_picture(const capture_still_picture_req* req) {
  cmd_rec c(DSP_CMD_CAPTURE_STILL_PICTURE, 36);
  capture_ranges(req->obj_id, c, 4, 12);
  c.put16(20, req->thumbnail_width);
  c.put16(22, req->thumbnail_height);
  c.put16(24, req->thumbnail_letterbox_strip_width);
  c.put16(26, req->thumbnail_letterbox_strip_height);
  c.put8(28, req->thumbnail_letterbox_strip_y);
  c.put8(29, req->thumbnail_letterbox_strip_cb);
  c.put8(30, req->thumbnail_letterbox_strip_cr);
  // Checked after the other fields are filled, which does no harm: the record is local, and
  // returning here drops it unsent.
  uint32_t qm = dsp_cmd_detail::qmatrix_from(req->qmatrix);
  if (!qm) return dsp_cmd_state.last_result = -1;   // never a null table address to the DSP
  c.put32(32, qm);
  static const field F[] = {{"coded_pic_base", 4, 4, false},
                            {"coded_pic_limit", 8, 4, false},
                            {"thumbnail_pic_base", 12, 4, false},
                            {"thumbnail_pic_limit", 16, 4, false},
                            {"thumbnail_width", 20, 2, true},
                            {"thumbnail_height", 22, 2, true},
                            {"thumbnail_letterbox_strip_width", 24, 2, true},
                            {"thumbnail_letterbox_strip_height", 26, 2, true},
                            {"thumbnail_letterbox_strip_y", 28, 1, false},
                            {"thumbnail_letterbox_strip_cb", 29, 1, false},
                            {"thumbnail_letterbox_strip_cr", 30, 1, false},
                            {"quant_matrix_addr", 32, 4, false}};
  return send(c, "capture still picture command", false, F, 12);
}

// Sets how thumbnails are saved for multi-scene decoding. The two bytes at 4 and 5 are followed by
// the width at 6 and the height at 8, leaving offsets 10 and 11 unused.
int dsp_cmd_multi_scene_setup(const multi_scene_setup_req* req) {
  cmd_rec c(DSP_CMD_MULTI_SCENE_SETUP, 12);
  c.put8(4, req->if_save_thumbnail);
  c.put8(5, req->total_thumbnail);
  c.put16(6, req->saving_thumbnail_width);
  c.put16(8, req->saving_thumbnail_height);
  static const field F[] = {{"if_save_thumbnail", 4, 1, false},
                            {"total_thumbnail", 5, 1, true},
                            {"saving_thumbnail_width", 6, 2, true},
                            {"saving_thumbnail_height", 8, 2, true}};
  return send(c, "multi scene setup command", false, F, 4);
}
