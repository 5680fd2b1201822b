// The real-time clock of the power controller (page 0x7000d000, registers 0x20-0x43; the ADC has the
// start of the page). A battery-backed seconds counter with an alarm: it advances with simulated time,
// and its state is kept in the board directory ("rtc.state") across runs, as the battery keeps it
// across resets and power cycles. A board without a directory starts it at 0, as after a battery loss.
#pragma once

#include <cstdint>

#include "sim.h"

constexpr uint32_t RTC_PAGE_BASE = 0x7000d000u;
constexpr uint32_t RTC_REGS_FIRST = 0x20;   // the RTC's registers within the page
constexpr uint32_t RTC_REGS_END = 0x44;

// Reads the kept state and registers the write-back at board_finish.
void rtc_attach();

// Test interface.
uint32_t rtc_model_seconds();                   // the counter now (31 bits)
bool rtc_model_time_kept();                     // the status bit: the clock holds a time that was set
void rtc_model_set_seconds(uint32_t seconds);   // as if set long ago and kept
uint64_t rtc_model_loads();                     // loads the chip accepted
uint64_t rtc_model_refused_loads();             // load strobes while the write keys were not set
