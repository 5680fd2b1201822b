// H.264 elementary streams in Annex B form as the DSP encoder writes them and its decoder reads
// them: a bit reader with Exp-Golomb codes, the unit scanner, the parser that fills sequence,
// picture and slice records from a frame, the muxers' extraction of the parameter sets and skip of
// SEI units, and the two units demuxers put into the decoder's ring themselves (the private time
// unit and the end of sequence). Every reader here stays inside the bytes it was handed: a unit
// that runs past them reads as zero bits and leaves its record unparsed.
#pragma once

#include <cstdint>

#include "fmt.h"

// ---- bit reader ----

struct fmt_bs_t {
  const uint8_t* start;
  const uint8_t* cur;   // current byte
  uint32_t len;         // bytes from start
  uint8_t pos;          // bit position in the current byte, 0 = most significant
  uint8_t overrun;      // a read went past the end, or a code was refused
};

// The process-wide reader the bs_ functions use (parameter-set parsing runs in one task at a time).
void bs_init(const uint8_t* buf, uint32_t len);
uint32_t bs_read_bit();
uint32_t bs_read_bits(uint32_t n);   // n at most 25
uint32_t bs_read_ue();               // 0xFFFFFFFF and the reader marked for a code longer than 32 bits
int32_t bs_read_se();
int bs_more_rbsp_data(uint32_t length);
// Overwrites the next 32 bits with *v, most significant first; the position does not move. The
// buffer handed to bs_init must be writable for this.
void bs_write_bits32(const uint32_t* v);
fmt_bs_t* bs_global();

// The same on a reader of the caller's.
void bs_init(fmt_bs_t* b, const uint8_t* buf, uint32_t len);
uint32_t bs_read_bit(fmt_bs_t* b);
uint32_t bs_read_bits(fmt_bs_t* b, uint32_t n);
uint32_t bs_read_ue(fmt_bs_t* b);
int32_t bs_read_se(fmt_bs_t* b);
int bs_more_rbsp_data(const fmt_bs_t* b, uint32_t length);
void bs_write_bits32(fmt_bs_t* b, const uint32_t* v);

// ---- records ----

struct fmt_nal_t {
  uint8_t start_code_len;   // 3 or 4
  uint32_t length;          // unit header to the last non-zero byte before the next start code
  uint8_t forbidden_zero_bit, nal_ref_idc, nal_unit_type;
};

struct fmt_hrd_t {
  uint32_t cpb_cnt_minus1;
  uint8_t bit_rate_scale, cpb_size_scale;
  uint32_t bit_rate_value_minus1[32], cpb_size_value_minus1[32];
  uint8_t cbr_flag[32];
  uint8_t initial_cpb_removal_delay_length_minus1, cpb_removal_delay_length_minus1, dpb_output_delay_length_minus1,
      time_offset_length;
};

struct fmt_sps_t {
  uint32_t parsed;
  uint8_t profile_idc, constraint_set0_flag, constraint_set1_flag, constraint_set2_flag, constraint_set3_flag;
  uint8_t level_idc;
  uint32_t seq_parameter_set_id;
  uint32_t chroma_format_idc;
  uint8_t separate_colour_plane_flag;
  uint32_t bit_depth_luma_minus8, bit_depth_chroma_minus8;
  uint8_t qpprime_y_zero_transform_bypass_flag, seq_scaling_matrix_present_flag;
  uint8_t seq_scaling_list_present_flag[12], use_default_scaling_matrix_flag[12];
  uint32_t log2_max_frame_num_minus4, pic_order_cnt_type, log2_max_pic_order_cnt_lsb_minus4;
  uint8_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic, offset_for_top_to_bottom_field;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle;
  int8_t offset_for_ref_frame[32];
  uint32_t max_num_ref_frames;
  uint8_t gaps_in_frame_num_value_allowed_flag;
  uint32_t pic_width_in_mbs_minus1, pic_height_in_map_units_minus1;
  uint8_t frame_mbs_only_flag, mb_adaptive_frame_field_flag, direct_8x8_inference_flag, frame_cropping_flag;
  uint16_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
  uint8_t vui_parameters_present_flag;
  // VUI.
  uint8_t aspect_ratio_info_present_flag, aspect_ratio_idc;
  uint16_t sar_width, sar_height;
  uint8_t overscan_info_present_flag, overscan_appropriate_flag;
  uint8_t video_signal_type_present_flag, video_format, video_full_range_flag, colour_description_present_flag;
  uint8_t colour_primaries, transfer_characteristics, matrix_coefficients;
  uint8_t chroma_loc_info_present_flag;
  uint32_t chroma_sample_loc_type_top_field, chroma_sample_loc_type_bottom_field;
  uint8_t timing_info_present_flag;
  uint32_t num_units_in_tick, time_scale;
  uint8_t fixed_frame_rate_flag;
  uint8_t nal_hrd_parameters_present_flag, vcl_hrd_parameters_present_flag;
  fmt_hrd_t nal_hrd, vcl_hrd;
  uint8_t low_delay_hrd_flag, pic_struct_present_flag, bitstream_restriction_flag;
  uint8_t motion_vectors_over_pic_boundaries_flag;
  uint32_t max_bytes_per_pic_denom, max_bits_per_mb_denom;
  uint16_t log2_max_mv_length_horizontal, log2_max_mv_length_vertical;
  uint32_t max_num_reorder_frames, max_dec_frame_buffering;
};

constexpr int FMT_PPS_SLICE_GROUPS = 8;

struct fmt_pps_t {
  uint32_t parsed;
  uint32_t pic_parameter_set_id, seq_parameter_set_id;
  uint8_t entropy_coding_mode_flag, transform_8x8_mode_flag, pic_scaling_matrix_present_flag;
  uint8_t pic_scaling_list_present_flag[12], use_default_scaling_matrix_flag[12];
  uint8_t bottom_field_pic_order_in_frame_present_flag;
  uint32_t num_slice_groups_minus1, slice_group_map_type;
  uint32_t run_length_minus1[FMT_PPS_SLICE_GROUPS], top_left[FMT_PPS_SLICE_GROUPS], bottom_right[FMT_PPS_SLICE_GROUPS];
  uint8_t slice_group_change_direction_flag;
  uint32_t slice_group_change_rate_minus1, pic_size_in_map_units_minus1;
  uint8_t* slice_group_id;         // the caller's map, or null
  uint32_t slice_group_id_units;   // its room in entries
  uint16_t num_ref_idx_l0_default_active_minus1, num_ref_idx_l1_default_active_minus1;
  uint8_t weighted_pred_flag, weighted_bipred_idc;
  int32_t pic_init_qp_minus26, pic_init_qs_minus26, chroma_qp_index_offset;
  uint8_t deblocking_filter_control_present_flag, constrained_intra_pred_flag, redundant_pic_cnt_present_flag;
  int32_t second_chroma_qp_index_offset;
};

struct fmt_slice_t {
  uint32_t first_mb_in_slice, frame_num;
  uint8_t pic_parameter_set_id, field_pic_flag;
  uint16_t bottom_field_flag, idr_pic_id;
  uint8_t slice_type;   // modulo 5: 0 P, 1 B, 2 I, 3 SP, 4 SI
};

// ---- scanning and parsing ----

// The offset of the next start code after the unit found at the start of buf (or len - 1 at the
// end), the unit described in *nal; -1 without a start code. first: the first call of a parse, the
// only one that may skip leading zeros.
int32_t fmt_h264_next_unit(const uint8_t* buf, uint32_t len, fmt_nal_t* nal, bool first = true);
// Parses every unit of a frame into the records; always -1: callers judge the records by their
// parsed flags. buf must be writable when the SPS patch is on: the patch rewrites the SPS's timing
// words in buf, escaped again, when the set fits in its own bytes and the zeros behind it (the
// frame keeps its length; a set that would grow past them is left as it was, with a message, and
// the record keeps the stream's own words).
int fmt_h264_parse_header(uint8_t* buf, uint32_t len, fmt_sps_t* sps, fmt_pps_t* pps, fmt_slice_t* slice,
                          uint32_t* aud_len);
void fmt_h264_set_sps_patch(uint32_t enabled, uint32_t first, uint32_t second);
// A unit's payload without its emulation-prevention bytes (the 3 after two zeros), and escaped again
// (a 3 before each byte of 0 to 3 that follows two zeros): the bytes written to out, or -1 when they
// do not fit in cap.
int32_t fmt_h264_unescape(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t cap);
int32_t fmt_h264_escape(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t cap);
// The bytes of an SEI unit (with its start code) at the start of a frame at p in the ring
// [base, limit), of which avail bytes belong to the frame; 0 when the first unit is no SEI or its
// end is not within the frame.
uint32_t fmt_h264_skip_sei(const uint8_t* p, const uint8_t* base, const uint8_t* limit, uint32_t avail);
// The SPS and PPS at the start of a frame of len bytes into buffers of cap bytes each, padded to a
// multiple of 4; answers the frame bytes they take with their start codes, or 0.
uint32_t fmt_h264_extract_sps_pps(uint32_t* sps_size, uint32_t* pps_size, uint8_t* sps_buf, uint8_t* pps_buf,
                                  uint32_t cap, const uint8_t* frame, uint32_t len, uint32_t* sps_pad,
                                  uint32_t* pps_pad);
// The private time unit (22 bytes) at the video ring's write pointer, not committed.
int fmt_demux_put_time_nal(const mw_movie_info_t* r, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint64_t t);
// The 22 bytes of the time unit, built alone.
void fmt_h264_time_nal(uint8_t out[22], const mw_movie_info_t* r, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                       uint64_t t);
// 00 00 00 01 0A at the video ring's write pointer, committed.
int fmt_demux_put_eos_nal(const mw_movie_info_t* r);
