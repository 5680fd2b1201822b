// The boot programs' hardware layer. Register maps of the blocks it drives are here and nowhere else
// in the boot programs.
#include "src/boot/bld/hal.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include <zlib.h>

#include "baremetal.h"
#include "src/boot/boot_media.h"

namespace boot {
namespace {

// Interrupt controller.
constexpr uint32_t VIC_BASE = 0x60003000u;
constexpr uint32_t VIC_IRQ_STATUS = VIC_BASE + 0x00;
constexpr uint32_t VIC_RAW_STATUS = VIC_BASE + 0x08;
constexpr uint32_t VIC_SELECT = VIC_BASE + 0x0c;
constexpr uint32_t VIC_ENABLE = VIC_BASE + 0x10;
constexpr uint32_t VIC_ENABLE_CLR = VIC_BASE + 0x14;
constexpr uint32_t VIC_SENSE = VIC_BASE + 0x24;
constexpr uint32_t VIC_BOTH_EDGES = VIC_BASE + 0x28;
constexpr uint32_t VIC_EVENT = VIC_BASE + 0x2c;
constexpr uint32_t VIC_EDGE_CLR = VIC_BASE + 0x38;

// GPIO banks.
constexpr uint32_t GPIO_BANK[3] = {0x70009000u, 0x7000a000u, 0x7000e000u};
constexpr uint32_t GPIO_DATA = 0x00, GPIO_DIR = 0x04, GPIO_AFSEL = 0x18, GPIO_MASK = 0x28, GPIO_ENABLE = 0x2c;

// Timers.
constexpr uint32_t TMR_BASE = 0x7000b000u;
// The three timers' register groups lie 16 bytes apart, but all share one control word, TMR_CTRL,
// with four bits for each timer.
constexpr uint32_t TMR_STRIDE = 0x10;
constexpr uint32_t TMR_COUNT = 0x0, TMR_RELOAD = 0x4, TMR_MATCH1 = 0x8, TMR_MATCH2 = 0xc;
constexpr uint32_t TMR_CTRL = TMR_BASE + 0x30;
constexpr uint32_t TMR_CTRL_ON = 5;    // enabled, interrupt at run-down
constexpr uint32_t TMR_CTRL_RUN = 1;   // enabled, no interrupt
constexpr uint32_t TMR_LINE[3] = {12, 13, 14};

// Console UART.
constexpr uint32_t UART_BASE = 0x70005000u;
constexpr uint32_t UART_DATA = UART_BASE + 0x00;
constexpr uint32_t UART_DLH = UART_BASE + 0x04;
constexpr uint32_t UART_LCR = UART_BASE + 0x0c;
constexpr uint32_t UART_LSR = UART_BASE + 0x14;
constexpr uint32_t LSR_DATA_READY = 1u << 0;
constexpr uint32_t LSR_TX_EMPTY = 1u << 6;
constexpr uint32_t LCR_DLAB = 0x80, LCR_8N1 = 0x03;
constexpr uint32_t BAUD = 115200;
constexpr uint64_t RX_POLL_READS = 1u << 16;   // about 0.6 ms of status reads between tick checks

// Clock controller.
constexpr uint32_t RCT_BASE = 0x70170000u;
constexpr uint32_t RCT_PLL_CORE = RCT_BASE + 0x000;
constexpr uint32_t RCT_PLL_FRAC = RCT_BASE + 0x004;
constexpr uint32_t RCT_SD_DIV = RCT_BASE + 0x00c;
constexpr uint32_t RCT_PLL_LOCK = RCT_BASE + 0x02c;
constexpr uint32_t RCT_SYS_CONFIG = RCT_BASE + 0x034;
constexpr uint32_t RCT_UART_DIV = RCT_BASE + 0x038;
constexpr uint32_t RCT_APB_DIV_3C = RCT_BASE + 0x03c;
constexpr uint32_t RCT_IR_DIV = RCT_BASE + 0x044;
constexpr uint32_t RCT_POWER = RCT_BASE + 0x050;
constexpr uint32_t RCT_SOFT_RESET = RCT_BASE + 0x068;
constexpr uint32_t RCT_PERIPH_RESET = RCT_BASE + 0x074;
constexpr uint32_t RCT_USB_PHY_CLK = RCT_BASE + 0x07c;
constexpr uint32_t RCT_USB_PHY_CTRL = RCT_BASE + 0x088;
constexpr uint32_t RCT_AUDIO_DIV = RCT_BASE + 0x09c;
constexpr uint32_t RCT_PLL_EXTRA0 = RCT_BASE + 0x100;
constexpr uint32_t RCT_PLL_EXTRA1 = RCT_BASE + 0x104;
constexpr uint32_t RCT_PAD_158 = RCT_BASE + 0x158;
constexpr uint32_t RCT_REF_HZ = 27000000u;
constexpr uint32_t CORE_PLL_BOOT = 0x0f100100u;
constexpr uint32_t PLL_LOCKED = 1u << 6;
constexpr uint32_t PLL_EXTRA1_PLUS_ONE = 1u << 6;
constexpr uint64_t PLL_LOCK_POLLS = 1u << 20;

// The flash-I/O unit's control word (the bus controller's bit 1 belongs to it).
constexpr uint32_t FIO_CTRL = 0x60001000u;

constexpr uint64_t DELAY_LONG_TURNS = 4194304;
constexpr uint64_t DELAY_SHORT_TURNS = 65536;

// Tick counters, written by the timer interrupts only.
volatile uint32_t g_ticks[3];

// The read and the write are separate accesses, so an interrupt service that changed the same
// register between them would have its change overwritten.
void set_bits(uint32_t addr, uint32_t bits) { writel(addr, readl(addr) | bits); }
void clear_bits(uint32_t addr, uint32_t bits) { writel(addr, readl(addr) & ~bits); }

// The bank index wraps at three, which keeps the table access in bounds for any pin number: pin 64
// is bit 0 of bank 2, and pin 96 comes round to bit 0 of bank 0.
uint32_t gpio_reg(uint32_t pin, uint32_t off) { return GPIO_BANK[(pin / 32) % 3] + off; }

}   // namespace

// ---- Processor ----

void irq_disable() { cpu_psr_write(cpu_psr_read() | PSR_I_BIT | PSR_F_BIT); }
// Only IRQ is unmasked. irq_disable masks FIQ as well, and that stays masked after this call.
void irq_enable() { cpu_psr_write(cpu_psr_read() & ~PSR_I_BIT); }
void icache_on() { cpu_cp15_ctrl_write(cpu_cp15_ctrl_read() | CP15_CTRL_ICACHE); }
void icache_off() { cpu_cp15_ctrl_write(cpu_cp15_ctrl_read() & ~CP15_CTRL_ICACHE); }
void dcache_on() { cpu_cp15_ctrl_write(cpu_cp15_ctrl_read() | CP15_CTRL_DCACHE); }
void dcache_off() { cpu_cp15_ctrl_write(cpu_cp15_ctrl_read() & ~CP15_CTRL_DCACHE); }
void icache_invalidate() { cpu_icache_invalidate_all(); }
void dcache_invalidate() { cpu_dcache_invalidate_all(); }
// The board's DRAM is all the data cache can hold; it has no write buffer to drain.
void dcache_clean_all() { cpu_dcache_clean(dram_ptr(DRAM_BASE), DRAM_SIZE); }
void dcache_flush_all() { cpu_dcache_flush(dram_ptr(DRAM_BASE), DRAM_SIZE); }
void drain_write_buffer() {}
void icache_invalidate_range(uint32_t, uint32_t) { cpu_icache_invalidate_all(); }
// Both caches are invalidated and no write-back is asked for, so data that exists only in the data
// cache must be cleaned to DRAM before this call.
void cache_flush_all() {
  cpu_dcache_invalidate_all();
  cpu_icache_invalidate_all();
}
void dcache_clean_range(uint32_t addr, uint32_t size) {
  // A zero size returns before phys is called, so an empty range may carry any address.
  if (size) cpu_dcache_clean(phys(addr), size);
}
void dcache_flush_range(uint32_t addr, uint32_t size) {
  if (size) cpu_dcache_flush(phys(addr), size);
}
void dcache_invalidate_range(uint32_t addr, uint32_t size) {
  if (size) cpu_dcache_invalidate(phys(addr), size);
}

// ---- Interrupt controller ----

void vic_init() {
  // The lines are reprogrammed with interrupts masked, so none is taken while the trigger
  // registers are half set.
  uint32_t psr = cpu_psr_read();
  irq_disable();
  writel(VIC_SENSE, 0);
  writel(VIC_BOTH_EDGES, 0);
  writel(VIC_EVENT, 0);
  writel(VIC_SELECT, 0);
  writel(VIC_ENABLE_CLR, 0xffffffffu);
  writel(VIC_EDGE_CLR, 0xffffffffu);
  // FIQ returns to the caller's state, but IRQ is left enabled even if it was masked on entry.
  // Every line is disabled by then, so nothing arrives until vic_enable.
  cpu_psr_write(psr & ~PSR_I_BIT);
}

void vic_set_type(uint32_t line, int type) {
  if (line > 31) return;
  uint32_t bit = 1u << line;
  // The type number is split into three independent register bits. Type 0 gives edge, high,
  // single, so a rising edge; type 3 gives level, low; type 4 gives level, high.
  bool level = type >= 3, high = type == 0 || type == 4, both = type == 2;
  (level ? set_bits : clear_bits)(VIC_SENSE, bit);
  (both ? set_bits : clear_bits)(VIC_BOTH_EDGES, bit);
  (high ? set_bits : clear_bits)(VIC_EVENT, bit);
}

void vic_enable(uint32_t line) {
  // Enable and disable are separate registers taking a mask of the lines to change, so no
  // read-back is needed and the other lines keep their state.
  if (line < 32) writel(VIC_ENABLE, 1u << line);
}
void vic_disable(uint32_t line) {
  if (line < 32) writel(VIC_ENABLE_CLR, 1u << line);
}
void vic_clear_edge(uint32_t line) {
  if (line < 32) writel(VIC_EDGE_CLR, 1u << line);
}

uint32_t vic_irq_status() { return readl(VIC_IRQ_STATUS); }
uint32_t vic_raw_status() { return readl(VIC_RAW_STATUS); }

// ---- GPIO ----

void gpio_init() {
  for (int b = 0; b < 3; b++) {
    // Bit 9 of bank 0 is the one pin here given to software as an output, and it starts low
    // because the data register is written with zero. Every other pin goes to its hardware
    // function, apart from pin 64, which is taken back below.
    writel(GPIO_BANK[b] + GPIO_AFSEL, b == 0 ? ~(1u << 9) : 0xffffffffu);
    writel(GPIO_BANK[b] + GPIO_DIR, b == 0 ? (1u << 9) : 0);
    writel(GPIO_BANK[b] + GPIO_MASK, 0xffffffffu);
    writel(GPIO_BANK[b] + GPIO_DATA, 0);
    writel(GPIO_BANK[b] + GPIO_ENABLE, 0xffffffffu);
  }
  // Pin 64 is a software input.
  clear_bits(GPIO_BANK[2] + GPIO_AFSEL, 1u);
  clear_bits(GPIO_BANK[2] + GPIO_DIR, 1u);
}

void gpio_set_hw(uint32_t pin) { set_bits(gpio_reg(pin, GPIO_AFSEL), 1u << (pin % 32)); }
void gpio_set_sw(uint32_t pin) { clear_bits(gpio_reg(pin, GPIO_AFSEL), 1u << (pin % 32)); }
void gpio_set_output(uint32_t pin) {
  uint32_t bit = 1u << (pin % 32);
  clear_bits(gpio_reg(pin, GPIO_AFSEL), bit);
  set_bits(gpio_reg(pin, GPIO_DIR), bit);
  set_bits(gpio_reg(pin, GPIO_MASK), bit);
}
void gpio_set_input(uint32_t pin) {
  uint32_t bit = 1u << (pin % 32);
  clear_bits(gpio_reg(pin, GPIO_AFSEL), bit);
  clear_bits(gpio_reg(pin, GPIO_DIR), bit);
  set_bits(gpio_reg(pin, GPIO_MASK), bit);
}
int gpio_get(uint32_t pin) { return (readl(gpio_reg(pin, GPIO_DATA)) >> (pin % 32)) & 1u; }
void gpio_set(uint32_t pin) { set_bits(gpio_reg(pin, GPIO_DATA), 1u << (pin % 32)); }
void gpio_clr(uint32_t pin) { clear_bits(gpio_reg(pin, GPIO_DATA), 1u << (pin % 32)); }

void gpio_bank_save(int bank, gpio_bank_regs* r) {
  uint32_t b = GPIO_BANK[bank];
  *r = {readl(b + GPIO_DATA), readl(b + GPIO_DIR), readl(b + GPIO_AFSEL), readl(b + GPIO_MASK), readl(b + GPIO_ENABLE)};
}
// The bank number is not checked here or in the other bank calls, so it must be 0 to 2. The values
// are those gpio_bank_save filled in.
void gpio_bank_restore(int bank, const gpio_bank_regs& r) {
  uint32_t b = GPIO_BANK[bank];
  writel(b + GPIO_AFSEL, r.afsel);
  writel(b + GPIO_MASK, r.mask);
  writel(b + GPIO_ENABLE, r.enable);
  writel(b + GPIO_DIR, r.dir);
  writel(b + GPIO_DATA, r.data);
}
// The data register is left alone, so the pins drive whatever it already holds until
// gpio_bank_write sets a pattern.
void gpio_bank_all_outputs(int bank) {
  uint32_t b = GPIO_BANK[bank];
  writel(b + GPIO_AFSEL, 0);
  writel(b + GPIO_MASK, 0xffffffffu);
  writel(b + GPIO_ENABLE, 0xffffffffu);
  writel(b + GPIO_DIR, 0xffffffffu);
}
void gpio_bank_write(int bank, uint32_t data) { writel(GPIO_BANK[bank] + GPIO_DATA, data); }
void gpio_bank_set_func(int bank, uint32_t afsel, uint32_t last) {
  writel(GPIO_BANK[bank] + GPIO_AFSEL, afsel);
  writel(GPIO_BANK[bank] + GPIO_ENABLE, last);
}

// ---- Clock controller ----

// 27 MHz x (integer part + 1 + extra bit) x feedback divider / output divider / 2; 0 in fractional mode.
uint32_t rct_get_core_freq() {
  uint32_t ctrl = readl(RCT_PLL_CORE);
  // Callers take the zero as an ordinary frequency: the SD divider then gets its lowest value, the
  // USB PHY its fallback setting, and timer_init would load zero periods.
  if (readl(RCT_PLL_FRAC) != 0) return 0;
  // For CORE_PLL_BOOT the integer part is 15 + 1 = 16 with the extra bit clear, and both dividers
  // are 0 + 1, so the result is 27 MHz x 16 / 2 = 216 MHz. The product is kept in 64 bits because
  // large settings pass 32 bits before the division.
  uint64_t intp = ((ctrl >> 24) & 0x7f) + 1 + ((readl(RCT_PLL_EXTRA1) & PLL_EXTRA1_PLUS_ONE) ? 1 : 0);
  uint64_t fb = ((ctrl >> 12) & 0xf) + 1, out = ((ctrl >> 16) & 0xf) + 1;
  return static_cast<uint32_t>(uint64_t{RCT_REF_HZ} * intp * fb / out / 2);
}
uint32_t rct_get_dram_freq() { return rct_get_core_freq(); }
uint32_t rct_get_apb_freq() { return rct_get_core_freq() / 2; }
uint32_t rct_sys_config() { return readl(RCT_SYS_CONFIG); }
uint32_t rct_get_boot_media() { return boot_media_from_straps(rct_sys_config()); }
uint32_t rct_boot_option() { return (rct_sys_config() & STRAP_BOOT_OPTION) ? 1 : 0; }

void rct_setup_clocks() {
  set_bits(RCT_PLL_CORE, 1u << 20);
  writel(RCT_PLL_EXTRA1, 0x68300);
  writel(RCT_PLL_EXTRA0, 0x3f710000);
  writel(RCT_AUDIO_DIV, 0x10006);
  clear_bits(RCT_SOFT_RESET, 1u);
}

void rct_set_core_pll() {
  // Bit 0 is left out of the comparison because it only starts the new setting. A PLL already at
  // the boot value is not written again, so the running clock is not disturbed. The bit 20 that
  // rct_setup_clocks sets is also set in the boot value.
  if ((readl(RCT_PLL_CORE) & ~1u) != (CORE_PLL_BOOT & ~1u)) {
    // The value goes in first with bit 0 clear and then with it set, so the bit makes a 0 to 1
    // step whatever it held before.
    writel(RCT_PLL_CORE, CORE_PLL_BOOT);
    writel(RCT_PLL_CORE, CORE_PLL_BOOT | 1u);
    readl_poll_bits(RCT_PLL_LOCK, PLL_LOCKED, PLL_LOCKED, PLL_LOCK_POLLS);
  }
  if (rct_get_boot_media() & BOOT_MEDIA_PROM) writel(RCT_PAD_158, 0x7ef3);
}

void rct_set_sd_divider() {
  uint32_t hz = rct_get_core_freq();
  // Each limit is one below a round frequency, so the comparison means "at least": exactly 216 MHz
  // passes 215999999 and gets 0x0a, while 243 MHz gets 0x0b.
  uint32_t div = hz > 269999999u   ? 0x0c
                 : hz > 242999999u ? 0x0b
                 : hz > 215999999u ? 0x0a
                 : hz > 182249999u ? 0x08
                 : hz > 134999999u ? 0x06
                                   : 0x05;
  // Only the low 16 bits take the divider. Bit 24 is set and the rest of the upper half is kept.
  writel(RCT_SD_DIV, (readl(RCT_SD_DIV) & 0xffff0000u) | (1u << 24) | div);
}

void rct_peripheral_reset() {
  // Four reset bits are raised together and released together, with a wait after each step so that
  // the blocks see the reset and have time to come out of it.
  writel(RCT_PERIPH_RESET, 0xf);
  cpu_spin(DELAY_SHORT_TURNS - 1);
  writel(RCT_PERIPH_RESET, 0);
  cpu_spin(DELAY_SHORT_TURNS - 1);
}

void rct_bus_controller_setup() { clear_bits(FIO_CTRL, 1u << 1); }
void rct_flash_mode_bit1_clear() { clear_bits(FIO_CTRL, 1u << 1); }

void rct_set_usb_phy_clock() {
  uint32_t hz = rct_get_core_freq();
  if (hz == 216000000u || hz == 162000000u) {
    set_bits(RCT_USB_PHY_CTRL, 1u);
    // The two fields are a at bits 16 to 20 and b at bits 0 to 7. At 216 MHz they make 0x100012,
    // the same word the other branch writes whole; at 162 MHz they make 0x01001b, and the
    // register's other bits are kept.
    uint32_t a = hz == 216000000u ? 0x10 : 0x01, b = hz == 216000000u ? 0x12 : 0x1b;
    writel(RCT_USB_PHY_CLK, (readl(RCT_USB_PHY_CLK) & ~0x001f00ffu) | a << 16 | b);
  } else {
    writel(RCT_USB_PHY_CLK, 0x100012);
    writel(RCT_USB_PHY_CTRL, (readl(RCT_USB_PHY_CTRL) & ~0xfu) | 1u);
  }
}

void rct_usb_phy_on() { set_bits(RCT_POWER, 6u); }
void rct_usb_phy_off() { clear_bits(RCT_POWER, 6u); }
void rct_usb_phy_suspend() { set_bits(RCT_USB_PHY_CTRL, 0x20u); }
void rct_usb_phy_resume() {
  clear_bits(RCT_USB_PHY_CTRL, 0x20u);
  cpu_spin(65536);
}
// This divider of 2 is matched by RCT_REF_HZ / 2 in uart_init. If one changes without the other,
// the baud rate is wrong.
void rct_uart_clock() { writel(RCT_UART_DIV, 2); }
void rct_ir_clock() {
  writew(RCT_IR_DIV, 0x800);
  writel(RCT_APB_DIV_3C, 1);
}

void rct_reboot() {
  // Clearing bit 0 first makes the second write a 0 to 1 step even if the bit was already set. The
  // function can return to its caller, since nothing here waits for the reset to take hold.
  writel(RCT_SOFT_RESET, 0);
  writel(RCT_SOFT_RESET, 1);
}

// ---- Timers ----

void timer_init() {
  for (volatile uint32_t& t : g_ticks) t = 0;
  writel(TMR_CTRL, 0);
  for (uint32_t line : {TMR_LINE[0], TMR_LINE[1]}) {
    // Rising edge is chosen, which is why timer_isr must clear the latched edge. Timer 3's line is
    // not enabled here.
    vic_set_type(line, 0);
    vic_enable(line);
  }
  uint32_t apb = rct_get_apb_freq();
  // The periods come from the clock as it is now, so the core PLL must be set before this. At 216
  // MHz the APB runs at 108 MHz, giving 10800000 counts for 100 ms and 108000 for 1 ms.
  uint32_t reload[3] = {apb / 10, apb / 1000, 0};
  for (uint32_t n = 0; n < 3; n++) {
    uint32_t base = TMR_BASE + n * TMR_STRIDE;
    writel(base + TMR_COUNT, reload[n]);
    writel(base + TMR_RELOAD, reload[n]);
    writel(base + TMR_MATCH1, 0);
    writel(base + TMR_MATCH2, 0);
  }
  // This writes the whole control word, so only timer 1 starts. Timer 2 has its period loaded but
  // waits for timer_enable.
  writel(TMR_CTRL, TMR_CTRL_ON);
}

// An id other than 1-3 is a fault of the caller: the program stops there, as on the chip.
static uint32_t timer_shift(int id) {
  if (id < 1 || id > 3)
    for (;;) cpu_wait_for_interrupt();
  // The result is the timer's bit offset in the control word: 0, 4 or 8 for ids 1 to 3. Divided by
  // 4 it is also the index into g_ticks and the register groups.
  return 4u * uint32_t(id - 1);
}
void timer_enable(int id) {
  uint32_t s = timer_shift(id);
  // Only this timer's four bits are replaced. With timer 1 running, enabling timer 2 turns 0x05
  // into 0x55.
  writel(TMR_CTRL, (readl(TMR_CTRL) & ~(0xfu << s)) | TMR_CTRL_ON << s);
}
void timer_disable(int id) { clear_bits(TMR_CTRL, 0xfu << timer_shift(id)); }
// Only the software count is zeroed, not the hardware countdown, so the first tick after a reset
// may come sooner than a full period.
void timer_reset_count(int id) { g_ticks[timer_shift(id) / 4] = 0; }
uint32_t timer_get_count(int id) { return g_ticks[timer_shift(id) / 4]; }
void timer_free_run(int id) {
  // The timer is stopped before its counter is loaded. Reloading with all ones makes it wrap
  // modulo 2^32, so the unsigned difference of an earlier and a later timer_raw_count is the
  // elapsed count, as long as less than one full turn has passed (about 39 s at 108 MHz).
  uint32_t s = timer_shift(id), base = TMR_BASE + uint32_t(id - 1) * TMR_STRIDE;
  clear_bits(TMR_CTRL, 0xfu << s);
  writel(base + TMR_COUNT, 0xffffffffu);
  writel(base + TMR_RELOAD, 0xffffffffu);
  writel(TMR_CTRL, readl(TMR_CTRL) | TMR_CTRL_RUN << s);
}
uint32_t timer_raw_count(int id) { return readl(TMR_BASE + (timer_shift(id) / 4) * TMR_STRIDE + TMR_COUNT); }

void timer_isr(uint32_t irq_status) {
  for (uint32_t n = 0; n < 3; n++) {
    if (!(irq_status & (1u << TMR_LINE[n]))) continue;
    g_ticks[n] = g_ticks[n] + 1;
    vic_clear_edge(TMR_LINE[n]);
    return;   // one source per interrupt entry, the first set
  }
}

// ---- Console ----

void uart_init() {
  rct_uart_clock();
  uint32_t clk = RCT_REF_HZ / 2;
  // Nearest integer: up when the first decimal of the quotient is 5 or more.
  uint32_t div10 = clk * 10u / (16u * BAUD);
  // The quotient is worked out in tenths: 135000000 / 1843200 gives 73, so the divisor is 7 and
  // the 3 does not round it up.
  uint32_t div = div10 / 10 + (div10 % 10 >= 5 ? 1 : 0);
  // While DLAB is set, the data register and the one after it hold the divisor's low and high
  // bytes. Writing 8N1 last clears DLAB, and UART_DATA carries characters again.
  writel(UART_LCR, LCR_DLAB);
  writel(UART_DATA, div & 0xff);
  writel(UART_DLH, (div >> 8) & 0xff);
  writel(UART_LCR, LCR_8N1);
}

void uart_putc(char c) {
  // The wait comes before the write, so the call returns while its character is still being sent.
  // Code that stops the CPU or the clock needs uart_drain first.
  readl_poll_bits(UART_LSR, LSR_TX_EMPTY, LSR_TX_EMPTY, ~uint64_t{0});
  writel(UART_DATA, static_cast<uint8_t>(c));
}

void uart_drain() { readl_poll_bits(UART_LSR, LSR_TX_EMPTY, LSR_TX_EMPTY, ~uint64_t{0}); }

int uart_putstr(const char* s) {
  if (!s) return 0;
  int n = 0;
  for (; s[n]; n++) uart_putc(s[n]);
  return n;
}

void uart_puthex(uint32_t v) {
  for (int i = 7; i >= 0; i--) uart_putc("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
}
void uart_puthex2(uint32_t v) {
  uart_putc("0123456789abcdef"[(v >> 4) & 0xf]);
  uart_putc("0123456789abcdef"[v & 0xf]);
}

void uart_putdec(uint32_t v) {
  // The largest value printed is 1000000000; anything above shows as a question mark.
  if (v > 1000000000u) {
    uart_putc('?');
    return;
  }
  char buf[12];
  int n = 0;
  // Digits come out lowest first and are then sent in reverse, so 405 is stored as 5, 0, 4. The
  // test at the loop's end lets zero print as one digit.
  do buf[n++] = static_cast<char>('0' + v % 10);
  while ((v /= 10) != 0);
  while (n) uart_putc(buf[--n]);
}

namespace {
// Keys read ahead while a long command looked for its break key (free-running indices).
constexpr uint32_t TYPE_AHEAD = 256;
uint8_t g_ahead[TYPE_AHEAD];
// The indices are never reduced; only the array access takes them modulo 256. Their unsigned
// difference is the number of keys held, even after they wrap: 300 written and 44 read means 256
// held, a full buffer.
uint32_t g_ahead_rd = 0, g_ahead_wr = 0;
constexpr int KEY_ESCAPE = 0x1b, KEY_CTRL_C = 0x03;
}   // namespace

bool uart_rx_ready() { return g_ahead_rd != g_ahead_wr || (readl(UART_LSR) & LSR_DATA_READY) != 0; }
int uart_getc_nb() {
  // Keys read ahead are older than anything in the receiver, so they must go first to keep the
  // typing order.
  if (g_ahead_rd != g_ahead_wr) return g_ahead[g_ahead_rd++ % TYPE_AHEAD];
  return uart_rx_ready() ? static_cast<int>(readl(UART_DATA) & 0xff) : -1;
}
bool uart_break_key() {
  // The loop stops when the buffer is full, and later keys stay in the receiver until uart_getc_nb
  // makes room. A break key is consumed and never stored, while keys typed before it are kept.
  while (g_ahead_wr - g_ahead_rd < TYPE_AHEAD && (readl(UART_LSR) & LSR_DATA_READY) != 0) {
    uint8_t c = static_cast<uint8_t>(readl(UART_DATA) & 0xff);
    if (c == KEY_ESCAPE || c == KEY_CTRL_C) return true;
    g_ahead[g_ahead_wr++ % TYPE_AHEAD] = c;
  }
  return false;
}
// Waits on the line status between ticks: the receiver's status cannot change before a character
// arrives, so the wait costs the host next to nothing.
int uart_getc_timeout(uint32_t timeout_ms) {
  timer_reset_count(1);
  // Part ticks round up, so 250 ms waits for 3 ticks. A timeout of zero looks for a character once
  // and returns. Timer 1 must be running with interrupts enabled, or the wait has no end.
  uint32_t ticks = (timeout_ms + 99) / 100;
  for (;;) {
    int c = uart_getc_nb();
    if (c >= 0) return c;
    if (timer_get_count(1) >= ticks) return -1;
    readl_poll_bits(UART_LSR, LSR_DATA_READY, LSR_DATA_READY, RX_POLL_READS);
  }
}

void uart_flush_rx() {
  // This also empties the keys held by uart_break_key, not just the receiver.
  while (uart_getc_nb() >= 0) {}
}

// Sleeps between ticks: every character and every tick raises an interrupt line.
int uart_wait_break_key(uint32_t timeout_ms) {
  // Timer 2 runs only for the length of this wait, and both ways out of the loop pass the
  // timer_disable below. Keys other than Enter and Escape are read and dropped.
  timer_reset_count(2);
  timer_enable(2);
  int hit = 0;
  while (timer_get_count(2) < timeout_ms) {
    int c = uart_getc_nb();
    if (c == '\r' || c == '\n' || c == 0x1b) {
      hit = 1;
      break;
    }
    // The 1 ms tick wakes the CPU even if no key arrives, so the timeout is still checked.
    if (c < 0) cpu_wait_for_interrupt();
  }
  timer_disable(2);
  return hit;
}

int uart_getline(char* buf, int size, uint32_t timeout_s) {
  int n = 0;
  timer_reset_count(1);
  for (;;) {
    // The limit covers the whole line, not each key, and zero means no limit. On a timeout the
    // text typed so far is returned just like a finished line.
    if (timeout_s > 0 && timer_get_count(1) >= timeout_s * 10) break;
    int c = uart_getc_nb();
    if (c < 0) {
      cpu_wait_for_interrupt();
      continue;
    }
    if (c == '\r' || c == '\n') {
      uart_putstr("\r\n");
      break;
    }
    if (c == 0x08) {
      if (n > 0) {
        n--;
        uart_putstr("\b \b");
      }
      continue;
    }
    // One byte is kept for the terminator, so size must be at least 1. Characters beyond that are
    // dropped without an echo, which keeps the screen equal to the buffer.
    if (n < size - 1) {
      buf[n++] = static_cast<char>(c);
      uart_putc(static_cast<char>(c));
    }
  }
  buf[n] = 0;
  return n;
}

// ---- Memory ----

// The standard CRC-32 (zlib's, which the gzip driver links already: eight bytes at a time).
uint32_t crc32(const void* buf, size_t n) {
  uLong c = ::crc32(0, nullptr, 0);
  const Bytef* p = static_cast<const Bytef*>(buf);
  for (size_t done = 0; done < n;) {
    // zlib takes its length as a uInt, so a larger size_t is fed in pieces of at most 2^30 bytes,
    // each continuing from the last value. An empty buffer gives 0.
    const uInt piece = static_cast<uInt>(std::min<size_t>(n - done, 1u << 30));
    c = ::crc32(c, p + done, piece);
    done += piece;
  }
  return static_cast<uint32_t>(c);
}

int bld_dram_range_check(uint32_t a, uint32_t b) {
  // Both addresses must name bytes inside DRAM, so b is the last byte and not one past it. The
  // base is tested first so that the subtractions cannot wrap. The order of a and b is not
  // checked.
  bool in = a >= DRAM_BASE && b >= DRAM_BASE && a - DRAM_BASE < DRAM_SIZE && b - DRAM_BASE < DRAM_SIZE;
  return in ? 0 : -1;
}

uint8_t* phys(uint32_t addr) { return static_cast<uint8_t*>(dram_ptr(addr)); }

void delay_long() { cpu_spin(DELAY_LONG_TURNS); }
void delay_short() { cpu_spin(DELAY_SHORT_TURNS); }

// The indicator's on/off hooks are empty on this board: only the waits remain.
void board_fault_blink(int n) {
  // The waits add up to 1 + 2n long delays, so n = 3 takes seven.
  delay_long();
  for (int i = 0; i < n; i++) {
    delay_long();
    delay_long();
  }
}

void board_fault_blink_forever(int n) {
  for (;;) {
    // The gap between groups is as long as four long delays, which sets one count apart from the
    // next.
    cpu_spin(16777216);
    for (int i = 0; i < n; i++) {
      delay_long();
      delay_long();
    }
  }
}

void bld_join_words(char* dst, uint32_t size, int count, char* const* words) {
  if (size == 0) return;
  uint32_t n = 0;
  for (int i = 0; i < count; i++) {
    // The test n + 1 < size keeps a byte for the terminator. With size 7, the words "load" and
    // "x1" give "load x": the space goes in at 4, the x at 5, and the 1 is cut.
    for (const char* s = words[i]; *s && n + 1 < size; s++) dst[n++] = *s;
    if (i + 1 < count && n + 1 < size) dst[n++] = ' ';
  }
  dst[n] = 0;
}

}   // namespace boot
