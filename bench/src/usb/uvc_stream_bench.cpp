// The webcam's UVC video stream at 640 x 480 MJPEG as the board's USB host reads it at high speed:
// eight pictures of a test card (real JPEGs from ffmpeg, their size reported) written to the
// PC-camera stream again and again as fast as it takes them (the committed 15 a second of 30 drops
// every other one), read from the isochronous endpoint every microframe and joined by frame ID and end
// of frame. Reports the pictures per simulated second the endpoint carries, the payload rate against
// the endpoint's 4.096 MB/s (512 bytes a microframe) and the host CPU seconds per simulated second.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "fat_image.h"
#include "file_bytes.h"
#include "host_shell.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

constexpr size_t PICTURES = 8, FRAMES = 60;

void BM_UvcMjpeg640x480(benchmark::State& state) {
  std::string dir = scratch_dir();
  usb_uvc_job& job = usb_uvc_writer_job;
  job = usb_uvc_job{};
  host_shell("ffmpeg -v error -f lavfi -i testsrc=size=640x480:rate=30 -frames:v 8 -q:v 3 '" + dir + "/p%d.jpg' 2>&1");
  uint64_t picture_bytes = 0;
  for (size_t i = 1; i <= PICTURES; i++) {
    job.pictures.push_back(file_bytes(dir + "/p" + std::to_string(i) + ".jpg"));
    picture_bytes += job.pictures.back().size();
  }
  job.rounds = 1000;
  job.pace_ms = 0;
  usb_host_uvc_stream got;
  sim_time_t sim_ns = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    usb_host_device dev;
    std::string why;
    if (picture_bytes == 0 || !usb_enumerate_class(usb_start_uvc_with_writer, usb_host_options{}, &dev, &why)) {
      state.SkipWithError(why.empty() ? "no pictures" : why.c_str());
      return;
    }
    if (usb_host_uvc_commit(1, 1, 2, 666666) != 0 || usb_host_control(0x01, 0x0B, 1, 1, nullptr, 0) != 0) {
      state.SkipWithError("commit or SET_INTERFACE refused");
      return;
    }
    // The first picture whole before the clock starts.
    usb_host_uvc_read(0x83, 1, 2 * SIM_S, &got);
    got = usb_host_uvc_stream{};
    clock_t c0 = clock();
    sim_time_t t0 = sim_now();
    usb_host_uvc_read(0x83, FRAMES, 10 * SIM_S, &got);
    sim_ns = sim_now() - t0;
    cpu_s = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
    usb_host_control(0x01, 0x0B, 0, 1, nullptr, 0);
    usb_host_close();
  }
  double sim_s = static_cast<double>(sim_ns) / 1e9;
  uint64_t bytes = 0;
  for (const auto& f : got.frames) bytes += f.size();
  state.counters["pictures_per_sim_s"] = static_cast<double>(got.frames.size()) / sim_s;
  state.counters["picture_kB"] = static_cast<double>(picture_bytes) / PICTURES / 1e3;
  state.counters["payload_MBps"] = static_cast<double>(bytes) / 1e6 / sim_s;
  state.counters["endpoint_limit_MBps"] = 512 * 8000.0 / 1e6;
  state.counters["cpu_s_per_sim_s"] = cpu_s / sim_s;
}
BENCHMARK(BM_UvcMjpeg640x480)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
