// The DSP model's picture path under the image commands: a raw frame of grey steps and colour patches
// made into a picture with the RGB-to-YUV conversion the firmware sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dsp/dsp_picture.h"
#include "soc/vin.h"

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
  dsp_picture_from_bayer(raw.data(), W, H, W, VIN_BAYER_RGGB, nullptr, &out);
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

// The commands' byte forms: nine i16 of a colour matrix, a 256-entry u16 tone curve.
std::vector<uint8_t> matrix_fields(const int m[9]) {
  std::vector<uint8_t> f(18);
  for (int i = 0; i < 9; i++) {
    uint16_t w = static_cast<uint16_t>(static_cast<int16_t>(m[i]));
    memcpy(f.data() + 2 * i, &w, 2);
  }
  return f;
}
std::vector<uint8_t> curve_of(int (*entry)(int)) {
  std::vector<uint8_t> f(512);
  for (int i = 0; i < 256; i++) {
    uint16_t w = static_cast<uint16_t>(entry(i));
    memcpy(f.data() + 2 * i, &w, 2);
  }
  return f;
}
int linear(int i) { return i * 1023 / 255; }
int inverted(int i) { return 1023 - i * 1023 / 255; }

// The decoded RGB of step s (BT.601 studio range back to full-range RGB).
struct decoded {
  double r, g, b;
};
decoded rgb_of_step(const dsp_yuv& p, uint32_t s) {
  uint32_t x = p.w / STEPS * s + p.w / STEPS / 2;
  double y = 1.164 * (p.y[x] - 16), cb = p.cb[x / 2] - 128.0, cr = p.cr[x / 2] - 128.0;
  return {y + 1.596 * cr, y - 0.392 * cb - 0.813 * cr, y + 2.017 * cb};
}

constexpr int IDENTITY[9] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
constexpr int RED_BLUE_SWAPPED[9] = {0, 0, 1024, 0, 1024, 0, 1024, 0, 0};
constexpr uint32_t MID_GREY = 3;   // 440 of 1023: 42 % of the linear range

TEST(DspPicture, TheColourMatrixAndTheToneCurveWorkAfterTheWhiteBalance) {
  dsp_picture_reset_image();
  const dsp_yuv gamma = picture(grey_steps());
  // The identity costs nothing and changes nothing.
  dsp_picture_set_rgb_to_rgb(matrix_fields(IDENTITY).data());
  EXPECT_EQ(picture(grey_steps()).y, gamma.y);

  // Linear curves: red gain 2 doubles the red of the mid-grey step, green and blue stay.
  const std::vector<uint8_t> lin = curve_of(linear);
  dsp_picture_set_tone_curves(lin.data(), lin.data(), lin.data());
  const decoded unity = rgb_of_step(picture(grey_steps()), MID_GREY);
  const uint32_t double_red[4] = {2 * WB_UNITY, WB_UNITY, WB_UNITY, WB_UNITY};
  dsp_picture_set_wb_gains(double_red);
  const decoded doubled = rgb_of_step(picture(grey_steps()), MID_GREY);
  EXPECT_NEAR(unity.r, 107, 3) << "the linear curve keeps 42 % as 42 %";
  EXPECT_NEAR(doubled.r / unity.r, 2.0, 0.04);
  EXPECT_NEAR(doubled.g / unity.g, 1.0, 0.02);
  EXPECT_NEAR(doubled.b / unity.b, 1.0, 0.02);

  // The same gain ahead of a matrix that exchanges red and blue: the doubled red comes out as blue.
  dsp_picture_set_rgb_to_rgb(matrix_fields(RED_BLUE_SWAPPED).data());
  const decoded swapped = rgb_of_step(picture(grey_steps()), MID_GREY);
  EXPECT_NEAR(swapped.b / unity.b, 2.0, 0.04);
  EXPECT_NEAR(swapped.r / unity.r, 1.0, 0.02);
  const dsp_yuv colour = picture(red_and_blue());
  EXPECT_GT(colour.cb[colour.w / 8], 150) << "the red half shows blue";
  EXPECT_GT(colour.cr[colour.w * 3 / 8], 150) << "the blue half shows red";

  // An inverted curve reverses the grey steps.
  const uint32_t unity_gains[4] = {WB_UNITY, WB_UNITY, WB_UNITY, WB_UNITY};
  dsp_picture_set_wb_gains(unity_gains);
  dsp_picture_set_rgb_to_rgb(matrix_fields(IDENTITY).data());
  const std::vector<uint8_t> inv = curve_of(inverted);
  dsp_picture_set_tone_curves(inv.data(), inv.data(), inv.data());
  const std::vector<int> down = step_lumas(picture(grey_steps()));
  for (uint32_t s = 0; s + 1 < STEPS; s++) EXPECT_GT(down[s], down[s + 1]) << "step " << s;

  // Back to the start: the gamma picture again.
  dsp_picture_reset_image();
  EXPECT_EQ(picture(grey_steps()).y, gamma.y);
}

// A raw frame in runs of quad lines (row pairs), each run one pattern: as the sensor renders a chart's
// bands, every quad line of a run the same. Patterns 1 and 2 share their top rows and differ only in
// their bottom ones.
struct run {
  int pattern;
  uint32_t quad_lines;
};
constexpr run RUNS[] = {{1, 10}, {2, 10}, {3, 8}, {1, 10}, {4, 10}};
constexpr uint32_t RUN_H = 96;

uint16_t pattern_sample(int pattern, uint32_t row_in_pair, uint32_t x) {
  uint32_t seed = row_in_pair == 0 && pattern == 2 ? 1 : static_cast<uint32_t>(pattern);
  uint32_t s = (seed * 7919u + row_in_pair * 104729u + x * 2654435761u) ^ 0x5bd1e995u;
  s ^= s >> 13;
  s *= 0x85ebca6bu;
  return static_cast<uint16_t>((s >> 7) % 1024);
}

std::vector<uint16_t> frame_of(const std::vector<int>& pattern_of_quad_line) {
  std::vector<uint16_t> raw(W * pattern_of_quad_line.size() * 2);
  for (size_t y = 0; y < pattern_of_quad_line.size() * 2; y++)
    for (uint32_t x = 0; x < W; x++) raw[y * W + x] = pattern_sample(pattern_of_quad_line[y / 2], y % 2, x);
  return raw;
}

dsp_yuv picture_of(const std::vector<uint16_t>& raw, uint32_t w, uint32_t h) {
  dsp_yuv out;
  out.resize(w, h);
  // What a row left unwritten would show.
  std::fill(out.y.begin(), out.y.end(), 7);
  std::fill(out.cb.begin(), out.cb.end(), 7);
  std::fill(out.cr.begin(), out.cr.end(), 7);
  dsp_picture_from_bayer(raw.data(), W, static_cast<uint32_t>(raw.size() / W), W, VIN_BAYER_RGGB, nullptr, &out);
  return out;
}

// Every output row shows the quad line it falls on, whichever rows before it showed the same one: a
// row of a run is the row a frame of that pattern alone gives, luma and chroma, at the same size.
TEST(DspPicture, EveryRowShowsItsOwnQuadLineWhereQuadLinesRepeat) {
  dsp_picture_reset_image();
  std::vector<int> quad_pattern;
  for (const run& r : RUNS) quad_pattern.insert(quad_pattern.end(), r.quad_lines, r.pattern);
  ASSERT_EQ(quad_pattern.size() * 2, RUN_H);
  std::vector<uint16_t> raw = frame_of(quad_pattern);
  struct size_case {
    uint32_t w, h;
    const char* what;
  } cases[] = {{64, 48, "one row a quad line"}, {40, 30, "scaled down"}, {64, 72, "scaled up"}};
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.what);
    dsp_yuv pic = picture_of(raw, c.w, c.h);
    for (uint32_t y = 0; y < c.h; y++) {
      // The quad line the row's middle falls on; rows next to a run's edge may take either side's.
      double at = (y + 0.5) * (RUN_H / 2) / c.h;
      uint32_t q = static_cast<uint32_t>(at);
      if (q == 0 || q + 1 >= quad_pattern.size() || quad_pattern[q - 1] != quad_pattern[q] ||
          quad_pattern[q + 1] != quad_pattern[q])
        continue;
      dsp_yuv alone = picture_of(frame_of(std::vector<int>(RUN_H / 2, quad_pattern[q])), c.w, c.h);
      SCOPED_TRACE("row " + std::to_string(y) + ", pattern " + std::to_string(quad_pattern[q]));
      EXPECT_TRUE(std::equal(alone.y.begin(), alone.y.begin() + c.w, pic.y.begin() + size_t{y} * c.w));
      if (y % 2) continue;
      size_t cw = c.w / 2, at_c = size_t{y / 2} * cw;
      EXPECT_TRUE(std::equal(alone.cb.begin(), alone.cb.begin() + cw, pic.cb.begin() + at_c));
      EXPECT_TRUE(std::equal(alone.cr.begin(), alone.cr.begin() + cw, pic.cr.begin() + at_c));
    }
  }
}

}   // namespace

namespace {

// A frame record of the video input over samples in memory, its black-level registers as given (by
// quad place: top left, top right, bottom left, bottom right).
const std::vector<uint16_t>* g_samples;
bool render_samples(const vin_source_frame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out,
                    size_t stride) {
  for (uint32_t y = 0; y < h; y++)
    memcpy(static_cast<uint8_t*>(out) + y * stride, g_samples->data() + size_t{y0 + y} * f.width + x0, size_t{w} * 2);
  return true;
}
uint32_t g_seq;
vin_frame frame_of(const std::vector<uint16_t>& raw, vin_bayer_order order, const int16_t black[4]) {
  g_samples = &raw;
  vin_frame f;
  f.width = f.source.width = W;
  f.height = f.source.height = H;
  f.format = f.source.format = VIN_FMT_BAYER16;
  f.bayer = f.source.bayer = order;
  f.bytes_per_line = 2 * W;
  f.seq = ++g_seq;
  memcpy(f.black, black, sizeof f.black);
  f.source.render = render_samples;
  return f;
}
dsp_yuv picture_through_input(const std::vector<uint16_t>& raw, vin_bayer_order order, const int16_t black[4]) {
  vin_frame f = frame_of(raw, order, black);
  dsp_yuv out;
  out.resize(W / 2, H / 2);
  dsp_picture_from_input(&f, &out);
  return out;
}

// The black-level registers work on the samples of their place before the white-balance gains: under
// linear curves 20 steps off the red place's samples take 20 of the mid-grey step's 424 above black
// from its red, and a red gain of 2 doubles what is left (a gain ahead of them would double the 424).
TEST(DspPicture, TheBlackLevelRegistersCorrectTheirPlacesAheadOfTheWhiteBalance) {
  dsp_picture_reset_image();
  const std::vector<uint8_t> lin = curve_of(linear);
  dsp_picture_set_tone_curves(lin.data(), lin.data(), lin.data());
  const std::vector<uint16_t> raw = grey_steps();
  const int16_t none[4] = {}, red_place_down[4] = {-20 * 16, 0, 0, 0};
  EXPECT_EQ(picture_through_input(raw, VIN_BAYER_RGGB, none).y, picture(raw).y) << "zeros change nothing";
  const decoded plain = rgb_of_step(picture_through_input(raw, VIN_BAYER_RGGB, none), MID_GREY);
  struct black_case {
    const char* what;
    vin_bayer_order order;
    uint32_t red_gain;
    double r, g, b;   // of the plain picture's
  } cases[] = {
      {"red takes place 0", VIN_BAYER_RGGB, WB_UNITY, 404.0 / 424, 1, 1},
      {"then its gain", VIN_BAYER_RGGB, 2 * WB_UNITY, 2 * 404.0 / 424, 1, 1},
      {"blue takes place 0", VIN_BAYER_BGGR, WB_UNITY, 1, 1, 404.0 / 424},
      {"a green does", VIN_BAYER_GRBG, WB_UNITY, 1, 414.0 / 424, 1},
  };
  for (const black_case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t gains[4] = {c.red_gain, WB_UNITY, WB_UNITY, WB_UNITY};
    dsp_picture_set_wb_gains(gains);
    const decoded d = rgb_of_step(picture_through_input(raw, c.order, red_place_down), MID_GREY);
    EXPECT_NEAR(d.r / plain.r, c.r, 0.02);
    EXPECT_NEAR(d.g / plain.g, c.g, 0.02);
    EXPECT_NEAR(d.b / plain.b, c.b, 0.02);
  }
  dsp_picture_reset_image();
}

// Vignette gains, straight between their tile corners, work on each colour after the black level and
// ahead of the white balance: a red gain of 1 at the left edge and 1.5 from 64 pixels on brightens a
// flat frame's red from 1 at its left to 1.5 at its middle, 1.25 halfway; green and blue stay. With
// 20 steps off the red place first, the middle shows 1.5 x 404 of 424 (1.5 x 424 - 20 had the black
// level come after).
TEST(DspPicture, VignetteGainsWorkAfterTheBlackLevelAndAheadOfTheWhiteBalance) {
  dsp_picture_reset_image();
  const std::vector<uint8_t> lin = curve_of(linear);
  dsp_picture_set_tone_curves(lin.data(), lin.data(), lin.data());
  const std::vector<uint16_t> flat(W * H, 440);
  const int16_t none[4] = {}, red_place_down[4] = {-20 * 16, 0, 0, 0};
  auto rgb_at = [](const dsp_yuv& p, uint32_t x) {
    double y = 1.164 * (p.y[x] - 16), cb = p.cb[x / 2] - 128.0, cr = p.cr[x / 2] - 128.0;
    return decoded{y + 1.596 * cr, y - 0.392 * cb - 0.813 * cr, y + 2.017 * cb};
  };
  const decoded plain = rgb_at(picture_through_input(flat, VIN_BAYER_RGGB, none), 0);
  std::vector<uint8_t> unity(VIGNETTE_TABLE_BYTES, VIGNETTE_UNITY), red(VIGNETTE_TABLE_BYTES, 192);
  for (uint32_t row = 0; row < VIGNETTE_TABLE_BYTES / VIGNETTE_ROW; row++) red[row * VIGNETTE_ROW] = VIGNETTE_UNITY;
  const uint8_t* tables[4] = {red.data(), unity.data(), unity.data(), unity.data()};
  dsp_picture_set_vignette(true, 0, 3, 2, tables);
  // Output columns 0, 16 and 32 show source columns 0, 32 and 64.
  const dsp_yuv shaded = picture_through_input(flat, VIN_BAYER_RGGB, none);
  struct at_case {
    uint32_t x;
    double r;
  } cases[] = {{0, 1.0}, {16, 1.25}, {32, 1.5}, {60, 1.5}};
  for (const at_case& c : cases) {
    SCOPED_TRACE("column " + std::to_string(c.x));
    const decoded d = rgb_at(shaded, c.x);
    EXPECT_NEAR(d.r / plain.r, c.r, 0.03);
    EXPECT_NEAR(d.g / plain.g, 1.0, 0.02);
    EXPECT_NEAR(d.b / plain.b, 1.0, 0.02);
  }
  EXPECT_NEAR(rgb_at(picture_through_input(flat, VIN_BAYER_RGGB, red_place_down), 32).r / plain.r, 1.5 * 404 / 424,
              0.03);
  EXPECT_EQ(dsp_picture_vignette_gain(0, 32, 3), 160u);
  dsp_picture_set_vignette(false, 0, 3, 2, tables);
  EXPECT_EQ(picture_through_input(flat, VIN_BAYER_RGGB, none).y, picture(flat).y) << "off: the plain picture";
  dsp_picture_reset_image();
}

}   // namespace

namespace {

// A line of 24 samples, its colours alternating (as a Bayer line's), with the mapped columns set.
struct bpc_case {
  const char* name;
  std::vector<uint32_t> mapped;
  std::vector<std::pair<uint32_t, uint16_t>> want;   // column, value after the correction
};

}   // namespace

// The bad-pixel correction replaces exactly the mapped samples, each by its nearest good neighbours of
// its own colour on its line; off, nothing changes.
TEST(DspPicture, TheBadPixelCorrectionReplacesTheMappedSamplesFromTheirOwnColour) {
  const uint32_t w = 24, pitch = 4;   // map bytes a line (32 bits, 8 past the window)
  const bpc_case cases[] = {
      {"one in the middle", {10}, {{10, 300}}},                                        // (8: 280 + 12: 320) / 2
      {"two of one colour side by side", {10, 12}, {{10, 280}, {12, 340}}},            // each its good side: 8, 14
      {"at the line's start", {0}, {{0, 220}}},                                        // 2 alone
      {"at its end, its near neighbour mapped", {21, 23}, {{21, 1190}, {23, 1190}}},   // 19, then 19 again
  };
  for (const bpc_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> line(w);
    for (uint32_t x = 0; x < w; x++) line[x] = static_cast<uint16_t>(x % 2 ? 1000 + 10 * x : 200 + 10 * x);
    for (uint32_t x : c.mapped) line[x] = x % 2 ? 1023 : 16;   // what the sensor's defects deliver
    std::vector<uint8_t> map(pitch * 2, 0);
    for (uint32_t x : c.mapped) map[pitch + x / 8] |= static_cast<uint8_t>(1u << (x % 8));   // window line 1
    std::vector<uint16_t> got = line;
    dsp_picture_set_bad_pixel(false, map.data(), pitch, 2);
    dsp_picture_correct_lines(got.data(), 1, 1, w, w);
    EXPECT_EQ(got, line) << "off";
    dsp_picture_set_bad_pixel(true, map.data(), pitch, 2);
    dsp_picture_correct_lines(got.data(), 0, 1, w, w);
    EXPECT_EQ(got, line) << "window line 0 has nothing mapped";
    dsp_picture_correct_lines(got.data(), 1, 1, w, w);
    std::vector<uint16_t> want = line;
    for (auto [x, v] : c.want) want[x] = v;
    EXPECT_EQ(got, want);
    for (uint32_t x = 0; x < w; x++)
      EXPECT_EQ(dsp_picture_bad_pixel_at(x, 1), std::find(c.mapped.begin(), c.mapped.end(), x) != c.mapped.end()) << x;
  }
  dsp_picture_set_bad_pixel(false, nullptr, 0, 0);
  EXPECT_FALSE(dsp_picture_bad_pixel_on());
}

// A frame rendered whole holds its samples as the map of that moment corrected them: the map switched
// off (or on) in the same simulated instant leaves the frame to be rendered again, not served corrected
// (or uncorrected) from before.
TEST(DspPicture, SwitchingTheBadPixelMapOffOrOnRendersTheFrameAgain) {
  std::vector<uint16_t> raw = grey_steps();
  const uint32_t pitch = W / 8, x = 10, y = 1;
  raw[y * W + x] = 1023;   // a hot pixel in the darkest step
  std::vector<uint8_t> map(pitch * H, 0);
  map[y * pitch + x / 8] |= static_cast<uint8_t>(1u << (x % 8));
  const int16_t none[4] = {};
  const vin_frame f = frame_of(raw, VIN_BAYER_RGGB, none);
  dsp_picture_set_bad_pixel(true, map.data(), pitch, H);
  const uint16_t* s = dsp_picture_render(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[y * W + x], raw[y * W + x - 2]) << "corrected from its own colour";
  dsp_picture_set_bad_pixel(false, nullptr, 0, 0);
  s = dsp_picture_render(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[y * W + x], 1023) << "off: the sensor's sample";
  dsp_picture_set_bad_pixel(true, map.data(), pitch, H);
  s = dsp_picture_render(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[y * W + x], raw[y * W + x - 2]) << "on again: corrected";
  dsp_picture_set_bad_pixel(false, nullptr, 0, 0);
}

namespace {

// A field of the video decoder's 4:2:2 input, 64 pixels by 8 lines: the luma rises by 2 a pixel
// from 16, Cb is 60 on the left half and 200 on the right, Cr steps from 90 (upper lines) to 170.
constexpr uint32_t DEC_W = 64, DEC_H = 8;
bool render_uyvy(const vin_source_frame&, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out, size_t stride) {
  for (uint32_t y = 0; y < h; y++) {
    auto* line = static_cast<uint8_t*>(out) + y * stride;
    for (uint32_t b = 0; b + 4 <= w; b += 4) {
      uint32_t pixel = (x0 + b) / 2;
      line[b] = pixel < DEC_W / 2 ? 60 : 200;
      line[b + 1] = static_cast<uint8_t>(16 + 2 * pixel);
      line[b + 2] = y0 + y < DEC_H / 2 ? 90 : 170;
      line[b + 3] = static_cast<uint8_t>(16 + 2 * (pixel + 1));
    }
  }
  return true;
}

// A record of such a field (interlaced, 4:2:2) drawn by render.
vin_frame decoder_field(bool (*render)(const vin_source_frame&, uint32_t, uint32_t, uint32_t, uint32_t, void*,
                                       size_t)) {
  vin_frame f;
  f.width = DEC_W;
  f.height = f.source.height = DEC_H;
  f.source.width = 2 * DEC_W;
  f.format = f.source.format = VIN_FMT_UYVY;
  f.bytes_per_line = 2 * DEC_W;
  f.interlaced = f.source.interlaced = true;
  f.source.render = render;
  return f;
}

}   // namespace

// A woven pair of the video decoder's fields: the top field's lines are the frame's even lines, the
// bottom field's the odd ones (a lone field, scaled to the same frame, repeats its own lines).
static bool render_field_luma(const vin_source_frame& src, uint32_t, uint32_t, uint32_t w, uint32_t h, void* out,
                              size_t stride) {
  for (uint32_t y = 0; y < h; y++) {
    auto* line = static_cast<uint8_t*>(out) + y * stride;
    for (uint32_t b = 0; b + 2 <= w; b += 2) {
      line[b] = 128;
      line[b + 1] = src.field ? 200 : 40;
    }
  }
  return true;
}

TEST(DspPicture, AWovenPairOfFieldsGivesTheFrameBothFieldsLines) {
  vin_frame f = decoder_field(render_field_luma);
  dsp_yuv lone, woven;
  lone.resize(DEC_W, 2 * DEC_H);
  woven.resize(DEC_W, 2 * DEC_H);
  dsp_picture_from_input(&f, &lone);
  f.woven = true;
  f.bottom = f.source;
  f.bottom.field = 1;
  dsp_picture_from_input(&f, &woven);
  for (uint32_t r = 0; r < 2 * DEC_H; r++) {
    EXPECT_EQ(lone.y[r * DEC_W + 3], 40) << "row " << r;
    EXPECT_EQ(woven.y[r * DEC_W + 3], r % 2 ? 200 : 40) << "row " << r;
  }
  EXPECT_EQ(woven.cb[0], 128);
}

// The video decoder's 4:2:2 frames are pictures as they come: halved, each output pixel the mean of
// the two by two it covers, the chroma of the two lines averaged into one (4:2:0), no grey.
TEST(DspPicture, AFrameOfTheVideoDecoderIsScaledAsItComes) {
  vin_frame f = decoder_field(render_uyvy);
  f.seq = 1;
  dsp_yuv out;
  out.resize(DEC_W / 2, DEC_H / 2);
  dsp_picture_from_input(&f, &out);
  for (uint32_t x = 0; x < DEC_W / 2; x++) EXPECT_EQ(out.y[x], 16 + 4 * x + 1) << "pixel " << x;
  EXPECT_EQ(out.y[DEC_W / 2 * (DEC_H / 2 - 1)], 17) << "every line alike";
  // Chroma: 16 x 2, the left half's Cb, the right half's; Cr of the upper lines, the lower ones.
  EXPECT_EQ(out.cb[0], 60);
  EXPECT_EQ(out.cb[DEC_W / 4 - 1], 200);
  EXPECT_EQ(out.cr[0], 90);
  EXPECT_EQ(out.cr[DEC_W / 4], 170);
}

namespace {

// The chroma's interleave and its reverse, for every length about the 16 samples taken at once (the
// ones left over taken one by one): Cb at the even places, Cr at the odd, and back as they were.
TEST(DspPicture, ChromaInterleavesAndComesBackAtEveryLength) {
  for (uint32_t n = 0; n <= 40; n++) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> cb(n), cr(n), line(2 * n + 1, 0xee), back_cb(n), back_cr(n);
    for (uint32_t x = 0; x < n; x++) cb[x] = uint8_t(3 * x + 1), cr[x] = uint8_t(250 - 5 * x);
    dsp_chroma_interleave(cb.data(), cr.data(), n, line.data());
    for (uint32_t x = 0; x < n; x++) {
      ASSERT_EQ(line[2 * x], cb[x]) << x;
      ASSERT_EQ(line[2 * x + 1], cr[x]) << x;
    }
    EXPECT_EQ(line[2 * n], 0xee) << "a byte past the line written";
    dsp_chroma_deinterleave(line.data(), n, back_cb.data(), back_cr.data());
    EXPECT_EQ(back_cb, cb);
    EXPECT_EQ(back_cr, cr);
  }
}

}   // namespace
