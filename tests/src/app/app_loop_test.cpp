// Loop recording's free-space watch, the motion detection of a parked car and the idle key, on a kernel
// with the application queue: tables of free space, bit rates and AE statistics against the words posted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "board_prints.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "tests/src/system/system_fixture.h"

namespace {

void recorder_on_card() {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();   // the fixture's store is empty: the built-in default
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_fixture_switch_to_recorder();
  status_set(S_ACTIVE_SLOT, 4);   // the SD card, D:
  status_set(S_CARD_STATE, 0x0c);
  app_drain();
}

// A printed line holding the text (the loop's lines begin with a line feed of their own).
bool printed_within(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

int count(const std::vector<uint32_t>& words, uint32_t w) {
  int n = 0;
  for (uint32_t x : words) n += x == w;
  return n;
}

// ---- Free-space watch ----

struct watch_case {
  const char* name;
  uint32_t segment, mbit;
  int32_t free_kb;
  int8_t active_slot;
  bool asks;
};
const watch_case WATCH[] = {
    {"5 min at 10 Mbit/s, 480 s left", 4, 10, 600000, 4, false},
    {"5 min at 10 Mbit/s, just under 480 s", 4, 10, 599999, 4, true},
    {"1 min at 10 Mbit/s, 240 s left", 1, 10, 300000, 4, false},
    {"1 min at 10 Mbit/s, 239 s left", 1, 10, 298750, 4, true},
    {"45 min at 4 Mbit/s", 8, 4, 1440000, 4, false},
    {"45 min at 4 Mbit/s, short", 8, 4, 1439999, 4, true},
    {"no loop", 0, 10, 1000, 4, false},
    {"internal drive", 4, 10, 1000, 1, false},
    {"no bit rate reported yet", 4, 0, 1000, 4, false},
    {"a free-space error counts as none", 4, 10, -5, 4, true},
    {"a segment byte past the table is the default's (no loop)", 9, 10, 1000, 4, false},
};
watch_case g_watch;

void watch_body() {
  const watch_case& c = g_watch;
  recorder_on_card();
  pref_set(P_LOOP_SEGMENT, c.segment);
  status_set(S_REC_BITRATE, c.mbit);
  status_set(S_ACTIVE_SLOT, static_cast<uint32_t>(static_cast<uint8_t>(c.active_slot)));
  g_dev.free_kb = c.free_kb;
  app_loop_space_watch_handler(APP_TIMER_TICK);
  EXPECT_EQ(count(app_drain(), HMSG_LOOP_RECYCLE), c.asks ? 1 : 0);
  // The request comes again every tick while the space stays short; the second one also warns.
  app_loop_space_watch_handler(APP_TIMER_TICK);
  EXPECT_EQ(count(app_drain(), HMSG_LOOP_RECYCLE), c.asks ? 1 : 0);
  EXPECT_EQ(g_dev.beeps, c.asks ? std::vector<uint32_t>{4} : std::vector<uint32_t>{});
}

class SpaceWatch : public testing::TestWithParam<watch_case> {};
TEST_P(SpaceWatch, AsksForARecycleWhenTheSegmentAndThreeMinutesNoLongerFit) {
  g_watch = GetParam();
  app_run(watch_body);
  EXPECT_EQ(printed_within("Reach limit File Size, Deleting!!!"), g_watch.asks);
}
INSTANTIATE_TEST_SUITE_P(Cases, SpaceWatch, testing::ValuesIn(WATCH),
                         [](const testing::TestParamInfo<watch_case>& i) { return "case" + std::to_string(i.index); });

void watch_other_app_body() {
  recorder_on_card();
  status_set(S_REC_BITRATE, 10);
  g_dev.free_kb = 1000;
  app_do_switch(20);
  app_loop_space_watch_handler(APP_TIMER_TICK);
  app_loop_space_watch_handler(APP_TIMER_REMOVED);
  EXPECT_TRUE(app_drain().empty()) << "only the recorder recycles";
}
TEST(SpaceWatch, OnlyInTheRecorder) { app_run(watch_other_app_body); }

// ---- The remaining-time estimate ----

// The recordable seconds by the same rule as the watch, shown as the remaining time (slot 14 on
// object 15): the bit rate unknown, no usable drive, the space short or plenty.
struct remaining_case {
  const char* name;
  uint32_t mbit;
  int32_t free_kb;
  int8_t active_slot;
  uint8_t card_state;
  int seconds;
  const char* text;
};
const remaining_case REMAINING[] = {
    {"600,000 KB at 10 Mbit/s", 10, 600000, 4, 0x0c, 480, "000:08:00"},
    {"the internal drive counts too", 4, 90000, 1, 0x0c, 180, "000:03:00"},
    {"a whole day at 1 Mbit/s", 1, 11000000, 4, 0x0c, 88000, "024:26:40"},
    {"no bit rate yet", 0, 600000, 4, 0x0c, -1, "unknown"},
    {"no drive", 10, 600000, 0, 0x0c, 0, "000:00:00"},
    {"a card not formatted", 10, 600000, 4, 0, 0, "000:00:00"},
    {"a free-space error", 10, -3, 4, 0x0c, 0, "000:00:00"},
};
remaining_case g_remaining;

void remaining_body() {
  const remaining_case& c = g_remaining;
  recorder_on_card();
  status_set(S_REC_BITRATE, c.mbit);
  status_set(S_ACTIVE_SLOT, static_cast<uint32_t>(static_cast<uint8_t>(c.active_slot)));
  status_set(S_CARD_STATE, c.card_state);
  g_dev.free_kb = c.free_kb;
  if (c.active_slot > 0 && c.card_state) EXPECT_EQ(app_recordable_seconds(), c.seconds);
  g_dev.strings[14].clear();
  g_dev.graphics.clear();
  EXPECT_EQ(app_refresh_remaining_time(), 0);
  EXPECT_EQ(std::string(g_dev.strings[14].begin(), g_dev.strings[14].end()), c.text);
  EXPECT_TRUE(graphics_sent({0xB5000010u, 15, 14}));
}

class RemainingTime : public testing::TestWithParam<remaining_case> {};
TEST_P(RemainingTime, IsTheFreeSpaceAtTheBitRateWithoutACardErrorBox) {
  g_remaining = GetParam();
  app_run(remaining_body);
  // Without a usable drive the estimate does not ask for the free space (its "Card error" box).
  EXPECT_FALSE(printed_within("freespace="));
}
INSTANTIATE_TEST_SUITE_P(Cases, RemainingTime, testing::ValuesIn(REMAINING),
                         [](const testing::TestParamInfo<remaining_case>& i) {
                           return "case" + std::to_string(i.index);
                         });

// ---- Motion detection ----

constexpr int TILE_FIRST = 36, TILE_LAST = 58;

std::vector<uint8_t> tiles(uint16_t brightness, int only = -1) {
  std::vector<uint8_t> s((TILE_LAST + 1) * 12, 0);
  for (int t = TILE_FIRST; t <= TILE_LAST; t++) {
    uint16_t b = only < 0 || t == only ? brightness : 100;
    s[static_cast<size_t>(t * 12 + 4)] = static_cast<uint8_t>(b);
    s[static_cast<size_t>(t * 12 + 5)] = static_cast<uint8_t>(b >> 8);
  }
  return s;
}

// Past the hold-off and the warm-up, with two samples of 100 in the history.
void armed() {
  recorder_on_card();
  pref_set(P_MOTION_DETECT, 1);
  pref_set(P_MOTION_WARMUP, 200);
  std::vector<uint8_t> calm = tiles(100);
  for (int i = 0; i < 100; i++) app_motion_detect(calm.data(), static_cast<uint32_t>(calm.size()));
  app_motion_detect(calm.data(), static_cast<uint32_t>(calm.size()));
  app_motion_detect(calm.data(), static_cast<uint32_t>(calm.size()));
  ASSERT_TRUE(app_drain().empty());
}

struct motion_case {
  uint16_t to;
  int tile;   // -1 every tile
  uint32_t warmup;
  uint32_t recording;
  bool starts;
};
const motion_case MOTION[] = {
    {150, -1, 200, 0, false},   // differences 50, threshold 75
    {200, -1, 200, 0, true},    // differences 100, threshold 100
    {200, 47, 200, 0, true},    // one tile is enough
    {199, 40, 200, 0, true},    // differences 99, threshold 99
    {200, -1, 199, 0, false},   // not warmed up
    {200, -1, 200, 1, false},   // already recording: no start
    {0, -1, 200, 0, false},     // a dark tile is no motion
};
motion_case g_motion;

void motion_body() {
  const motion_case& c = g_motion;
  armed();
  pref_set(P_MOTION_WARMUP, c.warmup);
  status_set(S_RECORDING, c.recording);
  std::vector<uint8_t> s = tiles(c.to, c.tile);
  app_motion_detect(s.data(), static_cast<uint32_t>(s.size()));
  std::vector<uint32_t> words = app_drain();
  EXPECT_EQ(count(words, HMSG_START_RECORD), c.starts ? 1 : 0) << "one start however many tiles moved";
  EXPECT_EQ(words.size(), c.starts ? 1u : 0u);
  EXPECT_EQ(pref_get(P_MOTION_TRIGGERED), c.starts ? 1u : 0u);
}

class Motion : public testing::TestWithParam<motion_case> {};
TEST_P(Motion, TriggersWhenBothDifferencesReachHalfTheBrightness) {
  g_motion = GetParam();
  app_run(motion_body);
  EXPECT_EQ(printed_within("AB debug ____________________string=N"), g_motion.recording && g_motion.to == 200);
  EXPECT_EQ(printed_within("AB debug ____________________string=Y"), g_motion.starts);
}
// Each case named by its input: unnamed, CTest would name it by the bytes of the record.
INSTANTIATE_TEST_SUITE_P(Cases, Motion, testing::ValuesIn(MOTION), [](const testing::TestParamInfo<motion_case>& i) {
  const motion_case& c = i.param;
  return "to" + std::to_string(c.to) + (c.tile < 0 ? "_every_tile" : "_tile" + std::to_string(c.tile)) + "_warmup" +
         std::to_string(c.warmup) + (c.recording ? "_recording" : "");
});

// The first 100 samples while not recording only count; the history starts after them.
void hold_off_body() {
  recorder_on_card();
  pref_set(P_MOTION_DETECT, 1);
  pref_set(P_MOTION_WARMUP, 200);
  std::vector<uint8_t> calm = tiles(100), bright = tiles(200);
  for (int i = 0; i < 99; i++) app_motion_detect(calm.data(), static_cast<uint32_t>(calm.size()));
  app_motion_detect(bright.data(), static_cast<uint32_t>(bright.size()));
  EXPECT_TRUE(app_drain().empty()) << "the hundredth sample is still hold-off";
  app_motion_detect(calm.data(), static_cast<uint32_t>(calm.size()));
  app_motion_detect(calm.data(), static_cast<uint32_t>(calm.size()));
  app_motion_detect(bright.data(), static_cast<uint32_t>(bright.size()));
  EXPECT_EQ(count(app_drain(), HMSG_START_RECORD), 1);
  // After a start the hold-off counts again.
  pref_set(P_MOTION_TRIGGERED, 0);
  app_motion_detect(calm.data(), static_cast<uint32_t>(calm.size()));
  app_motion_detect(calm.data(), static_cast<uint32_t>(calm.size()));
  app_motion_detect(bright.data(), static_cast<uint32_t>(bright.size()));
  EXPECT_TRUE(app_drain().empty());
}
TEST(Motion, HoldOffOfAHundredSamplesBeforeAndAfterAStart) { app_run(hold_off_body); }

// The timer: warm-up of 200 ticks, then a triggered recording stopped after 1, 3 or 5 minutes.
void record_limit_body() {
  for (uint32_t detect : {1u, 2u, 3u}) {
    uint32_t limit = detect == 1 ? 1200 : detect == 2 ? 3600 : 6000;
    recorder_on_card();
    pref_set(P_MOTION_DETECT, detect);
    for (int i = 0; i < 250; i++) app_motion_timer_handler(APP_TIMER_TICK);
    EXPECT_EQ(pref_get(P_MOTION_WARMUP), 200u) << detect;
    pref_set(P_MOTION_TRIGGERED, 1);
    status_set(S_RECORDING, 1);
    for (uint32_t i = 0; i < limit - 1; i++) app_motion_timer_handler(APP_TIMER_TICK);
    EXPECT_TRUE(app_drain().empty()) << detect;
    app_motion_timer_handler(APP_TIMER_TICK);
    EXPECT_EQ(app_drain(), std::vector<uint32_t>{HMSG_STOP_RECORD}) << detect;
    EXPECT_EQ(pref_get(P_MOTION_TRIGGERED), 0u);
    EXPECT_EQ(pref_get(P_MOTION_WARMUP), 0u) << "armed again after a new warm-up";
    pref_set(P_MOTION_TRIGGERED, 1);
    pref_set(P_MOTION_RECORD_TICKS, 7);
    app_motion_timer_handler(APP_TIMER_REMOVED);
    EXPECT_EQ(pref_get(P_MOTION_TRIGGERED), 0u);
    EXPECT_EQ(pref_get(P_MOTION_RECORD_TICKS), 0u);
  }
}
TEST(Motion, TimerWarmsUpAndStopsTheTriggeredRecordingAtItsLimit) { app_run(record_limit_body, 200); }

// ---- Idle key ----

void idle_key_body() {
  struct row {
    uint32_t action;
    int ticks;   // 0: never
  };
  for (row r : {row{1, 3}, row{2, 6}, row{0, 0}, row{3, 0}}) {
    recorder_on_card();
    pref_set(P_IDLE_KEY_ACTION, r.action);
    app_idle_key_handler(APP_TIMER_TICK);
    app_idle_key_handler(APP_TIMER_REMOVED);   // a key: the count starts again
    for (int i = 1; i < 8; i++) {
      app_idle_key_handler(APP_TIMER_TICK);
      std::vector<uint32_t> w = app_drain();
      bool at = r.ticks && i % r.ticks == 0;
      EXPECT_EQ(w, at ? std::vector<uint32_t>{HMSG_IDLE_KEY} : std::vector<uint32_t>{}) << r.action << " " << i;
    }
  }
}
TEST(IdleKey, PostsAfterThirtySecondsOrAMinuteWithoutKeys) { app_run(idle_key_body); }

}   // namespace
