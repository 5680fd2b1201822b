// Psychoacoustic configuration of the AAC encoder: band layout, Bark positions, threshold in quiet,
// masking slopes and minimum SNR per band, built once per set-up for long and for short windows.
#include <algorithm>

#include "aac_tables.h"
#include "aacenc_internal.h"

namespace aacenc {

namespace {

// Threshold in quiet by Bark (dB), Bark 0..24.
constexpr s32 BARK_THR_QUIET[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 10, 20, 30, 30};

// 1000 * atan(y / 1000) for y >= 0 in integers.
s32 int_atan(s32 y) {
  // Two rational approximations that meet near 1000: 500 gives 500000 / 1070 = 467, and 2000 gives
  // 1571 - 2000000 / 4281 = 1104. The 64-bit products keep large y from overflowing.
  if (y < 1000) return static_cast<s32>(1000LL * y / (static_cast<s64>(y) * y / 3560 + 1000));
  return 1571 - static_cast<s32>(1000LL * y / (static_cast<s64>(y) * y / 1000 + 281));
}

// Bark value of a frequency in 0.01 Bark: 13.3 atan(0.00076 f) + 3.5 atan((f / 7500)^2).
s32 bark_of(s32 f) {
  s32 a = int_atan(static_cast<s32>(1000LL * f / 7500));
  s32 c = int_atan(static_cast<s32>(76LL * f / 100));
  // For 1000 Hz, a is 132 and c is 654, so the result is 17518368 / 20000 = 875, or 8.75 Bark.
  return static_cast<s32>((7LL * a * a + 26600LL * c) / 20000);
}

}   // namespace

void aacenc_init_barc_values(int sfb_cnt, const s32* offset, int lines, s32 rate, s32* barc) {
  s32 lower = 0;
  for (int b = 0; b < sfb_cnt; ++b) {
    s32 f = static_cast<s32>(static_cast<s64>(rate) * offset[b + 1] / (2 * lines));
    s32 upper = bark_of(f);
    barc[b] = (lower + upper) / 2;
    lower = upper;
  }
}

void aacenc_init_thr_quiet(int sfb_cnt, const s32* offset, const s32* barc, s32* thr_quiet) {
  for (int b = 0; b < sfb_cnt; ++b) {
    // The span runs halfway to the neighbouring centres. The first and last bands stop at their
    // own centre, which keeps the index inside barc.
    s32 lo = b == 0 ? barc[0] : (barc[b - 1] + barc[b]) / 2;
    s32 hi = b == sfb_cnt - 1 ? barc[b] : (barc[b] + barc[b + 1]) / 2;
    int il = std::min<s32>(lo / 100, 24);
    int ih = std::min<s32>(hi / 100, 24);
    // The more sensitive end of the span decides. The indices were capped at 24, the last table
    // entry.
    s32 t = std::min(BARK_THR_QUIET[il], BARK_THR_QUIET[ih]);
    s32 width = offset[b + 1] - offset[b];
    // 100 * t / 301 turns decibels into powers of two, so 3 dB more nearly doubles the value. The
    // table is per line, hence the factor width to match a band energy, which is a sum over lines.
    thr_quiet[b] = sat32(static_cast<s64>(fx_pow2_frac(100 * t - 6816, 301)) * width);
  }
}

void aacenc_init_spreading(int sfb_cnt, const s32* barc, s32* mask_low, s32* mask_high, s32* mask_low_spr,
                           s32* mask_high_spr, s32 bitrate, int block_type) {
  // Slopes in dB per Bark for the spread energies. The thresholds use fixed slopes of 15 upwards
  // and 30 downwards.
  s32 slope_high_spr = block_type != SHORT_WINDOW ? (bitrate > 22000 ? 20 : 15) : 15;
  s32 slope_low_spr = block_type != SHORT_WINDOW ? 30 : 20;
  mask_high[0] = 0;
  mask_high_spr[0] = 0;
  for (int b = 1; b < sfb_cnt; ++b) {
    // With d in 0.01 Bark, one Bark gives -1500 / 301, about -5 powers of two, which is 15 dB.
    // Entry b of the high mask leads from b - 1 into b, and entry b - 1 of the low mask leads
    // back, as aacenc_spreading_max expects.
    s32 d = barc[b] - barc[b - 1];
    mask_high[b] = fx_pow2_frac(-15 * d, 301);
    mask_low[b - 1] = fx_pow2_frac(-30 * d, 301);
    mask_high_spr[b] = fx_pow2_frac(-slope_high_spr * d, 301);
    mask_low_spr[b - 1] = fx_pow2_frac(-slope_low_spr * d, 301);
  }
  mask_low[sfb_cnt - 1] = 0;
  mask_low_spr[sfb_cnt - 1] = 0;
}

// Spreads the perceptual entropy that the bitrate allows over the active bands by their width in
// Bark, then turns the share per line into a required ratio.
void aacenc_init_min_snr(s32 bitrate, s32 rate, int lines, const s32* offset, const s32* barc, int sfb_active,
                         int sfb_cnt, s32* min_snr) {
  s32 bits = static_cast<s32>(static_cast<s64>(bitrate) * lines / rate);
  s32 pe = fx_scale_118(bits);
  // Used as a divisor below, so it is kept at 1 or more.
  s32 last_barc = sfb_active > 0 ? barc[sfb_active - 1] : 1;
  if (last_barc <= 0) last_barc = 1;
  s32 edge = 0;
  for (int b = 0; b < sfb_active; ++b) {
    // Recovers the upper edge from the midpoint: a lower edge of 0 and a centre of 46 give 92.
    s32 upper = 2 * barc[b] - edge;
    s32 width = offset[b + 1] - offset[b];
    s64 p = static_cast<s64>(pe) * (upper - edge) * 576 / (static_cast<s64>(last_barc) * width);
    // p is in thousandths. The lower bound keeps s above 0xc000, so the divisor in the next step
    // stays positive.
    p = std::clamp<s64>(p, 1400, 8400);
    s32 s = fx_pow2_frac(static_cast<s32>(p) - 16000, 1000);
    s32 snr = fx_div(0x8000, s - 0xc000);
    // The bounds are 0.003 and 0.8 of 2^31. Inactive bands get the upper one.
    min_snr[b] = std::clamp<s32>(snr, 6442451, 1717986944);
    edge = upper;
  }
  for (int b = sfb_active; b < sfb_cnt; ++b) min_snr[b] = 1717986944;
}

namespace {

// With keep_layout the band table and lowpass_line already in cfg are reused and just the
// rate-dependent values are computed again, so cfg must have been initialised before. Returns 1
// when the band table cannot be set up.
template <class Cfg>
int build_config(s32 bitrate, s32 rate, s32 bandwidth, Cfg* cfg, int block_type, bool keep_layout) {
  if (!keep_layout) {
    *cfg = Cfg{};
    if (aacenc_init_sfb_table(rate, block_type, cfg) != 0) return 1;
  }
  bool is_short = block_type == SHORT_WINDOW;
  int lines = is_short ? SHORT_LEN : FRAME_LEN;
  cfg->max_allowed_increase = 2;
  cfg->min_remaining_thr_factor = 0x147ae14;
  if (!keep_layout) cfg->lowpass_line = static_cast<s32>(2LL * lines * bandwidth / rate);
  // The short limit is 64 times lower, the square of the factor 8 between the two window lengths.
  cfg->clip_energy = is_short ? 31250000 : 2000000000;
  cfg->ratio = 2703521;
  s32 barc[MAX_SFB_LONG];
  aacenc_init_barc_values(cfg->sfb_cnt, cfg->sfb_offset, lines, rate, barc);
  aacenc_init_thr_quiet(cfg->sfb_cnt, cfg->sfb_offset, barc, cfg->sfb_thr_quiet);
  aacenc_init_spreading(cfg->sfb_cnt, barc, cfg->mask_low, cfg->mask_high, cfg->mask_low_spr_en, cfg->mask_high_spr_en,
                        bitrate, block_type);
  // A band counts as active when it starts below the cut-off, even if it ends above it. The
  // minimum SNR depends on this count, so it is computed afterwards.
  int active = 0;
  while (active < cfg->sfb_cnt && cfg->sfb_offset[active] < cfg->lowpass_line) ++active;
  cfg->sfb_active = active;
  aacenc_init_min_snr(bitrate, rate, lines, cfg->sfb_offset, barc, active, cfg->sfb_cnt, cfg->sfb_min_snr);
  return 0;
}

}   // namespace

// For an unsupported rate this returns null and leaves count untouched. The offsets hold count + 1
// entries.
const uint16_t* aacenc_sfb_offsets(s32 rate, bool short_window, int* count) {
  int idx = aac_sample_rate_index(static_cast<uint32_t>(rate));
  if (idx < 0) return nullptr;
  const aac_sfb_info_t& info = aac_sfb_info[idx];
  *count = short_window ? info.num_short : info.num_long;
  return short_window ? info.short_offsets : info.long_offsets;
}

namespace {

template <class Cfg>
int init_sfb_table(s32 rate, int block_type, Cfg* cfg) {
  int count = 0;
  const uint16_t* off = aacenc_sfb_offsets(rate, block_type == SHORT_WINDOW, &count);
  // The band count is checked before copying, so a table larger than the configuration's arrays is
  // refused.
  if (off == nullptr || count > Cfg::BANDS) return 1;
  cfg->sfb_cnt = count;
  for (int b = 0; b <= count; ++b) cfg->sfb_offset[b] = off[b];
  return 0;
}

}   // namespace

int aacenc_init_sfb_table(s32 rate, int block_type, psy_config_long* cfg) {
  return init_sfb_table(rate, block_type, cfg);
}
int aacenc_init_sfb_table(s32 rate, int block_type, psy_config_short* cfg) {
  return init_sfb_table(rate, block_type, cfg);
}

int aacenc_init_psy_config_long(s32 bitrate, s32 rate, s32 bandwidth, psy_config_long* cfg) {
  return build_config(bitrate, rate, bandwidth, cfg, LONG_WINDOW, false);
}
int aacenc_init_psy_config_short(s32 bitrate, s32 rate, s32 bandwidth, psy_config_short* cfg) {
  return build_config(bitrate, rate, bandwidth, cfg, SHORT_WINDOW, false);
}
// The bandwidth of 0 is not used, since the existing lowpass_line is kept.
int aacenc_update_psy_config_long(s32 bitrate, s32 rate, psy_config_long* cfg) {
  return build_config(bitrate, rate, 0, cfg, LONG_WINDOW, true);
}
int aacenc_update_psy_config_short(s32 bitrate, s32 rate, psy_config_short* cfg) {
  return build_config(bitrate, rate, 0, cfg, SHORT_WINDOW, true);
}

}   // namespace aacenc
