// The hardware watchdog (page 0x7000c000): counts down at the APB clock and, at zero, resets the chip
// (mode 0, the default) or raises its interrupt (mode 1).
#pragma once

#include <cstdint>

constexpr uint8_t WDT_MODE_RESET = 0;
constexpr uint8_t WDT_MODE_IRQ = 1;

int wdt_set_mode(uint32_t mode);
uint8_t wdt_get_mode();
uint32_t wdt_enable(uint32_t ms);
uint32_t wdt_enable_ticks(uint32_t ticks);
void wdt_kick();
void wdt_restart(uint32_t ms);
void wdt_disable();
uint32_t wdt_get_remaining();
uint32_t wdt_timed_out();
void wdt_clear_status();
uint32_t wdt_reset_enabled();
void wdt_set_reset_width(uint8_t width);
uint8_t wdt_get_reset_width();
