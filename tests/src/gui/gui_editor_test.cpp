// The date and time editor through the graphics service on the panel's layout: bound to an owner
// that loads 31 January 2013 10:20, opened, driven by the key words; the fields' strings and colours,
// the month step that shortens the day, the confirmation handed to the owner, the row's place on
// either layout, and keys refused while closed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gui_fixture.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_res.h"
#include "src/gui/widgets/gui_editor.h"

namespace {

int english() { return 0; }

gui_date_value g_owner;
std::vector<gui_date_value> g_confirmed;
int load(void* value, uint32_t, uint32_t) {
  *static_cast<gui_date_value*>(value) = g_owner;
  return 0;
}
int confirm(uint32_t, void* value, uint32_t) {
  g_confirmed.push_back(*static_cast<gui_date_value*>(value));
  return 0;
}

// The row as the strings show it: year/month/day hour:minute.
std::string row() {
  std::string s;
  for (uint32_t id = 578; id <= 585; id++) {
    for (const char16_t* c = gobj_string(id); c && *c; c++) s += char(*c);
    if (id == 582) s += ' ';
  }
  return s;
}

}   // namespace

TEST(GuiDateEditor, KeysStepTheFieldsAndTheLastOkHandsTheDateToItsOwner) {
  const gui_editor_styles styles{{{504, 20, 100, 280, 60, 1, 2, 0x0102, 0, 0}}, english};
  std::vector<std::string> rows;
  std::vector<int> results;
  uint16_t year_colour = 0, month_colour = 0, frame_open = 0, frame_closed = 0;
  int closed_key = 0, active_after = -1, pos_after = -1;
  uint16_t panel_x = 0, panel_y = 0, tv_x = 0, tv_y = 0;
  uint32_t bound_flags = 0;
  std::string leap, common;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        gui_start_graphics(1);
        gui_date_editor e;
        if (gui_date_editor_init(&e, 0, &styles) != 0) return;
        g_owner = {0, 20, 10, 31, 0, 2013};
        gui_binding b{0, 0x77, load, confirm};
        e.bind(&e, &b);
        bound_flags = b.flags;
        closed_key = e.hdr.handle_event(&e.hdr, GUI_KEY_UP);
        panel_x = gobj_object(1, 432)->x, panel_y = gobj_object(1, 432)->y;
        e.hdr.open(&e.hdr, 1);
        frame_open = uint16_t(gobj_object(1, 504)->content);
        year_colour = gobj_object(1, 432)->colour;
        rows.push_back(row());
        const uint32_t keys[] = {GUI_KEY_DOWN,  GUI_KEY_OK, GUI_KEY_UP,   GUI_KEY_OK, GUI_KEY_OK,
                                 GUI_KEY_RIGHT, GUI_KEY_OK, GUI_KEY_LEFT, GUI_KEY_OK};
        for (uint32_t k : keys) {
          results.push_back(e.hdr.handle_event(&e.hdr, k));
          rows.push_back(row());
          if (k == GUI_KEY_UP) month_colour = gobj_object(1, 434)->colour;
        }
        active_after = (e.hdr.flags & GUI_ACTIVE) != 0;
        pos_after = int(e.pos);
        frame_closed = uint16_t(gobj_object(1, 504)->content);
        // The same month step in 2012 and in 2013.
        g_owner = {0, 0, 0, 31, 0, 2012};
        e.hdr.open(&e.hdr, 1);
        e.hdr.handle_event(&e.hdr, GUI_KEY_OK);
        e.hdr.handle_event(&e.hdr, GUI_KEY_UP);
        leap = row();
        e.hdr.close(&e.hdr, 0);
        g_owner = {0, 0, 0, 31, 0, 2013};
        e.hdr.open(&e.hdr, 1);
        e.hdr.handle_event(&e.hdr, GUI_KEY_OK);
        e.hdr.handle_event(&e.hdr, GUI_KEY_UP);
        common = row();
        gui_editor_set_layout(0);
        e.place(&e, 10, 0);
        tv_x = gobj_object(0, 432)->x, tv_y = gobj_object(0, 432)->y;
        gui_editor_set_layout(1);
      },
      true));
  EXPECT_EQ(bound_flags, 1u) << "the binding can load";
  EXPECT_EQ(closed_key, -1) << "keys only while open";
  EXPECT_EQ(panel_x, 40);
  EXPECT_EQ(panel_y, 129);
  EXPECT_EQ(frame_open, 1) << "the active bitmap";
  EXPECT_EQ(year_colour, GUI_HIGHLIGHT);
  EXPECT_EQ(month_colour, GUI_HIGHLIGHT);
  const std::vector<std::string> want = {"2013/01/31 10:20", "2012/01/31 10:20", "2012/01/31 10:20", "2012/02/29 10:20",
                                         "2012/02/29 10:20", "2012/02/29 10:20", "2012/02/29 11:20", "2012/02/29 11:20",
                                         "2012/02/29 11:19", "2012/02/29 11:19"};
  EXPECT_EQ(rows, want);
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1})) << "the last OK called the owner";
  ASSERT_EQ(g_confirmed.size(), 1u);
  const gui_date_value& c = g_confirmed[0];
  EXPECT_EQ(c.year, 2012u);
  EXPECT_EQ(c.month, 1u);
  EXPECT_EQ(c.day, 29u);
  EXPECT_EQ(c.hour, 11u);
  EXPECT_EQ(c.minute, 19u);
  EXPECT_EQ(active_after, 0);
  EXPECT_EQ(pos_after, 0);
  EXPECT_EQ(frame_closed, 2) << "the inactive bitmap";
  EXPECT_EQ(leap, "2012/02/29 00:00");
  EXPECT_EQ(common, "2013/02/28 00:00");
  EXPECT_EQ(tv_x, 90) << "the year at x + 80 on the TV layout";
  EXPECT_EQ(tv_y, 258);
}

namespace {

// A string's text in UTF-8 (the vehicle number's Cyrillic letters among its characters).
std::string text_of(uint32_t id) {
  std::string s;
  for (const char16_t* c = gobj_string(id); c && *c; c++) {
    if (*c < 0x80) {
      s += char(*c);
    } else {
      s += char(0xc0 | (*c >> 6));
      s += char(0x80 | (*c & 0x3f));
    }
  }
  return s;
}

// What the editors store: the calls in order, as text.
std::vector<std::string> g_stored;
void store_vehicle(const char chars[GUI_VEHICLE_CHARS]) { g_stored.push_back("vehicle " + std::string(chars, 10)); }
void store_night(uint32_t from, uint32_t to) {
  g_stored.push_back("night " + std::to_string(from) + " " + std::to_string(to));
}
void store_gmt(int8_t offset) { g_stored.push_back("gmt " + std::to_string(offset)); }
void save() { g_stored.push_back("save"); }
const gui_editor_prefs PREFS = {store_vehicle, store_night, store_gmt, save};

gui_editor_value g_loaded;
int load_value(void* value, uint32_t, uint32_t) {
  *static_cast<gui_editor_value*>(value) = g_loaded;
  return 0;
}
int g_confirms = 0;
int count_confirm(uint32_t, void*, uint32_t) { return ++g_confirms, 0; }

struct editor_case {
  const char* name;
  int (*init)(gui_editor*, uint32_t, const gui_editor_styles*);
  gui_editor_value loaded;
  std::vector<uint32_t> keys;
  std::vector<uint32_t> strings;   // read after each key, joined by '|'
  std::vector<std::string> shown_after;
  std::vector<std::string> stored;
  bool confirm;
  int language = 0;   // the menu's, which chooses the vehicle number's alphabet
};
int g_language = 0;
int chosen_language() { return g_language; }

}   // namespace

// The vehicle number's characters around '9', 'A', 'Z' and the space (in Russian: the blank, YA and
// A, a Latin Z kept), the night-time wraps and the
// time-zone offset: each confirmation stores the value, saves the preferences, then calls the owner;
// without a confirm callback nothing is stored and the editor closes all the same.
TEST(GuiEditors, EachKindStepsItsFieldsAndItsConfirmationStoresAndSaves) {
  gui_editor_value vehicle{}, night{}, gmt{};
  memcpy(vehicle.vehicle, "9AZ 12345L", 10);
  gui_editor_value latin_and_digits{};
  memcpy(latin_and_digits.vehicle, "09Z 12345L", 10);
  night.night = {24, 1};
  gmt.gmt = {-11, 1};
  const uint32_t U = GUI_KEY_RIGHT, D = GUI_KEY_LEFT, OK = GUI_KEY_OK;
  const std::vector<editor_case> cases = {
      {"vehicle",
       gui_vehicle_editor_init,
       vehicle,
       {U, OK, D, OK, U, OK, D, OK, OK, OK, OK, OK, OK},
       {662, 663, 664, 665},
       {"9|A|Z| ", "A|A|Z| ", "A|A|Z| ", "A|9|Z| ", "A|9|Z| ", "A|9| | ", "A|9| | ", "A|9| |Z", "A|9| |Z", "A|9| |Z",
        "A|9| |Z", "A|9| |Z", "A|9| |Z", "A|9| |Z"},
       {"vehicle A9 Z12345L", "save"},
       true},
      {"night",
       gui_night_editor_init,
       night,
       {U, D, D, OK, U, U, D, D, D, OK},
       {718, 720},
       {"24|01", "13|01", "24|01", "23|01", "23|01", "23|02", "23|03", "23|02", "23|01", "23|12", "23|12"},
       {"night 23 12", "save"},
       true},
      {"gmt",
       gui_gmt_editor_init,
       gmt,
       {D, U, U, U, U, U, U, U, OK},
       {726},
       {"-11", "12", "-11", "-10", "-9", "-8", "-7", "-6", "-5", "-5"},
       {"gmt -5", "save"},
       true},
      // In Russian the number's characters are the digits, the Cyrillic capitals and a blank, stored
      // in one byte each (code page 1251's); a Latin letter stays as it is.
      {"vehicle in Russian",
       gui_vehicle_editor_init,
       latin_and_digits,
       {D, D, OK, U, OK, U, OK, U, OK, OK, OK, OK, OK, OK},
       {662, 663, 664, 665},
       {"0|9|Z| ", " |9|Z| ", "Я|9|Z| ", "Я|9|Z| ", "Я|А|Z| ", "Я|А|Z| ", "Я|А|Z| ", "Я|А|Z| ", "Я|А|Z|0", "Я|А|Z|0",
        "Я|А|Z|0", "Я|А|Z|0", "Я|А|Z|0", "Я|А|Z|0", "Я|А|Z|0"},
       {"vehicle \xdf\xc0Z012345L", "save"},
       true,
       GUI_LANGUAGE_RUSSIAN},
      {"night, no confirm callback", gui_night_editor_init, night, {U, OK, U, OK}, {718, 720}, {}, {}, false},
  };
  const gui_editor_styles styles{{{504, 20, 100, 280, 60, 1, 2, 0x0102, 0, 0}}, chosen_language};
  struct outcome {
    std::vector<std::string> shown;
    std::vector<int> results;
    int active = -1, second_shown = -1, gmt_x = -1;
  };
  std::vector<outcome> got(cases.size());
  ASSERT_TRUE(gui_run_camera(
      [&] {
        gui_start_graphics(1);
        gui_editor_set_prefs(&PREFS);
        for (size_t i = 0; i < cases.size(); i++) {
          const editor_case& c = cases[i];
          gui_editor e;
          g_language = c.language;
          if (c.init(&e, 0, &styles) != 0) continue;
          g_loaded = c.loaded;
          gui_binding b{0, 1, load_value, c.confirm ? count_confirm : nullptr};
          e.bind(&e, &b);
          e.hdr.open(&e.hdr, 1);
          auto read = [&] {
            std::string s;
            for (uint32_t id : c.strings) s += (s.empty() ? "" : "|") + text_of(id);
            got[i].shown.push_back(s);
          };
          read();
          for (uint32_t k : c.keys) {
            got[i].results.push_back(e.hdr.handle_event(&e.hdr, k));
            read();
            // The owner's value is what the editor reloads at each show: keep it with the edits.
            g_loaded = e.value;
          }
          got[i].active = (e.hdr.flags & GUI_ACTIVE) != 0;
          if (c.init == gui_gmt_editor_init) {
            got[i].second_shown = (gobj_object(1, 444)->flags & gobj_shown_mark(0)) != 0;
            got[i].gmt_x = gobj_object(1, 447)->x;
          }
          if (!c.confirm) g_stored.push_back("closed " + std::to_string(got[i].active));
        }
        gui_editor_set_prefs(nullptr);
      },
      true));
  std::vector<std::string> all_stored;
  for (size_t i = 0; i < cases.size(); i++) {
    const editor_case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!c.shown_after.empty()) {
      EXPECT_EQ(got[i].shown, c.shown_after);
    }
    EXPECT_EQ(got[i].active, 0) << "the confirming OK closes the editor";
    ASSERT_FALSE(got[i].results.empty());
    EXPECT_EQ(got[i].results.back(), c.confirm ? 1 : 0);
    for (const std::string& s : c.stored) all_stored.push_back(s);
  }
  all_stored.push_back("closed 0");
  EXPECT_EQ(g_stored, all_stored) << "nothing stored without a confirm callback";
  EXPECT_EQ(g_confirms, 4);
  EXPECT_EQ(got[2].second_shown, 0) << "the time zone's second value is not shown";
  EXPECT_EQ(got[2].gmt_x, 130);
}
