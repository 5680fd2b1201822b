// Temporal noise shaping: per window a linear prediction over the weighted spectral lines (Schur
// recursion on the lag-windowed autocorrelation), quantised reflection coefficients, and the lattice
// FIR that filters the spectrum upward in frequency when the prediction gain is worth its side bits.
#include <cstring>

#include "aac_tables.h"
#include "aacenc_internal.h"
#include "aacenc_tabgen.h"

namespace aacenc {

namespace {

using namespace tabgen;

// Both rate limits are inclusive and count bits per second for one channel. The window length and
// the channel count pick one of the four parameter sets.
struct tns_row {
  s32 lo, hi;
  tns_params mono_long, mono_short, stereo_long, stereo_short;
};

// Q31 fractions for the time resolution: 1288490240 / 2^31 is 0.6. The lag window keeps just the
// upper 16 bits, so 0.6 enters it as 19660 in Q15.
constexpr s32 TR_06 = 1288490240, TR_05 = 1073741824, TR_08 = 1717986944, TR_03 = 644245120, TR_01 = 214748368;

// Neighbouring rows must leave no gap, because a rate between two rows would get no parameters.
// Thresholds share the scale of the prediction gain, 100 times an energy ratio, so 141 stands for
// 1.41.
constexpr tns_row TNS_TABLE[] = {
    {4000,
     12000,
     {120, 1800, 16000, TR_06},
     {120, 2500, 16000, TR_06},
     {120, 1800, 16000, TR_06},
     {120, 2500, 16000, TR_06}},
    {12001,
     20000,
     {120, 2000, 16000, TR_06},
     {120, 3750, 16000, TR_06},
     {141, 2500, 16000, TR_06},
     {141, 3750, 16000, TR_06}},
    {20001,
     28000,
     {141, 2500, 16000, TR_05},
     {141, 3750, 16000, TR_05},
     {141, 2500, 16000, TR_05},
     {141, 3750, 16000, TR_05}},
    {28001,
     36000,
     {141, 2500, 16000, TR_08},
     {141, 3750, 16000, TR_03},
     {141, 2500, 16000, TR_05},
     {141, 3750, 16000, TR_03}},
    {36001,
     52000,
     {141, 2500, 16000, TR_05},
     {141, 3750, 16000, TR_01},
     {141, 2500, 16000, TR_05},
     {141, 3750, 16000, TR_01}},
    {52001,
     320000,
     {141, 2500, 16000, TR_03},
     {141, 3750, 16000, TR_01},
     {141, 2500, 16000, TR_03},
     {141, 3750, 16000, TR_01}},
};

// Reconstruction values sin(i / f) of the reflection coefficients and the borders between them.
template <int RES>
struct coef_tables {
  static constexpr int N = 1 << RES;
  std::array<s32, N> recon{};
  std::array<s32, N> border{};   // lower border of index (i - N/2)
};

template <int RES>
constexpr coef_tables<RES> make_coef_tables() {
  coef_tables<RES> t{};
  constexpr int half = 1 << (RES - 1);
  // Separate divisors for the two signs keep both ends short of a right angle. With 4 bits, index
  // 7 lands at 84 degrees (sine 0.9945) and index -8 at 84.7 degrees (sine -0.9957), so no
  // coefficient reaches magnitude 1.
  const double fac_p = (half - 0.5) / (PI / 2);
  const double fac_m = (half + 0.5) / (PI / 2);
  double angle[1 << RES] = {};
  for (int k = 0; k < (1 << RES); ++k) {
    int i = k - half;
    angle[k] = i / (i >= 0 ? fac_p : fac_m);
    t.recon[k] = cx_round(cx_sin(angle[k]) * (1 << 24)) << 7;
  }
  t.border[0] = MIN_32;
  // The border is the sine of the middle angle, not the mean of two reconstruction values, so the
  // choice between neighbours is made in the angle domain.
  for (int k = 1; k < (1 << RES); ++k) t.border[k] = cx_q(cx_sin(0.5 * (angle[k - 1] + angle[k])), 31);
  return t;
}
constexpr auto COEF4 = make_coef_tables<4>();
constexpr auto COEF3 = make_coef_tables<3>();

}   // namespace

// Writes nothing when the rate matches no row, so *out must hold usable values beforehand: config
// presets a default, and reconfig keeps the earlier set.
void aacenc_tns_param(tns_params* out, s32 bitrate_per_ch, s32 channels, int block_type) {
  for (const tns_row& r : TNS_TABLE) {
    if (bitrate_per_ch < r.lo || bitrate_per_ch > r.hi) continue;
    bool is_short = block_type == SHORT_WINDOW;
    if (channels == 1)
      *out = is_short ? r.mono_short : r.mono_long;
    else
      *out = is_short ? r.stereo_short : r.stereo_long;
    return;
  }
}

// exp(-0.5 (pi rate t (i + 0.5) / (1000 N))^2) in Q31 as a power of two.
void aacenc_tns_gauss_window(s32* win, int size, s32 rate, int block_type, s32 time_res) {
  s32 n = block_type == SHORT_WINDOW ? SHORT_LEN : FRAME_LEN;
  // At 48000 Hz with t = 0.5 and N = 1024, x is 0.037 for i = 0 and 0.92 for i = 12, which gives
  // weights of about 0.999 and 0.655. Higher lags are damped more.
  for (int i = 0; i < size; ++i) {
    s64 num = 205887LL * rate * (time_res >> 16) * (2 * i + 1);   // pi 2^16 * rate * t 2^15 * (2i + 1)
    s64 x16 = num / (32768LL * 2 * 1000 * n);                     // x in Q16
    // 47274 is log2(e) / 2 in Q16, so one factor covers both the halving and the change from base
    // e to base 2.
    s64 e16 = ((x16 * x16) >> 16) * 47274 >> 16;                  // x^2 / 2 * log2(e), Q16
    win[i] = e16 > MAX_32 ? 0 : fx_pow2_frac(static_cast<s32>(-e16), 65536);
  }
}

namespace {

int sf_index(s32 rate) { return aac_sample_rate_index(static_cast<uint32_t>(rate)); }

// A template because the long and short psychoacoustic configurations are separate types with the
// same member names. The parameter set has to be fetched before the lag window and the prediction
// bands, which are computed from it.
template <class Cfg>
int config(s32 bitrate, s32 rate, s32 channels, tns_config* tc, const Cfg* pc, int active, int block_type) {
  std::memset(tc, 0, sizeof(*tc));
  bool is_short = block_type == SHORT_WINDOW;
  tc->tns_active = active;
  aacenc_tns_max_bands(rate, block_type, &tc->tns_max_sfb);
  tc->max_order = is_short ? TNS_MAX_ORDER_SHORT : TNS_MAX_ORDER;
  tc->tns_start_freq = is_short ? 2750 : 1275;
  tc->coef_res = is_short ? 3 : 4;
  s32 ch = channels > 0 ? channels : 1;
  // Default that survives when the bit rate lies outside the table.
  tc->conf_tab = {141, 2500, 16000, TR_05};
  aacenc_tns_param(&tc->conf_tab, bitrate / ch, channels, block_type);
  aacenc_tns_gauss_window(tc->acf_window, tc->max_order + 1, rate, block_type, tc->conf_tab.tns_time_resolution);
  tc->thresh_on = tc->conf_tab.thresh_on;
  int n = pc->sfb_cnt;
  tc->tns_start_band = aacenc_freq_to_band(tc->tns_start_freq, rate, n, pc->sfb_offset);
  tc->tns_start_line = pc->sfb_offset[tc->tns_start_band];
  // An unknown sample rate leaves tns_max_sfb at -1, and the limit then falls back to the full
  // band count.
  tc->tns_stop_band = tc->tns_max_sfb >= 0 && tc->tns_max_sfb < n ? tc->tns_max_sfb : n;
  tc->tns_stop_line = pc->sfb_offset[tc->tns_stop_band];
  tc->lpc_start_band = aacenc_freq_to_band(tc->conf_tab.lpc_start_freq, rate, n, pc->sfb_offset);
  tc->lpc_start_line = pc->sfb_offset[tc->lpc_start_band];
  s32 stop = aacenc_freq_to_band(tc->conf_tab.lpc_stop_freq, rate, n, pc->sfb_offset);
  tc->lpc_stop_band = stop < pc->sfb_active ? stop : pc->sfb_active;
  tc->lpc_stop_line = pc->sfb_offset[tc->lpc_stop_band];
  // Copies just the pointer, so the offset table must outlive tc; aacenc_tns_detect reads it for
  // each block.
  tc->sfb_offset = pc->sfb_offset;
  tc->tns_ratio_patch_lowest_cb = aacenc_freq_to_band(380, rate, n, pc->sfb_offset);
  tc->tns_modify_begin_cb = aacenc_freq_to_band(2600, rate, n, pc->sfb_offset);
  // An empty filter or prediction range switches the tool off here, so aacenc_tns_detect returns
  // before it touches the bands.
  if (tc->tns_start_band >= tc->tns_stop_band || tc->lpc_start_band >= tc->lpc_stop_band) tc->tns_active = 0;
  return 0;
}

}   // namespace

// Returns the prediction gain times 100, or 0 when no usable filter exists. For order 1 with
// windowed r = {1.0, 0.8}, k is -0.8, the residual is 1 - 0.64 = 0.36 and the result is 277. On an
// early 0, parcor may hold the coefficients found so far.
s32 aacenc_tns_calc_filter(const s32* r_in, const s32* lag_window, int order, s32* parcor) {
  if (order < 0 || order > TNS_MAX_ORDER) return 0;
  s32 r[TNS_MAX_ORDER + 1] = {};
  for (int i = 0; i <= order; ++i) r[i] = qmul(r_in[i], lag_window[i]);
  for (int i = 0; i < order; ++i) parcor[i] = 0;
  if (r[0] <= 0) return 0;
  s32 u[TNS_MAX_ORDER], v[TNS_MAX_ORDER];
  for (int i = 0; i < order; ++i) {
    u[i] = r[i + 1];
    v[i] = r[i];
  }
  s32 err = r[0];
  for (int m = 0; m < order; ++m) {
    int len = order - m;
    // Keeps the divisor positive and the magnitude of k at no more than 1; rounding in the
    // recursion can break either condition.
    if (v[0] <= 0 || abs_sat(u[0]) > v[0]) return 0;
    s32 k = -fx_div(u[0], v[0]);
    parcor[m] = k;
    err = add_sat(v[0], qmul(k, u[0]));
    // Runs upward in place: step j needs the old values at j and j + 1, so both results are formed
    // before either is stored. One more tail entry goes stale per pass, which is why len shrinks
    // with m.
    for (int j = 0; j + 1 < len; ++j) {
      s32 un = add_sat(u[j + 1], qmul(k, v[j + 1]));
      s32 vn = add_sat(v[j], qmul(k, u[j]));
      u[j] = un;
      v[j] = vn;
    }
  }
  // A tiny residual counts as no gain. With err above 200 the quotient below also stays within 32
  // bits.
  if (err <= 200) return 0;
  return static_cast<s32>(100LL * r[0] / err);
}

int aacenc_freq_to_band(s32 freq, s32 rate, int band_count, const s32* band_offset) {
  s32 n = band_offset[band_count];
  s32 line = static_cast<s32>(((static_cast<s64>(freq) * n * 4) / rate + 1) / 2);
  if (line >= n) return band_count;
  int b = 0;
  while (b + 1 < band_count && band_offset[b + 1] <= line) ++b;
  // Moves to the nearer band edge, a tie keeping the lower one. The result can therefore equal
  // band_count, so callers index an offset table of band_count + 1 entries.
  if (line - band_offset[b] > band_offset[b + 1] - line) ++b;
  return b;
}

int aacenc_tns_max_bands(s32 rate, int block_type, s32* out) {
  int idx = sf_index(rate);
  if (idx < 0) {
    *out = -1;
    return 1;
  }
  *out = block_type == SHORT_WINDOW ? aac_tns_max_bands_short[idx] : aac_tns_max_bands_long[idx];
  return 0;
}

int aacenc_tns_config_long(s32 bitrate, s32 rate, s32 channels, tns_config* tc, const psy_config_long* pc, int active) {
  return config(bitrate, rate, channels, tc, pc, active, LONG_WINDOW);
}
int aacenc_tns_config_short(s32 bitrate, s32 rate, s32 channels, tns_config* tc, const psy_config_short* pc,
                            int active) {
  return config(bitrate, rate, channels, tc, pc, active, SHORT_WINDOW);
}

namespace {

// A new bit rate or channel count with the band layout kept: the rate-dependent parameters and the lag
// window follow, everything derived from the bands stays.
void reconfig(s32 bitrate, s32 rate, s32 channels, tns_config* tc, int block_type) {
  // Needs an earlier config call, as max_order is read from tc.
  s32 ch = channels > 0 ? channels : 1;
  aacenc_tns_param(&tc->conf_tab, bitrate / ch, channels, block_type);
  aacenc_tns_gauss_window(tc->acf_window, tc->max_order + 1, rate, block_type, tc->conf_tab.tns_time_resolution);
  tc->thresh_on = tc->conf_tab.thresh_on;
}

}   // namespace

void aacenc_tns_reconfig_long(s32 bitrate, s32 rate, s32 channels, tns_config* tc) {
  reconfig(bitrate, rate, channels, tc, LONG_WINDOW);
}

void aacenc_tns_reconfig_short(s32 bitrate, s32 rate, s32 channels, tns_config* tc) {
  reconfig(bitrate, rate, channels, tc, SHORT_WINDOW);
}

// Weights the lines, autocorrelates them and runs the Schur recursion, leaving the gain and
// coefficients in td for the sync and encode steps. scratch must hold one entry per line of the
// prediction range.
int aacenc_tns_detect(tns_data* td, const tns_config* tc, s32* scratch, int sfb_cnt, const s32* spectrum, int subblock,
                      int block_type, const s32* sfb_energy) {
  (void)sfb_cnt;
  (void)block_type;
  tns_subblock& sb = td->sub[subblock];
  sb.tns_active = 0;
  sb.pred_gain = 0;
  for (int i = 0; i < TNS_MAX_ORDER; ++i) sb.par_coeff[i] = 0;
  if (!tc->tns_active) return 0;

  // weights 1/sqrt(energy) per band, kept relative to each other within Q31
  s32 w_band[MAX_SFB_LONG];
  int k_band[MAX_SFB_LONG];
  int kmax = 0;
  for (int b = tc->lpc_start_band; b < tc->lpc_stop_band; ++b) {
    s32 e = sfb_energy[b];
    // Zero weight takes an empty band out of the prediction and avoids an inverse root of zero.
    if (e <= 0) {
      w_band[b] = 0;
      k_band[b] = 0;
      continue;
    }
    // An even shift can leave the root as a whole power of two: e = 2^20 has 11 leading zeros, so
    // k = 5 and e becomes 2^30. The weight is then too small by 2^5.
    int k = (clz32(static_cast<u32>(e)) - 1) / 2;
    w_band[b] = fx_inv_sqrt(e << (2 * k));
    k_band[b] = k;
    if (k > kmax) kmax = k;
  }
  int start = tc->lpc_start_line;
  int n = tc->lpc_stop_line - start;
  if (n <= tc->max_order) return 0;
  u32 acc = 0;
  for (int b = tc->lpc_start_band; b < tc->lpc_stop_band; ++b) {
    // Brings the bands to the common factor 2^-kmax. With kmax = 5, a band normalised by k = 2 is
    // shifted right by 3.
    s32 w = w_band[b] >> (kmax - k_band[b]);
    for (int i = tc->sfb_offset[b]; i < tc->sfb_offset[b + 1]; ++i) {
      s32 x = qmul(spectrum[i], w);
      scratch[i - start] = x;
      // Folds negative values onto their magnitude bits, so acc shows the highest bit in use and h
      // the headroom shared by all lines.
      acc |= static_cast<u32>(x ^ (x >> 31));
    }
  }
  int h = acc == 0 ? 0 : clz32(acc) - 1;
  s64 r64[TNS_MAX_ORDER + 1] = {};
  for (int k = 0; k <= tc->max_order; ++k) {
    s64 sum = 0;
    // Dropping 16 bits from each product leaves at most 2^46, which gives the 64-bit sum ample
    // room for a whole frame.
    for (int i = 0; i + k < n; ++i) sum += (static_cast<s64>(scratch[i] << h) * (scratch[i + k] << h)) >> 16;
    r64[k] = sum;
  }
  if (r64[0] <= 0) return 0;
  int sh = 0;
  while ((r64[0] >> sh) > 0x3fffffff) ++sh;
  s32 r[TNS_MAX_ORDER + 1];
  for (int k = 0; k <= tc->max_order; ++k) r[k] = static_cast<s32>(r64[k] >> sh);
  sb.pred_gain = aacenc_tns_calc_filter(r, tc->acf_window, tc->max_order, sb.par_coeff);
  sb.tns_active = sb.pred_gain > tc->thresh_on ? 1 : 0;
  return sb.tns_active;
}

void aacenc_tns_sync(tns_data* dst, const tns_data* src, const tns_config* tc, int subblock, int block_type) {
  (void)block_type;
  tns_subblock& d = dst->sub[subblock];
  const tns_subblock& s = src->sub[subblock];
  s32 diff = d.pred_gain - s.pred_gain;
  if (diff < 0) diff = -diff;
  // Adopts the source filter when the gains differ by less than 3 percent of the destination's.
  // With 200 against 195, 500 < 600 copies; with 194, 600 < 600 does not. A destination gain of 0
  // never matches.
  if (static_cast<s64>(diff) * 100 < 3LL * d.pred_gain) {
    d.tns_active = s.tns_active;
    for (int i = 0; i < tc->max_order; ++i) d.par_coeff[i] = s.par_coeff[i];
  }
}

// state[j] holds the backward value that stage j received on the previous line. A single
// coefficient of -0.5 turns 100, 100, 100 into 100, 50, 50. Working in place is fine because each
// line is read before it is overwritten and outputs are not fed back.
void aacenc_tns_filter(s32* spectrum, int lines, const s32* coef, int order) {
  s64 state[TNS_MAX_ORDER] = {};
  for (int n = 0; n < lines; ++n) {
    s64 f = spectrum[n];
    s64 b = f;
    for (int j = 0; j < order; ++j) {
      s64 s = state[j];
      state[j] = b;
      s64 fn = f + ((coef[j] * s) >> 31);
      s64 bn = s + ((coef[j] * f) >> 31);
      f = fn;
      b = bn;
    }
    spectrum[n] = sat32(f);
  }
}

int aacenc_tns_encode(tns_info* ti, const tns_data* td, int sfb_cnt, const tns_config* tc, int lowpass_line,
                      s32* spectrum, int subblock, int block_type) {
  const tns_subblock& sb = td->sub[subblock];
  if (!sb.tns_active) {
    ti->tns_active[subblock] = 0;
    return 0;
  }
  int res = tc->coef_res;
  const s32* border = res == 4 ? COEF4.border.data() : COEF3.border.data();
  const s32* recon = res == 4 ? COEF4.recon.data() : COEF3.recon.data();
  int levels = 1 << res, half = levels / 2;
  s32 idx[TNS_MAX_ORDER], coef[TNS_MAX_ORDER];
  int order = tc->max_order;
  for (int i = 0; i < order; ++i) {
    // Finds the highest index whose lower border does not exceed the coefficient; values below
    // border[1] stay at index 0.
    int k = 0;
    while (k + 1 < levels && border[k + 1] <= sb.par_coeff[i]) ++k;
    idx[i] = k - half;
    // The filter runs on the quantised value, the one a decoder can rebuild from the transmitted
    // index.
    coef[i] = recon[k];
  }
  const s32 TENTH = 214748365;
  while (order > 0 && coef[order - 1] >= -TENTH && coef[order - 1] < TENTH) --order;
  bool is_long = block_type != SHORT_WINDOW;
  ti->tns_active[subblock] = 1;
  if (is_long)
    for (int w = 1; w < TRANS_FAC; ++w) ti->tns_active[w] = 0;
  ti->coef_res[subblock] = res;
  ti->order[subblock] = order;
  ti->length[subblock] = sfb_cnt - tc->tns_start_band;
  // Short windows share one array at a fixed stride, while a long block starts at its beginning.
  s32* out = ti->coef + (is_long ? 0 : subblock * TNS_MAX_ORDER_SHORT);
  for (int i = 0; i < order; ++i) out[i] = idx[i];
  int stop = tc->tns_stop_line;
  // Lines above the lowpass are left out of the filtering for long blocks; short blocks use the
  // configured stop alone.
  if (is_long && lowpass_line < stop) stop = lowpass_line;
  if (stop > tc->tns_start_line && order > 0)
    aacenc_tns_filter(spectrum + tc->tns_start_line, stop - tc->tns_start_line, coef, order);
  return 1;
}

}   // namespace aacenc
