// Decoding one minute of 44.1 kHz stereo MP3 at 128 kb/s (made by LAME through ffmpeg), by our decoder
// and, beside it in the same run, by libavcodec's MP3 decoders (its default floating-point one and its
// fixed-point one); the ratios are reported.
#include <benchmark/benchmark.h>

#include <cstring>

#include "mp3dec.h"
#include "libav_peer.h"
#include "tests/src/audio/codec/support/aacdec_harness.h"

using namespace aacdec_test;
using libav_peer::thread_seconds;

namespace {

const std::vector<uint8_t>& minute_stream() {
  static std::vector<uint8_t> s;
  if (s.empty()) {
    // Encoding a minute takes a while: the file is kept for later runs.
    std::string path = "/tmp/mp3dec_bench_minute_44k_stereo_128k.mp3";
    if (read_file(path).empty())
      run("ffmpeg -v error -y " + test_source(44100, 2, 60.0) +
          " -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 " + path);
    s = read_file(path);
  }
  return s;
}

// The stream's frames (header included), for the packet interface of libavcodec.
const std::vector<std::vector<uint8_t>>& minute_frames() {
  static std::vector<std::vector<uint8_t>> frames;
  if (frames.empty()) {
    const std::vector<uint8_t>& s = minute_stream();
    static const int KBPS[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    for (size_t p = 0; p + 4 <= s.size() && s[p] == 0xff;) {
      size_t len = 144000 * size_t(KBPS[s[p + 2] >> 4]) / 44100 + ((s[p + 2] >> 1) & 1);
      if (len < 4 || p + len > s.size()) break;
      frames.emplace_back(s.begin() + long(p), s.begin() + long(p + len));
      p += len;
    }
  }
  return frames;
}

double decode_ours(const std::vector<uint8_t>& s, size_t* samples) {
  static uint8_t out[MP3DEC_MAX_OUT_BYTES];
  mp3dec_open();
  size_t pos = 0;
  *samples = 0;
  double t0 = thread_seconds();
  while (pos < s.size()) {
    size_t n = s.size() - pos < 8192 ? s.size() - pos : 8192;
    mp3dec_info.in_ptr = s.data() + pos;
    mp3dec_info.in_bytes = int32_t(n);
    mp3dec_info.out_pcm = out;
    mp3dec_info.consumed = 0;
    mp3dec_decode();
    benchmark::DoNotOptimize(out[0]);
    *samples += mp3dec_info.out_bytes / 4;
    if (mp3dec_info.consumed == 0 && mp3dec_info.result != MP3DEC_FRAME_DECODED) break;
    pos += mp3dec_info.consumed;
  }
  return thread_seconds() - t0;
}

void BM_Mp3decMinute(benchmark::State& state) {
  const auto& s = minute_stream();
  const auto& frames = minute_frames();
  if (s.empty() || frames.empty()) {
    state.SkipWithError("no test stream (ffmpeg missing?)");
    return;
  }
  double ours = 0, ff_float = 0, ff_fixed = 0;
  size_t samples = 0;
  int n = 0;
  for (auto _ : state) {
    ours += decode_ours(s, &samples);
    state.PauseTiming();
    ff_float += libav_peer::decode_seconds(avcodec_find_decoder_by_name("mp3float"), frames);
    ff_fixed += libav_peer::decode_seconds(avcodec_find_decoder_by_name("mp3"), frames);
    state.ResumeTiming();
    n++;
  }
  state.counters["frames"] = double(frames.size());
  state.counters["seconds_decoded"] = double(samples) / 44100;
  state.counters["ours_ms"] = 1000 * ours / n;
  state.counters["ffmpeg_float_ms"] = 1000 * ff_float / n;
  state.counters["ffmpeg_fixed_ms"] = 1000 * ff_fixed / n;
  state.counters["ratio_float"] = ff_float > 0 ? ours / ff_float : 0;
  state.counters["ratio_fixed"] = ff_fixed > 0 ? ours / ff_fixed : 0;
}
BENCHMARK(BM_Mp3decMinute)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();

// Our decoder alone, for instruction counts under callgrind (--benchmark_filter=Only).
void BM_Mp3decMinuteOnly(benchmark::State& state) {
  const auto& s = minute_stream();
  size_t samples = 0;
  for (auto _ : state) decode_ours(s, &samples);
  state.counters["seconds_decoded"] = double(samples) / 44100;
}
BENCHMARK(BM_Mp3decMinuteOnly)->Unit(benchmark::kMillisecond)->Iterations(1);

}   // namespace

BENCHMARK_MAIN();
