// The DSP model's picture path under the image commands: a raw frame of grey steps and colour patches
// made into a picture with the RGB-to-YUV conversion the firmware sends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dsp/dsp_picture.h"

namespace {

constexpr uint32_t W = 128, H = 8, STEPS = 8;

// Eight grey steps across a raw RGGB frame (10-bit samples from dark to bright), every sample of a
// step the same.
std::vector<uint16_t> grey_steps() {
  std::vector<uint16_t> raw(W * H);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) raw[y * W + x] = static_cast<uint16_t>(80 + (x / (W / STEPS)) * 120);
  return raw;
}
// Red on the left half, blue on the right.
std::vector<uint16_t> red_and_blue() {
  std::vector<uint16_t> raw(W * H);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      bool red = (y % 2 == 0) && (x % 2 == 0), blue = (y % 2 == 1) && (x % 2 == 1);
      bool left = x < W / 2;
      raw[y * W + x] = static_cast<uint16_t>((left ? red : blue) ? 900 : 60);
    }
  return raw;
}

dsp_yuv picture(const std::vector<uint16_t>& raw) {
  dsp_yuv out;
  out.resize(W / 2, H / 2);
  dsp_picture_from_bayer(raw.data(), W, H, W, VIN_BAYER_RGGB, &out);
  return out;
}

// The command's twelve fields as the firmware folds them (13, 11 and 9 bits).
std::vector<uint8_t> fields(const int m[9], int y, int u, int v) {
  std::vector<uint8_t> f(24);
  auto put = [&](int i, int value, int bits) {
    uint16_t w = static_cast<uint16_t>(value < 0 ? value + (1 << bits) : value);
    memcpy(f.data() + 2 * i, &w, 2);
  };
  for (int i = 0; i < 9; i++) put(i, m[i], 13);
  put(9, y, 11);
  put(10, u, 9);
  put(11, v, 9);
  return f;
}

constexpr int BT601[9] = {263, 516, 100, -152, -298, 450, 450, -377, -73};
constexpr int MONO[9] = {263, 516, 100, 0, 0, 0, 0, 0, 0};
constexpr int NEGATIVE[9] = {-263, -516, -100, 152, 298, -450, -450, 377, 73};

std::vector<int> step_lumas(const dsp_yuv& p) {
  std::vector<int> out;
  for (uint32_t s = 0; s < STEPS; s++) out.push_back(p.y[p.w / STEPS * s + p.w / STEPS / 2]);
  return out;
}

TEST(DspPicture, TheCommandedConversionMakesThePicture) {
  dsp_picture_reset_image();
  dsp_yuv plain = picture(grey_steps()), plain_colour = picture(red_and_blue());

  // The base the firmware sends is BT.601 as the picture path has it without a command: within one.
  dsp_picture_set_rgb_to_yuv(fields(BT601, 16, 128, 128).data());
  dsp_yuv base = picture(grey_steps()), base_colour = picture(red_and_blue());
  for (size_t i = 0; i < plain.y.size(); i++) EXPECT_NEAR(base.y[i], plain.y[i], 1) << i;
  for (size_t i = 0; i < plain_colour.cb.size(); i++) {
    EXPECT_NEAR(base_colour.cb[i], plain_colour.cb[i], 1) << i;
    EXPECT_NEAR(base_colour.cr[i], plain_colour.cr[i], 1) << i;
  }

  // No chroma rows: red and blue both come out grey.
  dsp_picture_set_rgb_to_yuv(fields(MONO, 16, 128, 128).data());
  dsp_yuv mono = picture(red_and_blue());
  for (size_t i = 0; i < mono.cb.size(); i++) {
    EXPECT_EQ(mono.cb[i], 128) << i;
    EXPECT_EQ(mono.cr[i], 128) << i;
  }
  EXPECT_EQ(mono.y, base_colour.y) << "the luma stays";

  // The negative: the grey steps in the reverse order, each step's luma mirrored about the range.
  dsp_picture_set_rgb_to_yuv(fields(NEGATIVE, 16 + 879 * 255 / 1024, 128, 128).data());
  std::vector<int> up = step_lumas(base), down = step_lumas(picture(grey_steps()));
  for (uint32_t s = 0; s + 1 < STEPS; s++) {
    EXPECT_LT(up[s], up[s + 1]);
    EXPECT_GT(down[s], down[s + 1]) << "step " << s;
  }
  for (uint32_t s = 0; s < STEPS; s++) EXPECT_NEAR(down[s], 250 - up[s], 2) << "step " << s;
  dsp_picture_reset_image();
}

}   // namespace
