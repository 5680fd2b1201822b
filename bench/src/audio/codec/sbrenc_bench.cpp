// The SBR encoder alone (its frame call: analysis, detectors, estimation and payload, without the AAC core
// and the downsampler) on one minute of 48 kHz sound: mono at 32 kb/s, a pair at 48 kb/s and parametric
// stereo at 32 kb/s, CPU time per minute. For instruction counts:
//   valgrind --tool=callgrind --toggle-collect='*sbr_enc_frame*' build/release/bench/src/audio/codec/sbrenc_bench
//   --frames=300
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aacenc.h"
#include "aacenc_core.h"
#include "sbrenc.h"

namespace {

constexpr int RATE = 48000;

int frames_arg = 0;   // --frames=N: only N frames (for callgrind)

// A minute of a plucked chord over a bass line with hi-hat noise and now and then a click, the right
// channel a shifted mix, so that every stage of the analysis has work: tones for the detectors, noise
// for the floor, attacks for the grid.
const std::vector<int16_t>& input() {
  static std::vector<int16_t> pcm;
  if (!pcm.empty()) return pcm;
  size_t frames = frames_arg > 0 ? static_cast<size_t>(frames_arg) : static_cast<size_t>(RATE) * 60 / 2048;
  size_t n = frames * 2048;
  pcm.resize(2 * n);
  const double pi = 3.14159265358979323846;
  uint32_t s = 12345;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / RATE;
    double beat = std::fmod(t, 0.5);
    double f0 = 110.0 * std::pow(2.0, (static_cast<int>(t / 2) % 5) / 12.0);
    double l = 0.2 * std::sin(2 * pi * f0 * t), r = 0.2 * std::sin(2 * pi * f0 * t + 0.5);
    for (int h = 2; h <= 24; ++h) {
      double a = 0.15 / h * std::exp(-3 * beat);
      l += a * std::sin(2 * pi * 2 * f0 * h * t);
      r += a * std::sin(2 * pi * 2 * f0 * h * t + h);
    }
    s = s * 1664525u + 1013904223u;
    double noise = static_cast<int32_t>(s) / 2147483648.0;
    double hat = 0.1 * noise * std::exp(-40 * std::fmod(t, 0.125));
    double click = std::fmod(t, 1.7) < 0.0005 ? 0.6 : 0.0;
    pcm[2 * i] = static_cast<int16_t>(std::lround(32767 * std::clamp(l + hat + click, -1.0, 1.0)));
    pcm[2 * i + 1] = static_cast<int16_t>(std::lround(32767 * std::clamp(r + 0.7 * hat, -1.0, 1.0)));
  }
  return pcm;
}

// Opens the whole encoder for the case (which opens the SBR encoder in its work memory) and returns the
// SBR encoder.
aacenc::sbr_enc* open_sbr(int channels, int bitrate, int object_type) {
  static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE + 16);
  au_aacenc_config_t& c = au_aacenc_config;
  std::memset(&c, 0, sizeof(c));
  c.sample_rate = RATE;
  c.channels_in = static_cast<uint32_t>(channels);
  c.bitrate = static_cast<uint32_t>(bitrate);
  c.qc_mode = object_type == 3 ? 2 : 1;
  c.tns_enable = 1;
  c.transport = 't';
  c.object_type = static_cast<uint32_t>(object_type);
  c.work_mem = work.data();
  if (au_aacenc_setup(&c) != 0 || au_aacenc_open() != 0) return nullptr;
  auto base = (reinterpret_cast<uintptr_t>(c.work_mem) + 15) & ~uintptr_t{15};
  return &reinterpret_cast<aacenc::aacenc_instance*>(base)->sbr;
}

void run(benchmark::State& state, int channels, int bitrate, int object_type) {
  const std::vector<int16_t>& pcm = input();
  const size_t frames = pcm.size() / 2 / 2048;
  static std::vector<uint32_t> scratch(aacenc::SBR_SCRATCH_BYTES / 4 + 1);
  uint8_t out[aacenc::SBR_PAYLOAD_BYTES];
  size_t bytes_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    aacenc::sbr_enc* sbr = open_sbr(channels, bitrate, object_type);
    state.ResumeTiming();
    if (sbr == nullptr) {
      state.SkipWithError("the encoder did not open");
      return;
    }
    for (size_t f = 0; f < frames; ++f) {
      int bytes = 0;
      aacenc::sbr_enc_frame(sbr, pcm.data() + f * 2 * 2048, 2, &bytes, out, 0, scratch.data());
      bytes_total += static_cast<size_t>(bytes);
    }
  }
  benchmark::DoNotOptimize(bytes_total);
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_SbrEncMono32k(benchmark::State& state) { run(state, 1, 32000, 1); }
void BM_SbrEncPair48k(benchmark::State& state) { run(state, 2, 48000, 1); }
void BM_SbrEncPs32k(benchmark::State& state) { run(state, 2, 32000, 3); }

BENCHMARK(BM_SbrEncMono32k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SbrEncPair48k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SbrEncPs32k)->Unit(benchmark::kMillisecond)->Iterations(3);

}   // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0) {
      frames_arg = std::atoi(argv[i] + 9);
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
