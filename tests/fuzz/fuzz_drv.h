// For targets of the firmware's drivers: the board is booted once for the run, its first task starts
// the memory map, the pools and the drivers, then serves the inputs (fuzz_task::run).
#pragma once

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

inline void first_task(VP_INT) { fuzz_task::start_here(start_drivers); }

// Called at every input; boots the board at the first.
inline void boot_once() {
  static bool started = false;
  if (started) return;
  drv_boot(first_task);
  for (int ms = 0; !fuzz_task::g_booted && ms < 1000; ms++) drv_run_ms(1);
  if (!fuzz_task::g_booted) __builtin_trap();
  started = true;
}

}   // namespace fuzz_drv
