// Auto focus and the lens calibrations: what the board's fixed lens answers (every calibration refused
// with the lens untouched, no mechanical shutter, no AF algorithm).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "src/drivers/periph/lens.h"
#include "src/image/af/af_frame.h"
#include "src/image/img_sensor.h"
#include "src/image/tune/lens_cal.h"
#include "src/image/tune/mshutter_cal.h"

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

}   // namespace
