// The tick with 50 waiting tasks: each task delays for 10 to 59 ms over and over, so the time-out
// queue holds 50 entries and a few of them end at every tick.
#include "kbench.h"

namespace {

void sleeper(VP_INT i) {
  for (;;) dly_tsk(static_cast<RELTIM>(10 + i));
}

void body(VP_INT) {
  kernel_set_dispatch_hook(count_switch);
  for (int i = 0; i < 50; ++i) {
    T_CTSK t{TA_ACT, i, reinterpret_cast<FP>(sleeper), 20 + i % 5, 1024, nullptr};
    acre_tsk(&t);
  }
  slp_tsk();
}

void BM_TickWith50WaitingTasks(benchmark::State& state) {
  bench_boot(body);
  bench_run(state, 100 * SIM_MS);
  state.counters["ticks_per_s"] = state.counters["sim_s_per_wall_s"].value * 1000.0;
}
BENCHMARK(BM_TickWith50WaitingTasks)->UseRealTime()->MinTime(1.0);

}   // namespace

BENCHMARK_MAIN();
