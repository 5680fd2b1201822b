// The engineering menu over the recorder, judged by what its graphics commands leave on the screen (the
// objects shown, the strings bound to them, the highlighted row's colour): the pages in turn by the left
// and right keys over the enabled ones (page 6 only with the advanced menu), up on a first item wrapping
// to the last screen, the list selector choosing a value that the menu's row then shows (and the menu
// key leaving it unchanged), and a refusal's notice taking the keys until its button. And every text it
// shows in the string pack's six languages.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_eng_menu.h"
#include "tests/src/system/system_fixture.h"

namespace {

constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BIND = 0xB5000010u, COLOUR = 0xB5000013u;
constexpr uint32_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, LEFT = 0xfffe0002u, RIGHT = 0xfffe0003u, MENU = 0xfffe0010u,
                   OK = 0xfffe000cu;   // the board's OK is the record key

// The screen the commands leave: objects shown, each object's string, the text colour words.
struct screen {
  std::set<uint32_t> shown;
  std::map<uint32_t, uint32_t> bound;
  std::map<uint32_t, uint32_t> colour;
};
screen g_screen;
void replay() {
  for (const fake_device::call& c : g_dev.graphics) {
    if (c.cmd == SHOW) g_screen.shown.insert(uint32_t(c.b));
    if (c.cmd == HIDE) g_screen.shown.erase(uint32_t(c.b));
    if (c.cmd == BIND) g_screen.bound[uint32_t(c.a)] = uint32_t(c.b);
    if (c.cmd == COLOUR) g_screen.colour[uint32_t(c.a)] = uint32_t(c.b);   // the fixture keeps the word
  }
  g_dev.graphics.clear();
}
std::string text(uint32_t slot) { return std::string(g_dev.strings[slot].begin(), g_dev.strings[slot].end()); }
// Rows as the screen shows them (value objects from `first`): each row's value string, the highlighted
// one marked '*'.
std::string rows_of(uint32_t first, uint32_t n) {
  replay();
  std::string s;
  for (uint32_t r = 0; r < n; r++) {
    if (!g_screen.shown.count(first + r)) continue;
    bool high = g_screen.colour[first + r] == 0x0106;
    s += (s.empty() ? "" : " ") + std::string(high ? "*" : "") + std::to_string(g_screen.bound[first + r]);
  }
  return s;
}
// The menu's rows.
std::string rows() { return rows_of(ENG_OBJ_VALUE, ENG_ROWS); }
std::string tab() {
  replay();
  for (uint32_t t = ENG_OBJ_TAB; t < ENG_OBJ_TAB + 6; t++)
    if (g_screen.shown.count(t) && g_screen.colour[t] == 0x0106) return std::to_string(g_screen.bound[t]);
  return "none";
}
void key(uint32_t word) { app_handle_word(word); }

std::vector<std::string> g_out;
// The APP Button Task's two zoom keys: 0 while a menu takes them as plain keys.
std::string zoom_keys() {
  uintptr_t a = 9, b = 9;
  app_button_get(0xb9052008u, &a);
  app_button_get(0xb9052009u, &b);
  return " zoom keys " + std::to_string(a) + " " + std::to_string(b);
}

void body() {
  app_fixture_in_recorder();
  app_button_setup();   // the key table the menus switch to their use
  eng_menu_reset();
  g_screen = {};
  g_dev.graphics.clear();
  g_dev.clock = {0, 20, 10, 31, 0, 2013, 4, 30, 0};
  status_set(S_ADV_MENU, 0);
  status_set(S_ENG_PAGE, ENG_PAGE_SETUP);
  app_current()->switch_to(3);
  g_out.push_back("open: app " + std::to_string(app_current_id()) + " tab " + tab() + ": " + rows() + zoom_keys());
  // The tabs: right from the setup page skips the encoder page (no advanced menu) to the video page.
  key(RIGHT);
  g_out.push_back("right: tab " + tab() + " page " + std::to_string(status_get(S_ENG_PAGE)) + ": " + rows());
  key(LEFT);
  key(LEFT);
  g_out.push_back("left twice: page " + std::to_string(status_get(S_ENG_PAGE)));
  key(LEFT);
  key(LEFT);
  g_out.push_back("left twice more (audio disabled): page " + std::to_string(status_get(S_ENG_PAGE)));
  // Up on the setup page's first item: the last item, on the second screen.
  key(RIGHT);
  key(RIGHT);
  key(RIGHT);
  g_out.push_back("setup again: page " + std::to_string(status_get(S_ENG_PAGE)) + ": " + rows());
  key(UP);
  g_out.push_back("up from the first: " + rows());
  key(DOWN);
  g_out.push_back("down from the last: " + rows());
  key(DOWN);
  g_out.push_back("down: " + rows());

  // The list selector on the photo page's quality: two down, OK; the row shows the value chosen.
  status_set(S_ENG_PAGE, ENG_PAGE_PHOTO);
  key(MENU);
  g_out.push_back("menu: app " + std::to_string(app_current_id()) + zoom_keys());
  pref_set(P_PHOTO_QUALITY, 0);
  app_current()->switch_to(3);
  g_out.push_back("photo: " + rows());
  std::vector<uint32_t> told;
  key(OK);
  replay();
  g_out.push_back("ok: app " + std::to_string(app_current_id()) + " list " +
                  std::to_string(g_screen.bound[ENG_OBJ_LIST_TITLE]) + " values " +
                  std::to_string(g_screen.bound[ENG_OBJ_LIST_VALUE]) + " " +
                  std::to_string(g_screen.bound[ENG_OBJ_LIST_VALUE + 2]) +
                  (g_screen.shown.count(ENG_OBJ_LIST_VALUE + 3) ? " fourth shown" : ""));
  key(DOWN);
  key(DOWN);
  key(DOWN);
  g_out.push_back("down x3: value " + std::to_string(eng_list().value));
  key(OK);
  g_out.push_back("chosen: app " + std::to_string(app_current_id()) + " pref " +
                  std::to_string(pref_get(P_PHOTO_QUALITY)) + ": " + rows());
  key(OK);
  key(UP);
  key(MENU);
  g_out.push_back("menu in the list: app " + std::to_string(app_current_id()) + " pref " +
                  std::to_string(pref_get(P_PHOTO_QUALITY)) + ": " + rows());

  // A refusal: time lapse while pre-recording is on. The notice takes the keys until its button.
  pref_set(P_PRE_RECORD, 1);
  key(LEFT);
  key(DOWN);
  key(DOWN);
  key(DOWN);
  g_out.push_back("video: " + rows());
  key(OK);
  g_out.push_back("ok on time lapse: app " + std::to_string(app_current_id()) + " state " +
                  std::to_string(app_table[3]->state & ENG_STATE_NOTICE));
  key(DOWN);
  g_out.push_back("down under the notice: " + rows());
  key(OK);
  g_out.push_back("notice's button: state " + std::to_string(app_table[3]->state & ENG_STATE_NOTICE));
  key(DOWN);
  g_out.push_back("down: " + rows());

  // The advanced menu's page 6: right from the setup page.
  key(MENU);
  status_set(S_ADV_MENU, 1);
  status_set(S_ENG_PAGE, ENG_PAGE_SETUP);
  app_current()->switch_to(3);
  key(RIGHT);
  g_out.push_back("advanced, right from setup: page " + std::to_string(status_get(S_ENG_PAGE)) + " tab " + tab());
  key(RIGHT);
  g_out.push_back("right: page " + std::to_string(status_get(S_ENG_PAGE)));
  key(MENU);
  replay();
  size_t left = 0;
  for (uint32_t o = 165; o < 210; o++) left += g_screen.shown.count(o);
  g_out.push_back("closed: app " + std::to_string(app_current_id()) + " objects left " + std::to_string(left));
}

}   // namespace

TEST(AppEngMenu, TabsRowsTheListSelectorAndANoticeByTheKeys) {
  app_run(body, 200);
  const std::vector<std::string> want = {
      "open: app 3 tab 446: *777 778 557 558 559 560 zoom keys 0 0",
      "right: tab 441 page 0: *136 740 744 746",
      "left twice: page 4",
      "left twice more (audio disabled): page 1",
      "setup again: page 5: *777 778 557 558 559 560",
      "up from the first: 783 761 *756",
      "down from the last: *777 778 557 558 559 560",
      "down: 777 *778 557 558 559 560",
      "menu: app 16 zoom keys 1 1",
      "photo: *740 371 788 762 848",
      "ok: app 4 list 643 values 740 742",
      "down x3: value 2",
      "chosen: app 3 pref 2: *742 371 788 762 848",
      "menu in the list: app 3 pref 2: *742 371 788 762 848",
      "video: 136 740 745 *746",
      "ok on time lapse: app 3 state 128",
      "down under the notice: 136 740 745 *746",
      "notice's button: state 0",
      "down: *136 740 745 746",
      "advanced, right from setup: page 6 tab 447",
      "right: page 0",
      "closed: app 16 objects left 0",
  };
  EXPECT_EQ(g_out, want);
}

namespace {

// The list selector's rows.
std::string list_rows() { return rows_of(ENG_OBJ_LIST_VALUE, ENG_LIST_ROWS); }
std::string slots(uint32_t first, uint32_t n) {
  std::string s;
  for (uint32_t k = 0; k < n; k++) s += (k ? " | " : "") + text(first + k);
  return s;
}
// On the current page: down to item `item`, OK (the list), down `steps`, OK.
void choose(uint32_t item, uint32_t steps) {
  for (uint32_t k = 0; k < item; k++) key(DOWN);
  key(OK);
  for (uint32_t k = 0; k < steps; k++) key(DOWN);
  key(OK);
}
void open_page(int page) {
  if (app_current_id() == 3) key(MENU);
  status_set(S_ENG_PAGE, uint32_t(page));
  app_current()->switch_to(3);
}

void inputs_body() {
  app_fixture_in_recorder();
  eng_menu_reset();
  g_screen = {};
  g_dev.graphics.clear();
  status_set(S_ADV_MENU, 0);
  status_set(S_HD_CAPABLE, 1);
  // A YUV input (the default component mode): the resolution offers that mode's codes with their texts.
  status_set(S_VIN_MODE, 101);
  pref_set(P_VIDEO_RESOLUTION, 20);
  open_page(ENG_PAGE_VIDEO);
  g_out.push_back("yuv 101: " + rows() + " texts " + slots(136, 4));
  key(OK);
  g_out.push_back("its list: " + list_rows());
  key(DOWN);
  size_t switched = prints_with("output resolution switched").size();
  key(OK);
  g_out.push_back("down, ok: code " + std::to_string(pref_get(P_VIDEO_RESOLUTION)) + " switched " +
                  std::to_string(prints_with("output resolution switched").size() - switched) + ": " + rows());
  // The sensor again: its nine modes and their texts come back.
  status_set(S_VIN_MODE, 1);
  pref_set(P_VIDEO_RESOLUTION, 9);
  open_page(ENG_PAGE_VIDEO);
  key(OK);
  g_out.push_back("sensor: " + list_rows() + " count " + std::to_string(eng_video_items[ENG_RESOLUTION].count) +
                  " first text " + text(136));
  key(MENU);

  // The photo mode: the preference and the status record's recording kind.
  pref_set(P_PHOTO_QUALITY, 0);
  open_page(ENG_PAGE_PHOTO);
  choose(4, 2);
  g_out.push_back("photo mode: pref " + std::to_string(pref_get(P_VIDEO_OUT_MODE)) + " rec_kind " +
                  std::to_string(status_get(S_REC_KIND)) + ": " + rows());

  // The USB selection: outside playback its set leaves only itself on the page; entered from the
  // recorder it brings the playback items back, the highlight staying on it.
  status_set(S_PLAY_RETURN_MODE, 0);
  open_page(ENG_PAGE_PLAYBACK);
  g_out.push_back("playback: " + rows());
  choose(3, 1);
  g_out.push_back("usb 1 outside playback: pref " + std::to_string(pref_get(P_USB_FUNCTION)) + ": " + rows());
  status_set(S_PLAY_RETURN_MODE, 3);
  choose(0, 1);
  g_out.push_back("usb 2 from the recorder: pref " + std::to_string(pref_get(P_USB_FUNCTION)) + ": " + rows());
  key(MENU);
  open_page(ENG_PAGE_PLAYBACK);
  g_out.push_back("opened again: " + rows());
}

}   // namespace

TEST(AppEngMenu, AYuvInputsResolutionsThePhotoModeAndTheUsbSelectionHidingThePlaybackItems) {
  g_out.clear();
  app_run(inputs_body, 200);
  const std::vector<std::string> want = {
      "yuv 101: *137 740 744 746 texts 1920x1080 60i 16:9 | 1440x1080 60i 16:9 | 720x480 60i 4:3 | 352x240 30p 4:3",
      "its list: 136 *137 138 139",
      "down, ok: code 23 switched 1: *138 740 744 746",
      "sensor: 136 137 138 *139 140 count 9 first text 1920x1080 30p 16:9",
      "photo mode: pref 2 rec_kind 2: 740 371 788 762 *850",
      "playback: *791 551 555 805",
      "usb 1 outside playback: pref 1: *806",
      "usb 2 from the recorder: pref 2: 791 551 555 *807",
      "opened again: 791 551 555 *807",
  };
  EXPECT_EQ(g_out, want);
}

namespace {

// The string pack's table (id, English, then the other languages' columns) as the build reads it.
std::map<uint32_t, std::vector<std::string>> pack_table() {
  std::map<uint32_t, std::vector<std::string>> rows;
  std::ifstream in(SOURCE_DIR "/src/gui/res/strings.tsv");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string c; std::getline(s, c, '\t');) cells.push_back(c);
    rows[uint32_t(std::stoul(cells[0]))] = cells;
  }
  return rows;
}

std::set<uint32_t> g_shown;
void shown_body() {
  app_fixture_in_recorder();
  app_current()->switch_to(3);
  for (eng_menu_page* p : eng_menu_pages)
    if (p) g_shown.insert(p->tab_text);
  for (auto [items, n] : {std::pair{eng_video_items, ENG_VIDEO_ITEMS},
                          {eng_setup_items, ENG_SETUP_ITEMS},
                          {eng_image_items, ENG_IMAGE_ITEMS},
                          {eng_more_items, ENG_MORE_ITEMS},
                          {eng_other_items, ENG_OTHER_ITEMS}})
    for (int k = 0; k < n; k++) {
      g_shown.insert(items[k].title_string);
      for (uint32_t v = 0; v < items[k].count; v++) g_shown.insert(items[k].text(&items[k], v));
    }
  // The notices, the confirmations of the format and the reset, their buttons and the wait box.
  for (uint32_t id : {STR_TURN_OFF_PRE_RECORD, STR_TURN_OFF_TIME_LAPSE, STR_TURN_OFF_DUAL, STR_SYSTEM_BUSY,
                      STR_NOTICE_BUTTON, 41u, 42u, 308u, 309u, 310u, 311u, 312u, 313u, 330u})
    g_shown.insert(id);
}

}   // namespace

// Every text the engineering menu shows (its tabs, the items' titles and value texts, its notices and
// confirmations) is in each language of the language item: simplified and traditional Chinese, Russian,
// Korean and Japanese beside English. The slots the program writes (the resolutions' and photo sizes'
// texts) have no English in the pack and are not counted.
TEST(AppEngMenu, EveryTextItShowsIsInTheSixLanguages) {
  app_run(shown_body, 200);
  const auto pack = pack_table();
  constexpr int COLUMNS[] = {2, 3, 4, 5, 8};
  std::string missing;
  size_t counted = 0;
  for (uint32_t id : g_shown) {
    auto row = pack.find(id);
    ASSERT_NE(row, pack.end()) << id;
    const std::vector<std::string>& cells = row->second;
    if (cells.size() < 2 || cells[1].empty()) continue;
    counted++;
    for (int c : COLUMNS)
      if (int(cells.size()) <= c || cells[size_t(c)].empty())
        missing += std::to_string(id) + ":" + std::to_string(c) + " ";
  }
  EXPECT_EQ(missing, "");
  EXPECT_GT(counted, 150u);
}
