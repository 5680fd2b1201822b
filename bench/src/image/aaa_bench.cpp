// The 3A's cost: a 1080p30 recording through camsim with the auto exposure and the auto white
// balance running beside the same recording with them off, its simulated time against the wall
// clock; and one frame of the 3A on the host (the kernel's tile statistics, the AE and AWB steps)
// beside the 33.4 ms a 29.97 Hz frame lasts.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/tools/camsim_runner.h"
#include "src/image/aaa/aaa.h"
#include "src/image/img_kernel.h"

namespace {

// Five seconds after power-on 20 s of 1080p are recorded under a lamp, the 3A on or off; 30 simulated
// seconds. CAMSIM names another runner to set beside this build's.
void BM_Recording1080p(benchmark::State& state) {
  bool aaa = state.range(0) == 1;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    std::string dir = camsim_fresh_board("aaa_bench");
    if (dir.empty()) {
      state.SkipWithError("no card image");
      return;
    }
    std::string board = dir + "/b";
    std::ofstream(dir + "/typed.txt") << "sleep 5\n"
                                      << (aaa ? "t aaa ae on\nt aaa awb on\n" : "")
                                      << "t rec start 1080\nsleep 20\nt rec stop\n";
    std::ofstream(dir + "/events.txt") << "1 scene lamp F2\n12 scene brightness 0.5\n";
    int r = timed_system(camsim_runner() + " --direct --board " + board + " --for 30 --console " + dir +
                             "/typed.txt --events " + dir + "/events.txt </dev/null >/dev/null 2>&1",
                         &wall, &cpu);
    system(("rm -rf " + dir).c_str());
    if (r != 0) {
      state.SkipWithError("camsim failed");
      return;
    }
    state.SetIterationTime(wall);
  }
  state.counters["sim/wall"] = wall > 0 ? 30 / wall : 0;
  state.counters["cpu_s"] = cpu;   // the host processor time of the whole run, on every thread
  state.SetLabel(aaa ? "AE and AWB on" : "3A off");
}
BENCHMARK(BM_Recording1080p)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One frame of the 3A on statistics of 12 x 8 tiles: the kernel's tile statistics, then the AE's and
// the AWB's steps (the programs built for 30 frames a second).
uint16_t g_analog[769], g_dgain[769];
aaa_tuning g_tuning;

void BM_AaaFrame(benchmark::State& state) {
  for (uint32_t e = 0; e < 769; e++) {
    g_analog[e] = static_cast<uint16_t>(e / 8);
    g_dgain[e] = 1024;
  }
  g_tuning = aaa_tuning_28;
  img_aaa_records_init();
  img_aaa.win_video = {0, 0, 64, 64, 12, 8, 16383, 0, 12, 12, 0, 0};
  for (uint32_t t = 0; t < 96; t++) {
    uint8_t* p = img_aaa_stats.bytes + 12 * t;
    const uint16_t v[6] = {static_cast<uint16_t>(3000 + 10 * t), 2000, 2800, 1500, 0, 0};
    memcpy(p, v, sizeof v);
  }
  ae_reset();
  awb_reset();
  aaa_kernel_view& k = aaa_kernel;
  k = {};
  k.tuning = &g_tuning;
  k.ae_target = g_tuning.ae_target;
  k.luma_blend = 0x80;
  k.pipeline_mode = 5;
  k.frame_rate = k.current_fps = 30;
  k.times = {1268, 1234, 1140, 1106, 1012, 978, 884, 2047};
  k.shutter_steps = 128;
  k.gain_steps = 16;
  k.gains = {g_analog, g_dgain, 769};
  ae_init();
  awb_init();
  awb_result wb{};
  wb.video = {1024, 1024, 1024};
  for (auto _ : state) {
    img_tile_stats();
    k.tile_luma = img_aaa.tile_luma;
    k.rows = 8;
    k.columns = 12;
    awb_kernel = {img_aaa.tile_r, img_aaa.tile_g, img_aaa.tile_b, img_aaa.tile_luma, 96, {}, {}, 0, nullptr};
    ae_result ae{};
    ae_run(&ae);
    awb_run(&wb);
    ae_state.skip = 0;
    awb_state.skip = 0;
    benchmark::DoNotOptimize(wb);
  }
}
BENCHMARK(BM_AaaFrame)->Unit(benchmark::kMicrosecond);

}   // namespace

BENCHMARK_MAIN();
