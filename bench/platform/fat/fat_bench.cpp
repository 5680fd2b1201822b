// 256 MB written in 128 KB calls to a FAT32 image in memory and read back through the pf_ calls,
// beside mcopy -i moving the same data into and out of the same image (a file on tmpfs). Reports
// both throughputs and the library's ratio to mtools (above 1: the library is faster).
#include "fat_image.h"
#include "platform/fat/prfile2.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

constexpr uint32_t kTotal = 256u << 20, kChunk = 128u << 10;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct run_result {
  double lib_write, lib_read, mt_write, mt_read;   // seconds
};

run_result run_once() {
  run_result r{};
  mem_disk d = make_image(300 * 1024, "-F 32 -s 64");
  std::vector<uint8_t> data = pattern_bytes(kChunk, 1), back(kChunk);
  // The image is in memory before the clock starts, as mtools' image file is in the page cache.
  volatile uint8_t *touch = d.data.data();
  for (size_t i = 0; i < d.data.size(); i += 4096) touch[i] = touch[i];
  pf_attach_mem(&d);
  auto t = std::chrono::steady_clock::now();
  PF_FILE *f = pf_fopen("d:\\DATA.BIN", "w");
  for (uint32_t at = 0; at < kTotal; at += kChunk) pf_fwrite(data.data(), 1, kChunk, f);
  pf_fclose(f);
  r.lib_write = seconds_since(t);
  t = std::chrono::steady_clock::now();
  f = pf_fopen("d:\\DATA.BIN", "r");
  uint64_t got = 0;
  while (uint32_t n = pf_fread(back.data(), 1, kChunk, f)) got += n;
  pf_fclose(f);
  r.lib_read = seconds_since(t);
  if (got != kTotal) std::fprintf(stderr, "short read back: %llu\n", static_cast<unsigned long long>(got));
  pf_unmount('d', 0);

  // The same data through mtools, into a fresh copy of the empty image.
  mem_disk e = make_image(300 * 1024, "-F 32 -s 64");
  std::string img = write_image(e, "bench.img"), host = scratch_dir() + "/data.bin", out = scratch_dir() + "/out.bin";
  FILE *h = std::fopen(host.c_str(), "wb");
  for (uint32_t at = 0; at < kTotal; at += kChunk) std::fwrite(data.data(), 1, kChunk, h);
  std::fclose(h);
  t = std::chrono::steady_clock::now();
  run_cmd("mcopy -i '" + img + "' '" + host + "' ::/DATA.BIN");
  r.mt_write = seconds_since(t);
  t = std::chrono::steady_clock::now();
  run_cmd("mcopy -n -i '" + img + "' ::/DATA.BIN '" + out + "'");
  r.mt_read = seconds_since(t);
  return r;
}

// The machine is shared, so each side's best of five runs is reported.
void BM_Write256MBIn128KBCalls(benchmark::State &state) {
  for (auto _ : state) {
    run_result best{1e9, 1e9, 1e9, 1e9};
    for (int i = 0; i < 5; i++) {
      run_result r = run_once();
      best = run_result{std::min(best.lib_write, r.lib_write), std::min(best.lib_read, r.lib_read),
                        std::min(best.mt_write, r.mt_write), std::min(best.mt_read, r.mt_read)};
    }
    state.SetIterationTime(best.lib_write);
    double mb = kTotal / 1048576.0;
    state.counters["lib_write_MBps"] = mb / best.lib_write;
    state.counters["mtools_write_MBps"] = mb / best.mt_write;
    state.counters["write_ratio"] = best.mt_write / best.lib_write;
    state.counters["lib_read_MBps"] = mb / best.lib_read;
    state.counters["mtools_read_MBps"] = mb / best.mt_read;
    state.counters["read_ratio"] = best.mt_read / best.lib_read;
  }
}
BENCHMARK(BM_Write256MBIn128KBCalls)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
