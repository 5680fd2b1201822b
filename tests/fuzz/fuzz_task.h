// Runs a fuzz target's work in a kernel task, for the readers that call the kernel (memory pools,
// waits): one bare board is booted for the whole run, and each input is handed to its first task.
#pragma once

#include "board_prints.h"
#include "harness.h"
#include "io.h"
#include "kernel.h"
#include "src/system/memmap.h"

namespace fuzz_task {

inline void (*g_job)(const void*) = nullptr;
inline const void* g_arg = nullptr;
inline void (*g_setup)() = nullptr;

inline void task_main(VP_INT) {
  if (g_setup) g_setup();
  // Serves every input of the run: the run ends with the process, never with this task.
  harness_first_task_never_returns();
  for (;;) {
    if (g_job) {
      board_debug_clear_lines();   // the prints of one input, not of the whole run
      g_job(g_arg);
      g_job = nullptr;
    }
    dly_tsk(1);
  }
}

// Pool 1, the cached heap the shell and the storage layers take their buffers from.
constexpr uint32_t POOL1_BASE = 0xc1000000;
constexpr SIZE POOL1_SIZE = 4 * 1024 * 1024;

inline void make_pool1() {
  T_CMPL pk{};
  pk.mplatr = TA_TFIFO;
  pk.mplsz = POOL1_SIZE;
  pk.mpl = dram_ptr(POOL1_BASE);
  cre_mpl(1, &pk);
}

// The firmware's own memory map and pools (pool 1 among them), for readers that take buffers the
// firmware's way.
inline void firmware_pools() {
  mem_map_init();
  mem_pools_init();
}

inline SIZE pool1_free() {
  T_RMPL r{};
  ref_mpl(1, &r);
  return r.fmplsz;
}

inline bool g_booted = false;

// For a target whose test bench boots the board itself: called in the bench's first task, starts the
// task that runs the jobs (at the same priority, after setup) on that board.
inline void start_here(void (*setup)()) {
  g_setup = setup;
  T_CTSK t{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(task_main), 10, 64 * 1024, nullptr};
  if (acre_tsk(&t) <= 0) __builtin_trap();
  g_booted = true;
}

// Runs job(arg) in the task; the board is booted at the first call, and setup runs first in the task.
// A job that does not end within limit_ms of simulated time (10 s unless told) is a hang.
inline void run(void (*setup)(), void (*job)(const void*), const void* arg, int limit_ms = 10000) {
  if (!g_booted) {
    g_setup = setup;
    harness_options opt;
    opt.stksz = 64 * 1024;
    harness_boot(task_main, 0, opt);
    g_booted = true;
  }
  g_arg = arg;
  g_job = job;
  for (int ms = 0; g_job && ms < limit_ms; ms++) harness_run_ms(1);
  if (g_job) __builtin_trap();
  g_arg = nullptr;   // the caller's record ends with its call
}

}   // namespace fuzz_task
