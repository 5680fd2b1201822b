// Interrupt controller model. Every register holds one bit per line (bit n = line n).
//
// A line is active ("raw") when its input is at the level its trigger asks for (level lines) or when an
// edge of the asked direction has been latched and not yet acknowledged (edge lines). Edges latch
// whether or not the line is enabled, so an edge that arrives while a handler has the line masked is
// served once the line is unmasked. The enabled active lines go to the CPU's FIQ input when selected
// for it, to its IRQ input otherwise.
#include "intc.h"

#include <array>

#include "bus.h"
#include "cpu.h"
#include "regs.h"

namespace {

// Register map.
constexpr uint32_t INTC_IRQ_STATUS = 0x00;   // active, enabled, routed to IRQ
constexpr uint32_t INTC_FIQ_STATUS = 0x04;   // active, enabled, routed to FIQ
constexpr uint32_t INTC_RAW_STATUS = 0x08;   // active, before masking
constexpr uint32_t INTC_SELECT = 0x0c;       // 1: the line goes to FIQ
constexpr uint32_t INTC_ENABLE = 0x10;       // write 1s to enable; reads the enable mask
constexpr uint32_t INTC_ENABLE_CLR = 0x14;   // write 1s to disable
constexpr uint32_t INTC_SOFT = 0x18;         // write 1s to raise a line from software; reads them
constexpr uint32_t INTC_SOFT_CLR = 0x1c;     // write 1s to drop software-raised lines
constexpr uint32_t INTC_SENSE = 0x24;        // 0 edge, 1 level
constexpr uint32_t INTC_BOTH_EDGES = 0x28;   // 1: an edge line latches on either edge
constexpr uint32_t INTC_EVENT = 0x2c;        // 1 rising edge or high level, 0 falling edge or low level
constexpr uint32_t INTC_EDGE_CLR = 0x38;     // write 1s to acknowledge latched edges
constexpr uint32_t INTC_PAGE_SIZE = 0x1000;

struct intc_model {
  // Inputs and latches.
  uint32_t level = 0;
  uint32_t latched = 0;
  // Registers.
  uint32_t select = 0;
  uint32_t enable = 0;
  uint32_t soft = 0;
  uint32_t sense = 0;
  uint32_t both_edges = 0;
  uint32_t event = 0;
  // Outputs as last driven.
  bool irq_out = false;
  bool fiq_out = false;
  std::array<intc_line_stats, INTC_LINES> stats{};
};

bool g_attached = false;
intc_model g_intc;

uint32_t raw_status(const intc_model& m) {
  uint32_t level_active = ~(m.level ^ m.event);
  return (level_active & m.sense) | (m.latched & ~m.sense) | m.soft;
}

uint32_t irq_status(const intc_model& m) { return raw_status(m) & m.enable & ~m.select; }
uint32_t fiq_status(const intc_model& m) { return raw_status(m) & m.enable & m.select; }

// Drives the CPU's inputs; only changes are passed on.
void update_outputs(intc_model& m) {
  bool irq = irq_status(m) != 0;
  bool fiq = fiq_status(m) != 0;
  if (irq != m.irq_out) {
    m.irq_out = irq;
    cpu_set_irq_line(irq);
  }
  if (fiq != m.fiq_out) {
    m.fiq_out = fiq;
    cpu_set_fiq_line(fiq);
  }
}

void intc_reset(intc_model& m) {
  uint32_t level = m.level;   // the inputs belong to the other blocks and stay as they are driven
  m = intc_model{};
  m.level = level;
  update_outputs(m);
}

uint32_t intc_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<intc_model*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case INTC_IRQ_STATUS: word = irq_status(m); break;
    case INTC_FIQ_STATUS: word = fiq_status(m); break;
    case INTC_RAW_STATUS: word = raw_status(m); break;
    case INTC_SELECT: word = m.select; break;
    case INTC_ENABLE: word = m.enable; break;
    case INTC_SOFT: word = m.soft; break;
    case INTC_SENSE: word = m.sense; break;
    case INTC_BOTH_EDGES: word = m.both_edges; break;
    case INTC_EVENT: word = m.event; break;
    default: break;   // write-only and unused offsets read 0
  }
  return reg_read_lane(word, offset, size);
}

void intc_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<intc_model*>(model);
  uint32_t bits = reg_lane_bits(offset, value, size);
  switch (reg_word_offset(offset)) {
    case INTC_SELECT: m.select = reg_merge_lane(m.select, offset, value, size); break;
    case INTC_ENABLE: m.enable |= bits; break;
    case INTC_ENABLE_CLR: m.enable &= ~bits; break;
    case INTC_SOFT: m.soft |= bits; break;
    case INTC_SOFT_CLR: m.soft &= ~bits; break;
    case INTC_SENSE:
      m.sense = reg_merge_lane(m.sense, offset, value, size);
      m.latched &= ~m.sense;   // a level line has no edge memory
      break;
    case INTC_BOTH_EDGES: m.both_edges = reg_merge_lane(m.both_edges, offset, value, size); break;
    case INTC_EVENT: m.event = reg_merge_lane(m.event, offset, value, size); break;
    case INTC_EDGE_CLR: m.latched &= ~bits; break;
    default: return;   // status registers and unused offsets ignore writes
  }
  update_outputs(m);
}

const bus_ops g_intc_ops = {intc_read, intc_write};

}   // namespace

void intc_attach() {
  g_attached = true;
  intc_reset(g_intc);
  bus_map(INTC_BASE, INTC_PAGE_SIZE, &g_intc_ops, &g_intc, "intc");
}

void intc_set_line(int line, bool level) {
  if (!g_attached || line < 0 || line >= INTC_LINES) return;
  intc_model& m = g_intc;
  uint32_t bit = 1u << line;
  bool was = (m.level & bit) != 0;
  if (was == level) return;
  if (level) {
    m.level |= bit;
    m.stats[line].rises++;
    m.stats[line].last_rise = sim_now();
  } else {
    m.level &= ~bit;
  }
  bool rising_wanted = (m.event & bit) != 0;
  bool edge_line = (m.sense & bit) == 0;
  if (edge_line && ((m.both_edges & bit) != 0 || level == rising_wanted)) m.latched |= bit;
  update_outputs(m);
}

void intc_pulse_line(int line) {
  intc_set_line(line, true);
  intc_set_line(line, false);
}

intc_line_stats intc_stats(int line) {
  if (line < 0 || line >= INTC_LINES) return {};
  return g_intc.stats[line];
}

bool intc_line_level(int line) { return line >= 0 && line < INTC_LINES && (g_intc.level & (1u << line)) != 0; }

bool intc_cpu_irq() { return g_intc.irq_out; }
bool intc_cpu_fiq() { return g_intc.fiq_out; }
