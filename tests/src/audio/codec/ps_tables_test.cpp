// The parametric stereo decoder's constants against the formulas they come from: the hybrid filters
// from their prototypes and the standard's modulation, the decorrelator's fractional delays from the
// sub-bands' centre frequencies, the all-pass gains from the links' delays, and the mixing matrices from
// the IID and ICC grids they must reproduce. The Huffman books, which no formula gives, are checked as
// complete prefix codes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

#include "ps_tables.h"

namespace {

using cplx = std::complex<double>;
const double PI = 3.14159265358979323846;

double q31(int32_t v) { return std::ldexp(double(v), -31); }
double q29(int32_t v) { return std::ldexp(double(v), -29); }
cplx q31c(ps::ps_coef c) { return {q31(c.re), q31(c.im)}; }

// The 13-tap prototype of the 8-band filters (taps 0-6, then mirrored).
const double P8[7] = {
    0.00746082949812, 0.02270420949825, 0.04546865930473, 0.07266113929591, 0.09885108575264, 0.11793710567217, 0.125};
double p8(int n) { return P8[n < 7 ? n : 12 - n]; }

// The filters convolve: y_q(k) = sum_n g_q[n] x(k - n), g_q[n] = p[n] e^(j 2 pi (q + 1/2)(n - 6) / 8). The
// table holds them oldest input first, so its tap t is g_q[12 - t].
TEST(PsTablesHybrid, EightBandFiltersAreThePrototypeModulatedToEachSubband) {
  double worst = 0;
  for (int q = 0; q < 8; q++)
    for (int t = 0; t < 13; t++) {
      int n = 12 - t;
      cplx want = p8(n) * std::polar(1.0, 2 * PI * (q + 0.5) * (n - 6) / 8);
      worst = std::fmax(worst, std::abs(q31c(ps::ps_hybrid8[q][t]) - want));
    }
  EXPECT_LT(worst, 2e-9);
  // the prototype as the encoder's hybrid filter bank prints it, to 8 digits
  const double PRINTED[7] = {0.00746083, 0.02270421, 0.04546866, 0.07266114, 0.09885109, 0.11793710, 0.125};
  for (int n = 0; n < 7; n++) EXPECT_NEAR(std::abs(q31c(ps::ps_hybrid8[0][n])), PRINTED[n], 1e-8) << "tap " << n;
}

// Each filter passes its own sub-band: a complex tone at the centre of sub-band q, (q + 1/2) / 8 cycles
// a slot, comes out of filter q at the prototype's full gain and far lower out of the others; the eight
// outputs add up to the input delayed by the centre tap, whatever the tone.
TEST(PsTablesHybrid, EachFilterPassesItsSubbandAndAllSumToTheDelayedInput) {
  auto response = [](int q, double f) {   // of filter q to x(k) = e^(j 2 pi f k), relative to x(k)
    cplx h = 0;
    for (int t = 0; t < 13; t++) h += q31c(ps::ps_hybrid8[q][t]) * std::polar(1.0, -2 * PI * f * (12 - t));
    return h;
  };
  for (int q = 0; q < 8; q++) {
    double centre = (q + 0.5) / 8;
    double own = std::abs(response(q, centre)), full = 0;
    for (int n = 0; n < 13; n++) full += p8(n);
    EXPECT_NEAR(own, full, 1e-8) << "filter " << q;
    for (int other = 0; other < 8; other++) {
      if (other == q) continue;
      EXPECT_LT(std::abs(response(other, centre)), 0.5 * own) << "filter " << other << " at sub-band " << q;
    }
  }
  for (double f : {0.0, 0.07, 0.2, 0.31, 0.5, 0.77}) {
    cplx sum = 0;
    for (int q = 0; q < 8; q++) sum += response(q, f);
    EXPECT_LT(std::abs(sum - std::polar(1.0, -2 * PI * f * 6)), 1e-8) << "f " << f;
  }
}

// The 2-band real prototype is a half-band low-pass: centre tap 1/2, zero at every even distance from the
// centre (so the high band, the delayed input less the low band, is its mirror), gain 1 at DC and none
// at half the slot rate.
TEST(PsTablesHybrid, TwoBandPrototypeIsAHalfBandLowPass) {
  EXPECT_EQ(ps::ps_hybrid2[6], 0x40000000);
  for (int t : {0, 2, 4}) EXPECT_EQ(ps::ps_hybrid2[t], 0) << "tap " << t;
  double dc = q31(ps::ps_hybrid2[6]), nyquist = dc;
  for (int t = 0; t < 6; t++) {
    dc += 2 * q31(ps::ps_hybrid2[t]);
    nyquist += 2 * q31(ps::ps_hybrid2[t]) * ((6 - t) % 2 ? -1 : 1);
  }
  EXPECT_NEAR(dc, 1.0, 0.01);
  EXPECT_NEAR(nyquist, 0.0, 0.01);
}

// Centre frequency of each all-pass sub-band in QMF bands: QMF band k >= 3 at k + 1/2; the hybrid
// sub-bands of band 0 at the centres of the filters they take (2 (q + 1/2) / 8 of a band, the combined
// pairs at their member inside the band), those of bands 1 and 2 at a quarter of a band on either side
// of the band's centre.
double centre(int k) {
  static const int FILTER_OF[6] = {6, 7, 0, 1, 2, 3};
  if (k < 6) {
    double f = 2 * (FILTER_OF[k] + 0.5) / 8;
    return f > 1 ? f - 2 : f;
  }
  if (k < 10) return (k - 6) / 2 + 1.25 + 0.5 * ((k - 6) % 2);
  return k - 7 + 0.5;
}

// phi_fract = e^(-j pi 0.39 f), Q_fract = e^(-j pi q(m) f) with q = 0.43, 0.75, 0.347.
TEST(PsTablesDecorrelator, FractionalDelaysFollowTheSubbandCentres) {
  const double Q_LINK[3] = {0.43, 0.75, 0.347};
  EXPECT_DOUBLE_EQ(centre(0), -3 / 8.0);
  EXPECT_DOUBLE_EQ(centre(5), 7 / 8.0);
  EXPECT_DOUBLE_EQ(centre(6), 1.25);
  EXPECT_DOUBLE_EQ(centre(9), 2.75);
  double worst = 0;
  for (int k = 0; k < 30; k++) {
    worst = std::fmax(worst, std::abs(q31c(ps::ps_phi_fract[k]) - std::polar(1.0, -PI * 0.39 * centre(k))));
    for (int m = 0; m < 3; m++)
      worst = std::fmax(worst, std::abs(q31c(ps::ps_q_fract[k][m]) - std::polar(1.0, -PI * Q_LINK[m] * centre(k))));
  }
  EXPECT_LT(worst, 2e-9);
}

// The links' gains are e^(-d / 7) for their delays of 3, 4 and 5 slots, and the peak decay of the transient
// detector e^(-4 / 15); both as the standard prints them to 14 digits.
TEST(PsTablesDecorrelator, AllPassGainsAndPeakDecay) {
  const double PRINTED[3] = {0.65143905753106, 0.56471812200776, 0.48954165955695};
  for (int m = 0; m < 3; m++) {
    EXPECT_NEAR(q31(ps::ps_allpass_gain[m]), std::exp(-(m + 3) / 7.0), 1e-9) << "link " << m;
    EXPECT_NEAR(std::exp(-(m + 3) / 7.0), PRINTED[m], 1e-13) << "link " << m;
  }
  EXPECT_NEAR(q31(ps::ps_peak_decay), std::exp(-4 / 15.0), 1e-9);
  EXPECT_NEAR(std::exp(-4 / 15.0), 0.76592833836465, 1e-13);
}

// The standard's grids: IID in dB (default and fine) and ICC.
const double IID_DB[8] = {0, 2, 4, 7, 10, 14, 18, 25};
const double IID_FINE_DB[16] = {0, 2, 4, 6, 8, 10, 13, 16, 19, 22, 25, 30, 35, 40, 45, 50};
const double ICC[8] = {1.0, 0.937, 0.84118, 0.60092, 0.36764, 0.0, -0.589, -1.0};

// Each mixing matrix does what its indices say: of a mono signal and an uncorrelated decorrelated one of
// equal power, left and right get the IID's level difference, together twice the mono power, and the
// ICC's correlation; the rotation common to both sides is beta = alpha (c_r - c_l) / sqrt(2).
TEST(PsTablesMixing, EachMatrixGivesItsLevelDifferenceCoherenceAndRotation) {
  struct grid {
    const char* name;
    const int32_t (*table)[8][4];
    const double* db;
    int n;
  };
  const grid grids[] = {{"default", ps::ps_mix_default, IID_DB, 8}, {"fine", ps::ps_mix_fine, IID_FINE_DB, 16}};
  for (const grid& g : grids)
    for (int i = 0; i < g.n; i++)
      for (int c = 0; c < 8; c++) {
        const int32_t* h = g.table[i][c];
        double h11 = q29(h[0]), h12 = q29(h[1]), h21 = q29(h[2]), h22 = q29(h[3]);
        double pl = h11 * h11 + h21 * h21, pr = h12 * h12 + h22 * h22;
        std::string at = std::string(g.name) + " iid " + std::to_string(i) + " icc " + std::to_string(c);
        EXPECT_NEAR(10 * std::log10(pl / pr), g.db[i], 1e-4) << at;
        EXPECT_NEAR(pl + pr, 2.0, 1e-7) << at;
        EXPECT_NEAR((h11 * h12 + h21 * h22) / std::sqrt(pl * pr), ICC[c], 1e-5) << at;
        double left = std::atan2(h21, h11), right = std::atan2(h22, h12);
        double alpha = (left - right) / 2, beta = (left + right) / 2;
        EXPECT_NEAR(alpha, 0.5 * std::acos(ICC[c]), 1e-5) << at;
        EXPECT_NEAR(beta, alpha * (std::sqrt(pr) - std::sqrt(pl)) / std::sqrt(2.0), 1e-5) << at;
      }
}

// The encoder quantises IID at the midpoints of the default grid (its thresholds in Q31, 2^23 = 0 dB, as
// its own tables give them): the decoder's grid lies between them.
TEST(PsTablesMixing, DefaultGridLiesBetweenTheEncodersThresholds) {
  const int32_t UPPER[7] = {0x00A124AF, 0x00FF65BA, 0x01C62457, 0x038A2563, 0x07ECC8DE, 0x13E82D8C, 0x46A12A30};
  for (int k = 0; k < 7; k++) {
    auto level = [](const int32_t* h) {
      double pl = q29(h[0]) * q29(h[0]) + q29(h[2]) * q29(h[2]), pr = q29(h[1]) * q29(h[1]) + q29(h[3]) * q29(h[3]);
      return 10 * std::log10(pl / pr);
    };
    double mid = (level(ps::ps_mix_default[k][0]) + level(ps::ps_mix_default[k + 1][0])) / 2;
    EXPECT_NEAR(10 * std::log10(UPPER[k] / 8388608.0), mid, 0.001) << "threshold " << k;
  }
}

// Every PS Huffman book is a complete prefix code: no codeword begins another, and the lengths fill the
// code space exactly (Kraft sum 1), so any bit string decodes and none is ambiguous.
TEST(PsTablesHuffman, EveryBookIsACompletePrefixCode) {
  struct named {
    const char* name;
    const sbr::sbr_huff_book* book;
  };
  const named books[] = {{"f_iid_def", &ps::ps_f_iid_def},   {"t_iid_def", &ps::ps_t_iid_def},
                         {"f_iid_fine", &ps::ps_f_iid_fine}, {"t_iid_fine", &ps::ps_t_iid_fine},
                         {"f_icc", &ps::ps_f_icc},           {"t_icc", &ps::ps_t_icc}};
  for (const named& b : books) {
    int n = 2 * b.book->lav + 1;
    double kraft = 0;
    for (int i = 0; i < n; i++) {
      int len = b.book->len[i];
      ASSERT_GT(len, 0) << b.name;
      ASSERT_LE(len, 20) << b.name;
      EXPECT_LT(b.book->code[i], 1u << len) << b.name << " entry " << i;
      kraft += std::ldexp(1.0, -len);
      for (int j = 0; j < n; j++) {
        if (j == i || b.book->len[j] < len) continue;
        EXPECT_NE(b.book->code[j] >> (b.book->len[j] - len), b.book->code[i])
            << b.name << ": entry " << i << " begins entry " << j;
      }
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0) << b.name;
  }
}

}   // namespace
