#include "dsp_dis.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp_bytes.h"
#include "dsp_picture.h"
#include "io.h"

namespace {

constexpr int32_t RANGE = static_cast<int32_t>(DSP_DIS_RANGE);
constexpr uint32_t B = DSP_DIS_BLOCK;
constexpr uint32_t BIN = 8;
constexpr int BINS = 64;
constexpr uint32_t HIST = 0x10, COUNTS = 0x110;

// A picture's running sums along its rows and down its columns, from which any block's projections
// come at one subtraction a place: the 2 x 2 column sums of a band of rows and the 2 x 2 row sums of a
// band of columns.
struct sums {
  uint32_t w = 0, h = 0;
  std::vector<int32_t> along;   // h rows of w + 1: the sum of the row's samples left of x
  std::vector<int32_t> down;    // h + 1 rows of w: the sum of the column's samples above y
  uint32_t bw = 0, bh = 0;
  std::vector<int32_t> bins;   // bh rows of bw: the sums of 8 x 8 pixels, for a block's first guess
  // The 2 x 2 column sum at column x (x and x + 1) over rows [y, y + n).
  int32_t column(uint32_t x, uint32_t y, uint32_t n) const {
    const int32_t* a = &down[size_t{y} * w + x];
    const int32_t* b = &down[size_t{y + n} * w + x];
    return b[0] - a[0] + b[1] - a[1];
  }
  // The 2 x 2 row sum at row y (y and y + 1) over columns [x, x + n).
  int32_t row(uint32_t y, uint32_t x, uint32_t n) const {
    const int32_t* r = &along[size_t{y} * (w + 1)];
    const int32_t* s = r + w + 1;
    return r[x + n] - r[x] + s[x + n] - s[x];
  }
};

// Into p, whose tables keep their room from frame to frame (every entry is written).
void sum_up(const uint16_t* raw, uint32_t w, uint32_t h, sums* out) {
  sums& p = *out;
  p.w = w;
  p.h = h;
  p.along.resize(size_t{h} * (w + 1));
  p.down.resize(size_t{h + 1} * w);
  std::fill(p.down.begin(), p.down.begin() + w, 0);
  for (uint32_t y = 0; y < h; y++) {
    const uint16_t* in = raw + size_t{y} * w;
    int32_t* a = &p.along[size_t{y} * (w + 1)];
    const int32_t* above = &p.down[size_t{y} * w];
    int32_t* d = &p.down[size_t{y + 1} * w];
    for (uint32_t x = 0; x < w; x++) d[x] = above[x] + in[x];
    a[0] = 0;
    for (uint32_t x = 0; x < w; x++) a[x + 1] = a[x] + in[x];
  }
  // The 8 x 8 sums from the running sums down the columns: the difference of two rows of them, eight
  // columns at a time.
  p.bw = w / BIN;
  p.bh = h / BIN;
  p.bins.resize(size_t{p.bw} * p.bh);
  for (uint32_t by = 0; by < p.bh; by++) {
    const int32_t* top = &p.down[size_t{by * BIN} * w];
    const int32_t* bottom = top + size_t{BIN} * w;
    for (uint32_t bx = 0; bx < p.bw; bx++) {
      int32_t sum = 0;
      for (uint32_t x = bx * BIN; x < (bx + 1) * BIN; x++) sum += bottom[x] - top[x];
      p.bins[size_t{by} * p.bw + bx] = sum;
    }
  }
}

// A block's first guess, both ways at once: its 8 x 8 sums against those of the picture before, moved
// by whole sums up to 32 pixels each way; (0, 0) on a tie.
void first_guess(const sums& before, const sums& now, uint32_t x0, uint32_t y0, int32_t v[2]) {
  constexpr int32_t SB = static_cast<int32_t>(BIN), REACH = RANGE / SB, CELLS = static_cast<int32_t>(B / BIN);
  const int32_t bx = static_cast<int32_t>(x0 / BIN), by = static_cast<int32_t>(y0 / BIN);
  v[0] = v[1] = 0;
  if (bx < REACH || by < REACH || bx + CELLS + REACH > static_cast<int32_t>(now.bw) ||
      by + CELLS + REACH > static_cast<int32_t>(now.bh))
    return;
  int64_t best = INT64_MAX;
  for (int32_t sy = -REACH; sy <= REACH; sy++) {
    for (int32_t sx = -REACH; sx <= REACH; sx++) {
      int64_t sad = 0;
      for (int32_t j = 0; j < CELLS; j++) {
        const int32_t* n = &now.bins[size_t(by + j) * now.bw + size_t(bx)];
        const int32_t* b = &before.bins[size_t(by + j + sy) * now.bw + size_t(bx + sx)];
        for (int32_t i = 0; i < CELLS; i++) sad += std::abs(n[i] - b[i]);
      }
      if (sad < best || (sad == best && std::abs(sx) + std::abs(sy) < std::abs(v[0] / SB) + std::abs(v[1] / SB))) {
        best = sad;
        v[0] = std::min(sx * SB, RANGE - 1);
        v[1] = std::min(sy * SB, RANGE - 1);
      }
    }
  }
}

// Blocks fit with the search range clear of the picture's edges on every side, the grid about centred
// on the 8 x 8 sums' own.
void grid(uint32_t size, uint32_t* blocks, uint32_t* first) {
  *blocks = size > 2 * DSP_DIS_RANGE + 1 ? (size - 2 * DSP_DIS_RANGE - 1) / B : 0;
  *first = (size - *blocks * B) / 2 / BIN * BIN;
}

// One block's motion along one projection: the shift s in [lo, hi] (within -32..31) with now[k] =
// before[k + s] best, and whether it stands clearly best over the whole range. before holds the places
// -32 .. B + 31. A block's sums stay below 2^17 and its differences' sum below 2^24.
bool match(const int32_t* before, const int32_t* now, int32_t lo, int32_t hi, int32_t* motion) {
  int32_t sad[2 * DSP_DIS_RANGE];
  for (int32_t s = lo; s <= hi; s++) {
    const int32_t* b = before + s + RANGE;
    int32_t sum = 0;
    for (uint32_t k = 0; k < B; k++) sum += std::abs(now[k] - b[k]);
    sad[s + RANGE] = sum;
  }
  int32_t best = lo;
  for (int32_t s = lo; s <= hi; s++)
    if (sad[s + RANGE] < sad[best + RANGE] || (sad[s + RANGE] == sad[best + RANGE] && std::abs(s) < std::abs(best)))
      best = s;
  *motion = best;
  int32_t next = INT32_MAX;
  for (int32_t s = lo; s <= hi; s++)
    if (std::abs(s - best) >= 2 && sad[s + RANGE] < next) next = sad[s + RANGE];
  // The next best stands at least twice as far off, and by more than a mean two levels a sample of
  // the block's 2 x B sums.
  const int64_t floor = int64_t{B} * 2 * B * 2;
  return lo == -RANGE && hi == RANGE - 1 && next >= 2 * int64_t{sad[best + RANGE]} + floor;
}

// A block at (x0, y0): from its first guess, across, the column sums of its rows now against those of
// the rows the other axis's motion says it came from; up and down the same with the row sums. Each
// axis's best shift refines the other's twice, whether or not it stands out yet; the last pass's
// decide.
struct block_motion {
  bool matched[2];
  int32_t v[2];
};
block_motion match_block(const sums& before, const sums& now, uint32_t x0, uint32_t y0) {
  int32_t a_now[B], d_now[B], a_before[B + 2 * DSP_DIS_RANGE], d_before[B + 2 * DSP_DIS_RANGE];
  for (uint32_t k = 0; k < B; k++) {
    a_now[k] = now.column(x0 + k, y0, B);
    d_now[k] = now.row(y0 + k, x0, B);
  }
  block_motion m{{false, false}, {0, 0}};
  first_guess(before, now, x0, y0, m.v);
  // Near the guess first (a guess of 8 x 8 sums is within 4 pixels of a picture's motion), then over
  // the whole range for the decision.
  auto range = [](int32_t v, int32_t reach, int32_t* lo, int32_t* hi) {
    *lo = std::max(v - reach, -RANGE);
    *hi = std::min(v + reach, RANGE - 1);
  };
  // One axis (0 across, 1 up and down) from the other's motion.
  auto axis = [&](int a, int32_t reach) {
    int32_t* profile = a == 0 ? a_before : d_before;
    const uint32_t at = static_cast<uint32_t>(static_cast<int32_t>(a == 0 ? y0 : x0) + m.v[1 - a]);
    for (uint32_t k = 0; k < B + 2 * DSP_DIS_RANGE; k++)
      profile[k] = a == 0 ? before.column(x0 - DSP_DIS_RANGE + k, at, B) : before.row(y0 - DSP_DIS_RANGE + k, at, B);
    int32_t lo, hi;
    range(m.v[a], reach, &lo, &hi);
    m.matched[a] = match(profile, a == 0 ? a_now : d_now, lo, hi, &m.v[a]);
  };
  for (int32_t reach : {4, 4, 2 * RANGE})
    for (int a = 0; a < 2; a++) axis(a, reach);
  return m;
}

bool match_all(const sums& before, const sums& now, uint8_t* out) {
  uint32_t columns = 0, rows = 0, x0 = 0, y0 = 0;
  grid(now.w, &columns, &x0);
  grid(now.h, &rows, &y0);
  if (!columns || !rows || before.w != now.w || before.h != now.h) return false;
  memset(out + 8, 0, DSP_DIS_RECORD_BYTES - 8);
  dsp_put16(out + 8, now.w);
  dsp_put16(out + 10, now.h);
  dsp_put16(out + 12, columns);
  dsp_put16(out + 14, rows);
  uint32_t hist[2][BINS] = {}, counts[4] = {};
  for (uint32_t j = 0; j < rows; j++) {
    for (uint32_t i = 0; i < columns; i++) {
      const block_motion m = match_block(before, now, x0 + i * B, y0 + j * B);
      for (int a = 0; a < 2; a++)
        if (m.matched[a]) hist[a][m.v[a] & (BINS - 1)]++;
      counts[m.matched[0] && m.matched[1] ? 0 : m.matched[0] ? 1 : m.matched[1] ? 2 : 3]++;
    }
  }
  for (int a = 0; a < 2; a++)
    for (int b = 0; b < BINS; b++) dsp_put16(out + HIST + 2 * (a * BINS + b), hist[a][b]);
  for (int k = 0; k < 4; k++) dsp_put16(out + COUNTS + 2 * k, counts[k]);
  return true;
}

struct dis_model {
  sums pictures[2];   // the last picture's and the one being matched, in turn
  int last = -1;      // which holds the last picture's (-1 none)
  uint32_t last_seq = 0;
  uint32_t results = 0;
};
dis_model g_dis;

}   // namespace

bool dsp_dis_match(const uint16_t* before, const uint16_t* now, uint32_t width, uint32_t height, uint8_t* out) {
  if (!before || !now) return false;
  sums b, n;
  sum_up(before, width, height, &b);
  sum_up(now, width, height, &n);
  return match_all(b, n, out);
}

void dsp_dis_frame(dsp_model_ctx* c) {
  if (!(c->no_delay_mask & DSP_NO_DELAY_DIS) || !c->no_delay_addr || !c->have_input ||
      c->input.format != VIN_FMT_BAYER16) {
    g_dis.last = -1;
    return;
  }
  if (c->input.seq == g_dis.last_seq && g_dis.last >= 0) return;   // no new picture
  const uint32_t at = (c->no_delay_addr | DRAM_BASE) + DSP_DIS_RECORD_OFFSET;
  const uint16_t* raw = dsp_picture_render(c->input);
  if (!raw || uint64_t{at} - DRAM_BASE + DSP_DIS_RECORD_BYTES > DRAM_SIZE) return;
  const int next = g_dis.last == 0 ? 1 : 0;
  sum_up(raw, c->input.width, c->input.height, &g_dis.pictures[next]);
  uint8_t rec[DSP_DIS_RECORD_BYTES];
  if (g_dis.last >= 0 && match_all(g_dis.pictures[g_dis.last], g_dis.pictures[next], rec)) {
    dsp_put32(rec, c->input.seq);
    dsp_put32(rec + 4, ++g_dis.results);
    memcpy(dram_ptr(at), rec, sizeof rec);
  }
  g_dis.last = next;
  g_dis.last_seq = c->input.seq;
}

void dsp_dis_reset() { g_dis = dis_model{}; }
