#include "dsp_aaa.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board_config.h"
#include "dsp_bytes.h"
#include "dsp_picture.h"
#include "io.h"

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void wr16(uint8_t* p, uint32_t v) { dsp_put16(p, v); }
void wr32(uint8_t* p, uint32_t v) { dsp_put32(p, v); }

constexpr uint32_t CMD_AAA_SETUP = 0x2004;
constexpr uint32_t NO_ADDR = 0xdeadbeefu;
constexpr uint32_t BLACK = 16;
constexpr uint32_t MAX_AE_TILES = 96, MAX_AF_TILES = 40;
constexpr uint32_t BINS = 64;

struct aaa_state {
  bool set = false;
  uint8_t setup[64] = {};
  uint32_t base = 0, limit = 0, next = 0;   // ARM addresses of the ring
  // The blocks of the frames still in the pipeline (worked out, not yet delivered), the oldest first
  // from 'oldest', and the frame the last one came from.
  uint8_t pipeline[DSP_AAA_MAX_DELAY_FRAMES][DSP_AAA_BLOCK_BYTES] = {};
  uint32_t delay = 0, held = 0, oldest = 0;
  uint64_t last_frame = 0;
};
aaa_state g_aaa;

// 14-bit sample of a 10-bit one, black removed and its place's black-level correction added.
[[gnu::always_inline]] inline uint32_t s14(uint16_t v, int32_t correction) {
  int32_t x = (static_cast<int32_t>(v) - static_cast<int32_t>(BLACK)) * 16 + correction;
  return x > 0 ? static_cast<uint32_t>(x) : 0;
}
inline uint32_t sat16(uint64_t v) { return v > 0xffff ? 0xffff : static_cast<uint32_t>(v); }
inline uint32_t scaled(uint64_t sum, uint64_t n, uint32_t shift) {
  if (!n) return 0;
  uint64_t mean = sum / n;
  return sat16(shift <= 6 ? mean << (6 - shift) : mean >> (shift - 6));
}
// An AE/AWB value: the sum over the tile's pixels (its width x height) shifted right by the
// command's shift, from the mean of the samples looked at.
inline uint32_t tile_sum(uint64_t sum, uint64_t n, uint64_t pixels, uint32_t shift) {
  return n ? sat16((sum * pixels / n) >> shift) : 0;
}

struct quad {
  uint32_t r, g0, g1, b;   // offsets in a 2x2 quad, stride w
};
quad quad_of(vin_bayer_order o, uint32_t w) {
  switch (o) {
    case VIN_BAYER_GRBG: return {1, 0, w + 1, w};
    case VIN_BAYER_GBRG: return {w, 0, w + 1, 1};
    case VIN_BAYER_BGGR: return {w + 1, 1, w, 0};
    default: return {0, 1, w, w + 1};
  }
}

// The grid of a tile set along one axis: tile t covers [lo(t), hi(t)) of 'extent' samples.
struct axis {
  uint32_t n, start, size, extent;
  uint32_t lo(uint32_t t) const {
    uint64_t span = uint64_t{2} * start + uint64_t{n} * size;
    return span ? static_cast<uint32_t>((uint64_t{start} + uint64_t{t} * size) * extent / span) : 0;
  }
  uint32_t hi(uint32_t t) const { return lo(t + 1) > lo(t) ? lo(t + 1) : lo(t) + 1; }
};

// Each tile's first quad and the end of its quads along an axis, within 'limit' quads.
struct bounds {
  uint32_t from[MAX_AE_TILES], to[MAX_AE_TILES];
  bounds(const axis& a, uint32_t limit) {
    for (uint32_t t = 0; t < a.n; t++) {
      from[t] = a.lo(t);
      const uint32_t hi = a.hi(t);
      to[t] = hi < limit ? hi : limit;
    }
  }
};

// A tile grid of the set-up at 'at' (columns, rows, column and row start, tile width and height; 0
// takes the default), at most 'most' tiles (rows are dropped), over qw x qh quads less 'edge' each way.
struct grid {
  uint32_t cols, rows, tw, th;
  bounds x, y;
  struct defaults {
    uint32_t cols, rows, tw, th, most;
  };
  static uint32_t fitted(uint32_t cols, uint32_t rows, uint32_t most) {
    while (cols * rows > most) rows--;
    return rows;
  }
  grid(const uint8_t* c, uint32_t at, const defaults& d, uint32_t qw, uint32_t qh, uint32_t edge)
      : cols(rd16(c + at) && rd16(c + at + 2) ? rd16(c + at) : d.cols),
        rows(fitted(cols, rd16(c + at) && rd16(c + at + 2) ? rd16(c + at + 2) : d.rows, d.most)),
        tw(rd16(c + at + 8) ? rd16(c + at + 8) : d.tw),
        th(rd16(c + at + 10) ? rd16(c + at + 10) : d.th),
        x(axis{rows ? cols : 0, rd16(c + at + 4), tw, qw}, qw - edge),
        y(axis{rows, rd16(c + at + 6), th, qh}, qh - edge) {}
};

// The colours of a quad as the statistics take them: 0 red, 1 green of the even lines, 2 of the odd
// ones, 3 blue.
enum { RED, GREEN0, GREEN1, BLUE, COLOURS };

// The statistics are taken after the white-balance gains.
struct balance {
  uint64_t r, g, b;
  [[gnu::always_inline]] static uint32_t gained(uint32_t v, uint64_t gain) {
    uint64_t x = v * gain / WB_UNITY;
    return static_cast<uint32_t>(x > 0x3fff ? 0x3fff : x);
  }
};

// A quad's colours after the white balance, the two greens averaged.
struct rgb {
  uint32_t r, g, b;
};

// A frame's samples as the statistics see them: 14 bits, black removed and each place's black-level
// correction added, then (Shaded) the vignette gain of the sample's colour at its place. The gains of
// a quad line are made once for the line, each colour's along its own sample line. A sample of the
// sensor's 10 bits takes its level from a table made for the frame (unshaded, red and blue their
// balanced values too); anything above is worked out as it comes.
template <bool Shaded>
struct frame_samples {
  static constexpr uint32_t LEVELS = 1024;
  const uint16_t* raw;
  uint32_t W, qw;
  uint32_t off[COLOURS];
  uint32_t place[COLOURS];   // 0-3: line 0 left and right, line 1 left and right
  int32_t black[COLOURS];
  balance wb;
  uint16_t level[COLOURS][LEVELS];
  uint16_t red[LEVELS], blue[LEVELS];   // balanced (unshaded)
  std::vector<uint32_t> gains;          // COLOURS x qw, of the line 'line'
  uint32_t line = ~0u;
  const uint32_t* looks = nullptr;   // the frame's lines' looks (vin_frame_render), or null

  frame_samples(const uint16_t* frame, uint32_t width, const quad& q, const int16_t* corrections, const balance& b)
      : raw(frame), W(width), qw(width / 2), off{q.r, q.g0, q.g1, q.b}, wb(b) {
    // Each colour's black-level correction, by the place of its sample in the quad.
    for (uint32_t c = 0; c < COLOURS; c++) {
      place[c] = (off[c] >= W ? 2 : 0) + off[c] % W;
      black[c] = corrections ? int32_t{corrections[place[c]]} : 0;
      for (uint32_t v = 0; v < LEVELS; v++)
        level[c][v] = static_cast<uint16_t>(s14(static_cast<uint16_t>(v), black[c]));
    }
    for (uint32_t v = 0; v < LEVELS; v++) {
      red[v] = static_cast<uint16_t>(balance::gained(level[RED][v], wb.r));
      blue[v] = static_cast<uint16_t>(balance::gained(level[BLUE][v], wb.b));
    }
  }

  [[gnu::always_inline]] const uint16_t* quad_at(uint32_t qx, uint32_t qy) const {
    return raw + size_t{2 * qy} * W + 2 * qx;
  }
  // Makes the gains of quad line qy ready (a no-op unshaded).
  void at_line(uint32_t qy) {
    if (!Shaded || line == qy) return;
    line = qy;
    gains.resize(size_t{COLOURS} * qw);
    for (uint32_t c = 0; c < COLOURS; c++)
      dsp_picture_vignette_gains(static_cast<int>(c), 2 * qy + (off[c] >= W ? 1 : 0), off[c] % W, 2, qw,
                                 gains.data() + size_t{c} * qw);
  }
  // Quad line qy's two looks, 0 when it repeats nothing known: then two quad lines of one look hold the
  // same samples and, unshaded, the same colours.
  uint64_t look_of(uint32_t qy) const {
    if (Shaded || !looks || !looks[2 * qy] || !looks[2 * qy + 1]) return 0;
    return uint64_t{looks[2 * qy]} << 32 | looks[2 * qy + 1];
  }
  [[gnu::always_inline]] uint32_t level_of(uint16_t v, uint32_t c) const {
    return v < LEVELS ? level[c][v] : s14(v, black[c]);
  }
  // Colour c of quad (qx, line) at p.
  [[gnu::always_inline]] uint32_t sample(const uint16_t* p, uint32_t c, uint32_t qx) const {
    uint32_t v = level_of(p[off[c]], c);
    if (!Shaded) return v;
    v = v * gains[size_t{c} * qw + qx] >> 7;
    return v > 0x3fff ? 0x3fffu : v;
  }
  // The green samples of the even lines along quad line qy.
  void green_line(uint32_t qy, uint32_t* out) const {
    const uint16_t* p = quad_at(0, qy) + off[GREEN0];
    if (Shaded) {
      for (uint32_t x = 0; x < qw; x++) out[x] = sample(p - off[GREEN0] + 2 * x, GREEN0, x);
      return;
    }
    const int32_t k = black[GREEN0];
    for (uint32_t x = 0; x < qw; x++) {
      const int32_t v = (static_cast<int32_t>(p[2 * x]) - static_cast<int32_t>(BLACK)) * 16 + k;
      out[x] = v > 0 ? static_cast<uint32_t>(v) : 0;
    }
  }
  [[gnu::always_inline]] rgb colours(uint32_t qx, uint32_t qy) const {
    const uint16_t* p = quad_at(qx, qy);
    const uint32_t g = balance::gained((sample(p, GREEN0, qx) + sample(p, GREEN1, qx)) / 2, wb.g);
    if (Shaded) return {balance::gained(sample(p, RED, qx), wb.r), g, balance::gained(sample(p, BLUE, qx), wb.b)};
    const uint16_t r = p[off[RED]], b = p[off[BLUE]];
    return {r < LEVELS ? red[r] : balance::gained(s14(r, black[RED]), wb.r), g,
            b < LEVELS ? blue[b] : balance::gained(s14(b, black[BLUE]), wb.b)};
  }
  // The colours of n quads (at most RUN) of quad line qy, every second one from qx0, into r, g and b.
  // The quads' samples are gathered into arrays first and worked on in plain loops, which the compiler
  // vectorises: with every sample of the sensor's 10 bits a level is below 2^16 and a gain's product
  // fits 32 bits (balanced); a run holding any larger sample is worked out quad by quad.
  static constexpr uint32_t RUN = 256;
  // 64-bit words read from 16- and 32-bit arrays (a typedef: clang lowers the alignment of a typedef's
  // type, not of an alias declaration's).
  typedef uint64_t __attribute__((may_alias, aligned(2))) words;
  void colours_every_second(uint32_t qx0, uint32_t qy, uint32_t n, uint32_t* r, uint32_t* g, uint32_t* b) const {
    // A quad's two samples of a line are the lower half of the 64 bits from its first (little-endian);
    // the run's last quad is read sample by sample, since the quad after it may lie past the frame.
    static_assert(std::endian::native == std::endian::little);
    const uint16_t* p = quad_at(qx0, qy);
    uint32_t in[COLOURS][RUN];   // by place in the quad: line 0 left and right, line 1 left and right
    uint32_t seen = 0;
    for (uint32_t line = 0; line < 2; line++) {
      const uint16_t* q = p + size_t{line} * W;
      const auto* w = reinterpret_cast<const words*>(q);
      uint32_t *left = in[2 * line], *right = in[2 * line + 1];
      for (uint32_t k = 0; k + 1 < n; k++) {
        const uint32_t pair = static_cast<uint32_t>(w[k]);
        left[k] = pair & 0xffff;
        right[k] = pair >> 16;
        seen |= pair;
      }
      left[n - 1] = q[4 * (n - 1)];
      right[n - 1] = q[4 * (n - 1) + 1];
      seen |= left[n - 1] | right[n - 1] << 16;
    }
    if ((seen & 0xffff) >= LEVELS || seen >> 16 >= LEVELS) {
      quad_by_quad(qx0, qy, n, r, g, b);
      return;
    }
    uint32_t lv[COLOURS][RUN];
    for (uint32_t c = 0; c < COLOURS; c++) {
      const uint32_t* v = in[place[c]];
      const int32_t k0 = black[c];
      uint32_t* out = lv[c];
      for (uint32_t k = 0; k < n; k++) {
        const int32_t x = (static_cast<int32_t>(v[k]) - static_cast<int32_t>(BLACK)) * 16 + k0;
        out[k] = x > 0 ? static_cast<uint32_t>(x) : 0;
      }
      if (!Shaded) continue;
      // The gains of every second quad, read as the samples above.
      const uint32_t* gain = gains.data() + size_t{c} * qw + qx0;
      const auto* w = reinterpret_cast<const words*>(gain);
      for (uint32_t k = 0; k < n; k++) {
        const uint32_t x = out[k] * (k + 1 < n ? static_cast<uint32_t>(w[k]) : gain[2 * k]) >> 7;
        out[k] = x > 0x3fff ? 0x3fffu : x;
      }
    }
    balanced(lv[RED], n, wb.r, r);
    balanced(lv[BLUE], n, wb.b, b);
    for (uint32_t k = 0; k < n; k++) lv[GREEN0][k] = (lv[GREEN0][k] + lv[GREEN1][k]) / 2;
    balanced(lv[GREEN0], n, wb.g, g);
  }
  void quad_by_quad(uint32_t qx0, uint32_t qy, uint32_t n, uint32_t* r, uint32_t* g, uint32_t* b) const {
    for (uint32_t k = 0; k < n; k++) {
      const rgb v = colours(qx0 + 2 * k, qy);
      r[k] = v.r, g[k] = v.g, b[k] = v.b;
    }
  }
  // balance::gained of levels below 2^16 in 32 bits: v x gain / 2^16 is v x (gain's upper half) plus
  // v x (its lower half) / 2^16, and an upper half above 0x4000 clips whatever v (but 0) it meets.
  static void balanced(const uint32_t* v, uint32_t n, uint64_t gain, uint32_t* out) {
    static_assert(WB_UNITY == 1u << 16);
    const uint32_t hi = gain >> 16 > 0x4000 ? 0x4000u : static_cast<uint32_t>(gain >> 16),
                   lo = static_cast<uint32_t>(gain & 0xffff);
    for (uint32_t k = 0; k < n; k++) {
      const uint32_t x = v[k] * hi + (v[k] * lo >> 16);
      out[k] = x > 0x3fff ? 0x3fffu : x;
    }
  }
};

struct ae_sums {
  uint64_t r = 0, g = 0, b = 0, y = 0, n = 0;
  uint32_t low = 0, high = 0;
  // A piece of a line's sums, taken in registers.
  void add(uint64_t pr, uint64_t pg, uint64_t pb, uint64_t py, uint32_t pn, uint32_t plow, uint32_t phigh) {
    r += pr, g += pg, b += pb, y += py, n += pn, low += plow, high += phigh;
  }
  void add(const ae_sums& p) { r += p.r, g += p.g, b += p.b, y += p.y, n += p.n, low += p.low, high += p.high; }
};

// A tile's quads [from, to) of quad line y, quad by quad, the sums in registers.
template <bool Shaded>
void ae_quads(const frame_samples<Shaded>& s, uint32_t y, uint32_t from, uint32_t to, uint32_t pix_min,
              uint32_t pix_max, ae_sums& a) {
  uint64_t sr = 0, sg = 0, sb = 0, sy = 0;
  uint32_t n = 0, low = 0, high = 0;
  for (uint32_t x = from; x < to; x += 2) {
    const rgb v = s.colours(x, y);
    const uint32_t hi_v = v.r > v.g ? (v.r > v.b ? v.r : v.b) : (v.g > v.b ? v.g : v.b),
                   lo_v = v.r < v.g ? (v.r < v.b ? v.r : v.b) : (v.g < v.b ? v.g : v.b);
    if (lo_v < pix_min) {
      low++;
      continue;
    }
    if (hi_v > pix_max) {
      high++;
      continue;
    }
    sr += v.r;
    sg += v.g;
    sb += v.b;
    sy += (77 * v.r + 150 * v.g + 29 * v.b) >> 8;
    n++;
  }
  a.add(sr, sg, sb, sy, n, low, high);
}

// What the AE/AWB tiles' values are made from: the grid, the pixel limits and the shifts.
struct ae_grid {
  grid tiles;
  uint32_t pix_min, pix_max, rgb_shift, y_shift, mm_shift;
  ae_grid(const uint8_t* c, uint32_t qw, uint32_t qh)
      : tiles(c, 16, {12, 8, 64, 64, MAX_AE_TILES}, qw, qh, 0),
        pix_min(rd32(c + 28)),
        pix_max(rd32(c + 32) ? rd32(c + 32) : 0x3fff),
        rgb_shift(rd16(c + 36)),
        y_shift(rd16(c + 38)),
        mm_shift(rd16(c + 40)) {
    // A colour is at most 0x3fff: bounds past it compare alike at 0x4000, in the vectoriser's lanes.
    pix_min = std::min(pix_min, 0x4000u);
    pix_max = std::min(pix_max, 0x4000u);
  }
  // Tile (tx, ty)'s values from its sums.
  void write(const ae_sums& a, uint32_t tx, uint32_t ty, uint8_t* block) const {
    uint8_t* t = block + 12 * (ty * tiles.cols + tx);
    const uint64_t n = a.n, looked = n + a.low + a.high, pixels = uint64_t{tiles.tw} * tiles.th;
    wr16(t + 0, tile_sum(a.g, n, pixels * n / (looked ? looked : 1), rgb_shift));
    wr16(t + 2, tile_sum(a.r, n, pixels * n / (looked ? looked : 1), rgb_shift));
    wr16(t + 4, tile_sum(a.y, n, pixels * n / (looked ? looked : 1), y_shift));
    wr16(t + 6, tile_sum(a.b, n, pixels * n / (looked ? looked : 1), rgb_shift));
    wr16(t + 8, looked ? sat16((uint64_t{a.low} * pixels / looked) >> mm_shift) : 0);
    wr16(t + 10, looked ? sat16((uint64_t{a.high} * pixels / looked) >> mm_shift) : 0);
  }
};

// The AE/AWB tiles quad by quad, a tile row at a time: each quad line of the row once, across every
// tile of it.
template <bool Shaded>
void ae_tiles(frame_samples<Shaded>& s, const uint8_t* c, uint32_t qh, uint8_t* block) {
  const ae_grid g(c, s.qw, qh);
  const bounds &bx = g.tiles.x, &by = g.tiles.y;
  for (uint32_t ty = 0; ty < g.tiles.rows; ty++) {
    ae_sums sums[MAX_AE_TILES];
    for (uint32_t y = by.from[ty]; y < by.to[ty]; y += 2) {
      s.at_line(y);
      for (uint32_t tx = 0; tx < g.tiles.cols; tx++)
        ae_quads(s, y, bx.from[tx], bx.to[tx], g.pix_min, g.pix_max, sums[tx]);
    }
    for (uint32_t tx = 0; tx < g.tiles.cols; tx++) g.write(sums[tx], tx, ty, block);
  }
}

// The sums of n colours (at most a run: their sums fit 32 bits, a run's being below 2^22) into a.
void ae_run(const uint32_t* r, const uint32_t* g, const uint32_t* b, uint32_t n, uint32_t pix_min, uint32_t pix_max,
            ae_sums& a) {
  uint32_t sr = 0, sg = 0, sb = 0, sy = 0, looked = 0, low = 0, high = 0;
  for (uint32_t k = 0; k < n; k++) {
    const uint32_t most = r[k] > g[k] ? r[k] : g[k], hi_v = most > b[k] ? most : b[k];
    const uint32_t least = r[k] < g[k] ? r[k] : g[k], lo_v = least < b[k] ? least : b[k];
    const uint32_t is_low = lo_v < pix_min ? 1u : 0u, is_high = hi_v > pix_max ? 1u - is_low : 0u;
    const uint32_t in = (is_low | is_high) - 1u;   // all ones for a colour summed
    low += is_low;
    high += is_high;
    looked += in & 1;
    sr += r[k] & in;
    sg += g[k] & in;
    sb += b[k] & in;
    sy += ((77 * r[k] + 150 * g[k] + 29 * b[k]) >> 8) & in;
  }
  a.add(sr, sg, sb, sy, looked, low, high);
}

// The four histograms' bins of n colours.
typedef uint32_t histogram_counts[4][BINS];
[[gnu::always_inline]] inline uint32_t bin_of(uint32_t v) { return v >> 8 < BINS ? v >> 8 : BINS - 1; }
void hist_run(const uint32_t* r, const uint32_t* g, const uint32_t* b, uint32_t n, histogram_counts& h) {
  uint8_t bins[4][frame_samples<false>::RUN];
  for (uint32_t k = 0; k < n; k++) {
    bins[0][k] = static_cast<uint8_t>(bin_of((77 * r[k] + 150 * g[k] + 29 * b[k]) >> 8));
    bins[1][k] = static_cast<uint8_t>(bin_of(r[k]));
    bins[2][k] = static_cast<uint8_t>(bin_of(g[k]));
    bins[3][k] = static_cast<uint8_t>(bin_of(b[k]));
  }
  for (uint32_t k = 0; k < n; k++) {
    h[0][bins[0][k]]++;
    h[1][bins[1][k]]++;
    h[2][bins[2][k]]++;
    h[3][bins[3][k]]++;
  }
}

// The AE/AWB tiles and the histograms by runs of quads, one pass over the frame's quad lines. Both
// look at every second quad of every second quad line: a histogram line's colours are made once for
// the whole line, and the tiles of an AE row on that line that start on an even quad take theirs
// from it (in the camera's grid half the rows and every column do); the others make their own. A
// quad line of the looks of the one made last for the histograms (or for the tiles) counts what that
// one counted: its colours are the same.
template <bool Shaded>
void ae_tiles_and_histograms(frame_samples<Shaded>& s, const uint8_t* c, uint32_t qh, bool ae, bool hist,
                             uint8_t* block) {
  const ae_grid g(c, s.qw, qh);
  const uint32_t cols = g.tiles.cols, rows = ae ? g.tiles.rows : 0;
  const bounds &bx = g.tiles.x, &by = g.tiles.y;
  constexpr uint32_t RUN = frame_samples<Shaded>::RUN;
  std::vector<ae_sums> sums(size_t{rows} * cols);
  histogram_counts h = {};
  // The colours of the line's even quads (a histogram line), and a run's of a tile's own.
  const uint32_t even = (s.qw + 1) / 2;
  std::vector<uint32_t> line_rgb(size_t{3} * even);
  uint32_t *lr = line_rgb.data(), *lg = lr + even, *lb = lg + even;
  uint32_t r[RUN], gr[RUN], b[RUN];
  // What the last histogram line and the last tile line made, and their looks (0: none to repeat).
  histogram_counts hist_made;
  std::vector<ae_sums> ae_made(cols);
  uint64_t hist_look = 0, ae_look = 0;
  for (uint32_t y = 0; y < qh; y++) {
    const bool hist_line = hist && y % 2 == 0;
    bool ae_line = false;
    for (uint32_t ty = 0; ty < rows && !ae_line; ty++)
      ae_line = y >= by.from[ty] && y < by.to[ty] && (y - by.from[ty]) % 2 == 0;
    if (!hist_line && !ae_line) continue;
    const uint64_t look = s.look_of(y);
    // A repeated histogram line leaves its colours (the made line's) in the line's arrays.
    if (hist_line && look && look == hist_look)
      for (uint32_t k = 0; k < 4; k++)
        for (uint32_t i = 0; i < BINS; i++) h[k][i] += hist_made[k][i];
    else if (hist_line) {
      s.at_line(y);
      histogram_counts& into = look ? hist_made : h;
      if (look) memset(hist_made, 0, sizeof hist_made);
      for (uint32_t x = 0; x < s.qw;) {
        const uint32_t n = std::min((s.qw - x + 1) / 2, RUN);
        s.colours_every_second(x, y, n, lr + x / 2, lg + x / 2, lb + x / 2);
        hist_run(lr + x / 2, lg + x / 2, lb + x / 2, n, into);
        x += 2 * n;
      }
      if (look)
        for (uint32_t k = 0; k < 4; k++)
          for (uint32_t i = 0; i < BINS; i++) h[k][i] += hist_made[k][i];
      hist_look = look;
    }
    if (!ae_line) continue;
    // The line's piece of each tile column, then added to every row the line is counted in.
    if (!look || look != ae_look) {
      s.at_line(y);
      for (uint32_t tx = 0; tx < cols; tx++) {
        ae_sums& a = ae_made[tx];
        a = ae_sums{};
        for (uint32_t x = bx.from[tx], end = bx.to[tx]; x < end;) {
          const uint32_t n = std::min((end - x + 1) / 2, RUN);
          if (hist_line && x % 2 == 0)
            ae_run(lr + x / 2, lg + x / 2, lb + x / 2, n, g.pix_min, g.pix_max, a);
          else {
            s.colours_every_second(x, y, n, r, gr, b);
            ae_run(r, gr, b, n, g.pix_min, g.pix_max, a);
          }
          x += 2 * n;
        }
      }
      ae_look = look;
    }
    for (uint32_t ty = 0; ty < rows; ty++) {
      if (y < by.from[ty] || y >= by.to[ty] || (y - by.from[ty]) % 2) continue;
      for (uint32_t tx = 0; tx < cols; tx++) {
        const ae_sums& p = ae_made[tx];
        sums[size_t{ty} * cols + tx].add(p);
      }
    }
  }
  for (uint32_t ty = 0; ty < rows; ty++)
    for (uint32_t tx = 0; tx < cols; tx++) g.write(sums[size_t{ty} * cols + tx], tx, ty, block);
  if (!hist) return;
  for (uint32_t k = 0; k < 4; k++)
    for (uint32_t i = 0; i < BINS; i++) wr32(block + DSP_AAA_HIST_OFFSET + 4 * (k * BINS + i), h[k][i]);
}

struct af_sums {
  uint64_t y = 0, fh = 0, fh2 = 0, n = 0;
};

// The AF tiles on the green samples of the even lines: every quad, its difference to the next one.
template <bool Shaded>
void af_tiles(frame_samples<Shaded>& s, const uint8_t* c, uint32_t qh, uint8_t* block) {
  // A quad is compared with the next one along its line: the last quad of the line and the last line
  // are left out.
  const grid tiles(c, 42, {8, 5, 90, 96, MAX_AF_TILES}, s.qw, qh, 1);
  const uint32_t fv_shift = rd16(c + 58) ? rd16(c + 58) : 6;
  const uint32_t cols = tiles.cols, rows = tiles.rows;
  const bounds &bx = tiles.x, &by = tiles.y;
  std::vector<uint32_t> green(s.qw);
  for (uint32_t ty = 0; ty < rows; ty++) {
    af_sums sums[MAX_AF_TILES];
    for (uint32_t y = by.from[ty]; y < by.to[ty]; y++) {
      s.at_line(y);
      s.green_line(y, green.data());
      for (uint32_t tx = 0; tx < cols; tx++) {
        af_sums& a = sums[tx];
        const uint32_t from = bx.from[tx], end = bx.to[tx];
        if (from >= end) continue;
        // Plain loops over the line's samples, which the compiler vectorises.
        uint64_t sy = 0, fh = 0, fh2 = 0;
        for (uint32_t x = from; x < end; x++) {
          const uint32_t d = green[x + 1] > green[x] ? green[x + 1] - green[x] : green[x] - green[x + 1];
          sy += green[x];
          fh += d;
          fh2 += uint64_t{d} * d;
        }
        a.n += end - from;
        a.y += sy;
        a.fh += fh;
        a.fh2 += fh2;
      }
    }
    for (uint32_t tx = 0; tx < cols; tx++) {
      const af_sums& a = sums[tx];
      uint8_t* t = block + DSP_AAA_AF_OFFSET + 8 * (ty * cols + tx);
      wr16(t + 0, scaled(a.y, a.n, 6));
      wr16(t + 2, scaled(a.fh * 16, a.n, fv_shift));
      // The second filter weighs an edge by its steepness (the root of the mean squared difference):
      // a blur spreads an edge and lowers it, where the first filter's sum stays nearly the same.
      const uint64_t rms =
          a.n ? static_cast<uint64_t>(std::sqrt(static_cast<double>(a.fh2) / static_cast<double>(a.n)) * 16) : 0;
      wr16(t + 4, scaled(rms, 1, fv_shift));
    }
  }
}

// The four histograms quad by quad, over every second quad of the frame, each way.
template <bool Shaded>
void histograms(frame_samples<Shaded>& s, uint32_t qh, uint8_t* block) {
  uint32_t h[4][BINS] = {};
  for (uint32_t y = 0; y < qh; y += 2) {
    s.at_line(y);
    for (uint32_t x = 0; x < s.qw; x += 2) {
      const rgb v = s.colours(x, y);
      h[0][bin_of((77 * v.r + 150 * v.g + 29 * v.b) >> 8)]++;
      h[1][bin_of(v.r)]++;
      h[2][bin_of(v.g)]++;
      h[3][bin_of(v.b)]++;
    }
  }
  for (uint32_t k = 0; k < 4; k++)
    for (uint32_t i = 0; i < BINS; i++) wr32(block + DSP_AAA_HIST_OFFSET + 4 * (k * BINS + i), h[k][i]);
}

template <bool Shaded>
void compute(const uint16_t* raw, uint32_t W, uint32_t H, vin_bayer_order order, const uint8_t* c, uint8_t* block,
             const int16_t* black, const uint32_t* looks, bool quads) {
  const uint32_t enables = rd32(c + 4);
  const uint32_t* g = dsp_picture_wb_gains();
  frame_samples<Shaded> s(raw, W, quad_of(order, W), black, balance{g[0], (uint64_t{g[1]} + g[2]) / 2, g[3]});
  s.looks = looks;
  const uint32_t qh = H / 2;
  const bool ae = enables & 0xff, hist = (enables >> 8) & 0xff;
  if (!quads && (ae || hist)) ae_tiles_and_histograms(s, c, qh, ae, hist, block);
  if (quads && ae) ae_tiles(s, c, qh, block);
  if ((enables >> 16) & 0xff) af_tiles(s, c, qh, block);
  if (quads && hist) histograms(s, qh, block);
}

// The statistics' loops are written for the compiler's vectoriser. Where the processor has AVX2 a copy of
// them made for it takes twice the lanes and the 32-bit products SSE2 lacks: the same integer arithmetic,
// the same block (flatten: everything they call is made for it too).
[[gnu::flatten]] void compute_frame(bool shaded, const uint16_t* raw, uint32_t W, uint32_t H, vin_bayer_order order,
                                    const uint8_t* c, uint8_t* block, const int16_t* black, const uint32_t* looks,
                                    bool quads) {
  if (shaded)
    compute<true>(raw, W, H, order, c, block, black, looks, quads);
  else
    compute<false>(raw, W, H, order, c, block, black, looks, quads);
}
#if defined(__x86_64__)
[[gnu::target("avx2"), gnu::flatten]] void compute_frame_avx2(bool shaded, const uint16_t* raw, uint32_t W, uint32_t H,
                                                              vin_bayer_order order, const uint8_t* c, uint8_t* block,
                                                              const int16_t* black, const uint32_t* looks) {
  if (shaded)
    compute<true>(raw, W, H, order, c, block, black, looks, false);
  else
    compute<false>(raw, W, H, order, c, block, black, looks, false);
}
#endif

dsp_aaa_way g_way = DSP_AAA_FASTEST;

}   // namespace

void dsp_aaa_compute(const uint16_t* raw, uint32_t W, uint32_t H, vin_bayer_order order, const uint8_t* c,
                     uint8_t block[DSP_AAA_BLOCK_BYTES], const int16_t* black, const uint32_t* looks) {
  memset(block, 0, DSP_AAA_BLOCK_BYTES);
  if (!raw || W < 4 || H < 4) return;
  const dsp_aaa_way way = g_way != DSP_AAA_FASTEST ? g_way : DSP_AAA_VECTOR_AVX2;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && way == DSP_AAA_VECTOR_AVX2) {
    compute_frame_avx2(dsp_picture_vignette_on(), raw, W, H, order, c, block, black, looks);
    return;
  }
#endif
  compute_frame(dsp_picture_vignette_on(), raw, W, H, order, c, block, black, looks, way == DSP_AAA_QUADS);
}

bool dsp_aaa_command(dsp_model_ctx*, const uint8_t* cmd) {
  if ((rd32(cmd) & 0xffffff) != CMD_AAA_SETUP) return false;
  memcpy(g_aaa.setup, cmd, sizeof g_aaa.setup);
  uint32_t base = rd32(cmd + 8), limit = rd32(cmd + 12);
  g_aaa.set = false;
  if (base && limit > base && limit - base + 1 >= DSP_AAA_BLOCK_BYTES) {
    uint32_t b = base | DRAM_BASE, l = limit | DRAM_BASE;
    if (uint64_t{l} - DRAM_BASE < DRAM_SIZE) {
      g_aaa.base = g_aaa.next = b;
      g_aaa.limit = l;
      g_aaa.set = (rd32(cmd + 4) & 0xffffff) != 0;
    }
  }
  return true;
}

void dsp_aaa_frame(dsp_model_ctx* c, uint32_t* msg_addr, uint32_t* msg_size) {
  *msg_addr = NO_ADDR;
  *msg_size = 0;
  // A frame without statistics, or frames the encode work did not see (another mode ran, a frame was
  // dropped), empty the pipeline: what comes after fills it afresh.
  const bool in_turn = c->frame == g_aaa.last_frame + 1;
  g_aaa.last_frame = c->frame;
  const uint32_t* looks = nullptr;
  const uint16_t* raw = g_aaa.set && c->have_input ? dsp_picture_render(c->input, &looks) : nullptr;
  if (!raw || !in_turn) g_aaa.held = 0;
  if (!raw) return;
  if (uint64_t{g_aaa.next} + DSP_AAA_BLOCK_BYTES > uint64_t{g_aaa.limit} + 1) g_aaa.next = g_aaa.base;
  uint8_t* block = static_cast<uint8_t*>(dram_ptr(g_aaa.next));
  if (g_aaa.delay) {
    uint8_t* slot = g_aaa.pipeline[(g_aaa.oldest + g_aaa.held) % g_aaa.delay];
    if (g_aaa.held < g_aaa.delay) {
      dsp_aaa_compute(raw, c->input.width, c->input.height, c->input.bayer, g_aaa.setup, slot, c->input.black, looks);
      g_aaa.held++;
      return;
    }
    // The oldest frame's block leaves the pipeline for the ring; this frame's takes its place.
    memcpy(block, slot, DSP_AAA_BLOCK_BYTES);
    block = slot;
    g_aaa.oldest = (g_aaa.oldest + 1) % g_aaa.delay;
  }
  dsp_aaa_compute(raw, c->input.width, c->input.height, c->input.bayer, g_aaa.setup, block, c->input.black, looks);
  *msg_addr = g_aaa.next & 0x0fffffffu;
  *msg_size = DSP_AAA_BLOCK_BYTES;
  g_aaa.next += DSP_AAA_BLOCK_BYTES;
}

// A board's default (read without making a board_config, whose string clang's constant evaluation refuses).
static_assert(BOARD_AAA_DELAY_FRAMES == DSP_AAA_CHIP_DELAY_FRAMES, "a board has the chip's delay");

void dsp_aaa_reset() {
  g_aaa = aaa_state{};
  dsp_aaa_set_delay(board_cfg().aaa_delay_frames);
}

void dsp_aaa_set_delay(uint32_t frames) {
  g_aaa.delay = std::min(frames, DSP_AAA_MAX_DELAY_FRAMES);
  g_aaa.held = g_aaa.oldest = 0;
}

void dsp_aaa_set_way(dsp_aaa_way way) { g_way = way; }
