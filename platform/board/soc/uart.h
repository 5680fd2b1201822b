// The chip's UART 0 (register page 0x70005000), a 16550-style serial port: divisor latch, 16-byte
// receive and transmit FIFOs (off after reset, as a 16450), line and interrupt status, interrupt line 9.
// Characters move at the baud rate the divisor gives from the UART reference clock of the clock
// controller. The port is wired to the runner's console channel (HOSTIO_CONSOLE): bytes shifted out
// go to the channel's output, and bytes the host queues on the channel arrive on the receive line one
// character time apart.
#pragma once

#include <cstdint>

#include "sim.h"

constexpr uint32_t UART0_BASE = 0x70005000u;
constexpr int UART0_INTC_LINE = 9;

// Needs the clock controller and the interrupt controller attached first.
void uart_attach();

// Test interface.
struct uart_model_stats {
  uint64_t rx_bytes = 0;      // characters received from the line into the receiver
  uint64_t rx_overruns = 0;   // received characters lost because the receiver was full
  uint64_t tx_bytes = 0;      // characters shifted out onto the line
  uint64_t tx_dropped = 0;    // written while the transmitter was full, and lost
};
uart_model_stats uart_model_get_stats();
uint32_t uart_model_divisor();
// One character's time on the line with the current settings; 0 while the port cannot run (divisor or
// reference clock 0).
sim_time_t uart_model_char_time();
