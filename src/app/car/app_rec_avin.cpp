// Application 18. The recorder answers its requests with state words (1 preview, 10 no signal) and
// events (0x4006xxxx) in the application queue. A signal lost while recording ends the recording in
// the recorder: it closes the clip, reports 10 and stays without a signal (a preview asked for then
// reports nothing more), so the application's recording ends with that word. Without a signal the
// record key asks for the preview again: a signal back brings it, and the next press records.
#include "app_rec_avin.h"

#include <initializer_list>

#include "app_icons.h"
#include "app_rec_main.h"
#include "rec_app.h"
#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/mw/dmf/dmf.h"
#include "src/system/printk.h"

// Records movies from the decoder's input, optionally continuing from a pre-recording. ROWS leads
// keys and recorder words to handlers that share rec_avin_state and the flag and private words of
// record 18. The record key leads to enter_prerecord or start_movie, rec_avin_tick counts the
// seconds, and stop_movie asks for the preview. The recording is closed in recording_over, reached
// from preview_reached or, when the input goes, from signal_lost. Busy therefore outlasts the stop
// request until the recorder has answered.
rec_avin_state_t rec_avin_state;

namespace {

constexpr int SELF = 18;
constexpr int MOVIES = 2;

constexpr uint32_t OBJ_RECORD_TIME = 12, OBJ_REMAINING = 15, OBJ_MODE = 39, OBJ_PAUSED = 62;
constexpr uint32_t BMP_PREVIEW = 599, BMP_RECORDING = 610, BMP_PRERECORD = 611, BMP_BLANK = 466;
constexpr uint32_t STR_NO_SIGNAL = 36;

constexpr int32_t RQ_MOVIE = 5;
constexpr uint32_t FL_PREVIEW = 0x30000000u;
constexpr uint32_t RC_TIMELAPSE = 0xba002022u, RC_PRERECORD_MS = 0xba00204du, RC_SPLIT_TIME = 0xba002086u;
constexpr uint32_t MODE_IDLE = 0, MODE_PREVIEW = 1, MODE_PRERECORD = 2, MODE_RECORDING = 3;
constexpr uint32_t CAPTURE_MOVIE = 0x16, CAPTURE_NONE = 0xff;
constexpr uint32_t PRIV_SIGNAL = 0x8;

constexpr int NOTICE_CREATE = 3, NOTICE_FILE_LIMIT = 4, NOTICE_SLOW_CARD = 5, NOTICE_IO = 6, NOTICE_FULL = 8,
              NOTICE_NO_PRERECORD_SPACE = 10;

constexpr app_field S_CAPTURE_KIND{0xcb, 1}, S_MEDIA_KIND{0x1a, 2};

constexpr rec_app me{SELF};
// Busy alone is not enough, since pre-recording sets it too; start_movie adds APP_LOCKED and kind
// 1.
bool recording_movie() { return me.busy() && me.has(APP_LOCKED) && rec_avin_state.record_kind == 1; }
bool prerecording() { return status_get(S_REC_READY) == MODE_PRERECORD; }
bool has_child() { return app_current()->child > 0; }
bool signal_present() { return me.priv_has(PRIV_SIGNAL); }

// The file ids are saved when their preference is 1, the preferences in either case.
void save_ids_and_prefs() {
  if (pref_get(P_FILE_NUMBER) == 1) app_save_file_ids();
  app_pref_save();
}

void show_osd() {
  app_obj_show(OBJ_MODE);
  if (pref_get(P_POWER_SOURCE) == 1)
    app_show_power_icon();
  else
    app_timer_register(1, app_battery_timer_handler);
  app_show_video_quality();
  app_show_resolution_icon(32);
}

// The record key's or the lost signal's stop: the waiting indicator until the recorder's preview.
void stop_movie() {
  // STOPPING makes the record, pause and menu keys do nothing until recording_over clears it. Busy
  // stays set, as the clip is not closed yet.
  me.flags() |= REC_FLAG_STOPPING;
  app_timer_register(3, rec_wait_indicator);
  app_timer_unregister(1, rec_avin_tick);
  rec_app_preview(FL_PREVIEW);
  rec_avin_state.pause_state = 0;
  app_obj_hide(OBJ_PAUSED);
}

// An error while busy: the tick stopped, the recorder back to preview.
bool error_stop(const char* line, int notice) {
  // Returns false when idle, so storage_failure goes no further. Busy is not cleared here: that is
  // left to recording_over when the preview arrives.
  if (!me.busy()) return false;
  if (line) printk("%s", line);
  app_beep(4);
  app_timer_unregister(1, rec_avin_tick);
  rec_app_preview(FL_PREVIEW);
  if (notice >= 0) app_show_notice(notice, 1);
  return true;
}

// The recording over (at the recorder's preview, or without a signal in state 10).
void recording_over() {
  // The stopping state is ended ahead of the busy test, so the waiting indicator goes even if busy
  // has been cleared in the meantime.
  if (me.has(REC_FLAG_STOPPING)) {
    me.flags() &= ~REC_FLAG_STOPPING;
    app_timer_unregister(3, rec_wait_indicator);
  }
  // A preview with nothing recorded before it ends here, with no save and no change of screen.
  if (!me.busy()) return;
  // card_removed and storage_failure leave this flag; the message waits for the recorder to have
  // ended the clip.
  if (me.has(REC_FLAG_STORAGE_ERROR)) {
    app_show_message_box("No Card");
    me.flags() &= ~REC_FLAG_STORAGE_ERROR;
  }
  app_timer_unregister(1, rec_avin_tick);
  app_obj_hide(OBJ_RECORD_TIME);
  app_obj_bitmap(OBJ_MODE, BMP_PREVIEW);
  me.flags() &= ~(APP_BUSY | APP_LOCKED);
  me.priv() &= ~REC_PRIV_RECORDING;
  rec_avin_state.pause_state = 1;
  status_set(S_RECORDING, 0);
  save_ids_and_prefs();
}

void preview_reached(uint32_t) {
  rec_app_mode(MODE_PREVIEW);
  // The recorder's preview starts only on the decoder's signal.
  me.priv() |= PRIV_SIGNAL;
  // The notice is hidden just when a lost signal had raised one, so another notice is not wiped by
  // an ordinary preview.
  if (rec_avin_state.signal_lost) {
    rec_avin_state.signal_lost = false;
    app_hide_notice();
  }
  if (!me.ready()) {
    me.flags() |= APP_IDLE;
    rec_first_preview(SELF);
    // A result of 0 from the system switch check ends the handling before the screen is drawn.
    if (rec_storage_ready() && app_check_system_switch() == 0) return;
    app_standin("display command 9 (2)");
    app_check_card_status();
  }
  show_osd();
  app_device().reset_layout();
  recording_over();
  // Comes after recording_over, so the pending events find the application no longer busy.
  app_process_pending_events();
}

void signal_lost(uint32_t) {
  printk("illeagal signal");
  // preview_reached sets this bit at the first preview; without a signal no preview comes, so it
  // is set here as well.
  me.flags() |= APP_IDLE;
  me.priv() &= ~PRIV_SIGNAL;
  // The recorder waits for a signal (its state 10): no preview.
  rec_app_mode(MODE_IDLE);
  // The word can come repeatedly during one loss. The notice is raised for the first one, and
  // preview_reached rearms it.
  if (!rec_avin_state.signal_lost) app_show_notice_string(STR_NO_SIGNAL, 2);
  rec_avin_state.signal_lost = true;
  if (!me.busy()) return;
  // A movie the user is already stopping skips this. Otherwise stop_movie sets STOPPING and
  // registers the indicator, and recording_over below takes both away in the same call.
  if (recording_movie() && !me.has(REC_FLAG_STOPPING)) {
    stop_movie();
    printk("STOP ENCODE @@@@@@@@@@@@@@@@@@@@@@@@@");
  }
  // The recorder has closed the clip and cannot preview without a signal.
  recording_over();
}

void enter_prerecord() {
  int r = app_check_record_ready();
  // -4 and -5 get a beep, a preview request and their own notices; other nonzero results return
  // quietly.
  if (r == -4 || r == -5) {
    app_beep(4);
    rec_app_preview(FL_PREVIEW);
    app_show_notice(r == -4 ? NOTICE_FULL : NOTICE_NO_PRERECORD_SPACE, 1);
    return;
  }
  if (r != 0) return;
  app_enter_record_mode(SELF, 1);
  app_obj_bitmap(OBJ_MODE, BMP_PRERECORD);
  // APP_LOCKED is left out: recording_movie stays false, so the next record press starts the movie
  // and does not stop one.
  me.flags() |= APP_BUSY;
  me.priv() |= REC_PRIV_RECORDING;
}

void start_movie() {
  // Read first, because the mode it looks at becomes recording further down.
  bool from_prerecord = prerecording();
  rec_app_setting(RC_TIMELAPSE, 0);
  rec_movie_setup();
  // A movie of the video input is one file however long, as the camcorder's.
  rec_app_setting(RC_SPLIT_TIME, 0);
  rec_avin_state.elapsed = 0;
  if (pref_get(P_PRE_RECORD) == 1 && from_prerecord) {
    int32_t ms = rec_app_query(RC_PRERECORD_MS);
    // The pre-recorded time is rounded to the nearest second: 2400 ms gives 2900 / 1000 = 2, 2600
    // ms gives 3100 / 1000 = 3. A zero or negative answer counts as 0.
    rec_avin_state.elapsed = ms > 0 ? (static_cast<uint32_t>(ms) + 500) / 1000 : 0;
  }
  // Removed before it is registered, so that a tick left over does not count beside the new one.
  app_timer_unregister(1, rec_avin_tick);
  app_timer_register(1, rec_avin_tick);
  app_obj_hide(OBJ_REMAINING);
  app_set_record_time(static_cast<int32_t>(rec_avin_state.elapsed));
  app_obj_show(OBJ_RECORD_TIME);
  app_obj_bitmap(OBJ_MODE, BMP_RECORDING);
  me.flags() |= APP_BUSY | APP_LOCKED;
  me.priv() |= REC_PRIV_RECORDING;
  rec_avin_state.record_kind = 1;
  status_set(S_CAPTURE_KIND, CAPTURE_MOVIE);
  rec_avin_state.pause_state = 1;
  // The request comes after the settings and the state bits, so an answer from the recorder finds
  // the movie already marked as running.
  rec_app_transit(RQ_MOVIE, FL_PREVIEW);
  rec_app_mode(MODE_RECORDING);
  status_set(S_RECORDING, 1);
}

void record_key(uint32_t) {
  if (!rec_storage_ready()) return;
  // A press during a movie ends here in each case: it stops the movie, or does nothing while a
  // stop is under way.
  if (recording_movie()) {
    if (me.priv_has(REC_PRIV_RECORDING) && !me.has(REC_FLAG_STOPPING)) stop_movie();
    return;
  }
  if (!signal_present()) {
    if (!me.busy()) rec_app_preview(FL_PREVIEW);
    return;
  }
  // With pre-recording on, the first press goes from preview to pre-record. The second finds the
  // pre-record mode, passes this test and starts the movie.
  if (pref_get(P_PRE_RECORD) == 1 && status_get(S_REC_READY) == MODE_PREVIEW) {
    enter_prerecord();
    return;
  }
  if (!me.ready() || me.has(REC_FLAG_STOPPING)) return;
  if (rec_record_card_check(!prerecording()) == 0) start_movie();
}

void pause_key(uint32_t) {
  if (!recording_movie() || !me.priv_has(REC_PRIV_RECORDING) || me.has(REC_FLAG_STOPPING)) return;
  // A pause is refused while a change to another application is pending.
  if (!rec_storage_ready() || status_get(S_PENDING_APP) != 0) return;
  // Application 17 hands over its stamp refresh as the last argument; here an empty function takes
  // its place.
  rec_pause_or_resume(&rec_avin_state.pause_state, rec_avin_state.elapsed, rec_avin_tick, [] {});
}

void leave_prerecord(uint32_t) {
  if (!prerecording()) return;
  app_enter_record_mode(SELF, 0);
  // Takes back the two bits enter_prerecord set.
  me.flags() &= ~APP_BUSY;
  me.priv() &= ~REC_PRIV_RECORDING;
  app_obj_bitmap(OBJ_MODE, BMP_PREVIEW);
}

void browse_key(uint32_t) {
  // Browsing needs a movie recorded by this application and at least one in the index.
  // card_removed sets the kind to 0, which shuts this key until the next movie.
  if (me.busy() || rec_avin_state.record_kind != 1 || QMP_dmf_get_file_amount(MOVIES) <= 0) return;
  status_set(S_MEDIA_KIND, 3);
  app_current()->switch_to(22);
}

void menu_key(uint32_t) {
  if (me.ready() && !me.has(REC_FLAG_STOPPING)) app_current()->switch_to(3);
}

void card_removed(uint32_t) {
  // With kind 0 recording_movie is false at once, so a record press while the clip is being closed
  // does not run stop_movie.
  rec_avin_state.record_kind = 0;
  status_set(S_CAPTURE_KIND, CAPTURE_NONE);
  app_hide_notice();
  if (!me.busy()) return;
  // Left for recording_over, which shows the message when the recorder is back at preview.
  me.flags() |= REC_FLAG_STORAGE_ERROR;
  app_check_card_status();
  app_timer_unregister(1, rec_avin_tick);
  rec_app_preview(FL_PREVIEW);
}

// Unlike stop_movie, sets no STOPPING and shows no indicator; recording_over still releases busy
// when the preview arrives.
void stop_request(uint32_t) {
  if (!me.busy()) return;
  app_timer_unregister(1, rec_avin_tick);
  rec_app_preview(FL_PREVIEW);
}

void storage_failure(uint32_t) {
  if (!error_stop("REC: STORAGE IO ERROR", -1)) return;
  me.flags() |= REC_FLAG_STORAGE_ERROR;
  // A stop already under way, or no card (-1), gets no IO notice, but the error flag stays for
  // recording_over.
  if (me.has(REC_FLAG_STOPPING) || app_check_record_ready() == -1) return;
  app_show_notice(NOTICE_IO, 1);
}

void storage_ready_event(uint32_t) {
  status_set(S_STORAGE_STATE, 2);
  if (rec_storage_refresh() == -1) return;
  app_check_system_switch();
}

void display_event(uint32_t word) {
  if (!me.ready()) {
    // Before the first preview the word is stored, not handled, in a single status field, so a
    // later one replaces it.
    status_set(S_DEFERRED_MESSAGE, word);
    return;
  }
  rec_output_event(word, SELF);
}

// Each row is a range of words, both ends given, with its handler. The display row covers
// 0x00120000 to 0x00120014; the others hold one word each.
const app_word_row ROWS[] = {
    {0x00000001u, 0x00000001u, preview_reached},
    {0x0000000au, 0x0000000au, signal_lost},
    {0x40060003u, 0x40060003u, [](uint32_t) { error_stop(nullptr, NOTICE_FULL); }},
    {0x40060004u, 0x40060004u, [](uint32_t) { error_stop("REC: RUNOUT MEMORY", NOTICE_SLOW_CARD); }},
    {0x40060009u, 0x40060009u, [](uint32_t) { error_stop(nullptr, -1); }},
    {0x4006000au, 0x4006000au, [](uint32_t) { error_stop("REC: RUNOUT FILE_LIMIT", NOTICE_CREATE); }},
    {0x40060011u, 0x40060011u, [](uint32_t) { error_stop("REC: RUNOUT FILE_LIMIT", NOTICE_FILE_LIMIT); }},
    {0x4006000cu, 0x4006000cu, storage_failure},
    {0x4006000du, 0x4006000du, rec_storage_refreshing},
    {0x4006000eu, 0x4006000eu, storage_ready_event},
    {0xf0010001u, 0xf0010001u, card_removed},
    {0xf0020001u, 0xf0020001u, stop_request},
    {0xf0020004u, 0xf0020004u, stop_request},
    {0xf0030500u, 0xf0030500u,
     [](uint32_t) {
       if (app_find_busy() || prerecording()) return;
       app_set_vout_mode(app_vout_mode_for_resolution());
     }},
    {0x00120000u, 0x00120014u, display_event},
    {0xfffe0000u, 0xfffe0000u, pause_key},
    {0xfffe0003u, 0xfffe0003u, browse_key},
    {0xfffe000cu, 0xfffe000cu, record_key},
    {0xfffe0010u, 0xfffe0010u, menu_key},
    {0xfffe0011u, 0xfffe0011u, leave_prerecord},
    {0xfffe001cu, 0xfffe001cu, [](uint32_t) { app_standin("app_cycle_osd_mode"); }},
};

}   // namespace

int rec_avin_on_message(uint32_t word) {
  // This application keeps no zoom state, so a zeroed array fills the argument the shared
  // dispatcher takes.
  static uint32_t no_zoom[3];
  return rec_app_on_message(SELF, word, ROWS, no_zoom);
}

void rec_avin_tick(int why) {
  if (why == APP_TIMER_REMOVED) return;
  // Pre-recording sets busy and RECORDING as a movie does, so its mode has to be ruled out
  // separately or its seconds would be counted.
  if (!me.busy() || !me.priv_has(REC_PRIV_RECORDING) || prerecording()) return;
  rec_avin_state.elapsed++;
  // The count goes on under a child application; just the text is held back.
  if (!has_child()) app_set_record_time(static_cast<int32_t>(rec_avin_state.elapsed));
}

int rec_avin_start() {
  printk("app 18 (Recorder) starts");
  app_record& r = me.record();
  rec_avin_state_t& s = rec_avin_state;
  app_device().graphics(0xB500001Au, 0, 0);
  // The input is the video decoder's: its default until the signal says which.
  if (!app_vin_is_yuv()) {
    uint8_t mode = 0, port = 0;
    app_yuv_default(&mode, &port);
    status_set(S_VIN_MODE, mode);
    status_set(S_VIN_SUBMODE, port);
  }
  // Comes after the default input has been stored, so the resync starts with a mode and port set.
  app_yuv_resync();
  // A true result means a fresh start. On a return the counters are kept, as a recording can still
  // be running.
  if (rec_app_begin(r, &s.meter_channel)) {
    s.record_kind = 0;
    s.pause_state = 0;
    s.elapsed = 0;
    app_obj_bitmap(OBJ_PAUSED, BMP_BLANK);
    app_set_record_time(0);
  }
  if (me.ready()) {
    show_osd();
    // Coming back to a running movie, the time and the pause mark are put back from the kept
    // state.
    if (me.busy() && status_get(S_REC_READY) == MODE_RECORDING) {
      app_set_record_time(static_cast<int32_t>(s.elapsed));
      if (s.pause_state == 2) app_obj_show(OBJ_PAUSED);
    }
  }
  return 0;
}

int rec_avin_stop() {
  printk("app 18 (Recorder) stops");
  app_device().graphics(0xB5000014u, 0, 0);
  app_hide_notice();
  for (app_timer_cb cb : {app_battery_timer_handler, rec_avin_tick}) app_timer_unregister(1, cb);
  app_timer_unregister(3, rec_wait_indicator);
  app_device().reset_layout();
  // Left before the first preview, the mode goes back to idle.
  if (!me.ready()) rec_app_mode(MODE_IDLE);
  return 0;
}

void rec_avin_reset() { rec_avin_state = rec_avin_state_t{}; }
