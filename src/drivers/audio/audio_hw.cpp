// Audio clocking and the I2S driver.
#include "audio_hw.h"

#include "aud_adda.h"
#include "kernel.h"
#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/rct.h"
#include "io.h"

namespace {

// I2S register map (page 0x6000a000).
constexpr uint32_t I2S_BASE = 0x6000a000u;
constexpr uint32_t I2S_FORMAT = I2S_BASE + 0x00;
constexpr uint32_t I2S_REG04 = I2S_BASE + 0x04;
constexpr uint32_t I2S_CLOCK_MODE = I2S_BASE + 0x08;
constexpr uint32_t I2S_WORD_WIDTH = I2S_BASE + 0x0c;
constexpr uint32_t I2S_WORD_OFFSET = I2S_BASE + 0x10;
constexpr uint32_t I2S_SLOTS = I2S_BASE + 0x14;
constexpr uint32_t I2S_REG18 = I2S_BASE + 0x18;
constexpr uint32_t I2S_REG1C = I2S_BASE + 0x1c;
constexpr uint32_t I2S_CLOCK = I2S_BASE + 0x20;
constexpr uint32_t I2S_ENABLE = I2S_BASE + 0x24;
constexpr uint32_t I2S_STATUS = I2S_BASE + 0x28;
constexpr uint32_t I2S_RX_DATA = I2S_BASE + 0x38;
constexpr uint32_t I2S_RX_FILL = I2S_BASE + 0x40;
constexpr uint32_t I2S_RX_THRESHOLD = I2S_BASE + 0x44;
constexpr uint32_t I2S_TX_THRESHOLD = I2S_BASE + 0x48;
constexpr uint32_t I2S_AUX = I2S_BASE + 0x4c;
constexpr uint32_t I2S_WIDE = I2S_BASE + 0x50;

constexpr uint32_t ENABLE_BLOCK = 1u << 0;
constexpr uint32_t ENABLE_RX = 1u << 1;
constexpr uint32_t ENABLE_TX = 1u << 2;
// These are bits 6 to 9. The largest divider in i2s_bclk_div_table, 35, fits in bits 0 to 5 and
// CLOCK_BIT10 lies above, so clock_word can OR the three parts without overlap.
constexpr uint16_t CLOCK_FIXED = 0x3c0;
constexpr uint16_t CLOCK_BIT10 = 0x400;
constexpr uint8_t CLOCK_MODE_1 = 0x20, CLOCK_MODE_OTHER = 0x28;
constexpr uint8_t FIFO_THRESHOLD = 8;
constexpr int BCLK_DIV_ROWS = 9;

// Audio PLL.
constexpr uint32_t APLL_LOAD = 1u << 0;
constexpr uint32_t APLL_STROBE = 1u << 4;
constexpr uint32_t APLL_ANALOG0 = 0x3f770000u, APLL_ANALOG1 = 0x00069300u;
constexpr uint32_t CRYSTAL_HZ = 27000000u;

// The table's settings: feedback x2, output /4, post-divider 1, the pre-divider that brings the PLL's
// output just above 200 MHz, and the multiplier (with its signed fraction, rounded up) that lands on
// the master clock from that. Every entry is within a millihertz above its clock.
constexpr uint32_t APLL_CTRL_FIXED = 0x00031108u;   // SOUT 3, SDIV 1, fractional mode
constexpr uint32_t APLL_DIV_WORD = 0x00010000u;
constexpr uint64_t APLL_VCO_FLOOR_HZ = 200000000u;

constexpr audio_pll_entry make_entry(uint32_t ref, uint32_t mclk) {
  // For 27 MHz to 12.288 MHz, pre is 200000000 / 12288000 rounded up, 17 (0x11). The multiplier is
  // 2 x 17 x 12288000 / 27000000 = 15.47, so whole is 15, the fraction stays below one half and
  // the integer field becomes 14 (0x0e). With the listed frequencies the multiplier lies between 2
  // and 33, so whole - 1 cannot underflow and the field fits the top byte of ctrl.
  uint64_t pre = (APLL_VCO_FLOOR_HZ + mclk - 1) / mclk;
  // The multiplier in units of 2^-32, rounded up: output = ref x M x 2 / 4 / pre.
  uint64_t m = ((2 * pre * mclk << 32) + ref - 1) / ref;
  uint64_t whole = m >> 32;
  uint32_t frac = static_cast<uint32_t>(m);
  // The fraction is signed: past one half the integer part rounds up and the fraction goes negative.
  uint64_t int_field = whole - 1 + (frac >= 0x80000000u ? 1 : 0);
  return {APLL_DIV_WORD | static_cast<uint32_t>(pre), APLL_DIV_WORD | 1u, frac,
          static_cast<uint32_t>(int_field << 24) | APLL_CTRL_FIXED};
}

struct pll_table {
  audio_pll_entry e[AUDIO_PLL_REFS][AUDIO_MCLKS];
};

constexpr pll_table make_table() {
  pll_table t{};
  for (int r = 0; r < AUDIO_PLL_REFS; r++)
    for (int c = 0; c < AUDIO_MCLKS; c++) t.e[r][c] = make_entry(audio_pll_ref_hz[r], audio_mclk_hz[c]);
  return t;
}
constexpr pll_table PLL_TABLE = make_table();

// Two rows are pinned at compile time: a change to make_entry, or a reordering of the frequency
// arrays in the header, that alters them stops the build.
static_assert(PLL_TABLE.e[2][2].prediv == 0x00010011 && PLL_TABLE.e[2][2].postdiv == 0x00010001 &&
              PLL_TABLE.e[2][2].frac == 0x7949801e && PLL_TABLE.e[2][2].ctrl == 0x0e031108);
static_assert(PLL_TABLE.e[0][0].prediv == 0x0001000b && PLL_TABLE.e[0][0].postdiv == 0x00010001 &&
              PLL_TABLE.e[0][0].frac == 0x098ead66 && PLL_TABLE.e[0][0].ctrl == 0x1d031108);

struct audio_clock_state {
  uint32_t mclk = 12288000;
  uint32_t last_ref = CRYSTAL_HZ;
};
audio_clock_state g_clk;
i2s_shadow g_shadow;
audio_pll_request g_request = {0, {0, 0}, 2};

// Needs task context, as it sleeps five times. A table entry's ctrl has bits 0 and 4 clear, so the
// strobe can be added and removed around it, and the closing e.ctrl + 1 sets just APLL_LOAD:
// 0x0e031108 becomes 0x0e031109.
void pll_program(const audio_pll_entry& e) {
  rct_audio_pll_write(RCT_APLL_CTRL, rct_audio_pll_ctrl() & ~APLL_LOAD);
  rct_audio_pll_write(RCT_APLL_CTRL, e.ctrl);
  rct_audio_pll_write(RCT_APLL_CTRL, e.ctrl | APLL_STROBE);
  dly_tsk(1);
  rct_audio_pll_write(RCT_APLL_CTRL, e.ctrl & ~APLL_STROBE);
  rct_audio_pll_write(RCT_APLL_FRAC, e.frac);
  rct_audio_pll_write(RCT_APLL_PREDIV, e.prediv + 1);
  dly_tsk(1);
  rct_audio_pll_write(RCT_APLL_PREDIV, e.prediv);
  dly_tsk(1);
  rct_audio_pll_write(RCT_APLL_POSTDIV, e.postdiv + 1);
  dly_tsk(1);
  rct_audio_pll_write(RCT_APLL_POSTDIV, e.postdiv);
  rct_audio_pll_write(RCT_APLL_CTRL, e.ctrl + 1);
  dly_tsk(1);
}

void select_source(uint8_t source) {
  if (source == 0)
    rct_audio_pll_select(0, 0, 0);
  else if (source == 1)
    rct_audio_pll_select(1, 0, 0);
  else if (source == 2)
    rct_audio_pll_select(1, 1, 0);
  else
    rct_audio_pll_select(0, 0, 1);
}

void write_clock(uint16_t value) {
  g_shadow.clock = value;
  writel(I2S_CLOCK, value);
}

// Builds the clock word from the configured divider row and frame length. Row 1 with 32-bit frames
// gives 3 | 0x3c0 = 0x3c3. Bit 10 is carried over from the shadow, so a later divider change does
// not undo i2s_set_clk_bit10. A row outside the table returns the previous word, which leaves the
// clock as it was.
uint16_t clock_word() {
  uint8_t row = audio_if_cfg.divider_index;
  if (row >= BCLK_DIV_ROWS) {
    printk("i2s: no bit-clock divider row %u", row);
    return g_shadow.clock;
  }
  int column = audio_if_cfg.frame_bits / 64 ? 1 : 0;
  return static_cast<uint16_t>(i2s_bclk_div_table[row][column] | CLOCK_FIXED | (g_shadow.clock & CLOCK_BIT10));
}

void enable_bits(uint32_t set, uint32_t clear) { writel(I2S_ENABLE, (readl(I2S_ENABLE) & ~clear) | set); }

}   // namespace

// The defaults agree with each other: 48 kHz x 256 is 12.288 MHz, master-clock index 2 in
// g_request.
audio_if_config audio_if_cfg = {48000, 32, 0, 0, 0, 1, AUDIO_NONE, AUDIO_NONE, 0, &g_shadow, &g_request};

// In each row the first value plus one is twice the second plus one, for example 3 + 1 = 2 x (1 +
// 1), to suit frames of half the length.
const uint8_t i2s_bclk_div_table[9][2] = {{1, 0},  {3, 1},  {5, 2},   {7, 3},  {11, 5},
                                          {15, 7}, {17, 8}, {23, 11}, {35, 17}};

const audio_pll_entry& audio_pll_entry_at(int ref_index, int mclk_index) { return PLL_TABLE.e[ref_index][mclk_index]; }

// Matches exactly. Row 0 is computed for 13.5 MHz, so a new reference frequency needs its own row
// in audio_pll_ref_hz.
int audio_pll_ref_index(uint32_t hz) {
  for (int i = 0; i < AUDIO_PLL_REFS; i++)
    if (audio_pll_ref_hz[i] == hz) return i;
  printk("Unsupport Audio PLL Source CLK Rate");
  return 0;
}

void audio_pll_set(uint8_t source, uint8_t mclk_index) {
  if (mclk_index >= AUDIO_MCLKS) {
    printk("audio pll: no master clock %u", mclk_index);
    return;
  }
  uint32_t ref = (source == 1 || source == 2) ? rct_get_alt_ref_freq() : CRYSTAL_HZ;
  // The order keeps the old, larger multiplier from meeting a faster reference. Going from 27 MHz
  // to 148.5 MHz, switching first would drive the PLL 5.5 times too fast until it was
  // reprogrammed, so the dividers go first. When the reference falls, the source is switched first
  // for the same reason.
  bool rising = g_clk.last_ref <= ref;
  const audio_pll_entry& e = PLL_TABLE.e[audio_pll_ref_index(ref)][mclk_index];
  g_clk.last_ref = ref;
  if (!rising) select_source(source);
  pll_program(e);
  if (rising) select_source(source);
  int tries = 0;
  // Each retry repeats the whole programming sequence with its five 1 ms sleeps, so a PLL that
  // does not lock holds the caller for at least 10 seconds.
  while (!rct_audio_pll_locked() && tries < AUDIO_PLL_LOCK_TRIES) {
    pll_program(e);
    tries++;
  }
  if (!rct_audio_pll_locked()) printk("audio pll lock fail!!!!!!!!!!!");
  g_clk.mclk = audio_mclk_hz[mclk_index];
}

// Reprograms when the request differs from the last one applied. For source 1 the alternate
// reference is compared too, because its frequency can change while the request stays the same.
void audio_pll_apply() {
  const audio_pll_request& req = *audio_if_cfg.pll_request;
  uint32_t alt = rct_get_alt_ref_freq();
  bool changed = req.source != audio_if_cfg.last_source || req.mclk_index != audio_if_cfg.last_rate ||
                 (req.source == 1 && alt != audio_if_cfg.last_ref);
  if (!changed) return;
  audio_pll_set(req.source, req.mclk_index);
  audio_if_cfg.last_source = req.source;
  audio_if_cfg.last_rate = req.mclk_index;
  if (req.source == 1) audio_if_cfg.last_ref = alt;
}

uint32_t audio_get_mclk_freq() { return g_clk.mclk; }

void audio_hw_init() {
  rct_audio_pll_analog(APLL_ANALOG0, APLL_ANALOG1);
  audio_if_cfg.last_source = AUDIO_NONE;
  audio_if_cfg.last_rate = AUDIO_NONE;
  audio_if_cfg.last_ref = 0;
  // This calls audio_pll_set directly and leaves last_source and last_rate at AUDIO_NONE, so the
  // first audio_pll_apply programs the PLL again. The I2S registers come next, because
  // aud_adda_start adds bit 10 to the clock word that i2s_init put in the shadow; the block is
  // enabled last.
  audio_pll_set(audio_if_cfg.pll_request->source, audio_if_cfg.pll_request->mclk_index);
  i2s_init();
  aud_adda_start();
  aud_adda_activate();
  aud_adda_set_sfreq();
  enable_bits(ENABLE_BLOCK, 0);
}

void i2s_set_format() {
  const audio_if_config& c = audio_if_cfg;
  g_shadow.format = c.format;
  // Goes into the shadow here; i2s_init is what writes it to the register.
  g_shadow.reg08 = c.clock_mode == 1 ? CLOCK_MODE_1 : CLOCK_MODE_OTHER;
  g_shadow.word_width = c.wide ? 23 : 15;
  g_shadow.wide = c.wide ? 1 : 0;
  // A 64-bit frame has 32 bits per channel. A 16-bit sample leaves 16 of them spare and gets
  // offset 15; a 24-bit sample leaves 8 and gets 7, but just in formats 1 and 2.
  if (c.frame_bits == 32)
    g_shadow.word_offset = 0;
  else if (!c.wide)
    g_shadow.word_offset = 15;
  else if (c.format == 1 || c.format == 2)
    g_shadow.word_offset = 7;
  else
    g_shadow.word_offset = 0;
  g_shadow.slots = c.format == 6 ? c.frame_bits : 0;
  writel(I2S_FORMAT, g_shadow.format);
  writel(I2S_WORD_WIDTH, g_shadow.word_width);
  writel(I2S_WORD_OFFSET, g_shadow.word_offset);
  writel(I2S_SLOTS, g_shadow.slots);
  writel(I2S_WIDE, g_shadow.wide);
}

void i2s_init() {
  // Must come first: it fills the shadow's reg08, which is written below.
  i2s_set_format();
  write_clock(clock_word());
  g_shadow.reg04 = 2;
  g_shadow.reg18 = 0x10;
  g_shadow.reg1c = 0x40;
  writel(I2S_REG04, g_shadow.reg04);
  writel(I2S_CLOCK_MODE, g_shadow.reg08);
  writel(I2S_REG18, g_shadow.reg18);
  writel(I2S_REG1C, g_shadow.reg1c);
  writel(I2S_RX_THRESHOLD, FIFO_THRESHOLD);
  writel(I2S_TX_THRESHOLD, FIFO_THRESHOLD);
}

void i2s_set_clock() { write_clock(clock_word()); }
void i2s_set_clk_bit10() { write_clock(static_cast<uint16_t>(g_shadow.clock | CLOCK_BIT10)); }
void i2s_tx_enable() { enable_bits(ENABLE_TX, 0); }
void i2s_tx_disable() { enable_bits(0, ENABLE_TX); }
void i2s_rx_enable() { enable_bits(ENABLE_RX, 0); }

void i2s_rx_disable() {
  // Reception stops before the drain, so the FIFO is not refilled while it is emptied. The limit
  // of 256 reads ends the loop even if the fill count does not fall.
  enable_bits(0, ENABLE_RX);
  int reads = 0;
  while (readl(I2S_RX_FILL) != 0 && reads < I2S_RX_DRAIN_MAX) {
    (void)readl(I2S_RX_DATA);
    reads++;
  }
  if (reads == I2S_RX_DRAIN_MAX) {
    // The count is read again because the 256th read may have emptied the FIFO, which is no error.
    uint32_t left = readl(I2S_RX_FILL);
    if (left != 0) printk("ERROR!! I2S_RX_FIFO_CNTR_REG: 0x%x", left);
  }
}

void i2s_get_status(uint32_t* out) {
  if (out) *out = readl(I2S_STATUS);
}
// Reads the hardware rather than the shadow; out must not be null.
void i2s_get_format_regs(i2s_format_regs* out) {
  out->format = readl(I2S_FORMAT);
  out->clock_mode = readl(I2S_CLOCK_MODE);
  out->word_width = readl(I2S_WORD_WIDTH);
  out->word_offset = readl(I2S_WORD_OFFSET);
  out->clock = readl(I2S_CLOCK);
}
void i2s_aux_on() { writel(I2S_AUX, 1); }
void i2s_aux_off() { writel(I2S_AUX, 0); }
