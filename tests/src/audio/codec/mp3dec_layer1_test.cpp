// Layer I through the MPEG audio decoder, judged against ffmpeg's mp1 decoder: ffmpeg has no Layer I
// encoder, so the test writes its own streams (pseudo-random sub-band samples under a fixed allocation) at
// MPEG-1 and MPEG-2 rates, mono, stereo and joint stereo, and one loud enough to saturate the output.
#include <gtest/gtest.h>

#include "support/aacdec_harness.h"
#include "support/mp3dec_harness.h"

using namespace aacdec_test;
using namespace mp3dec_test;

namespace {

struct bit_sink_t {
  std::vector<uint8_t> bytes;
  // Next free bit in the last byte, counted from the top; 0 means the next put must append a byte
  // first.
  int bit = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (bit == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> bit);
      bit = (bit + 1) & 7;
    }
  }
};

struct l1_case_t {
  const char* name;
  int rate;
  int kbps;
  int mode;       // 0 stereo, 1 joint stereo, 3 single channel
  int mode_ext;   // joint stereo: the bound is 4 * (mode_ext + 1)
  int sf_low;     // scale-factor indexes used (2^(1 - i / 3)): lower ones are louder
  bool saturates;
};
void PrintTo(const l1_case_t& c, std::ostream* os) { *os << c.name; }

// Writes `frames` Layer I frames: sub-bands 0-23 carry samples (6, 4 and 3 bits for sub-bands 0-7, 8-15
// and 16-23, fewer where the frame is small), sub-bands 24-31 none.
std::vector<uint8_t> write_layer1(const l1_case_t& c, int frames) {
  static const int RATES[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
  // The column is the code written to the header, so a case's rate and bit rate must appear in
  // these tables: the searches below leave index 0 when nothing matches.
  static const int KBPS[2][15] = {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                  {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}};
  int lsf = c.rate < 32000, sfi = 0, bri = 0;
  for (int i = 0; i < 3; i++)
    if (RATES[lsf][i] == c.rate) sfi = i;
  for (int i = 0; i < 15; i++)
    if (KBPS[lsf][i] == c.kbps) bri = i;
  int channels = c.mode == 3 ? 1 : 2;
  // From the bound up, both channels share one allocation and one set of samples; mode_ext 1 gives
  // a bound of 8.
  int bound = c.mode == 1 ? 4 * (c.mode_ext + 1) : 32;
  int nb[32] = {};
  for (int sb = 0; sb < 24; sb++) nb[sb] = sb < 8 ? 6 : sb < 16 ? 4 : 3;
  uint32_t seed = 12345;
  // Drops the low 8 bits, which repeat with short periods in a power-of-two congruential
  // generator.
  auto rnd = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  std::vector<uint8_t> out;
  for (int f = 0; f < frames; f++) {
    int slots = 12 * c.kbps * 1000 / c.rate;
    int budget = slots * 32;
    // Lower the allocation until the frame holds it.
    for (;;) {
      // Header plus 4 allocation bits per coded channel. For 48 kHz mono at 192 kbit/s the total
      // starts at 1552 against a budget of 1536; cutting sub-bands 23 and 22 from 3 bits to 2
      // gives 1528.
      int bits = 32 + 4 * (bound * channels + (32 - bound));
      for (int sb = 0; sb < 32; sb++) {
        int chs = sb < bound ? channels : 1;
        if (nb[sb]) bits += 6 * channels + 12 * nb[sb] * chs;
      }
      if (bits <= budget) break;
      for (int sb = 31; sb >= 0; sb--)
        if (nb[sb] > 2) {
          nb[sb]--;
          // One step per pass, from the top sub-band down, then the size is counted again.
          break;
        } else if (nb[sb] == 2 && sb > 0 && nb[sb - 1] <= 2) {
          // A width of 1 has no code, because width n is sent as n - 1 and 0 means no samples, so
          // a 2-bit sub-band goes straight to none.
          nb[sb] = 0;
          break;
        }
    }
    bit_sink_t w;
    w.put(0xfff, 12);
    w.put(lsf ? 0 : 1, 1);
    w.put(3, 2);   // Layer I
    w.put(1, 1);   // no CRC
    w.put(uint32_t(bri), 4);
    w.put(uint32_t(sfi), 2);
    w.put(0, 1);   // padding
    w.put(0, 1);
    w.put(uint32_t(c.mode), 2);
    w.put(uint32_t(c.mode_ext), 2);
    w.put(0, 4);
    for (int sb = 0; sb < 32; sb++) {
      int chs = sb < bound ? channels : 1;
      for (int ch = 0; ch < chs; ch++) w.put(nb[sb] ? uint32_t(nb[sb] - 1) : 0, 4);
    }
    // Scale factors stay per channel even above the bound, where the samples are shared.
    for (int sb = 0; sb < 32; sb++)
      for (int ch = 0; ch < channels; ch++)
        if (nb[sb]) w.put(uint32_t(c.sf_low + int(rnd() % 8)), 6);
    for (int t = 0; t < 12; t++)
      for (int sb = 0; sb < 32; sb++) {
        int chs = sb < bound ? channels : 1;
        for (int ch = 0; ch < chs; ch++)
          if (nb[sb]) {
            uint32_t levels = (1u << nb[sb]) - 1;
            uint32_t v = c.saturates ? (t & 1 ? 0 : levels - 1) : rnd() % levels;
            w.put(v, nb[sb]);
          }
      }
    // Zero-fills the frame to its exact length; the allocation loop ensures nothing written is cut
    // off.
    w.bytes.resize(size_t(slots) * 4, 0);
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
  }
  return out;
}

const l1_case_t CASES[] = {
    {"l1_44k_stereo_384", 44100, 384, 0, 0, 12, false},  {"l1_48k_mono_192", 48000, 192, 3, 0, 12, false},
    {"l1_32k_jstereo_256", 32000, 256, 1, 1, 12, false}, {"l1_22k_stereo_192", 22050, 192, 0, 0, 12, false},
    {"l1_16k_mono_128", 16000, 128, 3, 0, 13, false},    {"l1_48k_stereo_loud", 48000, 448, 0, 0, 0, true},
};

class Mp3decLayer1 : public ::testing::TestWithParam<l1_case_t> {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { remove_dir(dir); }
  std::string dir;
};

TEST_P(Mp3decLayer1, DecodesLikeFfmpeg) {
  const l1_case_t c = GetParam();
  int frames = c.rate * 3 / 2 / 384;   // about 1.5 s
  std::vector<uint8_t> stream = write_layer1(c, frames);
  std::string file = dir + "/s.mp1", raw = dir + "/ref.raw";
  write_file(file, stream);
  ASSERT_EQ(run("ffmpeg -v error -y -f mp3 -c:a mp1 -i " + file + " -f s16le -c:a pcm_s16le " + raw), 0);
  std::vector<int16_t> ref = read_s16(raw);
  mp3_result_t r = mp3_decode_stream(stream);
  EXPECT_EQ(r.layer, 1u);
  EXPECT_EQ(r.rate, uint32_t(c.rate));
  EXPECT_EQ(r.frames, frames);
  ASSERT_EQ(r.left.size(), size_t(frames) * 384);
  int channels = c.mode == 3 ? 1 : 2;
  ASSERT_EQ(ref.size(), r.left.size() * size_t(channels));
  std::vector<int16_t> ref_l, ref_r;
  // In mono the step is 1 and both picks are the same sample, so the right output is also held to
  // the single channel.
  for (size_t i = 0; i < ref.size(); i += size_t(channels))
    ref_l.push_back(ref[i]), ref_r.push_back(ref[i + size_t(channels) - 1]);
  EXPECT_GE(snr_db(ref_l, r.left), 60.0);
  EXPECT_GE(snr_db(ref_r, r.right), 60.0);
  int peak = 0;
  double power = 0;
  for (int16_t s : r.left) peak = std::max(peak, std::abs(int(s))), power += double(s) * s;
  double dbfs = 10 * std::log10(power / double(r.left.size()) / (32768.0 * 32768.0));
  if (c.saturates) {
    EXPECT_NE(std::find(r.left.begin(), r.left.end(), int16_t(32767)), r.left.end());
    EXPECT_NE(std::find(r.left.begin(), r.left.end(), int16_t(-32768)), r.left.end());
  } else {
    // Keeps the quiet cases loud enough for the signal-to-noise limits to mean something, yet
    // below clipping.
    EXPECT_GT(dbfs, -20.0);
    EXPECT_LT(peak, 32767);
  }
  if (c.mode == 3) {
    EXPECT_EQ(r.left, r.right);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Mp3decLayer1, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<l1_case_t>& i) { return std::string(i.param.name); });

}   // namespace
