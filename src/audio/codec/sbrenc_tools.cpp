// SBR encoder analysis tools on the tonality quotas: the inverse-filtering detector, the missing-
// harmonics detector and the noise-floor estimator.
//
// Missing harmonics: tonal components of the input's high band that the decoder's transposition of
// the low band would not reproduce. A band is flagged when its strongest tonality quota stands far
// above that of the channels its transposed content comes from, when it follows a tone found in the
// segment before, or when a new strong tone sits in noise-like surroundings; the bands beside a flagged
// one get an envelope compensation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "sbrenc.h"

namespace aacenc {

namespace {

// Tonality quotas (predicted over unpredicted energy, Q11) of the detector's thresholds.
constexpr s32 Q11_ONE = 2048;
constexpr s32 DIFF_MAX = 40960;           // 20.0: the quota difference that finds a tone without a guide
constexpr s32 GUIDE_MIN = 2580;           // 1.26: the lowest threshold a guide gives
constexpr s32 TONE_MAX = 30720;           // 15.0: the quota of a new tone
constexpr s32 NEIGHBOUR_FLAT = 137;       // 1/15
constexpr s32 SFM_SBR_MIN = 0x26666680;   // 0.3 (Q31): the transposed band is noise-like...
constexpr s32 SFM_ORIG_MAX = 0xcccccd0;   // 0.1 (Q31): ...where the input's is peaky

s32 clamp32(s32 v, s32 lo, s32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// 2^(-k/4) in Q15 for the low two bits of a quarter-log2.
constexpr s32 POW2_QUARTERS[4] = {32767, 27554, 23170, 19484};

// Spectral flatness of quotas (Q31): the geometric over the arithmetic mean, the geometric mean from
// the quarter-log2 levels; 1 for a flat or empty band.
s32 flatness(const s32* q, const uint8_t* map, int lo, int hi) {
  s64 sum = 0, logs = 0;
  int n = 0;
  for (int k = lo; k < hi; ++k) {
    int c = map != nullptr ? map[k] : k;
    s32 v = c == 255 ? 0 : q[c];
    sum += v;
    logs -= fx_ld4(v);
    ++n;
  }
  if (n == 0) return MAX_32;
  const s32 a = static_cast<s32>(sum / n);
  const s32 m = static_cast<s32>(logs / n);
  const s32 g = m >> 2 >= 31 ? 0 : (POW2_QUARTERS[m & 3] << 16) >> (m >> 2);
  return a > 0 && a > g ? fx_div(g, a) : MAX_32;
}

struct band_peak {
  s32 quota;   // strongest quota of the band over the frame's segments
  int chan;
  int seg;   // the segment it lies in
};

// Steps (at most 2) the envelope beside a tone is lowered by: the octaves of that band's tonality
// difference (Q11) from 1, rounded.
int compensation_steps(s32 diff) {
  const int m = (std::abs(fx_ld4(diff) + 80) + 2) / 4;
  return m > 2 ? 2 : m;
}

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

void sbrenc_mh_detect(sbr_mh_detector* d, const s32 (*quota)[SBR_QMF_BANDS], int segments, const uint8_t* source,
                      const uint8_t* edges, int n_bands, int transient) {
  if (n_bands > SBR_MAX_BANDS) n_bands = SBR_MAX_BANDS;
  if (n_bands != d->n_bands) sbrenc_mh_reset(d, n_bands);
  const bool tran = transient != 0 || d->prev_transient != 0;
  uint8_t found[SBR_MAX_BANDS] = {};
  band_peak peak[SBR_MAX_BANDS] = {};
  s32 diffs[4][SBR_MAX_BANDS];
  if (segments > 4) segments = 4;
  for (int s = 0; s < segments; ++s) {
    const s32* q = quota[s];
    s32* diff = diffs[s];
    for (int b = 0; b < n_bands; ++b) {
      s32 orig = 0, sbr = 0;
      for (int k = edges[b]; k < edges[b + 1]; ++k) {
        if (q[k] > orig) orig = q[k];
        if (source[k] != 255 && q[source[k]] > sbr) sbr = q[source[k]];
      }
      diff[b] = sbr < Q11_ONE ? orig : sat32(static_cast<s64>(orig) * Q11_ONE / sbr);
    }
    for (int b = 0; b < n_bands; ++b) {
      const int lo = edges[b], hi = edges[b + 1];
      int strongest = lo;
      for (int k = lo; k < hi; ++k)
        if (q[k] > q[strongest]) strongest = k;
      const s32 top = q[strongest];
      bool det = false;
      s32 thr = d->guide_diff[b] == 0 ? DIFF_MAX : clamp32(d->guide_diff[b] / 2, GUIDE_MIN, DIFF_MAX);
      if (diff[b] > thr) {
        det = true;
        d->guide_diff[b] = diff[b];
      } else if (d->guide_diff[b] != 0) {
        d->guide_diff[b] = GUIDE_MIN;
      }
      if (d->guide_orig[b] != 0) {
        s32 t = clamp32(static_cast<s32>(static_cast<s64>(d->guide_orig[b]) * 3 / 10), GUIDE_MIN, TONE_MAX);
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
        if (top > peak[b].quota) peak[b] = {top, strongest, s};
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
  // The tone's leakage into a neighbouring band is taken off that band's envelope, by the octaves of
  // the neighbour's tonality difference in the tone's segment: below a tone at its band's lowest
  // channel (above one at its highest) when that band is not flagged and the channel beside the tone
  // holds a tenth of its quota; beside a band between the first and the last when the two bands'
  // differences, times 0.75, multiply to less than 1.
  int8_t comp[SBR_MAX_BANDS] = {};
  for (int b = 0; b < n_bands; ++b) {
    if (!found[b]) continue;
    const int k = peak[b].chan;
    const s32* q = quota[peak[b].seg];
    const s32* diff = diffs[peak[b].seg];
    const bool middle = b > 0 && b + 1 < n_bands;
    auto weak_pair = [&](int nb) { return 3 * static_cast<s64>(diff[b]) * diff[nb] < s64{4} * Q11_ONE * Q11_ONE; };
    if (b > 0 && ((k == edges[b] && !found[b - 1] && peak[b].quota < static_cast<s64>(q[k - 1]) * 10) ||
                  (middle && weak_pair(b - 1))))
      comp[b - 1] = static_cast<int8_t>(-compensation_steps(diff[b - 1]));
    if (b + 1 < n_bands && ((k == edges[b + 1] - 1 && !found[b + 1] && k + 1 < SBR_QMF_BANDS &&
                             peak[b].quota < static_cast<s64>(q[k + 1]) * 10) ||
                            (middle && weak_pair(b + 1))))
      comp[b + 1] = static_cast<int8_t>(compensation_steps(diff[b + 1]));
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

// The length-3 smoothing over frames (0.125, 0.375, 0.5 of the oldest to the newest).
s32 smooth3(const s32* h) {
  return static_cast<s32>((static_cast<s64>(h[0]) + 3 * static_cast<s64>(h[1]) + 4 * static_cast<s64>(h[2])) >> 3);
}

void push3(s32* h, s32 v) {
  h[0] = h[1];
  h[1] = h[2];
  h[2] = v;
}

// A quota (Q11) in the detector's dB-like units: three quarters of its quarter-log2, plus 80,
// truncated toward zero.
s32 quota_db(s32 q) { return (fx_ld4(q) + 80) * 3 / 4; }

// Mean quota of the band [lo, hi) over the segments [s0, s1) and its channels (those with a source,
// the channel itself without a map), truncated.
s32 band_mean(const s32 (*quota)[SBR_QMF_BANDS], int s0, int s1, int lo, int hi, const uint8_t* map) {
  s64 sum = 0;
  int cnt = 0;
  for (int k = lo; k < hi; ++k) {
    int src = map != nullptr ? map[k] : k;
    if (src == 255) continue;
    for (int s = s0; s < s1; ++s) sum += quota[s][src];
    ++cnt;
  }
  return cnt > 0 ? static_cast<s32>(sum / (cnt * (s1 - s0))) : 0;
}

// The band's quota: the mean, or the largest channel's mean over the segments.
s32 band_quota(const s32 (*quota)[SBR_QMF_BANDS], int s0, int s1, int lo, int hi, const uint8_t* map, bool largest) {
  if (!largest) return band_mean(quota, s0, s1, lo, hi, map);
  s32 best = 0;
  for (int k = lo; k < hi; ++k) best = std::max(best, band_mean(quota, s0, s1, k, k + 1, map));
  return best;
}

s32 mean_of(const s32* v, int n) {
  s64 s = 0;
  for (int i = 0; i < n; ++i) s += v[i];
  return n > 0 ? static_cast<s32>(s / n) : 0;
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

void sbrenc_invf_detect(sbr_invf_detector* d, const s32 (*quota)[SBR_QMF_BANDS], const s32* energy,
                        const uint8_t* source, int start, int stop, int transient, uint8_t* levels) {
  const sbr_invf_params& p = *d->params;
  const s32 nrg = mean_of(energy + start, stop - start);
  // a quiet frame needs less inverse filtering: the energy's region lowers the level
  const int re = region_of((fx_ld4(nrg) + 192) * 3 / 8, p.borders_nrg, 4);
  for (int b = 0; b < d->n_bands; ++b) {
    sbr_invf_band& st = d->band[b];
    const int lo = d->borders[b], hi = d->borders[b + 1];
    s32 orig[SBR_QMF_BANDS], sbr[SBR_QMF_BANDS];
    int n_orig = 0, n_sbr = 0;
    for (int k = lo; k < hi; ++k) {
      orig[n_orig++] = band_mean(quota, start, stop, k, k + 1, nullptr);
      if (source[k] != 255) sbr[n_sbr++] = band_mean(quota, start, stop, k, k + 1, source);
    }
    push3(st.hist_orig, band_mean(quota, start, stop, lo, hi, nullptr));
    push3(st.hist_sbr, band_mean(quota, start, stop, lo, hi, source));
    shell_sort(orig, n_orig);
    shell_sort(sbr, n_sbr);
    int so = std::min(n_orig, d->n_strongest), ss = std::min(n_sbr, d->n_strongest);
    push3(st.hist_strong_orig, mean_of(orig + n_orig - so, so));
    push3(st.hist_strong_sbr, mean_of(sbr + n_sbr - ss, ss));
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

namespace {

// 2^(r/3) in Q30 for r = 0, 1, 2.
constexpr s32 POW2_THIRDS[3] = {1073741824, 1352829926, 1704458901};

// 2^(t/3) / 2^drop in Q31, saturated at 1.0 (t in thirds of an octave).
s32 pow2_thirds_q31(s32 t, int drop) {
  const s32 q = sbr_floor_div(t, 3);
  const int sh = q - drop + 1;   // from the Q30 table value to Q31
  const s32 m = POW2_THIRDS[t - 3 * q];
  if (sh >= 1) return MAX_32;
  return sh <= -31 ? 0 : m >> -sh;
}

// Q31 product rounded to nearest, so that a factor of 1.0 - 2^-31 leaves a value as it was.
s32 mul_q31r(s32 a, s32 b) { return sat32((static_cast<s64>(a) * b + (s64{1} << 30)) >> 31); }

// A band whose input and transposed quotas both lie below this (Q11) has no tonality to measure: it is
// silent, or too weak for the predictor. Both are then taken as tonal, 2^(20/3) (20 dB), so that its
// floor stays low; a band with a measure takes each quota as at least 1.
constexpr s32 NF_QUOTA_MIN = 3;
constexpr s32 NF_QUOTA_SILENT = 208064;

// The length-4 smoothing over frames, Q31 taps from the oldest to the newest.
constexpr s32 SMOOTH4[4] = {125796586, 429496730, 733196874, 858993459};

}   // namespace

int sbrenc_nf_create(sbr_noise_floor* nf, s32 max_level_db, s32 offset_db, const uint8_t* low, int n_low,
                     s32 noise_bands, int speech) {
  std::memset(nf, 0, sizeof(*nf));
  nf->weight = speech ? MAX_32 : 0x20000000;   // 1.0 or 0.25
  nf->invf_threshold = speech ? 1 : 2;
  nf->max_level = pow2_thirds_q31(max_level_db, 2);
  for (s32& f : nf->offset_factor) f = offset_db < 0 ? pow2_thirds_q31(offset_db, 0) : MAX_32;
  return sbrenc_nf_bands(nf, low, n_low, noise_bands);
}

void sbrenc_nf_estimate(sbr_noise_floor* nf, const sbr_frame_info* fi, const s32 (*quota)[SBR_QMF_BANDS],
                        const uint8_t* source, int harmonics, int transient, int start, const uint8_t* invf_levels,
                        s32 (*levels)[SBR_MAX_NOISE]) {
  for (int e = 0; e < fi->n_noise; ++e) {
    int s0 = fi->n_noise == 1 ? start : start + e;
    int s1 = fi->n_noise == 1 ? start + 2 : start + e + 1;
    for (int b = 0; b < nf->n_bands; ++b) {
      // with a harmonic in the frame the strongest channel's tonality sets the floor, lower
      const int lo = nf->borders[b], hi = nf->borders[b + 1];
      s32 orig = band_quota(quota, s0, s1, lo, hi, nullptr, harmonics != 0);
      s32 sbr = band_quota(quota, s0, s1, lo, hi, source, harmonics != 0);
      if (orig >= NF_QUOTA_MIN || sbr >= NF_QUOTA_MIN) {
        orig = std::max(orig, Q11_ONE);
        sbr = std::max(sbr, Q11_ONE);
      } else {
        orig = sbr = NF_QUOTA_SILENT;
      }
      s32 level = Q11_ONE;
      if (!harmonics) level = std::max(Q11_ONE, mul_q31r(sat32(static_cast<s64>(sbr) * Q11_ONE / orig), nf->weight));
      if (invf_levels[b] <= nf->invf_threshold) level = Q11_ONE;
      // the noise-to-tonal ratio level / (4 orig), at most 1
      s32 ratio = level < static_cast<s64>(orig) * 4 ? sat32((static_cast<s64>(level) << 29) / orig) : MAX_32;
      ratio = std::min(mul_q31r(ratio, nf->offset_factor[b]), nf->max_level);
      // a transient frame's floor is not smoothed with the frames before the attack
      if (nf->hist_valid == 0 || transient != 0)
        for (int h = 0; h < 4; ++h) nf->hist[h][b] = ratio;
      for (int h = 0; h < 3; ++h) nf->hist[h][b] = nf->hist[h + 1][b];
      nf->hist[3][b] = ratio;
      s64 sm = s64{1} << 30;
      for (int h = 0; h < 4; ++h) sm += static_cast<s64>(SMOOTH4[h]) * nf->hist[h][b];
      levels[e][b] = sat32(sm >> 31);
    }
    nf->hist_valid = 1;
  }
}

// ---- levels in log steps -------------------------------------------------------------------------

namespace {

// 2^(i/8) at 2^62 for i = 1..7, rounded up: the mantissa steps of the eighth-octave log.
constexpr uint64_t EIGHTH_STEPS[7] = {0x45cae0f1f545eb74, 0x4c1bf828c6dc54b8, 0x52ff6b54d8a89c76, 0x5a827999fcef3243,
                                      0x62b39508aa836d6f, 0x6ba27e656b4eb57b, 0x75606373ee921c98};

}   // namespace

s32 sbr_log2_8(uint64_t v) {
  if (v == 0) v = 1;
  const int n = 63 - __builtin_clzll(v);
  const uint64_t m = n <= 62 ? v << (62 - n) : v >> 1;
  s32 q = 0;
  while (q < 7 && m >= EIGHTH_STEPS[q]) ++q;
  return 8 * n + q;
}

}   // namespace aacenc
