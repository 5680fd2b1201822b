// SBR decoder frame processing: the instance's lifecycle, dequantisation, the 32-band QMF analysis of the
// core, high-frequency generation (linear prediction and patching), high-frequency adjustment (envelope
// gains with the limiter, noise floor, sinusoids, gain smoothing) and the 64-band QMF synthesis, in two
// modes: complex banks (high quality, a mono core) and real ones with the aliasing reduction (low power,
// a two-channel core). The subband signal path is fixed point: 32-bit mantissas with one block exponent per
// block and frame (the banks in sbrdec_qmf.cpp), levels (energies, gains, noise and sinusoid amplitudes) as
// normalised mantissas with their own exponents, computed with integer reciprocals and square roots.
#include <algorithm>
#include <cmath>

#include "aacdec_vec.h"
#include "aacenc_fixmath.h"
#include "sbr_tables.h"
#include "sbrdec.h"

namespace sbrdec {

#if defined(__x86_64__)
using namespace aacdec_vec;
#endif

uint8_t path_choice = PATH_BY_CORE;

namespace {

instance_t instance;
bool instance_open;

// ---- levels: mantissa and exponent ----

constexpr int32_t PF_ONE_M = 1 << 29;

inline int bits64(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// v * 2^e for v >= 0 as a normalised level.
pf_t pf_norm(int64_t v, int e) {
  if (v <= 0) return {0, 0};
  int sh = bits64(uint64_t(v)) - 30;
  if (sh > 0) return {int32_t(v >> sh), e + sh};
  return {int32_t(v << -sh), e + sh};
}

pf_t pf_mul(pf_t a, pf_t b) { return pf_norm(int64_t(a.m) * b.m, a.e + b.e); }

pf_t pf_add(pf_t a, pf_t b) {
  if (!b.m) return a;
  if (!a.m) return b;
  if (a.e < b.e) std::swap(a, b);
  int d = a.e - b.e;
  // two guard bits below the larger mantissa keep the smaller one's rounding out of the sum
  int64_t s = (int64_t(a.m) << 2) + (d > 33 ? 0 : (int64_t(b.m) << 2) >> d);
  return pf_norm(s, a.e - 2);
}

// The reciprocal: 2^60 / m of a mantissa in [2^29, 2^30) lies in (2^30, 2^31].
pf_t pf_recip(pf_t a) {
  if (!a.m) return {INT32_MAX >> 1, 1000};   // a division by zero gives a level beyond every limit
  return pf_norm((int64_t(1) << 60) / a.m, -60 - a.e);
}

pf_t pf_div(pf_t a, pf_t b) { return pf_mul(a, pf_recip(b)); }

// sqrt(m 2^e): the mantissa as a Q31 fraction in [0.25, 1) with an even exponent left, through the
// library's fixed-point square root.
pf_t pf_sqrt(pf_t a) {
  if (!a.m) return {0, 0};
  bool odd = ((a.e + 30) & 1) != 0;   // m 2^e = (m / 2^30) 2^(e + 30)
  int32_t x = odd ? a.m : a.m << 1;   // Q31
  int e = odd ? a.e + 31 : a.e + 30;
  return pf_norm(aacenc::fx_sqrt(x), e / 2 - 31);
}

// a > b
bool pf_gt(pf_t a, pf_t b) {
  if (!a.m) return false;
  if (!b.m) return true;
  return a.e != b.e ? a.e > b.e : a.m > b.m;
}

// 2^(t / 2)
pf_t pf_pow2_half(int t) {
  const int32_t SQRT2_M = 759250125;   // sqrt(2) 2^29
  int whole = t >> 1;                  // floor, also for negative t
  return {(t & 1) ? SQRT2_M : PF_ONE_M, whole - 29};
}

pf_t pf_of_int(int32_t v) { return pf_norm(v, 0); }

pf_t pf_half(pf_t a) { return {a.m, a.e - 1}; }

// The mantissa of a level at exponent e (e at least the level's own), 0 when it shifts out.
inline int32_t pf_at(pf_t a, int e) {
  int d = e - a.e;
  if (!a.m || d > 31) return 0;
  return a.m >> d;
}

// Constants of the adjuster, as levels.
struct adj_consts_t {
  bool ready;
  pf_t one, eps, lim_gain[4], g_cap, boost_cap;
  pf_t inv_n[2 * SLOTS + 1];   // 1 / n
};
adj_consts_t kc;

pf_t pf_const(double v) {
  int e = 0;
  double f = std::frexp(v, &e);   // v = f 2^e, f in [0.5, 1)
  return {int32_t(std::llround(f * double(int64_t(1) << 30))), e - 30};
}

void adj_consts_init() {
  if (kc.ready) return;
  kc.one = {PF_ONE_M, -29};
  kc.eps = pf_const(1e-12);
  const double lim[4] = {0.70795, 1.0, 1.41254, 1e10};
  for (int i = 0; i < 4; i++) kc.lim_gain[i] = pf_const(lim[i]);
  kc.g_cap = pf_const(1e5);
  kc.boost_cap = pf_const(1.584893192);
  for (int n = 1; n <= 2 * SLOTS; n++) kc.inv_n[n] = pf_recip(pf_of_int(n));
  kc.ready = true;
}

// ---- high-frequency generation ----

// Low-band rows are kept below 2^HF_IN_BITS: the prediction adds at most 8 times a row to it.
constexpr int HF_IN_BITS = 23;
constexpr int COEF_Q = 28;   // prediction coefficients (|a| < 4 or they are dropped)

inline int32_t q31c(double v) { return int32_t(std::lround(v * 2147483648.0)); }

void chirp_factors(channel_t* c, int n_noise) {
  for (int i = 0; i < n_noise; i++) {
    int mode = c->invf[i], prev = c->invf_prev[i];
    int64_t nb;
    switch (mode) {
      case 0: nb = prev == 1 ? q31c(0.6) : 0; break;
      case 1: nb = prev == 0 ? q31c(0.6) : q31c(0.75); break;
      case 2: nb = q31c(0.9); break;
      default: nb = q31c(0.98); break;
    }
    int64_t old = c->bw[i];
    // 0.75 nb + 0.25 old, or 0.90625 nb + 0.09375 old: exact in quarters and 32nds
    int64_t bw = nb < old ? (3 * nb + old) >> 2 : (29 * nb + 3 * old) >> 5;
    if (bw < (int64_t(1) << 25)) bw = 0;     // 0.015625
    if (bw >= 2139095040) bw = 2139095040;   // 0.99609375
    c->bw[i] = int32_t(bw);
    c->invf_prev[i] = uint8_t(mode);
  }
}

// a / d in Q28 for d > 0, false when |a / d| reaches 4 (the predictor is then dropped).
bool coef_div(int64_t a, int64_t d, int32_t* q) {
  if (d <= 0) {
    *q = 0;
    return true;
  }
  int sh = bits64(uint64_t(d)) - 31;
  if (sh > 0) {
    d >>= sh;
    a >>= sh;
  }
  if ((a < 0 ? -a : a) >= 4 * d) return false;
  *q = int32_t((a * (int64_t(1) << COEF_Q)) / d);
  return true;
}

// Covariances of low band p over the frame and its history, brought to a common 30-bit scale.
struct cov_t {
  int64_t r01r, r01i, r02r, r02i, r11, r12r, r12i, r22;
};

void cov_norm(cov_t* v) {
  int64_t* f = &v->r01r;
  uint64_t acc = 0;
  for (int i = 0; i < 8; i++) acc |= uint64_t(f[i] < 0 ? -f[i] : f[i]);
  int sh = bits64(acc) - 30;
  if (sh > 0)
    for (int i = 0; i < 8; i++) f[i] >>= sh;
}

#if defined(__x86_64__)
AACDEC_AVX2 inline __m256i widen4(const int32_t* p) {
  return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The AVX2 form of covariances: four bands' sums in the 64-bit lanes, each slot's row loaded once.
AACDEC_AVX2 void covariances_avx2(const channel_t* c, bool real, cov_t* out) {
  for (int p = 0; p < LOW; p += 4) {
    __m256i s[8];
    for (__m256i& v : s) v = _mm256_setzero_si256();
    __m256i x1 = widen4(c->xlow_re[1] + p), x2 = widen4(c->xlow_re[0] + p);
    __m256i y1 = widen4(c->xlow_im[1] + p), y2 = widen4(c->xlow_im[0] + p);
    for (int n = 0; n < SLOTS + 6; n++) {
      __m256i x0 = widen4(c->xlow_re[n + 2] + p);
      s[0] = _mm256_add_epi64(s[0], _mm256_mul_epi32(x0, x1));
      s[2] = _mm256_add_epi64(s[2], _mm256_mul_epi32(x0, x2));
      s[4] = _mm256_add_epi64(s[4], _mm256_mul_epi32(x1, x1));
      s[5] = _mm256_add_epi64(s[5], _mm256_mul_epi32(x1, x2));
      s[7] = _mm256_add_epi64(s[7], _mm256_mul_epi32(x2, x2));
      if (!real) {
        __m256i y0 = widen4(c->xlow_im[n + 2] + p);
        s[0] = _mm256_add_epi64(s[0], _mm256_mul_epi32(y0, y1));
        s[1] = _mm256_add_epi64(s[1], _mm256_sub_epi64(_mm256_mul_epi32(y0, x1), _mm256_mul_epi32(x0, y1)));
        s[2] = _mm256_add_epi64(s[2], _mm256_mul_epi32(y0, y2));
        s[3] = _mm256_add_epi64(s[3], _mm256_sub_epi64(_mm256_mul_epi32(y0, x2), _mm256_mul_epi32(x0, y2)));
        s[4] = _mm256_add_epi64(s[4], _mm256_mul_epi32(y1, y1));
        s[5] = _mm256_add_epi64(s[5], _mm256_mul_epi32(y1, y2));
        s[6] = _mm256_add_epi64(s[6], _mm256_sub_epi64(_mm256_mul_epi32(y1, x2), _mm256_mul_epi32(x1, y2)));
        s[7] = _mm256_add_epi64(s[7], _mm256_mul_epi32(y2, y2));
        y2 = y1;
        y1 = y0;
      }
      x2 = x1;
      x1 = x0;
    }
    alignas(32) int64_t v[8][4];
    for (int f = 0; f < 8; f++) _mm256_store_si256(reinterpret_cast<__m256i*>(v[f]), s[f]);
    for (int i = 0; i < 4; i++) out[p + i] = {v[0][i], v[1][i], v[2][i], v[3][i], v[4][i], v[5][i], v[6][i], v[7][i]};
  }
}
#endif

// The covariances of every low band over the frame and its history, the bands side by side (in AVX2 four
// at a time: the same integer sums either way). The real-only form leaves the imaginary rows out.
void covariances(const channel_t* c, bool real, cov_t* out) {
#if defined(__x86_64__)
  if (aacdec_avx2) return covariances_avx2(c, real, out);
#endif
  int64_t r01r[LOW] = {}, r01i[LOW] = {}, r02r[LOW] = {}, r02i[LOW] = {}, r11[LOW] = {}, r12r[LOW] = {}, r12i[LOW] = {},
          r22[LOW] = {};
  for (int n = 0; n < SLOTS + 6; n++) {
    const int32_t *x0 = c->xlow_re[n + 2], *x1 = c->xlow_re[n + 1], *x2 = c->xlow_re[n];
    for (int p = 0; p < LOW; p++) {
      r01r[p] += int64_t(x0[p]) * x1[p];
      r02r[p] += int64_t(x0[p]) * x2[p];
      r11[p] += int64_t(x1[p]) * x1[p];
      r12r[p] += int64_t(x1[p]) * x2[p];
      r22[p] += int64_t(x2[p]) * x2[p];
    }
    if (real) continue;
    const int32_t *y0 = c->xlow_im[n + 2], *y1 = c->xlow_im[n + 1], *y2 = c->xlow_im[n];
    for (int p = 0; p < LOW; p++) {
      r01r[p] += int64_t(y0[p]) * y1[p];
      r01i[p] += int64_t(y0[p]) * x1[p] - int64_t(x0[p]) * y1[p];
      r02r[p] += int64_t(y0[p]) * y2[p];
      r02i[p] += int64_t(y0[p]) * x2[p] - int64_t(x0[p]) * y2[p];
      r11[p] += int64_t(y1[p]) * y1[p];
      r12r[p] += int64_t(y1[p]) * y2[p];
      r12i[p] += int64_t(y1[p]) * x2[p] - int64_t(x1[p]) * y2[p];
      r22[p] += int64_t(y2[p]) * y2[p];
    }
  }
  for (int p = 0; p < LOW; p++) out[p] = {r01r[p], r01i[p], r02r[p], r02i[p], r11[p], r12r[p], r12i[p], r22[p]};
}

// Prediction coefficients (Q28) of a low band from its covariances; zero when the predictor is unstable.
void predictor(cov_t v, int32_t a0[2], int32_t a1[2]) {
  cov_norm(&v);
  a0[0] = a0[1] = a1[0] = a1[1] = 0;
  int64_t m12 = v.r12r * v.r12r + v.r12i * v.r12i;
  int64_t d = v.r22 * v.r11 - (m12 - (m12 >> 20));   // |r12|^2 / (1 + 1e-6)
  int32_t b1r = 0, b1i = 0, b0r = 0, b0i = 0;
  if (d > 0 && (!coef_div((v.r01r * v.r12r - v.r01i * v.r12i) - v.r02r * v.r11, d, &b1r) ||
                !coef_div((v.r01r * v.r12i + v.r01i * v.r12r) - v.r02i * v.r11, d, &b1i)))
    return;
  if (v.r11 > 0) {
    // -(r01 + a1 * conj(r12)) / r11
    int64_t nr = (v.r01r << COEF_Q) + int64_t(b1r) * v.r12r + int64_t(b1i) * v.r12i;
    int64_t ni = (v.r01i << COEF_Q) + int64_t(b1i) * v.r12r - int64_t(b1r) * v.r12i;
    if (!coef_div(-(nr >> COEF_Q), v.r11, &b0r) || !coef_div(-(ni >> COEF_Q), v.r11, &b0i)) return;
  }
  const int64_t lim = int64_t(16) << (2 * COEF_Q);
  if (int64_t(b0r) * b0r + int64_t(b0i) * b0i >= lim || int64_t(b1r) * b1r + int64_t(b1i) * b1i >= lim) return;
  a0[0] = b0r;
  a0[1] = b0i;
  a1[0] = b1r;
  a1[1] = b1i;
}

inline int32_t q31_mul(int32_t a, int32_t b) { return int32_t((int64_t(a) * b) >> 31); }

// The noise band of high QMF band k.
inline int noise_band(const freq_t* ft, int k) {
  int g = 0;
  while (g + 1 < ft->n_noise && k >= ft->noise[g + 1]) g++;
  return g;
}

// The patches as spans of high bands k .. k + n - 1 copied from low bands p .. p + n - 1, with each high
// band's predictor coefficients (Q28) already scaled by its chirp factor (bw for the first, bw^2 for the
// second): each below 2^30, so the products with the low band (below 2^HF_IN_BITS) stay in 64 bits.
struct hf_plan_t {
  int32_t c0r[BANDS + 8], c0i[BANDS + 8], c1r[BANDS + 8], c1i[BANDS + 8];
  int n_span;
  struct {
    int k, p, n;
    bool lead;   // the span starts at its patch's first band
  } span[MAX_PATCH];
};

// The spans of the patches that lie inside both bands' ranges.
void hf_spans(const freq_t* ft, hf_plan_t* pl) {
  pl->n_span = 0;
  int k = ft->kx;
  for (int i = 0; i < ft->n_patch; i++) {
    int k0 = k, p0 = ft->patch_start[i], n = ft->patch_bands[i];
    k += n;
    int lo = std::max(0, -p0), hi = std::min({n, LOW - p0, BANDS - k0});
    if (hi > lo) pl->span[pl->n_span++] = {k0 + lo, p0 + lo, hi - lo, lo == 0};
  }
}

#if defined(__x86_64__)
// The odd lanes of 32-bit values moved to the even ones, for the odd lanes' products.
AACDEC_AVX2 inline __m256i odd(__m256i v) { return _mm256_srli_epi64(v, 32); }

// Round_right(sum, COEF_Q) of the even and the odd lanes' 64-bit sums into one vector: the results fit in
// 32 bits and the shift is below 32, so the logical shifts keep the right low words.
AACDEC_AVX2 inline __m256i hf_round8(__m256i even, __m256i odd) {
  const __m256i rnd = _mm256_set1_epi64x(int64_t(1) << (COEF_Q - 1));
  even = _mm256_srli_epi64(_mm256_add_epi64(even, rnd), COEF_Q);
  odd = _mm256_slli_epi64(_mm256_add_epi64(odd, rnd), 32 - COEF_Q);
  return _mm256_blend_epi32(even, odd, 0xaa);
}

// The AVX2 form of hf_rows: 8 bands of a span at once, the even and the odd lanes' products apart (the
// sample itself as a product with 2^COEF_Q).
AACDEC_AVX2 void hf_rows_avx2(channel_t* c, const hf_plan_t* pl, bool real, int from, int to) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), one = _mm256_set1_epi32(1 << COEF_Q);
  for (int l = from; l < to; l++) {
    int i0 = l + T_HFADJ;
    for (int s = 0; s < pl->n_span; s++) {
      int k0 = pl->span[s].k, p0 = pl->span[s].p, n = pl->span[s].n;
      for (int x = 0; x < n; x += 8) {
        int k = k0 + x, p = p0 + x;
        __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - x), lane);
        __m256i x0 = _mm256_maskload_epi32(c->xlow_re[i0] + p, mask);
        __m256i x1 = _mm256_maskload_epi32(c->xlow_re[i0 - 1] + p, mask);
        __m256i x2 = _mm256_maskload_epi32(c->xlow_re[i0 - 2] + p, mask);
        __m256i c0r = load8(pl->c0r + k), c1r = load8(pl->c1r + k);
        __m256i er = _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epi32(x0, one), _mm256_mul_epi32(c0r, x1)),
                                      _mm256_mul_epi32(c1r, x2));
        __m256i orr =
            _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epi32(odd(x0), one), _mm256_mul_epi32(odd(c0r), odd(x1))),
                             _mm256_mul_epi32(odd(c1r), odd(x2)));
        if (real) {
          _mm256_maskstore_epi32(c->y_re[i0] + k, mask, hf_round8(er, orr));
          continue;
        }
        __m256i y0 = _mm256_maskload_epi32(c->xlow_im[i0] + p, mask);
        __m256i y1 = _mm256_maskload_epi32(c->xlow_im[i0 - 1] + p, mask);
        __m256i y2 = _mm256_maskload_epi32(c->xlow_im[i0 - 2] + p, mask);
        __m256i c0i = load8(pl->c0i + k), c1i = load8(pl->c1i + k);
        er = _mm256_sub_epi64(_mm256_sub_epi64(er, _mm256_mul_epi32(c0i, y1)), _mm256_mul_epi32(c1i, y2));
        orr = _mm256_sub_epi64(_mm256_sub_epi64(orr, _mm256_mul_epi32(odd(c0i), odd(y1))),
                               _mm256_mul_epi32(odd(c1i), odd(y2)));
        __m256i ei = _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epi32(y0, one), _mm256_mul_epi32(c0r, y1)),
                                      _mm256_add_epi64(_mm256_mul_epi32(c0i, x1), _mm256_mul_epi32(c1r, y2)));
        ei = _mm256_add_epi64(ei, _mm256_mul_epi32(c1i, x2));
        __m256i oi = _mm256_add_epi64(
            _mm256_add_epi64(_mm256_mul_epi32(odd(y0), one), _mm256_mul_epi32(odd(c0r), odd(y1))),
            _mm256_add_epi64(_mm256_mul_epi32(odd(c0i), odd(x1)), _mm256_mul_epi32(odd(c1r), odd(y2))));
        oi = _mm256_add_epi64(oi, _mm256_mul_epi32(odd(c1i), odd(x2)));
        _mm256_maskstore_epi32(c->y_re[i0] + k, mask, hf_round8(er, orr));
        _mm256_maskstore_epi32(c->y_im[i0] + k, mask, hf_round8(ei, oi));
      }
    }
  }
}
#endif

// The high band's rows l + T_HFADJ for from <= l < to, row by row: y = x + c0 x[-1] + c1 x[-2] over each
// span (complex, or the real parts alone), rounded from Q28.
void hf_rows(channel_t* c, const hf_plan_t* pl, bool real, int from, int to) {
#if defined(__x86_64__)
  if (aacdec_avx2) return hf_rows_avx2(c, pl, real, from, to);
#endif
  const int64_t rnd = int64_t(1) << (COEF_Q - 1);
  for (int l = from; l < to; l++) {
    int i0 = l + T_HFADJ;
    for (int s = 0; s < pl->n_span; s++)
      for (int x = 0; x < pl->span[s].n; x++) {
        int k = pl->span[s].k + x, p = pl->span[s].p + x;
        int64_t xr = c->xlow_re[i0][p], x1r = c->xlow_re[i0 - 1][p], x2r = c->xlow_re[i0 - 2][p];
        int64_t c0r = pl->c0r[k], c1r = pl->c1r[k];
        if (real) {
          c->y_re[i0][k] = int32_t(((xr << COEF_Q) + c0r * x1r + c1r * x2r + rnd) >> COEF_Q);
          continue;
        }
        int64_t xi = c->xlow_im[i0][p], x1i = c->xlow_im[i0 - 1][p], x2i = c->xlow_im[i0 - 2][p];
        int64_t c0i = pl->c0i[k], c1i = pl->c1i[k];
        int64_t yr = (xr << COEF_Q) + c0r * x1r - c0i * x1i + c1r * x2r - c1i * x2i;
        int64_t yi = (xi << COEF_Q) + c0r * x1i + c0i * x1r + c1r * x2i + c1i * x2r;
        c->y_re[i0][k] = int32_t((yr + rnd) >> COEF_Q);
        c->y_im[i0][k] = int32_t((yi + rnd) >> COEF_Q);
      }
  }
}

void hf_generate_hq(channel_t* c, const freq_t* ft, int from, int to) {
  int32_t a0[LOW][2], a1[LOW][2];
  bool have[LOW] = {false};
  cov_t cov[LOW];
  covariances(c, false, cov);
  hf_plan_t pl;
  hf_spans(ft, &pl);
  for (int i = 0; i < pl.n_span; i++)
    for (int x = 0; x < pl.span[i].n; x++) {
      int k = pl.span[i].k + x, p = pl.span[i].p + x;
      if (!have[p]) {
        predictor(cov[p], a0[p], a1[p]);
        have[p] = true;
      }
      int32_t bw = c->bw[noise_band(ft, k)], bw2 = q31_mul(bw, bw);
      pl.c0r[k] = q31_mul(bw, a0[p][0]);
      pl.c0i[k] = q31_mul(bw, a0[p][1]);
      pl.c1r[k] = q31_mul(bw2, a1[p][0]);
      pl.c1i[k] = q31_mul(bw2, a1[p][1]);
    }
  hf_rows(c, &pl, false, from, to);
}

// The real-only generator: the same prediction from real covariances, and for the aliasing reduction the
// degree of aliasing between each high band and the band below it. Even bands of the real bank hold their
// spectrum upright and odd bands inverted, so two neighbours whose energy sits at their common edge show
// first reflection coefficients r = -phi(0,1) / phi(1,1) of one sign (negative below an even band, positive
// below an odd one); a neighbour whose energy sits at its other edge leaves a partial degree 1 - r^2.
void hf_generate_lp(channel_t* c, const freq_t* ft, int from, int to) {
  const int32_t ONE_Q30 = 1 << 30;
  int32_t a0[LOW][2], a1[LOW][2], rk[LOW], deg[LOW];
  cov_t cov[LOW];
  covariances(c, true, cov);
  for (int p = 0; p < LOW; p++) {
    predictor(cov[p], a0[p], a1[p]);
    int64_t r01 = cov[p].r01r, r11 = cov[p].r11;
    // r = -r01 / r11 in Q30, within [-1, 1]
    int32_t r = 0;
    if (r11 > 0) {
      if ((r01 < 0 ? -r01 : r01) >= r11) {
        r = r01 < 0 ? ONE_Q30 : -ONE_Q30;
      } else {
        int sh = bits64(uint64_t(r11)) - 32;
        if (sh > 0) {
          r11 >>= sh;
          r01 >>= sh;
        }
        r = int32_t(-(r01 * (int64_t(1) << 30)) / r11);
      }
    }
    rk[p] = r;
  }
  auto sq_gap = [&](int32_t r) { return ONE_Q30 - int32_t((int64_t(r) * r) >> 30); };
  for (int k = 0; k < LOW; k++) deg[k] = 0;
  for (int k = 2; k < LOW; k++) {
    int s = (k & 1) ? 1 : -1;   // the sign that marks energy at the band's lower edge
    if (int64_t(rk[k]) * s <= 0) continue;
    if (int64_t(rk[k - 1]) * s > 0) {
      deg[k] = ONE_Q30;
      if (int64_t(rk[k - 2]) * s < 0) deg[k - 1] = sq_gap(rk[k - 1]);
    } else if (int64_t(rk[k - 2]) * s < 0) {
      deg[k] = sq_gap(rk[k - 1]);
    }
  }
  for (int k = 0; k < BANDS; k++) c->deg_patched[k] = 0;
  hf_plan_t pl;
  hf_spans(ft, &pl);
  for (int i = 0; i < pl.n_span; i++)
    for (int x = 0; x < pl.span[i].n; x++) {
      int k = pl.span[i].k + x, p = pl.span[i].p + x;
      // the first band of a patch has a band from elsewhere below it
      c->deg_patched[k] = x == 0 && pl.span[i].lead ? 0 : deg[p];
      int32_t bw = c->bw[noise_band(ft, k)];
      pl.c0r[k] = q31_mul(bw, a0[p][0]);
      pl.c1r[k] = q31_mul(q31_mul(bw, bw), a1[p][0]);
    }
  hf_rows(c, &pl, true, from, to);
}

// ---- high-frequency adjustment ----

// The sums of squares of n bands over `rows` rows of the high band (from `y`, a row's band 0), added into e.
SBR_VEC void band_energies(const int32_t* y, int rows, int n, int64_t* e) {
  for (int i = 0; i < rows; i++)
    for (int m = 0; m < n; m++) e[m] += int64_t(y[i * BANDS + m]) * y[i * BANDS + m];
}

// The one's-complement magnitudes of n bands over `rows` rows ORed into acc (their bits, as block_bits).
SBR_VEC void band_mags(const int32_t* y, int rows, int n, uint32_t* acc) {
  for (int i = 0; i < rows; i++)
    for (int m = 0; m < n; m++) acc[m] |= uint32_t(y[i * BANDS + m] ^ (y[i * BANDS + m] >> 31));
}

const int32_t H_SMOOTH[5] = {715827883, 647472402, 468515432, 247312451, 68355480};   // Q31, sum 1
const int64_t H_CUM[4] = {715827883, 1363300285, 1831815717, 2079128168};             // sums of the first taps
const int PHI_RE[4] = {1, 0, -1, 0}, PHI_IM[4] = {0, 1, 0, -1};
const int32_t SINE_LEAK = 17501992;   // 0.00815 Q31: a band-centre tone's share in each neighbour of the real analysis
const int32_t NOISE_ONE = 1 << 30;    // the noise table's scale
// The noise table at its scale, real and imaginary parts apart, its start repeated after its end so that
// the entries of one slot's bands (consecutive from any index) lie side by side.
constexpr int NOISE_TAIL = BANDS + 8;
int32_t noise_re[512 + NOISE_TAIL], noise_im[512 + NOISE_TAIL];

// Levels of one envelope, by high band from k_x.
struct env_levels_t {
  pf_t gain[BANDS], q[BANDS], s[BANDS];
  bool delta;   // the noise floor is added (no transient at the envelope's start)
};
env_levels_t lev[MAX_ENV];

// The right shifts (0..63) that bring an envelope's gained samples and its noise to the frame's output
// exponent, by band; for the AVX2 form also as 64-bit lanes: block b of 8 bands holds bands 8b + 2j in
// its even lanes (`even`) and 8b + 2j + 1 in its odd ones, with the rounding term plus 2^63 (`add`) and
// 2^63 shifted (`bias`), so a logical shift gives the arithmetic one: (x + 2^63) >> s = (x >> s) + bias.
struct lanes_t {
  int64_t sh[2][BANDS / 2 + 4], add[2][BANDS / 2 + 4], bias[2][BANDS / 2 + 4];
};
struct row_shifts_t {
  int32_t g[BANDS + 8], q[BANDS + 8];
  lanes_t lg, lq;
};

// The right shift for an exponent difference: a difference of at most 0 only meets zero values (below),
// and one of 63 or more leaves nothing, as shift_sat gives.
inline int32_t right_shift_of(int d) { return d <= 0 ? 0 : (d > 63 ? 63 : d); }

void row_shifts_prepare(row_shifts_t* rs, int n) {
  for (int m = n; m < BANDS + 8; m++) rs->g[m] = rs->q[m] = 63;
  for (int t = 0; t < 2; t++) {
    const int32_t* s = t ? rs->q : rs->g;
    lanes_t* ln = t ? &rs->lq : &rs->lg;
    for (int m = 0; m < BANDS; m++) {
      int i = (m >> 3) * 4 + ((m >> 1) & 3), par = m & 1;
      uint64_t sh = uint64_t(s[m]), sign = uint64_t(1) << 63;
      ln->sh[par][i] = int64_t(sh);
      ln->add[par][i] = int64_t(((uint64_t(1) << sh) >> 1) | sign);
      ln->bias[par][i] = int64_t(sign >> sh);
    }
  }
}

// x / 2^s rounded, s = 0..63.
inline int64_t round_right(int64_t x, int s) { return (x + int64_t((uint64_t(1) << s) >> 1)) >> s; }

#if defined(__x86_64__)
AACDEC_AVX2 inline __m256i load4x64(const int64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// round_right of four 64-bit lanes by their shifts (lanes_t, parity `par`, block offset i).
AACDEC_AVX2 inline __m256i round_right4(__m256i x, const lanes_t* ln, int par, int i) {
  __m256i u = _mm256_add_epi64(x, load4x64(ln->add[par] + i));
  return _mm256_sub_epi64(_mm256_srlv_epi64(u, load4x64(ln->sh[par] + i)), load4x64(ln->bias[par] + i));
}

// The AVX2 form of assemble_row: 8 bands a step, the even and the odd lanes' products apart.
AACDEC_AVX2 void assemble_row_avx2(const row_shifts_t* rs, int32_t* y, const int32_t* g, const int32_t* q,
                                   const int32_t* noise, const int32_t* sine, int phi, int n) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int m = 0; m < n; m += 8) {
    int i = m / 2;
    __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - m), lane);
    __m256i yv = n - m >= 8 ? load8(y + m) : _mm256_maskload_epi32(y + m, mask);
    __m256i gv = load8(g + m), qv = load8(q + m), nv = load8(noise + m);
    __m256i ge = _mm256_mul_epi32(yv, gv);
    __m256i go = _mm256_mul_epi32(_mm256_srli_epi64(yv, 32), _mm256_srli_epi64(gv, 32));
    __m256i qe = _mm256_mul_epi32(qv, nv);
    __m256i qo = _mm256_mul_epi32(_mm256_srli_epi64(qv, 32), _mm256_srli_epi64(nv, 32));
    __m256i e = _mm256_add_epi64(round_right4(ge, &rs->lg, 0, i), round_right4(qe, &rs->lq, 0, i));
    __m256i o = _mm256_add_epi64(round_right4(go, &rs->lg, 1, i), round_right4(qo, &rs->lq, 1, i));
    __m256i r = _mm256_blend_epi32(e, _mm256_slli_epi64(o, 32), 0xaa);
    if (phi > 0) r = _mm256_add_epi32(r, load8(sine + m));
    if (phi < 0) r = _mm256_sub_epi32(r, load8(sine + m));
    if (n - m >= 8)
      store8(y + m, r);
    else
      _mm256_maskstore_epi32(y + m, mask, r);
  }
}
#endif

// One slot of the high band assembled in place, n bands: the sample times its gain g, plus the noise
// table's entries times the noise level q, plus the sinusoid (phi = -1, 0 or 1 times `sine`), each brought
// to the output exponent by the envelope's shifts. The frame's output exponent keeps each term below 2^29
// (a gained sample below 2^(bits + 30) shifted right by at least bits + 1, a noise product below 2^60 by at
// least 31, a sinusoid below 2^30 by at least 1), so neither a term nor the sum needs saturating.
void assemble_row(const row_shifts_t* rs, int32_t* y, const int32_t* g, const int32_t* q, const int32_t* noise,
                  const int32_t* sine, int phi, int n) {
#if defined(__x86_64__)
  if (aacdec_avx2) return assemble_row_avx2(rs, y, g, q, noise, sine, phi, n);
#endif
  for (int m = 0; m < n; m++) {
    int64_t a = round_right(int64_t(y[m]) * g[m], rs->g[m]);
    int64_t b = round_right(int64_t(q[m]) * noise[m], rs->q[m]);
    y[m] = int32_t(a + b + phi * int64_t(sine[m]));
  }
}

// `lp`: the real-only matrix of the low-power mode. Its current energy counts each real sample twice (a
// real subband sample carries half the power of the complex one it stands for, which the real synthesis
// gives back), the noise and sinusoids enter the real part only, and a sinusoid in a slot where its real
// part is zero shows as the small leak into both neighbours that the real analysis gives a tone at a
// band's centre.
//
// The high band comes in at the low band's exponent x_exp; the levels of all envelopes are computed first,
// then the frame's output exponent is chosen from them (the largest gained sample, noise and sinusoid of
// each band), and the high band, its history and (through the caller) the low band are brought to it.
// Returns that exponent.
int hf_adjust(channel_t* c, const freq_t* ft, const header_t* h, bool lp, int from, int to) {
  const grid_t& g = c->grid;
  int kx = ft->kx, m_n = ft->m;
  // sinusoids per QMF band and envelope
  uint8_t sine_idx[MAX_ENV][BANDS];
  for (int l = 0; l < g.n_env; l++) {
    for (int m = 0; m < m_n; m++) sine_idx[l][m] = 0;
    for (int i = 0; i < ft->n_high; i++) {
      int m = ((ft->high[i + 1] + ft->high[i]) >> 1) - kx;
      if (m < 0 || m >= m_n) continue;
      bool on = c->add_harmonic[i] && (l >= g.l_a || c->sine_prev[m]);
      sine_idx[l][m] = on ? 1 : 0;
    }
  }
  int l_a_prev0 = c->l_a_prev;   // 0 when the last frame's transient sits at this frame's start
  int h_sl = h->smoothing_mode ? 0 : 4;
  int x_exp = c->x_exp;

  for (int l = 0; l < g.n_env; l++) {
    env_levels_t& v = lev[l];
    int res = g.freq_res[l];
    const uint8_t* table = res ? ft->high : ft->low;
    int n_bands = res ? ft->n_high : ft->n_low;
    int s0 = 2 * g.t_env[l], s1 = 2 * g.t_env[l + 1];
    int q_env = (g.n_noise == 2 && g.t_env[l] >= g.t_noise[1]) ? 1 : 0;
    bool delta = !(l == g.l_a || (l == 0 && l_a_prev0 == 0));
    v.delta = delta;
    pf_t e_curr[BANDS], e_orig[BANDS], q_map[BANDS];
    pf_t* q_m = v.q;
    pf_t* s_m = v.s;
    pf_t* gain = v.gain;
    uint8_t s_mapped[BANDS];
    // current energy (the rows' sum of squares is below 2^61)
    pf_t inv_slots = kc.inv_n[s1 - s0 > 0 && s1 - s0 <= 2 * SLOTS ? s1 - s0 : 1];
    int64_t sums[BANDS] = {};
    band_energies(&c->y_re[s0 + T_HFADJ][kx], s1 - s0, m_n, sums);
    if (!lp) band_energies(&c->y_im[s0 + T_HFADJ][kx], s1 - s0, m_n, sums);
    for (int m = 0; m < m_n; m++) e_curr[m] = pf_mul(pf_norm(sums[m], 2 * x_exp + (lp ? 1 : 0)), inv_slots);
    for (int b = 0; b < n_bands; b++) {
      int lo = table[b] - kx, hi = table[b + 1] - kx;
      if (!h->interpol_freq && hi > lo) {
        pf_t e = {0, 0};
        for (int m = lo; m < hi; m++) e = pf_add(e, e_curr[m]);
        e = pf_mul(e, kc.inv_n[hi - lo <= 2 * SLOTS ? hi - lo : 1]);
        for (int m = lo; m < hi; m++) e_curr[m] = e;
      }
      uint8_t any = 0;
      for (int m = lo; m < hi; m++) any |= sine_idx[l][m];
      for (int m = lo; m < hi; m++) {
        e_orig[m] = c->e_orig[l][b];
        s_mapped[m] = any;
      }
    }
    for (int nb = 0; nb < ft->n_noise; nb++)
      for (int m = ft->noise[nb] - kx; m < ft->noise[nb + 1] - kx; m++) q_map[m] = c->q_orig[q_env][nb];
    // the bands of one envelope band and noise band share their noise and sinusoid levels
    pf_t seg_e = {-1, 0}, seg_q = {-1, 0}, one_q = {0, 0}, e_over = {0, 0}, seg_noise = {0, 0}, seg_sine = {0, 0};
    bool have_sine = false;
    for (int m = 0; m < m_n; m++) {
      pf_t q = q_map[m];
      if (e_orig[m].m != seg_e.m || e_orig[m].e != seg_e.e || q.m != seg_q.m || q.e != seg_q.e) {
        seg_e = e_orig[m];
        seg_q = q;
        one_q = pf_add(kc.one, q);
        e_over = pf_div(e_orig[m], one_q);   // e_orig / (1 + q)
        seg_noise = pf_sqrt(pf_mul(e_over, q));
        have_sine = false;
      }
      q_m[m] = seg_noise;
      if (sine_idx[l][m] && !have_sine) {
        seg_sine = pf_sqrt(e_over);
        have_sine = true;
      }
      s_m[m] = sine_idx[l][m] ? seg_sine : pf_t{0, 0};
      pf_t one_e = pf_add(kc.one, e_curr[m]);
      if (!s_mapped[m])
        gain[m] = pf_sqrt(pf_div(e_orig[m], delta ? pf_mul(one_e, one_q) : one_e));
      else
        gain[m] = pf_sqrt(pf_mul(pf_div(e_over, one_e), q));
    }
    // limiter and boost
    for (int b = 0; b < ft->n_lim; b++) {
      int lo = ft->lim[b] - kx, hi = ft->lim[b + 1] - kx;
      pf_t so = kc.eps, sc = kc.eps;
      for (int m = lo; m < hi; m++) {
        so = pf_add(so, e_orig[m]);
        sc = pf_add(sc, e_curr[m]);
      }
      pf_t g_max = pf_mul(pf_sqrt(pf_div(so, sc)), kc.lim_gain[h->limiter_gains]);
      if (pf_gt(g_max, kc.g_cap)) g_max = kc.g_cap;
      pf_t den = kc.eps;
      for (int m = lo; m < hi; m++) {
        if (pf_gt(gain[m], g_max)) {
          q_m[m] = pf_mul(q_m[m], pf_div(g_max, gain[m]));
          gain[m] = g_max;
        }
        den = pf_add(den, pf_mul(e_curr[m], pf_mul(gain[m], gain[m])));
        den = pf_add(den, pf_mul(s_m[m], s_m[m]));
        if (!s_m[m].m && delta) den = pf_add(den, pf_mul(q_m[m], q_m[m]));
      }
      pf_t boost = pf_sqrt(pf_div(so, den));
      if (pf_gt(boost, kc.boost_cap)) boost = kc.boost_cap;
      for (int m = lo; m < hi; m++) {
        gain[m] = pf_mul(gain[m], boost);
        q_m[m] = pf_mul(q_m[m], boost);
        s_m[m] = pf_mul(s_m[m], boost);
      }
    }
    if (lp) alias_reduce(c->deg_patched, kx, m_n, e_curr, s_m, gain);
  }

  // the output exponent
  pf_t(*g_hist)[BANDS] = c->g_hist;
  pf_t(*q_hist)[BANDS] = c->q_hist;
  if (!c->gains_valid)
    for (int j = 0; j < 4; j++)
      for (int m = 0; m < m_n; m++) {
        g_hist[j][m] = lev[0].gain[m];
        q_hist[j][m] = lev[0].q[m];
      }
  const int NONE = -100000;
  int eg[BANDS], eq[BANDS], es[BANDS];
  int top = NONE;
  auto widen = [](int* e, pf_t p) {
    if (p.m && p.e > *e) *e = p.e;
  };
  uint32_t mags[BANDS] = {};
  band_mags(&c->y_re[from + T_HFADJ][kx], to - from, m_n, mags);
  if (!lp) band_mags(&c->y_im[from + T_HFADJ][kx], to - from, m_n, mags);
  for (int m = 0; m < m_n; m++) {
    eg[m] = eq[m] = es[m] = NONE;
    for (int j = 0; j < 4; j++) {
      widen(&eg[m], g_hist[j][m]);
      widen(&eq[m], q_hist[j][m]);
    }
    for (int l = 0; l < g.n_env; l++) {
      widen(&eg[m], lev[l].gain[m]);
      widen(&eq[m], lev[l].q[m]);
      widen(&es[m], lev[l].s[m]);
    }
    int yb = 32 - aacdec_clz32(mags[m]);
    // each term below 2^(its exponent + 30)
    if (eg[m] != NONE && yb) top = std::max(top, yb + x_exp + eg[m] + 30);
    if (eq[m] != NONE) top = std::max(top, eq[m] + 30);
    if (es[m] != NONE) top = std::max(top, es[m] + 30);
  }
  // the history rows before this frame's first envelope, and the low band, at the same exponent
  int hist_bits = block_bits(&c->y_re[0][0], (from + T_HFADJ) * BANDS);
  if (!lp) hist_bits = std::max(hist_bits, block_bits(&c->y_im[0][0], (from + T_HFADJ) * BANDS));
  int e_out = x_exp + HF_IN_BITS - 30;                      // the low band fits
  if (top != NONE) e_out = std::max(e_out, top + 1 - 30);   // a gained sample and a noise or sine value
  if (hist_bits) e_out = std::max(e_out, c->y_exp + hist_bits - 30);
  shift_copy(&c->y_re[0][0], &c->y_re[0][0], (from + T_HFADJ) * BANDS, c->y_exp - e_out);
  if (!lp) shift_copy(&c->y_im[0][0], &c->y_im[0][0], (from + T_HFADJ) * BANDS, c->y_exp - e_out);

  // assembly; the smoothing filter's history also as mantissas at the frame's exponents. Within an
  // envelope the gains stay, so the history at its slot t holds t of them after the older ones: the filter
  // sums those t as one product (H_CUM) and from the fifth slot on gives the gain itself (the taps sum to
  // one); the histories move on once an envelope.
  int32_t gh[4][BANDS], qh[4][BANDS];
  for (int j = 0; j < 4; j++)
    for (int m = 0; m < m_n; m++) {
      gh[j][m] = pf_at(g_hist[j][m], eg[m]);
      qh[j][m] = pf_at(q_hist[j][m], eq[m]);
    }
  int noise_idx = c->index_noise, sine_phase = c->index_sine;
  alignas(32) int32_t gs[BANDS + 8] = {}, qs[BANDS + 8] = {};   // a slot's smoothed gains
  for (int l = 0; l < g.n_env; l++) {
    const env_levels_t& v = lev[l];
    int s0 = 2 * g.t_env[l], s1 = 2 * g.t_env[l + 1];
    bool delta = v.delta;
    bool smooth = h_sl && delta;
    alignas(32) int32_t gm[BANDS + 8] = {}, qm[BANDS + 8] = {}, sm[BANDS] = {}, sv[BANDS + 8] = {}, svi[BANDS + 8] = {};
    bool q_on[BANDS];
    row_shifts_t rs;
    for (int m = 0; m < m_n; m++) {
      gm[m] = pf_at(v.gain[m], eg[m]);
      // no noise beside a sinusoid, nor in an envelope starting at a transient
      q_on[m] = !v.s[m].m && delta;
      qm[m] = pf_at(v.q[m], eq[m]);
      sm[m] = pf_at(v.s[m], es[m]);
      rs.g[m] = right_shift_of(e_out - x_exp - eg[m]);
      rs.q[m] = right_shift_of(e_out + 30 - eq[m]);
      sv[m] = shift_sat(sm[m], es[m] - e_out);
      svi[m] = ((m + kx) & 1) ? -sv[m] : sv[m];
    }
    row_shifts_prepare(&rs, m_n);
    alignas(32) int32_t qm_on[BANDS + 8] = {};
    for (int m = 0; m < m_n; m++) qm_on[m] = q_on[m] ? qm[m] : 0;
    for (int i = s0; i < s1; i++) {
      int t = i - s0;
      int32_t* yr = c->y_re[i + T_HFADJ];
      int32_t* yi = c->y_im[i + T_HFADJ];
      const int32_t* gf = gm;
      const int32_t* qf = qm_on;
      if (smooth && t < 4) {
        for (int m = 0; m < m_n; m++) {
          int64_t ga = int64_t(gm[m]) * H_CUM[t], qa = int64_t(qm[m]) * H_CUM[t];
          for (int j = t + 1; j <= 4; j++) {
            ga += int64_t(gh[4 - j + t][m]) * H_SMOOTH[j];
            qa += int64_t(qh[4 - j + t][m]) * H_SMOOTH[j];
          }
          gs[m] = int32_t(ga >> 31);
          qs[m] = q_on[m] ? int32_t(qa >> 31) : 0;
        }
        gf = gs;
        qf = qs;
      }
      // band m takes the noise table's next entry after band m - 1's
      int n0 = (noise_idx + 1) & 511;
      assemble_row(&rs, yr + kx, gf, qf, noise_re + n0, sv, PHI_RE[sine_phase], m_n);
      if (!lp) assemble_row(&rs, yi + kx, gf, qf, noise_im + n0, svi, PHI_IM[sine_phase], m_n);
      noise_idx = (noise_idx + m_n) & 511;
      if (lp && (sine_phase & 1))
        for (int m = 0; m < m_n; m++) {
          if (!sm[m]) continue;
          int64_t leak = shift_sat(int64_t(sm[m]) * SINE_LEAK, es[m] - 31 - e_out);
          leak *= PHI_IM[sine_phase] * (((m + kx) & 1) ? -1 : 1);
          if (m > 0) yr[m - 1 + kx] = aacdec_sat32(yr[m - 1 + kx] - leak);
          if (m + 1 < m_n) yr[m + 1 + kx] = aacdec_sat32(yr[m + 1 + kx] + leak);
        }
      sine_phase = (sine_phase + 1) & 3;
    }
    // the smoothing filter's history: the unsmoothed gains of the last four slots, newest last
    int moved = std::min(s1 - s0, 4);
    if (moved > 0) {
      int kept = 4 - moved;
      memmove(g_hist[0], g_hist[moved], sizeof(pf_t) * BANDS * size_t(kept));
      memmove(q_hist[0], q_hist[moved], sizeof(pf_t) * BANDS * size_t(kept));
      memmove(gh[0], gh[moved], sizeof(int32_t) * BANDS * size_t(kept));
      memmove(qh[0], qh[moved], sizeof(int32_t) * BANDS * size_t(kept));
      for (int j = kept; j < 4; j++) {
        memcpy(g_hist[j], v.gain, sizeof(pf_t) * BANDS);
        memcpy(q_hist[j], v.q, sizeof(pf_t) * BANDS);
        memcpy(gh[j], gm, sizeof(int32_t) * BANDS);
        memcpy(qh[j], qm, sizeof(int32_t) * BANDS);
      }
    }
  }
  c->gains_valid = 1;
  c->index_noise = noise_idx;
  c->index_sine = sine_phase;
  for (int m = 0; m < BANDS; m++) c->sine_prev[m] = m < m_n ? sine_idx[g.n_env - 1][m] : 0;
  c->l_a_prev = g.l_a == g.n_env ? 0 : -1;
  return e_out;
}

const routines_t ROUTINES[2] = {
    {qmf_analysis_hq, qmf_synthesis_hq, hf_generate_hq, false},
    {qmf_analysis_lp, qmf_synthesis_lp, hf_generate_lp, true},
};

// A frame without new data repeats the last envelope over the frame's time slots.
void repeat_grid(channel_t* c) {
  grid_t& g = c->grid;
  int last = g.n_env - 1;
  int start = c->t_end_prev - 16;
  if (start < 0 || start >= 16) start = 0;
  for (int b = 0; b < BANDS; b++) c->e_orig[0][b] = c->e_orig[last][b];
  for (int b = 0; b < MAX_NOISE; b++) c->q_orig[0][b] = c->q_orig[g.n_noise - 1][b];
  g.freq_res[0] = g.freq_res[last];
  g.frame_class = 0;
  g.n_env = 1;
  g.n_noise = 1;
  g.t_env[0] = uint8_t(start);
  g.t_env[1] = 16;
  g.t_noise[0] = uint8_t(start);
  g.t_noise[1] = 16;
  g.l_a = -1;
  c->add_harmonic_flag = 0;
  memset(c->add_harmonic, 0, sizeof(c->add_harmonic));
}

// The scaling detector: the frame's new low-band slots (at the analysis's exponent) and the history rows
// (at the last frame's) brought to one exponent that keeps every row below 2^HF_IN_BITS.
void low_band_scale(channel_t* c, int32_t (*re)[LOW], int32_t (*im)[LOW], int e_new, bool real) {
  int hist = T_HFGEN * LOW, fresh = SLOTS * LOW;
  int b_new = block_bits(&re[0][0], fresh), b_old = block_bits(&c->xlow_re[0][0], hist);
  if (!real) {
    b_new = std::max(b_new, block_bits(&im[0][0], fresh));
    b_old = std::max(b_old, block_bits(&c->xlow_im[0][0], hist));
  }
  int e = e_new + b_new - HF_IN_BITS;
  if (b_old) e = std::max(e, c->x_exp + b_old - HF_IN_BITS);
  if (!b_new && !b_old) e = e_new;
  shift_copy(&c->xlow_re[0][0], &c->xlow_re[0][0], hist, c->x_exp - e);
  shift_copy(&re[0][0], &c->xlow_re[T_HFGEN][0], fresh, e_new - e);
  if (!real) {
    shift_copy(&c->xlow_im[0][0], &c->xlow_im[0][0], hist, c->x_exp - e);
    shift_copy(&im[0][0], &c->xlow_im[T_HFGEN][0], fresh, e_new - e);
  }
  c->x_exp = e;
}

// One channel's QMF matrix of the frame: analysis of the core, then (with data) the high band generated
// and adjusted; the histories move on for the next frame.
// With `ps_lookahead` QMF bands 0-2 are given 6 slots ahead (the current analysis slots): the stereo stage's
// hybrid filters centre on them, so its output keeps the other bands' timing.
void channel_matrix(instance_t* sbr, int ci, const int32_t* core_in, bool run_hf, bool ps_lookahead, qmf_fix_t* x) {
  channel_t* c = &sbr->ch[ci];
  const freq_t* ft = &sbr->ft;
  const routines_t* ops = sbr->ops;
  bool real = ops->real_only;   // the imaginary rows are neither written nor read
  static int32_t ana_re[SLOTS][LOW], ana_im[SLOTS][LOW];
  low_band_scale(c, ana_re, ana_im, ops->analysis(c, core_in, ana_re, ana_im), real);
  int kx = ft->kx, kx_prev = c->kx_prev;
  int start = 0;
  int e_out = c->x_exp;
  if (run_hf) {
    int from = 2 * c->grid.t_env[0], to = 2 * c->grid.t_env[c->grid.n_env];
    start = from;
    size_t rows = size_t(T_HFGEN + SLOTS - from - T_HFADJ);
    memset(c->y_re[from + T_HFADJ], 0, sizeof(c->y_re[0]) * rows);
    if (!real) memset(c->y_im[from + T_HFADJ], 0, sizeof(c->y_im[0]) * rows);
    chirp_factors(c, ft->n_noise);
    ops->hf_generate(c, ft, from, to);
    e_out = hf_adjust(c, ft, &sbr->hdr, ops->real_only, from, to);
    c->t_end_prev = c->grid.t_env[c->grid.n_env];
    c->kx_prev = kx;
  } else {
    memset(c->y_re, 0, sizeof(c->y_re));
    if (!real) memset(c->y_im, 0, sizeof(c->y_im));
    c->t_end_prev = 16;
    kx = 32;
    kx_prev = 32;
    c->kx_prev = 32;
  }
  c->y_exp = e_out;
  x->exp = e_out;
  int low_sh = c->x_exp - e_out;
  for (int l = 0; l < SLOTS; l++) {
    // slots still covered by the last frame's final envelope keep that frame's crossover
    int k_low = l < start ? kx_prev : kx;
    int n_low = k_low < LOW ? k_low : LOW;
    auto compose = [&](const int32_t* low, const int32_t* high, int32_t* out) {
      shift_copy(low, out, n_low, low_sh);
      for (int k = n_low; k < k_low; k++) out[k] = 0;
      memcpy(out + k_low, high + k_low, sizeof(int32_t) * size_t(BANDS - k_low));
    };
    compose(c->xlow_re[l + T_HFADJ], c->y_re[l + T_HFADJ], x->re[l]);
    if (!real) compose(c->xlow_im[l + T_HFADJ], c->y_im[l + T_HFADJ], x->im[l]);
    if (ps_lookahead)
      for (int k = 0; k < psdec::PS_HYBRID_QMF_BANDS; k++) {
        x->re[l][k] = shift_sat(c->xlow_re[l + T_HFGEN][k], low_sh);
        x->im[l][k] = shift_sat(c->xlow_im[l + T_HFGEN][k], low_sh);
      }
  }
  memmove(c->xlow_re[0], c->xlow_re[SLOTS], sizeof(int32_t) * LOW * T_HFGEN);
  memmove(c->y_re[0], c->y_re[SLOTS], sizeof(int32_t) * BANDS * T_HFGEN);
  if (real) return;
  memmove(c->xlow_im[0], c->xlow_im[SLOTS], sizeof(int32_t) * LOW * T_HFGEN);
  memmove(c->y_im[0], c->y_im[SLOTS], sizeof(int32_t) * BANDS * T_HFGEN);
}

void channel_reset(channel_t* c) {
  memset(c, 0, sizeof(*c));
  c->l_a_prev = -1;
  c->t_end_prev = 16;
  c->kx_prev = 32;
  c->grid.n_env = 1;
  c->grid.n_noise = 1;
  c->grid.t_env[1] = 16;
  c->grid.t_noise[1] = 16;
  c->grid.l_a = -1;
}

int32_t core_in[2][1024];
qmf_fix_t matrix[2];

void tables_init() {
  qmf_tables_init();
  adj_consts_init();
  for (int i = 0; i < 512 + NOISE_TAIL; i++) {
    noise_re[i] = int32_t(std::lround(double(sbr::sbr_noise_table[i & 511][0]) * NOISE_ONE));
    noise_im[i] = int32_t(std::lround(double(sbr::sbr_noise_table[i & 511][1]) * NOISE_ONE));
  }
}

}   // namespace

const instance_t* current_instance() { return instance_open ? &instance : nullptr; }
const qmf_fix_t* last_matrices() { return matrix; }

// The low-power tool's aliasing reduction: neighbouring high bands with a degree of aliasing between them
// (and no sinusoid) form groups; in each group the squared gains move towards the group's energy-weighted
// mean as far as the degree says, and are then scaled back to the group's energy.
void alias_reduce(const int32_t* deg, int kx, int m_n, const pf_t* e_curr, const pf_t* s_m, pf_t* gain) {
  int start = -1;
  for (int k = kx; k <= kx + m_n; k++) {
    bool join = k < kx + m_n - 1 && deg[k + 1] != 0 && s_m[k - kx].m == 0;
    if (join) {
      if (start < 0) start = k;
      continue;
    }
    if (start < 0) continue;
    int end = k == kx + m_n ? k : (k < kx + m_n && s_m[k - kx].m != 0 ? k : k + 1);
    pf_t e_est = {0, 0}, e_tot = {0, 0};
    for (int j = start; j < end; j++) {
      e_est = pf_add(e_est, e_curr[j - kx]);
      e_tot = pf_add(e_tot, pf_mul(e_curr[j - kx], pf_mul(gain[j - kx], gain[j - kx])));
    }
    pf_t target = e_est.m ? pf_div(e_tot, e_est) : pf_t{0, 0};
    pf_t g2[BANDS];
    pf_t e_new = {0, 0};
    for (int j = start; j < end; j++) {
      int32_t alpha = deg[j];
      if (j + 1 < kx + m_n && deg[j + 1] > alpha) alpha = deg[j + 1];
      pf_t a = pf_norm(alpha, -30), rest = pf_norm((1 << 30) - alpha, -30);
      g2[j - kx] = pf_add(pf_mul(a, target), pf_mul(rest, pf_mul(gain[j - kx], gain[j - kx])));
      e_new = pf_add(e_new, pf_mul(e_curr[j - kx], g2[j - kx]));
    }
    for (int j = start; j < end; j++)
      gain[j - kx] = pf_sqrt(e_new.m ? pf_mul(g2[j - kx], pf_div(e_tot, e_new)) : g2[j - kx]);
    start = -1;
  }
}

// Envelope energies 64 2^(env a) and noise levels 2^(6 - noise), a = 1 or 1/2 by the amplitude
// resolution; a coupled pair's second channel carries the balance (centred at 12 times a).
void dequantise(instance_t* sbr, int ci, bool coupled) {
  channel_t* c = &sbr->ch[ci];
  const freq_t* ft = &sbr->ft;
  const grid_t& g = c->grid;
  int steps = g.amp_res ? 2 : 1;   // half-exponent steps of one envelope step
  if (!coupled) {
    for (int l = 0; l < g.n_env; l++) {
      int n = g.freq_res[l] ? ft->n_high : ft->n_low;
      for (int k = 0; k < n; k++) c->e_orig[l][k] = pf_pow2_half(12 + steps * c->env[l][k]);
    }
    for (int q = 0; q < g.n_noise; q++)
      for (int k = 0; k < ft->n_noise; k++) c->q_orig[q][k] = pf_pow2_half(2 * (6 - c->noise[q][k]));
    c->data_valid = 1;
    return;
  }
  channel_t* r = &sbr->ch[1];
  // e / (1 + 2^(12 - bal a)) for the first channel, e / (1 + 2^(bal a - 12)) for the second
  auto split = [](pf_t e, int bal_half, pf_t* first, pf_t* second) {
    *first = pf_div(e, pf_add(kc.one, pf_pow2_half(24 - bal_half)));
    *second = pf_div(e, pf_add(kc.one, pf_pow2_half(bal_half - 24)));
  };
  for (int l = 0; l < g.n_env; l++) {
    int n = g.freq_res[l] ? ft->n_high : ft->n_low;
    for (int k = 0; k < n; k++)
      split(pf_pow2_half(14 + steps * c->env[l][k]), steps * r->env[l][k], &c->e_orig[l][k], &r->e_orig[l][k]);
  }
  for (int q = 0; q < g.n_noise; q++)
    for (int k = 0; k < ft->n_noise; k++)
      split(pf_pow2_half(2 * (7 - c->noise[q][k])), 2 * r->noise[q][k], &c->q_orig[q][k], &r->q_orig[q][k]);
  c->data_valid = r->data_valid = 1;
}

}   // namespace sbrdec

using namespace sbrdec;

sbrdec::instance_t* aacdec_sbr_open(int32_t core_rate, int32_t frame_len, int32_t same_rate, int32_t mono) {
  (void)same_rate;
  // The output rate is held in 16 bits.
  if (core_rate <= 0 || 2 * core_rate > 65535 || frame_len != 1024) {
    instance_open = false;
    return nullptr;
  }
  tables_init();
  instance_t* s = &instance;
  memset(&s->hdr, 0, sizeof(s->hdr));
  header_t& h = s->hdr;
  h.time_slots = frame_len / 64;
  h.slot_rate = 2;
  h.frame_len = frame_len;
  h.out_rate = 2 * core_rate;
  h.channel_mode = mono ? 1 : 2;
  h.amp_res = 1;
  h.start_freq = 5;
  h.stop_freq = 0;
  h.xover_band = 0;
  h.freq_scale = 2;
  h.alter_scale = 1;
  h.noise_bands = 2;
  h.limiter_bands = 2;
  h.limiter_gains = 2;
  h.interpol_freq = 1;
  h.smoothing_mode = 1;
  memset(&s->ft, 0, sizeof(s->ft));
  channel_reset(&s->ch[0]);
  channel_reset(&s->ch[1]);
  s->ps_seen = 0;
  psdec::ps_init(&s->ps, aacdec_ps_memory());
  s->core_rate = core_rate;
  aacdec_sbr_set_mode(mono);
  instance_open = true;
  return s;
}

void aacdec_sbr_set_mode(int32_t mono) {
  uint8_t mode = mono ? MODE_HQ : MODE_LP;
  if (path_choice == PATH_HQ) mode = MODE_HQ;
  if (path_choice == PATH_LP) mode = MODE_LP;
  instance.mode = mode;
  instance.ops = &ROUTINES[mode];
}

void aacdec_sbr_downmix_env(instance_t* sbr) {
  channel_t* c0 = &sbr->ch[0];
  const channel_t* c1 = &sbr->ch[1];
  const freq_t* ft = &sbr->ft;
  if (!c0->data_valid || !c1->data_valid) return;
  const grid_t& g0 = c0->grid;
  const grid_t& g1 = c1->grid;
  // Each envelope of channel 0 meets the envelope of channel 1 that covers its start, band by band at the
  // band's first QMF channel; both energies are averaged (the mono core is their average).
  for (int l = 0; l < g0.n_env; l++) {
    int l1 = 0;
    while (l1 + 1 < g1.n_env && g1.t_env[l1 + 1] <= g0.t_env[l]) l1++;
    const uint8_t* t0 = g0.freq_res[l] ? ft->high : ft->low;
    const uint8_t* t1 = g1.freq_res[l1] ? ft->high : ft->low;
    int n0 = g0.freq_res[l] ? ft->n_high : ft->n_low;
    int n1 = g1.freq_res[l1] ? ft->n_high : ft->n_low;
    for (int b = 0; b < n0; b++) {
      int b1 = 0;
      while (b1 + 1 < n1 && t1[b1 + 1] <= t0[b]) b1++;
      c0->e_orig[l][b] = pf_half(pf_add(c0->e_orig[l][b], c1->e_orig[l1][b1]));
    }
  }
  for (int q = 0; q < g0.n_noise; q++) {
    int q1 = 0;
    while (q1 + 1 < g1.n_noise && g1.t_noise[q1 + 1] <= g0.t_noise[q]) q1++;
    for (int k = 0; k < ft->n_noise; k++) c0->q_orig[q][k] = pf_half(pf_add(c0->q_orig[q][k], c1->q_orig[q1][k]));
  }
}

int32_t aacdec_sbr_apply(instance_t* sbr, const aacdec_sbr_list_t* list, int32_t* pcm, int32_t* channels,
                         int32_t same_rate, int32_t downmix, int32_t frame_good) {
  if (!sbr || !instance_open) return 2;
  header_t& h = sbr->hdr;
  int core_channels = *channels;
  bool fresh[2] = {false, false};
  bool ps = false;
  for (int i = 0; i < list->count && i < AACDEC_SBR_PAYLOADS; i++) {
    const aacdec_sbr_payload_t* p = &list->entry[i];
    if (!frame_good) {
      h.changed = 1;
      continue;
    }
    int first = p->element_kind == 1 ? 0 : i;
    bool ps_here = false;
    int r = parse_payload(sbr, p, first, downmix != 0, &ps_here);
    if (r == 2) return 2;
    if (r == 1) {
      h.changed = 1;
      continue;
    }
    ps = ps || ps_here;
    fresh[first] = true;
    if (p->element_kind == 1) fresh[1] = true;
  }
  if (h.state == 0) return 2;
  bool half = same_rate != 0;
  bool mono_out = downmix && core_channels == 2;
  for (int c = 0; c < core_channels; c++) memcpy(core_in[c], pcm + 1024 * c, sizeof(core_in[c]));
  if (mono_out) {
    for (int i = 0; i < 1024; i++) core_in[0][i] = (pcm[i] >> 1) + (pcm[1024 + i] >> 1);
    if (fresh[0] && fresh[1]) aacdec_sbr_downmix_env(sbr);
  }
  int n_run = mono_out ? 1 : core_channels;
  // Parametric stereo: once a mono stream has carried it, every frame's matrix passes the stereo stage
  // (its delay lines run on), which turns it into a left and a right matrix.
  if (ps && core_channels == 1) sbr->ps_seen = 1;
  // (the stereo stage works on complex subband samples: an instance made for two channels, in the low-power
  // mode, plays a later mono core with stereo data as mono)
  bool stereo = sbr->ps_seen && core_channels == 1 && !downmix && sbr->mode == MODE_HQ;
  for (int c = 0; c < n_run; c++) {
    channel_t* ch = &sbr->ch[c];
    bool run_hf = ch->data_valid && (h.state >= 1);
    if (run_hf && !fresh[c]) repeat_grid(ch);
    channel_matrix(sbr, c, core_in[c], run_hf, stereo, &matrix[c]);
  }
  if (stereo) {
    h.channel_mode = 4;
    psdec::ps_decode_params(&sbr->ps);
    psdec::ps_apply(&sbr->ps, &matrix[0], &matrix[1]);
  }
  int n_out = stereo ? 2 : n_run;
  // (plane 1's core samples were taken into core_in above, so the planes can take the output directly)
  for (int c = 0; c < n_out; c++) sbr->ops->synthesis(&sbr->ch[c], &matrix[c], half, pcm + 2048 * c);
  h.state = 2;
  *channels = n_out;
  return 0;
}
