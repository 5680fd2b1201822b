// Task switching: two tasks hand a semaphore back and forth, 1000 round trips per simulated
// millisecond (kernel calls cost no simulated time; the batch ends in a 1 ms delay). Beside it, in the
// same run, the floor: two bare host threads on one processor handing a futex word to each other, the
// least a switch between two host threads can cost (the board keeps one host thread per task).
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

// The word's owner waits while it holds 'other'; the hand-off stores the next owner and wakes it.
void futex_wait(std::atomic<int>* w, int v) { syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0); }
void futex_wake(std::atomic<int>* w) { syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void pin_here(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void BM_FutexHandOffFloor(benchmark::State& state) {
  std::atomic<int> turn{0};
  std::atomic<bool> stop{false};
  int cpu = sched_getcpu();
  std::thread other([&] {
    pin_here(cpu);
    for (;;) {
      while (turn.load() != 1) futex_wait(&turn, 0);
      if (stop.load()) return;
      turn.store(0);
      futex_wake(&turn);
    }
  });
  pin_here(cpu);
  uint64_t switches = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; i++) {
      turn.store(1);
      futex_wake(&turn);
      while (turn.load() != 0) futex_wait(&turn, 1);
      switches += 2;
    }
  }
  stop.store(true);
  turn.store(1);
  futex_wake(&turn);
  other.join();
  state.counters["switches_per_s"] = benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FutexHandOffFloor)->UseRealTime()->MinTime(1.0);

}   // namespace

BENCHMARK_MAIN();
