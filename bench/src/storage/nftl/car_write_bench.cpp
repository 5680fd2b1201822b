// The writes of a car recording on drive a: as the file system sends them to the translation layer
// (each 128 KB of the clip, then the FAT sector in both copies and the clip's directory entry; every
// third, a round of the index file's in-place sector rewrites; every twelfth, the GPS log's sector and
// entry; the sectors as a recording on the internal drive wrote them), on the stg partition of the
// default chip over the board's controller and chip models: the clip's simulated MB/s without log
// blocks (every rewrite of a written sector merged into a new block, as the layer wrote before them)
// and with them, side by side on one board (the partition erased between). A 1080p car clip needs
// some 1.5 MB/s.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "nand_stack.h"
#include "sim.h"
#include "src/storage/nftl/nftl.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/system/memmap.h"

namespace {

int g_failures = 0;

// Sectors of drive a: a car recording rewrites, as recorded from the file system under the recorder.
constexpr uint32_t FAT1 = 2, FAT2 = 217, CLIP_ENTRY = 720, CLIP_FIRST = 1040, CLIP_WRITES = 64;
constexpr uint32_t INDEX_ROUND[] = {864, 904, 948, 944, 736, 800, 728, 729, 730, 731, 732};
constexpr uint32_t GPS_DATA = 1560, GPS_ENTRY = 1552;
double g_clip_mbps[2];

void car_recording(uint8_t* clip, uint8_t* sector, double* mbps) {
  sim_time_t t0 = sim_now();
  auto one = [&](uint32_t s) { g_failures += nftl_api_write(NFTL_STG, sector, s, 1) != 0; };
  for (uint32_t i = 0; i < CLIP_WRITES; i++) {
    g_failures += nftl_api_write(NFTL_STG, clip, CLIP_FIRST + i * 256, 256) != 0;
    for (uint32_t s : {FAT1, FAT2, CLIP_ENTRY}) one(s);
    if (i % 3 == 2)
      for (uint32_t s : INDEX_ROUND) one(s);
    if (i % 12 == 11)
      for (uint32_t s : {GPS_DATA, GPS_ENTRY}) one(s);
  }
  *mbps = CLIP_WRITES * 131072 / 1e6 / (double(sim_now() - t0) / 1e9);
}

void car_worker() {
  void *aligned = nullptr, *raw = nullptr;
  if (get_align_buf(&aligned, &raw, 257 * 512, 32, 1) != 0) {
    g_failures++;
    return;
  }
  auto* clip = static_cast<uint8_t*>(aligned);
  for (uint32_t i = 0; i < 257 * 512; i++) clip[i] = uint8_t(i * 7 + 3);
  for (int logs = 0; logs < 2; logs++) {
    nftl_set_log_blocks(logs == 1);
    if (nftl_api_init(NFTL_STG, NFTL_MODE_TABLE_AREA) != 0 || nftl_api_erase_partition(NFTL_STG, 1) != 0) {
      g_failures++;
      break;
    }
    // The volume as a format leaves it: every sector the recording rewrites written once.
    for (uint32_t s = 0; s < CLIP_FIRST; s += 8) g_failures += nftl_api_write(NFTL_STG, clip, s, 8) != 0;
    g_failures += nftl_api_write(NFTL_STG, clip, GPS_ENTRY, 16) != 0;
    car_recording(clip, clip + 256 * 512, &g_clip_mbps[logs]);
    g_failures += nftl_api_deinit(NFTL_STG) != 0;
  }
  rel_align_buf(raw, 1);
}

void BM_DriveACarRecording(benchmark::State& state) {
  for (auto _ : state)
    if (!nand_stack_run(car_worker)) g_failures++;
  if (g_failures) {
    state.SkipWithError("transfers failed");
    return;
  }
  state.counters["clip_sim_MBps_without_logs"] = g_clip_mbps[0];
  state.counters["clip_sim_MBps_with_logs"] = g_clip_mbps[1];
}
BENCHMARK(BM_DriveACarRecording)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
