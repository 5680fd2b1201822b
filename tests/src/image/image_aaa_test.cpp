// The 3A library: the exposure-step arithmetic at each resolution, the exposure programs of every
// program id, and the auto exposure closing its loop over a small scene model (luma proportional to
// the scene's light, the exposure time and the gain, clipped like the sensor's samples).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/aaa/aaa.h"
#include "src/image/img_colour.h"
#include "src/image/img_kernel.h"

namespace {

// ---- exposure steps ----

TEST(AaaSteps, StepsBetweenTwoValuesAtEachResolution) {
  struct steps_case {
    uint32_t n, max;
  };
  for (steps_case c : {steps_case{16, 96}, steps_case{32, 96}, steps_case{64, 192}, steps_case{128, 768}}) {
    SCOPED_TRACE(c.n);
    ae_program_built.resolution = static_cast<uint8_t>(c.n);
    const int n = static_cast<int>(c.n), max = static_cast<int>(c.max);
    for (uint32_t v : {100u, 1000u, 12345u}) {
      EXPECT_EQ(ae_ev_steps(v, v), 0);
      EXPECT_EQ(ae_ev_steps(v, 2 * v), n) << "one doubling up";
      EXPECT_EQ(ae_ev_steps(2 * v, v), -n) << "one doubling down";
    }
    EXPECT_EQ(ae_ev_steps(1000u << (c.max / c.n + 1), 1000), -max) << "past the table";
    EXPECT_EQ(ae_ev_steps(5, 0), -max) << "a reference of 0";
    EXPECT_EQ(ae_ev_steps(0, 5), max) << "a value of 0";
    EXPECT_EQ(ae_ev_ratio(0, c.n), 2048u);
    EXPECT_EQ(ae_ev_ratio(1, c.n), 512u);
    EXPECT_EQ(ae_ev_ratio(2, 1), 0u);
    EXPECT_EQ(ae_ev_ratio(0, c.max + 1), 0u);
    EXPECT_EQ(ae_ev_steps16(1000, 2000), 16) << "the 16-step tables whatever the resolution";
  }
  ae_program_built.resolution = 48;
  EXPECT_EQ(ae_ev_steps(1000, 2000), 0) << "no tables for 48";
  EXPECT_EQ(ae_ev_ratio(0, 1), 0u);
}

// ---- exposure programs ----

// A map of 769 entries at 128 steps a doubling: entry e is (768 - e) / 128 doublings of gain, all of
// it analog (the analog value is the entry itself) at unity digital gain.
constexpr uint32_t MAP = 769;
uint16_t g_analog[MAP], g_dgain[MAP];
ae_gain_map identity_map() {
  for (uint32_t e = 0; e < MAP; e++) {
    g_analog[e] = static_cast<uint16_t>(e);
    g_dgain[e] = 1024;
  }
  return {g_analog, g_dgain, MAP};
}
const ae_shutter_times TIMES = {1268, 1234, 1140, 1106, 1012, 978, 884, 2047};
const ae_band_limits BANDS = {{36, 36, 36, 36}, {0, 0, 0, 0}};

double seconds(uint16_t shutter) { return 8.0 * std::exp2(-shutter / 128.0); }
double exposure(const ae_program& p, int i) {
  return seconds(p.shutter[i]) * std::exp2((768 - p.gain[i]) / 128.0) * p.dgain[i] / 1024.0;
}

TEST(AeProgram, EachIdsSegmentsGiveOneExposureWhereverBothProgramsRealiseAnIndex) {
  struct program_case {
    uint32_t id;
    uint16_t count, min_b;
    uint8_t extension_program;   // 1, 2 or both (3)
    uint16_t first_shutter;      // at index 0, in the program that holds it
    uint8_t first_program;
    double flicker_period;   // every exposure of a segment a whole number of these
  };
  // N = 128, bands of 36 sixths without extras: T = 769, every band's first usable position 0, so
  // D = D0 = D1 = 128.
  const program_case cases[] = {
      {30, 1154, 128, 1, 884, 2, 1 / 120.0},  {25, 1154, 128, 1, 978 - 128, 2, 1 / 100.0},
      {50, 1026, 128, 2, 978, 2, 1 / 100.0},  {60, 1154, 256, 2, 884, 1, 1 / 120.0},
      {100, 1026, 256, 1, 978, 1, 1 / 100.0}, {120, 770, 0, 3, 1268, 3, 1 / 120.0},
  };
  for (const program_case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(ae_build_program(c.id, identity_map(), BANDS, 128, TIMES, 30, 0), 0);
    const ae_program_info& info = ae_program_built;
    EXPECT_EQ(info.count, c.count);
    EXPECT_EQ(info.min_b, c.min_b);
    EXPECT_EQ(info.extension, 2047 - (c.id % 50 == 0 || c.id == 25 ? 1234 : 1268) - 1);
    EXPECT_EQ(info.full_range, info.count + info.extension - 1);
    EXPECT_EQ(info.max_video, info.full_range - 256) << "an extension longer than 2N";
    for (int p = 0; p < 2; p++) {
      bool holds = c.extension_program & (1 << p);
      EXPECT_EQ(ae_programs[p].shutter[info.count] != 0, holds) << "program " << p + 1 << " holds the extension";
      bool first = c.first_program & (1 << p);
      EXPECT_EQ(ae_programs[p].shutter[0], first ? c.first_shutter : 0) << "program " << p + 1 << " at index 0";
    }
    int both = 0;
    for (int i = 0; i < info.count; i++) {
      const uint16_t s1 = ae_programs[0].shutter[i], s2 = ae_programs[1].shutter[i];
      EXPECT_TRUE(s1 || s2) << "index " << i << " realised by neither program";
      if (s1 && s2) {
        both++;
        EXPECT_NEAR(exposure(ae_programs[0], i) / exposure(ae_programs[1], i), 1.0, 0.01) << "index " << i;
      }
      // The flicker-safe range: every exposure time a whole number of mains half-periods.
      for (uint16_t s : {s1, s2}) {
        if (!s) continue;
        double k = seconds(s) / c.flicker_period;
        EXPECT_NEAR(k, std::round(k), 0.025) << "index " << i << " shutter " << s;
      }
    }
    EXPECT_GE(both, c.id == 120                 ? 770
                    : c.id == 50 || c.id == 100 ? 128
                                                : 192)
        << "the segments overlap by half a doubling";
    // Each step up an index is one step less exposure, programs and extension alike.
    const ae_program& p1 = ae_programs[c.extension_program == 2 ? 1 : 0];
    for (int i = info.count; i + 1 < info.count + info.extension; i++)
      ASSERT_NEAR(exposure(p1, i) / exposure(p1, i + 1), std::exp2(1 / 128.0), 1e-6) << "index " << i;
  }
  EXPECT_EQ(ae_build_program(240, identity_map(), BANDS, 128, TIMES, 30, 0), -1) << "no program for 240";
}

// ---- auto exposure over a scene model ----

// The scene: each tile's luma at 14 bits is light x time x gain x K, clipped.
struct scene_model {
  double light = 1.0;
  uint16_t tiles[96];
  void render(const ae_setting& s) {
    double v = light * seconds(s.shutter) * std::exp2((768 - s.gain) / 128.0) * s.dgain / 1024.0 * 120000.0;
    for (uint16_t& t : tiles) t = static_cast<uint16_t>(v > 16383 ? 16383 : v);
  }
};

aaa_tuning g_tuning;
scene_model g_scene;

void start_ae(uint8_t preset, int16_t bias) {
  memset(&g_tuning, 0, sizeof g_tuning);
  memset(g_tuning.metering, 8, sizeof g_tuning.metering);
  g_tuning.ae_target = 160;
  g_tuning.speed_preset = preset;
  g_tuning.bands = BANDS;
  g_tuning.reference_index = 800;
  const uint16_t iso[8] = {896, 768, 640, 512, 384, 256, 128, 0};
  memcpy(g_tuning.iso_points, iso, sizeof iso);
  ae_reset();
  aaa_kernel_view& k = aaa_kernel;
  k = {};
  k.tile_luma = g_scene.tiles;
  k.rows = 8;
  k.columns = 12;
  k.pipeline_mode = 5;
  k.ae_target = 160;
  k.luma_blend = 0x80;
  k.ev_bias = bias;
  k.tuning = &g_tuning;
  k.frame_rate = k.current_fps = 30;
  k.times = TIMES;
  k.shutter_steps = 128;
  k.gain_steps = 128;
  k.gains = identity_map();
  k.sensor_model = 28;   // the camera's: programs from its own map
  ASSERT_EQ(ae_init(), 0);
}

// Frames until the index has rested for 45 frames (longer than the AE's skip after settling); -1
// when it never does. Then 300 frames more, counting the index's moves.
struct settle {
  int frames;
  uint32_t measured, target;
  uint16_t index;
  int moves_after;
};
settle run_until_settled(int limit) {
  settle r{-1, 0, 0, 0, 0};
  int resting = 0;
  for (int f = 0; f < limit; f++) {
    g_scene.render(aaa_kernel.current);
    ae_result res{};
    uint16_t before = aaa_kernel.current.index;
    ae_run(&res);
    resting = aaa_kernel.current.index == before ? resting + 1 : 0;
    if (resting == 45) {
      r.frames = f - 44;
      break;
    }
  }
  r.measured = ae_state.measured;
  r.target = ae_state.target;
  r.index = aaa_kernel.current.index;
  for (int f = 0; f < 300; f++) {
    g_scene.render(aaa_kernel.current);
    ae_result res{};
    uint16_t before = aaa_kernel.current.index;
    ae_run(&res);
    if (aaa_kernel.current.index != before) r.moves_after++;
  }
  return r;
}

TEST(AeRun, ABrightnessStepAndItsReverseSettleBackOnTheSameIndexAtEveryPreset) {
  // The frames each preset takes from a fourfold step of the light (up, then back down) to an index
  // that rests: the faster presets first (3 is the camera's).
  struct preset_frames {
    int up, down;
  };
  const preset_frames stated[7] = {{93, 103}, {100, 104}, {106, 107}, {128, 127}, {139, 138}, {190, 190}, {235, 236}};
  for (uint8_t preset = 0; preset <= 6; preset++) {
    SCOPED_TRACE(static_cast<int>(preset));
    g_scene.light = 1.0;
    start_ae(preset, 0);
    EXPECT_EQ(int(aaa_kernel.current.index), int(ae_program_built.count) - 1) << "the first build's index";
    settle first = run_until_settled(3000);
    ASSERT_GE(first.frames, 0);
    g_scene.light = 4.0;
    settle bright = run_until_settled(3000);
    ASSERT_GE(bright.frames, 0);
    EXPECT_NEAR(bright.index - first.index, 2 * 128, 8) << "two doublings less exposure";
    g_scene.light = 1.0;
    settle back = run_until_settled(3000);
    ASSERT_GE(back.frames, 0);
    EXPECT_NEAR(back.measured, back.target, back.target * 0.05) << "settled on the target";
    EXPECT_NEAR(back.index, first.index, 8);
    EXPECT_EQ(back.moves_after, 0) << "it holds without oscillating";
    EXPECT_NEAR(bright.frames, stated[preset].up, 3);
    EXPECT_NEAR(back.frames, stated[preset].down, 3);
  }
}

TEST(AeRun, ExposureCompensationOfOneEvDoublesAndHalvesTheSettledLuma) {
  g_scene.light = 1.0;
  start_ae(3, 0);
  settle zero = run_until_settled(3000);
  start_ae(3, 16);
  settle plus = run_until_settled(3000);
  start_ae(3, -16);
  settle minus = run_until_settled(3000);
  ASSERT_GE(zero.frames, 0);
  ASSERT_GE(plus.frames, 0);
  ASSERT_GE(minus.frames, 0);
  EXPECT_NEAR(plus.measured / static_cast<double>(zero.measured), 2.0, 0.12);
  EXPECT_NEAR(minus.measured / static_cast<double>(zero.measured), 0.5, 0.03);
}

// A scene too dark for the longest exposure at the most gain: with the dark-scene ramp on (the
// boost-off byte 0), the gain comes down a step (gain steps / 8) a frame to halfway towards unity and
// goes back when the light returns; with it off (the start) the program's gain stays.
TEST(AeRun, InAHopelesslyDarkSceneTheRampTakesTheGainHalfwayToUnityAndBack) {
  g_scene.light = 1e-5;
  start_ae(3, 0);
  aaa_kernel.gain_unity = 768;
  run_until_settled(3000);
  ASSERT_EQ(ae_state.at_minimum, 1) << "the scene is too dark for every exposure";
  const ae_setting program = aaa_kernel.current;
  ASSERT_LT(program.gain, 512) << "the program's most gain";
  uint8_t mode = 9;
  ae_set_boost_off(false, &mode);
  EXPECT_EQ(mode, 1) << "off from the start";
  uint8_t on = 0;
  ae_set_boost_off(true, &on);
  std::vector<int> gains;
  for (int f = 0; f < 200; f++) {
    g_scene.render(aaa_kernel.current);
    ae_result res{};
    ae_run(&res);
    gains.push_back(aaa_kernel.current.gain);
  }
  const int ceiling = (768 + program.gain) / 2;
  EXPECT_GE(gains.back(), ceiling);
  EXPECT_LT(gains.back(), ceiling + 16);
  for (size_t f = 1; f < gains.size(); f++) EXPECT_LE(gains[f] - gains[f - 1], 16) << "a step a frame at most";
  EXPECT_EQ(aaa_kernel.current.shutter, program.shutter) << "the time stays the longest";
  // The light returns: the adjustment goes, and the AE finds its exposure again.
  g_scene.light = 1.0;
  settle back = run_until_settled(3000);
  ASSERT_GE(back.frames, 0);
  EXPECT_EQ(ae_state.dark_adjust, 0);
  EXPECT_NEAR(back.measured, back.target, back.target * 0.05);
}

TEST(AeRun, MeteringAndTheTargetsSmoothing) {
  g_scene.light = 1.0;
  start_ae(3, 0);
  // One tile of weight 1 among weights 0: its own luma (the flat curve weights every luma alike).
  memset(g_tuning.metering, 0, sizeof g_tuning.metering);
  g_tuning.metering[0][17] = 1;
  for (uint16_t& t : g_scene.tiles) t = 500;
  g_scene.tiles[17] = 4321;
  EXPECT_EQ(ae_measure_luma(0), 4321u);
  // The smoothed target falls 8 a frame while more than 120 above, rises 6 while more than 120 below.
  ae_state.smoothed_target = 1000;
  EXPECT_EQ(ae_smooth_target(500), 992);
  ae_state.smoothed_target = 100;
  EXPECT_EQ(ae_smooth_target(500), 106);
  ae_state.smoothed_target = 100;
  EXPECT_EQ(ae_smooth_target(100), 100);
}

// The calibrations' fixed target: the AE settles within 5 % of the target it is given, whatever the
// kernel's own, and goes back to its own when the test mode ends.
TEST(AeTestMode, TheHeldTargetIsWhereTheExposureSettles) {
  g_scene.light = 1.0;
  start_ae(3, 0);
  settle own = run_until_settled(3000);
  ASSERT_GE(own.frames, 0);
  const uint16_t held = static_cast<uint16_t>(own.target / 3);
  ae_set_test_mode(1, held);
  settle test = run_until_settled(3000);
  ASSERT_GE(test.frames, 0);
  EXPECT_EQ(test.target, held);
  EXPECT_NEAR(test.measured, held, held * 0.05);
  EXPECT_NEAR(test.index - own.index, 128 * std::log2(3.0), 12) << "a third of the light: 1.6 doublings less";
  ae_set_test_mode(0, 0);
  settle back = run_until_settled(3000);
  ASSERT_GE(back.frames, 0);
  EXPECT_NEAR(back.index, own.index, 8);
}

// The scans step one exposure a call, skipping frames between steps: the gain scans at the 1/60 s
// shutter over the sensor's gain indices (eight positions each at 128 shutter and 16 gain steps a
// doubling), wrapping at the range's or the block's end; the shutter scans at the least gain.
TEST(AeTestMode, TheScansStepTheirTablesAndWrap) {
  struct scan_case {
    const char* name;
    uint8_t mode;
    uint16_t length;
    int steps;                       // steps taken before the one looked at
    uint16_t shutter, gain, skips;   // that step's setting and the frames skipped after it
  };
  const scan_case cases[] = {
      {"the whole range's first step", 2, 4, 0, 1140, 1, 4},
      {"its ninth: the next gain index", 2, 4, 8, 1140, 2, 4},
      {"its last", 3, 1, 767, 1140, 96, 1},
      {"wrapped to the first", 3, 1, 768, 1140, 1, 1},
      {"block 1 starts at position 128", 5, 1, 0, 1140, 17, 3},
      {"and restarts past 128 + 128", 5, 1, 129, 1140, 17, 3},
      {"a block past the gains changes nothing", 11, 1, 0, 0, 0, 3},
      {"the shutter scan's block 1", 13, 1, 0, 1600 + 128, 96, 10},
      {"its end: 576 positions", 16, 9, 575 - 512, 1600 + 575, 96, 10},
      {"wrapped to its block's start", 16, 9, 576 - 512, 1600 + 512, 96, 10},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    g_scene.light = 1.0;
    start_ae(3, 0);
    aaa_kernel.gain_steps = 16;
    aaa_kernel.gain_unity = 96;
    for (int f = 0; f < 10; f++) {   // past the start's re-application
      ae_result first{};
      g_scene.render(aaa_kernel.current);
      ae_run(&first);
    }
    ae_set_test_mode(c.mode, c.length);
    ae_state.test_pos[0] = ae_state.test_pos[1] = 0;
    ae_state.skip = 0;
    ae_result r{};
    int taken = 0, frames = 0;
    while (taken <= c.steps && frames < 100000) {
      r = {};
      g_scene.render(aaa_kernel.current);
      ae_run(&r);
      frames++;
      if (r.changed) taken++;
    }
    if (c.shutter == 0) {
      EXPECT_EQ(taken, 0);
      continue;
    }
    EXPECT_EQ(r.video.shutter, c.shutter);
    EXPECT_EQ(r.video.gain, c.gain);
    EXPECT_EQ(r.video.dgain, 1024);
    EXPECT_EQ(r.video.iris, 0);
    EXPECT_EQ(aaa_kernel.current.shutter, c.shutter);
    EXPECT_EQ(ae_state.skip, c.skips);
  }
  ae_set_test_mode(0, 0);
}

}   // namespace

// ---- auto white balance ----

namespace awb_fixture {

uint16_t r[96], g[96], b[96], luma[96];
std::vector<awb_gains> g_sent_gains;   // what awb_init set the kernel's gains to
void record_gains(const awb_gains& gains) { g_sent_gains.push_back(gains); }

// A tuning of two zones around D65-like (1024, 1024) and a warm light (500, 3000) gains, every tile's
// luma weighted 1 (2 for the brighter half).
void start(uint8_t speed) {
  memset(&g_tuning, 0, sizeof g_tuning);
  memset(g_tuning.metering, 8, sizeof g_tuning.metering);
  g_tuning.ae_target = 160;
  g_tuning.bands = BANDS;
  g_tuning.zones[0] = {900, 1150, 900, 1150, {{0, 0}, {0, 32767}, {0, 0}, {0, 32767}}, 1, 0};
  g_tuning.zones[1] = {400, 600, 2500, 3500, {{0, 0}, {0, 32767}, {0, 0}, {0, 32767}}, 1, 0};
  for (int i = 0; i < 64; i++) g_tuning.luma_weight[i] = i < 32 ? 1 : 2;
  for (awb_gains& p : g_tuning.presets) p = {1024, 1024, 1024};
  g_tuning.presets[0] = {700, 1024, 1500};
  g_tuning.presets[1] = {500, 1024, 3000};
  g_tuning.presets[2] = {800, 1024, 2000};
  g_tuning.presets[3] = {900, 1024, 1300};
  g_tuning.presets[4] = {1000, 1024, 1100};
  g_tuning.presets[5] = {1100, 1024, 1000};
  g_tuning.awb_method = 2;
  g_tuning.awb_speed = speed;
  g_tuning.zone_range[0][1] = 2;
  aaa_kernel = {};
  aaa_kernel.tuning = &g_tuning;
  aaa_kernel.current_fps = 30;
  awb_kernel = {r, g, b, luma, 96, {128, 128, 128, 128, 128, 128}, {}, 0, record_gains};
  for (int t = 0; t < 96; t++) {
    r[t] = 1000, g[t] = 1000, b[t] = 1000;
    luma[t] = 64 * 100;
  }
  awb_reset();
  awb_init();
}

}   // namespace awb_fixture

TEST(AwbWhiteCheck, ZoneMeansWeightedByLumaAndAnActiveExclusionRejectsWhateverTheOrder) {
  using namespace awb_fixture;
  start(128);
  // Half the tiles at gains (1000, 1100), half at (1100, 1000), the second half twice the luma weight.
  for (int t = 0; t < 96; t++) {
    bool second = t >= 48;
    r[t] = static_cast<uint16_t>(second ? 931 : 1024);
    b[t] = static_cast<uint16_t>(second ? 1024 : 931);
    g[t] = 1000;
    luma[t] = static_cast<uint16_t>(64 * (second ? 200 : 100));
  }
  uint16_t gains[3] = {};
  ASSERT_EQ(awb_white_check(0, 2, gains), 0);
  const uint32_t gr0 = 1000 * 1024 / 1024, gr1 = 1000 * 1024 / 931;
  EXPECT_EQ(gains[0], (gr0 + 2 * gr1) / 3) << "the luma-weighted mean";
  EXPECT_EQ(gains[1], 1024);
  EXPECT_EQ(gains[2], (gr1 + 2 * gr0) / 3);
  // An exclusion zone over the second half's gains, before or after the white zone: active only
  // while the AE is above its bias index.
  for (int where : {0, 2}) {
    SCOPED_TRACE(where);
    start(128);
    for (int t = 0; t < 96; t++) {
      r[t] = static_cast<uint16_t>(t >= 48 ? 931 : 1024);
      b[t] = static_cast<uint16_t>(t >= 48 ? 1024 : 931);
    }
    awb_zone ex = {1050, 1200, 900, 1050, {{0, 0}, {0, 32767}, {0, 0}, {0, 32767}}, -1, 0};
    if (where == 0) awb_state.zones[2] = awb_state.zones[0];   // the white zone after the exclusion
    awb_state.zones[where] = ex;
    const int white = where == 0 ? 2 : 0;
    aaa_kernel.ae_luma_chk = 0;
    ASSERT_EQ(awb_white_check(0, 3, gains), 0);
    EXPECT_EQ(awb_state.tile_zone[60], white + 1) << "inactive: the tile is white";
    aaa_kernel.ae_luma_chk = -1;
    ASSERT_EQ(awb_white_check(0, 3, gains), 0);
    EXPECT_EQ(awb_state.tile_zone[60], 0) << "active: rejected";
    EXPECT_EQ(gains[0], 1000) << "only the first half counts";
  }
  // No tile white: 1, the gains untouched.
  start(128);
  for (int t = 0; t < 96; t++) r[t] = 200;
  uint16_t kept[3] = {1, 2, 3};
  EXPECT_EQ(awb_white_check(0, 2, kept), 1);
  EXPECT_EQ(kept[0], 1);
}

// Runs the AWB until its re-applications after the start are over, then one measured frame.
awb_result run_settled(awb_result res) {
  for (int f = 0; f < 400 && awb_state.reapply < 12; f++) {
    awb_run(&res);
    awb_state.skip = 0;
  }
  return res;
}

TEST(AwbRun, SpeedSixtyFourTakesTheMeasurementSpeedZeroKeepsTheGains) {
  using namespace awb_fixture;
  struct speed_case {
    uint8_t speed;
    uint16_t want_r, want_b;
  };
  // Every tile at gains (1024, 1024) under applied gains (1400, 1024, 700), far from them.
  for (speed_case c : {speed_case{64, 1024, 1024}, speed_case{0, 1400, 700}}) {
    SCOPED_TRACE(static_cast<int>(c.speed));
    start(c.speed);
    awb_result res{};
    res.video = {1400, 1024, 700};
    res = run_settled(res);
    res.video = {1400, 1024, 700};
    awb_state.last_d2 = 1000;
    awb_state.skip = 0;
    awb_run(&res);
    EXPECT_EQ(res.changed, 1);
    EXPECT_EQ(res.video.r, c.want_r);
    EXPECT_EQ(res.video.b, c.want_b);
  }
}

// A preset other than the one before sets the kernel's gains at once (the first start's too); the
// same preset again leaves them to the AWB's run.
TEST(AwbInit, ANewPresetsGainsAreTheKernelsAtOnce) {
  using namespace awb_fixture;
  g_sent_gains.clear();
  start(64);
  awb_kernel.wb_mode = 5;
  awb_init();
  awb_init();
  awb_kernel.wb_mode = 0;   // automatic: the tuning's preset
  awb_init();
  ASSERT_EQ(g_sent_gains.size(), 3u);
  EXPECT_EQ(g_sent_gains[0].r, 700) << "the tuning's preset at the first start";
  EXPECT_EQ(g_sent_gains[1].r, 1100) << "the chosen light source, once";
  EXPECT_EQ(g_sent_gains[1].b, 1000);
  EXPECT_EQ(g_sent_gains[2].b, 1500);
  EXPECT_EQ(awb_state.last.r, 700) << "and the AWB's last gains";
}

TEST(AwbRun, WithoutWhiteTheGainsHoldUntilTheSixtyFirstMeasuredFrameThenThePresetIsTheMeasurement) {
  using namespace awb_fixture;
  start(64);
  awb_result res{};
  res.video = {1024, 1024, 1024};
  res = run_settled(res);
  for (int t = 0; t < 96; t++) r[t] = 100;   // a cast outside every zone
  res.video = {1024, 1024, 1024};
  int measured = 0, changed_at = 0;
  for (int f = 0; f < 2000 && !changed_at; f++) {
    uint8_t before = awb_state.skip;
    awb_run(&res);
    if (before == 0) measured++;
    if (res.changed) changed_at = measured;
  }
  EXPECT_EQ(changed_at, 61);
  EXPECT_EQ(res.video.r, 700) << "the automatic preset's gains";
  EXPECT_EQ(res.video.b, 1500);
}

// ---- anti-flicker detection ----

// The top row's mean luma over frames: steady, or a light pulsing at 100 or 120 Hz seen by frames of
// 1/29.97 s (the pulses alias to 10.1 Hz and 0.1 Hz).
struct flicker_case {
  const char* name;
  uint32_t fps;
  double pulse_hz;   // 0: steady
  uint8_t want;
};

TEST(Flicker, TheDecisionAtTheHundredAndFirstFrameByTheFiltersEnergies) {
  const flicker_case cases[] = {
      {"steady at 25 fps: the default", 25, 0, 50},
      {"steady at 30 fps: the default", 30, 0, 60},
      {"50 Hz mains at 29.97 fps", 30, 100, 50},
      {"60 Hz mains at 29.97 fps", 30, 120, 60},
  };
  for (const flicker_case& c : cases) {
    SCOPED_TRACE(c.name);
    static uint16_t tiles[96];
    aaa_kernel = {};
    aaa_kernel.tile_luma = tiles;
    aaa_kernel.frame_rate = c.fps;
    flicker_detect_init();
    flicker_detect_enable(1);
    int decided_at = -1;
    for (int n = 0; n < 200 && decided_at < 0; n++) {
      double t = n / (c.fps == 30 ? 29.97 : 25.0);
      double v = 4000 * (c.pulse_hz ? 1 + 0.03 * std::cos(2 * M_PI * c.pulse_hz * t) : 1);   // bands of 3 %
      for (uint16_t& x : tiles) x = static_cast<uint16_t>(v);
      flicker_detect_run(1, 0);
      flicker_status s{};
      flicker_detect_get_status(&s);
      if (!s.running) decided_at = n + 1;
    }
    EXPECT_EQ(decided_at, 101) << "the fourth evaluation";
    EXPECT_EQ(flicker_detect_get_hz(), c.want);
  }
  // A second enable while running keeps the filters; a stop and a start clear them.
  aaa_kernel.frame_rate = 30;
  flicker_detect_init();
  flicker_detect_enable(1);
  for (int n = 0; n < 60; n++) flicker_detect_run(1, 0);
  flicker_detect_enable(1);
  EXPECT_EQ(flicker_state.frames, 60u);
  flicker_detect_enable(0);
  flicker_detect_enable(1);
  EXPECT_EQ(flicker_state.frames, 0u);
}

// The AE under the automatic anti-flicker setting, as the 3A runs it at a new source: the detection
// starts once the exposure is near its target, holds the exposure while it runs and is decided at its
// 101st frame; the AE's step after it takes the mains class and rebuilds its programs (at 30 fps class
// 2 is program 50, its extension in program 2; class 1 is program 30, its extension in program 1).
// A steady light decides the rate's own default; after the decision every exposure of 1/100 s or more
// under 50 Hz mains is a whole number of 1/100 s.
TEST(Flicker, TheAutomaticSettingTakesTheDetectedMainsClassOrTheRatesDefault) {
  struct auto_case {
    const char* name;
    uint32_t fps;
    double pulse_hz;   // 0: steady
    uint8_t want_class, want_extension_program;
  };
  const auto_case cases[] = {
      {"50 Hz mains at 29.97 fps: program 50", 30, 100, 2, 2},
      {"60 Hz mains at 29.97 fps: class 1 stays", 30, 120, 1, 1},
      {"steady at 30 fps: the rate's default, class 1", 30, 0, 1, 1},
      {"steady at 25 fps: the rate's default, class 2", 25, 0, 2, 1},
  };
  for (const auto_case& c : cases) {
    SCOPED_TRACE(c.name);
    g_scene.light = 0.5;
    start_ae(3, 0);
    aaa_kernel_view& k = aaa_kernel;
    k.frame_rate = k.current_fps = c.fps;
    ASSERT_EQ(ae_init(), 0);
    k.anti_flicker = 0;
    flicker_detect_init();
    k.flicker_redetect = 1;   // a new source
    int enabled_at = -1, applied_at = -1;
    std::vector<uint16_t> during;   // the shutter while the detection runs
    for (int n = 0; n < 600 && applied_at < 0; n++) {
      g_scene.render(k.current);
      const double t = n / (c.fps == 30 ? 29.97 : 25.0);
      const double pulse = c.pulse_hz ? 1 + 0.03 * std::cos(2 * M_PI * c.pulse_hz * t) : 1;
      for (uint16_t& x : g_scene.tiles) x = static_cast<uint16_t>(x * pulse);
      flicker_status fs{};
      flicker_detect_get_status(&fs);
      if (fs.enabled) {   // as the 3A's frame runs it, before the AE
        if (!fs.running) flicker_detect_run(0, 0);
        flicker_detect_run(1, 0);
      }
      ae_result r{};
      ae_run(&r);
      flicker_detect_get_status(&fs);
      if (enabled_at < 0 && fs.enabled) enabled_at = n;
      if (enabled_at >= 0) during.push_back(k.current.shutter);
      if (ae_state.flicker_auto == 22) applied_at = n;
    }
    ASSERT_GE(enabled_at, 0) << "the detection never started";
    ASSERT_GE(applied_at, 0) << "never decided";
    EXPECT_EQ(applied_at - enabled_at, 101) << "the decision at the 101st frame, taken at the AE step after it";
    during.pop_back();
    EXPECT_EQ(std::count(during.begin(), during.end(), during.front()), static_cast<long>(during.size()))
        << "the exposure held while detecting";
    EXPECT_EQ(int(k.flicker_class), int(c.want_class));
    EXPECT_EQ(int(ae_program_built.extension_program), int(c.want_extension_program));
    settle after = run_until_settled(3000);
    ASSERT_GE(after.frames, 0);
    EXPECT_NEAR(after.measured, after.target, after.target * 0.05);
    const double exposure_s = seconds(k.current.shutter);
    if (c.want_class == 2 && exposure_s >= 0.01 * 0.975) {
      const double hundredths = exposure_s / 0.01;
      EXPECT_NEAR(hundredths, std::round(hundredths), 0.025) << exposure_s;
    }
  }
  flicker_detect_init();
}

// ---- image quality ----

TEST(Iq, RowsMixedByTheIndexAndTheColourMatrixBySaturation) {
  iq_sets_init();
  const iq_param_set& still = iq_sets[IQ_STILL_SET];
  auto same = [](const iq_noise_row& a, const iq_noise_row& b) { return memcmp(&a, &b, sizeof a) == 0; };
  EXPECT_TRUE(same(iq_noise_at(still, 0), still.noise[0]));
  EXPECT_TRUE(same(iq_noise_at(still, 4096), still.noise[4]));
  EXPECT_TRUE(same(iq_noise_at(still, 9000), still.noise[4])) << "past the last row";
  // AGC 1536: halfway between rows 1 and 2 (thresholds 300 and 500, black levels -168 and -180).
  iq_noise_row mid = iq_noise_at(still, 1536);
  EXPECT_EQ(int(mid.threshold), 400);
  EXPECT_EQ(int(mid.black_level), -174);
  EXPECT_EQ(int(mid.alpha_max_pos), (11 + 10) / 2);
  // Saturation 0, 128 and 255: matrix 3, the gains' own (the keys' matrix), matrix 4.
  int16_t m[9] = {};
  const uint32_t key1 = still.cc[1].key;
  ASSERT_EQ(img_iq_color_matrix(0, key1 | 1024u << 16, 1024, still, m), 0);
  EXPECT_EQ(int(m[0]), int(still.cc[3].matrix[0]));
  ASSERT_EQ(img_iq_color_matrix(128, key1 | 1024u << 16, 1024, still, m), 0);
  for (int k = 0; k < 9; k++) EXPECT_EQ(int(m[k]), int(still.cc[1].matrix[k])) << k;
  ASSERT_EQ(img_iq_color_matrix(255, key1 | 1024u << 16, 1024, still, m), 0);
  for (int k = 0; k < 9; k++) EXPECT_EQ(int(m[k]), int(still.cc[4].matrix[k])) << k;
  // A green gain of 2048 halves the red gain before the keys.
  int16_t halved[9] = {}, direct[9] = {};
  img_iq_color_matrix(200, (2 * key1) | 2048u << 16, 1024, still, halved);
  img_iq_color_matrix(200, key1 | 1024u << 16, 1024, still, direct);
  EXPECT_EQ(0, memcmp(halved, direct, sizeof halved));
  // No gains: refused, the matrix as it was.
  int16_t kept[9] = {7};
  EXPECT_EQ(img_iq_color_matrix(128, 0, 1024, still, kept), -1);
  EXPECT_EQ(int(kept[0]), 7);
}

// The exposure-value and noise-floor indices of settings on this sensor's scales (16 gain indices a
// doubling down to unity at 96, 128 shutter indices a doubling), 1024 a doubling.
TEST(AeIndex, ExposureValueAndNoiseFloorIndicesCountDoublingsOfExposureAndOfGain) {
  aaa_kernel = {};
  ae_reset();
  aaa_kernel.times = {1268, 1234, 1140, 1106, 1012, 978, 884, 511};
  aaa_kernel.shutter_steps = 128;
  aaa_kernel.gain_steps = 16;
  aaa_kernel.gain_unity = 96;
  aaa_kernel.gain_max = 0;
  ae_state.fps = 30;
  struct index_case {
    const char* name;
    ae_setting s;
    uint16_t ev, nf;
  };
  auto at = [](uint16_t shutter, uint16_t gain, int16_t dgain = 1024) {
    return ae_setting{0, shutter, gain, 0, dgain, 0, 0, 0};
  };
  const std::vector<index_case> cases = {
      {"1/30 s at unity", at(1012, 96), 7168, 0},
      {"1/30 s at twice the gain", at(1012, 80), 8192, 1024},
      {"1/60 s at unity", at(1140, 96), 6144, 0},
      {"1/15 s at unity: past the frame time", at(884, 96), 8192, 1024},
      {"all analog gain and twice of digital", at(1012, 0, 2048), 7168 + 6 * 1024 + 1024, 6 * 1024 + 1024},
      {"digital gain below the most analog gain does not count", at(1012, 16, 2048), 7168 + 5 * 1024, 5 * 1024},
      {"a very short time: no index below 0", at(1268 + 128 * 8, 96), 0, 0},
  };
  for (const index_case& c : cases) {
    EXPECT_EQ(ae_get_ev_idx(c.s), c.ev) << c.name;
    EXPECT_EQ(ae_get_nf_idx(c.s), c.nf) << c.name;
  }
  // At the longest exposure with the scene two doublings below the target, both count them too.
  ae_state.at_minimum = 1;
  ae_state.target = 160;
  ae_state.measured = 40;
  EXPECT_EQ(ae_get_ev_idx(at(1012, 96)), 7168 + 2048);
  EXPECT_EQ(ae_get_nf_idx(at(1012, 96)), 2048);
  ae_state.measured = 1;   // taken as 8: more than three doublings count as three
  EXPECT_EQ(ae_get_nf_idx(at(1012, 96)), 3072);
  ae_reset();
}

// The colours by the exposure: the saturation target from the colour row of the EV index, the ramped
// saturation stepping towards it, and the matrix for the gains sent only when it changes.
TEST(Iq, TheSaturationRampsToTheColourRowsTargetAndTheMatrixGoesOutWhenItChanges) {
  iq_sets_init();
  iq_adj_reset();
  img_colour_init();
  iq_param_set& set = iq_sets[0];
  set.color[0].saturation = 128;
  set.color[1].saturation = 20;
  img_iq_adj_tone(0, 0);
  EXPECT_EQ(iq_adj_ctrl.video_saturation_target, 128);
  img_iq_adj_tone(1024, 0);
  EXPECT_EQ(iq_adj_ctrl.video_saturation_target, 20);
  img_iq_adj_tone(512, 0);
  EXPECT_EQ(iq_adj_ctrl.video_saturation_target, 74) << "between the rows";
  // From 128 towards 20: steps of 8 while more than 100 above, then 4, 2, 1; then it rests.
  img_iq_adj_tone(1024, 0);
  std::vector<int> path;
  const uint32_t gains = set.cc[1].key | 1024u << 16;
  for (int i = 0; i < 60; i++) {
    img_iq_adj_color_set(gains, 1024, 0);
    path.push_back(iq_adj_ctrl.saturation_b);
  }
  EXPECT_EQ(std::vector<int>(path.begin(), path.begin() + 4), (std::vector<int>{120, 116, 112, 108}));
  EXPECT_EQ(path.back(), 20);
  for (size_t i = 1; i < path.size(); i++) EXPECT_LE(path[i], path[i - 1]);
  int16_t want[9];
  img_iq_color_matrix(20, gains, 1024, set, want);
  EXPECT_EQ(0, memcmp(img_colour.rgb2rgb_current.m, want, sizeof want)) << "the last matrix is the kernel's";
  // Nothing new: nothing sent (the kernel's copy, changed behind it, stays as it is).
  img_colour.rgb2rgb_current.m[0] = 1;
  img_iq_adj_color_set(gains, 1024, 0);
  EXPECT_EQ(img_colour.rgb2rgb_current.m[0], 1);
  iq_adj_ctrl.force_update = 1;
  img_iq_adj_color_set(gains, 1024, 0);
  EXPECT_EQ(img_colour.rgb2rgb_current.m[0], want[0]) << "a forced update sends it again";
  iq_sets_init();
}

// The knee's and the gamma's ramp: a step by how far the value is from its target, none inside the
// dead band (6 after a step, 12 after none); the target by the histogram mass between the thresholds.
TEST(Iq, TheKneeAndGammaRampTowardsTheTargetTheHistogramMassGives) {
  struct step_case {
    int value, target, hold, want, want_hold;
  } steps[] = {
      {200, 0, 0, 194, 6},     {220, 100, 0, 217, 6}, {200, 140, 0, 198, 6}, {110, 100, 6, 109, 6},
      {105, 100, 6, 105, 12},  {0, 130, 0, 8, 6},     {0, 90, 0, 4, 6},      {0, 50, 0, 2, 6},
      {90, 100, 6, 91, 6},     {90, 100, 12, 90, 12}, {254, 300, 6, 255, 6}, {255, 300, 6, 255, 6},
      {128, 129, 12, 128, 12},
  };
  for (const step_case& c : steps) {
    SCOPED_TRACE(std::to_string(c.value) + " towards " + std::to_string(c.target));
    uint8_t hold = static_cast<uint8_t>(c.hold);
    EXPECT_EQ(iq_tone_step(static_cast<uint8_t>(c.value), c.target, &hold), c.want);
    EXPECT_EQ(hold, c.want_hold);
  }
  const uint8_t levels[3] = {40, 128, 200};
  const iq_tone_control ctrl = {1, 0, 255, {100, 200, 1000, 2000}}, late_t1 = {1, 0, 255, {100, 3000, 1000, 2000}};
  struct target_case {
    const iq_tone_control* c;
    uint32_t mass;
    int want;
  } targets[] = {{&ctrl, 50, 40},    {&ctrl, 150, 84},    {&ctrl, 500, 128},    {&ctrl, 1500, 164},
                 {&ctrl, 3000, 200}, {&late_t1, 550, 84}, {&late_t1, 1000, 128}};
  for (const target_case& c : targets) EXPECT_EQ(iq_tone_target(levels, *c.c, c.mass), c.want) << c.mass;

  // Through the adjustment: off, the row's medium level; automatic, a step a frame towards the level
  // the statistics' histogram gives (all of it in one bin: the much-mass level); manual, 128.
  iq_sets_init();
  iq_adj_reset();
  iq_color_row& row = iq_sets[0].color[0];
  memcpy(row.knee, levels, 3);
  memcpy(row.gamma, levels, 3);
  iq_sets[0].color_rows = 1;
  img_iq_adj_tone(0, 0);
  EXPECT_EQ(iq_adj_ctrl.knee, 128);
  memset(img_aaa_stats.bytes + IMG_AAA_HIST_OFFSET, 0, IMG_AAA_HIST_BYTES);
  img_aaa_stats.bytes[IMG_AAA_HIST_OFFSET + 4 * 10] = 200;
  iq_tone_ctrl[0] = ctrl;
  std::vector<int> knee;
  for (int f = 0; f < 80; f++) {
    img_iq_adj_tone(0, 0);
    knee.push_back(iq_adj_ctrl.knee);
  }
  EXPECT_EQ(std::vector<int>(knee.begin(), knee.begin() + 3), (std::vector<int>{130, 132, 134}));
  EXPECT_EQ(knee[15], 160) << "by 2 while more than 40 below";
  EXPECT_EQ(knee.back(), 194) << "by 1 into the dead band of 200";
  EXPECT_EQ(iq_adj_ctrl.gamma, 128) << "the gamma's control stays off";
  iq_adj_ctrl.knee_manual = 1;
  img_iq_adj_tone(0, 0);
  EXPECT_EQ(iq_adj_ctrl.knee, 128);
  iq_tone_ctrl[0] = {};
  iq_sets_init();
}

TEST(Iq, ATuningTextReplacesOnlyWhatItGives) {
  struct text_case {
    const char* name;
    std::string text;
    int result;
    bool changes;
  };
  // 100 numbers: the header (noise rows 9), four whole noise rows and 12 numbers of the fifth.
  std::string hundred = "{0, 0, 0, 9,\n";
  for (int i = 0; i < 96; i++) hundred += std::to_string(i + 1) + (i % 21 == 20 ? ",\n" : ", ");
  const text_case cases[] = {
      {"100 numbers", hundred + "}", 0, true},
      {"4,000 bytes", hundred + std::string(4000, ' '), -1, false},
      {"no noise rows", "0 0 0 0 5 5 5", -1, false},
      {"17 noise rows", "0 0 0 17 5 5 5", -1, false},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    iq_sets_init();
    const iq_param_set before = iq_sets[0];
    EXPECT_EQ(iq_load_text(c.text.data(), static_cast<uint32_t>(c.text.size()), 1), c.result);
    const iq_param_set& after = iq_sets[0];
    if (!c.changes) {
      EXPECT_EQ(0, memcmp(&before, &after, sizeof before)) << "the set unchanged";
      continue;
    }
    EXPECT_EQ(int(after.noise_rows), 9);
    EXPECT_EQ(int(after.noise[0].centre[0]), 1);
    EXPECT_EQ(int(after.noise[0].threshold), 4);
    EXPECT_EQ(int(after.noise[0].yuv_value), 21);
    EXPECT_EQ(int(after.noise[1].centre[0]), 22);
    EXPECT_EQ(int(after.noise[4].centre[0]), 85) << "the fifth row's first numbers";
    EXPECT_EQ(0, memcmp(&before.noise[5], &after.noise[5], sizeof before.noise[5])) << "the rows after";
    EXPECT_EQ(0, memcmp(before.color, after.color, sizeof before.color)) << "the colour table";
    EXPECT_EQ(int(after.cc_flags), int(before.cc_flags));
    EXPECT_EQ(0, memcmp(&iq_sets[IQ_STILL_SET], iq_sets_build[IQ_STILL_SET], sizeof(iq_param_set))) << "the still set";
  }
}

namespace {

// ---- the still exposure ----

struct still_setting_case {
  const char* name;
  uint8_t flicker_class, iso_setting, flash_mode, still_flash, dark_mode;
  uint32_t peak;
  uint16_t shutter, gain;   // the program's entry at the index
  uint16_t want_shutter, want_gain, want_iso;
  uint8_t want_flash;
};

aaa_tuning g_still_tuning;

// The build's sensor (128 shutter steps and 16 gain steps a doubling, unity gain at 96) with the
// build's still limits and a flash table of two entries; the program realises index 100 as given.
void still_setup(uint16_t shutter, uint16_t gain) {
  g_still_tuning = aaa_tuning_28;
  g_still_tuning.flash = {2, {{60, 4, 77, {1024, 1024, 1024}}, {0, 8, 99, {1024, 1024, 1024}}}};
  g_still_tuning.flash_shutter = 1140;
  ae_reset();
  aaa_kernel_view& k = aaa_kernel;
  k = {};
  k.tuning = &g_still_tuning;
  k.times = {1268, 1234, 1140, 1106, 1012, 978, 884, 511};
  k.shutter_steps = 128;
  k.gain_steps = 16;
  k.gain_unity = 96;
  k.bias_index = 200;
  ae_program_built = {};
  ae_program_built.resolution = 128;
  ae_program_built.full_range = 4000;
  for (ae_program& p : ae_programs) p.shutter[100] = p.gain[100] = p.dgain[100] = 0;
  ae_programs[0].shutter[100] = shutter;
  ae_programs[0].gain[100] = gain;
  ae_programs[0].dgain[100] = 1024;
}

TEST(AeStill, TheStillSettingIsFlickerSafeWithinItsLimitsAndTakesTheFlashWhenItFires) {
  const std::vector<still_setting_case> cases = {
      {"60 Hz: between 1/60 s and 1/120 s the time snaps to 1/120 s, the gain index falls by 68 / 8", 1, 0, 0, 0, 0,
       100, 1200, 80, 1268, 72, 300, 0},
      {"ISO 3: the ISO 200 break point is the gain and the low limit (the time clamped at 1/15 s)", 1, 3, 0, 0, 0, 100,
       1012, 40, 884, 80, 200, 0},
      {"flash on with 150: the flash table's second entry at the flash shutter, the gain its exposure there "
       "(40 - 128 / 8) and the entry's correction",
       1, 0, 2, 150, 0, 100, 1012, 40, 1140, 32, 1600, 99},
      {"flash on with 150 in a dark scene: the flash gain value below 0 (2 - 16 + 8) gives the most gain, the still "
       "limit's",
       1, 0, 2, 150, 0, 100, 1012, 2, 1140, 16, 3200, 99},
      {"flash on with 250: no flash setting, 1/60 s at most under 60 Hz", 1, 0, 2, 250, 0, 100, 1012, 40, 1140, 24,
       2400, 0},
      {"dark scene, peak 10: the gain to the still high limit", 0, 0, 0, 0, 1, 10, 900, 40, 900, 96, 1200, 0},
      {"dark scene, peak 20: half way", 0, 0, 0, 0, 1, 20, 900, 40, 900, 68, 1200, 0},
      {"dark scene, a time past the low limit + N / 4: no change", 0, 0, 0, 0, 1, 10, 1000, 40, 1000, 40, 1200, 0},
      {"dark-scene mode off: no change", 0, 0, 0, 0, 0, 10, 900, 40, 900, 40, 1200, 0},
  };
  for (const still_setting_case& c : cases) {
    SCOPED_TRACE(c.name);
    still_setup(c.shutter, c.gain);
    ae_state.flicker_class = c.flicker_class;
    ae_state.dark_mode = c.dark_mode;
    ae_state.peak = c.peak;
    aaa_kernel.iso_setting = c.iso_setting;
    aaa_kernel.flash_mode = c.flash_mode;
    aaa_kernel.still_flash = c.still_flash;
    ae_setting s{};
    ae_still_exposure(4, 100, &s);
    EXPECT_EQ(s.index, 100);
    EXPECT_EQ(s.shutter, c.want_shutter);
    EXPECT_EQ(s.gain, c.want_gain);
    EXPECT_EQ(s.iso, c.want_iso);
    EXPECT_EQ(s.flash, c.want_flash);
    EXPECT_EQ(aaa_kernel.ae_luma_chk, c.want_flash ? -2 : 0);
    if (c.want_flash) {
      EXPECT_EQ(ae_flash_entry_used, 1) << "for the white balance";
    }
  }

  // Three bracketed shots, -32, 0 and +32: one doubling of gain apart, ISO 1600, 800, 400.
  still_setup(1012, 48);
  aaa_kernel.multi_shot = 1;
  aaa_kernel.shots = 3;
  const int8_t brackets[3] = {-32, 0, 32};
  memcpy(aaa_kernel.bracket, brackets, sizeof brackets);
  ae_setting shots[5] = {};
  ae_still_exposure(4, 100, shots);
  EXPECT_EQ(shots[0].gain, 32);
  EXPECT_EQ(shots[1].gain, 48);
  EXPECT_EQ(shots[2].gain, 64);
  EXPECT_EQ(shots[0].iso, 1600);
  EXPECT_EQ(shots[1].iso, 800);
  EXPECT_EQ(shots[2].iso, 400);
  EXPECT_EQ(shots[3].shutter, 0) << "no fourth shot";
  // A count of 0 writes nothing.
  aaa_kernel.shots = 0;
  ae_setting untouched{7, 7, 7, 7, 7, 7, 7, 7};
  ae_still_exposure(4, 100, &untouched);
  EXPECT_EQ(untouched.shutter, 7);
  ae_reset();
  aaa_kernel = {};
}

}   // namespace

namespace {

// Still metering (capture phase 4): the frames' steps to the target averaged over the averaging count,
// the still setting for the index they give and done at the count; a video frame starts it over. The
// flash decision names a flash in a scene darker than the tuning's flash index, and the still setting
// is then the flash table's.
struct metering_frame {
  uint8_t done;
  uint16_t index, shutter;
  uint8_t flash;
};
std::vector<metering_frame> meter(int frames) {
  std::vector<metering_frame> out;
  for (int f = 0; f < frames; f++) {
    g_scene.render(aaa_kernel.current);
    ae_result r{};
    ae_run(&r);
    out.push_back({r.done, r.still.index, r.still.shutter, r.still.flash});
  }
  return out;
}

TEST(AeRun, StillMeteringAveragesItsFramesAndTheFlashDecisionTakesTheFlashInADarkScene) {
  g_scene.light = 1.0;
  start_ae(3, 0);
  g_tuning.still_limits = {0, 0, 4000, 0, 0, 4000, 0, 0};
  g_tuning.flash_shutter = 1140;
  g_tuning.flash = {1, {{-10000, 0, 42, {1024, 1024, 1024}}}};
  settle first = run_until_settled(3000);
  ASSERT_GE(first.frames, 0);
  // Half the light: the still wants one doubling more exposure (128 indices lower).
  g_scene.light = 0.5;
  ae_state.still_average = 3;
  aaa_kernel.capture_phase = 4;
  std::vector<metering_frame> m = meter(4);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].done, 0);
  EXPECT_EQ(m[1].done, 0);
  EXPECT_EQ(m[2].done, 1) << "done at the third frame";
  EXPECT_EQ(m[3].done, 1) << "and held";
  EXPECT_NEAR(m[2].index, first.index - 128, 8);
  EXPECT_EQ(aaa_kernel.current.index, first.index) << "the video exposure stays";

  // A video frame starts the metering over.
  aaa_kernel.capture_phase = 0;
  meter(1);
  EXPECT_EQ(ae_state.still_done, 0);
  EXPECT_EQ(ae_state.still_count, 0);

  // Flash automatic: no flash while the scene is brighter than the flash index, the flash setting
  // (1/60 s, strength 42) when it is darker.
  aaa_kernel.flash_mode = 1;
  aaa_kernel.capture_phase = 4;
  ae_state.still_average = 1;
  g_tuning.flash_max_index = 0;
  m = meter(1);
  EXPECT_EQ(aaa_kernel.still_flash, 0);
  EXPECT_EQ(m[0].flash, 0);
  aaa_kernel.capture_phase = 0;
  meter(1);
  g_tuning.flash_max_index = 4000;
  aaa_kernel.capture_phase = 4;
  m = meter(1);
  EXPECT_EQ(aaa_kernel.still_flash, 1);
  EXPECT_EQ(m[0].flash, 42);
  EXPECT_EQ(m[0].shutter, 1140);
  // Flash on in a bright scene: 250, which takes no flash setting.
  aaa_kernel.flash_mode = 2;
  g_tuning.flash_max_index = 0;
  aaa_kernel.capture_phase = 0;
  meter(1);
  aaa_kernel.capture_phase = 4;
  m = meter(1);
  EXPECT_EQ(aaa_kernel.still_flash, 250);
  EXPECT_EQ(m[0].flash, 0);
  aaa_kernel = {};
  ae_reset();
}

}   // namespace

namespace {

// The still-capture 3A run, frame by frame, on algorithms the test plays: the AE settles at its
// frame, the AWB at its own (0: never); the run's finished byte by frame.
struct played_aaa {
  int ae_done_at = 0, awb_done_at = 0;
  int ae_calls = 0, awb_calls = 0;
};
played_aaa g_played;

void played_ae(ae_result* r) {
  g_played.ae_calls++;
  r->changed = 1;
  r->still = ae_setting{static_cast<uint16_t>(100 + g_played.ae_calls), 1012, 40, 0, 1024, 400, 0, 0};
  r->done = g_played.ae_done_at && g_played.ae_calls >= g_played.ae_done_at;
  for (int i = 0; i < 5; i++)
    ae_still_settings[i] = ae_setting{static_cast<uint16_t>(200 + i), 1012, 40, 0, 1024, 400, 0, 0};
}
void played_awb(awb_result* r) {
  g_played.awb_calls++;
  r->changed = 1;
  r->video = {1090, 1024, 1310};
  r->still_done = g_played.awb_done_at && g_played.awb_calls >= g_played.awb_done_at;
  if (r->still_done) r->still = {1100, 1024, 1300};
}
uint8_t played_af() { return 0; }

struct still_aaa_case {
  const char* name;
  uint8_t mode, step;
  uint16_t flags;
  uint8_t ae, awb;   // the control bytes
  int ae_done_at, awb_done_at;
  std::vector<int> finished;   // by frame
  int ae_calls, awb_calls;
};

TEST(StillAaa, TheRunFinishesOnceWhatRanHasSettledOrTheSequenceIsOver) {
  const still_aaa_algorithms played = {played_ae, played_awb, played_af};
  still_aaa_use_algorithms(&played);
  const std::vector<still_aaa_case> cases = {
      {"mode 2, step 4 with the end flag: finished at once, nothing runs", 2, 4, 0x02, 1, 1, 1, 1, {1}, 0, 0},
      {"the end flag in the capture mode ends nothing: mode 4 and step 4 agree", 4, 4, 0x02, 1, 1, 1, 1, {0, 0}, 2, 2},
      {"before the capture, step 4, the AWB alone: finished on its first settled frame",
       1,
       4,
       0,
       0,
       1,
       0,
       3,
       {0, 0, 1},
       0,
       3},
      {"before the capture, step 4: the AE settled at 2, the AWB at 4", 1, 4, 0, 1, 1, 2, 4, {0, 0, 0, 1}, 4, 4},
      {"before the capture, step 2: the AWB settled first, the AE at 3", 1, 2, 0, 1, 1, 3, 1, {0, 0, 1}, 3, 3},
      {"before the capture, step 4, the AE alone: finished when it settles", 1, 4, 0, 1, 0, 2, 0, {0, 1}, 2, 0},
      {"before the capture, step 3: mode and step differ, finished at once", 1, 3, 0, 1, 1, 0, 0, {1}, 1, 1},
      {"still preview, step 2: mode and step agree, never finished", 2, 2, 0, 1, 1, 1, 1, {0, 0, 0}, 3, 3},
  };
  for (const still_aaa_case& c : cases) {
    SCOPED_TRACE(c.name);
    g_played = played_aaa{};
    g_played.ae_done_at = c.ae_done_at;
    g_played.awb_done_at = c.awb_done_at;
    img_still_aaa_init(0);
    still_aaa_frame f{};
    f.mode = c.mode;
    f.step = c.step;
    f.flags = c.flags;
    f.control[0] = c.ae;
    f.control[1] = c.awb;
    f.wb[0] = f.wb[1] = f.wb[2] = 1024;
    std::vector<int> finished;
    still_aaa_result r{};
    for (size_t i = 0; i < c.finished.size(); i++) {
      r = still_aaa_result{};
      img_still_aaa_run(&f, &r);
      finished.push_back(r.finished);
    }
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(g_played.ae_calls, c.ae_calls);
    EXPECT_EQ(g_played.awb_calls, c.awb_calls);
    if (c.mode == 1 && (c.step == 4 || c.step == 2) && r.finished) {
      // The capture takes the AE's settings of every shot and the gains the AWB settled on.
      const uint16_t last_shot = r.ae_blocks[4].index;   // a packed record's field
      if (c.ae) EXPECT_EQ(last_shot, 204);
      const uint16_t want[3] = {1100, 1024, 1300}, none[3] = {1024, 1024, 1024};
      EXPECT_EQ(0, memcmp(r.applied_gains, c.awb ? want : none, sizeof want));
    }
  }
  // Settling frames are counted until both have settled.
  g_played = played_aaa{};
  g_played.ae_done_at = 3;
  g_played.awb_done_at = 1;
  img_still_aaa_init(0);
  still_aaa_frame f{};
  f.mode = 1;
  f.step = 4;
  f.control[0] = f.control[1] = 1;
  still_aaa_result r{};
  for (int i = 0; i < 5; i++) img_still_aaa_run(&f, &r);
  EXPECT_EQ(still_aaa_done.frames, 2u);
  img_still_aaa_init(0);
  EXPECT_EQ(still_aaa_done.frames, 0u) << "a new sequence";
  still_aaa_use_algorithms(nullptr);
}

// The still set's image quality: its colour row by the EV index (the last row after a flash still
// setting), its own ramped saturation and matrix, sent as the still mode's.
TEST(Iq, TheStillSetsToneAndColourAreItsOwn) {
  iq_sets_init();
  iq_adj_reset();
  img_colour_init();
  iq_param_set& still = iq_sets[IQ_STILL_SET];
  still.color_rows = 3;
  still.color[0].saturation = 100;
  still.color[1].saturation = 60;
  still.color[2].saturation = 10;
  img_iq_adj_still_tone(512);
  EXPECT_EQ(iq_adj_ctrl.still_saturation, 80);
  EXPECT_EQ(iq_adj_ctrl.video_saturation_target, 128) << "the video's untouched";
  aaa_kernel.ae_luma_chk = -2;
  img_iq_adj_still_tone(0);
  EXPECT_EQ(iq_adj_ctrl.still_saturation, 10) << "a flash still: the last row";
  aaa_kernel.ae_luma_chk = 0;
  iq_adj_ctrl.video_saturation_target = 20;
  const uint32_t gains = still.cc[1].key | 1024u << 16;
  img_iq_adj_color(gains, 1024);
  EXPECT_EQ(iq_adj_ctrl.saturation_a, 120);
  EXPECT_EQ(iq_adj_ctrl.saturation_b, 128) << "the video set's ramp stays";
  int16_t want[9];
  img_iq_color_matrix(120, gains, 1024, still, want);
  if (still.cc_flags & 1) EXPECT_EQ(0, memcmp(img_colour.rgb2rgb[1].m, want, sizeof want)) << "the still mode's matrix";
  aaa_kernel = {};
  iq_sets_init();
  iq_adj_reset();
}

}   // namespace

bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

// The console's dumps (t img -iq WORD ...): a switch word toggles its switch, "speed" sets the preset,
// "index" and "ae_histo" print; a word a dump does not know, a missing or bad number is -1 and changes
// nothing. The switches' lines then come out of the steps they watch, the IQ's once per new index.
TEST(AaaDump, EachWordTogglesItsSwitchOrPrintsAndAnythingElseIsRefusedUnchanged) {
  start_ae(3, 0);
  iq_sets_init();
  iq_adj_reset();
  memset(img_aaa_stats.bytes + IMG_AAA_HIST_OFFSET, 0, IMG_AAA_HIST_BYTES);
  // The statistics' bins 2 and 10 are the histogram's 8 and 40.
  img_aaa_stats.bytes[IMG_AAA_HIST_OFFSET + 4 * 2] = 200;
  img_aaa_stats.bytes[IMG_AAA_HIST_OFFSET + 4 * 10] = 100;
  uint16_t rows = 0, columns = 0, hist[256];
  ASSERT_EQ(img_luma_histogram_norm(&rows, &columns, hist), 0);
  ASSERT_GT(hist[8], 0);
  ASSERT_GT(hist[40], 0);
  char sums[64];
  snprintf(sums, sizeof sums, "sum_0 : %5d, sum_1 : %5d", hist[8], hist[40]);
  uint8_t* const flags[] = {&ae_state.debug_video,    &ae_state.debug_still,     &awb_state.debug,
                            &iq_adj_ctrl.debug_print, &iq_adj_ctrl.gamma_manual, &iq_adj_ctrl.knee_manual};
  struct dump_case {
    std::vector<std::string> words;
    int result;
    int flag;              // the switch toggled (index into flags), -1 none
    std::string printed;   // a debug line's beginning
  };
  const dump_case cases[] = {
      {{"ae", "video"}, 0, 0, ""},
      {{"ae", "still"}, 0, 1, ""},
      {{"awb", "video"}, 0, 2, ""},
      {{"adj", "video"}, 0, 3, ""},
      {{"adj", "gamma"}, 0, 4, ""},
      {{"adj", "knee"}, 0, 5, ""},
      {{"adj", "gamma"}, 0, 4, ""},
      {{"ae", "index"}, -1, -1, "---- ev_idx : "},
      // Bounds clamped to the bins and ordered: 0..20 holds bin 8, 300..30 is 30..255 and bin 40.
      {{"adj", "ae_histo", "0", "20", "300", "30"}, 0, -1, sums},
      {{"adj", "ae_histo", "0", "20"}, -1, -1, ""},
      {{"adj", "ae_histo", "0", "20", "x", "30"}, -1, -1, ""},
      {{"ae", "speed", "7"}, -1, -1, ""},
      {{"ae", "speed", "2x"}, -1, -1, ""},
      {{"ae", "speed"}, -1, -1, ""},
      {{"ae"}, -1, -1, ""},
      {{"ae", "up"}, -1, -1, ""},
      {{"awb", "still"}, -1, -1, ""},
      {{"adj"}, -1, -1, ""},
      {{"af", "video"}, -1, -1, ""},
      {{}, -1, -1, ""},
  };
  for (const dump_case& c : cases) {
    std::vector<std::string> words = {"img", "-iq"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::string name;
    for (const std::string& w : c.words) name += w + " ";
    SCOPED_TRACE(name);
    uint8_t before[6];
    for (int f = 0; f < 6; f++) before[f] = *flags[f];
    const uint8_t preset = ae_state.speed_preset;
    board_debug_clear_lines();
    EXPECT_EQ(aaa_dump_cmd(nullptr, static_cast<int>(argv.size()), argv.data()), c.result);
    for (int f = 0; f < 6; f++) EXPECT_EQ(*flags[f] != 0, f == c.flag ? !before[f] : before[f] != 0) << f;
    EXPECT_EQ(ae_state.speed_preset, preset);
    if (!c.printed.empty()) EXPECT_TRUE(printed(c.printed)) << c.printed;
  }
  std::vector<std::string> speed = {"img", "-iq", "ae", "speed", "4"};
  char* speed_argv[] = {speed[0].data(), speed[1].data(), speed[2].data(), speed[3].data(), speed[4].data()};
  EXPECT_EQ(aaa_dump_cmd(nullptr, 5, speed_argv), 0);
  EXPECT_EQ(ae_state.speed_preset, 4);

  // The switches on: a setting applied, each new EV index's tone (the noise rows' lines: the DSP
  // fixture's darkening scene).
  board_debug_clear_lines();
  ae_setting s{};
  ae_apply_ev(0, aaa_kernel.current.index, &s);
  EXPECT_TRUE(printed("ae_luma_stat=")) << "the AE's video switch";
  auto count = [](const std::string& text) {
    int n = 0;
    for (const board_print_line& l : board_debug_lines()) n += l.text.find(text) != std::string::npos;
    return n;
  };
  img_iq_adj_tone(700, 0);
  img_iq_adj_tone(700, 0);
  EXPECT_EQ(count("------  ev_index :   700, auto_knee :"), 1);

  awb_fixture::start(64);
  std::vector<std::string> awb = {"img", "-iq", "awb", "video"};
  char* awb_argv[] = {awb[0].data(), awb[1].data(), awb[2].data(), awb[3].data()};
  ASSERT_EQ(aaa_dump_cmd(nullptr, 4, awb_argv), 0);
  awb_result res{};
  res.video = {1400, 1024, 700};
  board_debug_clear_lines();
  res = run_settled(res);
  EXPECT_TRUE(printed("----awb_first_flg:")) << "the AWB's video switch";
  ae_state.debug_video = ae_state.debug_still = awb_state.debug = 0;
  iq_adj_ctrl.debug_print = iq_adj_ctrl.knee_manual = 0;
  iq_sets_init();
}

namespace {

// A 12 x 8 grid of 64-pixel tiles from (16, 8), each tile's luma telling its place.
uint16_t g_region_tiles[96];
ae_region_list g_regions;
void region_grid() {
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 12; c++) g_region_tiles[r * 12 + c] = static_cast<uint16_t>(16 + 100 * c + 1000 * r);
  aaa_kernel_view& k = aaa_kernel;
  k.tile_luma = g_region_tiles;
  k.rows = 8;
  k.columns = 12;
  k.grid_x = 16;
  k.grid_y = 8;
  k.tile_w = k.tile_h = 64;
  k.regions = &g_regions;
  g_regions = {};
}
uint32_t tiles_mean(int c0, int c1, int r0, int r1) {
  uint32_t sum = 0;
  for (int r = r0; r < r1; r++)
    for (int c = c0; c < c1; c++) sum += g_region_tiles[r * 12 + c];
  return sum / static_cast<uint32_t>((c1 - c0) * (r1 - r0));
}

}   // namespace

// A region two tiles wide or more takes the tiles fully inside it, a narrower one those it mostly
// covers (half a tile rounds up), at least one, clamped to the grid; a still takes every tile a
// region touches.
TEST(AeRegion, ARegionsTilesByItsSizeClampedToTheGrid) {
  region_grid();
  struct region_case {
    const char* name;
    ae_region r;
    int c0, c1, r0, r1;       // the video's tiles
    int sc0, sc1, sr0, sr1;   // the still's
  };
  const int X = 16, Y = 8, T = 64;
  const region_case cases[] = {
      {"wide: the tiles inside", {X + 2 * T + 10, Y, X + 6 * T + 5, Y + 3 * T}, 3, 6, 1, 3, 2, 7, 0, 4},
      {"narrow: half a tile rounds up",
       {X + 4 * T + 32, Y + 2 * T + 31, X + 5 * T + 40, Y + 3 * T + 31},
       5,
       6,
       2,
       3,
       4,
       6,
       2,
       4},
      {"narrow within one tile: that tile", {X + T + 5, Y + 10, X + T + 20, Y + 20}, 1, 2, 0, 1, 1, 2, 0, 1},
      {"past the grid: clamped", {-500, Y + 7 * T + 10, X + 20 * T, Y + 9 * T}, 0, 12, 7, 8, 0, 12, 7, 8},
  };
  g_regions.id = 7;
  for (const region_case& c : cases) g_regions.r[g_regions.count++] = c.r;
  uint32_t luma[AE_REGIONS] = {}, id = 0;
  ASSERT_EQ(ae_measure_region_luma(luma, &id), 4);
  EXPECT_EQ(id, 7u);
  for (int i = 0; i < 4; i++) {
    const region_case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(luma[i], tiles_mean(c.c0, c.c1, c.r0, c.r1));
    g_regions.count = 1;
    g_regions.r[0] = c.r;
    EXPECT_EQ(ae_measure_still_region_luma(), tiles_mean(c.sc0, c.sc1, c.sr0, c.sr1));
  }
  g_regions.count = 0;
  EXPECT_EQ(ae_measure_region_luma(luma, &id), 0);
  EXPECT_EQ(ae_measure_still_region_luma(), 0u);
  aaa_kernel = {};
}

// The still white balance's region refinement: the mean over the regions of their tiles' gains (every
// tile a region touches), scaled by the region scale, in place of the measured gains; nothing with the
// switch off, without a region, or with a tile lacking a colour. A still frame takes the refined gains.
TEST(AwbRegion, TheStillsGainsAreTheRegionsMeanScaled) {
  using namespace awb_fixture;
  start(128);
  region_grid();
  // Tile (column c, row y): red c + 1 and blue y + 1 steps of 10 below green.
  auto tile_gains = [](int c0, int c1, int r0, int r1) {
    uint32_t gr = 0, gb = 0;
    for (int y = r0; y < r1; y++)
      for (int c = c0; c < c1; c++) {
        gr += 1000u * 1024 / (1000 - 10 * (c + 1));
        gb += 1000u * 1024 / (1000 - 10 * (y + 1));
      }
    const uint32_t n = static_cast<uint32_t>((c1 - c0) * (r1 - r0));
    return std::pair<uint32_t, uint32_t>{gr / n, gb / n};
  };
  for (int y = 0; y < 8; y++)
    for (int c = 0; c < 12; c++) {
      r[y * 12 + c] = static_cast<uint16_t>(1000 - 10 * (c + 1));
      b[y * 12 + c] = static_cast<uint16_t>(1000 - 10 * (y + 1));
    }
  const int X = 16, Y = 8, T = 64;
  g_regions.count = 2;
  g_regions.r[0] = {X + 10, Y + 10, X + T + 10, Y + 20};                           // columns 0-1, row 0
  g_regions.r[1] = {X + 5 * T + 1, Y + 4 * T + 1, X + 5 * T + 2, Y + 4 * T + 2};   // tile (5, 4)
  const auto a = tile_gains(0, 2, 0, 1), bb = tile_gains(5, 6, 4, 5);
  const uint32_t want_r = (a.first + bb.first) / 2, want_b = (a.second + bb.second) / 2;
  struct refine_case {
    const char* name;
    uint8_t on;
    uint16_t count;
    uint16_t scale[3];
    int zero_tile;   // a tile without blue (-1: none)
    int replaced;
    uint32_t r, b;
  };
  const refine_case cases[] = {
      {"off", 0, 2, {0, 0, 0}, -1, 0, 1, 3},
      {"on, no scale", 1, 2, {0, 0, 0}, -1, 1, want_r, want_b},
      {"on, scaled", 1, 2, {1100, 1000, 900}, -1, 1, want_r * 1100 / 1000, want_b * 900 / 1000},
      {"no region", 1, 0, {0, 0, 0}, -1, 0, 1, 3},
      {"a tile without blue", 1, 2, {0, 0, 0}, 95, 0, 1, 3},
  };
  for (const refine_case& c : cases) {
    SCOPED_TRACE(c.name);
    aaa_kernel.region_awb = c.on;
    memcpy(aaa_kernel.region_awb_scale, c.scale, sizeof c.scale);
    g_regions.count = c.count;
    const uint16_t kept = c.zero_tile >= 0 ? b[c.zero_tile] : 0;
    if (c.zero_tile >= 0) b[c.zero_tile] = 0;
    uint16_t gains[3] = {1, 2, 3};
    EXPECT_EQ(awb_region_refine(gains), c.replaced);
    EXPECT_EQ(gains[0], c.r);
    EXPECT_EQ(gains[2], c.b);
    if (c.zero_tile >= 0) b[c.zero_tile] = kept;
  }
  // A still frame (phase 2, no flash) with the switch on: the still's gains are the regions' (on the
  // current green 1024, the trims neutral).
  aaa_kernel.region_awb = 1;
  memset(aaa_kernel.region_awb_scale, 0, sizeof aaa_kernel.region_awb_scale);
  g_regions.count = 2;
  for (awb_zone& z : awb_state.zones) z = {0, 32767, 0, 32767, {{0, 0}, {0, 32767}, {0, 0}, {0, 32767}}, 1, 0};
  awb_result res{};
  res.video = {1024, 1024, 1024};
  res = run_settled(res);
  aaa_kernel.pipeline_mode = 1;
  aaa_kernel.capture_phase = 2;
  awb_still_init();
  res.still_request = 1;
  awb_run(&res);
  EXPECT_EQ(res.still_done, 1);
  EXPECT_EQ(res.still.r, want_r);
  EXPECT_EQ(res.still.b, want_b);
  aaa_kernel = {};
}

// Frame by frame at 30 fps, the weight limit 14 (ceiling 1792: growth 57, decay 14 a frame): the
// smoothed luma takes the regions' at once, follows a list that changes little, creeps by 4 after a
// big change, and after five frames of the same list the step holds (2); without regions the weight
// decays under the same blend until it is gone. M and the target blend as the weight and the factor.
TEST(AeRegion, TheWeightGrowsWhileTheListStaysTheLumaFollowsAndTheSameListIsHeld) {
  ae_reset();
  region_grid();
  aaa_kernel.frame_rate = 30;
  aaa_kernel.region_factor = 256;
  for (uint16_t& t : g_region_tiles) t = 1600;   // v = 100
  g_regions.id = 1;
  g_regions.count = 1;
  g_regions.r[0] = {16, 8, 16 + 3 * 64, 8 + 3 * 64};
  struct frame_case {
    uint16_t tile;   // every tile's luma (v = tile / 16); 0: no regions
    uint32_t id;
    uint8_t restart;
    int result;
    uint32_t smoothed;
    int32_t weight;
  };
  const frame_case frames[] = {
      {1600, 1, 1, 1, 100, 57},    // the first: the regions' luma at once
      {1920, 1, 0, 1, 120, 114},   // within half to twice: taken
      {8000, 1, 0, 1, 124, 171},   // five times: 4 towards it
      {8000, 2, 0, 1, 128, 228},   // a new list counts afresh
      {8000, 2, 0, 1, 132, 285}, {8000, 2, 0, 1, 136, 342},
      {8000, 2, 0, 1, 140, 399}, {8000, 2, 0, 1, 144, 456},   // the fifth frame of list 2 still follows
      {8000, 2, 0, 2, 144, 513},                              // the sixth: held
      {8000, 2, 1, 1, 148, 570},                              // a restart counts afresh
      {0, 0, 0, 0, 148, 556},                                 // no regions: the weight decays
  };
  for (size_t f = 0; f < std::size(frames); f++) {
    const frame_case& c = frames[f];
    SCOPED_TRACE(f);
    for (uint16_t& t : g_region_tiles) t = c.tile ? c.tile : 1600;
    g_regions.count = c.tile ? 1 : 0;
    g_regions.id = c.id;
    uint32_t M = 200, target = 160;
    EXPECT_EQ(ae_region_step(&M, &target, c.restart), c.result);
    EXPECT_EQ(ae_state.region_luma, c.smoothed);
    EXPECT_EQ(ae_state.region_weight, c.weight);
    EXPECT_EQ(M, (uint64_t{uint32_t(c.weight)} * c.smoothed + (2048 - c.weight) * 200u) / 2048);
    EXPECT_EQ(target, (1792u * 160 * 256 / 128 + 256u * 160) / 2048) << "the target at the ceiling's share";
  }
  // The weight decays to 0, then the smoothed luma is cleared and M is left alone.
  g_regions.count = 0;
  for (int f = 0; f < 200 && ae_state.region_weight > 0; f++) {
    uint32_t M = 200, target = 160;
    ae_region_step(&M, &target, 0);
  }
  EXPECT_EQ(ae_state.region_weight, 0);
  uint32_t M = 200, target = 160;
  EXPECT_EQ(ae_region_step(&M, &target, 0), 0);
  EXPECT_EQ(ae_state.region_luma, 0u);
  EXPECT_EQ(M, 200u);
  EXPECT_EQ(target, 160u);
  aaa_kernel = {};
  ae_reset();
}

// Through the AE: with the switch on and one list staying, the index stops moving after the list's
// fifth step though the light quadruples; with the switch off the same step moves it.
TEST(AeRegion, TheAeHoldsOnAListThatStaysAndMovesWithoutTheSwitch) {
  for (uint8_t on : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(on));
    start_ae(3, 0);
    g_scene.light = 1.0;
    run_until_settled(2000);
    aaa_kernel_view& k = aaa_kernel;
    k.grid_x = k.grid_y = 0;
    k.tile_w = k.tile_h = 64;
    g_regions = {};
    g_regions.id = 3;
    g_regions.count = 1;
    g_regions.r[0] = {64, 64, 5 * 64, 4 * 64};
    k.regions = &g_regions;
    k.region_factor = 128;
    k.region_ae = on;
    // The AE's steps (not every frame: it skips frames once settled) until the list has stayed five.
    for (int f = 0; f < 400 && (on ? ae_state.region_frames < 5 : f < 40); f++) {
      g_scene.render(k.current);
      ae_result res{};
      ae_run(&res);
    }
    if (on) ASSERT_EQ(ae_state.region_frames, 5);
    const uint16_t before = k.current.index;
    g_scene.light = 4.0;
    for (int f = 0; f < 60; f++) {
      g_scene.render(k.current);
      ae_result res{};
      ae_run(&res);
    }
    if (on)
      EXPECT_EQ(k.current.index, before) << "held on the list";
    else
      EXPECT_NE(k.current.index, before);
    g_scene.light = 1.0;
  }
  aaa_kernel = {};
  ae_reset();
}

// A still's metering with regions: their luma and the target at the region factor (2.0: one doubling
// more exposure, 128 indices lower); with the switch off, or without regions, the scene's own.
TEST(AeRegion, AStillsMeteringTakesTheRegionsLumaAndFactor) {
  struct still_case {
    uint8_t on;
    uint16_t count;
    int shift;
  } cases[] = {{1, 1, -128}, {0, 1, 0}, {1, 0, 0}};
  for (const still_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.on) * 10 + c.count);
    g_scene.light = 1.0;
    start_ae(3, 0);
    g_tuning.still_limits = {0, 0, 4000, 0, 0, 4000, 0, 0};
    settle first = run_until_settled(3000);
    ASSERT_GE(first.frames, 0);
    aaa_kernel_view& k = aaa_kernel;
    k.tile_w = k.tile_h = 64;
    g_regions = {};
    g_regions.count = c.count;
    g_regions.r[0] = {64, 64, 5 * 64, 4 * 64};
    k.regions = &g_regions;
    k.region_factor = 256;
    k.region_ae = c.on;
    ae_state.still_average = 1;
    k.capture_phase = 4;
    std::vector<metering_frame> m = meter(1);
    EXPECT_EQ(m[0].done, 1);
    EXPECT_NEAR(m[0].index, first.index + c.shift, 8);
  }
  aaa_kernel = {};
  ae_reset();
}

// The shortest exposure times in whole lines are coarse: each corrected index's gain makes up its
// nominal time (exact lines 1024, under a line none); the models' ranges; ae_init takes the sensor's
// table for its model (a model without a range keeps the previous) and every setting whose shutter
// lies in the range gets its entry as digital gain, the others the program's.
TEST(AeCorrection, TheShortestTimesGainWhatWholeLinesLoseByTheModelsRange) {
  const uint32_t times[4] = {1000, 1050, 199, 99};
  uint32_t out[4];
  ae_shutter_correction(times, 100, 0, 4, out);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{1024, 1075, 2037, 1024}));

  // The driver's own times at 1080p30's line (41.7 us): 16.5 lines at 1728 down to 2.9 at 2047, each
  // entry what makes the whole lines' time the nominal one, within the rounding.
  uint32_t sensor[320];
  const uint32_t line = 41700 * 512 / 1000;
  ae_shutter_correction(sensor_exposure_time.data(), line, 1728, 320, sensor);
  for (uint32_t i = 0; i < 320; i++) {
    const uint32_t t = sensor_exposure_time[1728 + i], lines = t / line;
    ASSERT_GE(lines, 2u) << i;
    EXPECT_GE(sensor[i], 1024u) << i;
    EXPECT_LT(sensor[i], 2048u) << i;
    EXPECT_NEAR(double(lines) * line * sensor[i] / 1024, t, t / 1000.0 + 1) << i;
  }
  EXPECT_GT(*std::max_element(sensor, sensor + 320), 1300u) << "the last lines are coarse";
  // By hand (line 21350 / 512 us): 1728 is 8 s / 2^13.5 = 353553, 16 lines, 353553 x 1024 / 341600; 1792 is
  // 250000, 11 lines; 1920 is 125000, 5 lines; 2047 the driver's 68526, 3 lines.
  EXPECT_EQ(sensor[0], 1059u);
  EXPECT_EQ(sensor[64], 1090u);
  EXPECT_EQ(sensor[192], 1199u);
  EXPECT_EQ(sensor[319], 1095u);

  struct model_case {
    uint8_t model;
    uint16_t first, count;
  } models[] = {{4, 1600, 448},  {7, 1600, 448},  {23, 1600, 448}, {27, 1600, 448}, {13, 800, 224},
                {17, 1600, 576}, {28, 1728, 320}, {6, 0, 0},       {14, 0, 0},      {0, 0, 0}};
  for (const model_case& c : models) {
    const ae_correction_range r = ae_correction_of_model(c.model);
    EXPECT_EQ(r.first, c.first) << static_cast<int>(c.model);
    EXPECT_EQ(r.count, c.count) << static_cast<int>(c.model);
  }

  uint32_t table[320];
  for (uint32_t i = 0; i < 320; i++) table[i] = 1100 + i;
  start_ae(3, 0);
  aaa_kernel.sensor_model = 28;
  aaa_kernel.shutter_correction = table;
  aaa_kernel.force_reinit = 1;
  ASSERT_EQ(ae_init(), 0);
  aaa_kernel.sensor_model = 6;
  aaa_kernel.shutter_correction = out;
  ASSERT_EQ(ae_init(), 0);
  aaa_kernel.force_reinit = 0;
  EXPECT_EQ(ae_state.correction, table) << "model 6 keeps the previous correction";
  int corrected = 0, plain = 0;
  for (int i = 0; i <= ae_program_built.max_video; i++) {
    ae_setting s{};
    ae_apply_ev(1, i, &s);
    const ae_program& p = ae_programs[ae_state.active];
    if (s.shutter >= 1728 && s.shutter < 2048) {
      EXPECT_EQ(s.dgain, static_cast<int16_t>(1100 + s.shutter - 1728)) << i;
      corrected++;
    } else {
      EXPECT_EQ(s.dgain, static_cast<int16_t>(p.dgain[s.index])) << i;
      plain++;
    }
  }
  EXPECT_GT(corrected, 0);
  EXPECT_GT(plain, 0);
  aaa_kernel = {};
  ae_reset();
}

// Models 13 and 14 and a model the AE does not know build their programs on the driver's gain indices
// as they stand (identity over the sensor's gain count, unity digital gain), whatever map the sensor
// gives; only the unknown ones say so. The others build on the sensor's map.
TEST(AeInit, ModelsWithoutAMapOfTheirOwnBuildOnTheDriversGainIndicesAndAnUnknownOneSaysSo) {
  static uint16_t analog[MAP], dgain[MAP];
  for (uint32_t e = 0; e < MAP; e++) {
    analog[e] = static_cast<uint16_t>(1000 + e);   // nothing an identity gives
    dgain[e] = 2000;
  }
  struct model_case {
    uint8_t model;
    bool identity, says;
  } cases[] = {{28, false, false}, {6, false, false}, {17, false, false}, {13, true, false},
               {14, true, false},  {0, true, true},   {99, true, true}};
  const char* SAYS = "----- Use deafult AE parameters ----";
  for (const model_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.model));
    start_ae(3, 0);
    aaa_kernel_view& k = aaa_kernel;
    k.gains = {analog, dgain, MAP};
    k.gain_count = 97;
    k.sensor_model = c.model;
    k.force_reinit = 1;
    board_debug_clear_lines();
    ASSERT_EQ(ae_init(), 0);
    k.force_reinit = 0;
    int said = 0;
    for (const board_print_line& l : board_debug_lines()) said += l.text.find(SAYS) != std::string::npos;
    EXPECT_EQ(said, c.says ? 1 : 0);
    // The least gain of every realised index is the map's last entry (the unity position).
    uint16_t least = 0;
    int16_t least_dgain = 0;
    int realised = 0;
    for (const ae_program& p : ae_programs)
      for (int i = 0; i < ae_program_built.count; i++) {
        if (!p.shutter[i]) continue;
        realised++;
        if (c.identity) {
          EXPECT_LT(p.gain[i], 97) << i;
        } else {
          EXPECT_GE(p.gain[i], 1000) << i;
        }
        if (p.gain[i] >= least) {
          least = p.gain[i];
          least_dgain = static_cast<int16_t>(p.dgain[i]);
        }
      }
    EXPECT_GT(realised, 0);
    EXPECT_EQ(least, c.identity ? 96 : 1000 + MAP - 1);
    EXPECT_EQ(least_dgain, c.identity ? 1024 : 2000);
  }
  aaa_kernel = {};
  ae_reset();
}
