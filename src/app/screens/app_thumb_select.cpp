// The movie grid that marks movies (application 0x1f) over the browsing routines' movie page. OK marks
// the current movie or unmarks it (in the cut editor's actions it opens the editor instead); the
// record key hands the marked movies on: exactly two to the merge editor, any to the new playlist or
// to the current one. The marks outlive the view only through that hand-over; any other way of
// leaving clears them.
//
// The board's one OK arrives as the record key, so the grid tells the two apart by how long it is
// held, on its release: under a second it marks, a second or longer hands on. Nothing is done at the
// press, so a long press never leaves a mark behind. The OK word of its own still marks at once.
#include "app_thumb_select.h"

#include <cstring>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/app/ui/app_util.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = APP_THUMB_SELECT;
constexpr uint32_t KEY = 0xfffe0000u;
constexpr uint32_t KEY_UP = KEY + 0, KEY_DOWN = KEY + 1, KEY_LEFT = KEY + 2, KEY_RIGHT = KEY + 3,
                   KEY_HAND_ON = KEY + 0x0c, KEY_BACK = KEY + 0x10, KEY_OK = KEY + 0x11;
constexpr uint32_t KEY_HAND_ON_RELEASE = 0xfffea000u + 0x0c;
constexpr uint32_t HAND_ON_HOLD_MS = 1000;
constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BITMAP = 0xB5000012u, UPDATE = 0xB5000019u;
constexpr uint32_t BMP_MARK = 89, STR_NO_MORE = 329, STR_OK = 308;
constexpr int NOTICE_CARD_PROTECTED = 7;
// The editor's action (0 crop, 1 partial delete, 2 divide, 3 merge) and the playlist's (0 new, 1 add).
constexpr app_field S_EDIT_ACTION{0x1c, 1}, S_PLAYLIST_ACTION{0x1d, 1};
constexpr uint32_t ACTION_MERGE = 3, PLAYLIST_NEW = 0, PLAYLIST_ADD = 1;
constexpr uint32_t PRIVATE_RESULT = 0x8;

thumb_selection g_sel;
// The record key's press not yet released (its time kept), and a hand-over under way: the stop it
// brings keeps the marks.
bool g_ok_down;
uint32_t g_ok_down_ms;
bool g_handing_on;

app_record& self() { return *app_table[SELF]; }
void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
void show(uint32_t o) { gfx(SHOW, 0, o); }
void hide(uint32_t o) { gfx(HIDE, 0, o); }
bool ready() { return self().flags & APP_IDLE; }
bool busy() { return self().flags & APP_BUSY; }
bool slot_active() { return int8_t(status_get(S_ACTIVE_SLOT)) > 0; }
bool card_usable() { return slot_active() && int8_t(status_get(S_CARD_STATE)) > 0; }
thumb_page* page() { return thumb_current_page(); }
bool usable_list() {
  thumb_page* p = page();
  return p && p->total > 0 && card_usable();
}
int32_t cell() {
  thumb_page* p = page();
  return p ? p->cursor - p->page * THUMB_CELLS : -1;
}

// The file's extension (after its last '.'), at most seven characters.
void extension_of(const char16_t* path, char16_t out[8]) {
  const char16_t* dot = nullptr;
  for (const char16_t* q = path; *q; q++)
    if (*q == u'.') dot = q + 1;
  memset(out, 0, 8 * sizeof(char16_t));
  for (int k = 0; dot && k < 7 && dot[k]; k++) out[k] = dot[k];
}
bool same_name(const char16_t* a, const char16_t* b) {
  for (; *a && *b; a++, b++) {
    char16_t x = *a >= u'a' && *a <= u'z' ? char16_t(*a - 32) : *a,
             y = *b >= u'a' && *b <= u'z' ? char16_t(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}
int slot_of(const char16_t* path) {
  for (int k = 0; k < THUMB_SELECT_SLOTS; k++)
    if (g_sel.paths[k][0] && same_name(g_sel.paths[k], path)) return k;
  return -1;
}

// The marks the current playlist still takes: 64 less the entries it holds.
int32_t limit() {
  if (status_get(S_PLAYLIST_ACTION) != PLAYLIST_ADD) return THUMB_SELECT_SLOTS;
  char16_t name[128] = {};
  int32_t held = 0;
  if (QMP_plist_cmd012(reinterpret_cast<uintptr_t>(name)) == 0 &&
      QMP_plist_cmd027(reinterpret_cast<uintptr_t>(name)) == 0) {
    held = QMP_plist_cmd02e();
    QMP_plist_cmd028(0, 0);
  }
  return held > 0 ? THUMB_SELECT_SLOTS - held : THUMB_SELECT_SLOTS;
}

// ---- The "NO MORE SELECT IN THIS PLAYLIST" box ----
int close_box();
app_dialog_item g_ok{STR_OK, close_box};
app_dialog g_box{1, STR_NO_MORE, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_ok}};
int close_box() {
  app_dialog_close();
  self().flags &= ~APP_NO_SWITCH;
  self().state &= ~PRIVATE_RESULT;
  gfx(UPDATE, 0, 0);
  return 0;
}
void open_box() {
  g_box.current = g_box.selected = 2;
  self().flags |= APP_NO_SWITCH;
  self().state |= PRIVATE_RESULT;
  app_dialog_open(&g_box);
  gfx(UPDATE, 0, 0);
}

// The record key: the marked movies to the editor or the playlist that takes them.
void hand_on() {
  uint32_t action = status_get(S_EDIT_ACTION), playlist = status_get(S_PLAYLIST_ACTION);
  int to = -1;
  if (action == ACTION_MERGE) {
    if (g_sel.count == 2) to = APP_EDITOR_MERGE;
  } else if (g_sel.count > 0 && playlist == PLAYLIST_NEW) {
    to = APP_PLIST_NEW;
  } else if (g_sel.count > 0 && playlist == PLAYLIST_ADD) {
    to = APP_PLIST_ADD;
  }
  if (to < 0) return;
  g_handing_on = true;
  self().switch_to(to);
}

// OK: the current movie marked or unmarked, or (for the cut editor's actions) edited.
void ok() {
  if (status_get(S_CARD_WRITE_PROTECTED) != 0) {
    thumb_view_notice(NOTICE_CARD_PROTECTED);
    return;
  }
  thumb_page* p = page();
  if (!p || p->page_count <= 0) return;
  app_media_info info{};
  const char16_t* path = p->paths[cell()];
  if (app_get_media_info(path, &info) != 0 || info.media_type != 1) return;
  if (app_check_video_playable({info.width, info.frame_rate, info.cavlc}) != 0) return;
  if (status_get(S_EDIT_ACTION) > 2) {
    if (thumb_select_toggle_mark() < 0 && g_sel.count >= limit()) open_box();
    return;
  }
  self().switch_to(APP_EDITOR_CUT);
}

int on_message(uint32_t word) {
  if (!(self().flags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  // A key after a hand-over that did not take place (the switch refused): the marks go with the grid.
  if ((word & 0xffff0000u) == KEY) g_handing_on = false;
  if (self().state & PRIVATE_RESULT) {
    if (app_dialog_on_message(&g_box, word) == 0) return 0;
  }
  bool keys = ready() && !busy();
  switch (word) {
    case KEY_UP:
      if (!keys || !usable_list()) return 0;
      thumb_cursor_up();
      if (page()->tab_focus) thumb_cursor_down();
      return 0;
    case KEY_DOWN:
      if (keys && usable_list() && page()->pages >= 1) thumb_cursor_down();
      return 0;
    case KEY_LEFT:
    case KEY_RIGHT:
      if (!keys) return 0;
      if (!page() || page()->total <= 0) {
        self().switch_to(int(status_get(S_THUMB_APP)));
      } else if (slot_active()) {
        word == KEY_LEFT ? thumb_cursor_left() : thumb_cursor_right();
        app_thumb_update_lock_icons();
      }
      return 0;
    case KEY_HAND_ON:
      g_ok_down = keys;
      g_ok_down_ms = app_now_ms();
      return 0;
    case KEY_HAND_ON_RELEASE: {
      // A release whose press this grid did not take (it closed a box, or came before the grid) does nothing.
      bool pressed = g_ok_down;
      g_ok_down = false;
      if (!pressed || !keys) return 0;
      if (app_now_ms() - g_ok_down_ms >= HAND_ON_HOLD_MS)
        hand_on();
      else if (usable_list())
        ok();
      return 0;
    }
    case KEY_BACK:
      if (keys)
        self().switch_to(self().previous == APP_THUMB_PLAYLIST ? APP_THUMB_PLAYLIST : int(status_get(S_THUMB_APP)));
      return 0;
    case KEY_OK:
      if (keys && usable_list()) ok();
      return 0;
    default: thumb_view_word(self(), word); return 0;
  }
}

void show_action_title() {
  static constexpr uint32_t EDIT[4] = {425, 426, 427, 428}, PLAYLIST[3] = {438, 439, 440};
  uint32_t a = status_get(S_EDIT_ACTION), l = status_get(S_PLAYLIST_ACTION);
  uint32_t title = a < 4 ? EDIT[a] : l < 3 ? PLAYLIST[l] : 0;
  if (!title) return;
  gfx(0xB5000010u, THUMB_OBJ_TITLE, title);
  show(THUMB_OBJ_TITLE);
}

int start() {
  bool started = false;
  g_ok_down = g_handing_on = false;
  bool was_ready = thumb_view_enter(self(), &started);
  if (started) {
    thumb_selection_clear();
    for (int k = 0; k < THUMB_CELLS; k++) gfx(BITMAP, THUMB_OBJ_FIRST_MARK + uint32_t(k), BMP_MARK);
  }
  if (was_ready) {
    thumb_tabs_init_movie();
    thumb_view_draw();
    show_action_title();
  }
  gfx(UPDATE, 0, 0);
  return 0;
}

int stop() {
  app_record& r = self();
  thumb_view_leave(r, PRIVATE_RESULT);
  // A covered grid's box goes too.
  if (r.state & PRIVATE_RESULT) app_dialog_close();
  r.flags &= ~APP_NO_SWITCH;
  r.state &= ~PRIVATE_RESULT;
  // Only the record key's hand-over keeps the marks for the application it opened.
  if (!g_handing_on) thumb_selection_clear();
  g_handing_on = g_ok_down = false;
  return 0;
}

}   // namespace

thumb_selection& thumb_selection_list() { return g_sel; }

bool thumb_selection_has(const char16_t* path) { return path && path[0] && slot_of(path) >= 0; }

void thumb_selection_clear() {
  g_sel = {};
  for (int k = 0; k < THUMB_CELLS; k++) hide(THUMB_OBJ_FIRST_MARK + uint32_t(k));
}

int thumb_select_toggle_mark() {
  thumb_page* p = page();
  int32_t c = cell();
  if (!p || c < 0 || c >= p->page_count || !p->paths[c][0]) return -1;
  const char16_t* path = p->paths[c];
  int at = slot_of(path);
  if (at >= 0) {
    memset(g_sel.paths[at], 0, sizeof g_sel.paths[at]);
    g_sel.count--;
    g_sel.marks[c] = 0;
    hide(THUMB_OBJ_FIRST_MARK + uint32_t(c));
    gfx(UPDATE, 0, 0);
    return 0;
  }
  if (g_sel.count >= limit()) return -1;
  app_media_info info{};
  char16_t ext[8];
  extension_of(path, ext);
  bool merge = status_get(S_EDIT_ACTION) == ACTION_MERGE;
  if (merge) {
    if (app_get_media_info(path, &info) != 0) return -1;
    if (g_sel.count > 0 &&
        (memcmp(info.stream, g_sel.stream, sizeof info.stream) != 0 || !same_name(ext, g_sel.extension))) {
      printk("thumb_select: the movie cannot be merged with the first one");
      return -1;
    }
  }
  int free_slot = 0;
  while (free_slot < THUMB_SELECT_SLOTS && g_sel.paths[free_slot][0]) free_slot++;
  if (free_slot == THUMB_SELECT_SLOTS) return -1;
  if (merge && g_sel.count == 0) {
    memcpy(g_sel.stream, info.stream, sizeof g_sel.stream);
    memcpy(g_sel.extension, ext, sizeof ext);
  }
  memcpy(g_sel.paths[free_slot], path, sizeof g_sel.paths[free_slot]);
  g_sel.count++;
  g_sel.marks[c] = 1;
  show(THUMB_OBJ_FIRST_MARK + uint32_t(c));
  gfx(UPDATE, 0, 0);
  return 1;
}

void app_thumb_select_install() {
  app_record& r = self();
  r.on_message = on_message;
  r.start = start;
  r.stop = stop;
  g_sel = {};
}
