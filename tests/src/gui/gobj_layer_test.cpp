// Objects, layers, text and the screen update: the line-breaking cases on the build's fonts from the
// ROM ('?' stored for a character no font of the height has, CR LF breaking once, a text stopping at
// its last whole line), the layer lists and save slots, and the screen update judged by the trace of
// the objects it draws (the repaint from a slot, later layers whole, one union repaint, nothing when
// clean).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "gui_fixture.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_layouts.h"
#include "src/gui/gobj_osd.h"

namespace {

std::vector<uint32_t> g_trace;
void trace(int, uint32_t id) { g_trace.push_back(id); }

uint8_t g_buf[2][64 * 48 + 16];
uint8_t g_lcd[320 * 240];

// A small layout: 48 objects over a 64 x 48 screen. Objects 1-8 on layer 5, 9-12 on layer 6, 13-14 on
// layer 7, 15-16 on layer 4, 20-21 two disjoint small ones on layer 3; all outline-only shapes (their
// interior is never painted, so what lies there shows whether the background was filled).
gobj_t g_objs[2][48];
gobj_t* g_table[2][49];
gobj_t** g_layouts[2];

void make_layouts() {
  for (int l = 0; l < 2; l++) {
    for (int id = 0; id < 48; id++) {
      gobj_t& o = g_objs[l][id];
      o = {};
      int layer = id >= 1 && id <= 8 ? 5 : id <= 12 ? 6 : id <= 14 ? 7 : id <= 16 ? 4 : 3;
      o.type = uint16_t(GOBJ_KIND_SHAPE << 12 | layer << 8 | 1);
      o.colour = 0x0203;
      o.content = 1;
      o.flags = 2 << 4;
      o.x = 2, o.y = 2, o.w = 60, o.h = 44;
      g_table[l][id] = &o;
    }
    g_objs[l][0].type = uint16_t(GOBJ_KIND_SCREEN << 12);
    g_objs[l][0].x = g_objs[l][0].y = 0;
    g_objs[l][0].w = 64, g_objs[l][0].h = 48;
    g_objs[l][4].x = 10, g_objs[l][4].y = 10, g_objs[l][4].w = 11, g_objs[l][4].h = 11;
    g_objs[l][20].x = 1, g_objs[l][20].y = 1, g_objs[l][20].w = 5, g_objs[l][20].h = 5;
    g_objs[l][21].x = 50, g_objs[l][21].y = 30, g_objs[l][21].w = 5, g_objs[l][21].h = 5;
    g_table[l][48] = nullptr;
    g_layouts[l] = g_table[l];
  }
  // Layout 1 moves object 20.
  g_objs[1][20].x = 30;
}

void start_small() {
  gobj_layer_reset();
  gobj_config = {1, -1, 1, 0, 255, 0, 0, 0};
  make_layouts();
  gobj_install_layouts(2, g_layouts);
  gobj_osd_attach(0, g_buf[0], 64, 48, 64);
  gobj_osd_attach(1, g_buf[1], 64, 48, 64);
  gobj_set_layout(0, 0);
  gobj_set_layout(1, 0);
  gobj_draw_trace = trace;
  g_trace.clear();
}

// Shows an id on its own layer and marks it as the graphics service does.
int show(int ch, uint32_t id) {
  gobj_t* o = gobj_cur_object(ch, id);
  int layer = int(gobj_layer_of(*o));
  int slot = gobj_show(ch, layer, id);
  if (slot >= 0) gobj_invalidate(ch, id, layer, slot);
  return slot;
}

}   // namespace

TEST(GobjLayer, TextBreaksByTheRuleOnTheBuildsFonts) {
  const char16_t *s800 = nullptr, *brk_space = nullptr, *s801 = nullptr, *brk_w = nullptr, *s802 = nullptr;
  const char16_t* brk_crlf = nullptr;
  std::u16string s803;
  int w37 = 0, w37_measured = 0, w_none = 0, w48 = 0;
  int rows_drawn = 0, rows_below = 0, lh = 0;
  ASSERT_TRUE(gui_run_camera([&] {
    gobj_layer_reset();
    gobj_load_fonts_rom();
    gobj_load_strings_rom();
    gobj_load_bitmaps_rom();
    gobj_install_layouts(GOBJ_LAYOUT_COUNT, gobj_layouts);
    gobj_osd_attach(0, g_lcd, 320, 240, 320);
    gobj_set_layout(0, 1);   // the panel's layout: font 24
    gobj_set_layout(1, 1);
    const gobj_font_page* chain = gobj_cur_font_page(0);
    lh = gobj_page_height(chain);
    s800 = gobj_load_text_glyphs(0, 800, 24, GOBJ_SRC_ROM);   // "RECORD VIDEO"
    int limit = gobj_text_width(chain, s800, 7) + gobj_text_width(chain, s800 + 7, 2);
    brk_space = gobj_text_break(chain, s800, s800, limit, 1);
    s801 = gobj_load_text_glyphs(0, 801, 24, GOBJ_SRC_ROM);   // "W"
    brk_w = gobj_text_break(chain, s801, s801, 3, 1);
    s802 = gobj_load_text_glyphs(0, 802, 24, GOBJ_SRC_ROM);   // "LINE ONE\r\nLINE TWO"
    brk_crlf = gobj_text_break(chain, s802, s802, 1920, 1);
    s803 = gobj_load_text_glyphs(0, 803, 20, GOBJ_SRC_ROM);   // "AЖB" in a font of ASCII only
    w37 = gobj_get_str_width(37, 1);
    const char16_t* t37 = gobj_string(37);
    w37_measured = gobj_text_width(gobj_cur_font_page(1), t37, 9);
    w_none = gobj_get_str_width(37, 13);
    w48 = gobj_get_str_width(37, 48);
    // The long text in a box of two and a bit lines: only the whole lines are drawn.
    gobj_t box{};
    box.type = uint16_t(GOBJ_KIND_TEXT << 12 | 5 << 4);
    box.colour = 0x0102;
    box.content = 804;
    box.x = 10, box.y = 20, box.w = 200, box.h = uint16_t(2 * lh + lh / 2);
    memset(g_lcd, 0, sizeof g_lcd);
    gobj_set_target(0);
    gobj_set_clip({0, 0, 319, 239});
    gobj_draw_text(0, box);
    for (int y = 0; y < 240; y++)
      for (int x = 0; x < 320; x++)
        if (g_lcd[y * 320 + x]) {
          if (y >= box.y + 2 * lh) rows_below++;
          rows_drawn++;
        }
  }));
  ASSERT_NE(s800, nullptr);
  EXPECT_EQ(brk_space, s800 + 7) << "the break after the space: the first line is the first word and the space";
  EXPECT_EQ(brk_w, s801 + 1) << "a first character wider than the line stays on it";
  EXPECT_EQ(brk_crlf, s802 + 10) << "CR LF breaks once";
  EXPECT_EQ(s803, u"A?B") << "stored with the replacement character";
  EXPECT_GT(w37, 0);
  EXPECT_EQ(w37, w37_measured);
  EXPECT_EQ(w_none, -1);
  int warned = 0;
  for (const std::string& l : drv_prints()) warned += l == "WARNING: Cannot get string width by given font height 13";
  EXPECT_EQ(warned, 1);
  EXPECT_GT(w48, w37) << "the 48-pixel font is wider";
  EXPECT_EQ(lh, 24);
  EXPECT_GT(rows_drawn, 0);
  EXPECT_EQ(rows_below, 0) << "the text stops at its last whole line";
}

TEST(GobjLayer, ListsMarksCompactionAndSaveSlots) {
  int again = 0, other_layer = 0, still_marked = 0, index = 7, w = 7, h = 7;
  std::vector<int32_t> order_before, order_after, restored;
  int bad_slot = 0, bad_restore = 0, kept_after_layout = 0;
  gobj_layer_reset();
  gobj_config = {0, -1, 1, 0, 255, 0, 0, 0};
  gobj_get_max_layout(&index, &w, &h);
  gobj_get_min_layout(&index, &w, &h);
  EXPECT_EQ(index, 7) << "no layouts: nothing written";
  EXPECT_EQ(w, 7);
  make_layouts();
  gobj_install_layouts(2, g_layouts);
  gobj_osd_attach(0, g_buf[0], 64, 48, 64);
  gobj_set_layout(0, 0);
  EXPECT_EQ(gobj_show(0, 5, 1), 0);
  again = gobj_show(0, 5, 1);
  other_layer = gobj_hide(0, 6, 1);
  still_marked = (gobj_cur_object(0, 1)->flags & gobj_shown_mark(0)) != 0;
  EXPECT_EQ(again, -1);
  EXPECT_EQ(other_layer, -1);
  EXPECT_TRUE(still_marked);
  // Immediate redraw: 129 hides on layer 3 compact, keeping the order of what stays.
  gobj_config.deferred = 0;
  for (int round = 0; round < 5; round++)
    for (uint32_t id = 22; id < 48; id++) gobj_show(0, 3, id), gobj_hide(0, 3, id);
  for (uint32_t id : {40u, 30u, 35u}) gobj_show(0, 3, id);
  const gobj_layer& l3 = gobj_vout_of(0)->layers[3];
  for (int i = 0; i < l3.count; i++)
    if (l3.ids[i] >= 0) order_after.push_back(l3.ids[i]);
  EXPECT_EQ(order_after, (std::vector<int32_t>{40, 30, 35}));
  EXPECT_LT(l3.count, 128);
  // Save and restore slot 0: the same ids in the same layer order.
  gobj_show(0, 7, 13);
  EXPECT_EQ(gobj_save_shown(0, 0), 0);
  for (const gobj_layer& l : gobj_vout_of(0)->layers)
    for (int i = 0; i < l.count; i++)
      if (l.ids[i] >= 0) order_before.push_back(l.ids[i]);
  gobj_hide_all(0);
  EXPECT_EQ(gobj_restore_shown(0, 0), 0);
  for (const gobj_layer& l : gobj_vout_of(0)->layers)
    for (int i = 0; i < l.count; i++)
      if (l.ids[i] >= 0) restored.push_back(l.ids[i]);
  EXPECT_EQ(restored, order_before);
  bad_slot = gobj_save_shown(0, 6);
  bad_restore = gobj_restore_shown(0, 6);
  EXPECT_EQ(bad_slot, -1);
  EXPECT_EQ(bad_restore, -1);
  // A layout change keeps the shown ids, now marked in the new layout's records.
  gobj_set_layout(0, 1);
  kept_after_layout = gobj_find_in_layer(0, 7, 13) >= 0 && (g_objs[1][13].flags & gobj_shown_mark(0)) &&
                      !(g_objs[0][13].flags & gobj_shown_mark(0));
  EXPECT_TRUE(kept_after_layout);
  gobj_get_max_layout(&index, &w, &h);
  EXPECT_EQ(index, 0) << "the first of equals";
}

TEST(GobjLayer, TheScreenUpdateByItsDrawingTrace) {
  start_small();
  for (uint32_t id : {1u, 2u, 3u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) show(0, id);
  gobj_update_screen();
  g_trace.clear();
  // Object 4 at slot 3 of layer 5: layer 5 from slot 3, layers 6 and 7 whole, no background fill.
  g_buf[0][15 * 64 + 15] = 0x77;
  EXPECT_EQ(show(0, 4), 3);
  gobj_update_screen();
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{4, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(g_buf[0][15 * 64 + 15], 0x77) << "no background fill";
  // With layer 5 off, a repaint from its slot 3 still paints the later layers from their first slot.
  gobj_vout_of(0)->layers[5].on = 0;
  g_trace.clear();
  gobj_invalidate(0, 4, 5, 3);
  gobj_update_screen();
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{9, 10, 11, 12, 13, 14}));
  gobj_vout_of(0)->layers[5].on = 1;
  // Two disjoint objects: one repaint of their union, background first, each object once.
  show(0, 20);
  show(0, 21);
  gobj_update_screen();
  g_trace.clear();
  gobj_invalidate(0, 20, 0, 0);
  gobj_invalidate(0, 21, 0, 0);
  gobj_rect a = gobj_update_area(0);
  EXPECT_EQ(a.x0, 1);
  EXPECT_EQ(a.y0, 1);
  EXPECT_EQ(a.x1, 54);
  EXPECT_EQ(a.y1, 34);
  g_buf[0][15 * 64 + 15] = 0x77;
  gobj_update_screen();
  std::vector<uint32_t> once = g_trace;
  std::sort(once.begin(), once.end());
  EXPECT_TRUE(std::adjacent_find(once.begin(), once.end()) == once.end()) << "each object painted once";
  EXPECT_EQ(g_buf[0][15 * 64 + 15], 0) << "the background filled first";
  // A clean update draws nothing and leaves layer 8 and index 128.
  g_trace.clear();
  gobj_update_screen();
  EXPECT_TRUE(g_trace.empty());
  EXPECT_EQ(gobj_vout_of(0)->dirty_layer, 8);
  EXPECT_EQ(gobj_vout_of(0)->dirty_index, 128);
  // Mirror mode 1: invalidating channel 0 marks channel 1 and adds to channel 0's mirror area.
  gobj_config.mirror = 1;
  gobj_invalidate(0, 21, 0, 0);
  EXPECT_FALSE(gobj_rect_empty(gobj_update_area(1)));
  EXPECT_FALSE(gobj_rect_empty(gobj_update_area(2)));
  EXPECT_TRUE(gobj_rect_empty(gobj_update_area(0)));
  gobj_config.mirror = -1;
  gobj_update_screen();
  gobj_draw_trace = nullptr;
}

namespace {
// The services as the screen update sees them: flips and frame waits recorded, the OSD layer's state
// as the test sets it.
std::vector<std::string> g_calls;
int g_osd_state = 0;
int fake_flip(int ch) {
  g_calls.push_back("flip " + std::to_string(ch));
  return 0;
}
int fake_state(int) { return g_osd_state; }
int fake_wait(int count, int ms) {
  g_calls.push_back("wait " + std::to_string(count) + " x " + std::to_string(ms) + " ms");
  return 0;
}
uint8_t g_back[64 * 48];
}   // namespace

TEST(GobjLayer, DoubleBufferingWaitsTwoFramesAndLeavesBothBuffersAlike) {
  start_small();
  memset(g_buf[0], 0, sizeof g_buf[0]);
  memset(g_back, 0, sizeof g_back);
  gobj_services = {};
  gobj_services.flip = fake_flip;
  gobj_services.osd_state = fake_state;
  gobj_services.wait_frames = fake_wait;
  gobj_config.double_buffer = 1;
  gobj_osd_buf* b = gobj_osd(0);
  for (int r = 0; r < 48; r++) b->back[r] = g_back + r * 64;
  b->cur = b->back, b->back_in_use = 1;
  g_calls.clear();
  show(0, 20);
  gobj_update_screen();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"flip 0", "wait 2 x 50 ms"}));
  EXPECT_EQ(b->back_in_use, 0);
  EXPECT_EQ(b->cur, b->front) << "the other buffer is drawn next";
  EXPECT_NE(g_back[1 * 64 + 1], 0) << "the object was drawn into the back buffer";
  EXPECT_EQ(memcmp(g_back, g_buf[0], sizeof g_back), 0);
  // The next change goes into the front buffer and is copied back after the flip.
  show(0, 21);
  gobj_update_screen();
  EXPECT_EQ(b->back_in_use, 1);
  EXPECT_NE(g_buf[0][30 * 64 + 50], 0);
  EXPECT_EQ(memcmp(g_back, g_buf[0], sizeof g_back), 0);
  // Nothing dirty: no flip, no wait.
  g_calls.clear();
  gobj_update_screen();
  EXPECT_TRUE(g_calls.empty());
  gobj_config.double_buffer = 0;
  for (int r = 0; r < 48; r++) b->back[r] = nullptr;
  b->cur = b->front, b->back_in_use = 0;
  // The OSD layer just turned on: the next update repaints the whole buffer, background first.
  g_osd_state = 0;
  gobj_update_screen();
  g_trace.clear();
  g_buf[0][40 * 64 + 60] = 0x77;
  g_osd_state = 2;
  gobj_update_screen();
  EXPECT_EQ(g_trace, (std::vector<uint32_t>{20, 21}));
  EXPECT_EQ(g_buf[0][40 * 64 + 60], 0) << "the whole buffer";
  g_trace.clear();
  gobj_update_screen();
  EXPECT_TRUE(g_trace.empty()) << "only once";
  gobj_services = {};
  gobj_draw_trace = nullptr;
}

TEST(GobjLayer, ABitmapDrawnThroughChannel4IsScaledOntoItsRectangle) {
  // A compiled-in 4 x 2 bitmap of literal runs, 1 2 3 4 / 5 6 7 8, keyed on 3 (never written).
  static const uint8_t bmp[16 + 10] = {0x11, 8, 4, 0,    2, 0, 0, 0, 3,    0, 0, 0, 10,
                                       0,    0, 0, 0x83, 1, 2, 3, 4, 0x83, 5, 6, 7, 8};
  static const uint8_t* set0[1] = {bmp};
  static const uint8_t* const* sets[2] = {set0, set0};
  start_small();
  gobj_set_bitmaps(sets, 2);
  for (int l = 0; l < 2; l++) {
    gobj_t& o = g_objs[l][30];
    o.type = uint16_t(GOBJ_KIND_BITMAP << 12 | 3 << 8 | 1);
    o.content = 0;
    o.x = 10, o.y = 10, o.w = 8, o.h = 4;
    o.extra = 2u << 24;   // through channel 4, onto the object's rectangle
  }
  static uint8_t four[64 * 48];
  memset(four, 0, sizeof four);
  memset(g_buf[0], 0, sizeof g_buf[0]);
  gobj_osd_attach(4, four, 64, 48, 64);
  show(0, 30);
  gobj_update_screen();
  // Twice its size both ways; the keyed pixel is the clear colour channel 4 was filled with.
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 8; x++) {
      uint8_t v = bmp[16 + 1 + (y / 2) * 5 + x / 2];
      ASSERT_EQ(g_buf[0][(10 + y) * 64 + 10 + x], v == 3 ? 255 : v) << x << "," << y;
    }
  EXPECT_EQ(g_buf[0][9 * 64 + 10], 0);
  EXPECT_EQ(g_buf[0][10 * 64 + 18], 0) << "nothing outside the rectangle";
  EXPECT_EQ(four[10 * 64 + 10], 1) << "drawn at its natural size in channel 4 first";
  EXPECT_EQ(four[10 * 64 + 12], 255) << "on the clear colour";
  EXPECT_EQ(four[10 * 64 + 14], 0) << "filled to the bitmap's size only";
  gobj_rect changed = gobj_update_area(4);
  EXPECT_TRUE(gobj_rect_empty(changed)) << "the update ends clean";
  EXPECT_EQ(gobj_target(), 0) << "the target restored";
  gobj_osd_attach(4, nullptr, 0, 0, 0);
  gobj_set_bitmaps(nullptr, 0);
  gobj_draw_trace = nullptr;
}

TEST(GobjLayer, ATextDrawnThroughChannel4ShowsAtItsScalePercentsWhereItsAlignmentPutsIt) {
  static uint8_t four[320 * 240];
  int outside = 0, mismatched = 0, inked = 0;
  ASSERT_TRUE(gui_run_camera([&] {
    gobj_layer_reset();
    gobj_config = {1, -1, 1, 0, 255, 1, 1, 0};   // OSD scaling and double buffering: selector 1 applies
    gobj_load_fonts_rom();
    gobj_load_strings_rom();
    gobj_install_layouts(GOBJ_LAYOUT_COUNT, gobj_layouts);
    memset(g_lcd, 0, sizeof g_lcd);
    memset(four, 0, sizeof four);
    gobj_osd_attach(0, g_lcd, 320, 240, 320);
    gobj_osd_attach(4, four, 320, 240, 320);
    gobj_set_layout(0, 1);
    gobj_t* o = gobj_cur_object(0, 500);   // "REC" in 10, 8, 300 x 26
    gobj_t kept = *o;
    o->type = uint16_t(o->type & ~0xf0u);   // alignment code 0: left, centred vertically
    o->extra = 1u << 24 | 50u << 8 | 50u;   // half its size both ways
    gobj_set_target(0);
    gobj_set_clip({0, 0, 319, 239});
    gobj_draw_object(0, 500);
    *o = kept;
    // 300 x 26 to 150 x 13 at (10, 8 + (26 - 13) / 2): target (k, j) from source (2k + 1, 2j + 1).
    for (int y = 0; y < 240; y++)
      for (int x = 0; x < 320; x++) {
        bool in = x >= 10 && x < 160 && y >= 14 && y < 27;
        uint8_t v = g_lcd[y * 320 + x];
        if (!in) {
          outside += v != 0;
          continue;
        }
        uint8_t want = four[(8 + 2 * (y - 14) + 1) * 320 + 10 + 2 * (x - 10) + 1];
        mismatched += v != want;
        inked += want != 255;
      }
    gobj_osd_attach(4, nullptr, 0, 0, 0);
  }));
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(mismatched, 0);
  EXPECT_GT(inked, 20) << "the text's pixels came through";
}
