// The chip's three general-purpose timers (register page 0x7000b000): 32-bit down-counters on the
// peripheral bus clock that reload and can interrupt when they run down (lines 12, 13 and 14).
#pragma once

#include <cstdint>

constexpr uint32_t TIMER_BASE = 0x7000b000u;
constexpr int TIMER_COUNT = 3;

// Needs the clock controller and the interrupt controller attached first.
void timer_attach();

// Test interface: how many times timer n (1-3) has run down since attach.
uint64_t timer_expiries(int n);
