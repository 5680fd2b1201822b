// The video-input recorder (application 18) on the frame's fakes: its start puts the input on the
// decoder's composite signal, the record key records only with a signal, the pause, the signal lost
// while recording (the notice, the stop, the recording over at the recorder's second no-signal word)
// and the card checks before a recording.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_rec_avin.h"
#include "src/app/car/app_rec_main.h"
#include "src/app/ui/app_vmode.h"
#include "tests/src/system/system_fixture.h"

namespace {

using transit = std::pair<int32_t, uint32_t>;
using call = fake_device::call;
constexpr transit PREVIEW{1, 0x30000000u}, MOVIE{5, 0x30000000u};
constexpr uint32_t RC_PAUSE = 0xBA00201Bu;

app_record& avin() { return *app_table[18]; }
bool drawn(const call& c) { return graphics_sent(c); }
void clear() { app_fixture_clear_calls(); }

// Application 18 started from the sensor's input with an NTSC composite source on the decoder, ready
// in preview on a card with room.
void ready_avin() {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  app_build_video_mode_table();
  pref_set(P_PRE_RECORD, 0);
  pref_set(P_VIDEO_RESOLUTION, 9);
  status_set(S_VIN_MODE, 2);
  g_dev.yuv_lock = 0x2;
  g_dev.yuv_standard = 115;
  app_fixture_recorder_ready(18);
}

void start_body() {
  ready_avin();
  EXPECT_EQ(status_get(S_VIN_MODE), 115u) << "the composite input's mode";
  EXPECT_EQ(pref_get(P_VIDEO_RESOLUTION), 23u) << "720x480 60i, the mode's first resolution";
  EXPECT_TRUE(avin().flags & APP_IDLE);
  // Recording, paused and resumed, stopped by the key with the waiting indicator.
  avin().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE}));
  EXPECT_EQ(avin().flags & (APP_BUSY | APP_LOCKED), APP_BUSY | APP_LOCKED);
  EXPECT_TRUE(drawn({0xB5000012u, 39, 610}));
  for (int s = 0; s < 2; s++) rec_avin_tick(APP_TIMER_TICK);
  EXPECT_EQ(rec_avin_state.elapsed, 2u);
  avin().on_message(0xfffe0000u);
  EXPECT_TRUE(recorder_sent(RC_PAUSE, {}));
  EXPECT_EQ(rec_avin_state.pause_state, 2);
  avin().on_message(0xfffe0000u);
  EXPECT_EQ(rec_avin_state.pause_state, 1);
  clear();
  avin().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_TRUE(timer_has(3, rec_wait_indicator));
  avin().on_message(0x00000001u);
  EXPECT_EQ(avin().flags & (APP_BUSY | APP_LOCKED | REC_FLAG_STOPPING), 0u);
  EXPECT_FALSE(timer_has(3, rec_wait_indicator));
  EXPECT_FALSE(timer_has(1, rec_avin_tick));

  // The signal lost while recording: the notice's string 36, the stop asked for and the recording
  // over at once (the recorder has closed the clip and stays without a signal); the record key then
  // asks for the preview again and records nothing until one comes.
  avin().on_message(0xfffe000cu);
  clear();
  avin().on_message(0x0000000au);
  EXPECT_TRUE(drawn({0xB5000010u, 65, 36}));
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_EQ(avin().flags & (APP_BUSY | APP_LOCKED | REC_FLAG_STOPPING), 0u);
  EXPECT_FALSE(timer_has(3, rec_wait_indicator));
  EXPECT_FALSE(timer_has(1, rec_avin_tick));
  avin().on_message(0x0000000au);
  EXPECT_EQ(g_dev.transits.size(), 1u) << "no second stop";
  avin().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW, PREVIEW})) << "no recording without a signal";
  // The signal back: the recorder's preview hides the notice, and the key records again.
  avin().on_message(0x00000001u);
  EXPECT_TRUE(drawn({0xB500000Du, 0, 65}));
  avin().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits.back(), MOVIE);

  // A protected card and a full one record nothing.
  ready_avin();
  status_set(S_CARD_WRITE_PROTECTED, 1);
  avin().on_message(0xfffe000cu);
  EXPECT_TRUE(g_dev.transits.empty());
  EXPECT_TRUE(notice_shown(7));
  status_set(S_CARD_WRITE_PROTECTED, 0);
  g_dev.free_kb = 100;
  avin().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_TRUE(notice_shown(8));
  EXPECT_FALSE(avin().flags & APP_BUSY);
}
TEST(RecAvin, TheDecodersInputRecordsAndALostSignalEndsTheRecording) {
  app_run(start_body);
  EXPECT_TRUE(printed("illeagal signal"));
  EXPECT_TRUE(printed("STOP ENCODE @@@@@@@@@@@@@@@@@@@@@@@@@"));
}

}   // namespace
