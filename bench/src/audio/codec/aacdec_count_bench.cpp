// Our AAC decoder alone over the streams aacdec_bench decodes, for instruction counts under callgrind
// (libavcodec is not linked: its libraries stop valgrind at load). --benchmark_filter picks a stream;
// `portable` runs the decoder's portable forms in place of its AVX2 ones, `sbr_mode` forces the SBR
// banks (0 the core's choice, 1 complex, 2 real), e.g.
//   valgrind --tool=callgrind --toggle-collect='aacdec_decode()' aacdec_count_bench
//   --benchmark_filter='He/stream:1/sbr_mode:0/portable:0'
// (HeSameRate: the same with the output kept at the core rate.)
#include <benchmark/benchmark.h>

#include "aacdec_streams.h"
#include "sbrdec.h"

using namespace aacdec_bench;

namespace {

void BM_AacdecMinuteOnly(benchmark::State& state) {
  const auto& frames = minute_frames();
  aacdec_select_portable(state.range(0) != 0);
  for (auto _ : state) decode_all(frames);
  aacdec_select_portable(false);
  state.counters["frames"] = double(frames.size());
}
BENCHMARK(BM_AacdecMinuteOnly)->ArgNames({"portable"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Arguments: the stream (1 HE-AAC mono, 2 HE-AAC stereo, 3 HE-AACv2), the SBR mode, portable forms.
void BM_He(benchmark::State& state) {
  static std::vector<std::vector<uint8_t>> streams[3];
  int stream = int(state.range(0));
  std::vector<std::vector<uint8_t>>& frames = streams[stream - 1];
  if (frames.empty()) frames = stream == 3 ? he_minute(2, 32000, 3) : he_minute(stream, stream == 2 ? 48000 : 32000);
  sbrdec::path_choice = uint8_t(state.range(1));
  aacdec_select_portable(state.range(2) != 0);
  for (auto _ : state) decode_all(frames);
  aacdec_select_portable(false);
  sbrdec::path_choice = sbrdec::PATH_BY_CORE;
  state.counters["frames"] = double(frames.size());
}
BENCHMARK(BM_He)
    ->ArgNames({"stream", "sbr_mode", "portable"})
    ->ArgsProduct({{1, 2, 3}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The same-rate output (the 32-band synthesis): HE-AAC mono and stereo in each SBR mode.
void BM_HeSameRate(benchmark::State& state) {
  static std::vector<std::vector<uint8_t>> streams[2];
  int stream = int(state.range(0));
  std::vector<std::vector<uint8_t>>& frames = streams[stream - 1];
  if (frames.empty()) frames = he_minute(stream, stream == 2 ? 48000 : 32000);
  sbrdec::path_choice = uint8_t(state.range(1));
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  for (auto _ : state) {
    open_decoder(AACDEC_FORMAT_ADTS);
    aacdec_info.sbr_same_rate = 1;
    for (const auto& f : frames) {
      decode_call(f.data(), int32_t(f.size()), out);
      benchmark::DoNotOptimize(out[0]);
    }
  }
  sbrdec::path_choice = sbrdec::PATH_BY_CORE;
  state.counters["frames"] = double(frames.size());
}
BENCHMARK(BM_HeSameRate)
    ->ArgNames({"stream", "sbr_mode"})
    ->ArgsProduct({{1, 2}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}   // namespace

BENCHMARK_MAIN();
