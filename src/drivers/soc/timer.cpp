// The system tick on hardware timer 1, timers 2 and 3 for the statistics and the image pipeline, and
// the clock-change list that keeps the tick at 1 ms when the core clock changes.
#include <initializer_list>

#include "cpu_irq.h"
#include "io.h"
#include "irq.h"
#include "rct.h"

namespace {

// Timer registers (page 0x7000b000): timer n at 0x10 x (n - 1), then the shared control register.
constexpr uint32_t TIMER_BASE = 0x7000b000u;
constexpr uint32_t TIMER1 = TIMER_BASE + 0x00;
constexpr uint32_t TIMER2 = TIMER_BASE + 0x10;
constexpr uint32_t TIMER3 = TIMER_BASE + 0x20;
constexpr uint32_t TIMER_COUNTER = 0x0;
constexpr uint32_t TIMER_RELOAD = 0x4;
constexpr uint32_t TIMER_MATCH1 = 0x8;
constexpr uint32_t TIMER_MATCH2 = 0xc;
constexpr uint32_t TIMER_CTRL = TIMER_BASE + 0x30;
constexpr uint32_t TIMER1_ENABLE_IRQ = 0x5;   // timer 1: enabled, interrupt on underflow
constexpr uint32_t TIMER2_ENABLE = 1u << 4;
constexpr uint32_t TIMER3_ENABLE = 1u << 8;
// Each timer's four-bit field: bit 0 enables it, bit 2 interrupts when it runs down.
constexpr uint32_t TIMER23_IRQ_BITS = (1u << 6) | (1u << 10);

constexpr uint32_t LINE_TIMER1 = 12, LINE_TIMER2 = 13, LINE_TIMER3 = 14;
constexpr uint32_t TICKS_PER_SECOND = 1000;
constexpr int CLK_CHANGE_SLOTS = 8;

// A null callback marks a free slot; mask selects the events the callback is called for.
struct clk_change_slot {
  clk_change_fn callback;
  uintptr_t arg;
  uint32_t mask;
};

struct timer_state {
  // Advanced once per 1 ms tick in tick_handler; being 32 bits wide, it wraps to 0 after about
  // 49.7 days.
  uint32_t ticks = 0;
  // Index 0 belongs to timer 2 and index 1 to timer 3.
  ID flags[2] = {0, 0};
  clk_change_slot slots[CLK_CHANGE_SLOTS] = {};
};
timer_state g_timer;

// The timer counts at half the core clock, so 240 MHz gives 240000000 / 2 / 1000 = 120000 counts
// per tick. The counter is written as well as the reload value, so the period in progress already
// uses the new rate.
void load_tick(uint32_t core_hz) {
  uint32_t count = core_hz / 2 / TICKS_PER_SECOND;
  writel(TIMER1 + TIMER_COUNTER, count);
  writel(TIMER1 + TIMER_RELOAD, count);
  writel(TIMER1 + TIMER_MATCH1, 0);
  writel(TIMER1 + TIMER_MATCH2, 0);
}

// The edge is cleared before isig_tim, so that an edge arriving during the kernel's tick work is
// not wiped with the old one.
void tick_handler(INTNO) {
  vic_disable(LINE_TIMER1);
  g_timer.ticks++;
  vic_clear_edge(LINE_TIMER1);
  isig_tim();
  vic_enable(LINE_TIMER1);
}

// Shared by timers 2 and 3: the line number picks the flag, and bit 0 of it wakes the waiter.
void timer_flag_handler(INTNO line) {
  vic_disable(line);
  vic_clear_edge(line);
  iset_flg(g_timer.flags[line == LINE_TIMER2 ? 0 : 1], 1);
  vic_enable(line);
}

void timer_tick_clock_changed(uintptr_t, uint32_t, uint32_t core_hz) { load_tick(core_hz); }

void clear_timer(uint32_t base) {
  for (uint32_t off : {TIMER_COUNTER, TIMER_RELOAD, TIMER_MATCH1, TIMER_MATCH2}) writel(base + off, 0);
}

// Public ids are shifted by one: id 1 is timer 2 and id 2 is timer 3. Timer 1 cannot be reached,
// which protects the system tick. On false the outputs stay unset.
bool timer_regs(int id, uint32_t* base, uint32_t* enable_bit) {
  if (id == 1) {
    *base = TIMER2;
    *enable_bit = TIMER2_ENABLE;
    return true;
  }
  if (id == 2) {
    *base = TIMER3;
    *enable_bit = TIMER3_ENABLE;
    return true;
  }
  return false;
}

}   // namespace

// Needs a valid core clock from rct. Handlers are defined before any line is enabled, and the tick
// runs before timers 2 and 3 are prepared.
void timer_init() {
  T_DINH tick{TA_HLNG, reinterpret_cast<FP>(tick_handler)};
  T_DINH flag{TA_HLNG, reinterpret_cast<FP>(timer_flag_handler)};
  def_inh(LINE_TIMER1, &tick);
  def_inh(LINE_TIMER2, &flag);
  def_inh(LINE_TIMER3, &flag);
  vic_disable(LINE_TIMER1);

  writel(TIMER_CTRL, 0);
  load_tick(rct_get_core_freq());
  writel(TIMER_CTRL, TIMER1_ENABLE_IRQ);
  vic_make_rising_edge(LINE_TIMER1);
  vic_enable(LINE_TIMER1);

  T_CFLG cflg{TA_CLR, 0};
  g_timer.flags[0] = acre_flg(&cflg);
  g_timer.flags[1] = acre_flg(&cflg);

  vic_disable(LINE_TIMER2);
  vic_disable(LINE_TIMER3);
  clear_timer(TIMER2);
  clear_timer(TIMER3);
  // Keeps timer 1's bits and adds only the interrupt bits; timers 2 and 3 stay stopped until
  // timer_enable.
  writel(TIMER_CTRL, readl(TIMER_CTRL) | TIMER23_IRQ_BITS);
  vic_make_rising_edge(LINE_TIMER2);
  vic_make_rising_edge(LINE_TIMER3);
  vic_enable(LINE_TIMER2);
  vic_enable(LINE_TIMER3);

  clk_change_register(timer_tick_clock_changed, 0, CLK_CHANGE_CORE);
}

int timer_enable(int id) {
  uint32_t base, bit;
  if (!timer_regs(id, &base, &bit)) return -1;
  // The control register is shared by all three timers, so the read-modify-write must not be
  // interrupted by another change to it.
  uint32_t s = cpu_irq_save();
  writel(TIMER_CTRL, readl(TIMER_CTRL) | bit);
  cpu_irq_restore(s);
  return 0;
}

// Clears only the enable bit; the interrupt bit stays set for the next timer_enable.
int timer_disable(int id) {
  uint32_t base, bit;
  if (!timer_regs(id, &base, &bit)) return -1;
  uint32_t s = cpu_irq_save();
  writel(TIMER_CTRL, readl(TIMER_CTRL) & ~bit);
  cpu_irq_restore(s);
  return 0;
}

uint32_t timer_read(int id) {
  uint32_t base, bit;
  if (!timer_regs(id, &base, &bit)) return 0;
  return readl(base + TIMER_COUNTER);
}

// Loads the timer without starting it; count is the first period and reload the following ones.
int timer_set(int id, uint32_t count, uint32_t reload) {
  uint32_t base, bit;
  if (!timer_regs(id, &base, &bit)) return -1;
  writel(base + TIMER_COUNTER, count);
  writel(base + TIMER_RELOAD, reload);
  return 0;
}

ID timer_flag_id(int n) { return n == 1 || n == 2 ? g_timer.flags[n - 1] : 0; }
uint32_t timer_tick_count() { return g_timer.ticks; }

// Takes the first free slot, and returns -1 for a null callback or when all 8 are taken. A
// callback registered twice is called twice.
int clk_change_register(clk_change_fn callback, uintptr_t arg, uint32_t mask) {
  if (!callback) return -1;
  for (clk_change_slot& s : g_timer.slots) {
    if (!s.callback) {
      s = clk_change_slot{callback, arg, mask};
      return 0;
    }
  }
  return -1;
}

// Runs the callbacks in slot order in the caller's context. For CLK_CHANGE_CORE, value must be the
// new core clock in Hz, as load_tick divides it directly.
void clk_change_notify(uint32_t events, uint32_t value) {
  for (const clk_change_slot& s : g_timer.slots)
    if (s.callback && (s.mask & events)) s.callback(s.arg, events, value);
}
