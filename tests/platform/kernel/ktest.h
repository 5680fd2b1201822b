// Shared pieces of the kernel's conformance tests: a trace that tasks append to, task creation, and
// the run of a test body as the first task of a kernel on a bare board.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "io.h"
#include "kernel.h"
#include "sim.h"

inline std::string g_trace;

inline void note(const std::string& s) { g_trace += s; }

inline ID spawn(void (*fn)(VP_INT), PRI pri, VP_INT exinf = 0, bool start = true, SIZE stksz = 2048) {
  T_CTSK c{start ? TA_ACT : TA_HLNG, exinf, reinterpret_cast<FP>(fn), pri, stksz, nullptr};
  ER_ID id = acre_tsk(&c);
  EXPECT_GT(id, 0);
  return id;
}

inline STAT task_state(ID id) {
  T_RTST r{};
  EXPECT_EQ(ref_tst(id, &r), E_OK);
  return r.tskstat;
}

// Runs body as task 1 (priority 10) and the board for 'ms' of simulated time.
inline void run_kernel(void (*body)(VP_INT), uint64_t ms = 200, PRI pri = 10) {
  harness_options opt;
  opt.priority = pri;
  harness_boot(body, 0, opt);
  harness_run_ms(ms);
}

// Simulated time in microseconds.
inline uint64_t now_us() { return sim_now() / SIM_US; }
