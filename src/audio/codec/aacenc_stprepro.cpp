// Stereo pre-processing of a channel pair at low bit rates: when the perceptual entropy is high, the
// stereo image is narrowed (left and right mixed toward each other) so that the pair costs fewer bits,
// with attack and decay limits so that the image does not pump.
#include <algorithm>

#include "aacenc_core.h"

namespace aacenc {

namespace {

// Level difference in roughly decibel steps: fx_ld4 moves by 4 per doubling, so an eightfold ratio
// gives 9.
s32 level_diff(s32 x, s32 y) { return 3 * (fx_ld4(x) - fx_ld4(y)) / 4; }

}   // namespace

void aac_stprepro_init(aac_stprepro* st, s32 bitrate, s32 rate, s32 channels, const psy_config_long* cl) {
  *st = aac_stprepro{};
  if (channels != 2) return;
  // Bits per 1024-sample frame for the pair: 64000 bit/s at 44100 Hz gives 1486.
  s32 f = static_cast<s32>(static_cast<s64>(bitrate) * 1024 / rate);
  if (f <= 0) return;
  s32 u = cl->sfb_cnt > 0 ? cl->sfb_active * 100 / cl->sfb_cnt : 100;
  s32 b = static_cast<s32>(static_cast<s64>(cl->lowpass_line) * rate / 2048);
  if (b <= 0) b = 1;
  st->enabled = 1;
  st->norm_pe_fac =
      static_cast<s32>(static_cast<s64>(u) * (rate <= 24000 ? 1250000 : 3100000) / (static_cast<s64>(b) * f));
  s64 den = bitrate - static_cast<s64>(rate) * rate / 72000;
  st->impact_factor = den > 0 ? std::max<s32>(1, static_cast<s32>(400000 / den)) : 1;
  st->attack_coef = static_cast<s32>(882000000LL / (static_cast<s64>(rate) * f));
  st->decay_coef = static_cast<s32>(441000000LL / (static_cast<s64>(rate) * f));
  st->max_atten = 1200;
  st->sm_low = 0;
  st->sm_high = 15;
  st->lr_low = 10;
  st->lr_high = 30;
  st->pe_low = 700;
  st->pe_crit = 1200;
  st->pe_impact_max = 50000;
  st->smoothed_pe = 0;
  st->gain = MAX_32;
  st->atten = 0;
  // Nonzero below 2600 bits per frame, where it replaces the adaptive result in
  // aac_stprepro_apply: 1486 bits give 43 percent of 1200, or 516.
  st->const_atten = std::max<s32>(0, 100 - f / 26) * st->max_atten / 100;
}

// Chooses an attenuation from the energies and smoothed PE left by aac_stprepro_update, then mixes
// the new input in place. The gain in st on entry is the one last applied, so it must not be
// changed between calls.
void aac_stprepro_apply(aac_stprepro* st, int stride, const aac_element* el, s16* input, int n) {
  if (!st->enabled || el->n_channels != 2) return;
  s32 g = st->gain;
  s32 a = (g >> 1) + 0x3fffffff;
  s32 b = 0x3fffffff - (g >> 1);
  s32 one_g2 = sub_sat(MAX_32, qmul(g, g));
  s32 el_ = st->avg_nrg_l, er = st->avg_nrg_r, em = st->avg_nrg_m, es = st->avg_nrg_s;
  // Undoes the effect of the last mix on the energies. With mid as (L + R) / 2, which mixing
  // leaves alone, both results are the unmixed energies times g squared, a factor that cancels in
  // the level difference.
  s32 lp = sub_sat(add_sat(qmul(a, el_), qmul(b, er)), qmul(em, one_g2));
  s32 rp = sub_sat(add_sat(qmul(a, er), qmul(b, el_)), qmul(em, one_g2));
  s32 dlr = std::abs(level_diff(lp, rp));
  s32 dnrg = std::abs(3 * (fx_ld4(add_sat(el_, er)) - fx_ld4(st->last_nrg_lr) - 4) / 4);
  st->smoothed_sm = (10 * level_diff(es, em) + 90 * st->smoothed_sm) / 100;

  // num / den is a weight that fades to zero as the side grows against the mid or the channels
  // differ in level. A smoothed_sm of 6 and a dlr of 15 give 9/15 * 15/20 = 0.45.
  s64 num = 1, den = 1;
  if (st->smoothed_sm > st->sm_low) {
    if (st->smoothed_sm > st->sm_high) {
      num = 0;
    } else {
      num = st->sm_high - st->smoothed_sm;
      den = st->sm_high;
    }
  }
  if (dlr > st->lr_low) {
    if (dlr > st->lr_high) {
      num = 0;
    } else {
      num *= st->lr_high - dlr;
      den *= st->lr_high - st->lr_low;
    }
  }
  s64 pe = static_cast<s64>(st->norm_pe_fac) * st->smoothed_pe / 100;
  if (pe > st->pe_low) {
    pe -= st->pe_low;
    den *= st->pe_crit - st->pe_low;
  } else {
    pe = 0;
  }
  if (pe > st->pe_impact_max) pe = st->pe_impact_max;
  s64 na = pe * 100 * st->impact_factor * num / den;
  s32 atten = static_cast<s32>(std::min<s64>(na, st->max_atten));
  // Holds the old value for changes under 100 to avoid jitter, but lets a target of zero through.
  if (std::abs(atten - st->atten) < 100 && atten != 0) atten = st->atten;

  // Scales the step limits below: larger energy changes allow faster movement, and larger level
  // differences slow it. With dnrg 5, atten 0 and dlr 5 it is 3000 / 75 = 40.
  s32 c = std::max<s32>(dnrg, 5) * (st->atten + 600) / ((dlr + 10) * 5);
  s32 up = std::max<s32>(dlr - st->last_dlr, 3);
  s32 down = std::max<s32>(st->last_dlr - dlr, 3);
  s32 max_fall = std::min<s32>(
      static_cast<s32>(static_cast<s64>(st->decay_coef) * std::min<s64>(500, static_cast<s64>(up) * up * c / 9) / 100),
      st->atten * 8 / 10);
  s32 max_rise = static_cast<s32>(static_cast<s64>(st->attack_coef) *
                                  std::min<s64>(500, static_cast<s64>(down) * down * c / 9) / 100);
  if (atten < st->atten - max_fall) atten = st->atten - max_fall;
  if (atten > st->atten + max_rise) atten = st->atten + max_rise;

  s32 hi = std::max(el_, er), lo = std::min(el_, er);
  s32 r = (hi == 0 || hi == lo) ? MAX_32 : fx_div(add_sat(lo, 21475), add_sat(hi, 21475));
  s32 q = std::max<s32>(2147484 - qmul(r, r), 214748);
  st->avg_corr = (7 * st->avg_corr + 3 * (-347 * fx_ld4(q) - 13816)) / 10;
  if (atten > st->avg_corr) atten = std::max<s32>(0, st->avg_corr);
  if (atten < 0) atten = 0;

  st->atten = st->const_atten != 0 ? st->const_atten : atten;
  st->gain = fx_pow2_frac(-st->atten, 602);
  g = st->gain;
  // a + b is practically 1 and a - b is g, so the sum of the channels is kept and their difference
  // shrinks by g. At g = 0.5 the samples 1000 and 0 become 750 and 250.
  a = (g >> 1) + 0x3fffffff;
  b = 0x3fffffff - (g >> 1);
  s16* l = input + el->channel_index[0];
  s16* rr = input + el->channel_index[1];
  for (int i = 0; i < n; ++i) {
    s64 x = l[i * stride], y = rr[i * stride];
    s64 nl = (a * x + b * y + (1LL << 30)) >> 31;
    s64 nr = (b * x + a * y + (1LL << 30)) >> 31;
    l[i * stride] = sat16(static_cast<s32>(nl));
    rr[i * stride] = sat16(static_cast<s32>(nr));
  }
  st->last_dlr = dlr;
  // Each energy is halved to keep the sum in range; the - 4 in the dnrg formula, one doubling,
  // makes up for it.
  st->last_nrg_lr = add_sat(el_ >> 1, er >> 1);
}

void aac_stprepro_update(aac_stprepro* st, const psy_out_channel* ch[], const psy_out_element* el, s32 pe, s32 weight) {
  (void)el;
  if (!st->enabled || ch[1] == nullptr) return;
  s32 v[4] = {ch[0]->sfb_en_sum_lr, ch[1]->sfb_en_sum_lr, ch[0]->sfb_en_sum_ms, ch[1]->sfb_en_sum_ms};
  u32 acc = 0;
  for (s32 x : v) acc |= static_cast<u32>(x);
  // One common shift for all four energies keeps their ratios; the OR bounds the largest, and one
  // bit is left for the sign.
  int sh = acc == 0 ? 0 : clz32(acc) - 1;
  st->avg_nrg_l = v[0] << sh;
  st->avg_nrg_r = v[1] << sh;
  st->avg_nrg_m = v[2] << sh;
  st->avg_nrg_s = v[3] << sh;
  // The weight is in thousandths beside a fixed 900 for the past: weight 100, pe 2000 and an old
  // value of 1000 give 1100.
  st->smoothed_pe = static_cast<s32>((static_cast<s64>(weight) * pe + 900LL * st->smoothed_pe) / 1000);
}

}   // namespace aacenc
