// The graphic blending areas through the graphics service's commands on the display fixture: the
// pool and area sizes, the frames, the planes of a text and of a bitmap (plain and resized) against
// their pixels, the palette and the resize rule, the shortage reports, and the chroma packing rules
// on planes of the test's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "gui_fixture.h"
#include "kernel.h"
#include "src/gui/gobj_blend.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_osd.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_graphics.h"
#include "src/mw/mw_util.h"

namespace {

// The service's commands take addresses as integers, so each pointer handed to them goes through
// this cast.
uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

void boot_panel() { gui_start_graphics(1); }

// The start values mark a draw that wrote nothing: r of -9 is neither the 0 nor the -1 the tests
// expect, and the null buffers let a test tell that a refused draw left them alone.
struct drawn {
  int r = -9;
  uint8_t* buf[3] = {};
  uint32_t size[2] = {};
};
// The service fills buf and size through their addresses. Leaving w and h at 0 asks for the
// natural size; for a text, value is the font height, the same 35 that the width measurements use.
drawn draw(uint32_t area, uint32_t id, uint32_t value, uint32_t w = 0, uint32_t h = 0, uint32_t flags = 0) {
  drawn d;
  d.r = QMP_gobj_gblend_draw(area, id, value, w, h, flags, p(d.buf), p(d.size));
  return d;
}
// Sets up n areas from the list. A new call also gives back the blocks of the one before, so tests
// can configure repeatedly without growing the pool again.
int configure(uint32_t n, const gblend_entry* list) { return QMP_gobj_free_gblend(n, p(list)); }

// The sum of all free bytes, not the largest block, so blocks that were not returned show up even
// when the pool is fragmented.
int pool_free() {
  T_RMPL r{};
  ref_mpl(gblend_pool_id(), &r);
  return int(r.fmplsz);
}

// The drawn alpha 255, the background transparent, palette index 0 behind, the 2 x 2 chroma layout.
constexpr uint32_t STAMP_CONFIG = 0x000000ffu;
// Object ids: DATE is drawn as a text, LOGO as a bitmap, and SHAPE is of a type the draw refuses.
constexpr uint32_t DATE = 60, LOGO = 504, SHAPE = 410;

// The arrays are static so that their addresses stay valid after this function returns.
void widen_date_object() {
  static const uint16_t w[2] = {736, 736}, h[2] = {44, 44};
  QMP_gobj_set_size(DATE, p(w), p(h));
}

}   // namespace

// Values are gathered while the graphics run and judged after the run has ended, since areas and
// pools are live only inside the lambda.
TEST(Gblend, PoolAreaAndFrameSizesByTheCases) {
  uint32_t pool = 0;
  int major = 0, largest_before_major = 0;
  ptrdiff_t major_y = 0, major_uv = 0;
  drawn wide, narrow, tall;
  uint32_t frame_bytes = 0;
  int heap_left = -1;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        boot_panel();
        widen_date_object();
        // The pool comes out larger than asked: 6,889,962 + 1,920 = 6,891,882, rounded up to a
        // multiple of 32, is the 6,891,904 expected below.
        QMP_gobj_grow_gblend(6889962);
        pool = gblend_pool_size();
        T_RMPL heap{};
        ref_mpl(1, &heap);
        // Read directly after the growth, because the printed message gives the heap's remainder
        // at that moment.
        heap_left = int(heap.fmplsz);
        // Nothing configured but the major area: it takes what the pool holds.
        configure(0, nullptr);
        T_RMPL r{};
        ref_mpl(gblend_pool_id(), &r);
        // A variable-size pool hands out contiguous blocks, so the largest one, not the free
        // total, bounds what the major area can get.
        largest_before_major = int(r.fblksz);
        gblend_entry none[1] = {{STAMP_CONFIG, 0}};
        configure(1, none);
        major = gblend_major()->size;
        // The planes follow one another as Y, chroma, alpha, so the distance between two starts is
        // the room the first of them has.
        major_y = gblend_major()->uv[0] - gblend_major()->y[0];
        major_uv = gblend_major()->alpha[0] - gblend_major()->uv[0];
        // The size is an exact fit for the next draw: 736 x 128 = 94,208 bytes, times two frames,
        // times three buffers = 565,248. The remaining entries of the list are zero.
        gblend_entry list[9] = {{STAMP_CONFIG, 565248}};
        configure(9, list);
        wide = draw(0, DATE, 35, 736, 128);
        // Both frames of a buffer lie back to back, so the gap between their Y addresses is the
        // size of one frame.
        frame_bytes = uint32_t(gblend_area(0)->y[1] - gblend_area(0)->y[0]);
        QMP_gobj_set_string(0, 653, p(u"1"));   // a text a few pixels wide
        narrow = draw(0, DATE, 35);
        // 736 x 160 = 117,760 bytes a frame, or 706,560 for the six, more than the area holds.
        tall = draw(0, DATE, 35, 736, 160);
      },
      true));
  EXPECT_EQ(pool, 6891904u);
  EXPECT_TRUE(drv_printed("@@@@@@ (G-Blending Buffer) Remain HEAP_MPLID: " + std::to_string(heap_left) + " @@@@@@"));
  EXPECT_EQ(major, largest_before_major - 192);
  EXPECT_GE(major_y, major / 4) << "Y takes R / 4";
  EXPECT_GE(major_uv, major / 2) << "U and V take R / 2";
  // The chroma start may be moved up for alignment, hence a tolerance of less than 64 bytes.
  EXPECT_LT(major_uv, major / 2 + 64);
  EXPECT_EQ(wide.r, 0);
  EXPECT_EQ(wide.size[0], 736u);
  EXPECT_EQ(wide.size[1], 128u);
  EXPECT_EQ(frame_bytes, 94208u) << "two frames of 94,208 bytes in each 188,416-byte buffer";
  EXPECT_EQ(narrow.r, 0);
  EXPECT_EQ(narrow.size[0], 64u) << "a padded width of 32 or less becomes 64";
  EXPECT_EQ(narrow.size[1], 64u) << "35 rows padded to 64";
  EXPECT_EQ(tall.r, -1) << "736 x 160 does not fit 565,248 bytes";
}

// Checks that frames take turns and that configuring again does not use up the pool.
TEST(Gblend, FramesAlternateAndEveryConfigurationReturnsTheBlocksOfTheLast) {
  std::vector<int> frames;
  std::vector<uint8_t*> y;
  std::vector<int> free_after;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        boot_panel();
        widen_date_object();
        QMP_gobj_grow_gblend(2000000);
        // The second entry has size 0, so the draws below go to an area that follows an empty one.
        gblend_entry list[9] = {{STAMP_CONFIG, 300000}, {STAMP_CONFIG, 0}, {STAMP_CONFIG, 200000}};
        for (int k = 0; k < 3; k++) {
          configure(3, list);
          // Equal readings after each pass prove the earlier blocks came back; a leak would lower
          // the figure every time.
          free_after.push_back(pool_free());
        }
        for (int k = 0; k < 3; k++) {
          drawn d = draw(2, DATE, 35);
          // Read after the draw, this is the frame just written. The first draw lands in frame 1,
          // the next in 0, then 1 again, and the Y addresses must repeat in the same rhythm.
          frames.push_back(gblend_area(2)->frame);
          y.push_back(d.buf[0]);
        }
        // A new frame size starts again at frame 1.
        drawn d = draw(2, DATE, 35, 400, 96);
        frames.push_back(gblend_area(2)->frame);
        y.push_back(d.buf[0]);
      },
      true));
  ASSERT_EQ(free_after.size(), 3u);
  EXPECT_EQ(free_after[1], free_after[0]);
  EXPECT_EQ(free_after[2], free_after[0]);
  EXPECT_EQ(frames, (std::vector<int>{1, 0, 1, 1}));
  ASSERT_EQ(y.size(), 4u);
  EXPECT_NE(y[0], y[1]);
  EXPECT_EQ(y[0], y[2]);
  EXPECT_NE(y[3], y[0]) << "frame 1 of the larger frame size lies further on";
}

// Each step provokes one shortage or refusal, and the order matters: later steps rely on the pool
// or area the earlier ones set up, and the last two leave no pool.
TEST(Gblend, ShortagesAndRefusalsReportAndWriteNoFrame) {
  drawn too_small, no_staging, shape, past_table;
  int too_many = 0, config_short = 0, no_pool_grow = 0, no_pool_config = 0;
  int staging = 0, text_w = 0;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        boot_panel();
        widen_date_object();
        QMP_gobj_grow_gblend(600000);
        // An odd size makes the rounding of the reported shortage visible, which a multiple of 32
        // would hide.
        gblend_entry small[9] = {{STAMP_CONFIG, 500001}};
        configure(1, small);
        too_small = draw(0, DATE, 35, 736, 128);
        // The area now fits the frame but takes most of the 600,000-byte pool, so what is left for
        // the major area is too small to stage the text.
        gblend_entry full[9] = {{STAMP_CONFIG, 565248}};
        configure(1, full);
        staging = gblend_major()->size;
        text_w = QMP_gobj_text_width(653, 35);
        no_staging = draw(0, DATE, 35);
        shape = draw(0, SHAPE, 0);
        // One entry more than the table holds; the draw on area 9 then tests the index just past
        // the last valid one, 8.
        gblend_entry ten[10] = {};
        too_many = configure(10, ten);
        past_table = draw(9, DATE, 35);
        // Either area would fit the pool alone, but together they need 800,000 bytes, so the
        // second one fails.
        gblend_entry huge[9] = {{STAMP_CONFIG, 400000}, {STAMP_CONFIG, 400000}};
        config_short = configure(2, huge);
        no_pool_grow = QMP_gobj_grow_gblend(200000000);
        // This list fitted the 600,000-byte pool earlier. Its refusal now shows that the failed
        // growth left no usable pool behind.
        no_pool_config = configure(1, small);
      },
      true));
  EXPECT_EQ(too_small.r, -1);
  EXPECT_EQ(drv_count_printed("ERR: --------- Gblend_Config Shortage Report ---------"), 1);
  EXPECT_EQ(drv_count_printed("ERR:  Gblend ID   Require(total)  Allocated Shortage  "), 1);
  EXPECT_TRUE(drv_printed("ERR: [G_BLEND 0]     565344        500097     65248         "))
      << "565,248 + 96 against 500,001 + 96: 65,247 short, rounded up to 65,248";
  // Guards the premise of the next check: staging needs four bytes a pixel (one Y, two chroma, one
  // alpha), and unless the text needs more than the major area has, the draw would have no reason
  // to fail.
  ASSERT_GT(4 * text_w * 35, staging);
  EXPECT_EQ(no_staging.r, -1);
  std::string major_row = "ERR: [G_MAJOR]     " + std::to_string(4 * text_w * 35 + 96);
  bool seen = false;
  // The shortage column is not computed here; any multiple of 32 is accepted, while the required
  // and allocated columns must match exactly.
  for (int d = 0; d < 1000000 && !seen; d += 32) {
    char line[120];
    snprintf(line, sizeof line, "ERR: [G_MAJOR]     %8d      %8d  %8d            ", 4 * text_w * 35 + 96, staging + 96,
             d);
    seen = drv_printed(line);
  }
  EXPECT_TRUE(seen) << "the staging requirement against the major area's size";
  EXPECT_EQ(shape.r, -1);
  EXPECT_TRUE(drv_printed("ERR: unsupported GUI type 8000 in gblend_draw"));
  for (const drawn* d : {&too_small, &no_staging, &shape, &past_table})
    EXPECT_EQ(d->buf[0], nullptr) << "no frame written";
  EXPECT_EQ(too_many, -1) << "the table holds nine areas";
  EXPECT_EQ(past_table.r, -1);
  EXPECT_EQ(config_short, -1);
  EXPECT_EQ(drv_count_printed("ERR: ------ Gblend_Set_Max_Size Shortage Report ------"), 2)
      << "once for the staging room, once for the second area";
  EXPECT_EQ(no_pool_grow, -1);
  EXPECT_TRUE(drv_printed("(G-Blending Buffer) cannot allocate 200001920 bytes"));
  EXPECT_EQ(no_pool_config, -1) << "no half pool is kept";
}

// The fields a and b are the upper two samples of a block, c and d the lower two.
TEST(Gblend, TwoByTwoBlocksPackByTheirRules) {
  struct block_case {
    uint8_t a, b, c, d, want;
  };
  // 128 is neutral chroma. A pair of 128s gives way to the other pair, so 128, 128, 90, 90 yields
  // 90 and not the mean 109; two coloured pairs are averaged, as 60 and 90 to 75. The last case is
  // 11 / 4 = 2.75, cut to 2.
  const block_case cases[] = {
      {128, 128, 90, 90, 90}, {10, 20, 30, 40, 25},                           // the two named blocks
      {50, 50, 50, 7, 50},    {50, 50, 7, 50, 50},                            // 1: a = b and c or d
      {50, 7, 50, 50, 50},                                                    // 2: a = c = d
      {7, 50, 50, 50, 50},                                                    // 3: b = c = d
      {90, 90, 128, 128, 90}, {60, 60, 90, 90, 75},                           // 4: two equal rows
      {128, 90, 90, 128, 90}, {90, 128, 128, 90, 90}, {60, 90, 90, 60, 75},   // 4: two equal diagonals
      {128, 90, 128, 90, 90}, {90, 128, 90, 128, 90}, {60, 90, 60, 90, 75},   // 5: two equal columns
      {1, 2, 3, 5, 2},                                                        // 6: the mean, down
  };
  for (const block_case& c : cases)
    EXPECT_EQ(gblend_block_value(c.a, c.b, c.c, c.d), c.want)
        << int(c.a) << " " << int(c.b) << " " << int(c.c) << " " << int(c.d);
}

// A one-pixel stroke of colour (U 200, V 60) on the neutral background, across and down, packed in
// both layouts from planes of the test's (the resized path reads the frame's Y and alpha buffers).
TEST(Gblend, OnePixelStrokesKeepTheirColourInThePackedChroma) {
  constexpr uint32_t W = 8, H = 8;
  for (uint32_t layout : {0u, 1u}) {
    SCOPED_TRACE(layout);
    std::vector<uint8_t> u(W * H, 128), v(W * H, 128), uv(W * H, 0);
    // Both strokes carry the same colour, so the pixel where they cross needs no special case.
    for (uint32_t x = 0; x < W; x++) u[2 * W + x] = 200, v[2 * W + x] = 60;   // row 2
    for (uint32_t y = 0; y < H; y++) u[y * W + 5] = 200, v[y * W + 5] = 60;   // column 5
    gb_area_t a{};
    // The chroma layout sits in the config word from bit 24 up: 0 packs 2 x 2 blocks, 1 keeps
    // every row.
    a.config = layout << 24;
    // For this call the Y buffer holds the U plane and the alpha buffer the V plane; the packed
    // result goes to uv.
    a.y[0] = u.data(), a.alpha[0] = v.data(), a.uv[0] = uv.data();
    gblend_pack_chroma(&a, 0, W, H, W, true);
    if (layout == 1) {
      // In layout 1 even columns take U and odd columns V, each from its own column. The stroke in
      // column 5 therefore gives V 60 there, while column 4 keeps U 128.
      for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) EXPECT_EQ(uv[y * W + x], (x % 2 ? v : u)[y * W + x]) << x << "," << y;
      continue;
    }
    for (uint32_t j = 0; j < H / 2; j++)
      for (uint32_t i = 0; i < W / 2; i++) {
        // Row 2 falls in block row 1 and column 5 in block column 2. A block there holds 128
        // beside 200 and must still come out as 200, not as the mean 164.
        bool stroke = j == 1 || i == 2;
        EXPECT_EQ(uv[j * W + 2 * i], stroke ? 200 : 128) << i << "," << j;
        EXPECT_EQ(uv[j * W + 2 * i + 1], stroke ? 60 : 128) << i << "," << j;
      }
  }
}

namespace {

// A plane of the test's: w x h samples.
struct plane {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;
  // No bounds check: callers keep x below w and y below h. The cast makes the index arithmetic
  // size_t wide.
  uint8_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * w + x]; }
};

// The staging planes the Part's rule gives a bitmap drawn at its natural size: the background where
// no pixel is written (outside the bitmap, or its key colour), else the pixel's palette Y, U, V and
// the drawn alpha.
struct bitmap_planes {
  plane y, u, v, a;
};
// What the row callback needs, passed through its untyped context pointer. It borrows the output
// planes and the palette, so both must outlive the walk over the rows.
struct bmp_ctx {
  bitmap_planes* out;
  const uint8_t* ycc;
  bool keyed;
  uint8_t key;
  uint32_t bw;
};
// Writes one bitmap row over the prepared background, clipped to the planes, because the bitmap
// may be larger than the object it is drawn for.
void bmp_row(void* ctx, int row, const uint8_t* px) {
  auto* c = static_cast<bmp_ctx*>(ctx);
  bitmap_planes& o = *c->out;
  if (uint32_t(row) >= o.y.h) return;
  for (uint32_t x = 0; x < c->bw && x < o.y.w; x++) {
    // Skipping a key pixel leaves the background colour and alpha 0 that were filled in
    // beforehand.
    if (c->keyed && px[x] == c->key) continue;
    size_t at = size_t(row) * o.y.w + x;
    // The palette holds three bytes an index in the order Y, U, V, so index 7 is read from bytes
    // 21, 22 and 23.
    o.y.px[at] = c->ycc[3 * px[x]], o.u.px[at] = c->ycc[3 * px[x] + 1], o.v.px[at] = c->ycc[3 * px[x] + 2];
    o.a.px[at] = 255;
  }
}
// Fills the planes with palette index 0 and alpha 0 first, then lays the bitmap's rows over them.
// A bitmap that does not parse gives the bare background, which the caller's check for drawn
// pixels catches.
bitmap_planes expected_staging(const uint8_t* bmp, uint32_t w, uint32_t h, const uint8_t* ycc) {
  bitmap_planes o;
  for (plane* p : {&o.y, &o.u, &o.v, &o.a}) p->w = w, p->h = h;
  o.y.px.assign(w * h, ycc[0]);
  o.u.px.assign(w * h, ycc[1]);
  o.v.px.assign(w * h, ycc[2]);
  o.a.px.assign(w * h, 0);
  gobj_bmp_info info;
  if (!gobj_bmp_parse(bmp, 0xffffffffu, &info)) return o;
  bmp_ctx c{&o, ycc, (info.flags & 0x10) != 0, info.key, info.w};
  gobj_bmp_rows(info, bmp_row, &c);
  return o;
}
// Method 2 of the picture resize: each source column and row repeated by the system's counts.
plane resized(const plane& s, uint32_t w, uint32_t h) {
  std::vector<int32_t> mx(s.w), my(s.h);
  // Fills one repeat count for each source column and row. Counts of 2 and 1 over samples A and B
  // give A A B; a count of 0 drops the sample.
  mw_scale_map(int32_t(s.w), int32_t(w), int32_t(s.h), int32_t(h), mx.data(), my.data());
  plane o;
  o.w = w, o.h = h;
  o.px.assign(w * h, 0);
  // Runs on across source rows, so each repeated row lands directly below the one before; the
  // limits on oy and ox cut off whatever would pass the target size.
  uint32_t oy = 0;
  for (uint32_t sy = 0; sy < s.h; sy++)
    for (int32_t ry = 0; ry < my[sy] && oy < h; ry++, oy++) {
      uint32_t ox = 0;
      for (uint32_t sx = 0; sx < s.w; sx++)
        for (int32_t rx = 0; rx < mx[sx] && ox < w; rx++, ox++) o.px[oy * w + ox] = s.at(sx, sy);
    }
  return o;
}

// A frame's plane (pitch pw) against the expected samples over its size and the fill beyond.
int mismatches(const uint8_t* f, uint32_t pw, uint32_t ph, const plane& want, uint8_t fill) {
  // Walks the whole padded frame, so stray pixels in the padding count as errors too.
  int bad = 0;
  for (uint32_t y = 0; y < ph; y++)
    for (uint32_t x = 0; x < pw; x++) bad += f[y * pw + x] != (x < want.w && y < want.h ? want.at(x, y) : fill);
  return bad;
}
// The packed 2 x 2 chroma of U and V (W x H) against the frame's chroma plane, the fill beyond.
int chroma_mismatches(const uint8_t* f, uint32_t pw, uint32_t ph, const plane& u, const plane& v, uint8_t fu,
                      uint8_t fv) {
  int bad = 0;
  for (uint32_t j = 0; j < ph; j++)
    for (uint32_t i = 0; 2 * i + 1 < pw; i++) {
      // A block counts as inside only when its right column and lower row exist. With a width of
      // 5, block 2 would need column 5, so it is expected to hold the fill.
      bool in = 2 * i + 1 < u.w && 2 * j + 1 < u.h;
      auto blk = [&](const plane& p) {
        return gblend_block_value(p.at(2 * i, 2 * j), p.at(2 * i + 1, 2 * j), p.at(2 * i, 2 * j + 1),
                                  p.at(2 * i + 1, 2 * j + 1));
      };
      // U goes to the even byte and V to the odd one, so a chroma row is as long as a Y row, with
      // half as many rows.
      bad += f[j * pw + 2 * i] != (in ? blk(u) : fu);
      bad += f[j * pw + 2 * i + 1] != (in ? blk(v) : fv);
    }
  return bad;
}

}   // namespace

TEST(Gblend, ABitmapsPlanesPlainAndResizedFollowItsPixelsThePaletteAndTheResizeRule) {
  drawn plain, big;
  std::vector<uint8_t> f_plain[3], f_big[3];
  std::vector<uint8_t> ycc(768), bmp;
  uint32_t nw = 0, nh = 0;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        boot_panel();
        QMP_gobj_grow_gblend(2000000);
        // Two areas, so that the plain and the resized frame exist side by side.
        gblend_entry list[9] = {{STAMP_CONFIG, 600000}, {STAMP_CONFIG, 600000}};
        configure(2, list);
        // Copied out because the comparison happens after the run; 256 entries of three bytes.
        memcpy(ycc.data(), gobj_services.palette(0), 768);
        const gobj_t* o = gobj_object(1, LOGO);
        nw = o->w, nh = o->h;
        const uint8_t* b = gobj_load_one_bmp_rom(1, o->content);
        gobj_bmp_info info;
        // Copies from the header through the end of the pixel data, so the bitmap can be parsed
        // again from the copy.
        if (b && gobj_bmp_parse(b, 0xffffffffu, &info)) bmp.assign(b, info.data + info.data_size);
        plain = draw(0, LOGO, 1);
        big = draw(1, LOGO, 1, 3 * nw, nh + nh / 2, 1);
        // The frames lie in the service's pool, so they are copied before the run ends, and only
        // when the draw succeeded and set the pointers.
        for (int k = 0; k < 3; k++) {
          if (plain.r == 0) f_plain[k].assign(plain.buf[k], plain.buf[k] + plain.size[0] * plain.size[1]);
          if (big.r == 0) f_big[k].assign(big.buf[k], big.buf[k] + big.size[0] * big.size[1]);
        }
      },
      true));
  ASSERT_EQ(plain.r, 0);
  ASSERT_EQ(big.r, 0);
  ASSERT_FALSE(bmp.empty());
  bitmap_planes s = expected_staging(bmp.data(), nw, nh, ycc.data());
  // These two checks keep the comparison meaningful: the bitmap must have both drawn pixels and
  // pixels left out, or an empty frame or ignored key could pass.
  ASSERT_NE(s.a.px, std::vector<uint8_t>(nw * nh, 0)) << "the bitmap draws something";
  ASSERT_NE(s.a.px, std::vector<uint8_t>(nw * nh, 255)) << "and keeps its key colour's pixels out";
  EXPECT_EQ(plain.size[0], 64u);
  EXPECT_EQ(plain.size[1], 32u);
  uint32_t pw = plain.size[0], ph = plain.size[1];
  EXPECT_EQ(mismatches(f_plain[0].data(), pw, ph, s.y, ycc[0]), 0);
  EXPECT_EQ(mismatches(f_plain[2].data(), pw, ph, s.a, 0), 0);
  EXPECT_EQ(chroma_mismatches(f_plain[1].data(), pw, ph / 2, s.u, s.v, ycc[1], ycc[2]), 0);
  uint32_t fw = 3 * nw, fh = nh + nh / 2;
  // Sizes are padded up to the next multiple of 32: 96 stays 96, while 97 becomes 128.
  EXPECT_EQ(big.size[0], (fw + 31) / 32 * 32);
  EXPECT_EQ(big.size[1], (fh + 31) / 32 * 32);
  pw = big.size[0], ph = big.size[1];
  // The frame must equal the staging plane resized by repetition; blended samples at the edges
  // would count as mismatches.
  EXPECT_EQ(mismatches(f_big[0].data(), pw, ph, resized(s.y, fw, fh), ycc[0]), 0);
  EXPECT_EQ(mismatches(f_big[2].data(), pw, ph, resized(s.a, fw, fh), 0), 0);
  EXPECT_EQ(chroma_mismatches(f_big[1].data(), pw, ph / 2, resized(s.u, fw, fh), resized(s.v, fw, fh), ycc[1], ycc[2]),
            0);
}

TEST(Gblend, ATextsPlanesHoldItsBodyAndEdgeColoursWhereItIsDrawn) {
  drawn d;
  std::vector<uint8_t> f[3], ycc(768);
  int text_w = 0;
  uint16_t colour = 0;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        boot_panel();
        widen_date_object();
        // A fixed text, set before the width is measured and the frame drawn, keeps both in step.
        QMP_gobj_set_string(0, 653, p(u"2013/01/31 10:20:00"));
        QMP_gobj_grow_gblend(2000000);
        gblend_entry list[9] = {{STAMP_CONFIG, 600000}};
        configure(1, list);
        memcpy(ycc.data(), gobj_services.palette(0), 768);
        colour = gobj_object(1, DATE)->colour;
        text_w = QMP_gobj_text_width(653, 35);
        d = draw(0, DATE, 35);
        for (int k = 0; k < 3 && d.r == 0; k++) f[k].assign(d.buf[k], d.buf[k] + d.size[0] * d.size[1]);
      },
      true));
  ASSERT_EQ(d.r, 0);
  uint32_t pw = d.size[0], ph = d.size[1];
  EXPECT_EQ(pw, uint32_t(text_w + 31) / 32 * 32);
  EXPECT_EQ(ph, 64u);
  // The object's colour word holds two palette indexes, the body in the low byte and the edge in
  // the high byte.
  uint8_t body = uint8_t(colour), edge = uint8_t(colour >> 8);
  int body_px = 0, outside = 0, wrong = 0;
  for (uint32_t y = 0; y < ph; y++)
    for (uint32_t x = 0; x < pw; x++) {
      uint8_t a = f[2][y * pw + x], yy = f[0][y * pw + x];
      // Beyond the measured width or the 35 rows of the font there is padding, which must be
      // transparent and in the background's Y.
      if (x >= uint32_t(text_w) || y >= 35) outside += a != 0 || yy != ycc[0];
      if (a == 255) {
        body_px += yy == ycc[3 * body];
        // Alpha must be 255 or 0 with nothing between: a drawn pixel has the body's or the edge's
        // Y, and any other alpha than 0 counts as wrong in the branch below.
        wrong += yy != ycc[3 * body] && yy != ycc[3 * edge];
      } else {
        wrong += a != 0 || yy != ycc[0];
      }
    }
  EXPECT_GT(body_px, 500) << "the glyph bodies";
  EXPECT_EQ(wrong, 0) << "drawn pixels hold the body or edge Y, the rest the background";
  EXPECT_EQ(outside, 0) << "nothing beyond the text's natural size";
  // Chroma pairs of all-body blocks carry the body's U and V.
  int body_blocks = 0;
  for (uint32_t j = 0; j < ph / 2; j++)
    for (uint32_t i = 0; 2 * i + 1 < pw; i++) {
      bool all = true;
      // k runs through the four pixels of the block, k / 2 choosing the row and k % 2 the column.
      for (uint32_t k = 0; k < 4; k++) all = all && f[0][(2 * j + k / 2) * pw + 2 * i + k % 2] == ycc[3 * body];
      // Mixed blocks are skipped because their chroma follows the packing rules. If body and edge
      // shared one Y, the plane could not tell them apart, so no block would count.
      if (!all || ycc[3 * body] == ycc[3 * edge]) continue;
      body_blocks++;
      EXPECT_EQ(f[1][j * pw + 2 * i], ycc[3 * body + 1]);
      EXPECT_EQ(f[1][j * pw + 2 * i + 1], ycc[3 * body + 2]);
    }
  // Makes sure the loop really compared blocks; without it, a text with no solid block would pass
  // unchecked.
  EXPECT_GT(body_blocks, 20);
}
