// The mode menu's pages through the application table: the arrow keys from every page to the page of
// the grid (36 cases), keys and output events before the picture is shown, OK on each page by the
// video input's mode, and the reboot application restarting the board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_mode_menu.h"
#include "tests/src/system/system_fixture.h"

namespace {

constexpr uint32_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, LEFT = 0xfffe0002u, RIGHT = 0xfffe0003u, OK = 0xfffe0011u;
constexpr uint32_t READY = 0x00000007u, SHOWN = 0x40040008u;

void deliver(uint32_t word) { app_current()->on_message(word); }
// The words the pages post (the picture shown, the reboot's OK) delivered to the current application.
void settle() {
  for (int n = 0; n < 8; n++) {
    std::vector<uint32_t> words = app_drain();
    if (words.empty()) return;
    for (uint32_t w : words) deliver(w);
  }
}
// Page 'page' current with its picture shown.
void open_page(int page) {
  app_fixture_reset();
  app_current()->switch_to(MODE_MENU_FIRST_APP + page);
  settle();
}

std::vector<std::string> g_out;

void grid_body() {
  // Left, right, up, down from each page, as the 3 x 3 grid has it (left and right through all nine).
  static constexpr int EXPECTED[MODE_MENU_PAGES][4] = {
      {8, 1, 6, 3}, {0, 2, 7, 4}, {1, 3, 8, 5}, {2, 4, 0, 6}, {3, 5, 1, 7},
      {4, 6, 2, 8}, {5, 7, 3, 0}, {6, 8, 4, 1}, {7, 0, 5, 2},
  };
  static constexpr uint32_t KEYS[4] = {LEFT, RIGHT, UP, DOWN};
  for (int page = 0; page < MODE_MENU_PAGES; page++)
    for (int k = 0; k < 4; k++) {
      open_page(page);
      deliver(KEYS[k]);
      int got = app_current_id() - MODE_MENU_FIRST_APP;
      if (got != EXPECTED[page][k])
        g_out.push_back("page " + std::to_string(page) + " key " + std::to_string(k) + ": " + std::to_string(got));
    }
}

TEST(AppModeMenu, TheArrowKeysReachTheGridsNeighbourFromEveryPage) {
  g_out.clear();
  app_run(grid_body, 50);
  EXPECT_EQ(g_out, std::vector<std::string>{});
}

void busy_body() {
  app_fixture_reset();
  app_current()->switch_to(MODE_MENU_FIRST_APP + 4);
  std::vector<uint32_t> words = app_drain();
  g_out.push_back("start posts the ready word: " + std::to_string(words == std::vector<uint32_t>{READY}));
  // Before the ready word and before the picture is shown: keys stay, output events are kept.
  deliver(RIGHT);
  deliver(OK);
  g_out.push_back("before ready: app " + std::to_string(app_current_id()));
  deliver(READY);
  g_out.push_back("picture asked: " +
                  std::to_string(g_dev.plays.size() == 1 &&
                                 g_dev.plays[0] == std::pair<std::u16string, int32_t>{u"Z:\\mode_menu04.jpg", 0}));
  words = app_drain();
  deliver(DOWN);
  g_dev.vouts.clear();
  deliver(0x12000bu);
  g_out.push_back("busy: app " + std::to_string(app_current_id()) +
                  " kept k=" + std::to_string(status_get(S_DEFERRED_MESSAGE) - 0x120000u) + " outputs " +
                  std::to_string(g_dev.vouts.size()));
  deliver(0x120010u);   // the jack, only taken when idle: dropped
  g_out.push_back("jack while busy: app " + std::to_string(app_current_id()));
  for (uint32_t w : words) deliver(w);   // the picture shown
  status_set(S_DEFERRED_MESSAGE, 0);
  pref_set(P_VIDEO_RESOLUTION, 9);
  deliver(0x120000u);   // the YUV input: the resolution kept in 0x88
  g_out.push_back("idle: saved " + std::to_string(app_pref_image()[0x88]) + " kept " +
                  std::to_string(status_get(S_DEFERRED_MESSAGE)));
  deliver(0x120010u);
  g_out.push_back("jack when idle: app " + std::to_string(app_current_id()));
}

// A picture the player refuses or reports not shown ends the page's wait as the shown one does: the
// keys move on (busy for good, the page would take none again).
void failed_picture_body() {
  struct row {
    const char* what;
    int32_t answer;
    uint32_t word;
  };
  static constexpr row ROWS[] = {{"refused", -1, 0}, {"not shown", 0, 0x40040009u}};
  for (const row& r : ROWS) {
    app_fixture_reset();
    g_dev.play_answer = r.answer;
    g_dev.play_word = r.word;
    app_current()->switch_to(MODE_MENU_FIRST_APP + 2);
    settle();
    deliver(RIGHT);
    g_out.push_back(std::string(r.what) + ": app " + std::to_string(app_current_id()));
  }
}

// With the player's zoom report in use (status byte 0x17), each page turns it off at its start and on
// again at its stop: from page 2 to page 3, off, on, off; without it nothing reaches the player.
void zoom_report_body() {
  for (int in_use = 0; in_use < 2; in_use++) {
    app_fixture_reset();
    status_set(S_MODE_MENU_PLAYER, uint32_t(in_use));
    app_current()->switch_to(MODE_MENU_FIRST_APP + 2);
    settle();
    deliver(RIGHT);
    settle();
    std::string reports;
    for (auto [op, arg] : g_dev.controls)
      if (uint32_t(op) == 0xC000020Du) reports += std::to_string(arg);
    g_out.push_back(std::to_string(in_use) + ": page " + std::to_string(app_current_id() - MODE_MENU_FIRST_APP) +
                    " reports " + reports);
  }
}

TEST(AppModeMenu, ThePagesTurnThePlayersZoomReportOffAndOnAgain) {
  g_out.clear();
  app_run(zoom_report_body, 50);
  EXPECT_EQ(g_out, (std::vector<std::string>{"0: page 3 reports ", "1: page 3 reports 010"}));
}

TEST(AppModeMenu, APictureNotShownLetsTheKeysMoveOn) {
  g_out.clear();
  app_run(failed_picture_body, 50);
  EXPECT_EQ(g_out, (std::vector<std::string>{"refused: app 47", "not shown: app 47"}));
}

TEST(AppModeMenu, KeysAndOutputEventsWaitForThePicture) {
  g_out.clear();
  app_run(busy_body, 50);
  EXPECT_EQ(g_out, (std::vector<std::string>{
                       "start posts the ready word: 1",
                       "before ready: app 48",
                       "picture asked: 1",
                       "busy: app 48 kept k=11 outputs 0",
                       "jack while busy: app 48",
                       "idle: saved 9 kept 0",
                       "jack when idle: app 42",
                   }));
}

int flicker_options() {
  int n = 0;
  for (const fake_device::call& c : g_dev.image) n += c.cmd == 0xB6000887u && c.a == 1;
  return n;
}

void ok_body() {
  struct row {
    int page;
    uint32_t vin_mode;
    int expected;   // the application OK leads to; -1: the page stays
  };
  static constexpr row ROWS[] = {
      {0, 1, 16}, {0, 0, -1}, {0, 20, -1}, {1, 19, 20}, {1, 0, -1}, {2, 1, 19},  {2, 0, 19}, {3, 1, 27}, {4, 0, 27},
      {5, 1, 29}, {6, 0, 28}, {7, 1, -1},  {7, 19, -1}, {7, 0, 18}, {7, 20, 18}, {8, 1, 3},  {8, 0, 3},
  };
  for (const row& r : ROWS) {
    open_page(r.page);
    status_set(S_VIN_MODE, r.vin_mode);
    status_set(S_THUMB_APP, 27);
    pref_set(P_FLICKER, 0);
    g_dev.image.clear();
    deliver(OK);
    int expected = r.expected < 0 ? MODE_MENU_FIRST_APP + r.page : r.expected;
    if (app_current_id() != expected)
      g_out.push_back("page " + std::to_string(r.page) + " mode " + std::to_string(r.vin_mode) + ": app " +
                      std::to_string(app_current_id()));
    bool flicker = flicker_options() == 1;
    if (flicker != (r.page == 0 && r.expected >= 0))
      g_out.push_back("page " + std::to_string(r.page) + " mode " + std::to_string(r.vin_mode) + ": flicker option");
  }
  // The anti-flicker option only when the flicker copy is 0.
  open_page(0);
  status_set(S_VIN_MODE, 1);
  pref_set(P_FLICKER, 2);
  g_dev.image.clear();
  deliver(OK);
  g_out.push_back("flicker 2: app " + std::to_string(app_current_id()) + " options " +
                  std::to_string(flicker_options()));
}

TEST(AppModeMenu, OkEntersThePagesModeByTheVideoInput) {
  g_out.clear();
  app_run(ok_body, 50);
  EXPECT_EQ(g_out, std::vector<std::string>{"flicker 2: app 16 options 0"});
}

void reboot_body() {
  app_fixture_reset();
  app_fixture_switch_to_recorder();
  app_handle_word(0x00120018u);   // the loop's reboot word switches to the reboot application
  g_out.push_back("app " + std::to_string(app_current_id()) + " reboots " + std::to_string(g_dev.reboots));
  bool hidden = false, setting = false;
  for (const fake_device::call& c : g_dev.graphics) {
    hidden = hidden || c.cmd == 0xB5000014u;
    setting = setting || (c.cmd == 0xB500001Au && c.a == 0x10);
  }
  g_out.push_back("hidden " + std::to_string(hidden) + " setting " + std::to_string(setting));
  settle();   // its own OK
  g_out.push_back("reboots " + std::to_string(g_dev.reboots) + " said " +
                  std::to_string(printed("======= Reboot System =======")));
  deliver(OK);   // once only
  g_out.push_back("again: reboots " + std::to_string(g_dev.reboots));
}

TEST(AppModeMenu, TheRebootApplicationRestartsTheBoardOnce) {
  g_out.clear();
  app_run(reboot_body, 50);
  EXPECT_EQ(g_out, (std::vector<std::string>{"app 54 reboots 0", "hidden 1 setting 1", "reboots 1 said 1",
                                             "again: reboots 1"}));
}

}   // namespace
