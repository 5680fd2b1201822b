// The idle kernel on the whole chip's models, its tick from hardware timer 1 through the interrupt
// controller as the product runs it; the goal is the same 500 simulated seconds per wall second.
#include "kbench.h"

namespace {

void body(VP_INT) {
  kernel_set_dispatch_hook(count_switch);
  slp_tsk();
}

void BM_IdleKernelOnTheChipTimer(benchmark::State& state) {
  static bool booted = false;
  if (!booted) {
    booted = true;
    harness_options opt;
    opt.chip_timer = true;
    harness_boot(body, 0, opt);
  }
  bench_run(state, SIM_S);
}
BENCHMARK(BM_IdleKernelOnTheChipTimer)->UseRealTime()->MinTime(2.0);

}   // namespace

BENCHMARK_MAIN();
