// "t gui editor": an editor opened on the panel or the TV as the menu layer will open it, its owner
// the command (the date goes to the clock, the others are read from the preferences), and the keys
// the message loop hands it while it is open. The editors store their confirmed values through the
// hooks installed here.
#include "app_gui.h"

#include <cstdlib>
#include <cstring>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/screens/app_file_browser.h"
#include "src/app/screens/app_thumb_select.h"
#include "src/app/screens/app_thumb_view.h"
#include "src/app/ui/app_mode_menu.h"
#include "src/app/ui/app_player_services.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_wstr.h"
#include "src/drivers/periph/key_input.h"
#include "src/drivers/soc/calendar.h"
#include "src/drivers/soc/rtc.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_res.h"
#include "src/gui/widgets/gui_classes.h"
#include "src/gui/widgets/gui_editor.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_graphics.h"
#include "src/shell/quvsh.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {

// ---- The preference hooks ----
void set_vehicle(const char chars[GUI_VEHICLE_CHARS]) {
  memcpy(app_pref_image() + P_VEHICLE_NUMBER.offset, chars, GUI_VEHICLE_CHARS);
}
void set_night(uint32_t from, uint32_t to) {
  pref_set(P_NIGHT_TIME_FROM, from);
  pref_set(P_NIGHT_TIME_TO, to);
}
void set_gmt(int8_t offset) { pref_set(P_GMT_SETUP, uint8_t(offset)); }
const gui_editor_prefs PREFS = {set_vehicle, set_night, set_gmt, app_gui_save_defaults};

// ---- The owners ----
int load_date(void* value, uint32_t, uint32_t) {
  calendar_time t{};
  __rtc_get_time(&t);
  *static_cast<gui_date_value*>(value) = {uint32_t(t.sec),  uint32_t(t.min), uint32_t(t.hour),
                                          uint32_t(t.mday), uint32_t(t.mon), uint32_t(t.year)};
  return 0;
}
int confirm_date(uint32_t, void* value, uint32_t) {
  const gui_date_value& d = *static_cast<const gui_date_value*>(value);
  calendar_time t{};
  t.sec = int32_t(d.second), t.min = int32_t(d.minute), t.hour = int32_t(d.hour);
  t.mday = int32_t(d.day), t.mon = int32_t(d.month), t.year = int32_t(d.year);
  t.wday = calendar_weekday(t.year, t.mon, t.mday);
  rtc_set_time(&t);
  printk("t gui: clock set to %04ld/%02ld/%02ld %02ld:%02ld", long(t.year), long(t.mon + 1), long(t.mday), long(t.hour),
         long(t.min));
  return 0;
}
int load_vehicle(void* value, uint32_t, uint32_t) {
  memcpy(static_cast<gui_editor_value*>(value)->vehicle, app_pref_image() + P_VEHICLE_NUMBER.offset, GUI_VEHICLE_CHARS);
  return 0;
}
int load_night(void* value, uint32_t, uint32_t) {
  static_cast<gui_editor_value*>(value)->night = {uint16_t(pref_get(P_NIGHT_TIME_FROM)),
                                                  uint16_t(pref_get(P_NIGHT_TIME_TO))};
  return 0;
}
// The second value is the editor's own: kept here between openings, stored nowhere.
int8_t g_gmt_second = 1;
int load_gmt(void* value, uint32_t, uint32_t) {
  static_cast<gui_editor_value*>(value)->gmt = {int8_t(pref_get(P_GMT_SETUP)), g_gmt_second};
  return 0;
}
int confirm_stored(uint32_t, void*, uint32_t) {
  printk("t gui: preferences saved");
  return 0;
}

struct editor_kind {
  const char* name;
  int (*init)(gui_editor*, uint32_t, const gui_editor_styles*);
  int (*load)(void*, uint32_t, uint32_t);
  int (*confirm)(uint32_t, void*, uint32_t);
};
constexpr editor_kind KINDS[] = {{"date", gui_date_editor_init, load_date, confirm_date},
                                 {"vehicle", gui_vehicle_editor_init, load_vehicle, confirm_stored},
                                 {"night", gui_night_editor_init, load_night, confirm_stored},
                                 {"gmt", gui_gmt_editor_init, load_gmt, confirm_stored}};

// The styles: the frame (object 440, a grey box behind the row) and the row's x, by index.
int language() { return gobj_language(); }
const gui_editor_styles STYLES = {{{440, 10, 124, 300, 36, 0, 0, 0x0102, 0, 0},
                                   {440, 10, 124, 300, 36, 0, 0, 0x0102, 20, 0},
                                   {440, 10, 124, 300, 36, 0, 0, 0x0102, 40, 0},
                                   {440, 10, 124, 300, 36, 0, 0, 0x0102, 60, 0}},
                                  language};

constexpr uint32_t HMSG_RECORD_KEY = 0xfffe000cu;

gui_editor g_editor;
gui_binding g_binding;
bool g_open = false;

void update() { QMP_gobj_reset_layout(); }
// The key's change on the screen (the update draws it and, double-buffered, flips the OSD), stamped
// by the debug print's time: how long from the key to what the user sees.
void shown(uint32_t word) {
  update();
  printk("t gui: key %08lx shown", static_cast<unsigned long>(word));
}

void (*g_closed)();   // the owner's, told when the editor closes
void editor_closed() {
  g_open = false;
  void (*closed)() = g_closed;
  g_closed = nullptr;
  if (closed) closed();
}
void close_editor() {
  if (!g_open) return;
  g_editor.hdr.close(&g_editor.hdr, 0);
  editor_closed();
  update();
}
int open_editor(const editor_kind& kind, uint32_t style, int (*confirm)(uint32_t, void*, uint32_t), void (*closed)()) {
  close_editor();
  // The row goes where the layout "t gui start" gave channel 0 puts it.
  const gobj_vout* ch0 = gobj_vout_of(0);
  if (ch0 && ch0->layout_index >= 0) gui_editor_set_layout(ch0->layout_index);
  if (kind.init(&g_editor, style, &STYLES) != 0) return -1;
  g_binding = {0, 0, kind.load, confirm};
  g_editor.bind(&g_editor, &g_binding);
  g_editor.hdr.open(&g_editor.hdr, 1);
  g_open = true;
  g_closed = closed;
  update();
  return 0;
}

// ---- "t gui menu N": a menu page of N entries, the keys handed to it as the menu layer will ----
constexpr int MENU_ENTRIES = 9;
// Captions every language has: movie, photo, sound, audio, record, stop, sensor, no card, no files; the values a list
// of yes / no and, on every third entry, a range of 0-10.
constexpr uint32_t MENU_CAPTIONS[MENU_ENTRIES] = {388, 389, 390, 391, 497, 498, 47, 40, 35};
const gui_choice YES_NO[2] = {{1, 41}, {0, 42}};
const gui_range TEN = {0, 0, 10};
gui_menu_page_desc g_menu_desc;
gui_value_desc g_values[MENU_ENTRIES];
gui_menu_entry g_entries[MENU_ENTRIES];
gui_menu_page g_menu;
bool g_menu_open = false;

int menu_value(int32_t value, uint32_t entry) {
  printk("t gui: menu entry %lu set to %ld", static_cast<unsigned long>(entry), static_cast<long>(value));
  return 0;
}
void close_menu() {
  if (!g_menu_open) return;
  g_menu.hdr.hide(&g_menu.hdr);
  g_menu_open = false;
  update();
}
int menu_left(uint32_t) {
  g_menu_open = false;
  g_menu.hdr.hide(&g_menu.hdr);
  return 0;
}

int menu_cmd(quvsh_env* env, int argc, char** argv) {
  if (argc != 3) return -2;
  if (!strcmp(argv[2], "close")) {
    close_menu();
    return 0;
  }
  char* end = nullptr;
  long n = strtol(argv[2], &end, 10);
  if (*end || n < 1 || n > MENU_ENTRIES) return -2;
  close_editor();
  close_menu();
  g_menu_desc = gui_menu_page_layout;
  g_menu_desc.count = uint32_t(n);
  g_menu_desc.handler = menu_left;
  for (uint32_t k = 0; k < uint32_t(n); k++) {
    bool ranged = k % 3 == 2;
    g_values[k] = {ranged ? GUI_VALUE_RANGE : GUI_VALUE_LIST,        GUI_VALUE_HANDLER, 0,          ranged ? 5 : 1,
                   ranged ? static_cast<const void*>(&TEN) : YES_NO, ranged ? 1u : 2u,  menu_value, k};
    g_entries[k] = {MENU_CAPTIONS[k], ranged ? 2u : 1u, 0, &g_values[k], 0};
  }
  if (gui_menu_page_create(&g_menu, &g_menu_desc, g_entries) != 0) {
    quvsh_printf(env, "t gui: no menu page (start the graphics with t gui start)\n");
    return -1;
  }
  g_menu.show_at(&g_menu, -1);
  g_menu_open = true;
  update();
  return 0;
}

int editor_cmd(quvsh_env* env, int argc, char** argv) {
  if (argc == 3 && !strcmp(argv[2], "close")) {
    close_editor();
    return 0;
  }
  if (argc != 3 && argc != 4) return -2;
  const editor_kind* kind = nullptr;
  for (const editor_kind& k : KINDS)
    if (!strcmp(argv[2], k.name)) kind = &k;
  uint32_t style = 0;
  if (argc == 4) {
    if (argv[3][0] < '0' || argv[3][0] > '3' || argv[3][1]) return -2;
    style = uint32_t(argv[3][0] - '0');
  }
  if (!kind) return -2;
  close_menu();
  if (open_editor(*kind, style, kind->confirm, nullptr) != 0) {
    quvsh_printf(env, "t gui: no %s editor (start the graphics with t gui start)\n", kind->name);
    return -1;
  }
  return 0;
}

// The console's switch to a menu application, the remote's key path started (the panel has no up,
// down or menu key) when the application's start has not started it.
int open_app(quvsh_env* env, int id, const char* refused) {
  close_editor();
  close_menu();
  app_gui_remote_start();
  if (app_current()->switch_to(id) != 0 || app_current_id() != id) {
    // A busy application (the recorder closing its movie) is asked to end first; the switch follows.
    if (int(status_get(S_PENDING_APP)) == id) {
      quvsh_printf(env, "t gui: application %d ends first, then %d opens\n", app_current_id(), id);
      return 0;
    }
    quvsh_printf(env, "t gui: %s application %d\n", refused, app_current_id());
    return -1;
  }
  return 0;
}

// "t gui eng" and "t gui setup": the engineering menu or the desktop with the setup menu over the
// current application.
int eng_cmd(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) return -2;
  return open_app(env, !strcmp(argv[1], "setup") ? 0x35 : 3, "the menu does not open over");
}

// "t gui mode [N]": the mode menu's page N (0-8, 0 by default) in place of the current application, as
// the playback mode opens it with the boot option "mode=image". Up and down are the remote's.
int mode_cmd(quvsh_env* env, int argc, char** argv) {
  if (argc > 3) return -2;
  long page = 0;
  if (argc == 3) {
    char* end = nullptr;
    page = strtol(argv[2], &end, 10);
    if (*end || page < 0 || page >= MODE_MENU_PAGES) return -2;
  }
  return open_app(env, MODE_MENU_FIRST_APP + static_cast<int>(page), "the mode menu does not open in place of");
}

// "t gui play [FILE]": the video player in place of the current application on the movie list's
// current movie, or on FILE made current, as a browsing view hands a movie over.
int play_cmd(quvsh_env* env, int argc, char** argv) {
  if (argc > 3) return -2;
  if (argc == 3) {
    char16_t path[64] = {};
    mw_str_to_wstr(argv[2], path);
    if (strlen(argv[2]) >= 64 || QMP_dmf_set_cur_file(2, path) < 0) {
      quvsh_printf(env, "t gui: %s is not in the movie list\n", argv[2]);
      return -1;
    }
  }
  return open_app(env, APP_VIDEO_PLAYER, "the video player does not open in place of");
}

// "t gui thumbs select new|add|merge|crop|pdel|divide": the movie grid that marks movies for a new
// playlist, for the current one or for the merge editor, or whose OK opens the cut editor on a movie to
// crop, delete a part of or divide, in place of the current application (back to the grid).
int thumbs_select_cmd(quvsh_env* env, const char* what) {
  static constexpr app_field S_EDIT_ACTION{0x1c, 1}, S_PLAYLIST_ACTION{0x1d, 1};
  static constexpr struct {
    const char* word;
    uint32_t edit, playlist;
  } ACTIONS[] = {{"new", 0xff, 0},  {"add", 0xff, 1},  {"merge", 3, 0xff},
                 {"crop", 0, 0xff}, {"pdel", 1, 0xff}, {"divide", 2, 0xff}};
  for (const auto& a : ACTIONS) {
    if (strcmp(what, a.word)) continue;
    status_set(S_EDIT_ACTION, a.edit);
    status_set(S_PLAYLIST_ACTION, a.playlist);
    status_set(S_THUMB_APP, APP_THUMB_MOVIE);
    return open_app(env, APP_THUMB_SELECT, "the marking grid does not open in place of");
  }
  return -2;
}

// "t gui thumbs [photo|movie]": the thumbnail grid in place of the current application, on the photos or
// the movies (the list it showed last by default), as the playback mode opens it.
int thumbs_cmd(quvsh_env* env, int argc, char** argv) {
  if (argc == 4 && !strcmp(argv[2], "select")) return thumbs_select_cmd(env, argv[3]);
  if (argc > 3 || (argc == 3 && strcmp(argv[2], "photo") && strcmp(argv[2], "movie"))) return -2;
  uint32_t kind =
      argc == 3 ? uint32_t(argv[2][0] == 'p' ? THUMB_KIND_PHOTO : THUMB_KIND_MOVIE) : status_get(S_PLAY_RETURN_MODE);
  // Already on show: the other list through the view's own key, in the application's task (which
  // reads the database's names in its file-name mode).
  if (app_current_id() == APP_THUMB_MOVIE) {
    if (kind != status_get(S_PLAY_RETURN_MODE)) hmsg_post(THUMB_KEY_KINDS);
    return 0;
  }
  status_set(S_PLAY_RETURN_MODE, kind);
  // From a recording mode the grid's start takes the list of the mode (the photo mode's photos, the
  // movie mode's movies): the list asked is the mode's for this start.
  uint32_t mode = pref_get(P_SYSTEM_MODE);
  if (argc == 3 && (mode == 1 || mode == 2)) pref_set(P_SYSTEM_MODE, kind == THUMB_KIND_PHOTO ? 2 : 1);
  int r = open_app(env, APP_THUMB_MOVIE, "the thumbnails do not open in place of");
  if (r != 0 && pref_get(P_SYSTEM_MODE) != 3) pref_set(P_SYSTEM_MODE, mode);
  return r;
}

// "t gui browse": the file browser's strip of the movies and photos in place of the current
// application, on the list's current file (the browser is the players' way back).
int browse_cmd(quvsh_env* env, int argc) {
  if (argc != 2) return -2;
  status_set(S_THUMB_APP, APP_FILE_BROWSER);
  return open_app(env, APP_FILE_BROWSER, "the file browser does not open in place of");
}

int t_gui_widgets(quvsh_env* env, int argc, char** argv) {
  if (!strcmp(argv[1], "thumbs")) return thumbs_cmd(env, argc, argv);
  if (!strcmp(argv[1], "browse")) return browse_cmd(env, argc);
  if (!strcmp(argv[1], "mode")) return mode_cmd(env, argc, argv);
  if (!strcmp(argv[1], "play")) return play_cmd(env, argc, argv);
  if (!strcmp(argv[1], "eng") || !strcmp(argv[1], "setup")) return eng_cmd(env, argc, argv);
  if (!strcmp(argv[1], "editor")) return editor_cmd(env, argc, argv);
  if (!strcmp(argv[1], "menu")) return menu_cmd(env, argc, argv);
  return -2;
}

}   // namespace

void app_gui_save_defaults() { app_pref_save_default(); }

int app_gui_open_editor(uint32_t kind, int (*confirm)(uint32_t, void*, uint32_t), void (*closed)()) {
  if (kind < 3 || kind > 6) return -1;
  close_menu();
  return open_editor(KINDS[kind - 3], 0, confirm, closed);
}
void app_gui_close_editor() { close_editor(); }
bool app_gui_editor_open() { return g_open; }

// The panel has no menu, up or down key: the menus are reached by the remote's (its menu key opens the
// desktop over the recorder). The key input's start leaves the remote's path idle; the application
// starts it once its applications take keys.
void app_gui_remote_start() {
  static bool started = false;
  if (started) return;
  ir_key_start();
  started = true;
}

void app_gui_start() {
  gui_editor_set_prefs(&PREFS);
  gfx_tcmd_set_widgets(t_gui_widgets);
}

bool app_gui_key(uint32_t word) {
  // The board's OK key (the panel's ladder key 17 and the remote's OK) reaches the application as the
  // record key: in an editor or a menu it is the OK.
  if ((g_open || g_menu_open) && word == HMSG_RECORD_KEY) word = GUI_KEY_OK;
  if (g_open) {
    if (word != GUI_KEY_UP && word != GUI_KEY_DOWN && word != GUI_KEY_LEFT && word != GUI_KEY_RIGHT &&
        word != GUI_KEY_OK)
      return false;
    g_editor.hdr.handle_event(&g_editor.hdr, word);
    if (!(g_editor.hdr.flags & GUI_ACTIVE)) editor_closed();
    shown(word);
    return true;
  }
  if (g_menu_open) {
    uint32_t k = word - GUI_KEY_WORD;
    if (word < GUI_KEY_WORD ||
        (k != GUI_KEY_ID_LEFT && k != GUI_KEY_ID_RIGHT && k != GUI_KEY_ID_MENU && k != GUI_KEY_ID_OK))
      return false;
    g_menu.hdr.on_key(&g_menu.hdr, word, 0, 0);
    shown(word);
    return true;
  }
  return false;
}
