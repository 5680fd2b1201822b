// The grid of the current playlist's entries (application 0x20) over the browsing routines' entries
// page: the playlist is opened again at every ready start, its entries (marks, in order) six a page.
// OK plays the highlighted entry in the simple video player (or edits it when an editor action is
// chosen); the delete key removes the entry from the playlist, and a playlist left without entries
// is removed with its file. "DELETE ALL?" removes the whole playlist; the movies stay on the card.
#include "app_thumb_playlist.h"

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/screens/app_thumb_select.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_player_services.h"
#include "src/app/ui/app_util.h"
#include "src/mw/mw_api.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = APP_THUMB_PLAYLIST, APP_MENU = 3;
constexpr uint32_t KEY = 0xfffe0000u;
constexpr uint32_t KEY_UP = KEY + 0, KEY_DOWN = KEY + 1, KEY_LEFT = KEY + 2, KEY_RIGHT = KEY + 3,
                   KEY_RETURN = KEY + 0x09, KEY_RECORD = KEY + 0x0c, KEY_MENU = KEY + 0x10, KEY_OK = KEY + 0x11,
                   KEY_DELETE = KEY + 0x26;
constexpr uint32_t UPDATE = 0xB5000019u;
constexpr uint32_t STR_SET = 43, STR_DELETE_FAILED = 334;
constexpr int32_t PLIST_NAME = 128;
// The private word: "DELETE ALL?", "DELETE FILE?", the result box.
constexpr uint32_t PRIVATE_ASK_ALL = 0x1, PRIVATE_ASK_ONE = 0x2, PRIVATE_RESULT = 0x8, PRIVATE_DIALOGS = 0xb;
constexpr app_field S_EDIT_ACTION{0x1c, 1}, S_PLAYLIST_ACTION{0x1d, 1};
constexpr uint32_t NONE = 0xff;

app_record& self() { return *app_table[SELF]; }
void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
uintptr_t w(const void* p) { return reinterpret_cast<uintptr_t>(p); }
bool ready() { return self().flags & APP_IDLE; }
bool busy() { return self().flags & APP_BUSY; }
bool slot_active() { return int8_t(status_get(S_ACTIVE_SLOT)) > 0; }
bool usable_list() {
  thumb_page* p = thumb_current_page();
  return p && p->total > 0 && slot_active() && int8_t(status_get(S_CARD_STATE)) > 0;
}
void back_to_caller() { self().switch_to(int(status_get(S_THUMB_APP))); }

// The current playlist opened again (whatever was open closed first): its entries as they are now.
bool reopen_playlist() {
  char16_t name[PLIST_NAME] = {};
  if (QMP_plist_cmd012(w(name)) != 0 || !name[0]) return false;
  QMP_plist_cmd028(0, 0);
  return QMP_plist_cmd027(w(name)) == 0;
}
void close_playlist() {
  char16_t name[PLIST_NAME] = {};
  if (QMP_plist_cmd012(w(name)) == 0) QMP_plist_cmd028(1, 0);
}
// The current playlist closed and removed with its file.
int remove_playlist() {
  char16_t name[PLIST_NAME] = {};
  if (QMP_plist_cmd012(w(name)) != 0) return -1;
  QMP_plist_cmd028(0, 0);
  return QMP_plist_cmd023(w(name));
}

// ---- The questions ----
thumb_deletes g_del;
app_dialog* open_dialog() { return thumb_deletes_open(g_del); }
int close_dialog() { return thumb_dialog_close(self(), PRIVATE_DIALOGS); }
int ask_all() { return thumb_deletes_ask_all(g_del); }
void failed() { thumb_deletes_result(g_del, STR_DELETE_FAILED); }
// After the playlist changed: an emptied one goes with its file and the grid hands back to its caller.
void after_delete() {
  if (QMP_plist_cmd02e() < 1) {
    if (remove_playlist() != 0) printk("thumb_playlist: the empty playlist could not be removed");
    back_to_caller();
    return;
  }
  thumb_page_open(THUMB_KIND_ENTRIES);
  gfx(UPDATE, 0, 0);
}
// YES: the highlighted entry out of the playlist (the movie stays on the card).
int delete_one() {
  close_dialog();
  thumb_page* p = thumb_current_page();
  char16_t name[PLIST_NAME] = {};
  if (!p || p->page_count <= 0 || QMP_plist_cmd012(w(name)) != 0) return 0;
  self().flags |= APP_BUSY;
  int r = QMP_plist_cmd031(w(name), uintptr_t(p->cursor));
  self().flags &= ~APP_BUSY;
  if (r != 0) {
    failed();
    return 0;
  }
  after_delete();
  return 0;
}
// YES of "DELETE ALL?": the playlist itself.
int delete_all() {
  close_dialog();
  if (remove_playlist() != 0) {
    failed();
    return 0;
  }
  back_to_caller();
  return 0;
}

// ---- The record ----
int on_message(uint32_t word) {
  app_record& r = self();
  if (!(r.flags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  if (!slot_active() && open_dialog()) close_dialog();
  if (app_dialog* d = open_dialog()) {
    if (app_dialog_on_message(d, word) == 0) return 0;
  }
  bool keys = ready() && !busy();
  switch (word) {
    case KEY_UP:
      if (!keys || !usable_list()) return 0;
      thumb_cursor_up();
      if (thumb_current_page()->tab_focus) thumb_cursor_down();
      return 0;
    case KEY_DOWN:
      if (keys && usable_list() && thumb_current_page()->pages >= 1) thumb_cursor_down();
      return 0;
    case KEY_LEFT:
    case KEY_RIGHT:
      if (keys && slot_active() && usable_list()) word == KEY_LEFT ? thumb_cursor_left() : thumb_cursor_right();
      return 0;
    case KEY_RETURN:
      if (keys) back_to_caller();
      return 0;
    case KEY_MENU:
      if (keys) r.switch_to(APP_MENU);
      return 0;
    case KEY_RECORD:
    case KEY_OK:
      if (keys && usable_list()) thumb_open_current();
      return 0;
    case KEY_DELETE: thumb_deletes_ask(g_del, usable_list()); return 0;
    default: thumb_view_word(r, word); return 0;
  }
}

int start() {
  app_record& r = self();
  if (!(r.flags & APP_INITIALISED)) status_set(S_EDIT_ACTION, NONE);
  bool started = false;
  bool was_ready = thumb_view_enter(r, &started);
  if (started) status_set(S_PLAYLIST_ACTION, NONE);
  if (was_ready) {
    if (!reopen_playlist()) printk("thumb_playlist: no playlist to show");
    thumb_tabs_init_playlist();
    thumb_view_draw();
  }
  gfx(UPDATE, 0, 0);
  return 0;
}

int stop() {
  thumb_view_leave(self(), PRIVATE_DIALOGS);
  if (status_get(S_EDIT_ACTION) == NONE) close_playlist();
  return 0;
}

}   // namespace

void app_thumb_playlist_install() {
  app_record& r = self();
  r.on_message = on_message;
  r.start = start;
  r.stop = stop;
  thumb_deletes_init(g_del, SELF, {PRIVATE_ASK_ONE, PRIVATE_ASK_ALL, PRIVATE_RESULT, 0, PRIVATE_DIALOGS, 0},
                     {ask_all, delete_one, delete_all, close_dialog}, STR_SET);
}
