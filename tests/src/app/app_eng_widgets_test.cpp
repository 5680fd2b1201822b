// The engineering menu's widget applications, opened from their items by the keys: the date editor's
// years, month lengths and the clock it sets; the exposure-bias preview and its undo; the panel values'
// steps by five with their wraps; the two confirmations (the format's failure notice, the reset's
// request saved); and the slider's bar, full only at the last value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_eng_menu.h"
#include "tests/src/system/system_fixture.h"

namespace {

constexpr uint32_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, LEFT = 0xfffe0002u, RIGHT = 0xfffe0003u, MENU = 0xfffe0010u,
                   OK = 0xfffe000cu;   // the board's OK is the record key
constexpr uint32_t BIND = 0xB5000010u, EV_COMMAND = 0xB6000861u;

void key(uint32_t word) { app_handle_word(word); }
void keys(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) key(w);
}
std::string text(uint32_t slot) { return std::string(g_dev.strings[slot].begin(), g_dev.strings[slot].end()); }
std::string clock_now() {
  char s[32];
  snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d", int(g_dev.clock.year), int(g_dev.clock.mon + 1),
           int(g_dev.clock.mday), int(g_dev.clock.hour), int(g_dev.clock.min));
  return s;
}
std::string date_fields() { return text(303) + "/" + text(304) + "/" + text(305) + " " + text(306) + ":" + text(307); }
// The last string bound to an object.
uint32_t bound(uint32_t object) {
  uint32_t s = 0;
  for (const fake_device::call& c : g_dev.graphics)
    if (c.cmd == BIND && c.a == object) s = uint32_t(c.b);
  return s;
}
std::string biases() {
  std::string s;
  for (const fake_device::call& c : g_dev.image)
    if (c.cmd == EV_COMMAND) s += (s.empty() ? "" : " ") + std::to_string(c.a);
  g_dev.image.clear();
  return s;
}
// The menu on a page with the item at 'index' current.
void open_menu_at(int page, uint32_t index) {
  while (app_current_id() != 16) key(MENU);
  status_set(S_ENG_PAGE, uint32_t(page));
  eng_menu_pages[page]->current = 0;
  app_current()->switch_to(3);
  for (uint32_t k = 0; k < index; k++) key(DOWN);
}

std::vector<std::string> g_out;

void body() {
  app_fixture_in_recorder();
  eng_menu_reset();
  status_set(S_ADV_MENU, 0);

  // The date editor: TIME SETUP's OK; the month stepped from March to April clips the 31st to 30.
  g_dev.clock = {0, 20, 10, 31, 2, 2013, 0, 89, 0};
  open_menu_at(ENG_PAGE_SETUP, 2);
  key(OK);
  g_out.push_back("time setup: app " + std::to_string(app_current_id()) + " " + date_fields());
  keys({RIGHT, UP});
  g_out.push_back("month up: " + date_fields());
  keys({LEFT, DOWN});
  g_out.push_back("year down from 2013: " + date_fields());
  key(UP);
  g_out.push_back("year up from 2030: " + date_fields());
  keys({DOWN, RIGHT, RIGHT, RIGHT, DOWN, RIGHT, UP, UP, RIGHT});
  g_out.push_back("hour down, minute up twice, back to the year: " + date_fields());
  key(OK);
  g_out.push_back("ok: app " + std::to_string(app_current_id()) + " clock " + clock_now());
  g_dev.clock = {0, 0, 0, 15, 5, 2012, 0, 0, 0};
  key(OK);
  g_out.push_back("a clock in 2012 offers " + date_fields());
  key(MENU);
  g_out.push_back("menu: app " + std::to_string(app_current_id()) + " clock " + clock_now());

  // The exposure bias: each step previewed at once, the menu key undoes it, OK keeps it.
  pref_set(P_AE_BIAS, 6);
  open_menu_at(ENG_PAGE_IMAGE, 9);
  g_dev.image.clear();
  key(OK);
  size_t steps = prints_with("rval = ").size();
  keys({RIGHT, RIGHT});
  g_out.push_back("ev right twice: app " + std::to_string(app_current_id()) + " text '" + text(279) + "' on " +
                  std::to_string(bound(ENG_OBJ_VALUE + 3) == 279 ? 1 : 0) + " sent " + biases() + " printed " +
                  std::to_string(prints_with("rval = ").size() - steps));
  key(MENU);
  g_out.push_back("menu: app " + std::to_string(app_current_id()) + " sent " + biases() + " pref " +
                  std::to_string(pref_get(P_AE_BIAS)));
  key(OK);
  keys({LEFT, LEFT, LEFT, LEFT, LEFT, LEFT, LEFT, UP});
  g_out.push_back("left seven times: '" + text(279) + "'");
  key(OK);
  g_out.push_back("ok: app " + std::to_string(app_current_id()) + " pref " + std::to_string(pref_get(P_AE_BIAS)));

  // The panel: steps of five, 1-4 going below 0 (the panel takes the low byte), 0 to 255, 255 to 0.
  pref_set({0x60, 1}, 3), pref_set({0x61, 1}, 254), pref_set({0x62, 1}, 0);
  open_menu_at(ENG_PAGE_SETUP, 5);
  key(OK);
  g_out.push_back("lcd control: app " + std::to_string(app_current_id()) + " '" + text(279) + "' '" + text(280) +
                  "' '" + text(281) + "'");
  keys({LEFT, DOWN, RIGHT, DOWN, LEFT});
  g_out.push_back("stepped: '" + text(279) + "' '" + text(280) + "' '" + text(281) + "' " +
                  prints_with("rval = ").back());
  key(RIGHT);
  g_out.push_back("255 right: '" + text(281) + "'");
  key(OK);
  g_out.push_back("ok: app " + std::to_string(app_current_id()) + " prefs " + std::to_string(pref_get({0x60, 1})) +
                  " " + std::to_string(pref_get({0x61, 1})) + " " + std::to_string(pref_get({0x62, 1})));

  // The reset confirmation (tier 2, beside the menu: it goes back to the recorder): NO saves the
  // request 0, YES 1 with the notice, whose OK goes back.
  auto stored_request = [] {
    const std::vector<uint8_t>& o = g_store.object[0];
    return o.size() > 0x74 ? std::to_string(o[0x74]) : std::string("none");
  };
  open_menu_at(ENG_PAGE_SETUP, 4);
  pref_set(P_RESET_REQUEST, 1);
  key(OK);
  g_out.push_back("default setting: app " + std::to_string(app_current_id()) + " title " + std::to_string(bound(323)));
  key(OK);
  g_out.push_back("no: app " + std::to_string(app_current_id()) + " request " +
                  std::to_string(pref_get(P_RESET_REQUEST)) + " stored " + stored_request());
  open_menu_at(ENG_PAGE_SETUP, 4);
  keys({OK, LEFT, OK});
  g_out.push_back("yes: app " + std::to_string(app_current_id()) + " request " +
                  std::to_string(pref_get(P_RESET_REQUEST)) + " stored " + stored_request() + " notice " +
                  std::to_string(bound(323)));
  key(OK);
  g_out.push_back("its ok: app " + std::to_string(app_current_id()));
  pref_set(P_RESET_REQUEST, 0);

  // The format confirmation: NO goes back; YES without the storage service fails with its notice.
  open_menu_at(ENG_PAGE_SETUP, 3);
  key(OK);
  g_out.push_back("format: app " + std::to_string(app_current_id()) + " title " + std::to_string(bound(323)));
  key(OK);
  g_out.push_back("no: app " + std::to_string(app_current_id()));
  open_menu_at(ENG_PAGE_SETUP, 3);
  keys({OK, LEFT, OK});
  g_out.push_back("yes: app " + std::to_string(app_current_id()) + " notice " + std::to_string(bound(323)));
  key(OK);
  g_out.push_back("its button: app " + std::to_string(app_current_id()));
}

}   // namespace

TEST(AppEngWidgets, TheDateBiasPanelAndConfirmationsByTheKeys) {
  app_run(body, 300);
  const std::vector<std::string> want = {
      "time setup: app 6 2013/03/31 10:20",
      "month up: 2013/04/30 10:20",
      "year down from 2013: 2030/04/30 10:20",
      "year up from 2030: 2013/04/30 10:20",
      "hour down, minute up twice, back to the year: 2030/04/30 09:22",
      "ok: app 3 clock 2030-04-30 09:22",
      "a clock in 2012 offers 2013/01/01 00:00",
      "menu: app 3 clock 2012-06-15 00:00",
      "ev right twice: app 8 text '+0.7 EV' on 1 sent 1290 1625 printed 2",
      "menu: app 3 sent 1024 pref 6",
      "left seven times: '-2.0 EV'",
      "ok: app 3 pref 0",
      "lcd control: app 9 '  3' '254' '  0'",
      "stepped: '254' '  3' '255' rval = 255, step = -5",
      "255 right: '  0'",
      "ok: app 3 prefs 254 3 0",
      "default setting: app 11 title 312",
      "no: app 16 request 0 stored 0",
      "yes: app 11 request 1 stored 1 notice 313",
      "its ok: app 16",
      "format: app 10 title 309",
      "no: app 16",
      "yes: app 10 notice 311",
      "its button: app 16",
  };
  EXPECT_EQ(g_out, want);
}

TEST(AppEngWidgets, TheSliderBarIsFullOnlyAtTheLastValue) {
  struct row {
    uint32_t count, value, want;
  };
  const row rows[] = {{3, 0, 160}, {3, 1, 320}, {3, 2, 480}, {3, 7, 480}, {1, 0, 480}, {8, 6, 420}, {8, 7, 480}};
  for (const row& r : rows) {
    eng_menu_item it{"X", r.count, {0, 0}, 0, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(eng_slider_width(&it, r.value, 480), r.want) << r.count << " " << r.value;
  }
  eng_menu_item none{"X", 0, {0, 0}, 0, nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(eng_slider_width(&none, 0, 480), 0u);
}
