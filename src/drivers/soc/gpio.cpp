// GPIO driver. gpio_set and gpio_clr are used from handlers and tasks alike, so their read-modify-
// write of the data register runs under the CPU lock of the caller's context.
#include "gpio.h"

#include "io.h"
#include "irq.h"
#include "kernel.h"

namespace {

// Registers of each bank (bit n = pin 32 x bank + n).
constexpr uint32_t GPIO_BANK_BASE[3] = {0x70009000u, 0x7000a000u, 0x7000e000u};
constexpr uint32_t GPIO_DATA = 0x00;
constexpr uint32_t GPIO_DIR = 0x04;   // 1 output
constexpr uint32_t GPIO_SENSE = 0x08;
constexpr uint32_t GPIO_BOTH_EDGES = 0x0c;
constexpr uint32_t GPIO_EVENT = 0x10;
constexpr uint32_t GPIO_IE = 0x14;
constexpr uint32_t GPIO_AFSEL = 0x18;   // 1 hardware function
constexpr uint32_t GPIO_MIS = 0x20;
constexpr uint32_t GPIO_IC = 0x24;
constexpr uint32_t GPIO_MASK = 0x28;
constexpr uint32_t GPIO_ENABLE = 0x2c;

// Indexed by bank. irq_decode has its own constants for these same three lines, so the two must
// change together.
constexpr uint32_t GPIO_BANK_LINES[3] = {10, 11, 30};
// Pin 9 is the sensor's trigger line, driven by software low from the start.
constexpr uint32_t GPIO_BANK0_SW_PINS = 1u << 9;
constexpr int GPIO_TEST_PINS = 81;

// The table has three entries, so callers check the pin against GPIO_PIN_COUNT first. Pin 41 lands
// in bank 1, bit 9.
uint32_t reg(uint32_t pin, uint32_t off) { return GPIO_BANK_BASE[pin / 32] + off; }
uint32_t bit(uint32_t pin) { return 1u << (pin % 32); }
uint32_t with_bit(uint32_t v, uint32_t b, bool on) { return on ? v | b : v & ~b; }

// Does nothing because irq_decode turns a bank line into the number of the pending pin, and the
// dispatcher then runs that pin's hooks. It exists because request_irq refuses a null handler and
// irq_enable opens a line only for a registered one.
void bank_line_handler(uintptr_t) {}

// The data write under the CPU lock of whichever context calls.
void data_update(uint32_t pin, bool high) {
  // The kernel has separate lock calls for handlers and tasks. The context is sampled once so that
  // the unlock matches the lock.
  bool handler = sns_ctx();
  if (handler)
    iloc_cpu();
  else
    loc_cpu();
  uint32_t a = reg(pin, GPIO_DATA);
  // All 32 pins of a bank share this word. Without the lock, a handler changing another pin
  // between the read and the write would have its change undone.
  uint32_t v = readl(a);
  writel(a, high ? v | bit(pin) : v & ~bit(pin));
  if (handler)
    iunl_cpu();
  else
    unl_cpu();
}

}   // namespace

void gpio_init() {
  for (int b = 0; b < 3; b++) {
    uint32_t base = GPIO_BANK_BASE[b];
    uint32_t sw = b == 0 ? GPIO_BANK0_SW_PINS : 0;
    writel(base + GPIO_ENABLE, 1);
    // In bank 0 this writes 0xfffffdff, leaving only pin 9 to software, and the next write makes
    // that pin an output. In the other banks sw is 0, so every pin starts with its hardware
    // function.
    writel(base + GPIO_AFSEL, ~sw);
    writel(base + GPIO_DIR, sw);
    writel(base + GPIO_MASK, 0xffffffffu);
    writel(base + GPIO_DATA, 0);
    // Drops interrupts latched before this point, ahead of the bank lines being opened below.
    writel(base + GPIO_IC, 0xffffffffu);
  }
  for (uint32_t line : GPIO_BANK_LINES) {
    vic_set_type(line, VIC_HIGH_LEVEL);
    // The hook must be registered before irq_enable, which ignores a handler it cannot find on the
    // line.
    request_irq(line, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, bank_line_handler, 0);
    irq_enable(line, bank_line_handler);
  }
}

void gpio_set_func(uint32_t pin, uint32_t func) {
  if (pin >= GPIO_PIN_COUNT) return;
  uint32_t afsel = reg(pin, GPIO_AFSEL), dir = reg(pin, GPIO_DIR), mask = reg(pin, GPIO_MASK);
  if (func == GPIO_FUNC_HW) {
    writel(afsel, readl(afsel) | bit(pin));
  } else {
    writel(afsel, readl(afsel) & ~bit(pin));
    writel(mask, readl(mask) | bit(pin));
    // Any func value other than GPIO_FUNC_HW and GPIO_FUNC_SW_OUTPUT makes the pin an input.
    writel(dir, func == GPIO_FUNC_SW_OUTPUT ? readl(dir) | bit(pin) : readl(dir) & ~bit(pin));
  }
  writel(mask, readl(mask) | bit(pin));
}

void gpio_set(uint32_t pin) {
  if (pin < GPIO_PIN_COUNT) data_update(pin, true);
}

void gpio_clr(uint32_t pin) {
  if (pin < GPIO_PIN_COUNT) data_update(pin, false);
}

void gpio_get(uint32_t pin, uint16_t* level) {
  if (pin >= GPIO_PIN_COUNT || !level) return;
  *level = (readl(reg(pin, GPIO_DATA)) & bit(pin)) ? 1 : 0;
}

int gpio_get_info(uint32_t pin, uint8_t* is_hardware, uint8_t* level) {
  if (pin >= GPIO_PIN_COUNT || !is_hardware || !level) return 0;
  *is_hardware = (readl(reg(pin, GPIO_AFSEL)) & bit(pin)) ? 1 : 0;
  *level = (readl(reg(pin, GPIO_DATA)) & bit(pin)) ? 1 : 0;
  return 0;
}

int gpio_count() { return GPIO_TEST_PINS; }

void gpio_irq_set_trigger(uint32_t pin, bool sense, bool both_edges, bool event) {
  if (pin >= GPIO_PIN_COUNT) return;
  uint32_t sense_a = reg(pin, GPIO_SENSE), both_a = reg(pin, GPIO_BOTH_EDGES), event_a = reg(pin, GPIO_EVENT);
  // The three registers hold the other pins' settings too, so only this pin's bit is replaced in
  // each.
  uint32_t s = readl(sense_a), b = readl(both_a), e = readl(event_a);
  writel(sense_a, with_bit(s, bit(pin), sense));
  writel(both_a, with_bit(b, bit(pin), both_edges));
  writel(event_a, with_bit(e, bit(pin), event));
}

void gpio_irq_enable(uint32_t pin) {
  if (pin >= GPIO_PIN_COUNT) return;
  uint32_t ie = reg(pin, GPIO_IE);
  writel(ie, readl(ie) | bit(pin));
}

void gpio_irq_disable(uint32_t pin) {
  if (pin >= GPIO_PIN_COUNT) return;
  uint32_t ie = reg(pin, GPIO_IE);
  writel(ie, readl(ie) & ~bit(pin));
  // Clearing after the enable bit is off also drops an edge that arrived just before, so it is not
  // delivered when the pin is enabled again. Only this pin's bit is written, to leave the other
  // pins' latched interrupts alone.
  writel(reg(pin, GPIO_IC), bit(pin));
}

void gpio_irq_clear(uint32_t pin) {
  if (pin < GPIO_PIN_COUNT) writel(reg(pin, GPIO_IC), bit(pin));
}

int gpio_irq_lowest_pending(int bank) {
  if (bank < 0 || bank > 2) return -1;
  uint32_t mis = readl(GPIO_BANK_BASE[bank] + GPIO_MIS);
  // The zero test comes first because __builtin_ctz is undefined for 0. In bank 1 a status of 0x28
  // gives bit 3, so pin 35, which irq_decode reports as interrupt 67.
  return mis ? 32 * bank + __builtin_ctz(mis) : -1;
}

void gpio_set_hw_bit(uint32_t pin, bool hw) {
  if (pin >= GPIO_PIN_COUNT) return;
  uint32_t a = reg(pin, GPIO_AFSEL);
  writel(a, with_bit(readl(a), bit(pin), hw));
}

void gpio_get_bank_func(int bank, uint32_t* afsel, uint32_t* mask) {
  if (bank < 0 || bank > 2 || !afsel || !mask) return;
  *afsel = readl(GPIO_BANK_BASE[bank] + GPIO_AFSEL);
  *mask = readl(GPIO_BANK_BASE[bank] + GPIO_MASK);
}

// Writes both words whole, so a change made to any pin of the bank since gpio_get_bank_func is
// overwritten by the saved state.
void gpio_set_bank_func(int bank, uint32_t afsel, uint32_t mask) {
  if (bank < 0 || bank > 2) return;
  writel(GPIO_BANK_BASE[bank] + GPIO_AFSEL, afsel);
  writel(GPIO_BANK_BASE[bank] + GPIO_MASK, mask);
}
