// I2C master model. The bus action of a step happens when the control register is written; the data
// register takes a received byte, and line 19 pulses, when the step's bits have gone by on the bus.
// A STOP by the control register is not a byte step and raises nothing.
// While the controller is disabled control writes do nothing, so a driver waiting for the interrupt
// times out, as on the chip. The FIFO sequencer (FIFO control 4, then 2 or 0x0a) sends its loaded bytes,
// the first one as the address after a START; while a FIFO transfer is open the byte-step control does
// nothing, until the next START by control 4. Only 7-bit addressing is modelled: a 10-bit address's
// first byte (0xf0-0xf7) reaches no slave.
#include "i2c.h"

#include <array>
#include <cstdio>

#include "board_trace.h"
#include "bus.h"
#include "gpio.h"
#include "intc.h"
#include "rct.h"
#include "regs.h"
#include "sim.h"

namespace {

// Register map.
constexpr uint32_t IDC_ENR = 0x00;
constexpr uint32_t IDC_CTRL = 0x04;
constexpr uint32_t IDC_DATA = 0x08;
constexpr uint32_t IDC_PSLL = 0x10;
constexpr uint32_t IDC_PSLH = 0x14;
constexpr uint32_t IDC_FMCTRL = 0x18;
constexpr uint32_t IDC_FMDATA = 0x1c;
constexpr uint32_t IDC_PAGE_SIZE = 0x1000;

constexpr uint32_t IDC_ENR_ENABLE = 1u << 0;
// Control values.
constexpr uint32_t IDC_CTRL_XFER = 0x0;        // one byte out, or in with acknowledge
constexpr uint32_t IDC_CTRL_READ_LAST = 0x1;   // one byte in without acknowledge
constexpr uint32_t IDC_CTRL_START = 0x4;
constexpr uint32_t IDC_CTRL_STOP = 0x8;
// FIFO control values.
constexpr uint32_t IDC_FM_START = 0x4;
constexpr uint32_t IDC_FM_SEND = 0x2;
constexpr uint32_t IDC_FM_SEND_STOP = 0x0a;
constexpr size_t IDC_FIFO_DEPTH = 64;

constexpr int ADDR_BIT_COUNT = 10;   // START plus address byte and acknowledge
constexpr int BYTE_BIT_COUNT = 9;    // byte and acknowledge
constexpr int STOP_BIT_COUNT = 1;    // the FIFO sequencer's STOP, which ends its chunk

struct slave_slot {
  const i2c_slave_ops* ops = nullptr;
  void* ctx = nullptr;
};

struct i2c_model {
  uint32_t enable = 0;
  uint32_t ctrl = 0;
  uint32_t data = 0;
  uint32_t psl = 0;   // prescaler, 16 bits
  uint32_t fmctrl = 0;
  std::vector<uint8_t> fifo;
  bool fifo_mode = false;
  bool fifo_start_pending = false;
  // The transaction on the wires.
  bool in_transaction = false;
  int bus = 0;
  slave_slot* target = nullptr;   // the slave addressed by the last START, or none
  bool reading = false;
  uint8_t rx_byte = 0xff;
  sim_event_id step_event = 0;
  sim_time_t stretch = 0;   // a slave holds the clock through the coming step
  std::vector<i2c_trace_entry> trace;
};

i2c_model g_i2c;
std::array<std::array<slave_slot, 128>, I2C_BUSES> g_slaves;

uint32_t scl_hz(const i2c_model& m) { return rct_apb_hz() / (4u * (m.psl + 1u)); }

void step_done(void* ctx, uint64_t) {
  auto& m = *static_cast<i2c_model*>(ctx);
  m.step_event = 0;
  m.data = m.rx_byte;
  intc_pulse_line(I2C_INTC_LINE);
}

// The step takes 'bits' bus clocks; the interrupt follows.
void schedule_step(i2c_model& m, int bits) {
  uint32_t hz = scl_hz(m);
  sim_time_t t = (hz ? static_cast<sim_time_t>(bits) * SIM_S / hz : SIM_US) + m.stretch;
  m.stretch = 0;
  if (m.step_event) sim_cancel(m.step_event);
  m.step_event = sim_schedule_in(t, step_done, &m);
}

void trace(i2c_model& m, i2c_trace_kind kind, uint8_t byte = 0, bool ack = false) {
  m.trace.push_back(i2c_trace_entry{kind, m.bus, byte, ack});
  board_trace(TRACE_MODEL, 0x69326300u | kind, byte);
}

void start(i2c_model& m, uint8_t addr_byte) {
  bool restart = m.in_transaction;
  if (!restart) m.bus = gpio_model_is_output(I2C_SELECT_GPIO) ? 0 : 1;
  trace(m, restart ? I2C_T_RESTART : I2C_T_START);
  m.in_transaction = true;
  m.reading = (addr_byte & 1u) != 0;
  slave_slot& s = g_slaves[m.bus][addr_byte >> 1];
  m.target = (addr_byte & 0xf8u) == 0xf0u || !s.ops ? nullptr : &s;
  if (m.target && m.target->ops->start) m.target->ops->start(m.target->ctx, m.reading);
  trace(m, I2C_T_ADDR, addr_byte, m.target != nullptr);
  m.rx_byte = 0xff;
}

void write_byte(i2c_model& m, uint8_t byte) {
  bool ack = m.target && m.target->ops->write && m.target->ops->write(m.target->ctx, byte);
  trace(m, I2C_T_WRITE, byte, ack);
  m.rx_byte = 0xff;
}

void read_byte(i2c_model& m, bool ack) {
  uint8_t b = 0xff;
  if (m.target && m.target->ops->read) b = m.target->ops->read(m.target->ctx, ack);
  trace(m, I2C_T_READ, b, ack);
  m.rx_byte = b;
}

void stop(i2c_model& m) {
  if (m.target && m.target->ops->stop) m.target->ops->stop(m.target->ctx);
  trace(m, I2C_T_STOP);
  m.in_transaction = false;
  m.target = nullptr;
  m.reading = false;
}

void control(i2c_model& m, uint32_t value) {
  if (!(m.enable & IDC_ENR_ENABLE)) return;
  if (value == IDC_CTRL_START) m.fifo_mode = false;
  if (m.fifo_mode) return;
  switch (value) {
    case IDC_CTRL_START:
      start(m, static_cast<uint8_t>(m.data));
      schedule_step(m, ADDR_BIT_COUNT);
      break;
    case IDC_CTRL_XFER:
    case IDC_CTRL_READ_LAST:
      if (!m.in_transaction) break;   // no START: nothing moves on the wires
      if (m.reading)
        read_byte(m, value == IDC_CTRL_XFER);
      else
        write_byte(m, static_cast<uint8_t>(m.data));
      schedule_step(m, BYTE_BIT_COUNT);
      break;
    case IDC_CTRL_STOP:   // not a byte step: no interrupt follows
      if (m.in_transaction) stop(m);
      break;
    default: break;
  }
}

void fifo_control(i2c_model& m, uint32_t value) {
  if (!(m.enable & IDC_ENR_ENABLE)) return;
  if (value == IDC_FM_START) {
    m.fifo_mode = true;
    m.fifo_start_pending = true;
    m.fifo.clear();
    return;
  }
  if (!m.fifo_mode || (value != IDC_FM_SEND && value != IDC_FM_SEND_STOP)) return;
  int bits = 0;
  size_t i = 0;
  if (m.fifo_start_pending && !m.fifo.empty()) {
    start(m, m.fifo[0]);
    m.fifo_start_pending = false;
    bits += ADDR_BIT_COUNT;
    i = 1;
  }
  for (; i < m.fifo.size(); i++) {
    if (!m.in_transaction) break;
    write_byte(m, m.fifo[i]);
    bits += BYTE_BIT_COUNT;
  }
  m.fifo.clear();
  if (value == IDC_FM_SEND_STOP && m.in_transaction) {
    stop(m);
    bits += STOP_BIT_COUNT;
  }
  schedule_step(m, bits ? bits : 1);
}

uint32_t i2c_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<i2c_model*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case IDC_ENR: word = m.enable; break;
    case IDC_CTRL: word = m.ctrl; break;
    case IDC_DATA: word = m.data; break;
    case IDC_PSLL: word = m.psl & 0xffu; break;
    case IDC_PSLH: word = (m.psl >> 8) & 0xffu; break;
    case IDC_FMCTRL: word = m.fmctrl; break;
    default: break;
  }
  return reg_read_lane(word, offset, size);
}

void i2c_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<i2c_model*>(model);
  uint32_t v = reg_merge_lane(0, offset, value, size);
  switch (reg_word_offset(offset)) {
    case IDC_ENR:
      m.enable = v & IDC_ENR_ENABLE;
      if (!m.enable && m.step_event) {   // a step cut short raises nothing
        sim_cancel(m.step_event);
        m.step_event = 0;
      }
      break;
    case IDC_CTRL:
      m.ctrl = v;
      control(m, v);
      break;
    case IDC_DATA: m.data = v & 0xffu; break;
    case IDC_PSLL: m.psl = (m.psl & 0xff00u) | (v & 0xffu); break;
    case IDC_PSLH: m.psl = (m.psl & 0x00ffu) | ((v & 0xffu) << 8); break;
    case IDC_FMCTRL:
      m.fmctrl = v;
      fifo_control(m, v);
      break;
    case IDC_FMDATA:
      if (m.fifo.size() < IDC_FIFO_DEPTH) m.fifo.push_back(static_cast<uint8_t>(v));
      break;
    default: break;
  }
}

const bus_ops g_i2c_ops = {i2c_read, i2c_write};

// The register-file slave.
void mem_start(void* ctx, bool read) {
  auto& s = *static_cast<i2c_mem_slave*>(ctx);
  s.read_mode = read;
  s.index_got = 0;
}
bool mem_write(void* ctx, uint8_t byte) {
  auto& s = *static_cast<i2c_mem_slave*>(ctx);
  if (s.mem.empty()) return false;
  if (s.index_got < s.index_bytes) {
    s.index = (s.index_got == 0 ? 0 : s.index << 8) | byte;
    s.index_got++;
    s.index %= s.mem.size();
    return true;
  }
  s.mem[s.index] = byte;
  s.index = (s.index + 1) % s.mem.size();
  return true;
}
uint8_t mem_read(void* ctx, bool) {
  auto& s = *static_cast<i2c_mem_slave*>(ctx);
  if (s.mem.empty()) return 0xff;
  uint8_t b = s.mem[s.index];
  s.index = (s.index + 1) % s.mem.size();
  return b;
}
const i2c_slave_ops g_mem_ops = {mem_start, mem_write, mem_read, nullptr};

}   // namespace

void i2c_attach() {
  if (g_i2c.step_event) sim_cancel(g_i2c.step_event);
  g_i2c = i2c_model{};
  for (auto& bus : g_slaves) bus.fill(slave_slot{});
  bus_map(I2C_BASE, IDC_PAGE_SIZE, &g_i2c_ops, &g_i2c, "idc");
}

void i2c_bus_add_slave(int bus, uint8_t addr7, const i2c_slave_ops* ops, void* ctx) {
  if (bus < 0 || bus >= I2C_BUSES || addr7 >= 128) return;
  g_slaves[bus][addr7] = slave_slot{ops, ctx};
}

void i2c_bus_remove_slave(int bus, uint8_t addr7) {
  if (bus < 0 || bus >= I2C_BUSES || addr7 >= 128) return;
  g_slaves[bus][addr7] = slave_slot{};
}

void i2c_bus_add_mem_slave(int bus, uint8_t addr7, i2c_mem_slave* slave) {
  i2c_bus_add_slave(bus, addr7, &g_mem_ops, slave);
}

const std::vector<i2c_trace_entry>& i2c_model_trace() { return g_i2c.trace; }
void i2c_model_clear_trace() { g_i2c.trace.clear(); }
uint32_t i2c_model_scl_hz() { return scl_hz(g_i2c); }
void i2c_model_stretch_step(sim_time_t extra) { g_i2c.stretch += extra; }

std::string i2c_model_trace_text() {
  std::string out;
  char buf[16];
  for (const i2c_trace_entry& e : g_i2c.trace) {
    if (!out.empty()) out += ' ';
    switch (e.kind) {
      case I2C_T_START: out += "S"; break;
      case I2C_T_RESTART: out += "Sr"; break;
      case I2C_T_STOP: out += "P"; break;
      case I2C_T_ADDR:
      case I2C_T_WRITE:
        snprintf(buf, sizeof buf, "%02x%s", e.byte, e.ack ? "" : "n");
        out += buf;
        break;
      case I2C_T_READ:
        snprintf(buf, sizeof buf, "r%02x%s", e.byte, e.ack ? "" : "n");
        out += buf;
        break;
    }
  }
  return out;
}
