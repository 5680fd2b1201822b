// H.264 parameter sets, the Annex B unit scanner and the units demuxers write themselves.
//
// The bit reader steps over emulation-prevention bytes (00 00 03) as it moves from byte to byte, so
// the fields after a long run of zero bits (the VUI's timing words) read as the encoder wrote them;
// its 32-bit overwrite goes through the same byte walk. A read past the end of the bytes it was
// handed yields zero bits and marks the reader, and a marked reader leaves its record unparsed.
#include "fmt_h264.h"

#include <cstring>

#include "io.h"
#include "src/dsp/iav_obj.h"
#include "src/system/printk.h"

namespace {

fmt_bs_t g_bs;

struct sps_patch_t {
  uint32_t enabled, first, second;
};
sps_patch_t g_patch;
// Where the timing words of the set being parsed begin (null without timing): the patch is written
// once the whole set has been read.
const uint8_t* g_timing_at;
uint8_t g_timing_bit;

// Steps to the next byte, over an emulation-prevention byte (a 3 after two zero bytes).
void next_byte(fmt_bs_t* b) {
  b->cur++;
  b->pos = 0;
  const uint8_t* end = b->start + b->len;
  if (b->cur < end && *b->cur == 3 && b->cur - b->start >= 2 && b->cur[-1] == 0 && b->cur[-2] == 0) b->cur++;
}

bool at_end(const fmt_bs_t* b) { return b->cur >= b->start + b->len; }

}   // namespace

// ---- bit reader ----

void bs_init(fmt_bs_t* b, const uint8_t* buf, uint32_t len) {
  b->start = b->cur = buf;
  b->len = len;
  b->pos = 0;
  b->overrun = 0;
}

uint32_t bs_read_bit(fmt_bs_t* b) {
  if (at_end(b)) {
    b->overrun = 1;
    return 0;
  }
  uint32_t v = *b->cur >> (7 - b->pos) & 1u;
  if (++b->pos == 8) next_byte(b);
  return v;
}

uint32_t bs_read_bits(fmt_bs_t* b, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n && i < 32; i++) v = v << 1 | bs_read_bit(b);
  return v;
}

// Codes of 26 to 31 leading zeros take their suffix in two reads (no read is wider than 25 bits);
// a code of 32 or more zeros cannot be held in 32 bits and is refused.
uint32_t bs_read_ue(fmt_bs_t* b) {
  uint32_t zeros = 0;
  while (bs_read_bit(b) == 0) {
    if (b->overrun || ++zeros > 31) {
      b->overrun = 1;
      return 0xFFFFFFFFu;
    }
  }
  if (zeros == 0) return 0;
  uint32_t suffix;
  if (zeros > 25) {
    uint32_t hi = bs_read_bits(b, zeros - 16);
    suffix = hi << 16 | bs_read_bits(b, 16);
  } else {
    suffix = bs_read_bits(b, zeros);
  }
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
}

int32_t bs_read_se(fmt_bs_t* b) {
  uint32_t k = bs_read_ue(b);
  if (k == 0) return 0;
  if (k & 1) return static_cast<int32_t>((uint64_t{k} + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

int bs_more_rbsp_data(const fmt_bs_t* b, uint32_t length) {
  if (length == 0) return 0;
  uint32_t off = static_cast<uint32_t>(b->cur - b->start);
  if (off < length - 1) return 1;
  if (off >= length || at_end(b)) return 0;
  uint8_t last = *b->cur;
  if (!(last >> (7 - b->pos) & 1u)) return 1;
  return (last & ((1u << (7 - b->pos)) - 1)) ? 1 : 0;
}

void bs_write_bits32(fmt_bs_t* b, const uint32_t* v) {
  fmt_bs_t w = *b;
  for (int i = 31; i >= 0 && !at_end(&w); i--) {
    auto* byte = const_cast<uint8_t*>(w.cur);
    uint8_t mask = static_cast<uint8_t>(0x80u >> w.pos);
    *byte = static_cast<uint8_t>((*v >> i & 1u) ? (*byte | mask) : (*byte & ~mask));
    if (++w.pos == 8) next_byte(&w);
  }
}

void bs_init(const uint8_t* buf, uint32_t len) { bs_init(&g_bs, buf, len); }
uint32_t bs_read_bit() { return bs_read_bit(&g_bs); }
uint32_t bs_read_bits(uint32_t n) { return bs_read_bits(&g_bs, n); }
uint32_t bs_read_ue() { return bs_read_ue(&g_bs); }
int32_t bs_read_se() { return bs_read_se(&g_bs); }
int bs_more_rbsp_data(uint32_t length) { return bs_more_rbsp_data(&g_bs, length); }
void bs_write_bits32(const uint32_t* v) { bs_write_bits32(&g_bs, v); }
fmt_bs_t* bs_global() { return &g_bs; }

// ---- unit scanner ----

namespace {
// The header offset of the unit last found (beside the record's fields).
uint32_t g_unit_header;

uint32_t read_u32(fmt_bs_t* b) {
  uint32_t hi = bs_read_bits(b, 16);
  return hi << 16 | bs_read_bits(b, 16);
}
}   // namespace

int32_t fmt_h264_next_unit(const uint8_t* buf, uint32_t len, fmt_nal_t* nal, bool first) {
  uint32_t z = 0;
  while (z < len && buf[z] == 0) z++;
  if (z >= len || buf[z] != 1 || z < 2) return -1;
  if (z > 3 && !first) return -1;
  uint32_t h = z + 1;
  if (h >= len) return -1;
  uint32_t next = len;
  for (uint32_t i = h + 1; i + 2 < len; i++) {
    if (buf[i] != 0 || buf[i + 1] != 0) continue;
    if (buf[i + 2] == 1 || (buf[i + 2] == 0 && i + 3 < len && buf[i + 3] == 1)) {
      next = i;
      break;
    }
  }
  uint32_t e = next;
  while (e > h && buf[e - 1] == 0) e--;
  nal->start_code_len = z >= 3 ? 4 : 3;
  nal->length = e - h;
  nal->forbidden_zero_bit = buf[h] >> 7;
  nal->nal_ref_idc = buf[h] >> 5 & 3;
  nal->nal_unit_type = buf[h] & 0x1f;
  g_unit_header = h;
  return static_cast<int32_t>(next == len ? len - 1 : next);
}

// ---- parameter sets ----

namespace {

constexpr uint8_t HIGH_PROFILES[] = {100, 110, 122, 244, 44};
constexpr uint8_t PROFILES[] = {66, 77, 88, 100, 110, 122, 244, 44};

bool in(uint8_t v, const uint8_t* list, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (list[i] == v) return true;
  return false;
}

// One scaling list; only whether it asks for the default matrix is kept.
uint8_t scaling_list(fmt_bs_t* b, int size) {
  int last = 8, next = 8;
  uint8_t use_default = 0;
  for (int j = 0; j < size && !b->overrun; j++) {
    if (next != 0) {
      int32_t delta = bs_read_se(b);
      next = static_cast<int>((last + static_cast<int64_t>(delta) + 256) % 256 + 256) % 256;
      use_default = j == 0 && next == 0;
    }
    last = next == 0 ? last : next;
  }
  return use_default;
}

void hrd(fmt_bs_t* b, fmt_hrd_t* h) {
  h->cpb_cnt_minus1 = bs_read_ue(b);
  h->bit_rate_scale = static_cast<uint8_t>(bs_read_bits(b, 4));
  h->cpb_size_scale = static_cast<uint8_t>(bs_read_bits(b, 4));
  for (uint64_t i = 0; i <= h->cpb_cnt_minus1 && !b->overrun; i++) {
    uint32_t br = bs_read_ue(b), cpb = bs_read_ue(b), cbr = bs_read_bit(b);
    if (i < 32) {
      h->bit_rate_value_minus1[i] = br;
      h->cpb_size_value_minus1[i] = cpb;
      h->cbr_flag[i] = static_cast<uint8_t>(cbr);
    }
  }
  h->initial_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(bs_read_bits(b, 5));
  h->cpb_removal_delay_length_minus1 = static_cast<uint8_t>(bs_read_bits(b, 5));
  h->dpb_output_delay_length_minus1 = static_cast<uint8_t>(bs_read_bits(b, 5));
  h->time_offset_length = static_cast<uint8_t>(bs_read_bits(b, 5));
}

void vui(fmt_bs_t* b, fmt_sps_t* s) {
  s->aspect_ratio_info_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->aspect_ratio_info_present_flag) {
    s->aspect_ratio_idc = static_cast<uint8_t>(bs_read_bits(b, 8));
    if (s->aspect_ratio_idc == 255) {
      s->sar_width = static_cast<uint16_t>(bs_read_bits(b, 16));
      s->sar_height = static_cast<uint16_t>(bs_read_bits(b, 16));
    }
  }
  s->overscan_info_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->overscan_info_present_flag) s->overscan_appropriate_flag = static_cast<uint8_t>(bs_read_bit(b));
  s->video_signal_type_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->video_signal_type_present_flag) {
    s->video_format = static_cast<uint8_t>(bs_read_bits(b, 3));
    s->video_full_range_flag = static_cast<uint8_t>(bs_read_bit(b));
    s->colour_description_present_flag = static_cast<uint8_t>(bs_read_bit(b));
    if (s->colour_description_present_flag) {
      s->colour_primaries = static_cast<uint8_t>(bs_read_bits(b, 8));
      s->transfer_characteristics = static_cast<uint8_t>(bs_read_bits(b, 8));
      s->matrix_coefficients = static_cast<uint8_t>(bs_read_bits(b, 8));
    }
  }
  s->chroma_loc_info_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->chroma_loc_info_present_flag) {
    s->chroma_sample_loc_type_top_field = bs_read_ue(b);
    s->chroma_sample_loc_type_bottom_field = bs_read_ue(b);
  }
  s->timing_info_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->timing_info_present_flag) {
    g_timing_at = b->cur;
    g_timing_bit = b->pos;
    s->num_units_in_tick = read_u32(b);
    s->time_scale = read_u32(b);
    s->fixed_frame_rate_flag = static_cast<uint8_t>(bs_read_bit(b));
  }
  s->nal_hrd_parameters_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->nal_hrd_parameters_present_flag) hrd(b, &s->nal_hrd);
  s->vcl_hrd_parameters_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->vcl_hrd_parameters_present_flag) hrd(b, &s->vcl_hrd);
  if (s->nal_hrd_parameters_present_flag || s->vcl_hrd_parameters_present_flag)
    s->low_delay_hrd_flag = static_cast<uint8_t>(bs_read_bit(b));
  s->pic_struct_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  s->bitstream_restriction_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->bitstream_restriction_flag) {
    s->motion_vectors_over_pic_boundaries_flag = static_cast<uint8_t>(bs_read_bit(b));
    s->max_bytes_per_pic_denom = bs_read_ue(b);
    s->max_bits_per_mb_denom = bs_read_ue(b);
    s->log2_max_mv_length_horizontal = static_cast<uint16_t>(bs_read_ue(b));
    s->log2_max_mv_length_vertical = static_cast<uint16_t>(bs_read_ue(b));
    s->max_num_reorder_frames = bs_read_ue(b);
    s->max_dec_frame_buffering = bs_read_ue(b);
  }
}

void parse_sps(fmt_bs_t* b, fmt_sps_t* s) {
  uint8_t profile = static_cast<uint8_t>(bs_read_bits(b, 8));
  if (!in(profile, PROFILES, sizeof PROFILES)) {
    printk("Unsupported Profile");
    return;
  }
  // The record is rewritten from here on: unless this set reads whole, it holds no set at all.
  memset(s, 0, sizeof *s);
  s->profile_idc = profile;
  s->constraint_set0_flag = static_cast<uint8_t>(bs_read_bit(b));
  s->constraint_set1_flag = static_cast<uint8_t>(bs_read_bit(b));
  s->constraint_set2_flag = static_cast<uint8_t>(bs_read_bit(b));
  s->constraint_set3_flag = static_cast<uint8_t>(bs_read_bit(b));
  bs_read_bits(b, 4);
  s->level_idc = static_cast<uint8_t>(bs_read_bits(b, 8));
  s->seq_parameter_set_id = bs_read_ue(b);
  s->chroma_format_idc = 1;
  s->matrix_coefficients = 2;
  if (in(profile, HIGH_PROFILES, sizeof HIGH_PROFILES)) {
    s->chroma_format_idc = bs_read_ue(b);
    if (s->chroma_format_idc == 3) s->separate_colour_plane_flag = static_cast<uint8_t>(bs_read_bit(b));
    s->bit_depth_luma_minus8 = bs_read_ue(b);
    s->bit_depth_chroma_minus8 = bs_read_ue(b);
    s->qpprime_y_zero_transform_bypass_flag = static_cast<uint8_t>(bs_read_bit(b));
    s->seq_scaling_matrix_present_flag = static_cast<uint8_t>(bs_read_bit(b));
    if (s->seq_scaling_matrix_present_flag) {
      int lists = s->chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; i++) {
        s->seq_scaling_list_present_flag[i] = static_cast<uint8_t>(bs_read_bit(b));
        if (s->seq_scaling_list_present_flag[i])
          s->use_default_scaling_matrix_flag[i] = scaling_list(b, i < 6 ? 16 : 64);
      }
    }
  }
  s->log2_max_frame_num_minus4 = bs_read_ue(b);
  s->pic_order_cnt_type = bs_read_ue(b);
  if (s->pic_order_cnt_type == 0) {
    s->log2_max_pic_order_cnt_lsb_minus4 = bs_read_ue(b);
  } else if (s->pic_order_cnt_type == 1) {
    s->delta_pic_order_always_zero_flag = static_cast<uint8_t>(bs_read_bit(b));
    s->offset_for_non_ref_pic = bs_read_se(b);
    s->offset_for_top_to_bottom_field = bs_read_se(b);
    s->num_ref_frames_in_pic_order_cnt_cycle = bs_read_ue(b);
    for (uint64_t i = 0; i < s->num_ref_frames_in_pic_order_cnt_cycle && !b->overrun; i++) {
      int32_t v = bs_read_se(b);
      if (i < 32) s->offset_for_ref_frame[i] = static_cast<int8_t>(v);
    }
  }
  s->max_num_ref_frames = bs_read_ue(b);
  s->gaps_in_frame_num_value_allowed_flag = static_cast<uint8_t>(bs_read_bit(b));
  s->pic_width_in_mbs_minus1 = bs_read_ue(b);
  s->pic_height_in_map_units_minus1 = bs_read_ue(b);
  s->frame_mbs_only_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (!s->frame_mbs_only_flag) s->mb_adaptive_frame_field_flag = static_cast<uint8_t>(bs_read_bit(b));
  s->direct_8x8_inference_flag = static_cast<uint8_t>(bs_read_bit(b));
  s->frame_cropping_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->frame_cropping_flag) {
    s->frame_crop_left_offset = static_cast<uint16_t>(bs_read_ue(b));
    s->frame_crop_right_offset = static_cast<uint16_t>(bs_read_ue(b));
    s->frame_crop_top_offset = static_cast<uint16_t>(bs_read_ue(b));
    s->frame_crop_bottom_offset = static_cast<uint16_t>(bs_read_ue(b));
  }
  s->vui_parameters_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (s->vui_parameters_present_flag) vui(b, s);
  // The frame-number and order-count widths size the slice reads: beyond the syntax's 16 bits
  // the set cannot be used.
  bool usable = !b->overrun && s->log2_max_frame_num_minus4 <= 12 && s->log2_max_pic_order_cnt_lsb_minus4 <= 12;
  s->parsed = usable ? 1 : 0;
}

// Ceil(Log2(n)) for n >= 1.
uint32_t ceil_log2(uint32_t n) {
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < n) bits++;
  return bits;
}

void parse_pps(fmt_bs_t* b, uint32_t unit_len, fmt_pps_t* p, uint32_t chroma_format_idc) {
  uint8_t* map = p->slice_group_id;
  uint32_t map_units = p->slice_group_id_units;
  // As for the SPS: a refused or cut set leaves the record marked unparsed, not with an earlier
  // set's mark over this one's fields.
  memset(p, 0, sizeof *p);
  p->slice_group_id = map;
  p->slice_group_id_units = map_units;
  p->pic_parameter_set_id = bs_read_ue(b);
  p->seq_parameter_set_id = bs_read_ue(b);
  p->entropy_coding_mode_flag = static_cast<uint8_t>(bs_read_bit(b));
  p->bottom_field_pic_order_in_frame_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  p->num_slice_groups_minus1 = bs_read_ue(b);
  // At most 8 slice groups: the record has room for no more.
  if (p->num_slice_groups_minus1 >= FMT_PPS_SLICE_GROUPS) {
    printk("PPS: %u slice groups refused", static_cast<unsigned>(p->num_slice_groups_minus1 + 1));
    return;
  }
  if (p->num_slice_groups_minus1 > 0) {
    p->slice_group_map_type = bs_read_ue(b);
    uint32_t n = p->num_slice_groups_minus1;
    if (p->slice_group_map_type == 0) {
      for (uint32_t i = 0; i <= n; i++) p->run_length_minus1[i] = bs_read_ue(b);
    } else if (p->slice_group_map_type == 2) {
      for (uint32_t i = 0; i < n; i++) {
        p->top_left[i] = bs_read_ue(b);
        p->bottom_right[i] = bs_read_ue(b);
      }
    } else if (p->slice_group_map_type >= 3 && p->slice_group_map_type <= 5) {
      p->slice_group_change_direction_flag = static_cast<uint8_t>(bs_read_bit(b));
      p->slice_group_change_rate_minus1 = bs_read_ue(b);
    } else if (p->slice_group_map_type == 6) {
      p->pic_size_in_map_units_minus1 = bs_read_ue(b);
      uint64_t units = uint64_t{p->pic_size_in_map_units_minus1} + 1;
      if (map && units > map_units) {
        printk("PPS: slice group map of %u units beyond %u", static_cast<unsigned>(units),
               static_cast<unsigned>(map_units));
        return;
      }
      uint32_t bits = ceil_log2(n + 1);
      for (uint64_t i = 0; i < units && !b->overrun; i++) {
        uint32_t id = bs_read_bits(b, bits);
        if (map) map[i] = static_cast<uint8_t>(id);
      }
    }
  }
  p->num_ref_idx_l0_default_active_minus1 = static_cast<uint16_t>(bs_read_ue(b));
  p->num_ref_idx_l1_default_active_minus1 = static_cast<uint16_t>(bs_read_ue(b));
  p->weighted_pred_flag = static_cast<uint8_t>(bs_read_bit(b));
  p->weighted_bipred_idc = static_cast<uint8_t>(bs_read_bits(b, 2));
  p->pic_init_qp_minus26 = bs_read_se(b);
  p->pic_init_qs_minus26 = bs_read_se(b);
  p->chroma_qp_index_offset = bs_read_se(b);
  p->deblocking_filter_control_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  p->constrained_intra_pred_flag = static_cast<uint8_t>(bs_read_bit(b));
  p->redundant_pic_cnt_present_flag = static_cast<uint8_t>(bs_read_bit(b));
  if (!bs_more_rbsp_data(b, unit_len)) {
    p->second_chroma_qp_index_offset = p->chroma_qp_index_offset;
  } else {
    p->transform_8x8_mode_flag = static_cast<uint8_t>(bs_read_bit(b));
    p->pic_scaling_matrix_present_flag = static_cast<uint8_t>(bs_read_bit(b));
    if (p->pic_scaling_matrix_present_flag) {
      int lists = 6 + (chroma_format_idc != 3 ? 2 : 6) * p->transform_8x8_mode_flag;
      for (int i = 0; i < lists; i++) {
        p->pic_scaling_list_present_flag[i] = static_cast<uint8_t>(bs_read_bit(b));
        if (p->pic_scaling_list_present_flag[i])
          p->use_default_scaling_matrix_flag[i] = scaling_list(b, i < 6 ? 16 : 64);
      }
    }
    p->second_chroma_qp_index_offset = bs_read_se(b);
  }
  if (!b->overrun) p->parsed = 1;
}

void parse_slice(fmt_bs_t* b, const fmt_nal_t* nal, const fmt_sps_t* sps, fmt_slice_t* sl) {
  sl->first_mb_in_slice = bs_read_ue(b);
  uint32_t type = bs_read_ue(b);
  sl->slice_type = static_cast<uint8_t>(type > 4 ? type - 5 : type);
  sl->pic_parameter_set_id = static_cast<uint8_t>(bs_read_ue(b));
  if (sps->separate_colour_plane_flag) bs_read_bits(b, 2);
  uint32_t width = sps->log2_max_frame_num_minus4 <= 12 ? sps->log2_max_frame_num_minus4 + 4 : 16;
  sl->frame_num = bs_read_bits(b, width);
  sl->field_pic_flag = 0;
  sl->bottom_field_flag = 0;
  if (!sps->frame_mbs_only_flag) {
    sl->field_pic_flag = static_cast<uint8_t>(bs_read_bit(b));
    if (sl->field_pic_flag) sl->bottom_field_flag = static_cast<uint16_t>(bs_read_bit(b));
  }
  sl->idr_pic_id = nal->nal_unit_type == 5 ? static_cast<uint16_t>(bs_read_ue(b)) : 0xFFFF;
}

constexpr uint32_t PATCH_MAX = 256;   // the longest parameter set the patch rewrites

// The recording's frame timing written into the SPS whose escaped payload (after the unit header)
// is unit[0, n): the words are changed in the unescaped set, which is then escaped again. Written
// over the escaped bytes in place, 31 zero bits and a one would read as a start code. The set may
// shrink (the bytes it frees become trailing zeros, which the byte stream allows between units) but
// not grow past `room` bytes. The new length, or -1 when the set is left as it was.
int32_t patch_timing(uint8_t* unit, uint32_t n, uint32_t room, const uint8_t* at, uint8_t bit) {
  uint8_t rbsp[PATCH_MAX], esc[PATCH_MAX];
  if (n > PATCH_MAX || at < unit || at >= unit + n) return -1;
  int32_t m = fmt_h264_unescape(unit, static_cast<uint32_t>(at - unit), rbsp, PATCH_MAX);
  int32_t all = fmt_h264_unescape(unit, n, rbsp, PATCH_MAX);
  if (m < 0 || all < 0) return -1;
  uint64_t first = uint64_t(m) * 8 + bit;
  if (first + 64 > uint64_t(all) * 8) return -1;
  const uint32_t words[2] = {g_patch.first, g_patch.second};
  for (uint32_t i = 0; i < 64; i++) {
    uint64_t k = first + i;
    uint8_t mask = static_cast<uint8_t>(0x80u >> (k % 8));
    bool one = words[i / 32] >> (31 - i % 32) & 1u;
    rbsp[k / 8] = static_cast<uint8_t>(one ? rbsp[k / 8] | mask : rbsp[k / 8] & ~mask);
  }
  int32_t e = fmt_h264_escape(rbsp, static_cast<uint32_t>(all), esc, PATCH_MAX);
  if (e < 0 || static_cast<uint32_t>(e) > room) return -1;
  memcpy(unit, esc, static_cast<size_t>(e));
  if (static_cast<uint32_t>(e) < n) memset(unit + e, 0, n - static_cast<uint32_t>(e));
  return e;
}

}   // namespace

int32_t fmt_h264_unescape(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t cap) {
  uint32_t m = 0, zeros = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (zeros >= 2 && in[i] == 3) {
      zeros = 0;
      continue;
    }
    if (m == cap) return -1;
    zeros = in[i] == 0 ? zeros + 1 : 0;
    out[m++] = in[i];
  }
  return static_cast<int32_t>(m);
}

int32_t fmt_h264_escape(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t cap) {
  uint32_t m = 0, zeros = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (zeros >= 2 && in[i] <= 3) {
      if (m == cap) return -1;
      out[m++] = 3;
      zeros = 0;
    }
    if (m == cap) return -1;
    out[m++] = in[i];
    zeros = in[i] == 0 ? zeros + 1 : 0;
  }
  return static_cast<int32_t>(m);
}

void fmt_h264_set_sps_patch(uint32_t enabled, uint32_t first, uint32_t second) { g_patch = {enabled, first, second}; }

int fmt_h264_parse_header(uint8_t* buf, uint32_t len, fmt_sps_t* sps, fmt_pps_t* pps, fmt_slice_t* slice,
                          uint32_t* aud_len) {
  uint32_t off = 0;
  bool first = true;
  while (buf && off < len) {
    fmt_nal_t nal{};
    int32_t next = fmt_h264_next_unit(buf + off, len - off, &nal, first);
    first = false;
    if (next <= 0) break;
    uint32_t body = off + g_unit_header + 1;   // the byte after the unit header
    fmt_bs_t b;
    // A unit shorter than its syntax reads on into the frame's following bytes, never past them.
    bs_init(&b, buf + body, len - body);
    uint32_t unit_len = nal.length ? nal.length - 1 : 0;
    switch (nal.nal_unit_type) {
      case 1:
      case 5:
        if (!slice || !sps) {
          printk("SPS or SLICE_INFO empty");
          return -1;
        }
        parse_slice(&b, &nal, sps, slice);
        break;
      case 7:
        if (!sps) {
          printk("SPS empty");
          return -1;
        }
        g_timing_at = nullptr;
        parse_sps(&b, sps);
        if (g_patch.enabled && sps->parsed && g_timing_at) {
          // The room: the unit's bytes and the zeros behind it, up to the next start code (its
          // leading zero byte kept), or to the frame's end.
          uint32_t end = body + unit_len, p = end;
          while (p < len && buf[p] == 0) p++;
          bool more = p < len && buf[p] == 1 && p - end >= 2;
          uint32_t room_end = !more ? (p < len ? end : len) : p - end >= 3 ? p - 3 : p - 2;
          int32_t e = patch_timing(buf + body, unit_len, room_end - body, g_timing_at, g_timing_bit);
          if (e < 0) {
            printk("SPS patch: no room for the timing words");
          } else {
            sps->num_units_in_tick = g_patch.first;
            sps->time_scale = g_patch.second;
            // The scan goes on at the next start code, whose zeros the shorter set may have grown.
            uint32_t u = body + static_cast<uint32_t>(e);
            if (more) next = static_cast<int32_t>((p - 3 >= u ? p - 3 : p - 2) - off);
          }
        }
        break;
      case 8:
        if (!pps || !sps) {
          printk("SPS or PPS empty");
          return -1;
        }
        parse_pps(&b, unit_len, pps, sps->chroma_format_idc);
        break;
      case 9:
        if (aud_len) *aud_len = static_cast<uint32_t>(next);
        break;
      default: break;
    }
    off += static_cast<uint32_t>(next);
  }
  return -1;
}

// ---- muxer helpers ----

uint32_t fmt_h264_skip_sei(const uint8_t* p, const uint8_t* base, const uint8_t* limit, uint32_t avail) {
  if (p < base || p >= limit) {
    printk("FMT: ptr %x out of (%x, %x)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(base)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(limit)));
    return 0;
  }
  uint64_t ring = static_cast<uint64_t>(limit - base);
  uint64_t at = static_cast<uint64_t>(p - base);
  auto byte = [&](uint64_t k) { return base[(at + k) % ring]; };
  if (avail < 5 || (byte(4) & 0x1f) != 6) return 0;
  // The SEI ends at the next 4-byte start code, which must lie inside the frame (and the ring).
  uint64_t end = avail < ring ? avail : ring;
  uint32_t window = 0xFFFFFFFFu;
  for (uint64_t k = 5; k < end; k++) {
    window = window << 8 | byte(k);
    if (window == 1) return static_cast<uint32_t>(k - 3);
  }
  return 0;
}

uint32_t fmt_h264_extract_sps_pps(uint32_t* sps_size, uint32_t* pps_size, uint8_t* sps_buf, uint8_t* pps_buf,
                                  uint32_t cap, const uint8_t* frame, uint32_t len, uint32_t* sps_pad,
                                  uint32_t* pps_pad) {
  if (len < 5 || (frame[4] & 0x1f) != 7) return 0;
  if (*sps_size) return *sps_size - *sps_pad + *pps_size - *pps_pad + 8;
  // The end of the unit that starts at from: the next 00 00 00 01, or the frame's end.
  auto unit_end = [&](uint32_t from) {
    for (uint32_t i = from; i + 3 < len; i++)
      if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 0 && frame[i + 3] == 1) return i;
    return len;
  };
  uint32_t sps_end = unit_end(4);
  if (sps_end + 4 >= len) return 0;
  uint32_t sps_len = sps_end - 4;
  uint32_t pps_start = sps_end + 4;
  uint32_t pps_end = unit_end(pps_start);
  uint32_t pps_len = pps_end - pps_start;
  uint32_t sp = (4 - sps_len % 4) % 4, pp = (4 - pps_len % 4) % 4;
  if (sps_len + sp > cap || pps_len + pp > cap || pps_len == 0) return 0;
  memcpy(sps_buf, frame + 4, sps_len);
  memset(sps_buf + sps_len, 0, sp);
  memcpy(pps_buf, frame + pps_start, pps_len);
  memset(pps_buf + pps_len, 0, pp);
  *sps_size = sps_len + sp;
  *sps_pad = sp;
  *pps_size = pps_len + pp;
  *pps_pad = pp;
  return sps_len + pps_len + 8;
}

// ---- demuxer units ----

void fmt_h264_time_nal(uint8_t out[22], const mw_movie_info_t* r, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                       uint64_t t) {
  double f = r->rate ? r->scale * 1.0 * 90000 / r->rate : 0;
  uint64_t n = f > 0 ? static_cast<uint64_t>(static_cast<double>(t) / f + 0.49) : 0;
  uint32_t T = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(n) * f)) & 0x7FFFFFFFu;
  memset(out, 0, 22);
  out[3] = 1;
  out[4] = 0x7A;
  out[5] = 1;
  out[6] = 1;
  uint32_t bit = 0;
  auto put = [&](uint32_t v, int w) {
    for (int i = w - 1; i >= 0; i--, bit++)
      if (v >> i & 1u) out[7 + bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  };
  put(a, 1);
  put(b, 1);
  put(r->scale >> 16, 16);
  put(1, 1);
  put(r->scale & 0xFFFF, 16);
  put(1, 1);
  put(r->rate >> 16, 16);
  put(1, 1);
  put(r->rate & 0xFFFF, 16);
  put(1, 1);
  put(0, 1);
  put(T >> 16, 15);
  put(1, 1);
  put(T & 0xFFFF, 16);
  put(1, 1);
  out[20] = static_cast<uint8_t>(c);
  out[21] = static_cast<uint8_t>(d << 4);
}

namespace {
// Copies n bytes to the video ring's write pointer, wrapping; false (with the message) when the
// pointer lies outside the ring.
bool put_at_wp(const mw_movie_info_t* r, const uint8_t* bytes, uint32_t n) {
  int64_t wp = iavobj_get_bits_wp(r->video_obj.id);
  const fmt_iav_ref& o = r->video_obj;
  if (wp < o.base || wp >= o.limit || o.limit <= o.base) {
    printk("FMT: ptr %x out of (%x, %x)", static_cast<unsigned>(wp), o.base, o.limit);
    return false;
  }
  uint32_t ring = o.limit - o.base;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t at = o.base + (static_cast<uint32_t>(wp) - o.base + i) % ring;
    *static_cast<uint8_t*>(dram_ptr(at)) = bytes[i];
  }
  return true;
}
}   // namespace

int fmt_demux_put_time_nal(const mw_movie_info_t* r, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint64_t t) {
  uint8_t unit[22];
  fmt_h264_time_nal(unit, r, a, b, c, d, t);
  put_at_wp(r, unit, sizeof unit);
  return 0;
}

int fmt_demux_put_eos_nal(const mw_movie_info_t* r) {
  static const uint8_t eos[5] = {0, 0, 0, 1, 0x0A};
  if (put_at_wp(r, eos, sizeof eos)) iavobj_write_bits(r->video_obj.id, sizeof eos);
  return 0;
}
