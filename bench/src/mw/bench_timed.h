// The simulated time a step of a camera run takes, beside the wall-clock time it took.
#pragma once

#include <chrono>

#include "sim.h"

struct bench_timed {
  sim_time_t sim = 0;
  double wall_s = 0;
  double sim_ms() const { return static_cast<double>(sim) / 1e6; }
  double sim_per_wall() const { return static_cast<double>(sim) / 1e9 / wall_s; }
};

template <typename F>
bench_timed bench_time_of(F f) {
  sim_time_t t0 = sim_now();
  auto w0 = std::chrono::steady_clock::now();
  f();
  bench_timed r;
  r.sim = sim_now() - t0;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return r;
}
