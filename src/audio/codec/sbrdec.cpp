// SBR decoder frame processing: the instance's lifecycle, dequantisation, the 32-band QMF analysis of the
// core, high-frequency generation (linear prediction and patching), high-frequency adjustment (envelope
// gains with the limiter, noise floor, sinusoids, gain smoothing) and the 64-band QMF synthesis, in two
// modes: complex banks (high quality, a mono core) and real ones with the aliasing reduction (low power,
// a two-channel core). The subband signal path works in single-precision float.
#include <algorithm>
#include <cmath>

#include "sbr_tables.h"
#include "sbrdec.h"

namespace sbrdec {

uint8_t path_choice = PATH_BY_CORE;

namespace {

instance_t instance;
bool instance_open;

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

// One channel's QMF matrix of the frame: analysis of the core, then (with data) the high band generated
// and adjusted; the histories move on for the next frame.
// With `ps_lookahead` QMF bands 0-2 are given 6 slots ahead (the current analysis slots): the stereo stage's
// hybrid filters centre on them, so its output keeps the other bands' timing.
void channel_matrix(instance_t* sbr, int ci, const int32_t* core_in, bool run_hf, bool ps_lookahead, qmf_t* x) {
  channel_t* c = &sbr->ch[ci];
  const freq_t* ft = &sbr->ft;
  const routines_t* ops = sbr->ops;
  bool real = ops->real_only;   // the imaginary rows are neither written nor read
  static int32_t ana_re[SLOTS][LOW], ana_im[SLOTS][LOW];
  float scale = std::ldexp(1.0f, ops->analysis(c, core_in, ana_re, ana_im));
  for (int l = 0; l < SLOTS; l++)
    for (int k = 0; k < LOW; k++) {
      c->xlow_re[T_HFGEN + l][k] = float(ana_re[l][k]) * scale;
      if (!real) c->xlow_im[T_HFGEN + l][k] = float(ana_im[l][k]) * scale;
    }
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

int32_t core_in[2][1024];
qmf_t matrix[2];
qmf_fix_t matrix_fix;

// The float matrix as mantissas below 2^30 with one exponent.
void to_fixed(const qmf_t* x, bool real, qmf_fix_t* f) {
  float peak = 0;
  for (int l = 0; l < SLOTS; l++)
    for (int k = 0; k < BANDS; k++) {
      peak = std::max(peak, std::fabs(x->re[l][k]));
      if (!real) peak = std::max(peak, std::fabs(x->im[l][k]));
    }
  int e = 0;
  std::frexp(peak, &e);
  f->exp = e - 30;
  for (int l = 0; l < SLOTS; l++)
    for (int k = 0; k < BANDS; k++) {
      f->re[l][k] = int32_t(std::lrint(std::ldexp(x->re[l][k], -f->exp)));
      f->im[l][k] = real ? 0 : int32_t(std::lrint(std::ldexp(x->im[l][k], -f->exp)));
    }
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
  qmf_tables_init();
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
    psdec::ps_apply_float(&sbr->ps, &matrix[0], &matrix[1]);
  }
  int n_out = stereo ? 2 : n_run;
  // (plane 1's core samples were taken into core_in above, so the planes can take the output directly)
  for (int c = 0; c < n_out; c++) {
    to_fixed(&matrix[c], sbr->ops->real_only, &matrix_fix);
    sbr->ops->synthesis(&sbr->ch[c], &matrix_fix, half, pcm + 2048 * c);
  }
  h.state = 2;
  *channels = n_out;
  return 0;
}
