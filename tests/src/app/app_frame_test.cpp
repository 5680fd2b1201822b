// The application's frame on a kernel: the preference and status records with their loading rules,
// the switcher, the timers, the loop's dispatch and countdowns, and the Boot Splash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "tests/src/system/system_fixture.h"

namespace {

std::vector<uint8_t> record(uint16_t version, uint32_t size = APP_PREF_SIZE) {
  std::vector<uint8_t> r(app_pref_default_image(), app_pref_default_image() + APP_PREF_SIZE);
  r.resize(size);
  r[0] = static_cast<uint8_t>(version);
  r[1] = static_cast<uint8_t>(version >> 8);
  return r;
}

uint32_t le(const std::vector<uint8_t>& img, app_field f) {
  uint32_t v = 0;
  for (int i = f.width - 1; i >= 0; i--) v = v << 8 | img[f.offset + static_cast<size_t>(i)];
  return v;
}

// ---- Preferences ----

struct load_case {
  const char* name;
  uint32_t size;   // stored object (0, 0): 0 none
  uint16_t version;
  uint32_t reset_request;
  const char* says;   // the reason printed, or "" when the record is kept
};
class PrefLoad : public testing::TestWithParam<load_case> {};

load_case g_case;
void pref_load_body() {
  app_fixture_reset();
  if (g_case.size) {
    g_store.object[0] = record(g_case.version, g_case.size);
    g_store.object[0][0xa4 % g_case.size] = 7;   // a loop segment the car reset would make 4
    if (g_case.size == APP_PREF_SIZE) g_store.object[0][0x74] = static_cast<uint8_t>(g_case.reset_request);
  }
  app_pref_load();
}

TEST_P(PrefLoad, ReplacesWhatCannotBeTheCurrentRecord) {
  g_case = GetParam();
  app_run(pref_load_body);
  bool replaced = g_case.says[0] != 0 || g_case.reset_request;
  if (g_case.says[0]) {
    EXPECT_TRUE(printed(g_case.says)) << g_case.says;
  }
  EXPECT_EQ(printed("Save default preference"), replaced);
  EXPECT_EQ(g_store.saves[0], replaced ? 1 : 0);
  if (replaced) {
    // The store holds the default image; the buffer the car values over it.
    EXPECT_EQ(g_store.object[0], record(APP_PREF_VERSION));
    EXPECT_EQ(pref_get(P_LOOP_SEGMENT), 4u);
    EXPECT_EQ(pref_get(P_LANGUAGE), 3u);
    EXPECT_EQ(pref_get(P_VIDEO_RESOLUTION), 2u);
    EXPECT_EQ(memcmp(app_pref_image() + 0xc4, "0000000000", 10), 0);
  } else {
    EXPECT_EQ(pref_get(P_LOOP_SEGMENT), 7u);
  }
  EXPECT_EQ(pref_get(P_VERSION), APP_PREF_VERSION);
}
INSTANTIATE_TEST_SUITE_P(Cases, PrefLoad,
                         testing::Values(load_case{"absent", 0, 0, 0, "User preference didn't exist"},
                                         load_case{"size_1000", 1000, APP_PREF_VERSION, 0,
                                                   "User preference sizes didn't match"},
                                         load_case{"version_0a15", APP_PREF_SIZE, 0x0a15, 0,
                                                   "User preference didn't match version definition"},
                                         load_case{"reset_request", APP_PREF_SIZE, APP_PREF_VERSION, 1, ""},
                                         load_case{"current", APP_PREF_SIZE, APP_PREF_VERSION, 0, ""}),
                         [](const testing::TestParamInfo<load_case>& i) { return std::string(i.param.name); });

// A stored default changes the defaults and the version the stored record is held to; one larger than
// the record is not taken (it would be copied past the 1024-byte default image).
void stored_default_body() {
  app_fixture_reset();
  std::vector<uint8_t> def = record(0x0b00);
  def[0x4c] = 33;   // volume
  g_store.object[1] = def;
  g_store.object[0] = record(APP_PREF_VERSION);
  app_pref_load();
  EXPECT_TRUE(printed("User preference didn't match version definition"));
  EXPECT_EQ(pref_get(P_VERSION), 0x0b00u);
  EXPECT_EQ(pref_get(P_VOLUME), 33u);

  app_fixture_reset();
  std::vector<uint8_t> big(2000, 0xee);
  g_store.object[1] = big;
  g_store.object[0] = record(APP_PREF_VERSION);
  app_pref_load();
  EXPECT_EQ(g_store.saves[0], 0);
  EXPECT_EQ(pref_get(P_VERSION), APP_PREF_VERSION);
  EXPECT_EQ(app_pref_default_image()[0x4c], 64);
}
TEST(Pref, StoredDefaultReplacesTheBuiltInOnlyWhenItFits) { app_run(stored_default_body); }

struct init_case {
  const char* name;
  app_field field;
  uint32_t stored;
  uint32_t after;
};
const init_case INIT_CASES[] = {
    {"resolution_3", P_VIDEO_RESOLUTION, 3, 2},
    {"resolution_31", P_VIDEO_RESOLUTION, 31, 31},
    {"language_9", P_LANGUAGE, 9, 0},
    {"language_7", P_LANGUAGE, 7, 7},
    {"brightness_0", P_LCD_BRIGHTNESS, 0, 4},
    {"brightness_7", P_LCD_BRIGHTNESS, 7, 7},
    {"night_from_12", P_NIGHT_TIME_FROM, 12, 19},
    {"night_from_24", P_NIGHT_TIME_FROM, 24, 24},
    {"night_to_14", P_NIGHT_TIME_TO, 14, 10},
    {"night_to_1", P_NIGHT_TIME_TO, 1, 1},
    {"app_type", P_APP_TYPE, 0, 1},
    {"digital_zoom", P_DIGITAL_ZOOM, 0, 1},
    {"file_number", P_FILE_NUMBER, 0, 1},
    {"iso_mode", P_ISO_MODE, 0, 1},
    {"flashlight", P_FLASHLIGHT, 2, 0},
    {"motion_detect", P_MOTION_DETECT, 3, 0},
    {"pre_record", P_PRE_RECORD, 1, 0},
    {"sequence", P_SEQUENCE_CAPTURE, 2, 0},
    {"power_source", P_POWER_SOURCE, 1, 2},
    {"battery", P_BATTERY_LEVEL, 0, 4},
};
void init_body() {
  for (const init_case& c : INIT_CASES) {
    app_fixture_reset();
    std::vector<uint8_t> r = record(APP_PREF_VERSION);
    for (int i = 0; i < c.field.width; i++)
      r[c.field.offset + static_cast<size_t>(i)] = static_cast<uint8_t>(c.stored >> (8 * i));
    g_store.object[0] = r;
    app_pref_load();
    app_pref_init();
    EXPECT_EQ(pref_get(c.field), c.after) << c.name;
    EXPECT_EQ(status_get(S_USB_STATE), 2u) << c.name;
  }
  struct vn_case {
    const char* stored;
    const char* after;
  };
  for (const vn_case& c : {vn_case{"[123456789", "0000000000"}, vn_case{" ABC123456", " ABC123456"},
                           vn_case{"Z123456789", "Z123456789"}, vn_case{"a123456789", "0000000000"},
                           // Beginning with a Cyrillic letter (A, YO, YA in octal) it stays; another 8-bit byte not.
                           vn_case{"\300123\337\3007777", "\300123\337\3007777"},
                           vn_case{"\250123456789", "\250123456789"}, vn_case{"\337123456789", "\337123456789"},
                           vn_case{"\340123456789", "0000000000"}, vn_case{"\277123456789", "0000000000"}}) {
    app_fixture_reset();
    std::vector<uint8_t> r = record(APP_PREF_VERSION);
    memcpy(r.data() + 0xc4, c.stored, 10);
    r[0xd6] = 0;   // flicker_saved: flicker follows it
    r[0x3b] = 1;
    g_store.object[0] = r;
    app_pref_load();
    app_pref_init();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(app_pref_image() + 0xc4), 10), c.after) << c.stored;
    EXPECT_EQ(pref_get(P_FLICKER), 0u);
  }
}
TEST(Pref, StartForcesAndValidates) { app_run(init_body, 200); }

TEST(Pref, DefaultImageHoldsItsValuesInTheFirstBytesOnly) {
  const uint8_t* d = app_pref_default_image();
  std::vector<uint8_t> img(d, d + APP_PREF_SIZE);
  EXPECT_EQ(le(img, P_VERSION), 0x0a16u);
  EXPECT_EQ(le(img, P_PHOTO_SIZE), 3u);
  EXPECT_EQ(le(img, P_AE_BIAS), 6u);
  EXPECT_EQ(le(img, P_VOLUME), 64u);
  const uint8_t mctf[18] = {64, 110, 170, 210, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54, 0};
  EXPECT_EQ(memcmp(d + 0x24, mctf, 18), 0);
  for (uint32_t i = 0x68; i < APP_PREF_SIZE; i++) ASSERT_EQ(d[i], 0) << i;
}

// ---- Timers ----

std::vector<int> g_calls_a, g_calls_b;
void cb_a(int why) { g_calls_a.push_back(why); }
void cb_b(int why) { g_calls_b.push_back(why); }
void self_removing(int why) {
  g_calls_b.push_back(why);
  if (why == APP_TIMER_TICK) app_timer_unregister(2, self_removing);
}
template <int N>
void nth(int) {}

void timers_body() {
  app_fixture_reset();
  app_timer_init();
  g_calls_a.clear();
  g_calls_b.clear();
  // Registered twice, removed once: called once with 2, the timer stops, a tick answers -1.
  EXPECT_EQ(app_timer_register(3, cb_a), 0);
  EXPECT_EQ(app_timer_register(3, cb_a), 0);
  EXPECT_EQ(app_timer_count(3), 1);
  EXPECT_EQ(app_timer_unregister(3, cb_a), 0);
  EXPECT_EQ(g_calls_a, std::vector<int>{APP_TIMER_REMOVED});
  EXPECT_EQ(app_timer_tick(3), -1);
  // Bad timers and callbacks; removing from a timer without callbacks calls nothing.
  EXPECT_EQ(app_timer_register(8, cb_a), -1);
  EXPECT_EQ(app_timer_register(0, nullptr), -1);
  EXPECT_EQ(app_timer_unregister(4, cb_a), -1);
  EXPECT_EQ(g_calls_a.size(), 1u);
  // A ninth callback on one timer is refused, and says so.
  app_timer_cb eight[] = {nth<0>, nth<1>, nth<2>, nth<3>, nth<4>, nth<5>, nth<6>, nth<7>};
  for (app_timer_cb cb : eight) EXPECT_EQ(app_timer_register(6, cb), 0);
  EXPECT_EQ(app_timer_register(6, cb_a), -1);
  EXPECT_TRUE(printed("app timer 6: no free callback slot"));
  // A callback removing itself during the tick; the others still run in slot order.
  app_timer_register(2, self_removing);
  app_timer_register(2, cb_a);
  g_calls_a.clear();
  EXPECT_EQ(app_timer_tick(2), 0);
  EXPECT_EQ(g_calls_b, (std::vector<int>{APP_TIMER_TICK, APP_TIMER_REMOVED}));
  EXPECT_EQ(g_calls_a, std::vector<int>{APP_TIMER_TICK});
  // The reset empties timers 1-7 without calling anyone, and leaves timer 0 alone.
  app_timer_register(0, cb_b);
  g_calls_a.clear();
  g_calls_b.clear();
  app_timer_reset();
  EXPECT_EQ(app_timer_count(0), 1);
  for (int t = 1; t < APP_TIMERS; t++) EXPECT_EQ(app_timer_count(t), 0) << t;
  EXPECT_TRUE(g_calls_a.empty());
  EXPECT_TRUE(g_calls_b.empty());
}
TEST(Timers, RegisterRemoveTickAndReset) { app_run(timers_body); }

// Timer 3 ticks every 250 ms; timer 7 has no period and never ticks.
std::vector<uint32_t> g_words;
void ticks_body() {
  app_fixture_reset();
  app_timer_init();
  app_timer_register(3, cb_a);
  app_timer_register(7, cb_a);
  dly_tsk(1100);
  g_words = app_drain();
}
TEST(Timers, TimerSevenNeverTicks) {
  app_run(ticks_body, 1200);
  EXPECT_EQ(g_words, (std::vector<uint32_t>{0x000a0003, 0x000a0003, 0x000a0003, 0x000a0003}));
}

// ---- Switching ----

int starts(int id) {
  return static_cast<int>(prints_with("app " + std::to_string(id) + " (" + app_name(id) + ") starts").size());
}
int stops(int id) {
  return static_cast<int>(prints_with("app " + std::to_string(id) + " (" + app_name(id) + ") stops").size());
}
// The recorder current over the Boot Splash, as a start leaves it.
void to_recorder() {
  app_fixture_reset();
  app_timer_init();
  g_store.object[0] = record(APP_PREF_VERSION);
  app_pref_load();
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_fixture_switch_to_recorder();
}

void switching_body() {
  to_recorder();
  ASSERT_EQ(app_current_id(), 16);
  int saves = g_store.saves[0];
  // Stacking a covering dialog saves nothing and stops the recorder; leaving it (down) restarts the
  // recorder and saves.
  app_switch_to(10);
  EXPECT_EQ(app_current_id(), 10);
  EXPECT_EQ(app_table[16]->child, 10);
  EXPECT_EQ(stops(16), 1);
  EXPECT_EQ(g_store.saves[0], saves);
  app_table[10]->switch_to(16);
  EXPECT_EQ(app_current_id(), 16);
  EXPECT_EQ(starts(16), 2);
  EXPECT_EQ(app_table[10]->flags & (APP_STARTED | APP_IDLE), 0u);
  EXPECT_EQ(g_store.saves[0], saves + 1);
  // Switching to the current application does nothing.
  app_switch_to(16);
  EXPECT_EQ(g_store.saves[0], saves + 1);
  // Sideways: saved once. The camcorder recorder is ready once its preview is reported.
  app_switch_to(17);
  EXPECT_EQ(app_current_id(), 17);
  EXPECT_EQ(app_table[17]->previous, 16);
  EXPECT_EQ(g_store.saves[0], saves + 2);
  app_table[17]->on_message(0x00000001u);

  // Busy: the power-off request is put off, stays 12 whatever comes after, and the application is asked
  // to exit; the switcher itself refuses.
  app_table[17]->flags |= APP_BUSY;
  app_switch_to(12);
  EXPECT_EQ(app_current_id(), 17);
  EXPECT_EQ(status_get(S_PENDING_APP), 12u);
  EXPECT_TRUE(printed("app 17 (Recorder) takes 0xf0020001"));
  app_switch_to(20);
  EXPECT_EQ(status_get(S_PENDING_APP), 12u);
  EXPECT_EQ(app_do_switch(20), -1);
  EXPECT_TRUE(printed("Stop running application first!"));
  EXPECT_EQ(app_process_pending_events(), -1);
  app_table[17]->flags &= ~APP_BUSY;
  EXPECT_EQ(app_process_pending_events(), 0);
  EXPECT_EQ(app_current_id(), 12);
  EXPECT_EQ(g_dev.power_offs, 1);
  EXPECT_EQ(status_get(S_PENDING_APP), 0u);
}
// (The power-off application shows its picture for two seconds.)
TEST(Switch, UpSidewaysDeferredAndRefused) { app_run(switching_body, 2500); }

void dropped_body() {
  to_recorder();
  // Not idle and not stacking upward: dropped without a word.
  app_table[16]->flags &= ~APP_IDLE;
  app_switch_to(17);
  EXPECT_EQ(app_current_id(), 16);
  EXPECT_EQ(status_get(S_PENDING_APP), 0u);
  EXPECT_FALSE(printed("app 16 (Recorder) takes 0xf0020001"));
  // A stopped application refuses its words.
  EXPECT_EQ(app_table[17]->on_message(0x1234), -1);
  EXPECT_TRUE(printed("Recorder handles message for other application!"));
  EXPECT_EQ(app_table[1]->on_message(0x1234), -1);
  EXPECT_TRUE(printed("Boot Splash handles message for other application!"));
}
TEST(Switch, RequestOfABusyStackIsDroppedAndStoppedAppsRefuse) { app_run(dropped_body); }

struct mode_case {
  uint32_t type, mode, vin;
  int want;
};
void mode_body() {
  const mode_case cases[] = {{0, 1, 3, 17}, {0, 1, 100, 18}, {1, 1, 3, 16}, {1, 2, 3, 20}, {1, 0, 100, 18},
                             {2, 0, 3, 16}, {2, 3, 100, 0},  {0, 4, 3, 38}, {3, 1, 3, 0},  {1, 3, 3, 27}};
  for (const mode_case& c : cases) {
    app_fixture_reset();
    pref_set(P_APP_TYPE, c.type);
    pref_set(P_SYSTEM_MODE, c.mode);
    status_set(S_VIN_MODE, c.vin);
    status_set(S_THUMB_APP, 27);
    EXPECT_EQ(app_mode_app_id(), c.want) << c.type << " " << c.mode << " " << c.vin;
  }
}
TEST(Switch, ModeApplicationByTypeAndMode) { app_run(mode_body); }

// ---- The loop ----

void lcd_body() {
  for (uint32_t w : {0xfffe0002u, 0xfffe0003u, 0xfffe000cu, 0xfffe000eu, 0xfffe0011u, 0xfffe000au, 0xfffe000fu}) {
    to_recorder();
    app_loop_state.lcd_off = 1;
    g_dev.level[16] = 0;
    app_handle_word(w);
    EXPECT_EQ(g_dev.level[16], 1) << std::hex << w;
    EXPECT_EQ(app_loop_state.lcd_off, 0u);
    char text[48];
    snprintf(text, sizeof text, "app 16 (Recorder) takes 0x%08x", w);
    EXPECT_FALSE(printed(text)) << text;
    EXPECT_EQ(app_timer_count(1), 0) << "the power key did not count a hold";
  }
  to_recorder();
  app_loop_state.lcd_off = 1;
  app_handle_word(0xfffe0001u);
  EXPECT_TRUE(printed("app 16 (Recorder) takes 0xfffe0001"));
}
TEST(Loop, WithTheLightOffTheSevenWordsOnlySwitchItOn) { app_run(lcd_body); }

void beep_body() {
  to_recorder();
  const uint32_t words[] = {0xfffe0001u, 0xfffe0054u, 0xfffe0055u, 0xfffe0056u, 0xfffe0058u, 0xfffe0059u,
                            0xfffe000eu, 0x000a0000u, 0x40060001u, 0xfffea001u, 0xfffe0020u};
  for (uint32_t w : words) app_handle_word(w);
  EXPECT_EQ(g_dev.beeps, (std::vector<uint32_t>{2, 2}));
  pref_set(P_BEEP_OFF, 1);
  app_handle_word(0xfffe0001u);
  EXPECT_EQ(g_dev.beeps.size(), 2u);
}
TEST(Loop, KeyBeepsOnlyForPressesAndUserEvents) { app_run(beep_body); }

// Auto power-off after 1, 3 and 5 minutes of 10-second ticks; a user word restarts the countdown.
void auto_off_body() {
  for (uint32_t setting : {1u, 2u, 3u}) {
    int ticks = setting == 1 ? 6 : setting == 2 ? 18 : 30;
    to_recorder();
    pref_set(P_AUTO_POWER_OFF, setting);
    app_handle_word(0x40060001u);   // any word registers the idle callbacks
    for (int i = 0; i < ticks - 1; i++) app_handle_word(0x000a0000u);
    EXPECT_EQ(app_current_id(), 16) << setting;
    app_handle_word(0xfffe0001u);   // a key: the countdown starts again
    for (int i = 0; i < ticks - 1; i++) app_handle_word(0x000a0000u);
    EXPECT_EQ(app_current_id(), 16) << setting;
    app_handle_word(0x000a0000u);
    EXPECT_EQ(app_current_id(), 12) << setting;
    EXPECT_EQ(g_dev.power_offs, 1) << setting;
  }
}
TEST(Loop, AutoPowerOffAfterOneThreeFiveMinutes) { app_run(auto_off_body, 7000); }

// A recording, whoever started it (the console's `t rec` among them), is no idle time: the camera stays on
// through it however long it runs, and the minutes count again from its end.
void auto_off_recording_body() {
  struct row {
    int32_t state;
    bool records;
  };
  const row rows[] = {{5, true}, {6, true}, {9, true}, {14, true}, {1, false}, {0, false}, {-1, false}};
  for (const row& r : rows) {
    to_recorder();
    pref_set(P_AUTO_POWER_OFF, 2);
    int offs = g_dev.power_offs;
    app_handle_word(0x40060001u);
    g_dev.rec_state = r.state;
    for (int i = 0; i < 17; i++) app_handle_word(0x000a0000u);
    app_handle_word(0x000a0000u);
    EXPECT_EQ(app_current_id(), r.records ? 16 : 12) << "state " << r.state;
    if (!r.records) continue;
    for (int i = 0; i < 100; i++) app_handle_word(0x000a0000u);   // a 17-minute clip
    EXPECT_EQ(app_current_id(), 16) << "state " << r.state;
    g_dev.rec_state = 1;   // stopped: three more minutes, then off
    for (int i = 0; i < 17; i++) app_handle_word(0x000a0000u);
    EXPECT_EQ(app_current_id(), 16) << "state " << r.state;
    app_handle_word(0x000a0000u);
    EXPECT_EQ(app_current_id(), 12) << "state " << r.state;
    EXPECT_EQ(g_dev.power_offs, offs + 1) << "state " << r.state;
  }
}
TEST(Loop, AutoPowerOffWaitsForTheEndOfARecording) { app_run(auto_off_recording_body, 20000); }

// The power key held over two ticks of timer 1 powers off without a release; a short press does not.
void power_key_body() {
  to_recorder();
  int saves = g_store.saves[0];
  app_handle_word(0xfffe000au);
  EXPECT_EQ(app_timer_count(1), 1);
  app_handle_word(0x000a0001u);
  app_handle_word(0x000a0001u);
  app_pump();
  EXPECT_EQ(app_current_id(), 12);
  EXPECT_EQ(g_dev.power_offs, 1);
  EXPECT_EQ(g_store.saves[0], saves + 2);   // the sideways switch and PowerOff's own
  app_handle_word(0xfffea00au);
  EXPECT_EQ(status_get(S_POWER_KEY_TICKS), 0u);

  to_recorder();
  app_handle_word(0xfffe000au);
  app_handle_word(0x000a0001u);
  app_handle_word(0xfffea00au);
  EXPECT_EQ(app_timer_count(1), 0);
  app_pump();
  EXPECT_EQ(app_current_id(), 16);
  EXPECT_EQ(g_dev.power_offs, 0);
}
TEST(Loop, PowerKeyHeldTwoTicksPowersOffAShortPressDoesNot) { app_run(power_key_body, 2500); }

void misc_body() {
  to_recorder();
  app_loop_state.keys_blocked = 1;
  app_handle_word(0xfffe0001u);
  EXPECT_TRUE(printed("busy now, don't handle user button"));
  EXPECT_FALSE(printed("app 16 (Recorder) takes 0xfffe0001"));
  app_loop_state.keys_blocked = 0;
  // The test word twice: the second only clears the test flag.
  app_handle_word(0xfffeff01u);
  EXPECT_EQ(app_current_id(), 17);
  EXPECT_EQ(status_get(S_TEST_MODE), 1u);
  app_handle_word(0xfffeff01u);
  EXPECT_EQ(app_current_id(), 17);
  EXPECT_EQ(status_get(S_TEST_MODE), 0u);
  // A word without a row reaches the application; the timer tick of timer 7 is such a word.
  app_handle_word(0x000a0007u);
  EXPECT_TRUE(printed("app 17 (Recorder) takes 0x000a0007"));
  // Every row is one word or a range, never overlapping another.
  int n = 0;
  const app_dispatch_row* rows = app_dispatch_rows(&n);
  for (int i = 0; i < n; i++) {
    EXPECT_LE(rows[i].from, rows[i].to);
    for (int j = i + 1; j < n; j++)
      EXPECT_TRUE(rows[j].from > rows[i].to || rows[j].to < rows[i].from) << i << " " << j;
  }
}
TEST(Loop, BlockedKeysTestWordsAndForwarding) { app_run(misc_body); }

// ---- Diagnostic pages ----

// Line 50 low for ten ticks of timer 3 with the ladder at a page's value opens that page; one high
// reading restarts the count.
void debug_pages_body() {
  struct page_case {
    uint32_t ladder;
    const char* opens;
    int calibrations;   // saves of the preference default object (0, 1)
  };
  for (const page_case& c : {page_case{375, "app stand-in: diagnostic page: satellites", 0},
                             page_case{575, "app stand-in: diagnostic page: G-sensor", 0},
                             page_case{50, "app stand-in: diagnostic page: G-sensor", 1}}) {
    to_recorder();
    size_t before = prints_with(c.opens).size();
    int saves_before = g_store.saves[1];
    app_timer_register(3, app_debug_page_key_handler);
    g_dev.adc[0] = c.ladder;
    g_dev.level[50] = 0;
    for (int i = 0; i < 9; i++) app_handle_word(0x000a0003u);
    g_dev.level[50] = 1;
    app_handle_word(0x000a0003u);
    g_dev.level[50] = 0;
    for (int i = 0; i < 9; i++) app_handle_word(0x000a0003u);
    EXPECT_EQ(prints_with(c.opens).size(), before) << c.ladder;
    EXPECT_EQ(app_timer_count(3), 1);
    app_handle_word(0x000a0003u);
    EXPECT_EQ(prints_with(c.opens).size(), before + 1) << c.ladder;
    EXPECT_EQ(app_timer_count(3), 2) << "the page's callback beside the key handler";
    EXPECT_EQ(g_store.saves[1] - saves_before, c.calibrations) << c.ladder;
    // The mode key stops the pages.
    app_debug_pages_stop();
    EXPECT_EQ(app_timer_count(3), 0);
  }
}
TEST(Loop, DiagnosticPagesOpenAfterTenLowTicks) { app_run(debug_pages_body); }

// ---- Boot Splash ----

struct splash_case {
  const char* name;
  uint32_t bus_power;
  uint32_t quiet;
  int target;
  bool beeps;
};
class Splash : public testing::TestWithParam<splash_case> {};
splash_case g_splash;
void splash_body() {
  app_fixture_reset();
  app_timer_init();
  g_store.object[0] = record(APP_PREF_VERSION);
  app_pref_load();
  g_dev.bus_power = g_splash.bus_power;
  pref_set(P_QUIET_RESTART, g_splash.quiet);
  app_switch_to(1);
  EXPECT_EQ(app_current_id(), 1);
  EXPECT_EQ(g_dev.transits, (std::vector<std::pair<int32_t, uint32_t>>{{7, 0x20000000u}}));
  // The player's ready word.
  std::vector<uint32_t> queued = app_drain();
  EXPECT_EQ(queued, std::vector<uint32_t>{7});
  app_handle_word(7);
  EXPECT_EQ(app_current_id(), g_splash.target);
  EXPECT_EQ(g_dev.beeps, g_splash.beeps ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
  EXPECT_EQ(pref_get(P_QUIET_RESTART), 0u);
  EXPECT_TRUE(app_boot_done());
  EXPECT_EQ(g_dev.level[16], 1);
}
TEST_P(Splash, EndsInTheRecorderOrMassStorage) {
  g_splash = GetParam();
  app_run(splash_body, 4500);   // mass storage waits a second for a host
}
INSTANTIATE_TEST_SUITE_P(Cases, Splash,
                         testing::Values(splash_case{"recorder", 0, 0, 16, true},
                                         splash_case{"usb_power", 1, 0, 37, true},
                                         splash_case{"quiet_restart", 0, 1, 16, false}),
                         [](const testing::TestParamInfo<splash_case>& i) { return std::string(i.param.name); });

}   // namespace

// A card the socket reports before its driver has identified it (present byte set, flag word bit 0
// clear, partition type still 0) is no card yet: the probe posts nothing and a check says -7, not
// "not formatted" with the card made the active drive; its ready event brings the check later.
void card_not_identified_body() {
  app_fixture_reset();
  app_card_reset();
  status_set(S_ACTIVE_SLOT, 0);
  g_dev.card_d = true;
  g_dev.card.present = 1;
  g_dev.card.flags = 0;
  g_dev.card.total_sectors = 131072;
  g_dev.card.sector_size = 512;
  app_drain();
  app_probe_card_slot(3);
  EXPECT_TRUE(app_drain().empty());
  EXPECT_EQ(app_check_card(3), -7);
  EXPECT_EQ(static_cast<int8_t>(status_get(S_ACTIVE_SLOT)), 0);
  EXPECT_FALSE(printed("NOT FORMATTED !!!"));
  // Identified: the probe posts the slot's insertion and leaves the drive to be chosen.
  g_dev.card.flags = 1;
  app_probe_card_slot(3);
  EXPECT_EQ(app_drain(), std::vector<uint32_t>{0x00010301u});
  EXPECT_EQ(static_cast<int8_t>(status_get(S_ACTIVE_SLOT)), -1);
}
TEST(Cards, ACardNotYetIdentifiedIsNoCard) { app_run(card_not_identified_body); }
