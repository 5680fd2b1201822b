// The codec tests' radix-2 transform (aacenc_test_util.h), compiled at the build's optimisation.
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

namespace aacenc_test {

void fft_radix2(std::vector<std::complex<double>>& a, bool inverse) {
  const size_t n = a.size();
  // Bit-reversal order, needing n to be a power of two: j is i with its bits mirrored, stepped by
  // a carry running down from the top bit. For n 8, i 1, 2, 3 give j 4, 2, 6.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    // The inverse only flips the angle's sign; results are not divided by n.
    std::complex<double> wl = std::polar(1.0, (inverse ? 2 : -2) * 3.14159265358979323846 / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k, w *= wl) {
        std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

}   // namespace aacenc_test
