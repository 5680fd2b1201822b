// The encoder's integer arithmetic against exact references at the edges that matter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "aacenc_fixmath.h"

using namespace aacenc;

// Checks the fixed-point helpers, where a 32-bit value usually stands for a fraction of 2^31, so
// 0x40000000 is 0.5. Each test first pins edge inputs to known results; the division, logarithm,
// power and root tests then sweep a range against a 64-bit or floating-point reference within a
// tolerance. The tests share no state, and the pseudo-random inputs start from fixed seeds, so a
// failure repeats. The shift and list checks work in place, so their later calls depend on what
// the earlier ones left.
TEST(AacEncFixMath, DivisionMatchesTheExactQuotient) {
  EXPECT_EQ(fx_div(0, 12345), 0);
  EXPECT_NEAR(fx_div(1000, 1000), 0x7fffffff, 8);
  EXPECT_NEAR(fx_div(-(1 << 30), 0x7fffffff), -0x40000000, 8);
  // a spread of operands, both signs
  uint32_t seed = 1;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The low bit is forced on so the divisor can't be zero.
    int32_t b = static_cast<int32_t>(seed >> 1) | 1;
    seed = seed * 1664525u + 1013904223u;
    // Scaling b by a random fraction below 1 keeps 0 <= a < b, so the quotient fits the 31-bit
    // fraction.
    int32_t a = static_cast<int32_t>((static_cast<uint64_t>(seed >> 1) * static_cast<uint32_t>(b)) >> 31);
    if (i & 1) a = -a;
    int64_t exact = (static_cast<int64_t>(a) << 31) / b;
    EXPECT_NEAR(fx_div(a, b), exact, 16) << a << " / " << b;
  }
}

TEST(AacEncFixMath, QuarterLog2Levels) {
  EXPECT_EQ(fx_ld4(0x7fffffff), -1);
  EXPECT_EQ(fx_ld4(0x40000000), -4);
  EXPECT_EQ(fx_ld4(1), -124);
  // Zero has no logarithm; it gets -128, one octave below the -124 of the smallest positive value.
  EXPECT_EQ(fx_ld4(0), -128);
  for (int32_t x = 3; x < 0x7fffffff / 3; x = x * 3 + 1) {
    double ref = std::floor(4.0 * std::log2(x / 2147483648.0));
    EXPECT_NEAR(fx_ld4(x), ref, 1) << x;
  }
}

TEST(AacEncFixMath, PowersOfTwoOfFractions) {
  EXPECT_EQ(fx_pow2_frac(0, 7), 0x7fffffff);
  EXPECT_EQ(fx_pow2_frac(-7, 7), 0x40000000);
  // 2^-40 is under the smallest step, 2^-31, so the expected value is 0.
  EXPECT_EQ(fx_pow2_frac(-40, 1), 0x7fffffff >> 31);
  for (int a = 0; a > -3000; a -= 37) {
    double ref = std::pow(2.0, a / 301.0) * 2147483648.0;
    EXPECT_NEAR(fx_pow2_frac(a, 301), ref, ref * 0.004 + 2) << a;
  }
}

TEST(AacEncFixMath, SquareRoots) {
  EXPECT_EQ(fx_sqrt(0), 0);
  EXPECT_NEAR(fx_sqrt(0x40000000), 0x5a82799a, 64);
  for (int32_t x = 1; x < 0x7fffffff / 5; x = x * 5 + 3) {
    double ref = std::sqrt(x / 2147483648.0) * 2147483648.0;
    EXPECT_NEAR(fx_sqrt(x), ref, ref * 1e-6 + 64) << x;
  }
  // The result is half the inverse root: at x = 0.25 it is 0.5 / 0.5 = 1.0, just out of range,
  // hence the clamp in the comparison.
  for (int32_t x = 0x20000000; x < 0x7fffffff - 0x01000000; x += 0x01000000) {
    double ref = 0.5 / std::sqrt(x / 2147483648.0) * 2147483648.0;
    EXPECT_NEAR(fx_inv_sqrt(x), std::min(ref, 2147483647.0), 64) << x;
  }
}

TEST(AacEncFixMath, HeadroomAndShifts) {
  int32_t zeros[8] = {};
  EXPECT_EQ(fx_norm32(zeros, 8), 31);
  int32_t mn[3] = {1, static_cast<int32_t>(0x80000000u), 2};
  EXPECT_EQ(fx_norm32(mn, 3), 0);
  int32_t small[2] = {3, -4};
  // -4 shifted left by 29 is exactly -2^31, so 29 is the most both values can take.
  EXPECT_EQ(fx_norm32(small, 2), 29);
  int16_t s16[4] = {0, 1, -2, 0};
  EXPECT_EQ(fx_norm16(s16, 4), 14);
  int16_t z16[4] = {};
  EXPECT_EQ(fx_norm16(z16, 4), 31);
  int32_t v[3] = {0x40000000, -0x40000000, 5};
  fx_shift_vec32(v, 3, 2);
  EXPECT_EQ(v[0], 0x7fffffff);
  EXPECT_EQ(v[1], static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(v[2], 20);
  fx_shift_vec32(v, 3, -2);
  EXPECT_EQ(v[2], 5);
  EXPECT_EQ(fx_scale_118(-100), -118);
  // Second argument minus first, in 1/4096 octaves: log2(64) - log2(1) = 6, and 6 * 4096 = 24576.
  EXPECT_EQ(fx_ld2_diff(1, 64), 24576);
  EXPECT_EQ(fx_ld2_diff(64, 1), -24576);
}

TEST(AacEncFixMath, ShellSortAndLists) {
  int32_t one[1] = {7};
  shell_sort(one, 1);
  EXPECT_EQ(one[0], 7);
  std::vector<int32_t> v;
  uint32_t seed = 9;
  for (int i = 0; i < 100; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Only 50 distinct values for 100 entries, so duplicates are certain.
    v.push_back(static_cast<int32_t>(seed % 50) - 25);
  }
  shell_sort(v.data(), static_cast<int>(v.size()));
  for (size_t i = 1; i < v.size(); ++i) EXPECT_LE(v[i - 1], v[i]);

  int32_t list[8] = {5, 6};
  int count = 2;
  int32_t src[3] = {1, 2, 3};
  list_prepend(list, &count, src, 3);
  list_append(list, &count, 9);
  EXPECT_EQ(count, 6);
  int32_t expect[6] = {1, 2, 3, 5, 6, 9};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list[i], expect[i]);
  // Here the quotient has 15 fractional bits: 1/2 * 32768 = 16384.
  EXPECT_EQ(fx_div_bitwise(1, 2), 16384);
  EXPECT_EQ(fx_div_bitwise(-1, 4), -8192);
}
