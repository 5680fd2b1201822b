// IR receiver model. The receiver times edges only while it runs (control bit 0x2000 after a reset by
// 0x4000). A width arriving at a full FIFO is lost and sets the overflow bit, which stays set, with the
// line high, until acknowledged by writing control bit 12. Widths are measured from the previous edge,
// so the first width of a frame is the idle gap before it.
#include "ir.h"

#include <deque>

#include "bus.h"
#include "intc.h"
#include "rct.h"
#include "regs.h"

namespace {

// Register map.
constexpr uint32_t IR_CONTROL = 0x00;
constexpr uint32_t IR_STATUS = 0x04;   // widths waiting
constexpr uint32_t IR_DATA = 0x08;
constexpr uint32_t IR_PAGE_SIZE = 0x1000;

constexpr uint32_t IR_CTRL_RESET = 0x4000;
constexpr uint32_t IR_CTRL_RUN = 0x2000;
constexpr uint32_t IR_CTRL_ACK = 0x1000;
constexpr uint32_t IR_CTRL_OVERFLOW = 1u << 3;
constexpr uint32_t IR_CTRL_ACTION_BITS = IR_CTRL_RESET | IR_CTRL_ACK | IR_CTRL_OVERFLOW;
constexpr uint32_t IR_MAX_WIDTH = 0xffff;

struct ir_model {
  uint32_t control = 0;
  bool overflow = false;
  std::deque<uint16_t> fifo;
  sim_time_t last_edge = 0;
  uint64_t overflows = 0;
};

ir_model g_ir;
bool g_attached = false;

bool running(const ir_model& m) { return (m.control & IR_CTRL_RUN) != 0; }

void update_line(const ir_model& m) { intc_set_line(IR_INTC_LINE, running(m) && (m.overflow || !m.fifo.empty())); }

uint32_t ir_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<ir_model*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case IR_CONTROL: word = m.control | (m.overflow ? IR_CTRL_OVERFLOW : 0); break;
    case IR_STATUS: word = static_cast<uint32_t>(m.fifo.size()); break;
    case IR_DATA:
      if (!m.fifo.empty()) {
        word = m.fifo.front();
        m.fifo.pop_front();
        update_line(m);
      }
      break;
    default: break;
  }
  return reg_read_lane(word, offset, size);
}

void ir_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<ir_model*>(model);
  if (reg_word_offset(offset) != IR_CONTROL) return;
  uint32_t v = reg_merge_lane(0, offset, value, size);
  if (v & IR_CTRL_RESET) {
    m.control = 0;
    m.fifo.clear();
    m.overflow = false;
    m.last_edge = sim_now();
  } else {
    m.control = v & ~IR_CTRL_ACTION_BITS;
  }
  if (v & IR_CTRL_ACK) m.overflow = false;
  update_line(m);
}

const bus_ops g_ir_ops = {ir_read, ir_write};

}   // namespace

void ir_attach() {
  g_ir = ir_model{};
  g_attached = true;
  bus_map(IR_BASE, IR_PAGE_SIZE, &g_ir_ops, &g_ir, "ir");
}

uint32_t ir_model_ticks(sim_time_t ns) {
  uint64_t tick_ps = static_cast<uint64_t>(IR_TICK_DIVIDER) * 1000000000000ull / RCT_REF_HZ;
  uint64_t ticks = (ns * 1000ull + tick_ps / 2) / tick_ps;
  return ticks > IR_MAX_WIDTH ? IR_MAX_WIDTH : static_cast<uint32_t>(ticks);
}

void ir_model_edge() {
  if (!g_attached) return;
  ir_model& m = g_ir;
  sim_time_t now = sim_now();
  uint32_t width = ir_model_ticks(now - m.last_edge);
  m.last_edge = now;
  if (!running(m)) return;
  if (static_cast<int>(m.fifo.size()) >= IR_FIFO_DEPTH) {
    m.overflow = true;
    m.overflows++;
  } else {
    m.fifo.push_back(static_cast<uint16_t>(width));
  }
  update_line(m);
}

bool ir_model_running() { return running(g_ir); }
int ir_model_fifo_level() { return static_cast<int>(g_ir.fifo.size()); }
uint64_t ir_model_overflows() { return g_ir.overflows; }
