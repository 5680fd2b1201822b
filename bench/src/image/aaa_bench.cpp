// The 3A's cost: a 1080p30 recording through camsim with the auto exposure and the auto white
// balance running beside the same recording with them off, its simulated time against the wall
// clock; and one frame of the 3A on the host (the kernel's tile statistics, the AE and AWB steps)
// beside the 33.4 ms a 29.97 Hz frame lasts; and the DSP model's statistics of a 1080p frame.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/tools/camsim_runner.h"
#include "platform/dsp/dsp_aaa.h"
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

// The DSP model's statistics of one 1920 x 1080 frame under the camera's set-up (12 x 8 AE tiles, the
// histograms, the AF tiles off): noise in every sample (0), or a chart's look, bands of rows that
// each repeat one line of their row parity, without the lines' looks (1) and with them as the sensor
// model gives them (2).
void BM_DspAaaStatistics1080p(benchmark::State& state) {
  constexpr uint32_t W = 1920, H = 1080;
  std::vector<uint16_t> raw(size_t{W} * H);
  uint32_t h = 12345;
  auto next = [&h] { return h = h * 1103515245u + 12345u, (h >> 16) % 1024; };
  std::vector<uint32_t> looks(H);
  for (uint32_t y = 0; y < H; y++) {
    looks[y] = 1 + 2 * (y / 135) + y % 2;
    for (uint32_t x = 0; x < W; x++) {
      const bool repeat = state.range(0) >= 1 && y % 135 >= 2;
      raw[size_t{y} * W + x] = repeat ? raw[size_t{y - 2} * W + x] : static_cast<uint16_t>(next());
    }
  }
  uint8_t c[64] = {};
  const uint8_t head[] = {0x04, 0x20, 0, 0, 1, 1, 0, 0};
  memcpy(c, head, sizeof head);
  const uint16_t words[] = {12, 8, 0, 0, 64, 64, 100, 0, 16300, 0, 6, 6, 0, 8, 5, 0, 0, 90, 96, 90, 96, 7, 12};
  for (size_t i = 0; i < std::size(words); i++) {
    c[16 + 2 * i] = static_cast<uint8_t>(words[i]);
    c[17 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
  }
  uint8_t block[DSP_AAA_BLOCK_BYTES];
  for (auto _ : state) {
    dsp_aaa_compute(raw.data(), W, H, VIN_BAYER_GRBG, c, block, nullptr, state.range(0) == 2 ? looks.data() : nullptr);
    benchmark::DoNotOptimize(block);
  }
  state.SetLabel(state.range(0) == 2 ? "a chart's repeated rows, their looks known"
                 : state.range(0)    ? "a chart's repeated rows"
                                     : "noise");
}
BENCHMARK(BM_DspAaaStatistics1080p)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();
