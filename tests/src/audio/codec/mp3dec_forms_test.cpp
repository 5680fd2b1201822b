// The MPEG audio decoder's two forms of its hot loops (the synthesis DCT and window, the long IMDCT): the AVX2
// form chosen at start-up and the portable one give the same samples, on ffmpeg's streams of every layer and
// on synthesis input at and past full scale.
#include <gtest/gtest.h>

#include <cstring>

#include "mp3dec_internal.h"
#include "support/aacdec_harness.h"
#include "support/mp3dec_harness.h"

using namespace aacdec_test;
using namespace mp3dec_test;

namespace {

class Mp3decForms : public ::testing::Test {
 protected:
  void SetUp() override {
    mp3dec::mp3dec_select_portable(false);
    if (!mp3dec::mp3dec_avx2) GTEST_SKIP() << "the host has no AVX2: only the portable form runs";
  }
  void TearDown() override { mp3dec::mp3dec_select_portable(false); }
};

// The stream with every granule's global gain raised to `gain` (MPEG-1 Layer III, two channels, no CRC):
// spectra, transforms and window sums run into their limits.
std::vector<uint8_t> with_gain(std::vector<uint8_t> d, uint32_t gain) {
  static const int KBPS[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int RATES[3] = {44100, 48000, 32000};
  for (size_t p = 0; p + 36 <= d.size() && d[p] == 0xff && d[p + 1] == 0xfb;) {
    size_t len = size_t(144000 * KBPS[d[p + 2] >> 4] / RATES[(d[p + 2] >> 2) & 3] + ((d[p + 2] >> 1) & 1));
    if (len < 36 || p + len > d.size()) break;
    for (int gc = 0; gc < 4; gc++)   // granule-channel records of 59 bits after 20 bits of frame fields
      for (int b = 0; b < 8; b++) {
        size_t bit = (p + 4) * 8 + 20 + size_t(59 * gc) + 21 + size_t(b);
        uint8_t mask = uint8_t(0x80 >> (bit % 8));
        d[bit / 8] = uint8_t(((gain >> (7 - b)) & 1) ? d[bit / 8] | mask : d[bit / 8] & ~mask);
      }
    p += len;
  }
  return d;
}

TEST_F(Mp3decForms, BothFormsDecodeStreamsToTheSameSamples) {
  struct stream_t {
    const char* name;
    int rate, channels;
    const char* codec;
    const char* format;
  } streams[] = {
      {"lame_44k_jstereo", 44100, 2, "libmp3lame -b:a 96k -joint_stereo 1", "mp3"},   // M/S, short blocks
      {"lame_22k_mono", 22050, 1, "libmp3lame -b:a 32k", "mp3"},                      // lower rates
      {"mp2_48k_stereo", 48000, 2, "mp2 -b:a 192k", "mp2"},
  };
  std::string dir = make_temp_dir();
  for (const stream_t& s : streams) {
    SCOPED_TRACE(s.name);
    std::string file = dir + "/" + s.name + "." + s.format;
    ASSERT_EQ(run("ffmpeg -v error -y " + test_source(s.rate, s.channels, 1.0) + " -ac " + std::to_string(s.channels) +
                  " -c:a " + s.codec + (std::string(s.format) == "mp3" ? " -write_xing 0 -id3v2_version 0" : "") +
                  " -f " + s.format + " " + file),
              0);
    std::vector<uint8_t> data = read_file(file);
    std::vector<std::vector<uint8_t>> inputs = {data};
    if (std::string(s.name) == "lame_44k_jstereo") inputs.push_back(with_gain(data, 250));
    for (const std::vector<uint8_t>& d : inputs) {
      mp3dec::mp3dec_select_portable(false);
      mp3_result_t vec = mp3_decode_stream(d);
      mp3dec::mp3dec_select_portable(true);
      mp3_result_t portable = mp3_decode_stream(d);
      ASSERT_GT(vec.left.size(), size_t(s.rate / 2));
      EXPECT_EQ(vec.left, portable.left);
      EXPECT_EQ(vec.right, portable.right);
      if (&d != &inputs[0]) {
        size_t full = 0;
        for (int16_t v : vec.left) full += v == 32767 || v == -32768;
        EXPECT_GT(full, vec.left.size() / 10) << "the loud stream saturates";
      }
    }
  }
  remove_dir(dir);
}

// Sub-band samples up to twice the clamp at the synthesis input, impulses and runs of one value: both forms
// leave the same ring behind and write the same samples, the saturated ones included.
TEST_F(Mp3decForms, SynthesisAtAndPastFullScaleIsTheSameInBothForms) {
  mp3dec_open();
  mp3dec::ctx.hdr.channels = 2;
  uint32_t seed = 7;
  auto next = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  int saturated = 0;
  for (int run = 0; run < 400; run++) {
    int32_t samples[32];
    for (int k = 0; k < 32; k++) {
      switch (run % 4) {
        case 0: samples[k] = int32_t(next()) >> 3; break;                 // up to 2^28
        case 1: samples[k] = k == run % 32 ? (1 << 28) : 0; break;        // an impulse
        case 2: samples[k] = (run & 8) ? (1 << 27) : -(1 << 27); break;   // full scale, one sign
        default: samples[k] = (k & 1) ? INT32_MIN : INT32_MAX; break;     // the extremes
      }
    }
    mp3dec::synth_step();
    uint8_t out_vec[128] = {}, out_portable[128] = {};
    std::vector<uint8_t> ring(sizeof(mp3dec::ctx.syn));
    memcpy(ring.data(), mp3dec::ctx.syn, ring.size());
    mp3dec::mp3dec_select_portable(false);
    for (int ch = 0; ch < 2; ch++) mp3dec::synth_run(ch, samples, 1, out_vec);
    std::vector<uint8_t> ring_vec(ring.size());
    memcpy(ring_vec.data(), mp3dec::ctx.syn, ring.size());
    memcpy(mp3dec::ctx.syn, ring.data(), ring.size());
    mp3dec::mp3dec_select_portable(true);
    for (int ch = 0; ch < 2; ch++) mp3dec::synth_run(ch, samples, 1, out_portable);
    ASSERT_EQ(memcmp(out_vec, out_portable, sizeof(out_vec)), 0) << "run " << run;
    ASSERT_EQ(memcmp(ring_vec.data(), mp3dec::ctx.syn, ring.size()), 0) << "run " << run;
    const int16_t* pcm = reinterpret_cast<const int16_t*>(out_vec);
    for (int i = 0; i < 64; i++) saturated += pcm[i] == 32767 || pcm[i] == -32768;
  }
  EXPECT_GT(saturated, 0) << "the cases reach the output's saturation";
}

}   // namespace
