// An idle kernel: every task waits and only the 1 ms tick happens. As fast as possible the clock
// jumps from tick to tick; the goal is at least 500 simulated seconds per wall second.
#include "kbench.h"

namespace {

void body(VP_INT) {
  kernel_set_dispatch_hook(count_switch);
  slp_tsk();
}

void BM_IdleKernelAsFastAsPossible(benchmark::State& state) {
  bench_boot(body);
  bench_run(state, SIM_S);
}
BENCHMARK(BM_IdleKernelAsFastAsPossible)->UseRealTime()->MinTime(2.0);

}   // namespace

BENCHMARK_MAIN();
