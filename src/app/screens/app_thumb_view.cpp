// The thumbnail grid (application 0x1b) over the page records of the browsing routines. A page holds
// six entries of its list around the cursor; each filled cell is opened in the thumbnail player (the
// page's cell count in the mode word, a photo's turn by its EXIF orientation beside it), which decodes
// the pictures into the display's cells under the cells' frames. The highlighted cell is always the
// list's current file: every move ends by making it current and showing its name. UP and DOWN move a
// row, LEFT and RIGHT an entry; a move off the page turns it. The tab row chooses the list (here the
// photos and the movies of the media-file database, or the open playlist's entries, its marks in
// order); OK hands the current file to its player.
#include "app_thumb_view.h"

#include <cstring>
#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/car_datalog.h"
#include "src/app/screens/app_image_player.h"
#include "src/app/screens/app_thumb_select.h"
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

constexpr int SELF = APP_THUMB_MOVIE;
constexpr uint32_t KEY = 0xfffe0000u, RELEASE = 0xfffea000u;
constexpr uint32_t KEY_UP = KEY + 0, KEY_DOWN = KEY + 1, KEY_LEFT = KEY + 2, KEY_RIGHT = KEY + 3,
                   KEY_OPEN = RELEASE + 0x11, KEY_KINDS = THUMB_KEY_KINDS;
constexpr uint32_t MODE_READY = 8, SHOWN = 0x40040006u, OPEN_FAILED = 0x40040007u, CARD_CHECKED = 0xf0020003u,
                   CARD_REMOVED = 0xf0020004u, SCAN_STARTED = 0x4006000du, SCAN_DONE = 0x4006000eu;
constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, HIDE_ALL = 0xB5000014u, TEXT = 0xB5000010u,
                   BITMAP = 0xB5000012u, COLOUR = 0xB5000013u, UPDATE = 0xB5000019u;
constexpr int32_t STM_THUMBNAILS = 8, OP_STOP_THUMBNAILS = 0x130;
constexpr uint32_t OBJ_BATTERY = 30;
constexpr uint32_t STR_BLANK = 30, STR_FILE_NAME = 31, STR_NO_FILES = 35, STR_YES = 41, STR_NO = 42, STR_ALL = 573,
                   STR_DELETE_ONE = 321, STR_DELETE_ALL = 322, STR_DELETING = 332, STR_DELETE_FAILED = 334,
                   STR_READ_ONLY = 335, STR_OK = 308;
constexpr uint32_t OP_DONE = 0x40060000u, OP_FAILED = 0x40060001u, CARD_LOST_IN_IO = 0xf0010001u;
// The keys that ask to delete.
constexpr uint32_t KEY_DELETE_A = KEY + 0x0e, KEY_DELETE_B = KEY + 0x10, KEY_LOCK = RELEASE + 0x0a;
constexpr int NOTICE_CARD_PROTECTED = 7, NOTICE_LOCKED_LIMIT = 14;
// The private word: the questions "DELETE ALL?" and "DELETE FILE?", the delete's wait box, the result.
constexpr uint32_t PRIVATE_ASK_ALL = 0x1, PRIVATE_ASK_ONE = 0x2, PRIVATE_WAITING = 0x4, PRIVATE_RESULT = 0x8,
                   PRIVATE_DIALOGS = 0xf;
constexpr uint32_t FILE_MODE_LOCKED = 1;
constexpr int NOTICE_REFRESH = 1;
// The tab titles by kind (PLAYLIST, AUDIO, PHOTO, MOVIE, the playlist's entries, MULTI-FILES).
constexpr uint32_t TITLES[THUMB_KINDS] = {392, 391, 389, 388, 393, 387};
// The media-file database's list of each kind (-1: not one of its lists).
constexpr int32_t VRTYPES[THUMB_KINDS] = {-1, -1, 0, 2, -1, -1};
constexpr uint8_t VRTYPE_ENTRIES = 4;
constexpr uint32_t STR_PLAYLIST_TITLE = 393;
constexpr int32_t PLIST_NAME = 128;
constexpr app_field S_EDIT_ACTION{0x1c, 1};
// Each kind's tab bitmaps: not chosen, chosen while the grid has the focus, chosen with the focus.
constexpr int32_t TAB_BITMAPS[THUMB_KINDS][3] = {{540, 541, 542}, {543, 544, 545}, {546, 547, 548},
                                                 {549, 550, 551}, {540, 541, 542}, {546, 547, 548}};

thumb_page g_pages[THUMB_KINDS];
int g_blink_ticks;   // the notice blink's ticks

app_record& self() { return *app_table[SELF]; }
void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
void show(uint32_t o) { gfx(SHOW, 0, o); }
void hide(uint32_t o) { gfx(HIDE, 0, o); }
void colour(uint32_t o, uint32_t c) {
  const uintptr_t ab[2] = {c, c};
  gfx(COLOUR, o, reinterpret_cast<uintptr_t>(ab));
}
bool ready() { return self().flags & APP_IDLE; }
bool busy() { return self().flags & APP_BUSY; }
bool card_usable() { return int8_t(status_get(S_ACTIVE_SLOT)) > 0 && int8_t(status_get(S_CARD_STATE)) > 0; }
int32_t cur_kind() { return int32_t(status_get(S_PLAY_RETURN_MODE)); }
thumb_page* page() { return thumb_current_page(); }
bool usable_list() {
  thumb_page* p = page();
  return p && p->total > 0 && card_usable();
}

uintptr_t w(const void* q) { return reinterpret_cast<uintptr_t>(q); }
bool entries(const thumb_page& p) { return p.kind == THUMB_KIND_ENTRIES; }

// The open playlist's entry at an index (its mark made current on the way) and the entry's id, the
// mark's index in the playlist. A name longer than a page's path is not one the grid can show.
bool playlist_entry_at(int32_t index, char16_t* out, int32_t* id) {
  char16_t name[PLIST_NAME] = {};
  int32_t at = 0;
  if (QMP_plist_cmd01a(w(name), PLIST_NAME, w(&at)) != 0) return false;
  for (int32_t k = 0; k < index; k++)
    if (QMP_plist_cmd01e(w(name), PLIST_NAME, w(&at)) != 0) return false;
  size_t n = 0;
  while (n < PLIST_NAME && name[n]) n++;
  if (n == 0 || n >= THUMB_NAME) return false;
  memcpy(out, name, (n + 1) * sizeof(char16_t));
  *id = at;
  return true;
}

// The entry at an index of the kind's list (the database's current file moved there).
bool entry_at(const thumb_page& p, int32_t index, char16_t* out, int32_t* id) {
  if (index < 0 || index >= p.total) return false;
  if (entries(p)) return playlist_entry_at(index, out, id);
  if (QMP_dmf_get_first_file(p.vrtype, out, THUMB_NAME) < 0) return false;
  for (int32_t k = 0; k < index; k++)
    if (QMP_dmf_get_next_file(p.vrtype, out, THUMB_NAME) < 0) return false;
  *id = QMP_dmf_get_cur_id(p.vrtype);
  return out[0] != 0;
}

int32_t cell_of(const thumb_page& p) { return p.cursor - p.page * THUMB_CELLS; }

// Each cell's frame, and the mark of a cell whose movie is in the selection list.
void set_cell_colours(thumb_page& p) {
  thumb_selection& sel = thumb_selection_list();
  for (int k = 0; k < THUMB_CELLS; k++) {
    uint32_t o = THUMB_OBJ_FIRST_CELL + uint32_t(k);
    bool hl = k == cell_of(p) && !p.tab_focus;
    colour(o, k >= p.page_count ? THUMB_COLOUR_EMPTY : hl ? THUMB_COLOUR_HIGHLIGHT : THUMB_COLOUR_FILLED);
    show(o);
    sel.marks[k] = k < p.page_count && thumb_selection_has(p.paths[k]);
    sel.marks[k] ? show(THUMB_OBJ_FIRST_MARK + uint32_t(k)) : hide(THUMB_OBJ_FIRST_MARK + uint32_t(k));
  }
}

// A photo's turn for the thumbnail player by its EXIF orientation (3, 6, 8), else none.
uint32_t rotation_of(uint32_t o) { return o == 3 ? 0x3000 : o == 6 ? 0x1000 : o == 8 ? 0x2000 : 0; }

void stop_notice() {
  app_timer_unregister(2, thumb_notice_toggle_timer_handler);
  app_timer_unregister(2, thumb_notice_blink_timer_handler);
  hide(THUMB_OBJ_NOTICE);
}

void show_no_files(thumb_page& p) {
  p.tab_focus = 1;
  stop_notice();   // a notice still blinking would take the line's text with it
  gfx(TEXT, THUMB_OBJ_NOTICE, STR_NO_FILES);
  show(THUMB_OBJ_NOTICE);
}

// A notice of the grid's on the notice line: blinking five ticks (then "NO FILES" again on an empty
// list), or until hidden.
void notice(int code, app_timer_cb blink) {
  stop_notice();
  app_show_notice(code, 0);
  g_blink_ticks = 0;
  app_timer_register(2, blink);
}

// Another kind's list through the tab row: the previous or next enabled one, opened.
void switch_kind(int step) {
  int32_t k = cur_kind();
  for (int n = 0; n < THUMB_KINDS; n++) {
    k = (k + step + THUMB_KINDS) % THUMB_KINDS;
    if (g_pages[k].enabled) break;
  }
  if (k == cur_kind() || !g_pages[k].enabled) return;
  for (int c = 0; c < THUMB_CELLS; c++) hide(THUMB_OBJ_FIRST_CELL + uint32_t(c));
  status_set(S_PLAY_RETURN_MODE, uint32_t(k));
  g_pages[k].tab_focus = 1;
  thumb_tabs_layout();
  thumb_page_open(k);
}

// A move of the highlight off the page: the page before or after, filled and drawn again.
void turn_page(thumb_page& p) {
  printk("thumbnail: page %d asked", int(p.page));
  thumb_page_fill();
  set_cell_colours(p);
  thumb_draw_thumbnails();
}

void end_move() {
  thumb_make_current();
  thumb_recolor();
  gfx(UPDATE, 0, 0);
}

// ---- Deleting ----
thumb_deletes g_del;
app_dialog* open_dialog() { return thumb_deletes_open(g_del); }
int close_dialog() { return thumb_dialog_close(self(), PRIVATE_DIALOGS); }
bool locked(const thumb_page& p, const char16_t* path) {
  uint32_t mode = 0;
  return QMP_dmf_get_file_mode(p.vrtype, path, &mode) >= 0 && (mode & FILE_MODE_LOCKED);
}

int ask_all() { return thumb_deletes_ask_all(g_del); }
// The media-file database deletes one file at once: its result is taken as the word the
// asynchronous delete posts, so that one path ends the wait box. A movie's GPS log goes with it.
int delete_one() {
  thumb_page* p = page();
  if (!p || p->page_count <= 0) return close_dialog();
  char16_t path[THUMB_NAME] = {};
  memcpy(path, p->paths[cell_of(*p)], sizeof path);
  if (locked(*p, path)) {
    thumb_deletes_result(g_del, STR_READ_ONLY);
    return 0;
  }
  thumb_deletes_wait_open(g_del, 1);
  int r = QMP_dmf_del_file(p->vrtype, path);
  if (r >= 0 && p->kind == THUMB_KIND_MOVIE) gps_log_remove(path);
  app_show_delete_progress(1, 1);
  gfx(UPDATE, 0, 0);
  hmsg_post(r < 0 ? OP_FAILED : OP_DONE);
  return 0;
}
// Every unlocked file of the list; a movie list's GPS logs of the unlocked movies first. The
// database keeps the locked files and posts a word for each file it deletes.
int delete_all() {
  thumb_page* p = page();
  if (!p) return close_dialog();
  int n = QMP_dmf_get_file_amount(p->vrtype), unlocked = 0;
  char16_t path[THUMB_NAME] = {};
  printk("DeleteAllDatFile file_amount is %d", n);
  for (int i = 0; i < n; i++) {
    if ((i == 0 ? QMP_dmf_get_first_file(p->vrtype, path, THUMB_NAME)
                : QMP_dmf_get_next_file(p->vrtype, path, THUMB_NAME)) < 0)
      break;
    if (locked(*p, path)) continue;
    unlocked++;
    if (p->kind == THUMB_KIND_MOVIE) gps_log_remove(path);
  }
  if (unlocked == 0) {
    thumb_deletes_result(g_del, STR_READ_ONLY);
    return 0;
  }
  thumb_deletes_wait_open(g_del, unlocked);
  gfx(UPDATE, 0, 0);
  if (QMP_dmf_del_all_files(p->vrtype, 0, 0) < 0) hmsg_post(OP_FAILED);
  return 0;
}

// The lock key: the highlighted file locked, or unlocked when it was (a write-protected card only
// blinks its notice). Locking stops at the locked-size limit; each change counts the file's MB.
void toggle_lock() {
  if (status_get(S_CARD_WRITE_PROTECTED) != 0) {
    notice(NOTICE_CARD_PROTECTED, thumb_notice_blink_timer_handler);
    return;
  }
  thumb_page* p = page();
  if (!p || p->page_count <= 0) return;
  const char16_t* path = p->paths[cell_of(*p)];
  if (!path[0]) return;
  bool lock = !locked(*p, path);
  if (lock && app_locked_mb() >= uint32_t(APP_LOCKED_QUOTA_MB)) {
    notice(NOTICE_LOCKED_LIMIT, thumb_notice_blink_timer_handler);
    return;
  }
  if (QMP_dmf_set_file_mode(p->vrtype, path, lock ? FILE_MODE_LOCKED : 0) < 0) return;
  uint32_t size = 0;
  if (QMP_dmf_get_file_size(p->vrtype, path, &size) >= 0) app_locked_mb_add(int32_t(size >> 20) * (lock ? 1 : -1));
  lock ? show(THUMB_OBJ_FIRST_LOCK + uint32_t(cell_of(*p))) : hide(THUMB_OBJ_FIRST_LOCK + uint32_t(cell_of(*p)));
  gfx(UPDATE, 0, 0);
}

// After the deletes: the kind's page counted and opened again.
void redraw_after_delete() {
  if (thumb_page* p = page()) p->changed = 1;
  thumb_page_open(cur_kind());
}

}   // namespace

int thumb_view_word(app_record& r, uint32_t word, void (*redraw)()) {
  bool ready = r.flags & APP_IDLE;
  auto draw = [redraw] { redraw ? redraw() : void(thumb_page_open(cur_kind())); };
  switch (word) {
    case MODE_READY:
      if (!ready) {
        r.flags |= APP_IDLE;
        r.start();
      }
      return 1;
    case SHOWN:
    case OPEN_FAILED:
      printk("thumbnail: page %s", word == SHOWN ? "shown" : "not shown");
      r.flags &= ~APP_BUSY;
      return 1;
    case SCAN_STARTED:
      status_set(S_STORAGE_STATE, 1);
      if (ready && r.child == 0) notice(NOTICE_REFRESH, thumb_notice_toggle_timer_handler);
      r.flags |= APP_BUSY;
      return 1;
    case SCAN_DONE:
      status_set(S_STORAGE_STATE, 2);
      r.flags &= ~APP_BUSY;
      stop_notice();
      if (ready) draw();
      gfx(UPDATE, 0, 0);
      return 1;
    case CARD_CHECKED:
    case CARD_REMOVED:
      stop_notice();
      hide(THUMB_OBJ_FILE_NAME);
      app_player_control(OP_STOP_THUMBNAILS, 0);
      if (word == CARD_CHECKED && ready && card_usable()) draw();
      gfx(UPDATE, 0, 0);
      return 1;
    default:
      // An output event waits for the ready view (the last one only), then re-selects the outputs.
      if (!app_output_event_due(word, ready)) return app_output_event_kept(word) || app_output_event_when_ready(word);
      app_output_event(word);
      return 1;
  }
}

bool thumb_view_enter(app_record& r, bool* started) {
  if (!(r.flags & APP_INITIALISED)) {
    r.flags |= APP_INITIALISED;
    status_set(S_PLAY_RETURN_MODE, 0xff);
  }
  // Ready before this start (back from an overlay, or the mode's word taken): drawn now. The switch's
  // ready word is handled by the application's task, which may run inside the transit below.
  bool was_ready = r.flags & APP_IDLE;
  if (started) *started = !(r.flags & APP_STARTED);
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED;
    uint32_t mode = pref_get(P_SYSTEM_MODE);
    if (mode == 2) status_set(S_PLAY_RETURN_MODE, THUMB_KIND_PHOTO);
    if (mode == 1) status_set(S_PLAY_RETURN_MODE, THUMB_KIND_MOVIE);
    pref_set(P_SYSTEM_MODE, 3);
    app_player_transit(STM_THUMBNAILS, 0);
  }
  return was_ready;
}

void thumb_view_draw() {
  thumb_set_title(cur_kind());
  if (!card_usable()) {
    hide(THUMB_OBJ_NOTICE);
    hide(THUMB_OBJ_FILE_NAME);
    app_check_card_status();
  } else if (status_get(S_STORAGE_STATE) < 2) {
    notice(NOTICE_REFRESH, thumb_notice_toggle_timer_handler);
  } else if (thumb_page_open(cur_kind()) < 0) {
    hide(THUMB_OBJ_FILE_NAME);
  }
}

void thumb_view_notice(int code, bool until_hidden) {
  notice(code, until_hidden ? thumb_notice_toggle_timer_handler : thumb_notice_blink_timer_handler);
}

namespace {

// ---- The record ----
int on_message(uint32_t word) {
  if (!(self().flags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  if (self().state & PRIVATE_WAITING) {
    thumb_deletes_waiting(g_del, word, redraw_after_delete);
    return 0;
  }
  if (app_dialog* d = open_dialog()) {
    if (app_dialog_on_message(d, word) == 0) return 0;
  }
  bool keys = ready() && !busy() && usable_list();
  switch (word) {
    case KEY_UP:
      if (keys) thumb_cursor_up();
      return 0;
    case KEY_DOWN:
      if (keys && page()->pages >= 1) thumb_cursor_down();
      return 0;
    case KEY_LEFT:
    case KEY_RIGHT:
      // An empty list gives the tab row the focus: these keys move along it to another list (the
      // panel has no tabs' key, so a card of photos opened on the movies reaches its photos so).
      if (!keys && !(ready() && !busy() && card_usable() && page() && page()->tab_focus)) return 0;
      word == KEY_LEFT ? thumb_cursor_left() : thumb_cursor_right();
      app_thumb_update_lock_icons();
      return 0;
    // The panel's record key is the OK.
    case KEY_OPEN:
    case RELEASE + 0x0c:
      if (keys) thumb_open_current();
      return 0;
    case KEY_DELETE_A:
    case KEY_DELETE_B:
      if (ready()) thumb_deletes_ask(g_del, usable_list());
      return 0;
    case KEY_LOCK:
      if (!open_dialog() && cur_kind() != THUMB_KIND_PHOTO && usable_list()) toggle_lock();
      return 0;
    case KEY_KINDS:
      if (open_dialog()) close_dialog();
      status_set(S_PLAY_RETURN_MODE, cur_kind() == THUMB_KIND_PHOTO ? THUMB_KIND_MOVIE : THUMB_KIND_PHOTO);
      thumb_tabs_init_all();
      thumb_page_open(cur_kind());
      gfx(UPDATE, 0, 0);
      return 0;
    default: thumb_view_word(self(), word); return 0;
  }
}

int start() {
  app_record& r = self();
  if (thumb_view_enter(r, nullptr)) {
    thumb_tabs_init_all();
    thumb_view_draw();
  }
  show(OBJ_BATTERY);
  app_timer_register(1, app_battery_timer_handler);
  gfx(UPDATE, 0, 0);
  return 0;
}

int stop() {
  app_timer_unregister(1, app_battery_timer_handler);
  thumb_view_leave(self(), PRIVATE_DIALOGS);
  return 0;
}

}   // namespace

void thumb_view_leave(app_record& r, uint32_t dialogs) {
  gfx(HIDE_ALL, 0, 0);
  app_device().reset_layout();
  stop_notice();
  if (r.flags & APP_IDLE) return;
  if (r.state & dialogs) app_dialog_close();
  r.flags &= ~APP_NO_SWITCH;
  r.state &= ~dialogs;
  app_player_control(OP_STOP_THUMBNAILS, 0);
}

void thumb_dialog_open(app_record& r, app_dialog& d, uint32_t bit, uint32_t dialogs) {
  d.current = d.selected = 2;
  r.flags |= APP_NO_SWITCH;
  r.state = (r.state & ~dialogs) | bit;
  app_dialog_open(&d);
}

int thumb_dialog_close(app_record& r, uint32_t dialogs) {
  app_dialog_close();
  r.flags &= ~APP_NO_SWITCH;
  r.state &= ~dialogs;
  gfx(UPDATE, 0, 0);
  return 0;
}

namespace {
// The wait box whose dots timer 3 steps: the current view's (one view is current at a time).
app_wait_box* g_dots;
void wait_dots(int why) {
  if (why == APP_TIMER_TICK && g_dots) app_wait_box_step(g_dots);
}
}   // namespace

void thumb_deletes_init(thumb_deletes& d, int id, const thumb_delete_bits& bits, const thumb_delete_handlers& h,
                        uint32_t button_text) {
  d.id = id;
  d.bits = bits;
  d.all = {STR_ALL, h.ask_all};
  d.yes_one = {STR_YES, h.yes_one};
  d.yes_all = {STR_YES, h.yes_all};
  d.no = {STR_NO, h.close};
  d.button = {button_text, h.close};
  d.ask_one = {3, STR_DELETE_ONE, 3, 2, 2, {&d.all, &d.yes_one, &d.no}};
  d.ask_all = {2, STR_DELETE_ALL, 2, 2, 2, {&d.yes_all, &app_dialog_spacer, &d.no}};
  d.result = {1, STR_DELETE_FAILED, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &d.button}};
  d.wait = {STR_DELETING, 9, 0, 0, 0, {&app_dialog_spacer, nullptr, nullptr}};
  d.total = d.remaining = 0;
}

app_dialog* thumb_deletes_open(thumb_deletes& d) {
  uint32_t s = app_table[d.id]->state;
  return s & d.bits.ask_one ? &d.ask_one : s & d.bits.ask_all ? &d.ask_all : s & d.bits.result ? &d.result : nullptr;
}

void thumb_deletes_ask(thumb_deletes& d, bool usable_list) {
  if (status_get(S_CARD_WRITE_PROTECTED) != 0) {
    notice(NOTICE_CARD_PROTECTED, thumb_notice_blink_timer_handler);
    return;
  }
  if (usable_list && app_table[d.id]->child == 0 && !thumb_deletes_open(d)) thumb_deletes_show(d, d.ask_one);
}

int thumb_deletes_ask_all(thumb_deletes& d) {
  app_dialog_close();
  thumb_deletes_show(d, d.ask_all);
  return 0;
}

void thumb_deletes_show(thumb_deletes& d, app_dialog& box) {
  uint32_t bit = &box == &d.ask_one ? d.bits.ask_one : &box == &d.ask_all ? d.bits.ask_all : d.bits.result;
  thumb_dialog_open(*app_table[d.id], box, bit, d.bits.dialogs);
  gfx(UPDATE, 0, 0);
}

void thumb_deletes_result(thumb_deletes& d, uint32_t title) {
  app_dialog_close();
  d.result.title = title;
  thumb_deletes_show(d, d.result);
}

void thumb_deletes_wait_open(thumb_deletes& d, int total) {
  app_record& r = *app_table[d.id];
  app_dialog_close();
  d.total = d.remaining = total;
  r.flags |= d.bits.wait_flags;
  r.state = (r.state & ~d.bits.dialogs) | d.bits.wait;
  app_wait_box_open(&d.wait);
  g_dots = &d.wait;
  app_timer_register(3, wait_dots);
}

void thumb_deletes_wait_close(thumb_deletes& d) {
  app_record& r = *app_table[d.id];
  app_timer_unregister(3, wait_dots);
  app_wait_box_close(&d.wait);
  r.flags &= ~d.bits.wait_flags;
  r.state &= ~d.bits.wait;
}

void thumb_deletes_waiting(thumb_deletes& d, uint32_t word, void (*redraw)()) {
  if (word == OP_DONE) {
    d.remaining--;
    app_show_delete_progress(d.total - d.remaining, d.total);
    if (d.remaining <= 0) {
      thumb_deletes_wait_close(d);
      app_process_pending_events();
      if (app_table[d.id]->flags & APP_IDLE) redraw();
    }
  } else if (word == OP_FAILED) {
    thumb_deletes_wait_close(d);
    thumb_deletes_result(d, STR_DELETE_FAILED);
  } else if (word == CARD_LOST_IN_IO || word == CARD_REMOVED) {
    thumb_deletes_wait_close(d);
  }
  gfx(UPDATE, 0, 0);
}

thumb_page* thumb_page_of(int32_t kind) { return kind >= 0 && kind < THUMB_KINDS ? &g_pages[kind] : nullptr; }
thumb_page* thumb_current_page() { return thumb_page_of(cur_kind()); }

int thumb_page_count(int32_t kind) {
  thumb_page* p = thumb_page_of(kind);
  if (!p || !card_usable() || status_get(S_STORAGE_STATE) < 2) return -1;
  int32_t n = VRTYPES[kind] >= 0           ? QMP_dmf_get_file_amount(VRTYPES[kind])
              : kind == THUMB_KIND_ENTRIES ? QMP_plist_cmd02e()
                                           : 0;
  if (VRTYPES[kind] >= 0) p->vrtype = uint8_t(VRTYPES[kind]);
  if (kind == THUMB_KIND_ENTRIES) p->vrtype = VRTYPE_ENTRIES;
  if (n > 0) {
    p->total = n;
    p->enabled = 1;
    if (n != p->last_total) p->changed = 1;
    p->last_total = n;
  } else {
    p->total = 0;
  }
  p->pages = (p->total + THUMB_CELLS - 1) / THUMB_CELLS;
  return p->total;
}

void thumb_page_layout() {
  thumb_page* p = page();
  if (!p) return;
  if (p->cursor >= p->total) p->cursor = p->total - 1;
  if (p->cursor < 0) p->cursor = 0;
  p->page = p->cursor / THUMB_CELLS;
  p->page_first = p->page * THUMB_CELLS;
  int32_t left = p->total - p->page_first;
  p->page_count = left < THUMB_CELLS ? (left > 0 ? left : 0) : THUMB_CELLS;
  p->page_last = p->page_first + (p->page_count > 0 ? p->page_count - 1 : 0);
  p->first_cell = int32_t(THUMB_OBJ_FIRST_CELL);
  p->last_cell = p->page_count + int32_t(THUMB_OBJ_FIRST_CELL) - 1;
}

void thumb_page_fill() {
  thumb_page* p = page();
  if (!p) return;
  thumb_page_layout();
  memset(p->paths, 0, sizeof p->paths);
  for (int k = 0; k < THUMB_CELLS; k++) p->file_ids[k] = p->plist_ids[k] = 0;
  for (int k = 0; k < p->page_count; k++)
    entry_at(*p, p->page_first + k, p->paths[k], entries(*p) ? &p->plist_ids[k] : &p->file_ids[k]);
  // The list's current entry back on the cursor's.
  if (p->page_count <= 0) return;
  if (entries(*p))
    QMP_plist_cmd01d(p->cursor);
  else
    QMP_dmf_set_cur_file(p->vrtype, p->paths[cell_of(*p)]);
}

int thumb_page_open(int32_t kind) {
  thumb_page* p = thumb_page_of(kind);
  if (!p || !card_usable()) return -1;
  thumb_page_count(kind);
  thumb_set_title(kind);
  if (p->total <= 0) {
    gfx(HIDE_ALL, 0, 0);
    thumb_tabs_layout();
    thumb_set_title(kind);
    app_player_control(OP_STOP_THUMBNAILS, 0);
    show_no_files(*p);
    return -1;
  }
  hide(THUMB_OBJ_NOTICE);
  app_device().reset_layout();
  if (entries(*p)) {
    // The page's cursor where it was left (the playlist's player keeps it on the entry it plays),
    // within the entries the playlist now has.
    if (p->cursor >= p->total) p->cursor = p->total - 1;
  } else {
    char16_t cur[THUMB_NAME] = {};
    p->cursor =
        QMP_dmf_get_cur_file(p->vrtype, cur, THUMB_NAME) >= 0 && cur[0] ? QMP_dmf_get_file_pos(p->vrtype, cur) : 0;
  }
  if (p->cursor < 0) p->cursor = 0;
  p->changed = 0;
  thumb_page_fill();
  thumb_page_draw();
  thumb_draw_thumbnails();
  thumb_make_current();
  app_thumb_update_lock_icons();
  return 0;
}

int thumb_page_draw() {
  thumb_page* p = page();
  if (!card_usable()) {
    app_check_card_status();
    return -1;
  }
  if (!p || p->total <= 0 || status_get(S_STORAGE_STATE) < 2) {
    if (p) show_no_files(*p);
    return -1;
  }
  thumb_page_layout();
  set_cell_colours(*p);
  p->hl_cell = p->prev_hl_cell = int32_t(THUMB_OBJ_FIRST_CELL) + cell_of(*p);
  return 0;
}

int thumb_draw_thumbnails() {
  thumb_page* p = page();
  const app_device_ops& d = app_device();
  if (!p || !d.play_open || p->page_count <= 0) return -1;
  app_current()->flags |= APP_BUSY;
  for (int k = 0; k < p->page_count; k++) {
    const char16_t* path = p->paths[k];
    app_media_info info{};
    bool ok = app_get_media_info(path, &info) == 0;
    uint32_t turn = 0;
    if (ok && info.media_type == 1) ok = app_check_video_playable({info.width, info.frame_rate, info.cavlc}) == 0;
    if (ok && info.media_type == 2) turn = rotation_of(info.orientation);
    if (!ok) {
      printk("thumbnail: %d shows the invalid picture", k);
      d.play_open(u"Z:\\invalid.jpg", p->page_count);
      continue;
    }
    d.play_open(path, int32_t(uint32_t(p->page_count) | turn));
  }
  return 0;
}

int thumb_make_current() {
  thumb_page* p = page();
  if (!p || p->page_count <= 0) return 0;
  int32_t c = cell_of(*p);
  if (c < 0 || c >= p->page_count || !p->paths[c][0]) return 0;
  if (entries(*p))
    QMP_plist_cmd01d(p->cursor);
  else
    QMP_dmf_set_cur_file(p->vrtype, p->paths[c]);
  // The name without its folder, which every entry of the list shares.
  const char16_t* name = p->paths[c];
  for (const char16_t* q = name; *q; q++)
    if (*q == u'\\') name = q + 1;
  app_device().set_string(pref_get(P_LANGUAGE), STR_FILE_NAME, name);
  gfx(TEXT, THUMB_OBJ_FILE_NAME, STR_FILE_NAME);
  show(THUMB_OBJ_FILE_NAME);
  return 0;
}

void thumb_recolor() {
  thumb_page* p = page();
  if (!p) return;
  uint32_t now = THUMB_OBJ_FIRST_CELL + uint32_t(cell_of(*p));
  if (p->hl_cell > 0 && uint32_t(p->hl_cell) != now && p->hl_cell <= p->last_cell)
    colour(uint32_t(p->hl_cell), THUMB_COLOUR_FILLED);
  p->prev_hl_cell = p->hl_cell;
  p->hl_cell = int32_t(now);
  colour(now, p->tab_focus ? THUMB_COLOUR_FILLED : THUMB_COLOUR_HIGHLIGHT);
}

void thumb_cursor_down() {
  thumb_page* p = page();
  if (!p) return;
  if (p->tab_focus) {
    p->tab_focus = 0;
    thumb_tabs_layout();
    end_move();
    return;
  }
  if (p->hl_cell + 3 > p->last_cell) {
    // Off the page's last row: the last cell, then a step on from it.
    p->cursor = p->page_last;
    end_move();
    hmsg_post(KEY_RIGHT);
    return;
  }
  p->cursor += 3;
  if (p->cursor >= p->total) p->cursor = 0;
  end_move();
}

void thumb_cursor_up() {
  thumb_page* p = page();
  if (!p) return;
  if (p->hl_cell - 3 < p->first_cell) {
    p->cursor = p->page_first;
    end_move();
    hmsg_post(KEY_LEFT);
    return;
  }
  p->cursor -= 3;
  if (p->cursor < 0) p->cursor = p->total - 1;
  end_move();
}

namespace {
void step(int direction) {
  thumb_page* p = page();
  if (!p) return;
  if (p->tab_focus) {
    switch_kind(direction);
    return;
  }
  int32_t old_page = p->page;
  p->cursor += direction;
  if (p->cursor < 0) p->cursor = p->total - 1;
  if (p->cursor >= p->total) p->cursor = 0;
  thumb_page_layout();
  if (p->page != old_page) turn_page(*p);
  end_move();
}
}   // namespace

void thumb_cursor_left() { step(-1); }
void thumb_cursor_right() { step(1); }

void thumb_tabs_layout() {
  uint32_t o = THUMB_OBJ_FIRST_TAB;
  int32_t kind = cur_kind();
  for (int k = 0; k < THUMB_KINDS; k++) {
    thumb_page& p = g_pages[k];
    p.tab_object = 0;
    if (!p.enabled) continue;
    p.tab_object = int32_t(o);
    int32_t bmp = k != kind ? p.tab_bitmap_normal : p.tab_focus ? p.tab_bitmap_focus : p.tab_bitmap_grid;
    gfx(BITMAP, o, uintptr_t(bmp));
    show(o++);
  }
  if (kind == 0xff || kind < 0 || kind >= THUMB_KINDS || !g_pages[kind].enabled) {
    int32_t last = -1;
    for (int k = 0; k < THUMB_KINDS; k++)
      if (g_pages[k].enabled) last = k;
    if (last >= 0 && (kind == 0xff || kind != 4)) status_set(S_PLAY_RETURN_MODE, uint32_t(last));
    if (last >= 0 && kind == 4) status_set(S_PLAY_RETURN_MODE, 0);
  }
}

namespace {
// The tabs of the kinds offered (an empty list's tab too: it shows "NO FILES"), each counted.
void tabs_init(std::initializer_list<int32_t> kinds) {
  for (thumb_page& p : g_pages) p.enabled = 0;
  if (thumb_page* p = page()) p->tab_focus = 0;
  for (int32_t k : kinds) {
    thumb_page_count(k);
    g_pages[k].enabled = 1;
  }
  thumb_tabs_layout();
}
}   // namespace

void thumb_tabs_init_all() { tabs_init({THUMB_KIND_PHOTO, THUMB_KIND_MOVIE}); }
void thumb_tabs_init_movie() { tabs_init({THUMB_KIND_MOVIE}); }
void thumb_tabs_init_playlist() { tabs_init({THUMB_KIND_ENTRIES}); }

void thumb_set_title(int32_t kind) {
  if (kind == THUMB_KIND_ENTRIES) {
    // "Playlist " and the playlist's number: the four characters before its extension.
    char16_t name[PLIST_NAME] = {}, title[16] = u"Playlist ";
    if (QMP_plist_cmd012(w(name)) == 0) {
      int dot = -1, n = 0;
      for (; n < PLIST_NAME && name[n]; n++)
        if (name[n] == u'.') dot = n;
      if (dot < 0) dot = n;
      for (int k = 0; k < 4 && dot - 4 + k >= 0; k++) title[9 + k] = name[dot - 4 + k];
    }
    app_device().set_string(pref_get(P_LANGUAGE), STR_PLAYLIST_TITLE, title);
  }
  gfx(TEXT, THUMB_OBJ_TITLE, kind >= 0 && kind < THUMB_KINDS ? TITLES[kind] : STR_BLANK);
  show(THUMB_OBJ_TITLE);
}

int thumb_open_current() {
  thumb_page* p = page();
  if (!p || p->page_count <= 0) return 0;
  const char16_t* path = p->paths[cell_of(*p)];
  app_media_info info{};
  if (!path[0] || app_get_media_info(path, &info) != 0) return 0;
  if (info.media_type == 1) {
    if (app_check_video_playable({info.width, info.frame_rate, info.cavlc}) != 0) return 0;
    if (entries(*p))
      app_current()->switch_to(status_get(S_EDIT_ACTION) == 0xff ? APP_SIMPLE_VIDEO_PLAYER : APP_EDITOR_CUT);
    else
      app_current()->switch_to(APP_VIDEO_PLAYER);
  } else if (info.media_type == 2) {
    app_current()->switch_to(APP_IMAGE_PLAYER);
  }
  return 0;
}

void app_thumb_update_lock_icons() {
  for (int k = 0; k < THUMB_CELLS; k++) hide(THUMB_OBJ_FIRST_LOCK + uint32_t(k));
  thumb_page* p = page();
  if (!p) return;
  for (int k = 0; k < p->page_count; k++)
    if (p->paths[k][0] && locked(*p, p->paths[k])) show(THUMB_OBJ_FIRST_LOCK + uint32_t(k));
}

void thumb_notice_blink_timer_handler(int why) {
  if (why == APP_TIMER_REMOVED) {
    g_blink_ticks = 0;
    hide(THUMB_OBJ_NOTICE);
    // Run out over an empty list: its "NO FILES" again, steadily.
    thumb_page* p = page();
    const app_record& r = *app_current();
    if ((r.flags & APP_IDLE) && p && p->total <= 0 && card_usable() && r.child == 0) {
      gfx(TEXT, THUMB_OBJ_NOTICE, STR_NO_FILES);
      show(THUMB_OBJ_NOTICE);
    }
    return;
  }
  if (app_current()->child != 0) return;
  if (++g_blink_ticks % 2 == 0) {
    show(THUMB_OBJ_NOTICE);
    return;
  }
  hide(THUMB_OBJ_NOTICE);
  if (g_blink_ticks > 4) app_timer_unregister(2, thumb_notice_blink_timer_handler);
}

void thumb_notice_toggle_timer_handler(int why) {
  if (why == APP_TIMER_REMOVED) {
    g_blink_ticks = 0;
    hide(THUMB_OBJ_NOTICE);
    return;
  }
  ++g_blink_ticks % 2 ? hide(THUMB_OBJ_NOTICE) : show(THUMB_OBJ_NOTICE);
}

void app_thumb_view_install() {
  app_record& r = self();
  r.on_message = on_message;
  r.start = start;
  r.stop = stop;
  thumb_deletes_init(
      g_del, SELF,
      {PRIVATE_ASK_ONE, PRIVATE_ASK_ALL, PRIVATE_RESULT, PRIVATE_WAITING, PRIVATE_DIALOGS, APP_BUSY | APP_NO_SWITCH},
      {ask_all, delete_one, delete_all, close_dialog}, STR_OK);
  thumb_view_reset();
}

void thumb_view_reset() {
  memset(g_pages, 0, sizeof g_pages);
  for (int k = 0; k < THUMB_KINDS; k++) {
    thumb_page& p = g_pages[k];
    p.kind = k;
    p.tab_bitmap_normal = TAB_BITMAPS[k][0];
    p.tab_bitmap_grid = TAB_BITMAPS[k][1];
    p.tab_bitmap_focus = TAB_BITMAPS[k][2];
    p.vrtype = uint8_t(VRTYPES[k] < 0 ? 0 : VRTYPES[k]);
  }
}
