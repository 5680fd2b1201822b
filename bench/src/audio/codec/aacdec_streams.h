// The streams the AAC decoder's benchmarks decode: a minute of 48 kHz stereo AAC-LC at 128 kb/s (made by
// ffmpeg's encoder, ADTS, kept in /tmp for later runs: encoding a minute takes a while), and the HE-AAC
// minutes of he_streams.h.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "he_streams.h"
#include "tests/src/audio/codec/support/aacdec_harness.h"

namespace aacdec_bench {

using namespace aacdec_test;

inline const std::vector<std::vector<uint8_t>>& minute_frames() {
  static std::vector<std::vector<uint8_t>> frames;
  if (frames.empty()) {
    // Encoding a minute takes a while: the file is kept for later runs.
    std::string path = "/tmp/aacdec_bench_minute_48k_stereo_128k.aac";
    if (read_file(path).empty())
      run("ffmpeg -v error -y " + test_source(48000, 2, 60.0) + " -ac 2 -c:a aac -b:a 128k -f adts " + path);
    frames = adts_frames(read_file(path));
  }
  return frames;
}

// Our decoder over the frames, one call each.
inline void decode_all(const std::vector<std::vector<uint8_t>>& frames) {
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  open_decoder(AACDEC_FORMAT_ADTS);
  for (const auto& f : frames) {
    decode_call(f.data(), int32_t(f.size()), out);
    benchmark::DoNotOptimize(out[0]);
  }
}

}   // namespace aacdec_bench
