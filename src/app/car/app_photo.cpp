// Application 20. Its flag and private words follow the car recorder's (REC_PRIV_*); the photo recorder
// answers with its state words (1 preview, 3 still armed) and events (0x4003xxxx, 0x4006xxxx). The
// shutter key arms the still first when none is armed (still preview, then the shutter again).
#include "app_photo.h"

#include <initializer_list>

#include "app_icons.h"
#include "app_rec_main.h"
#include "car_stamp.h"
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
#include "src/system/printk.h"

// Takes stills with the photo recorder, at once or after a countdown. Recorder words, events and
// key words come in through ROWS, and the handlers share photo_state with the flag and private
// words of record 20. A press with nothing armed posts the still preview word and then itself
// again; still_preview arms the still, the second press runs capture, and the written file can
// switch back to application 16. The busy state of a capture is released by photo_capture_done or
// preview_reached, whichever comes last.
photo_state_t photo_state;

namespace {

constexpr int SELF = 20, RECORDER = 16;
constexpr uint32_t OBJ_REMAIN_SHOTS = 16, OBJ_PHOTO_MODE = 25, OBJ_COUNT = 28, OBJ_TIMER_ICON = 29, OBJ_MODE = 39,
                   OBJ_CAPTURE = 63;
constexpr uint32_t BMP_CAPTURE = 110, BMP_SUBMODE_OFF = 500, BMP_SUBMODE_ON = 501;
constexpr int32_t RQ_STILL_PREVIEW = 2, RQ_CAPTURE = 4;
constexpr uint32_t FL_PHOTO = 0x50000000u, FL_PHOTO_BRACKET = 0x50000008u, FL_CAPTURE = 0x50010000u,
                   FL_CAPTURE_BRACKET = 0x50010008u;
constexpr uint32_t IMG_PREPARE = 0xB60008A4u;
constexpr uint32_t MODE_IDLE = 0, MODE_PREVIEW = 1;
constexpr uint32_t CAPTURE_STILL = 0x17, CAPTURE_NONE = 0xff;
constexpr int32_t SELFTIMER_SECONDS = 10;
constexpr uint32_t HMSG_SHUTTER = 0xfffe000eu, HMSG_STILL_PREVIEW = 0xfffe000du, HMSG_NO_PICTURE = 0xfffe000fu,
                   HMSG_STILL_PREVIEW_LEAVE = 0xfffea00du;
constexpr int NOTICE_SLOW_CARD = 5, NOTICE_IO = 6, NOTICE_FULL = 8, NOTICE_CARD_LIMIT = 9;

constexpr app_field S_CAPTURE_KIND{0xcb, 1}, S_STILL_SUBMODE{0xcf, 1}, S_FIRST_PHOTO{0x11f, 1};
constexpr app_field P_CLOCK_SHOWN{0x5e, 1};

constexpr rec_app me{SELF};
// A nonzero AEB mode selects the request flags with bit 0x8 added: 0x50000000 becomes 0x50000008
// and 0x50010000 becomes 0x50010008.
bool bracketing() { return pref_get(P_AEB_MODE) != 0; }
bool timer_running() { return me.priv_has(REC_PRIV_DELAY_RUNNING); }

// The still preview, the still to come captured at the photo size (the size its stamp is laid out for).
void still_preview_request() {
  app_apply_still_size();
  rec_app_transit(RQ_STILL_PREVIEW, bracketing() ? FL_PHOTO_BRACKET : FL_PHOTO);
}

// The count is worked out afresh first, and the object is hidden while its text is replaced.
void remain_shots_text() {
  app_calc_remain_shots();
  app_obj_hide(OBJ_REMAIN_SHOTS);
  app_show_remain_shots();
  app_obj_show(OBJ_REMAIN_SHOTS);
}

// Arming registers no timer. The countdown begins when shutter finds this bit together with an
// armed still.
void arm_selftimer() {
  me.priv() |= REC_PRIV_DELAY_ARMED;
  photo_state.countdown = SELFTIMER_SECONDS;
  app_obj_show(OBJ_TIMER_ICON);
}
void disarm_selftimer() {
  app_timer_unregister(1, photo_selftimer_tick);
  me.priv() &= ~(REC_PRIV_DELAY_ARMED | REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
  app_obj_hide(OBJ_COUNT);
  app_obj_hide(OBJ_TIMER_ICON);
}

// The shutter's refusal: the waiting ends and no picture is taken.
void no_picture() {
  app_timer_unregister(3, rec_wait_indicator);
  hmsg_post(HMSG_NO_PICTURE);
}

void capture() {
  // The room is checked before any capture state is set, so a refusal has just the still preview
  // to give up.
  if (app_photo_room_short()) {
    app_beep(4);
    app_show_notice(NOTICE_CARD_LIMIT, 1);
    // The still preview given up, as a cancelled self-timer gives it up: nothing stays armed.
    me.flags() |= APP_BUSY;
    // Busy together with STOP_PENDING is what preview_reached needs to let go: when the preview
    // asked for below arrives, it clears both.
    me.priv() = (me.priv() & ~REC_PRIV_STILL_ARMED) | REC_PRIV_STOP_PENDING;
    rec_app_preview(FL_PHOTO);
    return;
  }
  app_set_preview_window(0);
  app_device().image(IMG_PREPARE, 0, 0);
  // The stamp has to be laid out before the capture request goes out, as the picture is to carry
  // it.
  rec_still_stamp();
  // One assignment turns the armed still into a running capture and keeps the STOP_PENDING that
  // still_preview set. If the file ends first, photo_capture_done clears CAPTURE and leaves busy
  // to preview_reached; if the preview comes first, preview_reached clears STOP_PENDING and leaves
  // busy to photo_capture_done.
  me.priv() = (me.priv() & ~REC_PRIV_STILL_ARMED) | REC_PRIV_CAPTURE;
  photo_state.capture_start_ms = app_now_ms();
  // This board's lens reports no flash: the flash forms of the requests are never asked.
  rec_app_transit(RQ_CAPTURE, bracketing() ? FL_CAPTURE_BRACKET : FL_CAPTURE);
  app_obj_bitmap(OBJ_MODE, BMP_CAPTURE);
  me.flags() |= APP_BUSY | APP_LOCKED;
  photo_state.record_kind = 2;
  status_set(S_CAPTURE_KIND, CAPTURE_STILL);
}

// Serves the key, the word it posts to itself and the end of the self-timer. The cases run in
// order: refusal, submode toggle, countdown start, countdown cancel or end, arming, capture.
void shutter(uint32_t) {
  // Set ahead of the checks, so a refused press leaves it set too; photo_start clears it.
  photo_state.shutter_return = 1;
  if (!rec_storage_ready() || !me.ready()) return;
  if (status_get(S_CARD_WRITE_PROTECTED) || app_check_record_ready() == -4) {
    no_picture();
    return;
  }
  // In this output mode the press toggles the still submode and returns before the self-timer and
  // capture steps.
  if (pref_get(P_VIDEO_OUT_MODE) == 2) {
    bool on = status_get(S_STILL_SUBMODE) == 0;
    status_set(S_STILL_SUBMODE, on ? 1 : 0);
    app_obj_bitmap(OBJ_PHOTO_MODE, on ? BMP_SUBMODE_ON : BMP_SUBMODE_OFF);
    if (!on) hmsg_post(HMSG_STILL_PREVIEW_LEAVE);
    return;
  }
  // still_preview leaves busy clear when the self-timer is armed, which is why an armed still can
  // pass the busy test here.
  if (me.priv_has(REC_PRIV_DELAY_ARMED) && !timer_running() && !me.busy() && me.priv_has(REC_PRIV_STILL_ARMED)) {
    // STOP_PENDING beside the running bit tells photo_stop to ask for the preview if the
    // application is left in mid-countdown.
    me.priv() |= REC_PRIV_DELAY_RUNNING | REC_PRIV_STOP_PENDING;
    photo_state.countdown = SELFTIMER_SECONDS;
    app_timer_register(1, photo_selftimer_tick);
    app_obj_show(OBJ_COUNT);
    app_obj_hide(OBJ_TIMER_ICON);
    return;
  }
  if (timer_running()) {
    // Read before the bits are cleared: DELAY_DONE means the tick reached 0 and called this
    // handler, its absence means a press during the countdown, which cancels.
    bool finished = me.priv_has(REC_PRIV_DELAY_DONE);
    app_timer_unregister(1, photo_selftimer_tick);
    // DELAY_ARMED is left alone, so after a cancel the next armed still starts a new countdown.
    me.priv() &= ~(REC_PRIV_DELAY_RUNNING | REC_PRIV_DELAY_DONE);
    app_obj_hide(OBJ_COUNT);
    app_obj_show(OBJ_TIMER_ICON);
    if (!finished) {
      // Cancelled: the still preview given up, nothing taken.
      me.flags() |= APP_BUSY;
      me.priv() = (me.priv() & ~REC_PRIV_STILL_ARMED) | REC_PRIV_STOP_PENDING;
      rec_app_preview(FL_PHOTO);
      return;
    }
    // still_preview held this request back while the self-timer was armed. It is made now, and
    // STILL_ARMED, still set, carries the flow down to capture.
    still_preview_request();
    // Rearming here starts no countdown for the picture being taken, since the test that starts
    // one has already been passed.
    if (pref_get(P_A1) == 1) arm_selftimer();
  }
  // The order in the queue matters: still_preview has to run before the second shutter word, which
  // looks for the armed bit.
  if (!me.priv_has(REC_PRIV_STILL_ARMED)) {
    hmsg_post(HMSG_STILL_PREVIEW);
    hmsg_post(HMSG_SHUTTER);
    return;
  }
  if (!me.priv_has(REC_PRIV_CAPTURE)) capture();
}

void still_preview(uint32_t) {
  if (!rec_storage_ready() || app_current_id() == 53) return;
  if (me.priv_has(REC_PRIV_STILL_ARMED) || timer_running() || !me.ready() || me.busy()) return;
  if (!rec_movie_resolution()) return;
  int r = app_check_record_ready();
  // Of the refusals, -4 gets a beep and a notice; other nonzero results end quietly below.
  if (r == -4) {
    app_beep(4);
    app_show_notice(NOTICE_FULL, 1);
    rec_app_preview(FL_PHOTO);
    return;
  }
  if (r != 0) return;
  // With the self-timer armed, neither the request nor busy is set: shutter starts its countdown
  // when not busy, and makes the request when the countdown is done.
  if (!me.priv_has(REC_PRIV_DELAY_ARMED)) {
    still_preview_request();
    me.flags() |= APP_BUSY;
  }
  me.priv() |= REC_PRIV_STILL_ARMED | REC_PRIV_STOP_PENDING;
}

void leave_still_preview(uint32_t) {
  if (!rec_storage_ready() || !me.priv_has(REC_PRIV_STILL_ARMED) || timer_running()) return;
  // Busy makes preview_reached take the branch that clears the pending and armed bits when the
  // preview arrives.
  me.flags() |= APP_BUSY;
  rec_app_preview(FL_PHOTO);
  me.priv() &= ~REC_PRIV_STILL_ARMED;
}

// Reached at the first preview, after a capture and after a still preview given up; the ready and
// busy tests tell these apart.
void preview_reached(uint32_t) {
  status_set(S_REC_READY, MODE_PREVIEW);
  app_device().reset_layout();
  if (!me.ready()) {
    me.flags() |= APP_IDLE;
    app_log_timed("@@@@@@@@@@@@@@@  dravoApp boot to preview ");
    rec_first_preview(SELF);
    if (rec_storage_ready() && app_check_system_switch() == 0) return;
  }
  if (me.busy()) {
    // The unsigned difference stays right when the millisecond count wraps: a start of 4294967000
    // and an end of 704 give 1000, printed as one second.
    uint32_t ms = app_now_ms() - photo_state.capture_start_ms;
    printk("write time elapsed : %f sec", static_cast<double>(ms) / 1000.0);
    if (me.has(REC_FLAG_STORAGE_ERROR)) {
      if (app_check_record_ready() < 0) app_check_card_status();
      me.flags() &= ~REC_FLAG_STORAGE_ERROR;
    }
    if (me.priv_has(REC_PRIV_STOP_PENDING)) {
      // A capture whose file is still being written keeps busy. STOP_PENDING is cleared next, so
      // photo_capture_done can release busy itself.
      if (!me.priv_has(REC_PRIV_CAPTURE)) me.flags() &= ~(APP_BUSY | APP_LOCKED);
      me.priv() &= ~(REC_PRIV_STOP_PENDING | REC_PRIV_STILL_ARMED | REC_PRIV_STILL_READY);
    }
    if (pref_get(P_FILE_NUMBER) == 1) app_save_file_ids();
    app_process_pending_events();
  }
  if (me.ready() && rec_storage_ready()) remain_shots_text();
  app_standin(pref_get(P_5F) ? "display command 19 (2)" : "display command 19 (0)");
  // The photo key's picture: the first preview since power-on takes it.
  if (status_get(S_FIRST_PHOTO) == 0) {
    // Set before the shutter word is posted, so the preview that follows the capture does not take
    // another picture.
    status_set(S_FIRST_PHOTO, 1);
    hmsg_post(HMSG_SHUTTER);
  }
}

void still_written(uint32_t) {
  app_beep(5);
  if (!photo_state.shutter_return) return;
  if (status_get(S_AV_OUT_FLAG) || status_get(S_HDMI_PLUGIN_FLAG)) app_standin("display command 0x10");
  app_current()->switch_to(RECORDER);
}

// Returns false when nothing was under way, so a caller can stop there. A null line prints nothing
// and a negative notice shows none.
bool error_stop(const char* line, int notice) {
  if (!me.busy()) return false;
  if (line) printk("%s", line);
  app_beep(4);
  photo_capture_done();
  if (notice >= 0) app_show_notice(notice, 1);
  return true;
}

void storage_failure(uint32_t) {
  if (!error_stop("REC: STORAGE IO ERROR", -1)) return;
  me.flags() |= REC_FLAG_STORAGE_ERROR;
  // The notice was withheld from error_stop, because with -1, no card, an IO notice would be
  // misplaced.
  if (app_check_record_ready() != -1) app_show_notice(NOTICE_IO, 1);
}

void storage_ready_event(uint32_t) {
  app_log_timed("@@@@@@@@@@@@@@@  dravoApp boot to record ");
  status_set(S_STORAGE_STATE, 2);
  if (rec_storage_refresh() == -1) return;
  remain_shots_text();
  app_check_system_switch();
}

void stop_request(uint32_t) {
  // A running capture is left to finish: its file event and the preview end it.
  if (!me.busy() || me.priv_has(REC_PRIV_CAPTURE)) return;
  if (me.priv_has(REC_PRIV_ZOOM)) {
    me.priv() &= ~REC_PRIV_ZOOM;
    me.flags() &= ~APP_NO_SWITCH;
  }
  rec_app_preview(FL_PHOTO);
}

void ignore(uint32_t) {}

// Each row gives the first and last word of a range and its handler; a single word stands twice.
// The last row overlaps all the others, so a search from the top relies on its place at the end.
const app_word_row ROWS[] = {
    {0x00000001u, 0x00000001u, preview_reached},
    {0x00000003u, 0x00000003u, [](uint32_t) { me.priv() |= REC_PRIV_STILL_READY; }},
    {0x40030005u, 0x40030005u, still_written},
    {0x40030003u, 0x40030003u, [](uint32_t) { photo_capture_done(); }},
    {0x40060003u, 0x40060003u, [](uint32_t) { error_stop(nullptr, NOTICE_FULL); }},
    {0x40060004u, 0x40060004u, [](uint32_t) { error_stop("REC: RUNOUT MEMORY", NOTICE_SLOW_CARD); }},
    {0x4006000au, 0x4006000au, [](uint32_t) { error_stop("REC: RUNOUT MEMORY", NOTICE_SLOW_CARD); }},
    {0x40060009u, 0x40060009u, [](uint32_t) { error_stop(nullptr, -1); }},
    {0x4006000cu, 0x4006000cu, storage_failure},
    {0x4006000du, 0x4006000du, [](uint32_t) { status_set(S_STORAGE_STATE, 1); }},
    {0x4006000eu, 0x4006000eu, storage_ready_event},
    {0xf0020001u, 0xf0020001u, stop_request},
    {0xfffe000du, 0xfffe000du, still_preview},
    {0xfffe000eu, 0xfffe000eu, shutter},
    {0xfffea00du, 0xfffea00du, leave_still_preview},
    {0x00000000u, 0xffffffffu, ignore},
};

}   // namespace

int photo_capturer_on_message(uint32_t word) { return rec_app_on_message(SELF, word, ROWS, photo_state.zoom_state); }

void photo_selftimer_tick(int why) {
  if (why == APP_TIMER_REMOVED || me.priv_has(REC_PRIV_DELAY_DONE)) return;
  int32_t& left = photo_state.countdown;
  // From 10, the first tick leaves 9 and the tenth leaves 0, where the shutter is called.
  if (--left <= 0) {
    left = 0;
    // DELAY_DONE must be set before the shutter runs, or shutter would take the running countdown
    // as cancelled.
    me.priv() |= REC_PRIV_DELAY_DONE;
    app_timer_unregister(1, photo_selftimer_tick);
    app_current()->on_message(HMSG_SHUTTER);
  } else {
    app_beep(left >= 4 ? 2 : 4);
  }
  // left is a reference, so this shows the value after the shutter: 10 if arm_selftimer has run
  // again, otherwise 0 at the end.
  if (app_current()->child <= 0) app_set_two_digit_text(left);
}

void photo_capture_done() {
  // A second call for the same picture, from a file event and then an error, ends here.
  if (!me.priv_has(REC_PRIV_CAPTURE)) return;
  me.priv() &= ~REC_PRIV_CAPTURE;
  if (!me.priv_has(REC_PRIV_STOP_PENDING)) me.flags() &= ~(APP_BUSY | APP_LOCKED);
  app_obj_hide(OBJ_CAPTURE);
  app_process_pending_events();
}

// Runs at the first start and on each return. The INITIALISED and STARTED bits keep the one-time
// steps, the preview request among them, from being repeated.
int photo_start() {
  printk("app 20 (Photo capturer) starts");
  app_record& r = me.record();
  if (!(r.flags & APP_INITIALISED)) {
    r.flags |= APP_INITIALISED;
    pref_set(P_SYSTEM_MODE, 2);
  }
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED;
    app_set_vout_mode(app_vout_mode_for_resolution());
    rec_app_preview(FL_PHOTO);
    pref_set(P_SYSTEM_MODE, 2);
    photo_state.record_kind = 0;
    status_set(S_CAPTURE_KIND, CAPTURE_NONE);
  }
  if (me.ready()) {
    if (me.priv_has(REC_PRIV_CAPTURE))
      app_obj_show(OBJ_CAPTURE);
    else
      app_obj_hide(OBJ_CAPTURE);
    app_check_card_status();
  }
  // Busy with neither an armed still nor a capture behind it is dropped, since still_preview
  // refuses while busy.
  if (me.busy() && !me.priv_has(REC_PRIV_STILL_ARMED) && !me.priv_has(REC_PRIV_CAPTURE)) me.flags() &= ~APP_BUSY;
  if (pref_get(P_CLOCK_SHOWN)) {
    // Called once directly, so the clock does not wait for its first timer tick.
    app_clock_tick(APP_TIMER_TICK);
    app_timer_register(1, app_clock_tick);
  }
  if (rec_storage_ready()) remain_shots_text();
  static constexpr uint32_t STILL_JPEG[2] = {2, 5};
  app_device().recorder(APP_REC_MUX_FORMAT, STILL_JPEG, 2);
  if (pref_get(P_VIDEO_OUT_MODE) == 2) status_set(S_STILL_SUBMODE, 0);
  app_show_photo_mode_icon(OBJ_PHOTO_MODE, 0);
  if (pref_get(P_A1) == 1)
    arm_selftimer();
  else
    disarm_selftimer();
  photo_state.shutter_return = 0;
  return 0;
}

int photo_stop() {
  printk("app 20 (Photo capturer) stops");
  if (!me.ready()) status_set(S_REC_READY, MODE_IDLE);
  me.priv() &= ~REC_PRIV_ZOOM;
  app_device().graphics(0xB5000014u, 0, 0);
  app_hide_notice();
  app_timer_unregister(1, app_clock_tick);
  app_timer_unregister(3, rec_wait_indicator);
  // Read before disarm_selftimer clears the running bit; the still armed for that countdown then
  // has to be given up by a preview request.
  bool ran = timer_running() && me.priv_has(REC_PRIV_STOP_PENDING);
  disarm_selftimer();
  if (ran) rec_app_preview(FL_PHOTO);
  if (pref_get(P_VIDEO_OUT_MODE) == 2) status_set(S_STILL_SUBMODE, 0);
  app_device().reset_layout();
  return 0;
}

void photo_reset() { photo_state = photo_state_t{}; }
