#include "dsp_picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "io.h"

namespace {

constexpr uint32_t BLACK_LEVEL = 16;   // of the sensor's 10-bit samples
constexpr uint32_t FULL_SCALE = 1023;

// 10-bit sample to 8-bit display value: black removed, a 1/2.2 gamma. Built once from integers so
// every host gets the same table.
const std::array<uint8_t, 1024>& gamma_table() {
  static const std::array<uint8_t, 1024> t = [] {
    std::array<uint8_t, 1024> g{};
    for (uint32_t v = 0; v < 1024; v++) {
      double lin = v <= BLACK_LEVEL ? 0.0 : (v - BLACK_LEVEL) / double(FULL_SCALE - BLACK_LEVEL);
      long out = std::lround(255.0 * std::pow(lin, 1.0 / 2.2));
      g[v] = static_cast<uint8_t>(out < 0 ? 0 : out > 255 ? 255 : out);
    }
    return g;
  }();
  return t;
}

// Offsets inside a 2x2 quad (in samples, line stride 'pitch') of red, the two greens and blue for
// a frame whose top-left pair has the given order.
struct quad_offsets {
  uint32_t r, g0, g1, b;
};
quad_offsets quad_of(vin_bayer_order o, uint32_t pitch) {
  switch (o) {
    case VIN_BAYER_GRBG: return {1, 0, pitch + 1, pitch};
    case VIN_BAYER_GBRG: return {pitch, 0, pitch + 1, 1};
    case VIN_BAYER_BGGR: return {pitch + 1, 1, pitch, 0};
    default: return {0, 1, pitch, pitch + 1};   // RGGB
  }
}

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
inline uint8_t luma(int r, int g, int b) { return clamp8(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline uint8_t cb_of(int r, int g, int b) { return clamp8(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); }
inline uint8_t cr_of(int r, int g, int b) { return clamp8(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

void grey(dsp_yuv* out) {
  std::fill(out->y.begin(), out->y.end(), 126);
  std::fill(out->cb.begin(), out->cb.end(), 128);
  std::fill(out->cr.begin(), out->cr.end(), 128);
}

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A DRAM range [dsp address, + len) as a host pointer, or null when it leaves DRAM.
const uint8_t* dram_range(uint32_t dsp, uint64_t len) {
  if (!dsp || !len) return nullptr;
  uint32_t arm = dsp | DRAM_BASE;
  if (arm < DRAM_BASE || uint64_t{arm} - DRAM_BASE + len > DRAM_SIZE) return nullptr;
  return static_cast<const uint8_t*>(dram_ptr(arm));
}

struct blend_area {
  uint32_t y_addr, uv_addr, alpha_addr, alpha_uv_addr;
  uint32_t w, pitch, h, x, y;
};

void blend_one(dsp_yuv* pic, const blend_area& a) {
  if (!a.w || !a.h || a.pitch < a.w) return;
  const uint8_t* py = dram_range(a.y_addr, uint64_t{a.pitch} * a.h);
  const uint8_t* puv = dram_range(a.uv_addr, uint64_t{a.pitch} * ((a.h + 1) / 2));
  const uint8_t* pa = dram_range(a.alpha_addr, uint64_t{a.pitch} * a.h);
  const uint8_t* pauv = dram_range(a.alpha_uv_addr, uint64_t{a.pitch / 2} * ((a.h + 1) / 2));
  if (!py || !pa) return;
  uint32_t x0 = a.x & ~1u, y0 = a.y & ~1u;
  for (uint32_t r = 0; r < a.h && y0 + r < pic->h; r++) {
    for (uint32_t c = 0; c < a.w && x0 + c < pic->w; c++) {
      uint32_t al = pa[r * a.pitch + c];
      uint8_t& d = pic->y[(y0 + r) * pic->w + x0 + c];
      d = static_cast<uint8_t>((py[r * a.pitch + c] * al + d * (255 - al) + 127) / 255);
    }
  }
  if (!puv) return;
  uint32_t cw = pic->w / 2;
  for (uint32_t r = 0; 2 * r < a.h && y0 / 2 + r < pic->h / 2; r++) {
    for (uint32_t c = 0; 2 * c < a.w && x0 / 2 + c < cw; c++) {
      uint32_t al = pauv ? pauv[r * (a.pitch / 2) + c] : pa[2 * r * a.pitch + 2 * c];
      size_t at = (y0 / 2 + r) * cw + x0 / 2 + c;
      const uint8_t* s = puv + r * a.pitch + 2 * c;
      pic->cb[at] = static_cast<uint8_t>((s[0] * al + pic->cb[at] * (255 - al) + 127) / 255);
      pic->cr[at] = static_cast<uint8_t>((s[1] * al + pic->cr[at] * (255 - al) + 127) / 255);
    }
  }
}

}   // namespace

void dsp_yuv::resize(uint32_t width, uint32_t height) {
  w = width;
  h = height;
  y.assign(size_t{w} * h, 16);
  cb.assign(size_t{w / 2} * (h / 2), 128);
  cr.assign(size_t{w / 2} * (h / 2), 128);
}

std::vector<uint16_t>& dsp_picture_raw_scratch() {
  static std::vector<uint16_t> raw;
  return raw;
}

namespace {
// The frame the scratch holds: one render serves every picture and the statistics of a frame.
struct rendered_key {
  bool valid = false;
  uint32_t seq = 0, width = 0, height = 0;
  sim_time_t time = 0;
};
rendered_key g_rendered;
}   // namespace

const uint16_t* dsp_picture_render(const vin_frame& f) {
  std::vector<uint16_t>& raw = dsp_picture_raw_scratch();
  if (g_rendered.valid && g_rendered.seq == f.seq && g_rendered.time == f.time && g_rendered.width == f.width &&
      g_rendered.height == f.height)
    return raw.data();
  g_rendered.valid = false;
  if (f.format != VIN_FMT_BAYER16 || f.width < 2 || f.height < 2) return nullptr;
  raw.resize(size_t{f.width} * f.height);
  if (!vin_frame_render(f, raw.data(), size_t{f.width} * 2)) return nullptr;
  g_rendered = rendered_key{true, f.seq, f.width, f.height, f.time};
  return raw.data();
}

void dsp_picture_from_input(const vin_frame* f, dsp_yuv* out) {
  if (!f || f->format != VIN_FMT_BAYER16 || f->width < 2 || f->height < 2 || !out->w || !out->h) {
    grey(out);
    return;
  }
  const uint16_t* rendered = dsp_picture_render(*f);
  if (!rendered) {
    grey(out);
    return;
  }
  dsp_picture_from_bayer(rendered, f->width, f->height, f->width, f->bayer, out);
}

void dsp_picture_from_bayer(const uint16_t* samples, uint32_t W, uint32_t H, uint32_t pitch, vin_bayer_order order,
                            dsp_yuv* out) {
  if (!samples || W < 2 || H < 2 || pitch < W || !out->w || !out->h) {
    grey(out);
    return;
  }
  const std::array<uint8_t, 1024>& g = gamma_table();
  const uint32_t w = out->w, h = out->h;
  quad_offsets q = quad_of(order, pitch);
  // The source quad (its top-left sample) of every output column and row.
  std::vector<uint32_t> col(w), row(h);
  for (uint32_t x = 0; x < w; x++) {
    uint32_t sx = static_cast<uint32_t>((uint64_t{2 * x + 1} * W) / (2 * w)) & ~1u;
    col[x] = sx > W - 2 ? (W - 2) & ~1u : sx;
  }
  for (uint32_t y = 0; y < h; y++) {
    uint32_t sy = static_cast<uint32_t>((uint64_t{2 * y + 1} * H) / (2 * h)) & ~1u;
    row[y] = sy > H - 2 ? (H - 2) & ~1u : sy;
  }
  auto lut = [&](uint16_t v) { return static_cast<int>(g[v > 1023 ? 1023 : v]); };
  // Neighbours that take the same quad (every pixel pair when the window is no larger than the
  // picture) get the values already worked out: a luma row of the same source row is a copy, a
  // column of the same quad repeats the last pixel.
  for (uint32_t y = 0; y < h; y++) {
    const uint16_t* line = samples + size_t{row[y]} * pitch;
    uint8_t* dy = out->y.data() + size_t{y} * w;
    bool chroma_row = (y & 1) == 0;
    if (!chroma_row && row[y] == row[y - 1]) {
      memcpy(dy, dy - w, w);
      continue;
    }
    uint8_t* dcb = out->cb.data() + size_t{y / 2} * (w / 2);
    uint8_t* dcr = out->cr.data() + size_t{y / 2} * (w / 2);
    int r = 0, gg = 0, b = 0;
    uint8_t yv = 0;
    for (uint32_t x = 0; x < w; x++) {
      if (x == 0 || col[x] != col[x - 1]) {
        const uint16_t* p = line + col[x];
        r = lut(p[q.r]);
        gg = (lut(p[q.g0]) + lut(p[q.g1]) + 1) >> 1;
        b = lut(p[q.b]);
        yv = luma(r, gg, b);
      }
      dy[x] = yv;
      if (chroma_row && (x & 1) == 0 && x / 2 < w / 2) {
        dcb[x / 2] = cb_of(r, gg, b);
        dcr[x / 2] = cr_of(r, gg, b);
      }
    }
  }
}

void dsp_picture_blend(dsp_yuv* pic, const uint8_t* c) {
  // The OSD blend command: area 1 at offsets 8-32, areas 2 and 3 from 36 and 60 (enable byte first).
  if (c[6]) {
    blend_area a{rd32(c + 8),  rd32(c + 12), rd32(c + 16), rd32(c + 20), rd16(c + 24),
                 rd16(c + 26), rd16(c + 28), rd16(c + 30), rd16(c + 32)};
    if (!a.pitch) a.pitch = a.w;
    blend_one(pic, a);
  }
  for (uint32_t at : {36u, 60u}) {
    if (!c[at]) continue;
    blend_area a{rd32(c + at + 12), rd32(c + at + 16), rd32(c + at + 20), 0, rd16(c + at + 2), rd16(c + at + 4),
                 rd16(c + at + 6),  rd16(c + at + 8),  rd16(c + at + 10)};
    blend_one(pic, a);
  }
}

void dsp_picture_fade(dsp_yuv* pic, uint32_t gain) {
  if (gain >= DSP_FADE_FULL) return;
  std::array<uint8_t, 256> luma_t{}, chroma_t{};
  for (int v = 0; v < 256; v++) {
    luma_t[v] = clamp8(16 + ((v - 16) * static_cast<int>(gain)) / 256);
    chroma_t[v] = clamp8(128 + ((v - 128) * static_cast<int>(gain)) / 256);
  }
  for (uint8_t& v : pic->y) v = luma_t[v];
  for (uint8_t& v : pic->cb) v = chroma_t[v];
  for (uint8_t& v : pic->cr) v = chroma_t[v];
}

namespace {
// One plane (w bytes on each of h lines) mixed in place with another at its own pitch, or with the
// constant 'fill' when that is null; alpha is the other's weight out of 255.
void mix_plane(uint8_t* p, uint32_t pitch, const uint8_t* o, uint32_t opitch, uint8_t fill, uint32_t w, uint32_t h,
               uint32_t alpha) {
  uint32_t a = alpha > 255 ? 255 : alpha, keep = 255 - a;
  for (uint32_t r = 0; r < h; r++) {
    uint8_t* line = p + size_t{r} * pitch;
    const uint8_t* other = o ? o + size_t{r} * opitch : nullptr;
    for (uint32_t x = 0; x < w; x++)
      line[x] = static_cast<uint8_t>((line[x] * keep + (other ? other[x] : fill) * a + 127) / 255);
  }
}
}   // namespace

void dsp_picture_mix_nv12(uint8_t* y, uint8_t* uv, uint32_t pitch, uint32_t w, uint32_t h, const uint8_t* oy,
                          const uint8_t* ouv, uint32_t opitch, uint32_t alpha) {
  if (!alpha) return;
  mix_plane(y, pitch, oy, opitch, 16, w, h, alpha);
  mix_plane(uv, pitch, ouv, opitch, 128, w & ~1u, h / 2, alpha);
}

void dsp_picture_mix(dsp_yuv* pic, const dsp_yuv& other, uint32_t alpha) {
  if (!alpha || other.w != pic->w || other.h != pic->h) return;
  mix_plane(pic->y.data(), pic->w, other.y.data(), other.w, 16, pic->w, pic->h, alpha);
  mix_plane(pic->cb.data(), pic->w / 2, other.cb.data(), other.w / 2, 128, pic->w / 2, pic->h / 2, alpha);
  mix_plane(pic->cr.data(), pic->w / 2, other.cr.data(), other.w / 2, 128, pic->w / 2, pic->h / 2, alpha);
}

namespace {
// One plane scaled by area averaging: src (sw x sh at spitch, sample stride 'step') into the box of dst.
void scale_plane(const uint8_t* src, uint32_t spitch, uint32_t step, uint32_t sw, uint32_t sh, uint8_t* dst,
                 uint32_t dpitch, const dsp_box& b) {
  for (uint32_t y = 0; y < b.h; y++) {
    uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * sh / b.h);
    uint32_t y1 = static_cast<uint32_t>(uint64_t{y + 1} * sh / b.h);
    if (y1 <= y0) y1 = y0 + 1;
    uint8_t* out = dst + size_t{b.y + y} * dpitch + b.x;
    for (uint32_t x = 0; x < b.w; x++) {
      uint32_t x0 = static_cast<uint32_t>(uint64_t{x} * sw / b.w);
      uint32_t x1 = static_cast<uint32_t>(uint64_t{x + 1} * sw / b.w);
      if (x1 <= x0) x1 = x0 + 1;
      uint32_t sum = 0;
      for (uint32_t sy = y0; sy < y1; sy++) {
        const uint8_t* line = src + size_t{sy} * spitch;
        for (uint32_t sx = x0; sx < x1; sx++) sum += line[size_t{sx} * step];
      }
      uint32_t n = (y1 - y0) * (x1 - x0);
      out[x] = static_cast<uint8_t>((sum + n / 2) / n);
    }
  }
}
}   // namespace

void dsp_picture_from_nv12(const uint8_t* y, uint32_t pitch, const uint8_t* uv, uint32_t uv_pitch, uint32_t w,
                           uint32_t h, const dsp_box& box, const uint8_t fill[3], dsp_yuv* out) {
  std::fill(out->y.begin(), out->y.end(), fill[0]);
  std::fill(out->cb.begin(), out->cb.end(), fill[1]);
  std::fill(out->cr.begin(), out->cr.end(), fill[2]);
  dsp_box b = box;
  b.x &= ~1u;
  b.y &= ~1u;
  if (b.x >= out->w || b.y >= out->h || w < 2 || h < 2) return;
  if (b.w > out->w - b.x) b.w = out->w - b.x;
  if (b.h > out->h - b.y) b.h = out->h - b.y;
  b.w &= ~1u;
  b.h &= ~1u;
  if (!b.w || !b.h) return;
  scale_plane(y, pitch, 1, w, h, out->y.data(), out->w, b);
  dsp_box c{b.x / 2, b.y / 2, b.w / 2, b.h / 2};
  scale_plane(uv, uv_pitch, 2, w / 2, h / 2, out->cb.data(), out->w / 2, c);
  scale_plane(uv + 1, uv_pitch, 2, w / 2, h / 2, out->cr.data(), out->w / 2, c);
}

void dsp_picture_scale_into(const dsp_yuv& src, const dsp_box& box, dsp_yuv* out) {
  dsp_box b = box;
  b.x &= ~1u;
  b.y &= ~1u;
  if (b.x >= out->w || b.y >= out->h || src.w < 2 || src.h < 2) return;
  if (b.w > out->w - b.x) b.w = out->w - b.x;
  if (b.h > out->h - b.y) b.h = out->h - b.y;
  b.w &= ~1u;
  b.h &= ~1u;
  if (!b.w || !b.h) return;
  scale_plane(src.y.data(), src.w, 1, src.w, src.h, out->y.data(), out->w, b);
  dsp_box c{b.x / 2, b.y / 2, b.w / 2, b.h / 2};
  scale_plane(src.cb.data(), src.w / 2, 1, src.w / 2, src.h / 2, out->cb.data(), out->w / 2, c);
  scale_plane(src.cr.data(), src.w / 2, 1, src.w / 2, src.h / 2, out->cr.data(), out->w / 2, c);
}

namespace {
// One plane of w x h turned into 'to' (sized for the turn).
void rotate_plane(const uint8_t* from, uint32_t w, uint32_t h, uint32_t rotation, uint8_t* to) {
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t v = from[size_t{y} * w + x];
      switch (rotation) {
        case 1: to[size_t{x} * h + (h - 1 - y)] = v; break;
        case 2: to[size_t{w - 1 - x} * h + y] = v; break;
        case 3: to[size_t{h - 1 - y} * w + (w - 1 - x)] = v; break;
        default: to[size_t{y} * w + x] = v; break;
      }
    }
}
}   // namespace

bool dsp_picture_rotate(const dsp_yuv& src, uint32_t rotation, dsp_yuv* out) {
  if (rotation >= DSP_ROTATIONS) return false;
  bool quarter = dsp_rotation_is_quarter(rotation);
  out->resize(quarter ? src.h : src.w, quarter ? src.w : src.h);
  rotate_plane(src.y.data(), src.w, src.h, rotation, out->y.data());
  rotate_plane(src.cb.data(), src.w / 2, src.h / 2, rotation, out->cb.data());
  rotate_plane(src.cr.data(), src.w / 2, src.h / 2, rotation, out->cr.data());
  return true;
}
