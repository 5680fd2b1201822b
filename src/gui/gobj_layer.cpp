// Graphic objects, layouts and layers; invalidation, object drawing and the screen update. A change
// to an object only marks a rectangle of its channel dirty with the lowest layer position to paint
// from; the update repaints the dirty area in layer order. The layer holds no lock: the graphics
// service is its only caller.
#include "gobj_layer.h"

#include <cstring>

#include "gobj_blend.h"
#include "gobj_osd.h"

#include "src/system/printk.h"

// These settings steer the code below. With deferred 0 a marked change is painted at once. A
// mirror of -1 gives each output its own channel, while 0 or 1 shows that channel on both.
// osd_scaling and double_buffer choose the paths through the full-size buffers and the flip.
gobj_config_t gobj_config = {1, -1, 1, 0, 255, 1, 0, 90};
void (*gobj_draw_trace)(int ch, uint32_t id) = nullptr;

namespace {

// Save lists end with -1, hence their extra entry. area holds the dirty rectangles of channels 0
// and 1, then at 2 and 3 what a mirrored output must take over from the other channel, and at 4
// and 5 what has changed in the outputs' own buffers.
struct layer_state {
  int layout_count;
  gobj_t** const* layouts;
  gobj_vout vout[GOBJ_VOUTS];
  int32_t saved[GOBJ_SAVE_SLOTS][GOBJ_SLOTS + 1];
  gobj_rect area[6];
};
layer_state g;

bool valid_ch(int ch) { return ch >= 0 && ch < GOBJ_VOUTS; }

// A layout is a null-terminated list of objects, counted again on each lookup, with 4096 as the
// bound. A bad number or a missing layout counts 0, so gobj_object refuses every id in it.
int layout_len(int n) {
  if (!g.layouts || n < 0 || n >= g.layout_count || !g.layouts[n]) return 0;
  int k = 0;
  while (k < 4096 && g.layouts[n][k]) k++;
  return k;
}

gobj_rect object_rect(const gobj_t& o) {
  return {o.x, o.y, uint16_t(o.x + (o.w ? o.w - 1 : 0)), uint16_t(o.y + (o.h ? o.h - 1 : 0))};
}

gobj_rect layout_rect(int ch) {
  gobj_t* s = gobj_cur_object(ch, 0);
  if (!s || !s->w || !s->h) return {0, 0, 0, 0};
  return {0, 0, uint16_t(s->w - 1), uint16_t(s->h - 1)};
}

void hide_marks(int ch) {
  gobj_vout& v = g.vout[ch];
  for (gobj_layer& l : v.layers)
    for (int i = 0; i < l.count; i++)
      if (l.ids[i] >= 0)
        if (gobj_t* o = gobj_cur_object(ch, uint32_t(l.ids[i]))) o->flags &= ~gobj_shown_mark(ch);
}

}   // namespace

gobj_vout* gobj_vout_of(int ch) { return valid_ch(ch) ? &g.vout[ch] : nullptr; }

void gobj_layer_reset() {
  memset(&g, 0, sizeof g);
  for (gobj_vout& v : g.vout) {
    // Zero would mean layout 0 here and object 0 in the lists, so empty entries are written as -1.
    // A dirty position one past the last layer and slot means there is nothing to paint.
    v.layout_index = -1;
    for (gobj_layer& l : v.layers) {
      l.on = 1;
      for (int32_t& id : l.ids) id = -1;
    }
    v.dirty_layer = GOBJ_LAYERS;
    v.dirty_index = GOBJ_SLOTS;
  }
  for (auto& s : g.saved) s[0] = -1;
}

int gobj_install_layouts(int count, gobj_t** const* layouts) {
  g.layouts = layouts;
  g.layout_count = layouts && count > 0 ? count : 0;
  return 0;
}
int gobj_layout_count() { return g.layout_count; }

gobj_t* gobj_object(int layout, uint32_t id) {
  if (id >= uint32_t(layout_len(layout))) return nullptr;
  return g.layouts[layout][id];
}
gobj_t* gobj_cur_object(int ch, uint32_t id) {
  return valid_ch(ch) ? gobj_object(g.vout[ch].layout_index, id) : nullptr;
}

bool gobj_has_osd(int ch) {
  const gobj_osd_buf* b = gobj_osd(ch);
  return b && b->width && b->height;
}

int gobj_get_max_layout(int* index, int* w, int* h) {
  int best = -1;
  uint64_t area = 0;
  for (int i = 0; i < g.layout_count; i++)
    if (gobj_t* s = gobj_object(i, 0))
      if (best < 0 || uint64_t(s->w) * s->h > area) best = i, area = uint64_t(s->w) * s->h;
  if (best < 0) return 0;
  *index = best, *w = gobj_object(best, 0)->w, *h = gobj_object(best, 0)->h;
  return 0;
}

int gobj_get_min_layout(int* index, int* w, int* h) {
  int best = -1;
  uint64_t area = 0;
  for (int i = 0; i < g.layout_count; i++)
    if (gobj_t* s = gobj_object(i, 0)) {
      // Areas are compared in eighths, 640 x 480 as 38400, so layouts less than 8 pixels apart can
      // count as equal, and then the first one stays. Results of 4000000 or more are passed over.
      uint64_t a = uint64_t(s->w) * s->h / 8;
      if (a < 4000000 && (best < 0 || a < area)) best = i, area = a;
    }
  if (best < 0) return 0;
  *index = best, *w = gobj_object(best, 0)->w, *h = gobj_object(best, 0)->h;
  return 0;
}

int gobj_get_layout_size(int ch, int* index, int* w, int* h) {
  if (!valid_ch(ch) || !gobj_has_osd(ch)) return 0;
  *index = g.vout[ch].layout_index;
  gobj_t* s = gobj_cur_object(ch, 0);
  *w = s ? s->w : 0, *h = s ? s->h : 0;
  return 0;
}

int gobj_set_layout(int ch, int n) {
  if (!valid_ch(ch) || n < 0 || n >= g.layout_count) return 0;
  gobj_vout& v = g.vout[ch];
  // The shown marks sit in the objects while the layers hold ids, so the marks are cleared in the
  // old layout before the switch and set in the new one after it. The shown ids carry over.
  // Nothing is marked dirty here.
  gobj_clear_shown_flags(ch);
  v.layout_index = n;
  v.layout = g.layouts[n];
  if (gobj_t* s = gobj_object(n, 0)) gobj_select_font(ch, int(gobj_sub_kind(*s)), int(s->content), char16_t(s->colour));
  gobj_set_shown_flags(ch);
  return 0;
}

// Appends the object to the layer and returns its slot, which is also its place in the paint
// order: later slots lie on top. There is one mark per channel, so an object already shown in some
// layer is refused.
int gobj_show(int ch, int layer, uint32_t id) {
  if (!valid_ch(ch) || layer < 0 || layer >= GOBJ_LAYERS) return -1;
  gobj_t* o = gobj_cur_object(ch, id);
  if (!o || (o->flags & gobj_shown_mark(ch))) return -1;
  gobj_layer& l = g.vout[ch].layers[layer];
  if (l.count >= GOBJ_SLOTS) gobj_compact_layers(ch);
  if (l.count >= GOBJ_SLOTS) return -1;   // a full layer refuses the show
  o->flags |= gobj_shown_mark(ch);
  int slot = l.count++;
  l.ids[slot] = int32_t(id);
  l.live++;
  if (gobj_config.deferred == 0 && l.count == GOBJ_SLOTS - 1) gobj_compact_layers(ch);
  return slot;
}

int gobj_hide(int ch, int layer, uint32_t id) {
  if (!valid_ch(ch) || layer < 0 || layer >= GOBJ_LAYERS) return -1;
  gobj_t* o = gobj_cur_object(ch, id);
  if (!o || !(o->flags & gobj_shown_mark(ch))) return -1;
  gobj_layer& l = g.vout[ch].layers[layer];
  for (int i = 0; i < l.count; i++) {
    if (l.ids[i] != int32_t(id)) continue;
    o->flags &= ~gobj_shown_mark(ch);
    // The slot becomes a hole instead of being closed up, so the slots of the objects after it,
    // which dirty positions refer to, stay the same. The returned slot can serve as the position
    // to repaint from.
    l.ids[i] = -1;
    l.live--;
    l.removed++;
    if (gobj_config.deferred == 0 && l.removed > GOBJ_SLOTS) gobj_compact_layers(ch);
    return i;
  }
  return -1;
}

int gobj_hide_all(int ch) {
  if (!valid_ch(ch)) return 0;
  hide_marks(ch);
  for (gobj_layer& l : g.vout[ch].layers) {
    for (int32_t& id : l.ids) id = -1;
    l.count = l.removed = l.live = 0;
  }
  return 0;
}

int gobj_find_in_layer(int ch, int layer, uint32_t id) {
  if (!valid_ch(ch) || layer < 0 || layer >= GOBJ_LAYERS) return -1;
  gobj_t* o = gobj_cur_object(ch, id);
  if (!o || !(o->flags & gobj_shown_mark(ch))) return -1;
  const gobj_layer& l = g.vout[ch].layers[layer];
  for (int i = 0; i < l.count; i++)
    if (l.ids[i] == int32_t(id)) return i;
  return -1;
}

// Moves the ids down over the holes and keeps their order: 7, -1, 9, -1, 4 becomes 7, 9, 4 with
// count 3. Slot numbers taken earlier may no longer hold, while live is unaffected.
void gobj_compact_layers(int ch) {
  if (!valid_ch(ch)) return;
  for (gobj_layer& l : g.vout[ch].layers) {
    int k = 0;
    for (int i = 0; i < l.count; i++)
      if (l.ids[i] >= 0) l.ids[k++] = l.ids[i];
    for (int i = k; i < GOBJ_SLOTS; i++) l.ids[i] = -1;
    l.count = k;
    l.removed = 0;
  }
}

void gobj_clear_shown_flags(int ch) {
  if (valid_ch(ch)) hide_marks(ch);
}
void gobj_set_shown_flags(int ch) {
  if (!valid_ch(ch)) return;
  for (gobj_layer& l : g.vout[ch].layers)
    for (int i = 0; i < l.count; i++)
      if (l.ids[i] >= 0)
        if (gobj_t* o = gobj_cur_object(ch, uint32_t(l.ids[i]))) o->flags |= gobj_shown_mark(ch);
}

// Lists the shown ids layer by layer in paint order. The layer itself is not stored;
// gobj_restore_shown takes it from the object's type word. An invalid channel leaves the save slot
// as it was.
int gobj_save_shown(int ch, int slot) {
  if (slot < 0 || slot >= GOBJ_SAVE_SLOTS) return -1;
  if (!valid_ch(ch)) return 0;
  int k = 0;
  for (gobj_layer& l : g.vout[ch].layers)
    for (int i = 0; i < l.count && k < GOBJ_SLOTS; i++)
      if (l.ids[i] >= 0) {
        g.saved[slot][k++] = l.ids[i];
        if (gobj_t* o = gobj_cur_object(ch, uint32_t(l.ids[i]))) o->flags |= gobj_saved_mark(ch);
      }
  g.saved[slot][k] = -1;   // a save of more than 128 ids stops at 128
  return 0;
}

int gobj_restore_shown(int ch, int slot) {
  if (slot < 0 || slot >= GOBJ_SAVE_SLOTS) return -1;
  if (!valid_ch(ch)) return 0;
  for (int c = 0; c < GOBJ_VOUTS; c++) {
    gobj_hide_all(c);
    gobj_invalidate_all(c, 0, 0);
  }
  for (int k = 0; k < GOBJ_SLOTS && g.saved[slot][k] >= 0; k++) {
    auto id = uint32_t(g.saved[slot][k]);
    gobj_t* o = gobj_cur_object(ch, id);
    if (!o) continue;
    int layer = int(gobj_layer_of(*o));
    int s = gobj_show(ch, layer, id);
    // An object in a layer that is off is shown but not marked dirty. The test of s comes first,
    // since a slot of 0 or more proves that gobj_show found the layer in range.
    if (s >= 0 && g.vout[ch].layers[layer].on) gobj_invalidate(ch, id, layer, s);
  }
  return 0;
}

// Hides everything on every channel and empties every save slot, but releases bitmaps and clears
// the runtime marks just for the objects of ch's current layout.
int gobj_reset_channel(int ch) {
  for (int c = 0; c < GOBJ_VOUTS; c++) gobj_hide_all(c);
  for (auto& s : g.saved) s[0] = -1;
  if (!valid_ch(ch)) return 0;
  int n = layout_len(g.vout[ch].layout_index);
  for (int id = 0; id < n; id++) {
    gobj_release_bitmap(ch, uint32_t(id));
    if (gobj_t* o = gobj_cur_object(ch, uint32_t(id))) o->flags &= 0xff;
  }
  return 0;
}

void gobj_release_bitmap(int ch, uint32_t id) {
  gobj_t* o = gobj_cur_object(ch, id);
  if (!o || gobj_kind(*o) != GOBJ_KIND_BITMAP) return;
  uint32_t sub = gobj_sub_kind(*o);
  if (sub == 3 || sub == 4) gobj_release_pack_bitmap(g.vout[ch].layout_index, o->content);
}

int gobj_map_vout(int ch) { return ch == 1 || (ch == 0 && gobj_config.mirror == 1) ? 1 : ch; }

// Places content of cw x chh in the object. The low byte of extra scales the height and the next
// one the width, in percent, 0 meaning unscaled. Codes 7-9 centre and 10-12 align right, else
// left; 5, 8, 11 go to the top and 6, 9, 12 to the bottom, else the middle. A width of 80 at 150
// percent is 120; in an object at x 100, w 200, code 8 puts it at x 140.
int gobj_align(const gobj_t& o, int cw, int chh, int* x, int* y, int* w, int* h) {
  int vs = int(o.extra & 0xff), hs = int(o.extra >> 8 & 0xff);
  if (vs) chh = chh * vs / 100;
  if (hs) cw = cw * hs / 100;
  uint32_t code = gobj_align_code(o);
  int hx = code >= 10 && code <= 12 ? 2 : code >= 7 && code <= 9 ? 1 : 0;
  int vy = code == 5 || code == 8 || code == 11 ? 0 : code == 6 || code == 9 || code == 12 ? 2 : 1;
  *x = hx == 0 ? o.x : hx == 1 ? o.x + (int(o.w) - cw) / 2 : o.x + int(o.w) - cw;
  *y = vy == 0 ? o.y : vy == 1 ? o.y + (int(o.h) - chh) / 2 : o.y + int(o.h) - chh;
  *w = cw, *h = chh;
  return 0;
}

// ---- invalidation ----

int gobj_add_dirty_rect(int ch, gobj_rect* r, bool count) {
  if (!valid_ch(ch)) return 0;
  // While scaling is on, layout coordinates belong to the full-size buffer at ch + 2, so the
  // rectangle is cut to that one. A rectangle wholly outside it adds no area and no count.
  const gobj_osd_buf* b = gobj_osd(gobj_config.osd_scaling && gobj_has_osd(ch + 2) ? ch + 2 : ch);
  if (!b || !b->width || !b->height) return 0;
  if (!gobj_rect_intersect(r, {0, 0, uint16_t(b->width - 1), uint16_t(b->height - 1)})) return 0;
  if (count) g.vout[ch].inval_count++;
  gobj_set_clip(*r);
  gobj_rect_union(&g.area[ch], *r);
  return 0;
}

int gobj_mark_dirty(int ch, gobj_rect r, int layer, int index, bool count) {
  if (!valid_ch(ch)) return 0;
  gobj_add_dirty_rect(ch, &r, count);
  gobj_vout& v = g.vout[ch];
  // Keeps the lowest position in layer and then slot order: from layer 2 slot 5, a mark at 1, 9
  // moves it to 1, 9, and one at 1, 3 then moves it to 1, 3. Whatever lies above the lowest
  // changed object has to be painted over it again.
  if (layer < v.dirty_layer) {
    v.dirty_layer = layer;
    v.dirty_index = index;
  } else if (layer == v.dirty_layer && index < v.dirty_index) {
    v.dirty_index = index;
  }
  if (gobj_config.deferred == 0) gobj_update_screen();
  return 0;
}

namespace {
// Marks one object, or the whole layout, on the channels the mirror setting involves, measured in
// each channel's own layout. The change is counted for the channel the caller named; another
// channel's area may grow too, but without a count gobj_need_redraw does not paint it for that.
int invalidate_rect(int n, bool whole, uint32_t id, int layer, int index) {
  auto rect_on = [&](int c, gobj_rect* out) {
    if (whole) {
      *out = layout_rect(c);
      return gobj_cur_object(c, 0) != nullptr;
    }
    gobj_t* o = gobj_cur_object(c, id);
    if (!o || !o->w || !o->h) return false;
    *out = object_rect(*o);
    return true;
  };
  gobj_rect r;
  switch (gobj_config.mirror) {
    case -1:
      for (int c = 0; c < GOBJ_VOUTS; c++)
        if (rect_on(c, &r)) gobj_mark_dirty(c, r, layer, index, n == c);
      break;
    case 0:
    case 1: {
      int drawn = gobj_config.mirror, other = 1 - drawn;
      if (rect_on(drawn, &r)) gobj_mark_dirty(drawn, r, layer, index, n == drawn);
      if (rect_on(other, &r)) gobj_rect_union(&g.area[2 + other], r);
      break;
    }
    default: break;
  }
  return 0;
}
}   // namespace

int gobj_invalidate_all(int ch, int layer, int index) { return invalidate_rect(ch, true, 0, layer, index); }
int gobj_invalidate(int ch, uint32_t id, int layer, int index) { return invalidate_rect(ch, false, id, layer, index); }

// ---- the screen update ----

namespace {
// The display's state of an output's OSD layer (0 off), 0 without a display service.
int osd_layer_state(int out) {
  int r = gobj_services.osd_state ? gobj_services.osd_state(out) : 0;
  return r > 0 ? r : 0;
}
// The buffer a channel's dirty areas lie in: the full-size one while it scales.
const gobj_osd_buf* area_buffer(int ch) {
  return gobj_osd(gobj_config.osd_scaling && gobj_has_osd(ch + 2) ? ch + 2 : ch);
}
}   // namespace

// Answers 2 to paint and 3 not to. A clean channel is still painted when it mirrors a dirty one or
// when an output's OSD has come on since the last update. A dirty one is painted if a change was
// counted on it, unless the other output alone has turned.
int gobj_need_redraw(int c) {
  if (!valid_ch(c) || !gobj_has_osd(c)) return 3;
  int other = 1 - c;
  if (gobj_rect_empty(g.area[c])) {
    if (gobj_config.mirror == other && !gobj_rect_empty(g.area[other])) return 2;
    for (int out = 0; out < GOBJ_VOUTS; out++)
      if (!g.vout[out].osd_on && osd_layer_state(out)) {
        // The OSD just came on: the whole buffer is painted again, background first.
        const gobj_osd_buf* b = area_buffer(c);
        g.area[c] = {0, 0, uint16_t(b->width - 1), uint16_t(b->height - 1)};
        g.vout[c].dirty_layer = 0, g.vout[c].dirty_index = 0;
        return 2;
      }
    return 3;
  }
  if (g.vout[c].rotation == g.vout[c].old_rotation && g.vout[other].rotation != g.vout[other].old_rotation) return 3;
  return g.vout[c].inval_count ? 2 : 3;
}

int gobj_is_scaled(int c) {
  if (!valid_ch(c) || !gobj_has_osd(c) || !gobj_config.osd_scaling) return 2;
  gobj_t* s = gobj_cur_object(c, 0);
  const gobj_osd_buf* b = gobj_osd(c);
  return g.vout[c].rotation || (s && (s->w != b->width || s->h != b->height)) ? 1 : 2;
}

int gobj_rotation_changed(int c) {
  if (!valid_ch(c)) return 1;
  gobj_vout& v = g.vout[c];
  bool changed = v.rotation != v.old_rotation && v.rotation != 0;
  // Taking over the rotation makes a change show up once, so gobj_need_redraw, which compares the
  // same two fields, must be asked about this channel beforehand. A turn back to 0 is not
  // reported.
  v.old_rotation = v.rotation;
  return changed ? 2 : 1;
}

int gobj_redraw_layers(int layer, int index, int a, int b) {
  if (!gobj_has_osd(b) || layer >= GOBJ_LAYERS || layer < 0) return 0;
  gobj_rect clip = gobj_clip();
  for (int l = layer; l < GOBJ_LAYERS; l++) {
    const gobj_layer& ly = g.vout[a].layers[l];
    if (!ly.on) continue;
    // The start slot applies to the first layer alone. Higher layers are painted from slot 0,
    // since they lie on top of what changed.
    for (int i = l == layer ? index : 0; i < ly.count; i++) {
      if (ly.ids[i] < 0) continue;
      gobj_t* o = gobj_cur_object(b, uint32_t(ly.ids[i]));
      if (o && o->w && o->h && gobj_rect_overlap(object_rect(*o), clip)) gobj_draw_object(b, uint32_t(ly.ids[i]));
    }
  }
  return 0;
}

// a supplies the layers and the dirty position, b the layout and the dirty area, and c is the
// buffer painted. Buffers 1 and 3 are not painted here.
int gobj_redraw_channel(int a, int b, int c) {
  if (!valid_ch(a) || !valid_ch(b)) return -1;
  if (c == 1 || c == 3 || !gobj_has_osd(c)) return 0;
  const gobj_osd_buf* buf = gobj_osd(c);
  gobj_rect area{0, 0, uint16_t(buf->width - 1), uint16_t(buf->height - 1)};
  if (!gobj_rect_intersect(&area, a == b ? g.area[b] : g.area[2 + b])) return 0;
  if (gobj_rect_empty(a == b ? g.area[b] : g.area[2 + b])) return 0;
  gobj_set_clip(area);
  int target = gobj_target();
  gobj_set_target(c);
  // The background is filled when painting starts from the very bottom; otherwise the objects go
  // over the picture already there.
  if (g.vout[a].dirty_layer == 0 && g.vout[a].dirty_index == 0)
    gobj_fill_rect(area.x0, area.x1, area.y0, area.y1, gobj_config.background);
  gobj_redraw_layers(g.vout[a].dirty_layer, g.vout[a].dirty_index, a, b);
  // Compacting waits until after the painting, because dirty_index is a slot number that could
  // point elsewhere once the holes are closed.
  gobj_compact_layers(a);
  gobj_set_target(target);
  if ((c == 0 || c == 1) && gobj_is_scaled(c) == 2) g.area[4 + c] = area;
  return 0;
}

// Asks about both channels, paints them, flips, and then forgets the dirt. The clean-up comes last
// because the scaling and the flip still read the areas it clears.
int gobj_update_screen() {
  bool redraw[2], scaled[2], rotated[2];
  for (int c = 0; c < 2; c++) {
    redraw[c] = gobj_need_redraw(c) == 2;
    scaled[c] = gobj_is_scaled(c) == 1;
    rotated[c] = gobj_rotation_changed(c) == 2;
  }
  int src0 = gobj_config.mirror == -1 ? 0 : gobj_config.mirror == 1 ? 1 : 0;
  int src1 = gobj_config.mirror == -1 ? 1 : gobj_config.mirror == 1 ? 1 : 0;
  const int src[2] = {src0, src1};
  for (int out = 0; out < GOBJ_VOUTS; out++) {
    if ((redraw[out] && scaled[out]) || rotated[out]) {
      gobj_redraw_channel(src[out], out, out + 2);
      gobj_scale_to_vout(src[out], out + 2, out);
    } else if (redraw[out]) {
      gobj_redraw_channel(src[out], out, out);
    }
  }
  if (gobj_config.double_buffer && (redraw[0] || redraw[1])) gobj_flip_double();
  for (int out = 0; out < GOBJ_VOUTS; out++) g.vout[out].osd_on = osd_layer_state(out);
  for (gobj_vout& v : g.vout) {
    v.inval_count = 0;
    v.dirty_layer = GOBJ_LAYERS;
    v.dirty_index = GOBJ_SLOTS;
  }
  for (gobj_rect& r : g.area) r = {0, 0, 0, 0};
  return 0;
}

int gobj_scale_to_vout(int a, int c, int b) {
  if (!valid_ch(a) || !valid_ch(b) || !gobj_has_osd(c) || !gobj_has_osd(b)) return 0;
  const gobj_osd_buf* buf = gobj_osd(c);
  const gobj_rect& dirty = a == b ? g.area[b] : g.area[2 + b];
  gobj_rect area{0, 0, uint16_t(buf->width - 1), uint16_t(buf->height - 1)};
  if (gobj_rect_empty(dirty) || !gobj_rect_intersect(&area, dirty)) return 0;
  int tx = 0, ty = 0, tw = 0, th = 0;
  gobj_scale(c, b, 0, area.x0, area.y0, &tx, &ty, gobj_rect_w(area), gobj_rect_h(area), &tw, &th);
  if (tw <= 0 || th <= 0) return 0;
  gobj_rect out{uint16_t(tx), uint16_t(ty), uint16_t(tx + tw - 1), uint16_t(ty + th - 1)};
  if (g.vout[b].rotation % 360) gobj_rotate_rect(out, &out, b);
  gobj_rect_union(&g.area[4 + b], out);
  return 0;
}

int gobj_flip_double() {
  gobj_osd_buf* b = gobj_osd(0);
  if (!b->width || !b->height || !b->back[0] || !b->front[0]) return 0;
  // Remembers which buffer was just painted. After the flip, drawing moves to the other one, and
  // the wait lets the display leave it before it is written. This has to run before
  // gobj_update_screen clears area 4.
  int drawn = b->back_in_use;
  if (gobj_services.flip) gobj_services.flip(0);
  b->back_in_use ^= 1;
  if (gobj_services.wait_frames) gobj_services.wait_frames(2, 50);
  b->cur = b->back_in_use ? b->back : b->front;
  // The new drawing buffer gets what changed, so that both hold the same picture.
  gobj_rect r = g.area[4];
  if (gobj_rect_empty(r) || !gobj_rect_intersect(&r, {0, 0, uint16_t(b->width - 1), uint16_t(b->height - 1)})) return 0;
  if (gobj_rect_w(r) > 1) gobj_copy_rect(0, drawn, 0, b->back_in_use, &r, -1);
  return 0;
}

gobj_rect gobj_update_area(int i) { return i >= 0 && i < 6 ? g.area[i] : gobj_rect{0, 0, 0, 0}; }

// ---- drawing one object ----

namespace {
int draw_bitmap_at(int ch, const gobj_t& o, gobj_rect* natural);

// The object is written at its natural size into channel 4, then scaled into the target: selector 1
// by its scale percents, placed by its alignment code; selector 2 onto its rectangle. What the scale
// wrote joins the output's changed area.
int draw_through_channel4(int ch, const gobj_t& o) {
  int target = gobj_target();
  gobj_rect clip = gobj_clip();
  const gobj_osd_buf* b4 = gobj_osd(4);
  gobj_set_target(4);
  gobj_set_clip({0, 0, uint16_t(b4->width - 1), uint16_t(b4->height - 1)});
  gobj_rect natural = object_rect(o);
  if (gobj_kind(o) == GOBJ_KIND_TEXT)
    gobj_draw_text(ch, o);
  else
    draw_bitmap_at(ch, o, &natural);
  gobj_set_target(target);
  gobj_set_clip(clip);
  gobj_rect to = object_rect(o);
  if ((o.extra >> 24) == 1) {
    int x, y, w, h;
    gobj_align(o, gobj_rect_w(natural), gobj_rect_h(natural), &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return 0;
    // Content larger than its object can start left of or above the screen. Such a coordinate
    // becomes 0, as -3 would turn into 65533 in 16 bits.
    auto u = [](int v) { return uint16_t(v < 0 ? 0 : v); };
    to = {u(x), u(y), u(x + w - 1), u(y + h - 1)};
  }
  gobj_scale_rect(4, natural, target, to, clip);
  const gobj_osd_buf* t = gobj_osd(target);
  if (gobj_rect_intersect(&to, clip) && t && t->width &&
      gobj_rect_intersect(&to, {0, 0, uint16_t(t->width - 1), uint16_t(t->height - 1)}))
    gobj_rect_union(&g.area[4 + ch], to);
  return 0;
}
}   // namespace

int gobj_draw_object(int ch, uint32_t id) {
  if (!gobj_has_osd(ch)) return 0;
  gobj_t* o = gobj_cur_object(ch, id);
  if (!o) return 0;
  if (gobj_draw_trace) gobj_draw_trace(ch, id);
  gobj_rect lr = layout_rect(ch), r = object_rect(*o);
  uint32_t kind = gobj_kind(*o);
  if (!gobj_rect_inside(r, lr) && kind == GOBJ_KIND_SHAPE && (gobj_sub_kind(*o) != 1 || (o->extra >> 24) == 3))
    printk("[Fatal Error]: GUI object id %d (%d,%d,%d,%d) is out of layout's range (0,0,%d,%d)!!", int(id), r.x0, r.y0,
           r.x1, r.y1, lr.x1, lr.y1);
  uint32_t sel = o->extra >> 24;
  // Selector 2 goes through channel 4 whenever that has a buffer. Selector 1 does so just with
  // scaling and double buffering both on, and is otherwise drawn directly.
  bool via4 = (kind == GOBJ_KIND_TEXT || kind == GOBJ_KIND_BITMAP) && gobj_has_osd(4) &&
              (sel == 2 || (sel == 1 && gobj_config.osd_scaling && gobj_config.double_buffer));
  if (via4) return draw_through_channel4(ch, *o);
  switch (kind) {
    case GOBJ_KIND_TEXT: return gobj_draw_text(ch, *o);
    case GOBJ_KIND_BITMAP: return gobj_draw_bitmap(ch, *o);
    case GOBJ_KIND_SHAPE: return gobj_draw_shape(*o);
    default: return 0;
  }
}

namespace {
struct bmp_draw {
  int x, y, y_skip_to;
  gobj_rect clip;
  bool keyed;
  uint8_t key;
  int w;
  int mode;   // 0 palette indexes; 1-4 a blending plane
};
// gobj_bmp_rows calls this with the palette indexes of one row. Clip and buffer edges are tested
// here, so a bitmap reaching past its object or the screen is cut, and pixels of the key colour
// leave what is beneath them.
void bmp_row(void* ctx, int row, const uint8_t* px) {
  auto* d = static_cast<bmp_draw*>(ctx);
  int y = d->y + row;
  if (y < d->clip.y0 || y > d->clip.y1) return;
  const gobj_osd_buf* b = gobj_osd(gobj_target());
  if (!b || !b->cur || y >= int(b->height) || !b->cur[y]) return;
  for (int i = 0; i < d->w; i++) {
    int x = d->x + i;
    if (x < d->clip.x0 || x > d->clip.x1 || x >= int(b->width)) continue;
    if (d->keyed && px[i] == d->key) continue;
    b->cur[y][x] = d->mode ? gblend_plane_value(d->mode, px[i]) : px[i];
  }
}
}   // namespace

namespace {
// natural: when drawn through channel 4, the bitmap's own rectangle (not clipped to the object, first
// filled with the clear colour).
int draw_bitmap_at(int ch, const gobj_t& o, gobj_rect* natural) {
  int set = g.vout[ch].layout_index;
  uint32_t sub = gobj_sub_kind(o);
  const uint8_t* bmp = sub == 1   ? gobj_table_bitmap(set, o.content)
                       : sub == 3 ? gobj_load_one_bmp_pack(set, o.content)
                                  : gobj_load_one_bmp_rom(set, o.content);
  gobj_bmp_info info;
  if (!bmp || !gobj_bmp_parse(bmp, 0xffffffffu, &info)) return 0;
  gobj_rect clip = gobj_clip();
  if (natural) {
    *natural = {o.x, o.y, uint16_t(o.x + info.w - 1), uint16_t(o.y + info.h - 1)};
    // Pixels of the key colour are not written, so without this fill an earlier object left in
    // channel 4 would show through and be scaled along with the bitmap.
    gobj_fill_rect(natural->x0, natural->x1, natural->y0, natural->y1, gobj_config.clear);
  } else if (!gobj_rect_intersect(&clip, object_rect(o))) {
    return 0;
  }
  bmp_draw d{o.x, o.y, 0, clip, (info.flags & 0x10) != 0, info.key, info.w, 0};
  if (!gblend_active()) {
    gobj_bmp_rows(info, bmp_row, &d);
    return 0;
  }
  // Into a blending area's staging planes: once per plane (Y, U, V, alpha).
  for (d.mode = 1; d.mode <= 4; d.mode++) {
    gblend_select_plane(d.mode);
    gobj_bmp_rows(info, bmp_row, &d);
  }
  return 0;
}
}   // namespace

int gobj_draw_bitmap(int ch, const gobj_t& o) { return draw_bitmap_at(ch, o, nullptr); }
