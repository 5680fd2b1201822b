// Encoding one minute of 48 kHz stereo at 128 kb/s, beside ffmpeg's own AAC encoder on the same input
// in the same run. Reports both times and their ratio; run under callgrind with --frames to count the
// instructions per frame (the encoder alone, divided by the frames):
//   valgrind --tool=callgrind --toggle-collect='au_aacenc_frame*' build/release/bench/src/audio/codec/aacenc_bench
//   --frames=200
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aacenc.h"

namespace {

// Synthesises a fixed stereo signal, times an in-process encoder over it, then times an ffmpeg
// child process on the same samples written out as WAV. The signal is built once and shared by
// both encoders, so the frame count from the command line has to be known before the benchmark
// first asks for it. With that option given, the child process is skipped and only the in-process
// figures are reported.
constexpr int RATE = 48000;
constexpr int SECONDS = 60;
constexpr int BITRATE = 128000;

std::vector<int16_t> make_music(size_t n) {
  std::vector<int16_t> out(2 * n);
  uint32_t s = 777;
  const double pi = 3.14159265358979323846;
  const double notes[4] = {196.0, 246.94, 293.66, 392.0};
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / RATE;
    double l = 0, r = 0;
    // The chord moves on every two seconds and wraps after eight: at t = 5 it is 2, which picks
    // notes 2, 3 and 0.
    int chord = static_cast<int>(t / 2.0) % 4;
    for (int k = 0; k < 3; ++k) {
      double f0 = notes[(chord + k) % 4];
      for (int h = 1; h <= 8; ++h) {
        double a = 0.07 / h;
        l += a * std::sin(2 * pi * f0 * h * t + k);
        r += a * std::sin(2 * pi * f0 * h * t + k + 0.2 * h);
      }
    }
    s = s * 1664525u + 1013904223u;
    double noise = static_cast<int32_t>(s) / 2147483648.0;
    double hat = noise * 0.12 * std::exp(-std::fmod(t, 0.25) * 30.0);
    l += hat + 0.15 * std::sin(2 * pi * 55 * t);
    r += 0.8 * hat + 0.15 * std::sin(2 * pi * 55 * t);
    out[2 * i] = static_cast<int16_t>(std::lround(l * 30000));
    out[2 * i + 1] = static_cast<int16_t>(std::lround(r * 30000));
  }
  return out;
}

int frames_arg = 0;   // --frames=N: encode only N frames (for callgrind)

const std::vector<int16_t>& input() {
  static std::vector<int16_t> pcm =
      make_music(frames_arg > 0 ? static_cast<size_t>(frames_arg) * 1024 : static_cast<size_t>(RATE) * SECONDS);
  return pcm;
}

// Needs at least frames * 2048 values in pcm. Each frame overwrites the same output buffer, as
// only the byte total is kept.
size_t encode_all(const std::vector<int16_t>& pcm, size_t frames) {
  static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE);
  static std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE);
  au_aacenc_config_t& c = au_aacenc_config;
  std::memset(&c, 0, sizeof(c));
  c.sample_rate = RATE;
  c.channels_in = 2;
  c.bitrate = BITRATE;
  c.qc_mode = 1;
  c.tns_enable = 1;
  c.transport = 't';
  c.work_mem = work.data();
  au_aacenc_setup(&c);
  au_aacenc_open();
  size_t total = 0;
  for (size_t f = 0; f < frames; ++f) {
    // A frame takes 1024 samples from each of the two channels, hence the step of 2048 values.
    c.in_pcm = pcm.data() + f * 2048;
    c.out_buf = out.data();
    au_aacenc_frame();
    total += (c.frame_bits + 7) / 8;
  }
  return total;
}

// Negative secs means not yet run; a failure is stored as 0, so it isn't retried. The time covers
// the whole child process, including its start and file access.
double ffmpeg_seconds() {
  static double secs = -1;
  if (secs >= 0) return secs;
  const std::vector<int16_t>& pcm = input();
  std::string wav = "/tmp/aacenc_bench_in.wav";
  FILE* f = std::fopen(wav.c_str(), "wb");
  if (f == nullptr) return secs = 0;
  uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0};
  auto put32 = [&](int off, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The RIFF size leaves out the file's first 8 bytes: the 44-byte header contributes 36.
  put32(4, 36 + data);
  put32(24, RATE);
  put32(28, RATE * 4);
  h[32] = 4;
  h[34] = 16;
  std::memcpy(h + 36, "data", 4);
  put32(40, data);
  std::fwrite(h, 1, 44, f);
  std::fwrite(pcm.data(), 1, data, f);
  std::fclose(f);
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(
      "ffmpeg -v error -y -threads 1 -i /tmp/aacenc_bench_in.wav -c:a aac -b:a 128k "
      "-f adts /tmp/aacenc_bench_ffmpeg.aac");
  auto t1 = std::chrono::steady_clock::now();
  secs = rc == 0 ? std::chrono::duration<double>(t1 - t0).count() : 0;
  return secs;
}

void BM_AacEncOneMinuteStereo128k(benchmark::State& state) {
  const std::vector<int16_t>& pcm = input();
  // The full minute holds 5,760,000 values, or 2812.5 frames; the division drops the last half
  // frame.
  size_t frames = frames_arg > 0 ? static_cast<size_t>(frames_arg) : pcm.size() / 2048;
  size_t bytes = 0;
  double ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bytes = encode_all(pcm, frames);
    auto t1 = std::chrono::steady_clock::now();
    ours = std::chrono::duration<double>(t1 - t0).count();
    benchmark::DoNotOptimize(bytes);
  }
  // The duration comes from the frames encoded, not from SECONDS, so the rate also holds for a
  // shortened run.
  state.counters["kbps"] = bytes * 8.0 / (frames * 1024.0 / RATE) / 1000.0;
  state.counters["ours_s"] = ours;
  if (frames_arg == 0) {
    double ff = ffmpeg_seconds();
    state.counters["ffmpeg_s"] = ff;
    state.counters["ffmpeg_over_ours"] = ours > 0 ? ff / ours : 0;
  }
}
BENCHMARK(BM_AacEncOneMinuteStereo128k)->Unit(benchmark::kMillisecond)->Iterations(1);

}   // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // This option is kept from the benchmark library's own parser. Text that isn't a number gives
    // 0, which selects the full minute.
    if (std::strncmp(argv[i], "--frames=", 9) == 0)
      frames_arg = std::atoi(argv[i] + 9);
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
