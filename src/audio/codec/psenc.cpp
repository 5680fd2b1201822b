// Parametric stereo encoder: hybrid analysis of the three lowest QMF bands, the half-frame powers
// and cross products per stereo band, the IID and ICC values, and the PS data writer (quantisation,
// time or frequency differential coding, the header when it is due).
#include "psenc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ps_tables.h"

namespace aacenc {

namespace {

constexpr s32 Q31_ONE = 0x7fffffff;
constexpr s32 Q31_MINUS_ONE = static_cast<s32>(0x80000000u);

// Set once the first PS header of the program's run has gone out.
bool ps_header_sent = false;

s32 neg_sat(s32 a) { return a == INT32_MIN ? Q31_ONE : -a; }
// The high word of the 64-bit product, doubled with saturation.
s32 mul_q31(s32 a, s32 b) { return sat32(2 * ((static_cast<s64>(a) * b) >> 32)); }

// Prototypes of the 8- and 4-band hybrid filters (13 taps, symmetric about tap 6), Q31.
const s32 PROTO8[13] = {0x00F479FA, 0x02E7F8B8, 0x05D1EAC4, 0x094CF5D2, 0x0CA7270B, 0x0F18901A, 0x10000000,
                        0x0F18901A, 0x0CA7270B, 0x094CF5D2, 0x05D1EAC4, 0x02E7F8B8, 0x00F479FA};
const s32 PROTO4[13] = {static_cast<s32>(0xFF9C01FF),
                        static_cast<s32>(0xFEFB8A25),
                        0,
                        0x0587399B,
                        0x100DE8CC,
                        0x1B2BED84,
                        0x20000000,
                        0x1B2BED84,
                        0x100DE8CC,
                        0x0587399B,
                        0,
                        static_cast<s32>(0xFEFB8A25),
                        static_cast<s32>(0xFF9C01FF)};

// cos(t * pi / 8) for t = 0..4, Q31.
const s32 COS_PI8[5] = {Q31_ONE, 0x7641AF00, 0x5A827980, 0x30FBC540, 0};

s32 cos_pi8(int t) {
  t = ((t % 16) + 16) % 16;
  if (t > 8) t = 16 - t;
  return t <= 4 ? COS_PI8[t] : neg_sat(COS_PI8[8 - t]);
}
s32 sin_pi8(int t) { return cos_pi8(t - 4); }

// (re, im) rotated by t * pi / 8; quarter turns are exact.
void rotate(s32* re, s32* im, int t) {
  t = ((t % 16) + 16) % 16;
  s32 a = *re, b = *im;
  switch (t) {
    case 0: return;
    case 4:
      *re = neg_sat(b);
      *im = a;
      return;
    case 8:
      *re = neg_sat(a);
      *im = neg_sat(b);
      return;
    case 12:
      *re = b;
      *im = neg_sat(a);
      return;
    default: break;
  }
  s32 c = cos_pi8(t), s = sin_pi8(t);
  *re = sub_sat(mul_q31(a, c), mul_q31(b, s));
  *im = add_sat(mul_q31(a, s), mul_q31(b, c));
}

s16 round16(s32 v) {
  s32 r = (v >> 16) + ((v >> 15) & 1);
  return static_cast<s16>(r > 32767 ? 32767 : r);
}

// IID thresholds (Q31, 2^23 = 0 dB), upper and lower.
const s32 IID_UPPER[7] = {0x00A124AF, 0x00FF65BA, 0x01C62457, 0x038A2563, 0x07ECC8DE, 0x13E82D8C, 0x46A12A30};
const s32 IID_LOWER[7] = {0x0065AC6A, 0x004026A8, 0x002413AB, 0x001214BB, 0x00081366, 0x00033707, 0x0000E7F9};
const s32 ICC_THRESHOLD[8] = {0x7BFC4C16,
                              0x6663DD1F,
                              0x4514F052,
                              0x1EDA7023,
                              0x04C85254,
                              static_cast<s32>(0xF60E6ABC),
                              static_cast<s32>(0xB06AAD1D),
                              Q31_MINUS_ONE};

// Lines of the stereo bands 8..19 in QMF bands.
const uint8_t QMF_BAND_EDGES[13] = {3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35, 48};
// The hybrid sub-bands of the stereo bands 0..7.
const uint8_t HYBRID_OF_BAND[8] = {0, 1, 2, 3, 10, 11, 12, 13};

// The samples' scale moves from 2^from to 2^to.
void rescale_history(ps_history_rows* h, int from, int to) {
  int d = to - from;
  if (d == 0) return;
  s16* v[2] = {&h->re[0][0], &h->im[0][0]};
  for (s16* p : v)
    for (int i = 0; i < PS_HYB_HISTORY * PS_HYB_QMF; ++i) {
      s32 x = d > 0 ? (d >= 16 ? (p[i] > 0 ? 32767 : (p[i] < 0 ? -32768 : 0)) : p[i] * (1 << d))
                    : (-d >= 16 ? (p[i] < 0 ? -1 : 0) : p[i] >> -d);
      p[i] = static_cast<s16>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
    }
}

// A stereo band's powers and cross products over the parameters' window, at one scale.
struct band_totals {
  s64 pl, pr, cross_re, cross_im;
};

int bits_of(s64 v) {
  uint64_t a = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  return a == 0 ? 0 : 64 - __builtin_clzll(a);
}

s64 move_bits(s64 v, int n) { return n >= 0 ? v * (s64{1} << n) : v >> -n; }

// floor(a / b 2^31) for 0 <= a < b, both first brought below 2^32 (or up to it) by one shift.
s32 quotient_q31(s64 a, s64 b) {
  const int sh = 32 - bits_of(b);
  const s64 an = move_bits(a, sh), bn = move_bits(b, sh);
  if (bn <= 0) return 0;
  const s64 v = (an << 31) / bn;
  return v >= Q31_ONE ? Q31_ONE : static_cast<s32>(v);
}

s32 iid_value(const band_totals& t) {
  // PL / 256 against PR: PL < 256 PR, then floor(PL 2^23 / PR) on the two brought below 2^32 by one shift
  if (!(t.pl < 256 * t.pr)) return Q31_ONE;
  const int sh = 32 - bits_of(t.pr);
  const s64 l = move_bits(t.pl, sh), r = move_bits(t.pr, sh);
  if (r <= 0) return Q31_ONE;
  const s64 v = (l << 23) / r;
  return v >= Q31_ONE ? Q31_ONE : static_cast<s32>(v);
}

s32 icc_value(const band_totals& t, bool real_only) {
  // all four to one headroom below 2^30, so that the squares and the product fit
  int top = std::max({bits_of(t.pl), bits_of(t.pr), bits_of(t.cross_re), bits_of(t.cross_im)});
  const int sh = 30 - top;
  const s64 pl = move_bits(t.pl, sh), pr = move_bits(t.pr, sh);
  const s64 cr = move_bits(t.cross_re, sh), ci = move_bits(t.cross_im, sh);
  const s64 c2 = real_only ? cr * cr : cr * cr + ci * ci;
  const bool negative = real_only && cr < 0;
  const s64 p = pl * pr;
  if (!(c2 < p)) return negative ? Q31_MINUS_ONE : Q31_ONE;
  const s32 v = quotient_q31(c2, p);
  return negative ? -v : v;
}

int book_len(const sbr::sbr_huff_book& b, int delta) { return b.len[delta + b.lav]; }

void put_code(aac_bitbuf* bb, const sbr::sbr_huff_book& b, int delta) {
  aac_bitbuf_write(bb, b.code[delta + b.lav], b.len[delta + b.lav]);
}

// Chooses the direction of one parameter type: time only when strictly cheaper and allowed.
bool choose_time(const int8_t* idx, const int8_t* prev, int n, const sbr::sbr_huff_book& fb,
                 const sbr::sbr_huff_book& tb, int independent) {
  int f = 0, t = 0;
  for (int b = 0; b < n; ++b) {
    f += book_len(fb, idx[b] - (b > 0 ? idx[b - 1] : 0));
    t += book_len(tb, idx[b] - prev[b]);
  }
  return independent == 0 && t < f;
}

void write_values(aac_bitbuf* bb, const int8_t* idx, const int8_t* prev, int n, bool time, const sbr::sbr_huff_book& fb,
                  const sbr::sbr_huff_book& tb) {
  aac_bitbuf_write(bb, time ? 1 : 0, 1);
  for (int b = 0; b < n; ++b) {
    if (time) {
      put_code(bb, tb, idx[b] - prev[b]);
    } else {
      put_code(bb, fb, idx[b] - (b > 0 ? idx[b - 1] : 0));
    }
  }
}

}   // namespace

s32 ps_mode_for_bitrate(s32 bitrate) { return bitrate < 21000 ? PS_MODE_10_BANDS : 0; }

int ps_enc_open(ps_enc* ps, s32 mode) {
  if (ps == nullptr) return 1;
  std::memset(ps, 0, sizeof(*ps));
  ps->mode = mode;
  ps->resolution = (mode & PS_MODE_10_BANDS) != 0 ? 0 : 1;
  ps->bands = ps->resolution ? 20 : 10;
  aac_bitbuf_create(&ps->bb, ps->buf, PS_BITBUF_BYTES);
  for (int b = 0; b < PS_MAX_BANDS; ++b) {
    ps->iid[b] = 0;
    ps->icc[b] = Q31_ONE;
  }
  return 0;
}

void ps_reset_header_sent() { ps_header_sent = false; }

int ps_stereo_band_of_qmf(int qmf_band) {
  for (int i = 0; i < 12; ++i)
    if (qmf_band >= QMF_BAND_EDGES[i] && qmf_band < QMF_BAND_EDGES[i + 1]) return 8 + i;
  return -1;
}

void ps_fft4(s32* z) {
  s32 ar = add_sat(z[0], z[4]), ai = add_sat(z[1], z[5]);
  s32 br = sub_sat(z[0], z[4]), bi = sub_sat(z[1], z[5]);
  s32 cr = add_sat(z[2], z[6]), ci = add_sat(z[3], z[7]);
  s32 dr = sub_sat(z[2], z[6]), di = sub_sat(z[3], z[7]);
  z[0] = add_sat(ar, cr);
  z[1] = add_sat(ai, ci);
  z[4] = sub_sat(ar, cr);
  z[5] = sub_sat(ai, ci);
  // X1 = b + j d, X3 = b - j d
  z[2] = sub_sat(br, di);
  z[3] = add_sat(bi, dr);
  z[6] = add_sat(br, di);
  z[7] = sub_sat(bi, dr);
}

void ps_fft8(s32* z) {
  constexpr s32 R = 0x5A820000;   // 1/sqrt(2)
  s32 e[8], o[8];
  for (int m = 0; m < 4; ++m) {
    e[2 * m] = z[4 * m];
    e[2 * m + 1] = z[4 * m + 1];
    o[2 * m] = z[4 * m + 2];
    o[2 * m + 1] = z[4 * m + 3];
  }
  ps_fft4(e);
  ps_fft4(o);
  for (int q = 0; q < 4; ++q) {
    s32 r = o[2 * q], i = o[2 * q + 1], wr, wi;
    switch (q) {
      case 0:
        wr = r;
        wi = i;
        break;
      case 1:   // (1 + j) / sqrt(2)
        wr = mul_q31(sub_sat(r, i), R);
        wi = mul_q31(add_sat(r, i), R);
        break;
      case 2:   // j
        wr = neg_sat(i);
        wi = r;
        break;
      default:   // (-1 + j) / sqrt(2)
        wr = mul_q31(neg_sat(add_sat(r, i)), R);
        wi = mul_q31(sub_sat(r, i), R);
        break;
    }
    z[2 * q] = add_sat(e[2 * q], wr);
    z[2 * q + 1] = add_sat(e[2 * q + 1], wi);
    z[2 * (q + 4)] = sub_sat(e[2 * q], wr);
    z[2 * (q + 4) + 1] = sub_sat(e[2 * q + 1], wi);
  }
}

void ps_hybrid_analysis(const ps_qmf_rows* qmf, ps_hybrid_rows* out, const ps_history_rows* history) {
  static const int SPLIT[PS_HYB_QMF] = {8, 4, 4};
  static const int OFFSET[PS_HYB_QMF] = {0, 8, 12};
  for (int band = 0; band < PS_HYB_QMF; ++band) {
    const int q_count = SPLIT[band];
    const s32* g = q_count == 8 ? PROTO8 : PROTO4;
    for (int k = 0; k < PS_COLS; ++k) {
      s32 xr[13], xi[13];
      for (int n = 0; n < 13; ++n) {
        int slot = k - 12 + n;
        s16 r = slot < 0 ? history->re[slot + PS_HYB_HISTORY][band] : qmf->re[slot][band];
        s16 i = slot < 0 ? history->im[slot + PS_HYB_HISTORY][band] : qmf->im[slot][band];
        xr[n] = static_cast<s32>(r) * 65536;
        xi[n] = static_cast<s32>(i) * 65536;
      }
      s32 z[16];
      for (int m = 0; m < q_count; ++m) {
        // the taps n with (6 - n) mod Q = m; their rotations -pi (n - 6) / Q differ by half turns
        s32 sr = 0, si = 0;
        int first = -1;
        for (int n = 0; n < 13; ++n) {
          if ((((6 - n) % q_count) + q_count) % q_count != m) continue;
          if (first < 0) first = n;
          bool flip = (((n - first) / q_count) & 1) != 0;
          s32 tap = flip ? neg_sat(g[n]) : g[n];
          sr = add_sat(sr, mul_q31(tap, xr[n]));
          si = add_sat(si, mul_q31(tap, xi[n]));
        }
        // -pi (n - 6) / Q in steps of pi / 8
        rotate(&sr, &si, -(first - 6) * (8 / q_count));
        z[2 * m] = sr;
        z[2 * m + 1] = si;
      }
      if (q_count == 8) {
        ps_fft8(z);
      } else {
        ps_fft4(z);
      }
      for (int q = 0; q < q_count; ++q) {
        out->re[k][OFFSET[band] + q] = round16(z[2 * q]);
        out->im[k][OFFSET[band] + q] = round16(z[2 * q + 1]);
      }
    }
  }
}

void ps_enc_analyse(ps_enc* ps, ps_frame_input* in, ps_hybrid_rows hybrid[2]) {
  for (int c = 0; c < 2; ++c) {
    rescale_history(&ps->history[c], ps->history_shift, in->shift);
    ps_hybrid_analysis(&in->low[c], &hybrid[c], &ps->history[c]);
  }
  ps->history_shift = in->shift;
  // stereo bands 0..7 from the hybrid sub-bands
  for (int half = 0; half < 2; ++half)
    for (int b = 0; b < 8; ++b) {
      ps_band_sums s{0, 0, 0, 0};
      int h = HYBRID_OF_BAND[b];
      for (int k = 16 * half; k < 16 * half + 16; ++k) {
        s64 lr = hybrid[0].re[k][h], li = hybrid[0].im[k][h];
        s64 rr = hybrid[1].re[k][h], ri = hybrid[1].im[k][h];
        s.pl += lr * lr + li * li;
        s.pr += rr * rr + ri * ri;
        s.cross_re += lr * rr + li * ri;
        s.cross_im += li * rr - lr * ri;
      }
      in->qmf_sums[half][b] = s;
    }
  // this frame's parameters: the stored second half of the last frame and this frame's first half
  band_totals tot[PS_MAX_BANDS];
  for (int b = 0; b < PS_MAX_BANDS; ++b) {
    const ps_band_sums& a = ps->stored[b];
    const ps_band_sums& n = in->qmf_sums[0][b];
    // both halves at the coarser of their two scales
    const s32 m = std::min(ps->stored_shift, in->shift);
    const int da = 2 * (ps->stored_shift - m), dn = 2 * (in->shift - m);
    auto join = [&](s64 x, s64 y) { return (da >= 63 ? 0 : x >> da) + (dn >= 63 ? 0 : y >> dn); };
    tot[b] = {join(a.pl, n.pl), join(a.pr, n.pr), join(a.cross_re, n.cross_re), join(a.cross_im, n.cross_im)};
    ps->stored[b] = in->qmf_sums[1][b];
  }
  ps->stored_shift = in->shift;
  for (int b = 0; b < ps->bands; ++b) {
    band_totals t = tot[b];
    int first20 = b;
    if (ps->resolution == 0) {
      const band_totals& u = tot[2 * b];
      const band_totals& v = tot[2 * b + 1];
      t = {u.pl + v.pl, u.pr + v.pr, u.cross_re + v.cross_re, u.cross_im + v.cross_im};
      first20 = 2 * b;
    }
    ps->iid[b] = iid_value(t);
    ps->icc[b] = icc_value(t, first20 < 12);
  }
  // the newest columns become the history of the next frame
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < PS_HYB_HISTORY; ++k)
      for (int band = 0; band < PS_HYB_QMF; ++band) {
        ps->history[c].re[k][band] = in->low[c].re[PS_COLS - PS_HYB_HISTORY + k][band];
        ps->history[c].im[k][band] = in->low[c].im[PS_COLS - PS_HYB_HISTORY + k][band];
      }
}

int ps_iid_index(s32 v) {
  if (v >= IID_LOWER[0] && v <= IID_UPPER[0]) return 0;
  if (v >= 0x00800000) {
    int k = 0;
    while (k + 1 < 7 && IID_UPPER[k + 1] <= v) ++k;
    return 1 + k;
  }
  int k = 0;
  while (k + 1 < 7 && IID_LOWER[k + 1] >= v) ++k;
  return -(1 + k);
}

int ps_icc_index(s32 v) {
  for (int j = 0; j < 8; ++j)
    if (ICC_THRESHOLD[j] <= v) return j;
  return 7;
}

int ps_write_data(ps_enc* ps, int independent) {
  if (aac_bitbuf_count(&ps->bb) > 0) return -1;
  aac_bitbuf* bb = &ps->bb;
  aac_bitbuf_create(bb, ps->buf, PS_BITBUF_BYTES);
  aac_bitbuf_write(bb, PS_EXTENSION_ID, 2);
  const int n = ps->bands;
  int8_t iid[PS_MAX_BANDS], icc[PS_MAX_BANDS];
  bool iid_off = true, icc_off = true, unchanged = independent == 0;
  for (int b = 0; b < n; ++b) {
    iid[b] = static_cast<int8_t>(ps_iid_index(ps->iid[b]));
    icc[b] = static_cast<int8_t>(ps_icc_index(ps->icc[b]));
    if (iid[b] != 0) iid_off = false;
    if (icc[b] != 0) icc_off = false;
    if (iid[b] != ps->prev_iid_index[b] || icc[b] != ps->prev_icc_index[b]) unchanged = false;
  }
  bool iid_time = choose_time(iid, ps->prev_iid_index, n, ps::ps_f_iid_def, ps::ps_t_iid_def, independent);
  bool icc_time = choose_time(icc, ps->prev_icc_index, n, ps::ps_f_icc, ps::ps_t_icc, independent);
  bool header =
      independent != 0 || iid_off != (ps->iid_off_prev != 0) || icc_off != (ps->icc_off_prev != 0) || !ps_header_sent;
  ps_header_sent = true;
  aac_bitbuf_write(bb, header ? 1 : 0, 1);
  if (header) {
    aac_bitbuf_write(bb, iid_off ? 0 : 1, 1);
    if (!iid_off) aac_bitbuf_write(bb, ps->resolution, 3);
    aac_bitbuf_write(bb, icc_off ? 0 : 1, 1);
    if (!icc_off) aac_bitbuf_write(bb, ps->resolution, 3);
    aac_bitbuf_write(bb, 0, 1);   // no extension
  }
  aac_bitbuf_write(bb, 0, 1);   // fixed borders
  aac_bitbuf_write(bb, unchanged ? 0 : 1, 2);
  if (!unchanged) {
    if (!iid_off) write_values(bb, iid, ps->prev_iid_index, n, iid_time, ps::ps_f_iid_def, ps::ps_t_iid_def);
    if (!icc_off) write_values(bb, icc, ps->prev_icc_index, n, icc_time, ps::ps_f_icc, ps::ps_t_icc);
  }
  std::memcpy(ps->prev_iid_index, iid, sizeof(iid[0]) * static_cast<size_t>(n));
  std::memcpy(ps->prev_icc_index, icc, sizeof(icc[0]) * static_cast<size_t>(n));
  ps->iid_off_prev = iid_off ? 1 : 0;
  ps->icc_off_prev = icc_off ? 1 : 0;
  return aac_bitbuf_count(bb);
}

}   // namespace aacenc
