// The DSP model's 3A statistics as the firmware reads them: the block the encode message names, in
// its fixed layout; a bright scene against a dark one, and a colour cast in the AWB tiles.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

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

void body(VP_INT) {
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

}   // namespace
