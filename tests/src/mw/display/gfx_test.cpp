// The graphics service: the OSD bitmap export of a layout's OSD on the card, read back with mtools
// and judged by PIL (size, palette and every pixel's index against what the test drew), for widths
// that are and are not multiples of 4; and the service's commands on objects, layers, rotation and
// double buffering.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "disp_fixture.h"
#include "fat_image.h"
#include "mw_card.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_graphics.h"
#include "src/mw/mw_neighbours.h"
#include "tests/harness/host_shell.h"

namespace {

// Folds stderr into the returned text, so a failing mcopy or a Python traceback turns up in the
// message of the check that compares or prints it.
std::string run(const std::string& cmd, int* status) { return host_output(cmd + " 2>&1", status); }

// The picture the test draws: index (7x + 13y) mod 256; the palette's entry i is (i, 255 - i, 7i),
// with blend value i mod 16, so every sixteenth index (and the clear colour 255) is transparent.
uint8_t drawn(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 7 + y * 13); }
uint8_t g_rgb[256 * 3], g_blend[256];

// Brings up the OSD at w x h and fills it with the drawn() pattern. It runs inside the booted
// camera, before a save. The objects are static and so outlive the call, and screen is cleared
// each time because it keeps its values between calls.
void set_up_osd(uint32_t mode, uint32_t w, uint32_t h) {
  for (int i = 0; i < 256; i++) {
    g_rgb[3 * i] = static_cast<uint8_t>(i);
    g_rgb[3 * i + 1] = static_cast<uint8_t>(255 - i);
    // The product wraps at 256: entry 40 gets 280 - 256 = 24. The Python check masks its palette
    // the same way.
    g_rgb[3 * i + 2] = static_cast<uint8_t>(7 * i);
    g_blend[i] = static_cast<uint8_t>(i % 16);
  }
  QMP_disp_config_vout(D1_DEV_DEV3, mode, 1, 0);
  QMP_disp_set_palette(reinterpret_cast<uintptr_t>(g_rgb), reinterpret_cast<uintptr_t>(g_blend));
  static gobj_t screen;
  static gobj_t* objects[2] = {&screen, nullptr};
  static gobj_t** layouts[1] = {objects};
  screen = {};
  screen.w = static_cast<uint16_t>(w);
  screen.h = static_cast<uint16_t>(h);
  QMP_gobj_start(1, reinterpret_cast<uintptr_t>(layouts));
  QMP_disp_enable_layer(D1_LAYER_OSD);
  // Writes straight into the channel's first buffer. Rows lie pitch bytes apart, which need not
  // equal the width, and the loops take their bounds from the channel, not from w and h.
  const gfx_channel_t* c = gfx_channel(0);
  for (uint32_t y = 0; y < c->osd_h; y++)
    for (uint32_t x = 0; x < c->osd_w; x++) c->line[0][y * c->pitch + x] = drawn(x, y);
}

// PIL's verdict on a saved bitmap: mode, size, palette and pixels against the drawing.
std::string judge(const std::string& path, uint32_t w, uint32_t h) {
  // A file row is the width rounded up to a multiple of 4, so 318 becomes 320 with two zero bytes
  // of padding. The 1078 bytes ahead of the pixels are the 14-byte and 40-byte headers and 256
  // palette entries of 4 bytes. Transparent indices are expected as 0: at x = 16, y = 0 the
  // drawing holds 112, a multiple of 16, so the file must hold 0, while x = 1 keeps its 7. A
  // failed assert prints a traceback in place of the count, so the text no longer equals "bad 0".
  std::string py =
      "import struct,sys\n"
      "from PIL import Image\n"
      "p,w,h=sys.argv[1],int(sys.argv[2]),int(sys.argv[3])\n"
      "raw=open(p,'rb').read()\n"
      "row=(w+3)//4*4\n"
      "fs,off=struct.unpack_from('<I',raw,2)[0],struct.unpack_from('<I',raw,10)[0]\n"
      "isz=struct.unpack_from('<I',raw,34)[0]\n"
      "assert len(raw)==fs==row*h+1078 and off==1078 and isz==row*h,(len(raw),fs,off,isz)\n"
      "im=Image.open(p); im.load()\n"
      "assert im.mode=='P' and im.size==(w,h),(im.mode,im.size)\n"
      "pal=im.getpalette()[:768]\n"
      "assert pal==[c for i in range(256) for c in (i,255-i,(7*i)&255)],'palette'\n"
      "px=im.load(); bad=0\n"
      "for y in range(h):\n"
      "  for x in range(w):\n"
      "    v=(7*x+13*y)&255\n"
      "    want=0 if v==255 or v%16==0 else v\n"
      "    bad+=px[x,y]!=want\n"
      "for y in range(h):\n"
      "  assert raw[off+y*row+w:off+(y+1)*row]==bytes(row-w),'padding'\n"
      "print('bad',bad)\n";
  std::string script = scratch_dir() + "/judge_bmp.py";
  FILE* f = fopen(script.c_str(), "w");
  if (!f) return "no script";
  fputs(py.c_str(), f);
  fclose(f);
  int status = -1;
  return run("/usr/bin/python3 " + script + " " + path + " " + std::to_string(w) + " " + std::to_string(h), &status);
}

struct bmp_case {
  const char* name;
  uint32_t mode, w, h;
};
// GoogleTest finds this overload by name and prints the case's name in place of its raw bytes.
void PrintTo(const bmp_case& c, std::ostream* os) { *os << c.name; }

class OsdBitmap : public ::testing::TestWithParam<bmp_case> {};

// Exports inside the camera run, then checks the card image from the host. Results leave the
// lambda through captured variables; saved starts at -9, a value neither a success (0) nor the
// refusal (-1) gives.
TEST_P(OsdBitmap, IsAValidBitmapWhosePixelsAreTheOsdsIndices) {
  const bmp_case& c = GetParam();
  std::string card = mw_make_card("card.img", 64);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  int saved = -9;
  uint32_t osd_w = 0, osd_h = 0;
  ASSERT_TRUE(disp_run_camera([&] {
    set_up_osd(c.mode, c.w, c.h);
    osd_w = gfx_channel(0)->osd_w;
    osd_h = gfx_channel(0)->osd_h;
    // The slot has to be active before the save, which otherwise returns -1. Slot 3 shows up as
    // drive D in the expected message.
    QMP_system_set_active_slot(3);
    saved = QMP_gobj_save_osd();
  }));
  EXPECT_EQ(osd_w, c.w);
  EXPECT_EQ(osd_h, c.h);
  ASSERT_EQ(saved, 0);
  EXPECT_EQ(drv_count_printed("Save OSD as bitmap successfully. (D:\\OSD_0001.bmp)"), 1);
  std::string out = scratch_dir() + "/osd.bmp";
  int status = -1;
  std::string copy = run("mcopy -o -i " + card + " ::OSD_0001.bmp " + out, &status);
  ASSERT_EQ(status, 0) << copy;
  EXPECT_EQ(judge(out, c.w, c.h), "bad 0\n");
  // 720 is already a multiple of 4, so there is no padding: 720 * 540 + 1078 = 389878.
  if (c.w == 720 && c.h == 540) {
    FILE* f = fopen(out.c_str(), "rb");
    ASSERT_TRUE(f);
    fseek(f, 0, SEEK_END);
    EXPECT_EQ(ftell(f), 389878) << "a 720 x 540 export keeps its size";
    fclose(f);
  }
}

const bmp_case BMP_CASES[] = {
    {"w720x540", 6, 720, 540},
    {"w318x200_pads_two", 7, 318, 200},
    {"w101x61_pads_three", 8, 101, 61},
};
// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Widths, OsdBitmap, ::testing::ValuesIn(BMP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The refused save comes first, so the test also shows that it does not stop the two later ones
// from getting numbers 1 and 2.
TEST(OsdBitmapFiles, TwoSavesWriteOneAndTwoOnTheActiveDriveAndNoDriveIsRefused) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<int> r;
  ASSERT_TRUE(disp_run_camera([&] {
    set_up_osd(8, 101, 61);
    r.push_back(QMP_gobj_save_osd());   // no active slot yet
    QMP_system_set_active_slot(3);
    r.push_back(QMP_gobj_save_osd());
    r.push_back(QMP_gobj_save_osd());
  }));
  EXPECT_EQ(r, (std::vector<int>{-1, 0, 0}));
  EXPECT_EQ(drv_count_printed("Cannot open file when save osd as bitmap!"), 1);
  int status = -1;
  std::string dir = run("mdir -b -i " + card + " ::", &status);
  EXPECT_NE(dir.find("OSD_0001.bmp"), std::string::npos) << dir;
  EXPECT_NE(dir.find("OSD_0002.bmp"), std::string::npos) << dir;
  std::string why;
  EXPECT_TRUE(mw_fsck_clean(card, &why)) << why;
}

// ---- commands ----

TEST(GraphicsCommands, ChannelsLayersRotationAndTheHitTest) {
  // Collects the return values in call order; a call added or moved in the lambda needs the same
  // change in the expected list.
  std::vector<int> r;
  int32_t angles[2] = {};
  ASSERT_TRUE(disp_run([&] {
    QMP_disp_config_vout(D1_DEV_DEV3, 3, 1, 0);   // 320 x 240
    static gobj_t screen, a, b;
    static gobj_t* objects[4] = {&screen, &a, &b, nullptr};
    static gobj_t** layouts[1] = {objects};
    screen = {};
    screen.w = 320, screen.h = 240;
    // The point (40, 40) lies in both objects, (15, 15) in a alone and (200, 200) in neither. A
    // hit gives the object's index in the list, where screen is 0, and a miss gives -1.
    a = {0x0100, 0, 0, 10, 10, 50, 50, 0, 0};   // layer 1
    b = {0x0300, 0, 0, 30, 30, 50, 50, 0, 0};   // layer 3, above a
    QMP_gobj_start(1, reinterpret_cast<uintptr_t>(layouts));
    QMP_gobj_show(1);
    QMP_gobj_show(2);
    r.push_back(QMP_gobj_hit_test(40, 40));   // both: the upper layer's
    r.push_back(QMP_gobj_hit_test(15, 15));
    r.push_back(QMP_gobj_hit_test(200, 200));
    r.push_back(QMP_gobj_hide_layer(3));
    r.push_back(QMP_gobj_hit_test(40, 40));   // layer 3 is off
    r.push_back(QMP_gobj_hide_layer(3));      // already off
    r.push_back(QMP_gobj_hide_layer(8));
    r.push_back(QMP_gobj_show_layer(3));
    r.push_back(mw_graphics_func(0xB500000C, 3, 1));   // selector 3
    // The cast turns -90 into a huge unsigned value, which has to be read as signed again to give
    // 270. The angle is copied after each call because the next rotation replaces it; 100 comes
    // out as 90.
    QMP_gobj_rotate(static_cast<uintptr_t>(-90), 0, 0, 0);
    angles[0] = gfx_channel(0)->angle;
    QMP_gobj_rotate(100, 0, 0, 0);
    angles[1] = gfx_channel(0)->angle;
    // Registering the record again is refused with -1 and the "has been registered" message.
    r.push_back(mw_graphics_func(0xB5000001, reinterpret_cast<uintptr_t>(&mw_graphics_rec), 0));
  }));
  EXPECT_EQ(r, (std::vector<int>{2, 1, -1, 0, 1, -1, -1, 0, -1, -1}));
  EXPECT_EQ(drv_count_printed("Graphics implementation dose not support this channel, 3"), 1);
  EXPECT_EQ(drv_count_printed("Graphics has been registered."), 1);
  EXPECT_EQ(angles[0], 270);
  EXPECT_EQ(angles[1], 90);
}

TEST(GraphicsCommands, DoubleBufferingAlreadyOnOnlySetsTheParametersAgain) {
  // Both start at 9, so a query that writes nothing cannot pass for the expected 1. The display
  // and graphics services are asked separately, as each reports its own setting.
  uint32_t disp_mode = 9, gui_mode = 9;
  int r = -9;
  ASSERT_TRUE(disp_run([&] {
    QMP_gobj_cmd01c();   // both on, nothing copied
    r = mw_graphics_func(0xB500001D, 1, 0);
    mw_display_func(0xB7000005, D1_PARAM_DOUBLE_BUFFER, reinterpret_cast<uintptr_t>(&disp_mode));
    mw_graphics_func(0xB5000005, GFX_PARAM_DOUBLE_BUFFER, reinterpret_cast<uintptr_t>(&gui_mode));
  }));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(disp_mode, 1u);
  EXPECT_EQ(gui_mode, 1u);
}

}   // namespace
