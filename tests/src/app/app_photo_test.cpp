// The photo capturer (application 20) on the frame's fakes: the car recorder's photo key takes one
// picture through the photo recorder and returns to the recorder; the self-timer's beeps and its
// cancel; a card without room for the picture takes none.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_photo.h"
#include "src/app/car/app_rec_main.h"
#include "src/app/ui/app_vmode.h"
#include "tests/src/system/system_fixture.h"

namespace {

using transit = std::pair<int32_t, uint32_t>;
constexpr transit PHOTO_PREVIEW{1, 0x50000000u}, STILL_PREVIEW{2, 0x50000000u}, CAPTURE{4, 0x50010000u};

app_record& photo() { return *app_table[20]; }

// The car recorder ready on a card with room, then its photo key: application 20 started (with the
// self-timer of pref 0xa1 on or off).
void photo_key(uint32_t selftimer = 0) {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  pref_set(P_VIDEO_RESOLUTION, 9);
  pref_set(P_A1, selftimer);
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_fixture_switch_to_recorder();
  status_set(S_ACTIVE_SLOT, 4);
  status_set(S_CARD_STATE, 0x0c);
  status_set(S_STORAGE_STATE, 2);
  g_dev.free_kb = 1 << 20;
  app_drain();
  g_dev.transits.clear();
  app_table[16]->on_message(0xfffe000eu);
  ASSERT_EQ(app_current_id(), 20);
}

void one_picture_body() {
  photo_key();
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PHOTO_PREVIEW}));
  // The first preview takes the picture: the still preview first, then the capture.
  photo().on_message(0x00000001u);
  app_pump();
  photo().on_message(0x00000003u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PHOTO_PREVIEW, STILL_PREVIEW, CAPTURE}));
  int32_t w = 0, h = 0;
  app_still_size(&w, &h);
  EXPECT_TRUE(recorder_sent(APP_REC_STILL_SIZE, {uint32_t(w), uint32_t(h)})) << "captured at the photo size";
  EXPECT_EQ(photo().flags & (APP_BUSY | APP_LOCKED), APP_BUSY | APP_LOCKED);
  EXPECT_EQ(status_get(app_field{0xcb, 1}), 0x17u);
  // Another preview takes no second picture.
  photo().on_message(0x00000001u);
  app_pump();
  EXPECT_EQ(g_dev.transits.size(), 3u);
  // The picture written: the beep, and back to the recorder.
  g_dev.beeps.clear();
  photo().on_message(0x40030003u);
  photo().on_message(0x40030005u);
  EXPECT_EQ(g_dev.beeps, (std::vector<uint32_t>{5}));
  EXPECT_EQ(app_current_id(), 16);
  EXPECT_EQ(prints_with("write time elapsed : ").size(), 1u) << "the capture's preview";
}
TEST(Photo, ThePhotoKeyTakesOnePictureAndReturnsToTheRecorder) { app_run(one_picture_body); }

void selftimer_body() {
  photo_key(1);
  // The first preview's picture waits for the self-timer: the shutter it posts arms the still first.
  g_dev.transits.clear();
  g_dev.beeps.clear();
  photo().on_message(0x00000001u);
  app_pump();
  EXPECT_TRUE(g_dev.transits.empty()) << "the countdown first";
  EXPECT_TRUE(timer_has(1, photo_selftimer_tick));
  g_dev.beeps.clear();   // the loop's key beep
  for (int s = 0; s < 10; s++) photo_selftimer_tick(APP_TIMER_TICK);
  EXPECT_EQ(g_dev.beeps, (std::vector<uint32_t>{2, 2, 2, 2, 2, 2, 4, 4, 4}));
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{STILL_PREVIEW, CAPTURE}))
      << "the still preview at 0, then the picture";
  // A second press during the countdown cancels it: no picture.
  photo().on_message(0x40030003u);
  photo().on_message(0x00000001u);
  app_drain();
  photo().on_message(0xfffe000du);
  photo().on_message(0x00000003u);
  g_dev.transits.clear();
  photo().on_message(0xfffe000eu);
  photo_selftimer_tick(APP_TIMER_TICK);
  photo().on_message(0xfffe000eu);
  for (int s = 0; s < 10; s++) photo_selftimer_tick(APP_TIMER_TICK);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PHOTO_PREVIEW}));
}
TEST(Photo, TheSelfTimerBeepsTenSecondsThenTakesThePictureAndASecondPressCancels) { app_run(selftimer_body); }

void no_room_body() {
  photo_key();
  pref_set(P_PHOTO_QUALITY, 3);
  int32_t w = 0, h = 0;
  app_still_size(&w, &h);
  g_dev.free_kb = 12288 + static_cast<int32_t>(static_cast<uint32_t>(w) * static_cast<uint32_t>(h) / 7000 / 4);
  photo().on_message(0x00000001u);
  app_pump();
  photo().on_message(0x00000003u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PHOTO_PREVIEW, STILL_PREVIEW, PHOTO_PREVIEW}))
      << "no capture, the still preview given up";
  EXPECT_TRUE(notice_shown(9));
  photo().on_message(0x00000001u);
  EXPECT_EQ(photo().flags & APP_BUSY, 0u);
  EXPECT_EQ(photo().state & (REC_PRIV_STILL_ARMED | REC_PRIV_STOP_PENDING), 0u) << "nothing left armed";
  // A full card: the shutter ends without a picture.
  g_dev.free_kb = 100;
  g_dev.transits.clear();
  photo().on_message(0xfffe000eu);
  EXPECT_TRUE(g_dev.transits.empty());
  EXPECT_EQ(app_drain(), (std::vector<uint32_t>{0xfffe000fu}));
}
TEST(Photo, WithoutRoomForThePictureNoneIsTaken) { app_run(no_room_body); }

}   // namespace
