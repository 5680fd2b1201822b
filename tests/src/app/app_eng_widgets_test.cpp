// The engineering menu's widget applications, opened from their items by the keys: the date editor's
// years, month lengths and the clock it sets; the exposure-bias preview and its undo; the panel values'
// steps by five with their wraps; the two confirmations (the format's failure notice, the reset's
// request saved); and the slider's bar, full only at the last value.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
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
    eng_menu_item it{"X", 0, r.count, {0, 0}, 0, nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(eng_slider_width(&it, r.value, 480), r.want) << r.count << " " << r.value;
  }
  eng_menu_item none{"X", 0, 0, {0, 0}, 0, nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(eng_slider_width(&none, 0, 480), 0u);
}

// The encoder page's parameter editor (application 7) by the keys, a case a row: the group its item
// picks, the keys, then the rows' texts (the screen's five), the group's preferences and what was
// applied. OK stores the group; the menu key stores nothing; the gated groups reach their lower rows
// only while the first field is not 0; the values stop at their ends; the rows scroll.
std::vector<std::string> g_enc_out;
void encoder_body() {
  app_fixture_in_recorder();
  eng_menu_reset();
  status_set(S_ADV_MENU, 1);
  // 1280x720/30: the GOP is the preferences' (the 1080 modes have their own).
  pref_set(P_VIDEO_RESOLUTION, 9);
  struct enc_case {
    const char* name;
    uint32_t item;   // GOP STRUCTURE, RC MODE, LOOP FILTER, MCTF
    std::vector<std::pair<uint16_t, uint32_t>> prefs;
    std::vector<uint32_t> keys;
    uint16_t from, to;   // the group's preference bytes shown after
  };
  const enc_case cases[] = {
      {"gop: m up, n down, ok",
       0,
       {{0x1d, 1}, {0x1e, 3}, {0x1f, 15}, {0x20, 60}},
       {DOWN, RIGHT, DOWN, LEFT, OK},
       0x1d,
       0x20},
      {"gop: m up at 8, menu", 0, {{0x1e, 8}}, {DOWN, RIGHT, RIGHT, MENU}, 0x1d, 0x20},
      {"rc: qlty keeps the cursor on the first row",
       0x1,
       {{0x13, 0}, {0x15, 1}, {0x16, 90}, {0x17, 0}},
       {DOWN, DOWN, OK},
       0x13,
       0x1c},
      {"rc: manu, pcbr, 8.9 Mbit/s, ok",
       0x1,
       {{0x13, 0}, {0x15, 1}, {0x16, 90}, {0x17, 0}, {0x18, 1}, {0x19, 2}, {0x1a, 3}, {0x1b, 4}, {0x1c, 5}},
       {RIGHT, DOWN, RIGHT, DOWN, LEFT, OK},
       0x13,
       0x1c},
      {"loop filter: alpha stops at 12", 0x2, {{0x21, 1}, {0x22, 11}}, {DOWN, RIGHT, RIGHT, OK}, 0x21, 0x23},
      {"mctf: yes keeps the cursor on the first row", 0x3, {{0x24, 0}}, {DOWN, DOWN, OK}, 0x24, 0x2a},
      {"mctf: no, six down scroll, 0 down stays 0",
       0x3,
       {{0x24, 0}, {0x2a, 0}},
       {RIGHT, DOWN, DOWN, DOWN, DOWN, DOWN, DOWN, LEFT, OK},
       0x24,
       0x2a},
  };
  for (const enc_case& c : cases) {
    for (const auto& [offset, value] : c.prefs) pref_set({offset, 1}, value);
    open_menu_at(ENG_PAGE_ENCODER, c.item);
    g_dev.recorder.clear();
    key(OK);
    std::string line = std::string(c.name) + ": app " + std::to_string(app_current_id());
    for (uint32_t k : c.keys) key(k);
    line += " -> app " + std::to_string(app_current_id()) + " |";
    for (uint32_t slot = 282; slot < 287; slot++) line += text(slot) + "|";
    line += " prefs";
    for (uint16_t o = c.from; o <= c.to; o++) line += " " + std::to_string(pref_get({o, 1}));
    for (const fake_device::setting& s : g_dev.recorder)
      if (s.what == APP_REC_GOP || s.what == APP_REC_RATE) {
        line += s.what == APP_REC_GOP ? " gop" : " rate";
        for (uint32_t v : s.v) line += " " + std::to_string(v);
      }
    g_enc_out.push_back(line);
    for (uint32_t slot = 282; slot < 287; slot++) g_dev.strings[slot].clear();
  }
  char value[16];
  std::string texts;
  const int classes[][3] = {{0, 0, 0}, {0, 0, 1},   {0, 0, 7}, {1, 0, 1},   {1, 1, 3},
                            {1, 1, 4}, {1, 2, 125}, {2, 0, 7}, {3, 0, 255}, {3, 1, 255}};
  for (const auto& c : classes) {
    eng_value_text(uint32_t(c[0]), uint32_t(c[1]), c[2], value, sizeof value);
    texts += std::string(value) + "|";
  }
  g_enc_out.push_back(texts);
}

TEST(AppEngWidgets, TheEncoderEditorStoresItsGroupOnOkOnlyByATableOfKeys) {
  app_run(encoder_body, 300);
  const std::vector<std::string> want = {
      "gop: m up, n down, ok: app 7 -> app 3 |MODE               1|M                  4|N                 14|IDR               60|| prefs 1 4 14 60 gop 1 4 14 60",
      "gop: m up at 8, menu: app 7 -> app 3 |MODE               1|M                  8|N                 14|IDR               60|| prefs 1 8 14 60",
      "rc: qlty keeps the cursor on the first row: app 7 -> app 3 |QUALITY         QLTY|MODE             CBR|BIT RATE         9.0|TUNING 1          50|TUNING 2          50| prefs 0 0 1 90 0 50 50 50 96 50 rate 1 12000000 0 50",
      "rc: manu, pcbr, 8.9 Mbit/s, ok: app 7 -> app 3 |QUALITY         MANU|MODE            PCBR|BIT RATE         8.9|TUNING 1           1|TUNING 2           2| prefs 1 0 2 89 0 1 2 3 4 5 rate 2 8900000 33751553 5",
      "loop filter: alpha stops at 12: app 7 -> app 3 |ENABLE             1|ALPHA             12|BETA               2||| prefs 1 12 2",
      "mctf: yes keeps the cursor on the first row: app 7 -> app 3 |MCTF             Yes|MCTF 1           110|MCTF 2           170|MCTF 3           210|MCTF 4             6| prefs 0 110 170 210 6 6 8",
      "mctf: no, six down scroll, 0 down stays 0: app 7 -> app 3 |MCTF 2           170|MCTF 3           210|MCTF 4             6|MCTF 5             6|MCTF 6             0| prefs 255 110 170 210 6 6 0",
      "ADV|SIM|  7|MANU|VBR|  4|12.5|  7|No|255|",
  };
  EXPECT_EQ(g_enc_out, want);
}
