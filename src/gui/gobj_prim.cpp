// The 2-D primitives and the shape objects. Every shape is drawn as horizontal spans, row by row, from
// integer geometry (circles, ellipses, rings and sectors by the pixels whose centres lie inside them),
// so a ring or a sector has no gap at any octant seam. Spans are cut to the target's buffer always, and
// to the clip rectangle where the operation obeys it.
#include "gobj_prim.h"

#include <cstring>
#include <utility>

#include "src/system/printk.h"

namespace {

gobj_osd_buf g_osd[GOBJ_CHANNELS];
int g_target = 0;
gobj_rect g_clip = {0, 0, 0, 0};

// Sine x 1024 for 0-90 degrees.
const int16_t SINE[91] = {0,    18,   36,   54,   71,   89,   107,  125,  143,  160,  178, 195, 213, 230, 248,  265,
                          282,  299,  316,  333,  350,  367,  384,  400,  416,  433,  449, 465, 481, 496, 512,  527,
                          543,  558,  573,  587,  602,  616,  630,  644,  658,  672,  685, 698, 711, 724, 737,  749,
                          761,  773,  784,  796,  807,  818,  828,  839,  849,  859,  868, 878, 887, 896, 904,  912,
                          920,  928,  935,  943,  949,  956,  962,  968,  974,  979,  984, 989, 994, 998, 1002, 1005,
                          1008, 1011, 1014, 1016, 1018, 1020, 1022, 1023, 1023, 1024, 1024};

void order(int& a, int& b) {
  if (a > b) std::swap(a, b);
}

// One span of row y, columns x0..x1, cut to the buffer and, when clipped, to the clip rectangle.
void span(int x0, int x1, int y, uint8_t colour, bool clipped) {
  const gobj_osd_buf& b = g_osd[g_target];
  if (!b.cur || y < 0 || y >= int(b.height)) return;
  if (clipped && (y < g_clip.y0 || y > g_clip.y1)) return;
  order(x0, x1);
  if (x0 < 0) x0 = 0;
  if (x1 >= int(b.width)) x1 = int(b.width) - 1;
  if (clipped) {
    if (x0 < g_clip.x0) x0 = g_clip.x0;
    if (x1 > g_clip.x1) x1 = g_clip.x1;
  }
  if (x0 > x1 || !b.cur[y]) return;
  memset(b.cur[y] + x0, colour, size_t(x1 - x0 + 1));
}

// The integer square root, from the double's root corrected by one step either way.
int64_t isqrt(int64_t v) {
  if (v <= 0) return 0;
  auto r = int64_t(__builtin_sqrt(double(v)));
  while (r * r > v) r--;
  while ((r + 1) * (r + 1) <= v) r++;
  return r;
}

// Half the width of a disc of radius r at row offset dy, by the pixels whose centres lie inside it
// (-1: the row misses the disc).
int disc_half(int r, int dy) {
  if (r <= 0 || dy < -r || dy > r) return r == 0 && dy == 0 ? 0 : -1;
  int64_t v = int64_t(r) * r - int64_t(dy) * dy + r;   // + r rounds the edge outward by half a pixel
  return int(isqrt(v));
}

// The ring between radius r and r - w (w >= r: the disc), rows cut to the quadrants given by the
// mask (bit 0 right-up, 1 left-up, 2 left-down, 3 right-down; 15 whole).
void ring(int cx, int cy, int r, int w, uint8_t colour, int mask) {
  if (r <= 0 || w <= 0) return;
  int ri = r - w;
  for (int dy = -r; dy <= r; dy++) {
    int xo = disc_half(r, dy), xi = ri > 0 ? disc_half(ri, dy) : -1;
    if (xo < 0) continue;
    bool up = dy <= 0, down = dy >= 0;
    auto part = [&](int a, int b, bool right) {
      int q = right ? (up ? 1 : 0) | (down ? 8 : 0) : (up ? 2 : 0) | (down ? 4 : 0);
      if (q & mask) span(right ? cx + a : cx - b, right ? cx + b : cx - a, cy + dy, colour, true);
    };
    if (xi < 0) {
      part(0, xo, true);
      part(0, xo, false);
    } else {
      part(xi + 1, xo, true);
      part(xi + 1, xo, false);
    }
  }
}

int norm_angle(int a) {
  a %= 360;
  return a < 0 ? a + 360 : a;
}

// Whether the point (dx, dy) (screen rows grow downward) lies in the sector from start
// counter-clockwise to end; equal angles take the whole circle.
bool in_sector(int dx, int dy, int start, int end) {
  int span_deg = norm_angle(end - start);
  if (span_deg == 0) return true;
  int ss, sc, es, ec;
  gobj_sin_cos(start, &ss, &sc);
  gobj_sin_cos(end, &es, &ec);
  int64_t px = dx, py = -dy;                          // counter-clockwise is positive in these axes
  int64_t c1 = int64_t(sc) * py - int64_t(ss) * px;   // start x p
  int64_t c2 = px * es - py * ec;                     // p x end
  if (span_deg <= 180) return c1 >= 0 && c2 >= 0;
  return c1 >= 0 || c2 >= 0;
}

// The pixels of the ring between r and ri (ri < 0: the disc) inside the sector.
void sector(int cx, int cy, int r, int ri, int start, int end, uint8_t colour) {
  if (r <= 0) return;
  for (int dy = -r; dy <= r; dy++) {
    int xo = disc_half(r, dy), xi = ri >= 0 ? disc_half(ri, dy) : -1;
    if (xo < 0) continue;
    int run = 0;
    for (int dx = -xo; dx <= xo + 1; dx++) {
      bool on = dx <= xo && (xi < 0 || dx < -xi || dx > xi) && in_sector(dx, dy, start, end);
      if (on) {
        run++;
      } else if (run) {
        span(cx + dx - run, cx + dx - 1, cy + dy, colour, true);
        run = 0;
      }
    }
  }
}

// The rows of an ellipse inscribed in the rectangle: for row y, the columns whose centres lie inside.
bool ellipse_row(const gobj_rect& r, int y, int* xa, int* xb) {
  double a = (gobj_rect_w(r) - 1) / 2.0, b = (gobj_rect_h(r) - 1) / 2.0;
  double cx = (r.x0 + r.x1) / 2.0, cy = (r.y0 + r.y1) / 2.0, dy = y - cy;
  if (b <= 0 || a < 0) {
    if (y < r.y0 || y > r.y1) return false;
    *xa = r.x0, *xb = r.x1;
    return true;
  }
  double t = 1.0 - (dy * dy) / ((b + 0.5) * (b + 0.5));
  if (t < 0) return false;
  double hw = (a + 0.5) * __builtin_sqrt(t);
  *xa = int(__builtin_ceil(cx - hw - 0.5 + 1e-9));
  *xb = int(__builtin_floor(cx + hw + 0.5 - 1e-9));
  if (*xa < r.x0) *xa = r.x0;
  if (*xb > r.x1) *xb = r.x1;
  return *xa <= *xb;
}

gobj_rect make_rect(int x0, int y0, int x1, int y1) {
  auto c = [](int v) { return uint16_t(v < 0 ? 0 : v > 0xffff ? 0xffff : v); };
  return {c(x0), c(y0), c(x1), c(y1)};
}

}   // namespace

gobj_osd_buf* gobj_osd(int channel) { return channel >= 0 && channel < GOBJ_CHANNELS ? &g_osd[channel] : nullptr; }

void gobj_osd_attach(int channel, uint8_t* base, uint32_t width, uint32_t height, uint32_t pitch) {
  gobj_osd_buf* b = gobj_osd(channel);
  if (!b) return;
  if (height > GOBJ_MAX_ROWS) height = GOBJ_MAX_ROWS;
  b->width = base ? width : 0;
  b->height = base ? height : 0;
  for (uint32_t r = 0; r < GOBJ_MAX_ROWS; r++) b->front[r] = base && r < height ? base + size_t(r) * pitch : nullptr;
  b->cur = b->front;
  b->back_in_use = 0;
}

uint32_t gobj_osd_pitch(uint32_t w) { return w < 1024 ? (w + 1023) / 1024 * 1024 : (w + 31) / 32 * 32; }

void gobj_osd_divisors(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h, uint32_t* out_w, uint32_t* out_h) {
  uint32_t mw = gobj_osd_pitch(max_w), mh = max_h ? max_h : 1;
  uint32_t dx = 1, dy = 1;
  while (w / dx > mw) dx++;
  while (h / dy > mh) dy++;
  if (dy > 1) dy += dy % 2;
  *out_w = w / dx;
  *out_h = h / dy;
}

void gobj_set_target(int channel) {
  if (channel >= 0 && channel < GOBJ_CHANNELS) g_target = channel;
}
int gobj_target() { return g_target; }
void gobj_set_clip(const gobj_rect& r) { g_clip = r; }
gobj_rect gobj_clip() { return g_clip; }

int gobj_fill_hspans(int x0, int x1, int y, int rows, uint8_t colour) {
  for (int i = 0; i < rows; i++) span(x0, x1, y + i, colour, false);
  return 0;
}

int gobj_fill_vspans(int y0, int y1, int x, int width, uint8_t colour) {
  if (width <= 0) return 0;
  order(y0, y1);
  for (int y = y0; y <= y1; y++) span(x, x + width - 1, y, colour, false);
  return 0;
}

int gobj_fill_rect(int x0, int x1, int y0, int y1, uint8_t colour) {
  order(x0, x1);
  order(y0, y1);
  for (int y = y0; y <= y1; y++) span(x0, x1, y, colour, true);
  return 0;
}

int gobj_fill_gradient(int x0, int x1, int y0, int y1, uint8_t base, int range) {
  order(x0, x1);
  order(y0, y1);
  int w = x1 - x0 + 1, h = y1 - y0 + 1;
  if (w == 1 || h == 1) return gobj_fill_rect(x0, x1, y0, y1, base);
  if (h <= w) {   // across the shorter side: rows change colour
    for (int y = y0; y <= y1; y++) span(x0, x1, y, uint8_t(base + range * (y - y0) / h), true);
  } else {
    for (int x = x0; x <= x1; x++)
      for (int y = y0; y <= y1; y++) span(x, x, y, uint8_t(base + range * (x - x0) / w), true);
  }
  return 0;
}

int gobj_xor_hdots(int x0, int x1, int y) {
  const gobj_osd_buf& b = g_osd[g_target];
  order(x0, x1);
  if (!b.cur || y < 0 || y >= int(b.height) || !b.cur[y]) return 0;
  for (int x = x0; x <= x1; x += 2)
    if (x >= 0 && x < int(b.width)) b.cur[y][x] ^= 0xff;
  return 0;
}

int gobj_xor_vdots(int y0, int y1, int x) {
  const gobj_osd_buf& b = g_osd[g_target];
  order(y0, y1);
  if (!b.cur || x < 0 || x >= int(b.width)) return 0;
  for (int y = y0; y <= y1; y += 2)
    if (y >= 0 && y < int(b.height) && b.cur[y]) b.cur[y][x] ^= 0xff;
  return 0;
}

int gobj_draw_rect(gobj_rect* rect, const gobj_style& style, uint32_t widths) {
  gobj_rect& r = *rect;
  int v = int(widths & 0xffff), hw = int(widths >> 16);
  if (hw == 0) hw = v;
  if (v || hw) {
    if (r.y0 + hw - 1 >= r.y1) {
      printk("ERR: Horizontal line width is too large to draw a too small rectangle.");
      printk("ERR: Rectangle info: (top,bottom,width) = (%d,%d,%d)", r.y0, r.y1, hw);
      return -1;
    }
    if (r.x0 + v - 1 >= r.x1) {
      printk("ERR: Vertical line width is too large to draw a too small rectangle.");
      printk("ERR: Rectangle info: (top,bottom,width) = (%d,%d,%d)", r.x0, r.x1, v);
      return -1;
    }
    if (hw) {
      gobj_fill_rect(r.x0, r.x1, r.y0, r.y0 + hw - 1, style.line);
      r.y0 = uint16_t(r.y0 + hw);
      gobj_fill_rect(r.x0, r.x1, r.y1 - hw + 1, r.y1, style.line);
      r.y1 = uint16_t(r.y1 - hw);
    }
    if (v) {
      gobj_fill_rect(r.x0, r.x0 + v - 1, r.y0, r.y1, style.line);
      r.x0 = uint16_t(r.x0 + v);
      gobj_fill_rect(r.x1 - v + 1, r.x1, r.y0, r.y1, style.line);
      r.x1 = uint16_t(r.x1 - v);
    }
  }
  if ((style.flags & GOBJ_STYLE_FILL) && r.x0 <= r.x1 && r.y0 <= r.y1)
    gobj_fill_rect(r.x0, r.x1, r.y0, r.y1, style.fill);
  return 0;
}

int gobj_draw_circle(int cx, int cy, int r, const gobj_style& style, int w) {
  if (r <= 0) return 0;
  if (w > 0) ring(cx, cy, r, w, style.line, 15);
  int ri = w > 0 ? r - w : r;
  if ((style.flags & GOBJ_STYLE_FILL) && ri > 0)
    for (int dy = -ri; dy <= ri; dy++) {
      int x = disc_half(ri, dy);
      if (x >= 0) span(cx - x, cx + x, cy + dy, style.fill, true);
    }
  return 0;
}

int gobj_fill_ellipse(const gobj_rect& rect, uint8_t colour) {
  for (int y = rect.y0; y <= rect.y1; y++) {
    int a, b;
    if (ellipse_row(rect, y, &a, &b)) span(a, b, y, colour, true);
  }
  return 0;
}

int gobj_draw_ellipse(const gobj_rect& rect, const gobj_style& style, int w) {
  if (rect.x0 > rect.x1 || rect.y0 > rect.y1) return 0;
  gobj_rect in = rect;
  bool inner = true;
  if (w > 0) {
    inner = gobj_rect_w(rect) > 2 * w && gobj_rect_h(rect) > 2 * w;
    if (inner) gobj_rect_inset(&in, w);
    for (int y = rect.y0; y <= rect.y1; y++) {
      int a, b, ia, ib;
      if (!ellipse_row(rect, y, &a, &b)) continue;
      if (inner && ellipse_row(in, y, &ia, &ib)) {
        span(a, ia - 1, y, style.line, true);
        span(ib + 1, b, y, style.line, true);
      } else {
        span(a, b, y, style.line, true);
      }
    }
  }
  if ((style.flags & GOBJ_STYLE_FILL) && inner) gobj_fill_ellipse(in, style.fill);
  return 0;
}

int gobj_draw_arc(int cx, int cy, int r, int start, int end, const gobj_style& style, int w) {
  start = norm_angle(start);
  end = norm_angle(end);
  if (r - w / 2 <= 0) r = 1;
  if (w > 0) sector(cx, cy, r, r - w, start, end, style.line);
  if (style.flags & GOBJ_STYLE_FILL) gobj_fill_pie(cx, cy, w > 0 ? r - w : r, start, end, style.fill);
  return 0;
}

int gobj_fill_pie(int cx, int cy, int r, int start, int end, uint8_t colour) {
  sector(cx, cy, r, -1, norm_angle(start), norm_angle(end), colour);
  return 0;
}

// Rounded corners of outer radius r + w: four quarter rings of width w, the straight bands between
// them, and when filling the interior with quarter discs in the corners.
int gobj_draw_round_rect(const gobj_rect& rect, const gobj_style& style, int w, int r) {
  int x0 = rect.x0, y0 = rect.y0, x1 = rect.x1, y1 = rect.y1;
  if (!(x0 + w + r < x1 - w - r && y0 + w + r < y1 - w - r)) return 0;
  int R = r + w;
  int lx = x0 + R, rx = x1 - R, ty = y0 + R, by = y1 - R;   // the corner centres
  if (w > 0) {
    ring(rx, ty, R, w, style.line, 1);
    ring(lx, ty, R, w, style.line, 2);
    ring(lx, by, R, w, style.line, 4);
    ring(rx, by, R, w, style.line, 8);
    gobj_fill_rect(lx, rx, y0, y0 + w - 1, style.line);
    gobj_fill_rect(lx, rx, y1 - w + 1, y1, style.line);
    gobj_fill_rect(x0, x0 + w - 1, ty, by, style.line);
    gobj_fill_rect(x1 - w + 1, x1, ty, by, style.line);
  }
  if (style.flags & GOBJ_STYLE_FILL) {
    gobj_fill_rect(x0 + w, x1 - w, ty + 1, by - 1, style.fill);
    gobj_fill_rect(lx + 1, rx - 1, y0 + w, ty, style.fill);
    gobj_fill_rect(lx + 1, rx - 1, by, y1 - w, style.fill);
    if (r > 0) {
      ring(rx, ty, r, r + 1, style.fill, 1);
      ring(lx, ty, r, r + 1, style.fill, 2);
      ring(lx, by, r, r + 1, style.fill, 4);
      ring(rx, by, r, r + 1, style.fill, 8);
    }
  }
  return 0;
}

void gobj_sin_cos(int angle, int* sin, int* cos) {
  int a = norm_angle(angle), s, c;
  if (a == 90) {
    s = SINE[90], c = SINE[0];
  } else if (a == 180) {
    s = SINE[0], c = -SINE[90];
  } else if (a == 270) {
    s = -SINE[90], c = SINE[0];
  } else if (a < 90) {
    s = SINE[a], c = SINE[90 - a];
  } else if (a < 180) {
    int r = a - 90;
    s = SINE[90 - r], c = -SINE[r];
  } else if (a < 270) {
    int r = a - 180;
    s = -SINE[r], c = -SINE[90 - r];
  } else {
    int r = a - 270;
    s = -SINE[90 - r], c = SINE[r];
  }
  if (sin) *sin = s;
  if (cos) *cos = c;
}

// Capsules: half circles of outer radius half + lw at the rounded ends, bands of lw rows along the top
// and the bottom, a band of lw columns at a square end, and the interior.
namespace {
void capsule(const gobj_t& o, const gobj_style& st, int lw, bool left, bool right) {
  int x0 = o.x, y0 = o.y, x1 = o.x + o.w - 1, y1 = o.y + o.h - 1;
  int half = (y1 - y0 - 2 * lw) / 2;
  int R = half + lw, cy = y0 + lw + half;
  int lcx = x0 + R, rcx = x1 - R;
  int bx0 = left ? lcx : x0, bx1 = right ? rcx : x1;   // the straight part
  bool fill = st.flags & GOBJ_STYLE_FILL;
  if (half > 0) {
    if (left) {
      if (lw > 0) ring(lcx, cy, R, lw, st.line, 2 | 4);
      if (fill) ring(lcx, cy, half, half + 1, st.fill, 2 | 4);
    }
    if (right) {
      if (lw > 0) ring(rcx, cy, R, lw, st.line, 1 | 8);
      if (fill) ring(rcx, cy, half, half + 1, st.fill, 1 | 8);
    }
  }
  if (lw > 0) {
    gobj_fill_rect(bx0, bx1, y0, y0 + lw - 1, st.line);
    gobj_fill_rect(bx0, bx1, cy + R - lw + 1, cy + R, st.line);
    if (!left) gobj_fill_rect(x0, x0 + lw - 1, y0, cy + R, st.line);
    if (!right) gobj_fill_rect(x1 - lw + 1, x1, y0, cy + R, st.line);
  }
  if (fill) gobj_fill_rect(left ? bx0 : x0 + lw, right ? bx1 : x1 - lw, y0 + lw, cy + R - lw, st.fill);
}
}   // namespace

int gobj_draw_shape(const gobj_t& o) {
  if (o.w == 0 || o.h == 0) return 0;
  uint32_t fill_style = (o.flags >> 4) & 0xf;
  uint8_t a = uint8_t(o.colour >> 8), b = uint8_t(o.colour);
  gobj_style st{a, b, 0, GOBJ_STYLE_FILL};
  if (fill_style == 1) st.line = b;
  if (fill_style == 2) st.flags = 0;
  int lw = int(o.content > 0xffff ? 0xffff : o.content);
  gobj_rect r = make_rect(o.x, o.y, o.x + o.w - 1, o.y + o.h - 1);
  uint32_t kind = o.extra >> 24, param = o.extra & 0xffffff;
  switch (gobj_sub_kind(o)) {
    case 1: gobj_draw_rect(&r, st, uint32_t(lw) | uint32_t(lw) << 16); return 0;
    case 2: capsule(o, st, lw, true, true); return 0;
    case 3: capsule(o, st, lw, true, false); return 0;
    case 4: capsule(o, st, lw, false, true); return 0;
    case 5: return gobj_draw_ellipse(r, st, lw);
    case 6:
      if (kind == 3 && param > 0) gobj_draw_round_rect(r, st, lw, int(param));
      return 0;
    case 7: {
      int rad = (int(r.y1) - int(r.y0) - 2 * lw) / 2;
      if (kind == 4 && rad > 0)
        gobj_fill_pie((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2, rad, int(param >> 12 & 0xfff), int(param & 0xfff), st.fill);
      return 0;
    }
    default: return 0;
  }
}

void gobj_draw_dot_grid(const gobj_rect& rect, int step) {
  if (step <= 0) return;
  int x0 = rect.x0 / step * step, y0 = rect.y0 / step * step;
  for (int y = y0; y <= rect.y1; y += step)
    for (int x = x0; x <= rect.x1; x += step) gobj_fill_rect(x - 1, x + 1, y - 1, y + 1, 1);
}

bool gobj_rect_inside(const gobj_rect& in, const gobj_rect& out) {
  return in.x0 >= out.x0 && in.y0 >= out.y0 && in.x1 <= out.x1 && in.y1 <= out.y1;
}
bool gobj_rect_contains(const gobj_rect& r, int x, int y) { return x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1; }
bool gobj_rect_overlap(const gobj_rect& a, const gobj_rect& b) {
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}
bool gobj_rect_intersect(gobj_rect* a, const gobj_rect& b) {
  if (!gobj_rect_overlap(*a, b)) return false;
  if (b.x0 > a->x0) a->x0 = b.x0;
  if (b.y0 > a->y0) a->y0 = b.y0;
  if (b.x1 < a->x1) a->x1 = b.x1;
  if (b.y1 < a->y1) a->y1 = b.y1;
  return true;
}
bool gobj_rect_empty(const gobj_rect& r) { return !r.x0 && !r.y0 && !r.x1 && !r.y1; }
void gobj_rect_union(gobj_rect* a, const gobj_rect& b) {
  if (gobj_rect_empty(*a)) {
    *a = b;
    return;
  }
  if (gobj_rect_empty(b)) return;
  if (b.x0 < a->x0) a->x0 = b.x0;
  if (b.y0 < a->y0) a->y0 = b.y0;
  if (b.x1 > a->x1) a->x1 = b.x1;
  if (b.y1 > a->y1) a->y1 = b.y1;
}
void gobj_rect_inset(gobj_rect* r, int n) { *r = make_rect(r->x0 + n, r->y0 + n, r->x1 - n, r->y1 - n); }
