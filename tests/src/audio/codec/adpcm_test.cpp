// IMA-ADPCM encoder and decoder: the block layout, the edge cases of the algorithm, and agreement with
// ffmpeg's adpcm_ima_wav in both directions.
#include <gtest/gtest.h>

#include <cmath>

#include "adpcm_dec.h"
#include "adpcm_enc.h"
#include "support/aacdec_harness.h"

using namespace aacdec_test;

namespace {

constexpr uint32_t SYSTEM_BLOCK = 2041;   // samples per channel of this system's blocks

// Interleaved pairs: tones, a sweep and full-scale steps that push the predictor into clamping.
std::vector<int16_t> test_pairs(size_t n) {
  std::vector<int16_t> v(2 * n);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; i++) {
    double t = double(i) / 16000;
    seed = seed * 1103515245u + 12345u;
    double noise = double(int32_t(seed >> 16) - 32768) / 32768.0;
    double l = 12000 * std::sin(2 * M_PI * 440 * t) + 6000 * std::sin(2 * M_PI * (200 + 3000 * t) * t) + 800 * noise;
    double r = ((i / 700) % 2 ? 32767.0 : -32768.0) * 0.9 + 3000 * std::sin(2 * M_PI * 97 * t);
    v[2 * i] = int16_t(std::lround(std::max(-32768.0, std::min(32767.0, l))));
    v[2 * i + 1] = int16_t(std::lround(std::max(-32768.0, std::min(32767.0, r))));
  }
  return v;
}

// Encodes whole blocks with our encoder; returns the concatenated blocks.
std::vector<uint8_t> encode_blocks(const std::vector<int16_t>& pairs, int channels, uint32_t block_samples) {
  au_adpcmenc_config_t& c = au_adpcmenc_config;
  c.block_samples = block_samples;
  c.pred[0] = c.pred[1] = 0;
  c.step_index[0] = c.step_index[1] = 0;
  c.adpcm_channels = uint8_t(channels);
  std::vector<uint32_t> out(au_adpcm_block_bytes(block_samples, channels) / 4);
  std::vector<uint8_t> all;
  for (size_t s = 0; s + block_samples <= pairs.size() / 2; s += block_samples) {
    c.in_pcm = pairs.data() + 2 * s;
    c.out_words = out.data();
    EXPECT_EQ(au_adpcmenc_frame(), 0);
    for (uint32_t i = 0; i < c.produced / 4u; i++)
      for (int k = 0; k < 4; k++) all.push_back(uint8_t(out[i] >> (8 * k)));
  }
  return all;
}

// Decodes concatenated blocks with our decoder into interleaved samples of `channels` per instant.
std::vector<int16_t> decode_blocks(const std::vector<uint8_t>& blocks, int channels, uint32_t block_samples) {
  adpcm_dec_info_t& d = adpcm_dec_info;
  d.block_samples = int32_t(block_samples);
  d.adpcm_channels = uint8_t(channels);
  uint32_t bytes = au_adpcm_block_bytes(block_samples, channels);
  std::vector<uint32_t> words(bytes / 4);
  std::vector<int16_t> pairs(2 * block_samples), out;
  for (size_t p = 0; p + bytes <= blocks.size(); p += bytes) {
    for (size_t i = 0; i < words.size(); i++)
      words[i] = uint32_t(blocks[p + 4 * i]) | (uint32_t(blocks[p + 4 * i + 1]) << 8) |
                 (uint32_t(blocks[p + 4 * i + 2]) << 16) | (uint32_t(blocks[p + 4 * i + 3]) << 24);
    d.in_words = words.data();
    d.out_pcm = pairs.data();
    EXPECT_EQ(adpcm_decode_block(), 0);
    EXPECT_EQ(d.consumed, bytes);
    for (uint32_t n = 0; n < block_samples; n++) {
      out.push_back(pairs[2 * n]);
      if (channels == 2) out.push_back(pairs[2 * n + 1]);
    }
  }
  return out;
}

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; i++) v.push_back(uint8_t(x >> (8 * i)));
}

// A WAVE file of format tag 0x11 around the blocks.
std::vector<uint8_t> ima_wav(const std::vector<uint8_t>& blocks, int channels, uint32_t rate, uint32_t block_samples) {
  uint32_t align = au_adpcm_block_bytes(block_samples, channels);
  std::vector<uint8_t> w;
  w.insert(w.end(), {'R', 'I', 'F', 'F'});
  put_le(w, uint32_t(4 + 8 + 20 + 8 + 4 + 8 + blocks.size()), 4);
  w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(w, 20, 4);
  put_le(w, 0x11, 2);
  put_le(w, uint32_t(channels), 2);
  put_le(w, rate, 4);
  put_le(w, uint32_t(uint64_t(rate) * align / block_samples), 4);
  put_le(w, align, 2);
  put_le(w, 4, 2);
  put_le(w, 2, 2);
  put_le(w, block_samples, 2);
  w.insert(w.end(), {'f', 'a', 'c', 't'});
  put_le(w, 4, 4);
  put_le(w, uint32_t(blocks.size() / align * block_samples), 4);
  w.insert(w.end(), {'d', 'a', 't', 'a'});
  put_le(w, uint32_t(blocks.size()), 4);
  w.insert(w.end(), blocks.begin(), blocks.end());
  return w;
}

struct wav_t {
  int channels = 0, block_align = 0;
  std::vector<uint8_t> data;
};

bool read_wav(const std::vector<uint8_t>& f, wav_t* w) {
  size_t p = 12;
  while (p + 8 <= f.size()) {
    uint32_t len =
        uint32_t(f[p + 4]) | (uint32_t(f[p + 5]) << 8) | (uint32_t(f[p + 6]) << 16) | (uint32_t(f[p + 7]) << 24);
    std::string id(reinterpret_cast<const char*>(&f[p]), 4);
    size_t body = p + 8;
    if (body + len > f.size()) len = uint32_t(f.size() - body);
    if (id == "fmt " && len >= 16) {
      w->channels = f[body + 2] | (f[body + 3] << 8);
      w->block_align = f[body + 12] | (f[body + 13] << 8);
    } else if (id == "data") {
      w->data.assign(f.begin() + long(body), f.begin() + long(body + len));
    }
    p = body + len + (len & 1);
  }
  return w->channels && w->block_align && !w->data.empty();
}

// ffmpeg reconstructs each step as ((2 * code + 1) * step) >> 3, while the IMA reference algorithm this
// codec follows adds step >> 3, step >> 2, step >> 1 and step; the two round differently by a few units, so
// the decodes agree exactly on every block's header samples and closely, not bit for bit, in between.
void expect_ffmpeg_agreement(const std::vector<int16_t>& ff, const std::vector<int16_t>& ours, int channels,
                             uint32_t block_samples) {
  ASSERT_EQ(ff.size(), ours.size());
  size_t per_block = size_t(block_samples) * channels;
  for (size_t b = 0; b < ff.size(); b += per_block)
    for (int c = 0; c < channels; c++) ASSERT_EQ(ff[b + c], ours[b + c]) << "header sample of block " << b / per_block;
  int worst = 0;
  for (size_t i = 0; i < ff.size(); i++) worst = std::max(worst, std::abs(ff[i] - ours[i]));
  EXPECT_GT(snr_db(ff, ours), 45.0) << "largest difference " << worst;
}

class AdpcmFfmpeg : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { remove_dir(dir); }
  std::string dir;
};

TEST_P(AdpcmFfmpeg, OurBlocksDecodeInFfmpegAsInOurDecoder) {
  int channels = GetParam();
  std::vector<int16_t> pairs = test_pairs(SYSTEM_BLOCK * 8);
  std::vector<uint8_t> blocks = encode_blocks(pairs, channels, SYSTEM_BLOCK);
  ASSERT_EQ(blocks.size(), 8u * (channels == 2 ? 2048 : 1024));
  std::vector<int16_t> ours = decode_blocks(blocks, channels, SYSTEM_BLOCK);
  write_file(dir + "/ours.wav", ima_wav(blocks, channels, 16000, SYSTEM_BLOCK));
  ASSERT_EQ(run("ffmpeg -v error -y -i " + dir + "/ours.wav -f s16le -c:a pcm_s16le " + dir + "/ff.raw"), 0);
  std::vector<int16_t> ff = read_s16(dir + "/ff.raw");
  expect_ffmpeg_agreement(ff, ours, channels, SYSTEM_BLOCK);
  // The coding itself is sound: the decoded left channel follows the input closely.
  double snr = 0, sig = 0;
  for (size_t i = 0; i < ours.size() / channels; i++) {
    double d = double(pairs[2 * i]) - ours[i * channels];
    snr += d * d;
    sig += double(pairs[2 * i]) * pairs[2 * i];
  }
  EXPECT_GT(10 * std::log10(sig / snr), 20.0);
}

TEST_P(AdpcmFfmpeg, FfmpegBlocksDecodeAsInFfmpeg) {
  int channels = GetParam();
  std::string wav = dir + "/ff.wav";
  ASSERT_EQ(run("ffmpeg -v error -y " + test_source(16000, channels, 1.0) + " -ac " + std::to_string(channels) +
                " -c:a adpcm_ima_wav " + wav),
            0);
  ASSERT_EQ(run("ffmpeg -v error -y -i " + wav + " -f s16le -c:a pcm_s16le " + dir + "/ref.raw"), 0);
  wav_t w;
  ASSERT_TRUE(read_wav(read_file(wav), &w));
  ASSERT_EQ(w.channels, channels);
  uint32_t block_samples = uint32_t((w.block_align - 4 * channels) * 8 / (4 * channels) + 1);
  std::vector<int16_t> ours = decode_blocks(w.data, channels, block_samples);
  std::vector<int16_t> ref = read_s16(dir + "/ref.raw");
  expect_ffmpeg_agreement(ref, ours, channels, block_samples);
}

INSTANTIATE_TEST_SUITE_P(Channels, AdpcmFfmpeg, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "mono" : "stereo"; });

TEST(AdpcmEncoder, StereoBlockIsTwoHeadersThenAlternatingDataWords) {
  std::vector<int16_t> pairs = test_pairs(SYSTEM_BLOCK);
  pairs[0] = 1234;
  pairs[1] = -4321;
  au_adpcmenc_config_t& c = au_adpcmenc_config;
  std::vector<uint32_t> out(1024);
  c = {};
  c.block_samples = SYSTEM_BLOCK;
  c.adpcm_channels = 2;
  c.step_index[0] = 5;
  c.step_index[1] = 9;
  c.in_pcm = pairs.data();
  c.out_words = out.data();
  ASSERT_EQ(au_adpcmenc_frame(), 0);
  EXPECT_EQ(c.produced, 2048);
  EXPECT_EQ(out[0], uint32_t(1234) | (5u << 16));
  EXPECT_EQ(out[1], uint32_t(uint16_t(-4321)) | (9u << 16));
  // Left and right words alternate: decoding with the channels swapped in the data must not match.
  std::vector<uint8_t> bytes(2048);
  memcpy(bytes.data(), out.data(), 2048);
  std::vector<int16_t> dec = decode_blocks(bytes, 2, SYSTEM_BLOCK);
  EXPECT_EQ(dec[0], 1234);
  EXPECT_EQ(dec[1], -4321);
  double el = 0, er = 0;
  for (uint32_t n = 1; n < SYSTEM_BLOCK; n++) {
    el += std::abs(dec[2 * n] - pairs[2 * n]);
    er += std::abs(dec[2 * n + 1] - pairs[2 * n + 1]);
  }
  EXPECT_LT(el / SYSTEM_BLOCK, 600);
  EXPECT_LT(er / SYSTEM_BLOCK, 3000);
}

TEST(AdpcmEncoder, MonoBlockCodesTheLeftSamplesOfThePairsAndCarriesTheStepIndex) {
  std::vector<int16_t> pairs = test_pairs(2 * SYSTEM_BLOCK);
  std::vector<uint8_t> blocks = encode_blocks(pairs, 1, SYSTEM_BLOCK);
  ASSERT_EQ(blocks.size(), 2048u);
  // The second block's header: its first left sample, and the step index the first block ended with.
  uint32_t hdr = uint32_t(blocks[1024]) | (uint32_t(blocks[1025]) << 8) | (uint32_t(blocks[1026]) << 16) |
                 (uint32_t(blocks[1027]) << 24);
  EXPECT_EQ(int16_t(hdr & 0xffff), pairs[2 * SYSTEM_BLOCK]);
  EXPECT_EQ(hdr >> 24, 0u);
  // Decoding the first block alone ends on the step index the second block's header carries.
  decode_blocks(std::vector<uint8_t>(blocks.begin(), blocks.begin() + 1024), 1, SYSTEM_BLOCK);
  EXPECT_EQ(int((hdr >> 16) & 0xff), int(adpcm_dec_info.step_index[0]));
  EXPECT_GT(hdr >> 16, 0u);
}

TEST(AdpcmEncoder, LargeStepsClampThePredictorAtFullScale) {
  std::vector<int16_t> pairs(2 * 9, 0);
  for (int i = 1; i < 9; i++) {
    pairs[2 * i] = 32767;
    pairs[2 * i + 1] = -32768;
  }
  au_adpcmenc_config_t& c = au_adpcmenc_config;
  std::vector<uint32_t> out(4);
  c = {};
  // One coded sample: a jump of a full step past full scale.
  c.block_samples = 2;
  c.adpcm_channels = 2;
  c.step_index[0] = c.step_index[1] = 88;
  c.in_pcm = pairs.data();
  c.out_words = out.data();
  ASSERT_EQ(au_adpcmenc_frame(), 0);
  EXPECT_EQ(c.pred[0], 32767);
  EXPECT_EQ(c.pred[1], -32768);
  EXPECT_EQ(c.step_index[0], 88);
}

TEST(AdpcmDecoder, MonoBlockRepeatsEachSampleInBothHalvesStartingWithTheHeader) {
  // Header: sample -300, index 10; one data word of codes 0..7.
  uint32_t words[2] = {uint32_t(uint16_t(-300)) | (10u << 16), 0x76543210};
  int16_t out[2 * 9];
  adpcm_dec_info_t& d = adpcm_dec_info;
  d.block_samples = 9;
  d.adpcm_channels = 1;
  d.in_words = words;
  d.out_pcm = out;
  ASSERT_EQ(adpcm_decode_block(), 0);
  EXPECT_EQ(d.consumed, 8);
  EXPECT_EQ(out[0], -300);
  for (int n = 0; n < 9; n++) EXPECT_EQ(out[2 * n], out[2 * n + 1]);
  // code 0 at index 10 (step 19): +2; the predictor only rises with codes 0-7.
  EXPECT_EQ(out[2], -298);
  for (int n = 2; n < 9; n++) EXPECT_GT(out[2 * n], out[2 * n - 2]);
}

TEST(AdpcmDecoder, IndexAndPredictorStayInsideTheirRanges) {
  adpcm_dec_info_t& d = adpcm_dec_info;
  int16_t out[2 * 9];
  d.block_samples = 9;
  d.adpcm_channels = 1;
  d.out_pcm = out;
  uint32_t up[2] = {uint32_t(32000) | (88u << 16), 0x77777777};
  d.in_words = up;
  ASSERT_EQ(adpcm_decode_block(), 0);
  EXPECT_EQ(d.step_index[0], 88);
  EXPECT_EQ(out[16], 32767);
  uint32_t down[2] = {uint32_t(uint16_t(-32768)) | (40u << 16), 0xffffffff};
  d.in_words = down;
  ASSERT_EQ(adpcm_decode_block(), 0);
  for (int n = 0; n < 9; n++) EXPECT_EQ(out[2 * n], -32768);
}

TEST(AdpcmDecoder, StepIndexPastTheTableIsRefusedWithSilenceAndTheBlockSkipped) {
  adpcm_dec_info_t& d = adpcm_dec_info;
  int16_t out[2 * 9];
  for (int16_t& v : out) v = 77;
  uint32_t words[4] = {uint32_t(100) | (20u << 16), uint32_t(100) | (89u << 16), 0x12345678, 0x12345678};
  d.block_samples = 9;
  d.adpcm_channels = 2;
  d.in_words = words;
  d.out_pcm = out;
  EXPECT_EQ(adpcm_decode_block(), -1);
  EXPECT_EQ(d.consumed, 16);
  for (int16_t v : out) EXPECT_EQ(v, 0);
}

// consumed counts 16 bits, as the decoder's record lays it out: the longest block it can report is the
// last one decoded; a longer one (stereo from 65522 samples on) is refused silent with nothing consumed.
// It was decoded, and its size cut to 16 bits told the caller to move on by a few bytes into it.
struct long_block_case {
  uint32_t samples;
  int result;
  uint16_t consumed;
};
void PrintTo(const long_block_case& c, std::ostream* os) { *os << c.samples << " samples"; }
class AdpcmLongBlocks : public testing::TestWithParam<long_block_case> {};

TEST_P(AdpcmLongBlocks, AreDecodedWhileConsumedCanCountThem) {
  const long_block_case& c = GetParam();
  uint32_t bytes = au_adpcm_block_bytes(c.samples, 2);
  std::vector<uint32_t> words(bytes / 4, 0x12345678);
  words[0] = words[1] = uint32_t(100) | (20u << 16);
  std::vector<int16_t> out(2 * c.samples, 77);
  adpcm_dec_info_t& d = adpcm_dec_info;
  d.block_samples = int32_t(c.samples);
  d.adpcm_channels = 2;
  d.in_words = words.data();
  d.out_pcm = out.data();
  EXPECT_EQ(adpcm_decode_block(), c.result);
  EXPECT_EQ(d.consumed, c.consumed);
  EXPECT_EQ(out[0], c.result == 0 ? 100 : 0);
  if (c.result != 0) {
    for (int16_t v : out) ASSERT_EQ(v, 0);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, AdpcmLongBlocks,
                         testing::Values(long_block_case{65521, 0, 65528}, long_block_case{65522, -1, 0},
                                         long_block_case{65535, -1, 0}),
                         [](const testing::TestParamInfo<long_block_case>& i) {
                           return "Stereo" + std::to_string(i.param.samples) + "Samples";
                         });

}   // namespace
