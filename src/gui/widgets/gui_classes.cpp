// The widget classes: each record's header slots (init, on_key, set_flags, get_flags, show, hide) and
// its class slots, over toolkit widgets. A record whose init failed keeps its valid bit clear, so
// every method answers -1 before it reaches a widget.
#include "gui_classes.h"

#include <cstring>

#include "src/gui/gobj_res.h"

namespace {

// Null until gui_classes_set_app is called. Either callback may also be null, so
// animate_object_row and row_sweep test both levels before calling.
const gui_class_app* g_app = nullptr;

// Accepts null, which lets mrow_key ask active() about a row that has no child.
bool valid(const gui_class* w) { return w && (w->flags & GUI_VALID); }
bool active(const gui_class* w) { return valid(w) && (w->flags & GUI_ACTIVE); }
// The all-ones mask keeps the flags already set and adds the active bit; deactivate uses the
// opposite pair. Both go through the record's set_flags slot.
void activate(gui_class* w) { w->set_flags(w, 0xffffffffu, GUI_ACTIVE); }
void deactivate(gui_class* w) { w->set_flags(w, ~GUI_ACTIVE, 0); }
void animate_object_row(int which) {
  if (g_app && g_app->animate_object_row) g_app->animate_object_row(which);
}
void row_sweep(int row) {
  if (g_app && g_app->row_sweep) g_app->row_sweep(row);
}
uint32_t key_id(uint32_t message) { return message - GUI_KEY_WORD; }
int language() { return gobj_language(); }
// Splits a colour word into its two parts: 0x0102 is passed on as 1 and 2.
void colour(gui_widget* w, uint16_t word) { w->set_colour(w, word >> 8, word & 0xff); }

// The header every class starts from: the toolkit's flag slots, the record's own init, on_key, show
// and hide; the constructor calls init and sets the valid bit when it succeeds.
void header(gui_class* w, uint32_t owner, int (*init)(gui_class*),
            int (*on_key)(gui_class*, uint32_t, uint32_t, uint32_t), int (*show)(gui_class*, uint32_t),
            int (*hide)(gui_class*)) {
  // Leaves flags alone: the create functions zero the record first, so the valid bit is clear
  // until construct sets it. The hdr passed in must be the first member of its record, because the
  // slots cast the gui_class pointer back to the full record.
  w->owner = owner;
  w->init = init, w->on_key = on_key, w->show = show, w->hide = hide;
  w->set_flags = gui_class_set_flags, w->get_flags = gui_class_get_flags;
}
int construct(gui_class* w) {
  // While init runs, the record's own valid bit is still clear, so its guarded methods would
  // answer -1. The init functions therefore work directly on the widgets and on child records.
  int r = w->init(w);
  if (r == 0) w->flags |= GUI_VALID;
  return r;
}
// In the key protocol 0 means the key was used up and -1 leaves it to the caller. A value row can
// also answer 1, which mrow_key takes as a confirmed edit.
int not_handled(gui_class*, uint32_t, uint32_t, uint32_t) { return -1; }
// v + delta in 0..n-1, wrapping both ways.
uint32_t wrap_add(uint32_t v, int delta, uint32_t n) { return uint32_t(((int64_t(v) + delta) % n + n) % n); }

// ---- Wrapper ----
gui_wrap* wrap(gui_class* w) { return reinterpret_cast<gui_wrap*>(w); }
// Runs the target's own init slot. Success sets the wrapper's valid bit through construct, while
// the target's flags are left to the target. As a null target fails here, wrap_show and wrap_hide
// need only check the wrapper.
int wrap_init(gui_class* w) {
  gui_class* t = wrap(w)->target;
  return t && t->init ? t->init(t) : -1;
}
int wrap_show(gui_class* w, uint32_t mode) {
  if (!valid(w)) return -1;
  gui_class* t = wrap(w)->target;
  int r = t->show(t, mode);
  // The wrapper becomes active whatever the target answered; that answer is passed back unchanged.
  activate(w);
  return r;
}
int wrap_hide(gui_class* w) {
  if (!valid(w)) return -1;
  gui_class* t = wrap(w)->target;
  int r = t->hide(t);
  deactivate(w);
  return r;
}

// ---- Carousel ----
gui_carousel* carousel(gui_class* w) { return reinterpret_cast<gui_carousel*>(w); }
const gui_carousel_item& item(const gui_carousel* c, uint32_t k) { return c->desc->items[k % c->desc->count]; }
// The item shown at picture p: the current one sits at the highlighted picture.
uint32_t item_at(const gui_carousel* c, uint32_t p) {
  uint32_t n = c->desc->count;
  // The added n * 3 keeps the unsigned sum from dropping below zero when highlight is larger than
  // index + p. With 5 items, index 4 and highlight 1, pictures 0, 1 and 2 show items 3, 4 and 0.
  return (c->index + n * 3 + p - c->highlight) % n;
}
int carousel_init(gui_class* w) {
  gui_carousel* c = carousel(w);
  const gui_carousel_desc* d = c->desc;
  // Three pictures need at least three different items. The check also keeps count from being 0 in
  // the remainders taken by item and item_at.
  if (!d->items || d->count <= 2) return -1;
  c->index = 0, c->highlight = 0;
  if (gui_widget_ex_init(&c->caption, d->caption_object, d->caption_string, nullptr, language) != 0) return -1;
  for (int p = 0; p < 3; p++)
    if (gui_widget_pic_init(&c->pictures[p], d->objects[p], nullptr) != 0) return -1;
  return 0;
}
// Sets all three bitmaps and the caption text from index and highlight but calls no show;
// carousel_show does that afterwards.
int carousel_redraw(gui_carousel* c) {
  if (!valid(&c->hdr)) return -1;
  for (uint32_t p = 0; p < 3; p++) {
    const gui_carousel_item& it = item(c, item_at(c, p));
    c->pictures[p].set_bitmap(&c->pictures[p], p == c->highlight ? it.picture_hl : it.picture);
  }
  c->caption.bind_text(&c->caption, item(c, c->index).text);
  return 0;
}
int carousel_show(gui_class* w, uint32_t) {
  gui_carousel* c = carousel(w);
  if (!valid(w)) return -1;
  carousel_redraw(c);
  c->caption.base.show(&c->caption.base);
  for (gui_widget& p : c->pictures) p.show(&p);
  return 0;
}
int carousel_hide(gui_class* w) {
  gui_carousel* c = carousel(w);
  if (!valid(w)) return -1;
  c->caption.base.hide(&c->caption.base);
  for (gui_widget& p : c->pictures) p.hide(&p);
  return 0;
}
int carousel_refresh(gui_carousel* c) { return carousel_show(&c->hdr, 1); }
// One step: the picture left behind gets its item's normal picture, the new one the current item's
// highlighted picture, the caption the current item's text.
int carousel_move(gui_carousel* c, int delta) {
  if (!valid(&c->hdr)) return -1;
  // The old picture and item are saved before index and highlight move, because the picture left
  // behind still needs its own item's normal bitmap.
  uint32_t n = c->desc->count, left = c->highlight, left_item = c->index;
  c->index = wrap_add(c->index, delta, n);
  // The two positions wrap separately, index by the item count and highlight by 3. With 5 items,
  // next from index 4 and highlight 1 gives index 0 and highlight 2. The third picture is not
  // touched here; carousel_redraw sets all three.
  c->highlight = wrap_add(c->highlight, delta, 3);
  c->pictures[left].set_bitmap(&c->pictures[left], item(c, left_item).picture);
  c->pictures[left].show(&c->pictures[left]);
  gui_widget* now = &c->pictures[c->highlight];
  now->set_bitmap(now, item(c, c->index).picture_hl);
  now->show(now);
  c->caption.bind_text(&c->caption, item(c, c->index).text);
  c->caption.base.show(&c->caption.base);
  return 0;
}
int carousel_next(gui_carousel* c) { return carousel_move(c, 1); }
int carousel_previous(gui_carousel* c) { return carousel_move(c, -1); }
int carousel_select(gui_carousel* c) { return carousel_redraw(c); }
int carousel_activate(gui_carousel* c) {
  if (!valid(&c->hdr)) return -1;
  const gui_carousel_item& it = item(c, c->index);
  // The argument -1 marks an activation, where carousel_key hands the same handler a key id. An
  // item without a handler counts as handled.
  return it.handler ? it.handler(-1) : 0;
}
int carousel_key(gui_class* w, uint32_t message, uint32_t, uint32_t) {
  gui_carousel* c = carousel(w);
  if (!valid(w)) return -1;
  const gui_carousel_item& it = item(c, c->index);
  // An item with the value flag sees each key before the carousel does. Its answer 0 uses the key
  // up, 1 asks for a redraw through select, and anything else lets the key go on to the navigation
  // below.
  if ((it.flags & GUI_VALUE_HANDLER) && it.handler) {
    int r = it.handler(int(key_id(message)));
    if (r == 0) return 0;
    if (r == 1) return c->select(c);
  }
  switch (key_id(message)) {
    case GUI_KEY_ID_LEFT: return c->previous(c);
    case GUI_KEY_ID_RIGHT: return c->next(c);
    case GUI_KEY_ID_OK: animate_object_row(0); return c->activate(c);
    default: return -1;
  }
}

// ---- Value row ----
gui_value_row* vrow(gui_class* w) { return reinterpret_cast<gui_value_row*>(w); }
// The choices pointer has no type of its own: for a list it is an array of count gui_choice, for a
// range a single gui_range. Check kind before using either accessor.
const gui_choice* choices(const gui_value_desc* v) { return static_cast<const gui_choice*>(v->choices); }
const gui_range* range(const gui_value_desc* v) { return static_cast<const gui_range*>(v->choices); }
// The valid bit here belongs to the value, not to the row's header. vrow_bind sets it when the
// current value is one of the choices or lies in the range; display, step and commit refuse to
// work without it.
bool value_ok(const gui_value_row* r) { return r->value && (r->value->flags & GUI_VALUE_VALID); }

int vrow_init(gui_class* w) {
  gui_value_row* r = vrow(w);
  const gui_row_desc* d = r->desc;
  if (gui_widget_ex_init(&r->label, d->caption_object, 0, nullptr, language) != 0) return -1;
  if (gui_widget_ex_init(&r->text, d->value_object, d->value_string, nullptr, language) != 0) return -1;
  colour(&r->label.base, d->normal_colour);
  colour(&r->text.base, d->normal_colour);
  return 0;
}
int vrow_bind(gui_value_row* r, gui_value_desc* v) {
  if (!valid(&r->hdr) || !v) return -1;
  // The row keeps the pointer and later steps write value and index straight into the caller's
  // descriptor. The valid bit is worked out afresh at each bind, so one left from an earlier bind
  // does not count.
  r->value = v;
  v->flags &= ~GUI_VALUE_VALID;
  // Binding still answers 0 when the value cannot be used; it is display, step and commit that
  // then answer -1. Requiring the handler flag here matters because vrow_commit calls the handler
  // without a null test.
  if (!(v->flags & GUI_VALUE_HANDLER) || !v->choices) return 0;
  if (v->kind == GUI_VALUE_LIST) {
    for (uint32_t k = 0; k < v->count; k++)
      if (choices(v)[k].value == v->value) {
        v->index = k;
        v->flags |= GUI_VALUE_VALID;
        break;
      }
  } else if (v->kind == GUI_VALUE_RANGE) {
    if (range(v)->minimum <= v->value && v->value <= range(v)->maximum) v->flags |= GUI_VALUE_VALID;
  }
  return 0;
}
int vrow_display(gui_value_row* r) {
  if (!valid(&r->hdr) || !value_ok(r)) return -1;
  const gui_value_desc* v = r->value;
  if (v->kind == GUI_VALUE_LIST)
    r->text.bind_text(&r->text, choices(v)[v->index].text);
  else
    r->text.put_2digits(&r->text, v->value);
  return r->text.base.show(&r->text.base);
}
int vrow_step(gui_value_row* r, int delta) {
  if (!valid(&r->hdr) || !value_ok(r)) return -1;
  gui_value_desc* v = r->value;
  if (v->kind == GUI_VALUE_LIST) {
    v->index = wrap_add(v->index, delta, v->count);
    // The value is kept in step with the index, since vrow_commit passes on the value and not the
    // index.
    v->value = choices(v)[v->index].value;
  } else {
    const gui_range& g = *range(v);
    v->value += delta;
    // Leaving one end of the range enters at the other: in 1 to 12, 13 becomes 1 and 0 becomes 12.
    if (v->value > g.maximum) v->value = g.minimum;
    if (v->value < g.minimum) v->value = g.maximum;
  }
  // A step changes the descriptor and the screen only; the handler hears of the new value when
  // vrow_commit runs.
  return r->display(r);
}
// Up: the list's previous choice, the range's next number; down the mirror.
int vrow_step_up(gui_value_row* r) {
  return r->value && r->value->kind == GUI_VALUE_LIST ? vrow_step(r, -1) : vrow_step(r, 1);
}
int vrow_step_down(gui_value_row* r) {
  return r->value && r->value->kind == GUI_VALUE_LIST ? vrow_step(r, 1) : vrow_step(r, -1);
}
// Returns the caller's argument as the key answer. mrow_key passes 1, so OK on an active value row
// comes back as 1 and leads to the commit.
int vrow_confirm(gui_value_row* r, uint32_t arg) { return valid(&r->hdr) ? int(arg) : -1; }
int vrow_value_flags(gui_value_row* r) { return valid(&r->hdr) && r->value ? int(r->value->flags) : -1; }
int vrow_commit(gui_value_row* r) {
  if (!valid(&r->hdr) || !value_ok(r)) return -1;
  r->value->handler(r->value->value, r->value->user);
  // Clearing the active bit after the handler has run gives the keys back to the menu row. The
  // handler's result is not looked at, and owner serves as the row number for the sweep.
  deactivate(&r->hdr);
  row_sweep(int(r->hdr.owner));
  return 0;
}
int vrow_show_label(gui_value_row* r, uint32_t text) {
  if (!valid(&r->hdr)) return -1;
  r->label.bind_text(&r->label, text);
  return r->label.base.show(&r->label.base);
}
int vrow_show(gui_class* w, uint32_t) {
  gui_value_row* r = vrow(w);
  if (!valid(w)) return -1;
  return r->display(r);
}
int vrow_hide(gui_class* w) {
  gui_value_row* r = vrow(w);
  if (!valid(w)) return -1;
  // Hides only the value text. The label is shown by show_label alone and is not touched here.
  return r->text.base.hide(&r->text.base);
}
int vrow_key(gui_class* w, uint32_t message, uint32_t, uint32_t arg) {
  gui_value_row* r = vrow(w);
  if (!valid(w)) return -1;
  switch (key_id(message)) {
    // Left is step_up, which moves a list to its previous choice but counts a range upwards: in 1
    // to 12, left takes 5 to 6 and right takes 5 to 4.
    case GUI_KEY_ID_LEFT: return r->step_up(r);
    case GUI_KEY_ID_RIGHT: return r->step_down(r);
    case GUI_KEY_ID_OK: return r->confirm(r, arg);
    default: return -1;
  }
}

// ---- Row sub-widgets (kinds 3-6): a text on the row's value object ----
gui_row_sub* sub(gui_class* w) { return reinterpret_cast<gui_row_sub*>(w); }
int sub_init(gui_class* w) {
  const gui_row_desc* d = sub(w)->desc;
  return gui_widget_ex_init(&sub(w)->text, d->value_object, d->value_string, nullptr, language);
}
int sub_show_mode(gui_row_sub* s, uint32_t mode) {
  if (!valid(&s->hdr)) return -1;
  // Mode 2 shows the text and any other mode hides it.
  return mode == 2 ? s->text.base.show(&s->text.base) : s->text.base.hide(&s->text.base);
}
int sub_apply(gui_row_sub* s, const gui_menu_entry* e) {
  if (!valid(&s->hdr) || !e) return -1;
  return s->text.bind_text(&s->text, e->word);
}
int sub_show(gui_class* w, uint32_t) { return sub_show_mode(sub(w), 2); }
int sub_hide(gui_class* w) { return sub_show_mode(sub(w), 0); }
int sub_create(gui_row_sub* s, uint32_t row, const gui_row_desc* desc, uint32_t kind) {
  // The row number becomes the header's owner and has to be 0 to 3. Being unsigned, a negative
  // argument is refused as well.
  if (!s || !desc || row > 3) return -1;
  memset(s, 0, sizeof *s);
  header(&s->hdr, row, sub_init, not_handled, sub_show, sub_hide);
  s->show_mode = sub_show_mode, s->apply = sub_apply;
  s->kind = kind;
  // Must be set before construct, because sub_init reads the descriptor. The other create
  // functions keep the same order: zero the record, fill the slots, store the pointers, construct.
  s->desc = desc;
  return construct(&s->hdr);
}

// ---- Menu row ----
gui_menu_row* mrow(gui_class* w) { return reinterpret_cast<gui_menu_row*>(w); }
// Tells the child's type by address: the value row is embedded in the menu row, so another address
// means a sub-widget. Null also gives false, so callers check for a child first.
bool is_value(const gui_menu_row* r) { return r->child == &r->value.hdr; }
int mrow_init(gui_class* w) {
  gui_menu_row* r = mrow(w);
  uint32_t row = w->owner;
  if (gui_widget_ex_init(&r->caption, r->desc->caption_object, 0, nullptr, language) != 0) return -1;
  // The value row and all four sub-widgets are created at once inside the record, and binding an
  // entry later only picks one of them. If one fails, the whole menu row stays invalid.
  if (gui_value_row_create(&r->value, row, r->desc) != 0) return -1;
  // The order matters: position k creates kind k + 3, and mrow_bind_entry picks the sub-widget
  // with kind - 3.
  int (*const make[4])(gui_row_sub*, uint32_t, const gui_row_desc*) = {gui_row_widget3_create, gui_row_widget4_create,
                                                                       gui_row_widget5_create, gui_row_widget6_create};
  for (int k = 0; k < 4; k++)
    if (make[k](&r->sub[k], row, r->desc) != 0) return -1;
  return 0;
}
int mrow_bind_entry(gui_menu_row* r, const gui_menu_entry* e) {
  if (!valid(&r->hdr) || !e) return -1;
  r->entry = e;
  // Cleared first, so an entry of a kind outside 1 to 6 leaves no child from the entry shown
  // before. The answer is then -1, but the entry stays bound and its caption can still be shown.
  r->child = nullptr;
  if (e->kind == 1 || e->kind == 2) {
    r->value.bind(&r->value, e->value);
    if (valid(&r->value.hdr)) r->child = &r->value.hdr;
  } else if (e->kind >= 3 && e->kind <= 6) {
    gui_row_sub* s = &r->sub[e->kind - 3];
    if (valid(&s->hdr)) r->child = &s->hdr, s->apply(s, e);
  }
  return r->child ? 0 : -1;
}
int mrow_show_caption(gui_menu_row* r) {
  if (!valid(&r->hdr) || !r->entry) return -1;
  r->caption.bind_text(&r->caption, r->entry->text);
  return r->caption.base.show(&r->caption.base);
}
int mrow_highlight(gui_menu_row* r, int selected) {
  if (!valid(&r->hdr)) return -1;
  colour(&r->caption.base, selected ? r->desc->selected_colour : r->desc->normal_colour);
  return r->caption.base.show(&r->caption.base);
}
int mrow_show(gui_class* w, uint32_t mode) {
  gui_menu_row* r = mrow(w);
  if (!valid(w)) return -1;
  mrow_show_caption(r);
  // A row without a child still shows its caption and counts as shown.
  if (!r->child) return 0;
  return is_value(r) ? r->child->show(r->child, mode) : sub(r->child)->show_mode(sub(r->child), 2);
}
int mrow_hide(gui_class* w) {
  gui_menu_row* r = mrow(w);
  if (!valid(w)) return -1;
  r->caption.base.hide(&r->caption.base);
  return r->child ? r->child->hide(r->child) : 0;
}
int mrow_apply(gui_menu_row* r) {
  if (!valid(&r->hdr) || !r->child) return -1;
  // For a value row this hands the edited value to its handler; for a sub-widget it binds the
  // entry's word to the text again.
  return is_value(r) ? r->value.commit(&r->value) : sub(r->child)->apply(sub(r->child), r->entry);
}
// A value row takes the keys while it is active; a sub-widget shows itself.
int mrow_enter(gui_menu_row* r) {
  if (!valid(&r->hdr) || !r->child) return -1;
  if (!is_value(r)) return sub(r->child)->show_mode(sub(r->child), 2);
  activate(r->child);
  return 0;
}
int mrow_key(gui_class* w, uint32_t message, uint32_t user, uint32_t) {
  gui_menu_row* r = mrow(w);
  if (!valid(w)) return -1;
  // The first OK finds no active child and reaches enter, which activates a value row. Left and
  // right then step the value. A second OK comes back as 1, so apply commits, which also
  // deactivates the value row, and the caption gets its selected colour again.
  if (active(r->child)) {
    int k = r->child->on_key(r->child, message, user, 1);
    if (k == 0) return 0;
    if (k == 1) {
      r->apply(r);
      r->highlight(r, 1);
      return 0;
    }
  }
  if (key_id(message) == GUI_KEY_ID_OK) return r->enter(r);
  // Left and right on a row that is not being edited end here, and the -1 lets the page move its
  // cursor.
  return -1;
}
int mrow_pass(gui_menu_row* r, uint32_t arg) { return valid(&r->hdr) ? int(arg) : -1; }
int mrow_nop(gui_menu_row* r) { return valid(&r->hdr) ? 0 : -1; }

// ---- Menu page ----
gui_menu_page* page(gui_class* w) { return reinterpret_cast<gui_menu_page*>(w); }
uint32_t page_of(uint32_t entry) { return entry / GUI_PAGE_ROWS; }
int page_init(gui_class* w) {
  gui_menu_page* p = page(w);
  const gui_menu_page_desc* d = p->desc;
  if (gui_widget_ex_init(&p->title, d->title_object, d->title_string, nullptr, language) != 0) return -1;
  if (gui_widget_init(&p->frame, d->frame_object, nullptr) != 0) return -1;
  // A page with fewer entries than GUI_PAGE_ROWS creates just that many rows, so loops over the
  // rows must stop at this number.
  p->rows = d->count < uint32_t(GUI_PAGE_ROWS) ? d->count : uint32_t(GUI_PAGE_ROWS);
  for (uint32_t k = 0; k < p->rows; k++)
    if (gui_menu_row_create(&p->row[k], k, &d->rows[k]) != 0) return -1;
  return 0;
}
// The rows of the cursor's page bound and shown, those past the last entry hidden; -2 when a row the
// page needs has no valid widget.
int page_bind(gui_menu_page* p) {
  // The first entry of the cursor's page. With four rows a page, 6 entries and the cursor at 5, it
  // is 4: entries 4 and 5 are shown and the last two rows are hidden.
  uint32_t first = page_of(p->cursor) * GUI_PAGE_ROWS;
  int r = 0;
  for (uint32_t k = 0; k < p->rows; k++) {
    gui_menu_row* row = &p->row[k];
    if (first + k >= p->desc->count) {
      row->hdr.hide(&row->hdr);
      continue;
    }
    // A row that cannot be bound does not end the loop, so the remaining rows are still drawn and
    // the failure is reported at the end.
    if (row->bind_entry(row, &p->entries[first + k]) != 0) r = -2;
    row->highlight(row, first + k == p->cursor);
    row->hdr.show(&row->hdr, 2);
  }
  return r;
}
int page_show_at(gui_menu_page* p, int position) {
  if (!valid(&p->hdr) || p->desc->count == 0) return -1;
  // A negative position means the first entry and one past the end wraps: 7 of 6 entries gives 1.
  // The count was checked above, so the remainder never divides by 0.
  p->cursor = position < 0 ? 0 : uint32_t(position) % p->desc->count;
  p->title.bind_text(&p->title, p->desc->title_text);
  p->frame.show(&p->frame);
  p->title.base.show(&p->title.base);
  return page_bind(p);
}
int page_show(gui_class* w, uint32_t) { return page_show_at(page(w), int(page(w)->cursor)); }
int page_hide(gui_class* w) {
  gui_menu_page* p = page(w);
  if (!valid(w)) return -1;
  for (uint32_t k = 0; k < p->rows; k++) p->row[k].hdr.hide(&p->row[k].hdr);
  p->title.base.hide(&p->title.base);
  return p->frame.hide(&p->frame);
}
int page_redraw(gui_menu_page* p) { return valid(&p->hdr) ? page_bind(p) : -1; }
int page_move(gui_menu_page* p, int delta) {
  if (!valid(&p->hdr) || p->desc->count == 0) return -1;
  uint32_t n = p->desc->count, was = p->cursor;
  p->cursor = wrap_add(p->cursor, delta, n);
  // A new page needs all its rows bound again; within a page only two captions change colour. With
  // four rows a page, going from 3 to 4 rebinds, while 4 to 5 recolours rows 0 and 1.
  if (page_of(p->cursor) != page_of(was)) return page_bind(p);
  gui_menu_row* old = &p->row[was % GUI_PAGE_ROWS];
  gui_menu_row* now = &p->row[p->cursor % GUI_PAGE_ROWS];
  old->highlight(old, 0);
  return now->highlight(now, 1);
}
int page_next(gui_menu_page* p) { return page_move(p, 1); }
int page_previous(gui_menu_page* p) { return page_move(p, -1); }
int page_count_up(gui_menu_page* p) {
  // Counts from 1 up to 100 and answers -1 after that, leaving the counter at 100.
  if (!valid(&p->hdr) || p->counter >= 100) return -1;
  return int(++p->counter);
}
int page_nop_arg(gui_menu_page* p, uint32_t arg) { return valid(&p->hdr) ? int(arg) : -1; }
int page_selection(gui_menu_page* p) { return valid(&p->hdr) ? int(p->cursor) : -1; }
int page_nop(gui_menu_page* p) { return valid(&p->hdr) ? 0 : -1; }
int page_leave(gui_menu_page* p) {
  if (!valid(&p->hdr)) return -1;
  // The handler receives the cursor, an index into all entries and not a row number. The page is
  // not hidden here.
  if (p->desc->handler) p->desc->handler(p->cursor);
  animate_object_row(1);
  return 0;
}
int page_key(gui_class* w, uint32_t message, uint32_t user, uint32_t arg) {
  gui_menu_page* p = page(w);
  if (!valid(w)) return -1;
  // With no entries no row was created and its on_key slot is null, so the row must not be asked.
  if (p->rows) {
    gui_class* row = &p->row[p->cursor % GUI_PAGE_ROWS].hdr;
    // The cursor's row goes first: while its value is being edited, left and right step the value
    // and the cursor stays. Only a key the row does not use up moves the cursor or leaves the
    // page.
    if (row->on_key(row, message, user, arg) == 0) return 0;
  }
  switch (key_id(message)) {
    case GUI_KEY_ID_LEFT: return p->previous(p);
    case GUI_KEY_ID_RIGHT: return p->next(p);
    case GUI_KEY_ID_MENU: return p->leave(p);
    default: return -1;
  }
}

// ---- Selector strip ----
gui_selector* selector(gui_class* w) { return reinterpret_cast<gui_selector*>(w); }
int selector_init(gui_class* w) {
  // The zeroed record would otherwise name child 0 as selected. The other methods compare current
  // with count before they use it as an index.
  selector(w)->current = GUI_NONE_SELECTED;
  return 0;
}
// A child's method for its selection: show with the argument, 0 off.
void child_select(gui_class* c, uint32_t arg) {
  if (arg)
    c->show(c, arg);
  else
    c->hide(c);
}
int selector_deselect(gui_selector* s) {
  if (!valid(&s->hdr)) return -1;
  if (s->current < s->count) child_select(s->children[s->current], 0);
  s->current = GUI_NONE_SELECTED;
  return 0;
}
// Stores the pointer only, so the child must outlive the strip. Its valid bit is not checked until
// it is selected, shown or hidden, and adding a child does not select it.
int selector_add(gui_selector* s, gui_class* child) {
  if (!valid(&s->hdr) || !child || s->count >= uint32_t(GUI_SELECTOR_CHILDREN)) return -1;
  s->children[s->count++] = child;
  return 0;
}
int selector_select(gui_selector* s, int32_t key, uint32_t arg) {
  if (!valid(&s->hdr)) return -1;
  if (key == -1) return s->deselect(s);
  for (uint32_t k = 0; k < s->count; k++) {
    gui_class* c = s->children[k];
    // The key is matched against the child's owner, and the first valid child with that owner
    // wins. An owner of 0xffffffff cannot be reached, since -1 is taken as the request to
    // deselect.
    if (!valid(c) || c->owner != uint32_t(key)) continue;
    // The old child is switched off before the new one is switched on, so selecting the current
    // child again hides and then shows it. A key without a match never gets here and leaves the
    // selection alone.
    if (s->current < s->count) child_select(s->children[s->current], 0);
    s->current = k;
    child_select(c, arg);
    return 0;
  }
  return -1;
}
int selector_key(gui_class* w, uint32_t message, uint32_t user, uint32_t arg) {
  gui_selector* s = selector(w);
  if (!valid(w)) return -1;
  if (s->current < s->count) {
    gui_class* c = s->children[s->current];
    if (c->on_key(c, message, user, arg) == 0) return 0;
  }
  uint32_t k = key_id(message);
  // Reached when the selected child did not use the key or nothing is selected. Deselecting
  // answers 0, so left and menu count as used up either way.
  if (k == GUI_KEY_ID_LEFT || k == GUI_KEY_ID_MENU) return s->deselect(s);
  return -1;
}
int selector_show(gui_class* w, uint32_t mode) {
  gui_selector* s = selector(w);
  if (!valid(w)) return -1;
  // Shows each valid child, selected or not, and leaves current unchanged; selector_hide is its
  // mirror.
  for (uint32_t k = 0; k < s->count; k++)
    if (valid(s->children[k])) s->children[k]->show(s->children[k], mode);
  return 0;
}
int selector_hide(gui_class* w) {
  gui_selector* s = selector(w);
  if (!valid(w)) return -1;
  for (uint32_t k = 0; k < s->count; k++)
    if (valid(s->children[k])) s->children[k]->hide(s->children[k]);
  return 0;
}

}   // namespace

const gui_menu_page_desc gui_menu_page_layout = {476,
                                                 729,
                                                 530,
                                                 477,
                                                 {{478, 461, 730, 0x0102, 0x0106},
                                                  {479, 462, 731, 0x0102, 0x0106},
                                                  {481, 463, 732, 0x0102, 0x0106},
                                                  {482, 464, 733, 0x0102, 0x0106}},
                                                 0,
                                                 nullptr};

int gui_class_set_flags(gui_class* w, uint32_t and_mask, uint32_t or_mask) {
  if (!valid(w)) return -1;
  // An invalid record is refused above, so the valid bit cannot be gained through this method. A
  // mask without that bit clears it, and later guarded calls then answer -1.
  w->flags = (w->flags & and_mask) | or_mask;
  return 0;
}
int gui_class_get_flags(gui_class* w) { return valid(w) ? int(w->flags) : -1; }
// Keeps the pointer and makes no copy, so the record must live as long as it is set. Null switches
// both callbacks off.
void gui_classes_set_app(const gui_class_app* app) { g_app = app; }

// The target needs its init slot filled before this call, since construct reaches that slot
// through wrap_init.
int gui_wrap_create(gui_wrap* w, uint32_t owner, gui_class* target) {
  if (!w || !target) return -1;
  memset(w, 0, sizeof *w);
  header(&w->hdr, owner, wrap_init, not_handled, wrap_show, wrap_hide);
  w->target = target;
  return construct(&w->hdr);
}

int gui_carousel_create(gui_carousel* c, const gui_carousel_desc* desc) {
  if (!c || !desc) return -1;
  memset(c, 0, sizeof *c);
  header(&c->hdr, 0, carousel_init, carousel_key, carousel_show, carousel_hide);
  c->redraw = carousel_redraw, c->refresh = carousel_refresh, c->next = carousel_next;
  c->previous = carousel_previous, c->select = carousel_select, c->activate = carousel_activate;
  c->desc = desc;
  return construct(&c->hdr);
}

int gui_value_row_create(gui_value_row* r, uint32_t row, const gui_row_desc* desc) {
  if (!r || !desc || row > 3) return -1;
  memset(r, 0, sizeof *r);
  // The key handler calls the steps and the confirmation through the record's slots, so a slot
  // replaced after creation also changes what the keys do.
  header(&r->hdr, row, vrow_init, vrow_key, vrow_show, vrow_hide);
  r->confirm = vrow_confirm, r->step_up = vrow_step_up, r->step_down = vrow_step_down;
  r->value_flags = vrow_value_flags, r->commit = vrow_commit, r->display = vrow_display;
  r->show_label = vrow_show_label, r->bind = vrow_bind;
  r->desc = desc;
  return construct(&r->hdr);
}

// The four kinds share all their methods and differ only in the stored kind; separate functions
// with one signature let mrow_init keep them in a table.
int gui_row_widget3_create(gui_row_sub* s, uint32_t row, const gui_row_desc* desc) {
  return sub_create(s, row, desc, 3);
}
int gui_row_widget4_create(gui_row_sub* s, uint32_t row, const gui_row_desc* desc) {
  return sub_create(s, row, desc, 4);
}
int gui_row_widget5_create(gui_row_sub* s, uint32_t row, const gui_row_desc* desc) {
  return sub_create(s, row, desc, 5);
}
int gui_row_widget6_create(gui_row_sub* s, uint32_t row, const gui_row_desc* desc) {
  return sub_create(s, row, desc, 6);
}

int gui_menu_row_create(gui_menu_row* r, uint32_t row, const gui_row_desc* desc) {
  if (!r || !desc || row > 3) return -1;
  memset(r, 0, sizeof *r);
  header(&r->hdr, row, mrow_init, mrow_key, mrow_show, mrow_hide);
  r->pass = mrow_pass, r->nop1 = mrow_nop, r->nop2 = mrow_nop, r->apply = mrow_apply, r->enter = mrow_enter;
  r->highlight = mrow_highlight, r->show_caption = mrow_show_caption, r->bind_entry = mrow_bind_entry;
  r->desc = desc;
  return construct(&r->hdr);
}

int gui_menu_page_create(gui_menu_page* p, const gui_menu_page_desc* desc, const gui_menu_entry* entries) {
  if (!p || !desc || !entries) return -1;
  memset(p, 0, sizeof *p);
  header(&p->hdr, 0, page_init, page_key, page_show, page_hide);
  p->count_up = page_count_up, p->nop_arg = page_nop_arg, p->selection = page_selection;
  p->show_at = page_show_at, p->redraw = page_redraw, p->nop = page_nop, p->leave = page_leave;
  p->previous = page_previous, p->next = page_next;
  // Both pointers are kept. The entries array must hold at least desc->count entries, because
  // page_bind indexes it up to that number.
  p->desc = desc, p->entries = entries;
  return construct(&p->hdr);
}

int gui_selector_create(gui_selector* s, uint32_t owner) {
  if (!s) return -1;
  // Zeroing also sets the child count to 0. Children are added after creation, since add_child
  // needs the valid bit that construct sets.
  memset(s, 0, sizeof *s);
  header(&s->hdr, owner, selector_init, selector_key, selector_show, selector_hide);
  s->deselect = selector_deselect, s->add_child = selector_add, s->select_by_key = selector_select;
  return construct(&s->hdr);
}
