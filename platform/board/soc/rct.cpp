// Clock controller model, in the state the boot loader leaves it: core PLL at 216 MHz from the crystal,
// the peripheral dividers set. Most of the page is plain storage (dividers, analog settings, DLL and
// source-select bytes) that the chip acts on electrically; the model acts on the PLL loads (new clocks
// for the blocks that count on them, a lock bit that drops and comes back), power-off and the software
// reset.
//
// A PLL control word: INT (bits 24-30, multiplier minus one), SOUT (bits 16-19, output divider minus
// one), SDIV (bits 12-15, feedback multiplier minus one), fractional mode (bit 3), load (bit 0). With
// the fractional mode on, the fraction register adds a signed FRAC / 2^32 to the multiplier. Output =
// 27 MHz x multiplier x (SDIV + 1) / (SOUT + 1); the core clock is half the core PLL's output.
#include "rct.h"

#include <array>

#include "board_stop.h"
#include "bus.h"
#include "regs.h"
#include "sim.h"

namespace {

// Register map.
constexpr uint32_t RCT_CORE_PLL = 0x000;
constexpr uint32_t RCT_CORE_FRAC = 0x004;
constexpr uint32_t RCT_HDMI_CLK = 0x008;
constexpr uint32_t RCT_SD_DIV = 0x00c;
constexpr uint32_t RCT_VOUT_PLL = 0x014;
constexpr uint32_t RCT_VOUT_FRAC = 0x018;
constexpr uint32_t RCT_VOUT_PREDIV = 0x01c;
constexpr uint32_t RCT_SENSOR_PLL = 0x024;
constexpr uint32_t RCT_SENSOR_FRAC = 0x028;
constexpr uint32_t RCT_PLL_LOCK = 0x02c;   // read-only
constexpr uint32_t RCT_SENSOR_POSTDIV = 0x030;
constexpr uint32_t RCT_SYS_CONFIG = 0x034;   // read-only: boot-source straps
constexpr uint32_t RCT_UART_DIV = 0x038;
constexpr uint32_t RCT_SPI_DIV = 0x03c;
constexpr uint32_t RCT_AUX_DIV = 0x040;
constexpr uint32_t RCT_IR_DIV = 0x044;
constexpr uint32_t RCT_HOST_PORT_DIV = 0x048;
constexpr uint32_t RCT_SENSOR_PREDIV = 0x04c;
constexpr uint32_t RCT_POWER = 0x050;
constexpr uint32_t RCT_AUDIO_PLL = 0x054;
constexpr uint32_t RCT_AUDIO_FRAC = 0x058;
constexpr uint32_t RCT_AUDIO_PREDIV = 0x05c;
constexpr uint32_t RCT_AUDIO_POSTDIV = 0x060;
constexpr uint32_t RCT_SOFT_RESET = 0x068;
constexpr uint32_t RCT_FLASH_RESET = 0x074;
constexpr uint32_t RCT_WDT_RESET = 0x078;
constexpr uint32_t RCT_USB_PHY_CLK = 0x07c;
constexpr uint32_t RCT_PWM_DIV = 0x084;
constexpr uint32_t RCT_USB_PHY_CTRL = 0x088;
constexpr uint32_t RCT_DRAM_DLL0 = 0x090;
constexpr uint32_t RCT_DRAM_DLL1 = 0x094;
constexpr uint32_t RCT_AUDIO_DIV = 0x09c;
constexpr uint32_t RCT_VOUT_POSTDIV = 0x0a0;
// The audio PLL's reference: 0xa4 = 0 the crystal; 0xa4 = 1 the alternative reference input, which on
// this board carries the sensor clock (0xb4 picks between two routes of it); 0xa8 = 1 an input this
// board leaves unconnected.
constexpr uint32_t RCT_AUDIO_SRC_ALT = 0x0a4;
constexpr uint32_t RCT_AUDIO_SRC_NONE = 0x0a8;
constexpr uint32_t RCT_AUDIO_SRC_ROUTE = 0x0b4;
constexpr uint32_t RCT_CORE_ANALOG0 = 0x100;
constexpr uint32_t RCT_CORE_ANALOG1 = 0x104;
constexpr uint32_t RCT_SENSOR_ANALOG0 = 0x11c;
constexpr uint32_t RCT_SENSOR_ANALOG1 = 0x120;
constexpr uint32_t RCT_AUDIO_ANALOG0 = 0x124;
constexpr uint32_t RCT_AUDIO_ANALOG1 = 0x12c;
constexpr uint32_t RCT_PAGE_SIZE = 0x1000;

// PLL control word fields.
constexpr uint32_t PLL_LOAD = 1u << 0;
constexpr uint32_t PLL_FRAC_MODE = 1u << 3;
constexpr int PLL_SDIV_SHIFT = 12;
constexpr int PLL_SOUT_SHIFT = 16;
constexpr int PLL_INT_SHIFT = 24;
constexpr uint32_t PLL_FIELD4_MASK = 0xf;
constexpr uint32_t PLL_INT_MASK = 0x7f;
constexpr uint32_t CORE_ANALOG1_INT_PLUS_ONE = 1u << 6;
constexpr uint32_t DIVIDER_MASK = 0xffff;   // pre-/post-dividers: low 16 bits

// Lock bits of RCT_PLL_LOCK.
constexpr uint32_t LOCK_VOUT = 1u << 1;
constexpr uint32_t LOCK_SENSOR = 1u << 3;
constexpr uint32_t LOCK_CORE = 1u << 6;
constexpr uint32_t LOCK_AUDIO = 1u << 7;
// A PLL given new settings loses lock for this long.
constexpr sim_time_t RCT_PLL_LOCK_TIME = 20 * SIM_US;

// Power and reset controls.
constexpr uint32_t POWER_USB_PHY = (1u << 1) | (1u << 2);
constexpr uint32_t POWER_OFF = 1u << 5;
constexpr uint32_t SOFT_RESET_GO = 1u << 0;   // 0 then 1 resets the chip
constexpr uint32_t WDT_RESET_ENABLE = 1u << 0;

// What the boot loader leaves: core PLL loaded at 216 MHz, SD divider for 216 MHz, UART clock 13.5 MHz,
// the USB PHY clock for 216 MHz, the audio divider, the core PLL's analog pair and the DRAM delay lines
// the bootstrap sets while it brings the DRAM up.
struct reg_value {
  uint32_t offset;
  uint32_t value;
};
constexpr reg_value RCT_BOOT_STATE[] = {
    {RCT_CORE_PLL, 0x0f100101},
    {RCT_CORE_FRAC, 0},
    {RCT_SD_DIV, 0x0100000a},
    {RCT_PLL_LOCK, LOCK_VOUT | LOCK_SENSOR | LOCK_CORE},
    {RCT_UART_DIV, 2},
    {RCT_SPI_DIV, 1},
    {RCT_AUX_DIV, 1},
    {RCT_IR_DIV, 1},
    {RCT_HOST_PORT_DIV, 1},
    {RCT_VOUT_PREDIV, 0x00010001},
    {RCT_VOUT_POSTDIV, 0x00010001},
    {RCT_SENSOR_PREDIV, 0x00010001},
    {RCT_SENSOR_POSTDIV, 0x00010001},
    {RCT_USB_PHY_CLK, 0x00100012},
    {RCT_USB_PHY_CTRL, 0x1},
    {RCT_AUDIO_DIV, 0x00010006},
    {RCT_DRAM_DLL0, 0x00100620},
    {RCT_DRAM_DLL1, 0x00100620},
    {RCT_CORE_ANALOG0, 0x3f710000},
    {RCT_CORE_ANALOG1, 0x00068300},
    {RCT_SENSOR_ANALOG0, 0x3f710000},
    {RCT_SENSOR_ANALOG1, 0x00068300},
};

constexpr int RCT_MAX_LISTENERS = 8;

struct rct_listener {
  rct_clock_listener fn;
  void* ctx;
};

struct rct_pll {
  uint32_t ctrl;
  uint32_t frac;
  uint32_t lock_bit;
};
constexpr rct_pll PLLS[] = {
    {RCT_CORE_PLL, RCT_CORE_FRAC, LOCK_CORE},
    {RCT_VOUT_PLL, RCT_VOUT_FRAC, LOCK_VOUT},
    {RCT_SENSOR_PLL, RCT_SENSOR_FRAC, LOCK_SENSOR},
    {RCT_AUDIO_PLL, RCT_AUDIO_FRAC, LOCK_AUDIO},
};
constexpr int PLL_AUDIO = 3;
constexpr int RCT_PLL_COUNT = sizeof(PLLS) / sizeof(PLLS[0]);

struct rct_model {
  std::array<uint32_t, RCT_PAGE_SIZE / 4> regs{};
  // The clocks as loaded: a PLL's settings take effect when its control word is written with the load
  // bit, not register by register.
  uint32_t core_pll_hz = 0;
  uint32_t vout_pll_hz = 0;
  uint32_t sensor_pll_hz = 0;
  // The audio PLL's control and fraction words as loaded: its output follows its reference, which
  // another PLL may change under it.
  uint32_t audio_ctrl = 0, audio_frac = 0;
  bool audio_loaded = false;
  bool audio_never_locks = false;   // test fault: the audio PLL's lock bit never comes
  std::array<sim_event_id, RCT_PLL_COUNT> lock_event{};
  std::array<rct_listener, RCT_MAX_LISTENERS> listeners{};
  int listener_count = 0;
};

rct_model g_rct;

uint32_t& reg(rct_model& m, uint32_t offset) { return m.regs[offset / 4]; }

// Output of a PLL from its reference and its control and fraction words; extra_int adds to the
// multiplier's integer part.
uint32_t pll_output_hz(uint32_t ctrl, uint32_t frac, uint32_t extra_int, uint32_t ref_hz = RCT_REF_HZ) {
  __int128 mult = static_cast<__int128>(((ctrl >> PLL_INT_SHIFT) & PLL_INT_MASK) + 1 + extra_int) << 32;
  if (ctrl & PLL_FRAC_MODE) mult += static_cast<int32_t>(frac);
  if (mult <= 0) return 0;
  uint32_t sdiv = ((ctrl >> PLL_SDIV_SHIFT) & PLL_FIELD4_MASK) + 1;
  uint32_t sout = ((ctrl >> PLL_SOUT_SHIFT) & PLL_FIELD4_MASK) + 1;
  __int128 hz = (static_cast<__int128>(ref_hz) * mult * sdiv / sout) >> 32;
  return hz > 0xffffffff ? 0xffffffffu : static_cast<uint32_t>(hz);
}

uint32_t divided(uint32_t hz, uint32_t pre_word, uint32_t post_word) {
  uint32_t pre = pre_word & DIVIDER_MASK;
  uint32_t post = post_word & DIVIDER_MASK;
  if (pre == 0 || post == 0) return 0;
  return hz / pre / post;
}

void lock_acquired(void* ctx, uint64_t index) {
  auto& m = *static_cast<rct_model*>(ctx);
  m.lock_event[index] = 0;
  if (index == PLL_AUDIO && m.audio_never_locks) return;
  reg(m, RCT_PLL_LOCK) |= PLLS[index].lock_bit;
}

void notify_clock_change(rct_model& m) {
  for (int i = 0; i < m.listener_count; i++) m.listeners[i].fn(m.listeners[i].ctx);
}

// The PLL at 'index' takes its new settings.
void pll_load(rct_model& m, int index) {
  uint32_t ctrl = reg(m, PLLS[index].ctrl);
  uint32_t frac = reg(m, PLLS[index].frac);
  uint32_t extra = index == 0 && (reg(m, RCT_CORE_ANALOG1) & CORE_ANALOG1_INT_PLUS_ONE) ? 1 : 0;
  uint32_t hz = pll_output_hz(ctrl, frac, extra);
  if (index == 0) m.core_pll_hz = hz;
  if (index == 1) m.vout_pll_hz = hz;
  if (index == 2) m.sensor_pll_hz = hz;
  if (index == PLL_AUDIO) {
    m.audio_ctrl = ctrl;
    m.audio_frac = frac;
    m.audio_loaded = true;
  }
  reg(m, RCT_PLL_LOCK) &= ~PLLS[index].lock_bit;
  if (m.lock_event[index] != 0) sim_cancel(m.lock_event[index]);
  m.lock_event[index] = sim_schedule_in(RCT_PLL_LOCK_TIME, lock_acquired, &m, index);
  notify_clock_change(m);
}

void rct_reset(rct_model& m) {
  m.regs.fill(0);
  for (const reg_value& r : RCT_BOOT_STATE) reg(m, r.offset) = r.value;
  uint32_t extra = (reg(m, RCT_CORE_ANALOG1) & CORE_ANALOG1_INT_PLUS_ONE) ? 1 : 0;
  m.core_pll_hz = pll_output_hz(reg(m, RCT_CORE_PLL), reg(m, RCT_CORE_FRAC), extra);
  m.vout_pll_hz = 0;
  m.sensor_pll_hz = 0;
  m.audio_loaded = false;
}

uint32_t rct_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<rct_model*>(model);
  return reg_read_lane(reg(m, reg_word_offset(offset)), offset, size);
}

void rct_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<rct_model*>(model);
  uint32_t word_offset = reg_word_offset(offset);
  uint32_t old = reg(m, word_offset);
  uint32_t now = reg_merge_lane(old, offset, value, size);
  switch (word_offset) {
    case RCT_PLL_LOCK:
    case RCT_SYS_CONFIG: return;
    case RCT_CORE_PLL:
    case RCT_VOUT_PLL:
    case RCT_SENSOR_PLL:
    case RCT_AUDIO_PLL:
      reg(m, word_offset) = now;
      if (now & PLL_LOAD) {
        for (int i = 0; i < RCT_PLL_COUNT; i++)
          if (PLLS[i].ctrl == word_offset) pll_load(m, i);
      }
      return;
    case RCT_POWER:
      reg(m, word_offset) = now;
      if ((now & POWER_OFF) && !(old & POWER_OFF)) board_request_stop(BOARD_STOP_POWER_OFF);
      return;
    case RCT_SOFT_RESET:
      reg(m, word_offset) = now;
      if ((now & SOFT_RESET_GO) && !(old & SOFT_RESET_GO)) board_request_stop(BOARD_STOP_RESET);
      return;
    case RCT_AUDIO_SRC_ALT:
    case RCT_AUDIO_SRC_NONE:
    case RCT_AUDIO_SRC_ROUTE:
    case RCT_AUDIO_PREDIV:
    case RCT_AUDIO_POSTDIV:
      // The audio clock follows its reference and dividers at once.
      reg(m, word_offset) = now;
      if (now != old) notify_clock_change(m);
      return;
    // Plain stored settings: dividers, the HDMI clock mode, flash reset pulse, USB PHY clock, DRAM
    // delay lines, analog pairs and the video-output source selects.
    case RCT_HDMI_CLK:
    case RCT_SD_DIV:
    case RCT_UART_DIV:
    case RCT_SPI_DIV:
    case RCT_AUX_DIV:
    case RCT_IR_DIV:
    case RCT_HOST_PORT_DIV:
    case RCT_FLASH_RESET:
    case RCT_WDT_RESET:
    case RCT_USB_PHY_CLK:
    case RCT_PWM_DIV:
    case RCT_USB_PHY_CTRL:
    case RCT_DRAM_DLL0:
    case RCT_DRAM_DLL1:
    case RCT_AUDIO_DIV:
    case RCT_CORE_ANALOG0:
    case RCT_CORE_ANALOG1:
    case RCT_SENSOR_ANALOG0:
    case RCT_SENSOR_ANALOG1:
    case RCT_AUDIO_ANALOG0:
    case RCT_AUDIO_ANALOG1:
    default: reg(m, word_offset) = now; return;
  }
}

const bus_ops g_rct_ops = {rct_read, rct_write};

}   // namespace

void rct_attach() {
  rct_reset(g_rct);
  bus_map(RCT_BASE, RCT_PAGE_SIZE, &g_rct_ops, &g_rct, "rct");
}

uint32_t rct_core_hz() { return g_rct.core_pll_hz / 2; }
uint32_t rct_apb_hz() { return rct_core_hz() / 2; }

uint32_t rct_sensor_hz() {
  return divided(g_rct.sensor_pll_hz, reg(g_rct, RCT_SENSOR_PREDIV), reg(g_rct, RCT_SENSOR_POSTDIV));
}

uint32_t rct_vout_hz() { return divided(g_rct.vout_pll_hz, reg(g_rct, RCT_VOUT_PREDIV), reg(g_rct, RCT_VOUT_POSTDIV)); }

uint32_t rct_audio_ref_hz() {
  if (reg(g_rct, RCT_AUDIO_SRC_NONE) & 0xff) return 0;
  return (reg(g_rct, RCT_AUDIO_SRC_ALT) & 0xff) ? rct_sensor_hz() : RCT_REF_HZ;
}

// Rounded to the nearest hertz through the dividers at once: the audio table's fractions come within a
// millihertz of their master clocks, from either side.
uint32_t rct_audio_hz() {
  if (!g_rct.audio_loaded) return 0;
  uint32_t ctrl = g_rct.audio_ctrl;
  __int128 mult = static_cast<__int128>(((ctrl >> PLL_INT_SHIFT) & PLL_INT_MASK) + 1) << 32;
  if (ctrl & PLL_FRAC_MODE) mult += static_cast<int32_t>(g_rct.audio_frac);
  uint32_t pre = reg(g_rct, RCT_AUDIO_PREDIV) & DIVIDER_MASK, post = reg(g_rct, RCT_AUDIO_POSTDIV) & DIVIDER_MASK;
  if (mult <= 0 || pre == 0 || post == 0) return 0;
  __int128 num = static_cast<__int128>(rct_audio_ref_hz()) * mult * (((ctrl >> PLL_SDIV_SHIFT) & PLL_FIELD4_MASK) + 1);
  __int128 den = (static_cast<__int128>(((ctrl >> PLL_SOUT_SHIFT) & PLL_FIELD4_MASK) + 1) * pre * post) << 32;
  __int128 hz = (num + den / 2) / den;
  return hz > 0xffffffff ? 0xffffffffu : static_cast<uint32_t>(hz);
}

uint32_t rct_uart_hz() {
  uint32_t div = reg(g_rct, RCT_UART_DIV) & DIVIDER_MASK;
  return div == 0 ? 0 : RCT_REF_HZ / div;
}

void rct_on_clock_change(rct_clock_listener fn, void* ctx) {
  if (fn == nullptr || g_rct.listener_count >= RCT_MAX_LISTENERS) return;
  g_rct.listeners[g_rct.listener_count++] = {fn, ctx};
}

bool rct_usb_phy_powered() { return (reg(g_rct, RCT_POWER) & POWER_USB_PHY) == POWER_USB_PHY; }
bool rct_wdt_reset_enabled() { return (reg(g_rct, RCT_WDT_RESET) & WDT_RESET_ENABLE) != 0; }

void rct_set_sys_config(uint32_t value) { reg(g_rct, RCT_SYS_CONFIG) = value; }
uint32_t rct_sys_config_now() { return reg(g_rct, RCT_SYS_CONFIG); }
void rct_model_audio_pll_never_locks(bool on) { g_rct.audio_never_locks = on; }
