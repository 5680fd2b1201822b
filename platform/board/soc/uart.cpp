// UART model. The divisor latch (opened by line-control bit 7) shares the first two offsets with the
// data and interrupt-enable registers. The transmitter takes characters from its holding register (or
// FIFO) into a shift register and puts each on the line after one character time; the receiver takes
// one character from the line per character time while the host has input queued. The host's end of
// the line (a terminal, a pseudo-terminal, a script) never loses a character: it sends the next one
// only once the receiver has room for it, so a paste of any length arrives whole however slowly the
// firmware reads. The overrun flag is still kept for tests that drive the line status directly.
//
// Interrupts, highest priority first: receiver line status (an overrun), received data (the FIFO at its
// trigger level, or any character without FIFOs), character time-out (FIFO mode: characters waiting
// and nothing received or read for four character times), transmitter holding register empty.
#include "uart.h"

#include <deque>

#include "board_trace.h"
#include "bus.h"
#include "hostio.h"
#include "intc.h"
#include "rct.h"
#include "regs.h"

namespace {

// Register map (byte registers, one per word).
// While the divisor latch is open (LCR_DLAB), the first two hold the divisor's low and high bytes.
constexpr uint32_t UART_RBR = 0x00;   // read: receive buffer; write: transmit holding (THR)
constexpr uint32_t UART_IER = 0x04;
constexpr uint32_t UART_IIR = 0x08;   // read: interrupt identification; write: FIFO control (FCR)
constexpr uint32_t UART_LCR = 0x0c;
constexpr uint32_t UART_MCR = 0x10;
constexpr uint32_t UART_LSR = 0x14;
constexpr uint32_t UART_MSR = 0x18;
constexpr uint32_t UART_SCR = 0x1c;
constexpr uint32_t UART_PAGE_SIZE = 0x1000;

constexpr uint32_t IER_RDA = 1u << 0;    // received data available
constexpr uint32_t IER_THRE = 1u << 1;   // transmitter holding register empty
constexpr uint32_t IER_RLS = 1u << 2;    // receiver line status
constexpr uint32_t IER_MASK = 0x0f;

constexpr uint32_t IIR_NONE = 0x01;
constexpr uint32_t IIR_RLS = 0x06;
constexpr uint32_t IIR_RDA = 0x04;
constexpr uint32_t IIR_TIMEOUT = 0x0c;
constexpr uint32_t IIR_THRE = 0x02;
constexpr uint32_t IIR_FIFOS_ON = 0xc0;

constexpr uint32_t FCR_ENABLE = 1u << 0;
constexpr uint32_t FCR_CLEAR_RX = 1u << 1;
constexpr uint32_t FCR_CLEAR_TX = 1u << 2;
constexpr int FCR_TRIGGER_SHIFT = 6;
constexpr int FIFO_TRIGGER_LEVEL[4] = {1, 4, 8, 14};

constexpr uint32_t LCR_WORD_MASK = 0x03;   // 5 + n data bits
constexpr uint32_t LCR_TWO_STOP = 1u << 2;
constexpr uint32_t LCR_PARITY = 1u << 3;
constexpr uint32_t LCR_DLAB = 1u << 7;

constexpr uint32_t LSR_DR = 1u << 0;
constexpr uint32_t LSR_OE = 1u << 1;
constexpr uint32_t LSR_THRE = 1u << 5;
constexpr uint32_t LSR_TEMT = 1u << 6;

constexpr size_t FIFO_DEPTH = 16;
constexpr int TIMEOUT_CHARS = 4;

enum { LINE_FREE = 0, LINE_CONSOLE = 1, LINE_TALKER = 2 };

struct uart_model {
  // Registers.
  uint32_t ier = 0;
  uint32_t lcr = 0;
  uint32_t mcr = 0;
  uint32_t scr = 0;
  uint32_t fcr = 0;
  uint16_t divisor = 0;
  bool overrun = false;   // LSR_OE until the line status is read
  // Receiver.
  std::deque<uint8_t> rx;
  sim_event_id rx_event = 0;
  sim_event_id timeout_event = 0;
  bool timeout_pending = false;
  // Transmitter.
  std::deque<uint8_t> tx;
  bool shifting = false;
  uint8_t shift_reg = 0;
  bool thre_pending = false;   // the empty-holding interrupt, until IIR reports it or THR is written
  bool line_out = false;
  uart_model_stats stats;
  // The receive line's talkers: the console, and another (the GPS receiver) when connected.
  const uart_talker_ops* talker = nullptr;
  void* talker_ctx = nullptr;
  int line_owner = LINE_FREE;
};

uart_model g_uart;

bool fifos_on(const uart_model& m) { return (m.fcr & FCR_ENABLE) != 0; }
size_t depth(const uart_model& m) { return fifos_on(m) ? FIFO_DEPTH : 1; }

sim_time_t char_time(const uart_model& m) {
  uint32_t hz = rct_uart_hz();
  if (m.divisor == 0 || hz == 0) return 0;
  uint64_t bits = 1 + 5 + (m.lcr & LCR_WORD_MASK) + ((m.lcr & LCR_PARITY) ? 1 : 0) + ((m.lcr & LCR_TWO_STOP) ? 2 : 1);
  return bits * 16ull * m.divisor * SIM_S / hz;
}

bool rx_data_interrupt(const uart_model& m) {
  if (m.rx.empty()) return false;
  if (!fifos_on(m)) return true;
  return static_cast<int>(m.rx.size()) >= FIFO_TRIGGER_LEVEL[(m.fcr >> FCR_TRIGGER_SHIFT) & 3];
}

uint32_t identification(const uart_model& m) {
  uint32_t fifo_bits = fifos_on(m) ? IIR_FIFOS_ON : 0;
  if ((m.ier & IER_RLS) && m.overrun) return IIR_RLS | fifo_bits;
  if ((m.ier & IER_RDA) && rx_data_interrupt(m)) return IIR_RDA | fifo_bits;
  if ((m.ier & IER_RDA) && m.timeout_pending) return IIR_TIMEOUT | fifo_bits;
  if ((m.ier & IER_THRE) && m.thre_pending) return IIR_THRE | fifo_bits;
  return IIR_NONE | fifo_bits;
}

void update_line(uart_model& m) {
  bool high = (identification(m) & IIR_NONE) == 0;
  if (high == m.line_out) return;
  m.line_out = high;
  intc_set_line(UART0_INTC_LINE, high);
}

void rx_timeout(void* ctx, uint64_t) {
  auto& m = *static_cast<uart_model*>(ctx);
  m.timeout_event = 0;
  if (!m.rx.empty()) m.timeout_pending = true;
  update_line(m);
}

// Receiver activity (a character in or out): the time-out counts again from now.
void restart_timeout(uart_model& m) {
  if (m.timeout_event) sim_cancel(m.timeout_event);
  m.timeout_event = 0;
  m.timeout_pending = false;
  sim_time_t t = char_time(m);
  if (fifos_on(m) && !m.rx.empty() && t != 0) m.timeout_event = sim_schedule_in(TIMEOUT_CHARS * t, rx_timeout, &m);
}

void rx_char_done(void* ctx, uint64_t);

size_t talker_waiting(const uart_model& m) { return m.talker ? m.talker->waiting(m.talker_ctx) : 0; }

// Who puts the next character on the line: the one holding it, else the talker first (a sentence is
// due when its second comes; a person at the console can wait a sentence's time), else the console.
int next_owner(const uart_model& m) {
  bool console_gone = hostio_rx_available(HOSTIO_CONSOLE) == 0 && hostio_input_closed(HOSTIO_CONSOLE);
  if (m.line_owner == LINE_CONSOLE && !console_gone) return LINE_CONSOLE;
  if (m.line_owner == LINE_TALKER || talker_waiting(m) > 0) return LINE_TALKER;
  return LINE_CONSOLE;
}

bool owner_has_input(const uart_model& m, int owner) {
  return owner == LINE_TALKER ? talker_waiting(m) > 0 : hostio_rx_available(HOSTIO_CONSOLE) > 0;
}

// The next character starts on the line when the host has one queued, the receiver has room for it
// and the port can run. While the divisor latch is open the port is being reconfigured: the host's
// input waits for the new settings.
void rx_arm(uart_model& m) {
  if (m.rx_event || (m.lcr & LCR_DLAB) || m.rx.size() >= depth(m) || !owner_has_input(m, next_owner(m))) return;
  sim_time_t t = char_time(m);
  if (t == 0) return;   // not configured yet: the host's input waits
  m.rx_event = sim_schedule_in(t, rx_char_done, &m);
}

void rx_char_done(void* ctx, uint64_t) {
  auto& m = *static_cast<uart_model*>(ctx);
  m.rx_event = 0;
  int owner = next_owner(m);
  int c;
  if (owner == LINE_TALKER) {
    bool unit_end = false;
    c = m.talker->pop(m.talker_ctx, char_time(m), &unit_end);
    m.line_owner = unit_end || c < 0 ? LINE_FREE : LINE_TALKER;
  } else {
    c = hostio_rx_pop(HOSTIO_CONSOLE);
    // Only with a talker on the line does the console hold it to the end of a typed line.
    bool line_end = c < 0 || c == '\r' || c == '\n';
    m.line_owner = m.talker && !line_end ? LINE_CONSOLE : LINE_FREE;
  }
  if (c >= 0) {
    m.stats.rx_bytes++;
    if (m.rx.size() >= depth(m)) {
      m.overrun = true;
      m.stats.rx_overruns++;
    } else {
      m.rx.push_back(static_cast<uint8_t>(c));
    }
    board_trace(TRACE_MODEL, 0x75720000u, static_cast<uint64_t>(c));
    restart_timeout(m);
  }
  update_line(m);
  rx_arm(m);
}

void rx_notify(void* ctx) { rx_arm(*static_cast<uart_model*>(ctx)); }

void tx_char_done(void* ctx, uint64_t);

void tx_start(uart_model& m) {
  if (m.shifting || m.tx.empty()) return;
  sim_time_t t = char_time(m);
  if (t == 0) return;   // no clock: the character stays in the holding register
  m.shift_reg = m.tx.front();
  m.tx.pop_front();
  m.shifting = true;
  if (m.tx.empty()) m.thre_pending = true;
  sim_schedule_in(t, tx_char_done, &m);
  update_line(m);
}

void tx_char_done(void* ctx, uint64_t) {
  auto& m = *static_cast<uart_model*>(ctx);
  m.shifting = false;
  m.stats.tx_bytes++;
  hostio_tx(HOSTIO_CONSOLE, &m.shift_reg, 1);
  tx_start(m);
}

uint32_t line_status(const uart_model& m) {
  uint32_t lsr = 0;
  if (!m.rx.empty()) lsr |= LSR_DR;
  if (m.overrun) lsr |= LSR_OE;
  if (m.tx.empty()) lsr |= LSR_THRE;
  if (m.tx.empty() && !m.shifting) lsr |= LSR_TEMT;
  return lsr;
}

uint32_t uart_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<uart_model*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case UART_RBR:
      if (m.lcr & LCR_DLAB) {
        word = m.divisor & 0xff;
      } else if (!m.rx.empty()) {
        word = m.rx.front();
        m.rx.pop_front();
        restart_timeout(m);
        rx_arm(m);   // room for the next character the host holds
      }
      break;
    case UART_IER: word = (m.lcr & LCR_DLAB) ? m.divisor >> 8 : m.ier; break;
    case UART_IIR:
      word = identification(m);
      if ((word & 0x0f) == IIR_THRE) m.thre_pending = false;   // reading the report acknowledges it
      break;
    case UART_LCR: word = m.lcr; break;
    case UART_MCR: word = m.mcr; break;
    case UART_LSR:
      word = line_status(m);
      m.overrun = false;
      break;
    case UART_MSR: word = 0; break;   // no modem lines are wired
    case UART_SCR: word = m.scr; break;
    default: break;
  }
  update_line(m);
  return reg_read_lane(word, offset, size);
}

void uart_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<uart_model*>(model);
  (void)size;
  if (reg_lane_shift(offset) != 0) return;   // only the low byte of each word is a register
  uint32_t v = value & 0xff;
  switch (reg_word_offset(offset)) {
    case UART_RBR:
      if (m.lcr & LCR_DLAB) {
        m.divisor = static_cast<uint16_t>((m.divisor & 0xff00) | v);
        break;
      }
      m.thre_pending = false;
      if (m.tx.size() >= depth(m)) {
        m.stats.tx_dropped++;
        break;
      }
      m.tx.push_back(static_cast<uint8_t>(v));
      tx_start(m);
      break;
    case UART_IER:
      if (m.lcr & LCR_DLAB) {
        m.divisor = static_cast<uint16_t>((m.divisor & 0x00ff) | (v << 8));
        break;
      }
      // Enabling the empty-holding interrupt while the holding register is empty reports it at once.
      if ((v & IER_THRE) && !(m.ier & IER_THRE) && m.tx.empty()) m.thre_pending = true;
      m.ier = v & IER_MASK;
      break;
    case UART_IIR: {   // FIFO control
      bool was_on = fifos_on(m);
      m.fcr = v & (FCR_ENABLE | (3u << FCR_TRIGGER_SHIFT));
      // Switching the FIFOs on or off empties them; while on, the clear bits empty one each.
      bool toggled = was_on != fifos_on(m);
      if (toggled || (fifos_on(m) && (v & FCR_CLEAR_RX))) m.rx.clear();
      if (toggled || (fifos_on(m) && (v & FCR_CLEAR_TX))) m.tx.clear();
      restart_timeout(m);
      break;
    }
    case UART_LCR: m.lcr = v; break;
    case UART_MCR: m.mcr = v & 0x1f; break;
    case UART_SCR: m.scr = v; break;
    default: break;   // line and modem status are read-only
  }
  update_line(m);
  tx_start(m);
  rx_arm(m);
}

// The line status is what a transmit poll reads over and over. It moves only with the port's events
// and accesses; a read clears the overrun flag, so only a status without one is stable.
bool uart_stable(void* model, uint32_t offset, int size, uint32_t* value, sim_time_t* until) {
  auto& m = *static_cast<uart_model*>(model);
  if (reg_word_offset(offset) != UART_LSR || m.overrun) return false;
  if (((identification(m) & IIR_NONE) == 0) != m.line_out) return false;   // a read would move the line
  *value = reg_read_lane(line_status(m), offset, size);
  *until = BUS_STABLE_UNTIL_EVENT;
  return true;
}

const bus_ops g_uart_ops = {uart_read, uart_write, uart_stable};

}   // namespace

void uart_attach() {
  g_uart = uart_model{};
  bus_map(UART0_BASE, UART_PAGE_SIZE, &g_uart_ops, &g_uart, "uart0");
  hostio_set_rx_notify(HOSTIO_CONSOLE, rx_notify, &g_uart);
}

void uart_model_connect_talker(const uart_talker_ops* ops, void* ctx) {
  g_uart.talker = ops;
  g_uart.talker_ctx = ctx;
  g_uart.line_owner = LINE_FREE;
}

void uart_model_talker_ready() { rx_arm(g_uart); }

uart_model_stats uart_model_get_stats() { return g_uart.stats; }
uint32_t uart_model_divisor() { return g_uart.divisor; }
sim_time_t uart_model_char_time() { return char_time(g_uart); }
