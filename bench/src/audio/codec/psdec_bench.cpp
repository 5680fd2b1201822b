// The first ten seconds (234 frames) of the HE-AACv2 minute of `aacdec_bench` (48 kHz, 32 kb/s, a mono core
// with parametric stereo), decoded by our decoder alone, in the vector forms and in the portable ones. No
// peer decoder is linked, so the program also runs under callgrind, whose counts of the stereo stage come
// from --toggle-collect='psdec::*' (the whole decode: --toggle-collect=aacdec_decode).
#include <benchmark/benchmark.h>

#include "aacdec_internal.h"
#include "he_streams.h"

using namespace aacdec_test;

namespace {

void BM_HeAacV2TenSeconds(benchmark::State& state) {
  static std::vector<std::vector<uint8_t>> frames;
  if (frames.empty()) {
    frames = he_minute(2, 32000, 3);
    if (frames.size() > 234) frames.resize(234);
  }
  if (frames.empty()) {
    state.SkipWithError("no test stream (ffmpeg missing?)");
    return;
  }
  aacdec_select_portable(state.range(0) != 0);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  for (auto _ : state) {
    open_decoder(AACDEC_FORMAT_ADTS);
    for (const auto& f : frames) {
      decode_call(f.data(), int32_t(f.size()), out);
      benchmark::DoNotOptimize(out[0]);
    }
  }
  aacdec_select_portable(false);
  state.counters["frames"] = double(frames.size());
}
BENCHMARK(BM_HeAacV2TenSeconds)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();
