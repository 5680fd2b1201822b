// Scalefactor estimation and the nonuniform quantiser: form factors, a first scalefactor per band from
// its threshold, a bounded distortion search around it, the 60-step range limit and the quantised
// spectrum. Powers are read from compile-time tables; no floating point runs here.
#include <cstring>

#include "aacenc_huff.h"
#include "aacenc_internal.h"
#include "aacenc_tabgen.h"

namespace aacenc {

namespace {

using namespace tabgen;

// round(2^19 sqrt((32 + i + 0.5) / 128)): square root of a normalised top byte.
constexpr std::array<s32, 96> make_sqrt_ff() {
  std::array<s32, 96> t{};
  for (int i = 0; i < 96; ++i) t[i] = cx_round(524288.0 * cx_sqrt((32 + i + 0.5) / 128.0));
  return t;
}
constexpr auto SQRT_FF = make_sqrt_ff();

// 2^31 / sqrt(w) for widths w = 4 (i + 1).
constexpr std::array<s32, 128> make_inv_sqrt_width() {
  std::array<s32, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = cx_q(1.0 / cx_sqrt(4.0 * (i + 1)), 31);
  return t;
}
constexpr auto INV_SQRT_WIDTH = make_inv_sqrt_width();

// (m / 2^16)^(3/4) in Q30 for m = 2^15 + 64 i, i = 0..512.
constexpr std::array<s32, 513> make_pow34() {
  std::array<s32, 513> t{};
  // Entry 512 stands for a mantissa of exactly 2^16, which never occurs, but it is needed as the
  // upper interpolation neighbour of entry 511.
  for (int i = 0; i <= 512; ++i) t[i] = cx_q(cx_pow((32768.0 + 64.0 * i) / 65536.0, 0.75), 30);
  return t;
}
constexpr auto POW34 = make_pow34();

// 2^(k/16) in Q30.
constexpr std::array<s32, 16> make_pow2_16() {
  std::array<s32, 16> t{};
  for (int k = 0; k < 16; ++k) t[k] = cx_q(cx_exp2(k / 16.0), 30);
  return t;
}
constexpr auto POW2_16 = make_pow2_16();

// 2^(k/4) in Q30.
constexpr s32 POW2_4[4] = {cx_q(1.0, 30), cx_q(cx_exp2(0.25), 30), cx_q(cx_exp2(0.5), 30), cx_q(cx_exp2(0.75), 30)};

// q^(4/3) with 13 fractional bits, q = 0..8191.
constexpr std::array<u32, MAX_QUANT + 1> make_pow43() {
  std::array<u32, MAX_QUANT + 1> t{};
  for (int q = 0; q <= MAX_QUANT; ++q) t[q] = static_cast<u32>(cx_round(cx_pow(q, 4.0 / 3.0) * 8192.0));
  return t;
}
constexpr auto POW43 = make_pow43();

// Being below one half, this biases rounding toward zero: a scaled magnitude of 1.58 becomes 1 and
// 1.60 becomes 2.
constexpr s32 ROUND_OFFSET = 26568;   // 0.4054 with 16 fractional bits

}   // namespace

int aacenc_scf_bits(int delta) {
  // The 60-step limit is applied only at the end of aacenc_estimate_scalefactors, so the searches
  // before it can ask for larger differences; these are priced as a step of 60.
  if (delta < -60) delta = -60;
  if (delta > 60) delta = 60;
  return scf_len(delta);
}

// sqrt(|x| / 2^31) * 2^23 from the normalised top byte.
static s32 sqrt_ff(s32 x) {
  u32 t = static_cast<u32>(x < 0 ? -static_cast<s64>(x) : x);
  if (t == 0) return 0;
  // A magnitude of 2^31 would give a top byte of 128 and an index past the end of SQRT_FF.
  if (t > 0x7fffffffu) t = 0x7fffffffu;
  // The shift must be even so that its square root is a whole shift: scaling by 2^(2k) here is
  // undone by the final >> k. It leaves the top byte in 32..127, matching the 96 table entries.
  int k = (clz32(t) - 1) / 2;
  u32 n = t << (2 * k);
  int top = static_cast<int>(n >> 24);
  if (top < 32) top = 32;
  return (SQRT_FF[top - 32] << 4) >> k;
}

// Computes (t / 2^31)^(3/4) * 2^(-3s/16) and rounds it with ROUND_OFFSET. The magnitude is split
// into a 16-bit mantissa M in [2^15, 2^16) and an exponent, the mantissa power is interpolated
// from POW34, and the exponents are added in sixteenths. For t = 2^30 and s = -16 the mantissa
// gives 0.5946 and X is 48, a factor of 8, so 4.757 rounds to 5.
static inline s32 quant_value(u32 t, s32 s) {
  if (t == 0) return 0;
  int L = 31 - clz32(t);
  int p = L - 15;
  u32 M = p >= 0 ? t >> p : t << -p;
  int idx = static_cast<int>((M - 32768u) >> 6);
  int fr = static_cast<int>(M & 63);
  s64 A = POW34[idx] + (((static_cast<s64>(POW34[idx + 1]) - POW34[idx]) * fr) >> 6);
  s32 X = 12 * (p - 15) - 3 * s;
  // The arithmetic shift rounds down, so F stays in 0..15 even when X is negative.
  s32 I = X >> 4;
  s32 F = X & 15;
  int sh = 44 - I;
  if (sh <= 0) return 32767;
  if (sh >= 63) return 0;
  uint64_t prod = static_cast<uint64_t>(A) * static_cast<uint64_t>(POW2_16[F]);
  uint64_t y16 = prod >> sh;
  uint64_t q = (y16 + ROUND_OFFSET) >> 16;
  return q > 32767 ? 32767 : static_cast<s32>(q);
}

// q^(4/3) * 2^(s/4) * 2^31, the reconstruction of a quantised magnitude in spectrum units.
static inline s64 dequant_value(s32 q, s32 s) {
  if (q == 0) return 0;
  if (q > MAX_QUANT) q = MAX_QUANT;
  uint64_t prod = static_cast<uint64_t>(POW43[q]) * static_cast<uint64_t>(POW2_4[s & 3]);
  // Q13 times Q30 is Q43, so 12 bits go to reach the 2^31 scale, while s >> 2 carries the whole
  // powers of two. For q = 5 and s = -16 the result is 8.55 / 16, or 0.534 * 2^31.
  int sh = (s >> 2) - 12;
  if (sh >= 0) {
    // Saturates at 2^62 instead of shifting bits out; the caller only needs an error large enough
    // to hit its own cap.
    if (sh > 2 || (prod >> (62 - sh)) != 0) return static_cast<s64>(1) << 62;
    return static_cast<s64>(prod << sh);
  }
  if (sh <= -63) return 0;
  return static_cast<s64>(prod >> -sh);
}

// Returns the largest magnitude, which can be as high as 32767 and so above MAX_QUANT; it is up to
// the caller to compare it with the codable range. The cap also keeps both signs within s16.
s32 aacenc_quantise_lines(s32 scf, int n, const s32* spectrum, s16* out) {
  s32 mx = 0;
  for (int i = 0; i < n; ++i) {
    s32 v = spectrum[i];
    u32 t = static_cast<u32>(v < 0 ? -static_cast<s64>(v) : v);
    s32 q = quant_value(t, scf);
    if (q > mx) mx = q;
    out[i] = static_cast<s16>(v < 0 ? -q : q);
  }
  return mx;
}

// Quantises and reconstructs each line at this scalefactor and sums the squared errors. The result
// is on the same scale as the band thresholds it is compared with, and saturates at MAX_32.
s32 aacenc_calc_sfb_dist(const s32* spectrum, int n, s32 scf) {
  s64 dist = 0;
  for (int i = 0; i < n; ++i) {
    s32 v = spectrum[i];
    s64 t = v < 0 ? -static_cast<s64>(v) : v;
    s32 q = quant_value(static_cast<u32>(t), scf);
    s64 d = t - dequant_value(q, scf);
    if (d < 0) d = -d;
    // The cap keeps d * d below 2^62, so neither the square nor the running sum can overflow 64
    // bits.
    if (d > 0x7fffffff) d = 0x7fffffff;
    dist += (d * d) >> 31;
    if (dist > MAX_32) return MAX_32;
  }
  return static_cast<s32>(dist);
}

s32 aacenc_quantise_spectrum(int sfb_cnt, int sfb_per_group, int max_sfb_per_group, const s32* sfb_offset,
                             const s16* scf, s32 global_gain, const s32* spectrum, s16* quant) {
  s32 mx = 0;
  // Lines of bands from max_sfb_per_group upward are not visited below, so they rely on this
  // clear.
  std::memset(quant, 0, sizeof(s16) * FRAME_LEN);
  for (int g = 0; g < sfb_cnt; g += sfb_per_group) {
    for (int k = 0; k < max_sfb_per_group; ++k) {
      int b = g + k;
      int off = sfb_offset[b];
      // The stored entries are distances below the global gain, so the subtraction recovers the
      // absolute scalefactor that the estimation chose.
      s32 m = aacenc_quantise_lines(global_gain - scf[b], sfb_offset[b + 1] - off, spectrum + off, quant + off);
      if (m > mx) mx = m;
    }
  }
  return mx;
}

void aacenc_calc_form_factor(s32 (*form_factor)[MAX_GROUPED_SFB], s32 (*n_lines)[MAX_GROUPED_SFB],
                             psy_out_channel* psy_ch[], int n_channels) {
  for (int c = 0; c < n_channels; ++c) {
    psy_out_channel* p = psy_ch[c];
    for (int b = 0; b < MAX_GROUPED_SFB; ++b) {
      // Bands at or below their threshold keep these values: a form factor of 1, so that a
      // logarithm of it stays defined, and no lines.
      form_factor[c][b] = 1;
      n_lines[c][b] = 0;
    }
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group) {
      for (int k = 0; k < p->max_sfb_per_group; ++k) {
        int b = g + k;
        if (p->sfb_energy[b] <= p->sfb_threshold[b]) continue;
        int w = p->sfb_offset[b + 1] - p->sfb_offset[b];
        s32 ff = 0;
        for (int i = p->sfb_offset[b]; i < p->sfb_offset[b + 1]; ++i) ff = add_sat(ff, sqrt_ff(p->mdct_spectrum[i]));
        form_factor[c][b] = ff;
        // The table has one entry per four lines, so other widths round down; widths under 4 use
        // the first entry and widths over 512 the last.
        int wi = w / 4 - 1;
        if (wi < 0) wi = 0;
        if (wi > 127) wi = 127;
        // This is the fourth root of the mean line energy, and the shift by 8 below brings it to
        // the 2^23 scale of ff. Their quotient estimates how many lines matter: with energy as the
        // sum of squares, 16 equal lines give 16, while a single nonzero line among 16 gives 2.
        s32 e = fx_sqrt(qmul(fx_sqrt(p->sfb_energy[b]), INV_SQRT_WIDTH[wi]));
        s32 d = e >> 8;
        n_lines[c][b] = d > 0 ? ff / d : 0;
      }
    }
  }
}

namespace {

// A computed constant part has been divided by 4, so it can never equal this marker.
constexpr s32 PE_UNSET = MIN_32;
// Bounds the accumulated change across both assimilation passes, not the cost of a single move.
constexpr s32 MAX_PE_CHANGE = 10;

}   // namespace

// The band's PE per line at scalefactor s (in 80/7 units), from its constant part.
static s32 band_pe_per_line(scf_band& b, s32 s) {
  // Cached on first use; energy and ff must therefore stay unchanged for the life of the band
  // record.
  if (b.const_part == PE_UNSET) b.const_part = (fx_ld4(b.energy) - fx_ld4(b.ff) - 21) / 4;
  s32 p = 8 * b.const_part - 3 * s;
  // Below 24 the cost falls only half as fast: a value of 20 becomes 20, but 10 becomes 15.
  if (p < 24) p = (p + 21) >> 1;
  return p;
}

// The band's PE at scalefactor s.
static s32 band_pe(scf_band& b, s32 s) {
  return static_cast<s32>(static_cast<s64>(band_pe_per_line(b, s)) * b.n_lines * 7 / 80);
}

// Neighbouring valid bands of a in coding order (-1 when none).
static void neighbours(const s16* sf, const int* order, int count, int pos, int* left, int* right) {
  *left = -1;
  *right = -1;
  for (int i = pos - 1; i >= 0; --i)
    if (sf[order[i]] != SCF_INVALID) {
      *left = order[i];
      break;
    }
  for (int i = pos + 1; i < count; ++i)
    if (sf[order[i]] != SCF_INVALID) {
      *right = order[i];
      break;
    }
}

// Lowers single scalefactors toward their neighbours where the distortion drops for a small PE cost.
void aacenc_assimilate_single_scf(s16* sf, scf_band* bands, const int* order, int count, s32* running) {
  bool success;
  // A success restarts the scan from the first band, since its neighbours now see a new value; the
  // guard ends this after 64 passes.
  int guard = 0;
  do {
    success = false;
    for (int pos = 0; pos < count && !success; ++pos) {
      int a = order[pos];
      if (sf[a] == SCF_INVALID) continue;
      int l, r;
      neighbours(sf, order, count, pos, &l, &r);
      if (l < 0 && r < 0) continue;
      // A band at either end has one neighbour, which then stands in for both sides.
      if (l < 0) l = r;
      if (r < 0) r = l;
      scf_band& b = bands[a];
      s32 sa = sf[a], sl = sf[l], sr = sf[r];
      s32 lo = sl < sr ? sl : sr;
      if (lo < b.lower) lo = b.lower;
      // A band is searched again only if a neighbour moved or the running total has dropped since
      // its last visit; otherwise the outcome would be the same.
      bool fresh = sl != b.last_left || sr != b.last_right;
      if (!(lo < sa && (fresh || *running < b.last_pe_change))) continue;
      // Entries are coded as global gain minus scalefactor, so the coded difference from left to
      // current is left minus current.
      s32 base = band_pe(b, sa) + aacenc_scf_bits(sl - sa) + aacenc_scf_bits(sa - sr);
      bool recording = true;
      for (s32 t = sa - 1; t > lo; --t) {
        if (t >= b.smallest_tried) continue;
        s32 change = *running + band_pe(b, t) + aacenc_scf_bits(sl - t) + aacenc_scf_bits(t - sr) - base;
        if (change < MAX_PE_CHANGE) {
          s32 d = aacenc_calc_sfb_dist(b.spec, b.width, t);
          if (d < b.dist) {
            sf[a] = static_cast<s16>(t);
            b.dist = d;
            success = true;
            *running = change;
          }
          // Recording stops at the first level refused on cost, so that this level and those below
          // it can be retried when the running total is lower.
          if (recording) b.smallest_tried = t;
        } else {
          recording = false;
        }
      }
      b.last_left = sl;
      b.last_right = sr;
      b.last_pe_change = *running;
    }
  } while (success && ++guard < 64);
}

// Lowers runs of neighbouring scalefactors together to one level where that pays.
void aacenc_assimilate_multiple_scf(s16* sf, scf_band* bands, const int* order, int count, s32* running) {
  s32 mx = -32768, mn = 32767;
  for (int i = 0; i < count; ++i) {
    s16 v = sf[order[i]];
    if (v == SCF_INVALID) continue;
    if (v > mx) mx = v;
    if (v < mn) mn = v;
  }
  if (mx < mn) return;
  // Goes from the highest level down to the minimum, so each step builds on runs already lowered
  // at the levels above.
  for (s32 t = mx - 1; t >= mn; --t) {
    int pos = 0;
    while (pos < count) {
      // a run: consecutive positions whose valid members all exceed t
      while (pos < count && sf[order[pos]] != SCF_INVALID && sf[order[pos]] <= t) ++pos;
      if (pos >= count) break;
      int start = pos;
      bool any = false, allowed = true;
      // Invalid bands do not break a run, because they are coded as a repeat of the previous value
      // and cost no step of their own.
      while (pos < count && (sf[order[pos]] == SCF_INVALID || sf[order[pos]] > t)) {
        int b = order[pos];
        if (sf[b] != SCF_INVALID) {
          any = true;
          if (bands[b].lower > t) allowed = false;
        }
        ++pos;
      }
      int end = pos;   // exclusive
      // One member whose lower limit lies above t rules out the whole run, as all members must
      // share the level.
      if (!any || !allowed) continue;
      s16 copy[MAX_GROUPED_SFB];
      for (int i = 0; i < count; ++i) copy[order[i]] = sf[order[i]];
      for (int i = start; i < end; ++i)
        if (copy[order[i]] != SCF_INVALID) copy[order[i]] = static_cast<s16>(t);
      // scalefactor bits of the valid pairs touching the run, before and after
      int first = start, last = end - 1;
      while (first > 0 && sf[order[first - 1]] == SCF_INVALID) --first;
      // Includes the nearest valid band outside the run, since the step across the boundary
      // changes too. Lowering a lone 64 between two 60s to 60 replaces two steps of 4 by two of 0.
      if (first > 0) --first;
      while (last + 1 < count && sf[order[last + 1]] == SCF_INVALID) ++last;
      if (last + 1 < count) ++last;
      s32 bit_change = 0;
      int prev = -1;
      for (int i = first; i <= last; ++i) {
        int b = order[i];
        if (sf[b] == SCF_INVALID) continue;
        if (prev >= 0) bit_change += aacenc_scf_bits(copy[prev] - copy[b]) - aacenc_scf_bits(sf[prev] - sf[b]);
        prev = b;
      }
      // the run's PE change, summed over its lines before the one scaling
      s64 pe_change = 0;
      for (int i = start; i < end; ++i) {
        int b = order[i];
        if (sf[b] == SCF_INVALID) continue;
        pe_change +=
            static_cast<s64>(band_pe_per_line(bands[b], t) - band_pe_per_line(bands[b], sf[b])) * bands[b].n_lines;
      }
      // Scaling once after the sum avoids a truncation error for each band.
      pe_change = pe_change * 7 / 80;
      s32 total = *running + bit_change + static_cast<s32>(pe_change);
      if (total >= MAX_PE_CHANGE) continue;
      s64 old_sum = 0, new_sum = 0;
      s32 new_dist[MAX_GROUPED_SFB];
      bool ok = true;
      for (int i = start; i < end && ok; ++i) {
        int b = order[i];
        if (sf[b] == SCF_INVALID) continue;
        new_dist[b] = aacenc_calc_sfb_dist(bands[b].spec, bands[b].width, t);
        if (new_dist[b] > bands[b].thr) ok = false;
        old_sum += bands[b].dist;
        new_sum += new_dist[b];
      }
      // No member may exceed its threshold, and the run's total distortion must strictly fall;
      // single bands may still get worse within their threshold.
      if (!ok || new_sum >= old_sum) continue;
      for (int i = start; i < end; ++i) {
        int b = order[i];
        if (sf[b] == SCF_INVALID) continue;
        sf[b] = static_cast<s16>(t);
        bands[b].dist = new_dist[b];
      }
      *running = total;
    }
  }
}

void aacenc_estimate_scalefactors(psy_out_channel* psy_ch[], s16 (*scf)[MAX_GROUPED_SFB], s32* global_gain,
                                  const s32 (*form_factor)[MAX_GROUPED_SFB], const s32 (*n_lines)[MAX_GROUPED_SFB],
                                  int n_channels, int level, const s32* min_scf) {
  for (int c = 0; c < n_channels; ++c) {
    psy_out_channel* p = psy_ch[c];
    s16* sf = scf[c];
    scf_band bands[MAX_GROUPED_SFB];
    int order[MAX_GROUPED_SFB];
    int count = 0;
    for (int b = 0; b < MAX_GROUPED_SFB; ++b) sf[b] = SCF_INVALID;
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group) {
      for (int k = 0; k < p->max_sfb_per_group; ++k) {
        int b = g + k;
        // Gathers the active bands in coding order, skipping the tail of each group, so both
        // assimilation passes can step across group borders.
        order[count++] = b;
        const s32* spec = p->mdct_spectrum + p->sfb_offset[b];
        int n = p->sfb_offset[b + 1] - p->sfb_offset[b];
        s32 m = 0;
        for (int i = 0; i < n; ++i) {
          s32 a = abs_sat(spec[i]);
          if (a > m) m = a;
        }
        s32 thr = p->sfb_threshold[b];
        if (m <= 0 || p->sfb_energy[b] <= thr) continue;
        s32 s = ((fx_ld4(thr) + 11 - (fx_ld4(form_factor[c][b]) + 32)) * 8) / 12;
        // Keeps the peak line within the quantiser's range. With fx_ld4 as four times the log2 of
        // a Q31 fraction, the peak quantises to about 2^12.75, or 6889, below MAX_QUANT.
        s32 lower = fx_ld4(m) - 68;
        if (s < lower) s = lower;
        if (s < min_scf[c]) s = min_scf[c];
        if (lower < min_scf[c]) lower = min_scf[c];
        scf_band& band = bands[b];
        band = scf_band{
            spec,   n,      thr,   p->sfb_energy[b], form_factor[c][b], n_lines[c][b], lower, 0, 32767, PE_UNSET,
            0x7fff, 0x7fff, MAX_32};
        if (level >= 1) {
          s32 d = aacenc_calc_sfb_dist(spec, n, s);
          s32 thr08 = static_cast<s32>((static_cast<s64>(thr) * 4) / 5);
          // The first guess is too coarse when its distortion exceeds 1.25 times the threshold.
          // Distortion does not grow steadily with the step, so up to three coarser steps are
          // tried before one finer step, and the least distorted is kept.
          if (static_cast<s64>(d) * 4 / 5 > thr) {
            s32 best = s, best_d = d, last_d = d;
            for (int t = s + 1; t <= s + 3 && static_cast<s64>(last_d) * 4 / 5 > thr; ++t) {
              last_d = aacenc_calc_sfb_dist(spec, n, t);
              if (last_d < best_d) {
                best_d = last_d;
                best = t;
              }
            }
            if (static_cast<s64>(best_d) * 4 / 5 > thr && s > lower) {
              s32 dd = aacenc_calc_sfb_dist(spec, n, s - 1);
              band.smallest_tried = s - 1;
              if (dd < best_d) {
                best_d = dd;
                best = s - 1;
              }
            }
            s = best;
            band.dist = best_d;
          } else {
            // There is room to spare, so the coarsest of the next three steps is taken whose
            // distortion stays under 1.25 times this limit. With a threshold of 1000 and d = 600,
            // a distortion of 740 passes (592 < 600) and 760 does not.
            s32 limit = d < thr08 ? d : thr08;
            s32 choice = s, choice_d = d;
            for (int t = s + 1; t <= s + 3; ++t) {
              s32 dd = aacenc_calc_sfb_dist(spec, n, t);
              if (static_cast<s64>(dd) * 4 / 5 < limit) {
                band.smallest_tried = choice + 1;
                choice = t;
                choice_d = dd;
              }
            }
            s = choice;
            band.dist = choice_d;
          }
        }
        if (s > 32767) s = 32767;
        sf[b] = static_cast<s16>(s);
      }
    }
    if (level >= 2) {
      s32 running = 0;
      aacenc_assimilate_single_scf(sf, bands, order, count, &running);
      aacenc_assimilate_multiple_scf(sf, bands, order, count, &running);
    }

    // limit the range to 60 steps and code the entries relative to the global gain
    s32 mn = 32767, mx = -32768;
    bool any = false;
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group)
      for (int k = 0; k < p->max_sfb_per_group; ++k) {
        s16 v = sf[g + k];
        if (v == SCF_INVALID) continue;
        any = true;
        if (v < mn) mn = v;
        if (v > mx) mx = v;
      }
    // With no band above its threshold the channel is coded as silence, and the spectrum is
    // cleared to match.
    if (!any) {
      global_gain[c] = 0;
      for (int b = 0; b < MAX_GROUPED_SFB; ++b) sf[b] = 0;
      std::memset(p->mdct_spectrum, 0, sizeof(s32) * FRAME_LEN);
      continue;
    }
    // Bands above the limit are lowered, which refines their step, instead of raising the lowest.
    // With a minimum of -30 and a maximum of 50 the gain becomes 30, and the stored entries run
    // from 0 to 60.
    if (mx > mn + 60) mx = mn + 60;
    global_gain[c] = mx;
    s16 prev = 0;
    for (int g = 0; g < p->sfb_cnt; g += p->sfb_per_group)
      for (int k = 0; k < p->sfb_per_group; ++k) {
        int b = g + k;
        if (k < p->max_sfb_per_group && sf[b] != SCF_INVALID) {
          s32 v = sf[b] > mn + 60 ? mn + 60 : sf[b];
          sf[b] = static_cast<s16>(mx - v);
          prev = sf[b];
        } else {
          // Repeating the previous entry makes the coded difference zero, and the lines are
          // cleared so that the borrowed scalefactor has nothing to quantise.
          sf[b] = prev;
          for (int i = p->sfb_offset[b]; i < p->sfb_offset[b + 1]; ++i) p->mdct_spectrum[i] = 0;
        }
      }
  }
}

}   // namespace aacenc
