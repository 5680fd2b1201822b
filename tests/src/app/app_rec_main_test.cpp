// The car recorder (application 16) on the frame's fakes: what it asks of the recorder and the timers
// at its start, a recording started and stopped by the record key, the recording tick with its light
// and elapsed time, the error stops' notices, and the edge cases of its keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_rec_main.h"
#include "src/app/car/car_clip.h"
#include "src/app/car/car_gps.h"
#include "src/app/car/car_gsensor.h"
#include "src/app/ui/app_osd_text.h"
#include "tests/src/system/system_fixture.h"

namespace {

using transit = std::pair<int32_t, uint32_t>;
constexpr transit PREVIEW{1, 0x30000000u}, MOVIE{5, 0x30000000u}, SILENT_MOVIE{5, 0x30200000u};

app_record& recorder() { return *app_table[16]; }

// The recorder ready in preview on a card with room, the storage ready.
void ready_recorder() {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_do_switch(16);
  recorder().on_message(0x00000001u);
  status_set(S_ACTIVE_SLOT, 4);
  status_set(S_CARD_STATE, 0x0c);
  status_set(S_STORAGE_STATE, 2);
  g_dev.free_kb = 1 << 20;
  g_dev.transits.clear();
  g_dev.recorder.clear();
  g_dev.graphics.clear();
  app_drain();
}

void start_stop_body() {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  EXPECT_EQ(recorder().on_message(0xfffe000cu), -1) << "not started";
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  g_dev.transits.clear();
  app_do_switch(16);
  // The start asks for preview; the car features' ticks run from the start.
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_EQ(status_get(S_REC_READY), 1u);
  EXPECT_TRUE(timer_has(1, gps_icon_tick));
  EXPECT_TRUE(timer_has(4, gsensor_monitor));
  EXPECT_FALSE(recorder().flags & APP_IDLE) << "ready only once preview is reported";
  recorder().on_message(0x00000001u);
  EXPECT_TRUE(recorder().flags & APP_IDLE);
  // A switch away stops it and takes the ticks off.
  app_switch_to(17);
  EXPECT_EQ(app_current_id(), 17);
  EXPECT_FALSE(timer_has(1, gps_icon_tick));
  EXPECT_FALSE(timer_has(4, gsensor_monitor));
}
TEST(RecMain, StartAsksForPreviewAndRunsTheCarTicks) {
  app_run(start_stop_body);
  EXPECT_TRUE(printed("Recorder handles message for other application!"));
  EXPECT_EQ(prints_with("@@@@@@@@@@@@@@@  dravoApp boot to preview  --- ").size(), 1u);
}

void record_body() {
  ready_recorder();
  pref_set(P_LOOP_SEGMENT, 1);
  pref_set(P_GOP0, 0);
  pref_set(P_VIDEO_RESOLUTION, 9);
  recorder().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE}));
  EXPECT_EQ(recorder().flags & (APP_BUSY | APP_LOCKED), APP_BUSY | APP_LOCKED);
  EXPECT_TRUE(recorder().state & REC_PRIV_RECORDING);
  EXPECT_EQ(status_get(S_REC_READY), 3u);
  EXPECT_EQ(status_get(S_RECORDING), 1u);
  EXPECT_EQ(car_clip.recording, 1u) << "the data log reads it";
  EXPECT_TRUE(recorder_sent(0xba002086u, {60})) << "a clip a minute";
  EXPECT_TRUE(recorder_sent(0xba00200fu, {3})) << "a new file at each split";
  EXPECT_TRUE(recorder_sent(APP_REC_GOP, {0, 4, 32, 128}));
  EXPECT_TRUE(timer_has(1, rec_main_tick));
  EXPECT_TRUE(timer_has(5, app_loop_space_watch_handler));
  // 0xfffe0054 never stops a recording.
  g_dev.transits.clear();
  recorder().on_message(0xfffe0054u);
  EXPECT_TRUE(g_dev.transits.empty());
  // The record key stops it: preview with the waiting indicator; a second press while stopping does
  // nothing.
  recorder().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_TRUE(recorder().flags & REC_FLAG_STOPPING);
  EXPECT_FALSE(timer_has(1, rec_main_tick));
  recorder().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits.size(), 1u);
  // Preview reported: the recording is over.
  recorder().on_message(0x00000001u);
  EXPECT_EQ(recorder().flags & (APP_BUSY | APP_LOCKED | REC_FLAG_STOPPING), 0u);
  EXPECT_FALSE(recorder().state & REC_PRIV_RECORDING);
  EXPECT_EQ(status_get(S_RECORDING), 0u);
  EXPECT_EQ(car_clip.recording, 0u);
  // Without a card's room: beep 4, notice 8, nothing recorded.
  g_dev.free_kb = 100;
  g_dev.transits.clear();
  g_dev.graphics.clear();
  recorder().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_TRUE(notice_shown(8));
  EXPECT_FALSE(recorder().flags & APP_BUSY);
  // A protected card: notice 7.
  g_dev.free_kb = 1 << 20;
  status_set(S_CARD_WRITE_PROTECTED, 1);
  g_dev.graphics.clear();
  recorder().on_message(0xfffe000cu);
  EXPECT_TRUE(notice_shown(7));
  EXPECT_FALSE(recorder().flags & APP_BUSY);
}
TEST(RecMain, RecordKeyStartsAndStopsAMovie) { app_run(record_body); }

void power_key_body() {
  // The power key stops a recording and asks the loop to finish the power-off.
  ready_recorder();
  recorder().on_message(0xfffe000cu);
  recorder().on_message(0xfffe0011u);
  EXPECT_EQ(status_get(app_field{0xe8, 1}), 1u);
  // With motion detection on it starts none.
  ready_recorder();
  pref_set(P_MOTION_DETECT, 1);
  recorder().on_message(0xfffe0011u);
  EXPECT_TRUE(g_dev.transits.empty());
  // 0xfffe0055 starts none either.
  ready_recorder();
  recorder().on_message(0xfffe0055u);
  EXPECT_TRUE(g_dev.transits.empty());
  // 0xfffe0054 (motion) starts one.
  recorder().on_message(0xfffe0054u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE}));
}
TEST(RecMain, PowerKeyAndMotionTriggerEdges) { app_run(power_key_body); }

// The card of a recorder in preview still being checked (storage state 1) when the record key comes.
void checking_card() {
  ready_recorder();
  g_dev.card_d = true;
  g_dev.card.present = 1;
  g_dev.card.flags = 1;
  g_dev.card.mbr_type = 0x0c;
  status_set(S_STORAGE_STATE, 1);
}

// The record key pressed during the card's check is kept and starts the recording once the storage
// is ready (pressed twice, still one recording); taken out with the card, or pressed with no card
// being checked, it starts nothing later.
void held_key_body() {
  checking_card();
  recorder().on_message(0xfffe000cu);
  recorder().on_message(0xfffe000cu);
  EXPECT_TRUE(g_dev.transits.empty());
  EXPECT_TRUE(printed("REC: record key held until the card is ready"));
  recorder().on_message(0x4006000eu);
  app_pump();
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE}));
  EXPECT_TRUE(recorder().state & REC_PRIV_RECORDING);

  struct after_key {
    const char* what;
    uint32_t storage_state;
    uint32_t between;   // a word handled between the key and the storage's ready event
  };
  for (const after_key& c : {after_key{"card removed", 1, 0xf0010001u}, after_key{"storage failed", 1, 0x4006000cu},
                             after_key{"no card being checked", 0, 0}}) {
    SCOPED_TRACE(c.what);
    checking_card();
    status_set(S_STORAGE_STATE, c.storage_state);
    recorder().on_message(0xfffe000cu);
    if (c.between) recorder().on_message(c.between);
    status_set(S_STORAGE_STATE, 1);
    recorder().on_message(0x4006000eu);
    app_pump();
    EXPECT_EQ(std::count(g_dev.transits.begin(), g_dev.transits.end(), MOVIE), 0);
    EXPECT_FALSE(recorder().state & REC_PRIV_RECORDING);
  }
}
TEST(RecMain, ARecordKeyDuringTheCardsCheckRecordsOnceTheCardIsReady) { app_run(held_key_body); }

// Once the console holds the recorder (t rec), its reports and the record keys are the console's: the
// car recorder asks nothing, changes no state and its loop check deletes nothing; a split or an
// error of the console's recording saves nothing and stops nothing.
void console_body() {
  ready_recorder();
  pref_set(P_LOOP_SEGMENT, 1);
  status_set(S_REC_BITRATE, 9);
  g_dev.free_kb = 1024;   // short of room: the loop check would ask for a recycle
  g_dev.console_holds = 1;
  uint32_t flags = recorder().flags, priv = recorder().state;
  for (uint32_t w : {0xfffe000cu, 0x00000001u, 0x40060013u, 0x40060003u, 0x4006000cu, 0xfffe0054u, 0xfffe000eu}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(recorder().on_message(w), 0);
    EXPECT_EQ(recorder().flags, flags);
    EXPECT_EQ(recorder().state, priv);
  }
  EXPECT_TRUE(g_dev.transits.empty());
  EXPECT_TRUE(g_dev.recorder.empty());
  EXPECT_EQ(status_get(S_AUTO_RECORD_REQUEST), 0u) << "no restart of recording asked of the main loop";
  app_loop_space_watch_handler(APP_TIMER_TICK);
  app_loop_space_watch_handler(APP_TIMER_TICK);
  EXPECT_TRUE(app_drain().empty()) << "no recycle of the console's clips";
  // Without the console the same check asks for one.
  g_dev.console_holds = 0;
  app_loop_space_watch_handler(APP_TIMER_TICK);
  EXPECT_EQ(app_drain(), std::vector<uint32_t>{HMSG_LOOP_RECYCLE});
}
TEST(RecMain, TheConsolesRecorderIsLeftAlone) { app_run(console_body); }

void tick_body() {
  struct row {
    uint32_t step;
    int timer;
    uint32_t per_tick;
    transit asked;
  };
  for (row r :
       {row{0, 1, 1, MOVIE}, row{1, 1, 1, SILENT_MOVIE}, row{2, 5, 5, SILENT_MOVIE}, row{3, 6, 30, SILENT_MOVIE}}) {
    ready_recorder();
    pref_set(app_field{0x11, 1}, r.step);
    recorder().on_message(0xfffe000cu);
    EXPECT_EQ(g_dev.transits, (std::vector<transit>{r.asked})) << r.step;
    EXPECT_TRUE(timer_has(r.timer, rec_main_tick)) << r.step;
    // The light toggles on each tick, the elapsed time advances by the step.
    std::vector<uint16_t> light;
    for (int i = 0; i < 4; i++) {
      rec_main_tick(APP_TIMER_TICK);
      light.push_back(g_dev.level[13]);
    }
    EXPECT_EQ(light, (std::vector<uint16_t>{1, 0, 1, 0})) << r.step;
    EXPECT_EQ(rec_main_state.elapsed_total, 4 * r.per_tick) << r.step;
    EXPECT_EQ(g_dev.strings[14], r.step == 3 ? u"000:02:00" : r.step == 2 ? u"000:00:20" : u"000:00:04");
    EXPECT_TRUE(app_drain().empty());
    // Ten hours stop the recording and set the card-full preference.
    rec_main_state.elapsed_total = 36000 - r.per_tick;
    rec_main_tick(APP_TIMER_TICK);
    EXPECT_EQ(app_drain(), (std::vector<uint32_t>{0xfffe0055u, 0x00120018u})) << r.step;
    EXPECT_EQ(pref_get(P_QUIET_RESTART), 1u);
  }
  // A split starts the clip's seconds again; the G-sensor's lock shows the lock icon.
  ready_recorder();
  recorder().on_message(0xfffe000cu);
  rec_main_tick(APP_TIMER_TICK);
  rec_main_tick(APP_TIMER_TICK);
  EXPECT_EQ(car_clip.elapsed_clip, 2u);
  recorder().on_message(0x40060013u);
  EXPECT_EQ(car_clip.elapsed_clip, 0u);
  EXPECT_EQ(rec_main_state.elapsed_total, 2u);
  car_clip.clip_locked = 1;
  g_dev.graphics.clear();
  rec_main_tick(APP_TIMER_TICK);
  EXPECT_TRUE((std::find(g_dev.graphics.begin(), g_dev.graphics.end(), fake_device::call{0xB500000Cu, 0, 491}) !=
               g_dev.graphics.end()));
  // Its removal leaves line 13 an output, the tick does nothing outside a recording.
  recorder().on_message(0xfffe000cu);
  recorder().on_message(0x00000001u);
  uint32_t before = rec_main_state.elapsed_total;
  rec_main_tick(APP_TIMER_TICK);
  EXPECT_EQ(rec_main_state.elapsed_total, before);
}
TEST(RecMain, RecordingTickLightElapsedTimeAndTheTenHourLimit) { app_run(tick_body); }

void errors_body() {
  struct row {
    uint32_t word;
    int notice;
  };
  for (row r :
       {row{0x40060003u, 8}, row{0x40060004u, 5}, row{0x40060009u, 3}, row{0x4006000au, 3}, row{0x40060011u, 4}}) {
    ready_recorder();
    // Not busy: nothing.
    recorder().on_message(r.word);
    EXPECT_TRUE(g_dev.transits.empty()) << std::hex << r.word;
    recorder().on_message(0xfffe000cu);
    g_dev.transits.clear();
    g_dev.beeps.clear();
    g_dev.graphics.clear();
    recorder().on_message(r.word);
    EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW})) << std::hex << r.word;
    EXPECT_EQ(status_get(S_AUTO_RECORD_REQUEST), 1u) << "the loop records again";
    EXPECT_TRUE(notice_shown(r.notice)) << std::hex << r.word;
    EXPECT_FALSE(timer_has(1, rec_main_tick));
    recorder().on_message(0x00000001u);
    EXPECT_FALSE(recorder().flags & APP_BUSY);
  }
  // The storage failure: stopped and notice 6 while the card is there.
  ready_recorder();
  recorder().on_message(0xfffe000cu);
  g_dev.transits.clear();
  recorder().on_message(0x4006000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_TRUE(recorder().flags & REC_FLAG_STORAGE_ERROR);
  EXPECT_TRUE(notice_shown(6));
  // The recorder reports one failure twice, the second with the preview, once the clip has stopped: the
  // main loop's restart posts one record key (a second would stop the clip the first starts).
  ready_recorder();
  pref_set(P_LOOP_SEGMENT, 1);
  recorder().on_message(0xfffe000cu);
  app_handle_word(0x4006000cu);
  app_handle_word(0x00000001u);
  app_handle_word(0x4006000cu);
  EXPECT_FALSE(recorder().flags & APP_BUSY);
  std::vector<uint32_t> posted = app_drain();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), 0xfffe000cu), 1) << "the loop's restart";
  for (uint32_t w : posted) app_handle_word(w);
  posted = app_drain();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), 0xfffe000cu), 0) << "and no second one";
  EXPECT_TRUE(recorder().state & REC_PRIV_RECORDING) << "the loop's next clip records";
}
TEST(RecMain, ErrorStopsShowTheirNoticeAndRecordAgain) {
  app_run(errors_body);
  EXPECT_TRUE(printed("REC: RUNOUT MEMORY"));
  EXPECT_TRUE(printed("REC: DCF CREATE FAIL"));
  EXPECT_TRUE(printed("REC: REACH FILE_LIMIT"));
  EXPECT_TRUE(printed("REC: STORAGE IO ERROR"));
}

void light_body() {
  ready_recorder();
  g_dev.level[12] = 0;
  recorder().on_message(0xfffe0051u);
  EXPECT_EQ(g_dev.level[12], 1);
  EXPECT_EQ(status_get(S_E1), 1u);
  for (int i = 0; i < 15; i++) rec_main_light_tick(APP_TIMER_TICK);
  EXPECT_EQ(g_dev.level[12], 1) << "on for 15 ticks";
  rec_main_light_tick(APP_TIMER_TICK);
  EXPECT_EQ(g_dev.level[12], 0) << "off at the 16th";
  EXPECT_EQ(status_get(S_E1), 0u);
  EXPECT_FALSE(timer_has(1, rec_main_light_tick));
  // A still armed and ready: the photo key captures it, object 40 hidden meanwhile; the card's icon
  // (483) stays as the card status left it.
  recorder().state |= REC_PRIV_STILL_ARMED | REC_PRIV_STILL_READY;
  app_fixture_clear_calls();
  recorder().on_message(0xfffe000eu);
  EXPECT_EQ(g_dev.transits, (std::vector<std::pair<int32_t, uint32_t>>{{4, 0x30820000u}}));
  EXPECT_TRUE(graphics_sent({0xB500000Du, 0, 40}));
  EXPECT_FALSE(graphics_sent({0xB500000Cu, 0, 40}));
  EXPECT_FALSE(graphics_sent({0xB500000Du, 0, 483}));
  EXPECT_EQ(app_current_id(), 16);
  // Photo key in preview: the photo capturer.
  ready_recorder();
  recorder().on_message(0xfffe000eu);
  EXPECT_EQ(app_current_id(), 20);
}
TEST(RecMain, WhiteLightOffAfterSixteenTicksPhotoKeySwitches) { app_run(light_body); }

// The automatic night mode by the clock's hour against the window (19 to 10 by default): night at or
// after the evening hour or before the morning one. Each row: the mode, the hour, then what the OSD's
// redraw (OSD mode 3 of the preview) leaves: the scene byte (pref 0x42, sent in the AE options), the
// icon on object 488 (0 hidden) and the exposure gain sent (the stored bias 9 is +1 EV, 2048;
// anti-glare -1.3 EV, 406).
void night_body() {
  ready_recorder();
  struct row {
    uint32_t mode;
    int hour;
    uint32_t scene;
    uintptr_t icon;
    int32_t gain;
  };
  const row rows[] = {
      {1, 19, 1, 212, 2048}, {1, 9, 1, 212, 2048}, {1, 10, 0, 0, 2048}, {1, 18, 0, 0, 2048},
      {2, 23, 0, 139, 406},  {2, 12, 0, 0, 2048},  {0, 22, 0, 0, 2048},
  };
  for (const row& r : rows) {
    pref_set(P_NIGHT_MODE, r.mode);
    pref_set(P_AE_BIAS, 9);
    pref_set(P_AE_MODE, r.mode == 0 ? 1 : 0);
    g_dev.clock.hour = r.hour;
    g_dev.graphics.clear();
    g_dev.image.clear();
    recorder().on_message(0x00000001u);
    EXPECT_EQ(pref_get(P_AE_MODE), r.scene) << r.mode << " at " << r.hour;
    EXPECT_EQ(g_dev.ae_control[0], r.scene) << "the scene in the AE options: " << r.mode << " at " << r.hour;
    bool shown = std::find(g_dev.graphics.begin(), g_dev.graphics.end(), fake_device::call{0xB5000012u, 488, r.icon}) !=
                 g_dev.graphics.end();
    if (r.icon) {
      EXPECT_TRUE(shown) << r.mode << " at " << r.hour;
    } else {
      EXPECT_NE(std::find(g_dev.graphics.begin(), g_dev.graphics.end(), fake_device::call{0xB500000Du, 0, 488}),
                g_dev.graphics.end())
          << r.mode << " at " << r.hour;
    }
    auto bias = std::find_if(g_dev.image.begin(), g_dev.image.end(),
                             [](const fake_device::call& c) { return c.cmd == 0xB6000861u; });
    ASSERT_NE(bias, g_dev.image.end()) << r.mode << " at " << r.hour;
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(bias->a)), r.gain) << r.mode << " at " << r.hour;
  }
  // The tick of the anti-glare mode acts once at each change: a second night tick sends nothing.
  pref_set(P_NIGHT_MODE, 2);
  app_night_mode_reset();
  g_dev.clock.hour = 21;
  app_night_mode_tick(APP_TIMER_TICK);
  g_dev.image.clear();
  app_night_mode_tick(APP_TIMER_TICK);
  EXPECT_TRUE(g_dev.image.empty());
  g_dev.clock.hour = 11;
  app_night_mode_tick(APP_TIMER_TICK);
  ASSERT_EQ(g_dev.image.size(), 3u) << "the day's AE options and bias back";
  EXPECT_EQ(g_dev.image[1].cmd, 0xB6000858u);
  EXPECT_EQ(g_dev.image[2].cmd, 0xB6000861u);
  // Outside the recorder and the photo capturer only the icon is hidden.
  app_do_switch(53);
  g_dev.image.clear();
  g_dev.graphics.clear();
  g_dev.clock.hour = 22;
  app_night_mode_tick(APP_TIMER_TICK);
  EXPECT_TRUE(g_dev.image.empty());
  EXPECT_EQ(g_dev.graphics, (std::vector<fake_device::call>{{0xB500000Du, 0, 488}}));
}
TEST(RecMain, TheNightModeFollowsTheClocksHourAgainstTheWindow) { app_run(night_body); }

}   // namespace
