// OSD buffers, rotation and the software scaler. The scaler has two paths: without rotation the
// ratio of each axis is reduced to its smallest period and whole rows are written by a routine chosen
// for that period (a block copy where the ratio allows); with rotation every pixel goes through the
// rotated, offset and clamped address, by repeat tables that say how often each source column and row
// is written. Nothing is read outside the source buffer or written outside the target's.
#include "gobj_osd.h"

#include <cstring>

#include "gobj_layer.h"
#include "gobj_res.h"
#include "kernel.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

// Every hook starts null, and the functions below test a hook before calling it, so the channels
// can be used before any service is filled in.
gobj_services_t gobj_services = {};

namespace {

// Presets a zero size and divisors of 1, which stand when no hook is set. A zero divisor from the
// hook is also turned into 1, because the callers divide by both.
void output_of(int ch, uint32_t* w, uint32_t* h, uint32_t* hz, uint32_t* vz) {
  *w = *h = 0, *hz = *vz = 1;
  if (gobj_services.output) gobj_services.output(ch, w, h, hz, vz);
  if (!*hz) *hz = 1;
  if (!*vz) *vz = 1;
}

bool heap_channel(int ch) { return ch >= 2 && ch < GOBJ_CHANNELS; }
// Brings the stored angle into 0-359, so -90 gives 270 and 450 gives 90. A channel without a
// gobj_vout counts as unrotated.
int rotation_of(int ch) {
  const gobj_vout* v = gobj_vout_of(ch);
  if (!v) return 0;
  int r = v->rotation % 360;
  return r < 0 ? r + 360 : r;
}
int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
uint8_t** table_of(gobj_osd_buf* b, int table) { return table ? b->back : b->front; }

// Fills all GOBJ_MAX_ROWS entries, with null from row h on, so rows left from a taller buffer
// cannot be reached. A null base clears the whole table.
void point_rows(uint8_t** rows, uint8_t* base, uint32_t pitch, uint32_t h) {
  for (uint32_t r = 0; r < GOBJ_MAX_ROWS; r++) rows[r] = base && r < h ? base + size_t(r) * pitch : nullptr;
}

// Runs f at the scaling priority, the caller's priority restored afterwards.
template <typename F>
void at_scale_priority(F f) {
  PRI old = 0;
  // The priority is changed only if the old one could be read, so there is always a value to
  // restore. A return inside f leaves f alone, and the restore still runs.
  bool raised = gobj_config.scale_priority > 0 && get_pri(TSK_SELF, &old) == E_OK;
  if (raised) chg_pri(TSK_SELF, PRI(gobj_config.scale_priority));
  f();
  if (raised) chg_pri(TSK_SELF, old);
}

}   // namespace

void gobj_osd_reset() {
  for (int ch = 0; ch < GOBJ_CHANNELS; ch++) {
    gobj_osd_buf* b = gobj_osd(ch);
    memset(b, 0, sizeof *b);
  }
}

// Gives a heap channel a buffer of one byte per pixel, with a pitch of w. The result is 0 on
// failure too, so callers have to look at cur to know whether there is a buffer.
int gobj_alloc_osd_buffer(int ch, int dbl, uint32_t w, uint32_t h) {
  if (!gobj_config.osd_scaling || !heap_channel(ch) || !w || !h) return 0;
  if (h > GOBJ_MAX_ROWS) h = GOBJ_MAX_ROWS;
  gobj_osd_buf* b = gobj_osd(ch);
  uint32_t size = w * h * (dbl ? 2 : 1);
  // Comparing size as well catches a change of dbl alone: 320 x 240 takes 76800 bytes single and
  // 153600 double.
  if (b->width == w && b->height == h && b->size == size) return 0;
  b->width = w, b->height = h;
  // The block only grows. A smaller request reuses it, with alloc_size keeping its real capacity
  // and size the part in use. The old block goes back before the new one is requested, so the heap
  // need not hold both.
  if (b->raw && b->alloc_size < size) {
    gobj_free_mem(b->raw);
    b->raw = nullptr;
    b->alloc_size = 0;
  }
  if (!b->raw) {
    b->raw = gobj_alloc(size);
    if (!b->raw) {
      printk("(VOUT-%d SW. Scalar) cannot allocate %u bytes", ch - 2, unsigned(size));
      // Zero width and null cur make the copying and scaling functions skip this channel. The
      // zeros also fail the comparison at the top, so the next call tries the allocation again.
      b->width = b->height = b->size = 0;
      b->cur = nullptr;
      return 0;
    }
    b->alloc_size = size;
    if (ch == 2 || ch == 3) {
      T_RMPL r{};
      ref_mpl(MEM_POOL_CACHED, &r);
      printk("@@@@@@ (VOUT-%d SW. Scalar) Remain HEAP_MPLID: %d @@@@@@", ch - 2, int(r.fmplsz));
    }
  }
  b->size = size;
  b->buffer = static_cast<uint8_t*>(b->raw);
  point_rows(b->front, b->buffer, w, h);
  b->cur = b->front;
  b->back_in_use = 0;
  // The back rows follow the front ones, w * h bytes in, and become current; back_in_use must
  // change together with cur.
  if (dbl) {
    point_rows(b->back, b->buffer + size_t(w) * h, w, h);
    b->cur = b->back;
    b->back_in_use = 1;
  } else {
    point_rows(b->back, nullptr, w, 0);
  }
  return 0;
}

// Points the row tables of channel 0 or 1 at memory supplied by the service, which may also
// replace the pitch. Without a hook or a buffer the channel ends with zero width and null cur.
int gobj_set_vout_osd(int ch, uint32_t w, uint32_t h) {
  if (ch != 0 && ch != 1) return 0;
  gobj_osd_buf* b = gobj_osd(ch);
  uint32_t pitch = gobj_osd_pitch(w);
  uint8_t* base = gobj_services.osd_buffer ? gobj_services.osd_buffer(ch, w, h, &pitch) : nullptr;
  if (h > GOBJ_MAX_ROWS) h = GOBJ_MAX_ROWS;
  // Taken before anything changes: if a table was already current, a repeated call keeps that
  // choice, and only the first double-buffered setup selects the back one.
  bool chosen = b->cur != nullptr;
  b->width = base ? w : 0;
  b->height = base ? h : 0;
  b->buffer = base;
  b->size = pitch * h;
  point_rows(b->front, base, pitch, h);
  if (gobj_config.double_buffer && base) {
    b->size *= 2;
    point_rows(b->back, base + size_t(pitch) * h, pitch, h);
    if (!chosen) b->cur = b->back, b->back_in_use = 1;
    // Clears the half that is not current, leaving the pixels of the current half as they were.
    uint8_t* other = b->back_in_use ? base : base + size_t(pitch) * h;
    memset(other, gobj_config.background, size_t(pitch) * h);
  } else {
    point_rows(b->back, nullptr, pitch, 0);
    b->cur = b->front, b->back_in_use = 0;
  }
  if (!base) b->cur = nullptr;
  return 0;
}

// Copies the same columns between two row tables. With dst_row negative the rows keep their
// numbers; otherwise row r->y0 lands on dst_row and the rest follow.
int gobj_copy_rect(int src, int src_table, int dst, int dst_table, gobj_rect* r, int dst_row) {
  gobj_osd_buf *s = gobj_osd(src), *d = gobj_osd(dst);
  if (!s || !d || !r || !s->width || !d->width) return 0;
  // Widens the caller's rectangle itself to groups of four columns: 5-9 becomes 4-11. The caller
  // sees the widened values afterwards.
  r->x0 = uint16_t(r->x0 & ~3u);
  r->x1 = uint16_t(r->x1 | 3u);
  uint8_t **from = table_of(s, src_table), **to = table_of(d, dst_table);
  int x1 = clampi(r->x1, 0, int(s->width < d->width ? s->width : d->width) - 1);
  if (r->x0 > x1) return 0;
  for (int y = r->y0; y <= r->y1; y++) {
    int ty = dst_row < 0 ? y : dst_row + (y - r->y0);
    // The height tests come before the table reads, so neither table is indexed past its rows.
    // Later rows would fail as well, hence the loop ends here.
    if (y >= int(s->height) || ty >= int(d->height) || !from[y] || !to[ty]) break;
    memmove(to[ty] + r->x0, from[y] + r->x0, size_t(x1 - r->x0 + 1));
  }
  return 0;
}

// ---- rotation ----

int gobj_rotate_point(int x, int y, int* xo, int* yo, int ch) {
  // Turns about the origin, so coordinates can come out negative until the offsets are added: at
  // 90 degrees (3, 5) gives (-5, 3). Any angle that is not a multiple of 90 leaves the point
  // unchanged and returns -1.
  switch (rotation_of(ch)) {
    case 0: *xo = x, *yo = y; return 0;
    case 90: *xo = -y, *yo = x; return 0;
    case 180: *xo = -x, *yo = -y; return 0;
    case 270: *xo = y, *yo = -x; return 0;
    default: *xo = x, *yo = y; return -1;
  }
}

namespace {
// Stored offsets are one more than the shift, and 0 means no shift. At 180 degrees a width of 640
// is stored as 640 and shifts by 639, so column 0 maps to 639 and column 639 to 0.
void offsets(int ch, int* ox, int* oy) {
  const gobj_vout* v = gobj_vout_of(ch);
  *ox = v && v->rot_x ? v->rot_x - 1 : 0;
  *oy = v && v->rot_y ? v->rot_y - 1 : 0;
}
}   // namespace

// Turns two opposite corners and sorts them again, since rotation can swap their order. At 180
// degrees on a 640 wide buffer, columns 10-19 become 620-629. The result is held to the 16-bit
// range, not to the buffer.
void gobj_rotate_rect(const gobj_rect& r, gobj_rect* out, int ch) {
  int ax, ay, bx, by, ox, oy;
  gobj_rotate_point(r.x0, r.y0, &ax, &ay, ch);
  gobj_rotate_point(r.x1, r.y1, &bx, &by, ch);
  offsets(ch, &ox, &oy);
  auto lo = [](int a, int b) { return a < b ? a : b; };
  auto hi = [](int a, int b) { return a > b ? a : b; };
  auto pos = [](int v) { return uint16_t(v < 0 ? 0 : v > 0xffff ? 0xffff : v); };
  *out = {pos(lo(ax, bx) + ox), pos(lo(ay, by) + oy), pos(hi(ax, bx) + ox), pos(hi(ay, by) + oy)};
}

// Rotates, then shifts, then clamps, so a point outside the buffer yields the nearest edge pixel
// instead of null. Null means there is no buffer or no such row.
uint8_t* gobj_pixel_ptr(int x, int y, int ch, int table) {
  gobj_osd_buf* b = gobj_osd(ch);
  if (!b || !b->width || !b->height) return nullptr;
  int rx, ry, ox, oy;
  gobj_rotate_point(x, y, &rx, &ry, ch);
  offsets(ch, &ox, &oy);
  rx = clampi(rx + ox, 0, int(b->width) - 1);
  ry = clampi(ry + oy, 0, int(b->height) - 1);
  uint8_t* row = table_of(b, table)[ry];
  return row ? row + rx : nullptr;
}

// Derives the offsets from the buffer size, the angle and pos_mode, so it has to run again when
// one of them changes. Mode 10 keeps the offsets the caller gave.
void gobj_rotation_offsets(int ch) {
  gobj_vout* v = gobj_vout_of(ch);
  const gobj_osd_buf* b = gobj_osd(ch);
  if (!v || !b || v->pos_mode == 10) return;
  int w = int(b->width), h = int(b->height), rot = rotation_of(ch), mode = v->pos_mode;
  if (rot == 0) {
    v->rot_x = v->rot_y = 0;
    return;
  }
  if (rot == 180) {
    v->rot_x = w, v->rot_y = h;
    return;
  }
  if (mode < 1 || mode > 9) return;   // 0 keeps the offsets
  uint32_t ow, oh, hz, vz;
  output_of(ch, &ow, &oh, &hz, &vz);
  // Height and width trade places because the picture lies on its side: A is its extent along the
  // buffer's columns and B along its rows.
  int A = int(oh / hz), B = int(ow / vz);
  int col = (mode - 1) / 3, row = (mode - 1) % 3;   // modes 1-3, 4-6, 7-9 share a column offset
  if (rot == 90) {
    // With w = 640 and A = 480 the three column offsets place the picture in columns 0-479, 80-559
    // or 160-639.
    const int xs[3] = {A, (A + w) / 2, w}, ys[3] = {0, (h - B) / 2, h - B};
    v->rot_x = xs[col], v->rot_y = ys[row];
  } else if (rot == 270) {
    const int xs[3] = {0, (w - A) / 2, w - A}, ys[3] = {B, B - (B - h) / 2, h};
    v->rot_x = xs[col], v->rot_y = ys[row];
  }
}

int gobj_rotate_layout(int ch, int mode, int x, int y) {
  gobj_vout* v = gobj_vout_of(ch);
  if (!v) return -1;
  // Must be stored first, as gobj_rotation_offsets reads it. x and y count only in mode 10.
  v->pos_mode = mode;
  if (mode == 10)
    v->rot_x = x, v->rot_y = y;
  else
    gobj_rotation_offsets(ch);
  return 0;
}

// ---- repeat tables ----

namespace {

// One axis: s bytes, each the times its source pixel is written, summing to t.
void axis_counts(int s, int t, uint8_t* counts) {
  memset(counts, 1, size_t(s));
  int d = t - s;
  if (d == 0) return;
  int periods[20], n = 0;
  // One period is enough when d divides s: 320 to 400 gives d = 80 and period 4, so every fourth
  // column is written twice.
  if (s % d == 0) {
    periods[n++] = s / d;
  } else {
    // Otherwise each pass takes the largest halving of s that is not above what remains. For 8 to
    // 11, period 4 adds 2 and period 8 adds the last 1, giving counts 3,1,1,1,2,1,1,1.
    while (n < 19 && d != 0) {
      int m = s, step = d > 0 ? 1 : -1;
      while ((d < 0 ? -d : d) <= m) m /= 2, step *= 2;
      periods[n++] = step;
      d = d > 0 ? d - m : d + m;
      if (d == 0 || s % d == 0) break;
    }
    if (d != 0) periods[n++] = s / d;
  }
  for (int k = 0; k < n; k++) {
    int p = periods[k], ap = p < 0 ? -p : p;
    // A zero step would never advance the loop below.
    if (ap == 0) continue;
    for (int i = 0; i < s; i += ap) {
      if (p > 0) {
        if (counts[i] < 255) counts[i]++;
      } else {
        // All periods start at pixel 0, so a later one meets pixels already dropped and takes the
        // next one still written. For 8 to 5, periods -4 and -2 fold into drops at 0, 4 and then
        // 1.
        int j = i;
        while (j < s && counts[j] == 0) j++;
        if (j < s) counts[j]--;
      }
    }
  }
  // The period list can fall short of the target (integer halving, the 20 periods) or pass it: the
  // difference is made up from the far end, dropped columns first taken back, repeated ones first
  // undone, so that the counts always sum to t.
  int sum = 0;
  for (int i = 0; i < s; i++) sum += counts[i];
  for (int i = s - 1; sum < t && i >= 0; i--)
    if (counts[i] == 0) counts[i]++, sum++;
  for (int i = s - 1; sum > t && i >= 0; i--)
    if (counts[i] > 1) counts[i]--, sum--;
  // Repeats whole passes until the sum fits. A pass that changes nothing ends the loop, as when
  // every count already stands at 255.
  for (bool moved = true; sum != t && moved;) {
    moved = false;
    for (int i = s - 1; sum < t && i >= 0; i--)
      if (counts[i] < 255) counts[i]++, sum++, moved = true;
    for (int i = s - 1; sum > t && i >= 0; i--)
      if (counts[i] > 0) counts[i]--, sum--, moved = true;
  }
}

// Gives the target position where source pixel i begins: with counts 2,1,1 pixel 2 starts at 3.
int sum_before(const uint8_t* counts, int i) {
  int s = 0;
  for (int k = 0; k < i; k++) s += counts[k];
  return s;
}

uint8_t g_cols[GOBJ_SCALE_COLS], g_rows[GOBJ_SCALE_ROWS];

// Besides refusing empty sizes, this keeps the count tables and the column map within their
// arrays, so it has to pass before any of them is filled.
bool scale_size_ok(int sw, int sh, int tw, int th) {
  return sw > 0 && sh > 0 && tw > 0 && th > 0 && sw <= GOBJ_SCALE_COLS && tw <= GOBJ_SCALE_COLS &&
         sh <= GOBJ_SCALE_ROWS && th <= GOBJ_SCALE_ROWS;
}

}   // namespace

// A nonzero same means equal widths, where each column is written exactly once and a row can be
// copied as a block; 2 means the heights are equal too.
void gobj_scale_tables(int sw, int sh, int tw, int th, uint8_t* cols, uint8_t* rows, int* same) {
  axis_counts(sw, tw, cols);
  axis_counts(sh, th, rows);
  if (same) *same = sw != tw ? 0 : sh != th ? 1 : 2;
}

// ---- the fast path ----

namespace {
int gcd(int a, int b) {
  while (b) {
    int t = a % b;
    a = b, b = t;
  }
  return a;
}

// One target row from one source row. Equal periods copy the span at once; a period one longer or
// shorter than a long source period copies each period (then repeats or drops its last pixel);
// every other ratio, and the short periods where a copy a period costs more than it moves, gathers
// each target pixel from the column map (built from the same counts, so the result is the same).
struct row_plan {
  int x0, periods, sp, tp, tx, n;   // n: target pixels inside the target's width
  const uint16_t* map;              // source column of each of the n target pixels, from x0
};
void scale_row(const uint8_t* src, uint8_t* dst, const row_plan& p) {
  const uint8_t* s = src + p.x0;
  uint8_t* d = dst + p.tx;
  if (p.tp == p.sp) {
    memcpy(d, s, size_t(p.n));
    return;
  }
  // For example 640 to 720 reduces to 8 and 9, so each 8 source pixels are copied and the last is
  // repeated.
  bool by_period = p.sp >= 8 && (p.tp == p.sp + 1 || p.tp == p.sp - 1);
  int k = 0;
  if (by_period)
    for (; k < p.periods && (k + 1) * p.tp <= p.n; k++) {
      const uint8_t* sk = s + k * p.sp;
      uint8_t* dk = d + k * p.tp;
      if (p.tp > p.sp) {
        memcpy(dk, sk, size_t(p.sp));
        dk[p.sp] = sk[p.sp - 1];
      } else {
        memcpy(dk, sk, size_t(p.tp));
      }
    }
  // Handles the whole row when no period was copied, and otherwise only the part of a period cut
  // off by the target's edge.
  for (int t = k * p.tp; t < p.n; t++) d[t] = s[p.map[t]];
}
}   // namespace

// Fills counts for one reduced period and returns its length; s and t must be positive. The
// repeated or dropped pixel is the last of the period, which has to match the block copies in
// scale_row.
int gobj_scale_period(int s, int t, uint8_t* counts) {
  int g = gcd(s, t), sp = s / g, tp = t / g;
  memset(counts, 0, size_t(sp));
  if (tp == sp) {
    memset(counts, 1, size_t(sp));
  } else if (tp == sp + 1) {
    memset(counts, 1, size_t(sp));
    counts[sp - 1] = 2;
  } else if (tp == sp - 1) {
    memset(counts, 1, size_t(sp));
    counts[sp - 1] = 0;
  } else {
    // Spreads the tp writes evenly: a period of 5 to 2 picks pixels 0 and 2, giving counts
    // 1,0,1,0,0.
    for (int i = 0; i < tp; i++) counts[size_t(i) * sp / tp]++;
  }
  return sp;
}

void gobj_scale_lines(gobj_scale_req* q, int dst) {
  // Cleared first, so every early return reports an empty target rectangle.
  q->tx = q->ty = q->tww = q->thh = 0;
  const gobj_osd_buf* s = gobj_osd(q->src);
  const gobj_osd_buf* d = gobj_osd(dst);
  if (!s || !d || !s->cur || !d->cur || !scale_size_ok(q->sw, q->sh, q->tw, q->th)) return;
  static uint8_t cols[GOBJ_SCALE_COLS], rows[GOBJ_SCALE_ROWS];
  int csp = gobj_scale_period(q->sw, q->tw, cols), ctp = q->tw / gcd(q->sw, q->tw);
  int rsp = gobj_scale_period(q->sh, q->th, rows), rtp = q->th / gcd(q->sh, q->th);
  // Whole periods around the rectangle.
  int x0 = q->x / csp * csp, x1 = (q->x + q->w + csp - 1) / csp * csp;
  int y0 = q->y / rsp * rsp, y1 = (q->y + q->h + rsp - 1) / rsp * rsp;
  // The full size is a multiple of the period, so cutting here still leaves whole periods.
  x1 = x1 > q->sw ? q->sw : x1;
  y1 = y1 > q->sh ? q->sh : y1;
  if (x0 >= x1 || y0 >= y1) return;
  // For 640 to 720, x = 10 and w = 5 widen to source columns 8-15, which become target columns
  // 9-17: tx = 9 and tww = 9.
  q->tx = x0 / csp * ctp, q->ty = y0 / rsp * rtp;
  q->tww = (x1 - x0) / csp * ctp, q->thh = (y1 - y0) / rsp * rtp;
  static uint16_t map[GOBJ_SCALE_COLS];
  row_plan plan{x0, (x1 - x0) / csp, csp, ctp, q->tx, 0, map};
  // Only the pixels written are cut to the target's width; tww and thh keep the uncut size. A
  // limit of zero or less leaves plan.n at 0 and nothing is drawn.
  int limit = int(d->width) - q->tx;
  for (int k = 0, t = 0; k < plan.periods && t < limit; k++)
    for (int i = 0; i < csp; i++)
      for (int c = 0; c < cols[i] && t < limit; c++) map[t++] = uint16_t(k * csp + i), plan.n = t;
  if (plan.n <= 0) return;
  int ty = q->ty;
  for (int y = y0; y < y1 && y < int(s->height) && ty < int(d->height); y++) {
    const uint8_t* from = s->cur[y];
    const uint8_t* written = nullptr;   // a row repeated is copied from its first target row
    // y0 lies on a period boundary, so the distance from it gives the place within the row period.
    for (int c = 0; c < rows[(y - y0) % rsp] && ty < int(d->height); c++, ty++) {
      uint8_t* to = d->cur[ty];
      if (!from || !to) continue;
      if (written)
        memcpy(to + q->tx, written, size_t(plan.n));
      else
        scale_row(from, to, plan), written = to + q->tx;
    }
  }
}

// ---- scaling a rectangle ----

int gobj_scale(int a, int b, int mode, int x, int y, int* xo, int* yo, int w, int h, int* wo, int* ho) {
  // wo and ho carry the target size in for modes other than 0, so they are read before being
  // cleared for the result.
  int given_w = *wo, given_h = *ho;
  *xo = *yo = *wo = *ho = 0;
  if (w <= 1 || h <= 1) return 0;
  gobj_osd_buf *s = gobj_osd(a), *d = gobj_osd(b);
  if (!s || !d || !s->cur || !d->cur || !s->width || !d->width) return 0;
  int sw = int(s->width), sh = int(s->height), rot = rotation_of(b);
  int tw = given_w, th = given_h;
  if (mode == 0) {
    tw = int(d->width), th = int(d->height);
    uint32_t ow, oh, hz, vz;
    if (gobj_services.override_size && gobj_services.override_size(b, &ow, &oh) == 1) {
      uint32_t aw, ah;
      output_of(b, &aw, &ah, &hz, &vz);
      tw = int(ow / hz), th = int(oh / vz);
    }
    // The tables work along the source's own axes, before rotation, so a picture turned sideways
    // needs its target sizes exchanged.
    if (rot == 90 || rot == 270) {
      int t = tw;
      tw = th, th = t;
    }
  }
  if (!scale_size_ok(sw, sh, tw, th)) return 0;
  at_scale_priority([&] {
    if (mode == 0 && rot == 0) {
      gobj_scale_req q{a, x, y, w, h, sw, sh, tw, th, 0, 0, 0, 0};
      gobj_scale_lines(&q, b);
      *xo = q.tx, *yo = q.ty, *wo = q.tww, *ho = q.thh;
      return;
    }
    int same = 0;
    gobj_scale_tables(sw, sh, tw, th, g_cols, g_rows, &same);
    int x1 = x + w > sw ? sw : x + w, y1 = y + h > sh ? sh : y + h;
    if (x < 0 || y < 0 || x >= x1 || y >= y1) return;
    // Adding up the counts before the rectangle puts a partial update exactly where a full one
    // would have written those pixels.
    int tx = sum_before(g_cols, x), ty = sum_before(g_rows, y);
    *xo = tx, *yo = ty;
    *wo = sum_before(g_cols, x1) - tx, *ho = sum_before(g_rows, y1) - ty;
    for (int sy = y; sy < y1; sy++) {
      const uint8_t* from = s->cur[sy];
      // ty advances for skipped rows as well, so the rows after them keep their place.
      for (int c = 0; c < g_rows[sy]; c++, ty++) {
        if (!from) continue;
        if (rot == 0) {
          if (ty >= int(d->height) || !d->cur[ty]) continue;
          uint8_t* to = d->cur[ty];
          if (same) {
            int n = x1 - x;
            if (tx + n > int(d->width)) n = int(d->width) - tx;
            if (n > 0) memcpy(to + tx, from + x, size_t(n));
            continue;
          }
          int t = tx;
          for (int sx = x; sx < x1; sx++)
            for (int k = 0; k < g_cols[sx] && t < int(d->width); k++) to[t++] = from[sx];
          continue;
        }
        // t and ty are unrotated target coordinates; gobj_pixel_ptr turns each one, while the
        // rectangle handed back to the caller stays unrotated.
        int t = tx;
        for (int sx = x; sx < x1; sx++)
          for (int k = 0; k < g_cols[sx]; k++, t++)
            if (uint8_t* p = gobj_pixel_ptr(t, ty, b, d->back_in_use)) *p = from[sx];
      }
    }
  });
  return 0;
}

// Maps all of from onto to and writes only inside clip. The ratio comes from the unclipped sizes,
// so redrawing a small clip gives the same pixels as drawing the whole.
void gobj_scale_rect(int src, const gobj_rect& from, int dst, const gobj_rect& to, const gobj_rect& clip) {
  const gobj_osd_buf *s = gobj_osd(src), *d = gobj_osd(dst);
  if (!s || !d || !s->cur || !d->cur || !s->width || !d->width) return;
  // The copy serves only to test for overlap with the source buffer; cutting from itself would
  // change the ratio.
  gobj_rect f = from;
  if (!gobj_rect_intersect(&f, {0, 0, uint16_t(s->width - 1), uint16_t(s->height - 1)})) return;
  int sw = gobj_rect_w(from), sh = gobj_rect_h(from), tw = gobj_rect_w(to), th = gobj_rect_h(to);
  if (!scale_size_ok(sw, sh, tw, th)) return;
  static uint8_t cols[GOBJ_SCALE_COLS], rows[GOBJ_SCALE_ROWS];
  axis_counts(sw, tw, cols);
  axis_counts(sh, th, rows);
  int ty = to.y0;
  for (int sy = 0; sy < sh; sy++) {
    int y = from.y0 + sy;
    const uint8_t* row = y < int(s->height) ? s->cur[y] : nullptr;
    for (int c = 0; c < rows[sy]; c++, ty++) {
      if (!row || ty < clip.y0 || ty > clip.y1 || ty >= int(d->height) || !d->cur[ty]) continue;
      int tx = to.x0;
      for (int sx = 0; sx < sw; sx++) {
        int x = from.x0 + sx;
        // tx moves on even when a pixel is not written, which keeps the columns after a clipped
        // one aligned.
        for (int k = 0; k < cols[sx]; k++, tx++)
          if (x < int(s->width) && tx >= clip.x0 && tx <= clip.x1 && tx < int(d->width)) d->cur[ty][tx] = row[x];
      }
    }
  }
}
