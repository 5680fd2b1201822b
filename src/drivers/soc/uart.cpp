// UART 0 driver. Transmission busy-waits on the line status for each byte (there is no transmit
// interrupt); reception takes one byte per receive interrupt into the ring and hands the byte to every
// receive callback through "peri_task". A full ring takes nothing more: the receive interrupt is
// masked, the bytes wait in the port (whose far end waits in turn), and reading from the ring opens it
// again, so that a paste longer than the ring arrives whole instead of losing what the shell had not
// read yet.
#include "uart.h"

#include <cstring>

#include "drv_print.h"
#include "gpio.h"
#include "io.h"
#include "irq.h"
#include "peri_task.h"
#include "rct.h"

namespace {

// Register map (page 0x70005000, byte registers at 4-byte spacing).
constexpr uint32_t UART_BASE = 0x70005000u;
constexpr uint32_t UART_RBR = UART_BASE + 0x00;   // receive buffer / transmit holding / divisor low
constexpr uint32_t UART_THR = UART_BASE + 0x00;
constexpr uint32_t UART_DLL = UART_BASE + 0x00;
constexpr uint32_t UART_IER = UART_BASE + 0x04;   // interrupt enable / divisor high
constexpr uint32_t UART_DLM = UART_BASE + 0x04;
constexpr uint32_t UART_IIR = UART_BASE + 0x08;
constexpr uint32_t UART_LCR = UART_BASE + 0x0c;
constexpr uint32_t UART_LSR = UART_BASE + 0x14;

constexpr uint32_t IER_RX_AND_LINE_STATUS = 0x05;
constexpr uint32_t IER_LINE_STATUS = 0x04;
constexpr uint32_t IIR_PENDING_BITS = 0x06;
constexpr uint32_t LCR_DLAB = 0x80;
constexpr uint32_t LCR_TWO_STOP = 0x04;
constexpr uint32_t LCR_PARITY_EVEN = 0x18;
constexpr uint32_t LCR_PARITY_ODD = 0x10;
constexpr uint32_t LSR_DATA_READY = 0x01;
constexpr uint32_t LSR_TX_EMPTY = 0x40;

constexpr uint32_t UART_LINE = 9;
constexpr uint32_t UART_PIN_RX = 14, UART_PIN_TX = 15;
constexpr uint32_t CONSOLE_BAUD = 115200;
constexpr uint32_t RX_FLAG_BYTE = 0x1000;
// Longest wait for the transmitter: a character at 300 baud is 33 ms, some 3.6 million polls.
constexpr uint32_t TX_POLL_LIMIT = 4000000;

constexpr uint8_t CH_BACKSPACE = 8, CH_CTRL_C = 3;

uart_port g_port;
bool g_rx_held = false;   // the ring was full: the receive interrupt is masked until a byte is taken

bool port_ok(int port) { return port == 0; }

// The lock serialises task-context users; a handler or the start-up (before the kernel runs tasks)
// goes without, as the print flush does.
bool lock() {
  if (g_port.lock <= 0 || sns_ctx()) return false;
  return loc_mtx(g_port.lock) == E_OK;
}
void unlock(bool held) {
  if (held) unl_mtx(g_port.lock);
}

// The transmitter is empty, or the status reads 0 (the wait ends then too).
bool tx_ready(uint32_t lsr, uintptr_t) { return lsr == 0 || (lsr & LSR_TX_EMPTY); }

void tx_byte(uint8_t b) {
  readl_poll(UART_LSR, tx_ready, 0, TX_POLL_LIMIT);
  writel(UART_THR, b);
}

void tx_locked(const char* s, size_t n) {
  bool held = lock();
  for (size_t i = 0; i < n; i++) tx_byte(static_cast<uint8_t>(s[i]));
  unlock(held);
}

void uart_rx_isr(uintptr_t) {
  uint32_t iir = readl(UART_IIR);
  uint32_t lsr = readl(UART_LSR);
  if ((iir & IIR_PENDING_BITS) && (lsr & LSR_DATA_READY)) {
    uint32_t next = (g_port.rx_write + 1) % UART_RX_RING;
    if (next == g_port.rx_read) {
      g_rx_held = true;
      writel(UART_IER, IER_LINE_STATUS);
      irq_clear(UART_LINE, uart_rx_isr);
      return;
    }
    uint8_t b = static_cast<uint8_t>(readl(UART_RBR));
    g_port.rx_ring[g_port.rx_write] = b;
    g_port.rx_write = next;
    for (uart_rx_callback cb : g_port.rx_callbacks)
      if (cb) peri_task_dispatch_uart(cb, b);
    if (g_port.rx_flag > 0) iset_flg(g_port.rx_flag, b | RX_FLAG_BYTE);
  }
  irq_clear(UART_LINE, uart_rx_isr);
}

// One byte from the ring, or -1 when it is empty.
int ring_take() {
  bool held = lock();
  int b = -1;
  if (g_port.rx_read != g_port.rx_write) {
    b = g_port.rx_ring[g_port.rx_read];
    g_port.rx_read = (g_port.rx_read + 1) % UART_RX_RING;
    // There is room again: the bytes waiting in the port come in.
    if (g_rx_held) {
      g_rx_held = false;
      writel(UART_IER, IER_RX_AND_LINE_STATUS);
    }
  }
  unlock(held);
  return b;
}

bool ring_empty() { return g_port.rx_read == g_port.rx_write; }

}   // namespace

uint32_t uart_divisor(uint32_t ref_hz, uint32_t baud) {
  if (baud == 0) return 0;
  uint32_t tenths = static_cast<uint32_t>(static_cast<uint64_t>(ref_hz) * 10 / baud) / 16;
  return tenths / 10 + (tenths % 10 >= 5 ? 1 : 0);
}

void uart_init() {
  memset(&g_port, 0, sizeof g_port);
  g_rx_held = false;
  gpio_set_func(UART_PIN_RX, GPIO_FUNC_HW);
  gpio_set_func(UART_PIN_TX, GPIO_FUNC_HW);
  T_CFLG cflg{TA_CLR, 0};
  ER_ID flg = acre_flg(&cflg);
  g_port.rx_flag = flg > 0 ? flg : 0;
  T_CMTX cmtx{TA_TFIFO, 0};
  ER_ID mtx = acre_mtx(&cmtx);
  g_port.lock = mtx > 0 ? mtx : 0;
  rct_set_uart_clk();
  uart_config_8n1(0, CONSOLE_BAUD);
  vic_set_type(UART_LINE, VIC_HIGH_LEVEL);
  request_irq(UART_LINE, IRQF_MASK_WHILE_RUNNING | IRQF_OPTION, uart_rx_isr, 0);
  irq_enable(UART_LINE, uart_rx_isr);
  writel(UART_IER, IER_RX_AND_LINE_STATUS);
}

void uart_config(int port, uint32_t baud, int parity, int data_bits, int stop_bits) {
  // A baud rate of 0 or a frame the port cannot send would leave it unusable: refused.
  if (!port_ok(port) || baud == 0 || data_bits < 5 || data_bits > 8) return;
  uint32_t lcr = static_cast<uint32_t>(data_bits - 5);
  if (parity == UART_PARITY_EVEN)
    lcr |= LCR_PARITY_EVEN;
  else if (parity == UART_PARITY_ODD)
    lcr |= LCR_PARITY_ODD;
  if (stop_bits == 2) lcr |= LCR_TWO_STOP;
  uint32_t div = uart_divisor(rct_get_uart_freq(), baud);
  writel(UART_LCR, LCR_DLAB);
  writel(UART_DLL, div & 0xff);
  writel(UART_DLM, (div >> 8) & 0xff);
  writel(UART_LCR, lcr);
}

void uart_config_8n1(int port, uint32_t baud) { uart_config(port, baud, UART_PARITY_NONE, 8, 1); }
void uart_config_7e1(int port, uint32_t baud) { uart_config(port, baud, UART_PARITY_EVEN, 7, 1); }

void uart_add_rx_callback(int port, uart_rx_callback callback) {
  if (!port_ok(port) || !callback) return;
  loc_cpu();
  for (uart_rx_callback& slot : g_port.rx_callbacks) {
    if (!slot) {
      slot = callback;
      break;
    }
  }
  unl_cpu();
}

void uart_remove_rx_callback(int port, uart_rx_callback callback) {
  if (!port_ok(port) || !callback) return;
  loc_cpu();
  for (uart_rx_callback& slot : g_port.rx_callbacks)
    if (slot == callback) slot = nullptr;
  unl_cpu();
}

void uart_putc(int port, uint8_t byte) {
  if (!port_ok(port)) return;
  char c = static_cast<char>(byte);
  tx_locked(&c, 1);
}

void uart_puts(int port, const char* text) {
  if (!port_ok(port) || !text) return;
  tx_locked(text, strlen(text));
}

int uart_write(int port, uint32_t count, const uint8_t* bytes) {
  if (!port_ok(port) || !bytes) return -1;
  for (uint32_t i = 0; i < count; i++) tx_byte(bytes[i]);
  return static_cast<int>(count);
}

int uart_getc(int port) {
  if (!port_ok(port)) return -1;
  for (;;) {
    while (ring_empty()) {
      FLGPTN p;
      if (wai_flg(g_port.rx_flag, ~0u, TWF_ORW, &p) != E_OK) return -1;
    }
    int b = ring_take();
    if (b >= 0) return b;
  }
}

int uart_getc_timeout(int port, int ms) {
  if (!port_ok(port)) return -1;
  while (ring_empty()) {
    FLGPTN p;
    if (twai_flg(g_port.rx_flag, ~0u, TWF_ORW, &p, ms) != E_OK) return -1;
  }
  return ring_take();
}

int uart_gets(int port, char* buffer, int size, int echo) {
  if (!port_ok(port) || !buffer || size - 1 <= 0) return 0;
  int n = 0;
  while (n < size - 1) {
    int c = uart_getc(port);
    if (c < 0) break;
    if (c >= 0x80) {
      buffer[n] = '\0';
      if (echo) tx_locked("\n", 1);
      return c;
    }
    if (c == '\r' || c == '\n') {
      buffer[n] = '\0';
      if (echo) tx_locked("\r\n", 2);
      return n;
    }
    if (c == CH_BACKSPACE) {
      if (n > 0) {
        n--;
        if (echo) tx_locked("\b \b", 3);
      }
    } else if (c == CH_CTRL_C) {
      buffer[0] = '\n';
      buffer[1] = '\0';
      return 1;
    } else if (c >= 0x20) {
      buffer[n++] = static_cast<char>(c);
      if (echo) tx_locked(buffer + n - 1, 1);
    }
  }
  buffer[n] = '\0';
  return n;
}

const uart_port* uart_port_record() { return &g_port; }
