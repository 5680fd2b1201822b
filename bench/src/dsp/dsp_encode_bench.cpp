// A recording camera's host cost: the sensor streaming at 720p30 or 1080p30, the DSP model encoding
// every frame to H.264 (render, demosaic, scale, OSD blend, libx264) and the firmware draining the
// video object, all on the simulated board. Each case boots its own board in a child process (one
// board per process) and reports:
//   frames/s     encoded frames per host second (the whole frame path and the firmware around it);
//   sim/wall     simulated seconds per wall second of the whole camera;
//   picture_ms   host time of the picture path alone (render to YCbCr) per frame;
//   cpu/sim      host CPU seconds (every thread) per simulated second;
//   digest       of the drained stream's first 270 frames, equal on every run, with the encoder on its worker thread
//                (pipelined 1) or within the frame (0).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/src/dsp/dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_h264.h"
#include "platform/dsp/dsp_picture.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"

namespace {

struct result {
  double wall_s, sim_s, cpu_s, picture_ms;
  uint64_t frames, bytes, digest;
};

struct camera_case {
  int sensor_mode;
  uint16_t w, h;
  uint32_t bitrate;
};
camera_case g_cam;
// The digest covers the stream's first frames, which every case drains whatever its timing.
constexpr uint64_t DIGEST_FRAMES = 270;
result g_res;
bool g_stop;

void camera_body(VP_INT) {
  int id = iavobj_create(0x400000, 0x8000);
  sensor_init(g_cam.sensor_mode);
  video_preproc_req pre{};
  pre.vin_frame_rate = 0;   // 29.97
  pre.vidcap_w = pre.main_w = pre.encode_w = g_cam.w;
  pre.vidcap_h = pre.main_h = pre.encode_h = g_cam.h;
  set_video_preproc(&pre);
  dly_tsk(100);
  h264_encode_setup_req setup{};
  setup.obj_id = id;
  setup.M = 3;
  setup.N = 15;
  setup.idr_interval = 2;
  setup.average_bitrate = g_cam.bitrate;
  setup.vbr_setting = 1;
  set_video_encode_info(&setup, 1);
  h264_encode_req enc{};
  start_video_encode(&enc, 1);
  const iav_obj_t* o = iavobj_get(id);
  uint64_t digest = 1469598103934665603ull;
  while (!g_stop) {
    while (iavobj_check_avail_desc(id) > 0) {
      bits_info_t b;
      memcpy(&b, dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(id, 1))), sizeof b);
      uint32_t size = bits_info_size(&b), at = b.start;
      for (uint32_t i = 0; i < size && g_res.frames < DIGEST_FRAMES; i++) {
        digest = (digest ^ *static_cast<const uint8_t*>(dram_ptr(at))) * 1099511628211ull;
        at = at >= o->bits_limit ? o->bits_base : at + 1;
      }
      g_res.frames++;
      g_res.bytes += size;
      g_res.digest = digest;
      iavobj_remove_next_frame(id);
    }
    dly_tsk(50);
  }
}

double cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// In the child: boot, warm up a second, then run 'sim_s' simulated seconds on the wall clock.
result run_camera(const camera_case& c, double sim_s, bool pipelined) {
  g_cam = c;
  dsp_h264_set_pipelined(pipelined);
  dsp_fixture_options opt;
  opt.drivers = true;
  dsp_fixture_boot(camera_body, opt);
  drv_run_ms(1000);
  uint64_t f0 = g_res.frames;
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = cpu_now();
  drv_run_ms(static_cast<uint64_t>(sim_s * 1000));
  auto t1 = std::chrono::steady_clock::now();
  result r = g_res;
  r.cpu_s = cpu_now() - cpu0;
  r.frames -= f0;
  r.wall_s = std::chrono::duration<double>(t1 - t0).count();
  r.sim_s = sim_s;
  // The picture path alone on the latest frame.
  dsp_yuv yuv;
  yuv.resize(c.w, c.h);
  const vin_frame& f = vin_model_last_frame();
  auto p0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; i++) dsp_picture_from_input(&f, &yuv);
  r.picture_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count() / 20;
  g_stop = true;
  drv_run_ms(100);
  return r;
}

result in_child(const camera_case& c, double sim_s, bool pipelined) {
  int fd[2];
  result r{};
  if (pipe(fd) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    result got = run_camera(c, sim_s, pipelined);
    (void)!write(fd[1], &got, sizeof got);
    _exit(0);
  }
  close(fd[1]);
  if (read(fd[0], &r, sizeof r) != sizeof r) r = result{};
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

void BM_RecordingCamera(benchmark::State& state) {
  camera_case c = state.range(0) == 720 ? camera_case{2, 1280, 720, 8000000} : camera_case{0, 1920, 1080, 15000000};
  double sim_s = static_cast<double>(state.range(1));
  result r{};
  for (auto _ : state) {
    r = in_child(c, sim_s, state.range(2) == 1);
    state.SetIterationTime(r.wall_s);
  }
  state.counters["frames/s"] = r.wall_s > 0 ? r.frames / r.wall_s : 0;
  state.counters["sim/wall"] = r.wall_s > 0 ? r.sim_s / r.wall_s : 0;
  state.counters["cpu/sim"] = r.sim_s > 0 ? r.cpu_s / r.sim_s : 0;
  state.counters["picture_ms"] = r.picture_ms;
  state.counters["kbit/s"] = r.sim_s > 0 ? r.bytes * 8 / r.sim_s / 1000 : 0;
  state.counters["frames"] = static_cast<double>(r.frames);
  state.SetLabel("digest " + std::to_string(r.digest));
}

}   // namespace

// 720p30 and 1080p30 for 10 simulated seconds, and 720p30 for the 60 simulated seconds of the goal;
// each with the encoder within the frame (0) and on its worker thread (1), side by side.
BENCHMARK(BM_RecordingCamera)
    ->Args({720, 10, 0})
    ->Args({720, 10, 1})
    ->Args({1080, 10, 0})
    ->Args({1080, 10, 1})
    ->Args({720, 60, 0})
    ->Args({720, 60, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
