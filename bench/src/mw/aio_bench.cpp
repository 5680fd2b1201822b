// A recording through the asynchronous banked file stream (512 KiB in four banks, as start-up sets
// it) onto a class-10 SD card model holding a FAT32 volume: the writer copies frames of varying size
// into the banks while the instance's task writes full banks to the card. Reports simulated MB/s
// against the card's rated 10 MB/s (the goal is at least 90%) and host CPU seconds per simulated GB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "mw_card.h"
#include "sim.h"
#include "src/mw/mw_streams.h"

namespace {

constexpr uint32_t TOTAL_MB = 256;
constexpr double RATED_MBPS = 10.0;

void BM_AsyncStreamToCardClass10(benchmark::State& state) {
  std::string card = mw_make_card("bench_card.img", 1024);
  if (card.empty()) {
    state.SkipWithError("mkfs.fat failed");
    return;
  }
  std::vector<uint8_t> frame = mw_pattern(200000, 1);
  uint64_t elapsed_ns = 0, written = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    mw_insert_card(card);
    clock_t c0 = clock();
    bool ok = mw_run_camera(
        [&] {
          const mw_stream_ops_t* ops = mw_stream(mw_ids.str_aio);
          mw_stream_ctx_t* ctx = mw_stream_get_context();
          if (ops->open(ctx, u"d:\\Bench.mov", u"w") != 0) return;
          sim_time_t t0 = sim_now();
          for (uint64_t i = 0; written < uint64_t{TOTAL_MB} << 20; i++) {
            auto n = static_cast<int32_t>(40000 + (i * 7919) % 150000);
            if (ops->write(ctx, n, frame.data()) != n) return;
            written += static_cast<uint64_t>(n);
          }
          ops->close(ctx);
          ops->func(MW_STREAM_SPECIAL + 0x01, 0);   // until the last bank is on the card
          elapsed_ns = sim_now() - t0;
        },
        600000);
    cpu_s = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
    if (!ok || elapsed_ns == 0) state.SkipWithError("the recording failed");
  }
  double mbps = static_cast<double>(written) / 1e6 / (static_cast<double>(elapsed_ns) / 1e9);
  state.counters["sim_MBps"] = mbps;
  state.counters["rated_MBps"] = RATED_MBPS;
  state.counters["of_rated"] = mbps / RATED_MBPS;
  state.counters["cpu_s_per_sim_GB"] = cpu_s / (static_cast<double>(written) / (1u << 30));
}
BENCHMARK(BM_AsyncStreamToCardClass10)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
