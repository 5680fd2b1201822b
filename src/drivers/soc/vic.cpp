// Interrupt controller driver: trigger type, enable, disable and acknowledge of one line, in the
// controller for lines 0-31 and in the pin's GPIO bank for lines 32-127.
#include "irq.h"

#include "cpu_irq.h"
#include "gpio.h"
#include "io.h"

namespace {

// Controller registers (page 0x60003000; bit n = line n).
constexpr uint32_t VIC_BASE = 0x60003000u;
constexpr uint32_t VIC_IRQ_STATUS = 0x00;
constexpr uint32_t VIC_RAW_STATUS = 0x08;
constexpr uint32_t VIC_SELECT = 0x0c;
// Writing 1 bits here enables those lines and leaves the rest alone; disabling goes through
// VIC_ENABLE_CLR in the same way, so neither needs a read first.
constexpr uint32_t VIC_ENABLE = 0x10;
constexpr uint32_t VIC_ENABLE_CLR = 0x14;
constexpr uint32_t VIC_SENSE = 0x24;
constexpr uint32_t VIC_BOTH = 0x28;
constexpr uint32_t VIC_EVENT = 0x2c;
constexpr uint32_t VIC_EDGE_CLR = 0x38;

constexpr uint32_t VIC_LINES = 32;
constexpr uint32_t IRQ_GPIO_FIRST = 32;

// The three trigger bits of each type.
struct trigger_bits {
  // sense selects level over edge, both selects both edges, and event selects rising or high over
  // falling or low.
  bool sense, both, event;
};
// Indexed by the type argument of vic_set_type, so the row order must match the type constants.
constexpr trigger_bits TRIGGERS[] = {
    {false, false, true},    // rising edge
    {false, false, false},   // falling edge
    {false, true, false},    // both edges
    {true, false, false},    // low level
    {true, false, true},     // high level
};

uint32_t vic_reg(uint32_t off) { return VIC_BASE + off; }

uint32_t with_bit(uint32_t v, uint32_t bit, bool on) { return on ? v | bit : v & ~bit; }

// The kernel's disable hook, installed by vic_reset. It reports E_OK even for a line out of range,
// which vic_disable ignores.
ER kernel_dis_int(INTNO n) {
  uint32_t s = cpu_irq_save();
  vic_disable(n);
  cpu_irq_restore(s);
  return E_OK;
}

ER kernel_ena_int(INTNO n) {
  uint32_t s = cpu_irq_save();
  vic_enable(n);
  cpu_irq_restore(s);
  return E_OK;
}

}   // namespace

void vic_set_type(uint32_t line, uint32_t type) {
  if (line >= IRQ_LINES) return;
  // Only gives the reference something to bind to for an unknown type; its values are not applied.
  constexpr trigger_bits KEEP{false, false, false};
  bool known = type < sizeof TRIGGERS / sizeof TRIGGERS[0];
  const trigger_bits& t = known ? TRIGGERS[type] : KEEP;
  if (line >= VIC_LINES) {
    if (known) gpio_irq_set_trigger(line - IRQ_GPIO_FIRST, t.sense, t.both, t.event);
    return;
  }
  uint32_t bit = 1u << line;
  uint32_t sense = readl(vic_reg(VIC_SENSE)), both = readl(vic_reg(VIC_BOTH)), event = readl(vic_reg(VIC_EVENT));
  if (known) {
    sense = with_bit(sense, bit, t.sense);
    both = with_bit(both, bit, t.both);
    event = with_bit(event, bit, t.event);
  }
  writel(vic_reg(VIC_SENSE), sense);
  writel(vic_reg(VIC_BOTH), both);
  writel(vic_reg(VIC_EVENT), event);
}

void vic_enable(uint32_t line) {
  if (line >= IRQ_LINES) return;
  if (line < VIC_LINES) {
    writel(vic_reg(VIC_ENABLE), 1u << line);
    return;
  }
  gpio_irq_enable(line - IRQ_GPIO_FIRST);
}

void vic_disable(uint32_t line) {
  if (line >= IRQ_LINES) return;
  if (line < VIC_LINES) {
    writel(vic_reg(VIC_ENABLE_CLR), 1u << line);
    return;
  }
  gpio_irq_disable(line - IRQ_GPIO_FIRST);
}

int vic_line_raw(uint32_t line) {
  if (line >= VIC_LINES) return 0;
  return (readl(vic_reg(VIC_RAW_STATUS)) >> line) & 1u;
}

// The result is 0 in each case, even for a line out of range.
int vic_clear_edge(uint32_t line) {
  if (line >= IRQ_LINES) return 0;
  if (line < VIC_LINES)
    writel(vic_reg(VIC_EDGE_CLR), 1u << line);
  else
    gpio_irq_clear(line - IRQ_GPIO_FIRST);
  return 0;
}

// Lines are disabled before their latched edges are cleared, and the kernel hooks come last, so
// the kernel reaches a controller that is already quiet. The GPIO banks are not touched.
void vic_reset() {
  writel(vic_reg(VIC_SENSE), 0);
  writel(vic_reg(VIC_EVENT), 0);
  writel(vic_reg(VIC_SELECT), 0);
  writel(vic_reg(VIC_ENABLE_CLR), 0xffffffffu);
  writel(vic_reg(VIC_EDGE_CLR), 0xffffffffu);
  kernel_set_int_ctrl(kernel_dis_int, kernel_ena_int);
}

uint32_t vic_irq_status() { return readl(vic_reg(VIC_IRQ_STATUS)); }

// Acts on controller lines only; a GPIO line is ignored here and has to go through vic_set_type.
void vic_make_rising_edge(uint32_t line) {
  if (line >= VIC_LINES) return;
  writel(vic_reg(VIC_SENSE), readl(vic_reg(VIC_SENSE)) & ~(1u << line));
  writel(vic_reg(VIC_EVENT), readl(vic_reg(VIC_EVENT)) | (1u << line));
}

uint32_t vic_get_enable_mask() { return readl(vic_reg(VIC_ENABLE)); }
void vic_set_enable_bits(uint32_t mask) { writel(vic_reg(VIC_ENABLE), mask); }
void vic_clear_enable_bits(uint32_t mask) { writel(vic_reg(VIC_ENABLE_CLR), mask); }

// Pairs with vic_unmask_all, which needs the mask saved here. GPIO bank enables are not changed,
// and save2 is set to 0 because the vic2 functions have no lines to save.
int vic_mask_all(uint32_t* save, uint32_t* save2) {
  uint32_t mask = vic_get_enable_mask();
  *save = mask;
  *save2 = 0;
  vic_clear_enable_bits(mask);
  return 0;
}

// Only sets bits, so a line enabled since vic_mask_all stays enabled.
int vic_unmask_all(const uint32_t* save) {
  vic_set_enable_bits(*save);
  return 0;
}

// The vic2 functions behave as a second controller with no lines: an empty mask, and writes that
// do nothing.
uint32_t vic2_get_enable_mask() { return 0; }
void vic2_set_enable_bits(uint32_t) {}
void vic2_clear_enable_bits(uint32_t) {}
int vic2_unmask_all(const uint32_t*) { return 0; }
