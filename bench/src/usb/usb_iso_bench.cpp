// The isochronous test class (class 8) as the board's USB host reads it at high speed: one IN
// transaction every microframe on endpoint 0x83 in alternate 0, 1 or 2 (512, 256 or 128 bytes a
// microframe). Reports the simulated payload rate from the stream's first packet on against the
// endpoint's limit (the packet size x 8000 a second: 4.096, 2.048, 1.024 MB/s) and the host CPU
// seconds per simulated second.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

constexpr int STREAM_MICROFRAMES = 16000;   // 2 s of the stream
constexpr int START_MICROFRAMES = 8000;     // at most 1 s for the frame synchronisation

void start_iso(std::string* out) { *out = usb_class_initialize(8) == 0 ? "started" : "refused"; }

void BM_IsoPatternHighSpeed(benchmark::State& state) {
  const auto alt = static_cast<uint16_t>(state.range(0));
  const uint32_t packet = alt == 1 ? 256 : alt == 2 ? 128 : 512;
  uint64_t bytes = 0;
  sim_time_t sim_ns = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    usb_host_options ho;
    usb_host_device dev;
    std::string why;
    if (!usb_enumerate_class(start_iso, ho, &dev, &why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    if (usb_host_control(0x01, 0x0B, alt, 0, nullptr, 0) != 0) {
      state.SkipWithError("SET_INTERFACE refused");
      return;
    }
    std::vector<uint8_t> buf(1024);
    int n = 0;
    for (int f = 0; f < START_MICROFRAMES && n == 0; f++) n = usb_host_iso_in(0x83, buf.data(), 1024);
    if (n <= 0) {
      state.SkipWithError("no stream");
      return;
    }
    bytes = static_cast<uint64_t>(n);
    clock_t c0 = clock();
    sim_time_t t0 = sim_now();
    for (int f = 1; f < STREAM_MICROFRAMES; f++) {
      n = usb_host_iso_in(0x83, buf.data(), 1024);
      if (n > 0) bytes += static_cast<uint64_t>(n);
    }
    sim_ns = sim_now() - t0;
    cpu_s = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
    usb_host_close();
  }
  double sim_s = static_cast<double>(sim_ns) / 1e9;
  double mbps = static_cast<double>(bytes) / 1e6 / sim_s;
  double limit = packet * 8000.0 / 1e6;
  state.counters["sim_MBps"] = mbps;
  state.counters["endpoint_limit_MBps"] = limit;
  state.counters["of_limit"] = mbps / limit;
  state.counters["cpu_s_per_sim_s"] = cpu_s / sim_s;
}
// One board per process: run one at a time (--benchmark_filter=NAME/ALT).
BENCHMARK(BM_IsoPatternHighSpeed)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
