// Factory mode on a card made by mkfs.fat and mtools: opened from the recorder by its main-loop word
// when "d:\CAL\ver.cal" is there, the menu's pages under the arrow keys, entries whose script is
// missing or empty, a calibration through its countdown (the keys come back once it has run, though
// nothing posts the recorder's word 1), the fixed-focus value every second and the way back to the
// recorder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dcf_card.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/cal/cal.h"
#include "src/app/cal/factory.h"
#include "src/storage/ff.h"

namespace {

constexpr uint32_t KEY_UP = 0xfffe0002u, KEY_DOWN = 0xfffe0003u, KEY_MENU = 0xfffe0010u, KEY_OK = 0xfffe0011u;
constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BIND = 0xB5000010u;

// The device as the test sees it: the graphics commands and the string slots recorded, the image
// pipeline's calls recorded and its AF tiles 4 x 3 whose first values are 0, 10, ... 110 (mean 55).
struct call {
  uint32_t cmd;
  uintptr_t a, b;
  bool operator==(const call&) const = default;
};
struct {
  std::vector<call> graphics, image;
  std::u16string line;   // string slot 604, the calibration's message line
} g_dev;
int32_t graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  g_dev.graphics.push_back({cmd, a, b});
  return 0;
}
int32_t image(uint32_t cmd, uintptr_t a, uintptr_t b) {
  g_dev.image.push_back({cmd, a, b});
  if (cmd == 0xB600087Du) {
    uint16_t rec[5 + 120] = {8, 8, 4, 3, 12};
    for (uint16_t i = 0; i < 12; i++) rec[5 + i] = static_cast<uint16_t>(10 * i);
    memcpy(reinterpret_cast<void*>(a), rec, sizeof rec);
  }
  return 0;
}
int32_t set_string(uint32_t, uint32_t slot, const char16_t* text) {
  if (slot == 604) g_dev.line = text;
  return 0;
}
app_device_ops g_ops;

void write_script(const char16_t* name, const char* text) {
  FF_FILE* f = ff_fopen(name, u"w");
  ASSERT_NE(f, nullptr);
  ff_fwrite(text, 1, strlen(text), f);
  ff_fclose(f);
}

// The texts bound since the mark; whether an object was last shown (or hidden) over the whole run.
size_t g_mark;
void mark() { g_mark = g_dev.graphics.size(); }
std::vector<std::pair<uintptr_t, uintptr_t>> binds() {
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  for (size_t i = g_mark; i < g_dev.graphics.size(); i++)
    if (g_dev.graphics[i].cmd == BIND) out.push_back({g_dev.graphics[i].a, g_dev.graphics[i].b});
  return out;
}
bool last_shown(uintptr_t object) {
  bool shown = false;
  for (const call& c : g_dev.graphics)
    if ((c.cmd == SHOW || c.cmd == HIDE) && c.b == object) shown = c.cmd == SHOW;
  return shown;
}
std::string line() { return std::string(g_dev.line.begin(), g_dev.line.end()); }

struct key_case {
  uint32_t key;
  int32_t cal_id;
  std::vector<std::pair<uintptr_t, uintptr_t>> binds;   // the page's texts bound again (none: same page)
  uintptr_t bar;                                        // the highlight shown
  bool fourth_slot;                                     // object 473 shown after the key
};
const key_case NAVIGATION[] = {
    {KEY_UP, 6, {{470, 843}, {471, 844}, {472, 845}}, 468, false},
    {KEY_DOWN, 0, {{470, 839}, {471, 840}, {472, 841}, {473, 842}}, 466, true},
    {KEY_DOWN, 1, {}, 467, true},
    {KEY_DOWN, 2, {}, 468, true},
    {KEY_DOWN, 3, {}, 469, true},
    {KEY_DOWN, 4, {{470, 843}, {471, 844}, {472, 845}}, 466, false},
    {KEY_UP, 3, {{470, 839}, {471, 840}, {472, 841}, {473, 842}}, 469, true},
};

TEST(FactoryCard, TheMenuRunsItsEntriesAndReturnsToTheRecorder) {
  std::string card = dcf_make_card("factory.img", {"CAL"}, {"CAL/ver.cal", "CAL/dk_bpix.cal@0"}, "", 0);
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(dcf_run(card, [&] {
    g_ops = app_device();
    g_ops.graphics = graphics;
    g_ops.image = image;
    g_ops.set_string = set_string;
    app_set_device_ops(&g_ops);
    app_table_reset();
    app_timer_init();
    app_pref_load();
    app_table[1]->flags |= APP_STARTED | APP_IDLE;
    app_do_switch(1);
    app_do_switch(16);
    app_table[16]->flags &= ~APP_BUSY;
    mark();
    write_script(u"D:\\CAL\\ht_wb.cal", "cal status wb\r\n");
    write_script(u"D:\\CAL\\ff.cal", "cal ff\r\n");
    app_record* factory = app_table[FACTORY_APP];

    // The recorder's word opens the menu on its first page, waiting for a key.
    app_handle_word(0xfffebbbbu);
    ASSERT_EQ(app_current_id(), FACTORY_APP);
    EXPECT_EQ(g_factory.done_flag, FACTORY_WAITING);
    EXPECT_EQ(binds(), (std::vector<std::pair<uintptr_t, uintptr_t>>{{470, 839}, {471, 840}, {472, 841}, {473, 842}}));
    EXPECT_TRUE(last_shown(431) && last_shown(465) && last_shown(466));
    factory->on_message(KEY_DOWN);   // the first key only brings the menu in
    EXPECT_EQ(g_factory.done_flag, FACTORY_MENU);
    EXPECT_EQ(g_factory.cal_id, 0);

    for (const key_case& c : NAVIGATION) {
      SCOPED_TRACE(c.cal_id);
      mark();
      factory->on_message(c.key);
      EXPECT_EQ(g_factory.cal_id, c.cal_id);
      EXPECT_EQ(binds(), c.binds);
      EXPECT_TRUE(last_shown(c.bar));
      EXPECT_EQ(last_shown(473), c.fourth_slot);
    }

    // "BRIGHT BAD PIXEL" has no script on the card, "DARK BAD PIXEL" an empty one: nothing runs.
    for (int id : {0, 1}) {
      for (int k = 0; k < 7 && g_factory.cal_id != id; k++) factory->on_message(KEY_UP);
      factory->on_message(KEY_OK);
      EXPECT_EQ(g_factory.done_flag, FACTORY_MENU) << id;
      EXPECT_FALSE(app_timer_holds(1, calib_timer_handler)) << id;
    }

    // "HIGH TEMP WB": the menu goes, the countdown runs the script's command; keys are ignored while
    // it counts, and bring the menu back once it has run.
    factory->on_message(KEY_DOWN);
    mark();
    factory->on_message(0xfffe000cu);   // the board's OK, the record key
    EXPECT_EQ(g_factory.done_flag, FACTORY_RUNNING);
    EXPECT_TRUE(app_timer_holds(1, calib_timer_handler));
    EXPECT_FALSE(last_shown(431) || last_shown(470) || last_shown(468));
    factory->on_message(KEY_UP);
    EXPECT_EQ(g_factory.done_flag, FACTORY_RUNNING);
    EXPECT_EQ(g_factory.cal_id, 2);
    for (int t = 0; t < 7; t++) app_timer_tick(1);
    EXPECT_EQ(line(), "[STATUS]wb: 0x0");
    EXPECT_FALSE(app_timer_holds(1, calib_timer_handler));
    factory->on_message(KEY_OK);
    ASSERT_EQ(g_factory.done_flag, FACTORY_MENU);
    EXPECT_TRUE(last_shown(431) && last_shown(468));
    EXPECT_FALSE(last_shown(355));

    // "FIX FOCUS": the 3A off, the statistics on, the tiles' mean every second until the menu key.
    for (int k = 0; k < 7 && g_factory.cal_id != FACTORY_FIX_FOCUS; k++) factory->on_message(KEY_DOWN);
    g_dev.image.clear();
    factory->on_message(KEY_OK);
    ASSERT_EQ(g_factory.done_flag, FACTORY_RUNNING);
    ASSERT_GE(g_dev.image.size(), 2u);
    EXPECT_EQ(g_dev.image[0].cmd, 0xB6000857u);
    EXPECT_EQ(g_dev.image[1], (call{0xB6000852u, 1, 0}));
    app_timer_tick(1);
    app_timer_tick(1);
    EXPECT_EQ(line(), "Fixed lens value: 55");
    factory->on_message(KEY_UP);
    EXPECT_EQ(g_factory.done_flag, FACTORY_RUNNING);
    factory->on_message(KEY_MENU);
    EXPECT_EQ(g_factory.done_flag, FACTORY_MENU);
    EXPECT_FALSE(app_timer_holds(1, factory_ff_value_tick));

    // The menu key in the menu hides it and hands back to the recorder.
    factory->on_message(KEY_MENU);
    EXPECT_EQ(app_current_id(), 16);
    EXPECT_FALSE(last_shown(431) || last_shown(466) || last_shown(470));
  }));
}

}   // namespace
