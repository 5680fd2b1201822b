// The settings services on a kernel: the image pipeline's command words each preference value sends,
// by tables of values, nothing from a YUV input, and the exposure bias with its icon.
#include <gtest/gtest.h>

#include <cstring>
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
  // The image pipeline's 6-byte burst record: the count, then a signed byte per picture.
  const std::vector<std::vector<int8_t>> want = {{0, 0, 0, 0, 0, 0}, {3, 32, 0, -32, 0, 0}, {5, 64, 32, 0, -32, -64}};
  for (uint32_t mode = 0; mode < 3; mode++) {
    g_dev.image.clear();
    pref_set(P_AEB_MODE, mode);
    app_apply_color_mode();
    ASSERT_EQ(g_dev.image.size(), 1u);
    EXPECT_EQ(g_dev.image[0].cmd, 0xB6000847u);
    const int8_t* got = reinterpret_cast<const int8_t*>(g_dev.image[0].a);
    EXPECT_EQ(std::vector<int8_t>(got, got + want[mode].size()), want[mode]) << mode;
  }
}
TEST(Settings, ColourModeSendsItsBracket) { app_run(color_mode_body); }

// The white balance: a light source's mode alone while no manual gains are kept; the first manual
// balance measures the gains, keeps them in the preferences (saved) and sends them with its mode; a
// later one sends the kept gains without measuring again.
void white_balance_body() {
  app_fixture_reset();
  app_pref_load();
  status_set(S_VIN_MODE, 3);
  pref_set(P_WHITE_BALANCE, 4);
  EXPECT_EQ(app_apply_white_balance(), 0);
  EXPECT_EQ(g_dev.image, (std::vector<call>{{0xB6000864u, 4, 0}}));

  g_dev.image.clear();
  g_dev.wb_measured[0] = 1700;
  g_dev.wb_measured[1] = 900;
  int saves = g_store.saves[0] + g_store.saves[1];
  pref_set(P_WHITE_BALANCE, 13);
  EXPECT_EQ(app_apply_white_balance(), 0);
  ASSERT_EQ(g_dev.image.size(), 3u);
  EXPECT_EQ(g_dev.image[0].cmd, 0xB6000868u);
  EXPECT_EQ(g_dev.image[1].cmd, 0xB6000866u);
  EXPECT_EQ((std::vector<uint16_t>(g_dev.wb_sent, g_dev.wb_sent + 3)), (std::vector<uint16_t>{1700, 1024, 900}));
  EXPECT_EQ(g_dev.image[2], (call{0xB6000864u, 13, 0}));
  const uint8_t* kept = app_pref_image() + P_IMG_PARAMS.offset;
  EXPECT_EQ((std::vector<uint8_t>(kept, kept + 6)), (std::vector<uint8_t>{0xa4, 0x06, 0x00, 0x04, 0x84, 0x03}));
  EXPECT_GT(g_store.saves[0] + g_store.saves[1], saves) << "the preferences saved";

  g_dev.image.clear();
  g_dev.wb_measured[0] = 1;
  EXPECT_EQ(app_apply_white_balance(), 0);
  ASSERT_EQ(g_dev.image.size(), 2u);
  EXPECT_EQ(g_dev.image[0].cmd, 0xB6000866u) << "no measurement: the kept gains";
  EXPECT_EQ(g_dev.wb_sent[0], 1700);
}
TEST(Settings, WhiteBalanceSendsItsModeAndTheManualGainsMeasuredOnce) { app_run(white_balance_body); }

void ae_options_body() {
  app_fixture_reset();
  app_pref_load();
  status_set(S_VIN_MODE, 3);
  // The record as the pipeline holds it: its limits and the rest stay as they are.
  for (uint8_t k = 0; k < 24; k++) g_dev.ae_control[k] = static_cast<uint8_t>(0x40 + k);
  const std::vector<uint8_t> rest(g_dev.ae_control + 4, g_dev.ae_control + 24);
  struct row {
    const char* name;
    app_flicker_numbering numbering;
    uint32_t ae_mode, flicker, metering, iso;
    std::vector<uint8_t> sent;   // exposure mode, anti-flicker (0 auto, 1 60 Hz, 2 50 Hz), metering, ISO
  };
  const row rows[] = {
      {"setup 60 Hz", APP_FLICKER_SETUP, 0, 0, 0, 0, {0, 1, 0, 0}},
      {"setup 50 Hz, night scene, spot, ISO 5", APP_FLICKER_SETUP, 1, 1, 2, 5, {1, 2, 2, 5}},
      {"setup flicker past its values: 50 Hz", APP_FLICKER_SETUP, 0, 2, 0, 0, {0, 2, 0, 0}},
      {"engineering AUTO", APP_FLICKER_ENGINEERING, 8, 0, 1, 4, {8, 0, 1, 4}},
      {"engineering 60 Hz", APP_FLICKER_ENGINEERING, 0, 1, 0, 0, {0, 1, 0, 0}},
      {"engineering 50 Hz", APP_FLICKER_ENGINEERING, 0, 2, 0, 0, {0, 2, 0, 0}},
      {"engineering past its values: AUTO", APP_FLICKER_ENGINEERING, 0, 3, 0, 0, {0, 0, 0, 0}},
      {"mode, metering and ISO past their tables: the defaults", APP_FLICKER_SETUP, 9, 0, 3, 9, {0, 1, 0, 0}},
  };
  for (const row& r : rows) {
    pref_set(P_AE_MODE, r.ae_mode);
    pref_set(P_FLICKER, r.flicker);
    pref_set(P_METERING, r.metering);
    pref_set(P_ISO, r.iso);
    g_dev.image.clear();
    EXPECT_EQ(app_apply_ae_options(r.numbering), 0) << r.name;
    ASSERT_EQ(g_dev.image.size(), 2u) << r.name;
    EXPECT_EQ(g_dev.image[0].cmd, 0xB6000859u) << r.name;
    EXPECT_EQ(g_dev.image[1].cmd, 0xB6000858u) << r.name;
    EXPECT_EQ(std::vector<uint8_t>(g_dev.ae_control, g_dev.ae_control + 4), r.sent) << r.name;
    EXPECT_EQ(std::vector<uint8_t>(g_dev.ae_control + 4, g_dev.ae_control + 24), rest) << r.name;
  }
  // The start-up's appliers begin with it.
  g_dev.image.clear();
  app_apply_record_settings();
  ASSERT_GE(g_dev.image.size(), 2u);
  EXPECT_EQ(g_dev.image[0].cmd, 0xB6000859u);
  EXPECT_EQ(g_dev.image[1].cmd, 0xB6000858u);
  // From a YUV input nothing is sent.
  status_set(S_VIN_MODE, 100);
  g_dev.image.clear();
  EXPECT_EQ(app_apply_ae_options(), 0);
  EXPECT_TRUE(g_dev.image.empty());
}
TEST(Settings, AeOptionsTranslateEachMenusAntiFlickerIntoThePipelinesRecord) { app_run(ae_options_body); }

// The AE defaults and the still options, each a read of its record and the write back of what the
// preferences and the status give, the rest of the record as the pipeline holds it; nothing from a YUV
// input, and the still options nothing in system mode 4 either.
void defaults_and_still_options_body() {
  app_fixture_reset();
  app_pref_load();
  for (uint8_t k = 0; k < 24; k++) g_dev.ae_control[k] = static_cast<uint8_t>(0x40 + k);
  const std::vector<uint8_t> ae_rest(g_dev.ae_control + 4, g_dev.ae_control + 24);
  struct row {
    const char* name;
    int (*apply)();
    uint32_t vin, system_mode, flicker, metering, white_balance, iso_mode, hold;   // hold: status byte 0x7b
    std::vector<uint8_t> sent;   // the record's first four bytes as written; empty: nothing sent
  };
  const row rows[] = {
      {"defaults 60 Hz", app_apply_ae_defaults, 3, 0, 0, 1, 0, 0, 0, {0, 1, 1, 1}},
      {"defaults 50 Hz, spot, held", app_apply_ae_defaults, 3, 0, 1, 2, 0, 0, 1, {0, 2, 2, 0}},
      {"defaults, metering past its table", app_apply_ae_defaults, 3, 0, 0, 7, 0, 0, 0, {0, 1, 0, 1}},
      {"defaults from a YUV input", app_apply_ae_defaults, 100, 0, 0, 0, 0, 0, 0, {}},
      {"still, automatic balance", app_apply_still_options, 3, 0, 0, 0, 0, 0, 0, {1, 1, 0, 1}},
      {"still, manual balance, ISO mode", app_apply_still_options, 19, 1, 0, 0, 13, 2, 0, {1, 0, 1, 1}},
      {"still cleared", app_clear_still_options, 1, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}},
      {"still in system mode 4", app_apply_still_options, 3, 4, 0, 0, 0, 0, 0, {}},
      {"still cleared in system mode 4", app_clear_still_options, 3, 4, 0, 0, 0, 0, 0, {}},
      {"still from a YUV input", app_apply_still_options, 100, 0, 0, 0, 0, 0, 0, {}},
      {"still with no input", app_clear_still_options, 0, 0, 0, 0, 0, 0, 0, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    status_set(S_VIN_MODE, r.vin);
    status_set(app_field{0x7b, 1}, r.hold);
    pref_set(P_SYSTEM_MODE, r.system_mode);
    pref_set(P_FLICKER, r.flicker);
    pref_set(P_METERING, r.metering);
    pref_set(P_WHITE_BALANCE, r.white_balance);
    pref_set(P_ISO_MODE, r.iso_mode);
    pref_set(P_AE_MODE, 5);
    pref_set(P_ISO, 4);
    const uint8_t before[8] = {7, 7, 7, 7, 0x11, 0x22, 0x33, 0x44};
    memcpy(g_dev.aaa_enable, before, sizeof before);
    g_dev.image.clear();
    EXPECT_EQ(r.apply(), 0);
    if (r.sent.empty()) {
      EXPECT_TRUE(g_dev.image.empty());
      continue;
    }
    // The AE record read (0xB6000859) and written (0xB6000858), or the 3A enable record (0xB6000885,
    // 0xB6000857).
    const bool ae = r.apply == app_apply_ae_defaults;
    ASSERT_EQ(g_dev.image.size(), 2u);
    EXPECT_EQ(g_dev.image[0].cmd, ae ? 0xB6000859u : 0xB6000885u);
    EXPECT_EQ(g_dev.image[1].cmd, ae ? 0xB6000858u : 0xB6000857u);
    const uint8_t* rec = ae ? g_dev.ae_control : g_dev.aaa_enable;
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + 4), r.sent);
    if (ae)
      EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 24), ae_rest);
    else
      EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 8), std::vector<uint8_t>(before + 4, before + 8));
  }
}
TEST(Settings, AeDefaultsAndStillOptionsWriteBackTheirRecords) { app_run(defaults_and_still_options_body); }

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
  app_fixture_switch_to_recorder();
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

// ---- The zoom keys ----

// The request record the image module's zoom commands take: direction, speed, target step.
struct zoom_req {
  uint8_t direction, pad;
  uint16_t speed;
  int32_t target;
};

// The last command 'cmd' sent, with its record; a record of direction 9 when none was sent.
zoom_req sent(uint32_t cmd) {
  zoom_req r{9, 0, 0, 0};
  for (const call& c : g_dev.image)
    if (c.cmd == cmd) r = c.a ? *reinterpret_cast<const zoom_req*>(c.a) : zoom_req{};
  return r;
}
bool sent_any(uint32_t cmd) {
  for (const call& c : g_dev.image)
    if (c.cmd == cmd) return true;
  return false;
}

void recorder_zoom(int app) {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_do_switch(app);
  pref_set(P_DIGITAL_ZOOM, 1);
  status_set(S_DZOOM_LIMIT, 10);
  status_set(S_DZOOM_MAX, 5);
  g_dev.dzoom_step = 3;
}

// The left and right keys: the digital zoom to its limit (read from the image module's zoom words
// while it is not known) or back to step 0 from where it stands; the release stops it and the finish follows on timer
// 5; other applications, the preference off, a direction already taken or an application's zoom lock leave the words
// alone.
void dzoom_key_body() {
  struct row {
    const char* name;
    int app;
    uint32_t digital_zoom, dir, locked_by;
    uint32_t word;
    int result;
    uint8_t direction;   // of the digital-zoom request sent; 9: none
    int32_t target;
    uint32_t limit = 10;   // sys_status dzoom_limit before the key (0: not read yet)
  };
  const row rows[] = {
      {"in", 16, 1, 0, 0, 0xfffe0002u, 0, 0, 7},
      {"out", 20, 1, 0, 0, 0xfffe0003u, 0, 1, 3},
      {"in, limit from the zoom words", 16, 1, 0, 0, 0xfffe0002u, 0, 0, 57, 0},
      {"off", 16, 0, 0, 0, 0xfffe0002u, 1, 9, 0},
      {"moving", 16, 1, 1, 0, 0xfffe0002u, 1, 9, 0},
      {"locked", 16, 1, 0, 17, 0xfffe0002u, -1, 9, 0},
      {"player", 23, 1, 0, 0, 0xfffe0002u, -1, 9, 0},
      {"other word", 16, 1, 0, 0, 0xfffe0001u, 1, 9, 0},
  };
  for (const row& r : rows) {
    recorder_zoom(r.app);
    pref_set(P_DIGITAL_ZOOM, r.digital_zoom);
    status_set(S_DZOOM_DIR, r.dir);
    status_set(S_DZOOM_LIMIT, r.limit);
    if (r.locked_by) app_table[r.locked_by]->state |= 0x2;
    EXPECT_EQ(app_dzoom_key_handler(0, 0, 0, r.word), r.result) << r.name;
    zoom_req q = sent(0xB60008A3u);
    EXPECT_EQ(q.direction, r.direction) << r.name;
    if (r.direction != 9) {
      EXPECT_EQ(q.target, r.target) << r.name;
      EXPECT_EQ(app_timer_count(3), 1) << r.name << ": the bar follows the zoom";
      EXPECT_TRUE(app_table[r.app]->state & 0x80) << r.name;
    }
  }
  // The release stops the zoom; the finish, on timer 5, hides the zoom's objects.
  recorder_zoom(16);
  app_dzoom_key_handler(0, 0, 0, 0xfffe0002u);
  EXPECT_EQ(app_dzoom_key_handler(0, 0, 0, 0xfffea002u), 0);
  EXPECT_TRUE(sent_any(0xB60008A4u));
  EXPECT_EQ(app_timer_count(5), 1);
  app_status_image()[0x48] = 1;   // the zoom reports its change done
  app_timer_tick(5);
  EXPECT_FALSE(app_table[16]->state & 0x80);
  EXPECT_EQ(app_timer_count(3), 0);
  EXPECT_EQ(app_timer_count(5), 0);
}
TEST(Dzoom, LeftAndRightKeysDriveTheDigitalZoom) { app_run(dzoom_key_body, 2000); }

// The zoom keys: the continuous zoom first, up to its end, then the digital zoom (where the recording
// resolution allows it); out, the digital zoom first. A camera without a zoom lens goes straight to
// the digital zoom. Held at the continuous zoom's end, the key word comes once more by itself.
void zoom_keys_body() {
  struct row {
    const char* name;
    int continuous;   // -1: no zoom lens
    uint16_t step;
    uint32_t resolution;
    uint32_t word;
    uint8_t continuous_dir, digital_dir;   // 9: not sent
  };
  const row rows[] = {
      {"lens in", 2, 0, 0, 0xfffe0008u, 0, 9},     {"lens at end", 5, 0, 0, 0xfffe0008u, 9, 0},
      {"no lens", -1, 0, 0, 0xfffe0008u, 9, 0},    {"end, 1080p60", 5, 0, 1, 0xfffe0008u, 9, 9},
      {"out digital", 5, 3, 0, 0xfffe0009u, 9, 1}, {"out lens", 3, 0, 0, 0xfffe0009u, 1, 9},
  };
  for (const row& r : rows) {
    recorder_zoom(16);
    g_dev.continuous = r.continuous;
    g_dev.dzoom_step = r.step;
    pref_set(P_VIDEO_RESOLUTION, r.resolution);
    app_dzoom_on_message(0, 0, 0, r.word);
    EXPECT_EQ(sent(0xB6000896u).direction, r.continuous_dir) << r.name;
    EXPECT_EQ(sent(0xB60008A3u).direction, r.digital_dir) << r.name;
  }
  // Held: the continuous zoom reaches its end with the digital zoom at 0; the key word once more.
  recorder_zoom(16);
  g_dev.continuous = 2;
  g_dev.dzoom_step = 0;
  app_drain();
  app_dzoom_on_message(0, 0, 0, 0xfffe0008u);
  app_timer_tick(3);
  EXPECT_TRUE(app_drain().empty());
  g_dev.continuous = 5;
  app_timer_tick(3);
  app_timer_tick(3);
  EXPECT_EQ(app_drain(), std::vector<uint32_t>{0xfffe0008u});
  // The release stops both and leaves the finish on timer 5.
  EXPECT_EQ(app_dzoom_on_message(0, 0, 0, 0xfffea008u), 0);
  EXPECT_TRUE(sent_any(0xB60008A4u));
  EXPECT_TRUE(sent_any(0xB6000897u));
  EXPECT_EQ(app_timer_count(5), 1);
  // Other words go on to the left and right keys' handler.
  EXPECT_EQ(app_dzoom_on_message(0, 0, 0, 0x40080006u), 0);
}
TEST(Dzoom, ZoomKeysMoveTheLensThenTheDigitalZoom) { app_run(zoom_keys_body, 2000); }
