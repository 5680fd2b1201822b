// SBR encoder frame processing: QMF analysis of the full-rate input, band energies, tonality
// quotas, the time/frequency grid, envelope and noise-floor estimation and quantisation, inverse
// filtering levels, and the payload writer (header, channel elements, grid, envelopes, noise).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sbr_tables.h"
#include "sbrenc.h"

namespace aacenc {

namespace {

using sbr::sbr_huff_book;

// Encoder QMF energies relative to the decoder's QMF domain, in which the envelope is coded.
constexpr double ENERGY_SCALE = 1.36;

struct qmf_tables {
  bool ready;
  float cosv[SBR_QMF_BANDS][128];
  float sinv[SBR_QMF_BANDS][128];
};
qmf_tables qmf_tab;

void qmf_tables_init() {
  if (qmf_tab.ready) return;
  const double pi = 3.14159265358979323846;
  for (int k = 0; k < SBR_QMF_BANDS; ++k)
    for (int n = 0; n < 128; ++n) {
      double a = pi * (k + 0.5) * (2 * n - 0.5) / 128.0;
      qmf_tab.cosv[k][n] = static_cast<float>(std::cos(a));
      qmf_tab.sinv[k][n] = static_cast<float>(std::sin(a));
    }
  qmf_tab.ready = true;
}

// One column of the 64-band complex analysis: 64 new samples (every step-th value of src, oldest
// first) enter the delay line.
void qmf_column(sbr_channel* ch, const s16* src, int step, float* re, float* im) {
  s16 x[640];
  s32 u[128];
  for (int n = 0; n < 64; ++n) x[n] = src[(63 - n) * step];
  std::memcpy(x + 64, ch->qmf_state, sizeof(ch->qmf_state));
  for (int n = 0; n < 128; ++n) {
    s64 acc = 0;
    for (int j = 0; j < 5; ++j) acc += static_cast<s64>(x[n + 128 * j]) * sbr::sbr_qmf_window[n + 128 * j];
    u[n] = static_cast<s32>(acc >> 15);
  }
  for (int k = 0; k < SBR_QMF_BANDS; ++k) {
    double r = 0, i = 0;
    const float* cv = qmf_tab.cosv[k];
    const float* sv = qmf_tab.sinv[k];
    for (int n = 0; n < 128; ++n) {
      r += u[n] * cv[n];
      i += u[n] * sv[n];
    }
    re[k] = static_cast<float>(r);
    im[k] = static_cast<float>(i);
  }
  std::memcpy(ch->qmf_state, x, sizeof(ch->qmf_state));
}

// The samples of column l: the first columns from the pairs held back from the last frame, the
// rest from this frame's input.
constexpr int HELD_COLS = SBR_DELAY_PAIRS / 64;
const s16* column_source(const s16* delayed, const s16* in, int stride, int l, int* step) {
  *step = l < HELD_COLS ? 2 : stride;
  return l < HELD_COLS ? delayed + l * 64 * 2 : in + (l - HELD_COLS) * 64 * stride;
}

// 64-band complex analysis of 32 columns of 64 new samples each.
void qmf_analysis(sbr_channel* ch, sbr_qmf_scratch* q, const s16* delayed, const s16* in, int stride) {
  for (int l = 0; l < SBR_COLS; ++l) {
    int step;
    const s16* src = column_source(delayed, in, stride, l, &step);
    qmf_column(ch, src, step, q->re[l], q->im[l]);
  }
}

// Largest magnitude a QMF sample can take per unit of input: the sum of the prototype's taps.
double qmf_gain_bound() {
  static double bound = 0;
  if (bound == 0) {
    double s = 0;
    for (int i = 0; i < 640; ++i) s += std::fabs(static_cast<double>(sbr::sbr_qmf_window[i]));
    bound = s / 32768.0;
  }
  return bound;
}

s16 to16(float v, double scale) {
  double x = std::nearbyint(v * scale);
  return static_cast<s16>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

// Parametric stereo: both inputs through their own QMF banks column by column; the low bands into
// the PS rows, the stereo bands' sums, and the mean of both into the matrix SBR codes.
void ps_analysis(sbr_enc* enc, sbr_qmf_scratch* q, const s16* input, int stride) {
  int peak = 1;
  for (int c = 0; c < 2; ++c) {
    for (s16 v : enc->ch[c].qmf_state) peak = std::max(peak, std::abs(static_cast<int>(v)));
    for (int i = 0; i < SBR_DELAY_PAIRS; ++i)
      peak = std::max(peak, std::abs(static_cast<int>(enc->delayed[2 * i + c])));
    for (int i = 0; i < SBR_FRAME_LEN; ++i) peak = std::max(peak, std::abs(static_cast<int>(input[i * stride + c])));
  }
  // the block exponent: the largest power of two that keeps every possible sample in 16 bits
  s32 shift = static_cast<s32>(std::floor(std::log2(32767.0 / (peak * qmf_gain_bound()))));
  ps_frame_input& in = enc->ps_in;
  in.shift = shift;
  const double scale = std::ldexp(1.0, shift);
  std::memset(in.qmf_sums, 0, sizeof(in.qmf_sums));
  float re[2][SBR_QMF_BANDS], im[2][SBR_QMF_BANDS];
  for (int l = 0; l < SBR_COLS; ++l) {
    for (int c = 0; c < 2; ++c) {
      int step;
      const s16* src = column_source(enc->delayed + c, input + c, stride, l, &step);
      qmf_column(&enc->ch[c], src, step, re[c], im[c]);
    }
    for (int k = 0; k < SBR_QMF_BANDS; ++k) {
      q->re[l][k] = 0.5f * (re[0][k] + re[1][k]);
      q->im[l][k] = 0.5f * (im[0][k] + im[1][k]);
    }
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < PS_HYB_QMF; ++k) {
        in.low[c].re[l][k] = to16(re[c][k], scale);
        in.low[c].im[l][k] = to16(im[c][k], scale);
      }
    for (int k = PS_HYB_QMF; k < PS_QMF_TOP; ++k) {
      s64 lr = to16(re[0][k], scale), li = to16(im[0][k], scale);
      s64 rr = to16(re[1][k], scale), ri = to16(im[1][k], scale);
      ps_band_sums& s = in.qmf_sums[l / 16][ps_stereo_band_of_qmf(k)];
      s.pl += lr * lr + li * li;
      s.pr += rr * rr + ri * ri;
      s.cross_re += lr * rr + li * ri;
      s.cross_im += li * rr - lr * ri;
    }
  }
  ps_enc_analyse(&enc->ps, &in, enc->ps_hybrid);
}

struct cplx {
  double r, i;
};

cplx sample_at(const sbr_channel* ch, const sbr_qmf_scratch* q, int col, int k) {
  // columns -2 and -1 are the previous frame's last two
  if (col < 0) return {ch->prev_re[col + 2][k], ch->prev_im[col + 2][k]};
  return {q->re[col][k], q->im[col][k]};
}

// Tonality quota of one QMF channel over the 14 columns ending at `last`: the part of the energy a
// second-order complex predictor explains over the part it leaves.
double tonality_quota(const sbr_channel* ch, const sbr_qmf_scratch* q, int k, int first, int count) {
  double p00 = 0, p11 = 0, p22 = 0;
  cplx p01{0, 0}, p02{0, 0}, p12{0, 0};
  for (int n = first; n < first + count; ++n) {
    cplx x0 = sample_at(ch, q, n, k), x1 = sample_at(ch, q, n - 1, k), x2 = sample_at(ch, q, n - 2, k);
    p00 += x0.r * x0.r + x0.i * x0.i;
    p11 += x1.r * x1.r + x1.i * x1.i;
    p22 += x2.r * x2.r + x2.i * x2.i;
    // phi(i, j) = sum x(n - i) * conj(x(n - j))
    p01.r += x0.r * x1.r + x0.i * x1.i;
    p01.i += x0.i * x1.r - x0.r * x1.i;
    p02.r += x0.r * x2.r + x0.i * x2.i;
    p02.i += x0.i * x2.r - x0.r * x2.i;
    p12.r += x1.r * x2.r + x1.i * x2.i;
    p12.i += x1.i * x2.r - x1.r * x2.i;
  }
  if (p00 <= 0) return 0;
  // x(n) ~ a1 x(n-1) + a2 x(n-2) minimising the residual: normal equations
  // [p11 p12; conj(p12) p22] [a1; a2] = [conj(p01); conj(p02)] in the conjugate form below.
  double det = p11 * p22 - (p12.r * p12.r + p12.i * p12.i);
  cplx a1{0, 0}, a2{0, 0};
  if (det > 1e-9 * p11 * p22 && det > 0) {
    // a1 = (p01 * p22 - p02 * conj(p12)) / det, a2 = (p02 * p11 - p01 * p12) / det
    a1.r = (p01.r * p22 - (p02.r * p12.r + p02.i * p12.i)) / det;
    a1.i = (p01.i * p22 - (p02.i * p12.r - p02.r * p12.i)) / det;
    a2.r = (p02.r * p11 - (p01.r * p12.r - p01.i * p12.i)) / det;
    a2.i = (p02.i * p11 - (p01.r * p12.i + p01.i * p12.r)) / det;
  } else if (p11 > 0) {
    a1.r = p01.r / p11;
    a1.i = p01.i / p11;
  } else {
    return 0;
  }
  double res = 0;
  for (int n = first; n < first + count; ++n) {
    cplx x0 = sample_at(ch, q, n, k), x1 = sample_at(ch, q, n - 1, k), x2 = sample_at(ch, q, n - 2, k);
    double er = x0.r - (a1.r * x1.r - a1.i * x1.i) - (a2.r * x2.r - a2.i * x2.i);
    double ei = x0.i - (a1.r * x1.i + a1.i * x1.r) - (a2.r * x2.i + a2.i * x2.r);
    res += er * er + ei * ei;
  }
  double p = p00 - res;
  if (p < 0) p = 0;
  if (p > p00) p = p00;
  double left = p00 - p;
  if (left < 1e-6 * p00) left = 1e-6 * p00;
  return p / left;
}

void tonality_update(sbr_enc* enc, sbr_channel* ch, const sbr_qmf_scratch* q) {
  std::memmove(ch->quota[0], ch->quota[2], sizeof(ch->quota[0]) * 2);
  for (int s = 0; s < 2; ++s)
    for (int k = 0; k < enc->ft.k2 && k < SBR_QMF_BANDS; ++k)
      ch->quota[2 + s][k] = static_cast<float>(tonality_quota(ch, q, k, 16 * s + 2, 14));
}

// ---- inverse filtering, noise floor --------------------------------------------------------------

int region_of(double x, const double* borders, int n) {
  int r = 0;
  while (r < n && x >= borders[r]) ++r;
  return r;
}

int region_hyst(double x, const double* base, int n, int prev) {
  double b[8];
  for (int i = 0; i < n; ++i) b[i] = base[i];
  if (prev > 0) b[prev - 1] -= 1;
  if (prev < n) b[prev] += 1;
  return region_of(x, b, n);
}

double smooth3(const double* h) { return 0.125 * h[0] + 0.375 * h[1] + 0.5 * h[2]; }

double band_mean_quota(const sbr_channel* ch, int seg0, int seg1, int lo, int hi, const uint8_t* map) {
  double sum = 0;
  int cnt = 0;
  for (int k = lo; k < hi; ++k) {
    int src = map != nullptr ? map[k] : k;
    if (src == 255) continue;
    for (int s = seg0; s < seg1; ++s) sum += ch->quota[s][src];
    ++cnt;
  }
  return cnt > 0 ? sum / (cnt * (seg1 - seg0)) : 0;
}

double quota_db(double q) { return q > 1e-3 ? 10.0 * std::log10(q) : -30.0; }

void invf_detect(sbr_enc* enc, sbr_channel* ch, bool transient) {
  static const double SBR_BORDERS[4] = {1, 10, 14, 19};
  static const double ORIG_BORDERS[4] = {0, 3, 7, 10};
  static const uint8_t TABLE[5][5] = {
      {2, 1, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 2, 1, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}};
  static const uint8_t TABLE_TRAN[5][5] = {
      {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}};
  const sbr_freq_tables& ft = enc->ft;
  for (int b = 0; b < ft.n_noise; ++b) {
    sbr_invf_band_state& st = ch->invf[b];
    double orig = band_mean_quota(ch, 1, 3, ft.noise[b], ft.noise[b + 1], nullptr);
    double sbr = band_mean_quota(ch, 1, 3, ft.noise[b], ft.noise[b + 1], enc->source_chan);
    std::memmove(st.hist_orig, st.hist_orig + 1, 2 * sizeof(double));
    std::memmove(st.hist_sbr, st.hist_sbr + 1, 2 * sizeof(double));
    st.hist_orig[2] = orig;
    st.hist_sbr[2] = sbr;
    double o = quota_db(smooth3(st.hist_orig));
    double s = quota_db(smooth3(st.hist_sbr));
    int ro = region_hyst(o, ORIG_BORDERS, 4, st.prev_region_orig);
    int rs = region_hyst(s, SBR_BORDERS, 4, st.prev_region_sbr);
    st.prev_region_orig = ro;
    st.prev_region_sbr = rs;
    ch->invf_mode[b] = transient ? TABLE_TRAN[rs][ro] : TABLE[rs][ro];
  }
}

void noise_floor_estimate(sbr_enc* enc, sbr_channel* ch, const sbr_frame_info* fi) {
  const sbr_freq_tables& ft = enc->ft;
  for (int e = 0; e < fi->n_noise; ++e) {
    // the coded frame spans the second quota segment of the last frame and the first of this one
    int s0 = fi->n_noise == 1 ? 1 : 1 + e;
    int s1 = fi->n_noise == 1 ? 3 : 2 + e;
    if (e == 0 && ch->nf_hist_valid == 0) {
      // the smoothing history starts from the first estimate rather than from silence
    }
    for (int b = 0; b < ft.n_noise; ++b) {
      double orig = band_mean_quota(ch, s0, s1, ft.noise[b], ft.noise[b + 1], nullptr);
      double sbr = band_mean_quota(ch, s0, s1, ft.noise[b], ft.noise[b + 1], enc->source_chan);
      if (orig < 1) orig = 1;
      if (sbr < 1) sbr = 1;
      double level = 0.25 * sbr / orig;
      if (level < 1) level = 1;
      if (ch->invf_mode[b] <= 2) level = 1;
      level = level / (4.0 * orig);
      if (level > enc->nf_max_level) level = enc->nf_max_level;
      if (ch->nf_hist_valid == 0)
        for (int h = 0; h < 4; ++h) ch->nf_hist[h][b] = static_cast<float>(level);
      for (int h = 0; h < 3; ++h) ch->nf_hist[h][b] = ch->nf_hist[h + 1][b];
      ch->nf_hist[3][b] = static_cast<float>(level);
      double sm = 0.0585786 * ch->nf_hist[0][b] + 0.2 * ch->nf_hist[1][b] + 0.3414214 * ch->nf_hist[2][b] +
                  0.4 * ch->nf_hist[3][b];
      int q = static_cast<int>(std::lround(6.0 - std::log2(sm)));
      ch->noise[e][b] = static_cast<int16_t>(q < 0 ? 0 : (q > 30 ? 30 : q));
    }
    ch->nf_hist_valid = 1;
  }
}

// ---- envelope ----------------------------------------------------------------------------------

void envelope_estimate(sbr_enc* enc, sbr_channel* ch, const sbr_frame_info* fi) {
  const sbr_freq_tables& ft = enc->ft;
  ch->amp_res = fi->n_env == 1 && ch->fgen.grid.frame_class == FIXFIX ? 0 : enc->header.amp_res;
  double a = ch->amp_res ? 1.0 : 2.0;
  int top = ch->amp_res ? 63 : 127;
  for (int e = 0; e < fi->n_env; ++e) {
    const uint8_t* tab = fi->freq_res[e] ? ft.high : ft.low;
    int nb = fi->freq_res[e] ? ft.n_high : ft.n_low;
    int s0 = fi->borders[e], s1 = fi->borders[e + 1];
    if (s1 > 24) s1 = 24;
    for (int j = 0; j < nb; ++j) {
      double sum = 0;
      for (int s = s0; s < s1; ++s)
        for (int k = tab[j]; k < tab[j + 1]; ++k) sum += ch->slot_nrg[s][k];
      int cnt = 2 * (s1 - s0) * (tab[j + 1] - tab[j]);
      double mean = cnt > 0 ? sum * ENERGY_SCALE / cnt : 0;
      int q = mean > 64.0 ? static_cast<int>(std::lround(a * std::log2(mean / 64.0))) : 0;
      ch->env[e][j] = static_cast<int16_t>(q < 0 ? 0 : (q > top ? top : q));
    }
  }
}

int book_bits(const sbr_huff_book& b, int delta) { return b.len[delta + b.lav]; }

int clamp_delta(const sbr_huff_book& b, int d) { return d < -b.lav ? -b.lav : (d > b.lav ? b.lav : d); }

// Chooses frequency- or time-differential coding per envelope and turns the values into the ones the
// decoder will reconstruct (deltas are clamped to the codebooks' range).
void code_envelopes(sbr_enc* enc, sbr_channel* ch, const sbr_frame_info* fi, bool header) {
  const sbr_freq_tables& ft = enc->ft;
  const sbr_huff_book& fb = ch->amp_res ? sbr::f_huffman_env_3_0dB : sbr::f_huffman_env_1_5dB;
  const sbr_huff_book& tb = ch->amp_res ? sbr::t_huffman_env_3_0dB : sbr::t_huffman_env_1_5dB;
  int top = ch->amp_res ? 63 : 127;
  for (int e = 0; e < fi->n_env; ++e) {
    int res = fi->freq_res[e];
    int nb = res ? ft.n_high : ft.n_low;
    int16_t* v = ch->env[e];
    bool dt_ok = enc->cfg.time_coding && !header && ch->last_env_valid && ch->last_env_res == res &&
                 ch->last_env_amp == ch->amp_res;
    int f_bits = ch->amp_res ? 6 : 7;
    int prev = v[0];
    for (int j = 1; j < nb; ++j) {
      int d = clamp_delta(fb, v[j] - prev);
      f_bits += book_bits(fb, d);
      prev += d;
    }
    int t_bits = 1 << 30;
    if (dt_ok) {
      t_bits = 0;
      for (int j = 0; j < nb; ++j) t_bits += book_bits(tb, clamp_delta(tb, v[j] - ch->last_env[j]));
    }
    ch->dt_env[e] = t_bits < f_bits ? 1 : 0;
    if (ch->dt_env[e]) {
      for (int j = 0; j < nb; ++j)
        v[j] = static_cast<int16_t>(ch->last_env[j] + clamp_delta(tb, v[j] - ch->last_env[j]));
    } else {
      for (int j = 1; j < nb; ++j) v[j] = static_cast<int16_t>(v[j - 1] + clamp_delta(fb, v[j] - v[j - 1]));
    }
    for (int j = 0; j < nb; ++j) v[j] = static_cast<int16_t>(v[j] < 0 ? 0 : (v[j] > top ? top : v[j]));
    std::memcpy(ch->last_env, v, sizeof(int16_t) * static_cast<size_t>(nb));
    ch->last_env_res = res;
    ch->last_env_amp = ch->amp_res;
    ch->last_env_valid = 1;
  }
}

void code_noise(sbr_enc* enc, sbr_channel* ch, const sbr_frame_info* fi, bool header) {
  const int nq = enc->ft.n_noise;
  const sbr_huff_book& fb = sbr::f_huffman_env_3_0dB;
  const sbr_huff_book& tb = sbr::t_huffman_noise_3_0dB;
  for (int e = 0; e < fi->n_noise; ++e) {
    int16_t* v = ch->noise[e];
    bool dt_ok = enc->cfg.time_coding && !header && ch->last_noise_valid;
    int f_bits = 5;
    for (int j = 1; j < nq; ++j) f_bits += book_bits(fb, clamp_delta(fb, v[j] - v[j - 1]));
    int t_bits = 1 << 30;
    if (dt_ok) {
      t_bits = 0;
      for (int j = 0; j < nq; ++j) t_bits += book_bits(tb, clamp_delta(tb, v[j] - ch->last_noise[j]));
    }
    ch->dt_noise[e] = t_bits < f_bits ? 1 : 0;
    std::memcpy(ch->last_noise, v, sizeof(int16_t) * static_cast<size_t>(nq));
    ch->last_noise_valid = 1;
  }
}

// ---- bitstream writer ----------------------------------------------------------------------------

int put(aac_bitbuf* bb, u32 v, int n) { return n > 0 ? aac_bitbuf_write(bb, v, n) : 0; }

int ceil_log2(int v) {
  int n = 0;
  while ((1 << n) < v) ++n;
  return n;
}

}   // namespace

int sbrenc_write_header(aac_bitbuf* bb, const sbr_header_data* h, int send) {
  int bits = put(bb, send ? 1 : 0, 1);
  if (!send) return bits;
  bits += put(bb, h->amp_res, 1);
  bits += put(bb, h->start_freq, 4);
  bits += put(bb, h->stop_freq, 4);
  bits += put(bb, h->xover_band, 3);
  bits += put(bb, 0, 2);
  bits += put(bb, 1, 1);   // header_extra_1
  bits += put(bb, 1, 1);   // header_extra_2
  bits += put(bb, h->freq_scale, 2);
  bits += put(bb, h->alter_scale, 1);
  bits += put(bb, h->noise_bands, 2);
  bits += put(bb, h->limiter_bands, 2);
  bits += put(bb, h->limiter_gains, 2);
  bits += put(bb, h->interpol_freq, 1);
  bits += put(bb, h->smoothing_mode, 1);
  return bits;
}

int sbrenc_write_grid(aac_bitbuf* bb, const sbr_grid_ctrl* g) {
  int bits = put(bb, g->frame_class, 2);
  switch (g->frame_class) {
    case FIXFIX:
      bits += put(bb, static_cast<u32>(ceil_log2(g->n_env)), 2);
      bits += put(bb, g->freq_res[0], 1);
      break;
    case FIXVAR:
    case VARFIX: {
      int border = g->frame_class == FIXVAR ? g->var_border - g->slots : g->var_border;
      bits += put(bb, static_cast<u32>(border), 2);
      bits += put(bb, static_cast<u32>(g->n_rel), 2);
      for (int i = 0; i < g->n_rel; ++i) bits += put(bb, static_cast<u32>(g->rel[i] / 2 - 1), 2);
      bits += put(bb, static_cast<u32>(g->pointer), ceil_log2(g->n_rel + 2));
      for (int i = 0; i <= g->n_rel; ++i) bits += put(bb, g->freq_res[i], 1);
      break;
    }
    default: {
      bits += put(bb, static_cast<u32>(g->var_border_lead), 2);
      bits += put(bb, static_cast<u32>(g->var_border_trail - g->slots), 2);
      bits += put(bb, static_cast<u32>(g->n_rel_lead), 2);
      bits += put(bb, static_cast<u32>(g->n_rel_trail), 2);
      for (int i = 0; i < g->n_rel_lead; ++i) bits += put(bb, static_cast<u32>(g->rel_lead[i] / 2 - 1), 2);
      for (int i = 0; i < g->n_rel_trail; ++i) bits += put(bb, static_cast<u32>(g->rel_trail[i] / 2 - 1), 2);
      int n_env = g->n_rel_lead + g->n_rel_trail + 1;
      bits += put(bb, static_cast<u32>(g->pointer), ceil_log2(n_env + 1));
      for (int i = 0; i < n_env; ++i) bits += put(bb, g->freq_res[i], 1);
      break;
    }
  }
  return bits;
}

int sbrenc_write_dtdf(aac_bitbuf* bb, const sbr_channel* ch, const sbr_frame_info* fi) {
  int bits = 0;
  for (int e = 0; e < fi->n_env; ++e) bits += put(bb, ch->dt_env[e], 1);
  for (int e = 0; e < fi->n_noise; ++e) bits += put(bb, ch->dt_noise[e], 1);
  return bits;
}

int sbrenc_write_invf(aac_bitbuf* bb, const sbr_channel* ch, int n_noise) {
  int bits = 0;
  for (int b = 0; b < n_noise; ++b) bits += put(bb, ch->invf_mode[b], 2);
  return bits;
}

int sbrenc_write_envelope(aac_bitbuf* bb, const sbr_channel* ch, const sbr_frame_info* fi, const int16_t* prev_env,
                          const sbr_freq_tables* ft) {
  const sbr_huff_book& fb = ch->amp_res ? sbr::f_huffman_env_3_0dB : sbr::f_huffman_env_1_5dB;
  const sbr_huff_book& tb = ch->amp_res ? sbr::t_huffman_env_3_0dB : sbr::t_huffman_env_1_5dB;
  int bits = 0;
  const int16_t* last = prev_env;
  for (int e = 0; e < fi->n_env; ++e) {
    int nb = fi->freq_res[e] ? ft->n_high : ft->n_low;
    const int16_t* v = ch->env[e];
    if (ch->dt_env[e]) {
      for (int j = 0; j < nb; ++j) {
        int d = v[j] - last[j];
        bits += put(bb, tb.code[d + tb.lav], tb.len[d + tb.lav]);
      }
    } else {
      bits += put(bb, static_cast<u32>(v[0]), ch->amp_res ? 6 : 7);
      for (int j = 1; j < nb; ++j) {
        int d = v[j] - v[j - 1];
        bits += put(bb, fb.code[d + fb.lav], fb.len[d + fb.lav]);
      }
    }
    last = v;
  }
  return bits;
}

int sbrenc_write_noise(aac_bitbuf* bb, const sbr_channel* ch, const sbr_frame_info* fi, const int16_t* prev_noise,
                       int n_noise) {
  const sbr_huff_book& fb = sbr::f_huffman_env_3_0dB;
  const sbr_huff_book& tb = sbr::t_huffman_noise_3_0dB;
  int bits = 0;
  const int16_t* last = prev_noise;
  for (int e = 0; e < fi->n_noise; ++e) {
    const int16_t* v = ch->noise[e];
    if (ch->dt_noise[e]) {
      for (int j = 0; j < n_noise; ++j) {
        int d = v[j] - last[j];
        bits += put(bb, tb.code[d + tb.lav], tb.len[d + tb.lav]);
      }
    } else {
      bits += put(bb, static_cast<u32>(v[0]), 5);
      for (int j = 1; j < n_noise; ++j) {
        int d = v[j] - v[j - 1];
        bits += put(bb, fb.code[d + fb.lav], fb.len[d + fb.lav]);
      }
    }
    last = v;
  }
  return bits;
}

int sbrenc_write_add_harmonics(aac_bitbuf* bb) { return put(bb, 0, 1); }

int sbrenc_write_extension(aac_bitbuf* bb, ps_enc* ps, int independent) {
  int n = ps != nullptr ? ps_write_data(ps, independent) : 0;
  if (n <= 0) return put(bb, 0, 1);
  int cnt = (n + 7) / 8;
  int bits = put(bb, 1, 1);
  if (cnt >= 15) {
    bits += put(bb, 15, 4);
    bits += put(bb, static_cast<u32>(cnt - 15), 8);
  } else {
    bits += put(bb, static_cast<u32>(cnt), 4);
  }
  for (int i = 0; i < n; ++i) bits += put(bb, aac_bitbuf_read(&ps->bb, 1), 1);
  if (n % 8 != 0) bits += put(bb, 0, 8 - n % 8);
  return bits;
}

namespace {

// What each channel's writer needs besides its own record: the values the time-differential codes
// refer to, taken before this frame's coding replaced them.
struct channel_refs {
  int16_t env[64];
  int16_t noise[SBR_MAX_NOISE];
};

void analyse_channel(sbr_enc* enc, sbr_channel* ch, const sbr_qmf_scratch* q, bool header, channel_refs* refs) {
  std::memmove(ch->slot_nrg[0], ch->slot_nrg[16], sizeof(ch->slot_nrg[0]) * 8);
  for (int s = 0; s < SBR_SLOTS; ++s)
    for (int k = 0; k < SBR_QMF_BANDS; ++k) {
      double e = 0;
      for (int c = 2 * s; c < 2 * s + 2; ++c) {
        double r = q->re[c][k], i = q->im[c][k];
        e += r * r + i * i;
      }
      ch->slot_nrg[8 + s][k] = static_cast<float>(e);
    }
  tonality_update(enc, ch, q);
  s32 result[2] = {0, 0};
  sbr_transient_detect(&ch->tran, &ch->slot_nrg[8], enc->ft.low[0], enc->ft.low[enc->ft.n_low], result);
  sbr_frame_split(&ch->tran, ch->slot_nrg, enc->ft.high, enc->ft.n_high, enc->ft.low[0], result);
  const sbr_frame_info* fi = sbr_frame_gen(&ch->fgen, result);
  invf_detect(enc, ch, fi->tran_env != 0);
  envelope_estimate(enc, ch, fi);
  noise_floor_estimate(enc, ch, fi);
  std::memcpy(refs->env, ch->last_env, sizeof(refs->env));
  std::memcpy(refs->noise, ch->last_noise, sizeof(refs->noise));
  code_envelopes(enc, ch, fi, header);
  code_noise(enc, ch, fi, header);
  for (int k = 0; k < SBR_QMF_BANDS; ++k)
    for (int c = 0; c < 2; ++c) {
      ch->prev_re[c][k] = q->re[SBR_COLS - 2 + c][k];
      ch->prev_im[c][k] = q->im[SBR_COLS - 2 + c][k];
    }
}

}   // namespace

namespace {

// Analyses one frame and writes its payload into enc->payload; returns the payload bytes.
int analyse_frame(sbr_enc* enc, const s16* input, int stride, int force_header, sbr_qmf_scratch* q) {
  qmf_tables_init();
  bool header = enc->header_countdown == 0 || force_header != 0;
  if (enc->header_countdown == 0) {
    enc->header_countdown = enc->header_period != 0 ? 1 % enc->header_period : 1;
  } else if (enc->header_period != 0) {
    enc->header_countdown = (enc->header_countdown + 1) % enc->header_period;
  }
  channel_refs refs[MAX_CHANNELS];
  if (enc->ps_on) {
    ps_analysis(enc, q, input, stride);
    analyse_channel(enc, &enc->ch[0], q, header, &refs[0]);
  }
  for (int c = 0; c < (enc->ps_on ? 2 : enc->channels); ++c) {
    if (!enc->ps_on) {
      qmf_analysis(&enc->ch[c], q, enc->delayed + c, input + c, stride);
      analyse_channel(enc, &enc->ch[c], q, header, &refs[c]);
    }
    for (int i = 0; i < SBR_DELAY_PAIRS; ++i)
      enc->delayed[2 * i + c] = input[(SBR_FRAME_LEN - SBR_DELAY_PAIRS + i) * stride + c];
  }

  aac_bitbuf bb;
  aac_bitbuf_create(&bb, enc->payload, SBR_PAYLOAD_BYTES);
  put(&bb, SBR_EXT_TYPE, 4);
  sbrenc_write_header(&bb, &enc->header, header ? 1 : 0);
  const int nq = enc->ft.n_noise;
  if (enc->channels == 1) {
    sbr_channel& ch = enc->ch[0];
    const sbr_frame_info* fi = &ch.fgen.info;
    put(&bb, 0, 1);   // bs_data_extra
    sbrenc_write_grid(&bb, &ch.fgen.grid);
    sbrenc_write_dtdf(&bb, &ch, fi);
    sbrenc_write_invf(&bb, &ch, nq);
    sbrenc_write_envelope(&bb, &ch, fi, refs[0].env, &enc->ft);
    sbrenc_write_noise(&bb, &ch, fi, refs[0].noise, nq);
    sbrenc_write_add_harmonics(&bb);
    sbrenc_write_extension(&bb, enc->ps_on ? &enc->ps : nullptr, header ? 1 : 0);
  } else {
    sbr_channel& l = enc->ch[0];
    sbr_channel& r = enc->ch[1];
    put(&bb, 0, 1);   // bs_data_extra
    put(&bb, 0, 1);   // bs_coupling: the channels are coded apart
    sbrenc_write_grid(&bb, &l.fgen.grid);
    sbrenc_write_grid(&bb, &r.fgen.grid);
    sbrenc_write_dtdf(&bb, &l, &l.fgen.info);
    sbrenc_write_dtdf(&bb, &r, &r.fgen.info);
    sbrenc_write_invf(&bb, &l, nq);
    sbrenc_write_invf(&bb, &r, nq);
    sbrenc_write_envelope(&bb, &l, &l.fgen.info, refs[0].env, &enc->ft);
    sbrenc_write_envelope(&bb, &r, &r.fgen.info, refs[1].env, &enc->ft);
    sbrenc_write_noise(&bb, &l, &l.fgen.info, refs[0].noise, nq);
    sbrenc_write_noise(&bb, &r, &r.fgen.info, refs[1].noise, nq);
    sbrenc_write_add_harmonics(&bb);
    sbrenc_write_add_harmonics(&bb);
    put(&bb, 0, 1);   // bs_extended_data
  }
  int bits = bb.count;
  if (bits % 8 != 0) put(&bb, 0, 8 - bits % 8);
  return bb.count > 8 * SBR_PAYLOAD_BYTES ? 0 : bb.count / 8;
}

}   // namespace

int sbr_enc_frame(sbr_enc* enc, const s16* input, int stride, int* bytes, uint8_t* out, int force_header,
                  void* scratch) {
  int n = enc->pending_bytes;
  if (out != nullptr && n > 0) std::memcpy(out, enc->pending, static_cast<size_t>(n));
  *bytes = out != nullptr ? n : 0;
  enc->pending_bytes = analyse_frame(enc, input, stride, force_header, static_cast<sbr_qmf_scratch*>(scratch));
  std::memcpy(enc->pending, enc->payload, static_cast<size_t>(enc->pending_bytes));
  return 0;
}

void sbr_enc_prime(sbr_enc* enc, void* scratch) {
  static const s16 silence[2 * SBR_FRAME_LEN] = {};
  enc->pending_bytes = analyse_frame(enc, silence, 2, 0, static_cast<sbr_qmf_scratch*>(scratch));
  std::memcpy(enc->pending, enc->payload, static_cast<size_t>(enc->pending_bytes));
}

}   // namespace aacenc
