// Parametric stereo decoder: the PS data parser, the parameter decoding and the stereo processing
// in the QMF domain (20-band hybrid filter bank, all-pass decorrelator with transient ducking,
// type-A mixing interpolated across the envelopes), in fixed point: 32-bit mantissas of one block
// exponent per frame, Q31 coefficients through 32x32 -> high-32 products, sums saturated where their
// bounds (see the block exponent) leave the 32-bit range. It runs slot by slot on the record's buffers and
// scratch in the decoder's working block; the hot steps also in AVX2, chosen with the AAC decoder's forms.
#include "psdec.h"

#include <bit>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "aacdec_vec.h"
#include "ps_tables.h"

namespace psdec {

namespace {

// ---- parsing -------------------------------------------------------------------------------------

// A reader that never passes the extension's end: a read beyond it marks the data bad.
struct bounded_reader {
  aacdec_bitstream_t* br;
  int left;
  bool over;
  uint32_t get(int n) {
    if (n > left) {
      over = true;
      return 0;
    }
    left -= n;
    return aacdec_getbits(br, n);
  }
};

// A book as a binary tree walked a bit at a time, built once from its codewords: each node's two branches
// are other nodes (> 0), leaves (-1 - the codeword's index) or nothing (0).
constexpr int TREE_NODES = 2 * 61;
struct huff_tree {
  int lav;
  int16_t next[TREE_NODES][2];
};

void build_tree(const sbr::sbr_huff_book& b, huff_tree* t) {
  std::memset(t, 0, sizeof(*t));
  t->lav = b.lav;
  int used = 1;
  for (int i = 0; i < 2 * b.lav + 1; ++i) {
    int node = 0;
    for (int bit = b.len[i] - 1; bit >= 0; --bit) {
      int16_t& branch = t->next[node][(b.code[i] >> bit) & 1];
      if (bit == 0) {
        branch = static_cast<int16_t>(-1 - i);
      } else {
        if (branch <= 0 && used < TREE_NODES) branch = static_cast<int16_t>(used++);
        if (branch <= 0) break;   // not a prefix code: the codeword stays out
        node = branch;
      }
    }
  }
}

// One codeword; false when none matches within the longest length or the data ends.
bool huff_decode(bounded_reader* r, const huff_tree& t, int* value) {
  int node = 0;
  for (int len = 1; len <= 20; ++len) {
    const int bit = static_cast<int>(r->get(1));
    if (r->over) return false;
    const int next = t.next[node][bit];
    if (next < 0) {
      *value = -1 - next - t.lav;
      return true;
    }
    if (next == 0) return false;
    node = next;
  }
  return false;
}

// The six books of the PS data: IID default and fine, ICC; frequency and time direction.
struct huff_trees {
  bool ready;
  huff_tree f_iid_def, t_iid_def, f_iid_fine, t_iid_fine, f_icc, t_icc;
};
huff_trees trees;

void trees_init() {
  if (trees.ready) return;
  build_tree(ps::ps_f_iid_def, &trees.f_iid_def);
  build_tree(ps::ps_t_iid_def, &trees.t_iid_def);
  build_tree(ps::ps_f_iid_fine, &trees.f_iid_fine);
  build_tree(ps::ps_t_iid_fine, &trees.t_iid_fine);
  build_tree(ps::ps_f_icc, &trees.f_icc);
  build_tree(ps::ps_t_icc, &trees.t_icc);
  trees.ready = true;
}

const uint8_t PAR_BANDS[3] = {10, 20, 34};
const uint8_t FIXED_ENVELOPES[4] = {0, 1, 2, 4};

// Decodes one envelope's values of one parameter type into out; false on bad data. Time-differential values
// refer to band b * stride of prev.
bool read_values(bounded_reader* r, int n, bool dt, const huff_tree& fb, const huff_tree& tb, const int8_t* prev,
                 int stride, int lo, int hi, int8_t* out) {
  for (int b = 0; b < n; ++b) {
    int d = 0;
    if (!huff_decode(r, dt ? tb : fb, &d)) return false;
    int base;
    if (dt) {
      base = prev[b * stride];
    } else {
      base = b > 0 ? out[b - 1] : 0;
    }
    int v = base + d;
    if (v < lo || v > hi) return false;
    out[b] = static_cast<int8_t>(v);
  }
  return true;
}

// Holds an envelope's n values for the next frame's time-differential data, 10 of them at 20 bands (each
// twice): bands it does not code keep their older values, which a frame of more bands refers to. Returns
// the bands held.
uint8_t hold_values(const int8_t* v, int n, int8_t* held) {
  if (n == 10) {
    for (int b = 0; b < 20; ++b) held[b] = v[b / 2];
    return 20;
  }
  std::memcpy(held, v, static_cast<size_t>(n));
  return static_cast<uint8_t>(n);
}

// ---- tables of the stereo processing -------------------------------------------------------------

// The 20 parameter bands of the 71 sub-bands (hybrid 0-9, then QMF bands 3-63).
uint8_t band_of_sub(int k) {
  static const uint8_t HYBRID[10] = {1, 0, 0, 1, 2, 3, 4, 5, 6, 7};
  if (k < 10) return HYBRID[k];
  int q = k - 7;   // the QMF band
  static const uint8_t EDGE[13] = {3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35, 64};
  for (int i = 0; i < 12; ++i)
    if (q < EDGE[i + 1]) return static_cast<uint8_t>(8 + i);
  return 19;
}

// Parameters of 10 or 34 bands on the 20 the filter bank resolves.
void to_20_bands(const int8_t* in, int n, int8_t* out) {
  if (n == 20) {
    std::memcpy(out, in, PS_PAR20);
  } else if (n == 10) {
    for (int b = 0; b < 20; ++b) out[b] = in[b / 2];
  } else {
    auto avg = [](int s, int c) { return static_cast<int8_t>(s >= 0 ? (s + c / 2) / c : -((-s + c / 2) / c)); };
    out[0] = avg(2 * in[0] + in[1], 3);
    out[1] = avg(in[1] + 2 * in[2], 3);
    out[2] = avg(2 * in[3] + in[4], 3);
    out[3] = avg(in[4] + 2 * in[5], 3);
    out[4] = avg(in[6] + in[7], 2);
    out[5] = avg(in[8] + in[9], 2);
    out[6] = in[10];
    out[7] = in[11];
    out[8] = avg(in[12] + in[13], 2);
    out[9] = avg(in[14] + in[15], 2);
    out[10] = in[16];
    out[11] = in[17];
    out[12] = in[18];
    out[13] = in[19];
    out[14] = avg(in[20] + in[21], 2);
    out[15] = avg(in[22] + in[23], 2);
    out[16] = avg(in[24] + in[25], 2);
    out[17] = avg(in[26] + in[27], 2);
    out[18] = avg(in[28] + in[29] + in[30] + in[31], 4);
    out[19] = avg(in[32] + in[33], 2);
  }
}

// The mixing matrix of one band, Q29. Values repeated from a frame of the other grid are held to this
// one's range.
void mixing_matrix(int iid, int icc, bool fine, int32_t h[4]) {
  int m = iid < 0 ? -iid : iid;
  if (m > (fine ? 15 : 7)) m = fine ? 15 : 7;
  if (icc < 0 || icc > 7) icc = icc < 0 ? 0 : 7;
  const int32_t* t = fine ? ps::ps_mix_fine[m][icc] : ps::ps_mix_default[m][icc];
  if (iid >= 0) {
    std::memcpy(h, t, 4 * sizeof(int32_t));
  } else {
    h[0] = t[1];
    h[1] = t[0];
    h[2] = -t[3];
    h[3] = -t[2];
  }
}

// The stage's constants in the layouts its loops take, derived once from the tables: the link gains with
// the decay above QMF band 3, the fractional delays by link and sub-band, the 8-band filters by tap and
// sub-band, and each sub-band's parameter band.
struct filter_tables {
  bool ready;
  int32_t link_gain[PS_LINKS][32];   // Q31; lanes 30 and 31 pad the vectors
  int32_t q_re[PS_LINKS][32], q_im[PS_LINKS][32];
  int32_t phi_re[32], phi_im[32];
  int32_t h8_re[7][8], h8_im[7][8];   // tap t of the 8 filters (taps 7-12 mirror them)
  int32_t band[PS_ROW];               // 0 past the last sub-band
  // the runs of consecutive sub-bands of one band: sub-bands run_start[r] .. run_start[r + 1] - 1
  int n_runs;
  uint8_t run_band[PS_SUB_BANDS], run_start[PS_SUB_BANDS + 1];
};
filter_tables tab;

void tables_init() {
  if (tab.ready) return;
  for (int k = 0; k < PS_ALLPASS_BANDS; ++k) {
    // the gains fall by 1/20 a sub-band from sub-band 10 (QMF band 3) on: (30 - k) / 20
    int32_t decay = k <= 10 ? INT32_MAX : static_cast<int32_t>((static_cast<int64_t>(30 - k) << 31) / 20);
    for (int m = 0; m < PS_LINKS; ++m) {
      tab.link_gain[m][k] = decay == INT32_MAX
                                ? ps::ps_allpass_gain[m]
                                : static_cast<int32_t>((static_cast<int64_t>(ps::ps_allpass_gain[m]) * decay) >> 31);
      tab.q_re[m][k] = ps::ps_q_fract[k][m].re;
      tab.q_im[m][k] = ps::ps_q_fract[k][m].im;
    }
    tab.phi_re[k] = ps::ps_phi_fract[k].re;
    tab.phi_im[k] = ps::ps_phi_fract[k].im;
  }
  for (int t = 0; t < 7; ++t)
    for (int q = 0; q < 8; ++q) {
      tab.h8_re[t][q] = ps::ps_hybrid8[q][t].re;
      tab.h8_im[t][q] = ps::ps_hybrid8[q][t].im;
    }
  for (int k = 0; k < PS_SUB_BANDS; ++k) tab.band[k] = band_of_sub(k);
  tab.n_runs = 0;
  for (int k = 0; k < PS_SUB_BANDS; ++k)
    if (k == 0 || tab.band[k] != tab.band[k - 1]) {
      tab.run_band[tab.n_runs] = static_cast<uint8_t>(tab.band[k]);
      tab.run_start[tab.n_runs++] = static_cast<uint8_t>(k);
    }
  tab.run_start[tab.n_runs] = PS_SUB_BANDS;
  tab.ready = true;
}

// ---- fixed-point arithmetic -----------------------------------------------------------------------

int32_t sat32(int64_t v) { return aacdec_sat32(v); }
int32_t adds(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) + b); }
int32_t subs(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) - b); }
int32_t mulh(int32_t a, int32_t b) { return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32); }
// The Q31 product: the high word doubled; by a factor below 1 in magnitude it cannot overflow.
int32_t mulq31(int32_t a, int32_t b) { return 2 * mulh(a, b); }

int64_t shift64(int64_t v, int s) {   // v >= 0, below 2^62 after a left shift by the exponent rule
  if (s >= 0) return s > 62 ? v : v << s;
  s = -s;
  return s > 62 ? 0 : v >> s;
}

// A non-negative 64-bit value times a Q31 factor.
int64_t mul64q31(int64_t p, int32_t a) { return (p >> 31) * a + (((p & 0x7FFFFFFF) * a) >> 31); }

// num / den in Q31 for 0 <= num <= den.
int32_t ratio_q31(int64_t num, int64_t den) {
  int sh = static_cast<int>(std::bit_width(static_cast<uint64_t>(den))) - 31;
  if (sh > 0) {
    num >>= sh;
    den >>= sh;
  }
  if (den <= 0 || num >= den) return INT32_MAX;
  return static_cast<int32_t>((num << 31) / den);
}

// ---- the block exponent ---------------------------------------------------------------------------

// Samples and states are held below 2^WORK_BITS in the working exponent; band powers (sums of up to 58
// squares) below 2^62. What that bound gives each stage (magnitudes of complex values, A = 2^27.5 the
// largest an input or state below 2^27 in each part can have):
// - hybrid analysis: the 8-band filters' taps add up to 0.855 in magnitude, two merged filters to 1.71,
//   the 2-band ones to 1.30: sub-bands stay below 1.71 A = 2^28.27, their partial sums too;
// - all-pass links (gain a, delay line w[n] = v[n] + a q w[n-d], output (1 - a^2) q w[n-d] - a v[n]): a
//   link's line stays below B / (1 - a) and its output below (1 + 2a) B for an input below B, whatever
//   its lines held (they start the frame below A). With a = 0.651, 0.565, 0.490: link 0's line below
//   2^29.8, its output below 2^29.5; link 1's line below 2^30.7, its output below 2^30.6; link 2's line
//   and output may reach 2^31.6, so link 2 saturates its rotation, its line and its output, and the
//   mixing of the all-pass sub-bands (0-29) and the hybrid synthesis saturate what they make of them;
// - sub-bands 30-70 are delayed inputs: the mixing's rows (|h11| + |h21| <= 2, the matrices keeping the
//   total power 2, interpolation and truncated steps inside that) give them below 2^28 without saturating;
// - the ducking gains are at most 1.
constexpr int WORK_BITS = 27;
constexpr int POWER_BITS = 62;
// A frame whose exponent would leave the 32-bit range by far holds nothing a real stream makes: it and the
// states are taken as silence, so that the bounds above hold for every input.
constexpr int32_t EXP_LIMIT = INT32_MAX / 2;

uint32_t magnitude(int32_t v) {
  return v < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
}

uint32_t or_magnitudes(const int32_t* v, size_t n) {
  uint32_t all = 0;
  for (size_t i = 0; i < n; ++i) all |= magnitude(v[i]);
  return all;
}

// n values times 2^s into out (may be v). The exponent rule keeps every value below 2^WORK_BITS after a
// left shift, so that one needs no saturation; a right shift rounds.
void scale_into(const int32_t* v, int32_t* out, size_t n, int s) {
  if (s > 30) {
    // only zeros move this far (or the rule was broken: saturate)
    for (size_t i = 0; i < n; ++i) out[i] = v[i] == 0 ? 0 : (v[i] > 0 ? INT32_MAX : INT32_MIN);
  } else if (s >= 0) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(static_cast<uint32_t>(v[i]) << s);
  } else if (s > -63) {
    const int64_t half = int64_t{1} << (-s - 1);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>((v[i] + half) >> -s);
  } else {
    std::memset(out, 0, n * sizeof(int32_t));
  }
}

// The buffers' states: the decorrelator's lines (one span from pre_re to the end of short_im) and the
// low bands' last 12 slots.
struct span {
  int32_t* v;
  size_t n;
};
void state_spans(ps_buffers_t* b, span out[2]) {
  out[0] = {&b->pre_re[0][0], static_cast<size_t>(reinterpret_cast<int32_t*>(&b->low[0][0]) - &b->pre_re[0][0])};
  out[1] = {&b->low[0][0].re, static_cast<size_t>(2 * PS_HYB_HISTORY * PS_HYBRID_QMF_BANDS)};
}
static_assert(offsetof(ps_buffers_t, low) == offsetof(ps_buffers_t, short_im) + PS_SHORT_BANDS * sizeof(int32_t),
              "the decorrelator's lines are one span before the low bands");

#if defined(__x86_64__)
using namespace aacdec_vec;

AACDEC_AVX2 uint32_t or_magnitudes_avx2(const int32_t* v, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_or_si256(acc, _mm256_abs_epi32(load8(v + i)));
  uint32_t all = or_lanes(acc);
  for (; i < n; ++i) all |= magnitude(v[i]);
  return all;
}

// As scale_into for shifts of -31..30.
AACDEC_AVX2 void scale_avx2(int32_t* v, size_t n, int s) {
  size_t i = 0;
  if (s >= 0) {
    const __m128i c = _mm_cvtsi32_si128(s);
    for (; i + 8 <= n; i += 8) store8(v + i, _mm256_sll_epi32(load8(v + i), c));
  } else {
    const __m128i c = _mm_cvtsi32_si128(-s), c1 = _mm_cvtsi32_si128(-s - 1);
    for (; i + 8 <= n; i += 8) store8(v + i, round_shift8(load8(v + i), c, c1));
  }
  scale_into(v + i, v + i, n - i, s);
}
#endif

uint32_t peak_of(const int32_t* v, size_t n) {
#if defined(__x86_64__)
  if (aacdec_avx2) return or_magnitudes_avx2(v, n);
#endif
  return or_magnitudes(v, n);
}

void scale(int32_t* v, size_t n, int s) {
  if (s == 0) return;
#if defined(__x86_64__)
  if (aacdec_avx2 && s >= -31 && s <= 30) return scale_avx2(v, n, s);
#endif
  scale_into(v, v, n, s);
}

// The exponent of this frame's processing: the input and the states below their bounds at the finest
// exponent that allows. The states and the input are brought to it.
int32_t working_exponent(ps_dec_t* ps, ps_qmf_t* x) {
  span st[2];
  state_spans(ps->mem.buf, st);
  int in_bits = static_cast<int>(std::bit_width(peak_of(&x->re[0][0], 2 * PS_SLOTS * PS_BANDS)));
  int st_bits = static_cast<int>(std::bit_width(peak_of(st[0].v, st[0].n) | peak_of(st[1].v, st[1].n)));
  uint64_t pw = 0;
  for (int b = 0; b < PS_PAR20; ++b)
    pw |= static_cast<uint64_t>(ps->peak_decay[b] | ps->power_smooth[b] | ps->diff_smooth[b]);
  int pw_bits = static_cast<int>(std::bit_width(pw));
  int64_t e = INT64_MIN;
  if (in_bits > 0) e = std::max<int64_t>(e, int64_t{x->exp} + in_bits - WORK_BITS);
  if (st_bits > 0) e = std::max<int64_t>(e, int64_t{ps->state_exp} + st_bits - WORK_BITS);
  // the powers scale by the square: a finer exponent may move them up to POWER_BITS
  if (pw_bits > 0) e = std::max<int64_t>(e, int64_t{ps->state_exp} - (POWER_BITS - pw_bits) / 2);
  if (e > EXP_LIMIT) {
    std::memset(x->re, 0, sizeof(x->re));
    std::memset(x->im, 0, sizeof(x->im));
    for (const span& p : st) std::memset(p.v, 0, p.n * sizeof(int32_t));
    std::memset(ps->peak_decay, 0, sizeof(ps->peak_decay));
    std::memset(ps->power_smooth, 0, sizeof(ps->power_smooth));
    std::memset(ps->diff_smooth, 0, sizeof(ps->diff_smooth));
    ps->state_exp = 0;
    x->exp = 0;
    return 0;
  }
  if (e == INT64_MIN) e = x->exp;
  e = std::clamp<int64_t>(e, -EXP_LIMIT, EXP_LIMIT);
  int s = static_cast<int>(std::clamp<int64_t>(int64_t{ps->state_exp} - e, -63, 63));
  if (st_bits == 0 && pw == 0) s = 0;   // nothing to move (a fresh record's exponent is arbitrary)
  for (const span& p : st) scale(p.v, p.n, s);
  for (int b = 0; b < PS_PAR20; ++b) {
    ps->peak_decay[b] = shift64(ps->peak_decay[b], 2 * s);
    ps->power_smooth[b] = shift64(ps->power_smooth[b], 2 * s);
    ps->diff_smooth[b] = shift64(ps->diff_smooth[b], 2 * s);
  }
  ps->state_exp = static_cast<int32_t>(e);
  scale(&x->re[0][0], 2 * PS_SLOTS * PS_BANDS, static_cast<int>(std::clamp<int64_t>(int64_t{x->exp} - e, -63, 63)));
  x->exp = static_cast<int32_t>(e);
  return static_cast<int32_t>(e);
}

// ---- the AVX2 forms -------------------------------------------------------------------------------

#if defined(__x86_64__)
// The high words of eight 32x32 products, as mulh.
AACDEC_AVX2 inline __m256i mulh8(__m256i a, __m256i b) {
  __m256i even = _mm256_mul_epi32(a, b);
  __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xaa);
}

AACDEC_AVX2 inline __m256i mulq31x8(__m256i a, __m256i b) { return _mm256_slli_epi32(mulh8(a, b), 1); }

// The eight 8-band filters of one slot, a lane each.
AACDEC_AVX2 void hybrid8_avx2(ps_cplx mid, const int32_t* sr, const int32_t* si, const int32_t* dr, const int32_t* di,
                              int32_t* yr, int32_t* yi) {
  const __m256i c6 = load8(tab.h8_re[6]);
  __m256i re = mulh8(_mm256_set1_epi32(2 * mid.re), c6), im = mulh8(_mm256_set1_epi32(2 * mid.im), c6);
  for (int i = 0; i < 6; ++i) {
    const __m256i cr = load8(tab.h8_re[i]), ci = load8(tab.h8_im[i]);
    re = _mm256_add_epi32(re,
                          _mm256_sub_epi32(mulh8(_mm256_set1_epi32(sr[i]), cr), mulh8(_mm256_set1_epi32(di[i]), ci)));
    im = _mm256_add_epi32(im,
                          _mm256_add_epi32(mulh8(_mm256_set1_epi32(si[i]), cr), mulh8(_mm256_set1_epi32(dr[i]), ci)));
  }
  store8(yr, re);
  store8(yi, im);
}

// The squared magnitudes of a slot's sub-bands, eight at a time.
AACDEC_AVX2 void squares_avx2(const ps_scratch_t* t, int64_t* sq) {
  for (int k = 0; k < PS_ROW; k += 8) {
    const __m256i re = load8(t->s_re + k), im = load8(t->s_im + k);
    const __m256i re_o = _mm256_srli_epi64(re, 32), im_o = _mm256_srli_epi64(im, 32);
    const __m256i even = _mm256_add_epi64(_mm256_mul_epi32(re, re), _mm256_mul_epi32(im, im));
    const __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(re_o, re_o), _mm256_mul_epi32(im_o, im_o));
    // sub-bands k, k+1 | k+4, k+5 and k+2, k+3 | k+6, k+7
    const __m256i lo = _mm256_unpacklo_epi64(even, odd), hi = _mm256_unpackhi_epi64(even, odd);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sq + k), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sq + k + 4), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
}

// The all-pass sub-bands, eight at a time (the last vector holds six: the lines' rows are 30 wide).
AACDEC_AVX2 void allpass_avx2(int32_t* pre_re, int32_t* pre_im, int32_t* const* lr, int32_t* const* li,
                              ps_scratch_t* t) {
  const __m256i six = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
  for (int k = 0; k < PS_ALLPASS_BANDS; k += 8) {
    const __m256i mask = k + 8 <= PS_ALLPASS_BANDS ? _mm256_set1_epi32(-1) : six;
    __m256i ar = _mm256_maskload_epi32(pre_re + k, mask), ai = _mm256_maskload_epi32(pre_im + k, mask);
    __m256i cr = load8(tab.phi_re + k), ci = load8(tab.phi_im + k);
    __m256i vr = _mm256_slli_epi32(_mm256_sub_epi32(mulh8(ar, cr), mulh8(ai, ci)), 1);
    __m256i vi = _mm256_slli_epi32(_mm256_add_epi32(mulh8(ar, ci), mulh8(ai, cr)), 1);
    _mm256_maskstore_epi32(pre_re + k, mask, load8(t->s_re + k));
    _mm256_maskstore_epi32(pre_im + k, mask, load8(t->s_im + k));
    for (int m = 0; m < PS_LINKS; ++m) {
      ar = _mm256_maskload_epi32(lr[m] + k, mask);
      ai = _mm256_maskload_epi32(li[m] + k, mask);
      cr = load8(tab.q_re[m] + k);
      ci = load8(tab.q_im[m] + k);
      const __m256i g = load8(tab.link_gain[m] + k);
      __m256i qr, qi, wr, wi;
      if (m < PS_LINKS - 1) {
        qr = _mm256_slli_epi32(_mm256_sub_epi32(mulh8(ar, cr), mulh8(ai, ci)), 1);
        qi = _mm256_slli_epi32(_mm256_add_epi32(mulh8(ar, ci), mulh8(ai, cr)), 1);
        wr = _mm256_add_epi32(vr, mulq31x8(qr, g));
        wi = _mm256_add_epi32(vi, mulq31x8(qi, g));
        vr = _mm256_sub_epi32(qr, mulq31x8(wr, g));
        vi = _mm256_sub_epi32(qi, mulq31x8(wi, g));
      } else {
        // sat(2 sat(z)) = sat(2 z)
        const __m256i zr = sub_sat8(mulh8(ar, cr), mulh8(ai, ci)), zi = add_sat8(mulh8(ar, ci), mulh8(ai, cr));
        qr = add_sat8(zr, zr);
        qi = add_sat8(zi, zi);
        wr = add_sat8(vr, mulq31x8(qr, g));
        wi = add_sat8(vi, mulq31x8(qi, g));
        vr = sub_sat8(qr, mulq31x8(wr, g));
        vi = sub_sat8(qi, mulq31x8(wi, g));
      }
      _mm256_maskstore_epi32(lr[m] + k, mask, wr);
      _mm256_maskstore_epi32(li[m] + k, mask, wi);
    }
    // lanes 30 and 31 of the last vector fall on sub-bands the delays write next
    store8(t->d_re + k, vr);
    store8(t->d_im + k, vi);
  }
}

// (a ma + b mb + 2^28) >> 29 of eight lanes (a_odd, b_odd: the odd lanes moved down), held to 32 bits
// where `clamp`: a 64-bit value outside [-2^60, 2^60) is brought to its edge first.
AACDEC_AVX2 inline __m256i clamp60(__m256i v) {
  const __m256i hi = _mm256_set1_epi64x((int64_t{1} << 60) - 1), lo = _mm256_set1_epi64x(-(int64_t{1} << 60));
  v = _mm256_blendv_epi8(v, hi, _mm256_cmpgt_epi64(v, hi));
  return _mm256_blendv_epi8(v, lo, _mm256_cmpgt_epi64(lo, v));
}

AACDEC_AVX2 inline __m256i mix8(__m256i a, __m256i a_odd, __m256i b, __m256i b_odd, __m256i ma, __m256i mb,
                                bool clamp) {
  const __m256i half = _mm256_set1_epi64x(int64_t{1} << 28);
  __m256i even = _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epi32(a, ma), _mm256_mul_epi32(b, mb)), half);
  __m256i odd = _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epi32(a_odd, _mm256_srli_epi64(ma, 32)),
                                                  _mm256_mul_epi32(b_odd, _mm256_srli_epi64(mb, 32))),
                                 half);
  if (clamp) {
    even = clamp60(even);
    odd = clamp60(odd);
  }
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 29), _mm256_slli_epi64(odd, 3), 0xaa);
}

// Ducking and mixing of a slot's sub-bands, eight at a time: left over s, right over d.
AACDEC_AVX2 void mix_avx2(ps_scratch_t* t, const int32_t* gain, const int32_t (*h)[24]) {
  const __m256i full_gain = _mm256_set1_epi32(INT32_MAX);
  for (int k = 0; k < PS_ROW; k += 8) {
    const __m256i band = load8(tab.band + k);
    const __m256i g = _mm256_i32gather_epi32(gain, band, 4);
    const __m256i keep = _mm256_cmpeq_epi32(g, full_gain);
    const __m256i sr = load8(t->s_re + k), si = load8(t->s_im + k);
    __m256i dr = load8(t->d_re + k), di = load8(t->d_im + k);
    dr = _mm256_blendv_epi8(mulq31x8(dr, g), dr, keep);
    di = _mm256_blendv_epi8(mulq31x8(di, g), di, keep);
    const __m256i m0 = _mm256_i32gather_epi32(h[0], band, 4), m1 = _mm256_i32gather_epi32(h[1], band, 4);
    const __m256i m2 = _mm256_i32gather_epi32(h[2], band, 4), m3 = _mm256_i32gather_epi32(h[3], band, 4);
    const __m256i sr_o = _mm256_srli_epi64(sr, 32), si_o = _mm256_srli_epi64(si, 32);
    const __m256i dr_o = _mm256_srli_epi64(dr, 32), di_o = _mm256_srli_epi64(di, 32);
    const bool clamp = k < PS_ALLPASS_BANDS;
    store8(t->s_re + k, mix8(sr, sr_o, dr, dr_o, m0, m2, clamp));
    store8(t->s_im + k, mix8(si, si_o, di, di_o, m0, m2, clamp));
    store8(t->d_re + k, mix8(sr, sr_o, dr, dr_o, m1, m3, clamp));
    store8(t->d_im + k, mix8(si, si_o, di, di_o, m1, m3, clamp));
  }
}
#endif

// ---- one slot ------------------------------------------------------------------------------------

// Each step has a portable form and, on x86-64, an AVX2 one giving the same values.

// Hybrid analysis of QMF bands 0-2 for the slot whose 13 inputs start at in (in[t]: slot n - 12 + t; the
// caller hands these bands over 6 slots ahead, so the filters centre on the slot) into sub-bands 0-9.
// Twice an input (or a sum of two) times a Q31 tap is the product without a doubling.
void hybrid_analysis(const ps_cplx (*in)[3], ps_scratch_t* t) {
  // taps t and 12 - t are conjugate: c a + conj(c) b takes the sum and the difference of a and b
  int32_t sr[6], si[6], dr[6], di[6];
  for (int i = 0; i < 6; ++i) {
    const ps_cplx a = in[i][0], b = in[12 - i][0];
    sr[i] = 2 * (a.re + b.re);
    si[i] = 2 * (a.im + b.im);
    dr[i] = 2 * (a.re - b.re);
    di[i] = 2 * (a.im - b.im);
  }
  int32_t yr[8], yi[8];
#if defined(__x86_64__)
  if (aacdec_avx2) {
    hybrid8_avx2(in[6][0], sr, si, dr, di, yr, yi);
  } else
#endif
  {
    for (int q = 0; q < 8; ++q) {
      int32_t re = mulh(2 * in[6][0].re, tab.h8_re[6][q]), im = mulh(2 * in[6][0].im, tab.h8_re[6][q]);
      for (int i = 0; i < 6; ++i) {
        re += mulh(sr[i], tab.h8_re[i][q]) - mulh(di[i], tab.h8_im[i][q]);
        im += mulh(si[i], tab.h8_re[i][q]) + mulh(dr[i], tab.h8_im[i][q]);
      }
      yr[q] = re;
      yi[q] = im;
    }
  }
  static const uint8_t ORDER[6][2] = {{6, 6}, {7, 7}, {0, 0}, {1, 1}, {2, 5}, {3, 4}};
  for (int k = 0; k < 6; ++k) {
    const int a = ORDER[k][0], b = ORDER[k][1];
    t->s_re[k] = a == b ? yr[a] : yr[a] + yr[b];
    t->s_im[k] = a == b ? yi[a] : yi[a] + yi[b];
  }
  for (int b = 1; b < 3; ++b) {
    // the real prototype is symmetric about tap 6: pairs of taps are summed first
    int32_t lr = mulh(2 * in[6][b].re, ps::ps_hybrid2[6]), li = mulh(2 * in[6][b].im, ps::ps_hybrid2[6]);
    for (int i = 1; i < 6; i += 2) {
      lr += mulh(2 * (in[i][b].re + in[12 - i][b].re), ps::ps_hybrid2[i]);
      li += mulh(2 * (in[i][b].im + in[12 - i][b].im), ps::ps_hybrid2[i]);
    }
    const int32_t hr = in[6][b].re - lr, hi = in[6][b].im - li;
    // QMF band 1's spectrum runs downwards: its lower sub-band is the high-pass one
    const int lo_at = b == 1 ? 5 + 2 * b : 4 + 2 * b, hi_at = b == 1 ? 4 + 2 * b : 5 + 2 * b;
    t->s_re[lo_at] = lr;
    t->s_im[lo_at] = li;
    t->s_re[hi_at] = hr;
    t->s_im[hi_at] = hi;
  }
}

// The transient detector of one slot: the band powers of its sub-bands, the smoothed peak envelope, and the
// gain of each band's decorrelated signal (INT32_MAX: none), ducked where the power jumps above it.
void transient_gains(ps_dec_t* ps, const ps_scratch_t* t, int32_t* gain) {
  int64_t sq[PS_ROW];
#if defined(__x86_64__)
  if (aacdec_avx2) {
    squares_avx2(t, sq);
  } else
#endif
  {
    for (int k = 0; k < PS_SUB_BANDS; ++k)
      sq[k] = static_cast<int64_t>(t->s_re[k]) * t->s_re[k] + static_cast<int64_t>(t->s_im[k]) * t->s_im[k];
  }
  // a band's sub-bands lie side by side (but for the hybrid ones): each run is summed in a register, so
  // no sum waits on the store of the one before
  int64_t power[PS_PAR20] = {};
  for (int r = 0; r < tab.n_runs; ++r) {
    int64_t run = 0;
    for (int k = tab.run_start[r]; k < tab.run_start[r + 1]; ++k) run += sq[k];
    power[tab.run_band[r]] += run;
  }
  for (int i = 0; i < PS_PAR20; ++i) {
    ps->peak_decay[i] = std::max(mul64q31(ps->peak_decay[i], ps::ps_peak_decay), power[i]);
    ps->power_smooth[i] += (power[i] - ps->power_smooth[i]) / 4;
    ps->diff_smooth[i] += (ps->peak_decay[i] - power[i] - ps->diff_smooth[i]) / 4;
    int64_t lim = ps->diff_smooth[i] + ps->diff_smooth[i] / 2;
    gain[i] = lim > ps->power_smooth[i] ? ratio_q31(ps->power_smooth[i], lim) : INT32_MAX;
  }
  for (int i = PS_PAR20; i < 24; ++i) gain[i] = INT32_MAX;
}

// The all-pass sub-bands 0-29 of a slot: two slots of pre-delay with the fractional phase, then the three
// links; pre: the pre-delay row of the slot, lr/li: each link's row.
void allpass(int32_t* pre_re, int32_t* pre_im, int32_t* const* lr, int32_t* const* li, ps_scratch_t* t) {
#if defined(__x86_64__)
  if (aacdec_avx2) return allpass_avx2(pre_re, pre_im, lr, li, t);
#endif
  for (int k = 0; k < PS_ALLPASS_BANDS; ++k) {
    int32_t vr = 2 * (mulh(pre_re[k], tab.phi_re[k]) - mulh(pre_im[k], tab.phi_im[k]));
    int32_t vi = 2 * (mulh(pre_re[k], tab.phi_im[k]) + mulh(pre_im[k], tab.phi_re[k]));
    pre_re[k] = t->s_re[k];
    pre_im[k] = t->s_im[k];
    for (int m = 0; m < PS_LINKS; ++m) {
      const int32_t ar = lr[m][k], ai = li[m][k], cr = tab.q_re[m][k], ci = tab.q_im[m][k];
      const int32_t g = tab.link_gain[m][k];
      int32_t qr, qi, wr, wi;
      if (m < PS_LINKS - 1) {
        qr = 2 * (mulh(ar, cr) - mulh(ai, ci));
        qi = 2 * (mulh(ar, ci) + mulh(ai, cr));
        wr = vr + mulq31(qr, g);
        wi = vi + mulq31(qi, g);
        vr = qr - mulq31(wr, g);
        vi = qi - mulq31(wi, g);
      } else {
        qr = sat32(2 * (static_cast<int64_t>(mulh(ar, cr)) - mulh(ai, ci)));
        qi = sat32(2 * (static_cast<int64_t>(mulh(ar, ci)) + mulh(ai, cr)));
        wr = adds(vr, mulq31(qr, g));
        wi = adds(vi, mulq31(qi, g));
        vr = subs(qr, mulq31(wr, g));
        vi = subs(qi, mulq31(wi, g));
      }
      lr[m][k] = wr;
      li[m][k] = wi;
    }
    t->d_re[k] = vr;
    t->d_im[k] = vi;
  }
}

// Ducking and mixing of a slot's sub-bands (h: the slot's matrix by coefficient and band, Q29): left over
// s, right over d. The two products are summed in 64 bits (below 2^61), then rounded to 32.
void mix(ps_scratch_t* t, const int32_t* gain, const int32_t (*h)[24]) {
#if defined(__x86_64__)
  if (aacdec_avx2) return mix_avx2(t, gain, h);
#endif
  constexpr int64_t HALF = int64_t{1} << 28;
  for (int k = 0; k < PS_SUB_BANDS; ++k) {
    const int b = tab.band[k];
    const int32_t g = gain[b];
    if (g != INT32_MAX) {
      t->d_re[k] = mulq31(t->d_re[k], g);
      t->d_im[k] = mulq31(t->d_im[k], g);
    }
    const int64_t sr = t->s_re[k], si = t->s_im[k], dr = t->d_re[k], di = t->d_im[k];
    const int64_t lr = (sr * h[0][b] + dr * h[2][b] + HALF) >> 29, li = (si * h[0][b] + di * h[2][b] + HALF) >> 29;
    const int64_t rr = (sr * h[1][b] + dr * h[3][b] + HALF) >> 29, ri = (si * h[1][b] + di * h[3][b] + HALF) >> 29;
    if (k < PS_ALLPASS_BANDS) {
      t->s_re[k] = sat32(lr);
      t->s_im[k] = sat32(li);
      t->d_re[k] = sat32(rr);
      t->d_im[k] = sat32(ri);
    } else {
      t->s_re[k] = static_cast<int32_t>(lr);
      t->s_im[k] = static_cast<int32_t>(li);
      t->d_re[k] = static_cast<int32_t>(rr);
      t->d_im[k] = static_cast<int32_t>(ri);
    }
  }
}

// Hybrid synthesis of one side's slot: the sub-bands of each of QMF bands 0-2 summed, the others copied.
void synthesis(const int32_t* re, const int32_t* im, int32_t* out_re, int32_t* out_im) {
  int64_t re0 = 0, im0 = 0;
  for (int k = 0; k < 6; ++k) {
    re0 += re[k];
    im0 += im[k];
  }
  out_re[0] = sat32(re0);
  out_im[0] = sat32(im0);
  out_re[1] = adds(re[6], re[7]);
  out_im[1] = adds(im[6], im[7]);
  out_re[2] = adds(re[8], re[9]);
  out_im[2] = adds(im[8], im[9]);
  std::memcpy(out_re + 3, re + 10, sizeof(int32_t) * (PS_BANDS - 3));
  std::memcpy(out_im + 3, im + 10, sizeof(int32_t) * (PS_BANDS - 3));
}

constexpr int LINK_DELAY[PS_LINKS] = {3, 4, 5};
constexpr int LINK_FIRST_ROW[PS_LINKS] = {0, 3, 7};

// Slot n of the frame (x and right in the working exponent; x's row n is read, then written).
void process_slot(ps_dec_t* ps, int n, ps_qmf_t* x, ps_qmf_t* right, const int32_t (*h)[24]) {
  ps_buffers_t* b = ps->mem.buf;
  ps_scratch_t* t = ps->mem.tmp;
  hybrid_analysis(&b->low[n], t);
  std::memcpy(t->s_re + 10, x->re[n] + 3, sizeof(int32_t) * (PS_BANDS - 3));
  std::memcpy(t->s_im + 10, x->im[n] + 3, sizeof(int32_t) * (PS_BANDS - 3));
  int32_t gain[24];
  transient_gains(ps, t, gain);
  int32_t *lr[PS_LINKS], *li[PS_LINKS];
  for (int m = 0; m < PS_LINKS; ++m) {
    const int row = LINK_FIRST_ROW[m] + (n + ps->link_pos[m]) % LINK_DELAY[m];
    lr[m] = b->link_re[row];
    li[m] = b->link_im[row];
  }
  allpass(b->pre_re[n & 1], b->pre_im[n & 1], lr, li, t);
  const int lp = (n + ps->long_pos) % PS_LONG_DELAY;
  auto swap_in = [](int32_t* line, int32_t* d, const int32_t* s, int cnt) {
    std::memcpy(d, line, sizeof(int32_t) * static_cast<size_t>(cnt));
    std::memcpy(line, s, sizeof(int32_t) * static_cast<size_t>(cnt));
  };
  const int at = PS_ALLPASS_BANDS, at2 = PS_LONG_DELAY_BANDS;
  swap_in(b->long_re[lp], t->d_re + at, t->s_re + at, PS_LONG_BANDS);
  swap_in(b->long_im[lp], t->d_im + at, t->s_im + at, PS_LONG_BANDS);
  swap_in(b->short_re, t->d_re + at2, t->s_re + at2, PS_SHORT_BANDS);
  swap_in(b->short_im, t->d_im + at2, t->s_im + at2, PS_SHORT_BANDS);
  mix(t, gain, h);
  synthesis(t->s_re, t->s_im, x->re[n], x->im[n]);
  synthesis(t->d_re, t->d_im, right->re[n], right->im[n]);
}

}   // namespace

void ps_init(ps_dec_t* ps, ps_mem_t mem) {
  std::memset(ps, 0, sizeof(*ps));
  tables_init();
  trees_init();
  ps->mem = mem;
  if (mem.buf) std::memset(mem.buf, 0, sizeof(*mem.buf));
  // no parameters yet: the identity (IID 0 dB, full coherence)
  for (int b = 0; b < PS_PAR20; ++b) mixing_matrix(0, 0, false, ps->h_prev[b]);
}

int ps_data_parse(ps_dec_t* ps, aacdec_bitstream_t* br, int bits_left) {
  if (bits_left <= 0) return bits_left < 0 ? 0 : bits_left;
  bounded_reader r{br, bits_left, false};
  auto give_up = [&]() {
    ps->present = 0;
    if (r.left > 0) aacdec_br_skip(br, r.left);
    return bits_left;
  };
  if (ps->downmix) return give_up();
  if (r.get(1)) {
    // the header goes into the record only when its modes are valid: the previous ones stay
    // otherwise, and data without a header is refused until a good one comes
    uint8_t iid_on = static_cast<uint8_t>(r.get(1)), iid_mode = 0, icc_mode = 0, fine = 0;
    if (iid_on) iid_mode = static_cast<uint8_t>(r.get(3));
    uint8_t icc_on = static_cast<uint8_t>(r.get(1));
    if (icc_on) icc_mode = static_cast<uint8_t>(r.get(3));
    uint8_t ext = static_cast<uint8_t>(r.get(1));
    if (iid_mode >= 3 && iid_mode <= 5) {
      fine = 1;
      iid_mode = static_cast<uint8_t>(iid_mode - 3);
    }
    if (icc_mode >= 3) icc_mode = static_cast<uint8_t>(icc_mode - 3);
    if (r.over || iid_mode >= 3 || icc_mode >= 3) {
      ps->header_seen = 0;
      return give_up();
    }
    ps->header_seen = 1;
    ps->enable_iid = iid_on;
    ps->enable_icc = icc_on;
    ps->enable_ext = ext;
    ps->iid_mode = iid_on ? iid_mode : ps->iid_mode;
    ps->icc_mode = icc_on ? icc_mode : ps->icc_mode;
    ps->iid_fine = iid_on ? fine : 0;
  }
  if (r.over || !ps->header_seen) return give_up();
  ps->frame_class = static_cast<uint8_t>(r.get(1));
  int idx = static_cast<int>(r.get(2));
  int n_env = ps->frame_class ? idx + 1 : FIXED_ENVELOPES[idx];
  for (int e = 0; e < n_env; ++e) {
    if (ps->frame_class) {
      // the coded border plus 1 is where the next envelope starts: this one's parameters are reached in
      // the slot before it. Borders rise: no envelope is empty.
      int b = static_cast<int>(r.get(5));
      if (e > 0 && b <= ps->border[e - 1]) return give_up();
      ps->border[e] = static_cast<uint8_t>(b);
    } else {
      ps->border[e] = static_cast<uint8_t>(PS_SLOTS * (e + 1) / n_env - 1);
    }
  }
  const int n_iid = PAR_BANDS[ps->iid_mode], n_icc = PAR_BANDS[ps->icc_mode];
  trees_init();
  const huff_tree& f_iid = ps->iid_fine ? trees.f_iid_fine : trees.f_iid_def;
  const huff_tree& t_iid = ps->iid_fine ? trees.t_iid_fine : trees.t_iid_def;
  const int iid_max = ps->iid_fine ? 15 : 7;
  // the first envelope's time-differential values refer to the last frame's held values (10 bands at every
  // second band of the 20 they are held at), the others to the envelope before
  if (ps->enable_iid)
    for (int e = 0; e < n_env; ++e) {
      bool dt = r.get(1) != 0;
      const int8_t* prev = e > 0 ? ps->iid[e - 1] : ps->last_iid;
      int stride = e == 0 && n_iid == 10 ? 2 : 1;
      if (!read_values(&r, n_iid, dt, f_iid, t_iid, prev, stride, -iid_max, iid_max, ps->iid[e])) return give_up();
    }
  if (ps->enable_icc)
    for (int e = 0; e < n_env; ++e) {
      bool dt = r.get(1) != 0;
      const int8_t* prev = e > 0 ? ps->icc[e - 1] : ps->last_icc;
      int stride = e == 0 && n_icc == 10 ? 2 : 1;
      if (!read_values(&r, n_icc, dt, trees.f_icc, trees.t_icc, prev, stride, 0, 7, ps->icc[e])) return give_up();
    }
  if (ps->enable_ext) {
    // phase parameters are not used: the extension's bytes are skipped
    int cnt = static_cast<int>(r.get(4));
    if (cnt == 15) cnt += static_cast<int>(r.get(8));
    if (r.over || 8 * cnt > r.left) return give_up();
    aacdec_br_skip(br, 8 * cnt);
    r.left -= 8 * cnt;
  }
  if (r.over) return give_up();
  ps->num_env = static_cast<uint8_t>(n_env);
  ps->present = 1;
  return bits_left - r.left;
}

void ps_decode_params(ps_dec_t* ps) {
  int n = ps->present ? ps->num_env : 0;
  const int n_iid = PAR_BANDS[ps->iid_mode], n_icc = PAR_BANDS[ps->icc_mode];
  int8_t last_iid20[PS_PAR20], last_icc20[PS_PAR20];
  // the previous frame's last values, which an empty frame repeats
  if (ps->last_iid_bands > 0) {
    to_20_bands(ps->last_iid, ps->last_iid_bands, last_iid20);
  } else {
    std::memset(last_iid20, 0, sizeof(last_iid20));
  }
  if (ps->last_icc_bands > 0) {
    to_20_bands(ps->last_icc, ps->last_icc_bands, last_icc20);
  } else {
    std::memset(last_icc20, 0, sizeof(last_icc20));
  }
  for (int e = 0; e < n; ++e) {
    ps->env_border[e] = ps->border[e];
    if (ps->enable_iid) {
      to_20_bands(ps->iid[e], n_iid, ps->env_iid[e]);
    } else {
      std::memset(ps->env_iid[e], 0, PS_PAR20);
    }
    if (ps->enable_icc) {
      to_20_bands(ps->icc[e], n_icc, ps->env_icc[e]);
    } else {
      std::memset(ps->env_icc[e], 0, PS_PAR20);
    }
  }
  if (n == 0 || ps->env_border[n - 1] < PS_SLOTS - 1) {
    // an envelope to the frame's end with the last values
    if (n == 0) {
      std::memcpy(ps->env_iid[0], last_iid20, PS_PAR20);
      std::memcpy(ps->env_icc[0], last_icc20, PS_PAR20);
    } else {
      std::memcpy(ps->env_iid[n], ps->env_iid[n - 1], PS_PAR20);
      std::memcpy(ps->env_icc[n], ps->env_icc[n - 1], PS_PAR20);
    }
    ps->env_border[n] = PS_SLOTS - 1;
    ++n;
  }
  ps->n_env = static_cast<uint8_t>(n);
  ps->env_fine = ps->iid_fine;
  // what the next frame's time-differential data and empty frames refer to
  if (ps->present && ps->num_env > 0) {
    const int last = ps->num_env - 1;
    if (ps->enable_iid) {
      ps->last_iid_bands = hold_values(ps->iid[last], n_iid, ps->last_iid);
    } else {
      std::memset(ps->last_iid, 0, sizeof(ps->last_iid));
      ps->last_iid_bands = 0;
    }
    if (ps->enable_icc) {
      ps->last_icc_bands = hold_values(ps->icc[last], n_icc, ps->last_icc);
    } else {
      std::memset(ps->last_icc, 0, sizeof(ps->last_icc));
      ps->last_icc_bands = 0;
    }
  }
  ps->present = 0;
}

void ps_apply(ps_dec_t* ps, ps_qmf_t* x, ps_qmf_t* right) {
  tables_init();
  if (!ps->mem.buf || !ps->mem.tmp) {
    std::memcpy(right, x, sizeof(*right));
    return;
  }
  ps_buffers_t* b = ps->mem.buf;
  const int32_t e = working_exponent(ps, x);
  // QMF bands 0-2 of the frame behind the last frame's
  for (int n = 0; n < PS_SLOTS; ++n)
    for (int k = 0; k < PS_HYBRID_QMF_BANDS; ++k) b->low[PS_HYB_HISTORY + n][k] = {x->re[n][k], x->im[n][k]};

  // the mixing matrix interpolated from the last envelope's to each envelope's border
  if (ps->n_env == 0) {
    ps->n_env = 1;
    ps->env_border[0] = PS_SLOTS - 1;
    std::memset(ps->env_iid[0], 0, PS_PAR20);
    std::memset(ps->env_icc[0], 0, PS_PAR20);
  }
  int start = -1;
  for (int env = 0; env < ps->n_env; ++env) {
    // the last envelope ends the frame; one that would be empty is passed over
    int stop = env == ps->n_env - 1 ? PS_SLOTS - 1 : std::min<int>(ps->env_border[env], PS_SLOTS - 1);
    if (stop <= start) continue;
    int32_t h_new[PS_PAR20][4], step[PS_PAR20][4];
    for (int i = 0; i < PS_PAR20; ++i) {
      mixing_matrix(ps->env_iid[env][i], ps->env_icc[env][i], ps->env_fine != 0, h_new[i]);
      // Q29 coefficients below 1.5 in magnitude: their differences fit in 32 bits
      for (int j = 0; j < 4; ++j) step[i][j] = (h_new[i][j] - ps->h_prev[i][j]) / (stop - start);
    }
    for (int n = start + 1; n <= stop; ++n) {
      int32_t h[4][24];
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < PS_PAR20; ++i)
          h[j][i] = n == stop ? h_new[i][j] : ps->h_prev[i][j] + step[i][j] * (n - start);
        for (int i = PS_PAR20; i < 24; ++i) h[j][i] = 0;
      }
      process_slot(ps, n, x, right, h);
    }
    std::memcpy(ps->h_prev, h_new, sizeof(h_new));
    start = stop;
  }
  std::memmove(b->low[0], b->low[PS_SLOTS], sizeof(b->low[0]) * PS_HYB_HISTORY);
  // the pre-delay alternates by slot parity over a frame of an even slot count
  for (int m = 0; m < PS_LINKS; ++m)
    ps->link_pos[m] = static_cast<uint8_t>((ps->link_pos[m] + PS_SLOTS) % LINK_DELAY[m]);
  ps->long_pos = static_cast<uint8_t>((ps->long_pos + PS_SLOTS) % PS_LONG_DELAY);
  x->exp = e;
  right->exp = e;
}

}   // namespace psdec
