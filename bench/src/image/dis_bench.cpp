// The digital stabiliser's cost: the DSP model's motion statistics of one 720p frame against the frame
// before (its block matcher on the 2 x 2 sums of a textured picture moved by a known amount) beside
// ffmpeg's mestimate filter over the same frames (its per-frame time, from a clip of them piped in);
// and a DIS board's 720p30 recording under a shake with the stabiliser on, its simulated time against
// the wall clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/tools/camsim_runner.h"
#include "platform/dsp/dsp_dis.h"

namespace {

constexpr uint32_t W = 1280, H = 720;
constexpr int FRAMES = 30;

uint32_t hash(int32_t x, int32_t y) {
  uint32_t h = static_cast<uint32_t>(x) * 0x9e3779b1u ^ static_cast<uint32_t>(y) * 0x85ebca77u;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  return h ^ (h >> 13);
}
// Random levels on a 12-pixel lattice, bilinear between them (10-bit), seen moved by (dx, dy).
uint16_t texture(int32_t x, int32_t y) {
  constexpr int32_t L = 12;
  const int32_t gx = (x >= 0 ? x : x - L + 1) / L, gy = (y >= 0 ? y : y - L + 1) / L;
  const double fx = (x - gx * L) / double{L}, fy = (y - gy * L) / double{L};
  auto at = [](int32_t i, int32_t j) { return double(hash(i, j) % 800); };
  const double top = at(gx, gy) * (1 - fx) + at(gx + 1, gy) * fx,
               bottom = at(gx, gy + 1) * (1 - fx) + at(gx + 1, gy + 1) * fx;
  return static_cast<uint16_t>(64 + top * (1 - fy) + bottom * fy);
}
// Frame f of the clip: the texture moving 3 pixels right and 2 down a frame.
std::vector<uint16_t> frame(int f) {
  std::vector<uint16_t> p(size_t{W} * H);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++)
      p[size_t{y} * W + x] = texture(static_cast<int32_t>(x) - 3 * f, static_cast<int32_t>(y) - 2 * f);
  return p;
}

// The most frequent bin of an axis's histogram, as a motion.
int peak(const uint8_t* rec, int axis) {
  int best = 0, at = 0;
  for (int b = 0; b < 64; b++) {
    const int n = rec[0x10 + 2 * (axis * 64 + b)] | rec[0x11 + 2 * (axis * 64 + b)] << 8;
    if (n > best) best = n, at = b;
  }
  return at < 32 ? at : at - 64;
}

void BM_DspDisMatch720p(benchmark::State& state) {
  std::vector<std::vector<uint16_t>> clip;
  for (int f = 0; f < 2; f++) clip.push_back(frame(f));
  uint8_t rec[DSP_DIS_RECORD_BYTES] = {};
  for (auto _ : state) {
    dsp_dis_match(clip[0].data(), clip[1].data(), W, H, rec);
    benchmark::DoNotOptimize(rec);
  }
  // The record counts the place before less the place now: a picture moving right and down reads -3, -2.
  state.counters["motion_x"] = peak(rec, 0);
  state.counters["motion_y"] = peak(rec, 1);
  state.SetLabel("one 1280 x 720 frame against the one before");
}
BENCHMARK(BM_DspDisMatch720p)->Unit(benchmark::kMillisecond);

// ffmpeg's mestimate (its default: 16 x 16 blocks, exhaustive search of +-7) on the same frames as
// 8-bit grey, piped in: the wall time per frame over the clip, less ffmpeg's start-up (a run of the
// same clip without the filter).
void BM_FfmpegMestimate720p(benchmark::State& state) {
  std::string raw;
  for (int f = 0; f < FRAMES; f++) {
    const std::vector<uint16_t> p = frame(f);
    for (uint16_t v : p) raw.push_back(static_cast<char>(v >> 2));
  }
  const std::string path =
      std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/dis_bench." + std::to_string(getpid()) + ".gray";
  std::ofstream(path, std::ios::binary) << raw;
  const std::string input = "ffmpeg -v error -f rawvideo -pix_fmt gray -s 1280x720 -r 30 -i '" + path + "' ";
  double per_frame = 0;
  for (auto _ : state) {
    double wall = 0, cpu = 0, bare = 0;
    if (timed_system(input + "-f null - </dev/null", &bare, &cpu) != 0 ||
        timed_system(input + "-vf mestimate -f null - </dev/null", &wall, &cpu) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    per_frame = (wall - bare) / FRAMES;
    state.SetIterationTime(per_frame);
  }
  std::remove(path.c_str());
  state.counters["ms/frame"] = per_frame * 1000;
  state.SetLabel("ffmpeg -vf mestimate, per frame");
}
BENCHMARK(BM_FfmpegMestimate720p)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A DIS board records 10 s of 720p30 under a half-hertz shake with the stabiliser on (the model
// matching every frame); 22 simulated seconds.
void BM_DisRecording720p(benchmark::State& state) {
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    std::string dir = camsim_fresh_board("dis_bench");
    if (dir.empty()) {
      state.SkipWithError("no card image");
      return;
    }
    std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt rec start 720 split 60\nsleep 1\nt img -eis on\n"
                                         "sleep 10\nt rec stop\n";
    std::ofstream(dir + "/events.txt") << "0 scene still\n0 scene shake 0.02 0.018 0.5\n";
    int r = timed_system(camsim_runner() + " --direct --stabiliser dis --board " + dir + "/b --for 22 --console " +
                             dir + "/typed.txt --events " + dir + "/events.txt </dev/null >/dev/null 2>&1",
                         &wall, &cpu);
    system(("rm -rf " + dir).c_str());
    if (r != 0) {
      state.SkipWithError("camsim failed");
      return;
    }
    state.SetIterationTime(wall);
  }
  state.counters["sim/wall"] = wall > 0 ? 22 / wall : 0;
  state.counters["cpu_s"] = cpu;
}
BENCHMARK(BM_DisRecording720p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();
