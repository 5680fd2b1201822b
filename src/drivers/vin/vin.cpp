// Video-input block driver.
#include "vin.h"

#include "io.h"
#include "kernel.h"

namespace {

// Register map (page 0x60009000).
constexpr uint32_t VIN_BASE = 0x60009000u;
constexpr uint32_t VIN_CONTROL = 0x00;
constexpr uint32_t VIN_STATUS = 0x08;
constexpr uint32_t VIN_SIZE_A = 0x0c;
constexpr uint32_t VIN_SIZE_B = 0x10;
constexpr uint32_t VIN_SIZE_C = 0x14;
constexpr uint32_t VIN_SECOND_WINDOW = 0x18;
constexpr uint32_t VIN_TRIGGER0 = 0x1c;
constexpr uint32_t VIN_TRIGGER1 = 0x20;
constexpr uint32_t VIN_TIMING0 = 0x24;
constexpr uint32_t VIN_INPUT_CONFIG = 0x28;
constexpr uint32_t VIN_CAP_START = 0x2c;
constexpr uint32_t VIN_CAP_END = 0x30;
constexpr uint32_t VIN_TIMING1 = 0x34;
constexpr uint32_t VIN_TIMING2 = 0x38;
constexpr uint32_t VIN_VALUES = 0x3c;     // four read-only words
constexpr uint32_t VIN_CHANNELS = 0x4c;   // four channel values

// Set alone by vin_reset, which then polls bit 30 for completion; neither bit is kept in
// g_control.
constexpr uint32_t CONTROL_RESET = 1u << 31;
constexpr uint32_t CONTROL_RESET_DONE = 1u << 30;
constexpr uint32_t CONTROL_RESYNC = 1u << 10;
constexpr uint32_t CONTROL_ENABLE = 1u << 7;
constexpr int CONTROL_INPUT_SHIFT = 16;
// Where configuration bytes 1-11 go. Byte 1 is the four-bit YUV mode (bits 12-15); the others are
// single bits.
constexpr int CONFIG_SHIFTS[11] = {12, 11, 10, 9, 8, 5, 4, 3, 2, 1, 0};

constexpr int STATUS_STATE_SHIFT = 6;
constexpr uint32_t STATUS_STATE_MASK = 0x7;
// Also the lowest bit of the three-bit state, so vin_get_state returns an odd number exactly when
// this flag is set.
constexpr uint32_t STATUS_FIELD = 1u << 6;
constexpr uint32_t WINDOW_X_MASK = 0x1fff, WINDOW_Y_MASK = 0xfff;
constexpr uint32_t INPUT_CONFIG_MASK = 0xfff;
constexpr uint16_t CHANNEL_SIGN = 1u << 14, CHANNEL_SIGN_EXT = 1u << 15;

// The control word as last written: enable and restart compose on it.
uint32_t g_control;

uint32_t rd(uint32_t off) { return readl(VIN_BASE + off); }
void wr(uint32_t off, uint32_t v) { writel(VIN_BASE + off, v); }

// value2 is cut to 12 bits so that it cannot spill into the flags. With flag_a = 1, flag_b = 0,
// value2 = 0x1005 and value1 = 0x10 the word is 0x20050010.
uint32_t trigger_word(const vin_trigger& t) {
  return (t.flag_a ? 1u << 29 : 0) | (t.flag_b ? 1u << 28 : 0) | (static_cast<uint32_t>(t.value2 & 0xfff) << 16) |
         t.value1;
}

}   // namespace

// The bytes are shifted in unmasked, so each must fit its field: a 2 in byte 2 would land in bit
// 12, inside the YUV mode. Bytes 0, 1 and 11 set to 2, 3 and 1, the rest zero, give 0x23001.
uint32_t vin_control_word(const vin_control_config& cfg) {
  uint32_t w = static_cast<uint32_t>(cfg.bytes[0]) << CONTROL_INPUT_SHIFT;
  for (int i = 0; i < 11; i++) w |= static_cast<uint32_t>(cfg.bytes[i + 1]) << CONFIG_SHIFTS[i];
  return w;
}

// Clears the kept control word too, so vin_set_control has to run again before vin_enable;
// otherwise only the enable bit would be written. The wait is bounded by the poll count and ends
// without telling the caller whether the done bit appeared.
void vin_reset() {
  wr(VIN_CONTROL, CONTROL_RESET);
  g_control = 0;
  for (int i = 0; i < VIN_RESET_POLLS; i++)
    if (rd(VIN_CONTROL) & CONTROL_RESET_DONE) return;
}

// Replaces the whole kept word. No configuration byte maps to bit 7, so in-range values leave the
// block disabled until vin_enable.
int vin_set_control(const vin_control_config& cfg) {
  g_control = vin_control_word(cfg);
  wr(VIN_CONTROL, g_control);
  return 0;
}

// Only b is stored less one: (2, 720) gives 0x000202cf. b must be at least 1, since 0 would wrap
// and overwrite the upper half.
int vin_set_size_a(uint32_t a, uint32_t b) {
  wr(VIN_SIZE_A, a << 16 | (b - 1));
  return 0;
}
int vin_set_size_b(uint32_t a, uint32_t b) {
  wr(VIN_SIZE_B, a << 16 | b);
  return 0;
}
// Both values are stored less one here, so both must be at least 1.
int vin_set_size_c(uint32_t a, uint32_t b) {
  wr(VIN_SIZE_C, (a - 1) << 16 | (b - 1));
  return 0;
}

int vin_set_second_window(uint32_t x, uint32_t y) {
  wr(VIN_SECOND_WINDOW, (x - 1) << 16 | (y - 1));
  return 0;
}

int vin_set_trigger0(const vin_trigger& t) {
  wr(VIN_TRIGGER0, trigger_word(t));
  return 0;
}
int vin_set_trigger1(const vin_trigger& t) {
  wr(VIN_TRIGGER1, trigger_word(t));
  return 0;
}

// The corners are inclusive and go out unmasked; vin_get_capture_window reads back 13 bits of x
// and 12 bits of y.
int vin_set_capture_window(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  wr(VIN_CAP_START, x0 << 16 | y0);
  wr(VIN_CAP_END, x1 << 16 | y1);
  return 0;
}

int vin_get_capture_window(uint16_t* x0, uint16_t* y0, uint16_t* x1, uint16_t* y1) {
  uint32_t s = rd(VIN_CAP_START), e = rd(VIN_CAP_END);
  *x0 = static_cast<uint16_t>((s >> 16) & WINDOW_X_MASK);
  *y0 = static_cast<uint16_t>(s & WINDOW_Y_MASK);
  *x1 = static_cast<uint16_t>((e >> 16) & WINDOW_X_MASK);
  *y1 = static_cast<uint16_t>(e & WINDOW_Y_MASK);
  return 0;
}

int vin_enable() {
  g_control |= CONTROL_ENABLE;
  wr(VIN_CONTROL, g_control);
  return 0;
}

int vin_disable() {
  g_control &= ~CONTROL_ENABLE;
  wr(VIN_CONTROL, g_control);
  return 0;
}

// f has four bits below a in the 0x34 word, so a value above 15 would run into a.
int vin_set_timing(const vin_timing& t) {
  wr(VIN_TIMING0, t.c);
  wr(VIN_TIMING2, t.b | static_cast<uint32_t>(t.d) << 16);
  wr(VIN_TIMING1, static_cast<uint32_t>(t.a) << 20 | static_cast<uint32_t>(t.f) << 16 | t.e);
  return 0;
}

int vin_get_values(uint16_t out[4]) {
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint16_t>(rd(VIN_VALUES + 4 * i));
  return 0;
}

int vin_set_channel_values(const uint16_t values[4]) {
  for (int i = 0; i < 4; i++) wr(VIN_CHANNELS + 4 * i, values[i]);
  return 0;
}

// The values are 15-bit signed: bit 14 is copied into bit 15 so that a cast to int16_t gives the
// right sign. 0x7fff becomes 0xffff (-1), while 0x3fff stays as it is.
int vin_get_channel_values(uint16_t out[4]) {
  for (int i = 0; i < 4; i++) {
    auto v = static_cast<uint16_t>(rd(VIN_CHANNELS + 4 * i));
    out[i] = v & CHANNEL_SIGN ? static_cast<uint16_t>(v | CHANNEL_SIGN_EXT) : v;
  }
  return 0;
}

// The resync bit is pulsed only while the block is disabled, and is never stored in g_control, so
// the final enable and later writes do not repeat it.
int vin_restart() {
  g_control &= ~CONTROL_ENABLE;
  wr(VIN_CONTROL, g_control);
  wr(VIN_CONTROL, g_control | CONTROL_RESYNC);
  wr(VIN_CONTROL, g_control);
  g_control |= CONTROL_ENABLE;
  wr(VIN_CONTROL, g_control);
  return 0;
}

int vin_get_state(uint32_t* out) {
  *out = (rd(VIN_STATUS) >> STATUS_STATE_SHIFT) & STATUS_STATE_MASK;
  return 0;
}

// The instance argument is ignored, as there is a single register to write.
int vin_set_input_config(uint32_t, uint32_t value) {
  wr(VIN_INPUT_CONFIG, value);
  return 0;
}

uint32_t vin_get_input_config() { return rd(VIN_INPUT_CONFIG) & INPUT_CONFIG_MASK; }

// For (0, 4, 1280, 720) the capture window is (0, 4) to (1279, 723), and the second window is
// called with (1260, 704), stored as 1259 and 703. x + w and y + h must exceed 20, or those values
// wrap.
void vin_start_window(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  vin_set_capture_window(x, y, x + w - 1, y + h - 1);
  vin_set_second_window(x + w - 20, y + h - 20);
  vin_enable();
  dly_tsk(10);
  vin_disable();
  dly_tsk(10);
  vin_enable();
}

uint32_t vin_get_status() { return rd(VIN_STATUS); }

uint32_t vin_get_field_flag() { return rd(VIN_STATUS) & STATUS_FIELD ? 1u : 0u; }

void vin_read_regs(uint32_t words[VIN_REG_WORDS]) {
  for (int i = 0; i < VIN_REG_WORDS; i++) words[i] = rd(static_cast<uint32_t>(4 * i));
}
