// Task names, kept in a table indexed by task id, and the run-time statistics that the kernel's
// dispatcher and the interrupt entry feed: run time per task, count and duration per interrupt.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int TASK_NAME_SLOTS = 96;
constexpr int TASK_NAME_SIZE = 128;
constexpr int TSKSTAT_TASKS = 97;
constexpr int TSKSTAT_IRQS = 128;

void task_name_table_clear();
void task_set_name(ID tid, const char* name);
const char* task_get_name(ID tid);

struct tskstat_acc {
  uint32_t wraps;
  uint32_t ms;
};
struct tskstat_irq {
  uint32_t start;
  uint32_t wraps;
  uint32_t time;
  uint32_t count;
};
struct tskstat_t {
  uint32_t current;
  uint32_t since;
  tskstat_acc task[TSKSTAT_TASKS];
  tskstat_irq irq[TSKSTAT_IRQS];
  uint32_t ns_per_tick;
  float unit_to_us;
};

// The time base of the interrupt timing: the bus clock and a free-running down-counter at that clock,
// both the clock driver's, which the start-up passes in (the system core sits below the drivers). With
// no counter the interrupt times read 0.
using tskstat_counter_fn = uint32_t (*)();
void tskstat_init(uint32_t bus_hz, tskstat_counter_fn read_counter);
void tskstat_task_switch(ID new_tid, ID old_tid);
void tskstat_isr_enter(INTNO irq);
void tskstat_isr_exit(INTNO irq);
void tskstat_snapshot();
void tskstat_reset();
void tskstat_get_task_time_live(ID tid, uint32_t* ms);
void tskstat_get_task_time(ID tid, uint32_t* ms);
void tskstat_get_isr_time(INTNO irq, uint32_t* ms);
void tskstat_get_isr_time_live(INTNO irq, uint32_t* ms);
uint32_t tskstat_get_isr_count(INTNO irq);
uint32_t tskstat_get_isr_count_live(INTNO irq);
// The live record, for reports.
const tskstat_t* tskstat_live();
