// SBR decoder filter banks in fixed point: the 32-band analysis of the core and the 64-band synthesis (and
// the 32-band same-rate form), complex for the high-quality mode and real for the low-power one.
//
// Subband samples are signed 32-bit mantissas with one block exponent per channel and frame (value =
// mantissa * 2^exp, in 16-bit sample units). Each bank brings its block to a known headroom before its
// transform, so the transforms run without per-stage scaling: a 64-point transform grows a value by at most
// 64 (6 bits) and the inputs stay below 2^22 (QMF_IN_BITS). The analysis delay line holds the core's samples
// as they come (a 16-bit sample is 2^15 units); the synthesis vector has a fixed scale of its own
// (SYN_FRAC fraction bits under the 16-bit sample), so older slots never need rescaling when the block
// exponent of a later frame changes. Products are 32 x 32 -> 64 with one rounding back to 32 bits; every
// store into 32 bits that could exceed the range saturates.
#include <cmath>
#include <utility>

#include "aacdec_vec.h"
#include "sbr_tables.h"
#include "sbrdec.h"

// The transforms run 8 slots at a time (GROUP), in a hand-written AVX2 form where the decoder's vector
// forms are selected (`aacdec_avx2`), else in the portable one, the reference: the same integer
// operations, so the same values. The folds, once a slot, come in a compiler-vectorised AVX2 clone
// (SBR_VEC).

namespace sbrdec {

namespace {

// Magnitude bound of a transform's inputs: a 64-point sum of them stays below 2^28.5.
constexpr int QMF_IN_BITS = 22;
// Slots whose transforms run together (the lanes of the AVX2 form).
constexpr int GROUP = 8;
// Fraction bits of the synthesis vector under one 16-bit output step: 2^(31 - 15 - SYN_FRAC) = 32 times
// full scale of room before it saturates.
constexpr int SYN_FRAC = 11;

struct fix_tables_t {
  bool ready;
  // the transform's twiddles, Q31: e^(i 2 pi r k / len) for r = 1, 2, 3 of the radix-4 passes len = 16
  // and 64, and e^(i 2 pi k / 32) of the radix-2 pass that ends the 32-point transform
  int32_t r4_16[4][3][2], r4_64[16][3][2], r2_32[16][2];
  uint8_t bitrev64[64], bitrev32[32];
  int32_t ana_pre[64][2];        // e^(i pi n / 64)
  int32_t ana_post[LOW][2];      // e^(-i pi (k + 0.5) / 128) (the factor 2 is in the exponent)
  int32_t dct_pre[32][2];        // e^(i pi (p + 1/4) / 64): the 64-band synthesis's cosine transforms
  int32_t dct_post[32][2];       // e^(i pi q / 64)
  int32_t half_pre[LOW][2];      // e^(-i pi (k + 0.5) 127.5 / 64) (1/64 in the exponent)
  int32_t half_post[64][2];      // e^(i pi n / 64)
  int32_t lp_ana_pre[32][2];     // e^(i pi p / 64)
  int32_t lp_syn_post[64][2];    // e^(i pi p / 128) (1/32 in the exponent)
  int32_t lp_half_post[32][2];   // e^(i pi p / 64) (1/32 in the exponent)
  int16_t ana_window[320];       // the analysis's taps: every other one of the prototype, Q15
  int32_t ana_w32[320];          // the same as 32-bit values, and moved down by one (the odd lanes')
  int32_t ana_w_odd[320];
  int32_t win_full[640];                          // the synthesis windows' taps as 32-bit values: all of the prototype
  int32_t win_half[320];                          // and every other one
  int32_t win_full_odd[640], win_half_odd[320];   // the same moved down by one (the odd lanes')
  int64_t ana_gain;                               // the largest sum of five analysis taps' magnitudes (Q15)
};
fix_tables_t ft_;

int32_t q31(double v) {
  double s = std::round(v * 2147483648.0);
  if (s >= 2147483647.0) return INT32_MAX;
  if (s <= -2147483648.0) return INT32_MIN;
  return int32_t(s);
}

void set_unit(int32_t* d, double a) {
  d[0] = q31(std::cos(a));
  d[1] = q31(std::sin(a));
}

// Rounded 64 -> 32 bits after a Q31 product sum whose result the headroom keeps within 32 bits (the
// product of a value below 2^29 and a unit twiddle), so no saturation is needed.
inline int32_t round31(int64_t v) { return int32_t((v + (int64_t(1) << 30)) >> 31); }

// Real part of a * w and imaginary part, w a Q31 unit.
inline int32_t cmul_re(int32_t ar, int32_t ai, const int32_t* w) {
  return round31(int64_t(ar) * w[0] - int64_t(ai) * w[1]);
}
inline int32_t cmul_im(int32_t ar, int32_t ai, const int32_t* w) {
  return round31(int64_t(ar) * w[1] + int64_t(ai) * w[0]);
}

inline int32_t neg_sat(int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; }

// One radix-4 butterfly of the transform's passes: the four sub-transforms' values at k (a0 .. a3, the
// second and third already turned by w^2k and w^k, the fourth by w^3k) into the outputs k + q len / 4.
// With w = e^(i 2 pi / len): y(q) = t0 + i^q t1 + (-1)^q t2 + (-i)^q t3, t1 the third sub-transform's.
inline void radix4(int32_t* re, int32_t* im, int k, int m) {
  int32_t s02r = re[k] + re[k + m], s02i = im[k] + im[k + m];
  int32_t d02r = re[k] - re[k + m], d02i = im[k] - im[k + m];
  int32_t s13r = re[k + 2 * m] + re[k + 3 * m], s13i = im[k + 2 * m] + im[k + 3 * m];
  int32_t d13r = re[k + 2 * m] - re[k + 3 * m], d13i = im[k + 2 * m] - im[k + 3 * m];
  re[k] = s02r + s13r;
  im[k] = s02i + s13i;
  re[k + 2 * m] = s02r - s13r;
  im[k + 2 * m] = s02i - s13i;
  re[k + m] = d02r - d13i;
  im[k + m] = d02i + d13r;
  re[k + 3 * m] = d02r + d13i;
  im[k + 3 * m] = d02i - d13r;
}

// v * w in place, w a Q31 unit.
inline void turn(int32_t* re, int32_t* im, const int32_t* w) {
  int32_t r = cmul_re(*re, *im, w);
  *im = cmul_im(*re, *im, w);
  *re = r;
}

// A radix-4 pass over blocks of `len` = 4m: the sub-transforms' values at k > 0 turned by the pass's
// twiddles (at k = 0 they are 1, left out), then the butterflies.
void radix4_pass(int32_t* re, int32_t* im, int n, int m, const int32_t (*w)[3][2]) {
  for (int b = 0; b < n; b += 4 * m) {
    int32_t* r = re + b;
    int32_t* i = im + b;
    for (int k = 0; k < m; k++) {
      if (k) {
        turn(r + k + m, i + k + m, w[k][1]);
        turn(r + k + 2 * m, i + k + 2 * m, w[k][0]);
        turn(r + k + 3 * m, i + k + 3 * m, w[k][2]);
      }
      radix4(r, i, k, m);
    }
  }
}

// In place: y(m) = sum over k of x(k) e^(i 2 pi k m / n), n = 32 or 64; inputs below 2^(31 - 1 - log2 n)
// in magnitude, so no pass overflows. The input in bit-reversed order, radix-4 passes of 4, 16 (and 64)
// points, and for 32 one radix-2 pass. The portable form; fft_rows8 runs its passes on 8 slots at once.
void fft_fix(int32_t* re, int32_t* im, int n) {
  const uint8_t* bitrev = n == 64 ? ft_.bitrev64 : ft_.bitrev32;
  for (int i = 0; i < n; i++) {
    int j = bitrev[i];
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int i = 0; i < n; i += 4) radix4(re + i, im + i, 0, 1);
  radix4_pass(re, im, n, 4, ft_.r4_16);
  if (n == 64) {
    radix4_pass(re, im, n, 16, ft_.r4_64);
    return;
  }
  for (int k = 0; k < 16; k++) {
    int32_t br = re[k + 16], bi = im[k + 16];
    if (k) turn(&br, &bi, ft_.r2_32[k]);
    re[k + 16] = re[k] - br;
    im[k + 16] = im[k] - bi;
    re[k] += br;
    im[k] += bi;
  }
}

#if defined(__x86_64__)
using namespace aacdec_vec;

// round31(a wa - b wb) and round31(a wa + b wb) in each lane, wa and wb the same in every lane: the exact
// 64-bit sums of the even and the odd lanes, bits 31-62 kept, as round31 does.
AACDEC_AVX2 inline __m256i dot8(__m256i a, __m256i b, __m256i wa, __m256i wb, bool minus) {
  const __m256i rnd = _mm256_set1_epi64x(int64_t(1) << 30);
  __m256i ah = _mm256_srli_epi64(a, 32), bh = _mm256_srli_epi64(b, 32);
  __m256i e0 = _mm256_mul_epi32(a, wa), e1 = _mm256_mul_epi32(b, wb);
  __m256i o0 = _mm256_mul_epi32(ah, wa), o1 = _mm256_mul_epi32(bh, wb);
  __m256i e = minus ? _mm256_sub_epi64(e0, e1) : _mm256_add_epi64(e0, e1);
  __m256i o = minus ? _mm256_sub_epi64(o0, o1) : _mm256_add_epi64(o0, o1);
  e = _mm256_srli_epi64(_mm256_add_epi64(e, rnd), 31);
  o = _mm256_slli_epi64(_mm256_add_epi64(o, rnd), 1);
  return _mm256_blend_epi32(e, o, 0xaa);
}

// Row v (8 lanes of re, 8 of im) turned by w.
AACDEC_AVX2 inline void turn8(int32_t* re, int32_t* im, const int32_t* w) {
  __m256i wr = _mm256_set1_epi32(w[0]), wi = _mm256_set1_epi32(w[1]);
  __m256i ar = load8(re), ai = load8(im);
  store8(re, dot8(ar, ai, wr, wi, true));
  store8(im, dot8(ar, ai, wi, wr, false));
}

AACDEC_AVX2 inline void radix4_8(int32_t* re, int32_t* im, int k, int m) {
  int32_t *r0 = re + 8 * k, *r1 = re + 8 * (k + m), *r2 = re + 8 * (k + 2 * m), *r3 = re + 8 * (k + 3 * m);
  int32_t *i0 = im + 8 * k, *i1 = im + 8 * (k + m), *i2 = im + 8 * (k + 2 * m), *i3 = im + 8 * (k + 3 * m);
  __m256i a0r = load8(r0), a1r = load8(r1), a2r = load8(r2), a3r = load8(r3);
  __m256i a0i = load8(i0), a1i = load8(i1), a2i = load8(i2), a3i = load8(i3);
  __m256i s02r = _mm256_add_epi32(a0r, a1r), s02i = _mm256_add_epi32(a0i, a1i);
  __m256i d02r = _mm256_sub_epi32(a0r, a1r), d02i = _mm256_sub_epi32(a0i, a1i);
  __m256i s13r = _mm256_add_epi32(a2r, a3r), s13i = _mm256_add_epi32(a2i, a3i);
  __m256i d13r = _mm256_sub_epi32(a2r, a3r), d13i = _mm256_sub_epi32(a2i, a3i);
  store8(r0, _mm256_add_epi32(s02r, s13r));
  store8(i0, _mm256_add_epi32(s02i, s13i));
  store8(r2, _mm256_sub_epi32(s02r, s13r));
  store8(i2, _mm256_sub_epi32(s02i, s13i));
  store8(r1, _mm256_sub_epi32(d02r, d13i));
  store8(i1, _mm256_add_epi32(d02i, d13r));
  store8(r3, _mm256_add_epi32(d02r, d13i));
  store8(i3, _mm256_sub_epi32(d02i, d13r));
}

AACDEC_AVX2 void radix4_pass8(int32_t* re, int32_t* im, int n, int m, const int32_t (*w)[3][2]) {
  for (int b = 0; b < n; b += 4 * m) {
    int32_t* r = re + 8 * b;
    int32_t* i = im + 8 * b;
    for (int k = 0; k < m; k++) {
      if (k) {
        turn8(r + 8 * (k + m), i + 8 * (k + m), w[k][1]);
        turn8(r + 8 * (k + 2 * m), i + 8 * (k + 2 * m), w[k][0]);
        turn8(r + 8 * (k + 3 * m), i + 8 * (k + 3 * m), w[k][2]);
      }
      radix4_8(r, i, k, m);
    }
  }
}

// The 8 x 8 block of 32-bit values in rows r[0..7], transposed in place.
AACDEC_AVX2 inline void transpose8(__m256i* r) {
  __m256i t[8], u[8];
  for (int j = 0; j < 8; j += 2) {
    t[j] = _mm256_unpacklo_epi32(r[j], r[j + 1]);
    t[j + 1] = _mm256_unpackhi_epi32(r[j], r[j + 1]);
  }
  for (int j = 0; j < 8; j += 4) {
    u[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);
    u[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);
    u[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);
    u[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);
  }
  for (int j = 0; j < 4; j++) {
    r[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
    r[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
  }
}

// The passes of fft_fix on rows of 8 lanes (8 transforms), the rows already in bit-reversed order.
AACDEC_AVX2 void fft_rows8(int32_t* rr, int32_t* ri, int n) {
  for (int i = 0; i < n; i += 4) radix4_8(rr + 8 * i, ri + 8 * i, 0, 1);
  radix4_pass8(rr, ri, n, 4, ft_.r4_16);
  if (n == 64) {
    radix4_pass8(rr, ri, n, 16, ft_.r4_64);
  } else {
    for (int k = 0; k < 16; k++) {
      int32_t *a = rr + 8 * k, *ai = ri + 8 * k, *b = rr + 8 * (k + 16), *bi = ri + 8 * (k + 16);
      if (k) turn8(b, bi, ft_.r2_32[k]);
      __m256i xr = load8(a), xi = load8(ai), yr = load8(b), yi = load8(bi);
      store8(b, _mm256_sub_epi32(xr, yr));
      store8(bi, _mm256_sub_epi32(xi, yi));
      store8(a, _mm256_add_epi32(xr, yr));
      store8(ai, _mm256_add_epi32(xi, yi));
    }
  }
}

// round31(a w) in each lane, w the same in every lane.
AACDEC_AVX2 inline __m256i mul_round8(__m256i a, __m256i w) {
  const __m256i rnd = _mm256_set1_epi64x(int64_t(1) << 30);
  __m256i e = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(a, w), rnd), 31);
  __m256i o = _mm256_slli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), w), rnd), 1);
  return _mm256_blend_epi32(e, o, 0xaa);
}

// The folded values u[0 .. 8) of 8 slots as 64 rows of 8 lanes.
AACDEC_AVX2 inline void folds_to_rows(const int32_t (*u)[64], int32_t* rows) {
  for (int c = 0; c < 64; c += 8) {
    __m256i v[8];
    for (int j = 0; j < 8; j++) v[j] = load8(u[j] + c);
    transpose8(v);
    for (int j = 0; j < 8; j++) store8(rows + 8 * (c + j), v[j]);
  }
}

// Rows 0 .. 32 of 8 lanes back into the 8 slots out[l0 + j].
AACDEC_AVX2 inline void rows_to_bands(const int32_t* rows, int32_t (*out)[LOW], int l0) {
  for (int c = 0; c < LOW; c += 8) {
    __m256i v[8];
    for (int j = 0; j < 8; j++) v[j] = load8(rows + 8 * (c + j));
    transpose8(v);
    for (int j = 0; j < 8; j++) store8(out[l0 + j] + c, v[j]);
  }
}

// The AVX2 form of analysis_hq_group.
AACDEC_AVX2 void analysis_hq_group_avx2(const int32_t (*u)[64], int l0, int32_t (*re_out)[LOW],
                                        int32_t (*im_out)[LOW]) {
  alignas(32) int32_t rows[64 * 8], ar[64 * 8], ai[64 * 8], outr[LOW * 8], outi[LOW * 8];
  folds_to_rows(u, rows);
  for (int n = 0; n < 64; n++) {
    __m256i x = load8(rows + 8 * n);
    int r = 8 * ft_.bitrev64[n];
    store8(ar + r, mul_round8(x, _mm256_set1_epi32(ft_.ana_pre[n][0])));
    store8(ai + r, mul_round8(x, _mm256_set1_epi32(ft_.ana_pre[n][1])));
  }
  fft_rows8(ar, ai, 64);
  for (int k = 0; k < LOW; k++) {
    __m256i w0 = _mm256_set1_epi32(ft_.ana_post[k][0]), w1 = _mm256_set1_epi32(ft_.ana_post[k][1]);
    __m256i zr = load8(ar + 8 * k), zi = load8(ai + 8 * k);
    store8(outr + 8 * k, dot8(zr, zi, w0, w1, true));
    store8(outi + 8 * k, dot8(zr, zi, w1, w0, false));
  }
  rows_to_bands(outr, re_out, l0);
  rows_to_bands(outi, im_out, l0);
}

// The AVX2 form of analysis_lp_group.
AACDEC_AVX2 void analysis_lp_group_avx2(const int32_t (*u)[64], int l0, int32_t (*re_out)[LOW]) {
  alignas(32) int32_t rows[64 * 8], wr[32 * 8], wi[32 * 8], out[LOW * 8];
  folds_to_rows(u, rows);
  const int32_t* r0 = rows;
  __m256i t[33];
  t[0] = _mm256_add_epi32(load8(r0 + 8 * 48), load8(r0 + 8 * 48));
  for (int m = 1; m < 16; m++) t[m] = _mm256_add_epi32(load8(r0 + 8 * (48 + m)), load8(r0 + 8 * (48 - m)));
  t[16] = _mm256_sub_epi32(load8(r0 + 8 * 32), load8(r0));
  for (int m = 17; m < 32; m++) t[m] = _mm256_sub_epi32(load8(r0 + 8 * (48 - m)), load8(r0 + 8 * (m - 16)));
  t[32] = _mm256_setzero_si256();
  for (int p = 0; p < 32; p++) {
    __m256i w0 = _mm256_set1_epi32(ft_.lp_ana_pre[p][0]), w1 = _mm256_set1_epi32(ft_.lp_ana_pre[p][1]);
    int r = 8 * ft_.bitrev32[p];
    store8(wr + r, dot8(t[p], t[32 - p], w0, w1, false));
    store8(wi + r, dot8(t[p], t[32 - p], w1, w0, true));
  }
  fft_rows8(wr, wi, 32);
  for (int k = 0; k < 16; k++) {
    store8(out + 8 * (2 * k), load8(wr + 8 * k));
    store8(out + 8 * (2 * k + 1), load8(wr + 8 * (31 - k)));
  }
  rows_to_bands(out, re_out, l0);
}

// shift_sat(d, s) in each lane, for values d of 32 bits: saturating to the left, rounding to the right.
AACDEC_AVX2 inline __m256i shift_sat8(__m256i d, int s) {
  if (s == 0) return d;
  if (s < 0) {
    if (s < -31) return _mm256_setzero_si256();
    return round_shift8(d, _mm_cvtsi32_si128(-s), _mm_cvtsi32_si128(-s - 1));
  }
  __m256i lim = limit_of(d);
  if (s > 31) return _mm256_andnot_si256(_mm256_cmpeq_epi32(d, _mm256_setzero_si256()), lim);
  __m128i c = _mm_cvtsi32_si128(s);
  __m256i t = _mm256_sll_epi32(d, c);
  return _mm256_blendv_epi8(t, lim,
                            _mm256_xor_si256(_mm256_cmpeq_epi32(_mm256_sra_epi32(t, c), d), _mm256_set1_epi32(-1)));
}

// The AVX2 form of shift_copy over the whole groups of 8 values; returns how many it did.
AACDEC_AVX2 int shift_copy_avx2(const int32_t* in, int32_t* out, int n, int sh) {
  int i = 0;
  for (; i + 8 <= n; i += 8) store8(out + i, shift_sat8(load8(in + i), sh));
  return i;
}

// The rows of 8 slots' values x[l0 + j][c .. c + 8), shifted right by `sh` with rounding, into rows[c ..].
AACDEC_AVX2 inline void slots_to_rows(const int32_t (*x)[BANDS], int l0, int sh, int32_t* rows) {
  __m128i c0 = _mm_cvtsi32_si128(sh), c1 = _mm_cvtsi32_si128(sh - 1);
  for (int c = 0; c < BANDS; c += 8) {
    __m256i v[8];
    for (int j = 0; j < 8; j++) v[j] = load8(x[l0 + j] + c);
    transpose8(v);
    for (int j = 0; j < 8; j++) store8(rows + 8 * (c + j), sh ? round_shift8(v[j], c0, c1) : v[j]);
  }
}

// The AVX2 form of synthesis_full_group: the slots are the lanes from the bands in to the vectors out.
AACDEC_AVX2 void synthesis_full_group_avx2(const qmf_fix_t* x, int l0, int sh, int to_vec, int32_t* const* v) {
  alignas(32) int32_t a[64 * 8], b[64 * 8], cr[32 * 8], ci[32 * 8], sr[32 * 8], si[32 * 8], out[128 * 8];
  slots_to_rows(x->re, l0, sh, a);
  slots_to_rows(x->im, l0, sh, b);
  for (int p = 0; p < 32; p++) {
    __m256i w0 = _mm256_set1_epi32(ft_.dct_pre[p][0]), w1 = _mm256_set1_epi32(ft_.dct_pre[p][1]);
    __m256i a0 = load8(a + 8 * (2 * p)), a1 = load8(a + 8 * (63 - 2 * p));
    __m256i b0 = load8(b + 8 * (63 - 2 * p)), b1 = load8(b + 8 * (2 * p));
    int r = 8 * ft_.bitrev32[p];
    store8(cr + r, dot8(a0, a1, w0, w1, false));
    store8(ci + r, dot8(a0, a1, w1, w0, true));
    store8(sr + r, dot8(b0, b1, w0, w1, false));
    store8(si + r, dot8(b0, b1, w1, w0, true));
  }
  fft_rows8(cr, ci, 32);
  fft_rows8(sr, si, 32);
  for (int q = 0; q < 32; q++) {
    __m256i u0 = _mm256_set1_epi32(ft_.dct_post[q][0]), u1 = _mm256_set1_epi32(ft_.dct_post[q][1]);
    __m256i zr = load8(cr + 8 * q), zi = load8(ci + 8 * q), yr = load8(sr + 8 * q), yi = load8(si + 8 * q);
    __m256i c_re = dot8(zr, zi, u0, u1, true), c_im = dot8(zr, zi, u1, u0, false);
    __m256i s_re = dot8(yr, yi, u0, u1, true), s_im = dot8(yr, yi, u1, u0, false);
    store8(out + 8 * (2 * q), shift_sat8(_mm256_sub_epi32(s_re, c_re), to_vec));
    store8(out + 8 * (127 - 2 * q), shift_sat8(_mm256_add_epi32(s_re, c_re), to_vec));
    store8(out + 8 * (63 - 2 * q),
           shift_sat8(_mm256_sub_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), s_im), c_im), to_vec));
    store8(out + 8 * (64 + 2 * q), shift_sat8(_mm256_sub_epi32(c_im, s_im), to_vec));
  }
  for (int c = 0; c < 128; c += 8) {
    __m256i r[8];
    for (int j = 0; j < 8; j++) r[j] = load8(out + 8 * (c + j));
    transpose8(r);
    for (int j = 0; j < 8; j++) store8(v[j] + c, r[j]);
  }
}

// shift_sat(x, s) of four 64-bit lanes by one shift, in their low words.
AACDEC_AVX2 inline __m256i shift_sat64(__m256i x, int s) {
  const __m256i zero = _mm256_setzero_si256(), max = _mm256_set1_epi64x(INT32_MAX), min = _mm256_set1_epi64x(INT32_MIN);
  __m256i v;
  if (s > 31) {
    v = _mm256_blendv_epi8(zero, max, _mm256_cmpgt_epi64(x, zero));
    return _mm256_blendv_epi8(v, min, _mm256_cmpgt_epi64(zero, x));
  }
  if (s >= 0) {
    __m256i lim = _mm256_set1_epi64x(int64_t(INT32_MAX) >> s);
    v = _mm256_sll_epi64(x, _mm_cvtsi32_si128(s));
    v = _mm256_blendv_epi8(v, max, _mm256_cmpgt_epi64(x, lim));
    return _mm256_blendv_epi8(v, min, _mm256_cmpgt_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(-1), lim), x));
  }
  if (s < -62) return zero;
  // the rounded arithmetic shift through the logical one: (x + 2^63) >> r = (x >> r) + 2^(63 - r)
  const uint64_t sign = uint64_t(1) << 63;
  int r = -s;
  __m256i u = _mm256_add_epi64(x, _mm256_set1_epi64x(int64_t((uint64_t(1) << (r - 1)) | sign)));
  v = _mm256_sub_epi64(_mm256_srl_epi64(u, _mm_cvtsi32_si128(r)), _mm256_set1_epi64x(int64_t(sign >> r)));
  v = _mm256_blendv_epi8(v, max, _mm256_cmpgt_epi64(v, max));
  return _mm256_blendv_epi8(v, min, _mm256_cmpgt_epi64(min, v));
}

// The AVX2 form of synthesis_half_group: the slots are the lanes from the bands in to the vectors out.
AACDEC_AVX2 void synthesis_half_group_avx2(const qmf_fix_t* x, int l0, int sh, int to_vec, int32_t* const* v) {
  alignas(32) int32_t a[64 * 8], b[64 * 8], cr[64 * 8], ci[64 * 8], out[64 * 8];
  slots_to_rows(x->re, l0, sh, a);
  slots_to_rows(x->im, l0, sh, b);
  for (int k = 0; k < 64; k++) {
    int r = 8 * ft_.bitrev64[k];
    if (k >= LOW) {
      store8(cr + r, _mm256_setzero_si256());
      store8(ci + r, _mm256_setzero_si256());
      continue;
    }
    __m256i w0 = _mm256_set1_epi32(ft_.half_pre[k][0]), w1 = _mm256_set1_epi32(ft_.half_pre[k][1]);
    __m256i ar = load8(a + 8 * k), ai = load8(b + 8 * k);
    store8(cr + r, dot8(ar, ai, w0, w1, true));
    store8(ci + r, dot8(ar, ai, w1, w0, false));
  }
  fft_rows8(cr, ci, 64);
  for (int n = 0; n < 64; n++) {
    __m256i h0 = _mm256_set1_epi32(ft_.half_post[n][0]), h1 = _mm256_set1_epi32(ft_.half_post[n][1]);
    __m256i zr = load8(cr + 8 * n), zi = load8(ci + 8 * n);
    __m256i even = _mm256_sub_epi64(_mm256_mul_epi32(zr, h0), _mm256_mul_epi32(zi, h1));
    __m256i odd = _mm256_sub_epi64(_mm256_mul_epi32(_mm256_srli_epi64(zr, 32), h0),
                                   _mm256_mul_epi32(_mm256_srli_epi64(zi, 32), h1));
    store8(out + 8 * n, _mm256_blend_epi32(shift_sat64(even, to_vec - 31),
                                           _mm256_slli_epi64(shift_sat64(odd, to_vec - 31), 32), 0xaa));
  }
  for (int c = 0; c < 64; c += 8) {
    __m256i r[8];
    for (int j = 0; j < 8; j++) r[j] = load8(out + 8 * (c + j));
    transpose8(r);
    for (int j = 0; j < 8; j++) store8(v[j] + c, r[j]);
  }
}

// The AVX2 form of synthesis_lp_group: transform j's lanes from the bands in to the two vectors out.
AACDEC_AVX2 void synthesis_lp_group_avx2(const qmf_fix_t* x, int l0, int sh, int to_vec, int n_b, int32_t* const* v) {
  alignas(32) int32_t ka[64 * 8], kb[64 * 8], yr[64 * 8], yi[64 * 8], z[2][64 * 8], out[128 * 8];
  __m128i c0 = _mm_cvtsi32_si128(sh), c1 = _mm_cvtsi32_si128(sh - 1);
  for (int part = 0; part < 2; part++) {
    int32_t* rows = part ? kb : ka;
    for (int c = 0; c < n_b; c += 8) {
      __m256i r[8];
      for (int j = 0; j < 8; j++) r[j] = load8(x->re[l0 + 2 * j + part] + c);
      transpose8(r);
      for (int j = 0; j < 8; j++) store8(rows + 8 * (c + j), sh ? round_shift8(r[j], c0, c1) : r[j]);
    }
  }
  const uint8_t* bitrev = n_b == 64 ? ft_.bitrev64 : ft_.bitrev32;
  for (int p = 0; p < n_b; p++) {
    int k = p < n_b / 2 ? 2 * p : 2 * n_b - 1 - 2 * p;
    store8(yr + 8 * bitrev[p], load8(ka + 8 * k));
    store8(yi + 8 * bitrev[p], load8(kb + 8 * k));
  }
  fft_rows8(yr, yi, n_b);
  const int32_t(*post)[2] = n_b == 32 ? ft_.lp_half_post : ft_.lp_syn_post;
  for (int p = 0; p < n_b; p++) {
    int q = (n_b - p) & (n_b - 1);
    __m256i w0 = _mm256_set1_epi32(post[p][0]), w1 = _mm256_set1_epi32(post[p][1]);
    __m256i rp = load8(yr + 8 * p), rq = load8(yr + 8 * q), ip = load8(yi + 8 * p), iq = load8(yi + 8 * q);
    __m256i ar = _mm256_add_epi32(rp, rq), ai = _mm256_sub_epi32(ip, iq);
    __m256i br = _mm256_add_epi32(ip, iq), bi = _mm256_sub_epi32(rq, rp);
    store8(z[0] + 8 * p, shift_sat8(dot8(ar, ai, w0, w1, true), to_vec));
    store8(z[1] + 8 * p, shift_sat8(dot8(br, bi, w0, w1, true), to_vec));
  }
  int h = n_b / 2, step = 2 * n_b;
  for (int s = 0; s < 2; s++) {
    const int32_t* zs = z[s];
    for (int n = 0; n < h; n++) store8(out + 8 * n, load8(zs + 8 * (h - n)));
    for (int n = h; n < h + n_b; n++) store8(out + 8 * n, load8(zs + 8 * (n - h)));
    store8(out + 8 * (h + n_b), _mm256_setzero_si256());
    for (int n = h + n_b + 1; n < step; n++) store8(out + 8 * n, neg_sat8(load8(zs + 8 * (step + h - n))));
    for (int c = 0; c < step; c += 8) {
      __m256i r[8];
      for (int j = 0; j < 8; j++) r[j] = load8(out + 8 * (c + j));
      transpose8(r);
      for (int j = 0; j < 8; j++) store8(v[2 * j + s] + c, r[j]);
    }
  }
}
#endif

// The delay lines of a frame, newest first: the frame's new values ahead of the channel's line, so each
// slot's line starts one slot's worth nearer the front and nothing is shifted slot by slot.
int32_t ana_frame[1024 + 320];
int32_t syn_frame[SLOTS * 128 + 1280];

// The frame's core samples reversed ahead of the analysis line; returns the fold's right shift that keeps
// every folded value below 2^QMF_IN_BITS (the line's largest sample times the window's largest gain).
int analysis_begin(channel_t* c, const int32_t* in) {
  for (int i = 0; i < 1024; i++) ana_frame[i] = in[1023 - i];
  memcpy(ana_frame + 1024, c->ana, sizeof(c->ana));
  int bits = block_bits(ana_frame, 1024 + 320);
  int64_t bound = bits ? (int64_t(1) << bits) * ft_.ana_gain : 0;
  int need = bound ? 64 - __builtin_clzll(uint64_t(bound)) : 0;
  int sh = need - QMF_IN_BITS;
  return sh < 0 ? 0 : sh;
}

const int32_t* analysis_line(int l) { return ana_frame + 32 * (SLOTS - 1 - l); }

void analysis_end(channel_t* c) { memcpy(c->ana, ana_frame, sizeof(c->ana)); }

#if defined(__x86_64__)
// The AVX2 form of analysis_fold: the even and the odd lanes' 64-bit sums apart (the window's odd taps
// kept moved to the even lanes), then shifted logically: the folded values fit in 32 bits and the shift
// is at most 32, so the low words are those of the arithmetic shift.
AACDEC_AVX2 void analysis_fold_avx2(const int32_t* line, int sh, int32_t* u) {
  const __m256i rnd = _mm256_set1_epi64x(sh ? int64_t(1) << (sh - 1) : 0);
  const __m128i c = _mm_cvtsi32_si128(sh);
  for (int n = 0; n < 64; n += 8) {
    __m256i even = rnd, odd = rnd;
    for (int j = 0; j < 5; j++) {
      __m256i a = load8(line + n + 64 * j);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(a, load8(ft_.ana_w32 + n + 64 * j)));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(a, 32), load8(ft_.ana_w_odd + n + 64 * j)));
    }
    store8(u + n, _mm256_blend_epi32(_mm256_srl_epi64(even, c), _mm256_slli_epi64(_mm256_srl_epi64(odd, c), 32), 0xaa));
  }
}
#endif

// One slot's line folded by the prototype window (every other tap) into u(0..63), shifted right by `sh`.
void analysis_fold(const int32_t* line, int sh, int32_t* u) {
#if defined(__x86_64__)
  if (aacdec_avx2 && sh <= 32) return analysis_fold_avx2(line, sh, u);
#endif
  int64_t rnd = sh ? int64_t(1) << (sh - 1) : 0;
  for (int n = 0; n < 64; n++) {
    int64_t s = 0;
    for (int j = 0; j < 5; j++) s += int64_t(line[n + 64 * j]) * ft_.ana_window[n + 64 * j];
    u[n] = int32_t((s + rnd) >> sh);
  }
}

// The synthesis vector of slot l (`step` new values a slot: 128, or 64 for the 32-band form) ahead of
// the older ones; the channel's vector is the front of it after the frame.
void synthesis_begin(channel_t* c, int step) {
  memcpy(syn_frame + SLOTS * step, c->syn, sizeof(int32_t) * size_t(10 * step));
}

int32_t* synthesis_vector(int l, int step) { return syn_frame + step * (SLOTS - 1 - l); }

void synthesis_end(channel_t* c, int step) { memcpy(c->syn, syn_frame, sizeof(int32_t) * size_t(10 * step)); }

#if defined(__x86_64__)
// The AVX2 form of the windows: out[k] for k < m = 64 (the 64-band synthesis) or 32, from the vector's
// taps v[4 m n + k] and v[4 m n + 3 m + k] times the window's w[2 m n + k] and w[2 m n + m + k] (w the
// taps the form uses, as 32-bit values; w_odd the same moved down by one, for the odd lanes): the 64-bit
// sums of the even and the odd lanes, rounded and held to 32 bits as shift_sat does.
AACDEC_AVX2 void window_avx2(const int32_t* v, const int32_t* w, const int32_t* w_odd, int m, int32_t* out) {
  const int sh = SYN_FRAC - 1;
  const __m256i rnd = _mm256_set1_epi64x(int64_t(1) << (sh - 1));
  const __m256i hi = _mm256_set1_epi64x(int64_t(INT32_MAX) * (int64_t(1) << sh) + (int64_t(1) << sh) - 1);
  const __m256i lo = _mm256_set1_epi64x(int64_t(INT32_MIN) * (int64_t(1) << sh));
  for (int k = 0; k < m; k += 8) {
    __m256i even = rnd, odd = rnd;
    for (int n = 0; n < 5; n++)
      for (int half = 0; half < 2; half++) {
        int t = 2 * m * n + m * half + k;
        __m256i a = load8(v + 4 * m * n + 3 * m * half + k);
        even = _mm256_add_epi64(even, _mm256_mul_epi32(a, load8(w + t)));
        odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(a, 32), load8(w_odd + t)));
      }
    even = _mm256_blendv_epi8(even, hi, _mm256_cmpgt_epi64(even, hi));
    even = _mm256_blendv_epi8(even, lo, _mm256_cmpgt_epi64(lo, even));
    odd = _mm256_blendv_epi8(odd, hi, _mm256_cmpgt_epi64(odd, hi));
    odd = _mm256_blendv_epi8(odd, lo, _mm256_cmpgt_epi64(lo, odd));
    store8(out + k,
           _mm256_blend_epi32(_mm256_srli_epi64(even, sh), _mm256_slli_epi64(_mm256_srli_epi64(odd, sh), 32), 0xaa));
  }
}
#endif

// The synthesis window over the vector of the 64-band synthesis: 64 samples into the output plane (a 16-bit
// sample in its high half), saturating.
void window_full(const int32_t* v, int32_t* out) {
#if defined(__x86_64__)
  if (aacdec_avx2) return window_avx2(v, ft_.win_full, ft_.win_full_odd, 64, out);
#endif
  for (int k = 0; k < 64; k++) {
    int64_t s = 0;
    for (int n = 0; n < 5; n++) {
      s += int64_t(v[256 * n + k]) * sbr::sbr_qmf_window[128 * n + k];
      s += int64_t(v[256 * n + 192 + k]) * sbr::sbr_qmf_window[128 * n + 64 + k];
    }
    out[k] = shift_sat(s, 1 - SYN_FRAC);
  }
}

// The same for the 32-band synthesis (every other window tap): 32 samples.
void window_half(const int32_t* v, int32_t* out) {
#if defined(__x86_64__)
  if (aacdec_avx2) return window_avx2(v, ft_.win_half, ft_.win_half_odd, 32, out);
#endif
  for (int k = 0; k < 32; k++) {
    int64_t s = 0;
    for (int n = 0; n < 5; n++) {
      s += int64_t(v[128 * n + k]) * sbr::sbr_qmf_window[2 * (64 * n + k)];
      s += int64_t(v[128 * n + 96 + k]) * sbr::sbr_qmf_window[2 * (64 * n + 32 + k)];
    }
    out[k] = shift_sat(s, 1 - SYN_FRAC);
  }
}

// The right shift that brings a frame's matrix below 2^QMF_IN_BITS (never a left one: the block exponent
// already gives the mantissas their precision).
int synthesis_headroom(const qmf_fix_t* x, bool complex) {
  int bits = block_bits(&x->re[0][0], SLOTS * BANDS);
  if (complex) {
    int b = block_bits(&x->im[0][0], SLOTS * BANDS);
    if (b > bits) bits = b;
  }
  int sh = bits - QMF_IN_BITS;
  return sh < 0 ? 0 : sh;
}

}   // namespace

SBR_VEC int block_bits(const int32_t* v, int n) {
  uint32_t acc = 0;
  for (int i = 0; i < n; i++) acc |= uint32_t(v[i] ^ (v[i] >> 31));
  return 32 - aacdec_clz32(acc);
}

void shift_copy(const int32_t* in, int32_t* out, int n, int sh) {
  int i = 0;
#if defined(__x86_64__)
  if (aacdec_avx2) i = shift_copy_avx2(in, out, n, sh);
#endif
  if (sh == 0 && in == out) return;
  for (; i < n; i++) out[i] = shift_sat(in[i], sh);
}

void qmf_tables_init() {
  if (ft_.ready) return;
  const double pi = 3.14159265358979323846;
  for (int k = 0; k < 16; k++)
    for (int r = 1; r <= 3; r++) {
      set_unit(ft_.r4_64[k][r - 1], 2 * pi * r * k / 64);
      if (k < 4) set_unit(ft_.r4_16[k][r - 1], 2 * pi * r * k / 16);
    }
  for (int k = 0; k < 16; k++) set_unit(ft_.r2_32[k], 2 * pi * k / 32);
  for (int i = 0; i < 64; i++) {
    int r = 0;
    for (int b = 0; b < 6; b++) r |= ((i >> b) & 1) << (5 - b);
    ft_.bitrev64[i] = uint8_t(r);
    if (i < 32) ft_.bitrev32[i] = uint8_t(r >> 1);
  }
  for (int n = 0; n < 64; n++) set_unit(ft_.ana_pre[n], pi * n / 64);
  for (int k = 0; k < LOW; k++) set_unit(ft_.ana_post[k], -pi * (k + 0.5) / 128);
  for (int p = 0; p < 32; p++) {
    set_unit(ft_.dct_pre[p], pi * (p + 0.25) / 64);
    set_unit(ft_.dct_post[p], pi * p / 64);
  }
  // (2n - 127.5): the phase that matches the analysis's (2n - 0.5), so the 32-band synthesis gives the core
  // band back (with 127 the neighbouring bands' aliasing no longer cancels)
  for (int k = 0; k < LOW; k++) set_unit(ft_.half_pre[k], -pi * (k + 0.5) * 127.5 / 64);
  for (int n = 0; n < 64; n++) set_unit(ft_.half_post[n], pi * n / 64);
  for (int p = 0; p < 32; p++) set_unit(ft_.lp_ana_pre[p], pi * p / 64);
  for (int p = 0; p < 64; p++) set_unit(ft_.lp_syn_post[p], pi * p / 128);
  for (int p = 0; p < 32; p++) set_unit(ft_.lp_half_post[p], pi * p / 64);
  ft_.ana_gain = 0;
  for (int n = 0; n < 320; n++) ft_.ana_window[n] = ft_.win_half[n] = sbr::sbr_qmf_window[2 * n];
  for (int n = 0; n < 320; n++) {
    ft_.ana_w32[n] = ft_.ana_window[n];
    ft_.ana_w_odd[n] = n + 1 < 320 ? ft_.ana_window[n + 1] : 0;
  }
  for (int n = 0; n < 640; n++) ft_.win_full[n] = sbr::sbr_qmf_window[n];
  for (int n = 0; n < 640; n++) ft_.win_full_odd[n] = n + 1 < 640 ? ft_.win_full[n + 1] : 0;
  for (int n = 0; n < 320; n++) ft_.win_half_odd[n] = n + 1 < 320 ? ft_.win_half[n + 1] : 0;
  for (int n = 0; n < 64; n++) {
    int64_t g = 0;
    for (int j = 0; j < 5; j++) g += std::abs(int(ft_.ana_window[n + 64 * j]));
    if (g > ft_.ana_gain) ft_.ana_gain = g;
  }
  ft_.ready = true;
}

// The complex analysis's transforms (below) of the folded slots u of slots l0 .. l0 + GROUP - 1.
void analysis_hq_group(const int32_t (*u)[64], int l0, int32_t (*re_out)[LOW], int32_t (*im_out)[LOW]) {
#if defined(__x86_64__)
  if (aacdec_avx2) return analysis_hq_group_avx2(u, l0, re_out, im_out);
#endif
  for (int j = 0; j < GROUP; j++) {
    int32_t ar[64], ai[64];
    for (int n = 0; n < 64; n++) {
      ar[n] = round31(int64_t(u[j][n]) * ft_.ana_pre[n][0]);
      ai[n] = round31(int64_t(u[j][n]) * ft_.ana_pre[n][1]);
    }
    fft_fix(ar, ai, 64);
    for (int k = 0; k < LOW; k++) {
      re_out[l0 + j][k] = cmul_re(ar[k], ai[k], ft_.ana_post[k]);
      im_out[l0 + j][k] = cmul_im(ar[k], ai[k], ft_.ana_post[k]);
    }
  }
}

// The real analysis's transforms (below) of the folded slots u of slots l0 .. l0 + GROUP - 1.
void analysis_lp_group(const int32_t (*u)[64], int l0, int32_t (*re_out)[LOW]) {
#if defined(__x86_64__)
  if (aacdec_avx2) return analysis_lp_group_avx2(u, l0, re_out);
#endif
  for (int j = 0; j < GROUP; j++) {
    const int32_t* uj = u[j];
    int32_t t[32];
    t[0] = uj[48];
    for (int m = 1; m < 16; m++) t[m] = uj[48 + m] + uj[48 - m];
    t[16] = uj[32] - uj[0];
    for (int m = 17; m < 32; m++) t[m] = uj[48 - m] - uj[m - 16];
    t[0] *= 2;
    int32_t wr[32], wi[32];
    for (int p = 0; p < 32; p++) {
      int64_t a = t[p], b = p ? t[32 - p] : 0;
      wr[p] = round31(ft_.lp_ana_pre[p][0] * a + ft_.lp_ana_pre[p][1] * b);
      wi[p] = round31(ft_.lp_ana_pre[p][1] * a - ft_.lp_ana_pre[p][0] * b);
    }
    fft_fix(wr, wi, 32);
    int32_t* re = re_out[l0 + j];
    for (int k = 0; k < 16; k++) {
      re[2 * k] = wr[k];
      re[2 * k + 1] = wr[31 - k];
    }
  }
}

// 32 slots of 32 new core samples each into xlow rows T_HFGEN.., complex. The core's sample s stands for
// s / 2^15 of a 16-bit step; the fold's sum carries the window's Q15, and the post-twiddle's factor 2 goes
// into the exponent. The slots' transforms run GROUP at a time: X(k) = 2 e^(-i pi (k + 0.5) / 128) * sum
// of u(n) e^(i pi n / 64) e^(i 2 pi k n / 64).
SBR_VEC int qmf_analysis_hq(channel_t* c, const int32_t* in, int32_t (*re_out)[LOW], int32_t (*im_out)[LOW]) {
  int sh = analysis_begin(c, in);
  alignas(32) int32_t u[GROUP][64];
  for (int l0 = 0; l0 < SLOTS; l0 += GROUP) {
    for (int j = 0; j < GROUP; j++) analysis_fold(analysis_line(l0 + j), sh, u[j]);
    analysis_hq_group(u, l0, re_out, im_out);
  }
  analysis_end(c);
  return sh - 30 + 1;
}

// The real (cosine-modulated) analysis: X(k) = 2 sum of u(n) cos(pi (k + 0.5) (2n - 96) / 64). With
// m = n - 48 folded into 0..31 by the cosine's symmetries it is 2 sum of t(m) cos(pi (2k + 1) m / 64), a
// cosine transform of the third kind: the inverse of the second kind's reordered transform, through one
// 32-point transform of e^(i pi p / 64) (t(p) - i t(32 - p)) (t(0) doubled, t(32) = 0), whose real parts
// are the even bands upwards and the odd bands downwards. The fold's inputs get one more bit of room for
// the sums of two of them.
SBR_VEC int qmf_analysis_lp(channel_t* c, const int32_t* in, int32_t (*re_out)[LOW], int32_t (*)[LOW]) {
  int sh = analysis_begin(c, in) + 1;
  alignas(32) int32_t u[GROUP][64];
  for (int l0 = 0; l0 < SLOTS; l0 += GROUP) {
    for (int j = 0; j < GROUP; j++) analysis_fold(analysis_line(l0 + j), sh, u[j]);
    analysis_lp_group(u, l0, re_out);
  }
  analysis_end(c);
  return sh - 30;
}

// The 64-band complex synthesis's transforms (below) of slots l0 .. l0 + GROUP - 1 into their vectors v.
void synthesis_full_group(const qmf_fix_t* x, int l0, int sh, int to_vec, int32_t* const* v) {
#if defined(__x86_64__)
  if (aacdec_avx2) return synthesis_full_group_avx2(x, l0, sh, to_vec, v);
#endif
  int64_t rnd = sh ? int64_t(1) << (sh - 1) : 0;
  for (int j = 0; j < GROUP; j++) {
    const int32_t* xr = x->re[l0 + j];
    const int32_t* xi = x->im[l0 + j];
    int32_t a[64], b[64], cr[32], ci[32], sr[32], si[32];
    for (int k = 0; k < BANDS; k++) {
      a[k] = int32_t((xr[k] + rnd) >> sh);
      b[k] = int32_t((xi[k] + rnd) >> sh);
    }
    for (int p = 0; p < 32; p++) {
      const int32_t* w = ft_.dct_pre[p];
      int64_t a0 = a[2 * p], a1 = a[63 - 2 * p], b0 = b[63 - 2 * p], b1 = b[2 * p];
      cr[p] = round31(a0 * w[0] + a1 * w[1]);
      ci[p] = round31(a0 * w[1] - a1 * w[0]);
      sr[p] = round31(b0 * w[0] + b1 * w[1]);
      si[p] = round31(b0 * w[1] - b1 * w[0]);
    }
    fft_fix(cr, ci, 32);
    fft_fix(sr, si, 32);
    int32_t* o = v[j];
    for (int q = 0; q < 32; q++) {
      const int32_t* u = ft_.dct_post[q];
      // each below 2^28 (the transform's outputs), so their sums and differences fit
      int32_t c_re = cmul_re(cr[q], ci[q], u), c_im = cmul_im(cr[q], ci[q], u);
      int32_t s_re = cmul_re(sr[q], si[q], u), s_im = cmul_im(sr[q], si[q], u);
      o[2 * q] = shift_sat(s_re - c_re, to_vec);
      o[127 - 2 * q] = shift_sat(s_re + c_re, to_vec);
      o[63 - 2 * q] = shift_sat(-s_im - c_im, to_vec);
      o[64 + 2 * q] = shift_sat(c_im - s_im, to_vec);
    }
  }
}

// The 32-band complex synthesis's transform (the 32-band form below) of slots l0 .. l0 + GROUP - 1 into
// their vectors v.
void synthesis_half_group(const qmf_fix_t* x, int l0, int sh, int to_vec, int32_t* const* v) {
#if defined(__x86_64__)
  if (aacdec_avx2) return synthesis_half_group_avx2(x, l0, sh, to_vec, v);
#endif
  int64_t rnd = sh ? int64_t(1) << (sh - 1) : 0;
  for (int j = 0; j < GROUP; j++) {
    const int32_t* xr = x->re[l0 + j];
    const int32_t* xi = x->im[l0 + j];
    int32_t cr[64], ci[64];
    for (int k = 0; k < 64; k++) {
      if (k >= LOW) {
        cr[k] = ci[k] = 0;
        continue;
      }
      int32_t a = int32_t((xr[k] + rnd) >> sh), b = int32_t((xi[k] + rnd) >> sh);
      cr[k] = cmul_re(a, b, ft_.half_pre[k]);
      ci[k] = cmul_im(a, b, ft_.half_pre[k]);
    }
    fft_fix(cr, ci, 64);
    for (int n = 0; n < 64; n++)
      v[j][n] = shift_sat(int64_t(cr[n]) * ft_.half_post[n][0] - int64_t(ci[n]) * ft_.half_post[n][1], to_vec - 31);
  }
}

// The complex synthesis of a frame, GROUP slots at a time, into 64 (or 32 for same-rate output) samples
// a slot. The 64-band form: v(n) = Re{ sum of X(k) e^(i pi (k + 0.5) (2n - 255) / 128) } / 64 is, with
// C the cosine transform of the fourth kind (cos(pi (k + 0.5) (m + 0.5) / 64)) of the real parts and S
// the sine one of the imaginary parts, (S(n) - C(n)) / 64 for n < 64 and (S(127 - n) + C(127 - n)) / 64
// above. S(m) is (-1)^m times C of the imaginary parts reversed, and each C of 64 values is one 32-point
// transform of e^(i pi (p + 1/4) / 64) (x(2p) - i x(63 - 2p)), turned by e^(i pi q / 64) after: its real
// part is C(2q), its imaginary part C(63 - 2q). The 32-band form: v(n) = Re{ e^(i pi n / 64) * sum of
// Z(k) e^(i 2 pi k n / 64) }, Z(k) = X(k) e^(-i pi (k + 0.5) 127.5 / 64) / 64 for the 32 bands.
SBR_VEC void qmf_synthesis_hq(channel_t* c, const qmf_fix_t* x, bool half, int32_t* out) {
  int step = half ? 64 : 128;
  int sh = synthesis_headroom(x, true);
  // the transform's output in the vector's scale: the mantissa's exponent, less the 1/64
  int to_vec = x->exp + sh - 6 + SYN_FRAC;
  synthesis_begin(c, step);
  for (int l0 = 0; l0 < SLOTS; l0 += GROUP) {
    if (!half) {
      int32_t* v[GROUP];
      for (int j = 0; j < GROUP; j++) v[j] = synthesis_vector(l0 + j, step);
      synthesis_full_group(x, l0, sh, to_vec, v);
      for (int j = 0; j < GROUP; j++) window_full(synthesis_vector(l0 + j, step), out + (l0 + j) * 64);
      continue;
    }
    int32_t* v[GROUP];
    for (int j = 0; j < GROUP; j++) v[j] = synthesis_vector(l0 + j, step);
    synthesis_half_group(x, l0, sh, to_vec, v);
    for (int j = 0; j < GROUP; j++) window_half(v[j], out + (l0 + j) * 32);
  }
  synthesis_end(c, step);
}

// The real synthesis's transforms (below) of slots l0 .. l0 + 2 GROUP - 1 into their vectors v, n_b bands.
void synthesis_lp_group(const qmf_fix_t* x, int l0, int sh, int to_vec, int n_b, int32_t* const* v) {
#if defined(__x86_64__)
  if (aacdec_avx2) return synthesis_lp_group_avx2(x, l0, sh, to_vec, n_b, v);
#endif
  int64_t rnd = sh ? int64_t(1) << (sh - 1) : 0;
  const int32_t(*post)[2] = n_b == 32 ? ft_.lp_half_post : ft_.lp_syn_post;
  int h = n_b / 2, step = 2 * n_b;
  for (int j = 0; j < GROUP; j++) {
    const int32_t* xa = x->re[l0 + 2 * j];
    const int32_t* xb = x->re[l0 + 2 * j + 1];
    int32_t yr[64], yi[64];
    for (int m = 0; m < h; m++) {
      yr[m] = int32_t((xa[2 * m] + rnd) >> sh);
      yr[n_b - 1 - m] = int32_t((xa[2 * m + 1] + rnd) >> sh);
      yi[m] = int32_t((xb[2 * m] + rnd) >> sh);
      yi[n_b - 1 - m] = int32_t((xb[2 * m + 1] + rnd) >> sh);
    }
    fft_fix(yr, yi, n_b);
    int32_t z[2][64];
    for (int p = 0; p < n_b; p++) {
      // the transform's outputs lie below 2^28, so these sums fit
      int q = (n_b - p) & (n_b - 1);
      int32_t ar = yr[p] + yr[q], ai = yi[p] - yi[q];
      int32_t br = yi[p] + yi[q], bi = yr[q] - yr[p];
      z[0][p] = shift_sat(cmul_re(ar, ai, post[p]), to_vec);
      z[1][p] = shift_sat(cmul_re(br, bi, post[p]), to_vec);
    }
    for (int s = 0; s < 2; s++) {
      const int32_t* zs = z[s];
      int32_t* o = v[2 * j + s];
      for (int n = 0; n < h; n++) o[n] = zs[h - n];
      for (int n = h; n < h + n_b; n++) o[n] = zs[n - h];
      o[h + n_b] = 0;
      for (int n = h + n_b + 1; n < step; n++) o[n] = neg_sat(zs[step + h - n]);
    }
  }
}

// The real 64-band synthesis: v(n) = sum of X(k) cos(pi (k + 0.5) (2n - 64) / 128) / 32. With p = n - 32
// that is Z(p) = sum of X(k) cos(pi (2k + 1) p / 128), a cosine transform of the second kind, taken through
// one 64-point transform of the bands reordered (even ones up, odd ones down) and read for p = 0..63; the
// other n follow from Z(-p) = Z(p), Z(64) = 0 and Z(128 - p) = -Z(p). The 32-band form (same-rate output)
// is the same with (2n - 32) / 64 through a 32-point transform. The inputs being real, two slots share one
// complex transform, one in the real and one in the imaginary part, parted by the transform's symmetry
// (the halves of that parting and the 1/32 go into the exponent); GROUP such transforms run at a time.
SBR_VEC void qmf_synthesis_lp(channel_t* c, const qmf_fix_t* x, bool half, int32_t* out) {
  int n_b = half ? 32 : 64;   // bands, and the transform's length
  int step = 2 * n_b;
  int sh = synthesis_headroom(x, false);
  int to_vec = x->exp + sh - 1 - 5 + SYN_FRAC;
  synthesis_begin(c, step);
  for (int l0 = 0; l0 < SLOTS; l0 += 2 * GROUP) {
    int32_t* v[2 * GROUP];
    for (int j = 0; j < 2 * GROUP; j++) v[j] = synthesis_vector(l0 + j, step);
    synthesis_lp_group(x, l0, sh, to_vec, n_b, v);
    for (int j = 0; j < 2 * GROUP; j++) {
      if (half)
        window_half(v[j], out + (l0 + j) * 32);
      else
        window_full(v[j], out + (l0 + j) * 64);
    }
  }
  synthesis_end(c, step);
}

}   // namespace sbrdec
