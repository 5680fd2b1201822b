// Psychoacoustic model of the AAC encoder, per syntax element: block switching, transform, band
// energies, masking thresholds with spreading, threshold in quiet and pre-echo control, TNS, grouping of
// short windows, the mid/side decision and the output record the quantisation stages read.
#include <cstring>

#include "aacenc_internal.h"

namespace aacenc {

// Squares are formed in 64 bits and shifted down by 31 before they are added, and the band sum
// saturates when stored. The shift truncates per line, so a line of magnitude 46340 or less adds
// nothing and one of 65536 adds 2. offset needs n + 1 entries, because a band ends where the next
// begins.
void aacenc_calc_band_energy(const s32* spectrum, const s32* offset, int n, s32* energy, s32* total) {
  s32 sum = 0;
  for (int b = 0; b < n; ++b) {
    s64 e = 0;
    for (int i = offset[b]; i < offset[b + 1]; ++i) e += (static_cast<s64>(spectrum[i]) * spectrum[i]) >> 31;
    energy[b] = sat32(e);
    sum = add_sat(sum, energy[b]);
  }
  *total = sum;
}

void aacenc_calc_band_energy_ms(const s32* left, const s32* right, const s32* offset, int n, s32* mid, s32* mid_total,
                                s32* side, s32* side_total) {
  s32 msum = 0, ssum = 0;
  for (int b = 0; b < n; ++b) {
    s64 em = 0, es = 0;
    for (int i = offset[b]; i < offset[b + 1]; ++i) {
      // Halving before the sum keeps mid and side within 32 bits. It is also the scaling
      // aacenc_ms_decision uses when it rewrites the lines, so these energies can replace the
      // left/right ones there without rescaling.
      s64 m = (left[i] >> 1) + (right[i] >> 1);
      s64 s = (left[i] >> 1) - (right[i] >> 1);
      em += (m * m) >> 31;
      es += (s * s) >> 31;
    }
    mid[b] = sat32(em);
    side[b] = sat32(es);
    msum = add_sat(msum, mid[b]);
    ssum = add_sat(ssum, side[b]);
  }
  *mid_total = msum;
  *side_total = ssum;
}

// The upward pass runs first and the downward pass works on its result, both in place, so a peak
// reaches distant bands by repeated multiplication. With factors of one half, {1000, 0, 0} becomes
// {1000, 500, 250}. mask_high[b] carries band b - 1 into b and mask_low[b] carries b + 1 into b.
void aacenc_spreading_max(int n, const s32* mask_low, const s32* mask_high, s32* spread) {
  for (int b = 1; b < n; ++b) {
    s32 t = qmul(mask_high[b], spread[b - 1]);
    if (t > spread[b]) spread[b] = t;
  }
  for (int b = n - 2; b >= 0; --b) {
    s32 t = qmul(mask_low[b], spread[b + 1]);
    if (t > spread[b]) spread[b] = t;
  }
}

// Limits a threshold to twice that of the window before, so that a sudden attack cannot raise the
// allowed noise at once. thr_nm1 comes in with the earlier values at scale_nm1 and leaves with the
// current ones, so windows must be passed in time order.
void aacenc_pre_echo_control(s32* thr_nm1, int n, s32 min_remaining, s32* thr, s32 scale, s32 scale_nm1) {
  // One step of scale halves the samples and so quarters the energies, hence two bits per step.
  s32 delta = 2 * (scale - scale_nm1);
  for (int b = 0; b < n; ++b) {
    s32 orig = thr[b];
    s32 t = orig;
    if (delta > 0) {
      // The factor of two is folded into the shift. With scale 3 after 2, delta is 2 and an
      // earlier 400 becomes 200, which is 2 * 400 / 4.
      s32 tp = shl_sat(thr_nm1[b], -(delta - 1));
      if (tp < t) t = tp;
    } else {
      s32 tp = shl_sat(thr_nm1[b], 1);
      // The comparison is made at the earlier scale by moving the new threshold down; the limit is
      // moved back up when it applies.
      if (shl_sat(t, delta) > tp) t = shl_sat(tp, -delta);
    }
    // The history takes the unlimited value. Storing the limited one would hold a steady loud
    // signal back for several windows after its start.
    thr_nm1[b] = orig;
    // The limit may not push a threshold below this fraction of its own value, however quiet the
    // window before was.
    s32 floor = qmul(min_remaining, orig);
    if (t < floor) t = floor;
    thr[b] = t;
  }
}

void aacenc_tns_lower_thresholds(int start, int stop, int active, s32* thr) {
  if (!active) return;
  // A quarter of the threshold, about 6 dB lower, in the bands from start up to but not including
  // stop.
  for (int b = start; b < stop; ++b) thr[b] >>= 2;
}

// 100 * atan(x / 100) in integers (the stereo weight curve).
static s32 int_atan100(s32 x) {
  // Two rational approximations that meet near 100: 50 gives 5000 / 107 = 46, and 300 gives 157 -
  // 30000 / 928 = 125. x * x must fit 32 bits, which the clamp to 10000 in aacenc_ms_decision
  // ensures.
  if (x >= -99 && x <= 99) return 100 * x / (x * x / 356 + 100);
  s32 f = 100 * x / (x * x / 100 + 28);
  return x > 99 ? 157 - f : -157 - f;
}

// Picks left/right or mid/side per band by comparing products of threshold over energy, where a
// larger product means fewer bits needed. A band that switches is rewritten in place: the left
// arrays then hold mid and the right ones side. digest ends as 0 when no band switched, 2 when
// every examined band did, and 1 for a mix.
void aacenc_ms_decision(s32* thr_l, s32* thr_r, s32* spr_l, s32* spr_r, s32* en_l, s32* en_r, const s32* en_m,
                        const s32* en_s, s32* digest, s32* mask, int sfb_cnt, int sfb_per_group, int max_sfb_per_group,
                        const s32* offset, s32* spec_l, s32* spec_r, s32* weight) {
  int n_ms = 0, n_bands = 0;
  s64 score = 0;
  for (int g = 0; g < sfb_cnt; g += sfb_per_group) {
    // The whole group is cleared because bands from max_sfb_per_group upwards are not visited
    // below.
    for (int k = 0; k < sfb_per_group; ++k) mask[g + k] = 0;
    for (int k = 0; k < max_sfb_per_group; ++k) {
      int b = g + k;
      // One limit has to serve both mid and side, since noise in either of them reaches left and
      // right after decoding.
      s32 min_thr = thr_l[b] < thr_r[b] ? thr_l[b] : thr_r[b];
      // Using at least the threshold as the energy stops the ratio from growing beyond about one
      // for inaudible bands, and the added 1 keeps the divisor from zero in a silent band.
      s32 pl = fx_div(thr_l[b], add_sat(en_l[b] > thr_l[b] ? en_l[b] : thr_l[b], 1));
      s32 pr = fx_div(thr_r[b], add_sat(en_r[b] > thr_r[b] ? en_r[b] : thr_r[b], 1));
      s32 plr = qmul(pl, pr);
      s32 pm = fx_div(min_thr, add_sat(en_m[b] > min_thr ? en_m[b] : min_thr, 1));
      s32 ps = fx_div(min_thr, add_sat(en_s[b] > min_thr ? en_s[b] : min_thr, 1));
      s32 pms = qmul(pm, ps);
      // Integer ratio: a band that favours mid/side adds 0, any other adds 1 or more.
      score += (static_cast<s64>(plr) + 1) / (static_cast<s64>(pms) + 1);
      ++n_bands;
      // Equal products leave the band as left/right. With thresholds of 100, energies of 1000 for
      // left, right and mid, and 0 for side, the products are about 0.01 and 0.1, so the band
      // switches.
      if (plr < pms) {
        mask[b] = 1;
        ++n_ms;
        for (int i = offset[b]; i < offset[b + 1]; ++i) {
          s32 l = spec_l[i], r = spec_r[i];
          spec_l[i] = add_sat(l >> 1, r >> 1);
          spec_r[i] = sub_sat(l >> 1, r >> 1);
        }
        thr_l[b] = thr_r[b] = min_thr;
        en_l[b] = en_m[b];
        en_r[b] = en_s[b];
        s32 ms = spr_l[b] < spr_r[b] ? spr_l[b] : spr_r[b];
        spr_l[b] = spr_r[b] = ms >> 1;
      }
    }
  }
  *digest = n_ms == 0 ? 0 : (n_ms == n_bands ? 2 : 1);
  if (n_bands < 1) n_bands = 1;
  // A mean ratio of 0 gives x = -241 and a weight of 92, a mean near 6.5 gives the neutral 125,
  // and the upper clamp gives 168.
  s64 x = score * 37 / n_bands - 241;
  if (x < -10000) x = -10000;
  if (x > 10000) x = 10000;
  *weight = int_atan100(static_cast<s32>(x)) * 28 / 100 + 125;
}

// Per-window input sits at w * MAX_SFB_SHORT + b. On return the band arrays are packed at g *
// sfb_per_window + b, and the spectrum runs by group, band, window and line. The group lengths
// have to add up to TRANS_FAC. en_mid and en_side are either both given or both null.
void aacenc_group_short_data(s32* spectrum, s32* thr, s32* en, s32* en_mid, s32* en_side, s32* spr, int sfb_per_window,
                             const s32* short_offset, const s32* short_min_snr, s32* grouped_offset,
                             s32* max_sfb_per_group, s32* grouped_min_snr, int no_of_groups, const s32* group_len) {
  // highest band that holds a non-zero line in any window
  int max_sfb = 0;
  for (int w = 0; w < TRANS_FAC; ++w) {
    // The search ends at the highest band found so far, so a later window can raise max_sfb but
    // not lower it.
    for (int b = sfb_per_window - 1; b >= max_sfb; --b) {
      bool nz = false;
      for (int i = short_offset[b]; i < short_offset[b + 1] && !nz; ++i) nz = spectrum[w * SHORT_LEN + i] != 0;
      if (nz) {
        max_sfb = b + 1;
        break;
      }
    }
  }
  *max_sfb_per_group = max_sfb < 1 ? 1 : max_sfb;

  int idx = 0, wstart = 0;
  for (int g = 0; g < no_of_groups; ++g) {
    for (int b = 0; b < sfb_per_window; ++b) {
      grouped_offset[idx] = group_len[g] * short_offset[b] + SHORT_LEN * wstart;
      grouped_min_snr[idx] = short_min_snr[b];
      ++idx;
    }
    wstart += group_len[g];
  }
  // Closes the last band, so that reading entry b + 1 works for the final band too.
  grouped_offset[idx] = FRAME_LEN;

  s32 t_thr[MAX_GROUPED_SFB], t_en[MAX_GROUPED_SFB], t_mid[MAX_GROUPED_SFB], t_side[MAX_GROUPED_SFB];
  s32 t_spr[MAX_GROUPED_SFB];
  wstart = 0;
  idx = 0;
  for (int g = 0; g < no_of_groups; ++g) {
    for (int b = 0; b < sfb_per_window; ++b) {
      s32 a = 0, e = 0, m = 0, s = 0, p = 0;
      // A grouped band holds the lines of all its windows, so its energy and threshold are sums
      // over them, saturating rather than wrapping.
      for (int w = wstart; w < wstart + group_len[g]; ++w) {
        int j = w * MAX_SFB_SHORT + b;
        a = add_sat(a, thr[j]);
        e = add_sat(e, en[j]);
        if (en_mid != nullptr) {
          m = add_sat(m, en_mid[j]);
          s = add_sat(s, en_side[j]);
        }
        p = add_sat(p, spr[j]);
      }
      t_thr[idx] = a;
      t_en[idx] = e;
      t_mid[idx] = m;
      t_side[idx] = s;
      t_spr[idx] = p;
      ++idx;
    }
    wstart += group_len[g];
  }
  for (int i = 0; i < idx; ++i) {
    thr[i] = t_thr[i];
    en[i] = t_en[i];
    if (en_mid != nullptr) {
      en_mid[i] = t_mid[i];
      en_side[i] = t_side[i];
    }
    spr[i] = t_spr[i];
  }

  // The copy loop must use the same nesting that grouped_offset assumes. It goes through a buffer
  // because source and target positions overlap.
  s32 tmp[FRAME_LEN];
  int pos = 0;
  wstart = 0;
  for (int g = 0; g < no_of_groups; ++g) {
    for (int b = 0; b < sfb_per_window; ++b)
      for (int w = wstart; w < wstart + group_len[g]; ++w)
        for (int i = short_offset[b]; i < short_offset[b + 1]; ++i) tmp[pos++] = spectrum[w * SHORT_LEN + i];
    wstart += group_len[g];
  }
  while (pos < FRAME_LEN) tmp[pos++] = 0;
  std::memcpy(spectrum, tmp, sizeof(tmp));
}

namespace {

// Indexed by window_sequence, which must lie in 0 to 3.
constexpr s32 WINDOW_SHAPE[4] = {1, 0, 0, 1};

// Counts the bands up to the highest one below sfb_active with a non-zero line. A silent frame
// still reports 1.
s32 long_max_sfb(const s32* spectrum, const psy_config_long* cfg) {
  int b = cfg->sfb_active - 1;
  for (; b >= 0; --b) {
    int i = cfg->sfb_offset[b + 1] - 1;
    while (i >= cfg->sfb_offset[b] && spectrum[i] == 0) --i;
    if (i >= cfg->sfb_offset[b]) break;
  }
  return b + 1 < 1 ? 1 : b + 1;
}

// Thresholds of one window (or the long frame) from its band energies.
template <class Cfg>
void window_thresholds(psy_data* pd, const Cfg* cfg, s32* spectrum, s32* energy, s32* thr, s32* spr, s32* total,
                       int scale, tns_data* td, tns_info* ti, const tns_config* tc, int w, int block_type,
                       s32* tns_scratch, bool tns_second, const tns_data* tns_peer) {
  int n = cfg->sfb_cnt;
  // The thresholds come from these energies, measured before TNS; the detector reads them as well.
  aacenc_calc_band_energy(spectrum, cfg->sfb_offset, n, energy, total);
  int tns_active = 0;
  if (tc != nullptr && tc->tns_active) {
    aacenc_tns_detect(td, tc, tns_scratch, n, spectrum, w, block_type, energy);
    // The second channel is aligned with the first one's TNS data, so the first channel must
    // already have been through this function.
    if (tns_second && tns_peer != nullptr) aacenc_tns_sync(td, tns_peer, tc, w, block_type);
    tns_active = aacenc_tns_encode(ti, td, n, tc, cfg->lowpass_line, spectrum, w, block_type);
  } else {
    ti->tns_active[w] = 0;
  }
  // Energies lose two bits per step of scale, so the fixed limit is shifted likewise before it is
  // compared with them.
  s32 clip = shl_sat(cfg->clip_energy, -2 * (scale + 1));
  for (int b = 0; b < n; ++b) {
    // The configured ratio of 2703521 is about 0.00126 of 2^31, which puts the threshold 29 dB
    // below the energy.
    s32 t = qmul(energy[b], cfg->ratio);
    thr[b] = t < clip ? t : clip;
  }
  // The later stages need energies that match the lines left after TNS. The thresholds are already
  // fixed by now and keep the values from the unfiltered spectrum.
  if (tns_active) aacenc_calc_band_energy(spectrum, cfg->sfb_offset, n, energy, total);
  aacenc_spreading_max(n, cfg->mask_low, cfg->mask_high, thr);
  for (int b = 0; b < n; ++b) {
    // Applied after spreading, so the threshold in quiet acts as a floor and does not leak into
    // neighbouring bands.
    s32 q = shl_sat(cfg->sfb_thr_quiet[b], -2 * (scale + 1));
    if (thr[b] < q) thr[b] = q;
  }
  (void)pd;
  // A plain copy for now; finish_window spreads it with slopes of its own.
  for (int b = 0; b < n; ++b) spr[b] = energy[b];
}

template <class Cfg>
void finish_window(psy_data* pd, const Cfg* cfg, s32* thr, s32* spr, int scale, int scale_nm1, const tns_config* tc,
                   const tns_info* ti, int w) {
  int n = cfg->sfb_cnt;
  // Runs before the TNS lowering so that the history holds thresholds without the quarter factor.
  // Otherwise switching TNS on or off would look like a change in level to the next window.
  aacenc_pre_echo_control(pd->sfb_threshold_nm1, n, cfg->min_remaining_thr_factor, thr, scale, scale_nm1);
  if (tc != nullptr) aacenc_tns_lower_thresholds(tc->tns_start_band, tc->tns_stop_band, ti->tns_active[w], thr);
  aacenc_spreading_max(n, cfg->mask_low_spr_en, cfg->mask_high_spr_en, spr);
}

}   // namespace

// For short windows aacenc_group_short_data must have run first, because it fills the offsets,
// minimum SNR and max_sfb_per_group of the record; they are set here for long windows alone.
void aacenc_build_psy_out(psy_data* pd, const psy_config_long* cl, const psy_config_short* cs, s32 scale,
                          psy_out_channel* out) {
  psy_data* p = pd;
  psy_out_channel* o = out;
  o->window_sequence = p->bs.window_sequence;
  o->window_shape = WINDOW_SHAPE[o->window_sequence];
  o->mdct_scale = scale;
  // the record points at the channel's work arrays, which the later stages read and rewrite
  o->mdct_spectrum = p->mdct_spectrum;
  o->sfb_energy = p->sfb_energy;
  o->sfb_threshold = p->sfb_threshold;
  o->sfb_spread_energy = p->sfb_spread_energy;
  if (p->bs.window_sequence == SHORT_WINDOW) {
    o->sfb_cnt = cs->sfb_cnt * p->bs.no_of_groups;
    o->sfb_per_group = cs->sfb_cnt;
    s32 sum = 0, sum_ms = 0;
    for (int w = 0; w < TRANS_FAC; ++w) {
      sum = add_sat(sum, p->sfb_energy_sum_short[w]);
      // In a pair the first channel's sums are those of mid and the second channel's those of
      // side.
      sum_ms = add_sat(sum_ms, p->sfb_energy_sum_ms_short[w]);
    }
    o->sfb_en_sum_lr = sum;
    o->sfb_en_sum_ms = sum_ms;
    u32 mask = 0;
    // One bit per window, set when it continues the group of the window before. Lengths 3, 1, 4
    // give 01100111, or 0x67; the top bit is 0 because the first window opens a group.
    for (int g = 0; g < p->bs.no_of_groups; ++g) {
      mask <<= 1;
      for (int i = 1; i < p->bs.group_len[g]; ++i) mask = (mask << 1) | 1;
    }
    o->grouping_mask = mask;
  } else {
    o->sfb_cnt = cl->sfb_cnt;
    o->sfb_per_group = cl->sfb_cnt;
    o->max_sfb_per_group = long_max_sfb(p->mdct_spectrum, cl);
    for (int b = 0; b <= cl->sfb_cnt; ++b) o->sfb_offset[b] = cl->sfb_offset[b];
    for (int b = 0; b < cl->sfb_cnt; ++b) o->sfb_min_snr[b] = cl->sfb_min_snr[b];
    o->sfb_en_sum_lr = p->sfb_energy_sum;
    o->sfb_en_sum_ms = p->sfb_energy_sum_ms;
    o->grouping_mask = 0;
  }
}

// Runs one element through the model. The order matters: window sequences are settled before the
// transform, both channels are brought to one scale before energies are compared, mid/side
// energies are measured while short windows are still separate, and the stereo decision comes
// last, on grouped data.
void aac_psy_main(int stride, const aac_element* el, const s16* input, psy_data* pd[], tns_data* td[],
                  const tns_config* tc_long, const tns_config* tc_short, const psy_config_long* cl,
                  const psy_config_short* cs, psy_out_channel* out[], psy_out_element* out_el, s32* scratch) {
  int nch = el->n_channels;
  for (int c = 0; c < nch; ++c) aacenc_block_switch(&pd[c]->bs, input + el->channel_index[c], stride);
  int common = nch == 2 ? 1 : 0;
  aacenc_block_switch_sync(&pd[0]->bs, nch == 2 ? &pd[1]->bs : nullptr, nch, common);

  s32 scale = 0;
  for (int c = 0; c < nch; ++c) {
    aacenc_transform(pd[c]->history, pd[c]->mdct_spectrum, stride, input + el->channel_index[c],
                     pd[c]->bs.window_sequence, &pd[c]->mdct_scale);
    if (pd[c]->mdct_scale > scale) scale = pd[c]->mdct_scale;
  }
  for (int c = 0; c < nch; ++c) {
    // The larger scale wins and the other channel is shifted down to it: 2 against 5 gives a shift
    // of -3. Without a common scale, sums and differences of left and right would be meaningless.
    if (pd[c]->mdct_scale < scale)
      fx_shift_vec32(pd[c]->mdct_spectrum, FRAME_LEN, static_cast<s16>(pd[c]->mdct_scale - scale));
    pd[c]->mdct_scale = scale;
  }

  for (int c = 0; c < nch; ++c) {
    psy_data* p = pd[c];
    tns_info* ti = &out[c]->tns;
    std::memset(ti, 0, sizeof(*ti));
    if (p->bs.window_sequence == SHORT_WINDOW) {
      for (int w = 0; w < TRANS_FAC; ++w) {
        s32* spec = p->mdct_spectrum + w * SHORT_LEN;
        // Cleared before the energies are measured, so nothing above the cut-off affects
        // thresholds or TNS.
        for (int i = cs->lowpass_line; i < SHORT_LEN; ++i) spec[i] = 0;
        int o = w * MAX_SFB_SHORT;
        window_thresholds(p, cs, spec, p->sfb_energy + o, p->sfb_threshold + o, p->sfb_spread_energy + o,
                          &p->sfb_energy_sum_short[w], scale, td[c], ti, tc_short, w, SHORT_WINDOW, scratch, c == 1,
                          c == 1 ? td[0] : nullptr);
        // The first window follows the last one of the previous frame and needs that frame's
        // scale; the other seven follow a window of this frame.
        finish_window(p, cs, p->sfb_threshold + o, p->sfb_spread_energy + o, scale, w == 0 ? p->mdct_scale_nm1 : scale,
                      tc_short, ti, w);
      }
      p->mdct_scale_nm1 = scale;
    } else {
      s32* spec = p->mdct_spectrum;
      for (int i = cl->lowpass_line; i < FRAME_LEN; ++i) spec[i] = 0;
      window_thresholds(p, cl, spec, p->sfb_energy, p->sfb_threshold, p->sfb_spread_energy, &p->sfb_energy_sum, scale,
                        td[c], ti, tc_long, 0, p->bs.window_sequence, scratch, c == 1, c == 1 ? td[0] : nullptr);
      // The history still belongs to short windows, whose bands are laid out differently. The
      // reset must come before finish_window, and with the scale at 0 the limit stays above any
      // threshold of this frame.
      if (p->bs.window_sequence == STOP_WINDOW) {
        for (int b = 0; b < MAX_SFB_LONG; ++b) p->sfb_threshold_nm1[b] = MAX_32;
        p->mdct_scale_nm1 = 0;
      }
      finish_window(p, cl, p->sfb_threshold, p->sfb_spread_energy, scale, p->mdct_scale_nm1, tc_long, ti, 0);
      // Here the reset comes after finish_window: this frame is still limited by its predecessor,
      // while the first short window that follows is not.
      if (p->bs.window_sequence == START_WINDOW)
        for (int b = 0; b < MAX_SFB_LONG; ++b) p->sfb_threshold_nm1[b] = MAX_32;
      p->mdct_scale_nm1 = scale;
    }
  }

  // mid/side energies of a pair, per window (short) or per frame (long)
  if (nch == 2) {
    psy_data* l = pd[0];
    psy_data* r = pd[1];
    // The left channel's sequence is used for both, so the pair must share it. The side totals are
    // stored with the right channel.
    if (l->bs.window_sequence == SHORT_WINDOW) {
      for (int w = 0; w < TRANS_FAC; ++w) {
        int o = w * MAX_SFB_SHORT;
        aacenc_calc_band_energy_ms(l->mdct_spectrum + w * SHORT_LEN, r->mdct_spectrum + w * SHORT_LEN, cs->sfb_offset,
                                   cs->sfb_cnt, l->sfb_energy_mid + o, &l->sfb_energy_sum_ms_short[w],
                                   l->sfb_energy_side + o, &r->sfb_energy_sum_ms_short[w]);
      }
    } else {
      aacenc_calc_band_energy_ms(l->mdct_spectrum, r->mdct_spectrum, cl->sfb_offset, cl->sfb_cnt, l->sfb_energy_mid,
                                 &l->sfb_energy_sum_ms, l->sfb_energy_side, &r->sfb_energy_sum_ms);
    }
  }

  for (int c = 0; c < nch; ++c) {
    psy_data* p = pd[c];
    psy_out_channel* o = out[c];
    if (p->bs.window_sequence == SHORT_WINDOW) {
      // the pair's mid/side energies live with its first channel and are grouped once, with it
      bool with_ms = nch == 2 && c == 0;
      aacenc_group_short_data(p->mdct_spectrum, p->sfb_threshold, p->sfb_energy, with_ms ? p->sfb_energy_mid : nullptr,
                              with_ms ? p->sfb_energy_side : nullptr, p->sfb_spread_energy, cs->sfb_cnt, cs->sfb_offset,
                              cs->sfb_min_snr, o->sfb_offset, &o->max_sfb_per_group, o->sfb_min_snr, p->bs.no_of_groups,
                              p->bs.group_len);
    }
    aacenc_build_psy_out(p, cl, cs, scale, o);
  }

  out_el->common_window = common;
  out_el->ms_digest = 0;
  out_el->stereo_weight = 125;
  for (int b = 0; b < MAX_GROUPED_SFB; ++b) out_el->ms_mask[b] = 0;
  if (nch == 2) {
    psy_out_channel* l = out[0];
    psy_out_channel* r = out[1];
    // Both channels are coded up to the same band, so the higher limit is used; the other channel
    // just has zeros there.
    s32 m = l->max_sfb_per_group > r->max_sfb_per_group ? l->max_sfb_per_group : r->max_sfb_per_group;
    l->max_sfb_per_group = r->max_sfb_per_group = m;
    aacenc_ms_decision(l->sfb_threshold, r->sfb_threshold, l->sfb_spread_energy, r->sfb_spread_energy, l->sfb_energy,
                       r->sfb_energy, pd[0]->sfb_energy_mid, pd[0]->sfb_energy_side, &out_el->ms_digest,
                       out_el->ms_mask, l->sfb_cnt, l->sfb_per_group, m, l->sfb_offset, l->mdct_spectrum,
                       r->mdct_spectrum, &out_el->stereo_weight);
  }
}

}   // namespace aacenc
