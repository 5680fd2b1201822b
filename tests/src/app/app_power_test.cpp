// The application's power and device services on a kernel: battery levels from ADC channel 3 by
// tables of readings, the battery and charging icons as the graphics commands sent, the low-battery
// power-off, the record start on power, the recording kept after power loss, the LED light and the
// TV-out line monitor.
#include <gtest/gtest.h>

#include <vector>

#include "app_fixture.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "tests/src/system/system_fixture.h"

namespace {

constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BITMAP = 0xB5000012u;
using call = fake_device::call;

void on_recorder() {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_fixture_switch_to_recorder();
  status_set(S_ACTIVE_SLOT, 4);
  status_set(S_CARD_STATE, 0x0c);
  app_drain();
  g_dev.graphics.clear();
}

// The bitmaps set on an object, in order.
std::vector<uintptr_t> bitmaps(int id) {
  std::vector<uintptr_t> out;
  for (const call& c : g_dev.graphics)
    if (c.cmd == BITMAP && c.a == static_cast<uintptr_t>(id)) out.push_back(c.b);
  return out;
}
bool shown_last(int id) {
  bool shown = false;
  for (const call& c : g_dev.graphics)
    if ((c.cmd == SHOW || c.cmd == HIDE) && c.b == static_cast<uintptr_t>(id)) shown = c.cmd == SHOW;
  return shown;
}

// ---- Battery levels ----

struct band_case {
  uint32_t type, reading;
  int level;
};
const band_case BANDS[] = {
    {0, 0, 0},   {0, 720, 0},  {0, 721, 1},  {0, 741, 1}, {0, 742, 2}, {0, 759, 2}, {0, 760, 3},
    {0, 774, 3}, {0, 775, 4},  {0, 1023, 4}, {1, 860, 0}, {1, 861, 1}, {1, 915, 1}, {1, 916, 2},
    {1, 971, 3}, {1, 1021, 3}, {1, 1022, 4}, {7, 720, 0}, {7, 721, 1},   // a type past the table: type 0
};
void bands_body() {
  on_recorder();
  status_set(S_USB_POWER, 1);
  for (const band_case& c : BANDS) {
    pref_set(P_BATTERY_TYPE, c.type);
    EXPECT_EQ(app_battery_level_of(c.reading), c.level) << c.type << " " << c.reading;
  }
}
TEST(Battery, LevelIsTheBandHoldingTheReading) { app_run(bands_body); }

// Readings 720, 721, 774, 775: the stored level changes only on the third equal sample, and the icon
// of object 30 every fifth tick shows the stored level.
void third_sample_body() {
  on_recorder();
  pref_set(P_POWER_SOURCE, 2);
  status_set(S_USB_POWER, 1);   // no low-battery power-off while the levels are walked
  struct step {
    uint32_t reading;
    uint32_t level;   // the stored level expected after the third sample
    uintptr_t bitmap;
  };
  for (step s : {step{721, 1, 0x57}, step{774, 3, 0x53}, step{775, 4, 0x54}, step{720, 0, 0x57}}) {
    uint32_t before = pref_get(P_BATTERY_LEVEL);
    g_dev.adc[3] = s.reading;
    g_dev.graphics.clear();
    app_battery_timer_handler(APP_TIMER_TICK);
    app_battery_timer_handler(APP_TIMER_TICK);
    EXPECT_EQ(pref_get(P_BATTERY_LEVEL), before) << s.reading << ": two samples change nothing";
    app_battery_timer_handler(APP_TIMER_TICK);
    EXPECT_EQ(pref_get(P_BATTERY_LEVEL), s.level) << s.reading;
    app_battery_timer_handler(APP_TIMER_TICK);
    app_battery_timer_handler(APP_TIMER_TICK);
    EXPECT_EQ(bitmaps(30), std::vector<uintptr_t>{s.bitmap}) << s.reading << ": the fifth tick sets the icon";
    EXPECT_TRUE(shown_last(30));
  }
  // A USB class or the mass-storage application hides it.
  g_dev.usb_class = 1;
  for (int i = 0; i < 5; i++) app_battery_timer_handler(APP_TIMER_TICK);
  EXPECT_FALSE(shown_last(30));
}
TEST(Battery, StoredLevelChangesOnTheThirdEqualSampleAndTheIconFollows) { app_run(third_sample_body); }

// The stored level empty and no USB power: six more samples blink the warning and post the power-off.
void low_battery_body() {
  on_recorder();
  pref_set(P_POWER_SOURCE, 2);
  pref_set(P_BATTERY_LEVEL, 0);
  g_dev.adc[3] = 700;
  app_read_battery_level();   // the low state starts
  EXPECT_TRUE(printed("app stand-in: app_rec_pre_power_off"));
  std::vector<bool> shown;
  for (int i = 0; i < 5; i++) {
    g_dev.graphics.clear();
    app_read_battery_level();
    shown.push_back(shown_last(66));
    EXPECT_TRUE(app_drain().empty()) << i;
  }
  EXPECT_EQ(shown, (std::vector<bool>{true, false, true, false, true}));
  // Its colour pair goes to the graphics service by address (foreground 0x21, background 0x0f).
  EXPECT_EQ(g_dev.graphics.front(), (call{0xB5000013u, 66, 0x21 << 8 | 0x0f}));
  app_read_battery_level();
  EXPECT_EQ(app_drain(), std::vector<uint32_t>{0xfffe0057u});
}
TEST(Battery, LowBatteryBlinksAndPowersOffAfterSixSamples) { app_run(low_battery_body); }

void external_power_body() {
  on_recorder();
  pref_set(P_POWER_SOURCE, 1);
  app_timer_register(1, app_battery_timer_handler);
  app_battery_timer_handler(APP_TIMER_TICK);
  EXPECT_EQ(app_timer_count(1), 0) << "it removes itself";
  EXPECT_EQ(bitmaps(30), std::vector<uintptr_t>{0x73});
  EXPECT_TRUE(shown_last(30));
}
TEST(Battery, ExternalPowerShowsThePowerIcon) { app_run(external_power_body); }

void charge_body() {
  on_recorder();
  g_dev.adc[3] = 800;
  for (int i = 0; i < 5; i++) app_charge_indicator_handler(APP_TIMER_TICK);
  EXPECT_EQ(bitmaps(30), (std::vector<uintptr_t>{0x51, 0x52, 0x53, 0x54, 0x51}));
  g_dev.graphics.clear();
  g_dev.adc[3] = 821;
  app_charge_indicator_handler(APP_TIMER_TICK);
  EXPECT_EQ(bitmaps(30), std::vector<uintptr_t>{0x54}) << "full";
  EXPECT_TRUE(shown_last(30));
  app_do_switch(53);
  app_charge_indicator_handler(APP_TIMER_TICK);
  EXPECT_FALSE(shown_last(30));
}
TEST(Battery, ChargingStepsItsFourBitmapsUntilFull) { app_run(charge_body); }

// ---- Power ----

void auto_record_body() {
  struct row {
    const char* name;
    void (*change)();
    bool posts;
  };
  const row rows[] = {
      {"all met", [] {}, true},
      {"no USB power", [] { status_set(S_USB_POWER, 0); }, false},
      {"internal drive", [] { status_set(S_ACTIVE_SLOT, 1); }, false},
      {"motion detection", [] { pref_set(P_MOTION_DETECT, 1); }, false},
      {"a USB class", [] { g_dev.usb_class = 1; }, false},
      {"storage lent", [] { status_set(S_STORAGE_STATE, 1); }, false},
  };
  for (const row& r : rows) {
    on_recorder();
    pref_set(P_POWER_ON_RECORD, 1);
    status_set(S_USB_POWER, 1);
    status_set(S_STORAGE_STATE, 2);
    status_set(S_USB_STATE, 2);
    app_loop_state.card_inserted = 1;
    r.change();
    app_timer_register(1, app_auto_record_on_power_handler);
    app_auto_record_on_power_handler(APP_TIMER_TICK);
    EXPECT_EQ(app_drain(), r.posts ? std::vector<uint32_t>{0xfffe000cu} : std::vector<uint32_t>{}) << r.name;
    EXPECT_EQ(app_timer_count(1), r.posts ? 0 : 1) << r.name;
  }
  pref_set(P_POWER_ON_RECORD, 0);
  app_auto_record_on_power_handler(APP_TIMER_TICK);
  EXPECT_EQ(app_timer_count(1), 0) << "off: it removes itself";
}
TEST(Power, RecordStartOnPowerOnlyWhenEverythingIsReady) { app_run(auto_record_body); }

// After USB power is lost the recording goes on 10, 20, 30 or 60 s, then the camera powers off; a
// camera that was not recording is asked to record.
void power_loss_body() {
  for (uint32_t delay : {1u, 2u, 3u, 4u}) {
    int ticks = delay == 1 ? 11 : delay == 2 ? 21 : delay == 3 ? 31 : 61;
    on_recorder();
    pref_set(P_POWER_OFF_DELAY, delay);
    app_loop_state.card_inserted = 1;
    app_timer_register(1, app_power_loss_delay_handler);
    app_power_loss_delay_handler(APP_TIMER_TICK);
    EXPECT_EQ(app_drain(), std::vector<uint32_t>{0xfffe000cu}) << delay;
    status_set(S_RECORDING, 1);
    for (int i = 0; i < ticks - 1; i++) app_power_loss_delay_handler(APP_TIMER_TICK);
    EXPECT_EQ(app_current_id(), 16) << delay;
    app_power_loss_delay_handler(APP_TIMER_TICK);
    EXPECT_EQ(app_current_id(), 12) << delay;
    EXPECT_EQ(status_get(S_POWER_KEY_TICKS), 2u);
  }
  on_recorder();
  pref_set(P_POWER_OFF_DELAY, 2);
  status_set(S_USB_POWER, 1);
  app_timer_register(1, app_power_loss_delay_handler);
  app_power_loss_delay_handler(APP_TIMER_TICK);
  EXPECT_EQ(app_timer_count(1), 0) << "power back: it stops";
  EXPECT_EQ(app_current_id(), 16);
  pref_set(P_POWER_OFF_DELAY, 0);
  app_timer_register(1, app_power_loss_delay_handler);
  app_power_loss_delay_handler(APP_TIMER_TICK);
  EXPECT_EQ(app_current_id(), 12) << "no delay: at once";
}
TEST(Power, RecordingKeptAfterPowerLossForTheChosenDelay) { app_run(power_loss_body, 20000); }

// ---- LED light ----

void led_auto_body() {
  on_recorder();
  pref_set(P_FLASHLIGHT, 1);
  g_dev.level[40] = 0;
  std::vector<uint16_t> line;
  for (int32_t b : {129, 128, 150, 180, 181, 129, 128, -1}) {
    g_dev.brightness = b;
    app_led_light_auto();
    line.push_back(g_dev.level[40]);
  }
  EXPECT_EQ(line, (std::vector<uint16_t>{0, 1, 1, 1, 0, 0, 1, 1}));
}
TEST(Led, AutomaticLightOnAt128AndOffAbove180) { app_run(led_auto_body); }

void led_cycle_body() {
  on_recorder();
  status_set(S_USB_POWER, 0);
  pref_set(P_BATTERY_LEVEL, 4);
  std::vector<uint32_t> values;
  std::vector<uint16_t> line;
  for (int i = 0; i < 4; i++) {
    app_cycle_led_light();
    values.push_back(pref_get(P_FLASHLIGHT));
    line.push_back(g_dev.level[40]);
    EXPECT_EQ(pref_get(P_FLASHLIGHT_SAVED), pref_get(P_FLASHLIGHT));
  }
  EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 0, 1}));
  EXPECT_EQ(line[1], 1) << "2: on";
  EXPECT_EQ(line[2], 0) << "0: off";
  EXPECT_EQ(bitmaps(31), (std::vector<uintptr_t>{0x81, 0x80, 0x82, 0x81}));
  // Battery level 2 without USB power: off, whatever it was.
  pref_set(P_BATTERY_LEVEL, 2);
  app_cycle_led_light();
  EXPECT_EQ(pref_get(P_FLASHLIGHT), 0u);
  EXPECT_EQ(g_dev.level[40], 0);
}
TEST(Led, CycleOffAutoOnAndALowBatteryKeepsItOff) { app_run(led_cycle_body); }

// ---- TV-out line monitor ----

void monitor_body() {
  on_recorder();
  g_dev.level[41] = 0;
  ASSERT_EQ(app_gpio_monitor_init(), 0);
  dly_tsk(500);
  EXPECT_TRUE(app_drain().empty()) << "low at start: nothing to report";
  g_dev.level[41] = 1;
  dly_tsk(80);   // two samples at most
  g_dev.level[41] = 0;
  dly_tsk(500);
  EXPECT_TRUE(app_drain().empty()) << "two high samples are no plug";
  g_dev.level[41] = 1;
  dly_tsk(500);
  EXPECT_EQ(app_drain(), std::vector<uint32_t>{0x0012000eu});
  g_dev.level[41] = 0;
  dly_tsk(500);
  EXPECT_EQ(app_drain(), std::vector<uint32_t>{0x0012000fu});
  app_gpio_monitor_stop();
  // A line high at start (the board's pull-up) is the state at start: nothing is posted for it.
  g_dev.level[41] = 1;
  ASSERT_EQ(app_gpio_monitor_init(), 0);
  dly_tsk(500);
  EXPECT_TRUE(app_drain().empty());
  g_dev.level[41] = 0;
  dly_tsk(500);
  EXPECT_EQ(app_drain(), std::vector<uint32_t>{0x0012000fu});
  app_gpio_monitor_stop();
}
TEST(TvOutLine, ThreeEqualSamplesReportAChange) { app_run(monitor_body, 5000); }

void volume_body() {
  on_recorder();
  for (int v : {-3, 0, 40, 64, 65, 1000}) app_set_volume(v);
  EXPECT_EQ(g_dev.volumes, (std::vector<uint32_t>{0, 0, 40, 64, 64, 64}));
  EXPECT_EQ(pref_get(P_VOLUME), 64u);
}
TEST(Volume, ClampedToZeroToSixtyFour) { app_run(volume_body); }

}   // namespace

// ---- Audio output route ----

// The route by what is plugged in, in the order the checks take; without keep_input the input mode
// goes back to the table's and the sub-mode and output mode are cleared.
void audio_route_body() {
  struct row {
    const char* name;
    uint32_t hdmi, vout_type, hdmi_mode, av_out, jack, route, speaker;
    uint32_t expect;
  };
  const row rows[] = {
      {"nothing", 0, 0, 0, 0, 0, 0, 0, 1},         {"hdmi mode 1", 1, 2, 1, 0, 0, 0, 0, 8},
      {"hdmi mode 2", 1, 2, 2, 1, 1, 3, 1, 7},     {"hdmi not the output", 1, 0, 1, 0, 0, 0, 0, 7},
      {"tv line", 0, 0, 0, 1, 1, 2, 1, 4},         {"jack route 3", 0, 0, 0, 0, 1, 3, 1, 4},
      {"speaker", 0, 0, 0, 0, 1, 2, 1, 2},         {"jack route 2", 0, 0, 0, 0, 1, 2, 0, 2},
      {"route 2 no jack", 0, 0, 0, 0, 0, 2, 0, 1},
  };
  for (const row& r : rows) {
    app_fixture_reset();
    status_set(S_HDMI_PLUGIN_FLAG, r.hdmi);
    status_set(S_VOUT_TYPE, r.vout_type);
    status_set(S_HDMI_MODE, r.hdmi_mode);
    status_set(S_AV_OUT_FLAG, r.av_out);
    status_set(S_AUDIO_JACK_FLAG, r.jack);
    status_set(S_AUDIO_ROUTE, r.route);
    status_set(S_SPEAKER_ROUTE, r.speaker);
    status_set(S_VIN_MODE, 7);
    status_set(S_VIN_SUBMODE, 1);
    status_set(S_VOUT_MODE, 5);
    app_apply_audio_route(1);
    EXPECT_EQ(status_get(S_VIN_MODE), 7u) << r.name;
    app_set_audio_route();
    EXPECT_EQ(g_dev.audio_routes, (std::vector<uint32_t>{r.expect, r.expect})) << r.name;
  }
  app_build_video_mode_table();
  app_apply_audio_route(0);
  EXPECT_EQ(status_get(S_VIN_MODE), app_video_mode_table[2]);
  EXPECT_EQ(status_get(S_VIN_SUBMODE), 0u);
  EXPECT_EQ(status_get(S_VOUT_MODE), 0u);
}
TEST(AudioRoute, ByWhatIsPluggedIn) { app_run(audio_route_body); }
