// The decoder's samples pinned: short streams kept beside the tests (streams/README.md says what each
// carries: mono and pairs, long, start, stop and grouped short windows, both window shapes, M/S, intensity,
// noise substitution, TNS, SBR) decode to exactly the samples they decoded to when the digests were taken.
// The arithmetic is fixed point throughout, so any change to the filter bank, the inverse quantiser or the
// Huffman decoding that is not exact shows here as a changed digest. A change meant to alter the output
// must say so and take new digests.
#include <gtest/gtest.h>

#include "aacdec_internal.h"
#include "support/aacdec_harness.h"

using namespace aacdec_test;

namespace {

struct pinned_t {
  const char* file;
  int channels;
  int rate;
  size_t samples;    // interleaved
  uint64_t digest;   // FNV-1a over the 16-bit samples
};

const pinned_t pinned[] = {
    {"mono32_pns", 1, 32000, 26624, 0x97ae34afe3f57006},      {"mono48_short", 1, 48000, 39936, 0x407dd90408308f94},
    {"stereo32_short", 2, 32000, 53248, 0x6db2d8a0ebece798},  {"stereo44_ms", 2, 44100, 73728, 0xd2eb70f7d22f30e4},
    {"stereo48_is_pns", 2, 48000, 79872, 0x500d5bf89926e426}, {"he48_stereo", 2, 48000, 98304, 0x1003a605180790a0},
};

uint64_t fnv1a(const std::vector<int16_t>& pcm) {
  uint64_t h = 1469598103934665603ull;
  for (int16_t s : pcm) {
    h ^= uint16_t(s);
    h *= 1099511628211ull;
  }
  return h;
}

class AacdecOutput : public ::testing::TestWithParam<pinned_t> {};

TEST_P(AacdecOutput, SamplesAreThePinnedOnes) {
  const pinned_t& c = GetParam();
  std::vector<uint8_t> stream = read_file(std::string(CODEC_STREAMS) + "/" + c.file + ".aac");
  ASSERT_FALSE(stream.empty()) << c.file;
  aacdec_pns_generator_reset();
  decode_result_t r = decode_stream(stream, AACDEC_FORMAT_ADTS);
  for (size_t i = 0; i < r.errors.size(); i++) EXPECT_EQ(r.errors[i], 0) << "call " << i;
  EXPECT_EQ(r.channels, c.channels);
  EXPECT_EQ(r.rate, c.rate);
  EXPECT_EQ(r.pcm.size(), c.samples);
  EXPECT_EQ(fnv1a(r.pcm), c.digest) << std::hex << "digest 0x" << fnv1a(r.pcm);
}

INSTANTIATE_TEST_SUITE_P(Streams, AacdecOutput, ::testing::ValuesIn(pinned),
                         [](const auto& info) { return std::string(info.param.file); });

}   // namespace
