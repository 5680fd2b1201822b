// SBR decoder frame processing: the instance's lifecycle, dequantisation, the 32-band QMF analysis of the
// core, high-frequency generation (linear prediction and patching), high-frequency adjustment (envelope
// gains with the limiter, noise floor, sinusoids, gain smoothing) and the 64-band QMF synthesis, in two
// modes: complex banks (high quality, a mono core) and real ones with the aliasing reduction (low power,
// a two-channel core). The subband signal path works in single-precision float.
#include <cmath>

#include "sbr_tables.h"
#include "sbrdec.h"

namespace sbrdec {

uint8_t path_choice = PATH_BY_CORE;

namespace {

instance_t instance;
bool instance_open;

struct tables_t {
  bool ready;
  float stage_re[4][32], stage_im[4][32];   // e^(i 2 pi k / len) of the stages len = 8 .. 64
  uint8_t bitrev64[64], bitrev32[32];
  float ana_pre[64][2];      // e^(i pi n / 64)
  float ana_post[LOW][2];    // 2 e^(-i pi (k + 0.5) / 128)
  float syn_pre[BANDS][2];   // e^(-i pi (k + 0.5) 255 / 128) / 64
  float syn_odd[BANDS][2];   // e^(i pi k / 64)
  float syn_post[128][2];    // e^(i pi n / 128)
  float half_pre[LOW][2];    // e^(-i pi (k + 0.5) 127 / 64) / 64
  float half_post[64][2];    // e^(i pi n / 64)
  // the real (low-power) banks: cosine transforms through half-length complex ones
  float lp_ana_pre[32][2];     // e^(i pi p / 64)
  float lp_syn_post[64][2];    // e^(i pi p / 128) / 32
  float lp_half_post[32][2];   // e^(i pi p / 64) / 32
  float window[640];
  float ana_window[320];   // the analysis's taps: every other one of the window
};
tables_t tab;

void tables_init() {
  if (tab.ready) return;
  const double pi = 3.14159265358979323846;
  for (int st = 0, len = 8; st < 4; st++, len <<= 1)
    for (int k = 0; k < len / 2; k++) {
      tab.stage_re[st][k] = float(std::cos(2 * pi * k / len));
      tab.stage_im[st][k] = float(std::sin(2 * pi * k / len));
    }
  for (int i = 0; i < 64; i++) {
    int r = 0;
    for (int b = 0; b < 6; b++) r |= ((i >> b) & 1) << (5 - b);
    tab.bitrev64[i] = uint8_t(r);
    if (i < 32) tab.bitrev32[i] = uint8_t(r >> 1);
  }
  auto set = [](float* d, double scale, double a) {
    d[0] = float(scale * std::cos(a));
    d[1] = float(scale * std::sin(a));
  };
  for (int n = 0; n < 64; n++) set(tab.ana_pre[n], 1, pi * n / 64);
  for (int k = 0; k < LOW; k++) set(tab.ana_post[k], 2, -pi * (k + 0.5) / 128);
  for (int k = 0; k < BANDS; k++) {
    set(tab.syn_pre[k], 1.0 / 64, -pi * (k + 0.5) * 255 / 128);
    set(tab.syn_odd[k], 1, pi * k / 64);
  }
  for (int n = 0; n < 128; n++) set(tab.syn_post[n], 1, pi * n / 128);
  // (2n - 127.5): the phase that matches the analysis's (2n - 0.5), so the 32-band synthesis gives the core
  // band back (with 127 the neighbouring bands' aliasing no longer cancels)
  for (int k = 0; k < LOW; k++) set(tab.half_pre[k], 1.0 / 64, -pi * (k + 0.5) * 127.5 / 64);
  for (int n = 0; n < 64; n++) set(tab.half_post[n], 1, pi * n / 64);
  for (int p = 0; p < 32; p++) set(tab.lp_ana_pre[p], 1, pi * p / 64);
  for (int p = 0; p < 64; p++) set(tab.lp_syn_post[p], 1.0 / 32, pi * p / 128);
  for (int p = 0; p < 32; p++) set(tab.lp_half_post[p], 1.0 / 32, pi * p / 64);
  for (int n = 0; n < 640; n++) tab.window[n] = float(sbr::sbr_qmf_window[n] / 32768.0);
  for (int n = 0; n < 320; n++) tab.ana_window[n] = tab.window[2 * n];
  tab.ready = true;
}

// In place: y(m) = sum over k of x(k) e^(i 2 pi k m / n), n = 32 or 64. Radix 2, the first two stages
// without multiplies, the twiddles of each later stage in a row of their own.
void fft(float* re, float* im, int n) {
  const uint8_t* bitrev = n == 64 ? tab.bitrev64 : tab.bitrev32;
  for (int i = 0; i < n; i++) {
    int j = bitrev[i];
    if (i < j) {
      float t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
  for (int i = 0; i < n; i += 4) {
    float a0r = re[i] + re[i + 1], a0i = im[i] + im[i + 1];
    float a1r = re[i] - re[i + 1], a1i = im[i] - im[i + 1];
    float b0r = re[i + 2] + re[i + 3], b0i = im[i + 2] + im[i + 3];
    float b1r = re[i + 2] - re[i + 3], b1i = im[i + 2] - im[i + 3];
    re[i] = a0r + b0r;
    im[i] = a0i + b0i;
    re[i + 2] = a0r - b0r;
    im[i + 2] = a0i - b0i;
    // twiddle i for the second pair
    re[i + 1] = a1r - b1i;
    im[i + 1] = a1i + b1r;
    re[i + 3] = a1r + b1i;
    im[i + 3] = a1i - b1r;
  }
  for (int len = 8, stage = 0; len <= n; len <<= 1, stage++) {
    int half = len >> 1;
    const float* wr = tab.stage_re[stage];
    const float* wi = tab.stage_im[stage];
    for (int i = 0; i < n; i += len) {
      float* ar = re + i;
      float* ai = im + i;
      for (int k = 0; k < half; k++) {
        float br = ar[k + half] * wr[k] - ai[k + half] * wi[k];
        float bi = ar[k + half] * wi[k] + ai[k + half] * wr[k];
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
float ana_frame[1024 + 320];
float syn_frame[SLOTS * 128 + 1280];

// The frame's 1024 core samples reversed ahead of the analysis line; slot l's line starts 32 (31 - l) in.
void analysis_begin(channel_t* c, const float* in) {
  for (int i = 0; i < 1024; i++) ana_frame[i] = in[1023 - i];
  memcpy(ana_frame + 1024, c->ana, sizeof(c->ana));
}

const float* analysis_line(int l) { return ana_frame + 32 * (SLOTS - 1 - l); }

void analysis_end(channel_t* c) { memcpy(c->ana, ana_frame, sizeof(c->ana)); }

// One slot's line folded by the prototype window (every other tap) into u(0..63).
void analysis_fold(const float* line, float* u) {
  for (int n = 0; n < 64; n++) {
    float s = 0;
    for (int j = 0; j < 5; j++) s += line[n + 64 * j] * tab.ana_window[n + 64 * j];
    u[n] = s;
  }
}

// The synthesis vector of slot l (`step` new values a slot: 128, or 64 for the 32-band form) ahead of
// the older ones; the channel's vector is the front of it after the frame.
void synthesis_begin(channel_t* c, int step) {
  memcpy(syn_frame + SLOTS * step, c->syn, sizeof(float) * size_t(10 * step));
}

float* synthesis_vector(int l, int step) { return syn_frame + step * (SLOTS - 1 - l); }

void synthesis_end(channel_t* c, int step) { memcpy(c->syn, syn_frame, sizeof(float) * size_t(10 * step)); }

// 32 slots of 32 new core samples each into xlow rows T_HFGEN.., complex.
void qmf_analysis_hq(channel_t* c, const float* in) {
  analysis_begin(c, in);
  for (int l = 0; l < SLOTS; l++) {
    float u[64];
    analysis_fold(analysis_line(l), u);
    // X(k) = 2 e^(-i pi (k + 0.5) / 128) * sum of u(n) e^(i pi n / 64) e^(i 2 pi k n / 64)
    float ar[64], ai[64];
    for (int n = 0; n < 64; n++) {
      ar[n] = u[n] * tab.ana_pre[n][0];
      ai[n] = u[n] * tab.ana_pre[n][1];
    }
    fft(ar, ai, 64);
    float* re = c->xlow_re[T_HFGEN + l];
    float* im = c->xlow_im[T_HFGEN + l];
    for (int k = 0; k < LOW; k++) {
      re[k] = ar[k] * tab.ana_post[k][0] - ai[k] * tab.ana_post[k][1];
      im[k] = ar[k] * tab.ana_post[k][1] + ai[k] * tab.ana_post[k][0];
    }
  }
  analysis_end(c);
}

// The real (cosine-modulated) analysis: X(k) = 2 sum of u(n) cos(pi (k + 0.5) (2n - 96) / 64). With
// m = n - 48 folded into 0..31 by the cosine's symmetries it is 2 sum of t(m) cos(pi (2k + 1) m / 64), a
// cosine transform of the third kind: the inverse of the second kind's reordered transform, through one
// 32-point transform of e^(i pi p / 64) (t(p) - i t(32 - p)) (t(0) doubled, t(32) = 0), whose real parts
// are the even bands upwards and the odd bands downwards. The imaginary rows stay zero.
void qmf_analysis_lp(channel_t* c, const float* in) {
  analysis_begin(c, in);
  for (int l = 0; l < SLOTS; l++) {
    float u[64];
    analysis_fold(analysis_line(l), u);
    float t[32];
    t[0] = u[48];
    for (int m = 1; m < 16; m++) t[m] = u[48 + m] + u[48 - m];
    t[16] = u[32] - u[0];
    for (int m = 17; m < 32; m++) t[m] = u[48 - m] - u[m - 16];
    t[0] *= 2;
    float wr[32], wi[32];
    for (int p = 0; p < 32; p++) {
      float a = t[p], b = p ? t[32 - p] : 0.0f;
      wr[p] = tab.lp_ana_pre[p][0] * a + tab.lp_ana_pre[p][1] * b;
      wi[p] = tab.lp_ana_pre[p][1] * a - tab.lp_ana_pre[p][0] * b;
    }
    fft(wr, wi, 32);
    float* re = c->xlow_re[T_HFGEN + l];
    for (int j = 0; j < 16; j++) {
      re[2 * j] = wr[j];
      re[2 * j + 1] = wr[31 - j];
    }
  }
  analysis_end(c);
}

// The synthesis window over the vector of the 64-band synthesis: 64 output samples.
void window_full(const float* v, float* out) {
  for (int k = 0; k < 64; k++) {
    float s = 0;
    for (int n = 0; n < 5; n++) {
      s += v[256 * n + k] * tab.window[128 * n + k];
      s += v[256 * n + 192 + k] * tab.window[128 * n + 64 + k];
    }
    out[k] = s;
  }
}

// The same for the 32-band synthesis (every other window tap): 32 output samples.
void window_half(const float* v, float* out) {
  for (int k = 0; k < 32; k++) {
    float s = 0;
    for (int n = 0; n < 5; n++) {
      s += v[128 * n + k] * tab.window[2 * (64 * n + k)];
      s += v[128 * n + 96 + k] * tab.window[2 * (64 * n + 32 + k)];
    }
    out[k] = s;
  }
}

// 64-band synthesis of one slot into 64 output samples (or the 32-band form into 32 for same-rate output).
void qmf_synthesis_hq(float* v, const float* xr, const float* xi, float* out, bool half) {
  if (!half) {
    // v(n) = Re{ e^(i pi n / 128) * sum of Z(k) e^(i 2 pi k n / 128) }, Z(k) = X(k) e^(-i pi (k + 0.5) 255 / 128)
    // / 64: the even n from one 64-point transform of Z, the odd n from one of Z(k) e^(i pi k / 64).
    float er[64], ei[64], orr[64], oi[64];
    for (int k = 0; k < BANDS; k++) {
      float zr = xr[k] * tab.syn_pre[k][0] - xi[k] * tab.syn_pre[k][1];
      float zi = xr[k] * tab.syn_pre[k][1] + xi[k] * tab.syn_pre[k][0];
      er[k] = zr;
      ei[k] = zi;
      orr[k] = zr * tab.syn_odd[k][0] - zi * tab.syn_odd[k][1];
      oi[k] = zr * tab.syn_odd[k][1] + zi * tab.syn_odd[k][0];
    }
    fft(er, ei, 64);
    fft(orr, oi, 64);
    for (int m = 0; m < 64; m++) {
      v[2 * m] = er[m] * tab.syn_post[2 * m][0] - ei[m] * tab.syn_post[2 * m][1];
      v[2 * m + 1] = orr[m] * tab.syn_post[2 * m + 1][0] - oi[m] * tab.syn_post[2 * m + 1][1];
    }
    window_full(v, out);
    return;
  }
  float zr[64], zi[64];
  for (int k = 0; k < 64; k++) {
    zr[k] = k < LOW ? xr[k] * tab.half_pre[k][0] - xi[k] * tab.half_pre[k][1] : 0.0f;
    zi[k] = k < LOW ? xr[k] * tab.half_pre[k][1] + xi[k] * tab.half_pre[k][0] : 0.0f;
  }
  fft(zr, zi, 64);
  for (int n = 0; n < 64; n++) v[n] = zr[n] * tab.half_post[n][0] - zi[n] * tab.half_post[n][1];
  window_half(v, out);
}

// The real 64-band synthesis: v(n) = sum of X(k) cos(pi (k + 0.5) (2n - 64) / 128) / 32. With p = n - 32
// that is Z(p) = sum of X(k) cos(pi (2k + 1) p / 128), a cosine transform of the second kind, taken through
// one 64-point transform of the bands reordered (even ones up, odd ones down) and read for p = 0..63; the
// other n follow from Z(-p) = Z(p), Z(64) = 0 and Z(128 - p) = -Z(p). The 32-band form (same-rate output)
// is the same with (2n - 32) / 64 through a 32-point transform. The inputs being real, two slots share one
// complex transform, one in the real and one in the imaginary part, parted by the transform's symmetry.
void qmf_synthesis_lp(channel_t* c, const qmf_t* x, bool half, float* out) {
  int n_b = half ? 32 : 64;   // bands, and the transform's length
  int step = 2 * n_b;
  synthesis_begin(c, step);
  const float(*post)[2] = half ? tab.lp_half_post : tab.lp_syn_post;
  for (int l = 0; l < SLOTS; l += 2) {
    const float* xa = x->re[l];
    const float* xb = x->re[l + 1];
    float yr[64], yi[64];
    for (int j = 0; j < n_b / 2; j++) {
      yr[j] = xa[2 * j];
      yr[n_b - 1 - j] = xa[2 * j + 1];
      yi[j] = xb[2 * j];
      yi[n_b - 1 - j] = xb[2 * j + 1];
    }
    fft(yr, yi, n_b);
    float z[2][64];
    for (int p = 0; p < n_b; p++) {
      int q = (n_b - p) & (n_b - 1);
      float ar = 0.5f * (yr[p] + yr[q]), ai = 0.5f * (yi[p] - yi[q]);
      float br = 0.5f * (yi[p] + yi[q]), bi = -0.5f * (yr[p] - yr[q]);
      z[0][p] = ar * post[p][0] - ai * post[p][1];
      z[1][p] = br * post[p][0] - bi * post[p][1];
    }
    for (int s = 0; s < 2; s++) {
      const float* zs = z[s];
      float* o = out + (l + s) * (half ? 32 : 64);
      float* v = synthesis_vector(l + s, step);
      if (!half) {
        for (int n = 0; n < 32; n++) v[n] = zs[32 - n];
        for (int n = 32; n < 96; n++) v[n] = zs[n - 32];
        v[96] = 0;
        for (int n = 97; n < 128; n++) v[n] = -zs[160 - n];
        window_full(v, o);
      } else {
        for (int n = 0; n < 16; n++) v[n] = zs[16 - n];
        for (int n = 16; n < 48; n++) v[n] = zs[n - 16];
        v[48] = 0;
        for (int n = 49; n < 64; n++) v[n] = -zs[80 - n];
        window_half(v, o);
      }
    }
  }
  synthesis_end(c, step);
}

// The complex synthesis of a frame, slot by slot.
void qmf_synthesis_hq_frame(channel_t* c, const qmf_t* x, bool half, float* out) {
  int step = half ? 64 : 128;
  synthesis_begin(c, step);
  for (int l = 0; l < SLOTS; l++)
    qmf_synthesis_hq(synthesis_vector(l, step), x->re[l], x->im[l], out + l * (half ? 32 : 64), half);
  synthesis_end(c, step);
}

// ---- high-frequency generation ----

void chirp_factors(channel_t* c, int n_noise) {
  for (int i = 0; i < n_noise; i++) {
    int mode = c->invf[i], prev = c->invf_prev[i];
    float nb;
    switch (mode) {
      case 0: nb = prev == 1 ? 0.6f : 0.0f; break;
      case 1: nb = prev == 0 ? 0.6f : 0.75f; break;
      case 2: nb = 0.9f; break;
      default: nb = 0.98f; break;
    }
    float bw = nb < c->bw[i] ? 0.75f * nb + 0.25f * c->bw[i] : 0.90625f * nb + 0.09375f * c->bw[i];
    if (bw < 0.015625f) bw = 0.0f;
    if (bw >= 0.99609375f) bw = 0.99609375f;
    c->bw[i] = bw;
    c->invf_prev[i] = uint8_t(mode);
  }
}

// Prediction coefficients of low band p from its covariance over the frame and its history.
void predictor(const channel_t* c, int p, float a0[2], float a1[2]) {
  double r01r = 0, r01i = 0, r02r = 0, r02i = 0, r11 = 0, r12r = 0, r12i = 0, r22 = 0;
  for (int n = 0; n < SLOTS + 6; n++) {
    double x0r = c->xlow_re[n + 2][p], x0i = c->xlow_im[n + 2][p];
    double x1r = c->xlow_re[n + 1][p], x1i = c->xlow_im[n + 1][p];
    double x2r = c->xlow_re[n][p], x2i = c->xlow_im[n][p];
    r01r += x0r * x1r + x0i * x1i;
    r01i += x0i * x1r - x0r * x1i;
    r02r += x0r * x2r + x0i * x2i;
    r02i += x0i * x2r - x0r * x2i;
    r11 += x1r * x1r + x1i * x1i;
    r12r += x1r * x2r + x1i * x2i;
    r12i += x1i * x2r - x1r * x2i;
    r22 += x2r * x2r + x2i * x2i;
  }
  double d = r22 * r11 - (r12r * r12r + r12i * r12i) / (1.0 + 1e-6);
  double b1r = 0, b1i = 0, b0r = 0, b0i = 0;
  if (d != 0) {
    b1r = ((r01r * r12r - r01i * r12i) - r02r * r11) / d;
    b1i = ((r01r * r12i + r01i * r12r) - r02i * r11) / d;
  }
  if (r11 != 0) {
    // -(r01 + a1 * conj(r12)) / r11
    b0r = -(r01r + b1r * r12r + b1i * r12i) / r11;
    b0i = -(r01i + b1i * r12r - b1r * r12i) / r11;
  }
  if (b0r * b0r + b0i * b0i >= 16.0 || b1r * b1r + b1i * b1i >= 16.0) b0r = b0i = b1r = b1i = 0;
  a0[0] = float(b0r);
  a0[1] = float(b0i);
  a1[0] = float(b1r);
  a1[1] = float(b1i);
}

void hf_generate_hq(channel_t* c, const freq_t* ft, int from, int to) {
  float a0[LOW][2], a1[LOW][2];
  bool have[LOW] = {false};
  int k = ft->kx;
  for (int i = 0; i < ft->n_patch; i++) {
    for (int x = 0; x < ft->patch_bands[i]; x++, k++) {
      int p = ft->patch_start[i] + x;
      if (p < 0 || p >= LOW || k >= BANDS) continue;
      if (!have[p]) {
        predictor(c, p, a0[p], a1[p]);
        have[p] = true;
      }
      int g = 0;
      while (g + 1 < ft->n_noise && k >= ft->noise[g + 1]) g++;
      float bw = c->bw[g], bw2 = bw * bw;
      float c0r = bw * a0[p][0], c0i = bw * a0[p][1];
      float c1r = bw2 * a1[p][0], c1i = bw2 * a1[p][1];
      for (int l = from; l < to; l++) {
        int i0 = l + T_HFADJ;
        float xr = c->xlow_re[i0][p], xi = c->xlow_im[i0][p];
        float x1r = c->xlow_re[i0 - 1][p], x1i = c->xlow_im[i0 - 1][p];
        float x2r = c->xlow_re[i0 - 2][p], x2i = c->xlow_im[i0 - 2][p];
        c->y_re[i0][k] = xr + c0r * x1r - c0i * x1i + c1r * x2r - c1i * x2i;
        c->y_im[i0][k] = xi + c0r * x1i + c0i * x1r + c1r * x2i + c1i * x2r;
      }
    }
  }
}

// The real-only generator: the same prediction from real covariances, and for the aliasing reduction the
// degree of aliasing between each high band and the band below it. Even bands of the real bank hold their
// spectrum upright and odd bands inverted, so two neighbours whose energy sits at their common edge show
// first reflection coefficients r = -phi(0,1) / phi(1,1) of one sign (negative below an even band, positive
// below an odd one); a neighbour whose energy sits at its other edge leaves a partial degree 1 - r^2.
void hf_generate_lp(channel_t* c, const freq_t* ft, int from, int to) {
  float a0[LOW], a1[LOW], rk[LOW], deg[LOW];
  for (int p = 0; p < LOW; p++) {
    double r01 = 0, r02 = 0, r11 = 0, r12 = 0, r22 = 0;
    for (int n = 0; n < SLOTS + 6; n++) {
      double x0 = c->xlow_re[n + 2][p], x1 = c->xlow_re[n + 1][p], x2 = c->xlow_re[n][p];
      r01 += x0 * x1;
      r02 += x0 * x2;
      r11 += x1 * x1;
      r12 += x1 * x2;
      r22 += x2 * x2;
    }
    double d = r22 * r11 - r12 * r12 / (1.0 + 1e-6);
    double b1 = d != 0 ? (r01 * r12 - r02 * r11) / d : 0.0;
    double b0 = r11 != 0 ? -(r01 + b1 * r12) / r11 : 0.0;
    if (b0 * b0 >= 16.0 || b1 * b1 >= 16.0) b0 = b1 = 0;
    a0[p] = float(b0);
    a1[p] = float(b1);
    double r = r11 != 0 ? -r01 / r11 : 0.0;
    rk[p] = float(r < -1 ? -1 : r > 1 ? 1 : r);
  }
  for (int k = 0; k < LOW; k++) deg[k] = 0;
  for (int k = 2; k < LOW; k++) {
    float s = (k & 1) ? 1.0f : -1.0f;   // the sign that marks energy at the band's lower edge
    if (rk[k] * s <= 0) continue;
    if (rk[k - 1] * s > 0) {
      deg[k] = 1;
      if (rk[k - 2] * s < 0) deg[k - 1] = 1 - rk[k - 1] * rk[k - 1];
    } else if (rk[k - 2] * s < 0) {
      deg[k] = 1 - rk[k - 1] * rk[k - 1];
    }
  }
  for (int k = 0; k < BANDS; k++) c->deg_patched[k] = 0;
  int k = ft->kx;
  for (int i = 0; i < ft->n_patch; i++) {
    for (int x = 0; x < ft->patch_bands[i]; x++, k++) {
      int p = ft->patch_start[i] + x;
      if (p < 0 || p >= LOW || k >= BANDS) continue;
      // the first band of a patch has a band from elsewhere below it
      c->deg_patched[k] = x == 0 ? 0.0f : deg[p];
      int g = 0;
      while (g + 1 < ft->n_noise && k >= ft->noise[g + 1]) g++;
      float bw = c->bw[g];
      float c0 = bw * a0[p], c1 = bw * bw * a1[p];
      for (int l = from; l < to; l++) {
        int i0 = l + T_HFADJ;
        c->y_re[i0][k] = c->xlow_re[i0][p] + c0 * c->xlow_re[i0 - 1][p] + c1 * c->xlow_re[i0 - 2][p];
      }
    }
  }
}

// ---- high-frequency adjustment ----

const float LIM_GAIN[4] = {0.70795f, 1.0f, 1.41254f, 1e10f};
const float H_SMOOTH[5] = {0.33333333333333f, 0.30150283239582f, 0.21816949906249f, 0.11516383427084f,
                           0.03183050093751f};
const float PHI_RE[4] = {1, 0, -1, 0}, PHI_IM[4] = {0, 1, 0, -1};
const float SINE_LEAK = 0.00815f;   // a band-centre tone's share in each neighbour of the real analysis

// `lp`: the real-only matrix of the low-power mode. Its current energy counts each real sample twice (a
// real subband sample carries half the power of the complex one it stands for, which the real synthesis
// gives back), the noise and sinusoids enter the real part only, and a sinusoid in a slot where its real
// part is zero shows as the small leak into both neighbours that the real analysis gives a tone at a
// band's centre.
void hf_adjust(channel_t* c, const freq_t* ft, const header_t* h, bool lp) {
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
  float(*g_hist)[BANDS] = c->g_hist;
  float(*q_hist)[BANDS] = c->q_hist;
  bool first = !c->gains_valid;
  int noise_idx = c->index_noise, sine_phase = c->index_sine;

  for (int l = 0; l < g.n_env; l++) {
    int res = g.freq_res[l];
    const uint8_t* table = res ? ft->high : ft->low;
    int n_bands = res ? ft->n_high : ft->n_low;
    int s0 = 2 * g.t_env[l], s1 = 2 * g.t_env[l + 1];
    int q_env = (g.n_noise == 2 && g.t_env[l] >= g.t_noise[1]) ? 1 : 0;
    bool delta = !(l == g.l_a || (l == 0 && l_a_prev0 == 0));
    float e_curr[BANDS], e_orig[BANDS], q_m[BANDS], s_m[BANDS], gain[BANDS], q_map[BANDS];
    uint8_t s_mapped[BANDS];
    // current energy
    float inv_slots = 1.0f / float(s1 - s0);
    for (int m = 0; m < m_n; m++) {
      float e = 0;
      if (lp) {
        for (int i = s0; i < s1; i++) {
          float r = c->y_re[i + T_HFADJ][m + kx];
          e += r * r;
        }
        e *= 2;
      } else {
        for (int i = s0; i < s1; i++) {
          float r = c->y_re[i + T_HFADJ][m + kx], im = c->y_im[i + T_HFADJ][m + kx];
          e += r * r + im * im;
        }
      }
      e_curr[m] = e * inv_slots;
    }
    for (int b = 0; b < n_bands; b++) {
      int lo = table[b] - kx, hi = table[b + 1] - kx;
      if (!h->interpol_freq) {
        float e = 0;
        for (int m = lo; m < hi; m++) e += e_curr[m];
        e /= float(hi - lo);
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
    for (int m = 0; m < m_n; m++) {
      float q = q_map[m];
      q_m[m] = std::sqrt(e_orig[m] * q / (1.0f + q));
      s_m[m] = sine_idx[l][m] ? std::sqrt(e_orig[m] / (1.0f + q)) : 0.0f;
      if (!s_mapped[m])
        gain[m] = std::sqrt(e_orig[m] / ((1.0f + e_curr[m]) * (1.0f + (delta ? q : 0.0f))));
      else
        gain[m] = std::sqrt(e_orig[m] / (1.0f + e_curr[m]) * q / (1.0f + q));
    }
    // limiter and boost
    for (int b = 0; b < ft->n_lim; b++) {
      int lo = ft->lim[b] - kx, hi = ft->lim[b + 1] - kx;
      double so = 0, sc = 0;
      for (int m = lo; m < hi; m++) {
        so += e_orig[m];
        sc += e_curr[m];
      }
      float g_max = float(std::sqrt((1e-12 + so) / (1e-12 + sc))) * LIM_GAIN[h->limiter_gains];
      if (g_max > 1e5f) g_max = 1e5f;
      double den = 0;
      for (int m = lo; m < hi; m++) {
        if (gain[m] > g_max) {
          q_m[m] = q_m[m] * g_max / gain[m];
          gain[m] = g_max;
        }
        den += e_curr[m] * gain[m] * gain[m] + s_m[m] * s_m[m] + (s_m[m] == 0 && delta ? q_m[m] * q_m[m] : 0.0f);
      }
      float boost = float(std::sqrt((1e-12 + so) / (1e-12 + den)));
      if (boost > 1.584893192f) boost = 1.584893192f;
      for (int m = lo; m < hi; m++) {
        gain[m] *= boost;
        q_m[m] *= boost;
        s_m[m] *= boost;
      }
    }
    if (lp) alias_reduce(c->deg_patched, kx, m_n, e_curr, s_m, gain);
    if (first) {
      for (int j = 0; j < 4; j++)
        for (int m = 0; m < m_n; m++) {
          g_hist[j][m] = gain[m];
          q_hist[j][m] = q_m[m];
        }
      first = false;
    }
    // assembly
    bool smooth = h_sl && delta;
    for (int i = s0; i < s1; i++) {
      float* yr = c->y_re[i + T_HFADJ];
      float* yi = c->y_im[i + T_HFADJ];
      for (int m = 0; m < m_n; m++) {
        float gf = gain[m], qf = q_m[m];
        if (smooth) {
          gf *= H_SMOOTH[0];
          qf *= H_SMOOTH[0];
          for (int j = 1; j <= 4; j++) {
            gf += g_hist[4 - j][m] * H_SMOOTH[j];
            qf += q_hist[4 - j][m] * H_SMOOTH[j];
          }
        }
        if (s_m[m] != 0 || !delta) qf = 0;
        noise_idx = (noise_idx + 1) & 511;
        float r = gf * yr[m + kx] + qf * sbr::sbr_noise_table[noise_idx][0];
        float sgn = ((m + kx) & 1) ? -1.0f : 1.0f;
        r += s_m[m] * PHI_RE[sine_phase];
        yr[m + kx] = r;
        if (!lp)
          yi[m + kx] = gf * yi[m + kx] + qf * sbr::sbr_noise_table[noise_idx][1] + s_m[m] * sgn * PHI_IM[sine_phase];
      }
      if (lp && (sine_phase & 1))
        for (int m = 0; m < m_n; m++) {
          if (s_m[m] == 0) continue;
          float leak = SINE_LEAK * s_m[m] * PHI_IM[sine_phase] * (((m + kx) & 1) ? -1.0f : 1.0f);
          if (m > 0) yr[m - 1 + kx] -= leak;
          if (m + 1 < m_n) yr[m + 1 + kx] += leak;
        }
      // the smoothing filter's history: the unsmoothed gains of the last four slots, newest last
      memmove(g_hist[0], g_hist[1], sizeof(float) * BANDS * 3);
      memmove(q_hist[0], q_hist[1], sizeof(float) * BANDS * 3);
      memcpy(g_hist[3], gain, sizeof(float) * BANDS);
      memcpy(q_hist[3], q_m, sizeof(float) * BANDS);
      sine_phase = (sine_phase + 1) & 3;
    }
  }
  c->gains_valid = 1;
  c->index_noise = noise_idx;
  c->index_sine = sine_phase;
  for (int m = 0; m < BANDS; m++) c->sine_prev[m] = m < m_n ? sine_idx[g.n_env - 1][m] : 0;
  c->l_a_prev = g.l_a == g.n_env ? 0 : -1;
}

const routines_t ROUTINES[2] = {
    {qmf_analysis_hq, qmf_synthesis_hq_frame, hf_generate_hq, false},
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

// One channel's QMF matrix of the frame: analysis of the core, then (with data) the high band generated
// and adjusted; the histories move on for the next frame.
// With `ps_lookahead` QMF bands 0-2 are given 6 slots ahead (the current analysis slots): the stereo stage's
// hybrid filters centre on them, so its output keeps the other bands' timing.
void channel_matrix(instance_t* sbr, int ci, const float* core_in, bool run_hf, bool ps_lookahead, qmf_t* x) {
  channel_t* c = &sbr->ch[ci];
  const freq_t* ft = &sbr->ft;
  const routines_t* ops = sbr->ops;
  bool real = ops->real_only;   // the imaginary rows are neither written nor read
  ops->analysis(c, core_in);
  int kx = ft->kx, kx_prev = c->kx_prev;
  int start = 0;
  if (run_hf) {
    int from = 2 * c->grid.t_env[0], to = 2 * c->grid.t_env[c->grid.n_env];
    start = from;
    for (int i = from + T_HFADJ; i < T_HFGEN + SLOTS; i++) {
      memset(c->y_re[i], 0, sizeof(c->y_re[i]));
      if (!real) memset(c->y_im[i], 0, sizeof(c->y_im[i]));
    }
    chirp_factors(c, ft->n_noise);
    ops->hf_generate(c, ft, from, to);
    hf_adjust(c, ft, &sbr->hdr, ops->real_only);
    c->t_end_prev = c->grid.t_env[c->grid.n_env];
    c->kx_prev = kx;
  } else {
    for (int i = 0; i < T_HFGEN + SLOTS; i++) {
      memset(c->y_re[i], 0, sizeof(c->y_re[i]));
      if (!real) memset(c->y_im[i], 0, sizeof(c->y_im[i]));
    }
    c->t_end_prev = 16;
    kx = 32;
    kx_prev = 32;
    c->kx_prev = 32;
  }
  for (int l = 0; l < SLOTS; l++) {
    // slots still covered by the last frame's final envelope keep that frame's crossover
    int k_low = l < start ? kx_prev : kx;
    int n_low = k_low < LOW ? k_low : LOW;
    auto compose = [&](const float* low, const float* high, float* out) {
      memcpy(out, low, sizeof(float) * size_t(n_low));
      for (int k = n_low; k < k_low; k++) out[k] = 0;
      memcpy(out + k_low, high + k_low, sizeof(float) * size_t(BANDS - k_low));
    };
    compose(c->xlow_re[l + T_HFADJ], c->y_re[l + T_HFADJ], x->re[l]);
    if (!real) compose(c->xlow_im[l + T_HFADJ], c->y_im[l + T_HFADJ], x->im[l]);
    float* xr = x->re[l];
    float* xi = x->im[l];
    if (ps_lookahead)
      for (int k = 0; k < psdec::PS_HYBRID_QMF_BANDS; k++) {
        xr[k] = c->xlow_re[l + T_HFGEN][k];
        xi[k] = c->xlow_im[l + T_HFGEN][k];
      }
  }
  memmove(c->xlow_re[0], c->xlow_re[SLOTS], sizeof(float) * LOW * T_HFGEN);
  memmove(c->y_re[0], c->y_re[SLOTS], sizeof(float) * BANDS * T_HFGEN);
  if (real) return;
  memmove(c->xlow_im[0], c->xlow_im[SLOTS], sizeof(float) * LOW * T_HFGEN);
  memmove(c->y_im[0], c->y_im[SLOTS], sizeof(float) * BANDS * T_HFGEN);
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

float core_in[2][1024];
float out_buf[2][2048];
qmf_t matrix[2];

int32_t to_plane(float v) {
  // The plane carries a 16-bit sample in its high half.
  float s = v * 65536.0f;
  if (s >= 2147483520.0f) return INT32_MAX;
  if (s <= -2147483648.0f) return INT32_MIN;
  return int32_t(std::lrintf(s));
}

}   // namespace

// The low-power tool's aliasing reduction: neighbouring high bands with a degree of aliasing between them
// (and no sinusoid) form groups; in each group the squared gains move towards the group's energy-weighted
// mean as far as the degree says, and are then scaled back to the group's energy.
void alias_reduce(const float* deg, int kx, int m_n, const float* e_curr, const float* s_m, float* gain) {
  int start = -1;
  for (int k = kx; k <= kx + m_n; k++) {
    bool join = k < kx + m_n - 1 && deg[k + 1] != 0 && s_m[k - kx] == 0;
    if (join) {
      if (start < 0) start = k;
      continue;
    }
    if (start < 0) continue;
    int end = k == kx + m_n ? k : (k < kx + m_n && s_m[k - kx] != 0 ? k : k + 1);
    double e_est = 0, e_tot = 0;
    for (int j = start; j < end; j++) {
      e_est += e_curr[j - kx];
      e_tot += e_curr[j - kx] * gain[j - kx] * gain[j - kx];
    }
    double target = e_est > 0 ? e_tot / e_est : 0.0;
    float g2[BANDS];
    double e_new = 0;
    for (int j = start; j < end; j++) {
      float alpha = deg[j];
      if (j + 1 < kx + m_n && deg[j + 1] > alpha) alpha = deg[j + 1];
      g2[j - kx] = float(alpha * target + (1 - alpha) * gain[j - kx] * gain[j - kx]);
      e_new += e_curr[j - kx] * g2[j - kx];
    }
    double scale = e_new > 0 ? e_tot / e_new : 1.0;
    for (int j = start; j < end; j++) gain[j - kx] = std::sqrt(float(g2[j - kx] * scale));
    start = -1;
  }
}

void dequantise(instance_t* sbr, int ci, bool coupled) {
  channel_t* c = &sbr->ch[ci];
  const freq_t* ft = &sbr->ft;
  const grid_t& g = c->grid;
  if (!coupled) {
    for (int l = 0; l < g.n_env; l++) {
      float a = g.amp_res ? 1.0f : 0.5f;
      int n = g.freq_res[l] ? ft->n_high : ft->n_low;
      for (int k = 0; k < n; k++) c->e_orig[l][k] = 64.0f * std::exp2(float(c->env[l][k]) * a);
    }
    for (int q = 0; q < g.n_noise; q++)
      for (int k = 0; k < ft->n_noise; k++) c->q_orig[q][k] = std::exp2(float(6 - c->noise[q][k]));
    c->data_valid = 1;
    return;
  }
  channel_t* r = &sbr->ch[1];
  for (int l = 0; l < g.n_env; l++) {
    float a = g.amp_res ? 1.0f : 0.5f;
    int n = g.freq_res[l] ? ft->n_high : ft->n_low;
    for (int k = 0; k < n; k++) {
      // the balance's centre is 12 steps of 3 dB or 24 of 1.5 dB: 12 either way once scaled by a
      float e = 64.0f * std::exp2(float(c->env[l][k]) * a + 1.0f);
      float bal = float(r->env[l][k]) * a;
      float el = e / (1.0f + std::exp2(12.0f - bal));
      float er = e / (1.0f + std::exp2(bal - 12.0f));
      c->e_orig[l][k] = el;
      r->e_orig[l][k] = er;
    }
  }
  for (int q = 0; q < g.n_noise; q++)
    for (int k = 0; k < ft->n_noise; k++) {
      float e = std::exp2(float(6 - c->noise[q][k] + 1));
      float bal = float(r->noise[q][k]);
      c->q_orig[q][k] = e / (1.0f + std::exp2(12.0f - bal));
      r->q_orig[q][k] = e / (1.0f + std::exp2(bal - 12.0f));
    }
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
  psdec::ps_init(&s->ps);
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
      c0->e_orig[l][b] = 0.5f * (c0->e_orig[l][b] + c1->e_orig[l1][b1]);
    }
  }
  for (int q = 0; q < g0.n_noise; q++) {
    int q1 = 0;
    while (q1 + 1 < g1.n_noise && g1.t_noise[q1 + 1] <= g0.t_noise[q]) q1++;
    for (int k = 0; k < ft->n_noise; k++) c0->q_orig[q][k] = 0.5f * (c0->q_orig[q][k] + c1->q_orig[q1][k]);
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
  for (int c = 0; c < core_channels; c++)
    for (int i = 0; i < 1024; i++) core_in[c][i] = float(pcm[1024 * c + i]) * (1.0f / 32768.0f);
  if (mono_out) {
    for (int i = 0; i < 1024; i++) {
      int32_t l = pcm[i], r = pcm[1024 + i];
      core_in[0][i] = float((l >> 1) + (r >> 1)) * (1.0f / 32768.0f);
    }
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
    psdec::ps_apply_float(&sbr->ps, &matrix[0], &matrix[1]);
  }
  int n_out = stereo ? 2 : n_run;
  for (int c = 0; c < n_out; c++) sbr->ops->synthesis(&sbr->ch[c], &matrix[c], half, out_buf[c]);
  h.state = 2;
  int n_samples = half ? 1024 : 2048;
  for (int c = 0; c < n_out; c++)
    for (int i = 0; i < n_samples; i++) pcm[2048 * c + i] = to_plane(out_buf[c][i]);
  *channels = n_out;
  return 0;
}
