// SBR encoder analysis tools on the tonality quotas: the inverse-filtering detector, the missing-
// harmonics detector and the noise-floor estimator.
//
// Missing harmonics: tonal components of the input's high band that the decoder's transposition of
// the low band would not reproduce. A band is flagged when its strongest tonality quota stands far
// above that of the channels its transposed content comes from, when it follows a tone found in the
// segment before, or when a new strong tone sits in noise-like surroundings; the bands beside a flagged
// one get an envelope compensation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "sbrenc.h"

namespace aacenc {

namespace {

// Tonality quotas (predicted over unpredicted energy) of the detector's thresholds.
constexpr float DIFF_MAX = 20.0f;    // quota difference that finds a tone without a guide
constexpr float GUIDE_MIN = 1.26f;   // lowest threshold a guide gives
constexpr float TONE_MAX = 15.0f;    // quota of a new tone
constexpr float NEIGHBOUR_FLAT = 1.0f / 15.0f;
constexpr float SFM_SBR_MIN = 0.3f;    // the transposed band is noise-like...
constexpr float SFM_ORIG_MAX = 0.1f;   // ...where the input's is peaky

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Spectral flatness of quotas: geometric over arithmetic mean (1 for a flat or empty band).
float flatness(const float* q, const uint8_t* map, int lo, int hi) {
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

struct band_peak {
  float quota;   // strongest quota of the band over the frame's segments
  int chan;
};

}   // namespace

void sbrenc_mh_create(sbr_mh_detector* d, int n_bands) {
  std::memset(d, 0, sizeof(*d));
  d->n_bands = n_bands;
}

void sbrenc_mh_reset(sbr_mh_detector* d, int n_bands) {
  int old = d->n_bands;
  if (n_bands == old) return;
  // the bands keep their place counted from the top
  auto shift = [&](auto* v) {
    using T = std::remove_reference_t<decltype(v[0])>;
    T tmp[SBR_MAX_BANDS] = {};
    for (int b = 0; b < n_bands; ++b) {
      int src = b + old - n_bands;
      tmp[b] = src >= 0 && src < old ? v[src] : T{};
    }
    std::memcpy(v, tmp, sizeof(tmp));
  };
  shift(d->guide_diff);
  shift(d->guide_orig);
  shift(d->prev_detect);
  shift(d->prev_comp);
  shift(d->detect);
  shift(d->comp);
  d->n_bands = n_bands;
}

void sbrenc_mh_detect(sbr_mh_detector* d, const float (*quota)[SBR_QMF_BANDS], int segments, const uint8_t* source,
                      const uint8_t* edges, int n_bands, int transient) {
  if (n_bands > SBR_MAX_BANDS) n_bands = SBR_MAX_BANDS;
  if (n_bands != d->n_bands) sbrenc_mh_reset(d, n_bands);
  const bool tran = transient != 0 || d->prev_transient != 0;
  uint8_t found[SBR_MAX_BANDS] = {};
  band_peak peak[SBR_MAX_BANDS] = {};
  for (int s = 0; s < segments; ++s) {
    const float* q = quota[s];
    float diff[SBR_MAX_BANDS];
    for (int b = 0; b < n_bands; ++b) {
      float orig = 0, sbr = 0;
      for (int k = edges[b]; k < edges[b + 1]; ++k) {
        if (q[k] > orig) orig = q[k];
        if (source[k] != 255 && q[source[k]] > sbr) sbr = q[source[k]];
      }
      diff[b] = sbr < 1.0f ? orig : orig / sbr;
    }
    for (int b = 0; b < n_bands; ++b) {
      const int lo = edges[b], hi = edges[b + 1];
      int strongest = lo;
      for (int k = lo; k < hi; ++k)
        if (q[k] > q[strongest]) strongest = k;
      const float top = q[strongest];
      bool det = false;
      float thr = d->guide_diff[b] == 0 ? DIFF_MAX : clampf(0.5f * d->guide_diff[b], GUIDE_MIN, DIFF_MAX);
      if (diff[b] > thr) {
        det = true;
        d->guide_diff[b] = diff[b];
      } else if (d->guide_diff[b] != 0) {
        d->guide_diff[b] = GUIDE_MIN;
      }
      if (d->guide_orig[b] != 0) {
        float t = clampf(0.3f * d->guide_orig[b], GUIDE_MIN, TONE_MAX);
        if (top > t) {
          det = true;
          d->guide_orig[b] = top;
        }
      }
      if (!det && top > TONE_MAX) {
        bool fresh;
        if (hi - lo == 1) {
          bool flat_above = b + 1 < n_bands && diff[b + 1] < NEIGHBOUR_FLAT;
          bool flat_below = b > 0 && diff[b - 1] < NEIGHBOUR_FLAT;
          fresh = b + 1 < n_bands && (b == 0 ? flat_above : flat_above || flat_below);
        } else {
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
        if (top > peak[b].quota) peak[b] = {top, strongest};
      }
    }
  }
  // of two neighbouring tones at nearly the same channel only the stronger is a tone of its own
  for (int b = 0; b + 1 < n_bands; ++b) {
    if (!found[b] || !found[b + 1] || std::abs(peak[b].chan - peak[b + 1].chan) >= 2) continue;
    int weak = peak[b].quota < peak[b + 1].quota ? b : b + 1;
    // a tone between two channels goes on in the band it was flagged in while the two stay within
    // a factor of two, rather than flipping from frame to frame
    int other = weak == b ? b + 1 : b;
    if (d->prev_detect[weak] && !d->prev_detect[other] && 2 * peak[weak].quota >= peak[other].quota) weak = other;
    found[weak] = 0;
    d->guide_diff[weak] = d->guide_orig[weak] = 0;
  }
  int8_t comp[SBR_MAX_BANDS] = {};
  const float* last = quota[segments - 1];
  for (int b = 0; b < n_bands; ++b) {
    if (!found[b]) continue;
    const int k = peak[b].chan;
    // the tone's leakage into the neighbouring band is taken off that band's envelope
    auto steps = [&](int nb) {
      float v = last[edges[nb]] > 0 ? last[edges[nb]] : 1.0f;
      int m = static_cast<int>(std::lround(std::fabs(std::log2(v))));
      return m > 2 ? 2 : m;
    };
    if (k == edges[b] && b > 0 && !found[b - 1] && 0.1f * peak[b].quota < last[k - 1])
      comp[b - 1] = static_cast<int8_t>(-steps(b - 1));
    if (k == edges[b + 1] - 1 && b + 1 < n_bands && !found[b + 1] && k + 1 < SBR_QMF_BANDS &&
        0.1f * peak[b].quota < last[k + 1])
      comp[b + 1] = static_cast<int8_t>(steps(b + 1));
  }
  // without a transient a tone (and a compensation) is sent once it has lasted two frames
  d->any = 0;
  for (int b = 0; b < n_bands; ++b) {
    d->detect[b] = static_cast<uint8_t>(found[b] && (tran || d->prev_detect[b]));
    d->comp[b] = tran || d->prev_comp[b] != 0 ? comp[b] : 0;
    d->any |= d->detect[b];
    if (!found[b]) d->guide_diff[b] = d->guide_orig[b] = 0;
    d->prev_detect[b] = found[b];
    d->prev_comp[b] = comp[b];
  }
  d->prev_transient = transient;
}

// ---- inverse filtering ---------------------------------------------------------------------------

namespace {

const sbr_invf_params INVF_PARAMS[2] = {
    {{1, 10, 14, 19},
     {0, 3, 7, 10},
     {25, 30, 35, 40},
     {-4, -3, -2, -1, 0},
     {{2, 1, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 2, 1, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}},
     {{1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}}},
    {{1, 10, 14, 19},
     {0, 3, 7, 10},
     {25, 30, 35, 40},
     {-4, -3, -2, -1, 0},
     {{2, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}},
     {{2, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}}},
};

// Region of x among ascending borders: 0 below the first, j from border j - 1 on.
int region_of(s32 x, const s32* borders, int n) {
  int r = 0;
  while (r < n && x >= borders[r]) ++r;
  return r;
}

// The same with the borders next to the last frame's region moved 1 outward, so that a value near a
// border does not flip between two regions.
int region_hyst(s32 x, const s32* base, int n, int prev) {
  s32 b[4];
  for (int i = 0; i < n; ++i) b[i] = base[i];
  if (prev > 0) b[prev - 1] -= 1;
  if (prev < n) b[prev] += 1;
  return region_of(x, b, n);
}

double smooth3(const double* h) { return 0.125 * h[0] + 0.375 * h[1] + 0.5 * h[2]; }

void push3(double* h, double v) {
  h[0] = h[1];
  h[1] = h[2];
  h[2] = v;
}

// fx_ld4 of a non-negative value in Q31 units: floor(4 log2(v / 2^31)), -128 below 1.
s32 ld4_of(double v) {
  if (v < 1) return -128;
  if (v >= 2147483647.0) return -1;
  return static_cast<s32>(std::floor(4.0 * std::log2(v))) - 124;
}

// A quota (1.0 = a predictable part as large as the rest) in the detector's dB-like units: three
// quarters of the quarter-log2 of the quota in Q11, plus 80, truncated toward zero.
s32 quota_db(double q) { return (ld4_of(q * 2048.0) + 80) * 3 / 4; }

// Mean quota of a channel over the segments [s0, s1), of the channel itself or of its source (0 without).
double segment_mean(const float (*quota)[SBR_QMF_BANDS], int s0, int s1, int k, const uint8_t* map) {
  int src = map != nullptr ? map[k] : k;
  if (src == 255) return 0;
  double sum = 0;
  for (int s = s0; s < s1; ++s) sum += quota[s][src];
  return sum / (s1 - s0);
}

// Mean quota of the band [lo, hi) over the segments and its channels (those with a source).
double band_mean(const float (*quota)[SBR_QMF_BANDS], int s0, int s1, int lo, int hi, const uint8_t* map) {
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

// The band's quota: the mean, or the largest channel's mean over the segments.
double band_quota(const float (*quota)[SBR_QMF_BANDS], int s0, int s1, int lo, int hi, const uint8_t* map,
                  bool largest) {
  if (!largest) return band_mean(quota, s0, s1, lo, hi, map);
  double best = 0;
  for (int k = lo; k < hi; ++k) best = std::max(best, band_mean(quota, s0, s1, k, k + 1, map));
  return best;
}

}   // namespace

void sbrenc_invf_create(sbr_invf_detector* d, const uint8_t* borders, int n_bands, int n_strongest, int speech) {
  std::memset(d, 0, sizeof(*d));
  d->n_strongest = n_strongest;
  d->params = &INVF_PARAMS[speech ? 1 : 0];
  sbrenc_invf_reset(d, borders, n_bands);
}

void sbrenc_invf_reset(sbr_invf_detector* d, const uint8_t* borders, int n_bands) {
  d->n_bands = std::min(n_bands, SBR_MAX_INVF);
  for (int b = 0; b <= d->n_bands; ++b) d->borders[b] = borders[b];
}

void sbrenc_invf_detect(sbr_invf_detector* d, const float (*quota)[SBR_QMF_BANDS], const float* energy,
                        const uint8_t* source, int start, int stop, int transient, uint8_t* levels) {
  const sbr_invf_params& p = *d->params;
  double nrg = 0;
  for (int s = start; s < stop; ++s) nrg += energy[s];
  nrg /= stop - start;
  // a quiet frame needs less inverse filtering: the energy's region lowers the level
  const int re = region_of((ld4_of(nrg) + 192) * 3 / 8, p.borders_nrg, 4);
  for (int b = 0; b < d->n_bands; ++b) {
    sbr_invf_band& st = d->band[b];
    const int lo = d->borders[b], hi = d->borders[b + 1];
    double orig[SBR_QMF_BANDS], sbr[SBR_QMF_BANDS];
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
    st.max_orig = n_orig > 0 ? orig[n_orig - 1] : 0;
    st.max_sbr = n_sbr > 0 ? sbr[n_sbr - 1] : 0;
    int ro = region_hyst(quota_db(smooth3(st.hist_orig)), p.borders_orig, 4, st.prev_region_orig);
    int rs = region_hyst(quota_db(smooth3(st.hist_sbr)), p.borders_sbr, 4, st.prev_region_sbr);
    st.prev_region_orig = ro;
    st.prev_region_sbr = rs;
    st.mean_nrg = nrg;
    int level = (transient ? p.table_tran[rs][ro] : p.table[rs][ro]) + p.nrg_comp[re];
    levels[b] = static_cast<uint8_t>(level < 1 ? 0 : level);
  }
}

// ---- noise floor ---------------------------------------------------------------------------------

int sbrenc_nf_bands(sbr_noise_floor* nf, const uint8_t* low, int n_low, s32 noise_bands) {
  // log2(k2 / kx) in Q12 by the table of log2(n)
  s32 span = fx_ld2_diff(low[0], low[n_low]);
  s32 n = (noise_bands * span + 2048) >> 12;
  if (n < 1) n = 1;
  if (n > SBR_MAX_NOISE || n > n_low) return 1;
  nf->n_bands = n;
  int i = 0;
  nf->borders[0] = low[0];
  for (int k = 1; k <= n; ++k) {
    i += (n_low - i) / (n + 1 - k);
    nf->borders[k] = low[i];
  }
  return 0;
}

int sbrenc_nf_create(sbr_noise_floor* nf, s32 max_level_db, s32 offset_db, const uint8_t* low, int n_low,
                     s32 noise_bands, int speech) {
  std::memset(nf, 0, sizeof(*nf));
  nf->weight = speech ? 1.0 : 0.25;
  nf->invf_threshold = speech ? 1 : 2;
  nf->max_level = 0.25 * std::pow(2.0, max_level_db / 3.0);
  for (double& f : nf->offset_factor) f = offset_db < 0 ? std::pow(2.0, offset_db / 3.0) : 1.0;
  return sbrenc_nf_bands(nf, low, n_low, noise_bands);
}

void sbrenc_nf_estimate(sbr_noise_floor* nf, const sbr_frame_info* fi, const float (*quota)[SBR_QMF_BANDS],
                        const uint8_t* source, int harmonics, int transient, int start, const uint8_t* invf_levels,
                        float (*levels)[SBR_MAX_NOISE]) {
  for (int e = 0; e < fi->n_noise; ++e) {
    int s0 = fi->n_noise == 1 ? start : start + e;
    int s1 = fi->n_noise == 1 ? start + 2 : start + e + 1;
    for (int b = 0; b < nf->n_bands; ++b) {
      // with a harmonic in the frame the strongest channel's tonality sets the floor, lower
      const int lo = nf->borders[b], hi = nf->borders[b + 1];
      double orig = band_quota(quota, s0, s1, lo, hi, nullptr, harmonics != 0);
      double sbr = band_quota(quota, s0, s1, lo, hi, source, harmonics != 0);
      // both quotas are taken as at least 1, so that a silent band gets the default floor
      orig = std::max(orig, 1.0);
      sbr = std::max(sbr, 1.0);
      double level = 1;
      if (!harmonics) level = std::max(1.0, nf->weight * sbr / orig);
      if (invf_levels[b] <= nf->invf_threshold) level = 1;
      // the noise-to-tonal ratio, at most 1
      level = level / 4 < orig ? level / (4 * orig) : 1.0;
      level = std::min(level * nf->offset_factor[b], nf->max_level);
      // a transient frame's floor is not smoothed with the frames before the attack
      if (nf->hist_valid == 0 || transient != 0)
        for (int h = 0; h < 4; ++h) nf->hist[h][b] = static_cast<float>(level);
      for (int h = 0; h < 3; ++h) nf->hist[h][b] = nf->hist[h + 1][b];
      nf->hist[3][b] = static_cast<float>(level);
      double sm = 0.0585786 * nf->hist[0][b] + 0.2 * nf->hist[1][b] + 0.3414214 * nf->hist[2][b] + 0.4 * nf->hist[3][b];
      levels[e][b] = static_cast<float>(sm);
    }
    nf->hist_valid = 1;
  }
}

}   // namespace aacenc
