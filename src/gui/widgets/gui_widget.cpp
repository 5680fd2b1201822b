// The widget toolkit's records and the plain window, each method one graphics command.
#include "gui_widget.h"

#include <cstring>

#include "src/gui/gui_steps.h"
#include "src/mw/mw_api.h"

namespace {

// Fills widget and window records with method slots and turns widget calls into graphics commands
// on the widget's object. An initialiser clears the record, installs the slots and sets GUI_VALID
// last; until then the drawing methods return -1. Text widgets format a value into a local buffer,
// store it as their own string in the current language and then point the object at that string.
// The plain window draws nothing: its methods only keep flags, and richer windows replace the
// slots they need.
bool valid(const gui_widget* w) { return w && (w->flags & GUI_VALID); }
uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

// Checks for null but not GUI_VALID, because the initialisers call it before setting that flag.
// Null params leave the zeroed ones in place.
int set_params(gui_widget* w, const uint32_t* params) {
  if (!w) return -1;
  if (params) memcpy(w->params, params, sizeof w->params);
  return 0;
}
int show(gui_widget* w) { return valid(w) ? QMP_gobj_show(w->object) : -1; }
int hide(gui_widget* w) { return valid(w) ? QMP_gobj_hide(w->object) : -1; }
int get_flags(gui_widget* w) { return valid(w) ? int(w->flags) : -1; }
// Positions and sizes are per layout in the graphics service: the one value goes to both.
int set_pos(gui_widget* w, const uint16_t* x, const uint16_t* y) {
  if (!valid(w) || !x || !y) return -1;
  const uint16_t xs[2] = {*x, *x}, ys[2] = {*y, *y};
  return QMP_gobj_set_pos(w->object, p(xs), p(ys));
}
int set_size(gui_widget* w, const uint16_t* width, const uint16_t* height) {
  if (!valid(w) || !width || !height) return -1;
  const uint16_t ws[2] = {*width, *width}, hs[2] = {*height, *height};
  return QMP_gobj_set_size(w->object, p(ws), p(hs));
}
int set_text(gui_widget* w, uint32_t content) { return valid(w) ? QMP_gobj_cmd010(w->object, content) : -1; }
int set_bitmap(gui_widget* w, uint32_t content) { return valid(w) ? QMP_gobj_cmd012(w->object, content) : -1; }
// The two parts are packed into one word by gui_colour_word, then sent as its high and low bytes.
int set_colour(gui_widget* w, uint32_t a, uint32_t b) {
  if (!valid(w)) return -1;
  uint16_t word = gui_colour_word(a, b);
  return QMP_gobj_set_color(w->object, word >> 8, word & 0xff);
}
// Fills the slot of a content type the widget does not take: text on a picture, a bitmap on a text
// widget.
int no_text(gui_widget*, uint32_t) { return -1; }
int no_string(gui_widget*, const char16_t*) { return -1; }

// Valid only for records built by gui_widget_ex_init, the one place that installs set_string; base
// must stay at the start of the record for the cast to hold.
gui_widget_ex* ex(gui_widget* w) { return reinterpret_cast<gui_widget_ex*>(w); }
bool valid_ex(const gui_widget_ex* w) { return w && valid(&w->base); }

int set_string(gui_widget* w, const char16_t* text) {
  if (!valid(w)) return -1;
  gui_widget_ex* e = ex(w);
  // Missing text counts as nothing to do, not as an error. Otherwise the string is replaced for
  // the current language alone, so after a language change the value has to be written again.
  if (!e->get_language || !text) return 0;
  QMP_gobj_set_string(static_cast<uintptr_t>(e->get_language()), e->string_id, p(text));
  return 0;
}
// Shows another string by its id and leaves string_id alone, so a later put_ call returns the
// object to its own string.
int bind_text(gui_widget_ex* w, uint32_t id) {
  if (!valid_ex(w)) return -1;
  w->base.set_text(&w->base, id);
  return 0;
}
// Stores the string first, then points the object at it, which also undoes an earlier bind_text.
// Callers check the widget beforehand; command results are not passed on.
int put_text(gui_widget_ex* w, const char16_t* text) {
  w->base.set_string(&w->base, text);
  w->base.set_text(&w->base, w->string_id);
  return 0;
}
// The last argument is the digit count, so 3 becomes "03".
int put_2digits(gui_widget_ex* w, long v) {
  if (!valid_ex(w)) return -1;
  char16_t text[50];
  gui_digits_text(text, 50, v, 2);
  return put_text(w, text);
}
int put_4digits(gui_widget_ex* w, long v) {
  if (!valid_ex(w)) return -1;
  char16_t text[50];
  gui_digits_text(text, 50, v, 4);
  return put_text(w, text);
}
int put_char(gui_widget_ex* w, int c) {
  if (!valid_ex(w)) return -1;
  char16_t text[50];
  gui_char_text(text, 50, char(c));
  return put_text(w, text);
}

// Strings are refused by default; gui_widget_ex_init swaps in the working set_string.
void base_slots(gui_widget* w) {
  w->set_params = set_params, w->show = show, w->hide = hide, w->get_flags = get_flags, w->set_pos = set_pos;
  w->set_text = set_text, w->set_string = no_string, w->set_bitmap = set_bitmap, w->set_colour = set_colour;
  w->set_size = set_size;
}

// ---- the plain window ----

bool valid_win(const gui_window* win) { return win && (win->flags & GUI_VALID); }
// Masks first, then sets, so a bit in both ends up set: flags 5 with keep ~4 and set 2 give 3.
// Clearing GUI_VALID this way makes later calls return -1.
int modify_flags(gui_window* win, uint32_t keep, uint32_t set) {
  if (!valid_win(win)) return -1;
  win->flags = (win->flags & keep) | set;
  return 0;
}
int win_flags(gui_window* win) { return valid_win(win) ? int(win->flags) : -1; }
// Goes through the slot, so a window with its own modify_flags sees opening and closing too.
int open(gui_window* win, uint32_t) { return valid_win(win) ? win->modify_flags(win, ~0u, GUI_ACTIVE) : -1; }
int close(gui_window* win, uint32_t) { return valid_win(win) ? win->modify_flags(win, ~GUI_ACTIVE, 0) : -1; }
// Holds the slot until a window type puts in its own create, as the editors do.
int no_create(gui_window*) { return -1; }
int ignore_event(gui_window* win, uint32_t) { return win ? 0 : -1; }

}   // namespace

int gui_widget_init(gui_widget* w, uint32_t object, const uint32_t* params) {
  if (!w) return -1;
  memset(w, 0, sizeof *w);
  base_slots(w);
  w->object = object;
  w->set_params(w, params);
  w->flags |= GUI_VALID;
  return 0;
}

// Same record as a plain widget, except that set_text is refused while set_bitmap still works.
int gui_widget_pic_init(gui_widget* w, uint32_t object, const uint32_t* params) {
  int r = gui_widget_init(w, object, params);
  if (r == 0) w->set_text = no_text;
  return r;
}

int gui_widget_ex_init(gui_widget_ex* w, uint32_t object, uint32_t string_id, const uint32_t* params,
                       int (*get_language)()) {
  // The getter is required because set_string needs a language to store under; the record is
  // untouched when it is missing.
  if (!w || !get_language) return -1;
  memset(w, 0, sizeof *w);
  base_slots(&w->base);
  w->base.set_string = set_string;
  w->base.set_bitmap = no_text;
  w->bind_text = bind_text, w->put_2digits = put_2digits, w->put_4digits = put_4digits, w->put_char = put_char;
  w->get_language = get_language;
  w->base.object = object;
  w->string_id = string_id;
  w->base.set_params(&w->base, params);
  w->base.flags |= GUI_VALID;
  return 0;
}

int gui_widget_nop(gui_widget* w) { return valid(w) ? 0 : -1; }

// Sets the six slots and no data, so the caller clears the record first and may then override
// single slots.
void gui_window_plain_slots(gui_window* win) {
  win->create = no_create, win->handle_event = ignore_event, win->modify_flags = modify_flags;
  win->get_flags = win_flags, win->open = open, win->close = close;
}

int gui_window_init(gui_window* win, uint32_t style, uint32_t owner) {
  // Owner 0 is refused before the record is touched.
  if (!win || !owner) return -1;
  memset(win, 0, sizeof *win);
  gui_window_plain_slots(win);
  win->style = style, win->owner = owner;
  int r = win->create(win);
  win->flags |= GUI_VALID;
  return r;
}
