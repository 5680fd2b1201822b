// The two applications that put the movies marked in the movie grid (application 0x1f) into a playlist,
// lying over that grid: 0x27 into a new playlist, 0x28 at the end of the current one. Each first
// checks that the marked movies play as one (the same picture and the same streams as the reference:
// the first marked movie, or the current playlist's last entry), then asks; YES adds them in the
// order they were marked.
#include "app_plist_pbar.h"

#include <cstring>

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_short.h"
#include "src/app/screens/app_thumb_select.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_list_view.h"
#include "src/app/ui/app_osd_text.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t KEY_BACK = 0xfffe0010u, CARD_LOST_IN_IO = 0xf0010001u, CARD_CHECKED = 0xf0020003u,
                   CARD_REMOVED = 0xf0020004u;
constexpr uint32_t HIDE = 0xB500000Du, HIDE_ALL = 0xB5000014u, HIDE_LAYER = 0xB5000015u, SHOW_LAYER = 0xB5000016u,
                   UPDATE = 0xB5000019u;
constexpr uint32_t STR_YES = 41, STR_NO = 42, STR_OK = 308, STR_ASK_NEW = 327, STR_ASK_ADD = 328, STR_RESOLUTION = 346,
                   STR_MISMATCHED = 350;
constexpr uint32_t PRIVATE_ASKING = 0x1, PRIVATE_MISMATCH = 0x800;
// The check's results: the movies fit, their pictures differ, their streams differ.
constexpr int FIT = 0, PICTURES_DIFFER = 2, STREAMS_DIFFER = 3;
constexpr int NAME_UNITS = 128;

uintptr_t w(const void* p) { return reinterpret_cast<uintptr_t>(p); }
void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }

struct pbar {
  int id;
  bool add;   // to the current playlist (else a new one)
  app_dialog ask, mismatch;
};
int yes();
int no();
int ok();
app_dialog_item g_yes{STR_YES, yes}, g_no{STR_NO, no}, g_ok{STR_OK, ok};
pbar g_new{APP_PLIST_NEW,
           false,
           {2, STR_ASK_NEW, 2, 2, 2, {&g_yes, &app_dialog_spacer, &g_no}},
           {1, STR_RESOLUTION, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_ok}}};
pbar g_add{APP_PLIST_ADD,
           true,
           {2, STR_ASK_ADD, 2, 2, 2, {&g_yes, &app_dialog_spacer, &g_no}},
           {1, STR_RESOLUTION, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_ok}}};

pbar& cur() { return app_current_id() == APP_PLIST_ADD ? g_add : g_new; }
app_record& rec(const pbar& b) { return *app_table[b.id]; }

void hide_marks() {
  for (int k = 0; k < THUMB_CELLS; k++) gfx(HIDE, 0, THUMB_OBJ_FIRST_MARK + uint32_t(k));
}
void open_mismatch(pbar& b, int result) {
  b.mismatch.title = result == STREAMS_DIFFER ? STR_MISMATCHED : STR_RESOLUTION;
  b.mismatch.current = b.mismatch.selected = 2;
  rec(b).flags |= APP_NO_SWITCH;
  rec(b).state |= PRIVATE_MISMATCH;
  app_dialog_open(&b.mismatch);
  gfx(UPDATE, 0, 0);
}
void back_to_parent(pbar& b) { rec(b).switch_to(rec(b).parent); }

// The file's extension (after its last '.').
const char16_t* extension_of(const char16_t* path) {
  const char16_t* dot = u"";
  for (const char16_t* q = path; *q; q++)
    if (*q == u'.') dot = q + 1;
  return dot;
}
bool same_text(const char16_t* a, const char16_t* b) {
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  for (; *a && *b; a++, b++)
    if (up(*a) != up(*b)) return false;
  return *a == *b;
}

// How a movie compares with the reference: its picture (size, scan, frame rate), then its streams
// (coding, sound stream, container).
int compare(const char16_t* ref, const app_media_info& r, const char16_t* path) {
  app_media_info m{};
  if (app_get_media_info(path, &m) != 0) return STREAMS_DIFFER;
  if (m.width != r.width || m.height != r.height || m.scan != r.scan || m.frame_rate != r.frame_rate)
    return PICTURES_DIFFER;
  if (m.cavlc != r.cavlc || memcmp(m.stream, r.stream, sizeof m.stream) != 0 ||
      !same_text(extension_of(path), extension_of(ref)))
    return STREAMS_DIFFER;
  return FIT;
}

// The current playlist's last entry (false for an empty playlist or none).
bool playlist_last_entry(char16_t* out) {
  char16_t name[NAME_UNITS] = {};
  out[0] = 0;
  if (QMP_plist_cmd012(w(name)) != 0 || QMP_plist_cmd027(w(name)) != 0) return false;
  int32_t index = -1;
  bool found = QMP_plist_cmd01b(w(out), NAME_UNITS, w(&index)) == 0 && out[0];
  QMP_plist_cmd028(1, 0);
  return found;
}

int check(const pbar& b) {
  const thumb_selection& sel = thumb_selection_list();
  char16_t ref[NAME_UNITS] = {};
  if (b.add) {
    if (!playlist_last_entry(ref)) return FIT;
  } else {
    for (const auto& path : sel.paths)
      if (path[0] && !ref[0]) memcpy(ref, path, sizeof path);
    if (!ref[0]) return FIT;
  }
  app_media_info r{};
  if (app_get_media_info(ref, &r) != 0) return STREAMS_DIFFER;
  for (const auto& path : sel.paths) {
    if (!path[0]) continue;
    int result = compare(ref, r, path);
    if (result != FIT) return result;
  }
  return FIT;
}

int yes() {
  pbar& b = cur();
  app_record& r = rec(b);
  app_dialog_close();
  r.state &= ~PRIVATE_ASKING;
  r.flags &= ~APP_NO_SWITCH;
  gfx(HIDE_LAYER, 0, 0);
  char16_t name[NAME_UNITS] = {};
  int got = b.add ? QMP_plist_cmd012(w(name)) : QMP_plist_cmd022(w(name));
  if (got != 0 || QMP_plist_cmd027(w(name)) != 0) {
    printk("plist: no playlist to add to");
    gfx(SHOW_LAYER, 0, 0);
    open_mismatch(b, PICTURES_DIFFER);
    return 0;
  }
  const thumb_selection& sel = thumb_selection_list();
  for (const auto& path : sel.paths) {
    if (!path[0]) continue;
    int answer = QMP_plist_cmd030(w(name), 0, w(path), 0);
    if (answer != 0) {
      // What was added stays; the playlist is closed as failed.
      QMP_plist_cmd028(1, 0);
      gfx(SHOW_LAYER, 0, 0);
      open_mismatch(b, answer == STREAMS_DIFFER ? STREAMS_DIFFER : PICTURES_DIFFER);
      return 0;
    }
  }
  QMP_plist_cmd028(0, 0);
  gfx(SHOW_LAYER, 0, 0);
  r.flags &= ~APP_BUSY;
  thumb_selection_clear();
  hide_marks();
  r.switch_to(b.add ? APP_THUMB_PLAYLIST : int(status_get(S_THUMB_APP)));
  return 0;
}
int no() {
  pbar& b = cur();
  gfx(SHOW_LAYER, 0, 0);
  app_dialog_close();
  rec(b).flags &= ~APP_NO_SWITCH;
  rec(b).state &= ~PRIVATE_ASKING;
  back_to_parent(b);
  return 0;
}
int ok() {
  pbar& b = cur();
  rec(b).state &= ~PRIVATE_MISMATCH;
  rec(b).flags &= ~APP_NO_SWITCH;
  app_dialog_close();
  back_to_parent(b);
  return 0;
}

int on_message(pbar& b, uint32_t word) {
  app_record& r = rec(b);
  if (!(r.flags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  app_table[APP_THUMB_SELECT]->flags &= ~APP_BUSY;
  if (r.state & PRIVATE_ASKING && app_dialog_on_message(&b.ask, word) == 0) return 0;
  if (r.state & PRIVATE_MISMATCH && app_dialog_on_message(&b.mismatch, word) == 0) return 0;
  switch (word) {
    case KEY_BACK: r.switch_to(r.previous); return 0;
    case CARD_LOST_IN_IO: app_short_card_lost(); [[fallthrough]];
    case CARD_CHECKED:
    case CARD_REMOVED:
      r.flags &= ~APP_BUSY;
      hide_marks();
      r.switch_to(int(status_get(S_THUMB_APP)));
      return 0;
    case HMSG_EXIT_REQUEST: r.flags &= ~APP_BUSY; return 0;
    default:
      // The output events are the grid's to re-select.
      if (word >= 0x120000u && word <= 0x120014u && r.parent > 0) return app_table[r.parent]->on_message(word);
      return 0;
  }
}

int start(pbar& b) {
  app_record& r = rec(b);
  r.flags |= APP_INITIALISED | APP_STARTED | APP_IDLE;
  int result = check(b);
  if (result == FIT) {
    b.ask.current = b.ask.selected = 2;
    r.flags |= APP_NO_SWITCH;
    r.state |= PRIVATE_ASKING;
    app_dialog_open(&b.ask);
  } else {
    open_mismatch(b, result);
  }
  gfx(UPDATE, 0, 0);
  return 0;
}

int stop(pbar& b) {
  app_record& r = rec(b);
  gfx(HIDE_ALL, 0, 0);
  app_device().reset_layout();
  if (!(r.flags & APP_IDLE)) {
    if (r.state & (PRIVATE_ASKING | PRIVATE_MISMATCH)) app_dialog_close();
    r.flags &= ~APP_NO_SWITCH;
    r.state &= ~(PRIVATE_ASKING | PRIVATE_MISMATCH);
  }
  return 0;
}

}   // namespace

void app_plist_pbar_install() {
  app_record& n = *app_table[APP_PLIST_NEW];
  n.on_message = [](uint32_t word) { return on_message(g_new, word); };
  n.start = [] { return start(g_new); };
  n.stop = [] { return stop(g_new); };
  app_record& a = *app_table[APP_PLIST_ADD];
  a.on_message = [](uint32_t word) { return on_message(g_add, word); };
  a.start = [] { return start(g_add); };
  a.stop = [] { return stop(g_add); };
}
