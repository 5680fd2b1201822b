// What the pipes share of the media interface, by tables: a name's media kind by its extension, the
// fitting of a picture into a display window (bands, crops, the rounding of rotated pictures) and
// the colour-space words the DSP's set-up takes; the strip's move by one clip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "src/mw/player/plyr.h"
#include "src/mw/player/plyr_video.h"
#include "src/mw/player/plyr_qmp.h"
#include "src/mw/player/plyr_thumb.h"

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

// The colour set-up's bytes (the 24 of the DSP command) a channel gets, by output domain and clip
// domain, and with the automatic flag off the words set by 0xC0000215 as they stand.
TEST(PlyrMedia, TheColourDomainsGiveTheirMatricesToTheColourSetUp) {
  const int32_t AUTO[PLYR_CSC_WORDS] = {1, 1024, 0, 0, 0, 1024, 0, 0, 0, 1024, 0, 128, 128};
  const int32_t SET[PLYR_CSC_WORDS] = {0,     0x107,  0x204, 0x64, -0x98, -0x129, 0x1C1,
                                       0x1C1, -0x178, -0x49, 16,   128,   -128};
  const char* DEFAULT = "0004 0000 0000 0000 0004 0000 0000 0000 0004 0000 8000 8000";
  struct csc_case {
    const char* name;
    const int32_t* set;
    uint32_t out_type;   // 0 the PC domain (the panel), else the TV domain
    uint8_t clip;        // 0 TV, 1 PC
    const char* bytes;
  };
  const csc_case cases[] = {
      {"a TV clip on a PC-domain output: stretched to the full range", AUTO, 0, 0,
       "a804 0000 0000 0000 0004 0000 0000 0000 0004 ed07 8000 8000"},
      {"a PC clip on a PC-domain output", AUTO, 0, 1, DEFAULT},
      {"a PC clip on a TV output: brought to the studio range", AUTO, 1, 1,
       "7003 0000 0000 0000 0004 0000 0000 0000 0004 1000 8000 8000"},
      {"a TV clip on a TV output", AUTO, 1, 0, DEFAULT},
      {"the settings, whatever the domains", SET, 0, 0, "0701 0402 6400 681f d71e c101 c101 881e b71f 1000 8000 8001"},
  };
  for (const csc_case& c : cases) {
    int32_t m[PLYR_CSC_WORDS];
    plyr_video_csc_for(c.set, c.out_type, c.clip, m);
    uint8_t w[24];
    plyr_csc_words(m + 1, w);
    std::string hex;
    for (int i = 0; i < 24; i++) {
      char b[4];
      snprintf(b, sizeof b, i % 2 || i == 0 ? "%02x" : " %02x", w[i]);
      hex += b;
    }
    EXPECT_EQ(hex, c.bytes) << c.name;
  }
}

// The sound pipe's decoder object holds as many of the coding's frames (each with its 16-byte
// descriptor) as the memory left to it, at most 64: 1 MB with a 4096-byte frame gives 64 frames.
TEST(PlyrMedia, TheSoundBufferHoldsWhatTheMemoryTakesUpToSixtyFourFrames) {
  struct frames_case {
    const char* name;
    uint32_t memory, frame_size, frames;
  };
  const frames_case cases[] = {
      {"1 MB, 4096-byte frames", 1024 * 1024, 4096, 64},
      {"64 frames exactly", 64 * (4096 + 16), 4096, 64},
      {"one byte short of 64", 64 * (4096 + 16) - 1, 4096, 63},
      {"100 kB, 4096-byte frames", 100 * 1024, 4096, 24},
      {"less than one frame", 4096 + 15, 4096, 0},
      {"one frame and its descriptor", 4096 + 16, 4096, 1},
      {"1 MB, 1152-byte frames", 1024 * 1024, 1152, 64},
      {"no memory", 0, 4096, 0},
      {"a coding of no frame size", 1024 * 1024, 0, 0},
  };
  for (const frames_case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(plyr_sound_buffer_frames(k.memory, k.frame_size), k.frames);
  }
}

}   // namespace

// The multi-scene strip's move by one clip, by direction and keep: slots 0-4 go one position on in
// three steps that approach it and land on it at the last, the clip that lands in the middle
// (position 3) on top there; the extra slot leaves past the end; with keep 1 the whole display lies
// behind everything. (An empty name opens nothing; flag 0 sends nothing.)
TEST(PlyrMedia, AStripMoveGoesOnePositionInThreeSteps) {
  const int32_t X[8] = {938, 938, 1719, 3125, 5281, 6843, 7350, 0},
                Y[8] = {3330, 3330, 3340, 3320, 3340, 3330, 3330, 0},
                S[8] = {1670, 2220, 3000, 3825, 3000, 2220, 1670, 10000};
  ASSERT_EQ(QMP_play_set_clip_layout(X, Y, S, S), 0);
  EXPECT_EQ(QMP_play_set_clip_layout(X, nullptr, S, S), -1);
  struct move_case {
    int32_t direction, keep;
    int from[5], extra, extra_from, extra_to;
  };
  const move_case cases[] = {
      {1, 0, {0, 1, 2, 3, 4}, 5, 5, 6},
      {0, 0, {2, 3, 4, 5, 6}, 5, 1, 0},
      {1, 1, {0, 1, 2, 3, 4}, 6, 5, 6},
      {2, 2, {2, 3, 4, 5, 6}, 6, 1, 0},
  };
  for (const move_case& c : cases) {
    SCOPED_TRACE("direction " + std::to_string(c.direction) + ", keep " + std::to_string(c.keep));
    QMP_play_clear_clip_list();
    ASSERT_EQ(QMP_play_open_clip_list(u"", 0, c.direction, c.keep, 0), 0);
    const plyr_clip_layout_t& l = *plyr_clip_layout();
    EXPECT_EQ(l.steps, 3);
    EXPECT_EQ(l.count, 1);
    auto check = [&](int slot, int a, int b) {
      const int32_t* rows[4] = {X, Y, S, S};
      for (int v = 0; v < 4; v++) {
        int32_t got[3];
        for (int k = 0; k < 3; k++) {
          const plyr_clip_frame_t& f = l.frames[slot][k];
          got[k] = v == 0 ? f.x : v == 1 ? f.y : v == 2 ? f.w : f.h;
        }
        int32_t from = rows[v][a], to = rows[v][b];
        EXPECT_EQ(got[2], to) << "slot " << slot << " lands on position " << b;
        for (int k = 0; k < 2; k++) {
          // Each step closer, never past the target.
          EXPECT_LE(std::abs(to - got[k]), std::abs(to - from)) << slot << " step " << k;
          EXPECT_GE(std::abs(to - got[k]), std::abs(to - got[k + 1])) << slot << " step " << k;
        }
      }
    };
    for (int s = 0; s < 5; s++) check(s, c.from[s], c.from[s] + (c.direction == 1 ? 1 : -1));
    check(c.extra, c.extra_from, c.extra_to);
    int top = -1;
    for (int s = 0; s < 5; s++)
      if (top < 0 || l.frames[s][2].layer > l.frames[top][2].layer) top = s;
    EXPECT_EQ(c.from[top] + (c.direction == 1 ? 1 : -1), 3) << "the clip landing in the middle is on top";
    for (int s = 0; s < 5; s++) EXPECT_GT(l.frames[s][2].layer, l.frames[c.extra][2].layer);
    if (c.keep == 1) {
      EXPECT_EQ(l.frames[5][2].w, 10000);
      EXPECT_EQ(l.frames[5][2].layer, 0) << "the whole display behind";
    } else if (c.keep) {
      EXPECT_EQ(l.frames[5][2].layer, PLYR_CLIP_HIDDEN);
    }
  }
  QMP_play_clear_clip_list();
  EXPECT_EQ(plyr_clip_layout()->count, 0);
}
