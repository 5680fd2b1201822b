// The list page (application 0x1e): the files of the list it was opened from (the sound recordings'
// list or the music list) in the list view's pages, under the header of the editor or playlist action
// chosen, where OK protects the highlighted file (its read-only attribute on the card) or lets it go.
// It always hands back to the list it came from.
#include "app_list_page.h"

#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t KEY = 0xfffe0000u;
constexpr uint32_t KEY_UP = KEY + 0, KEY_DOWN = KEY + 1, KEY_LEFT = KEY + 2, KEY_RIGHT = KEY + 3,
                   KEY_RECORD = KEY + 0x0c, KEY_BACK = KEY + 0x10, KEY_OK = KEY + 0x11;
constexpr uint32_t MODE_READY = 7, OPEN_FAILED = 0x40040007u, CARD_LOST_IN_IO = 0xf0010001u, CARD_CHECKED = 0xf0020003u,
                   CARD_REMOVED = 0xf0020004u;
constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, HIDE_ALL = 0xB5000014u;
constexpr uint32_t PLAY_MODE = 0x60000000u;
constexpr int32_t OP_STOP_THUMBNAILS = 0x130;
constexpr int NOTICE_CARD_PROTECTED = 7;

app_record& self() { return *app_table[APP_LIST_PAGE]; }
void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
bool busy() { return self().flags & APP_BUSY; }
bool slot_active() { return int8_t(status_get(S_ACTIVE_SLOT)) > 0; }
bool usable_list() { return app_list().count > 0 && slot_active() && int8_t(status_get(S_CARD_STATE)) > 0; }
// Back to the list the page was opened from.
void back() { self().switch_to(self().previous == APP_SOUND_LIST ? APP_SOUND_LIST : APP_MUSIC_LIST); }

void draw() {
  app_list_view_refresh();
  app_list_editor_header();
  gfx(SHOW, 0, APP_LIST_OBJ_HEADER);
}

// The card gone under the page: nothing of it stays on the screen.
void card_gone() {
  self().flags &= ~APP_BUSY;
  app_player_control(OP_STOP_THUMBNAILS, 0);
  for (uint32_t o : {APP_LIST_OBJ_FILE_NAME, APP_LIST_OBJ_PAGES, app_list().highlighted}) gfx(HIDE, 0, o);
  for (int r = 0; r < APP_LIST_SLOTS; r++) gfx(HIDE, 0, APP_LIST_OBJ_SELECTED + uint32_t(r));
  back();
}

int on_message(uint32_t word) {
  app_record& r = self();
  if (!(r.flags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  switch (word) {
    case MODE_READY:
      if (!(r.flags & APP_IDLE)) {
        r.flags |= APP_IDLE;
        draw();
      }
      return 0;
    case KEY_UP:
    case KEY_DOWN:
      if (usable_list()) word == KEY_UP ? app_list_view_step_up() : app_list_view_step_down();
      return 0;
    case KEY_LEFT:
    case KEY_RIGHT:
      if (busy()) return 0;
      if (app_list().count <= 0)
        back();
      else if (slot_active())
        word == KEY_LEFT ? app_list_view_page_up() : app_list_view_page_down();
      return 0;
    case KEY_BACK:
      if (r.previous == APP_SOUND_LIST || r.previous == APP_MUSIC_LIST) back();
      return 0;
    // The panel's record key is the OK.
    case KEY_RECORD:
    case KEY_OK:
      if (!usable_list()) return 0;
      if (status_get(S_CARD_WRITE_PROTECTED) != 0)
        app_show_notice(NOTICE_CARD_PROTECTED, 1);
      else
        app_list_toggle_read_only();
      return 0;
    case CARD_CHECKED:
    case OPEN_FAILED: r.flags &= ~APP_BUSY; return 0;
    case CARD_REMOVED:
    case CARD_LOST_IN_IO: card_gone(); return 0;
    default: return 0;
  }
}

int start() {
  app_record& r = self();
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED;
    app_player_control(OP_STOP_THUMBNAILS, 0);
    app_player_transit(7, PLAY_MODE);
  }
  if (r.flags & APP_IDLE) draw();
  return 0;
}

int stop() {
  gfx(HIDE_ALL, 0, 0);
  if (!(self().flags & APP_IDLE)) app_player_control(OP_STOP_THUMBNAILS, 0);
  app_device().reset_layout();
  return 0;
}

}   // namespace

void app_list_page_install() {
  app_record& r = self();
  r.on_message = on_message;
  r.start = start;
  r.stop = stop;
}
