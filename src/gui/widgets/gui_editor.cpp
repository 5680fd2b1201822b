// The date and time editor: year, month, day, hour and minute on one row, each field stepped by its
// rule, the confirmation handed to the owner (who sets the clock).
#include "gui_editor.h"

#include <cstring>

namespace {

int g_layout = 1;

struct row_widget {
  uint32_t object, string;
  uint16_t x;   // panel offset; the TV's is twice it
};
constexpr row_widget DATE_ROW[GUI_DATE_WIDGETS] = {{432, 578, 40},  {433, 579, 95},  {434, 580, 103}, {435, 581, 130},
                                                   {436, 582, 138}, {437, 583, 175}, {438, 584, 200}, {439, 585, 210}};
const gui_field DATE_FIELDS[GUI_DATE_FIELDS] = {
    {0, gui_step_year}, {2, gui_step_month}, {4, gui_step_day}, {5, gui_step_hour}, {7, gui_step_minute}};

gui_date_editor* date(gui_window* w) { return reinterpret_cast<gui_date_editor*>(w); }
bool valid(const gui_date_editor* e) { return e && (e->hdr.flags & GUI_VALID); }
const gui_editor_style& style_of(const gui_date_editor* e) { return e->styles->style[e->hdr.style]; }
gui_widget* field_widget(gui_date_editor* e, uint32_t pos) { return &e->text[e->fields[pos].widget].base; }

void colour(gui_widget* w, uint32_t word) { w->set_colour(w, word >> 8, word & 0xff); }
void highlight(gui_date_editor* e) { colour(field_widget(e, e->pos), GUI_HIGHLIGHT); }
void normal(gui_date_editor* e) { colour(field_widget(e, e->pos), style_of(e).normal_colour); }

// A field's value as its widget shows it: the year in four digits, the month 1-12.
void write_field(gui_date_editor* e, int widget, uint32_t v) {
  gui_widget_ex* w = &e->text[widget];
  if (widget == 0)
    w->put_4digits(w, long(v));
  else
    w->put_2digits(w, long(int32_t(v)));
}

int place(gui_date_editor* e, int x, int) {
  if (!valid(e)) return -1;
  int layout = gui_editor_layout();
  if (layout != 0 && layout != 1) return 0;
  int scale = layout == 0 ? 2 : 1;
  uint16_t y = layout == 0 ? 258 : 129;
  for (int k = 0; k < GUI_DATE_WIDGETS; k++) {
    uint16_t px = uint16_t(x + scale * DATE_ROW[k].x);
    e->text[k].base.set_pos(&e->text[k].base, &px, &y);
  }
  return 0;
}

int refresh(gui_date_editor* e) {
  if (!valid(e)) return -1;
  if (!e->binding || !e->binding->load) return 0;
  e->binding->load(&e->value, 0, 0);
  const uint32_t v[GUI_DATE_FIELDS] = {e->value.year, e->value.month + 1, e->value.day, e->value.hour, e->value.minute};
  for (int f = 0; f < GUI_DATE_FIELDS; f++) write_field(e, e->fields[f].widget, v[f]);
  return 0;
}

int step(gui_date_editor* e, int delta) {
  if (!valid(e)) return -1;
  gui_step_result r{};
  e->fields[e->pos].step(&e->value, delta, &r);
  auto put = [&](uint32_t offset, uint32_t v) {
    uint32_t at = e->pos + offset;
    if (at >= GUI_DATE_FIELDS) return;
    int widget = e->fields[at].widget;
    write_field(e, widget, v);
    e->text[widget].base.show(&e->text[widget].base);
  };
  if (r.kind >= 1) put(r.offset_a, r.value_a);
  if (r.kind >= 2) put(r.offset_b, r.value_b);
  return 0;
}
int increment(gui_date_editor* e) { return step(e, 1); }
int decrement(gui_date_editor* e) { return step(e, -1); }

int previous_field(gui_date_editor* e) {
  if (!valid(e)) return -1;
  normal(e);
  field_widget(e, e->pos)->show(field_widget(e, e->pos));
  if (e->pos == 0) return -1;
  e->pos--;
  highlight(e);
  field_widget(e, e->pos)->show(field_widget(e, e->pos));
  return 0;
}

int next_field(gui_date_editor* e) {
  if (!valid(e)) return -1;
  normal(e);
  e->pos = e->pos + 1 < GUI_DATE_FIELDS ? e->pos + 1 : 0;
  highlight(e);
  field_widget(e, e->pos)->show(field_widget(e, e->pos));
  return 0;
}

int show(gui_date_editor* e, uint32_t mode) {
  if (!valid(e)) return -1;
  e->refresh(e);
  if (mode == 2) return 0;
  e->frame.show(&e->frame);
  for (gui_widget_ex& t : e->text) t.base.show(&t.base);
  return 0;
}

int hide(gui_date_editor* e) {
  if (!valid(e)) return -1;
  for (gui_widget_ex& t : e->text) t.base.hide(&t.base);
  e->frame.hide(&e->frame);
  return 0;
}

int close(gui_window* w, uint32_t mode) {
  gui_date_editor* e = date(w);
  if (!valid(e)) return -1;
  e->frame.set_bitmap(&e->frame, style_of(e).bitmap_inactive);
  normal(e);
  if (mode != 0)
    e->show(e, mode);
  else
    e->hide(e);
  e->pos = 0;
  w->flags &= ~GUI_ACTIVE;
  return 0;
}

int next_or_confirm(gui_date_editor* e, uint32_t key) {
  if (!valid(e)) return -1;
  if (e->pos + 1 < GUI_DATE_FIELDS) return e->next_field(e);
  int called = 0;
  if (e->binding && e->binding->confirm) {
    e->binding->confirm(key, &e->value, 0);
    called = 1;
  }
  close(&e->hdr, 0);
  return called;
}

int open(gui_window* w, uint32_t mode) {
  gui_date_editor* e = date(w);
  if (!valid(e)) return -1;
  e->frame.set_bitmap(&e->frame, style_of(e).bitmap_active);
  highlight(e);
  e->show(e, mode);
  w->flags |= GUI_ACTIVE;
  return 0;
}

int handle_event(gui_window* w, uint32_t message) {
  gui_date_editor* e = date(w);
  if (!valid(e) || !(w->flags & GUI_ACTIVE)) return -1;
  switch (message) {
    case GUI_KEY_UP: e->increment(e); return 0;
    case GUI_KEY_DOWN: e->decrement(e); return 0;
    case GUI_KEY_RIGHT: return e->increment(e);
    case GUI_KEY_LEFT: return e->decrement(e);
    case GUI_KEY_OK: return e->next_or_confirm(e, message);
    default: return -1;
  }
}

int bind(gui_date_editor* e, gui_binding* b) {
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

int is_valid(gui_date_editor* e) { return valid(e) ? 0 : -1; }

int create(gui_window* w) {
  gui_date_editor* e = date(w);
  if (!e) return -1;
  const gui_editor_style& s = style_of(e);
  e->pos = 0;
  if (gui_widget_init(&e->frame, s.frame_object, nullptr) != 0) return -1;
  e->frame.set_pos(&e->frame, &s.frame_x, &s.frame_y);
  e->frame.set_size(&e->frame, &s.frame_w, &s.frame_h);
  e->frame.hide(&e->frame);
  for (int k = 0; k < GUI_DATE_WIDGETS; k++)
    if (gui_widget_ex_init(&e->text[k], DATE_ROW[k].object, DATE_ROW[k].string, nullptr, e->styles->get_language) != 0)
      return -1;
  e->fields = DATE_FIELDS;
  return 0;
}

}   // namespace

void gui_editor_set_layout(int layout) { g_layout = layout; }
int gui_editor_layout() { return g_layout; }

int gui_date_editor_init(gui_date_editor* e, uint32_t style, const gui_editor_styles* styles) {
  if (!e || !styles || style >= uint32_t(GUI_EDITOR_STYLES)) return -1;
  memset(e, 0, sizeof *e);
  gui_window_plain_slots(&e->hdr);
  e->hdr.create = create, e->hdr.handle_event = handle_event, e->hdr.open = open, e->hdr.close = close;
  e->is_valid = is_valid, e->place = place, e->refresh = refresh, e->increment = increment;
  e->decrement = decrement, e->previous_field = previous_field, e->next_field = next_field;
  e->next_or_confirm = next_or_confirm, e->show = show, e->hide = hide, e->bind = bind;
  e->hdr.style = style;
  e->styles = styles;
  int r = e->hdr.create(&e->hdr);
  if (r == 0) e->hdr.flags |= GUI_VALID;
  return r;
}
