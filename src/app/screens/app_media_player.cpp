// The media player. Its start takes the mixed list's current entry (back over entries that are neither
// a movie nor a photo) and asks for the playback mode of its kind; the mode's ready word (7) shows it.
// A photo is opened in the photo player turned by its EXIF orientation at zoom 100, and no other photo
// is asked for before the player's word for it (shown or not); a movie is opened paused at its start.
// Stepping onto an entry of the other kind switches the player's mode first. Entries that cannot be
// shown are walked over, at most once round the list; a list with none leaves. At a movie's end the
// play option (pref 0x5c) leaves, plays the next movie (photos walked over), the same one again, or
// the next one round the list. "DELETE FILE?" deletes the entry shown (a movie's GPS log with it).
#include "app_media_player.h"

#include <cstring>
#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/car_datalog.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_editor.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/app/ui/app_util.h"
#include "app_player_common.h"
#include "src/mw/dmf/dmf.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = 0x15, APP_MENU = 3;
constexpr int32_t LIST = MEDIA_PLAYER_LIST, PHOTOS = 0;
constexpr int NAME = 64;
constexpr uint32_t KEY = 0xfffe0000u;
constexpr uint32_t KEY_0 = KEY + 0x00, KEY_1 = KEY + 0x01, KEY_UP = KEY + 0x02, KEY_DOWN = KEY + 0x03,
                   KEY_ZOOM_IN = KEY + 0x08, KEY_ZOOM_OUT = KEY + 0x09, KEY_ROTATE = KEY + 0x0c,
                   KEY_CAPTURE = KEY + 0x0e, KEY_MENU = KEY + 0x10, KEY_OK = KEY + 0x11, KEY_OSD_LEVEL = KEY + 0x1c,
                   KEY_DELETE = KEY + 0x26, RELEASE = 0xfffea000u;
constexpr uint32_t MODE_READY = 7, SHOWN = 0x40040008u, NOT_SHOWN = 0x40040009u, TICKER_ON = 0x40040003u,
                   TICKER_OFF = 0x40040004u, END_OF_MOVIE = 0x40040001u, END_OF_LIST = 0x4004000du,
                   CARD_CHECKED = 0xf0020003u, CARD_REMOVED = 0xf0020004u, OUTPUT_CHANGED = 0xf0030500u,
                   OP_DONE = 0x40060000u, STEP_DRAWN = 0x4004000au, ZOOM_MOVED = 0x4004000cu;
constexpr uint32_t HIDE_ALL = 0xB5000014u, UPDATE = 0xB5000019u, PANEL_SETTING = 0xB7000019u;
// The playback modes: asked for at the start by the kind, switched to when the kind changes.
constexpr uint32_t PHOTO_PLAYBACK = 0x20000000u, MOVIE_PLAYBACK = 0x10000000u, TO_PHOTO = 0xA0080000u,
                   TO_MOVIE = 0x90080000u;
constexpr int32_t OP_STEP = 303, OP_STOP = 304, OP_PLAY = 310, OP_PLAY_BACK = 311, OP_PAUSE = 312;
constexpr int32_t SPEED_NORMAL = 0x100, SPEED_MIN = 4, SPEED_MAX = 0x400;
constexpr uint32_t STR_YES = 41, STR_NO = 42, STR_OK = 308, STR_DELETE_FAILED = 334, STR_SAVE_ROTATED = 846,
                   STR_NO_EXIF = 847;
constexpr int NOTICE_CARD_PROTECTED = 7;
constexpr app_field P_SLIDE_REPEAT{0x7a, 1}, P_PLAY_OPTIONS{0x5c, 1};
// The private word: the delete question and the delete, the picture zoomed, a zoomed movie's pan mode
// (the direction keys move its window), the slide show, a photo decode asked for and not yet
// answered, the save-rotation question, the no-EXIF box, the read-only (and failed) result box, the
// photo shown turned away from its stored orientation.
constexpr uint32_t PRIVATE_ASK = 0x1, PRIVATE_DELETING = 0x2, PRIVATE_ZOOMED = 0x4, PRIVATE_PAN = 0x8,
                   PRIVATE_SLIDES = 0x10, PRIVATE_DECODING = 0x40, PRIVATE_SAVE_ASK = 0x200, PRIVATE_NO_EXIF = 0x800,
                   PRIVATE_RESULT = 0x1000, PRIVATE_ROTATED = 0x1000000;
// By rotation index: the photo player's turn codes and the EXIF orientations a saved turn writes.
constexpr uint32_t TURNS[4] = {0, 0x1000, 0x3000, 0x2000}, ORIENTATIONS[4] = {1, 6, 3, 8};
constexpr int32_t ZOOM_WHOLE = 100, ZOOM_STEP = 10, PHOTO_ZOOM_MAX = 800, MOVIE_ZOOM_MAX = 500;

media_player_state g_state;

constexpr player_app P{SELF};
app_record& self() { return P.rec(); }
constexpr auto gfx = player_gfx;
bool decoding() { return self().state & PRIVATE_DECODING; }
bool sliding() { return self().state & PRIVATE_SLIDES; }
bool photo_shown() { return g_state.shown_kind == MEDIA_KIND_PHOTO; }
bool playing() { return app_play_state == APP_PLAYING; }
bool backward() { return app_play_direction == APP_PLAY_BACKWARD; }

int32_t kind_of(const char16_t* path, app_media_info* info) {
  *info = {};
  if (!path[0] || app_get_media_info(path, info) != 0) return 0;
  return int32_t(info->media_type);
}
bool is_media(int32_t kind) { return kind == MEDIA_KIND_MOVIE || kind == MEDIA_KIND_PHOTO; }

constexpr auto step_list = player_step_list;
// The next movie of the mixed list in a direction (photos and other entries walked over).
bool next_movie(char16_t* path, bool forward) {
  app_media_info info;
  for (int k = 0; k < g_state.total + 1; k++) {
    if (!step_list(LIST, path, forward)) return false;
    if (kind_of(path, &info) == MEDIA_KIND_MOVIE) return true;
  }
  return false;
}

int32_t count_media() {
  char16_t path[NAME] = {};
  int32_t n = 0;
  int32_t all = QMP_dmf_get_file_amount(LIST);
  app_media_info info;
  // The walk moves the list's current entry: put back after it.
  char16_t current[NAME] = {};
  QMP_dmf_get_cur_file(LIST, current, NAME);
  if (all <= 0 || QMP_dmf_get_first_file(LIST, path, NAME) < 0) return 0;
  for (int k = 0; k < all && path[0]; k++) {
    if (is_media(kind_of(path, &info))) n++;
    if (k + 1 < all && QMP_dmf_get_next_file(LIST, path, NAME) < 0) break;
  }
  if (current[0]) QMP_dmf_set_cur_file(LIST, current);
  return n;
}

void leave() {
  self().flags &= ~APP_BUSY;
  player_back(P);
}

// ---- The slide show (timer 5) ----
void slide_tick(int why);
// The show ends: its fade cleared and the photo shown again, or, leaving, cleared without a decode.
void end_slides(bool leaving = false) {
  self().state &= ~PRIVATE_SLIDES;
  player_fade(leaving ? -1 : 0, leaving ? -1 : 0);
  app_timer_unregister(5, slide_tick);
  if (!decoding()) self().flags &= ~APP_BUSY;
  app_process_pending_events();
}
// The next photo of the photos' list shown; once round (the start photo again) ends the show unless
// the repeat preference is set, as does a photo that cannot be shown.
void slide_tick(int why) {
  if (why != APP_TIMER_TICK || !sliding()) return;
  char16_t path[NAME] = {};
  if (QMP_dmf_set_cur_file(PHOTOS, g_state.path) < 0 || !step_list(PHOTOS, path, true) ||
      QMP_dmf_set_cur_file(LIST, path) < 0 || media_player_play_current(0, 1) < 0) {
    end_slides();
    return;
  }
  if (pref_get(P_SLIDE_REPEAT) == 0 && memcmp(g_state.path, g_state.slide_start, sizeof g_state.path) == 0)
    end_slides();
}
void start_slides() {
  if (QMP_dmf_get_file_amount(PHOTOS) < 2) return;
  if (decoding()) {
    printk("The previous jpeg has not decoded yet, Cannot doing slide show");
    return;
  }
  self().state |= PRIVATE_SLIDES;
  player_fade(0xff, 1000);
  if (media_player_play_current(0, 1) < 0) {
    end_slides();
    return;
  }
  memcpy(g_state.slide_start, g_state.path, sizeof g_state.slide_start);
  app_timer_register(5, slide_tick);
}

// ---- Movies: play, pause, speed ----
void play(int32_t direction, int32_t speed) {
  app_play_state = APP_PLAYING;
  app_play_speed = speed;
  app_play_direction = direction;
  player_control(direction == APP_PLAY_BACKWARD ? OP_PLAY_BACK : OP_PLAY, uint32_t(speed));
  self().flags |= APP_BUSY;
  player_show_state_icon();
}
void pause() {
  if (!playing() || player_control(OP_PAUSE, 0) != 0) return;
  app_play_state = APP_PAUSED;
  app_play_speed = 0;
  self().flags &= ~APP_BUSY;
  player_show_state_icon();
}
// Key 0 on a movie: a paused one steps a frame forward, a playing one pauses.
void movie_key_0() {
  if (!playing()) {
    player_control(OP_STEP, 0);
    app_play_state = APP_PAUSED;
    return;
  }
  pause();
}
// UP and DOWN on a playing movie halve and double the speed in its direction.
void change_speed(bool faster) {
  int32_t s = faster ? app_play_speed * 2 : app_play_speed / 2;
  s = s < SPEED_MIN ? SPEED_MIN : s > SPEED_MAX ? SPEED_MAX : s;
  play(backward() ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD, s);
}
// OK on a movie: playing at normal speed leaves; else it plays at normal speed in its direction.
void movie_ok() {
  if (playing() && app_play_speed == SPEED_NORMAL) {
    leave();
    return;
  }
  QMP_dmf_get_cur_file(LIST, g_state.list_start, NAME);
  play(backward() ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD, SPEED_NORMAL);
}

// The list's next (1) or previous (2) entry shown.
void step_entry(int which) {
  if (decoding()) {
    printk("The previous jpeg has not decoded yet.");
    return;
  }
  char16_t path[NAME] = {};
  if (!step_list(LIST, path, which == 1)) return;
  QMP_dmf_set_cur_file(LIST, path);
  media_player_play_current(1, which);
}

// The end of a movie by the play option: 0 back; 1 the next movie in the play direction, back at the
// movie the play began at (the movie before it staying current); 2 the same again; 3 the next round
// the list.
void end_of_movie() {
  player_control(OP_STOP, 1);   // the last picture stays
  if (!P.ready()) return;
  uint32_t option = pref_get(P_PLAY_OPTIONS);
  int32_t direction = backward() ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD;
  self().flags &= ~APP_BUSY;
  app_play_state = APP_PAUSED;
  char16_t path[NAME] = {};
  QMP_dmf_get_cur_file(LIST, path, NAME);
  if (option == 0 || option > 3 || (option != 2 && !next_movie(path, direction == APP_PLAY_FORWARD))) {
    player_osd.zoom = 100;
    leave();
  } else if (option == 1 && memcmp(path, g_state.list_start, sizeof path) == 0) {
    next_movie(path, direction != APP_PLAY_FORWARD);
    QMP_dmf_set_cur_file(LIST, path);
    leave();
  } else {
    QMP_dmf_set_cur_file(LIST, path);
    if (media_player_play_current(1, 1) == 0) play(direction, SPEED_NORMAL);
  }
  status_set(S_122, 0);
}

// ---- Deleting ----
int delete_yes();
int close_dialog();
int remove_entry(const char16_t* path);
app_dialog_item g_yes{STR_YES, delete_yes}, g_no{STR_NO, close_dialog}, g_ok{STR_OK, close_dialog};
player_delete g_delete = player_delete_dialogs(LIST, PRIVATE_ASK, PRIVATE_RESULT, PRIVATE_DELETING, 3, &g_yes, &g_no,
                                               &g_ok, nullptr, remove_entry);

// The entry and a movie's GPS log; the end posted as the asynchronous delete's word (a refusal the
// caller posts).
int remove_entry(const char16_t* path) {
  bool movie = g_state.shown_kind == MEDIA_KIND_MOVIE;
  int r = QMP_dmf_del_file(LIST, path);
  if (r < 0) return r;
  if (movie) gps_log_remove(path);
  hmsg_post(OP_DONE);
  return r;
}
int close_dialog() {
  if (player_delete_close(P, g_delete)) media_player_play_current(0, 0);
  gfx(UPDATE, 0, 0);
  return 0;
}
int delete_yes() {
  // The entry's pipe stops before its file goes.
  player_control(OP_STOP, 0);
  self().state &= ~PRIVATE_DECODING;
  player_delete_yes(P, g_delete, g_state.path);
  return 0;
}
void delete_ended(bool done) {
  if (done) app_show_delete_progress(1, 1);
  if (!player_delete_end(P, g_delete, done)) return;
  g_state.total = count_media();
  if (g_state.total <= 0) {
    leave();
    return;
  }
  // The database's current entry after the delete, back over entries that are neither kind.
  char16_t path[NAME] = {};
  app_media_info info;
  QMP_dmf_get_cur_file(LIST, path, NAME);
  for (int k = 0; k < g_state.total && !is_media(kind_of(path, &info)); k++) step_list(LIST, path, false);
  QMP_dmf_set_cur_file(LIST, path);
  media_player_play_current(0, 2);
  gfx(UPDATE, 0, 0);
}
void ask_delete() {
  if (!player_delete_allowed(P) || decoding() || P.dialog_open()) return;
  if (sliding()) end_slides();
  if (!photo_shown()) pause();
  player_delete_open(P, g_delete, g_delete.ask, PRIVATE_ASK);
  gfx(UPDATE, 0, 0);
}

// ---- Turning a photo (the rotation key), and saving the turn into its EXIF orientation ----
int save_yes();
int restore_turn();
app_dialog_item g_save_yes{STR_YES, save_yes}, g_save_no{STR_NO, restore_turn}, g_no_exif_ok{STR_OK, restore_turn};
app_dialog g_save{2, STR_SAVE_ROTATED, 2, 2, 2, {&g_save_yes, &app_dialog_spacer, &g_save_no}};
app_dialog g_no_exif{1, STR_NO_EXIF, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_no_exif_ok}};

void turn_to(int32_t index) {
  g_state.rotation = index & 3;
  const app_device_ops& d = app_device();
  if (d.play_rotate) d.play_rotate(TURNS[g_state.rotation]);
  if (g_state.rotation == g_state.stored_rotation)
    self().state &= ~PRIVATE_ROTATED;
  else
    self().state |= PRIVATE_ROTATED;
  gfx(UPDATE, 0, 0);
}
void close_turn_box() {
  app_dialog_close();
  self().state &= ~(PRIVATE_SAVE_ASK | PRIVATE_NO_EXIF);
  self().flags &= ~APP_NO_SWITCH;
}
// NO, and the no-EXIF box's OK: the photo back at its stored turn.
int restore_turn() {
  close_turn_box();
  turn_to(g_state.stored_rotation);
  return 0;
}
int save_yes() {
  close_turn_box();
  if (app_editor_set_orientation(g_state.path, ORIENTATIONS[g_state.rotation]) < 0) {
    turn_to(g_state.stored_rotation);
    return 0;
  }
  g_state.stored_rotation = g_state.rotation;
  self().state &= ~PRIVATE_ROTATED;
  return 0;
}
// OK on a turned photo: the question, or the box that says a photo without EXIF cannot keep it.
void ask_save_turn() {
  app_media_info info;
  bool exif = kind_of(g_state.path, &info) == MEDIA_KIND_PHOTO && info.exif;
  app_dialog& box = exif ? g_save : g_no_exif;
  box.current = box.selected = 2;
  self().flags |= APP_NO_SWITCH;
  self().state |= exif ? PRIVATE_SAVE_ASK : PRIVATE_NO_EXIF;
  app_dialog_open(&box);
  gfx(UPDATE, 0, 0);
}

// ---- Zoom and pan ----
bool zoomed() { return self().state & PRIVATE_ZOOMED; }
int32_t& zoom() { return photo_shown() ? g_state.photo_zoom : g_state.movie_zoom; }
void mark_zoom() {
  if (zoom() > ZOOM_WHOLE)
    self().state |= PRIVATE_ZOOMED;
  else
    self().state &= ~(PRIVATE_ZOOMED | PRIVATE_PAN);
  player_osd.zoom = uint32_t(zoom());
}
bool zoom_by(int32_t delta) {
  bool sent = player_zoom_step(&zoom(), delta, photo_shown() ? PHOTO_ZOOM_MAX : MOVIE_ZOOM_MAX);
  mark_zoom();
  return sent;
}
void zoom_whole() { zoom_by(ZOOM_WHOLE - zoom()); }
// The window one pan step: UP and DOWN along the first offset, keys 0 and 1 along the second.
bool pan(uint32_t key) {
  int32_t step = photo_shown() ? g_state.photo_pan_step : int32_t(player_osd.pitch);
  int32_t a = key == KEY_UP ? -step : key == KEY_DOWN ? step : 0, b = key == KEY_0 ? -step : key == KEY_1 ? step : 0;
  bool sent = player_zoom_move(a, b, zoom()) == 0;
  gfx(UPDATE, 0, 0);
  return sent;
}
// A zoom key (or a photo's pan key) held: one step now and every 500 ms until its release. The photo
// player answers a photo's step (0x4004000a) once the picture is drawn again: a tick before that
// answer leaves its step to the answer, so a held key steps a photo every 500 ms, or as fast as the
// pictures come where they are slower, and no steps pile up behind a slow decode to run on after the
// release.
uint32_t g_repeat_key;
bool g_step_unanswered, g_step_owed;
void repeat_step() {
  bool sent = g_repeat_key == KEY_ZOOM_IN || g_repeat_key == KEY_ZOOM_OUT
                  ? zoom_by(g_repeat_key == KEY_ZOOM_IN ? ZOOM_STEP : -ZOOM_STEP)
                  : pan(g_repeat_key);
  g_step_unanswered = sent && photo_shown();
}
void repeat_tick() {
  if (g_step_unanswered)
    g_step_owed = true;
  else
    repeat_step();
}
void repeat(uint32_t key) {
  g_repeat_key = key;
  g_step_unanswered = g_step_owed = false;
  player_repeat_start(repeat_tick);
}
void repeat_stop() {
  player_repeat_stop();
  g_repeat_key = 0;
  g_step_owed = false;
}
void step_drawn() {
  g_step_unanswered = false;
  if (!g_step_owed || !g_repeat_key) return;
  g_step_owed = false;
  repeat_step();
}
// A movie zooms only above a core clock of 162 MHz.
void zoom_key(uint32_t key) {
  if (!photo_shown() && status_get(S_HD_CAPABLE) == 0) return;
  repeat(key);
}

// ---- The still key: the picture written as a photo, the entry shown current again ----
int32_t g_capture_speed;
bool capture_pause() {
  pause();
  return !playing();
}
void capture_resume() { play(backward() ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD, g_capture_speed); }
void capture() {
  if (P.has_child()) self().switch_to(SELF);
  g_capture_speed = app_play_speed;
  player_capture_still(!photo_shown() && playing() ? capture_pause : nullptr, capture_resume);
  QMP_dmf_set_cur_file(LIST, g_state.path);
}

// ---- The keys by the kind shown ----
void photo_key(uint32_t word) {
  if (zoomed() && (word == KEY_0 || word == KEY_1 || word == KEY_UP || word == KEY_DOWN)) {
    repeat(word);
    return;
  }
  switch (word) {
    case KEY_0: leave(); return;
    case KEY_1:
      if (status_get(S_CARD_WRITE_PROTECTED) != 0) app_show_notice(NOTICE_CARD_PROTECTED, 1);
      return;
    case KEY_UP:
    case KEY_DOWN:
      if (!sliding()) step_entry(word == KEY_UP ? 2 : 1);
      return;
    case KEY_OK:
      if (zoomed()) {
        zoom_whole();
      } else if (self().state & PRIVATE_ROTATED) {
        ask_save_turn();
      } else if (sliding()) {
        end_slides();
        media_player_play_current(0, 0);
      } else {
        start_slides();
      }
      return;
    case KEY_ROTATE:
      if (!sliding() && !decoding()) turn_to(g_state.rotation + 1);
      return;
    default: return;
  }
}
void movie_key(uint32_t word) {
  bool pan_mode = self().state & PRIVATE_PAN;
  if (pan_mode && (word == KEY_0 || word == KEY_1 || word == KEY_UP || word == KEY_DOWN)) {
    pan(word);
    return;
  }
  switch (word) {
    case KEY_ROTATE:
      if (zoomed()) self().state ^= PRIVATE_PAN;
      return;
    case KEY_0: movie_key_0(); return;
    case KEY_1: play(backward() ? APP_PLAY_FORWARD : APP_PLAY_BACKWARD, SPEED_NORMAL); return;
    case KEY_UP:
    case KEY_DOWN:
      if (playing())
        change_speed(word == KEY_DOWN);
      else
        step_entry(word == KEY_UP ? 2 : 1);
      return;
    case KEY_OK:
      if (pan_mode)
        zoom_whole();
      else
        movie_ok();
      return;
    default: return;
  }
}

// ---- The record ----
int on_message(uint32_t word) {
  int answer = 0;
  if ((self().flags & APP_STARTED) && (self().state & (PRIVATE_SAVE_ASK | PRIVATE_NO_EXIF)) &&
      app_dialog_on_message((self().state & PRIVATE_SAVE_ASK) ? &g_save : &g_no_exif, word) == 0)
    return 0;
  if (player_words_first(P, g_delete, word, "Video Player", delete_ended, nullptr, &answer)) return answer;
  switch (word) {
    case MODE_READY:
      if (P.ready()) return 0;
      self().flags |= APP_IDLE;
      app_device().display(PANEL_SETTING, 0, 0);
      if (media_player_play_current(1, 0) == 0 && !photo_shown() && status_get(S_TEST_MODE)) hmsg_post(KEY_OK);
      return 0;
    case KEY_0:
    case KEY_1:
    case KEY_UP:
    case KEY_DOWN:
    case KEY_OK:
    case KEY_ROTATE:
      if (!P.ready() || P.dialog_open()) return 0;
      if (photo_shown())
        photo_key(word);
      else
        movie_key(word);
      return 0;
    case KEY_ZOOM_IN:
    case KEY_ZOOM_OUT:
      if (P.ready() && !P.dialog_open() && !sliding()) zoom_key(word);
      return 0;
    case RELEASE + 0x00:
    case RELEASE + 0x01:
    case RELEASE + 0x02:
    case RELEASE + 0x03:
    case RELEASE + 0x08:
    case RELEASE + 0x09: repeat_stop(); return 0;
    case STEP_DRAWN:
      if (photo_shown()) step_drawn();
      return 0;
    case ZOOM_MOVED:
      if (!photo_shown()) app_show_zoom_window(g_state.movie_zoom);
      return 0;
    case KEY_CAPTURE:
      if (P.ready() && !P.dialog_open()) capture();
      return 0;
    case KEY_DELETE:
      if (P.ready()) ask_delete();
      return 0;
    case KEY_MENU:
      if (!P.has_child()) player_leave_to(APP_MENU);
      return 0;
    case KEY_OSD_LEVEL: app_standin("the on-screen display's level stepped"); return 0;
    case SHOWN:
      if (!photo_shown()) return 0;
      player_show_name(g_state.path);
      app_show_zoom_ratio(g_state.photo_zoom);
      if (!sliding()) self().flags &= ~APP_BUSY;
      self().state &= ~PRIVATE_DECODING;
      if (P.ready()) app_process_pending_events();
      gfx(UPDATE, 0, 0);
      return 0;
    case NOT_SHOWN:
      if (!photo_shown()) return 0;
      self().flags &= ~APP_BUSY;
      self().state &= ~PRIVATE_DECODING;
      if (sliding()) end_slides();
      leave();
      return 0;
    case TICKER_ON: app_timer_register(1, player_time_tick); return 0;
    case TICKER_OFF: app_timer_unregister(1, player_time_tick); return 0;
    case END_OF_MOVIE:
    case END_OF_LIST:
      if (!photo_shown()) end_of_movie();
      return 0;
    case CARD_CHECKED:
    case CARD_REMOVED: leave(); return 0;
    case OUTPUT_CHANGED:
      if (photo_shown())
        app_output_event(0x120012u);
      else
        app_vout_for_video(player_osd.width, g_state.movie_scan, g_state.movie_rate);
      return 0;
    default: break;
  }
  if (photo_shown())
    player_other_word(P, word, leave);
  else if (!player_shared_word(self(), word, leave))
    player_movie_output_word(P, word, g_state.path);
  return 0;
}

int start() {
  app_record& r = self();
  player_offer_step_rule(P);
  r.flags |= APP_INITIALISED;
  if (!(r.flags & APP_STARTED)) {
    g_state.shown_kind = -1;
    g_state.total = count_media();
    // The current entry, back over entries that are neither a movie nor a photo.
    char16_t path[NAME] = {};
    app_media_info info;
    if (QMP_dmf_get_cur_file(LIST, path, NAME) < 0 || !path[0]) QMP_dmf_get_first_file(LIST, path, NAME);
    int32_t kind = kind_of(path, &info);
    for (int k = 0; path[0] && k < g_state.total && !is_media(kind); k++) {
      step_list(LIST, path, false);
      kind = kind_of(path, &info);
    }
    if (path[0]) QMP_dmf_set_cur_file(LIST, path);
    memcpy(g_state.list_start, path, sizeof g_state.list_start);
    player_first_start(P, kind == MEDIA_KIND_PHOTO ? PHOTO_PLAYBACK : MOVIE_PLAYBACK);
    app_play_direction = 0;
    status_set(S_PLAY_RETURN_MODE, 5);
    player_update_osd(0);
  }
  app_timer_register(1, app_battery_timer_handler);
  return 0;
}

int stop() {
  app_record& r = self();
  gfx(HIDE_ALL, 0, 0);
  app_device().reset_layout();
  for (void (*cb)(int) : {app_battery_timer_handler, player_time_tick}) app_timer_unregister(1, cb);
  repeat_stop();
  if (!(r.flags & APP_IDLE)) {
    // Being left: the entry's pipe stops, a show ends, a dialog closes.
    if (sliding()) end_slides(true);
    r.flags &= ~APP_BUSY;
    r.state &= ~PRIVATE_DECODING;
    player_control(OP_STOP, 0);
    player_osd.zoom = 100;
    player_delete_abandon(P, g_delete);
    if (r.state & (PRIVATE_SAVE_ASK | PRIVATE_NO_EXIF)) close_turn_box();
  }
  return 0;
}

// The movie's total time, its size and the on-screen display for it.
void show_movie(const app_media_info& info) {
  g_state.movie_scan = info.scan;
  g_state.movie_rate = player_clip_rate(info.width, info.height, info.scan, info.frame_rate);
  app_vout_for_video(info.width, g_state.movie_scan, g_state.movie_rate);
  player_osd.total_time = int32_t(info.duration_ms / 1000);
  if (info.width != player_osd.width || info.height != player_osd.height) {
    player_osd.width = info.width;
    player_osd.height = info.height;
    player_osd.pitch = (info.height / 32 + 3) & ~3u;
  }
  g_state.movie_zoom = ZOOM_WHOLE;
  player_osd.zoom = 100;
  player_show_name(g_state.path);
  app_set_total_time(player_osd.total_time);
}

}   // namespace

int media_player_play_current(int open_mode, int photo_direction) {
  char16_t path[NAME] = {};
  if (QMP_dmf_get_cur_file(LIST, path, NAME) < 0 || !path[0]) QMP_dmf_get_first_file(LIST, path, NAME);
  app_media_info info;
  int32_t kind = kind_of(path, &info);
  // A photo needs the mode ready and the last photo decoded.
  if (kind == MEDIA_KIND_PHOTO || (kind != MEDIA_KIND_MOVIE && photo_shown())) {
    if (!P.ready()) {
      if (!sliding()) printk("QMP_config has not complete.");
      return -1;
    }
    if (decoding()) {
      printk("The previous jpeg has not decoded yet.");
      return -1;
    }
  }
  // Unusable entries walked over: photos forward unless asked backward, movies in the play direction.
  bool forward = kind == MEDIA_KIND_PHOTO || !is_media(kind) ? photo_direction != 2 : !backward();
  auto usable = [&] {
    return kind == MEDIA_KIND_PHOTO ||
           (kind == MEDIA_KIND_MOVIE && app_check_video_playable({info.width, info.frame_rate, info.cavlc}) == 0);
  };
  for (int k = 0; path[0] && !usable(); k++) {
    if (k >= g_state.total || !step_list(LIST, path, forward) ||
        (pref_get(P_PLAY_OPTIONS) == 1 && memcmp(path, g_state.list_start, sizeof path) == 0)) {
      path[0] = 0;
      break;
    }
    kind = kind_of(path, &info);
  }
  if (!path[0]) {
    printk("No valid files.");
    leave();
    return -1;
  }
  QMP_dmf_set_cur_file(LIST, path);
  char text[NAME];
  int n = 0;
  for (; n < NAME - 1 && path[n]; n++) text[n] = char(path[n]);
  text[n] = 0;
  printk("Start playing %s", text);
  // The other kind than the entry shown: the player's mode first.
  if (g_state.shown_kind >= 0 && kind != g_state.shown_kind)
    app_player_transit(7, kind == MEDIA_KIND_PHOTO ? TO_PHOTO : TO_MOVIE);
  g_state.shown_kind = kind;
  memcpy(g_state.path, path, sizeof g_state.path);
  self().state &= ~(PRIVATE_ZOOMED | PRIVATE_PAN);
  const app_device_ops& d = app_device();
  if (kind == MEDIA_KIND_PHOTO) {
    player_photo_setup(info);
    g_state.photo_zoom = ZOOM_WHOLE;
    g_state.photo_pan_step = int32_t(info.height / 32 + 3) & ~3;
    // The photo's output at its own width (no extra horizontal factor).
    if (d.play_h_factor) d.play_h_factor(0x100);
    g_state.rotation = g_state.stored_rotation = player_rotation_index(info.orientation);
    self().state &= ~PRIVATE_ROTATED;
    if (!d.play_open || d.play_open(path, int32_t(TURNS[g_state.rotation]) + ZOOM_WHOLE) != 0) {
      leave();
      return -1;
    }
    self().flags |= APP_BUSY;
    self().state |= PRIVATE_DECODING;
    return 0;
  }
  show_movie(info);
  if (open_mode == 2) {
    // Again where it was, in its direction and speed.
    int32_t at = player_time_ms();
    if (!d.play_open || d.play_open(path, 3) != 0) return -1;
    app_play_speed = app_play_speed < SPEED_MIN ? SPEED_MIN : app_play_speed > SPEED_MAX ? SPEED_MAX : app_play_speed;
    player_control(320, uint32_t(at));
    if (playing()) play(backward() ? APP_PLAY_BACKWARD : APP_PLAY_FORWARD, app_play_speed);
    return 0;
  }
  if (!d.play_open || d.play_open(path, 1) != 0) return -1;
  app_play_state = APP_PAUSED;
  app_play_speed = open_mode == 1 ? SPEED_NORMAL : 0;
  if (open_mode == 1) {
    player_osd.play_time = 0;
    app_set_play_time(0);
  }
  self().flags &= ~APP_BUSY;
  player_show_state_icon();
  gfx(UPDATE, 0, 0);
  return 0;
}

const media_player_state& media_player() { return g_state; }

void app_media_player_install() {
  player_install(P, on_message, start, stop);
  media_player_reset();
}

void media_player_reset() {
  g_state = {};
  g_state.shown_kind = -1;
  g_delete.result.title = STR_DELETE_FAILED;
}
