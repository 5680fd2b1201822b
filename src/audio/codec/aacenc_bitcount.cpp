// Noiseless coding of a channel: bit counts of every possible codebook per band, the sectioning that
// merges bands into sections sharing one codebook, the scalefactor difference count, the static side
// information of an element and the writing of spectral values and scalefactor differences.
#include "aacenc_huff.h"
#include "aacenc_internal.h"

namespace aacenc {

namespace {

// Both tables are indexed by the number of bands in a section. They hold zeros until
// aacenc_init_side_info_tables runs; before that a new section would look free and the greedy
// merge would find nothing to save.
s32 side_info_long[MAX_SFB_LONG + 1];
s32 side_info_short[MAX_SFB_SHORT + 1];

// Saturates, so a codebook that cannot hold one band stays unusable for any run containing that
// band, and repeated sums do not grow past INVALID_BITS.
inline s32 add_bits(s32 a, s32 b) {
  s32 s = a + b;
  return s > INVALID_BITS ? INVALID_BITS : s;
}

// Needs m of at least 16. For m = 100 the highest set bit is bit 6, so n = 2: a 3-bit prefix and 6
// magnitude bits make 9, the same length aacenc_code_values writes.
int escape_bits(int m) {
  // prefix of N ones, a zero, then N + 4 bits of the magnitude
  int n = 31 - clz32(static_cast<u32>(m)) - 4;
  return 2 * n + 5;
}

// Bits of one band in codebook cb (which must be able to hold its values).
s32 count_cb(const s16* v, int width, int cb) {
  // One codeword covers dim values, so width has to be a multiple of dim; otherwise the last step
  // reads beyond the band.
  const int dim = hcb_dim(cb);
  const bool is_signed = hcb_signed(cb);
  s32 bits = 0;
  for (int i = 0; i < width; i += dim) {
    bits += hcb_len(cb, hcb_index(cb, v + i));
    // Signed codebooks carry the sign inside the codeword. In the others each nonzero value costs
    // one extra sign bit. Escapes are counted only in this branch, which relies on HCB_ESC being
    // unsigned.
    if (!is_signed) {
      for (int k = 0; k < dim; ++k) {
        if (v[i + k] != 0) ++bits;
        if (cb == HCB_ESC) {
          int a = v[i + k] < 0 ? -v[i + k] : v[i + k];
          if (a >= 16) bits += escape_bits(a);
        }
      }
    }
  }
  return bits;
}

s32 side_bits(int block_type, int n) {
  if (block_type == SHORT_WINDOW) return side_info_short[n > MAX_SFB_SHORT ? MAX_SFB_SHORT : n];
  return side_info_long[n > MAX_SFB_LONG ? MAX_SFB_LONG : n];
}

// A candidate section. Keeping the cost in all twelve codebooks lets two candidates be merged by
// adding their arrays, without going back to the spectrum.
struct work_section {
  s32 cb;
  s32 start;
  s32 cnt;
  s32 bits;   // with side information
  s32 counts[12];
};

// The strict comparison keeps the lowest index on a tie, so a run of zeros, which costs nothing in
// codebook 0, stays there.
int best_cb(const s32* counts, s32* bits) {
  int cb = 0;
  s32 b = counts[0];
  for (int i = 1; i < 12; ++i)
    if (counts[i] < b) {
      b = counts[i];
      cb = i;
    }
  *bits = b;
  return cb;
}

}   // namespace

// Appends the sections of one group to sd and adds to its totals, so the caller has to clear
// no_of_sections and the bit sums before the first group. The sections cover max_sfb bands from
// group_base on without gaps. max_sfb may not exceed MAX_SFB_LONG, the size of the work arrays;
// zero adds no section.
void aacenc_noiseless_counter(section_data* sd, const s16* quant, const s16* max_value, int block_type,
                              const s32* offset, int group_base, int max_sfb) {
  work_section ws[MAX_SFB_LONG];
  int n = 0;
  for (int k = 0; k < max_sfb; ++k) {
    int b = group_base + k;
    work_section& w = ws[n++];
    w.start = b;
    w.cnt = 1;
    aacenc_bit_count(quant + offset[b], offset[b + 1] - offset[b], max_value[b], w.counts);
    s32 bits;
    w.cb = best_cb(w.counts, &bits);
    w.bits = bits;
  }
  // merge neighbours that chose the same codebook
  int m = 0;
  for (int i = 0; i < n; ++i) {
    // Joining equal codebooks leaves the Huffman cost as it was and saves at least the second
    // codebook number, so it needs no gain test.
    if (m > 0 && ws[m - 1].cb == ws[i].cb) {
      work_section& a = ws[m - 1];
      for (int c = 0; c < 12; ++c) a.counts[c] = add_bits(a.counts[c], ws[i].counts[c]);
      a.cnt += ws[i].cnt;
      a.bits = a.counts[a.cb];
    } else {
      ws[m++] = ws[i];
    }
  }
  n = m;
  // Up to here bits was the Huffman cost alone. The gains below compare complete costs, so the
  // side information has to be added first.
  for (int i = 0; i < n; ++i) ws[i].bits = add_bits(ws[i].counts[ws[i].cb], side_bits(block_type, ws[i].cnt));

  // greedy merge of the pair that saves most
  s32 gain[MAX_SFB_LONG];
  // Bits saved by joining sections i and i + 1, negative if it costs more. Two long sections of 3
  // and 4 bands costing 40 + 9 and 30 + 9 bits total 88; if the best common codebook needs 75, the
  // merged cost is 75 + 9 = 84 and the gain 4.
  auto merge_gain = [&](int i) {
    s32 merged[12];
    for (int c = 0; c < 12; ++c) merged[c] = add_bits(ws[i].counts[c], ws[i + 1].counts[c]);
    s32 b;
    best_cb(merged, &b);
    return ws[i].bits + ws[i + 1].bits - add_bits(b, side_bits(block_type, ws[i].cnt + ws[i + 1].cnt));
  };
  for (int i = 0; i + 1 < n; ++i) gain[i] = merge_gain(i);
  while (n > 1) {
    int bi = 0;
    for (int i = 1; i + 1 < n; ++i)
      if (gain[i] > gain[bi]) bi = i;
    if (gain[bi] <= 0) break;
    work_section& a = ws[bi];
    for (int c = 0; c < 12; ++c) a.counts[c] = add_bits(a.counts[c], ws[bi + 1].counts[c]);
    a.cnt += ws[bi + 1].cnt;
    s32 b;
    a.cb = best_cb(a.counts, &b);
    a.bits = add_bits(b, side_bits(block_type, a.cnt));
    // Closes the hole left by the absorbed section. gain[i] belongs to the pair i and i + 1, so it
    // moves along with ws; the last section has no right neighbour and thus no gain to copy.
    for (int i = bi + 1; i + 1 < n; ++i) {
      ws[i] = ws[i + 1];
      if (i + 1 < n - 1) gain[i] = gain[i + 1];
    }
    --n;
    // Only the pairs touching the merged section have changed, so just these are computed again.
    // This has to follow the decrement of n, which decides whether a right neighbour still exists.
    if (bi > 0) gain[bi - 1] = merge_gain(bi - 1);
    if (bi + 1 < n) gain[bi] = merge_gain(bi);
  }
  for (int i = 0; i < n; ++i) {
    s32 b;
    int cb = best_cb(ws[i].counts, &b);
    s32 side = side_bits(block_type, ws[i].cnt);
    section_info& si = sd->section[sd->no_of_sections++];
    si.codebook = cb;
    si.sfb_start = ws[i].start;
    si.sfb_cnt = ws[i].cnt;
    // Both parts are stored as one sum; aacenc_recount_sections gets the Huffman part back by
    // subtracting the side information.
    si.section_bits = b + side;
    sd->huffman_bits += b;
    sd->side_info_bits += side;
  }
}

void aacenc_init_side_info_tables() {
  // A 4-bit codebook number and as many length fields as aac_write_ics emits. A length that is an
  // exact multiple of the escape value needs a closing zero field: 30 long bands cost 9 bits, 31
  // cost 14, and 7 short bands cost 10.
  for (int n = 0; n <= MAX_SFB_LONG; ++n) side_info_long[n] = 4 + 5 * (n / 31 + 1);
  for (int n = 0; n <= MAX_SFB_SHORT; ++n) side_info_short[n] = 4 + 3 * (n / 7 + 1);
}

// Leaves out the presence flag, which aacenc_static_bit_demand counts. The fields have to match
// write_tns one for one, or the total check in aac_write_raw_block fails.
int aacenc_tns_side_bits(const tns_info* ti, int window_sequence) {
  int windows = window_sequence == SHORT_WINDOW ? TRANS_FAC : 1;
  bool any = false;
  for (int w = 0; w < windows; ++w) any = any || ti->tns_active[w];
  if (!any) return 0;
  int bits = 0;
  for (int w = 0; w < windows; ++w) {
    if (!ti->tns_active[w]) {
      bits += windows == 1 ? 2 : 1;
      continue;
    }
    // Long: filter count 2, resolution 1, length 6, order 5. Short: 1, 1, 4 and 3.
    bits += windows == 1 ? 14 : 9;
    int order = ti->order[w];
    if (order > 0) {
      bits += 2;
      const s32* coef = ti->coef + (windows == 1 ? 0 : w * TNS_MAX_ORDER_SHORT);
      int res = ti->coef_res[w];
      // The top bit of the coefficients can be dropped only if every one of them fits without it.
      // With res 4, order 8 and all values within -4 to 3, they take 24 bits instead of 32.
      bool compress = true;
      for (int i = 0; i < order; ++i) {
        if (res == 4 && (coef[i] < -4 || coef[i] > 3)) compress = false;
        if (res == 3 && (coef[i] < -2 || coef[i] > 1)) compress = false;
      }
      bits += order * (res - (compress ? 1 : 0));
    }
  }
  return bits;
}

namespace {

// Codebooks from `first` to 11 counted, those below it invalid.
void count_from(const s16* values, int width, int first, s32* bits) {
  // Entry 0 is not touched here; aacenc_bit_count sets it.
  for (int cb = 1; cb < first; ++cb) bits[cb] = INVALID_BITS;
  for (int cb = first; cb < 12; ++cb) bits[cb] = count_cb(values, width, cb);
}

}   // namespace

void aacenc_count_1_11(const s16* values, int width, s32* bits) { count_from(values, width, 1, bits); }
void aacenc_count_3_11(const s16* values, int width, s32* bits) { count_from(values, width, 3, bits); }
void aacenc_count_5_11(const s16* values, int width, s32* bits) { count_from(values, width, 5, bits); }
void aacenc_count_7_11(const s16* values, int width, s32* bits) { count_from(values, width, 7, bits); }
void aacenc_count_9_11(const s16* values, int width, s32* bits) { count_from(values, width, 9, bits); }
void aacenc_count_11(const s16* values, int width, s32* bits) { count_from(values, width, HCB_ESC, bits); }
void aacenc_count_esc(const s16* values, int width, s32* bits) { count_from(values, width, HCB_ESC, bits); }

namespace {

// By the band's largest value (16 and above share the last entry).
const aacenc_count_fn COUNT_FN[17] = {
    aacenc_count_1_11, aacenc_count_1_11, aacenc_count_3_11, aacenc_count_5_11, aacenc_count_5_11, aacenc_count_7_11,
    aacenc_count_7_11, aacenc_count_7_11, aacenc_count_9_11, aacenc_count_9_11, aacenc_count_9_11, aacenc_count_9_11,
    aacenc_count_9_11, aacenc_count_11,   aacenc_count_11,   aacenc_count_11,   aacenc_count_esc,
};

}   // namespace

// Fills all 12 entries of bits. max_val has to be the band's largest magnitude, because it decides
// which codebooks are tried: a maximum of 5 skips codebooks 1 to 6. Too small a value would count
// with codebooks that cannot hold the band.
void aacenc_bit_count(const s16* values, int width, int max_val, s32* bits) {
  bits[0] = max_val == 0 ? 0 : INVALID_BITS;
  COUNT_FN[max_val < 16 ? (max_val < 0 ? 0 : max_val) : 16](values, width, bits);
}

// Scalefactor differences per band as they will be coded; the writer uses the same walk.
s32 aacenc_scf_count(const section_data* sd, const s16* max_value, const s16* scf, s16* delta_out) {
  s32 bits = 0;
  int last = -1;
  s32 last_val = 0;
  for (int s = 0; s < sd->no_of_sections; ++s) {
    const section_info& si = sd->section[s];
    if (si.codebook == 0 || si.codebook == 13) continue;
    for (int b = si.sfb_start; b < si.sfb_start + si.sfb_cnt; ++b) {
      // The first coded band is its own reference, so its difference comes out as 0. Its
      // scalefactor reaches the stream through the global gain in aac_write_ics.
      if (last < 0) {
        last = b;
        last_val = scf[b];
      }
      s32 delta;
      if (max_value[b] != 0) {
        delta = last_val - scf[b];
        last_val = scf[b];
      } else {
        // look ahead for the next band with values
        int next = -1;
        for (int t = s; t < sd->no_of_sections && next < 0; ++t) {
          const section_info& sj = sd->section[t];
          if (sj.codebook == 0 || sj.codebook == 13) continue;
          int from = t == s ? b + 1 : sj.sfb_start;
          for (int c = from; c < sj.sfb_start + sj.sfb_cnt; ++c)
            if (max_value[c] != 0) {
              next = c;
              break;
            }
        }
        if (next < 0) {
          // No band with values follows, so the scalefactor no longer matters and the difference
          // is 0.
          delta = 0;
        } else {
          s32 d = last_val - scf[next];
          if (d < 0) d = -d;
          // A band of zeros normally repeats the last scalefactor. If the next band with values is
          // 60 or more away, as with 100 followed by 30, the band's own scalefactor is coded as an
          // intermediate step, since aacenc_code_scf_delta refuses differences beyond 60.
          if (d < 60) {
            delta = 0;
          } else {
            delta = last_val - scf[b];
            last_val = scf[b];
          }
        }
      }
      if (delta_out != nullptr) delta_out[b] = static_cast<s16>(delta);
      bits += aacenc_scf_bits(delta);
    }
  }
  return bits;
}

// Takes the Huffman cost from the stored section_bits instead of counting again, so the spectrum
// and the sections must be unchanged since aacenc_dyn_bit_count. Only the scalefactors may differ.
s32 aacenc_recount_sections(section_data* sd, const s16* max_value, const s16* scf, int block_type) {
  sd->huffman_bits = 0;
  sd->side_info_bits = 0;
  for (int s = 0; s < sd->no_of_sections; ++s) {
    s32 side = side_bits(block_type, sd->section[s].sfb_cnt);
    sd->side_info_bits += side;
    sd->huffman_bits += sd->section[s].section_bits - side;
  }
  sd->scalefac_bits = aacenc_scf_count(sd, max_value, scf, nullptr);
  return sd->huffman_bits + sd->side_info_bits + sd->scalefac_bits;
}

s32 aacenc_dyn_bit_count(const s16* quant, const s16* max_value_in_sfb, const s16* scf, int block_type, int sfb_cnt,
                         int max_sfb_per_group, int sfb_per_group, const s32* sfb_offset, section_data* sd) {
  sd->block_type = block_type;
  sd->sfb_cnt = sfb_cnt;
  sd->sfb_per_group = sfb_per_group;
  sd->no_of_groups = sfb_cnt / sfb_per_group;
  sd->max_sfb_per_group = max_sfb_per_group;
  sd->no_of_sections = 0;
  sd->huffman_bits = 0;
  sd->side_info_bits = 0;
  sd->scalefac_bits = 0;
  // Each group is sectioned separately, so no section crosses a group boundary.
  for (int g = 0; g < sfb_cnt; g += sfb_per_group)
    aacenc_noiseless_counter(sd, quant, max_value_in_sfb, block_type, sfb_offset, g, max_sfb_per_group);
  // Stays 0 if every section uses codebook 0 and no scalefactor is sent.
  sd->first_scf = 0;
  for (int s = 0; s < sd->no_of_sections; ++s)
    if (sd->section[s].codebook != 0 && sd->section[s].codebook != 13) {
      sd->first_scf = sd->section[s].sfb_start;
      break;
    }
  sd->scalefac_bits = aacenc_scf_count(sd, max_value_in_sfb, scf, nullptr);
  return sd->huffman_bits + sd->side_info_bits + sd->scalefac_bits;
}

int aacenc_static_bit_demand(const psy_out_channel* psy_ch[], const psy_out_element* psy_el, int n_channels) {
  if (n_channels == 1) {
    const psy_out_channel* p = psy_ch[0];
    // Id 3, tag 4, global gain 8, window information 11 or 15 and three presence flags add up to
    // 29 or 33.
    return aacenc_tns_side_bits(&p->tns, p->window_sequence) + (p->window_sequence == SHORT_WINDOW ? 33 : 29);
  }
  int bits = 3 + 4 + 1;   // id, tag, common_window
  int ics = psy_ch[0]->window_sequence == SHORT_WINDOW ? 15 : 11;
  if (psy_el->common_window) {
    // The 2 extra bits hold ms_digest; only the value 1 is followed by one flag per band.
    bits += ics + 2;
    if (psy_el->ms_digest == 1) {
      const psy_out_channel* p = psy_ch[0];
      bits += (p->sfb_cnt / p->sfb_per_group) * p->max_sfb_per_group;
    }
  } else {
    bits += ics + (psy_ch[1]->window_sequence == SHORT_WINDOW ? 15 : 11);
  }
  for (int c = 0; c < 2; ++c) {
    // global gain 8 and the section, pulse, TNS and gain-control presence flags
    bits += 8 + 3;
    bits += aacenc_tns_side_bits(&psy_ch[c]->tns, psy_ch[c]->window_sequence);
  }
  return bits;
}

// For each tuple the codeword comes first, then the signs of its nonzero values, then its escapes.
// The returned count has to agree with count_cb.
int aacenc_code_values(const s16* values, int width, int codebook, aac_bitbuf* bb) {
  if (codebook == 0) return 0;
  const int dim = hcb_dim(codebook);
  int bits = 0;
  for (int i = 0; i < width; i += dim) {
    int idx = hcb_index(codebook, values + i);
    bits += aac_bitbuf_write(bb, hcb_code(codebook, idx), hcb_len(codebook, idx));
    if (!hcb_signed(codebook)) {
      for (int k = 0; k < dim; ++k)
        if (values[i + k] != 0) bits += aac_bitbuf_write(bb, values[i + k] < 0 ? 1 : 0, 1);
      if (codebook == HCB_ESC) {
        for (int k = 0; k < dim; ++k) {
          int a = values[i + k] < 0 ? -values[i + k] : values[i + k];
          if (a < 16) continue;
          int n = 31 - clz32(static_cast<u32>(a)) - 4;
          // For a = 100, n is 2: the prefix is 110, then 100 & 63 = 36 follows in 6 bits. The
          // leading one is dropped because the prefix length implies it.
          bits += aac_bitbuf_write(bb, (1u << (n + 1)) - 2, n + 1);
          bits += aac_bitbuf_write(bb, static_cast<u32>(a) & ((1u << (n + 4)) - 1), n + 4);
        }
      }
    }
  }
  return bits;
}

int aacenc_code_scf_delta(int delta, aac_bitbuf* bb) {
  // Nothing is written for a difference outside the range; the caller learns of it only from the
  // return value.
  if (delta > 60 || delta < -60) return 1;
  aac_bitbuf_write(bb, scf_code(delta), scf_len(delta));
  return 0;
}

}   // namespace aacenc
