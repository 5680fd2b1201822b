// For targets of the firmware's drivers: the board is booted once for the run, its first task starts
// the memory map, the pools and the drivers, then serves the inputs (fuzz_task::run).
#pragma once

#include <cstdlib>

#include "drv_harness.h"
#include "fuzz_task.h"
#include "src/drivers/soc/rct.h"
#include "src/system/memmap.h"

namespace fuzz_drv {

inline void start_drivers() {
  mem_map_init();
  mem_pools_init();
  drivers_init();
}

inline void (*g_setup)() = start_drivers;
inline void first_task(VP_INT) { fuzz_task::start_here(g_setup); }

// Called at every input; boots the board at the first. setup runs in the job task before the first
// job (the drivers' start, or a target's own start of what it stands on).
inline void boot_once(void (*setup)() = start_drivers) {
  static bool started = false;
  if (started) return;
  g_setup = setup;
  drv_boot(first_task);
  for (int ms = 0; !fuzz_task::g_booted && ms < 1000; ms++) drv_run_ms(1);
  if (!fuzz_task::g_booted) __builtin_trap();
  started = true;
}

// FUZZ_TRACE=1 in the environment: a target prints what each input did.
inline bool tracing() {
  static const bool on = getenv("FUZZ_TRACE") != nullptr;
  return on;
}

// Runs job(arg) as one input on the board, booted at the first with setup.
inline void run_input(void (*setup)(), void (*job)(const void*), const void* arg) {
  boot_once(setup);
  fuzz_task::run(nullptr, job, arg);
}

}   // namespace fuzz_drv
