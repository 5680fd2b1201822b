// The boot loader's board diagnostics: the ADC's four channels, a walking zero over the GPIO pins,
// the infrared receiver's captured widths and a non-destructive DRAM test. The tests that run until
// stopped end when a console key is pending and leave that key for the next command line. The ADC and
// infrared receiver registers are here and nowhere else in the boot loader.
#include <cstdint>

#include "baremetal.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/hal.h"

namespace boot {
namespace {

// ADC.
constexpr uint32_t ADC_BASE = 0x7000d000u;
constexpr uint32_t ADC_CONTROL = ADC_BASE + 0x00;
constexpr uint32_t ADC_DATA0 = ADC_BASE + 0x04;   // channel n at ADC_DATA0 + 4n
constexpr uint32_t ADC_ENABLE = ADC_BASE + 0x14;
constexpr uint32_t ADC_POWER = ADC_BASE + 0x18;
constexpr uint32_t ADC_START = 2, ADC_DONE = 1;
constexpr uint64_t ADC_DONE_POLLS = 1u << 20;
constexpr uint32_t ADC_PERIOD_TICKS = 3;

// Infrared receiver.
constexpr uint32_t IR_BASE = 0x70006000u;
constexpr uint32_t IR_CONTROL = IR_BASE + 0x00;
constexpr uint32_t IR_WAITING = IR_BASE + 0x04;
constexpr uint32_t IR_DATA = IR_BASE + 0x08;
constexpr uint32_t IR_CTRL_RESET = 0x4000, IR_CTRL_RUN = 0x2000;
constexpr uint32_t IR_PIN = 35;

constexpr uint32_t GPIO_STEP_TICKS = 2;

// DRAM above the boot loader's own megabyte.
constexpr uint32_t MEM_FIRST = 0xc0100000u, MEM_LAST_REGION = 0xc7f00000u, MEM_REGION = 0x100000u;

void wait_ticks(uint32_t n) {
  timer_reset_count(1);
  while (timer_get_count(1) < n) cpu_wait_for_interrupt();
}

}   // namespace

void diag_adc() {
  uart_putstr("running ADC diagnostics...\r\n");
  uart_putstr("press any key to quit!\r\n");
  writel(ADC_ENABLE, 1);
  writel(ADC_POWER, 1);
  writel(ADC_CONTROL, 0);
  for (uint32_t ch = 0; ch < 4; ch++) writel(ADC_DATA0 + 4 * ch, 0);
  uint32_t last[4] = {};
  bool first = true;
  while (!uart_rx_ready()) {
    wait_ticks(ADC_PERIOD_TICKS);
    writel(ADC_CONTROL, ADC_START);
    readl_poll_bits(ADC_CONTROL, ADC_DONE, ADC_DONE, ADC_DONE_POLLS);
    uint32_t v[4];
    bool changed = first;
    for (uint32_t ch = 0; ch < 4; ch++) {
      v[ch] = readl(ADC_DATA0 + 4 * ch);
      changed = changed || v[ch] != last[ch];
      last[ch] = v[ch];
    }
    first = false;
    if (!changed) continue;
    for (uint32_t ch = 0; ch < 4; ch++) {
      uart_putstr(ch ? "] [" : "[");
      uart_putdec(v[ch]);
    }
    uart_putstr("]          \r");
  }
  writel(ADC_ENABLE, 1);
  writel(ADC_POWER, 0);
  uart_putstr("\r\ndone!\r\n");
}

void diag_gpio() {
  uart_putstr("running gpio diagnostics ... ");
  gpio_bank_regs saved[2];
  for (int b = 0; b < 2; b++) {
    gpio_bank_save(b, &saved[b]);
    gpio_bank_all_outputs(b);
    gpio_bank_write(b, 0xffffffffu);
  }
  auto step = [](int bank, int pin) {
    gpio_bank_write(bank, ~(1u << pin));
    wait_ticks(GPIO_STEP_TICKS);
  };
  for (int p = 0; p < 32; p++) step(0, p);
  for (int p = 0; p < 32; p++) step(1, p);
  for (int p = 31; p >= 0; p--) step(1, p);
  for (int p = 31; p >= 0; p--) step(0, p);
  for (int b = 0; b < 2; b++) gpio_bank_restore(b, saved[b]);
  uart_putstr("done!\r\n");
}

void diag_ir() {
  gpio_set_hw(IR_PIN);
  uart_putstr("running IR diagnostics...\r\n");
  uart_putstr("press any key to quit!\r\n");
  writel(IR_CONTROL, IR_CTRL_RESET);
  writel(IR_CONTROL, IR_CTRL_RUN);
  uint32_t n = 0;
  for (;;) {
    while (!uart_rx_ready() && readl(IR_WAITING) == 0) cpu_wait_for_interrupt();
    if (uart_rx_ready()) break;
    uart_putdec(readl(IR_DATA));
    uart_putc(' ');
    n++;
    if (n == 9 || (n > 9 && (n - 9) % 8 == 0)) uart_putstr("\r\n");
  }
  writel(IR_CONTROL, 0);
  uart_putstr("\r\ndone!\r\n");
}

// Every word through the bus, as the processor would store and load it: a stuck bit of the array
// shows whatever the caches would hide.
void diag_mem() {
  uart_putstr("running memory test ...\r\n");
  uart_putstr("region 0xc0000000 - 0xc00fffff skipped\r\n");
  for (uint32_t region = MEM_FIRST; region <= MEM_LAST_REGION; region += MEM_REGION) {
    uart_putstr("testing 0x");
    uart_puthex(region);
    uart_putstr(" - 0x");
    uart_puthex(region + MEM_REGION - 1);
    uart_putstr(" ... ");
    for (uint32_t a = region; a < region + MEM_REGION; a += 4) {
      uint32_t saved = readl(a);
      writel(a, 0x55555555u);
      bool ok = readl(a) == 0x55555555u;
      if (ok) {
        writel(a, 0xaaaaaaaau);
        ok = readl(a) == 0xaaaaaaaau;
      }
      writel(a, saved);
      if (!ok) {
        uart_putstr("\r\nmemory failure at 0x");
        uart_puthex(region);
        uart_putstr("!\r\n");
        return;
      }
    }
    uart_putstr("done\r\n");
  }
}

void diag_nor_verify() { uart_putstr("NOR disabled!\r\n"); }

}   // namespace boot
