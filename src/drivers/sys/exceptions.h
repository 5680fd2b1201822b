// Exceptions and traps: the handlers of the six CPU exceptions, the floating-point trap set-up and
// signal handler, the integer and floating-point division-by-zero traps, the register dump and the
// frame-pointer backtrace. Every handler but the reset one reports, flushes the print ring and halts
// with IRQ masked; only the hardware watchdog brings the system back.
#pragma once

#include <cstdint>

// Register snapshot: r0-r12, sp, lr, pc, cpsr.
struct cpu_regs {
  uint32_t r[13];
  uint32_t sp;
  uint32_t lr;
  uint32_t pc;
  uint32_t cpsr;
};

// Snapshot areas, one per cause.
enum exc_cause {
  EXC_CAUSE_UNDEF = 0,
  EXC_CAUSE_SWI,
  EXC_CAUSE_PABT,
  EXC_CAUSE_DABT,
  EXC_CAUSE_RESERVED,
  EXC_CAUSE_DIV0,
  EXC_CAUSE_FP_DIV0,
  EXC_CAUSES
};
const cpu_regs* exc_snapshot(int cause);

// Floating-point trap codes of the signal handler.
constexpr uint32_t FP_TRAP_INVALID = 0x04000000u;
constexpr uint32_t FP_TRAP_DIV_BY_ZERO = 0x08000000u;
constexpr uint32_t FP_TRAP_OVERFLOW = 0x10000000u;
constexpr uint32_t FP_TRAP_UNDERFLOW = 0x20000000u;
constexpr uint32_t FP_TRAP_INEXACT = 0x40000000u;

// Only the divide-by-zero trap of the calling task's floating-point unit is enabled (tasks created by
// it afterwards inherit the setting).
void fp_traps_init();
void exc_handlers_init();
[[noreturn]] void sigfpe_handler(int sig, uint32_t code);
// Entered from the run-time library's integer division and the floating-point library's division when
// the divisor is 0.
[[noreturn]] void div0_trap();
[[noreturn]] void fp_div0_trap();

// One access at an address the operator names (the shell's memory and register commands). A data abort
// there is the operator's mistake, not the system's: the handler records it and the access returns
// instead of halting. False when the access aborted (a read then gives 0). Task context only; the CPU
// is locked for the one access, so no other code can run while the probe is armed.
bool exc_probe_read(uint32_t addr, int size, uint32_t* value);
bool exc_probe_write(uint32_t addr, int size, uint32_t value);

void cpu_regs_dump(const cpu_regs* regs);
void backtrace_fp(uint32_t fp, uint32_t cpsr);
void backtrace_regs(const cpu_regs* regs);
const char* cpu_mode_name(uint32_t mode, char* buf, int size);
