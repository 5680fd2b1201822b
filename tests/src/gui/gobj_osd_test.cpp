// The software scaler and rotation on buffers of the test's: the repeat tables by a table of sizes
// (each sums to its target, 320 to 480 repeating every even column), the fast path's period routines
// (320 to 480 repeating the second column of each pair), a rotated scale against the rotation rule
// pixel by pixel, the rotation offsets by position mode, and the rectangle copy's widening to whole
// words.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_osd.h"

namespace {

struct plane {
  int w, h;
  std::vector<uint8_t> px;
  plane(int ch, int w_, int h_, uint8_t fill = 0) : w(w_), h(h_), px(size_t(w_) * h_, fill) {
    gobj_osd_attach(ch, px.data(), uint32_t(w), uint32_t(h), uint32_t(w));
  }
  uint8_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

void fresh() {
  gobj_layer_reset();
  gobj_config = {1, -1, 1, 0, 255, 1, 0, 0};
  gobj_services = {};
}

int sum(const uint8_t* c, int n) {
  int s = 0;
  for (int i = 0; i < n; i++) s += c[i];
  return s;
}

TEST(GobjScale, RepeatTablesSumToTheTargetAndRepeatEvenColumnsFor320To480) {
  struct size_case {
    int s, t;
  };
  // Among them sizes whose period list alone misses the target (480 to 272, 2 to 54, 16 to 1920).
  const size_case cases[] = {{320, 480}, {640, 320},  {640, 720}, {720, 640},   {320, 450}, {640, 200},
                             {300, 450}, {1920, 320}, {16, 1920}, {1440, 1439}, {5, 3},     {640, 480},
                             {480, 640}, {1, 9},      {480, 272}, {2, 54},      {1920, 7},  {480, 201}};
  static uint8_t cols[GOBJ_SCALE_COLS], rows[GOBJ_SCALE_ROWS];
  for (const size_case& c : cases) {
    gobj_scale_tables(c.s, 100, c.t, 100, cols, rows, nullptr);
    EXPECT_EQ(sum(cols, c.s), c.t) << c.s << " -> " << c.t;
    // Growing drops no column; shrinking repeats none.
    for (int i = 0; i < c.s; i++) {
      ASSERT_TRUE(c.t >= c.s ? cols[i] >= 1 : cols[i] <= 1) << c.s << " -> " << c.t << " at " << i;
    }
  }
  int same = -1;
  gobj_scale_tables(320, 240, 480, 240, cols, rows, &same);
  EXPECT_EQ(same, 0);
  for (int i = 0; i < 320; i++) ASSERT_EQ(cols[i], i % 2 == 0 ? 2 : 1) << i;
  for (int i = 0; i < 240; i++) ASSERT_EQ(rows[i], 1) << i;
  gobj_scale_tables(64, 48, 64, 96, cols, rows, &same);
  EXPECT_EQ(same, 1) << "only the rows change";
  gobj_scale_tables(64, 48, 64, 48, cols, rows, &same);
  EXPECT_EQ(same, 2);
  EXPECT_EQ(sum(cols, 64), 64);
}

TEST(GobjScale, BothPathsScale320To480ColumnsAsTheirRulesSay) {
  fresh();
  plane src(2, 320, 4), dst(0, 480, 4, 0xee);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 320; x++) src.px[size_t(y) * 320 + x] = uint8_t(x % 200 + y);
  uint8_t period[8];
  EXPECT_EQ(gobj_scale_period(320, 480, period), 2);
  EXPECT_EQ(period[0], 1);
  EXPECT_EQ(period[1], 2);
  // The fast path (mode 0, no rotation): the second column of every pair is repeated.
  int x, y, w, h;
  w = h = 0;
  gobj_scale(2, 0, 0, 0, 0, &x, &y, 320, 4, &w, &h);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 4);
  for (int k = 0; k < 160; k++) {
    ASSERT_EQ(dst.at(3 * k, 1), src.at(2 * k, 1)) << k;
    ASSERT_EQ(dst.at(3 * k + 1, 1), src.at(2 * k + 1, 1)) << k;
    ASSERT_EQ(dst.at(3 * k + 2, 1), src.at(2 * k + 1, 1)) << k;
  }
  // The repeat tables (mode 1, the target size given): every even column is repeated.
  std::fill(dst.px.begin(), dst.px.end(), 0xee);
  w = 480, h = 4;
  gobj_scale(2, 0, 1, 0, 0, &x, &y, 320, 4, &w, &h);
  EXPECT_EQ(w, 480);
  for (int k = 0; k < 160; k++) {
    ASSERT_EQ(dst.at(3 * k, 2), src.at(2 * k, 2)) << k;
    ASSERT_EQ(dst.at(3 * k + 1, 2), src.at(2 * k, 2)) << k;
    ASSERT_EQ(dst.at(3 * k + 2, 2), src.at(2 * k + 1, 2)) << k;
  }
  // Equal sizes copy; a changed rectangle is widened to whole periods and lands where they say.
  plane same(0, 320, 4, 0xee);
  w = h = 0;
  gobj_scale(2, 0, 0, 10, 1, &x, &y, 5, 2, &w, &h);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(w, 5);
  for (int c = 0; c < 320; c++) ASSERT_EQ(same.at(c, 1), c >= 10 && c < 15 ? src.at(c, 1) : 0xee) << c;
  plane third(0, 480, 4, 0xee);
  gobj_scale(2, 0, 0, 11, 0, &x, &y, 4, 4, &w, &h);
  EXPECT_EQ(x, 15) << "from column 10, the period's start";
  EXPECT_EQ(w, 9) << "three whole periods";
}

TEST(GobjScale, TwoToOneAndEveryOtherRatioStayInsideTheTarget) {
  fresh();
  plane src(2, 640, 480);
  for (size_t i = 0; i < src.px.size(); i++) src.px[i] = uint8_t(i * 7 % 251);
  const int targets[][2] = {{320, 240}, {720, 540}, {333, 201}, {1280, 960}};
  for (const auto& t : targets) {
    std::vector<uint8_t> px(size_t(t[0]) * t[1] + 64, 0xee);
    gobj_osd_attach(0, px.data(), uint32_t(t[0]), uint32_t(t[1]), uint32_t(t[0]));
    int x, y, w = 0, h = 0;
    gobj_scale(2, 0, 0, 0, 0, &x, &y, 640, 480, &w, &h);
    EXPECT_EQ(w, t[0]);
    EXPECT_EQ(h, t[1]);
    for (size_t i = size_t(t[0]) * t[1]; i < px.size(); i++) ASSERT_EQ(px[i], 0xee) << "written past the target";
    if (t[0] != 320) continue;
    for (int yy = 0; yy < 240; yy += 37)
      for (int xx = 0; xx < 320; xx += 13) ASSERT_EQ(px[size_t(yy) * 320 + xx], src.at(2 * xx, 2 * yy));
  }
}

TEST(GobjRotate, PointsRectanglesAndAScaleFollowTheRotationRule) {
  fresh();
  struct point_case {
    int rot, x, y, rx, ry, result;
  };
  const point_case points[] = {{0, 10, 20, 10, 20, 0},    {90, 10, 20, -20, 10, 0},  {180, 10, 20, -10, -20, 0},
                               {270, 10, 20, 20, -10, 0}, {450, 10, 20, -20, 10, 0}, {45, 10, 20, 10, 20, -1}};
  for (const point_case& c : points) {
    gobj_vout_of(0)->rotation = c.rot;
    int rx, ry;
    EXPECT_EQ(gobj_rotate_point(c.x, c.y, &rx, &ry, 0), c.result) << c.rot;
    EXPECT_EQ(rx, c.rx) << c.rot;
    EXPECT_EQ(ry, c.ry) << c.rot;
  }
  // A 4 x 3 picture at 90 degrees, offsets (w, 0): target pixel (tx, ty) of the 3 x 4 scale lands at
  // (w - 1 - ty, tx).
  plane src(2, 4, 3), dst(0, 4, 3, 0xee);
  for (int i = 0; i < 12; i++) src.px[size_t(i)] = uint8_t(i + 1);
  gobj_vout_of(0)->rotation = 90;
  gobj_rotate_layout(0, 7, 0, 0);
  EXPECT_EQ(gobj_vout_of(0)->rot_x, 4);
  EXPECT_EQ(gobj_vout_of(0)->rot_y, 0);
  int x, y, w = 0, h = 0;
  gobj_scale(2, 0, 0, 0, 0, &x, &y, 4, 3, &w, &h);
  EXPECT_EQ(w, 3) << "the OSD's width and height swap";
  EXPECT_EQ(h, 4);
  static uint8_t cols[GOBJ_SCALE_COLS], rows[GOBJ_SCALE_ROWS];
  gobj_scale_tables(4, 3, 3, 4, cols, rows, nullptr);
  std::vector<uint8_t> want(12, 0xee);
  for (int sy = 0, ty = 0; sy < 3; sy++)
    for (int r = 0; r < rows[sy]; r++, ty++)
      for (int sx = 0, tx = 0; sx < 4; sx++)
        for (int c = 0; c < cols[sx]; c++, tx++) want[size_t(tx) * 4 + (3 - ty)] = src.at(sx, sy);
  EXPECT_EQ(dst.px, want);
  gobj_rect r{0, 0, 2, 3}, out;
  gobj_rotate_rect(r, &out, 0);
  EXPECT_EQ(out.x0, 0);
  EXPECT_EQ(out.x1, 3);
  EXPECT_EQ(out.y0, 0);
  EXPECT_EQ(out.y1, 2);
  // An address outside the buffer is clamped to its edge.
  EXPECT_EQ(gobj_pixel_ptr(0, 100, 0, 0), &dst.px[0]);
  EXPECT_EQ(gobj_pixel_ptr(100, -100, 0, 0), &dst.px[size_t(2) * 4 + 3]);
}

// The output for the rotation offsets: 320 x 240 at zoom 1.
void fake_output(int, uint32_t* w, uint32_t* h, uint32_t* hz, uint32_t* vz) { *w = 320, *h = 240, *hz = *vz = 1; }

TEST(GobjRotate, OffsetsByPositionMode) {
  fresh();
  gobj_services.output = fake_output;
  plane osd(0, 200, 100);   // w 200, h 100; A = 240, B = 320
  struct mode_case {
    int rot, mode, x, y;
  };
  const mode_case cases[] = {
      {0, 5, 0, 0},       {180, 3, 200, 100}, {90, 1, 240, 0},    {90, 2, 240, -110}, {90, 3, 240, -220},
      {90, 5, 220, -110}, {90, 9, 200, -220}, {270, 1, 0, 320},   {270, 2, 0, 210},   {270, 3, 0, 100},
      {270, 4, -20, 320}, {270, 8, -40, 210}, {270, 9, -40, 100},
  };
  for (const mode_case& c : cases) {
    gobj_vout_of(0)->rotation = c.rot;
    gobj_vout_of(0)->rot_x = gobj_vout_of(0)->rot_y = 7;
    gobj_rotate_layout(0, c.mode, 0, 0);
    EXPECT_EQ(gobj_vout_of(0)->rot_x, c.x) << c.rot << " mode " << c.mode;
    EXPECT_EQ(gobj_vout_of(0)->rot_y, c.y) << c.rot << " mode " << c.mode;
  }
  // Mode 0 keeps the offsets; mode 10 takes the two values given.
  gobj_vout_of(0)->rotation = 90;
  gobj_rotate_layout(0, 0, 0, 0);
  EXPECT_EQ(gobj_vout_of(0)->rot_x, -40);
  gobj_rotate_layout(0, 10, 33, 44);
  EXPECT_EQ(gobj_vout_of(0)->rot_x, 33);
  EXPECT_EQ(gobj_vout_of(0)->rot_y, 44);
}

TEST(GobjOsdCopy, ARectangleIsWidenedToWholeWordsAndStaysInsideBothBuffers) {
  fresh();
  plane a(2, 30, 6), b(3, 30, 6, 0xee);
  for (size_t i = 0; i < a.px.size(); i++) a.px[i] = uint8_t(i);
  gobj_rect r{5, 1, 9, 2};
  gobj_copy_rect(2, 0, 3, 0, &r, -1);
  EXPECT_EQ(r.x0, 4);
  EXPECT_EQ(r.x1, 11);
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 30; x++)
      ASSERT_EQ(b.at(x, y), y >= 1 && y <= 2 && x >= 4 && x <= 11 ? a.at(x, y) : 0xee) << x << "," << y;
  // To a given row, and cut at the buffers' last column and row.
  gobj_rect edge{26, 4, 29, 9};
  gobj_copy_rect(2, 0, 3, 0, &edge, 0);
  EXPECT_EQ(b.at(29, 0), a.at(29, 4));
  EXPECT_EQ(b.at(26, 1), a.at(26, 5));
  EXPECT_EQ(b.at(26, 2), 0xee);
}

}   // namespace
