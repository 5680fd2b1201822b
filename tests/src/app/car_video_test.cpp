// The car-video recorder (application 15) on the frame's fakes: it starts recording by itself after
// the five-second countdown on a card above 1.5 GiB with room, and shows the notice instead on a small
// or full card; its recording asks for a movie of its own at each split and runs only its own tick;
// it starts again after every return to preview; while an emergency clip is built the keys that
// would end or leave the recording are refused.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/car/app_rec_main.h"
#include "src/app/car/car_datalog.h"
#include "src/app/car/car_emergency.h"
#include "src/app/car/car_gps.h"
#include "src/app/car/car_gsensor.h"
#include "src/app/car/car_video.h"
#include "src/mw/recorder/rec_mmgr.h"
#include "tests/src/system/system_fixture.h"

namespace {

using transit = std::pair<int32_t, uint32_t>;
constexpr transit PREVIEW{1, 0x30000000u}, MOVIE{5, 0x30000000u};
constexpr uint32_t DELAYED_START = 0xfffe0001u, RECORD = 0xfffe000cu;

app_record& car() { return *app_table[15]; }
bool recording() { return (car().flags & APP_BUSY) && (car().state & REC_PRIV_RECORDING); }

// The card in D: (slot 3) with 'mb' megabytes, of which 'free_kb' are free, the storage ready.
void card(uint32_t mb, int32_t free_kb) {
  status_set(S_ACTIVE_SLOT, 4);
  status_set(S_CARD_STATE, 0x0c);
  status_set(S_STORAGE_STATE, 2);
  g_dev.card_d = true;
  g_dev.card = scardmgr_status{};
  g_dev.card.present = 1;
  g_dev.card.flags = 1;
  g_dev.card.sector_size = 512;
  g_dev.card.total_sectors = mb * 2048;
  g_dev.free_kb = free_kb;
}

// Application 15 started from the splash on that card and told that preview is reached.
void to_preview(uint32_t mb, int32_t free_kb) {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  rec_car_video_reset_all();
  card(mb, free_kb);
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_do_switch(15);
  app_drain();
  g_dev.transits.clear();
  g_dev.recorder.clear();
  g_dev.graphics.clear();
  car().on_message(0x00000001u);
}

// The words the application posted, handed to it as the loop would.
std::vector<uint32_t> hand_over() {
  std::vector<uint32_t> words = app_drain();
  for (uint32_t w : words) car().on_message(w);
  return words;
}

void automatic_start_body() {
  to_preview(4096, 1 << 20);
  rec_car_status.mode = REC_CAR_EMERGENCY_MODE;   // the boot line's interval=5min
  EXPECT_TRUE(car().flags & APP_IDLE);
  EXPECT_FALSE(timer_has(1, gps_icon_tick)) << "no GPS in this application";
  EXPECT_FALSE(timer_has(4, gsensor_monitor)) << "nor the G-sensor";
  // The card is large enough and has room: the delayed start, then the record key.
  EXPECT_EQ(hand_over(), (std::vector<uint32_t>{DELAYED_START, RECORD}));
  EXPECT_TRUE(g_dev.transits.empty()) << "the countdown first";
  EXPECT_EQ(g_dev.strings[603], u"05") << "the countdown's digits";
  for (int s = 4; s >= 1; s--) {
    app_timer_tick(1);
    EXPECT_TRUE(g_dev.transits.empty()) << s;
  }
  app_timer_tick(1);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE}));
  EXPECT_TRUE(recording());
  EXPECT_TRUE(recorder_sent(0xba00200fu, {MMGR_SPLIT_NEW_MOVIE})) << "each clip a movie of its own";
  EXPECT_TRUE(timer_has(1, rec_car_tick));
  EXPECT_FALSE(timer_has(1, gps_log_tick));
  EXPECT_FALSE(timer_has(5, app_loop_space_watch_handler)) << "no loop check";
  EXPECT_EQ(status_get(app_field{0xdf, 1}), 1u);
  EXPECT_EQ(prints_with("***** ff_mkdir D:\\EMERGENCY").size(), 1u) << "the emergency folder at the start";
  // The record key stops it: preview with the wait box; once there it starts again by itself.
  g_dev.transits.clear();
  car().on_message(RECORD);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_FALSE(timer_has(1, rec_car_tick));
  car().on_message(0x00000001u);
  EXPECT_FALSE(recording());
  EXPECT_EQ(hand_over(), (std::vector<uint32_t>{DELAYED_START, RECORD}));
}
TEST(CarVideo, StartsRecordingByItselfAfterTheCountdownAndAgainAfterEveryStop) {
  app_run(automatic_start_body);
  EXPECT_EQ(prints_with("@@@@@@@@@@@@@@@  DemoApp boot to preview  --- ").size(), 1u);
  EXPECT_TRUE(printed("The card capacity is OK, good to go."));
}

// The cards on which it records nothing: the notice instead, nothing posted.
void refused_cards_body() {
  struct row {
    const char* name;
    uint32_t mb;
    int32_t free_kb;
    int notice;
    bool beep;
  };
  for (const row& r :
       {row{"1.5 GiB is too small", 1536, 1 << 20, 9, false}, row{"a large card without room", 4096, 1000, 8, true}}) {
    SCOPED_TRACE(r.name);
    to_preview(r.mb, r.free_kb);
    EXPECT_TRUE(app_drain().empty());
    EXPECT_TRUE(notice_shown(r.notice));
    EXPECT_EQ(g_dev.beeps.empty(), !r.beep);
    EXPECT_FALSE(recording());
  }
}
TEST(CarVideo, ASmallOrFullCardShowsItsNoticeAndRecordsNothing) { app_run(refused_cards_body); }

// While a clip is built: the emergency key, the menu key, the left key and the exit request print
// the refusal and change nothing; the recording goes on.
void building_body() {
  to_preview(4096, 1 << 20);
  hand_over();
  for (int s = 0; s < 5; s++) app_timer_tick(1);
  ASSERT_TRUE(recording());
  rec_car_status.mode = REC_CAR_EMERGENCY_MODE;
  rec_car_video.state = 6;   // the first minute built, the second being recorded
  uint32_t flags = car().flags, priv = car().state;
  g_dev.transits.clear();
  g_dev.recorder.clear();
  for (uint32_t w : {0xfffe000eu, 0xfffe0010u, 0xfffe0002u, 0xf0020001u}) {
    SCOPED_TRACE(w);
    size_t before = prints_with("The emergency record is under processing!!").size();
    car().on_message(w);
    EXPECT_EQ(prints_with("The emergency record is under processing!!").size(), before + 1);
    EXPECT_EQ(car().flags, flags);
    EXPECT_EQ(car().state, priv);
  }
  EXPECT_TRUE(g_dev.transits.empty());
  EXPECT_TRUE(g_dev.recorder.empty()) << "no split asked";
  EXPECT_EQ(app_current_id(), 15);
  // Idle again, the menu key stops the recording.
  rec_car_video.state = 0;
  car().on_message(0xfffe0010u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
}
TEST(CarVideo, WhileAClipIsBuiltTheKeysThatWouldEndTheRecordingAreRefused) { app_run(building_body); }

// The lock mode with the machine's record as at power-on (the lock mode never resets it): nothing is
// being built, the emergency key before the first split marks the two clips for locking, the split
// then starts the locking; the menu key stops the recording.
void lock_mode_body() {
  to_preview(4096, 1 << 20);
  rec_car_status.mode = REC_CAR_LOCK_MODE;
  rec_car_video = rec_car_video_t{};
  hand_over();
  for (int s = 0; s < 5; s++) app_timer_tick(1);
  ASSERT_TRUE(recording());
  car().on_message(0xfffe000eu);
  EXPECT_FALSE(printed("The emergency record is under processing!!"));
  EXPECT_EQ(rec_car_video.lock_remaining, -2) << "before the first split";
  car().on_message(0x40060013u);
  EXPECT_EQ(rec_car_video.lock_remaining, 2);
  EXPECT_TRUE(timer_has(1, rec_car_sensor_lock_file));
  g_dev.transits.clear();
  car().on_message(0xfffe0010u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
}
TEST(CarVideo, InLockModeTheEmergencyKeyLocksAndNothingIsBeingBuilt) { app_run(lock_mode_body); }

// The graphics service's last word of a kind for an object, or {0, 0, 0}.
fake_device::call last_graphics(uint32_t cmd, uintptr_t object) {
  for (auto c = g_dev.graphics.rbegin(); c != g_dev.graphics.rend(); ++c)
    if (c->cmd == cmd && c->a == object) return *c;
  return {0, 0, 0};
}
constexpr uint32_t GFX_POS = 0xB500000Eu, GFX_SIZE = 0xB500000Fu, GFX_BIND = 0xB5000010u, GFX_SHOW = 0xB500000Cu,
                   GFX_HIDE = 0xB500000Du;
// A bar's size and position as the fixture keeps them: width or x high, height or y low.
uintptr_t packed(uint32_t hi, uint32_t lo) { return uintptr_t{hi} << 16 | lo; }

// Shown by the last graphics word sent of it (show or hide).
bool shown_now(uint32_t object) {
  for (auto c = g_dev.graphics.rbegin(); c != g_dev.graphics.rend(); ++c)
    if ((c->cmd == GFX_SHOW || c->cmd == GFX_HIDE) && c->b == object) return c->cmd == GFX_SHOW;
  return false;
}

// A bar's last size and position sent, each as {TV, panel}.
struct bar_geometry {
  uint16_t w[2], h[2], x[2], y[2];
  bool operator==(const bar_geometry&) const = default;
};
bar_geometry last_bar(uint32_t object) {
  bar_geometry g{};
  for (const fake_device::geometry& s : g_dev.geometries) {
    if (s.object != object) continue;
    uint16_t* first = s.cmd == GFX_SIZE ? g.w : g.x;
    uint16_t* second = s.cmd == GFX_SIZE ? g.h : g.y;
    first[0] = s.first[0], first[1] = s.first[1], second[0] = s.second[0], second[1] = s.second[1];
  }
  return g;
}

// The meter on timer 4 with its preference on: the two input levels of the meter channel as the
// middle bars (level -20 is 80 high, 0 the full 120, standing on y 460 of a 960 x 480 screen), the
// other four at the quiet -59; each layout takes the places scaled to its size, in even pixels (the
// TV's 640 x 480: x by 2/3, the panel's 320 x 240: x by 1/3 and y by 1/2); the bars are shown; nothing
// drawn with the preference off; the application's stop removes it and the bars fall back. The
// input's level meter is on while the meter runs (else its levels stay at the quiet -59).
void meter_body() {
  to_preview(4096, 1 << 20);
  EXPECT_FALSE(timer_has(4, rec_audio_meter_tick)) << "the preference off";
  pref_set(P_AUDIO_POWER, 1);
  car().on_message(0x00000001u);
  ASSERT_TRUE(timer_has(4, rec_audio_meter_tick));
  EXPECT_EQ(g_dev.audio_meter, 1) << "the input measures its levels";
  g_dev.audio_levels[0] = -20;
  g_dev.audio_levels[1] = 0;
  g_dev.graphics.clear();
  rec_audio_meter_tick(APP_TIMER_TICK);
  // {object, TV x, panel x, TV height, panel height}; 15 wide: 10 on the TV, 4 on the panel.
  struct bar {
    uint32_t object;
    uint16_t x[2], h[2];
  };
  for (const bar& b : {bar{47, {570, 284}, {80, 40}}, bar{48, {582, 290}, {120, 60}}, bar{49, {556, 278}, {2, 0}},
                       bar{50, {596, 298}, {2, 0}}, bar{51, {542, 270}, {2, 0}}, bar{52, {610, 304}, {2, 0}}}) {
    SCOPED_TRACE(b.object);
    bar_geometry want{{10, 4}, {b.h[0], b.h[1]}, {b.x[0], b.x[1]}, {uint16_t(460 - b.h[0]), uint16_t(230 - b.h[1])}};
    EXPECT_EQ(last_bar(b.object), want);
    EXPECT_TRUE(shown_now(b.object));
  }
  pref_set(P_AUDIO_POWER, 0);
  g_dev.graphics.clear();
  rec_audio_meter_tick(APP_TIMER_TICK);
  EXPECT_TRUE(g_dev.graphics.empty()) << "the meter's preference off";
  g_dev.graphics.clear();
  car().stop();
  EXPECT_FALSE(timer_has(4, rec_audio_meter_tick));
  EXPECT_EQ(g_dev.audio_meter, 0);
  for (uint32_t o = 47; o <= 52; o++) {
    EXPECT_EQ(last_graphics(GFX_SIZE, o).b, packed(10, 2)) << o;
    EXPECT_FALSE(shown_now(o)) << "the removal after the stop's hiding shows nothing";
  }
}
TEST(CarVideo, TheAudioMeterDrawsTheMeterChannelsLevelsAsBarsAndFallsBackWhenRemoved) { app_run(meter_body); }

// The preview's status line (OSD mode 3): with the manual rate the rate-control text on object 61 in
// place of the frame-rate icon, "PCBR  6.0 Mbps" for mode 2 at 60 tenths; with the automatic rate
// control object 61 shows the quality's string and the frame-rate icon is back.
void status_line_body() {
  struct row {
    const char* name;
    uint32_t manual, mode;
    const char16_t* text;   // slot 164, or nullptr: object 61 bound to 158 + quality
  };
  for (const row& r : {row{"manual PCBR", 1, 2, u"PCBR  6.0 Mbps"}, row{"manual VBR", 1, 3, u"VBR  6.0 Mbps"},
                       row{"automatic", 0, 2, nullptr}}) {
    SCOPED_TRACE(r.name);
    to_preview(4096, 1 << 20);
    pref_set(P_RC_SELECT, r.manual);
    pref_set(P_RC_MANUAL_MODE, r.mode);
    pref_set(P_RC_MANUAL_RATE, 60);
    pref_set(P_RC_QMODE, 1);
    g_dev.strings[164].clear();
    g_dev.graphics.clear();
    car().on_message(0x00000001u);
    auto last_of = [](uint32_t object) {
      for (auto c = g_dev.graphics.rbegin(); c != g_dev.graphics.rend(); ++c)
        if ((c->cmd == GFX_SHOW || c->cmd == GFX_HIDE) && c->b == object) return c->cmd;
      return 0u;
    };
    if (r.text) {
      EXPECT_EQ(g_dev.strings[164], r.text);
      EXPECT_EQ(last_graphics(GFX_BIND, 61).b, 164u);
      EXPECT_EQ(last_of(61), GFX_SHOW);
      EXPECT_EQ(last_of(34), GFX_HIDE);
    } else {
      EXPECT_EQ(last_graphics(GFX_BIND, 61).b, 159u) << "the quality's string";
      EXPECT_EQ(last_of(61), GFX_HIDE);
      EXPECT_EQ(last_of(34), GFX_SHOW);
    }
    for (uint32_t o : {32u, 35u, 36u, 37u, 38u}) EXPECT_EQ(last_of(o), GFX_SHOW) << o;
    EXPECT_EQ(last_of(33), r.text ? GFX_HIDE : GFX_SHOW) << "the video quality's letter with the automatic rate only";
  }
}
TEST(CarVideo, ThePreviewsStatusLineShowsTheRateControlTextOrTheFrameRateIcon) { app_run(status_line_body); }

}   // namespace
