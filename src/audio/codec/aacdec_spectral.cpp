// AAC decoder spectral tools in block floating point: inverse quantisation, perceptual noise
// substitution, M/S and intensity stereo, alignment of each window to one exponent, and TNS.
//
// A coefficient's value is its 32-bit mantissa times 2^(band exponent); inverse quantisation leaves the
// largest mantissa of a band in [2^28, 2^29) so that M/S and the transform have guard bits.
#include <algorithm>

#include "aacdec_internal.h"
#include "aacdec_tables.h"
#include "aacdec_vec.h"

namespace {

inline int bit_length(uint32_t v) { return 32 - aacdec_clz32(v); }

inline int32_t round_shift_right(int32_t v, int d) {
  if (d <= 0) return v;
  if (d > 31) return 0;
  return int32_t((int64_t(v) + (int64_t(1) << (d - 1))) >> d);
}

// |v|^(4/3) * 2^(s/4) / 2^gain_exp[s][bit length] as Q31, |v| = 1..8191.
inline int32_t iq_mantissa(uint32_t a, int s, int b) {
  uint32_t frac12 = (a - (1u << (b - 1))) << (13 - b);
  uint32_t idx = frac12 >> 4, f = frac12 & 15;
  int32_t p0 = aacdec_pow43_table[idx], p1 = aacdec_pow43_table[idx + 1];
  int32_t p = p0 + int32_t((int64_t(p1 - p0) * f) >> 4);
  return aacdec_mulq31(p, aacdec_gain_mant[s][b]);
}

// The results of the small values, which most coefficients are: for |v| = 0..15, quarter step s and a
// band's D = gain_exp[s][largest bit length] - normalising shift, the mantissa iq_mantissa(v) shifted to
// the band's exponent by D - gain_exp[s][bit length of v], rounded. A band reads its row of 16.
constexpr uint32_t IQ_SMALL = 16;
constexpr int IQ_D_ROWS = 32;
int32_t iq_small[4][IQ_D_ROWS][IQ_SMALL];
bool iq_small_built;

// A mantissa m of bit length b moved to a band whose D is given: right with rounding, or left.
inline int32_t iq_align(int32_t m, int s, int b, int D) {
  int d = D - aacdec_gain_exp[s][b];
  return d >= 0 ? round_shift_right(m, d) : int32_t(uint32_t(m) << -d);
}

void build_iq_small() {
  for (int s = 0; s < 4; s++)
    for (int D = 0; D < IQ_D_ROWS; D++) {
      iq_small[s][D][0] = 0;
      for (uint32_t a = 1; a < IQ_SMALL; a++) {
        int b = bit_length(a);
        iq_small[s][D][a] = iq_align(iq_mantissa(a, s, b), s, b, D);
      }
    }
  iq_small_built = true;
}

#if defined(__x86_64__)
using namespace aacdec_vec;

// The largest magnitude of a band (as unsigned, like the portable loop).
AACDEC_AVX2 uint32_t band_max_avx2(const int32_t* q, int n) {
  __m256i m = _mm256_setzero_si256();
  for (int i = 0; i < n; i += 8) m = _mm256_max_epu32(m, _mm256_abs_epi32(load_part(q + i, n - i)));
  __m128i h = _mm_max_epu32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  h = _mm_max_epu32(h, _mm_shuffle_epi32(h, 0x4e));
  h = _mm_max_epu32(h, _mm_shuffle_epi32(h, 0xb1));
  return uint32_t(_mm_cvtsi128_si32(h));
}

// Every value of the band below 16: each magnitude picks its entry of the row (two halves of eight), and
// the value's sign goes on it (zero stays zero).
AACDEC_AVX2 void band_small_avx2(int32_t* q, int n, const int32_t* row) {
  __m256i lo = load8(row), hi = load8(row + 8);
  __m256i seven = _mm256_set1_epi32(7);
  for (int i = 0; i < n; i += 8) {
    __m256i v = load_part(q + i, n - i), a = _mm256_abs_epi32(v);
    __m256i r = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lo, a), _mm256_permutevar8x32_epi32(hi, a),
                                   _mm256_cmpgt_epi32(a, seven));
    store_part(q + i, n - i, _mm256_sign_epi32(r, v));
  }
}

// round_shift_right by d = 1..31 over a band: (v + 2^(d-1)) >> d is v >> d plus bit d - 1 of v.
AACDEC_AVX2 void band_shift_avx2(int32_t* x, int n, int d) {
  __m128i c = _mm_cvtsi32_si128(d), c1 = _mm_cvtsi32_si128(d - 1);
  for (int i = 0; i < n; i += 8) store_part(x + i, n - i, round_shift8(load_part(x + i, n - i), c, c1));
}

// One M/S band: both sides moved right to the common exponent (d >= 1; past 31 a side is zero), then sum
// and difference, saturated.
AACDEC_AVX2 inline __m256i side_at(const int32_t* x, int left, int d, __m128i c, __m128i c1) {
  return d > 31 ? _mm256_setzero_si256() : round_shift8(load_part(x, left), c, c1);
}

AACDEC_AVX2 void band_ms_avx2(int32_t* xl, int32_t* xr, int n, int dl, int dr) {
  __m128i cl = _mm_cvtsi32_si128(dl), cl1 = _mm_cvtsi32_si128(dl - 1);
  __m128i cr = _mm_cvtsi32_si128(dr), cr1 = _mm_cvtsi32_si128(dr - 1);
  for (int i = 0; i < n; i += 8) {
    __m256i a = side_at(xl + i, n - i, dl, cl, cl1), c = side_at(xr + i, n - i, dr, cr, cr1);
    store_part(xl + i, n - i, add_sat8(a, c));
    store_part(xr + i, n - i, sub_sat8(a, c));
  }
}
#endif

// PNS random generator: shared by both channels, never reset.
uint16_t pns_seed;
uint16_t pns_increment;

inline uint16_t pns_next(uint16_t seed) { return uint16_t(seed * 1321u + 14975u); }

uint64_t isqrt64(uint64_t v) {
  uint64_t r = 0, bit = uint64_t(1) << 62;
  while (bit > v) bit >>= 2;
  while (bit) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

// Fills one noise band of n values with noise of energy 2^(nrg/2), in the units of the inverse-quantised
// bands; returns the band exponent.
//
// The mantissas carry 1 / sqrt(sum r^2) normalised by 2^(bl - 1) and the gain 2^((nrg & 3) / 4); the exponent
// bl - 63 + (nrg >> 2) makes the band's sum of squares 2^(nrg / 2) exactly, as every other decoder of the
// stream has it (one more and each substituted band comes out 6 dB too loud).
int16_t pns_band(int32_t* x, int n, int nrg, uint16_t* seed) {
  int64_t energy = 0;
  uint16_t sd = *seed;
  for (int i = 0; i < n; i++) {
    sd = pns_next(sd);
    int32_t r = int16_t(sd);
    x[i] = r;
    energy += int64_t(r) * r;
  }
  *seed = sd;
  if (energy == 0) {
    for (int i = 0; i < n; i++) x[i] = 0;
    return AACDEC_EXP_SILENT;
  }
  uint64_t sq = isqrt64(uint64_t(energy) << 20);   // sqrt(energy) * 2^10
  uint64_t inv = (uint64_t(1) << 60) / sq;         // 2^50 / sqrt(energy)
  int bl = 64 - __builtin_clzll(inv);
  int32_t am = int32_t(inv >> (bl - 31));
  if (am < 0) am = INT32_MAX;
  int32_t a = aacdec_mulq31(am, aacdec_pns_gain[nrg & 3]);
  for (int i = 0; i < n; i++) x[i] = int32_t((int64_t(x[i]) * a) >> 17);
  return int16_t(bl - 63 + (nrg >> 2));
}

struct window_walk_t {
  int windows;
  const uint16_t* off;
  int bands;   // max_sfb
};

window_walk_t walk_of(const aacdec_stream_t* s) {
  const aac_sfb_info_t& sfb = aac_sfb_info[s->ics.sfi & 15];
  bool shorts = s->ics.window_sequence == AAC_EIGHT_SHORT;
  return {shorts ? 8 : 1, shorts ? sfb.short_offsets : sfb.long_offsets, s->ics.max_sfb};
}

// Group of each window.
void window_groups(const aacdec_ics_info_t& ics, int* group_of) {
  int w = 0;
  for (int g = 0; g < ics.num_window_groups; g++)
    for (int k = 0; k < ics.window_group_length[g] && w < 8; k++) group_of[w++] = g;
  for (; w < 8; w++) group_of[w] = 0;
}

bool band_is_noise(const aacdec_stream_t* s, int gb) { return (s->pns_map[gb >> 5] >> (gb & 31)) & 1; }

// Noise for every noise band of a channel; the right channel of a pair copies the left's noise where both
// use noise under M/S.
void pns_channel(aacdec_stream_t* s, aacdec_stream_t* left, bool is_left) {
  if (!s->pns_used) return;
  window_walk_t ww = walk_of(s);
  int group_of[8];
  window_groups(s->ics, group_of);
  aacdec_pair_t* pair = s->pair;
  for (int w = 0; w < ww.windows; w++) {
    int g = group_of[w];
    for (int b = 0; b < ww.bands; b++) {
      int gb = g * 16 + b;
      if (!band_is_noise(s, gb)) continue;
      int start = w * 128 + ww.off[b], n = ww.off[b + 1] - ww.off[b];
      int slot = w * 16 + b;
      uint16_t seed = pns_seed;
      bool correlated = left && band_is_noise(left, gb) && s->common_window && ((pair->ms_used[b] >> g) & 1) &&
                        pair->ms_mask_present != 3;
      if (correlated)
        seed = pair->saved_seed[slot];
      else if (is_left && pair)
        pair->saved_seed[slot] = seed;
      uint16_t after = seed;
      s->sect->band_exp[slot] = pns_band(s->spec + start, n, s->sect->sf[gb], &after);
      if (!correlated) pns_seed = after;
    }
  }
  pns_seed = uint16_t(pns_seed + pns_increment);
}

void ms_stereo(aacdec_stream_t* l, aacdec_stream_t* r) {
  aacdec_pair_t* pair = l->pair;
  if (pair->ms_mask_present == 0 || pair->ms_mask_present == 3) return;
  window_walk_t ww = walk_of(l);
  int group_of[8];
  window_groups(l->ics, group_of);
  for (int w = 0; w < ww.windows; w++) {
    int g = group_of[w];
    for (int b = 0; b < ww.bands; b++) {
      if (!((pair->ms_used[b] >> g) & 1)) continue;
      int gb = g * 16 + b;
      if (l->sect->cb[gb] >= AAC_NOISE_HCB || r->sect->cb[gb] >= AAC_NOISE_HCB) continue;
      int slot = w * 16 + b;
      int el = l->sect->band_exp[slot], er = r->sect->band_exp[slot];
      if (el == AACDEC_EXP_SILENT && er == AACDEC_EXP_SILENT) continue;
      int e = (el > er ? el : er) + 1;
      int dl = e - el, dr = e - er;
      int32_t *xl = l->spec + w * 128 + ww.off[b], *xr = r->spec + w * 128 + ww.off[b];
      int n = ww.off[b + 1] - ww.off[b];
#if defined(__x86_64__)
      if (aacdec_avx2 && n % 4 == 0) {
        band_ms_avx2(xl, xr, n, dl, dr);
        l->sect->band_exp[slot] = int16_t(e);
        r->sect->band_exp[slot] = int16_t(e);
        continue;
      }
#endif
      for (int i = 0; i < n; i++) {
        int32_t a = round_shift_right(xl[i], dl), c = round_shift_right(xr[i], dr);
        xl[i] = aacdec_sat32(int64_t(a) + c);
        xr[i] = aacdec_sat32(int64_t(a) - c);
      }
      l->sect->band_exp[slot] = int16_t(e);
      r->sect->band_exp[slot] = int16_t(e);
    }
  }
}

void intensity_stereo(aacdec_stream_t* l, aacdec_stream_t* r) {
  aacdec_pair_t* pair = l->pair;
  window_walk_t ww = walk_of(r);
  int group_of[8];
  window_groups(r->ics, group_of);
  for (int w = 0; w < ww.windows; w++) {
    int g = group_of[w];
    for (int b = 0; b < ww.bands; b++) {
      int gb = g * 16 + b;
      int cb = r->sect->cb[gb];
      if (cb != AAC_INTENSITY_HCB && cb != AAC_INTENSITY_HCB2) continue;
      int slot = w * 16 + b;
      int32_t *xl = l->spec + w * 128 + ww.off[b], *xr = r->spec + w * 128 + ww.off[b];
      int n = ww.off[b + 1] - ww.off[b];
      int el = l->sect->band_exp[slot];
      if (el == AACDEC_EXP_SILENT) {
        for (int i = 0; i < n; i++) xr[i] = 0;
        r->sect->band_exp[slot] = AACDEC_EXP_SILENT;
        continue;
      }
      int p = -(r->sect->sf[gb] + 100);
      bool ms =
          r->common_window && ((pair->ms_used[b] >> g) & 1) && pair->ms_mask_present != 0 && pair->ms_mask_present != 3;
      bool invert = (cb == AAC_INTENSITY_HCB2) != ms;
      int32_t gain = aacdec_is_gain[p & 3];
      for (int i = 0; i < n; i++) {
        int32_t v = aacdec_mulq31(xl[i], gain);
        xr[i] = invert ? -v : v;
      }
      r->sect->band_exp[slot] = int16_t(el + (p >> 2) + 1);
    }
  }
}

// Every band of a window shifted to the window's largest exponent (plus headroom for TNS).
void align_channel(aacdec_stream_t* s) {
  window_walk_t ww = walk_of(s);
  aacdec_section_t* sect = s->sect;
  for (int w = 0; w < ww.windows; w++) {
    int e = AACDEC_EXP_SILENT;
    for (int b = 0; b < ww.bands; b++)
      if (sect->band_exp[w * 16 + b] > e) e = sect->band_exp[w * 16 + b];
    if (e == AACDEC_EXP_SILENT) {
      sect->win_exp[w] = AACDEC_EXP_SILENT;
      continue;
    }
    if (s->tns.present) e += 2;
    sect->win_exp[w] = int16_t(e);
    for (int b = 0; b < ww.bands; b++) {
      int be = sect->band_exp[w * 16 + b];
      int32_t* x = s->spec + w * 128 + ww.off[b];
      int n = ww.off[b + 1] - ww.off[b];
      if (be == AACDEC_EXP_SILENT) {
        for (int i = 0; i < n; i++) x[i] = 0;
        continue;
      }
      int d = e - be;
#if defined(__x86_64__)
      if (aacdec_avx2 && d > 0 && d <= 31 && n % 4 == 0) {
        band_shift_avx2(x, n, d);
        continue;
      }
#endif
      if (d)
        for (int i = 0; i < n; i++) x[i] = round_shift_right(x[i], d);
    }
  }
}

// All-pole TNS filter over the coefficients [start, end) of one window.
void tns_filter(int32_t* x, int start, int end, const aacdec_tns_filt_t& f) {
  const int32_t* table = f.coef_res == 4 ? aacdec_tns_coef_4 : aacdec_tns_coef_3;
  int bias = f.coef_res == 4 ? 8 : 4;
  int order = f.order;
  // Reflection to direct form in Q40.
  int64_t a[AAC_TNS_MAX_ORDER_LONG + 1] = {int64_t(1) << 40};
  int64_t b[AAC_TNS_MAX_ORDER_LONG + 1];
  for (int m = 1; m <= order; m++) {
    int32_t k = table[f.coef[m - 1] + bias];
    for (int i = 1; i < m; i++) b[i] = a[i] + int64_t((__int128(k) * a[m - i]) >> 31);
    for (int i = 1; i < m; i++) a[i] = b[i];
    a[m] = (int64_t(k) << 9);
  }
  int64_t maxa = 0;
  for (int i = 1; i <= order; i++) maxa = std::max<int64_t>(maxa, a[i] < 0 ? -a[i] : a[i]);
  int excess = (64 - __builtin_clzll(uint64_t(maxa) | 1)) - 41;
  int q = 26 - (excess > 0 ? excess : 0);
  int32_t c[AAC_TNS_MAX_ORDER_LONG + 1];
  for (int i = 1; i <= order; i++) c[i] = int32_t(a[i] >> (40 - q));
  int n = end - start;
  int inc = f.direction;
  int pos = inc > 0 ? start : end - 1;
  int64_t half = int64_t(1) << (q - 1);
  for (int m = 0; m < n; m++, pos += inc) {
    int64_t acc = int64_t(x[pos]) << q;
    int lim = m < order ? m : order;
    for (int i = 1; i <= lim; i++) acc -= int64_t(c[i]) * x[pos - i * inc];
    x[pos] = aacdec_sat32((acc + half) >> q);
  }
}

void tns_channel(aacdec_stream_t* s) {
  if (!s->tns.present) return;
  window_walk_t ww = walk_of(s);
  bool shorts = ww.windows == 8;
  int sfi = s->ics.sfi & 15;
  int tmax = shorts ? aac_tns_max_bands_short[sfi] : aac_tns_max_bands_long[sfi];
  int lim = tmax < ww.bands ? tmax : ww.bands;
  for (int w = 0; w < ww.windows; w++) {
    for (int f = 0; f < s->tns.n_filt[w]; f++) {
      const aacdec_tns_filt_t& tf = s->tns.filt[w][f];
      if (!tf.order) continue;
      int bot = tf.bottom < lim ? tf.bottom : lim;
      int top = tf.top < lim ? tf.top : lim;
      int start = ww.off[bot], end = ww.off[top];
      if (end > start) tns_filter(s->spec + w * 128, start, end, tf);
    }
  }
}

}   // namespace

void aacdec_band_iquant(int32_t* q, int n, int sf, int16_t* band_exp) {
#if defined(__x86_64__)
  bool vec = aacdec_avx2 && n % 4 == 0;
#else
  constexpr bool vec = false;
#endif
  uint32_t vmax = 0;
#if defined(__x86_64__)
  if (vec)
    vmax = band_max_avx2(q, n);
  else
#endif
    for (int i = 0; i < n; i++) {
      uint32_t a = uint32_t(q[i] < 0 ? -q[i] : q[i]);
      vmax = a > vmax ? a : vmax;
    }
  if (vmax == 0) {
    *band_exp = AACDEC_EXP_SILENT;
    return;
  }
  if (vmax > 8191)   // pulses can push a value past the quantiser's range
    vmax = 8191;
  if (!iq_small_built) build_iq_small();
  int s = sf & 3, base = sf >> 2;
  int bmax = bit_length(vmax);
  int32_t mmax = iq_mantissa(vmax, s, bmax);
  int shift = aacdec_clz32(uint32_t(mmax)) - 3;
  int gmax = aacdec_gain_exp[s][bmax];
  int D = gmax - shift;
  *band_exp = int16_t(gmax + base - shift - 31);
  if (vmax < IQ_SMALL && D >= 0 && D < IQ_D_ROWS) {
    // Every value small: one table read a value, the sign put back without a branch.
    const int32_t* row = iq_small[s][D];
#if defined(__x86_64__)
    if (vec) return band_small_avx2(q, n, row);
#endif
    for (int i = 0; i < n; i++) {
      int32_t v = q[i], sign = v >> 31;
      int32_t r = row[(v ^ sign) - sign];
      q[i] = (r ^ sign) - sign;
    }
    return;
  }
  for (int i = 0; i < n; i++) {
    int32_t v = q[i];
    if (!v) continue;
    uint32_t a = uint32_t(v < 0 ? -v : v);
    if (a > 8191) a = 8191;
    int32_t r;
    if (a < IQ_SMALL && D >= 0 && D < IQ_D_ROWS) {
      r = iq_small[s][D][a];
    } else {
      int b = bit_length(a);
      r = iq_align(iq_mantissa(a, s, b), s, b, D);
    }
    q[i] = v < 0 ? -r : r;
  }
}

void aacdec_pns_generator_reset() {
  pns_seed = 0;
  pns_increment = 0;
}

void aacdec_reconstruct_sce(aacdec_stream_t* s, int is_left) {
  pns_channel(s, nullptr, is_left != 0);
  if (is_left) pns_increment++;
  align_channel(s);
  tns_channel(s);
}

void aacdec_reconstruct_cpe(aacdec_stream_t* s0, aacdec_stream_t* s1) {
  pns_channel(s0, nullptr, true);
  pns_increment++;
  pns_channel(s1, s0, false);
  if (s0->common_window) ms_stereo(s0, s1);
  intensity_stereo(s0, s1);
  align_channel(s0);
  align_channel(s1);
  tns_channel(s0);
  tns_channel(s1);
}
