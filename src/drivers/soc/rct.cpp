// Clock controller driver: frequency getters from the PLL and divider registers, the start-up values,
// the sensor and video-output PLLs from their tables, the video-output fine adjustment, the USB PHY,
// power-off and reboot.
//
// A PLL control word: INT (bits 24-30, multiplier minus one), SOUT (16-19, output divider minus one),
// SDIV (12-15, feedback multiplier minus one), mode-switch strobe (bit 4), fractional mode (bit 3),
// load (bit 0). Output = reference x (INT + 1 + FRAC / 2^32) x (SDIV + 1) / (SOUT + 1), then the
// pre- and post-dividers of the video-output and sensor PLLs.
#include "rct.h"

#include <array>

#include "drv_print.h"
#include "io.h"
#include "src/drivers/vout/vout.h"

namespace {

// Register map (page 0x70170000).
constexpr uint32_t RCT_BASE = 0x70170000u;
constexpr uint32_t RCT_CORE_PLL = 0x000;
constexpr uint32_t RCT_CORE_FRAC = 0x004;
constexpr uint32_t RCT_HDMI_CLK = 0x008;   // byte
constexpr uint32_t RCT_SD_DIV = 0x00c;
constexpr uint32_t RCT_VOUT_PLL = 0x014;
constexpr uint32_t RCT_VOUT_FRAC = 0x018;
constexpr uint32_t RCT_VOUT_PREDIV = 0x01c;
constexpr uint32_t RCT_SENSOR_PLL = 0x024;
constexpr uint32_t RCT_SENSOR_FRAC = 0x028;
constexpr uint32_t RCT_PLL_LOCK = 0x02c;   // byte
constexpr uint32_t RCT_SENSOR_POSTDIV = 0x030;
constexpr uint32_t RCT_SYS_CONFIG = 0x034;
constexpr uint32_t RCT_UART_DIV = 0x038;
constexpr uint32_t RCT_SPI_DIV = 0x03c;
constexpr uint32_t RCT_AUX_DIV = 0x040;
constexpr uint32_t RCT_IR_DIV = 0x044;   // half-word
constexpr uint32_t RCT_HOST_PORT_DIV = 0x048;
constexpr uint32_t RCT_SENSOR_PREDIV = 0x04c;
constexpr uint32_t RCT_POWER = 0x050;
constexpr uint32_t RCT_AUDIO_PLL = 0x054;
constexpr uint32_t RCT_AUDIO_FRAC = 0x058;
constexpr uint32_t RCT_AUDIO_PREDIV = 0x05c;
constexpr uint32_t RCT_AUDIO_POSTDIV = 0x060;
// Bit 5 of the USB PHY control word nudges the USB clock for the isochronous synchronisation.
constexpr uint32_t USB_CLOCK_ADJUST = 1u << 5;
constexpr uint32_t RCT_SOFT_RESET = 0x068;
constexpr uint32_t RCT_FLASH_RESET = 0x074;
constexpr uint32_t RCT_WDT_RESET = 0x078;
constexpr uint32_t RCT_USB_PHY_CLK = 0x07c;
constexpr uint32_t RCT_PWM_DIV = 0x084;
constexpr uint32_t RCT_USB_PHY_CTRL = 0x088;
constexpr uint32_t RCT_DRAM_DLL0 = 0x090;
constexpr uint32_t RCT_DRAM_DLL1 = 0x094;
constexpr uint32_t RCT_DRAM_DLL2 = 0x0f0;
constexpr uint32_t RCT_DRAM_DLL3 = 0x0f4;
constexpr uint32_t RCT_AUDIO_REF_DIV = 0x09c;
constexpr uint32_t RCT_VOUT_POSTDIV = 0x0a0;
constexpr uint32_t RCT_AUDIO_SRC_ALT = 0x0a4;   // bytes: audio PLL reference selects
constexpr uint32_t RCT_AUDIO_SRC_OTHER = 0x0a8;
constexpr uint32_t RCT_AUDIO_SRC_ROUTE = 0x0b4;
constexpr uint32_t RCT_VOUT_SRC_A = 0x0ac;   // bytes: video-output clock source selects
constexpr uint32_t RCT_VOUT_SRC_EXT = 0x0b0;
constexpr uint32_t RCT_VOUT_SRC_B = 0x0b8;
constexpr uint32_t RCT_SENSOR_CLK_CTRL = 0x0bc;
constexpr uint32_t RCT_CORE_ANALOG1 = 0x104;
constexpr uint32_t RCT_CORE_ANALOG0 = 0x100;
constexpr uint32_t RCT_SENSOR_ANALOG0 = 0x11c;
constexpr uint32_t RCT_SENSOR_ANALOG1 = 0x120;
constexpr uint32_t RCT_ANALOG_124 = 0x124;
constexpr uint32_t RCT_ANALOG_12C = 0x12c;
constexpr uint32_t RCT_VOUT_ANALOG0 = 0x130;
constexpr uint32_t RCT_VOUT_ANALOG1 = 0x134;
constexpr uint32_t RCT_DIV_1C8 = 0x1c8;
constexpr uint32_t RCT_DIV_1CC = 0x1cc;

// Bits of the video output's channel-0 control word.
constexpr uint32_t VOUT_NOT_STARTED = (1u << 30) | (1u << 31);

constexpr uint32_t REF_HZ = 27000000u;

constexpr uint32_t RCT_LOCK_AUDIO = 1u << 7;
constexpr uint32_t PLL_LOAD = 1u << 0;
constexpr uint32_t PLL_BIT20 = 1u << 20;   // kept set while the multiplier steps
constexpr uint32_t PLL_FRAC_MODE = 1u << 3;
constexpr uint32_t PLL_MODE_STROBE = 1u << 4;
constexpr int PLL_INT_SHIFT = 24;
constexpr uint32_t PLL_INT_MASK = 0x7f;
constexpr uint32_t PLL_INT_MAX = 0x7f;
constexpr int PLL_SOUT_SHIFT = 16;
constexpr int PLL_SDIV_SHIFT = 12;
constexpr uint32_t PLL_FIELD4 = 0xf;
constexpr uint32_t CORE_FRAC_MASK = 0x7fffffffu;
constexpr uint32_t CORE_ANALOG1_INT_PLUS_ONE = 1u << 6;
constexpr uint32_t LOCK_VOUT = 1u << 1;
constexpr uint32_t LOCK_SENSOR = 1u << 3;
constexpr uint32_t DIVIDER_LOW = 0xffffu;

// Analog pairs.
constexpr uint32_t ANALOG_INT0 = 0x3f770000u, ANALOG_INT1 = 0x00068300u;
constexpr uint32_t ANALOG_VOUT_FRAC0 = 0x3ff10000u, ANALOG_SENSOR_FRAC0 = 0x00f10000u, ANALOG_FRAC1 = 0x00069300u;

constexpr uint32_t POWER_USB_PHY = (1u << 1) | (1u << 2);
constexpr uint32_t POWER_OFF = 1u << 5;
constexpr uint32_t AUDIO_REF_DIV_VALUE = 0x00010006u;
constexpr uint32_t WDT_RESET_ON = 1;
constexpr uint32_t SOFT_RESET_BY_WDT = 2;
constexpr uint32_t USB_PHY_CLK_FIELDS = 0xffu | (0x1fu << 16);

constexpr int VOUT_CLK_ATTEMPTS = 10;
constexpr int USB_PHY_SETTLE_TURNS = 65536;
constexpr int FLASH_RESET_TURNS = 65535;
constexpr int DRAM_DLL_SETTLE_TURNS = 4096;
// Turns of the counting loop a loaded core-PLL notch is given to settle.
constexpr int CORE_PLL_SETTLE_TURNS = 3000000;

uint32_t rd(uint32_t off) { return readl(RCT_BASE + off); }
void wr(uint32_t off, uint32_t v) { writel(RCT_BASE + off, v); }
void wrb(uint32_t off, uint8_t v) { writeb(RCT_BASE + off, v); }

void busy_turns(int n) {
  for (int i = 0; i < n; i++) cpu_relax();
}

// ---- PLL tables ----
//
// Every row is a PLL setting that gives its frequency. The rows the other drivers' bring-up was tuned
// with are kept as they are; the others are worked out once: SDIV 0, SOUT 1, the smallest post-divider
// that puts the PLL output at 300 MHz or more, the multiplier rounded to 2^-32 with the fraction kept in
// [-1/2, 1/2).

constexpr uint32_t ROW_FIXED_BITS = (1u << 20) | (1u << 16) | (1u << 8);
constexpr uint32_t DIVIDER_WORD = 1u << 16;
constexpr uint64_t PLL_OUT_MIN = 300000000ull;

constexpr rct_pll_setting computed_row(uint32_t ref, uint32_t prediv, uint32_t hz) {
  uint64_t post = (PLL_OUT_MIN + static_cast<uint64_t>(hz) * prediv - 1) / (static_cast<uint64_t>(hz) * prediv);
  unsigned __int128 pll_out = static_cast<unsigned __int128>(hz) * prediv * post;
  // multiplier x 2^32 = pll_out x (SOUT + 1) x 2^32 / ref, rounded.
  unsigned __int128 m_q32 = ((pll_out * 2) << 32) / ref;
  if ((((pll_out * 2) << 32) % ref) * 2 >= ref) m_q32++;
  uint64_t int_plus_one = static_cast<uint64_t>((m_q32 + (1ull << 31)) >> 32);
  auto frac = static_cast<int64_t>(m_q32 - (static_cast<unsigned __int128>(int_plus_one) << 32));
  uint32_t ctrl =
      (static_cast<uint32_t>(int_plus_one - 1) << PLL_INT_SHIFT) | ROW_FIXED_BITS | (frac != 0 ? PLL_FRAC_MODE : 0);
  return rct_pll_setting{hz, ctrl, static_cast<uint32_t>(frac), DIVIDER_WORD | prediv,
                         DIVIDER_WORD | static_cast<uint32_t>(post)};
}

constexpr uint32_t SENSOR_KEYS[] = {
    27000000, 9990009,  10000000, 13000000, 13486513,  13500000,  17975544,  17975154, 17982018, 22500000, 23967392,
    23971444, 23976024, 23996483, 24000000, 24300000,  25000000,  26973027,  26982318, 27027000, 27179210, 35964036,
    36000000, 37087912, 37125000, 47952048, 48000000,  48600000,  49450549,  49500000, 54000000, 54054000, 60000000,
    60060000, 63936064, 64000000, 74175824, 74250000,  89910090,  90000000,  90525314, 90615840, 90596763, 90687360,
    95904096, 96000000, 99081439, 99180720, 108000000, 148351648, 148500000, 216000000};
constexpr rct_pll_setting SENSOR_KEPT_ROWS[] = {
    {27000000, 0x0f110100, 0, 0x00010001, 0x00010008},
    {24000000, 0x1f110100, 0, 0x00010001, 0x00010012},
    {9990009, 0x13111108, 0xfae296e3, 0x00010001, 0x00010036},
    {74250000, 0x0a133100, 0, 0x00010001, 0x00010004},
};
constexpr rct_pll_setting SENSOR_FALLBACK = {0, 0x17100104, 0, 0x00010001, 0x00010018};

constexpr uint32_t VOUT_KEYS[] = {27000000, 13486513, 13500000, 24545430,  26973027,  27027000,
                                  54000000, 74175824, 74250000, 108000000, 148351648, 148500000};
constexpr rct_pll_setting VOUT_KEPT_ROWS[] = {
    {27000000, 0x09111100, 0, 0x00010001, 0x0001000a},
    {74250000, 0x0d113108, 0xc0000000, 0x00010001, 0x0001000a},
    {148500000, 0x15110100, 0, 0x00010001, 0x00010002},
};
constexpr rct_pll_setting VOUT_FALLBACK = {0, 0x17100100, 0, 0x00010001, 0x00010018};

struct altref_row {
  uint32_t ref;
  rct_pll_setting pll;
};
constexpr uint32_t ALTREF_REFS[] = {24000000, 95904096, 96000000};
constexpr uint32_t ALTREF_OUTS[] = {26973027, 27000000, 27027000, 74175824, 74250000};
constexpr altref_row ALTREF_KEPT_ROWS[] = {
    {95904096, {27000000, 0x0811110a, 0x024dd2f2, 0x00010004, 0x00010008}},
    {24000000, {27000000, 0x08100102, 0, 0x00010001, 0x00010008}},
};
// The tuning note for (96 MHz, 74.25 MHz) gives {0x20132108, 0xf78f78f7, 0x00010008, 0x00010004}, which
// is 74.25 / 1.001 MHz, the neighbouring row's frequency: that row is worked out like the others.

template <size_t N, size_t K>
constexpr std::array<rct_pll_setting, N + 1> build_table(const uint32_t (&keys)[N], const rct_pll_setting (&kept)[K],
                                                         rct_pll_setting fallback) {
  std::array<rct_pll_setting, N + 1> t{};
  for (size_t i = 0; i < N; i++) {
    t[i] = computed_row(REF_HZ, 1, keys[i]);
    for (const rct_pll_setting& k : kept)
      if (k.hz == keys[i]) t[i] = k;
  }
  t[N] = fallback;
  return t;
}

constexpr auto SENSOR_TABLE = build_table(SENSOR_KEYS, SENSOR_KEPT_ROWS, SENSOR_FALLBACK);
constexpr auto VOUT_TABLE = build_table(VOUT_KEYS, VOUT_KEPT_ROWS, VOUT_FALLBACK);

// The alternative reference is brought to about 24 MHz by the pre-divider before the post-divider.
constexpr std::array<altref_row, 16> build_altref() {
  std::array<altref_row, 16> t{};
  size_t n = 0;
  for (uint32_t ref : ALTREF_REFS) {
    for (uint32_t out : ALTREF_OUTS) {
      uint32_t pre = (ref + 12000000) / 24000000;
      // The post-divider after the pre-divider: pll output / pre / post = out.
      rct_pll_setting s = computed_row(ref, pre, out);
      for (const altref_row& k : ALTREF_KEPT_ROWS)
        if (k.ref == ref && k.pll.hz == out) s = k.pll;
      t[n++] = altref_row{ref, s};
    }
  }
  t[n] = altref_row{0, {0, 0, 0, 0, 0}};   // the end
  return t;
}
constexpr auto ALTREF_TABLE = build_altref();

template <size_t N>
size_t find_row(const std::array<rct_pll_setting, N>& t, uint32_t hz) {
  size_t i = 0;
  while (t[i].hz != 0 && t[i].hz != hz) i++;
  return i;
}

int find_altref(uint32_t ref, uint32_t out) {
  for (size_t i = 0; ALTREF_TABLE[i].ref != 0; i++)
    if (ALTREF_TABLE[i].ref == ref && ALTREF_TABLE[i].pll.hz == out) return static_cast<int>(i);
  return -1;
}

// ---- Driver state ----

enum vout_table_kind { VOUT_TABLE_PLL, VOUT_TABLE_ALTREF };

struct rct_state {
  std::array<uint32_t, 6> freq{REF_HZ, REF_HZ, REF_HZ, REF_HZ, REF_HZ, REF_HZ};   // rct_freq_record
  uint32_t vout_adjust = 0;
  uint32_t vout_source = 0;
  uint32_t hdmi_mode = 0;
  // Per channel: the table row last programmed, and which table it came from.
  int vout_index[2] = {0, 0};
  vout_table_kind vout_table[2] = {VOUT_TABLE_PLL, VOUT_TABLE_PLL};
};
rct_state g_rct;

constexpr int FREQ_SENSOR = 0, FREQ_ALT_REF = 1, FREQ_VOUT = 2;

void wait_lock(uint8_t bit) {
  uint32_t turns = rct_get_core_freq() / 500;
  for (uint32_t i = 0; i < turns; i++)
    if (readb(RCT_BASE + RCT_PLL_LOCK) & bit) return;
}

// Switching a PLL between integer and fractional mode goes through the mode-switch strobe.
void switch_mode(uint32_t ctrl_off, bool fractional) {
  uint32_t cur = rd(ctrl_off);
  uint32_t v = (fractional ? cur | PLL_FRAC_MODE : cur & ~PLL_FRAC_MODE) & ~PLL_LOAD;
  wr(ctrl_off, v);
  wr(ctrl_off, v | PLL_MODE_STROBE);
  dly_tsk(1);
}

bool mode_differs(uint32_t ctrl_off, const rct_pll_setting& row) {
  return (row.ctrl & PLL_FRAC_MODE) != (rd(ctrl_off) & PLL_FRAC_MODE);
}

void vout_analog(bool fractional) {
  wr(RCT_VOUT_ANALOG0, fractional ? ANALOG_VOUT_FRAC0 : ANALOG_INT0);
  wr(RCT_VOUT_ANALOG1, fractional ? ANALOG_FRAC1 : ANALOG_INT1);
}

void program_vout_from_pll_table(uint32_t hz) {
  size_t i = find_row(VOUT_TABLE, hz);
  const rct_pll_setting& row = VOUT_TABLE[i];
  g_rct.vout_index[0] = static_cast<int>(i);
  g_rct.vout_table[0] = VOUT_TABLE_PLL;
  vout_analog(row.frac != 0);
  if (mode_differs(RCT_VOUT_PLL, row)) switch_mode(RCT_VOUT_PLL, row.frac != 0);
  wr(RCT_VOUT_PLL, row.ctrl & ~PLL_MODE_STROBE);
  wr(RCT_VOUT_FRAC, row.frac);
  wr(RCT_VOUT_POSTDIV, row.postdiv);
  dly_tsk(1);
  wr(RCT_VOUT_PLL, row.ctrl | PLL_LOAD);
  wr(RCT_VOUT_PREDIV, row.prediv);
  g_rct.freq[FREQ_VOUT] = row.hz;
}

void program_vout_from_altref(int index) {
  const rct_pll_setting& row = ALTREF_TABLE[index].pll;
  g_rct.vout_index[0] = index;
  g_rct.vout_table[0] = VOUT_TABLE_ALTREF;
  vout_analog(row.frac != 0);
  if (mode_differs(RCT_VOUT_PLL, row)) switch_mode(RCT_VOUT_PLL, row.frac != 0);
  wr(RCT_VOUT_PLL, row.ctrl & ~PLL_MODE_STROBE);
  wr(RCT_VOUT_PREDIV, row.prediv);
  wr(RCT_VOUT_FRAC, row.frac);
  wr(RCT_VOUT_POSTDIV, row.postdiv);
  dly_tsk(1);
  wr(RCT_VOUT_PLL, row.ctrl | PLL_LOAD);
  g_rct.freq[FREQ_VOUT] = row.hz;
}

}   // namespace

uint32_t rct_dram_dll_words[4];

// ---- Frequencies ----

namespace {

// The core frequency with multiplier field 'int_field' and the PLL's other fields as in 'ctrl'.
uint32_t core_freq_at(uint32_t ctrl, uint32_t int_field) {
  uint32_t mult = int_field + 1 + ((rd(RCT_CORE_ANALOG1) & CORE_ANALOG1_INT_PLUS_ONE) ? 1 : 0);
  uint32_t sdiv = ((ctrl >> PLL_SDIV_SHIFT) & PLL_FIELD4) + 1;
  uint32_t sout = ((ctrl >> PLL_SOUT_SHIFT) & PLL_FIELD4) + 1;
  return REF_HZ * mult * sdiv / sout / 2;
}

// The CPU lock in task context; a caller that already holds it keeps it.
struct task_cpu_lock {
  bool taken = false;
  task_cpu_lock() {
    if (!sns_loc()) taken = loc_cpu() == E_OK;
  }
  ~task_cpu_lock() {
    if (taken) unl_cpu();
  }
};

}   // namespace

uint32_t rct_get_core_freq() {
  if (rd(RCT_CORE_FRAC) & CORE_FRAC_MASK) return 0;
  uint32_t c = rd(RCT_CORE_PLL);
  return core_freq_at(c, (c >> PLL_INT_SHIFT) & PLL_INT_MASK);
}

// The core PLL is never moved by more than one multiplier notch at a time: each notch is loaded and
// left to settle before the next, with the CPU locked so that nothing runs on a clock in between.
uint32_t rct_set_core_freq(uint32_t hz) {
  uint32_t now = rct_get_core_freq();
  if (now != hz) {
    bool up = hz > now;
    task_cpu_lock lock;
    for (;;) {
      uint32_t ctrl = rd(RCT_CORE_PLL);
      uint32_t n = (ctrl >> PLL_INT_SHIFT) & PLL_INT_MASK;
      // At the end of the multiplier's range the nearest reachable frequency is where stepping stops:
      // one notch further would wrap the field to the other end of the range.
      if (up ? n == PLL_INT_MAX : n == 0) break;
      n = up ? n + 1 : n - 1;
      ctrl = (ctrl & ~(PLL_INT_MASK << PLL_INT_SHIFT) & ~PLL_LOAD) | (n << PLL_INT_SHIFT);
      wr(RCT_CORE_PLL, ctrl | PLL_BIT20);
      wr(RCT_CORE_PLL, ctrl | PLL_BIT20 | PLL_LOAD);
      busy_turns(CORE_PLL_SETTLE_TURNS);
      now = rct_get_core_freq();
      if (up ? now >= hz : now <= hz) break;
    }
  }
  clk_change_notify(CLK_CHANGE_CORE, now);
  return now;
}

void rct_core_freq_range(uint32_t* lowest, uint32_t* highest) {
  uint32_t ctrl = rd(RCT_CORE_PLL);
  *lowest = core_freq_at(ctrl, 0);
  *highest = core_freq_at(ctrl, PLL_INT_MAX);
}

uint32_t rct_get_apb_freq() { return rct_get_core_freq() / 2; }
uint32_t rct_get_flash_freq() { return rct_get_core_freq(); }
uint32_t rct_get_idsp_freq() { return rct_get_core_freq(); }

// A divider register of 0 (never programmed) gives 0 Hz rather than a division fault.
uint32_t rct_get_sd_freq() {
  uint32_t div = rd(RCT_SD_DIV) & DIVIDER_LOW;
  return div ? 2 * rct_get_core_freq() / div : 0;
}

uint32_t rct_get_uart_freq() {
  uint32_t div = rd(RCT_UART_DIV);
  return div ? REF_HZ / div : 0;
}

uint32_t rct_get_spi_freq() {
  uint32_t div = rd(RCT_SPI_DIV);
  return div ? rct_get_core_freq() / 2 / div : 0;
}

uint32_t rct_get_aux_freq() {
  uint32_t div = rd(RCT_AUX_DIV);
  return div ? REF_HZ / div : 0;
}

uint32_t rct_get_sensor_freq() { return g_rct.freq[FREQ_SENSOR]; }
uint32_t rct_get_alt_ref_freq() { return g_rct.freq[FREQ_ALT_REF]; }
uint32_t rct_get_cec_ref_freq() { return REF_HZ; }
uint32_t rct_get_vout_pll_adjust() { return g_rct.vout_adjust; }

// ---- Setters ----

void rct_init() {
  g_rct = rct_state{};
  wr(RCT_CORE_ANALOG1, 0x00068300);
  wr(RCT_SENSOR_ANALOG1, 0x00068300);
  wr(RCT_VOUT_ANALOG1, 0x00068300);
  wr(RCT_ANALOG_12C, 0x00069300);
  wr(RCT_CORE_ANALOG0, 0x3f710000);
  wr(RCT_SENSOR_ANALOG0, 0x3f710000);
  wr(RCT_VOUT_ANALOG0, 0x3f770000);
  wr(RCT_ANALOG_124, 0x3f770000);
  // A display the boot loader started keeps its clock.
  if (vout_hw_ctrl0() & VOUT_NOT_STARTED) {
    wr(RCT_VOUT_PREDIV, 0x00010002);
    wr(RCT_VOUT_PREDIV, 0x00010004);
    wr(RCT_VOUT_PLL, 0x0a130104);
    dly_tsk(1);
    wr(RCT_VOUT_PLL, 0x0a130105);
    dly_tsk(1);
    wr(RCT_VOUT_POSTDIV, 0x00010002);
    wr(RCT_VOUT_POSTDIV, 0x00010001);
    (void)vout_hw_clut0_word();
  }
  wr(RCT_SENSOR_PREDIV, 0x00010003);
  wr(RCT_SENSOR_PREDIV, 0x00010002);
  wr(RCT_SENSOR_POSTDIV, 0x00010003);
  wr(RCT_SENSOR_POSTDIV, 0x00010002);
  wr(RCT_SENSOR_PLL, 0x0b031100);
  dly_tsk(1);
  wr(RCT_SENSOR_PLL, 0x0b031101);
  dly_tsk(1);
  wr(RCT_SD_DIV, (rd(RCT_SD_DIV) & ~DIVIDER_LOW) | 1);
  wr(RCT_DIV_1CC, (rd(RCT_DIV_1CC) & ~DIVIDER_LOW) | 1);
  wr(RCT_DIV_1C8, 0);
}

void rct_set_uart_clk() { wr(RCT_UART_DIV, 2); }
void rct_set_spi_clk() { wr(RCT_SPI_DIV, 1); }
void rct_set_ir_clk() { writew(RCT_BASE + RCT_IR_DIV, 0x800); }

void rct_set_aux_freq(uint32_t hz) {
  if (hz) wr(RCT_AUX_DIV, REF_HZ / hz);
}

void rct_set_pwm_freq(uint32_t hz) {
  if (hz) wr(RCT_PWM_DIV, g_rct.freq[FREQ_SENSOR] / hz);
}

void rct_set_sd_clk() {
  struct threshold {
    uint32_t min_hz, divider;
  };
  static constexpr threshold SD_DIVIDERS[] = {{270000000, 12}, {243000000, 11}, {230000000, 10}, {216000000, 9},
                                              {182250000, 8},  {162000000, 7},  {135000000, 6},  {0, 5}};
  uint32_t core = rct_get_core_freq();
  uint32_t div = 5;
  for (const threshold& t : SD_DIVIDERS) {
    if (core >= t.min_hz) {
      div = t.divider;
      break;
    }
  }
  wr(RCT_SD_DIV, (rd(RCT_SD_DIV) & ~DIVIDER_LOW) | 0x01000000u | div);
}

// The divider a clock is derived from when the audio PLL is not in use, set once at start-up.
void rct_audio_pll_write(rct_audio_pll_reg which, uint32_t value) {
  static constexpr uint32_t OFFSETS[] = {RCT_AUDIO_PLL, RCT_AUDIO_FRAC, RCT_AUDIO_PREDIV, RCT_AUDIO_POSTDIV};
  wr(OFFSETS[which], value);
}
uint32_t rct_audio_pll_ctrl() { return rd(RCT_AUDIO_PLL); }
bool rct_audio_pll_locked() { return (readb(RCT_BASE + RCT_PLL_LOCK) & RCT_LOCK_AUDIO) != 0; }
void rct_audio_pll_analog(uint32_t first, uint32_t second) {
  wr(RCT_ANALOG_124, first);
  wr(RCT_ANALOG_12C, second);
}
void rct_audio_pll_select(uint8_t alt, uint8_t route, uint8_t other) {
  wrb(RCT_AUDIO_SRC_ALT, alt);
  wrb(RCT_AUDIO_SRC_ROUTE, route);
  wrb(RCT_AUDIO_SRC_OTHER, other);
}

void rct_set_audio_ref_div() { wr(RCT_AUDIO_REF_DIV, AUDIO_REF_DIV_VALUE); }

void rct_reset_flash_io() {
  wr(RCT_FLASH_RESET, 0xf);
  busy_turns(FLASH_RESET_TURNS);
  wr(RCT_FLASH_RESET, 0);
  busy_turns(FLASH_RESET_TURNS);
}

void rct_set_sensor_freq(uint32_t hz) {
  const rct_pll_setting& row = SENSOR_TABLE[find_row(SENSOR_TABLE, hz)];
  bool differs = mode_differs(RCT_SENSOR_PLL, row);
  bool fractional = row.frac != 0;
  wr(RCT_SENSOR_ANALOG0, fractional ? ANALOG_SENSOR_FRAC0 : ANALOG_INT0);
  wr(RCT_SENSOR_ANALOG1, fractional ? ANALOG_FRAC1 : ANALOG_INT1);
  if (differs) switch_mode(RCT_SENSOR_PLL, fractional);
  wr(RCT_SENSOR_PLL, row.ctrl & ~PLL_MODE_STROBE);
  wr(RCT_SENSOR_FRAC, row.frac);
  wr(RCT_SENSOR_POSTDIV, row.postdiv);
  wr(RCT_SENSOR_PREDIV, 0x00010003);
  dly_tsk(2);
  wr(RCT_SENSOR_PREDIV, row.prediv);
  wr(RCT_SENSOR_PLL, row.ctrl | PLL_LOAD);
  wait_lock(LOCK_SENSOR);
  g_rct.freq[FREQ_SENSOR] = row.hz;
}

void rct_set_sensor_clk_ctrl(uint8_t value) { wrb(RCT_SENSOR_CLK_CTRL, value); }
void rct_set_alt_ref_freq(uint32_t hz) { g_rct.freq[FREQ_ALT_REF] = hz; }
void rct_set_vout_clk_src(uint32_t source) { g_rct.vout_source = source; }

void rct_set_vout_freq(uint32_t hz) {
  wr(RCT_VOUT_ANALOG0, 0x00770000);
  wr(RCT_VOUT_ANALOG1, 0x00068300);
  for (int attempt = 0; attempt < VOUT_CLK_ATTEMPTS; attempt++) {
    uint32_t src = g_rct.vout_source;
    if (src == 1 || src == 2) {
      int alt = g_rct.freq[FREQ_ALT_REF] == REF_HZ ? -1 : find_altref(g_rct.freq[FREQ_ALT_REF], hz);
      if (alt < 0) {
        program_vout_from_pll_table(hz);
      } else {
        program_vout_from_altref(alt);
        wrb(RCT_VOUT_SRC_EXT, 0);
        wrb(RCT_VOUT_SRC_A, 1);
        wrb(RCT_VOUT_SRC_B, src == 2 ? 1 : 0);
        wrb(RCT_SENSOR_CLK_CTRL, src == 2 ? 1 : 0);
      }
    } else if (src == 3) {
      wrb(RCT_VOUT_SRC_EXT, 1);
    } else {
      g_rct.vout_source = 0;
      program_vout_from_pll_table(hz);
      wrb(RCT_VOUT_SRC_EXT, 0);
      wrb(RCT_VOUT_SRC_A, 0);
      wrb(RCT_VOUT_SRC_B, 0);
      wrb(RCT_SENSOR_CLK_CTRL, 0);
    }
    wait_lock(LOCK_VOUT);
    if (vout_hw_ctrl0() != 0) return;
    printk("Retry(%d)", VOUT_CLK_ATTEMPTS - 1 - attempt);
  }
}

void rct_set_vout1_freq(uint32_t) {}

int rct_adjust_vout_pll(uint32_t delta) {
  g_rct.vout_adjust = delta;
  int64_t magnitude = delta & 0x7fffffffu;
  if (magnitude == 0) return 0;
  if (g_rct.vout_source == 3) {
    printk("Not supported for the external cloc");
    return -1;
  }
  vout_analog(true);
  // The adjustment is relative to the row last programmed, never to an earlier adjustment. The base is
  // the row of the table the channel was actually programmed from.
  const rct_pll_setting& base = g_rct.vout_table[0] == VOUT_TABLE_ALTREF ? ALTREF_TABLE[g_rct.vout_index[0]].pll
                                                                         : VOUT_TABLE[g_rct.vout_index[0]];
  int64_t n =
      (static_cast<int64_t>((base.ctrl >> PLL_INT_SHIFT) & PLL_INT_MASK) << 32) + static_cast<int32_t>(base.frac);
  n += (delta & 0x80000000u) ? -magnitude : magnitude;
  int64_t new_int = (n + (1ll << 31)) >> 32;
  auto new_frac = static_cast<uint32_t>(static_cast<int32_t>(n - (new_int << 32)));
  if (!(base.ctrl & PLL_FRAC_MODE)) {
    uint32_t v = (base.ctrl & ~PLL_LOAD) | PLL_FRAC_MODE;
    wr(RCT_VOUT_PLL, v);
    wr(RCT_VOUT_PLL, v | PLL_MODE_STROBE);
  }
  uint32_t ctrl = (base.ctrl & 0x00ffffffu) | PLL_FRAC_MODE | (static_cast<uint32_t>(new_int) << PLL_INT_SHIFT);
  wr(RCT_VOUT_PLL, ctrl);
  wr(RCT_VOUT_FRAC, new_frac);
  wr(RCT_VOUT_PLL, ctrl | PLL_LOAD);
  return 0;
}

void rct_set_hdmi_clk_mode(uint32_t mode) {
  g_rct.hdmi_mode = mode;
  uint8_t v = readb(RCT_BASE + RCT_HDMI_CLK);
  if (mode == 0)
    v &= ~0x05;
  else if (mode == 2)
    v = (v & ~0x04) | 0x01;
  else
    v |= 0x04;
  wrb(RCT_HDMI_CLK, v);
}

void rct_read_first_words(uint32_t* words, int count) {
  for (int i = 0; i < count; i++) words[i] = rd(4u * static_cast<uint32_t>(i));
}

void rct_get_chip_version(uint32_t* major, uint32_t* minor, uint32_t* revision) {
  if (major) *major = 2;
  if (minor) *minor = 1;
  if (revision) *revision = 0;
}

namespace {
bool g_straps_read;
uint32_t g_straps;
}   // namespace

uint32_t rct_get_boot_media() {
  uint32_t cfg = rd(RCT_SYS_CONFIG);
  g_straps = cfg;
  g_straps_read = true;
  uint32_t media = (cfg & (1u << 11)) ? 4 : (cfg & 1u) ? 2 : 1;
  if (cfg & (1u << 8)) media |= 0x8000;
  return media;
}

bool rct_straps_known(uint32_t* straps) {
  if (g_straps_read && straps) *straps = g_straps;
  return g_straps_read;
}

void rct_get_dram_dll(uint32_t* dll0, uint32_t* dll1) {
  *dll0 = rd(RCT_DRAM_DLL0);
  *dll1 = rd(RCT_DRAM_DLL1);
}

void rct_set_host_port_div(uint32_t value) { wr(RCT_HOST_PORT_DIV, value); }

void rct_enable_wdt_reset() {
  wr(RCT_WDT_RESET, WDT_RESET_ON);
  wr(RCT_SOFT_RESET, SOFT_RESET_BY_WDT);
}

bool rct_wdt_reset_is_on() { return (rd(RCT_WDT_RESET) & WDT_RESET_ON) != 0; }

void rct_set_dram_dll() {
  wr(RCT_DRAM_DLL0, rct_dram_dll_words[0]);
  wr(RCT_DRAM_DLL1, rct_dram_dll_words[1]);
  wr(RCT_DRAM_DLL2, rct_dram_dll_words[2]);
  wr(RCT_DRAM_DLL3, rct_dram_dll_words[3]);
  busy_turns(DRAM_DLL_SETTLE_TURNS);
}

void rct_usb_phy_power_on() {
  uint32_t core = rct_get_core_freq();
  uint32_t fields = 0x00100012;   // the 216 MHz setting
  if (core == 162000000u) {
    fields = 0x0001001b;
  } else if (core != 216000000u) {
    printk("need external clock for usb phy");
  }
  wr(RCT_USB_PHY_CTRL, rd(RCT_USB_PHY_CTRL) | 1);
  wr(RCT_USB_PHY_CLK, (rd(RCT_USB_PHY_CLK) & ~USB_PHY_CLK_FIELDS) | fields);
  wr(RCT_POWER, rd(RCT_POWER) | POWER_USB_PHY);
  busy_turns(USB_PHY_SETTLE_TURNS);
}

void rct_set_clock_adjust(int on) {
  uint32_t v = rd(RCT_USB_PHY_CTRL);
  wr(RCT_USB_PHY_CTRL, on ? v | USB_CLOCK_ADJUST : v & ~USB_CLOCK_ADJUST);
}

void rct_usb_phy_power_off() { wr(RCT_POWER, rd(RCT_POWER) & ~POWER_USB_PHY); }

void rct_power_off() { wr(RCT_POWER, rd(RCT_POWER) | POWER_OFF); }

void rct_reboot() {
  wr(RCT_SOFT_RESET, 0);
  wr(RCT_SOFT_RESET, 1);
}

rct_pll_setting rct_sensor_clk_row(uint32_t hz) { return SENSOR_TABLE[find_row(SENSOR_TABLE, hz)]; }
rct_pll_setting rct_vout_pll_row(uint32_t hz) { return VOUT_TABLE[find_row(VOUT_TABLE, hz)]; }

bool rct_vout_altref_row(uint32_t ref, uint32_t out, rct_pll_setting* row) {
  int i = find_altref(ref, out);
  if (i < 0) return false;
  if (row) *row = ALTREF_TABLE[i].pll;
  return true;
}
