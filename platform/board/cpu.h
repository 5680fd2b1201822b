// The simulated ARM core: the contexts that take turns on it (exactly one holds the CPU at any instant),
// its vectors, its interrupt inputs, instruction boundaries and halting.
//
// Every kernel task runs on a host thread of its own. A thread runs firmware code only while its context
// holds the CPU; handing over is explicit (cpu_switch). When no task can run the kernel switches to the
// idle context, which advances the clock to the next event and takes interrupts; it runs on the thread
// of the context that switched to it (so a task woken by the next interrupt goes on with no host thread
// handing over to another), or on a thread of its own when it comes from the runner.
// Every context's thread is bound to the host processor the board was created on: only one runs at a
// time anyway, and a hand-off on one processor costs the least a switch between host threads can.
#pragma once

#include <cstdint>

#include "io.h"   // the firmware's part of the core: traps, halting

struct cpu_ctx;

// A new context whose host thread waits until the CPU is first switched to it, then runs entry(arg).
// entry must never return: a context ends with cpu_ctx_exit.
cpu_ctx* cpu_ctx_create(void (*entry)(void*), void* arg, const char* name);
cpu_ctx* cpu_current();
// The host processor the board's contexts are bound to, -1 when none.
int cpu_host_processor();
cpu_ctx* cpu_idle_ctx();
// Hands the CPU to 'to' and blocks until some context hands it back to the caller.
// A context that is never switched to again runs no more code, and none of its destructors run.
void cpu_switch(cpu_ctx* to);
// Hands the CPU to 'to'; the calling context is finished and its thread is parked for good.
[[noreturn]] void cpu_ctx_exit(cpu_ctx* to);

// Vectors, as the ARM core's table: the firmware (or the kernel's port) installs the handlers.
enum cpu_vector {
  CPU_VEC_RESET = 0,
  CPU_VEC_UNDEF = 1,
  CPU_VEC_SWI = 2,
  CPU_VEC_PABT = 3,
  CPU_VEC_DABT = 4,
  CPU_VEC_RESERVED = 5,
  CPU_VEC_IRQ = 6,
  CPU_VEC_FIQ = 7,
  CPU_VEC_COUNT = 8
};
// Exception state the handler sees, standing for the banked registers an ARM exception entry saves.
struct cpu_exception_info {
  int vector;
  uint32_t fault_addr;   // data abort: the address; undefined instruction: the address jumped to
  uint32_t spsr;         // status word at the time of the exception
  uint32_t lr;           // return address (an arbitrary marker on the board)
};
using cpu_vector_fn = void (*)(const cpu_exception_info* info);
void cpu_set_vector(cpu_vector vec, cpu_vector_fn fn);

// Raise the trap on the current context, as the run-time library's division helper would.
void cpu_raise_trap(int kind);

// Interrupt inputs, driven by the interrupt controller model. Level sensitive.
void cpu_set_irq_line(bool asserted);
void cpu_set_fiq_line(bool asserted);
bool cpu_in_interrupt();   // an IRQ/FIQ/exception handler is running on the current context

// An instruction boundary: fall-due events run, a pending unmasked interrupt is taken, the run limit and
// the real-time pacing are applied. Register accesses, kernel calls and cpu_relax come through here.
void cpu_boundary();

// Time the CPU spends on work the board does not model instruction by instruction: a kernel service
// costs this much, so that a loop of kernel calls lets time pass as it would on the chip.
void cpu_spend(uint64_t ps);
constexpr uint64_t CPU_KERNEL_SERVICE_PS = 500000;   // about a hundred instructions at 216 MHz

// Raising an exception from board code (bus faults, bad program stubs). Returns only when the
// firmware's handler returns.
void cpu_exception(cpu_vector vec, uint32_t fault_addr);

bool cpu_halted();
const char* cpu_halt_reason();

// Test interface: a harness that runs many inputs through one board (a fuzz target) sees every jump to
// another program and every halt of a firmware context before the board acts on it. A catcher that
// does not return (it long-jumps back into the harness's frame on the same context) takes the context
// back, and the board neither enters the program nor halts; one that returns lets the jump or halt go
// on as usual. Null catchers (the default) change nothing.
using cpu_jump_catch_fn = void (*)(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2);
using cpu_halt_catch_fn = void (*)(const char* reason);
void cpu_set_leave_catch(cpu_jump_catch_fn jump, cpu_halt_catch_fn halt);
// The jump catcher as set (board code calls it from cpu_jump).
cpu_jump_catch_fn cpu_jump_catch();
