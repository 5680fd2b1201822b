// The parametric stereo decoder on its own: PS data written by the encoder's coder parses back to
// the same indices, bad data leaves the previous parameters, and the stereo processing on QMF
// matrices gives the identity, the intensity difference and the decorrelation the parameters ask.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "aacdec_internal.h"
#include "psdec.h"
#include "psenc.h"
#include "support/ps_writer.h"

namespace {

using psdec::ps_dec_t;
using psdec::ps_qmf_t;

struct lcg {
  uint32_t s;
  double next() {   // uniform in [-1, 1)
    s = s * 1664525u + 1013904223u;
    return static_cast<int32_t>(s) / 2147483648.0;
  }
};

// A record with buffers of its own, as the decoder's working block gives it.
struct ps_unit {
  ps_dec_t rec;
  psdec::ps_buffers_t buf;
  psdec::ps_scratch_t tmp;
};

ps_dec_t* init_unit(ps_unit* u) {
  psdec::ps_init(&u->rec, {&u->buf, &u->tmp});
  return &u->rec;
}

// The bits of a buffer through the decoder's reader.
int parse(ps_dec_t* ps, const uint8_t* bytes, int bits) {
  aacdec_bitstream_t br;
  aacdec_br_init_count(&br, bytes, static_cast<uint32_t>((bits + 7) / 8 + 8), bits);
  int used = psdec::ps_data_parse(ps, &br, bits);
  EXPECT_EQ(br.bits_read, used) << "the parser reads exactly the bits it reports";
  return used;
}

// The encoder's PS data of one frame, without the 2-bit extension identifier, as bytes.
std::vector<uint8_t> coded_frame(aacenc::ps_enc* enc, int independent, int* bits) {
  int n = aacenc::ps_write_data(enc, independent);
  EXPECT_GT(n, 2);
  EXPECT_EQ(aacenc::aac_bitbuf_read(&enc->bb, 2), 2u);
  std::vector<uint8_t> out((n + 7) / 8 + 8, 0);
  for (int i = 0; i < n - 2; ++i)
    if (aacenc::aac_bitbuf_read(&enc->bb, 1)) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  *bits = n - 2;
  return out;
}

// The indices the encoder wrote come back from the parser, in frequency and in time direction, in
// both resolutions, over frames with and without a header.
TEST(PsDecParse, TheEncodersDataParsesBackToItsIndices) {
  for (int mode : {0, static_cast<int>(aacenc::PS_MODE_10_BANDS)}) {
    static aacenc::ps_enc enc;
    aacenc::ps_enc_open(&enc, mode);
    aacenc::ps_reset_header_sent();
    static ps_dec_t dec;
    psdec::ps_init(&dec, {});
    lcg rng{11};
    int changed = 0;
    for (int f = 0; f < 40; ++f) {
      for (int b = 0; b < enc.bands; ++b) {
        // mostly slow changes (time direction pays), now and then a jump
        double db = 12 * std::sin(0.2 * f + b) + (f % 7 == 0 ? 10 * rng.next() : 0);
        enc.iid[b] = static_cast<int32_t>(std::fmin(2147483647.0, std::ldexp(std::pow(10.0, db / 10) / 256, 31)));
        enc.icc[b] = static_cast<int32_t>(std::ldexp(0.99 * std::cos(0.1 * f + 0.3 * b), 31));
      }
      int bits = 0;
      std::vector<uint8_t> data = coded_frame(&enc, f % 10 == 0 ? 1 : 0, &bits);
      ASSERT_EQ(parse(&dec, data.data(), bits), bits) << "frame " << f;
      ASSERT_EQ(dec.present, 1);
      if (dec.num_env == 0) continue;   // unchanged
      ++changed;
      for (int b = 0; b < enc.bands; ++b) {
        if (dec.enable_iid) {
          EXPECT_EQ(dec.iid[0][b], enc.prev_iid_index[b]) << "frame " << f << " band " << b;
        } else {
          EXPECT_EQ(enc.prev_iid_index[b], 0);
        }
        if (dec.enable_icc) {
          EXPECT_EQ(dec.icc[0][b], enc.prev_icc_index[b]) << "frame " << f << " band " << b;
        }
      }
      EXPECT_EQ(dec.iid_mode, mode == 0 ? 1 : 0);
      psdec::ps_decode_params(&dec);
    }
    EXPECT_GT(changed, 30);
  }
}

// Bits written by hand, most significant first.
struct bit_writer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0);
  int n = 0;
  void put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i, ++n)
      if ((v >> i) & 1) bytes[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
  }
};

// Data the parser refuses or skips: the previous parameters stay, and the parser uses up exactly
// the extension's bits.
TEST(PsDecParse, BadAndSkippedData) {
  static ps_dec_t dec;
  static aacenc::ps_enc enc;
  psdec::ps_init(&dec, {});
  aacenc::ps_enc_open(&enc, 0);
  aacenc::ps_reset_header_sent();
  for (int b = 0; b < 20; ++b) {
    enc.iid[b] = 0x7FFFFFFF;   // +25 dB: index 7
    enc.icc[b] = 0;            // index 5
  }
  int bits = 0;
  std::vector<uint8_t> good = coded_frame(&enc, 1, &bits);
  ASSERT_EQ(parse(&dec, good.data(), bits), bits);
  psdec::ps_decode_params(&dec);
  ASSERT_EQ(dec.n_env, 1);
  EXPECT_EQ(dec.env_iid[0][5], 7);
  EXPECT_EQ(dec.env_icc[0][5], 5);

  struct bad_case {
    const char* what;
    bit_writer w;
    int bits_left;
  };
  std::vector<bad_case> cases;
  {
    bit_writer w;   // header, IID mode 6
    w.put(0b1'1'110'0'0, 7);
    w.put(0, 9);
    cases.push_back({"IID mode 6", w, 16});
  }
  {
    bit_writer w;   // header, ICC mode 7
    w.put(0b1'0'1'111'0, 7);
    w.put(0, 9);
    cases.push_back({"ICC mode 7", w, 16});
  }
  cases.push_back({"cut short", bit_writer{good, bits}, bits - 5});
  {
    bit_writer w;   // one envelope whose IID codewords run past the end
    w.put(0b1'1'001'0'0'0'01'0, 11);
    w.put(0x3ffff, 18);
    cases.push_back({"codeword past the end", w, 29});
  }
  {
    bit_writer w;   // variable borders that do not rise
    w.put(0b0'1'01, 4);
    w.put(20, 5);
    w.put(10, 5);
    cases.push_back({"falling borders", w, 14});
  }
  {
    bit_writer w;   // two borders at the frame's last slot: the second envelope would be empty
    w.put(0b0'1'01, 4);
    w.put(31, 5);
    w.put(31, 5);
    cases.push_back({"borders meeting at the end", w, 14});
  }
  {
    bit_writer w;   // IID +7 in the first band, then +1 more: beyond the default grid
    w.put(0b1'1'001'0'0'0'01'0, 11);
    w.put(0x7fe, 11);
    w.put(0x4, 3);
    cases.push_back({"IID beyond its range", w, 25});
  }
  for (bad_case& c : cases) {
    EXPECT_EQ(parse(&dec, c.w.bytes.data(), c.bits_left), c.bits_left) << c.what;
    EXPECT_EQ(dec.present, 0) << c.what;
    EXPECT_LT(dec.iid_mode, 3) << c.what << ": a refused header leaves the valid modes";
    EXPECT_LT(dec.icc_mode, 3) << c.what;
    psdec::ps_decode_params(&dec);
    ASSERT_EQ(dec.n_env, 1) << c.what;
    EXPECT_EQ(dec.env_iid[0][5], 7) << c.what << ": the previous parameters stay";
    EXPECT_EQ(dec.env_icc[0][5], 5) << c.what;
    // a good header again after the refused one
    aacenc::ps_enc_open(&enc, 0);
    for (int b = 0; b < 20; ++b) {
      enc.iid[b] = 0x7FFFFFFF;
      enc.icc[b] = 0;
    }
    good = coded_frame(&enc, 1, &bits);
    ASSERT_EQ(parse(&dec, good.data(), bits), bits);
    psdec::ps_decode_params(&dec);
  }

  // frame class 0 with envelope code 0 repeats the last frame's parameters
  {
    bit_writer w;
    w.put(0b0'0'00, 4);
    ASSERT_EQ(parse(&dec, w.bytes.data(), 4), 4);
    EXPECT_EQ(dec.present, 1);
    EXPECT_EQ(dec.num_env, 0);
    psdec::ps_decode_params(&dec);
    ASSERT_EQ(dec.n_env, 1);
    EXPECT_EQ(dec.env_border[0], 31);
    EXPECT_EQ(dec.env_iid[0][19], 7);
    EXPECT_EQ(dec.env_icc[0][19], 5);
  }
  // an extension (phase data) is skipped whole: the same parameters as without it
  {
    bit_writer w;
    w.put(0b1'0'0'1, 4);   // header: IID and ICC off, extension on
    w.put(0b0'01, 3);      // one fixed envelope, no values
    w.put(2, 4);           // two bytes of extension
    w.put(0xA5C3, 16);
    ASSERT_EQ(parse(&dec, w.bytes.data(), w.n + 3), w.n);
    EXPECT_EQ(dec.present, 1);
    psdec::ps_decode_params(&dec);
    EXPECT_EQ(dec.env_iid[0][3], 0);
    EXPECT_EQ(dec.env_icc[0][3], 0);
  }
  // with the downmix flag the data is skipped unread
  dec.downmix = 1;
  EXPECT_EQ(parse(&dec, good.data(), bits), bits);
  EXPECT_EQ(dec.present, 0);
}

// Time-differential values in a frame of another resolution than the last: they refer to the last envelope
// as held at 20 or 34 bands (10 coded bands each twice), bands it did not code keeping the values of the
// envelope before, and a 10-band frame to every second held band. Frames 0 and 1 are coded in frequency
// direction; frame 2 sends zero deltas in time direction, so its indices are its reference.
TEST(PsDecParse, TimeDifferentialValuesAcrossAResolutionChange) {
  // bands below `split` refer to band b * mul / div of frame 1, the others to band b of frame 0
  struct change_case {
    const char* what;
    int mode[3];   // IID and ICC modes of the three frames
    int split, mul, div;
  };
  const change_case cases[] = {
      {"34 after 20", {2, 1, 2}, 20, 1, 1}, {"20 after 34", {1, 2, 1}, 34, 1, 1}, {"10 after 20", {2, 1, 0}, 34, 2, 1},
      {"20 after 10", {1, 0, 1}, 34, 1, 2}, {"34 after 10", {2, 0, 2}, 20, 1, 2}, {"10 after 34", {1, 2, 0}, 34, 2, 1},
      {"34 after 34", {1, 2, 2}, 34, 1, 1},
  };
  auto iid_of = [](int frame, int b) { return (b * (frame ? 3 : 5) + (frame ? 4 : 0)) % 15 - 7; };
  auto icc_of = [](int frame, int b) { return (b * (frame ? 3 : 5) + frame) % 8; };
  for (const change_case& c : cases) {
    static ps_dec_t dec;
    psdec::ps_init(&dec, {});
    ps_writer::ps_coder coder;
    for (int frame = 0; frame < 2; ++frame) {
      ps_writer::ps_frame p;
      p.iid_mode = p.icc_mode = c.mode[frame];
      ps_writer::ps_envelope v;
      for (int b = 0; b < ps_writer::bands_of_mode(c.mode[frame]); ++b) {
        v.iid[b] = iid_of(frame, b);
        v.icc[b] = icc_of(frame, b);
      }
      p.env.push_back(v);
      aacdec_test::bit_writer_t w;
      ASSERT_TRUE(ps_writer::write_ps_data(&coder, p, &w)) << coder.error;
      ASSERT_EQ(parse(&dec, w.bytes.data(), w.bits), w.bits) << c.what;
      ASSERT_EQ(dec.present, 1) << c.what;
      psdec::ps_decode_params(&dec);
    }
    const int n = ps_writer::bands_of_mode(c.mode[2]);
    bit_writer w;
    w.put(0b1'1, 2);
    w.put(uint32_t(c.mode[2]), 3);
    w.put(1, 1);
    w.put(uint32_t(c.mode[2]), 3);
    w.put(0b0'0'01, 4);   // no extension, fixed borders, one envelope
    w.put(1, 1);          // IID in time direction, zero deltas
    for (int b = 0; b < n; ++b) w.put(ps::ps_t_iid_def.code[14], ps::ps_t_iid_def.len[14]);
    w.put(1, 1);   // ICC likewise
    for (int b = 0; b < n; ++b) w.put(ps::ps_t_icc.code[7], ps::ps_t_icc.len[7]);
    ASSERT_EQ(parse(&dec, w.bytes.data(), w.n), w.n) << c.what;
    ASSERT_EQ(dec.present, 1) << c.what;
    for (int b = 0; b < n; ++b) {
      int frame = b < c.split ? 1 : 0, band = b < c.split ? b * c.mul / c.div : b;
      EXPECT_EQ(dec.iid[0][b], iid_of(frame, band)) << c.what << ", band " << b;
      EXPECT_EQ(dec.icc[0][b], icc_of(frame, band)) << c.what << ", band " << b;
    }
  }
}

// A sample of a matrix.
std::complex<double> at(const ps_qmf_t& m, int n, int k) {
  return {std::ldexp(double(m.re[n][k]), m.exp), std::ldexp(double(m.im[n][k]), m.exp)};
}

// Fills a matrix with complex noise of the given amplitude.
void fill_noise(ps_qmf_t* m, lcg* rng, double amplitude, int exp) {
  m->exp = exp;
  for (int n = 0; n < 32; ++n)
    for (int k = 0; k < 64; ++k) {
      m->re[n][k] = static_cast<int32_t>(std::lround(std::ldexp(amplitude * rng->next(), -exp)));
      m->im[n][k] = static_cast<int32_t>(std::lround(std::ldexp(amplitude * rng->next(), -exp)));
    }
}

// Random bits as PS data: the parser stays inside them, and the parameters it leaves drive the
// stereo processing without a fault.
TEST(PsDecParse, RandomDataStaysInsideItsBits) {
  static ps_unit unit;
  static ps_qmf_t x, right;
  ps_dec_t& dec = *init_unit(&unit);
  lcg rng{77};
  std::vector<uint8_t> buf(64);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    for (uint8_t& b : buf) b = static_cast<uint8_t>(rng.next() * 128 + 128);
    // a valid 20-band header now and then, so that header-less data is parsed too
    if (i % 5 == 0) buf[0] = static_cast<uint8_t>(0b1'1'001'1'00 | (buf[0] & 1));
    int bits = static_cast<int>((rng.next() + 1) * 200);
    int used = parse(&dec, buf.data(), bits);
    EXPECT_LE(used, bits);
    accepted += dec.present;
    psdec::ps_decode_params(&dec);
    if (i % 100 == 0) {
      fill_noise(&x, &rng, 100, -22);
      psdec::ps_apply(&dec, &x, &right);
      ASSERT_EQ(x.exp, right.exp);
      for (int k = 0; k < 64; ++k) ASSERT_LT(std::abs(at(right, 31, k)), 1e4) << "band " << k;
    }
  }
  EXPECT_GT(accepted, 100);
}

// Complex noise in every band and slot of `frames` matrices.
std::vector<ps_qmf_t> noise_frames(int frames, uint32_t seed) {
  std::vector<ps_qmf_t> v(frames);
  lcg rng{seed};
  for (ps_qmf_t& m : v) fill_noise(&m, &rng, 1000, -20);
  return v;
}

// Sets every band of one envelope ending the frame to (iid, icc).
void set_params(ps_dec_t* ps, int iid, int icc) {
  ps->n_env = 1;
  ps->env_border[0] = 31;
  ps->env_fine = 0;
  std::memset(ps->env_iid[0], iid, sizeof(ps->env_iid[0]));
  std::memset(ps->env_icc[0], icc, sizeof(ps->env_icc[0]));
}

// IID 0 dB and full coherence: both outputs are the input; bands 0-2, which the caller gives 6 slots
// ahead, come out 6 slots after they went in (the hybrid filters' delay), the others in their slot; the
// hybrid sub-bands sum back to the QMF bands.
TEST(PsDecProcess, NeutralParametersGiveTheInputOnBothSides) {
  static ps_unit unit;
  ps_dec_t& ps = *init_unit(&unit);
  std::vector<ps_qmf_t> in = noise_frames(3, 3);
  static ps_qmf_t x, right;
  double worst = 0;
  for (int f = 0; f < 3; ++f) {
    x = in[f];
    set_params(&ps, 0, 0);
    psdec::ps_apply(&ps, &x, &right);
    for (int n = 0; n < 32; ++n) {
      for (int k = 0; k < 64; ++k) {
        int late = k < psdec::PS_HYBRID_QMF_BANDS ? 6 : 0;
        int src_f = f - (n < late ? 1 : 0), src_n = (n + 32 - late) % 32;
        if (src_f < 0) continue;
        std::complex<double> want = at(in[src_f], src_n, k);
        worst = std::fmax(worst, std::abs(at(x, n, k) - want));
        worst = std::fmax(worst, std::abs(at(right, n, k) - want));
      }
    }
  }
  EXPECT_LT(worst, 0.05) << "of samples up to 1400";
}

double band_power(const std::vector<ps_qmf_t>& m, int k) {
  double p = 0;
  for (const ps_qmf_t& f : m)
    for (int n = 0; n < 32; ++n) p += std::norm(at(f, n, k));
  return p;
}

// The stereo outputs of steady parameters over noise: the level difference of the IID index and the
// coherence of the ICC index in every QMF band, the total power kept.
TEST(PsDecProcess, LevelDifferenceAndCoherenceFollowTheParameters) {
  struct row {
    int iid, icc;
    double diff_db, rho;
  };
  // index 15 of the fine grid repeated into a frame of the default grid is held to its 25 dB
  const row rows[] = {
      {3, 0, 7.0, 1.0}, {-5, 0, -14.0, 1.0}, {0, 5, 0.0, 0.0}, {2, 3, 4.0, 0.60092}, {15, 0, 25.0, 1.0}};
  for (const row& r : rows) {
    static ps_unit unit;
    ps_dec_t& ps = *init_unit(&unit);
    std::vector<ps_qmf_t> in = noise_frames(12, 21), left, right;
    static ps_qmf_t x, rgt;
    for (int f = 0; f < 12; ++f) {
      x = in[f];
      set_params(&ps, r.iid, r.icc);
      psdec::ps_apply(&ps, &x, &rgt);
      if (f >= 2) {   // settled: the matrix and the decorrelator's memory
        left.push_back(x);
        right.push_back(rgt);
      }
    }
    std::vector<ps_qmf_t> settled_in(in.begin() + 2, in.end());
    for (int k : {0, 1, 2, 5, 12, 30, 40, 60}) {
      double pl = band_power(left, k), pr = band_power(right, k), pin = band_power(settled_in, k);
      EXPECT_NEAR(10 * std::log10(pl / pr), r.diff_db, 1.0) << "band " << k << " iid " << r.iid;
      // the mono signal is the mean of both sides: their powers add up to twice its power
      EXPECT_NEAR(10 * std::log10((pl + pr) / (2 * pin)), 0.0, 1.0) << "band " << k << " icc " << r.icc;
      std::complex<double> c = 0;
      for (size_t f = 0; f < left.size(); ++f)
        for (int n = 0; n < 32; ++n) c += at(left[f], n, k) * std::conj(at(right[f], n, k));
      // the all-pass filters leave some coherence in the narrow hybrid sub-bands of QMF bands 0-2
      EXPECT_NEAR(c.real() / std::sqrt(pl * pr), r.rho, k < 3 ? 0.2 : 0.1) << "band " << k << " icc " << r.icc;
    }
  }
}

// The record's states held with another exponent: mantissas `by` bits smaller, the powers 2 * by.
void move_state_exponent(ps_dec_t* ps, int by) {
  psdec::ps_buffers_t* b = ps->mem.buf;
  // the decorrelator's lines, then the low bands' last 12 slots
  int32_t* lines = &b->pre_re[0][0];
  for (int32_t* v = lines; v < &b->low[0][0].re; ++v) *v >>= by;
  for (int n = 0; n < psdec::PS_HYB_HISTORY; ++n)
    for (psdec::ps_cplx& c : b->low[n]) {
      c.re >>= by;
      c.im >>= by;
    }
  for (int i = 0; i < psdec::PS_PAR20; ++i) {
    ps->peak_decay[i] >>= 2 * by;
    ps->power_smooth[i] >>= 2 * by;
    ps->diff_smooth[i] >>= 2 * by;
  }
  ps->state_exp += by;
}

// The block exponents change nothing but the rounding. The same signal handed over with another
// exponent in every frame (mantissas up to 8 times larger or 512 times smaller), or a record whose
// states are held 3 bits coarser before every frame, gives the same output as the plain run: values of
// about 1000 (a burst of 8000 in the fourth frame, which the transient detector ducks after) within
// 0.05 (measured 0.004 and 0.006). Powers rescaled like the samples instead of like their squares, or
// states brought to the new exponent the wrong way, change them by thousands.
TEST(PsDecProcess, TheBlockExponentsChangeNothingButTheRounding) {
  const int shifts[8] = {0, -5, 3, -9, 2, 0, -3, 1};
  std::vector<ps_qmf_t> in(8);
  lcg rng{5};
  for (int f = 0; f < 8; ++f) fill_noise(&in[f], &rng, f == 3 ? 8000 : 1000, -17);
  static ps_unit ua, ub, uc;
  ps_dec_t &a = *init_unit(&ua), &b = *init_unit(&ub), &c = *init_unit(&uc);
  static ps_qmf_t xa, ra, xb, rb, xc, rc;
  double worst_input = 0, worst_state = 0, peak = 0;
  for (int f = 0; f < 8; ++f) {
    xa = in[f];
    xc = in[f];
    for (int n = 0; n < 32; ++n)
      for (int k = 0; k < 64; ++k) {
        xb.re[n][k] = static_cast<int32_t>(std::lround(std::ldexp(double(in[f].re[n][k]), shifts[f])));
        xb.im[n][k] = static_cast<int32_t>(std::lround(std::ldexp(double(in[f].im[n][k]), shifts[f])));
      }
    xb.exp = in[f].exp - shifts[f];
    if (f > 0) move_state_exponent(&c, 3);
    for (ps_dec_t* ps : {&a, &b, &c}) set_params(ps, 2, 5);
    psdec::ps_apply(&a, &xa, &ra);
    psdec::ps_apply(&b, &xb, &rb);
    psdec::ps_apply(&c, &xc, &rc);
    for (int n = 0; n < 32; ++n)
      for (int k = 0; k < 64; ++k) {
        worst_input = std::fmax(worst_input, std::abs(at(xa, n, k) - at(xb, n, k)));
        worst_input = std::fmax(worst_input, std::abs(at(ra, n, k) - at(rb, n, k)));
        worst_state = std::fmax(worst_state, std::abs(at(xa, n, k) - at(xc, n, k)));
        worst_state = std::fmax(worst_state, std::abs(at(ra, n, k) - at(rc, n, k)));
        peak = std::fmax(peak, std::abs(at(ra, n, k)));
      }
  }
  EXPECT_GT(peak, 1000);
  EXPECT_LT(worst_input, 0.05);
  EXPECT_LT(worst_state, 0.05);
}

// The AVX2 forms of the stereo stage give the portable forms' values, sample for sample: over loud noise
// (mantissas near the 2^27 the working exponent allows, a burst the transient detector ducks), a tone in the
// hybrid sub-bands, and every kind of matrix (default and fine grids, both signs of IID, all ICC indices,
// four envelopes with the steps between them), the exponent changing from frame to frame.
TEST(PsDecProcess, TheVectorFormsGiveThePortableValues) {
  if (!aacdec_avx2) GTEST_SKIP() << "no AVX2 on this host";
  static ps_unit vec_unit, port_unit;
  ps_dec_t &v = *init_unit(&vec_unit), &p = *init_unit(&port_unit);
  static ps_qmf_t xv, rv, xp, rp;
  lcg rng{77};
  long compared = 0;
  for (int f = 0; f < 16; ++f) {
    fill_noise(&xv, &rng, f == 5 ? 60000 : 4000, -10 - f % 3);
    for (int n = 0; n < 32; ++n) {   // a tone in QMF band 1, near the top of the range
      xv.re[n][1] = static_cast<int32_t>((1 << 29) * std::cos(0.9 * (32 * f + n)));
      xv.im[n][1] = static_cast<int32_t>((1 << 29) * std::sin(0.9 * (32 * f + n)));
    }
    xp = xv;
    for (ps_dec_t* ps : {&v, &p}) {
      ps->n_env = 4;
      ps->env_fine = f % 2;
      for (int e = 0; e < 4; ++e) {
        ps->env_border[e] = static_cast<uint8_t>(e == 3 ? 31 : 5 + 8 * e);
        for (int b = 0; b < psdec::PS_PAR20; ++b) {
          int lim = ps->env_fine ? 15 : 7;
          ps->env_iid[e][b] = static_cast<int8_t>((b * 7 + e * 5 + f * 3) % (2 * lim + 1) - lim);
          ps->env_icc[e][b] = static_cast<int8_t>((b + e + f) % 8);
        }
      }
    }
    aacdec_select_portable(false);
    psdec::ps_apply(&v, &xv, &rv);
    aacdec_select_portable(true);
    psdec::ps_apply(&p, &xp, &rp);
    aacdec_select_portable(false);
    ASSERT_EQ(xv.exp, xp.exp);
    for (int n = 0; n < 32; ++n)
      for (int k = 0; k < 64; ++k) {
        ASSERT_EQ(xv.re[n][k], xp.re[n][k]) << "frame " << f << " slot " << n << " band " << k;
        ASSERT_EQ(xv.im[n][k], xp.im[n][k]) << "frame " << f << " slot " << n << " band " << k;
        ASSERT_EQ(rv.re[n][k], rp.re[n][k]) << "frame " << f << " slot " << n << " band " << k;
        ASSERT_EQ(rv.im[n][k], rp.im[n][k]) << "frame " << f << " slot " << n << " band " << k;
        compared += 4;
      }
  }
  EXPECT_EQ(compared, 16 * 32 * 64 * 4);
}

// One stream of the stereo stage: coded PS frames from the encoder and the mono matrices they go with.
struct ps_stream {
  std::vector<std::vector<uint8_t>> data;
  std::vector<int> bits;
  std::vector<ps_qmf_t> in;
};

ps_stream make_stream(int mode, uint32_t seed, int frames) {
  ps_stream st;
  static aacenc::ps_enc enc;
  aacenc::ps_enc_open(&enc, mode);
  aacenc::ps_reset_header_sent();
  lcg rng{seed};
  for (int f = 0; f < frames; ++f) {
    for (int b = 0; b < enc.bands; ++b) {
      double db = 9 * std::sin(0.3 * f + b + seed) + 4 * rng.next();
      enc.iid[b] = static_cast<int32_t>(std::fmin(2147483647.0, std::ldexp(std::pow(10.0, db / 10) / 256, 31)));
      enc.icc[b] = static_cast<int32_t>(std::ldexp(0.95 * std::cos(0.2 * f + 0.4 * b + seed), 31));
    }
    int bits = 0;
    st.data.push_back(coded_frame(&enc, f % 8 == 0 ? 1 : 0, &bits));
    st.bits.push_back(bits);
    ps_qmf_t m;
    fill_noise(&m, &rng, f % 5 == 2 ? 9000 : 800, -18 - static_cast<int>(seed % 3) + f % 2);
    st.in.push_back(m);
  }
  return st;
}

// Frame f of a stream through a record: parse, parameters, stereo stage; both output matrices appended.
void run_frame(ps_dec_t* ps, const ps_stream& st, int f, std::vector<ps_qmf_t>* out) {
  ASSERT_EQ(parse(ps, st.data[f].data(), st.bits[f]), st.bits[f]);
  psdec::ps_decode_params(ps);
  static ps_qmf_t x, right;
  x = st.in[f];
  psdec::ps_apply(ps, &x, &right);
  out->push_back(x);
  out->push_back(right);
}

// Everything the stereo stage carries from frame to frame lives in its record and the buffers the record
// points to: two records, each with its own buffers (as two decoders' working blocks would give them), run
// on two streams interleaved frame by frame give each stream's output of a run alone, sample for sample.
// (The AAC and SBR decoders around it are single static instances: whole decodes cannot interleave.)
TEST(PsDecRecord, TwoRecordsInterleavedGiveEachItsRunAlone) {
  const int frames = 12;
  ps_stream a = make_stream(0, 3, frames), b = make_stream(aacenc::PS_MODE_10_BANDS, 8, frames);
  static ps_unit ua, ub;
  std::vector<ps_qmf_t> alone_a, alone_b, mixed_a, mixed_b;
  ps_dec_t* pa = init_unit(&ua);
  for (int f = 0; f < frames; ++f) run_frame(pa, a, f, &alone_a);
  ps_dec_t* pb = init_unit(&ub);
  for (int f = 0; f < frames; ++f) run_frame(pb, b, f, &alone_b);
  pa = init_unit(&ua);
  pb = init_unit(&ub);
  for (int f = 0; f < frames; ++f) {
    run_frame(pa, a, f, &mixed_a);
    run_frame(pb, b, f, &mixed_b);
  }
  auto same = [](const std::vector<ps_qmf_t>& u, const std::vector<ps_qmf_t>& v) {
    if (u.size() != v.size()) return false;
    for (size_t i = 0; i < u.size(); ++i)
      if (u[i].exp != v[i].exp || std::memcmp(u[i].re, v[i].re, sizeof(u[i].re)) != 0 ||
          std::memcmp(u[i].im, v[i].im, sizeof(u[i].im)) != 0)
        return false;
    return true;
  };
  EXPECT_TRUE(same(alone_a, mixed_a));
  EXPECT_TRUE(same(alone_b, mixed_b));
  // the two streams do differ, so a shared state would show
  EXPECT_FALSE(same(alone_a, alone_b));
}

}   // namespace
