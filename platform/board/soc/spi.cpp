// SPI master model. A transfer runs while a slave-enable bit is set and the controller is enabled:
// in transmit-and-receive and transmit-only modes every frame in the transmit FIFO is shifted out in
// turn (the reply goes to the receive FIFO except in transmit-only mode); in receive-only mode the
// write to the data register that the driver makes to start it is dropped and the frame-count register
// + 1 frames are clocked in. The busy bit stays set while a frame shifts or frames wait to go.
// A write to a full transmit FIFO is lost and sets the transmit-overflow status; a frame received into
// a full receive FIFO is lost and sets the receive-overflow status.
#include "spi.h"

#include <array>
#include <deque>

#include "bus.h"
#include "rct.h"
#include "regs.h"
#include "sim.h"

namespace {

// Register map.
constexpr uint32_t SPI_CTRLR0 = 0x00;
constexpr uint32_t SPI_CTRLR1 = 0x04;
constexpr uint32_t SPI_SSIENR = 0x08;
constexpr uint32_t SPI_MWCR = 0x0c;
constexpr uint32_t SPI_SER = 0x10;
constexpr uint32_t SPI_BAUDR = 0x14;
constexpr uint32_t SPI_TXFTLR = 0x18;
constexpr uint32_t SPI_RXFTLR = 0x1c;
constexpr uint32_t SPI_TXFLR = 0x20;
constexpr uint32_t SPI_RXFLR = 0x24;
constexpr uint32_t SPI_SR = 0x28;
constexpr uint32_t SPI_IMR = 0x2c;
constexpr uint32_t SPI_ISR = 0x30;
constexpr uint32_t SPI_ICR = 0x48;
constexpr uint32_t SPI_DR = 0x60;
constexpr uint32_t SPI_PAGE_SIZE = 0x1000;

constexpr uint32_t CTRLR0_DFS_MASK = 0xf;
constexpr int CTRLR0_TMOD_SHIFT = 8;
constexpr uint32_t CTRLR0_TMOD_MASK = 0x3;
enum : uint32_t { TMOD_TX_RX = 0, TMOD_TX_ONLY = 1, TMOD_RX_ONLY = 2 };
constexpr uint32_t SR_BUSY = 1u << 0;
constexpr uint32_t SR_TX_NOT_FULL = 1u << 1;
constexpr uint32_t SR_RX_NOT_EMPTY = 1u << 3;
constexpr uint32_t ISR_TX_OVERFLOW = 1u << 1;
constexpr uint32_t ISR_RX_OVERFLOW = 1u << 3;

struct device_slot {
  const spi_device_ops* ops = nullptr;
  void* ctx = nullptr;
};

struct spi_model {
  uint32_t ctrlr0 = 0, ctrlr1 = 0, enabled = 0, mwcr = 0, ser = 0, baudr = 0, txftlr = 0, rxftlr = 0, imr = 0;
  uint32_t isr = 0;
  std::deque<uint16_t> tx, rx;
  uint32_t rx_left = 0;   // receive-only frames still to clock in
  bool shifting = false;
  sim_time_t frame_end = 0;   // when the frame shifting now is done
  sim_event_id frame_event = 0;
  uint64_t tx_overflows = 0;
  std::vector<spi_frame_record> frames;
};

spi_model g_spi;
std::array<device_slot, SPI_MODEL_CHIP_SELECTS> g_devices;

int frame_bits(const spi_model& m) { return static_cast<int>(m.ctrlr0 & CTRLR0_DFS_MASK) + 1; }
uint32_t tmod(const spi_model& m) { return (m.ctrlr0 >> CTRLR0_TMOD_SHIFT) & CTRLR0_TMOD_MASK; }
bool running(const spi_model& m) { return m.enabled && m.ser != 0; }

sim_time_t frame_time(const spi_model& m) {
  uint32_t div = m.baudr & 0xfffeu;
  uint32_t hz = rct_apb_hz();
  if (div == 0 || hz == 0) return SIM_US;   // a divider of 0 leaves the clock off: the chip would stall
  return static_cast<sim_time_t>(frame_bits(m)) * div * SIM_S / hz;
}

// One frame to every selected device; the reply of the lowest-numbered one comes back.
uint16_t exchange(spi_model& m, uint16_t out) {
  int bits = frame_bits(m);
  uint16_t mask = static_cast<uint16_t>((1u << bits) - 1u);
  uint16_t reply = mask;   // an undriven input line reads all ones
  bool got = false;
  for (int ch = 0; ch < SPI_MODEL_CHIP_SELECTS; ch++) {
    if (!(m.ser & (1u << ch))) continue;
    m.frames.push_back(spi_frame_record{ch, static_cast<uint16_t>(out & mask), bits});
    const device_slot& d = g_devices[ch];
    if (d.ops && d.ops->frame) {
      uint16_t r = d.ops->frame(d.ctx, static_cast<uint16_t>(out & mask), bits);
      if (!got) reply = r & mask;
      got = true;
    }
  }
  return reply;
}

void frame_done(void* ctx, uint64_t);

// Starts the next frame; back-to-back frames follow each other on the bit clock, however late the
// event that ended the previous one ran.
void kick(spi_model& m, bool back_to_back = false) {
  if (m.shifting || !running(m)) return;
  bool more = tmod(m) == TMOD_RX_ONLY ? m.rx_left > 0 : !m.tx.empty();
  if (!more) return;
  m.shifting = true;
  m.frame_end = (back_to_back ? m.frame_end : sim_now()) + frame_time(m);
  m.frame_event = sim_schedule_at(m.frame_end, frame_done, &m);
}

void receive(spi_model& m, uint16_t v) {
  if (m.rx.size() >= SPI_FIFO_DEPTH)
    m.isr |= ISR_RX_OVERFLOW;
  else
    m.rx.push_back(v);
}

void frame_done(void* ctx, uint64_t) {
  auto& m = *static_cast<spi_model*>(ctx);
  m.frame_event = 0;
  m.shifting = false;
  if (!running(m)) return;
  uint32_t mode = tmod(m);
  if (mode == TMOD_RX_ONLY) {
    if (m.rx_left > 0) {
      m.rx_left--;
      receive(m, exchange(m, 0));
    }
  } else if (!m.tx.empty()) {
    uint16_t out = m.tx.front();
    m.tx.pop_front();
    uint16_t in = exchange(m, out);
    if (mode == TMOD_TX_RX) receive(m, in);
  }
  kick(m, true);
}

void set_ser(spi_model& m, uint32_t v) {
  uint32_t old = m.ser;
  m.ser = v & 0xffu;
  for (int ch = 0; ch < SPI_MODEL_CHIP_SELECTS; ch++) {
    uint32_t bit = 1u << ch;
    if ((old ^ m.ser) & bit) {
      const device_slot& d = g_devices[ch];
      if (d.ops && d.ops->select) d.ops->select(d.ctx, (m.ser & bit) != 0);
    }
  }
  if (m.ser && !old && tmod(m) == TMOD_RX_ONLY) m.rx_left = (m.ctrlr1 & 0xffffu) + 1u;
  kick(m);
}

void disable(spi_model& m) {
  m.enabled = 0;
  if (m.frame_event) sim_cancel(m.frame_event);
  m.frame_event = 0;
  m.shifting = false;
  m.tx.clear();
  m.rx.clear();
  m.rx_left = 0;
}

uint32_t spi_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<spi_model*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case SPI_CTRLR0: word = m.ctrlr0; break;
    case SPI_CTRLR1: word = m.ctrlr1; break;
    case SPI_SSIENR: word = m.enabled; break;
    case SPI_MWCR: word = m.mwcr; break;
    case SPI_SER: word = m.ser; break;
    case SPI_BAUDR: word = m.baudr; break;
    case SPI_TXFTLR: word = m.txftlr; break;
    case SPI_RXFTLR: word = m.rxftlr; break;
    case SPI_TXFLR: word = static_cast<uint32_t>(m.tx.size()); break;
    case SPI_RXFLR: word = static_cast<uint32_t>(m.rx.size()); break;
    case SPI_SR:
      word = (m.shifting || (running(m) && tmod(m) != TMOD_RX_ONLY && !m.tx.empty()) ? SR_BUSY : 0) |
             (m.tx.size() < SPI_FIFO_DEPTH ? SR_TX_NOT_FULL : 0) | (!m.rx.empty() ? SR_RX_NOT_EMPTY : 0);
      break;
    case SPI_IMR: word = m.imr; break;
    case SPI_ISR: word = m.isr & m.imr; break;
    case SPI_ICR: m.isr = 0; break;
    case SPI_DR:
      if (!m.rx.empty()) {
        word = m.rx.front();
        m.rx.pop_front();
      }
      break;
    default: break;
  }
  return reg_read_lane(word, offset, size);
}

void spi_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<spi_model*>(model);
  uint32_t v = reg_merge_lane(0, offset, value, size);
  // Like the chip, the configuration registers only take writes while the controller is disabled.
  bool cfg_ok = !m.enabled;
  switch (reg_word_offset(offset)) {
    case SPI_CTRLR0:
      if (cfg_ok) m.ctrlr0 = v & 0xffffu;
      break;
    case SPI_CTRLR1:
      if (cfg_ok) m.ctrlr1 = v & 0xffffu;
      break;
    case SPI_SSIENR:
      if (v & 1u) {
        m.enabled = 1;
        kick(m);
      } else {
        disable(m);
      }
      break;
    case SPI_MWCR:
      if (cfg_ok) m.mwcr = v & 0x7u;
      break;
    case SPI_SER: set_ser(m, v); break;
    case SPI_BAUDR:
      if (cfg_ok) m.baudr = v & 0xffffu;
      break;
    case SPI_TXFTLR: m.txftlr = v & 0xffu; break;
    case SPI_RXFTLR: m.rxftlr = v & 0xffu; break;
    case SPI_IMR: m.imr = v & 0x3fu; break;
    case SPI_DR:
      if (!m.enabled) break;
      if (tmod(m) == TMOD_RX_ONLY) {   // the write that starts a receive-only transfer carries nothing
        kick(m);
        break;
      }
      if (m.tx.size() >= SPI_FIFO_DEPTH) {
        m.isr |= ISR_TX_OVERFLOW;
        m.tx_overflows++;
        break;
      }
      m.tx.push_back(static_cast<uint16_t>(v));
      kick(m);
      break;
    default: break;
  }
}

// Reading the data register pops the receive FIFO and reading ICR clears the status: those are not
// stable. The rest move only with a write or a frame's event.
bool spi_stable(void* model, uint32_t offset, int size, uint32_t* value, sim_time_t* until) {
  uint32_t word = reg_word_offset(offset);
  if (word == SPI_DR || word == SPI_ICR) return false;
  *value = spi_read(model, offset, size);
  *until = BUS_STABLE_UNTIL_EVENT;
  return true;
}

const bus_ops g_spi_ops = {spi_read, spi_write, spi_stable};

}   // namespace

void spi_attach() {
  if (g_spi.frame_event) sim_cancel(g_spi.frame_event);
  g_spi = spi_model{};
  g_devices.fill(device_slot{});
  bus_map(SPI_BASE, SPI_PAGE_SIZE, &g_spi_ops, &g_spi, "spi");
}

void spi_add_device(int channel, const spi_device_ops* ops, void* ctx) {
  if (channel < 0 || channel >= SPI_MODEL_CHIP_SELECTS) return;
  g_devices[channel] = device_slot{ops, ctx};
}

const std::vector<spi_frame_record>& spi_model_frames() { return g_spi.frames; }
void spi_model_clear_frames() { g_spi.frames.clear(); }
uint64_t spi_model_tx_overflows() { return g_spi.tx_overflows; }
uint32_t spi_model_selected() { return g_spi.ser; }
