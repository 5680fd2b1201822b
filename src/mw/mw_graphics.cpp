// The graphics service: its entry and parameters, the channel dispatcher, layouts and the OSD size of
// a layout, object lists and layers, rotation, the double-buffer switch, and the OSD bitmap file.
// Commands run in the calling task, one at a time (the lock at the entry).
#include "mw_graphics.h"

#include <cstring>

#include "io.h"
#include "kernel.h"
#include "mw_display.h"
#include "mw_neighbours.h"
#include "mw_util.h"
#include "mw_wstr.h"
#include "src/gui/gobj_blend.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_osd.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

struct gfx_state_t {
  // Parameters.
  uint32_t cfg1, cfg2, cfg3, cfg4, double_buffer, osd_custom, osd_w, osd_h, cfg0b, rotate_ch1, blend_layout, cfg0e;
  char16_t resource_path[GFX_RESOURCE_PATH_UNITS];
  bool second_output;
  gfx_channel_t ch[GFX_CHANNELS];
  uint32_t drawing;
  uint32_t save_counter;
};
gfx_state_t g;

constexpr int SAVE_ROW_MAX = 1920;
constexpr uint32_t BMP_HEADERS = 14 + 40 + 256 * 4;   // 1078

int32_t disp(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_display_func(cmd, a, b); }
template <typename T>
uintptr_t p(T* ptr) {
  return reinterpret_cast<uintptr_t>(ptr);
}

bool no_osd(const gfx_channel_t& c) { return c.osd_w == 0 || c.osd_h == 0; }
// Every layout's record of an object, in layout order (null where a layout has no such id).
template <typename F>
void in_every_layout(uint32_t id, F f) {
  for (int l = 0; l < gobj_layout_count(); l++)
    if (gobj_t* o = gobj_object(l, id)) f(*o);
}
// The channels a change is drawn on: those the layer's channel map leaves to themselves.
bool unmirrored(int ch) { return gobj_map_vout(ch) != 1; }
void redraw_all(int ch) { gobj_invalidate_all(ch, 0, 0); }
bool shown(int ch, uint32_t id) {
  gobj_t* o = gobj_cur_object(ch, id);
  return o && (o->flags & gobj_shown_mark(ch));
}
void redraw_where_shown(uint32_t id) {
  for (int ch = 0; ch < GFX_CHANNELS; ch++)
    if (unmirrored(ch) && shown(ch, id)) gobj_invalidate(ch, id, 0, 0);
}

// ---- showing and hiding ----

int show(int ch, uint32_t id) {
  if (no_osd(g.ch[ch])) return 0;
  gobj_t* o = gobj_cur_object(ch, id);
  if (!o) return -1;
  int layer = int(gobj_layer_of(*o));
  int slot = shown(ch, id) ? gobj_find_in_layer(ch, layer, id) : gobj_show(ch, layer, id);
  if (slot >= 0 && gobj_vout_of(ch)->layers[layer].on) gobj_invalidate(ch, id, layer, slot);
  return slot < 0 ? -1 : 0;
}

// A pack-file bitmap (sub-kind 3) of a hidden object is released unless a save slot keeps it.
int hide(int ch, uint32_t id) {
  if (no_osd(g.ch[ch])) return 0;
  gobj_t* o = gobj_cur_object(ch, id);
  if (!o || !shown(ch, id)) return 0;
  gobj_hide(ch, int(gobj_layer_of(*o)), id);
  gobj_invalidate(ch, id, 0, 0);
  if (gobj_kind(*o) == GOBJ_KIND_BITMAP && gobj_sub_kind(*o) == 3 && !(o->flags & gobj_saved_mark(ch)))
    gobj_release_bitmap(ch, id);
  return 0;
}

// ---- layouts and the OSD size ----

// The output's OSD for a layout: the output's size (or the display's override for its mode), divided
// down until it fits the configured largest OSD; a vertical divisor above 1 is made even. The layer
// then draws through the OSD's rows.
void set_layout(int ch, uint32_t layout) {
  gfx_channel_t& c = g.ch[ch];
  const gobj_t* screen = gobj_object(int(layout), 0);
  uint32_t lw = screen ? screen->w : 0, lh = screen ? screen->h : 0;
  d1_vout_t v{};
  disp(0xB700001D, static_cast<uintptr_t>(ch), p(&v));
  uint32_t w = v.width, h = v.height;
  if (!w || !h) {
    w = lw, h = lh;
  } else {
    uint32_t over[2] = {};
    if (disp(0xB7000026, static_cast<uintptr_t>(ch), p(over)) == 1) w = over[0], h = over[1];
  }
  if (g.osd_custom == 1)
    gobj_osd_divisors(w, h, g.osd_w, g.osd_h, &w, &h);
  else
    w = lw, h = lh;
  gobj_set_vout_osd(ch, w, h);
  d1_osd_t o{};
  disp(0xB7000029, static_cast<uintptr_t>(ch), p(&o));
  c.osd_w = o.width;
  c.osd_h = o.height;
  c.pitch = o.pitch;
  c.line[0] = o.buffer[0];
  c.line[1] = o.buffer[1];
  // The objects are drawn at layout size into the output's full-size buffer when the two differ.
  gobj_alloc_osd_buffer(ch + 2, 0, lw, lh);
  gobj_set_layout(ch, int(layout));
}

int select_layout(int ch, uint32_t layout) {
  if (!gobj_layout_count() || layout >= uint32_t(gobj_layout_count())) return 0;
  if (ch == 1 && !g.second_output) return 0;
  bool had = gobj_vout_of(ch)->layout_index >= 0;
  set_layout(ch, layout);
  if (had) redraw_all(ch);
  return 0;
}

int start(uint32_t count, gobj_t** const* layouts) {
  gobj_install_layouts(layouts ? int(count) : 0, layouts);
  uint32_t dual = 0;
  disp(0xB7000005, D1_PARAM_DUAL_OUTPUT, p(&dual));
  g.second_output = dual != 0;
  // The largest layout's size, or the configured one.
  int index = 0, w = 0, h = 0;
  gobj_get_max_layout(&index, &w, &h);
  if (g.blend_layout == 1) gobj_alloc_osd_buffer(4, 0, uint32_t(w), uint32_t(h));
  if (g.osd_custom == 1) {
    if (!gobj_has_osd(2)) {
      gobj_alloc_osd_buffer(2, 0, uint32_t(w), uint32_t(h));
      int mi = 0, mw = 0, mh = 0;
      gobj_get_min_layout(&mi, &mw, &mh);
      if (g.second_output) gobj_alloc_osd_buffer(3, 0, uint32_t(mw), uint32_t(mh));
    }
    w = int(g.osd_w), h = int(g.osd_h);
  }
  d1_size_req_t size{uint32_t(w), uint32_t(h)};
  disp(0xB7000010, 0, p(&size));
  if (gobj_layout_count()) select_layout(0, 0);
  return 0;
}

// ---- the channel dispatcher ----

// Selector 0 or 1 names a channel, 2 both; the second output shows a copy of channel 0, so only
// channel 0 is worked on. The result of the last call, 0 when none ran.
template <typename F>
int for_channels(uintptr_t selector, F op) {
  if (selector > 2) {
    printk("Graphics implementation dose not support this channel, %d", static_cast<int>(selector));
    return -1;
  }
  return selector == 1 ? 0 : op(0);
}

// Positions or sizes in every layout: {id, first[L]*, second[L]*}.
int set_geometry(int ch, const uintptr_t* rec, bool size, bool scaled) {
  if (!rec) return -1;
  auto id = static_cast<uint32_t>(rec[0]);
  auto* a = reinterpret_cast<const uint16_t*>(rec[1]);
  auto* b = reinterpret_cast<const uint16_t*>(rec[2]);
  if (!a || !b) return -1;
  bool was = shown(ch, id);
  if (was) hide(ch, id);
  d1_vout_t v{};
  if (scaled) disp(0xB700001D, static_cast<uintptr_t>(ch), p(&v));
  const gobj_t* screen = gobj_object(0, 0);
  uint32_t W = v.width ? v.width : 1, H = v.height ? v.height : 1;
  uint32_t sx = screen ? (uint32_t{screen->w} << 20) / W : 0, sy = screen ? (uint32_t{screen->h} << 20) / H : 0;
  for (int i = 0; i < gobj_layout_count(); i++) {
    gobj_t* o = gobj_object(i, id);
    if (!o) continue;
    if (!scaled) {
      if (size)
        o->w = a[i], o->h = b[i];
      else
        o->x = a[i], o->y = b[i];
    } else if (size) {
      o->w = static_cast<uint16_t>((sx * a[i]) >> 20);
      o->h = static_cast<uint16_t>((sy * b[i]) >> 20);
    } else {
      uint32_t x = v.flip ? W - a[i] - o->w : a[i];
      o->x = static_cast<uint16_t>((sx * x) >> 20);
      o->y = static_cast<uint16_t>((sy * b[i]) >> 20);
    }
  }
  if (was) show(ch, id);
  return 0;
}

int hit_test(int ch, const uintptr_t* pt) {
  if (no_osd(g.ch[ch])) return 0;
  const gobj_vout* v = gobj_vout_of(ch);
  if (!pt || v->layout_index < 0) return -1;
  auto x = static_cast<uint32_t>(pt[0]), y = static_cast<uint32_t>(pt[1]);
  for (int layer = GOBJ_LAYERS - 1; layer >= 0; layer--) {
    const gobj_layer& l = v->layers[layer];
    if (!l.on) continue;
    for (int i = l.count - 1; i >= 0; i--) {
      if (l.ids[i] < 0) continue;
      const gobj_t* o = gobj_cur_object(ch, uint32_t(l.ids[i]));
      if (o && x >= o->x && x < uint32_t{o->x} + o->w && y >= o->y && y < uint32_t{o->y} + o->h) return l.ids[i];
    }
  }
  return -1;
}

int set_layer(int ch, uint32_t layer, bool on) {
  if (layer >= uint32_t(GOBJ_LAYERS) || no_osd(g.ch[ch])) return -1;
  gobj_layer& l = gobj_vout_of(ch)->layers[layer];
  if (l.on == on) return -1;
  l.on = on;
  redraw_all(ch);
  return 0;
}

int clear_layer(int ch, uint32_t layer) {
  if (layer >= uint32_t(GOBJ_LAYERS)) return -1;
  gobj_layer& l = gobj_vout_of(ch)->layers[layer];
  for (int i = 0; i < l.count; i++)
    if (l.ids[i] >= 0) gobj_hide(ch, int(layer), uint32_t(l.ids[i]));
  gobj_compact_layers(ch);
  l.on = 1;
  redraw_all(ch);
  return 0;
}

// ---- resources ----

// {flags, source, data*}: fonts (0x1000), strings (0x2000), bitmaps (0x4000) in that order, from the
// ROM (4), the card's resource directory (3) or the tables in data (1: fonts {count, fonts, pages},
// strings and bitmaps {count, tables}).
int load_resources(const uintptr_t* rec) {
  if (!rec) return -1;
  uint32_t flags = uint32_t(rec[0]), source = uint32_t(rec[1]);
  auto* data = reinterpret_cast<const uintptr_t*>(rec[2]);
  if (flags & 0x1000) {
    if (source == 4) gobj_load_fonts_rom();
    if (source == 3) gobj_load_fonts_pack();
    if (source == 1 && data)
      gobj_set_fonts(int(data[0]), reinterpret_cast<gobj_font_entry*>(data[1]),
                     reinterpret_cast<gobj_font_page*>(data[2]));
  }
  if (flags & 0x2000) {
    if (source == 4) gobj_load_strings_rom();
    if (source == 3) gobj_load_strings_pack();
    if (source == 1 && data) gobj_set_strings(reinterpret_cast<const char16_t* const* const*>(data[1]), int(data[0]));
  }
  if (flags & 0x4000) {
    if (source == 4) gobj_load_bitmaps_rom();
    if (source == 3) gobj_load_bitmaps_pack();
    if (source == 1 && data) gobj_set_bitmaps(reinterpret_cast<const uint8_t* const* const*>(data[1]), int(data[0]));
  }
  return 0;
}

// The font heights of the layouts' screen objects, one per layout; each unmirrored channel's font is
// chosen again.
int set_font_heights(const uint32_t* values) {
  if (!values) return -1;
  for (int l = 0; l < gobj_layout_count(); l++)
    if (gobj_t* s = gobj_object(l, 0)) s->content = values[l];
  for (int ch = 0; ch < GFX_CHANNELS; ch++) {
    gobj_t* s = gobj_cur_object(ch, 0);
    if (!s || !unmirrored(ch)) continue;
    gobj_select_font(ch, int(gobj_sub_kind(*s)), int(s->content), char16_t(s->colour));
    redraw_all(ch);
  }
  return 0;
}

// The background colour: the objects shown on channel 0 go away and come back over the new colour.
int set_background(uint32_t colour) {
  gobj_config.background = uint8_t(colour);
  gobj_save_shown(0, 0);
  gobj_hide_all(0);
  redraw_all(0);
  gobj_restore_shown(0, 0);
  return 0;
}

int rotate(int ch, const uintptr_t* rec) {
  if (!rec) return -1;
  if (ch == 1 && !g.rotate_ch1) {
    printk("Daul vout rotation is not supported!");
    return -1;
  }
  gfx_channel_t& c = g.ch[ch];
  auto angle = static_cast<int32_t>(rec[0]);
  while (angle < 0) angle += 360;
  c.old_angle = c.angle;
  c.angle = 90 * ((angle % 360) / 90);
  c.rot_mode = static_cast<int32_t>(rec[1]);
  if (c.rot_mode == 10) {
    c.rot_v1 = static_cast<int32_t>(rec[2]);
    c.rot_v2 = static_cast<int32_t>(rec[3]);
  }
  gobj_vout_of(ch)->old_rotation = gobj_vout_of(ch)->rotation;
  gobj_vout_of(ch)->rotation = c.angle;
  gobj_rotate_layout(ch, c.rot_mode, c.rot_v1, c.rot_v2);
  for (int each = 0; each < GFX_CHANNELS; each++) redraw_all(each);
  disp(0xB700000E, static_cast<uintptr_t>(ch), gobj_config.background);
  return 0;
}

// Leaving double buffering, the layer draws into its first buffer again (the picture copied across
// and shown when it drew into the second); entering it, the layer draws into the second buffer, which
// gets the whole picture first.
int double_buffer_switch(uint32_t mode) {
  gobj_osd_buf* b = gobj_osd(0);
  gobj_rect whole{0, 0, uint16_t(b->width ? b->width - 1 : 0), uint16_t(b->height ? b->height - 1 : 0)};
  if (g.double_buffer == 1 && mode == 0) {
    if (b->back_in_use && b->width) {
      gobj_copy_rect(0, 1, 0, 0, &whole, -1);
      disp(0xB700000F, 0, 0);
    }
    b->cur = b->front;
    b->back_in_use = 0;
  } else if (g.double_buffer == 0 && mode == 1) {
    d1_osd_t o{};
    disp(0xB7000029, 0, p(&o));
    if (disp(0xB7000027, 0, 0) == 1 && !o.buffer[1]) {
      printk("Graphics: Double buffer is not supported");
      return -1;
    }
    g.ch[0].line[1] = o.buffer[1];
    if (o.buffer[1] && b->width) {
      for (uint32_t r = 0; r < b->height; r++) b->back[r] = o.buffer[1] + size_t(r) * o.pitch;
      b->cur = b->back;
      b->back_in_use = 1;
      gobj_copy_rect(0, 0, 0, 1, &whole, -1);
    }
  }
  disp(0xB7000004, D1_PARAM_DOUBLE_BUFFER, mode);
  g.double_buffer = mode;
  gobj_config.double_buffer = int(mode);
  return 0;
}

// ---- the OSD bitmap file ----

void put16(uint8_t* b, uint32_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* b, uint32_t v) {
  put16(b, v);
  put16(b + 2, v >> 16);
}

// An 8-bit palettised bitmap of the channel's on-screen OSD, rows bottom-up, each filled up to a
// multiple of 4 bytes with zeros as the format requires; transparent pixels (the clear colour, or a
// palette entry whose blend value is 0) are written as index 0.
int save_osd(int ch) {
  const gfx_channel_t& c = g.ch[ch];
  d1_osd_t o{}, o0{};
  disp(0xB7000029, static_cast<uintptr_t>(ch), p(&o));
  disp(0xB7000029, 0, p(&o0));   // the palette lives in channel 0's record
  uint32_t w = c.osd_w, h = c.osd_h;
  const uint8_t* base = c.line[g.double_buffer == 1 && o.current == 2 ? 1 : 0];
  if (!base || !w || !h || w > SAVE_ROW_MAX) {
    printk("Cannot open file when save osd as bitmap!");
    return -1;
  }
  int32_t slot = QMP_system_cmd(0xB0000084, 0, 0);
  if (slot < 0 || slot > 25 || g.save_counter > 9999) {
    printk("Cannot open file when save osd as bitmap!");
    return -1;
  }
  char16_t name[] = u"D:\\OSD_0000.bmp";
  name[0] = static_cast<char16_t>(u'A' + slot);
  uint32_t n = g.save_counter;
  for (int i = 10; i >= 7; i--, n /= 10) name[i] = static_cast<char16_t>(u'0' + n % 10);
  FF_FILE* f = ff_fopen(name, u"w");
  if (!f) {
    printk("Cannot open file when save osd as bitmap!");
    return -1;
  }
  uint32_t row_bytes = (w + 3) & ~3u;
  static uint8_t head[BMP_HEADERS];
  memset(head, 0, sizeof head);
  head[0] = 'B', head[1] = 'M';
  put32(head + 2, row_bytes * h + BMP_HEADERS);
  put32(head + 10, BMP_HEADERS);
  put32(head + 14, 40);
  put32(head + 18, w);
  put32(head + 22, h);
  put16(head + 26, 1);
  put16(head + 28, 8);
  put32(head + 34, row_bytes * h);
  bool zero_blend[256] = {};
  for (int i = 0; i < 256; i++) {
    uint8_t* e = head + 54 + 4 * i;
    if (o0.rgb) e[0] = o0.rgb[3 * i + 2], e[1] = o0.rgb[3 * i + 1], e[2] = o0.rgb[3 * i];
    zero_blend[i] = o0.blend && o0.blend[i] == 0;
  }
  bool ok = ff_fwrite(head, 1, sizeof head, f) == static_cast<int64_t>(sizeof head);
  static uint8_t row[SAVE_ROW_MAX];
  for (uint32_t y = h; ok && y-- > 0;) {
    const uint8_t* src = base + y * c.pitch;
    memset(row, 0, row_bytes);
    for (uint32_t x = 0; x < w; x++) row[x] = src[x] == gobj_config.clear || zero_blend[src[x]] ? 0 : src[x];
    ok = ff_fwrite(row, 1, row_bytes, f) == static_cast<int64_t>(row_bytes);
  }
  if (ff_fclose(f) != 0) ok = false;
  if (!ok) {
    printk("Cannot open file when save osd as bitmap!");
    return -1;
  }
  char narrow[sizeof name];
  mw_wstr_to_str(name, narrow);
  printk("Save OSD as bitmap successfully. (%s)", narrow);
  g.save_counter++;
  return 0;
}

// ---- what the layer asks of the display and system services ----

uint8_t* svc_osd_buffer(int ch, uint32_t w, uint32_t h, uint32_t* pitch) {
  d1_size_req_t size{w, h};
  disp(0xB7000010, static_cast<uintptr_t>(ch), p(&size));
  d1_osd_t o{};
  disp(0xB7000029, static_cast<uintptr_t>(ch), p(&o));
  *pitch = o.pitch;
  return o.width == w && o.height == h ? o.buffer[0] : nullptr;
}
int svc_flip(int ch) { return disp(0xB700000F, static_cast<uintptr_t>(ch), 0); }
int svc_osd_state(int ch) { return disp(0xB7000008, static_cast<uintptr_t>(ch), D1_LAYER_OSD); }
void svc_output(int ch, uint32_t* w, uint32_t* h, uint32_t* h_zoom, uint32_t* v_zoom) {
  d1_vout_t v{};
  d1_osd_t o{};
  disp(0xB700001D, static_cast<uintptr_t>(ch), p(&v));
  disp(0xB7000029, static_cast<uintptr_t>(ch), p(&o));
  *w = v.width, *h = v.height, *h_zoom = o.h_scale, *v_zoom = o.v_scale;
}
int svc_override_size(int ch, uint32_t* w, uint32_t* h) {
  uint32_t over[2] = {};
  if (disp(0xB7000026, static_cast<uintptr_t>(ch), p(over)) != 1) return 0;
  *w = over[0], *h = over[1];
  return 1;
}
int svc_wait_frames(int count, int ms) {
  return QMP_system_cmd(0xB0000022, static_cast<uintptr_t>(count), static_cast<uintptr_t>(ms));
}
const uint8_t* svc_palette(int ch) {
  d1_osd_t o{};
  disp(0xB7000029, static_cast<uintptr_t>(ch), p(&o));
  return o.ycc;
}
int svc_resize(gobj_resize_req* r) {
  static_assert(sizeof(gobj_resize_req) == sizeof(mw_scale_req));
  mw_scale_req m{r->src_addr, r->src_pitch, r->src_height, r->dst_addr, r->dst_pitch, r->dst_height,
                 r->src_x,    r->src_y,     r->src_w,      r->src_h,    r->dst_x,     r->dst_y,
                 r->dst_w,    r->dst_h,     r->method,     r->last};
  return QMP_system_cmd(0xB0000091, p(&m), 0);
}
int svc_wait_video(int count, int ms) {
  return QMP_system_cmd(0xB0000024, static_cast<uintptr_t>(count), static_cast<uintptr_t>(ms));
}

// ---- the implementation record ----

int gfx_init() {
  memset(&g, 0, sizeof g);
  mw_wstr_cpy(g.resource_path, u"d:\\resource\\");
  gobj_layer_reset();
  gobj_osd_reset();
  gobj_res_reset();
  gobj_services = {svc_osd_buffer,  svc_flip,    svc_osd_state, svc_output,    svc_override_size,
                   svc_wait_frames, svc_palette, svc_resize,    svc_wait_video};
  gobj_set_resource_dir(g.resource_path);
  g.cfg1 = 1, g.cfg2 = 4, g.cfg3 = 128, g.cfg4 = 128, g.double_buffer = 0, g.osd_custom = 1;
  g.osd_w = 720, g.osd_h = 540, g.cfg0b = 1, g.rotate_ch1 = 0, g.blend_layout = 0, g.cfg0e = 2;
  gobj_config = {int(g.cfg1), -1, int(g.cfg0b), 0, 0xFF, int(g.osd_custom), 0, 90};
  g.save_counter = 1;
  gblend_init_areas();
  gfx_tcmd_init();
  if (DRAM_SIZE >= 0x8000000u) {
    if (g.osd_w < 1280) g.osd_w = 1280;
    if (g.osd_h < 720) g.osd_h = 720;
  }
  return 1;
}

int gfx_start(uintptr_t, uintptr_t) {
  g.drawing = 1;
  return 0;
}
int gfx_stop(uintptr_t, uintptr_t) {
  g.drawing = 0;
  return 0;
}

uint32_t* param_word(uintptr_t id) {
  switch (id) {
    case GFX_PARAM_CFG1: return &g.cfg1;
    case GFX_PARAM_CFG2: return &g.cfg2;
    case GFX_PARAM_CFG3: return &g.cfg3;
    case GFX_PARAM_CFG4: return &g.cfg4;
    case GFX_PARAM_DOUBLE_BUFFER: return &g.double_buffer;
    case GFX_PARAM_OSD_CUSTOM: return &g.osd_custom;
    case GFX_PARAM_OSD_WIDTH: return &g.osd_w;
    case GFX_PARAM_OSD_HEIGHT: return &g.osd_h;
    case GFX_PARAM_CFG0B: return &g.cfg0b;
    case GFX_PARAM_ROTATE_CH1: return &g.rotate_ch1;
    case GFX_PARAM_BLEND_LAYOUT: return &g.blend_layout;
    case GFX_PARAM_CFG0E: return &g.cfg0e;
    default: return nullptr;
  }
}

int gfx_set_param(uintptr_t id, uintptr_t value) {
  if (id == GFX_PARAM_RESOURCE_PATH) {
    auto* text = reinterpret_cast<const char16_t*>(value);
    if (!text) return -1;
    mw_wstr_ncpy(g.resource_path, text, GFX_RESOURCE_PATH_UNITS - 1);
    g.resource_path[GFX_RESOURCE_PATH_UNITS - 1] = 0;
    gobj_set_resource_dir(g.resource_path);
    return 0;
  }
  uint32_t* w = param_word(id);
  if (!w) return -1;
  *w = static_cast<uint32_t>(value);
  // The words the layer reads: 0xB5008001 its deferred redraw, 0xB500800B its text edge, and the
  // double-buffer mode.
  gobj_config.deferred = int(g.cfg1);
  gobj_config.text_edge = int(g.cfg0b);
  gobj_config.double_buffer = int(g.double_buffer);
  gobj_config.osd_scaling = int(g.osd_custom);
  return 0;
}

int gfx_get_param(uintptr_t id, uintptr_t out) {
  if (!out) return -1;
  if (id == GFX_PARAM_RESOURCE_PATH) {
    auto* dst = *reinterpret_cast<char16_t**>(out);
    if (!dst) return -1;
    mw_wstr_cpy(dst, g.resource_path);
    return 0;
  }
  uint32_t* w = param_word(id);
  if (!w) return -1;
  *reinterpret_cast<uint32_t*>(out) = *w;
  return 0;
}

int gfx_status() { return 0; }

// In every layout, the objects the filter takes get the change; each is redrawn where it shows.
template <typename Filter, typename Change>
int each_layout(uint32_t id, Filter take, Change change) {
  in_every_layout(id, [&](gobj_t& o) {
    if (take(o)) change(o);
  });
  redraw_where_shown(id);
  return 0;
}

// {string id, text*} in a language.
int set_string(uint32_t language, const uintptr_t* rec) {
  if (!rec) return -1;
  gobj_set_string(int(language), uint32_t(rec[0]), reinterpret_cast<const char16_t*>(rec[1]));
  return 0;
}

int gfx_command(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  auto* rec = reinterpret_cast<const uintptr_t*>(b);
  auto all = [](const gobj_t&) { return true; };
  switch (cmd) {
    case 0xB5000007: return load_resources(reinterpret_cast<const uintptr_t*>(a));
    case 0xB5000008: return start(static_cast<uint32_t>(a), reinterpret_cast<gobj_t** const*>(b));
    case 0xB5000009:
      gobj_set_language(static_cast<int>(a));
      for (int ch = 0; ch < GFX_CHANNELS; ch++)
        if (unmirrored(ch)) redraw_all(ch);
      return 0;
    case 0xB500000A: return set_font_heights(reinterpret_cast<const uint32_t*>(a));
    case 0xB500000B: return a > 1 ? -1 : select_layout(static_cast<int>(a), static_cast<uint32_t>(b));
    case 0xB500000C: return for_channels(a, [&](int ch) { return show(ch, static_cast<uint32_t>(b)); });
    case 0xB500000D: return for_channels(a, [&](int ch) { return hide(ch, static_cast<uint32_t>(b)); });
    case 0xB500000E: return for_channels(a, [&](int ch) { return set_geometry(ch, rec, false, false); });
    case 0xB500000F: return for_channels(a, [&](int ch) { return set_geometry(ch, rec, true, false); });
    case 0xB500001F: return for_channels(a, [&](int ch) { return set_geometry(ch, rec, false, true); });
    case 0xB5000020: return for_channels(a, [&](int ch) { return set_geometry(ch, rec, true, true); });
    case 0xB5000010:
    case 0xB5000012: {
      uint32_t kind = cmd == 0xB5000010 ? GOBJ_KIND_TEXT : GOBJ_KIND_BITMAP;
      return each_layout(
          static_cast<uint32_t>(a), [kind](const gobj_t& o) { return gobj_kind(o) == kind; },
          [b](gobj_t& o) { o.content = static_cast<uint32_t>(b); });
    }
    case 0xB5000011: set_string(static_cast<uint32_t>(a), rec); return 0;
    case 0xB5000013:
      if (!rec) return -1;
      return each_layout(
          static_cast<uint32_t>(a), [](const gobj_t& o) { return gobj_kind(o) != GOBJ_KIND_BITMAP; },
          [rec](gobj_t& o) { o.colour = static_cast<uint16_t>((rec[0] << 8) | (rec[1] & 0xff)); });
    case 0xB5000021:
      return each_layout(static_cast<uint32_t>(a), all,
                         [b](gobj_t& o) { o.type = static_cast<uint16_t>((o.type & ~0xF0u) | (b & 0xF0u)); });
    case 0xB5000022:
      return each_layout(static_cast<uint32_t>(a), all, [b](gobj_t& o) { o.extra = static_cast<uint32_t>(b); });
    case 0xB5000014:
      return for_channels(a, [&](int ch) {
        gobj_hide_all(ch);
        redraw_all(ch);
        return 0;
      });
    case 0xB5000015: return for_channels(a, [&](int ch) { return set_layer(ch, static_cast<uint32_t>(b), false); });
    case 0xB5000016: return for_channels(a, [&](int ch) { return set_layer(ch, static_cast<uint32_t>(b), true); });
    case 0xB5000017: return for_channels(a, [&](int ch) { return clear_layer(ch, static_cast<uint32_t>(b)); });
    case 0xB5000018: return for_channels(a, [&](int ch) { return hit_test(ch, rec); });
    case 0xB5000019: return gobj_update_screen();
    case 0xB500001A: return set_background(static_cast<uint32_t>(a));
    case 0xB500001B: gobj_config.clear = static_cast<uint8_t>(a); return 0;
    case 0xB500001C:
      disp(0xB7000004, D1_PARAM_DOUBLE_BUFFER, 1);
      g.double_buffer = 1;
      gobj_config.double_buffer = 1;
      return 0;
    case 0xB500001D: return double_buffer_switch(static_cast<uint32_t>(a));
    case 0xB500001E: return gobj_get_str_width(static_cast<uint32_t>(a), static_cast<int>(b));
    case 0xB5000023: return for_channels(a, [&](int ch) { return rotate(ch, rec); });
    case 0xB5000024: return a > 1 ? -1 : save_osd(static_cast<int>(a));
    case 0xB5000028: {
      char16_t** table = gobj_string_table(static_cast<int>(a));
      if (!table || !b) return -1;
      *reinterpret_cast<char16_t***>(b) = table;
      return 0;
    }
    case 0xB5000029: {
      if (a > 1) return -1;
      int cur = gobj_vout_of(static_cast<int>(a))->layout_index;
      return cur >= 0 ? select_layout(static_cast<int>(a), static_cast<uint32_t>(cur)) : 0;
    }
    case 0xB5000025: return gblend_set_areas(static_cast<uint32_t>(a), reinterpret_cast<const gblend_entry*>(b));
    case 0xB5000026: return gblend_alloc_buffer(static_cast<uint32_t>(a));
    case 0xB5000027: return gblend_draw(static_cast<uint32_t>(a), reinterpret_cast<const gblend_request*>(b));
    default: return -1;
  }
}

}   // namespace

const mw_impl_ops_t mw_graphics_rec = {
    gfx_init, {gfx_start, gfx_stop, gfx_set_param, gfx_get_param}, gfx_command, gfx_status};

const gfx_channel_t* gfx_channel(int channel) {
  return channel >= 0 && channel < GFX_CHANNELS ? &g.ch[channel] : nullptr;
}

namespace {

// More than one task gives the service commands (the application's message loop, the console's
// commands), and the layer keeps its drawing target, dirty areas and scale tables in one record: an
// update that began while another waited inside its drawing (a glyph page read from the ROM) had
// the other's target restored under it and drew the rest into the wrong buffer, unscaled. So every
// command holds the lock. A command that reaches the service again from inside one of the same
// task's (the display's news of a new OSD size) holds it already. Outside a task (no kernel yet)
// nothing is locked. No priority inheritance: the scaler sets the caller's priority itself.
struct gfx_lock_t {
  ID mutex, owner;
  int depth;
};
gfx_lock_t g_lock;

struct locked {
  bool held = false;
  locked() {
    ID self = 0;
    if (!g_lock.mutex || sns_ctx() || get_tid(&self) != E_OK || self <= 0) return;
    if (g_lock.owner != self) {
      if (loc_mtx(g_lock.mutex) != E_OK) return;
      g_lock.owner = self;
    }
    g_lock.depth++;
    held = true;
  }
  ~locked() {
    if (!held || --g_lock.depth > 0) return;
    g_lock.owner = 0;
    unl_mtx(g_lock.mutex);
  }
};

}   // namespace

int32_t mw_graphics_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  // The registration runs once a boot, before any other task draws: each boot's kernel its own lock.
  if (cmd == 0xB5000001) {
    T_CMTX cm{TA_TPRI, 0};
    ER_ID m = sns_ctx() ? 0 : acre_mtx(&cm);
    g_lock = {m > 0 ? ID(m) : 0, 0, 0};
  }
  locked l;
  return mw_single_entry(mw_registry.graphics, 0xB5000000, "Graphics", cmd, a, b);
}
