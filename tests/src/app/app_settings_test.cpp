// The settings services on a kernel: the image pipeline's command words each preference value sends,
// by tables of values, nothing from a YUV input, and the exposure bias with its icon.
#include <gtest/gtest.h>

#include <vector>

#include "app_fixture.h"
#include "tests/src/system/system_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"

namespace {

using call = fake_device::call;

struct apply_case {
  const char* name;
  app_field pref;
  uint32_t value;
  int (*apply)();
  uint32_t cmd;
  uintptr_t arg;
};
const apply_case APPLY[] = {
    {"SharpnessStandard", P_SHARPNESS, 0, app_apply_sharpness, 0xB600082A, 3},
    {"SharpnessHard", P_SHARPNESS, 1, app_apply_sharpness, 0xB600082A, 5},
    {"SharpnessSoft", P_SHARPNESS, 2, app_apply_sharpness, 0xB600082A, 1},
    {"SharpnessPastTheTable", P_SHARPNESS, 9, app_apply_sharpness, 0xB600082A, 3},
    {"ContrastStandard", P_CONTRAST, 0, app_apply_contrast, 0xB6000830, 0x40},
    {"ContrastHard", P_CONTRAST, 1, app_apply_contrast, 0xB6000830, 0x58},
    {"ContrastSoft", P_CONTRAST, 2, app_apply_contrast, 0xB6000830, 0x20},
    {"Effect", P_DIGITAL_EFFECT, 4, app_apply_effect, 0xB6000833, 4},
    {"FlickerAuto", P_ANTI_FLICKER_AUTO, 1, app_apply_flicker, 0xB60008D1, 1},
    {"FlickerOff", P_ANTI_FLICKER_AUTO, 0, app_apply_flicker, 0xB60008D1, 0},
};

apply_case g_apply;
void apply_body() {
  app_fixture_reset();
  status_set(S_VIN_MODE, 3);
  pref_set(P_VIDEO_RESOLUTION, 2);
  pref_set(g_apply.pref, g_apply.value);
  EXPECT_EQ(g_apply.apply(), 0);
  EXPECT_EQ(g_dev.image, (std::vector<call>{{g_apply.cmd, g_apply.arg, 0}}));
  // From a YUV input nothing is sent.
  g_dev.image.clear();
  status_set(S_VIN_MODE, 100);
  EXPECT_EQ(g_apply.apply(), 0);
  EXPECT_TRUE(g_dev.image.empty());
}

class Settings : public testing::TestWithParam<apply_case> {};
TEST_P(Settings, EachValueSendsItsCommand) {
  g_apply = GetParam();
  app_run(apply_body);
}
INSTANTIATE_TEST_SUITE_P(Values, Settings, testing::ValuesIn(APPLY),
                         [](const testing::TestParamInfo<apply_case>& i) { return std::string(i.param.name); });

void flicker_resolution_body() {
  app_fixture_reset();
  status_set(S_VIN_MODE, 3);
  pref_set(P_ANTI_FLICKER_AUTO, 1);
  for (uint32_t res : {25u, 26u, 27u, 28u, 29u}) {
    g_dev.image.clear();
    pref_set(P_VIDEO_RESOLUTION, res);
    app_apply_flicker();
    ASSERT_EQ(g_dev.image.size(), 1u);
    EXPECT_EQ(g_dev.image[0].a, res >= 26 && res <= 28 ? 0u : 1u) << res;
  }
}
TEST(Settings, FlickerOffForResolutions26To28) { app_run(flicker_resolution_body); }

void color_mode_body() {
  app_fixture_reset();
  status_set(S_VIN_MODE, 3);
  const std::vector<std::vector<int32_t>> want = {{0, 0}, {3, 32, 0, -32}, {5, 64, 32, 0, -32, -64}};
  for (uint32_t mode = 0; mode < 3; mode++) {
    g_dev.image.clear();
    pref_set(P_AEB_MODE, mode);
    app_apply_color_mode();
    ASSERT_EQ(g_dev.image.size(), 1u);
    EXPECT_EQ(g_dev.image[0].cmd, 0xB6000847u);
    const int32_t* got = reinterpret_cast<const int32_t*>(g_dev.image[0].a);
    EXPECT_EQ(std::vector<int32_t>(got, got + want[mode].size()), want[mode]) << mode;
  }
}
TEST(Settings, ColourModeSendsItsBracket) { app_run(color_mode_body); }

void exposure_body() {
  app_fixture_reset();
  status_set(S_VIN_MODE, 3);
  struct row {
    int value;
    int32_t ev;
    uintptr_t bitmap;   // 0: both EV objects hidden
  };
  for (row r : {row{0, 256, 0x7d}, row{5, 813, 0x7d}, row{6, 1024, 0}, row{7, 1290, 0x7e}, row{12, 4096, 0x7e},
                row{13, 1024, 0}}) {
    g_dev.image.clear();
    g_dev.graphics.clear();
    app_show_exposure_bias(r.value);
    ASSERT_EQ(g_dev.image.size(), 1u) << r.value;
    EXPECT_EQ(g_dev.image[0].cmd, 0xB6000861u);
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(g_dev.image[0].a)), r.ev) << r.value;
    if (r.bitmap) {
      EXPECT_EQ(g_dev.graphics[0], (call{0xB5000012u, 26, r.bitmap})) << r.value;
    } else {
      EXPECT_EQ(g_dev.graphics, (std::vector<call>{{0xB500000Du, 0, 26}, {0xB500000Du, 0, 27}})) << r.value;
    }
  }
}
TEST(Settings, ExposureBiasIconAndValue) { app_run(exposure_body); }

void dzoom_body() {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_do_switch(16);
  struct row {
    uint32_t resolution, video_system;
    int available;
  };
  for (row r : {row{0, 0, 0}, row{1, 0, -1}, row{2, 0, -1}, row{3, 0, 0}, row{6, 0, -1}, row{9, 0, 0}, row{9, 1, -1},
                row{26, 0, -1}, row{31, 0, -1}, row{30, 1, 0}}) {
    pref_set(P_VIDEO_RESOLUTION, r.resolution);
    pref_set(P_VIDEO_SYSTEM, r.video_system);
    EXPECT_EQ(app_dzoom_available(), r.available) << r.resolution << " " << r.video_system;
  }
  app_do_switch(37);
  pref_set(P_VIDEO_RESOLUTION, 2);
  EXPECT_EQ(app_dzoom_available(), 0) << "not the recorder's question";
}
TEST(Dzoom, AvailableByRecordingResolution) { app_run(dzoom_body, 1500); }

void dzoom_keys_body() {
  app_fixture_reset();
  app_button_setup();
  app_drain();
  app_dzoom_keys_menu();
  uintptr_t r8 = 9, r9 = 9;
  app_button_get(0xb9052008u, &r8);
  app_button_get(0xb9052009u, &r9);
  EXPECT_EQ(r8, 0u);
  EXPECT_EQ(r9, 0u);
  EXPECT_EQ(app_drain(), (std::vector<uint32_t>{0xfffea008u, 0xfffea009u}));
  app_dzoom_keys_zoom();
  app_button_get(0xb9052008u, &r8);
  app_button_get(0xb9052009u, &r9);
  EXPECT_EQ(r8, 1u);
  EXPECT_EQ(r9, 1u);
  EXPECT_TRUE(app_drain().empty());
}
TEST(Dzoom, KeysOffPostTheirReleasesAndOnAgain) { app_run(dzoom_keys_body); }

// The stop waits in 33-ms polls for the zoom to rest and gives up after ten waits: eleven polls of a
// zoom that never rests, after the first reading.
void dzoom_stop_body() {
  struct row {
    int busy;   // readings that answer busy; -1: never rests
    int waits, readings;
  };
  for (row r : {row{0, 0, 2}, row{3, 2, 4}, row{11, 10, 12}, row{-1, 10, 12}}) {
    app_fixture_reset();
    status_set(S_DZOOM_DIR, 1);
    g_dev.dzoom_busy_polls = r.busy;
    SYSTIM from = 0, to = 0;
    get_tim(&from);
    app_check_dzoom_stop();
    get_tim(&to);
    int readings = 0;
    for (const call& c : g_dev.image) readings += c.cmd == 0xB60008A5u;
    EXPECT_EQ(readings, r.readings) << r.busy;
    // A delay of 33 ms ends in the tick after it.
    EXPECT_GE(static_cast<int>(to - from), r.waits * 33) << r.busy;
    EXPECT_LE(static_cast<int>(to - from), r.waits * 35) << r.busy;
    EXPECT_EQ(status_get(S_DZOOM_DIR), 0u);
  }
}
TEST(Dzoom, StopGivesUpAfterTenWaits) {
  app_run(dzoom_stop_body, 2000);
  EXPECT_TRUE(printed("Something wrong in the dzoom stop, abort"));
}

}   // namespace
