// The white balance's still measurement: the frames of a still's metering (capture phase 2 or 4)
// average the white they find into the still's gains, or take the flash preset under a flash; the
// preflash's frame (mode 3, phase 3) takes a weak flash's measurement times the flash table's white;
// a video frame starts it over. Tiles of one grey under gains the test chooses, judged by the gains
// the AWB reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/image/aaa/aaa.h"

namespace {

uint16_t g_r[96], g_g[96], g_b[96], g_luma[96];
aaa_tuning g_awb_tuning;

// Two zones, around neutral (tile gains 900 .. 1150) and a warm light; the flash preset (presets 1 .. 5
// from warm to cool give the break points, the first at red 620); each tile's luma weight 1.
void start_awb() {
  memset(&g_awb_tuning, 0, sizeof g_awb_tuning);
  g_awb_tuning.zones[0] = {900, 1150, 900, 1150, {{0, 0}, {0, 32767}, {0, 0}, {0, 32767}}, 1, 0};
  g_awb_tuning.zones[1] = {400, 600, 2500, 3500, {{0, 0}, {0, 32767}, {0, 0}, {0, 32767}}, 1, 0};
  for (uint8_t& w : g_awb_tuning.luma_weight) w = 1;
  for (awb_gains& p : g_awb_tuning.presets) p = {1024, 1024, 1024};
  g_awb_tuning.presets[1] = {500, 1024, 3000};
  g_awb_tuning.presets[2] = {800, 1024, 2000};
  g_awb_tuning.presets[4] = {1000, 1024, 1100};
  g_awb_tuning.presets[5] = {1100, 1024, 1000};
  g_awb_tuning.presets[8] = {1200, 1024, 900};
  g_awb_tuning.awb_method = 2;
  g_awb_tuning.awb_speed = 64;
  g_awb_tuning.zone_range[0][1] = 2;
  g_awb_tuning.still_range[1] = 2;   // the zones a weak flash's preflash searches
  g_awb_tuning.flash = {1, {{-32768, 0, 50, {1100, 1024, 950}}}};
  aaa_kernel = {};
  aaa_kernel.tuning = &g_awb_tuning;
  aaa_kernel.current_fps = 30;
  awb_kernel = {g_r, g_g, g_b, g_luma, 96, {128, 128, 128, 128, 128, 128}, {}, 0, nullptr};
  awb_reset();
  awb_init();
  // Past the re-applications of the start.
  awb_result res{};
  res.video = {1024, 1024, 1024};
  for (int f = 0; f < 400 && awb_state.reapply < 12; f++) {
    awb_run(&res);
    awb_state.skip = 0;
  }
}

// Every tile grey under the gains (r, b) the scene wants: its G/R and G/B are those gains.
void scene(uint16_t r, uint16_t b) {
  for (int t = 0; t < 96; t++) {
    g_g[t] = 1000;
    g_r[t] = static_cast<uint16_t>(1000u * 1024 / r);
    g_b[t] = static_cast<uint16_t>(1000u * 1024 / b);
    g_luma[t] = 64 * 100;
  }
}

// The gain the white check measures for a scene's gain (the tiles' integer colours between).
constexpr uint16_t m(uint32_t gain) { return static_cast<uint16_t>(1000u * 1024 / (1000u * 1024 / gain)); }

struct awb_frame_row {
  uint8_t mode, phase, request, flash;
  uint16_t scene_r, scene_b;   // 0: no white in the scene
};
struct awb_still_case {
  const char* name;
  uint8_t average;
  uint16_t green;   // the current gains' green (red and blue 1024)
  std::vector<awb_frame_row> frames;
  std::vector<int> done;   // by frame
  awb_gains still;         // after the last frame
};

const awb_still_case AWB_STILL_CASES[] = {
    {"one frame averaged: the white's gains on the current green",
     1,
     2048,
     {{1, 4, 1, 0, 1000, 1100}},
     {1},
     {2 * m(1000), 2048, 2 * m(1100)}},
    {"two frames averaged: their mean at the second",
     2,
     1024,
     {{1, 4, 1, 0, 1000, 1100}, {1, 4, 1, 0, 1024, 1000}, {1, 4, 1, 0, 1000, 1000}},
     {0, 1, 1},
     {(m(1000) + m(1024)) / 2, 1024, (m(1100) + m(1000)) / 2}},
    {"without a still request only the done flag is told", 1, 1024, {{1, 4, 0, 0, 1000, 1100}}, {0}, {0, 0, 0}},
    {"no white: the current gains after the fourth frame",
     1,
     1024,
     {{1, 4, 1, 0, 0, 0}, {1, 4, 1, 0, 0, 0}, {1, 4, 1, 0, 0, 0}, {1, 4, 1, 0, 0, 0}},
     {0, 0, 0, 1},
     {1024, 1024, 1024}},
    {"a flash in a light warmer than the first break point: two parts flash preset, one the white",
     1,
     1024,
     {{1, 4, 1, 50, 500, 3000}},
     {1},
     {(2 * 1200 + m(500)) / 3, 1024, (2 * 900 + m(3000)) / 3}},
    {"a flash in a cooler light: the flash preset", 1, 1024, {{1, 4, 1, 50, 1000, 1100}}, {1}, {1200, 1024, 900}},
    {"the preflash's frame, a weak flash: the white times the flash table's",
     1,
     1024,
     {{3, 3, 1, 50, 1000, 1000}},
     {1},
     {m(1000) * 1100 / 1024, 1024, m(1000) * 950 / 1024}},
    {"the preflash's frame without white: the flash preset", 1, 1024, {{3, 3, 1, 50, 0, 0}}, {1}, {1200, 1024, 900}},
    {"a strong flash's preflash frame measures nothing", 1, 1024, {{3, 3, 1, 150, 1000, 1000}}, {1}, {0, 0, 0}},
    {"a video frame starts the still over",
     1,
     1024,
     {{1, 4, 1, 0, 1000, 1100}, {1, 0, 1, 0, 1000, 1100}},
     {1, 0},
     {m(1000), 1024, m(1100)}},
};

TEST(AwbStill, TheStillsGainsByTable) {
  for (const awb_still_case& c : AWB_STILL_CASES) {
    SCOPED_TRACE(c.name);
    start_awb();
    awb_state.still_average = c.average;
    awb_still_init();
    awb_state.still_sync = 1;
    std::vector<int> done;
    awb_result res{};
    for (const awb_frame_row& f : c.frames) {
      if (f.scene_r)
        scene(f.scene_r, f.scene_b);
      else
        for (int t = 0; t < 96; t++) g_r[t] = 100;   // a cast outside the zone
      aaa_kernel.pipeline_mode = f.mode;
      aaa_kernel.capture_phase = f.phase;
      aaa_kernel.still_flash = f.flash;
      ae_flash_entry_used = f.mode == 3 ? 0 : -1;
      res = awb_result{};
      res.still_request = f.request;
      res.video = {1024, c.green, 1024};
      awb_state.skip = 0;
      awb_run(&res);
      done.push_back(res.still_done);
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(res.still.r, c.still.r);
    EXPECT_EQ(res.still.g, c.still.g);
    EXPECT_EQ(res.still.b, c.still.b);
    if (c.frames.back().phase == 4) EXPECT_EQ(res.changed, 0) << "the video's gains stay";
  }
  aaa_kernel = {};
}

}   // namespace
