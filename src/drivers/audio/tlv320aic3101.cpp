// TLV320AIC3101 codec driver, on I2C instance 0 (8-bit register and value, one register a transfer).
#include "tlv320aic3101.h"

#include "audio_hw.h"
#include "kernel.h"
#include "src/drivers/periph/idc.h"
#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/gpio.h"

uint32_t tlv320aic3101_initialised = 0;

namespace {

constexpr int CODEC_I2C_INSTANCE = 0;
constexpr int CODEC_I2C_PROTOCOL = 2;
constexpr uint32_t CODEC_I2C_WRITE = 0x30, CODEC_I2C_READ = 0x31;

// Registers (page 0 unless said).
constexpr uint8_t R_PAGE = 0;
constexpr uint8_t R_RESET = 1;
constexpr uint8_t RESET_SOFT = 0x80;
constexpr uint8_t R_PLL_A = 2;
constexpr uint8_t R_DATAPATH = 7;
constexpr uint8_t DATAPATH_44K1 = 0x80;
constexpr uint8_t DATAPATH_FIELDS = 0x1e;   // bits 1-4
constexpr uint8_t R_IFACE_B = 9;
constexpr uint8_t IFACE_B_FIELDS = 0x30;   // bits 4-5
constexpr uint8_t R_FILTER = 12;
constexpr uint8_t R_ADC_FLAGS = 36;
constexpr uint8_t ADC_POWERED = 0x44;
constexpr uint8_t R_DAC_POWER = 37;
constexpr uint8_t R_LEFT_DAC_VOL = 43, R_RIGHT_DAC_VOL = 44;
constexpr uint8_t R_BYPASS[] = {88, 91, 63, 67};
constexpr uint8_t R_HPROUT = 65, R_LEFT_LOP = 86, R_RIGHT_LOP = 93;
constexpr uint8_t R_POWER_STATUS = 94;
constexpr uint8_t DAC_POWERED = 0xd8;
constexpr uint8_t R_NOTCH = 107;

constexpr uint32_t OUT_HEADPHONE = 1u << 0, OUT_LINE = 1u << 2, OUT_LINE_HIGH = 1u << 3;

constexpr int RESET_HIGH_MS = 20, RESET_LOW_MS = 100, RESET_SETTLE_MS = 100, SOFT_RESET_MS = 5, RETRY_GAP_MS = 2;

struct reg_value {
  uint8_t reg;
  uint8_t value;
};
constexpr reg_value CONVERTERS[] = {{12, 0x3a}, {14, 0x80}, {15, 0x7f}, {16, 0x7f}, {19, 0x7c}, {21, 0x80},
                                    {22, 0x84}, {24, 0x78}, {25, 0x40}, {26, 0x80}, {29, 0x80}, {27, 0x80},
                                    {30, 0x80}, {28, 0x00}, {31, 0x00}, {34, 0xdd}, {35, 0xdd}};
constexpr reg_value OUTPUTS[] = {{37, 0xc0}, {40, 0x02}, {42, 0x84}, {43, 0x0c}, {44, 0x0c}, {47, 0x80}, {64, 0x80},
                                 {51, 0x9d}, {65, 0x9d}, {82, 0x80}, {92, 0x80}, {86, 0x0c}, {93, 0x0c}};
// The notch's biquad coefficients, high byte first, the same for both channels (page 1, 1-26 and 27-52).
constexpr uint8_t NOTCH_COEFFS[26] = {0x7d, 0x45, 0xbf, 0xdf, 0x7d, 0x17, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40,
                                      0x21, 0x85, 0xa4, 0x00, 0x00, 0x00, 0x00, 0x3a, 0xf3, 0xf4, 0xc3, 0x50, 0x4b};

void wr(uint8_t reg, uint8_t value) {
  uint16_t v = value;
  idc_write(CODEC_I2C_INSTANCE, CODEC_I2C_PROTOCOL, CODEC_I2C_WRITE, reg, &v, 1);
}

// v starts at 0, so a transfer that stores nothing reads as 0, which init_pass takes as a
// converter without power.
uint8_t rd(uint8_t reg) {
  uint16_t v = 0;
  idc_read(CODEC_I2C_INSTANCE, CODEC_I2C_PROTOCOL, CODEC_I2C_READ, reg, &v, 1);
  return static_cast<uint8_t>(v);
}

// These are two separate I2C transfers on the currently selected page, so nothing else may touch
// the register between them; the callers' lock provides that.
void set_bits(uint8_t reg, uint8_t bits) { wr(reg, rd(reg) | bits); }
void clear_bits(uint8_t reg, uint8_t bits) { wr(reg, rd(reg) & static_cast<uint8_t>(~bits)); }

void write_rows(const reg_value* rows, int count) {
  for (int i = 0; i < count; i++) wr(rows[i].reg, rows[i].value);
}

// Driving the pin high first guarantees a real falling edge whatever level it had before. One
// pulse takes at least 220 ms.
void reset_pulse() {
  gpio_set_func(TLV320AIC3101_RESET_GPIO_PIN, GPIO_FUNC_SW_OUTPUT);
  gpio_set(TLV320AIC3101_RESET_GPIO_PIN);
  dly_tsk(RESET_HIGH_MS);
  gpio_clr(TLV320AIC3101_RESET_GPIO_PIN);
  dly_tsk(RESET_LOW_MS);
  gpio_set(TLV320AIC3101_RESET_GPIO_PIN);
  dly_tsk(RESET_SETTLE_MS);
}

// One pass through the initialisation register set; true when a converter came up.
bool init_pass() {
  wr(R_PAGE, 0x00);
  wr(R_RESET, RESET_SOFT);
  // The software reset needs time to finish before the next register access.
  dly_tsk(SOFT_RESET_MS);
  tlv320aic3101_sfreq_conf();
  // Replaces bits 1 to 4 and keeps the others: a register holding 0x80 becomes 0x8a.
  wr(R_DATAPATH, static_cast<uint8_t>((rd(R_DATAPATH) & ~DATAPATH_FIELDS) | 0x0a));
  uint8_t iface = rd(R_IFACE_B);
  printk("IIS flag (0x%02x)", iface);
  wr(R_IFACE_B, static_cast<uint8_t>((iface & ~IFACE_B_FIELDS) | 0x08));
  write_rows(CONVERTERS, sizeof CONVERTERS / sizeof CONVERTERS[0]);
  uint8_t adc = rd(R_ADC_FLAGS);
  printk("TLV320AIC3101 ADC flag (0x%02x)", adc);
  write_rows(OUTPUTS, sizeof OUTPUTS / sizeof OUTPUTS[0]);
  tlv320aic3101_unmute();
  // OUTPUTS left both volumes at 0x0c and the unmute cleared just bit 7, so these writes are what
  // brings them to 0x00.
  wr(R_LEFT_DAC_VOL, 0x00);
  wr(R_RIGHT_DAC_VOL, 0x00);
  uint8_t dac = rd(R_POWER_STATUS);
  printk("TLV320AIC3101 DAC flag (0x%02x)", dac);
  // One bit from either mask is enough, so a codec with just its DAC or just its ADC up passes.
  // Both masks reading zero makes tlv320aic3101_init retry.
  return (dac & DAC_POWERED) != 0 || (adc & ADC_POWERED) != 0;
}

}   // namespace

void tlv320aic3101_init() {
  // Set before the first pass, not after success: init_pass calls tlv320aic3101_sfreq_conf, which
  // starts an initialisation when this is 0, so the two would otherwise call each other without
  // end.
  tlv320aic3101_initialised = 1;
  for (int retries = 0;; retries++) {
    reset_pulse();
    if (init_pass()) return;
    // The third failure leaves without a retry message. Three failed attempts take at least 679
    // ms: 3 x 225 ms of reset delays and two gaps of 2 ms.
    if (retries + 1 >= TLV320AIC3101_INIT_ATTEMPTS) break;
    printk("TLV320AIC3101 init fail [%x]!!!", retries + 1);
    dly_tsk(RETRY_GAP_MS);
  }
  // Back to 0, so the next tlv320aic3101_sfreq_conf tries the whole initialisation again.
  tlv320aic3101_initialised = 0;
}

void tlv320aic3101_sfreq_conf() {
  if (tlv320aic3101_initialised == 0) {
    printk("tlv320aic3101_sfreq_conf() to reset ");
    tlv320aic3101_init();
  }
  // The registers below are on page 0, so the page is selected explicitly.
  wr(R_PAGE, 0x00);
  uint8_t dp = rd(R_DATAPATH);
  wr(R_DATAPATH, audio_if_cfg.sample_rate == 44100 ? dp | DATAPATH_44K1 : dp & static_cast<uint8_t>(~DATAPATH_44K1));
  wr(R_DATAPATH, 0x0a);
  wr(R_PLL_A, 0x66);
}

void tlv320aic3101_rate_cfg(uint32_t rate, uint8_t cfg[2]) {
  struct rate_row {
    uint32_t rate;
    uint8_t divider, oversampling;
  };
  static constexpr rate_row ROWS[] = {{48000, 2, 1},  {44100, 3, 1},  {32000, 6, 1},  {24000, 7, 1}, {22050, 8, 1},
                                      {16000, 11, 1}, {12000, 12, 1}, {11025, 13, 1}, {8000, 14, 1}};
  // An unknown rate leaves both bytes at 0xff, which aud_adda_get_oversampling turns into -1.
  // 44100 gives {3, 1}, and index 1 there means 256 times oversampling.
  cfg[0] = cfg[1] = 0xff;
  for (const rate_row& r : ROWS)
    if (r.rate == rate) {
      cfg[0] = r.divider;
      cfg[1] = r.oversampling;
    }
}

// Powers the DACs down through bits 6 and 7 and sets the mute bit of both volume registers. The
// low seven bits keep the volume, so tlv320aic3101_unmute restores it: 0x0c becomes 0x8c and then
// 0x0c again.
void tlv320aic3101_mute() {
  wr(R_DAC_POWER, rd(R_DAC_POWER) & 0x3f);
  set_bits(R_LEFT_DAC_VOL, 0x80);
  set_bits(R_RIGHT_DAC_VOL, 0x80);
}

void tlv320aic3101_unmute() {
  set_bits(R_DAC_POWER, 0xc0);
  clear_bits(R_LEFT_DAC_VOL, 0x80);
  clear_bits(R_RIGHT_DAC_VOL, 0x80);
}

void tlv320aic3101_set_bypass(uint32_t on) {
  if (on > 1) {
    printk("tlv320aic3101_set_bypass has wrong parameter !!!");
    return;
  }
  // Writes whole registers, so the other bits in these four become 0 in both states.
  for (uint8_t r : R_BYPASS) wr(r, on ? 0x80 : 0x00);
}

// The bits are tested in order and a later one overrides an earlier one: mask 0x05 first selects
// the headphone, then ends with R_HPROUT's 0x09 bits cleared and the line outputs' set. A mask
// without these three bits changes nothing.
void tlv320aic3101_set_output(uint32_t mask) {
  if (mask & OUT_HEADPHONE) {
    set_bits(R_HPROUT, 0x09);
    clear_bits(R_LEFT_LOP, 0x09);
    clear_bits(R_RIGHT_LOP, 0x09);
  }
  if (mask & OUT_LINE) {
    clear_bits(R_HPROUT, 0x09);
    set_bits(R_LEFT_LOP, 0x09);
    set_bits(R_RIGHT_LOP, 0x09);
  }
  if (mask & OUT_LINE_HIGH) {
    clear_bits(R_HPROUT, 0x09);
    set_bits(R_LEFT_LOP, 0xf6);
    set_bits(R_RIGHT_LOP, 0xf6);
  }
}

void tlv320aic3101_set_notch(uint32_t on) {
  if (!on) {
    printk("Disable Notch Filter");
    wr(R_FILTER, 0x00);
    wr(R_NOTCH, 0x00);
    return;
  }
  printk("Enable Notch Filter");
  wr(R_FILTER, 0x0a);
  wr(R_NOTCH, 0x08);
  // The coefficients are on page 1: channel 0 fills registers 1 to 26, channel 1 fills 27 to 52.
  wr(R_PAGE, 0x01);
  for (int ch = 0; ch < 2; ch++)
    for (int i = 0; i < 26; i++) wr(static_cast<uint8_t>(1 + ch * 26 + i), NOTCH_COEFFS[i]);
  // Page 0 must be restored, because mute, bypass and output selection address their registers
  // without choosing a page; left on page 1 they would overwrite coefficients.
  wr(R_PAGE, 0x00);
}
