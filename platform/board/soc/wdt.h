// The chip's hardware watchdog (register page 0x7000c000): a down-counter on the peripheral bus clock
// that, armed and not restarted in time, resets the chip. It counts on the board's clock, so it fires
// even when the CPU has halted.
#pragma once

#include <cstdint>

constexpr uint32_t WDT_BASE = 0x7000c000u;

// Needs the clock controller attached first.
void wdt_attach();

// Test interface: how many time-outs since attach.
uint64_t wdt_timeouts();
