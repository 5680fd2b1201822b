// AAC decoder filter bank: inverse MDCT of the long window or the eight short windows (a DCT-IV through a
// half-length complex FFT in block floating point), windowing with the sine and KBD shapes, and overlap-add
// with the previous frame, whose contribution is kept in folded form (512 values per channel).
//
// Work-buffer samples are 16-bit PCM values times 2^15.
#include <utility>

#include "aacdec_internal.h"
#include "aacdec_tables.h"
#include "aacdec_vec.h"

namespace {

constexpr int LONG_M = 1024;
constexpr int SHORT_M = 128;
constexpr int FLAT = 448;   // samples of zeros / ones around the short slope of the transition windows

int32_t fft_buf[2 * 512];
int32_t short_time[2048];

inline uint32_t mag(int32_t v) { return uint32_t(v ^ (v >> 31)); }

// Largest component magnitude, as an OR (enough to find the top bit in use).
inline uint32_t magnitude_or(const int32_t* v, int n) {
  uint32_t m = 0;
  for (int i = 0; i < n; i++) m |= mag(v[i]);
  return m;
}

uint16_t bitrev512[512];
uint16_t bitrev64[64];
bool bitrev_built;

void build_bitrev() {
  for (int i = 0; i < 512; i++) {
    int r = 0;
    for (int b = 0; b < 9; b++) r |= ((i >> b) & 1) << (8 - b);
    bitrev512[i] = uint16_t(r);
  }
  for (int i = 0; i < 64; i++) {
    int r = 0;
    for (int b = 0; b < 6; b++) r |= ((i >> b) & 1) << (5 - b);
    bitrev64[i] = uint16_t(r);
  }
  bitrev_built = true;
}

// Halvings needed before two radix-2 stages: together they can grow a component 5.3 times, so the inputs
// must stay below 2^28.
inline int pair_shift(uint32_t mo) {
  int bits = 32 - aacdec_clz32(mo);
  return bits > 28 ? bits - 28 : 0;
}

inline void cmul(int32_t xr, int32_t xi, int64_t wr, int64_t wi, int32_t* r, int32_t* i) {
  *r = int32_t((xr * wr - xi * wi) >> 31);
  *i = int32_t((xr * wi + xi * wr) >> 31);
}

// Complex FFT of n = 512 or 64 points (interleaved re, im), its input already in bit-reversed order with
// `mo` the OR of its magnitudes. Radix-2 stages run in pairs (one pass over the data for two stages, the
// second stage's odd twiddle being the first's times -i); before each pass the inputs are halved as often as
// the headroom of the pass needs. Returns the number of halvings; *out_mo gets the OR of the output
// magnitudes.
int fft_portable(int32_t* z, int n, uint32_t mo, uint32_t* out_mo) {
  int log2n = n == 512 ? 9 : 6;
  int stride = 512 / n;
  int shifts = 0;
  for (int s = 1; s + 1 <= log2n; s += 2) {
    int h = 1 << (s - 1);
    int sh = pair_shift(mo);
    shifts += sh;
    uint32_t acc = 0;
    int t1 = (n >> s) * stride, t2 = (n >> (s + 1)) * stride;
    for (int j = 0; j < h; j++) {
      int64_t w1r = aacdec_fft_twiddle[j * t1][0], w1i = aacdec_fft_twiddle[j * t1][1];
      int64_t w2r = aacdec_fft_twiddle[j * t2][0], w2i = aacdec_fft_twiddle[j * t2][1];
      for (int k = j; k < n; k += 4 * h) {
        int32_t *p0 = z + 2 * k, *p1 = p0 + 2 * h, *p2 = p0 + 4 * h, *p3 = p0 + 6 * h;
        int32_t x0r = p0[0] >> sh, x0i = p0[1] >> sh, x1r = p1[0] >> sh, x1i = p1[1] >> sh;
        int32_t x2r = p2[0] >> sh, x2i = p2[1] >> sh, x3r = p3[0] >> sh, x3i = p3[1] >> sh;
        int32_t ar, ai, br, bi;
        if (s == 1) {
          ar = x1r;
          ai = x1i;
          br = x3r;
          bi = x3i;
        } else {
          cmul(x1r, x1i, w1r, w1i, &ar, &ai);
          cmul(x3r, x3i, w1r, w1i, &br, &bi);
        }
        int32_t y0r = x0r + ar, y0i = x0i + ai, y1r = x0r - ar, y1i = x0i - ai;
        int32_t y2r = x2r + br, y2i = x2i + bi, y3r = x2r - br, y3i = x2i - bi;
        int32_t ur, ui, vr, vi;
        if (s == 1) {
          ur = y2r;
          ui = y2i;
          vr = y3r;
          vi = y3i;
        } else {
          cmul(y2r, y2i, w2r, w2i, &ur, &ui);
          cmul(y3r, y3i, w2r, w2i, &vr, &vi);
        }
        // times -i
        int32_t v2r = vi, v2i = -vr;
        int32_t z0r = y0r + ur, z0i = y0i + ui, z2r = y0r - ur, z2i = y0i - ui;
        int32_t z1r = y1r + v2r, z1i = y1i + v2i, z3r = y1r - v2r, z3i = y1i - v2i;
        p0[0] = z0r;
        p0[1] = z0i;
        p1[0] = z1r;
        p1[1] = z1i;
        p2[0] = z2r;
        p2[1] = z2i;
        p3[0] = z3r;
        p3[1] = z3i;
        acc |= mag(z0r) | mag(z0i) | mag(z1r) | mag(z1i) | mag(z2r) | mag(z2i) | mag(z3r) | mag(z3i);
      }
    }
    mo = acc;
  }
  if (log2n & 1) {
    // The last, single radix-2 stage.
    int half = n / 2;
    int sh = (mo >> 29) ? 1 : 0;
    shifts += sh;
    uint32_t acc = 0;
    for (int j = 0; j < half; j++) {
      int64_t wr = aacdec_fft_twiddle[j * stride][0], wi = aacdec_fft_twiddle[j * stride][1];
      int32_t *a = z + 2 * j, *b = a + 2 * half;
      int32_t ar = a[0] >> sh, ai = a[1] >> sh, tr, ti;
      cmul(b[0] >> sh, b[1] >> sh, wr, wi, &tr, &ti);
      int32_t a0 = ar + tr, a1 = ai + ti, b0 = ar - tr, b1 = ai - ti;
      a[0] = a0;
      a[1] = a1;
      b[0] = b0;
      b[1] = b1;
      acc |= mag(a0) | mag(a1) | mag(b0) | mag(b1);
    }
    mo = acc;
  }
  *out_mo = mo;
  return shifts;
}

#if defined(__x86_64__)
using namespace aacdec_vec;

// The same passes with AVX2, four complex values a vector (interleaved re, im as eight 32-bit lanes). Every
// product, sum and shift is the one the portable form makes, in the same width, so the values are
// identical; only the order of the independent butterflies of a pass differs.

// The twiddles of a pass pair starting at stage s = 3, 5, 7, per butterfly j < 2^(s-1): w1[j] of the first
// stage (table step 512 >> s, the same for both sizes), w2[j] of the second (step 256 >> s).
struct pass_twiddles_t {
  alignas(32) int32_t w1[64][2];
  alignas(32) int32_t w2[64][2];
};
pass_twiddles_t pass_tw[3];   // s = 3, 5, 7
bool pass_tw_built;

void build_pass_twiddles() {
  for (int p = 0; p < 3; p++) {
    int s = 3 + 2 * p, h = 1 << (s - 1);
    for (int j = 0; j < h; j++)
      for (int c = 0; c < 2; c++) {
        pass_tw[p].w1[j][c] = aacdec_fft_twiddle[j * (512 >> s)][c];
        pass_tw[p].w2[j][c] = aacdec_fft_twiddle[j * (256 >> s)][c];
      }
  }
  pass_tw_built = true;
}

// Four complex Q31 products: (xr wr - xi wi) >> 31 and (xr wi + xi wr) >> 31 from exact 64-bit sums, each
// truncated to its low 32 bits as the portable form's int32_t conversion does.
AACDEC_AVX2 inline __m256i cmul4(__m256i x, __m256i w) {
  __m256i xi = _mm256_srli_epi64(x, 32), wi = _mm256_srli_epi64(w, 32);
  __m256i re = _mm256_sub_epi64(_mm256_mul_epi32(x, w), _mm256_mul_epi32(xi, wi));
  __m256i im = _mm256_add_epi64(_mm256_mul_epi32(x, wi), _mm256_mul_epi32(xi, w));
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 31), _mm256_slli_epi64(im, 1), 0xaa);
}

// Times -i: (im, -re).
AACDEC_AVX2 inline __m256i neg_i4(__m256i v) {
  return _mm256_sign_epi32(_mm256_shuffle_epi32(v, 0xb1), _mm256_set_epi32(-1, 1, -1, 1, -1, 1, -1, 1));
}

AACDEC_AVX2 int fft_avx2(int32_t* z, int n, uint32_t mo, uint32_t* out_mo) {
  if (!pass_tw_built) build_pass_twiddles();
  int log2n = n == 512 ? 9 : 6;
  int shifts = 0;
  // Stages 1 and 2: a group of four consecutive values is one vector, no twiddles.
  {
    int sh = pair_shift(mo);
    shifts += sh;
    __m128i c = _mm_cvtsi32_si128(sh);
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < n; k += 4) {
      __m256i g = _mm256_sra_epi32(load8(z + 2 * k), c);   // x0 x1 x2 x3
      __m256i p = _mm256_permute4x64_epi64(g, 0xb1);       // x1 x0 x3 x2
      // y0 = x0 + x1, y1 = x0 - x1, y2 = x2 + x3, y3 = x2 - x3
      __m256i y = _mm256_blend_epi32(_mm256_add_epi32(g, p), _mm256_sub_epi32(p, g), 0xcc);
      y = _mm256_blend_epi32(y, neg_i4(y), 0xc0);      // y3 times -i
      __m256i q = _mm256_permute4x64_epi64(y, 0x4e);   // y2 y3' y0 y1
      __m256i r = _mm256_blend_epi32(_mm256_add_epi32(y, q), _mm256_sub_epi32(q, y), 0xf0);
      store8(z + 2 * k, r);
      acc = _mm256_or_si256(acc, mag8(r));
    }
    mo = or_lanes(acc);
  }
  for (int s = 3; s + 1 <= log2n; s += 2) {
    int h = 1 << (s - 1);
    const pass_twiddles_t& tw = pass_tw[(s - 3) / 2];
    int sh = pair_shift(mo);
    shifts += sh;
    __m128i c = _mm_cvtsi32_si128(sh);
    __m256i acc = _mm256_setzero_si256();
    for (int b = 0; b < n; b += 4 * h)
      for (int j = 0; j < h; j += 4) {
        int32_t *p0 = z + 2 * (b + j), *p1 = p0 + 2 * h, *p2 = p0 + 4 * h, *p3 = p0 + 6 * h;
        __m256i w1 = load8(tw.w1[j]), w2 = load8(tw.w2[j]);
        __m256i x0 = _mm256_sra_epi32(load8(p0), c), x1 = _mm256_sra_epi32(load8(p1), c);
        __m256i x2 = _mm256_sra_epi32(load8(p2), c), x3 = _mm256_sra_epi32(load8(p3), c);
        __m256i a = cmul4(x1, w1), bb = cmul4(x3, w1);
        __m256i y0 = _mm256_add_epi32(x0, a), y1 = _mm256_sub_epi32(x0, a);
        __m256i y2 = _mm256_add_epi32(x2, bb), y3 = _mm256_sub_epi32(x2, bb);
        __m256i u = cmul4(y2, w2), v = neg_i4(cmul4(y3, w2));
        __m256i z0 = _mm256_add_epi32(y0, u), z2 = _mm256_sub_epi32(y0, u);
        __m256i z1 = _mm256_add_epi32(y1, v), z3 = _mm256_sub_epi32(y1, v);
        store8(p0, z0);
        store8(p1, z1);
        store8(p2, z2);
        store8(p3, z3);
        acc = _mm256_or_si256(
            acc, _mm256_or_si256(_mm256_or_si256(mag8(z0), mag8(z1)), _mm256_or_si256(mag8(z2), mag8(z3))));
      }
    mo = or_lanes(acc);
  }
  if (log2n & 1) {
    int half = n / 2;
    int sh = (mo >> 29) ? 1 : 0;
    shifts += sh;
    __m128i c = _mm_cvtsi32_si128(sh);
    __m256i acc = _mm256_setzero_si256();
    for (int j = 0; j < half; j += 4) {
      int32_t *a = z + 2 * j, *b = a + 2 * half;
      __m256i x = _mm256_sra_epi32(load8(a), c);
      __m256i t = cmul4(_mm256_sra_epi32(load8(b), c), load8(aacdec_fft_twiddle[j]));
      __m256i a2 = _mm256_add_epi32(x, t), b2 = _mm256_sub_epi32(x, t);
      store8(a, a2);
      store8(b, b2);
      acc = _mm256_or_si256(acc, _mm256_or_si256(mag8(a2), mag8(b2)));
    }
    mo = or_lanes(acc);
  }
  *out_mo = mo;
  return shifts;
}
#endif

int fft(int32_t* z, int n, uint32_t mo, uint32_t* out_mo) {
#if defined(__x86_64__)
  if (aacdec_avx2) return fft_avx2(z, n, mo, out_mo);
#endif
  return fft_portable(z, n, mo, out_mo);
}

// DCT-IV of x[0..m) into u[0..m) (u may be x): the true transform is u * 2^returned shift.
int dct4_portable(const int32_t* x, int32_t* u, int m) {
  if (!bitrev_built) build_bitrev();
  const int32_t(*pre)[2] = m == LONG_M ? aacdec_pre_long : aacdec_pre_short;
  const int32_t(*post)[2] = m == LONG_M ? aacdec_post_long : aacdec_post_short;
  const uint16_t* rev = m == LONG_M ? bitrev512 : bitrev64;
  int k = m / 2;
  // Normalise the input to [2^28, 2^29) so the rotations cannot overflow.
  uint32_t mo = magnitude_or(x, m);
  if (mo == 0) {
    for (int i = 0; i < m; i++) u[i] = 0;
    return 0;
  }
  int norm = aacdec_clz32(mo) - 3;
  int lsh = norm > 0 ? norm : 0, rsh = norm < 0 ? -norm : 0;
  int32_t* z = fft_buf;
  uint32_t zo = 0;
  for (int i = 0; i < k; i++) {
    int32_t re = (x[2 * i] >> rsh) << lsh, im = (x[m - 1 - 2 * i] >> rsh) << lsh;
    int64_t c = pre[i][0], s = pre[i][1];
    int32_t zr = int32_t((re * c - im * s) >> 31);
    int32_t zi = int32_t((re * s + im * c) >> 31);
    int32_t* d = z + 2 * rev[i];
    d[0] = zr;
    d[1] = zi;
    zo |= mag(zr) | mag(zi);
  }
  uint32_t fo;
  int shift = fft(z, k, zo, &fo) - norm;
  int sh = (fo >> 29) ? 1 : 0;
  shift += sh;
  for (int i = 0; i < k; i++) {
    int32_t re = z[2 * i] >> sh, im = z[2 * i + 1] >> sh;
    int64_t c = post[i][0], s = post[i][1];
    u[2 * i] = int32_t((re * c - im * s) >> 31);
    u[m - 1 - 2 * i] = -int32_t((re * s + im * c) >> 31);
  }
  return shift;
}

#if defined(__x86_64__)
AACDEC_AVX2 int dct4_avx2(const int32_t* x, int32_t* u, int m) {
  if (!bitrev_built) build_bitrev();
  const int32_t(*pre)[2] = m == LONG_M ? aacdec_pre_long : aacdec_pre_short;
  const int32_t(*post)[2] = m == LONG_M ? aacdec_post_long : aacdec_post_short;
  const uint16_t* rev = m == LONG_M ? bitrev512 : bitrev64;
  int k = m / 2;
  __m256i acc = _mm256_setzero_si256();
  for (int i = 0; i < m; i += 8) acc = _mm256_or_si256(acc, mag8(load8(x + i)));
  uint32_t mo = or_lanes(acc);
  if (mo == 0) {
    for (int i = 0; i < m; i++) u[i] = 0;
    return 0;
  }
  int norm = aacdec_clz32(mo) - 3;
  __m128i lsh = _mm_cvtsi32_si128(norm > 0 ? norm : 0), rsh = _mm_cvtsi32_si128(norm < 0 ? -norm : 0);
  int32_t* z = fft_buf;
  // Value i of the rotation takes x[2i] (the even lanes of a load from x + 2i) and x[m - 1 - 2i] (the odd
  // lanes of a load ending there, reversed), and goes to its bit-reversed place.
  const __m256i odd_reversed = _mm256_setr_epi32(7, 0, 5, 0, 3, 0, 1, 0);
  acc = _mm256_setzero_si256();
  for (int i = 0; i < k; i += 4) {
    __m256i re = _mm256_sll_epi32(_mm256_sra_epi32(load8(x + 2 * i), rsh), lsh);
    __m256i im = _mm256_sll_epi32(_mm256_sra_epi32(load8(x + m - 8 - 2 * i), rsh), lsh);
    im = _mm256_permutevar8x32_epi32(im, odd_reversed);
    __m256i r = cmul4(_mm256_blend_epi32(re, _mm256_slli_epi64(im, 32), 0xaa), load8(pre[i]));
    acc = _mm256_or_si256(acc, mag8(r));
    alignas(32) int64_t v[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(v), r);
    for (int q = 0; q < 4; q++) memcpy(z + 2 * rev[i + q], &v[q], 8);
  }
  uint32_t fo;
  int shift = fft_avx2(z, k, or_lanes(acc), &fo) - norm;
  int sh = (fo >> 29) ? 1 : 0;
  shift += sh;
  __m128i c = _mm_cvtsi32_si128(sh);
  for (int i = 0; i < k; i += 4) store8(z + 2 * i, cmul4(_mm256_sra_epi32(load8(z + 2 * i), c), load8(post[i])));
  // u[2i] is the real part of value i, u[m - 1 - 2i] minus its imaginary part: eight outputs from the
  // reals of values i.. and the imaginaries of values k - 4 - i.., reversed.
  const __m256i pick = _mm256_setr_epi32(0, 7, 0, 5, 0, 3, 0, 1);
  for (int i = 0; i < k; i += 4) {
    __m256i im = _mm256_sub_epi32(_mm256_setzero_si256(), load8(z + 2 * (k - 4 - i)));
    store8(u + 2 * i, _mm256_blend_epi32(load8(z + 2 * i), _mm256_permutevar8x32_epi32(im, pick), 0xaa));
  }
  return shift;
}
#endif

int dct4(const int32_t* x, int32_t* u, int m) {
#if defined(__x86_64__)
  if (aacdec_avx2) return dct4_avx2(x, u, m);
#endif
  return dct4_portable(x, u, m);
}

// u * 2^shift, saturated when it grows, rounded when it shrinks.
void scale_portable(int32_t* u, int m, int shift) {
  if (shift > 0) {
    for (int i = 0; i < m; i++) u[i] = aacdec_shift_sat(u[i], shift);
  } else if (shift < 0) {
    int d = -shift;
    if (d > 31) {
      for (int i = 0; i < m; i++) u[i] = 0;
    } else {
      int64_t half = int64_t(1) << (d - 1);
      for (int i = 0; i < m; i++) u[i] = int32_t((int64_t(u[i]) + half) >> d);
    }
  }
}

#if defined(__x86_64__)
// The same in 32-bit lanes: a left shift saturates where shifting back does not restore the value (a shift
// of 32 or more leaves only zero), and (v + 2^(d-1)) >> d is (v >> d) plus bit d - 1 of v.
AACDEC_AVX2 void scale_avx2(int32_t* u, int m, int shift) {
  if (shift > 0) {
    __m128i c = _mm_cvtsi32_si128(shift);
    for (int i = 0; i < m; i += 8) {
      __m256i v = load8(u + i), y = _mm256_sll_epi32(v, c);
      __m256i kept = _mm256_cmpeq_epi32(_mm256_sra_epi32(y, c), v);
      store8(u + i, _mm256_blendv_epi8(limit_of(v), y, kept));
    }
  } else if (shift < 0) {
    int d = -shift;
    if (d > 31) {
      for (int i = 0; i < m; i++) u[i] = 0;
      return;
    }
    __m128i c = _mm_cvtsi32_si128(d), c1 = _mm_cvtsi32_si128(d - 1);
    for (int i = 0; i < m; i += 8) store8(u + i, round_shift8(load8(u + i), c, c1));
  }
}
#endif

// Transform one block and scale it to work-buffer units: DCT-IV * 2/N * 2^15 with N = 2m.
void imdct_block(const int32_t* x, int32_t* u, int m, int win_exp) {
  if (win_exp == AACDEC_EXP_SILENT) {
    for (int i = 0; i < m; i++) u[i] = 0;
    return;
  }
  int shift = dct4(x, u, m) + win_exp + (m == LONG_M ? 5 : 8);
#if defined(__x86_64__)
  if (aacdec_avx2) return scale_avx2(u, m, shift);
#endif
  scale_portable(u, m, shift);
}

// Saturated work-buffer values reach -2^31, whose negation does not exist.
inline int32_t neg_sat(int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; }

inline int32_t add_sat(int32_t a, int32_t b) { return aacdec_sat32(int64_t(a) + b); }

const int32_t* long_rise(int shape) { return shape ? aac_kbd_long : aac_sine_long; }

const int32_t* short_rise(int shape) { return shape ? aac_kbd_short : aac_sine_short; }

// First half of the time signal of a block from its DCT-IV u (m values): sample n of 0..m-1.
inline int32_t first_half(const int32_t* u, int m, int n) {
  return n < m / 2 ? u[n + m / 2] : neg_sat(u[3 * m / 2 - 1 - n]);
}

// Second half, sample n of 0..m-1, from the folded values u[0..m/2).
inline int32_t second_half(const int32_t* u, int m, int n) {
  return n < m / 2 ? neg_sat(u[m / 2 - 1 - n]) : neg_sat(u[n - m / 2]);
}

// The previous frame's contribution to output sample n (0..1023).
inline int32_t previous_part(const aacdec_overlap_t* ov, int n) {
  const int32_t* buf = ov->buf;
  if (ov->prev_seq == AAC_EIGHT_SHORT) {
    if (n < FLAT) return buf[n];
    if (n < FLAT + SHORT_M)
      return aacdec_mulq31(second_half(buf + FLAT, SHORT_M, n - FLAT),
                           short_rise(ov->prev_shape)[SHORT_M - 1 - (n - FLAT)]);
    return 0;
  }
  int32_t y = second_half(buf, LONG_M, n);
  if (ov->prev_seq == AAC_LONG_START) {
    if (n < FLAT) return y;
    if (n < FLAT + SHORT_M) return aacdec_mulq31(y, short_rise(ov->prev_shape)[SHORT_M - 1 - (n - FLAT)]);
    return 0;
  }
  return aacdec_mulq31(y, long_rise(ov->prev_shape)[LONG_M - 1 - n]);
}

// Output of a long block between two long slopes: the previous block's second half on the falling slope
// plus this block's first half on the rising one.
void overlap_long_portable(int32_t* pcm, const int32_t* buf, const int32_t* u, const int32_t* fall,
                           const int32_t* rise) {
  for (int n = 0; n < LONG_M / 2; n++) {
    int32_t prev = aacdec_mulq31(neg_sat(buf[LONG_M / 2 - 1 - n]), fall[LONG_M - 1 - n]);
    pcm[n] = add_sat(prev, aacdec_mulq31(u[n + LONG_M / 2], rise[n]));
  }
  for (int n = LONG_M / 2; n < LONG_M; n++) {
    int32_t prev = aacdec_mulq31(neg_sat(buf[n - LONG_M / 2]), fall[LONG_M - 1 - n]);
    pcm[n] = add_sat(prev, aacdec_mulq31(neg_sat(u[3 * LONG_M / 2 - 1 - n]), rise[n]));
  }
}

#if defined(__x86_64__)
AACDEC_AVX2 void overlap_long_avx2(int32_t* pcm, const int32_t* buf, const int32_t* u, const int32_t* fall,
                                   const int32_t* rise) {
  for (int n = 0; n < LONG_M / 2; n += 8) {
    __m256i prev =
        mulq31_8(neg_sat8(reverse8(load8(buf + LONG_M / 2 - 8 - n))), reverse8(load8(fall + LONG_M - 8 - n)));
    store8(pcm + n, add_sat8(prev, mulq31_8(load8(u + n + LONG_M / 2), load8(rise + n))));
  }
  for (int n = LONG_M / 2; n < LONG_M; n += 8) {
    __m256i prev = mulq31_8(neg_sat8(load8(buf + n - LONG_M / 2)), reverse8(load8(fall + LONG_M - 8 - n)));
    __m256i cur = mulq31_8(neg_sat8(reverse8(load8(u + 3 * LONG_M / 2 - 8 - n))), load8(rise + n));
    store8(pcm + n, add_sat8(prev, cur));
  }
}
#endif

void overlap_long(int32_t* pcm, const int32_t* buf, const int32_t* u, const int32_t* fall, const int32_t* rise) {
#if defined(__x86_64__)
  if (aacdec_avx2) return overlap_long_avx2(pcm, buf, u, fall, rise);
#endif
  overlap_long_portable(pcm, buf, u, fall, rise);
}

void long_path(aacdec_overlap_t* ov, aacdec_stream_t* s, int32_t* pcm) {
  int32_t* u = s->spec;   // transformed in place
  imdct_block(s->spec, u, LONG_M, s->sect->win_exp[0]);
  int seq = s->ics.window_sequence;
  const int32_t* lrise = long_rise(ov->prev_shape);
  const int32_t* srise = short_rise(ov->prev_shape);
  if (ov->prev_seq != AAC_EIGHT_SHORT && ov->prev_seq != AAC_LONG_START && seq != AAC_LONG_STOP) {
    // The common case, both halves on full long slopes.
    overlap_long(pcm, ov->buf, u, long_rise(ov->prev_shape), lrise);
  } else {
    for (int n = 0; n < LONG_M; n++) {
      int32_t cur = first_half(u, LONG_M, n);
      if (seq == AAC_LONG_STOP) {
        if (n < FLAT)
          cur = 0;
        else if (n < FLAT + SHORT_M)
          cur = aacdec_mulq31(cur, srise[n - FLAT]);
      } else {
        cur = aacdec_mulq31(cur, lrise[n]);
      }
      pcm[n] = add_sat(previous_part(ov, n), cur);
    }
  }
  for (int i = 0; i < LONG_M / 2; i++) ov->buf[i] = u[i];
}

void short_path(aacdec_overlap_t* ov, aacdec_stream_t* s, int32_t* pcm) {
  int32_t* t = short_time;
  memset(t, 0, sizeof(short_time));
  int shape = s->ics.window_shape;
  const int32_t* cur_rise = short_rise(shape);
  int32_t* w7 = nullptr;
  for (int w = 0; w < 8; w++) {
    int32_t* u = s->spec + w * SHORT_M;
    imdct_block(u, u, SHORT_M, s->sect->win_exp[w]);
    const int32_t* rise = w == 0 ? short_rise(ov->prev_shape) : cur_rise;
    int32_t* dst = t + FLAT + w * SHORT_M;
    for (int n = 0; n < SHORT_M; n++) dst[n] = add_sat(dst[n], aacdec_mulq31(first_half(u, SHORT_M, n), rise[n]));
    if (w == 7) {
      w7 = u;
      break;
    }
    for (int n = 0; n < SHORT_M; n++)
      dst[SHORT_M + n] =
          add_sat(dst[SHORT_M + n], aacdec_mulq31(second_half(u, SHORT_M, n), cur_rise[SHORT_M - 1 - n]));
  }
  for (int n = 0; n < LONG_M; n++) pcm[n] = add_sat(previous_part(ov, n), t[n]);
  for (int n = 0; n < FLAT; n++) ov->buf[n] = t[LONG_M + n];
  for (int n = 0; n < SHORT_M / 2; n++) ov->buf[FLAT + n] = w7[n];
}

}   // namespace

int aacdec_dct4(const int32_t* x, int32_t* u, int m) { return dct4(x, u, m); }

namespace {

bool host_avx2() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}   // namespace

bool aacdec_avx2 = host_avx2();

void aacdec_select_portable(bool portable) { aacdec_avx2 = !portable && host_avx2(); }

void aacdec_filterbank(aacdec_overlap_t* ov, aacdec_stream_t* s, int32_t* pcm) {
  if (s->ics.window_sequence == AAC_EIGHT_SHORT)
    short_path(ov, s, pcm);
  else
    long_path(ov, s, pcm);
  ov->prev_shape = s->ics.window_shape;
  ov->prev_seq = s->ics.window_sequence;
}
