// The navigation overlay's drawing on plain frames. The frames are the still decoder's (4:2:0: a
// chroma row for each two luma rows), and every paste and line is clipped to the frame: the overlay's
// place follows the display's overlay origin and, with the doubled offset of one OSD scale mode, can lie
// partly or wholly past the frame's edge, where the frame buffer ends.
#include "plyr_photo_nav.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The part [a, a + n) of [0, limit); n 0 when nothing is left.
void clip(int32_t* a, int32_t* n, int32_t limit) {
  if (*a < 0) *n += *a, *a = 0;
  if (*a + *n > limit) *n = limit - *a;
  if (*n < 0) *n = 0;
}

// Luma rows [y, y + rows) and columns [x, x + n) set, and the chroma of the same pixels.
void fill(const plyr_nav_frame& f, const uint8_t yuv[3], int32_t x, int32_t n, int32_t y, int32_t rows) {
  clip(&x, &n, static_cast<int32_t>(f.w));
  clip(&y, &rows, static_cast<int32_t>(f.h));
  if (!n || !rows) return;
  for (int32_t r = y; r < y + rows; r++) memset(f.y + size_t(r) * f.pitch + x, yuv[0], size_t(n));
  for (int32_t r = y / 2; r <= (y + rows - 1) / 2 && r < static_cast<int32_t>(f.h / 2); r++)
    for (int32_t i = x; i < x + n; i++) f.uv[size_t(r) * f.pitch + size_t(i)] = yuv[(i & 1) ? 2 : 1];
}

}   // namespace

void plyr_nav_line(const plyr_nav_frame& f, uint32_t thickness, const uint8_t yuv[3], int32_t x0, int32_t y0,
                   int32_t x1, int32_t y1) {
  int32_t t = static_cast<int32_t>(thickness & ~1u);
  if (t == 0) t = 1;
  if (y0 == y1)
    fill(f, yuv, std::min(x0, x1), std::abs(x1 - x0), y0, t);
  else if (x0 == x1)
    fill(f, yuv, x0, t, std::min(y0, y1), std::abs(y1 - y0));
}

void plyr_nav_frame_rect(const plyr_nav_frame& f, int32_t t, const uint8_t yuv[3], const int32_t rect[4]) {
  const int32_t x = rect[0], y = rect[1], w = rect[2], h = rect[3];
  auto line = [&](int32_t ax, int32_t ay, int32_t bx, int32_t by) {
    plyr_nav_line(f, static_cast<uint32_t>(t), yuv, ax, ay, bx, by);
  };
  line(x, y, x, y + h);
  line(x + w - t + 1, y, x + w - t + 1, y + h);
  line(x, y, x + w, y);
  line(x, y + h - t + 1, x + w, y + h - t + 1);
}

void plyr_nav_paste(const plyr_nav_frame& src, int32_t sx, int32_t sy, const plyr_nav_frame& dst, int32_t dx,
                    int32_t dy, int32_t w, int32_t rows) {
  // What lies past either frame is left out, at the same place in both.
  int32_t x = dx, y = dy;
  clip(&x, &w, static_cast<int32_t>(dst.w));
  clip(&y, &rows, static_cast<int32_t>(dst.h));
  sx += x - dx, sy += y - dy;
  int32_t from_x = sx, from_y = sy;
  clip(&from_x, &w, static_cast<int32_t>(src.w));
  clip(&from_y, &rows, static_cast<int32_t>(src.h));
  x += from_x - sx, y += from_y - sy;
  if (w <= 0 || rows <= 0) return;
  for (int32_t r = 0; r < rows; r++)
    memcpy(dst.y + size_t(y + r) * dst.pitch + x, src.y + size_t(from_y + r) * src.pitch + from_x, size_t(w));
  // The chroma at even places, so that U and V stay in their columns.
  int32_t cx = x & ~1, cfx = from_x & ~1;
  int32_t cw = std::min({w, static_cast<int32_t>(dst.w) - cx, static_cast<int32_t>(src.w) - cfx}) & ~1;
  for (int32_t r = 0; r < rows / 2; r++) {
    int32_t dr = y / 2 + r, sr = from_y / 2 + r;
    if (dr >= static_cast<int32_t>(dst.h / 2) || sr >= static_cast<int32_t>(src.h / 2)) break;
    memcpy(dst.uv + size_t(dr) * dst.pitch + cx, src.uv + size_t(sr) * src.pitch + cfx, size_t(cw));
  }
}

void plyr_nav_rects(const plyr_nav_geom& g, int32_t out[8]) {
  bool quarter = g.rotation == 1 || g.rotation == 2;
  int32_t* whole = out;
  int32_t* part = out + 4;
  whole[0] = g.x & ~1;
  whole[1] = g.y;
  whole[2] = g.w;
  whole[3] = g.h;
  if (quarter)
    whole[3] = static_cast<int32_t>(static_cast<float>(g.h) * g.k);
  else
    whole[2] = static_cast<int32_t>(static_cast<float>(g.w) * g.k);
  memcpy(part, whole, 4 * sizeof(int32_t));
  if (g.zoom == 100) return;
  float fx = static_cast<float>(g.factor_x) / 65536, fy = static_cast<float>(g.factor_y) / 65536;
  float cx = static_cast<float>(g.centre_x), cy = static_cast<float>(g.centre_y);
  if (quarter) {
    std::swap(fx, fy);
    std::swap(cx, cy);
  }
  float pw = static_cast<float>(g.pic_w) * fx, ph = static_cast<float>(g.pic_h) * fy;
  if (pw <= 0 || ph <= 0) return;
  auto ww = static_cast<float>(whole[2]), wh = static_cast<float>(whole[3]);
  int32_t vw = static_cast<int32_t>(ww * static_cast<float>(g.out_w) / pw);
  int32_t vh = static_cast<int32_t>(wh * static_cast<float>(g.out_h) / ph);
  auto ox = static_cast<int32_t>((cx * fx - static_cast<float>(g.out_w) / 2) * ww / pw);
  auto oy = static_cast<int32_t>((cy * fy - static_cast<float>(g.out_h) / 2) * wh / ph);
  int32_t vx = whole[0] + ox, vy = whole[1] + oy;
  if (g.rotation == 1 || g.rotation == 3) vx = whole[0] + whole[2] - (vw + ox);
  if (g.rotation == 2 || g.rotation == 3) vy = whole[1] + whole[3] - (vh + oy);
  vw = std::clamp(vw, 0, whole[2]);
  vh = std::clamp(vh, 0, whole[3]);
  part[0] = std::clamp(vx, whole[0], whole[0] + whole[2] - vw);
  part[1] = std::clamp(vy, whole[1], whole[1] + whole[3] - vh);
  part[2] = vw;
  part[3] = vh;
}
