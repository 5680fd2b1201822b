// Decoding one minute of 48 kHz stereo AAC-LC at 128 kb/s (made by ffmpeg's encoder, ADTS), and of HE-AAC
// (made by the firmware's encoder: 48 kHz stereo at 48 kb/s and mono at 32 kb/s, ADTS) and of HE-AACv2 (a
// mono core with parametric stereo from the stereo source, 48 kHz at 32 kb/s, ADTS), by our decoder and,
// beside it in the same run, by ffmpeg's decoder (libavcodec); the ratio of the two is reported. The HE-AAC
// streams run in the SBR mode their core chooses (complex banks for mono, the real low-power ones for
// stereo) and in the other one. Instruction counts come from aacdec_count_bench (libavcodec's libraries
// do not run under valgrind).
#include <benchmark/benchmark.h>

#include "aacdec_streams.h"
#include "libav_peer.h"
#include "sbrdec.h"

using namespace aacdec_bench;
using libav_peer::thread_seconds;

namespace {

double decode_ours(const std::vector<std::vector<uint8_t>>& frames) {
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  open_decoder(AACDEC_FORMAT_ADTS);
  double t0 = thread_seconds();
  for (const auto& f : frames) {
    decode_call(f.data(), int32_t(f.size()), out);
    benchmark::DoNotOptimize(out[0]);
  }
  return thread_seconds() - t0;
}

// Our decoder and libavcodec's over the same frames, turn about; their CPU times and ratio as counters.
void against_libav(benchmark::State& state, const std::vector<std::vector<uint8_t>>& frames) {
  if (frames.empty()) {
    state.SkipWithError("no test stream (ffmpeg missing?)");
    return;
  }
  double ours = 0, ff = 0;
  int n = 0;
  for (auto _ : state) {
    ours += decode_ours(frames);
    state.PauseTiming();
    ff += libav_peer::decode_seconds(avcodec_find_decoder(AV_CODEC_ID_AAC), frames);
    state.ResumeTiming();
    n++;
  }
  state.counters["frames"] = double(frames.size());
  state.counters["ours_ms"] = 1000 * ours / n;
  state.counters["ffmpeg_ms"] = 1000 * ff / n;
  state.counters["ratio"] = ours / ff;
  state.counters["ours_us_per_frame"] = 1e6 * ours / n / double(frames.size());
}

void BM_AacdecMinute(benchmark::State& state) { against_libav(state, minute_frames()); }
BENCHMARK(BM_AacdecMinute)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();

// Arguments: channels, and the SBR mode (0 the core's choice, 1 complex banks, 2 real banks).
void BM_HeAacDecodeMinute(benchmark::State& state) {
  static std::vector<std::vector<uint8_t>> streams[2];
  int channels = int(state.range(0));
  std::vector<std::vector<uint8_t>>& frames = streams[channels - 1];
  if (frames.empty()) frames = he_minute(channels, channels == 2 ? 48000 : 32000);
  sbrdec::path_choice = uint8_t(state.range(1));
  against_libav(state, frames);
  sbrdec::path_choice = sbrdec::PATH_BY_CORE;
}
BENCHMARK(BM_HeAacDecodeMinute)
    ->ArgNames({"channels", "sbr_mode"})
    ->Args({1, sbrdec::PATH_BY_CORE})
    ->Args({1, sbrdec::PATH_LP})
    ->Args({2, sbrdec::PATH_BY_CORE})
    ->Args({2, sbrdec::PATH_HQ})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime();

// HE-AACv2: the mono core's complex banks and the stereo stage.
void BM_HeAacV2DecodeMinute(benchmark::State& state) {
  static std::vector<std::vector<uint8_t>> frames;
  if (frames.empty()) frames = he_minute(2, 32000, 3);
  against_libav(state, frames);
}
BENCHMARK(BM_HeAacV2DecodeMinute)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

}   // namespace

BENCHMARK_MAIN();
