// Runs test code as the first task of a kernel on a fresh bare board: boot, advance simulated time,
// raise test interrupts, read the captured debug prints.
//
// One board per process, so one harness_boot per test case. The tick is the kernel's 1 ms time tick:
// a board event every millisecond raises test interrupt HARNESS_TICK_INTNO, whose handler calls
// isig_tim, as the firmware's timer handler does.
#pragma once

#include <string>
#include <vector>

#include "board_stop.h"
#include "kernel.h"
#include "sim.h"

constexpr INTNO HARNESS_TICK_INTNO = 12;

struct harness_options {
  uint64_t seed = 1;
  PRI priority = 10;   // of the first task
  SIZE stksz = 4096;
  bool tick = true;
  // The board with its chip models, the tick from hardware timer 1 through the interrupt controller
  // (as the product runs it) instead of the harness's own source. Test interrupts are then the
  // controller's software-raised lines 0-31.
  bool chip_timer = false;
  bool realtime = false;
  bool debug_print = false;   // echo the captured prints on stderr
};

// Creates the board, powers it on and runs until the first task has started.
void harness_boot(void (*first_task)(VP_INT), VP_INT arg = 0, const harness_options& opt = harness_options());
board_stop_cause harness_run_for(sim_time_t duration);

// A test whose first task has not finished its body by the end of the test fails, with where the task
// waits: otherwise every check after the wait would pass by never running. A body meant to run for
// ever (a server loop, a task the test ends by other means) says so with this.
void harness_first_task_never_returns();
// Why the first task has not finished, or "" when it has (or need not). Checked at the end of every test.
std::string harness_unfinished_first_task();
// For other harnesses whose board program runs a test body as a task: watch that task (called at boot,
// from the test), and mark the body's end (called by the task when the body returns, before it parks).
void harness_watch_first_task(ID tskid);
void harness_first_task_done();
inline board_stop_cause harness_run_ms(uint64_t ms) { return harness_run_for(ms * SIM_MS); }

// Test interrupt sources, numbers 0-127 (the decoder gives the lowest pending one). Callable from tasks
// and handlers, like a register write that asserts a line: the interrupt is taken at once unless IRQ
// is masked.
void harness_raise_irq(INTNO intno);
// The same at an absolute simulated time, from a board event (bare board only).
void harness_raise_irq_at(sim_time_t when, INTNO intno);

// The console UART's output so far, and input queued for it (chip_timer boards, which have the UART).
std::string harness_console();
void harness_console_input(const std::string& text);

// Debug prints captured so far, as text.
std::vector<std::string> harness_prints();
// A formatted debug print (firmware-side tracing in tests).
void harness_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds of simulated time since the first task started.
uint64_t harness_ms();
