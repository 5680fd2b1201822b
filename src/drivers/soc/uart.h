// UART 0, the console: a 16550-style port with a 1024-byte receive ring filled by the receive
// interrupt; every received byte also goes to up to eight receive callbacks, run in "peri_task".
// Only port 0 exists: the operations refuse other port numbers.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int UART_RX_RING = 1024;
constexpr int UART_RX_CALLBACKS = 8;

using uart_rx_callback = void (*)(uint8_t byte);

struct uart_port {
  uart_rx_callback rx_callbacks[UART_RX_CALLBACKS];
  uint8_t rx_ring[UART_RX_RING];
  uint32_t rx_read;
  uint32_t rx_write;
  ID rx_flag;
  ID lock;
};

enum uart_parity { UART_PARITY_NONE = 0, UART_PARITY_EVEN = 1, UART_PARITY_ODD = 2 };

void uart_init();
void uart_config(int port, uint32_t baud, int parity, int data_bits, int stop_bits);
void uart_config_8n1(int port, uint32_t baud);
void uart_config_7e1(int port, uint32_t baud);
// The divisor uart_config programs for baud from the UART reference clock (0 for baud 0).
uint32_t uart_divisor(uint32_t ref_hz, uint32_t baud);
void uart_add_rx_callback(int port, uart_rx_callback callback);
void uart_remove_rx_callback(int port, uart_rx_callback callback);
void uart_putc(int port, uint8_t byte);
void uart_puts(int port, const char* text);
int uart_write(int port, uint32_t count, const uint8_t* bytes);
int uart_getc(int port);
int uart_getc_timeout(int port, int ms);
int uart_gets(int port, char* buffer, int size, int echo);

// Test access to the port record (read only).
const uart_port* uart_port_record();
