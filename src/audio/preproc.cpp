// Audio pre-processing: fixed-point operations on captured stereo frames (pairs of 32-bit words, each
// with a signed 16-bit sample in its low half), run by the input task's frame analysis: noise floor,
// level meter, two gain controls, a 64-tap low-pass filter, volume, boost and the length conversion
// that undoes a drift-compensated transfer.
#include <algorithm>
#include <cstring>

#include "audio_internal.h"

// Works on global blocks that callers fill with buffer pointers, lengths and thresholds, and that
// also receive the results. Both gain controls take their loudness from preproc_noise, so
// au_preproc_noise_floor has to run first, then the gate, whose gated flag the step obeys. Their
// gain stays in preproc_agc_blk, while au_preproc_volume scales by preproc_opt.gain. The filter
// needs au_preproc_fir_init before use and then carries its history from frame to frame. Filter
// and volume set in_length to length, so the input length of a conversion must be stored after
// them.
preproc_opt_t preproc_opt;
preproc_meas preproc_level, preproc_noise;
preproc_agc preproc_agc_blk;

namespace {

constexpr uint32_t WEIGHTS[8] = {32767, 16384, 8192, 4096, 2048, 1024, 512, 256};
constexpr int32_t FIR_HEAD[8] = {648552, 4652598, 4682702, 2915560, -1830814, -6359283, -6671449, -1057480};
constexpr int32_t FIR_CENTRE[4] = {-4880573, 208464801, 443722679, 597437557};

struct fir_state {
  int32_t coef[64];
  alignas(256) int32_t hist[64];
  uint32_t index;
} g_fir;

int16_t s16(uint32_t w) { return static_cast<int16_t>(w & 0xffff); }
uint32_t sat_add(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t{a} + b;
  return s > 0x7fffffffu ? 0x7fffffffu : static_cast<uint32_t>(s);
}
int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
uint32_t pack(int32_t v) { return static_cast<uint16_t>(static_cast<int16_t>(v)); }

void measure(preproc_meas& m, bool level_meter) {
  uint32_t blocks = std::clamp<uint32_t>(m.blocks, 0, 8);
  uint32_t el = 0, er = 0, pl = 0, pr = 0;
  if (!m.buf || blocks == 0) {
    m.energy_l = m.energy_r = m.peak_l = m.peak_r = 0;
    return;
  }
  uint32_t w = WEIGHTS[blocks - 1];
  for (uint32_t b = 0; b < blocks; b++) {
    uint32_t bl = 0, br = 0;
    for (uint32_t i = 0; i < 512; i++) {
      const uint32_t* p = m.buf + 2 * (b * 512 + i);
      int64_t l = s16(p[0]), r = s16(p[1]);
      // The doubled square is Q31; only -32768 reaches 2^31, which the limit brings back into
      // range.
      uint32_t ql = static_cast<uint32_t>(std::min<int64_t>(l * l * 2, 0x7fffffff));
      uint32_t qr = static_cast<uint32_t>(std::min<int64_t>(r * r * 2, 0x7fffffff));
      pl = std::max(pl, ql);
      pr = std::max(pr, qr);
      // Dividing by 512 before adding keeps the block's sum within 31 bits but drops small
      // samples: 15 gives 450 >> 9 = 0, 16 gives 512 >> 9 = 1.
      bl = sat_add(bl, ql >> 9);
      br = sat_add(br, qr >> 9);
    }
    uint32_t al = static_cast<uint32_t>((uint64_t{bl} * w) >> 16), ar = static_cast<uint32_t>((uint64_t{br} * w) >> 16);
    // The weight is Q16 and at most about one half, so a single block reads as half its mean
    // square for the noise floor and, doubled, as nearly all of it for the level meter.
    el = level_meter ? sat_add(el, sat_add(al, al)) : sat_add(el, al);
    er = level_meter ? sat_add(er, sat_add(ar, ar)) : sat_add(er, ar);
  }
  m.energy_l = el, m.peak_l = pl, m.energy_r = er, m.peak_r = pr;
}

// In mode 2 each channel is halved before the sum, giving the average of both; otherwise a nonzero
// chan_sel picks the left one.
uint32_t agc_level() {
  const preproc_meas& n = preproc_noise;
  if (n.chan_mode == 2) return sat_add(n.energy_l >> 1, n.energy_r >> 1);
  return n.chan_sel ? n.energy_l : n.energy_r;
}

// Lowers the gain by one step, stopping at the target; the inner comparison keeps the unsigned
// subtraction from wrapping. A gain already below the target jumps up to it at once.
void step_down(preproc_agc& a, uint32_t target) {
  if (a.gain > target)
    a.gain = std::max(target, a.gain > a.step_down ? a.gain - a.step_down : 0);
  else
    a.gain = target;
}
void step_up(preproc_agc& a, uint32_t target) {
  if (a.gain >= target)
    a.gain = target;
  else
    a.gain = std::min(target, a.gain + a.step_up);
}

// The average of two pairs, per channel.
void average(const uint32_t* a, const uint32_t* b, uint32_t* out) {
  // 32767 / 65536 is just under one half, so two samples of 1000 average to 999.
  for (int c = 0; c < 2; c++) out[c] = pack(sat32((int64_t{s16(a[c])} * 32767 + int64_t{s16(b[c])} * 32767) >> 16) * 1);
}

}   // namespace

void au_preproc_init() {
  memcpy(preproc_opt.revision, "1403", 5);
  preproc_opt.volume_in = preproc_opt.volume_out = nullptr;
  preproc_opt.produced = 0;
}

void au_preproc_init_blocks() {
  preproc_opt.conv_in = preproc_opt.conv_out = nullptr;
  preproc_opt.produced = 0;
}

void au_preproc_noise_floor() { measure(preproc_noise, false); }
void au_preproc_level_meter() { measure(preproc_level, true); }

// Closing and opening both move the gain by 1 per full count of frames, so the gate fades instead
// of switching.
void au_preproc_agc_gate() {
  preproc_agc& a = preproc_agc_blk;
  a.level = agc_level();
  if (a.level < a.gate_thr) {
    a.quiet_count++;
    a.loud_count = 0;
    if (a.quiet_count >= a.quiet_frames) {
      a.gated = 1;
      a.gain = a.gain > a.gate_gain ? a.gain - 1 : a.gate_gain;
      a.quiet_count = 0;
    }
  } else if (a.gated) {
    a.loud_count++;
    a.quiet_count = 0;
    if (a.loud_count >= a.loud_frames) {
      // The flag clears one count after the gain is back: from 10 to a nominal 12 with loud_frames
      // 5, the gain arrives at frame 10 and the gate opens at frame 15.
      if (a.gain < a.nominal_gain) {
        a.gain++;
      } else {
        a.gain = a.nominal_gain;
        a.gated = 0;
      }
      a.loud_count = 0;
    }
  }
}

void au_preproc_agc_step() {
  preproc_agc& a = preproc_agc_blk;
  a.level = agc_level();
  if (a.gated) {
    // While gated the gain belongs to the gate; reloading the hold delays the first step after it
    // opens.
    a.hold = a.hold_reload;
    return;
  }
  if (a.hold) {
    a.hold--;
    return;
  }
  if (a.level > a.hi_thr) {
    step_down(a, a.floor_gain);
  } else if (a.level < a.lo_thr) {
    // At or below the gate threshold the input counts as noise, so it is not amplified even before
    // the gate has closed.
    if (a.level <= a.gate_thr) {
      a.hold = a.hold_reload;
      return;
    }
    step_up(a, a.ceil_gain);
  } else if (a.gain > a.nominal_gain) {
    step_down(a, a.nominal_gain);
  } else {
    step_up(a, a.nominal_gain);
  }
  // With a reload of 3, the next three calls only count down and the fourth may change the gain
  // again.
  a.hold = a.hold_reload;
}

void au_preproc_fir_init() {
  for (int i = 0; i < 8; i++) g_fir.coef[i] = g_fir.coef[63 - i] = FIR_HEAD[i];
  // The taps between the head and the centre rise smoothly; the kernel is mirrored about its centre.
  for (int i = 8; i < 28; i++) {
    // Linear interpolation between tap 7 and tap 28, whose own values come from the tables; t runs
    // from 1/21 to 20/21.
    double t = (i - 7) / 21.0;
    int32_t v = static_cast<int32_t>(FIR_HEAD[7] + t * (FIR_CENTRE[0] - FIR_HEAD[7]));
    g_fir.coef[i] = g_fir.coef[63 - i] = v;
  }
  for (int i = 0; i < 4; i++) g_fir.coef[28 + i] = g_fir.coef[35 - i] = FIR_CENTRE[i];
  memset(g_fir.hist, 0, sizeof g_fir.hist);
  g_fir.index = 0;
}

// Filters the left channel only and writes the result to both. Each input word is read before its
// pair is written, so input and output may be the same buffer.
void au_preproc_fir() {
  uint32_t* in = preproc_opt.fir_in;
  uint32_t* out = preproc_opt.fir_out;
  preproc_opt.in_length = preproc_opt.length;
  if (!in || !out) return;
  for (uint32_t i = 0; i < preproc_opt.length; i++) {
    g_fir.hist[g_fir.index] = int32_t{s16(in[2 * i])} * 65536;
    int64_t acc = 0;
    // Tap 0 meets the newest sample; the mask wraps the circular history.
    for (uint32_t k = 0; k < 64; k++) acc += int64_t{g_fir.hist[(g_fir.index + 64 - k) & 63]} * g_fir.coef[k];
    g_fir.index = (g_fir.index + 1) & 63;
    int32_t hi = static_cast<int32_t>(acc >> 32);
    // The taps add up to about 1.1, so a steady full-scale input would wrap without this
    // saturation.
    int32_t v = sat32(int64_t{hi} * 2) >> 16;
    out[2 * i] = out[2 * i + 1] = pack(v);
  }
}

// Here length counts single words, not pairs. A gain of 16384 halves: 2 * 1000 * 16384 >> 16 =
// 500.
void au_preproc_volume() {
  uint32_t* in = preproc_opt.volume_in;
  uint32_t* out = preproc_opt.volume_out;
  preproc_opt.in_length = preproc_opt.length;
  if (!in || !out) return;
  for (uint32_t i = 0; i < preproc_opt.length; i++)
    out[i] = pack(sat32(int64_t{2} * s16(in[i]) * preproc_opt.gain) >> 16);
}

void au_preproc_boost() {
  uint32_t* in = preproc_opt.volume_in;
  uint32_t* out = preproc_opt.volume_out;
  if (!in || !out) return;
  for (uint32_t i = 0; i < preproc_opt.length; i++) out[i] = pack(std::clamp(2 * int32_t{s16(in[i])}, -32768, 32767));
}

void au_preproc_length_convert() {
  preproc_opt_t& o = preproc_opt;
  uint32_t* in = o.conv_in;
  uint32_t* out = o.conv_out;
  uint32_t n_in = o.in_length, n_out = o.length, step = o.step ? o.step : 1;
  if (!in || !out) return;
  if (n_in == n_out) {
    if (in != out) memmove(out, in, n_in * 8u);
    o.produced = n_out;
    return;
  }
  if (n_out > n_in) {
    // Lengthening, from the end: every step samples an average is put in without consuming input.
    uint32_t k = n_out - n_in;
    // Signed indices let the loops run below zero. dst - src equals the averages still due, so
    // writing from the end never overwrites unread input when both buffers are the same.
    int64_t src = n_in - 1, dst = n_out - 1;
    uint32_t since = 0;
    bool first = true;
    while (dst >= 0) {
      if (k > 0 && src >= 1 && (first || since >= step) && dst > src) {
        uint32_t avg[2];
        average(&in[2 * src], &in[2 * (src - 1)], avg);
        out[2 * dst] = avg[0], out[2 * dst + 1] = avg[1];
        k--;
        since = 0;
        first = false;
      } else if (src >= 0) {
        out[2 * dst] = in[2 * src], out[2 * dst + 1] = in[2 * src + 1];
        src--;
        since++;
        first = false;
      } else {
        // Reached when step is too large to fit all insertions: 4 pairs to 7 with step 2 leaves
        // the first output pair zero.
        out[2 * dst] = out[2 * dst + 1] = 0;
      }
      dst--;
    }
  } else {
    // Shortening, from the start: every step samples two pairs become their average.
    uint32_t k = n_in - n_out;
    uint32_t src = 0, dst = 0, since = 0;
    bool first = true;
    while (dst < n_out && src < n_in) {
      // For 6 pairs to 5 with step 2 the output is pairs 0 and 1, the average of 2 and 3, then 4
      // and 5. Too large a step leaves averages undone and drops the input's tail instead.
      if (k > 0 && !first && since >= step && src + 1 < n_in) {
        uint32_t avg[2];
        average(&in[2 * src], &in[2 * (src + 1)], avg);
        out[2 * dst] = avg[0], out[2 * dst + 1] = avg[1];
        src += 2;
        k--;
        since = 0;
      } else {
        out[2 * dst] = in[2 * src], out[2 * dst + 1] = in[2 * src + 1];
        src++;
        since++;
      }
      first = false;
      dst++;
    }
  }
  o.produced = n_out;
}
