#include "dsp_aaa.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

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

}   // namespace

void dsp_aaa_compute(const uint16_t* raw, uint32_t W, uint32_t H, vin_bayer_order order, const uint8_t* c,
                     uint8_t block[DSP_AAA_BLOCK_BYTES], const int16_t* black) {
  memset(block, 0, DSP_AAA_BLOCK_BYTES);
  if (!raw || W < 4 || H < 4) return;
  uint32_t enables = rd32(c + 4);
  bool ae = (enables & 0xff) != 0, hist = ((enables >> 8) & 0xff) != 0, af = ((enables >> 16) & 0xff) != 0;
  quad q = quad_of(order, W);
  // Each colour's black-level correction, by the place of its sample in the quad.
  auto correction = [&](uint32_t offset) { return black ? int32_t{black[(offset >= W ? 2 : 0) + offset % W]} : 0; };
  const int32_t kr = correction(q.r), kg0 = correction(q.g0), kg1 = correction(q.g1), kb = correction(q.b);
  // A sample of quad (qx, qy) at offset 'off' in it: black level, then the vignette gain of colour c
  // (0 red, 1 green of the even lines, 2 of the odd ones, 3 blue).
  const bool shaded = dsp_picture_vignette_on();
  auto sample = [&](const uint16_t* p, uint32_t off, int32_t k, int c, uint32_t qx, uint32_t qy) {
    uint32_t v = s14(p[off], k);
    if (!shaded) return v;
    v = v * dsp_picture_vignette_gain(c, 2 * qx + off % W, 2 * qy + (off >= W ? 1 : 0)) >> 7;
    return v > 0x3fff ? 0x3fffu : v;
  };
  // The statistics are taken after the white-balance gains.
  const uint32_t* wb = dsp_picture_wb_gains();
  const uint64_t gr = wb[0], gg = (uint64_t{wb[1]} + wb[2]) / 2, gb = wb[3];
  auto gained = [](uint32_t v, uint64_t gain) {
    uint64_t x = v * gain / WB_UNITY;
    return static_cast<uint32_t>(x > 0x3fff ? 0x3fff : x);
  };
  uint32_t pix_min = rd32(c + 28), pix_max = rd32(c + 32);
  if (!pix_max) pix_max = 0x3fff;
  uint32_t rgb_shift = rd16(c + 36), y_shift = rd16(c + 38), mm_shift = rd16(c + 40);
  const uint32_t qw = W / 2, qh = H / 2;   // quads
  auto at = [&](uint32_t qx, uint32_t qy) { return raw + size_t{2 * qy} * W + 2 * qx; };

  if (ae) {
    uint32_t cols = rd16(c + 16), rows = rd16(c + 18);
    if (!cols || !rows) cols = 12, rows = 8;
    while (cols * rows > MAX_AE_TILES) rows--;
    uint32_t tw = rd16(c + 24) ? rd16(c + 24) : 64, th = rd16(c + 26) ? rd16(c + 26) : 64;
    axis ax{cols, rd16(c + 20), tw, qw}, ay{rows, rd16(c + 22), th, qh};
    for (uint32_t ty = 0; ty < rows; ty++) {
      for (uint32_t tx = 0; tx < cols; tx++) {
        uint64_t sr = 0, sg = 0, sb = 0, sy = 0, n = 0;
        uint32_t low = 0, high = 0;
        for (uint32_t y = ay.lo(ty); y < ay.hi(ty) && y < qh; y += 2) {
          for (uint32_t x = ax.lo(tx); x < ax.hi(tx) && x < qw; x += 2) {
            const uint16_t* p = at(x, y);
            uint32_t r = gained(sample(p, q.r, kr, 0, x, y), gr),
                     g = gained((sample(p, q.g0, kg0, 1, x, y) + sample(p, q.g1, kg1, 2, x, y)) / 2, gg),
                     b = gained(sample(p, q.b, kb, 3, x, y), gb);
            uint32_t hi_v = r > g ? (r > b ? r : b) : (g > b ? g : b), lo_v = r < g ? (r < b ? r : b) : (g < b ? g : b);
            if (lo_v < pix_min) {
              low++;
              continue;
            }
            if (hi_v > pix_max) {
              high++;
              continue;
            }
            sr += r;
            sg += g;
            sb += b;
            sy += (77 * r + 150 * g + 29 * b) >> 8;
            n++;
          }
        }
        uint8_t* t = block + 12 * (ty * cols + tx);
        const uint64_t looked = n + low + high, pixels = uint64_t{tw} * th;
        wr16(t + 0, tile_sum(sg, n, pixels * n / (looked ? looked : 1), rgb_shift));
        wr16(t + 2, tile_sum(sr, n, pixels * n / (looked ? looked : 1), rgb_shift));
        wr16(t + 4, tile_sum(sy, n, pixels * n / (looked ? looked : 1), y_shift));
        wr16(t + 6, tile_sum(sb, n, pixels * n / (looked ? looked : 1), rgb_shift));
        wr16(t + 8, looked ? sat16((uint64_t{low} * pixels / looked) >> mm_shift) : 0);
        wr16(t + 10, looked ? sat16((uint64_t{high} * pixels / looked) >> mm_shift) : 0);
      }
    }
  }

  if (af) {
    uint32_t cols = rd16(c + 42), rows = rd16(c + 44);
    if (!cols || !rows) cols = 8, rows = 5;
    while (cols * rows > MAX_AF_TILES) rows--;
    uint32_t tw = rd16(c + 50) ? rd16(c + 50) : 90, th = rd16(c + 52) ? rd16(c + 52) : 96;
    uint32_t fv_shift = rd16(c + 58);
    axis ax{cols, rd16(c + 46), tw, qw}, ay{rows, rd16(c + 48), th, qh};
    for (uint32_t ty = 0; ty < rows; ty++) {
      for (uint32_t tx = 0; tx < cols; tx++) {
        uint64_t sy = 0, fh = 0, fh2 = 0, n = 0;
        for (uint32_t y = ay.lo(ty); y < ay.hi(ty) && y + 1 < qh; y++) {
          for (uint32_t x = ax.lo(tx); x < ax.hi(tx) && x + 1 < qw; x++) {
            uint32_t g = sample(at(x, y), q.g0, kg0, 1, x, y);
            sy += g;
            const uint64_t d = static_cast<uint32_t>(
                std::abs(static_cast<int>(sample(at(x + 1, y), q.g0, kg0, 1, x + 1, y)) - static_cast<int>(g)));
            fh += d;
            fh2 += d * d;
            n++;
          }
        }
        uint8_t* t = block + DSP_AAA_AF_OFFSET + 8 * (ty * cols + tx);
        wr16(t + 0, scaled(sy, n, 6));
        wr16(t + 2, scaled(fh * 16, n, fv_shift ? fv_shift : 6));
        // The second filter weighs an edge by its steepness (the root of the mean squared difference):
        // a blur spreads an edge and lowers it, where the first filter's sum stays nearly the same.
        const uint64_t rms =
            n ? static_cast<uint64_t>(std::sqrt(static_cast<double>(fh2) / static_cast<double>(n)) * 16) : 0;
        wr16(t + 4, scaled(rms, 1, fv_shift ? fv_shift : 6));
      }
    }
  }

  if (hist) {
    uint32_t h[4][BINS] = {};
    for (uint32_t y = 0; y < qh; y += 2) {
      for (uint32_t x = 0; x < qw; x += 2) {
        const uint16_t* p = at(x, y);
        uint32_t r = gained(sample(p, q.r, kr, 0, x, y), gr),
                 g = gained((sample(p, q.g0, kg0, 1, x, y) + sample(p, q.g1, kg1, 2, x, y)) / 2, gg),
                 b = gained(sample(p, q.b, kb, 3, x, y), gb);
        uint32_t yv = (77 * r + 150 * g + 29 * b) >> 8;
        auto bin = [](uint32_t v) { return v >> 8 < BINS ? v >> 8 : BINS - 1; };
        h[0][bin(yv)]++;
        h[1][bin(r)]++;
        h[2][bin(g)]++;
        h[3][bin(b)]++;
      }
    }
    for (uint32_t k = 0; k < 4; k++)
      for (uint32_t i = 0; i < BINS; i++) wr32(block + DSP_AAA_HIST_OFFSET + 4 * (k * BINS + i), h[k][i]);
  }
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
