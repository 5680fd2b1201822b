// Task names and run-time statistics. The hooks run with interrupts masked, inside the dispatcher
// and the interrupt entry: a few loads and adds, one timer read, no division.
#include "tskstat.h"

#include <cstring>

namespace {

// Slot tid - 1 holds the name of task tid, so ids 1 to 96 fit; an empty first byte marks a task
// without a name.
char task_name_table[TASK_NAME_SLOTS][TASK_NAME_SIZE];
tskstat_t live;
tskstat_t snap;

// The free-running down-counter the interrupt timing reads; the start-up gives the clock driver's.
tskstat_counter_fn counter;
uint32_t read_counter() { return counter ? counter() : 0; }
constexpr INTNO IRQ_TIMER_FIRST = 12;
constexpr INTNO IRQ_TIMER_LAST = 14;

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

// An unsigned sum that overflowed is smaller than the amount added: 0xFFFFFFF0 + 0x20 gives 0x10,
// below 0x20, so one wrap is counted.
void add_wrapping(uint32_t* acc, uint32_t* wraps, uint32_t amount) {
  *acc += amount;
  if (*acc < amount) (*wraps)++;
}

// A since of 0 means that no task is being timed, as after an interrupt entry. The caller must
// move since afterwards, or the same stretch is charged twice.
void charge_current() {
  if (live.since == 0) return;
  uint32_t elapsed = now_ms() - live.since;
  if (live.current < TSKSTAT_TASKS) add_wrapping(&live.task[live.current].ms, &live.task[live.current].wraps, elapsed);
}

bool is_timer_irq(INTNO irq) { return irq >= IRQ_TIMER_FIRST && irq <= IRQ_TIMER_LAST; }

ID own_id() {
  ID tid = 0;
  if (get_tid(&tid) != E_OK) return 0;
  return tid;
}

// Accumulated time is in units of 1024 ns, scaled here by unit_to_us: at 100 MHz the factor is
// 1.024, so 1,000,000 units read as 1024 ms.
uint32_t isr_ms(const tskstat_t& r, INTNO irq) {
  if (irq >= TSKSTAT_IRQS) return 0;
  return static_cast<uint32_t>(static_cast<double>(r.irq[irq].time) * r.unit_to_us / 1000.0);
}

}   // namespace

void task_name_table_clear() { memset(task_name_table, 0, sizeof task_name_table); }

// A name of 128 bytes or more is cut to 127 and always ends with its terminator, so that readers
// never run past the slot.
void task_set_name(ID tid, const char* name) {
  if (tid == 0) tid = own_id();
  if (tid < 1 || tid > TASK_NAME_SLOTS || !name) return;
  strncpy(task_name_table[tid - 1], name, TASK_NAME_SIZE - 1);
  task_name_table[tid - 1][TASK_NAME_SIZE - 1] = 0;
}

const char* task_get_name(ID tid) {
  if (tid == 0) tid = own_id();
  if (tid < 1 || tid > TASK_NAME_SLOTS || task_name_table[tid - 1][0] == 0) return "?";
  return task_name_table[tid - 1];
}

void tskstat_init(uint32_t bus_hz, tskstat_counter_fn read) {
  memset(&live, 0, sizeof live);
  counter = read;
  uint32_t mhz = bus_hz / 1000000u;
  if (mhz == 0) mhz = 1;
  live.ns_per_tick = 1000u / mhz;
  // Above 1000 MHz the division gives 0, which would then be a divisor on the next line.
  if (live.ns_per_tick == 0) live.ns_per_tick = 1;
  // The factor also makes up for the truncated ns_per_tick: at 150 MHz that is 6 instead of 6.67,
  // and the factor rises from 1.024 to about 1.138.
  live.unit_to_us = (1.0f / static_cast<float>(mhz)) / (static_cast<float>(live.ns_per_tick) / 1024.0f);
}

void tskstat_task_switch(ID new_tid, ID old_tid) {
  if (live.since != 0 && old_tid >= 0 && old_tid < TSKSTAT_TASKS) {
    uint32_t elapsed = now_ms() - live.since;
    add_wrapping(&live.task[old_tid].ms, &live.task[old_tid].wraps, elapsed);
  }
  // A negative id becomes a huge unsigned value, which the bound test in charge_current turns
  // away.
  live.current = static_cast<uint32_t>(new_tid);
  live.since = now_ms();
}

void tskstat_isr_enter(INTNO irq) {
  if (is_timer_irq(irq) || irq >= TSKSTAT_IRQS) return;
  live.irq[irq].count++;
  charge_current();
  // The interrupted task has been paid up to here; zero stops its clock until tskstat_isr_exit
  // restarts it, so it is not charged for the handler.
  live.since = 0;
  live.irq[irq].start = read_counter();
}

void tskstat_isr_exit(INTNO irq) {
  if (is_timer_irq(irq) || irq >= TSKSTAT_IRQS) return;
  live.since = now_ms();
  // The counter runs down, so the earlier reading is the larger one.
  uint32_t ticks = live.irq[irq].start - read_counter();
  // The product needs 64 bits: at 10 ns a tick it passes 32 bits after about 429 million ticks.
  // The remainder is dropped, so 102 ticks (1020 ns) add 0.
  uint32_t units = static_cast<uint32_t>((static_cast<uint64_t>(ticks) * live.ns_per_tick) / 1024u);
  add_wrapping(&live.irq[irq].time, &live.irq[irq].wraps, units);
}

void tskstat_snapshot() { snap = live; }

// Only the live sums are cleared; the running task, its start time, the scale and the last
// snapshot stay.
void tskstat_reset() {
  memset(live.task, 0, sizeof live.task);
  memset(live.irq, 0, sizeof live.irq);
}

// An id out of range leaves *ms untouched, whereas the interrupt readers below store 0, so callers
// should preset it.
void tskstat_get_task_time_live(ID tid, uint32_t* ms) {
  if (tid >= 0 && tid < TSKSTAT_TASKS) *ms = live.task[tid].ms;
}
void tskstat_get_task_time(ID tid, uint32_t* ms) {
  if (tid >= 0 && tid < TSKSTAT_TASKS) *ms = snap.task[tid].ms;
}
void tskstat_get_isr_time(INTNO irq, uint32_t* ms) { *ms = isr_ms(snap, irq); }
void tskstat_get_isr_time_live(INTNO irq, uint32_t* ms) { *ms = isr_ms(live, irq); }
uint32_t tskstat_get_isr_count(INTNO irq) { return irq < TSKSTAT_IRQS ? snap.irq[irq].count : 0; }
uint32_t tskstat_get_isr_count_live(INTNO irq) { return irq < TSKSTAT_IRQS ? live.irq[irq].count : 0; }
const tskstat_t* tskstat_live() { return &live; }
