// The chip's interrupt controller (register page 0x60003000): 32 input lines that the other block
// models drive, each with its trigger (edge or level, polarity, both edges), mask and IRQ/FIQ routing,
// folded into the CPU's IRQ and FIQ inputs.
#pragma once

#include <cstdint>

#include "sim.h"

constexpr uint32_t INTC_BASE = 0x60003000u;
constexpr int INTC_LINES = 32;

// Interrupt lines of the chip's blocks, as wired to the controller.
constexpr int INTC_LINE_USB_VBUS = 0;
constexpr int INTC_LINE_GPIO0 = 10;
constexpr int INTC_LINE_GPIO1 = 11;
constexpr int INTC_LINE_TIMER1 = 12;
constexpr int INTC_LINE_TIMER2 = 13;
constexpr int INTC_LINE_TIMER3 = 14;
constexpr int INTC_LINE_GPIO2 = 30;

void intc_attach();

// A model drives one of its input lines. Lines outside 0-31 are ignored, and so is everything while no
// controller is attached (a bare board).
void intc_set_line(int line, bool level);
// A one-instant pulse (a timer's underflow): latched by an edge-triggered line, missed by a level one.
void intc_pulse_line(int line);

// Test interface.
struct intc_line_stats {
  uint64_t rises = 0;         // low-to-high transitions of the input
  sim_time_t last_rise = 0;   // simulated time of the latest one
};
intc_line_stats intc_stats(int line);
bool intc_line_level(int line);
bool intc_cpu_irq();   // what the controller drives on the CPU's inputs
bool intc_cpu_fiq();
