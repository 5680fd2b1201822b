// The tuning channel's raw-picture read (group 0 index 3): a 2592 x 1944 raw picture of 16-bit samples
// (the sensor's full readout, 10 MB) that the DSP's message describes, read by the board's USB host as
// a tuning tool reads it, at high speed. Reports simulated MB/s against the bulk limit (53.248 MB/s) and
// host CPU seconds per simulated MB. The read is one transfer: the rate is the bus's and the driver's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "chips/usb_host_vendor.h"
#include "io.h"
#include "src/dsp/dsp_msg.h"
#include "src/system/memmap.h"
#include "src/usb/tuning/usb_aaa_cmds.h"
#include "usb_camera.h"

namespace {

constexpr uint32_t RAW_PITCH = 2592 * 2, RAW_ROWS = 1944, RAW_AT = MEM_DSP_RAW_BUF;

void start_aaa(std::string* out) {
  usb_aaa_cmds_init();
  *out = usb_camera_run_line("t usb class aaa") == 0 ? "started" : usb_camera_printed;
}

void BM_AaaRawReadHighSpeed(benchmark::State& state) {
  const uint32_t bytes = RAW_PITCH * RAW_ROWS;
  sim_time_t sim_ns = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    usb_host_device dev;
    std::string why;
    if (!usb_enumerate_class(start_aaa, usb_host_options{}, &dev, &why)) return state.SkipWithError(why.c_str());
    memset(dram_ptr(RAW_AT), 0x5a, bytes);
    dsp_enc_msg.raw_pic_addr = RAW_AT & 0x0fffffff;
    dsp_enc_msg.raw_pic_pitch = RAW_PITCH;
    dsp_enc_msg.raw_pic_height = RAW_ROWS;
    std::vector<usb_host_aaa_phase> phases = {{false, std::vector<uint8_t>(bytes)}};
    clock_t c0 = clock();
    sim_time_t t0 = sim_now();
    usb_host_aaa_result r = usb_host_aaa_command(dev, 1u << 16 | 3, 0, 0, {bytes}, &phases);
    sim_ns = sim_now() - t0;
    cpu_s = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
    if (r.ack != 0 || r.phases_done != 1 || r.reply[1] != 0) return state.SkipWithError("the read failed");
    usb_host_close();
  }
  double mb = bytes / 1e6;
  double mbps = mb / (static_cast<double>(sim_ns) / 1e9);
  state.counters["sim_MBps"] = mbps;
  state.counters["bulk_limit_MBps"] = 53.248;
  state.counters["of_limit"] = mbps / 53.248;
  state.counters["cpu_s_per_sim_MB"] = cpu_s / mb;
}
BENCHMARK(BM_AaaRawReadHighSpeed)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
