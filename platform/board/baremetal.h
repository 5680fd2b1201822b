// What a program running without the kernel (the bootstrap, the boot loader, the flash programmer)
// needs of the core beyond io.h: counted busy loops, the wait-for-interrupt instruction and its own
// exception vectors. Like io.h, the firmware may include it.
#pragma once

#include <cstdint>

#include "io.h"

// A counted busy loop of 'turns' turns (a decrement and a branch, three core cycles at 216 MHz each):
// their time passes, with the events and interrupts that fall due on the way taken as they would be,
// but the host does not make each turn.
void cpu_spin(uint64_t turns);
constexpr uint64_t CPU_SPIN_TURN_PS = 13889;

// The core's wait-for-interrupt: the CPU sleeps until an interrupt line is raised (taken at once when
// unmasked) and the clock goes straight to the next event.
void cpu_wait_for_interrupt();

// The exception vectors, numbered as the ARM vector table's slots (the kernel installs the main
// program's own). The handler gets its slot's number; an IRQ handler returns to the interrupted code.
enum : int {
  IO_VEC_UNDEF = 1,
  IO_VEC_SWI = 2,
  IO_VEC_PABT = 3,
  IO_VEC_DABT = 4,
  IO_VEC_RESERVED = 5,
  IO_VEC_IRQ = 6,
  IO_VEC_FIQ = 7
};
using io_vector_fn = void (*)(int vector);
void cpu_install_vector(int vector, io_vector_fn fn);
