// SBR encoder frame processing: QMF analysis of the full-rate input, band energies, tonality
// quotas, the time/frequency grid, envelope and noise-floor estimation and quantisation, inverse
// filtering levels, and the payload writer (header, channel elements, grid, envelopes, noise).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sbr_tables.h"
#include "sbrenc.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace aacenc {

namespace {

using sbr::sbr_huff_book;

constexpr s32 DT_WEIGHT_ONE = 32768;   // Q15

// The analysis bank's tables: the prototype as 128 phases of 5 taps (Q15), and the modulation
// cos/sin(pi (k + 1/2) (2n - 1/2) / 128) in Q15.
struct qmf_tables {
  bool ready;
  s16 proto[128][5];
  s16 cosv[SBR_QMF_BANDS][128];
  s16 sinv[SBR_QMF_BANDS][128];
};
qmf_tables qmf_tab;

void qmf_tables_init() {
  if (qmf_tab.ready) return;
  const double pi = 3.14159265358979323846;
  for (int n = 0; n < 128; ++n)
    for (int j = 0; j < 5; ++j) qmf_tab.proto[n][j] = sbr::sbr_qmf_window[n + 128 * j];
  for (int k = 0; k < SBR_QMF_BANDS; ++k)
    for (int n = 0; n < 128; ++n) {
      double a = pi * (k + 0.5) * (2 * n - 0.5) / 128.0;
      qmf_tab.cosv[k][n] = static_cast<s16>(std::lround(32767.0 * std::cos(a)));
      qmf_tab.sinv[k][n] = static_cast<s16>(std::lround(32767.0 * std::sin(a)));
    }
  qmf_tab.ready = true;
}

// Bits the modulated sums are moved down by on top of the Q30 products: a full-scale sine then
// peaks near 2^14.5, within the 16-bit output.
constexpr int QMF_OUT_SHIFT = 30 + 6;

s16 qmf_out(s64 acc) {
  return sat16(
      static_cast<s32>(std::clamp<s64>((acc + (s64{1} << (QMF_OUT_SHIFT - 1))) >> QMF_OUT_SHIFT, -32768, 32767)));
}

// The modulation of the 128 folded values into the 64 bands' real and imaginary sums.
void modulate(const s32* u, s16* re, s16* im) {
  for (int k = 0; k < SBR_QMF_BANDS; ++k) {
    s64 r = 0, i = 0;
    const s16* cv = qmf_tab.cosv[k];
    const s16* sv = qmf_tab.sinv[k];
    for (int n = 0; n < 128; ++n) {
      r += static_cast<s64>(u[n]) * cv[n];
      i += static_cast<s64>(u[n]) * sv[n];
    }
    re[k] = qmf_out(r);
    im[k] = qmf_out(i);
  }
}

#if defined(__x86_64__)
#define SBRENC_AVX2 __attribute__((target("avx2")))

// The four 64-bit lanes' sum.
SBRENC_AVX2 s64 sum_lanes(__m256i v) {
  __m128i h = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(h, _mm_unpackhi_epi64(h, h)));
}

// acc plus the products of eight folded values (the even lanes e, the odd ones shifted down in o) and
// eight table values t: each product of a folded value (below 2^30) and a table value is a full 64-bit
// one, even and odd values in their own multiplies.
SBRENC_AVX2 inline __m256i mac8(__m256i acc, __m256i e, __m256i o, const s16* t) {
  const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
  acc = _mm256_add_epi64(acc, _mm256_mul_epi32(e, v));
  return _mm256_add_epi64(acc, _mm256_mul_epi32(o, _mm256_srli_epi64(v, 32)));
}

// As modulate, eight values at a time and two bands at a time (each load of eight folded values serves
// four sums). The sums are exact, so the same as the portable form's in any order.
SBRENC_AVX2 void modulate_avx2(const s32* u, s16* re, s16* im) {
  for (int k = 0; k < SBR_QMF_BANDS; k += 2) {
    __m256i r0 = _mm256_setzero_si256(), i0 = r0, r1 = r0, i1 = r0;
    for (int n = 0; n < 128; n += 8) {
      const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + n)), o = _mm256_srli_epi64(e, 32);
      r0 = mac8(r0, e, o, qmf_tab.cosv[k] + n);
      i0 = mac8(i0, e, o, qmf_tab.sinv[k] + n);
      r1 = mac8(r1, e, o, qmf_tab.cosv[k + 1] + n);
      i1 = mac8(i1, e, o, qmf_tab.sinv[k + 1] + n);
    }
    re[k] = qmf_out(sum_lanes(r0));
    im[k] = qmf_out(sum_lanes(i0));
    re[k + 1] = qmf_out(sum_lanes(r1));
    im[k + 1] = qmf_out(sum_lanes(i1));
  }
}

bool sbrenc_host_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
bool sbrenc_host_avx2() { return false; }
#endif

// One column of the 64-band complex analysis: 64 new samples (every step-th value of src, oldest
// first) enter the delay line, which holds them as they came; all of them are taken `shift` bits up.
void qmf_column(sbr_channel* ch, const s16* src, int step, int shift, s16* re, s16* im) {
  s16 x[640];
  s32 u[128];
  for (int n = 0; n < 64; ++n) x[n] = src[(63 - n) * step];
  std::memcpy(x + 64, ch->qmf_state, sizeof(ch->qmf_state));
  for (int n = 0; n < 128; ++n) {
    s32 acc = 0;   // five Q15 x 16-bit products: the phase's taps add up to less than 1.0
    for (int j = 0; j < 5; ++j)
      acc += static_cast<s32>(static_cast<s16>(x[n + 128 * j] << shift)) * qmf_tab.proto[n][j];
    u[n] = acc;
  }
#if defined(__x86_64__)
  if (sbrenc_avx2)
    modulate_avx2(u, re, im);
  else
#endif
    modulate(u, re, im);
  std::memcpy(ch->qmf_state, x, sizeof(ch->qmf_state));
}

// The samples of column l: the first columns from the pairs held back from the last frame, the
// rest from this frame's input.
constexpr int HELD_COLS = SBR_DELAY_PAIRS / 64;
const s16* column_source(const s16* delayed, const s16* in, int stride, int l, int* step) {
  *step = l < HELD_COLS ? 2 : stride;
  return l < HELD_COLS ? delayed + l * 64 * 2 : in + (l - HELD_COLS) * 64 * stride;
}

// The common headroom (at most 15 bits) of the samples one frame's analysis of channel c reads: its
// delay line, the held pairs and the new input.
int input_headroom(const sbr_enc* enc, int c, const s16* in, int stride) {
  int h = fx_norm16(enc->ch[c].qmf_state, 640 - 64);
  h = std::min(h, fx_norm16_stride(enc->delayed + c, SBR_DELAY_PAIRS, 2));
  h = std::min(h, fx_norm16_stride(in, SBR_FRAME_LEN - SBR_DELAY_PAIRS, stride));
  return std::min(h, 15);
}

}   // namespace

bool sbrenc_avx2 = sbrenc_host_avx2();

void sbrenc_select_portable(bool portable) { sbrenc_avx2 = !portable && sbrenc_host_avx2(); }

void sbr_qmf_analysis(sbr_enc* enc, int c, sbr_qmf_scratch* q, const s16* in, int stride) {
  qmf_tables_init();
  sbr_channel* ch = &enc->ch[c];
  const int shift = input_headroom(enc, c, in, stride);
  for (int l = 0; l < SBR_COLS; ++l) {
    int step;
    const s16* src = column_source(enc->delayed + c, in, stride, l, &step);
    qmf_column(ch, src, step, shift, q->re[l], q->im[l]);
  }
  q->exp = shift - (QMF_OUT_SHIFT - 30);
}

namespace {

// Parametric stereo: both inputs through their own QMF banks column by column at their common
// headroom; the low bands into the PS rows, the stereo bands' sums, and the mean of both into the
// matrix SBR codes.
void ps_analysis(sbr_enc* enc, sbr_qmf_scratch* q, const s16* input, int stride) {
  const int shift = std::min(input_headroom(enc, 0, input, stride), input_headroom(enc, 1, input + 1, stride));
  ps_frame_input& in = enc->ps_in;
  q->exp = shift - (QMF_OUT_SHIFT - 30);
  in.shift = q->exp;
  std::memset(in.qmf_sums, 0, sizeof(in.qmf_sums));
  s16 re[2][SBR_QMF_BANDS], im[2][SBR_QMF_BANDS];
  for (int l = 0; l < SBR_COLS; ++l) {
    for (int c = 0; c < 2; ++c) {
      int step;
      const s16* src = column_source(enc->delayed + c, input + c, stride, l, &step);
      qmf_column(&enc->ch[c], src, step, shift, re[c], im[c]);
    }
    for (int k = 0; k < SBR_QMF_BANDS; ++k) {
      q->re[l][k] = sat16((re[0][k] + re[1][k] + 1) >> 1);
      q->im[l][k] = sat16((im[0][k] + im[1][k] + 1) >> 1);
    }
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < PS_HYB_QMF; ++k) {
        in.low[c].re[l][k] = re[c][k];
        in.low[c].im[l][k] = im[c][k];
      }
    for (int k = PS_HYB_QMF; k < PS_QMF_TOP; ++k) {
      s64 lr = re[0][k], li = im[0][k];
      s64 rr = re[1][k], ri = im[1][k];
      ps_band_sums& s = in.qmf_sums[l / 16][ps_stereo_band_of_qmf(k)];
      s.pl += lr * lr + li * li;
      s.pr += rr * rr + ri * ri;
      s.cross_re += lr * rr + li * ri;
      s.cross_im += li * rr - lr * ri;
    }
  }
  ps_enc_analyse(&enc->ps, &in, enc->ps_hybrid);
}

}   // namespace

s32 sbr_segment_energy(s64 sum, s32 exp) {
  // One channel's window at full scale: 14 columns of the largest sample, 32767 times the sum of the
  // prototype's taps (Q15), squared; held as a 32-bit mantissa and an exponent: 14 32767^2 taps^2 / 2^30.
  static uint64_t full_m = 0;
  static int full_e = 0;
  if (full_m == 0) {
    uint64_t taps = 0;
    for (int i = 0; i < 640; ++i) taps += static_cast<uint64_t>(std::abs(sbr::sbr_qmf_window[i]));
    const uint64_t a = 14ull * 32767 * 32767;   // 34 bits
    const int ta = sbr_bits64(static_cast<s64>(a)) - 32, tb = 2 * sbr_bits64(static_cast<s64>(taps)) - 32;
    const uint64_t p = (a >> ta) * ((taps * taps) >> tb);   // at most 64 bits
    const int tp = sbr_bits64(static_cast<s64>(p >> 1)) + 1 - 32;
    full_m = p >> tp;
    full_e = ta + tb + tp - 30;
  }
  if (sum <= 0) return 0;
  // sum 2^-2exp / full in Q31: the sum's mantissa S in [2^61, 2^62) over full_m, then the exponents
  const int ns = sbr_bits64(sum);
  const uint64_t m = ns <= 62 ? static_cast<uint64_t>(sum) << (62 - ns) : static_cast<uint64_t>(sum) >> (ns - 62);
  const uint64_t q = m / full_m;
  const int t = ns - 62 + 31 - 2 * exp - full_e;
  return sat32(sbr_shift64(static_cast<s64>(q), t));
}

namespace {

// The sums' common shift that leaves the largest below 2^top.
int norm_shift(const s64* v, int n, int top) {
  int b = 0;
  for (int i = 0; i < n; ++i) b = std::max(b, sbr_bits64(v[i]));
  return top - b;
}

}   // namespace

s32 sbr_tonality_quota(const s16 (*re)[SBR_QMF_BANDS], const s16 (*im)[SBR_QMF_BANDS], int k, s64* energy) {
  // phi(i, j) = sum over the window's last 14 columns n of x(n - i) conj(x(n - j))
  s64 p00 = 0, p11 = 0, p22 = 0, p01r = 0, p01i = 0, p02r = 0, p02i = 0, p12r = 0, p12i = 0;
  for (int n = 2; n < 16; ++n) {
    const s32 r0 = re[n][k], i0 = im[n][k], r1 = re[n - 1][k], i1 = im[n - 1][k], r2 = re[n - 2][k], i2 = im[n - 2][k];
    p00 += r0 * r0 + i0 * i0;
    p11 += r1 * r1 + i1 * i1;
    p22 += r2 * r2 + i2 * i2;
    p01r += r0 * r1 + i0 * i1;
    p01i += i0 * r1 - r0 * i1;
    p02r += r0 * r2 + i0 * i2;
    p02i += i0 * r2 - r0 * i2;
    p12r += r1 * r2 + i1 * i2;
    p12i += i1 * r2 - r1 * i2;
  }
  *energy = p00;
  if (p00 <= 0) return 0;
  // every sum to the common headroom that keeps the largest below 2^30, so that the products below fit
  s64 v[9] = {p00, p11, p22, p01r, p01i, p02r, p02i, p12r, p12i};
  const int sh = norm_shift(v, 9, 30);
  if (sh > 22) return 0;   // a window this weak says nothing of its tonality
  for (s64& x : v) x = sbr_shift64(x, sh);
  const s64 e00 = v[0], e11 = v[1], e22 = v[2];
  const s64 c01r = v[3], c01i = v[4], c02r = v[5], c02i = v[6], c12r = v[7], c12i = v[8];
  // x(n) ~ a1 x(n-1) + a2 x(n-2): a = num / det by the normal equations; the explained energy
  // Re(a1 conj(phi01) + a2 conj(phi02)) and the window energy, both times det
  s64 det = e11 * e22 - (c12r * c12r + c12i * c12i);
  s64 p_det, e_det;
  if (det > 0) {
    s64 w[5] = {det, c01r * e22 - (c02r * c12r + c02i * c12i), c01i * e22 - (c02i * c12r - c02r * c12i),
                c02r * e11 - (c01r * c12r - c01i * c12i), c02i * e11 - (c01r * c12i + c01i * c12r)};
    const int s2 = norm_shift(w, 5, 30);
    for (s64& x : w) x = sbr_shift64(x, s2);
    p_det = w[1] * c01r + w[2] * c01i + w[3] * c02r + w[4] * c02i;
    e_det = e00 * w[0];
  } else {
    if (e11 <= 0) return 0;
    p_det = c01r * c01r + c01i * c01i;
    e_det = e00 * e11;
  }
  if (e_det <= 0) return 0;
  p_det = std::clamp<s64>(p_det, 0, e_det);
  // P 2048 / (E - P + 2048) on the two brought below 2^31
  s64 pe[2] = {p_det, e_det};
  const int s3 = norm_shift(pe, 2, 31);
  const s64 p = sbr_shift64(p_det, s3), e = sbr_shift64(e_det, s3);
  return sat32(p * 2048 / (e - p + 2048));
}

namespace {

// Quotas of the frame's two new segments (columns 0-15 and 16-31), and each segment's energy (the
// channels' window energies summed, in Q31 units of one channel's window at the largest sample the
// bank can give).
void tonality_update(sbr_enc* enc, sbr_channel* ch, const sbr_qmf_scratch* q) {
  std::memmove(ch->quota[0], ch->quota[2], sizeof(ch->quota[0]) * 2);
  std::memmove(ch->seg_nrg, ch->seg_nrg + 2, sizeof(ch->seg_nrg[0]) * 2);
  for (int s = 0; s < 2; ++s) {
    s64 sum = 0;
    for (int k = 0; k < enc->ft.k2 && k < SBR_QMF_BANDS; ++k) {
      s64 e = 0;
      ch->quota[2 + s][k] = sbr_tonality_quota(&q->re[16 * s], &q->im[16 * s], k, &e);
      sum += e;
    }
    ch->seg_nrg[2 + s] = sbr_segment_energy(sum, q->exp);
  }
}

// ---- envelope ----------------------------------------------------------------------------------

}   // namespace

void sbr_envelope_span(const sbr_frame_info* fi, int e, int* s0, int* s1) {
  *s0 = fi->borders[e];
  int end = fi->borders[e + 1];
  // the envelope that ends at the transient envelope stops a slot short of it, so that the attack
  // the analysis smears back over its border does not raise the level before it
  if (fi->tran_env >= 1 && e == fi->tran_env - 1 && end - *s0 >= 2) --end;
  *s1 = std::min(end, 24);
}

int sbr_band_first_channel(const uint8_t* tab, int j, int high_res) {
  // the lowest channel of the SBR range holds the core's band edge: a wide enough first band leaves
  // it out
  return j == 0 && tab[1] - tab[0] >= (high_res ? 2 : 3) ? tab[0] + 1 : tab[j];
}

namespace {

// Whether band j of a table (high or low resolution) holds a flagged harmonic: for a low-resolution
// band, any high-resolution band that starts inside it.
bool holds_harmonic(const sbr_channel* ch, const sbr_freq_tables& ft, int high_res, int j) {
  if (high_res) return ch->mh.detect[j] != 0;
  for (int b = 0; b < ft.n_high; ++b)
    if (ft.high[b] >= ft.low[j] && ft.high[b] < ft.low[j + 1] && ch->mh.detect[b]) return true;
  return false;
}

// The band energies' scale against the decoder's QMF domain, Q16. The bank's mean energy per column
// (squared input units) is what the decoders' analysis gives the same sound, yet steady noise coded at
// that scale plays 1.2-1.9 dB low above the crossover in every decoder at hand (ffmpeg, faad); 1.36
// (1.34 dB) brings the bands to the input's level.
constexpr uint64_t ENERGY_SCALE_Q16 = 89129;   // 1.36
// The share of a flagged band's strongest channel for a band of three or more channels, Q31.
constexpr uint64_t HARMONIC_SHARE = 0x32F52DCE;   // 10^-0.4

// The slot energy at the frame's common exponent `e` (the smaller of the two halves').
uint64_t slot_at(const sbr_channel* ch, int row, int band, int e) {
  return static_cast<uint64_t>(ch->slot_nrg[row][band]) >> (ch->nrg_exp[row < 8 ? 0 : 1] - e);
}

// v x f / 2^31 of a value below 2^62 and a Q31 factor, exact to the unit.
uint64_t mul_q31_u64(uint64_t v, uint64_t f) { return (v >> 31) * f + (((v & 0x7fffffff) * f) >> 31); }

void envelope_estimate(const sbr_enc* enc, const sbr_header_data* h, sbr_channel* ch, const sbr_frame_info* fi) {
  const sbr_freq_tables& ft = enc->ft;
  ch->cd.amp_res = fi->n_env == 1 && ch->fgen.grid.frame_class == FIXFIX ? 0 : h->amp_res;
  // both halves' values on the finer scale of the two: the shifts drop only bits below the louder half's
  const int e_min = std::min(ch->nrg_exp[0], ch->nrg_exp[1]);
  for (int e = 0; e < fi->n_env; ++e) {
    const uint8_t* tab = fi->freq_res[e] ? ft.high : ft.low;
    int nb = fi->freq_res[e] ? ft.n_high : ft.n_low;
    int s0 = 0, s1 = 0;
    sbr_envelope_span(fi, e, &s0, &s1);
    // the band means (times the scale, in 2^-16 units of the slot values at e_min), then one block
    // exponent for the envelope
    uint64_t mean[64];
    int top = 0;
    for (int j = 0; j < nb; ++j) {
      const int lo = sbr_band_first_channel(tab, j, fi->freq_res[e]), hi = tab[j + 1];
      uint64_t sum = 0;
      for (int s = s0; s < s1; ++s)
        for (int k = lo; k < hi; ++k) sum += slot_at(ch, s, k, e_min);
      const uint64_t cnt = static_cast<uint64_t>(2 * (s1 - s0) * (hi - lo));
      mean[j] = cnt > 0 ? sum * ENERGY_SCALE_Q16 / cnt : 0;
      if (ch->mh.any && s1 > s0 && holds_harmonic(ch, ft, fi->freq_res[e], j)) {
        // the decoder adds the sine on top of the band's level: its energy is the strongest
        // channel's, shared out over the band's width
        uint64_t best = 0;
        for (int k = lo; k < hi; ++k) {
          uint64_t c = 0;
          for (int s = s0; s < s1; ++s) c += slot_at(ch, s, k, e_min);
          best = std::max(best, c);
        }
        const int width = tab[j + 1] - tab[j];
        uint64_t m = best * ENERGY_SCALE_Q16 / static_cast<uint64_t>(2 * (s1 - s0));
        mean[j] = width == 1 ? m : (width == 2 ? m / 2 : mul_q31_u64(m, HARMONIC_SHARE));
      }
      top = std::max(top, sbr_bits64(static_cast<s64>(mean[j])));
    }
    const int shift = std::max(0, top - 31);
    for (int j = 0; j < nb; ++j) ch->env_nrg[e][j] = static_cast<s32>(mean[j] >> shift);
    ch->env_exp[e] = e_min + 16 - shift;
  }
}

// Quarter-log2 of an energy m / 2^exp, floor(4 log2) from fx_ld4 of the mantissa; a silent band
// counts as 10^-12.
int ld4_of_energy(s32 m, s32 exp) { return m > 0 ? fx_ld4(m) + 4 * (31 - exp) : -160; }

// The envelope value of an energy m / 2^exp: A = floor(4 log2 of it), then floor((a max(0, A - 24) +
// 2) / 4) with a = 2 for 1.5 dB steps and 1 for 3 dB, which rounds a log2(energy / 64) half up (its
// edges lie on whole quarter-log2 units) and gives 0 up to 64.
int env_value_of(s32 m, s32 exp, int fine) {
  const int top = fine ? 127 : 63;
  const int a = fine ? 2 : 1;
  const int above = ld4_of_energy(m, exp) - 24;
  const int q = sbr_floor_div(a * std::max(0, above) + 2, 4);
  return q > top ? top : q;
}

// Balance of a ratio r in balance steps: the nearest entry of the step set (the first on a tie),
// above or below the centre by the ratio's sign; returned in the bitstream's units (half steps).
int balance_from(int r, int fine) {
  static const int FINE[] = {0, 2, 4, 6, 8, 12, 16, 20, 24};
  static const int COARSE[] = {0, 2, 4, 8, 12};
  const int* set = fine ? FINE : COARSE;
  int n = fine ? 9 : 5;
  int m = std::abs(r), b = set[0];
  for (int i = 1; i < n; ++i)
    if (std::abs(set[i] - m) < std::abs(b - m)) b = set[i];
  int centre = set[n - 1];
  return (centre + (r > 0 ? b : -b)) / 2;
}

// Codebooks, start-value width and largest value of one kind of coded vector.
struct book_set {
  const sbr_huff_book* f;
  const sbr_huff_book* t;
  int start_bits;
  int top;
};

book_set env_books(const sbr_coded* cd) {
  if (cd->balance)
    return cd->amp_res ? book_set{&sbr::f_huffman_env_bal_3_0dB, &sbr::t_huffman_env_bal_3_0dB, 5, 12}
                       : book_set{&sbr::f_huffman_env_bal_1_5dB, &sbr::t_huffman_env_bal_1_5dB, 6, 24};
  return cd->amp_res ? book_set{&sbr::f_huffman_env_3_0dB, &sbr::t_huffman_env_3_0dB, 6, 63}
                     : book_set{&sbr::f_huffman_env_1_5dB, &sbr::t_huffman_env_1_5dB, 7, 127};
}

book_set noise_books(const sbr_coded* cd) {
  return cd->balance ? book_set{&sbr::f_huffman_env_bal_3_0dB, &sbr::t_huffman_noise_bal_3_0dB, 5, 12}
                     : book_set{&sbr::f_huffman_env_3_0dB, &sbr::t_huffman_noise_3_0dB, 5, 30};
}

int book_bits(const sbr_huff_book& b, int delta) { return b.len[delta + b.lav]; }

int clamp_delta(const sbr_huff_book& b, int d) { return d < -b.lav ? -b.lav : (d > b.lav ? b.lav : d); }

// Chooses frequency- or time-differential coding of one vector (time only when `last` is usable, and
// only when the frequency bits exceed the time bits times dt_weight / DT_WEIGHT_ONE) and turns the
// values into the ones the decoder will reconstruct (deltas clamped to the codebooks' range, values to
// the kind's range). Returns the direction (1 time).
int code_vector(int16_t* v, int n, const book_set& bk, const int16_t* last, bool dt_ok, bool clamp_values,
                s32 dt_weight = DT_WEIGHT_ONE) {
  int f_bits = bk.start_bits;
  int prev = v[0];
  for (int j = 1; j < n; ++j) {
    int d = clamp_delta(*bk.f, v[j] - prev);
    f_bits += book_bits(*bk.f, d);
    prev += d;
  }
  int t_bits = 1 << 30;
  if (dt_ok) {
    t_bits = 0;
    for (int j = 0; j < n; ++j) t_bits += book_bits(*bk.t, clamp_delta(*bk.t, v[j] - last[j]));
  }
  int dt = static_cast<s64>(t_bits) * dt_weight < static_cast<s64>(f_bits) * DT_WEIGHT_ONE ? 1 : 0;
  if (!clamp_values) return dt;
  if (dt) {
    for (int j = 0; j < n; ++j) v[j] = static_cast<int16_t>(last[j] + clamp_delta(*bk.t, v[j] - last[j]));
  } else {
    for (int j = 1; j < n; ++j) v[j] = static_cast<int16_t>(v[j - 1] + clamp_delta(*bk.f, v[j] - v[j - 1]));
  }
  for (int j = 0; j < n; ++j) v[j] = static_cast<int16_t>(v[j] < 0 ? 0 : (v[j] > bk.top ? bk.top : v[j]));
  return dt;
}

// The weight of time-direction coding for a frame's first envelope: 1 + base + increment x the
// frames just before whose first envelope went in time direction, so that a run of them (which a
// decoder joining the stream or losing a frame cannot follow) ends before long.
s32 first_env_dt_weight(const sbr_enc* enc) {
  return DT_WEIGHT_ONE + enc->cfg.dt_weight_base + enc->cfg.dt_weight_inc * enc->dt_first_run;
}

void code_envelopes(const sbr_enc* enc, sbr_coded* cd, const sbr_frame_info* fi, bool header) {
  const sbr_freq_tables& ft = enc->ft;
  book_set bk = env_books(cd);
  std::memcpy(cd->ref_env, cd->last_env, sizeof(cd->ref_env));
  for (int e = 0; e < fi->n_env; ++e) {
    int res = fi->freq_res[e];
    int nb = res ? ft.n_high : ft.n_low;
    bool dt_ok = enc->cfg.time_coding && !header && cd->last_env_valid && cd->last_env_res == res &&
                 cd->last_env_amp == cd->amp_res && cd->last_env_balance == cd->balance;
    s32 weight = e == 0 ? first_env_dt_weight(enc) : DT_WEIGHT_ONE;
    cd->dt_env[e] = static_cast<uint8_t>(code_vector(cd->env[e], nb, bk, cd->last_env, dt_ok, true, weight));
    std::memcpy(cd->last_env, cd->env[e], sizeof(int16_t) * static_cast<size_t>(nb));
    cd->last_env_res = res;
    cd->last_env_amp = cd->amp_res;
    cd->last_env_balance = cd->balance;
    cd->last_env_valid = 1;
  }
}

void code_noise(const sbr_enc* enc, sbr_coded* cd, const sbr_frame_info* fi, bool header) {
  const int nq = enc->ft.n_noise;
  book_set bk = noise_books(cd);
  std::memcpy(cd->ref_noise, cd->last_noise, sizeof(cd->ref_noise));
  for (int e = 0; e < fi->n_noise; ++e) {
    bool dt_ok = enc->cfg.time_coding && !header && cd->last_noise_valid && cd->last_noise_balance == cd->balance;
    // the values lie inside the codebooks' range, so they are sent as they are
    cd->dt_noise[e] = static_cast<uint8_t>(code_vector(cd->noise[e], nq, bk, cd->last_noise, dt_ok, false));
    std::memcpy(cd->last_noise, cd->noise[e], sizeof(int16_t) * static_cast<size_t>(nq));
    cd->last_noise_balance = cd->balance;
    cd->last_noise_valid = 1;
  }
}

// One channel's values coded on their own.
void code_channel(const sbr_enc* enc, const sbr_channel* ch, sbr_coded* cd, bool header) {
  const sbr_frame_info* fi = &ch->fgen.info;
  const sbr_freq_tables& ft = enc->ft;
  cd->balance = 0;
  const int step = cd->amp_res ? 1 : 2;
  for (int e = 0; e < fi->n_env; ++e) {
    int nb = fi->freq_res[e] ? ft.n_high : ft.n_low;
    for (int j = 0; j < nb; ++j) {
      int v = sbr_env_value(ch->env_nrg[e][j], ch->env_exp[e], !cd->amp_res);
      // a harmonic's leakage into the band beside it is taken off that band
      if (enc->cfg.parametric_coding && fi->freq_res[e]) v -= std::abs(ch->mh.comp[j]) * step;
      cd->env[e][j] = static_cast<int16_t>(v < 0 ? 0 : v);
    }
  }
  for (int e = 0; e < fi->n_noise; ++e)
    for (int b = 0; b < ft.n_noise; ++b) cd->noise[e][b] = static_cast<int16_t>(sbr_noise_value(ch->noise_lvl[e][b]));
  code_envelopes(enc, cd, fi, header);
  code_noise(enc, cd, fi, header);
}

// A pair on the left channel's grid as level (into `lc`) and balance (into `rc`).
void code_coupled(const sbr_enc* enc, const sbr_channel* l, const sbr_channel* r, sbr_coded* lc, sbr_coded* rc,
                  bool header) {
  const sbr_frame_info* fi = &l->fgen.info;
  const sbr_freq_tables& ft = enc->ft;
  lc->balance = 0;
  rc->balance = 1;
  rc->amp_res = lc->amp_res;
  int fine = !lc->amp_res;
  for (int e = 0; e < fi->n_env; ++e) {
    int nb = fi->freq_res[e] ? ft.n_high : ft.n_low;
    for (int j = 0; j < nb; ++j) {
      const s32 le = l->env_nrg[e][j], lx = l->env_exp[e], re = r->env_nrg[e][j], rx = r->env_exp[e];
      lc->env[e][j] = static_cast<int16_t>(sbr_coupled_env_level(le, lx, re, rx, fine));
      rc->env[e][j] = static_cast<int16_t>(sbr_coupled_balance(le, lx, re, rx, fine));
    }
  }
  for (int e = 0; e < fi->n_noise; ++e)
    for (int b = 0; b < ft.n_noise; ++b) {
      lc->noise[e][b] = static_cast<int16_t>(sbr_coupled_noise_level(l->noise_lvl[e][b], r->noise_lvl[e][b]));
      rc->noise[e][b] = static_cast<int16_t>(sbr_coupled_noise_balance(l->noise_lvl[e][b], r->noise_lvl[e][b]));
    }
  code_envelopes(enc, lc, fi, header);
  code_noise(enc, lc, fi, header);
  code_envelopes(enc, rc, fi, header);
  code_noise(enc, rc, fi, header);
}

// Whether two channels' frames have the one grid a coupled pair shares.
bool same_frame_info(const sbr_frame_info& a, const sbr_frame_info& b) {
  if (a.n_env != b.n_env || a.tran_env != b.tran_env || a.n_noise != b.n_noise) return false;
  for (int e = 0; e <= a.n_env; ++e)
    if (a.borders[e] != b.borders[e]) return false;
  for (int e = 0; e < a.n_env; ++e)
    if (a.freq_res[e] != b.freq_res[e]) return false;
  return true;
}

int put(aac_bitbuf* bb, u32 v, int n) { return n > 0 ? aac_bitbuf_write(bb, v, n) : 0; }

int ceil_log2(int v) {
  int n = 0;
  while ((1 << n) < v) ++n;
  return n;
}

// One coded vector: the start value and frequency deltas, or time deltas against `last`.
int write_vector(aac_bitbuf* bb, const int16_t* v, int n, const book_set& bk, const int16_t* last, int dt) {
  int bits = 0;
  if (dt) {
    for (int j = 0; j < n; ++j) {
      int d = v[j] - last[j];
      bits += put(bb, bk.t->code[d + bk.t->lav], bk.t->len[d + bk.t->lav]);
    }
    return bits;
  }
  bits += put(bb, static_cast<u32>(v[0]), bk.start_bits);
  for (int j = 1; j < n; ++j) {
    int d = v[j] - v[j - 1];
    bits += put(bb, bk.f->code[d + bk.f->lav], bk.f->len[d + bk.f->lav]);
  }
  return bits;
}

}   // namespace

int sbr_env_value(s32 energy, s32 exp, int fine) { return env_value_of(energy, exp, fine); }

int sbr_noise_value(s32 level) {
  // The level holds a quarter of the noise-to-tonal ratio R (so that the largest level, 6 dB, fits
  // in Q31); the decoder takes 2^(6 - value) for R: 6 - log2(4 level) = 4.5 - log2(level) from its
  // quarter-log2, floored.
  const int q = sbr_floor_div(18 - fx_ld4(level > 0 ? level : 0), 4);
  return q > 30 ? 30 : q;
}

int sbr_coupled_env_level(s32 left, s32 left_exp, s32 right, s32 right_exp, int fine) {
  // the mean on the coarser of the two scales
  const s32 x = std::min(left_exp, right_exp);
  const uint64_t l = static_cast<uint64_t>(std::max(left, 0)) >> std::min(left_exp - x, 63);
  const uint64_t r = static_cast<uint64_t>(std::max(right, 0)) >> std::min(right_exp - x, 63);
  return env_value_of(static_cast<s32>((l + r) >> 1), x, fine);
}

int sbr_coupled_balance(s32 left, s32 left_exp, s32 right, s32 right_exp, int fine) {
  int a = fine ? 2 : 1;
  int r = sbr_floor_div(a * (ld4_of_energy(left, left_exp) - ld4_of_energy(right, right_exp)) + 2, 4);
  return balance_from(r, fine);
}

// The decoder gives each side 2^(7 - level) / (1 + 2^(12 - balance)), so 2^(6 - level) to each of an
// equal pair, as it gives a single channel 2^(6 - value): the level is the single-channel value of the
// mean, floor((18 - fx_ld4(mean)) / 4), so that a coupled frame keeps the noise floor of the same frame
// coded apart (a level 2 more would play both sides' floors a quarter, 6 dB, low).
int sbr_coupled_noise_level(s32 left, s32 right) {
  return sbr_noise_value(static_cast<s32>((static_cast<s64>(left) + right) >> 1));
}

int sbr_coupled_noise_balance(s32 left, s32 right) {
  auto ld4q = [](s32 v) { return sbr_floor_div(sbr_log2_8(static_cast<uint64_t>(v > 0 ? v : 1)), 2); };
  int r = sbr_floor_div(ld4q(left) - ld4q(right) + 2, 4);
  r = r < -30 ? -30 : (r > 30 ? 30 : r);
  return balance_from(r, 0);
}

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

int sbrenc_write_dtdf(aac_bitbuf* bb, const sbr_coded* cd, const sbr_frame_info* fi) {
  int bits = 0;
  for (int e = 0; e < fi->n_env; ++e) bits += put(bb, cd->dt_env[e], 1);
  for (int e = 0; e < fi->n_noise; ++e) bits += put(bb, cd->dt_noise[e], 1);
  return bits;
}

int sbrenc_write_invf(aac_bitbuf* bb, const sbr_channel* ch, int n_noise) {
  int bits = 0;
  for (int b = 0; b < n_noise; ++b) bits += put(bb, ch->invf_mode[b], 2);
  return bits;
}

int sbrenc_write_envelope(aac_bitbuf* bb, const sbr_coded* cd, const sbr_frame_info* fi, const sbr_freq_tables* ft) {
  book_set bk = env_books(cd);
  int bits = 0;
  const int16_t* last = cd->ref_env;
  for (int e = 0; e < fi->n_env; ++e) {
    int nb = fi->freq_res[e] ? ft->n_high : ft->n_low;
    bits += write_vector(bb, cd->env[e], nb, bk, last, cd->dt_env[e]);
    last = cd->env[e];
  }
  return bits;
}

int sbrenc_write_noise(aac_bitbuf* bb, const sbr_coded* cd, const sbr_frame_info* fi, int n_noise) {
  book_set bk = noise_books(cd);
  int bits = 0;
  const int16_t* last = cd->ref_noise;
  for (int e = 0; e < fi->n_noise; ++e) {
    bits += write_vector(bb, cd->noise[e], n_noise, bk, last, cd->dt_noise[e]);
    last = cd->noise[e];
  }
  return bits;
}

int sbrenc_write_add_harmonics(aac_bitbuf* bb, const sbr_channel* ch, int n_high) {
  int bits = put(bb, ch->mh.any ? 1 : 0, 1);
  if (ch->mh.any)
    for (int b = 0; b < n_high; ++b) bits += put(bb, ch->mh.detect[b], 1);
  return bits;
}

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

int sbrenc_write_channel_data(aac_bitbuf* bb, const sbr_enc* enc, const sbr_channel* ch, const sbr_coded* cd) {
  const sbr_frame_info* fi = &ch->fgen.info;
  int bits = sbrenc_write_grid(bb, &ch->fgen.grid);
  bits += sbrenc_write_dtdf(bb, cd, fi);
  bits += sbrenc_write_invf(bb, ch, enc->ft.n_noise);
  bits += sbrenc_write_envelope(bb, cd, fi, &enc->ft);
  bits += sbrenc_write_noise(bb, cd, fi, enc->ft.n_noise);
  bits += sbrenc_write_add_harmonics(bb, ch, enc->ft.n_high);
  return bits;
}

int sbrenc_write_sce(aac_bitbuf* bb, sbr_enc* enc, int header, int independent) {
  int bits = sbrenc_write_header(bb, &enc->header, header);
  bits += put(bb, 0, 1);   // bs_data_extra
  bits += sbrenc_write_channel_data(bb, enc, &enc->ch[0], &enc->ch[0].cd);
  bits += sbrenc_write_extension(bb, enc->ps_on ? &enc->ps : nullptr, independent);
  return bits;
}

int sbrenc_write_cpe(aac_bitbuf* bb, const sbr_enc* enc, int header, const sbr_coded* left, const sbr_coded* right,
                     int coupled) {
  const sbr_channel& l = enc->ch[0];
  const sbr_channel& r = enc->ch[1];
  const int nq = enc->ft.n_noise;
  int bits = sbrenc_write_header(bb, &enc->header, header);
  bits += put(bb, 0, 1);   // bs_data_extra
  bits += put(bb, coupled ? 1 : 0, 1);
  if (coupled) {
    // one grid and one set of inverse-filtering levels for both; the right channel carries balances
    const sbr_frame_info* fi = &l.fgen.info;
    bits += sbrenc_write_grid(bb, &l.fgen.grid);
    bits += sbrenc_write_dtdf(bb, left, fi);
    bits += sbrenc_write_dtdf(bb, right, fi);
    bits += sbrenc_write_invf(bb, &l, nq);
    bits += sbrenc_write_envelope(bb, left, fi, &enc->ft);
    bits += sbrenc_write_noise(bb, left, fi, nq);
    bits += sbrenc_write_envelope(bb, right, fi, &enc->ft);
    bits += sbrenc_write_noise(bb, right, fi, nq);
  } else {
    bits += sbrenc_write_grid(bb, &l.fgen.grid);
    bits += sbrenc_write_grid(bb, &r.fgen.grid);
    bits += sbrenc_write_dtdf(bb, left, &l.fgen.info);
    bits += sbrenc_write_dtdf(bb, right, &r.fgen.info);
    bits += sbrenc_write_invf(bb, &l, nq);
    bits += sbrenc_write_invf(bb, &r, nq);
    bits += sbrenc_write_envelope(bb, left, &l.fgen.info, &enc->ft);
    bits += sbrenc_write_envelope(bb, right, &r.fgen.info, &enc->ft);
    bits += sbrenc_write_noise(bb, left, &l.fgen.info, nq);
    bits += sbrenc_write_noise(bb, right, &r.fgen.info, nq);
  }
  bits += sbrenc_write_add_harmonics(bb, &l, enc->ft.n_high);
  bits += sbrenc_write_add_harmonics(bb, &r, enc->ft.n_high);
  bits += sbrenc_write_extension(bb, nullptr, 0);   // a pair carries no parametric stereo
  return bits;
}

int sbrenc_count_cpe(const aac_bitbuf* bb, const sbr_enc* enc, int header, const sbr_coded* left,
                     const sbr_coded* right, int coupled) {
  // written into a copy of the buffer, so that the payload's own bytes stay as they are
  uint8_t scratch[SBR_PAYLOAD_BYTES];
  aac_bitbuf tmp;
  aac_bitbuf_create(&tmp, scratch, SBR_PAYLOAD_BYTES);
  if (aac_bitbuf_copy(bb, &tmp) != 0) return 1 << 20;
  return sbrenc_write_cpe(&tmp, enc, header, left, right, coupled);
}

namespace {

// Slot energies, tonality quotas and the transient detector's result (position or split decision,
// transient flag) of one channel's new frame.
void analyse_detect(sbr_enc* enc, sbr_channel* ch, const sbr_qmf_scratch* q, s32 result[2]) {
  std::memmove(ch->slot_nrg[0], ch->slot_nrg[16], sizeof(ch->slot_nrg[0]) * 8);
  ch->nrg_exp[0] = ch->nrg_exp[1];
  ch->nrg_exp[1] = 2 * q->exp - 1;
  for (int s = 0; s < SBR_SLOTS; ++s) sbr_slot_energies(&q->re[2 * s], &q->im[2 * s], ch->slot_nrg[8 + s]);
  tonality_update(enc, ch, q);
  result[0] = result[1] = 0;
  sbr_transient_detect(&ch->tran, ch->slot_nrg, ch->nrg_exp, enc->ft.low[0], enc->ft.low[enc->ft.n_low], result);
  sbr_frame_split(&ch->tran, ch->slot_nrg, ch->nrg_exp, enc->ft.high, enc->ft.n_high, enc->ft.low[0], result);
}

}   // namespace

void sbr_transient_marks(sbr_channel* ch, const s32 result[2], s32* this_frame, s32* next_frame) {
  const sbr_frame_info* fi = &ch->fgen.info;
  *this_frame = ch->tran_mark_next;
  *next_frame = 0;
  if (result[1] != 0) {
    // the transient's slot in the coded frame: its position counts from the examined offset
    if (result[0] + ch->fgen.middle + ch->fgen.frame_start < fi->borders[fi->n_env]) {
      *this_frame = 1;
    } else {
      *next_frame = 1;
    }
  }
  ch->tran_mark_next = *next_frame;
}

namespace {

// Inverse-filtering levels, envelope energies and noise-floor levels on the channel's grid, with the
// detector result (position, transient flag) the grid was made from.
void analyse_estimate(sbr_enc* enc, const sbr_header_data* h, sbr_channel* ch, const s32 result[2]) {
  const sbr_frame_info* fi = &ch->fgen.info;
  s32 mark_this = 0, mark_next = 0;
  sbr_transient_marks(ch, result, &mark_this, &mark_next);
  ch->tran_flag = result[1];
  ch->tran_mark_this = mark_this;
  // the coded frame is quota segments 1 and 2 (the last frame's second, this frame's first): this
  // encoder codes its slot rows 0-15 half an analysis frame behind, and segments 0 and 1 would judge
  // the half frame before the coded one with its first half
  sbrenc_invf_detect(&ch->invf, ch->quota, ch->seg_nrg, enc->source_chan, 1, 3, mark_next, ch->invf_mode);
  sbrenc_mh_detect(&ch->mh, &ch->quota[1], 2, enc->source_chan, enc->ft.high, enc->ft.n_high, result[1]);
  if (ch->mh.any) ++enc->harmonic_frames;
  envelope_estimate(enc, h, ch, fi);
  sbrenc_nf_estimate(&ch->nf, fi, ch->quota, enc->source_chan, ch->mh.any, mark_this, 1, ch->invf_mode, ch->noise_lvl);
}

}   // namespace

void sbr_slot_energies(const s16 (*re)[SBR_QMF_BANDS], const s16 (*im)[SBR_QMF_BANDS], s32* out) {
  for (int k = 0; k < SBR_QMF_BANDS; ++k) {
    s32 e = 0;
    for (int c = 0; c < 2; ++c) {
      // each square halved, so that four of them reach the top of the range only at full scale
      e = add_sat(e, (re[c][k] * re[c][k]) >> 1);
      e = add_sat(e, (im[c][k] * im[c][k]) >> 1);
    }
    out[k] = e;
  }
}

int sbr_payload_begin(sbr_payload* p, uint8_t* buf, int crc) {
  aac_bitbuf_create(&p->bb, buf, SBR_PAYLOAD_BYTES);
  p->crc = crc != 0 ? 1 : 0;
  p->bits = 0;
  p->bytes = 0;
  // room for the extension type, and for the CRC word after it; both are written at the end
  put(&p->bb, 0, 4);
  if (p->crc) put(&p->bb, 0, SBR_CRC_BITS);
  return 0;
}

u32 sbr_crc10(const uint8_t* buf, int first_bit, int bits) {
  u32 crc = 0;
  for (int i = first_bit; i < first_bit + bits; ++i) {
    u32 bit = (buf[i / 8] >> (7 - i % 8)) & 1;
    u32 top = (crc >> 9) & 1;
    crc = (crc << 1) & 0x3ff;
    if (top ^ bit) crc ^= SBR_CRC_POLY & 0x3ff;
  }
  return crc;
}

int sbr_payload_end(sbr_payload* p) {
  aac_bitbuf* bb = &p->bb;
  if (bb->count % 8 != 0) put(bb, 0, 8 - bb->count % 8);
  p->bits = bb->count;
  p->bytes = bb->count > 8 * SBR_PAYLOAD_BYTES ? 0 : bb->count / 8;
  if (p->bytes == 0) return 0;
  aac_bitbuf head;
  aac_bitbuf_create(&head, bb->base, SBR_PAYLOAD_BYTES);
  put(&head, p->crc ? SBR_EXT_TYPE_CRC : SBR_EXT_TYPE, 4);
  if (p->crc) {
    const int first = 4 + SBR_CRC_BITS;
    put(&head, sbr_crc10(bb->base, first, p->bits - first), SBR_CRC_BITS);
  }
  return p->bytes;
}

void sbr_join_results(s32 left[2], s32 right[2]) {
  if (left[1] != 0 && right[1] != 0) {
    left[0] = right[0] = left[0] < right[0] ? left[0] : right[0];
  } else if (left[1] != 0) {
    right[0] = left[0];
  } else if (right[1] != 0) {
    left[0] = right[0];   // the left flag stays clear: the shared grid has no transient
  } else {
    left[0] = right[0] = left[0] > right[0] ? left[0] : right[0];
  }
}

namespace {

// Codes a pair by its stereo mode (1 apart, 2 coupled, 3 the cheaper where the grids agree) into
// the channels' coding records; returns whether it is coupled.
int code_pair(sbr_enc* enc, const aac_bitbuf* bb, bool header) {
  sbr_channel& l = enc->ch[0];
  sbr_channel& r = enc->ch[1];
  bool may_couple = enc->stereo_mode == 2 || (enc->stereo_mode == 3 && same_frame_info(l.fgen.info, r.fgen.info));
  sbr_coded* apart = enc->alt[0];
  sbr_coded* coupled = enc->alt[1];
  apart[0] = l.cd;
  apart[1] = r.cd;
  code_channel(enc, &l, &apart[0], header);
  code_channel(enc, &r, &apart[1], header);
  int use = 0;
  if (may_couple) {
    coupled[0] = l.cd;
    coupled[1] = r.cd;
    code_coupled(enc, &l, &r, &coupled[0], &coupled[1], header);
    use = enc->stereo_mode == 2 || sbrenc_count_cpe(bb, enc, header, &coupled[0], &coupled[1], 1) <
                                       sbrenc_count_cpe(bb, enc, header, &apart[0], &apart[1], 0)
              ? 1
              : 0;
  }
  l.cd = enc->alt[use][0];
  r.cd = enc->alt[use][1];
  return use;
}

// Analyses one frame and writes its payload into enc->payload; returns the payload bytes.
int analyse_frame(sbr_enc* enc, const s16* input, int stride, int force_header, sbr_qmf_scratch* q) {
  qmf_tables_init();
  bool header = enc->header_countdown == 0 || force_header != 0;
  if (enc->header_countdown == 0) {
    enc->header_countdown = enc->header_period != 0 ? 1 % enc->header_period : 1;
  } else if (enc->header_period != 0) {
    enc->header_countdown = (enc->header_countdown + 1) % enc->header_period;
  }
  sbr_payload payload;
  payload.header = header ? 1 : 0;
  sbr_payload_begin(&payload, enc->payload, enc->cfg.crc);
  sbr_extract_envelope(input, stride, enc, &enc->header, enc->channels, enc->ps_on ? &enc->ps : nullptr, &payload, q);
  return sbr_payload_end(&payload);
}

}   // namespace

int sbr_extract_envelope(const s16* input, int stride, sbr_enc* enc, const sbr_header_data* header_data, int channels,
                         ps_enc* ps, sbr_payload* payload, sbr_qmf_scratch* q) {
  const bool header = payload->header != 0;
  const bool ps_on = ps != nullptr;
  s32 result[MAX_CHANNELS][2] = {};
  if (ps_on) {
    ps_analysis(enc, q, input, stride);
    analyse_detect(enc, &enc->ch[0], q, result[0]);
  }
  for (int c = 0; c < (ps_on ? 2 : channels); ++c) {
    if (!ps_on) {
      sbr_qmf_analysis(enc, c, q, input + c, stride);
      analyse_detect(enc, &enc->ch[c], q, result[c]);
    }
    for (int i = 0; i < SBR_DELAY_PAIRS; ++i)
      enc->delayed[2 * i + c] = input[(SBR_FRAME_LEN - SBR_DELAY_PAIRS + i) * stride + c];
  }
  const bool shared_grid = channels == 2 && enc->stereo_mode == 2;
  if (shared_grid) sbr_join_results(result[0], result[1]);
  for (int c = 0; c < channels; ++c) {
    if (shared_grid && c == 1) {
      enc->ch[1].fgen = enc->ch[0].fgen;   // the pair's one grid
    } else {
      sbr_frame_gen(&enc->ch[c].fgen, result[c]);
    }
    analyse_estimate(enc, header_data, &enc->ch[c], shared_grid ? result[0] : result[c]);
  }

  aac_bitbuf* bb = &payload->bb;
  if (channels == 1) {
    code_channel(enc, &enc->ch[0], &enc->ch[0].cd, header);
    sbrenc_write_sce(bb, enc, header ? 1 : 0, header ? 1 : 0);
  } else {
    enc->coupled = code_pair(enc, bb, header);
    enc->coupled_frames += enc->coupled;
    sbrenc_write_cpe(bb, enc, header ? 1 : 0, &enc->ch[0].cd, &enc->ch[1].cd, enc->coupled);
  }
  bool first_dt = false;
  for (int c = 0; c < channels; ++c) first_dt = first_dt || enc->ch[c].cd.dt_env[0] != 0;
  enc->dt_first_run = first_dt ? enc->dt_first_run + 1 : 0;
  return 0;
}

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
