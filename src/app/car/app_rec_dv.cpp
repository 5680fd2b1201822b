// Application 17. Its state lives in the flag and private words of its record and in rec_dv_state, as
// the car recorder's does; the recorder answers its requests with state words (1 preview, 3 still
// armed) and events (0x4003xxxx, 0x4006xxxx) in the application queue. A still is taken from the movie
// preview: the still key arms it (still preview, recorder mode 2), the next press captures it (mode 4).
#include "app_rec_dv.h"

#include <initializer_list>

#include "app_icons.h"
#include "app_rec_main.h"
#include "car_stamp.h"
#include "car_video.h"
#include "rec_app.h"
#include "rec_highspeed.h"
#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_eng_items.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/mw/dmf/dmf.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"

// Records movies and takes stills from one preview, with pre-recording, time lapse, pause, zoom
// and a delayed start. ROWS leads key and recorder words to handlers that share rec_dv_state and
// the flag and private words of record 17. A handler sets its bits and asks the recorder for a
// mode; the answer comes later, to preview_reached or file_finished, which release busy.
// record_kind tells after_recording whether a movie or a still has ended. The countdown's end goes
// through the same key handlers as a press.
rec_dv_state_t rec_dv_state;

namespace {

constexpr int SELF = 17;
constexpr int MOVIES = 2, PHOTOS = 0;

// Graphic objects and bitmaps of its screen.
constexpr uint32_t OBJ_RECORD_TIME = 12, OBJ_REMAINING = 15, OBJ_REMAIN_SHOTS = 16, OBJ_PHOTO_MODE = 25,
                   OBJ_COUNT_HIGH = 28, OBJ_COUNT_LOW = 29, OBJ_MODE = 39, OBJ_PAUSED = 62, OBJ_CAPTURE = 63;
constexpr uint32_t BMP_PREVIEW = 599, BMP_STILL = 108, BMP_CAPTURE = 110, BMP_RECORDING = 610, BMP_PRERECORD = 611,
                   BMP_BLANK = 466, BMP_SUBMODE_OFF = 500, BMP_SUBMODE_ON = 501;

// Recorder requests.
constexpr int32_t RQ_PREVIEW = 1, RQ_STILL_PREVIEW = 2, RQ_CAPTURE = 4, RQ_MOVIE = 5;
constexpr uint32_t FL_PREVIEW = 0x30000000u, FL_PREVIEW_SIGNAL = 0xb0000000u, FL_MOVIE_TIMELAPSE = 0x30200000u,
                   FL_STILL_PREVIEW_BRACKET = 0x30000008u, FL_CAPTURE = 0x30010000u, FL_CAPTURE_BRACKET = 0x30010008u;
constexpr uint32_t RC_TIMELAPSE = 0xba002022u, RC_MAY_ZOOM = 0xba002049u, RC_READY_NOTICE = 0xba002058u,
                   RC_PRERECORD_MS = 0xba00204du, RC_PIV_ALLOWED = 0xba002008u, RC_PIV = 0xba002009u,
                   RC_SPLIT_TIME = 0xba002086u;
constexpr uint32_t IMG_PREPARE = 0xB60008A4u;
constexpr uint32_t MODE_IDLE = 0, MODE_PREVIEW = 1, MODE_PRERECORD = 2, MODE_RECORDING = 3;
constexpr uint32_t CAPTURE_MOVIE = 0x16, CAPTURE_STILL = 0x17, CAPTURE_NONE = 0xff;
constexpr int32_t COUNTDOWN_SECONDS = 10;
constexpr uint32_t HMSG_STILL_PREVIEW = 0xfffe000du, HMSG_STILL_PREVIEW_LEAVE = 0xfffea00du;

constexpr int NOTICE_CREATE = 3, NOTICE_FILE_LIMIT = 4, NOTICE_SLOW_CARD = 5, NOTICE_IO = 6, NOTICE_PROTECTED = 7,
              NOTICE_FULL = 8, NOTICE_CARD_LIMIT = 9, NOTICE_NO_PRERECORD_SPACE = 10, NOTICE_MAX_INDEX = 12,
              NOTICE_AMOUNT = 13;

constexpr app_field S_CAPTURE_KIND{0xcb, 1}, S_STILL_SUBMODE{0xcf, 1}, S_MEDIA_KIND{0x1a, 2};

constexpr rec_app me{SELF};
// A still capture also sets busy and APP_LOCKED, with kind 2, and pre-recording sets busy without
// the lock, so all three tests are needed.
bool recording_movie() { return me.busy() && me.has(APP_LOCKED) && rec_dv_state.record_kind == 1; }
bool still_submode() { return status_get(S_STILL_SUBMODE) != 0; }
bool prerecording() { return status_get(S_REC_READY) == MODE_PRERECORD; }
bool countdown_running() { return me.priv_has(REC_PRIV_DELAY_RUNNING); }
bool has_child() { return app_current()->child > 0; }
// Values above 3 count as off: a stored 7 gives 0, a stored 3 gives 3.
uint32_t time_lapse() { return pref_get(P_TIME_LAPSE) <= 3 ? pref_get(P_TIME_LAPSE) : 0; }
bool bracketing() { return pref_get(P_AEB_MODE) != 0; }

void overlay_close() {}

// The stamp of the pictures: the main stream's, with the second stream's lines when the recording has
// one; the test switches' extra lists are the stamp's own.
void stamp_movie() {
  // The argument is the number of streams to stamp, 2 when the second one is on.
  rec_stamp_refresh(pref_get(P_DUAL_STREAMS) == 1 ? 2 : 1);
  if (status_get(S_STAMP_DEBUG_ON)) app_standin("the stamp's second stream");
  if (status_get(S_STAMP_LOGO_ON)) app_standin("the stamp's third stream");
}

void audio_meter_start() {
  if (pref_get(P_AUDIO_POWER) != 1) return;
  // The device may offer no meter, so the entry is tested before the call; the tick is registered
  // either way.
  if (app_device().audio_meter) app_device().audio_meter(1);
  app_timer_register(4, rec_audio_meter_tick);
}
void audio_meter_stop() { app_timer_unregister(4, rec_audio_meter_tick); }

// Must agree with rec_dv_tick, which adds 5 seconds a tick for setting 2 (timer 5), 30 for setting
// 3 (timer 6) and 1 otherwise (timer 1).
int tick_timer() {
  switch (time_lapse()) {
    case 2: return 5;
    case 3: return 6;
    default: return 1;
  }
}
// Removes the tick from all three timers, so it does not matter if the time lapse setting has
// changed since the tick was registered.
void remove_ticks() {
  for (int t : {1, 5, 6}) app_timer_unregister(t, rec_dv_tick);
}

void zoom_stop() {
  // zoom_key sets the zoom bit and APP_NO_SWITCH together, and they are cleared together here, or
  // changes of application would stay barred. Without a zoom the call does nothing.
  if (!me.priv_has(REC_PRIV_ZOOM)) return;
  me.priv() &= ~REC_PRIV_ZOOM;
  me.flags() &= ~APP_NO_SWITCH;
  app_standin("zoom stopped");
}

void save_ids_and_prefs() {
  if (pref_get(P_FILE_NUMBER) == 1) app_save_file_ids();
  app_pref_save();
}

// Draws the count as last calculated; a caller that needs a new one runs app_calc_remain_shots
// first.
void remain_shots_text() {
  app_obj_hide(OBJ_REMAIN_SHOTS);
  app_show_remain_shots();
  app_obj_show(OBJ_REMAIN_SHOTS);
}

void show_countdown() {
  app_set_two_digit_text(rec_dv_state.countdown);
  app_obj_show(OBJ_COUNT_HIGH);
  app_obj_show(OBJ_COUNT_LOW);
}
void cancel_countdown() {
  app_timer_unregister(1, rec_dv_countdown_tick);
  // Clears the armed bit as well, so the delayed start is off altogether; stop_countdown keeps it.
  me.priv() &= ~(REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
  app_obj_hide(OBJ_COUNT_HIGH);
  app_obj_hide(OBJ_COUNT_LOW);
}
// A running countdown stopped, the delayed start still armed for the next press.
void stop_countdown() {
  app_timer_unregister(1, rec_dv_countdown_tick);
  // RECORDING goes too, because start_countdown sets it for a movie that has now not begun.
  me.priv() &= ~(REC_PRIV_DELAY_RUNNING | REC_PRIV_RECORDING);
  rec_dv_state.countdown = COUNTDOWN_SECONDS;
  show_countdown();
}
// extra is REC_PRIV_RECORDING when a movie is to follow and 0 for a still.
void start_countdown(uint32_t extra) {
  me.priv() |= REC_PRIV_DELAY_RUNNING | extra;
  rec_dv_state.countdown = COUNTDOWN_SECONDS;
  show_countdown();
  app_timer_register(1, rec_dv_countdown_tick);
}

// A key that found the card full or protected: notice, and an armed still back to preview.
void refuse_still(int notice, bool beep) {
  if (beep) app_beep(4);
  app_show_notice(notice, 1);
  // With nothing armed the notice is enough. Otherwise busy is set, so that the preview asked for
  // below ends the still through after_recording.
  if (!me.priv_has(REC_PRIV_STILL_ARMED)) return;
  me.priv() |= REC_PRIV_STOP_PENDING;
  me.flags() |= APP_BUSY;
  rec_app_preview(FL_PREVIEW);
}

// ---- Movies ----

void start_movie() {
  // Read before the mode changes to recording; the elapsed time and the stamp both depend on it.
  bool from_prerecord = prerecording();
  app_device().image(IMG_PREPARE, 0, 0);
  // The last recording was a still, so the output mode is set again for the movie's resolution.
  if (rec_dv_state.record_kind == 2) app_set_vout_mode(app_vout_mode_for_resolution());
  if (bp_exists("thm_mode", "auto") && pref_get(P_FILE_SYSTEM) == 0) app_standin("thumbnail mode auto");
  rec_movie_setup();
  // A camcorder's movie is one file however long: the car recorder's loop segments are not its.
  rec_app_setting(RC_SPLIT_TIME, 0);
  rec_dv_state.elapsed = 0;
  if (from_prerecord) {
    int32_t ms = rec_app_query(RC_PRERECORD_MS);
    // Rounds the pre-recorded time to the nearest second: 1499 ms gives 1999 / 1000 = 1, 1500 ms
    // gives 2000 / 1000 = 2. An answer of 0 or below gives 0.
    rec_dv_state.elapsed = ms > 0 ? (static_cast<uint32_t>(ms) + 500) / 1000 : 0;
  }
  app_obj_hide(OBJ_REMAINING);
  uint32_t step = time_lapse();
  rec_app_setting(RC_TIMELAPSE, step ? 1 : 0);
  // enter_prerecord may have left the tick on timer 1 for the date stamp, while a time lapse movie
  // uses timer 5 or 6. Without this line both would count.
  app_timer_unregister(1, rec_dv_tick);
  app_timer_register(tick_timer(), rec_dv_tick);
  audio_meter_start();
  // The bits and the kind are set before the movie request, so a key or an error that follows
  // finds a movie under way.
  me.flags() |= APP_BUSY | APP_LOCKED;
  me.priv() |= REC_PRIV_RECORDING;
  rec_dv_state.record_kind = 1;
  status_set(S_CAPTURE_KIND, CAPTURE_MOVIE);
  rec_dv_state.pause_state = 1;
  rec_dv_osd(2);
  // A movie that continues a pre-recording already has its stamp, put on by enter_prerecord.
  if (!from_prerecord) {
    rec_stamp_enable();
    stamp_movie();
  }
  rec_app_transit(RQ_MOVIE, step ? FL_MOVIE_TIMELAPSE : FL_PREVIEW);
  rec_app_mode(MODE_RECORDING);
  status_set(S_RECORDING, 1);
}

void stop_movie() {
  zoom_stop();
  // STOPPING makes further record and pause presses do nothing until preview_reached clears it;
  // busy is released there through after_recording.
  me.flags() |= REC_FLAG_STOPPING;
  me.priv() |= REC_PRIV_STOPPING;
  app_timer_register(3, rec_wait_indicator);
  remove_ticks();
  rec_app_preview(FL_PREVIEW);
  rec_dv_state.pause_state = 0;
}

void enter_prerecord() {
  if (!me.ready() || me.priv_has(REC_PRIV_STOP_PENDING)) return;
  if (status_get(S_CARD_WRITE_PROTECTED)) {
    app_show_notice(NOTICE_PROTECTED, 1);
    return;
  }
  int r = app_check_record_ready();
  if (r == -4 || r == -5) {
    app_beep(4);
    // Lack of pre-record space (-5) also asks for the preview anew; a full card (-4) gets the beep
    // and the notice alone.
    if (r == -5) rec_app_preview(FL_PREVIEW);
    app_show_notice(r == -4 ? NOTICE_FULL : NOTICE_NO_PRERECORD_SPACE, 1);
    return;
  }
  if (r != 0) return;
  rec_stamp_enable();
  stamp_movie();
  uint32_t stamp = pref_get(P_DATE_STAMP);
  // With date stamp 2 or 3 the tick renews the stamp during pre-recording. It advances elapsed as
  // well, which start_movie sets again.
  if (stamp == 2 || stamp == 3) app_timer_register(1, rec_dv_tick);
  // The meter is stopped across the change of mode and started again after it.
  audio_meter_stop();
  app_enter_record_mode(SELF, 1);
  audio_meter_start();
  app_obj_bitmap(OBJ_MODE, BMP_PRERECORD);
  // Busy without APP_LOCKED marks pre-recording, so the next record press gets past the stop case
  // and on to start_movie.
  me.flags() |= APP_BUSY;
  me.priv() |= REC_PRIV_RECORDING;
}

// The cases run in order: stop a movie, enter pre-record, refuse for the card, work the delayed
// start, start a movie. A press in pre-record mode passes the second case and continues it as a
// movie.
void record_key(uint32_t) {
  if (!rec_storage_ready()) return;
  overlay_close();
  if (me.busy() && me.has(APP_LOCKED) && rec_dv_state.record_kind == 1) {
    if (me.priv_has(REC_PRIV_RECORDING) && !me.has(REC_FLAG_STOPPING)) stop_movie();
    return;
  }
  if (pref_get(P_PRE_RECORD) == 1 && status_get(S_REC_READY) == MODE_PREVIEW) {
    enter_prerecord();
    return;
  }
  if (!me.ready() || me.priv_has(REC_PRIV_STOP_PENDING)) return;
  int r = rec_record_card_check(true);
  // Other failures go on, so a press can still stop a running countdown; starting a countdown or a
  // movie needs 0.
  if (r == REC_CARD_PROTECTED || r == -4) return;
  if (me.priv_has(REC_PRIV_DELAY_ARMED)) {
    // DELAY_DONE means the countdown itself called this handler: the delayed start is disarmed and
    // the movie starts below. Without it, one press starts the countdown and the next stops it.
    if (me.priv_has(REC_PRIV_DELAY_DONE)) {
      cancel_countdown();
    } else {
      if (countdown_running())
        stop_countdown();
      else if (r == 0)
        start_countdown(REC_PRIV_RECORDING);
      return;
    }
  }
  if (r == 0) start_movie();
}

void pause_key(uint32_t) {
  if (!recording_movie() || !me.priv_has(REC_PRIV_RECORDING) || me.has(REC_FLAG_STOPPING)) return;
  if (!rec_storage_ready() || status_get(S_PENDING_APP) != 0) return;
  // In time lapse the tick sits on another timer and the movie cannot be paused.
  if (time_lapse()) {
    printk("Time lapse doesn't support pause/resume.");
    return;
  }
  rec_pause_or_resume(&rec_dv_state.pause_state, rec_dv_state.elapsed, rec_dv_tick, stamp_movie);
}

void delayed_start_key(uint32_t) {
  if (!rec_storage_ready()) return;
  // A still's countdown sets busy, so this key cancels it here. A movie's countdown does not, and
  // is cancelled further down.
  if (me.busy()) {
    if (countdown_running()) cancel_countdown();
    return;
  }
  // The first press just arms and shows the full count; a second one disarms.
  if (!me.priv_has(REC_PRIV_DELAY_ARMED)) {
    me.priv() |= REC_PRIV_DELAY_ARMED;
    rec_dv_state.countdown = COUNTDOWN_SECONDS;
    show_countdown();
    return;
  }
  // Read before cancel_countdown clears the running bit. A countdown with STOP_PENDING has a still
  // armed, which needs a preview request to give it up.
  bool ran = countdown_running(), still = me.priv_has(REC_PRIV_STOP_PENDING);
  cancel_countdown();
  if (ran && still) rec_app_preview(FL_PREVIEW);
  // cancel_countdown leaves this bit, which a movie's countdown had set.
  me.priv() &= ~REC_PRIV_RECORDING;
}

void leave_prerecord(uint32_t) {
  if (!prerecording()) return;
  app_enter_record_mode(SELF, 0);
  // The same test as in enter_prerecord decides whether there is a tick to remove.
  uint32_t stamp = pref_get(P_DATE_STAMP);
  if (stamp == 2 || stamp == 3) app_timer_unregister(1, rec_dv_tick);
  me.flags() &= ~APP_BUSY;
  me.priv() &= ~REC_PRIV_RECORDING;
  app_obj_bitmap(OBJ_MODE, BMP_PREVIEW);
}

// ---- Stills ----

// The still preview, the still to come captured at the photo size (the size its stamp is laid out for).
void still_preview_request() {
  app_apply_still_size();
  rec_app_transit(RQ_STILL_PREVIEW, bracketing() ? FL_STILL_PREVIEW_BRACKET : FL_PREVIEW);
}

void still_preview(uint32_t) {
  // A still already armed is refused, so a repeated key does not send the request twice.
  if (!rec_storage_ready() || !me.ready() || has_child() || me.priv_has(REC_PRIV_STILL_ARMED)) return;
  if (countdown_running() || prerecording() || me.busy() || !rec_movie_resolution()) return;
  int r = app_check_record_ready();
  // In the still submode a full card ends quietly below. preview_reached posts this word after
  // each preview in that submode, so a preview asked for here would bring the same refusal round
  // and round.
  if (r == -4 && !still_submode()) {
    app_beep(4);
    rec_app_preview(FL_PREVIEW);
    app_show_notice(NOTICE_FULL, 1);
    return;
  }
  if (r != 0) return;
  audio_meter_stop();
  app_obj_bitmap(OBJ_MODE, BMP_STILL);
  uint32_t res = pref_get(P_VIDEO_RESOLUTION);
  if (pref_get(P_AE_MODE) && res >= 100 && res <= 131) app_apply_ae_options();
  // With the delayed start armed the request is left to still_key, which makes it when the
  // countdown begins; in the submode it is made at once.
  if (still_submode() || !me.priv_has(REC_PRIV_DELAY_ARMED)) still_preview_request();
  me.flags() |= APP_BUSY;
  me.priv() |= REC_PRIV_STILL_ARMED | REC_PRIV_STOP_PENDING;
}

void leave_still_preview(uint32_t) {
  if (!rec_storage_ready() || prerecording() || !me.priv_has(REC_PRIV_STILL_ARMED) || countdown_running()) return;
  // Busy sends the coming preview through after_recording, which clears it again.
  me.flags() |= APP_BUSY;
  rec_app_transit(RQ_PREVIEW, FL_PREVIEW);
  me.priv() &= ~(REC_PRIV_STILL_ARMED | REC_PRIV_STILL_READY);
  rec_app_mode(MODE_PREVIEW);
}

void capture() {
  app_device().image(IMG_PREPARE, 0, 0);
  zoom_stop();
  remain_shots_text();
  // The stamp has to be ready before the capture request below.
  rec_still_stamp();
  me.flags() |= APP_BUSY | APP_LOCKED;
  // The armed still becomes a running capture. With STOP_PENDING set, file_finished leaves busy to
  // the preview; if the preview comes first, it clears STOP_PENDING and file_finished releases
  // busy.
  me.priv() = (me.priv() & ~REC_PRIV_STILL_ARMED) | REC_PRIV_STOP_PENDING | REC_PRIV_CAPTURE;
  // This board's lens reports no flash: the flash forms of the requests are never asked.
  rec_app_transit(RQ_CAPTURE, bracketing() ? FL_CAPTURE_BRACKET : FL_CAPTURE);
  app_obj_bitmap(OBJ_MODE, BMP_CAPTURE);
  status_set(S_CAPTURE_KIND, CAPTURE_STILL);
  // Kind 2 sends after_recording down its still branch and lets browse_key open the photos.
  rec_dv_state.record_kind = 2;
  // The number of files to wait for: 0 without a bracket, 5 for mode 2 and 3 for the other modes.
  rec_dv_state.bracket_left = !bracketing() ? 0 : pref_get(P_AEB_MODE) == 2 ? 5 : 3;
}

void capture_if_room() {
  if (app_photo_room_short()) {
    app_beep(4);
    rec_app_preview(FL_PREVIEW);
    app_show_notice(NOTICE_CARD_LIMIT, 1);
    return;
  }
  capture();
}

void picture_in_video() {
  // Refused in time lapse and when the recorder does not answer 1. The movie's bits are left
  // alone, as it keeps running.
  if (time_lapse() || rec_app_query(RC_PIV_ALLOWED) != 1) return;
  app_device().image(IMG_PREPARE, 0, 0);
  zoom_stop();
  rec_app_setting(RC_PIV, 0);
}

// The cases run in order: card refusal, submode toggle, countdown, capture, picture in a movie.
// With nothing armed and no movie, the press has no effect.
void still_key(uint32_t) {
  if (!rec_storage_ready() || !me.ready()) return;
  overlay_close();
  if (status_get(S_CARD_WRITE_PROTECTED)) {
    refuse_still(NOTICE_PROTECTED, false);
    return;
  }
  if (app_check_record_ready() == -4) {
    refuse_still(NOTICE_FULL, true);
    return;
  }
  bool movie = recording_movie();
  // Outside a movie this output mode makes the key a toggle. The posted word then arms or leaves
  // the still preview.
  if (pref_get(P_VIDEO_OUT_MODE) == 2 && !movie) {
    bool on = !still_submode();
    status_set(S_STILL_SUBMODE, on ? 1 : 0);
    app_obj_bitmap(OBJ_PHOTO_MODE, on ? BMP_SUBMODE_ON : BMP_SUBMODE_OFF);
    hmsg_post(on ? HMSG_STILL_PREVIEW : HMSG_STILL_PREVIEW_LEAVE);
    return;
  }
  // DELAY_DONE is left out because the countdown's own call must go on to the capture. A press
  // during the countdown stops it; the armed bit stays.
  if (me.priv_has(REC_PRIV_DELAY_ARMED) && !me.priv_has(REC_PRIV_DELAY_DONE) && !movie) {
    if (countdown_running()) {
      stop_countdown();
    } else {
      // The still armed as the still preview arms it: the countdown's end takes it.
      start_countdown(0);
      still_preview_request();
      me.flags() |= APP_BUSY;
      me.priv() |= REC_PRIV_STILL_ARMED | REC_PRIV_STOP_PENDING;
    }
    return;
  }
  // The countdown has ended, so its three bits and digits are cleared before the armed still is
  // captured.
  if (me.priv_has(REC_PRIV_DELAY_DONE)) cancel_countdown();
  if (me.priv_has(REC_PRIV_STILL_ARMED) && !movie) {
    capture_if_room();
    return;
  }
  if (movie) picture_in_video();
}

void still_during_video(uint32_t) {
  if (!still_submode()) return;
  if (countdown_running()) cancel_countdown();
  if (!rec_movie_resolution()) return;
  if (me.priv_has(REC_PRIV_STILL_ARMED) && !recording_movie()) capture_if_room();
}

// ---- Preview, storage and errors ----

void after_recording() {
  if (me.has(REC_FLAG_STORAGE_ERROR)) {
    if (app_check_record_ready() < 0) app_check_card_status();
    me.flags() &= ~REC_FLAG_STORAGE_ERROR;
  }
  if (rec_dv_state.record_kind == 2) {
    // While CAPTURE is set the file is not finished, and file_finished releases busy instead.
    if (!me.priv_has(REC_PRIV_CAPTURE)) me.flags() &= ~(APP_BUSY | APP_LOCKED);
    me.priv() &= ~(REC_PRIV_STILL_ARMED | REC_PRIV_STILL_READY);
    app_calc_remain_shots();
    rec_app_setting(RC_TIMELAPSE, 0);
    if (bp_exists("thm_mode", "pb_capture")) app_standin("a still captured from the newest movie");
  } else {
    app_set_vout_mode(app_vout_mode_for_resolution());
    me.flags() &= ~(APP_BUSY | APP_LOCKED);
    // A running countdown has set this bit for the movie to come, so it is kept.
    if (!countdown_running()) me.priv() &= ~REC_PRIV_RECORDING;
    rec_dv_state.pause_state = 1;
    status_set(S_RECORDING, 0);
  }
  save_ids_and_prefs();
}

void preview_reached(uint32_t) {
  rec_app_mode(MODE_PREVIEW);
  if (!me.ready()) {
    me.flags() |= APP_IDLE;
    app_log_timed("@@@@@@@@@@@@@@@  dravoApp boot to preview ");
    rec_first_preview(SELF);
    // A result of 0 from the system switch check skips the rest of the first preview's work.
    if (rec_storage_ready() && app_check_system_switch() == 0) return;
    app_standin("display command 9 (2)");
    app_check_card_status();
    rec_app_setting(RC_READY_NOTICE, 1);
    app_set_flashlight();
  }
  audio_meter_start();
  rec_dv_osd(1);
  // The full set of icons is not drawn over a child application.
  if (!has_child()) rec_dv_osd(3);
  if (me.has(REC_FLAG_STOPPING)) {
    me.flags() &= ~REC_FLAG_STOPPING;
    me.priv() &= ~REC_PRIV_STOPPING;
    app_timer_unregister(3, rec_wait_indicator);
  }
  app_device().reset_layout();
  if (me.busy()) {
    after_recording();
    // after_recording comes first, so the pending events find busy already cleared where it could
    // be.
    app_process_pending_events();
  }
  // Cleared once busy has been dealt with: a file_finished that arrives later finds the bit gone
  // and releases busy itself.
  if (me.ready()) me.priv() &= ~REC_PRIV_STOP_PENDING;
  if (!still_submode() && rec_movie_resolution()) app_set_vout_mode(app_vout_mode_for_resolution());
  rec_dv_osd(4);
  if (rec_storage_ready()) remain_shots_text();
  // In the still submode the still is armed again after each preview.
  if (still_submode()) hmsg_post(HMSG_STILL_PREVIEW);
}

void file_finished(uint32_t) {
  // While a recording or an awaited preview is marked, busy is left to after_recording.
  if (!me.priv_has(REC_PRIV_RECORDING) && !me.priv_has(REC_PRIV_STOP_PENDING)) me.flags() &= ~(APP_BUSY | APP_LOCKED);
  me.priv() &= ~REC_PRIV_CAPTURE;
  // A bracket's pictures leave the recorder holding the still (its state 3) until it is asked for the
  // preview, which ends the capture: after the last one, as a burst's end.
  if (rec_dv_state.bracket_left > 0 && --rec_dv_state.bracket_left == 0) rec_app_preview(FL_PREVIEW);
  rec_dv_osd(4);
  app_process_pending_events();
}

void storage_ready_event(uint32_t) {
  app_log_timed("@@@@@@@@@@@@@@@  dravoApp boot to record ");
  status_set(S_STORAGE_STATE, 2);
  // With -1 the storage is not usable, so neither the count nor the system switch check is run.
  if (rec_storage_refresh() == -1) return;
  app_calc_remain_shots();
  remain_shots_text();
  app_check_system_switch();
}

// A recorder error while busy: the ticks stopped, a movie back to preview, a still's capture ended.
bool error_stop(const char* line, int notice) {
  if (!me.busy()) return false;
  if (line) printk("%s", line);
  app_beep(4);
  zoom_stop();
  remove_ticks();
  // rec_dv_capture_done asks for the preview itself, so each branch makes one request.
  if (me.priv_has(REC_PRIV_CAPTURE))
    rec_dv_capture_done();
  else
    rec_app_preview(FL_PREVIEW);
  if (notice >= 0) app_show_notice(notice, 1);
  return true;
}

void storage_failure(uint32_t) {
  if (!error_stop("REC: STORAGE IO ERROR", -1)) return;
  me.flags() |= REC_FLAG_STORAGE_ERROR;
  // The user's stop is already under way, so the flag is left for after_recording and no notice is
  // shown.
  if (me.has(REC_FLAG_STOPPING)) return;
  if (app_check_record_ready() == -1) return;   // no card
  int32_t state = mw_dmf_cmd(MW_DMF_STATE, 0, 0);
  // A negative answer counts as no state bits and ends in the plain IO notice.
  uint32_t dmf = state > 0 ? static_cast<uint32_t>(state) : 0;
  // The index limit is tested before the amount limit, so a state of 6, with both bits set, shows
  // the index notice.
  if (dmf & 0x4) {
    printk("DMF ERR: Reach Max file index");
    app_show_notice(NOTICE_MAX_INDEX, 1);
  } else if (dmf & 0x2) {
    printk("DMF ERR: Reach amount limit, could not create new file");
    app_show_notice(NOTICE_AMOUNT, 1);
  } else {
    printk("Storage IO error");
    app_show_notice(NOTICE_IO, 1);
  }
}

void card_removed(uint32_t) {
  // Kind 0 sends after_recording down its movie branch, which releases busy whatever was under
  // way.
  rec_dv_state.record_kind = 0;
  status_set(S_CAPTURE_KIND, CAPTURE_NONE);
  if (pref_get(P_PHOTO_QUALITY) == 3) app_obj_hide(OBJ_REMAIN_SHOTS);
  // Read before cancel_countdown clears the running bit.
  bool ran = countdown_running() && me.priv_has(REC_PRIV_STOP_PENDING);
  cancel_countdown();
  if (ran) rec_app_preview(FL_PREVIEW);
  app_hide_notice();
  if (me.busy()) {
    me.flags() |= REC_FLAG_STORAGE_ERROR;
    // The capture is given up with the card, so its bit must not go on blocking zoom and stop
    // requests.
    me.priv() &= ~REC_PRIV_CAPTURE;
    app_check_card_status();
  }
  remove_ticks();
  rec_app_preview(FL_PREVIEW);
}

void stop_request(uint32_t) {
  // Ignored during a capture, when idle, and when a preview is already awaited, so the recorder is
  // not asked twice.
  if (me.priv_has(REC_PRIV_CAPTURE) || !me.busy() || me.priv_has(REC_PRIV_STOP_PENDING)) return;
  remove_ticks();
  rec_app_transit(RQ_PREVIEW, FL_PREVIEW_SIGNAL);
  rec_app_mode(MODE_PREVIEW);
  if (me.priv_has(REC_PRIV_ZOOM)) {
    app_set_vout_mode(app_vout_mode_for_resolution());
    zoom_stop();
    rec_main_zoom_allowed = 0;
  }
}

void display_event(uint32_t word) {
  // Before the first preview, and while a recording has a preview pending, the word is kept in one
  // status field; a later word replaces it.
  if (!me.ready() || (me.busy() && me.priv_has(REC_PRIV_RECORDING) && me.priv_has(REC_PRIV_STOP_PENDING))) {
    status_set(S_DEFERRED_MESSAGE, word);
    return;
  }
  rec_output_event(word, SELF);
}

void browse_key(uint32_t) {
  if (!rec_storage_ready() || me.busy() || countdown_running()) return;
  // The last kind recorded chooses the browser: application 22 for movies, 23 for photos. After
  // card_removed the kind is 0 and the key does nothing.
  if (rec_dv_state.record_kind == 1 && QMP_dmf_get_file_amount(MOVIES) > 0) {
    status_set(S_MEDIA_KIND, 3);
    app_current()->switch_to(22);
  } else if (rec_dv_state.record_kind == 2 && QMP_dmf_get_file_amount(PHOTOS) > 0) {
    status_set(S_MEDIA_KIND, 2);
    app_current()->switch_to(23);
  }
}

void zoom_key(uint32_t word) {
  if (app_current_id() != SELF || !me.ready() || me.has(REC_FLAG_STOPPING) || me.priv_has(REC_PRIV_CAPTURE)) return;
  if (!rec_main_zoom_allowed || rec_app_query(RC_MAY_ZOOM) != 0 || !status_get(S_DZOOM_ACTIVE)) return;
  // One zoom at a time: the bit stays until zoom_stop clears it.
  if (me.priv_has(REC_PRIV_ZOOM)) return;
  uint32_t* z = rec_dv_state.zoom_state;
  if (app_dzoom_key_handler(z[0], z[1], z[2], word) == 0) {
    // Set when the handler has accepted the key with 0. Changes of application stay barred until
    // zoom_stop.
    me.flags() |= APP_NO_SWITCH;
    me.priv() |= REC_PRIV_ZOOM;
  }
}

void menu_key(uint32_t) {
  if (!me.ready() || me.has(REC_FLAG_STOPPING)) return;
  // While a preview is awaited the menu waits for it if an application is still busy.
  if (me.priv_has(REC_PRIV_STOP_PENDING) && app_find_busy()) return;
  app_current()->switch_to(3);
}

void ignore(uint32_t) {}

// Each row is a range of words, both ends given, with its handler. 0x40060006 to 0x40060008 share
// one error, and both zoom keys reach zoom_key, which passes the word on to tell them apart.
const app_word_row ROWS[] = {
    {0x00000001u, 0x00000001u, preview_reached},
    {0x00000003u, 0x00000003u, [](uint32_t) { me.priv() |= REC_PRIV_STILL_READY; }},
    {0x40030003u, 0x40030003u, file_finished},
    {0x40030005u, 0x40030005u, [](uint32_t) { app_beep(5); }},
    {0x40060003u, 0x40060003u, [](uint32_t) { error_stop(nullptr, NOTICE_FULL); }},
    {0x40060004u, 0x40060004u, [](uint32_t) { error_stop("REC: RUNOUT MEMORY", NOTICE_SLOW_CARD); }},
    {0x40060006u, 0x40060008u, [](uint32_t) { error_stop("REC: DCF REACH LIMIT", NOTICE_CREATE); }},
    {0x40060009u, 0x40060009u, [](uint32_t) { error_stop("REC: DCF CREATE FAIL", NOTICE_IO); }},
    {0x4006000au, 0x4006000au, [](uint32_t) { error_stop("REC: REACH FILE_LIMIT", NOTICE_CREATE); }},
    {0x40060011u, 0x40060011u, [](uint32_t) { error_stop("REC: REACH FILE_LIMIT", NOTICE_FILE_LIMIT); }},
    {0x4006000cu, 0x4006000cu, storage_failure},
    {0x4006000du, 0x4006000du, rec_storage_refreshing},
    {0x4006000eu, 0x4006000eu, storage_ready_event},
    {0xf0010001u, 0xf0010001u, card_removed},
    {0xf0020004u, 0xf0020004u, card_removed},
    {0xf0020001u, 0xf0020001u, stop_request},
    {0xf0020003u, 0xf0020003u,
     [](uint32_t) {
       if (rec_storage_ready()) remain_shots_text();
     }},
    {0xf0030500u, 0xf0030500u,
     [](uint32_t) {
       if (app_find_busy() || prerecording() || still_submode()) return;
       app_set_vout_mode(app_vout_mode_for_resolution());
     }},
    {0x00120000u, 0x00120014u, display_event},
    {0xfffe0000u, 0xfffe0000u, pause_key},
    {0xfffe0001u, 0xfffe0001u, delayed_start_key},
    {0xfffe0003u, 0xfffe0003u, browse_key},
    {0xfffe0008u, 0xfffe0009u, zoom_key},
    {0xfffe000cu, 0xfffe000cu, record_key},
    {0xfffe000du, 0xfffe000du, still_preview},
    {0xfffe000eu, 0xfffe000eu, still_key},
    {0xfffe0010u, 0xfffe0010u, menu_key},
    {0xfffe0011u, 0xfffe0011u, leave_prerecord},
    {0xfffe001cu, 0xfffe001cu, [](uint32_t) { app_standin("app_cycle_osd_mode"); }},
    {0xfffe0042u, 0xfffe0042u, still_during_video},
    {0xfffea00du, 0xfffea00du, leave_still_preview},
    {0xfffe0002u, 0xfffe0002u, ignore},
};

}   // namespace

int rec_dv_on_message(uint32_t word) { return rec_app_on_message(SELF, word, ROWS, rec_dv_state.zoom_state); }

void rec_dv_tick(int why) {
  if (why == APP_TIMER_REMOVED) return;
  // Pre-recording passes this test, as it needs the stamp renewed; its seconds are not shown and
  // start_movie sets the count again.
  if (!me.busy() || !(me.priv_has(REC_PRIV_RECORDING) || me.priv_has(REC_PRIV_STOP_PENDING))) return;
  rec_dv_state_t& s = rec_dv_state;
  // With setting 3, two ticks add 60 seconds; with setting 2 they add 10.
  s.elapsed += time_lapse() == 2 ? 5 : time_lapse() == 3 ? 30 : 1;
  if (me.priv_has(REC_PRIV_RECORDING)) stamp_movie();
  if (time_lapse() && pref_get(P_VIDEO_RESOLUTION) < 26 && status_get(S_REC_READY) == MODE_RECORDING)
    rec_app_setting(RC_TIMELAPSE, 1);
  if (!has_child() && !prerecording()) app_set_record_time(static_cast<int32_t>(s.elapsed));
}

void rec_dv_countdown_tick(int why) {
  if (why == APP_TIMER_REMOVED || me.priv_has(REC_PRIV_DELAY_DONE)) return;
  if (--rec_dv_state.countdown <= 0) {
    rec_dv_state.countdown = 0;
    // Set before the key handler is called, or record_key and still_key would take the call as a
    // press that stops the countdown.
    me.priv() |= REC_PRIV_DELAY_DONE;
    app_timer_unregister(1, rec_dv_countdown_tick);
    // An armed still gets the still key, otherwise the record key starts the movie. The direct
    // call does its work before the digits are looked at below.
    rec_dv_on_message(me.priv_has(REC_PRIV_STILL_ARMED) ? 0xfffe000eu : 0xfffe000cu);
  }
  // A handler that has cancelled the countdown has cleared the running bit and hidden the digits,
  // so they are not written again.
  if (!has_child() && me.priv_has(REC_PRIV_DELAY_RUNNING)) app_set_two_digit_text(rec_dv_state.countdown);
}

void rec_dv_capture_done() {
  if (!me.priv_has(REC_PRIV_RECORDING) && !me.priv_has(REC_PRIV_STOP_PENDING)) me.flags() &= ~(APP_BUSY | APP_LOCKED);
  me.priv() &= ~(REC_PRIV_CAPTURE | REC_PRIV_STOP_PENDING);
  // Tested again because STOP_PENDING, which may have held busy above, is now cleared; a recording
  // still keeps busy.
  if (!me.priv_has(REC_PRIV_RECORDING)) me.flags() &= ~(APP_BUSY | APP_LOCKED);
  rec_dv_osd(4);
  app_process_pending_events();
  rec_app_preview(FL_PREVIEW);
}

// Mode 0 resets the screen for a fresh start, 1 shows the preview, 2 a movie, 3 the icons and 4
// the capture mark.
void rec_dv_osd(int m) {
  rec_dv_state_t& s = rec_dv_state;
  switch (m) {
    case 0:
      app_obj_bitmap(OBJ_PAUSED, BMP_BLANK);
      s.elapsed = 0;
      app_set_record_time(0);
      s.countdown = COUNTDOWN_SECONDS;
      app_set_two_digit_text(s.countdown);
      [[fallthrough]];
    case 1:
      app_obj_bitmap(OBJ_MODE, still_submode() ? BMP_STILL : BMP_PREVIEW);
      // Mode 0 falls through to here, so m is tested: hiding the pause mark and the time belongs
      // to a plain preview that is not busy.
      if (m == 1 && !me.busy()) {
        app_obj_hide(OBJ_PAUSED);
        app_obj_hide(OBJ_RECORD_TIME);
      }
      break;
    case 2:
      app_set_record_time(static_cast<int32_t>(s.elapsed));
      app_obj_show(OBJ_RECORD_TIME);
      app_obj_bitmap(OBJ_MODE, BMP_RECORDING);
      app_obj_show(OBJ_MODE);
      break;
    case 3:
      app_obj_show(OBJ_MODE);
      if (pref_get(P_POWER_SOURCE) == 1)
        app_show_power_icon();
      else
        app_timer_register(1, app_battery_timer_handler);
      app_show_resolution_icon(32);
      app_show_photo_mode_icon(OBJ_PHOTO_MODE, still_submode() ? 1 : 0);
      // The digits of an armed delayed start are put back when the screen is drawn again.
      if (me.priv_has(REC_PRIV_DELAY_ARMED)) show_countdown();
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

int rec_dv_start() {
  printk("app 17 (Recorder) starts");
  app_record& r = me.record();
  rec_dv_state_t& s = rec_dv_state;
  app_device().graphics(0xB500001Au, 0, 0);
  app_rc_qmode_selector();
  // True means a fresh start. On a return the elapsed time and kind are kept for a movie still
  // running.
  if (rec_app_begin(r, &s.meter_channel)) {
    s.record_kind = 0;
    s.pause_state = 0;
    rec_dv_osd(0);
  }
  if (me.ready()) {
    rec_dv_osd(3);
    audio_meter_start();
    // A high-speed recording owned by this application keeps its own time and pause state, so its
    // screen is restored from there and not from rec_dv_state.
    if (me.busy() && status_get(S_REC_READY) == MODE_RECORDING && rec_highspeed.self == SELF) {
      rec_highspeed_osd();
      if (rec_highspeed.pause_state == 2) app_obj_show(OBJ_PAUSED);
    } else if (me.busy() && status_get(S_REC_READY) == MODE_RECORDING) {
      app_set_record_time(static_cast<int32_t>(s.elapsed));
      if (s.pause_state == 2) app_obj_show(OBJ_PAUSED);
    }
  }
  if (pref_get(P_VIDEO_OUT_MODE) == 2) status_set(S_STILL_SUBMODE, 0);
  return 0;
}

int rec_dv_stop() {
  printk("app 17 (Recorder) stops");
  app_device().graphics(0xB5000014u, 0, 0);
  app_hide_notice();
  for (app_timer_cb cb : {app_battery_timer_handler, rec_dv_countdown_tick}) app_timer_unregister(1, cb);
  remove_ticks();
  rec_highspeed_clean_up(SELF);
  app_timer_unregister(3, rec_wait_indicator);
  audio_meter_stop();
  zoom_stop();
  // Tested before the countdown bits are cleared below. A still armed for a countdown that will
  // not finish is given up by a preview, and busy lets after_recording tidy up.
  if (me.priv_has(REC_PRIV_STOP_PENDING) && countdown_running()) {
    me.flags() |= APP_BUSY;
    rec_app_preview(FL_PREVIEW);
  }
  me.priv() &= ~(REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
  app_device().reset_layout();
  // Left before the first preview, the mode goes back to idle.
  if (!me.ready()) rec_app_mode(MODE_IDLE);
  return 0;
}

void rec_dv_reset() { rec_dv_state = rec_dv_state_t{}; }
