// The value editors: the date and time, the vehicle number, the night-time hours and the time-zone
// offset, each a row of text widgets whose fields are stepped by their rules; the confirmation hands
// the value to the owner and, for all but the date (which the owner writes to the clock), stores it
// in the preferences and saves them.
#include "gui_editor.h"

#include <cstring>

// Runs four value editors on one set of functions; a kind record supplies each one's widget row,
// field table, value conversion and storing. The initialiser builds the widgets, bind attaches the
// owner, loads the value and places the row, and open then highlights the current field and lets
// keys in. Each key goes through handle_event, which steps the value held in the editor and
// rewrites the widgets the step names, or moves on and finally confirms. Confirming stores the
// value, calls the owner and closes. The layout index and the preference callbacks are shared by
// all editors.
struct gui_row_widget {
  uint32_t object, string;
  uint16_t x;   // panel offset; the TV's is twice it
};

// How a kind's value reaches its widgets and the preferences.
struct gui_editor_kind {
  const gui_row_widget* row;
  int widgets;
  int shown;   // widgets that show and hide with the editor (the time zone's second value never shows)
  const gui_field* fields;
  int field_count;
  void (*write)(gui_widget_ex* w, int field, uint32_t v);
  void (*values)(const gui_editor_value& v, uint32_t* out);   // each field's value as its widget shows it
  void (*store)(const gui_editor_value& v);                   // nullptr: the owner keeps it
  bool confirm_at_once;                                       // OK confirms at any field
};

namespace {

int g_layout = 1;
const gui_editor_prefs* g_prefs = nullptr;

// ---- Date and time ----
constexpr gui_row_widget DATE_ROW[] = {{432, 578, 40},  {433, 579, 95},  {434, 580, 103}, {435, 581, 130},
                                       {436, 582, 138}, {437, 583, 175}, {438, 584, 200}, {439, 585, 210}};
// Widgets 1, 3 and 6 belong to no field, so stepping leaves them alone. The order here must match
// date_values and the year test in date_write, which go by field number, not widget number.
const gui_field DATE_FIELDS[] = {
    {0, gui_step_year}, {2, gui_step_month}, {4, gui_step_day}, {5, gui_step_hour}, {7, gui_step_minute}};
// The year in four digits, the others in two (the month 1-12).
void date_write(gui_widget_ex* w, int field, uint32_t v) {
  if (field == 0)
    w->put_4digits(w, long(v));
  else
    w->put_2digits(w, long(int32_t(v)));
}
// The month is held from 0, so a stored 0 shows as 01 and 11 as 12.
void date_values(const gui_editor_value& v, uint32_t* out) {
  const gui_date_value& d = v.date;
  out[0] = d.year, out[1] = d.month + 1, out[2] = d.day, out[3] = d.hour, out[4] = d.minute;
}

// ---- Vehicle number: nine characters and a label ----
constexpr gui_row_widget VEHICLE_ROW[] = {{449, 662, 40},  {450, 663, 60},  {451, 664, 80},  {452, 665, 100},
                                          {453, 666, 120}, {454, 667, 140}, {455, 668, 160}, {456, 669, 180},
                                          {457, 670, 200}, {458, 671, 220}};
// Fields 0-8 sit on the widgets of the same number, each with its own step rule; widget 9, the
// label, has none.
const gui_field VEHICLE_FIELDS[] = {{0, gui_vehicle_steps[0]}, {1, gui_vehicle_steps[1]}, {2, gui_vehicle_steps[2]},
                                    {3, gui_vehicle_steps[3]}, {4, gui_vehicle_steps[4]}, {5, gui_vehicle_steps[5]},
                                    {6, gui_vehicle_steps[6]}, {7, gui_vehicle_steps[7]}, {8, gui_vehicle_steps[8]}};
// Going through uint8_t keeps a character above 127 positive: byte 0xC0 arrives as 192, not as a
// negative number.
void char_write(gui_widget_ex* w, int, uint32_t v) { w->put_char(w, int(uint8_t(v))); }
void vehicle_values(const gui_editor_value& v, uint32_t* out) {
  for (int k = 0; k < GUI_VEHICLE_FIELDS; k++) out[k] = uint8_t(v.vehicle[k]);
}
void vehicle_store(const gui_editor_value& v) {
  if (g_prefs && g_prefs->set_vehicle) g_prefs->set_vehicle(v.vehicle);
}

// ---- Night time: from and to ----
constexpr gui_row_widget NIGHT_ROW[] = {{441, 717, 20}, {442, 718, 90}, {443, 719, 130}, {444, 720, 170}};
// Widgets 0 and 2 are shown but have no field, so the two values sit at widgets 1 and 3.
const gui_field NIGHT_FIELDS[] = {{1, gui_step_night_from}, {3, gui_step_night_to}};
// Two digits, signed: -5 shows "-5", 3 shows "03".
void number_write(gui_widget_ex* w, int, uint32_t v) { w->put_2digits(w, long(int32_t(v))); }
void night_values(const gui_editor_value& v, uint32_t* out) { out[0] = v.night.from, out[1] = v.night.to; }
void night_store(const gui_editor_value& v) {
  if (g_prefs && g_prefs->set_night) g_prefs->set_night(v.night.from, v.night.to);
}

// ---- Time zone: the offset (its second value shares the night editor's objects and never shows) ----
constexpr gui_row_widget GMT_ROW[] = {{446, 725, 50}, {447, 726, 130}, {443, 719, 130}, {444, 720, 170}};
const gui_field GMT_FIELDS[] = {{1, gui_step_gmt_offset}, {3, gui_step_gmt_second}};
// A negative offset survives the unsigned array: -5 travels as 0xfffffffb and number_write casts
// it back to -5.
void gmt_values(const gui_editor_value& v, uint32_t* out) {
  out[0] = uint32_t(int32_t(v.gmt.offset)), out[1] = uint32_t(int32_t(v.gmt.second));
}
// The second value is left out; the preferences take the offset alone.
void gmt_store(const gui_editor_value& v) {
  if (g_prefs && g_prefs->set_gmt) g_prefs->set_gmt(v.gmt.offset);
}

const gui_editor_kind DATE_KIND = {DATE_ROW, 8, 8, DATE_FIELDS, 5, date_write, date_values, nullptr, false};
const gui_editor_kind VEHICLE_KIND = {VEHICLE_ROW,   10,   10, VEHICLE_FIELDS, 9, char_write, vehicle_values,
                                      vehicle_store, false};
const gui_editor_kind NIGHT_KIND = {NIGHT_ROW, 4, 4, NIGHT_FIELDS, 2, number_write, night_values, night_store, false};
// All four widgets are created and placed but two are shown. Field 1 sits on widget 3, beyond
// those two, so OK has to confirm at once; otherwise the first OK would move to that field and
// show it.
const gui_editor_kind GMT_KIND = {GMT_ROW, 4, 2, GMT_FIELDS, 2, number_write, gmt_values, gmt_store, true};

// GUI_VALID is set once create has succeeded, so an editor whose creation failed refuses these
// calls with -1.
bool valid(const gui_editor* e) { return e && (e->hdr.flags & GUI_VALID); }
// The cast needs hdr to stay the first member of gui_editor, because the window slots are handed a
// gui_window pointer.
gui_editor* editor(gui_window* w) { return reinterpret_cast<gui_editor*>(w); }
const gui_editor_style& style_of(const gui_editor* e) { return e->styles->style[e->hdr.style]; }
gui_widget* field_widget(gui_editor* e, uint32_t pos) { return &e->text[e->fields[pos].widget].base; }
uint32_t field_count(const gui_editor* e) { return uint32_t(e->kind->field_count); }

// A colour word carries two bytes: GUI_HIGHLIGHT, 0x0f10, is passed as 0x0f and 0x10.
void colour(gui_widget* w, uint32_t word) { w->set_colour(w, word >> 8, word & 0xff); }
void highlight(gui_editor* e) { colour(field_widget(e, e->pos), GUI_HIGHLIGHT); }
void normal(gui_editor* e) { colour(field_widget(e, e->pos), style_of(e).normal_colour); }
void write_field(gui_editor* e, uint32_t field, uint32_t v) {
  e->kind->write(&e->text[e->fields[field].widget], int(field), v);
}

// Row offsets are in panel units and double on the TV layout, while x is added unscaled: with x
// 10, an offset of 40 lands at 50 on the panel and at 90 on the TV. The row's height comes from
// the layout, not from the caller. Any other layout index moves nothing and still returns 0.
int place(gui_editor* e, int x, int) {
  if (!valid(e)) return -1;
  int layout = gui_editor_layout();
  if (layout != 0 && layout != 1) return 0;
  int scale = layout == 0 ? 2 : 1;
  uint16_t y = layout == 0 ? 258 : 129;
  for (int k = 0; k < e->kind->widgets; k++) {
    uint16_t px = uint16_t(x + scale * e->kind->row[k].x);
    e->text[k].base.set_pos(&e->text[k].base, &px, &y);
  }
  return 0;
}

// Loads the owner's value over the one being edited, so steps not yet confirmed are lost. Without
// a binding that can load, value and widgets stay as they are and the result is 0.
int refresh(gui_editor* e) {
  if (!valid(e)) return -1;
  if (!e->binding || !e->binding->load) return 0;
  e->binding->load(&e->value, 0, 0);
  uint32_t v[GUI_EDITOR_FIELDS];
  e->kind->values(e->value, v);
  // The time zone's second value is not shown.
  for (uint32_t f = 0; f < field_count(e); f++)
    if (e->fields[f].widget < e->kind->shown) write_field(e, f, v[f]);
  return 0;
}

int step(gui_editor* e, int delta) {
  if (!valid(e)) return -1;
  gui_step_result r{};
  // The vehicle number's letters follow the menu's language: Cyrillic in Russian, else Latin.
  if (e->kind == &VEHICLE_KIND)
    gui_vehicle_use_cyrillic(e->styles->get_language && e->styles->get_language() == GUI_LANGUAGE_RUSSIAN);
  // The rule changes e->value itself and reports up to two fields to redraw, as offsets from the
  // current one. The reported values go straight to the writer without passing through the kind's
  // values function, so a rule must give them in display form. The cleared result means a rule
  // that reports nothing redraws nothing.
  e->fields[e->pos].step(&e->value, delta, &r);
  auto put = [&](uint32_t offset, uint32_t v) {
    uint32_t at = e->pos + offset;
    // An offset past the last field is dropped: from the date's minute, field 4 of 0-4, an offset
    // of 1 gives 5 and is skipped.
    if (at >= field_count(e)) return;
    write_field(e, at, v);
    field_widget(e, at)->show(field_widget(e, at));
  };
  if (r.kind >= 1) put(r.offset_a, r.value_a);
  if (r.kind >= 2) put(r.offset_b, r.value_b);
  return 0;
}
int increment(gui_editor* e) { return step(e, 1); }
int decrement(gui_editor* e) { return step(e, -1); }

// At the first field there is nowhere to go: it returns -1 and leaves the field in its normal
// colour.
int previous_field(gui_editor* e) {
  if (!valid(e)) return -1;
  normal(e);
  field_widget(e, e->pos)->show(field_widget(e, e->pos));
  if (e->pos == 0) return -1;
  e->pos--;
  highlight(e);
  field_widget(e, e->pos)->show(field_widget(e, e->pos));
  return 0;
}

// Wraps from the last field to the first. next_or_confirm does not reach the wrap, because it
// confirms at the last field.
int next_field(gui_editor* e) {
  if (!valid(e)) return -1;
  normal(e);
  e->pos = e->pos + 1 < field_count(e) ? e->pos + 1 : 0;
  highlight(e);
  field_widget(e, e->pos)->show(field_widget(e, e->pos));
  return 0;
}

// Refreshes before showing, so the widgets appear with the owner's current value. Mode 2 stops
// after the refresh and shows nothing.
int show(gui_editor* e, uint32_t mode) {
  if (!valid(e)) return -1;
  e->refresh(e);
  if (mode == 2) return 0;
  e->frame.show(&e->frame);
  for (int k = 0; k < e->kind->shown; k++) e->text[k].base.show(&e->text[k].base);
  return 0;
}

int hide(gui_editor* e) {
  if (!valid(e)) return -1;
  for (int k = 0; k < e->kind->shown; k++) e->text[k].base.hide(&e->text[k].base);
  e->frame.hide(&e->frame);
  return 0;
}

// Mode 0 takes the editor off the screen. Any other mode leaves it there with the inactive bitmap,
// and show then reloads the owner's value.
int close(gui_window* w, uint32_t mode) {
  gui_editor* e = editor(w);
  if (!valid(e)) return -1;
  e->frame.set_bitmap(&e->frame, style_of(e).bitmap_inactive);
  normal(e);
  if (mode != 0)
    e->show(e, mode);
  else
    e->hide(e);
  // Reset after normal(), which recolours the field at pos; done earlier, the field last edited
  // would keep its highlight. The next open then starts at the first field.
  e->pos = 0;
  w->flags &= ~GUI_ACTIVE;
  return 0;
}

// Without a confirm callback nothing is stored; the editor closes all the same.
int confirm(gui_editor* e, uint32_t key) {
  int called = 0;
  if (e->binding && e->binding->confirm) {
    // Storing and saving come before the callback, so the owner is called with the preferences
    // already updated. The date has no store function and skips the save as well.
    if (e->kind->store) {
      e->kind->store(e->value);
      if (g_prefs && g_prefs->save) g_prefs->save();
    }
    e->binding->confirm(key, &e->value, 0);
    called = 1;
  }
  close(&e->hdr, 0);
  return called;
}

// With the night editor's two fields, the first OK moves from field 0 to field 1 and the second
// confirms.
int next_or_confirm(gui_editor* e, uint32_t key) {
  if (!valid(e)) return -1;
  if (e->pos + 1 < field_count(e)) return e->next_field(e);
  return confirm(e, key);
}

// Call it after bind, since show fills the widgets through the binding. GUI_ACTIVE is set last;
// until then handle_event answers -1.
int open(gui_window* w, uint32_t mode) {
  gui_editor* e = editor(w);
  if (!valid(e)) return -1;
  e->frame.set_bitmap(&e->frame, style_of(e).bitmap_active);
  highlight(e);
  e->show(e, mode);
  w->flags |= GUI_ACTIVE;
  return 0;
}

// Right and left change the value just as up and down do; OK is what moves between fields. OK
// returns 0 after a move and 1 once the owner's confirm has been called.
int handle_event(gui_window* w, uint32_t message) {
  gui_editor* e = editor(w);
  if (!valid(e) || !(w->flags & GUI_ACTIVE)) return -1;
  switch (message) {
    case GUI_KEY_UP: e->increment(e); return 0;
    case GUI_KEY_DOWN: e->decrement(e); return 0;
    case GUI_KEY_RIGHT: return e->increment(e);
    case GUI_KEY_LEFT: return e->decrement(e);
    case GUI_KEY_OK: return e->kind->confirm_at_once ? confirm(e, message) : e->next_or_confirm(e, message);
    default: return -1;
  }
}

// Keeps the pointer, not a copy, so the binding must outlive its use here. Placing the row is tied
// to loading: a binding without load gets bit 0 cleared and its row is not placed.
int bind(gui_editor* e, gui_binding* b) {
  if (!valid(e) || !b) return -1;
  e->binding = b;
  e->hdr.owner = b->owner;
  if (b->load) {
    b->load(&e->value, 0, 0);
    e->place(e, style_of(e).x, style_of(e).y);
    b->flags |= 1;
  } else {
    b->flags &= ~1u;
  }
  return 0;
}

int is_valid(gui_editor* e) { return valid(e) ? 0 : -1; }

// Runs before GUI_VALID is set, so it works on the widgets directly rather than through the
// editor's checked methods. A missing language getter makes the text widgets fail, and the editor
// with them.
int create(gui_window* w) {
  gui_editor* e = editor(w);
  if (!e) return -1;
  const gui_editor_style& s = style_of(e);
  e->pos = 0;
  if (gui_widget_init(&e->frame, s.frame_object, nullptr) != 0) return -1;
  e->frame.set_pos(&e->frame, &s.frame_x, &s.frame_y);
  e->frame.set_size(&e->frame, &s.frame_w, &s.frame_h);
  e->frame.hide(&e->frame);
  for (int k = 0; k < e->kind->widgets; k++)
    if (gui_widget_ex_init(&e->text[k], e->kind->row[k].object, e->kind->row[k].string, nullptr,
                           e->styles->get_language) != 0)
      return -1;
  e->fields = e->kind->fields;
  return 0;
}

// Clears the whole record, so a binding made earlier is lost and bind must follow. Plain slots go
// in first and the editor's own replace four of them, leaving the plain flag methods. Kind, style
// and styles must be set before create, which reads all three. The styles table is kept by
// pointer.
int init(gui_editor* e, uint32_t style, const gui_editor_styles* styles, const gui_editor_kind* kind) {
  if (!e || !styles || style >= uint32_t(GUI_EDITOR_STYLES)) return -1;
  memset(e, 0, sizeof *e);
  gui_window_plain_slots(&e->hdr);
  e->hdr.create = create, e->hdr.handle_event = handle_event, e->hdr.open = open, e->hdr.close = close;
  e->is_valid = is_valid, e->place = place, e->refresh = refresh, e->increment = increment;
  e->decrement = decrement, e->previous_field = previous_field, e->next_field = next_field;
  e->next_or_confirm = next_or_confirm, e->show = show, e->hide = hide, e->bind = bind;
  e->kind = kind;
  e->hdr.style = style;
  e->styles = styles;
  int r = e->hdr.create(&e->hdr);
  if (r == 0) e->hdr.flags |= GUI_VALID;
  return r;
}

}   // namespace

// Rows already placed stay where they are until place runs again, as it does on the next bind.
void gui_editor_set_layout(int layout) { g_layout = layout; }
int gui_editor_layout() { return g_layout; }
// The record is kept by pointer and must stay alive; passing null turns storing off.
void gui_editor_set_prefs(const gui_editor_prefs* prefs) { g_prefs = prefs; }

int gui_date_editor_init(gui_editor* e, uint32_t style, const gui_editor_styles* styles) {
  return init(e, style, styles, &DATE_KIND);
}
int gui_vehicle_editor_init(gui_editor* e, uint32_t style, const gui_editor_styles* styles) {
  return init(e, style, styles, &VEHICLE_KIND);
}
int gui_night_editor_init(gui_editor* e, uint32_t style, const gui_editor_styles* styles) {
  return init(e, style, styles, &NIGHT_KIND);
}
int gui_gmt_editor_init(gui_editor* e, uint32_t style, const gui_editor_styles* styles) {
  return init(e, style, styles, &GMT_KIND);
}
