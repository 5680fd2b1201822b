// The bitstream channel's file copy: "t usbfile get" of a 4 MB host file to the card and "put" of it
// back, with the board's USB host as the far end's file server, at high speed. Reports simulated MB/s
// against the bulk limit (53.248 MB/s) and host CPU seconds per simulated MB. The channel paces itself
// (a poll per operation, the task's 1 ms and 5 ms sleeps, 32 KB pieces), and the card model behind the
// copy is a class-10 card: the rate is the protocol's, far below the bus's.
#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "chips/usb_host_vendor.h"
#include "fat_image.h"
#include "usb_camera.h"

namespace {

constexpr uint32_t FILE_MB = 4;

void start_bitstream(std::string* out) {
  *out = usb_camera_run_line("t usb class bitstream") == 0 ? "started" : usb_camera_printed;
}

void run(benchmark::State& state, bool get) {
  std::string card = usb_make_card("usb_bitstream_bench.img", 64);
  if (card.empty()) return state.SkipWithError("mkfs.fat failed");
  usb_host_device dev;
  usb_host_file_server server;
  server.root = scratch_dir();
  std::ofstream(server.root + "/BIG.BIN", std::ios::binary) << usb_pattern(FILE_MB << 20, 3);
  sim_time_t sim_ns = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    std::string why;
    if (!usb_boot(card)) return state.SkipWithError("no boot");
    usb_host_open(usb_host_options{});
    udc_model_set_cable(true);
    usb_run_ms(700);
    usb_camera_table_fn = start_bitstream;
    if (!usb_ask(usb_camera_cmd::table_checks) || usb_camera_table != "started" || !usb_host_wait_attach(2 * SIM_S) ||
        !usb_host_enumerate(&dev, &why))
      return state.SkipWithError("the class did not start");
    // The put's file comes to the card by a get first.
    std::vector<std::pair<std::string, bool>> steps = {{"t usbfile get BIG.BIN d:\\BIG.BIN", get}};
    if (!get) steps.push_back({"t usbfile put d:\\BIG.BIN BACK.BIN", true});
    for (const auto& [line, timed] : steps) {
      usb_camera_line = line;
      clock_t c0 = clock();
      sim_time_t t0 = sim_now();
      usb_ask_begin(usb_camera_cmd::console);
      if (usb_host_file_serve(dev, &server, usb_ask_done, 120 * SIM_S) != 0 || usb_camera_status != 0)
        return state.SkipWithError("the copy failed");
      if (timed) {
        sim_ns = sim_now() - t0;
        cpu_s = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
      }
    }
    usb_host_close();
  }
  double mb = FILE_MB * 1048576.0 / 1e6;
  double mbps = mb / (static_cast<double>(sim_ns) / 1e9);
  state.counters["sim_MBps"] = mbps;
  state.counters["bulk_limit_MBps"] = 53.248;
  state.counters["of_limit"] = mbps / 53.248;
  state.counters["cpu_s_per_sim_MB"] = cpu_s / mb;
}

void BM_BitstreamGetHighSpeed(benchmark::State& s) { run(s, true); }
// The put is timed after a get has brought the file to the card.
void BM_BitstreamPutHighSpeed(benchmark::State& s) { run(s, false); }
// One board per process: run one at a time (--benchmark_filter=NAME).
BENCHMARK(BM_BitstreamGetHighSpeed)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BitstreamPutHighSpeed)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
