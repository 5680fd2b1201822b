// Sustained sequential writing through the block driver's file-system path onto a class-10 card
// model: simulated MB/s against the card's rated speed (the goal is at least 90% of it) and host CPU
// seconds per simulated GB written.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "chips/sdcard.h"
#include "io.h"
#include "sd_bench.h"
#include "sdmmc.h"
#include "sdprf.h"

namespace {

constexpr uint32_t BUF = 0xc0400000u;      // 512 KB aligned
constexpr uint32_t CHUNK_SECTORS = 1024;   // one 512 KB stream bank per write
constexpr uint32_t TOTAL_MB = 64;
constexpr double RATED_MBPS = 10.0;

void BM_SequentialWriteClass10(benchmark::State& state) {
  char tmpl[] = "/tmp/sd_seqwrite.XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl;
  sdcard_options opt;
  opt.size = 4ull << 30;
  opt.speed_class = 10;
  sdcard_insert(0, dir + "/card.img", SDCARD_SDHC, opt);
  sim_time_t sim_elapsed = 0;
  int failures = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    clock_t c0 = clock();
    sd_bench_run([&] {
      sdquv_host_init(0);
      sdmmc_host_t* host = sdmmc_get_host(0);
      host->slots[0].present = 1;
      if (sdmmc_init_card(host, &host->slots[0], 20, 0) != 0 || sdprf_io_init(0) != 0) {
        failures++;
        return;
      }
      auto* buf = static_cast<uint8_t*>(dram_ptr(BUF));
      for (uint32_t i = 0; i < CHUNK_SECTORS * 512; i++) buf[i] = static_cast<uint8_t>(i * 7);
      int disk = 0;
      sim_time_t t0 = sim_now();
      for (uint32_t s = 0; s < TOTAL_MB * 2048; s += CHUNK_SECTORS) {
        uint32_t done = 0;
        if (sdprf2_pwrite(0, &disk, buf, 8192 + s, CHUNK_SECTORS, &done) != 0) failures++;
      }
      sim_elapsed = sim_now() - t0;
    });
    cpu_s = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
  }
  sdcard_eject(0);
  if (system(("rm -rf " + dir).c_str()) != 0) failures++;
  if (failures || sim_elapsed == 0) {
    state.SkipWithError("the writes failed");
    return;
  }
  double mb = TOTAL_MB * 1048576.0 / 1e6;
  double mbps = mb / (static_cast<double>(sim_elapsed) / 1e9);
  state.counters["sim_MBps"] = mbps;
  state.counters["rated_MBps"] = RATED_MBPS;
  state.counters["of_rated"] = mbps / RATED_MBPS;
  state.counters["cpu_s_per_sim_GB"] = cpu_s / (TOTAL_MB / 1024.0);
}
BENCHMARK(BM_SequentialWriteClass10)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
