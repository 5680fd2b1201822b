// The widget classes through the graphics service on the panel's layout: the carousel's pictures and
// caption as it wraps both ways, value rows stepping lists and ranges, a menu page of nine entries
// paging 4, 4 and 1 rows, the selector strip's children and keys, and records whose initialisation
// failed answering -1 with their objects untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_fixture.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_res.h"
#include "src/gui/widgets/gui_classes.h"

namespace {

// A key message is this word plus a key number: the tests use 2 and 3 to step, 17 for OK and 16
// for the menu key.
constexpr uint32_t KEY = GUI_KEY_WORD;
// The callbacks append here in call order, so one comparison proves both which of them ran and in
// what sequence. The log is shared by the whole file, so a test that checks it clears it first.
std::vector<std::string> g_log;
void animate(int which) { g_log.push_back("animate " + std::to_string(which)); }
void sweep(int row) { g_log.push_back("sweep " + std::to_string(row)); }
const gui_class_app APP = {animate, sweep};
// The comma expression logs first, then yields 2 as the handler's result.
int item_handler(int arg) { return g_log.push_back("item " + std::to_string(arg)), 2; }
// The user word comes from the value's descriptor, so the log tells which row or entry committed.
int value_handler(int32_t value, uint32_t user) {
  g_log.push_back("value " + std::to_string(value) + " " + std::to_string(user));
  return 0;
}
int page_handler(uint32_t at) { return g_log.push_back("leave " + std::to_string(at)), 0; }

bool shown(uint32_t id) { return (gobj_object(1, id)->flags & gobj_shown_mark(0)) != 0; }
uint32_t content(uint32_t id) { return gobj_object(1, id)->content; }
// Each UTF-16 unit is cut to one char, which keeps only ASCII intact; that is enough for the
// digits read here. A null string gives an empty result.
std::string text(uint32_t id) {
  std::string s;
  for (const char16_t* c = gobj_string(id); c && *c; c++) s += char(*c);
  return s;
}

// The second id in a row is the object whose content holds a list value's string, the third the
// one whose text holds a range value: 463 and 732 for row 2. The final digit of the colour words,
// 2 or 6, is what the menu test uses to tell a plain row from the selected one.
const gui_row_desc ROWS[4] = {{478, 461, 730, 0x0102, 0x0106},
                              {479, 462, 731, 0x0102, 0x0106},
                              {481, 463, 732, 0x0102, 0x0106},
                              {482, 464, 733, 0x0102, 0x0106}};

}   // namespace

TEST(GuiClasses, ACarouselOfThreeWrapsBothWaysAndTooFewItemsLeaveItInert) {
  // Each item has a caption string, then its picture when not highlighted and its picture when
  // highlighted. Only the first has a handler, so the test must return to it before pressing OK.
  const gui_carousel_item items[3] = {
      {388, 10, 11, 0, item_handler}, {389, 20, 21, 0, nullptr}, {390, 30, 31, 0, nullptr}};
  const gui_carousel_desc desc = {500, 497, {39, 488, 504}, items, 3};
  // Shares the three-item array but declares a count of 2, so creation fails on the count alone.
  const gui_carousel_desc two = {500, 497, {39, 488, 504}, items, 2};
  std::vector<std::string> steps;
  int bad_create = 0, bad_show = 0, bad_key = 0;
  bool untouched = false;
  g_log.clear();
  ASSERT_TRUE(gui_run_camera(
      [&] {
        gui_start_graphics(1);
        gui_classes_set_app(&APP);
        gui_carousel bad;
        // Read before the failed create, so that any later write to the first picture object shows
        // up as a difference.
        uint32_t before = content(39);
        bad_create = gui_carousel_create(&bad, &two);
        bad_show = bad.hdr.show(&bad.hdr, 1);
        bad_key = bad.hdr.on_key(&bad.hdr, KEY + 3, 0, 0);
        untouched = content(39) == before && !shown(39) && !shown(500);
        gui_carousel c;
        if (gui_carousel_create(&c, &desc) != 0) return;
        // Records "index@highlight", the three picture contents and the caption. It runs inside
        // the camera because the carousel lives only there.
        auto step = [&] {
          steps.push_back(std::to_string(c.index) + "@" + std::to_string(c.highlight) + " " +
                          std::to_string(content(39)) + "," + std::to_string(content(488)) + "," +
                          std::to_string(content(504)) + " " + std::to_string(content(500)));
        };
        c.hdr.show(&c.hdr, 1), step();
        for (uint32_t k : {3u, 3u, 3u, 2u}) c.hdr.on_key(&c.hdr, KEY + k, 0, 0), step();
        c.hdr.on_key(&c.hdr, KEY + 3, 0, 0);   // back to the first item, whose handler takes OK
        c.hdr.on_key(&c.hdr, KEY + 17, 0, 0);
        gui_classes_set_app(nullptr);
      },
      true));
  EXPECT_EQ(bad_create, -1) << "three items at least";
  EXPECT_EQ(bad_show, -1);
  EXPECT_EQ(bad_key, -1);
  EXPECT_TRUE(untouched) << "no graphics call from a record whose init failed";
  // One entry for the first show, then one for each key. In "1@1 10,21,30 389" item 1 shows its
  // highlighted picture 21, its neighbours keep 10 and 30, and the caption is 389. The third right
  // wraps from 2 to 0, and the left after it from 0 to 2.
  const std::vector<std::string> want = {"0@0 11,20,30 388", "1@1 10,21,30 389", "2@2 10,20,31 390", "0@0 11,20,30 388",
                                         "2@2 10,20,31 390"};
  EXPECT_EQ(steps, want);
  EXPECT_EQ(g_log, (std::vector<std::string>{"animate 0", "item -1"})) << "OK: the row animation, then activate";
}

TEST(GuiClasses, ValueRowsStepListsAndRangesAroundTheirEndsAndCommitToTheirHandler) {
  const gui_choice list[3] = {{10, 41}, {20, 42}, {30, 43}};
  // Keys run opposite ways for ranges and lists. In this range key 3 lowers and key 2 raises: 5,
  // 4, 5, then past the end to 1. In the list key 3 moves to the next item and key 2 to the
  // previous: from 20 back to 10, round to 30, then forward to 10 and 20.
  const gui_range range = {1, 0, 5};
  struct step_case {
    const char* name;
    gui_value_desc value;
    std::vector<uint32_t> keys;
    std::vector<std::string> shown;   // the value widget after bind and each key: its text or string id
    int bind_valid;
  };
  // The two valid cases come first, and the log expected at the end follows this order. The last
  // two must fail to bind: 25 is not in the list, and the range has neither the handler flag nor a
  // handler.
  const std::vector<step_case> cases = {
      {"range at its maximum",
       {GUI_VALUE_RANGE, GUI_VALUE_HANDLER, 0, 5, &range, 1, value_handler, 7},
       {3, 2, 2},
       {"05", "04", "05", "01"},
       1},
      {"list",
       {GUI_VALUE_LIST, GUI_VALUE_HANDLER, 0, 20, list, 3, value_handler, 7},
       {2, 2, 3, 3},
       {"#42", "#41", "#43", "#41", "#42"},
       1},
      {"list without the value", {GUI_VALUE_LIST, GUI_VALUE_HANDLER, 0, 25, list, 3, value_handler, 7}, {2}, {}, 0},
      {"range without a handler", {GUI_VALUE_RANGE, 0, 0, 3, &range, 1, nullptr, 7}, {2}, {}, 0},
  };
  std::vector<std::vector<std::string>> got(cases.size());
  // Starts at -1, which matches neither expected state, so a case that was never reached fails its
  // comparison.
  std::vector<int> valid(cases.size(), -1), refused(cases.size(), 0);
  g_log.clear();
  ASSERT_TRUE(gui_run_camera(
      [&] {
        gui_start_graphics(1);
        gui_classes_set_app(&APP);
        for (size_t i = 0; i < cases.size(); i++) {
          // A working copy, because binding sets a flag in the descriptor and the cases are const.
          gui_value_desc v = cases[i].value;
          gui_value_row r;
          if (gui_value_row_create(&r, 2, &ROWS[2]) != 0) return;
          r.bind(&r, &v);
          valid[i] = (v.flags & GUI_VALUE_VALID) != 0;
          auto read = [&] {
            got[i].push_back(v.kind == GUI_VALUE_LIST ? "#" + std::to_string(content(463)) : text(732));
          };
          if (!valid[i]) {
            refused[i] = r.hdr.on_key(&r.hdr, KEY + 2, 0, 0);
            continue;
          }
          r.display(&r), read();
          for (uint32_t k : cases[i].keys) r.hdr.on_key(&r.hdr, KEY + k, 0, 0), read();
          // Made active first, so that the "active 0" logged afterwards shows that the commit
          // cleared the flag.
          r.hdr.set_flags(&r.hdr, 0xffffffffu, GUI_ACTIVE);
          r.commit(&r);
          g_log.push_back("active " + std::to_string((r.hdr.flags & GUI_ACTIVE) != 0));
        }
        gui_classes_set_app(nullptr);
      },
      true));
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(valid[i], cases[i].bind_valid);
    if (valid[i]) {
      EXPECT_EQ(got[i], cases[i].shown);
    } else {
      EXPECT_EQ(refused[i], -1) << "an invalid value does not step";
    }
  }
  // The range ends on 1 and the list on 20, each passed on with user word 7, and the sweep gets
  // the row number 2. The refused cases add nothing.
  EXPECT_EQ(g_log, (std::vector<std::string>{"value 1 7", "sweep 2", "active 0", "value 20 7", "sweep 2", "active 0"}));
}

TEST(GuiClasses, AMenuPageOfNineEntriesPagesFourFourAndOneAndWrapsToTheFirst) {
  const gui_choice onoff[2] = {{1, 41}, {0, 42}};
  gui_value_desc values[9];
  gui_menu_entry entries[9];
  const uint32_t captions[9] = {388, 389, 390, 391, 128, 654, 655, 656, 47};
  for (int k = 0; k < 9; k++) {
    // Values alternate 0 and 1, and the user word is the entry's index. Entry 8 therefore starts
    // at 0, and a single step makes it 1, logged as "value 1 8".
    values[k] = {GUI_VALUE_LIST, GUI_VALUE_HANDLER, 0, k % 2, onoff, 2, value_handler, uint32_t(k)};
    entries[k] = {captions[k], k == 5 ? 3u : 1u, 43, &values[k], 0};
  }
  const gui_menu_page_desc desc = {476, 729, 530, 477, {ROWS[0], ROWS[1], ROWS[2], ROWS[3]}, 9, page_handler};
  std::vector<std::string> steps;
  g_log.clear();
  ASSERT_TRUE(gui_run_camera(
      [&] {
        gui_start_graphics(1);
        gui_classes_set_app(&APP);
        gui_menu_page p;
        if (gui_menu_page_create(&p, &desc, entries) != 0) return;
        // The selection, then each row: caption string id and colour word, or "-" when hidden.
        auto step = [&] {
          std::string s = std::to_string(p.selection(&p)) + ":";
          for (uint32_t r = 0; r < 4; r++) {
            uint32_t id = ROWS[r].caption_object;
            char colour[8];
            // Four hex digits put the low one at index 3: 0106 gives '6' and so a star, 0102 gives
            // none.
            snprintf(colour, sizeof colour, "%04x", gobj_object(1, id)->colour);
            s += shown(id) ? " " + std::to_string(content(id)) + (colour[3] == '6' ? "*" : "") : " -";
          }
          steps.push_back(s);
        };
        // Position -1 opens the page with entry 0 selected.
        p.show_at(&p, -1), step();
        // Nine steps right visit entries 1 to 8 and then wrap to 0; the left step after them wraps
        // back to 8.
        for (int k = 0; k < 9; k++) p.hdr.on_key(&p.hdr, KEY + 3, 0, 0), step();
        p.hdr.on_key(&p.hdr, KEY + 2, 0, 0), step();
        // OK on entry 8 enters its value row; right steps it; OK commits it.
        for (uint32_t k : {17u, 3u, 17u}) p.hdr.on_key(&p.hdr, KEY + k, 0, 0);
        // The menu key leaves the page: its handler gets the selected entry, 8, and the animation
        // hook runs after it.
        p.hdr.on_key(&p.hdr, KEY + 16, 0, 0);
        gui_classes_set_app(nullptr);
      },
      true));
  // The selected row is the entry modulo 4. Entry 4 starts the second page at the top row, and
  // entry 8 stands alone on the third with the other rows hidden.
  const std::vector<std::string> want = {"0: 388* 389 390 391", "1: 388 389* 390 391", "2: 388 389 390* 391",
                                         "3: 388 389 390 391*", "4: 128* 654 655 656", "5: 128 654* 655 656",
                                         "6: 128 654 655* 656", "7: 128 654 655 656*", "8: 47* - - -",
                                         "0: 388* 389 390 391", "8: 47* - - -"};
  EXPECT_EQ(steps, want);
  // The sweep gets row 0, not entry 8, since that entry lies in the first row of its page.
  EXPECT_EQ(g_log, (std::vector<std::string>{"value 1 8", "sweep 0", "leave 8", "animate 1"}));
}

TEST(GuiClasses, TheSelectorTakesSixChildrenAndRefusesAKeyNoChildCarries) {
  int seventh = 0, unknown = 0, after_unknown = -1, selected = -1, cleared = -1;
  std::vector<int> shown_rows;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        gui_start_graphics(1);
        gui_row_sub subs[7];
        gui_wrap wraps[7];
        gui_selector s;
        if (gui_selector_create(&s, 0) != 0) return;
        for (uint32_t k = 0; k < 7; k++) {
          // Seven children share four rows, so children 4 and 5 reuse the objects of 0 and 1. Row
          // 2 belongs to child 2 alone among the six accepted, which makes object 463 a clear sign
          // of its selection.
          gui_row_widget3_create(&subs[k], k % 4, &ROWS[k % 4]);
          // The wrap gives child k the key 10 + k: key 12 finds child 2, and 99 matches none.
          gui_wrap_create(&wraps[k], 10 + k, &subs[k].hdr);
          int r = s.add_child(&s, &wraps[k].hdr);
          if (k == 6) seventh = r;
        }
        s.select_by_key(&s, 12, 2);
        selected = int(s.current);
        shown_rows.push_back(shown(463));
        unknown = s.select_by_key(&s, 99, 2);
        after_unknown = int(s.current);
        s.hdr.on_key(&s.hdr, KEY + 16, 0, 0);
        cleared = int(s.current);
        shown_rows.push_back(shown(463));
      },
      true));
  EXPECT_EQ(seventh, -1);
  EXPECT_EQ(selected, 2);
  EXPECT_EQ(unknown, -1);
  EXPECT_EQ(after_unknown, 2) << "the selection stays";
  EXPECT_EQ(cleared, int(GUI_NONE_SELECTED)) << "the menu key deselects";
  // Object 463 is visible once child 2 is selected and hidden again after the menu key.
  EXPECT_EQ(shown_rows, (std::vector<int>{1, 0}));
}
