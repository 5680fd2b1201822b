// The DSP model's 3A statistics as the firmware reads them: the block the encode message names, in
// its fixed layout; a bright scene against a dark one, and a colour cast in the AWB tiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "chips/ov5653.h"
#include "chips/scene.h"
#include "dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_aaa.h"
#include "platform/dsp/dsp_picture.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/dsp_cmd.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"

namespace {

struct light {
  float brightness;
  float cast[3];
};
constexpr light LIGHTS[] = {{1.0f, {1, 1, 1}}, {0.15f, {1, 1, 1}}, {1.0f, {1.4f, 1.0f, 0.6f}}};
constexpr int N_LIGHTS = 3;
std::vector<uint8_t>* g_blocks = new std::vector<uint8_t>[N_LIGHTS];

void start_statistics() {
  dsp_start_sensor(18, 120, 320, 240);
  int id = iavobj_create(0x2800, 0x400);
  iav_bind_obj(IAV_AAA_STAT, id);
  aaa_statistics_setup_req s{};
  s.ae_awb_tile_num_col = 12;
  s.ae_awb_tile_num_row = 8;
  s.ae_awb_tile_width = s.ae_awb_tile_height = 64;
  s.ae_awb_pix_min_value = 0;
  s.ae_awb_pix_max_value = 16300;
  s.ae_awb_tile_rgb_shift = s.ae_awb_tile_y_shift = 12;   // log2(64 x 64): the sums give the means
  s.af_tile_num_col = 8;
  s.af_tile_num_row = 5;
  s.af_tile_width = 90;
  s.af_tile_height = 96;
  s.obj_id = id;
  dsp_cmd_aaa_statistics_setup(&s, 1, 1, 1);
}

void body(VP_INT) {
  start_statistics();
  for (int i = 0; i < N_LIGHTS; i++) {
    scene_state sc = scene_now();
    sc.brightness = LIGHTS[i].brightness;
    memcpy(sc.cast, LIGHTS[i].cast, sizeof sc.cast);
    scene_set(sc);
    dly_tsk(100);
    uint32_t addr = dsp_get_aaa_data_addr();
    if (addr != DSP_NO_ADDR && addr) {
      const uint8_t* b = static_cast<const uint8_t*>(dram_ptr(addr));
      g_blocks[i].assign(b, b + DSP_AAA_BLOCK_BYTES);
    }
  }
}

uint16_t u16(const std::vector<uint8_t>& b, uint32_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t u32(const std::vector<uint8_t>& b, uint32_t at) { return u16(b, at) | uint32_t{u16(b, at + 2)} << 16; }

struct summary {
  double g, r, y, b;   // means over the AE/AWB tiles
  double hist_mean;    // of the luma histogram, in bins
  uint32_t hist_total;
  double focus;   // the AF tiles' horizontal values
};
summary summarise(const std::vector<uint8_t>& b) {
  summary s{};
  for (uint32_t t = 0; t < 96; t++) {
    s.g += u16(b, 12 * t) / 96.0;
    s.r += u16(b, 12 * t + 2) / 96.0;
    s.y += u16(b, 12 * t + 4) / 96.0;
    s.b += u16(b, 12 * t + 6) / 96.0;
  }
  double weighted = 0;
  for (uint32_t i = 0; i < 64; i++) {
    uint32_t n = u32(b, DSP_AAA_HIST_OFFSET + 4 * i);
    s.hist_total += n;
    weighted += static_cast<double>(n) * i;
  }
  s.hist_mean = s.hist_total ? weighted / s.hist_total : 0;
  for (uint32_t t = 0; t < 40; t++) s.focus += u16(b, DSP_AAA_AF_OFFSET + 8 * t + 2);
  return s;
}

TEST(DspAaa, BrightAndDarkScenesAndAColourCastShowInTheStatistics) {
  dsp_fixture_options o;
  o.drivers = true;
  dsp_fixture_boot(body, o);
  drv_run_ms(1000);
  for (int i = 0; i < N_LIGHTS; i++) ASSERT_EQ(g_blocks[i].size(), DSP_AAA_BLOCK_BYTES) << i;
  summary bright = summarise(g_blocks[0]), dark = summarise(g_blocks[1]), cast = summarise(g_blocks[2]);
  // Exposure follows the light: the dark scene's luma about 0.15 of the bright one's.
  EXPECT_GT(bright.y, 500);
  EXPECT_NEAR(dark.y / bright.y, 0.15, 0.03);
  EXPECT_LT(dark.hist_mean, bright.hist_mean * 0.3);
  EXPECT_EQ(bright.hist_total, dark.hist_total) << "every looked-at quad counted once";
  EXPECT_GT(bright.focus, 0);
  // A neutral grey chart under white light: red, green and blue alike; a warm lamp: red up, blue down.
  EXPECT_NEAR(bright.r / bright.g, 1.0, 0.08);
  EXPECT_NEAR(bright.b / bright.g, 1.0, 0.08);
  EXPECT_NEAR(cast.r / cast.g, 1.4, 0.1);
  EXPECT_NEAR(cast.b / cast.g, 0.6, 0.06);
}

// The statistics come out as late as the board says: on the chip, the block of a frame reaches the
// ring with the message of the frame two on; the board without the lens module delivers it at once. The
// firmware takes the block before the newest, so it reads a block a frame after it came. The scene
// brightens between two frame starts; for the messages after: each one's frame, the newest block's mean
// luma and the firmware's.
struct message_seen {
  uint32_t frame;
  double newest, read;
};
std::vector<message_seen>* g_seen = new std::vector<message_seen>;
uint32_t g_first_bright = 0, g_delay = 0;

double mean_luma(uint32_t addr) {
  if (!addr || addr == DSP_NO_ADDR) return -1;
  const uint8_t* b = static_cast<const uint8_t*>(dram_ptr(addr));
  return summarise(std::vector<uint8_t>(b, b + DSP_AAA_BLOCK_BYTES)).y;
}
void next_message() {
  const uint32_t n = iav_state.enc_msg_count;
  for (int i = 0; i < 1000 && iav_state.enc_msg_count == n; i++) dly_tsk(1);
}

void delay_body(VP_INT) {
  dsp_aaa_set_delay(g_delay);
  start_statistics();
  scene_state sc = scene_now();
  sc.brightness = 0.15f;
  scene_set(sc);
  dly_tsk(300);
  next_message();
  g_first_bright = ov5653_model_frame().seq + 1;
  sc.brightness = 1.0f;
  scene_set(sc);
  for (int i = 0; i < 6; i++) {
    next_message();
    g_seen->push_back(
        {ov5653_model_frame().seq, mean_luma(dsp_enc_msg.aaa_data_fifo), mean_luma(dsp_get_aaa_data_addr())});
  }
}

class DspAaaDelay : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DspAaaDelay, AFramesStatisticsComeAsLateAsTheBoardSaysAndTheFirmwareReadsThemAFrameLater) {
  const uint32_t delay = GetParam();
  g_delay = delay;
  dsp_fixture_options o;
  o.drivers = true;
  dsp_fixture_boot(delay_body, o);
  drv_run_ms(1000);
  ASSERT_EQ(g_seen->size(), 6u);
  const double dark = (*g_seen)[0].read;
  ASSERT_GT(dark, 0);
  for (const message_seen& m : *g_seen) {
    SCOPED_TRACE(m.frame);
    ASSERT_GE(m.frame, g_first_bright);
    const uint32_t late = m.frame - g_first_bright;
    EXPECT_EQ(m.newest > 3 * dark, late >= delay) << m.newest << " against " << dark;
    EXPECT_EQ(m.read > 3 * dark, late >= delay + 1) << m.read << " against " << dark;
  }
}
INSTANTIATE_TEST_SUITE_P(Boards, DspAaaDelay, ::testing::Values(DSP_AAA_CHIP_DELAY_FRAMES, 0u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param ? std::string("TheChipsDelay") : std::string("NoDelay");
                         });

// The fixed layout whatever is enabled: AE/AWB tiles from 0, AF from 0x480, histograms from 0x5c0; a
// part that is off stays zero.
TEST(DspAaa, EachPartKeepsItsOffsetAndADisabledPartStaysZero) {
  std::vector<uint16_t> raw(64 * 48, 400);
  uint8_t cmd[64] = {};
  uint8_t block[DSP_AAA_BLOCK_BYTES];
  struct row {
    uint8_t ae, hist, af;
  };
  for (row r : {row{1, 0, 0}, row{0, 1, 0}, row{0, 0, 1}, row{1, 1, 1}}) {
    cmd[4] = r.ae;
    cmd[5] = r.hist;
    cmd[6] = r.af;
    dsp_aaa_compute(raw.data(), 64, 48, VIN_BAYER_BGGR, cmd, block);
    auto any = [&](uint32_t from, uint32_t to) {
      for (uint32_t i = from; i < to; i++)
        if (block[i]) return true;
      return false;
    };
    EXPECT_EQ(any(0, DSP_AAA_AF_OFFSET), r.ae != 0);
    EXPECT_EQ(any(DSP_AAA_AF_OFFSET, DSP_AAA_HIST_OFFSET), r.af != 0);
    EXPECT_EQ(any(DSP_AAA_HIST_OFFSET, DSP_AAA_BLOCK_BYTES), r.hist != 0);
  }
}

// The statistics come after the black-level registers, each on the samples of its place: on a flat
// frame 384 steps above black, 10 steps off the red place (bottom right in BGGR) show in red alone.
TEST(DspAaa, TheBlackLevelRegistersCorrectTheSamplesOfTheirPlace) {
  std::vector<uint16_t> raw(64 * 48, 400);
  uint8_t cmd[64] = {};
  cmd[4] = 1;
  cmd[36] = 12;   // the colour sums shifted by log2 of the 64 x 64 tile's pixels: its mean
  uint8_t block[DSP_AAA_BLOCK_BYTES];
  auto red_and_green = [&](const int16_t* black) {
    dsp_aaa_compute(raw.data(), 64, 48, VIN_BAYER_BGGR, cmd, block, black);
    return std::pair<int, int>{block[2] | block[3] << 8, block[0] | block[1] << 8};
  };
  const int16_t red_down[4] = {0, 0, 0, -160};
  EXPECT_EQ(red_and_green(nullptr), (std::pair<int, int>{384 * 16, 384 * 16}));
  EXPECT_EQ(red_and_green(red_down), (std::pair<int, int>{374 * 16, 384 * 16}));
  // Then the vignette gains: red x 1.5 of what the black level left.
  std::vector<uint8_t> unity(VIGNETTE_TABLE_BYTES, VIGNETTE_UNITY), red(VIGNETTE_TABLE_BYTES, 192);
  const uint8_t* tables[4] = {red.data(), unity.data(), unity.data(), unity.data()};
  dsp_picture_set_vignette(true, 0, 2, 2, tables);
  EXPECT_EQ(red_and_green(red_down), (std::pair<int, int>{374 * 24, 384 * 16}));
  dsp_picture_reset_image();
}

// Draws of a case: xorshift from its seed.
struct draws {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

void put16(uint8_t* c, int at, uint32_t v) {
  c[at] = static_cast<uint8_t>(v);
  c[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* c, int at, uint32_t v) {
  put16(c, at, v);
  put16(c, at + 2, v >> 16);
}

// The camera's own set-up: 12 x 8 AE tiles of 64 x 64 from 0, pixels 100-16300, shifts 6; 8 x 5 AF
// tiles of 90 x 96, shift 7.
void camera_setup(uint8_t* c) {
  memset(c, 0, 64);
  put32(c, 0, 0x2004);
  c[4] = c[5] = c[6] = 1;
  const uint16_t ae[] = {12, 8, 0, 0, 64, 64};
  for (int i = 0; i < 6; i++) put16(c, 16 + 2 * i, ae[i]);
  put32(c, 28, 100);
  put32(c, 32, 16300);
  const uint16_t rest[] = {6, 6, 0, 8, 5, 0, 0, 90, 96, 90, 96, 7, 12};
  for (int i = 0; i < 13; i++) put16(c, 36 + 2 * i, rest[i]);
}

// Any set-up: each part on or off, grids of 0-15 tiles (0: the default) from odd starts, tiles from
// none to wider than the frame, limits and shifts anywhere.
void drawn_setup(draws& d, uint8_t* c) {
  for (int i = 0; i < 64; i++) c[i] = static_cast<uint8_t>(d.next());
  c[4] = static_cast<uint8_t>(d.below(2));
  c[5] = static_cast<uint8_t>(d.below(2));
  c[6] = static_cast<uint8_t>(d.below(2));
  c[7] = 0;
  for (int at = 16; at < 28; at += 2) put16(c, at, d.below(4) == 0 ? 0 : d.below(at < 20 ? 16 : at < 24 ? 120 : 260));
  put32(c, 28, d.below(2) ? d.below(3000) : 0);
  put32(c, 32, d.below(3) ? 8000 + d.below(9000) : 0);
  for (int at = 36; at < 42; at += 2) put16(c, at, d.below(20));
  for (int at = 42; at < 54; at += 2) put16(c, at, d.below(4) == 0 ? 0 : d.below(at < 46 ? 12 : at < 50 ? 120 : 260));
  put16(c, 58, d.below(14));
}

// Noise, a ramp or a chequer of near-black and near-white, with a sample in 'above' (0: none, as the
// sensor gives) above the sensor's 10 bits.
std::vector<uint16_t> drawn_frame(draws& d, uint32_t w, uint32_t h, uint32_t above) {
  std::vector<uint16_t> raw(size_t{w} * h);
  const uint32_t kind = d.below(3);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint32_t v = kind == 0   ? d.below(1024)
                   : kind == 1 ? (x * 7 + y * 3) % 1024
                               : (((x / 17 + y / 13) & 1) ? 1023 - d.below(8) : d.below(40));
      if (d.below(above ? above : 100) == 0 && above) v = 1024 + d.below(3072);
      raw[size_t{y} * w + x] = static_cast<uint16_t>(v);
    }
  return raw;
}

struct statistics_case {
  uint32_t w, h;
  vin_bayer_order order;
  uint64_t seed;
  bool camera_setup, black, shaded, balanced;
  uint64_t digest;        // of the block
  uint32_t above = 100;   // a sample in so many above 10 bits (0: none)
};

// A chart's look: bands of rows from any line (odd too), each row of a band a copy of the band's line
// of its row parity (looks 1 + 2 x band + parity) but a few of their own (look 0), with 'own' of those
// in every 100 rows.
std::vector<uint16_t> banded_frame(draws& d, uint32_t w, uint32_t h, uint32_t own, std::vector<uint32_t>* looks) {
  std::vector<uint16_t> raw = drawn_frame(d, w, h, 0);
  looks->assign(h, 0);
  uint32_t band = 0, start = 0;
  for (uint32_t y = 0; y < h; y++) {
    if (y >= start + 2 && d.below(40) == 0) band++, start = y;
    if (y < start + 2 || d.below(100) < own) continue;
    std::copy_n(raw.begin() + size_t{start + (y - start) % 2} * w, w, raw.begin() + size_t{y} * w);
    (*looks)[y] = 1 + 2 * band + (y - start) % 2;
    (*looks)[start + (y - start) % 2] = (*looks)[y];
  }
  return raw;
}

// The block of a case, its frame, set-up, corrections and gains drawn from its seed; banded frames
// with their looks when 'looks' is set (given to the statistics when 'give' is).
std::vector<uint8_t> block_of(const statistics_case& k, std::vector<uint32_t>* looks = nullptr, bool give = false) {
  draws d{k.seed};
  std::vector<uint16_t> raw = looks ? banded_frame(d, k.w, k.h, k.above, looks) : drawn_frame(d, k.w, k.h, k.above);
  uint8_t c[64];
  if (k.camera_setup)
    camera_setup(c);
  else
    drawn_setup(d, c);
  int16_t black[4];
  for (int16_t& b : black) b = static_cast<int16_t>(static_cast<int>(d.below(600)) - 300);
  std::vector<uint8_t> tables[4];
  const uint8_t* t[4];
  for (int i = 0; i < 4; i++) {
    tables[i].resize(VIGNETTE_TABLE_BYTES);
    for (uint8_t& v : tables[i]) v = static_cast<uint8_t>(d.below(2) ? 128 + d.below(100) : d.below(256));
    t[i] = tables[i].data();
  }
  const uint8_t flags = static_cast<uint8_t>(d.below(4)), cols = static_cast<uint8_t>(1 + d.below(21)),
                rows = static_cast<uint8_t>(1 + d.below(29));
  dsp_picture_set_vignette(k.shaded, flags, cols, rows, t);
  uint32_t gains[4];
  for (uint32_t& g : gains) g = k.balanced ? 20000 + d.below(200000) : WB_UNITY;
  dsp_picture_set_wb_gains(gains);
  std::vector<uint8_t> block(DSP_AAA_BLOCK_BYTES, 0x55);
  dsp_aaa_compute(raw.data(), k.w, k.h, k.order, c, block.data(), k.black ? black : nullptr,
                  looks && give ? looks->data() : nullptr);
  dsp_picture_set_vignette(false, 0, 0, 0, t);
  const uint32_t unity[4] = {WB_UNITY, WB_UNITY, WB_UNITY, WB_UNITY};
  dsp_picture_set_wb_gains(unity);
  return block;
}

uint64_t digest(const std::vector<uint8_t>& b) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t v : b) h = (h ^ v) * 1099511628211ull;
  return h;
}

constexpr statistics_case CASES[] = {
    {1280, 724, VIN_BAYER_GRBG, 1, true, true, false, true,
     0xd1d690e2c491db90ull},   // the camera's set-up on a preview frame
    {1280, 724, VIN_BAYER_RGGB, 2, true, false, true, false, 0xc4c8f2bd2741ee73ull},   // the same, shaded
    {322, 242, VIN_BAYER_BGGR, 3, false, true, true, true, 0xefe7723a7e4996aaull},
    {322, 242, VIN_BAYER_GBRG, 4, false, false, false, true, 0x428583766e5b374bull},
    {320, 240, VIN_BAYER_RGGB, 5, false, true, false, false, 0x1134e4787f476f99ull},
    {319, 237, VIN_BAYER_GRBG, 6, false, true, true, true,
     0xa4e29886558746b5ull},   // odd sizes: a column and a line left over
    {100, 62, VIN_BAYER_NONE, 7, false, false, true, true, 0xac0ae9e78497902bull},
    {100, 62, VIN_BAYER_BGGR, 8, true, true, true, true, 0x9477d27a791fb40aull},
    {64, 48, VIN_BAYER_GBRG, 9, false, true, false, true, 0x7132a3f5a3241f0cull},
    {64, 48, VIN_BAYER_RGGB, 10, false, false, true, false, 0xb360ea2e16caf701ull},
    {6, 10, VIN_BAYER_GRBG, 11, false, true, true, true, 0xe10bc19ca00dc5d1ull},   // fewer quads than tiles
    {4, 4, VIN_BAYER_BGGR, 12, true, true, true, true, 0x610b65bf32a4c14dull},     // the smallest frame
    {640, 360, VIN_BAYER_GRBG, 13, false, true, true, true, 0x6bb6e44bfcdeb723ull},
    {640, 360, VIN_BAYER_BGGR, 14, false, false, false, false, 0x556b4e1db8b9c51bull},
    {33, 18, VIN_BAYER_RGGB, 15, false, true, false, true, 0x0ebd77a05b953b8cull},
    {1920, 1084, VIN_BAYER_GBRG, 16, false, true, true, true, 0x38cdf804ee096bdaull},
    // The sensor's own samples, none above 10 bits, and a few above among them.
    {1280, 724, VIN_BAYER_GRBG, 17, true, true, false, true, 0x7863bc5bf7fe31deull, 0},
    {1280, 724, VIN_BAYER_RGGB, 18, true, true, true, true, 0x2463b777ec23f860ull, 0},
    {322, 242, VIN_BAYER_BGGR, 19, false, true, true, true, 0x5bbe0c38598cb629ull, 0},
    {640, 360, VIN_BAYER_GBRG, 20, false, true, false, true, 0xe8b26af7218f6859ull, 0},
    {319, 237, VIN_BAYER_GRBG, 21, false, false, false, false, 0xbbaf9d2664fbc51eull, 0},
    {1280, 724, VIN_BAYER_BGGR, 22, true, true, false, true, 0xd92e427ed1cb3943ull, 20000},
    {640, 360, VIN_BAYER_RGGB, 23, false, true, true, true, 0xc03fe0a63e56dcdcull, 5000},
    // The camera's set-up on a whole 1080p frame: half its AE tile rows start on an odd quad line.
    {1920, 1080, VIN_BAYER_GRBG, 24, true, true, false, true, 0x775562c243137571ull, 0},
};

// Every value of the block on frames and set-ups that reach the statistics' corners (grids from odd
// starts, tiles wider than the frame or none, more columns than tiles, odd frame sizes, samples above
// the sensor's 10 bits, the black-level corrections, vignette and white-balance gains that clip): the
// digests are those of the blocks the model's first, tile by tile, statistics gave.
TEST(DspAaa, EveryValueOfTheBlockStaysAsTheTileByTileSumsGaveIt) {
  // Every way: the vectorised loops' AVX2 copy (where the processor has AVX2) and plain copy, quad by quad.
  for (dsp_aaa_way way : {DSP_AAA_VECTOR_AVX2, DSP_AAA_VECTOR, DSP_AAA_QUADS}) {
    dsp_aaa_set_way(way);
    for (size_t i = 0; i < std::size(CASES); i++) {
      const statistics_case& k = CASES[i];
      EXPECT_EQ(digest(block_of(k)), k.digest)
          << "case " << i << ": " << k.w << " x " << k.h << ", order " << k.order << ", way " << way;
    }
  }
  dsp_aaa_set_way(DSP_AAA_FASTEST);
}

// A quad line whose lines have the looks of one counted before (a chart band's rows under steady
// light) is counted as its samples are: the block is the one its samples alone give, on banded
// frames under the camera's and drawn set-ups, shaded or not, by runs of quads (quad by quad takes
// no looks).
TEST(DspAaa, AQuadLineOfTheLooksOfOneBeforeCountsAsItsSamples) {
  const statistics_case cases[] = {
      {1920, 1080, VIN_BAYER_GRBG, 31, true, true, false, true, 0, 0},
      {1280, 724, VIN_BAYER_BGGR, 33, true, true, true, false, 0, 30},
      {640, 360, VIN_BAYER_GBRG, 34, false, true, false, true, 0, 2},
      {640, 360, VIN_BAYER_GRBG, 35, false, false, false, true, 0, 0},
      {322, 242, VIN_BAYER_RGGB, 36, false, true, true, true, 0, 10},
      {319, 237, VIN_BAYER_BGGR, 37, false, true, false, true, 0, 1},
      {100, 62, VIN_BAYER_GBRG, 38, false, true, false, false, 0, 0},
  };
  for (dsp_aaa_way way : {DSP_AAA_VECTOR_AVX2, DSP_AAA_VECTOR}) {
    dsp_aaa_set_way(way);
    for (const statistics_case& k : cases)
      for (uint64_t seed = k.seed; seed < k.seed + (k.w < 1000 ? 3 : 1); seed++) {
        statistics_case drawn = k;
        drawn.seed = seed;
        std::vector<uint32_t> looks;
        const std::vector<uint8_t> samples = block_of(drawn, &looks, false);
        EXPECT_GT(std::count_if(looks.begin(), looks.end(), [](uint32_t v) { return v != 0; }), k.h / 2);
        EXPECT_EQ(block_of(drawn, &looks, true), samples)
            << k.w << " x " << k.h << ", seed " << seed << ", way " << way;
      }
  }
  dsp_aaa_set_way(DSP_AAA_FASTEST);
}

}   // namespace
