// The shared dialog and the wait box by the graphics commands they send and the handlers they run:
// the keys by dialog type, the delete titles, the menu style, the card events, the dots that wrap and
// the animated title.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_dialog.h"

namespace {

using call = fake_device::call;
constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BIND = 0xB5000010u, COLOUR = 0xB5000013u;
constexpr uintptr_t NORMAL = 237 << 8 | 7, HIGHLIGHT = 15 << 8 | 33;

std::vector<int> g_ran;
int item0() { return g_ran.push_back(0), 0; }
int item1() { return g_ran.push_back(1), 0; }
int item2() { return g_ran.push_back(2), 0; }
app_dialog_item g_items[3] = {{100, item0}, {101, item1}, {102, item2}};

app_dialog dialog(uint32_t type, uint32_t title, uint32_t current) {
  app_dialog d{type, title, 3, current, current, {&g_items[0], &g_items[1], &g_items[2]}};
  if (type == 2) d.items[1] = &app_dialog_spacer;
  return d;
}
bool sent(const call& c) { return std::find(g_dev.graphics.begin(), g_dev.graphics.end(), c) != g_dev.graphics.end(); }
// The colour the button of an index was given last.
uintptr_t colour_of(uint32_t object) {
  uintptr_t last = 0;
  for (const call& c : g_dev.graphics)
    if (c.cmd == COLOUR && c.a == object) last = c.b;
  return last;
}

void keys_body() {
  struct row {
    uint32_t type, start;
    std::vector<uint32_t> words;
    uint32_t current;   // after the words
    std::vector<int> ran;
  };
  const row rows[] = {
      // One button: left and right change nothing; OK runs item 2.
      {1, 2, {0xfffe0002u, 0xfffe0003u, 0xfffe0011u}, 2, {2}},
      // Two buttons: right moves 0 -> 2 and stops there.
      {2, 0, {0xfffe0003u, 0xfffe0003u}, 2, {}},
      {2, 2, {0xfffe0002u, 0xfffe0011u}, 0, {0}},
      // Three: by one.
      {3, 0, {0xfffe0003u, 0xfffe0011u}, 1, {1}},
      // The board's OK arrives as the record key: it chooses as the OK word does.
      {1, 2, {0xfffe000cu}, 2, {2}},
      {2, 2, {0xfffe0002u, 0xfffe000cu}, 0, {0}},
      {3, 0, {0xfffe0003u, 0xfffe000cu}, 1, {1}},
      {3, 2, {0xfffe0002u, 0xfffe0002u, 0xfffe0002u}, 0, {}},
      // The menu key and 0xfffe0026 choose item 2 whatever is highlighted.
      {3, 0, {0xfffe0010u}, 2, {2}},
      {2, 0, {0xfffe0026u}, 2, {2}},
      // Up, down and the OK release do nothing.
      {3, 1, {0xfffe0000u, 0xfffe0001u, 0xfffea011u}, 1, {}},
  };
  for (const row& r : rows) {
    app_fixture_reset();
    g_ran.clear();
    app_dialog d = dialog(r.type, 200, r.start);
    app_dialog_open(&d);
    for (uint32_t w : r.words) EXPECT_EQ(app_dialog_on_message(&d, w), 0) << std::hex << w;
    EXPECT_EQ(d.current, r.current) << r.type << " from " << r.start;
    EXPECT_EQ(d.selected, d.current);
    EXPECT_EQ(g_ran, r.ran) << r.type << " from " << r.start;
    if (r.ran.empty()) {
      EXPECT_EQ(colour_of(324 + r.current), HIGHLIGHT) << r.type;
      for (uint32_t i = 0; i < 3; i++) {
        if (i == r.current) continue;
        EXPECT_EQ(colour_of(324 + i), NORMAL) << r.type << " button " << i;
      }
    } else {
      EXPECT_TRUE(sent({HIDE, 0, 5})) << "closed before the handler";
    }
  }
}
TEST(Dialog, KeysByTypeAndTheCancelPosition) { app_run(keys_body); }

void titles_body() {
  struct row {
    uint32_t title;
    bool menu;
    uint32_t frame, title_object;
    bool mark;
  };
  for (row r : {row{200, false, 5, 323, false}, row{321, false, 5, 322, true}, row{322, true, 2, 322, true},
                row{200, true, 2, 501, false}}) {
    app_fixture_reset();
    app_dialog_set_menu_style(r.menu);
    app_dialog d = dialog(2, r.title, 0);
    app_dialog_open(&d);
    EXPECT_TRUE(sent({SHOW, 0, r.frame})) << r.title;
    EXPECT_TRUE(sent({BIND, r.title_object, r.title})) << r.title;
    EXPECT_EQ(sent({SHOW, 0, 9}), r.mark) << r.title;
    uint32_t button0 = r.menu ? 502 : 324;
    EXPECT_TRUE(sent({BIND, button0 + 1, 30})) << "the spacer's blank";
    g_dev.graphics.clear();
    app_dialog_close();
    EXPECT_TRUE(sent({HIDE, 0, r.frame}));
    EXPECT_TRUE(sent({HIDE, 0, 336}));
    EXPECT_EQ(sent({HIDE, 0, 1}), !r.menu);
    // The close ends the menu style.
    g_dev.graphics.clear();
    app_dialog_open(&d);
    EXPECT_TRUE(sent({SHOW, 0, 5}));
  }
}
TEST(Dialog, DeleteTitlesAndTheMenuStyle) { app_run(titles_body); }

int g_parent_words;
int parent_message(uint32_t) { return ++g_parent_words, 7; }

void events_body() {
  app_fixture_in_recorder();
  app_dialog d = dialog(3, 200, 0);
  app_dialog_open(&d);
  // Another word: GUI layer 0 shown, the caller's.
  EXPECT_EQ(app_dialog_on_message(&d, 0x40060003u), -1);
  EXPECT_TRUE(sent({0xB5000016u, 0, 0}));
  // The exit request: ignored unless the application is busy.
  EXPECT_EQ(app_dialog_on_message(&d, 0xf0020001u), 0);
  app_current()->flags |= APP_BUSY;
  EXPECT_EQ(app_dialog_on_message(&d, 0xf0020001u), -1);
  app_current()->flags &= ~APP_BUSY;
  // A card event goes to the current application's parent, and its answer comes back (a widget
  // application over the recorder).
  ASSERT_EQ(app_do_switch(4), 0);
  app_record* cur = app_current();
  int parent = cur->parent;
  ASSERT_GT(parent, 0);
  auto* was = app_table[parent]->on_message;
  app_table[parent]->on_message = parent_message;
  app_table[3]->state |= 0x800;
  EXPECT_EQ(app_dialog_on_message(&d, 0xf0010001u), 7);
  EXPECT_EQ(g_parent_words, 1);
  EXPECT_EQ(app_table[3]->state & 0x800, 0u) << "the engineering menu's notice cleared";
  app_table[parent]->on_message = was;
}
TEST(Dialog, CardEventsGoToTheParentExitOnlyWhenBusy) { app_run(events_body); }

void wait_body() {
  app_fixture_reset();
  app_wait_box b{330, 3, 7, 4, 0, {&g_items[0], &g_items[1], &g_items[2]}};
  app_wait_box_open(&b);
  EXPECT_EQ(b.step, 0u);
  EXPECT_TRUE(sent({BIND, 326, 100}));
  EXPECT_EQ(colour_of(326), HIGHLIGHT);
  // Three dots, then all hidden and again from the first.
  std::vector<std::vector<call>> steps;
  for (int i = 0; i < 5; i++) {
    g_dev.graphics.clear();
    app_wait_box_step(&b);
    steps.push_back(g_dev.graphics);
  }
  EXPECT_EQ(steps[0], (std::vector<call>{{SHOW, 0, 328}}));
  EXPECT_EQ(steps[2], (std::vector<call>{{SHOW, 0, 330}}));
  EXPECT_EQ(steps[3], (std::vector<call>{{HIDE, 0, 328}, {HIDE, 0, 329}, {HIDE, 0, 330}}));
  EXPECT_EQ(steps[4], (std::vector<call>{{SHOW, 0, 328}}));
  // The animated title: four phases in turn, in the language shown.
  pref_set(P_LANGUAGE, 2);
  std::vector<std::u16string> titles;
  for (int i = 0; i < 5; i++) {
    app_show_processing_text(&b);
    titles.push_back(g_dev.strings[330]);
  }
  EXPECT_EQ(titles, (std::vector<std::u16string>{u"Processing.", u"Processing..", u"Processing...", u"Processing",
                                                 u"Processing."}));
  EXPECT_EQ(g_dev.string_language, 2u);
  g_dev.graphics.clear();
  app_wait_box_close(&b);
  EXPECT_TRUE(sent({HIDE, 0, 331})) << "the dots up to 328 + dots";
  EXPECT_EQ(b.step, 0u);
  EXPECT_EQ(b.phase, 0u);
}
TEST(WaitBox, DotsWrapAndTheTitleAnimates) { app_run(wait_body); }

}   // namespace
