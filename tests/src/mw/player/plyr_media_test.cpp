// What the pipes share of the media interface, by tables: a name's media kind by its extension, the
// fitting of a picture into a display window (bands, crops, the rounding of rotated pictures) and
// the colour-space words the DSP's set-up takes.
#include <gtest/gtest.h>

#include <iterator>

#include "src/mw/player/plyr.h"

namespace {

TEST(PlyrMedia, TheKindOfANameIsItsExtensions) {
  struct kind_case {
    const char16_t* name;
    int kind;
  };
  const kind_case cases[] = {
      {u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", PLYR_KIND_MOVIE},
      {u"a.mov", PLYR_KIND_MOVIE},
      {u"clip.m2ts", PLYR_KIND_MOVIE},
      {u"x.Avi", PLYR_KIND_MOVIE},
      {u"photo.jpg", PLYR_KIND_IMAGE},
      {u"song.mp3", PLYR_KIND_SOUND},
      {u"voice.WAV", PLYR_KIND_SOUND},
      {u"list.pls", PLYR_KIND_PLIST},
      {u"list.MPL", PLYR_KIND_PLIST},
      {u"side.thm", PLYR_KIND_OTHER},
      {u"no extension", PLYR_KIND_OTHER},
      {u"dir.d\\name", PLYR_KIND_OTHER},
      // One a prefix of the other counts as equal: the first entry it meets.
      {u"a.mp", PLYR_KIND_MOVIE},
      {u"a.jp", PLYR_KIND_IMAGE},
      {u"a.jpeg", PLYR_KIND_OTHER},
      {u"a.ac", PLYR_KIND_SOUND},
  };
  for (const kind_case& c : cases) {
    std::u16string n(c.name);
    EXPECT_EQ(plyr_media_kind_by_ext(c.name), c.kind) << std::string(n.begin(), n.end());
  }
  EXPECT_EQ(plyr_media_kind_by_ext(nullptr), PLYR_KIND_OTHER);
}

// A 16:9 picture in a 4:3 window is letterboxed with equal bands, a 4:3 one in a 16:9 window gets
// equal side bands, equal ratios fill the window; a filling picture is made wider (slow clock) or
// scaled by the DSP (fast clock); a rotated picture's sizes go to multiples of 16.
TEST(PlyrMedia, APictureFitsItsWindowWithEqualBands) {
  struct fit_case {
    const char* name;
    plyr_fit_t in;
    uint32_t rotation;
    bool fill;
    uint32_t mhz;
    uint16_t w, h, x, y;
    uint32_t scale;
  };
  const fit_case cases[] = {
      {"16:9 in 4:3", {1, 2, 1, 1280, 720, 320, 240, 0, 0, 0, 0}, 0, false, 216, 320, 180, 0, 30, 0x100},
      {"16:9 in 4:3 at 720x480", {1, 2, 1, 1280, 720, 720, 480, 0, 0, 0, 0}, 0, false, 216, 720, 360, 0, 60, 0x100},
      {"4:3 in 16:9", {1, 1, 2, 640, 480, 1920, 1080, 0, 0, 0, 0}, 0, false, 216, 1440, 1080, 240, 0, 0x100},
      {"equal ratios", {1, 1, 1, 640, 480, 320, 240, 0, 0, 0, 0}, 0, false, 216, 320, 240, 0, 0, 0x100},
      {"no picture code", {1, 0, 2, 640, 480, 1920, 1080, 0, 0, 0, 0}, 0, false, 216, 1920, 1080, 0, 0, 0x100},
      {"from the sizes", {1, 3, 3, 1280, 720, 320, 240, 0, 0, 0, 0}, 0, false, 216, 320, 180, 0, 30, 0x100},
      {"filled, fast clock", {0, 2, 1, 1280, 720, 320, 240, 0, 0, 0, 0}, 0, true, 216, 320, 240, 0, 0, 0x155},
      {"filled, slow clock", {0, 2, 1, 1280, 720, 320, 240, 0, 0, 0, 0}, 0, true, 144, 432, 240, 0, 0, 0x100},
      {"fill refused by the crop flag",
       {1, 2, 1, 1280, 720, 320, 240, 0, 0, 0, 0},
       0,
       true,
       216,
       320,
       180,
       0,
       30,
       0x100},
      // 320 x 0.5625 = 180, to the nearest multiple of 16.
      {"rotated 4:3 in 4:3",
       {1, 1, 1, 640, 480, 320, 240, 0, 0, 0, 0},
       PLYR_ROTATE_90,
       false,
       216,
       176,
       240,
       72,
       0,
       0x100},
      {"odd band height", {1, 3, 1, 1000, 561, 320, 240, 0, 0, 0, 0}, 0, false, 216, 320, 180, 0, 30, 0x100},
  };
  for (const fit_case& c : cases) {
    SCOPED_TRACE(c.name);
    plyr_fit_t f = c.in;
    uint32_t scale = 0;
    EXPECT_EQ(plyr_fit_window(&f, c.rotation, false, c.fill, &scale, c.mhz), 0);
    EXPECT_EQ(f.out_w, c.w);
    EXPECT_EQ(f.out_h, c.h);
    EXPECT_EQ(f.out_x, c.x);
    EXPECT_EQ(f.out_y, c.y);
    EXPECT_EQ(scale, c.scale);
    if (c.y) {
      EXPECT_EQ(c.in.win_h - f.out_h - f.out_y, f.out_y) << "bands of one height";
    }
    if (c.x) {
      EXPECT_EQ(c.in.win_w - f.out_w - f.out_x, f.out_x) << "bands of one width";
    }
  }
}

// The nine coefficients, the Y offset and the U and V offsets as the set-up's little-endian words:
// a negative value plus 0x2000, 0x800 or 0x200.
TEST(PlyrMedia, TheColourSetUpWordsCarryNegativeValuesWithTheirBias) {
  const int32_t bt601[12] = {0x107, 0x204, 0x64, -0x98, -0x129, 0x1C1, 0x1C1, -0x178, -0x49, 16, 128, -128};
  uint8_t w[24];
  plyr_csc_words(bt601, w);
  auto word = [&](int i) { return static_cast<uint16_t>(w[2 * i] | w[2 * i + 1] << 8); };
  const uint16_t want[12] = {0x107,          0x204,         0x64, 0x2000 - 0x98, 0x2000 - 0x129, 0x1C1, 0x1C1,
                             0x2000 - 0x178, 0x2000 - 0x49, 16,   128,           0x200 - 128};
  for (int i = 0; i < 12; i++) EXPECT_EQ(word(i), want[i]) << i;
  const int32_t extremes[12] = {-1, 0xFFF, -0x1000, 0, 0, 0, 0, 0, 0, -1, -1, 0x1FF};
  plyr_csc_words(extremes, w);
  EXPECT_EQ(word(0), 0x1FFF);
  EXPECT_EQ(word(1), 0xFFF);
  EXPECT_EQ(word(2), 0x1000);
  EXPECT_EQ(word(9), 0x7FF);
  EXPECT_EQ(word(10), 0x1FF);
  EXPECT_EQ(word(11), 0x1FF);
}

}   // namespace
