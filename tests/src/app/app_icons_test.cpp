// The status icons by tables of sizes and rates, the icons the preview shows for the preferred
// resolution, the video-quality letter only where it applies, the mode-menu picture and the
// interpolation of positions.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/car/app_icons.h"
#include "tests/src/system/system_fixture.h"

namespace {

using call = fake_device::call;

TEST(Icons, SizesAndRatesByTable) {
  struct size {
    uint32_t w, h, bitmap;
  };
  for (size s : {size{1280, 720, 2}, size{1280, 1024, 1}, size{1280, 960, 4}, size{1000, 1000, 466},
                 size{1920, 1088, 15}, size{1920, 1080, 15}, size{720, 480, 68}, size{720, 576, 69}, size{320, 240, 36},
                 size{2592, 1728, 25}, size{2592, 1944, 26}, size{3264, 2448, 39}, size{1280, 600, 466}})
    EXPECT_EQ(app_size_icon(s.w, s.h), s.bitmap) << s.w << "x" << s.h;
  struct rate {
    uint32_t scan, rate, bitmap;
  };
  for (rate r :
       {rate{1, 30, 34}, rate{2, 30, 33}, rate{1, 1, 34}, rate{1, 3, 65}, rate{2, 0, 64}, rate{1, 25, 28},
        rate{2, 25, 27}, rate{1, 50, 62}, rate{2, 15, 466}, rate{1, 120, 0}, rate{2, 240, 21}, rate{1, 31, 466}})
    EXPECT_EQ(app_rate_icon(r.scan, r.rate), r.bitmap) << r.scan << " " << r.rate;
}

void preview_icons_body() {
  app_fixture_reset();
  pref_set(P_SYSTEM_MODE, 1);
  pref_set(P_VIDEO_RESOLUTION, 9);   // 1280 x 720 at 30
  app_show_resolution_icon(32);
  app_show_rate_icon(34);
  EXPECT_EQ(
      g_dev.graphics,
      (std::vector<call>{{0xB5000012u, 32, 2}, {0xB500000Cu, 0, 32}, {0xB5000012u, 34, 34}, {0xB500000Cu, 0, 34}}));
  // The video quality's letter: in the recorder modes with the automatic rate control only.
  struct row {
    uint32_t mode, rc, quality;
    const char16_t* letter;   // nullptr: nothing shown
  };
  for (row r :
       {row{1, 0, 1, u"M"}, row{0, 0, 2, u"L"}, row{2, 0, 0, nullptr}, row{1, 1, 0, nullptr}, row{1, 0, 3, nullptr}}) {
    app_fixture_reset();
    pref_set(P_SYSTEM_MODE, r.mode);
    pref_set(P_RC_SELECT, r.rc);
    pref_set(P_RC_QMODE, r.quality);
    app_show_video_quality();
    if (r.letter) {
      EXPECT_EQ(g_dev.strings[622], r.letter);
      EXPECT_EQ(g_dev.string_language, 0u);
      EXPECT_EQ(g_dev.graphics, (std::vector<call>{{0xB500000Cu, 0, 33}}));
    } else {
      EXPECT_TRUE(g_dev.graphics.empty()) << r.mode << " " << r.rc << " " << r.quality;
    }
  }
  // The photo mode and quality.
  app_fixture_reset();
  for (auto [mode, submode, bitmap] :
       std::vector<std::tuple<uint32_t, int, uintptr_t>>{{1, 0, 499}, {2, 1, 499}, {2, 0, 500}, {0, 1, 466}}) {
    g_dev.graphics.clear();
    pref_set(P_VIDEO_OUT_MODE, mode);
    app_show_photo_mode_icon(25, submode);
    EXPECT_EQ(g_dev.graphics.front(), (call{0xB5000012u, 25, bitmap})) << mode << " " << submode;
  }
  g_dev.graphics.clear();
  pref_set(P_SYSTEM_MODE, 1);
  pref_set(P_PHOTO_QUALITY, 3);
  app_show_photo_quality_icon(35);
  EXPECT_EQ(g_dev.graphics, (std::vector<call>{{0xB5000012u, 35, 472}, {0xB500000Cu, 0, 35}}));
  // The photo size: the photo-size entry's in the recorder modes while the last kind shown is another
  // application's; the playback photo's size in playback or when it is this one's. The ISO by the
  // still's preference (codes 0 automatic, 1-5 ISO 100-1600) through the playback's indexes.
  struct size_row {
    uint32_t mode, last_kind_other, entry, play_w, play_h;
    uintptr_t bitmap;
  };
  for (size_row r : {size_row{1, 1, 1, 3264, 2448, 26}, size_row{1, 1, 0, 0, 0, 16}, size_row{3, 1, 1, 3264, 2448, 39},
                     size_row{1, 0, 1, 3264, 1836, 37}, size_row{1, 1, 2, 0, 0, 466}}) {
    g_dev.graphics.clear();
    pref_set(P_SYSTEM_MODE, r.mode);
    status_set(S_PHOTO_SIZES, r.entry);
    uint32_t self = static_cast<uint32_t>(app_current()->id);
    status_set(app_field{0xcb, 1}, r.last_kind_other ? (self + 1) & 0xff : self);
    status_set(app_field{0x38, 4}, r.play_w);
    status_set(app_field{0x3c, 4}, r.play_h);
    app_show_photo_size_icon(36);
    EXPECT_EQ(g_dev.graphics, (std::vector<call>{{0xB5000012u, 36, r.bitmap}, {0xB500000Cu, 0, 36}}))
        << r.mode << " " << r.entry;
  }
  for (auto [code, bitmap] :
       std::vector<std::pair<uint32_t, uintptr_t>>{{0, 562}, {1, 564}, {3, 566}, {5, 568}, {6, 466}}) {
    g_dev.graphics.clear();
    pref_set(P_ISO, code);
    app_show_iso_icon(38, app_iso_index_of_pref());
    EXPECT_EQ(g_dev.graphics, (std::vector<call>{{0xB5000012u, 38, bitmap}, {0xB500000Cu, 0, 38}})) << code;
  }
  g_dev.graphics.clear();
  app_show_iso_icon(38, 8);
  EXPECT_EQ(g_dev.graphics.front(), (call{0xB5000012u, 38, 570})) << "ISO 6400, the playback's last";
  // The mode-menu page's picture, a still in the player.
  app_show_mode_picture(3);
  EXPECT_EQ(g_dev.plays, (std::vector<std::pair<std::u16string, int32_t>>{{u"Z:\\mode_menu03.jpg", 0}}));
}
TEST(Icons, PreviewIconsVideoQualityAndTheModePicture) { app_run(preview_icons_body); }

TEST(Icons, InterpolationTruncatesAndTakesZeroAsOne) {
  int16_t out[3];
  const int16_t a[3] = {10, -10, 100}, b[3] = {7, 7, -50};
  app_interpolate3(out, a, b, 3, 2);
  EXPECT_EQ(out[0], 14);   // 10 + 14 / 3
  EXPECT_EQ(out[1], -5);   // -10 + 4.67, toward zero
  EXPECT_EQ(out[2], 66);
  app_interpolate3(out, a, b, 0, 1);
  EXPECT_EQ(out[0], 17);
}

}   // namespace
