// The sound recordings' list and the music list. The view itself (pages, rows, the highlight that names
// the current file) is the list view's; this is the application around it, one for both lists: its
// start in the play mode, the keys, the delete question with its wait box, and the card and output
// events every browsing view takes. What differs is the list's source: the media-file manager's sound
// recordings, or the AUDIO folder's sounds.
#include "app_sound_list.h"

#include <cstring>

#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/screens/app_audio_list.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/mw/dmf/dmf.h"
#include "src/system/printk.h"

namespace {

constexpr int APP_MENU = 3;
constexpr int32_t SOUNDS = 1;   // the media-file manager's kind of the sound recordings
constexpr uint32_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u,
                   KEY_RECORD = 0xfffe000cu, KEY_MENU = 0xfffe0010u, KEY_OK = 0xfffe0011u, KEY_DELETE = 0xfffe0026u;
constexpr uint32_t MODE_READY = 7, OP_DONE = 0x40060000u, OP_FAILED = 0x40060001u, CARD_LOST_IN_IO = 0xf0010001u,
                   CARD_CHECKED = 0xf0020003u, CARD_REMOVED = 0xf0020004u, OUTPUT_CHANGED = 0xf0030500u,
                   SCAN_STARTED = 0x4006000du, SCAN_DONE = 0x4006000eu;
constexpr uint32_t HIDE = 0xB500000Du, HIDE_ALL = 0xB5000014u, PANEL_SETTING = 0xB7000019u;
constexpr uint32_t PLAY_MODE = 0x60000000u, STOP_THUMBNAILS = 0x130;
constexpr uint32_t STR_DELETE_ONE = 321, STR_DELETE_ALL = 322, STR_DELETING = 332, STR_DELETE_FAILED = 334,
                   STR_READ_ONLY = 335, STR_YES = 41, STR_NO = 42, STR_SET = 43;
constexpr int NOTICE_CARD_PROTECTED = 7;
constexpr uint32_t DIALOG_BITS = SOUND_LIST_ASK_ALL | SOUND_LIST_ASK_ONE | SOUND_LIST_WAITING | SOUND_LIST_RESULT;
constexpr app_field S_SELECTION_MODE{0x1c, 1}, S_DEFERRED_POST{0x66, 2};

// ---- The two sources ----
struct list_source {
  int id;
  int (*amount)();
  // One file deleted: its end posted by the deleter (true) or the answer now (false).
  int (*delete_one)(const char16_t* path);
  bool posts_end;
  // The files a delete of every file takes (the locked ones are kept), and that delete.
  int (*unlocked)();
  int (*delete_all)();
};

int sounds_amount() { return QMP_dmf_get_file_amount(SOUNDS); }
int sounds_delete(const char16_t* path) { return QMP_dmf_del_file(SOUNDS, path); }
int sounds_unlocked() {
  int n = QMP_dmf_get_file_amount(SOUNDS), unlocked = 0;
  char16_t path[APP_LIST_NAME] = {};
  if (n <= 0 || QMP_dmf_get_cur_file(SOUNDS, path, APP_LIST_NAME) < 0) return 0;
  for (int i = 0; i < n; i++) {
    uint32_t mode = 0;
    if (QMP_dmf_get_file_mode(SOUNDS, path, &mode) >= 0 && mode != 1) unlocked++;
    if (QMP_dmf_get_next_file(SOUNDS, path, APP_LIST_NAME) < 0) break;
  }
  return unlocked;
}
int sounds_delete_all() { return QMP_dmf_del_all_files(SOUNDS, 0, 0); }

// The AUDIO folder: each sound that is not read-only goes through the asynchronous delete, which posts
// the end of each; the folder's other files (lyrics among them) stay.
int music_unlocked_paths(char16_t (*paths)[AUDIO_LIST_PATH], int room) {
  int n = audio_list_count(), found = 0;
  char16_t path[AUDIO_LIST_PATH];
  for (int i = 0; i < n; i++) {
    int locked = 0;
    if (audio_list_get(path, i) != 0 || audio_list_is_readonly(path, &locked) < 0 || locked) continue;
    if (paths && found < room) memcpy(paths[found], path, sizeof path);
    found++;
  }
  return found;
}
// A delete of every file takes at most the room's; the wait counts those only.
int music_unlocked() {
  int n = music_unlocked_paths(nullptr, 0);
  return n < APP_LIST_DELETE_ROOM ? n : APP_LIST_DELETE_ROOM;
}
int music_delete_all() {
  static char16_t paths[APP_LIST_DELETE_ROOM][AUDIO_LIST_PATH];
  int n = music_unlocked_paths(paths, APP_LIST_DELETE_ROOM);
  for (int i = 0; i < n && i < APP_LIST_DELETE_ROOM; i++)
    if (audio_list_delete(paths[i]) < 0) return -1;
  return 0;
}

constexpr list_source SOURCES[2] = {
    {APP_SOUND_LIST, sounds_amount, sounds_delete, false, sounds_unlocked, sounds_delete_all},
    {APP_MUSIC_LIST, audio_list_count, audio_list_delete, true, music_unlocked, music_delete_all}};
// The list whose handler runs (each record's handlers say which).
const list_source* g_source = &SOURCES[0];
const list_source& source() { return *g_source; }
app_record& self() { return *app_table[source().id]; }

int g_total, g_remaining;
bool g_redraw_pending;

int ask_all();
int delete_one();
int delete_all();
int close_question();

app_dialog_item g_all{SOUND_LIST_STR_ALL, ask_all}, g_yes_one{STR_YES, delete_one}, g_yes_all{STR_YES, delete_all},
    g_no{STR_NO, close_question}, g_set{STR_SET, close_question};
app_dialog g_ask_one{3, STR_DELETE_ONE, 3, 2, 2, {&g_all, &g_yes_one, &g_no}};
app_dialog g_ask_all{2, STR_DELETE_ALL, 2, 2, 2, {&g_yes_all, &app_dialog_spacer, &g_no}};
app_dialog g_result{1, STR_DELETE_FAILED, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_set}};
app_wait_box g_wait{STR_DELETING, 9, 0, 0, 0, {&app_dialog_spacer, nullptr, nullptr}};

void open(app_dialog& d, uint32_t bit) {
  d.current = d.selected = 2;
  self().flags |= APP_NO_SWITCH;
  self().state = (self().state & ~DIALOG_BITS) | bit;
  app_dialog_open(&d);
}
void closed() {
  self().flags &= ~APP_NO_SWITCH;
  self().state &= ~DIALOG_BITS;
}

bool usable_card() { return int8_t(status_get(S_ACTIVE_SLOT)) > 0 && status_get(S_CARD_STATE) > 0; }
bool usable_list() { return usable_card() && app_list().count > 0; }
bool busy() { return self().flags & APP_BUSY; }

void wait_dots(int why) {
  if (why == APP_TIMER_TICK) app_wait_box_step(&g_wait);
}
void open_wait_box(int total) {
  g_total = g_remaining = total;
  self().flags |= APP_BUSY;
  self().state = (self().state & ~DIALOG_BITS) | SOUND_LIST_WAITING;
  app_wait_box_open(&g_wait);
  app_timer_register(3, wait_dots);
}
void close_wait_box() {
  app_timer_unregister(3, wait_dots);
  app_wait_box_close(&g_wait);
}

// The highlighted row's file: the view's highlight always names the list's current file.
const char16_t* highlighted_path() {
  const app_list_view& v = app_list();
  int row = v.index - v.first;
  return row >= 0 && row < APP_LIST_ROWS ? v.names[row] : u"";
}

int ask_all() {
  app_dialog_close();
  open(g_ask_all, SOUND_LIST_ASK_ALL);
  return 0;
}
// The media-file manager deletes one file at once; the application takes its result as the word the
// asynchronous delete would post, so that one path ends the wait box.
int delete_one() {
  app_dialog_close();
  open_wait_box(1);
  int r = source().delete_one(highlighted_path());
  app_show_delete_progress(1, 1);
  if (!source().posts_end || r < 0) hmsg_post(r < 0 ? OP_FAILED : OP_DONE);
  return 0;
}
// Locked files are kept by the delete of every file and post nothing: only the others are waited for.
// With none to delete the read-only box says why nothing happens.
int delete_all() {
  app_dialog_close();
  int total = source().unlocked();
  if (total == 0) {
    g_result.title = STR_READ_ONLY;
    open(g_result, SOUND_LIST_RESULT);
    return 0;
  }
  open_wait_box(total);
  if (source().delete_all() < 0) hmsg_post(OP_FAILED);
  return 0;
}
int close_question() {
  app_dialog_close();
  closed();
  return 0;
}

void redraw() {
  if (app_list_view_refresh() == 0) app_list_view_draw_page();
}
// The view drawn as the start's last step: "NO FILES", or the page around the current file.
void draw() {
  if (source().amount() <= 0) self().flags &= ~APP_BUSY;
  app_list_view_refresh();
}

// The delete's results while the wait box is open; every other word waits.
void waiting_message(uint32_t word) {
  if (word == OP_DONE) {
    g_remaining--;
    app_show_delete_progress(g_total - g_remaining, g_total);
    if (g_remaining > 0) return;
    self().flags &= ~(APP_BUSY | APP_NO_SWITCH);
    self().state &= ~SOUND_LIST_WAITING;
    close_wait_box();
    app_process_pending_events();
    redraw();
  } else if (word == OP_FAILED) {
    self().flags &= ~APP_BUSY;
    close_wait_box();
    g_result.title = STR_DELETE_FAILED;
    open(g_result, SOUND_LIST_RESULT);
  }
}

void ready() {
  app_record& r = self();
  r.flags |= APP_IDLE;
  if (status_get(S_PENDING_APP) == status_get(S_THUMB_APP)) status_set(S_PENDING_APP, 0);
  app_device().display(PANEL_SETTING, 0, 0);
  if (status_get(S_DEFERRED_POST) == 1) {
    hmsg_post(status_get(S_DEFERRED_CARD_EVENT));
    status_set(S_DEFERRED_POST, 0);
  }
  if (status_get(S_STORAGE_STATE) == 2) {
    app_check_system_switch();
    if (app_current_id() != source().id) return;
  }
  app_process_pending_events();
  if (!(r.flags & APP_IDLE)) return;
  app_set_vout_mode(app_get_playback_vout_mode());
  if (r.child)
    g_redraw_pending = true;
  else
    draw();
}

void card_gone() {
  self().flags &= ~(APP_BUSY | APP_NO_SWITCH);
  self().state &= ~DIALOG_BITS;
  app_hide_notice();
  app_timer_unregister(2, app_notice_blink);
  app_player_control(STOP_THUMBNAILS, 0);
  app_device().graphics(HIDE, 0, APP_LIST_OBJ_FILE_NAME);
  app_device().graphics(HIDE, 0, app_list().highlighted);
}

// The words every browsing view takes; false for a word that is none of them.
bool common_message(uint32_t word) {
  app_record& r = self();
  bool is_ready = r.flags & APP_IDLE;
  switch (word) {
    case MODE_READY: ready(); return true;
    case CARD_LOST_IN_IO:
      printk("Illegal operation: Remove card during IO/busy");
      app_check_card_status();
      return true;
    case CARD_CHECKED:
      if (!is_ready) return true;
      app_hide_notice();
      app_timer_unregister(2, app_notice_blink);
      app_device().graphics(HIDE, 0, APP_LIST_OBJ_FILE_NAME);
      app_player_control(STOP_THUMBNAILS, 0);
      if (usable_card() && status_get(S_STORAGE_STATE) == 2 && app_current_id() == source().id)
        redraw();
      else
        app_check_card_status();
      return true;
    case CARD_REMOVED: card_gone(); return true;
    case OUTPUT_CHANGED: app_set_vout_mode(app_get_playback_vout_mode()); return true;
    case SCAN_STARTED:
      status_set(S_STORAGE_STATE, 1);
      r.flags |= APP_BUSY;
      return true;
    case SCAN_DONE:
      status_set(S_STORAGE_STATE, 2);
      r.flags &= ~APP_BUSY;
      if (app_refresh_card_state() < 0) return true;
      app_process_pending_events();
      if (is_ready && !r.child)
        redraw();
      else
        g_redraw_pending = true;
      return true;
    default: break;
  }
  if (app_output_event_kept(word)) {
    if (is_ready)
      app_output_event(word);
    else
      status_set(S_DEFERRED_MESSAGE, word);
    return true;
  }
  if (app_output_event_when_ready(word)) {
    if (is_ready) app_output_event(word);
    return true;
  }
  return false;
}

int on_message(uint32_t word) {
  if (app_check_started(source().id) < 0) return -1;
  app_record& r = self();
  if (int8_t(status_get(S_ACTIVE_SLOT)) <= 0 && (r.state & DIALOG_BITS)) {
    if (r.state & SOUND_LIST_WAITING) close_wait_box();
    app_dialog_close();
    closed();
  }
  if (r.state & SOUND_LIST_WAITING) {
    waiting_message(word);
    return 0;
  }
  if (r.flags & APP_NO_SWITCH) {
    app_dialog* d = (r.state & SOUND_LIST_ASK_ONE)   ? &g_ask_one
                    : (r.state & SOUND_LIST_ASK_ALL) ? &g_ask_all
                    : (r.state & SOUND_LIST_RESULT)  ? &g_result
                                                     : nullptr;
    if (d && app_dialog_on_message(d, word) == 0) return 0;
  }
  switch (word) {
    case KEY_UP:
    case KEY_DOWN:
      if (!busy() && usable_list()) word == KEY_UP ? app_list_view_step_up() : app_list_view_step_down();
      return 0;
    case KEY_LEFT:
    case KEY_RIGHT:
      if (!busy() && usable_card() && app_list().count > 0)
        word == KEY_LEFT ? app_list_view_page_up() : app_list_view_page_down();
      return 0;
    case KEY_MENU: r.switch_to(APP_MENU); return 0;
    // The board's OK key arrives as the record key, and nothing of this board sends the OK word: the
    // record key plays the file too, or no list could be played from the keys.
    case KEY_RECORD:
    case KEY_OK:
      if (!busy() && usable_list()) app_list_play_current();
      return 0;
    case KEY_DELETE:
      if (!usable_list() || r.child) return 0;
      if (status_get(S_CARD_WRITE_PROTECTED)) {
        app_show_notice(NOTICE_CARD_PROTECTED, 1);
        return 0;
      }
      if (!(r.flags & APP_NO_SWITCH)) open(g_ask_one, SOUND_LIST_ASK_ONE);
      return 0;
    default: break;
  }
  common_message(word);
  return 0;
}

int start() {
  app_record& r = self();
  if (!(r.flags & APP_INITIALISED)) {
    r.flags |= APP_INITIALISED;
    app_set_vout_mode(app_vout_mode_for_resolution());
  }
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED;
    status_set(S_SELECTION_MODE, 0xff);
    app_player_transit(7, PLAY_MODE);
  }
  if ((r.flags & APP_IDLE) && !r.child) {
    g_redraw_pending = false;
    draw();
  }
  return 0;
}

// A list being left (ready already cleared by the switch) drops its questions and the thumbnails; one
// only covered by a child keeps them.
int stop() {
  app_record& r = self();
  app_device().graphics(HIDE_ALL, 0, 0);
  app_timer_unregister(2, app_notice_blink);
  if (!(r.flags & APP_IDLE)) {
    if (r.state & SOUND_LIST_WAITING) close_wait_box();
    if (r.state & DIALOG_BITS) app_dialog_close();
    closed();
    app_player_control(STOP_THUMBNAILS, 0);
  }
  app_device().reset_layout();
  return 0;
}

// Each record's handlers name their source.
template <int N>
int on_message_of(uint32_t word) {
  g_source = &SOURCES[N];
  return on_message(word);
}
template <int N>
int start_of() {
  g_source = &SOURCES[N];
  return start();
}
template <int N>
int stop_of() {
  g_source = &SOURCES[N];
  return stop();
}
template <int N>
void install() {
  app_record& r = *app_table[SOURCES[N].id];
  r.on_message = on_message_of<N>;
  r.start = start_of<N>;
  r.stop = stop_of<N>;
}

}   // namespace

void app_sound_list_install() {
  install<0>();
  install<1>();
  app_sound_list_reset();
}

int app_sound_list_remaining() { return g_remaining; }

void app_sound_list_reset() {
  g_total = g_remaining = 0;
  g_redraw_pending = false;
}
