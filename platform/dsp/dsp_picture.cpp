#include "dsp_picture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host_workers.h"
#include "io.h"
#include "sim.h"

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

// Where red, the two greens and blue lie in a 2x2 quad of a frame whose top-left pair has the given
// order: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
struct quad_roles {
  uint32_t r, g0, g1, b;
};
quad_roles roles_of(vin_bayer_order o) {
  switch (o) {
    case VIN_BAYER_GRBG: return {1, 0, 3, 2};
    case VIN_BAYER_GBRG: return {2, 0, 3, 1};
    case VIN_BAYER_BGGR: return {3, 1, 2, 0};
    default: return {0, 1, 2, 3};   // RGGB
  }
}

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
inline uint8_t luma(int r, int g, int b) { return clamp8(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline uint8_t cb_of(int r, int g, int b) { return clamp8(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); }
inline uint8_t cr_of(int r, int g, int b) { return clamp8(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

// The commanded RGB-to-YUV conversion (set: the matrix in 1/1024, the offsets).
struct rgb_to_yuv {
  bool set = false;
  int16_t m[9] = {};   // 4 x the matrix value (see converted)
  int16_t off[3] = {};
};
rgb_to_yuv g_to_yuv;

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
  sim_time_t made = 0;   // when it was rendered
};
rendered_key g_rendered;
std::vector<uint32_t> g_rendered_looks;   // of the scratch's lines

// The scratch's samples when they are the frame's, else null. A render made before the frame's
// readout ended knew the light (a flash) only up to then: it serves at that moment, and once the
// readout is over a render made after it.
const uint16_t* rendered_whole(const vin_frame& f) {
  if (!g_rendered.valid || g_rendered.seq != f.seq || g_rendered.time != f.time || g_rendered.width != f.width ||
      g_rendered.height != f.height)
    return nullptr;
  const sim_time_t read_out = f.time + static_cast<sim_time_t>(f.src_y + f.height) * f.source.line_time;
  if (g_rendered.made != sim_now() && g_rendered.made < read_out) return nullptr;
  return dsp_picture_raw_scratch().data();
}
}   // namespace

namespace {
struct bad_pixel_map {
  bool on = false;
  std::vector<uint8_t> bits;
  uint32_t pitch = 0, lines = 0;
};
bad_pixel_map g_bpc;

bool mapped(uint32_t x, uint32_t y) {
  return y < g_bpc.lines && x / 8 < g_bpc.pitch && (g_bpc.bits[size_t{y} * g_bpc.pitch + x / 8] >> (x % 8) & 1);
}
}   // namespace

void dsp_picture_set_bad_pixel(bool on, const uint8_t* map, uint32_t pitch, uint32_t lines) {
  bool was_on = g_bpc.on;
  g_bpc.on = on && map && pitch && lines;
  if (!g_bpc.on) {
    g_bpc.bits.clear();
    if (was_on) g_rendered.valid = false;   // a frame rendered before holds corrected samples
    return;
  }
  g_bpc.bits.assign(map, map + size_t{pitch} * lines);
  g_bpc.pitch = pitch;
  g_bpc.lines = lines;
  g_rendered.valid = false;   // a frame rendered before is corrected anew
}

bool dsp_picture_bad_pixel_on() { return g_bpc.on; }
bool dsp_picture_bad_pixel_at(uint32_t x, uint32_t y) { return g_bpc.on && mapped(x, y); }

void dsp_picture_correct_lines(uint16_t* s, uint32_t y0, uint32_t n, uint32_t w, uint32_t pitch) {
  if (!g_bpc.on) return;
  for (uint32_t j = 0; j < n; j++) {
    uint32_t y = y0 + j;
    if (y >= g_bpc.lines) return;
    const uint8_t* row = g_bpc.bits.data() + size_t{y} * g_bpc.pitch;
    uint16_t* line = s + size_t{j} * pitch;
    uint32_t bytes = std::min(g_bpc.pitch, (w + 7) / 8);
    for (uint32_t b = 0; b < bytes; b++) {
      if (!row[b]) continue;
      for (uint32_t k = 0; k < 8; k++) {
        uint32_t x = b * 8 + k;
        if (!(row[b] >> k & 1) || x >= w) continue;
        // The nearest good samples of the same colour on either side, two and then four columns away.
        uint32_t sum = 0, count = 0;
        for (uint32_t d : {2u, 4u}) {
          if (x >= d && !mapped(x - d, y)) sum += line[x - d], count++;
          if (x + d < w && !mapped(x + d, y)) sum += line[x + d], count++;
          if (count) break;
        }
        if (count) line[x] = static_cast<uint16_t>((sum + count / 2) / count);
      }
    }
  }
}

const uint16_t* dsp_picture_render(const vin_frame& f, const uint32_t** looks) {
  std::vector<uint16_t>& raw = dsp_picture_raw_scratch();
  if (looks) *looks = g_rendered_looks.data();
  if (const uint16_t* whole = rendered_whole(f)) return whole;
  g_rendered.valid = false;
  if (f.format != VIN_FMT_BAYER16 || f.width < 2 || f.height < 2) return nullptr;
  // The lines the scratch holds from the frame before, where the frames' sizes are the same: a line
  // of the same look is left as it is (a chart band's rows while the band looks the same).
  const bool held = g_rendered.width == f.width && g_rendered.height == f.height &&
                    raw.size() == size_t{f.width} * f.height && g_rendered_looks.size() == f.height;
  raw.resize(size_t{f.width} * f.height);
  static std::vector<uint32_t> before;
  before.swap(g_rendered_looks);
  g_rendered_looks.assign(f.height, 0u);
  if (looks) *looks = g_rendered_looks.data();
  if (!vin_frame_render(f, raw.data(), size_t{f.width} * 2, g_rendered_looks.data(), held ? before.data() : nullptr)) {
    g_rendered_looks.assign(f.height, 0u);
    g_rendered.width = 0;
    return nullptr;
  }
  // The correction's changes follow its map's lines, not the looks.
  if (g_bpc.on) std::fill(g_rendered_looks.begin(), g_rendered_looks.end(), 0u);
  dsp_picture_correct_lines(raw.data(), 0, f.height, f.width, f.width);
  g_rendered = rendered_key{true, f.seq, f.width, f.height, f.time, sim_now()};
  return raw.data();
}

namespace {

// The picture pass. Each output line takes one source quad line (a pair of Bayer lines) and, along
// it, the quads its columns fall on. The pass works on those quads one line at a time, each step a
// plain loop over the line's arrays that the compiler vectorises, in the order of the chip's image
// kernel:
//   fetch     the red, the two green and the blue sample of each quad the line takes (10-bit);
//   (black level per Bayer channel and vignette gains come here, on the four samples of each quad,
//   before the greens are joined; so would the white-balance gains, which while no colour matrix
//   follows them are folded into the tone step's tables);
//   demosaic  red, green (the two greens' mean) and blue of each quad, still linear;
//   (the RGB-to-RGB colour matrix comes here, on linear values);
//   tone      each colour through its tone table to an 8-bit value (black removed, the colour's
//             white-balance gain, a 1/2.2 gamma);
//   yuv       RGB to BT.601 studio-range Y, Cb and Cr per quad;
//   store     the quads' values spread over the output columns that take them.
// A step added in its place costs a loop of a few operations a quad over the line (one output line
// has at most as many quads as half its width); see dsp_picture.h.
struct quad_line {
  uint32_t n = 0;                    // quads along the line
  std::vector<int16_t> s[4];         // the samples at each place of the quad (quad_roles)
  std::vector<int16_t> r, g, b;      // linear colours
  std::vector<uint8_t> r8, g8, b8;   // toned colours
  std::vector<uint8_t> y, cb, cr;
  void size(uint32_t quads) {
    n = quads;
    for (auto* v : {&s[0], &s[1], &s[2], &s[3], &r, &g, &b}) v->resize(quads);
    for (auto* v : {&r8, &g8, &b8, &y, &cb, &cr}) v->resize(quads);
  }
};

// The quads an output line takes: the distinct source columns in order, and for each output column
// the quad it shows. 'pairs': every quad shows on exactly two neighbouring columns (the window no
// larger than the picture and twice its width), which the store does without the index.
struct column_map {
  std::vector<uint32_t> quad_col;   // source column of each quad's left sample
  std::vector<uint32_t> quad_of;    // quad of each output column
  bool pairs = false;
};

void map_columns(uint32_t W, uint32_t w, column_map* m) {
  m->quad_col.clear();
  m->quad_of.resize(w);
  for (uint32_t x = 0; x < w; x++) {
    uint32_t sx = static_cast<uint32_t>((uint64_t{2 * x + 1} * W) / (2 * w)) & ~1u;
    if (sx > W - 2) sx = (W - 2) & ~1u;
    if (m->quad_col.empty() || m->quad_col.back() != sx) m->quad_col.push_back(sx);
    m->quad_of[x] = static_cast<uint32_t>(m->quad_col.size() - 1);
  }
  m->pairs = m->quad_col.size() * 2 == w;
  for (uint32_t x = 0; m->pairs && x < w; x++) m->pairs = m->quad_of[x] == x / 2;
}

// The steps take their arrays as restrict pointers: the byte arrays could otherwise alias anything,
// and the loops would neither keep their pointers in registers nor vectorise.
// The quad line's samples in four planes, one per place in the quad.
void fetch(const uint16_t* line, uint32_t pitch, const column_map& m, quad_line* ql) {
  const size_t n = ql->n;
  int16_t *__restrict s0 = ql->s[0].data(), *__restrict s1 = ql->s[1].data(), *__restrict s2 = ql->s[2].data(),
                      *__restrict s3 = ql->s[3].data();
  const uint16_t* __restrict top = line, * __restrict bottom = line + pitch;
  if (m.pairs) {
    for (size_t k = 0; k < n; k++) {
      s0[k] = static_cast<int16_t>(top[2 * k]);
      s1[k] = static_cast<int16_t>(top[2 * k + 1]);
    }
    for (size_t k = 0; k < n; k++) {
      s2[k] = static_cast<int16_t>(bottom[2 * k]);
      s3[k] = static_cast<int16_t>(bottom[2 * k + 1]);
    }
    return;
  }
  const uint32_t* __restrict col = m.quad_col.data();
  for (size_t k = 0; k < n; k++) {
    uint32_t c = col[k];
    s0[k] = static_cast<int16_t>(top[c]);
    s1[k] = static_cast<int16_t>(top[c + 1]);
    s2[k] = static_cast<int16_t>(bottom[c]);
    s3[k] = static_cast<int16_t>(bottom[c + 1]);
  }
}

void demosaic(const quad_roles& q, quad_line* ql) {
  const int16_t* __restrict g0 = ql->s[q.g0].data(), * __restrict g1 = ql->s[q.g1].data();
  int16_t* __restrict g = ql->g.data();
  for (size_t k = 0, n = ql->n; k < n; k++) g[k] = static_cast<int16_t>((g0[k] + g1[k] + 1) >> 1);
  std::memcpy(ql->r.data(), ql->s[q.r].data(), size_t{ql->n} * 2);
  std::memcpy(ql->b.data(), ql->s[q.b].data(), size_t{ql->n} * 2);
}

// The white-balance gains work on each sample before the greens are joined (the greens take the mean
// of their two gains), the colour matrix on the linear colours after them, the tone curve on what the
// matrix gives. Without a matrix (none commanded, or the identity) each colour's gain is folded into
// its own tone table (the sample with black removed times the gain, clipped at full scale, then toned),
// so the gains cost nothing a sample. With one, a table per colour takes the sample to its linear
// value with the gain, the matrix mixes them, and the tone tables take the mixed values.
constexpr uint32_t LINEAR_FULL = FULL_SCALE - BLACK_LEVEL;
constexpr int32_t MATRIX_UNITY = 1024;
struct toned_tables {
  uint32_t gain[4] = {WB_UNITY, WB_UNITY, WB_UNITY, WB_UNITY};   // red, green (even, odd rows), blue
  int16_t black[3] = {};   // red, green (the mean of the two greens'), blue: 1/16 of a step, added
  bool curve_set = false;
  uint16_t curve[3][256] = {};   // the commanded tone curves: 10-bit output at 1/255 steps of the input
  bool matrix_set = false;       // a matrix other than the identity
  int16_t matrix[9] = {MATRIX_UNITY, 0, 0, 0, MATRIX_UNITY, 0, 0, 0, MATRIX_UNITY};
  std::array<uint8_t, 1024> t[3];     // red, green, blue: sample (black included) to the toned 8-bit value
  std::array<int16_t, 1024> lin[3];   // with a matrix: sample to its linear value with the gain
  bool unity = true;
};
// The 8-bit value of a linear value (0 .. LINEAR_FULL) of colour c: the commanded curve between its
// entries, else a 1/2.2 gamma.
uint8_t toned_value(const toned_tables& k, int c, uint32_t x) {
  if (!k.curve_set) return gamma_table()[x + BLACK_LEVEL];
  uint32_t pos = x * 255 * 256 / LINEAR_FULL;   // in 1/256 of an entry
  uint32_t i = pos >> 8, f = pos & 255;
  uint32_t a = k.curve[c][i], b = k.curve[c][i < 255 ? i + 1 : 255];
  uint32_t v10 = (a * (256 - f) + b * f + 128) >> 8;
  uint32_t v8 = (std::min<uint32_t>(v10, FULL_SCALE) * 255 + FULL_SCALE / 2) / FULL_SCALE;
  return static_cast<uint8_t>(v8);
}
void build_toned(toned_tables* k) {
  const uint64_t gains[3] = {k->gain[0], (uint64_t{k->gain[1]} + k->gain[2]) / 2, k->gain[3]};
  k->unity = true;
  for (int c = 0; c < 3; c++) {
    k->unity = k->unity && gains[c] == WB_UNITY;
    for (uint32_t v = 0; v < 1024; v++) {
      // The sample above black in 1/16 steps, the colour's black-level correction added.
      int64_t x16 = (static_cast<int64_t>(v) - BLACK_LEVEL) * 16 + k->black[c];
      uint64_t lin = x16 > 0 ? (static_cast<uint64_t>(x16) * gains[c] + WB_UNITY * 8) / (WB_UNITY * 16) : 0;
      if (lin > LINEAR_FULL) lin = LINEAR_FULL;
      uint32_t plain = v > BLACK_LEVEL ? std::min(v - BLACK_LEVEL, LINEAR_FULL) : 0;
      k->lin[c][v] = static_cast<int16_t>(lin);
      k->t[c][v] = toned_value(*k, c, k->matrix_set ? plain : static_cast<uint32_t>(lin));
    }
  }
}
toned_tables& toned() {
  static toned_tables k = [] {
    toned_tables z;
    build_toned(&z);
    return z;
  }();
  return k;
}

// The vignette gains as the last command gave them, a table per colour.
struct vignette_tables {
  bool on = false;
  uint32_t shift_w = 6, shift_h = 6, columns = 1, rows = 1;   // log2 of the tile's size; grid points
  uint8_t gain[4][VIGNETTE_TABLE_BYTES] = {};
};
vignette_tables g_vignette;
uint64_t g_vignette_tables_set = 0;   // one more with each set of the tables

// dsp_picture_vignette_gains: a colour's gains mixed along the grid rows above and below a line, for
// every sample it asks for, the same for every line between the two rows.
struct gain_rows {
  uint64_t tables = 0;
  uint32_t j = ~0u, x0 = 0, step = 0, n = 0;
  std::vector<uint32_t> top, bottom;
};
thread_local gain_rows t_gain_rows[4];

// The vignette gains on a quad line's samples at source line sy: each sample's black-level
// correction first (the tone tables then take none), the gain of its colour at the quad, the result
// back on the sample scale. The gains along the grid's row above the line and their steps to the row
// below are made once for every quad when a band of lines enters a row of tiles; each line then mixes
// them by its place in the tile, a plain loop over the quads.
struct vignette_cache {
  uint32_t grid_row = ~0u;
  std::vector<int32_t> above[4], step[4];   // per place: the gain at the row above, in 1/32768, and its step
};
thread_local vignette_cache t_vignette;
constexpr int GAIN_FRACTION = 8;   // the cached gains' bits below 1/128

void vignette_grid_row(uint32_t j, const column_map& m, const int colour_of[4], size_t n) {
  const vignette_tables& v = g_vignette;
  const uint32_t w = 1u << v.shift_w, last = v.columns - 1;
  for (uint32_t place = 0; place < 4; place++) {
    const uint8_t* a = v.gain[colour_of[place]] + size_t{j} * VIGNETTE_ROW;
    const uint8_t* b = j + 1 < v.rows ? a + VIGNETTE_ROW : a;
    t_vignette.above[place].resize(n);
    t_vignette.step[place].resize(n);
    for (size_t i = 0; i < n; i++) {
      uint32_t x = m.quad_col[i] + (place & 1), c = x >> v.shift_w, fx = x & (w - 1);
      if (c >= last) c = last, fx = 0;
      const uint32_t c1 = c < last ? c + 1 : last;
      int32_t ga = static_cast<int32_t>(((a[c] * (w - fx) + a[c1] * fx) << GAIN_FRACTION) >> v.shift_w);
      int32_t gb = static_cast<int32_t>(((b[c] * (w - fx) + b[c1] * fx) << GAIN_FRACTION) >> v.shift_w);
      t_vignette.above[place][i] = ga;
      t_vignette.step[place][i] = gb - ga;
    }
  }
  t_vignette.grid_row = j;
}

void vignette_samples(uint32_t sy, const column_map& m, const quad_roles& q, const int16_t black[4], quad_line* ql) {
  const vignette_tables& v = g_vignette;
  const size_t n = ql->n;
  int colour_of[4];
  colour_of[q.r] = 0;
  colour_of[q.g0] = 1;
  colour_of[q.g1] = 2;
  colour_of[q.b] = 3;
  // The quad's two lines lie in one row of tiles (tiles have an even number of lines).
  uint32_t j = sy >> v.shift_h, fy0 = sy & ((1u << v.shift_h) - 1);
  if (j + 1 >= v.rows) j = v.rows - 1, fy0 = 0;
  if (t_vignette.grid_row != j || t_vignette.above[0].size() != n) vignette_grid_row(j, m, colour_of, n);
  for (uint32_t place = 0; place < 4; place++) {
    const int32_t fy = static_cast<int32_t>(j + 1 < v.rows ? fy0 + (place >> 1) : 0);
    const int32_t* __restrict a = t_vignette.above[place].data();
    const int32_t* __restrict d = t_vignette.step[place].data();
    int16_t* __restrict s = ql->s[place].data();
    const int32_t k = black[place], sh = static_cast<int32_t>(v.shift_h);
    for (size_t i = 0; i < n; i++) {
      int32_t x16 = (s[i] - static_cast<int32_t>(BLACK_LEVEL)) * 16 + k;
      x16 = x16 < 0 ? 0 : x16;
      const int32_t g = a[i] + ((d[i] * fy) >> sh);
      int32_t out = ((x16 * g) >> (11 + GAIN_FRACTION)) + static_cast<int32_t>(BLACK_LEVEL);
      s[i] = static_cast<int16_t>(out > static_cast<int32_t>(FULL_SCALE) ? FULL_SCALE : out);
    }
  }
}

// The colour matrix (1/1024) on the linear colours with their gains; the result back on the sample
// scale (black added) for the tone tables.
void colour_matrix(quad_line* ql) {
  const toned_tables& k = toned();
  if (!k.matrix_set) return;
  const int16_t* __restrict lr = k.lin[0].data(), * __restrict lg = k.lin[1].data(), * __restrict lb = k.lin[2].data();
  int16_t* __restrict r = ql->r.data(), * __restrict g = ql->g.data(), * __restrict b = ql->b.data();
  int32_t m[9];
  for (int i = 0; i < 9; i++) m[i] = k.matrix[i];
  auto at = [](const int16_t* t, int32_t v) { return int32_t{t[v < 0 ? 0 : v > 1023 ? 1023 : v]}; };
  auto back = [](int32_t v) {
    v = (v + MATRIX_UNITY / 2) >> 10;
    return static_cast<int16_t>((v < 0 ? 0 : v > int32_t{LINEAR_FULL} ? int32_t{LINEAR_FULL} : v) + BLACK_LEVEL);
  };
  for (size_t i = 0, n = ql->n; i < n; i++) {
    int32_t R = at(lr, r[i]), G = at(lg, g[i]), B = at(lb, b[i]);
    r[i] = back(m[0] * R + m[1] * G + m[2] * B);
    g[i] = back(m[3] * R + m[4] * G + m[5] * B);
    b[i] = back(m[6] * R + m[7] * G + m[8] * B);
  }
}

void tone(quad_line* ql) {
  const toned_tables& k = toned();
  const uint8_t* __restrict tr = k.t[0].data(), * __restrict tg = k.t[1].data(), * __restrict tb = k.t[2].data();
  const int16_t* __restrict r = ql->r.data(), * __restrict g = ql->g.data(), * __restrict b = ql->b.data();
  uint8_t* __restrict r8 = ql->r8.data(), * __restrict g8 = ql->g8.data(), * __restrict b8 = ql->b8.data();
  auto at = [](const uint8_t* t, int32_t v) { return t[v < 0 ? 0 : v > 1023 ? 1023 : v]; };
  for (size_t k2 = 0, n = ql->n; k2 < n; k2++) {
    r8[k2] = at(tr, r[k2]);
    g8[k2] = at(tg, g[k2]);
    b8[k2] = at(tb, b[k2]);
  }
}

// One row of the commanded conversion over the line, in 16-bit lanes: each product is the high half
// of (4 m) x (128 v), that is m v / 128 rounded down (m at most 4095 in size, v at most 255), so that
// three of them sum within 16 bits; the sum / 8 is the 1/1024 conversion to within one step. The
// compiler does not find the high-half multiply by itself, so eight samples go at once through SSE2.
inline int16_t high_half(int16_t m4, uint8_t v) { return static_cast<int16_t>((int32_t{m4} * (v << 7)) >> 16); }

void converted(const uint8_t* __restrict r, const uint8_t* __restrict g, const uint8_t* __restrict b, const int16_t* m,
               int16_t off, size_t n, uint8_t* __restrict out) {
  size_t k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), mr = _mm_set1_epi16(m[0]), mg = _mm_set1_epi16(m[1]),
                mb = _mm_set1_epi16(m[2]), round = _mm_set1_epi16(4), offset = _mm_set1_epi16(off);
  auto lanes = [zero](const uint8_t* p) {
    return _mm_slli_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero), 7);
  };
  for (; k + 8 <= n; k += 8) {
    __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epi16(mr, lanes(r + k)), _mm_mulhi_epi16(mg, lanes(g + k))),
                                _mm_mulhi_epi16(mb, lanes(b + k)));
    __m128i v = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(sum, round), 3), offset);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(v, v));
  }
#endif
  for (; k < n; k++) {
    int sum = high_half(m[0], r[k]) + high_half(m[1], g[k]) + high_half(m[2], b[k]);
    out[k] = clamp8(((sum + 4) >> 3) + off);
  }
}

void to_yuv(quad_line* ql, bool chroma) {
  const uint8_t* __restrict r = ql->r8.data(), * __restrict g = ql->g8.data(), * __restrict b = ql->b8.data();
  uint8_t* __restrict y = ql->y.data(), * __restrict cb = ql->cb.data(), * __restrict cr = ql->cr.data();
  const size_t n = ql->n;
  if (g_to_yuv.set) {
    converted(r, g, b, g_to_yuv.m, g_to_yuv.off[0], n, y);
    if (!chroma) return;
    converted(r, g, b, g_to_yuv.m + 3, g_to_yuv.off[1], n, cb);
    converted(r, g, b, g_to_yuv.m + 6, g_to_yuv.off[2], n, cr);
    return;
  }
  for (size_t k = 0; k < n; k++) y[k] = luma(r[k], g[k], b[k]);
  if (!chroma) return;
  for (size_t k = 0; k < n; k++) {
    cb[k] = cb_of(r[k], g[k], b[k]);
    cr[k] = cr_of(r[k], g[k], b[k]);
  }
}

void store(const quad_line& ql, const column_map& m, uint32_t w, uint8_t* __restrict dy, uint8_t* __restrict dcb,
           uint8_t* __restrict dcr) {
  const uint8_t* __restrict y = ql.y.data();
  if (m.pairs) {
    for (size_t k = 0, n = ql.n; k < n; k++) {
      dy[2 * k] = y[k];
      dy[2 * k + 1] = y[k];
    }
    if (dcb) {
      std::memcpy(dcb, ql.cb.data(), w / 2);
      std::memcpy(dcr, ql.cr.data(), w / 2);
    }
    return;
  }
  const uint32_t* __restrict of = m.quad_of.data();
  for (size_t x = 0; x < w; x++) dy[x] = y[of[x]];
  if (!dcb) return;
  const uint8_t* __restrict cb = ql.cb.data(), * __restrict cr = ql.cr.data();
  for (size_t x = 0; x < w / 2; x++) {
    dcb[x] = cb[of[2 * x]];
    dcr[x] = cr[of[2 * x]];
  }
}

// Where the pass takes its source quad lines from: a whole rendered frame in memory, or the input's
// frame rendered a quad line at a time into a scratch pair of lines, so that the samples go from the
// sensor to the picture without a round trip through a frame buffer.
struct line_source {
  const uint16_t* samples = nullptr;   // a whole frame, or null
  const vin_frame* frame = nullptr;    // else rendered line by line
  uint32_t W = 0, H = 0, pitch = 0;
  vin_bayer_order order = VIN_BAYER_RGGB;
  int16_t black[4] = {};             // the black-level correction by place (taken by the vignette step)
  const uint32_t* looks = nullptr;   // the whole frame's lines' looks, or null (none known)
  // Quad line sy's samples, and its two lines' looks into look.
  const uint16_t* quad_line_at(uint32_t sy, std::vector<uint16_t>* scratch, uint32_t look[2]) const {
    if (samples) {
      look[0] = looks ? looks[sy] : 0;
      look[1] = looks ? looks[sy + 1] : 0;
      return samples + size_t{sy} * pitch;
    }
    scratch->resize(size_t{pitch} * 2);
    if (!vin_frame_render_lines(*frame, sy, 2, scratch->data(), size_t{pitch} * 2, look)) return nullptr;
    if (dsp_picture_bad_pixel_on()) look[0] = look[1] = 0;
    dsp_picture_correct_lines(scratch->data(), sy, 2, W, pitch);
    return scratch->data();
  }
};

// Scratch of the thread that makes the picture, kept between pictures: the quad line rendered last
// stays in one scratch pair while the next is rendered into the other.
thread_local quad_line t_quads;
thread_local column_map t_columns;
thread_local std::vector<uint16_t> t_lines[2];

// Every step of the pass is a function of the quad line's samples alone, so a quad line the same as
// the one made last gives the same output line: a chart band's rows under steady light are one
// template line each (the sensor model's rendering), and its picture is a few lines made and the rest
// copied. A step whose result depends on the line's place (vignette gains) or that counts every line
// (statistics) ends that, or must keep what the made line gave. Lines the source gave one look are
// the same without a look at their samples.
bool same_quad_line(const uint16_t* a, const uint32_t a_look[2], const uint16_t* b, const uint32_t b_look[2],
                    uint32_t W, uint32_t pitch) {
  if (a_look[0] && a_look[1] && a_look[0] == b_look[0] && a_look[1] == b_look[1]) return true;
  return std::memcmp(a, b, size_t{W} * 2) == 0 && std::memcmp(a + pitch, b + pitch, size_t{W} * 2) == 0;
}

// The pass over output lines [y_begin, y_end) (y_begin even). False when the source fails a line.
bool picture_pass(const line_source& src, dsp_yuv* out, uint32_t y_begin, uint32_t y_end) {
  const uint32_t W = src.W, H = src.H, w = out->w, h = out->h;
  const quad_roles q = roles_of(src.order);
  column_map& m = t_columns;
  map_columns(W, w, &m);
  quad_line& ql = t_quads;
  ql.size(static_cast<uint32_t>(m.quad_col.size()));
  uint32_t prev_row = ~0u;
  // Under vignette gains a line's output depends on where it lies: none is copied from another.
  const bool shaded = g_vignette.on;
  t_vignette.grid_row = ~0u;   // the column map may differ from the last picture's
  // The quad line made last: its samples, its output line and whether that had chroma.
  const uint16_t* made = nullptr;
  uint32_t made_y = 0, made_look[2] = {}, look[2] = {};
  bool made_chroma = false;
  int scratch = 0;
  for (uint32_t y = y_begin; y < y_end; y++) {
    uint32_t sy = static_cast<uint32_t>((uint64_t{2 * y + 1} * H) / (2 * h)) & ~1u;
    if (sy > H - 2) sy = (H - 2) & ~1u;
    uint8_t* dy = out->y.data() + size_t{y} * w;
    bool chroma_row = (y & 1) == 0;
    // A luma line of the quad line before is the same line.
    if (!chroma_row && sy == prev_row) {
      std::memcpy(dy, dy - w, w);
      continue;
    }
    prev_row = sy;
    const uint16_t* line = src.quad_line_at(sy, &t_lines[scratch], look);
    if (!line) return false;
    uint8_t* dcb = chroma_row ? out->cb.data() + size_t{y / 2} * (w / 2) : nullptr;
    uint8_t* dcr = chroma_row ? out->cr.data() + size_t{y / 2} * (w / 2) : nullptr;
    if (made && !shaded && (made_chroma || !chroma_row) && same_quad_line(line, look, made, made_look, W, src.pitch)) {
      std::memcpy(dy, out->y.data() + size_t{made_y} * w, w);
      if (chroma_row) {
        std::memcpy(dcb, out->cb.data() + size_t{made_y / 2} * (w / 2), w / 2);
        std::memcpy(dcr, out->cr.data() + size_t{made_y / 2} * (w / 2), w / 2);
      }
      continue;
    }
    fetch(line, src.pitch, m, &ql);
    if (shaded) vignette_samples(sy, m, q, src.black, &ql);
    demosaic(q, &ql);
    colour_matrix(&ql);
    tone(&ql);
    to_yuv(&ql, chroma_row);
    store(ql, m, w, dy, dcb, dcr);
    made = line;
    made_y = y;
    made_look[0] = look[0];
    made_look[1] = look[1];
    made_chroma = chroma_row;
    scratch ^= 1;
  }
  return true;
}

// The picture in bands of lines side by side on the host's worker threads: every band is the same
// pure function of the source whatever thread makes it. A small picture is one band.
constexpr uint32_t BAND_MIN_LINES = 128;
struct band_job {
  const line_source* src;
  dsp_yuv* out;
  uint32_t bands;
  std::atomic<bool> failed{false};
};
void run_band(void* arg, int i) {
  band_job& j = *static_cast<band_job*>(arg);
  uint32_t h = j.out->h;
  auto edge = [&](uint32_t k) { return k >= j.bands ? h : static_cast<uint32_t>(uint64_t{h} * k / j.bands) & ~1u; };
  uint32_t k = static_cast<uint32_t>(i);
  if (!picture_pass(*j.src, j.out, edge(k), edge(k + 1))) j.failed = true;
}

bool picture_in_bands(const line_source& src, dsp_yuv* out, bool workers = true) {
  uint32_t bands = workers ? static_cast<uint32_t>(host_workers_count()) : 1;
  if (bands > out->h / BAND_MIN_LINES) bands = out->h / BAND_MIN_LINES;
  if (bands < 1) bands = 1;
  band_job j{&src, out, bands};
  host_workers_run(static_cast<int>(bands), run_band, &j);
  return !j.failed;
}

}   // namespace

void dsp_picture_set_rgb_to_yuv(const uint8_t* f) {
  auto field = [f](int i, int bits) {
    int32_t v = rd16(f + 2 * i) & ((1 << bits) - 1);
    return v >= 1 << (bits - 1) ? v - (1 << bits) : v;
  };
  for (int i = 0; i < 9; i++) g_to_yuv.m[i] = static_cast<int16_t>(4 * field(i, 13));
  g_to_yuv.off[0] = static_cast<int16_t>(field(9, 11));
  g_to_yuv.off[1] = static_cast<int16_t>(field(10, 9));
  g_to_yuv.off[2] = static_cast<int16_t>(field(11, 9));
  g_to_yuv.set = true;
}

void dsp_picture_set_rgb_to_rgb(const uint8_t* fields) {
  toned_tables& k = toned();
  int16_t m[9];
  bool identity = true;
  for (int i = 0; i < 9; i++) {
    m[i] = static_cast<int16_t>(rd16(fields + 2 * i));
    identity = identity && m[i] == (i % 4 == 0 ? MATRIX_UNITY : 0);
  }
  if (std::memcmp(m, k.matrix, sizeof m) == 0) return;
  std::memcpy(k.matrix, m, sizeof m);
  k.matrix_set = !identity;
  build_toned(&k);
}

void dsp_picture_set_tone_curves(const uint8_t* red, const uint8_t* green, const uint8_t* blue) {
  toned_tables& k = toned();
  uint16_t c[3][256];
  const uint8_t* from[3] = {red, green, blue};
  for (int i = 0; i < 3; i++)
    for (int e = 0; e < 256; e++) c[i][e] = rd16(from[i] + 2 * e);
  if (k.curve_set && std::memcmp(c, k.curve, sizeof c) == 0) return;
  std::memcpy(k.curve, c, sizeof c);
  k.curve_set = true;
  build_toned(&k);
}

void dsp_picture_set_wb_gains(const uint32_t gains[4]) {
  toned_tables& k = toned();
  if (std::memcmp(k.gain, gains, sizeof k.gain) == 0) return;
  std::memcpy(k.gain, gains, sizeof k.gain);
  build_toned(&k);
}

const uint32_t* dsp_picture_wb_gains() { return toned().gain; }

void dsp_picture_set_vignette(bool on, uint8_t flags, uint8_t columns, uint8_t rows, const uint8_t* const tables[4]) {
  vignette_tables& v = g_vignette;
  v.on = on && columns && rows && tables[0] && tables[1] && tables[2] && tables[3];
  g_vignette_tables_set++;
  if (!v.on) return;
  v.shift_w = flags & 2 ? 7 : 6;
  v.shift_h = flags & 1 ? 7 : 6;
  v.columns = columns < VIGNETTE_ROW ? columns : VIGNETTE_ROW;
  v.rows = rows < VIGNETTE_TABLE_BYTES / VIGNETTE_ROW ? rows : VIGNETTE_TABLE_BYTES / VIGNETTE_ROW;
  for (int c = 0; c < 4; c++) std::memcpy(v.gain[c], tables[c], VIGNETTE_TABLE_BYTES);
}

bool dsp_picture_vignette_on() { return g_vignette.on; }

uint32_t dsp_picture_vignette_gain(int c, uint32_t x, uint32_t y) {
  const vignette_tables& v = g_vignette;
  if (!v.on || c < 0 || c > 3) return VIGNETTE_UNITY;
  const uint32_t w = 1u << v.shift_w, h = 1u << v.shift_h, last_c = v.columns - 1, last_r = v.rows - 1;
  uint32_t i = x >> v.shift_w, fx = x & (w - 1), j = y >> v.shift_h, fy = y & (h - 1);
  if (i >= last_c) i = last_c, fx = 0;
  if (j >= last_r) j = last_r, fy = 0;
  const uint8_t* a = v.gain[c] + size_t{j} * VIGNETTE_ROW;
  const uint8_t* b = j < last_r ? a + VIGNETTE_ROW : a;
  const uint32_t i1 = i < last_c ? i + 1 : i;
  uint32_t top = a[i] * (w - fx) + a[i1] * fx, bottom = b[i] * (w - fx) + b[i1] * fx;
  return (top * (h - fy) + bottom * fy) >> (v.shift_w + v.shift_h);
}

void dsp_picture_vignette_gains(int c, uint32_t y, uint32_t x0, uint32_t step, uint32_t n, uint32_t* gains) {
  const vignette_tables& v = g_vignette;
  if (!v.on || c < 0 || c > 3) {
    std::fill(gains, gains + n, VIGNETTE_UNITY);
    return;
  }
  const uint32_t w = 1u << v.shift_w, h = 1u << v.shift_h, last_c = v.columns - 1, last_r = v.rows - 1;
  uint32_t j = y >> v.shift_h, fy = y & (h - 1);
  if (j >= last_r) j = last_r, fy = 0;
  gain_rows& r = t_gain_rows[c];
  if (r.tables != g_vignette_tables_set || r.j != j || r.x0 != x0 || r.step != step || r.n != n) {
    r.tables = g_vignette_tables_set;
    r.j = j;
    r.x0 = x0;
    r.step = step;
    r.n = n;
    r.top.resize(n);
    r.bottom.resize(n);
    const uint8_t* a = v.gain[c] + size_t{j} * VIGNETTE_ROW;
    const uint8_t* b = j < last_r ? a + VIGNETTE_ROW : a;
    for (uint32_t k = 0, x = x0; k < n; k++, x += step) {
      uint32_t i = x >> v.shift_w, fx = x & (w - 1);
      if (i >= last_c) i = last_c, fx = 0;
      const uint32_t i1 = i < last_c ? i + 1 : i;
      r.top[k] = a[i] * (w - fx) + a[i1] * fx;
      r.bottom[k] = b[i] * (w - fx) + b[i1] * fx;
    }
  }
  const uint32_t shift = v.shift_w + v.shift_h, above = h - fy;
  const uint32_t *top = r.top.data(), *bottom = r.bottom.data();
  for (uint32_t k = 0; k < n; k++) gains[k] = (top[k] * above + bottom[k] * fy) >> shift;
}

uint16_t dsp_picture_vignette_sample(uint16_t v, vin_bayer_order o, uint32_t x, uint32_t y) {
  if (!g_vignette.on) return v;
  const quad_roles q = roles_of(o);
  const uint32_t place = (y & 1) * 2 + (x & 1);
  const int c = place == q.r ? 0 : place == q.g0 ? 1 : place == q.g1 ? 2 : 3;
  const int32_t above = static_cast<int32_t>(v) - static_cast<int32_t>(BLACK_LEVEL);
  if (above <= 0) return v;
  const int64_t out = BLACK_LEVEL + (int64_t{above} * dsp_picture_vignette_gain(c, x, y) + 64) / 128;
  return static_cast<uint16_t>(out > FULL_SCALE ? FULL_SCALE : out);
}

void dsp_picture_reset_image() {
  g_to_yuv = rgb_to_yuv{};
  g_vignette.on = false;
  toned_tables& k = toned();
  k = toned_tables{};
  build_toned(&k);
}

namespace {
// The black-level correction of each colour for a frame whose first pair has the given order (the
// two greens' joined as their mean, as the greens are); the tables made again when it changes.
void use_black(const int16_t place[4], vin_bayer_order order) {
  const quad_roles q = roles_of(order);
  int16_t want[3] = {place[q.r], static_cast<int16_t>((place[q.g0] + place[q.g1]) / 2), place[q.b]};
  if (g_vignette.on) std::memset(want, 0, sizeof want);   // the vignette step corrects each sample
  toned_tables& k = toned();
  if (std::memcmp(want, k.black, sizeof want) == 0) return;
  std::memcpy(k.black, want, sizeof want);
  build_toned(&k);
}
}   // namespace

void dsp_picture_from_bayer(const uint16_t* samples, uint32_t W, uint32_t H, uint32_t pitch, vin_bayer_order order,
                            const vin_frame* live, dsp_yuv* out) {
  if (!samples || W < 2 || H < 2 || pitch < W || !out->w || !out->h) {
    grey(out);
    return;
  }
  // Samples from memory are as the sensor gave them: they take the black-level correction the
  // input's frames take, each colour's (red, the green beside it, the green beside blue, blue) at
  // its place in this picture's order.
  line_source src{samples, nullptr, W, H, pitch, order};
  if (live && live->format == VIN_FMT_BAYER16) {
    const quad_roles from = roles_of(live->bayer), to = roles_of(order);
    src.black[to.r] = live->black[from.r];
    src.black[to.r ^ 1] = live->black[from.r ^ 1];
    src.black[to.b ^ 1] = live->black[from.b ^ 1];
    src.black[to.b] = live->black[from.b];
  }
  use_black(src.black, order);
  picture_in_bands(src, out);
}

namespace {
void scale_plane(const uint8_t* src, uint32_t spitch, uint32_t step, uint32_t sw, uint32_t sh, uint8_t* dst,
                 uint32_t dpitch, const dsp_box& b);

// A frame of the video decoder's 4:2:2 input (Cb Y Cr Y): its planes scaled to the picture, the
// chroma's lines averaged down to 4:2:0. A woven pair's top field gives the even lines, its bottom
// field the odd ones; a lone field fills the picture alone.
bool picture_from_uyvy(const vin_frame& f, dsp_yuv* out) {
  size_t bytes = vin_frame_bytes(f);
  if (bytes == 0) return false;
  // Each field's lines every other line of the frame when woven.
  const uint32_t fields = f.woven ? 2 : 1, rows = fields * f.height, p = f.bytes_per_line;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[bytes * fields]);
  const uint8_t* lines = frame.get();
  if (!vin_frame_render(f, frame.get(), size_t{p} * fields)) return false;
  if (f.woven) {
    vin_frame bottom = f;
    bottom.source = f.bottom;
    if (!vin_frame_render(bottom, frame.get() + p, size_t{p} * 2)) return false;
  }
  scale_plane(lines + 1, p, 2, f.width, rows, out->y.data(), out->w, dsp_box{0, 0, out->w, out->h});
  dsp_box c{0, 0, out->w / 2, out->h / 2};
  scale_plane(lines, p, 4, f.width / 2, rows, out->cb.data(), out->w / 2, c);
  scale_plane(lines + 2, p, 4, f.width / 2, rows, out->cr.data(), out->w / 2, c);
  return true;
}
}   // namespace

void dsp_picture_from_input(const vin_frame* f, dsp_yuv* out, bool workers) {
  if (f && f->format == VIN_FMT_UYVY && f->width >= 2 && f->height >= 2 && out->w && out->h) {
    if (!picture_from_uyvy(*f, out)) grey(out);
    return;
  }
  if (!f || f->format != VIN_FMT_BAYER16 || f->width < 2 || f->height < 2 || !out->w || !out->h) {
    grey(out);
    return;
  }
  use_black(f->black, f->bayer);
  // A frame the statistics or a capture rendered whole is taken from memory; otherwise nothing else
  // needs the whole frame, and the pass renders the lines it takes as it goes.
  if (const uint16_t* whole = rendered_whole(*f)) {
    line_source src{whole, nullptr, f->width, f->height, f->width, f->bayer};
    std::memcpy(src.black, f->black, sizeof src.black);
    src.looks = g_rendered_looks.data();
    picture_in_bands(src, out, workers);
    return;
  }
  line_source src{nullptr, f, f->width, f->height, f->width, f->bayer};
  std::memcpy(src.black, f->black, sizeof src.black);
  if (!picture_in_bands(src, out, workers)) grey(out);
}

void dsp_picture_to_full_range(dsp_yuv* pic) {
  static const auto luma = [] {
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; v++) {
      int o = ((v - 16) * 255 + 109) / 219;
      t[v] = static_cast<uint8_t>(o < 0 ? 0 : o > 255 ? 255 : o);
    }
    return t;
  }();
  static const auto chroma = [] {
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; v++) {
      int d = (v - 128) * 255;
      int o = 128 + (d >= 0 ? (d + 112) / 224 : -((-d + 112) / 224));
      t[v] = static_cast<uint8_t>(o < 0 ? 0 : o > 255 ? 255 : o);
    }
    return t;
  }();
  for (uint8_t& v : pic->y) v = luma[v];
  for (uint8_t& v : pic->cb) v = chroma[v];
  for (uint8_t& v : pic->cr) v = chroma[v];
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

void dsp_chroma_interleave(const uint8_t* cb, const uint8_t* cr, uint32_t n, uint8_t* out) {
  uint32_t x = 0;
#if defined(__SSE2__)
  for (; x + 16 <= n; x += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(b, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(b, r));
  }
#endif
  for (; x < n; x++) {
    out[2 * x] = cb[x];
    out[2 * x + 1] = cr[x];
  }
}

void dsp_chroma_deinterleave(const uint8_t* in, uint32_t n, uint8_t* cb, uint8_t* cr) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0xff);
  for (; x + 16 <= n; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; x < n; x++) {
    cb[x] = in[2 * x];
    cr[x] = in[2 * x + 1];
  }
}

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
  // Each output column's source columns, worked out once for all the rows (every picture of a video
  // input is scaled so).
  std::vector<uint32_t> cols(size_t{b.w} + 1);
  for (uint32_t x = 0; x <= b.w; x++) cols[x] = static_cast<uint32_t>(uint64_t{x} * sw / b.w);
  // A picture taken at its own width or widened: each output sample is one source sample, which the
  // area's sum gives as it stands (a 720p movie shown at 1080p is 3 million samples a picture).
  const bool one_column = b.w >= sw;
  for (uint32_t y = 0; y < b.h; y++) {
    uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * sh / b.h);
    uint32_t y1 = static_cast<uint32_t>(uint64_t{y + 1} * sh / b.h);
    if (y1 <= y0) y1 = y0 + 1;
    uint8_t* out = dst + size_t{b.y + y} * dpitch + b.x;
    if (one_column && y1 == y0 + 1) {
      const uint8_t* line = src + size_t{y0} * spitch;
      if (b.w == sw && step == 1) {
        std::memcpy(out, line, b.w);
      } else {
        for (uint32_t x = 0; x < b.w; x++) out[x] = line[size_t{cols[x]} * step];
      }
      continue;
    }
    for (uint32_t x = 0; x < b.w; x++) {
      uint32_t x0 = cols[x], x1 = cols[x + 1];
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
        case 4: to[size_t{y} * w + (w - 1 - x)] = v; break;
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

void dsp_picture_dump_state(uint8_t out[DSP_PICTURE_DUMP_BYTES]) {
  std::memset(out, 0, DSP_PICTURE_DUMP_BYTES);
  auto put16 = [out](uint32_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&put16](uint32_t at, uint32_t v) {
    put16(at, v & 0xffff);
    put16(at + 2, v >> 16);
  };
  const toned_tables& k = toned();
  std::memcpy(out, "IDSP", 4);
  put16(4, 1);
  put16(6, DSP_PICTURE_DUMP_USED);
  for (int i = 0; i < 4; i++) put32(8 + 4 * i, k.gain[i]);
  out[24] = static_cast<uint8_t>((k.matrix_set ? 1 : 0) | (k.curve_set ? 2 : 0) | (g_to_yuv.set ? 4 : 0) |
                                 (g_vignette.on ? 8 : 0) | (g_bpc.on ? 16 : 0));
  for (int i = 0; i < 9; i++) put16(32 + 2 * i, static_cast<uint16_t>(k.matrix[i]));
  // The conversion keeps four times the commanded value.
  for (int i = 0; i < 9; i++) put16(50 + 2 * i, static_cast<uint16_t>(g_to_yuv.m[i] / 4));
  for (int i = 0; i < 3; i++) put16(68 + 2 * i, static_cast<uint16_t>(g_to_yuv.off[i]));
  for (int i = 0; i < 3; i++) put16(74 + 2 * i, static_cast<uint16_t>(k.black[i]));
  out[80] = static_cast<uint8_t>(g_vignette.shift_w);
  out[81] = static_cast<uint8_t>(g_vignette.shift_h);
  out[82] = static_cast<uint8_t>(g_vignette.columns);
  out[83] = static_cast<uint8_t>(g_vignette.rows);
  put32(84, g_bpc.on ? g_bpc.pitch : 0);
  put32(88, g_bpc.on ? g_bpc.lines : 0);
  for (int c = 0; c < 3; c++)
    for (int e = 0; e < 256; e++) put16(96 + 2 * (256 * c + e), k.curve[c][e]);
}
