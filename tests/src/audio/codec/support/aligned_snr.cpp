// The codec tests' delay-searching SNRs (aacenc_test_util.h), compiled at the build's optimisation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace aacenc_test {

double aligned_snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& dec, int channels, int* delay_out,
                   int max_delay) {
  size_t n = ref.size() / channels;
  size_t m = dec.size() / channels;
  // coarse search on a decimated cross-correlation, then exact around the best lag
  auto err_at = [&](int d, size_t step) {
    double e = 0, s = 0;
    // Leaves out the first and last 2048 sample instants of ref. The margin is added to i because
    // n - 2048 would wrap around for a short ref.
    for (size_t i = 2048; i + 2048 < n && i + d < m; i += step)
      for (int c = 0; c < channels; ++c) {
        double a = ref[i * channels + c], b = dec[(i + d) * channels + c];
        s += a * a;
        e += (a - b) * (a - b);
      }
    return std::make_pair(e, s);
  };
  int best = 0;
  double best_e = 1e300;
  for (int d = 0; d <= max_delay; ++d) {
    double e = err_at(d, 61).first;
    // Strict comparison, so the smallest of equally good lags wins.
    if (e < best_e) {
      best_e = e;
      best = d;
    }
  }
  auto [e, s] = err_at(best, 1);
  if (delay_out != nullptr) *delay_out = best;
  // No error at all, which also covers inputs too short to compare a single sample; returning here
  // avoids dividing by zero.
  if (e <= 0) return 150.0;
  return 10.0 * std::log10(s / e);
}

double best_delay_snr(const std::vector<double>& out, size_t from, const std::vector<double>& ref, int max_delay,
                      int* best_delay) {
  double best = -100;
  *best_delay = 0;
  for (int d = 0; d < max_delay; d++) {
    double sig = 0, err = 0;
    for (size_t i = from; i < out.size(); i++) {
      // Lag d counts back from max_delay: with max_delay 10 and d 3, out[100] is compared with
      // ref[107]. At d 0 the last index is out.size() - 1 + max_delay, so ref needs at least
      // out.size() + max_delay values.
      double want = ref[i + size_t(max_delay - d)];
      sig += want * want;
      err += (want - out[i]) * (want - out[i]);
    }
    double snr = 10 * std::log10(sig / err);
    if (snr > best) {
      best = snr;
      *best_delay = d;
    }
  }
  return best;
}

}   // namespace aacenc_test
