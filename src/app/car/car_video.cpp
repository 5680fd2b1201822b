// Application 15 follows the car recorder (application 16) where it can: the same record words and
// private bits, the movie set-up shared with it (rec_movie_setup), the console's recorder left alone
// the same way. It has no GPS, G-sensor, motion or loop check of its own; its recording tick on timer 1
// drives the emergency machine, and it starts recording again by itself whenever preview is reached
// on a card that is large enough and has room.
#include "car_video.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "app_icons.h"
#include "app_rec_main.h"
#include "car_emergency.h"
#include "car_stamp.h"
#include "rec_app.h"
#include "rec_highspeed.h"
#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_index.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/recorder/rec_mmgr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = 15;
constexpr int MOVIES = 2, PHOTOS = 0;

// Graphic objects and bitmaps of this application's screen.
constexpr uint32_t OBJ_RECORD_TIME = 12, OBJ_REMAINING = 15, OBJ_MODE = 39, OBJ_PAUSED = 62, OBJ_CAPTURE = 63,
                   OBJ_EMERGENCY = 491, OBJ_COUNT_HIGH = 28, OBJ_COUNT_LOW = 29;
constexpr uint32_t BMP_PREVIEW = 599, BMP_STILL = 108, BMP_RECORDING = 610, BMP_PAUSED = 521, BMP_BLANK = 466;

constexpr int32_t RQ_PREVIEW = 1, RQ_MOVIE = 5;
constexpr uint32_t FL_PREVIEW = 0x30000000u, FL_PREVIEW_SIGNAL = 0xb0000000u;
constexpr uint32_t RC_TIMELAPSE = 0xba002022u, RC_PAUSE = 0xBA00201Bu, RC_RESUME = 0xBA00201Au,
                   RC_SPLIT_MODE = 0xba00200fu;
constexpr uint32_t MODE_IDLE = 0, MODE_PREVIEW = 1, MODE_RECORDING = 3;
constexpr uint32_t CAPTURE_MOVIE = 0x16, CAPTURE_NONE = 0xff;
constexpr int32_t COUNTDOWN_SECONDS = 5;
constexpr int INDEX_WAIT_TICKS = 4;
constexpr uint32_t IDX_RECOVER = 0xb4000006u, IDX_GIVE_UP = 0xb4000007u;
// The storage monitor's extra reserve in KB: what an emergency clip's build needs, or the lock mode's.
constexpr uint32_t RESERVE_EMERGENCY_KB = 0x64000, RESERVE_LOCK_KB = 0x19000;
constexpr uint32_t HMSG_DELAYED_START = 0xfffe0001u, HMSG_RECORD = 0xfffe000cu;

constexpr int NOTICE_CREATE = 3, NOTICE_FILE_LIMIT = 4, NOTICE_SLOW_CARD = 5, NOTICE_IO = 6, NOTICE_PROTECTED = 7,
              NOTICE_FULL = 8, NOTICE_CARD_LIMIT = 9;

constexpr app_field S_CAPTURE_KIND{0xcb, 1}, S_STILL_SUBMODE{0xdd, 1}, S_PREPARED{0xda, 1}, S_RECORD_STARTED{0xdf, 1},
    S_PENDING_FLAG{0x66, 2}, S_MEDIA_KIND{0x1a, 2};
constexpr app_field P_TIME_LAPSE{0x11, 1};

// Holds just the application's number: each call looks the record up again through app_table, so
// the flags and private bits read through it are the current ones, not copies.
constexpr rec_app me{SELF};
// All three marks are needed: a running countdown already carries REC_PRIV_RECORDING, but without
// APP_BUSY and APP_LOCKED, so the pause, emergency and menu keys do not take it for a recording.
bool recording() { return me.busy() && me.has(APP_LOCKED) && me.priv_has(REC_PRIV_RECORDING); }
bool still_submode() { return status_get(S_STILL_SUBMODE) == 1; }
bool emergency_mode() { return rec_car_status.mode == REC_CAR_EMERGENCY_MODE; }
bool movie_resolution() { return rec_movie_resolution(); }

void refuse_building() { printk("rec_car_video_on_message:: The emergency record is under processing!!"); }

// The storage monitor's reserve and its report mode (1: a report at every short check).
void storage_monitor(uint32_t reserve_kb, uint32_t report) {
  int32_t id = mw_monitor_ids[MW_MON_STORAGE];
  // A negative id means there is no storage monitor to address; both settings are then dropped
  // silently.
  if (id < 0) return;
  for (auto [param, v] :
       {std::pair<uint32_t, uint32_t>{MW_MON_PARAM + 0x0d, reserve_kb}, {MW_MON_PARAM + 0x16, report}}) {
    uintptr_t words[2] = {param, v};
    mw_monitor_func(0xB1000002, static_cast<uint32_t>(id), reinterpret_cast<uintptr_t>(words));
  }
}

// The status row of the preview screen: the resolution, the video quality's letter (automatic rate
// control only), the frame rate (the bit-rate text instead with the manual rate), the photo quality,
// the photo size, the photo mode and the still's ISO.
constexpr uint32_t OBJ_RESOLUTION = 32, OBJ_VIDEO_QUALITY = 33, OBJ_RATE = 34, OBJ_BITRATE = 61, OBJ_PHOTO_QUALITY = 35,
                   OBJ_PHOTO_SIZE = 36, OBJ_PHOTO_MODE = 37, OBJ_ISO = 38;
void status_icons() {
  app_show_resolution_icon(OBJ_RESOLUTION);
  app_obj_hide(OBJ_VIDEO_QUALITY);
  app_show_video_quality();
  // The two objects exclude each other, so one is hidden before the other is drawn and a changed
  // preference does not leave both on the screen.
  if (pref_get(P_RC_SELECT) != 0) {
    app_obj_hide(OBJ_RATE);
    app_obj_show(OBJ_BITRATE);
  } else {
    app_obj_hide(OBJ_BITRATE);
    app_show_rate_icon(OBJ_RATE);
  }
  app_show_photo_quality_icon(OBJ_PHOTO_QUALITY);
  app_show_photo_size_icon(OBJ_PHOTO_SIZE);
  app_show_photo_mode_icon(OBJ_PHOTO_MODE, still_submode() ? 1 : 0);
  app_show_iso_icon(OBJ_ISO, app_iso_index_of_pref());
}

// The input measures its levels only while its level meter is on.
void audio_meter_start() {
  if (pref_get(P_AUDIO_POWER) != 1) return;
  if (app_device().audio_meter) app_device().audio_meter(1);
  app_timer_register(4, rec_audio_meter_tick);
}

// Start and resume put the tick on timer 1, but the removal covers timers 5 and 6 too, so it is
// gone whichever of the three carries it.
void remove_ticks() {
  for (int t : {1, 5, 6}) app_timer_unregister(t, rec_car_tick);
}

// The card's check and the capacity check, as the start and preview run them: the automatic start
// (delayed start armed, then the record key) on a good card, else the notice.
void check_and_restart() {
  int r = app_check_record_ready();
  // The order of the two messages matters: the first arms the delay and sets the count to 5, the
  // second finds it armed and starts the counting. The other way round the record key would start
  // the movie at once. With a high-frame-rate resolution both words go to rec_highspeed instead,
  // whose countdown is 10.
  if (r == 0 && rec_car_check_capacity() == 1) {
    hmsg_post(HMSG_DELAYED_START);
    hmsg_post(HMSG_RECORD);
  } else if (r == -4) {
    app_beep(4);
    app_show_notice(NOTICE_FULL, 1);
  } else if (r == 0) {
    app_show_notice(NOTICE_CARD_LIMIT, 1);
  }
}
bool nothing_pending() {
  return !me.busy() && !me.priv_has(REC_PRIV_STOP_PENDING) && status_get(S_PENDING_APP) == 0 &&
         status_get(S_PENDING_FLAG) == 0;
}
// Each condition guards the automatic start alone: another application on top, an open child, a
// recording or stop under way, a pending switch or the still submode must not be disturbed by a
// countdown nobody asked for.
bool may_restart() {
  app_record* cur = app_current();
  return cur->id == SELF && cur->child <= 0 && me.ready() && rec_storage_ready() && nothing_pending() &&
         !still_submode();
}

// ---- Starting and stopping ----

void make_emergency_folder() {
  char path[16];
  // The longest result, such as D:\EMERGENCY, is 12 characters and the terminator, so 16 bytes are
  // enough.
  snprintf(path, sizeof path, "%c:\\EMERGENCY", app_get_active_drive_letter());
  // The earlier name mode is kept and handed back right after the call, so the narrow names apply
  // to this mkdir and to nothing that follows.
  int was = app_narrow_names_begin();
  int r = ff_mkdir(path);
  app_narrow_names_end(was);
  if (r >= 0)
    printk("***** ff_mkdir %s success.", path);
  else
    printk("***** ff_mkdir %s fail, maybe already exist.", path);
}

// Sets the recorder up first, then the state words, and asks for the movie last, so whatever
// message comes after the transition already finds the application busy, locked and recording.
void start_movie() {
  rec_movie_setup();
  // Each clip a movie of its own, not the recording's next part: the emergency clip and the lock
  // mode take clips one by one from the movie list, and the editor and the file deletion take a
  // recording's parts as one.
  rec_app_setting(RC_SPLIT_MODE, MMGR_SPLIT_NEW_MOVIE);
  if (emergency_mode()) make_emergency_folder();
  app_set_vout_mode(5);
  rec_car_recording_started();
  app_obj_hide(OBJ_REMAINING);
  rec_app_setting(RC_TIMELAPSE, 0);
  // Timer 1 whatever the time-lapse step: the machine counts seconds.
  app_timer_register(1, rec_car_tick);
  status_set(S_RECORD_STARTED, 1);
  // These two flags with REC_PRIV_RECORDING are what recording() tests; they stay set through the
  // stop until preview_reached clears them.
  me.flags() |= APP_BUSY | APP_LOCKED;
  me.priv() |= REC_PRIV_RECORDING;
  rec_car_status.record_kind = 1;
  status_set(S_CAPTURE_KIND, CAPTURE_MOVIE);
  // The pause state is 1 while recording runs, 2 while it is paused and 0 once a stop is
  // requested; the pause key acts on 1 and 2 alone.
  rec_car_status.pause_state = 1;
  rec_car_osd(2);
  rec_stamp_enable();
  rec_app_transit(RQ_MOVIE, FL_PREVIEW);
  rec_app_mode(MODE_RECORDING);
  status_set(S_RECORDING, 1);
}

// Only requests the stop. The busy and recording marks stay, and the recording is closed in
// preview_reached when the preview message arrives; until then the waiting indicator runs on timer
// 3.
void stop_recording() {
  remove_ticks();
  app_timer_unregister(1, rec_car_sensor_lock_file);
  // A second stop before preview is reached must not register the indicator or request preview
  // again. The ticks are removed above this test, so they go in either case.
  if (me.has(REC_FLAG_STOPPING)) return;
  me.flags() |= REC_FLAG_STOPPING;
  me.priv() |= REC_PRIV_STOPPING;
  app_obj_hide(OBJ_RECORD_TIME);
  app_obj_hide(OBJ_MODE);
  app_timer_register(3, rec_wait_indicator);
  rec_app_preview(FL_PREVIEW);
  rec_car_status.pause_state = 0;
}

// Leaves REC_PRIV_RECORDING alone, although the countdown's start sets it: on the record key's
// path start_movie needs it set anyway, and delayed_start_key clears it itself.
void cancel_countdown() {
  app_timer_unregister(1, rec_car_countdown_tick);
  me.priv() &= ~(REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
  app_obj_hide(OBJ_COUNT_HIGH);
  app_obj_hide(OBJ_COUNT_LOW);
}

// One handler for three kinds of word: the record key toggles, HMSG_START_RECORD never stops a
// running movie, and HMSG_STOP_RECORD never starts one.
void start_or_stop(uint32_t word) {
  if (!rec_storage_ready()) return;
  // In the still submode the key goes on only with a write-protected card, to reach the notice
  // further down.
  if (still_submode() && !status_get(S_CARD_WRITE_PROTECTED)) return;
  if (me.priv_has(REC_PRIV_DELAY_RUNNING) && me.priv_has(REC_PRIV_STOP_PENDING)) return;
  if (me.busy() && me.has(APP_LOCKED)) {
    // Busy and locked without the recording bit is some other work, which this key must not stop.
    if (!me.priv_has(REC_PRIV_RECORDING) || word == HMSG_START_RECORD) return;
    stop_recording();
    return;
  }
  if (word == HMSG_STOP_RECORD || !me.ready() || me.priv_has(REC_PRIV_STOP_PENDING)) return;
  if (status_get(S_CARD_WRITE_PROTECTED)) {
    app_show_notice(NOTICE_PROTECTED, 1);
    app_obj_hide(OBJ_MODE);
    return;
  }
  int r = app_check_record_ready();
  if (r == -4) {
    app_beep(4);
    rec_app_preview(FL_PREVIEW);
    app_show_notice(NOTICE_FULL, 1);
    app_obj_hide(OBJ_MODE);
    return;
  }
  // With the delay armed, the first press starts the counting and returns. The next press finds it
  // running, cancels it and goes on to start_movie at once; the countdown's last tick comes in by
  // the same way.
  if (me.priv_has(REC_PRIV_DELAY_ARMED)) {
    if (!me.priv_has(REC_PRIV_DELAY_RUNNING)) {
      // The recording bit is set early, without APP_BUSY, so other code can tell a countdown from
      // a movie by the missing busy flag.
      me.priv() |= REC_PRIV_DELAY_RUNNING | REC_PRIV_RECORDING;
      app_timer_register(1, rec_car_countdown_tick);
      return;
    }
    cancel_countdown();
  }
  // Results other than 0 and -4 end here without a notice, and no movie is started.
  if (r == 0) start_movie();
}

// The delayed start's key: armed shows the five seconds, disarmed cancels a countdown.
void delayed_start_key(uint32_t) {
  if (!rec_storage_ready()) return;
  if (me.busy()) {
    if (me.priv_has(REC_PRIV_DELAY_RUNNING)) cancel_countdown();
    return;
  }
  // Arming does not start the counting; the digits stand at 5 until the record key comes.
  if (!me.priv_has(REC_PRIV_DELAY_ARMED)) {
    me.priv() |= REC_PRIV_DELAY_ARMED;
    rec_car_status.countdown = COUNTDOWN_SECONDS;
    app_set_two_digit_text(rec_car_status.countdown);
    return;
  }
  // Read before cancel_countdown, which clears the very bit asked for.
  bool ran = me.priv_has(REC_PRIV_DELAY_RUNNING);
  cancel_countdown();
  if (!ran) return;
  // The countdown had set the recording bit. With a stop pending, preview is requested to finish
  // that; otherwise the bit is simply taken back.
  if (me.priv_has(REC_PRIV_STOP_PENDING))
    rec_app_preview(FL_PREVIEW);
  else
    me.priv() &= ~REC_PRIV_RECORDING;
}

// Works on pause_state, so a press after stop_recording, which sets it to 0, falls through both
// branches even though recording() still holds until preview.
void pause_key(uint32_t) {
  if (!recording()) return;
  if (pref_get(P_TIME_LAPSE) != 0) {
    printk("Time lapse doesn't support pause/resume.");
    return;
  }
  if (rec_car_status.pause_state == 1) {
    app_device().recorder(RC_PAUSE, nullptr, 0);
    // Without the tick neither the elapsed time nor the emergency machine advances, so a pause
    // does not count as recorded seconds.
    app_timer_unregister(1, rec_car_tick);
    app_set_record_time(rec_car_status.elapsed);
    app_obj_bitmap(OBJ_PAUSED, BMP_PAUSED);
    app_obj_show(OBJ_PAUSED);
    rec_car_status.pause_state = 2;
  } else if (rec_car_status.pause_state == 2) {
    // The stamp is refreshed before the recorder resumes, since it was not kept up by the tick
    // during the pause.
    rec_stamp_refresh(1);
    app_device().recorder(RC_RESUME, nullptr, 0);
    app_timer_register(1, rec_car_tick);
    app_obj_bitmap(OBJ_PAUSED, BMP_BLANK);
    app_obj_hide(OBJ_PAUSED);
    rec_car_status.pause_state = 1;
  }
}

// ---- Preview, storage and errors ----

void preview_reached() {
  rec_app_mode(MODE_PREVIEW);
  // APP_IDLE is what ready() tests, so this block runs at the first preview and is skipped at
  // later ones while the flag stays set.
  if (!me.ready()) {
    me.flags() |= APP_IDLE;
    app_log_timed("@@@@@@@@@@@@@@@  DemoApp boot to preview ");
    rec_first_preview(SELF);
    if (rec_storage_ready()) {
      // A result of 0 ends the handling here, so neither the OSD is drawn nor a recording started.
      if (app_check_system_switch() == 0) return;
      app_check_card_status();
    }
  }
  audio_meter_start();
  // Must come before the flags are cleared below: mode 1 hides the pause, emergency and record
  // time objects only while recording() still holds.
  rec_car_osd(1);
  rec_car_osd(3);
  // Taken now, because the busy flag and the recording bit are cleared before the value is used.
  bool was_recording = me.priv_has(REC_PRIV_RECORDING) && me.busy();
  if (me.has(REC_FLAG_STOPPING)) {
    me.flags() &= ~REC_FLAG_STOPPING;
    me.priv() &= ~REC_PRIV_STOPPING;
    app_timer_unregister(3, rec_wait_indicator);
    status_set(S_RECORDING, 0);
  }
  app_device().reset_layout();
  if (me.busy()) {
    if (me.has(REC_FLAG_STORAGE_ERROR)) {
      if (app_check_record_ready() < 0) app_check_card_status();
      me.flags() &= ~REC_FLAG_STORAGE_ERROR;
    }
    me.flags() &= ~(APP_BUSY | APP_LOCKED);
    // A running countdown owns this bit too, so it is kept for it.
    if (!me.priv_has(REC_PRIV_DELAY_RUNNING)) me.priv() &= ~REC_PRIV_RECORDING;
    rec_car_status.pause_state = 1;
    status_set(S_RECORD_STARTED, 0);
    app_pref_save();
    app_process_pending_events();
  }
  // A clip in the making is completed with what was recorded.
  if (was_recording) rec_car_recording_ended(1);
  if (me.ready()) me.priv() &= ~REC_PRIV_STOP_PENDING;
  if (movie_resolution()) app_set_vout_mode(app_vout_mode_for_resolution());
  // Last, since may_restart refuses while the busy flag or REC_PRIV_STOP_PENDING is still set. It
  // also runs after a stop by key, so a stopped recording is followed by a new countdown.
  if (may_restart()) check_and_restart();
}

void storage_ready_event() {
  app_log_timed("@@@@@@@@@@@@@@@  DravoApp boot to record ");
  if (rec_storage_refresh() == -1) return;
  // State 2 is what rec_storage_ready tests, so it has to be set before may_restart asks.
  status_set(S_STORAGE_STATE, 2);
  rec_car_osd(3);
  app_check_system_switch();
  if (may_restart()) check_and_restart();
}

// Requests preview but keeps the busy flag, so preview_reached still sees a recording to end.
// Unlike stop_recording it sets no stopping mark and shows no waiting indicator. A negative notice
// number means the caller shows its own or none.
void error_stop(int notice) {
  if (!me.busy()) return;
  status_set(S_AUTO_RECORD_REQUEST, 1);
  app_beep(4);
  remove_ticks();
  app_timer_unregister(1, rec_car_sensor_lock_file);
  app_obj_show(OBJ_REMAINING);
  rec_app_preview(FL_PREVIEW);
  if (notice >= 0) app_show_notice(notice, 1);
}

void index_wait_start() {
  me.priv() |= REC_CAR_PRIV_INDEX_WAIT;
  // Starting from 0 again gives a repeated failure the full wait.
  rec_car_status.retry_ticks = 0;
  app_timer_register(1, rec_car_index_wait);
}

void storage_failure(uint32_t) {
  status_set(S_AUTO_RECORD_REQUEST, 1);
  if (me.busy()) {
    printk("REC: STORAGE IO ERROR");
    // Makes preview_reached check the card again before it lets the recording go.
    me.flags() |= REC_FLAG_STORAGE_ERROR;
    error_stop(-1);
  }
  // Started even when nothing was being recorded, as in file_limit: the index may need recovery
  // without a movie.
  index_wait_start();
  if (me.has(REC_FLAG_STOPPING)) return;
  if (app_check_record_ready() == -1) return;
  app_show_notice(NOTICE_IO, 1);
}

void file_limit(uint32_t) {
  if (me.busy()) {
    printk("REC: REACH FILE_LIMIT");
    error_stop(NOTICE_CREATE);
  }
  index_wait_start();
}

void card_full(uint32_t) {
  if (!me.busy()) return;
  me.priv() &= ~REC_PRIV_CAPTURE;
  if (rec_car_card_full() == 0) return;
  // With no movie left in the list, the monitor gets the smaller reserve, 0x19000 KB or 100 MB,
  // and its report at each short check is turned off.
  if (QMP_dmf_get_file_amount(MOVIES) <= 0) storage_monitor(RESERVE_LOCK_KB, 0);
}

void card_removed(uint32_t) {
  // With kind 0 the play key opens neither player until something is recorded again.
  rec_car_status.record_kind = 0;
  status_set(S_CAPTURE_KIND, CAPTURE_NONE);
  if (me.priv_has(REC_PRIV_STOP_PENDING) && me.priv_has(REC_PRIV_DELAY_RUNNING)) {
    // Nothing is being written, yet the flag is set so that preview_reached goes through its busy
    // branch and the pending events are processed.
    me.flags() |= APP_BUSY;
    rec_app_preview(FL_PREVIEW);
  }
  cancel_countdown();
  app_hide_notice();
  rec_car_recording_ended(0);
  remove_ticks();
  if (me.busy()) {
    me.flags() |= REC_FLAG_STORAGE_ERROR;
    me.priv() &= ~REC_PRIV_CAPTURE;
  }
  app_check_card_status();
  rec_app_preview(FL_PREVIEW);
}

// A capture or a clip's build is not interrupted. Otherwise the recorder is sent to preview and
// the closing is left to preview_reached.
void stop_request(uint32_t) {
  if (me.priv_has(REC_PRIV_CAPTURE)) return;
  if (rec_car_building()) {
    refuse_building();
    return;
  }
  status_set(S_AUTO_RECORD_REQUEST, 1);
  // A recording that already has a stop pending is left to that stop; a second transition is not
  // requested.
  bool stop_pending_recording = me.priv_has(REC_PRIV_RECORDING) && me.priv_has(REC_PRIV_STOP_PENDING);
  if (me.busy() && !stop_pending_recording) {
    remove_ticks();
    app_timer_unregister(1, rec_car_sensor_lock_file);
    app_obj_show(OBJ_REMAINING);
    // Calls the transition directly because rec_app_preview is used with the plain flags here:
    // these have the top bit as well, 0x30000000 with 0x80000000 making 0xb0000000.
    rec_app_transit(RQ_PREVIEW, FL_PREVIEW_SIGNAL);
    rec_app_mode(MODE_PREVIEW);
  }
}

void emergency_key(uint32_t) {
  if (!rec_storage_ready() || !me.ready()) return;
  if (rec_car_building()) {
    refuse_building();
    return;
  }
  if (still_submode()) {
    app_standin("still capture");
    return;
  }
  if (!recording()) return;
  if (emergency_mode())
    rec_car_emergency_trigger();
  else
    rec_car_lock_trigger();
}

// While recording, the press only stops it; the menu needs another press once preview has cleared
// the busy flag. During a countdown the application is not busy, so the menu opens and
// rec_car_video_stop removes the countdown.
void menu_key(uint32_t) {
  if (me.has(REC_FLAG_STOPPING)) return;
  if (rec_car_building()) {
    refuse_building();
    return;
  }
  if (recording()) {
    stop_recording();
    return;
  }
  if (me.ready() && !me.priv_has(REC_PRIV_STOP_PENDING) && !me.busy()) app_current()->switch_to(3);
}

// The last recorded kind's player: movies (application 22) or photos (23).
void play_key(uint32_t) {
  // The armed bit stays set while the countdown runs, so the players are closed to the key in both
  // phases.
  if (!rec_storage_ready() || me.busy() || me.priv_has(REC_PRIV_DELAY_ARMED)) return;
  if (rec_car_status.record_kind == 1 && QMP_dmf_get_file_amount(MOVIES) > 0) {
    status_set(S_MEDIA_KIND, 3);
    app_current()->switch_to(22);
  } else if (rec_car_status.record_kind == 2 && QMP_dmf_get_file_amount(PHOTOS) > 0) {
    status_set(S_MEDIA_KIND, 2);
    app_current()->switch_to(23);
  }
}

void usb_cable(uint32_t) {
  if (!me.ready() || !app_can_switch()) return;
  switch (pref_get(P_USB_FUNCTION)) {
    case 0:
    case 1:
      // State 1 makes rec_storage_ready false before the switch, so no recording is started on the
      // card from here on until the state is 2 again.
      status_set(S_STORAGE_STATE, 1);
      app_current()->switch_to(37);
      break;
    case 2: app_current()->switch_to(36); break;
    case 3:
      status_set(S_DZOOM_RESET_REQUEST, 1);
      app_device().graphics(0xB5000014u, 0, 0);
      app_device().reset_layout();
      // Without a movie resolution this setting falls back to what settings 0 and 1 do.
      if (movie_resolution()) {
        app_current()->switch_to(41);
      } else {
        status_set(S_STORAGE_STATE, 1);
        app_current()->switch_to(37);
      }
      break;
    default: break;
  }
}

void split_report(uint32_t) {
  printk("****** [REC_CAR_SENSOR] HMSG_REC_AUTO_SPLIT");
  if (emergency_mode())
    rec_car_split_report();
  else
    rec_car_lock_split_report();
}

void file_finished(uint32_t) {
  // With a stop pending the busy and locked flags are kept, so the events processed below still
  // find the application occupied.
  if (!me.priv_has(REC_PRIV_STOP_PENDING)) me.flags() &= ~(APP_BUSY | APP_LOCKED);
  me.priv() &= ~REC_PRIV_CAPTURE;
  app_obj_hide(OBJ_CAPTURE);
  app_process_pending_events();
}

void ignore(uint32_t) {}

// ---- The message table ----

const app_word_row ROWS[] = {
    {0x00000001u, 0x00000001u, [](uint32_t) { preview_reached(); }},
    {0xfffe000cu, 0xfffe000cu, start_or_stop},
    {0xfffe0011u, 0xfffe0011u, start_or_stop},
    {0xfffe0054u, 0xfffe0055u, start_or_stop},
    {0xfffe0000u, 0xfffe0000u, pause_key},
    {0xfffe0001u, 0xfffe0001u, delayed_start_key},
    {0xfffe0002u, 0xfffe0002u,
     [](uint32_t) {
       // Outside a clip's build the word has no effect here.
       if (rec_car_building()) refuse_building();
     }},
    {0xfffe0003u, 0xfffe0003u, play_key},
    {0xfffe0009u, 0xfffe0009u, ignore},
    {0xfffea00du, 0xfffea00du, ignore},
    {0xfffe000eu, 0xfffe000eu, emergency_key},
    {0xfffe0010u, 0xfffe0010u, menu_key},
    {0x00030001u, 0x00030001u, usb_cable},
    {0x40030003u, 0x40030003u, file_finished},
    {0x40060003u, 0x40060003u, card_full},
    {0x40060004u, 0x40060004u,
     [](uint32_t) {
       if (!me.busy()) return;
       printk("REC: RUNOUT MEMORY");
       error_stop(NOTICE_SLOW_CARD);
     }},
    {0x40060005u, 0x40060008u, ignore},
    {0x40060009u, 0x40060009u,
     [](uint32_t) {
       if (!me.busy()) return;
       printk("REC: DCF CREATE FAIL");
       error_stop(NOTICE_CREATE);
     }},
    {0x4006000au, 0x4006000au, file_limit},
    {0x4006000bu, 0x4006000bu, ignore},
    {0x4006000cu, 0x4006000cu, storage_failure},
    {0x4006000du, 0x4006000du, [](uint32_t) { status_set(S_STORAGE_STATE, 1); }},
    {0x4006000eu, 0x4006000eu, [](uint32_t) { storage_ready_event(); }},
    {0x40060011u, 0x40060011u,
     [](uint32_t) {
       if (!me.busy()) return;
       printk("REC: REACH FILE_LIMIT");
       error_stop(NOTICE_FILE_LIMIT);
     }},
    {0x40060013u, 0x40060013u, split_report},
    {REC_CAR_COPY_DONE, REC_CAR_COPY_FAILED, rec_car_copy_result},
    {0x40090000u, 0x40090005u, rec_car_editor_result},
    {0xf0010001u, 0xf0010001u, card_removed},
    {0xf0040001u, 0xf0040001u, card_removed},
    {0xf0020001u, 0xf0020001u, stop_request},
};

}   // namespace

// Passes each word through three filters in order: the start check, the console's recorder, the
// high-frame-rate handler. What that handler declines, such as the preview message, goes on to the
// table, so both can act on one word. The result is 0 for words without a row as well.
int rec_car_video_on_message(uint32_t word) {
  if (app_check_started(SELF) < 0) return -1;
  if (rec_console_word(word)) {
    printk("app 15 (Recorder) leaves 0x%08x to the console's recorder", word);
    return 0;
  }
  printk("app 15 (Recorder) takes 0x%08x", word);
  if (rec_highspeed_takes(SELF, word)) return 0;
  app_dispatch_word(ROWS, word);
  return 0;
}

// From 5 the first four ticks leave 4, 3, 2 and 1, and the fifth reaches 0 and records. The done
// bit keeps a further tick from counting below 0.
void rec_car_countdown_tick(int why) {
  if (why == APP_TIMER_REMOVED || me.priv_has(REC_PRIV_DELAY_DONE)) return;
  if (--rec_car_status.countdown <= 0) {
    rec_car_status.countdown = 0;
    me.priv() |= REC_PRIV_DELAY_DONE;
    app_timer_unregister(1, rec_car_countdown_tick);
    // Called directly, not posted, with the running bit still set: start_or_stop takes that for
    // the second press and starts the movie, or the high-frame-rate handler sees the done bit.
    rec_car_video_on_message(HMSG_RECORD);
  }
  if (app_current()->child <= 0) app_set_two_digit_text(rec_car_status.countdown);
}

void rec_audio_meter_tick(int why) {
  constexpr int BARS = 6;
  constexpr uint32_t OBJ_FIRST_BAR = 47;
  // The lowest level is the default, so a removal, or a device without the levels call, draws all
  // six bars fallen.
  int32_t levels[BARS] = {-59, -59, -59, -59, -59, -59};
  if (why != APP_TIMER_REMOVED) {
    if (pref_get(P_AUDIO_POWER) != 1) return;
    if (app_device().audio_levels) app_device().audio_levels(levels, rec_car_status.meter_channel);
  } else if (app_device().audio_meter) {
    app_device().audio_meter(0);
  }
  app_place_bars(levels, BARS);
  // Shown by the ticks only: the removal at the stop comes after the stop hid every object.
  if (why != APP_TIMER_REMOVED)
    for (uint32_t o = OBJ_FIRST_BAR; o < OBJ_FIRST_BAR + BARS; o++) app_obj_show(o);
}

// Ticks 1 to 3 just count; the fourth makes a single recovery attempt. Success or not, the wait
// then ends and the count goes back to 0 for the next failure.
void rec_car_index_wait(int why) {
  if (why == APP_TIMER_REMOVED) return;
  if (++rec_car_status.retry_ticks < INDEX_WAIT_TICKS) return;
  if (mw_index_func(IDX_RECOVER, 0, 0) >= 0) {
    hmsg_post(0x4006000bu);
    app_hide_notice();
  } else {
    mw_index_func(IDX_GIVE_UP, 0, 0);
  }
  me.priv() &= ~REC_CAR_PRIV_INDEX_WAIT;
  rec_car_status.retry_ticks = 0;
  app_timer_unregister(1, rec_car_index_wait);
}

void rec_car_osd(int m) {
  rec_car_status_t& s = rec_car_status;
  switch (m) {
    case 0:
    case 1:
      if (still_submode()) {
        app_obj_bitmap(OBJ_MODE, BMP_STILL);
        break;
      }
      app_obj_bitmap(OBJ_MODE, BMP_PREVIEW);
      if (m == 0) {
        app_obj_bitmap(OBJ_PAUSED, BMP_BLANK);
        s.elapsed = 0;
        app_set_record_time(0);
        s.countdown = COUNTDOWN_SECONDS;
        // Depends on the recording flags being still set, hence on the caller drawing before it
        // clears them.
        app_set_two_digit_text(s.countdown);
      } else if (recording()) {
        app_obj_bitmap(OBJ_PAUSED, BMP_BLANK);
        app_obj_hide(OBJ_PAUSED);
        app_obj_hide(OBJ_EMERGENCY);
        app_obj_hide(OBJ_RECORD_TIME);
      }
      break;
    case 2:
      app_set_record_time(s.elapsed);
      app_obj_show(OBJ_RECORD_TIME);
      app_obj_bitmap(OBJ_MODE, BMP_RECORDING);
      app_obj_show(OBJ_MODE);
      break;
    case 3:
      for (uint32_t o : {OBJ_MODE, 26u, 27u}) app_obj_show(o);
      if (pref_get(P_POWER_SOURCE) == 1)
        app_show_power_icon();
      else
        app_timer_register(1, app_battery_timer_handler);
      app_show_bitrate(pref_get(P_RC_MANUAL_RATE));
      status_icons();
      app_check_card_status();
      break;
    case 4:
      if (me.priv_has(REC_PRIV_CAPTURE))
        app_obj_show(OBJ_CAPTURE);
      else
        app_obj_hide(OBJ_CAPTURE);
      break;
    default: break;
  }
}

int rec_car_video_start() {
  printk("app 15 (Recorder) starts");
  app_device().graphics(0xB500001Au, 0, 0);
  app_rc_qmode_selector();
  rec_car_video_reset();
  if (rec_app_begin(me.record(), &rec_car_status.meter_channel)) {
    status_set(S_PREPARED, 1);
    rec_car_status.record_kind = 0;
    rec_car_status.pause_state = 0;
    rec_car_osd(0);
  }
  // When the application is already ready, the screen and the automatic start are handled here;
  // otherwise preview_reached does both when the first preview comes.
  if (me.ready()) {
    rec_car_osd(3);
    audio_meter_start();
    if (rec_storage_ready() && nothing_pending()) check_and_restart();
  }
  status_set(S_RECORDING, 0);
  // The emergency mode keeps 0x64000 KB, 400 MB, the lock mode 100 MB, and both begin with a
  // report at each short check.
  storage_monitor(emergency_mode() ? RESERVE_EMERGENCY_KB : RESERVE_LOCK_KB, 1);
  return 0;
}

int rec_car_video_stop() {
  printk("app 15 (Recorder) stops");
  app_device().graphics(0xB5000014u, 0, 0);
  app_hide_notice();
  status_set(S_RECORDING, 0);
  for (app_timer_cb cb :
       {app_battery_timer_handler, rec_car_countdown_tick, rec_car_index_wait, rec_car_sensor_lock_file})
    app_timer_unregister(1, cb);
  app_timer_unregister(3, rec_wait_indicator);
  app_timer_unregister(4, rec_audio_meter_tick);
  rec_highspeed_clean_up(SELF);
  status_set(S_AUTO_RECORD_REQUEST, 0);
  if (me.priv_has(REC_PRIV_STOP_PENDING) && me.priv_has(REC_PRIV_DELAY_RUNNING)) {
    me.flags() |= APP_BUSY;
    rec_app_preview(FL_PREVIEW);
  }
  // The countdown's tick is already removed, so a running bit left behind would stand for a
  // countdown that no longer counts.
  me.priv() &= ~(REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
  app_device().reset_layout();
  // A start that never reached preview leaves the noted recorder state at idle.
  if (!me.ready()) rec_app_mode(MODE_IDLE);
  remove_ticks();
  return 0;
}

void rec_car_video_reset_all() { rec_car_emergency_reset_all(); }
