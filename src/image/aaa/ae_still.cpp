// The still exposure: the exposure index the still metering settled on, read from the exposure programs
// over their full range, then made flicker-safe and fitted into the tuning record's still limits with
// the user's ISO and noise priority; in a very dark scene the gain of a long exposure comes down. When
// the flash fires the flash table's setting replaces it. Shutter indices count towards shorter times
// and gain indices towards less gain, as the sensor driver has them.
#include <cstdio>

#include "aaa.h"
#include "src/system/printk.h"

int8_t ae_flash_entry_used = -1;

namespace {

constexpr uint8_t FLASH_VALUE_MAX = 200;   // above: no flash setting

struct still_ctx {
  int D, G, r;                 // shutter and gain steps per doubling, shutter steps per gain step
  int shutter_low, gain_low;   // the limits in use
  const ae_still_limits* lim;
};

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// T: 1/60 s (mains class 1) or 1/50 s (class 2); Q: 1/120 s or 1/100 s; 0 without a class.
int flicker_t(uint8_t cls) { return cls == 1 ? aaa_kernel.times.s60 : cls == 2 ? aaa_kernel.times.s50 : 0; }
int flicker_q(uint8_t cls) { return cls == 1 ? aaa_kernel.times.s120 : cls == 2 ? aaa_kernel.times.s100 : 0; }

void iris_and_long_exposure(const still_ctx& c, int& shutter, int& gain) {
  // The board's fixed lens has no iris: only the long-exposure rule applies.
  int T = flicker_t(ae_state.flicker_class);
  if (T && shutter < T) {
    gain -= (T - shutter) / c.r;
    shutter = T;
  }
  const int top = aaa_kernel.gain_unity;
  if (gain < top) {
    int p = aaa_kernel.noise_priority <= 10 ? aaa_kernel.noise_priority : 0;
    int d = p * (top - gain) / 10;
    gain += d;
    shutter -= d * c.r;
  }
  if (shutter < c.shutter_low) {
    gain -= (c.shutter_low - shutter) / c.r;
    shutter = c.shutter_low;
  }
  if (gain < c.gain_low) {
    shutter -= (c.gain_low - gain) * c.r;
    gain = c.gain_low;
  }
}

void anti_flicker(const still_ctx& c, int& shutter, int& gain) {
  const uint8_t cls = ae_state.flicker_class;
  if (cls != 1 && cls != 2) return;
  const int T = flicker_t(cls), Q = flicker_q(cls), D = c.D, G = c.G, high = c.lim->gain_high;
  for (int k = 0; k < 4 && T - k * D >= 1; k++) {
    int lo = T - k * D;
    if (shutter > lo && shutter < lo + D) {
      gain += (shutter - (lo + D)) / c.r;
      shutter = lo + D;
      break;
    }
  }
  if (gain < c.gain_low) {
    while (gain < c.gain_low && shutter > Q - 4 * D) {
      gain += G;
      shutter -= D;
    }
    if (gain < c.gain_low) {
      shutter -= (c.gain_low - gain) * c.r;
      gain = c.gain_low;
    }
  } else if (gain > high) {
    while (gain > high && shutter < Q) {
      gain -= G;
      shutter += D;
    }
    if (gain > high) {
      shutter += (gain - high) * c.r;
      gain = high;
    }
  } else {
    while (gain <= high - G && shutter >= Q + D) {
      gain += G;
      shutter -= D;
    }
    if (!(shutter <= Q || gain >= high)) {
      int s2 = shutter - (high - gain) * D / G;
      if (s2 < Q) {
        shutter = Q;
        gain = high - (Q - s2) / c.r;
      } else {
        gain = high;
        shutter = s2;
      }
    }
  }
}

void iso_priority(still_ctx& c, int& shutter, int& gain) {
  const uint8_t iso = aaa_kernel.iso_setting;
  if (iso < 1 || iso > 8) return;
  int g = aaa_kernel.tuning->iso_points[iso - 1];
  shutter -= c.D * (g - gain) / c.G;
  gain = g;
  c.gain_low = g;
}

void still_dark_scene(const still_ctx& c, ae_setting* s) {
  const int P = static_cast<int>(ae_state.peak), N = ae_program_built.resolution;
  if (P >= 30 || s->shutter >= c.shutter_low + N / 4) return;
  int k = P <= 10 ? 20 : 30 - P;
  s->gain = static_cast<uint16_t>(s->gain + (c.lim->gain_high - s->gain) * k / 20);
}

void clamp_to_limits(const still_ctx& c, ae_setting* s, int shutter, int gain) {
  s->shutter = static_cast<uint16_t>(clamp(shutter, c.shutter_low, c.lim->shutter_high));
  s->gain = static_cast<uint16_t>(clamp(gain, c.gain_low, c.lim->gain_high));
  s->iris = static_cast<int16_t>(clamp(s->iris, c.lim->iris_low, c.lim->iris_high));
}

}   // namespace

void ae_flash_exposure(ae_setting* s) {
  aaa_kernel_view& k = aaa_kernel;
  const aaa_tuning& t = *k.tuning;
  const int G = k.gain_steps ? static_cast<int>(k.gain_steps) : 16;
  const int r = k.shutter_steps / G ? static_cast<int>(k.shutter_steps) / G : 1;
  int value = s->gain + (s->shutter - t.flash_shutter) / r;
  printk("----***** flash_agc_vlu = %3d *****----", value);
  ae_flash_entry_used = -1;
  if (t.flash.count == 0) return;   // no flash table: the setting stands
  uint32_t n = t.flash.count < AE_FLASH_ENTRIES ? t.flash.count : AE_FLASH_ENTRIES, e = n - 1;
  for (uint32_t i = 0; i < n; i++)
    if (t.flash.entry[i].threshold < value) {
      e = i;
      break;
    }
  const ae_flash_entry& f = t.flash.entry[e];
  printk("----***** flash_vlu_tmp = %3d, flash_vlu = %3d*****----", value, f.strength);
  // The flash gain value is the setting's gain at the flash shutter (the same exposure); the entry's
  // correction goes on top. The gain index stays at least 0 (the most gain; the still limits clamp it).
  const int gain = value + f.gain_correction;
  s->gain = static_cast<uint16_t>(gain < 0 ? 0 : gain);
  s->shutter = t.flash_shutter;
  s->flash = f.strength;
  ae_flash_entry_used = static_cast<int8_t>(e);
  k.ae_luma_chk = -2;
}

void ae_still_exposure(int phase, int index, ae_setting* out) {
  aaa_kernel_view& k = aaa_kernel;
  if (!out || !k.tuning) return;
  const ae_still_limits& lim = k.tuning->still_limits;
  still_ctx c{};
  c.D = k.shutter_steps ? static_cast<int>(k.shutter_steps) : 128;
  c.G = k.gain_steps ? static_cast<int>(k.gain_steps) : 16;
  c.r = c.D / c.G ? c.D / c.G : 1;
  c.lim = &lim;
  const bool night = k.scene == 1 || phase == 3;
  c.shutter_low = night ? lim.shutter_low_night : lim.shutter_low;
  c.gain_low = night ? lim.gain_low_night : lim.gain_low;

  // The programs over their full range; the shorter exposure wins where both realise the index.
  const ae_program_info& info = ae_program_built;
  const int full = info.full_range ? info.full_range : info.count + info.extension;
  const int i = clamp(index, 0, full > 0 ? full - 1 : 0);
  const ae_program* p = ae_programs;
  uint8_t& a = ae_state.active;
  if (p[a].shutter[i] == 0) {
    if (p[0].shutter[i] != 0)
      a = 0;
    else if (p[1].shutter[i] != 0)
      a = 1;
  } else if (p[0].shutter[i] > p[a].shutter[i]) {
    a = 0;
  } else if (p[1].shutter[i] > p[a].shutter[i]) {
    a = 1;
  }
  ae_setting base{};
  base.index = static_cast<uint16_t>(i);
  int shutter0 = p[a].shutter[i], gain0 = p[a].gain[i];
  base.iris = static_cast<int16_t>(ae_program_iris[i]);
  int dgain = p[a].dgain[i];
  if (index < 0) gain0 = gain0 + index / c.r < 1 ? 1 : gain0 + index / c.r;
  if (dgain > 1024) {
    int n = 0;
    while (n < 128 && static_cast<int>(ae_step_up(128, static_cast<uint32_t>(n))) <= dgain) n++;
    gain0 -= c.G * (n - 1) / 128;
    dgain = 1024;
  }
  base.dgain = static_cast<int16_t>(dgain);
  k.ae_luma_chk = i > k.bias_index ? -1 : 0;

  if (k.multi_shot) {
    const still_ctx c0 = c;
    for (uint32_t j = 0; j < k.shots && j < sizeof k.bracket; j++) {
      still_ctx cj = c0;
      ae_setting s = base;
      int shutter = shutter0, gain = gain0 + k.bracket[j] * c.G / 32;
      iris_and_long_exposure(cj, shutter, gain);
      anti_flicker(cj, shutter, gain);
      iso_priority(cj, shutter, gain);
      clamp_to_limits(cj, &s, shutter, gain);
      s.iso = ae_iso_value(s.gain);
      still_dark_scene(cj, &s);
      out[j] = s;
    }
    return;
  }
  ae_setting s = base;
  int shutter = shutter0, gain = gain0;
  const uint8_t v = k.still_flash;
  const bool flash = phase == 3 || (k.flash_mode == 2 && v <= FLASH_VALUE_MAX) || (k.flash_mode == 1 && v != 0);
  if (flash) {
    s.shutter = static_cast<uint16_t>(shutter);
    s.gain = static_cast<uint16_t>(gain);
    ae_flash_exposure(&s);
    shutter = s.shutter;
    gain = s.gain;
  } else {
    iris_and_long_exposure(c, shutter, gain);
  }
  if (v == 0 || v > FLASH_VALUE_MAX) {
    anti_flicker(c, shutter, gain);
    iso_priority(c, shutter, gain);
  }
  clamp_to_limits(c, &s, shutter, gain);
  s.iso = ae_iso_value(s.gain);
  if (ae_state.dark_mode) still_dark_scene(c, &s);
  *out = s;
}
