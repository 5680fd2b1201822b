// The camcorder-style recorder (application 17) on the frame's fakes: a movie with pause and resume,
// time lapse refusing the pause, the delayed start's countdown, pre-recording, stills from the movie
// preview (single and bracketed) with the card checks before them, and the browse key.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_rec_dv.h"
#include "src/app/car/app_rec_main.h"
#include "src/app/car/rec_highspeed.h"
#include "src/app/ui/app_eng_items.h"
#include "src/app/ui/app_vmode.h"
#include "tests/src/system/system_fixture.h"

namespace {

using transit = std::pair<int32_t, uint32_t>;
using call = fake_device::call;
constexpr transit PREVIEW{1, 0x30000000u}, MOVIE{5, 0x30000000u}, TIMELAPSE_MOVIE{5, 0x30200000u},
    STILL_PREVIEW{2, 0x30000000u}, BRACKET_PREVIEW{2, 0x30000008u}, CAPTURE{4, 0x30010000u},
    BRACKET_CAPTURE{4, 0x30010008u};
constexpr uint32_t RC_PAUSE = 0xBA00201Bu, RC_RESUME = 0xBA00201Au;

app_record& dv() { return *app_table[17]; }

bool sent(uint32_t what) {
  return std::any_of(g_dev.recorder.begin(), g_dev.recorder.end(),
                     [what](const fake_device::setting& s) { return s.what == what; });
}
bool drawn(const call& c) { return graphics_sent(c); }
void clear() { app_fixture_clear_calls(); }

// Application 17 ready in preview on a card with room, the storage ready.
void ready_dv() {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  pref_set(P_PRE_RECORD, 0);
  pref_set(P_TIME_LAPSE, 0);
  pref_set(P_VIDEO_RESOLUTION, 9);
  app_fixture_recorder_ready(17);
}

void movie_body() {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  EXPECT_EQ(dv().on_message(0xfffe000cu), -1) << "not started";
  ready_dv();
  EXPECT_TRUE(dv().flags & APP_IDLE);
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE}));
  EXPECT_EQ(dv().flags & (APP_BUSY | APP_LOCKED), APP_BUSY | APP_LOCKED);
  EXPECT_EQ(status_get(S_REC_READY), 3u);
  EXPECT_EQ(status_get(app_field{0xcb, 1}), 0x16u);
  EXPECT_TRUE(recorder_sent(0xba002086u, {0})) << "one file however long";
  EXPECT_TRUE(timer_has(1, rec_dv_tick));
  for (int s = 0; s < 3; s++) rec_dv_tick(APP_TIMER_TICK);
  EXPECT_EQ(rec_dv_state.elapsed, 3u);

  // Pause: the recorder paused, the tick off, the paused icon; the ticks add nothing meanwhile.
  clear();
  dv().on_message(0xfffe0000u);
  EXPECT_TRUE(sent(RC_PAUSE));
  EXPECT_EQ(rec_dv_state.pause_state, 2);
  EXPECT_FALSE(timer_has(1, rec_dv_tick));
  EXPECT_TRUE(drawn({0xB5000012u, 62, 521}));
  EXPECT_TRUE(drawn({0xB500000Cu, 0, 62}));
  // Resume: the recorder resumed, the tick back, the icon blank and hidden.
  clear();
  dv().on_message(0xfffe0000u);
  EXPECT_TRUE(sent(RC_RESUME));
  EXPECT_FALSE(sent(RC_PAUSE));
  EXPECT_EQ(rec_dv_state.pause_state, 1);
  EXPECT_TRUE(timer_has(1, rec_dv_tick));
  EXPECT_TRUE(drawn({0xB5000012u, 62, 466}));
  EXPECT_TRUE(drawn({0xB500000Du, 0, 62}));

  // The record key stops: preview with the waiting indicator; a second press while stopping does
  // nothing; preview reported ends it.
  clear();
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_TRUE(dv().flags & REC_FLAG_STOPPING);
  EXPECT_TRUE(timer_has(3, rec_wait_indicator));
  EXPECT_FALSE(timer_has(1, rec_dv_tick));
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits.size(), 1u);
  dv().on_message(0x00000001u);
  EXPECT_EQ(dv().flags & (APP_BUSY | APP_LOCKED | REC_FLAG_STOPPING), 0u);
  EXPECT_FALSE(timer_has(3, rec_wait_indicator));

  // Time lapse: the silent movie, its tick on timer 5 for step 2, and the pause refused.
  pref_set(P_TIME_LAPSE, 2);
  clear();
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{TIMELAPSE_MOVIE}));
  EXPECT_TRUE(timer_has(5, rec_dv_tick));
  rec_dv_tick(APP_TIMER_TICK);
  EXPECT_EQ(rec_dv_state.elapsed, 5u);
  clear();
  dv().on_message(0xfffe0000u);
  EXPECT_FALSE(sent(RC_PAUSE));
  EXPECT_EQ(rec_dv_state.pause_state, 1);

  // A card error while recording: beep, preview, notice; recording over at the next preview.
  clear();
  dv().on_message(0x40060004u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_TRUE(notice_shown(5));
  EXPECT_FALSE(timer_has(5, rec_dv_tick));
  dv().on_message(0x00000001u);
  EXPECT_FALSE(dv().flags & APP_BUSY);

  // A protected card and a full one record nothing.
  pref_set(P_TIME_LAPSE, 0);
  status_set(S_CARD_WRITE_PROTECTED, 1);
  clear();
  dv().on_message(0xfffe000cu);
  EXPECT_TRUE(g_dev.transits.empty());
  EXPECT_TRUE(notice_shown(7));
  status_set(S_CARD_WRITE_PROTECTED, 0);
  g_dev.free_kb = 100;
  clear();
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_TRUE(notice_shown(8));
  EXPECT_FALSE(dv().flags & APP_BUSY);
}
TEST(RecDv, RecordKeyRecordsPausesResumesAndStopsAMovie) {
  app_run(movie_body);
  EXPECT_TRUE(printed("Recorder handles message for other application!"));
  EXPECT_TRUE(printed("Time lapse doesn't support pause/resume."));
  EXPECT_TRUE(printed("REC: RUNOUT MEMORY"));
  EXPECT_EQ(prints_with("@@@@@@@@@@@@@@@  dravoApp boot to preview ").size(), 1u);
}

void delayed_body() {
  ready_dv();
  // Armed: the ten seconds shown; the record key starts the countdown, not the recording.
  dv().on_message(0xfffe0001u);
  EXPECT_TRUE(dv().state & REC_PRIV_DELAY_ARMED);
  EXPECT_EQ(rec_dv_state.countdown, 10);
  dv().on_message(0xfffe000cu);
  EXPECT_TRUE(g_dev.transits.empty());
  EXPECT_TRUE(timer_has(1, rec_dv_countdown_tick));
  // A press during the countdown stops it, still armed; the next press counts from ten again.
  rec_dv_countdown_tick(APP_TIMER_TICK);
  EXPECT_EQ(rec_dv_state.countdown, 9);
  dv().on_message(0xfffe000cu);
  EXPECT_FALSE(timer_has(1, rec_dv_countdown_tick));
  EXPECT_TRUE(dv().state & REC_PRIV_DELAY_ARMED);
  dv().on_message(0xfffe000cu);
  std::vector<int> shown;
  for (int s = 0; s < 10 && g_dev.transits.empty(); s++) {
    rec_dv_countdown_tick(APP_TIMER_TICK);
    shown.push_back(rec_dv_state.countdown);
  }
  EXPECT_EQ(shown, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE})) << "recording at 0";
  EXPECT_FALSE(dv().state & (REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING));
  EXPECT_FALSE(timer_has(1, rec_dv_countdown_tick));
  // The delayed-start key while recording only cancels a countdown: nothing is armed.
  dv().on_message(0xfffe0001u);
  EXPECT_FALSE(dv().state & REC_PRIV_DELAY_ARMED);

  // A still after the countdown: the still key counts down over the still preview, then captures.
  ready_dv();
  dv().on_message(0xfffe0001u);
  dv().on_message(0xfffe000eu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{STILL_PREVIEW}));
  dv().on_message(0x00000003u);
  for (int s = 0; s < 10; s++) rec_dv_countdown_tick(APP_TIMER_TICK);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{STILL_PREVIEW, CAPTURE}));
  EXPECT_EQ(rec_dv_state.record_kind, 2);
}
TEST(RecDv, ADelayedStartCountsDownTenSecondsThenRecords) { app_run(delayed_body); }

void prerecord_body() {
  ready_dv();
  pref_set(P_PRE_RECORD, 1);
  // The first press enters pre-recording, the second records from it (its pre-recorded length).
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(status_get(S_REC_READY), 2u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{{0xe, 0x30000000u}}));
  EXPECT_TRUE(dv().flags & APP_BUSY);
  EXPECT_TRUE(drawn({0xB5000012u, 39, 611}));
  clear();
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE}));
  EXPECT_EQ(status_get(S_REC_READY), 3u);
  // Leaving pre-recording by 0xfffe0011 asks for preview.
  ready_dv();
  pref_set(P_PRE_RECORD, 1);
  dv().on_message(0xfffe000cu);
  clear();
  dv().on_message(0xfffe0011u);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_EQ(status_get(S_REC_READY), 1u);
  EXPECT_FALSE(dv().flags & APP_BUSY);
}
TEST(RecDv, PreRecordingIsEnteredByTheFirstPressAndRecordedByTheSecond) { app_run(prerecord_body); }

void still_body() {
  struct row {
    const char* name;
    uint32_t aeb;
    transit armed, taken;
  };
  for (const row& r :
       {row{"single", 0, STILL_PREVIEW, CAPTURE}, row{"bracket of 3", 1, BRACKET_PREVIEW, BRACKET_CAPTURE}}) {
    ready_dv();
    pref_set(P_AEB_MODE, r.aeb);
    dv().on_message(0xfffe000du);
    EXPECT_EQ(g_dev.transits, (std::vector<transit>{r.armed})) << r.name;
    EXPECT_TRUE(dv().state & REC_PRIV_STILL_ARMED) << r.name;
    dv().on_message(0x00000003u);
    clear();
    dv().on_message(0xfffe000eu);
    EXPECT_EQ(g_dev.transits, (std::vector<transit>{r.taken})) << r.name;
    EXPECT_EQ(rec_dv_state.record_kind, 2) << r.name;
    EXPECT_EQ(status_get(app_field{0xcb, 1}), 0x17u) << r.name;
    EXPECT_TRUE(drawn({0xB5000012u, 39, 110})) << r.name;
    // The files written (a bracket's end asks for the preview, which ends the capture), then preview:
    // the application free again, the shots counted again.
    for (uint32_t f = 0; f < (r.aeb ? 3u : 1u); f++) {
      EXPECT_EQ(g_dev.transits.back(), r.taken) << r.name << ": no preview asked before the last picture";
      dv().on_message(0x40030003u);
    }
    if (r.aeb) EXPECT_EQ(g_dev.transits.back(), PREVIEW) << r.name;
    EXPECT_EQ(g_dev.transits.size(), r.aeb ? 2u : 1u) << r.name << ": a single still ends by itself";
    dv().on_message(0x00000001u);
    EXPECT_EQ(dv().flags & (APP_BUSY | APP_LOCKED), 0u) << r.name;
    EXPECT_EQ(dv().state & (REC_PRIV_STILL_ARMED | REC_PRIV_CAPTURE | REC_PRIV_STOP_PENDING), 0u) << r.name;
  }
  // Estimates checked (photo quality 3): a bracket of 5 needs five shots of room above the reserve.
  ready_dv();
  pref_set(P_AEB_MODE, 2);
  pref_set(P_PHOTO_QUALITY, 3);
  int32_t w = 0, h = 0;
  app_still_size(&w, &h);
  uint32_t shot_kb = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) / 7000 / 2;
  g_dev.free_kb = static_cast<int32_t>(12288 + 4 * shot_kb);
  dv().on_message(0xfffe000du);
  dv().on_message(0x00000003u);
  clear();
  dv().on_message(0xfffe000eu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW})) << "four shots of room";
  EXPECT_TRUE(notice_shown(9));
  EXPECT_EQ(pref_get(P_REMAIN_SHOTS), 4u);
  g_dev.free_kb = static_cast<int32_t>(12288 + 5 * shot_kb);
  dv().on_message(0xfffe000du);
  clear();
  dv().on_message(0xfffe000eu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{{4, 0x30010008u}})) << "five shots of room";
  // A still key with the card protected while armed: notice 7 and back to preview.
  ready_dv();
  dv().on_message(0xfffe000du);
  status_set(S_CARD_WRITE_PROTECTED, 1);
  clear();
  dv().on_message(0xfffe000eu);
  EXPECT_TRUE(notice_shown(7));
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
}
TEST(RecDv, AStillFromThePreviewAndABracketAreTakenOnlyWithRoomForThem) { app_run(still_body); }

// The still key while a movie records takes a picture from the movie only when the recorder takes
// pictures during recording, and never in time lapse.
void picture_in_video_body() {
  constexpr uint32_t PIV_ALLOWED = 0xba002008u, PIV = 0xba002009u;
  struct row {
    const char* name;
    uint32_t time_lapse, yes;
    bool taken;
  };
  for (const row& r : {row{"allowed", 0, PIV_ALLOWED, true}, row{"not allowed", 0, 0, false},
                       row{"time lapse", 1, PIV_ALLOWED, false}}) {
    ready_dv();
    pref_set(P_TIME_LAPSE, r.time_lapse);
    g_dev.recorder_yes = r.yes;
    dv().on_message(0xfffe000cu);
    clear();
    dv().on_message(0xfffe000eu);
    EXPECT_EQ(recorder_sent(PIV, {0}), r.taken) << r.name;
    EXPECT_EQ(g_dev.transits.size(), 0u) << r.name << ": the movie goes on";
    EXPECT_EQ(rec_dv_state.record_kind, 1) << r.name;
  }
}
TEST(RecDv, TheStillKeyWhileRecordingTakesAPictureFromTheMovieWhenTheRecorderAllowsIt) {
  app_run(picture_in_video_body);
}

void browse_body() {
  // With no movie and no photo on the card the browse key opens nothing, whatever was made last.
  ready_dv();
  dv().on_message(0xfffe000cu);
  dv().on_message(0xfffe000cu);
  dv().on_message(0x00000001u);
  EXPECT_EQ(rec_dv_state.record_kind, 1);
  dv().on_message(0xfffe0003u);
  EXPECT_EQ(app_current_id(), 17);
  // An asynchronous operation's end (0x40060000) that 17 did not ask for (it asks for no format: the
  // setup pages format and hear its end themselves) changes nothing: no record key, the drive kept.
  app_drain();
  clear();
  uint32_t slot = status_get(S_ACTIVE_SLOT);
  dv().on_message(0x40060000u);
  EXPECT_TRUE(app_drain().empty());
  EXPECT_TRUE(g_dev.transits.empty());
  EXPECT_EQ(status_get(S_ACTIVE_SLOT), slot);
  // The menu key opens the mode's menu (application 3) once idle.
  dv().on_message(0xfffe0010u);
  EXPECT_EQ(app_current_id(), 3);
}
TEST(RecDv, TheBrowseKeyOpensNothingOnAnEmptyList) { app_run(browse_body); }

// What 17 gives the recorder to record and capture: a second stream the preview window's size only with
// dual streams on (a recorder that cannot pause two streams refuses the pause, and the movie goes on
// as it was), its stills at the photo size.
void streams_body() {
  for (uint32_t dual : {0u, 1u}) {
    ready_dv();
    pref_set(P_DUAL_STREAMS, dual);
    dv().on_message(0xfffe000cu);
    EXPECT_TRUE(
        recorder_sent(APP_REC_SECOND_STREAM, dual ? std::vector<uint32_t>{320, 240} : std::vector<uint32_t>{0, 0}))
        << dual;
  }
  g_dev.recorder_refuses = RC_PAUSE;
  clear();
  dv().on_message(0xfffe0000u);
  EXPECT_TRUE(sent(RC_PAUSE));
  EXPECT_EQ(rec_dv_state.pause_state, 1) << "still recording";
  EXPECT_TRUE(timer_has(1, rec_dv_tick));
  EXPECT_FALSE(drawn({0xB5000012u, 62, 521}));
  EXPECT_TRUE(printed("REC: the recorder refused the pause"));
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW})) << "and the record key stops it";

  ready_dv();
  dv().on_message(0xfffe000du);
  int32_t w = 0, h = 0;
  app_still_size(&w, &h);
  ASSERT_FALSE(g_dev.recorder.empty());
  EXPECT_EQ(g_dev.recorder.back(), (fake_device::setting{APP_REC_STILL_SIZE, {uint32_t(w), uint32_t(h)}}));
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{STILL_PREVIEW}));
}
TEST(RecDv, DualStreamsAddASecondStreamAndStillsAreTakenAtThePhotoSize) { app_run(streams_body); }

}   // namespace

// The high-frame-rate resolutions (codes 26 and up): the record, pause and delayed-start keys of 17
// and 16 go through the shared handler (its own tick and counters), the still preview is refused, and
// the application's own preview handler ends the recording with what the handler registered gone.
void highspeed_body() {
  ready_dv();
  pref_set(P_VIDEO_RESOLUTION, 26);
  dv().on_message(0xfffe000du);
  EXPECT_TRUE(g_dev.transits.empty()) << "no still at a high frame rate";
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE}));
  EXPECT_EQ(dv().flags & (APP_BUSY | APP_LOCKED), APP_BUSY | APP_LOCKED);
  EXPECT_EQ(status_get(S_REC_READY), 3u);
  EXPECT_TRUE(timer_has(1, rec_highspeed_tick));
  EXPECT_FALSE(timer_has(1, rec_dv_tick));
  for (int s = 0; s < 4; s++) rec_highspeed_tick(APP_TIMER_TICK);
  EXPECT_EQ(rec_highspeed.elapsed, 4u);
  clear();
  dv().on_message(0xfffe0000u);
  EXPECT_TRUE(sent(RC_PAUSE));
  EXPECT_FALSE(timer_has(1, rec_highspeed_tick));
  rec_highspeed_tick(APP_TIMER_TICK);
  EXPECT_EQ(rec_highspeed.elapsed, 4u) << "the pause adds nothing";
  dv().on_message(0xfffe0000u);
  EXPECT_TRUE(sent(RC_RESUME));
  EXPECT_TRUE(timer_has(1, rec_highspeed_tick));
  clear();
  dv().on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{PREVIEW}));
  EXPECT_TRUE(timer_has(3, rec_wait_indicator));
  EXPECT_FALSE(timer_has(1, rec_highspeed_tick));
  dv().on_message(0x00000001u);
  EXPECT_EQ(dv().flags & (APP_BUSY | APP_LOCKED | REC_FLAG_STOPPING), 0u);
  EXPECT_FALSE(timer_has(3, rec_wait_indicator));
  EXPECT_EQ(rec_highspeed.self, 0);

  // The delayed start: armed, counted down by the handler's own tick, then the movie.
  clear();
  dv().on_message(0xfffe0001u);
  EXPECT_TRUE(drawn({0xB500000Cu, 0, 28}));
  dv().on_message(0xfffe000cu);
  EXPECT_TRUE(timer_has(1, rec_highspeed_countdown_tick));
  EXPECT_FALSE(timer_has(1, rec_dv_countdown_tick));
  for (int s = 0; s < 9; s++) rec_highspeed_countdown_tick(APP_TIMER_TICK);
  EXPECT_TRUE(g_dev.transits.empty());
  rec_highspeed_countdown_tick(APP_TIMER_TICK);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{MOVIE}));
  EXPECT_FALSE(timer_has(1, rec_highspeed_countdown_tick));
  // A switch away while recording leaves none of the handler's callbacks behind.
  app_switch_to(16);
  EXPECT_FALSE(timer_has(1, rec_highspeed_tick));
  EXPECT_FALSE(timer_has(3, rec_wait_indicator));

  // Application 16 at the same resolution: pre-recording first (mode 14), the second press records.
  ready_dv();
  pref_set(P_VIDEO_RESOLUTION, 27);
  pref_set(P_PRE_RECORD, 1);
  app_table[16]->flags |= APP_IDLE;
  app_switch_to(16);
  app_table[16]->on_message(0x00000001u);
  clear();
  app_table[16]->on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{{14, 0x30000000u}}));
  EXPECT_EQ(status_get(S_REC_READY), 2u);
  app_table[16]->on_message(0xfffe000cu);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{{14, 0x30000000u}, MOVIE}));
  EXPECT_TRUE(timer_has(1, rec_highspeed_tick));
  EXPECT_EQ(rec_highspeed.self, 16);
}
TEST(RecDv, HighFrameRateResolutionsRecordThroughTheSharedHandler) { app_run(highspeed_body); }
