// The shared dialog and the wait box: plain functions over records their owners keep; one dialog is
// open at a time.
#include "app_dialog.h"

#include <cstdio>
#include <initializer_list>

#include "app_osd_text.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"

namespace {

constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BIND = 0xB5000010u, COLOUR = 0xB5000013u,
                   SHOW_LAYER = 0xB5000016u;
constexpr uint32_t NORMAL_FG = 237, NORMAL_BG = 7, HIGHLIGHT_FG = 15, HIGHLIGHT_BG = 33;

// The objects of the two styles.
struct dialog_objects {
  uint32_t frame, title, button0;
};
constexpr dialog_objects STANDARD{5, 323, 324}, MENU{2, 501, 502};
constexpr uint32_t OBJ_DELETE_TITLE = 322, OBJ_DELETE_MARK = 9, OBJ_BACKGROUND = 1, OBJ_327 = 327, OBJ_DOTS = 328,
                   DOTS_HIDDEN_ON_CLOSE = 9;
constexpr uint32_t STR_DELETE_FILE = 321, STR_DELETE_ALL = 322;
constexpr int APP_ENG_MENU = 3, APP_CARD_DIALOG = 10;
constexpr uint32_t ENG_REBOOT_NOTICE = 0x800;

// Closing leaves this pointer and g_owner set, so app_dialog_on_message can draw the record again;
// the owner must keep it alive until another dialog opens or the reset runs.
app_dialog* g_open;
int g_owner = -1;
int g_menu_style;

void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }
void show(uint32_t o) { gfx(SHOW, 0, o); }
void hide(uint32_t o) { gfx(HIDE, 0, o); }
void bind(uint32_t o, uint32_t s) { gfx(BIND, o, s); }
const dialog_objects& style() { return g_menu_style ? MENU : STANDARD; }
// Type 2 jumps between the outer buttons (0 to 2 and back), type 3 visits all three, and other
// types give 0, which blocks left and right.
uint32_t step_of(uint32_t type) { return type == 2 ? 2 : type == 3 ? 1 : 0; }
void colour_button(uint32_t index, bool highlighted) {
  app_set_colour(style().button0 + index, highlighted ? HIGHLIGHT_FG : NORMAL_FG,
                 highlighted ? HIGHLIGHT_BG : NORMAL_BG);
}
// Does no range check; the caller tests current first. The old button loses its highlight before
// selected changes, since selected is what says which one was lit.
void move(app_dialog* d, int by) {
  colour_button(d->selected, false);
  d->current = static_cast<uint32_t>(static_cast<int>(d->current) + by);
  d->selected = d->current;
  colour_button(d->selected, true);
}
// Closing comes first so that a handler which opens another dialog does not have it hidden again.
// The close also clears the menu style, so such a handler must set it anew.
void choose(app_dialog* d, uint32_t index) {
  app_dialog_close();
  d->items[index]->handler();
}
int spacer() { return 0; }

}   // namespace

app_dialog_item app_dialog_spacer{APP_STRING_BLANK, spacer};

void app_set_colour(uint32_t object, uint32_t fg, uint32_t bg) {
  // The graphics service reads the pair through the address.
  const uintptr_t pair[2] = {fg, bg};
  // The pair lives on this stack frame, so its address is good only until this call returns.
  gfx(COLOUR, object, reinterpret_cast<uintptr_t>(pair));
}

int app_dialog_open(app_dialog* d) {
  g_open = d;
  g_owner = app_current_id();
  const dialog_objects& o = style();
  show(o.frame);
  // These two titles use their own object and a mark in either style, which is why the close hides
  // both whatever the title was.
  if (d->title == STR_DELETE_FILE || d->title == STR_DELETE_ALL) {
    bind(OBJ_DELETE_TITLE, d->title);
    show(OBJ_DELETE_TITLE);
    show(OBJ_DELETE_MARK);
  } else {
    bind(o.title, d->title);
    show(o.title);
  }
  // All three items are read, so a dialog with fewer choices still needs a valid record in each
  // place.
  for (uint32_t i = 0; i < 3; i++) {
    bind(o.button0 + i, d->items[i]->text);
    colour_button(i, false);
    show(o.button0 + i);
  }
  colour_button(d->selected, true);
  if (app_current_id() == APP_ENG_MENU)
    for (uint32_t tab = 165; tab <= 170; tab++) hide(tab);
  return 0;
}

int app_dialog_close() {
  hide(OBJ_DELETE_TITLE);
  const dialog_objects& o = style();
  hide(o.title);
  for (uint32_t i = 0; i < 3; i++) hide(o.button0 + i);
  if (!g_menu_style) hide(OBJ_BACKGROUND);
  hide(OBJ_327);
  for (uint32_t i = 0; i < DOTS_HIDDEN_ON_CLOSE; i++) hide(OBJ_DOTS + i);
  hide(o.frame);
  hide(OBJ_DELETE_MARK);
  // Cleared last, because style() and the background test above still need the style the dialog
  // was drawn in.
  g_menu_style = 0;
  return 0;
}

void app_dialog_set_menu_style(int on) { g_menu_style = on ? 1 : 0; }

int app_dialog_on_message(app_dialog* d, uint32_t word) {
  // Draws the open dialog again before the word is handled, so the key's highlight change lands on
  // top of the fresh drawing.
  if (g_open && app_current_id() == g_owner) app_dialog_open(g_open);
  int step = static_cast<int>(step_of(d->type));
  switch (word) {
    case 0xfffe0002u:
      if (d->current > 0 && step > 0) move(d, -step);
      return 0;
    case 0xfffe0003u:
      if (d->current < 2 && step > 0) move(d, step);
      return 0;
    // The board's OK arrives as the record key, and no key of the board sends the OK word: either
    // answers the dialog, or no question could be answered from the board's keys.
    case 0xfffe000cu:
    case 0xfffe0011u: choose(d, d->current < 3 ? d->current : 2); return 0;
    case 0xfffe0010u:
    case 0xfffe0026u:
      // Menu and 0xfffe0026 answer with the third item, wherever the highlight stands.
      d->current = d->selected = 2;
      choose(d, 2);
      return 0;
    case 0xfffe0000u:
    case 0xfffe0001u:
    case 0xfffea011u: return 0;
    case 0xf0020001u:
      // Without APP_BUSY on the current application the word is swallowed and the dialog stays
      // open.
      if (!(app_current()->flags & APP_BUSY)) return 0;
      gfx(SHOW_LAYER, 0, 0);
      app_dialog_close();
      return -1;
    case 0xf0010001u:
    case 0xf0020004u: {
      gfx(SHOW_LAYER, 0, 0);
      app_dialog_close();
      app_table[APP_ENG_MENU]->state &= ~ENG_REBOOT_NOTICE;
      app_record* cur = app_current();
      if (cur->id == APP_CARD_DIALOG) return -1;
      // The test against its own id keeps the record from handing the word back to itself.
      if (cur->parent > 0 && cur->parent < APP_COUNT && cur->parent != cur->id)
        return app_table[cur->parent]->on_message(word);
      return -1;
    }
    default: gfx(SHOW_LAYER, 0, 0); return -1;
  }
}

int app_wait_box_open(app_wait_box* b) {
  b->step = 0;
  show(OBJ_BACKGROUND);
  show(STANDARD.frame);
  bind(STANDARD.title, b->title);
  show(STANDARD.title);
  bind(STANDARD.button0 + 2, b->items[0]->text);
  show(STANDARD.button0 + 2);
  app_set_colour(STANDARD.button0 + 2, HIGHLIGHT_FG, HIGHLIGHT_BG);
  return 0;
}

void app_wait_box_step(app_wait_box* b) {
  // With dots = 3, three calls show one dot each and the fourth hides them all and restarts.
  // Testing dots first keeps 0 - 1 from wrapping to a huge unsigned limit.
  if (b->dots && b->step <= b->dots - 1) {
    show(OBJ_DOTS + b->step);
    b->step++;
    return;
  }
  for (uint32_t i = 0; i < b->dots; i++) hide(OBJ_DOTS + i);
  b->step = 0;
}

int app_wait_box_close(app_wait_box* b) {
  for (uint32_t o : {OBJ_BACKGROUND, STANDARD.frame, STANDARD.title, OBJ_DELETE_TITLE, OBJ_327}) hide(o);
  for (uint32_t i = 0; i <= b->dots; i++) hide(OBJ_DOTS + i);
  for (uint32_t i = 0; i < 3; i++) hide(STANDARD.button0 + i);
  b->step = 0;
  b->phase = 0;
  return 0;
}

void app_show_processing_text(app_wait_box* b) {
  // With phases = 4 the phase runs 0, 1, 2, 3, 0; below 2 phases it stays 0. It advances before
  // drawing, so the first text after a close has one dot.
  b->phase = b->phases >= 2 && b->phase <= b->phases - 2 ? b->phase + 1 : 0;
  static const char* const TEXTS[4] = {"Processing", "Processing.", "Processing..", "Processing..."};
  if (b->phase > 3) return;
  char16_t wide[16];
  app_str_to_wstr(wide, 16, TEXTS[b->phase]);
  app_device().set_string(pref_get(P_LANGUAGE), b->title, wide);
  bind(STANDARD.title, b->title);
}

void app_dialog_reset() {
  g_open = nullptr;
  g_owner = -1;
  g_menu_style = 0;
}
