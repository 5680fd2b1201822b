// The decoder's samples pinned: short streams kept beside the tests (streams/README.md says what each
// carries: mono and pairs, long, start, stop and grouped short windows, both window shapes, M/S, intensity,
// noise substitution, TNS, SBR) decode to exactly the samples they decoded to when the digests were taken.
// The arithmetic is fixed point throughout, so any change to the filter bank, the inverse quantiser or the
// Huffman decoding that is not exact shows here as a changed digest. A change meant to alter the output
// must say so and take new digests.
//
// The transform has two forms, AVX2 where the host has it and portable code; both must give the same
// values, on the pinned streams and on blocks far outside what streams bring (full-scale values, values
// that saturate when scaled, a lone -1).
#include <gtest/gtest.h>

#include <random>

#include "aacdec_internal.h"
#include "sbrdec.h"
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
    {"mono32_pns", 1, 32000, 26624, 0x97ae34afe3f57006},         // noise substitution
    {"mono48_short", 1, 48000, 39936, 0x407dd90408308f94},       // short windows
    {"stereo32_short", 2, 32000, 53248, 0x6db2d8a0ebece798},     // short windows in pairs
    {"stereo44_ms", 2, 44100, 73728, 0xd2eb70f7d22f30e4},        // M/S everywhere
    {"stereo48_is_pns", 2, 48000, 79872, 0x500d5bf89926e426},    // intensity and noise
    {"stereo44_clipped", 2, 44100, 47104, 0x60e94e42837df840},   // the output clips
    {"he48_stereo", 2, 48000, 98304, 0xb532d40febd97ba3},        // SBR (low-power mode) behind the core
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
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable transform" : "host's transform");
    aacdec_select_portable(portable);
    aacdec_pns_generator_reset();
    decode_result_t r = decode_stream(stream, AACDEC_FORMAT_ADTS);
    for (size_t i = 0; i < r.errors.size(); i++) EXPECT_EQ(r.errors[i], 0) << "call " << i;
    EXPECT_EQ(r.channels, c.channels);
    EXPECT_EQ(r.rate, c.rate);
    EXPECT_EQ(r.pcm.size(), c.samples);
    EXPECT_EQ(fnv1a(r.pcm), c.digest) << std::hex << "digest 0x" << fnv1a(r.pcm);
  }
  aacdec_select_portable(false);
}

INSTANTIATE_TEST_SUITE_P(Streams, AacdecOutput, ::testing::ValuesIn(pinned),
                         [](const auto& info) { return std::string(info.param.file); });

// The SBR stream in the SBR mode the core does not choose (the complex banks for a pair) and with the
// caller's options (output at the core rate, a mono downmix), each pinned in both forms.
TEST(AacdecOutputSbr, EveryModeAndOptionGivesThePinnedSamples) {
  struct {
    uint8_t path;
    int same_rate, downmix, channels, rate;
    size_t samples;
    uint64_t digest;
  } cases[] = {
      {sbrdec::PATH_HQ, 0, 0, 2, 48000, 98304, 0x2ac97fd1a9f5af81},
      {sbrdec::PATH_HQ, 1, 0, 2, 24000, 49152, 0xf7e485ee706cb30e},
      {sbrdec::PATH_HQ, 0, 1, 1, 48000, 49152, 0x8c91d06cd77c6fea},
      {sbrdec::PATH_LP, 1, 0, 2, 24000, 49152, 0x200246b256afe05c},
      {sbrdec::PATH_LP, 0, 1, 1, 48000, 49152, 0xede4f5ac375e15f5},
  };
  std::vector<uint8_t> stream = read_file(std::string(CODEC_STREAMS) + "/he48_stereo.aac");
  ASSERT_FALSE(stream.empty());
  for (const auto& c : cases)
    for (bool portable : {false, true}) {
      SCOPED_TRACE(std::string(c.path == sbrdec::PATH_HQ ? "complex" : "real") + " banks, same rate " +
                   std::to_string(c.same_rate) + ", downmix " + std::to_string(c.downmix) +
                   (portable ? ", portable forms" : ", host's forms"));
      aacdec_select_portable(portable);
      sbrdec::path_choice = c.path;
      decode_result_t r;
      open_decoder(AACDEC_FORMAT_ADTS);
      aacdec_info.sbr_same_rate = int8_t(c.same_rate);
      aacdec_info.downmix = c.downmix;
      static uint32_t out[AACDEC_MAX_FRAME_WORDS * 2];
      for (size_t pos = 0; pos < stream.size() && r.calls < 1000;) {
        int32_t n = int32_t(std::min<size_t>(stream.size() - pos, AACDEC_MAX_INPUT_WINDOW));
        decode_call(stream.data() + pos, n, out);
        r.calls++;
        EXPECT_EQ(aacdec_info.error, 0) << "call " << r.calls;
        if (aacdec_info.out_ready) append_frame(r, out, 0);
        if (aacdec_info.consumed <= 0) break;
        pos += size_t(aacdec_info.consumed);
      }
      sbrdec::path_choice = sbrdec::PATH_BY_CORE;
      EXPECT_EQ(r.channels, c.channels);
      EXPECT_EQ(r.rate, c.rate);
      EXPECT_EQ(r.pcm.size(), c.samples);
      EXPECT_EQ(fnv1a(r.pcm), c.digest) << std::hex << "digest 0x" << fnv1a(r.pcm);
    }
  aacdec_select_portable(false);
}

// A block of m values of one kind: random at a bit width, full scale of either sign, a lone impulse, or
// zeros and -1 (no magnitude at all).
std::vector<int32_t> block_of(int kind, int m, std::mt19937& rng) {
  std::vector<int32_t> x(size_t(m), 0);
  switch (kind % 5) {
    case 0: {
      int bits = 2 + int(rng() % 30);
      for (int32_t& v : x) v = int32_t(rng()) >> (32 - bits);
      break;
    }
    case 1:
      for (int32_t& v : x) v = rng() & 1 ? INT32_MAX : INT32_MIN;
      break;
    case 2: x[rng() % uint32_t(m)] = int32_t(rng()); break;
    case 3:
      for (int32_t& v : x) v = rng() & 1 ? -1 : 0;
      break;
    default:
      for (int32_t& v : x) v = int32_t(rng());
  }
  return x;
}

bool host_has_avx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

TEST(AacdecTransform, BothFormsGiveTheSameDct) {
  if (!host_has_avx2()) GTEST_SKIP() << "the host runs the portable form only";
  std::mt19937 rng(7);
  for (int m : {1024, 128})
    for (int t = 0; t < 200; t++) {
      std::vector<int32_t> x = block_of(t, m, rng);
      std::vector<int32_t> a(x.size()), b(x.size());
      aacdec_select_portable(false);
      int sa = aacdec_dct4(x.data(), a.data(), m);
      aacdec_select_portable(true);
      int sb = aacdec_dct4(x.data(), b.data(), m);
      ASSERT_EQ(sa, sb) << "m " << m << " block " << t;
      ASSERT_EQ(a, b) << "m " << m << " block " << t;
    }
  aacdec_select_portable(false);
}

// Frames of every window sequence and shape after one another, with exponents from far below to far above
// what streams bring (the output saturates), through both forms: the same samples and overlap.
TEST(AacdecTransform, BothFormsGiveTheSameSamples) {
  if (!host_has_avx2()) GTEST_SKIP() << "the host runs the portable form only";
  std::mt19937 rng(11);
  aacdec_section_t sect[2];
  std::vector<int32_t> spec[2], buf[2], pcm[2];
  aacdec_overlap_t ov[2] = {};
  aacdec_stream_t st[2] = {};
  for (int f = 0; f < 2; f++) {
    memset(&sect[f], 0, sizeof(sect[f]));
    buf[f].assign(512, 0);
    pcm[f].assign(1024, 0);
    ov[f].buf = buf[f].data();
    st[f].sect = &sect[f];
  }
  for (int frame = 0; frame < 120; frame++) {
    int seq = int(rng() % 4), shape = int(rng() % 2), kind = int(rng() % 5);
    std::vector<int32_t> x = block_of(kind, 1024, rng);
    int16_t exps[8];
    for (int16_t& e : exps) e = rng() % 9 == 0 ? AACDEC_EXP_SILENT : int16_t(int(rng() % 70) - 50);
    for (int f = 0; f < 2; f++) {
      aacdec_select_portable(f == 1);
      spec[f] = x;
      st[f].spec = spec[f].data();
      st[f].ics.window_sequence = uint8_t(seq);
      st[f].ics.window_shape = uint8_t(shape);
      memcpy(sect[f].win_exp, exps, sizeof(exps));
      aacdec_filterbank(&ov[f], &st[f], pcm[f].data());
    }
    ASSERT_EQ(pcm[0], pcm[1]) << "frame " << frame << " sequence " << seq << " kind " << kind;
    ASSERT_EQ(buf[0], buf[1]) << "frame " << frame;
  }
  aacdec_select_portable(false);
}

}   // namespace
