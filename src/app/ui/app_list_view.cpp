// The list view of the music and sound lists. Each list is reached through a cursor (its current
// file, the one before and after it, wrapping at the ends, and making a page's file current); a page
// is always filled by walking that cursor, so the page holds what the list holds around the current
// file. The drawing is one graphics command a call, as everywhere in the application.
#include "app_list_view.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/screens/app_audio_list.h"
#include "src/app/screens/app_list_page.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_eng_items.h"
#include "src/app/ui/app_fs.h"
#include "src/app/ui/app_osd_text.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BIND = 0xB5000010u, HIDE_ALL = 0xB5000014u;
constexpr int32_t SOUNDS = 1;   // the media-file manager's kind of the sound recordings
constexpr uint32_t STR_HEADER_SOUND = 390, STR_HEADER_AUDIO = 391, STR_PAGES = 33, STR_FILE_NAME = 31;
constexpr uint32_t OBJ_NAME_LINE_A = 68, OBJ_NAME_LINE_B = 93;
// Colours: a row's name and time, the highlighted name, and a row past the last file (the key colour).
constexpr uint32_t NORMAL_FG = 1, NORMAL_BG = 2, HIGH_FG = 1, HIGH_BG = 6, NONE = 255;
constexpr app_field S_PLAY_ACTION_FIELD{0x1c, 1}, S_PLAY_ACTION2_FIELD{0x1d, 1};
constexpr uint32_t SOUND_PLAYER_MUSIC = 26, SOUND_PLAYER_SOUNDS = 24;

app_list_view g_view;
// Entries are zero past their text over the whole 64 characters, because selected() compares
// complete entries and not just up to the terminator.
char16_t g_selection[APP_LIST_SELECTION][APP_LIST_NAME];
int g_selected;

void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
void show(uint32_t o) { gfx(SHOW, 0, o); }
void hide(uint32_t o) { gfx(HIDE, 0, o); }
// Binding takes the object first and the string second; showing and hiding pass the object in the
// second place with a zero before it.
void bind(uint32_t o, uint32_t s) { gfx(BIND, o, s); }

// ---- The cursors ----
struct list_cursor {
  int (*count)();
  // The current file and its index: 0, or -1 when there is none.
  int (*current)(char16_t* out, int32_t* index);
  // A step moves the list's own current file as well as reporting it, so repeated calls walk the
  // list. Whoever walks must put the cursor back on the highlighted file afterwards, which
  // app_thumb_make_current() does.
  int (*step)(char16_t* out, int direction);   // the file before (-1) or after (1), wrapping
  // Both arguments must name the same file: the music list goes by the index alone, the sound
  // recordings by the path alone.
  int (*make_current)(int32_t index, const char16_t* path);
};

// The sound recordings: the media-file manager's kind 1.
int sounds_count() { return QMP_dmf_get_file_amount(SOUNDS); }
int sounds_current(char16_t* out, int32_t* index) {
  // An empty name counts as no current file, even when the manager reports success.
  if (QMP_dmf_get_cur_file(SOUNDS, out, APP_LIST_NAME) < 0 || !out[0]) return -1;
  *index = QMP_dmf_get_file_pos(SOUNDS, out);
  return *index < 0 ? -1 : 0;
}
int sounds_step(char16_t* out, int direction) {
  int r = direction < 0 ? QMP_dmf_get_prev_file(SOUNDS, out, APP_LIST_NAME)
                        : QMP_dmf_get_next_file(SOUNDS, out, APP_LIST_NAME);
  return r < 0 || !out[0] ? -1 : 0;
}
int sounds_make_current(int32_t, const char16_t* path) { return QMP_dmf_set_cur_file(SOUNDS, path); }
constexpr list_cursor SOUND_CURSOR = {sounds_count, sounds_current, sounds_step, sounds_make_current};

// The music list: the sound files of the AUDIO folder (its count clamps the current index).
int music_count() { return audio_list_count(); }
int music_current(char16_t* out, int32_t* index) {
  // The index is read only after the file was obtained, so on failure the caller's index stays
  // untouched.
  if (audio_list_get_cur(out) != 0) return -1;
  *index = audio_list_cur_index();
  return 0;
}
int music_step(char16_t* out, int direction) {
  return (direction < 0 ? audio_list_prev(out) : audio_list_next(out)) == 0 ? 0 : -1;
}
int music_make_current(int32_t index, const char16_t*) {
  audio_list_set_cur(index);
  return 0;
}
constexpr list_cursor MUSIC_CURSOR = {music_count, music_current, music_step, music_make_current};

// The list whose files the current application shows: its own, or for the list page the list it was
// opened from.
int listed() {
  int app = app_current_id();
  if (app != APP_LIST_PAGE) return app;
  return app_current()->previous == APP_SOUND_LIST ? APP_SOUND_LIST : APP_MUSIC_LIST;
}
// Null for an application that is neither list nor list page; callers test for it before they use
// the cursor.
const list_cursor* cursor() {
  int app = listed();
  return app == APP_SOUND_LIST ? &SOUND_CURSOR : app == APP_MUSIC_LIST ? &MUSIC_CURSOR : nullptr;
}

// Puts a path into a slot, cleared first and cut to 63 characters, so the slot stays terminated
// and zero-padded as the comparison in selected() needs. A null path leaves it empty. The id is
// that of the manager's current file, not looked up from the path, so this must run while the
// cursor still stands on the file being stored.
void put_slot(int slot, const char16_t* path) {
  char16_t* s = g_view.names[slot];
  memset(s, 0, sizeof g_view.names[slot]);
  for (int k = 0; path && path[k] && k < APP_LIST_NAME - 1; k++) s[k] = path[k];
  g_view.ids[slot] = listed() == APP_SOUND_LIST ? QMP_dmf_get_cur_id(SOUNDS) : 0;
}
// Empties the slots from 'from' through the sixth, so that a short page shows no names or ids left
// from a fuller one.
void clear_slots(int from) {
  for (int s = from; s < APP_LIST_SLOTS; s++) {
    memset(g_view.names[s], 0, sizeof g_view.names[s]);
    g_view.ids[s] = 0;
  }
}
// The next file (or the one before) into a slot.
void step_into(const list_cursor* c, int slot, int direction) {
  // When the cursor cannot step, the slot keeps what it held before.
  char16_t path[APP_LIST_NAME] = {};
  if (c->step(path, direction) == 0) put_slot(slot, path);
}
void make_slot_current(const list_cursor* c, int32_t index, int slot) { c->make_current(index, g_view.names[slot]); }

// Fill around the current file: previous files below its row, then next files from the page's first.
void fill_around(const list_cursor* c, const char16_t* current) {
  // With 12 files and index 7 the page is 5 to 9 and the row is 2. Slot 2 takes file 7, stepping
  // back puts 6 and 5 into slots 1 and 0, and from file 5 the forward walk writes 6 to 9 into
  // slots 1 to 4. The cursor ends on file 9, not on 7.
  app_list_view_compute_pages();
  int row = g_view.index % APP_LIST_ROWS;
  put_slot(row, current);
  for (int s = row - 1; s >= 0; s--) step_into(c, s, -1);
  // In row 0 nothing was stepped back, so the cursor already stands on the page's first file.
  if (row > 0) make_slot_current(c, g_view.first, 0);
  for (int s = 1; s < g_view.rows; s++) step_into(c, s, 1);
  clear_slots(g_view.rows);
}
// The second filling after a change of the count: the current file into the page's last row.
void fill_backwards(const list_cursor* c, const char16_t* current, int32_t index) {
  // The first filling left the cursor where its walk ended; the walk back has to start from the
  // current file.
  c->make_current(index, current);
  int last = g_view.rows - 1;
  put_slot(last, current);
  for (int s = last - 1; s >= 0; s--) step_into(c, s, -1);
  clear_slots(g_view.rows);
}

// Colours name and time together. The highlight is drawn on the name alone, so it does not go
// through here.
void colour_row(int r, uint32_t fg, uint32_t bg) {
  app_set_colour(APP_LIST_OBJ_NAME + uint32_t(r), fg, bg);
  app_set_colour(APP_LIST_OBJ_TIME + uint32_t(r), fg, bg);
}

bool read_only(const char16_t* path) {
  app_fs_status st{};
  // An empty slot or a file whose status cannot be read counts as not read-only, and so gets the
  // blank mark.
  return path[0] && app_fs_stat(path, &st) >= 0 && (st.attr & FF_ATTR_RDONLY);
}
void bind_mark(int r) {
  bind(APP_LIST_OBJ_MARK + uint32_t(r),
       read_only(g_view.names[r]) ? APP_LIST_STR_MARK + uint32_t(r) : APP_LIST_STR_BLANK);
}
// Compares all 64 characters, so 'path' must be a full zero-padded slot such as those of
// g_view.names; a shorter buffer would be read past its end.
bool selected(const char16_t* path) {
  if (!path[0]) return false;
  for (int k = 0; k < g_selected; k++)
    if (g_selection[k][0] && !memcmp(g_selection[k], path, sizeof g_selection[k])) return true;
  return false;
}

void show_count_pair(uint32_t object, int a, int b) {
  char text[32];
  snprintf(text, sizeof text, "%04d/%04d", a, b);
  app_set_osd_text(STR_PAGES, object, text);
}
// The current file's name, whole, on the file-name lines.
void show_file_name() {
  char16_t path[APP_LIST_NAME] = {};
  int32_t index = 0;
  const list_cursor* c = cursor();
  bool ok = c && c->current(path, &index) == 0;
  // The three name lines share this one string. It is set for the language in use before they are
  // bound to it; without a current file they are bound to the blank string instead.
  if (ok) app_device().set_string(pref_get(P_LANGUAGE), STR_FILE_NAME, path);
  for (uint32_t o : {OBJ_NAME_LINE_A, APP_LIST_OBJ_FILE_NAME, OBJ_NAME_LINE_B})
    bind(o, ok ? STR_FILE_NAME : APP_LIST_STR_BLANK);
}

bool empty() { return g_view.count <= 0; }
// Moves the highlight by 'step' rows; false when it leaves the page.
bool highlight_by(int step) {
  // Works on object numbers, not rows. With five rows the names are 94 to 98: a step down from 98
  // gives 99 and false, and the caller must then replace the highlight. The old object is kept in
  // 'previous' for app_list_view_move_highlight() to uncolour.
  g_view.previous = g_view.highlighted;
  int h = int(g_view.highlighted) + step;
  g_view.highlighted = uint32_t(h);
  return h >= int(g_view.top) && h <= int(g_view.bottom);
}

}   // namespace

const app_list_view& app_list() { return g_view; }

// Derives the page from 'index' and 'count', which must be set first. With 12 files and index 11:
// page 2, first 10, rows 2, last 11. An empty list at index 0 gives no rows and last -1.
void app_list_view_compute_pages() {
  g_view.page = g_view.index / APP_LIST_ROWS;
  g_view.first = g_view.page * APP_LIST_ROWS;
  int32_t left = g_view.count - g_view.first;
  g_view.rows = left < APP_LIST_ROWS ? left : APP_LIST_ROWS;
  g_view.last = g_view.first + g_view.rows - 1;
}

int app_list_view_refresh() {
  if (status_get(S_ACTIVE_SLOT) == 0 || status_get(S_CARD_STATE) == 0) return -1;
  const list_cursor* c = cursor();
  // Without a cursor the count is 0, so the empty-list return below is taken before 'c' is used
  // again.
  int counted = c ? c->count() : 0;
  if (counted > 0) {
    g_view.count = counted;
    if (counted != g_view.known_count) {
      g_view.known_count = counted;
      g_view.refill = 1;
    }
  } else {
    g_view.count = 0;
  }
  // A partly filled page counts as one: 12 files give 3 pages, 10 give 2.
  g_view.pages = g_view.count / APP_LIST_ROWS + (g_view.count > 0 && g_view.count % APP_LIST_ROWS ? 1 : 0);
  // The list page is neither list here, so it gets a blank header, although its files come from
  // the list it was opened from.
  int app = app_current_id();
  uint32_t header = app == APP_MUSIC_LIST   ? STR_HEADER_AUDIO
                    : app == APP_SOUND_LIST ? STR_HEADER_SOUND
                                            : APP_LIST_STR_BLANK;
  bind(APP_LIST_OBJ_HEADER, header);
  show(APP_LIST_OBJ_HEADER);
  if (g_view.count == 0) {
    gfx(HIDE_ALL, 0, 0);
    // Hiding everything took the header away too, so it is bound and shown again beside the
    // notice.
    bind(APP_LIST_OBJ_HEADER, header);
    show(APP_LIST_OBJ_HEADER);
    bind(APP_LIST_OBJ_NOTICE, APP_LIST_STR_NO_FILES);
    show(APP_LIST_OBJ_NOTICE);
    return -1;
  }
  bind(APP_LIST_OBJ_NOTICE, APP_LIST_STR_BLANK);
  hide(APP_LIST_OBJ_NOTICE);
  app_player_control(0x130, 0);
  char16_t current[APP_LIST_NAME] = {};
  int32_t index = 0;
  if (c->current(current, &index) < 0) return -1;
  // The cursor's index may lie past the end of a shortened list; it is held to the last file.
  g_view.index = index < g_view.count ? index : g_view.count - 1;
  fill_around(c, current);
  // After a change of the count the page is filled once more from its last row back. That row holds
  // the current file only when it is the page's last; elsewhere the second filling would put another
  // file under the highlight and make it current, so it is left out there.
  if (g_view.refill) {
    g_view.refill = 0;
    if (g_view.index == g_view.last) fill_backwards(c, current, g_view.index);
  }
  app_list_view_redraw();
  // Filling left the cursor at an end of the page; this returns it to the highlighted file.
  app_thumb_make_current();
  if (g_view.previous == 0) g_view.previous = APP_LIST_OBJ_NAME;
  g_view.highlighted = g_view.previous;
  return 0;
}

int app_list_view_redraw() {
  // Objects 94 to 111 are the names, times and marks, six of each.
  for (uint32_t o = APP_LIST_OBJ_NAME; o <= 111; o++) hide(o);
  int app = listed();
  if (app == APP_MUSIC_LIST || app == APP_SOUND_LIST)
    for (int r = 0; r < g_view.rows && r < APP_LIST_ROWS; r++) {
      app_media_info info{};
      // A file that cannot be read still gets its row: the failure goes to the time display as -1,
      // with a duration of 0. Otherwise milliseconds are cut to whole seconds, so 61999 gives 61.
      int ok = app_get_media_info(g_view.names[r], &info);
      colour_row(r, NORMAL_FG, NORMAL_BG);
      app_set_short_name(uint32_t(r), g_view.names[r]);
      app_set_clip_time(ok < 0 ? -1 : 0, uint32_t(r), int32_t(info.duration_ms / 1000));
    }
  app_list_view_draw_page();
  status_set(S_PENDING_APP, 0);
  return 0;
}

int app_list_view_draw_page() {
  g_view.page = g_view.index / APP_LIST_ROWS;
  if (g_view.page < 0 || empty()) {
    bind(APP_LIST_OBJ_NOTICE, APP_LIST_STR_NO_FILES);
    show(APP_LIST_OBJ_NOTICE);
    return -1;
  }
  app_list_view_compute_pages();
  g_view.top = APP_LIST_OBJ_NAME;
  // Two rows give 95, the second name. Stepping below this object leaves the page, even when the
  // page has fewer than five rows.
  g_view.bottom = APP_LIST_OBJ_NAME - 1 + uint32_t(g_view.rows);
  int h = g_view.index - g_view.first;
  for (int r = 0; r < APP_LIST_ROWS; r++) {
    if (r < g_view.rows) {
      // Only the name is set here; the time keeps the normal colours that the redraw gave it.
      if (r == h)
        app_set_colour(APP_LIST_OBJ_NAME + uint32_t(r), HIGH_FG, HIGH_BG);
      else
        colour_row(r, NORMAL_FG, NORMAL_BG);
    } else {
      colour_row(r, NONE, NONE);
    }
    bind_mark(r);
    show(APP_LIST_OBJ_MARK + uint32_t(r));
    show(APP_LIST_OBJ_NAME + uint32_t(r));
    show(APP_LIST_OBJ_TIME + uint32_t(r));
    hide(APP_LIST_OBJ_SELECTED + uint32_t(r));
    if (selected(g_view.names[r])) show(APP_LIST_OBJ_SELECTED + uint32_t(r));
  }
  // Both are derived afresh from the index, so a highlight that a step moved off the page does not
  // outlast the drawing.
  g_view.highlighted = g_view.previous = APP_LIST_OBJ_NAME + uint32_t(h);
  show_count_pair(APP_LIST_OBJ_PAGES, g_view.page + 1, g_view.pages);
  show(APP_LIST_OBJ_PAGES);
  return 0;
}

void app_list_view_move_highlight() {
  // Within a page just two names change colour, so no file information is read again.
  if (g_view.previous == g_view.highlighted) return;
  app_set_colour(g_view.previous, NORMAL_FG, NORMAL_BG);
  app_set_colour(g_view.highlighted, HIGH_FG, HIGH_BG);
}

void app_list_fill_next_page() {
  const list_cursor* c = cursor();
  if (!c) return;
  int old_last = g_view.rows - 1 < 0 ? 0 : g_view.rows - 1;
  // The index already names a file of the new page, while first, last and rows still describe the
  // old one. The cursor must therefore be set on the old last file before the pages are computed.
  // From page 0 of 12 files it is set on file 4, and five steps bring 5 to 9; from file 11 the
  // walk wraps to 0 to 4.
  make_slot_current(c, g_view.last, old_last);
  app_list_view_compute_pages();
  for (int s = 0; s < g_view.rows; s++) step_into(c, s, 1);
  clear_slots(g_view.rows);
}

void app_list_fill_prev_page() {
  const list_cursor* c = cursor();
  if (!c) return;
  // As for the next page, the old first file is taken before the pages are computed. Slots fill
  // from the bottom up: from first file 10 they receive 9 down to 5; from file 0, wrapping in a
  // list of 12, slots 1 and 0 receive 11 and 10.
  make_slot_current(c, g_view.first, 0);
  app_list_view_compute_pages();
  for (int s = APP_LIST_ROWS - 1; s >= 0; s--)
    if (s < g_view.rows) step_into(c, s, -1);
  clear_slots(g_view.rows);
}

namespace {
// An empty list has no file to step to: the index and the highlight stay (the slot before the first
// would be read otherwise).
void step(int direction) {
  if (empty()) return;
  int32_t n = g_view.index + direction;
  // With 12 files, up from 0 goes to 11 and down from 11 goes to 0.
  g_view.index = n < 0 ? g_view.count - 1 : n > g_view.count - 1 ? 0 : n;
  if (!highlight_by(direction)) {
    // On a single page the slots already hold the whole list, so wrapping only moves the highlight
    // to the opposite end.
    if (g_view.pages <= 1) {
      g_view.highlighted = direction < 0 ? g_view.bottom : g_view.top;
    } else {
      direction < 0 ? app_list_fill_prev_page() : app_list_fill_next_page();
      app_list_view_redraw();
      app_thumb_make_current();
      return;
    }
  }
  app_list_view_move_highlight();
  app_thumb_make_current();
}
// Paging up lands on the last file of the page before, paging down on the first file of the next.
// From page 5 to 9 of 12 files, up gives index 4 and down gives 10.
void page(int direction) {
  if (empty()) return;
  g_view.previous = g_view.highlighted;
  bool up = direction < 0;
  if (up)
    g_view.index = g_view.page == 0 ? g_view.count - 1 : g_view.first - 1;
  else
    g_view.index = g_view.page == g_view.pages - 1 ? 0 : g_view.last + 1;
  g_view.highlighted = up ? g_view.top : g_view.bottom;
  up ? app_list_fill_prev_page() : app_list_fill_next_page();
  if (g_view.pages > 1) {
    app_list_view_redraw();
  } else {
    // The single page was refilled with the same files, so only the highlight moves: up wraps to
    // the last file, down to the first.
    g_view.highlighted = up ? g_view.bottom : g_view.top;
    app_list_view_move_highlight();
  }
  app_thumb_make_current();
}
}   // namespace

void app_list_view_step_up() { step(-1); }
void app_list_view_step_down() { step(1); }
void app_list_view_page_up() { page(-1); }
void app_list_view_page_down() { page(1); }

int app_thumb_make_current() {
  const list_cursor* c = cursor();
  if (!c || empty()) return 0;
  // Guards the slot access: an index outside the computed page has no slot to take a path from.
  int row = g_view.index - g_view.first;
  if (row < 0 || row >= APP_LIST_ROWS) return 0;
  make_slot_current(c, g_view.index, row);
  show_file_name();
  show(APP_LIST_OBJ_FILE_NAME);
  return 0;
}

int app_list_play_current() {
  const list_cursor* c = cursor();
  char16_t path[APP_LIST_NAME] = {};
  int32_t index = 0;
  if (!c || c->current(path, &index) < 0) return 0;
  app_media_info info{};
  int ok = app_get_media_info(path, &info);
  // Such a movie is turned down with a log line only; the caller gets 0 here as in every other
  // case.
  if (ok == 0 && info.media_type == 1 && info.cavlc && status_get(S_HD_CAPABLE) == 0) {
    printk("Not support CAVLC. Cannot playback it");
    return 0;
  }
  // Movies and images go no further: only a sound switches to a player.
  if (ok == 0 && info.media_type == 3)
    app_current()->switch_to(app_current_id() == APP_MUSIC_LIST ? SOUND_PLAYER_MUSIC : SOUND_PLAYER_SOUNDS);
  return 0;
}

void app_list_editor_header() {
  static constexpr uint32_t ACTIONS[5] = {425, 426, 427, 428, 413};
  static constexpr uint32_t ACTIONS2[3] = {438, 439, 440};
  // 0xff means not set. The first field wins over the second, a value past its table binds string
  // 0, and with both unset the header stays as it was.
  uint32_t a = status_get(S_PLAY_ACTION_FIELD);
  if (a != 0xff) {
    bind(APP_LIST_OBJ_HEADER, a < 5 ? ACTIONS[a] : 0);
    return;
  }
  uint32_t b = status_get(S_PLAY_ACTION2_FIELD);
  if (b != 0xff) bind(APP_LIST_OBJ_HEADER, b < 3 ? ACTIONS2[b] : 0);
}

int app_list_toggle_read_only() {
  if (empty()) return 0;
  int r = g_view.index % APP_LIST_ROWS;
  const char16_t* path = g_view.names[r];
  app_fs_status st{};
  if (!path[0] || app_fs_stat(path, &st) < 0) return 0;
  // Flips the one bit and writes the file's other attributes back unchanged.
  uint8_t attr = uint8_t(st.attr ^ FF_ATTR_RDONLY);
  int result = app_fs_chmod(path, attr);
  bind(APP_LIST_OBJ_MARK + uint32_t(r), (attr & FF_ATTR_RDONLY) ? APP_LIST_STR_MARK + uint32_t(r) : APP_LIST_STR_BLANK);
  return result;
}

int app_list_set_folder_read_only(int flag) {
  char16_t dir[APP_LIST_NAME] = {};
  int cut = -1;
  // Finds the last backslash in the path of the page's first file; cutting there leaves the folder
  // without a trailing separator. An empty slot or a path without a backslash ends in -1 before
  // anything is changed.
  for (int k = 0; k < APP_LIST_NAME - 1 && g_view.names[0][k]; k++) {
    dir[k] = g_view.names[0][k];
    if (dir[k] == u'\\') cut = k;
  }
  if (cut < 0) return -1;
  dir[cut] = 0;
  uint32_t count = 0;
  int r = ff_chmoddir(dir, u"*", 0x2007f, flag == 1 ? 0x2001 : 0x4001, &count);
  if (r < 0) {
    printk("ff_chmoddir failed (%d)", r);
    return -1;
  }
  // The marks are bound from the attributes read again for each file, not from the flag.
  for (int row = 0; row < g_view.rows && row < APP_LIST_ROWS; row++) bind_mark(row);
  return 0;
}

void app_list_set_selection(const char16_t* const* paths, int count) {
  // Clearing gives the zero padding that selected() needs. Paths beyond 32 are dropped, and a null
  // path still takes an entry, which matches nothing. Marks on the screen change at the next page
  // drawing.
  memset(g_selection, 0, sizeof g_selection);
  g_selected = 0;
  for (int k = 0; k < count && k < APP_LIST_SELECTION; k++, g_selected++)
    for (int c = 0; paths[k] && paths[k][c] && c < APP_LIST_NAME - 1; c++) g_selection[k][c] = paths[k][c];
}

// The result is zeroed first, so after a -1 the caller reads zeros. Each class has its own cached
// record, which is parsed through the demuxer only if that has not been done yet, and is used only
// if marked valid.
int app_get_media_info(const char16_t* path, app_media_info* out) {
  *out = {};
  const mw_format_ops_t* demux = nullptr;
  if (!path || !path[0] || !fmt_find(path, FMT_KIND_DEMUX, &demux)) return -1;
  int media = fmt_get_media_class(path);
  if (media == 3) {
    mw_sound_info_t* r = fmt_cache_lookup_sound(path);
    if (!r || (!r->parsed && fmt_get_media_info(demux, r, mw_ids.str_fio, mw_ids.str_fio) < 0) || !r->valid) return -1;
    *out = {3, r->duration_ms, 0, 0, 0, 0, 0, 0, r->sample_rate, {}, 0, 0};
    return 0;
  }
  if (media == 2) {
    mw_image_info_t* r = fmt_cache_lookup_image(path);
    if (!r || (!r->parsed && fmt_get_media_info(demux, r, mw_ids.str_fio, mw_ids.str_fio) < 0) || !r->valid) return -1;
    uint16_t iso = r->exif_present ? r->exif.iso_speed : uint16_t{0};
    *out = {2, 0, 0, r->width, r->height, 0, 0, r->orientation, 0, {}, r->orientation_pos != 0, iso};
    return 0;
  }
  if (media == 1) {
    mw_movie_info_t* r = fmt_cache_lookup(path);
    if (!r || (!r->parsed && fmt_get_media_info(demux, r, mw_ids.str_fio, mw_ids.str_fio) < 0) || !r->valid) return -1;
    // Adding half the scale rounds to the nearest: 30000 over 1001 gives 30500 / 1001 = 30, where
    // plain division would give 29. A zero scale gives rate 0 instead of a division by zero.
    uint32_t rate = r->scale ? (r->rate + r->scale / 2) / r->scale : 0;
    *out = {1,
            static_cast<uint32_t>(r->limit),
            0,
            r->width,
            r->height,
            rate,
            r->pic_per_frame == 2 ? 2u : 1u,
            0,
            0,
            {r->audio_format, r->audio_channels, r->audio_rate},
            0,
            0};
    return 0;
  }
  return -1;
}

void app_list_view_reset() {
  // The known count falls to 0 as well, so the next refresh that finds files takes it as a change
  // and asks for the second filling.
  g_view = {};
  memset(g_selection, 0, sizeof g_selection);
  g_selected = 0;
}
