// Sequential and random 4 KB writes and reads through nftl_api_write / nftl_api_read on the stg
// partition of the default chip, as drive a:'s file system issues them: simulated MB/s of each
// pattern and host CPU seconds per simulated MB moved. The drivers and the NAND host run on the
// board's controller and chip models, so the chip's page, program and erase times set the pace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "nand_stack.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/system/memmap.h"
#include "sim.h"

namespace {

constexpr uint32_t CHUNK = 8;   // 4 KB in sectors
constexpr uint32_t SEQ_MB = 8;
constexpr uint32_t RANDOM_OPS = 512;
constexpr uint32_t RANDOM_SPAN = 16384;   // sectors (8 MB) the random pattern ranges over

struct phase {
  const char* name;
  double sim_s = 0, cpu_s = 0, mb = 0;
};
enum { SEQ_WRITE, SEQ_READ, RAND_WRITE, RAND_READ, PHASES };
phase g_phase[PHASES] = {{"seq_write"}, {"seq_read"}, {"rand_write"}, {"rand_read"}};
int g_failures = 0;

template <typename F>
void timed(phase& p, uint32_t bytes, F&& body) {
  sim_time_t t0 = sim_now();
  clock_t c0 = clock();
  body();
  p.cpu_s += double(clock() - c0) / CLOCKS_PER_SEC;
  p.sim_s += double(sim_now() - t0) / 1e9;
  p.mb += bytes / 1e6;
}

void worker() {
  if (nftl_api_init(NFTL_STG, NFTL_MODE_TABLE_AREA) != 0) {
    g_failures++;
    return;
  }
  void *aligned = nullptr, *raw = nullptr;
  if (get_align_buf(&aligned, &raw, CHUNK * 512, 32, 1) != 0) {
    g_failures++;
    return;
  }
  auto* buf = static_cast<uint8_t*>(aligned);
  for (uint32_t i = 0; i < CHUNK * 512; i++) buf[i] = uint8_t(i * 13 + 7);
  uint32_t seq = SEQ_MB * 2048;
  timed(g_phase[SEQ_WRITE], seq * 512, [&] {
    for (uint32_t s = 0; s < seq; s += CHUNK) g_failures += nftl_api_write(NFTL_STG, buf, s, CHUNK) != 0;
  });
  timed(g_phase[SEQ_READ], seq * 512, [&] {
    for (uint32_t s = 0; s < seq; s += CHUNK) g_failures += nftl_api_read(NFTL_STG, buf, s, CHUNK) != 0;
  });
  std::mt19937 rng(1);
  std::vector<uint32_t> at(RANDOM_OPS);
  for (uint32_t& a : at) a = rng() % (RANDOM_SPAN / CHUNK) * CHUNK;
  timed(g_phase[RAND_WRITE], RANDOM_OPS * CHUNK * 512, [&] {
    for (uint32_t a : at) g_failures += nftl_api_write(NFTL_STG, buf, a, CHUNK) != 0;
  });
  timed(g_phase[RAND_READ], RANDOM_OPS * CHUNK * 512, [&] {
    for (uint32_t a : at) g_failures += nftl_api_read(NFTL_STG, buf, a, CHUNK) != 0;
  });
  rel_align_buf(raw, 1);
}

void BM_NftlStg4K(benchmark::State& state) {
  for (auto _ : state)
    if (!nand_stack_run(worker)) g_failures++;
  if (g_failures) {
    state.SkipWithError("transfers failed");
    return;
  }
  double cpu = 0, mb = 0;
  for (const phase& p : g_phase) {
    state.counters[std::string(p.name) + "_sim_MBps"] = p.mb / p.sim_s;
    cpu += p.cpu_s;
    mb += p.mb;
  }
  state.counters["cpu_s_per_sim_MB"] = cpu / mb;
}
BENCHMARK(BM_NftlStg4K)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
