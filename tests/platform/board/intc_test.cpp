// The interrupt controller model through its registers: triggers latch or follow the input as set,
// masking and IRQ/FIQ routing reach the CPU's inputs, and an interrupt reaches the firmware's vector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_program.h"
#include "board_run.h"
#include "cpu.h"
#include "io.h"
#include "sim.h"
#include "soc/intc.h"

namespace intc_test {

constexpr uint32_t IRQ_STATUS = INTC_BASE + 0x00;
constexpr uint32_t FIQ_STATUS = INTC_BASE + 0x04;
constexpr uint32_t RAW_STATUS = INTC_BASE + 0x08;
constexpr uint32_t SELECT = INTC_BASE + 0x0c;
constexpr uint32_t ENABLE = INTC_BASE + 0x10;
constexpr uint32_t ENABLE_CLR = INTC_BASE + 0x14;
constexpr uint32_t SOFT = INTC_BASE + 0x18;
constexpr uint32_t SOFT_CLR = INTC_BASE + 0x1c;
constexpr uint32_t SENSE = INTC_BASE + 0x24;
constexpr uint32_t BOTH_EDGES = INTC_BASE + 0x28;
constexpr uint32_t EVENT = INTC_BASE + 0x2c;
constexpr uint32_t EDGE_CLR = INTC_BASE + 0x38;

void board() {
  board_config cfg;
  board_create(cfg);
}

// Sets a line's trigger as the drivers do: sense, both edges and event bits.
void set_trigger(int line, bool level, bool both, bool event) {
  uint32_t bit = 1u << line;
  writel(SENSE, level ? readl(SENSE) | bit : readl(SENSE) & ~bit);
  writel(BOTH_EDGES, both ? readl(BOTH_EDGES) | bit : readl(BOTH_EDGES) & ~bit);
  writel(EVENT, event ? readl(EVENT) | bit : readl(EVENT) & ~bit);
}

// One step of a trigger case: drive the input ('H' high, 'L' low) or acknowledge ('C' edge clear),
// then the line's raw state that must follow.
struct trigger_step {
  char action;
  bool raw;
};
struct trigger_case {
  const char* name;
  bool level, both, event;
  bool raw_at_start;   // input low
  std::vector<trigger_step> steps;
};

void PrintTo(const trigger_case& c, std::ostream* os) { *os << c.name; }

class IntcTrigger : public testing::TestWithParam<trigger_case> {};

TEST_P(IntcTrigger, RawStateFollowsTheTrigger) {
  const trigger_case& tc = GetParam();
  board();
  constexpr int line = 5;
  set_trigger(line, tc.level, tc.both, tc.event);
  EXPECT_EQ((readl(RAW_STATUS) >> line) & 1, tc.raw_at_start ? 1u : 0u);
  int i = 0;
  for (const trigger_step& s : tc.steps) {
    if (s.action == 'H') intc_set_line(line, true);
    if (s.action == 'L') intc_set_line(line, false);
    if (s.action == 'C') writel(EDGE_CLR, 1u << line);
    EXPECT_EQ((readl(RAW_STATUS) >> line) & 1, s.raw ? 1u : 0u) << "step " << i << " '" << s.action << "'";
    i++;
  }
  EXPECT_EQ(readl(RAW_STATUS) & ~(1u << line), 0u) << "no other line is touched";
}

INSTANTIATE_TEST_SUITE_P(
    Types, IntcTrigger,
    testing::Values(
        // An edge stays latched after the input falls back, until acknowledged; a falling edge is
        // not a rising one.
        trigger_case{"rising",
                     false,
                     false,
                     true,
                     false,
                     {{'H', true}, {'L', true}, {'C', false}, {'H', true}, {'C', false}, {'L', false}}},
        trigger_case{"falling", false, false, false, false, {{'H', false}, {'L', true}, {'C', false}, {'H', false}}},
        trigger_case{"both", false, true, false, false, {{'H', true}, {'C', false}, {'L', true}, {'C', false}}},
        // A level line follows its input and cannot be acknowledged away while the input holds.
        trigger_case{"high", true, false, true, false, {{'H', true}, {'C', true}, {'L', false}}},
        trigger_case{"low", true, false, false, true, {{'H', false}, {'L', true}, {'C', true}}}),
    [](const testing::TestParamInfo<trigger_case>& info) { return std::string(info.param.name); });

TEST(Intc, EnableMaskAndRoutingReachTheCpuInputs) {
  board();
  constexpr int line = 9;
  constexpr uint32_t bit = 1u << line;
  set_trigger(line, true, false, true);   // high level
  intc_set_line(line, true);
  EXPECT_EQ(readl(RAW_STATUS), bit);
  EXPECT_EQ(readl(IRQ_STATUS), 0u) << "disabled at reset";
  EXPECT_FALSE(intc_cpu_irq());

  writel(ENABLE, bit);
  EXPECT_EQ(readl(ENABLE), bit);
  EXPECT_EQ(readl(IRQ_STATUS), bit);
  EXPECT_EQ(readl(FIQ_STATUS), 0u);
  EXPECT_TRUE(intc_cpu_irq());
  EXPECT_FALSE(intc_cpu_fiq());

  writel(SELECT, bit);   // to FIQ
  EXPECT_EQ(readl(IRQ_STATUS), 0u);
  EXPECT_EQ(readl(FIQ_STATUS), bit);
  EXPECT_FALSE(intc_cpu_irq());
  EXPECT_TRUE(intc_cpu_fiq());

  writel(SELECT, 0);
  writel(ENABLE, 1u << 3);   // enable is write-1-to-set: line 9 stays enabled
  EXPECT_EQ(readl(ENABLE), bit | (1u << 3));
  writel(ENABLE_CLR, bit);
  EXPECT_EQ(readl(ENABLE), 1u << 3);
  EXPECT_EQ(readl(IRQ_STATUS), 0u);
  EXPECT_FALSE(intc_cpu_irq());
  EXPECT_EQ(readl(RAW_STATUS), bit) << "masking does not hide the raw state";

  writel(ENABLE, bit);
  intc_set_line(line, false);
  EXPECT_FALSE(intc_cpu_irq()) << "a level line drops with its input";
}

TEST(Intc, EdgeLatchedWhileMaskedIsServedOnUnmask) {
  board();
  constexpr int line = 12;
  constexpr uint32_t bit = 1u << line;
  set_trigger(line, false, false, true);   // rising edge
  intc_pulse_line(line);
  EXPECT_EQ(readl(IRQ_STATUS), 0u);
  writel(ENABLE, bit);
  EXPECT_EQ(readl(IRQ_STATUS), bit);
  EXPECT_TRUE(intc_cpu_irq());
  writel(EDGE_CLR, bit);
  EXPECT_EQ(readl(IRQ_STATUS), 0u);
  EXPECT_FALSE(intc_cpu_irq());
}

TEST(Intc, SoftwareInterruptRaisesAndDrops) {
  board();
  writel(ENABLE, 1u << 20);
  writel(SOFT, 1u << 20);
  EXPECT_EQ(readl(SOFT), 1u << 20);
  EXPECT_EQ(readl(IRQ_STATUS), 1u << 20);
  writel(EDGE_CLR, 1u << 20);
  EXPECT_EQ(readl(IRQ_STATUS), 1u << 20) << "an edge clear does not drop a software interrupt";
  writel(SOFT_CLR, 1u << 20);
  EXPECT_EQ(readl(IRQ_STATUS), 0u);
}

TEST(Intc, ByteWritesReachTheirLaneOnly) {
  board();
  writeb(ENABLE + 1, 0x01);   // bit 8
  EXPECT_EQ(readl(ENABLE), 1u << 8);
  writeb(EVENT + 2, 0x80);   // bit 23
  writeb(EVENT, 0x01);       // bit 0, bit 23 kept
  EXPECT_EQ(readl(EVENT), (1u << 23) | 1u);
  EXPECT_EQ(readb(EVENT + 2), 0x80);
}

// Firmware's view: a model's line reaches the IRQ vector once the CPU unmasks IRQ; the handler reads
// the status, acknowledges the edge and the interrupt is not taken again.
std::vector<uint32_t> g_seen;
void irq_vector(const cpu_exception_info*) {
  uint32_t status = readl(IRQ_STATUS);
  g_seen.push_back(status);
  writel(EDGE_CLR, status);
}
void raise_line_7(void*, uint64_t) { intc_pulse_line(7); }
void irq_program(uint32_t, uint32_t, uint32_t) {
  cpu_set_vector(CPU_VEC_IRQ, irq_vector);
  set_trigger(7, false, false, true);
  writel(ENABLE, 1u << 7);
  cpu_psr_write(cpu_psr_read() & ~PSR_I_BIT);
  sim_schedule_in(50 * SIM_US, raise_line_7, nullptr);
  for (;;) cpu_relax();
}
BOARD_PROGRAM(intc_irq_test, irq_program);

TEST(Intc, LineReachesTheFirmwareIrqVectorOnce) {
  board();
  board_power_on("intc_irq_test", 0, 0, 0);
  EXPECT_EQ(board_run_for(1 * SIM_MS), BOARD_STOP_TIME_LIMIT);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0], 1u << 7);
  EXPECT_FALSE(intc_cpu_irq());
}

}   // namespace intc_test
