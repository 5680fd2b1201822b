// The file browser (application 0x21) over the media-file database's mixed list: the strip of five in
// the thumbnail player (slot 2 the current file), loaded around the current file and slid a file at a
// time, the current file's name, place and kind under it, the auto-advance that shows a movie's
// pictures a second apart, the hand-over to the media player and the deletes behind their questions.
#include "app_file_browser.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/car_datalog.h"
#include "src/app/screens/app_thumb_view.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/app/ui/app_util.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = APP_FILE_BROWSER, APP_MENU = 3;
constexpr int32_t KIND_MULTI = 5, VRTYPE_PHOTO = 0, VRTYPE_MOVIE = 2;
constexpr uint32_t KEY = 0xfffe0000u;
constexpr uint32_t KEY_UP = KEY + 0, KEY_DOWN = KEY + 1, KEY_NEXT = KEY + 2, KEY_PREVIOUS = KEY + 3,
                   KEY_RECORD = KEY + 0x0c, KEY_MENU = KEY + 0x10, KEY_OK = KEY + 0x11, KEY_DELETE = KEY + 0x26;
constexpr uint32_t OP_DONE = 0x40060000u, OP_FAILED = 0x40060001u;
constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, TEXT = 0xB5000010u, BITMAP = 0xB5000012u,
                   UPDATE = 0xB5000019u;
constexpr int32_t OP_STOP_THUMBNAILS = 0x130;
constexpr uint32_t OBJ_BATTERY = 30;
constexpr uint32_t STR_FILE_NAME = 31, STR_NO_FILES = 35, STR_OK = 308, STR_READ_ONLY = 335;
constexpr int NOTICE_REFRESH = 1;
// The private word: the result box, "DELETE ALL?", "DELETE FILE?", the delete's wait box; the up key's
// auto-advance switch (set: its next press starts the advance), the advance ended on a photo.
constexpr uint32_t PRIVATE_RESULT = 0x1, PRIVATE_ASK_ALL = 0x2, PRIVATE_ASK_ONE = 0x4, PRIVATE_WAITING = 0x8,
                   PRIVATE_DIALOGS = 0xf, PRIVATE_ADVANCE_SWITCH = 0x20, PRIVATE_ADVANCE_PHOTO = 0x40;
constexpr uint32_t FILE_MODE_LOCKED = 1, MEDIA_MOVIE = 1, MEDIA_PHOTO = 2;
constexpr uint8_t CLIP_SEND = 0xff;

browser_strip g_strip;
bool g_advancing;   // the auto-advance's callback is on timer 1

app_record& self() { return *app_table[SELF]; }
void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
void show(uint32_t o) { gfx(SHOW, 0, o); }
void hide(uint32_t o) { gfx(HIDE, 0, o); }
bool ready() { return self().flags & APP_IDLE; }
bool card_usable() { return int8_t(status_get(S_ACTIVE_SLOT)) > 0 && int8_t(status_get(S_CARD_STATE)) > 0; }
bool usable_list() { return g_strip.total > 0 && card_usable(); }
const char16_t* current_path() { return g_strip.paths[BROWSER_CURRENT_SLOT]; }

// The file of an index of the list (the database's current file moved there), false past its ends.
bool file_at(int32_t index, char16_t* out) {
  out[0] = 0;
  if (index < 0 || index >= g_strip.total) return false;
  if (QMP_dmf_get_first_file(BROWSER_VRTYPE, out, BROWSER_NAME) < 0) return false;
  for (int32_t k = 0; k < index; k++)
    if (QMP_dmf_get_next_file(BROWSER_VRTYPE, out, BROWSER_NAME) < 0) return false;
  return out[0] != 0;
}

// A file's media type (0 unreadable) and what the strip opens for it: the file with a photo's turn, or
// the invalid picture for a movie this clock cannot decode and for anything else.
uint32_t media_of(const char16_t* path, app_media_info* info) {
  *info = {};
  return path[0] && app_get_media_info(path, info) == 0 ? info->media_type : 0;
}
bool playable(const app_media_info& i) { return app_check_video_playable({i.width, i.frame_rate, i.cavlc}) == 0; }
const char16_t* clip_of(const char16_t* path, int32_t* mode) {
  app_media_info info;
  uint32_t type = media_of(path, &info);
  *mode = 0;
  if (!path[0]) return u"";
  if ((type == MEDIA_MOVIE && playable(info)) || type == MEDIA_PHOTO) {
    uint32_t o = info.orientation;
    if (type == MEDIA_PHOTO) *mode = o == 3 ? 0x3000 : o == 6 ? 0x1000 : o == 8 ? 0x2000 : 0;
    return path;
  }
  printk("file browser: %s shows the invalid picture", type ? "an unplayable movie" : "an unreadable file");
  return u"Z:\\invalid.jpg";
}
int32_t clip_open(const char16_t* path, int32_t direction, uint8_t flag) {
  const app_device_ops& d = app_device();
  int32_t mode = 0;
  const char16_t* clip = clip_of(path, &mode);
  return d.clip_open ? d.clip_open(clip, mode, direction, 0, flag) : 0;
}
void clip_show(int32_t slot) {
  const app_device_ops& d = app_device();
  if (d.clip_show) d.clip_show(g_strip.positions[slot], slot, 0);
}

// ---- The current file's line and icons ----
void show_current() {
  const char16_t* path = current_path();
  QMP_dmf_set_cur_file(BROWSER_VRTYPE, path);
  const char16_t* name = path;
  for (const char16_t* q = path; *q; q++)
    if (*q == u'\\') name = q + 1;
  // "FILE0002.MP4  2/9": the name, its place in the list and the list's length.
  char tail[24];
  snprintf(tail, sizeof tail, "  %d/%d", int(g_strip.current + 1), int(g_strip.total));
  char16_t line[BROWSER_NAME + 24] = {};
  size_t n = 0;
  for (; name[n] && n < BROWSER_NAME; n++) line[n] = name[n];
  for (size_t k = 0; tail[k]; k++) line[n++] = char16_t(tail[k]);
  app_device().set_string(pref_get(P_LANGUAGE), STR_FILE_NAME, line);
  gfx(TEXT, THUMB_OBJ_FILE_NAME, STR_FILE_NAME);
  show(THUMB_OBJ_FILE_NAME);
  app_media_info info;
  uint32_t type = media_of(path, &info);
  if (type == MEDIA_MOVIE || type == MEDIA_PHOTO) {
    gfx(BITMAP, BROWSER_OBJ_KIND, type == MEDIA_MOVIE ? BROWSER_BITMAP_MOVIE : BROWSER_BITMAP_PHOTO);
    show(BROWSER_OBJ_KIND);
  } else {
    hide(BROWSER_OBJ_KIND);
  }
  if (type == MEDIA_MOVIE && playable(info)) {
    gfx(BITMAP, BROWSER_OBJ_PLAY, BROWSER_BITMAP_PLAYABLE);
    show(BROWSER_OBJ_PLAY);
  } else {
    hide(BROWSER_OBJ_PLAY);
  }
}
bool current_is_playable_movie() {
  app_media_info info;
  return media_of(current_path(), &info) == MEDIA_MOVIE && playable(info);
}

void hide_strip() {
  app_player_control(OP_STOP_THUMBNAILS, 0);
  for (uint32_t o : {BROWSER_OBJ_KIND, BROWSER_OBJ_PLAY, THUMB_OBJ_FILE_NAME}) hide(o);
}
void show_no_files() {
  hide_strip();
  gfx(TEXT, THUMB_OBJ_NOTICE, STR_NO_FILES);
  show(THUMB_OBJ_NOTICE);
}

// ---- The strip ----
// Loaded around the current file: slot 2 holds it, the slots before the list's first file and past
// its last are empty. Each slot is moved into the player's strip from its start, the last slot first,
// and the strip's still is shown once all five are in.
void load_strip() {
  memset(&g_strip, 0, sizeof g_strip);
  g_strip.total = QMP_dmf_get_file_amount(BROWSER_VRTYPE);
  if (g_strip.total <= 0) {
    g_strip.total = 0;
    show_no_files();
    return;
  }
  hide(THUMB_OBJ_NOTICE);
  char16_t cur[BROWSER_NAME] = {};
  int32_t at = QMP_dmf_get_cur_file(BROWSER_VRTYPE, cur, BROWSER_NAME) >= 0 && cur[0]
                   ? QMP_dmf_get_file_pos(BROWSER_VRTYPE, cur)
                   : 0;
  g_strip.current = at < 0 ? 0 : at >= g_strip.total ? g_strip.total - 1 : at;
  for (int s = BROWSER_SLOTS - 1; s >= 0; s--) {
    file_at(g_strip.current + s - BROWSER_CURRENT_SLOT, g_strip.paths[s]);
    g_strip.positions[s] = BROWSER_FIRST_POSITION;
    clip_open(g_strip.paths[s], 1, uint8_t(s));
  }
  clip_show(BROWSER_CURRENT_SLOT);
  show_current();
}

// One file on (towards slot 0: the next file current) or back, the strip's move sent with the file
// that comes into view at its other end.
void slide(bool to_next) {
  self().flags |= APP_BUSY;
  g_strip.current += to_next ? 1 : -1;
  if (to_next) {
    memmove(&g_strip.paths[0], &g_strip.paths[1], sizeof g_strip.paths[0] * (BROWSER_SLOTS - 1));
    memmove(&g_strip.positions[0], &g_strip.positions[1], sizeof g_strip.positions[0] * (BROWSER_SLOTS - 1));
  } else {
    memmove(&g_strip.paths[1], &g_strip.paths[0], sizeof g_strip.paths[0] * (BROWSER_SLOTS - 1));
    memmove(&g_strip.positions[1], &g_strip.positions[0], sizeof g_strip.positions[0] * (BROWSER_SLOTS - 1));
  }
  int end = to_next ? BROWSER_SLOTS - 1 : 0;
  file_at(g_strip.current + end - BROWSER_CURRENT_SLOT, g_strip.paths[end]);
  g_strip.positions[end] = BROWSER_FIRST_POSITION;
  clip_open(g_strip.paths[end], to_next ? 0 : 1, CLIP_SEND);
  show_current();
}

// ---- The auto-advance (timer 1) ----
void show_play_icon() {
  if (!current_is_playable_movie()) return;
  gfx(BITMAP, BROWSER_OBJ_PLAY, g_advancing ? BROWSER_BITMAP_ADVANCING : BROWSER_BITMAP_HALTED);
  show(BROWSER_OBJ_PLAY);
}
void advance(int why);
void advance_off() {
  app_timer_unregister(1, advance);
  g_advancing = false;
}
// A tick: the current movie's picture a second on (from its start again past its end); on a photo
// the advance ends.
void advance(int why) {
  if (why != APP_TIMER_TICK || app_current_id() != SELF) return;
  app_media_info info;
  if (media_of(current_path(), &info) != MEDIA_MOVIE) {
    self().state |= PRIVATE_ADVANCE_PHOTO;
    advance_off();
    return;
  }
  int32_t& at = g_strip.positions[BROWSER_CURRENT_SLOT];
  at += BROWSER_ADVANCE_MS;
  if (at > int32_t(info.duration_ms)) at = BROWSER_FIRST_POSITION;
  clip_show(BROWSER_CURRENT_SLOT);
  gfx(UPDATE, 0, 0);
}
// The up key switches it: a press that finds the switch clear takes the advance off and sets it, the
// next one starts the advance.
void advance_key() {
  app_record& r = self();
  if (!(r.state & PRIVATE_ADVANCE_SWITCH)) {
    advance_off();
    r.state |= PRIVATE_ADVANCE_SWITCH;
  } else {
    app_timer_register(1, advance);
    g_advancing = true;
    r.state &= ~(PRIVATE_ADVANCE_SWITCH | PRIVATE_ADVANCE_PHOTO);
  }
  show_play_icon();
}
// The keys that leave the strip where it is stop the advance as its key would.
void stop_advance() {
  if (!g_advancing) return;
  advance_off();
  self().state |= PRIVATE_ADVANCE_SWITCH;
  show_play_icon();
}

// ---- Deleting ----
thumb_deletes g_del;
app_dialog* open_dialog() { return thumb_deletes_open(g_del); }
int close_dialog() { return thumb_dialog_close(self(), PRIVATE_DIALOGS); }
bool locked(const char16_t* path) {
  uint32_t mode = 0;
  return QMP_dmf_get_file_mode(BROWSER_VRTYPE, path, &mode) >= 0 && (mode & FILE_MODE_LOCKED);
}
bool is_movie(const char16_t* path) {
  app_media_info info;
  return media_of(path, &info) == MEDIA_MOVIE;
}

int ask_all() { return thumb_deletes_ask_all(g_del); }
// The current file, and a movie's GPS log with it; the database deletes at once, so its result is
// posted as the asynchronous delete's word that ends the wait box.
int delete_one() {
  char16_t path[BROWSER_NAME] = {};
  memcpy(path, current_path(), sizeof path);
  if (!path[0]) return close_dialog();
  if (locked(path)) {
    thumb_deletes_result(g_del, STR_READ_ONLY);
    return 0;
  }
  bool movie = is_movie(path);
  thumb_deletes_wait_open(g_del, 1);
  int r = QMP_dmf_del_file(BROWSER_VRTYPE, path);
  if (r >= 0 && movie) gps_log_remove(path);
  app_show_delete_progress(1, 1);
  gfx(UPDATE, 0, 0);
  hmsg_post(r < 0 ? OP_FAILED : OP_DONE);
  return 0;
}
// Every unlocked photo and movie (the movies' GPS logs first); the database keeps the locked ones and
// posts a word for each file it deletes.
int delete_all() {
  char16_t path[BROWSER_NAME] = {};
  int unlocked[3] = {};
  // Only photos and movies count: the deletes of the two lists leave anything else of the list.
  for (int32_t i = 0; i < g_strip.total; i++) {
    app_media_info info;
    if (!file_at(i, path) || locked(path)) continue;
    uint32_t type = media_of(path, &info);
    if (type != MEDIA_MOVIE && type != MEDIA_PHOTO) continue;
    unlocked[type == MEDIA_MOVIE ? VRTYPE_MOVIE : VRTYPE_PHOTO]++;
    if (type == MEDIA_MOVIE) gps_log_remove(path);
  }
  if (unlocked[VRTYPE_PHOTO] + unlocked[VRTYPE_MOVIE] == 0) {
    thumb_deletes_result(g_del, STR_READ_ONLY);
    return 0;
  }
  thumb_deletes_wait_open(g_del, unlocked[VRTYPE_PHOTO] + unlocked[VRTYPE_MOVIE]);
  gfx(UPDATE, 0, 0);
  for (int32_t vrtype : {VRTYPE_PHOTO, VRTYPE_MOVIE})
    if (unlocked[vrtype] > 0 && QMP_dmf_del_all_files(vrtype, 0, 0) < 0) hmsg_post(OP_FAILED);
  return 0;
}

// ---- The record ----
// The strip drawn when the view is ready: the card's state, the scan's notice or the files.
void draw() {
  thumb_set_title(KIND_MULTI);
  if (!card_usable()) {
    hide_strip();
    hide(THUMB_OBJ_NOTICE);
    app_check_card_status();
  } else if (status_get(S_STORAGE_STATE) < 2) {
    hide_strip();
    thumb_view_notice(NOTICE_REFRESH, true);
  } else {
    load_strip();
  }
}

int on_message(uint32_t word) {
  app_record& r = self();
  if (!(r.flags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  if (r.state & PRIVATE_WAITING) {
    thumb_deletes_waiting(g_del, word, load_strip);
    return 0;
  }
  if (app_dialog* d = open_dialog()) {
    if (app_dialog_on_message(d, word) == 0) return 0;
  }
  switch (word) {
    case KEY_UP:
      if (ready() && usable_list() && current_is_playable_movie()) advance_key();
      gfx(UPDATE, 0, 0);
      return 0;
    case KEY_DOWN: return 0;
    case KEY_NEXT:
    case KEY_PREVIOUS: {
      bool next = word == KEY_NEXT;
      if (!ready() || !usable_list() || (next ? g_strip.current >= g_strip.total - 1 : g_strip.current <= 0)) return 0;
      stop_advance();
      slide(next);
      gfx(UPDATE, 0, 0);
      return 0;
    }
    case KEY_MENU:
      if (!ready()) return 0;
      stop_advance();
      if (g_strip.total > 0) r.switch_to(APP_MENU);
      return 0;
    // The board's OK arrives as the record key.
    case KEY_RECORD:
    case KEY_OK:
      if (!ready() || !usable_list()) return 0;
      stop_advance();
      if (is_movie(current_path()) && !current_is_playable_movie()) return 0;
      r.switch_to(APP_MEDIA_PLAYER);
      return 0;
    case KEY_DELETE:
      if (!ready()) return 0;
      stop_advance();
      thumb_deletes_ask(g_del, usable_list());
      return 0;
    default: thumb_view_word(r, word, draw); return 0;
  }
}

int start() {
  app_record& r = self();
  if (!(r.flags & APP_INITIALISED)) {
    advance_off();
    r.state &= ~(PRIVATE_ADVANCE_SWITCH | PRIVATE_ADVANCE_PHOTO);
  }
  // The start's own part comes first: the mode's ready word may be taken (and the strip drawn) inside
  // the switch to the thumbnails' mode.
  bool starting = !(r.flags & APP_STARTED);
  if (starting) hide_strip();
  bool was_ready = thumb_view_enter(r, nullptr);
  if (starting) status_set(S_PLAY_RETURN_MODE, uint32_t(KIND_MULTI));
  if (was_ready) draw();
  show(OBJ_BATTERY);
  app_timer_register(1, app_battery_timer_handler);
  gfx(UPDATE, 0, 0);
  return 0;
}

int stop() {
  app_record& r = self();
  app_timer_unregister(1, app_battery_timer_handler);
  advance_off();
  if (!(r.flags & APP_IDLE) && (r.state & PRIVATE_WAITING)) thumb_deletes_wait_close(g_del);
  thumb_view_leave(r, PRIVATE_DIALOGS);
  return 0;
}

}   // namespace

const browser_strip& browser_strip_now() { return g_strip; }

void app_file_browser_install() {
  app_record& r = self();
  r.on_message = on_message;
  r.start = start;
  r.stop = stop;
  thumb_deletes_init(g_del, SELF,
                     {PRIVATE_ASK_ONE, PRIVATE_ASK_ALL, PRIVATE_RESULT, PRIVATE_WAITING, PRIVATE_DIALOGS,
                      APP_BUSY | APP_NO_SWITCH | APP_LOCKED},
                     {ask_all, delete_one, delete_all, close_dialog}, STR_OK);
  file_browser_reset();
}

void file_browser_reset() {
  memset(&g_strip, 0, sizeof g_strip);
  g_advancing = false;
}
