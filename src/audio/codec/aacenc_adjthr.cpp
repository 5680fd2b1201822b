// Threshold adaptation: perceptual entropy of an element, the bit demand from the reservoir fill, and
// the raising of masking thresholds (with hole avoidance, and allowing holes where it must) until the
// entropy meets the demand; last the split of the element's bits among its channels.
#include <algorithm>

#include "aacenc_internal.h"

namespace aacenc {

namespace {

constexpr s32 C1 = 573;   // Q12 constants of the band PE approximation
constexpr s32 C2 = 5415;
// Min-SNR values are ratios of threshold to band energy, with 2^31 as full scale: 0x66666666 is
// 0.8 of it. A larger value lets the threshold come closer to the energy and so asks for less
// precision.
constexpr s32 MIN_SNR_08 = 0x66666666;
constexpr s32 MIN_SNR_LIMIT_AH = 0x66666680;

}   // namespace

// Stores the parts of the PE that stay fixed while thresholds move: the log energy and the line
// count of each band. It runs once per element, after which aacenc_calc_sfb_pe can be repeated for
// each new set of thresholds. A band at or below its threshold keeps zeros here, and its zero line
// count makes its PE zero later too.
void aacenc_prepare_sfb_pe(pe_data* pe, psy_out_channel* psy[], const s32 (*n_lines)[MAX_GROUPED_SFB], int nch,
                           s32 offset) {
  for (int c = 0; c < nch; ++c) {
    psy_out_channel* p = psy[c];
    pe_chan_data& pc = pe->ch[c];
    for (int b = 0; b < MAX_GROUPED_SFB; ++b) {
      pc.sfb_ld_energy[b] = 0;
      pc.sfb_n_lines[b] = 0;
    }
    // Groups lie sfb_per_group entries apart, and only the first max_sfb_per_group of each are in
    // use. With a stride of 15 and 12 in use, the second group fills 15 to 26 and leaves 27 to 29
    // at zero.
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group)
      for (int k = 0; k < p->max_sfb_per_group; ++k) {
        int b = g + k;
        if (p->sfb_energy[b] > p->sfb_threshold[b]) {
          pc.sfb_ld_energy[b] = fx_ld4(p->sfb_energy[b]);
          pc.sfb_n_lines[b] = n_lines[c][b];
        }
      }
  }
  pe->offset = offset;
}

// Rebuilds the PE from the present thresholds. In each counted band pe is about const_part -
// n_active_lines * ld_thr / 4, so const_part is the PE at a log threshold of 0 and n_active_lines
// the slope. aacenc_adapt_thr_to_pe solves this relation for the threshold change it needs. The
// offset enters the element total only, not the channel sums.
void aacenc_calc_sfb_pe(pe_data* pe, psy_out_channel* psy[], int nch) {
  pe->pe = pe->offset;
  pe->const_part = 0;
  pe->n_active_lines = 0;
  for (int c = 0; c < nch; ++c) {
    psy_out_channel* p = psy[c];
    pe_chan_data& pc = pe->ch[c];
    pc.pe = pc.const_part = pc.n_active_lines = 0;
    // Entries that the loop below passes over must read as zero, because later sums run straight
    // through all sfb_cnt bands, gaps included.
    for (int b = 0; b < MAX_GROUPED_SFB; ++b) pc.sfb_pe[b] = pc.sfb_const_part[b] = pc.sfb_n_active_lines[b] = 0;
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group)
      for (int k = 0; k < p->max_sfb_per_group; ++k) {
        int b = g + k;
        if (p->sfb_energy[b] > p->sfb_threshold[b]) {
          s32 ld_thr = fx_ld4(p->sfb_threshold[b]);
          s32 r = pc.sfb_ld_energy[b] - ld_thr;
          s32 n = pc.sfb_n_lines[b];
          // The two forms meet at r = 12: C1 * 12 + C2 is 12291, or 3.0 in Q12, and r / 4 is 3 as
          // well. Eight lines give 24 either way.
          if (r < 12) {
            pc.sfb_pe[b] = (n * (C1 * r + C2) + 2048) >> 12;
            pc.sfb_const_part[b] = (n * (C1 * pc.sfb_ld_energy[b] + C2) + 2048) >> 12;
            // C1 / 1024 is four times the slope C1 / 4096 used above, which keeps the relation to
            // ld_thr the same in both branches. Here 100 lines count as 56.
            pc.sfb_n_active_lines[b] = (C1 * n + 512) >> 10;
          } else {
            pc.sfb_pe[b] = (n * r + 2) >> 2;
            pc.sfb_const_part[b] = (n * pc.sfb_ld_energy[b]) >> 2;
            pc.sfb_n_active_lines[b] = n;
          }
          pc.pe += pc.sfb_pe[b];
          pc.const_part += pc.sfb_const_part[b];
          pc.n_active_lines += pc.sfb_n_active_lines[b];
        }
      }
    pe->pe += pc.pe;
    pe->const_part += pc.const_part;
    pe->n_active_lines += pc.n_active_lines;
  }
}

static s32 clamp(s32 v, s32 lo, s32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

static s32 bits_to_pe(s32 bits) { return fx_scale_118(bits); }

// Returns the percentage of the average bits this frame may take. At pe_min it is 100 - bit_save
// and at pe_max 100 + bit_spend, linear in between. With a saving of 10 and a spending of 20, a PE
// halfway up the range gives 90 + 15 = 105.
static s32 bit_fac(adj_thr_element* el, const bres_param* br, s32 bit_res, s32 max_bit_res, s32 pe, s32 avg_bits,
                   s32 max_bit_fac) {
  s32 fill = max_bit_res > 0 ? static_cast<s32>(static_cast<s64>(bit_res) * 100 / max_bit_res) : 0;
  s32 pex = clamp(pe, el->pe_min, el->pe_max);
  s32 fs = clamp(fill, br->clip_save_low, br->clip_save_high);
  // A fuller reservoir lowers the saving and raises the spending. The clip limits must differ, as
  // their distance is the divisor.
  s32 bit_save = br->max_bit_save - (br->max_bit_save - br->min_bit_save) * (fs - br->clip_save_low) /
                                        (br->clip_save_high - br->clip_save_low);
  s32 fp = clamp(fill, br->clip_spend_low, br->clip_spend_high);
  s32 bit_spend = br->min_bits_spend + (br->max_bits_spend - br->min_bits_spend) * (fp - br->clip_spend_low) /
                                           (br->clip_spend_high - br->clip_spend_low);
  s32 range = el->pe_max - el->pe_min;
  s32 fac = 100 - bit_save +
            (range > 0 ? static_cast<s32>(static_cast<s64>(bit_spend + bit_save) * (pex - el->pe_min) / range) : 0);
  // The reservoir bounds the factor: an empty one allows 70 percent, and one holding half the
  // average bits allows 120.
  s32 lim = avg_bits > 0 ? 70 + static_cast<s32>(static_cast<s64>(bit_res) * 100 / avg_bits) : 70;
  fac = std::min({fac, lim, max_bit_fac});
  return fac;
}

// Lets the PE range follow the signal, quickly upward and slowly downward. With a range of 800 to
// 1200, a PE of 1300 moves it to 830 to 1300, and a PE of 1000 narrows it to 860 to 1186.
static void adjust_pe_minmax(adj_thr_element* el, s32 pe) {
  // The last branch changes pe_min first, yet pe_max must move by the distance from the old value.
  s32 min_old = el->pe_min;
  if (pe > el->pe_max) {
    s32 d = pe - el->pe_max;
    el->pe_min += d * 30 / 100;
    el->pe_max += d;
  } else if (pe >= el->pe_min) {
    el->pe_min += (pe - el->pe_min) * 30 / 100;
    el->pe_max -= (el->pe_max - pe) * 7 / 100;
  } else {
    el->pe_min -= (el->pe_min - pe) * 14 / 100;
    el->pe_max -= (min_old - pe) * 7 / 100;
  }
  // The range is kept at least a sixth of the PE wide, divided around pe in the old proportions.
  // For a PE of 600 and a range of 580 to 620, it becomes 550 to 650. If pe has no distance to
  // either side, there is no proportion to use and the range stays.
  s32 min_diff = pe / 6;
  if (el->pe_max - el->pe_min < min_diff) {
    s32 lo = std::max<s32>(0, pe - el->pe_min);
    s32 hi = std::max<s32>(0, el->pe_max - pe);
    if (lo + hi > 0) {
      el->pe_max = pe + static_cast<s32>(static_cast<s64>(min_diff) * hi / (lo + hi));
      el->pe_min = std::max<s32>(0, pe - static_cast<s32>(static_cast<s64>(min_diff) * lo / (lo + hi)));
    }
  }
}

// Compares the PE demanded last time with the PE equivalent of the bits really used, and returns a
// percentage between 85 and 115 that corrects the next demand. The history counts only if bits
// were recorded, the PE has not jumped and the two figures roughly agree; otherwise the correction
// restarts at 100.
static s32 calc_pe_correction(adj_thr_element* el, s32 desired_pe, s32 pe) {
  s32 corr = el->pe_correction;
  s32 act = std::min(desired_pe, pe);
  s32 last_pe = el->pe_last;
  s32 last_bits_pe = bits_to_pe(el->dyn_bits_last);
  if (el->dyn_bits_last < 1 || static_cast<s64>(act) * 100 >= 150LL * last_pe ||
      static_cast<s64>(act) * 100 <= 70LL * last_pe || static_cast<s64>(last_pe) * 100 >= 120LL * last_bits_pe ||
      static_cast<s64>(last_pe) * 100 <= 65LL * last_bits_pe) {
    return 100;
  }
  s32 nf = last_bits_pe > 0 ? static_cast<s32>(static_cast<s64>(last_pe) * 100 / last_bits_pe) : 100;
  // The ratio is pulled a tenth towards 100, so that small deviations vanish: 91 to 112 all become
  // 100. A last PE of 900 against 1000 gives 90, then 99.
  if (nf < 100) {
    nf = nf * 110 < 10000 ? nf * 110 / 100 : 100;
    nf = std::max<s32>(nf, 85);
  } else {
    nf = nf * 90 > 10099 ? nf * 90 / 100 : 100;
    nf = std::min<s32>(nf, 115);
  }
  // A correction on the wrong side of 100 is dropped before blending, so the new direction takes
  // effect at once.
  if ((nf > 100 && corr < 100) || (nf < 100 && corr > 100)) corr = 100;
  // Moving further from 100 takes only 15 percent of the new value, while moving back takes 30,
  // which makes the correction slow to grow and quicker to fade.
  bool further = (nf < 100 && corr < 100 && nf < corr) || (nf > 100 && corr > 100 && nf > corr);
  corr = further ? (85 * corr + 15 * nf) / 100 : (70 * corr + 30 * nf) / 100;
  return clamp(corr, 85, 115);
}

// Decides which bands are protected from holes. It scales spread energies and changes min-SNR
// values in place, so it must run once per frame for an element, and before the thresholds are
// reduced.
void aacenc_init_ah_flags(psy_out_channel* psy[], psy_out_element* psy_el, int nch, s32 (*ah)[MAX_GROUPED_SFB],
                          const adj_thr_element* el) {
  for (int c = 0; c < nch; ++c) {
    psy_out_channel* p = psy[c];
    s32 f = p->window_sequence != SHORT_WINDOW ? 0x40000000 : 0x50c335d3;
    for (int b = 0; b < p->sfb_cnt; ++b) p->sfb_spread_energy[b] = qmul(p->sfb_spread_energy[b], f);
  }
  if (el->modify_min_snr) {
    for (int c = 0; c < nch; ++c) {
      psy_out_channel* p = psy[c];
      s32 limit = p->window_sequence != SHORT_WINDOW ? 0x287a26c5 : 0x40000000;
      for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group)
        for (int k = 0; k < p->max_sfb_per_group; ++k) {
          int b = g + k;
          s32 e = p->sfb_energy[b];
          // An edge band of the group stands in for its own missing neighbour.
          s32 prev = k > 0 ? p->sfb_energy[b - 1] : e;
          s32 next = k + 1 < p->max_sfb_per_group ? p->sfb_energy[b + 1] : e;
          // Each half is taken before the addition, since the sum of two large energies would not
          // fit in 32 bits.
          s32 avg = (prev >> 1) + (next >> 1);
          // A band that stands above its neighbours gets a stricter min-SNR, down to limit at
          // most. The avg > 0 test leaves out bands between two silent ones.
          if (e > avg && avg > 0) {
            s32 m = std::max(limit, fx_div(qmul(MIN_SNR_LIMIT_AH, avg), e));
            p->sfb_min_snr[b] = std::min(p->sfb_min_snr[b], m);
          }
          if (e > 0 && e < (avg >> 1)) p->sfb_min_snr[b] = qmul(p->sfb_min_snr[b], 0x653160eb);
        }
    }
  }
  if (nch == 2) {
    psy_out_channel* l = psy[0];
    psy_out_channel* r = psy[1];
    for (int g = 0; g < l->sfb_cnt; g += l->sfb_per_group)
      for (int k = 0; k < l->max_sfb_per_group; ++k) {
        int b = g + k;
        if (psy_el->ms_mask[b]) {
          // Both channels of a mid/side band are judged by one allowed noise level, a quarter of
          // the louder channel's. It has to be computed before the loop, which overwrites the left
          // min-SNR it is built from.
          s32 m = qmul(l->sfb_min_snr[b], std::max(l->sfb_energy[b], r->sfb_energy[b])) >> 2;
          psy_out_channel* side[2] = {l, r};
          for (psy_out_channel* s : side) {
            if (m < s->sfb_energy[b])
              s->sfb_min_snr[b] = std::min(MIN_SNR_LIMIT_AH, std::max(s->sfb_min_snr[b], fx_div(m, s->sfb_energy[b])));
            else
              s->sfb_min_snr[b] = MAX_32;
          }
          // If one channel's band rises above its spread energy, the other's spread energy is set
          // under its own energy, so the flag test below does not drop protection from just one of
          // the pair.
          if (l->sfb_spread_energy[b] < l->sfb_energy[b]) r->sfb_spread_energy[b] = qmul(0x73333300, r->sfb_energy[b]);
          if (r->sfb_spread_energy[b] < r->sfb_energy[b]) l->sfb_spread_energy[b] = qmul(0x73333300, l->sfb_energy[b]);
        }
      }
  }
  for (int c = 0; c < nch; ++c) {
    psy_out_channel* p = psy[c];
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group) {
      for (int k = 0; k < p->sfb_per_group; ++k) {
        int b = g + k;
        // Gap entries are marked NO_AH because aacenc_allow_more_holes walks the bands without
        // regard to groups and would otherwise consider them.
        if (k >= p->max_sfb_per_group) {
          ah[c][b] = NO_AH;
          continue;
        }
        ah[c][b] = (p->sfb_energy[b] < p->sfb_spread_energy[b] || p->sfb_min_snr[b] == MAX_32) ? NO_AH : AH_INACTIVE;
      }
    }
  }
}

static s32 quad(s32 v) {
  s32 s = qmul(v, v);
  return qmul(s, s);
}

// Raises thresholds by adding red to their quarter powers, always starting from the saved thr_exp
// and not from the present threshold. A caller therefore passes the accumulated red, not the
// latest step.
void aacenc_reduce_thresholds(psy_out_channel* psy[], int nch, s32 (*ah)[MAX_GROUPED_SFB],
                              s32 (*thr_exp)[MAX_GROUPED_SFB], s32 red) {
  for (int c = 0; c < nch; ++c) {
    psy_out_channel* p = psy[c];
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group)
      for (int k = 0; k < p->max_sfb_per_group; ++k) {
        int b = g + k;
        s32 e = p->sfb_energy[b];
        s32 thr = p->sfb_threshold[b];
        if (e > 0 && thr < e) {
          // The fourth power undoes the two square roots that made thr_exp.
          s32 t = quad(add_sat(thr_exp[c][b], red));
          s32 floor = qmul(p->sfb_min_snr[b], e);
          // A protected band stops at min-SNR times energy, or at its present threshold if that is
          // higher. AH_ACTIVE then records that it is held there and has no more PE to give.
          if (floor < t && ah[c][b] != NO_AH) {
            t = std::max(thr, floor);
            ah[c][b] = AH_ACTIVE;
          }
          p->sfb_threshold[b] = t;
        }
      }
  }
}

// Gives up whole bands until the PE estimate falls below the demand. A threshold of twice the
// energy makes a band count as masked, and NO_AH keeps it from being chosen again.
void aacenc_allow_more_holes(psy_out_channel* psy[], psy_out_element* psy_el, int nch, pe_data* pe,
                             s32 (*ah)[MAX_GROUPED_SFB], const adj_thr_element* el, s32 desired_pe) {
  s32 act_pe = pe->pe;
  if (nch == 2 && psy[0]->window_sequence == psy[1]->window_sequence) {
    psy_out_channel* l = psy[0];
    psy_out_channel* r = psy[1];
    for (int b = 0; b < l->sfb_cnt && act_pe >= desired_pe; ++b) {
      if (!psy_el->ms_mask[b]) continue;
      // In a mid/side band, a channel far weaker than the other, even after scaling by the other's
      // min-SNR, is the first to go.
      if (ah[1][b] != NO_AH && qmul(qmul(0x33333340, l->sfb_min_snr[b]), l->sfb_energy[b]) > r->sfb_energy[b]) {
        ah[1][b] = NO_AH;
        r->sfb_threshold[b] = shl_sat(r->sfb_energy[b], 1);
        act_pe -= pe->ch[1].sfb_pe[b];
      } else if (ah[0][b] != NO_AH && qmul(qmul(0x33333340, r->sfb_min_snr[b]), r->sfb_energy[b]) > l->sfb_energy[b]) {
        ah[0][b] = NO_AH;
        l->sfb_threshold[b] = shl_sat(l->sfb_energy[b], 1);
        act_pe -= pe->ch[0].sfb_pe[b];
      }
    }
  }
  if (act_pe < desired_pe) return;

  // Bands below start are left out of this search. With two channels the lower start and the
  // larger band count are used, so the loops cover both; the b < sfb_cnt test below handles the
  // shorter one.
  int start = psy[0]->window_sequence != SHORT_WINDOW ? el->start_sfb_long : el->start_sfb_short;
  int max_cnt = psy[0]->sfb_cnt;
  if (nch == 2) {
    int s1 = psy[1]->window_sequence != SHORT_WINDOW ? el->start_sfb_long : el->start_sfb_short;
    start = std::min(start, s1);
    max_cnt = std::max(psy[0]->sfb_cnt, psy[1]->sfb_cnt);
  }
  s32 min_en = MAX_32;
  s64 sum = 0;
  int count = 0;
  for (int c = 0; c < nch; ++c) {
    psy_out_channel* p = psy[c];
    for (int b = start; b < p->sfb_cnt; ++b) {
      if (ah[c][b] != NO_AH && p->sfb_energy[b] > p->sfb_threshold[b]) {
        min_en = std::min(min_en, p->sfb_energy[b]);
        sum += p->sfb_energy[b];
        ++count;
      }
    }
  }
  if (count == 0) return;
  s32 avg = sat32(sum / count);
  s32 en[4];
  // Four energy limits rise from near the weakest candidate to the average: the log distance is
  // weighted by 6, 4, 2 and 0 over 28. The weakest bands are thus dropped first.
  s32 ld_ratio = fx_ld4(avg) - fx_ld4(min_en);
  for (int l = 0; l < 4; ++l) en[l] = qmul(avg, fx_pow2_frac(-ld_ratio * (6 - 2 * l), 28));
  en[3] = avg;
  for (int l = 0; l < 4; ++l) {
    // Within one limit the search goes from the highest band down, so high frequencies are lost
    // before low ones.
    for (int b = max_cnt - 1; b >= start; --b) {
      for (int c = 0; c < nch; ++c) {
        psy_out_channel* p = psy[c];
        if (b < p->sfb_cnt && ah[c][b] != NO_AH && p->sfb_energy[b] < en[l]) {
          ah[c][b] = NO_AH;
          p->sfb_threshold[b] = shl_sat(p->sfb_energy[b], 1);
          act_pe -= pe->ch[c].sfb_pe[b];
        }
        if (act_pe < desired_pe) return;
      }
    }
  }
}

// Raises thresholds until the PE is close to desired_pe, in stages of growing severity: a common
// raise with hole avoidance, up to two repeats, then either a fine distribution of the remainder
// or lower min-SNR demands and holes.
void aacenc_adapt_thr_to_pe(psy_out_channel* psy[], psy_out_element* psy_el, int nch, pe_data* pe,
                            const adj_thr_element* el, s32 desired_pe) {
  s32 thr_exp[MAX_CHANNELS][MAX_GROUPED_SFB] = {};
  s32 ah[MAX_CHANNELS][MAX_GROUPED_SFB] = {};
  for (int c = 0; c < nch; ++c) {
    psy_out_channel* p = psy[c];
    // The quarter powers are taken while the thresholds are still untouched, since each later
    // reduction starts from them.
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group)
      for (int k = 0; k < p->max_sfb_per_group; ++k) thr_exp[c][g + k] = fx_sqrt(fx_sqrt(p->sfb_threshold[g + k]));
  }
  // min-SNR adaptation of weak bands
  for (int c = 0; c < nch; ++c) {
    psy_out_channel* p = psy[c];
    if (p->sfb_cnt <= 0) continue;
    s64 sum = 0;
    for (int b = 0; b < p->sfb_cnt; ++b) sum += p->sfb_energy[b];
    s32 avg = sat32(sum / p->sfb_cnt);
    s32 limit = qmul(el->start_ratio, avg);
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group)
      for (int k = 0; k < p->max_sfb_per_group; ++k) {
        int b = g + k;
        if (p->sfb_energy[b] < limit) {
          // The further a band lies below the average, the smaller the exponent and the looser its
          // min-SNR. A log distance of 16 gives 110 - 36 = 74; from 40 on, the exponent stays at
          // 20.
          s32 kk = 110 - (((fx_ld4(avg) - fx_ld4(p->sfb_energy[b])) * 9) >> 2);
          if (kk < 21) kk = 20;
          s32 ld = fx_ld4(p->sfb_min_snr[b]);
          s32 v = fx_pow2_frac(kk * ld, 320);
          p->sfb_min_snr[b] = std::min(MIN_SNR_08, v);
        }
      }
  }
  // The flags depend on min-SNR, so they are set after the weak bands have been adapted.
  aacenc_init_ah_flags(psy, psy_el, nch, ah, el);

  s32 n_lines4 = 4 * pe->n_active_lines;
  s32 red = 0;
  // Solving the PE relation for the mean threshold gives the quarter power 2^((const_part - PE) /
  // (4 * n_active_lines)). Its value at the demand less its value at the present PE is the amount
  // to add; a lower demand gives a larger red.
  if (n_lines4 > 0)
    red = sub_sat(fx_pow2_frac(pe->const_part - desired_pe, n_lines4), fx_pow2_frac(pe->const_part - pe->pe, n_lines4));
  aacenc_reduce_thresholds(psy, nch, ah, thr_exp, red);
  aacenc_calc_sfb_pe(pe, psy, nch);

  // Bands held by hole avoidance make the first step fall short, so up to two more steps follow. A
  // deviation within 5 percent ends them early.
  for (int pass = 0; pass < 2; ++pass) {
    s32 diff = pe->pe - desired_pe;
    if (diff < 0) diff = -diff;
    if (static_cast<s64>(diff) * 100 <= 5LL * desired_pe) break;
    s32 pn = 0, cn = 0, nn = 0;
    for (int c = 0; c < nch; ++c)
      for (int b = 0; b < psy[c]->sfb_cnt; ++b)
        if (ah[c][b] != AH_ACTIVE) {
          pn += pe->ch[c].sfb_pe[b];
          cn += pe->ch[c].sfb_const_part[b];
          nn += pe->ch[c].sfb_n_active_lines[b];
        }
    // Held bands keep their PE, so the free ones must absorb the whole change. With a PE of 1000,
    // of which 600 is free, and a demand of 900, the free bands must come down to 500.
    s32 dn = std::max<s32>(0, desired_pe - (pe->pe - pn));
    if (nn > 0) {
      red = add_sat(red, sub_sat(fx_pow2_frac(cn - dn, 4 * nn), fx_pow2_frac(cn - pn, 4 * nn)));
      aacenc_reduce_thresholds(psy, nch, ah, thr_exp, red);
      aacenc_calc_sfb_pe(pe, psy, nch);
    }
  }

  if (static_cast<s64>(pe->pe) * 100 < 115LL * desired_pe) {
    // distribute the rest in proportion to the quarter-power thresholds
    s32 delta = desired_pe - pe->pe;
    s64 weights[MAX_CHANNELS][MAX_GROUPED_SFB] = {};
    // Starting at 1 keeps the later divisor from being zero when no band has a weight.
    s64 norm = 1;
    for (int c = 0; c < nch; ++c)
      for (int b = 0; b < psy[c]->sfb_cnt; ++b) {
        s32 q = add_sat(thr_exp[c][b], red);
        // If the PE is too low, thresholds go down and held bands may take part as well. If it is
        // too high, held bands are left out. The < test needs the other two flags to be numbered
        // below AH_ACTIVE.
        if ((ah[c][b] < AH_ACTIVE || delta > 0) && q > 0) {
          weights[c][b] = static_cast<s64>(0x7fffffffu / static_cast<u32>(q)) * pe->ch[c].sfb_n_active_lines[b];
          norm += weights[c][b];
        }
      }
    for (int c = 0; c < nch; ++c) {
      psy_out_channel* p = psy[c];
      for (int b = 0; b < p->sfb_cnt; ++b) {
        s32 n = pe->ch[c].sfb_n_active_lines[b];
        if (n <= 0 || weights[c][b] == 0) continue;
        s64 f = static_cast<s64>(delta) * weights[c][b];
        s64 den = norm * n;
        // 2^(f / den) with both reduced to 32 bits
        while (den > MAX_32 || f > MAX_32 || f < -MAX_32) {
          den >>= 1;
          f >>= 1;
        }
        if (den <= 0) continue;
        s32 thr = p->sfb_threshold[b];
        s32 t;
        // A negative share raises the threshold by dividing by a power below one. Where the
        // quotient would reach full scale, it is held at MAX_32.
        if (f < 0) {
          s32 g = fx_pow2_frac(static_cast<s32>(f), static_cast<s32>(den));
          t = thr < g ? fx_div(thr, g) : MAX_32;
        } else {
          t = qmul(thr, fx_pow2_frac(static_cast<s32>(-f), static_cast<s32>(den)));
        }
        s32 floor = qmul(p->sfb_min_snr[b], p->sfb_energy[b]);
        if (floor < t && ah[c][b] == AH_INACTIVE) {
          ah[c][b] = AH_ACTIVE;
          t = std::max(thr, floor);
        }
        p->sfb_threshold[b] = t;
      }
    }
  } else {
    // Still 15 percent or more over the demand: the target is relaxed to 105 percent, and quality
    // is given up band by band.
    s32 d2 = static_cast<s32>(static_cast<s64>(desired_pe) * 105 / 100);
    // Loosens one protected band to MIN_SNR_08 and books an estimate of 1.5 bits per line as its
    // new PE, instead of recomputing the element. Ten lines count as 15.
    auto reduce_band = [&](int c, int b) {
      psy_out_channel* p = psy[c];
      if (ah[c][b] == NO_AH || p->sfb_min_snr[b] >= MIN_SNR_08) return;
      p->sfb_min_snr[b] = MIN_SNR_08;
      p->sfb_threshold[b] = qmul(p->sfb_energy[b], MIN_SNR_08);
      s32 new_pe = (pe->ch[c].sfb_n_lines[b] * 3) >> 1;
      s32 d = new_pe - pe->ch[c].sfb_pe[b];
      pe->pe += d;
      pe->ch[c].pe += d;
      pe->ch[c].sfb_pe[b] = new_pe;
    };
    // With a shared window both channels lose the same band in turn, from the highest down and
    // through all groups. Otherwise the first channel is worked through completely before the
    // second.
    bool interleaved = nch == 1 || psy_el->common_window;
    if (interleaved) {
      for (int k = psy[0]->max_sfb_per_group - 1; k >= 0 && pe->pe > d2; --k)
        for (int g = 0; g < psy[0]->sfb_cnt && pe->pe > d2; g += psy[0]->sfb_per_group)
          for (int c = 0; c < nch && pe->pe > d2; ++c)
            if (g + k < psy[c]->sfb_cnt) reduce_band(c, g + k);
    } else {
      for (int c = 0; c < nch; ++c) {
        psy_out_channel* p = psy[c];
        for (int k = p->max_sfb_per_group - 1; k >= 0 && pe->pe > d2; --k)
          for (int g = 0; g < p->sfb_cnt && pe->pe > d2; g += p->sfb_per_group) reduce_band(c, g + k);
      }
    }
    aacenc_allow_more_holes(psy, psy_el, nch, pe, ah, el, d2);
  }
}

// Sets the starting state of each element, with a PE range of 80 to 120 percent of mean_pe. A
// dyn_bits_last of zero makes the first frame run without PE correction.
void aacenc_adj_thr_init(adj_thr_params* p, s32 mean_pe, int n_entries, const aac_el_bits* el_bits, pe_data* pe) {
  p->bres_long = {20, 95, -5, 30, 10, 95, -10, 50};
  p->bres_short = {20, 75, 0, 20, 10, 75, -5, 60};
  p->pe = pe;
  for (int e = 0; e < n_entries && e < MAX_ELEMENTS; ++e) {
    const s32 ch_bitrate = el_bits[e].ch_bitrate;
    adj_thr_element& el = p->el[e];
    el.pe_min = mean_pe * 80 / 100;
    el.pe_max = mean_pe * 120 / 100;
    // Below 32000 bit/s per channel the offset is between 50 and 100: 16000 gives 50 and 8000
    // gives 75.
    el.pe_offset =
        ch_bitrate < 32000 ? std::max<s32>(50, 100 - static_cast<s32>(static_cast<s64>(ch_bitrate) * 100 / 32000)) : 0;
    if (ch_bitrate > 20000) {
      el.modify_min_snr = 1;
      el.start_sfb_long = 15;
      el.start_sfb_short = 3;
    } else {
      el.modify_min_snr = 0;
      el.start_sfb_long = 0;
      el.start_sfb_short = 0;
    }
    el.max_red = 0x20000000;
    el.start_ratio = 0x0cccccd0;
    el.max_ratio = 2147484;
    el.red_ratio_fac = static_cast<s32>(0xfb333333u);
    el.red_offs = 0x30000000;
    el.pe_last = 0;
    el.dyn_bits_last = 0;
    el.pe_correction = 100;
  }
}

// Runs the adaptation for one element and frame. The caller reports the bits then spent through
// aacenc_adj_thr_set_dyn_bits, which the next call compares with pe_last.
void aacenc_adjust_thresholds(adj_thr_params* p, adj_thr_element* el, psy_out_channel* psy_ch[],
                              psy_out_element* psy_el, s32 ch_bit_distribution[],
                              const s32 (*sfb_form_factor)[MAX_GROUPED_SFB],
                              const s32 (*sfb_n_relevant_lines)[MAX_GROUPED_SFB], int n_channels, s32* el_pe,
                              s32 average_bits, s32 bit_res_level, s32 max_bit_res_bits, s32 max_bit_fac,
                              s32 side_info_bits, pe_data* pe) {
  (void)sfb_form_factor;
  aacenc_prepare_sfb_pe(pe, psy_ch, sfb_n_relevant_lines, n_channels, el->pe_offset);
  aacenc_calc_sfb_pe(pe, psy_ch, n_channels);

  bool is_short = false;
  for (int c = 0; c < n_channels; ++c) is_short = is_short || psy_ch[c]->window_sequence == SHORT_WINDOW;
  const bres_param* br = is_short ? &p->bres_short : &p->bres_long;

  s32 pe_side = pe->pe + 5 * side_info_bits;
  // The factor is taken from the range before this frame moves it, so adjust_pe_minmax has to
  // follow.
  s32 fac = bit_fac(el, br, bit_res_level, max_bit_res_bits, pe_side, average_bits, max_bit_fac);
  adjust_pe_minmax(el, pe_side);
  s32 desired_pe = static_cast<s32>(static_cast<s64>(bits_to_pe(average_bits)) * fac / 100);
  el->pe_correction = calc_pe_correction(el, desired_pe, pe->pe);
  s32 corrected = static_cast<s32>(static_cast<s64>(desired_pe) * el->pe_correction / 100);
  // Thresholds are only ever raised to save bits; a frame already within its demand goes through
  // unchanged.
  if (corrected < pe->pe && pe->const_part < pe->pe)
    aacenc_adapt_thr_to_pe(psy_ch, psy_el, n_channels, pe, el, corrected);

  for (int c = 0; c < n_channels; ++c) {
    // The equality test also guards the division below against a zero divisor.
    if (pe->pe == pe->const_part) {
      ch_bit_distribution[c] = 200;
    } else {
      ch_bit_distribution[c] =
          200 + static_cast<s32>(static_cast<s64>(1000 - 200 * n_channels) * pe->ch[c].pe / (pe->pe - pe->const_part));
    }
  }
  *el_pe = pe->pe;
  // The demand is stored before correction; storing the corrected one would feed the correction
  // back into itself.
  el->pe_last = desired_pe;
}

void aacenc_adj_thr_set_dyn_bits(adj_thr_element* el, s32 dyn_bits) { el->dyn_bits_last = dyn_bits; }

}   // namespace aacenc
