// Sustained sequential writing of one file through ff_fwrite onto drive d:, as a recording writes
// its stream banks: the real drivers and storage start-up on the chip models, a class-10 card holding
// a FAT32 volume made by mkfs.fat. Reports simulated MB/s against the card's rated speed (the goal is
// at least 90% of it) and host CPU seconds per simulated GB written.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "chips/nand_chip.h"
#include "chips/sdcard.h"
#include "drv_harness.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sd/sdprf.h"
#include "src/storage/storage_start.h"
#include "src/system/memmap.h"
#include "src/drivers/soc/rct.h"

namespace {

constexpr uint64_t CARD_BYTES = 4ull << 30;   // a high-capacity card
constexpr uint32_t PART_START = 8192;
constexpr uint32_t BANK = 512 * 1024;   // one stream bank per call
constexpr uint32_t TOTAL_MB = 64;
constexpr double RATED_MBPS = 10.0;   // speed class 10

struct run_state {
  bool ready = false, done = false;
  int failures = 0;
  sim_time_t elapsed = 0;
  uint32_t writes = 0, reads = 0;   // requests to the card during the writing
  uint64_t nand_ops = 0;            // NAND page and block operations meanwhile
};
run_state g_run;

uint64_t nand_ops() {
  nand_chip_counters c = nand_chip_stats();
  return c.page_reads + c.page_programs + c.block_erases;
}

void listener(int slot, int event) {
  if (slot == 3 && event == SCARDMGR_EV_READY) g_run.ready = true;
}

void writer(VP_INT) {
  mem_map_init();
  mem_pools_init();
  drivers_init();
  storage_start_drives();
  scardmgr_add_listener(listener);
  for (int i = 0; i < 5000 && !g_run.ready; i++) dly_tsk(1);
  // A blank board formats drive a: at its first boot, on the NAND that shares the flash I/O unit with
  // the card: the writing starts once the NAND has been quiet for a while, as in a camera that
  // records long after its first boot.
  for (int quiet = 0, i = 0; quiet < 20 && i < 2000; i++) {
    uint64_t ops = nand_ops();
    dly_tsk(10);
    quiet = nand_ops() == ops ? quiet + 1 : 0;
  }
  uint64_t nand0 = nand_ops();
  void *aligned = nullptr, *raw = nullptr;
  if (!g_run.ready || get_align_buf(&aligned, &raw, BANK, BANK, 1) != 0) {
    g_run.failures++;
    g_run.done = true;
    return;
  }
  auto* bank = static_cast<uint8_t*>(aligned);
  for (uint32_t i = 0; i < BANK; i++) bank[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  FF_FILE* f = ff_fopen("d:\\Stream.mov", "w");
  if (!f) g_run.failures++;
  sdprf_iostat_ctrl(0, 1);
  sim_time_t t0 = sim_now();
  for (uint32_t at = 0; f && at < TOTAL_MB * 1048576u; at += BANK)
    if (ff_fwrite(bank, 1, BANK, f) != BANK) g_run.failures++;
  if (f && ff_fclose(f) != 0) g_run.failures++;
  g_run.elapsed = sim_now() - t0;
  g_run.nand_ops = nand_ops() - nand0;
  sdprf_iostat st{};
  if (sdprf_iostat_get(0, &st) == 0)
    for (int i = 0; i < SDPRF_HIST_BUCKETS; i++) g_run.writes += st.write_hist[i], g_run.reads += st.read_hist[i];
  g_run.done = true;
}

bool make_card(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || ftruncate(fileno(f), static_cast<off_t>(CARD_BYTES)) != 0) return false;
  fclose(f);
  uint64_t sectors = CARD_BYTES / 512 - PART_START;
  std::string mkfs = "mkfs.fat -F 32 --offset " + std::to_string(PART_START) + " '" + path + "' " +
                     std::to_string(sectors / 2) + " >/dev/null 2>&1";
  if (system(mkfs.c_str()) != 0) return false;
  uint8_t entry[16] = {0, 0, 0, 0, 0x0c, 0, 0, 0};
  for (int i = 0; i < 4; i++) entry[8 + i] = static_cast<uint8_t>(PART_START >> (8 * i));
  for (int i = 0; i < 4; i++) entry[12 + i] = static_cast<uint8_t>(sectors >> (8 * i));
  const uint8_t sig[2] = {0x55, 0xaa};
  f = fopen(path.c_str(), "r+b");
  if (!f) return false;
  fseek(f, 446, SEEK_SET);
  fwrite(entry, 1, sizeof entry, f);
  fseek(f, 510, SEEK_SET);
  fwrite(sig, 1, sizeof sig, f);
  fclose(f);
  return true;
}

void BM_FileWriteToCardClass10(benchmark::State& state) {
  char tmpl[] = "/tmp/sd_fwrite.XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl, card = dir + "/card.img";
  double cpu_s = 0;
  for (auto _ : state) {
    if (!make_card(card)) {
      state.SkipWithError("mkfs.fat failed");
      break;
    }
    sdcard_options opt;
    opt.create = false;
    opt.speed_class = 10;
    sdcard_insert(0, card, SDCARD_SDHC, opt);
    clock_t c0 = clock();
    drv_boot(writer);
    while (!g_run.done) drv_run_ms(100);
    cpu_s = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
  }
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) g_run.failures++;
  if (g_run.failures || g_run.elapsed == 0) {
    state.SkipWithError("the writes failed");
    return;
  }
  double mbps = TOTAL_MB * 1048576.0 / 1e6 / (static_cast<double>(g_run.elapsed) / 1e9);
  state.counters["sim_MBps"] = mbps;
  state.counters["rated_MBps"] = RATED_MBPS;
  state.counters["of_rated"] = mbps / RATED_MBPS;
  state.counters["cpu_s_per_sim_GB"] = cpu_s / (TOTAL_MB / 1024.0);
  state.counters["card_writes"] = g_run.writes;
  state.counters["card_reads"] = g_run.reads;
  state.counters["nand_ops"] = static_cast<double>(g_run.nand_ops);
}
BENCHMARK(BM_FileWriteToCardClass10)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
