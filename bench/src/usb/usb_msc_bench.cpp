// Mass storage as the board's USB host sees it: READ(10) and WRITE(10) of 64 KB over bulk-only
// transport from and to the card model, at high and full speed. Reports simulated MB/s against the
// bulk limit of the speed (high: 13 packets of 512 bytes per 125 us microframe, 53.248 MB/s; full: 19
// of 64 bytes per 1 ms frame, 1.216 MB/s) and host CPU seconds per simulated GB moved. The card model
// behind the unit is a class-10 card (10 MB/s sustained write, 20 MB/s read): each command's card
// access and bus transfer follow one another, so at high speed the card sets the pace.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "usb_camera.h"

namespace {

constexpr uint32_t CARD_MB = 64;
constexpr uint16_t SECTORS_PER_COMMAND = 128;

void run(benchmark::State& state, udc_bus_speed speed, bool read, uint32_t mb) {
  std::string card = usb_make_card("usb_bench.img", CARD_MB);
  if (card.empty()) {
    state.SkipWithError("mkfs.fat failed");
    return;
  }
  double limit = speed == UDC_BUS_HIGH ? 53.248 : 1.216;
  uint64_t moved = 0;
  sim_time_t sim_ns = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    usb_boot(card);
    usb_host_device dev;
    if (!usb_connect(&dev, speed, "")) {
      state.SkipWithError("enumeration failed");
      return;
    }
    uint8_t lun = static_cast<uint8_t>(usb_host_get_max_lun(dev));
    std::vector<uint8_t> buf(SECTORS_PER_COMMAND * 512u, 0x5a);
    uint32_t commands = (mb << 20) / static_cast<uint32_t>(buf.size());
    clock_t c0 = clock();
    sim_time_t t0 = sim_now();
    for (uint32_t i = 0; i < commands; i++) {
      uint32_t lba = 8192 + (i * SECTORS_PER_COMMAND) % ((CARD_MB - 8) * 2048);
      if (usb_rw10(dev, lun, read, lba, SECTORS_PER_COMMAND, buf.data()).status != 0) {
        state.SkipWithError("a command failed");
        return;
      }
      moved += buf.size();
    }
    sim_ns = sim_now() - t0;
    cpu_s = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
  }
  double mbps = static_cast<double>(moved) / 1e6 / (static_cast<double>(sim_ns) / 1e9);
  state.counters["sim_MBps"] = mbps;
  state.counters["bulk_limit_MBps"] = limit;
  state.counters["of_limit"] = mbps / limit;
  state.counters["card_rated_MBps"] = read ? 20.0 : 10.0;
  state.counters["cpu_s_per_sim_GB"] = cpu_s / (static_cast<double>(moved) / (1u << 30));
}

void BM_MscReadHighSpeed(benchmark::State& s) { run(s, UDC_BUS_HIGH, true, 64); }
void BM_MscWriteHighSpeed(benchmark::State& s) { run(s, UDC_BUS_HIGH, false, 64); }
void BM_MscReadFullSpeed(benchmark::State& s) { run(s, UDC_BUS_FULL, true, 4); }
void BM_MscWriteFullSpeed(benchmark::State& s) { run(s, UDC_BUS_FULL, false, 4); }
// One board per process: run one at a time (--benchmark_filter=NAME).
BENCHMARK(BM_MscReadHighSpeed)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MscWriteHighSpeed)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MscReadFullSpeed)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MscWriteFullSpeed)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
