// Interrupt-number decoding for the kernel's interrupt entry, and the status-word masking primitives.
//
// Lower numbers win: a pending controller line below 10 is served before any GPIO pin, within a bank
// the lowest pin first. The remaining sources stay asserted until their handlers acknowledge them, so
// the next entry takes them.
#include "cpu_irq.h"

#include "io.h"

namespace {

constexpr uint32_t VIC_IRQ_STATUS = 0x60003000u;
constexpr uint32_t GPIO0_MIS = 0x70009020u;
constexpr uint32_t GPIO1_MIS = 0x7000a020u;
constexpr uint32_t GPIO2_MIS = 0x7000e020u;
constexpr int VIC_LINE_GPIO0 = 10;
constexpr int VIC_LINE_GPIO1 = 11;
constexpr int VIC_LINE_GPIO2 = 30;
constexpr int IRQ_GPIO0_FIRST = 32;
constexpr int IRQ_GPIO1_FIRST = 64;
constexpr int IRQ_GPIO2_FIRST = 96;

constexpr uint32_t PSR_IF = PSR_I_BIT | PSR_F_BIT;

int lowest_bit(uint32_t v) { return v ? __builtin_ctz(v) : -1; }

int gpio_bank_pin(uint32_t mis_addr, int first) {
  int p = lowest_bit(readl(mis_addr));
  return p < 0 ? -1 : first + p;
}

}   // namespace

int irq_decode() {
  int b = lowest_bit(readl(VIC_IRQ_STATUS));
  if (b < 0) return -1;
  switch (b) {
    case VIC_LINE_GPIO0: return gpio_bank_pin(GPIO0_MIS, IRQ_GPIO0_FIRST);
    case VIC_LINE_GPIO1: {
      // Bank 1 quiet: its line may have been raised with bank 2's, which is looked at next.
      int n = gpio_bank_pin(GPIO1_MIS, IRQ_GPIO1_FIRST);
      return n >= 0 ? n : gpio_bank_pin(GPIO2_MIS, IRQ_GPIO2_FIRST);
    }
    case VIC_LINE_GPIO2: return gpio_bank_pin(GPIO2_MIS, IRQ_GPIO2_FIRST);
    default: return b;
  }
}

void cpu_irq_disable() { cpu_psr_write(cpu_psr_read() | PSR_IF); }
void cpu_irq_enable() { cpu_psr_write(cpu_psr_read() & ~PSR_IF); }

uintptr_t cpu_irq_disable_pass(uintptr_t word) {
  cpu_irq_disable();
  return word;
}

uintptr_t cpu_irq_enable_pass(uintptr_t word) {
  cpu_irq_enable();
  return word;
}

void cpu_irq_mask() { cpu_psr_write(cpu_psr_read() | PSR_I_BIT); }

uint32_t cpu_irq_save() {
  uint32_t psr = cpu_psr_read();
  cpu_psr_write(psr | PSR_IF);
  return psr;
}

void cpu_irq_restore(uint32_t saved) { cpu_psr_write((cpu_psr_read() & ~PSR_IF) | (saved & PSR_IF)); }
