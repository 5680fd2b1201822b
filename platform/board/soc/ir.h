// The chip's IR receiver (register page 0x70006000). It times the demodulated remote-control signal:
// at every edge the width of the pulse or gap that just ended goes into a 64-entry FIFO, in ticks of
// the IR clock (the 27 MHz reference / 2048, about 75.9 us; widths above 0xffff ticks read 0xffff).
// Interrupt line 22 is held high while widths wait or the FIFO has overflowed. The remote-control model
// (chips/ir_remote.h) drives the edges.
#pragma once

#include <cstdint>

#include "sim.h"

constexpr uint32_t IR_BASE = 0x70006000u;
constexpr int IR_INTC_LINE = 22;
constexpr int IR_FIFO_DEPTH = 64;
constexpr uint32_t IR_TICK_DIVIDER = 2048;   // of the 27 MHz reference

void ir_attach();

// An edge of the received signal, now.
void ir_model_edge();

// Test interface.
bool ir_model_running();
int ir_model_fifo_level();
uint64_t ir_model_overflows();
// The width in ticks that a pulse of ns nanoseconds is measured as.
uint32_t ir_model_ticks(sim_time_t ns);
