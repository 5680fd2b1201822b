// Parametric stereo decoder: the PS data parser, the parameter decoding and the stereo processing
// in the QMF domain (20-band hybrid filter bank, all-pass decorrelator with transient ducking,
// type-A mixing interpolated across the envelopes), in fixed point: 32-bit mantissas of one block
// exponent per frame, Q31 coefficients through 32x32 -> high-32 products, saturating sums.
#include "psdec.h"

#include <bit>
#include <algorithm>
#include <climits>
#include <cstring>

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

// One codeword of the book; false when none matches within its longest length or the data ends.
bool huff_decode(bounded_reader* r, const sbr::sbr_huff_book& b, int* value) {
  uint32_t code = 0;
  const int n = 2 * b.lav + 1;
  for (int len = 1; len <= 20; ++len) {
    code = (code << 1) | r->get(1);
    if (r->over) return false;
    for (int i = 0; i < n; ++i)
      if (b.len[i] == len && b.code[i] == code) {
        *value = i - b.lav;
        return true;
      }
  }
  return false;
}

const uint8_t PAR_BANDS[3] = {10, 20, 34};
const uint8_t FIXED_ENVELOPES[4] = {0, 1, 2, 4};

// Decodes one envelope's values of one parameter type into out; false on bad data.
bool read_values(bounded_reader* r, int n, bool dt, const sbr::sbr_huff_book& fb, const sbr::sbr_huff_book& tb,
                 const int8_t* prev, int prev_n, int lo, int hi, int8_t* out) {
  for (int b = 0; b < n; ++b) {
    int d = 0;
    if (!huff_decode(r, dt ? tb : fb, &d)) return false;
    int base;
    if (dt) {
      // the previous envelope in its own resolution
      base = prev_n > 0 ? prev[b * prev_n / n] : 0;
    } else {
      base = b > 0 ? out[b - 1] : 0;
    }
    int v = base + d;
    if (v < lo || v > hi) return false;
    out[b] = static_cast<int8_t>(v);
  }
  return true;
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

struct filter_tables {
  bool ready;
  int32_t link_gain[PS_ALLPASS_BANDS][3];   // the links' gains with the decay above QMF band 3, Q31
  uint8_t band[PS_SUB_BANDS];
};
filter_tables tab;

void tables_init() {
  if (tab.ready) return;
  for (int k = 0; k < PS_ALLPASS_BANDS; ++k) {
    // the gains fall by 1/20 a sub-band from sub-band 10 (QMF band 3) on: (30 - k) / 20
    int32_t decay = k <= 10 ? INT32_MAX : static_cast<int32_t>((static_cast<int64_t>(30 - k) << 31) / 20);
    for (int m = 0; m < 3; ++m)
      tab.link_gain[k][m] = decay == INT32_MAX
                                ? ps::ps_allpass_gain[m]
                                : static_cast<int32_t>((static_cast<int64_t>(ps::ps_allpass_gain[m]) * decay) >> 31);
  }
  for (int k = 0; k < PS_SUB_BANDS; ++k) tab.band[k] = band_of_sub(k);
  tab.ready = true;
}

// ---- fixed-point arithmetic -----------------------------------------------------------------------

int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
int32_t adds(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) + b); }
int32_t subs(int32_t a, int32_t b) { return sat32(static_cast<int64_t>(a) - b); }
int32_t mulh(int32_t a, int32_t b) { return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32); }
// The Q31 product: the high word doubled; by a factor below 1 in magnitude it cannot overflow.
int32_t mulq31(int32_t a, int32_t b) { return 2 * mulh(a, b); }

ps_cplx cmulq31(ps_cplx a, ps::ps_coef c) {
  return {sat32(2 * (static_cast<int64_t>(mulh(a.re, c.re)) - mulh(a.im, c.im))),
          sat32(2 * (static_cast<int64_t>(mulh(a.re, c.im)) + mulh(a.im, c.re)))};
}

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

uint32_t magnitude(int32_t v) {
  return v < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
}

// ---- the block exponent ---------------------------------------------------------------------------

// Samples and states are held below 2^WORK_BITS in the working exponent: the hybrid sums, the all-pass
// links' recursion and the mixing keep within 32 bits; band powers (sums of up to 58 squares) below 2^62.
constexpr int WORK_BITS = 27;
constexpr int POWER_BITS = 62;

uint32_t peak_bits(const ps_cplx* v, size_t n) {
  uint32_t all = 0;
  for (size_t i = 0; i < n; ++i) all |= magnitude(v[i].re) | magnitude(v[i].im);
  return static_cast<uint32_t>(std::bit_width(all));
}

// n values times 2^s into out. The exponent rule keeps every value below 2^WORK_BITS after a left shift,
// so that one needs no saturation; a right shift rounds.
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

void rescale(ps_cplx* v, size_t n, int s) {
  if (s != 0) scale_into(&v[0].re, &v[0].re, 2 * n, s);
}

template <typename T>
size_t count_of(const T& a) {
  return sizeof(a) / sizeof(ps_cplx);
}

// The exponent of this frame's processing: the input and the states below their bounds at the finest
// exponent that allows. The states are brought to it.
int32_t working_exponent(ps_dec_t* ps, const ps_qmf_t* x) {
  uint32_t all = 0;
  for (int n = 0; n < PS_SLOTS; ++n)
    for (int k = 0; k < PS_BANDS; ++k) all |= magnitude(x->re[n][k]) | magnitude(x->im[n][k]);
  int in_bits = static_cast<int>(std::bit_width(all));
  ps_cplx* lines[] = {&ps->hyb_hist[0][0], &ps->pre_delay[0][0],  &ps->link0[0][0],   &ps->link1[0][0],
                      &ps->link2[0][0],    &ps->long_delay[0][0], &ps->short_delay[0]};
  const size_t sizes[] = {count_of(ps->hyb_hist),   count_of(ps->pre_delay), count_of(ps->link0),
                          count_of(ps->link1),      count_of(ps->link2),     count_of(ps->long_delay),
                          count_of(ps->short_delay)};
  uint32_t st_bits = 0;
  for (size_t i = 0; i < 7; ++i) st_bits = std::max(st_bits, peak_bits(lines[i], sizes[i]));
  uint64_t pw = 0;
  for (int b = 0; b < PS_PAR20; ++b)
    pw |= static_cast<uint64_t>(ps->peak_decay[b] | ps->power_smooth[b] | ps->diff_smooth[b]);
  int pw_bits = static_cast<int>(std::bit_width(pw));
  int64_t e = INT64_MIN;
  if (in_bits > 0) e = std::max<int64_t>(e, int64_t{x->exp} + in_bits - WORK_BITS);
  if (st_bits > 0) e = std::max<int64_t>(e, int64_t{ps->state_exp} + static_cast<int>(st_bits) - WORK_BITS);
  // the powers scale by the square: a finer exponent may move them up to POWER_BITS
  if (pw_bits > 0) e = std::max<int64_t>(e, int64_t{ps->state_exp} - (POWER_BITS - pw_bits) / 2);
  if (e == INT64_MIN) e = x->exp;
  e = std::clamp<int64_t>(e, INT32_MIN / 2, INT32_MAX / 2);
  int64_t ds = int64_t{ps->state_exp} - e;
  int s = static_cast<int>(std::clamp<int64_t>(ds, -63, 63));
  if (st_bits == 0 && pw == 0) s = 0;   // nothing to move (a fresh record's exponent is arbitrary)
  for (size_t i = 0; i < 7; ++i) rescale(lines[i], sizes[i], s);
  for (int b = 0; b < PS_PAR20; ++b) {
    ps->peak_decay[b] = shift64(ps->peak_decay[b], 2 * s);
    ps->power_smooth[b] = shift64(ps->power_smooth[b], 2 * s);
    ps->diff_smooth[b] = shift64(ps->diff_smooth[b], 2 * s);
  }
  ps->state_exp = static_cast<int32_t>(e);
  return static_cast<int32_t>(e);
}

}   // namespace

void ps_init(ps_dec_t* ps) {
  std::memset(ps, 0, sizeof(*ps));
  tables_init();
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
      int b = static_cast<int>(r.get(5)) + 1;
      // borders stay inside the frame and rise: no envelope is empty
      if (b > PS_SLOTS - 1) b = PS_SLOTS - 1;
      if (e > 0 && b <= ps->border[e - 1]) return give_up();
      ps->border[e] = static_cast<uint8_t>(b);
    } else {
      ps->border[e] = static_cast<uint8_t>(PS_SLOTS * (e + 1) / n_env - 1);
    }
  }
  const int n_iid = PAR_BANDS[ps->iid_mode], n_icc = PAR_BANDS[ps->icc_mode];
  const sbr::sbr_huff_book& f_iid = ps->iid_fine ? ps::ps_f_iid_fine : ps::ps_f_iid_def;
  const sbr::sbr_huff_book& t_iid = ps->iid_fine ? ps::ps_t_iid_fine : ps::ps_t_iid_def;
  const int iid_max = ps->iid_fine ? 15 : 7;
  if (ps->enable_iid)
    for (int e = 0; e < n_env; ++e) {
      bool dt = r.get(1) != 0;
      const int8_t* prev = e > 0 ? ps->iid[e - 1] : ps->last_iid;
      int prev_n = e > 0 ? n_iid : ps->last_iid_bands;
      if (!read_values(&r, n_iid, dt, f_iid, t_iid, prev, prev_n, -iid_max, iid_max, ps->iid[e])) return give_up();
    }
  if (ps->enable_icc)
    for (int e = 0; e < n_env; ++e) {
      bool dt = r.get(1) != 0;
      const int8_t* prev = e > 0 ? ps->icc[e - 1] : ps->last_icc;
      int prev_n = e > 0 ? n_icc : ps->last_icc_bands;
      if (!read_values(&r, n_icc, dt, ps::ps_f_icc, ps::ps_t_icc, prev, prev_n, 0, 7, ps->icc[e])) return give_up();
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
      std::memcpy(ps->last_iid, ps->iid[last], static_cast<size_t>(n_iid));
      ps->last_iid_bands = static_cast<uint8_t>(n_iid);
    } else {
      std::memset(ps->last_iid, 0, sizeof(ps->last_iid));
      ps->last_iid_bands = 0;
    }
    if (ps->enable_icc) {
      std::memcpy(ps->last_icc, ps->icc[last], static_cast<size_t>(n_icc));
      ps->last_icc_bands = static_cast<uint8_t>(n_icc);
    } else {
      std::memset(ps->last_icc, 0, sizeof(ps->last_icc));
      ps->last_icc_bands = 0;
    }
  }
  ps->present = 0;
}

void ps_apply(ps_dec_t* ps, ps_qmf_t* x, ps_qmf_t* right) {
  tables_init();
  static ps_cplx s[PS_SLOTS][PS_SUB_BANDS];
  static ps_cplx d[PS_SLOTS][PS_SUB_BANDS];
  const int32_t e = working_exponent(ps, x);
  const int in_shift = static_cast<int>(std::clamp<int64_t>(int64_t{x->exp} - e, -63, 63));

  // QMF bands 0-2 after the history, in the working exponent
  static ps_cplx low[PS_HYB_HISTORY + PS_SLOTS][3];
  std::memcpy(low, ps->hyb_hist, sizeof(ps->hyb_hist));
  for (int n = 0; n < PS_SLOTS; ++n) {
    int32_t re[3], im[3];
    scale_into(x->re[n], re, 3, in_shift);
    scale_into(x->im[n], im, 3, in_shift);
    for (int b = 0; b < 3; ++b) low[PS_HYB_HISTORY + n][b] = {re[b], im[b]};
  }
  std::memcpy(ps->hyb_hist, low[PS_SLOTS], sizeof(ps->hyb_hist));

  // Hybrid analysis of QMF bands 0-2, which the caller hands over 6 slots ahead: centred on the slot.
  // The inputs are below 2^27, so twice them (or twice a sum of two) times a Q31 tap is the product
  // without a doubling, and the sums (the taps' magnitudes add up below 1.3) stay below 2^29.
  for (int n = 0; n < PS_SLOTS; ++n) {
    const ps_cplx(*in)[3] = &low[n];   // in[t]: slot n - 12 + t
    // taps t and 12 - t are conjugate: c a + conj(c) b takes the sum and the difference of a and b
    int32_t sr[6], si[6], dr[6], di[6];
    for (int t = 0; t < 6; ++t) {
      const ps_cplx a = in[t][0], b = in[12 - t][0];
      sr[t] = 2 * (a.re + b.re);
      si[t] = 2 * (a.im + b.im);
      dr[t] = 2 * (a.re - b.re);
      di[t] = 2 * (a.im - b.im);
    }
    ps_cplx y8[8];
    for (int q = 0; q < 8; ++q) {
      const ps::ps_coef* g = ps::ps_hybrid8[q];
      int32_t re = mulh(2 * in[6][0].re, g[6].re), im = mulh(2 * in[6][0].im, g[6].re);
      for (int t = 0; t < 6; ++t) {
        re += mulh(sr[t], g[t].re) - mulh(di[t], g[t].im);
        im += mulh(si[t], g[t].re) + mulh(dr[t], g[t].im);
      }
      y8[q] = {re, im};
    }
    s[n][0] = y8[6];
    s[n][1] = y8[7];
    s[n][2] = y8[0];
    s[n][3] = y8[1];
    s[n][4] = {y8[2].re + y8[5].re, y8[2].im + y8[5].im};
    s[n][5] = {y8[3].re + y8[4].re, y8[3].im + y8[4].im};
    for (int b = 1; b < 3; ++b) {
      // the real prototype is symmetric about tap 6: pairs of taps are summed first
      int32_t lr = mulh(2 * in[6][b].re, ps::ps_hybrid2[6]), li = mulh(2 * in[6][b].im, ps::ps_hybrid2[6]);
      for (int t = 1; t < 6; t += 2) {
        lr += mulh(2 * (in[t][b].re + in[12 - t][b].re), ps::ps_hybrid2[t]);
        li += mulh(2 * (in[t][b].im + in[12 - t][b].im), ps::ps_hybrid2[t]);
      }
      ps_cplx lo{lr, li}, hi{in[6][b].re - lr, in[6][b].im - li};
      // QMF band 1's spectrum runs downwards: its lower sub-band is the high-pass one
      s[n][4 + 2 * b] = b == 1 ? hi : lo;
      s[n][5 + 2 * b] = b == 1 ? lo : hi;
    }
    int32_t re[PS_BANDS], im[PS_BANDS];
    scale_into(x->re[n] + 3, re, PS_BANDS - 3, in_shift);
    scale_into(x->im[n] + 3, im, PS_BANDS - 3, in_shift);
    for (int k = 3; k < PS_BANDS; ++k) s[n][k + 7] = {re[k - 3], im[k - 3]};
  }

  // decorrelation with transient ducking
  static const int LINK_DELAY[3] = {3, 4, 5};
  ps_cplx* links[3] = {&ps->link0[0][0], &ps->link1[0][0], &ps->link2[0][0]};
  for (int n = 0; n < PS_SLOTS; ++n) {
    int64_t power[PS_PAR20] = {};
    for (int k = 0; k < PS_SUB_BANDS; ++k)
      power[tab.band[k]] +=
          static_cast<int64_t>(s[n][k].re) * s[n][k].re + static_cast<int64_t>(s[n][k].im) * s[n][k].im;
    int32_t gain[PS_PAR20];
    for (int i = 0; i < PS_PAR20; ++i) {
      ps->peak_decay[i] = std::max(mul64q31(ps->peak_decay[i], ps::ps_peak_decay), power[i]);
      ps->power_smooth[i] += (power[i] - ps->power_smooth[i]) / 4;
      ps->diff_smooth[i] += (ps->peak_decay[i] - power[i] - ps->diff_smooth[i]) / 4;
      // the decorrelated signal is ducked where the power jumps above its smoothed peak envelope
      int64_t lim = ps->diff_smooth[i] + ps->diff_smooth[i] / 2;
      gain[i] = lim > ps->power_smooth[i] ? ratio_q31(ps->power_smooth[i], lim) : INT32_MAX;
    }
    ps_cplx* line[3];
    for (int m = 0; m < 3; ++m) line[m] = links[m] + ((n + ps->link_pos[m]) % LINK_DELAY[m]) * PS_ALLPASS_BANDS;
    for (int k = 0; k < PS_ALLPASS_BANDS; ++k) {
      // two slots of delay with the fractional phase, then three all-pass links
      ps_cplx v = cmulq31(ps->pre_delay[n & 1][k], ps::ps_phi_fract[k]);
      ps->pre_delay[n & 1][k] = s[n][k];
      for (int m = 0; m < 3; ++m) {
        ps_cplx qw = cmulq31(line[m][k], ps::ps_q_fract[k][m]);   // w[n - d]
        const int32_t ag = tab.link_gain[k][m];
        ps_cplx w{adds(v.re, mulq31(qw.re, ag)), adds(v.im, mulq31(qw.im, ag))};
        line[m][k] = w;
        v = {subs(qw.re, mulq31(w.re, ag)), subs(qw.im, mulq31(w.im, ag))};
      }
      d[n][k] = v;
    }
    int lp = (n + ps->long_pos) % PS_LONG_DELAY;
    for (int k = PS_ALLPASS_BANDS; k < PS_LONG_DELAY_BANDS; ++k) {
      d[n][k] = ps->long_delay[lp][k - PS_ALLPASS_BANDS];
      ps->long_delay[lp][k - PS_ALLPASS_BANDS] = s[n][k];
    }
    for (int k = PS_LONG_DELAY_BANDS; k < PS_SUB_BANDS; ++k) {
      d[n][k] = ps->short_delay[k - PS_LONG_DELAY_BANDS];
      ps->short_delay[k - PS_LONG_DELAY_BANDS] = s[n][k];
    }
    for (int k = 0; k < PS_SUB_BANDS; ++k) {
      int32_t g = gain[tab.band[k]];
      if (g != INT32_MAX) d[n][k] = {mulq31(d[n][k].re, g), mulq31(d[n][k].im, g)};
    }
  }
  // the pre-delay alternates by slot parity over a frame of an even slot count
  for (int m = 0; m < 3; ++m) ps->link_pos[m] = static_cast<uint8_t>((ps->link_pos[m] + PS_SLOTS) % LINK_DELAY[m]);
  ps->long_pos = static_cast<uint8_t>((ps->long_pos + PS_SLOTS) % PS_LONG_DELAY);

  // mixing, the matrix interpolated from the last envelope's to each envelope's border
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
    for (int b = 0; b < PS_PAR20; ++b) {
      mixing_matrix(ps->env_iid[env][b], ps->env_icc[env][b], ps->env_fine != 0, h_new[b]);
      // Q29 coefficients below 1.5 in magnitude: their differences fit in 32 bits
      for (int j = 0; j < 4; ++j) step[b][j] = (h_new[b][j] - ps->h_prev[b][j]) / (stop - start);
    }
    for (int n = start + 1; n <= stop; ++n) {
      int32_t h[PS_PAR20][4];
      for (int b = 0; b < PS_PAR20; ++b)
        for (int j = 0; j < 4; ++j) h[b][j] = n == stop ? h_new[b][j] : ps->h_prev[b][j] + step[b][j] * (n - start);
      ps_cplx l[PS_SUB_BANDS], r[PS_SUB_BANDS];
      for (int k = 0; k < PS_SUB_BANDS; ++k) {
        // Q29 coefficients: the two products summed in 64 bits (below 2^61), then rounded to 32
        const int32_t* m = h[tab.band[k]];
        const int64_t sr = s[n][k].re, si = s[n][k].im, dr = d[n][k].re, di = d[n][k].im;
        constexpr int64_t HALF = int64_t{1} << 28;
        l[k] = {sat32((sr * m[0] + dr * m[2] + HALF) >> 29), sat32((si * m[0] + di * m[2] + HALF) >> 29)};
        r[k] = {sat32((sr * m[1] + dr * m[3] + HALF) >> 29), sat32((si * m[1] + di * m[3] + HALF) >> 29)};
      }
      // hybrid synthesis: the sub-bands of each of QMF bands 0-2 summed
      ps_qmf_t* out[2] = {x, right};
      ps_cplx* src[2] = {l, r};
      for (int c = 0; c < 2; ++c) {
        ps_cplx* v = src[c];
        int64_t re0 = 0, im0 = 0;
        for (int k = 0; k < 6; ++k) {
          re0 += v[k].re;
          im0 += v[k].im;
        }
        out[c]->re[n][0] = sat32(re0);
        out[c]->im[n][0] = sat32(im0);
        out[c]->re[n][1] = adds(v[6].re, v[7].re);
        out[c]->im[n][1] = adds(v[6].im, v[7].im);
        out[c]->re[n][2] = adds(v[8].re, v[9].re);
        out[c]->im[n][2] = adds(v[8].im, v[9].im);
        for (int k = 3; k < PS_BANDS; ++k) {
          out[c]->re[n][k] = v[k + 7].re;
          out[c]->im[n][k] = v[k + 7].im;
        }
      }
    }
    std::memcpy(ps->h_prev, h_new, sizeof(h_new));
    start = stop;
  }
  x->exp = e;
  right->exp = e;
}

}   // namespace psdec
