// Image quality by gain and exposure index: the tuning sets' rows mixed by the current AGC index (noise
// filter, sharpness, black level) or EV index (saturation, knee, gamma), the colour matrix from the
// white-balance gains and a saturation, and the tuning text that replaces a set's rows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "aaa.h"
#include "src/image/img_bpc.h"
#include "src/image/img_colour.h"
#include "src/image/img_frame.h"
#include "src/image/img_kernel.h"
#include "src/image/img_shading.h"
#include "src/system/printk.h"

// Holds the picture tuning in iq_sets and turns it, call by call, into DSP settings. around picks
// two neighbouring rows for an index and mix blends them; the adjust functions then scale, ramp or
// step the values and send them on. iq_adj_ctrl carries the ramps and the last matrices and black
// level, so unchanged ones are not sent again unless an update is forced. img_iq_adj_tone has to
// run ahead of the colour functions, since it sets the saturation both of them move towards.
// Tables changed by iq_sets_init or iq_load_text are picked up at the next adjustment.
iq_param_set iq_sets[4];
iq_adj_ctrl_t iq_adj_ctrl;
iq_tone_control iq_tone_ctrl[2];

namespace {

constexpr uint32_t TEXT_LIMIT = 4000;
constexpr int MAX_ROWS = 16, TEXT_NOISE_ROWS = 10, TEXT_CC_ROWS = 5;

// Integer weighted mean, rounded towards zero. The weights must add up to step, which keeps the
// result between lo and hi and so within T: 10 and 20 with weights 3 and 1 of 4 give 50 / 4 = 12.
template <typename T>
T mix(T lo, T hi, uint32_t w_lo, uint32_t w_hi, uint32_t step) {
  return static_cast<T>((static_cast<int64_t>(lo) * w_lo + static_cast<int64_t>(hi) * w_hi) / step);
}

// The two rows around x and their weights; false when x is at or past an end (the row given alone).
bool around(uint32_t x, uint32_t rows, uint32_t* i, uint32_t* w_lo, uint32_t* w_hi) {
  const uint32_t s = IQ_AGC_STEP;
  // An empty table counts as one row, so the caller gets row 0 and not an index of -1.
  if (rows == 0) rows = 1;
  if (x == 0) {
    *i = 0;
    return false;
  }
  // Leaving here at the last row keeps i + 1 inside the table for the blend. With 4 rows, an x of
  // 2.25 steps goes on to give row 2 with weights of 0.75 and 0.25 step. The weights are not
  // written when false is returned.
  if (x >= s * (rows - 1)) {
    *i = rows - 1;
    return false;
  }
  *i = x / s;
  *w_lo = s * (*i + 1) - x;
  *w_hi = x - s * *i;
  return true;
}

// The numbers of a tuning text, in order.
struct number_reader {
  const char* p;
  const char* end;
  bool next(long* v) {
    // Braces and commas count as blanks, so rows can be pasted in as C initialisers.
    auto sep = [](char c) {
      return c == ' ' || c == ',' || c == '{' || c == '}' || c == '\t' || c == '\n' || c == '\r';
    };
    while (p < end && sep(*p)) p++;
    if (p >= end) return false;
    // The number is copied out because strtol needs a terminator and the text is bounded by end
    // alone. A token longer than 31 characters is cut, and its rest is skipped so that it is not
    // read as a second number.
    char buf[32];
    size_t n = 0;
    while (p < end && !sep(*p) && n + 1 < sizeof buf) buf[n++] = *p++;
    while (p < end && !sep(*p)) p++;
    buf[n] = 0;
    *v = strtol(buf, nullptr, 10);
    return true;
  }
};

}   // namespace

void iq_sets_init() { memcpy(iq_sets, iq_sets_build, sizeof iq_sets); }

iq_noise_row iq_noise_at(const iq_param_set& set, uint32_t agc) {
  uint32_t i = 0, wl = 0, wh = 0;
  if (!around(agc, set.noise_rows, &i, &wl, &wh)) return set.noise[i];
  const iq_noise_row &a = set.noise[i], &b = set.noise[i + 1];
  const uint32_t s = IQ_AGC_STEP;
  // Starting from the lower row means that fields not mixed below, such as the resampler pair,
  // keep that row's values instead of being blended.
  iq_noise_row r = a;
  for (int c = 0; c < 3; c++) r.centre[c] = mix<uint8_t>(a.centre[c], b.centre[c], wl, wh, s);
  r.threshold = mix<uint16_t>(a.threshold, b.threshold, wl, wh, s);
  r.alpha_max_pos = mix<uint8_t>(a.alpha_max_pos, b.alpha_max_pos, wl, wh, s);
  r.alpha_max_neg = mix<uint8_t>(a.alpha_max_neg, b.alpha_max_neg, wl, wh, s);
  r.thresh_gradient = mix<uint16_t>(a.thresh_gradient, b.thresh_gradient, wl, wh, s);
  r.bad_pixel = mix<uint8_t>(a.bad_pixel, b.bad_pixel, wl, wh, s);
  r.black_level = mix<int16_t>(a.black_level, b.black_level, wl, wh, s);
  r.yuv_selector = mix<uint8_t>(a.yuv_selector, b.yuv_selector, wl, wh, s);
  r.yuv_value = mix<uint8_t>(a.yuv_value, b.yuv_value, wl, wh, s);
  return r;
}

iq_color_row iq_color_at(const iq_param_set& set, uint32_t ev) {
  uint32_t i = 0, wl = 0, wh = 0;
  if (!around(ev, set.color_rows, &i, &wl, &wh)) return set.color[i];
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&set.color[i]);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&set.color[i + 1]);
  iq_color_row r{};
  auto* o = reinterpret_cast<uint8_t*>(&r);
  // Blending byte by byte requires each field of the row to be one byte wide. A 16-bit field
  // halfway between 255 and 256 would come out as 127, as its two bytes are mixed without a carry.
  for (size_t k = 0; k < sizeof r; k++) o[k] = mix<uint8_t>(a[k], b[k], wl, wh, IQ_AGC_STEP);
  return r;
}

int img_iq_color_matrix(int saturation, uint32_t wb_gains, uint16_t blue_gain, const iq_param_set& set,
                        int16_t matrix[9]) {
  uint32_t red = wb_gains & 0xffff, green = wb_gains >> 16;
  // Green is a divisor below, and a zero in any of the three gains is refused with matrix
  // untouched. With cc_flags at 0 the matrix is left untouched too, but the call succeeds.
  if (red == 0 || green == 0 || blue_gain == 0) {
    printk("\n------ color control error!!-------\n");
    return -1;
  }
  if (set.cc_flags == 0) return 0;
  // Red gain relative to a green of 1024, the scale of the row keys: red 1500 with green 2048
  // gives 750.
  int64_t r = green != 1024 ? int64_t{red} * 1024 / green : red;
  const iq_cc_row* cc = set.cc;
  int64_t m[9];
  // Linear blend on the red gain: with keys 1000 and 2000 and r = 1250, row a weighs 750 and row b
  // 250 of 1000. The tests below call it only with r above a.key and not beyond b.key, so the
  // divisor is not zero.
  auto between = [&](const iq_cc_row& a, const iq_cc_row& b) {
    for (int k = 0; k < 9; k++)
      m[k] = (int64_t{a.matrix[k]} * (b.key - r) + int64_t{b.matrix[k]} * (r - a.key)) / (b.key - a.key);
  };
  auto take = [&](const iq_cc_row& a) {
    for (int k = 0; k < 9; k++) m[k] = a.matrix[k];
  };
  // Rows 0 to 2 are expected in ascending key order; a gain outside their range takes the nearest
  // end row unblended.
  if (r <= cc[0].key)
    take(cc[0]);
  else if (r < cc[1].key)
    between(cc[0], cc[1]);
  else if (r == cc[1].key)
    take(cc[1]);
  else if (r <= cc[2].key)
    between(cc[1], cc[2]);
  else
    take(cc[2]);
  // Rows 3 and 4 are the two ends of the saturation scale, with the gain's matrix in the middle at
  // 128. A saturation of 64 is half row 3 and half m; 192 is 63 parts of m and 64 of row 4, over
  // 127.
  const int s = saturation;
  for (int k = 0; k < 9; k++) {
    int64_t v = m[k];
    if (s <= 0)
      v = cc[3].matrix[k];
    else if (s < 128)
      v = (int64_t{cc[3].matrix[k]} * (128 - s) + m[k] * s) / 128;
    else if (s > 128 && s < 255)
      v = (m[k] * (255 - s) + int64_t{cc[4].matrix[k]} * (s - 128)) / 127;
    else if (s >= 255)
      v = cc[4].matrix[k];
    matrix[k] = static_cast<int16_t>(v);
  }
  return 0;
}

// The rows a text gives replace those of the set; the rest stays. A noise row count of 0 would make
// the interpolation read row -1, one above 16 rows past the table: refused, nothing changed.
int iq_load_text(const char* text, uint32_t length, int mode) {
  if (!text || length >= TEXT_LIMIT) return -1;
  iq_param_set& target = iq_sets[mode == 4 ? IQ_STILL_SET : 0];
  // All edits go to a copy that is stored at the end, so a refused row count leaves the live set
  // whole.
  iq_param_set set = target;
  number_reader in{text, text + length};
  long v = 0;
  for (int k = 0; k < 4; k++) {
    // A text with fewer than four numbers changes nothing, yet returns 0.
    if (!in.next(&v)) return 0;
    if (k == 3) {
      if (v < 1 || v > MAX_ROWS) return -1;
      set.noise_rows = static_cast<uint8_t>(v);
    }
  }
  bool done = false;
  // The text has a fixed layout of ten noise rows of 21 numbers, whatever row count it gave, so
  // cc_flags is the 215th number (4 + 210 before it). With a count above ten, the further rows
  // stay those of the set.
  for (int row = 0; row < TEXT_NOISE_ROWS && !done; row++) {
    iq_noise_row& r = set.noise[row];
    for (int k = 0; k < 21; k++) {
      if (!in.next(&v)) {
        // Running out of numbers is no error: what was read so far, even part of a row, is kept
        // and stored.
        done = true;
        break;
      }
      // Numbers 12 to 19 of a row are read and dropped. The casts wrap and do not clamp: 300 for
      // an 8-bit field becomes 44.
      switch (k) {
        case 0:
        case 1:
        case 2: r.centre[k] = static_cast<uint8_t>(v); break;
        case 3: r.threshold = static_cast<uint16_t>(v); break;
        case 4: r.alpha_max_pos = static_cast<uint8_t>(v); break;
        case 5: r.alpha_max_neg = static_cast<uint8_t>(v); break;
        case 6: r.thresh_gradient = static_cast<uint16_t>(v); break;
        case 7: r.resampler[0] = static_cast<uint8_t>(v); break;
        case 8: r.resampler[1] = static_cast<uint8_t>(v); break;
        case 9: r.bad_pixel = static_cast<uint8_t>(v); break;
        case 10: r.black_level = static_cast<int16_t>(v); break;
        case 11: r.yuv_selector = static_cast<uint8_t>(v); break;
        case 20: r.yuv_value = static_cast<uint8_t>(v); break;
        default: break;
      }
    }
  }
  for (int k = 0; k < 2 && !done; k++) {
    if (!in.next(&v)) {
      done = true;
      break;
    }
    if (k == 0) set.cc_flags = static_cast<uint8_t>(v);
  }
  for (int row = 0; row < TEXT_CC_ROWS && !done; row++) {
    iq_cc_row& r = set.cc[row];
    for (int k = 0; k < 15; k++) {
      if (!in.next(&v)) {
        done = true;
        break;
      }
      if (k == 0) r.key = static_cast<uint16_t>(v);
      if (k == 1) r.key2 = static_cast<uint16_t>(v);
      if (k >= 2 && k < 11) r.matrix[k - 2] = static_cast<int16_t>(v);
    }
  }
  target = set;
  return 0;
}

void iq_mode_factors(uint32_t fps, uint8_t flag, uint16_t noise[2], uint16_t sharp[3]) {
  bool unity = fps == 120 || fps == 60 || (fps == 30 && flag == 1);
  bool reduced = fps == 30 && flag == 0;
  // At other rates the arrays are left as they are, so the caller's static factors stay those of
  // the last rate that matched.
  if (!unity && !reduced) return;
  // Factors are in units of 1/1024: 512 halves a value and 1800 raises it by about three quarters.
  noise[0] = reduced ? 512 : 1024;
  noise[1] = reduced ? 1800 : 1024;
  sharp[0] = sharp[1] = reduced ? 512 : 1024;
  sharp[2] = 1024;
}

namespace {
int g_strength_sent = -1, g_strength_set = -1;   // the bad-pixel strength last sent, and its set
}   // namespace

int img_iq_adj_noise(uint32_t agc, uint8_t set_index) {
  static uint16_t noise_factor[2] = {1024, 1024}, sharp_factor[3] = {1024, 1024, 1024};
  iq_mode_factors(aaa_kernel.frame_rate, aaa_kernel.mode_flag, noise_factor, sharp_factor);
  iq_noise_row row = iq_noise_at(iq_sets[set_index < IQ_STILL_SET ? set_index : 0], agc);
  row.resampler[0] = row.resampler[1] = 0;
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  if (c.debug_print && agc != c.printed_agc) {
    c.printed_agc = agc;
    printk("------  agc_index : %5d, %5d%5d%5d%5d  %5d%5d%5d  %5d%5d %5d %5d %5d%5d", static_cast<int>(agc),
           row.centre[0], row.centre[1], row.centre[2], row.threshold, row.alpha_max_pos, row.alpha_max_neg,
           row.thresh_gradient, row.resampler[0], row.resampler[1], row.bad_pixel, row.black_level, row.yuv_selector,
           row.yuv_value);
  }
  // Scaling by factor and shift: at the reduced setting a centre of 40 becomes 40 * 512 >> 10 = 20
  // and a threshold of 100 becomes 100 * 1800 >> 10 = 175. A factor of 1024 changes nothing.
  cfa_noise_filter_req cfa{1,
                           static_cast<uint8_t>((row.centre[0] * noise_factor[0]) >> 10),
                           static_cast<uint8_t>((row.centre[1] * noise_factor[0]) >> 10),
                           static_cast<uint8_t>((row.centre[2] * noise_factor[0]) >> 10),
                           static_cast<uint16_t>((uint32_t{row.threshold} * noise_factor[1]) >> 10),
                           static_cast<uint16_t>((uint32_t{row.threshold} * noise_factor[1]) >> 10),
                           static_cast<uint16_t>((uint32_t{row.threshold} * noise_factor[1]) >> 10)};
  img_luma_sharpness_t sharp{1,
                             {0, 0, 0, 0, 0, 0},
                             static_cast<uint8_t>((row.alpha_max_pos * sharp_factor[0]) >> 10),
                             static_cast<uint8_t>((row.alpha_max_neg * sharp_factor[1]) >> 10),
                             static_cast<uint16_t>((uint32_t{row.thresh_gradient} * sharp_factor[2]) >> 10)};
  int a = img_set_cfa_noise_filter(&cfa), b = img_set_luma_sharpness(&sharp);
  // The bad-pixel strength only when it differs from the last one sent or the set changed: each send
  // re-issues the DSP's whole correction set-up.
  if (row.bad_pixel != g_strength_sent || set_index != g_strength_set) {
    g_strength_sent = row.bad_pixel;
    g_strength_set = set_index;
    img_set_bad_pixel_correction_strength(1, row.bad_pixel);
  }
  return a < 0 || b < 0 ? -1 : 0;
}

void iq_adj_reset() {
  const uint8_t debug = iq_adj_ctrl.debug_print;   // the console's switch outlives a sensor mode's reset
  iq_adj_ctrl = iq_adj_ctrl_t{};
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  c.debug_print = debug;
  // No index is expected to reach this value, so the first adjustment after a reset counts as
  // changed and prints if debug is on.
  c.printed_agc = c.printed_ev = UINT32_MAX;
  c.force_update = 1;
  c.video_saturation_target = c.still_saturation = 128;
  c.saturation_a = c.saturation_b = 128;
  c.knee = c.gamma = 128;
  // Stands for no level sent yet. Without it a first level equal to the stored one could be
  // skipped, since send_matrix may already have cleared force_update.
  c.black_level = INT16_MIN;
  g_strength_sent = g_strength_set = -1;
}

int iq_tone_target(const uint8_t levels[3], const iq_tone_control& c, uint32_t m) {
  // t[1] is capped at t[2] so that the first slope ends before the flat middle does. With levels
  // 100, 128, 160 and t = 1000, 2000, 3000, 4000, an m of 1500 gives 114, 2500 gives 128 and 3500
  // gives 144.
  const int64_t t0 = c.t[0], t2 = c.t[2], t3 = c.t[3], t1 = c.t[1] > c.t[2] ? c.t[2] : c.t[1];
  auto between = [](int a, int b, int64_t from, int64_t to, int64_t x) {
    return to > from ? static_cast<int>(a + (b - a) * (x - from) / (to - from)) : b;
  };
  if (m <= t0) return levels[0];
  if (m < t1) return between(levels[0], levels[1], t0, t1, m);
  if (m <= t2) return levels[1];
  if (m < t3) return between(levels[1], levels[2], t2, t3, m);
  return levels[2];
}

uint8_t iq_tone_step(uint8_t value, int target, uint8_t* hold) {
  // hold is a dead band that stops hunting: 6 while moving, 12 once at rest. From 128 with a
  // target of 110 and hold 12, d = 18 steps down by 1 a call until 116, where d = 6 stops it;
  // after that the target must stray by more than 12 to start it again.
  const int d = value - target;
  const int step = d > 150      ? -6
                   : d > 100    ? -3
                   : d > 50     ? -2
                   : d > *hold  ? -1
                   : d < -120   ? 8
                   : d < -80    ? 4
                   : d < -40    ? 2
                   : d < -*hold ? 1
                                : 0;
  *hold = step ? 6 : 12;
  const int v = value + step;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

namespace {
// The knee's or gamma's value this frame: the row's medium level, or automatic towards the target.
uint8_t tone_value(const uint8_t levels[3], const iq_tone_control& c, uint8_t value, uint8_t* hold, bool* fetched,
                   uint16_t hist[256]) {
  // Three equal levels leave nothing to choose, so the value is set at once, without a histogram
  // or a ramp.
  if (levels[0] == levels[1] && levels[1] == levels[2]) return levels[0];
  if (c.mode != 1) return levels[1];
  // The knee and the gamma share one histogram a frame; fetched tells the second call that hist is
  // filled. A failed read counts as all zero and so gives a mass of 0.
  if (!*fetched) {
    uint16_t rows = 0, columns = 0;
    if (img_luma_histogram_norm(&rows, &columns, hist) < 0) memset(hist, 0, 256 * sizeof hist[0]);
    *fetched = true;
  }
  uint32_t lo = c.bin_low > 255 ? 255 : c.bin_low, hi = c.bin_high > 255 ? 255 : c.bin_high;
  if (lo > hi) std::swap(lo, hi);
  uint32_t mass = 0;
  for (uint32_t b = lo; b <= hi; b++) mass += hist[b];
  return iq_tone_step(value, iq_tone_target(levels, c, mass), hold);
}
}   // namespace

namespace {

// An index at or beyond the still set falls back to set 0, so a video adjustment cannot pick up
// the still tuning.
const iq_param_set& video_set(uint8_t set_index) { return iq_sets[set_index < IQ_STILL_SET ? set_index : 0]; }
// After a flash still setting the still adjustments take their table's last row.
bool flash_row() { return aaa_kernel.ae_luma_chk == -2; }

// The colour row's knee and gamma.
void knee_and_gamma() {
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  uint16_t hist[256];
  bool fetched = false;
  c.knee = tone_value(c.color_row.knee, iq_tone_ctrl[0], c.knee, &c.knee_hold, &fetched, hist);
  c.gamma = tone_value(c.color_row.gamma, iq_tone_ctrl[1], c.gamma, &c.gamma_hold, &fetched, hist);
  // The manual switch is applied after the automatic step and overwrites its value, so when it is
  // turned off the ramp goes on from 128.
  if (c.knee_manual) c.knee = 128;
  if (c.gamma_manual) c.gamma = 128;
}

}   // namespace

void img_iq_adj_tone(uint32_t ev, uint8_t set_index) {
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  c.color_row = iq_color_at(video_set(set_index), ev);
  c.video_saturation_target = c.color_row.saturation;
  knee_and_gamma();
  if (c.debug_print && (ev != c.printed_ev || c.knee != c.printed_knee || c.gamma != c.printed_gamma)) {
    c.printed_ev = ev;
    c.printed_knee = c.knee;
    c.printed_gamma = c.gamma;
    printk("------  ev_index : %5d, auto_knee : %5d, gamma_ratio : %5d", static_cast<int>(ev), c.knee, c.gamma);
  }
}

void img_iq_adj_still_tone(uint32_t ev) {
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  const iq_param_set& set = iq_sets[IQ_STILL_SET];
  const uint8_t rows = set.color_rows ? set.color_rows : 1;
  // The row count is held to 1..16 before the subtraction, so the flash case stays inside the
  // table even for a count of 0.
  c.color_row = flash_row() ? set.color[(rows < 16 ? rows : 16) - 1] : iq_color_at(set, ev);
  c.still_saturation = c.color_row.saturation;
  knee_and_gamma();
}

namespace {

// The saturation's ramp towards the target: 1 to 8 a call, kept in 0..255.
void ramp_saturation(int16_t& v, int t) {
  // The step shrinks with the distance, so the ramp cannot overshoot: 200 towards 128 has d = 72
  // and goes to 196, and the last ten units go one at a time.
  const int d = v - t;
  v = static_cast<int16_t>(v + (d > 100    ? -8
                                : d > 40   ? -4
                                : d > 10   ? -2
                                : d > 0    ? -1
                                : d < -100 ? 8
                                : d < -40  ? 4
                                : d < -10  ? 2
                                : d < 0    ? 1
                                           : 0));
  v = static_cast<int16_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// A set's colour matrix at saturation v, sent for the mode when it differs from the last one kept.
int send_matrix(const iq_param_set& set, int v, uint32_t wb_gains, uint16_t blue_gain, int16_t kept[9], uint8_t mode) {
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  int16_t m[9];
  memcpy(m, kept, sizeof m);
  if (img_iq_color_matrix(v, wb_gains, blue_gain, set, m) < 0) return -1;
  // Bit 0 of cc_flags permits sending; with it clear, kept and force_update stay as they were.
  if (!(set.cc_flags & 1)) return 0;
  bool changed = c.force_update || memcmp(m, kept, sizeof m) != 0;
  // The forced update is used up here by whichever mode comes first; after that each mode depends
  // on its own comparison with kept.
  c.force_update = 0;
  if (!changed) return 0;
  memcpy(kept, m, sizeof m);
  img_rgb2rgb_t rec;
  memcpy(rec.m, m, sizeof m);
  return img_set_rgb2rgb(mode, &rec);
}

// The row's black level on all four channels, sent when it changed.
int send_black_level(int16_t level) {
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  // force_update is read but not cleared here, so a forced level goes out on each call until
  // send_matrix clears the flag.
  if (level == c.black_level && !c.force_update) return 0;
  c.black_level = level;
  const int16_t four[IMG_BLACK_CHANNELS] = {level, level, level, level};
  return img_apply_black_level(four);
}

}   // namespace

int img_iq_adj_color_set(uint32_t wb_gains, uint16_t blue_gain, uint8_t set_index) {
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  // Every call moves the ramp by one step, so the call rate sets its speed. The video and still
  // matrices ramp separately, in saturation_b and saturation_a, towards the same target.
  ramp_saturation(c.saturation_b, c.video_saturation_target);
  return send_matrix(video_set(set_index), c.saturation_b, wb_gains, blue_gain, c.matrix, IMG_MODE_VIDEO);
}

int img_iq_adj_color(uint32_t wb_gains, uint16_t blue_gain) {
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  ramp_saturation(c.saturation_a, c.video_saturation_target);
  return send_matrix(iq_sets[IQ_STILL_SET], c.saturation_a, wb_gains, blue_gain, c.still_matrix, IMG_MODE_STILL);
}

int img_iq_adj_still_offsets(uint32_t agc) {
  const iq_param_set& set = iq_sets[IQ_STILL_SET];
  const uint8_t rows = set.noise_rows ? set.noise_rows : 1;
  const iq_noise_row row = flash_row() ? set.noise[(rows < 16 ? rows : 16) - 1] : iq_noise_at(set, agc);
  return send_black_level(row.black_level);
}

int img_iq_adj_noise_full(uint32_t agc, uint8_t set_index) {
  int a = img_iq_adj_noise(agc, set_index);
  // The row is looked up again because img_iq_adj_noise keeps its own to itself. The black level
  // is sent even if the noise settings failed, and without the frame-rate factors.
  int b = send_black_level(iq_noise_at(video_set(set_index), agc).black_level);
  return a < 0 || b < 0 ? -1 : 0;
}

int img_iq_adj_cmd(int argc, char** argv) {
  iq_adj_ctrl_t& c = iq_adj_ctrl;
  if (argc < 4) return -1;
  const char* w = argv[3];
  if (strcmp(w, "video") == 0) {
    c.debug_print = !c.debug_print;
    c.printed_agc = c.printed_ev = UINT32_MAX;   // the next adjustment prints whatever it is
    return 0;
  }
  if (strcmp(w, "gamma") == 0 || strcmp(w, "knee") == 0) {
    uint8_t& manual = w[0] == 'g' ? c.gamma_manual : c.knee_manual;
    manual = !manual;
    return 0;
  }
  if (strcmp(w, "ae_histo") != 0) return -1;
  // The two ranges' bins, each clamped to the histogram and ordered; a missing or bad bound is no range.
  long bound[4];
  for (int i = 0; i < 4; i++) {
    char* end = nullptr;
    bound[i] = argc > 4 + i ? strtol(argv[4 + i], &end, 10) : -1;
    // A missing argument is caught by the count before argv is read. Text after the number is
    // refused too, so 12x does not pass as 12.
    if (argc <= 4 + i || end == argv[4 + i] || *end != '\0') return -1;
    bound[i] = bound[i] < 0 ? 0 : bound[i] > 255 ? 255 : bound[i];
  }
  uint16_t rows = 0, columns = 0, hist[256];
  if (img_luma_histogram_norm(&rows, &columns, hist) < 0) memset(hist, 0, sizeof hist);
  printk("rows : %5d, columns : %5d", rows, columns);
  for (int b = 0; b < 256; b += 16) {
    // Large enough for 16 bins: a 16-bit count prints as five characters, 80 in all and the
    // terminator.
    char line[16 * 6 + 1];
    int at = 0;
    for (int i = 0; i < 16; i++) at += snprintf(line + at, sizeof line - at, "%5d", hist[b + i]);
    printk("%s", line);
  }
  uint32_t sum[2] = {0, 0};
  for (int r = 0; r < 2; r++) {
    // The bounds may come in either order and both ends count: 40 and 10 add up bins 10 to 40.
    const long lo = std::min(bound[2 * r], bound[2 * r + 1]), hi = std::max(bound[2 * r], bound[2 * r + 1]);
    for (long b = lo; b <= hi; b++) sum[r] += hist[b];
  }
  printk("sum_0 : %5d, sum_1 : %5d", static_cast<int>(sum[0]), static_cast<int>(sum[1]));
  return 0;
}
