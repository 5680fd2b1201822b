// Interrupt-number decoding for the kernel's interrupt entry, and the status-word masking primitives.
//
// Lower numbers win: a pending controller line below 10 is served before any GPIO pin, within a bank
// the lowest pin first. The remaining sources stay asserted until their handlers acknowledge them, so
// the next entry takes them.
#include "cpu_irq.h"

#include "gpio.h"
#include "io.h"
#include "irq.h"

namespace {

constexpr int VIC_LINE_GPIO0 = 10;
constexpr int VIC_LINE_GPIO1 = 11;
constexpr int VIC_LINE_GPIO2 = 30;
constexpr int IRQ_GPIO_FIRST = 32;

constexpr uint32_t PSR_IF = PSR_I_BIT | PSR_F_BIT;

int lowest_bit(uint32_t v) { return v ? __builtin_ctz(v) : -1; }

int gpio_bank_pin(int bank) {
  int p = gpio_irq_lowest_pending(bank);
  return p < 0 ? -1 : IRQ_GPIO_FIRST + p;
}

}   // namespace

int irq_decode() {
  int b = lowest_bit(vic_irq_status());
  if (b < 0) return -1;
  switch (b) {
    case VIC_LINE_GPIO0: return gpio_bank_pin(0);
    case VIC_LINE_GPIO1: {
      // Bank 1 quiet: its line may have been raised with bank 2's, which is looked at next.
      int n = gpio_bank_pin(1);
      return n >= 0 ? n : gpio_bank_pin(2);
    }
    case VIC_LINE_GPIO2: return gpio_bank_pin(2);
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
