// Host port receive model. While words flow, every sample period of the source is one board event; the
// period comes from a start time and a count, so a rate that is no whole number of nanoseconds never
// drifts.
#include "hport.h"

#include <deque>
#include <vector>

#include "bus.h"
#include "chips/audio_io.h"
#include "dma.h"
#include "nandc.h"
#include "regs.h"
#include "sim.h"

namespace {

constexpr uint32_t CONTROL = 0x24;
constexpr uint32_t CONTROL_RX_ENABLE = 1u << 1;
constexpr uint32_t RUN_BIT = 1u << 0;   // in the system word the flash controller's model holds
constexpr uint32_t SAMPLE_MASK = 0xffff;

struct hport_source {
  std::vector<int16_t> left, right;
  uint32_t rate = 0;
};

struct hport_model {
  uint32_t regs[HPORT_MODEL_SIZE / 4] = {};
  std::deque<uint32_t> fifo;
  size_t next = 0;        // the source's next pair
  sim_time_t epoch = 0;   // when pair 0 of the running clock was due
  uint64_t count = 0;     // periods since epoch
  sim_event_id event = 0;
  uint64_t sent = 0, dropped = 0;
};

hport_source g_source;   // the board's surroundings: outlives a board
hport_model g_hp;

uint32_t& reg(uint32_t offset) { return g_hp.regs[(offset - HPORT_MODEL_FIRST) / 4]; }

void period(void*, uint64_t);

void schedule_next() {
  g_hp.event =
      sim_schedule_at(g_hp.epoch + static_cast<sim_time_t>(g_hp.count * SIM_S / g_source.rate), period, nullptr);
}

// The receiver was switched on or off: the source's clock runs only while it is on and has words left.
void retime() {
  bool on = (reg(CONTROL) & CONTROL_RX_ENABLE) && g_source.rate != 0;
  if (on == (g_hp.event != 0)) return;
  if (!on) {
    sim_cancel(g_hp.event);
    g_hp.event = 0;
    return;
  }
  g_hp.epoch = sim_now();
  g_hp.count = 1;
  schedule_next();
}

void period(void*, uint64_t) {
  g_hp.event = 0;
  // A stopped port takes nothing: the source's words go by unseen, as on a wire.
  if (nandc_sysreg() & RUN_BIT) {
    bool more = g_hp.next < g_source.left.size();
    if (g_hp.fifo.size() + 2 <= HPORT_MODEL_FIFO_WORDS) {
      g_hp.fifo.push_back(more ? static_cast<uint16_t>(g_source.left[g_hp.next]) & SAMPLE_MASK : 0);
      g_hp.fifo.push_back(more ? static_cast<uint16_t>(g_source.right[g_hp.next]) & SAMPLE_MASK : 0);
      g_hp.sent++;
    } else {
      g_hp.dropped++;
    }
    dma_model_port_ready(HPORT_MODEL_BASE + HPORT_MODEL_RX_FIFO);
  }
  g_hp.next++;
  g_hp.count++;
  schedule_next();
}

uint32_t pop() {
  if (g_hp.fifo.empty()) return 0;
  uint32_t w = g_hp.fifo.front();
  g_hp.fifo.pop_front();
  return w;
}

uint32_t regs_read(void*, uint32_t offset, int size) {
  return reg_read_lane(reg(reg_word_offset(offset) + HPORT_MODEL_FIRST), offset, size);
}
void regs_write(void*, uint32_t offset, uint32_t value, int size) {
  uint32_t off = reg_word_offset(offset) + HPORT_MODEL_FIRST;
  bool was_on = reg(CONTROL) & CONTROL_RX_ENABLE;
  reg(off) = reg_merge_lane(reg(off), offset, value, size);
  if (off != CONTROL) return;
  // Switching the receiver off resets it: the words its FIFO held are gone, never the next stream's.
  if (was_on && !(reg(CONTROL) & CONTROL_RX_ENABLE)) g_hp.fifo.clear();
  retime();
}
const bus_ops g_regs_ops = {regs_read, regs_write};

uint32_t fifo_read(void*, uint32_t offset, int size) { return reg_read_lane(pop(), offset, size); }
void fifo_write(void*, uint32_t, uint32_t, int) {}
const bus_ops g_fifo_ops = {fifo_read, fifo_write};

uint32_t port_read(void*) { return pop(); }
void port_write(void*, uint32_t) {}
uint32_t port_ready(void*, bool write) { return write ? 0 : static_cast<uint32_t>(g_hp.fifo.size()); }
const dma_port_ops g_port = {port_read, port_write, port_ready};

}   // namespace

void hport_attach() {
  g_hp = hport_model{};
  bus_map(HPORT_MODEL_BASE + HPORT_MODEL_FIRST, HPORT_MODEL_SIZE, &g_regs_ops, &g_hp, "hport");
  bus_map(HPORT_MODEL_BASE + HPORT_MODEL_RX_FIFO, 4, &g_fifo_ops, &g_hp, "hport");
  dma_model_add_port(HPORT_MODEL_BASE + HPORT_MODEL_RX_FIFO, &g_port, &g_hp);
}

bool hport_model_set_source(const std::string& path, std::string* why) {
  hport_source s;
  if (!path.empty() && !audio_io_read_wav(path, &s.left, &s.right, &s.rate, why)) return false;
  g_source = std::move(s);
  return true;
}

void hport_model_set_words(const std::vector<uint16_t>& words, uint32_t rate) {
  hport_source s;
  for (size_t i = 0; i < words.size(); i += 2) {
    s.left.push_back(static_cast<int16_t>(words[i]));
    s.right.push_back(static_cast<int16_t>(i + 1 < words.size() ? words[i + 1] : 0));
  }
  s.rate = rate;
  g_source = std::move(s);
  g_hp.next = 0;
}

uint64_t hport_model_pairs_sent() { return g_hp.sent; }
uint64_t hport_model_dropped() { return g_hp.dropped; }
uint32_t hport_model_fifo_fill() { return static_cast<uint32_t>(g_hp.fifo.size()); }
