// Frequency band tables of the spectral band replication tool, shared by its encoder and decoder: the
// start and stop channels of a header, the master table, the high/low-resolution and noise-floor tables
// and the transposer's patches.
#include <cmath>
#include <cstring>

#include "sbr_tables.h"

namespace sbr {

namespace {

// Turns SBR header fields and a sampling rate into QMF channel edges. The start and stop channels
// bound the master table, the derived step cuts the high, low and noise tables from it, and the
// patch builder walks the same master edges to choose which low channels are copied upwards. Each
// step works on the results of the earlier ones, and nothing is kept between calls. Failure is
// reported in opposite ways: the master step returns a count of 0, the derived step returns 1.
int nint(double x) { return int(std::floor(x + 0.5)); }

// Widths of n bands spaced geometrically from lo to hi, ascending; false when a width comes out 0.
bool geometric_widths(int* dk, int lo, int hi, int n) {
  double ratio = double(hi) / lo;
  for (int k = 0; k < n; ++k)
    dk[k] = nint(lo * std::pow(ratio, double(k + 1) / n)) - nint(lo * std::pow(ratio, double(k) / n));
  sort_ints(dk, n);
  return dk[0] > 0;
}

int master_scaled(uint8_t* master, int k0, int k2, int freq_scale, bool strict) {
  static const int bands_tab[3] = {12, 10, 8};
  int bands = bands_tab[freq_scale - 1];
  // Above this ratio the range splits at 2 * k0, and the factor 1.3 below gives the upper region
  // fewer, wider bands per octave.
  bool two = double(k2) / k0 > 2.2449;
  int k1 = two ? 2 * k0 : k2;
  int nb0 = 2 * nint(bands * std::log(double(k1) / k0) / (2.0 * std::log(2.0)));
  int dk0[64], dk1[64];
  if (nb0 <= 0 || nb0 > 63 || !geometric_widths(dk0, k0, k1, nb0)) return 0;
  master[0] = uint8_t(k0);
  for (int k = 1; k <= nb0; ++k) master[k] = uint8_t(master[k - 1] + dk0[k - 1]);
  if (!two) return nb0;
  int nb1 = 2 * nint(bands * std::log(double(k2) / k1) / (2.0 * 1.3 * std::log(2.0)));
  if (nb1 <= 0 || nb0 + nb1 > 63 || !geometric_widths(dk1, k1, k2, nb1)) return 0;
  if (dk1[0] < dk0[nb0 - 1]) {
    // The upper region's first band is widened to the lower region's last and its last band gives the
    // difference back. Decoders bound that move differently: an encoder does not use the tables on which
    // they would disagree.
    int change = dk0[nb0 - 1] - dk1[0];
    int bounded[64];
    if (strict) {
      // With widths 2, 3, 3, 4 and a change of 3 the limit is 1: the bounded move gives 3, 3, 3, 3
      // and the full one 1, 3, 3, 5, so the table is refused.
      int limit = (dk1[nb1 - 1] - dk1[0]) >> 1;
      std::memcpy(bounded, dk1, sizeof(int) * size_t(nb1));
      bounded[0] += change < limit ? change : limit;
      bounded[nb1 - 1] -= change < limit ? change : limit;
      sort_ints(bounded, nb1);
    }
    dk1[0] += change;
    dk1[nb1 - 1] -= change;
    sort_ints(dk1, nb1);
    if (dk1[0] <= 0) return 0;
    if (strict && std::memcmp(bounded, dk1, sizeof(int) * size_t(nb1)) != 0) return 0;
  }
  for (int k = 1; k <= nb1; ++k) master[nb0 + k] = uint8_t(master[nb0 + k - 1] + dk1[k - 1]);
  return nb0 + nb1;
}

int master_linear(uint8_t* master, int k0, int k2, int alter_scale) {
  int dk = alter_scale ? 2 : 1;
  int n = alter_scale ? ((k2 - k0 + 2) >> 2) << 1 : ((k2 - k0) >> 1) << 1;
  if (n <= 0 || n > 63) return 0;
  int v[64] = {0};
  for (int k = 0; k < n; ++k) v[k] = dk;
  // A shortfall widens bands from the top by one channel each, an excess narrows them from the
  // bottom. Channels 10 to 20 with alter_scale give n = 6, diff = -2 and widths 1, 1, 2, 2, 2, 2.
  int diff = k2 - (k0 + n * dk);
  int incr = diff > 0 ? -1 : 1;
  int k = diff > 0 ? n - 1 : 0;
  while (diff != 0) {
    v[k] -= incr;
    k += incr;
    diff += incr;
  }
  master[0] = uint8_t(k0);
  for (k = 1; k <= n; ++k) {
    if (v[k - 1] <= 0) return 0;
    master[k] = uint8_t(master[k - 1] + v[k - 1]);
  }
  return n;
}

}   // namespace

void sort_ints(int* v, int n) {
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && v[j] < v[j - 1]; --j) {
      int s = v[j];
      v[j] = v[j - 1];
      v[j - 1] = s;
    }
}

int sbr_start_channel(int start_freq, int fs) {
  static const int8_t offset[6][16] = {
      {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7},   // 16000 Hz
      {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13},    // 22050 Hz
      {-5, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16},    // 24000 Hz
      {-6, -4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16},    // 32000 Hz
      {-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20},    // 44100-64000 Hz
      {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24},    // above 64000 Hz
  };
  int x = fs < 32000 ? 3000 : (fs < 64000 ? 4000 : 5000);
  // A channel is fs / 128 Hz wide. At 44100 Hz, 4000 Hz rounds to channel 12, and start_freq 5
  // adds 2 to give 14.
  int start_min = nint(x * 128.0 / fs);
  int row = fs <= 16000 ? 0 : fs <= 22050 ? 1 : fs <= 24000 ? 2 : fs <= 32000 ? 3 : fs <= 64000 ? 4 : 5;
  return start_min + offset[row][start_freq & 15];
}

int sbr_max_span(int fs) { return fs <= 32000 ? 48 : (fs == 44100 ? 35 : 32); }

int sbr_stop_channel(int stop_freq, int fs, int k0) {
  if (stop_freq == 15) return k0 * 3 < 64 ? k0 * 3 : 64;
  if (stop_freq == 14) return k0 * 2 < 64 ? k0 * 2 : 64;
  int x = fs < 32000 ? 6000 : (fs < 64000 ? 8000 : 10000);
  int stop_min = nint(x * 128.0 / fs);
  int t[14], dk[13];
  for (int i = 0; i <= 13; ++i) t[i] = nint(stop_min * std::pow(64.0 / stop_min, i / 13.0));
  for (int i = 0; i < 13; ++i) dk[i] = t[i + 1] - t[i];
  // Sorted widths make the steps grow with stop_freq. At 44100 Hz stop_min is 23 and the four
  // smallest widths are 2, so stop_freq 4 gives channel 31.
  sort_ints(dk, 13);
  int k2 = stop_min;
  for (int i = 0; i < stop_freq && i < 13; ++i) k2 += dk[i];
  return k2 < 64 ? k2 : 64;
}

// On success master holds one more edge than the returned band count, from k0 up to k2. A positive
// freq_scale indexes a three-entry table, so it must not exceed 3.
int sbr_master_table(uint8_t* master, int k0, int k2, int freq_scale, int alter_scale, bool strict) {
  if (k0 < 1 || k2 <= k0 || k2 > 64) return 0;
  return freq_scale > 0 ? master_scaled(master, k0, k2, freq_scale, strict)
                        : master_linear(master, k0, k2, alter_scale);
}

int sbr_derived_tables(sbr_band_tables* t, const uint8_t* master, int n_master, int xover, int noise_bands) {
  if (n_master <= 0 || xover >= n_master) return 1;
  t->n_high = n_master - xover;
  for (int k = 0; k <= t->n_high; ++k) t->high[k] = master[k + xover];
  t->kx = t->high[0];
  t->n_low = (t->n_high + 1) / 2;
  int minus = t->n_high & 1;
  // Pairing from the top keeps the highest edge and leaves an odd band alone at the bottom: 5 high
  // bands give the low edges high[0], high[1], high[3], high[5].
  for (int k = 0; k <= t->n_low; ++k) t->low[k] = t->high[k == 0 ? 0 : 2 * k - minus];
  int nq = 1;
  if (noise_bands != 0) {
    nq = nint(noise_bands * std::log(double(t->high[t->n_high]) / t->kx) / std::log(2.0));
    if (nq < 1) nq = 1;
  }
  t->n_noise_wanted = nq;
  if (nq > SBR_MAX_NOISE_BANDS) nq = SBR_MAX_NOISE_BANDS;
  t->n_noise = nq;
  int i = 0;
  for (int k = 0; k <= nq; ++k) {
    // The last divisor is 1, so the noise table ends on the top low edge. Splitting 7 low bands
    // into 3 picks the low edges 0, 2, 4, 7.
    if (k > 0) i += (t->n_low - i) / (nq + 1 - k);
    t->noise[k] = t->low[i];
  }
  return 0;
}

int sbr_patches(const uint8_t* master, int n_master, int kx, int m, int fs, uint8_t* bands, uint8_t* start) {
  int k0 = master[0];
  int goal = nint(2.048e6 / fs);
  int k = n_master;
  if (goal < kx + m) {
    k = 0;
    for (int i = 0; i < n_master && master[i] < goal; i++) k = i + 1;
  }
  int msb = k0, usb = kx, n = 0, sb;
  int guard = 0;
  do {
    int j = k + 1, odd;
    do {
      j--;
      sb = master[j];
      // Adding odd makes the upward shift, sb - k0 + odd, an even number of channels, and the loop
      // bound keeps a patch's source above channel 0.
      odd = (sb - 2 + k0) % 2;
    } while (sb > k0 - 1 + msb - odd && j > 0);
    int w = sb - usb > 0 ? sb - usb : 0;
    if (n < SBR_MAX_PATCHES) {
      bands[n] = uint8_t(w);
      start[n] = uint8_t(k0 - odd - w);
    }
    if (w > 0) {
      usb = sb;
      msb = sb;
      n++;
    } else {
      // An empty patch is not counted, so its slot is overwritten; raising msb to kx lets the next
      // round reach a higher edge.
      msb = kx;
    }
    // Once a patch ends within 3 channels of the goal edge, the search moves on to the top of the
    // master table.
    if (master[k] - sb < 3) k = n_master;
  } while (sb != kx + m && ++guard < 64 && n < SBR_MAX_PATCHES);
  if (n > 1 && bands[n - 1] < 3) n--;
  return n;
}

}   // namespace sbr
