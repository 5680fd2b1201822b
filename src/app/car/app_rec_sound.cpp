// Application 19. The sound recorder answers the record key's request (mode 9) with its state word 9
// once the first sound is in the file; the stop is the picture-decoding mode (7), which idles the
// sound recorder and reports 0x00000007 when the video side is ready again.
#include "app_rec_sound.h"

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
#include "src/system/printk.h"

// One record shared by the keys, the tick and the recorder's reports; whether a recording is asked
// for or running is kept apart from it, in the application's private and flag words.
rec_sound_state_t rec_sound_state;

namespace {

constexpr int SELF = 19;
constexpr uint32_t OBJ_RECORD_TIME = 12, OBJ_MODE = 39, OBJ_LABEL = 44, OBJ_LAST_FIRST = 45, OBJ_LAST_SECOND = 46;
constexpr uint32_t BMP_READY = 502, BMP_RECORDING = 504;
constexpr uint32_t STR_REC = 497, STR_STOP = 498;
constexpr int32_t RQ_SOUND = 9, RQ_DECODE = 7;
constexpr uint32_t FL_SOUND = 0x70000000u, FL_DECODE = 0x20000000u, FL_DECODE_CARD_GONE = 0x20100000u;
// Set by record() at the key press and cleared by decoder_ready(). It covers the time before state
// word 9 sets APP_BUSY, so a second press in that gap stops the recording and does not start
// another.
constexpr uint32_t PRIV_ASKED = 0x4;
constexpr int32_t KIND_SOUND = 4;
constexpr uint32_t CAPTURE_SOUND = 0x18, CAPTURE_NONE = 0xff;
constexpr int NOTICE_REFRESH = 1, NOTICE_CREATE = 3, NOTICE_FILE_LIMIT = 4, NOTICE_SLOW_CARD = 5, NOTICE_FULL = 8;
constexpr app_field S_CAPTURE_KIND{0xcb, 1};

constexpr rec_app me{SELF};
bool asked() { return me.priv_has(PRIV_ASKED); }
bool has_child() { return app_current()->child > 0; }

void bind(uint32_t object, uint32_t string) { app_device().graphics(0xB5000010u, object, string); }
void last_recording(bool show) {
  for (uint32_t o : {OBJ_LAST_FIRST, OBJ_LAST_SECOND}) show ? app_obj_show(o) : app_obj_hide(o);
}

// The recording's end: the video side back to picture decoding, which idles the sound recorder.
void stop(uint32_t flags = FL_DECODE) {
  // Only the tick ends here. The busy and asked marks stay until word 0x00000007 arrives, when
  // decoder_ready() clears them and restores the screen.
  app_timer_unregister(1, rec_sound_tick);
  app_player_transit(RQ_DECODE, flags);
}

// The asked mark goes up first, since rec_sound_tick() does nothing without it. The sound set-up
// is sent before the request for mode 9, and the elapsed time counts from this press, not from the
// recorder's word 9.
void record() {
  me.priv() |= PRIV_ASKED;
  last_recording(false);
  app_device().recorder(APP_REC_SOUND_SETUP, nullptr, 0);
  rec_app_transit(RQ_SOUND, FL_SOUND);
  rec_sound_state.record_kind = KIND_SOUND;
  status_set(S_CAPTURE_KIND, CAPTURE_SOUND);
  rec_sound_state.started_ms = app_now_ms();
  rec_sound_state.elapsed = 0;
  app_timer_register(1, rec_sound_tick);
  app_set_record_time(0);
  app_obj_show(OBJ_RECORD_TIME);
  bind(OBJ_LABEL, STR_STOP);
  app_obj_bitmap(OBJ_MODE, BMP_RECORDING);
}

void record_key(uint32_t) {
  if (!rec_storage_ready() || !me.ready()) return;
  int check = app_check_record_ready();
  // A full card (-4) ends with the decoding request whether or not a recording runs; any other
  // non-zero answer leaves the press without effect.
  if (check == -4) {
    app_beep(4);
    app_show_notice(NOTICE_FULL, 1);
    stop();
    return;
  }
  if (check != 0) return;
  if (!asked()) {
    // After a storage error the stop has already been requested by card_removed(), so a press only
    // looks at the card again.
    record();
  } else if (me.has(REC_FLAG_STORAGE_ERROR)) {
    app_check_card_status();
  } else {
    stop();
  }
}

// The video side ready: the first time the application becomes ready; after a recording its screen
// goes back to the ready one.
void decoder_ready(uint32_t) {
  // The first ready word only marks the application ready; until then record_key() ignores presses
  // and display_event() defers its words.
  if (!me.ready()) {
    me.flags() |= APP_IDLE;
    return;
  }
  if (me.has(REC_FLAG_STOPPING)) {
    me.flags() &= ~REC_FLAG_STOPPING;
    app_timer_unregister(3, rec_wait_indicator);
  }
  // Asked without busy is a recording stopped before its word 9 came: the screen and marks are put
  // back all the same.
  if (me.busy() || asked()) {
    if (me.has(REC_FLAG_STORAGE_ERROR)) {
      app_check_card_status();
      me.flags() &= ~REC_FLAG_STORAGE_ERROR;
    }
    app_timer_unregister(1, rec_sound_tick);
    app_obj_hide(OBJ_RECORD_TIME);
    bind(OBJ_LABEL, STR_REC);
    app_obj_bitmap(OBJ_MODE, BMP_READY);
    // Read before APP_BUSY is cleared below, as busy is the proof that sound reached the file. A
    // recording asked for but never reported running leaves 'made' as it was.
    rec_sound_state.made = rec_sound_state.made || me.busy();
    last_recording(rec_sound_state.made);
    me.flags() &= ~(APP_BUSY | APP_LOCKED);
    me.priv() &= ~(REC_PRIV_RECORDING | PRIV_ASKED);
    if (pref_get(P_FILE_NUMBER) == 1) app_save_file_ids();
    app_process_pending_events();
  }
  // With storage not ready the switch check is not called at all and the card status is looked at;
  // with storage ready that happens only when the switch check answers other than 0.
  if (rec_storage_ready() && app_check_system_switch() == 0) return;
  app_check_card_status();
}

// Errors count only while the recorder has reported itself running. A negative notice shows none:
// 0x40060009 passes -1 and gives just the beep and the stop.
void error_stop(const char* line, int notice) {
  if (!me.busy()) return;
  if (line) printk("%s", line);
  app_beep(4);
  stop();
  if (notice >= 0) app_show_notice(notice, 1);
}

void card_removed(uint32_t) {
  app_hide_notice();
  if (me.busy()) {
    // Set before the stop so that it is still there when the ready word comes; decoder_ready()
    // checks the card once more and then clears it.
    me.flags() |= REC_FLAG_STORAGE_ERROR;
    app_check_card_status();
    stop(FL_DECODE_CARD_GONE);
  }
  // Without a sound kind browse_key() does nothing until record() sets it again.
  rec_sound_state.record_kind = 0;
  status_set(S_CAPTURE_KIND, CAPTURE_NONE);
  last_recording(false);
}

void browse_key(uint32_t) {
  // The kind stays at sound after a recording has ended, so browsing opens once one has been asked
  // for and closes again when the card goes.
  if (!rec_storage_ready() || me.busy() || rec_sound_state.record_kind != KIND_SOUND) return;
  int check = app_check_record_ready();
  // A full card (-4) takes no new recording but can still be browsed.
  if (check == 0 || check == -4) app_current()->switch_to(24);
}

void display_event(uint32_t word) {
  if (!me.ready()) {
    // One field holds the deferred word, so a later event replaces an earlier one.
    status_set(S_DEFERRED_MESSAGE, word);
    return;
  }
  rec_output_event(word, SELF);
}

void ignore(uint32_t) {}

// The first row holding a word wins; no two ranges here overlap, so their order does not matter.
constexpr app_word_row ROWS[] = {
    {0x00000007u, 0x00000007u, decoder_ready},
    {0x00000009u, 0x00000009u, [](uint32_t) { me.flags() |= APP_BUSY | APP_LOCKED; }},
    {0x40060003u, 0x40060003u, [](uint32_t) { error_stop(nullptr, NOTICE_FULL); }},
    {0x40060004u, 0x40060004u, [](uint32_t) { error_stop("REC: RUNOUT MEMORY", NOTICE_SLOW_CARD); }},
    {0x4006000au, 0x4006000au, [](uint32_t) { error_stop("REC: RUNOUT FILE_LIMIT", NOTICE_CREATE); }},
    {0x40060011u, 0x40060011u, [](uint32_t) { error_stop("REC: RUNOUT FILE_LIMIT", NOTICE_FILE_LIMIT); }},
    {0x40060009u, 0x40060009u, [](uint32_t) { error_stop(nullptr, -1); }},
    {0xf0020001u, 0xf0020001u, [](uint32_t) { error_stop(nullptr, -1); }},
    {0x4006000du, 0x4006000du,
     [](uint32_t) {
       status_set(S_STORAGE_STATE, 1);
       app_show_notice(NOTICE_REFRESH, 2);
     }},
    {0x4006000eu, 0x4006000eu,
     [](uint32_t) {
       status_set(S_STORAGE_STATE, 2);
       // Without a usable card the pending switches are left alone.
       if (rec_storage_refresh() == -1) return;
       app_check_system_switch();
     }},
    {0xf0010001u, 0xf0010001u, card_removed},
    {0xf0020004u, 0xf0020004u, card_removed},
    {0x00120000u, 0x00120014u, display_event},
    {0xfffe0000u, 0xfffe0001u, ignore},
    {0xfffe0003u, 0xfffe0003u, browse_key},
    {0xfffe000cu, 0xfffe000cu, record_key},
    {0xfffe0010u, 0xfffe0010u,
     [](uint32_t) {
       if (!me.busy() && me.ready()) app_current()->switch_to(3);
     }},
    {0xfffe001cu, 0xfffe001cu, [](uint32_t) { app_standin("app_cycle_osd_mode"); }},
};

}   // namespace

int rec_sound_on_message(uint32_t word) {
  // The shared dispatcher wants three zoom words; this application has no zoom of its own and
  // gives it zeroed ones.
  static uint32_t no_zoom[3];
  return rec_app_on_message(SELF, word, ROWS, no_zoom);
}

void rec_sound_tick(int why) {
  if (why == APP_TIMER_REMOVED || !asked()) return;
  // Taken from the clock instead of counting ticks, so a late or lost tick does not make the time
  // drift: 61500 ms after the start gives 61.
  rec_sound_state.elapsed = (app_now_ms() - rec_sound_state.started_ms) / 1000;
  // While a child application is open the time is still kept but not drawn; rec_sound_start()
  // shows the stored value.
  if (!has_child()) app_set_record_time(static_cast<int32_t>(rec_sound_state.elapsed));
}

int rec_sound_start() {
  printk("app 19 (Recorder) starts");
  app_record& r = me.record();
  app_device().graphics(0xB500001Au, 0, 0);
  if (!(r.flags & APP_INITIALISED)) {
    r.flags |= APP_INITIALISED;
    pref_set(P_SYSTEM_MODE, 1);
    rec_sound_state.meter_channel = 2;
  }
  // rec_sound_stop() clears this flag, so the decoding request is sent again at the next start
  // after a stop. A start with the flag still set only redraws the screen below.
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED;
    app_set_vout_mode(app_vout_mode_for_resolution());
    rec_sound_state.record_kind = 0;
    status_set(S_CAPTURE_KIND, CAPTURE_NONE);
    // The video side rests in picture decoding: its ready word makes the application ready.
    app_player_transit(RQ_DECODE, FL_DECODE);
  }
  bind(OBJ_LABEL, asked() ? STR_STOP : STR_REC);
  app_obj_show(OBJ_LABEL);
  app_obj_bitmap(OBJ_MODE, asked() ? BMP_RECORDING : BMP_READY);
  app_obj_show(OBJ_MODE);
  // A recording still asked for gets its time and its tick back, going on from the same
  // started_ms.
  if (asked()) {
    app_set_record_time(static_cast<int32_t>(rec_sound_state.elapsed));
    app_obj_show(OBJ_RECORD_TIME);
    app_timer_register(1, rec_sound_tick);
  }
  return 0;
}

int rec_sound_stop() {
  printk("app 19 (Recorder) stops");
  app_device().graphics(0xB5000014u, 0, 0);
  app_hide_notice();
  app_timer_unregister(1, rec_sound_tick);
  app_timer_unregister(3, rec_wait_indicator);
  app_device().reset_layout();
  // APP_INITIALISED stays, so the system mode and the meter channel are not set again at the next
  // start.
  me.flags() &= ~APP_STARTED;
  return 0;
}

// Leaves the application record alone: its flags and the asked mark are not reset here.
void rec_sound_reset() { rec_sound_state = rec_sound_state_t{}; }
