// A busy register poll: one task reads a word without end; every read is a bus access of simulated
// time and an instruction boundary, and the 1 ms tick keeps interrupting it.
#include "io.h"
#include "kbench.h"

namespace {

uint64_t g_reads = 0;

void poller(VP_INT) {
  kernel_set_dispatch_hook(count_switch);
  for (;;) {
    (void)readl(DRAM_BASE);
    g_reads++;
  }
}

void BM_BusyRegisterPoll(benchmark::State& state) {
  bench_boot(poller);
  uint64_t reads0 = g_reads;
  bench_run(state, SIM_MS);
  state.counters["reads_per_s"] =
      benchmark::Counter(static_cast<double>(g_reads - reads0), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BusyRegisterPoll)->UseRealTime()->MinTime(1.0);

}   // namespace

BENCHMARK_MAIN();
