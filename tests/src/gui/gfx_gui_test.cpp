// The graphics service's commands reaching the GUI object layer, the OSD as judge: the build's packs
// from the ROM and the card, the panel's layout on a 320 x 240 output, texts shown in English,
// Russian, Korean and Chinese and read back by tesseract from a 3x enlargement of the OSD (the Hangul
// page read only once a Korean string shows), a replaced string, a per-layout font, widths, the
// string table, and a new background colour with the shown objects back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "gui_fixture.h"
#include "gui_ocr.h"
#include "kernel.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_layouts.h"
#include "src/gui/gobj_osd.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_graphics.h"
#include "src/mw/mw_neighbours.h"
#include "src/storage/ff.h"
#include "src/storage/romfs.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

uint8_t g_rgb[768], g_blend[256];
constexpr int W = 320, H = 240;

// The OSD as it is now, W x H palette indexes.
std::vector<uint8_t> osd() {
  const gfx_channel_t* c = gfx_channel(0);
  std::vector<uint8_t> px(size_t(W) * H, 0);
  for (uint32_t y = 0; y < c->osd_h && y < uint32_t(H); y++)
    for (uint32_t x = 0; x < c->osd_w && x < uint32_t(W); x++) px[y * W + x] = c->line[0][y * c->pitch + x];
  return px;
}

void boot_panel() {
  int n = romfs_read_file("palette.bin", g_rgb, 768, 0);
  romfs_read_file("palette.bin", g_blend, 256, 768);
  if (n != 768) return;
  QMP_disp_config_vout(D1_DEV_DEV3, 3, 1, 0);   // 320 x 240
  QMP_disp_set_palette(reinterpret_cast<uintptr_t>(g_rgb), reinterpret_cast<uintptr_t>(g_blend));
  QMP_gobj_start(GOBJ_LAYOUT_COUNT, reinterpret_cast<uintptr_t>(gobj_layouts));
  QMP_gobj_cmd00b(1);   // the panel's layout
  QMP_disp_enable_layer(D1_LAYER_OSD);
}

void update() { mw_graphics_func(0xB5000019, 0, 0); }

// Tesseract's reading of n text lines of 26 rows from (x, y) on, one every 28 rows, each w wide and
// enlarged three times: the text bodies (white, yellow, cyan) black, everything else white.
// One run reads every line as a picture of its own; the lines come back joined by newlines, blanks
// left out.
std::string ocr(const std::vector<uint8_t>& px, int x, int y, int w, int n, const char* lang) {
  std::string dir = scratch_dir("gfx_gui_ocr");
  std::ofstream(dir + "/px.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
  std::string X = std::to_string(x), Y = std::to_string(y), X1 = std::to_string(x + w);
  std::string py =
      "from PIL import Image\n"
      "pal=[255]*768\n"
      "for c in (2,6,9): pal[3*c:3*c+3]=[0,0,0]\n"
      "i=Image.frombytes('P',(" +
      std::to_string(W) + "," + std::to_string(H) + "),open('" + dir +
      "/px.raw','rb').read()); i.putpalette(pal); i=i.convert('L')\n"
      "names=[]\n"
      "for k in range(" +
      std::to_string(n) +
      "):\n"
      "  c=i.crop((" +
      X + "," + Y + "+28*k," + X1 + "," + Y +
      "+28*k+26))\n"
      "  b=Image.new('L',(c.width+16,c.height+16),255); b.paste(c,(8,8))\n" +
      gui_ocr_save_line(dir) + gui_ocr_list(dir);
  std::string out = gui_ocr_lines(dir, py, lang, '\n');
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// The four demo lines of the panel's layout: objects 500-503 at (10, 8 + 28 k), 300 x 26.
struct shot {
  std::vector<uint8_t> px;
};

}   // namespace

TEST(GraphicsOnTheLayer, TextsInFourLanguagesReadBackFromTheOsd) {
  std::vector<shot> shots;
  int hangul_before = -1, hangul_after = -1, ru_before = -1;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        boot_panel();
        QMP_gobj_load_resources(0x7004);   // fonts, strings and bitmaps from the ROM
        QMP_gobj_cmd00b(1);
        for (uint32_t id : {500u, 501u, 502u, 503u}) QMP_gobj_show(id);
        update();
        shots.push_back({osd()});
        ru_before = gobj_page(1)->loaded;
        const int langs[3] = {3, 4, 1};
        for (int l : langs) {
          if (l == 4) hangul_before = gobj_page(3)->loaded;
          QMP_gobj_set_language(l);
          update();
          if (l == 4) hangul_after = gobj_page(3)->loaded;
          shots.push_back({osd()});
        }
      },
      true));
  ASSERT_EQ(shots.size(), 4u);
  struct want {
    const char* lang;
    const char* lines[4];
  };
  const want wants[4] = {
      {"eng", {"REC", "CARD FULL", "NO CARD", "SETUP"}},
      {"rus", {"ЗАПИСЬ", "КАРТА ЗАПОЛНЕНА", "НЕТ КАРТЫ", "НАСТРОЙКИ"}},
      {"kor", {"녹화", "카드 가득 참", "카드 없음", "설정"}},
      {"chi_sim", {"录像", "存储卡已满", "无存储卡", "设置"}},
  };
  for (int s = 0; s < 4; s++) {
    std::string lines;
    for (int k = 0; k < 4; k++) lines += (k ? "\n" : "") + squeeze(wants[s].lines[k]);
    EXPECT_EQ(ocr(shots[s].px, 10, 8, 300, 4, wants[s].lang), lines) << wants[s].lang;
  }
  EXPECT_EQ(ru_before, 0) << "the Cyrillic page is not read for English";
  EXPECT_EQ(hangul_before, 0) << "the Hangul page is not read before a Korean string shows";
  EXPECT_EQ(hangul_after, 24);
}

TEST(GraphicsOnTheLayer, CardPacksReplacedStringFontWidthsTableAndBackground) {
  std::vector<uint8_t> replaced, background;
  int w24 = 0, w20 = 0, w_none = 0, w48 = 0, w24h = 0, table_ru = -9, table_absent = 0, loaded_card = -1;
  std::u16string ru37;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        // The packs copied from z: into the card's resource directory, then loaded from there.
        ff_mkdir("d:\\resource");
        for (const char* name : {"fonts.bin", "strings.bin", "bitmaps.bin"}) {
          std::vector<uint8_t> b(size_t(romfs_get_file_size(name)));
          romfs_read_file(name, b.data(), uint32_t(b.size()), 0);
          FF_FILE* f = ff_fopen((std::string("d:\\resource\\") + name).c_str(), "w");
          ff_fwrite(b.data(), 1, b.size(), f);
          ff_fclose(f);
        }
        boot_panel();
        const uintptr_t rec[3] = {0x7000, 3, 0};
        mw_graphics_func(0xB5000007, reinterpret_cast<uintptr_t>(rec), 0);
        loaded_card = gobj_font_source();
        QMP_gobj_cmd00b(1);
        for (uint32_t id : {500u, 501u}) QMP_gobj_show(id);
        QMP_gobj_set_string(0, 37, reinterpret_cast<uintptr_t>(u"CARD OK, LONGER THAN ITS ROOM"));
        QMP_gobj_cmd010(500, 37);   // line 1 shows string 37 too
        update();
        replaced = osd();
        w24 = QMP_gobj_text_width(37, 0);   // the channel's font
        w24h = QMP_gobj_text_width(37, 24);
        w48 = QMP_gobj_text_width(37, 48);
        static const uint32_t heights[2] = {48, 20};
        QMP_gobj_cmd00a(reinterpret_cast<uintptr_t>(heights));
        w20 = QMP_gobj_text_width(37, 0);
        w_none = QMP_gobj_text_width(37, 13);
        QMP_gobj_set_language(3);
        char16_t** table = nullptr;
        table_ru = QMP_gobj_get_strings(3, reinterpret_cast<uintptr_t>(&table));
        if (table) ru37 = table[37];
        char16_t** none = nullptr;
        table_absent = QMP_gobj_get_strings(5, reinterpret_cast<uintptr_t>(&none));
        QMP_gobj_set_language(0);
        static const uint32_t back[2] = {48, 24};
        QMP_gobj_cmd00a(reinterpret_cast<uintptr_t>(back));
        QMP_gobj_cmd01a(5);   // blue
        update();
        background = osd();
      },
      true));
  EXPECT_EQ(loaded_card, GOBJ_SRC_CARD);
  EXPECT_EQ(ocr(replaced, 10, 8, 300, 1, "eng"), "CARDOK,") << "the replaced string, cut at its room";
  EXPECT_EQ(w24, w24h);
  EXPECT_GT(w48, w24);
  EXPECT_GT(w24, w20) << "the 20-pixel font is narrower";
  EXPECT_GT(w20, 0);
  EXPECT_EQ(w_none, -1);
  EXPECT_EQ(drv_count_printed("WARNING: Cannot get string width by given font height 13"), 1);
  EXPECT_EQ(table_ru, 0);
  EXPECT_EQ(ru37, u"КАРТА ЗАПОЛНЕНА");
  EXPECT_EQ(table_absent, -1) << "a language not loaded";
  ASSERT_FALSE(background.empty());
  EXPECT_EQ(background[0], 5) << "the new background";
  EXPECT_EQ(ocr(background, 10, 8, 300, 2, "eng"), "CARDOK,\nCARDOK,") << "the shown objects back over it";
}

// Double buffering through the service: the update draws into the buffer not shown, the display
// flips it on screen, and the changed area is copied into the other, so both buffers hold the same
// picture; leaving double buffering the layer draws into the first buffer again.
TEST(GraphicsOnTheLayer, DoubleBufferedUpdatesFlipAndLeaveBothBuffersAlike) {
  bool alike = false, nonempty = false, back_drawn = false, front_after = false;
  uint32_t shown = 0, shown2 = 0;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        mw_graphics_func(0xB500001C, 0, 0);   // double buffering before the OSD is set up
        boot_panel();
        QMP_gobj_load_resources(0x7004);
        QMP_gobj_cmd00b(1);
        back_drawn = gobj_osd(0)->back_in_use == 1;
        for (uint32_t id : {500u, 501u}) QMP_gobj_show(id);
        update();
        d1_osd_t o{};
        mw_display_func(0xB7000029, 0, reinterpret_cast<uintptr_t>(&o));
        shown = o.current;
        QMP_gobj_show(502);
        update();
        mw_display_func(0xB7000029, 0, reinterpret_cast<uintptr_t>(&o));
        shown2 = o.current;
        const gfx_channel_t* c = gfx_channel(0);
        alike = memcmp(o.buffer[0], o.buffer[1], size_t(c->pitch) * c->osd_h) == 0;
        for (uint32_t i = 0; i < c->pitch * c->osd_h && !nonempty; i++) nonempty = o.buffer[0][i] > 1;
        mw_graphics_func(0xB500001D, 0, 0);
        front_after = gobj_osd(0)->cur == gobj_osd(0)->front;
      },
      true));
  EXPECT_TRUE(back_drawn) << "the first drawing goes to the buffer not shown";
  EXPECT_EQ(shown, 2u) << "the second buffer is shown after the first update";
  EXPECT_EQ(shown2, 1u) << "and the first after the next";
  EXPECT_TRUE(nonempty);
  EXPECT_TRUE(alike);
  EXPECT_TRUE(front_after);
}

namespace {
// Two tasks drawing at once: the first task's update is under way when a task of higher priority
// shows an object and asks for an update of its own, which then waits inside its drawing (where a
// glyph page would be read from the ROM) and lets the first one finish. The TV layout on the
// 320 x 240 output: both draw into the full-size buffer that the update scales down.
ID g_first, g_second;
int g_first_draws, g_second_draws;
bool g_second_done;
void race_trace(int, uint32_t) {
  ID self = 0;
  get_tid(&self);
  if (self == g_first && g_first_draws++ == 0) act_tsk(g_second);
  if (self == g_second && g_second_draws++ == 0) dly_tsk(20);
}
void second_task(VP_INT) {
  QMP_gobj_show(501);
  update();
  g_second_done = true;
}
}   // namespace

TEST(GraphicsOnTheLayer, TwoTasksUpdatingAtOnceDrawThePictureOneTaskDraws) {
  std::vector<uint8_t> alone, raced;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        boot_panel();
        QMP_gobj_load_resources(0x7004);
        QMP_gobj_cmd00b(0);   // the TV layout, scaled onto the panel's output
        QMP_gobj_show(500);
        update();
        QMP_gobj_show(501);
        update();
        alone = osd();
        QMP_gobj_hide_all();
        update();
        PRI pri = 0;
        get_pri(TSK_SELF, &pri);
        T_CTSK ct{TA_HLNG, 0, reinterpret_cast<FP>(second_task), PRI(pri - 1), 8192, nullptr};
        get_tid(&g_first);
        g_second = acre_tsk(&ct);
        g_first_draws = g_second_draws = 0;
        g_second_done = false;
        gobj_draw_trace = race_trace;
        QMP_gobj_show(500);
        update();
        for (int k = 0; k < 50 && !g_second_done; k++) dly_tsk(10);
        gobj_draw_trace = nullptr;
        raced = osd();
      },
      true));
  EXPECT_TRUE(g_second_done);
  EXPECT_GT(g_second_draws, 0);
  ASSERT_EQ(raced.size(), alone.size());
  size_t differ = 0;
  for (size_t i = 0; i < alone.size(); i++) differ += raced[i] != alone[i];
  EXPECT_EQ(differ, 0u) << "pixels unlike the picture one task draws";
}
