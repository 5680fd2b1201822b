// The SBR encoder's analysis tools and envelope estimation in floating point, as they were computed
// before the encoder went over to integers and with the rules changed since (the noise floor of a band
// without a tonality measure, the noise floor's code value, the compensation beside a tone): the
// reference the integer forms are compared with, frame by frame, on the same tonality quotas, energies
// and grids.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sbrenc.h"

namespace sbrenc_float_ref {

// Recomputes in floating point, from what the integer channel was fed, its tone detection, inverse
// filtering levels, noise floor and band energies. tools_open copies the set-up once, and
// tools_frame then runs the three detectors for each frame in a fixed order, since the noise floor
// reads the filtering levels and the tone flag just computed. Each detector carries history
// between frames, so frames must be passed in sequence. envelope_estimate stands apart: it keeps
// no state and reads the spans and tone flags of the integer channel itself. The small value
// functions turn levels and energies into code values.
constexpr int BANDS = aacenc::SBR_QMF_BANDS;
constexpr int MAX_BANDS = aacenc::SBR_MAX_BANDS;
constexpr int MAX_NOISE = aacenc::SBR_MAX_NOISE;

// ---- missing harmonics ----

struct mh_detector {
  int n_bands;
  // Zero in a guide means that no tone is being followed in the band; otherwise the next threshold
  // is scaled from it.
  float guide_diff[MAX_BANDS], guide_orig[MAX_BANDS];
  // Holds the tones found in the last frame, before the gating that decides what is signalled.
  uint8_t prev_detect[MAX_BANDS];
  int8_t prev_comp[MAX_BANDS];
  uint8_t detect[MAX_BANDS];
  int8_t comp[MAX_BANDS];
  int any;
  int prev_transient;
};

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Geometric mean over arithmetic mean: quotas 1 and 4 give 2 / 2.5 = 0.8. A channel without a
// source (255) counts as zero, and the 1e-6 floor keeps its logarithm finite. An empty or all-zero
// range returns 1, that is, flat.
inline float flatness(const float* q, const uint8_t* map, int lo, int hi) {
  double sum = 0, logs = 0;
  int n = 0;
  for (int k = lo; k < hi; ++k) {
    int c = map != nullptr ? map[k] : k;
    double v = c == 255 ? 0.0 : q[c];
    sum += v;
    logs += std::log2(v > 1e-6 ? v : 1e-6);
    ++n;
  }
  if (n == 0) return 1.0f;
  double a = sum / n, g = std::exp2(logs / n);
  return a > 0 && a > g ? static_cast<float>(g / a) : 1.0f;
}

// Looks for tones segment by segment, with the guides passed from one segment to the next, then
// thins out adjacent finds, works out the compensation of their neighbours and gates both by the
// previous frame. The caller passes at most 4 segments, the rows of diffs.
inline void mh_detect(mh_detector* d, const float (*quota)[BANDS], int segments, const uint8_t* source,
                      const uint8_t* edges, int n_bands, int transient) {
  constexpr float DIFF_MAX = 20.0f, GUIDE_MIN = 1.26f, TONE_MAX = 15.0f, NEIGHBOUR_FLAT = 1.0f / 15.0f;
  constexpr float SFM_SBR_MIN = 0.3f, SFM_ORIG_MAX = 0.1f;
  struct band_peak {
    float quota;
    int chan;
    int seg;
  };
  if (n_bands > MAX_BANDS) n_bands = MAX_BANDS;
  d->n_bands = n_bands;
  const bool tran = transient != 0 || d->prev_transient != 0;
  uint8_t found[MAX_BANDS] = {};
  band_peak peak[MAX_BANDS] = {};
  float diffs[4][MAX_BANDS];
  for (int s = 0; s < segments; ++s) {
    const float* q = quota[s];
    float* diff = diffs[s];
    for (int b = 0; b < n_bands; ++b) {
      float orig = 0, sbr = 0;
      for (int k = edges[b]; k < edges[b + 1]; ++k) {
        if (q[k] > orig) orig = q[k];
        if (source[k] != 255 && q[source[k]] > sbr) sbr = q[source[k]];
      }
      // A source peak below 1 is treated as 1, so a tiny divisor cannot blow up the difference.
      diff[b] = sbr < 1.0f ? orig : orig / sbr;
    }
    // Needs a loop of its own, because the test of one-channel bands reads the difference of the
    // band above.
    for (int b = 0; b < n_bands; ++b) {
      const int lo = edges[b], hi = edges[b + 1];
      int strongest = lo;
      for (int k = lo; k < hi; ++k)
        if (q[k] > q[strongest]) strongest = k;
      const float top = q[strongest];
      bool det = false;
      // A followed tone has to reach only half its last difference: a guide of 30 gives a
      // threshold of 15. On a miss the guide drops to 1.26, and so does the next threshold, since
      // half of it is clamped up again.
      float thr = d->guide_diff[b] == 0 ? DIFF_MAX : clampf(0.5f * d->guide_diff[b], GUIDE_MIN, DIFF_MAX);
      if (diff[b] > thr) {
        det = true;
        d->guide_diff[b] = diff[b];
      } else if (d->guide_diff[b] != 0) {
        d->guide_diff[b] = GUIDE_MIN;
      }
      if (d->guide_orig[b] != 0) {
        // A guide of 20 asks for a peak above 6, while one of 60 would ask for 18 and is held to
        // 15. Unlike the difference guide, this one stays as it is on a miss.
        float t = clampf(0.3f * d->guide_orig[b], GUIDE_MIN, TONE_MAX);
        if (top > t) {
          det = true;
          d->guide_orig[b] = top;
        }
      }
      // Reached only when neither guide confirmed a tone, so this is where one can start on its
      // peak alone.
      if (!det && top > TONE_MAX) {
        bool fresh;
        // Flatness says nothing about a single channel, so the neighbours' differences decide
        // instead; the highest band cannot start a tone this way.
        if (hi - lo == 1) {
          bool flat_above = b + 1 < n_bands && diff[b + 1] < NEIGHBOUR_FLAT;
          bool flat_below = b > 0 && diff[b - 1] < NEIGHBOUR_FLAT;
          fresh = b + 1 < n_bands && (b == 0 ? flat_above : flat_above || flat_below);
        } else {
          // A tone starts where the source range is noise-like while the original range is peaky.
          fresh = flatness(q, source, lo, hi) > SFM_SBR_MIN && flatness(q, nullptr, lo, hi) < SFM_ORIG_MAX;
        }
        if (fresh) {
          det = true;
          d->guide_diff[b] = diff[b];
          d->guide_orig[b] = top;
        }
      }
      if (det) {
        found[b] = 1;
        // Keeps the segment with the strongest peak, whose quotas and differences the compensation
        // below uses.
        if (top > peak[b].quota) peak[b] = {top, strongest, s};
      }
    }
  }
  // Two finds less than two channels apart are taken as one tone, and the weaker is dropped; on a
  // tie the upper band goes. Clearing found at once keeps a dropped band out of the next pair.
  for (int b = 0; b + 1 < n_bands; ++b) {
    if (!found[b] || !found[b + 1] || std::abs(peak[b].chan - peak[b + 1].chan) >= 2) continue;
    int weak = peak[b].quota < peak[b + 1].quota ? b : b + 1;
    int other = weak == b ? b + 1 : b;
    // Continuity outweighs strength up to a factor of 2: a band at 30 that had the tone last frame
    // beats a new one at 50, as 60 >= 50.
    if (d->prev_detect[weak] && !d->prev_detect[other] && 2 * peak[weak].quota >= peak[other].quota) weak = other;
    found[weak] = 0;
    d->guide_diff[weak] = d->guide_orig[weak] = 0;
  }
  // beside a tone: by the octaves of the neighbour's difference in the tone's segment, from its
  // quarter-log2 rounded half up, at most 2
  int8_t comp[MAX_BANDS] = {};
  for (int b = 0; b < n_bands; ++b) {
    if (!found[b]) continue;
    const int k = peak[b].chan;
    const float* q = quota[peak[b].seg];
    const float* diff = diffs[peak[b].seg];
    const bool middle = b > 0 && b + 1 < n_bands;
    auto steps = [&](int nb) {
      int l4 = diff[nb] > 0 ? static_cast<int>(std::floor(4.0 * std::log2(diff[nb]))) : -48;
      int m = (std::abs(l4) + 2) / 4;
      return m > 2 ? 2 : m;
    };
    auto weak_pair = [&](int nb) { return 0.75 * diff[b] * diff[nb] < 1.0; };
    // The band below is compensated when the tone sits on the shared edge and spills more than a
    // tenth of its peak across it, or when the product of both differences is under 4/3. The sign
    // tells the side: negative below the tone, positive above. Where two tones flank a band, the
    // upper tone writes last.
    if (b > 0 && ((k == edges[b] && !found[b - 1] && 0.1f * peak[b].quota < q[k - 1]) || (middle && weak_pair(b - 1))))
      comp[b - 1] = static_cast<int8_t>(-steps(b - 1));
    if (b + 1 < n_bands &&
        ((k == edges[b + 1] - 1 && !found[b + 1] && k + 1 < BANDS && 0.1f * peak[b].quota < q[k + 1]) ||
         (middle && weak_pair(b + 1))))
      comp[b + 1] = static_cast<int8_t>(steps(b + 1));
  }
  d->any = 0;
  for (int b = 0; b < n_bands; ++b) {
    // Without a transient in this frame or the last, a tone is signalled only from the second
    // frame in which it is found.
    d->detect[b] = static_cast<uint8_t>(found[b] && (tran || d->prev_detect[b]));
    d->comp[b] = tran || d->prev_comp[b] != 0 ? comp[b] : 0;
    d->any |= d->detect[b];
    if (!found[b]) d->guide_diff[b] = d->guide_orig[b] = 0;
    // Stores the raw find, not the gated one; otherwise a tone in a steady signal could never pass
    // the gate.
    d->prev_detect[b] = found[b];
    d->prev_comp[b] = comp[b];
  }
  d->prev_transient = transient;
}

// ---- inverse filtering ----

struct invf_band {
  int prev_region_sbr, prev_region_orig;
  double hist_orig[3], hist_sbr[3], hist_strong_orig[3], hist_strong_sbr[3];
};

struct invf_detector {
  int n_strongest;
  // Points to the parameters of the integer channel, which must outlive this detector.
  const aacenc::sbr_invf_params* params;
  int n_bands;
  uint8_t borders[MAX_NOISE + 1];
  invf_band band[MAX_NOISE];
};

// Counts the ascending borders at or below x, so a value equal to a border belongs to the region
// above it; the result runs from 0 to n.
inline int region_of(int32_t x, const int32_t* borders, int n) {
  int r = 0;
  while (r < n && x >= borders[r]) ++r;
  return r;
}

// Widens the previous region by one on both sides so that the result does not flicker. With
// borders 10 and 20 and previous region 1, the values 9 to 20 stay in it, 21 moves up and 8 moves
// down. The copy holds at most 4 borders.
inline int region_hyst(int32_t x, const int32_t* base, int n, int prev) {
  int32_t b[4];
  for (int i = 0; i < n; ++i) b[i] = base[i];
  if (prev > 0) b[prev - 1] -= 1;
  if (prev < n) b[prev] += 1;
  return region_of(x, b, n);
}

// The weights add up to 1 and favour h[2], where push3 puts the newest value.
inline double smooth3(const double* h) { return 0.125 * h[0] + 0.375 * h[1] + 0.5 * h[2]; }

inline void push3(double* h, double v) {
  h[0] = h[1];
  h[1] = h[2];
  h[2] = v;
}

// Quarter-log2 relative to 2^31, within -128 to -1: 1 gives -124, and anything below 1 gives -128.
inline int32_t ld4_of(double v) {
  if (v < 1) return -128;
  if (v >= 2147483647.0) return -1;
  return static_cast<int32_t>(std::floor(4.0 * std::log2(v))) - 124;
}

// A quota of 1 is 2048 in Q11, giving -80 and so 0 dB; a quota of 4 gives 6, and zero ends at -36.
inline int32_t quota_db(double q) { return (ld4_of(q * 2048.0) + 80) * 3 / 4; }

inline double segment_mean(const float (*quota)[BANDS], int s0, int s1, int k, const uint8_t* map) {
  int src = map != nullptr ? map[k] : k;
  if (src == 255) return 0;
  double sum = 0;
  for (int s = s0; s < s1; ++s) sum += quota[s][src];
  return sum / (s1 - s0);
}

// Channels without a source are left out of the count too, so they do not pull the mean down; with
// none left the result is 0.
inline double band_mean(const float (*quota)[BANDS], int s0, int s1, int lo, int hi, const uint8_t* map) {
  double sum = 0;
  int cnt = 0;
  for (int k = lo; k < hi; ++k) {
    int src = map != nullptr ? map[k] : k;
    if (src == 255) continue;
    for (int s = s0; s < s1; ++s) sum += quota[s][src];
    ++cnt;
  }
  return cnt > 0 ? sum / (cnt * (s1 - s0)) : 0;
}

inline double band_quota(const float (*quota)[BANDS], int s0, int s1, int lo, int hi, const uint8_t* map,
                         bool largest) {
  if (!largest) return band_mean(quota, s0, s1, lo, hi, map);
  double best = 0;
  // With a tone present the strongest channel stands for the band, where an average would dilute
  // it.
  for (int k = lo; k < hi; ++k) best = std::max(best, band_mean(quota, s0, s1, k, k + 1, map));
  return best;
}

// Averages segments start to stop - 1, which must not be empty, smooths the band means over three
// frames and looks up the level by the regions of source and original, corrected by that of the
// energy.
inline void invf_detect(invf_detector* d, const float (*quota)[BANDS], const float* energy, const uint8_t* source,
                        int start, int stop, int transient, uint8_t* levels) {
  const aacenc::sbr_invf_params& p = *d->params;
  double nrg = 0;
  for (int s = start; s < stop; ++s) nrg += energy[s];
  nrg /= stop - start;
  const int re = region_of((ld4_of(nrg) + 192) * 3 / 8, p.borders_nrg, 4);
  for (int b = 0; b < d->n_bands; ++b) {
    invf_band& st = d->band[b];
    const int lo = d->borders[b], hi = d->borders[b + 1];
    double orig[BANDS], sbr[BANDS];
    int n_orig = 0, n_sbr = 0;
    for (int k = lo; k < hi; ++k) {
      orig[n_orig++] = segment_mean(quota, start, stop, k, nullptr);
      if (source[k] != 255) sbr[n_sbr++] = segment_mean(quota, start, stop, k, source);
    }
    auto mean = [](const double* v, int n) {
      double s = 0;
      for (int i = 0; i < n; ++i) s += v[i];
      return n > 0 ? s / n : 0;
    };
    push3(st.hist_orig, band_mean(quota, start, stop, lo, hi, nullptr));
    push3(st.hist_sbr, band_mean(quota, start, stop, lo, hi, source));
    std::sort(orig, orig + n_orig);
    std::sort(sbr, sbr + n_sbr);
    int so = std::min(n_orig, d->n_strongest), ss = std::min(n_sbr, d->n_strongest);
    push3(st.hist_strong_orig, mean(orig + n_orig - so, so));
    push3(st.hist_strong_sbr, mean(sbr + n_sbr - ss, ss));
    // The previous regions come from the last frame and are replaced only after both lookups.
    int ro = region_hyst(quota_db(smooth3(st.hist_orig)), p.borders_orig, 4, st.prev_region_orig);
    int rs = region_hyst(quota_db(smooth3(st.hist_sbr)), p.borders_sbr, 4, st.prev_region_sbr);
    st.prev_region_orig = ro;
    st.prev_region_sbr = rs;
    int level = (transient ? p.table_tran[rs][ro] : p.table[rs][ro]) + p.nrg_comp[re];
    levels[b] = static_cast<uint8_t>(level < 1 ? 0 : level);
  }
}

// ---- noise floor ----

struct noise_floor {
  int n_bands;
  uint8_t borders[MAX_NOISE + 1];
  double max_level;
  double offset_factor[MAX_NOISE];
  double weight;
  int invf_threshold;
  // Oldest level first, newest in row 3.
  float hist[4][MAX_NOISE];
  int hist_valid;
};

// The estimator on the integer one's noise bands, with the levels of its set-up from the dB values.
inline void nf_create(noise_floor* nf, const aacenc::sbr_noise_floor& bands, int max_level_db, int offset_db,
                      int speech) {
  std::memset(nf, 0, sizeof(*nf));
  nf->n_bands = bands.n_bands;
  std::memcpy(nf->borders, bands.borders, sizeof(nf->borders));
  nf->weight = speech ? 1.0 : 0.25;
  nf->invf_threshold = speech ? 1 : 2;
  // Three dB double the level: a limit of 6 dB gives 0.25 * 4 = 1. Only a negative offset has an
  // effect below.
  nf->max_level = 0.25 * std::pow(2.0, max_level_db / 3.0);
  for (double& f : nf->offset_factor) f = offset_db < 0 ? std::pow(2.0, offset_db / 3.0) : 1.0;
}

inline void nf_estimate(noise_floor* nf, const aacenc::sbr_frame_info* fi, const float (*quota)[BANDS],
                        const uint8_t* source, int harmonics, int transient, int start, const uint8_t* invf_levels,
                        float (*levels)[MAX_NOISE]) {
  for (int e = 0; e < fi->n_noise; ++e) {
    // A single noise envelope averages two segments; with two, each takes one segment.
    int s0 = fi->n_noise == 1 ? start : start + e;
    int s1 = fi->n_noise == 1 ? start + 2 : start + e + 1;
    for (int b = 0; b < nf->n_bands; ++b) {
      const int lo = nf->borders[b], hi = nf->borders[b + 1];
      double orig = band_quota(quota, s0, s1, lo, hi, nullptr, harmonics != 0);
      double sbr = band_quota(quota, s0, s1, lo, hi, source, harmonics != 0);
      // a band without a tonality measure in either (both below 3 in Q11) is taken as 2^(20/3) in both
      if (orig * 2048 >= 3 || sbr * 2048 >= 3) {
        orig = std::max(orig, 1.0);
        sbr = std::max(sbr, 1.0);
      } else {
        orig = sbr = 208064 / 2048.0;
      }
      double level = 1;
      // With weight 0.25, source 80 and original 10 the level is 2, which becomes 2 / 40 = 0.05
      // below. Weak inverse filtering resets it to 1 first.
      if (!harmonics) level = std::max(1.0, nf->weight * sbr / orig);
      if (invf_levels[b] <= nf->invf_threshold) level = 1;
      level = level / 4 < orig ? level / (4 * orig) : 1.0;
      level = std::min(level * nf->offset_factor[b], nf->max_level);
      // Filling the whole history makes the smoothed result equal the current level, as the
      // weights add up to 1, so nothing from before a transient leaks in.
      if (nf->hist_valid == 0 || transient != 0)
        for (int h = 0; h < 4; ++h) nf->hist[h][b] = static_cast<float>(level);
      for (int h = 0; h < 3; ++h) nf->hist[h][b] = nf->hist[h + 1][b];
      nf->hist[3][b] = static_cast<float>(level);
      double sm = 0.0585786 * nf->hist[0][b] + 0.2 * nf->hist[1][b] + 0.3414214 * nf->hist[2][b] + 0.4 * nf->hist[3][b];
      levels[e][b] = static_cast<float>(sm);
    }
    // Set after the band loop, so that every band has its history filled in the first pass.
    nf->hist_valid = 1;
  }
}

// floor((18 - floor(4 log2 level)) / 4), at most 30: the code value of the level (a quarter of the
// noise-to-tonal ratio) whose decoded 2^(6 - value) is the ratio.
inline int noise_value(double level) {
  // A level of 0.25 gives -8 and so 26 / 4, floored to 6; zero takes -128 and ends at the limit of
  // 30.
  int l4 = level > 0 ? static_cast<int>(std::floor(4.0 * std::log2(level))) : -128;
  int q = static_cast<int>(std::floor((18 - std::max(l4, -128)) / 4.0));
  return q > 30 ? 30 : q;
}

// ---- envelope ----

inline bool holds_harmonic(const aacenc::sbr_channel& ch, const aacenc::sbr_freq_tables& ft, int high_res, int j) {
  // Flags are kept per high-resolution band, so a low-resolution band holds a tone if one of the
  // high bands starting inside it does.
  if (high_res) return ch.mh.detect[j] != 0;
  for (int b = 0; b < ft.n_high; ++b)
    if (ft.high[b] >= ft.low[j] && ft.high[b] < ft.low[j + 1] && ch.mh.detect[b]) return true;
  return false;
}

inline double slot_energy(const aacenc::sbr_channel& ch, int row, int band) {
  return std::ldexp(static_cast<double>(ch.slot_nrg[row][band]), -ch.nrg_exp[row < 8 ? 0 : 1]);
}

// The band energies of the channel's frame on the integer estimate's spans, channels and flags.
inline void envelope_estimate(const aacenc::sbr_enc& enc, const aacenc::sbr_channel& ch, double (*out)[64]) {
  const aacenc::sbr_freq_tables& ft = enc.ft;
  const aacenc::sbr_frame_info* fi = &ch.fgen.info;
  for (int e = 0; e < fi->n_env; ++e) {
    const uint8_t* tab = fi->freq_res[e] ? ft.high : ft.low;
    int nb = fi->freq_res[e] ? ft.n_high : ft.n_low;
    int s0 = 0, s1 = 0;
    aacenc::sbr_envelope_span(fi, e, &s0, &s1);
    for (int j = 0; j < nb; ++j) {
      const int lo = aacenc::sbr_band_first_channel(tab, j, fi->freq_res[e]), hi = tab[j + 1];
      double sum = 0;
      for (int s = s0; s < s1; ++s)
        for (int k = lo; k < hi; ++k) sum += slot_energy(ch, s, k);
      int cnt = 2 * (s1 - s0) * (hi - lo);
      double mean = cnt > 0 ? sum * 1.36 / cnt : 0;
      // A band with a tone takes its strongest channel's energy times a share set by the band's
      // width, not the mean over all channels. The test for a non-empty span also guards the
      // division.
      if (ch.mh.any && s1 > s0 && holds_harmonic(ch, ft, fi->freq_res[e], j)) {
        double best = 0;
        for (int k = lo; k < hi; ++k) {
          double c = 0;
          for (int s = s0; s < s1; ++s) c += slot_energy(ch, s, k);
          best = c > best ? c : best;
        }
        int width = tab[j + 1] - tab[j];
        double share = width == 1 ? 1.0 : (width == 2 ? 0.5 : 0.398);
        mean = best * 1.36 / (2 * (s1 - s0)) * share;
      }
      out[e][j] = static_cast<float>(mean);
    }
  }
}

inline int env_value(double energy, int fine) {
  int top = fine ? 127 : 63;
  // Energy 1024 is 16 times 64 and gives 4, or 8 in fine steps; 64 and below give 0.
  int q = energy > 64.0 ? static_cast<int>(std::lround((fine ? 2.0 : 1.0) * std::log2(energy / 64.0))) : 0;
  return q < 0 ? 0 : (q > top ? top : q);
}

inline int ld4(double x) { return static_cast<int>(std::floor(4.0 * std::log2(x > 1e-12 ? x : 1e-12))); }

// Snaps the size of r to the nearest allowed step, the smaller on a tie, and shifts it around the
// centre: in fine steps 10 becomes 8 and gives 16, -10 gives 8, and 0 gives 12.
inline int balance_from(int r, int fine) {
  static const int FINE[] = {0, 2, 4, 6, 8, 12, 16, 20, 24};
  static const int COARSE[] = {0, 2, 4, 8, 12};
  const int* set = fine ? FINE : COARSE;
  int n = fine ? 9 : 5;
  int m = std::abs(r), b = set[0];
  for (int i = 1; i < n; ++i)
    if (std::abs(set[i] - m) < std::abs(b - m)) b = set[i];
  int centre = set[n - 1];
  return (centre + (r > 0 ? b : -b)) / 2;
}

inline int coupled_balance(double left, double right, int fine) {
  int a = fine ? 2 : 1;
  // Adding 2 before the floor rounds to nearest. Left 4 against right 1 gives 8 quarter-octaves,
  // so r is 4 fine or 2 coarse.
  int r = static_cast<int>(std::floor((a * (ld4(left) - ld4(right)) + 2) / 4.0));
  return balance_from(r, fine);
}

// The three tools of one channel, fed what the integer ones were fed.
struct channel_tools {
  invf_detector invf;
  mh_detector mh;
  noise_floor nf;
  uint8_t invf_mode[MAX_NOISE];
  float noise_lvl[2][MAX_NOISE];
};

inline void tools_open(channel_tools* t, const aacenc::sbr_enc& enc, const aacenc::sbr_channel& ch) {
  // Zeroed guides and histories make the first frame start without a followed tone or a valid
  // noise history.
  std::memset(t, 0, sizeof(*t));
  t->invf.n_strongest = ch.invf.n_strongest;
  t->invf.params = ch.invf.params;
  t->invf.n_bands = ch.invf.n_bands;
  std::memcpy(t->invf.borders, ch.invf.borders, sizeof(t->invf.borders));
  t->mh.n_bands = ch.mh.n_bands;
  nf_create(&t->nf, ch.nf, enc.cfg.noise_max_level, enc.cfg.noise_floor_offset, enc.cfg.speech);
}

// One frame of the channel's tools on its quotas, energies, grid and transient flags.
inline void tools_frame(channel_tools* t, const aacenc::sbr_enc& enc, const aacenc::sbr_channel& ch) {
  float quota[4][BANDS];
  // The integer quotas are in Q11, so 2048 becomes 1.0.
  for (int s = 0; s < 4; ++s)
    for (int k = 0; k < BANDS; ++k) quota[s][k] = static_cast<float>(ch.quota[s][k] / 2048.0);
  float energy[4];
  for (int s = 0; s < 4; ++s) energy[s] = static_cast<float>(ch.seg_nrg[s]);
  // All three tools work on segments 1 and 2, but each takes a different transient flag. This call
  // and the next must precede nf_estimate, which reads invf_mode and mh.any.
  invf_detect(&t->invf, quota, energy, enc.source_chan, 1, 3, ch.tran_mark_next, t->invf_mode);
  mh_detect(&t->mh, &quota[1], 2, enc.source_chan, enc.ft.high, enc.ft.n_high, ch.tran_flag);
  nf_estimate(&t->nf, &ch.fgen.info, quota, enc.source_chan, t->mh.any, ch.tran_mark_this, 1, t->invf_mode,
              t->noise_lvl);
}

}   // namespace sbrenc_float_ref
