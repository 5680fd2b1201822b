// Audio configuration: sampling rates per direction, the I2S clock mode and clock source, the codec's
// divider setting and the rate family, and the per-format codec contexts of encoder and decoder.
//
// The fields of the codec driver's record live in the drivers' audio_if_config: the codec rate is its
// sample_rate, the frame bits and I2S format its own fields, the divider the master-clock index of
// the PLL request, the over-sampling index the I2S divider row, the clock source the PLL request's
// source. The channel layout and multichannel flag, which the drivers never read, stay here.
#include "audio_internal.h"
#include "src/audio/codec/aacenc.h"
#include "src/audio/codec/adpcm_enc.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/system/printk.h"

audio_codec_cfg audio_cfg;

void adec_register_ctx(uint32_t index);
void adec_set_rate(uint32_t nominal, uint32_t running, uint8_t resample);
void aout_set_rate(uint32_t running, uint8_t resample);

namespace {

struct rate_row {
  uint32_t rate;
  uint8_t family, index, ratio;
};
constexpr rate_row RATES[] = {{48000, 0, 0, 1}, {44100, 1, 1, 1}, {32000, 2, 2, 1}, {24000, 0, 3, 2}, {22050, 1, 4, 2},
                              {16000, 2, 5, 2}, {12000, 0, 6, 4}, {11025, 1, 7, 4}, {8000, 2, 8, 4}};

struct clk_mode_row {
  uint8_t frame_bits, format, chan_layout, multichan;
};
constexpr clk_mode_row CLK_MODES[] = {{32, 4, 0, 0}, {64, 4, 3, 1}, {64, 4, 0, 0}, {32, 0, 0, 0}, {64, 0, 3, 1}};

// The PCM context of format index 0: its input and output pointers.
struct pcm_ctx {
  const void* in;
  void* out;
} g_pcm_ctx;

const rate_row* find_rate(uint32_t rate) {
  for (const rate_row& r : RATES)
    if (r.rate == rate) return &r;
  return nullptr;
}

void rate_config(uint32_t rate) {
  uint8_t cfg[2] = {0xff, 0xff};
  aud_adda_get_sfreq_cfg(rate, cfg);
  if (cfg[0] < AUDIO_MCLKS && cfg[1] < 9) {
    audio_cfg.divider = cfg[0];
    audio_cfg.osr_index = cfg[1];
  } else {
    audio_cfg.divider = 2;
    audio_cfg.osr_index = 1;
    printk("Error !! AUDIO CODEC Not Support this Sampling Rate !!");
    printk("Error !! Please check MCLK & Oversampling rate setting !!");
  }
  audio_cfg.clk_src = audio_ctrl.clk_src;
  const rate_row* r = find_rate(rate);
  if (r) {
    audio_cfg.rate_family = r->family;
    audio_cfg.rate_index = r->index;
    audio_heap_ids.rate_ratio = r->ratio;
  } else {
    printk("Error !! Not Support this Sampling Rate !!");
    audio_cfg.rate_family = 0;
    audio_cfg.rate_index = 0;
    audio_heap_ids.rate_ratio = static_cast<uint8_t>(rate ? 48000 / rate : 1);
  }
  // The drivers read the setting from their record.
  audio_if_cfg.divider_index = audio_cfg.osr_index;
  if (audio_if_cfg.pll_request) {
    audio_if_cfg.pll_request->mclk_index = audio_cfg.divider;
    audio_if_cfg.pll_request->source = audio_cfg.clk_src;
  }
}

// The rate the codec is asked for; its nominal rate, the rate it runs at and whether they differ.
uint32_t supported(uint32_t rate) {
  uint8_t flag = 0;
  uint32_t s = aud_adda_get_supported_sfreq(rate, &flag);
  if (s != audio_if_cfg.sample_rate) ain_reset_sync_word();
  audio_if_cfg.sample_rate = s;
  return s;
}

void set_encode_side(uint32_t rate, uint32_t s) {
  aenc.rate = rate;
  ain.rate = s;
  aenc.resample = ain.resample = rate != s;
}
void set_decode_side(uint32_t rate, uint32_t s) {
  adec_set_rate(rate, s, rate != s);
  aout_set_rate(s, rate != s);
}

}   // namespace

uint8_t audio_rate_family(uint32_t) { return audio_cfg.rate_family; }
uint32_t audio_codec_rate() { return audio_if_cfg.sample_rate; }
uint32_t audio_get_codec_rate() { return audio_if_cfg.sample_rate; }

void audio_set_sfreq(uint32_t rate) {
  uint32_t s = supported(rate);
  set_encode_side(rate, s);
  set_decode_side(rate, s);
  rate_config(s);
}

void audio_set_sfreq_dir(uint32_t rate, int dir) {
  uint32_t s = supported(rate);
  if (dir == 0)
    set_encode_side(rate, s);
  else
    set_decode_side(rate, s);
  rate_config(s);
  audio_pll_apply();
  i2s_set_clock();
  aud_adda_rate_update();
  // The codec's own rate-dependent settings (its 44.1 kHz data path) follow the new rate.
  aud_adda_set_sfreq();
  aud_adda_clock_changed();
}

void audio_set_clk_mode(uint32_t mode) {
  if (mode < sizeof CLK_MODES / sizeof CLK_MODES[0]) {
    const clk_mode_row& m = CLK_MODES[mode];
    audio_if_cfg.frame_bits = m.frame_bits;
    audio_if_cfg.format = m.format;
    audio_cfg.chan_layout = m.chan_layout;
    audio_cfg.multichan = m.multichan;
  }
  i2s_set_format();
  aud_adda_format_update();
}

void audio_set_clk_src(uint32_t src) {
  if (src <= 3) {
    audio_ctrl.clk_src = static_cast<uint8_t>(src);
  } else {
    audio_ctrl.clk_src = 0;
    printk("Audio PLL: Unsupported PLL Mode, use 27MHz Crystal\n");
  }
  audio_cfg.clk_src = audio_ctrl.clk_src;
  if (audio_if_cfg.pll_request) audio_if_cfg.pll_request->source = audio_cfg.clk_src;
  audio_pll_apply();
  aud_adda_clock_changed();
}

void audio_register_enc_ctx(uint32_t index) {
  switch (index) {
    case 0: aenc.ctx[0] = &g_pcm_ctx; break;
    case 2: aenc.ctx[2] = &au_aacenc_config; break;
    case 6: aenc.ctx[6] = &au_adpcmenc_config; break;
    case 1:
    case 5:
    case 7: aenc.ctx[index] = nullptr; break;
    default: printk("Unsupport Audio Encoder Type"); break;
  }
}

void audio_register_dec_ctx(uint32_t index) {
  if (index < 8) adec_register_ctx(index);
}
