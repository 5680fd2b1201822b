#include "dsp_aaa.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp_picture.h"
#include "io.h"

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void wr16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void wr32(uint8_t* p, uint32_t v) {
  wr16(p, v);
  wr16(p + 2, v >> 16);
}

constexpr uint32_t CMD_AAA_SETUP = 0x2004;
constexpr uint32_t NO_ADDR = 0xdeadbeefu;
constexpr uint32_t BLACK = 16;
constexpr uint32_t MAX_AE_TILES = 96, MAX_AF_TILES = 40;
constexpr uint32_t BINS = 64;

struct aaa_state {
  bool set = false;
  uint8_t setup[64] = {};
  uint32_t base = 0, limit = 0, next = 0;   // ARM addresses of the ring
};
aaa_state g_aaa;

// 14-bit sample of a 10-bit one, black removed and its place's black-level correction added.
inline uint32_t s14(uint16_t v, int32_t correction) {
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
  static uint32_t gained(uint32_t v, uint64_t gain) {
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
  int32_t black[COLOURS];
  balance wb;
  uint16_t level[COLOURS][LEVELS];
  uint16_t red[LEVELS], blue[LEVELS];   // balanced (unshaded)
  std::vector<uint32_t> gains;          // COLOURS x qw, of the line 'line'
  uint32_t line = ~0u;

  frame_samples(const uint16_t* frame, uint32_t width, const quad& q, const int16_t* corrections, const balance& b)
      : raw(frame), W(width), qw(width / 2), off{q.r, q.g0, q.g1, q.b}, wb(b) {
    // Each colour's black-level correction, by the place of its sample in the quad.
    for (uint32_t c = 0; c < COLOURS; c++) {
      black[c] = corrections ? int32_t{corrections[(off[c] >= W ? 2 : 0) + off[c] % W]} : 0;
      for (uint32_t v = 0; v < LEVELS; v++)
        level[c][v] = static_cast<uint16_t>(s14(static_cast<uint16_t>(v), black[c]));
    }
    for (uint32_t v = 0; v < LEVELS; v++) {
      red[v] = static_cast<uint16_t>(balance::gained(level[RED][v], wb.r));
      blue[v] = static_cast<uint16_t>(balance::gained(level[BLUE][v], wb.b));
    }
  }

  const uint16_t* quad_at(uint32_t qx, uint32_t qy) const { return raw + size_t{2 * qy} * W + 2 * qx; }
  // Makes the gains of quad line qy ready (a no-op unshaded).
  void at_line(uint32_t qy) {
    if (!Shaded || line == qy) return;
    line = qy;
    gains.resize(size_t{COLOURS} * qw);
    for (uint32_t c = 0; c < COLOURS; c++)
      dsp_picture_vignette_gains(static_cast<int>(c), 2 * qy + (off[c] >= W ? 1 : 0), off[c] % W, 2, qw,
                                 gains.data() + size_t{c} * qw);
  }
  uint32_t level_of(uint16_t v, uint32_t c) const { return v < LEVELS ? level[c][v] : s14(v, black[c]); }
  // Colour c of quad (qx, line) at p.
  uint32_t sample(const uint16_t* p, uint32_t c, uint32_t qx) const {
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
  rgb colours(uint32_t qx, uint32_t qy) const {
    const uint16_t* p = quad_at(qx, qy);
    const uint32_t g = balance::gained((sample(p, GREEN0, qx) + sample(p, GREEN1, qx)) / 2, wb.g);
    if (Shaded) return {balance::gained(sample(p, RED, qx), wb.r), g, balance::gained(sample(p, BLUE, qx), wb.b)};
    const uint16_t r = p[off[RED]], b = p[off[BLUE]];
    return {r < LEVELS ? red[r] : balance::gained(s14(r, black[RED]), wb.r), g,
            b < LEVELS ? blue[b] : balance::gained(s14(b, black[BLUE]), wb.b)};
  }
};

struct ae_sums {
  uint64_t r = 0, g = 0, b = 0, y = 0, n = 0;
  uint32_t low = 0, high = 0;
};

// The AE/AWB tiles, a tile row at a time: each quad line of the row once, across every tile of it.
template <bool Shaded>
void ae_tiles(frame_samples<Shaded>& s, const uint8_t* c, uint32_t qh, uint8_t* block) {
  const grid tiles(c, 16, {12, 8, 64, 64, MAX_AE_TILES}, s.qw, qh, 0);
  uint32_t pix_min = rd32(c + 28), pix_max = rd32(c + 32);
  if (!pix_max) pix_max = 0x3fff;
  const uint32_t rgb_shift = rd16(c + 36), y_shift = rd16(c + 38), mm_shift = rd16(c + 40);
  const uint32_t cols = tiles.cols, rows = tiles.rows;
  const bounds &bx = tiles.x, &by = tiles.y;
  for (uint32_t ty = 0; ty < rows; ty++) {
    ae_sums sums[MAX_AE_TILES];
    for (uint32_t y = by.from[ty]; y < by.to[ty]; y += 2) {
      s.at_line(y);
      for (uint32_t tx = 0; tx < cols; tx++) {
        ae_sums& a = sums[tx];
        // The sums in registers along the line's piece of the tile.
        uint64_t sr = 0, sg = 0, sb = 0, sy = 0;
        uint32_t n = 0, low = 0, high = 0;
        for (uint32_t x = bx.from[tx], end = bx.to[tx]; x < end; x += 2) {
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
        a.r += sr;
        a.g += sg;
        a.b += sb;
        a.y += sy;
        a.n += n;
        a.low += low;
        a.high += high;
      }
    }
    for (uint32_t tx = 0; tx < cols; tx++) {
      const ae_sums& a = sums[tx];
      uint8_t* t = block + 12 * (ty * cols + tx);
      const uint64_t n = a.n, looked = n + a.low + a.high, pixels = uint64_t{tiles.tw} * tiles.th;
      wr16(t + 0, tile_sum(a.g, n, pixels * n / (looked ? looked : 1), rgb_shift));
      wr16(t + 2, tile_sum(a.r, n, pixels * n / (looked ? looked : 1), rgb_shift));
      wr16(t + 4, tile_sum(a.y, n, pixels * n / (looked ? looked : 1), y_shift));
      wr16(t + 6, tile_sum(a.b, n, pixels * n / (looked ? looked : 1), rgb_shift));
      wr16(t + 8, looked ? sat16((uint64_t{a.low} * pixels / looked) >> mm_shift) : 0);
      wr16(t + 10, looked ? sat16((uint64_t{a.high} * pixels / looked) >> mm_shift) : 0);
    }
  }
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

// The four histograms over every second quad of the frame, each way.
template <bool Shaded>
void histograms(frame_samples<Shaded>& s, uint32_t qh, uint8_t* block) {
  uint32_t h[4][BINS] = {};
  auto bin = [](uint32_t v) { return v >> 8 < BINS ? v >> 8 : BINS - 1; };
  for (uint32_t y = 0; y < qh; y += 2) {
    s.at_line(y);
    for (uint32_t x = 0; x < s.qw; x += 2) {
      const rgb v = s.colours(x, y);
      h[0][bin((77 * v.r + 150 * v.g + 29 * v.b) >> 8)]++;
      h[1][bin(v.r)]++;
      h[2][bin(v.g)]++;
      h[3][bin(v.b)]++;
    }
  }
  for (uint32_t k = 0; k < 4; k++)
    for (uint32_t i = 0; i < BINS; i++) wr32(block + DSP_AAA_HIST_OFFSET + 4 * (k * BINS + i), h[k][i]);
}

template <bool Shaded>
void compute(const uint16_t* raw, uint32_t W, uint32_t H, vin_bayer_order order, const uint8_t* c, uint8_t* block,
             const int16_t* black) {
  const uint32_t enables = rd32(c + 4);
  const uint32_t* g = dsp_picture_wb_gains();
  frame_samples<Shaded> s(raw, W, quad_of(order, W), black, balance{g[0], (uint64_t{g[1]} + g[2]) / 2, g[3]});
  const uint32_t qh = H / 2;
  if (enables & 0xff) ae_tiles(s, c, qh, block);
  if ((enables >> 16) & 0xff) af_tiles(s, c, qh, block);
  if ((enables >> 8) & 0xff) histograms(s, qh, block);
}

}   // namespace

void dsp_aaa_compute(const uint16_t* raw, uint32_t W, uint32_t H, vin_bayer_order order, const uint8_t* c,
                     uint8_t block[DSP_AAA_BLOCK_BYTES], const int16_t* black) {
  memset(block, 0, DSP_AAA_BLOCK_BYTES);
  if (!raw || W < 4 || H < 4) return;
  if (dsp_picture_vignette_on())
    compute<true>(raw, W, H, order, c, block, black);
  else
    compute<false>(raw, W, H, order, c, block, black);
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
  if (!g_aaa.set || !c->have_input) return;
  const uint16_t* raw = dsp_picture_render(c->input);
  if (!raw) return;
  if (uint64_t{g_aaa.next} + DSP_AAA_BLOCK_BYTES > uint64_t{g_aaa.limit} + 1) g_aaa.next = g_aaa.base;
  uint8_t* block = static_cast<uint8_t*>(dram_ptr(g_aaa.next));
  dsp_aaa_compute(raw, c->input.width, c->input.height, c->input.bayer, g_aaa.setup, block, c->input.black);
  *msg_addr = g_aaa.next & 0x0fffffffu;
  *msg_size = DSP_AAA_BLOCK_BYTES;
  g_aaa.next += DSP_AAA_BLOCK_BYTES;
}

void dsp_aaa_reset() { g_aaa = aaa_state{}; }
