// The boot programs' hardware layer: the processor's caches and interrupts, the interrupt controller,
// the GPIO banks, the clock controller (PLL read-out, dividers, boot source, reset), the three tick
// timers, the console UART with its line input, and the table-driven CRC-32. The boot loader and the
// flash programmer each link this copy; it polls, and only the tick timers use interrupts.
#pragma once

#include <cstddef>
#include <cstdint>

// Every program is linked into the board runner beside the main program: the boot programs' own
// drivers live in this namespace so that their names stay the Parts' names.
namespace boot {

// Processor.
void irq_disable();
void irq_enable();
void icache_on();
void icache_off();
void dcache_on();
void dcache_off();
void cache_flush_all();
void icache_invalidate();
void dcache_invalidate();
void dcache_clean_all();
void dcache_flush_all();
void drain_write_buffer();
// addr and size multiples of 32 (the board invalidates the whole instruction cache).
void icache_invalidate_range(uint32_t addr, uint32_t size);
void dcache_clean_range(uint32_t addr, uint32_t size);
void dcache_flush_range(uint32_t addr, uint32_t size);
void dcache_invalidate_range(uint32_t addr, uint32_t size);

// Interrupt controller (lines 0-31).
void vic_init();
void vic_set_type(uint32_t line, int type);   // 0 rising, 1 falling, 2 both edges, 3 low, 4 high level
void vic_enable(uint32_t line);
void vic_disable(uint32_t line);
void vic_clear_edge(uint32_t line);
uint32_t vic_irq_status();   // the enabled lines that are asserting
uint32_t vic_raw_status();   // every line's input as its trigger sees it, before masking

// GPIO (pin = bank * 32 + bit).
void gpio_init();
void gpio_set_hw(uint32_t pin);
void gpio_set_sw(uint32_t pin);   // back to software control
void gpio_set_output(uint32_t pin);
void gpio_set_input(uint32_t pin);   // a software input
int gpio_get(uint32_t pin);          // 0 or 1
void gpio_set(uint32_t pin);
void gpio_clr(uint32_t pin);
// A whole bank's registers, for the pin test that drives every pin and puts the bank back after.
struct gpio_bank_regs {
  uint32_t data, dir, afsel, mask, enable;
};
void gpio_bank_save(int bank, gpio_bank_regs* r);
void gpio_bank_restore(int bank, const gpio_bank_regs& r);
void gpio_bank_all_outputs(int bank);
void gpio_bank_write(int bank, uint32_t data);
// A bank's function select and its last register (the card pins' multiplex).
void gpio_bank_set_func(int bank, uint32_t afsel, uint32_t last);

// Clock controller.
uint32_t rct_get_core_freq();
uint32_t rct_get_dram_freq();
uint32_t rct_get_apb_freq();
uint32_t rct_get_boot_media();
uint32_t rct_boot_option();
uint32_t rct_sys_config();
void rct_setup_clocks();
void rct_set_core_pll();
void rct_set_sd_divider();
void rct_peripheral_reset();
void rct_bus_controller_setup();
void rct_set_usb_phy_clock();
void rct_usb_phy_on();
void rct_usb_phy_off();
void rct_usb_phy_suspend();
void rct_usb_phy_resume();
void rct_uart_clock();   // the console UART's divider
void rct_ir_clock();     // the IR receiver's fixed dividers
void rct_flash_mode_bit1_clear();
void rct_reboot();

// Tick timers: timer 1 every 100 ms, timer 2 every 1 ms (only while asked), timer 3 unused.
void timer_init();
void timer_enable(int id);
void timer_disable(int id);
void timer_reset_count(int id);
uint32_t timer_get_count(int id);
// A timer running down from 0xffffffff without interrupts, and its counter (the SD driver's clock).
void timer_free_run(int id);
uint32_t timer_raw_count(int id);
// The interrupt service of the three timers (lines 12-14); the programs' interrupt vector calls it.
void timer_isr(uint32_t irq_status);

// Console at 115200 baud, 8N1.
void uart_init();
void uart_putc(char c);
void uart_drain();   // until the last character has left the transmitter
int uart_putstr(const char* s);
void uart_puthex(uint32_t v);
void uart_puthex2(uint32_t v);
void uart_putdec(uint32_t v);
bool uart_rx_ready();
int uart_getc_nb();
// Escape or Ctrl-C among the keys received: a long command's way to be stopped. Other keys are kept
// (up to a line's worth) and come first from the receive calls, for the next command line.
bool uart_break_key();
// The next character within timeout_ms (counted on the 100 ms tick), or -1.
int uart_getc_timeout(uint32_t timeout_ms);
void uart_flush_rx();
int uart_wait_break_key(uint32_t timeout_ms);
int uart_getline(char* buf, int size, uint32_t timeout_s);

// Memory.
uint32_t crc32(const void* buf, size_t n);
int bld_dram_range_check(uint32_t a, uint32_t b);
// Host bytes of physical DRAM; the boot programs work on physical addresses.
uint8_t* phys(uint32_t addr);

// Busy waits of the Part's turn counts.
void delay_long();
void delay_short();
[[noreturn]] void board_fault_blink_forever(int n);
// The fault indicator blinked n times (after an initial off and wait); on this board only the waits.
void board_fault_blink(int n);
// count words joined with single spaces into dst (size bytes with its terminator), cut to fit.
void bld_join_words(char* dst, uint32_t size, int count, char* const* words);

}   // namespace boot
