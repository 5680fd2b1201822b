// The sound recorder (application 19) on the frame's fakes: ready at the picture-decoding mode's word,
// the record key's start and stop, the recorder's own report of the recording, the card refusals and
// errors, and the keys it refuses while recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_rec_main.h"
#include "src/app/car/app_rec_sound.h"
#include "tests/src/system/system_fixture.h"

namespace {

using transit = std::pair<int32_t, uint32_t>;
using call = fake_device::call;
constexpr transit SOUND{9, 0x70000000u}, DECODE{7, 0x20000000u};

app_record& sound() { return *app_table[19]; }
bool drawn(const call& c) { return std::find(g_dev.graphics.begin(), g_dev.graphics.end(), c) != g_dev.graphics.end(); }
void clear() {
  g_dev.transits.clear();
  g_dev.recorder.clear();
  g_dev.graphics.clear();
  g_dev.beeps.clear();
}

// Application 19 opened from the recorder on a card with room, the storage ready.
void ready_sound() {
  app_fixture_in_recorder();
  g_dev.free_kb = 1 << 20;
  status_set(S_STORAGE_STATE, 2);
  g_dev.transits.clear();
  app_switch_to(19);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{DECODE})) << "the video side rests in picture decoding";
  EXPECT_FALSE(sound().flags & APP_IDLE);
  app_pump();
  EXPECT_TRUE(sound().flags & APP_IDLE) << "ready at the decoder's word";
  status_set(S_ACTIVE_SLOT, 4);
  status_set(S_CARD_STATE, 0x0c);
  status_set(S_STORAGE_STATE, 2);
  clear();
}

void record_body() {
  ready_sound();
  sound().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{SOUND}));
  EXPECT_TRUE(recorder_sent(APP_REC_SOUND_SETUP, {}));
  EXPECT_TRUE(drawn({0xB500000Du, 0, 45}) && drawn({0xB500000Du, 0, 46})) << "the last recording's objects hidden";
  EXPECT_TRUE(drawn({0xB5000010u, 44, 498})) << "STOP";
  EXPECT_TRUE(drawn({0xB5000012u, 39, 504}));
  EXPECT_TRUE(timer_has(1, rec_sound_tick));
  EXPECT_EQ(status_get(app_field{0xcb, 1}), 0x18u);
  sound().on_message(0x00000009u);
  EXPECT_EQ(sound().flags & (APP_BUSY | APP_LOCKED), APP_BUSY | APP_LOCKED);
  // Keys refused while recording: the menu, the browse key.
  app_drain();
  sound().on_message(0xfffe0010u);
  EXPECT_EQ(app_current_id(), 19);
  // The second press stops: picture decoding again, whose word ends the recording.
  clear();
  sound().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{DECODE}));
  EXPECT_FALSE(timer_has(1, rec_sound_tick));
  app_pump();
  EXPECT_EQ(sound().flags & (APP_BUSY | APP_LOCKED), 0u);
  EXPECT_TRUE(drawn({0xB5000010u, 44, 497})) << "REC";
  EXPECT_TRUE(drawn({0xB5000012u, 39, 502}));
  EXPECT_TRUE(drawn({0xB500000Cu, 0, 45}) && drawn({0xB500000Cu, 0, 46})) << "a recording was made";

  // A recorder error while recording: beep 4, the stop, its notice.
  sound().on_message(0xfffe000cu);
  sound().on_message(0x00000009u);
  clear();
  sound().on_message(0x40060004u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{DECODE}));
  EXPECT_EQ(g_dev.beeps, (std::vector<uint32_t>{4}));
  EXPECT_TRUE(notice_shown(5));
  app_pump();
  EXPECT_FALSE(sound().flags & APP_BUSY);

  // A full card: beep 4, "CARD FULL" (notice 8), no recording asked for.
  g_dev.free_kb = 100;
  clear();
  sound().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{DECODE}));
  EXPECT_TRUE(notice_shown(8));
  EXPECT_FALSE(timer_has(1, rec_sound_tick));
  // The card pulled while recording: the storage error kept for the next ready word, the record kind gone.
  g_dev.free_kb = 1 << 20;
  sound().on_message(0xfffe000cu);
  sound().on_message(0x00000009u);
  clear();
  sound().on_message(0xf0010001u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{{7, 0x20100000u}}));
  EXPECT_TRUE(sound().flags & REC_FLAG_STORAGE_ERROR);
  EXPECT_EQ(status_get(app_field{0xcb, 1}), 0xffu);
  EXPECT_TRUE(drawn({0xB500000Du, 0, 45}) && drawn({0xB500000Du, 0, 46}));
  app_pump();
  EXPECT_FALSE(sound().flags & (APP_BUSY | REC_FLAG_STORAGE_ERROR));
  // Not ready, and keys before the storage is ready, ask for nothing.
  status_set(S_STORAGE_STATE, 1);
  clear();
  sound().on_message(0xfffe000cu);
  EXPECT_TRUE(g_dev.transits.empty());
}
TEST(SoundRecorderApp, TheRecordKeyStartsAndStopsASoundFileAndErrorsStopIt) { app_run(record_body); }

}   // namespace
