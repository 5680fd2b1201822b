// Task switching: two tasks hand a semaphore back and forth, 1000 round trips per simulated
// millisecond (kernel calls cost no simulated time; the batch ends in a 1 ms delay).
#include "kbench.h"

namespace {

ID g_ping, g_pong;

void pong(VP_INT) {
  for (;;) {
    wai_sem(g_pong);
    sig_sem(g_ping);
  }
}

void ping(VP_INT) {
  kernel_set_dispatch_hook(count_switch);
  T_CSEM c{TA_TFIFO, 0, 1};
  g_ping = acre_sem(&c);
  g_pong = acre_sem(&c);
  T_CTSK t{TA_ACT, 0, reinterpret_cast<FP>(pong), 10, 2048, nullptr};
  acre_tsk(&t);
  for (;;) {
    for (int i = 0; i < 1000; ++i) {
      sig_sem(g_pong);
      wai_sem(g_ping);
    }
    dly_tsk(1);
  }
}

void BM_SemaphorePingPong(benchmark::State& state) {
  bench_boot(ping);
  bench_run(state, 2 * SIM_MS);
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
