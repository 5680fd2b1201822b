// SBR encoder missing-harmonics detection: tonal components of the input's high band that the
// decoder's transposition of the low band would not reproduce. A band is flagged when its strongest
// tonality quota stands far above that of the channels its transposed content comes from, when it
// follows a tone found in the segment before, or when a new strong tone sits in noise-like
// surroundings; the bands beside a flagged one get an envelope compensation.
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

}   // namespace aacenc
