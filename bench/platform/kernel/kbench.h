// Shared by the kernel's benchmark programs: the board is booted once per process with the scenario's
// first task; each benchmark iteration runs the board for a slice of simulated time. Every program
// reports the task switches per wall second and the simulated seconds per wall second.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

#include "harness.h"

inline uint64_t g_switches = 0;

inline void count_switch(ID, ID) { g_switches++; }

inline void bench_boot(void (*first_task)(VP_INT), bool realtime = false) {
  static bool booted = false;
  if (booted) return;
  booted = true;
  harness_options opt;
  opt.realtime = realtime;
  harness_boot(first_task, 0, opt);
}

// Runs 'slice' of simulated time per iteration and sets the rate counters.
inline void bench_run(benchmark::State& state, sim_time_t slice) {
  uint64_t switches0 = g_switches;
  sim_time_t sim0 = sim_now();
  auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) harness_run_for(slice);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  double sim = static_cast<double>(sim_now() - sim0) / static_cast<double>(SIM_S);
  state.counters["switches_per_s"] = static_cast<double>(g_switches - switches0) / wall;
  state.counters["sim_s_per_wall_s"] = sim / wall;
}
