// The 2-D primitives and shape objects, judged by the pixels they leave: the seven shape sub-kinds at
// line widths 0, 1 and 5 against a golden PNG; every ring encloses its centre and no sector or filled
// shape has a hole (PIL's flood fill from outside); the sine table's quadrants; the line-width errors;
// a pie's quarter; nothing ever written outside the target's buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "format/fmt_test_util.h"
#include "src/gui/gobj_prim.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr int CW = 100, CH = 80;   // a cell of the sheet
constexpr uint8_t BG = 0, LINE = 2, FILL = 3;

// Constructing a canvas makes it channel 0's buffer and the drawing target, so drawing goes to the
// canvas built last. An earlier one keeps its pixels and can still be read with at(). The canvas
// owns the memory the channel points at, so draw only while it lives.
struct canvas {
  int w, h;
  std::vector<uint8_t> px;
  // The 64 bytes after the last pixel are the guard. They hold 0xee, a value no test here draws
  // with, while the picture itself is cleared to BG.
  canvas(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * h_ + 64, 0xee) {
    std::fill(px.begin(), px.begin() + size_t(w) * h, BG);
    gobj_osd_attach(0, px.data(), uint32_t(w), uint32_t(h), uint32_t(w));
    gobj_set_target(0);
    gobj_set_clip({0, 0, uint16_t(w - 1), uint16_t(h - 1)});
  }
  uint8_t at(int x, int y) const { return px[size_t(y) * w + x]; }
  bool guard_intact() const {
    for (size_t i = size_t(w) * h; i < px.size(); i++)
      if (px[i] != 0xee) return false;
    return true;
  }
  // A PNG of palette indexes with the build's palette.
  void save(const std::string& path) const {
    // Only the w * h picture bytes go into the raw file; the guard stays out, because frombytes
    // needs exactly that many.
    std::string raw = path + ".raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(px.data()), std::streamsize(w) * h);
    // The pixels stay palette indexes (mode P). The first 768 bytes of the palette file supply 256
    // colours of three bytes each.
    host_output("/usr/bin/python3 -c \"from PIL import Image; i=Image.frombytes('P',(" + std::to_string(w) + "," +
                std::to_string(h) + "),open('" + raw +
                "','rb').read()); i.putpalette(list(open('" RES_DIR "/palette.bin','rb').read()[:768])); i.save('" +
                path + "')\"");
  }
};

// Packs a shape record: kind from bit 12 of the type with the sub-kind in the low bits, line
// colour in the high byte and fill colour in the low one (0x0203), line width in content, style
// from bit 4 of the flags.
gobj_t shape(int sub, int lw, int x, int y, int w, int h, uint32_t extra = 0, int style = 3) {
  gobj_t o{};
  o.type = uint16_t(GOBJ_KIND_SHAPE << 12 | sub);
  o.colour = uint16_t(LINE << 8 | FILL);
  o.content = uint32_t(lw);
  o.x = uint16_t(x), o.y = uint16_t(y), o.w = uint16_t(w), o.h = uint16_t(h);
  o.flags = uint32_t(style) << 4;
  o.extra = extra;
  return o;
}

// Running the script from a file spares it the shell's quoting. Because stderr is merged in, a
// Python error appears in the compared text and fails the test with its message.
std::string py(const std::string& script) {
  std::string dir = scratch_dir("gobj_prim_py");
  std::ofstream(dir + "/j.py") << script;
  return host_output("/usr/bin/python3 " + dir + "/j.py 2>&1");
}

}   // namespace

TEST(GobjPrim, ShapeSubKindsAtLineWidths015MatchTheirGolden) {
  std::string dir = scratch_dir("gobj_prim");
  std::string out = dir + "/shapes.png", golden = std::string(SOURCE_DIR) + "/tests/src/gui/golden/shapes.png";
  bool guard = false;
  ASSERT_TRUE(fmt_run([&] {
    canvas c(7 * CW, 3 * CH);
    // Indexed directly by sub-kind, so entry 0 is unused; only 6 and 7 get a non-zero extra.
    const uint32_t extra[8] = {0, 0, 0, 0, 0, 0, 0x0300000c, 0x0401e12c};
    const int widths[3] = {0, 1, 5};
    for (int row = 0; row < 3; row++)
      for (int sub = 1; sub <= 7; sub++) {
        // An 8-pixel margin keeps neighbours apart: sub-kind 7 at width 5 starts at (608, 168) and
        // is 84 x 64 in its 100 x 80 cell.
        gobj_t o = shape(sub, widths[row], (sub - 1) * CW + 8, row * CH + 8, CW - 16, CH - 16, extra[sub]);
        gobj_draw_shape(o);
      }
    guard = c.guard_intact();
    c.save(out);
  }));
  EXPECT_TRUE(guard);
  // Setting the variable to anything, even an empty value, replaces the golden before the
  // comparison, so such a run compares the picture with itself.
  if (getenv("CAM_UPDATE_GOLDEN")) host_output("cp " + out + " " + golden);
  // For mode P, tobytes gives the indexes, so the golden pins which index each pixel has and not
  // the palette's colours.
  EXPECT_EQ(
      py("from PIL import Image\n"
         "a=Image.open('" +
         out + "'); b=Image.open('" + golden +
         "')\n"
         "print(a.mode, b.mode, a.size==b.size, (a.mode==b.mode and a.size==b.size and a.tobytes()==b.tobytes()))\n"),
      "P P True True\n");
}

// Rings of every width must enclose their centre; sectors and filled shapes must have no hole: after
// a flood fill from the corner, no background pixel is left anywhere.
TEST(GobjPrim, RingsEncloseAndSectorsAndFillsHaveNoHoles) {
  std::string dir = scratch_dir("gobj_prim_close");
  struct ring_case {
    int r, w;
  };
  const ring_case rings[] = {{3, 1}, {5, 1}, {17, 1}, {17, 2}, {40, 1}, {40, 5}, {33, 7}};
  struct pie_case {
    int r, start, end;
  };
  // The table includes a sweep through 0 (300 to 60), limits just past the axes (91 to 269), a
  // full turn and a one-degree sliver.
  const pie_case pies[] = {{30, 0, 90}, {30, 30, 300}, {25, 300, 60}, {35, 91, 269}, {20, 0, 360}, {38, 45, 46}};
  ASSERT_TRUE(fmt_run([&] {
    int i = 0;
    for (const ring_case& rc : rings) {
      canvas c(100, 100);
      // Style 0 instead of GOBJ_STYLE_FILL matters here: a painted centre would stop the flood
      // even if the ring had a gap.
      gobj_draw_circle(50, 50, rc.r, {LINE, FILL, 0, 0}, rc.w);
      c.save(dir + "/ring" + std::to_string(i++) + ".png");
    }
    i = 0;
    for (const pie_case& pc : pies) {
      canvas c(100, 100);
      gobj_fill_pie(50, 50, pc.r, pc.start, pc.end, FILL);
      // At 0 to 360 the arc closes round the pie, so background left between the two would count
      // as a hole too.
      gobj_draw_arc(50, 50, pc.r + 4, pc.start, pc.end, {LINE, FILL, 0, 0}, 4);
      c.save(dir + "/pie" + std::to_string(i++) + ".png");
    }
    canvas c(7 * CW, CH);
    const uint32_t extra[8] = {0, 0, 0, 0, 0, 0, 0x0300000c, 0x0401e12c};
    for (int sub = 1; sub <= 7; sub++)
      gobj_draw_shape(shape(sub, 5, (sub - 1) * CW + 8, 8, CW - 16, CH - 16, extra[sub]));
    c.save(dir + "/filled.png");
  }));
  std::string rings_py = "from PIL import Image, ImageDraw\nbad=[]\n";
  // The flood spreads to the four direct neighbours, so ring pixels that touch only at their
  // corners still close the ring.
  rings_py += "for i in range(" + std::to_string(std::size(rings)) + "):\n";
  rings_py += "  im=Image.open('" + dir + "/ring%d.png'%i).convert('RGB'); ImageDraw.floodfill(im,(0,0),(1,2,3))\n";
  rings_py += "  if im.getpixel((50,50))==(1,2,3): bad.append(i)\n";
  rings_py += "print('open rings',bad)\n";
  EXPECT_EQ(py(rings_py), "open rings []\n");
  std::string holes = "from PIL import Image, ImageDraw\nbad=[]\n";
  holes += "names=['pie%d'%i for i in range(" + std::to_string(std::size(pies)) + ")]+['filled']\n";
  holes += "for n in names:\n";
  // The background colour is read before the flood recolours the corner; pixels still showing it
  // afterwards were cut off from outside.
  holes += "  im=Image.open('" + dir + "/'+n+'.png').convert('RGB'); bg=im.getpixel((0,0))\n";
  holes += "  ImageDraw.floodfill(im,(0,0),(1,2,3))\n";
  holes += "  if any(p==bg for p in im.getdata()): bad.append(n)\n";
  holes += "print('holes',bad)\n";
  EXPECT_EQ(py(holes), "holes []\n");
}

TEST(GobjPrim, SineTableQuadrantsPieQuarterAndLineWidthErrors) {
  struct sc_case {
    int angle, sin, cos;
  };
  // Values are scaled by 1024 and rounded: cos 30 is 886.8, hence 887. Angles outside 0 to 359
  // fold back, 450 to 90.
  const sc_case cases[] = {{450, 1024, 0},  {90, 1024, 0},     {-90, -1024, 0},  {45, 724, 724}, {135, 724, -724},
                           {180, 0, -1024}, {225, -724, -724}, {315, -724, 724}, {0, 0, 1024},   {30, 512, 887}};
  for (const sc_case& c : cases) {
    // 7 is no expected result, so an output left unwritten shows up.
    int s = 7, co = 7;
    gobj_sin_cos(c.angle, &s, &co);
    EXPECT_EQ(s, c.sin) << c.angle;
    EXPECT_EQ(co, c.cos) << c.angle;
  }
  gobj_sin_cos(30, nullptr, nullptr);   // either pointer may be null
  int r10 = 0, r5 = 0;
  uint8_t quarter[4] = {}, small_arc = 0, capsule_ends = 0;
  bool untouched10 = false;
  ASSERT_TRUE(fmt_run([&] {
    canvas c(60, 60);
    gobj_rect r{10, 10, 19, 19};
    // The rectangle is 10 rows high, both ends included. Two lines of 10 need 20 rows and are
    // refused; two of 5 fit exactly.
    r10 = gobj_draw_rect(&r, {LINE, FILL, 0, GOBJ_STYLE_FILL}, 10 | 10 << 16);
    untouched10 = c.at(10, 10) == BG && c.at(15, 15) == BG;
    gobj_rect r2{10, 10, 19, 19};
    r5 = gobj_draw_rect(&r2, {LINE, FILL, 0, GOBJ_STYLE_FILL}, 5);
    canvas p(60, 60);
    gobj_fill_pie(30, 30, 20, 0, 90, FILL);
    // Each sample lies 10 pixels from the centre both ways, about 14 away and well inside radius
    // 20. Rows count downwards, so (40, 20) is the upper right.
    quarter[0] = p.at(40, 20), quarter[1] = p.at(20, 20), quarter[2] = p.at(20, 40), quarter[3] = p.at(40, 40);
    canvas a(60, 60);
    gobj_draw_arc(30, 30, 2, 0, 180, {LINE, FILL, 0, 0}, 10);   // radius below half the width: radius 1
    // Counts painted pixels more than 2 columns or rows from the centre.
    for (int y = 0; y < 60; y++)
      for (int x = 0; x < 60; x++) small_arc += a.at(x, y) != BG && (x < 28 || x > 32 || y < 28 || y > 32);
    canvas k(100, 40);
    gobj_draw_shape(shape(2, 8, 10, 10, 80, 15, 0, 2));   // height 15 < 2 x 8: no half circles
    // Row 17 is the middle of rows 10 to 24, where half circles would reach the box's end columns,
    // 10 and 89.
    capsule_ends = k.at(10, 17) != BG || k.at(89, 17) != BG;
  }));
  EXPECT_EQ(r10, -1);
  EXPECT_TRUE(untouched10) << "nothing drawn";
  EXPECT_EQ(r5, 0);
  std::vector<std::string> lines;
  for (const std::string& l : drv_prints())
    if (l.rfind("ERR: ", 0) == 0) lines.push_back(l);
  // Both lines come from the refused rectangle, so the later drawing calls must log no error. The
  // assertion also protects the indexing below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERR: Horizontal line width is too large to draw a too small rectangle.");
  EXPECT_EQ(lines[1], "ERR: Rectangle info: (top,bottom,width) = (10,19,10)");
  EXPECT_EQ(quarter[0], FILL) << "the upper right quarter";
  EXPECT_EQ(quarter[1], BG);
  EXPECT_EQ(quarter[2], BG);
  EXPECT_EQ(quarter[3], BG);
  EXPECT_EQ(small_arc, 0) << "an arc of radius 1";
  EXPECT_EQ(capsule_ends, 0);
}

// Out-of-range arguments never write past the buffer (a guard after it stays intact).
TEST(GobjPrim, NothingIsWrittenOutsideTheBuffer) {
  bool ok = false;
  ASSERT_TRUE(fmt_run([&] {
    canvas c(50, 40);
    // This replaces the clip the canvas set, leaving the buffer's own size as the only bound on
    // the calls below.
    gobj_set_clip({0, 0, 0xffff, 0xffff});   // a clip wider than the buffer
    gobj_fill_hspans(-100, 1000, -5, 100, 9);
    gobj_fill_vspans(-10, 500, 45, 40, 9);
    gobj_fill_rect(-3, 70, 30, 90, 9);
    gobj_fill_gradient(0, 300, 0, 200, 16, 100);
    // 39 and 49 are the last row and column, so here only the ends of the dotted lines run
    // outside.
    gobj_xor_hdots(-7, 90, 39);
    gobj_xor_vdots(-7, 90, 49);
    gobj_draw_circle(45, 35, 30, {1, 2, 0, 1}, 3);
    gobj_fill_pie(0, 39, 60, 10, 350, 4);
    gobj_rect e{30, 30, 400, 300};
    gobj_draw_ellipse(e, {1, 2, 0, 1}, 2);
    gobj_draw_round_rect(e, {1, 2, 0, 1}, 2, 5);
    gobj_draw_dot_grid({0, 0, 300, 300}, 7);
    ok = c.guard_intact();
  }));
  EXPECT_TRUE(ok);
}

// The OSD size rule: the pitch's rounding and the divisors under the largest OSD.
TEST(GobjOsd, PitchAndDivisorsByTable) {
  struct pitch_case {
    uint32_t w, pitch;
  };
  // Widths up to 1024 get 1024; above that, 1100 goes up to 1120, the next multiple of 32.
  const pitch_case pitches[] = {{700, 1024}, {1100, 1120}, {320, 1024}, {1024, 1024}, {1920, 1920}, {1, 1024}};
  for (const pitch_case& c : pitches) EXPECT_EQ(gobj_osd_pitch(c.w), c.pitch) << c.w;
  struct size_case {
    uint32_t w, h, max_w, max_h, out_w, out_h;
  };
  // The width is held against the pitch of the largest OSD, 1024 for 720: 1920 needs a divisor of
  // 2 and gives 960, where 720 itself would have needed 3. The height is held against 540
  // directly.
  const size_case sizes[] = {
      {640, 480, 720, 540, 640, 480},     // unscaled
      {1280, 960, 720, 540, 640, 480},    // dx 2, dy 2
      {720, 480, 720, 540, 720, 480},     // within the pitch-rounded 1024
      {1920, 1080, 720, 540, 960, 540},   // dx 2, dy 2
      {1920, 1200, 720, 540, 960, 300},   // dy 3 made even: 4
      {320, 240, 720, 540, 320, 240},
  };
  for (const size_case& c : sizes) {
    uint32_t w = 0, h = 0;
    gobj_osd_divisors(c.w, c.h, c.max_w, c.max_h, &w, &h);
    EXPECT_EQ(w, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.out_h) << c.w << "x" << c.h;
  }
}
