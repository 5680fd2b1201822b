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

#include "sbr_tables.h"
#include "sbrdec.h"

// The transforms, folds and windows run once a slot: on x86-64 each also comes in an AVX2 form, picked
// once at start-up from the processor (the same integer operations, so the same values).
#if defined(__x86_64__) && !defined(__clang__)
#define SBR_VEC __attribute__((target_clones("avx2", "default")))
#else
#define SBR_VEC
#endif

namespace sbrdec {

namespace {

// Magnitude bound of a transform's inputs: a 64-point sum of them stays below 2^28.5.
constexpr int QMF_IN_BITS = 22;
// Fraction bits of the synthesis vector under one 16-bit output step: 2^(31 - 15 - SYN_FRAC) = 32 times
// full scale of room before it saturates.
constexpr int SYN_FRAC = 11;

struct fix_tables_t {
  bool ready;
  int32_t stage_re[4][32], stage_im[4][32];   // e^(i 2 pi k / len) of the stages len = 8 .. 64, Q31
  uint8_t bitrev64[64], bitrev32[32];
  int32_t ana_pre[64][2];        // e^(i pi n / 64)
  int32_t ana_post[LOW][2];      // e^(-i pi (k + 0.5) / 128) (the factor 2 is in the exponent)
  int32_t syn_pre[BANDS][2];     // e^(-i pi (k + 0.5) 255 / 128) (1/64 in the exponent)
  int32_t syn_odd[BANDS][2];     // syn_pre e^(i pi k / 64): the odd outputs' pre-twiddle
  int32_t syn_post[128][2];      // e^(i pi n / 128)
  int32_t half_pre[LOW][2];      // e^(-i pi (k + 0.5) 127.5 / 64) (1/64 in the exponent)
  int32_t half_post[64][2];      // e^(i pi n / 64)
  int32_t lp_ana_pre[32][2];     // e^(i pi p / 64)
  int32_t lp_syn_post[64][2];    // e^(i pi p / 128) (1/32 in the exponent)
  int32_t lp_half_post[32][2];   // e^(i pi p / 64) (1/32 in the exponent)
  int16_t ana_window[320];       // the analysis's taps: every other one of the prototype, Q15
  int64_t ana_gain;              // the largest sum of five analysis taps' magnitudes (Q15)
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

// In place: y(m) = sum over k of x(k) e^(i 2 pi k m / n), n = 32 or 64; inputs below 2^(31 - 1 - log2 n)
// in magnitude, so no stage overflows. Radix 2, the first two stages without multiplies.
SBR_VEC void fft_fix(int32_t* re, int32_t* im, int n) {
  const uint8_t* bitrev = n == 64 ? ft_.bitrev64 : ft_.bitrev32;
  for (int i = 0; i < n; i++) {
    int j = bitrev[i];
    if (i < j) {
      int32_t t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
  for (int i = 0; i < n; i += 4) {
    int32_t a0r = re[i] + re[i + 1], a0i = im[i] + im[i + 1];
    int32_t a1r = re[i] - re[i + 1], a1i = im[i] - im[i + 1];
    int32_t b0r = re[i + 2] + re[i + 3], b0i = im[i + 2] + im[i + 3];
    int32_t b1r = re[i + 2] - re[i + 3], b1i = im[i + 2] - im[i + 3];
    re[i] = a0r + b0r;
    im[i] = a0i + b0i;
    re[i + 2] = a0r - b0r;
    im[i + 2] = a0i - b0i;
    re[i + 1] = a1r - b1i;
    im[i + 1] = a1i + b1r;
    re[i + 3] = a1r + b1i;
    im[i + 3] = a1i - b1r;
  }
  for (int len = 8, stage = 0; len <= n; len <<= 1, stage++) {
    int half = len >> 1;
    const int32_t* wr = ft_.stage_re[stage];
    const int32_t* wi = ft_.stage_im[stage];
    for (int i = 0; i < n; i += len) {
      int32_t* ar = re + i;
      int32_t* ai = im + i;
      for (int k = 0; k < half; k++) {
        int32_t br = round31(int64_t(ar[k + half]) * wr[k] - int64_t(ai[k + half]) * wi[k]);
        int32_t bi = round31(int64_t(ar[k + half]) * wi[k] + int64_t(ai[k + half]) * wr[k]);
        ar[k + half] = ar[k] - br;
        ai[k + half] = ai[k] - bi;
        ar[k] += br;
        ai[k] += bi;
      }
    }
  }
}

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

// One slot's line folded by the prototype window (every other tap) into u(0..63), shifted right by `sh`.
SBR_VEC void analysis_fold(const int32_t* line, int sh, int32_t* u) {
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

// The synthesis window over the vector of the 64-band synthesis: 64 samples into the output plane (a 16-bit
// sample in its high half), saturating.
SBR_VEC void window_full(const int32_t* v, int32_t* out) {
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
SBR_VEC void window_half(const int32_t* v, int32_t* out) {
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

int block_bits(const int32_t* v, int n) {
  uint32_t acc = 0;
  for (int i = 0; i < n; i++) acc |= uint32_t(v[i] < 0 ? ~v[i] : v[i]);
  return 32 - aacdec_clz32(acc);
}

void qmf_tables_init() {
  if (ft_.ready) return;
  const double pi = 3.14159265358979323846;
  for (int st = 0, len = 8; st < 4; st++, len <<= 1)
    for (int k = 0; k < len / 2; k++) {
      ft_.stage_re[st][k] = q31(std::cos(2 * pi * k / len));
      ft_.stage_im[st][k] = q31(std::sin(2 * pi * k / len));
    }
  for (int i = 0; i < 64; i++) {
    int r = 0;
    for (int b = 0; b < 6; b++) r |= ((i >> b) & 1) << (5 - b);
    ft_.bitrev64[i] = uint8_t(r);
    if (i < 32) ft_.bitrev32[i] = uint8_t(r >> 1);
  }
  for (int n = 0; n < 64; n++) set_unit(ft_.ana_pre[n], pi * n / 64);
  for (int k = 0; k < LOW; k++) set_unit(ft_.ana_post[k], -pi * (k + 0.5) / 128);
  for (int k = 0; k < BANDS; k++) {
    set_unit(ft_.syn_pre[k], -pi * (k + 0.5) * 255 / 128);
    set_unit(ft_.syn_odd[k], -pi * (k + 0.5) * 255 / 128 + pi * k / 64);
  }
  for (int n = 0; n < 128; n++) set_unit(ft_.syn_post[n], pi * n / 128);
  // (2n - 127.5): the phase that matches the analysis's (2n - 0.5), so the 32-band synthesis gives the core
  // band back (with 127 the neighbouring bands' aliasing no longer cancels)
  for (int k = 0; k < LOW; k++) set_unit(ft_.half_pre[k], -pi * (k + 0.5) * 127.5 / 64);
  for (int n = 0; n < 64; n++) set_unit(ft_.half_post[n], pi * n / 64);
  for (int p = 0; p < 32; p++) set_unit(ft_.lp_ana_pre[p], pi * p / 64);
  for (int p = 0; p < 64; p++) set_unit(ft_.lp_syn_post[p], pi * p / 128);
  for (int p = 0; p < 32; p++) set_unit(ft_.lp_half_post[p], pi * p / 64);
  ft_.ana_gain = 0;
  for (int n = 0; n < 320; n++) ft_.ana_window[n] = sbr::sbr_qmf_window[2 * n];
  for (int n = 0; n < 64; n++) {
    int64_t g = 0;
    for (int j = 0; j < 5; j++) g += std::abs(int(ft_.ana_window[n + 64 * j]));
    if (g > ft_.ana_gain) ft_.ana_gain = g;
  }
  ft_.ready = true;
}

// 32 slots of 32 new core samples each into xlow rows T_HFGEN.., complex. The core's sample s stands for
// s / 2^15 of a 16-bit step; the fold's sum carries the window's Q15, and the post-twiddle's factor 2 goes
// into the exponent.
SBR_VEC int qmf_analysis_hq(channel_t* c, const int32_t* in, int32_t (*re_out)[LOW], int32_t (*im_out)[LOW]) {
  int sh = analysis_begin(c, in);
  for (int l = 0; l < SLOTS; l++) {
    int32_t u[64];
    analysis_fold(analysis_line(l), sh, u);
    // X(k) = 2 e^(-i pi (k + 0.5) / 128) * sum of u(n) e^(i pi n / 64) e^(i 2 pi k n / 64)
    int32_t ar[64], ai[64];
    for (int n = 0; n < 64; n++) {
      ar[n] = round31(int64_t(u[n]) * ft_.ana_pre[n][0]);
      ai[n] = round31(int64_t(u[n]) * ft_.ana_pre[n][1]);
    }
    fft_fix(ar, ai, 64);
    for (int k = 0; k < LOW; k++) {
      re_out[l][k] = cmul_re(ar[k], ai[k], ft_.ana_post[k]);
      im_out[l][k] = cmul_im(ar[k], ai[k], ft_.ana_post[k]);
    }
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
  for (int l = 0; l < SLOTS; l++) {
    int32_t u[64];
    analysis_fold(analysis_line(l), sh, u);
    int32_t t[32];
    t[0] = u[48];
    for (int m = 1; m < 16; m++) t[m] = u[48 + m] + u[48 - m];
    t[16] = u[32] - u[0];
    for (int m = 17; m < 32; m++) t[m] = u[48 - m] - u[m - 16];
    t[0] *= 2;
    int32_t wr[32], wi[32];
    for (int p = 0; p < 32; p++) {
      int64_t a = t[p], b = p ? t[32 - p] : 0;
      wr[p] = round31(ft_.lp_ana_pre[p][0] * a + ft_.lp_ana_pre[p][1] * b);
      wi[p] = round31(ft_.lp_ana_pre[p][1] * a - ft_.lp_ana_pre[p][0] * b);
    }
    fft_fix(wr, wi, 32);
    int32_t* re = re_out[l];
    for (int j = 0; j < 16; j++) {
      re[2 * j] = wr[j];
      re[2 * j + 1] = wr[31 - j];
    }
  }
  analysis_end(c);
  return sh - 30;
}

// The complex synthesis of a frame, slot by slot, into 64 (or 32 for same-rate output) samples a slot.
SBR_VEC void qmf_synthesis_hq(channel_t* c, const qmf_fix_t* x, bool half, int32_t* out) {
  int step = half ? 64 : 128;
  int sh = synthesis_headroom(x, true);
  // the transform's output in the vector's scale: the mantissa's exponent, less the 1/64 of the pre-twiddle
  int to_vec = x->exp + sh - 6 + SYN_FRAC;
  synthesis_begin(c, step);
  for (int l = 0; l < SLOTS; l++) {
    const int32_t* xr = x->re[l];
    const int32_t* xi = x->im[l];
    int32_t* v = synthesis_vector(l, step);
    int32_t* o = out + l * (half ? 32 : 64);
    int64_t rnd = sh ? int64_t(1) << (sh - 1) : 0;
    if (!half) {
      // v(n) = Re{ e^(i pi n / 128) * sum of Z(k) e^(i 2 pi k n / 128) }, Z(k) = X(k) e^(-i pi (k + 0.5)
      // 255 / 128) / 64: the even n from one 64-point transform of Z, the odd n from one of Z(k) e^(i pi k / 64)
      int32_t er[64], ei[64], orr[64], oi[64];
      for (int k = 0; k < BANDS; k++) {
        int32_t a = int32_t((xr[k] + rnd) >> sh), b = int32_t((xi[k] + rnd) >> sh);
        er[k] = cmul_re(a, b, ft_.syn_pre[k]);
        ei[k] = cmul_im(a, b, ft_.syn_pre[k]);
        orr[k] = cmul_re(a, b, ft_.syn_odd[k]);
        oi[k] = cmul_im(a, b, ft_.syn_odd[k]);
      }
      fft_fix(er, ei, 64);
      fft_fix(orr, oi, 64);
      for (int m = 0; m < 64; m++) {
        const int32_t* pe = ft_.syn_post[2 * m];
        const int32_t* po = ft_.syn_post[2 * m + 1];
        v[2 * m] = shift_sat(int64_t(er[m]) * pe[0] - int64_t(ei[m]) * pe[1], to_vec - 31);
        v[2 * m + 1] = shift_sat(int64_t(orr[m]) * po[0] - int64_t(oi[m]) * po[1], to_vec - 31);
      }
      window_full(v, o);
      continue;
    }
    int32_t zr[64], zi[64];
    for (int k = 0; k < 64; k++) {
      if (k >= LOW) {
        zr[k] = zi[k] = 0;
        continue;
      }
      int32_t a = int32_t((xr[k] + rnd) >> sh), b = int32_t((xi[k] + rnd) >> sh);
      zr[k] = cmul_re(a, b, ft_.half_pre[k]);
      zi[k] = cmul_im(a, b, ft_.half_pre[k]);
    }
    fft_fix(zr, zi, 64);
    for (int n = 0; n < 64; n++)
      v[n] = shift_sat(int64_t(zr[n]) * ft_.half_post[n][0] - int64_t(zi[n]) * ft_.half_post[n][1], to_vec - 31);
    window_half(v, o);
  }
  synthesis_end(c, step);
}

// The real 64-band synthesis: v(n) = sum of X(k) cos(pi (k + 0.5) (2n - 64) / 128) / 32. With p = n - 32
// that is Z(p) = sum of X(k) cos(pi (2k + 1) p / 128), a cosine transform of the second kind, taken through
// one 64-point transform of the bands reordered (even ones up, odd ones down) and read for p = 0..63; the
// other n follow from Z(-p) = Z(p), Z(64) = 0 and Z(128 - p) = -Z(p). The 32-band form (same-rate output)
// is the same with (2n - 32) / 64 through a 32-point transform. The inputs being real, two slots share one
// complex transform, one in the real and one in the imaginary part, parted by the transform's symmetry
// (the halves of that parting and the 1/32 go into the exponent).
SBR_VEC void qmf_synthesis_lp(channel_t* c, const qmf_fix_t* x, bool half, int32_t* out) {
  int n_b = half ? 32 : 64;   // bands, and the transform's length
  int step = 2 * n_b;
  int sh = synthesis_headroom(x, false);
  int to_vec = x->exp + sh - 1 - 5 + SYN_FRAC;
  int64_t rnd = sh ? int64_t(1) << (sh - 1) : 0;
  synthesis_begin(c, step);
  const int32_t(*post)[2] = half ? ft_.lp_half_post : ft_.lp_syn_post;
  for (int l = 0; l < SLOTS; l += 2) {
    const int32_t* xa = x->re[l];
    const int32_t* xb = x->re[l + 1];
    int32_t yr[64], yi[64];
    for (int j = 0; j < n_b / 2; j++) {
      yr[j] = int32_t((xa[2 * j] + rnd) >> sh);
      yr[n_b - 1 - j] = int32_t((xa[2 * j + 1] + rnd) >> sh);
      yi[j] = int32_t((xb[2 * j] + rnd) >> sh);
      yi[n_b - 1 - j] = int32_t((xb[2 * j + 1] + rnd) >> sh);
    }
    fft_fix(yr, yi, n_b);
    int32_t z[2][64];
    for (int p = 0; p < n_b; p++) {
      int q = (n_b - p) & (n_b - 1);
      int64_t ar = int64_t(yr[p]) + yr[q], ai = int64_t(yi[p]) - yi[q];
      int64_t br = int64_t(yi[p]) + yi[q], bi = int64_t(yr[q]) - yr[p];
      z[0][p] = shift_sat(ar * post[p][0] - ai * post[p][1], to_vec - 31);
      z[1][p] = shift_sat(br * post[p][0] - bi * post[p][1], to_vec - 31);
    }
    for (int s = 0; s < 2; s++) {
      const int32_t* zs = z[s];
      int32_t* o = out + (l + s) * (half ? 32 : 64);
      int32_t* v = synthesis_vector(l + s, step);
      if (!half) {
        for (int n = 0; n < 32; n++) v[n] = zs[32 - n];
        for (int n = 32; n < 96; n++) v[n] = zs[n - 32];
        v[96] = 0;
        for (int n = 97; n < 128; n++) v[n] = neg_sat(zs[160 - n]);
        window_full(v, o);
      } else {
        for (int n = 0; n < 16; n++) v[n] = zs[16 - n];
        for (int n = 16; n < 48; n++) v[n] = zs[n - 16];
        v[48] = 0;
        for (int n = 49; n < 64; n++) v[n] = neg_sat(zs[80 - n]);
        window_half(v, o);
      }
    }
  }
  synthesis_end(c, step);
}

}   // namespace sbrdec
