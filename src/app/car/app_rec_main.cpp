// Application 16, the car recorder. Its state lives in the flag and private words of its record and in
// rec_main_state; the recorder is asked for states through the device table and answers with its
// state words (1 preview, 3 still armed) and events (0x4003xxxx, 0x4006xxxx) in the application queue.
#include "app_rec_main.h"

#include <cstdio>
#include <initializer_list>

#include "app_icons.h"
#include "car_clip.h"
#include "car_gps.h"
#include "car_datalog.h"
#include "car_gsensor.h"
#include "car_stamp.h"
#include "rec_app.h"
#include "rec_highspeed.h"
#include "src/app/app.h"
#include "src/app/app_board.h"
#include "src/app/app_boot.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

// Shared by the message handlers, timer callbacks and start and stop hooks below. The on-going
// phase (busy, recording, stopping) is not kept here but in the flag and private words reached
// through me.
rec_main_state_t rec_main_state;
// zoom_key refuses while this is 0. stop_request clears it when it cuts a running zoom short, and
// preview_reached sets it again when it completes a stop that showed the wait indicator.
uint32_t rec_main_zoom_allowed = 1;

namespace {

constexpr int SELF = 16;
constexpr uint32_t LINE_REC_LIGHT = 13, LINE_WHITE_LIGHT = 12;
constexpr uint32_t ELAPSED_LIMIT_S = 36000;   // ten hours
constexpr uint32_t WHITE_LIGHT_TICKS = 16;
constexpr uint32_t BLINK_TICKS = 10;   // the recording icon's half period on timer 4 (0.5 s)

// Graphic objects and bitmaps of the recorder's screen (the recording icon is our pack's red dot, 502).
// Object 40 is shown with the preview's icons and hidden while an armed still is captured; nothing says
// what it shows, and our layouts lay nothing on it (the card's icon is 483, which the card status shows).
constexpr uint32_t OBJ_RECORD_TIME = 12, OBJ_REMAINING = 15, OBJ_PHOTO_MODE = 25, OBJ_REC_ICON = 39,
                   OBJ_STILL_HIDDEN = 40, OBJ_LOCK = 491, OBJ_MOTION = 484, OBJ_LOOP = 485, OBJ_MIC = 489,
                   OBJ_GPS = 490, OBJ_WB = 480, OBJ_FLASH = 31;
constexpr uint32_t BMP_REC_ICON = 502, BMP_MIC_MUTED = 615, BMP_MIC_LIVE = 616;

// Recorder requests.
constexpr int32_t RQ_PREVIEW = 1, RQ_STILL = 4, RQ_MOVIE = 5, RQ_IDLE = 0;
constexpr uint32_t FL_PREVIEW = 0x30000000u, FL_PREVIEW_SIGNAL = 0xb0000000u, FL_MOVIE_SILENT = 0x30200000u,
                   FL_IDLE = 0xb0080000u, FL_STILL = 0x30820000u;
// Recorder queries and settings.
constexpr uint32_t RC_ENTROPY = 0xba002026u, RC_MAY_ZOOM = 0xba002049u, RC_SPLIT_TIME = 0xba002086u,
                   RC_SPLIT_MODE = 0xba00200fu, RC_READY_NOTICE = 0xba002058u, RC_TIMELAPSE = 0xba002022u,
                   RC_PRERECORD_MS = 0xba00204du, RC_PIV_ALLOWED = 0xba002008u, RC_PIV = 0xba002009u;
constexpr uint32_t SPLIT_NEW_FILE = 3;
constexpr uint32_t KEY_RECORD = 0xfffe000cu;

constexpr app_field S_CAPTURE_KIND{0xcb, 1}, S_STILL_SUBMODE{0xcf, 1}, S_POWER_STOP{0xe8, 1}, S_11F{0x11f, 1},
    S_PENDING_FLAG{0x66, 2}, S_PENDING_MESSAGE{0xd4, 4}, S_PENDING_OUTPUT{0x9c, 1};
constexpr app_field P_TIME_LAPSE{0x11, 1}, P_CLOCK_SHOWN{0x5e, 1}, P_RESOLUTION_SAVED{0x88, 4};
// The values S_REC_READY is compared with. At 2, start_movie credits already buffered pre-record
// seconds and rec_main_tick leaves the time display alone, so the code treats it as the
// pre-recording state too.
constexpr uint32_t MODE_IDLE = 0, MODE_PREVIEW = 1, MODE_STILL_PREVIEW = 2, MODE_RECORDING = 3;
constexpr uint32_t CAPTURE_MOVIE = 0x16, CAPTURE_STILL = 0x17, CAPTURE_NONE = 0xff;

constexpr int NOTICE_SLOW_CARD = 5, NOTICE_IO = 6, NOTICE_PROTECTED = 7, NOTICE_FULL = 8, NOTICE_CREATE = 3,
              NOTICE_FILE_LIMIT = 4, NOTICE_NO_PRERECORD_SPACE = 10;

uint32_t g_blink_ticks;

constexpr rec_app me{SELF};
// A stored value above 3 counts as no time lapse: 3 gives 3, while 7 gives 0. Callers may
// therefore use the result directly to pick a timer and a step.
uint32_t time_lapse() { return pref_get(P_TIME_LAPSE) <= 3 ? pref_get(P_TIME_LAPSE) : 0; }
bool movie_resolution() { return rec_movie_resolution(); }

// The parts of later work this application calls: each logs its call.
void overlay_close() {}
void stamps_enable() { rec_stamp_enable(); }
void stamps_refresh() { rec_stamp_refresh(1); }
void audio_meter(bool on) {
  if (on && pref_get(P_AUDIO_POWER) == 1) app_standin("audio meter on");
}
void zoom_stop() {
  // Safe to call on any stop path, since nothing happens without a running zoom. The private bit
  // and APP_NO_SWITCH go together, because rec_app_on_message offers words to the zoom first while
  // both are set.
  if (!me.priv_has(REC_PRIV_ZOOM)) return;
  me.priv() &= ~REC_PRIV_ZOOM;
  me.flags() &= ~APP_NO_SWITCH;
  app_standin("zoom stopped");
}
void mic_gain() { app_standin(pref_get(P_MIC_OFF) == 1 ? "codec input gain 0" : "codec input gain 7"); }
// With the file numbers kept, the current ids into the preferences (at a split too: the recording
// goes on in the movie's next part).
void save_file_ids() {
  if (pref_get(P_FILE_NUMBER) == 1) app_save_file_ids();
}

// The waiting indicator of a stop: the wait box with its dots, a step every quarter second.
constexpr uint32_t STR_PROCESSING = 330, WAIT_DOTS = 8, WAIT_TICKS_PER_DOT = 5;
app_dialog_item g_wait_item{APP_STRING_BLANK, nullptr};
app_wait_box g_wait{STR_PROCESSING, WAIT_DOTS, 0, 0, 0, {&g_wait_item, &g_wait_item, &g_wait_item}};
uint32_t g_wait_ticks;
void wait_indicator(int why) {
  // The timer service's removal call closes the box and zeroes the counter. Without the reset, the
  // next registration would not open the box, as opening depends on the counter being 0.
  if (why == APP_TIMER_REMOVED) {
    app_wait_box_close(&g_wait);
    g_wait_ticks = 0;
    return;
  }
  // The counter is tested before its increment and the dots after it, so the first tick opens the
  // box and the fifth, tenth and so on advance it.
  if (g_wait_ticks++ == 0) app_wait_box_open(&g_wait);
  if (g_wait_ticks % WAIT_TICKS_PER_DOT == 0) app_wait_box_step(&g_wait);
}
// The elapsed-time indicator's blink while recording.
void rec_blink(int why) {
  if (why == APP_TIMER_REMOVED) {
    g_blink_ticks = 0;
    return;
  }
  // Nine ticks of ten return here. Tick 10 gives quotient 1, which is odd and hides the icon; tick
  // 20 gives 2 and shows it again. The icon starts out visible because rec_main_osd(2) shows it.
  if (++g_blink_ticks % BLINK_TICKS) return;
  if (g_blink_ticks / BLINK_TICKS % 2)
    app_obj_hide(OBJ_REC_ICON);
  else
    app_obj_show(OBJ_REC_ICON);
}

// The timer must match the seconds rec_main_tick adds per call: timer 5 goes with 5 seconds, timer
// 6 with 30, timer 1 with 1. Change both places together.
int tick_timer() {
  switch (time_lapse()) {
    case 2: return 5;
    case 3: return 6;
    default: return 1;
  }
}
void remove_ticks() {
  // All three timers are cleared because the time lapse setting may have changed since the tick
  // was registered, so tick_timer could now name another one.
  for (int t : {1, 5, 6}) app_timer_unregister(t, rec_main_tick);
}
// What a recording registered: the blink, the ticks, the loop check and the GPS log writer.
void remove_recording_callbacks() {
  app_timer_unregister(4, rec_blink);
  remove_ticks();
  app_timer_unregister(5, app_loop_space_watch_handler);
  app_timer_unregister(1, gps_log_tick);
}

// Copies the recording state into car_clip, the structure shared with the other car modules. Call
// it after changing the recording bit or elapsed_clip, or the copy goes stale until the next tick.
void sync_clip() {
  car_clip.recording = me.priv_has(REC_PRIV_RECORDING) ? 1 : 0;
  car_clip.elapsed_clip = rec_main_state.elapsed_clip;
}

// The card's state shown when no card is usable: the notice line's full card and protected card come
// from their own rows.
void show_card_status() { app_check_card_status(); }

// ---- Starting and stopping ----

void stop_with_indicator(uint32_t word) {
  // This comes before the test for a stop already under way, so that a repeated stop still removes
  // callbacks that were registered again in between.
  remove_recording_callbacks();
  if (me.has(REC_FLAG_STOPPING)) return;
  zoom_stop();
  // The flag makes a second stop return early, and it tells preview_reached that a wait indicator
  // has to be taken down.
  me.flags() |= REC_FLAG_STOPPING;
  me.priv() |= REC_PRIV_STOPPING;
  app_obj_hide(OBJ_RECORD_TIME);
  app_obj_hide(OBJ_REC_ICON);
  app_timer_register(4, wait_indicator);
  remove_ticks();
  // This only asks for the preview. The busy and recording bits stay set until the recorder
  // answers with word 1 and preview_reached clears them.
  rec_app_preview(FL_PREVIEW);
  if (word == 0xfffe0011u) {
    status_set(S_POWER_STOP, 1);
    status_set(S_E4, 0);
    if (pref_get(P_MOTION_DETECT)) {
      pref_set(P_MOTION_DETECT, 0);
      app_timer_unregister(4, app_motion_timer_handler);
      app_obj_hide(OBJ_MOTION);
      // remove_recording_callbacks has just removed the space watch, so loop recording gets it
      // back here once motion detection is switched off.
      if (pref_get(P_LOOP_SEGMENT)) app_timer_register(5, app_loop_space_watch_handler);
    }
  } else if (word == HMSG_STOP_RECORD) {
    status_set(S_E4, 0);
    status_set(S_POWER_STOP, 0);
  }
  sync_clip();
}

void refuse_full(int notice) {
  app_beep(4);
  rec_app_preview(FL_PREVIEW);
  app_show_notice(notice, 1);
  app_obj_hide(OBJ_REC_ICON);
  status_set(S_POWER_STOP, 1);
  status_set(S_E4, 0);
}

// Puts a movie in motion: recorder settings first, then timers, counters and flags, the
// recording's display, and last the request to the recorder. Callers have already checked the card
// and that nothing else runs. The counterpart is stop_with_indicator, completed by
// preview_reached.
void start_movie() {
  rec_movie_setup();
  app_timer_register(4, rec_blink);
  app_set_vout_mode(5);
  app_timer_register(1, gps_log_tick);
  // elapsed_total runs over the whole recording and drives the display and the ten-hour limit;
  // elapsed_clip starts again at each new part. A lock left from an earlier clip must not carry
  // over.
  rec_main_state.elapsed_total = rec_main_state.elapsed_clip = rec_main_state.clip_locked = 0;
  car_clip.clip_locked = 0;
  app_obj_hide(OBJ_LOCK);
  if (pref_get(P_LOOP_SEGMENT)) app_timer_register(5, app_loop_space_watch_handler);
  // A pre-recorded movie already holds footage, so both counters start from it, rounded to the
  // nearest second: 2499 ms gives 2, 2500 ms gives 3. A zero or negative answer gives 0. It has to
  // follow the zeroing above.
  if (status_get(S_REC_READY) == MODE_STILL_PREVIEW) {
    int32_t ms = rec_app_query(RC_PRERECORD_MS);
    uint32_t s = ms > 0 ? (static_cast<uint32_t>(ms) + 500) / 1000 : 0;
    rec_main_state.elapsed_total = rec_main_state.elapsed_clip = s;
  }
  app_obj_hide(OBJ_REMAINING);
  uint32_t step = time_lapse();
  rec_app_setting(RC_TIMELAPSE, step ? 1 : 0);
  app_timer_register(tick_timer(), rec_main_tick);
  // Both bits together mark a running movie or still. Pre-recording sets APP_BUSY alone, which is
  // how start_or_stop tells a key that should start the movie from one that should stop it.
  me.flags() |= APP_BUSY | APP_LOCKED;
  me.priv() |= REC_PRIV_RECORDING;
  rec_main_state.record_kind = 1;
  status_set(S_CAPTURE_KIND, CAPTURE_MOVIE);
  rec_main_state.pause_state = 1;
  audio_meter(false);
  rec_main_osd(2);
  // After pre-recording the stamps are already on, because start_or_stop enabled them when it
  // entered that state.
  if (!(pref_get(P_PRE_RECORD) == 1 && status_get(S_REC_READY) == MODE_STILL_PREVIEW)) stamps_enable();
  rec_app_transit(RQ_MOVIE, step ? FL_MOVIE_SILENT : FL_PREVIEW);
  rec_app_mode(MODE_RECORDING);
  status_set(S_RECORDING, 1);
  audio_meter(true);
  sync_clip();
}

// A record key pressed while the card is still being checked (storage state 1) is kept, not lost: a
// driver presses it once after switching on and expects the recording to follow as soon as the card
// can take it. It is posted again once both the preview and the storage are ready.
void hold_record_key(uint32_t word) {
  // Other words are dropped when storage is not ready, and so is the record key in a storage state
  // other than 1 or while busy.
  if (word == KEY_RECORD && status_get(S_STORAGE_STATE) == 1 && !me.busy()) {
    // Repeated presses overwrite the same word, so they are logged once and lead to a single
    // recording.
    if (!rec_main_state.held_record_key) printk("REC: record key held until the card is ready");
    rec_main_state.held_record_key = word;
  }
}

// Called both when the first preview arrives and when the storage becomes ready. The two can come
// in either order; the earlier call returns at the readiness test and the later one posts the key.
void release_record_key() {
  uint32_t word = rec_main_state.held_record_key;
  if (!word || !me.ready() || !rec_storage_ready()) return;
  // Cleared before the post, so the key is delivered at most once. If another application is
  // current by now, the key is dropped and not kept for later.
  rec_main_state.held_record_key = 0;
  if (app_current_id() == SELF) hmsg_post(word);
}

// One handler for the record key, the 0xfffe0011 word and the start and stop messages. The state
// decides the outcome: hold the key, stop the movie, begin pre-recording, begin the countdown or
// start the movie. HMSG_START_RECORD never stops a movie and HMSG_STOP_RECORD never starts one.
void start_or_stop(uint32_t word) {
  save_file_ids();
  mic_gain();
  if (!rec_storage_ready()) {
    hold_record_key(word);
    return;
  }
  overlay_close();
  // A countdown towards a still is running, so record words are ignored until it has ended.
  if (me.priv_has(REC_PRIV_DELAY_RUNNING) && me.priv_has(REC_PRIV_STOP_PENDING)) return;
  if (me.has(APP_BUSY) && me.has(APP_LOCKED)) {
    // Busy and locked without the recording bit means a still is being taken, which a record word
    // must not disturb.
    if (!me.priv_has(REC_PRIV_RECORDING) || word == HMSG_START_RECORD) return;
    stop_with_indicator(word);
    return;
  }
  // When the countdown has run out, the pre-recording branch is skipped, so the key sent by the
  // countdown leads straight to the movie.
  bool delay_done = me.priv_has(REC_PRIV_DELAY_DONE);
  // With pre-recording on, the first press in plain preview only fills the buffer. Once
  // S_REC_READY is no longer 1, the next press passes this test and reaches start_movie, which
  // counts the buffered seconds.
  if (pref_get(P_PRE_RECORD) == 1 && !delay_done && status_get(S_REC_READY) == MODE_PREVIEW) {
    if (me.ready() && !me.priv_has(REC_PRIV_STOP_PENDING) && !status_get(S_CARD_WRITE_PROTECTED)) {
      int r = app_check_record_ready();
      if (r == 0) {
        stamps_enable();
        app_obj_hide(OBJ_REMAINING);
        // Date stamp settings 2 and 3 need the tick already during pre-recording, since
        // rec_main_tick is what refreshes the stamp. The seconds it counts here are reset by
        // start_movie.
        if (pref_get(P_DATE_STAMP) == 2 || pref_get(P_DATE_STAMP) == 3) app_timer_register(1, rec_main_tick);
        audio_meter(false);
        app_enter_record_mode(SELF, 1);
        audio_meter(true);
        me.flags() |= APP_BUSY;
        me.priv() |= REC_PRIV_RECORDING;
      } else if (r == -4 || r == -5) {
        refuse_full(r == -4 ? NOTICE_FULL : NOTICE_NO_PRERECORD_SPACE);
      }
    }
    app_timer_unregister(4, rec_blink);
    return;
  }
  if (word == HMSG_STOP_RECORD) return;
  // While motion detection is on, this word can stop a movie, through the branch above, but cannot
  // start one.
  if (word == 0xfffe0011u && pref_get(P_MOTION_DETECT)) return;
  if (!me.ready() || me.priv_has(REC_PRIV_STOP_PENDING)) return;
  if (status_get(S_CARD_WRITE_PROTECTED)) {
    app_show_notice(NOTICE_PROTECTED, 1);
    app_obj_hide(OBJ_REC_ICON);
    status_set(S_E4, 0);
    status_set(S_POWER_STOP, 1);
    return;
  }
  // 0 means a movie can start and -4 that the card is full. Other results show no notice here and
  // end at the r == 0 test below.
  int r = app_check_record_ready();
  if (r == -4) {
    app_beep(4);
    rec_app_preview(FL_PREVIEW);
    app_show_notice(NOTICE_FULL, 1);
    app_obj_hide(OBJ_REC_ICON);
    status_set(S_POWER_STOP, 1);
    return;
  }
  // The delayed start passes here twice. The first key starts the countdown and returns; the key
  // that rec_main_countdown_tick sends at 0 finds the countdown running, clears the three delay
  // bits and goes on to start_movie.
  if (me.priv_has(REC_PRIV_DELAY_ARMED)) {
    if (!me.priv_has(REC_PRIV_DELAY_RUNNING)) {
      me.priv() |= REC_PRIV_DELAY_RUNNING | REC_PRIV_RECORDING;
      app_timer_register(1, rec_main_countdown_tick);
      return;
    }
    me.priv() &= ~(REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
    app_obj_hide(28);
    app_obj_hide(29);
  }
  if (r == 0) start_movie();
}

// ---- Preview, storage and errors ----

void lock_closed_clip(int which) {
  // The lock request may sit in either place: car_clip, or rec_main_state where the tick copies
  // it. Testing both catches a request that arrived after the last tick.
  if (!rec_main_state.clip_locked && !car_clip.clip_locked) return;
  app_lock_file(which, 1);
  // Both marks are cleared so the next clip starts unlocked. If one stayed set, every following
  // clip would be locked too.
  rec_main_state.clip_locked = car_clip.clip_locked = 0;
  app_obj_hide(OBJ_LOCK);
}

// Runs on the recorder's word 1, for the first preview after a start as well as at the end of a
// movie or still. The stop functions only ask for the preview; the busy, recording and stopping
// bits they leave behind are cleared here. Code that sets APP_BUSY without leading to a preview
// would leave the application busy.
void preview_reached() {
  car_clip.gps_clip_seen = 0;
  rec_app_mode(MODE_PREVIEW);
  // The recording has ended, so the clip just closed is passed as 1; new_clip passes 0 because the
  // recorder is already writing the next one.
  lock_closed_clip(1);
  if (!me.ready()) {
    me.flags() |= APP_IDLE;
    app_log_timed("@@@@@@@@@@@@@@@  dravoApp boot to preview ");
    rec_first_preview(SELF);
    // If the card is not ready at the first preview, storage_ready_event releases a held record
    // key later.
    if (rec_storage_ready()) {
      // A result of 0 ends the handling here, before the display is drawn and the held key is
      // released.
      if (app_check_system_switch() == 0) return;
      app_standin("display command 2");
      show_card_status();
      rec_app_setting(RC_READY_NOTICE, 1);
      release_record_key();
    }
  }
  audio_meter(true);
  rec_main_osd(1);
  rec_main_osd(3);
  // Completes a stop begun by stop_with_indicator or rec_main_force_stop. Unregistering
  // wait_indicator also closes its box, through the removal call.
  if (me.has(REC_FLAG_STOPPING) && (me.priv_has(REC_PRIV_RECORDING) || me.priv_has(REC_PRIV_CAPTURE))) {
    me.flags() &= ~REC_FLAG_STOPPING;
    me.priv() &= ~REC_PRIV_STOPPING;
    app_timer_unregister(3, wait_indicator);
    app_timer_unregister(4, wait_indicator);
    app_timer_unregister(4, rec_blink);
    status_set(S_RECORDING, 0);
    rec_main_zoom_allowed = 1;
  }
  app_device().reset_layout();
  if (me.busy()) {
    // storage_failure and card_removed leave this mark. The card is checked only now, after the
    // recorder has let go of the clip.
    if (me.has(REC_FLAG_STORAGE_ERROR)) {
      if (app_check_record_ready() < 0) show_card_status();
      me.flags() &= ~REC_FLAG_STORAGE_ERROR;
    }
    if (rec_main_state.record_kind == 2) {
      // A still ends with two reports, this preview and 0x40030003, in either order. Here the busy
      // bits stay while the capture bit is set; the 0x40030003 row keeps them while the
      // stop-pending bit is set. Whichever comes second releases the application.
      if (!me.priv_has(REC_PRIV_CAPTURE)) me.flags() &= ~(APP_BUSY | APP_LOCKED);
      me.priv() &= ~(REC_PRIV_STILL_ARMED | REC_PRIV_STILL_READY);
    } else {
      rec_app_setting(RC_TIMELAPSE, 0);
      me.flags() &= ~(APP_BUSY | APP_LOCKED);
      // The countdown sets the recording bit as well, so it must survive a preview that arrives
      // while the delay is still running.
      if (!me.priv_has(REC_PRIV_DELAY_RUNNING)) me.priv() &= ~REC_PRIV_RECORDING;
      rec_main_state.pause_state = 1;
    }
    // The file numbers go into the preferences before these are saved. Pending events are
    // processed after that, when the busy bits have been dealt with.
    save_file_ids();
    app_pref_save();
    app_process_pending_events();
  }
  if (me.ready()) me.priv() &= ~REC_PRIV_STOP_PENDING;
  if (movie_resolution()) app_set_vout_mode(app_vout_mode_for_resolution());
  if (app_usb_bus_power()) app_timer_unregister(1, app_battery_timer_handler);
  if (pref_get(P_LOOP_SEGMENT)) app_timer_register(5, app_loop_space_watch_handler);
  sync_clip();
  if (app_current_id() == SELF && !me.busy() && app_check_cal_version() == 0) app_current()->switch_to(55);
}

void storage_ready_event() {
  app_log_timed("@@@@@@@@@@@@@@@  dravoApp boot to record ");
  // On -1 the storage state is left as it was and a held record key is kept for a later ready
  // event.
  if (rec_storage_refresh() == -1) return;
  app_standin("remaining shots");
  // Read as a signed byte, so a stored 0xff becomes -1 and fails the slot >= 2 tests below;
  // unsigned it would pass as 255.
  int8_t slot = static_cast<int8_t>(status_get(S_ACTIVE_SLOT));
  // The size of the locked files is measured once, at the first ready event with a slot of 2 or
  // higher. lock_init keeps later card events from overwriting the running total.
  if (!rec_main_state.lock_init && slot >= 2) {
    rec_main_state.lock_init = 1;
    rec_main_state.lock_total_mb = app_locked_files_size();
    // The loop recording's quota of locked clips, which the lock key and the G-sensor's lock obey.
    rec_main_state.lock_limit_mb = APP_LOCKED_QUOTA_MB;
  }
  // From here hold_record_key no longer keeps keys, as it does so only in state 1.
  status_set(S_STORAGE_STATE, 2);
  rec_main_osd(3);
  if (slot >= 2) {
    // The active drive's media folders (the card's, D: on this camera).
    char letter = app_get_active_drive_letter();
    char path[32];
    // The previous name setting is returned here and must be handed back after the loop, so no
    // early exit may be added between the two calls.
    int was = app_narrow_names_begin();
    // Parents come before their children, since each call makes one folder level. The longest
    // path, a drive letter, a colon and \\DCIM\\100MEDIA\\GPS, is 20 characters and fits the
    // 32-byte buffer.
    for (const char* dir : {"\\DCIM", "\\DCIM\\100MEDIA", "\\DCIM\\100MEDIA\\GPS"}) {
      snprintf(path, sizeof path, "%c:%s", letter, dir);
      ff_mkdir(path);
    }
    app_narrow_names_end(was);
  }
  if (app_check_system_switch() == 0) {
    // The system is about to switch away, so a held key must not start a recording.
    rec_main_state.held_record_key = 0;
    return;
  }
  release_record_key();
}

// Ends a movie or capture the recorder reported an error for. It beeps, removes the recording's
// callbacks and asks for the preview; the movie's busy bits are cleared later in preview_reached.
// A negative notice shows none, which storage_failure uses because it chooses its own message.
void error_stop(uint32_t word, int notice) {
  if (!me.busy()) return;
  status_set(S_AUTO_RECORD_REQUEST, 1);
  app_beep(4);
  zoom_stop();
  (void)word;
  remove_recording_callbacks();
  app_standin("remaining record time");
  app_obj_show(OBJ_REMAINING);
  if (me.priv_has(REC_PRIV_CAPTURE)) {
    me.priv() &= ~REC_PRIV_CAPTURE;
    // The capture alone may release the application. With a movie running or a stop pending, the
    // busy bits are left for preview_reached.
    if (!me.priv_has(REC_PRIV_STOP_PENDING) && !me.priv_has(REC_PRIV_RECORDING)) me.flags() &= ~(APP_BUSY | APP_LOCKED);
  }
  rec_app_preview(FL_PREVIEW);
  if (notice >= 0) app_show_notice(notice, 1);
}

// Stops what is running and then decides on a notice. No I/O notice appears while a stop is under
// way or when the card check answers -1.
void storage_failure() {
  rec_main_state.held_record_key = 0;
  if (me.busy()) {
    // The main loop records again after the failure that stopped the clip. The recorder reports a
    // failure twice, the second with the preview once the clip has stopped: asked again then, the loop
    // posts a second record key, which stops the clip the first one starts.
    status_set(S_AUTO_RECORD_REQUEST, 1);
    printk("REC: STORAGE IO ERROR");
    // Makes preview_reached check the card again and show its status once the clip has stopped.
    me.flags() |= REC_FLAG_STORAGE_ERROR;
    error_stop(0x4006000cu, -1);
  }
  if (me.has(REC_FLAG_STOPPING)) return;
  if (app_check_record_ready() == -1) return;
  app_show_notice(NOTICE_IO, 1);
}

// Serves both card words of the table. It forgets the held key and the delayed start, and marks a
// running recording with the storage error so that preview_reached checks the card again.
void card_removed() {
  rec_main_state.held_record_key = 0;
  app_timer_unregister(4, rec_blink);
  rec_main_state.record_kind = 0;
  status_set(S_CAPTURE_KIND, CAPTURE_NONE);
  // A countdown towards a still has no busy bit of its own here. Setting it makes preview_reached
  // take its busy branch and tidy up. The test has to come before the delay bits are cleared
  // below.
  if (me.priv_has(REC_PRIV_STOP_PENDING) && me.priv_has(REC_PRIV_DELAY_RUNNING)) {
    me.flags() |= APP_BUSY;
    rec_app_preview(FL_PREVIEW);
  }
  me.priv() &= ~(REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
  app_hide_notice();
  if (me.busy()) {
    me.flags() |= REC_FLAG_STORAGE_ERROR;
    me.priv() &= ~REC_PRIV_CAPTURE;
  }
  show_card_status();
  rec_app_preview(FL_PREVIEW);
}

// A stop without the wait indicator: REC_FLAG_STOPPING is not set and the recorder is sent to the
// preview directly. It leaves a still capture, or a movie with a stop pending, to finish by
// itself.
void stop_request() {
  status_set(S_AUTO_RECORD_REQUEST, 1);
  bool stop_pending_recording = me.priv_has(REC_PRIV_RECORDING) && me.priv_has(REC_PRIV_STOP_PENDING);
  if (me.busy() && !stop_pending_recording && !me.priv_has(REC_PRIV_CAPTURE)) {
    remove_recording_callbacks();
    app_obj_show(OBJ_REMAINING);
    rec_app_transit(RQ_PREVIEW, FL_PREVIEW_SIGNAL);
    rec_app_mode(MODE_PREVIEW);
    if (me.priv_has(REC_PRIV_ZOOM)) {
      zoom_stop();
      rec_main_zoom_allowed = 0;
    }
  }
}

void display_event(uint32_t word) {
  // Before the first preview the word is both remembered and acted on. During a movie with a stop
  // pending it is only remembered, because changing the output then would disturb the recorder's
  // work.
  if (!me.ready()) status_set(S_DEFERRED_MESSAGE, word);
  if (me.busy() && me.priv_has(REC_PRIV_RECORDING) && me.priv_has(REC_PRIV_STOP_PENDING)) {
    status_set(S_DEFERRED_MESSAGE, word);
    return;
  }
  rec_output_event(word, SELF);
}

// The GPS log is moved to the new clip first, then a lock asked for during the previous clip is
// applied to that one.
void new_clip() {
  gps_log_start_clip();
  car_clip.gps_clip_seen = 1;
  lock_closed_clip(0);
}

void motion_on() {
  if (pref_get(P_MOTION_DETECT)) return;
  if (me.busy() && me.priv_has(REC_PRIV_RECORDING) && !me.has(REC_FLAG_STOPPING)) {
    // Word 0 matches neither stop branch, so S_POWER_STOP keeps its value. The stop comes before
    // the setting is switched on, and the early return above keeps a second request from
    // registering the handler twice.
    stop_with_indicator(0);
    rec_main_state.pause_state = 0;
    status_set(S_RECORDING, 0);
  }
  pref_set(P_MOTION_DETECT, 1);
  app_obj_show(OBJ_MOTION);
  app_timer_register(4, app_motion_timer_handler);
}

void motion_off() {
  if (pref_get(P_MOTION_DETECT)) {
    pref_set(P_MOTION_DETECT, 0);
    app_obj_hide(OBJ_MOTION);
    app_timer_unregister(4, app_motion_timer_handler);
  }
}

// Starts a zoom only with this application in front, the preview reached, no zoom running and the
// recorder answering 0 to the zoom query. zoom_state is handed on to the zoom code, which also
// gets it with every later word.
void zoom_key(uint32_t word) {
  if (app_current_id() != SELF || !me.ready() || me.priv_has(0x42) || !rec_main_zoom_allowed) return;
  if (rec_app_query(RC_MAY_ZOOM) != 0 || !status_get(S_DZOOM_ACTIVE) || me.priv_has(REC_PRIV_ZOOM)) return;
  uint32_t* z = rec_main_state.zoom_state;
  // Only a 0 from the handler marks the zoom as running. The two bits block application switches
  // and give the zoom first claim on words until zoom_stop clears them.
  if (app_dzoom_key_handler(z[0], z[1], z[2], word) == 0) {
    me.flags() |= APP_NO_SWITCH;
    me.priv() |= REC_PRIV_ZOOM;
  }
}

// Each press toggles the light, and S_E1 holds whether it is on.
void white_light(uint32_t) {
  if (!status_get(S_E1)) {
    app_gpio_output(LINE_WHITE_LIGHT);
    app_gpio_write(LINE_WHITE_LIGHT, 1);
    status_set(S_E1, 1);
    app_timer_register(1, rec_main_light_tick);
  } else {
    // Unregistering does the switching off: the removal call in rec_main_light_tick clears the
    // line and S_E1. The key, the time limit and rec_main_stop thus share one way of turning the
    // light off.
    app_timer_unregister(1, rec_main_light_tick);
  }
}

// Decides what the still key does: a notice for a protected or full card, the exposure of an armed
// still, a picture within a running movie, or else a change to application 20.
void photo_key() {
  overlay_close();
  if (status_get(S_CARD_WRITE_PROTECTED)) {
    app_show_notice(NOTICE_PROTECTED, 1);
    // Even a refused picture is marked busy with a stop pending, so that the preview asked for
    // next runs preview_reached's clean-up, which removes both marks.
    me.flags() |= APP_BUSY;
    me.priv() |= REC_PRIV_STOP_PENDING;
    rec_app_preview(FL_PREVIEW);
    return;
  }
  if (app_check_record_ready() == -4) {
    app_beep(4);
    app_show_notice(NOTICE_FULL, 1);
    me.flags() |= APP_BUSY;
    me.priv() |= REC_PRIV_STOP_PENDING;
    rec_app_preview(FL_PREVIEW);
    return;
  }
  // The armed bit comes from the 0xfffe000d row and the ready bit from the recorder's word 3. The
  // exposure needs both; one alone is not enough.
  if (me.priv_has(REC_PRIV_STILL_ARMED) && me.priv_has(REC_PRIV_STILL_READY)) {
    rec_app_transit(RQ_STILL, FL_STILL);
    app_obj_hide(OBJ_STILL_HIDDEN);
    me.flags() |= APP_BUSY | APP_LOCKED;
    // Dropping the armed bit keeps one arming from sending two requests. The stop-pending bit
    // holds the application busy until the preview returns.
    me.priv() = (me.priv() & ~REC_PRIV_STILL_ARMED) | REC_PRIV_STOP_PENDING;
    status_set(S_CAPTURE_KIND, CAPTURE_STILL);
    rec_main_state.record_kind = 2;
    return;
  }
  if (me.busy() && me.priv_has(REC_PRIV_RECORDING)) {
    // A picture within the movie is not offered in time lapse and needs the recorder's consent.
    // The zoom is ended first.
    if (!time_lapse() && rec_app_query(RC_PIV_ALLOWED) == 1) {
      zoom_stop();
      rec_app_setting(RC_PIV, 0);
    }
    return;
  }
  status_set(S_11F, 0);
  app_current()->switch_to(20);
}

void mic_key() {
  if (pref_get(P_MIC_OFF) == 1) {
    pref_set(P_MIC_OFF, 0);
    app_standin("codec input gain 7");
    app_obj_bitmap(OBJ_MIC, BMP_MIC_LIVE);
  } else {
    pref_set(P_MIC_OFF, 1);
    app_standin("codec input gain 0");
    app_obj_bitmap(OBJ_MIC, BMP_MIC_MUTED);
  }
}

// ---- The message table ----

const app_word_row ROWS[] = {
    {0x00000001u, 0x00000001u, [](uint32_t) { preview_reached(); }},
    {0x00000003u, 0x00000003u, [](uint32_t) { me.priv() |= REC_PRIV_STILL_READY; }},
    {0xfffe000cu, 0xfffe000cu, start_or_stop},
    {0xfffe0011u, 0xfffe0011u, start_or_stop},
    {0xfffe0054u, 0xfffe0055u, start_or_stop},
    {0xfffe000du, 0xfffe000du,
     [](uint32_t) {
       // The still is armed only from an idle preview with a movie resolution set. In
       // pre-recording, or with a countdown running, the key does nothing.
       if (!rec_storage_ready() || !me.ready() || me.busy() || status_get(S_REC_READY) == MODE_STILL_PREVIEW) return;
       if (me.priv_has(REC_PRIV_DELAY_RUNNING) || !movie_resolution()) return;
       overlay_close();
       int r = app_check_record_ready();
       if (r == 0) {
         me.priv() |= REC_PRIV_STILL_ARMED | REC_PRIV_STOP_PENDING;
         if (!me.priv_has(REC_PRIV_DELAY_ARMED)) me.flags() |= APP_BUSY;
       } else if (r == -4) {
         app_beep(4);
         rec_app_preview(FL_PREVIEW);
         app_show_notice(NOTICE_FULL, 1);
       }
     }},
    {0xfffea00du, 0xfffea00du,
     [](uint32_t) {
       if (!rec_storage_ready() || status_get(S_REC_READY) == MODE_STILL_PREVIEW) return;
       if (!me.priv_has(REC_PRIV_STILL_ARMED) || me.priv_has(REC_PRIV_DELAY_RUNNING)) return;
       me.flags() |= APP_BUSY;
       rec_app_preview(FL_PREVIEW);
     }},
    {0xfffe000eu, 0xfffe000eu,
     [](uint32_t) {
       if (!rec_storage_ready() || !me.ready() || status_get(S_REC_READY) == MODE_STILL_PREVIEW) return;
       // A countdown that already holds the recording bit will end in a movie, so the still key is
       // ignored until then.
       if (me.priv_has(REC_PRIV_DELAY_RUNNING) && me.priv_has(REC_PRIV_RECORDING)) return;
       photo_key();
     }},
    {0xfffe0002u, 0xfffe0002u, zoom_key},
    {0xfffe0003u, 0xfffe0003u,
     [](uint32_t word) {
       // One key with two jobs: at zoom step 0 with no zoom running it toggles the microphone,
       // otherwise it goes to the zoom.
       if (status_get(S_DZOOM_STEP) == 0 && app_current_id() == SELF && !me.priv_has(REC_PRIV_ZOOM))
         mic_key();
       else
         zoom_key(word);
     }},
    {0xfffe0010u, 0xfffe0010u,
     [](uint32_t) {
       if (me.has(REC_FLAG_STOPPING) || me.busy() || !me.ready()) return;
       app_current()->switch_to(53);
     }},
    {0xfffe001cu, 0xfffe001cu, [](uint32_t) { app_standin("app_cycle_osd_mode"); }},
    {0xfffe0051u, 0xfffe0051u, white_light},
    {0x00120000u, 0x00120014u, display_event},
    {0x40030003u, 0x40030003u,
     [](uint32_t) {
       // The counterpart of the still branch in preview_reached: the busy bits are dropped here
       // only if the preview has already cleared the stop-pending bit and no movie is running.
       if (!me.priv_has(REC_PRIV_STOP_PENDING) && !me.priv_has(REC_PRIV_RECORDING))
         me.flags() &= ~(APP_BUSY | APP_LOCKED);
       me.priv() &= ~REC_PRIV_CAPTURE;
     }},
    {0x40030005u, 0x40030005u, [](uint32_t) { app_beep(5); }},
    {0x40060003u, 0x40060003u,
     [](uint32_t w) {
       // error_stop makes the same test, but it is needed here too so that an error word outside a
       // recording leaves the icon alone.
       if (!me.busy()) return;
       error_stop(w, NOTICE_FULL);
       app_obj_hide(OBJ_REC_ICON);
     }},
    {0x40060004u, 0x40060004u,
     [](uint32_t w) {
       if (!me.busy()) return;
       printk("REC: RUNOUT MEMORY");
       error_stop(w, NOTICE_SLOW_CARD);
     }},
    {0x40060009u, 0x40060009u,
     [](uint32_t w) {
       if (!me.busy()) return;
       printk("REC: DCF CREATE FAIL");
       error_stop(w, NOTICE_CREATE);
     }},
    {0x4006000au, 0x4006000au,
     [](uint32_t w) {
       if (!me.busy()) return;
       printk("REC: REACH FILE_LIMIT");
       error_stop(w, NOTICE_CREATE);
     }},
    {0x40060011u, 0x40060011u,
     [](uint32_t w) {
       if (!me.busy()) return;
       printk("REC: REACH FILE_LIMIT");
       error_stop(w, NOTICE_FILE_LIMIT);
     }},
    {0x4006000cu, 0x4006000cu, [](uint32_t) { storage_failure(); }},
    {0x4006000du, 0x4006000du, [](uint32_t) { status_set(S_STORAGE_STATE, 1); }},
    {0x4006000eu, 0x4006000eu, [](uint32_t) { storage_ready_event(); }},
    {0x40060013u, 0x40060013u,
     [](uint32_t) {
       // The movie goes on in its next part, so only the clip's counter restarts; elapsed_total
       // and the displayed time run on.
       rec_main_state.elapsed_clip = 0;
       car_clip.gps_clip_seen = 0;
       save_file_ids();
       sync_clip();
     }},
    {0x4006ff01u, 0x4006ff01u, [](uint32_t) { new_clip(); }},
    {0x4006ff03u, 0x4006ff03u, [](uint32_t) { motion_on(); }},
    {0x4006ff04u, 0x4006ff04u,
     [](uint32_t) {
       motion_off();
       zoom_key(0xfffe0002u);
     }},
    {0xf0010001u, 0xf0010001u, [](uint32_t) { card_removed(); }},
    {0xf0040001u, 0xf0040001u, [](uint32_t) { card_removed(); }},
    {0xf0020001u, 0xf0020001u, [](uint32_t) { stop_request(); }},
    {0xf0030500u, 0xf0030500u,
     [](uint32_t) {
       if (me.busy() || status_get(S_REC_READY) == MODE_STILL_PREVIEW) return;
       app_set_vout_mode(app_vout_mode_for_resolution());
     }},
};

}   // namespace

void rec_wait_indicator(int why) { wait_indicator(why); }

// Toggles between 1 (recording) and 2 (paused); in state 0 nothing happens. The elapsed time
// stands still because the caller's tick is taken off timer 1, so the function suits a recording
// whose tick runs on that timer.
void rec_pause_or_resume(int32_t* pause_state, uint32_t elapsed, void (*tick)(int why), void (*stamp)()) {
  constexpr uint32_t RC_PAUSE = 0xBA00201Bu, RC_RESUME = 0xBA00201Au, OBJ_PAUSED = 62, BMP_PAUSED = 521,
                     BMP_BLANK = 466;
  if (*pause_state == 1) {
    // A recording the recorder cannot hold (two streams) goes on.
    if (rec_app_query(RC_PAUSE) < 0) {
      printk("REC: the recorder refused the pause");
      return;
    }
    *pause_state = 2;
    app_timer_unregister(1, tick);
    app_set_record_time(static_cast<int32_t>(elapsed));
    app_obj_bitmap(OBJ_PAUSED, BMP_PAUSED);
    app_obj_show(OBJ_PAUSED);
  } else if (*pause_state == 2) {
    rec_app_query(RC_RESUME);
    // The stamp is refreshed before the tick returns, so the first resumed pictures do not carry
    // the time of the pause.
    stamp();
    *pause_state = 1;
    app_timer_register(1, tick);
    app_obj_bitmap(OBJ_PAUSED, BMP_BLANK);
    app_obj_hide(OBJ_PAUSED);
  }
}

// Write protection is tested first and wins over a full card. Otherwise the result of
// app_check_record_ready is passed on unchanged, with a beep and notice added for -4, so callers
// still have to handle the other codes.
int rec_record_card_check(bool preview_when_full) {
  constexpr int NOTICE_PROTECTED = 7, NOTICE_FULL = 8;
  if (status_get(S_CARD_WRITE_PROTECTED)) {
    app_show_notice(NOTICE_PROTECTED, 1);
    return REC_CARD_PROTECTED;
  }
  int r = app_check_record_ready();
  if (r == -4) {
    app_beep(4);
    if (preview_when_full) rec_app_preview(FL_PREVIEW);
    app_show_notice(NOTICE_FULL, 1);
  }
  return r;
}

void rec_storage_refreshing(uint32_t) {
  constexpr int NOTICE_REFRESH = 1;
  // State 1 is also what lets hold_record_key keep a press made during the refresh.
  // storage_ready_event ends it by setting 2.
  status_set(S_STORAGE_STATE, 1);
  app_show_notice(NOTICE_REFRESH, 0);
}

void rec_still_stamp() {
  if (pref_get(P_DATE_STAMP)) {
    app_standin("the recorder configuration reset");
    rec_stamp_enable();
    rec_stamp_refresh(3);
  } else if (status_get(S_STAMP_LOGO_ON) || status_get(S_STAMP_DEBUG_ON)) {
    app_standin("the recorder configuration reset");
  }
}

void rec_output_event(uint32_t word, int self) {
  switch (word) {
    case 0x120000u:
      // The movie resolution is saved before application 18 takes over, and word 0x120001 restores
      // it afterwards.
      pref_set(P_RESOLUTION_SAVED, pref_get(P_VIDEO_RESOLUTION));
      app_current()->switch_to(18);
      break;
    case 0x120001u:
      pref_set(P_VIDEO_RESOLUTION, pref_get(P_RESOLUTION_SAVED));
      if (status_get(S_PENDING_APP) == 18) status_set(S_PENDING_APP, 0);
      break;
    case 0x120010u: app_current()->switch_to(42); break;
    case 0x120011u:
    case 0x120014u: {
      uint32_t pending = status_get(S_PENDING_OUTPUT);
      // Cleared before the recursive call, so a pending output is replayed once. The three
      // replayed words lead to other cases, so the recursion goes one level deep.
      status_set(S_PENDING_OUTPUT, 0);
      if (pending == 1) rec_output_event(0x120001u, self);
      if (pending == 2) rec_output_event(0x120013u, self);
      if (pending == 3) rec_output_event(0x12000fu, self);
      break;
    }
    default:
      if (word >= 0x12000au && word <= 0x12000fu) {
        // A display plugged or pulled (HDMI, the TV line): the output follows the plugged displays.
        app_select_output_device();
        if (app_current_id() == self) app_check_card_status();
      } else if (word == 0x120012u || word == 0x120013u) {
        app_set_vout_mode(app_vout_mode_for_resolution());
      }
      break;
  }
}

bool rec_movie_resolution() {
  uint32_t c = pref_get(P_VIDEO_RESOLUTION);
  // Codes 1 to 19 count as movie resolutions; 0 and everything from 20 up do not.
  return c >= 1 && c <= 19;
}

// The recorder the console holds (t rec) is asked for nothing.
int32_t rec_app_transit(int32_t mode, uint32_t flags) {
  return app_console_holds_recorder() ? -1 : app_device().rec_transit(mode, flags);
}

int32_t rec_app_setting(uint32_t what, uint32_t v) { return app_device().recorder(what, &v, 1); }

// Returns true only for the start that sets APP_STARTED, when the caller may reset its recording
// state. With the flag already set it returns false, so a recording still running keeps its
// counters.
bool rec_app_begin(app_record& r, uint8_t* meter_channel) {
  if (!(r.flags & APP_INITIALISED)) {
    r.flags |= APP_INITIALISED;
    pref_set(P_SYSTEM_MODE, 1);
    *meter_channel = 2;
  }
  if (r.flags & APP_STARTED) return false;
  r.flags |= APP_STARTED;
  pref_set(P_SYSTEM_MODE, 1);
  rec_preview_setup();
  status_set(S_CAPTURE_KIND, CAPTURE_NONE);
  return true;
}

void rec_preview_setup() {
  app_sensor_update_mode();
  app_set_vout_mode(app_vout_mode_for_resolution());
  // When application 20 is current, the recorder is sent to idle before the video mode is applied
  // and the preview requested.
  if (app_current_id() == 20) rec_app_transit(RQ_IDLE, 0xd0080000u);
  app_set_preview_window(0);
  app_rec_apply_video_mode();
  app_set_gop();
  rec_app_preview(FL_PREVIEW);
}

void rec_first_preview(int self) {
  if (status_get(S_PENDING_APP) == static_cast<uint32_t>(self)) status_set(S_PENDING_APP, 0);
  if (status_get(S_PENDING_FLAG)) {
    // Cleared before the post, so the message left for this application is delivered once.
    status_set(S_PENDING_FLAG, 0);
    hmsg_post(status_get(S_PENDING_MESSAGE));
  }
}

int rec_storage_refresh() {
  app_hide_notice();
  int r = app_refresh_card_state();
  // Without a usable card the requests that wait for one are dropped, so they do not fire on a
  // card inserted later.
  if (r == -1) {
    status_set(S_FW_UPDATE_PENDING, 0);
    status_set(S_RECOVERY_PENDING, 0);
    status_set(S_CARD_READY_REQUEST, 0);
  }
  return r;
}

void rec_movie_setup() {
  rec_app_setting(RC_ENTROPY, 0);
  uint32_t code = pref_get(P_VIDEO_RESOLUTION);
  // Entropy mode 1 is kept for resolution codes 12 and 16 on hardware marked HD capable. The 0 set
  // above undoes it for a later movie in another resolution.
  if (status_get(S_HD_CAPABLE) && (code == 12 || code == 16)) rec_app_setting(RC_ENTROPY, 1);
  app_device().recorder(APP_REC_MEDIA_REFRESH, nullptr, 0);
  app_set_gop();
  app_rc_qmode_selector();
  // The split time is sent only for an active slot of 2 or higher; the cast makes a stored 0xff
  // negative, so it fails the test.
  if (static_cast<int8_t>(status_get(S_ACTIVE_SLOT)) >= 2)
    rec_app_setting(RC_SPLIT_TIME, rec_main_segment_seconds(app_pref_row(P_LOOP_SEGMENT, 9)));
  app_set_record_buffer();
  app_apply_stream_config();
  rec_app_setting(RC_SPLIT_MODE, SPLIT_NEW_FILE);
}

uint32_t rec_main_segment_seconds(uint32_t segment) {
  static constexpr uint32_t SECONDS[9] = {0, 60, 120, 180, 300, 600, 900, 1800, 2700};
  // Setting 3 gives 180 seconds and setting 8 gives 2700. Setting 0 and anything from 9 up give 0,
  // which also keeps the index inside the table.
  return segment < 9 ? SECONDS[segment] : 0;
}

namespace {
// The recorder's reports and the keys that ask it for a recording or a still: while the console holds
// the recorder they are the console's, and this application neither follows nor starts anything.
constexpr uint32_t CONSOLE_WORDS[] = {0x00000001u, 0x00000003u, 0x40030003u, 0x40030005u, 0x40060003u, 0x40060004u,
                                      0x40060009u, 0x4006000au, 0x4006000cu, 0x40060011u, 0x40060013u, 0xfffe000cu,
                                      0xfffe000du, 0xfffe000eu, 0xfffe0011u, 0xfffe0054u, 0xfffe0055u, 0xfffea00du};
}   // namespace

// Words outside the list still reach the application while the console holds the recorder, for
// example 0x4006000e, so the storage state stays current.
bool rec_console_word(uint32_t word) {
  if (!app_console_holds_recorder()) return false;
  for (uint32_t w : CONSOLE_WORDS)
    if (w == word) return true;
  return false;
}

// The shared entry of the recorder applications. A word is offered in a fixed order: the console's
// filter, a running zoom, the high-speed code, then the table. It returns -1 only for an
// application that has not started; a word nobody handles still gives 0.
int rec_app_on_message(int self, uint32_t word, std::span<const app_word_row> rows, uint32_t* zoom_state) {
  if (app_check_started(self) < 0) return -1;
  if (rec_console_word(word)) {
    printk("app %d (%s) leaves 0x%08x to the console's recorder", self, app_name(self), word);
    return 0;
  }
  printk("app %d (%s) takes 0x%08x", self, app_name(self), word);
  const app_record& r = *app_table[self];
  // A zoom that runs takes the words first.
  if ((r.flags & APP_NO_SWITCH) && (r.state & REC_PRIV_ZOOM) && app_device().recorder(RC_MAY_ZOOM, nullptr, 0) == 0 &&
      app_dzoom_on_message(zoom_state[0], zoom_state[1], zoom_state[2], word) == 0)
    return 0;
  if (rec_highspeed_takes(self, word)) return 0;
  app_dispatch_word(rows, word);
  return 0;
}

int rec_main_on_message(uint32_t word) { return rec_app_on_message(SELF, word, ROWS, rec_main_state.zoom_state); }

void app_dispatch_word(std::span<const app_word_row> rows, uint32_t word) {
  // The first row whose range holds the word wins, both ends included, and the search stops there.
  // Overlapping rows would therefore depend on their order; a word without a row is ignored.
  for (const app_word_row& r : rows)
    if (word >= r.from && word <= r.to) {
      r.action(word);
      return;
    }
}

void rec_main_tick(int why) {
  if (why == APP_TIMER_REMOVED) {
    app_gpio_output(LINE_REC_LIGHT);
    return;
  }
  // The countdown sets the recording bit without APP_BUSY, so both are needed before time is
  // counted.
  if (!me.busy() || !(me.priv_has(REC_PRIV_RECORDING) || me.priv_has(REC_PRIV_STOP_PENDING))) return;
  rec_main_state_t& s = rec_main_state;
  s.led_phase ^= 1;
  app_gpio_output(LINE_REC_LIGHT);
  app_gpio_write(LINE_REC_LIGHT, s.led_phase);
  // Seconds per call for the timer chosen in tick_timer. At time lapse step 3, 120 calls make one
  // hour.
  uint32_t step = time_lapse() == 2 ? 5 : time_lapse() == 3 ? 30 : 1;
  s.elapsed_total += step;
  s.elapsed_clip += step;
  // At one second per tick the limit comes after 36000 calls, at 30 seconds after 1200. The stop
  // is posted ahead of the restart so that the movie is asked to end first.
  if (s.elapsed_total >= ELAPSED_LIMIT_S) {
    pref_set(P_QUIET_RESTART, 1);
    hmsg_post(HMSG_STOP_RECORD);
    hmsg_post(HMSG_RESTART);
  }
  // A lock set in car_clip is taken over here and shown by the icon. The file itself is locked
  // when the clip closes, in lock_closed_clip.
  if (car_clip.clip_locked) s.clip_locked = 1;
  if (s.clip_locked)
    app_obj_show(OBJ_LOCK);
  else
    app_obj_hide(OBJ_LOCK);
  if (me.priv_has(REC_PRIV_RECORDING)) stamps_refresh();
  if (time_lapse() && movie_resolution()) rec_app_setting(RC_TIMELAPSE, 1);
  if (status_get(S_REC_READY) != MODE_STILL_PREVIEW) app_set_record_time(static_cast<int32_t>(s.elapsed_total));
  sync_clip();
}

void rec_main_countdown_tick(int why) {
  if (why == APP_TIMER_REMOVED || me.priv_has(REC_PRIV_DELAY_DONE)) return;
  // rec_main_osd(0) sets the countdown to 10, so the tenth tick brings it to 0.
  if (--rec_main_state.countdown <= 0) {
    rec_main_state.countdown = 0;
    // Set before the message goes out, because start_or_stop reads this bit to skip the
    // pre-recording branch.
    me.priv() |= REC_PRIV_DELAY_DONE;
    app_current()->on_message(me.priv_has(REC_PRIV_STOP_PENDING) ? 0xfffe000eu : 0xfffe000cu);
  }
  app_set_two_digit_text(rec_main_state.countdown);
}

void rec_main_light_tick(int why) {
  if (why == APP_TIMER_REMOVED) {
    status_set(S_E1, 0);
    app_gpio_output(LINE_WHITE_LIGHT);
    app_gpio_write(LINE_WHITE_LIGHT, 0);
    rec_main_state.light_ticks = 0;
    return;
  }
  // The sixteenth tick takes the callback off the timer, and the removal branch above then
  // switches the light off and resets the count for next time.
  if (++rec_main_state.light_ticks >= static_cast<int32_t>(WHITE_LIGHT_TICKS))
    app_timer_unregister(1, rec_main_light_tick);
}

// Draws one part of the screen by mode: 0 resets time and countdown, 1 clears up after a
// recording, 2 is the recording's display, 3 the full preview set. Any other value does nothing.
void rec_main_osd(int m) {
  rec_main_state_t& s = rec_main_state;
  switch (m) {
    case 0:
      s.elapsed_total = 0;
      app_set_record_time(0);
      s.countdown = 10;
      break;
    case 1:
      if (me.busy() && me.priv_has(REC_PRIV_RECORDING)) app_obj_hide(OBJ_RECORD_TIME);
      status_set(S_E4, 0);
      break;
    case 2:
      app_set_record_time(static_cast<int32_t>(s.elapsed_total));
      app_obj_show(OBJ_RECORD_TIME);
      app_obj_bitmap(OBJ_REC_ICON, BMP_REC_ICON);
      app_obj_show(OBJ_REC_ICON);
      break;
    case 3: {
      // The source as the battery watcher reads it: 1 external power, else the battery's level.
      if (pref_get(P_POWER_SOURCE) == 1)
        app_show_power_icon();
      else
        app_timer_register(1, app_battery_timer_handler);
      app_obj_show(OBJ_FLASH);
      app_obj_show(OBJ_STILL_HIDDEN);
      app_obj_show(OBJ_REMAINING);
      uint32_t wb = pref_get(P_WHITE_BALANCE);
      app_obj_bitmap(OBJ_WB, wb == 0 ? 629 : wb == 4 ? 632 : wb == 5 ? 630 : wb == 9 ? 631 : 633);
      app_obj_show(OBJ_WB);
      // The loop icon needs a segment setting as well as an active slot of 2 or higher.
      if (pref_get(P_LOOP_SEGMENT) && static_cast<int8_t>(status_get(S_ACTIVE_SLOT)) >= 2 &&
          !pref_get(P_ACTIVE_SLOT_SETUP))
        app_obj_show(OBJ_LOOP);
      if (pref_get(P_MOTION_DETECT)) app_obj_show(OBJ_MOTION);
      app_obj_bitmap(OBJ_MIC, pref_get(P_MIC_OFF) == 1 ? BMP_MIC_MUTED : BMP_MIC_LIVE);
      app_obj_show(OBJ_MIC);
      // The automatic night-time exposure by the clock (pref 0xaf), or the day's with its icon off.
      app_night_mode_apply(true);
      show_card_status();
      break;
    }
    default: break;
  }
}

// Runs each time the application comes to the front. Recording state is reset only when
// rec_app_begin reports a fresh start; otherwise the display and timers are rebuilt around what is
// still running.
int rec_main_start() {
  printk("app 16 (Recorder) starts");
  app_record& r = me.record();
  rec_main_state_t& s = rec_main_state;
  app_standin("panel brightness");
  app_device().graphics(0xB500001Au, 0, 0);
  app_rc_qmode_selector();
  if (rec_app_begin(r, &s.meter_channel)) {
    s.record_kind = 0;
    s.pause_state = 0;
    rec_main_osd(0);
  }
  // Already past its first preview, the application draws the preview display here, since
  // preview_reached would do so only at the recorder's next report.
  if (me.ready()) {
    rec_main_osd(3);
    audio_meter(true);
    show_card_status();
  }
  // Coming back to a running recording, the time is drawn at once from the kept counter.
  if (me.busy() && status_get(S_REC_READY) == MODE_RECORDING) {
    if (movie_resolution())
      app_set_record_time(static_cast<int32_t>(s.elapsed_total));
    else if (rec_highspeed_resolution())
      rec_highspeed_osd();
  }
  if (pref_get(P_CLOCK_SHOWN)) {
    app_clock_tick(APP_TIMER_TICK);
    app_timer_register(1, app_clock_tick);
  }
  if (pref_get(P_VIDEO_OUT_MODE) == 2) status_set(S_STILL_SUBMODE, 0);
  app_show_photo_mode_icon(OBJ_PHOTO_MODE, 1);
  app_show_card_icon(0);
  status_set(S_RECORDING, 0);
  if (pref_get(P_MOTION_DETECT)) app_timer_register(4, app_motion_timer_handler);
  app_timer_register(4, gsensor_monitor);
  app_timer_register(1, gps_icon_tick);
  if (gps_fix.fix)
    app_obj_show(OBJ_GPS);
  else
    app_obj_hide(OBJ_GPS);
  (void)r;
  sync_clip();
  return 0;
}

int rec_main_stop() {
  printk("app 16 (Recorder) stops");
  app_device().graphics(0xB5000014u, 0, 0);
  app_hide_notice();
  status_set(S_RECORDING, 0);
  app_standin("image module stop");
  // These callbacks belong to the screen being left. The removal call also switches off a white
  // light that is still on.
  for (app_timer_cb cb : {app_battery_timer_handler, app_clock_tick, rec_main_light_tick, gps_log_tick, gps_icon_tick})
    app_timer_unregister(1, cb);
  app_timer_unregister(5, app_loop_space_watch_handler);
  for (app_timer_cb cb : {app_motion_timer_handler, gsensor_monitor, rec_blink}) app_timer_unregister(4, cb);
  gps_log_close();
  rec_highspeed_clean_up(SELF);
  // A key pressed before leaving must not start a recording after a later return.
  rec_main_state.held_record_key = 0;
  status_set(S_AUTO_RECORD_REQUEST, 0);
  if (pref_get(P_VIDEO_OUT_MODE) == 2) status_set(S_STILL_SUBMODE, 0);
  // As in card_removed, a countdown towards a still is marked busy so that preview_reached tidies
  // up, and it must be tested before the delay bits are cleared.
  if (me.priv_has(REC_PRIV_STOP_PENDING) && me.priv_has(REC_PRIV_DELAY_RUNNING)) {
    me.flags() |= APP_BUSY;
    rec_app_preview(FL_PREVIEW);
  }
  me.priv() &= ~(REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
  app_device().reset_layout();
  // Stopped before its first preview, the application resets the recorder mode itself, and for
  // resolution codes 13 to 16 and 26 it also sends the recorder to idle.
  if (!me.ready()) {
    rec_app_mode(MODE_IDLE);
    uint32_t code = pref_get(P_VIDEO_RESOLUTION);
    if ((code >= 13 && code <= 16) || code == 26) rec_app_transit(RQ_IDLE, FL_IDLE);
  }
  remove_ticks();
  car_clip.recording = 0;
  return 0;
}

// Stops a running movie on behalf of other code. It returns 0 at once when nothing records or a
// stop is already under way. The rest of the stop, closing the wait box included, follows in
// preview_reached.
int rec_main_force_stop() {
  if (!me.busy() || !me.priv_has(REC_PRIV_RECORDING) || me.has(REC_FLAG_STOPPING)) return 0;
  zoom_stop();
  me.flags() |= REC_FLAG_STOPPING;
  me.priv() |= REC_PRIV_STOPPING;
  // Counted before wait_indicator is added, so the result tells whether timer 4 had other
  // callbacks: 0 if it did, -1 if not.
  int had = app_timer_count(4);
  app_timer_register(4, wait_indicator);
  rec_app_transit(RQ_PREVIEW, FL_PREVIEW);
  rec_main_state.pause_state = 0;
  status_set(S_RECORDING, 0);
  app_timer_unregister(4, app_motion_timer_handler);
  return had > 0 ? 0 : -1;
}

// Resets this file's own variables only. The flag and private words of the application's record,
// the status values and registered timers keep their state.
void rec_main_reset() {
  rec_main_state = rec_main_state_t{};
  rec_main_zoom_allowed = 1;
  g_blink_ticks = 0;
  g_wait_ticks = 0;
}
