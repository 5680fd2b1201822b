// What the LCD panel and the TV output show, as PNG files: a test pattern and an OSD set up through
// the drivers, compared pixel by pixel with a picture the test draws itself; pngcheck and Python's PIL
// judge the files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../periph/periph_harness.h"
#include "io.h"
#include "soc/vout.h"
#include "src/drivers/vout/ili8960c.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"
#include "tests/harness/png_read.h"
#include "tests/harness/scratch_dir.h"
#include "tests/harness/host_shell.h"

namespace {

// The fixture: a checkerboard of red and blue 16 x 16 squares (pattern B), and over it an OSD plane
// of 60 x 40 pixels at column 90, row 30 of the active area, zoomed twice across: its left column
// transparent (index 0), then opaque white (index 1) in the top half and half-blended green (index 2)
// in the bottom half.
constexpr uint32_t OSD_ADDR = 0xc6000000u;
constexpr int OSD_W = 60, OSD_H = 40, OSD_PITCH = 64, OSD_X = 90, OSD_Y = 30, OSD_HZOOM = 2;
constexpr int SQUARE = 16;
struct ycc {
  int y, cb, cr;
};
constexpr ycc RED = {81, 90, 240}, BLUE = {41, 240, 110};
constexpr ycc CLUT_YCC[3] = {{16, 128, 128}, {235, 128, 128}, {145, 54, 34}};
constexpr int CLUT_BLEND[3] = {0, 15, 8};

uint8_t osd_index(int x, int y) { return x == 0 ? 0 : y < OSD_H / 2 ? 1 : 2; }

void set_up_panel(uint32_t mode) {
  vout_reset(0);
  lcd_set_mode(0, mode, 0);
  vout_start(0, 0);
  vout_test_pattern p{SQUARE, 1, 1, {0x515af0, 0x29f06e, 0, 0}};
  vout_set_test_pattern(0, &p);
  static uint8_t colours[256][3], blend[256];
  for (int i = 0; i < 3; i++) {
    colours[i][0] = static_cast<uint8_t>(CLUT_YCC[i].y);
    colours[i][1] = static_cast<uint8_t>(CLUT_YCC[i].cb);
    colours[i][2] = static_cast<uint8_t>(CLUT_YCC[i].cr);
    blend[i] = static_cast<uint8_t>(CLUT_BLEND[i]);
  }
  vout_load_clut(0, colours, blend, 1);
  auto* plane = static_cast<uint8_t*>(dram_ptr(OSD_ADDR));
  for (int y = 0; y < OSD_H; y++)
    for (int x = 0; x < OSD_W; x++) plane[y * OSD_PITCH + x] = osd_index(x, y);
  vout_set_osd_window(0, VOUT_LAYER_OSD1, OSD_W, OSD_H, 0, OSD_X, OSD_Y, OSD_HZOOM, 1);
  vout_enable_layers(0, VOUT_EN_VIDEO | VOUT_EN_OSD1);
  vout_flush_queue();   // the DSP interface's job at each video-output interrupt
  vout_frame_record f;
  f.osd[0] = {OSD_ADDR, OSD_W, OSD_H, OSD_PITCH};
  vout_model_present(f);
}

// The colour a controller clock carries at (column, row) of the active area, before conversion.
ycc expected_sample(int col, int row) {
  ycc p = ((col / SQUARE) + (row / SQUARE)) & 1 ? BLUE : RED;
  int ox = (col - OSD_X) / OSD_HZOOM, oy = row - OSD_Y;
  if (col >= OSD_X && ox < OSD_W && oy >= 0 && oy < OSD_H) {
    int i = osd_index(ox, oy), b = CLUT_BLEND[i];
    const ycc& o = CLUT_YCC[i];
    auto mix = [b](int a, int c) { return (b * a + (15 - b) * c + 7) / 15; };
    p = {mix(o.y, p.y), mix(o.cb, p.cb), mix(o.cr, p.cr)};
  }
  return p;
}

// BT.601 studio-range R, G, B on the panel's digital output (clamped to 16-235 and 16-240), then the
// panel's own expansion to its full drive range.
int panel_component(const ycc& p, int i) {
  double u = p.cb - 128, v = p.cr - 128;
  double rgb[3] = {p.y + 1.402 * v, p.y - 0.344 * u - 0.714 * v, p.y + 1.772 * u};
  double hi = i == 0 ? 235 : 240;
  double c = std::fmin(std::fmax(rgb[i], 16), hi);
  return static_cast<int>(std::lround(std::fmin(255, (c - 16) * 255 / 219)));
}

std::string run(const std::string& cmd, int* status) { return host_output(cmd + " 2>&1", status); }

std::string temp_dir() { return scratch_dir("vout_shot"); }

TEST(Screenshot, TheLcdShowsTheTestPatternAndTheBlendedOsdAtThePanelsSize) {
  periph_boot([] { set_up_panel(0x22); });
  drv_run_ms(100);
  std::string dir = temp_dir(), why;
  vout_set_screenshot_dir(dir);
  ASSERT_TRUE(vout_screenshot("lcd", "panel", &why)) << why;
  std::string path = dir + "/panel.png";

  png_rgb img;
  ASSERT_TRUE(png_read_rgb(path, &img));
  // 960 dots of serial RGB: three controller clocks (red, green, blue) make one of 320 pixels.
  ASSERT_EQ(img.width, 320);
  ASSERT_EQ(img.height, 240);
  int mismatches = 0;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++)
      for (int i = 0; i < 3; i++) {
        int want = panel_component(expected_sample(3 * x + i, y), i);
        int got = img.rgb[(static_cast<size_t>(y) * img.width + x) * 3 + i];
        if (std::abs(want - got) > 2 && mismatches++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " component " << i << ": " << got << ", drawn " << want;
      }
  EXPECT_EQ(mismatches, 0);
  // Plain colours where nothing mixes: a red square, opaque white OSD.
  auto px = [&](int x, int y) {
    const uint8_t* p = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(px(1, 1), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(px(40, 35), (std::vector<int>{255, 255, 255}));

  int status = -1;
  std::string out = run("pngcheck -q " + path, &status);
  EXPECT_EQ(status, 0) << out;
  out = run("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + path +
                "'); im.load(); print(im.size, im.mode, im.getpixel((40, 35)))\"",
            &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "(320, 240) RGB (255, 255, 255)\n");
}

TEST(Screenshot, APanelNotSetUpAndAnOutputHeldInResetShowNothing) {
  periph_boot([] {});
  drv_run_ms(100);   // the drivers' start is over: the panel stays unset because nothing set it up
  std::string why;
  EXPECT_FALSE(vout_screenshot("lcd", "none", &why));
  EXPECT_EQ(why, "the LCD panel is not set up");
  EXPECT_FALSE(vout_screenshot("tv", "none", &why));
  EXPECT_EQ(why, "the video output is held in reset");
  EXPECT_FALSE(vout_screenshot("hdmi", "x", &why));
}

TEST(Screenshot, FourClockModesGiveTheirOwnWidth) {
  periph_boot([] { set_up_panel(0x24); });
  drv_run_ms(100);
  std::string dir = temp_dir(), why;
  vout_set_screenshot_dir(dir);
  ASSERT_TRUE(vout_screenshot("lcd", "ntsc360", &why)) << why;
  png_rgb img;
  ASSERT_TRUE(png_read_rgb(dir + "/ntsc360.png", &img));
  EXPECT_EQ(img.width, 360);
  EXPECT_EQ(img.height, 240);
  // Pixel 0 takes red from clock 0, green from 1, blue from 2 of a red square.
  EXPECT_EQ(img.rgb[0], 255);
  EXPECT_EQ(img.rgb[1], 0);
}

TEST(Screenshot, TheTvOutputWeavesBothNtscFieldsAtTwoClocksAPixel) {
  periph_boot([] {
    vout_reset(0);
    tve_set_mode(0, 5, 0, 0);
    vout_start(0, 0);
    vout_test_pattern p{SQUARE, 1, 1, {0xeb8080, 0x108080, 0, 0}};
    vout_set_test_pattern(0, &p);
  });
  drv_run_ms(100);
  std::string dir = temp_dir(), why;
  vout_set_screenshot_dir(dir);
  ASSERT_TRUE(vout_screenshot("tv", "ntsc", &why)) << why;
  png_rgb img;
  ASSERT_TRUE(png_read_rgb(dir + "/ntsc.png", &img));
  ASSERT_EQ(img.width, 720);
  ASSERT_EQ(img.height, 480);
  // Squares of 16 clocks are 8 pixels wide; each field's 16 rows become 32 woven lines.
  auto lum = [&](int x, int y) { return img.rgb[(static_cast<size_t>(y) * img.width + x) * 3]; };
  EXPECT_EQ(lum(0, 0), 255);
  EXPECT_EQ(lum(7, 31), 255);
  EXPECT_EQ(lum(8, 0), 0);
  EXPECT_EQ(lum(0, 32), 0);
  int status = -1;
  std::string out = run("pngcheck -q " + dir + "/ntsc.png", &status);
  EXPECT_EQ(status, 0) << out;
}

// An OSD on the interlaced NTSC output, set up as the display service does: a frame plane (480 rows,
// a window of 240 field lines at zoom 1) gives the first field its even rows and the second its odd
// ones; a field plane of 240 rows (zoom 2, the register's field zoom 1) that the DSP scans for both
// fields is line-doubled. The plane's rows alternate white and black, so each woven line tells which
// row it came from. One board a process: one case a test.
struct interlaced_case {
  const char* name;
  int rows, window_rows, vzoom;
  uint8_t progressive;
  int row_step;   // woven lines a plane row covers
};
interlaced_case g_interlaced;

void check_interlaced_osd(const interlaced_case& c) {
  g_interlaced = c;
  periph_boot([] {
    const interlaced_case& now = g_interlaced;
    vout_reset(0);
    tve_set_mode(0, 5, 0, 0);
    vout_start(0, 0);
    static uint8_t colours[256][3], blend[256];
    const uint8_t white[3] = {235, 128, 128}, black[3] = {16, 128, 128};
    memcpy(colours[1], white, 3);
    memcpy(colours[2], black, 3);
    blend[1] = blend[2] = 15;
    vout_load_clut(0, colours, blend, 1);
    auto* plane = static_cast<uint8_t*>(dram_ptr(OSD_ADDR));
    for (int y = 0; y < now.rows; y++) memset(plane + y * 1024, y % 2 ? 2 : 1, 720);
    vout_set_osd_window(0, VOUT_LAYER_OSD1, 720, static_cast<uint32_t>(now.window_rows), 0, 0, 0, 1,
                        static_cast<uint32_t>(now.vzoom));
    vout_enable_layers(0, VOUT_EN_VIDEO | VOUT_EN_OSD1);
    vout_flush_queue();
    vout_frame_record f;
    f.osd[0] = {OSD_ADDR, 720, static_cast<uint16_t>(now.rows), 1024};
    f.osd_progressive = now.progressive;
    vout_model_present(f);
  });
  drv_run_ms(100);
  std::string dir = temp_dir(), why;
  vout_set_screenshot_dir(dir);
  ASSERT_TRUE(vout_screenshot("tv", c.name, &why)) << why;
  png_rgb img;
  ASSERT_TRUE(png_read_rgb(dir + "/" + c.name + ".png", &img));
  ASSERT_EQ(img.height, 480);
  int wrong = 0;
  for (int y = 0; y < 480; y++) {
    int want = (y / c.row_step) % 2 ? 0 : 255;
    int got = img.rgb[(static_cast<size_t>(y) * img.width + 100) * 3];
    if (got != want && wrong++ < 4) ADD_FAILURE() << "line " << y << ": " << got << ", plane row gives " << want;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Screenshot, AnInterlacedOutputWeavesTheRowsOfAFramePlane) { check_interlaced_osd({"frame", 480, 240, 1, 0, 1}); }

TEST(Screenshot, AnInterlacedOutputLineDoublesAFieldPlane) { check_interlaced_osd({"field", 240, 120, 2, 1, 2}); }

}   // namespace
