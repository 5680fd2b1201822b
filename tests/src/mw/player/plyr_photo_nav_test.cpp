// The photo player's navigation overlay on plain frames: the lines, the frames and the paste stay
// inside the frame they go into (its pitch and the rows below it are left as they were), the chroma
// takes U at even and V at odd places with a row for each two luma rows; the two rectangles by a
// table of zooms, centres and rotation codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "src/mw/player/plyr_photo_nav.h"

namespace {

constexpr uint8_t OUTSIDE = 0xEE, YUV[3] = {200, 30, 220};

// A w x h frame at a wider pitch in a buffer with spare rows below both planes, all OUTSIDE at first
// and the frame itself 0.
struct buffer {
  uint32_t w, h, pitch = 24, spare = 4;
  std::vector<uint8_t> y, uv;
  buffer(uint32_t width, uint32_t height)
      : w(width),
        h(height),
        y(size_t{pitch} * (height + spare), OUTSIDE),
        uv(size_t{pitch} * (height / 2 + spare), OUTSIDE) {
    for (uint32_t r = 0; r < h; r++)
      for (uint32_t x = 0; x < w; x++) y[r * pitch + x] = 0;
    for (uint32_t r = 0; r < h / 2; r++)
      for (uint32_t x = 0; x < w; x++) uv[r * pitch + x] = 0;
  }
  plyr_nav_frame frame() { return {y.data(), uv.data(), pitch, w, h}; }
  // Every byte outside the frame is still OUTSIDE.
  bool untouched_outside() const {
    for (size_t i = 0; i < y.size(); i++)
      if ((i % pitch >= w || i / pitch >= h) && y[i] != OUTSIDE) return false;
    for (size_t i = 0; i < uv.size(); i++)
      if ((i % pitch >= w || i / pitch >= h / 2) && uv[i] != OUTSIDE) return false;
    return true;
  }
  int luma_set() const {
    int n = 0;
    for (uint8_t v : y) n += v == YUV[0];
    return n;
  }
};

TEST(PlyrPhotoNav, LinesAndFramesAreClippedToTheFrameWithTheChromaInItsColumns) {
  struct line_case {
    const char* what;
    int32_t t, x0, y0, x1, y1;
    int luma;   // luma bytes set inside the 16 x 8 frame
  } cases[] = {
      {"horizontal inside", 2, 2, 2, 10, 2, 16},
      {"horizontal past the right edge and the bottom", 4, 10, 6, 30, 6, 12},
      {"vertical past the bottom", 2, 14, 4, 14, 40, 8},
      {"vertical past the right edge", 4, 15, 0, 15, 4, 4},
      {"wholly below the frame", 2, 0, 9, 16, 9, 0},
      {"left of the frame", 2, -6, 1, -6, 5, 0},
      {"thickness 1 draws one row", 1, 0, 3, 4, 3, 4},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.what);
    buffer b(16, 8);
    plyr_nav_line(b.frame(), static_cast<uint32_t>(c.t), YUV, c.x0, c.y0, c.x1, c.y1);
    EXPECT_TRUE(b.untouched_outside());
    EXPECT_EQ(b.luma_set(), c.luma);
  }
  // The chroma of a horizontal line at odd x 3..8 on luma rows 2-3: chroma row 1, V at odd, U at even.
  buffer b(16, 8);
  plyr_nav_line(b.frame(), 2, YUV, 3, 2, 9, 2);
  for (uint32_t x = 0; x < 16; x++) EXPECT_EQ(b.uv[b.pitch + x], x >= 3 && x < 9 ? YUV[(x & 1) ? 2 : 1] : 0) << x;
  for (uint32_t x = 0; x < 16; x++) EXPECT_EQ(b.uv[x], 0) << x;
  // A frame placed partly past the frame (the doubled overlay offset): its inside lines only.
  buffer f(16, 8);
  const int32_t rect[4] = {10, 4, 12, 8};
  plyr_nav_frame_rect(f.frame(), 2, YUV, rect);
  EXPECT_TRUE(f.untouched_outside());
  EXPECT_EQ(f.luma_set(), 2 * 4 + 2 * 6 - 4);   // the left line's 4 rows, the top line's 6 columns
}

TEST(PlyrPhotoNav, ThePasteKeepsToBothFrames) {
  struct paste_case {
    const char* what;
    int32_t sx, sy, dx, dy, w, rows;
    int copied;   // luma bytes copied
  } cases[] = {
      {"inside", 0, 0, 2, 2, 8, 4, 32},
      {"past the right edge and the bottom", 0, 0, 12, 4, 8, 8, 16},
      {"from past the source's edge", 4, 4, 0, 0, 8, 8, 16},
      {"wholly outside", 0, 0, 16, 0, 8, 8, 0},
  };
  for (const paste_case& c : cases) {
    SCOPED_TRACE(c.what);
    buffer src(8, 8), dst(16, 8);
    for (uint32_t r = 0; r < 8; r++)
      for (uint32_t x = 0; x < 8; x++) src.y[r * src.pitch + x] = YUV[0];
    for (uint32_t r = 0; r < 4; r++)
      for (uint32_t x = 0; x < 8; x++) src.uv[r * src.pitch + x] = YUV[1];
    plyr_nav_paste(src.frame(), c.sx, c.sy, dst.frame(), c.dx, c.dy, c.w, c.rows);
    EXPECT_TRUE(dst.untouched_outside());
    EXPECT_EQ(dst.luma_set(), c.copied);
  }
}

TEST(PlyrPhotoNav, TheVisibleRectangleLiesInTheWholeOneWhereTheZoomLooks) {
  // A 1280 x 720 picture fitted into 320 x 180, its thumbnail 160 x 90 at (0, 16); at zoom 200 the
  // rescale's factors are twice 1/4 and the output the panel's 320 x 240 (k 1: no trim).
  struct rect_case {
    const char* what;
    uint8_t rotation;
    int32_t zoom, cx, cy;
    int32_t want[8];
  } cases[] = {
      {"zoom 100: the whole", 0, 100, 640, 360, {0, 16, 160, 90, 0, 16, 160, 90}},
      {"zoom 200 about the middle", 0, 200, 640, 360, {0, 16, 160, 90, 40, 31, 80, 60}},
      {"moved right", 0, 200, 900, 360, {0, 16, 160, 90, 72, 31, 80, 60}},
      {"turned half way: measured from the right and the bottom", 3, 200, 900, 300, {0, 16, 160, 90, 8, 39, 80, 60}},
      {"at the far edge: clamped inside", 0, 200, 1279, 719, {0, 16, 160, 90, 80, 46, 80, 60}},
  };
  for (const rect_case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t factor = c.zoom == 100 ? 0x4000 : 0x8000;
    plyr_nav_geom g{0, 16, 160, 90, c.rotation, c.zoom, factor, factor, 1280, 720, c.cx, c.cy, 320, 240, 1.0f};
    int32_t got[8] = {};
    plyr_nav_rects(g, got);
    EXPECT_EQ(std::vector<int32_t>(got, got + 8), std::vector<int32_t>(c.want, c.want + 8));
  }
  // The trim k shortens the width (the height for a quarter turn).
  int32_t got[8] = {};
  plyr_nav_rects(plyr_nav_geom{1, 16, 160, 90, 0, 100, 0, 0, 1280, 720, 640, 360, 320, 240, 0.5f}, got);
  EXPECT_EQ(std::vector<int32_t>(got, got + 4), (std::vector<int32_t>{0, 16, 80, 90}));
  plyr_nav_rects(plyr_nav_geom{0, 16, 160, 90, 1, 100, 0, 0, 720, 1280, 640, 360, 320, 240, 0.5f}, got);
  EXPECT_EQ(std::vector<int32_t>(got, got + 4), (std::vector<int32_t>{0, 16, 160, 45}));
}

}   // namespace
