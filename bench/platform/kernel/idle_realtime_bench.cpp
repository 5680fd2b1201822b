// An idle kernel in real-time mode: the clock is paced to the wall clock; the goal is to stay within
// 1% of it (sim_s_per_wall_s between 0.99 and 1.01).
#include "kbench.h"

namespace {

void body(VP_INT) {
  kernel_set_dispatch_hook(count_switch);
  slp_tsk();
}

void BM_IdleKernelRealTime(benchmark::State& state) {
  bench_boot(body, true);
  bench_run(state, 500 * SIM_MS);
}
BENCHMARK(BM_IdleKernelRealTime)->UseRealTime()->Iterations(6);

}   // namespace

BENCHMARK_MAIN();
