// Compile-time generation of the encoder's constant tables (windows, rotations, powers, quantiser
// boundaries). The tables are evaluated by the compiler into read-only data, so the encoder itself never
// touches floating point at run time; these helpers only exist to spell the tables out exactly.
#pragma once

#include <array>
#include <cstdint>

namespace aacenc::tabgen {

constexpr double PI = 3.14159265358979323846264338327950288;
constexpr double LN2 = 0.69314718055994530941723212145817657;

constexpr double cx_abs(double x) { return x < 0 ? -x : x; }

constexpr double cx_exp(double x) {
  // e^x = 2^k * e^r with |r| <= ln2/2, Taylor series for e^r.
  long k = static_cast<long>(x / LN2 + (x >= 0 ? 0.5 : -0.5));
  double r = x - static_cast<double>(k) * LN2;
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 30; ++n) {
    term *= r / n;
    sum += term;
  }
  while (k > 0) {
    sum *= 2.0;
    --k;
  }
  while (k < 0) {
    sum *= 0.5;
    ++k;
  }
  return sum;
}

constexpr double cx_log(double x) {
  // x = m * 2^k with m in [0.75, 1.5); log m = 2 atanh((m - 1) / (m + 1)).
  int k = 0;
  while (x >= 1.5) {
    x *= 0.5;
    ++k;
  }
  while (x < 0.75) {
    x *= 2.0;
    --k;
  }
  double t = (x - 1.0) / (x + 1.0), t2 = t * t, term = t, sum = 0.0;
  for (int n = 1; n < 80; n += 2) {
    sum += term / n;
    term *= t2;
  }
  return 2.0 * sum + k * LN2;
}

constexpr double cx_pow(double x, double y) { return x <= 0 ? 0.0 : cx_exp(y * cx_log(x)); }
constexpr double cx_exp2(double x) { return cx_exp(x * LN2); }

constexpr double cx_sin(double x) {
  while (x > PI) x -= 2 * PI;
  while (x < -PI) x += 2 * PI;
  double term = x, sum = x, x2 = x * x;
  for (int n = 1; n < 30; ++n) {
    term *= -x2 / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}
constexpr double cx_cos(double x) { return cx_sin(x + PI / 2); }

constexpr double cx_sqrt(double x) {
  if (x <= 0) return 0.0;
  double y = x > 1 ? x : 1.0;
  for (int i = 0; i < 100; ++i) y = 0.5 * (y + x / y);
  return y;
}

// Zeroth-order modified Bessel function of the first kind (for the Kaiser window).
constexpr double cx_bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

constexpr int32_t cx_round(double x) { return static_cast<int32_t>(x >= 0 ? x + 0.5 : x - 0.5); }

// Q-format value with saturation to the signed 32-bit range.
constexpr int32_t cx_q(double x, int frac_bits) {
  double v = x * static_cast<double>(1LL << frac_bits);
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return static_cast<int32_t>(-2147483647 - 1);
  return cx_round(v);
}

}   // namespace aacenc::tabgen
