// The graphics service: its entry and parameters, the channel dispatcher, layouts and the OSD size of
// a layout, object lists and layers, rotation, the double-buffer switch, and the OSD bitmap file.
// Commands run in the calling task and hold no lock of the service's own.
#include "mw_graphics.h"

#include <cstring>

#include "io.h"
#include "mw_display.h"
#include "mw_neighbours.h"
#include "mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

struct gfx_state_t {
  // Parameters.
  uint32_t cfg1, cfg2, cfg3, cfg4, double_buffer, osd_custom, osd_w, osd_h, cfg0b, rotate_ch1, blend_layout, cfg0e;
  char16_t resource_path[GFX_RESOURCE_PATH_UNITS];
  // The GUI layer's records.
  uint32_t layout_count;
  const gfx_layout_t* layouts;
  bool second_output;
  gfx_channel_t ch[GFX_CHANNELS];
  uint32_t language;
  uint32_t background;
  uint32_t blend;   // the clear colour: pixels of this index are transparent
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

const gfx_layout_t* layout_of(const gfx_channel_t& c) {
  if (c.layout < 0 || static_cast<uint32_t>(c.layout) >= g.layout_count || !g.layouts) return nullptr;
  return &g.layouts[c.layout];
}
gfx_object_t* object_in(uint32_t layout, uint32_t id) {
  if (!g.layouts || layout >= g.layout_count) return nullptr;
  const gfx_layout_t& l = g.layouts[layout];
  return id < l.count && l.objects ? l.objects[id] : nullptr;
}
bool no_osd(const gfx_channel_t& c) { return c.osd_w == 0 || c.osd_h == 0; }
uint32_t layer_of(const gfx_object_t& o) { return (o.type >> 8) & 0xf; }
uint32_t kind_of(const gfx_object_t& o) { return (o.type >> 12) & 0xf; }
void redraw_all(gfx_channel_t& c) { c.redraw++; }

// ---- lists ----

bool listed(const gfx_channel_t& c, uint32_t layer, uint32_t id) {
  for (int16_t e : c.list[layer])
    if (e == static_cast<int16_t>(id)) return true;
  return false;
}

void show(int ch, uint32_t id) {
  gfx_channel_t& c = g.ch[ch];
  const gfx_layout_t* l = layout_of(c);
  if (no_osd(c) || !l || id >= l->count || !l->objects[id]) return;
  uint32_t layer = layer_of(*l->objects[id]);
  if (layer >= GFX_LAYERS) return;
  if (!listed(c, layer, id))
    for (int16_t& e : c.list[layer])
      if (e < 0) {
        e = static_cast<int16_t>(id);
        break;
      }
  for (uint32_t i = 0; i < g.layout_count; i++)
    if (gfx_object_t* o = object_in(i, id)) o->channels |= 4u << ch;
  if (c.layer_on[layer]) c.redraw++;
}

void hide(int ch, uint32_t id) {
  gfx_channel_t& c = g.ch[ch];
  if (no_osd(c)) return;
  for (auto& list : c.list)
    for (int16_t& e : list)
      if (e == static_cast<int16_t>(id)) e = -1;
  for (uint32_t i = 0; i < g.layout_count; i++)
    if (gfx_object_t* o = object_in(i, id)) o->channels &= ~(4u << ch);
  c.redraw++;
}

bool shown(int ch, uint32_t id) {
  const gfx_layout_t* l = layout_of(g.ch[ch]);
  return l && id < l->count && l->objects[id] && (l->objects[id]->channels & (4u << ch));
}

// ---- layouts and the OSD size ----

uint32_t pitch_of(uint32_t w) { return w < 1024 ? (w + 1023) / 1024 * 1024 : (w + 31) / 32 * 32; }

// The output's OSD for a layout: the output's size (or the display's override for its mode), divided
// down until it fits the configured largest OSD; a vertical divisor above 1 is made even.
void set_layout(int ch, uint32_t layout) {
  gfx_channel_t& c = g.ch[ch];
  const gfx_object_t* screen = object_in(layout, 0);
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
  uint32_t maxw = pitch_of(g.osd_w), maxh = g.osd_h ? g.osd_h : 1;
  uint32_t dx = 1, dy = 1;
  while (w / dx > maxw) dx++;
  while (h / dy > maxh) dy++;
  if (dy > 1) dy += dy % 2;
  w /= dx, h /= dy;
  d1_size_req_t size{w, h};
  disp(0xB7000010, static_cast<uintptr_t>(ch), p(&size));
  d1_osd_t o{};
  disp(0xB7000029, static_cast<uintptr_t>(ch), p(&o));
  c.osd_w = o.width;
  c.osd_h = o.height;
  c.pitch = o.pitch;
  c.line[0] = o.buffer[0];
  c.line[1] = o.buffer[1];
  c.layout = static_cast<int32_t>(layout);
}

int select_layout(int ch, uint32_t layout) {
  if (!g.layout_count || layout >= g.layout_count) return 0;
  if (ch == 1 && !g.second_output) return 0;
  bool had = g.ch[ch].layout >= 0;
  set_layout(ch, layout);
  if (had) redraw_all(g.ch[ch]);
  return 0;
}

int start(uint32_t count, const gfx_layout_t* layouts) {
  g.layout_count = layouts ? count : 0;
  g.layouts = layouts;
  uint32_t dual = 0;
  disp(0xB7000005, D1_PARAM_DUAL_OUTPUT, p(&dual));
  g.second_output = dual != 0;
  // The largest layout's size, or the configured one.
  uint32_t w = 0, h = 0;
  for (uint32_t i = 0; i < g.layout_count; i++)
    if (const gfx_object_t* s = object_in(i, 0))
      if (s->w * s->h > w * h) w = s->w, h = s->h;
  if (g.osd_custom == 1) w = g.osd_w, h = g.osd_h;
  d1_size_req_t size{w, h};
  disp(0xB7000010, 0, p(&size));
  if (g.layout_count) select_layout(0, 0);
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
  const gfx_object_t* screen = object_in(0, 0);
  uint32_t W = v.width ? v.width : 1, H = v.height ? v.height : 1;
  uint32_t sx = screen ? (uint32_t{screen->w} << 20) / W : 0, sy = screen ? (uint32_t{screen->h} << 20) / H : 0;
  for (uint32_t i = 0; i < g.layout_count; i++) {
    gfx_object_t* o = object_in(i, id);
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
  const gfx_channel_t& c = g.ch[ch];
  if (no_osd(c)) return 0;
  const gfx_layout_t* l = layout_of(c);
  if (!pt || !l) return -1;
  auto x = static_cast<uint32_t>(pt[0]), y = static_cast<uint32_t>(pt[1]);
  for (int layer = GFX_LAYERS - 1; layer >= 0; layer--) {
    if (!c.layer_on[layer]) continue;
    for (int i = GFX_LAYER_SLOTS - 1; i >= 0; i--) {
      int16_t id = c.list[layer][i];
      if (id < 0 || static_cast<uint32_t>(id) >= l->count || !l->objects[id]) continue;
      const gfx_object_t& o = *l->objects[id];
      if (x >= o.x && x < uint32_t{o.x} + o.w && y >= o.y && y < uint32_t{o.y} + o.h) return id;
    }
  }
  return -1;
}

int set_layer(int ch, uint32_t layer, bool on) {
  gfx_channel_t& c = g.ch[ch];
  if (layer >= GFX_LAYERS || c.layer_on[layer] == on) return -1;
  c.layer_on[layer] = on;
  redraw_all(c);
  return 0;
}

int clear_layer(int ch, uint32_t layer) {
  gfx_channel_t& c = g.ch[ch];
  if (layer >= GFX_LAYERS) return -1;
  for (int16_t& e : c.list[layer])
    if (e >= 0) {
      for (uint32_t i = 0; i < g.layout_count; i++)
        if (gfx_object_t* o = object_in(i, static_cast<uint32_t>(e))) o->channels &= ~(4u << ch);
      e = -1;
    }
  c.layer_on[layer] = 1;
  redraw_all(c);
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
  for (gfx_channel_t& each : g.ch) redraw_all(each);
  disp(0xB700000E, static_cast<uintptr_t>(ch), g.background);
  return 0;
}

int double_buffer_switch(uint32_t mode) {
  if (g.double_buffer == 1 && mode == 0) {
    gfx_channel_t& c = g.ch[0];
    if (c.line[1] && c.line[0]) {   // the whole picture goes to the first buffer, which is shown
      memcpy(c.line[0], c.line[1], c.pitch * c.osd_h);
      disp(0xB700000F, 0, 0);
    }
  } else if (g.double_buffer == 0 && mode == 1) {
    d1_osd_t o{};
    disp(0xB7000029, 0, p(&o));
    if (disp(0xB7000027, 0, 0) == 1 && !o.buffer[1]) {
      printk("Graphics: Double buffer is not supported");
      return -1;
    }
    gfx_channel_t& c = g.ch[0];
    c.line[1] = o.buffer[1];
    if (c.line[0] && c.line[1]) memcpy(c.line[1], c.line[0], c.pitch * c.osd_h);
  }
  disp(0xB7000004, D1_PARAM_DOUBLE_BUFFER, mode);
  g.double_buffer = mode;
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
    for (uint32_t x = 0; x < w; x++) row[x] = src[x] == g.blend || zero_blend[src[x]] ? 0 : src[x];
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

// ---- the implementation record ----

int gfx_init() {
  memset(&g, 0, sizeof g);
  mw_wstr_cpy(g.resource_path, u"d:\\resource\\");
  for (gfx_channel_t& c : g.ch) {
    c.layout = -1;
    memset(c.layer_on, 1, sizeof c.layer_on);
    memset(c.list, 0xff, sizeof c.list);
  }
  g.cfg1 = 1, g.cfg2 = 4, g.cfg3 = 128, g.cfg4 = 128, g.double_buffer = 0, g.osd_custom = 1;
  g.osd_w = 720, g.osd_h = 540, g.cfg0b = 1, g.rotate_ch1 = 0, g.blend_layout = 0, g.cfg0e = 2;
  g.blend = 0xFF;
  g.save_counter = 1;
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
    return 0;
  }
  uint32_t* w = param_word(id);
  if (!w) return -1;
  *w = static_cast<uint32_t>(value);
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
  for (uint32_t i = 0; i < g.layout_count; i++)
    if (gfx_object_t* o = object_in(i, id))
      if (take(*o)) change(*o);
  for (int ch = 0; ch < GFX_CHANNELS; ch++)
    if (shown(ch, id)) g.ch[ch].redraw++;
  return 0;
}

int gfx_command(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  auto* rec = reinterpret_cast<const uintptr_t*>(b);
  auto all = [](const gfx_object_t&) { return true; };
  switch (cmd) {
    case 0xB5000008: return start(static_cast<uint32_t>(a), reinterpret_cast<const gfx_layout_t*>(b));
    case 0xB5000009:
      g.language = static_cast<uint32_t>(a);
      for (gfx_channel_t& c : g.ch) redraw_all(c);
      return 0;
    case 0xB500000B: return a > 1 ? -1 : select_layout(static_cast<int>(a), static_cast<uint32_t>(b));
    case 0xB500000C:
      return for_channels(a, [&](int ch) {
        show(ch, static_cast<uint32_t>(b));
        return 0;
      });
    case 0xB500000D:
      return for_channels(a, [&](int ch) {
        hide(ch, static_cast<uint32_t>(b));
        return 0;
      });
    case 0xB500000E: return for_channels(a, [&](int ch) { return set_geometry(ch, rec, false, false); });
    case 0xB500000F: return for_channels(a, [&](int ch) { return set_geometry(ch, rec, true, false); });
    case 0xB500001F: return for_channels(a, [&](int ch) { return set_geometry(ch, rec, false, true); });
    case 0xB5000020: return for_channels(a, [&](int ch) { return set_geometry(ch, rec, true, true); });
    case 0xB5000010:
    case 0xB5000012: {
      uint32_t kind = cmd == 0xB5000010 ? 2 : 4;
      return each_layout(
          static_cast<uint32_t>(a), [kind](const gfx_object_t& o) { return kind_of(o) == kind; },
          [b](gfx_object_t& o) { o.content = reinterpret_cast<const void*>(b); });
    }
    case 0xB5000013:
      if (!rec) return -1;
      return each_layout(
          static_cast<uint32_t>(a), [](const gfx_object_t& o) { return kind_of(o) != 4; },
          [rec](gfx_object_t& o) { o.colour = static_cast<uint16_t>((rec[0] << 8) | (rec[1] & 0xff)); });
    case 0xB5000021:
      return each_layout(static_cast<uint32_t>(a), all,
                         [b](gfx_object_t& o) { o.type = static_cast<uint16_t>((o.type & ~0xF0u) | (b & 0xF0u)); });
    case 0xB5000022:
      return each_layout(static_cast<uint32_t>(a), all, [b](gfx_object_t& o) { o.value = static_cast<uint32_t>(b); });
    case 0xB5000014:
      return for_channels(a, [&](int ch) {
        gfx_channel_t& c = g.ch[ch];
        for (auto& list : c.list)
          for (int16_t e : list)
            if (e >= 0) hide(ch, static_cast<uint32_t>(e));
        redraw_all(c);
        return 0;
      });
    case 0xB5000015: return for_channels(a, [&](int ch) { return set_layer(ch, static_cast<uint32_t>(b), false); });
    case 0xB5000016: return for_channels(a, [&](int ch) { return set_layer(ch, static_cast<uint32_t>(b), true); });
    case 0xB5000017: return for_channels(a, [&](int ch) { return clear_layer(ch, static_cast<uint32_t>(b)); });
    case 0xB5000018: return for_channels(a, [&](int ch) { return hit_test(ch, rec); });
    case 0xB5000019:
      for (gfx_channel_t& c : g.ch) c.redraw = 0;   // nothing draws yet: the marks are taken
      return 0;
    case 0xB500001A:
      g.background = static_cast<uint32_t>(a);
      redraw_all(g.ch[0]);
      return 0;
    case 0xB500001B: g.blend = static_cast<uint32_t>(a & 0xff); return 0;
    case 0xB500001C:
      disp(0xB7000004, D1_PARAM_DOUBLE_BUFFER, 1);
      g.double_buffer = 1;
      return 0;
    case 0xB500001D: return double_buffer_switch(static_cast<uint32_t>(a));
    case 0xB5000023: return for_channels(a, [&](int ch) { return rotate(ch, rec); });
    case 0xB5000024: return a > 1 ? -1 : save_osd(static_cast<int>(a));
    case 0xB5000029: {
      if (a > 1) return -1;
      int32_t cur = g.ch[a].layout;
      return cur >= 0 ? select_layout(static_cast<int>(a), static_cast<uint32_t>(cur)) : 0;
    }
    // Resources, strings, text and blending areas belong to the drawing layer, not built yet.
    case 0xB5000007:
    case 0xB500000A:
    case 0xB5000011:
    case 0xB500001E:
    case 0xB5000025:
    case 0xB5000026:
    case 0xB5000027:
    case 0xB5000028: return -1;
    default: return -1;
  }
}

}   // namespace

const mw_impl_ops_t mw_graphics_rec = {
    gfx_init, {gfx_start, gfx_stop, gfx_set_param, gfx_get_param}, gfx_command, gfx_status};

const gfx_channel_t* gfx_channel(int channel) {
  return channel >= 0 && channel < GFX_CHANNELS ? &g.ch[channel] : nullptr;
}

int32_t mw_graphics_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  return mw_single_entry(mw_registry.graphics, 0xB5000000, "Graphics", cmd, a, b);
}
