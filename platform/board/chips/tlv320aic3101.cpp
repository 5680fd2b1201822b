// TLV320AIC3101 codec model: the paged register file behind its I2C address, the reset line, the
// converters' power flags and the signal path between the I2S block and the microphone and speaker.
#include "tlv320aic3101.h"

#include <array>
#include <cmath>

#include "audio_io.h"
#include "soc/gpio.h"
#include "soc/i2c.h"
#include "soc/i2s.h"

namespace {

// Control bytes come in through the I2C slave callbacks and land in the paged registers, while the
// I2S callbacks read those same registers for each sample, so a power, mute or volume write takes
// effect from the next sample converted. The reset line's callback clears the registers and gates
// both paths. All of them work on the one g_codec object, whose address attach hands out as their
// context after putting the model in its starting state.
constexpr int PAGES = 2;
constexpr int REGS = 128;

// Page 0 registers.
constexpr uint8_t R_PAGE = 0;
constexpr uint8_t R_RESET = 1;
constexpr uint8_t RESET_SOFT = 0x80;
constexpr uint8_t R_LEFT_PGA = 15, R_RIGHT_PGA = 16;
constexpr uint8_t PGA_MUTE = 0x80;
constexpr uint8_t R_LEFT_ADC = 19, R_RIGHT_ADC = 22;
constexpr uint8_t ADC_POWER = 0x04;
constexpr uint8_t R_ADC_FLAGS = 36;   // read-only
constexpr uint8_t ADC_FLAG_LEFT = 0x40, ADC_FLAG_RIGHT = 0x04;
constexpr uint8_t R_DAC_POWER = 37;
constexpr uint8_t DAC_POWER_LEFT = 0x80, DAC_POWER_RIGHT = 0x40;
constexpr uint8_t R_LEFT_DAC_VOL = 43, R_RIGHT_DAC_VOL = 44;
constexpr uint8_t DAC_VOL_MUTE = 0x80, DAC_VOL_ATTEN = 0x7f;
constexpr uint8_t R_LEFT_LOP = 86, R_RIGHT_LOP = 93;
constexpr uint8_t LOP_POWER = 0x01;
constexpr uint8_t R_POWER_STATUS = 94;   // read-only
constexpr uint8_t STATUS_DAC_LEFT = 0x80, STATUS_DAC_RIGHT = 0x40, STATUS_LOP_LEFT = 0x10, STATUS_LOP_RIGHT = 0x08;

struct codec_model {
  std::array<std::array<uint8_t, REGS>, PAGES> regs{};
  uint8_t index = 0;
  bool index_next = false;   // the next written byte after a START is the register index
  bool in_reset = false;     // the reset line is held low
  bool dead = false;         // converters that do not power up since the last reset
  int fail_power_ups = 0;
  uint64_t resets = 0;
};

codec_model g_codec;

uint8_t& reg0(codec_model& c, uint8_t r) { return c.regs[0][r]; }

// The software reset starts the chip's power-up; a test may have it fail.
void reset_page0(codec_model& c) {
  c.regs[0].fill(0);
  c.resets++;
  // Each software reset decides this afresh: with 2 failures armed, the first two resets leave the
  // converters dead and the third brings them up.
  c.dead = c.fail_power_ups > 0;
  if (c.fail_power_ups > 0) c.fail_power_ups--;
}

void hard_reset(codec_model& c) {
  for (auto& p : c.regs) p.fill(0);
  c.index = 0;
}

// The page number is kept in page 0's copy of register 0 whichever page is selected, so reads and
// writes of register 0 go there from both pages.
uint8_t page(codec_model& c) { return c.regs[0][R_PAGE] & 1; }

// The flags are worked out from the enable bits at each read, so a converter counts as powered as
// soon as its bit is written. Register 37 at 0xc0 with register 86 at 0x01 reads as 0xd0 from
// register 94. A dead chip reports 0 although the enable bits are stored.
uint8_t status_read(codec_model& c, uint8_t r) {
  if (c.dead) return 0;
  if (r == R_ADC_FLAGS)
    return ((reg0(c, R_LEFT_ADC) & ADC_POWER) ? ADC_FLAG_LEFT : 0) |
           ((reg0(c, R_RIGHT_ADC) & ADC_POWER) ? ADC_FLAG_RIGHT : 0);
  uint8_t dac = reg0(c, R_DAC_POWER);
  return ((dac & DAC_POWER_LEFT) ? STATUS_DAC_LEFT : 0) | ((dac & DAC_POWER_RIGHT) ? STATUS_DAC_RIGHT : 0) |
         ((reg0(c, R_LEFT_LOP) & LOP_POWER) ? STATUS_LOP_LEFT : 0) |
         ((reg0(c, R_RIGHT_LOP) & LOP_POWER) ? STATUS_LOP_RIGHT : 0);
}

uint8_t reg_read(codec_model& c, uint8_t r) {
  if (page(c) == 0 && (r == R_ADC_FLAGS || r == R_POWER_STATUS)) return status_read(c, r);
  return c.regs[r == R_PAGE ? 0 : page(c)][r];
}

void reg_write(codec_model& c, uint8_t r, uint8_t v) {
  if (r == R_PAGE) {
    c.regs[0][R_PAGE] = v & 1;
    return;
  }
  uint8_t p = page(c);
  // Only page 0 has the read-only registers; the same indexes on page 1 are plain storage.
  if (p == 0 && (r == R_ADC_FLAGS || r == R_POWER_STATUS)) return;
  if (p == 0 && r == R_RESET) {
    if (v & RESET_SOFT) reset_page0(c);
    return;
  }
  c.regs[p][r] = v;
}

// ---- I2C slave ----

void slave_start(void* ctx, bool read) {
  auto& c = *static_cast<codec_model*>(ctx);
  // A START for reading leaves the index alone, so a write of the index followed by a read START
  // reads from that register.
  c.index_next = !read;
}

bool slave_write(void* ctx, uint8_t byte) {
  auto& c = *static_cast<codec_model*>(ctx);
  if (c.in_reset) return false;
  if (c.index_next) {
    c.index = byte & (REGS - 1);
    c.index_next = false;
    return true;
  }
  reg_write(c, c.index, byte);
  // Burst transfers step through the registers and wrap from 127 to 0, where the next byte written
  // selects the page.
  c.index = (c.index + 1) & (REGS - 1);
  return true;
}

uint8_t slave_read(void* ctx, bool) {
  auto& c = *static_cast<codec_model*>(ctx);
  if (c.in_reset) return 0xff;
  uint8_t v = reg_read(c, c.index);
  c.index = (c.index + 1) & (REGS - 1);
  return v;
}

void slave_stop(void*) {}

const i2c_slave_ops g_slave_ops = {slave_start, slave_write, slave_read, slave_stop};

void reset_line(int, bool level, void* ctx) {
  auto& c = *static_cast<codec_model*>(ctx);
  // Only the change to low clears the registers; a repeated low level finds in_reset set and does
  // nothing more.
  if (!level && !c.in_reset) hard_reset(c);
  c.in_reset = !level;
}

// ---- Signal path ----

int32_t adc_sample(codec_model& c, uint8_t adc_reg, uint8_t pga_reg, int32_t in) {
  if (c.in_reset || c.dead || !(reg0(c, adc_reg) & ADC_POWER) || (reg0(c, pga_reg) & PGA_MUTE)) return 0;
  return in;
}

int16_t dac_sample(codec_model& c, uint8_t power_bit, uint8_t vol_reg, int16_t in) {
  if (c.in_reset || c.dead || !(reg0(c, R_DAC_POWER) & power_bit)) return 0;
  uint8_t vol = reg0(c, vol_reg);
  if (vol & DAC_VOL_MUTE) return 0;
  uint8_t atten = vol & DAC_VOL_ATTEN;
  if (atten == 0) return in;
  // 12 steps are 6 dB, a factor of about 0.501, so 10000 becomes 5012. The factor is below 1 here,
  // so the result fits 16 bits.
  return static_cast<int16_t>(std::lround(in * std::pow(10.0, -0.5 * atten / 20.0)));
}

void codec_adc(void* ctx, uint32_t, int32_t* left, int32_t* right) {
  auto& c = *static_cast<codec_model*>(ctx);
  int32_t l = 0, r = 0;
  audio_io_mic_sample(&l, &r);
  *left = adc_sample(c, R_LEFT_ADC, R_LEFT_PGA, l);
  *right = adc_sample(c, R_RIGHT_ADC, R_RIGHT_PGA, r);
}

void codec_dac(void* ctx, uint32_t rate, int16_t left, int16_t right) {
  auto& c = *static_cast<codec_model*>(ctx);
  // A frame goes out even with both DACs off, as zeros, so the speaker side keeps getting one per
  // sample period.
  audio_io_speaker_frame(rate, dac_sample(c, DAC_POWER_LEFT, R_LEFT_DAC_VOL, left),
                         dac_sample(c, DAC_POWER_RIGHT, R_RIGHT_DAC_VOL, right));
}

const i2s_codec_ops g_codec_ops = {codec_adc, codec_dac};

}   // namespace

void tlv320aic3101_attach() {
  // A failure count armed before the attach has to survive the fresh state assigned below.
  int fails = g_codec.fail_power_ups;
  g_codec = codec_model{};
  g_codec.fail_power_ups = fails;
  i2c_bus_add_slave(TLV320AIC3101_I2C_BUS, TLV320AIC3101_I2C_ADDR7, &g_slave_ops, &g_codec);
  gpio_model_on_level(TLV320AIC3101_RESET_GPIO, reset_line, &g_codec);
  i2s_model_connect_codec(&g_codec_ops, &g_codec);
  audio_io_attach();
}

// Gives the stored byte, not what an I2C read would: the status registers 36 and 94 of page 0 show
// 0 here because their flags are never stored.
uint8_t tlv320aic3101_model_reg(int page, uint8_t reg) { return g_codec.regs[page & 1][reg & (REGS - 1)]; }
void tlv320aic3101_model_fail_power_ups(int n) { g_codec.fail_power_ups = n; }
uint64_t tlv320aic3101_model_soft_resets() { return g_codec.resets; }
