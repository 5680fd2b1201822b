// The video player. Its start asks for the movie playback mode; the mode's ready word (7) opens the
// current movie of the list paused at its first picture, and OK plays and pauses it. The panel's UP
// and DOWN keys (2 and 3) are told apart by how long they are held: a short press steps the volume,
// two ticks of timer 1 start a scan in that direction. OK held two ticks opens the movie editor. At
// the end of a movie the play option (pref 0x5c) leaves, plays the next movie or the same again. The
// copy keys ask to copy the movie to the other drive (the services' copy, its wait box and result).
#include "app_video_player.h"

#include <cstring>
#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/app/ui/app_util.h"
#include "app_player_common.h"
#include "src/mw/dmf/dmf.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = APP_VIDEO_PLAYER, APP_MOVIE_EDITOR = 0x22, APP_THUMBNAILS = 0x1b;
constexpr int32_t MOVIES = 2;
constexpr uint32_t KEY = 0xfffe0000u, RELEASE = 0xfffea000u;
constexpr uint32_t KEY_UP = 2, KEY_DOWN = 3, KEY_OK = 0x11, KEY_RECORD = 0x0c, UP_SHORT = KEY + 4, DOWN_SHORT = KEY + 5,
                   DOWN_HELD = KEY + 6, UP_HELD = KEY + 7, OK_LATE = KEY + 0x14, LEAVE_KEY = KEY + 0x15,
                   THUMBNAILS_KEY = KEY + 0x35, OSD_LEVEL_KEY = KEY + 0x1c;
constexpr uint32_t MODE_READY = 7, CARD_CHECKED = 0xf0020003u, CARD_REMOVED = 0xf0020004u, END_OF_MOVIE = 0x40040001u,
                   END_OF_LIST = 0x4004000du, TICKER_ON = 0x40040003u, TICKER_OFF = 0x40040004u,
                   ZOOM_MOVED = 0x4004000cu, OUTPUT_CHANGED = 0xf0030500u;
constexpr uint32_t HIDE = 0xB500000Du, SHOW = 0xB500000Cu, HIDE_ALL = 0xB5000014u, UPDATE = 0xB5000019u,
                   PANEL_SETTING = 0xB7000019u;
constexpr uint32_t OBJ_TOTAL_TIME = 14, OBJ_PLAY_TIME = 13, OBJ_NAME_LINE = 68;
constexpr uint32_t MOVIE_PLAYBACK = 0x10000000u;
constexpr int32_t OP_PLAY = 310, OP_PLAY_BACK = 311, OP_PAUSE = 312, OP_STOP = 304;
constexpr int32_t SCAN_SPEED = 0x800;
// The player's private word: 0x4 a copy runs, 0x20 its result box is open, 0x40 the volume level is
// shown (the services' bits); 0x80 the player's elapsed-time ticker is on.
constexpr uint32_t PRIVATE_TICKER = 0x80, PRIVATE_COPY_ASKED = 0x2, PRIVATE_COPY = 0x4;
// Zoomed: 0x8 and 0x10 set together when the zoom leaves 100, 0x8 cleared when it is back.
constexpr uint32_t PRIVATE_ZOOMED = 0x8, PRIVATE_ZOOMED_ONCE = 0x10;
constexpr int32_t ZOOM_STEP = 10, ZOOM_MAX = 500;
constexpr uint32_t ZOOM_CLOCK_HZ = 180000000;
constexpr app_field S_OK_TICKS{0x46, 1}, P_PLAY_OPTIONS{0x5c, 1};
constexpr int NAME = 64;
constexpr uint32_t STR_YES = 41, STR_NO = 42;
constexpr int NOTICE_CARD_PROTECTED = 7;

video_player_state g_state;

constexpr player_app P{SELF};
app_record& self() { return P.rec(); }
constexpr auto gfx = player_gfx;
bool busy() { return self().flags & APP_BUSY; }
bool playing() { return app_play_state == APP_PLAYING; }
constexpr auto leave_to = player_leave_to;

void leave() {
  self().flags &= ~APP_BUSY;
  player_back(P);
}

// ---- Hold counters (timer 1): two ticks make a held key ----
void count_up(int why);
void count_down(int why);
void count_ok(int why);
void count(int why, int32_t* ticks, void (*self_cb)(int), uint32_t held) {
  if (why != APP_TIMER_TICK) return;
  if (++*ticks == 2) {
    app_timer_unregister(1, self_cb);
    hmsg_post(held);
  }
}
void count_up(int why) { count(why, &g_state.up_ticks, count_up, UP_HELD); }
void count_down(int why) { count(why, &g_state.down_ticks, count_down, DOWN_HELD); }
void count_ok(int why) {
  if (why == APP_TIMER_REMOVED) {
    status_set(S_OK_TICKS, 0);
    return;
  }
  if (status_get(S_PLAY_RETURN_MODE) == 3) status_set(S_OK_TICKS, status_get(S_OK_TICKS) + 1);
}
void press(int32_t* ticks, void (*cb)(int)) {
  *ticks = 0;
  app_timer_register(1, cb);
}
void release(int32_t* ticks, void (*cb)(int), uint32_t short_word) {
  if (*ticks > 1) return;
  app_timer_unregister(1, cb);
  hmsg_post(short_word);
}

// ---- Zoom ----
bool zoomed() { return self().state & PRIVATE_ZOOMED; }
void zoom_by(int32_t delta) {
  int32_t z = int32_t(player_osd.zoom);
  if (!player_zoom_step(&z, delta, ZOOM_MAX)) return;
  player_osd.zoom = uint32_t(z);
  if (z > 100)
    self().state |= PRIVATE_ZOOMED | PRIVATE_ZOOMED_ONCE;
  else
    self().state &= ~PRIVATE_ZOOMED;
}
bool g_zoom_in;
void zoom_repeat() { zoom_by(g_zoom_in ? ZOOM_STEP : -ZOOM_STEP); }
// The zoom keys (above a core clock of 180 MHz), repeated every 500 ms while held.
void zoom_key(bool in) {
  if (!P.ready() || app_core_clock_hz() <= ZOOM_CLOCK_HZ) return;
  g_zoom_in = in;
  player_repeat_start(zoom_repeat);
}
// The zoomed picture's window one pan step along the first offset.
void pan(int32_t direction) {
  int32_t step = int32_t(player_osd.pitch);
  player_zoom_move(direction == APP_PLAY_BACKWARD ? -step : step, 0, int32_t(player_osd.zoom));
  gfx(UPDATE, 0, 0);
}

// ---- Play, pause, scan ----
void remember_start() { QMP_dmf_get_cur_file(MOVIES, g_state.list_start, NAME); }

// Play on at normal speed in a direction.
void play(int32_t direction) {
  app_play_state = APP_PLAYING;
  app_play_speed = 0x100;
  app_play_direction = direction;
  player_control(direction == APP_PLAY_BACKWARD ? OP_PLAY_BACK : OP_PLAY, uint32_t(app_play_speed));
  self().flags |= APP_BUSY;
}

void toggle(int32_t direction) {
  if (zoomed()) {
    // The first OK only takes the zoom back to 100.
    zoom_by(100 - int32_t(player_osd.zoom));
    return;
  }
  if (playing()) {
    if (player_control(OP_PAUSE, 0) != 0) return;
    app_play_state = APP_PAUSED;
    app_play_speed = 0;
    self().flags &= ~APP_BUSY;
  } else {
    remember_start();
    play(direction);
  }
  player_show_state_icon();
  gfx(UPDATE, 0, 0);
}

void scan(int32_t direction) {
  if (zoomed()) {
    pan(direction);
    return;
  }
  if (app_play_direction == direction)
    app_play_speed = app_play_speed == SCAN_SPEED ? 0x100 : SCAN_SPEED;
  else
    app_play_direction = direction;
  if (playing()) player_control(direction == APP_PLAY_BACKWARD ? OP_PLAY_BACK : OP_PLAY, uint32_t(app_play_speed));
  player_show_state_icon();
  gfx(UPDATE, 0, 0);
}

// OK let go: play or pause, or after two ticks held the movie editor.
void ok_released() {
  status_set(S_122, 1);
  if (status_get(S_OK_TICKS) >= 2) {
    app_timer_unregister(1, count_ok);
    leave_to(APP_MOVIE_EDITOR);
    return;
  }
  gfx(HIDE, 0, OBJ_TOTAL_TIME);
  gfx(HIDE, 0, OBJ_NAME_LINE);
  gfx(SHOW, 0, OBJ_PLAY_TIME);
  app_timer_register(1, player_time_tick);
  app_timer_register(4, player_progress_bar);
  toggle(app_play_direction == APP_PLAY_BACKWARD ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD);
  app_timer_unregister(1, count_ok);
}

// The next movie in the play direction, round the list from the last to the first (the first to the
// last backwards).
void step_list(char16_t* path, int32_t direction) {
  if (direction == APP_PLAY_BACKWARD) {
    if (QMP_dmf_get_prev_file(MOVIES, path, NAME) < 0 || !path[0]) QMP_dmf_get_last_file(MOVIES, path, NAME);
  } else if (QMP_dmf_get_next_file(MOVIES, path, NAME) < 0 || !path[0]) {
    QMP_dmf_get_first_file(MOVIES, path, NAME);
  }
}

// The end of a movie by the play option: 0 back to the previous application; 1 the next movie, back
// at the movie the play began at; 2 the same movie again; 3 the next movie round the list.
void end_of_movie() {
  app_timer_unregister(2, player_blink_tick);
  player_control(OP_STOP, 1);   // the last picture stays
  if (!P.ready()) return;
  uint32_t option = pref_get(P_PLAY_OPTIONS);
  int32_t direction = app_play_direction == APP_PLAY_BACKWARD ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD;
  self().flags &= ~APP_BUSY;
  app_play_state = APP_PAUSED;
  if (option == 0 || option > 3) {
    player_osd.zoom = 100;
    leave();
  } else {
    char16_t path[NAME] = {};
    QMP_dmf_get_cur_file(MOVIES, path, NAME);
    if (option != 2) step_list(path, direction);
    if (option == 1 && memcmp(path, g_state.list_start, sizeof path) == 0) {
      // Round the list: the movie before is the last one played.
      step_list(path, direction == APP_PLAY_BACKWARD ? APP_PLAY_FORWARD : APP_PLAY_BACKWARD);
      QMP_dmf_set_cur_file(MOVIES, path);
      leave();
    } else {
      QMP_dmf_set_cur_file(MOVIES, path);
      if (player_play_current(1) == 0) play(direction);
    }
  }
  status_set(S_122, 0);
}

// ---- The copy question ----
int copy_yes();
int copy_no();
app_dialog_item g_yes{STR_YES, copy_yes}, g_no{STR_NO, copy_no};
app_dialog g_ask{2, PLAYER_STR_COPY_TO_CARD, 2, 2, 2, {&g_yes, &app_dialog_spacer, &g_no}};
bool g_paused_for_copy;

void close_question() {
  app_dialog_close();
  self().state &= ~PRIVATE_COPY_ASKED;
  self().flags &= ~APP_NO_SWITCH;
}
int copy_yes() {
  close_question();
  player_copy_to_other_drive();
  return 0;
}
int copy_no() {
  close_question();
  if (g_paused_for_copy) play(app_play_direction == APP_PLAY_BACKWARD ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD);
  g_paused_for_copy = false;
  return 0;
}
// The copy keys: the movie to the other drive, asked first; a write-protected card only blinks its
// notice.
void ask_copy() {
  if (!P.ready() || int8_t(status_get(S_ACTIVE_SLOT)) <= 0 || busy() || P.has_child()) return;
  if (status_get(S_CARD_WRITE_PROTECTED) != 0) {
    app_show_notice(NOTICE_CARD_PROTECTED, 1);
    return;
  }
  g_paused_for_copy = false;
  if (playing()) {
    if (player_control(OP_PAUSE, 0) != 0) return;
    app_play_state = APP_PAUSED;
    g_paused_for_copy = true;
  }
  g_ask.title = int8_t(status_get(S_ACTIVE_SLOT)) == 1 ? PLAYER_STR_COPY_TO_CARD : PLAYER_STR_COPY_TO_FLASH;
  g_ask.current = g_ask.selected = 2;
  self().flags |= APP_NO_SWITCH;
  self().state |= PRIVATE_COPY_ASKED;
  app_dialog_open(&g_ask);
  gfx(UPDATE, 0, 0);
}

// ---- The record ----
int on_message(uint32_t word) {
  printk("video player takes 0x%08x", word);
  if (app_check_started(SELF) < 0) return -1;
  if ((self().state & PRIVATE_COPY) && player_copy_result(word) == 0) return 0;
  if (P.dialog_open()) {
    app_dialog* d = (self().state & PRIVATE_COPY_ASKED) ? &g_ask : player_dialog();
    if (app_dialog_on_message(d, word) == 0) return 0;
  }
  switch (word) {
    case MODE_READY:
      if (P.ready()) return 0;
      self().flags |= APP_IDLE;
      app_device().display(PANEL_SETTING, 0, 0);
      remember_start();
      player_play_current(1);
      if (status_get(S_TEST_MODE)) hmsg_post(KEY + KEY_OK);
      return 0;
    case KEY + KEY_UP: press(&g_state.up_ticks, count_up); return 0;
    case KEY + KEY_DOWN: press(&g_state.down_ticks, count_down); return 0;
    case RELEASE + KEY_UP: release(&g_state.up_ticks, count_up, UP_SHORT); return 0;
    case RELEASE + KEY_DOWN: release(&g_state.down_ticks, count_down, DOWN_SHORT); return 0;
    case UP_SHORT:
    case DOWN_SHORT:
      if (playing() && !P.dialog_open() && !P.has_child()) player_volume_key(word == UP_SHORT);
      return 0;
    case DOWN_HELD:
    case UP_HELD:
      if (P.ready() && playing()) scan(word == UP_HELD ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD);
      return 0;
    // The panel's OK is its record key, as in the menus.
    case KEY + KEY_OK:
    case KEY + KEY_RECORD:
      if (status_get(S_PLAY_RETURN_MODE) == 3 && !busy() && int8_t(status_get(S_ACTIVE_SLOT)) >= 2) {
        status_set(S_OK_TICKS, 0);
        app_timer_register(1, count_ok);
      }
      return 0;
    case RELEASE + KEY_OK:
    case RELEASE + KEY_RECORD:
    case OK_LATE:
      if (P.ready()) ok_released();
      return 0;
    case LEAVE_KEY:
      if (P.ready()) leave();
      return 0;
    case THUMBNAILS_KEY: leave_to(APP_THUMBNAILS); return 0;
    case KEY + 0x08:
    case KEY + 0x09: zoom_key(word == KEY + 0x08); return 0;
    case RELEASE + 0x08:
    case RELEASE + 0x09: player_repeat_stop(); return 0;
    case KEY + 0x0e:
    case KEY + 0x10:
    case KEY + 0x26: ask_copy(); return 0;
    case OSD_LEVEL_KEY: app_standin("the on-screen display's level stepped"); return 0;
    case CARD_CHECKED:
    case CARD_REMOVED: leave(); return 0;
    case TICKER_ON: self().state |= PRIVATE_TICKER; return 0;
    case TICKER_OFF:
      self().state &= ~PRIVATE_TICKER;
      app_timer_unregister(1, player_time_tick);
      return 0;
    case END_OF_MOVIE:
    case END_OF_LIST: end_of_movie(); return 0;
    case ZOOM_MOVED: app_show_zoom_window(int(player_osd.zoom)); return 0;
    case OUTPUT_CHANGED: {
      const player_clip& clip = player_current_clip();
      app_vout_for_video(clip.width, clip.scan, clip.rate);
      return 0;
    }
    default: break;
  }
  if (player_shared_word(self(), word, leave)) return 0;
  player_movie_output_word(P, word, player_current_clip().path);
  return 0;
}

int start() {
  player_offer_step_rule(P);
  if (player_first_start(P, MOVIE_PLAYBACK)) {
    app_play_direction = 0;
    player_update_osd(0);
  }
  if (P.ready()) {
    // Back from an overlay: the play time and the screen again.
    player_update_osd(3);
    player_update_osd(1);
  }
  app_timer_register(1, app_battery_timer_handler);
  return 0;
}

int stop() {
  app_record& r = self();
  gfx(HIDE_ALL, 0, 0);
  app_device().reset_layout();
  for (void (*cb)(int) :
       {app_battery_timer_handler, player_volume_hide_tick, player_time_tick, count_up, count_down, count_ok})
    app_timer_unregister(1, cb);
  app_timer_unregister(2, player_blink_tick);
  app_timer_unregister(4, player_progress_bar);
  player_repeat_stop();
  gfx(HIDE, 0, PLAYER_OBJ_VOLUME);
  gfx(HIDE, 0, PLAYER_OBJ_VOLUME_ICON);
  if (!(r.flags & APP_IDLE)) {
    // Being left: the movie stops.
    player_stop(0);
    r.state &= ~(PRIVATE_COPY_ASKED | PRIVATE_COPY);
    if (r.flags & APP_NO_SWITCH) app_dialog_close();
    r.flags &= ~APP_NO_SWITCH;
  }
  return 0;
}

}   // namespace

void app_video_player_install() {
  app_record& r = self();
  r.on_message = on_message;
  r.start = start;
  r.stop = stop;
  video_player_reset();
}

const video_player_state& video_player() { return g_state; }

void video_player_reset() {
  g_state = {};
  g_paused_for_copy = false;
}
