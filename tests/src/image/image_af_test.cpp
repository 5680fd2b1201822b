// Auto focus and the lens calibrations: what the board's fixed lens answers (every calibration refused
// with the lens untouched, no mechanical shutter, no AF algorithm); the stepping-lens auto focus on the
// test lens, its statistics measured by the DSP model on pictures of the chart at the lens's blur and
// lagging the motor by three frames as the camera's do; the laws by tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "board_prints.h"
#include "src/drivers/periph/lens.h"
#include "src/image/af/af_frame.h"
#include "src/image/af/af_step.h"
#include "src/image/img_sensor.h"
#include "src/image/tune/lens_cal.h"
#include "src/image/tune/mshutter_cal.h"
#include "test_lens.h"

namespace {

bool printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

// A lens that reports a given kind and capability byte and counts every call that would move or
// change it.
struct spy_state {
  uint8_t kind = LENS_KIND_FIXED, caps = 2;
  int changes = 0;
};
spy_state g_spy;
void spy_info(lens_info* i) {
  memset(i, 0, sizeof *i);
  i->caps = g_spy.caps;
  i->kind = g_spy.kind;
}
int spy_status_zoom(lens_zoom_status* s) {
  *s = {};
  return 0;
}
int spy_status_focus(lens_focus_status* s) {
  *s = {};
  return 0;
}
int spy_move(int, uint32_t, uint32_t) { return ++g_spy.changes, 0; }
int spy_lookup(uint32_t, uint32_t, uint32_t*) { return ++g_spy.changes, -1; }
int spy_data(void*) { return -1; }
int spy_control(int, int) { return ++g_spy.changes, -1; }
int spy_shutter(int) { return ++g_spy.changes, 0; }
int spy_delay(uint16_t) { return ++g_spy.changes, 0; }
int spy_hook() { return -1; }
const lens_ops SPY = {spy_info, spy_status_zoom, spy_status_focus, spy_move,  spy_move, spy_lookup,
                      spy_data, spy_control,     spy_shutter,      spy_delay, spy_hook};

class LensSpy : public ::testing::Test {
 protected:
  void SetUp() override {
    g_spy = {};
    lens_register(&SPY);
  }
  void TearDown() override { lens_register(nullptr); }
};

// The sensor-image command the calibration framework sends.
int calibrate(uint8_t item, img_cal_request* r) {
  return img_sensor_rec.func(0xB60008A9u, item, reinterpret_cast<uintptr_t>(r));
}

TEST_F(LensSpy, LensesWithoutACalibrationRefuseEveryItemWithStatusTwoAndTheLensUntouched) {
  struct kind_case {
    uint8_t kind;
    const char* name;
  };
  for (kind_case k : {kind_case{LENS_KIND_FIXED, "fixed"}, kind_case{7, "type 7"}, kind_case{14, "type 14"},
                      kind_case{'@', "stepping"}, kind_case{2, "the fixed lens's byte 0"}}) {
    for (uint8_t item = 0; item <= 5; item++) {
      SCOPED_TRACE(std::string(k.name) + " item " + std::to_string(item));
      g_spy = {};
      g_spy.kind = k.kind;
      uint8_t area[16];
      memset(area, 0xaa, sizeof area);
      img_cal_request r{sizeof area, area, 0x55, 0x66};
      EXPECT_EQ(calibrate(item, &r), -1);
      EXPECT_EQ(area[0] | area[1] << 8, IMG_CAL_FAILED);
      for (size_t i = 2; i < sizeof area; i++) EXPECT_EQ(area[i], 0xaa) << i;
      EXPECT_EQ(r.status, 0x55);
      EXPECT_EQ(g_spy.changes, 0) << "the lens was touched";
    }
  }
}

// The lens kinds with a calibration refuse the items they do not have in the same way.
TEST_F(LensSpy, CalibratedKindsRefuseTheItemsTheyDoNotHave) {
  struct item_case {
    uint8_t kind;
    std::vector<uint8_t> items;
  };
  for (const item_case& k : {item_case{6, {0, 2, 3, 4}}, item_case{9, {0, 1, 2, 4}}, item_case{11, {0, 2, 4, 5}},
                             item_case{12, {0, 4, 5}}}) {
    for (uint8_t item : k.items) {
      SCOPED_TRACE("kind " + std::to_string(k.kind) + " item " + std::to_string(item));
      g_spy = {};
      g_spy.kind = k.kind;
      uint8_t area[16] = {};
      img_cal_request r{sizeof area, area, 0, 0};
      EXPECT_EQ(calibrate(item, &r), -1);
      EXPECT_EQ(area[0], IMG_CAL_FAILED);
      EXPECT_EQ(g_spy.changes, 0);
    }
  }
}

TEST(LensCalibration, TheBoardsFixedLensRefusesAndKeepsItsShutterDelay) {
  lens_set_mshutter_delay(777);
  for (uint8_t item : {1, 2, 3}) {
    uint8_t area[8] = {0, 0, 0x10, 0, 1};
    img_cal_request r{sizeof area, area, 0, 0};
    EXPECT_EQ(calibrate(item, &r), -1);
    EXPECT_EQ(area[0], IMG_CAL_FAILED);
  }
  lens_info li{};
  lens_get_info(&li);
  EXPECT_EQ(li.mshutter_delay, 777);
  EXPECT_EQ(li.kind, LENS_KIND_FIXED);
}

// The shutter's calibration reached for a kind that takes it (9, 10, 11, 13) on a lens whose capability
// byte has no shutter, and called directly on the board's fixed lens.
TEST_F(LensSpy, WithoutAMechanicalShutterTheCalibrationSaysSoAndReturnsMinusOne) {
  for (uint8_t kind : {9, 10, 11, 13}) {
    SCOPED_TRACE(kind);
    g_spy = {};
    g_spy.kind = kind;
    board_debug_clear_lines();
    uint8_t area[16] = {0x20, 0, 0x10, 0, 0};
    img_cal_request r{sizeof area, area, 0, 0};
    EXPECT_EQ(calibrate(LENS_CAL_MSHUTTER, &r), -1);
    EXPECT_TRUE(printed("M.shutter calibration fail(-1) !!!  No M.shutter exists"));
    EXPECT_EQ(g_spy.changes, 0);
  }
  lens_register(nullptr);
  board_debug_clear_lines();
  uint8_t area[16] = {};
  img_cal_request r{sizeof area, area, 0, 0};
  EXPECT_EQ(img_mshutter_calibrate(&r), -1);
  EXPECT_TRUE(printed("M.shutter calibration fail(-1) !!!  No M.shutter exists"));
}

TEST(AfEntry, TheFixedLensSelectsNoAlgorithmAndTheEntryRefusesTypesOfNeither) {
  af_frame_info info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(img_af_start(&info), AF_ALGO_NONE);
  EXPECT_EQ(info.af_type, LENS_KIND_FIXED) << "the AF type is the lens kind";
  EXPECT_EQ(img_af_algorithm(), AF_ALGO_NONE);
  for (uint8_t type : {0, 4, 128, 0x80, 255}) {
    info.af_type = type;
    EXPECT_EQ(img_af_entry(&info), -1) << int{type};
  }
  EXPECT_EQ(img_af_entry(nullptr), -1);
}

// ---- the stepping-lens auto focus on the test lens ----

uint8_t step_state() { return af_step_status().state; }

class StepAf : public ::testing::Test {
 protected:
  void start(const test_lens_config& c, uint32_t from) {
    test_lens_attach(c);
    test_lens_set_focus(from);
    const img_af_tile_geometry_t g = {0, 0, TEST_FRAME_W, TEST_FRAME_H, TEST_FRAME_W / 8, TEST_FRAME_H / 5,
                                      8, 5, {0, 0}};
    ASSERT_EQ(img_af_set_geometry(0, &g), 0);
    rig = test_af_rig{};
    rig.state_of = step_state;
    ASSERT_EQ(img_af_start(&rig.info), AF_ALGO_STEP);
    ASSERT_EQ(rig.info.af_type, c.kind);
  }
  void TearDown() override { test_lens_detach(); }
  test_af_rig rig;
};

TEST_F(StepAf, SingleFocusFromAFarOffPositionEndsOnThePeakWithResultOne) {
  const test_lens_config c;
  for (uint32_t from : {200u, 1900u}) {
    SCOPED_TRACE(from);
    start(c, from);
    ASSERT_TRUE(rig.until(2, 6, 600)) << "state " << int{af_step_status().state};
    EXPECT_EQ(af_step_status().mode, 2);
    EXPECT_EQ(af_step_status().result, 1);
    EXPECT_EQ(rig.info.saf_result, 1);
    EXPECT_EQ(rig.info.active, 0);
    const uint32_t best = test_lens_best(0), at = test_lens_focus();
    EXPECT_LE(std::abs(static_cast<int>(at) - static_cast<int>(best)), c.unit) << "at " << at << ", sharpest " << best;
    // Done: the lens stays; the kernel's stop parameter ends the work.
    const uint32_t moves = test_lens_moves();
    for (int i = 0; i < 30; i++) rig.frame(2);
    EXPECT_EQ(test_lens_moves(), moves);
    rig.frame(img_af_command(4));
    EXPECT_EQ(rig.info.active, 0);
  }
}

TEST_F(StepAf, ContinuousFocusHoldsAndABrightnessStepRestartsTheFullSearchThroughTheStabilityWait) {
  const test_lens_config c;
  start(c, 300);
  ASSERT_TRUE(rig.until(1, 11, 900)) << "state " << int{af_step_status().state};
  const uint32_t best = test_lens_best(0);
  EXPECT_LE(std::abs(static_cast<int>(test_lens_focus()) - static_cast<int>(best)), 2 * c.unit);
  for (uint8_t s : {1, 2, 3, 4, 10, 11})
    EXPECT_NE(std::find(rig.states.begin(), rig.states.end(), s), rig.states.end()) << int{s};
  // Holding: no move while the scene stays.
  const uint32_t moves = test_lens_moves();
  for (int i = 0; i < 150; i++) rig.frame(1);
  EXPECT_EQ(af_step_status().state, 11);
  EXPECT_EQ(test_lens_moves(), moves);
  // The light drops by 40 %: the stability wait, then a new full search from state 1.
  rig.states = {af_step_status().state};
  rig.light = 0.6;
  ASSERT_TRUE(rig.until(1, 11, 900));
  ASSERT_GE(rig.states.size(), 3u);
  EXPECT_EQ(rig.states[0], 11);
  EXPECT_EQ(rig.states[1], 12);
  EXPECT_EQ(rig.states[2], 1);
  EXPECT_NE(std::find(rig.states.begin(), rig.states.end(), 2), rig.states.end());
  EXPECT_LE(std::abs(static_cast<int>(test_lens_focus()) - static_cast<int>(best)), 2 * c.unit);
}

// A scene without contrast change: the search meets both limits, restarts once with window mode 2,
// then settles on the best position seen with result 2.
TEST_F(StepAf, ASearchMeetingBothLimitsRestartsOnceWithTheWholeWindowThenTakesTheBestPosition) {
  test_lens_config c;
  c.blur_per_step = 0;
  struct mode_case {
    const char* name;
    uint8_t cmd, done_state;
  };
  for (mode_case m : {mode_case{"single", 2, 6}, mode_case{"continuous", 1, 3}}) {
    SCOPED_TRACE(m.name);
    start(c, 1000);
    bool done = false;
    for (int i = 0; i < 3000 && !done; i++) {
      rig.frame(m.cmd);
      done = af_step_status().result == 2;
    }
    ASSERT_TRUE(done) << "state " << int{af_step_status().state};
    EXPECT_EQ(af_step_status().restarts_window2, 1);
    EXPECT_EQ(af_step_status().window, 2);
    if (m.cmd == 2) EXPECT_EQ(rig.info.saf_result, 0);
  }
}

// The scan sweeps the range both ways and ends on the best position it saw; its setter takes only its
// own states, and the stop gives the continuous focus back.
TEST_F(StepAf, TheScanSweepsBothWaysAndEndsOnTheBestPosition) {
  const test_lens_config c;
  start(c, 1000);
  board_debug_clear_lines();
  af_step_scan_start(0);
  EXPECT_EQ(af_step_status().mode, 3);
  EXPECT_EQ(af_step_status().state, 4);
  ASSERT_TRUE(rig.until(1, 0, 1500)) << "state " << int{af_step_status().state};
  for (uint8_t s : {4, 5, 6, 8, 9, 3, 0})
    EXPECT_NE(std::find(rig.states.begin(), rig.states.end(), s), rig.states.end()) << int{s};
  EXPECT_TRUE(printed("return(far)"));
  EXPECT_TRUE(printed("return(near)"));
  EXPECT_TRUE(printed("\tz_pos_max = "));
  EXPECT_LE(std::abs(static_cast<int>(test_lens_focus()) - static_cast<int>(test_lens_best(0))), 2 * c.unit)
      << "at " << test_lens_focus();
  for (uint8_t refused : {2, 5, 17, 19, 255}) {
    af_step_scan_set(refused);
    EXPECT_EQ(af_step_status().state, 0) << int{refused};
  }
  af_step_scan_set(18);
  rig.frame(1);
  EXPECT_EQ(af_step_status().mode, 1) << "the continuous focus again";
}

// Continuous focus while the zoom moves: the focus keeps to the lens's calibrated curve (the lens's
// zoom speed gives the per-frame zoom step the prediction uses: 20 zoom steps a frame here).
TEST_F(StepAf, ContinuousFocusFollowsTheCalibratedCurveWhileTheZoomMoves) {
  test_lens_config c;
  c.zoom_speed = 7500;
  start(c, test_lens_best(0));
  ASSERT_TRUE(rig.until(1, 11, 900)) << "state " << int{af_step_status().state};
  lens_zoom_in(600, 800);
  for (int i = 0; i < 60 && test_lens_zoom() < 800; i++) rig.frame(1);
  rig.frame(1);
  EXPECT_EQ(test_lens_zoom(), 800u);
  EXPECT_GT(test_lens_focus(), test_lens_best(0) + 150) << "the focus moved with the zoom";
  EXPECT_LE(std::abs(static_cast<int>(test_lens_focus()) - static_cast<int>(test_lens_best(800))), 2 * c.unit)
      << "at " << test_lens_focus() << ", sharpest " << test_lens_best(800);
}

// The scene-change limits of the zoom's halves while continuous focus watches: kind 'A' takes a frame's
// luminance change above 2 percent for a new scene at the wide half and above 4 at the tele half (past
// the middle of the zoom range); at 30 frames a second and more also a focus-value change above 7
// percent, above 5 at the tele half (the focus value goes with the square of the light: 3 % less light
// is 6 % less of it); below 30 frames a second the focus value is not looked at.
TEST_F(StepAf, TheTeleHalfOfTheZoomTakesItsOwnSceneChangeLimits) {
  struct tele_case {
    const char* name;
    uint32_t fps, zoom;
    double light;
    bool restarts;
  };
  const tele_case cases[] = {
      {"wide, 25 fps: 3 % darker", 25, 0, 0.97, true},
      {"the middle is wide", 25, 550, 0.97, true},
      {"tele, 25 fps: 3 % darker", 25, 1000, 0.97, false},
      {"tele, 25 fps: 6 % darker", 25, 1000, 0.94, true},
      {"tele, 30 fps: 3 % darker is 6 % less focus value", 30, 1000, 0.97, true},
  };
  for (const tele_case& t : cases) {
    SCOPED_TRACE(t.name);
    test_lens_config c;
    c.kind = 'A';
    start(c, 1000);
    rig.fps = t.fps;
    lens_zoom_in(0, t.zoom);
    test_lens_run_ms(60000);
    ASSERT_TRUE(rig.until(1, 11, 900)) << "state " << int{af_step_status().state};
    for (int i = 0; i < 30; i++) rig.frame(1);
    rig.states = {af_step_status().state};
    rig.light = t.light;
    for (int i = 0; i < 10; i++) rig.frame(1);
    const bool restarted = std::find(rig.states.begin(), rig.states.end(), 12) != rig.states.end();
    EXPECT_EQ(restarted, t.restarts) << ::testing::PrintToString(rig.states);
  }
}

// A stop halts a motor where it stands: the zoom and the focus stopped halfway stay there.
TEST(LensDriver, AStopHaltsAMovingMotorWhereItStands) {
  test_lens_config c;
  test_lens_attach(c);
  ASSERT_EQ(lens_zoom_in(1000, 1000), 0);
  ASSERT_EQ(lens_focus_far(1000, 1500), 0);
  test_lens_run_ms(500);
  const uint32_t zoom = test_lens_zoom(), focus = test_lens_focus();
  EXPECT_EQ(zoom, 500u);
  EXPECT_EQ(focus, c.near_end + 500);
  EXPECT_EQ(lens_zoom_stop(), 0);
  EXPECT_EQ(lens_focus_stop(), 0);
  test_lens_run_ms(5000);
  EXPECT_EQ(test_lens_zoom(), zoom);
  EXPECT_EQ(test_lens_focus(), focus);
  EXPECT_FALSE(test_lens_busy());
  test_lens_detach();
  EXPECT_LT(lens_zoom_stop(), 0) << "the fixed lens has no motor";
}

// ---- the mechanical-shutter calibration on the test lens ----

// The measurement as the captures would give it: the electronic reference at 1000, a mechanical capture
// scaled by the exposure the test lens's shutter gives at the delay set (or a fixed factor).
double g_fixed_factor = 0;
uint32_t shutter_measure(uint32_t kind, uint8_t, uint32_t, uint32_t) {
  if (kind == 0) return 1000;
  return static_cast<uint32_t>(1000 * (g_fixed_factor ? g_fixed_factor : test_lens_shutter_exposure()));
}
int no_wait(uint32_t) { return 0; }

TEST(MshutterCal, TheDelayWalksToTheLensesOwnAndAbnormalLightOrANegativeDelayFail) {
  struct shutter_case {
    const char* name;
    uint16_t initial, own;
    double per_delay, fixed;
    int rc;
    int delay;   // stored on success (-1: any within the smallest step of the own delay)
    const char* line;
  };
  const std::vector<shutter_case> cases = {
      {"from far off", 100, 1730, 0.0004, 0, 0, -1, "M.shutter calibration success(0) !!!"},
      {"from above", 2800, 1730, 0.0002, 0, 0, -1, "M.shutter calibration success(0) !!!"},
      {"within 1 % at once", 1728, 1730, 0.0004, 0, 0, 1728, "M.shutter calibration success(0) !!!"},
      {"40 % darker", 1730, 1730, 0.0004, 0.6, -3, -1, "M.shutter calibration fail(-3) !!!  Abnormal lighting"},
      {"three times as bright", 1730, 1730, 0.0004, 3.0, -3, -1,
       "M.shutter calibration fail(-3) !!!  Abnormal lighting"},
      {"alternating at the smallest step", 1705, 1730, 0.0005, 0, 0, 1755, "#1 step_index:4 dir:1 curr_step:50"},
      {"a delay below 0", 30, 0, 0.002, 0, -3, -1, "M.shutter calibration fail(-3) !!!  Abnormal lighting"},
  };
  const img_mshutter_io_t saved = img_mshutter_io;
  img_mshutter_io = {shutter_measure, no_wait};
  for (const shutter_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_lens_config lc;
    lc.caps = LENS_CAP_MSHUTTER;
    lc.kind = 9;
    lc.shutter_delay = c.own;
    lc.exposure_per_delay = c.per_delay;
    test_lens_attach(lc);
    g_fixed_factor = c.fixed;
    board_debug_clear_lines();
    uint8_t area[32] = {0x40, 0x01, static_cast<uint8_t>(c.initial), static_cast<uint8_t>(c.initial >> 8), 0};
    img_cal_request r{sizeof area, area, 0, 0};
    EXPECT_EQ(img_lens_calibrate(LENS_CAL_MSHUTTER, &r), c.rc);
    EXPECT_TRUE(printed(c.line)) << c.line;
    lens_info li{};
    lens_get_info(&li);
    if (c.rc == 0) {
      EXPECT_EQ(area[0] | area[1] << 8, IMG_CAL_OK);
      EXPECT_EQ(area[2] | area[3] << 8, 2);
      const int found = area[4] | area[5] << 8;
      EXPECT_EQ(found, li.mshutter_delay) << "stored in the lens";
      EXPECT_EQ(r.result_len, 6);
      if (c.delay >= 0)
        EXPECT_EQ(found, c.delay);
      else
        EXPECT_LE(std::abs(found - c.own), 50);
      if (c.delay == 1755) EXPECT_TRUE(printed("M.shutter calibration success(0) !!!"));
    } else {
      EXPECT_EQ(area[0] | area[1] << 8, IMG_CAL_FAILED);
      EXPECT_EQ(area[2] | area[3] << 8, 8);
      EXPECT_EQ(area[4] | area[5] << 8 | area[6] << 16 | area[7] << 24, 1000) << "the target";
      EXPECT_EQ(r.result_len, 12);
    }
    test_lens_detach();
  }
  g_fixed_factor = 0;
  img_mshutter_io = saved;
}

TEST(StepAfLaws, ThePeakFactorTheStepScaleAndTheThresholdFollowTheSquareRootLaws) {
  struct law_case {
    uint32_t fv;
    uint16_t k_caf;
    uint32_t scale300, k_saf200;
  };
  for (law_case c : {law_case{0, 80, 300, 200}, law_case{1296, 80, 300, 200}, law_case{2304, 60, 225, 150},
                     law_case{5184, 40, 150, 100}, law_case{11664, 26, 100, 100}, law_case{20735, 20, 100, 100},
                     law_case{20736, 20, 100, 100}, law_case{1000000, 20, 100, 100}}) {
    SCOPED_TRACE(c.fv);
    EXPECT_EQ(af_step_k_peak_caf(c.fv), c.k_caf);
    EXPECT_EQ(af_step_scale_caf(300, c.fv), c.scale300);
    EXPECT_EQ(af_step_k_peak_saf(200, c.fv), c.k_saf200);
  }
  EXPECT_EQ(af_step_k_peak_saf(1, 100000), 1u) << "at least 1";
  struct th_case {
    uint32_t fv_max, k, th;
  };
  for (th_case c : {th_case{0, 80, 5}, th_case{64, 80, 5}, th_case{100, 20, 5}, th_case{1296, 80, 101},
                    th_case{1000000, 20, 19531}, th_case{0xffffffffu, 1, 4194303}})
    EXPECT_EQ(af_step_peak_threshold(c.fv_max, c.k), c.th) << c.fv_max << " " << c.k;
}

TEST(StepAfLaws, TheHistoryWrapsAt128AndCreditsTheSampleTheDelayEarlierOrTheCurrentPosition) {
  af_step_history_t h;
  af_step_history_reset(&h);
  af_step_history_append(&h, 0, 0, 10);
  af_step_history_append(&h, 0, 0, 20);
  EXPECT_EQ(af_step_history_credited(&h, 2, 999), 999u) << "fewer than delay + 1 samples before";
  af_step_history_append(&h, 0, 0, 30);
  af_step_history_append(&h, 0, 0, 40);
  EXPECT_EQ(af_step_history_credited(&h, 2, 999), 10u);
  EXPECT_EQ(af_step_history_credited(&h, 0, 999), 30u);
  for (uint32_t k = 4; k < 130; k++) af_step_history_append(&h, 0, 0, 1000 + k);
  EXPECT_EQ(h.index, 2u) << "130 samples wrap to 2";
  EXPECT_EQ(af_step_history_credited(&h, 2, 999), 1126u);
  EXPECT_EQ(af_step_history_credited(&h, 127, 999), 999u) << "a delay beyond the ring";
}

}   // namespace
