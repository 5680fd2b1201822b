// Audio clocking and the I2S interface: the audio master clock from the clock controller's audio PLL,
// and the chip's serial audio interface (page 0x6000a000) through which the codec's samples move.
// The audio tasks call these, one at a time, in task context (the PLL programming waits).
#pragma once

#include <cstdint>

// The I2S register shadow: what the driver last wrote.
struct i2s_shadow {
  uint8_t format;
  uint8_t reg04;
  uint8_t reg08;
  uint8_t word_width;   // bits per sample - 1
  uint8_t word_offset;
  uint8_t slots;
  uint16_t clock;
  uint8_t reg18;
  uint8_t reg1c;
  uint8_t wide;
};

// {source at byte 0, master-clock index at byte 3}.
struct audio_pll_request {
  uint8_t source;
  uint8_t pad[2];
  uint8_t mclk_index;
};

// The audio interface configuration. The audio layer fills it; the drivers read it and keep the last
// PLL programming in it. It lives here so that the drivers below the audio layer can reach it.
struct audio_if_config {
  uint32_t sample_rate;
  uint8_t frame_bits;   // 32 or 64
  uint8_t format;
  uint8_t wide;         // 0: 16-bit samples, 1: 24-bit
  uint8_t clock_mode;   // 1: register 0x08 = 0x20, else 0x28
  uint8_t divider_index;
  uint8_t last_source;   // 0xff: none
  uint8_t last_rate;     // master-clock index, 0xff: none
  uint32_t last_ref;
  i2s_shadow* shadow;
  audio_pll_request* pll_request;
};
extern audio_if_config audio_if_cfg;

constexpr int AUDIO_PLL_REFS = 16;
constexpr int AUDIO_MCLKS = 15;
constexpr uint8_t AUDIO_NONE = 0xff;
constexpr int AUDIO_PLL_LOCK_TRIES = 2000;
constexpr int I2S_RX_DRAIN_MAX = 256;

// One programming of the audio PLL.
struct audio_pll_entry {
  uint32_t prediv;
  uint32_t postdiv;
  uint32_t frac;
  uint32_t ctrl;
};
// The references the table has rows for, and the master clocks (384 or 256 times the sample rates).
inline constexpr uint32_t audio_pll_ref_hz[AUDIO_PLL_REFS] = {
    13500000, 24000000, 27000000, 27027000,  48000000,  74175824, 74250000, 95904096,
    96000000, 98901099, 99000000, 148351648, 148500000, 90596763, 90687360, 64935064};
inline constexpr uint32_t audio_mclk_hz[AUDIO_MCLKS] = {18432000, 16934400, 12288000, 11289600, 9216000,
                                                        8467200,  8192000,  6144000,  5644800,  4608000,
                                                        4233600,  4096000,  3072000,  2822400,  2048000};
// The table's entry for a reference row and a master-clock index.
const audio_pll_entry& audio_pll_entry_at(int ref_index, int mclk_index);
// The bit-clock divider by row and frame length (column 0: 32-bit frames, 1: 64-bit).
extern const uint8_t i2s_bclk_div_table[9][2];

void audio_hw_init();
void audio_pll_apply();
void audio_pll_set(uint8_t source, uint8_t mclk_index);
uint32_t audio_get_mclk_freq();
// The table row of a reference frequency (0, with the message, for one not in the table).
int audio_pll_ref_index(uint32_t hz);

void i2s_init();
void i2s_set_format();
void i2s_set_clock();
void i2s_set_clk_bit10();
void i2s_tx_enable();
void i2s_tx_disable();
void i2s_rx_enable();
void i2s_rx_disable();
void i2s_get_status(uint32_t* out);
// The interface's format registers as they stand, for a receiver of the same samples (the HDMI
// transmitter's audio input copies them).
struct i2s_format_regs {
  uint32_t format, clock_mode, word_width, word_offset, clock;
};
void i2s_get_format_regs(i2s_format_regs* out);
void i2s_aux_on();
void i2s_aux_off();
