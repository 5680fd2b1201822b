// The output's rate conversion, on its own: a stream decoded at one rate played at the rate an output
// takes (sound alone on HDMI: 16 kHz at 48 kHz, 22.05 kHz at 44.1 kHz, 96 kHz at 48 kHz), frame by
// frame as the output task hands it its frames.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "src/audio/audio_play.h"

namespace {

struct conv_case {
  const char* name;
  uint32_t in_rate, out_rate, frame;
};

class AoutConvert : public ::testing::TestWithParam<conv_case> {};

int16_t half(uint32_t w, int h) { return static_cast<int16_t>(w >> (16 * h)); }

// A quarter of a second of two tones (997 Hz left, 1511 Hz right) converted frame by frame: as many
// samples as the rates give, each within the linear step's error of the tone at its time (one input
// sample late: the first output samples lean on the silence before the stream), and the same samples
// as one conversion of the whole stream (the frames join without a step).
TEST_P(AoutConvert, TonesComeOutAtTheOutputsRateAndFramesJoin) {
  const conv_case& c = GetParam();
  const double f[2] = {997, 1511}, amp = 12000;
  uint32_t n = c.in_rate / 4 / c.frame * c.frame;
  std::vector<uint32_t> in(n);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t w = 0;
    for (int h = 0; h < 2; h++)
      w |= uint32_t{static_cast<uint16_t>(std::lround(amp * std::sin(2 * M_PI * f[h] * i / c.in_rate)))} << (16 * h);
    in[i] = w;
  }
  aout_conv_t framed{}, whole{};
  aout_conv_start(&framed, c.in_rate, c.out_rate);
  aout_conv_start(&whole, c.in_rate, c.out_rate);
  ASSERT_TRUE(aout_conv_on(framed));
  uint32_t room = aout_conv_room(framed, c.frame);
  std::vector<uint32_t> out, buf(room + 8, 0xDEADBEEFu);
  for (uint32_t at = 0; at < n; at += c.frame) {
    uint32_t k = aout_convert(&framed, in.data() + at, c.frame, buf.data(), room);
    ASSERT_LE(k, room);
    EXPECT_EQ(buf[room], 0xDEADBEEFu) << "written past the room";
    out.insert(out.end(), buf.begin(), buf.begin() + k);
  }
  EXPECT_EQ(out.size(), (uint64_t{n} * c.out_rate + c.in_rate - 1) / c.in_rate);
  std::vector<uint32_t> one(aout_conv_room(whole, n));
  one.resize(aout_convert(&whole, in.data(), n, one.data(), static_cast<uint32_t>(one.size())));
  EXPECT_EQ(out, one);
  // The linear step's error on a tone of the higher frequency, at the lower of the two rates, and the
  // input's rounding.
  double rate = std::min(c.in_rate, c.out_rate), step = 2 * M_PI * f[1] / rate;
  double bound = amp * step * step / 8 + 2;
  double worst = 0;
  // The samples before the first input sample lean on the silence before the stream.
  for (size_t k = c.out_rate / c.in_rate + 1; k < out.size(); k++) {
    double t = static_cast<double>(k) / c.out_rate - 1.0 / c.in_rate;
    for (int h = 0; h < 2; h++)
      worst = std::max(worst, std::fabs(half(out[k], h) - amp * std::sin(2 * M_PI * f[h] * t)));
  }
  EXPECT_LT(worst, bound);
}

const conv_case CASES[] = {
    {"up_16k_48k", 16000, 48000, 1024},  {"up_22k05_44k1", 22050, 44100, 1152}, {"down_96k_48k", 96000, 48000, 1024},
    {"up_44k1_48k", 44100, 48000, 1152}, {"up_8k_48k_adpcm", 8000, 48000, 505},
};
INSTANTIATE_TEST_SUITE_P(Rates, AoutConvert, ::testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// Equal rates or none given: no conversion, the words as they are.
TEST(AoutConvertOff, EqualRatesCopyTheFrame) {
  aout_conv_t c{};
  aout_conv_start(&c, 48000, 48000);
  EXPECT_FALSE(aout_conv_on(c));
  EXPECT_EQ(aout_conv_room(c, 1024), 1024u);
  aout_conv_start(&c, 16000, 0);
  EXPECT_FALSE(aout_conv_on(c));
  const uint32_t in[3] = {1, 2, 3};
  uint32_t out[3] = {};
  EXPECT_EQ(aout_convert(&c, in, 3, out, 3), 3u);
  EXPECT_EQ(out[2], 3u);
}

}   // namespace
