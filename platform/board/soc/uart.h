// The chip's UART 0 (register page 0x70005000), a 16550-style serial port: divisor latch, 16-byte
// receive and transmit FIFOs (off after reset, as a 16450), line and interrupt status, interrupt line 9.
// Characters move at the baud rate the divisor gives from the UART reference clock of the clock
// controller. The port is wired to the runner's console channel (HOSTIO_CONSOLE): bytes shifted out
// go to the channel's output, and bytes the host queues on the channel arrive on the receive line one
// character time apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim.h"

constexpr uint32_t UART0_BASE = 0x70005000u;
constexpr int UART0_INTC_LINE = 9;

// Needs the clock controller and the interrupt controller attached first.
void uart_attach();

// A second talker on the receive line (the GPS receiver). The line carries one talker at a time: a
// talker's unit (a sentence) and a console line each go whole, never one inside the other; while a
// console line is half typed the talker waits for its end. 'waiting' answers how many bytes the
// talker has ready now; 'pop' hands the next one (-1: none), given the port's character time (a
// talker at another rate is received garbled), and sets *unit_end after the last byte of a unit.
struct uart_talker_ops {
  size_t (*waiting)(void* ctx);
  int (*pop)(void* ctx, sim_time_t char_time, bool* unit_end);
};
void uart_model_connect_talker(const uart_talker_ops* ops, void* ctx);
void uart_model_talker_ready();   // the talker queued bytes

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
