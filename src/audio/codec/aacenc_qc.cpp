// Quantisation and rate control: the exact bit budget of each frame (with padding so that the long-term
// rate is met), its share per element, the quantise-and-count loop per channel, fill and alignment
// bits, and the bit reservoir that carries unused bits over to later frames.
#include <cstring>

#include "aacenc_internal.h"

namespace aacenc {

namespace {

constexpr s32 END_ELEMENT_BITS = 3;

// Size of a fill element for n payload bytes: 7 bits of identifier and count, plus one more byte
// once the 4-bit count reaches 15. So 14 bytes take 119 bits and 15 take 135.
s32 anc_bits_for(s32 n) {
  if (n <= 0) return 0;
  return n >= 15 ? 8 * (n + 1) + 7 : 8 * n + 7;
}

}   // namespace

// Sets the budgets from scratch and starts with a full reservoir, so the first frames may spend
// more than the average. A data stream element gets a cleared entry and no share.
int aac_qc_reinit(aac_qc* qc, const qc_init* init) {
  const aac_el_info* ei = init->el_info;
  qc->max_bits = init->max_bits;
  qc->static_bits = END_ELEMENT_BITS;
  qc->average_bits = init->average_bits;
  qc->max_bit_res_bits = init->max_bits - init->average_bits - init->reserve_bits;
  if (qc->max_bit_res_bits < 0) qc->max_bit_res_bits = 0;
  // Rounded down to whole bytes, as are the element limits below.
  qc->max_bit_res_bits &= ~7;
  qc->qc_mode = init->qc_mode;
  qc->max_bit_fac = init->max_bit_fac;
  qc->padding_rest = init->sample_rate;
  qc->anc_bits = 0;
  qc->reservoir_violations = 0;
  s32 b = init->average_bits;
  s32 s = END_ELEMENT_BITS;
  for (int e = 0; e < ei->n_elements; ++e) {
    aac_el_bits& eb = qc->el_bits[e];
    eb = aac_el_bits{};
    const aac_element& el = ei->el[e];
    if (el.type == EL_DSE) continue;
    switch (ei->mode) {
      case 1:
        eb.ch_bitrate = init->bitrate;
        eb.average_bits = b - s;
        eb.max_bits = MAX_CH_BITS;
        eb.max_bit_res_bits = (MAX_CH_BITS - b) & ~7;
        // Shares are in units of 1 / 32768. 0x7fff is just short of the whole; aac_qc_frame_budget
        // hands out what the rounding leaves.
        eb.relative_bits = 0x7fff;
        break;
      case 2:
        eb.ch_bitrate = init->bitrate / 2;
        // The second element takes the remainder, so an odd budget loses no bit.
        eb.average_bits = e == 0 ? (b - s) / 2 : (b - s) - (b - s) / 2;
        eb.max_bits = MAX_CH_BITS;
        eb.max_bit_res_bits = (MAX_CH_BITS - b / 2) & ~7;
        eb.relative_bits = 0x4000;
        break;
      default:
        eb.ch_bitrate = init->bitrate / 2;
        eb.average_bits = b - s;
        eb.max_bits = 2 * MAX_CH_BITS;
        eb.max_bit_res_bits = (2 * MAX_CH_BITS - b) & ~7;
        eb.relative_bits = 0x7fff;
        break;
    }
    // room kept free in every frame for an extension payload (the SBR data)
    eb.max_bit_res_bits = (eb.max_bit_res_bits - init->reserve_bits) & ~7;
    if (eb.max_bit_res_bits < 0) eb.max_bit_res_bits = 0;
    eb.bit_res_level = eb.max_bit_res_bits;
  }
  aacenc_adj_thr_init(&qc->adj_thr, init->mean_pe, ei->n_elements, qc->el_bits, init->pe);
  aacenc_init_side_info_tables();
  return 0;
}

// Clears the whole structure first; a bare aac_qc_reinit keeps the fields it does not write.
int aac_qc_init(aac_qc* qc, const qc_init* init) {
  std::memset(qc, 0, sizeof(*qc));
  return aac_qc_reinit(qc, init);
}

// A frame of 1024 samples takes bitrate * 128 / sample_rate bytes. The remainder is drawn from
// padding_rest, and a byte is added when that runs out. At 64000 bit/s and 48000 Hz, starting from
// 48000, the frames have 170, 171 and 171 bytes, exactly 512 for three.
void aac_qc_frame_budget(aac_qc* qc, const aac_el_info* el_info, s32 bitrate, s32 sample_rate, s32 anc_bits,
                         s32 header_bits) {
  s64 num = static_cast<s64>(bitrate) * 128;
  s32 bytes = static_cast<s32>(num / sample_rate);
  s32 rest = static_cast<s32>(num % sample_rate);
  s32 padding = 0;
  qc->padding_rest -= rest;
  if (qc->padding_rest <= 0) {
    qc->padding_rest += sample_rate;
    padding = 1;
  }
  qc->frame_bits = (bytes + padding) * 8;
  qc->anc_bits = anc_bits;
  s32 total = qc->frame_bits - anc_bits - header_bits - END_ELEMENT_BITS;
  s32 left = total;
  for (int e = el_info->n_elements - 1; e >= 0; --e) {
    if (el_info->el[e].type == EL_DSE) continue;
    // Rounded down: with a share of 0x7fff, a total of 1000 gives 999.
    s32 share = static_cast<s32>((static_cast<s64>(qc->el_bits[e].relative_bits) * total) >> 15);
    qc->el_bits[e].average_bits = share;
    left -= share;
  }
  // The first element that is not a data stream gets the bits lost to rounding, so the shares add
  // up to the total.
  for (int e = 0; e < el_info->n_elements; ++e)
    if (el_info->el[e].type != EL_DSE) {
      qc->el_bits[e].average_bits += left;
      break;
    }
}

// Sets thresholds and scalefactors for one element, then raises the gain per channel until the
// bits fit. A reservoir level out of range is counted and reported as -1, but the element is still
// coded.
int aac_qc_element(aac_qc* qc, int n_channels, aac_el_bits* el_bits, adj_thr_element* adj, psy_out_channel* psy_ch[],
                   psy_out_element* psy_el, qc_out_channel* out_ch[], aac_qc_el_out* out_el, s32 ext_bytes) {
  int result = 0;
  if (el_bits->bit_res_level < 0 || el_bits->bit_res_level > el_bits->max_bit_res_bits) {
    ++qc->reservoir_violations;
    result = -1;
  }
  const psy_out_channel* cps[MAX_CHANNELS] = {psy_ch[0], n_channels > 1 ? psy_ch[1] : nullptr};
  s32 static_bits = aacenc_static_bit_demand(cps, psy_el, n_channels);
  s32 anc = anc_bits_for(ext_bytes);
  out_el->static_bits_used = static_bits;
  out_el->anc_bits_used = anc;

  s32 form_factor[MAX_CHANNELS][MAX_GROUPED_SFB];
  s32 n_lines[MAX_CHANNELS][MAX_GROUPED_SFB];
  aacenc_calc_form_factor(form_factor, n_lines, psy_ch, n_channels);

  // Shares of the channels in thousandths, starting with everything on the first;
  // aacenc_adjust_thresholds receives the array and the limit per channel below is derived from
  // it.
  s32 ch_dist[MAX_CHANNELS] = {1000, 0};
  pe_data own;
  // Falls back to a local work area when no shared one is attached.
  pe_data* pe = qc->adj_thr.pe != nullptr ? qc->adj_thr.pe : &own;
  aacenc_adjust_thresholds(&qc->adj_thr, adj, psy_ch, psy_el, ch_dist, form_factor, n_lines, n_channels, &out_el->pe,
                           el_bits->average_bits - static_bits - anc, el_bits->bit_res_level, el_bits->max_bit_res_bits,
                           qc->max_bit_fac, static_bits + anc, pe);

  s16 scf[MAX_CHANNELS][MAX_GROUPED_SFB];
  s32 global_gain[MAX_CHANNELS];
  s32 min_scf[MAX_CHANNELS];
  for (int c = 0; c < n_channels; ++c) min_scf[c] = -(4 * (16 + psy_ch[c]->mdct_scale) + 100);
  aacenc_estimate_scalefactors(psy_ch, scf, global_gain, form_factor, n_lines, n_channels, 2, min_scf);

  // What the average and the reservoir offer after fixed costs. The 7 bits held back are the most
  // that byte alignment can take.
  s32 avail = el_bits->average_bits + el_bits->bit_res_level - static_bits - anc - 7;
  s32 dyn_total = 0;
  for (int c = 0; c < n_channels; ++c) {
    psy_out_channel* p = psy_ch[c];
    qc_out_channel* q = out_ch[c];
    s32 max_dyn = static_cast<s32>(static_cast<s64>(ch_dist[c]) * avail / 1000);
    std::memcpy(q->scf, scf[c], sizeof(q->scf));
    q->mdct_scale = p->mdct_scale;
    q->window_shape = p->window_shape;
    q->grouping_mask = static_cast<s32>(p->grouping_mask);
    // largest gain the 8-bit global_gain field can still carry
    s32 gg_limit = 255 - (4 * (16 + p->mdct_scale) + 100);
    // For an mdct_scale of 2 the limit is 255 - 172 = 83.
    s32 gg = global_gain[c] > gg_limit ? gg_limit : global_gain[c];
    s32 bits = 0;
    // Quantises and counts again with the gain one step higher until the bits are below max_dyn
    // and the largest value is codable. At gg_limit it stops whatever the count, which bounds the
    // passes; aac_qc_finalize then checks the frame size.
    for (;;) {
      s32 mx = aacenc_quantise_spectrum(p->sfb_cnt, p->sfb_per_group, p->max_sfb_per_group, p->sfb_offset, q->scf, gg,
                                        p->mdct_spectrum, q->quant_spec);
      // Bands above max_sfb_per_group are skipped by the loop below and must read as 0 in the bit
      // count.
      for (int b = 0; b < MAX_GROUPED_SFB; ++b) q->max_value_in_sfb[b] = 0;
      for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group)
        for (int k = 0; k < p->max_sfb_per_group; ++k) {
          int b = g + k;
          s16 m = 0;
          for (int i = p->sfb_offset[b]; i < p->sfb_offset[b + 1]; ++i) {
            s16 a = q->quant_spec[i] < 0 ? static_cast<s16>(-q->quant_spec[i]) : q->quant_spec[i];
            if (a > m) m = a;
          }
          q->max_value_in_sfb[b] = m;
        }
      bits = aacenc_dyn_bit_count(q->quant_spec, q->max_value_in_sfb, q->scf, p->window_sequence, p->sfb_cnt,
                                  p->max_sfb_per_group, p->sfb_per_group, p->sfb_offset, &q->sd);
      if ((bits < max_dyn && mx <= MAX_QUANT) || gg >= gg_limit) break;
      ++gg;
    }
    q->global_gain = gg;
    dyn_total += bits;
  }
  out_el->dyn_bits_used = dyn_total;
  aacenc_adj_thr_set_dyn_bits(adj, dyn_total);
  // Bits the reservoir has no room for become fill. With an average of 1000, a level of 5900, a
  // limit of 6000 and 800 bits used, 100 remain; without the fill the level would end at 6100 and
  // fail the range check of the next frame.
  s32 fill = el_bits->average_bits + el_bits->bit_res_level - static_bits - dyn_total - anc - el_bits->max_bit_res_bits;
  out_el->fill_bits = fill > 0 ? fill : 0;
  return result;
}

// Adds up the elements, rounds the fill to sizes that can be written, aligns the frame to a byte
// and charges the difference back to the elements. It has to run before aac_qc_update_reservoir,
// which has no separate term for alignment. Returns -1 when the frame exceeds max_bits.
int aac_qc_finalize(const aac_el_info* el_info, aac_qc* qc, qc_out* out) {
  out->static_bits_used = END_ELEMENT_BITS;
  out->dyn_bits_used = 0;
  out->fill_bits = 0;
  out->anc_bits_used = 0;
  for (int e = 0; e < el_info->n_elements; ++e) {
    if (el_info->el[e].type == EL_DSE) continue;
    out->static_bits_used += out->el[e].static_bits_used;
    out->dyn_bits_used += out->el[e].dyn_bits_used;
    out->fill_bits += out->el[e].fill_bits;
    out->anc_bits_used += out->el[e].anc_bits_used;
  }
  s32 old_fill = out->fill_bits;
  s32 f = old_fill;
  // A fill element has 7 + 8k bits, at most 2167 = 7 + 8 * 270. Dividing f - 1 leaves a full-size
  // rest for exact multiples: 2167 stays one element.
  s32 full = f > 0 ? (f - 1) / 2167 : 0;
  s32 rest = f - full * 2167;
  if (rest > 0) {
    if (rest < 7) rest = 7;
    // Rounds up to the next 7 + 8k: 7 stays 7, 8 becomes 15 and 100 becomes 103.
    rest = 7 + ((rest - 7 + 7) / 8) * 8;
  }
  s32 new_fill = full * 2167 + rest;
  s32 used = out->dyn_bits_used + out->static_bits_used + new_fill + out->anc_bits_used;
  // Bits missing to a whole byte: 803 used bits need 5. The second modulo handles a total of 0.
  s32 align = 7 - ((used - 1) % 8 + 8) % 8;
  // When rounding and alignment together cost a whole byte, one fill byte is dropped. A fill of 8
  // rounded to 15 with 1 alignment bit becomes 7 plus 1, again 8.
  if (align + new_fill - old_fill == 8 && new_fill > 8) {
    new_fill -= 8;
    used -= 8;
    align = 7 - ((used - 1) % 8 + 8) % 8;
  }
  out->align_bits = align;
  out->fill_bits = new_fill;
  s32 diff = align + new_fill - old_fill;
  if (diff != 0) {
    int with_fill = 0, count = 0;
    for (int e = 0; e < el_info->n_elements; ++e) {
      if (el_info->el[e].type == EL_DSE) continue;
      ++count;
      if (out->el[e].fill_bits > 0) ++with_fill;
    }
    // Elements that already have fill share the difference, and the last of them takes the
    // remainder: 7 over two elements gives 3 and 4. If none has fill, all share it and the first
    // takes the remainder.
    if (with_fill > 0) {
      s32 each = diff / with_fill, left = diff;
      int last = -1;
      for (int e = 0; e < el_info->n_elements; ++e)
        if (el_info->el[e].type != EL_DSE && out->el[e].fill_bits > 0) {
          out->el[e].fill_bits += each;
          left -= each;
          last = e;
        }
      if (last >= 0) out->el[last].fill_bits += left;
    } else if (count > 0) {
      s32 each = diff / count, left = diff;
      int first = -1;
      for (int e = 0; e < el_info->n_elements; ++e)
        if (el_info->el[e].type != EL_DSE) {
          out->el[e].fill_bits += each;
          left -= each;
          if (first < 0) first = e;
        }
      if (first >= 0) out->el[first].fill_bits += left;
    }
  }
  s32 total = out->static_bits_used + out->dyn_bits_used + out->fill_bits + out->anc_bits_used + out->align_bits;
  return total > qc->max_bits ? -1 : 0;
}

// Adds what an element left of its average, or subtracts what it overspent: 900 bits used of 1000
// raise the level by 100. An element without an average is reset to a full reservoir.
void aac_qc_update_reservoir(const aac_el_info* el_info, aac_qc* qc, qc_out* out) {
  for (int e = 0; e < el_info->n_elements; ++e) {
    if (el_info->el[e].type == EL_DSE) continue;
    aac_el_bits& eb = qc->el_bits[e];
    const aac_qc_el_out& o = out->el[e];
    if (eb.average_bits > 0)
      eb.bit_res_level += eb.average_bits - (o.static_bits_used + o.dyn_bits_used + o.anc_bits_used + o.fill_bits);
    else
      eb.bit_res_level = eb.max_bit_res_bits;
  }
}

// Sums the current levels, leaving out data stream elements, which have no reservoir.
s32 aac_qc_get_reservoir(const aac_qc* qc, const aac_el_info* el_info) {
  s32 total = 0;
  for (int e = 0; e < el_info->n_elements; ++e)
    if (el_info->el[e].type != EL_DSE) total += qc->el_bits[e].bit_res_level;
  return total;
}

}   // namespace aacenc
