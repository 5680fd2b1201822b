// Parametric stereo decoder: the PS data parser, the parameter decoding and the stereo processing
// in the QMF domain (20-band hybrid filter bank, all-pass decorrelator with transient ducking,
// type-A mixing interpolated across the envelopes).
#include "psdec.h"

#include <cmath>
#include <cstring>

#include "ps_tables.h"

namespace psdec {

namespace {

constexpr double PI = 3.14159265358979323846;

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

// IID in dB by the index's magnitude, default and fine grids; ICC by index.
const float IID_DB[8] = {0, 2, 4, 7, 10, 14, 18, 25};
const float IID_FINE_DB[16] = {0, 2, 4, 6, 8, 10, 13, 16, 19, 22, 25, 30, 35, 40, 45, 50};
const float ICC_VALUE[8] = {1.0f, 0.937f, 0.84118f, 0.60092f, 0.36764f, 0.0f, -0.589f, -1.0f};

void mixing_matrix(int iid, int icc, bool fine, float h[4]) {
  // values repeated from a frame of the other grid are held to this one's range
  int m = iid < 0 ? -iid : iid;
  if (m > (fine ? 15 : 7)) m = fine ? 15 : 7;
  float db = fine ? IID_FINE_DB[m] : IID_DB[m];
  if (iid < 0) db = -db;
  double c = std::pow(10.0, db / 20.0);
  double c1 = std::sqrt(2.0 / (1.0 + c * c)), c2 = c * c1;
  double alpha = 0.5 * std::acos(static_cast<double>(ICC_VALUE[icc]));
  double beta = alpha * (c1 - c2) / std::sqrt(2.0);
  h[0] = static_cast<float>(c2 * std::cos(beta + alpha));   // left from the mono signal
  h[1] = static_cast<float>(c1 * std::cos(beta - alpha));   // right from the mono signal
  h[2] = static_cast<float>(c2 * std::sin(beta + alpha));   // left from the decorrelated signal
  h[3] = static_cast<float>(c1 * std::sin(beta - alpha));   // right from the decorrelated signal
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

// Hybrid filters: the 8-band complex prototype of QMF band 0 and the 2-band real one of bands 1
// and 2 (13 taps, symmetric about tap 6).
const double PROTO8[7] = {
    0.00746082949812, 0.02270420949825, 0.04546865930473, 0.07266113929591, 0.09885108575264, 0.11793710567217, 0.125};
const double PROTO2[7] = {0, 0.01899487526049, 0, -0.07293139167538, 0, 0.30596630545168, 0.5};

struct filter_tables {
  bool ready;
  ps_cplx g8[8][13];   // g8[n] e^(j 2 pi (q + 1/2)(n - 6) / 8)
  float g2[13];
  ps_cplx phi_fract[PS_ALLPASS_BANDS];
  ps_cplx q_fract[PS_ALLPASS_BANDS][3];
  float decay[PS_ALLPASS_BANDS];
  uint8_t band[PS_SUB_BANDS];
};
filter_tables tab;

void tables_init() {
  if (tab.ready) return;
  for (int n = 0; n < 13; ++n) {
    double g = PROTO8[n < 7 ? n : 12 - n];
    for (int q = 0; q < 8; ++q) {
      double a = 2 * PI * (q + 0.5) * (n - 6) / 8;
      tab.g8[q][n] = {static_cast<float>(g * std::cos(a)), static_cast<float>(g * std::sin(a))};
    }
    tab.g2[n] = static_cast<float>(PROTO2[n < 7 ? n : 12 - n]);
  }
  // centre frequencies in QMF bands: the hybrid sub-bands, then the QMF bands' middles
  static const double HYB_CENTRE[10] = {-3 / 8.0, -1 / 8.0, 1 / 8.0,  3 / 8.0,  5 / 8.0,
                                        7 / 8.0,  10 / 8.0, 14 / 8.0, 18 / 8.0, 22 / 8.0};
  static const double Q_LINK[3] = {0.43, 0.75, 0.347};
  for (int k = 0; k < PS_ALLPASS_BANDS; ++k) {
    double f = k < 10 ? HYB_CENTRE[k] : k - 6.5;
    double a = -PI * 0.39 * f;
    tab.phi_fract[k] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    for (int m = 0; m < 3; ++m) {
      double b = -PI * Q_LINK[m] * f;
      tab.q_fract[k][m] = {static_cast<float>(std::cos(b)), static_cast<float>(std::sin(b))};
    }
    double d = 1.0 - 0.05 * (k - 10);
    tab.decay[k] = static_cast<float>(d > 1 ? 1 : (d < 0 ? 0 : d));
  }
  for (int k = 0; k < PS_SUB_BANDS; ++k) tab.band[k] = band_of_sub(k);
  tab.ready = true;
}

ps_cplx cmul(ps_cplx a, ps_cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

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
  // hybrid analysis of QMF bands 0-2, which the caller hands over 6 slots ahead: centred on the slot
  for (int n = 0; n < PS_SLOTS; ++n) {
    ps_cplx in[13][3];
    for (int t = 0; t < 13; ++t) {
      int slot = n - 12 + t;
      for (int b = 0; b < 3; ++b)
        in[t][b] = slot < 0 ? ps->hyb_hist[slot + PS_HYB_HISTORY][b] : ps_cplx{x->re[slot][b], x->im[slot][b]};
    }
    ps_cplx y8[8];
    for (int q = 0; q < 8; ++q) {
      ps_cplx acc{0, 0};
      for (int t = 0; t < 13; ++t) {
        ps_cplx p = cmul(tab.g8[q][t], in[t][0]);
        acc.re += p.re;
        acc.im += p.im;
      }
      y8[q] = acc;
    }
    s[n][0] = y8[6];
    s[n][1] = y8[7];
    s[n][2] = y8[0];
    s[n][3] = y8[1];
    s[n][4] = {y8[2].re + y8[5].re, y8[2].im + y8[5].im};
    s[n][5] = {y8[3].re + y8[4].re, y8[3].im + y8[4].im};
    for (int b = 1; b < 3; ++b) {
      ps_cplx lo{0, 0};
      for (int t = 0; t < 13; ++t) {
        lo.re += tab.g2[t] * in[t][b].re;
        lo.im += tab.g2[t] * in[t][b].im;
      }
      ps_cplx hi{in[6][b].re - lo.re, in[6][b].im - lo.im};
      // QMF band 1's spectrum runs downwards: its lower sub-band is the high-pass one
      s[n][4 + 2 * b] = b == 1 ? hi : lo;
      s[n][5 + 2 * b] = b == 1 ? lo : hi;
    }
    for (int k = 3; k < PS_BANDS; ++k) s[n][k + 7] = {x->re[n][k], x->im[n][k]};
  }
  for (int t = 0; t < PS_HYB_HISTORY; ++t)
    for (int b = 0; b < 3; ++b)
      ps->hyb_hist[t][b] = {x->re[PS_SLOTS - PS_HYB_HISTORY + t][b], x->im[PS_SLOTS - PS_HYB_HISTORY + t][b]};

  // decorrelation with transient ducking
  static const float LINK_COEF[3] = {0.65143905753106f, 0.56471812200776f, 0.48954165955695f};
  static const int LINK_DELAY[3] = {3, 4, 5};
  ps_cplx* links[3] = {&ps->link0[0][0], &ps->link1[0][0], &ps->link2[0][0]};
  for (int n = 0; n < PS_SLOTS; ++n) {
    float power[PS_PAR20] = {};
    for (int k = 0; k < PS_SUB_BANDS; ++k) power[tab.band[k]] += s[n][k].re * s[n][k].re + s[n][k].im * s[n][k].im;
    float gain[PS_PAR20];
    for (int i = 0; i < PS_PAR20; ++i) {
      ps->peak_decay[i] = std::fmax(ps->peak_decay[i] * 0.76592833836465f, power[i]);
      ps->power_smooth[i] += 0.25f * (power[i] - ps->power_smooth[i]);
      ps->diff_smooth[i] += 0.25f * (ps->peak_decay[i] - power[i] - ps->diff_smooth[i]);
      float lim = 1.5f * ps->diff_smooth[i];
      gain[i] = lim > ps->power_smooth[i] ? ps->power_smooth[i] / lim : 1.0f;
    }
    for (int k = 0; k < PS_ALLPASS_BANDS; ++k) {
      // two slots of delay with the fractional phase, then three all-pass links
      ps_cplx v = cmul(ps->pre_delay[n & 1][k], tab.phi_fract[k]);
      ps->pre_delay[n & 1][k] = s[n][k];
      for (int m = 0; m < 3; ++m) {
        ps_cplx* line = links[m];
        int pos = (n + ps->link_pos[m]) % LINK_DELAY[m];
        ps_cplx w_old = line[pos * PS_ALLPASS_BANDS + k];   // w[n - d]
        float ag = LINK_COEF[m] * tab.decay[k];
        ps_cplx qw = cmul(tab.q_fract[k][m], w_old);
        ps_cplx w{v.re + ag * qw.re, v.im + ag * qw.im};
        line[pos * PS_ALLPASS_BANDS + k] = w;
        v = {qw.re - ag * w.re, qw.im - ag * w.im};
      }
      float g = gain[tab.band[k]];
      d[n][k] = {v.re * g, v.im * g};
    }
    int lp = (n + ps->long_pos) % PS_LONG_DELAY;
    for (int k = PS_ALLPASS_BANDS; k < PS_LONG_DELAY_BANDS; ++k) {
      ps_cplx old = ps->long_delay[lp][k - PS_ALLPASS_BANDS];
      ps->long_delay[lp][k - PS_ALLPASS_BANDS] = s[n][k];
      float g = gain[tab.band[k]];
      d[n][k] = {old.re * g, old.im * g};
    }
    for (int k = PS_LONG_DELAY_BANDS; k < PS_SUB_BANDS; ++k) {
      ps_cplx old = ps->short_delay[k - PS_LONG_DELAY_BANDS];
      ps->short_delay[k - PS_LONG_DELAY_BANDS] = s[n][k];
      float g = gain[tab.band[k]];
      d[n][k] = {old.re * g, old.im * g};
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
  for (int e = 0; e < ps->n_env; ++e) {
    int stop = ps->env_border[e];
    float h_new[PS_PAR20][4], step[PS_PAR20][4];
    for (int b = 0; b < PS_PAR20; ++b) {
      mixing_matrix(ps->env_iid[e][b], ps->env_icc[e][b], ps->env_fine != 0, h_new[b]);
      for (int j = 0; j < 4; ++j) step[b][j] = (h_new[b][j] - ps->h_prev[b][j]) / static_cast<float>(stop - start);
    }
    for (int n = start + 1; n <= stop; ++n) {
      float h[PS_PAR20][4];
      for (int b = 0; b < PS_PAR20; ++b)
        for (int j = 0; j < 4; ++j) h[b][j] = ps->h_prev[b][j] + step[b][j] * static_cast<float>(n - start);
      ps_cplx l[PS_SUB_BANDS], r[PS_SUB_BANDS];
      for (int k = 0; k < PS_SUB_BANDS; ++k) {
        const float* m = h[tab.band[k]];
        l[k] = {m[0] * s[n][k].re + m[2] * d[n][k].re, m[0] * s[n][k].im + m[2] * d[n][k].im};
        r[k] = {m[1] * s[n][k].re + m[3] * d[n][k].re, m[1] * s[n][k].im + m[3] * d[n][k].im};
      }
      // hybrid synthesis: the sub-bands of each of QMF bands 0-2 summed
      ps_qmf_t* out[2] = {x, right};
      ps_cplx* src[2] = {l, r};
      for (int c = 0; c < 2; ++c) {
        ps_cplx* v = src[c];
        out[c]->re[n][0] = v[0].re + v[1].re + v[2].re + v[3].re + v[4].re + v[5].re;
        out[c]->im[n][0] = v[0].im + v[1].im + v[2].im + v[3].im + v[4].im + v[5].im;
        out[c]->re[n][1] = v[6].re + v[7].re;
        out[c]->im[n][1] = v[6].im + v[7].im;
        out[c]->re[n][2] = v[8].re + v[9].re;
        out[c]->im[n][2] = v[8].im + v[9].im;
        for (int k = 3; k < PS_BANDS; ++k) {
          out[c]->re[n][k] = v[k + 7].re;
          out[c]->im[n][k] = v[k + 7].im;
        }
      }
    }
    std::memcpy(ps->h_prev, h_new, sizeof(h_new));
    start = stop;
  }
}

}   // namespace psdec
