// The high-frame-rate handler. It keeps the application's record words as the application's own
// recording does (busy and recording flags, REC_PRIV_RECORDING, the stop's REC_FLAG_STOPPING), so that
// the application's preview handler ends the recording as it ends its own; what the handler registered
// (its tick, countdown and waiting indicator) it removes itself at that preview.
#include "rec_highspeed.h"

#include "app_rec_dv.h"
#include "app_rec_main.h"
#include "car_stamp.h"
#include "rec_app.h"
#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_eng_items.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/system/printk.h"

// One state for the applications that share the handler. Its self names the owner of the running
// countdown, pre-recording or movie; 0 means none, and the ticks then do nothing.
rec_highspeed_t rec_highspeed;

namespace {

constexpr uint32_t FIRST_CODE = 26;
constexpr uint32_t OBJ_RECORD_TIME = 12, OBJ_REMAINING = 15, OBJ_COUNT_HIGH = 28, OBJ_COUNT_LOW = 29, OBJ_MODE = 39;
constexpr uint32_t BMP_RECORDING = 610, BMP_PRERECORD = 611;
constexpr int32_t RQ_MOVIE = 5, RQ_PRERECORD = 14;
constexpr uint32_t FL_MOVIE = 0x30000000u;
constexpr uint32_t RC_TIMELAPSE = 0xba002022u, RC_ENTROPY = 0xba002026u, RC_SPLIT_TIME = 0xba002086u;
constexpr uint32_t IMG_PREPARE = 0xB60008A4u;
constexpr uint32_t MODE_PREVIEW = 1, MODE_PRERECORD = 2, MODE_RECORDING = 3;
constexpr uint32_t CAPTURE_MOVIE = 0x16;
constexpr int32_t COUNTDOWN_SECONDS = 10;
constexpr int NOTICE_PROTECTED = 7, NOTICE_FULL = 8, NOTICE_NO_PRERECORD_SPACE = 10;
constexpr uint32_t HMSG_RECORD = 0xfffe000cu;
constexpr app_field S_CAPTURE_KIND{0xcb, 1};

rec_app of(int self) { return rec_app{self}; }
// A pre-recording sets the busy flag and the recording bit but not APP_LOCKED, so it does not
// count here and the next press of the record key can turn it into a movie.
bool recording(const rec_app& r) {
  return r.busy() && r.has(APP_LOCKED) && r.priv_has(REC_PRIV_RECORDING) && rec_highspeed.self == r.self;
}
bool countdown_running(const rec_app& r) { return r.priv_has(REC_PRIV_DELAY_RUNNING); }

// The applications keep the kind of their last recording (their browse key and the end of a still
// look at it).
void note_movie(int self) {
  if (self == 16) rec_main_state.record_kind = 1;
  if (self == 17) rec_dv_state.record_kind = 1;
}

void show_countdown() {
  app_set_two_digit_text(rec_highspeed.countdown);
  app_obj_show(OBJ_COUNT_HIGH);
  app_obj_show(OBJ_COUNT_LOW);
}
void cancel_countdown(const rec_app& r) {
  app_timer_unregister(1, rec_highspeed_countdown_tick);
  r.priv() &= ~(REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
  app_obj_hide(OBJ_COUNT_HIGH);
  app_obj_hide(OBJ_COUNT_LOW);
}

// A card the key cannot record on: -4 full, -5 no room for the pre-recording buffer; true when refused.
bool refused(int check) {
  if (check != -4 && check != -5) return false;
  app_beep(4);
  rec_app_preview(FL_MOVIE);
  app_show_notice(check == -4 ? NOTICE_FULL : NOTICE_NO_PRERECORD_SPACE, 1);
  return true;
}

void movie_setup(int self) {
  app_device().image(IMG_PREPARE, 0, 0);
  rec_movie_setup();
  // The camcorder's movie is one file however long (the car recorders keep their loop segments).
  if (self == 17) rec_app_setting(RC_SPLIT_TIME, 0);
}

// Leaves APP_LOCKED unset and starts no tick: no time is counted until start_movie.
void start_prerecord(const rec_app& r) {
  rec_app_setting(RC_ENTROPY, 0);
  app_device().recorder(APP_REC_MEDIA_REFRESH, nullptr, 0);
  app_rc_qmode_selector();
  app_set_gop();
  rec_app_transit(RQ_PRERECORD, FL_MOVIE);
  rec_app_mode(MODE_PRERECORD);
  app_obj_bitmap(OBJ_MODE, BMP_PRERECORD);
  r.flags() |= APP_BUSY;
  r.priv() |= REC_PRIV_RECORDING;
  rec_highspeed.self = r.self;
}

void start_movie(const rec_app& r) {
  movie_setup(r.self);
  rec_app_setting(RC_TIMELAPSE, 0);
  // Resets the elapsed time to 0 and sets the pause state to running before rec_highspeed_osd
  // draws the time, while the countdown's value is carried over.
  rec_highspeed = {r.self, 0, rec_highspeed.countdown, 1};
  // Removed first, so a tick still registered is not there beside the new one.
  app_timer_unregister(1, rec_highspeed_tick);
  app_timer_register(1, rec_highspeed_tick);
  r.flags() |= APP_BUSY | APP_LOCKED;
  r.priv() |= REC_PRIV_RECORDING;
  note_movie(r.self);
  status_set(S_CAPTURE_KIND, CAPTURE_MOVIE);
  app_obj_hide(OBJ_REMAINING);
  app_obj_bitmap(OBJ_MODE, BMP_RECORDING);
  app_obj_show(OBJ_MODE);
  rec_highspeed_osd();
  rec_stamp_enable();
  rec_stamp_refresh(1);
  rec_app_transit(RQ_MOVIE, FL_MOVIE);
  rec_app_mode(MODE_RECORDING);
  status_set(S_RECORDING, 1);
}

// The busy, locked and recording marks are left for the application's preview handler, which needs
// them to recognise the end of a recording.
void stop_movie(const rec_app& r) {
  r.flags() |= REC_FLAG_STOPPING;
  r.priv() |= REC_PRIV_STOPPING;
  app_timer_register(3, rec_wait_indicator);
  app_obj_hide(OBJ_RECORD_TIME);
  app_obj_hide(OBJ_MODE);
  app_obj_show(OBJ_REMAINING);
  app_timer_unregister(1, rec_highspeed_tick);
  rec_app_setting(RC_TIMELAPSE, 0);
  rec_app_preview(FL_MOVIE);
  rec_highspeed.pause_state = 0;
}

// Decides by state: a running movie is stopped, preview with pre-recording switched on starts the
// pre-recording, and otherwise a movie starts, directly or by way of an armed countdown.
void record_key(const rec_app& r) {
  if (recording(r)) {
    if (!r.has(REC_FLAG_STOPPING)) stop_movie(r);
    return;
  }
  // Once the pre-recording runs, the noted mode is MODE_PRERECORD, so the next press skips this
  // block.
  if (pref_get(P_PRE_RECORD) == 1 && status_get(S_REC_READY) == MODE_PREVIEW) {
    if (!r.ready() || r.priv_has(REC_PRIV_STOP_PENDING)) return;
    if (status_get(S_CARD_WRITE_PROTECTED)) {
      app_show_notice(NOTICE_PROTECTED, 1);
      return;
    }
    int check = app_check_record_ready();
    if (refused(check) || check != 0) return;
    start_prerecord(r);
    return;
  }
  // A second press while pre-recording records from it, as a press without pre-recording does.
  if (!r.ready() || r.priv_has(REC_PRIV_STOP_PENDING)) return;
  if (status_get(S_CARD_WRITE_PROTECTED)) {
    app_show_notice(NOTICE_PROTECTED, 1);
    return;
  }
  int check = app_check_record_ready();
  if (check == -4) {
    refused(check);
    return;
  }
  if (r.priv_has(REC_PRIV_DELAY_ARMED)) {
    // The done bit shows that the call comes from the countdown's last tick, so the delay is
    // cleared and the movie starts below.
    if (r.priv_has(REC_PRIV_DELAY_DONE)) {
      cancel_countdown(r);
    } else {
      // Here a press during the countdown halts it and puts the digits back to 10, still armed; a
      // further press counts from 10 again. Application 15's own countdown would start recording
      // instead.
      if (countdown_running(r)) {
        app_timer_unregister(1, rec_highspeed_countdown_tick);
        r.priv() &= ~REC_PRIV_DELAY_RUNNING;
        rec_highspeed.countdown = COUNTDOWN_SECONDS;
        show_countdown();
      } else if (check == 0) {
        r.priv() |= REC_PRIV_DELAY_RUNNING;
        // The owner has to be set before the tick is registered, as the tick does nothing while
        // self is 0.
        rec_highspeed = {r.self, rec_highspeed.elapsed, COUNTDOWN_SECONDS, rec_highspeed.pause_state};
        show_countdown();
        app_timer_register(1, rec_highspeed_countdown_tick);
      }
      return;
    }
  }
  if (check == 0) start_movie(r);
}

void pause_key(const rec_app& r) {
  if (!recording(r) || r.has(REC_FLAG_STOPPING)) return;
  if (!rec_storage_ready() || status_get(S_PENDING_APP) != 0) return;
  if (pref_get(P_TIME_LAPSE) >= 1 && pref_get(P_TIME_LAPSE) <= 3) {
    printk("Time lapse doesn't support pause/resume.");
    return;
  }
  rec_pause_or_resume(&rec_highspeed.pause_state, rec_highspeed.elapsed, rec_highspeed_tick,
                      [] { rec_stamp_refresh(1); });
}

void delayed_start_key(const rec_app& r) {
  if (app_check_record_ready() == -4) {
    refused(-4);
    return;
  }
  if (r.busy()) {
    // A busy application is never armed; the key can do no more than cancel a countdown.
    if (countdown_running(r)) cancel_countdown(r);
    return;
  }
  if (!r.priv_has(REC_PRIV_DELAY_ARMED)) {
    r.priv() |= REC_PRIV_DELAY_ARMED;
    rec_highspeed.countdown = COUNTDOWN_SECONDS;
    show_countdown();
  } else {
    cancel_countdown(r);
  }
}

// The preview that ends a recording or a pre-recording of the handler: what it registered goes.
void preview_reached(const rec_app& r) {
  // While MODE_PRERECORD is noted the preview message does not end anything, so the owner and what
  // it registered are kept.
  if (rec_highspeed.self != r.self || status_get(S_REC_READY) == MODE_PRERECORD) return;
  app_timer_unregister(1, rec_highspeed_tick);
  app_timer_unregister(3, rec_wait_indicator);
  rec_highspeed.self = 0;
  rec_highspeed.pause_state = 0;
}

}   // namespace

bool rec_highspeed_resolution() { return pref_get(P_VIDEO_RESOLUTION) >= FIRST_CODE; }

// Returns 0 when the word is used up and 1 when the application is to handle it too. Preview and
// the stop request return 1, because the handler just removes its own timers and the application
// ends the recording.
int rec_highspeed_on_message(int self, uint32_t word) {
  rec_app r = of(self);
  switch (word) {
    case 0xfffe000du:
    case 0xfffe0002u: return 0;
    case 0xf0020001u:
      if (r.busy()) app_timer_unregister(1, rec_highspeed_tick);
      return 1;
    case 0x00000001u: preview_reached(r); return 1;
    case 0xfffe0000u: pause_key(r); return 0;
    case 0xfffe0001u: delayed_start_key(r); return 0;
    case HMSG_RECORD:
      if (rec_storage_ready()) record_key(r);
      return 0;
    default: return 1;
  }
}

bool rec_highspeed_takes(int self, uint32_t word) {
  // Resolution codes below 26 and applications other than these three never reach the handler.
  if ((self != 15 && self != 16 && self != 17) || !rec_highspeed_resolution()) return false;
  if (of(self).ready()) app_standin("the recorder configuration reset");
  return rec_highspeed_on_message(self, word) == 0;
}

void rec_highspeed_clean_up(int self) {
  // Removed before the ownership test, so the countdown goes even when no owner is noted any more.
  app_timer_unregister(1, rec_highspeed_countdown_tick);
  if (rec_highspeed.self != self) return;
  app_timer_unregister(1, rec_highspeed_tick);
  app_timer_unregister(3, rec_wait_indicator);
  rec_highspeed = {};
}

void rec_highspeed_osd() {
  app_set_record_time(static_cast<int32_t>(rec_highspeed.elapsed));
  app_obj_show(OBJ_RECORD_TIME);
}

void rec_highspeed_tick(int why) {
  if (why == APP_TIMER_REMOVED || rec_highspeed.self == 0) return;
  rec_app r = of(rec_highspeed.self);
  // While paused the tick may still be called but must not add to the elapsed time.
  if (!recording(r) || rec_highspeed.pause_state != 1) return;
  rec_highspeed.elapsed++;
  // The stamp's date line follows the clock as in every recording.
  rec_stamp_refresh(1);
  if (app_current()->child <= 0) app_set_record_time(static_cast<int32_t>(rec_highspeed.elapsed));
}

void rec_highspeed_countdown_tick(int why) {
  if (why == APP_TIMER_REMOVED || rec_highspeed.self == 0) return;
  rec_app r = of(rec_highspeed.self);
  if (r.priv_has(REC_PRIV_DELAY_DONE)) return;
  // From 10, nine ticks leave 9 down to 1, and the tenth reaches 0 and sends the record word to
  // the owner.
  if (--rec_highspeed.countdown <= 0) {
    rec_highspeed.countdown = 0;
    r.priv() |= REC_PRIV_DELAY_DONE;
    app_timer_unregister(1, rec_highspeed_countdown_tick);
    // Goes through the application's own message function, so its start checks apply before the
    // word comes back to record_key with the done bit set.
    app_table[r.self]->on_message(HMSG_RECORD);
  }
  // Tested after the call above: a started movie has cleared the running bit and hidden the
  // digits, so a 0 is not drawn over it.
  if (app_current()->child <= 0 && r.priv_has(REC_PRIV_DELAY_RUNNING)) app_set_two_digit_text(rec_highspeed.countdown);
}
