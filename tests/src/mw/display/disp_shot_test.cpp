// The OSD that the display service lays out, on the LCD panel's screenshot: the DSP model scans the
// buffer out as the service set it up (address, size, line step), the video output blends it over
// the background where the service's window puts it, and the PNG shows it there, pixel for pixel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "soc/vout.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/hmsg.h"
#include "tests/src/dsp/dsp_fixture.h"
#include "tests/harness/png_read.h"
#include "tests/harness/scratch_dir.h"

namespace {

// A 100 x 100 OSD on the 320 x 240 panel: scaled 3 across and 2 down, 10 pixels in from the left and
// 20 down. Index 0 is transparent; the test draws an opaque white box of index 1 at OSD columns
// 10-29 and rows 5-14, which the layout puts at panel pixels 40-99 and rows 30-49.
constexpr int OSD_W = 100, OSD_H = 100;
constexpr int BOX_X0 = 10, BOX_X1 = 30, BOX_Y0 = 5, BOX_Y1 = 15;
constexpr int SHOWN_X0 = 10 + 3 * BOX_X0, SHOWN_X1 = 10 + 3 * BOX_X1, SHOWN_Y0 = 20 + 2 * BOX_Y0,
              SHOWN_Y1 = 20 + 2 * BOX_Y1;

struct shot {
  bool taken = false;
  std::string why;
};
shot* g_shot = new shot;
std::string* g_dir = new std::string;

void body(VP_INT) {
  hmsg_init();
  mw_init();
  static uint8_t rgb[256 * 3], blend[256];
  rgb[3] = rgb[4] = rgb[5] = 255;   // index 1 white
  blend[1] = 15;
  QMP_disp_config_vout(D1_DEV_LCD, 0x26, 0, 0);
  QMP_disp_set_palette(reinterpret_cast<uintptr_t>(rgb), reinterpret_cast<uintptr_t>(blend));
  QMP_disp_alloc_osd(0, OSD_W, OSD_H);
  d1_osd_t o{};
  mw_display_func(0xB7000029, 0, reinterpret_cast<uintptr_t>(&o));
  for (int y = BOX_Y0; y < BOX_Y1; y++) memset(o.buffer[0] + y * o.pitch + BOX_X0, 1, BOX_X1 - BOX_X0);
  QMP_disp_enable_layer(D1_LAYER_OSD);
  dly_tsk(200);   // frames: the DSP's record and the controller's queued windows take effect
  vout_set_screenshot_dir(*g_dir);
  g_shot->taken = vout_screenshot("lcd", "osd", &g_shot->why);
}

TEST(DisplayScreenshot, TheOsdShowsOnTheLcdWhereTheLayoutPutsIt) {
  *g_dir = scratch_dir("disp_shot");
  dsp_fixture_options opt;
  opt.drivers = true;
  dsp_fixture_boot(body, opt);
  drv_run_ms(3000);
  ASSERT_TRUE(g_shot->taken) << g_shot->why;
  png_rgb img;
  ASSERT_TRUE(png_read_rgb(*g_dir + "/osd.png", &img));
  ASSERT_EQ(img.width, 320);
  ASSERT_EQ(img.height, 240);
  int wrong = 0;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) {
      bool box = x >= SHOWN_X0 && x < SHOWN_X1 && y >= SHOWN_Y0 && y < SHOWN_Y1;
      const uint8_t* px = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
      int want = box ? 255 : 0;
      auto off = [want](uint8_t c) { return std::abs(c - want) > 2; };   // the panel's conversion rounds
      if ((off(px[0]) || off(px[1]) || off(px[2])) && wrong++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(px[0]) << "," << int(px[1]) << "," << int(px[2])
                      << (box ? ", the box's white" : ", the black background") << " expected";
    }
  EXPECT_EQ(wrong, 0);
}

// The TV through the display service, one board a test: an OSD of 720 x 480 whose rows alternate
// white and black on the interlaced NTSC output (the first field scans the even rows, the second the
// odd ones, so every woven line shows its own row); and the same box as above on the 480p output
// after the panel ran first in the same boot (the switch leaves nothing of the panel's set-up).
struct tv_case {
  bool panel_first;
  uint32_t tv_mode;
};
tv_case* g_tv = new tv_case;
constexpr int TV_OSD_W = 720, TV_OSD_H = 480;

void tv_body(VP_INT) {
  hmsg_init();
  mw_init();
  static uint8_t rgb[256 * 3], blend[256];
  rgb[3] = rgb[4] = rgb[5] = 255;   // index 1 white, index 2 black, both opaque
  blend[1] = blend[2] = 15;
  if (g_tv->panel_first) {
    QMP_disp_config_vout(D1_DEV_LCD, 0x26, 0, 0);
    QMP_disp_set_palette(reinterpret_cast<uintptr_t>(rgb), reinterpret_cast<uintptr_t>(blend));
    QMP_disp_alloc_osd(0, 320, 240);
    QMP_disp_enable_layer(D1_LAYER_OSD);
    dly_tsk(200);
  }
  QMP_disp_config_vout(D1_DEV_TVE, g_tv->tv_mode, 0, 0);
  QMP_disp_set_palette(reinterpret_cast<uintptr_t>(rgb), reinterpret_cast<uintptr_t>(blend));
  QMP_disp_alloc_osd(0, TV_OSD_W, TV_OSD_H);
  d1_osd_t o{};
  mw_display_func(0xB7000029, 0, reinterpret_cast<uintptr_t>(&o));
  for (int y = 0; y < TV_OSD_H; y++) {
    uint8_t* row = o.buffer[0] + y * o.pitch;
    if (g_tv->panel_first)
      memset(row, 0, TV_OSD_W);
    else
      memset(row, y % 2 ? 2 : 1, TV_OSD_W);
  }
  if (g_tv->panel_first)
    for (int y = BOX_Y0; y < BOX_Y1; y++) memset(o.buffer[0] + y * o.pitch + BOX_X0, 1, BOX_X1 - BOX_X0);
  QMP_disp_enable_layer(D1_LAYER_OSD);
  dly_tsk(200);
  vout_set_screenshot_dir(*g_dir);
  g_shot->taken = vout_screenshot("tv", "tv", &g_shot->why);
}

png_rgb tv_shot(bool panel_first, uint32_t tv_mode) {
  *g_dir = scratch_dir("disp_shot");
  *g_tv = {panel_first, tv_mode};
  dsp_fixture_options opt;
  opt.drivers = true;
  dsp_fixture_boot(tv_body, opt);
  drv_run_ms(3000);
  png_rgb img;
  EXPECT_TRUE(g_shot->taken) << g_shot->why;
  if (g_shot->taken) {
    EXPECT_TRUE(png_read_rgb(*g_dir + "/tv.png", &img));
  }
  return img;
}

int lum(const png_rgb& img, int x, int y) { return img.rgb[(static_cast<size_t>(y) * img.width + x) * 3 + 1]; }

TEST(DisplayScreenshot, TheInterlacedTvWeavesEveryOsdRowIntoItsOwnLine) {
  png_rgb img = tv_shot(false, 5);
  ASSERT_EQ(img.width, 720);
  ASSERT_EQ(img.height, 480);
  int wrong = 0;
  for (int y = 0; y < img.height; y++) {
    int want = y % 2 ? 0 : 255;
    if (std::abs(lum(img, 360, y) - want) > 2 && wrong++ < 4)
      ADD_FAILURE() << "line " << y << " is " << lum(img, 360, y) << ", its OSD row " << want;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(DisplayScreenshot, TheTvAfterThePanelShowsTheOsdAsAFreshTvDoes) {
  png_rgb img = tv_shot(true, 2);
  ASSERT_EQ(img.width, 720);
  ASSERT_EQ(img.height, 483);   // 480 lines of the mode at the top of the 483 active ones
  int wrong = 0;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) {
      bool box = x >= BOX_X0 && x < BOX_X1 && y >= BOX_Y0 && y < BOX_Y1;
      int want = box ? 255 : 0;
      if (std::abs(lum(img, x, y) - want) > 2 && wrong++ < 4)
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << lum(img, x, y) << ", expected " << want;
    }
  EXPECT_EQ(wrong, 0);
}

}   // namespace
