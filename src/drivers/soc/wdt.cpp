// Watchdog driver. One millisecond is APB clock / 1000 ticks.
#include "wdt.h"

#include "io.h"
#include "rct.h"

namespace {

// Register map (page 0x7000c000).
constexpr uint32_t WDT_BASE = 0x7000c000u;
constexpr uint32_t WDT_COUNTER = WDT_BASE + 0x00;
constexpr uint32_t WDT_RELOAD = WDT_BASE + 0x04;
constexpr uint32_t WDT_RESTART = WDT_BASE + 0x08;
constexpr uint32_t WDT_CONTROL = WDT_BASE + 0x0c;
constexpr uint32_t WDT_STATUS = WDT_BASE + 0x10;
constexpr uint32_t WDT_STATUS_CLR = WDT_BASE + 0x14;
constexpr uint32_t WDT_RESET_WIDTH = WDT_BASE + 0x18;

constexpr uint32_t WDT_RESTART_KEY = 0x4755;
constexpr uint32_t WDT_CTRL_OFF = 0;
constexpr uint32_t WDT_CTRL_RESET = 3;
constexpr uint32_t WDT_CTRL_IRQ = 5;

// The clock controller's watchdog-reset enable and software-reset registers.

// Turning the watchdog off takes effect within a few bus cycles.
constexpr int WDT_DISABLE_POLLS = 1000;

uint8_t g_mode = WDT_MODE_RESET;

uint32_t ticks_per_ms() { return rct_get_apb_freq() / 1000; }

// A time-out longer than the counter can hold (about 39.7 s at 108 MHz) is held at the longest one
// rather than wrapping to a short one.
uint32_t ms_to_ticks(uint32_t ms) {
  uint64_t t = static_cast<uint64_t>(ms) * ticks_per_ms();
  return t > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(t);
}

}   // namespace

int wdt_set_mode(uint32_t mode) {
  if (mode != WDT_MODE_RESET && mode != WDT_MODE_IRQ) return -1;
  g_mode = static_cast<uint8_t>(mode);
  return 0;
}

uint8_t wdt_get_mode() { return g_mode; }

uint32_t wdt_enable_ticks(uint32_t ticks) {
  writel(WDT_RELOAD, ticks);
  writel(WDT_RESTART, WDT_RESTART_KEY);
  if (g_mode == WDT_MODE_RESET) {
    rct_enable_wdt_reset();
    writel(WDT_CONTROL, WDT_CTRL_RESET);
  } else {
    writel(WDT_CONTROL, WDT_CTRL_IRQ);
  }
  return readl(WDT_CONTROL);
}

uint32_t wdt_enable(uint32_t ms) { return wdt_enable_ticks(ms_to_ticks(ms)); }

void wdt_kick() { writel(WDT_RESTART, WDT_RESTART_KEY); }

void wdt_restart(uint32_t ms) {
  writel(WDT_RELOAD, ms_to_ticks(ms));
  writel(WDT_RESTART, WDT_RESTART_KEY);
}

void wdt_disable() {
  writel(WDT_CONTROL, WDT_CTRL_OFF);
  readl_poll_bits(WDT_CONTROL, ~0u, 0, WDT_DISABLE_POLLS);
}

uint32_t wdt_get_remaining() {
  uint32_t t = ticks_per_ms();
  return t ? readl(WDT_COUNTER) / t : 0;
}

uint32_t wdt_timed_out() { return readl(WDT_STATUS) & 1u; }
void wdt_clear_status() { writel(WDT_STATUS_CLR, 1); }
uint32_t wdt_reset_enabled() { return rct_wdt_reset_is_on() ? 1u : 0u; }
void wdt_set_reset_width(uint8_t width) { writel(WDT_RESET_WIDTH, width); }
uint8_t wdt_get_reset_width() { return static_cast<uint8_t>(readl(WDT_RESET_WIDTH) & 0xff); }
